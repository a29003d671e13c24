/*
 * Keeps registered Proxmox clusters in proxmox_clusters and turns a stored cluster into a
 * connected provider. Before insert, the API token and the optional SSH private key are sealed
 * through the secret store. LoadCredentials is the only method here that selects and opens them
 * again. Rows are read through kClusterColumns and scanCluster, whose scan order must match that
 * column list. OpenProvider chains GetCluster, LoadCredentials, provider construction, transport
 * choice and Connect, and stores each connect outcome with RecordConnectionResult. Every method
 * runs standalone statements on the shared pool, and the Store holds no other state.
 */
#include "hypervisor/store.h"
#include "hypervisor/store_json.h"

#include "core/encoding.h"
#include "core/text.h"
#include "database/errors.h"
#include "database/nulls.h"
#include "httpclient/client.h"

namespace vantrel::hypervisor {
namespace {

// scanCluster passes fields to Scan in exactly this order, so adding or moving a column needs the
// same change there. The two jsonb columns are cast to text so they scan into strings and can go
// through DecodeMap.
constexpr const char* kClusterColumns =
    "id, name, api_endpoint, api_token_id, tls_fingerprint, backup_storage_id, archive_transport, "
    "archive_mount_roots::text, ssh_username, ssh_port, ssh_host_fingerprints::text, keep_archive_on_node, status, "
    "last_error, last_seen_at, last_discovery_at, created_at, updated_at";

// Whitespace-only input counts as blank, so " " fails the name, token, storage and SSH checks just
// as "" does.
bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// PostgreSQL's hex input form of bytea.
std::string ByteaParam(std::string_view bytes) { return "\\x" + HexEncode(bytes); }

// Inverse of ByteaParam. It accepts only text that starts with a backslash and x, and hex-decodes
// the rest. For example, "\x4142" yields the two bytes "AB". Any other form is an error.
Result<std::string> ByteaValue(std::string_view text) {
  if (!text.starts_with("\\x")) return Fail(Error("unerwartete form eines binaerwerts"));
  return HexDecode(text.substr(2));
}

// Encodes a string map as a JSON object for the jsonb parameters. A failure from Finish is passed
// to the caller, which wraps it with the name of the column.
Result<std::string> EncodeMap(const std::map<std::string, std::string>& m) {
  json::Writer w;
  json::EncodeValue(w, m);
  return std::move(w).Finish();
}

// Parses the text as JSON and decodes it into a string-to-string map. On a parse or decode failure
// it returns the error and never the partly filled map.
Result<std::map<std::string, std::string>> DecodeMap(const std::string& text) {
  std::map<std::string, std::string> m;
  VANTREL_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  VANTREL_TRY(json::DecodeValue(v, m, json::DecodeOptions{}));
  return m;
}

}  // namespace

// Turns a NULL text column into "", so Cluster fields hold plain strings. The write side turns ""
// back into NULL with NullIfEmpty.
std::string stringValue(const std::optional<std::string>& s) { return s.value_or(std::string()); }

// A missing pool is refused because every method uses connectionPool_ without a check. A missing
// secret store is accepted here and only fails when CreateCluster or LoadCredentials needs it.
// Stores are made only here, through the friend declaration.
Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<database::Pool> pool, std::shared_ptr<crypto::SecretStore> secrets) {
  if (!pool) return Fail(Error("der speicher braucht einen datenbankpool"));
  auto s = std::shared_ptr<Store>(new Store());
  s->connectionPool_ = std::move(pool);
  s->secretStore_ = std::move(secrets);
  return s;
}

