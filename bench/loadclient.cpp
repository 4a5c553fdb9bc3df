// kobu's load client: drives sessions over WebSocket and prints one JSON
// object with the figures, its own CPU use and the server's, so a run shows
// whether the client or the server was the limit.
//
//   loadclient throughput --port P --pid PID        read one session's output
//   (any mode: --resumable 1 asks for sessions that can be resumed)
//   loadclient echo --port P --pid PID --rounds N --warmup W
//   loadclient scale --port P --pid PID --sessions N [--seconds S] [--rate R]
//                    [--settle S] [--burst-rounds B]
//   loadclient open --port P --pid PID --sessions N   N sessions at once
//   loadclient slow --port P --pid PID [--seconds S]
//   loadclient share --port P --pid PID --viewers N (--rounds R --warmup W | --flood 1)
//                    a shared session (kobu --share) with N viewers joined: the
//                    holder's echo round trips (a raw-mode cat), or a flood the
//                    holder starts with a line (the child reads one first)
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "procstat.h"
#include "stats.h"
#include "wsclient.h"

namespace {

// The first message; with --resumable 1 it asks for a session that can be
// resumed, so the server keeps its output history.
const char *init_message = R"({"columns":80,"rows":24})";
constexpr char resumable_init_message[] = R"({"columns":80,"rows":24,"resumable":true})";

struct options {
  int port = 0;
  pid_t pid = 0;
  int rounds = 5000;
  int warmup = 200;
  int sessions = 1000;
  double seconds = 10;
  double settle = 0;  // idle seconds between opening and typing
  int burst_rounds = 5;
  int rate = 5;  // lines per second and session while typing
  int resumable = 0;
  int viewers = 0;
  int flood = 0;
};

double seconds_since(int64_t t0) { return static_cast<double>(now_ns() - t0) / 1e9; }

// CPU use of this process and of the server over one measured stretch, as
// fractions of one core.
struct cpu_meter {
  pid_t server;
  int64_t t0 = now_ns();
  double self0 = self_cpu_seconds();
  double server0;
  explicit cpu_meter(pid_t pid) : server(pid), server0(proc_cpu_seconds(pid)) {}
  double wall() const { return seconds_since(t0); }
  double client() const { return (self_cpu_seconds() - self0) / wall(); }
  double server_cpu() const { return (proc_cpu_seconds(server) - server0) / wall(); }
};

void send_input(ws_loop &loop, ws_conn &conn, const char *text) {
  std::string message = "0";
  message += text;
  loop.send_binary(conn, message.data(), message.size());
}

// --- throughput: one session read as fast as the client can -------------

struct throughput_run : ws_handler {
  ws_loop *loop = nullptr;
  uint64_t bytes = 0, messages = 0;
  int64_t t_init = 0, t_first = 0, t_end = 0;
  int close_code = -1;
  bool done = false;

