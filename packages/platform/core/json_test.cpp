/*
 * Tests the json library end to end: escaping and number text on output, record encoding with
 * field order and omit rules, parse errors with their kinds and messages, Value access, and
 * decoding into records in strict and lenient modes. Records are mapped by JsonFields overloads
 * that take a null pointer of the record type and return a tuple of Field descriptors, which
 * Encode, DecodeStrict and DecodeLenient use to find keys and members. Strict decoding reports
 * failures as a DecodeError carrying kind, field, key_path, expected and bounds, which the tests
 * read through As<DecodeError>(). The later tests check that the direct decode paths (whole text,
 * pieces from a reader, and large lists read in blocks) give the same status and record as the
 * tree path, comparing records by their compact encoding.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vantrel::json {
namespace {

// Nested record: its mapping always writes count but omits note while it is empty, so
// SampleRecord's inner encodes as {"count":7} only.
struct Inner {
  int64_t count = 0;
  std::string note;
};
// The null pointer argument only selects the overload by type; the tuple order is the key order on
// output.
inline auto JsonFields(const Inner*) {
  return std::make_tuple(Field("count", &Inner::count), Field("note", &Inner::note, OmitEmpty));
}

// One member for each kind of value the mapping handles: text, signed and unsigned integers of
// several widths, double, bool, lists, optionals, a map, time, duration, UUID, a nested record, a
// list of records and a free-form Value.
struct Record {
  std::string name;
  int64_t count = 0;
  int32_t small = 0;
  uint16_t port = 0;
  double ratio = 0;
  bool enabled = false;
  std::vector<std::string> tags;
  std::optional<std::vector<std::string>> maybe_tags;
  std::optional<std::string> comment;
  std::map<std::string, int64_t> labels;
  Time when;
  Duration timeout{0};
  UUID id;
  Inner inner;
  std::vector<Inner> items;
  Value extra;
  std::string hidden;
};
// Members without OmitEmpty are written even when default, which is why "tags" appears as [] and
// an unset maybe_tags as null in the expected output. With OmitEmpty, a zero count or an unset
// optional is dropped, but an optional that holds an empty string is written, and an empty object
// in extra is written too.
inline auto JsonFields(const Record*) {
  return std::make_tuple(
      Field("name", &Record::name), Field("count", &Record::count, OmitEmpty),
      Field("small", &Record::small, OmitEmpty), Field("port", &Record::port, OmitEmpty),
      Field("ratio", &Record::ratio, OmitEmpty), Field("enabled", &Record::enabled, OmitEmpty),
      Field("tags", &Record::tags), Field("maybe_tags", &Record::maybe_tags),
      Field("comment", &Record::comment, OmitEmpty), Field("labels", &Record::labels, OmitEmpty),
      Field("when", &Record::when), Field("timeout", &Record::timeout, OmitEmpty),
      Field("id", &Record::id, OmitEmpty), Field("inner", &Record::inner),
      Field("items", &Record::items, OmitEmpty), Field("extra", &Record::extra, OmitEmpty),
      Field("hidden", &Record::hidden, OmitEmpty));
}

// Returns the quoted, escaped form that AppendQuoted appends to a string.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

TEST(JsonEncode, StringEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain ü € 😀", "\"plain ü € 😀\""},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3(", R"("\ufffd(")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},     // encoded surrogate
      {"\xe2\x82", R"("\ufffd\ufffd")"},               // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},               // overlong
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},            // a real U+FFFD stays as it is
  };
  // Streaming c.in after the check prints the failing input beside the mismatch.
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.in;
}

// The text is the shortest that reads back to the same double. Plain decimal is used from 1e-6 up
// to just below 1e21, and exponent form outside that range: 1e20 prints twenty digits, while 1e21
// prints "1e+21" and 1e-7 prints "1e-7". Negative zero keeps its sign.
TEST(JsonEncode, FloatsInShortestForm) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {5000, "5000"},
      {200.0 / 3, "66.66666666666667"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.000001, "0.000001"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0, "0"},
      {-0.0, "-0"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) {
    // Encode returns an expected-like result, so it is checked before being dereferenced.
    auto got = Encode(c.in);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
    // A Value built from the double must give the same text as Encode, so both paths share the
    // formatting rules.
    EXPECT_EQ(Value(c.in).NumberText(), c.want);
  }
}

// NaN and both infinities cannot be written. One such element inside an otherwise valid vector
// fails the whole Encode with the "json: unsupported value: " prefix.
TEST(JsonEncode, NonFiniteFloatsFail) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    auto got = Encode(std::vector<double>{1, v});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with("json: unsupported value: ")) << got.error().Message();
    // The same through a Value.
    Writer w;
    // WriteValue returns nothing to check; the failure is held in the writer and reported by
    // Finish.
    w.WriteValue(Value(v));
    // Finish is called on an rvalue, so the writer is consumed and is not used after this.
    EXPECT_FALSE(std::move(w).Finish());
  }
}

// Shared fixture. "<x>" exercises escaping. The labels are inserted unsorted and in mixed case to
// show the key order on output. The 500000000 ns fraction is written as ".5Z", with trailing zeros
// dropped. tags is set empty on purpose, because it has no OmitEmpty.
Record SampleRecord() {
  Record r;
  r.name = "<x>";
  r.tags = {};
  r.labels = {{"b", 2}, {"a", 1}, {"B", 3}};
  r.when = Time::FromCivil(2024, 5, 1, 10, 0, 0, 500000000);
  r.timeout = std::chrono::seconds(30);
  r.inner.count = 7;
  r.ratio = 0.25;
  return r;
}

// Zero count, small, port and enabled, the unset comment, empty items, default extra and empty
// hidden are all left out. Map keys come out in byte order, so "B" (0x42) comes before "a" and
// "b". The 30 s timeout is written as 30000000000, a count of nanoseconds.
TEST(JsonEncode, RecordCompactKeepsOrderAndOmitRules) {
  Record r = SampleRecord();
  auto got = Encode(r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got,
            R"({"name":"\u003cx\u003e","ratio":0.25,"tags":[],"maybe_tags":null,)"
            R"("labels":{"B":3,"a":1,"b":2},"when":"2024-05-01T10:00:00.5Z","timeout":30000000000,)"
            R"("id":"00000000-0000-0000-0000-000000000000","inner":{"count":7}})");
}

// Indented output uses two spaces per level and ": " after keys, and keeps an empty array or
// object on one line as [] or {}. The cleared labels disappear, while comment holding "" and extra
// holding an empty object are still written.
TEST(JsonEncode, RecordIndented) {
  Record r = SampleRecord();
  r.labels.clear();
  r.maybe_tags = std::vector<std::string>{"x", "y"};
  r.items = {Inner{1, "n"}};
  r.extra = Value(Value::Object{});
  r.comment = "";
  auto got = Encode(r, true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, R"({
  "name": "\u003cx\u003e",
  "ratio": 0.25,
  "tags": [],
  "maybe_tags": [
    "x",
    "y"
  ],
  "comment": "",
  "when": "2024-05-01T10:00:00.5Z",
  "timeout": 30000000000,
  "id": "00000000-0000-0000-0000-000000000000",
  "inner": {
    "count": 7
  },
  "items": [
    {
      "count": 1,
      "note": "n"
    }
  ],
  "extra": {}
})");
}

// Year 10000 lies past the writable range, so encoding fails with an error that matches
// ErrTimeOutOfRange and carries the fixed message below.
TEST(JsonEncode, TimeOutsideYearRangeFails) {
  auto got = Encode(std::vector<Time>{Time::FromCivil(10000, 1, 1)});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrTimeOutOfRange));
  EXPECT_EQ(got.error().Message(), "Time.MarshalJSON: year outside of range [0,9999]");
}

// The input repeats key "b"; the parsed Value keeps the later 3, and WriteValue emits keys sorted
// at every level. The literal 1.50 is written back exactly as parsed, not reformatted to 1.5.
TEST(JsonEncode, WriteValueSortsKeysAndKeepsLastDuplicate) {
  auto v = Parse(R"({"b":1,"a":{"z":[1.50,true,null],"y":"s"},"b":3})");
  ASSERT_TRUE(v);
  Writer w;
  w.WriteValue(*v);
  auto got = std::move(w).Finish();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"a":{"y":"s","z":[1.50,true,null]},"b":3})");
}

// RawNumber checks each literal against JSON number syntax: "1e5" passes, and "01" fails because
// of its leading zero. The first bad literal is what Finish reports.
TEST(JsonEncode, RawNumberRefusesNonNumbers) {
  Writer w;
  w.BeginArray();
  w.RawNumber("1e5");
  w.RawNumber("01");
  w.EndArray();
  auto got = std::move(w).Finish();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), R"(json: invalid number literal "01")");
}

// ---- parsing ----

TEST(JsonParse, SyntaxErrors) {
  // Each row gives the input, the DecodeErrorKind and the full message. Empty or whitespace-only
  // input is kEmpty, input that stops inside a value is kUnexpectedEnd, and both share one
  // message. Everything else is kSyntax naming the offending character and where it was met. "01"
  // reads 0 as a complete value and then rejects the 1 as trailing data. A two-byte non-ASCII
  // character is reported by its first byte alone.
  struct Case {
    std::string in;
    DecodeErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"", DecodeErrorKind::kEmpty, "unexpected end of JSON input"},
      {" \n\t ", DecodeErrorKind::kEmpty, "unexpected end of JSON input"},
      {"{\"a\":1", DecodeErrorKind::kUnexpectedEnd, "unexpected end of JSON input"},
      {"[1,", DecodeErrorKind::kUnexpectedEnd, "unexpected end of JSON input"},
      {"\"abc", DecodeErrorKind::kUnexpectedEnd, "unexpected end of JSON input"},
      {"tru", DecodeErrorKind::kUnexpectedEnd, "unexpected end of JSON input"},
      {"-", DecodeErrorKind::kUnexpectedEnd, "unexpected end of JSON input"},
      {"1.", DecodeErrorKind::kUnexpectedEnd, "unexpected end of JSON input"},
      {"\"\\u12", DecodeErrorKind::kUnexpectedEnd, "unexpected end of JSON input"},
      {"x", DecodeErrorKind::kSyntax, "invalid character 'x' looking for beginning of value"},
      {"{\"a\" 1}", DecodeErrorKind::kSyntax, "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", DecodeErrorKind::kSyntax, "invalid character '\"' after object key:value pair"},
      {"[1 2]", DecodeErrorKind::kSyntax, "invalid character '2' after array element"},
      {"{1}", DecodeErrorKind::kSyntax, "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", DecodeErrorKind::kSyntax, "invalid character '}' looking for beginning of object key string"},
      {"[1,]", DecodeErrorKind::kSyntax, "invalid character ']' looking for beginning of value"},
      {"trux", DecodeErrorKind::kSyntax, "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", DecodeErrorKind::kSyntax, "invalid character '1' in literal null (expecting 'l')"},
      {"\"a\nb\"", DecodeErrorKind::kSyntax, "invalid character '\\n' in string literal"},
      {"\"\\x\"", DecodeErrorKind::kSyntax, "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", DecodeErrorKind::kSyntax, "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", DecodeErrorKind::kSyntax, "invalid character 'x' in numeric literal"},
      {"1.x", DecodeErrorKind::kSyntax, "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", DecodeErrorKind::kSyntax, "invalid character 'x' in exponent of numeric literal"},
      {"01", DecodeErrorKind::kSyntax, "invalid character '1' after top-level value"},
      {"{} {}", DecodeErrorKind::kSyntax, "invalid character '{' after top-level value"},
      {"'a'", DecodeErrorKind::kSyntax, "invalid character '\\'' looking for beginning of value"},
      {"\xc3\xa4", DecodeErrorKind::kSyntax, "invalid character 'Ã' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.in);
    ASSERT_FALSE(got) << c.in;
    // As<DecodeError>() yields null when the error carries no DecodeError, so the ASSERT_NE guards
    // the field reads below it.
    const auto* de = got.error().As<DecodeError>();
    ASSERT_NE(de, nullptr) << c.in;
    EXPECT_EQ(de->kind, c.kind) << c.in;
    EXPECT_EQ(got.error().Message(), c.message) << c.in;
  }
}

// Parse itself never refuses bad text in strings. A valid surrogate pair joins into one character,
// while a lone high or low surrogate, or a high one followed by a non-surrogate escape, becomes
// one U+FFFD and the next character is kept. Raw invalid bytes are replaced one U+FFFD per byte.
TEST(JsonParse, StringsAndEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e4\u20AC")", "ä€"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ude00\ud83d\ude00")", "\xef\xbf\xbd😀"},
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},
      {"\"a\xff\xfe" "b\"", "a\xef\xbf\xbd\xef\xbf\xbd" "b"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\x7f ü\"", "\x7f ü"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    ASSERT_EQ(got->kind(), Value::Kind::kString);
    EXPECT_EQ(got->AsString(), c.want) << c.in;
  }
}

// Parsed numbers keep their literal, so NumberText gives back "1.50". AsInt64 accepts int64 max
// but refuses one past it and refuses "1.50" even though it has an integer value. AsDouble refuses
// 1e400 as out of range, and an upper-case "E" exponent is read.
TEST(JsonParse, NumbersKeepTheirLiteral) {
  auto v = Parse(R"([0, -0, 1.50, 1e400, 9223372036854775807, 9223372036854775808, -1E-2])");
  ASSERT_TRUE(v);
  const auto& a = v->AsArray();
  ASSERT_EQ(a.size(), 7u);
  EXPECT_EQ(a[2].NumberText(), "1.50");
  EXPECT_EQ(a[4].AsInt64(), std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(a[5].AsInt64());
  EXPECT_FALSE(a[2].AsInt64());
  EXPECT_FALSE(a[3].AsDouble());  // out of range
  EXPECT_EQ(a[6].AsDouble(), -0.01);
}

// Exactly kMaxDepth nested arrays parse. Copying, comparing and encoding that tree must also work,
// and its compact encoding has the same length as the input. One level more fails with "exceeded
// max depth".
TEST(JsonParse, DepthIsLimited) {
  const int limit = kMaxDepth;
  std::string ok = std::string(limit, '[') + std::string(limit, ']');
  auto parsed = Parse(ok);
  ASSERT_TRUE(parsed);
  Value copy = *parsed;  // copies, compares and writes recurse as deep as the parser went
  EXPECT_EQ(copy, *parsed);
  EXPECT_EQ(Encode(copy)->size(), ok.size());
  std::string deep = std::string(limit + 1, '[') + std::string(limit + 1, ']');
  auto got = Parse(deep);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "exceeded max depth");
  // Far deeper input must not exhaust the stack either.
  EXPECT_FALSE(Parse(std::string(1000000, '[')));
  EXPECT_FALSE(Parse(std::string(500000, '{') ));
}

// ParseFirst reads one value and stops. consumed counts the leading whitespace: 1 space plus the 7
// bytes of {"a":1} gives 8. Trailing text after the value is not an error. The consumed pointer
// may be left out, and blank input still fails as kEmpty.
TEST(JsonParse, ParseFirstReadsOneValue) {
  size_t consumed = 0;
  auto v = ParseFirst(R"( {"a":1} {"a":2})", &consumed);
  ASSERT_TRUE(v);
  EXPECT_EQ(consumed, 8u);
  EXPECT_EQ(*v->Find("a"), Value(1));
  auto n = ParseFirst("123abc", &consumed);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->NumberText(), "123");
  EXPECT_EQ(consumed, 3u);
  auto empty = ParseFirst("  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().As<DecodeError>()->kind, DecodeErrorKind::kEmpty);
}

// Set on a default Value turns it into an object. Setting "a" again replaces its value, so the
// size stays 2. Find returns null both for a missing key and when the Value is not an object.
TEST(JsonValue, FindAndSet) {
  Value v;
  v.Set("a", 1);
  v.Set("b", "x");
  v.Set("a", 2);
  ASSERT_EQ(v.kind(), Value::Kind::kObject);
  EXPECT_EQ(v.AsObject().size(), 2u);
  EXPECT_EQ(*v.Find("a"), Value(2));
  EXPECT_EQ(v.Find("c"), nullptr);
  EXPECT_EQ(Value("x").Find("a"), nullptr);
}

// ---- decoding records ----

const DecodeError* KindOf(const Status& st) { return st ? nullptr : st.error().As<DecodeError>(); }

// Strict decoding matches record keys to field names whatever their case, at every level ("COUNT"
// inside inner). 12:00 at +02:00 equals 10:00 UTC, and the 7200 s offset is kept on the Time. An
// upper-case UUID is accepted and printed in lower case. The integer 1500 becomes Duration(1500),
// and extra takes any JSON.
TEST(JsonDecode, StrictMatchesKeysWithoutRegardToCase) {
  Record r;
  auto st = DecodeStrict(
      R"({"NAME":"n","Count":5,"Tags":["a"],"LABELS":{"Key":1},"when":"2024-05-01T12:00:00+02:00",)"
      R"("Id":"0E8A4F2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B","inner":{"COUNT":2},"timeout":1500,"Extra":{"k":[1]}})",
      r);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.count, 5);
  EXPECT_EQ(r.tags, std::vector<std::string>{"a"});
  EXPECT_EQ(r.labels.at("Key"), 1);  // map keys are data, kept as written
  EXPECT_EQ(r.when, Time::FromCivil(2024, 5, 1, 10));
  EXPECT_EQ(r.when.Offset(), 7200);
  EXPECT_EQ(r.id.String(), "0e8a4f2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(r.inner.count, 2);
  EXPECT_EQ(r.timeout, Duration(1500));
  EXPECT_EQ(r.extra.Find("k")->AsArray().size(), 1u);
}

// An unknown key nested in inner fails strict decoding. The message names only the key, while the
// DecodeError field gives the dotted path "inner.bogus". Lenient decoding skips the key and still
// fills the known ones.
TEST(JsonDecode, StrictRefusesUnknownKeysLenientIgnoresThem) {
  const std::string body = R"({"name":"n","inner":{"count":1,"bogus":true}})";
  Record strict;
  auto st = DecodeStrict(body, strict);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(json: unknown field "bogus")");
  EXPECT_EQ(KindOf(st)->kind, DecodeErrorKind::kUnknownField);
  EXPECT_EQ(KindOf(st)->field, "inner.bogus");

  Record lenient;
  ASSERT_TRUE(DecodeLenient(body, lenient));
  EXPECT_EQ(lenient.inner.count, 1);
}

// A U+0000 in any text, whether a value, a map key or something inside extra, fails strict
// decoding as kNulText. field names the mapped member only, without list positions ("tags",
// "items.note"), and anything inside extra is reported as "extra". A NUL in the record's own key
// gives an empty field.
TEST(JsonDecode, StrictRefusesANulInAnyTextLenientKeepsIt) {
  struct Case {
    std::string body, field;
  };
  const Case cases[] = {
      {R"({"name":"a\u0000b"})", "name"},
      {R"({"tags":["ok","\u0000"]})", "tags"},
      {R"({"maybe_tags":["x\u0000"]})", "maybe_tags"},
      {R"({"comment":"\u0000"})", "comment"},
      {R"({"labels":{"k\u0000":1}})", "labels"},
      {R"({"inner":{"note":"n\u0000"}})", "inner.note"},
      {R"({"items":[{"note":"\u0000"}]})", "items.note"},
      {R"({"extra":{"deep":["\u0000"]}})", "extra"},
      {R"({"extra":{"k\u0000":1}})", "extra"},
      {R"({"na\u0000me":"x"})", ""},
  };
  for (const auto& c : cases) {
    Record strict;
    auto st = DecodeStrict(c.body, strict);
    ASSERT_FALSE(st) << c.body;
    ASSERT_NE(KindOf(st), nullptr) << c.body;
    EXPECT_EQ(KindOf(st)->kind, DecodeErrorKind::kNulText) << c.body << " " << st.error().Message();
    EXPECT_EQ(KindOf(st)->field, c.field) << c.body;

    // Callers that judge such text themselves get it as sent.
    auto value = ParseFirst(c.body);
    ASSERT_TRUE(value);
    Record judged;
    // With allowNulText set, the same parsed Value decodes in strict mode; the case with an empty
    // field is exempt from this check.
    EXPECT_TRUE(DecodeValue(*value, judged, DecodeOptions{.strict = true, .path = {}, .allowNulText = true, .keyPath = {}}) ||
                c.field.empty())
        << c.body;
  }
  Record lenient;
  ASSERT_TRUE(DecodeLenient(R"({"name":"a\u0000b"})", lenient));
  EXPECT_EQ(lenient.name, std::string("a\0b", 3));
  Record plain;
  // Only NUL is refused: U+0001 and non-ASCII text pass strict decoding.
  EXPECT_TRUE(DecodeStrict(R"({"name":"a\u0001b","extra":{"k":"\u00e4"}})", plain));
}

// Text that is not UTF-8 (raw bytes, or an escaped surrogate without its pair) is refused by the
// strict decoder naming the field; the lenient one reads it as U+FFFD, as stored files need.
TEST(JsonDecode, StrictRefusesTextThatIsNotUTF8LenientReplacesIt) {
  // key_path, unlike field, carries list positions ("tags[1]", "items[1].note"). A bad map key is
  // reported at the map ("labels"), anything inside extra at "extra", and a bad record key as an
  // empty path.
  struct Case {
    std::string body, keyPath;
  };
  const Case cases[] = {
      {"{\"name\":\"a\xff\xfe\"}", "name"},
      {R"({"name":"\ud800"})", "name"},
      {R"({"name":"x\udc00y"})", "name"},
      {R"({"name":"\ud800\u0041"})", "name"},
      {"{\"tags\":[\"ok\",\"\xc3\"]}", "tags[1]"},
      {R"({"comment":"\udfff"})", "comment"},
      {R"({"inner":{"note":"\ud83d"}})", "inner.note"},
      {R"({"items":[{"note":"a"},{"note":"\ud800"}]})", "items[1].note"},
      {"{\"labels\":{\"k\xff\":1}}", "labels"},
      {R"({"extra":{"deep":["\udbff"]}})", "extra"},
      {"{\"extra\":{\"\xe2\x82\":1}}", "extra"},
      {"{\"na\xffme\":\"x\"}", ""},
  };
  for (const auto& c : cases) {
    Record strict;
    auto st = DecodeStrict(c.body, strict);
    ASSERT_FALSE(st) << c.body;
    ASSERT_NE(KindOf(st), nullptr) << c.body;
    EXPECT_EQ(KindOf(st)->kind, DecodeErrorKind::kInvalidUTF8) << c.body << " " << st.error().Message();
    EXPECT_EQ(KindOf(st)->key_path, c.keyPath) << c.body;
  }
  Record lenient;
  // One raw 0xff byte and one lone escaped high surrogate each become one U+FFFD in lenient mode.
  ASSERT_TRUE(DecodeLenient("{\"name\":\"a\xff\\ud800\"}", lenient));
  EXPECT_EQ(lenient.name, "a\uFFFD\uFFFD");
  Record paired;
  // A proper surrogate pair and an escaped U+FFFD are valid text, so strict decoding accepts them.
  ASSERT_TRUE(DecodeStrict(R"({"name":"\ud83d\ude00 \u00e4","extra":{"k":"\uFFFD"}})", paired));
  EXPECT_EQ(paired.name, "\U0001F600 \u00e4");
}

// Every type mismatch is kType with the message "cannot unmarshal <kind> into field <field> of
// type <type>". For numbers the message quotes the literal. An int64 field refuses 1.5, the
// exponent form 1e2 and values past its range, and the narrower int32 and uint16 fields refuse
// values outside their own bounds. A top-level array is refused with "value of type object" and an
// empty field.
TEST(JsonDecode, WrongTypesAreRefused) {
  struct Case {
    std::string body, message, field;
  };
  const Case cases[] = {
      {R"({"count":"3"})", "json: cannot unmarshal string into field count of type int64", "count"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field count of type int64", "count"},
      {R"({"count":1e2})", "json: cannot unmarshal number 1e2 into field count of type int64", "count"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field count of type int64", "count"},
      {R"({"small":2147483648})", "json: cannot unmarshal number 2147483648 into field small of type int32", "small"},
      {R"({"port":-1})", "json: cannot unmarshal number -1 into field port of type uint16", "port"},
      {R"({"port":65536})", "json: cannot unmarshal number 65536 into field port of type uint16", "port"},
      {R"({"name":5})", "json: cannot unmarshal number 5 into field name of type string", "name"},
      {R"({"enabled":"true"})", "json: cannot unmarshal string into field enabled of type bool", "enabled"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field tags of type array", "tags"},
      {R"({"tags":[1]})", "json: cannot unmarshal number 1 into field tags of type string", "tags"},
      {R"({"inner":[]})", "json: cannot unmarshal array into field inner of type object", "inner"},
      {R"({"inner":{"count":true}})", "json: cannot unmarshal bool into field inner.count of type int64",
       "inner.count"},
      {R"({"ratio":1e400})", "json: cannot unmarshal number 1e400 into field ratio of type float64", "ratio"},
      {R"({"when":5})", "json: cannot unmarshal number 5 into field when of type Time", "when"},
      {R"([])", "json: cannot unmarshal array into value of type object", ""},
  };
  for (const auto& c : cases) {
    Record r;
    auto st = DecodeStrict(c.body, r);
    ASSERT_FALSE(st) << c.body;
    EXPECT_EQ(st.error().Message(), c.message);
    ASSERT_NE(KindOf(st), nullptr);
    EXPECT_EQ(KindOf(st)->kind, DecodeErrorKind::kType) << c.body;
    EXPECT_EQ(KindOf(st)->field, c.field) << c.body;
  }
  Record r;
  // Lenient mode still refuses values it cannot convert: an unreadable time is kType, and a bad
  // UUID gives an error matching ErrInvalidUUID.
  auto bad_time = DecodeLenient(R"({"when":"yesterday"})", r);
  ASSERT_FALSE(bad_time);
  EXPECT_EQ(KindOf(bad_time)->kind, DecodeErrorKind::kType);
  auto bad_id = DecodeLenient(R"({"id":"nope"})", r);
  ASSERT_FALSE(bad_id);
  EXPECT_TRUE(bad_id.error().Is(ErrInvalidUUID));
}

// What a caller is shown to mend a body: the key path with list positions, what the field takes,
// and for a value beyond the field's bounds, the bounds.
TEST(JsonDecode, StrictFailuresNameTheKeyPathAndWhatTheFieldTakes) {
  // expected is the word the caller is shown for what the field takes. out_of_range is set only
  // when the value is of the right kind but past the bounds, so "1.5" for count is not out of
  // range while 2147483648 for small is. The bounds are given as text, and for time as quoted
  // timestamps.
  struct Case {
    std::string body, key_path, expected;
    bool out_of_range;
    std::string minimum, maximum;
  };
  // The offset cases fall outside once moved to UTC: 00:30 at +01:00 on 0001-01-01 is 23:30 UTC in
  // year 0, and 23:30 at -01:00 on 9999-12-31 is 00:30 UTC in year 10000.
  const Case cases[] = {
      {R"({"count":"3"})", "count", "integer", false, "", ""},
      {R"({"count":1.5})", "count", "integer", false, "", ""},
      {R"({"small":2147483648})", "small", "integer", true, "-2147483648", "2147483647"},
      {R"({"port":-1})", "port", "integer", true, "0", "65535"},
      {R"({"tags":"a"})", "tags", "list", false, "", ""},
      {R"({"tags":["a",1]})", "tags[1]", "text", false, "", ""},
      {R"({"items":[{"count":1},{"count":true}]})", "items[1].count", "integer", false, "", ""},
      {R"({"labels":{"k":"v"}})", "labels.k", "integer", false, "", ""},
      {R"({"inner":[]})", "inner", "object", false, "", ""},
      {R"({"enabled":1})", "enabled", "boolean", false, "", ""},
      {R"({"ratio":"x"})", "ratio", "number", false, "", ""},
      {R"({"id":"nope"})", "id", "uuid", false, "", ""},
      {R"({"when":"yesterday"})", "when", "time", false, "", ""},
      {R"({"when":"0000-06-01T00:00:00Z"})", "when", "time", true, R"("0001-01-01T00:00:00Z")",
       R"("9999-12-31T23:59:59.999999999Z")"},
      {R"({"when":"0001-01-01T00:30:00+01:00"})", "when", "time", true, R"("0001-01-01T00:00:00Z")",
       R"("9999-12-31T23:59:59.999999999Z")"},
      {R"({"when":"9999-12-31T23:30:00-01:00"})", "when", "time", true, R"("0001-01-01T00:00:00Z")",
       R"("9999-12-31T23:59:59.999999999Z")"},
  };
  for (const auto& c : cases) {
    Record r;
    auto st = DecodeStrict(c.body, r);
    ASSERT_FALSE(st) << c.body;
    ASSERT_NE(KindOf(st), nullptr) << c.body;
    EXPECT_EQ(KindOf(st)->kind, DecodeErrorKind::kType) << c.body;
    EXPECT_EQ(KindOf(st)->key_path, c.key_path) << c.body;
    EXPECT_EQ(KindOf(st)->expected, c.expected) << c.body;
    EXPECT_EQ(KindOf(st)->out_of_range, c.out_of_range) << c.body;
    EXPECT_EQ(KindOf(st)->minimum, c.minimum) << c.body;
    EXPECT_EQ(KindOf(st)->maximum, c.maximum) << c.body;
  }
  Record r;
  auto unknown = DecodeStrict(R"({"items":[{"count":1,"bogus":2}]})", r);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(KindOf(unknown)->key_path, "items[0].bogus");
  auto nul = DecodeStrict(R"({"tags":["ok","\u0000"]})", r);
  ASSERT_FALSE(nul);
  EXPECT_EQ(KindOf(nul)->key_path, "tags[1]");

  // The bounds of the years hold both ways, and stored files keep what they were written with.
  Record edge;
  EXPECT_TRUE(DecodeStrict(R"({"when":"0001-01-01T00:00:00Z"})", edge));
  EXPECT_TRUE(DecodeStrict(R"({"when":"9999-12-31T23:59:59.999999999Z"})", edge));
  Record stored;
  // Lenient decoding keeps a year-0 time that strict decoding refuses, and the result sorts before
  // a default Time.
  ASSERT_TRUE(DecodeLenient(R"({"when":"0000-06-01T00:00:00Z"})", stored));
  EXPECT_TRUE(stored.when < Time{});
}

// NameText on name and alias subjects them to the name length rule checked below; note has no such
// option.
struct Named {
  std::string name;
  std::optional<std::string> alias;
  std::string note;
};
inline auto JsonFields(const Named*) {
  return std::make_tuple(Field("name", &Named::name, NameText), Field("alias", &Named::alias, NameText),
                         Field("note", &Named::note));
}

TEST(JsonDecode, StrictRefusesANameOverTheLimitLenientKeepsIt) {
  // "ä" is two bytes, so this string holds 201 bytes of letters yet passes, which shows the limit
  // counts characters, not bytes.
  const std::string longest = "  " + std::string(kMaximumNameLength - 1, 'a') + "\u00e4  ";  // trimmed: 200
  const std::string longer(kMaximumNameLength + 1, 'a');
  Named ok;
  EXPECT_TRUE(DecodeStrict(R"({"name":")" + longest + R"(","alias":")" + longest + R"("})", ok));
  // note has no NameText, so the over-long text passes strict decoding.
  EXPECT_TRUE(DecodeStrict(R"({"note":")" + longer + R"("})", ok));
  for (const std::string field : {"name", "alias"}) {
    Named n;
    // Only the over-limit case fails, as kTooLong, with the field's key path and the maximum as
    // text.
    auto st = DecodeStrict(R"({")" + field + R"(":")" + longer + R"("})", n);
    ASSERT_FALSE(st) << field;
    EXPECT_EQ(KindOf(st)->kind, DecodeErrorKind::kTooLong);
    EXPECT_EQ(KindOf(st)->key_path, field);
    EXPECT_EQ(KindOf(st)->maximum, "200");
  }
  Named stored;
  // Lenient decoding keeps the over-long name unchanged.
  ASSERT_TRUE(DecodeLenient(R"({"name":")" + longer + R"("})", stored));
  EXPECT_EQ(stored.name, longer);
}

// JSON null leaves plain members, the time and the nested record as they were.
TEST(JsonDecode, NullLeavesFieldsUnchanged) {
  Record r;
  r.name = "keep";
  r.count = 4;
  r.when = Time::FromCivil(2020, 1, 1);
  r.inner.count = 9;
  r.comment = "c";
  r.tags = {"x"};
  ASSERT_TRUE(DecodeStrict(
      R"({"name":null,"count":null,"when":null,"inner":null,"comment":null,"tags":null,"id":null})", r));
  EXPECT_EQ(r.name, "keep");
  EXPECT_EQ(r.count, 4);
  EXPECT_EQ(r.when, Time::FromCivil(2020, 1, 1));
  EXPECT_EQ(r.inner.count, 9);
  EXPECT_FALSE(r.comment.has_value());  // an optional becomes empty
  EXPECT_TRUE(r.tags.empty());          // a list becomes empty, as null reads
}

// Strict decoding stops after the first value and ignores whatever follows, even text that is not
// JSON.
TEST(JsonDecode, StrictReadsOnlyTheFirstValue) {
  Record r;
  ASSERT_TRUE(DecodeStrict(R"({"name":"a"} {"name":"b"})", r));
  EXPECT_EQ(r.name, "a");
  ASSERT_TRUE(DecodeStrict(R"({"name":"c"}trailing garbage)", r));
  EXPECT_EQ(r.name, "c");
  // The lenient decoder takes whole documents only.
  EXPECT_FALSE(DecodeLenient(R"({"name":"a"} {"name":"b"})", r));
}

// Text cut off inside a nested value is kUnexpectedEnd, and whitespace-only text is kEmpty, as in
// Parse.
TEST(JsonDecode, TruncatedAndEmptyBodies) {
  Record r;
  auto truncated = DecodeStrict(R"({"name":"a","inner":{"count":)", r);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(KindOf(truncated)->kind, DecodeErrorKind::kUnexpectedEnd);
  auto empty = DecodeStrict(" \r\n", r);
  ASSERT_FALSE(empty);
  EXPECT_EQ(KindOf(empty)->kind, DecodeErrorKind::kEmpty);
}

// Encoding indented, decoding leniently and encoding again must give the same text. This covers
// the -3600 s offset, the UUID, items including an empty note, and a parsed extra.
TEST(JsonDecode, RoundTrip) {
  Record r = SampleRecord();
  r.id = *UUID::Parse("0e8a4f2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b");
  r.maybe_tags = std::vector<std::string>{"q"};
  r.items = {Inner{1, "a"}, Inner{2, ""}};
  r.extra = *Parse(R"({"k":"v"})");
  r.when = r.when.WithOffset(-3600);
  auto text = Encode(r, true);
  ASSERT_TRUE(text);
  Record back;
  ASSERT_TRUE(DecodeLenient(*text, back));
  auto again = Encode(back, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);
}

// Keys match under one-to-one case folding, including non-ASCII letters and the Kelvin sign. A
// fold that would change the length, such as ß to SS, does not match, and neither does a key that
// is one character longer or shorter.
TEST(JsonDecode, KeyMatching) {
  EXPECT_TRUE(KeyMatches("name", "name"));
  EXPECT_TRUE(KeyMatches("name", "NaMe"));
  EXPECT_TRUE(KeyMatches("größe", "GRÖSSE") == false);  // no full folding
  EXPECT_TRUE(KeyMatches("äpfel", "ÄPFEL"));
  EXPECT_TRUE(KeyMatches("kind", "\u212Aind"));  // Kelvin sign folds to k
  EXPECT_FALSE(KeyMatches("name", "names"));
  EXPECT_FALSE(KeyMatches("name", "nam"));
}

// Decoding must fail cleanly, never crash or throw, whatever the input.
TEST(JsonDecode, SurvivesMangledInput) {
  // Base document with nested values, escapes, a surrogate pair and a fractional time.
  const std::string doc =
      R"({"name":"a\u00e4\ud83d\ude00","count":12,"tags":["x","y"],"labels":{"a":1},)"
      R"("when":"2024-05-01T10:00:00.123Z","inner":{"count":3,"note":"n"},"extra":[1,{"z":null}]})";
  // Replacement bytes include structural characters, number characters, NUL and 0xff.
  const char replacements[] = {'"', '\\', '{', '}', '[', ']', ':', ',', '0', '-', 'e', '.', 'u',
                               '\xff', '\x00', 't', 'n', ' '};
  size_t runs = 0;
  // Every prefix and every single-byte replacement is decoded both ways; only the absence of a
  // crash or exception is tested, and the results are discarded.
  for (size_t i = 0; i <= doc.size(); ++i) {
    std::string prefix = doc.substr(0, i);
    Record r;
    (void)DecodeStrict(prefix, r);
    (void)DecodeLenient(prefix, r);
    if (i == doc.size()) break;
    for (char c : replacements) {
      std::string mangled = doc;
      mangled[i] = c;
      Record m;
      (void)DecodeStrict(mangled, m);
      (void)DecodeLenient(mangled, m);
      ++runs;
    }
  }
  EXPECT_GT(runs, 0u);
  Record ok;
  // The base document must itself be valid, so the mutations start from good input.
  EXPECT_TRUE(DecodeStrict(doc, ok));
}

// Lenient decoding reads straight into the record and falls back to the tree path on failure: on
// every input both must give the same status and the same record.
TEST(JsonDecode, LenientDirectAgreesWithTheTreePath) {
  // Both decoders start from copies of the same record. They must agree on success, on the error
  // message, and on the record left behind even after a failure, compared by its compact encoding.
  auto same = [](const std::string& text, const Record& start) {
    Record direct = start;
    Record tree = start;
    auto a = DecodeLenient(text, direct);
    auto b = DecodeLenientThroughTree(text, tree);
    ASSERT_EQ(a.has_value(), b.has_value()) << text;
    if (!a) {
      EXPECT_EQ(a.error().Message(), b.error().Message()) << text;
    }
    EXPECT_EQ(*Encode(direct), *Encode(tree)) << text;
  };
  // start holds non-default values, so the checks also cover what each path keeps or clears on
  // null, on duplicate keys and on failure.
  Record start;
  start.name = "before";
  start.labels = {{"kept", 7}};
  start.maybe_tags = std::vector<std::string>{"old"};
  start.comment = "old";
  // Duplicates in several cases, merged or replaced maps and objects, skipped unknown values,
  // numeric and range edges, bad time and UUID, invalid UTF-8, surrounding whitespace, trailing
  // text, non-object tops, syntax errors and empty text.
  const std::vector<std::string> docs = {
      R"({"name":"a","NAME":"b","Name":"c"})",
      R"({"nAmE":"x","name":"y","count":1,"count":2})",
      R"({"name":null,"tags":null,"maybe_tags":null,"comment":null,"labels":null,"inner":null})",
      R"({"labels":{"a":1,"b":-2},"labels":{"c":3}})",
      R"({"inner":{"count":1},"inner":{"note":"n"}})",
      R"({"unknown":[1,{"deep":[true,false,null,"s\u00e4"]},-0.5e3],"name":"after"})",
      R"({"count":1.0})", R"({"count":1e2})", R"({"small":2147483648})", R"({"port":-1})",
      R"({"port":65535,"ratio":-0,"enabled":true,"timeout":-5})", R"({"ratio":1e400})",
      R"({"when":"2024-05-01T10:00:00.123456789+02:00","id":"0e8a4f2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b"})",
      R"({"when":"2024-13-01T10:00:00Z"})", R"({"id":"nope"})", R"({"extra":{"b":[1,2],"a":"x"}})",
      R"({"items":[{"count":1},{"note":"z","count":2}],"tags":["\ud83d\ude00","\ud800","a\\b\"c"]})",
      "{\"name\":\"\xff\xfe" "ab\"}", R"(  {"name":"ws"}  )", R"({"name":"a"} x)", R"([])", R"("text")",
      R"(null)", R"({"tags":[1]})", R"({"tags":{}})", R"({"inner":[]})", R"({,})", R"({"a":1,})",
      R"({"maybe_tags":[]})", R"({"enabled":"true"})", R"({"count":"1"})", ""};
  for (const auto& d : docs) same(d, start);
  // Nesting at and beyond the depth limit, inside an ignored key.
  for (int depth : {kMaxDepth - 2, kMaxDepth - 1, kMaxDepth, kMaxDepth + 1}) {
    same(R"({"unknown":)" + std::string(depth, '[') + std::string(depth, ']') + "}", start);
  }
  // Every prefix and single-byte change of a full document.
  const std::string doc =
      R"({"name":"a\u00e4","count":12,"tags":["x"],"maybe_tags":["y"],"labels":{"a":1},"when":"2024-05-01T10:00:00Z",)"
      R"("timeout":5,"id":"0e8a4f2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b","inner":{"count":3},"items":[{"count":1}],"extra":[1]})";
  Record plain;
  // A valid document must succeed on the direct path, so the loop below compares direct results
  // and not only the fallback.
  ASSERT_TRUE(detail::DecodeDirect(doc, plain)) << "a valid document takes the direct path";
  for (size_t i = 0; i <= doc.size(); ++i) {
    same(doc.substr(0, i), start);
    if (i == doc.size()) break;
    for (char c : {'"', '\\', '{', ']', ':', ',', '0', '-', 'e', 'n', '\xff', ' '}) {
      std::string mangled = doc;
      mangled[i] = c;
      same(mangled, start);
    }
  }
}

// A document read in pieces decodes as the whole text does: the direct path from the pieces when it
// can, else the lenient path over the whole text (which the caller then reads again).
TEST(JsonDecode, InPiecesAgreesWithTheWholeText) {
  Record full;
  full.name = "line\nfeed \"quoted\" " + std::string(1500, 'x');
  full.count = 12;
  full.tags = {"a", "b\\c", ""};
  full.labels = {{"k", 1}, {"l", -2}};
  full.when = Time::FromUnixNano(1714557600123456789);
  full.inner.note = "n";
  full.items = {Inner{1, "one"}, Inner{2, ""}};
  full.extra = Value(std::string("e"));
  const std::string indented = *Encode(full, true) + "\n";
  const std::string compact = *Encode(full);
  // The reader copies at most piece bytes per call and returns 0 once the text is used up, which
  // marks the end.
  auto inPieces = [](const std::string& text, size_t piece, Record& out) {
    size_t at = 0;
    return detail::DecodeDirectFrom(
        [&](char* buffer, size_t length) -> ptrdiff_t {
          // Never more than the buffer length, the piece size or what is left of the text.
          const size_t n = std::min({piece, length, text.size() - at});
          std::memcpy(buffer, text.data() + at, n);
          at += n;
          return static_cast<ptrdiff_t>(n);
        },
        out);
  };
  // Blank lines around the document, trailing "x", empty and newline-only text, and tokens split
  // across lines.
  std::vector<std::string> docs = {indented, compact, "\n\n" + indented + "\n \n", indented + "x", "",
                                   "\n", "{\n\"name\":\n\"split\"\n,\n\"tags\"\n:\n[\n\"t\"\n]\n}",
                                   "{\"unknown\":\n[1,\n{\"deep\":\n2}],\"name\":\"after\"}"};
  // Documents from here on are generated prefixes and mutations.
  const size_t firstCut = docs.size();
  for (size_t i = 0; i < indented.size(); i += 13) docs.push_back(indented.substr(0, i));
  for (size_t i = 0; i < indented.size(); i += 11) {
    std::string mangled = indented;
    // Cycles through six replacement characters by position.
    mangled[i] = "\n\"{,:x"[i % 6];
    docs.push_back(mangled);
  }
  for (size_t d = 0; d < docs.size(); ++d) {
    const std::string& doc = docs[d];
    Record whole;
    const bool wholeDirect = detail::DecodeDirect(doc, whole);
    for (size_t piece : {size_t{1}, size_t{3}, size_t{64}, size_t{1} << 20}) {
      // For generated documents only the 64-byte and 1 MiB piece sizes are tried.
      if (piece < 64 && d >= firstCut) continue;
      Record got;
      // Reading in pieces may fail where the whole text succeeds, since the caller then reads the
      // whole text again. When it succeeds, the whole-text direct decode must also succeed and
      // give the same record.
      if (inPieces(doc, piece, got)) {
        ASSERT_TRUE(wholeDirect) << doc;
        EXPECT_EQ(*Encode(got), *Encode(whole)) << doc;
      }
    }
  }
  for (const auto& doc : {indented, compact}) {
    Record got;
    // Valid documents must succeed even one byte at a time and give back the full record.
    ASSERT_TRUE(inPieces(doc, 1, got)) << "a valid document takes the direct path";
    EXPECT_EQ(*Encode(got), *Encode(full));
  }

  // A failed read ends the document there: the direct path fails, whatever was read before.
  Record cut;
  size_t calls = 0;
  EXPECT_FALSE(detail::DecodeDirectFrom(
      [&](char* buffer, size_t length) -> ptrdiff_t {
        // The first call returns 40 bytes and every later call returns -1, which ends the document
        // as a failed read.
        if (calls++ > 0) return -1;
        const size_t n = std::min<size_t>(length, 40);
        std::memcpy(buffer, indented.data(), n);
        return static_cast<ptrdiff_t>(n);
      },
      cut));
}

// A list of several megabytes is read in blocks and joined: every item in order, the list sized
// exactly (a list grown by doubling holds up to twice its items), and a fault in a later block
// still fails the whole decode.
TEST(JsonDecode, DirectListsAcrossBlocksKeepEveryItemInOrder) {
  Record full;
  // Three times as many items as fill 4 MiB of Inner storage, plus 17, so the list fills three
  // such spans and part of a fourth.
  const int count = static_cast<int>(3 * ((size_t{4} << 20) / sizeof(Inner)) + 17);
  for (int i = 0; i < count; ++i) full.items.push_back(Inner{i, "entry " + std::to_string(i)});
  const std::string doc = *Encode(full);
  Record got;
  ASSERT_TRUE(detail::DecodeDirect(doc, got));
  ASSERT_EQ(got.items.size(), full.items.size());
  // Capacity equal to size means the joined list was sized exactly and not grown by doubling.
  EXPECT_EQ(got.items.capacity(), got.items.size());
  EXPECT_EQ(*Encode(got), doc);

  std::string broken = doc;
  // The opening quote of the last item's note is replaced, so the fault sits in the final block.
  const size_t late = broken.rfind("\"entry ");
  ASSERT_NE(late, std::string::npos);
  broken[late] = 'x';
  Record failed;
  EXPECT_FALSE(detail::DecodeDirect(broken, failed));
}

// Reading in pieces costs work linear in the document and memory bounded by its longest value,
// whatever its layout: a compact document has no line feed until its end (or none at all), and
// waiting for one held it whole and searched all that was held after every piece.
TEST(JsonDecode, InPiecesWorkAndMemoryDoNotDependOnLineFeeds) {
  Record full;
  for (int i = 0; i < 40000; ++i) full.items.push_back(Inner{i, "entry " + std::to_string(i)});
  // The 100000-byte name is the longest value and is cut by many 4096-byte pieces.
  full.name = std::string(100000, 'n');  // one long value, cut by many pieces
  const std::string compact = *Encode(full);
  const std::string indented = *Encode(full, true) + "\n";
  // The document must be well over the 300000-byte memory bound, or the MostHeld check would prove
  // nothing.
  ASSERT_GT(compact.size(), size_t{1} << 20);
  for (const std::string& doc : {compact, compact + "\n", indented}) {
    size_t at = 0;
    // Cursor pulls from the reader in pieces of at most 4096 bytes.
    detail::Cursor c([&](char* buffer, size_t length) -> ptrdiff_t {
      const size_t n = std::min({size_t{4096}, length, doc.size() - at});
      std::memcpy(buffer, doc.data() + at, n);
      at += n;
      return static_cast<ptrdiff_t>(n);
    });
    Record got;
    ASSERT_TRUE(detail::Direct(c, got, 0));
    ASSERT_TRUE(c.AtEnd());
    EXPECT_EQ(*Encode(got), *Encode(full));
    // Work bound: bytes moved plus bytes parsed again never exceed the document size.
    EXPECT_LE(c.BytesMoved() + c.BytesReparsed(), doc.size());
    // Memory bound: the most held at once stays within three times the longest value.
    EXPECT_LE(c.MostHeld(), 3 * full.name.size());
  }
}

// A record derived from a mapped one: with its own mapping it writes the base's keys and its own;
// without one it has no mapping at all (encoding it does not compile) instead of quietly taking
// the base's and dropping its own keys.
struct JsonTestBaseRecord {
  int64_t count = 0;
};
inline auto JsonFields(const JsonTestBaseRecord*) {
  return std::make_tuple(Field("count", &JsonTestBaseRecord::count));
}
// Its mapping joins the base's tuple with its own through tuple_cat, so the base keys come first.
struct JsonTestDerivedMapped : JsonTestBaseRecord {
  std::string note;
};
inline auto JsonFields(const JsonTestDerivedMapped*) {
  return std::tuple_cat(JsonFields(static_cast<const JsonTestBaseRecord*>(nullptr)),
                        std::make_tuple(Field("note", &JsonTestDerivedMapped::note)));
}
// Has no overload of its own, although a call with its pointer would convert to the base overload.
struct JsonTestDerivedUnmapped : JsonTestBaseRecord {
  std::string note;
};

// The static_asserts run at compile time: HasFields is false for the unmapped derived type, so
// encoding it cannot compile. The mapped derived type encodes and decodes both the base key and
// its own.
TEST(JsonEncode, ADerivedRecordNeverTakesItsBasesMapping) {
  static_assert(detail::HasFields<JsonTestBaseRecord>);
  static_assert(detail::HasFields<JsonTestDerivedMapped>);
  static_assert(!detail::HasFields<JsonTestDerivedUnmapped>);
  JsonTestDerivedMapped v;
  v.count = 2;
  v.note = "x";
  EXPECT_EQ(Encode(v).value(), R"({"count":2,"note":"x"})");
  JsonTestDerivedMapped back;
  ASSERT_TRUE(DecodeStrict(R"({"count":3,"note":"y"})", back));
  EXPECT_EQ(back.count, 3);
  EXPECT_EQ(back.note, "y");
}

}  // namespace
}  // namespace vantrel::json
