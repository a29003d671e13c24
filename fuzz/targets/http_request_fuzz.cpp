// The HTTP request path: the input's bytes go as they are over one loopback connection to a real
// server (the production server, global middleware and health routes, plus a route that uses the
// request helpers: path UUID, paging, strict JSON body). The client ends its side after sending and
// reads until the server closes. A server that dies on the bytes ends the run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "fuzz/fuzz_support.h"
#include "httpapi/router.h"
#include "httpserver/middleware.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "httpserver/server.h"

namespace vantrel::httpapi {
namespace {

struct Item {
  std::string name;
  int64_t count = 0;
  std::vector<std::string> tags;
  std::optional<Time> due;
};
[[maybe_unused]] auto JsonFields(const Item*) {
  return std::make_tuple(json::Field("name", &Item::name), json::Field("count", &Item::count),
                         json::Field("tags", &Item::tags), json::Field("due", &Item::due, json::OmitEmpty));
}

config::HTTPConfig fuzzConfig() {
  config::HTTPConfig c;
  c.ListenAddress = "127.0.0.1:0";
  c.ReadHeaderTimeout = std::chrono::seconds(10);
  c.ReadTimeout = std::chrono::seconds(10);
  c.WriteTimeout = std::chrono::seconds(10);
  c.IdleTimeout = std::chrono::seconds(10);
  c.ShutdownTimeout = std::chrono::seconds(5);
  c.MaxRequestBodyBytes = 64 * 1024;
  c.AllowedOrigins = {"https://console.example"};
  return c;
}

Handler fuzzHandler() {
  RouterDependencies deps;
  deps.Config.HTTP = fuzzConfig();
  deps.BuildVersion = "fuzz";
  auto mux = std::make_shared<ServeMux>();
  registerHealthRoutes(*mux, deps);
  const logging::Logger logger;
  auto items = [logger](ResponseWriter& w, Request& r) {
    auto id = parsePathUUID(r, "id");
    if (!id) return WriteError(w, r, logger, id.error());
    const Pagination page = parsePagination(r);
    (void)paginationOffset(page.page, page.page_size);
    Item item;
    if (auto refused = decodeJSONBody(r, item)) return WriteError(w, r, logger, *refused);
    WritePaginatedSuccess(w, r, std::vector<Item>{item}, page.page, page.page_size, 1);
  };
  mux->Handle("POST /api/v1/items/{id}", items);
  mux->Handle("PUT /api/v1/items/{id}/parts/{part}", items);
  mux->Handle("/", [](ResponseWriter& w, Request&) {
    w.WriteHeader(404);
    w.Write("not found\n");
  });
  return Chain([mux](ResponseWriter& w, Request& r) { mux->ServeHTTP(w, r); }, buildGlobalMiddleware(deps.Config.HTTP, deps.Logger));
}

class RunningServer {
 public:
  RunningServer() {
    auto made = NewServer(fuzzHandler(), logging::Logger(), fuzzConfig());
    if (!made) {
      std::fprintf(stderr, "server: %s\n", made.error().Message().c_str());
      std::abort();
    }
    server_ = std::move(*made);
    const std::string address = server_->Address();
    port_ = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    serving_ = std::thread([this, ctx = ctx] {
      auto served = server_->Serve(ctx);
      if (!ctx.Done()) {
        std::fprintf(stderr, "the server stopped serving: %s\n",
                     served ? "without an error" : served.error().Message().c_str());
      }
    });
  }
  ~RunningServer() {
    cancel_();
    serving_.join();
  }
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::function<void()> cancel_;
  std::thread serving_;
};

RunningServer& server() {
  static RunningServer s;
  return s;
}

// Sends everything, ends the sending side and returns all the server sent before it closed.
std::string exchange(uint16_t port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The server closes first, so each exchange leaves its port pair waiting for a minute; at some
  // hundred exchanges a second that uses up the local ports, and the connect waits for one.
  int connected = -1;
  for (int attempt = 0; attempt < 24000; ++attempt) {
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (connected != 0 && errno == EINTR) {
      // libFuzzer's timer signal interrupted the wait; the connection goes on being made.
      pollfd p{fd, POLLOUT, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      connected = err == 0 ? 0 : -1;
      errno = err;
    }
    if (connected == 0 || errno != EADDRNOTAVAIL) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (connected != 0) std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
  FUZZ_CHECK(connected == 0, "the server accepts");
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early (a refused header); that is its right
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

}  // namespace
}  // namespace vantrel::httpapi

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::httpapi;
  const std::string answer = exchange(server().port(), std::string_view(reinterpret_cast<const char*>(data), size));
  FUZZ_CHECK(answer.empty() || answer.rfind("HTTP/1.", 0) == 0, "whatever the server answers is an HTTP/1 response");
  return 0;
}
