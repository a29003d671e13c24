#include <arpa/inet.h>
#include <poll.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "providers/proxmox/provider.h"
#include "providers/proxmox/test_support.h"
#include "testing/sshd_fixture.h"
#include "testing/wait.h"

namespace vantrel::proxmox {
namespace {

using testing::FakeProxmox;
using testing::SshdFixture;
using namespace testsupport;
namespace fs = std::filesystem;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/vantrel-archive-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Reads the stream to its end: the bytes, or the error that ended it.
Result<std::string> ReadAll(ArchiveStream& s) {
  std::string out;
  char buf[7919];
  while (true) {
    auto r = s.Read(buf, sizeof buf);
    out.append(buf, r.Bytes);
    if (r.Err) {
      if (r.Err->Is(ratelimit::ErrEndOfInput)) return out;
      return Fail(*r.Err);
    }
  }
}

std::string BigContent() {
  std::string s;
  for (int64_t i = 0; i < 300000; ++i) s += static_cast<char>((i * 7919) >> 3);
  return s;
}

TEST(VolumeIdentifiers, Forms) {
  auto ok = SplitVolumeIdentifier("  local:backup/vzdump-qemu-100.vma ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Storage, "local");
  EXPECT_EQ(ok->RelativePath, "backup/vzdump-qemu-100.vma");
  for (const char* bad : {"local", ":x", "local:", ""}) {
    auto r = SplitVolumeIdentifier(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), fmt::format("die volumenkennung \"{}\" hat nicht die form <speicher>:<pfad>", bad));
  }
  EXPECT_EQ(ArchiveFilePath("backup/a.vma"), "dump/a.vma");
  EXPECT_EQ(ShellQuote("/a/it's"), "'/a/it'\\''s'");
}

TEST(LocalTransport, StaysBeneathTheMountRootAndOpensOnlyRegularFiles) {
  TempDir dir;
  fs::create_directories(dir.path + "/store/dump");
  std::ofstream(dir.path + "/store/dump/a.vma") << "archive";
  std::ofstream(dir.path + "/secret") << "outside";
  fs::create_symlink(dir.path + "/secret", dir.path + "/store/dump/link.vma");
  fs::create_directory_symlink(dir.path, dir.path + "/store/up");
  ::mkfifo((dir.path + "/store/dump/fifo.vma").c_str(), 0600);
  auto t = NewLocalArchiveTransport({{"backup", dir.path + "//store/./"}});
  EXPECT_EQ(t->mountRoots().at("backup"), dir.path + "/store");
  auto ctx = Context::Background();

  auto s = t->OpenArchive(ctx, "pve1", "backup:dump/a.vma");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(*ReadAll(**s), "archive");
  EXPECT_TRUE((*s)->Close());

  EXPECT_EQ(t->OpenArchive(ctx, "pve1", "backup:../secret").error().Message(),
            "die volumenkennung \"backup:../secret\" fuehrt aus dem speicherverzeichnis heraus");
  EXPECT_EQ(t->OpenArchive(ctx, "pve1", "backup:dump/../../secret").error().Message(),
            "die volumenkennung \"backup:dump/../../secret\" fuehrt aus dem speicherverzeichnis heraus");
  EXPECT_EQ(t->OpenArchive(ctx, "pve1", "other:x.vma").error().Message(),
            "fuer den proxmox-speicher \"other\" ist kein lokaler pfad hinterlegt (knoten pve1). tragen sie ihn ein oder "
            "verwenden sie den ssh-zugriff");
  // Accepted by the path check, refused by the open: the root itself, links, a fifo.
  for (const char* v : {"backup:dump/..", "backup:dump/link.vma", "backup:up/secret", "backup:dump/fifo.vma"}) {
    auto r = t->OpenArchive(ctx, "pve1", v);
    ASSERT_FALSE(r) << v;
    EXPECT_TRUE(r.error().Message().starts_with("das sicherungsarchiv \"" + dir.path + "/store")) << r.error().Message();
    EXPECT_NE(r.error().Message().find("liess sich nicht oeffnen: "), std::string::npos) << r.error().Message();
  }
}

struct ArchiveFixture {
  FakeProxmox fake{kTokenID, kSecret};
  TempDir dir;
  std::string store;
  std::string content = BigContent();

