/*
 * Tests for the HTTP server run a real server on loopback and talk to it with raw request text.
 * They check the status, body and headers of each answer, whether the connection was closed, and
 * which lines reached the captured log. Most tests build a RunningServer from a handler and a
 * tuned HTTPConfig and connect with Client. ContextProbe and HeldHandler keep a request inside its
 * handler, so cancellation, pipelining, the write time-out and shutdown draining can be watched
 * while it runs. The TLS fixture creates two self-signed key pairs once per suite and repeats the
 * plain-connection checks over TLS 1.2 and 1.3.
 */
#include "httpserver/server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "httpserver/middleware.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "httpserver/test_fixture.h"
#include "testing/wait.h"

namespace vantrel::httpserver {
namespace {

using namespace testing;

// Handler for tests that only exercise the transport: every request, whatever its method or path,
// gets the five-byte text body, which the HEAD test expects as its Content-Length.
Handler Hello() {
  return [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/plain");
    w.Write("hallo");
  };
}

// Scans the kernel's per-process status file for the "Threads:" line and returns its number; -1
// when no such line is found.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // substr(8) drops exactly the eight characters of "Threads:", and std::stoi skips the
    // whitespace before the digits.
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

using ServerTest = LoggingTest;

TEST_F(ServerTest, BindsAtConstructionAndRefusesATakenAddress) {
  auto first = NewServer(Hello(), logger, TestHTTPConfig());
  ASSERT_TRUE(first) << first.error().Message();
  std::string address = (*first)->Address();
  EXPECT_TRUE(address.starts_with("127.0.0.1:"));
  EXPECT_NE(address, "127.0.0.1:0");
  EXPECT_FALSE((*first)->UsesTLS());

  // The second server asks for the exact address the first one still holds, so NewServer itself
  // must fail, before any Serve call.
  config::HTTPConfig same = TestHTTPConfig();
  same.ListenAddress = address;
  auto second = NewServer(Hello(), logger, same);
  ASSERT_FALSE(second);
  // The operating system's text, introduced in German.
  EXPECT_EQ(second.error().Message(),
            "HTTP-Adresse \"" + address +
                "\" konnte nicht gebunden werden: der Port ist belegt oder nicht erlaubt; das Betriebssystem meldet: "
                "Address already in use");
  // An address without ":PORT" gets its own message naming the missing port instead of the
  // operating system's text.
  same.ListenAddress = "127.0.0.1";
  auto portless = NewServer(Hello(), logger, same);
  ASSERT_FALSE(portless);
  EXPECT_EQ(portless.error().Message(),
            "HTTP-Adresse \"127.0.0.1\" konnte nicht gebunden werden: in der Adresse fehlt der Port (Form HOST:PORT)");

  // Clients may connect before serving starts; they are answered once it does.
  Client early(address);
  // The request is only written here; its answer can come only once Serve runs on the thread
  // below.
  ASSERT_TRUE(early.Send(BuildRequest("GET", "/")));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Serve blocks until ctx ends, so it runs on its own thread. The init-capture copies ctx into
  // the lambda, and the EXPECT checks that a cancelled Serve returns success.
  std::thread serving([&, ctx = ctx] { EXPECT_TRUE((*first)->Serve(ctx)); });
  auto res = early.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hallo");
  // Cancelling ends ctx, which starts the shutdown inside Serve; join waits for Serve to return.
  cancel();
  serving.join();

  // One Serve gives exactly one start line, carrying the bound address and component "http".
  auto started = log->WithMessage("http server gestartet");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(testing::Text(started[0], "address"), address);
  EXPECT_EQ(testing::Text(started[0], "component"), "http");
}

TEST_F(ServerTest, KeepsConnectionsAliveAndAnswersHeadWithoutBody) {
  RunningServer server(Hello(), logger, TestHTTPConfig());
  Client c(server.Address());
  for (int i = 0; i < 3; ++i) {
    auto res = c.Do(BuildRequest("GET", "/x"));
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "hallo");
    EXPECT_FALSE(res->Header("Date").empty());
  }
  // The HEAD answer announces the 5 bytes a GET would carry; the GET that follows on the same
  // connection shows that no body bytes were sent between the two answers.
  auto head = c.Do(BuildRequest("HEAD", "/x"), /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), "5");
  // The next answer on the same connection starts right after the HEAD answer's headers.
  auto after = c.Do(BuildRequest("GET", "/x"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "hallo");
}

// Each time-out closes the connection without an answer when the client or the handler is too
// slow; the client only waits for the close.
TEST_F(ServerTest, TimeoutsCloseTheConnection) {
  // Each case sets one or two time-outs, optionally gets one request answered, then sends an
  // incomplete request or nothing and waits for the close.
  struct Case {
    std::string name;
    // A plain function pointer works because none of the table's lambdas capture anything.
    void (*tune)(config::HTTPConfig&);
    std::string first_request;  // answered before the slow part, when not empty
    // Never completed by the client; empty means the client sends nothing more and stays idle.
    std::string slow_part;
  };
  // "header" omits the blank line that ends the header. "read" sends complete headers but 10 of
  // 100 body bytes. The last case expects a close although ReadHeaderTimeout is 30 s, so the 100
  // ms IdleTimeout must govern the wait between requests.
  const std::vector<Case> cases = {
      {"header", [](config::HTTPConfig& c) { c.ReadHeaderTimeout = std::chrono::milliseconds(100); },
       "", "GET /x HTTP/1.1\r\nHost: test\r\n"},
      {"read", [](config::HTTPConfig& c) { c.ReadTimeout = std::chrono::milliseconds(150); }, "",
       "POST /x HTTP/1.1\r\nHost: test\r\nContent-Length: 100\r\n\r\n0123456789"},
      {"idle", [](config::HTTPConfig& c) { c.IdleTimeout = std::chrono::milliseconds(100); },
       BuildRequest("GET", "/x"), ""},
      {"idle after header timeout", [](config::HTTPConfig& c) {
         c.IdleTimeout = std::chrono::milliseconds(100);
         c.ReadHeaderTimeout = std::chrono::seconds(30);
       },
       BuildRequest("GET", "/x"), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::HTTPConfig cfg = TestHTTPConfig();
    tc.tune(cfg);
    RunningServer server(Hello(), logger, cfg);
    Client c(server.Address());
    if (!tc.first_request.empty()) {
      auto res = c.Do(tc.first_request);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
    }
    if (!tc.slow_part.empty()) {
      ASSERT_TRUE(c.Send(tc.slow_part));
    }
    // No answer is expected: a time-out ends the connection silently, unlike the refusals further
    // down, which send an error envelope.
    EXPECT_FALSE(c.Read());
  }
}

// Holds every request until Release() or the end of its context, then answers its path, and
// counts the requests whose context had ended.
class ContextProbe {
 public:
  // OnDone is registered before the wait, so a context ending while the handler blocks wakes the
  // condition variable. The callback holds its own shared_ptr to the flag, which keeps the flag
  // valid whichever side finishes last.
  Handler Holding() {
    return [this](ResponseWriter& w, Request& r) {
      auto ended = std::make_shared<bool>(false);
      CallbackHandle on_done = r.Context().OnDone([this, ended] {
        std::lock_guard lock(mutex_);
        *ended = true;
        cv_.notify_all();
      });
      {
        std::unique_lock lock(mutex_);
        ++entered_;
        cv_.notify_all();
        // The wait ends on Release or on the context ending. An ended context is counted in
        // cancelled_, every request in finished_, and both are updated under the lock before the
        // answer is written.
        cv_.wait(lock, [&] { return released_ || *ended; });
        if (*ended) ++cancelled_;
        ++finished_;
        cv_.notify_all();
      }
      // Echoing the path lets the pipelining checks tell the answers apart.
      w.Write(r.Path());
    };
  }
  // Each waits at most a generous minute so that a fault fails the test instead of hanging it.
  bool AwaitEntered(int n) { return Await([&] { return entered_ >= n; }); }
  bool AwaitFinished(int n) { return Await([&] { return finished_ >= n; }); }
  // released_ is never reset, so after one Release every later request through Holding passes
  // straight through; the pipelining check relies on this for its later requests.
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  int Cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  // wait_for with a predicate returns the predicate's last value, so false means 60 seconds passed
  // without the condition.
  template <class Pred>
  bool Await(Pred pred) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), pred);
  }
  // mutex_ guards the four fields below, and cv_ is notified after every change to them.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  int entered_ = 0;
  int finished_ = 0;
  int cancelled_ = 0;
};

