// The Proxmox VE provider: the control plane's view of one cluster, built for one use (a
// connection test, an inventory run, a guest backup) and dropped after it. Discovery fills the
// provider-neutral records; the archive side lets a node write a vzdump archive and streams it
// through an archive transport. Calls may run on several threads; the discovery cache (when
// enabled) is guarded by the provider's own lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"
#include "providers/providers.h"
#include "providers/proxmox/client.h"
#include "providers/proxmox/parse.h"
#include "ratelimit/reader.h"

namespace vantrel::proxmox {

inline const Sentinel ErrNoArchiveTransport{"es ist kein zugriffsweg auf die sicherungsarchive des knotens eingerichtet"};

// A readable archive; Close ends the transfer (and, for the provider's stream, removes the
// archive from the node unless archives are kept). Read by one thread at a time.
class ArchiveStream : public ratelimit::Reader {
 public:
  virtual Status Close() = 0;
};

class ArchiveTransport {
 public:
  virtual ~ArchiveTransport() = default;
  virtual Result<std::unique_ptr<ArchiveStream>> OpenArchive(const Context& ctx, const std::string& node,
                                                             const std::string& volumeID) = 0;
};

class StoragePathResolver {
 public:
  virtual ~StoragePathResolver() = default;
  virtual Result<std::string> StoragePath(const Context& ctx, const std::string& node, const std::string& storage) = 0;
};

struct ProviderOptions {
  proxmox::ClientOptions ClientOptions;
  std::shared_ptr<proxmox::ArchiveTransport> ArchiveTransport;
  std::string BackupStorageID;
  bool KeepArchiveOnNode = false;
  Duration TaskPollInterval{};  // <= 0: 2 s
};

// A part of a guest's archive; vzdump only ever delivers the whole one.
struct ArchiveRange {
  int64_t Offset = 0;
  int64_t Length = 0;
};

class Provider : public StoragePathResolver {
 public:
  std::string Name() const { return "proxmox-ve"; }
  Status Connect(const Context& ctx) const;
  Result<std::vector<providers::Host>> ListHosts(const Context& ctx, const std::string& clusterID) const;
  Result<std::vector<providers::Guest>> ListVMs(const Context& ctx, const std::string& nodeName) const;
  Result<providers::GuestMetadata> GetVMMetaData(const Context& ctx, const std::string& guestID) const;
  Result<std::vector<providers::Disk>> GetVMDisks(const Context& ctx, const std::string& guestID) const;

  Result<std::unique_ptr<ArchiveStream>> OpenDisk(const Context& ctx, const std::string& guestID,
                                                  std::optional<ArchiveRange> part = std::nullopt);
  Result<std::string> StoragePath(const Context& ctx, const std::string& node, const std::string& storage) override;
  Status RemoveArchive(const Context& ctx, const std::string& node, const std::string& volumeID) const;

  void SetArchiveTransport(std::shared_ptr<ArchiveTransport> transport) { options_.ArchiveTransport = std::move(transport); }
  // Keeps the guest list and each guest's configuration for the provider's life, so a discovery
  // asks for them once instead of once per guest and record.
  void EnableDiscoveryCache() { cache_.emplace(); }
  void CloseIdleConnections() const {
    if (client_) client_->CloseIdleConnections();
  }
  const Client* client() const { return client_.get(); }
  const ProviderOptions& options() const { return options_; }

  struct Located {
    std::string Node;
    int64_t Number = 0;
    providers::GuestType GuestType;
    std::string Kind;
  };
  Result<Located> locateGuest(const Context& ctx, const std::string& guestID) const;
  Result<std::map<std::string, std::string>> fetchRawConfiguration(const Context& ctx, const std::string& node,
                                                                   int64_t number, const std::string& kind) const;

  struct Resource {
    std::string Type, ID, Node, Name, Status, Tags;
    int64_t VMID = 0, MaxMem = 0, Template = 0;
    double MaxCPU = 0;
  };

 private:
  friend Result<std::shared_ptr<Provider>> NewProvider(const logging::Logger& logger, ProviderOptions options);
  Result<std::vector<Resource>> fetchResources(const Context& ctx) const;
  Result<std::string> runVzdump(const Context& ctx, const std::string& node, int64_t number);
  void cleanupArchive(const std::string& node, const std::string& volumeID) const;
  friend class ProviderArchiveStream;

  std::shared_ptr<Client> client_;
  ProviderOptions options_;
  logging::Logger logger_;
  struct Cache {
    std::optional<std::vector<Resource>> resources;
    std::map<std::string, std::map<std::string, std::string>> configs;
  };
  mutable std::mutex cacheMu_;
  mutable std::optional<Cache> cache_;
};

Result<std::shared_ptr<Provider>> NewProvider(const logging::Logger& logger, ProviderOptions options);

// Storage identifier and relative path of "<speicher>:<pfad>".
struct VolumeParts {
  std::string Storage;
  std::string RelativePath;
};
Result<VolumeParts> SplitVolumeIdentifier(std::string_view volumeID);
// Where a backup volume's file lies below its storage's directory: real clusters name backups
// "backup/<file>" while the file lives in "dump/<file>".
std::string ArchiveFilePath(std::string_view relativePath);

class LocalArchiveTransport final : public ArchiveTransport {
 public:
  Result<std::unique_ptr<ArchiveStream>> OpenArchive(const Context& ctx, const std::string& node,
                                                     const std::string& volumeID) override;
  const std::map<std::string, std::string>& mountRoots() const { return mountRoots_; }

 private:
  friend std::shared_ptr<LocalArchiveTransport> NewLocalArchiveTransport(const std::map<std::string, std::string>&);
  std::map<std::string, std::string> mountRoots_;
};
std::shared_ptr<LocalArchiveTransport> NewLocalArchiveTransport(const std::map<std::string, std::string>& mountRoots);

struct SSHTransportOptions {
  std::string Username;
  int Port = 0;  // <= 0: 22
  std::string PrivateKeyPEM;
  std::map<std::string, std::string> HostKeyFingerprints;
  Duration DialTimeout{};  // <= 0: 30 s; bounds the TCP connection and, as well, the SSH handshake and login
};

class SSHArchiveTransport final : public ArchiveTransport {
 public:
  Result<std::unique_ptr<ArchiveStream>> OpenArchive(const Context& ctx, const std::string& node,
                                                     const std::string& volumeID) override;

 private:
  friend Result<std::shared_ptr<SSHArchiveTransport>> NewSSHArchiveTransport(StoragePathResolver*, SSHTransportOptions);
  SSHTransportOptions options_;
  StoragePathResolver* storagePathResolver_ = nullptr;  // the provider that owns this transport
};
// The resolver must outlive the transport (the provider owns its transport).
Result<std::shared_ptr<SSHArchiveTransport>> NewSSHArchiveTransport(StoragePathResolver* resolver,
                                                                    SSHTransportOptions options);

// "'" + path with each "'" as "'\''" + "'".
std::string ShellQuote(std::string_view s);

}  // namespace vantrel::proxmox
