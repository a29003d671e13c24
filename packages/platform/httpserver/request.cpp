/*
 * Turns request input into typed values or APIError refusals that share one details shape: field,
 * problem and extras such as bounds or allowed values. readJSONBody parses the body's first JSON
 * value under the body limit, and decodeRefusal maps decoder errors onto that shape. Query and
 * path text pass through checkedText, which refuses NUL characters and invalid UTF-8 with sentinel
 * causes that isTextRefusal recognises. The remaining helpers read times, paging and UUIDs from
 * query and path.
 */
#include "httpserver/request.h"

#include <charconv>

#include <fmt/format.h>

#include "core/decimal.h"
#include "core/field_refusal.h"
#include "core/text.h"
#include "database/paging.h"

namespace vantrel::httpserver {

APIError detail::malformedBodyError() {
  return NewBadRequestError("Die Anfrage konnte nicht gelesen werden. Erwartet wird gültiges JSON.");
}

namespace {

json::Value allowedList(const std::vector<std::string>& values) {
  json::Value::Array list;
  for (const auto& v : values) list.emplace_back(v);
  return json::Value(std::move(list));
}

// A bound as the decoder gives it (JSON text) as a value; text that is no JSON stays text.
json::Value boundValue(const std::string& text) {
  // The bound text "10" becomes the number 10, while "abc" stays the text "abc".
  auto v = json::Parse(text);
  return v ? std::move(*v) : json::Value(text);
}

APIError fieldRefusal(APIError err, std::string_view field, std::string_view problem) {
  // An empty field leaves "field" out, as for malformed_json.
  if (!field.empty()) err.Details["field"] = json::Value(std::string(field));
  err.Details["problem"] = json::Value(std::string(problem));
  return err;
}

}  // namespace

APIError detail::decodeRefusal(const Error& err) {
  const auto* d = err.As<json::DecodeError>();
  // An error that is no DecodeError gets the plain malformed-body refusal without details.
  if (d == nullptr) return malformedBodyError();
  switch (d->kind) {
    case json::DecodeErrorKind::kNulText:
      return nulTextError(d->key_path);
    case json::DecodeErrorKind::kInvalidUTF8:
      return invalidUTF8Error(d->key_path);
    case json::DecodeErrorKind::kTooLong: {
      APIError out = fieldRefusal(NewValidationFailedError(fmt::format(
                                      "Das Feld {} darf höchstens {} Zeichen lang sein.", d->key_path,
                                      kMaximumNameLength)),
                                  d->key_path, "too_long");
      out.Details["max_length"] = json::Value(static_cast<int64_t>(kMaximumNameLength));
      // The original decode error stays attached as the cause.
      out.cause = err;
      return out;
    }
    case json::DecodeErrorKind::kUnknownField: {
      APIError out = fieldRefusal(malformedBodyError(), d->key_path, "unknown_key");
      out.cause = err;
      return out;
    }
    case json::DecodeErrorKind::kType: {
      // A value of the right kind but outside the target's range is out_of_range; any other
      // mismatch is wrong_type.
      APIError out = fieldRefusal(malformedBodyError(), d->key_path, d->out_of_range ? "out_of_range" : "wrong_type");
      if (!d->expected.empty()) out.Details["expected"] = json::Value(d->expected);
      if (d->out_of_range) {
        out.Details["minimum"] = boundValue(d->minimum);
        out.Details["maximum"] = boundValue(d->maximum);
      }
      out.cause = err;
      return out;
    }
    default: {
      // The remaining kinds, such as syntax errors, name no field but give the byte offset where
      // reading stopped.
      APIError out = fieldRefusal(malformedBodyError(), {}, "malformed_json");
      out.Details["offset"] = json::Value(d->offset);
      out.cause = err;
      return out;
    }
  }
}

APIError withAllowedValues(APIError err, std::string_view field, const std::vector<std::string>& allowed) {
  err = fieldRefusal(std::move(err), field, "unknown_value");
  err.Details["allowed"] = allowedList(allowed);
  return err;
}

APIError withField(APIError err, std::string_view field, std::string_view problem) {
  return fieldRefusal(std::move(err), field, problem);
}

APIError withRefusedField(APIError err, const Error& cause,
                          const std::function<std::string(const std::string&)>& rename) {
  const FieldRefusal* what = cause.As<FieldRefusal>();
  // Without a FieldRefusal naming a field, err comes back unchanged.
  if (what == nullptr || what->Field.empty()) return err;
  // rename changes only the field name; the problem and bounds are copied as they are.
  err = fieldRefusal(std::move(err), rename ? rename(what->Field) : what->Field, what->Problem);
  if (!what->Minimum.empty()) err.Details["minimum"] = boundValue(what->Minimum);
  if (!what->Maximum.empty()) err.Details["maximum"] = boundValue(what->Maximum);
  return err;
}

APIError uuidRefusal(std::string message, std::string_view field) {
  APIError err = fieldRefusal(NewBadRequestError(std::move(message)), field, "wrong_type");
  err.Details["expected"] = json::Value("uuid");
  return err;
}

std::expected<json::Value, APIError> detail::readJSONBody(const Request& r) {
  const std::string& body = r.Body();
  size_t consumed = 0;
  // consumed receives the number of bytes the first value used; whatever follows is not examined.
  auto value = json::ParseFirst(body, &consumed, json::InvalidText::kKeep);
  if (r.BodyTooLarge()) {
    // The value counts only when it ended inside the limit: objects and arrays end at their
    // closing bracket, other values need the byte after them, which lay beyond the limit.
    bool ended = value && (consumed < body.size() ||
                           value->kind() == json::Value::Kind::kObject ||
                           value->kind() == json::Value::Kind::kArray);
    // Limit 5 with body "12345678" cut to "12345": the number uses all 5 bytes and is no object,
    // so the answer is 413; "{}" followed by cut-off text still counts.
    if (!ended) {
      return std::unexpected(NewAPIError(413, ErrorCodePayloadTooLarge, "Die Anfrage ist zu groß."));
    }
  }
  if (!value) {
    const auto* decode_error = value.error().As<json::DecodeError>();
    // A whitespace-only body, or one the decoder reports as empty, gets its own "no content"
    // message instead of a decode refusal.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos ||
        (decode_error && decode_error->kind == json::DecodeErrorKind::kEmpty)) {
      return std::unexpected(NewBadRequestError("Die Anfrage enthält keinen Inhalt."));
    }
    return std::unexpected(decodeRefusal(value.error()));
  }
  return std::move(*value);
}