Status ClusterInput::Validate() const {
  if (Blank(Name)) return Fail(Error("der verbund braucht einen namen"));
  auto url = httpclient::ParseURL(TrimSpace(APIEndpoint));
  if (!url || url->Host.empty()) return Fail(Errorf("die api-adresse {} ist keine gueltige url", Quote(APIEndpoint)));
  if (url->Scheme != "https") {
    return Fail(Error("die api-adresse muss mit https:// beginnen; das api-token ginge sonst im klartext ueber das netz"));
  }
  if (Blank(APITokenID) || Blank(APITokenSecret)) return Fail(Error("der verbund braucht kennung und wert eines api-tokens"));
  if (Blank(BackupStorageID)) return Fail(Error("es muss ein speicher fuer die sicherungsarchive angegeben werden"));
  // The SSH branch needs a username, a key, at least one host fingerprint, and a port in 0..65535,
  // where 0 means unset. Only this branch checks the port, so a local cluster with port 70000
  // passes validation and fails later in the insert.
  if (ArchiveTransport == "ssh") {
    if (Blank(SSHUsername)) return Fail(Error("der ssh-zugriffsweg braucht ein anmeldekonto"));
    if (Blank(SSHPrivateKeyPEM)) return Fail(Error("der ssh-zugriffsweg braucht einen privaten schluessel"));
    if (SSHHostFingerprints.empty()) {
      return Fail(Error("es muss mindestens ein fingerabdruck eines wirtsschluessels hinterlegt werden; ohne ihn liesse "
                        "sich ein zwischenangriff nicht erkennen"));
    }
    if (SSHPort < 0 || SSHPort > 65535) return Fail(Errorf("der ssh-port {} liegt ausserhalb des gueltigen bereichs", SSHPort));
    return Ok();
  }
  // Each mount root needs a non-blank storage name and a path that starts with "/". For example,
  // {"backup","mnt/x"} fails on the path. Transport names match case-sensitively, so "SSH" falls
  // through to the unknown-transport error.
  if (ArchiveTransport == "local") {
    if (ArchiveMountRoots.empty()) {
      return Fail(Error("der lokale zugriffsweg braucht mindestens eine zuordnung von proxmox-speicher zu lokalem pfad"));
    }
    for (const auto& [storage, path] : ArchiveMountRoots) {
      if (Blank(storage) || !path.starts_with("/")) {
        return Fail(Errorf("die zuordnung {} -> {} ist unvollstaendig; der pfad muss absolut sein", Quote(storage), Quote(path)));
      }
    }
    return Ok();
  }
  return Fail(Errorf("der zugriffsweg {} ist unbekannt; zulaessig sind 'local' und 'ssh'", Quote(ArchiveTransport)));
}

// Only releases the provider's idle connections. A null Provider is tolerated, and Close always
// returns Ok.
Status ConnectedProvider::Close() {
  if (Provider) Provider->CloseIdleConnections();
  return Ok();
}

// The nullable columns (TLS fingerprint, SSH user, last error, port) scan into optionals and
// collapse to "" or 0, so a Cluster cannot tell NULL from empty. If either JSON map fails to
// decode, the whole row fails.
Result<Cluster> scanCluster(const database::Row& row) {
  Cluster c;
  std::optional<std::string> tls, sshUser, lastError;
  std::optional<int64_t> port;
  std::string roots, fingerprints;
  VANTREL_TRY(row.Scan(c.ID, c.Name, c.APIEndpoint, c.APITokenID, tls, c.BackupStorageID, c.ArchiveTransport, roots, sshUser,
                       port, fingerprints, c.KeepArchiveOnNode, c.Status, lastError, c.LastSeenAt, c.LastDiscoveryAt,
                       c.CreatedAt, c.UpdatedAt));
  c.TLSFingerprint = stringValue(tls);
  c.SSHUsername = stringValue(sshUser);
  c.LastError = stringValue(lastError);
  c.SSHPort = port.value_or(0);
  auto m = DecodeMap(roots);
  if (!m) return Fail(Errorf("die speicherzuordnung liess sich nicht lesen: {}", m.error()));
  c.ArchiveMountRoots = std::move(*m);
  m = DecodeMap(fingerprints);
  if (!m) return Fail(Errorf("die wirtsschluessel liessen sich nicht lesen: {}", m.error()));
  c.SSHHostFingerprints = std::move(*m);
  return c;
}