// A client that goes away while its request is handled ends the request's context.
void ExpectContextEndsWhenTheClientLeaves(logging::Logger logger, const config::HTTPConfig& cfg,
                                          std::optional<TLSRange> tls) {
  ContextProbe probe;
  RunningServer server(probe.Holding(), logger, cfg);
  // The Client lives on the heap so reset() can close the connection while the handler is still
  // waiting.
  auto c = std::make_unique<Client>(server.Address(), tls);
  ASSERT_TRUE(c->Connected());
  ASSERT_TRUE(c->Send(BuildRequest("GET", "/lang")));
  ASSERT_TRUE(probe.AwaitEntered(1));
  // Closing the socket mid-request must cancel the context, which wakes the probe and counts
  // exactly one cancellation.
  c.reset();
  ASSERT_TRUE(probe.AwaitFinished(1));
  EXPECT_EQ(probe.Cancelled(), 1);
  // Releasing after the cancelled request has finished leaves no handler waiting, so Stop can
  // report a completed drain.
  probe.Release();
  EXPECT_TRUE(server.Stop());
}

// A pipelined request that arrives while the one before it is handled is kept for its turn and
// does not end the first one's context; it may arrive in parts, before and after the answer.
void ExpectPipelinedRequestIsAnswered(logging::Logger logger, const config::HTTPConfig& cfg,
                                      std::optional<TLSRange> tls) {
  ContextProbe probe;
  RunningServer server(probe.Holding(), logger, cfg);
  Client c(server.Address(), tls);
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send(BuildRequest("GET", "/erste")));
  ASSERT_TRUE(probe.AwaitEntered(1));
  std::string second = BuildRequest("GET", "/zweite");
  // Only 10 bytes of the second request arrive while the first is held. The server must keep them
  // without ending the first request's context.
  ASSERT_TRUE(c.Send(second.substr(0, 10)));
  probe.Release();
  auto first = c.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "/erste");
  // The rest of the second request arrives after the first answer and must be joined with the 10
  // bytes kept earlier.
  ASSERT_TRUE(c.Send(second.substr(10)));
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "/zweite");
  // Two whole requests in one write.
  auto third = c.Do(BuildRequest("GET", "/dritte") + BuildRequest("GET", "/vierte"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, "/dritte");
  auto fourth = c.Read();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->body, "/vierte");
  // None of the contexts ended, so bytes arriving during a handler are not mistaken for the client
  // leaving.
  EXPECT_EQ(probe.Cancelled(), 0);
  EXPECT_TRUE(server.Stop());
}

