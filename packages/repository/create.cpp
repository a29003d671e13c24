/*
 * Sets up a new local repository at the absolute, cleaned form of the given path. Each of the
 * eight top-level directories is created along with any missing parents, and then a descriptor
 * with a fresh random id is written under format. The descriptor is written atomically and only if
 * none exists yet, so a second run on the same path fails without touching the first repository's
 * identity.
 */
#include "repository/create.h"

#include <cerrno>

#include "core/files.h"
#include "core/uuid.h"
#include "core/version.h"
#include "repository/repository_json.h"

namespace vantrel::repository {

Result<Descriptor> CreateRepository(std::string_view path, const CreateOptions& options) {
  auto abs = AbsPath(path);
  if (!abs) return Fail(Errorf("der repository-pfad konnte nicht aufgelöst werden: {}", abs.error()));
  std::string root = CleanPath(*abs);
  FileSystem& files = *DefaultFileSystem();
  for (std::string_view dir : {"format", "manifests", "chunks", "indexes", "journals", "verification", "metadata",
                               "staging"}) {
    VANTREL_TRY(ensureDirectoryWith(files, JoinPath({root, dir})));
  }
  VANTREL_ASSIGN_OR_RETURN(UUID id, UUID::NewRandom());
  // Retention and encryption start off, and the name falls back to the last path element, so a
  // root of /srv/vault is named vault.
  Descriptor d{.Identifier = std::string(kRepositoryIdentifier),
               .FormatVersion = kFormatVersion,
               .RepositoryID = id.String(),
               .Name = options.Name.empty() ? BaseName(root) : options.Name,
               .Kind = "local",
               .HashAlgorithm = std::string(kHashAlgorithmSHA256),
               .ChunkFanoutDepth = 2,
               .Immutable = options.Immutable,
               .RetentionSeconds = 0,
               .MinimumRetentionSeconds = 0,
               .EncryptionRequired = false,
               .CreatedAt = Now().UTC(),
               .CreatedByVersion = std::string(kVersion)};
  VANTREL_ASSIGN_OR_RETURN(std::string bytes, json::Encode(d, true));
  std::string target = JoinPath({root, "format", "repository.json"});
  if (auto st = writeFileAtomicallyWith(files, target, bytes + "\n", 0600, /*noReplace=*/true); !st) {
    if (st.error().Errno() == EEXIST) return Fail(Errorf("in {} besteht bereits ein repository", root));
    return Fail(Errorf("der repository-descriptor konnte nicht geschrieben werden: {}", st.error()));
  }
  return d;
}

}  // namespace vantrel::repository