// Validation runs first, so bad input leads to no encryption and no write. Each secret is sealed
// on its own and keeps its own key version. Without an SSH key, both key columns are NULL. An
// empty TLS fingerprint or SSH user, and port 0, are written as NULL. RETURNING sends the stored
// row, including database defaults such as status "unknown", back through scanCluster.
Result<Cluster> Store::CreateCluster(const Context& ctx, const ClusterInput& in) const {
  VANTREL_TRY(in.Validate());
  if (!secretStore_) return Fail(Errorf("das api-token liess sich nicht verschluesseln: {}", Error("kein schluesselmaterial")));
  auto token = secretStore_->Encrypt(in.APITokenSecret);
  if (!token) return Fail(Errorf("das api-token liess sich nicht verschluesseln: {}", token.error()));
  std::optional<std::string> keyCipher, keyVersion;
  if (!in.SSHPrivateKeyPEM.empty()) {
    auto key = secretStore_->Encrypt(in.SSHPrivateKeyPEM);
    if (!key) return Fail(Errorf("der ssh-schluessel liess sich nicht verschluesseln: {}", key.error()));
    keyCipher = ByteaParam(key->Ciphertext);
    keyVersion = key->KeyVersion;
  }
  auto roots = EncodeMap(in.ArchiveMountRoots);
  if (!roots) return Fail(Errorf("die speicherzuordnung liess sich nicht kodieren: {}", roots.error()));
  auto fps = EncodeMap(in.SSHHostFingerprints);
  if (!fps) return Fail(Errorf("die wirtsschluessel liessen sich nicht kodieren: {}", fps.error()));
  auto row = connectionPool_->QueryRow(
      ctx,
      std::string("INSERT INTO proxmox_clusters (name, api_endpoint, api_token_id, api_token_ciphertext, "
                  "api_token_key_version, tls_fingerprint, backup_storage_id, archive_transport, archive_mount_roots, "
                  "ssh_username, ssh_port, ssh_private_key_ciphertext, ssh_private_key_version, ssh_host_fingerprints, "
                  "keep_archive_on_node) VALUES ($1, $2, $3, $4::bytea, $5, $6, $7, $8, $9::jsonb, $10, $11, $12::bytea, "
                  "$13, $14::jsonb, $15) RETURNING ") +
          kClusterColumns,
      in.Name, in.APIEndpoint, in.APITokenID, ByteaParam(token->Ciphertext), token->KeyVersion, database::NullIfEmpty(in.TLSFingerprint),
      in.BackupStorageID, in.ArchiveTransport, *roots, database::NullIfEmpty(in.SSHUsername), database::NullIfZero(in.SSHPort), keyCipher,
      keyVersion, *fps, in.KeepArchiveOnNode);
  // Database refusals land here, for example a second cluster made from the same input, or a port
  // the table rejects.
  if (!row) return Fail(Errorf("der verbund liess sich nicht anlegen: {}", row.error()));
  return scanCluster(*row);
}

// The list is ordered by name. One row that cannot be decoded fails the whole list; it is not
// skipped.
Result<std::vector<Cluster>> Store::ListClusters(const Context& ctx) const {
  auto rows = connectionPool_->Query(ctx, std::string("SELECT ") + kClusterColumns + " FROM proxmox_clusters ORDER BY name");
  if (!rows) return Fail(Errorf("die verbuende liessen sich nicht lesen: {}", rows.error()));
  std::vector<Cluster> out;
  for (const auto& row : *rows) {
    VANTREL_ASSIGN_OR_RETURN(Cluster c, scanCluster(row));
    out.push_back(std::move(c));
  }
  return out;
}

// A missing row becomes ErrClusterNotFound, so callers can test for it with Is. Every other
// failure is wrapped.
Result<Cluster> Store::GetCluster(const Context& ctx, const UUID& id) const {
  auto row = connectionPool_->QueryRow(ctx, std::string("SELECT ") + kClusterColumns + " FROM proxmox_clusters WHERE id = $1", id);
  if (!row) {
    if (row.error().Is(database::ErrNoRows)) return Fail(Error(ErrClusterNotFound));
    return Fail(Errorf("der verbund liess sich nicht lesen: {}", row.error()));
  }
  return scanCluster(*row);
}

