#include "net/connection_limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>

#include "base/loopback.h"
#include "base/peer_address.h"
#include "net/trusted_proxy.h"

namespace {

// Connections counted per peer address; an address leaves the map at 0.
std::unordered_map<std::string, int> peer_counts;
// Accepted descriptors whose connection object does not exist yet, and then
// the connection objects, each with the address it was counted under.
std::unordered_map<int, std::string> pending_by_fd;
std::unordered_map<const lws *, std::string> counted_by_wsi;
// The descriptor asked about last and let in. The library makes that
// connection's object at once, and announces it (WSI_CREATE) before it has
// given the object its descriptor, so the object is matched to this one.
int last_admitted = -1;

// Refusals come in floods; one line a second says enough.
once_a_second warn_gate;

// Descriptors are handed out lowest first, so an accepted one numbered this
// high means every one below it is taken.
bool descriptors_nearly_exhausted(int fd) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  return static_cast<rlim_t>(fd) + descriptor_reserve >= limit.rlim_cur;
}

}  // namespace

bool descriptors_running_out(int spare) {
  int probe = fcntl(0, F_DUPFD_CLOEXEC, 0);
  if (probe < 0) return errno == EMFILE;
  close(probe);
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  return static_cast<rlim_t>(probe) + static_cast<rlim_t>(spare) >= limit.rlim_cur;
}

namespace {

void forget_pending(int fd) {
  auto it = pending_by_fd.find(fd);
  if (it == pending_by_fd.end()) return;
  connection_peer_release(it->second.c_str());
  pending_by_fd.erase(it);
}

// A new connection: refused when descriptors run short or its peer holds
// too many already; otherwise counted under its address until it goes.
bool on_filter(int fd) {
  // A descriptor seen before whose connection never came into being.
  forget_pending(fd);
  if (descriptors_nearly_exhausted(fd)) {
    if (warn_gate.open())
      lwsl_warn("refusing connections: fewer than %d descriptors left under the process limit\n",
                descriptor_reserve);
    return true;
  }
  std::string address = peer_address(fd);
  // A trusted proxy's connections are counted under the client its header
  // names, once that is read (connection_limits_admit).
  if (proxy_is_trusted(address)) return false;
  return !connection_limits_admit(fd, address.c_str());
}

}  // namespace

bool connection_limits_admit(int fd, const char *address) {
  if (peer_is_exempt(address)) return true;
  // The maps allocate; running out of memory refuses.
  try {
    std::string key = peer_bucket(address);
    if (key.empty()) return true;
    if (!connection_peer_admit(key.c_str())) {
      if (warn_gate.open())
        lwsl_warn("refusing connections from %s: it holds %d already\n", key.c_str(), connections_per_peer);
      return false;
    }
    try {
      pending_by_fd[fd] = key;
    } catch (...) {
      connection_peer_release(key.c_str());
      throw;
    }
    return true;
  } catch (...) {
    return false;
  }
}

void connection_limits_adopted(int fd, lws *wsi) {
  auto it = pending_by_fd.find(fd);
  if (it == pending_by_fd.end()) return;
  if (wsi == nullptr) {
    forget_pending(fd);
    return;
  }
  // Out of memory, the count stays with the descriptor, released when the
  // number is next accepted.
  try {
    counted_by_wsi[wsi] = std::move(it->second);
    pending_by_fd.erase(it);
  } catch (...) {
  }
}

bool peer_is_exempt(const char *address) {
  if (address == nullptr || address[0] == '\0') return true;
  in_addr v4;
  if (inet_pton(AF_INET, address, &v4) == 1) return is_loopback(v4);
  in6_addr v6;
  return inet_pton(AF_INET6, address, &v6) != 1 || is_loopback(v6);
}

std::string peer_bucket(const char *address) {
  in_addr v4;
  if (inet_pton(AF_INET, address, &v4) == 1) return address;
  in6_addr v6;
  if (inet_pton(AF_INET6, address, &v6) != 1) return "";
  char text[INET6_ADDRSTRLEN] = "";
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    memcpy(&v4, &v6.s6_addr[12], sizeof(v4));
    inet_ntop(AF_INET, &v4, text, sizeof(text));
    return text;
  }
  memset(&v6.s6_addr[8], 0, 8);
  inet_ntop(AF_INET6, &v6, text, sizeof(text));
  return std::string(text) + "/64";
}

bool connection_peer_admit(const char *key) {
  int &count = peer_counts[key];
  if (count >= connections_per_peer) return false;
  count++;
  return true;
}

void connection_peer_release(const char *key) {
  auto it = peer_counts.find(key);
  if (it == peer_counts.end()) return;
  if (--it->second <= 0) peer_counts.erase(it);
}

int connection_peer_count(const char *key) {
  auto it = peer_counts.find(key);
  return it == peer_counts.end() ? 0 : it->second;
}

bool connection_limits_event(lws *wsi, lws_callback_reasons reason, void *in) {
  // The maps allocate; running out of memory refuses rather than throws
  // into the library.
  try {
    switch (reason) {
      case LWS_CALLBACK_FILTER_NETWORK_CONNECTION: {
        int fd = static_cast<int>(reinterpret_cast<intptr_t>(in));
        bool refuse = on_filter(fd);
        last_admitted = refuse ? -1 : fd;
        return refuse;
      }
      case LWS_CALLBACK_WSI_CREATE: {
        int fd = lws_get_socket_fd(wsi);
        if (fd < 0) fd = last_admitted;
        last_admitted = -1;
        auto it = pending_by_fd.find(fd);
        if (it != pending_by_fd.end()) {
          counted_by_wsi[wsi] = std::move(it->second);
          pending_by_fd.erase(it);
        }
        return false;
      }
      case LWS_CALLBACK_WSI_DESTROY: {
        auto it = counted_by_wsi.find(wsi);
        if (it != counted_by_wsi.end()) {
          connection_peer_release(it->second.c_str());
          counted_by_wsi.erase(it);
        }
        return false;
      }
      default:
        return false;
    }
  } catch (...) {
    return reason == LWS_CALLBACK_FILTER_NETWORK_CONNECTION;
  }
}
