// The request helpers every handler uses: the strict JSON body decoder, the page window of list
// routes and UUIDs from the path.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/uuid.h"
#include "httpserver/http.h"
#include "httpserver/response.h"

namespace vantrel::httpserver {

namespace detail {
// The first JSON value of the body, or the refusal: 413 for a body over the limit whose value
// does not end inside it, 400 for an empty body, 400 for anything unreadable.
std::expected<json::Value, APIError> readJSONBody(const Request& r);
APIError malformedBodyError();
// The refusal of a body the strict decoder could not take, with details that name the field.
APIError decodeRefusal(const Error& err);
}  // namespace detail

// Refusals of request input carry details that tell the caller what to mend, in one form for
// body, query and path:
//   "field":    the key path ("sources[1].path"), the query parameter or the path wildcard
//   "problem":  "unknown_key", "wrong_type", "out_of_range", "nul_character", "invalid_utf8",
//               "too_long", "unknown_value", "malformed_json", "missing" (a required value left
//               out or empty) or "invalid_value" (any other value the route cannot take)
//   "expected": what the field takes ("text", "integer", "number", "boolean", "list", "object",
//               "time", "uuid"), for wrong_type and out_of_range
//   "minimum", "maximum": the bounds, for out_of_range
//   "max_length": the longest name in characters, for too_long
//   "allowed":  the accepted values of an enumeration, for unknown_value
//   "offset":   the byte of the body where reading stopped, for malformed_json

// The causes of every refusal of request text with a NUL character or that is not valid UTF-8
// (in a body also an escaped surrogate without its pair). No column takes either, so such text
// never goes further than the request helpers, never stored with U+FFFD in its place.
inline const Sentinel ErrNulInRequestText{"die anfrage enthält ein NUL-zeichen"};
inline const Sentinel ErrInvalidUTF8InRequestText{"die anfrage enthält ungültiges UTF-8"};
// 400 BAD_REQUEST "Die Eingabe enthält ein NUL-Zeichen." with that cause (and the field, when given).
APIError nulTextError(std::string_view field = {});
// 400 BAD_REQUEST "Die Eingabe ist kein gültiger UTF-8-Text." with that cause, naming the field.
APIError invalidUTF8Error(std::string_view field);
// Whether err refuses text for either reason.
bool isTextRefusal(const APIError& err);

// Decodes the first JSON value of the body into target: keys matched to the record's field names
// without regard to letter case, unknown keys and wrong types refused, text that is not valid
// UTF-8 or with a NUL character refused (400 naming the field), whatever follows the value not
// examined. Returns the refusal to answer with WriteError, or nothing on success.
template <class T>
std::optional<APIError> decodeJSONBody(const Request& r, T& target) {
  auto value = detail::readJSONBody(r);
  if (!value) return std::move(value).error();
  auto decoded = json::DecodeValue(
      *value, target, json::DecodeOptions{.strict = true, .path = {}, .allowNulText = false, .keyPath = {}});
  if (!decoded) return detail::decodeRefusal(decoded.error());
  return std::nullopt;
}

// Adds the accepted values of an enumeration to a refusal of an unknown value of field.
APIError withAllowedValues(APIError err, std::string_view field, const std::vector<std::string>& allowed);
// Adds the field and the problem (one of the words above) to a refusal of one field.
APIError withField(APIError err, std::string_view field, std::string_view problem);
// Adds what cause says about the field it refuses (its FieldRefusal, core/field_refusal.h): the
// field as the request names it, the problem and any bounds. rename maps the refused record's
// field to the request's key path where the two differ. err is unchanged when cause names none.
APIError withRefusedField(APIError err, const Error& cause,
                          const std::function<std::string(const std::string&)>& rename = {});
// 400 BAD_REQUEST with message, naming field as one that takes a UUID.
APIError uuidRefusal(std::string message, std::string_view field);

// The query value of name as Request::QueryValue gives it ("" when absent), or the refusal of a
// value with a NUL character or invalid UTF-8 (400 naming the parameter). Every handler reads its
// query text through here.
std::expected<std::string, APIError> queryText(const Request& r, std::string_view name);
// The path wildcard name, refused like query text.
std::expected<std::string, APIError> pathText(const Request& r, std::string_view name);

// A query time: absent or empty gives nothing; otherwise an RFC 3339 time within the years 1 to
// 9999 (InInputRange), else 400 with unreadable as the message for text that is no time at all
// and details naming the parameter.
std::expected<std::optional<Time>, APIError> queryTime(const Request& r, std::string_view name,
                                                       std::string_view unreadable);
// 400 for a time outside the years 1 to 9999 that arrived as field.
APIError timeOutOfRangeError(std::string_view field);

struct Pagination {
  int64_t page = 1;       // 1 when absent, unreadable, 0 or negative; no upper bound
  int64_t page_size = 50; // 50 when absent, unreadable, 0 or negative; at most 200
};
// Reads "page" and "page_size"; never refuses.
Pagination parsePagination(const Request& r);

// The number of rows before the page, or nothing when the page lies beyond any row a database can
// hold (the offset would overflow a 64-bit integer). List handlers answer such a page as an empty
// page, with the total still counted, and never send the query with a wrapped offset.
std::optional<int64_t> paginationOffset(int64_t page, int64_t page_size);

// The named wildcard of the matched route as a UUID (hyphenated, in braces, after "urn:uuid:" or
// 32 bare hex digits, either case); otherwise 400 BAD_REQUEST with the given message.
std::expected<UUID, APIError> parsePathUUID(const Request& r, std::string_view name, std::string_view message);
std::expected<UUID, APIError> parsePathUUID(const Request& r, std::string_view name);
// The wildcard "id" as a UUID in the forms of parsePathUUID, or the hyphenated form between any
// two single characters ("(...)" as well as "{...}"); otherwise 400 BAD_REQUEST with the caller's
// message.
std::expected<UUID, APIError> parsePathIdentifier(const Request& r, std::string_view message);

}  // namespace vantrel::httpserver
