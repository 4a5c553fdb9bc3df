// The sessions' cgroups on the machine's real cgroup v2 tree. Each test moves
// this process into a cgroup of its own under the one it runs in, lets the
// module set up its tree there, and puts the process back and removes
// everything at the end, even after a failure. Skipped unless root on a
// writable cgroup v2 tree; the limits themselves only where the pids and
// memory controllers reach that cgroup.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "session/cgroup.h"
#include "session/pty.h"
#include "session/spawner.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write_file(const fs::path &path, const std::string &text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// This process's cgroup v2 path under /proc/self/cgroup.
std::string own_cgroup_line() {
  std::istringstream lines(read_file("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  return "";
}

// Where cgroup2 is mounted with its whole tree, or "".
std::string cgroup2_mount() {
  std::istringstream lines(read_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::vector<std::string> fields;
    for (std::string w; f >> w;) fields.push_back(w);
    for (size_t i = 5; i + 1 < fields.size(); i++)
      if (fields[i] == "-" && fields[i + 1] == "cgroup2" && fields[3] == "/") return fields[4];
  }
  return "";
}

// Waits for a condition, polling, up to a generous bound.
bool wait_for(const std::function<bool()> &done) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Kills everything in a cgroup and below, and removes it bottom-up.
void remove_tree(const fs::path &dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  for (auto &e : fs::directory_iterator(dir, ec))
    if (e.is_directory()) remove_tree(e.path());
  write_file(dir / "cgroup.kill", "1");
  wait_for([&] { return rmdir(dir.c_str()) == 0 || errno != EBUSY; });
}

// A child that joins cg and then waits to be killed.
pid_t start_member(const cgroup_session *cg) {
  pid_t pid = fork();
  if (pid == 0) {
    if (cgroup_session_join(cg) != 0) _exit(3);
    for (;;) pause();
  }
  return pid;
}

// A child that writes its pid into a cgroup and waits to be killed.
pid_t start_member_in(const fs::path &dir) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!write_file(dir / "cgroup.procs", "0")) _exit(3);
    for (;;) pause();
  }
  return pid;
}

// The child's status once it has ended; -1 when it has not within the
// bound, and then it is killed and reaped, so no test hangs or leaves it.
int wait_status(pid_t pid) {
  int status = 0;
  if (wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; })) return status;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

class Cgroups : public ::testing::Test {
 public:
  fs::path sessions() const { return base_ / "sessions"; }

 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    std::string mount = cgroup2_mount();
    std::string line = own_cgroup_line();
    if (mount.empty() || line.empty()) GTEST_SKIP() << "no cgroup v2 tree";
    original_ = fs::path(mount + (line == "/" ? "" : line));
    base_ = original_ / ("kobu-unit-" + std::to_string(getpid()));
    if (mkdir(base_.c_str(), 0755) != 0) GTEST_SKIP() << "cannot make " << base_ << ": " << strerror(errno);
    made_ = true;
    if (!write_file(base_ / "cgroup.procs", std::to_string(getpid())))
      GTEST_SKIP() << "cannot move into " << base_ << ": " << strerror(errno);
  }

  void TearDown() override {
    if (!made_) return;
    cgroup_end();
    write_file(original_ / "cgroup.procs", std::to_string(getpid()));
    remove_tree(base_);
    EXPECT_FALSE(fs::exists(base_)) << base_ << " is left";
  }

  // True when the controllers the limits need reach the test's cgroup.
  bool has_controllers() const {
    std::string c = read_file(base_ / "cgroup.controllers");
    return c.find("pids") != std::string::npos && c.find("memory") != std::string::npos;
  }

  fs::path original_, base_;
  bool made_ = false;
};

// kobu moves into its own leaf, a session's cgroup takes the children that
// join it, and goes with the session.
TEST_F(Cgroups, SessionCgroupTakesItsChildAndGoesWithIt) {
  ASSERT_TRUE(cgroup_setup({}, static_cast<uid_t>(-1), static_cast<gid_t>(-1)));
  EXPECT_TRUE(cgroup_enabled());
  EXPECT_EQ(own_cgroup_line().substr(own_cgroup_line().rfind('/')), "/server");
  ASSERT_TRUE(fs::is_directory(sessions()));

  cgroup_session *cg = cgroup_session_open(7);
  ASSERT_NE(cg, nullptr) << strerror(errno);
  ASSERT_TRUE(fs::is_directory(sessions() / "s7"));
  pid_t pid = start_member(cg);
  ASSERT_TRUE(wait_for([&] { return read_file(sessions() / "s7" / "cgroup.procs") == std::to_string(pid) + "\n"; }))
      << read_file(sessions() / "s7" / "cgroup.procs");
  EXPECT_EQ(cgroup_oom_kills(7), 0u);
  kill(pid, SIGKILL);
  wait_status(pid);
  cgroup_session_close(nullptr, cg);
  EXPECT_FALSE(fs::exists(sessions() / "s7"));
}

