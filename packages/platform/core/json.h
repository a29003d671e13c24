// JSON for API bodies, repository files, logs and stored details.
//
// A record declares its fields once, by a function in the record's namespace, found by
// argument-dependent lookup where an encode or decode is instantiated:
//
//   struct ChunkReference { std::string ID; int64_t Offset = 0; std::string StoredDigest; };
//   inline auto JsonFields(const ChunkReference*) {
//     return std::make_tuple(json::Field("id", &ChunkReference::ID),
//                            json::Field("offset", &ChunkReference::Offset),
//                            json::Field("stored_digest", &ChunkReference::StoredDigest, json::OmitEmpty));
//   }
//
// and both directions use that declaration. The mappings of a header's records live in its codec
// header beside it ("<name>_json.h"), so the record's header needs no JSON and the keys are spelled
// in one place; a source that encodes or decodes a record includes that codec header. Where none is
// in view, the use does not compile (the static_asserts below); a derived record never falls back
// to its base's mapping.
//
// Encoding writes fields in declaration order, map keys sorted by bytes, "<" ">" "&" U+2028 U+2029
// escaped, each invalid UTF-8 byte as \ufffd, floats in the shortest form that reads back the same.
// Member types: bool, integers, double, std::string, Time (RFC 3339 text), Duration (integer
// nanoseconds), UUID, json::Value, records, std::optional<X> (null / omitted when empty),
// std::vector<X> ("[]" when empty; use std::optional<std::vector<X>> where an unset list must read
// and write as null), std::map<std::string, X>. A type may also provide `void
// JsonEncode(json::Writer&, const T&)` and `Status JsonDecode(const json::Value&, T&, const
// json::DecodeOptions&)` found by ADL (in its codec header as well).
//
// Decoding: strict (request bodies: keys matched without regard to letter case, unknown keys
// refused) or lenient (stored files and peers' answers: unknown keys ignored). In both, a value of
// the wrong type is an error and null leaves a field unchanged (an optional becomes empty).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"

namespace vantrel::json {

// Kinds of decode failure, carried as payload DecodeError on the returned Error.
// kNulText: strict decoding met a NUL character in a text (a value or a key): no store takes one.
// kInvalidUTF8: strict decoding met a text (a value or a key) that is not valid UTF-8: raw bytes
// that are no UTF-8, or an escaped surrogate without its pair.
// kTooLong: strict decoding met a name (a field declared NameText) longer than kMaximumNameLength.
enum class DecodeErrorKind { kEmpty, kSyntax, kUnexpectedEnd, kUnknownField, kType, kNulText, kInvalidUTF8, kTooLong };
struct DecodeError {
  DecodeErrorKind kind;
  std::string field;   // dotted path of the field, when known
  int64_t offset = 0;  // byte offset in the input, when known
  // What a caller is shown to mend the request: the field with list positions ("sources[1].path"),
  // what the field takes ("text", "integer", "number", "boolean", "list", "object", "time", "uuid"),
  // and, for a value of the right type beyond the field's bounds, those bounds as JSON text.
  std::string key_path;
  std::string expected;
  bool out_of_range = false;
  std::string minimum, maximum;
};

// A parsed JSON document. Numbers keep their literal text so integers convert exactly.
class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<Value>;
  using Object = std::vector<std::pair<std::string, Value>>;  // in document order

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int v) : v_(Number{std::to_string(v)}) {}
  Value(int64_t v) : v_(Number{std::to_string(v)}) {}
  Value(uint64_t v) : v_(Number{std::to_string(v)}) {}
  Value(double v);
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  static Value NumberLiteral(std::string literal) { Value v; v.v_ = Number{std::move(literal)}; return v; }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool AsBool() const { return std::get<bool>(v_); }
  const std::string& NumberText() const { return std::get<Number>(v_).text; }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const Array& AsArray() const { return std::get<Array>(v_); }
  Array& AsArray() { return std::get<Array>(v_); }
  const Object& AsObject() const { return std::get<Object>(v_); }
  Object& AsObject() { return std::get<Object>(v_); }

  // Object helpers: last value of an exact key, nullptr when absent or not an object.
  const Value* Find(std::string_view key) const;
  // Sets (replacing an existing exact key) on an object; a null value becomes an object first.
  Value& Set(std::string key, Value value);

  std::optional<int64_t> AsInt64() const;
  std::optional<double> AsDouble() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Number {
    std::string text;
    bool operator==(const Number&) const = default;
  };
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

