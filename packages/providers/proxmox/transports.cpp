/*
 * Opens a backup archive on a Proxmox node as a readable byte stream, either from a locally
 * mounted storage directory or by running cat on the node over SSH. On the local path, OpenArchive
 * maps the volume's storage to a configured root and rejects paths that climb out of it.
 * OpenBeneath then walks the remaining components without following links, and FileStream reads
 * the resulting descriptor. On the SSH path, OpenArchive rejects ".." segments and asks the
 * resolver for the storage directory. It dials TCP with cancellation, runs libssh on that socket,
 * and checks the host key before the public-key login. It then starts cat and hands session and
 * channel to SSHStream, which owns both until it records a single outcome that Read and Close
 * report.
 */
#include <fcntl.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/encoding.h"
#include "core/files.h"
#include "core/text.h"
#include "providers/proxmox/provider.h"

namespace vantrel::proxmox {
namespace {

// Cap on the remote command's error output kept for messages; DrainErrorOutput reads and discards
// bytes beyond it, so an error message quotes at most 64 KiB.
constexpr size_t kMaxErrorOutput = 64 * 1024;
// Each channel read waits at most this long, so Read notices a cancelled context within roughly
// this interval even while the node sends nothing.
constexpr int kReadPollMillis = 200;
// How long a close of an unread stream looks for the command's end before it ends the session.
constexpr int kClosePollMillis = 100;

// ---- local ----

class FileStream final : public ArchiveStream {
 public:
  // The stream owns the descriptor from here on; Close or destruction releases it.
  explicit FileStream(UniqueFd fd) : fd_(std::move(fd)) {}
  // Each call returns what a single read delivers; a zero-byte read becomes ErrEndOfInput, and a
  // read interrupted by a signal is retried rather than reported.
  ratelimit::ReadResult Read(char* buffer, size_t length) override {
    while (true) {
      ssize_t n = ::read(fd_.get(), buffer, length);
      if (n > 0) return {static_cast<size_t>(n), std::nullopt};
      if (n == 0) return {0, Error(ratelimit::ErrEndOfInput)};
      if (errno == EINTR) continue;
      return {0, Error::FromErrno(errno, "das sicherungsarchiv liess sich nicht lesen")};
    }
  }
  // Close always reports success, because a local read leaves no command outcome to collect.
  Status Close() override {
    fd_.reset();
    return Ok();
  }

 private:
  UniqueFd fd_;
};

// Opens rel beneath root without following a link in any component, as a regular file only.
Result<UniqueFd> OpenBeneath(const std::string& root, const std::string& rel) {
  // dir holds the root first and then, in turn, each opened component, so each openat is relative
  // to the previous step.
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(Error::FromErrno(errno, root));
  // Splits rel on '/' and drops empty and "." segments, so "a//./b.vma" yields {"a", "b.vma"};
  // OpenArchive has already rejected paths that resolve above the root.
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // An empty rel, or one made only of slashes and dots, would name the root directory itself.
  if (parts.empty()) return Fail(Error("das ziel ist das speicherverzeichnis selbst, keine datei"));
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    // O_NOFOLLOW refuses a symbolic link at every step, and intermediate steps must be
    // directories. The last step opens non-blocking so that a FIFO or device does not hang the
    // open before the regular-file check below rejects it.
    int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last ? O_NONBLOCK : O_DIRECTORY);
    UniqueFd next(::openat(dir.get(), parts[i].c_str(), flags));
    if (!next) return Fail(Error::FromErrno(errno, parts[i]));
    // Moving next into dir closes the previous directory descriptor.
    dir = std::move(next);
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return Fail(Error::FromErrno(errno, rel));
  if (!S_ISREG(st.st_mode)) return Fail(Error("keine regulaere datei"));
  // Clears O_NONBLOCK again so FileStream::Read blocks normally on the file.
  int fl = ::fcntl(dir.get(), F_GETFL);
  ::fcntl(dir.get(), F_SETFL, fl & ~O_NONBLOCK);
  return dir;
}

// ---- ssh ----

std::string NormaliseHostFingerprint(std::string_view fp) {
  // Strips surrounding space, an optional "SHA256:" prefix and base64 padding. For example, "
  // SHA256:abcd= " becomes "abcd", so padded and unpadded forms compare equal.
  std::string_view s = TrimSpace(fp);
  if (s.starts_with("SHA256:")) s.remove_prefix(7);
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  return std::string(s);
}

std::string LastSSHError(ssh_session session) { return ssh_get_error(session); }

// Owns one SSH session and one exec channel running cat. Release frees both exactly once because
// it nulls the handles, and the destructor calls it so an abandoned stream does not leak the
// connection.
class SSHStream final : public ArchiveStream {
 public:
  SSHStream(Context ctx, ssh_session session, ssh_channel channel, std::string remotePath)
      : ctx_(std::move(ctx)), session_(session), channel_(channel), archivePath_(std::move(remotePath)) {}
  ~SSHStream() override { Release(); }

