// Simulates a fleet of idle agents against one control plane on loopback: every agent claims a
// task every 10 s and sends a heartbeat every 60 s (followed at once by a claim), each with its
// own operating token and its own schedule. A process here may hold only so many open files, so
// the agents share keep-alive connections: K agents per connection (--agents-per-connection,
// default 1), each connection bound to its own 127.x.y.z source address. A connection carries one
// request at a time; an agent whose call falls due while the connection is busy waits for it, and
// that wait counts into the call's latency, which runs from the moment the call was due. The
// agents' operating tokens are PREFIX followed by the agent's index (0 .. N-1); agent_fleet.sh
// seeds the matching rows.
//
//   vantrel_agent_fleet --server 127.0.0.1:PORT --agents N --seconds S --token-prefix PREFIX
//                       [--threads T] [--agents-per-connection K] [--claim-interval 10]
//                       [--heartbeat-interval 60] [--source-base 127.1.0.0] [--warmup SECONDS]
//
// Each agent starts at a random phase of its 60 s cycle, so the fleet is in its steady state from
// the first second. The run ends after S seconds (requests still in flight are waited for, each
// bounded by 30 s). Latencies count from the end of the warm-up (by default one claim interval,
// in which every connection is opened); requests and errors count over the whole run. Prints one
// line per call kind with count, errors, requests/s and latency percentiles, and "errors N" last;
// the exit status is 1 when any request failed.
#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  int agents = 500;
  int seconds = 30;
  int threads = 2;
  int agentsPerConnection = 1;
  std::string tokenPrefix;
  std::chrono::seconds claimInterval = 10s;
  std::chrono::seconds heartbeatInterval = 60s;
  std::chrono::seconds warmup{-1};  // default: one claim interval
  uint32_t sourceBase = 0x7f010000;  // 127.1.0.0
};

enum Kind { kHeartbeat = 0, kClaim = 1, kKinds = 2 };
constexpr const char* kKindNames[kKinds] = {"heartbeat", "claim"};

// Per thread, merged at the end: no locking on the request path.
struct Stats {
  std::vector<uint32_t> micros[kKinds];
  uint64_t requests[kKinds] = {};
  uint64_t errors[kKinds] = {};
  uint64_t claimedTasks = 0;
  std::map<std::string, uint64_t> errorKinds;

  void error(Kind k, const std::string& what) {
    ++errors[k];
    ++errorKinds[std::string(kKindNames[k]) + ": " + what];
  }
};

constexpr auto kRequestTimeout = 30s;

// One keep-alive connection from its own source address, shared by several agents. Everything
// of a connection and its agents runs on one io_context thread, so the turn-taking needs no lock.
class Connection {
 public:
  Connection(asio::io_context& io, const Options& o, uint32_t index, Stats& stats)
      : io_(io), o_(o), stats_(stats), stream_(io), source_(o.sourceBase + 1 + index) {}

