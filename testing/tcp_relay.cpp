/*
 * Implements TcpRelay with one thread running Serve, a poll loop over an eventfd, the listener and
 * two sockets per Pipe. Public calls only set fields under mutex_. Cut and the destructor also
 * write the eventfd so that a blocked poll returns. Client bytes are buffered in toServer and
 * server bytes in toClient, and reading pauses while a buffer is full. An end of stream on one
 * side is passed on as a half-close once its buffer has drained. A cut closes the listener,
 * rebinds the port without listening, resets every pipe and sets a time to listen again.
 */
#include "testing/tcp_relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace vantrel::testing {

namespace {

using std::chrono::steady_clock;

// Reading stops for a direction while this much waits to be written on.
constexpr size_t kBufferLimit = size_t{1} << 20;

// Closes with a reset, not an orderly end: to the peer the line broke.
void Reset(int& fd) {
  // fd is set to -1 afterwards, so a second call on the same variable does nothing.
  if (fd < 0) return;
  // SO_LINGER on with a zero timeout makes close send RST and drop unsent data.
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
  fd = -1;
}

Result<sockaddr_in> ParseAddress(const std::string& address) {
  const size_t colon = address.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (colon == std::string::npos || inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    return Fail(Error("relay: unreadable address " + address));
  }
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
  return addr;
}

// A socket bound to 127.0.0.1:port (0: a free port), not yet listening. Bound but not listening,
// it refuses connections and keeps the port from anyone else.
Result<int> BoundSocket(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno, "relay: socket"));
  int on = 1;
  // SO_REUSEADDR lets a rebind of port_ after a cut succeed while earlier connections on that port
  // linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    close(fd);
    return Fail(Error::FromErrno(err, fmt::format("relay: bind 127.0.0.1:{}", port)));
  }
  return fd;
}

}  // namespace

// One relayed connection: its client socket, the socket to the server, and the bytes waiting in
// each direction.
struct TcpRelay::Pipe {
  int client = -1, server = -1;
  // True until the nonblocking connect to the server completes; until then the server socket is
  // neither read nor written.
  bool connecting = true;
  std::string toServer, toClient;
  bool clientDone = false, serverDone = false;  // their reading side has ended
  bool clientShut = false, serverShut = false;  // that end was passed on
  std::string tail;                             // the last client bytes, for a needle across reads
  // Set by Kill or by an orderly close; the pipe is erased at the start of the next round.
  bool dead = false;

  void Kill() {
    Reset(client);
    Reset(server);
    dead = true;
  }
};

// The target is parsed here only to reject an unreadable one. acceptAll parses target_ again for
// each connection. On an early return the unique_ptr runs the destructor, which closes whatever
// fds were opened; no thread is running yet.
Result<std::unique_ptr<TcpRelay>> TcpRelay::Start(const std::string& target) {
  VANTREL_TRY(ParseAddress(target));
  std::unique_ptr<TcpRelay> relay(new TcpRelay());
  relay->target_ = target;
  relay->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (relay->wake_ < 0) return Fail(Error::FromErrno(errno, "relay: eventfd"));
  VANTREL_ASSIGN_OR_RETURN(relay->listener_, BoundSocket(0));
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(relay->listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      listen(relay->listener_, 64) != 0) {
    return Fail(Error::FromErrno(errno, "relay: listen"));
  }
  relay->port_ = ntohs(addr.sin_port);
  relay->listening_ = true;
  // The thread holds a raw pointer; the destructor joins it before the members go.
  relay->thread_ = std::jthread([r = relay.get()](std::stop_token stop) { r->Serve(std::move(stop)); });
  return relay;
}

// request_stop alone does not end a poll with timeout -1, so Wake makes poll return. The listener
// and the eventfd are closed only after the join, because the thread uses them.
TcpRelay::~TcpRelay() {
  if (thread_.joinable()) {
    thread_.request_stop();
    Wake();
    thread_.join();
  }
  if (listener_ >= 0) close(listener_);
  if (wake_ >= 0) close(wake_);
}

// Adds 1 to the eventfd counter, which makes it readable for poll; Serve reads it back to zero.
void TcpRelay::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
}

void TcpRelay::SetTarget(const std::string& target) {
  std::lock_guard lock(mutex_);
  target_ = target;
}

void TcpRelay::Cut(std::chrono::milliseconds d) {
  {
    std::lock_guard lock(mutex_);
    cutNow_ = d;
  }
  Wake();
}

