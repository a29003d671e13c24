#include "database/conn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <libpq-fe.h>

#include "database/result_data.h"

namespace vantrel::database {

namespace {

// libpq messages end in a line feed and continue on tab-indented lines; fold them into one line.
std::string CleanMessage(const char* msg) {
  std::string out;
  bool space = false;
  for (const char* p = msg ? msg : ""; *p; ++p) {
    if (*p == '\n' || *p == '\t' || *p == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += *p;
  }
  return out;
}

// Sends cancel requests on a thread of its own: PQcancel connects to the server and blocks, and a
// query whose context ended must return at once.
class CancelSender {
 public:
  static CancelSender& Get() {
    static CancelSender sender;
    return sender;
  }
  void Send(PGcancel* cancel) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(cancel);
    }
    cv_.notify_one();
  }
  ~CancelSender() {
    thread_.request_stop();
    cv_.notify_one();
    thread_.join();
    for (PGcancel* c : queue_) PQfreeCancel(c);
  }

 private:
  CancelSender()
      : thread_([this](std::stop_token st) { Loop(st); }) {}
  void Loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return st.stop_requested() || !queue_.empty(); });
      if (st.stop_requested()) return;
      PGcancel* c = queue_.front();
      queue_.pop_front();
      lock.unlock();
      char errbuf[256];
      PQcancel(c, errbuf, sizeof errbuf);  // best effort: the connection is dropped anyway
      PQfreeCancel(c);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PGcancel*> queue_;
  std::jthread thread_;
};

struct ParsedOptions {
  std::vector<std::string> keys;
  std::vector<std::string> values;
};

Result<ParsedOptions> ParseConninfo(const std::string& conninfo) {
  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &errmsg);
  if (!opts) {
    // libpq's message may quote parts of the text, password included.
    if (errmsg) PQfreemem(errmsg);
    return Fail(Error("invalid connection string"));
  }
  ParsedOptions out;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    out.keys.emplace_back(o->keyword);
    out.values.emplace_back(o->val);
  }
  PQconninfoFree(opts);
  return out;
}

std::optional<std::string> Lookup(const ParsedOptions& p, std::string_view key) {
  for (size_t i = 0; i < p.keys.size(); ++i) {
    if (p.keys[i] == key) return p.values[i];
  }
  return std::nullopt;
}

void Set(ParsedOptions& p, const std::string& key, std::string value) {
  for (size_t i = 0; i < p.keys.size(); ++i) {
    if (p.keys[i] == key) {
      p.values[i] = std::move(value);
      return;
    }
  }
  p.keys.push_back(key);
  p.values.push_back(std::move(value));
}

// Milliseconds left until deadline, rounded up so that poll never spins.
int RemainingMillis(std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

void DrainEventFd(int fd) {
  uint64_t v;
  while (read(fd, &v, sizeof v) > 0) {
  }
}

Duration ConnectTimeoutOf(const ParsedOptions& opts, std::optional<Duration> connect_timeout) {
  if (connect_timeout) return *connect_timeout;
  if (auto v = Lookup(opts, "connect_timeout")) {
    int64_t secs = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), secs);
    if (ec == std::errc() && p == v->data() + v->size() && secs > 0) return std::chrono::seconds(secs);
  }
  return kDefaultConnectTimeout;
}

}  // namespace

Duration EffectiveConnectTimeout(const std::string& conninfo, std::optional<Duration> connect_timeout) {
  auto opts = ParseConninfo(conninfo);
  if (!opts) return connect_timeout.value_or(kDefaultConnectTimeout);
  return ConnectTimeoutOf(*opts, connect_timeout);
}