  ratelimit::ReadResult Read(char* buffer, size_t length) override {
    // Once the outcome is set, every further read repeats the failure, or end of input after
    // success.
    if (outcome_) return {0, outcome_->has_value() ? **outcome_ : Error(ratelimit::ErrEndOfInput)};
    // Caps a single request at 1 MiB so the length fits the int that libssh takes.
    int want = static_cast<int>(std::min<size_t>(length, 1 << 20));
    while (true) {
      if (auto err = ctx_.Err()) {
        // A stalled or abandoned transfer ends with the caller's cancellation.
        Release();
        outcome_ = std::optional<Error>(*err);
        return {0, *err};
      }
      // The error output is drained on every pass, so it accumulates while standard output is
      // being read and is ready when Collect builds the message.
      DrainErrorOutput();
      // Reads standard output, not stderr, and waits up to kReadPollMillis. A return of 0 without
      // end of file is a timeout, and the loop goes round again to recheck the context.
      int n = ssh_channel_read_timeout(channel_, buffer, static_cast<uint32_t>(want), 0, kReadPollMillis);
      if (n > 0) return {static_cast<size_t>(n), std::nullopt};
      if (n == SSH_ERROR) {
        Error err = Errorf("das lesen von {} brach ab: {}", Quote(archivePath_), LastSSHError(session_));
        Release();
        outcome_ = std::optional<Error>(err);
        return {0, err};
      }
      // End of standard output: Collect fetches the exit status, and a non-zero status turns this
      // read into an error instead of a clean end.
      if (ssh_channel_is_eof(channel_) != 0) {
        Collect();
        if (outcome_->has_value()) return {0, **outcome_};
        return {0, Error(ratelimit::ErrEndOfInput)};
      }
    }
  }

  // closed_ makes repeated Close calls return success without touching the already-released
  // handles.
  Status Close() override {
    if (closed_) return Ok();
    closed_ = true;
    // An outcome that a read already reported is not reported again.
    if (outcome_) return Ok();
    // When the command has finished, its outcome is reported; while it still writes, the session
    // is ended without waiting for it.
    if (channel_ != nullptr) (void)ssh_channel_poll_timeout(channel_, kClosePollMillis, 0);
    if (channel_ != nullptr && ssh_channel_is_eof(channel_) != 0) {
      Collect();
      if (outcome_->has_value()) return Fail(**outcome_);
      return Ok();
    }
    Release();
    // The stream was closed early, so the outcome counts as success and later reads report end of
    // input.
    outcome_ = std::optional<Error>();
    return Ok();
  }

 private:
  // Reads stderr without blocking until nothing is waiting. Only the room left under the cap is
  // kept: with 65000 bytes stored and 4096 arriving, 536 are appended and the rest are dropped.
  void DrainErrorOutput() {
    char buf[4096];
    while (true) {
      int n = ssh_channel_read_nonblocking(channel_, buf, sizeof buf, 1);
      if (n <= 0) return;
      size_t room = kMaxErrorOutput - std::min(kMaxErrorOutput, errorOutput_.size());
      errorOutput_.append(buf, std::min(room, static_cast<size_t>(n)));
    }
  }

  // Waits for the command to end, then closes session and connection.
  void Collect() {
    // The error output was sent before the end of the standard output, so it is here by now;
    // the exit status follows the end (libssh waits for it within the session's time-out).
    DrainErrorOutput();
    // libssh yields -1 when no exit status arrived within the session's time-out.
    int exitStatus = ssh_channel_get_exit_status(channel_);
    DrainErrorOutput();
    std::string waitError = exitStatus == -1 ? "der befehl meldete kein ergebnis" : fmt::format("exit status {}", exitStatus);
    Release();
    // Exit status 0 means success even if the command wrote to stderr.
    if (exitStatus == 0) {
      outcome_ = std::optional<Error>();
      return;
    }
    // When present, the remote error text is preferred over the bare exit status in the message.
    std::string_view stderrText = TrimSpace(errorOutput_);
    outcome_ = std::optional<Error>(Errorf("das lesen von {} brach auf dem knoten ab: {}", Quote(archivePath_),
                                           stderrText.empty() ? waitError : std::string(stderrText)));
  }

