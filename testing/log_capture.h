// A logger's lines kept for the test. Loops and servers log from their own threads while the test
// reads, so every read takes the lock and returns a copy.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "logging/logger.h"

namespace vantrel::testing {

class LogCapture final : public logging::Output {
 public:
  void WriteLine(std::string_view line) override {
    if (line.ends_with('\n')) line.remove_suffix(1);
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  // Every line, without its line end.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Every line with its line end, as the program would have written them.
  std::string Text() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out.append(l).push_back('\n');
    return out;
  }
  bool Contains(std::string_view fragment) const { return Count({fragment}) > 0; }
  size_t Count(std::string_view fragment) const { return Count({fragment}); }
  // The lines that hold every fragment.
  size_t Count(std::initializer_list<std::string_view> fragments) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& line : lines_) {
      bool all = true;
      for (auto f : fragments) all = all && line.find(f) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
  // The parsed lines whose "msg" is the given text.
  std::vector<json::Value> WithMessage(std::string_view msg) const {
    std::vector<json::Value> out;
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      auto v = json::Parse(line);
      if (!v) continue;
      const json::Value* m = v->Find("msg");
      if (m && m->kind() == json::Value::Kind::kString && m->AsString() == msg) out.push_back(*v);
    }
    return out;
  }
  size_t CountMessage(std::string_view msg) const { return WithMessage(msg).size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A JSON logger whose lines go to `capture`.
inline logging::Logger CapturingLogger(const std::shared_ptr<LogCapture>& capture, std::string_view service = "test",
                                       std::string_view level = "debug") {
  return logging::New(capture, service, level, "json");
}

// A capture and its logger in one, for tests that hand the logger to what they test.
struct CapturedLog {
  std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>();
  logging::Logger logger = CapturingLogger(capture);
  std::string text() const { return capture->Text(); }
};

}  // namespace vantrel::testing
