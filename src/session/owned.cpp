#include "session/owned.h"

#include <json-c/json.h>
#include <uv.h>

#include <algorithm>
#include <vector>

#include "base/json_ptr.h"
#include "service/events.h"
#include "service/settings.h"
#include "session/detach.h"
#include "session/pty.h"
#include "session/resume.h"

namespace {

// The wall clock of a moment on the loop clock (ms), in seconds.
double wall_time_of(uint64_t loop_ms) {
  uint64_t now = uv_now(server->loop);
  double ago = loop_ms <= now ? static_cast<double>(now - loop_ms) / 1000 : 0;
  return events_now() - ago;
}

json_object *entry_of(const term_session *session) {
  json_object *o = json_object_new_object();
  json_object_object_add(o, "id", json_object_new_string(session->id.c_str()));
  json_object_object_add(o, "title", json_object_new_string(server->command != nullptr ? server->command : ""));
  json_object_object_add(o, "started", json_object_new_int64(static_cast<int64_t>(session->admitted_at)));
  json_object_object_add(o, "last_activity",
                         json_object_new_int64(static_cast<int64_t>(wall_time_of(session->last_activity_ms))));
  uint16_t columns = 0, rows = 0;
  if (session->process != nullptr) pty_size(session->process, &columns, &rows);
  json_object_object_add(o, "columns", json_object_new_int(columns));
  json_object_object_add(o, "rows", json_object_new_int(rows));
  json_object_object_add(o, "state", json_object_new_string(session->detached ? "detached" : "attached"));
  if (session->detached) {
    session_end_how how;
    uint64_t deadline = detached_deadline(session, &how);
    uint64_t now = uv_now(server->loop);
    json_object_object_add(o, "seconds_left",
                           json_object_new_int64(static_cast<int64_t>(deadline > now ? (deadline - now) / 1000 : 0)));
  }
  json_object_object_add(o, "viewers", json_object_new_int(static_cast<int>(session->viewers.size())));
  // The id ends in ".<instance>", which a balancer routes on.
  size_t dot = session->id.find('.');
  json_object_object_add(o, "instance",
                         json_object_new_string(dot == std::string::npos ? "" : session->id.c_str() + dot + 1));
  return o;
}

}  // namespace

std::string sessions_owned_json(const std::string &identity, bool ask_resume) {
  std::vector<term_session *> mine;
  for (term_session *session : sessions_resumable())
    if (session->identity == identity && session_open_to_viewers(session)) mine.push_back(session);
  std::sort(mine.begin(), mine.end(),
            [](const term_session *a, const term_session *b) { return a->admitted_at < b->admitted_at; });
  json_ptr root(json_object_new_object());
  json_object *list = json_object_new_array();
  for (const term_session *session : mine) json_object_array_add(list, entry_of(session));
  json_object_object_add(root.get(), "sessions", list);
  json_object_object_add(root.get(), "instance", json_object_new_string(server->instance));
  json_object_object_add(root.get(), "ask_resume", json_object_new_boolean(ask_resume));
  return json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

term_session *sessions_find_owned(std::string_view id, const std::string &identity) {
  term_session *session = sessions_find(id);
  if (session == nullptr || session->identity != identity || !session_open_to_viewers(session)) return nullptr;
  return session;
}

void session_end_by_owner(term_session *session) {
  end_session(session, session_end_how::owner_ended, close_ended_by_owner);
}
