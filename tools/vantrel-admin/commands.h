// The commands of vantrel-admin. main.cpp dispatches on the first argument through a table of
// Command entries; a new command is one function here and one row there.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace vantrel::admin {

// args are the words after the command name. Returns the exit status: 0 success, 1 failure,
// 2 wrong usage. Results go to out, messages to err.
using CommandFunc = int (*)(std::span<const std::string> args, std::ostream& out, std::ostream& err);

struct Command {
  std::string_view name;
  std::string_view synopsis;     // arguments, as shown in the usage text
  std::string_view description;  // one line
  CommandFunc run;
};

// Prints a new entry "<version>:<base64 of 32 random bytes>" for VANTREL_ENCRYPTION_KEYS.
// Arguments: [--version NAME], default v1.
int RunGenerateKey(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// Creates the first account holding super_administrator; the password comes from standard input.
// Arguments: --username NAME [--email E] [-database CONNINFO]. Refused once an administrator exists.
int RunCreateAdmin(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace vantrel::admin