  void on_open(ws_conn &conn) override {
    t_init = now_ns();
    loop->send_binary(conn, init_message, strlen(init_message));
  }
  void on_message(ws_conn &, const char *data, size_t len) override {
    if (len == 0 || data[0] != '0') return;
    if (messages == 0) t_first = now_ns();
    bytes += len - 1;
    messages++;
  }
  void on_close(ws_conn &conn) override {
    t_end = now_ns();
    close_code = conn.close_code;
    done = true;
  }
};

int run_throughput(const options &opt) {
  throughput_run run;
  ws_loop loop(run, 1 << 20);
  run.loop = &loop;
  cpu_meter cpu(opt.pid);
  std::unique_ptr<ws_conn> conn(loop.connect(opt.port, "/ws", 0));
  if (!conn) return 1;
  int64_t deadline = now_ns() + 300LL * 1000000000;
  while (!run.done && now_ns() < deadline) loop.run(100);
  if (!run.done) {
    fprintf(stderr, "loadclient: the throughput session did not end\n");
    return 1;
  }
  double seconds = static_cast<double>(run.t_end - run.t_init) / 1e9;
  printf("{\"bytes\":%llu,\"messages\":%llu,\"seconds\":%.6f,\"mib_s\":%.2f,\"first_output_ms\":%.2f,"
         "\"close_code\":%d,\"client_cpu\":%.3f,\"server_cpu\":%.3f}\n",
         static_cast<unsigned long long>(run.bytes), static_cast<unsigned long long>(run.messages),
         seconds, static_cast<double>(run.bytes) / 1048576.0 / seconds,
         static_cast<double>(run.t_first - run.t_init) / 1e6, run.close_code, cpu.client(),
         cpu.server_cpu());
  return run.close_code == 1000 ? 0 : 1;
}

// --- echo: one-byte round trips through a raw-mode cat -------------------

struct echo_run : ws_handler {
  ws_loop *loop = nullptr;
  std::string output;
  bool ready = false, waiting = false, closed = false;
  size_t received = 0;
  void on_open(ws_conn &conn) override { loop->send_binary(conn, init_message, strlen(init_message)); }
  void on_message(ws_conn &, const char *data, size_t len) override {
    if (len == 0 || data[0] != '0') return;
    if (!ready) {
      output.append(data + 1, len - 1);
      ready = output.find("ready") != std::string::npos && output.back() == '\n';
      return;
    }
    received += len - 1;
  }
  void on_close(ws_conn &) override { closed = true; }
};

int run_echo(const options &opt) {
  echo_run run;
  ws_loop loop(run);
  run.loop = &loop;
  std::unique_ptr<ws_conn> conn(loop.connect(opt.port, "/ws", 0));
  if (!conn) return 1;
  int64_t deadline = now_ns() + 20LL * 1000000000;
  while (!run.ready && !run.closed && now_ns() < deadline) loop.run(100);
  if (!run.ready) {
    fprintf(stderr, "loadclient: no ready from the echo child\n");
    return 1;
  }
  std::vector<double> us;
  us.reserve(static_cast<size_t>(opt.rounds));
  cpu_meter cpu(opt.pid);
  for (int i = 0; i < opt.warmup + opt.rounds; i++) {
    run.received = 0;
    int64_t t0 = now_ns();
    send_input(loop, *conn, "x");
    int64_t round_deadline = t0 + 10LL * 1000000000;
    while (run.received == 0 && !run.closed && now_ns() < round_deadline) loop.run(10);
    if (run.received == 0) {
      fprintf(stderr, "loadclient: echo round trip %d failed\n", i);
      return 1;
    }
    if (i >= opt.warmup) us.push_back(static_cast<double>(now_ns() - t0) / 1e3);
  }
  // Server CPU per round trip, warm-up included: on a loaded machine it
  // moves far less than the latencies do.
  double server_us = (proc_cpu_seconds(opt.pid) - cpu.server0) * 1e6 / (opt.warmup + opt.rounds);
  printf("{\"rounds\":%d,\"p50_us\":%.1f,\"p99_us\":%.1f,\"max_us\":%.1f,\"client_cpu\":%.3f,"
         "\"server_cpu\":%.3f,\"server_cpu_us_per_trip\":%.2f}\n",
         opt.rounds, percentile(us, 50), percentile(us, 99), percentile(us, 100), cpu.client(),
         cpu.server_cpu(), server_us);
  loop.send_close(*conn, 1000);
  deadline = now_ns() + 5LL * 1000000000;
  while (!run.closed && now_ns() < deadline) loop.run(50);
  return 0;
}

// --- scale: many concurrent cat sessions on one server --------------------

// Each session's cat runs on a terminal in its default (line) mode: a line
// "x\r" comes back twice, once as the terminal's echo and once from cat, so
// the round trip ends at the second newline.
struct scale_session {
  std::unique_ptr<ws_conn> conn;
  bool opened = false, up = false, waiting = false, closed = false;
  int newlines = 0;
  int64_t t_probe = 0;
};

struct scale_run : ws_handler {
  ws_loop *loop = nullptr;
  std::vector<scale_session> sessions;
  size_t opened = 0, titles = 0, up = 0, closed = 0, unexpected_closes = 0;
  int64_t t_start = 0, t_all_titles = 0, t_all_up = 0;
  std::vector<double> up_ms;  // each session's first output after t_start
  bool closing = false;
  std::vector<double> *samples = nullptr;  // where round trips go now
  std::vector<int64_t> *sent_at = nullptr;  // and when each was sent

