// create-admin: the first super_administrator of an installation, created outside the API
// because every account change through the API needs an administrator already.
#pragma once

#include <istream>
#include <ostream>
#include <span>
#include <string>

#include "config/config.h"
#include "core/error.h"

namespace vantrel::admin {

// The connection text from the VANTREL_DB_* variables, with the defaults of vantrel-api.
Result<std::string> ConnectionFromEnvironment(const config::LookupFunc& lookup);

// RunCreateAdmin with its inputs made explicit: the password is the first line of `in`, read
// without echo when `terminal` is true; `lookup` reads the environment.
int CreateAdmin(std::span<const std::string> args, std::istream& in, bool terminal, const config::LookupFunc& lookup,
                std::ostream& out, std::ostream& err);

}  // namespace vantrel::admin
