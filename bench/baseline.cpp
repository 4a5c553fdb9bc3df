// The raw pseudo-terminal, measured the way kobu's figures are, so that each
// kobu figure can be given as a ratio to this machine's own limit right now.
//
//   baseline throughput <command> [args...]   read the master until the end
//   baseline echo <round trips> <warm-up> [relayed|relayed-process]
//                                             one-byte round trips through a
//                                             raw-mode cat, or through a
//                                             minimal TCP relay to it (a
//                                             thread, or a process of its own)
//   baseline relay <command> [args...]        read the master and send every
//                                             byte over a loopback TCP socket
//                                             to a thread that drains it
//   baseline scale <sessions>                 start that many cat children and
//                                             wait for each one's first echo,
//                                             then type a line into all of
//                                             them at once, five times
// Each prints one JSON object on standard output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "stats.h"

namespace {

// The same size kobu gives its children by default.
winsize default_size() { return winsize{24, 80, 0, 0}; }

// Forks argv on a new pseudo-terminal; exits the program when that fails.
pid_t spawn(char **argv, int *master) {
  winsize size = default_size();
  pid_t pid = forkpty(master, nullptr, nullptr, &size);
  if (pid < 0) {
    perror("forkpty");
    exit(1);
  }
  if (pid == 0) {
    execvp(argv[0], argv);
    _exit(127);
  }
  // Later children must not hold this terminal open.
  fcntl(*master, F_SETFD, FD_CLOEXEC);
  return pid;
}

int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Reads the master as fast as it can until the child's side is gone; the
// time runs from just before the fork to the end of the output, as kobu's
// runs from the start request to the close.
int throughput(char **argv) {
  static char buf[1 << 16];
  double cpu0 = self_cpu_seconds();
  int64_t t0 = now_ns();
  int master;
  pid_t pid = spawn(argv, &master);
  uint64_t bytes = 0, reads = 0;
  for (;;) {
    ssize_t n = read(master, buf, sizeof(buf));
    if (n > 0) {
      bytes += static_cast<uint64_t>(n);
      reads++;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child's side has closed
    }
  }
  int64_t t1 = now_ns();
  close(master);
  int status = reap(pid);
  double seconds = static_cast<double>(t1 - t0) / 1e9;
  printf("{\"bytes\":%llu,\"reads\":%llu,\"seconds\":%.6f,\"mib_s\":%.2f,\"cpu\":%.3f,\"status\":%d}\n",
         static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(reads), seconds,
         static_cast<double>(bytes) / 1048576.0 / seconds, (self_cpu_seconds() - cpu0) / seconds,
         status);
  return 0;
}

// A connected loopback TCP pair with Nagle off on both ends; false (after a
// message) when the system refuses.
bool loopback_pair(int *client, int *server) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    perror("baseline: listen");
    return false;
  }
  *client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(*client, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
    perror("baseline: connect");
    return false;
  }
  *server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  int one = 1;
  setsockopt(*client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(*server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return *server >= 0;
}

// The least any relay must do: the same reads as throughput, each followed
// by sending the bytes over loopback TCP, all on one thread, while a second
// thread reads them (as the load client does for kobu).
int relay(char **argv) {
  int out, in;
  if (!loopback_pair(&out, &in)) return 1;
  std::thread drain([in] {
    static char sink[1 << 20];
    while (recv(in, sink, sizeof(sink), 0) > 0) {
    }
    close(in);
  });

  static char buf[1 << 16];
  double cpu0 = self_cpu_seconds();
  int64_t t0 = now_ns();
  int master;
  pid_t pid = spawn(argv, &master);
  uint64_t bytes = 0, reads = 0;
  for (;;) {
    ssize_t n = read(master, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += static_cast<uint64_t>(n);
    reads++;
    for (ssize_t sent = 0; sent < n;) {
      ssize_t m = send(out, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return 1;
      sent += m;
    }
  }
  shutdown(out, SHUT_WR);
  drain.join();
  int64_t t1 = now_ns();
  close(out);
  close(master);
  int status = reap(pid);
  double seconds = static_cast<double>(t1 - t0) / 1e9;
  printf("{\"bytes\":%llu,\"reads\":%llu,\"seconds\":%.6f,\"mib_s\":%.2f,\"cpu\":%.3f,\"status\":%d}\n",
         static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(reads), seconds,
         static_cast<double>(bytes) / 1048576.0 / seconds, (self_cpu_seconds() - cpu0) / seconds,
         status);
  return 0;
}

// Waits until the master has at least want bytes more, appending them to got;
// false on the end of the output or after timeout_ms without progress.
bool read_at_least(int master, std::string &got, size_t want, int timeout_ms) {
  size_t start = got.size();
  char buf[4096];
  while (got.size() - start < want) {
    pollfd pfd{master, POLLIN, 0};
    int r = poll(&pfd, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = read(master, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Copies bytes both ways between a socket and a terminal master until the
// socket ends: the least a relay between a browser and a terminal must do.
void relay_both_ways(int sock, int master) {
  char buf[4096];
  for (;;) {
    pollfd pfds[2] = {{sock, POLLIN, 0}, {master, POLLIN, 0}};
    if (poll(pfds, 2, 20000) <= 0) return;
    for (int i = 0; i < 2; i++) {
      if ((pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = read(pfds[i].fd, buf, sizeof(buf));
      if (n <= 0) return;
      if (write(pfds[1 - i].fd, buf, static_cast<size_t>(n)) != n) return;
    }
  }
}

enum class relay_kind { none, thread, process };

// One-byte round trips through cat on a terminal in raw mode without echo:
// the byte travels master -> cat -> master, as a keystroke does in kobu.
// Relayed, the byte travels over loopback TCP to a thread that copies it to
// the master and back, or to a process of its own, as kobu is to its
// client: every hop between client and relay then switches address spaces.
int echo(int rounds, int warmup, relay_kind relayed) {
  char sh[] = "sh", c[] = "-c", script[] = "stty raw -echo; echo ready; exec cat";
  char *argv[] = {sh, c, script, nullptr};
  int master;
  pid_t pid = spawn(argv, &master);
  std::string got;
  // "ready" comes after stty has switched the terminal to raw mode.
  while (got.find("ready") == std::string::npos || got.back() != '\n')
    if (!read_at_least(master, got, 1, 10000)) {
      fprintf(stderr, "baseline: no ready from the echo child\n");
      return 1;
    }
  int fd = master, relay_end = -1;
  std::thread relay_thread;
  pid_t relay_pid = -1;
  if (relayed != relay_kind::none) {
    if (!loopback_pair(&fd, &relay_end)) return 1;
    if (relayed == relay_kind::thread) {
      relay_thread = std::thread(relay_both_ways, relay_end, master);
    } else {
      relay_pid = fork();
      if (relay_pid < 0) {
        perror("baseline: fork");
        return 1;
      }
      if (relay_pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(fd);
        relay_both_ways(relay_end, master);
        _exit(0);
      }
    }
  }
  std::vector<double> us;
  us.reserve(static_cast<size_t>(rounds));
  double cpu0 = self_cpu_seconds();
  int64_t start = now_ns();
  for (int i = 0; i < warmup + rounds; i++) {
    got.clear();
    int64_t t0 = now_ns();
    if (write(fd, "x", 1) != 1 || !read_at_least(fd, got, 1, 10000)) {
      fprintf(stderr, "baseline: echo round trip %d failed\n", i);
      return 1;
    }
    if (i >= warmup) us.push_back(static_cast<double>(now_ns() - t0) / 1e3);
  }
  double seconds = static_cast<double>(now_ns() - start) / 1e9;
  if (relayed != relay_kind::none) {
    shutdown(fd, SHUT_RDWR);
    if (relay_thread.joinable()) relay_thread.join();
    if (relay_pid > 0) reap(relay_pid);
    close(fd);
    close(relay_end);
  }
  kill(pid, SIGKILL);
  close(master);
  reap(pid);
  printf("{\"rounds\":%d,\"p50_us\":%.1f,\"p99_us\":%.1f,\"max_us\":%.1f,\"cpu\":%.3f}\n", rounds,
         percentile(us, 50), percentile(us, 99), percentile(us, 100),
         (self_cpu_seconds() - cpu0) / seconds);
  return 0;
}

// Starts n cat children on terminals in their default line mode, as kobu's
// scale run does, sends each the line "x\r" as soon as it is forked and
// waits until every terminal has shown it twice (its echo and cat's copy).
int scale(int n) {
  char cat[] = "cat";
  char *argv[] = {cat, nullptr};
  std::vector<int> masters(static_cast<size_t>(n));
  std::vector<pid_t> pids(static_cast<size_t>(n));
  std::vector<int> newlines(static_cast<size_t>(n), 0);
  std::vector<double> up_ms;
  double cpu0 = self_cpu_seconds();
  int64_t t0 = now_ns();
  for (int i = 0; i < n; i++) {
    pids[i] = spawn(argv, &masters[i]);
    if (write(masters[i], "x\r", 2) != 2) return 1;
  }
  double spawn_s = static_cast<double>(now_ns() - t0) / 1e9;
  std::vector<pollfd> pfds;
  int up = 0;
  char buf[4096];
  int64_t deadline = t0 + 120LL * 1000000000;
  while (up < n && now_ns() < deadline) {
    pfds.clear();
    for (int i = 0; i < n; i++)
      if (newlines[i] < 2) pfds.push_back({masters[i], POLLIN, 0});
    if (poll(pfds.data(), pfds.size(), 100) < 0 && errno != EINTR) break;
    for (auto &pfd : pfds) {
      if ((pfd.revents & POLLIN) == 0) continue;
      ssize_t got = read(pfd.fd, buf, sizeof(buf));
      if (got <= 0) continue;
      size_t i = 0;
      while (masters[i] != pfd.fd) i++;
      int before = newlines[i];
      newlines[i] += static_cast<int>(std::count(buf, buf + got, '\n'));
      if (before < 2 && newlines[i] >= 2) {
        up++;
        up_ms.push_back(static_cast<double>(now_ns() - t0) / 1e6);
      }
    }
  }
  double all_up_s = static_cast<double>(now_ns() - t0) / 1e9;
  double cpu = self_cpu_seconds() - cpu0;
  // The burst, as kobu's scale run types it: a line into every terminal at
  // the same instant, each timed until it has come back twice. The
  // terminals are watched with epoll, as a server would, so the floor is
  // not a poll over every descriptor per wake-up.
  std::vector<double> burst_ms;
  size_t burst_lost = 0;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < n && ep >= 0; i++) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, masters[i], &ev);
  }
  std::vector<epoll_event> events(static_cast<size_t>(n));
  for (int round = 0; round < 5 && up == n && ep >= 0; round++) {
    std::vector<int64_t> sent(static_cast<size_t>(n));
    std::fill(newlines.begin(), newlines.end(), 0);
    for (int i = 0; i < n; i++) {
      sent[i] = now_ns();
      if (write(masters[i], "x\r", 2) != 2) newlines[i] = 2, burst_lost++;
    }
    int back = static_cast<int>(burst_lost);
    int64_t round_deadline = now_ns() + 20LL * 1000000000;
    while (back < n && now_ns() < round_deadline) {
      int ready = epoll_wait(ep, events.data(), n, 100);
      if (ready < 0 && errno != EINTR) break;
      for (int e = 0; e < ready; e++) {
        size_t i = events[e].data.u32;
        ssize_t got = read(masters[i], buf, sizeof(buf));
        if (got <= 0) continue;
        int before = newlines[i];
        newlines[i] += static_cast<int>(std::count(buf, buf + got, '\n'));
        if (before < 2 && newlines[i] >= 2) {
          back++;
          burst_ms.push_back(static_cast<double>(now_ns() - sent[i]) / 1e6);
        }
      }
    }
    burst_lost += static_cast<size_t>(n - back);
    usleep(200000);
  }
  if (ep >= 0) close(ep);
  for (int i = 0; i < n; i++) close(masters[i]);  // each cat gets a hang-up
  for (int i = 0; i < n; i++) {
    kill(pids[i], SIGKILL);
    reap(pids[i]);
  }
  printf("{\"sessions\":%d,\"up\":%d,\"spawn_s\":%.3f,\"all_up_s\":%.3f,\"first_output_p50_ms\":%.2f,"
         "\"cpu\":%.3f,\"burst_p50_ms\":%.2f,\"burst_p99_ms\":%.2f,\"burst_lost\":%zu}\n",
         n, up, spawn_s, all_up_s, percentile(up_ms, 50), cpu / all_up_s, percentile(burst_ms, 50),
         percentile(burst_ms, 99), burst_lost);
  return up == n ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  // Ends with the runner that started it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc >= 3 && strcmp(argv[1], "throughput") == 0) return throughput(argv + 2);
  if (argc >= 3 && strcmp(argv[1], "relay") == 0) return relay(argv + 2);
  if ((argc == 4 || argc == 5) && strcmp(argv[1], "echo") == 0) {
    relay_kind kind = argc < 5                                   ? relay_kind::none
                      : strcmp(argv[4], "relayed") == 0          ? relay_kind::thread
                      : strcmp(argv[4], "relayed-process") == 0 ? relay_kind::process
                                                                 : relay_kind::none;
    return echo(atoi(argv[2]), atoi(argv[3]), kind);
  }
  if (argc == 3 && strcmp(argv[1], "scale") == 0) return scale(atoi(argv[2]));
  fprintf(stderr, "usage: baseline throughput|relay <command> [args...] | baseline echo <rounds> <warm-up> [relayed|relayed-process] | baseline scale <sessions>\n");
  return 2;
}