  void probe(scale_session &s) {
    s.waiting = true;
    s.newlines = 0;
    s.t_probe = now_ns();
    send_input(*loop, *s.conn, "x\r");
  }
  void on_open(ws_conn &conn) override {
    sessions[conn.index].opened = true;
    opened++;
    loop->send_binary(conn, init_message, strlen(init_message));
  }
  void on_message(ws_conn &conn, const char *data, size_t len) override {
    scale_session &s = sessions[conn.index];
    if (len == 0) return;
    if (data[0] == '1' && ++titles == sessions.size()) t_all_titles = now_ns();
    // The preferences come right before the session starts reading its child.
    if (data[0] == '2') probe(s);
    if (data[0] != '0' || !s.waiting) return;
    s.newlines += static_cast<int>(std::count(data + 1, data + len, '\n'));
    if (s.newlines < 2) return;
    s.waiting = false;
    if (!s.up) {
      s.up = true;
      up_ms.push_back(static_cast<double>(now_ns() - t_start) / 1e6);
      if (++up == sessions.size()) t_all_up = now_ns();
    } else if (samples != nullptr) {
      samples->push_back(static_cast<double>(now_ns() - s.t_probe) / 1e3);
      if (sent_at != nullptr) sent_at->push_back(s.t_probe);
    }
  }
  void on_close(ws_conn &conn) override {
    scale_session &s = sessions[conn.index];
    s.closed = true;
    closed++;
    if (!closing) unexpected_closes++;
  }
};

// Runs the loop for a while, or until done() holds.
template <typename Done>
void run_until(ws_loop &loop, double seconds, Done done) {
  int64_t deadline = now_ns() + static_cast<int64_t>(seconds * 1e9);
  while (!done() && now_ns() < deadline) loop.run(5);
}

// Opens sessions[first..] with at most inflight upgrades under way, each
// probed as soon as it has its preferences; false when not all come up.
bool open_sessions(scale_run &run, ws_loop &loop, int port, size_t first, size_t inflight = 64) {
  size_t n = run.sessions.size();
  size_t launched = first;
  int64_t deadline = now_ns() + 120LL * 1000000000;
  while (run.up < n && now_ns() < deadline && run.unexpected_closes == 0) {
    while (launched < n && launched - run.opened < inflight) {
      run.sessions[launched].conn.reset(loop.connect(port, "/ws", launched));
      if (!run.sessions[launched].conn) {
        perror("loadclient: connect");
        return false;
      }
      launched++;
    }
    loop.run(5);
  }
  if (run.up < n)
    fprintf(stderr, "loadclient: only %zu of %zu sessions came up (%zu closed)\n", run.up, n, run.closed);
  return run.up == n;
}

// Closes every session and waits until the server has ended every child.
void close_sessions(scale_run &run, ws_loop &loop) {
  run.closing = true;
  for (auto &s : run.sessions)
    if (!s.closed) loop.send_close(*s.conn, 1000);
  run_until(loop, 30, [&] { return run.closed == run.sessions.size(); });
  for (auto &s : run.sessions) loop.drop(*s.conn);
}

// What the server holds: descriptors, threads and children.
struct server_holdings {
  int fds, threads;
  size_t children, zombies;
  explicit server_holdings(pid_t pid)
      : fds(proc_fd_count(pid)), threads(proc_thread_count(pid)), children(0), zombies(0) {
    for (auto &c : proc_children(pid)) {
      children++;
      zombies += c.state == 'Z';
    }
  }
};

int run_scale(const options &opt) {
  size_t n = static_cast<size_t>(opt.sessions);
  // A first session opens what the server keeps for its whole run (libuv
  // reserves a descriptor when the loop gets its first stream), so the
  // baseline is taken after one session has come and gone.
  {
    scale_run warm;
    ws_loop loop(warm, 16 * 1024);
    warm.loop = &loop;
    warm.sessions.resize(1);
    if (!open_sessions(warm, loop, opt.port, 0)) return 1;
    close_sessions(warm, loop);
    int64_t deadline = now_ns() + 10LL * 1000000000;
    while (server_holdings(opt.pid).children > 0 && now_ns() < deadline) usleep(20000);
  }
  scale_run run;
  ws_loop loop(run, 16 * 1024);
  run.loop = &loop;
  run.sessions.resize(n);
  long rss0 = proc_rss_kib(opt.pid);
  server_holdings before(opt.pid);
  cpu_meter cpu(opt.pid);

  run.t_start = now_ns();
  if (!open_sessions(run, loop, opt.port, 0)) return 1;
  double open_cpu_client = cpu.client(), open_cpu_server = cpu.server_cpu();
  run_until(loop, opt.settle, [] { return false; });

  // Typing: every session sends rate lines a second for one second more than
  // asked, the sessions spread evenly over each period; a session whose last
  // line has not come back yet skips its turn.
  std::vector<double> typing;
  std::vector<int64_t> typing_sent;
  run.samples = &typing;
  run.sent_at = &typing_sent;
  cpu_meter typing_cpu(opt.pid);
  size_t skipped = 0;
  int64_t t0 = now_ns();
  int64_t period = 1000000000 / opt.rate;
  double typing_seconds = opt.seconds + 1;
  size_t ticks = static_cast<size_t>(typing_seconds * opt.rate) * n;
  for (size_t k = 0; k < ticks;) {
    int64_t due = t0 + static_cast<int64_t>(k / n) * period +
                  static_cast<int64_t>(k % n) * period / static_cast<int64_t>(n);
    if (now_ns() >= due) {
      scale_session &s = run.sessions[k % n];
      if (s.waiting)
        skipped++;
      else
        run.probe(s);
      k++;
      continue;
    }
    loop.run(1);
  }
  auto none_waiting = [&] {
    for (auto &s : run.sessions)
      if (s.waiting) return false;
    return true;
  };
  run_until(loop, 10, none_waiting);
  double typing_client_cpu = typing_cpu.client(), typing_server_cpu = typing_cpu.server_cpu();
  run.sent_at = nullptr;
  // The first second wakes sessions that have sat idle since they opened,
  // which costs a cold start in the kernel: it is reported apart from the
  // steady seconds after it. The p99 of each second shows any other stall.
  std::vector<double> first_second, steady;
  std::string by_second;
  for (size_t second = 0; second < static_cast<size_t>(typing_seconds); second++) {
    std::vector<double> part;
    for (size_t i = 0; i < typing.size(); i++)
      if (static_cast<size_t>((typing_sent[i] - t0) / 1000000000) == second) part.push_back(typing[i]);
    std::vector<double> &into = second == 0 ? first_second : steady;
    into.insert(into.end(), part.begin(), part.end());
    char text[32];
    snprintf(text, sizeof(text), "%s%.1f", second == 0 ? "" : ",", percentile(part, 99) / 1e3);
    by_second += text;
  }

  // Burst: all sessions send a line at once, several times.
  std::vector<double> burst;
  run.samples = &burst;
  size_t burst_lost = 0;
  for (int r = 0; r < opt.burst_rounds; r++) {
    for (auto &s : run.sessions) run.probe(s);
    run_until(loop, 20, none_waiting);
    for (auto &s : run.sessions)
      if (s.waiting) burst_lost++, s.waiting = false;
    run_until(loop, 0.2, [] { return false; });
  }
  run.samples = nullptr;

  // Idle: what the open sessions cost the server.
  run_until(loop, 2, [] { return false; });
  long rss_open = proc_rss_kib(opt.pid);
  server_holdings open(opt.pid);

  // Closing: the server must end every child and give back every
  // descriptor and thread.
  int64_t t_close = now_ns();
  close_sessions(run, loop);
  double close_s = seconds_since(t_close);
  bool clean = false;
  server_holdings end(opt.pid);
  int64_t deadline = now_ns() + 30LL * 1000000000;
  while (now_ns() < deadline) {
    end = server_holdings(opt.pid);
    if (end.children == 0 && end.fds == before.fds && end.threads == before.threads) {
      clean = true;
      break;
    }
    usleep(20000);
  }
  double clean_s = seconds_since(t_close);

  printf("{\"sessions\":%zu,\"all_title_s\":%.3f,\"all_up_s\":%.3f,"
         "\"open_client_cpu\":%.3f,\"open_server_cpu\":%.3f,"
         "\"typing_samples\":%zu,\"typing_skipped\":%zu,\"typing_p50_ms\":%.2f,\"typing_p99_ms\":%.2f,"
         "\"typing_first_second_p99_ms\":%.2f,"
         "\"typing_client_cpu\":%.3f,\"typing_server_cpu\":%.3f,\"typing_p99_ms_by_second\":[%s],"
         "\"burst_samples\":%zu,\"burst_lost\":%zu,\"burst_p50_ms\":%.2f,\"burst_p99_ms\":%.2f,"
         "\"burst_max_ms\":%.2f,"
         "\"rss_before_kib\":%ld,\"rss_open_kib\":%ld,\"rss_per_session_kib\":%.1f,"
         "\"fds_before\":%d,\"fds_open\":%d,\"threads_before\":%d,\"threads_open\":%d,"
         "\"children_open\":%zu,\"unexpected_closes\":%zu,\"close_s\":%.3f,\"clean\":%s,\"clean_s\":%.3f,"
         "\"children_left\":%zu,\"zombies\":%zu,\"fds_end\":%d,\"threads_end\":%d,"
         "\"client_cpu\":%.3f,\"server_cpu\":%.3f}\n",
         n, static_cast<double>(run.t_all_titles - run.t_start) / 1e9,
         static_cast<double>(run.t_all_up - run.t_start) / 1e9, open_cpu_client, open_cpu_server,
         steady.size(), skipped, percentile(steady, 50) / 1e3, percentile(steady, 99) / 1e3,
         percentile(first_second, 99) / 1e3,
         typing_client_cpu, typing_server_cpu, by_second.c_str(),
         burst.size(), burst_lost, percentile(burst, 50) / 1e3, percentile(burst, 99) / 1e3,
         percentile(burst, 100) / 1e3, rss0, rss_open,
         static_cast<double>(rss_open - rss0) / static_cast<double>(n), before.fds, open.fds,
         before.threads, open.threads, open.children, run.unexpected_closes, close_s,
         clean ? "true" : "false", clean_s, end.children, end.zombies, end.fds, end.threads,
         cpu.client(), cpu.server_cpu());
  return clean ? 0 : 1;
}

// --- open: many sessions asked for at the same instant ---------------------

// Connects every session at once and times each one's first output (the
// line typed as soon as its preferences came, back from cat), as the raw
// loop of the baseline does for its forked children.
int run_open(const options &opt) {
  scale_run run;
  ws_loop loop(run, 4 * 1024);
  run.loop = &loop;
  run.sessions.resize(static_cast<size_t>(opt.sessions));
  cpu_meter cpu(opt.pid);
  run.t_start = now_ns();
  bool ok = open_sessions(run, loop, opt.port, 0, run.sessions.size());
  double server_cpu = cpu.server_cpu();
  close_sessions(run, loop);
  if (!ok) return 1;
  printf("{\"sessions\":%zu,\"first_output_p50_ms\":%.2f,\"first_output_max_ms\":%.2f,"
         "\"all_up_s\":%.3f,\"server_cpu\":%.3f}\n",
         run.sessions.size(), percentile(run.up_ms, 50), percentile(run.up_ms, 100),
         static_cast<double>(run.t_all_up - run.t_start) / 1e9, server_cpu);
  return 0;
}

// --- slow consumer: the client stops reading while its child floods -------

struct slow_run : ws_handler {
  ws_loop *loop = nullptr;
  uint64_t bytes = 0;
  bool stopped = false, closed = false;
  void on_open(ws_conn &conn) override { loop->send_binary(conn, init_message, strlen(init_message)); }
  void on_message(ws_conn &conn, const char *data, size_t len) override {
    if (len == 0 || data[0] != '0') return;
    bytes += len - 1;
    // Once the flood is under way, stop reading for good.
    if (bytes >= (1u << 20) && !stopped) {
      stopped = true;
      loop->set_reading(conn, false);
    }
  }
  void on_close(ws_conn &) override { closed = true; }
};

int run_slow(const options &opt) {
  slow_run run;
  ws_loop loop(run);
  run.loop = &loop;
  std::unique_ptr<ws_conn> conn(loop.connect(opt.port, "/ws", 0));
  if (!conn) return 1;
  run_until(loop, 20, [&] { return run.stopped || run.closed; });
  if (!run.stopped) {
    fprintf(stderr, "loadclient: the flood did not start\n");
    return 1;
  }
  auto children = proc_children(opt.pid);
  pid_t child = children.empty() ? 0 : children[0].pid;
  long rss_first = proc_rss_kib(opt.pid), rss_max = rss_first, rss_last = rss_first;
  // The child's and the server's CPU use between 1 s and 8 s: the server
  // hangs up on a client that answers no ping after about 10 s.
  double child_cpu_from = 0, server_cpu_from = 0, child_cpu = 0, server_cpu = 0;
  int64_t t_from = 0;
  for (int i = 1; i <= static_cast<int>(opt.seconds * 10); i++) {
    run_until(loop, 0.1, [] { return false; });
    rss_last = proc_rss_kib(opt.pid);
    if (rss_last > rss_max) rss_max = rss_last;
    if (i == 10) {
      child_cpu_from = proc_cpu_seconds(child);
      server_cpu_from = proc_cpu_seconds(opt.pid);
      t_from = now_ns();
    } else if (i == std::min(80, static_cast<int>(opt.seconds * 10))) {
      child_cpu = (proc_cpu_seconds(child) - child_cpu_from) / seconds_since(t_from);
      server_cpu = (proc_cpu_seconds(opt.pid) - server_cpu_from) / seconds_since(t_from);
    }
  }
  int unread = 0;
  ioctl(conn->fd, FIONREAD, &unread);
  loop.drop(*conn);
  int64_t deadline = now_ns() + 20LL * 1000000000;
  while (!proc_children(opt.pid).empty() && now_ns() < deadline) usleep(50000);
  bool child_gone = proc_children(opt.pid).empty();
  printf("{\"seconds\":%.1f,\"read_before_stop\":%llu,\"unread_in_client_socket\":%d,"
         "\"rss_first_kib\":%ld,\"rss_max_kib\":%ld,\"rss_last_kib\":%ld,\"growth_kib\":%ld,"
         "\"child_cpu_1s_to_8s\":%.3f,\"server_cpu_1s_to_8s\":%.3f,\"child_gone\":%s}\n",
         opt.seconds, static_cast<unsigned long long>(run.bytes), unread, rss_first, rss_max, rss_last,
         rss_max - rss_first, child_cpu, server_cpu, child_gone ? "true" : "false");
  return child_gone ? 0 : 1;
}

// --- share: one holder and many viewers of a shared session --------------

// A string value of the JSON text after "key":, or "".
std::string json_string(const std::string &text, const char *key) {
  std::string pattern = std::string("\"") + key + "\":\"";
  size_t at = text.find(pattern);
  if (at == std::string::npos) return "";
  at += pattern.size();
  size_t end = text.find('"', at);
  return end == std::string::npos ? "" : text.substr(at, end - at);
}

struct share_run : ws_handler {
  ws_loop *loop = nullptr;
  std::string id, view_secret;
  size_t states = 0;        // connections that have had a SHARE_STATE
  std::vector<bool> stated;
  std::string holder_output;
  bool ready = false, closed = false;
  uint64_t holder_bytes = 0, viewer_bytes = 0;
  void on_open(ws_conn &conn) override {
    std::string init;
    if (conn.index == 0) {
      init = R"({"columns":80,"rows":24,"resumable":true,"page":true})";
    } else {
      init = R"({"columns":80,"rows":24,"resumable":true,"page":true,"join":{"id":")" + id +
             R"(","role":"view","secret":")" + view_secret + R"("}})";
    }
    loop->send_binary(conn, init.data(), init.size());
  }
  void on_message(ws_conn &conn, const char *data, size_t len) override {
    if (len == 0) return;
    if (data[0] == '3' && conn.index == 0) id = json_string(std::string(data + 1, len - 1), "id");
    if (data[0] == '4') {
      if (conn.index == 0 && view_secret.empty()) view_secret = json_string(std::string(data + 1, len - 1), "view");
      if (conn.index >= stated.size()) stated.resize(conn.index + 1);
      if (!stated[conn.index]) {
        stated[conn.index] = true;
        states++;
      }
    }
    if (data[0] != '0') return;
    if (conn.index != 0) {
      viewer_bytes += len - 1;
      return;
    }
    holder_bytes += len - 1;
    if (!ready) {
      holder_output.append(data + 1, len - 1);
      ready = holder_output.find("ready") != std::string::npos;
    }
  }
  void on_close(ws_conn &conn) override {
    if (conn.index == 0) closed = true;
  }
};