  explicit ArchiveFixture(const std::string& storeDir = "") {
    store = storeDir.empty() ? dir.path + "/store" : storeDir;
    fs::create_directories(store + "/dump");
    fake.AddNode({"pve1", "online", 4, 1});
    fake.AddGuest({"qemu", 100, "pve1", "web", "running", "1", "1", "", 0, R"({"name":"web"})"});
    fake.AddStorage("backup", {store, "dir", true});
    FakeProxmox::VzdumpBehaviour b;
    b.ArchiveContent = content;
    b.RunningPolls = 2;
    fake.SetVzdump(b);
  }
  std::shared_ptr<Provider> Local(bool keep = false) {
    auto p = MakeProvider(fake, "backup", keep);
    p->SetArchiveTransport(NewLocalArchiveTransport({{"backup", store}}));
    return p;
  }
};

TEST(OpenDisk, LocalTransportDeliversTheExactArchiveAndRemovesIt) {
  ArchiveFixture f;
  auto p = f.Local();
  auto s = p->OpenDisk(Context::Background(), "qemu/100");
  ASSERT_TRUE(s) << s.error().Message();
  auto data = ReadAll(**s);
  ASSERT_TRUE(data);
  EXPECT_EQ(crypto::Sha256Hex(*data), crypto::Sha256Hex(f.content));
  ASSERT_EQ(f.fake.Archives("backup").size(), 1u);
  EXPECT_TRUE((*s)->Close());
  EXPECT_TRUE(f.fake.Archives("backup").empty());
  EXPECT_TRUE(fs::is_empty(f.store + "/dump"));
  auto posts = f.fake.Calls();
  auto vz = std::find_if(posts.begin(), posts.end(), [](const auto& c) { return c.Method == "POST"; });
  ASSERT_NE(vz, posts.end());
  EXPECT_EQ(vz->Body, "compress=0&mode=snapshot&remove=0&storage=backup&vmid=100");
}

TEST(OpenDisk, KeptArchivesStayOnCloseAndOnAFailedOpen) {
  ArchiveFixture f;
  auto p = f.Local(true);
  auto s = p->OpenDisk(Context::Background(), "qemu/100");
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->Close());
  EXPECT_EQ(f.fake.Archives("backup").size(), 1u);

  // A transport that cannot open the archive: removed unless kept.
  for (bool keep : {true, false}) {
    ArchiveFixture g;
    auto q = MakeProvider(g.fake, "backup", keep);
    q->SetArchiveTransport(NewLocalArchiveTransport({{"elsewhere", g.store}}));
    auto r = q->OpenDisk(Context::Background(), "qemu/100");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("fuer den proxmox-speicher \"backup\" ist kein lokaler pfad"));
    EXPECT_EQ(g.fake.Archives("backup").size(), keep ? 1u : 0u);
  }
}

TEST(OpenDisk, ClosingAfterTheRunEndedStillRemovesTheArchive) {
  ArchiveFixture f;
  auto p = f.Local();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto s = p->OpenDisk(ctx, "qemu/100");
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(ReadAll(**s));
  cancel();  // the backup's context ends before the stream is closed
  EXPECT_TRUE((*s)->Close());
  EXPECT_TRUE(f.fake.Archives("backup").empty());
}

TEST(OpenDisk, NeverTakesAnotherTasksArchive) {
  ArchiveFixture f;
  // Someone else's archives of the same guest: an older one, and one listed as newer.
  std::ofstream(f.store + "/dump/old.vma") << "old";
  std::ofstream(f.store + "/dump/foreign.vma") << "foreign";
  f.fake.AddArchive("backup", {"backup:dump/old.vma", 1000, 3, 100});
  f.fake.AddArchive("backup", {"backup:dump/foreign.vma", 4102444800, 7, 100});
  auto p = f.Local();
  auto s = p->OpenDisk(Context::Background(), "qemu/100");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(crypto::Sha256Hex(*ReadAll(**s)), crypto::Sha256Hex(f.content));
  EXPECT_TRUE((*s)->Close());
  auto left = f.fake.Archives("backup");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].VolID, "backup:dump/old.vma");
  EXPECT_EQ(left[1].VolID, "backup:dump/foreign.vma");
  EXPECT_TRUE(fs::exists(f.store + "/dump/old.vma"));

  // A task that left no archive of its own: the older one is not taken for it.
  FakeProxmox::VzdumpBehaviour none;
  none.WriteArchive = false;
  f.fake.SetVzdump(none);
  auto r = p->OpenDisk(Context::Background(), "qemu/100");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "die proxmox-sicherung von 100 meldete erfolg, auf backup liegt aber kein archiv");
  EXPECT_EQ(f.fake.Archives("backup").size(), 2u);
}