// Streaming writer. Compact, or indented with two spaces (empty objects and arrays stay "{}"/"[]").
class Writer {
 public:
  explicit Writer(bool indent = false);
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);  // NaN and infinities set an error
  void Bool(bool v);
  void Null();
  void RawNumber(std::string_view literal);
  void WriteValue(const Value& v);  // object keys sorted by bytes, duplicates collapsed (last wins)
  void Fail(Error err);             // the first error is kept
  const std::optional<Error>& error() const { return error_; }
  // Hands the text on to `sink` in pieces (of about 64 KiB) while it is written, instead of
  // keeping it all; Finish then hands over the rest and returns an empty text. For documents too
  // large to hold twice (hashing, writing a file).
  void SetSink(std::function<void(std::string_view)> sink) { sink_ = std::move(sink); }
  // The bytes written; the error when any value could not be encoded.
  Result<std::string> Finish() &&;

 private:
  void BeforeValue();
  void Newline();
  void MaybeFlush() {
    if (sink_ && out_.size() >= kSinkPiece) {
      sink_(out_);
      out_.clear();
    }
  }
  static constexpr size_t kSinkPiece = 64 * 1024;
  std::function<void(std::string_view)> sink_;
  std::string out_;
  bool indent_;
  struct Level {
    bool object;
    int count;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
  std::optional<Error> error_;
};

// Appends s as a JSON string (with quotes) using the escaping rules above.
void AppendQuoted(std::string& out, std::string_view s);

// Deepest nesting of arrays and objects the parser accepts. Values are copied, compared and
// destroyed recursively, so the limit keeps every thread's stack safe, sanitizer builds included.
inline constexpr int kMaxDepth = 1000;

// What the parser makes of text that is not valid UTF-8 (bytes that are no UTF-8, or an escaped
// surrogate without its pair): U+FFFD in its place, or the text kept as sent, so that strict
// decoding refuses it naming the field. A kept surrogate reads as its three bytes, which are never
// valid UTF-8.
enum class InvalidText { kReplace, kKeep };

// Parses one complete document (only white space may follow).
Result<Value> Parse(std::string_view text);
// Parses the first value of text; *consumed gets the number of bytes read. Whatever follows is
// not examined.
Result<Value> ParseFirst(std::string_view text, size_t* consumed = nullptr,
                         InvalidText invalid = InvalidText::kReplace);

struct DecodeOptions {
  // Refuse unknown keys, text that is not valid UTF-8, and NUL characters in text unless
  // allowNulText.
  bool strict = false;
  std::string path;     // field path for messages
  bool allowNulText = false;  // for callers that judge such text themselves
  std::string keyPath;  // path shown to callers: like path, with list positions in brackets
  // The bounds the field's rule accepts (JSON text), named instead of the member type's when a
  // number lies beyond the type: a caller is told the range that counts, not the storage's.
  std::string minimum{}, maximum{};
};

Error TypeError(const DecodeOptions& opts, std::string_view expected, const Value& got);
Error UnknownFieldError(const DecodeOptions& opts, std::string_view key);
Error NulTextError(const DecodeOptions& opts);
Error InvalidUTF8Error(const DecodeOptions& opts);
Error NameTooLongError(const DecodeOptions& opts);
// The refusal strict decoding gives a text (a value or a key) of the field opts names: a NUL
// character unless allowNulText, or text that is not valid UTF-8. Nothing for any other text,
// nor outside strict decoding.
std::optional<Error> TextRefusal(const DecodeOptions& opts, std::string_view text);
// The same for the texts (values and keys) anywhere inside v.
std::optional<Error> ValueTextRefusal(const DecodeOptions& opts, const Value& v);
bool ContainsNulText(const Value& v);
bool KeyMatches(std::string_view field_name, std::string_view key);  // ASCII and Unicode fold

// ---- field declarations ----

// NameText: the field is a name a person gives; strict decoding refuses one longer than
// kMaximumNameLength characters (core/text.h), so that no store meets it.
enum FieldFlags : unsigned { kNone = 0, OmitEmpty = 1, NameText = 2 };

