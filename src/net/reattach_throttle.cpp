#include "net/reattach_throttle.h"

#include <string>
#include <unordered_map>

namespace {

constexpr size_t max_peers = 4096;
constexpr unsigned free_failures = 4;
constexpr uint64_t max_wait_ms = 60000;
constexpr uint64_t forget_after_ms = 10 * 60 * 1000;
// An address is at most 45 characters; anything longer is cut, so a key
// costs a bounded amount whatever the caller passes.
constexpr size_t max_peer_length = 64;

struct failures {
  unsigned count;
  uint64_t last_ms;
};

// The server runs on one thread, so one table serves it.
std::unordered_map<std::string, failures> &table() {
  static std::unordered_map<std::string, failures> peers;
  return peers;
}

std::string key(const char *peer) {
  std::string k(peer);
  if (k.size() > max_peer_length) k.resize(max_peer_length);
  return k;
}

uint64_t wait_ms(unsigned count) {
  if (count <= free_failures) return 0;
  unsigned shift = count - free_failures - 1;
  if (shift >= 6) return max_wait_ms;  // 2^6 s is past the cap already
  uint64_t wait = (uint64_t{1} << shift) * 1000;
  return wait < max_wait_ms ? wait : max_wait_ms;
}

// Makes room for one more peer: the one that failed longest ago goes.
void evict_oldest() {
  auto &peers = table();
  auto oldest = peers.begin();
  for (auto it = peers.begin(); it != peers.end(); ++it)
    if (it->second.last_ms < oldest->second.last_ms) oldest = it;
  if (oldest != peers.end()) peers.erase(oldest);
}

}  // namespace

bool throttle_allows(const char *peer, uint64_t now_ms) {
  auto &peers = table();
  auto it = peers.find(key(peer));
  if (it == peers.end()) return true;
  uint64_t since = now_ms >= it->second.last_ms ? now_ms - it->second.last_ms : 0;
  if (since >= forget_after_ms) {
    peers.erase(it);
    return true;
  }
  return since >= wait_ms(it->second.count);
}

void throttle_failed(const char *peer, uint64_t now_ms) {
  auto &peers = table();
  std::string k = key(peer);
  auto it = peers.find(k);
  if (it != peers.end()) {
    if (now_ms >= it->second.last_ms && now_ms - it->second.last_ms >= forget_after_ms) it->second.count = 0;
    if (it->second.count < 1000) it->second.count++;
    it->second.last_ms = now_ms;
    return;
  }
  if (peers.size() >= max_peers) evict_oldest();
  peers.emplace(std::move(k), failures{1, now_ms});
}

void throttle_succeeded(const char *peer) { table().erase(key(peer)); }

void throttle_reset_for_tests() { table().clear(); }
