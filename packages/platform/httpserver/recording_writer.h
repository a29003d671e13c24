// The response writer of the in-process handler tests: keeps the status, headers and body that a
// handler wrote, as the server would have sent them.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "httpserver/http.h"

namespace vantrel::httpserver {

class RecordingWriter final : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  size_t Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return data.size();
  }
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  const Headers& headers() const { return headers_; }
  json::Value json() const { return json::Parse(body_).value_or(json::Value()); }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
};

}  // namespace vantrel::httpserver