// Whether strict decoding refuses v as a name.
template <class M>
bool NameTooLong(const M& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    return !NameWithinLimit(v);
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    return v && !NameWithinLimit(*v);
  } else {
    return false;  // NameText applies to text fields only
  }
}

// The bounds of an integer field's rule (or of what it is converted to), as a refusal names them.
// A number beyond the member's type is refused naming these; the rule itself refuses the rest.
struct Range {
  int64_t minimum;
  int64_t maximum;
};

template <class T, class M>
struct FieldDecl {
  std::string_view name;
  M T::*member;
  unsigned flags;
  std::optional<Range> range{};
};
template <class T, class M>
constexpr FieldDecl<T, M> Field(std::string_view name, M T::*member, unsigned flags = kNone) {
  return {name, member, flags, std::nullopt};
}
template <class T, class M>
constexpr FieldDecl<T, M> Field(std::string_view name, M T::*member, unsigned flags, Range range) {
  return {name, member, flags, range};
}

namespace detail {
// What the lookup of a record's JsonFields is called with: it converts to `const T*` and to no other
// pointer, so a record whose own mapping is not in view never takes a base record's mapping (and
// its keys) instead; it has none, and encoding or decoding it does not compile.
template <class T>
struct ExactRecord {
  template <class U>
    requires std::same_as<U, T>
  operator const U*() const {
    return nullptr;
  }
};
template <class T>
concept HasFields = requires { JsonFields(ExactRecord<T>{}); };
template <class T>
auto FieldsOf() {
  return JsonFields(ExactRecord<T>{});
}
template <class T>
concept HasCustomEncode = requires(Writer& w, const T& v) { JsonEncode(w, v); };
template <class T>
concept HasCustomDecode = requires(const Value& j, T& v, const DecodeOptions& o) {
  { JsonDecode(j, v, o) } -> std::same_as<Status>;
};
// A type written as one JSON string that the direct decoder reads from the string's text.
template <class T>
concept HasTextDecode = requires(std::string_view text, T& v) {
  { JsonDecodeText(text, v) } -> std::same_as<bool>;
};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class V, class C, class A> struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
}  // namespace detail

template <class T>
void EncodeValue(Writer& w, const T& v);
template <class T>
Status DecodeValue(const Value& j, T& out, const DecodeOptions& opts);

void EncodeTime(Writer& w, const Time& t);
Status DecodeTime(const Value& j, Time& out, const DecodeOptions& opts);
Status DecodeString(const Value& j, std::string& out, const DecodeOptions& opts);
Status DecodeBool(const Value& j, bool& out, const DecodeOptions& opts);
Status DecodeInt(const Value& j, int64_t& out, int64_t min, int64_t max, const DecodeOptions& opts);
Status DecodeUint(const Value& j, uint64_t& out, uint64_t max, const DecodeOptions& opts);
Status DecodeDouble(const Value& j, double& out, const DecodeOptions& opts);
Status DecodeUUID(const Value& j, UUID& out, const DecodeOptions& opts);

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, Duration>) {
    return v.count() == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (detail::IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (detail::IsVector<T>::value || detail::IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.IsNull();
  } else if constexpr (requires { { v.empty() } -> std::same_as<bool>; }) {
    return v.empty();  // a type that stands for a text
  } else {
    return false;  // records, times and UUIDs are never empty
  }
}

template <class T>
void EncodeRecord(Writer& w, const T& v) {
  w.BeginObject();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = v.*(f.member);
              if ((f.flags & OmitEmpty) && IsEmptyValue(m)) return;
              w.Key(f.name);
              EncodeValue(w, m);
            }(),
            ...);
      },
      detail::FieldsOf<T>());
  w.EndObject();
}

