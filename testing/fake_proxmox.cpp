#include "testing/fake_proxmox.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "core/json.h"

namespace vantrel::testing {
namespace {

// The pointer refers to the BIO's own buffer, so the text is copied before the caller frees the
// BIO.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// Turns %XX into one byte and, when plus is set, '+' into a space; a '%' in the last two
// characters is kept as is. Example: "a%20b+c" with plus gives "a b c".
std::string PercentDecode(std::string_view s, bool plus) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (plus && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on '&' and skips pairs without '='; a repeated key keeps its last value. Example:
// "vmid=100&storage=local" gives {storage: local, vmid: 100}.
std::map<std::string, std::string> ParsePairs(std::string_view s) {
  std::map<std::string, std::string> out;
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      out[PercentDecode(pair.substr(0, eq), true)] = PercentDecode(pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  return out;
}

// Skips the first character (the leading '/') and decodes each segment without the '+' rule, so an
// encoded "%2F" stays inside one segment. Example: "/nodes/pve1/qemu/100/config" gives five parts,
// "/nodes/" gives "nodes" and "", and "" gives none.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    parts.push_back(PercentDecode(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start), false));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

using JV = vantrel::json::Value;

JV Obj(std::initializer_list<std::pair<std::string, JV>> members) {
  return JV(JV::Object(members.begin(), members.end()));
}

std::string Dump(const JV& v) {
  vantrel::json::Writer w;
  w.WriteValue(v);
  return *std::move(w).Finish();
}

// The {"data": ...} envelope used by most routes.
std::string Data(const JV& data) { return Dump(Obj({{"data", data}})); }

int64_t NowUnix() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace

SelfSignedCertificate MakeSelfSignedCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // Version value 2 marks an X.509 v3 certificate, which is needed for the extension below.
  X509_set_version(x, 2);
  // Mixing the time with the process id varies the serial between runs and between concurrent
  // processes.
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(NowUnix() & 0x7fffffff) ^ ::getpid());
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 30);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("pve.test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(x, key, EVP_sha256());

  SelfSignedCertificate out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  out.CertificatePEM = BioText(b);
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.PrivateKeyPEM = BioText(b);
  BIO_free(b);
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  EVP_Digest(der, static_cast<size_t>(len), digest, &dlen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  for (unsigned int i = 0; i < dlen; ++i) out.SHA256Hex += fmt::format("{:02x}", digest[i]);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// The certificate and key are read back from the PEM text; SSL_CTX_use_certificate and
// SSL_CTX_use_PrivateKey keep their own references, so the local copies are freed right after.
FakeProxmox::FakeProxmox(std::string tokenID, std::string tokenSecret)
    : tokenID_(std::move(tokenID)), tokenSecret_(std::move(tokenSecret)), cert_(MakeSelfSignedCertificate()) {
  // Both this server and the client under test write to sockets whose peer may be gone; as the
  // programs do, the test process takes that as an error instead of SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  BIO* b = BIO_new_mem_buf(cert_.CertificatePEM.data(), static_cast<int>(cert_.CertificatePEM.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  b = BIO_new_mem_buf(cert_.PrivateKeyPEM.data(), static_cast<int>(cert_.PrivateKeyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  SSL_CTX_use_certificate(ctx, x);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(x);
  EVP_PKEY_free(key);
  sslCtx_ = ctx;

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // With sin_port left at 0, the kernel picks the port, and getsockname below reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listenFd_, 64);
  socklen_t alen = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &alen);
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { Accept(); });
}

// Shutting down the listening socket wakes accept4. The accept thread is joined before the fd is
// closed, so no accept runs on a closed or reused descriptor. Connection threads are swapped out
// under mu_ but joined outside it, because Serve takes mu_ on its way out. notify_all ends any
// scripted delay waiting in Sleep.
FakeProxmox::~FakeProxmox() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  ::close(listenFd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : connFds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(connThreads_);
  }
  stopCv_.notify_all();
  for (auto& t : threads) t.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

std::string FakeProxmox::BaseURL() const { return fmt::format("https://127.0.0.1:{}", port_); }

void FakeProxmox::Accept() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    // Registering the fd and its thread under mu_ means the destructor's snapshot includes every
    // started thread; a connection that arrives after stopping begins is closed instead.
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connFds_.push_back(fd);
    ++connections_;
    connThreads_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Returns true when the full delay passed and false as soon as the server is stopping; mu_ is
// released while waiting.
bool FakeProxmox::Sleep(int millis) {
  std::unique_lock lock(mu_);
  return !stopCv_.wait_for(lock, std::chrono::milliseconds(millis), [&] { return stopping_.load(); });
}

// A failed TLS handshake goes straight to cleanup. Each pass reads up to the blank line that ends
// the headers, then reads exactly Content-Length body bytes. Bytes beyond that stay in buf for the
// next request on the same connection. Only the Authorization and Content-Length headers are used,
// and names are matched case-insensitively.
void FakeProxmox::Serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string buf;
    char chunk[16384];
    while (!stopping_) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) goto done;
        buf.append(chunk, static_cast<size_t>(n));
      }
      std::string head = buf.substr(0, end);
      // Drops the head together with its four-byte "\r\n\r\n" terminator.
      buf.erase(0, end + 4);
      std::string method, target, auth;
      size_t contentLength = 0;
      size_t lineEnd = head.find("\r\n");
      std::string requestLine = head.substr(0, lineEnd);
      size_t sp1 = requestLine.find(' ');
      size_t sp2 = requestLine.find(' ', sp1 + 1);
      method = requestLine.substr(0, sp1);
      target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        std::string line = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
        pos = e == std::string::npos ? head.size() : e + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        for (auto& c : key) c = static_cast<char>(::tolower(c));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (key == "authorization") auth = value;
        if (key == "content-length") contentLength = std::stoul(value);
      }
      // A missing Content-Length counts as 0, so the request has no body.
      while (buf.size() < contentLength) {
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) goto done;
        buf.append(chunk, static_cast<size_t>(n));
      }
      std::string body = buf.substr(0, contentLength);
      buf.erase(0, contentLength);
      Answer a = Handle(method, target, auth, body);
      if (a.status < 0) goto done;  // drop the connection without an answer
      std::string out = fmt::format(
          "HTTP/1.1 {} {}\r\nContent-Type: application/json;charset=UTF-8\r\nContent-Length: {}\r\n"
          "Connection: keep-alive\r\n\r\n",
          a.status, a.reason, a.body.size());
      out += a.body;
      // SSL_write can take part of the buffer, so the loop resumes at the offset until all bytes
      // are sent.
      size_t off = 0;
      while (off < out.size()) {
        int n = SSL_write(ssl, out.data() + off, static_cast<int>(out.size() - off));
        if (n <= 0) goto done;
        off += static_cast<size_t>(n);
      }
    }
  }