// A process that left the session's group keeps its cgroup until it ends;
// the loop's timer removes it then, and the end kills what never ends.
TEST_F(Cgroups, LeftoverIsRemovedOnceEmptyAndKilledAtTheEnd) {
  ASSERT_TRUE(cgroup_setup({}, static_cast<uid_t>(-1), static_cast<gid_t>(-1)));
  uv_loop_t loop;
  uv_loop_init(&loop);

  cgroup_session *first = cgroup_session_open(1);
  cgroup_session *second = cgroup_session_open(2);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  pid_t stays = start_member(first);
  pid_t ends = start_member(second);
  ASSERT_TRUE(wait_for([&] { return !read_file(sessions() / "s1" / "cgroup.procs").empty() &&
                                    !read_file(sessions() / "s2" / "cgroup.procs").empty(); }));
  cgroup_session_close(&loop, first);
  cgroup_session_close(&loop, second);
  EXPECT_TRUE(fs::exists(sessions() / "s1"));
  EXPECT_TRUE(fs::exists(sessions() / "s2"));

  // The module's timer holds no loop alive; this one runs it until s2 goes.
  kill(ends, SIGKILL);
  wait_status(ends);
  uv_timer_t watch;
  uv_timer_init(&loop, &watch);
  watch.data = this;
  uv_timer_start(&watch, [](uv_timer_t *t) noexcept {
    auto *self = static_cast<Cgroups *>(t->data);
    static int turns = 0;
    if (!fs::exists(self->sessions() / "s2") || ++turns > 2000) uv_close(reinterpret_cast<uv_handle_t *>(t), nullptr);
  }, 10, 10);
  uv_run(&loop, UV_RUN_DEFAULT);
  EXPECT_FALSE(fs::exists(sessions() / "s2"));
  EXPECT_TRUE(fs::exists(sessions() / "s1"));

  cgroup_end();
  uv_run(&loop, UV_RUN_NOWAIT);
  EXPECT_EQ(uv_loop_close(&loop), 0);
  int status = wait_status(stays);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_FALSE(fs::exists(sessions() / "s1"));
}

// What a run that ended without its orderly end left is killed and removed
// at the next start, so no name of the new run collides with it.
TEST_F(Cgroups, EarlierRunsSessionsAreClearedAtStart) {
  ASSERT_TRUE(cgroup_setup({}, static_cast<uid_t>(-1), static_cast<gid_t>(-1)));
  ASSERT_EQ(mkdir((sessions() / "s3").c_str(), 0755), 0);
  pid_t left = start_member_in(sessions() / "s3");
  ASSERT_TRUE(wait_for([&] { return !read_file(sessions() / "s3" / "cgroup.procs").empty(); }));
  // The next run starts where the first one did.
  ASSERT_TRUE(write_file(base_ / "cgroup.procs", std::to_string(getpid())));
  ::testing::internal::CaptureStderr();
  bool ok = cgroup_setup({}, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok) << err;
  EXPECT_NE(err.find("removed the cgroup " + (sessions() / "s3").string()), std::string::npos) << err;
  int status = wait_status(left);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_FALSE(fs::exists(sessions() / "s3"));
}