TEST(OpenDisk, FailuresBeforeTheArchive) {
  ArchiveFixture f;
  auto none = MakeProvider(f.fake);
  auto r = none->OpenDisk(Context::Background(), "qemu/100");
  EXPECT_TRUE(r.error().Is(ErrNoArchiveTransport));
  EXPECT_EQ(r.error().Message(),
            "es ist kein zugriffsweg auf die sicherungsarchive des knotens eingerichtet: ohne ihn lässt sich der inhalt der "
            "platten nicht lesen");
  auto p = f.Local();
  EXPECT_TRUE(p->OpenDisk(Context::Background(), "qemu/100", ArchiveRange{0, 10}).error().Is(providers::ErrNotSupported));
  EXPECT_TRUE(p->OpenDisk(Context::Background(), "qemu/404").error().Is(providers::ErrGuestNotFound));
  auto blank = MakeProvider(f.fake, "  ");
  blank->SetArchiveTransport(NewLocalArchiveTransport({{"backup", f.store}}));
  EXPECT_EQ(blank->OpenDisk(Context::Background(), "qemu/100").error().Message(),
            "es wurde kein speicher für die proxmox-sicherungsarchive angegeben");

  FakeProxmox::VzdumpBehaviour failing;
  failing.ExitStatus = "job errors";
  failing.LogLines = 40;
  failing.WriteArchive = false;
  f.fake.SetVzdump(failing);
  auto failed = p->OpenDisk(Context::Background(), "qemu/100");
  ASSERT_FALSE(failed);
  const auto* task = failed.error().As<TaskFailedError>();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->LogTail.size(), 25u);
  EXPECT_EQ(task->LogTail.back(), "INFO: zeile 40");
  EXPECT_TRUE(failed.error().Message().starts_with("die proxmox-aufgabe UPID:pve1:"));
}

struct SSHFixture {
  SshdFixture sshd;
  std::unique_ptr<ArchiveFixture> f;
  SSHFixture() {
    if (!sshd.error().empty()) return;
    f = std::make_unique<ArchiveFixture>(sshd.Dir() + "/store");
  }
  SSHTransportOptions Options(std::string fingerprint = "") {
    SSHTransportOptions o;
    o.Username = sshd.Username();
    o.Port = sshd.Port();
    o.PrivateKeyPEM = sshd.ClientPrivateKeyPEM();
    o.HostKeyFingerprints = {{"127.0.0.1", fingerprint.empty() ? sshd.HostKeyFingerprint() : fingerprint}};
    return o;
  }
};

