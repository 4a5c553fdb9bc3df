#include "session/orphans.h"

#include <libwebsockets.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// While an ended child of an owner hides the ones behind it (the kernel
// shows the oldest ended child first), the look is made again this often;
// an owner reaps its child on the loop's next turn, so one retry is usually
// enough.
constexpr uint64_t retry_ms = 100;

uv_signal_t sigchld;
uv_timer_t retry;
bool watching = false;
bool (*is_waited_for)(pid_t) = nullptr;

// Reaps every ended child that nobody waits for, oldest first. Stops at
// the first ended child that an owner waits for, and looks again a little
// later, since the kernel shows ended children one at a time in their order.
void reap() {
  for (;;) {
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;  // no child at all
    if (info.si_pid == 0) return;  // none has ended
    if (is_waited_for(info.si_pid)) {
      if (watching && uv_is_active(reinterpret_cast<uv_handle_t *>(&retry)) == 0)
        uv_timer_start(&retry, [](uv_timer_t *) noexcept { reap(); }, retry_ms, 0);
      return;
    }
    siginfo_t done{};
    if (waitid(P_PID, static_cast<id_t>(info.si_pid), &done, WEXITED | WNOHANG) != 0) return;
    lwsl_info("reaped process %d, which kobu did not start (%s %d)\n", static_cast<int>(info.si_pid),
              done.si_code == CLD_EXITED ? "exit" : "signal", done.si_status);
  }
}

}  // namespace

bool orphans_start(uv_loop_t *loop, bool (*waited_for)(pid_t pid)) {
  is_waited_for = waited_for;
  // PID 1 gets every orphan of its namespace from the kernel already.
  if (getpid() != 1 && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    lwsl_warn("cannot mark kobu a child subreaper (%s): processes its sessions leave behind go to init\n",
              strerror(errno));
  int err = uv_signal_init(loop, &sigchld);
  if (err == 0) err = uv_signal_start(&sigchld, [](uv_signal_t *, int) noexcept { reap(); }, SIGCHLD);
  if (err != 0) {
    fprintf(stderr, "kobu: cannot watch SIGCHLD: %s\n", uv_strerror(err));
    return false;
  }
  uv_timer_init(loop, &retry);
  // Neither keeps the loop alive: they serve the rest, they are no work.
  uv_unref(reinterpret_cast<uv_handle_t *>(&sigchld));
  uv_unref(reinterpret_cast<uv_handle_t *>(&retry));
  watching = true;
  // Orphans that ended before the watch began.
  reap();
  return true;
}

void orphans_close() {
  if (!watching) return;
  reap();
  watching = false;
  uv_close(reinterpret_cast<uv_handle_t *>(&sigchld), [](uv_handle_t *) noexcept {});
  uv_close(reinterpret_cast<uv_handle_t *>(&retry), [](uv_handle_t *) noexcept {});
}
