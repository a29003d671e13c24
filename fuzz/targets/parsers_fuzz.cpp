// The small parsers, one per value of the first input byte: durations, RFC 3339 times, UUIDs, the
// byte codecs, glob patterns, the configuration's environment values and the text helpers. Each
// parse that succeeds must survive the round trip through its own formatter.
#include <cstdint>
#include <map>
#include <string>

#include "config/config.h"
#include "core/encoding.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "fuzz/fuzz_support.h"
#include "runners/glob.h"

namespace vantrel {
namespace {

void Durations(fuzz::Input& in) {
  auto d = ParseDuration(in.Rest());
  if (!d) return;
  const std::string text = FormatDuration(*d);
  auto again = ParseDuration(text);
  FUZZ_CHECK(again.has_value() && *again == *d, "a formatted duration parses to itself");
}

void Times(fuzz::Input& in) {
  auto t = ParseRFC3339(in.Rest());
  if (!t) return;
  auto text = FormatRFC3339Nano(*t);
  // FormatRFC3339Nano returns a Result, so a time that parses but cannot be written counts as a
  // failure here.
  FUZZ_CHECK(text.has_value(), "a parsed time formats");
  auto again = ParseRFC3339(*text);
  // Comparing instants alone would accept a formatted text that lost the original offset, so
  // Offset is compared as well; the two calls after this check only run for crashes and their
  // results are discarded.
  FUZZ_CHECK(again.has_value() && *again == *t && again->Offset() == t->Offset(),
             "a formatted time parses to the same instant and offset");
  (void)FormatRFC3339(*t);
  (void)t->ToCivil();
}

void UUIDs(fuzz::Input& in) {
  auto u = UUID::Parse(in.Rest());
  if (!u) return;
  const std::string text = u->String();
  // Whatever spelling Parse accepted, the printed form is checked for its 36-character length and
  // for parsing back to an equal UUID.
  FUZZ_CHECK(text.size() == 36, "a UUID prints in 36 characters");
  auto again = UUID::Parse(text);
  FUZZ_CHECK(again.has_value() && *again == *u, "a printed UUID parses to itself");
}

void Codecs(fuzz::Input& in) {
  // One byte, taken modulo 4, picks the codec (byte 6 gives 2, Base32); the rest of the input
  // serves both as a candidate encoded text and as raw bytes to encode.
  const uint8_t which = in.Byte() % 4;
  const std::string_view text = in.Rest();
  // Decoding a text and encoding what it gave yields a text that decodes to the same bytes; any
  // bytes encoded decode to themselves.
  auto roundTrip = [&](auto decode, auto encode) {
    // This half only runs when the input happens to be a valid encoding; re-encoding need not
    // reproduce the input text, so the comparison is on the decoded bytes.
    if (auto bytes = decode(text)) {
      auto again = decode(encode(*bytes));
      FUZZ_CHECK(again.has_value() && *again == *bytes, "decoded bytes survive encoding");
    }
    // This half runs on every input, treating the text as arbitrary bytes that must survive encode
    // then decode.
    auto back = decode(encode(text));
    FUZZ_CHECK(back.has_value() && *back == text, "encoded bytes decode to themselves");
  };
  switch (which) {
    case 0: roundTrip([](std::string_view s) { return Base64Decode(s); }, [](std::string_view b) { return Base64Encode(b); }); break;
    case 1: roundTrip([](std::string_view s) { return Base64URLDecodeRaw(s); }, [](std::string_view b) { return Base64URLEncodeRaw(b); }); break;
    // Base32Encode's second argument follows the parity of the byte count, so both settings get
    // exercised and the one decoder must accept either output.
    case 2: roundTrip([](std::string_view s) { return Base32Decode(s); }, [](std::string_view b) { return Base32Encode(b, (b.size() & 1) != 0); }); break;
    default: roundTrip([](std::string_view s) { return HexDecode(s); }, [](std::string_view b) { return HexEncode(b); }); break;
  }
}

void Globs(fuzz::Input& in) {
  // The pattern comes from in.Text() and the name from whatever is left after it.
  const std::string_view pattern = in.Text();
  const std::string_view name = in.Rest();
  const bool valid = runners::IsValidGlob(pattern);
  const bool matches = runners::GlobMatch(pattern, name);
  // Only one direction holds: a valid pattern may or may not match the name.
  if (!valid) FUZZ_CHECK(!matches, "a malformed pattern matches nothing");
  // Every character escaped, a name is its own pattern.
  std::string literal;
  // Every character, glob metacharacters and backslashes included, gets a backslash before it, so
  // "a*" becomes "\a\*"; an empty name gives an empty pattern, which the check requires to match
  // the empty name.
  for (char c : name) {
    literal += '\\';
    literal += c;
  }
  FUZZ_CHECK(runners::IsValidGlob(literal) && runners::GlobMatch(literal, name), "an escaped name matches itself");
}

// Lines "NAME=value" (NAME without the VANTREL_ prefix) form the environment that Load reads.
void Configuration(fuzz::Input& in) {
  // A later line with the same NAME overwrites an earlier one, so duplicates resolve to the last
  // value.
  std::map<std::string, std::string> env;
  std::string_view rest = in.Rest();
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // When no newline remains, the whole rest is the last line and rest becomes empty, which ends
    // the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t eq = line.find('=');
    // Lines without '=' are skipped; the split is at the first '=', so "A=b=c" sets VANTREL_A to
    // "b=c", and "=x" gives the key "VANTREL_".
    if (eq == std::string_view::npos) continue;
    env["VANTREL_" + std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  // Unset names read as the empty string, so Load cannot tell an absent variable from one set to
  // empty.
  auto lookup = [&](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  auto loaded = config::Load("vantrel-api", lookup);
  if (!loaded) {
    FUZZ_CHECK(!loaded.error().Message().empty(), "a refused configuration says why");
    return;
  }
  (void)loaded->Database.ConnectionString();
  (void)loaded->Database.RedactedConnectionString();
}

void Texts(fuzz::Input& in) {
  const std::string_view s = in.Rest();
  // The repaired text must be valid, a fixed point of repairing, and equal to the input whenever
  // the input was valid already.
  const std::string valid = ToValidUTF8(s);
  FUZZ_CHECK(IsValidUTF8(valid), "the repaired text is valid UTF-8");
  FUZZ_CHECK(ToValidUTF8(valid) == valid, "repairing is idempotent");
  if (IsValidUTF8(s)) FUZZ_CHECK(valid == s, "valid text is left alone");
  const std::string quoted = Quote(s);
  // Any input, invalid UTF-8 and embedded quotes included, must come out as valid UTF-8 between
  // two quote characters; the empty text still gives at least two characters.
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"' && IsValidUTF8(quoted),
             "quoting gives valid UTF-8 in quotes");
  const std::string_view trimmed = TrimSpace(s);
  FUZZ_CHECK(TrimSpace(trimmed) == trimmed, "trimming is idempotent");
  (void)ToLower(s);
  (void)ToUpper(s);
  (void)RuneCount(s);
  // The case mappings and rune count above only run for crashes; folding a text against itself
  // must always report equal.
  FUZZ_CHECK(EqualFold(s, s), "a text folds equal to itself");
}

}  // namespace
}  // namespace vantrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vantrel::fuzz::Input in(data, size);
  // The first byte modulo 7 picks the parser: byte 7 gives 0 and goes to Durations, byte 13 gives
  // 6 and goes to Texts.
  switch (in.Byte() % 7) {
    case 0: vantrel::Durations(in); break;
    case 1: vantrel::Times(in); break;
    case 2: vantrel::UUIDs(in); break;
    case 3: vantrel::Codecs(in); break;
    case 4: vantrel::Globs(in); break;
    case 5: vantrel::Configuration(in); break;
    default: vantrel::Texts(in); break;
  }
  return 0;
}