// Selects only the ciphertext and key-version columns. The token is required. The SSH key is
// opened only when its ciphertext is non-NULL, non-empty and not the bare "\x" of an empty bytea,
// and a version is stored; otherwise SSHPrivateKeyPEM stays "". Wrong key material fails here,
// before any connection attempt.
Result<ClusterCredentials> Store::LoadCredentials(const Context& ctx, const UUID& id) const {
  auto row = connectionPool_->QueryRow(
      ctx,
      "SELECT api_token_ciphertext, api_token_key_version, ssh_private_key_ciphertext, ssh_private_key_version "
      "FROM proxmox_clusters WHERE id = $1",
      id);
  if (!row) {
    if (row.error().Is(database::ErrNoRows)) return Fail(Error(ErrClusterNotFound));
    return Fail(Errorf("die zugangsdaten liessen sich nicht lesen: {}", row.error()));
  }
  std::string tokenCipher, tokenVersion;
  std::optional<std::string> keyCipher, keyVersion;
  if (auto st = row->Scan(tokenCipher, tokenVersion, keyCipher, keyVersion); !st) {
    return Fail(Errorf("die zugangsdaten liessen sich nicht lesen: {}", st.error()));
  }
  ClusterCredentials creds;
  // Used for both secrets: it checks that a secret store exists, strips the hex form with
  // ByteaValue, then decrypts with the stored key version.
  auto open = [&](const std::string& cipherText, const std::string& version) -> Result<std::string> {
    if (!secretStore_) return Fail(Error("kein schluesselmaterial"));
    VANTREL_ASSIGN_OR_RETURN(std::string bytes, ByteaValue(cipherText));
    return secretStore_->Decrypt(bytes, version);
  };
  auto token = open(tokenCipher, tokenVersion);
  if (!token) return Fail(Errorf("das api-token liess sich nicht entschluesseln: {}", token.error()));
  creds.APITokenSecret = std::move(*token);
  if (keyCipher && !keyCipher->empty() && *keyCipher != "\\x" && keyVersion) {
    auto key = open(*keyCipher, *keyVersion);
    if (!key) return Fail(Errorf("der ssh-schluessel liess sich nicht entschluesseln: {}", key.error()));
    creds.SSHPrivateKeyPEM = std::move(*key);
  }
  return creds;
}

// Sets status and last_error in one statement. last_seen_at moves to NOW() only for 'reachable',
// so a failed check keeps the last sighting. A null cause writes NULL, which scanCluster reads
// back as "". Zero affected rows is not reported as an error.
Status Store::RecordConnectionResult(const Context& ctx, const UUID& id, const ClusterStatus& status,
                                     const std::optional<Error>& cause) const {
  std::optional<std::string> text;
  if (cause) text = cause->Message();
  auto n = connectionPool_->Exec(ctx,
                                 "UPDATE proxmox_clusters SET status = $2, last_error = $3, "
                                 "last_seen_at = CASE WHEN $2 = 'reachable' THEN NOW() ELSE last_seen_at END, "
                                 "updated_at = NOW() WHERE id = $1",
                                 id, status, text);
  if (!n) return Fail(Errorf("das pruefergebnis liess sich nicht vermerken: {}", n.error()));
  return Ok();
}

// Deletion is refused while backup_job_sources rows name the cluster, and the count goes into the
// message: two sources give "(2 quelle(n))". Zero deleted rows means the id was unknown.
Status Store::DeleteCluster(const Context& ctx, const UUID& id) const {
  auto row = connectionPool_->QueryRow(ctx, "SELECT COUNT(*) FROM backup_job_sources WHERE cluster_id = $1", id);
  if (!row) return Fail(Errorf("die verwendung liess sich nicht pruefen: {}", row.error()));
  auto count = row->Get<int64_t>(0);
  if (!count) return Fail(Errorf("die verwendung liess sich nicht pruefen: {}", count.error()));
  if (*count > 0) return Fail(Errorf("{} ({} quelle(n))", ErrClusterInUse, *count));
  auto n = connectionPool_->Exec(ctx, "DELETE FROM proxmox_clusters WHERE id = $1", id);
  if (!n) return Fail(Errorf("der verbund liess sich nicht entfernen: {}", n.error()));
  if (*n == 0) return Fail(Error(ErrClusterNotFound));
  return Ok();
}