APIError nulTextError(std::string_view field) {
  APIError err = fieldRefusal(NewBadRequestError("Die Eingabe enthält ein NUL-Zeichen."), field, "nul_character");
  // The sentinel cause is what isTextRefusal checks for.
  err.cause = Error(ErrNulInRequestText);
  return err;
}

APIError invalidUTF8Error(std::string_view field) {
  APIError err = fieldRefusal(NewBadRequestError("Die Eingabe ist kein gültiger UTF-8-Text."), field, "invalid_utf8");
  err.cause = Error(ErrInvalidUTF8InRequestText);
  return err;
}

bool isTextRefusal(const APIError& err) {
  return err.cause && (err.cause->Is(ErrNulInRequestText) || err.cause->Is(ErrInvalidUTF8InRequestText));
}

namespace {

// No column takes a NUL character or invalid UTF-8: text with either stops here, named.
std::expected<std::string, APIError> checkedText(std::string value, std::string_view name) {
  // NUL is checked first, so text with both faults is reported as nul_character.
  if (value.find('\0') != std::string::npos) return std::unexpected(nulTextError(name));
  if (!IsValidUTF8(value)) return std::unexpected(invalidUTF8Error(name));
  return value;
}

}  // namespace

std::expected<std::string, APIError> queryText(const Request& r, std::string_view name) {
  // An absent parameter gives "", which passes the check.
  return checkedText(r.QueryValue(name), name);
}