done:
  SSL_free(ssl);
  std::lock_guard lock(mu_);
  // The fd leaves connFds_ under mu_ before it is closed, so the destructor never shuts down a
  // descriptor number that has been reused.
  std::erase(connFds_, fd);
  ::close(fd);
}

// Each call is recorded with its path below "/api2/json" (query included) before any check, so
// scripted and rejected requests show up in Calls(). Scripted failures are applied before the
// token check, so they answer even a bad token.
FakeProxmox::Answer FakeProxmox::Handle(const std::string& method, const std::string& target, const std::string& auth,
                                        const std::string& body) {
  const std::string prefix = "/api2/json";
  std::string below = target.starts_with(prefix) ? target.substr(prefix.size()) : target;
  std::optional<Failure> scripted;
  {
    std::lock_guard lock(mu_);
    calls_.push_back({method, below, body});
    // The earliest scripted failure with the same method and a matching path prefix wins. A
    // positive Times counts down and is removed at zero; Times of 0 or less never expires.
    // Example: Times 2 fails two calls, then routing resumes.
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if (it->Method == method && below.starts_with(it->PathPrefix)) {
        scripted = *it;
        if (it->Times > 0 && --it->Times == 0) failures_.erase(it);
        break;
      }
    }
  }
  // The delay runs without holding mu_; if the server starts stopping meanwhile, the connection is
  // dropped.
  if (scripted && scripted->DelayMillis > 0 && !Sleep(scripted->DelayMillis)) return {-1, "", ""};
  // An OnlyDelay script only slows the call, which then goes on to normal auth and routing.
  if (scripted && !scripted->OnlyDelay) {
    std::string b = scripted->Body.empty() ? Dump(Obj({{"data", nullptr}, {"message", scripted->Reason}}))
                                           : scripted->Body;
    return {scripted->Status, scripted->Reason, b};
  }
  {
    std::lock_guard lock(mu_);
    // Read under mu_ because SetTokenSecret may change the secret while requests arrive.
    if (auth != "PVEAPIToken=" + tokenID_ + "=" + tokenSecret_) {
      return {401, "authentication failure", R"({"data":null})"};
    }
  }
  std::string path = below;
  std::map<std::string, std::string> query;
  if (size_t q = path.find('?'); q != std::string::npos) {
    query = ParsePairs(std::string_view(path).substr(q + 1));
    path.resize(q);
  }
  // The body is always parsed as form pairs; a body that is not a form yields no or meaningless
  // pairs.
  return Route(method, path, query, ParsePairs(body));
}

