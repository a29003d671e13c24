// Conversion between C++ values and PostgreSQL's text forms. Parameters travel as text and
// results are parsed from text, so every value converts exactly: bigint, int, bool, double, text,
// UUID, timestamptz (vantrel::Time, microsecond precision: finer digits are cut off), JSONB
// (json::Value or its text), INET (text), one-dimensional arrays, and NULL as std::optional.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "core/uuid.h"

namespace vantrel::database {

// One positional parameter ($1, $2, ...) in text form. Built implicitly from the supported types;
// an empty std::optional, nullptr or std::nullopt is NULL.
class Arg {
 public:
  Arg(std::nullptr_t) {}
  Arg(std::nullopt_t) {}
  Arg(bool v) : text_(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Arg(T v) : text_(std::to_string(v)) {}
  Arg(double v);
  Arg(float v) : Arg(static_cast<double>(v)) {}
  Arg(std::string_view v) { SetText(v); }
  Arg(const std::string& v) { SetText(v); }
  Arg(const char* v) { if (v) SetText(v); }
  Arg(const UUID& v) : text_(v.String()) {}
  Arg(const Time& v);
  Arg(const json::Value& v);
  template <class T>
  Arg(const std::optional<T>& v) {
    if (v) *this = Arg(*v);
  }
  template <class T>
    requires(!std::same_as<T, char>)
  Arg(const std::vector<T>& v) {
    std::vector<Arg> elems;
    elems.reserve(v.size());
    for (const auto& e : v) elems.emplace_back(e);
    SetArray(elems);
  }

  bool IsNull() const { return !text_.has_value(); }
  const std::optional<std::string>& text() const { return text_; }
  // Set when the value cannot be sent (a NUL byte in text, a JSON value that does not encode).
  const std::optional<Error>& error() const { return error_; }

 private:
  void SetText(std::string_view v);
  void SetArray(const std::vector<Arg>& elems);
  std::optional<std::string> text_;
  std::optional<Error> error_;
};

// Parsers of the text forms. Each fails with a message that names the value.
Status DecodeText(std::string_view text, bool& out);
Status DecodeText(std::string_view text, int16_t& out);
Status DecodeText(std::string_view text, int32_t& out);
Status DecodeText(std::string_view text, int64_t& out);
Status DecodeText(std::string_view text, double& out);
Status DecodeText(std::string_view text, std::string& out);
Status DecodeText(std::string_view text, UUID& out);
Status DecodeText(std::string_view text, Time& out);
Status DecodeText(std::string_view text, json::Value& out);

namespace detail {
// Splits a one-dimensional array literal ("{a,\"b c\",NULL}") into its elements.
Result<std::vector<std::optional<std::string>>> SplitArray(std::string_view text);
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type {};
Error NullIntoNonOptional();
}  // namespace detail

template <class T>
  requires detail::IsVector<T>::value
Status DecodeText(std::string_view text, T& out) {
  using E = typename T::value_type;
  VANTREL_ASSIGN_OR_RETURN(auto parts, detail::SplitArray(text));
  T result;
  result.reserve(parts.size());
  for (auto& part : parts) {
    E elem{};
    if constexpr (detail::IsOptional<E>::value) {
      if (part) {
        typename E::value_type inner{};
        VANTREL_TRY(DecodeText(*part, inner));
        elem = std::move(inner);
      }
    } else {
      if (!part) return Fail(detail::NullIntoNonOptional());
      VANTREL_TRY(DecodeText(*part, elem));
    }
    result.push_back(std::move(elem));
  }
  out = std::move(result);
  return Ok();
}

}  // namespace vantrel::database
