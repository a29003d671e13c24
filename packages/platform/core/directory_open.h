// Opening a directory so that what is written below it stays there: the path is resolved once,
// and the place it names is opened with no symbolic link followed on any component.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/files.h"

namespace vantrel {

// The path made absolute and clean, with the links of its deepest existing ancestor resolved and
// the missing rest appended: the real place a directory at that path is, or would be, in.
Result<std::string> ResolveExistingPath(std::string_view path);

// Opens the directory at an absolute path without following a symbolic link on any component
// (openat2 with RESOLVE_NO_SYMLINKS, or a walk from "/" with O_NOFOLLOW where the kernel lacks it),
// so the directory opened is the one at that path and nowhere else. With create, missing
// components are made (0755), each below its opened parent. A link on the way fails with ELOOP
// or ENOTDIR. Whatever is then written below the descriptor stays in that directory, whatever
// becomes of the path.
Result<UniqueFd> OpenDirectoryNoFollow(const std::string& path, bool create = false);

// Removes the entry `name` of the directory open as `dirfd` and, when it is a directory,
// everything below it, without following a symbolic link anywhere: a link goes as the link, never
// what it points to. An entry that is already gone is no failure. `shownAs` names the entry in
// errors; the first failure ends the removal.
Status RemoveTreeAt(int dirfd, const std::string& name, const std::string& shownAs);

}  // namespace vantrel
