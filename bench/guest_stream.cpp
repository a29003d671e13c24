// The guest-archive side of a Proxmox VE backup, for bench/guest_stream.sh:
//
//   vantrel_bench_guest ssh-read PORT KEY_FILE FINGERPRINT DIR FILE
//       reads DIR/FILE from the sshd on 127.0.0.1:PORT through the SSH archive transport to the end
//   vantrel_bench_guest guest-backup REPO STORE FILE
//       a guest backup of FILE through the local archive transport into REPO: a fake Proxmox VE
//       server whose vzdump hard-links FILE into STORE/dump, the provider's OpenDisk, and the
//       engine's backup of the guest's configuration and disk image, as the backup executor
//       does it (the job and cluster records in the database are left out: they cost per run,
//       not per byte)
//
// The guest backup encrypts (the 32-byte key comes from the file named by VANTREL_BENCH_KEY_FILE)
// with compression "balanced", the backup executor's default. Prints one line "seconds=... bytes=...".
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "backupengine/engine.h"
#include "core/files.h"
#include "crypto/secret_store.h"
#include "providers/proxmox/provider.h"
#include "repository/repository.h"
#include "testing/fake_proxmox.h"

using namespace vantrel;

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "vantrel_bench_guest: %s\n", what.c_str());
  return 1;
}

class FixedPath final : public proxmox::StoragePathResolver {
 public:
  explicit FixedPath(std::string dir) : dir_(std::move(dir)) {}
  Result<std::string> StoragePath(const Context&, const std::string&, const std::string&) override { return dir_; }

 private:
  std::string dir_;
};

// Hands out one text, then the end of input (the guest's configuration document).
class TextReader final : public ratelimit::Reader {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  ratelimit::ReadResult Read(char* buffer, size_t length) override {
    if (offset_ >= text_.size()) return {0, Error(ratelimit::ErrEndOfInput)};
    size_t n = std::min(length, text_.size() - offset_);
    std::memcpy(buffer, text_.data() + offset_, n);
    offset_ += n;
    return {n, std::nullopt};
  }

 private:
  std::string text_;
  size_t offset_ = 0;
};

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int sshRead(int argc, char** argv) {
  if (argc < 7) return fail("usage: ssh-read PORT KEY_FILE FINGERPRINT DIR FILE");
  auto key = ReadFile(argv[3]);
  if (!key) return fail(key.error().Message());
  FixedPath resolver(argv[5]);
  proxmox::SSHTransportOptions o;
  o.Username = std::getenv("USER") != nullptr ? std::getenv("USER") : "root";
  o.Port = std::atoi(argv[2]);
  o.PrivateKeyPEM = *key;
  o.HostKeyFingerprints = {{"127.0.0.1", argv[4]}};
  auto transport = proxmox::NewSSHArchiveTransport(&resolver, o);
  if (!transport) return fail(transport.error().Message());
  auto start = std::chrono::steady_clock::now();
  auto stream = (*transport)->OpenArchive(Context::Background(), "127.0.0.1", std::string("bench:") + argv[6]);
  if (!stream) return fail(stream.error().Message());
  // The engine's chunker asks for up to its free buffer; 1 MiB is about what it asks for.
  std::string buffer(1 << 20, '\0');
  int64_t total = 0;
  while (true) {
    auto r = (*stream)->Read(buffer.data(), buffer.size());
    total += static_cast<int64_t>(r.Bytes);
    if (r.Err) {
      if (r.Err->Is(ratelimit::ErrEndOfInput)) break;
      return fail(r.Err->Message());
    }
  }
  if (Status st = (*stream)->Close(); !st) return fail(st.error().Message());
  std::printf("seconds=%.3f bytes=%lld\n", since(start), static_cast<long long>(total));
  return 0;
}

