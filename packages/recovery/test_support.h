// Pieces of the recovery tests: a repository in a scratch directory with backups written by the
// real engine from sources in a chosen order, and a resolver that answers for one backup.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backupengine/test_support.h"
#include "catalog/resolver.h"

namespace vantrel::recovery::testsupport {

using backupengine::enginetest::CapturedLog;
using backupengine::enginetest::TempDir;

inline backupengine::BackupSource File(std::string path, std::string data) {
  backupengine::BackupSource s;
  s.Path = std::move(path);
  s.EntryType = "file";
  s.SizeBytes = static_cast<int64_t>(data.size());
  s.ModifiedAt = Time::FromCivil(2024, 3, 1, 8, 30, 0);
  s.Mode = "0640";
  s.Reader = std::make_shared<backupengine::enginetest::StringReader>(std::move(data));
  return s;
}

inline backupengine::BackupSource Directory(std::string path) {
  backupengine::BackupSource s;
  s.Path = std::move(path);
  s.EntryType = "directory";
  s.Mode = "0755";
  return s;
}

struct TestRepository {
  TempDir dir;
  CapturedLog log;
  std::string path = backupengine::enginetest::NewRepositoryDir(dir);
  std::shared_ptr<const crypto::SecretStore> secrets = backupengine::enginetest::NewSecretStore();

  // Writes a backup of the sources, in their order, and returns nothing; failures fail the test.
  void Backup(const std::string& id, std::vector<backupengine::BackupSource> sources, bool encrypt = true) {
    auto repo = backupengine::enginetest::OpenRepository(path, false, log.logger);
    ASSERT_TRUE(repo);
    backupengine::BackupRequest req;
    req.BackupID = id;
    req.BackupType = "full";
    req.Source = repository::SourceInformation{"filesystem", "/src", "src", "host", "linux", {}};
    req.CompressionLevel = "fast";
    req.Encrypt = encrypt;
    req.CreatedByVersion = "test";
    auto r = backupengine::NewEngine(repo, secrets, log.logger).Backup(Context::Background(), std::move(sources), req);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(repo->ReleaseLock());
  }

  std::shared_ptr<repository::LocalRepository> OpenReadOnly() {
    return backupengine::enginetest::OpenRepository(path, true, log.logger);
  }
};

class FixedResolver : public catalog::BackupResolver {
 public:
  FixedResolver(std::string location, std::string id) {
    resolved_.Registration.Location = std::move(location);
    resolved_.Backup.BackupIDInRepository = std::move(id);
  }
  Result<catalog::ResolvedBackup> ResolveBackup(const Context&, const UUID&) override { return resolved_; }

 private:
  catalog::ResolvedBackup resolved_;
};

}  // namespace vantrel::recovery::testsupport
