// A command's start on a thread of its own, with a deadline.
#include "session/child_start_thread.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

struct child_start_job {
  uv_loop_t *loop;
  child_plan plan;
  child_started_cb cb;
  void *arg;
  pid_t started;  // set by the kernel as the child is made; read atomically
  pid_t pid;      // what the start returned; the thread's until it is done
  int err;
  bool timed_out;
  uv_async_t done;
  uv_timer_t deadline;
  int open_handles;
  child_start_job *prev;
  child_start_job *next;
};

namespace {

// The starts on their way, for child_start_kill_all.
child_start_job *jobs = nullptr;

// After the deadline the kill is sent again this often, for a child that
// was made only after the first one.
constexpr uint64_t kill_again_ms = 1000;

void *start_thread(void *arg) noexcept {
  auto *job = static_cast<child_start_job *>(arg);
  job->pid = child_start(job->plan, &job->started);
  job->err = job->pid < 0 ? errno : 0;
  // The last touch of the job on this thread: the loop frees it after.
  uv_async_send(&job->done);
  return nullptr;
}

void handle_closed(uv_handle_t *handle) noexcept {
  auto *job = static_cast<child_start_job *>(handle->data);
  if (--job->open_handles == 0) delete job;
}

void done_cb(uv_async_t *async) noexcept {
  auto *job = static_cast<child_start_job *>(async->data);
  if (job->prev != nullptr) job->prev->next = job->next;
  if (job->next != nullptr) job->next->prev = job->prev;
  if (jobs == job) jobs = job->next;
  uv_close(reinterpret_cast<uv_handle_t *>(&job->done), handle_closed);
  uv_close(reinterpret_cast<uv_handle_t *>(&job->deadline), handle_closed);
  // The child is not reaped until the callback's owner does so: the pid is
  // still the child's when it is killed.
  job->cb(job->pid, job->err, job->timed_out, job->arg);
}

void deadline_cb(uv_timer_t *timer) noexcept {
  auto *job = static_cast<child_start_job *>(timer->data);
  job->timed_out = true;
  pid_t pid = __atomic_load_n(&job->started, __ATOMIC_ACQUIRE);
  if (pid > 0) kill(pid, SIGKILL);
}

}  // namespace

int child_start_async(uv_loop_t *loop, const child_plan &plan, child_started_cb cb, void *arg) {
  auto *job = new child_start_job{loop, plan, cb, arg, 0, -1, 0, false, {}, {}, 0, nullptr, jobs};
  uv_async_init(loop, &job->done, done_cb);
  job->done.data = job;
  uv_timer_init(loop, &job->deadline);
  job->deadline.data = job;
  job->open_handles = 2;
  uv_timer_start(&job->deadline, deadline_cb, child_start_timeout_ms, kill_again_ms);
  // The thread takes no signal meant for the server's handlers: it starts
  // with every signal blocked.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, start_thread, job);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) {
    uv_close(reinterpret_cast<uv_handle_t *>(&job->done), handle_closed);
    uv_close(reinterpret_cast<uv_handle_t *>(&job->deadline), handle_closed);
    return -err;
  }
  if (jobs != nullptr) jobs->prev = job;
  jobs = job;
  return 0;
}

void child_start_kill_all() {
  for (child_start_job *job = jobs; job != nullptr; job = job->next) {
    pid_t pid = __atomic_load_n(&job->started, __ATOMIC_ACQUIRE);
    if (pid > 0) kill(pid, SIGKILL);
  }
}