template <class T>
Status DecodeRecord(const Value& j, T& out, const DecodeOptions& opts) {
  if (j.IsNull()) return Ok();
  if (j.kind() != Value::Kind::kObject) return Fail(TypeError(opts, "object", j));
  const auto fields = detail::FieldsOf<T>();
  for (const auto& [key, val] : j.AsObject()) {
    if (auto refused = TextRefusal(opts, key)) return Fail(std::move(*refused));
    // An exact match wins over a match without regard to case.
    bool matched = false;
    Status st = Ok();
    auto try_field = [&](const auto& f, bool exact) {
      if (matched) return;
      if (exact ? f.name != key : !KeyMatches(f.name, key)) return;
      matched = true;
      DecodeOptions sub = opts;
      sub.path = opts.path.empty() ? std::string(f.name) : opts.path + "." + std::string(f.name);
      sub.keyPath = opts.keyPath.empty() ? std::string(f.name) : opts.keyPath + "." + std::string(f.name);
      sub.minimum = f.range ? std::to_string(f.range->minimum) : std::string();
      sub.maximum = f.range ? std::to_string(f.range->maximum) : std::string();
      st = DecodeValue(val, out.*(f.member), sub);
      if (st && opts.strict && (f.flags & NameText) && NameTooLong(out.*(f.member))) {
        st = Fail(NameTooLongError(sub));
      }
    };
    std::apply([&](const auto&... f) { (try_field(f, true), ...); }, fields);
    std::apply([&](const auto&... f) { (try_field(f, false), ...); }, fields);
    if (!st) return st;
    if (!matched && opts.strict) return Fail(UnknownFieldError(opts, key));
  }
  return Ok();
}

template <class T>
void EncodeValue(Writer& w, const T& v) {
  if constexpr (detail::HasCustomEncode<T>) {
    JsonEncode(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_convertible_v<T, const char*>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    EncodeTime(w, v);
  } else if constexpr (std::is_same_v<T, Duration>) {
    w.Int(v.count());
  } else if constexpr (std::is_same_v<T, UUID>) {
    w.String(v.String());
  } else if constexpr (std::is_same_v<T, Value>) {
    w.WriteValue(v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) EncodeValue(w, *v); else w.Null();
  } else if constexpr (detail::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) EncodeValue(w, e);
    w.EndArray();
  } else if constexpr (detail::IsMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      EncodeValue(w, e);
    }
    w.EndObject();
  } else if constexpr (detail::HasFields<T>) {
    EncodeRecord(w, v);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON encoding: declare JsonFields or JsonEncode");
  }
}

template <class T>
Status DecodeValue(const Value& j, T& out, const DecodeOptions& opts) {
  if constexpr (detail::HasCustomDecode<T>) {
    return JsonDecode(j, out, opts);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (j.IsNull()) {
      out.reset();
      return Ok();
    }
    typename T::value_type inner{};
    if (out) inner = *out;
    VANTREL_TRY(DecodeValue(j, inner, opts));
    out = std::move(inner);
    return Ok();
  } else if constexpr (std::is_same_v<T, Value>) {
    if (auto refused = ValueTextRefusal(opts, j)) return Fail(std::move(*refused));
    out = j;
    return Ok();
  } else {
    if (j.IsNull()) {
      if constexpr (detail::IsVector<T>::value || detail::IsMap<T>::value) out.clear();
      return Ok();
    }
    if constexpr (std::is_same_v<T, bool>) {
      return DecodeBool(j, out, opts);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      int64_t x = 0;
      VANTREL_TRY(DecodeInt(j, x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), opts));
      out = static_cast<T>(x);
      return Ok();
    } else if constexpr (std::is_integral_v<T>) {
      uint64_t x = 0;
      VANTREL_TRY(DecodeUint(j, x, std::numeric_limits<T>::max(), opts));
      out = static_cast<T>(x);
      return Ok();
    } else if constexpr (std::is_floating_point_v<T>) {
      double x = 0;
      VANTREL_TRY(DecodeDouble(j, x, opts));
      out = static_cast<T>(x);
      return Ok();
    } else if constexpr (std::is_same_v<T, std::string>) {
      return DecodeString(j, out, opts);
    } else if constexpr (std::is_same_v<T, Time>) {
      return DecodeTime(j, out, opts);
    } else if constexpr (std::is_same_v<T, Duration>) {
      int64_t x = 0;
      VANTREL_TRY(DecodeInt(j, x, INT64_MIN, INT64_MAX, opts));
      out = Duration(x);
      return Ok();
    } else if constexpr (std::is_same_v<T, UUID>) {
      return DecodeUUID(j, out, opts);
    } else if constexpr (detail::IsVector<T>::value) {
      if (j.kind() != Value::Kind::kArray) return Fail(TypeError(opts, "array", j));
      T result;
      result.reserve(j.AsArray().size());
      DecodeOptions sub = opts;
      for (const auto& e : j.AsArray()) {
        typename T::value_type item{};
        sub.keyPath = opts.keyPath + "[" + std::to_string(result.size()) + "]";
        VANTREL_TRY(DecodeValue(e, item, sub));
        result.push_back(std::move(item));
      }
      out = std::move(result);
      return Ok();
    } else if constexpr (detail::IsMap<T>::value) {
      if (j.kind() != Value::Kind::kObject) return Fail(TypeError(opts, "object", j));
      DecodeOptions sub = opts;
      for (const auto& [k, e] : j.AsObject()) {
        if (auto refused = TextRefusal(opts, k)) return Fail(std::move(*refused));
        typename T::mapped_type item{};
        sub.keyPath = opts.keyPath.empty() ? k : opts.keyPath + "." + k;
        VANTREL_TRY(DecodeValue(e, item, sub));
        out[k] = std::move(item);
      }
      return Ok();
    } else if constexpr (detail::HasFields<T>) {
      return DecodeRecord(j, out, opts);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON decoding: declare JsonFields or JsonDecode");
    }
  }
}

