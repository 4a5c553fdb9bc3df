#include "session/session.h"

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>

#include "session/history.h"
#include "session/pty.h"
#include "session/terminal_modes.h"

namespace {

// Ids of sessions that ended while detached, newest last, with why. A late
// reattach is told why for one detach timeout; a flood of ends keeps only
// the last ones, so the table stays small.
constexpr size_t max_tombstones = 1024;
struct tombstone {
  std::string id;
  uint64_t ended_ms;
  session_gone why;
};

std::unordered_map<std::string, term_session *> by_id;
std::vector<term_session *> detached;
std::deque<tombstone> tombstones;

void drop_detached(term_session *session) {
  auto it = std::find(detached.begin(), detached.end(), session);
  if (it != detached.end()) detached.erase(it);
  session->detached = false;
}

}  // namespace

term_session *session_new(size_t history_bytes) {
  auto *session = new term_session;
  if (history_bytes > 0) {
    session->history = history_new(history_bytes);
    session->modes = modes_new();
    // The start of the output is a clean place to cut.
    history_mark_clean(session->history, 0);
  }
  return session;
}

namespace {

history_keeper keeper{};

}  // namespace

void session_history_keeper(const history_keeper &set) { keeper = set; }

void session_free(term_session *session) {
  for (int i = 0; i < session->pending_count; i++) pty_chunk_free(session->pending[i].chunk);
  if (keeper.release != nullptr) keeper.release(session);
  if (session->history != nullptr) history_free(session->history);
  if (session->modes != nullptr) modes_free(session->modes);
  delete session;
}

uint64_t session_book_output(term_session *session, const char *data, size_t len) {
  uint64_t offset = session->read_offset;
  session->read_offset += len;
  if (session->history != nullptr) {
    if (keeper.append != nullptr)
      keeper.append(session, data, len);
    else
      history_append(session->history, data, len, true);
    if (modes_feed(session->modes, data, len)) history_mark_clean(session->history, session->read_offset);
  }
  return offset;
}

bool instance_name_is_valid(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string instance_name_from(std::string_view host, int port) {
  std::string suffix = port > 0 ? ":" + std::to_string(port) : "";
  std::string name;
  for (char c : host) {
    if (name.size() + suffix.size() >= 63) break;
    name += instance_name_is_valid(std::string_view(&c, 1)) ? c : '-';
  }
  if (name.empty()) name = "kobu";
  return name + suffix;
}

void sessions_add(term_session *session) { by_id[session->id] = session; }

std::vector<term_session *> sessions_resumable() {
  std::vector<term_session *> all;
  all.reserve(by_id.size());
  for (const auto &entry : by_id) all.push_back(entry.second);
  return all;
}

term_session *sessions_find(std::string_view id) {
  auto it = by_id.find(std::string(id));
  return it == by_id.end() ? nullptr : it->second;
}

void sessions_remove(term_session *session, session_gone why, uint64_t now_ms) {
  drop_detached(session);
  if (session->id.empty()) return;
  by_id.erase(session->id);
  if (why == session_gone::unknown) return;
  if (tombstones.size() == max_tombstones) tombstones.pop_front();
  tombstones.push_back({session->id, now_ms, why});
}

session_gone sessions_gone(std::string_view id, uint64_t now_ms, uint64_t keep_ms) {
  // Older ones are of no use any more.
  while (!tombstones.empty() && now_ms - tombstones.front().ended_ms > keep_ms) tombstones.pop_front();
  auto it = std::find_if(tombstones.begin(), tombstones.end(), [&](const tombstone &t) { return t.id == id; });
  return it == tombstones.end() ? session_gone::unknown : it->why;
}

void sessions_detach(term_session *session, uint64_t now_ms) {
  session->detached = true;
  session->detached_ms = now_ms;
  detached.push_back(session);
}

void sessions_attach(term_session *session) { drop_detached(session); }

const std::vector<term_session *> &sessions_detached() { return detached; }

term_session *sessions_over_cap(const std::string &identity, int max_total, int max_per_identity) {
  // Anonymous sessions are nobody in particular: only the total counts them.
  if (!identity.empty()) {
    term_session *oldest_same = nullptr;
    int same = 0;
    for (term_session *s : detached) {
      if (s->identity != identity) continue;
      if (oldest_same == nullptr) oldest_same = s;
      same++;
    }
    if (same >= max_per_identity && oldest_same != nullptr) return oldest_same;
  }
  if (static_cast<int>(detached.size()) >= max_total && !detached.empty()) return detached.front();
  return nullptr;
}
