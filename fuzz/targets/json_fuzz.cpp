// The JSON codec: the tree parser (whole document and first value), the writer's stable form, the
// strict decoder of request bodies, and the lenient decoder's two fast paths (direct and streamed),
// which must give exactly what the tree path gives whenever they succeed.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "fuzz/fuzz_support.h"

namespace vantrel::json {
namespace {

struct Part {
  int64_t count = 0;
  std::string note;
  std::optional<Time> seen;
};
[[maybe_unused]] auto JsonFields(const Part*) {
  return std::make_tuple(Field("count", &Part::count), Field("note", &Part::note, OmitEmpty),
                         Field("seen", &Part::seen, OmitEmpty));
}

// Every member kind the codec knows.
struct Sample {
  std::string name;
  int64_t count = 0;
  int32_t small = 0;
  uint16_t port = 0;
  uint64_t big = 0;
  double ratio = 0;
  bool enabled = false;
  std::vector<std::string> tags;
  std::optional<std::vector<std::string>> maybe_tags;
  std::optional<std::string> comment;
  std::map<std::string, int64_t> labels;
  Time when;
  Duration timeout{0};
  UUID id;
  Part part;
  std::vector<Part> parts;
  std::map<std::string, std::vector<Part>> nested;
  Value extra;
};
[[maybe_unused]] auto JsonFields(const Sample*) {
  using T = Sample;
  return std::make_tuple(
      Field("name", &T::name), Field("count", &T::count, OmitEmpty), Field("small", &T::small),
      Field("port", &T::port), Field("big", &T::big), Field("ratio", &T::ratio), Field("enabled", &T::enabled),
      Field("tags", &T::tags), Field("maybe_tags", &T::maybe_tags), Field("comment", &T::comment, OmitEmpty),
      Field("labels", &T::labels, OmitEmpty), Field("when", &T::when), Field("timeout", &T::timeout),
      Field("id", &T::id, OmitEmpty), Field("part", &T::part), Field("parts", &T::parts),
      Field("nested", &T::nested, OmitEmpty), Field("extra", &T::extra, OmitEmpty));
}

// The encoded form of a record or the text of its encoding error, for comparing two decodings.
std::string Described(const Sample& s) {
  auto text = Encode(s);
  return text ? *text : "error: " + text.error().Message();
}

Result<std::string> Written(const Value& v, bool indent) {
  Writer w(indent);
  w.WriteValue(v);
  return std::move(w).Finish();
}

void CheckTree(std::string_view text) {
  auto whole = Parse(text);
  size_t consumed = 0;
  auto first = ParseFirst(text, &consumed);
  if (whole) {
    FUZZ_CHECK(first.has_value(), "a whole document has a first value");
    FUZZ_CHECK(*first == *whole, "the first value of a whole document is the document");
  }
  if (first) FUZZ_CHECK(consumed > 0 && consumed <= text.size(), "the first value lies inside the text");
  if (!whole) return;

  // One round through the writer reaches the stable form: sorted keys, duplicates collapsed,
  // invalid UTF-8 replaced. From there, writing and reading change nothing.
  auto once = Written(*whole, false);
  if (!once) return;  // a number literal the writer refuses
  auto reread = Parse(*once);
  FUZZ_CHECK(reread.has_value(), "the writer's output parses");
  auto twice = Written(*reread, false);
  FUZZ_CHECK(twice.has_value() && *twice == *once, "the written form is stable");
  auto indented = Written(*reread, true);
  FUZZ_CHECK(indented.has_value(), "the indented form writes");
  auto fromIndented = Parse(*indented);
  FUZZ_CHECK(fromIndented.has_value() && *fromIndented == *reread, "the indented form reads back the same");
}

void CheckRecords(std::string_view text) {
  Sample strict;
  if (DecodeStrict(text, strict)) {
    // Whatever a request body gave, encoded, is a body the strict decoder takes again.
    if (auto again = Encode(strict)) {
      // No text of a request reaches a store with a NUL in it: the writer would show it escaped.
      FUZZ_CHECK(again->find("\\u0000") == std::string::npos, "strict decoding passes no NUL character on");
      Sample reread;
      FUZZ_CHECK(DecodeStrict(*again, reread).has_value(), "an encoded record decodes strictly");
      FUZZ_CHECK(Described(reread) == *again, "an encoded record survives the strict round trip");
    }
  }

  Sample tree;
  const bool treeOk = DecodeLenientThroughTree(text, tree).has_value();
  Sample direct;
  const bool directOk = detail::DecodeDirect(text, direct);
  if (directOk) {
    FUZZ_CHECK(treeOk, "the direct decoder takes nothing the tree path refuses");
    FUZZ_CHECK(Described(direct) == Described(tree), "direct and tree decoding agree");
  }

  // The streamed decoder takes a fresh 1 MiB window per read, which costs milliseconds under the
  // sanitizers; an eighth of the inputs keeps the target fast and still reaches it constantly.
  if ((fuzz::SeedOf(text) & 7) != 0) return;
  Sample streamed;
  const bool streamedOk = detail::DecodeDirectFrom(fuzz::PieceSource(text, fuzz::SeedOf(text)), streamed);
  FUZZ_CHECK(streamedOk == directOk, "the streamed decoder takes what the direct one takes");
  if (streamedOk) FUZZ_CHECK(Described(streamed) == Described(direct), "streamed and direct decoding agree");
}

}  // namespace
}  // namespace vantrel::json

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vantrel::json::CheckTree(text);
  vantrel::json::CheckRecords(text);
  return 0;
}
