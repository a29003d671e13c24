// Backs up a Proxmox VE guest without an agent: the node writes a vzdump archive, and the backup
// holds a JSON description of the guest and the archive itself.
#include <cstring>

#include <fmt/format.h>

#include "backupexecutor/executor.h"
#include "backupexecutor/executor_internal.h"
#include "backupexecutor/executor_json_internal.h"
#include "core/text.h"
#include "providers/providers_json.h"

namespace vantrel::backupexecutor {

namespace {

// Hands out one text, then the end of input.
class textReader final : public ratelimit::Reader {
 public:
  explicit textReader(std::string text) : text_(std::move(text)) {}
  // Copies at most length bytes from the current offset and advances it; once every byte is handed
  // out it returns zero with ErrEndOfInput. Example: a 10-byte text read with a 4-byte buffer
  // yields 4, 4, 2, then the end.
  ratelimit::ReadResult Read(char* buffer, size_t length) override {
    if (offset_ >= text_.size()) return ratelimit::ReadResult{0, Error(ratelimit::ErrEndOfInput)};
    size_t n = std::min(length, text_.size() - offset_);
    std::memcpy(buffer, text_.data() + offset_, n);
    offset_ += n;
    return ratelimit::ReadResult{n, std::nullopt};
  }

 private:
  std::string text_;
  // Bytes already handed out; it never exceeds text_.size().
  size_t offset_ = 0;
};

// The stream is closed before the provider, on every way out.
struct openedGuest {
  hypervisor::ConnectedProvider provider;
  std::shared_ptr<proxmox::ArchiveStream> stream;
  logging::Logger log;