TEST_F(ServerTest, ClientLeavingEndsTheRequestContext) {
  ExpectContextEndsWhenTheClientLeaves(logger, TestHTTPConfig(), std::nullopt);
}

TEST_F(ServerTest, PipelinedRequestArrivingDuringTheHandlerIsAnswered) {
  ExpectPipelinedRequestIsAnswered(logger, TestHTTPConfig(), std::nullopt);
}

TEST_F(ServerTest, WriteTimeoutCoversTheHandler) {
  config::HTTPConfig cfg = TestHTTPConfig();
  // WriteTimeout counts the handler's time, so a held handler that has not written yet makes the
  // server drop the connection with no answer.
  cfg.WriteTimeout = std::chrono::milliseconds(100);
  HeldHandler held;
  RunningServer server(held.Answering("zu spät"), logger, cfg);
  Client c(server.Address());
  ASSERT_TRUE(c.Send(BuildRequest("GET", "/slow")));
  EXPECT_FALSE(c.Read());
  // The server is destroyed at the end of scope, and destruction waits for running handlers, so
  // the held handler must be released first.
  held.Release();
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndReportsSuccess) {
  RunningServer server(Hello(), logger, TestHTTPConfig());
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Client>(server.Address()));
    ASSERT_TRUE(idle.back()->Do(BuildRequest("GET", "/x")));
  }
  // A connection that never sent a request has nothing in progress and must be closed by the
  // shutdown like the idle keep-alive ones.
  Client never_sent(server.Address());
  ASSERT_TRUE(never_sent.Connected());

  Status st = server.Stop();
  EXPECT_TRUE(st) << st.error().Message();
  for (auto& c : idle) EXPECT_TRUE(c->WaitClosed());
  EXPECT_TRUE(never_sent.WaitClosed());
  EXPECT_EQ(log->WithMessage("http server wird beendet").size(), 1u);
  EXPECT_EQ(log->WithMessage("http server beendet").size(), 1u);
}

