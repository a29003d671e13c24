/*
 * Turns parts of an incoming request into checked values for the route handlers: the JSON body,
 * query text, paging numbers and UUIDs from the path. Each failure becomes an APIError with a
 * German message that the handlers write back as it is.
 */
#include "httpapi/request.h"

#include <charconv>

#include "core/decimal.h"
#include "core/text.h"
#include "database/paging.h"

namespace vantrel::httpapi {

APIError detail::malformedBodyError() {
  return NewBadRequestError("Die Anfrage konnte nicht gelesen werden. Erwartet wird gültiges JSON.");
}

// Reads one JSON value from the start of the body. The size check comes before the parse check, so
// a body cut at the limit answers 413 even when its prefix failed to parse. Example: a cut body
// `{"name":"ab` fails to parse, ended is false, and the reply is 413 rather than malformed JSON.
std::expected<json::Value, APIError> detail::readJSONBody(const Request& r) {
  const std::string& body = r.Body();
  size_t consumed = 0;
  auto value = json::ParseFirst(body, &consumed);
  if (r.BodyTooLarge()) {
    // The value counts only when it ended inside the limit: objects and arrays end at their
    // closing bracket, other values need the byte after them, which lay beyond the limit.
    bool ended = value && (consumed < body.size() ||
                           value->kind() == json::Value::Kind::kObject ||
                           value->kind() == json::Value::Kind::kArray);
    if (!ended) {
      return std::unexpected(NewAPIError(413, ErrorCodePayloadTooLarge, "Die Anfrage ist zu groß."));
    }
  }
  if (!value) {
    const auto* decode_error = value.error().As<json::DecodeError>();
    // A blank body and a body the decoder calls empty get the same message. Any other decode
    // failure is reported as malformed.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos ||
        (decode_error && decode_error->kind == json::DecodeErrorKind::kEmpty)) {
      return std::unexpected(NewBadRequestError("Die Anfrage enthält keinen Inhalt."));
    }
    return std::unexpected(malformedBodyError());
  }
  return std::move(*value);
}

// The cause lets isNulTextError recognise this refusal later by ErrNulInRequestText instead of by
// its text.
APIError nulTextError() {
  APIError err = NewBadRequestError("Die Eingabe enthält ein NUL-Zeichen.");
  err.cause = Error(ErrNulInRequestText);
  return err;
}

bool isNulTextError(const APIError& err) { return err.cause && err.cause->Is(ErrNulInRequestText); }

std::expected<std::string, APIError> queryText(const Request& r, std::string_view name) {
  std::string value = r.QueryValue(name);
  // A value with an embedded NUL byte is refused. Any other value passes unchanged, including
  // whatever QueryValue gives for an absent name.
  if (value.find('\0') != std::string::npos) return std::unexpected(nulTextError());
  return value;
}

// Unreadable, zero or negative values leave the defaults of Pagination in place. page_size is
// capped at 200, so page_size=500 gives 200, and page=0 keeps the default page.
Pagination parsePagination(const Request& r) {
  Pagination p;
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
  if (!id) return std::unexpected(NewBadRequestError(std::string(message)));
  return *id;
}

std::expected<UUID, APIError> parsePathUUID(const Request& r, std::string_view name) {
  return parsePathUUID(r, name, "Die angegebene Kennung ist keine gültige UUID.");
}

namespace {

// The hyphenated form between any two single characters ("{...}", "(...)", "x...x").
Result<UUID> parseEnclosedUUID(std::string_view text) {
  // The first character may span several bytes. Exactly 36 bytes must follow it, and then exactly
  // one more character. Example: a 38-byte text with one-byte braces gives first.size 1 and one
  // rune after byte 37, and bytes 1 to 36 are parsed.
  const DecodedRune first = DecodeRune(text);
  if (first.size == 0 || text.size() < first.size + 36) return Fail(ErrInvalidUUID);
  if (RuneCount(text.substr(first.size + 36)) != 1) return Fail(ErrInvalidUUID);
  return UUID::Parse(text.substr(first.size, 36));
}

}  // namespace

// Always reads the path value named id. The plain hyphenated form is tried before the enclosed
// one, and message is the caller's text for a refusal.
std::expected<UUID, APIError> parsePathIdentifier(const Request& r, std::string_view message) {
  const std::string text = r.PathValue("id");
  auto id = UUID::Parse(text);
  if (!id) id = parseEnclosedUUID(text);
  if (!id) return std::unexpected(NewBadRequestError(std::string(message)));
  return *id;
}

}  // namespace vantrel::httpapi
