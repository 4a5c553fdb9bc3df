// The pty layer on a real loop with real children. Every wait polls for a
// condition with a generous deadline; nothing is decided by how long it took.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/utils.h"
#include "session/pty.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One child as its owner sees it: what arrived, and in which order.
struct Child {
  pty_process *proc = nullptr;
  int pid = 0;
  pty_options options;            // what pty_spawn is given
  std::vector<std::string> args;  // argv points into these
  std::vector<char *> argv;
  std::vector<std::string> env;   // and envp into these
  std::vector<char *> envp;
  std::string output;
  std::string events;  // 'c' chunk, 'e' end, 'x' exit
  int exit_code = -2;
  int exit_signal = -2;
  int exec_error = -2;
  bool auto_next = true;  // ask for the next chunk on the next loop turn
  bool next_due = false;

  int chunks() const { return static_cast<int>(std::count(events.begin(), events.end(), 'c')); }
  int ends() const { return static_cast<int>(std::count(events.begin(), events.end(), 'e')); }
  int exits() const { return static_cast<int>(std::count(events.begin(), events.end(), 'x')); }
  // Chunks, then the end of the output, then the exit: nothing else, in no other order.
  bool ended_in_order() const { return events == std::string(chunks(), 'c') + "ex"; }
};

void child_output_cb(pty_process *p, pty_chunk *buf, bool end) {
  auto *c = static_cast<Child *>(pty_data(p));
  EXPECT_EQ(c->proc, p);
  if (end) {
    EXPECT_EQ(buf, nullptr);
    c->events += 'e';
    return;
  }
  ASSERT_NE(buf, nullptr);
  EXPECT_GT(buf->len, 0u);
  c->output.append(buf->data, buf->len);
  // The room asked for is there in front of the data (the address
  // sanitizer checks), free for the owner's own header.
  memset(buf->data - c->options.headroom, 0x55, c->options.headroom);
  c->events += 'c';
  c->next_due = true;
  pty_chunk_free(buf);
}

void child_exit_cb(pty_process *p, const pty_status *status) {
  auto *c = static_cast<Child *>(pty_data(p));
  EXPECT_EQ(c->proc, p);
  c->exit_code = status->exit_code;
  c->exit_signal = status->exit_signal;
  c->exec_error = status->exec_error;
  c->events += 'x';
  c->proc = nullptr;  // the record goes once this returns
}

// Bytes the terminal holds for the reader right now.
int readable(const pty_process *p) {
  int n = 0;
  if (ioctl(pty_fd(p), FIONREAD, &n) < 0) return -1;
  return n;
}

int count_dir(const char *path) {
  int n = 0;
  for ([[maybe_unused]] auto &e : fs::directory_iterator(path)) n++;
  return n;
}

// Reads a small /proc file; empty when its process has gone meanwhile (other
// tests run children at the same time, and a stream would throw then).
std::string read_proc(const fs::path &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof(buf));
  close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// One process as /proc/PID/stat tells it: state letter, parent and group.
struct proc_entry {
  char state;
  int ppid;
  int pgrp;
};

