/*
 * Implements the Proxmox provider on top of Client. Connect reads /version, nodes come from
 * /nodes, guests from /cluster/resources, and each guest's configuration supplies metadata and
 * disks. Disk content comes from running vzdump and streaming the resulting archive through the
 * configured ArchiveTransport. Guest lookups go through fetchResources and fetchRawConfiguration,
 * which share an optional cache guarded by cacheMu_. After an archive is read, it is removed from
 * the node's storage unless KeepArchiveOnNode is set, either by ProviderArchiveStream::Close or by
 * OpenDisk when opening the stream fails.
 */
#include "providers/proxmox/provider.h"

#include <algorithm>

#include "core/text.h"

namespace vantrel::proxmox {
namespace {

// Bounds the private context cleanupArchive creates for itself.
constexpr Duration kRemovalTimeout = 60s;

Status ExpectArray(const json::Value& data) {
  if (data.kind() != json::Value::Kind::kArray) return Fail(answer::Shape("eine liste wurde erwartet"));
  return Ok();
}

Status ExpectObject(const json::Value& data) {
  if (data.kind() != json::Value::Kind::kObject) return Fail(answer::Shape("ein objekt wurde erwartet"));
  return Ok();
}

Status ReadText(const json::Value& data, std::string& out) {
  if (data.kind() != json::Value::Kind::kString) return Fail(answer::Shape("ein text wurde erwartet"));
  out = data.AsString();
  return Ok();
}

// "local:backup/vzdump-qemu-100.vma" gives "vzdump-qemu-100.vma"; text without "/" is returned
// whole.
std::string BaseNameOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// Errors from building the client are returned unchanged; the logger is tagged with the provider's
// component name.
Result<std::shared_ptr<Provider>> NewProvider(const logging::Logger& logger, ProviderOptions options) {
  VANTREL_ASSIGN_OR_RETURN(auto client, NewClient(logger, options.ClientOptions));
  std::shared_ptr<Provider> p(new Provider());
  p->client_ = std::move(client);
  p->options_ = std::move(options);
  p->logger_ = logger.WithComponent("proxmox-provider");
  return p;
}

// A 401/403 is reworded to point at the token's id, secret and rights, and any other failure is
// wrapped as a connection failure. Version and release are only logged.
Status Provider::Connect(const Context& ctx) const {
  if (!client_) return Fail(Error(providers::ErrNotConnected));
  std::string version, release;
  auto st = client_->callAPI(ctx, "GET", "/version", nullptr, [&](const json::Value& d) -> Status {
    VANTREL_TRY(ExpectObject(d));
    VANTREL_TRY(answer::Text(d, "version", version));
    return answer::Text(d, "release", release);
  });
  if (!st) {
    if (const APIError* api = AsAPIError(st.error()); api != nullptr && api->AuthenticationFailure()) {
      return Fail(Errorf("proxmox wies das api-token ab; prüfen Sie Kennung, Geheimnis und die Rechte des Tokens: {}",
                         st.error()));
    }
    return Fail(Errorf("die verbindung zu proxmox kam nicht zustande: {}", st.error()));
  }
  logger_.Info("mit proxmox verbunden", {logging::Str("version", version), logging::Str("release", release)});
  return Ok();
}

// Every node entry must be an object with members of the expected kinds, or the whole list fails.
// The result is sorted by name, and the stable sort keeps the answer's order between equal names.
Result<std::vector<providers::Host>> Provider::ListHosts(const Context& ctx, const std::string& clusterID) const {
  if (!client_) return Fail(Error(providers::ErrNotConnected));
  std::vector<providers::Host> hosts;
  auto st = client_->callAPI(ctx, "GET", "/nodes", nullptr, [&](const json::Value& d) -> Status {
    VANTREL_TRY(ExpectArray(d));
    for (const auto& e : d.AsArray()) {
      VANTREL_TRY(ExpectObject(e));
      providers::Host h;
      std::string status;
      VANTREL_TRY(answer::Text(e, "node", h.Name));
      VANTREL_TRY(answer::Text(e, "status", status));
      VANTREL_TRY(answer::Int(e, "maxcpu", h.CPUCount));
      VANTREL_TRY(answer::Int(e, "maxmem", h.MemoryBytes));
      h.Identifier = h.Name;
      h.ClusterID = clusterID;
      h.Online = status == "online";
      hosts.push_back(std::move(h));
    }
    return Ok();
  });
  if (!st) return Fail(Errorf("die knotenliste war nicht abrufbar: {}", st.error()));
  std::stable_sort(hosts.begin(), hosts.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return hosts;
}

// Callers check client_. A cache hit returns a copy of the stored list. The lock is not held
// during the request, so concurrent misses each fetch and each store their result. A failed fetch
// is not cached.
Result<std::vector<Provider::Resource>> Provider::fetchResources(const Context& ctx) const {
  if (cache_) {
    std::lock_guard lock(cacheMu_);
    if (cache_->resources) return *cache_->resources;
  }
  std::vector<Resource> out;
  VANTREL_TRY(client_->callAPI(ctx, "GET", "/cluster/resources?type=vm", nullptr, [&](const json::Value& d) -> Status {
    VANTREL_TRY(ExpectArray(d));
    for (const auto& e : d.AsArray()) {
      VANTREL_TRY(ExpectObject(e));
      Resource r;
      VANTREL_TRY(answer::Text(e, "type", r.Type));
      VANTREL_TRY(answer::Text(e, "id", r.ID));
      VANTREL_TRY(answer::Text(e, "node", r.Node));
      VANTREL_TRY(answer::Int(e, "vmid", r.VMID));
      VANTREL_TRY(answer::Text(e, "name", r.Name));
      VANTREL_TRY(answer::Text(e, "status", r.Status));
      VANTREL_TRY(answer::Float(e, "maxcpu", r.MaxCPU));
      VANTREL_TRY(answer::Int(e, "maxmem", r.MaxMem));
      VANTREL_TRY(answer::Text(e, "tags", r.Tags));
      VANTREL_TRY(answer::Int(e, "template", r.Template));
      out.push_back(std::move(r));
    }
    return Ok();
  }));
  if (cache_) {
    std::lock_guard lock(cacheMu_);
    cache_->resources = out;
  }
  return out;
}

Result<std::vector<providers::Guest>> Provider::ListVMs(const Context& ctx, const std::string& nodeName) const {
  if (!client_) return Fail(Error(providers::ErrNotConnected));
  auto resources = fetchResources(ctx);
  if (!resources) return Fail(Errorf("die gastliste war nicht abrufbar: {}", resources.error()));
  std::vector<providers::Guest> guests;
  for (const auto& r : *resources) {
    if ((!nodeName.empty() && r.Node != nodeName) || r.Template == 1) continue;
    providers::Guest g;
    g.Identifier = fmt::format("{}/{}", r.Type, r.VMID);
    g.GuestType = r.Type == "lxc" ? providers::kGuestContainer : providers::kGuestVirtualMachine;
    if (r.Status == "running") g.PowerState = providers::kPowerRunning;
    else if (r.Status == "stopped") g.PowerState = providers::kPowerStopped;
    else if (r.Status == "paused" || r.Status == "suspended") g.PowerState = providers::kPowerPaused;
    else g.PowerState = providers::kPowerUnknown;
    g.Name = r.Name;
    g.HostID = r.Node;
    g.CPUCount = r.MaxCPU >= -9.2e18 && r.MaxCPU <= 9.2e18 ? static_cast<int64_t>(r.MaxCPU) : 0;
    g.MemoryBytes = r.MaxMem;
    g.Tags = splitTags(r.Tags);
    guests.push_back(std::move(g));
  }
  std::stable_sort(guests.begin(), guests.end(), [](const auto& a, const auto& b) { return a.Identifier < b.Identifier; });
  return guests;
}

// Both VMID and type must match, since a qemu and an lxc guest can share a number in this list.
// The node comes from the resource entry.
Result<Provider::Located> Provider::locateGuest(const Context& ctx, const std::string& guestID) const {
  if (!client_) return Fail(Error(providers::ErrNotConnected));
  VANTREL_ASSIGN_OR_RETURN(GuestReference ref, parseGuestIdentifier(guestID));
  auto resources = fetchResources(ctx);
  if (!resources) return Fail(Errorf("der gast {} war nicht auffindbar: {}", guestID, resources.error()));
  for (const auto& r : *resources) {
    if (r.VMID == ref.Number && r.Type == ref.Kind) {
      return Located{r.Node, ref.Number, r.Type == "lxc" ? providers::kGuestContainer : providers::kGuestVirtualMachine,
                     ref.Kind};
    }
  }
  return Fail(Errorf("{}: {}", providers::ErrGuestNotFound, guestID));
}

// The cache key is "node/kind/number". Every value is flattened to text, so true is stored as "1".
// A failed read is not cached, and its message names only the guest number.
Result<std::map<std::string, std::string>> Provider::fetchRawConfiguration(const Context& ctx, const std::string& node,
                                                                           int64_t number, const std::string& kind) const {
  std::string key = fmt::format("{}/{}/{}", node, kind, number);
  if (cache_) {
    std::lock_guard lock(cacheMu_);
    if (auto it = cache_->configs.find(key); it != cache_->configs.end()) return it->second;
  }
  std::map<std::string, std::string> config;
  auto st = client_->callAPI(ctx, "GET", fmt::format("/nodes/{}/{}/{}/config", EscapeSegment(node), kind, number), nullptr,
                             [&](const json::Value& d) -> Status {
                               VANTREL_TRY(ExpectObject(d));
                               for (const auto& [k, v] : d.AsObject()) config[k] = formatConfigurationValue(v);
                               return Ok();
                             });
  if (!st) return Fail(Errorf("die konfiguration von {} war nicht abrufbar: {}", number, st.error()));
  if (cache_) {
    std::lock_guard lock(cacheMu_);
    cache_->configs[key] = config;
  }
  return config;
}

// An agent value such as "1,fstrim_cloned_disks=1" counts as enabled because it starts with "1".
// Without a bios key, only virtual machines default to seabios; containers leave the firmware
// empty.
Result<providers::GuestMetadata> Provider::GetVMMetaData(const Context& ctx, const std::string& guestID) const {
  VANTREL_ASSIGN_OR_RETURN(Located loc, locateGuest(ctx, guestID));
  VANTREL_ASSIGN_OR_RETURN(auto config, fetchRawConfiguration(ctx, loc.Node, loc.Number, loc.Kind));
  providers::GuestMetadata md;
  md.GuestID = guestID;
  if (auto it = config.find("agent"); it != config.end()) md.GuestAgentEnabled = it->second.starts_with("1");
  if (auto it = config.find("bios"); it != config.end()) {
    md.FirmwareType = it->second;
  } else if (loc.GuestType == providers::kGuestVirtualMachine) {
    md.FirmwareType = "seabios";
  }
  md.NetworkInterfaces = parseNetworkInterfaces(config);
  md.BootOrder = parseBootOrder(config);
  md.RawConfiguration = std::move(config);
  return md;
}

// Disks come out in the byte order of their keys, so scsi10 precedes scsi2.
Result<std::vector<providers::Disk>> Provider::GetVMDisks(const Context& ctx, const std::string& guestID) const {
  VANTREL_ASSIGN_OR_RETURN(Located loc, locateGuest(ctx, guestID));
  VANTREL_ASSIGN_OR_RETURN(auto config, fetchRawConfiguration(ctx, loc.Node, loc.Number, loc.Kind));
  std::vector<providers::Disk> disks;
  for (const auto& [k, v] : config) {  // byte order of keys
    if (IsDiskEntry(k, v)) disks.push_back(parseDiskProperty(k, v));
  }
  return disks;
}

// ---- archives ----

class ProviderArchiveStream final : public ArchiveStream {
 public:
  // Wraps the transport's stream. Close closes the reader once and then removes the archive unless
  // keep is set. The destructor calls Close, so a stream dropped without closing still cleans up.
  // provider_ must outlive the stream, because Close and the destructor use it.
  ProviderArchiveStream(std::unique_ptr<ArchiveStream> reader, const Provider* provider, std::string node,
                        std::string volumeID, bool keep)
      : reader_(std::move(reader)), provider_(provider), node_(std::move(node)), volumeID_(std::move(volumeID)), keep_(keep) {}
  ~ProviderArchiveStream() override { (void)Close(); }
  ratelimit::ReadResult Read(char* buffer, size_t length) override { return reader_->Read(buffer, length); }
  Status Close() override {
    if (closed_) return Ok();
    closed_ = true;
    Status st = reader_->Close();
    // Removal comes after the reader is closed, and its failure is only logged. Close reports the
    // reader's own status.
    if (!keep_) provider_->cleanupArchive(node_, volumeID_);
    return st;
  }

 private:
  std::unique_ptr<ArchiveStream> reader_;
  const Provider* provider_;
  std::string node_;
  std::string volumeID_;
  bool keep_;
  bool closed_ = false;
};

// The order of checks matters: a transport must be configured and the whole archive requested
// before any backup is started. If the stream cannot be opened, no wrapper will ever clean up, so
// the archive is removed here.
Result<std::unique_ptr<ArchiveStream>> Provider::OpenDisk(const Context& ctx, const std::string& guestID,
                                                          std::optional<ArchiveRange> part) {
  if (!options_.ArchiveTransport) {
    return Fail(Errorf("{}: ohne ihn lässt sich der inhalt der platten nicht lesen", ErrNoArchiveTransport));
  }
  if (part) {
    return Fail(Errorf("{}: vzdump liefert immer das ganze archiv, keine einzelnen bereiche", providers::ErrNotSupported));
  }
  VANTREL_ASSIGN_OR_RETURN(Located loc, locateGuest(ctx, guestID));
  VANTREL_ASSIGN_OR_RETURN(std::string volumeID, runVzdump(ctx, loc.Node, loc.Number));
  auto stream = options_.ArchiveTransport->OpenArchive(ctx, loc.Node, volumeID);
  if (!stream) {
    if (!options_.KeepArchiveOnNode) cleanupArchive(loc.Node, volumeID);
    return Fail(stream.error());
  }
  return std::unique_ptr<ArchiveStream>(
      new ProviderArchiveStream(std::move(*stream), this, loc.Node, volumeID, options_.KeepArchiveOnNode));
}

// Starts a snapshot-mode, uncompressed vzdump into BackupStorageID as a work-starting call, so a
// lost answer never starts a second backup. It then waits for the task and picks the archive it
// produced from the storage's backup list. Warnings are logged, but the backup still counts as a
// success.
Result<std::string> Provider::runVzdump(const Context& ctx, const std::string& node, int64_t number) {
  const std::string storage = options_.BackupStorageID;
  if (TrimSpace(storage).empty()) return Fail(Error("es wurde kein speicher für die proxmox-sicherungsarchive angegeben"));
  Client::Form form{{"vmid", std::to_string(number)}, {"storage", storage}, {"mode", "snapshot"},
                    {"compress", "0"},                {"remove", "0"}};
  std::string upid;
  auto st = client_->callAPI(ctx, "POST", fmt::format("/nodes/{}/vzdump", EscapeSegment(node)), &form,
                             [&](const json::Value& d) { return ReadText(d, upid); }, RetryMode::kStartsWork);
  if (!st) return Fail(Errorf("die proxmox-sicherung von {} konnte nicht angestoßen werden: {}", number, st.error()));
  logger_.Info("proxmox-sicherung läuft", {logging::Int("vmid", number), logging::Str("aufgabe", upid)});
  auto outcome = client_->WaitForTask(ctx, upid, options_.TaskPollInterval);
  if (outcome.Err) return Fail(*outcome.Err);
  const TaskStatus& status = *outcome.Status;
  if (status.HasWarnings()) {
    logger_.Warn("die proxmox-sicherung meldete warnungen",
                 {logging::Int("vmid", number), logging::Str("ergebnis", status.ExitStatus)});
  }
  // Only an archive this task made may be read and removed: one at least as new as the task's
  // start, and the one its log names when the log names one.
  int64_t started = status.StartTime;
  // When the status lacks a start time, the identifier's fifth field is read as hex: a field "1F"
  // gives 31. A successful parse guarantees the four colons the loop skips.
  if (started <= 0) {
    if (auto parsed = parseTaskIdentifier(upid)) {
      // The fifth field of the identifier is the start time in hex.
      size_t pos = 0;
      for (int i = 0; i < 4; ++i) pos = upid.find(':', pos) + 1;
      started = std::strtoll(upid.substr(pos, upid.find(':', pos) - pos).c_str(), nullptr, 16);
    }
  }
  // Best effort: any failure of this log read is ignored and leaves named empty. When several
  // lines mention an archive, the last one wins. A path without a closing quote is taken to the
  // end of the line.
  std::string named;
  (void)client_->callAPI(ctx, "GET",
                         fmt::format("/nodes/{}/tasks/{}/log?start=0&limit=500", EscapeSegment(node), EscapeSegment(upid)),
                         nullptr, [&](const json::Value& d) -> Status {
                           if (d.kind() != json::Value::Kind::kArray) return Ok();
                           for (const auto& line : d.AsArray()) {
                             std::string t;
                             if (line.kind() != json::Value::Kind::kObject || !answer::Text(line, "t", t)) continue;
                             for (std::string_view marker : {"creating vzdump archive '", "creating archive '"}) {
                               if (size_t at = t.find(marker); at != std::string::npos) {
                                 size_t from = at + marker.size();
                                 named = BaseNameOf(t.substr(from, t.find('\'', from) - from));
                               }
                             }
                           }
                           return Ok();
                         });
  // size is read only so that a member of the wrong kind fails the list; its value is discarded.
  struct Entry {
    std::string volid;
    int64_t ctime = 0;
  };
  std::vector<Entry> entries;
  st = client_->callAPI(
      ctx, "GET",
      fmt::format("/nodes/{}/storage/{}/content?content=backup&vmid={}", EscapeSegment(node), EscapeSegment(storage), number),
      nullptr, [&](const json::Value& d) -> Status {
        VANTREL_TRY(ExpectArray(d));
        for (const auto& e : d.AsArray()) {
          VANTREL_TRY(ExpectObject(e));
          Entry en;
          VANTREL_TRY(answer::Text(e, "volid", en.volid));
          VANTREL_TRY(answer::Int(e, "ctime", en.ctime));
          int64_t size = 0;
          VANTREL_TRY(answer::Int(e, "size", size));
          entries.push_back(std::move(en));
        }
        return Ok();
      });
  if (!st) return Fail(Errorf("die archivliste war nicht abrufbar: {}", st.error()));
  // Entries without a ctime, or older than the task's start, never count. With a name from the
  // log, only the entry with that file name matches. Otherwise the newest ctime wins, and the
  // first entry wins a tie.
  const Entry* best = nullptr;
  for (const auto& e : entries) {
    if (e.ctime <= 0 || e.ctime < started) continue;
    if (!named.empty()) {
      // The log names this task's file: that one or none.
      if (BaseNameOf(e.volid) == named) {
        best = &e;
        break;
      }
      continue;
    }
    if (best == nullptr || e.ctime > best->ctime) best = &e;
  }
  // The task succeeded, yet no matching archive exists; that is reported as an error rather than
  // reading some other file.
  if (best == nullptr || best->volid.empty()) {
    return Fail(Errorf("die proxmox-sicherung von {} meldete erfolg, auf {} liegt aber kein archiv", number, storage));
  }
  return best->volid;
}

// Removal fails with a logged warning, not an error, so callers such as Close still complete.
void Provider::cleanupArchive(const std::string& node, const std::string& volumeID) const {
  // Runs even when the backup's context has ended, but never without limit.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kRemovalTimeout);
  auto st = RemoveArchive(ctx, node, volumeID);
  cancel();
  if (!st) {
    logger_.Warn("das proxmox-sicherungsarchiv liess sich nicht entfernen; es belegt weiter platz auf dem knoten",
                 {logging::Str("knoten", node), logging::Str("archiv", volumeID), logging::Err("grund", st.error())});
    return;
  }
  logger_.Info("das proxmox-sicherungsarchiv wurde nach der uebernahme entfernt",
               {logging::Str("knoten", node), logging::Str("archiv", volumeID)});
}

// A DELETE uses the default idempotent mode, so transient failures are retried.
Status Provider::RemoveArchive(const Context& ctx, const std::string& node, const std::string& volumeID) const {
  auto st = client_->callAPI(ctx, "DELETE",
                             fmt::format("/nodes/{}/storage/{}/content/{}", EscapeSegment(node),
                                         EscapeSegment(options_.BackupStorageID), EscapeSegment(volumeID)),
                             nullptr, nullptr);
  if (!st) return Fail(Errorf("das sicherungsarchiv {} liess sich nicht entfernen: {}", Quote(volumeID), st.error()));
  return Ok();
}

// Reads the path from the storage's node status first. When that path is blank, it reads the
// storage configuration with the same decoder and keeps the status's type if the configuration
// gives none. A storage that still has no path cannot serve archives as files and is rejected.
Result<std::string> Provider::StoragePath(const Context& ctx, const std::string& node, const std::string& storage) {
  std::string path, type;
  auto read = [&](const json::Value& d) -> Status {
    VANTREL_TRY(ExpectObject(d));
    VANTREL_TRY(answer::Text(d, "path", path));
    return answer::Text(d, "type", type);
  };
  auto st = client_->callAPI(ctx, "GET", fmt::format("/nodes/{}/storage/{}/status", EscapeSegment(node), EscapeSegment(storage)),
                             nullptr, read);
  if (st && TrimSpace(path).empty()) {
    // Real clusters leave "path" out of the status; the storage's configuration carries it.
    std::string statusType = type;
    st = client_->callAPI(ctx, "GET", fmt::format("/storage/{}", EscapeSegment(storage)), nullptr, read);
    if (type.empty()) type = statusType;
  }
  if (!st) {
    return Fail(Errorf("der speicher {} auf knoten {} war nicht abrufbar: {}", Quote(storage), Quote(node), st.error()));
  }
  if (TrimSpace(path).empty()) {
    return Fail(Errorf(
        "der speicher {} auf knoten {} ist vom typ {} und stellt kein verzeichnis bereit. sicherungsarchive lassen sich von "
        "dort nicht als datei lesen; waehlen sie einen verzeichnisbasierten speicher (dir, nfs, cifs) fuer die "
        "proxmox-sicherungen",
        Quote(storage), Quote(node), Quote(type)));
  }
  return path;
}

// " local:backup/x.vma " gives {"local", "backup/x.vma"}, splitting at the first colon after
// trimming. An empty side on either part of the colon is rejected.
Result<VolumeParts> SplitVolumeIdentifier(std::string_view volumeID) {
  std::string_view v = TrimSpace(volumeID);
  size_t colon = v.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == v.size()) {
    return Fail(Errorf("die volumenkennung {} hat nicht die form <speicher>:<pfad>", Quote(volumeID)));
  }
  return VolumeParts{std::string(v.substr(0, colon)), std::string(v.substr(colon + 1))};
}

// "backup/x.vma" becomes "dump/x.vma"; any other path is returned unchanged.
std::string ArchiveFilePath(std::string_view relativePath) {
  if (relativePath.starts_with("backup/")) return "dump/" + std::string(relativePath.substr(7));
  return std::string(relativePath);
}

// Wraps the text in single quotes and turns each quote inside into '\'' so it ends and restarts
// quoting: it's becomes 'it'\''s'.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace vantrel::proxmox