  void Release() {
    if (channel_ != nullptr) {
      ssh_channel_close(channel_);
      ssh_channel_free(channel_);
      channel_ = nullptr;
    }
    if (session_ != nullptr) {
      ssh_disconnect(session_);
      ssh_free(session_);
      session_ = nullptr;
    }
  }

  Context ctx_;
  ssh_session session_;
  ssh_channel channel_;
  std::string archivePath_;
  std::string errorOutput_;
  // Empty outer optional means the command is still running. After that, an empty inner optional
  // means success and a present one holds the failure.
  std::optional<std::optional<Error>> outcome_;  // set once: empty inner = success
  bool closed_ = false;
};

// A TCP connection to host:port within the timeout, ending early when ctx ends.
Result<int> Dial(const Context& ctx, const std::string& host, int port, Duration timeout) {
  // The address family is left unspecified, so each IPv4 and IPv6 result is tried in the order the
  // resolver returns them.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Fail(Error(gai_strerror(rc)));
  // One deadline covers all addresses, so a slow first address uses up time that later addresses
  // then lack.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Error last("keine adresse");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // The socket is non-blocking so connect returns at once and the wait below can watch the
    // context.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Error::FromErrno(errno, "socket");
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    if (errno != EINPROGRESS) {
      last = Error::FromErrno(errno, "connect");
      ::close(fd);
      continue;
    }
    // Waits for writability in slices of at most 100 ms, rechecking cancellation and the deadline
    // between slices.
    bool done = false;
    while (!done) {
      if (auto err = ctx.Err()) {
        ::close(fd);
        ::freeaddrinfo(res);
        return Fail(*err);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        last = Error("zeitueberschreitung beim verbindungsaufbau");
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
      if (n > 0) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr == 0) {
          ::freeaddrinfo(res);
          return fd;
        }
        last = Error::FromErrno(soerr, "connect");
        // This address failed: its socket is closed below and the next address is tried.
        done = true;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  // The reported error is the failure of the last address tried, or "keine adresse" if the
  // resolver returned none.
  return Fail(last);
}

}  // namespace

std::shared_ptr<LocalArchiveTransport> NewLocalArchiveTransport(const std::map<std::string, std::string>& mountRoots) {
  auto t = std::shared_ptr<LocalArchiveTransport>(new LocalArchiveTransport());
  // Roots are cleaned once here, so RelPath in OpenArchive compares cleaned paths on both sides.
  for (const auto& [storage, dir] : mountRoots) t->mountRoots_[storage] = CleanPath(dir);
  return t;
}

Result<std::unique_ptr<ArchiveStream>> LocalArchiveTransport::OpenArchive(const Context&, const std::string& node,
                                                                          const std::string& volumeID) {
  VANTREL_ASSIGN_OR_RETURN(VolumeParts parts, SplitVolumeIdentifier(volumeID));
  auto it = mountRoots_.find(parts.Storage);
  if (it == mountRoots_.end()) {
    return Fail(Errorf("fuer den proxmox-speicher {} ist kein lokaler pfad hinterlegt (knoten {}). tragen sie ihn ein oder "
                       "verwenden sie den ssh-zugriff",
                       Quote(parts.Storage), node));
  }
  const std::string& root = it->second;
  // Cleaning resolves ".." segments before the containment check. With root "/mnt/b" and a
  // relative path "../etc/x", local becomes "/mnt/etc/x", and RelPath gives "../etc/x", which is
  // rejected.
  std::string local = CleanPath(JoinPath({root, ArchiveFilePath(parts.RelativePath)}));
  auto rel = RelPath(root, local);
  if (!rel || *rel == ".." || rel->starts_with("../")) {
    return Fail(Errorf("die volumenkennung {} fuehrt aus dem speicherverzeichnis heraus", Quote(volumeID)));
  }
  // A relative path of "." becomes empty, which OpenBeneath rejects as the storage directory
  // itself.
  auto fd = OpenBeneath(root, *rel == "." ? std::string() : *rel);
  if (!fd) return Fail(Errorf("das sicherungsarchiv {} liess sich nicht oeffnen: {}", Quote(local), fd.error()));
  return std::unique_ptr<ArchiveStream>(new FileStream(std::move(*fd)));
}

Result<std::shared_ptr<SSHArchiveTransport>> NewSSHArchiveTransport(StoragePathResolver* resolver,
                                                                    SSHTransportOptions options) {
  // Every required option is checked before the transport exists, so OpenArchive can rely on a
  // user, a key, fingerprints and a resolver.
  if (TrimSpace(options.Username).empty()) return Fail(Error("fuer den ssh-zugriff fehlt das anmeldekonto"));
  if (options.PrivateKeyPEM.empty()) return Fail(Error("fuer den ssh-zugriff fehlt der private schluessel"));
  if (options.HostKeyFingerprints.empty()) {
    return Fail(Error("fuer den ssh-zugriff fehlen die fingerabdruecke der wirtsschluessel. ohne sie liesse sich ein "
                      "zwischenangriff nicht erkennen"));
  }
  if (resolver == nullptr) return Fail(Error("fuer den ssh-zugriff fehlt die aufloesung der speicherpfade"));
  auto t = std::shared_ptr<SSHArchiveTransport>(new SSHArchiveTransport());
  // Non-positive values fall back to defaults: port 22 and a 30-second dial time-out.
  if (options.Port <= 0) options.Port = 22;
  if (options.DialTimeout <= Duration::zero()) options.DialTimeout = 30s;
  t->options_ = std::move(options);
  t->storagePathResolver_ = resolver;
  return t;
}

Result<std::unique_ptr<ArchiveStream>> SSHArchiveTransport::OpenArchive(const Context& ctx, const std::string& node,
                                                                        const std::string& volumeID) {
  VANTREL_ASSIGN_OR_RETURN(VolumeParts parts, SplitVolumeIdentifier(volumeID));
  // The path goes to a remote shell: it may not climb out of the storage directory.
  std::string rel = ArchiveFilePath(parts.RelativePath);
  {
    // Rejects any segment exactly equal to ".." because the remote path is not cleaned locally; a
    // name such as "a..b" passes.
    size_t start = 0;
    while (start <= rel.size()) {
      size_t slash = rel.find('/', start);
      if (rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start) == "..") {
        return Fail(Errorf("die volumenkennung {} fuehrt aus dem speicherverzeichnis heraus", Quote(volumeID)));
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  VANTREL_ASSIGN_OR_RETURN(std::string dir, storagePathResolver_->StoragePath(ctx, node, parts.Storage));
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  size_t lead = rel.find_first_not_of('/');
  std::string remotePath = dir + "/" + (lead == std::string::npos ? std::string() : rel.substr(lead));

  // connect
  auto fpIt = options_.HostKeyFingerprints.find(node);
  if (fpIt == options_.HostKeyFingerprints.end()) {
    return Fail(Errorf("fuer den knoten {} ist kein fingerabdruck des wirtsschluessels hinterlegt. ohne ihn liesse sich ein "
                       "zwischenangriff nicht erkennen",
                       Quote(node)));
  }
  ssh_key key = nullptr;
  // The key is parsed before dialing; from here, every failure path frees it.
  if (ssh_pki_import_privkey_base64(options_.PrivateKeyPEM.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
    return Fail(Errorf("der private schluessel liess sich nicht lesen: {}",
                       Error("der schluessel ist kein lesbarer privater schluessel im pem-format")));
  }
  // The address is used only in the host-key mismatch message; an IPv6 literal is bracketed so the
  // port stays distinguishable.
  std::string address = node.find(':') != std::string::npos ? fmt::format("[{}]:{}", node, options_.Port)
                                                             : fmt::format("{}:{}", node, options_.Port);
  auto fd = Dial(ctx, node, options_.Port, options_.DialTimeout);
  if (!fd) {
    ssh_key_free(key);
    return Fail(Errorf("der knoten {} ist ueber ssh nicht erreichbar: {}", Quote(node), fd.error()));
  }
  ssh_session session = ssh_new();
  // The session's time-out (key exchange, login, the wait for the exit status) follows the dial
  // time-out: a peer that accepts and never speaks costs no more than one that never answers.
  auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(options_.DialTimeout);
  // Splits the time-out into seconds and microseconds: 1.5 s gives 1 and 500000.
  long timeoutSeconds = static_cast<long>(timeout.count() / 1000000);
  long timeoutMicros = static_cast<long>(timeout.count() % 1000000);
  int port = options_.Port;
  socket_t sock = *fd;
  ssh_options_set(session, SSH_OPTIONS_HOST, node.c_str());
  ssh_options_set(session, SSH_OPTIONS_PORT, &port);
  ssh_options_set(session, SSH_OPTIONS_USER, options_.Username.c_str());
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeoutSeconds);
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT_USEC, &timeoutMicros);
  ssh_options_set(session, SSH_OPTIONS_FD, &sock);
  int noConfig = 0;
  // Stops libssh from reading SSH configuration files, so only the options set here apply.
  ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &noConfig);
  CallbackHandle watch;
  // libssh owns the socket from here and closes it with the session.
  auto fail = [&](Error err) -> Result<std::unique_ptr<ArchiveStream>> {
    watch.Reset();
    ssh_key_free(key);
    ssh_disconnect(session);
    ssh_free(session);
    return Fail(std::move(err));
  };
  // Cancellation interrupts the handshake by shutting the socket down.
  watch = ctx.OnDone([sock] { ::shutdown(sock, SHUT_RDWR); });
  if (ssh_connect(session) != SSH_OK) {
    // After a cancellation the context's error is reported, since libssh's own error would only
    // describe the shut-down socket.
    Error cause = ctx.Err() ? *ctx.Err() : Error(LastSSHError(session));
    return fail(Errorf("die ssh-anmeldung an {} schlug fehl: {}", Quote(node), cause));
  }
  // The host key is checked before the login sends anything of ours.
  ssh_key serverKey = nullptr;
  std::string presented;
  // If the server key or its hash cannot be obtained, presented stays empty and does not match the
  // configured fingerprint.
  if (ssh_get_server_publickey(session, &serverKey) == SSH_OK) {
    unsigned char* hash = nullptr;
    size_t hlen = 0;
    if (ssh_get_publickey_hash(serverKey, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) == 0) {
      presented = Base64Encode(std::string_view(reinterpret_cast<const char*>(hash), hlen));
      ssh_clean_pubkey_hash(&hash);
    }
    ssh_key_free(serverKey);
  }
  std::string expected = NormaliseHostFingerprint(fpIt->second);
  // The prefix is added only so that both sides pass through the same normalisation, which also
  // strips the padding of the encoded hash.
  presented = NormaliseHostFingerprint("SHA256:" + presented);
  if (presented != expected) {
    return fail(Errorf("die ssh-anmeldung an {} schlug fehl: {}", Quote(node),
                       Errorf("der wirtsschluessel von {} stimmt nicht mit dem hinterlegten fingerabdruck ueberein "
                              "(erwartet {}, erhalten {})",
                              Quote(address), expected, presented)));
  }
  if (ssh_userauth_publickey(session, nullptr, key) != SSH_AUTH_SUCCESS) {
    Error cause = ctx.Err() ? *ctx.Err() : Error(LastSSHError(session));
    return fail(Errorf("die ssh-anmeldung an {} schlug fehl: {}", Quote(node), cause));
  }
  ssh_key_free(key);
  key = nullptr;
  // Past the handshake, cancellation is observed by SSHStream::Read instead of the socket watch.
  watch.Reset();

  ssh_channel channel = ssh_channel_new(session);
  if (channel == nullptr || ssh_channel_open_session(channel) != SSH_OK) {
    Error cause(LastSSHError(session));
    // The channel is freed here; the session goes with the fail helper.
    if (channel != nullptr) ssh_channel_free(channel);
    return fail(Errorf("die ssh-sitzung zu {} liess sich nicht oeffnen: {}", Quote(node), cause));
  }
  // "--" stops cat from reading the path as an option, and ShellQuote keeps the remote shell from
  // splitting or expanding it.
  std::string command = "cat -- " + ShellQuote(remotePath);
  if (ssh_channel_request_exec(channel, command.c_str()) != SSH_OK) {
    Error cause(LastSSHError(session));
    ssh_channel_close(channel);
    ssh_channel_free(channel);
    return fail(Errorf("das archiv {} liess sich nicht lesen: {}", Quote(remotePath), cause));
  }
  // The stream takes over session and channel and keeps a copy of the context for its reads.
  return std::unique_ptr<ArchiveStream>(new SSHStream(ctx, session, channel, remotePath));
}

}  // namespace vantrel::proxmox