TEST_F(ServerTest, RequestInProgressIsFinishedDuringShutdownAndItsConnectionClosed) {
  HeldHandler held;
  RunningServer server(held.Answering("fertig"), logger, TestHTTPConfig());
  Client c(server.Address());
  ASSERT_TRUE(c.Send(BuildRequest("GET", "/x")));
  held.AwaitEntered();
  // Stop blocks until the held request finishes, so it runs asynchronously. The loop waits for the
  // shutdown log line so that Release comes only after the shutdown has begun.
  std::future<Status> stopped = std::async(std::launch::async, [&] { return server.Stop(); });
  // The shutdown waits for the request; let it finish.
  while (log->WithMessage("http server wird beendet").empty()) std::this_thread::yield();
  held.Release();
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "fertig");
  // An answer given during shutdown carries Connection: close, and the server closes the
  // connection afterwards instead of keeping it alive.
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
  Status st = stopped.get();
  EXPECT_TRUE(st) << st.error().Message();
}

TEST_F(ServerTest, HandlerOutlivingTheShutdownTimeoutGivesTheDrainError) {
  config::HTTPConfig cfg = TestHTTPConfig();
  // The handler stays held through Stop, so the 200 ms drain runs out. The error wraps the
  // deadline error, matched by both text and Is, and no completion line is logged.
  cfg.ShutdownTimeout = std::chrono::milliseconds(200);
  HeldHandler held;
  RunningServer server(held.Answering("zu spät"), logger, cfg);
  Client c(server.Address());
  ASSERT_TRUE(c.Send(BuildRequest("GET", "/x")));
  held.AwaitEntered();

  Status st = server.Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "http server konnte nicht geordnet beendet werden: context deadline exceeded");
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(log->WithMessage("http server beendet").empty());
  // Released after the failed Stop so the handler can return before the server's destruction waits
  // for it.
  held.Release();
}

TEST_F(ServerTest, ThousandIdleKeepAliveConnectionsHoldNoThreads) {
  // Both ends of every connection live in this process, so 1000 connections need about 2000
  // descriptors. The soft limit is raised toward 4096, capped by the hard limit, and the test
  // stops if the result is under 2100.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4096) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  ASSERT_GE(lim.rlim_cur, 2100u) << "the test needs 2 descriptors per connection";

  RunningServer server(Hello(), logger, TestHTTPConfig());
  constexpr int kConnections = 1000;
  std::vector<std::unique_ptr<Client>> clients;
  // Each connection completes one request first, so all of them are idle keep-alive connections
  // when the threads are counted.
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Client>(server.Address()));
    auto res = clients.back()->Do(BuildRequest("GET", "/x"));
    ASSERT_TRUE(res) << i;
  }
  // All 1000 are open and idle; the process has a handful of threads, not one per connection.
  EXPECT_LT(ThreadCount(), 100);
  // A second round on the same connections shows they stayed open and usable while idle.
  for (int i = 0; i < kConnections; ++i) {
    auto res = clients[i]->Do(BuildRequest("GET", "/x"));
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->body, "hallo");
  }
  EXPECT_TRUE(server.Stop());
}