#define REQUIRE_SSHD(fx)                                                   \
  if (!(fx).sshd.error().empty()) {                                        \
    if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") { \
      FAIL() << (fx).sshd.error();                                         \
    }                                                                      \
    GTEST_SKIP() << (fx).sshd.error();                                     \
  }

TEST(SSHTransport, StreamsTheExactArchiveInTheRealClusterFormsAndRemovesIt) {
  SSHFixture x;
  REQUIRE_SSHD(x);
  auto& fake = x.f->fake;
  // The node is reached by its name; here the loopback address.
  FakeProxmox::VzdumpBehaviour b;
  b.ArchiveContent = x.f->content;
  b.VolumeInBackupDir = true;
  b.ExitStatus = "WARNINGS: 1";
  fake.SetVzdump(b);
  fake.AddStorage("backup", {x.f->store, "dir", false});
  fake.AddGuest({"qemu", 101, "127.0.0.1", "db", "running", "1", "1", "", 0, "{}"});
  auto p = MakeProvider(fake);
  auto t = NewSSHArchiveTransport(p.get(), x.Options());
  ASSERT_TRUE(t) << t.error().Message();
  p->SetArchiveTransport(*t);
  auto s = p->OpenDisk(Context::Background(), "qemu/101");
  ASSERT_TRUE(s) << s.error().Message();
  auto data = ReadAll(**s);
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(crypto::Sha256Hex(*data), crypto::Sha256Hex(x.f->content));
  EXPECT_TRUE(fake.Archives("backup")[0].VolID.starts_with("backup:backup/"));
  EXPECT_TRUE((*s)->Close());
  EXPECT_TRUE(fake.Archives("backup").empty());
  EXPECT_GE(fake.CountCalls("GET", "/storage/backup"), 1);  // the path came from the configuration
}

TEST(SSHTransport, RemoteFailuresHostKeysAndPaths) {
  SSHFixture x;
  REQUIRE_SSHD(x);
  auto p = MakeProvider(x.f->fake);
  auto ctx = Context::Background();
  auto open = [&](SSHTransportOptions o, const std::string& volume) {
    auto t = NewSSHArchiveTransport(p.get(), std::move(o));
    EXPECT_TRUE(t) << t.error().Message();
    return (*t)->OpenArchive(ctx, "127.0.0.1", volume);
  };
  std::string quoted = x.f->store + "/dump/it's here.vma";
  std::ofstream(quoted) << "quoted";

  // Fingerprint forms: prefix and padding do not matter, letter case does.
  std::string fp = x.sshd.HostKeyFingerprint();
  for (const std::string& form : {fp, fp.substr(7) + "="}) {
    auto s = open(x.Options(form), "backup:dump/it's here.vma");
    ASSERT_TRUE(s) << form << ": " << s.error().Message();
    EXPECT_EQ(*ReadAll(**s), "quoted");
    EXPECT_TRUE((*s)->Close());
  }
  std::string flipped = fp;
  for (size_t i = 7; i < flipped.size(); ++i) {
    if (std::isalpha(static_cast<unsigned char>(flipped[i]))) {
      flipped[i] = std::islower(static_cast<unsigned char>(flipped[i])) ? std::toupper(flipped[i]) : std::tolower(flipped[i]);
      break;
    }
  }
  auto wrong = open(x.Options(flipped), "backup:dump/x.vma");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            fmt::format("die ssh-anmeldung an \"127.0.0.1\" schlug fehl: der wirtsschluessel von \"127.0.0.1:{}\" stimmt "
                        "nicht mit dem hinterlegten fingerabdruck ueberein (erwartet {}, erhalten {})",
                        x.sshd.Port(), flipped.substr(7), fp.substr(7)));

  auto missing = open(x.Options(), "backup:dump/none.vma");
  ASSERT_TRUE(missing) << missing.error().Message();
  auto r = ReadAll(**missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), fmt::format("das lesen von \"{0}/dump/none.vma\" brach auf dem knoten ab: cat: "
                                             "{0}/dump/none.vma: No such file or directory",
                                             x.f->store));
  EXPECT_TRUE((*missing)->Close()) << "the read reported the failure already";

  EXPECT_EQ(open(x.Options(), "backup:dump/../../etc/passwd").error().Message(),
            "die volumenkennung \"backup:dump/../../etc/passwd\" fuehrt aus dem speicherverzeichnis heraus");
  auto other = x.Options();
  other.HostKeyFingerprints = {{"pve9", fp}};
  EXPECT_EQ(open(other, "backup:dump/x.vma").error().Message(),
            "fuer den knoten \"127.0.0.1\" ist kein fingerabdruck des wirtsschluessels hinterlegt. ohne ihn liesse sich "
            "ein zwischenangriff nicht erkennen");
  auto badKey = x.Options();
  badKey.PrivateKeyPEM = "-----BEGIN OPENSSH PRIVATE KEY-----\nnope\n-----END OPENSSH PRIVATE KEY-----\n";
  EXPECT_TRUE(open(badKey, "backup:dump/x.vma").error().Message().starts_with("der private schluessel liess sich nicht lesen: "));
}

TEST(SSHTransport, AStalledTransferEndsWithTheCallersCancellation) {
  SSHFixture x;
  REQUIRE_SSHD(x);
  std::string fifo = x.f->store + "/dump/stalled.vma";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto p = MakeProvider(x.f->fake);
  auto t = *NewSSHArchiveTransport(p.get(), x.Options());
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto s = t->OpenArchive(ctx, "127.0.0.1", "backup:dump/stalled.vma");
  ASSERT_TRUE(s) << s.error().Message();
  // The cancellation comes once the transfer is stalled: the remote cat holds the FIFO open (a
  // writer that never writes keeps it waiting) and the reader sleeps in its read.
  const pid_t reader = ::gettid();
  std::atomic<bool> reading{false};
  int writer = -1;
  std::thread canceller([&, cancel = cancel] {
    const bool stalled = vantrel::testing::WaitUntil([&] {
      if (writer < 0) writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return writer >= 0 && reading && vantrel::testing::ThreadSleeps(reader);
    });
    EXPECT_TRUE(stalled) << "the remote cat never opened the FIFO, or the read never waited";
    cancel();
  });
  char buf[64];
  reading = true;
  auto r = (*s)->Read(buf, sizeof buf);  // the remote cat never writes
  canceller.join();
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(r.Err->Is(ErrCanceled)) << r.Err->Message();
  EXPECT_TRUE((*s)->Close());
  // Let the remote cat go.
  if (writer < 0) writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
}