// Handed to another user, the tree lets that user, and nobody else, make a
// session's cgroup and move a child of its own into it.
TEST_F(Cgroups, DelegatedTreeWorksForTheUserKobuDropsTo) {
  const uid_t user = 65534;
  const gid_t group = 65534;
  ASSERT_TRUE(cgroup_setup({}, user, group));
  struct stat st {};
  ASSERT_EQ(stat(sessions().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user);
  ASSERT_EQ(stat((base_ / "cgroup.procs").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user);

  // As that user: 0 when all went well, else the step that failed.
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(user) != 0) _exit(10);
    if (!cgroup_check_access()) _exit(11);
    cgroup_session *cg = cgroup_session_open(5);
    if (cg == nullptr) _exit(12);
    pid_t member = fork();
    if (member == 0) _exit(cgroup_session_join(cg) == 0 ? 0 : 13);
    int status = wait_status(member);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) _exit(13);
    cgroup_session_close(nullptr, cg);
    _exit(fs::exists(sessions() / "s5") ? 14 : 0);
  }
  int status = wait_status(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The limits land in the session's cgroup where the controllers reach it;
// elsewhere start-up fails with one line naming the cgroup and the
// controller, before it has changed anything.
TEST_F(Cgroups, LimitsOrOneLineWithoutTheControllers) {
  cgroup_limits limits;
  limits.tasks_max = 64;
  limits.memory_max = 128ULL << 20;
  if (!has_controllers()) {
    ::testing::internal::CaptureStderr();
    bool ok = cgroup_setup(limits, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(cgroup_enabled());
    EXPECT_EQ(err.find("kobu: cannot set up the sessions' cgroups: " + base_.string() + ": the "), 0u) << err;
    EXPECT_NE(err.find("controller is not available"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(own_cgroup_line().substr(own_cgroup_line().rfind('/') + 1), base_.filename().string());
    EXPECT_FALSE(fs::exists(base_ / "server"));
    return;
  }
  ASSERT_TRUE(cgroup_setup(limits, static_cast<uid_t>(-1), static_cast<gid_t>(-1)));
  cgroup_session *cg = cgroup_session_open(4);
  ASSERT_NE(cg, nullptr);
  EXPECT_EQ(read_file(sessions() / "s4" / "pids.max"), "64\n");
  EXPECT_EQ(read_file(sessions() / "s4" / "memory.max"), "134217728\n");
  if (fs::exists(sessions() / "s4" / "memory.swap.max")) {
    EXPECT_EQ(read_file(sessions() / "s4" / "memory.swap.max"), "0\n");
  }
  char words[32];
  cgroup_memory_words(words, sizeof(words));
  EXPECT_STREQ(words, "128 MiB");
  cgroup_session_close(nullptr, cg);
}

// Through the pty layer: the command runs inside the session's cgroup, a
// child that cannot join fails instead of running, and the cgroup goes
// when the layer lets go of the handle.
TEST_F(Cgroups, PtyChildJoinsBeforeExecOrFails) {
  ASSERT_TRUE(cgroup_setup({}, static_cast<uid_t>(-1), static_cast<gid_t>(-1)));
  struct Run {
    std::string output;
    int exit_code = -2;
  };
  auto run = [](cgroup_session *cg, const char *script) {
    Run r;
    uv_loop_t loop;
    uv_loop_init(&loop);
    const char *argv[] = {"/bin/sh", "-c", script, nullptr};
    pty_options o;
    o.argv = const_cast<char *const *>(argv);
    o.cgroup = cg;
    o.data = &r;
    o.read_cb = [](pty_process *p, pty_chunk *chunk, bool end) {
      if (end) return;
      static_cast<Run *>(pty_data(p))->output.append(chunk->data, chunk->len);
      pty_chunk_free(chunk);
      pty_read_next(p);
    };
    o.exit_cb = [](pty_process *p, const pty_status *status) {
      static_cast<Run *>(pty_data(p))->exit_code = status->exit_code;
    };
    pty_process *p = nullptr;
    EXPECT_EQ(pty_spawn(&loop, &o, &p), 0);
    pty_read_next(p);
    uv_run(&loop, UV_RUN_DEFAULT);
    EXPECT_EQ(uv_loop_close(&loop), 0);
    return r;
  };

  cgroup_session *cg = cgroup_session_open(11);
  ASSERT_NE(cg, nullptr);
  Run joined = run(cg, "cat /proc/self/cgroup");
  EXPECT_EQ(joined.exit_code, 0);
  EXPECT_NE(joined.output.find("/sessions/s11\r\n"), std::string::npos) << joined.output;
  EXPECT_FALSE(fs::exists(sessions() / "s11"));

  // A cgroup gone before the child could join: the command never runs.
  cg = cgroup_session_open(12);
  ASSERT_NE(cg, nullptr);
  ASSERT_EQ(rmdir((sessions() / "s12").c_str()), 0);
  Run refused = run(cg, "echo ran");
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_EQ(refused.output.find("ran"), std::string::npos) << refused.output;
  EXPECT_NE(refused.output.find("cannot join the session's cgroup: "), std::string::npos) << refused.output;
}

// Through the spawner (sessions as another user): the spawner, forked after
// the tree was set up, makes the session's cgroup as root, and the child
// joins it before it becomes the session's user; the cgroup goes once the
// server has let go of the child.
TEST_F(Cgroups, SpawnerChildJoinsBeforeBecomingTheUser) {
  ASSERT_TRUE(cgroup_setup({}, static_cast<uid_t>(-1), static_cast<gid_t>(-1)));
  spawn_policy policy;
  policy.argv = {"/bin/sh", "-c", "echo \"in=$(cut -d: -f3 /proc/self/cgroup | tail -n 1) as=$(id -un)\""};
  policy.fixed = {65534, 65534, "nobody", "/", "/bin/sh"};
  policy.server_uid = 65533;
  policy.term = "xterm";
  ASSERT_TRUE(spawner_start(policy, nullptr));
  spawn_request request;
  request.session = 21;
  int master = -1, pidfd = -1, pid = 0;
  std::string reason;
  ASSERT_EQ(spawner_spawn(request, &master, &pidfd, &pid, &reason), 0) << reason;
  // The output until the terminal's other side is gone.
  std::string output;
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    pollfd pfd{master, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = read(master, buf, sizeof(buf));
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  close(master);
  close(pidfd);
  EXPECT_NE(output.find("/sessions/s21 as=nobody"), std::string::npos) << output;
  ASSERT_TRUE(wait_for([&] { return spawner_alive(pid) == 0; }));
  spawner_forget(pid);
  EXPECT_TRUE(wait_for([&] { return !fs::exists(sessions() / "s21"); }));
  spawner_stop();
}

}  // namespace