struct NameBody {
  std::string name;
};
// The pointer argument only selects this overload by type. It lists NameBody's single JSON field
// for decodeJSONBody.
inline auto JsonFields(const NameBody*) {
  return std::make_tuple(json::Field("name", &NameBody::name));
}

TEST_F(ServerTest, BodyLimitIsAnsweredByTheDecoder) {
  config::HTTPConfig cfg = TestHTTPConfig();
  cfg.MaxRequestBodyBytes = 1024;
  // The handler decodes the body into NameBody and answers the name's length. Errors go through
  // WriteError, and the global middleware is built from the same cfg.
  RunningServer server(
      Chain(
          [this](ResponseWriter& w, Request& r) {
            NameBody body;
            auto err = decodeJSONBody(r, body);
            if (err) {
              WriteError(w, r, logger, *err);
              return;
            }
            WriteSuccess(w, r, 200, static_cast<int64_t>(body.name.size()));
          },
          buildGlobalMiddleware(cfg, logger)),
      logger, cfg);

  // The fixed parts {"name":" and "} take 9 + 2 = 11 bytes. So body_of(1024) is exactly the
  // 1024-byte limit and is accepted, and body_of(1025) is one byte over and becomes 413.
  auto body_of = [](size_t total) {
    // {"name":"xxx…"} with exactly `total` bytes.
    return R"({"name":")" + std::string(total - 11, 'x') + R"("})";
  };
  Client c(server.Address());
  auto exact = c.Do(BuildRequest("POST", "/x", {}, body_of(1024)));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->status, 200) << exact->body;

  auto over = c.Do(BuildRequest("POST", "/x", {}, body_of(1025)));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_NE(over->body.find(R"("code":"PAYLOAD_TOO_LARGE","message":"Die Anfrage ist zu groß.")"),
            std::string::npos)
      << over->body;

  // A body far beyond the limit is not read into memory, yet the client still gets the answer.
  Client big(server.Address());
  // 4 << 20 is a 4 MiB body. The server answers 413 and closes while the client may still be
  // writing, so the send runs on its own thread and its result is ignored.
  std::thread sender([&] { big.Send(BuildRequest("POST", "/x", {}, body_of(4 << 20))); });
  auto huge = big.Read();
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 413);
  EXPECT_TRUE(big.WaitClosed());
  sender.join();
}