// No Wake is needed: the needle is only checked when client bytes arrive, and those wake poll
// anyway.
void TcpRelay::CutAtRequest(std::string needle, std::chrono::milliseconds d) {
  std::lock_guard lock(mutex_);
  needle_ = std::move(needle);
  needleCut_ = d;
}

void TcpRelay::Serve(std::stop_token stop) {
  std::vector<std::unique_ptr<Pipe>> pipes;
  std::optional<steady_clock::time_point> reopenAt;

  auto cut = [&](std::chrono::milliseconds d) {
    // A closed listener resets what waits in its backlog; a fresh socket holds the port meanwhile.
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    listening_ = false;
    // If this bind fails, listener_ stays -1 and the reopen step below tries to bind again.
    if (auto fd = BoundSocket(port_)) {
      listener_ = *fd;
    } else {
      std::fprintf(stderr, "%s\n", fd.error().Message().c_str());
    }
    for (auto& p : pipes) p->Kill();
    reopenAt = steady_clock::now() + d;
    ++cuts_;
  };

  // Accepts until accept4 fails, which on the nonblocking listener includes EAGAIN. Each client
  // gets a nonblocking connect to the current target. An immediate connect or EINPROGRESS keeps
  // the pipe; any other result resets the client.
  auto acceptAll = [&] {
    for (;;) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) return;
      auto p = std::make_unique<Pipe>();
      p->client = client;
      std::string target;
      {
        std::lock_guard lock(mutex_);
        target = target_;
      }
      auto addr = ParseAddress(target);
      p->server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (!addr || p->server < 0) {
        p->Kill();
        continue;
      }
      if (connect(p->server, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
        p->connecting = false;
      } else if (errno != EINPROGRESS) {
        p->Kill();  // the server is away: the client sees the connection reset
        continue;
      }
      pipes.push_back(std::move(p));
    }
  };

  // Reads what `from` has into `into`; false when the connection broke.
  auto readInto = [](int fd, std::string& into, bool& done) {
    // One recv of up to 64 KiB per call. 0 means end of stream and sets done. EAGAIN, EWOULDBLOCK
    // and EINTR count as nothing read, not as a break.
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      done = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
    return true;
  };
  // One send per call. Only the sent prefix is erased, so a partial send keeps the rest for the
  // next round. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE.
  auto writeFrom = [](int fd, std::string& from) {
    ssize_t n = send(fd, from.data(), from.size(), MSG_NOSIGNAL);
    if (n > 0) {
      from.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
    return true;
  };

  while (!stop.stop_requested()) {
    std::optional<std::chrono::milliseconds> cutNow;
    {
      std::lock_guard lock(mutex_);
      // The swap takes the pending cut and leaves cutNow_ empty, so each Cut call fires once.
      cutNow.swap(cutNow_);
    }
    if (cutNow) cut(*cutNow);
    // On failure to bind or listen, another try follows in 100 ms.
    if (reopenAt && steady_clock::now() >= *reopenAt) {
      if (listener_ < 0) {
        if (auto fd = BoundSocket(port_)) listener_ = *fd;
      }
      if (listener_ >= 0 && listen(listener_, 64) == 0) {
        listening_ = true;
        reopenAt.reset();
      } else {
        reopenAt = steady_clock::now() + std::chrono::milliseconds(100);
      }
    }
    // Dead pipes are erased before fds is built, so the entries line up: fds[0] is the eventfd,
    // fds[1] the listener, and pipe i's client and server are at 2+2i and 3+2i.
    std::erase_if(pipes, [](const auto& p) { return p->dead; });

    std::vector<pollfd> fds;
    fds.push_back({wake_, POLLIN, 0});
    // During a cut the entry is -1, which poll ignores.
    fds.push_back({listening_ ? listener_ : -1, POLLIN, 0});
    for (const auto& p : pipes) {
      short c = 0, s = 0;
      // Backpressure: the client is read only while toServer holds less than kBufferLimit, 1 << 20
      // = 1048576 bytes.
      if (!p->clientDone && p->toServer.size() < kBufferLimit) c |= POLLIN;
      if (!p->toClient.empty()) c |= POLLOUT;
      if (p->connecting) {
        // While connecting, POLLOUT on the server reports that the connect has finished,
        // successfully or not.
        s = POLLOUT;
      } else {
        if (!p->serverDone && p->toClient.size() < kBufferLimit) s |= POLLIN;
        if (!p->toServer.empty()) s |= POLLOUT;
      }
      // An end without interest is left out, so that a hang-up already seen does not spin the loop.
      fds.push_back({c ? p->client : -1, c, 0});
      fds.push_back({s ? p->server : -1, s, 0});
    }
    int timeout = -1;
    if (reopenAt) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*reopenAt - steady_clock::now()).count();
      // duration_cast truncates, so 1 ms is added to avoid waking just before the deadline. For
      // example, 0.4 ms left gives 0 + 1 = 1.
      timeout = static_cast<int>(std::max<int64_t>(left, 0) + 1);
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      std::fprintf(stderr, "relay: poll: %s\n", std::strerror(errno));
      break;
    }
    // The eventfd is drained so it is not readable again next round.
    if (fds[0].revents) {
      uint64_t n = 0;
      [[maybe_unused]] ssize_t r = read(wake_, &n, sizeof n);
    }
    if (fds[1].revents & POLLIN) acceptAll();

    std::optional<std::chrono::milliseconds> triggered;
    // The bound on fds skips pipes that acceptAll appended in this round; they have no poll
    // entries yet and are served from the next round on.
    for (size_t i = 0; i < pipes.size() && 2 + 2 * i + 1 < fds.size(); ++i) {
      Pipe& p = *pipes[i];
      const short c = fds[2 + 2 * i].revents, s = fds[2 + 2 * i + 1].revents;
      if (p.connecting && s) {
        int err = 0;
        socklen_t len = sizeof err;
        // SO_ERROR holds the result of the connect; a nonzero value resets both ends.
        getsockopt(p.server, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          p.Kill();
          continue;
        }
        p.connecting = false;
      }
      // POLLHUP and POLLERR also lead to recv, which then reports the end or the error.
      if (c & (POLLIN | POLLHUP | POLLERR)) {
        const size_t before = p.toServer.size();
        if (!readInto(p.client, p.toServer, p.clientDone)) {
          p.Kill();
          continue;
        }
        std::string needle;
        std::chrono::milliseconds needleCut{0};
        {
          std::lock_guard lock(mutex_);
          needle = needle_;
          needleCut = needleCut_;
        }
        if (!needle.empty()) {
          // tail keeps the last needle.size() - 1 bytes of earlier reads, so a needle split across
          // reads is still found. With a 6-byte needle, 5 bytes are kept. On a match the pipe is
          // reset before this read is forwarded, because writing comes later in the round. The
          // needle is cleared so it fires once.
          std::string window = p.tail + p.toServer.substr(before);
          if (window.find(needle) != std::string::npos) {
            {
              std::lock_guard lock(mutex_);
              needle_.clear();
            }
            p.Kill();
            triggered = needleCut;
            continue;
          }
          p.tail = window.substr(window.size() - std::min(window.size(), needle.size() - 1));
        }
      }
      if (!p.connecting && (s & (POLLIN | POLLHUP | POLLERR)) && !p.serverDone) {
        if (!readInto(p.server, p.toClient, p.serverDone)) {
          p.Kill();
          continue;
        }
      }
      // Writes are tried every round without waiting for POLLOUT; EAGAIN just leaves the buffer as
      // it is.
      if (!p.connecting && !p.toServer.empty() && !writeFrom(p.server, p.toServer)) {
        p.Kill();
        continue;
      }
      if (!p.toClient.empty() && !writeFrom(p.client, p.toClient)) {
        p.Kill();
        continue;
      }
      // Once the client has ended and all its bytes have been delivered, the server gets a FIN
      // through SHUT_WR. The next block does the same in the other direction.
      if (p.clientDone && p.toServer.empty() && !p.connecting && !p.serverShut) {
        shutdown(p.server, SHUT_WR);
        p.serverShut = true;
      }
      if (p.serverDone && p.toClient.empty() && !p.clientShut) {
        shutdown(p.client, SHUT_WR);
        p.clientShut = true;
      }
      // Both directions have ended, so this is a plain close, not a reset.
      if (p.clientShut && p.serverShut) {
        close(p.client);
        close(p.server);
        p.client = p.server = -1;
        p.dead = true;
      }
    }
    // The needle's cut runs after the loop, because cut kills every pipe, including those later in
    // the vector.
    if (triggered) cut(*triggered);
  }
  // On stop, connections still open are reset.
  for (auto& p : pipes) p->Kill();
}

}  // namespace vantrel::testing