// The cluster and its credentials are loaded separately; either one can fail with
// ErrClusterNotFound. adjustProviderOptions runs after the stored settings are copied, so it can
// override any of them.
Result<ConnectedProvider> Store::OpenProvider(const Context& ctx, const logging::Logger& logger, const UUID& id) const {
  VANTREL_ASSIGN_OR_RETURN(Cluster cluster, GetCluster(ctx, id));
  VANTREL_ASSIGN_OR_RETURN(ClusterCredentials creds, LoadCredentials(ctx, id));
  proxmox::ProviderOptions opts;
  opts.ClientOptions.BaseURL = cluster.APIEndpoint;
  opts.ClientOptions.APITokenID = cluster.APITokenID;
  opts.ClientOptions.APITokenSecret = creds.APITokenSecret;
  opts.ClientOptions.TLSFingerprintSHA256 = cluster.TLSFingerprint;
  opts.BackupStorageID = cluster.BackupStorageID;
  opts.KeepArchiveOnNode = cluster.KeepArchiveOnNode;
  if (adjustProviderOptions) adjustProviderOptions(opts);
  VANTREL_ASSIGN_OR_RETURN(auto provider, proxmox::NewProvider(logger, std::move(opts)));
  // buildTransport
  if (cluster.ArchiveTransport == "ssh") {
    proxmox::SSHTransportOptions so;
    so.Username = cluster.SSHUsername;
    so.Port = static_cast<int>(cluster.SSHPort);
    so.PrivateKeyPEM = creds.SSHPrivateKeyPEM;
    so.HostKeyFingerprints = cluster.SSHHostFingerprints;
    VANTREL_ASSIGN_OR_RETURN(auto t, proxmox::NewSSHArchiveTransport(provider.get(), std::move(so)));
    provider->SetArchiveTransport(std::move(t));
  } else if (cluster.ArchiveTransport == "local") {
    provider->SetArchiveTransport(proxmox::NewLocalArchiveTransport(cluster.ArchiveMountRoots));
  } else {
    return Fail(Errorf("der zugriffsweg {} ist unbekannt", Quote(cluster.ArchiveTransport)));
  }
  // A failed connect counts as "unauthorized" only when it is an API error that reports an
  // authentication failure; otherwise it is "unreachable". If recording fails, that is only
  // logged, and the connect error is still returned.
  if (auto st = provider->Connect(ctx); !st) {
    const auto* api = proxmox::AsAPIError(st.error());
    ClusterStatus status = api != nullptr && api->AuthenticationFailure() ? "unauthorized" : "unreachable";
    // The outcome is recorded even when the caller has gone away.
    if (auto rec = RecordConnectionResult(WithoutCancel(ctx), id, status, st.error()); !rec) {
      logger.Warn("das pruefergebnis liess sich nicht vermerken", {logging::Err("grund", rec.error())});
    }
    return Fail(st.error());
  }
  // Success records "reachable" with no error, which clears last_error and moves last_seen_at. A
  // failure to record only warns and does not fail the open.
  if (auto rec = RecordConnectionResult(ctx, id, "reachable", std::nullopt); !rec) {
    logger.Warn("das pruefergebnis liess sich nicht vermerken", {logging::Err("grund", rec.error())});
  }
  return ConnectedProvider{std::move(cluster), std::move(provider)};
}

// Opens the provider, which records the outcome in the cluster row, then closes it at once.
Status Store::TestConnection(const Context& ctx, const logging::Logger& logger, const UUID& id) const {
  VANTREL_ASSIGN_OR_RETURN(ConnectedProvider cp, OpenProvider(ctx, logger, id));
  return cp.Close();
}

}  // namespace vantrel::hypervisor
