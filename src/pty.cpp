// Placeholder until the pty layer lands: every spawn fails.
#include "pty.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

pty_buf *pty_buf_init(const char *base, size_t len) {
  auto *buf = static_cast<pty_buf *>(calloc(1, sizeof(pty_buf)));
  if (len > 0) {
    buf->base = static_cast<char *>(malloc(len));
    memcpy(buf->base, base, len);
    buf->len = len;
  }
  return buf;
}
void pty_buf_free(pty_buf *buf) {
  if (buf == nullptr) return;
  free(buf->base);
  free(buf);
}
pty_process *process_init(void *ctx, uv_loop_t *loop, char **argv, char **envp) {
  auto *p = new pty_process();
  p->ctx = ctx;
  p->loop = loop;
  p->argv = argv;
  p->envp = envp;
  p->columns = 80;
  p->rows = 24;
  p->exit_code = -1;
  return p;
}
int pty_spawn(pty_process *, pty_read_cb, pty_exit_cb) { return -ENOSYS; }
bool process_running(pty_process *) { return false; }
void pty_read_next(pty_process *) {}
void pty_pause(pty_process *) {}
void pty_resume(pty_process *) {}
void pty_detach(pty_process *) {}
int pty_write(pty_process *, pty_buf *buf) {
  pty_buf_free(buf);
  return UV_ESRCH;
}
bool pty_resize(pty_process *) { return false; }
bool pty_kill(pty_process *, int) { return false; }
void process_free(pty_process *p) {
  if (p == nullptr) return;
  free(p->argv);
  if (p->envp)
    for (char **e = p->envp; *e; e++) free(*e);
  free(p->envp);
  free(p->cwd);
  delete p;
}
