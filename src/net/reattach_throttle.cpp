#include "net/reattach_throttle.h"

#include <string>
#include <unordered_map>

#include "net/connection_limits.h"

namespace {

constexpr size_t max_entries = 4096;
constexpr unsigned free_failures = 4;
constexpr uint64_t max_wait_ms = 60000;
constexpr uint64_t forget_after_ms = 10 * 60 * 1000;
// A key is cut to this length, so an entry costs a bounded amount whatever
// the caller passes; identities longer than that which share their start
// share a count.
constexpr size_t max_key_length = 256;

struct failures {
  unsigned count;
  uint64_t last_ms;
};

uint64_t wait_ms(unsigned count) {
  if (count <= free_failures) return 0;
  unsigned shift = count - free_failures - 1;
  if (shift >= 6) return max_wait_ms;  // 2^6 s is past the cap already
  uint64_t wait = (uint64_t{1} << shift) * 1000;
  return wait < max_wait_ms ? wait : max_wait_ms;
}

// Failures by key, bounded: the key whose last failure is oldest makes room.
class failure_table {
 public:
  bool allows(const std::string &key, uint64_t now_ms) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return true;
    uint64_t since = now_ms >= it->second.last_ms ? now_ms - it->second.last_ms : 0;
    if (since >= forget_after_ms) {
      entries_.erase(it);
      return true;
    }
    return since >= wait_ms(it->second.count);
  }

  void failed(const std::string &key, uint64_t now_ms) {
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      if (now_ms >= it->second.last_ms && now_ms - it->second.last_ms >= forget_after_ms) it->second.count = 0;
      if (it->second.count < 1000) it->second.count++;
      it->second.last_ms = now_ms;
      return;
    }
    if (entries_.size() >= max_entries) evict_oldest();
    entries_.emplace(key, failures{1, now_ms});
  }

  void clear() { entries_.clear(); }

 private:
  void evict_oldest() {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.last_ms < oldest->second.last_ms) oldest = it;
    if (oldest != entries_.end()) entries_.erase(oldest);
  }

  std::unordered_map<std::string, failures> entries_;
};

// The server runs on one thread, so one pair of tables serves it.
failure_table &clients() {
  static failure_table table;
  return table;
}

failure_table &sessions() {
  static failure_table table;
  return table;
}

std::string cut(std::string key) {
  if (key.size() > max_key_length) key.resize(max_key_length);
  return key;
}

// An address that is no IP address (a UNIX socket's peer) is kept as it is.
std::string client_key(const char *address, const char *identity) {
  std::string bucket = peer_bucket(address);
  return cut((bucket.empty() ? std::string(address) : bucket) + '\n' + identity);
}

}  // namespace

bool throttle_client_allows(const char *address, const char *identity, uint64_t now_ms) {
  return clients().allows(client_key(address, identity), now_ms);
}

bool throttle_session_allows(const char *session_id, uint64_t now_ms) {
  return sessions().allows(cut(session_id), now_ms);
}

void throttle_failed(const char *address, const char *identity, const char *session_id, uint64_t now_ms) {
  clients().failed(client_key(address, identity), now_ms);
  sessions().failed(cut(session_id), now_ms);
}

void throttle_reset_for_tests() {
  clients().clear();
  sessions().clear();
}
