// Creating a new repository: the layout and its descriptor, as Open expects them. The programs
// never create repositories; the operator tool vantrel-repo does.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "repository/repository.h"

namespace vantrel::repository {

struct CreateOptions {
  std::string Name;  // display name; the directory's base name when empty
  bool Immutable = false;
};

// Makes the directory and the eight top-level directories (mode 0700) and writes
// format/repository.json with a new repository id. An existing descriptor is never replaced.
Result<Descriptor> CreateRepository(std::string_view path, const CreateOptions& options);

}  // namespace vantrel::repository