// ---- direct decoding ----
//
// Lenient decoding of large stored files (manifests, catalogs) reads straight into the record,
// without building a Value tree first. It gives exactly what the tree path gives: on success the
// same record, and on any failure (syntax, type, depth) the caller falls back to the tree path,
// which produces the error and the partly filled record as before.
namespace detail {

// The parser's primitives over one text, each validating exactly as Parse does. All return false
// on anything Parse would refuse (the caller then falls back); none builds an error.
class Cursor {
 public:
  // Puts up to `length` more bytes of the document into `buffer`: the count, 0 at the end, or a
  // negative number when reading failed (the document then ends there; the caller keeps the cause).
  using More = std::function<ptrdiff_t(char* buffer, size_t length)>;

  explicit Cursor(std::string_view text) : text_(text) {}
  // Reads the document in pieces and holds only what is not yet passed, whatever its layout. A
  // token cut by the end of what is held is read again from its start once more has come.
  explicit Cursor(More more) : more_(std::move(more)), eof_(false) {}
  void SkipSpace() {
    for (;;) {
      while (pos_ < text_.size() &&
             (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\t' || text_[pos_] == '\r')) {
        ++pos_;
      }
      if (pos_ < text_.size() || !refill()) return;
    }
  }
  // The next byte after white space; '\0' at the end.
  char Peek() {
    SkipSpace();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  // Consumes the next byte when it is c (after white space).
  bool Take(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  bool AtEnd() { return Peek() == '\0' && pos_ >= text_.size(); }
  bool String(std::string& out);               // at '"'
  bool Number(std::string_view& literal);      // at '-' or a digit
  bool Literal(std::string_view literal);      // "true", "false", "null"
  bool Skip(int depth);                        // any value
  bool Tree(Value& out, int depth);            // any value, as a Value
  std::string& Scratch() { return scratch_; }  // reused for keys and short texts
  // Bytes moved within the window and bytes parsed again after a cut so far, and the most bytes
  // held at once: the work and memory of reading in pieces, linear in the document and bounded by
  // its longest value whatever its layout.
  size_t BytesMoved() const { return moved_; }
  size_t BytesReparsed() const { return reparsed_; }
  size_t MostHeld() const { return mostHeld_; }

 private:
  // Drops what lies before `keep`, then reads at least `atLeast` more bytes (or up to the end);
  // false when nothing more comes.
  bool readMore(size_t keep, size_t atLeast);
  // Reads more once all that is held is passed.
  bool refill() { return readMore(pos_, 1); }
  // Runs one parser primitive at the cursor and, when it ran into the end of what is held (or,
  // unless `finalAtEnd`, succeeded right there, as a number cut short does), reads more and runs
  // it again from the same start.
  template <class Run>
  bool whole(Run run, bool finalAtEnd);

  std::string_view text_;
  size_t pos_ = 0;
  std::string scratch_;
  More more_;
  std::string window_;  // what is held of the document, the text in view
  bool eof_ = true;
  size_t moved_ = 0;
  size_t reparsed_ = 0;
  size_t mostHeld_ = 0;
};

bool DirectInt(std::string_view literal, int64_t& out, int64_t min, int64_t max);
bool DirectUint(std::string_view literal, uint64_t& out, uint64_t max);
bool DirectDouble(std::string_view literal, double& out);
bool DirectTime(std::string_view text, Time& out);
bool DirectUUID(std::string_view text, UUID& out);

template <class T>
bool Direct(Cursor& c, T& out, int depth);

template <class T>
bool DirectRecord(Cursor& c, T& out, int depth) {
  if (depth + 1 > kMaxDepth || !c.Take('{')) return false;
  const auto fields = FieldsOf<T>();
  if (c.Take('}')) return true;
  std::string key;
  for (;;) {
    if (c.Peek() != '"' || !c.String(key) || !c.Take(':')) return false;
    bool matched = false;
    bool ok = true;
    auto tryField = [&](const auto& f, bool exact) {
      if (matched) return;
      if (exact ? f.name != key : !KeyMatches(f.name, key)) return;
      matched = true;
      ok = Direct(c, out.*(f.member), depth + 1);
    };
    std::apply([&](const auto&... f) { (tryField(f, true), ...); }, fields);
    if (!matched) std::apply([&](const auto&... f) { (tryField(f, false), ...); }, fields);
    if (!matched) ok = c.Skip(depth + 1);
    if (!ok) return false;
    if (c.Take(',')) continue;
    return c.Take('}');
  }
}

template <class T>
bool Direct(Cursor& c, T& out, int depth) {
  const char next = c.Peek();
  if constexpr (HasTextDecode<T>) {
    if (next == 'n') return c.Literal("null");  // left as it is, as for any text
    return next == '"' && c.String(c.Scratch()) && JsonDecodeText(c.Scratch(), out);
  } else if constexpr (HasCustomDecode<T>) {
    Value j;
    if (!c.Tree(j, depth)) return false;
    return static_cast<bool>(JsonDecode(j, out, DecodeOptions{}));
  } else if constexpr (IsOptional<T>::value) {
    if (next == 'n') {
      if (!c.Literal("null")) return false;
      out.reset();
      return true;
    }
    typename T::value_type inner{};
    if (out) inner = *out;
    if (!Direct(c, inner, depth)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (std::is_same_v<T, Value>) {
    return c.Tree(out, depth);
  } else {
    if (next == 'n') {
      if (!c.Literal("null")) return false;
      if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
      return true;
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (next == 't' && c.Literal("true")) {
        out = true;
        return true;
      }
      if (next == 'f' && c.Literal("false")) {
        out = false;
        return true;
      }
      return false;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      std::string_view literal;
      int64_t x = 0;
      if (!c.Number(literal) ||
          !DirectInt(literal, x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())) {
        return false;
      }
      out = static_cast<T>(x);
      return true;
    } else if constexpr (std::is_integral_v<T>) {
      std::string_view literal;
      uint64_t x = 0;
      if (!c.Number(literal) || !DirectUint(literal, x, std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(x);
      return true;
    } else if constexpr (std::is_floating_point_v<T>) {
      std::string_view literal;
      double x = 0;
      if (!c.Number(literal) || !DirectDouble(literal, x)) return false;
      out = static_cast<T>(x);
      return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
      return next == '"' && c.String(out);
    } else if constexpr (std::is_same_v<T, Time>) {
      return next == '"' && c.String(c.Scratch()) && DirectTime(c.Scratch(), out);
    } else if constexpr (std::is_same_v<T, Duration>) {
      std::string_view literal;
      int64_t x = 0;
      if (!c.Number(literal) || !DirectInt(literal, x, INT64_MIN, INT64_MAX)) return false;
      out = Duration(x);
      return true;
    } else if constexpr (std::is_same_v<T, UUID>) {
      return next == '"' && c.String(c.Scratch()) && DirectUUID(c.Scratch(), out);
    } else if constexpr (IsVector<T>::value) {
      using Item = typename T::value_type;
      if (depth + 1 > kMaxDepth || !c.Take('[')) return false;
      // Past a few megabytes the items go into blocks of that size, joined once the list is
      // complete, each block freed as it is moved over. Growing one list by doubling would copy it
      // at every step and hold the old and the new copy at once: for a manifest of 100,000 entries,
      // tens of megabytes for a moment. Blocks this large are mapped apart by the allocator, so a
      // freed one goes back to the system instead of staying in an arena.
      constexpr size_t kBlockBytes = size_t{4} << 20;
      constexpr size_t kBlockItems = kBlockBytes / sizeof(Item) + 1;
      T result;
      std::vector<T> blocks;  // full blocks after the first one, which is `result`
      if (!c.Take(']')) {
        for (;;) {
          Item item{};
          if (!Direct(c, item, depth + 1)) return false;
          T* target = blocks.empty() ? &result : &blocks.back();
          if (target->size() >= kBlockItems) {
            target = &blocks.emplace_back();
            target->reserve(kBlockItems);
          }
          target->push_back(std::move(item));
          if (c.Take(',')) continue;
          if (!c.Take(']')) return false;
          break;
        }
      }
      if (!blocks.empty()) {
        size_t total = result.size();
        for (const auto& b : blocks) total += b.size();
        T joined;
        joined.reserve(total);
        std::move(result.begin(), result.end(), std::back_inserter(joined));
        T().swap(result);
        for (auto& b : blocks) {
          std::move(b.begin(), b.end(), std::back_inserter(joined));
          T().swap(b);
        }
        result = std::move(joined);
      } else if (result.capacity() > result.size() + result.size() / 8) {
        // The tree path reserves exactly; a list below a block is copied to its size.
        result.shrink_to_fit();
      }
      out = std::move(result);
      return true;
    } else if constexpr (IsMap<T>::value) {
      if (depth + 1 > kMaxDepth || !c.Take('{')) return false;
      if (c.Take('}')) return true;
      std::string key;
      for (;;) {
        if (c.Peek() != '"' || !c.String(key) || !c.Take(':')) return false;
        typename T::mapped_type item{};
        if (!Direct(c, item, depth + 1)) return false;
        out[key] = std::move(item);
        if (c.Take(',')) continue;
        return c.Take('}');
      }
    } else if constexpr (HasFields<T>) {
      return DirectRecord(c, out, depth);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON decoding: declare JsonFields or JsonDecode");
    }
  }
}

// One whole document into out; false when the tree path must decide.
template <class T>
bool DecodeDirect(std::string_view text, T& out) {
  Cursor c(text);
  if (c.AtEnd()) return false;
  if (!Direct(c, out, 0)) return false;
  return c.AtEnd();
}

// The same with the document read in pieces (see Cursor::More), for large stored files: their text
// is never held whole beside what it decodes to. False also when reading failed.
template <class T>
bool DecodeDirectFrom(Cursor::More more, T& out) {
  Cursor c(std::move(more));
  if (c.AtEnd()) return false;
  if (!Direct(c, out, 0)) return false;
  return c.AtEnd();
}

}  // namespace detail

// Whole-document helpers.
template <class T>
Result<std::string> Encode(const T& v, bool indent = false) {
  Writer w(indent);
  EncodeValue(w, v);
  return std::move(w).Finish();
}

// The lenient decoding through a Value tree (what DecodeLenient gives, built the slow way).
template <class T>
Status DecodeLenientThroughTree(std::string_view text, T& out) {
  VANTREL_ASSIGN_OR_RETURN(Value j, Parse(text));
  return DecodeValue(j, out, DecodeOptions{.strict = false, .path = {}, .allowNulText = false, .keyPath = {}});
}

// Lenient: one whole document, unknown keys ignored (stored files, peers' answers).
template <class T>
Status DecodeLenient(std::string_view text, T& out) {
  if constexpr (std::is_copy_constructible_v<T>) {
    T attempt(out);
    if (detail::DecodeDirect(text, attempt)) {
      out = std::move(attempt);
      return Ok();
    }
  }
  return DecodeLenientThroughTree(text, out);
}

// Strict: the first value only, unknown keys refused (request bodies).
template <class T>
Status DecodeStrict(std::string_view text, T& out) {
  VANTREL_ASSIGN_OR_RETURN(Value j, ParseFirst(text, nullptr, InvalidText::kKeep));
  return DecodeValue(j, out, DecodeOptions{.strict = true, .path = {}, .allowNulText = false, .keyPath = {}});
}

}  // namespace vantrel::json
