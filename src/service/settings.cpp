#include "service/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/utils.h"

server_state *server = nullptr;
endpoints_t endpoints = {"/ws", "/", "/token", ""};

server_state::~server_state() {
  free(credential);
  free(metrics_credential);
  free(auth_header);
  free(index);
  free(cwd);
  free(replay);
  free(command);
  free(prefs_json);
  if (argv != nullptr) {
    for (int i = 0; argv[i] != nullptr; i++) free(argv[i]);
    free(argv);
  }
}

server_state *server_new(int argc, char **argv, int start) {
  auto *ts = new server_state();
  ts->loop = static_cast<uv_loop_t *>(xmalloc(sizeof(uv_loop_t)));
  uv_loop_init(ts->loop);
  if (start == argc) return ts;

  int n = argc - start;
  ts->argv = static_cast<char **>(xmalloc(sizeof(char *) * (n + 1)));
  size_t cmd_len = 0;
  for (int i = 0; i < n; i++) {
    ts->argv[i] = strdup(argv[start + i]);
    cmd_len += strlen(ts->argv[i]) + 1;
  }
  ts->argv[n] = nullptr;
  ts->argc = n;

  ts->command = static_cast<char *>(xmalloc(cmd_len));
  char *p = ts->command;
  for (int i = 0; i < n; i++) {
    size_t len = strlen(ts->argv[i]);
    memcpy(p, ts->argv[i], len);
    p += len;
    *p++ = (i + 1 < n) ? ' ' : '\0';
  }
  return ts;
}

void server_free(server_state *ts) {
  if (ts == nullptr) return;
  struct stat st;
  if (ts->socket_path[0] != '\0' && stat(ts->socket_path, &st) == 0) unlink(ts->socket_path);
  if (ts->loop != nullptr) {
    // A loop that cannot close still has handles that point into it.
    if (uv_loop_close(ts->loop) == 0) free(ts->loop);
  }
  delete ts;
}
