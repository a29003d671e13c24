// Shared by the tests of vantrel-api: the environment that points the program at a harness
// database, and reading its JSON log lines.
#pragma once

#include <libpq-fe.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace vantrel::api::testing {

using Variables = std::map<std::string, std::string>;

// The VANTREL_DB_* variables for a harness conninfo. The harness cluster trusts every local
// connection and also listens on 127.0.0.1, so a socket directory becomes that address and any
// password does.
inline Variables DatabaseVariables(const std::string& conninfo) {
  Variables v{{"VANTREL_DB_HOST", "127.0.0.1"},
              {"VANTREL_DB_PORT", "5432"},
              {"VANTREL_DB_PASSWORD", "unbenutzt"},
              {"VANTREL_DB_SSLMODE", "disable"}};
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), nullptr);
  for (PQconninfoOption* o = opts; o && o->keyword; ++o) {
    if (!o->val || !*o->val) continue;
    std::string key = o->keyword, val = o->val;
    if (key == "host" && !val.starts_with("/")) v["VANTREL_DB_HOST"] = val;
    if (key == "port") v["VANTREL_DB_PORT"] = val;
    if (key == "user") v["VANTREL_DB_USER"] = val;
    if (key == "dbname") v["VANTREL_DB_NAME"] = val;
    if (key == "password") v["VANTREL_DB_PASSWORD"] = val;
  }
  PQconninfoFree(opts);
  return v;
}

// A whole configuration for a test run: JSON logs, a free loopback port, a test key.
inline Variables ServiceVariables(const std::string& conninfo) {
  Variables v = DatabaseVariables(conninfo);
  v["VANTREL_ENV"] = "test";
  v["VANTREL_LOG_FORMAT"] = "json";
  v["VANTREL_HTTP_LISTEN_ADDRESS"] = "127.0.0.1:0";
  v["VANTREL_ENCRYPTION_KEYS"] = "v1:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  return v;
}

// The "msg" of a JSON log line; empty when the line is no JSON object.
inline std::string LogMessage(std::string_view line) {
  auto v = json::Parse(line);
  if (!v || v->kind() != json::Value::Kind::kObject) return {};
  const json::Value* msg = v->Find("msg");
  return msg && msg->kind() == json::Value::Kind::kString ? msg->AsString() : std::string();
}

// A text attribute of a JSON log line.
inline std::optional<std::string> LogAttribute(std::string_view line, std::string_view key) {
  auto v = json::Parse(line);
  if (!v || v->kind() != json::Value::Kind::kObject) return std::nullopt;
  const json::Value* attr = v->Find(key);
  if (!attr || attr->kind() != json::Value::Kind::kString) return std::nullopt;
  return attr->AsString();
}

}  // namespace vantrel::api::testing
