// The sessions' cgroups on the machine's real cgroup tree: v2, or the v1
// hierarchies of pids and memory where those controllers are bound to v1.
// Each test moves this process into a cgroup of its own under the one it
// runs in (in every hierarchy used), lets the module set up its tree there,
// and puts the process back and removes everything at the end, even after a
// failure. Skipped unless root on a writable tree; on v2 the limits
// themselves only where the pids and memory controllers reach that cgroup.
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

// This process's path in a hierarchy from /proc/self/cgroup: the unified
// one (controller null), or the v1 hierarchy of controller.
std::string own_cgroup_line(const char *controller = nullptr) {
  std::istringstream lines(read_file("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string names = "," + line.substr(first + 1, second - first - 1) + ",";
    if (controller == nullptr ? line.rfind("0::", 0) == 0 : names.find("," + std::string(controller) + ",") != std::string::npos)
      return line.substr(second + 1);
  }
  return "";
}

// Where a hierarchy is mounted with its whole tree: cgroup2 (controller
// null), or the v1 hierarchy of controller; "" when it is not.
std::string cgroup_mount(const char *controller = nullptr) {
  std::istringstream lines(read_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::vector<std::string> fields;
    for (std::string w; f >> w;) fields.push_back(w);
    for (size_t i = 5; i + 3 < fields.size(); i++) {
      if (fields[i] != "-" || fields[3] != "/") continue;
      if (controller == nullptr && fields[i + 1] == "cgroup2") return fields[4];
      if (controller != nullptr && fields[i + 1] == "cgroup" &&
          ("," + fields[i + 3] + ",").find("," + std::string(controller) + ",") != std::string::npos)
        return fields[4];
    }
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
  wait_for([&] {
    // v1 has no cgroup.kill: each member is killed, again on every turn.
    if (!write_file(dir / "cgroup.kill", "1")) {
      std::istringstream pids(read_file(dir / "cgroup.procs"));
      for (pid_t pid; pids >> pid;) kill(pid, SIGKILL);
    }
    return rmdir(dir.c_str()) == 0 || errno != EBUSY;
  });
}

// A child that joins cg and then waits to be killed.
pid_t start_member(const cgroup_session *cg) {
  pid_t pid = fork();
  if (pid == 0) {
    if (cgroup_session_join(cg) != 0) _exit(3);
    close_range(3, ~0U, 0);  // as a session's child does: kobu's lock is kobu's
    for (;;) pause();
  }
  return pid;
}

// A child that writes its pid into cgroups and waits to be killed.
pid_t start_member_in(const std::vector<fs::path> &dirs) {
  pid_t pid = fork();
  if (pid == 0) {
    close_range(3, ~0U, 0);
    for (const fs::path &dir : dirs)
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

// Runs on cgroup v2, or, where the pids and memory controllers are bound to
// v1 hierarchies (so v2 cannot have them), on those: the module uses v1
// only then, and only with limits that need them.
class Cgroups : public ::testing::Test {
 public:
  // The sessions' directories: one on v2, one per hierarchy on v1.
  std::vector<fs::path> sessions() const {
    std::vector<fs::path> dirs;
    for (const place &p : places_) dirs.push_back(p.base / (v1_ ? "kobu-sessions" : "sessions"));
    return dirs;
  }
  // The session's cgroup in every hierarchy.
  std::vector<fs::path> session(const std::string &name) const {
    std::vector<fs::path> dirs;
    for (const fs::path &dir : sessions()) dirs.push_back(dir / name);
    return dirs;
  }
  bool exists_all(const std::string &name) const {
    auto dirs = session(name);
    return std::all_of(dirs.begin(), dirs.end(), [](const fs::path &d) { return fs::is_directory(d); });
  }
  bool gone(const std::string &name) const {
    auto dirs = session(name);
    return std::none_of(dirs.begin(), dirs.end(), [](const fs::path &d) { return fs::exists(d); });
  }
  // Whether every hierarchy's cgroup.procs of the session lists exactly text.
  bool members_are(const std::string &name, const std::string &text) const {
    for (const fs::path &dir : session(name))
      if (read_file(dir / "cgroup.procs") != text) return false;
    return true;
  }

 protected:
  struct place {
    const char *controller;  // null: the unified tree
    fs::path original, base;
  };

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    std::string mount = cgroup_mount();
    std::string line = own_cgroup_line();
    if (mount.empty() || line.empty()) {
      if (!v1_available()) GTEST_SKIP() << "no cgroup v2 tree, and no v1 hierarchies of pids and memory";
      v1_ = true;
    } else {
      places_.push_back({nullptr, fs::path(mount + (line == "/" ? "" : line)), {}});
      places_[0].base = places_[0].original / ("kobu-unit-" + std::to_string(getpid()));
      // A v2 tree without the controllers on a host that binds them to v1:
      // the module's v1 path is the one to test.
      if (std::string why = make_and_enter(places_[0]); !why.empty()) GTEST_SKIP() << why;
      if (!has_controllers() && v1_available()) {
        leave_and_remove();
        places_.clear();
        v1_ = true;
      }
    }
    if (v1_) {
      for (const char *c : {"pids", "memory"}) {
        std::string l = own_cgroup_line(c);
        place p{c, fs::path(cgroup_mount(c) + (l == "/" ? "" : l)), {}};
        p.base = p.original / ("kobu-unit-" + std::to_string(getpid()));
        places_.push_back(p);
        if (std::string why = make_and_enter(places_.back()); !why.empty()) GTEST_SKIP() << why;
      }
    }
  }

  void TearDown() override {
    if (places_.empty()) return;
    cgroup_end();
    leave_and_remove();
  }

  // v1 mode only works with limits (they decide the version), v2 without.
  cgroup_limits limits() const {
    cgroup_limits l;
    if (v1_) {
      l.tasks_max = 64;
      l.memory_max = 128ULL << 20;
    }
    return l;
  }

  // True when the controllers the limits need reach the test's cgroup.
  bool has_controllers() const {
    if (v1_) return true;
    std::string c = read_file(places_[0].base / "cgroup.controllers");
    return c.find("pids") != std::string::npos && c.find("memory") != std::string::npos;
  }

  // Back into the starting cgroups, and the test's own removed.
  void leave_and_remove() {
    for (const place &p : places_) {
      write_file(p.original / "cgroup.procs", std::to_string(getpid()));
      remove_tree(p.base);
      EXPECT_FALSE(fs::exists(p.base)) << p.base << " is left";
    }
  }

  // Makes the test's cgroup in a hierarchy and moves this process there;
  // "" or why not.
  static std::string make_and_enter(const place &p) {
    if (mkdir(p.base.c_str(), 0755) != 0) return "cannot make " + p.base.string() + ": " + strerror(errno);
    if (!write_file(p.base / "cgroup.procs", std::to_string(getpid())))
      return "cannot move into " + p.base.string() + ": " + strerror(errno);
    return "";
  }

  static bool v1_available() { return !cgroup_mount("pids").empty() && !cgroup_mount("memory").empty(); }

  std::vector<place> places_;
  bool v1_ = false;
};

// On v2 kobu moves into its own leaf (on v1 it stays), a session's cgroup
// takes the children that join it, and goes with the session.
TEST_F(Cgroups, SessionCgroupTakesItsChildAndGoesWithIt) {
  ASSERT_TRUE(cgroup_setup(limits(), static_cast<uid_t>(-1), static_cast<gid_t>(-1)));
  EXPECT_TRUE(cgroup_enabled());
  for (const place &p : places_) {
    std::string line = own_cgroup_line(p.controller);
    EXPECT_EQ(line.substr(line.rfind('/') + 1), v1_ ? p.base.filename().string() : "server") << line;
  }
  for (const fs::path &dir : sessions()) ASSERT_TRUE(fs::is_directory(dir)) << dir;

  cgroup_session *cg = cgroup_session_open(7);
  ASSERT_NE(cg, nullptr) << strerror(errno);
  ASSERT_TRUE(exists_all("s7"));
  pid_t pid = start_member(cg);
  ASSERT_TRUE(wait_for([&] { return members_are("s7", std::to_string(pid) + "\n"); }))
      << read_file(session("s7")[0] / "cgroup.procs");
  EXPECT_EQ(cgroup_oom_kills(7), 0u);
  kill(pid, SIGKILL);
  wait_status(pid);
  cgroup_session_close(nullptr, cg);
  EXPECT_TRUE(gone("s7"));
}

// A process that left the session's group keeps its cgroup until it ends;
// the loop's timer removes it then, and the end kills what never ends.
// What outlives its session's process group (a job that left the group) is
// killed when the session's cgroup is closed, and the cgroup goes once it is
// empty; the other session's is left alone.
TEST_F(Cgroups, ClosingKillsWhatIsLeftAndRemovesTheCgroupOnceEmpty) {
  ASSERT_TRUE(cgroup_setup(limits(), static_cast<uid_t>(-1), static_cast<gid_t>(-1)));
  uv_loop_t loop;
  uv_loop_init(&loop);

  cgroup_session *first = cgroup_session_open(1);
  cgroup_session *second = cgroup_session_open(2);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  pid_t left = start_member(first);
  pid_t other = start_member(second);
  ASSERT_TRUE(wait_for([&] { return members_are("s1", std::to_string(left) + "\n") &&
                                    members_are("s2", std::to_string(other) + "\n"); }));
  cgroup_session_close(&loop, first);
  int status = wait_status(left);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // The module's timer holds no loop alive; this one runs it until s1 goes.
  uv_timer_t watch;
  uv_timer_init(&loop, &watch);
  watch.data = this;
  uv_timer_start(&watch, [](uv_timer_t *t) noexcept {
    auto *self = static_cast<Cgroups *>(t->data);
    static int turns = 0;
    if (self->gone("s1") || ++turns > 2000) uv_close(reinterpret_cast<uv_handle_t *>(t), nullptr);
  }, 10, 10);
  uv_run(&loop, UV_RUN_DEFAULT);
  EXPECT_TRUE(gone("s1"));
  EXPECT_TRUE(members_are("s2", std::to_string(other) + "\n"));

  cgroup_session_close(&loop, second);
  status = wait_status(other);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  cgroup_end();
  uv_run(&loop, UV_RUN_NOWAIT);
  EXPECT_EQ(uv_loop_close(&loop), 0);
}

// What a run that ended without its orderly end left is killed and removed
// at the next start, so no name of the new run collides with it (on v1,
// which has no cgroup.kill, member by member).
TEST_F(Cgroups, EarlierRunsSessionsAreClearedAtStart) {
  ASSERT_TRUE(cgroup_setup(limits(), static_cast<uid_t>(-1), static_cast<gid_t>(-1)));
  for (const fs::path &dir : session("s3")) ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
  pid_t left = start_member_in(session("s3"));
  ASSERT_TRUE(wait_for([&] { return members_are("s3", std::to_string(left) + "\n"); }));
  // The next run starts where the first one did.
  for (const place &p : places_) ASSERT_TRUE(write_file(p.base / "cgroup.procs", std::to_string(getpid())));
  ::testing::internal::CaptureStderr();
  bool ok = cgroup_setup(limits(), static_cast<uid_t>(-1), static_cast<gid_t>(-1));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok) << err;
  for (const fs::path &dir : session("s3"))
    EXPECT_NE(err.find("removed the cgroup " + dir.string() + " that an earlier run left"), std::string::npos) << err;
  int status = wait_status(left);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(gone("s3"));
}

// A second kobu started in the same cgroup would take the first one's
// sessions for an earlier run's leftovers: it is refused instead, with one
// line, and the first one's session lives on.
TEST_F(Cgroups, SecondKobuInTheSameCgroupIsRefused) {
  ASSERT_TRUE(cgroup_setup(limits(), static_cast<uid_t>(-1), static_cast<gid_t>(-1)));
  cgroup_session *cg = cgroup_session_open(6);
  ASSERT_NE(cg, nullptr);
  pid_t member = start_member(cg);
  ASSERT_TRUE(wait_for([&] { return members_are("s6", std::to_string(member) + "\n"); }));
  int err_pipe[2];
  ASSERT_EQ(pipe(err_pipe), 0);
  pid_t second = fork();
  if (second == 0) {
    dup2(err_pipe[1], 2);
    // Started where the first one was.
    for (const place &p : places_) write_file(p.base / "cgroup.procs", std::to_string(getpid()));
    _exit(cgroup_setup(limits(), static_cast<uid_t>(-1), static_cast<gid_t>(-1)) ? 1 : 0);
  }
  close(err_pipe[1]);
  std::string err;
  char buf[512];
  for (ssize_t n; (n = read(err_pipe[0], buf, sizeof(buf))) > 0;) err.append(buf, static_cast<size_t>(n));
  close(err_pipe[0]);
  int status = wait_status(second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  EXPECT_EQ(err, "kobu: cannot set up the sessions' cgroups: " + sessions()[0].string() +
                     ": another kobu keeps its sessions here; start each kobu in a cgroup of its own\n");
  EXPECT_TRUE(members_are("s6", std::to_string(member) + "\n"));
  kill(member, SIGKILL);
  wait_status(member);
  cgroup_session_close(nullptr, cg);
  EXPECT_TRUE(gone("s6"));
}

// Handed to another user, the tree lets that user, and nobody else, make a
// session's cgroup and move a child of its own into it.
TEST_F(Cgroups, DelegatedTreeWorksForTheUserKobuDropsTo) {
  const uid_t user = 65534;
  const gid_t group = 65534;
  ASSERT_TRUE(cgroup_setup(limits(), user, group));
  struct stat st {};
  for (const fs::path &dir : sessions()) {
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user) << dir;
  }
  if (!v1_) {
    ASSERT_EQ(stat((places_[0].base / "cgroup.procs").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user);
  }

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
    _exit(gone("s5") ? 0 : 14);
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
  const fs::path &base = places_[0].base;
  if (!has_controllers()) {
    ::testing::internal::CaptureStderr();
    bool ok = cgroup_setup(limits, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(cgroup_enabled());
    EXPECT_EQ(err.find("kobu: cannot set up the sessions' cgroups: " + base.string() + ": the "), 0u) << err;
    EXPECT_NE(err.find("controller is not available"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(own_cgroup_line().substr(own_cgroup_line().rfind('/') + 1), base.filename().string());
    EXPECT_FALSE(fs::exists(base / "server"));
    return;
  }
  ASSERT_TRUE(cgroup_setup(limits, static_cast<uid_t>(-1), static_cast<gid_t>(-1)));
  cgroup_session *cg = cgroup_session_open(4);
  ASSERT_NE(cg, nullptr);
  // On v1 each hierarchy holds its own limit: pids first, then memory.
  std::vector<fs::path> dirs = session("s4");
  EXPECT_EQ(read_file(dirs[0] / "pids.max"), "64\n");
  const fs::path &memory = dirs.back();
  const char *swap = v1_ ? "memory.memsw.limit_in_bytes" : "memory.swap.max";
  EXPECT_EQ(read_file(memory / (v1_ ? "memory.limit_in_bytes" : "memory.max")), "134217728\n");
  if (fs::exists(memory / swap)) {
    EXPECT_EQ(read_file(memory / swap), v1_ ? "134217728\n" : "0\n");
  }
  if (v1_) {
    EXPECT_FALSE(fs::exists(dirs[0] / "memory.limit_in_bytes"));
    EXPECT_FALSE(fs::exists(memory / "pids.max"));
  }
  char words[32];
  cgroup_memory_words(words, sizeof(words));
  EXPECT_STREQ(words, "128 MiB");
  cgroup_session_close(nullptr, cg);
  EXPECT_TRUE(gone("s4"));
}

// Through the pty layer: the command runs inside the session's cgroup (in
// every hierarchy), a child that cannot join fails instead of running, and
// the cgroup goes when the layer lets go of the handle.
TEST_F(Cgroups, PtyChildJoinsBeforeExecOrFails) {
  ASSERT_TRUE(cgroup_setup(limits(), static_cast<uid_t>(-1), static_cast<gid_t>(-1)));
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
  // How often the output names the session's cgroup: once per hierarchy.
  auto count = [&](const std::string &output, const char *name) {
    std::string needle = (v1_ ? "/kobu-sessions/" : "/sessions/") + std::string(name) + "\r\n";
    size_t n = 0;
    for (size_t at = output.find(needle); at != std::string::npos; at = output.find(needle, at + 1)) n++;
    return n;
  };

  cgroup_session *cg = cgroup_session_open(11);
  ASSERT_NE(cg, nullptr);
  Run joined = run(cg, "cat /proc/self/cgroup");
  EXPECT_EQ(joined.exit_code, 0);
  EXPECT_EQ(count(joined.output, "s11"), places_.size()) << joined.output;
  EXPECT_TRUE(gone("s11"));

  // A cgroup gone before the child could join (in the last hierarchy on
  // v1, after the first join worked): the command never runs.
  cg = cgroup_session_open(12);
  ASSERT_NE(cg, nullptr);
  ASSERT_EQ(rmdir(session("s12").back().c_str()), 0);
  Run refused = run(cg, "echo ran");
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_EQ(refused.output.find("ran"), std::string::npos) << refused.output;
  EXPECT_NE(refused.output.find("cannot join the session's cgroup: "), std::string::npos) << refused.output;
  EXPECT_TRUE(gone("s12"));
}

// Through the spawner (sessions as another user): the spawner, forked after
// the tree was set up, makes the session's cgroup as root, and the child
// joins it before it becomes the session's user; the cgroup goes once the
// server has let go of the child.
TEST_F(Cgroups, SpawnerChildJoinsBeforeBecomingTheUser) {
  ASSERT_TRUE(cgroup_setup(limits(), static_cast<uid_t>(-1), static_cast<gid_t>(-1)));
  spawn_policy policy;
  // How many hierarchies put the child in the session's cgroup.
  std::string script = std::string("echo \"in=$(grep -c '/") + (v1_ ? "kobu-sessions" : "sessions") +
                       "/s21$' /proc/self/cgroup) as=$(id -un)\"";
  policy.argv = {"/bin/sh", "-c", script};
  policy.fixed = {65534, 65534, "nobody", "/", "/bin/sh"};
  policy.server_uid = 65533;
  policy.term = "xterm";
  ASSERT_TRUE(spawner_start(policy, nullptr));
  uv_loop_t loop;
  uv_loop_init(&loop);
  spawner_watch(&loop, [](const char *) noexcept {});
  spawn_request request;
  request.session = 21;
  struct answer {
    int rc = 1;
    int master = -1, pidfd = -1, pid = 0;
    std::string reason;
  } got;
  ASSERT_EQ(spawner_spawn_async(request, [](void *arg, int rc, int master, int pidfd, int pid,
                                            const std::string &reason) {
    *static_cast<answer *>(arg) = {rc, master, pidfd, pid, reason};
  }, &got), 0);
  // The answer comes on the loop, which the pending spawn keeps running.
  while (got.rc == 1 && uv_run(&loop, UV_RUN_ONCE) != 0) {
  }
  ASSERT_EQ(got.rc, 0) << got.reason;
  int master = got.master, pidfd = got.pidfd, pid = got.pid;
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
  EXPECT_NE(output.find("in=" + std::to_string(places_.size()) + " as=nobody"), std::string::npos) << output;
  ASSERT_TRUE(wait_for([&] { return spawner_alive(pid) == 0; }));
  spawner_forget(pid);
  EXPECT_TRUE(wait_for([&] { return gone("s21"); }));
  spawner_stop();
  uv_run(&loop, UV_RUN_NOWAIT);
  EXPECT_EQ(uv_loop_close(&loop), 0);
}

}  // namespace
