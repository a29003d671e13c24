#include "netguard/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>

#include <atomic>
#include <cstring>
#include <string>

namespace vantrel::netguard {
namespace {

// One asynchronous lookup. It is shared by the waiting caller and the completion notification,
// and whichever lets go last frees it, so a caller whose context ends need not wait for the lookup.
struct Lookup {
  std::string host;
  addrinfo hints{};
  gaicb request{};
  sigevent notify{};
  std::atomic<int> holders{2};
};

void Release(Lookup* l) {
  if (l->holders.fetch_sub(1) == 1) {
    if (l->request.ar_result != nullptr) freeaddrinfo(l->request.ar_result);
    delete l;
  }
}

void OnComplete(sigval v) { Release(static_cast<Lookup*>(v.sival_ptr)); }

Error LookupError(int rc) {
  if (rc == EAI_SYSTEM) return Error::FromErrno(errno, "");
  return Error(gai_strerror(rc));
}

}  // namespace

Result<std::vector<IPAddress>> ResolveHostAddresses(const Context& ctx, std::string_view host) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto* l = new Lookup();
  l->host = std::string(host);
  l->hints.ai_family = AF_UNSPEC;
  l->hints.ai_socktype = SOCK_STREAM;  // one entry per address
  l->request.ar_name = l->host.c_str();
  l->request.ar_request = &l->hints;
  l->notify.sigev_notify = SIGEV_THREAD;
  l->notify.sigev_notify_function = OnComplete;
  l->notify.sigev_value.sival_ptr = l;
  gaicb* list[1] = {&l->request};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &l->notify); rc != 0) {
    delete l;
    return Fail(LookupError(rc));
  }

  int rc;
  while ((rc = gai_error(&l->request)) == EAI_INPROGRESS) {
    if (auto err = ctx.Err()) {
      // A request cancelled before it ran is never notified: let go of both holds.
      if (gai_cancel(&l->request) == EAI_CANCELED) Release(l);
      Release(l);
      return Fail(*err);
    }
    const gaicb* wait[1] = {&l->request};
    timespec slice{0, 50'000'000};
    gai_suspend(wait, 1, &slice);
  }

  std::vector<IPAddress> out;
  if (rc == 0) {
    for (addrinfo* ai = l->request.ar_result; ai != nullptr; ai = ai->ai_next) {
      IPAddress ip;
      if (ai->ai_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        ip.is4 = true;
        std::memcpy(ip.bytes.data(), &sin->sin_addr, 4);
      } else if (ai->ai_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        std::memcpy(ip.bytes.data(), &sin6->sin6_addr, 16);
      } else {
        continue;
      }
      out.push_back(std::move(ip));
    }
  }
  Release(l);
  if (rc != 0) return Fail(LookupError(rc));
  return out;
}

}  // namespace vantrel::netguard