TEST(SSHTransport, AFloodOfErrorOutputIsCappedAndStillDrained) {
  SSHFixture x;
  REQUIRE_SSHD(x);
  // The key may only run a command that writes 4 MB to standard error and fails, whatever was asked.
  std::string keys = x.sshd.Dir() + "/authorized_keys";
  std::string line;
  std::getline(std::ifstream(keys), line);
  std::ofstream(keys, std::ios::trunc) << "command=\"head -c 4000000 /dev/zero | tr -c e e >&2; exit 3\" " << line << "\n";
  auto p = MakeProvider(x.f->fake);
  auto t = *NewSSHArchiveTransport(p.get(), x.Options());
  auto s = t->OpenArchive(Context::Background(), "127.0.0.1", "backup:dump/a.vma");
  ASSERT_TRUE(s) << s.error().Message();
  auto r = ReadAll(**s);  // ends: the error output is read on, only not kept
  ASSERT_FALSE(r);
  std::string prefix = fmt::format("das lesen von \"{}/dump/a.vma\" brach auf dem knoten ab: ", x.f->store);
  const std::string& msg = r.error().Message();
  ASSERT_TRUE(msg.starts_with(prefix)) << msg.substr(0, 200);
  EXPECT_EQ(msg.size() - prefix.size(), 64u * 1024);
  EXPECT_EQ(msg.find_first_not_of('e', prefix.size()), std::string::npos);
}

struct FixedResolver final : StoragePathResolver {
  explicit FixedResolver(std::string d) : dir(std::move(d)) {}
  Result<std::string> StoragePath(const Context&, const std::string&, const std::string&) override { return dir; }
  std::string dir;
};

std::string FreshPrivateKeyPEM() {
  ssh_key key = nullptr;
  char* pem = nullptr;
  EXPECT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key), SSH_OK);
  EXPECT_EQ(ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &pem), SSH_OK);
  std::string out = pem != nullptr ? pem : "";
  ssh_string_free_char(pem);
  ssh_key_free(key);
  return out;
}

// A peer that takes the connection and never speaks: the kernel completes the TCP handshake from
// the backlog, no SSH banner ever comes.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  SilentListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listener: " << std::strerror(errno);
    }
    port = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

// Runs the open on a thread of its own; a generous guard, far beyond the bound under test, only
// tells "returns" from "hangs until some other limit".
template <typename F>
std::optional<Result<std::unique_ptr<ArchiveStream>>> ReturnsWithin(std::chrono::seconds guard, F open) {
  auto done = std::async(std::launch::async, open);
  if (done.wait_for(guard) != std::future_status::ready) {
    ADD_FAILURE() << "the open did not return within " << guard.count() << " s";
    done.wait();
    return std::nullopt;
  }
  return done.get();
}

