// A command's start on a thread of its own, with a deadline.
#include "session/child_start_thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace {

// Who has the last word on a start: the thread, by returning, or the
// deadline, by killing the child. Changed atomically, once.
enum start_state : int { running, returned, timed_out };

}  // namespace

struct child_start_job {
  uv_loop_t *loop;
  child_plan plan;
  child_started_cb cb;
  child_start_release_cb release;
  void *arg;
  pid_t started;  // set by the kernel as the child is made; read atomically
  pid_t pid;      // what the start returned; the thread's until it is done
  int err;
  int state;      // a start_state, atomically
  uv_async_t done;
  uv_timer_t deadline;
  int refs;       // the two handles until closed, and the thread; atomically
  child_start_job *prev;
  child_start_job *next;
};

namespace {

// The starts whose thread has not ended, for child_start_kill_all.
child_start_job *jobs = nullptr;

// A deadline that finds no child yet (the thread has not come to the
// clone) looks again this much later.
constexpr uint64_t look_again_ms = 1000;

void unref(child_start_job *job) {
  if (__atomic_sub_fetch(&job->refs, 1, __ATOMIC_ACQ_REL) == 0) delete job;
}

void *start_thread(void *arg) noexcept {
  auto *job = static_cast<child_start_job *>(arg);
  pid_t pid = child_start(job->plan, &job->started);
  int err = pid < 0 ? errno : 0;
  if (__atomic_exchange_n(&job->state, returned, __ATOMIC_ACQ_REL) != timed_out) {
    job->pid = pid;
    job->err = err;
    uv_async_send(&job->done);
    unref(job);
    return nullptr;
  }
  // The deadline came first and the loop has let go: the child was killed,
  // and is reaped here, off the loop, however long it took to go; what it
  // read is released here too (memory only).
  if (pid > 0) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  job->release(job->arg);
  unref(job);
  return nullptr;
}

void handle_closed(uv_handle_t *handle) noexcept { unref(static_cast<child_start_job *>(handle->data)); }

void forget(child_start_job *job) {
  if (job->prev != nullptr) job->prev->next = job->next;
  if (job->next != nullptr) job->next->prev = job->prev;
  if (jobs == job) jobs = job->next;
  uv_close(reinterpret_cast<uv_handle_t *>(&job->done), handle_closed);
  uv_close(reinterpret_cast<uv_handle_t *>(&job->deadline), handle_closed);
}

void done_cb(uv_async_t *async) noexcept {
  auto *job = static_cast<child_start_job *>(async->data);
  forget(job);
  // Not reaped yet: the pid is still the child's for whoever takes it now.
  job->cb(job->pid, job->err, false, job->arg);
  job->release(job->arg);
}

void deadline_cb(uv_timer_t *timer) noexcept {
  auto *job = static_cast<child_start_job *>(timer->data);
  pid_t pid = __atomic_load_n(&job->started, __ATOMIC_ACQUIRE);
  if (pid <= 0) {
    uv_timer_start(&job->deadline, deadline_cb, look_again_ms, 0);
    return;
  }
  int expected = running;
  if (!__atomic_compare_exchange_n(&job->state, &expected, timed_out, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return;  // it returned just now: its result is on its way
  // Unreaped until the thread sees the state: the pid is the child's.
  kill(pid, SIGKILL);
  forget(job);
  job->cb(-1, ETIMEDOUT, true, job->arg);
}

}  // namespace

int child_start_async(uv_loop_t *loop, const child_plan &plan, child_started_cb cb, child_start_release_cb release,
                      void *arg) {
  auto *job = new child_start_job{loop, plan, cb, release, arg, 0, -1, 0, running, {}, {}, 3, nullptr, nullptr};
  uv_async_init(loop, &job->done, done_cb);
  job->done.data = job;
  uv_timer_init(loop, &job->deadline);
  job->deadline.data = job;
  uv_timer_start(&job->deadline, deadline_cb, child_start_timeout_ms, 0);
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
    job->refs = 2;
    uv_close(reinterpret_cast<uv_handle_t *>(&job->done), handle_closed);
    uv_close(reinterpret_cast<uv_handle_t *>(&job->deadline), handle_closed);
    return -err;
  }
  job->next = jobs;
  if (jobs != nullptr) jobs->prev = job;
  jobs = job;
  return 0;
}

bool child_start_owns(pid_t pid) {
  for (child_start_job *job = jobs; job != nullptr; job = job->next)
    if (__atomic_load_n(&job->started, __ATOMIC_ACQUIRE) == pid) return true;
  return false;
}

void child_start_kill_all() {
  for (child_start_job *job = jobs; job != nullptr; job = job->next) {
    pid_t pid = __atomic_load_n(&job->started, __ATOMIC_ACQUIRE);
    if (pid > 0) kill(pid, SIGKILL);
  }
}
