// The audit log's line for any event, with every text in it (peer, user,
// detail, command, URL arguments) chosen by the input: arbitrary bytes,
// invalid UTF-8, control characters, quotes and backslashes. Numbers take
// any value of their type; times are those of the wall clock (from 1970 to
// 2100) and durations finite and non-negative, as the server's clocks give.
//
// Checked for every input: an event the log records gives one line (no line
// end, no control character) that a strict parser that validates UTF-8
// takes as one JSON object with a "time" in RFC 3339 and the event's name;
// each text that was valid UTF-8 reads back unchanged; events the log does
// not record give nothing.
#include <fuzzer/FuzzedDataProvider.h>
#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/json_ptr.h"
#include "service/audit.h"
#include "service/events.h"

namespace {

constexpr int max_args = 8;

void check(bool ok, const char *what) {
  if (ok) return;
  fprintf(stderr, "audit_fuzz: %s\n", what);
  abort();
}

// Whether text is UTF-8 that a strict reader takes as it is.
bool valid_utf8(const std::string &text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (size_t k = 1; k < n; k++) {
      auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

// A text of the event, or null (which the event types allow for each).
struct text_field {
  bool present = false;
  std::string value;
  const char *get() const { return present ? value.c_str() : nullptr; }
};

text_field take_text(FuzzedDataProvider &in) {
  text_field t;
  t.present = in.ConsumeBool();
  // Texts reach the event as C strings.
  if (t.present) t.value = in.ConsumeRandomLengthString(300).c_str();
  return t;
}

// The value the line has for key, when the event carried text (non-empty,
// valid UTF-8), must be that text.
void check_reads_back(json_object *obj, const char *key, const text_field &t) {
  if (!t.present || t.value.empty() || !valid_utf8(t.value)) return;
  json_object *v = nullptr;
  if (!json_object_object_get_ex(obj, key, &v)) return;  // not every event keeps every text
  check(json_object_is_type(v, json_type_string), "a text is not a JSON string");
  check(t.value == json_object_get_string(v), "a valid UTF-8 text does not read back unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  kobu_event e{};
  e.kind = static_cast<event_kind>(in.ConsumeIntegralInRange<int>(0, static_cast<int>(event_kind::server_stop)));
  e.time = static_cast<double>(in.ConsumeIntegralInRange<int64_t>(0, 4102444800000LL)) / 1000;
  e.session = in.ConsumeIntegral<uint64_t>();
  text_field peer = take_text(in);
  text_field user = take_text(in);
  text_field detail = take_text(in);
  text_field command = take_text(in);
  e.reason = static_cast<refusal>(in.ConsumeIntegralInRange<int>(0, refusal_count - 1));
  e.pid = in.ConsumeIntegral<int>();
  std::vector<std::string> arg_texts(in.ConsumeIntegralInRange<int>(0, max_args));
  for (std::string &a : arg_texts) a = in.ConsumeRandomLengthString(100).c_str();
  std::vector<char *> args;
  for (std::string &a : arg_texts) args.push_back(a.data());
  e.args = args.data();
  e.argc = static_cast<int>(args.size());
  e.columns = in.ConsumeIntegral<uint16_t>();
  e.rows = in.ConsumeIntegral<uint16_t>();
  e.how = static_cast<session_end_how>(in.ConsumeIntegralInRange<int>(0, session_end_how_count - 1));
  e.exit_code = in.ConsumeIntegral<int>();
  e.exit_signal = in.ConsumeIntegral<int>();
  e.duration = static_cast<double>(in.ConsumeIntegralInRange<int64_t>(0, INT64_C(1) << 52)) / 1000;
  e.bytes = in.ConsumeIntegral<uint64_t>();
  e.bytes_out = in.ConsumeIntegral<uint64_t>();
  e.sessions_open = in.ConsumeIntegral<int>();
  e.port = in.ConsumeIntegral<int>();
  e.peer = peer.get();
  e.user = user.get();
  e.detail = detail.get();
  e.command = command.get();
  e.tty_fd = -1;

  std::string line = audit_line(e);
  bool recorded = e.kind != event_kind::bytes_in && e.kind != event_kind::bytes_out &&
                  e.kind != event_kind::resized && e.kind != event_kind::paused;
  check(line.empty() != recorded, "a line for an event the log skips, or none for one it records");
  if (!recorded) return 0;

  for (char c : line) check(static_cast<unsigned char>(c) >= 0x20, "the line holds a control character");
  check(valid_utf8(line), "the line is not valid UTF-8");

  std::unique_ptr<json_tokener, decltype(&json_tokener_free)> tok(json_tokener_new(), &json_tokener_free);
  json_tokener_set_flags(tok.get(), JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
  json_ptr obj(json_tokener_parse_ex(tok.get(), line.c_str(), static_cast<int>(line.size())));
  check(obj && json_tokener_get_error(tok.get()) == json_tokener_success, "the line is not one JSON value");
  check(json_tokener_get_parse_end(tok.get()) == line.size(), "the line holds more than one JSON value");
  check(json_object_is_type(obj.get(), json_type_object), "the line is not a JSON object");

  json_object *time = nullptr;
  json_object *event = nullptr;
  check(json_object_object_get_ex(obj.get(), "time", &time) && json_object_is_type(time, json_type_string),
        "the line has no time");
  const char *t = json_object_get_string(time);
  check(strlen(t) == 24 && t[4] == '-' && t[10] == 'T' && t[19] == '.' && t[23] == 'Z', "the time is not RFC 3339");
  check(json_object_object_get_ex(obj.get(), "event", &event) && json_object_is_type(event, json_type_string),
        "the line has no event name");

  check_reads_back(obj.get(), "peer", peer);
  check_reads_back(obj.get(), "user", user);
  check_reads_back(obj.get(), "command", command);
  check_reads_back(obj.get(), "detail", detail);
  json_object *list = nullptr;
  if (e.kind == event_kind::session_start) {
    check(json_object_object_get_ex(obj.get(), "args", &list) && json_object_is_type(list, json_type_array) &&
              json_object_array_length(list) == arg_texts.size(),
          "the URL arguments are not all in the line");
    for (size_t i = 0; i < arg_texts.size(); i++) {
      if (!valid_utf8(arg_texts[i])) continue;
      check(arg_texts[i] == json_object_get_string(json_object_array_get_idx(list, i)),
            "a URL argument does not read back unchanged");
    }
  }
  return 0;
}