// Only /boom throws. Its connection gets no answer, the log records the panic line with the
// exception text at error level, and a new connection is still served.
TEST_F(ServerTest, ExceptionEscapingTheHandlerDropsTheConnectionAndIsLogged) {
  RunningServer server(
      [](ResponseWriter& w, Request& r) {
        if (r.Path() == "/boom") throw std::runtime_error("kaputt");
        w.Write("weiter");
      },
      logger, TestHTTPConfig());
  Client c(server.Address());
  ASSERT_TRUE(c.Send(BuildRequest("GET", "/boom")));
  EXPECT_FALSE(c.Read());
  bool logged = false;
  for (const auto& line : log->Lines()) {
    logged = logged || (line.find("http: panic serving") != std::string::npos &&
                        line.find("kaputt") != std::string::npos &&
                        line.find(R"("level":"ERROR")") != std::string::npos);
  }
  EXPECT_TRUE(logged);
  // The server keeps serving.
  Client next(server.Address());
  auto res = next.Do(BuildRequest("GET", "/x"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "weiter");
}

// The exact error body of a refused request; doubled braces are fmt's escape for a literal brace,
// and request_id is expected to be the empty string.
std::string Envelope(std::string_view code, std::string_view message) {
  return fmt::format(R"({{"error":{{"code":"{}","message":"{}","request_id":""}}}})", code, message);
}

// The bool result of the comparison adds 0 or 1 per line.
size_t LinesWith(const CapturedLog& log, std::string_view text) {
  size_t n = 0;
  for (const auto& line : log.Lines()) n += line.find(text) != std::string::npos;
  return n;
}

TEST_F(ServerTest, RequestsThatCannotBeReadAreRefusedAndOnlyTheirConnectionEnds) {
  RunningServer server([](ResponseWriter& w, Request& r) { w.Write("echo:" + r.Body()); }, logger,
                       TestHTTPConfig());
  // Longer than a field Beast can store (64 KiB), far below the header limit.
  const std::string big(70000, 'x');
  // The header lacks its closing blank line, so each chunked case starts with "\r\n" before the
  // first chunk size.
  const std::string chunked = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n";
  const std::string too_large =
      Envelope("REQUEST_HEADER_FIELDS_TOO_LARGE", "Die Kopfzeilen der Anfrage sind zu groß.");
  const std::string bad = Envelope("BAD_REQUEST", "Die Anfrage ist fehlerhaft.");
  const std::string coding =
      Envelope("NOT_IMPLEMENTED", "Die Übertragungskodierung der Anfrage wird nicht unterstützt.");
  struct Case {
    std::string name;
    std::string raw;
    int status;
    std::string body;
  };
  // "zz" is not a hex size, and "abcdef" overruns a chunk of size 3. gzip is refused whether it is
  // alone, listed before chunked, or given as a second Transfer-Encoding field. Every case must
  // get the JSON content type and then a close.
  const Case cases[] = {
      {"long header value", "GET / HTTP/1.1\r\nHost: t\r\nX-Lang: " + big + "\r\n\r\n", 431, too_large},
      {"long header name", "GET / HTTP/1.1\r\nHost: t\r\nX-" + big + ": 1\r\n\r\n", 431, too_large},
      {"long trailer value", chunked + "\r\n3\r\nabc\r\n0\r\nX-Nach: " + big + "\r\n\r\n", 431, too_large},
      {"header over the limit", "GET / HTTP/1.1\r\nHost: t\r\nX-Lang: " + std::string((1 << 20) + 1, 'x') + "\r\n\r\n",
       431, too_large},
      {"chunk size not hex", chunked + "\r\nzz\r\nabc\r\n0\r\n\r\n", 400, bad},
      {"chunk longer than its size", chunked + "\r\n3\r\nabcdef\r\n0\r\n\r\n", 400, bad},
      {"other coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nabc", 501, coding},
      {"coding before chunked", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       501, coding},
      {"two coding fields",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       501, coding},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(server.Address());
    auto res = c.Do(tc.raw);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    EXPECT_EQ(res->Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res->body, tc.body);
    EXPECT_TRUE(c.WaitClosed());
  }
  // The three fields Beast cannot hold are logged once each, as errors of the HTTP layer.
  EXPECT_EQ(LinesWith(*log, "abandoned"), 3u);
  EXPECT_EQ(LinesWith(*log, "too large"), 3u);

  // A chunked body, in any letter case, is read as before.
  for (const char* name : {"chunked", "Chunked"}) {
    Client c(server.Address());
    auto res = c.Do(std::string("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: ") + name +
                    "\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nX-Nach: 1\r\n\r\n");
    ASSERT_TRUE(res) << name;
    EXPECT_EQ(res->body, "echo:abcde");
  }
}

// Header text goes on into sessions, audit events and logs, whose columns take UTF-8 only: bytes
// that are none reach the handler as U+FFFD, one per byte, and valid text stays as it is. HTTP
// forbids control characters in a field; the refusal names the field.
TEST_F(ServerTest, HeaderTextReachesHandlersAsUTF8AndControlCharactersAreRefusedNamingTheField) {
  RunningServer server(
      [](ResponseWriter& w, Request& r) {
        // Only X- fields and User-Agent are echoed, as name=value; pairs, so each case shows
        // exactly what the handler received for its field.
        std::string seen;
        for (const auto& [name, value] : r.Header.Fields()) {
          if (name.starts_with("X-") || name == "User-Agent") seen += name + "=" + value + ";";
        }
        w.Write(seen);
      },
      logger, TestHTTPConfig());
  // Builds the refusal body that names the field, with details giving the field and a problem
  // code.
  auto named = [](std::string_view field, std::string_view problem, std::string_view what) {
    return fmt::format(
        R"({{"error":{{"code":"BAD_REQUEST","message":"Die Kopfzeile {} enthält ein {}.","details":{{"field":"{}","problem":"{}"}},"request_id":""}}}})",
        field, what, field, problem);
  };
  struct Case {
    std::string name, fields;
    int status;
    std::string body;
  };
  // Each invalid byte becomes one U+FFFD: two for \xFF\xFE and the overlong pair, three for the
  // encoded surrogate, two for the cut sequence. The split literals stop a hex escape from
  // swallowing the following letter. The NUL case passes length 25 so the embedded \0 stays in the
  // string.
  const Case cases[] = {
      {"invalid bytes", "User-Agent: probe-\xFF\xFE\r\n", 200, "User-Agent=probe-\uFFFD\uFFFD;"},
      {"encoded surrogate", "X-Correlation-ID: \xED\xA0\x80\r\n", 200, "X-Correlation-ID=\uFFFD\uFFFD\uFFFD;"},
      {"overlong form", "X-A: a\xC0\xAF" "b\r\n", 200, "X-A=a\uFFFD\uFFFDb;"},
      {"cut sequence", "X-A: \xE2\x82\r\n", 200, "X-A=\uFFFD\uFFFD;"},
      {"valid text and a tab", "X-A: prüf ✓\t😀\r\n", 200, "X-A=prüf ✓\t😀;"},
      {"NUL after a good field", std::string("X-A: a\r\nUser-Agent: p\0q\r\n", 25), 400,
       named("User-Agent", "nul_character", "NUL-Zeichen")},
      {"other control character", "X-Steuer: a\x01" "b\r\n", 400, named("X-Steuer", "invalid_value", "Steuerzeichen")},
      {"DEL", "X-Steuer: a\x7F\r\n", 400, named("X-Steuer", "invalid_value", "Steuerzeichen")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(server.Address());
    auto res = c.Do("GET / HTTP/1.1\r\nHost: t\r\n" + tc.fields + "\r\n");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    EXPECT_EQ(res->body, tc.body);
  }
  // A field the parser refuses for another reason is refused as before.
  Client c(server.Address());
  // "X A" has a space in the field name, which the parser refuses with the plain 400 envelope
  // without details.
  auto res = c.Do(std::string("GET / HTTP/1.1\r\nHost: t\r\nX A: 1\r\n\r\n"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, Envelope("BAD_REQUEST", "Die Anfrage ist fehlerhaft."));
}

TEST_F(ServerTest, AnAnswerThatCannotBeBuiltDropsOnlyItsConnection) {
  RunningServer server(
      [](ResponseWriter& w, Request& r) {
        // A 70000-byte response header cannot be written, so that connection ends with no answer
        // and one "abandoned" log line, while a new connection is still served.
        if (r.Path() == "/lang") w.Header().Set("X-Lang", std::string(70000, 'x'));
        w.Write("weiter");
      },
      logger, TestHTTPConfig());
  Client c(server.Address());
  ASSERT_TRUE(c.Send(BuildRequest("GET", "/lang")));
  EXPECT_FALSE(c.Read());
  EXPECT_EQ(LinesWith(*log, "abandoned"), 1u);
  Client next(server.Address());
  auto res = next.Do(BuildRequest("GET", "/x"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "weiter");
}

// ---- TLS ----

class TLSTest : public LoggingTest {
 protected:
  static void SetUpTestSuite() {
    // The directory name carries the process id. Two unencrypted one-day key pairs are created:
    // cert.pem with key.pem for localhost, and an "other" pair whose key does not match cert.pem.
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("vantrel-tls-" + std::to_string(getpid())));
    std::filesystem::create_directories(*dir_);
    std::string d = dir_->string();
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + d +
        "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1 && openssl req -x509 -newkey rsa:2048 "
        "-nodes -days 1 -subj /CN=other -keyout " + d + "/other-key.pem -out " + d +
        "/other-cert.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  static std::string File(const char* name) { return (*dir_ / name).string(); }

  config::HTTPConfig TLSConfig() {
    config::HTTPConfig cfg = TestHTTPConfig();
    cfg.TLSCertificateFile = File("cert.pem");
    cfg.TLSPrivateKeyFile = File("key.pem");
    return cfg;
  }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite; shared by every test of the suite.
  static std::filesystem::path* dir_;
};
std::filesystem::path* TLSTest::dir_ = nullptr;

TEST_F(TLSTest, ServesTLS12AndNewerAndRefusesOlderClients) {
  RunningServer server(Hello(), logger, TLSConfig());
  ASSERT_TRUE(server.server().UsesTLS());

  struct Case {
    const char* name;
    testing::TLSRange range;
    bool served;
  };
  // Each range sets the client's minimum and maximum protocol version. A client limited to TLS
  // 1.0–1.1 must fail the handshake, because the server takes only 1.2 or newer.
  const Case cases[] = {
      {"TLS 1.2", {TLS1_2_VERSION, TLS1_2_VERSION}, true},
      {"TLS 1.3", {TLS1_3_VERSION, TLS1_3_VERSION}, true},
      {"TLS 1.1", {TLS1_VERSION, TLS1_1_VERSION}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(server.Address(), tc.range);
    if (!tc.served) {
      EXPECT_TRUE(c.HandshakeFailed());
      continue;
    }
    ASSERT_TRUE(c.Connected());
    // The expected names follow OpenSSL's protocol naming.
    EXPECT_EQ(c.NegotiatedProtocol(), tc.name == std::string("TLS 1.2") ? "TLSv1.2" : "TLSv1.3");
    auto res = c.Do(BuildRequest("GET", "/x"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "hallo");
  }
  // The server logs the refused handshake on its own thread, which may come after the client has
  // seen it fail; a handshake still pending when the server stops is not logged.
  auto logged = [&] {
    for (const auto& line : log->Lines()) {
      if (line.find("http: TLS handshake error from 127.0.0.1:") != std::string::npos &&
          line.find(R"("level":"ERROR")") != std::string::npos &&
          line.find(R"("component":"http")") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  (void)vantrel::testing::WaitUntil(logged);  // the line may also come only with the stop
  EXPECT_TRUE(server.Stop());
  EXPECT_TRUE(logged());
}

TEST_F(TLSTest, ClientLeavingEndsTheRequestContextAndPipelinedRequestsAreAnswered) {
  // Both helper checks run once per version, each with its own server.
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    ExpectContextEndsWhenTheClientLeaves(logger, TLSConfig(), TLSRange{version, version});
    ExpectPipelinedRequestIsAnswered(logger, TLSConfig(), TLSRange{version, version});
  }
}

TEST_F(TLSTest, KeyNotMatchingTheCertificateStopsConstructionAndReleasesTheAddress) {
  std::string address;
  {
    // This server only serves to learn a free address and is destroyed at once. The failed
    // constructions below reuse that address, so the final successful one shows that each failure
    // released the listener.
    auto probe = NewServer(Hello(), logger, TestHTTPConfig());
    ASSERT_TRUE(probe);
    address = (*probe)->Address();
  }
  config::HTTPConfig cfg = TLSConfig();
  cfg.ListenAddress = address;
  // other-key.pem belongs to the other certificate, so the key does not match cert.pem and loading
  // fails.
  cfg.TLSPrivateKeyFile = File("other-key.pem");
  auto bad = NewServer(Hello(), logger, cfg);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("das TLS-Zertifikat konnte nicht geladen werden: "))
      << bad.error().Message();

  // A missing key file fails with the same message prefix as a mismatched key.
  cfg.TLSPrivateKeyFile = File("missing.pem");
  auto missing = NewServer(Hello(), logger, cfg);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("das TLS-Zertifikat konnte nicht geladen werden: "));

  cfg.TLSPrivateKeyFile = File("key.pem");
  auto good = NewServer(Hello(), logger, cfg);
  EXPECT_TRUE(good) << good.error().Message();
}

}  // namespace
}  // namespace vantrel::httpserver