struct Conn::Impl {
  PGconn* pg = nullptr;
  int efd = -1;
  std::string target;
  // Statements prepared on this session: SQL text to name.
  std::map<std::string, std::string, std::less<>> prepared;
  template <class Send>
  Result<Rows> Exchange(const Context& ctx, std::string_view sql, const std::vector<Arg>& args, Send send);
  ~Impl() {
    if (pg) PQfinish(pg);
    if (efd >= 0) close(efd);
  }
  void Drop() {
    if (pg) PQfinish(pg);
    pg = nullptr;
    prepared.clear();
  }
  // Cancels the running statement on the server and drops the connection.
  void Abandon() {
    if (!pg) return;
    if (PGcancel* c = PQgetCancel(pg)) CancelSender::Get().Send(c);
    Drop();
  }
  Error Lost() {
    Error err = Errorf("connection to the database lost: {}", CleanMessage(pg ? PQerrorMessage(pg) : ""));
    Drop();
    return err.Mark(detail::kUnavailable);
  }
  // Waits until the socket is ready for events. On the end of ctx, the statement is abandoned
  // and the context's error returned.
  Status WaitSocket(const Context& ctx, short events) {
    while (true) {
      pollfd fds[2] = {{PQsocket(pg), events, 0}, {efd, POLLIN, 0}};
      int n = poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        Error err = Error::FromErrno(errno, "poll");
        Drop();
        return Fail(err);
      }
      if (fds[1].revents) {
        if (auto e = ctx.Err()) {
          Abandon();
          return Fail(*e);
        }
        DrainEventFd(efd);
      }
      if (fds[0].revents) return Ok();
    }
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

bool Conn::IsUsable() const { return impl_->pg && PQstatus(impl_->pg) == CONNECTION_OK; }

bool Conn::InTransaction() const {
  if (!impl_->pg) return false;
  auto st = PQtransactionStatus(impl_->pg);
  return st == PQTRANS_INTRANS || st == PQTRANS_INERROR || st == PQTRANS_ACTIVE;
}

int Conn::BackendPID() const { return impl_->pg ? PQbackendPID(impl_->pg) : 0; }
bool Conn::CheckAlive() {
  if (!IsUsable()) return false;
  pollfd fd{PQsocket(impl_->pg), POLLIN, 0};
  if (poll(&fd, 1, 0) > 0) {
    // An idle session has nothing to say; whatever arrived is a goodbye or EOF.
    PQconsumeInput(impl_->pg);
    impl_->Drop();
    return false;
  }
  return true;
}

const std::string& Conn::Target() const { return impl_->target; }
void Conn::Close() { impl_->Drop(); }

// Sends one statement with send(pg, query, values) and collects its result: the whole exchange
// of Run, around whichever libpq call sends the statement.
template <class Send>
Result<Rows> Conn::Impl::Exchange(const Context& ctx, std::string_view sql, const std::vector<Arg>& args, Send send) {
  Impl& im = *this;
  if (!im.pg) return Fail(Error("conn closed"));
  if (auto e = ctx.Err()) return Fail(*e);
  std::vector<const char*> values(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].error()) return Fail(Errorf("parameter ${}: {}", i + 1, *args[i].error()));
    values[i] = args[i].text() ? args[i].text()->c_str() : nullptr;
  }
  if (sql.find('\0') != std::string_view::npos) return Fail(Error("SQL text contains a NUL byte"));
  const std::string query(sql);

  DrainEventFd(im.efd);
  const int efd = im.efd;
  CallbackHandle on_done = ctx.OnDone([efd] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(efd, &one, sizeof one);
  });

  int sent = send(im.pg, query.c_str(), values.data());
  if (!sent) {
    if (PQstatus(im.pg) == CONNECTION_BAD) return Fail(im.Lost());
    return Fail(Error(CleanMessage(PQerrorMessage(im.pg))));
  }
  // Non-blocking mode: push the whole request out, reading whatever the server sends meanwhile.
  while (true) {
    int f = PQflush(im.pg);
    if (f == 0) break;
    if (f < 0) return Fail(im.Lost());
    VANTREL_TRY(im.WaitSocket(ctx, POLLIN | POLLOUT));
    if (!PQconsumeInput(im.pg)) return Fail(im.Lost());
  }

  std::shared_ptr<detail::ResultData> last;
  std::optional<Error> failure;
  while (true) {
    while (PQisBusy(im.pg)) {
      VANTREL_TRY(im.WaitSocket(ctx, POLLIN));
      if (!PQconsumeInput(im.pg)) return Fail(im.Lost());
    }
    PGresult* r = PQgetResult(im.pg);
    if (!r) break;
    auto data = std::make_shared<detail::ResultData>(r);
    switch (PQresultStatus(r)) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        last = std::move(data);
        break;
      case PGRES_FATAL_ERROR:
      case PGRES_NONFATAL_ERROR: {
        if (failure) break;
        const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        if (!state) {
          // Produced by libpq itself: the connection broke.
          failure = Errorf("connection to the database lost: {}", CleanMessage(PQresultErrorMessage(r)))
                        .Mark(detail::kUnavailable);
          break;
        }
        auto field = [r](int code) {
          const char* v = PQresultErrorField(r, code);
          return std::string(v ? v : "");
        };
        DatabaseError de;
        de.severity = field(PG_DIAG_SEVERITY_NONLOCALIZED);
        if (de.severity.empty()) de.severity = field(PG_DIAG_SEVERITY);
        de.sqlstate = state;
        de.message = field(PG_DIAG_MESSAGE_PRIMARY);
        de.detail = field(PG_DIAG_MESSAGE_DETAIL);
        de.hint = field(PG_DIAG_MESSAGE_HINT);
        de.schema = field(PG_DIAG_SCHEMA_NAME);
        de.table = field(PG_DIAG_TABLE_NAME);
        de.column = field(PG_DIAG_COLUMN_NAME);
        de.constraint = field(PG_DIAG_CONSTRAINT_NAME);
        failure = detail::MakeDatabaseError(std::move(de));
        break;
      }
      default:
        // COPY and the like would leave the protocol in a state we do not drive.
        if (!failure) failure = Error("unsupported result of statement (COPY is not supported)");
        on_done.Reset();
        im.Drop();
        return Fail(*failure);
    }
  }
  on_done.Reset();
  if (PQstatus(im.pg) == CONNECTION_BAD) {
    Error err = failure ? failure->Mark(detail::kUnavailable) : im.Lost();
    im.Drop();
    return Fail(err);
  }
  if (failure) return Fail(*failure);
  return Rows(std::move(last));
}

