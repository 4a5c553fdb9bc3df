#include "base/background_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Jobs run in the order queued, and stopping runs every one still queued.
TEST(BackgroundWriter, RunsJobsInOrderAndAllBeforeStopping) {
  background_writer *w = background_writer_start(1 << 20);
  ASSERT_NE(w, nullptr);
  std::vector<int> seen;  // written by the writer's thread only, read after stop
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(background_writer_queue(w, [&seen, i] { seen.push_back(i); }, 16));
  EXPECT_TRUE(background_writer_stop(w, 30));
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; i++) ASSERT_EQ(seen[static_cast<size_t>(i)], i);
}

// The queue holds its bound in bytes: what does not fit is counted, not
// run; "always" jobs go past it; the count is handed over once.
TEST(BackgroundWriter, BoundDropsAndCounts) {
  background_writer *w = background_writer_start(100);
  ASSERT_NE(w, nullptr);
  // The first job holds the thread until released, so the queue only fills.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  ASSERT_TRUE(background_writer_queue(w, [&holding, released] {
    holding.set_value();
    released.wait();
  }, 0));
  holding.get_future().wait();  // taken off the queue: the bound is all free

  std::mutex lock;
  std::vector<std::string> ran;
  auto job = [&](const char *name) {
    return [&, name] {
      std::lock_guard<std::mutex> guard(lock);
      ran.push_back(name);
    };
  };
  struct {
    const char *name;
    size_t size;
    bool always;
    bool queued;
  } cases[] = {
      {"a", 60, false, true},
      {"b", 40, false, true},   // exactly full
      {"c", 1, false, false},   // one byte too many
      {"d", 50, false, false},
      {"e", 0, false, true},    // nothing more to hold
      {"marker", 50, true, true},
      {"f", 0, false, false},   // the marker went past the bound
  };
  for (auto &c : cases) EXPECT_EQ(background_writer_queue(w, job(c.name), c.size, c.always), c.queued) << c.name;
  EXPECT_EQ(background_writer_take_dropped(w), 3u);
  EXPECT_EQ(background_writer_take_dropped(w), 0u);
  release.set_value();
  EXPECT_TRUE(background_writer_stop(w, 30));
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "e", "marker"}));
}

namespace {

struct pipe_pair {
  int read = -1;
  int write = -1;
  pipe_pair() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
    // The writer end is non-blocking, as kobu opens a FIFO.
    fcntl(write, F_SETFL, fcntl(write, F_GETFL) | O_NONBLOCK);
  }
  ~pipe_pair() {
    close(read);
    close(write);
  }
};

struct write_result {
  int rc = 1;
  size_t written = 0;
};

}  // namespace

// A write to a FIFO whose reader takes its time waits for room, and every
// byte arrives.
TEST(BackgroundWriter, WaitsForASlowReader) {
  pipe_pair p;
  std::string data(1 << 20, 'x');
  background_writer *w = background_writer_start(1 << 20);
  ASSERT_NE(w, nullptr);
  write_result result;
  ASSERT_TRUE(background_writer_queue(w, [&] {
    result.rc = background_writer_write(w, p.write, data.data(), data.size(), &result.written);
  }, 0));
  size_t got = 0;
  char buffer[65536];
  while (got < data.size()) {
    ssize_t n = read(p.read, buffer, sizeof(buffer));
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_TRUE(background_writer_stop(w, 30));
  EXPECT_EQ(result.rc, 0);
  EXPECT_EQ(result.written, data.size());
}

// A reader that never reads cannot hold the stop beyond its deadline: the
// waiting write and every later one fail with ETIMEDOUT, and the thread
// ends.
TEST(BackgroundWriter, StopDeadlineEndsAWriteThatWaits) {
  pipe_pair p;
  std::string data(1 << 20, 'x');
  background_writer *w = background_writer_start(1 << 20);
  ASSERT_NE(w, nullptr);
  write_result first, later;
  std::promise<void> started;
  ASSERT_TRUE(background_writer_queue(w, [&] {
    started.set_value();
    first.rc = background_writer_write(w, p.write, data.data(), data.size(), &first.written);
  }, 0));
  ASSERT_TRUE(background_writer_queue(w, [&] {
    later.rc = background_writer_write(w, p.write, "line\n", 5, &later.written);
  }, 0));
  started.get_future().wait();
  EXPECT_TRUE(background_writer_stop(w, 0.2));
  EXPECT_EQ(first.rc, -ETIMEDOUT);
  EXPECT_LT(first.written, data.size());
  EXPECT_EQ(later.rc, -ETIMEDOUT);
  EXPECT_EQ(later.written, 0u);
}

// Errors other than a full FIFO come back at once, with what was written.
TEST(BackgroundWriter, WriteErrorsAreReturned) {
  background_writer *w = background_writer_start(1 << 20);
  ASSERT_NE(w, nullptr);
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  write_result on_full, on_closed;
  ASSERT_TRUE(background_writer_queue(w, [&] {
    on_full.rc = background_writer_write(w, full, "abc", 3, &on_full.written);
    on_closed.rc = background_writer_write(w, -1, "abc", 3, &on_closed.written);
  }, 0));
  EXPECT_TRUE(background_writer_stop(w, 30));
  close(full);
  EXPECT_EQ(on_full.rc, -ENOSPC);
  EXPECT_EQ(on_full.written, 0u);
  EXPECT_EQ(on_closed.rc, -EBADF);
}

// A job stuck in a call the deadline cannot reach (a blocking write, as to
// standard error) is left behind: stop still returns, saying so.
TEST(BackgroundWriter, StopLeavesAStuckJobBehind) {
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // Owned by the job: the stuck thread may outlive this test's frame.
  auto data = std::make_shared<std::string>(1 << 20, 'x');
  background_writer *w = background_writer_start(1 << 20);
  ASSERT_NE(w, nullptr);
  auto started = std::make_shared<std::promise<void>>();
  int blocking = fds[1];
  ASSERT_TRUE(background_writer_queue(w, [w, data, started, blocking] {
    started->set_value();
    size_t written = 0;
    background_writer_write(w, blocking, data->data(), data->size(), &written);
    close(blocking);
  }, 0));
  started->get_future().wait();
  EXPECT_FALSE(background_writer_stop(w, 0.1));
  // With the reader gone, the write fails (EPIPE) and the thread ends.
  close(fds[0]);
}