  // One call of an agent: waits for the connection's turn, then sends it. The latency runs from
  // `due`, the moment the agent's schedule called for it.
  asio::awaitable<void> call(Kind kind, const std::string& path, const std::string& body, const std::string& token,
                             Clock::time_point due, Clock::time_point measureFrom) {
    co_await takeTurn();
    std::optional<http::response<http::string_body>> res;
    // A kept connection that the server closed while idle is opened again once; the retry's
    // time counts into the latency.
    for (int attempt = 0; attempt < 2 && !res; ++attempt) {
      bool reused = connected_;
      if (!connected_ && !co_await connect()) break;
      res = co_await exchange(path, body, token);
      if (!res) {
        connected_ = false;
        buffer_.consume(buffer_.size());
        if (!reused) break;
      }
    }
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - due).count();
    ++stats_.requests[kind];
    if (!res) {
      stats_.error(kind, lastError_);
    } else {
      const unsigned status = res->result_int();
      bool ok = kind == kHeartbeat ? status == 200 : (status == 204 || status == 200);
      if (!ok) {
        stats_.error(kind, "status " + std::to_string(status));
      } else {
        if (due >= measureFrom) {
          stats_.micros[kind].push_back(static_cast<uint32_t>(std::clamp<int64_t>(took, 0, UINT32_MAX)));
        }
        if (kind == kClaim && status == 200) ++stats_.claimedTasks;
      }
      if (!res->keep_alive()) connected_ = false;
    }
    passTurn();
  }

  void join() { ++agents_; }
  // The last agent of the connection to finish closes it.
  void leave() {
    if (--agents_ > 0) return;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

 private:
  // First come, first served: a busy connection queues the caller behind a timer that the
  // finishing call cancels.
  asio::awaitable<void> takeTurn() {
    if (!busy_) {
      busy_ = true;
      co_return;
    }
    auto waiter = std::make_shared<asio::steady_timer>(io_, Clock::time_point::max());
    waiters_.push_back(waiter);
    co_await waiter->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  void passTurn() {
    if (waiters_.empty()) {
      busy_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->cancel();  // the turn passes on; busy_ stays set
  }

  asio::awaitable<bool> connect() {
    beast::error_code ec;
    stream_.close();
    stream_.socket().open(tcp::v4(), ec);
    if (!ec) stream_.socket().bind(tcp::endpoint(source_, 0), ec);
    if (ec) {
      lastError_ = "bind " + source_.to_string() + ": " + ec.message();
      co_return false;
    }
    stream_.expires_after(kRequestTimeout);
    auto [cec] = co_await stream_.async_connect(tcp::endpoint(asio::ip::make_address(o_.host), o_.port),
                                                asio::as_tuple(asio::use_awaitable));
    if (cec) {
      lastError_ = "connect: " + cec.message();
      co_return false;
    }
    connected_ = true;
    co_return true;
  }

  // One exchange on the open connection; none with lastError_ set when it failed.
  asio::awaitable<std::optional<http::response<http::string_body>>> exchange(const std::string& path,
                                                                            const std::string& body,
                                                                            const std::string& token) {
    http::request<http::string_body> req{http::verb::post, path, 11};
    req.set(http::field::host, o_.host);
    req.set(http::field::content_type, "application/json");
    req.set(http::field::accept, "application/json");
    req.set(http::field::authorization, "Bearer " + token);
    req.body() = body;
    req.prepare_payload();
    stream_.expires_after(kRequestTimeout);
    auto [wec, wn] = co_await http::async_write(stream_, req, asio::as_tuple(asio::use_awaitable));
    if (wec) {
      lastError_ = "write: " + wec.message();
      co_return std::nullopt;
    }
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(stream_, buffer_, res, asio::as_tuple(asio::use_awaitable));
    if (rec) {
      lastError_ = "read: " + rec.message();
      co_return std::nullopt;
    }
    co_return res;
  }

  asio::io_context& io_;
  const Options& o_;
  Stats& stats_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  asio::ip::address_v4 source_;
  bool connected_ = false;
  bool busy_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
  int agents_ = 0;
  std::string lastError_;
};

// One agent: its own token and its own schedule, its calls sent over its connection.
class Agent {
 public:
  Agent(const Options& o, int index, Connection& connection)
      : o_(o), connection_(connection), token_(o.tokenPrefix + std::to_string(index)) {
    connection_.join();
  }

  asio::awaitable<void> run(asio::io_context& io, Clock::time_point start, Clock::time_point end,
                            double phaseSeconds) {
    const auto measureFrom = start + o_.warmup;
    // Events at phase mod claim interval + k * claim interval; the one that falls on the phase
    // within the heartbeat cycle is preceded by a heartbeat.
    const auto claimEvery = std::chrono::duration<double>(o_.claimInterval);
    const int perCycle = static_cast<int>(o_.heartbeatInterval / o_.claimInterval);
    const double first = std::fmod(phaseSeconds, claimEvery.count());
    const int heartbeatSlot = static_cast<int>(phaseSeconds / claimEvery.count()) % std::max(perCycle, 1);
    asio::steady_timer timer(io);
    for (int k = 0;; ++k) {
      auto at = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(first) + k * claimEvery);
      if (at >= end) break;
      timer.expires_at(at);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (k % std::max(perCycle, 1) == heartbeatSlot) {
        co_await connection_.call(kHeartbeat, "/api/v1/agents/heartbeat", R"({"version":"fleet"})", token_, at,
                                  measureFrom);
        // The claim that follows a heartbeat is due when the heartbeat's answer came.
        at = Clock::now();
      }
      co_await connection_.call(kClaim, "/api/v1/agents/tasks/claim", "{}", token_, at, measureFrom);
    }
    connection_.leave();
  }

 private:
  const Options& o_;
  Connection& connection_;
  std::string token_;
};

double percentile(const std::vector<uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)] / 1000.0;
}

