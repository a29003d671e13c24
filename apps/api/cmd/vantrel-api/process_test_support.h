// What the process tests of vantrel-api share: reading an answer by a dotted path, writing and
// reading files, and a scratch directory that is removed with the test.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "database/pool.h"

namespace vantrel::api::processtest {

namespace fs = std::filesystem;

// The value at "a.b.c" of an answer, or nullptr when a step is missing.
inline const json::Value* At(const json::Value& v, std::string_view path) {
  const json::Value* cur = &v;
  size_t start = 0;
  while (cur) {
    size_t dot = path.find('.', start);
    cur = cur->Find(path.substr(start, dot == std::string_view::npos ? path.size() - start : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return cur;
}

// The value at "a.b.0.c" as text: strings as they are, numbers and booleans as written, an array
// as "[n]", an object as "{}", a missing one as "<absent>".
inline std::string AtText(const json::Value& v, std::string_view path) {
  const json::Value* cur = &v;
  size_t start = 0;
  while (cur) {
    size_t dot = path.find('.', start);
    std::string key(path.substr(start, dot == std::string_view::npos ? path.size() - start : dot - start));
    if (cur->kind() == json::Value::Kind::kArray) {
      size_t i = std::stoul(key);
      cur = i < cur->AsArray().size() ? &cur->AsArray()[i] : nullptr;
    } else {
      cur = cur->Find(key);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!cur) return "<absent>";
  switch (cur->kind()) {
    case json::Value::Kind::kString: return cur->AsString();
    case json::Value::Kind::kNumber: return cur->NumberText();
    case json::Value::Kind::kBool: return cur->AsBool() ? "true" : "false";
    case json::Value::Kind::kArray: return "[" + std::to_string(cur->AsArray().size()) + "]";
    case json::Value::Kind::kNull: return "null";
    default: return "{}";
  }
}

inline std::string Str(const json::Value& v, std::string_view path) {
  const json::Value* cur = At(v, path);
  return cur && cur->kind() == json::Value::Kind::kString ? cur->AsString() : "<absent>";
}

inline int64_t Int(const json::Value& v, std::string_view path) {
  const json::Value* cur = At(v, path);
  return cur ? cur->AsInt64().value_or(-1) : -1;
}

inline std::vector<std::string> Keys(const json::Value* v) {
  std::vector<std::string> keys;
  if (!v || v->kind() != json::Value::Kind::kObject) return keys;
  for (const auto& [k, _] : v->AsObject()) keys.push_back(k);
  return keys;
}

inline void WriteFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first column of the query's row as text; "<null>" for NULL, "<error text>" on failure.
inline std::string QueryText(database::Pool& pool, std::string_view sql, std::string_view arg) {
  auto row = pool.QueryRow(Context::Background(), sql, arg);
  if (!row) return "<" + row.error().Message() + ">";
  return row->Get<std::optional<std::string>>(0).value_or(std::nullopt).value_or("<null>");
}

// Repeats the query until it gives one of `wanted` or `guard` has passed, and returns the last answer.
inline std::string AwaitQueryText(database::Pool& pool, std::string_view sql, std::string_view arg,
                                  const std::vector<std::string>& wanted, std::chrono::seconds guard) {
  std::string got;
  for (auto deadline = std::chrono::steady_clock::now() + guard; std::chrono::steady_clock::now() < deadline;) {
    got = QueryText(pool, sql, arg);
    if (std::find(wanted.begin(), wanted.end(), got) != wanted.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return got;
}

// A fresh directory below /tmp, removed with everything in it when the test ends.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = "/tmp/vp-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  fs::path operator/(std::string_view rel) const { return path_ / rel; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace vantrel::api::processtest