  // Failures to close are only logged, because a destructor cannot return them; the stream is
  // closed and released before the provider is closed.
  ~openedGuest() {
    if (stream) {
      if (Status st = stream->Close(); !st) {
        log.Warn("das sicherungsarchiv liess sich nicht schliessen", {logging::Err("grund", st.error())});
      }
      stream.reset();
    }
    if (Status st = provider.Close(); !st) {
      log.Warn("die verbindung zum verbund liess sich nicht schliessen", {logging::Err("grund", st.error())});
    }
  }
};

using sourceOutcome = std::pair<jobs::ExecutionResult, std::optional<Error>>;

// Pairs an empty result with the error, the shape every early return uses.
sourceOutcome failed(Error err) { return {jobs::ExecutionResult{}, std::move(err)}; }

}  // namespace

// Keeps ASCII letters, digits, '-' and '_' and turns every other byte into '-'; for example "a/b
// c" becomes "vantrel-restore-a-b-c.vma".
std::string archiveFileNameFor(std::string_view backupIdentifier) {
  std::string name = "vantrel-restore-";
  for (char c : backupIdentifier) {
    bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
    name += keep ? c : '-';
  }
  return name + ".vma";
}

// A missing archive transport and an unsupported operation are configuration failures, a missing
// guest is a source failure, and any other error is transient.
std::string_view classifyProviderFailure(const Error& err) {
  if (err.Is(ErrNoArchiveTransport)) return scheduler::FailureClassConfiguration;
  if (err.Is(providers::ErrGuestNotFound)) return scheduler::FailureClassSource;
  if (err.Is(providers::ErrNotSupported)) return scheduler::FailureClassConfiguration;
  return scheduler::FailureClassTransient;
}

// Checks its preconditions in order (hypervisor store, assigned cluster, open engine) before any
// connection is made. It then reads the guest's configuration and disks, places the backup, opens
// the vzdump archive and hands both entries to the engine in one Backup call.
sourceOutcome Executor::backupProxmoxGuest(const Context& ctx, const sourceBackupRequest& req) {
  const jobs::JobSource& source = req.Source;
  const std::string& guestID = source.SourceID;
  if (!options_.HypervisorStore) {
    return failed(jobs::NewExecutionError(
        "HYPERVISOR_NOT_CONFIGURED",
        "Für Proxmox-Quellen ist keine Virtualisierungsverwaltung eingerichtet. Ohne Schlüsselmaterial lassen sich "
        "keine Zugangsdaten ablegen.",
        scheduler::FailureClassConfiguration));
  }
  if (!source.ClusterID) {
    return failed(jobs::NewExecutionError(
        "CLUSTER_NOT_ASSIGNED",
        fmt::format("Der Quelle {} ist kein Virtualisierungsverbund zugewiesen.", Quote(guestID)),
        scheduler::FailureClassConfiguration));
  }
  if (req.Engine == nullptr) {
    return failed(Error("fuer die sicherung eines gasts wird eine geoeffnete backup engine gebraucht"));
  }

  // A failure to open the provider is classed as a network failure, whatever its cause.
  auto connected = options_.HypervisorStore->OpenProvider(ctx, req.Logger, *source.ClusterID);
  if (!connected) {
    return failed(jobs::NewExecutionError(
        "HYPERVISOR_UNREACHABLE", "Der Virtualisierungsverbund ist nicht erreichbar: " + connected.error().Message(),
        scheduler::FailureClassNetwork, connected.error()));
  }
  // Built right after connecting, so its destructor closes the provider on every later return; the
  // stream stays null until OpenDisk succeeds.
  openedGuest guest{.provider = std::move(*connected), .stream = nullptr, .log = req.Logger};
  // Both references point into guest.provider and stay valid only while guest lives.
  const hypervisor::Cluster& cluster = guest.provider.Cluster;
  proxmox::Provider& provider = *guest.provider.Provider;

  // Metadata and disks are read before placeBackup is called, so a failure here returns before any
  // backup is placed.
  auto metadata = provider.GetVMMetaData(ctx, guestID);
  if (!metadata) {
    return failed(jobs::NewExecutionError(
        "GUEST_METADATA_UNAVAILABLE", "Die Konfiguration des Gasts ließ sich nicht lesen: " + metadata.error().Message(),
        scheduler::FailureClassSource, metadata.error()));
  }
  auto disks = provider.GetVMDisks(ctx, guestID);
  if (!disks) {
    return failed(jobs::NewExecutionError(
        "GUEST_DISKS_UNAVAILABLE", "Die Platten des Gasts ließen sich nicht ermitteln: " + disks.error().Message(),
        scheduler::FailureClassSource, disks.error()));
  }
  jobs::ExecutionResult result;
  int64_t excluded = 0;
  // Excluded disks are counted and each gets a skip reason, but they remain in the Disks list
  // written into the configuration document.
  for (const providers::Disk& disk : *disks) {
    if (!disk.ExcludedFromBackup) continue;
    ++excluded;
    result.SkipReasons.push_back(
        fmt::format("{}: die platte ist in proxmox von der sicherung ausgenommen (backup=0)", disk.Identifier));
  }

  // The placement key joins source type and guest id, so source type "vm" and guest "101" give
  // "vm:101".
  auto placed = placeBackup(ctx, req, source.SourceType + ":" + guestID, true);
  if (!placed) return failed(placed.error());
  const bool incremental = placed->Incremental;
  const std::string& identifier = placed->Identifier;
  // This one timestamp is used as the document's CapturedAt, both entries' ModifiedAt and the
  // recorded StartedAt.
  Time capturedAt = Now().UTC();
  req.Logger.Info("gast wird gesichert",
                  {logging::Str("verbund", cluster.Name), logging::Str("gast", guestID),
                   logging::Str("backup_id", identifier), logging::Int("platten", static_cast<int64_t>(disks->size())),
                   logging::Int("ausgenommen", excluded)});

  // A failed open is classed by classifyProviderFailure, so a missing transport counts as
  // configuration and a vanished guest as source.
  auto stream = provider.OpenDisk(ctx, guestID);
  if (!stream) {
    return failed(jobs::NewExecutionError(
        "GUEST_ARCHIVE_UNAVAILABLE",
        "Das Sicherungsarchiv des Gasts ließ sich nicht lesen: " + stream.error().Message(),
        classifyProviderFailure(stream.error()), stream.error()));
  }
  // Shared so that entries[1] can read the stream while guest still owns closing it.
  guest.stream = std::shared_ptr<proxmox::ArchiveStream>(std::move(*stream));

  guestConfigurationDocument document{.GuestID = guestID,
                                      .ClusterName = cluster.Name,
                                      .ArchiveVolumeName = archiveFileNameFor(identifier),
                                      .Metadata = *metadata,
                                      .Disks = *disks,
                                      .CapturedAt = capturedAt};
  auto encoded = json::Encode(document, true);
  if (!encoded) return failed(Errorf("die gastkonfiguration liess sich nicht ablegen: {}", encoded.error()));

  // Hostname precedence: a non-empty "name" in the raw configuration, else a non-empty "hostname",
  // else the source's own name.
  const auto& raw = metadata->RawConfiguration;
  std::string hostname = source.SourceName;
  if (auto it = raw.find("name"); it != raw.end() && !it->second.empty()) {
    hostname = it->second;
  } else if (auto host = raw.find("hostname"); host != raw.end() && !host->second.empty()) {
    hostname = host->second;
  }
  // Encryption is on exactly when a secret store is configured, and the same flag is passed to
  // recordBackup.
  bool encrypted = options_.SecretStore != nullptr;
  backupengine::BackupRequest request;
  request.BackupID = identifier;
  // Chain and parent come from placeBackup; the type string follows placed->Incremental.
  request.ChainID = placed->Chain.String();
  request.ParentBackupID = placed->Parent.BackupIDInRepository;
  request.BackupType = incremental ? "incremental" : "full";
  request.Source = repository::SourceInformation{
      .SourceType = source.SourceType,
      .SourceID = guestID,
      .SourceName = source.SourceName,
      .Hostname = hostname,
      .OperatingSystem = "",
      .Attributes = {{"cluster", cluster.Name},
                     {"cluster_id", source.ClusterID->String()},
                     {"guest_id", guestID},
                     {"firmware_type", metadata->FirmwareType},
                     {"disk_count", std::to_string(disks->size())},
                     {"excluded_disks", std::to_string(excluded)},
                     {"archive_transport", cluster.ArchiveTransport}}};
  request.CompressionLevel = options_.CompressionLevel;
  request.Encrypt = encrypted;
  request.CreatedByVersion = options_.CreatedByVersion;
  request.Limiter = req.Limiter;

  // The size is taken before the encoded text is moved into the reader below.
  int64_t documentSize = static_cast<int64_t>(encoded->size());
  // Two entries in fixed order: the JSON description first, then the archive.
  std::vector<backupengine::BackupSource> entries(2);
  entries[0].Path = "guest/configuration.json";
  entries[0].EntryType = "file";
  entries[0].SizeBytes = documentSize;
  entries[0].ModifiedAt = capturedAt;
  entries[0].Mode = "0600";
  entries[0].Reader = std::make_shared<textReader>(std::move(*encoded));
  entries[1].Path = "guest/disk-image.vma";
  entries[1].EntryType = "disk";
  entries[1].SizeBytes = 0;  // unknown until vzdump's output has been read
  entries[1].ModifiedAt = capturedAt;
  entries[1].Mode = "0600";
  // Shares the stream with guest, whose destructor closes it after Backup returns.
  entries[1].Reader = guest.stream;

  auto written = req.Engine->Backup(ctx, std::move(entries), request);
  if (!written) return failed(written.error());

  // FilesProcessed is the engine's entry count and FilesSkipped the excluded disks, which were
  // never entries.
  result.BytesProcessed = written->Progress.BytesProcessed;
  result.BytesWritten = written->Progress.BytesWritten;
  result.FilesProcessed = written->EntryCount;
  result.FilesSkipped = excluded;
  // The file-level change and delete counts are zero for a guest archive; the chunk counts come
  // from the engine's progress.
  recordBackup(ctx, recordRequest{.BackupRequest = &req,
                                  .BackupIdentifier = identifier,
                                  .ChainIdentifier = placed->Chain,
                                  .ParentBackupID = placed->ParentRowID(),
                                  .IsIncremental = incremental,
                                  .IsEncrypted = encrypted,
                                  .Result = result,
                                  .Signals = ransomwareSignals{.IncompressibleChunks = written->Progress.ChunksIncompressible,
                                                              .NewChunkCount = written->Progress.ChunksWritten,
                                                              .ChangedFileCount = 0,
                                                              .DeletedFileCount = 0,
                                                              .ExtensionDistribution = {}},
                                  .StartedAt = capturedAt},
               result);
  req.Logger.Info("gast gesichert", {logging::Str("gast", guestID), logging::Int("bytes_gelesen", result.BytesProcessed),
                                     logging::Int("bytes_abgelegt", result.BytesWritten),
                                     logging::Int("uebergangen", excluded)});
  // On success the result carries no error; the guest's destructor then closes the stream and the
  // provider.
  return {result, std::nullopt};
}

}  // namespace vantrel::backupexecutor
