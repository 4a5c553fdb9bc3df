#include "config/record_options.h"

#include <grp.h>
#include <json-c/json.h>
#include <libwebsockets.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/json_ptr.h"
#include "base/numbers.h"
#include "base/owned_file.h"
#include "service/settings.h"
#include "session/recording.h"

namespace {

// The fixed title of the page (client option titleFixed), if any.
std::string fixed_title() {
  json_ptr prefs(json_tokener_parse(server->prefs_json != nullptr ? server->prefs_json : "{}"));
  json_object *title = nullptr;
  if (!json_object_object_get_ex(prefs.get(), "titleFixed", &title)) return "";
  const char *text = json_object_get_string(title);
  return text != nullptr ? text : "";
}

}  // namespace

// Checked now, as the user that started kobu, so that a mistake ends it
// before anything listens; checked again once the privileges are dropped.
int set_record_dir(option_context &ctx, const option_row &, char *text) {
  int rc = text[0] == '\0' ? -ENOENT : recording_check_dir(text);
  if (rc < 0) {
    fprintf(stderr, "kobu: cannot record into %s: %s\n", text, owned_file_error(-rc));
    return 1;
  }
  ctx.settings->record_dir = text;
  return OPTIONS_CONTINUE;
}

// A group name, or an id that fits gid_t; (gid_t)-1 means "no change" to
// the kernel, so it is never an id. Digits that are no id are looked up as
// a name, which then fails.
int set_record_group(option_context &ctx, const option_row &, char *text) {
  long long id = 0;
  if (parse_number(text, number_form::decimal, 0, static_cast<gid_t>(-1) - 1LL, &id) == number_result::ok) {
    ctx.settings->record_gid = static_cast<gid_t>(id);
  } else {
    group entry{};
    group *found = nullptr;
    char buf[16384];
    if (getgrnam_r(text, &entry, buf, sizeof(buf), &found) != 0 || found == nullptr) {
      fprintf(stderr, "kobu: unknown group for record-group: %s\n", text);
      return 1;
    }
    ctx.settings->record_gid = found->gr_gid;
  }
  ctx.settings->record_group_set = true;
  return OPTIONS_CONTINUE;
}

int set_replay(option_context &, const option_row &, char *text) {
  struct stat st;
  int err = stat(text, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
  if (err != 0) {
    fprintf(stderr, "kobu: cannot replay %s: %s\n", text, err == EINVAL ? "not a regular file" : strerror(err));
    return 1;
  }
  free(server->replay);
  server->replay = strdup(text);
  return OPTIONS_CONTINUE;
}

void show_record_dir(const start_settings &s) {
  if (s.record_dir.empty()) return;
  lwsl_notice("  record dir: %s%s\n", s.record_dir.c_str(), s.record_input ? " (with input)" : "");
  if (s.record_max_bytes > 0)
    lwsl_notice("  record max bytes: %llu\n", static_cast<unsigned long long>(s.record_max_bytes));
}

bool start_recording_from_options(const start_settings &s) {
  if (s.record_dir.empty()) return true;
  std::string title = fixed_title();
  recording_settings settings{};
  settings.dir = s.record_dir.c_str();
  settings.max_bytes = s.record_max_bytes;
  settings.input = s.record_input;
  settings.group_readable = s.record_group_set;
  settings.gid = s.record_gid;
  settings.title = title.c_str();
  settings.term = server->terminal_type;
  int rc = recording_open(server->loop, settings);
  if (rc < 0) {
    fprintf(stderr, "kobu: cannot record into %s: %s\n", s.record_dir.c_str(), owned_file_error(-rc));
    return false;
  }
  return true;
}
