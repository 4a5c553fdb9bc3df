#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "service/audit.h"
#include "service/events.h"

namespace {

struct json_deleter {
  void operator()(json_object *obj) const noexcept { json_object_put(obj); }
};
using json_ptr = std::unique_ptr<json_object, json_deleter>;

std::string field(json_object *obj, const char *key) {
  json_object *value = nullptr;
  if (!json_object_object_get_ex(obj, key, &value)) return "<absent>";
  return json_object_get_string(value);
}

std::string temp_path() {
  char dir[] = "/tmp/kobu-audit-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  return std::string(dir) + "/audit.log";
}

}  // namespace

// Each recorded event becomes one JSON object with its own fields; bytes and
// pauses are not recorded.
TEST(Audit, EventsBecomeJsonLines) {
  char arg0[] = "--color";
  char arg1[] = "a\"b\n";
  char arg2[] = "\xff\xc3(";  // not UTF-8: a URL argument can be any bytes
  char *args[] = {arg0, arg1, arg2};
  kobu_event start{};
  start.kind = event_kind::session_start;
  start.time = 1767225600.25;  // 2026-01-01T00:00:00.250Z
  start.session = 7;
  start.peer = "127.0.0.1";
  start.user = "alice";
  start.pid = 4242;
  start.command = "bash -l";
  start.args = args;
  start.argc = 3;
  start.columns = 120;
  start.rows = 40;

  kobu_event end{};
  end.kind = event_kind::session_end;
  end.time = 1767225660;
  end.session = 7;
  end.peer = "127.0.0.1";
  end.pid = 4242;
  end.how = session_end_how::client_closed;
  end.exit_code = -1;
  end.exit_signal = 1;
  end.duration = 60;
  end.bytes = 12;
  end.bytes_out = 3400;

  kobu_event token{};
  token.kind = event_kind::refused;
  token.time = 1767225600;
  token.reason = refusal::token;
  token.peer = "10.1.2.3";

  kobu_event origin = token;
  origin.reason = refusal::origin;

  kobu_event idle{};
  idle.kind = event_kind::lifetime_close;
  idle.time = 1767225600;
  idle.session = 9;
  idle.how = session_end_how::idle;

  kobu_event kill{};
  kill.kind = event_kind::escalation_kill;
  kill.time = 1767225600;
  kill.pid = 99;

  struct {
    const kobu_event *event;
    std::vector<std::pair<const char *, const char *>> fields;
  } cases[] = {
      {&start,
       {{"time", "2026-01-01T00:00:00.250Z"}, {"event", "session_start"}, {"session", "7"},
        {"peer", "127.0.0.1"}, {"user", "alice"}, {"pid", "4242"}, {"command", "bash -l"},
        {"columns", "120"}, {"rows", "40"}}},
      {&end,
       {{"event", "session_end"}, {"how", "client_closed"}, {"ended_by", "client"},
        {"exit_signal", "1"}, {"exit_code", "<absent>"}, {"bytes_in", "12"},
        {"bytes_out", "3400"}, {"duration_seconds", "60.0"}, {"time", "2026-01-01T00:01:00.000Z"}}},
      {&token, {{"event", "auth_failed"}, {"reason", "token"}, {"peer", "10.1.2.3"}, {"session", "<absent>"}}},
      {&origin, {{"event", "refused"}, {"reason", "origin"}}},
      {&idle, {{"event", "lifetime_close"}, {"reason", "idle"}, {"session", "9"}}},
      {&kill, {{"event", "escalation_kill"}, {"pid", "99"}, {"signal", "SIGKILL"}}},
  };
  for (auto &c : cases) {
    std::string line = audit_line(*c.event);
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    json_ptr obj(json_tokener_parse(line.c_str()));
    ASSERT_NE(obj, nullptr);
    for (auto &[key, expected] : c.fields) EXPECT_EQ(field(obj.get(), key), expected) << key;
  }

  // Texts that are not UTF-8 still give a line that strict readers take,
  // with U+FFFD for each invalid sequence.
  std::string line = audit_line(start);
  std::unique_ptr<json_tokener, decltype(&json_tokener_free)> tok(json_tokener_new(), &json_tokener_free);
  json_tokener_set_flags(tok.get(), JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
  json_ptr obj(json_tokener_parse_ex(tok.get(), line.c_str(), static_cast<int>(line.size())));
  ASSERT_NE(obj, nullptr) << line;
  json_object *list = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(obj.get(), "args", &list));
  ASSERT_EQ(json_object_array_length(list), 3u);
  EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(list, 1)), "a\"b\n");
  EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(list, 2)), "\xEF\xBF\xBD\xEF\xBF\xBD(");

  for (event_kind kind : {event_kind::bytes_in, event_kind::bytes_out, event_kind::paused, event_kind::resized}) {
    kobu_event e{};
    e.kind = kind;
    EXPECT_EQ(audit_line(e), "");
  }
}

// Lines announced through the seam reach the file, in order, by the time the
// log is closed; the file is private to its owner.
TEST(Audit, WritesEveryLineBeforeClosing) {
  events_clear_sinks();
  std::string path = temp_path();
  ASSERT_EQ(audit_open(path.c_str()), 0);
  announce_server_start(0);
  constexpr int sessions = 2000;
  for (int i = 1; i <= sessions; i++) {
    announce_admitted(static_cast<uint64_t>(i), "::1", nullptr);
    announce_bytes_in(static_cast<uint64_t>(i), "abc", 3, -1);
  }
  announce_server_stop(0);
  audit_close();
  announce_server_stop(0);  // after close: nobody listens, nothing breaks

  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ifstream in(path);
  std::string line;
  std::vector<std::string> events;
  std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)");
  int next_session = 1;
  while (std::getline(in, line)) {
    json_ptr obj(json_tokener_parse(line.c_str()));
    ASSERT_NE(obj, nullptr) << line;
    EXPECT_TRUE(std::regex_match(field(obj.get(), "time"), stamp)) << line;
    events.push_back(field(obj.get(), "event"));
    if (events.back() == "admitted") {
      EXPECT_EQ(field(obj.get(), "session"), std::to_string(next_session++));
    }
  }
  ASSERT_EQ(events.size(), static_cast<size_t>(sessions + 2));
  EXPECT_EQ(events.front(), "server_start");
  EXPECT_EQ(events.back(), "server_stop");
  events_clear_sinks();
}

TEST(Audit, UnopenableFileIsAnError) {
  events_clear_sinks();
  EXPECT_EQ(audit_open("/nonexistent-dir/audit.log"), -ENOENT);
  audit_close();  // never opened: nothing to do
}