// Any method and path not matched below answers 404. All routing reads and changes state under one
// lock; a finished task's archive step is taken out and run afterwards under a fresh lock.
FakeProxmox::Answer FakeProxmox::Route(const std::string& method, const std::string& path,
                                       const std::map<std::string, std::string>& query,
                                       const std::map<std::string, std::string>& form) {
  auto p = SplitPath(path);
  auto notFound = [] { return Answer{404, "Not Found", R"({"data":null,"message":"no such path"})"}; };
  std::function<void()> finish;
  Answer answer = notFound();
  {
    std::lock_guard lock(mu_);
    if (method == "GET" && path == "/version") {
      answer.status = 200, answer.reason = "OK", answer.body = Data(Obj({{"version", "8.2.4"}, {"release", "8.2"}, {"repoid", "x"}}));
    } else if (method == "GET" && path == "/nodes") {
      JV::Array list;
      for (const auto& n : nodes_) {
        list.push_back(Obj({{"node", n.Name}, {"status", n.Status}, {"maxcpu", n.MaxCPU}, {"maxmem", n.MaxMem},
                            {"uptime", 100}, {"cpu", 0.25}}));
      }
      answer = {200, "OK", Data(list)};
    } else if (method == "GET" && path == "/cluster/resources") {
      std::string items;
      for (const auto& g : guests_) {
        if (!items.empty()) items += ',';
        // MaxCPUJSON and MaxMemJSON are pasted in as raw JSON, so tests can send any JSON type
        // there; the other strings go through Dump for quoting.
        items += fmt::format(R"({{"type":{},"id":{},"node":{},"vmid":{},"name":{},"status":{},"maxcpu":{},"maxmem":{},"tags":{},"template":{},"uptime":5}})",
                             Dump(g.Type), Dump(g.Type + "/" + std::to_string(g.VMID)), Dump(g.Node), g.VMID,
                             Dump(g.Name), Dump(g.Status), g.MaxCPUJSON, g.MaxMemJSON, Dump(g.Tags), g.Template);
      }
      answer = {200, "OK", "{\"data\":[" + items + "]}"};
    } else if (method == "GET" && p.size() == 5 && p[0] == "nodes" && p[4] == "config") {
      for (const auto& g : guests_) {
        if (g.Node == p[1] && g.Type == p[2] && std::to_string(g.VMID) == p[3]) {
          answer = {200, "OK", "{\"data\":" + g.ConfigJSON + "}"};
        }
      }
    } else if (method == "POST" && p.size() == 3 && p[0] == "nodes" && p[2] == "vzdump") {
      const std::string node = p[1];
      auto at = [&](const char* k) { auto it = form.find(k); return it == form.end() ? std::string() : it->second; };
      // Anything other than compress=0, mode=snapshot, remove=0, a non-empty vmid and a known
      // storage gets a 400.
      if (at("compress") != "0" || at("mode") != "snapshot" || at("remove") != "0" || at("vmid").empty() ||
          !storages_.contains(at("storage"))) {
        answer = {400, "Parameter verification failed", R"({"data":null,"errors":{"storage":"bad"}})"};
      } else {
        int64_t vmid = std::stoll(at("vmid"));
        std::string storage = at("storage");
        std::string type = "qemu";
        // The archive type defaults to qemu when no guest has this vmid; with several matches the
        // last one wins.
        for (const auto& g : guests_) {
          if (g.VMID == vmid) type = g.Type;
        }
        int64_t start = NowUnix();
        // Fields are 8-digit uppercase hex; with taskCounter_ 3 the second field is 00000FA3
        // (4003) and the third 00000003. The file name below uses the counter after the increment,
        // so the first task writes vzdump-qemu-100-1.vma for vmid 100.
        std::string upid = fmt::format("UPID:{}:{:08X}:{:08X}:{:08X}:vzdump:{}:root@pam!vantrel:", node, 4000 + taskCounter_,
                                       taskCounter_, start, vmid);
        ++taskCounter_;
        Task t;
        t.node = node;
        t.runningPolls = vzdump_.RunningPolls;
        t.exitStatus = vzdump_.ExitStatus;
        t.start = start;
        std::string file = fmt::format("vzdump-{}-{}-{}.vma", type, vmid, taskCounter_);
        std::string dir = storages_[storage].Path + "/dump";
        t.log.push_back(fmt::format("INFO: starting new backup job: vzdump {} --storage {}", vmid, storage));
        t.log.push_back(fmt::format("INFO: creating vzdump archive '{}/{}'", dir, file));
        // Two fixed lines plus filler numbered 3 up to LogLines, so LogLines 5 gives five lines
        // and any value below 3 gives two.
        for (int i = 2; i < vzdump_.LogLines; ++i) t.log.push_back(fmt::format("INFO: zeile {}", i + 1));
        if (vzdump_.WriteArchive) {
          // Copied now, so a later SetVzdump does not change what this task writes.
          VzdumpBehaviour b = vzdump_;
          t.onFinish = [this, b, storage, dir, file, vmid] {
            std::filesystem::create_directories(dir);
            int64_t size = static_cast<int64_t>(b.ArchiveContent.size());
            // With ArchiveFrom set, the file is hard-linked and its size read from the source; a
            // failed link leaves size 0.
            if (b.ArchiveFrom.empty()) {
              std::ofstream(dir + "/" + file, std::ios::binary) << b.ArchiveContent;
            } else {
              std::error_code ec;
              std::filesystem::create_hard_link(b.ArchiveFrom, dir + "/" + file, ec);
              size = ec ? 0 : static_cast<int64_t>(std::filesystem::file_size(b.ArchiveFrom, ec));
            }
            // The file is always written under dump/, while the volume id may name backup/
            // instead; the DELETE route maps that back.
            std::string volid = b.VolumeInBackupDir ? storage + ":backup/" + file : storage + ":dump/" + file;
            archives_[storage].push_back({volid, b.ArchiveCTime != 0 ? b.ArchiveCTime : NowUnix(), size, vmid});
          };
        }
        tasks_[upid] = std::move(t);
        answer = {200, "OK", Data(upid)};
      }
    } else if (method == "GET" && p.size() == 5 && p[0] == "nodes" && p[2] == "tasks" && p[4] == "status") {
      auto it = tasks_.find(p[3]);
      if (it != tasks_.end()) {
        Task& t = it->second;
        JV d = Obj({{"status", "running"}, {"type", "vzdump"}, {"node", t.node}, {"starttime", t.start}, {"upid", p[3]}});
        // RunningPolls 2 makes polls one and two report running and the third report stopped with
        // its exit status.
        if (t.runningPolls > 0) {
          --t.runningPolls;
        } else {
          if (t.onFinish) {
            // Taken out and cleared, so the archive is written only on the first stopped poll.
            finish = std::move(t.onFinish);
            t.onFinish = nullptr;
          }
          d.Set("status", "stopped");
          d.Set("exitstatus", t.exitStatus);
        }
        answer = {200, "OK", Data(d)};
      }
    } else if (method == "GET" && p.size() == 5 && p[0] == "nodes" && p[2] == "tasks" && p[4] == "log") {
      auto it = tasks_.find(p[3]);
      if (it != tasks_.end()) {
        // Start defaults to 0 and limit to 50; "n" is 1-based and "total" is the whole log.
        // Example: 120 lines with start=100 gives n 101 to 120.
        int64_t start = query.contains("start") ? std::stoll(query.at("start")) : 0;
        int64_t limit = query.contains("limit") ? std::stoll(query.at("limit")) : 50;
        JV::Array list;
        const auto& log = it->second.log;
        for (int64_t i = start; i < static_cast<int64_t>(log.size()) && i < start + limit; ++i) {
          list.push_back(Obj({{"n", i + 1}, {"t", log[static_cast<size_t>(i)]}}));
        }
        answer = {200, "OK", Dump(Obj({{"data", list}, {"total", static_cast<int64_t>(log.size())}}))};
      }
    } else if (method == "GET" && p.size() == 5 && p[0] == "nodes" && p[2] == "storage" && p[4] == "status") {
      auto it = storages_.find(p[3]);
      if (it != storages_.end()) {
        JV d = Obj({{"type", it->second.Type}, {"active", 1}, {"total", 1000}});
        if (it->second.PathInStatus) d.Set("path", it->second.Path);
        answer = {200, "OK", Data(d)};
      }
    } else if (method == "GET" && p.size() == 2 && p[0] == "storage") {
      auto it = storages_.find(p[1]);
      if (it != storages_.end()) {
        answer = {200, "OK", Data(Obj({{"storage", p[1]}, {"type", it->second.Type}, {"path", it->second.Path}, {"content", "backup"}}))};
      }
    } else if (method == "GET" && p.size() == 5 && p[0] == "nodes" && p[2] == "storage" && p[4] == "content") {
      JV::Array list;
      int64_t vmid = query.contains("vmid") ? std::stoll(query.at("vmid")) : 0;
      // An unknown storage gets an empty list, and a vmid of 0 or none lists every archive.
      for (const auto& a : archives_[p[3]]) {
        if (vmid == 0 || a.VMID == vmid) {
          list.push_back(Obj({{"volid", a.VolID}, {"ctime", a.CTime}, {"size", a.Size}, {"vmid", a.VMID}, {"format", "vma"}}));
        }
      }
      answer = {200, "OK", Data(list)};
    } else if (method == "DELETE" && p.size() == 6 && p[0] == "nodes" && p[2] == "storage" && p[4] == "content") {
      auto& list = archives_[p[3]];
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->VolID == p[5]) {
          std::string rel = it->VolID.substr(it->VolID.find(':') + 1);
          // Files always sit under dump/, so a backup/ volume id is mapped there before removal.
          if (rel.starts_with("backup/")) rel = "dump/" + rel.substr(7);
          std::filesystem::remove(storages_[p[3]].Path + "/" + rel);
          list.erase(it);
          answer = {200, "OK", Data(fmt::format("UPID:{}:00000001:00000001:{:08X}:imgdel:{}:root@pam:", p[1], NowUnix(), p[5]))};
          break;
        }
      }
    }
  }
  if (finish) {
    std::lock_guard lock(mu_);
    finish();
  }
  return answer;
}