int run_share(const options &opt) {
  share_run run;
  ws_loop loop(run);
  run.loop = &loop;
  std::vector<std::unique_ptr<ws_conn>> conns;
  conns.emplace_back(loop.connect(opt.port, "/ws", 0));
  if (!conns[0]) return 1;
  int64_t deadline = now_ns() + 20LL * 1000000000;
  while ((!run.ready || run.view_secret.empty() || run.id.empty()) && !run.closed && now_ns() < deadline)
    loop.run(100);
  if (!run.ready || run.view_secret.empty()) {
    fprintf(stderr, "loadclient: no shared session (is kobu started with --share?)\n");
    return 1;
  }
  long rss_alone = proc_rss_kib(opt.pid);
  // A link takes a burst of joins, then about one every 50 ms (kobu refuses
  // the rest as "too many attempts"): past the burst, viewers join at that pace.
  constexpr int join_burst = 48;
  constexpr int64_t join_gap_ns = 60LL * 1000000;
  for (int i = 1; i <= opt.viewers; i++) {
    conns.emplace_back(loop.connect(opt.port, "/ws", static_cast<size_t>(i)));
    if (!conns.back()) return 1;
    if (i < join_burst) continue;
    for (int64_t until = now_ns() + join_gap_ns; now_ns() < until;) loop.run(10);
  }
  deadline = std::max<int64_t>(deadline, now_ns() + 20LL * 1000000000);
  while (run.states < static_cast<size_t>(opt.viewers) + 1 && now_ns() < deadline) loop.run(100);
  if (run.states < static_cast<size_t>(opt.viewers) + 1) {
    fprintf(stderr, "loadclient: only %zu of %d viewers joined\n", run.states - 1, opt.viewers);
    return 1;
  }
  // Let the joiners' screens go out before measuring.
  for (int i = 0; i < 20; i++) loop.run(10);
  long rss_joined = proc_rss_kib(opt.pid);
  if (opt.flood != 0) {
    cpu_meter cpu(opt.pid);
    long rss_max = rss_joined;
    uint64_t viewer_from = run.viewer_bytes, holder_from = run.holder_bytes;
    send_input(loop, *conns[0], "go\r");
    int64_t t0 = now_ns(), last_change = t0;
    uint64_t last = 0;
    // The flood ends when nothing more arrives for a second.
    while (now_ns() - last_change < 1000000000LL && now_ns() - t0 < 300LL * 1000000000) {
      loop.run(50);
      uint64_t total = run.viewer_bytes + run.holder_bytes;
      if (total != last) {
        last = total;
        last_change = now_ns();
      }
      rss_max = std::max(rss_max, proc_rss_kib(opt.pid));
    }
    double seconds = static_cast<double>(last_change - t0) / 1e9;
    printf("{\"viewers\":%d,\"seconds\":%.2f,\"holder_bytes\":%llu,\"viewer_bytes\":%llu,"
           "\"viewer_mib_per_s\":%.1f,\"server_cpu\":%.3f,\"client_cpu\":%.3f,"
           "\"rss_alone_kib\":%ld,\"rss_joined_kib\":%ld,\"rss_max_kib\":%ld}\n",
           opt.viewers, seconds, static_cast<unsigned long long>(run.holder_bytes - holder_from),
           static_cast<unsigned long long>(run.viewer_bytes - viewer_from),
           static_cast<double>(run.viewer_bytes - viewer_from) / 1048576.0 / seconds, cpu.server_cpu(), cpu.client(),
           rss_alone, rss_joined, rss_max);
    return 0;
  }
  std::vector<double> us;
  us.reserve(static_cast<size_t>(opt.rounds));
  cpu_meter cpu(opt.pid);
  for (int i = 0; i < opt.warmup + opt.rounds; i++) {
    uint64_t before = run.holder_bytes;
    int64_t t0 = now_ns();
    send_input(loop, *conns[0], "x");
    int64_t round_deadline = t0 + 10LL * 1000000000;
    while (run.holder_bytes == before && !run.closed && now_ns() < round_deadline) loop.run(10);
    if (run.holder_bytes == before) {
      fprintf(stderr, "loadclient: echo round trip %d failed\n", i);
      return 1;
    }
    if (i >= opt.warmup) us.push_back(static_cast<double>(now_ns() - t0) / 1e3);
  }
  printf("{\"viewers\":%d,\"rounds\":%d,\"p50_us\":%.1f,\"p99_us\":%.1f,\"server_cpu\":%.3f,"
         "\"client_cpu\":%.3f,\"viewer_bytes\":%llu,\"rss_alone_kib\":%ld,\"rss_joined_kib\":%ld}\n",
         opt.viewers, opt.rounds, percentile(us, 50), percentile(us, 99), cpu.server_cpu(), cpu.client(),
         static_cast<unsigned long long>(run.viewer_bytes), rss_alone, rss_joined);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Ends with the runner that started it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc < 2) {
    fprintf(stderr, "usage: loadclient throughput|echo|scale|slow --port P --pid PID [options]\n");
    return 2;
  }
  options opt;
  std::map<std::string, int *> ints = {{"--port", &opt.port},         {"--rounds", &opt.rounds},
                                       {"--warmup", &opt.warmup},     {"--sessions", &opt.sessions},
                                       {"--burst-rounds", &opt.burst_rounds},
                                       {"--rate", &opt.rate},         {"--resumable", &opt.resumable},
                                       {"--viewers", &opt.viewers},   {"--flood", &opt.flood}};
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--pid")
      opt.pid = static_cast<pid_t>(atoi(argv[i + 1]));
    else if (name == "--seconds")
      opt.seconds = atof(argv[i + 1]);
    else if (name == "--settle")
      opt.settle = atof(argv[i + 1]);
    else if (ints.count(name) != 0)
      *ints[name] = atoi(argv[i + 1]);
    else {
      fprintf(stderr, "loadclient: unknown option %s\n", name.c_str());
      return 2;
    }
  }
  std::string mode = argv[1];
  if (opt.resumable != 0) init_message = resumable_init_message;
  if (opt.port <= 0 || opt.pid <= 0 || opt.rate <= 0) {
    fprintf(stderr, "loadclient: --port and --pid are needed\n");
    return 2;
  }
  if (mode == "throughput") return run_throughput(opt);
  if (mode == "echo") return run_echo(opt);
  if (mode == "scale") return run_scale(opt);
  if (mode == "open") return run_open(opt);
  if (mode == "slow") return run_slow(opt);
  if (mode == "share") return run_share(opt);
  fprintf(stderr, "loadclient: unknown mode %s\n", mode.c_str());
  return 2;
}