TEST(SSHTransport, ASilentPeerEndsWithinTheDialTimeoutOrOnCancellation) {
  SilentListener peer;
  TempDir dir;
  FixedResolver resolver(dir.path);
  SSHTransportOptions o{"root", peer.port, FreshPrivateKeyPEM(), {{"127.0.0.1", "SHA256:x"}}, {}};

  o.DialTimeout = std::chrono::milliseconds(200);
  auto t = *NewSSHArchiveTransport(&resolver, o);
  auto timedOut = ReturnsWithin(std::chrono::seconds(8), [&] {
    return t->OpenArchive(Context::Background(), "127.0.0.1", "backup:dump/a.vma");
  });
  ASSERT_TRUE(timedOut);
  ASSERT_FALSE(*timedOut);
  EXPECT_TRUE(timedOut->error().Message().starts_with("die ssh-anmeldung an \"127.0.0.1\" schlug fehl: "))
      << timedOut->error().Message();

  o.DialTimeout = {};  // the default 30 s: only the cancellation ends the wait
  auto patient = *NewSSHArchiveTransport(&resolver, o);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The first open's connection may still sit in the backlog; clear it, so that the wait below
  // sees this open's connection.
  for (pollfd p{.fd = peer.fd, .events = POLLIN, .revents = 0}; ::poll(&p, 1, 0) > 0; p.revents = 0) {
    const int c = ::accept(peer.fd, nullptr, nullptr);
    if (c < 0) break;
    ::close(c);
  }
  // The cancellation comes once the connection waits in the peer's backlog for a banner.
  std::thread canceller([&, cancel = cancel] {
    EXPECT_TRUE(vantrel::testing::WaitUntil([&] {
      pollfd p{.fd = peer.fd, .events = POLLIN, .revents = 0};
      return ::poll(&p, 1, 0) > 0;
    })) << "the open never connected";
    cancel();
  });
  auto canceled = ReturnsWithin(std::chrono::seconds(8), [&, ctx = ctx] {
    return patient->OpenArchive(ctx, "127.0.0.1", "backup:dump/a.vma");
  });
  canceller.join();
  ASSERT_TRUE(canceled);
  ASSERT_FALSE(*canceled);
  EXPECT_TRUE(canceled->error().Is(ErrCanceled)) << canceled->error().Message();
  // The connection sits in the backlog once the kernel has completed it, which may be a moment
  // before the dial returns: the cancellation then ends the dial rather than the wait for a banner.
  const std::string& message = canceled->error().Message();
  EXPECT_TRUE(message.starts_with("die ssh-anmeldung an \"127.0.0.1\" schlug fehl: ") ||
              message.starts_with("der knoten \"127.0.0.1\" ist ueber ssh nicht erreichbar: "))
      << message;
}

TEST(SSHTransport, ConstructionChecks) {
  SSHTransportOptions o{"root", 0, "key", {{"n", "fp"}}, {}};
  StoragePathResolver* none = nullptr;
  ArchiveFixture f;
  auto p = MakeProvider(f.fake);
  struct Case {
    std::function<void(SSHTransportOptions&)> change;
    StoragePathResolver* resolver;
    std::string err;
  };
  std::vector<Case> cases = {
      {[](auto& x) { x.Username = " "; }, p.get(), "fuer den ssh-zugriff fehlt das anmeldekonto"},
      {[](auto& x) { x.PrivateKeyPEM.clear(); }, p.get(), "fuer den ssh-zugriff fehlt der private schluessel"},
      {[](auto& x) { x.HostKeyFingerprints.clear(); }, p.get(),
       "fuer den ssh-zugriff fehlen die fingerabdruecke der wirtsschluessel. ohne sie liesse sich ein zwischenangriff "
       "nicht erkennen"},
      {[](auto&) {}, none, "fuer den ssh-zugriff fehlt die aufloesung der speicherpfade"},
  };
  for (const auto& c : cases) {
    auto opts = o;
    c.change(opts);
    auto t = NewSSHArchiveTransport(c.resolver, opts);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), c.err);
  }
  EXPECT_TRUE(NewSSHArchiveTransport(p.get(), o));
}

TEST(StoragePath, DirectoryOrAClearRefusal) {
  ArchiveFixture f;
  f.fake.AddStorage("lvm", {"", "lvmthin", false});
  auto p = MakeProvider(f.fake);
  EXPECT_EQ(*p->StoragePath(Context::Background(), "pve1", "backup"), f.store);
  EXPECT_EQ(p->StoragePath(Context::Background(), "pve1", "lvm").error().Message(),
            "der speicher \"lvm\" auf knoten \"pve1\" ist vom typ \"lvmthin\" und stellt kein verzeichnis bereit. "
            "sicherungsarchive lassen sich von dort nicht als datei lesen; waehlen sie einen verzeichnisbasierten speicher "
            "(dir, nfs, cifs) fuer die proxmox-sicherungen");
  EXPECT_TRUE(p->StoragePath(Context::Background(), "pve1", "nosuch").error().Message().starts_with(
      "der speicher \"nosuch\" auf knoten \"pve1\" war nicht abrufbar: proxmox meldete 404"));
}

}  // namespace
}  // namespace vantrel::proxmox