// Every process that /proc lists now; one that goes meanwhile is skipped.
std::vector<proc_entry> processes() {
  std::vector<proc_entry> out;
  for (auto &e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = read_proc(e.path() / "stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    proc_entry p{0, 0, 0};
    rest >> p.state >> p.ppid >> p.pgrp;
    out.push_back(p);
  }
  return out;
}

// Children of this process, and how many of them are zombies.
std::pair<int, int> own_children() {
  int all = 0, zombies = 0;
  for (const proc_entry &p : processes()) {
    if (p.ppid != getpid()) continue;
    all++;
    if (p.state == 'Z') zombies++;
  }
  return {all, zombies};
}

// Processes of group pgid that are still alive (zombies left to an init
// that does not reap them have ended already, whatever kill(-pgid, 0) says).
int live_members(int pgid) {
  int live = 0;
  for (const proc_entry &p : processes())
    if (p.pgrp == pgid && p.state != 'Z' && p.state != 'X') live++;
  return live;
}

// The state letter of pid in /proc, or 0 when there is no such process.
char proc_state(int pid) {
  std::string stat = read_proc(fs::path("/proc") / std::to_string(pid) / "stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

std::string read_file(const fs::path &path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A loop with a ticking timer, so that waits on outside conditions (files,
// the kernel's buffers) are looked at again at least every few milliseconds.
class PtyTest : public ::testing::Test {
 protected:
  uv_loop_t loop{};
  uv_timer_t tick{};
  std::vector<std::unique_ptr<Child>> children;
  fs::path dir;

  void SetUp() override {
    ASSERT_EQ(uv_loop_init(&loop), 0);
    uv_timer_init(&loop, &tick);
    uv_timer_start(&tick, [](uv_timer_t *) {}, 10, 10);
    char tmpl[] = "/tmp/kobu-pty-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }

  // Leaves no child and no handle behind, and the loop closes cleanly.
  void TearDown() override {
    // The children's close has no grace unless a test gave one.
    for (auto &c : children) pty_close(c->proc);
    EXPECT_TRUE(run_until([&] {
      for (auto &c : children)
        if (c->proc != nullptr) return false;
      return true;
    }));
    for (auto &c : children) EXPECT_LE(c->exits(), 1) << "exit reported twice";
    uv_close(reinterpret_cast<uv_handle_t *>(&tick), nullptr);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (uv_run(&loop, UV_RUN_NOWAIT) != 0 && std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_EQ(uv_loop_close(&loop), 0);
    fs::remove_all(dir);
  }

  // Runs the loop until cond holds, acting as an owner that asks for the next
  // chunk one turn after it received one; false only past a generous deadline.
  bool run_until(const std::function<bool()> &cond, std::chrono::seconds limit = 120s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      uv_run(&loop, UV_RUN_ONCE);
      for (auto &c : children) {
        if (c->auto_next && c->next_due && c->proc != nullptr) {
          c->next_due = false;
          pty_read_next(c->proc);
        }
      }
    }
    return true;
  }

  // A few loop turns that poll without blocking: enough for any readable
  // stream or pending wake-up to be served, since the poller is level-triggered.
  void settle() {
    for (int i = 0; i < 5; i++) uv_run(&loop, UV_RUN_NOWAIT);
  }

  // A child described but not started: its options can still be changed.
  Child *make(std::vector<std::string> args, std::vector<std::string> env = {"TERM=xterm-256color"}) {
    auto c = std::make_unique<Child>();
    c->args = std::move(args);
    for (auto &a : c->args) c->argv.push_back(a.data());
    c->argv.push_back(nullptr);
    c->env = std::move(env);
    for (auto &e : c->env) c->envp.push_back(e.data());
    c->envp.push_back(nullptr);
    c->options.argv = c->argv.data();
    c->options.envp = c->envp.data();
    c->options.close_grace_ms = 0;
    c->options.headroom = 17;
    c->options.read_cb = child_output_cb;
    c->options.exit_cb = child_exit_cb;
    c->options.data = c.get();
    children.push_back(std::move(c));
    return children.back().get();
  }

  // Starts a child made by make; 0 or the spawn's error.
  int start(Child *c) {
    int r = pty_spawn(&loop, &c->options, &c->proc);
    c->pid = pty_pid(c->proc);
    return r;
  }

  // Spawns args and, unless told otherwise, starts reading at once.
  Child *spawn(std::vector<std::string> args, bool start_reading = true) {
    Child *c = make(std::move(args));
    c->auto_next = start_reading;
    EXPECT_EQ(start(c), 0);
    if (start_reading) pty_read_next(c->proc);
    return c;
  }

  Child *sh(const std::string &script, bool start_reading = true) {
    return spawn({"sh", "-c", script}, start_reading);
  }

  // A shell child whose group gets SIGKILL grace_ms after the close signal.
  Child *sh_closing(const std::string &script, int64_t grace_ms, int close_signal = SIGHUP) {
    Child *c = make({"sh", "-c", script});
    c->options.close_grace_ms = grace_ms;
    c->options.close_signal = close_signal;
    EXPECT_EQ(start(c), 0);
    pty_read_next(c->proc);
    return c;
  }

  // True once the exit has been reported and nothing of the group is alive.
  bool all_gone(Child *c) {
    return run_until([c] { return c->exits() == 1 && live_members(c->pid) == 0; });
  }

  bool finished(Child *c) {
    return run_until([c] { return c->exits() == 1; });
  }
};

TEST_F(PtyTest, EveryCallTakesANullHandle) {
  EXPECT_EQ(pty_write(nullptr, "abc", 3), UV_ESRCH);
  EXPECT_EQ(pty_write(nullptr, nullptr, 0), UV_ESRCH);
  EXPECT_EQ(pty_write_queue_size(nullptr), 0u);
  EXPECT_FALSE(pty_resize(nullptr, 80, 24));
  EXPECT_EQ(pty_data(nullptr), nullptr);
  EXPECT_EQ(pty_pid(nullptr), 0);
  EXPECT_EQ(pty_fd(nullptr), -1);
  pty_read_next(nullptr);
  pty_pause(nullptr);
  pty_resume(nullptr);
  pty_detach(nullptr);
  pty_close(nullptr);
  pty_chunk_free(nullptr);
}

TEST_F(PtyTest, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int code, signal;
    std::string output;  // must appear in the output
    std::string cwd;
    int exec_error;  // only a failed exec reports one; an exit status never does
  } cases[] = {
      {{"sh", "-c", "exit 0"}, 0, 0, "", "", 0},
      {{"sh", "-c", "exit 3"}, 3, 0, "", "", 0},
      {{"sh", "-c", "exit 254"}, 254, 0, "", "", 0},
      {{"sh", "-c", "kill -KILL $$"}, 137, 9, "", "", 0},
      {{"kobu-test-no-such-command"}, 254, 0,
       "execvp failed\r\n: " + std::string(strerror(ENOENT)) + "\r\n", "", ENOENT},
      {{"/etc"}, 256 - EACCES, 0, "", "", EACCES},
      // A directory that cannot be entered fails like a missing command.
      {{"sh", "-c", "echo ran"}, 254, 0, "chdir failed: " + std::string(strerror(ENOENT)) + "\r\n",
       (dir / "gone").string(), 0},
      {{"sh", "-c", "echo ran"}, 256 - ENOTDIR, 0,
       "chdir failed: " + std::string(strerror(ENOTDIR)) + "\r\n", "/dev/null", 0},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.args.back() + " " + k.cwd);
    Child *c = make(k.args);
    if (!k.cwd.empty()) c->options.cwd = k.cwd.c_str();
    ASSERT_EQ(start(c), 0);
    pty_read_next(c->proc);
    ASSERT_TRUE(finished(c));
    EXPECT_EQ(c->exit_code, k.code);
    EXPECT_EQ(c->exit_signal, k.signal);
    EXPECT_EQ(c->exec_error, k.exec_error);
    EXPECT_NE(c->output.find(k.output), std::string::npos) << c->output;
    if (!k.cwd.empty()) {
      EXPECT_EQ(c->output.find("ran"), std::string::npos) << c->output;
    }
    EXPECT_TRUE(c->ended_in_order()) << c->events;
  }
}

// The start-up check finds a command the way the child's exec will.
TEST(CommandLookup, FollowsTheChildsSearch) {
  char tmpl[] = "/tmp/kobu-lookup-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  fs::create_directory(dir / "bin");
  fs::create_directory(dir / "bin" / "subdir");
  std::ofstream(dir / "bin" / "plain") << "text\n";
  std::ofstream(dir / "bin" / "tool") << "#!/bin/sh\n";
  fs::permissions(dir / "bin" / "tool", fs::perms::owner_all);
  fs::permissions(dir / "bin" / "plain", fs::perms::owner_read | fs::perms::owner_write);
  std::string bin = (dir / "bin").string();
  struct Case {
    std::string file;
    const char *path;  // null: PATH unset
    int expected;
  } cases[] = {
      {"sh", nullptr, 0},                        // the default path
      {"tool", "/nonexistent", ENOENT},
      {"no-such-command-xyz", "/usr/bin:/bin", ENOENT},
      {"", "/usr/bin", ENOENT},
      {"/bin/sh", "", 0},                        // a path is taken as it is
      {"/nonexistent/sh", "/usr/bin", ENOENT},
      {"/etc", "/usr/bin", EACCES},              // a directory does not run
      {(dir / "bin" / "plain").string(), nullptr, EACCES},  // no execute bit
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.file);
    EXPECT_EQ(pty_command_error(k.file.c_str(), k.path), k.expected);
  }
  std::string search = "/nonexistent:" + bin;
  EXPECT_EQ(pty_command_error("tool", search.c_str()), 0);
  // Something that exists but cannot run is reported over a later miss.
  EXPECT_EQ(pty_command_error("plain", search.c_str()), EACCES);
  EXPECT_EQ(pty_command_error("subdir", bin.c_str()), EACCES);
  fs::remove_all(dir);
}

TEST_F(PtyTest, NoOutputLostAtTheEnd) {
  std::string lines;
  for (int i = 1; i <= 20000; i++) lines += std::to_string(i) + "\r\n";
  std::string few;
  for (int i = 1; i <= 2000; i++) few += std::to_string(i) + "\r\n";
  struct Case {
    std::string script, expected;
    bool read_after_reap;  // the owner asks for nothing until the child is reaped
  } cases[] = {
      {"seq 1 20000", lines, false},  // ~110 KB, child exits right after the last write
      {"printf hello", "hello", true},
      {"seq 1 2000", few, true},  // more than one read, all buffered in the kernel
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.script);
    Child *c = sh(k.script, !k.read_after_reap);
    if (k.read_after_reap) {
      ASSERT_TRUE(run_until([c] { return proc_state(c->pid) == 0; }));  // reaped
      settle();
      EXPECT_EQ(c->events, "") << "nothing may come before the owner asks";
      c->auto_next = true;
      pty_read_next(c->proc);
    }
    ASSERT_TRUE(finished(c));
    EXPECT_EQ(c->output, k.expected);
    EXPECT_EQ(c->exit_code, 0);
    EXPECT_TRUE(c->ended_in_order()) << c->events;
  }
}

TEST_F(PtyTest, SmallOutputsAndFloodsAlternateWholeAndInOrder) {
  // A small output is delivered after one read, a flood is read ahead
  // into larger chunks. Each step waits for the previous one, so every
  // small output comes right after a flood and every flood right after a
  // small output: the reading switches between the two each time.
  Child *c = sh("stty -echo; echo ready; for i in 1 2 3; do read x; echo small $i; read x;"
                " head -c 300000 /dev/zero | tr '\\0' z; echo; done");
  std::string expected = "ready\r\n";
  ASSERT_TRUE(run_until([&] { return c->output == expected; }));
  for (int i = 1; i <= 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pty_write(c->proc, "\n", 1), 0);
    expected += "small " + std::to_string(i) + "\r\n";
    ASSERT_TRUE(run_until([&] { return c->output.size() >= expected.size(); }));
    EXPECT_EQ(pty_write(c->proc, "\n", 1), 0);
    expected += std::string(300000, 'z') + "\r\n";
    ASSERT_TRUE(run_until([&] { return c->output.size() >= expected.size(); }));
    // Compared without printing: the text is too long to read.
    ASSERT_TRUE(c->output == expected) << "the output differs at "
                                       << std::mismatch(expected.begin(), expected.end(), c->output.begin()).first -
                                              expected.begin();
  }
  ASSERT_TRUE(finished(c));
  EXPECT_TRUE(c->output == expected) << "more output after the last flood: " << c->output.size() - expected.size();
}

TEST_F(PtyTest, BackgroundProcessHoldingTheTerminalDoesNotHoldTheExit) {
  // The sleeper ignores the hang-up and stays in the child's group: the exit
  // is reported at once, and the layer then ends the sleeper after the grace.
  Child *c = sh_closing("trap '' HUP; sleep 1000 & printf done", 1000);
  ASSERT_TRUE(finished(c));
  EXPECT_EQ(c->output, "done");
  EXPECT_EQ(c->exit_code, 0);
  EXPECT_TRUE(c->ended_in_order()) << c->events;
  EXPECT_TRUE(all_gone(c)) << live_members(c->pid) << " left in group " << c->pid;
}

TEST_F(PtyTest, EndOfOutputAndReapingInEitherOrder) {
  // The child closes the terminal, then runs on until told to stop.
  fs::path go = dir / "go";
  Child *c = sh("printf hi; exec 0<&- 1>&- 2>&-; while [ ! -e " + go.string() +
                " ]; do sleep 0.02; done; exit 5");
  ASSERT_TRUE(run_until([c] { return c->ends() == 1; }));
  settle();
  EXPECT_EQ(c->output, "hi");
  EXPECT_EQ(c->exits(), 0);
  EXPECT_NE(proc_state(c->pid), 0);
  std::ofstream(go).put('x');
  ASSERT_TRUE(finished(c));
  EXPECT_EQ(c->exit_code, 5);
  EXPECT_TRUE(c->ended_in_order()) << c->events;
}

TEST_F(PtyTest, PacingOneChunkPerRequestAndPauseHolds) {
  Child *c = spawn({"yes", "kobu"}, false);
  pty_process *p = c->proc;
  // Data is waiting in the terminal, yet a stream that is not reading gets
  // none of it: the poller would report it at once otherwise.
  auto nothing_more = [&](const char *when) {
    int before = c->chunks();
    ASSERT_TRUE(run_until([p] { return readable(p) > 0; })) << when;
    settle();
    EXPECT_EQ(c->chunks(), before) << when;
  };
  nothing_more("before the first request");

  for (int i = 1; i <= 5; i++) {
    pty_read_next(p);
    pty_read_next(p);  // a second request while one is open changes nothing
    ASSERT_TRUE(run_until([&] { return c->chunks() == i; }));
    nothing_more("after one chunk");
  }

  pty_pause(p);
  pty_read_next(p);  // the owner is ready, the client is not
  nothing_more("paused with a request");
  pty_pause(p);
  pty_read_next(p);
  nothing_more("paused twice");
  pty_resume(p);
  ASSERT_TRUE(run_until([&] { return c->chunks() == 6; }));

  // The client's resume while a chunk is still with the owner reads nothing.
  pty_resume(p);
  nothing_more("resume with a chunk out");
  pty_pause(p);
  pty_resume(p);
  nothing_more("pause and resume with a chunk out");

  // A pause that comes while reading is requested takes effect at once.
  pty_read_next(p);
  pty_pause(p);
  nothing_more("request, then pause");
  pty_resume(p);
  ASSERT_TRUE(run_until([&] { return c->chunks() == 7; }));
  EXPECT_EQ(c->events, "ccccccc");
  EXPECT_EQ(c->output.substr(0, 10), "kobu\r\nkobu");

  ASSERT_EQ(kill(c->pid, SIGKILL), 0);
  c->auto_next = true;
  pty_read_next(p);
  ASSERT_TRUE(finished(c));
  EXPECT_EQ(c->exit_signal, SIGKILL);
  EXPECT_TRUE(c->ended_in_order()) << c->events;
}

TEST_F(PtyTest, SpawnSizeAndResize) {
  Child *c = make({"sh", "-c", "stty size; read x; stty size"});
  c->options.columns = 100;
  c->options.rows = 30;
  ASSERT_EQ(start(c), 0);
  pty_process *p = c->proc;
  pty_read_next(p);
  ASSERT_TRUE(run_until([c] { return c->output.find("30 100\r\n") != std::string::npos; }));

  struct {
    uint16_t columns, rows;
  } zero[] = {{0, 40}, {120, 0}, {0, 0}};
  for (auto &z : zero) {
    EXPECT_FALSE(pty_resize(p, z.columns, z.rows));
    winsize size{};
    ASSERT_EQ(ioctl(pty_fd(p), TIOCGWINSZ, &size), 0);
    EXPECT_EQ(size.ws_col, 100);
    EXPECT_EQ(size.ws_row, 30);
  }
  EXPECT_TRUE(pty_resize(p, 120, 40));
  uint16_t columns = 0, rows = 0;
  pty_size(p, &columns, &rows);
  EXPECT_EQ(columns, 120);
  EXPECT_EQ(rows, 40);
  EXPECT_EQ(pty_write(p, "\n", 1), 0);
  ASSERT_TRUE(finished(c));
  EXPECT_NE(c->output.find("40 120\r\n"), std::string::npos) << c->output;
}

TEST_F(PtyTest, InputTheTerminalCannotTakeAtOnceIsQueuedInOrder) {
  // Far more than the terminal holds: most of each write is copied and
  // queued, and later writes queue behind it; the queue is what is left.
  fs::path out = dir / "out";
  std::string data;
  for (int i = 0; data.size() < 300000; i++) data += std::to_string(i) + ",";
  std::string total = std::to_string(data.size() * 3);
  Child *c = sh("stty raw -echo; echo ready; head -c " + total + " > " + out.string() + "; echo done");
  pty_process *p = c->proc;
  ASSERT_TRUE(run_until([c] { return c->output.find("ready") != std::string::npos; }));
  for (char tag : {'a', 'b', 'c'}) {
    std::string piece = data;
    piece[0] = tag;
    ASSERT_EQ(pty_write(p, piece.data(), piece.size()), 0);
  }
  EXPECT_GT(pty_write_queue_size(p), 0u);
  ASSERT_TRUE(finished(c));
  std::string expected = "a" + data.substr(1) + "b" + data.substr(1) + "c" + data.substr(1);
  EXPECT_TRUE(read_file(out) == expected) << read_file(out).size() << " bytes of " << expected.size();
}

TEST_F(PtyTest, InputReachesTheChild) {
  Child *c = sh("stty -echo; echo ready; exec cat");
  pty_process *p = c->proc;
  ASSERT_TRUE(run_until([c] { return c->output == "ready\r\n"; }));
  // An empty write does nothing, and what follows it still arrives.
  EXPECT_EQ(pty_write(p, nullptr, 0), 0);
  EXPECT_EQ(pty_write(p, "ping\n", 5), 0);
  EXPECT_EQ(pty_write(p, "pong\n", 5), 0);
  ASSERT_TRUE(run_until([c] { return c->output == "ready\r\nping\r\npong\r\n"; }));
  EXPECT_EQ(pty_write(p, "\x04", 1), 0);  // end of input: cat exits
  ASSERT_TRUE(finished(c));
  EXPECT_EQ(c->exit_code, 0);
}

TEST_F(PtyTest, ReadThatFindsNothingKeepsTheRequestOpen) {
  Child *c = sh("stty -echo; echo ready; exec cat");
  pty_process *p = c->proc;
  ASSERT_TRUE(run_until([c] { return c->output == "ready\r\n"; }));
  settle();  // the next request is open and the layer waits for data

  // A second reader on the terminal, registered last, is usually woken first
  // and takes the bytes, so that the layer's own read then finds nothing.
  // Whoever gets them, the lines must turn up in one of the two places.
  struct Thief {
    uv_poll_t poll;
    int fd;
    std::string got;
  } thief{};
  thief.fd = fcntl(pty_fd(p), F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(thief.fd, 0);
  thief.poll.data = &thief;
  ASSERT_EQ(uv_poll_init(&loop, &thief.poll, thief.fd), 0);
  uv_poll_start(&thief.poll, UV_READABLE, [](uv_poll_t *h, int, int) {
    auto *t = static_cast<Thief *>(h->data);
    char buf[4096];
    ssize_t n;
    while ((n = read(t->fd, buf, sizeof buf)) > 0) t->got.append(buf, n);
  });
  bool seen = true;
  for (int i = 0; i < 3 && seen; i++) {
    std::string line = "stolen" + std::to_string(i) + "\n";
    EXPECT_EQ(pty_write(p, line.data(), line.size()), 0);
    line.insert(line.size() - 1, "\r");
    seen = run_until([&] {
      return (thief.got + c->output).find(line) != std::string::npos;
    });
  }
  settle();
  uv_close(reinterpret_cast<uv_handle_t *>(&thief.poll), nullptr);
  settle();
  close(thief.fd);
  ASSERT_TRUE(seen);

  // The layer still reads for its open request.
  EXPECT_EQ(pty_write(p, "mine\n", 5), 0);
  ASSERT_TRUE(run_until([c] { return c->output.find("mine\r\n") != std::string::npos; }));
  EXPECT_EQ(pty_write(p, "\x04", 1), 0);
  ASSERT_TRUE(finished(c));
}

TEST_F(PtyTest, KillReachesTheWholeProcessGroup) {
  fs::path ready = dir / "ready", got = dir / "got";
  // The grandchild ignores the hang-up that the child's end sends to the
  // terminal's foreground group, so that only the signal under test ends it.
  std::string grandchild = "(trap '' HUP; trap 'echo TERM > " + got.string() + "; exit 0' TERM; touch " +
                           ready.string() + "; while :; do sleep 1; done) & wait";
  Child *c = sh_closing(grandchild, 60000, SIGTERM);
  ASSERT_TRUE(run_until([&] { return fs::exists(ready); }));
  pty_close(c->proc);
  ASSERT_TRUE(run_until([&] { return read_file(got) == "TERM\n"; }));
  ASSERT_TRUE(finished(c));
  EXPECT_EQ(c->exit_signal, SIGTERM);
  EXPECT_EQ(c->exit_code, 128 + SIGTERM);
}

TEST_F(PtyTest, DetachedOwnerGetsNoOutputAndTheExitAtOnce) {
  // While the child floods: nothing more after detaching, the exit follows the kill.
  Child *flood = make({"yes"});
  flood->options.close_grace_ms = 60000;
  flood->auto_next = false;
  ASSERT_EQ(start(flood), 0);
  pty_read_next(flood->proc);
  ASSERT_TRUE(run_until([flood] { return flood->chunks() == 1; }));
  pty_read_next(flood->proc);
  pty_detach(flood->proc);
  pty_close(flood->proc);
  ASSERT_TRUE(finished(flood));
  EXPECT_EQ(flood->events, "cx");
  EXPECT_EQ(flood->exit_signal, SIGHUP);

  // After the reaping, with output never read: the exit comes on a later
  // loop turn, never inside pty_detach itself.
  Child *quiet = sh("printf hello", false);
  pty_process *p = quiet->proc;
  ASSERT_TRUE(run_until([quiet] { return proc_state(quiet->pid) == 0; }));  // reaped
  settle();
  EXPECT_EQ(quiet->events, "");
  pty_detach(p);
  EXPECT_EQ(quiet->events, "");
  ASSERT_TRUE(finished(quiet));
  EXPECT_EQ(quiet->events, "x");
  EXPECT_EQ(quiet->exit_code, 0);
}

TEST_F(PtyTest, FailedWaitStillReportsTheExit) {
  // With SIGCHLD ignored the kernel reaps children itself, so the wait for
  // the status fails with ECHILD: no status, but the exit is still reported.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
  Child *c = sh("exit 3");
  bool done = finished(c);
  sigaction(SIGCHLD, &old, nullptr);
  ASSERT_TRUE(done);
  EXPECT_EQ(c->exit_code, -1);
  EXPECT_EQ(c->exit_signal, 0);
  EXPECT_TRUE(c->ended_in_order()) << c->events;
}

TEST_F(PtyTest, ChildGetsEnvironmentDirectoryAndCleanSignals) {
  // The server's own dispositions and mask must not reach the command.
  struct sigaction ignore {}, old_pipe {}, old_hup {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGHUP, &ignore, &old_hup);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  setenv("KOBU_TEST_KEPT", "kept", 1);
  setenv("KOBU_TEST_REPLACED", "old", 1);

  Child *c = make({"sh", "-c",
                   "echo \"$KOBU_TEST_KEPT $KOBU_TEST_REPLACED $KOBU_TEST_ADDED $(pwd)\"; "
                   "exec grep -E '^Sig(Blk|Ign)' /proc/self/status"},
                  {"KOBU_TEST_REPLACED=new", "KOBU_TEST_ADDED=added"});
  std::string cwd = dir.string();
  c->options.cwd = cwd.c_str();
  int r = start(c);
  // The child runs in the server's memory until its exec: the server's
  // environment and dispositions stay as they were.
  EXPECT_STREQ(getenv("KOBU_TEST_REPLACED"), "old");
  EXPECT_EQ(getenv("KOBU_TEST_ADDED"), nullptr);
  struct sigaction now {};
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  unsetenv("KOBU_TEST_KEPT");
  unsetenv("KOBU_TEST_REPLACED");
  ASSERT_EQ(r, 0);

  pty_read_next(c->proc);
  ASSERT_TRUE(finished(c));
  std::string canonical = fs::canonical(dir).string();
  std::string head = "kept new added " + canonical + "\r\nSigBlk:\t0000000000000000\r\nSigIgn:\t";
  ASSERT_EQ(c->output.substr(0, head.size()), head);
  // glibc keeps signals 32 and 33 for itself: nobody can change their
  // disposition, so an ignore inherited from whoever started the tests stays.
  unsigned long long ignored = std::stoull(c->output.substr(head.size()), nullptr, 16);
  EXPECT_EQ(ignored & ~(3ULL << 31), 0ULL) << c->output;
}

// Lowers the descriptor limit so that exactly `spare` descriptors above all
// that are open now can be made; restores it when it goes.
class FdLimit {
 public:
  explicit FdLimit(int spare) {
    getrlimit(RLIMIT_NOFILE, &old_);
    // Fill the holes below the highest open descriptor, so that new ones
    // are numbered from there upwards.
    int highest = 0;
    for (auto &e : fs::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(e.path().filename()));
    for (;;) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd > highest) {
        close(fd);
        rlimit lower = old_;
        lower.rlim_cur = fd + spare;
        ok_ = setrlimit(RLIMIT_NOFILE, &lower) == 0;
        return;
      }
      filler_.push_back(fd);
    }
  }
  ~FdLimit() {
    setrlimit(RLIMIT_NOFILE, &old_);
    for (int fd : filler_) close(fd);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  std::vector<int> filler_;
  bool ok_ = false;
};

TEST_F(PtyTest, SetUpFailureKillsAndReapsTheChild) {
  // The spawn needs descriptors before the fork (the exec report's pipe,
  // the terminal) and after it (two duplicates of the master, the pid
  // descriptor): with each number of spare ones, the spawn either works or
  // fails with EMFILE leaving no child, no descriptor and no callback.
  auto before = own_children();
  int failed = 0;
  for (int spare = 0; spare <= 8; spare++) {
    SCOPED_TRACE(spare);
    size_t fds_before = std::distance(fs::directory_iterator("/proc/self/fd"), {});
    uv_loop_t fresh;
    ASSERT_EQ(uv_loop_init(&fresh), 0);
    pty_options options;
    char *argv[] = {const_cast<char *>("sleep"), const_cast<char *>("1000"), nullptr};
    options.argv = argv;
    options.close_grace_ms = 0;
    options.read_cb = child_output_cb;
    int exits = 0;
    options.data = &exits;
    options.exit_cb = [](pty_process *q, const pty_status *) { ++*static_cast<int *>(pty_data(q)); };
    pty_process *p = nullptr;
    int r, err;
    {
      FdLimit limit(spare);
      ASSERT_TRUE(limit.ok());
      r = pty_spawn(&fresh, &options, &p);
      err = errno;
    }
    if (r == 0) {
      pty_close(p);
    } else {
      failed++;
      EXPECT_EQ(r, -EMFILE);
      EXPECT_EQ(err, EMFILE);
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(own_children(), before) << "the child must be killed and reaped";
    }
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (uv_run(&fresh, UV_RUN_NOWAIT) != 0 && std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_EQ(uv_loop_close(&fresh), 0);
    EXPECT_EQ(exits, r == 0 ? 1 : 0);
    size_t fds_after = std::distance(fs::directory_iterator("/proc/self/fd"), {});
    EXPECT_EQ(fds_after, fds_before);
  }
  EXPECT_GE(failed, 4) << "failures before and after the fork";
}

TEST_F(PtyTest, ManyCyclesLeaveNoDescriptorThreadOrZombie) {
  auto cycle = [&] {
    Child *c = spawn({"true"});
    ASSERT_TRUE(finished(c));
    EXPECT_EQ(c->exit_code, 0);
    children.clear();
  };
  cycle();  // the first spawn may set up lasting state (sanitizer threads, the wake-up fd)
  settle();
  int fds = count_dir("/proc/self/fd");
  int threads = count_dir("/proc/self/task");
  auto kids = own_children();
  for (int i = 0; i < 500; i++) {
    cycle();
    if (HasFatalFailure()) return;
  }
  settle();
  EXPECT_EQ(count_dir("/proc/self/fd"), fds);
  EXPECT_EQ(count_dir("/proc/self/task"), threads);
  EXPECT_EQ(own_children(), kids);
  EXPECT_EQ(kids.second, 0);
}

TEST_F(PtyTest, CloseEndsTheWholeGroupWhateverTheChildDoes) {
  // Each child is closed once it is ready (or at once); all must be gone,
  // group included, and the exit tells whether SIGKILL was needed.
  struct Case {
    const char *name;
    std::string script;
    int64_t grace_ms;
    int exit_signal;
  } cases[] = {
      {"plain", "echo ready; exec sleep 1000", 1000, SIGHUP},
      {"ignores the hang-up", "trap '' HUP; echo ready; while :; do sleep 1; done", 1000, SIGKILL},
      {"stopped itself", "echo ready; kill -STOP $$; sleep 1000", 1000, SIGHUP},
      {"background grandchild holding the terminal",
       "(trap '' HUP; exec sleep 1000) & echo ready; wait", 1000, SIGHUP},
      {"no grace", "echo ready; exec sleep 1000", 0, SIGKILL},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    Child *c = sh_closing(k.script, k.grace_ms);
    pty_process *p = c->proc;
    ASSERT_TRUE(run_until([c] { return c->output.find("ready") != std::string::npos; }));
    if (std::string(k.name) == "stopped itself") {
      ASSERT_TRUE(run_until([c] { return proc_state(c->pid) == 'T'; }));
    }
    pty_close(p);
    ASSERT_TRUE(all_gone(c)) << live_members(c->pid) << " left in group " << c->pid;
    EXPECT_EQ(c->exit_signal, k.exit_signal);
    EXPECT_EQ(c->events.back(), 'x') << "no output after the close: " << c->events;
  }
}

TEST_F(PtyTest, CloseAsTheChildStartsStillEndsIt) {
  // Closed right after the fork, often before the child has its own group:
  // the signal then goes to the child itself and acts once it unblocks.
  std::vector<Child *> quick;
  for (int i = 0; i < 50; i++) {
    Child *c = sh_closing("exec sleep 1000", 60000);
    pty_close(c->proc);
    quick.push_back(c);
  }
  for (Child *c : quick) {
    ASSERT_TRUE(all_gone(c)) << "pid " << c->pid;
    EXPECT_EQ(c->exit_signal, SIGHUP) << "pid " << c->pid << ": the hang-up, not the escalation";
  }
}

TEST_F(PtyTest, SignalsSentAsTheChildStartsNeverReachTheServersHandlers) {
  // The parent's handler writes into a pipe the way the loop's signal
  // handler does; a child that ran it before resetting would write there.
  static int pipe_w = -1;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  pipe_w = fds[1];
  struct sigaction handler {}, old {};
  handler.sa_handler = [](int) { (void)!write(pipe_w, "x", 1); };
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &handler, &old), 0);
  sigset_t before, after;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);

  std::vector<Child *> started;
  for (int i = 0; i < 50; i++) {
    Child *c = sh_closing("exec sleep 1000", 60000);
    ASSERT_EQ(kill(c->pid, SIGUSR1), 0);
    started.push_back(c);
  }
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (Child *c : started) {
    ASSERT_TRUE(finished(c)) << "pid " << c->pid << " survived SIGUSR1: it ran the server's handler";
    EXPECT_EQ(c->exit_signal, SIGUSR1) << "pid " << c->pid;
  }
  sigaction(SIGUSR1, &old, nullptr);
  char got;
  EXPECT_EQ(read(fds[0], &got, 1), -1) << "a child ran the server's handler";
  close(fds[0]);
  close(fds[1]);
  for (int sig = 1; sig < NSIG; sig++)
    EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << "mask changed for " << sig;
}