Result<Rows> Conn::Run(const Context& ctx, std::string_view sql, std::vector<Arg> args) {
  return RunBorrowed(ctx, sql, args);
}

Result<Rows> Conn::RunPrepared(const Context& ctx, std::string_view sql, std::vector<Arg> args) {
  return RunBorrowedPrepared(ctx, sql, args);
}

Result<Rows> Conn::RunBorrowed(const Context& ctx, std::string_view sql, const std::vector<Arg>& args) {
  return impl_->Exchange(ctx, sql, args, [&](PGconn* pg, const char* query, const char* const* values) {
    return args.empty() ? PQsendQuery(pg, query)
                        : PQsendQueryParams(pg, query, static_cast<int>(args.size()), nullptr, values, nullptr,
                                            nullptr, 0);
  });
}

Result<Rows> Conn::RunBorrowedPrepared(const Context& ctx, std::string_view sql, const std::vector<Arg>& args) {
  Impl& im = *impl_;
  auto known = im.prepared.find(sql);
  if (known == im.prepared.end()) {
    if (im.prepared.size() >= kMaxPreparedStatements) return RunBorrowed(ctx, sql, args);
    std::string name = fmt::format("vantrel_{}", im.prepared.size() + 1);
    VANTREL_TRY(im.Exchange(ctx, sql, {}, [&](PGconn* pg, const char* query, const char* const*) {
      return PQsendPrepare(pg, name.c_str(), query, static_cast<int>(args.size()), nullptr);
    }));
    known = im.prepared.emplace(std::string(sql), std::move(name)).first;
  }
  const std::string& name = known->second;
  return im.Exchange(ctx, sql, args, [&](PGconn* pg, const char*, const char* const* values) {
    return PQsendQueryPrepared(pg, name.c_str(), static_cast<int>(args.size()), values, nullptr, nullptr, 0);
  });
}

Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& conninfo,
                                   std::optional<Duration> connect_timeout) {
  VANTREL_ASSIGN_OR_RETURN(ParsedOptions opts, ParseConninfo(conninfo));
  const Duration timeout = ConnectTimeoutOf(opts, connect_timeout);
  // Our session settings go last so that they win over any of the text.
  std::string options = Lookup(opts, "options").value_or("");
  if (!options.empty()) options += ' ';
  options += "-c TimeZone=UTC -c DateStyle=ISO";
  Set(opts, "options", options);
  Set(opts, "client_encoding", "UTF8");

  std::vector<const char*> keys, vals;
  for (size_t i = 0; i < opts.keys.size(); ++i) {
    keys.push_back(opts.keys[i].c_str());
    vals.push_back(opts.values[i].c_str());
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);

  auto impl = std::make_unique<Conn::Impl>();
  impl->efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->efd < 0) return Fail(Error::FromErrno(errno, "eventfd"));
  if (auto e = ctx.Err()) return Fail(*e);

  const auto start = std::chrono::steady_clock::now();
  const auto own_deadline = start + timeout;
  auto deadline = own_deadline;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;

  impl->pg = PQconnectStartParams(keys.data(), vals.data(), 0);
  if (!impl->pg) return Fail(Error("failed to connect: out of memory"));
  auto describe = [&] {
    const char* host = PQhost(impl->pg);
    const char* port = PQport(impl->pg);
    const char* user = PQuser(impl->pg);
    const char* db = PQdb(impl->pg);
    impl->target = fmt::format("host={} port={} user={} database={}", host ? host : "", port ? port : "",
                               user ? user : "", db ? db : "");
  };
  describe();
  auto failed = [&](const std::string& why) {
    describe();
    return Errorf("failed to connect to `{}`: {}", impl->target, why).Mark(detail::kUnavailable);
  };
  if (PQstatus(impl->pg) == CONNECTION_BAD) return Fail(failed(CleanMessage(PQerrorMessage(impl->pg))));

  const int efd = impl->efd;
  CallbackHandle on_done = ctx.OnDone([efd] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(efd, &one, sizeof one);
  });
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return Fail(failed(CleanMessage(PQerrorMessage(impl->pg))));
    pollfd fds[2] = {{PQsocket(impl->pg), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
                     {efd, POLLIN, 0}};
    int n = poll(fds, 2, RemainingMillis(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(failed(Error::FromErrno(errno, "poll").Message()));
    }
    if (auto e = ctx.Err()) {
      // Still a failure to establish a connection, whatever ended the attempt.
      describe();
      return Fail(Errorf("failed to connect to `{}`: {}", impl->target, *e).Mark(detail::kUnavailable));
    }
    if (fds[1].revents) DrainEventFd(efd);
    if (n == 0 || std::chrono::steady_clock::now() >= deadline) {
      if (own_deadline <= deadline) {
        return Fail(failed(fmt::format("timeout: no connection within {}", FormatDuration(timeout))));
      }
      continue;  // the context's deadline: ctx.Err() reports it on the next round
    }
    if (fds[0].revents) st = PQconnectPoll(impl->pg);
  }
  on_done.Reset();
  if (PQsetnonblocking(impl->pg, 1) != 0) return Fail(failed(CleanMessage(PQerrorMessage(impl->pg))));
  describe();
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

std::string QuoteConnectionValue(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

Status ValidateConnectionString(const std::string& conninfo) {
  VANTREL_TRY(ParseConninfo(conninfo));
  return Ok();
}

std::optional<std::string> ConnectionPassword(const std::string& conninfo) {
  auto opts = ParseConninfo(conninfo);
  if (!opts) return std::nullopt;
  auto pw = Lookup(*opts, "password");
  if (!pw || pw->empty()) return std::nullopt;
  return pw;
}

}  // namespace vantrel::database