int guestBackup(int argc, char** argv) {
  if (argc < 5) return fail("usage: guest-backup REPO STORE FILE");
  const char* keyPath = std::getenv("VANTREL_BENCH_KEY_FILE");
  if (keyPath == nullptr) return fail("VANTREL_BENCH_KEY_FILE is not set");
  auto key = ReadFile(keyPath);
  if (!key || key->size() != 32) return fail("the key file must hold 32 bytes");
  auto secrets = crypto::NewLocalSecretStore({{"bench", *key}}, "bench");
  if (!secrets) return fail(secrets.error().Message());
  const std::string store = argv[3];

  testing::FakeProxmox fake("root@pam!vantrel", "bench-secret");
  fake.AddNode({"pve1", "online", 4, 1});
  fake.AddGuest({"qemu", 100, "pve1", "web", "running", "1", "1", "", 0,
                 R"({"name":"web","scsi0":"local-lvm:vm-100-disk-0,size=32G"})"});
  fake.AddStorage("backup", {store, "dir", true});
  testing::FakeProxmox::VzdumpBehaviour vzdump;
  vzdump.ArchiveFrom = argv[4];
  vzdump.VolumeInBackupDir = true;
  fake.SetVzdump(vzdump);

  auto ctx = Context::Background();
  auto start = std::chrono::steady_clock::now();
  proxmox::ProviderOptions po;
  po.ClientOptions.BaseURL = fake.BaseURL();
  po.ClientOptions.APITokenID = "root@pam!vantrel";
  po.ClientOptions.APITokenSecret = "bench-secret";
  po.ClientOptions.TLSFingerprintSHA256 = fake.Fingerprint();
  po.BackupStorageID = "backup";
  po.ArchiveTransport = proxmox::NewLocalArchiveTransport({{"backup", store}});
  auto provider = proxmox::NewProvider(logging::Logger(), po);
  if (!provider) return fail(provider.error().Message());
  auto metadata = (*provider)->GetVMMetaData(ctx, "qemu/100");
  if (!metadata) return fail(metadata.error().Message());
  auto disks = (*provider)->GetVMDisks(ctx, "qemu/100");
  if (!disks) return fail(disks.error().Message());
  auto opened = (*provider)->OpenDisk(ctx, "qemu/100");
  if (!opened) return fail(opened.error().Message());
  std::shared_ptr<proxmox::ArchiveStream> stream(std::move(*opened));

  auto repo = repository::Open(ctx, argv[2], false, logging::Logger());
  if (!repo) return fail(repo.error().Message());
  backupengine::Engine engine = backupengine::NewEngine(*repo, *secrets, logging::Logger());
  Time capturedAt = Now().UTC();
  backupengine::BackupRequest request;
  request.BackupID = "guest";
  request.ChainID = "bench";
  request.BackupType = "full";
  request.Source = repository::SourceInformation{.SourceType = "proxmox_vm",
                                                 .SourceID = "qemu/100",
                                                 .SourceName = "web",
                                                 .Hostname = "web",
                                                 .OperatingSystem = "",
                                                 .Attributes = {{"archive_transport", "local"}}};
  request.CompressionLevel = "balanced";
  request.Encrypt = true;
  request.CreatedByVersion = "bench";
  std::string document = fmt::format(R"({{"guest_id":"qemu/100","name":"{}","disks":{}}})",
                                     metadata->RawConfiguration["name"], disks->size());
  std::vector<backupengine::BackupSource> entries(2);
  entries[0].Path = "guest/configuration.json";
  entries[0].EntryType = "file";
  entries[0].SizeBytes = static_cast<int64_t>(document.size());
  entries[0].ModifiedAt = capturedAt;
  entries[0].Mode = "0600";
  entries[0].Reader = std::make_shared<TextReader>(document);
  entries[1].Path = "guest/disk-image.vma";
  entries[1].EntryType = "disk";
  entries[1].SizeBytes = 0;
  entries[1].ModifiedAt = capturedAt;
  entries[1].Mode = "0600";
  entries[1].Reader = stream;
  auto written = engine.Backup(ctx, std::move(entries), request);
  Status closed = stream->Close();
  (void)(*repo)->ReleaseLock();
  if (!written) return fail(written.error().Message());
  if (!closed) return fail(closed.error().Message());
  std::printf("seconds=%.3f bytes=%lld written_bytes=%lld\n", since(start),
              static_cast<long long>(written->Progress.BytesProcessed), static_cast<long long>(written->Progress.BytesWritten));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: ssh-read ... | guest-backup ...");
  std::string command = argv[1];
  if (command == "ssh-read") return sshRead(argc, argv);
  if (command == "guest-backup") return guestBackup(argc, argv);
  return fail("unknown command " + command);
}