void FakeProxmox::AddNode(Node n) {
  std::lock_guard lock(mu_);
  nodes_.push_back(std::move(n));
}
void FakeProxmox::AddGuest(GuestEntry g) {
  std::lock_guard lock(mu_);
  guests_.push_back(std::move(g));
}
void FakeProxmox::RemoveGuest(const std::string& type, int64_t vmid) {
  std::lock_guard lock(mu_);
  std::erase_if(guests_, [&](const GuestEntry& g) { return g.Type == type && g.VMID == vmid; });
}
// Replaces the config of every guest with this type and vmid; with none, nothing changes.
void FakeProxmox::SetConfig(const std::string& type, int64_t vmid, std::string json) {
  std::lock_guard lock(mu_);
  for (auto& g : guests_) {
    if (g.Type == type && g.VMID == vmid) g.ConfigJSON = json;
  }
}
// Replaces any storage already registered under the same id.
void FakeProxmox::AddStorage(const std::string& id, Storage s) {
  std::lock_guard lock(mu_);
  storages_[id] = std::move(s);
}
void FakeProxmox::AddArchive(const std::string& storage, ArchiveEntry e) {
  std::lock_guard lock(mu_);
  archives_[storage].push_back(std::move(e));
}
void FakeProxmox::SetVzdump(VzdumpBehaviour b) {
  std::lock_guard lock(mu_);
  vzdump_ = std::move(b);
}
// Appended, so scripts added earlier are matched first.
void FakeProxmox::Script(Failure f) {
  std::lock_guard lock(mu_);
  failures_.push_back(std::move(f));
}
// Requests from here on must carry the new secret.
void FakeProxmox::SetTokenSecret(std::string secret) {
  std::lock_guard lock(mu_);
  tokenSecret_ = std::move(secret);
}
// The second UPID field starts at 5000, so these differ from vzdump UPIDs, which start at 4000.
// These tasks have no finish step, so stopping writes nothing.
std::string FakeProxmox::AddTask(const std::string& node, const std::string& type, const std::string& id,
                                 int runningPolls, const std::string& exitStatus, int logLines) {
  std::lock_guard lock(mu_);
  std::string upid = fmt::format("UPID:{}:{:08X}:{:08X}:{:08X}:{}:{}:root@pam!vantrel:", node, 5000 + taskCounter_,
                                 taskCounter_, NowUnix(), type, id);
  ++taskCounter_;
  Task t;
  t.node = node;
  t.runningPolls = runningPolls;
  t.exitStatus = exitStatus;
  t.start = NowUnix();
  for (int i = 0; i < logLines; ++i) t.log.push_back(fmt::format("zeile {}", i + 1));
  tasks_[upid] = std::move(t);
  return upid;
}
std::vector<FakeProxmox::Call> FakeProxmox::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
int FakeProxmox::CallCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(calls_.size());
}
// The prefix is matched against the recorded path, which includes any query string.
int FakeProxmox::CountCalls(const std::string& method, const std::string& pathPrefix) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& c : calls_) {
    if (c.Method == method && c.Path.starts_with(pathPrefix)) ++n;
  }
  return n;
}
std::vector<FakeProxmox::ArchiveEntry> FakeProxmox::Archives(const std::string& storage) const {
  std::lock_guard lock(mu_);
  auto it = archives_.find(storage);
  return it == archives_.end() ? std::vector<ArchiveEntry>{} : it->second;
}
// Only clears the recorded calls; tasks, scripts and archives stay.
void FakeProxmox::ResetCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

}  // namespace vantrel::testing