TEST_F(PtyTest, OnlyTheTerminalDescriptorsReachTheChild) {
  // A descriptor without close-on-exec, high up and past a gap.
  int high = dup2(STDIN_FILENO, 100);
  ASSERT_EQ(high, 100);
  // ls lists the shell's descriptors from outside, so its own do not show.
  Child *c = sh("ls /proc/$$/fd");
  bool done = finished(c);
  close(high);
  ASSERT_TRUE(done);
  std::istringstream listed(c->output);
  std::vector<std::string> fds{std::istream_iterator<std::string>(listed), {}};
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << c->output;
}

TEST_F(PtyTest, PidStaysHeldUntilTheLoopTakesTheEndIn) {
  // The child has ended, but until the loop has taken its end in it is a
  // zombie: its pid cannot be reused, so a signal sent now is safe.
  Child *c = sh("exit 4", false);
  pty_process *p = c->proc;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (proc_state(c->pid) != 'Z' && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(proc_state(c->pid), 'Z');
  EXPECT_EQ(c->exits(), 0) << "the loop has not run yet";
  pty_close(p);  // signals the pid, which is still the child's
  c->auto_next = true;
  pty_read_next(p);
  ASSERT_TRUE(finished(c));
  EXPECT_EQ(c->exit_code, 4);
  EXPECT_EQ(proc_state(c->pid), 0) << "reaped by the loop";
}

}  // namespace
