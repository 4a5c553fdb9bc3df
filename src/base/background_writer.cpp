#include "base/background_writer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

// Jobs that run after the deadline only fail their writes, so they end
// quickly; this much longer, and one of them is stuck in a call the
// deadline cannot reach.
constexpr auto stuck_grace = std::chrono::seconds(2);

struct entry {
  background_job job;
  size_t size = 0;
};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}

}  // namespace

struct background_writer {
  size_t max_bytes = 0;
  std::mutex lock;
  std::condition_variable wake;    // the thread waits here for work
  std::condition_variable ended;   // stop waits here for the thread
  std::deque<entry> queue;         // guarded by lock
  size_t queued = 0;               // guarded by lock: bytes of queue
  uint64_t dropped = 0;            // guarded by lock
  bool stopping = false;           // guarded by lock
  bool finished = false;           // guarded by lock
  // When writes stop waiting (steady clock, ns); 0 until stop. Read by
  // jobs without the lock, so it is stored before the wake-ups are sent.
  std::atomic<int64_t> deadline{0};
  // Readable once stopping: wakes a job that waits for room in a FIFO.
  int wake_fd = -1;
  std::thread thread;
};

namespace {

// A writer whose thread outlived its deadline; kept reachable for the rest
// of the process, which is ending.
background_writer *abandoned = nullptr;

void run_writer(background_writer *w) {
  for (;;) {
    entry e;
    {
      std::unique_lock<std::mutex> guard(w->lock);
      w->wake.wait(guard, [w] { return w->stopping || !w->queue.empty(); });
      if (w->queue.empty()) {
        w->finished = true;
        w->ended.notify_all();
        return;
      }
      e = std::move(w->queue.front());
      w->queue.pop_front();
      w->queued -= e.size;
    }
    e.job();
  }
}

}  // namespace

background_writer *background_writer_start(size_t max_bytes) {
  auto *w = new (std::nothrow) background_writer;
  if (w == nullptr) return nullptr;
  w->max_bytes = max_bytes;
  w->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->wake_fd < 0) {
    delete w;
    return nullptr;
  }
  try {
    w->thread = std::thread(run_writer, w);
  } catch (...) {
    close(w->wake_fd);
    delete w;
    return nullptr;
  }
  return w;
}

bool background_writer_queue(background_writer *w, background_job job, size_t size, bool always) {
  {
    std::lock_guard<std::mutex> guard(w->lock);
    if (!always && w->queued + size > w->max_bytes) {
      w->dropped++;
      return false;
    }
    w->queue.push_back({std::move(job), size});
    w->queued += size;
  }
  w->wake.notify_one();
  return true;
}

uint64_t background_writer_take_dropped(background_writer *w) {
  std::lock_guard<std::mutex> guard(w->lock);
  uint64_t n = w->dropped;
  w->dropped = 0;
  return n;
}

int background_writer_write(background_writer *w, int fd, const char *data, size_t len, size_t *written) {
  *written = 0;
  while (*written < len) {
    int64_t deadline = w->deadline.load(std::memory_order_acquire);
    if (deadline != 0 && now_ns() >= deadline) return -ETIMEDOUT;
    ssize_t n = write(fd, data + *written, len - *written);
    if (n > 0) {
      *written += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return -ENOSPC;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
    // No room in the FIFO: wait for the reader, or for the stop, and from
    // then on only until the deadline.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {w->wake_fd, POLLIN, 0}};
    nfds_t count = 2;
    int timeout = -1;
    if (deadline != 0) {
      count = 1;
      int64_t left_ms = (deadline - now_ns()) / 1000000 + 1;
      timeout = left_ms > 0 ? static_cast<int>(left_ms) : 0;
    }
    if (poll(fds, count, timeout) < 0 && errno != EINTR) return -errno;
  }
  return 0;
}

bool background_writer_stop(background_writer *w, double seconds) {
  auto budget = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  int64_t deadline = now_ns() + budget.count();
  w->deadline.store(deadline != 0 ? deadline : 1, std::memory_order_release);
  bool finished;
  {
    std::unique_lock<std::mutex> guard(w->lock);
    w->stopping = true;
    w->wake.notify_one();
    uint64_t one = 1;
    if (write(w->wake_fd, &one, sizeof(one)) < 0) {
      // Already readable (the counter is far from full): nothing to do.
    }
    finished = w->ended.wait_for(guard, budget + stuck_grace, [w] { return w->finished; });
  }
  if (!finished) {
    w->thread.detach();
    abandoned = w;
    return false;
  }
  w->thread.join();
  close(w->wake_fd);
  delete w;
  return true;
}
