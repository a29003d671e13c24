// The agent's flag parser: one set per command, named after it, that returns its errors.
//
// A flag is written with one or two leading dashes, its value after a blank or "="; a switch is set
// by its name alone (or "=true"/"=false"). Parsing stops at the first argument that is not a flag,
// or after "--"; later arguments are left alone. Errors (unknown flag, missing or bad value, a help
// request) are written to the error stream together with the listing of the set's flags.
#pragma once

#include <cstdint>
#include <memory>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/error.h"

namespace vantrel::agentcmd {

inline const Sentinel ErrHelp{"flag: help requested"};

class FlagSet {
 public:
  FlagSet(std::string name, std::ostream& errors) : name_(std::move(name)), errors_(&errors) {}

  // The pointers stay valid for the set's life.
  std::string* String(const std::string& name, std::string defaultValue, std::string usage);
  int64_t* Int(const std::string& name, int64_t defaultValue, std::string usage);
  // An integer limited to [min, max]; values outside are refused as out of range.
  int64_t* Int(const std::string& name, int64_t defaultValue, std::string usage, int64_t min, int64_t max);
  bool* Bool(const std::string& name, bool defaultValue, std::string usage);

  Status Parse(const std::vector<std::string>& args);
  // Arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  void PrintDefaults() const;

 private:
  struct Flag {
    std::string usage;
    std::string defaultText;
    enum class Kind { kString, kInt, kBool } kind;
    std::string* s = nullptr;
    int64_t* i = nullptr;
    bool* b = nullptr;
    int64_t min = INT64_MIN;
    int64_t max = INT64_MAX;
  };
  Status parseOne(const std::vector<std::string>& args, size_t& pos, bool& done);
  Status failure(Error err);

  std::string name_;
  std::ostream* errors_;
  std::map<std::string, Flag> flags_;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<int64_t>> ints_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::string> rest_;
};

}  // namespace vantrel::agentcmd
