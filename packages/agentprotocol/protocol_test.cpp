/*
 * Checks the JSON codec of the protocol records against exact expected text: key order, which
 * empty fields are left out, and how the stored restore payload nests. It also checks that an
 * encoded backup payload decodes strictly and re-encodes to the same text. A final case checks
 * that a restore claim whose backup payload has empty ids still decodes leniently.
 */
#include "agentprotocol/protocol.h"
#include "agentprotocol/protocol_json.h"

#include <gtest/gtest.h>

namespace vantrel::agenttasks {
namespace {

// The first encoding leaves out parent_backup_id, both pattern lists and the zero bandwidth limit.
// It keeps the false incremental and encryption_enabled flags, which have no OmitEmpty.
TEST(ProtocolTest, BackupPayloadKeysInOrderAndEmptyOnesLeftOut) {
  BackupPayload p;
  p.BackupID = "run-1-daten";
  p.SourcePath = "/daten";
  p.SourceName = "filesystem:/daten";
  p.RepositoryPath = "/repo";
  p.RepositoryID = "0d9f7a3e-5b1c-4c1e-9f57-2b8e0c7f1a20";
  p.ChainID = "6f1c2a4b-8d3e-4f5a-9b6c-7d8e9f0a1b2c";
  p.CompressionLevel = "balanced";
  EXPECT_EQ(json::Encode(p).value(),
            R"({"backup_id":"run-1-daten","source_path":"/daten","source_name":"filesystem:/daten",)"
            R"("repository_path":"/repo","repository_id":"0d9f7a3e-5b1c-4c1e-9f57-2b8e0c7f1a20",)"
            R"("chain_id":"6f1c2a4b-8d3e-4f5a-9b6c-7d8e9f0a1b2c","incremental":false,)"
            R"("compression_level":"balanced","encryption_enabled":false})");

  // Filling the omitted fields makes each appear at its declared place, e.g. parent_backup_id
  // right after chain_id and before incremental.
  p.ParentBackupID = "run-0-daten";
  p.Incremental = true;
  p.IncludePatterns = {"*.txt"};
  p.ExcludePatterns = {"tmp/"};
  p.BandwidthLimitBps = 1048576;
  auto text = json::Encode(p).value();
  EXPECT_NE(text.find(R"("chain_id":"6f1c2a4b-8d3e-4f5a-9b6c-7d8e9f0a1b2c","parent_backup_id":"run-0-daten",)"
                      R"("incremental":true)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("include_patterns":["*.txt"],"exclude_patterns":["tmp/"],"bandwidth_limit_bps":1048576})"),
            std::string::npos);
  BackupPayload back;
  // Strict decoding of the encoder's own text must succeed, and re-encoding must give back exactly
  // that text.
  ASSERT_TRUE(json::DecodeStrict(text, back).has_value());
  EXPECT_EQ(json::Encode(back).value(), text);
}

TEST(ProtocolTest, RestoreAndResultPayloads) {
  RestorePayload r;
  r.BackupID = "b";
  r.RepositoryPath = "/repo";
  r.TargetPath = "/ziel";
  EXPECT_EQ(json::Encode(r).value(),
            R"({"backup_id":"b","repository_path":"/repo","target_path":"/ziel",)"
            R"("restore_permissions":false,"verify_content":false})");
  // path_prefix and overwrite_existing appear only once set; the stored form nests the payload
  // under the key restore.
  r.PathPrefix = "etc";
  r.OverwriteExisting = true;
  EXPECT_EQ(json::Encode(StoredRestorePayload{r}).value(),
            R"({"restore":{"backup_id":"b","repository_path":"/repo","target_path":"/ziel","path_prefix":"etc",)"
            R"("overwrite_existing":true,"restore_permissions":false,"verify_content":false}})");

  // The zero counters are still written, while the empty backup_id_in_repository is left out.
  TaskResultPayload res;
  res.Status = TaskStatusFailed;
  res.ErrorCode = ErrorCodeAgentBackupFailed;
  res.ErrorMessage = "x";
  res.FailureClass = FailureClassSource;
  EXPECT_EQ(json::Encode(res).value(),
            R"({"status":"failed","bytes_processed":0,"bytes_written":0,"files_processed":0,"files_skipped":0,)"
            R"("error_code":"AGENT_BACKUP_FAILED","error_message":"x","failure_class":"source"})");
}

TEST(ProtocolTest, ClaimAnswerOfARestoreTaskWithAnEmptyBackupPayloadDecodes) {
  // The unused payload arrives with empty ids; reading it must not fail.
  ClaimedTask t;
  ASSERT_TRUE(json::DecodeLenient(
                  R"({"task_id":"0d9f7a3e-5b1c-4c1e-9f57-2b8e0c7f1a20","task_type":"restore",)"
                  R"("backup":{"backup_id":"","source_path":"","source_name":"","repository_path":"",)"
                  R"("repository_id":"","chain_id":"","incremental":false,"compression_level":"",)"
                  R"("encryption_enabled":false},)"
                  R"("restore":{"backup_id":"b","repository_path":"/r","target_path":"/t","restore_permissions":true,)"
                  R"("verify_content":false}})",
                  t)
                  .has_value());
  EXPECT_EQ(t.TaskType, "restore");
  EXPECT_EQ(t.Restore.TargetPath, "/t");
  EXPECT_TRUE(t.Restore.RestorePermissions);
}

TEST(ProtocolTest, AgentRecordLeavesOutEmptyFields) {
  Agent a;
  // Only the fields without OmitEmpty are written, plus any that are set. The 500000000 ns past
  // the whole second are encoded as the single fractional digit .5.
  a.ID = UUID::Parse("0d9f7a3e-5b1c-4c1e-9f57-2b8e0c7f1a20").value();
  a.Name = "web-01";
  a.Platform = "linux";
  a.Status = "active";
  a.RegisteredAt = Time::FromUnix(1700000000, 500000000);
  RegistrationResult r{a, "tok"};
  EXPECT_EQ(json::Encode(r).value(),
            R"({"agent":{"id":"0d9f7a3e-5b1c-4c1e-9f57-2b8e0c7f1a20","name":"web-01","platform":"linux",)"
            R"("status":"active","registered_at":"2023-11-14T22:13:20.5Z"},"agent_token":"tok"})");
}

}  // namespace
}  // namespace vantrel::agenttasks