std::expected<std::string, APIError> pathText(const Request& r, std::string_view name) {
  return checkedText(r.PathValue(name), name);
}

APIError timeOutOfRangeError(std::string_view field) {
  APIError err = fieldRefusal(NewBadRequestError("Der Zeitpunkt liegt außerhalb der Jahre 1 bis 9999."), field,
                              "out_of_range");
  err.Details["expected"] = json::Value("time");
  err.Details["minimum"] = json::Value(*FormatRFC3339Nano(MinimumInputTime()));
  err.Details["maximum"] = json::Value(*FormatRFC3339Nano(MaximumInputTime()));
  return err;
}

std::expected<std::optional<Time>, APIError> queryTime(const Request& r, std::string_view name,
                                                       std::string_view unreadable) {
  auto text = queryText(r, name);
  if (!text) return std::unexpected(std::move(text).error());
  // An empty or absent parameter is no error; the caller gets an empty optional.
  if (text->empty()) return std::optional<Time>{};
  auto t = ParseRFC3339(*text);
  if (!t) {
    APIError err = fieldRefusal(NewBadRequestError(std::string(unreadable)), name, "wrong_type");
    err.Details["expected"] = json::Value("time");
    return std::unexpected(std::move(err));
  }
  // Text that parses as a time but falls outside the input range is out_of_range rather than
  // wrong_type.
  if (!InInputRange(*t)) return std::unexpected(timeOutOfRangeError(name));
  return std::optional<Time>{*t};
}

Pagination parsePagination(const Request& r) {
  Pagination p;
  // Unreadable, zero or negative values keep the defaults; page_size=500 becomes 200 and
  // page_size=0 stays 50.
  if (auto page = ParseDecimalInteger(r.QueryValue("page")); page && *page > 0) p.page = *page;
  if (auto size = ParseDecimalInteger(r.QueryValue("page_size")); size && *size > 0) {
    p.page_size = *size > 200 ? 200 : *size;
  }
  return p;
}

std::optional<int64_t> paginationOffset(int64_t page, int64_t page_size) {
  return database::PageOffset(page, page_size);
}

std::expected<UUID, APIError> parsePathUUID(const Request& r, std::string_view name, std::string_view message) {
  auto id = UUID::Parse(r.PathValue(name));
  if (!id) return std::unexpected(uuidRefusal(std::string(message), name));
  return *id;
}

std::expected<UUID, APIError> parsePathUUID(const Request& r, std::string_view name) {
  return parsePathUUID(r, name, "Die angegebene Kennung ist keine gültige UUID.");
}

namespace {

// The hyphenated form between any two single characters ("{...}", "(...)", "x...x").
Result<UUID> parseEnclosedUUID(std::string_view text) {
  // The first character may be a multi-byte rune, so its size comes from DecodeRune rather than
  // being taken as 1.
  const DecodedRune first = DecodeRune(text);
  if (first.size == 0 || text.size() < first.size + 36) return Fail(ErrInvalidUUID);
  // After the 36-byte UUID exactly one rune must remain: "{…}" leaves "}", while "{…}}" is
  // refused.
  if (RuneCount(text.substr(first.size + 36)) != 1) return Fail(ErrInvalidUUID);
  return UUID::Parse(text.substr(first.size, 36));
}

}  // namespace

std::expected<UUID, APIError> parsePathIdentifier(const Request& r, std::string_view message) {
  const std::string text = r.PathValue("id");
  auto id = UUID::Parse(text);
  // The forms UUID::Parse accepts are tried first, and only then the enclosed form.
  if (!id) id = parseEnclosedUUID(text);
  if (!id) return std::unexpected(uuidRefusal(std::string(message), "id"));
  return *id;
}

}  // namespace vantrel::httpserver
