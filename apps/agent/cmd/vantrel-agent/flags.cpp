/*
 * Implements FlagSet. Each registration call puts the default value into its own heap cell and
 * records a Flag pointing at that cell in a name-sorted map. Parse calls parseOne once per flag;
 * parseOne writes the parsed value through the pointer, and Parse keeps the unparsed remainder for
 * Args. Every parse error goes through failure, which writes the message and the flag listing to
 * the error stream before returning it.
 */
#include "apps/agent/cmd/vantrel-agent/flags.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "core/decimal.h"
#include "core/text.h"

namespace vantrel::agentcmd {

std::string* FlagSet::String(const std::string& name, std::string defaultValue, std::string usage) {
  // unique_ptr keeps the value's address fixed while the vector grows, which keeps the returned
  // pointer valid.
  strings_.push_back(std::make_unique<std::string>(defaultValue));
  // A default that is empty, zero or false shows no "(default ...)" in the listing.
  Flag f{std::move(usage), defaultValue.empty() ? "" : Quote(defaultValue), Flag::Kind::kString};
  f.s = strings_.back().get();
  // Registering the same name twice replaces its entry; the pointer returned the first time keeps
  // its own cell, which parsing no longer writes.
  flags_[name] = f;
  return f.s;
}

int64_t* FlagSet::Int(const std::string& name, int64_t defaultValue, std::string usage) {
  ints_.push_back(std::make_unique<int64_t>(defaultValue));
  Flag f{std::move(usage), defaultValue == 0 ? "" : std::to_string(defaultValue), Flag::Kind::kInt};
  f.i = ints_.back().get();
  flags_[name] = f;
  return f.i;
}

int64_t* FlagSet::Int(const std::string& name, int64_t defaultValue, std::string usage, int64_t min, int64_t max) {
  int64_t* v = Int(name, defaultValue, std::move(usage));
  // The bounds are set after the plain Int has stored the entry; without them a flag keeps the
  // full int64 range.
  flags_[name].min = min;
  flags_[name].max = max;
  return v;
}

bool* FlagSet::Bool(const std::string& name, bool defaultValue, std::string usage) {
  bools_.push_back(std::make_unique<bool>(defaultValue));
  Flag f{std::move(usage), defaultValue ? "true" : "", Flag::Kind::kBool};
  f.b = bools_.back().get();
  flags_[name] = f;
  return f.b;
}

void FlagSet::PrintDefaults() const {
  std::string out;
  // The map yields names in sorted order, and switches get no type word after their name.
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (f.kind == Flag::Kind::kString) out += " string";
    if (f.kind == Flag::Kind::kInt) out += " int";
    out += "\n    \t" + f.usage;
    if (!f.defaultText.empty()) out += " (default " + f.defaultText + ")";
    out += "\n";
  }
  *errors_ << out << std::flush;
}

Status FlagSet::failure(Error err) {
  // A help request prints only the listing, yet it is still returned as the ErrHelp error.
  if (!err.Is(ErrHelp)) *errors_ << err.Message() << "\n";
  *errors_ << "Usage of " << name_ << ":\n";
  PrintDefaults();
  return Fail(std::move(err));
}

namespace {

// A decimal integer with optional sign.
Status parseInt(const std::string& text, int64_t& out) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Accepts only an optional sign followed by digits; "", "+", " 5" and "1e3" fail as parse errors
  // before any conversion.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Fail(Error("parse error"));
  }
  auto v = ParseDecimalInteger(text);
  // Digits that do not fit int64, such as a 20-digit number, are reported as out of range.
  if (!v) return Fail(Error("value out of range"));
  out = *v;
  return Ok();
}

Status parseBool(const std::string& text, bool& out) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") {
    out = true;
    return Ok();
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") {
    out = false;
    return Ok();
  }
  return Fail(Error("parse error"));
}

}  // namespace

Status FlagSet::parseOne(const std::vector<std::string>& args, size_t& pos, bool& done) {
  const std::string& s = args[pos];
  // A lone "-", or any word not starting with a dash, ends parsing without advancing pos, so it
  // becomes the first remaining argument.
  if (s.size() < 2 || s[0] != '-') {
    done = true;
    return Ok();
  }
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    // A bare "--" is consumed and ends parsing; whatever follows is left for Args.
    if (s.size() == 2) {
      ++pos;
      done = true;
      return Ok();
    }
  }
  std::string name = s.substr(minuses);
  // Rejects forms such as "---x" and "-=v".
  if (name.empty() || name[0] == '-' || name[0] == '=') return failure(Error("bad flag syntax: " + s));
  // pos moves past the flag before lookup; a separate value advances it once more below.
  ++pos;
  bool hasValue = false;
  std::string value;
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Applies only when the set defines no flag of that name.
    if (name == "help" || name == "h") return failure(Error(ErrHelp));
    return failure(Error("flag provided but not defined: -" + name));
  }
  Flag& f = it->second;
  // A switch never takes the next argument: in "--strict false", the word "false" ends parsing and
  // stays among the remaining arguments.
  if (f.kind == Flag::Kind::kBool) {
    if (!hasValue) {
      *f.b = true;
      return Ok();
    }
    if (auto st = parseBool(value, *f.b); !st) {
      return failure(Error(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, st.error())));
    }
    return Ok();
  }
  if (!hasValue) {
    if (pos >= args.size()) return failure(Error("flag needs an argument: -" + name));
    // The next argument is taken even if it starts with a dash, so "--path -x" sets the path to
    // "-x".
    value = args[pos++];
  }
  if (f.kind == Flag::Kind::kString) {
    *f.s = value;
    return Ok();
  }
  int64_t v = 0;
  auto st = parseInt(value, v);
  // The range is checked after parsing: with bounds -5 and 5, "6" parses but is refused.
  if (st && (v < f.min || v > f.max)) st = Fail(Error("value out of range"));
  if (!st) return failure(Error(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, st.error())));
  *f.i = v;
  return Ok();
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t pos = 0;
  bool done = false;
  while (pos < args.size() && !done) VANTREL_TRY(parseOne(args, pos, done));
  // Reached only when no error occurred, so after a failure Args keeps its earlier contents.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(pos), args.end());
  return Ok();
}

}  // namespace vantrel::agentcmd