int usage(const char* why) {
  std::fprintf(stderr,
               "vantrel_agent_fleet: %s\nusage: vantrel_agent_fleet --server HOST:PORT --agents N --seconds S "
               "--token-prefix P [--threads T] [--agents-per-connection K] [--claim-interval S] [--heartbeat-interval S] [--source-base A.B.C.D] "
               "[--warmup S]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage(("missing value for " + a).c_str());
    std::string v = argv[++i];
    if (a == "--server") {
      auto colon = v.rfind(':');
      if (colon == std::string::npos) return usage("--server needs HOST:PORT");
      o.host = v.substr(0, colon);
      o.port = static_cast<uint16_t>(std::atoi(v.c_str() + colon + 1));
    } else if (a == "--agents") {
      o.agents = std::atoi(v.c_str());
    } else if (a == "--seconds") {
      o.seconds = std::atoi(v.c_str());
    } else if (a == "--threads") {
      o.threads = std::atoi(v.c_str());
    } else if (a == "--agents-per-connection") {
      o.agentsPerConnection = std::atoi(v.c_str());
    } else if (a == "--token-prefix") {
      o.tokenPrefix = v;
    } else if (a == "--claim-interval") {
      o.claimInterval = std::chrono::seconds(std::atoi(v.c_str()));
    } else if (a == "--heartbeat-interval") {
      o.heartbeatInterval = std::chrono::seconds(std::atoi(v.c_str()));
    } else if (a == "--warmup") {
      o.warmup = std::chrono::seconds(std::atoi(v.c_str()));
    } else if (a == "--source-base") {
      in_addr addr{};
      if (inet_pton(AF_INET, v.c_str(), &addr) != 1) return usage("--source-base is not an IPv4 address");
      o.sourceBase = ntohl(addr.s_addr);
    } else {
      return usage(("unknown argument " + a).c_str());
    }
  }
  if (o.warmup.count() < 0) o.warmup = o.claimInterval;
  if (o.port == 0 || o.tokenPrefix.empty()) return usage("--server and --token-prefix are required");
  if (o.agents < 1 || o.seconds < 1 || o.threads < 1 || o.agentsPerConnection < 1 || o.claimInterval.count() < 1 ||
      o.heartbeatInterval < o.claimInterval) {
    return usage("agents, seconds, threads and intervals must be positive, heartbeat >= claim interval");
  }
  const int connectionCount = (o.agents + o.agentsPerConnection - 1) / o.agentsPerConnection;
  // Loopback only: the server and every source address lie in 127.0.0.0/8.
  auto server = asio::ip::make_address(o.host);
  if (!server.is_v4() || (server.to_v4().to_uint() >> 24) != 127 || (o.sourceBase >> 24) != 127 ||
      ((o.sourceBase + static_cast<uint32_t>(connectionCount)) >> 24) != 127) {
    return usage("the server and all source addresses must lie in 127.0.0.0/8");
  }
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < static_cast<rlim_t>(connectionCount) + 64) {
      std::fprintf(stderr,
                   "vantrel_agent_fleet: the open-file limit %llu is below the %d connections: raise "
                   "--agents-per-connection\n",
                   static_cast<unsigned long long>(lim.rlim_cur), connectionCount);
      return 2;
    }
  }

  std::vector<asio::io_context> contexts(static_cast<size_t>(o.threads));
  std::vector<Stats> stats(static_cast<size_t>(o.threads));
  std::vector<std::unique_ptr<Agent>> agents;
  agents.reserve(static_cast<size_t>(o.agents));
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> phase(0.0, std::chrono::duration<double>(o.heartbeatInterval).count());
  auto start = Clock::now() + 1s;
  auto end = start + std::chrono::seconds(o.seconds);
  // Agents i*K .. i*K+K-1 share connection i; connections go round the threads.
  std::vector<std::unique_ptr<Connection>> connections;
  connections.reserve(static_cast<size_t>(connectionCount));
  for (int c = 0; c < connectionCount; ++c) {
    size_t t = static_cast<size_t>(c % o.threads);
    connections.push_back(std::make_unique<Connection>(contexts[t], o, static_cast<uint32_t>(c), stats[t]));
  }
  for (int i = 0; i < o.agents; ++i) {
    size_t c = static_cast<size_t>(i / o.agentsPerConnection);
    size_t t = c % static_cast<size_t>(o.threads);
    agents.push_back(std::make_unique<Agent>(o, i, *connections[c]));
    asio::co_spawn(contexts[t], agents.back()->run(contexts[t], start, end, phase(rng)), asio::detached);
  }
  std::vector<std::thread> threads;
  for (auto& io : contexts) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  Stats all;
  for (auto& s : stats) {
    for (int k = 0; k < kKinds; ++k) {
      all.micros[k].insert(all.micros[k].end(), s.micros[k].begin(), s.micros[k].end());
      all.requests[k] += s.requests[k];
      all.errors[k] += s.errors[k];
    }
    all.claimedTasks += s.claimedTasks;
    for (auto& [what, n] : s.errorKinds) all.errorKinds[what] += n;
  }
  uint64_t total = 0, errors = 0;
  std::printf("fleet %d agents over %d keep-alive connections (%d agents per connection, each agent with its own "
              "token and schedule; latency from the moment a call was due), %d s, %d threads, latencies after %lld s "
              "of warm-up\n",
              o.agents, connectionCount, o.agentsPerConnection, o.seconds, o.threads,
              static_cast<long long>(o.warmup.count()));
  for (int k = 0; k < kKinds; ++k) {
    auto& m = all.micros[k];
    std::sort(m.begin(), m.end());
    total += all.requests[k];
    errors += all.errors[k];
    std::printf("%-9s requests %8zu errors %6llu  %8.1f/s  p50 %7.2f ms  p99 %7.2f ms  max %8.2f ms\n", kKindNames[k],
                static_cast<size_t>(all.requests[k]), static_cast<unsigned long long>(all.errors[k]),
                static_cast<double>(all.requests[k]) / elapsed, percentile(m, 0.50), percentile(m, 0.99),
                m.empty() ? 0.0 : m.back() / 1000.0);
  }
  std::printf("total     requests %8llu  %8.1f/s\n", static_cast<unsigned long long>(total),
              static_cast<double>(total) / elapsed);
  if (all.claimedTasks > 0) std::printf("claimed tasks %llu\n", static_cast<unsigned long long>(all.claimedTasks));
  for (auto& [what, n] : all.errorKinds) std::printf("  error %s: %llu\n", what.c_str(), static_cast<unsigned long long>(n));
  std::printf("errors %llu\n", static_cast<unsigned long long>(errors));
  return errors == 0 ? 0 : 1;
}
