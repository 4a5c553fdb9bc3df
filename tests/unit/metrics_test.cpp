#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "service/events.h"
#include "service/metrics.h"

namespace {

// Samples of the exposition text by their full name with labels; every
// sample line must be "name value" and every family must have HELP and TYPE.
std::map<std::string, double> samples(const std::string &text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# ", 0) == 0) continue;
    auto space = line.rfind(' ');
    EXPECT_NE(space, std::string::npos) << line;
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

class Metrics : public ::testing::Test {
 protected:
  void SetUp() override {
    events_clear_sinks();
    metrics_reset();
    ASSERT_TRUE(metrics_init());
  }
  void TearDown() override { events_clear_sinks(); }
};

}  // namespace

TEST_F(Metrics, CountersMoveWithTheEvents) {
  announce_server_start(7681);
  announce_admitted(1, "127.0.0.1", nullptr);
  announce_admitted(2, "127.0.0.1", nullptr);
  announce_admitted(3, "127.0.0.1", nullptr);
  announce_session_start(1, 100, "127.0.0.1", nullptr, "bash", nullptr, 0, 80, 24);
  announce_spawn_failed(2, "127.0.0.1", "ENOENT");
  announce_bytes_in(1, "hello", 5, -1);
  announce_bytes_in(1, "goodbye", 7, -1);
  std::string out(1000, 'x');
  announce_bytes_out(1, out.data(), out.size());
  announce_paused(1);
  announce_refused(refusal::auth, "10.0.0.1", nullptr);
  announce_refused(refusal::max_clients, "10.0.0.1", nullptr);
  announce_refused(refusal::max_clients, "10.0.0.1", nullptr);
  announce_escalation_kill(100);
  announce_session_end(1, "127.0.0.1", nullptr, 100, session_end_how::exited, 0, 0, 0.5, 12, 1000);
  announce_session_end(2, "127.0.0.1", nullptr, 0, session_end_how::error, -1, 0, 45, 0, 0);

  auto s = samples(metrics_render());
  struct {
    const char *name;
    double value;
  } cases[] = {
      // Connection 3 has not said yet what it is: open, not yet admitted.
      {"kobu_sessions_open", 1},
      {"kobu_sessions_attached", 0},
      {"kobu_sessions_admitted_total", 2},
      {"kobu_sessions_started_total", 1},
      {"kobu_spawn_failures_total", 1},
      {"kobu_input_bytes_total", 12},
      {"kobu_output_bytes_total", 1000},
      {"kobu_pauses_total", 1},
      {"kobu_children_killed_total", 1},
      {"kobu_refusals_total{reason=\"auth\"}", 1},
      {"kobu_refusals_total{reason=\"max_clients\"}", 2},
      {"kobu_refusals_total{reason=\"origin\"}", 0},
      {"kobu_sessions_ended_total{how=\"exited\"}", 1},
      {"kobu_sessions_ended_total{how=\"error\"}", 1},
      {"kobu_sessions_ended_total{how=\"idle\"}", 0},
      // Buckets are cumulative: 0.5 s falls in every one, 45 s from 60 on.
      {"kobu_session_duration_seconds_bucket{le=\"1\"}", 1},
      {"kobu_session_duration_seconds_bucket{le=\"10\"}", 1},
      {"kobu_session_duration_seconds_bucket{le=\"60\"}", 2},
      {"kobu_session_duration_seconds_bucket{le=\"+Inf\"}", 2},
      {"kobu_session_duration_seconds_count", 2},
      {"kobu_session_duration_seconds_sum", 45.5},
      {"kobu_draining", 0},
  };
  for (auto &c : cases) {
    ASSERT_TRUE(s.count(c.name)) << c.name << " missing";
    EXPECT_DOUBLE_EQ(s[c.name], c.value) << c.name;
  }
  EXPECT_GT(s["kobu_start_time_seconds"], 1.6e9);

  announce_drain_start(1);
  EXPECT_DOUBLE_EQ(samples(metrics_render())["kobu_draining"], 1);
}

// The orderly end refuses new sessions as a drain does, with or without a
// drain before it.
TEST_F(Metrics, DrainingOnceStopping) {
  EXPECT_DOUBLE_EQ(samples(metrics_render())["kobu_draining"], 0);
  announce_server_stop(2);
  EXPECT_DOUBLE_EQ(samples(metrics_render())["kobu_draining"], 1);
}

// Every family is declared once with HELP and TYPE before its samples, and
// counters follow the naming rule.
TEST_F(Metrics, FamiliesAreWellFormed) {
  std::istringstream in(metrics_render());
  std::string line;
  std::map<std::string, std::string> types;
  while (std::getline(in, line)) {
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream words(line.substr(7));
      std::string name, type;
      words >> name >> type;
      EXPECT_FALSE(types.count(name)) << name << " declared twice";
      types[name] = type;
      EXPECT_TRUE(name.rfind("kobu_", 0) == 0 || name.rfind("process_", 0) == 0) << name;
      if (type == "counter") {
        EXPECT_TRUE(name.ends_with("_total")) << name;
      }
    } else if (line.rfind("#", 0) != 0) {
      std::string name = line.substr(0, line.find_first_of("{ "));
      bool declared = types.count(name) > 0;
      for (const char *suffix : {"_bucket", "_sum", "_count"}) {
        if (name.ends_with(suffix)) declared |= types.count(name.substr(0, name.size() - strlen(suffix))) > 0;
      }
      EXPECT_TRUE(declared) << "sample before its TYPE: " << line;
    }
  }
  EXPECT_EQ(types["kobu_session_duration_seconds"], "histogram");
  // The process's own numbers, named as every Prometheus client names them.
  for (const char *name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                           "process_max_fds", "process_start_time_seconds"})
    EXPECT_TRUE(types.count(name)) << name;
}

// A resume or join that is refused is a refusal and nothing else: no
// session admitted, none open, none ended, no duration. One that succeeds
// is admitted, and opens no session of its own.
TEST_F(Metrics, RefusedResumesCountOnlyAsRefusals) {
  announce_admitted(1, "10.0.0.1", nullptr);
  announce_session_start(1, 100, "10.0.0.1", nullptr, "sh", nullptr, 0, 80, 24);
  announce_session_detached(1, "10.0.0.1", nullptr, "id-1", 1);
  for (uint64_t c = 2; c <= 4; c++) {
    announce_admitted(c, "10.0.0.1", nullptr);
    announce_reattach_refused(c, "10.0.0.1", nullptr, c == 4 ? reattach_refusal::malformed : reattach_refusal::not_allowed);
    announce_session_end(c, "10.0.0.1", nullptr, 0, session_end_how::error, -1, 0, 0.01, 0, 0);
  }
  auto s = samples(metrics_render());
  struct {
    const char *name;
    double value;
  } refused[] = {
      {"kobu_sessions_admitted_total", 1},
      {"kobu_sessions_open", 1},
      {"kobu_sessions_detached", 1},
      {"kobu_sessions_attached", 0},
      {"kobu_sessions_ended_total{how=\"error\"}", 0},
      {"kobu_session_duration_seconds_count", 0},
      {"kobu_reattach_refusals_total{reason=\"not_allowed\"}", 2},
      {"kobu_reattach_refusals_total{reason=\"malformed\"}", 1},
  };
  for (auto &c : refused) EXPECT_DOUBLE_EQ(s[c.name], c.value) << c.name;

  // Connection 5 resumes session 1, connection 6 joins it.
  events_set_detached_now(0);
  announce_admitted(5, "10.0.0.1", nullptr);
  announce_session_reattached(1, "10.0.0.1", nullptr, "id-1", 0, 5);
  announce_admitted(6, "10.0.0.1", nullptr);
  announce_member(event_kind::member_joined, 1, "10.0.0.1", nullptr, {2, "guest 1", "viewer", 0, "", 6});
  s = samples(metrics_render());
  EXPECT_DOUBLE_EQ(s["kobu_sessions_admitted_total"], 3);
  EXPECT_DOUBLE_EQ(s["kobu_sessions_open"], 1);
  EXPECT_DOUBLE_EQ(s["kobu_sessions_attached"], 1);
  EXPECT_DOUBLE_EQ(s["kobu_reattaches_total"], 1);
}

TEST_F(Metrics, BuildInfoAndProcess) {
  auto s = samples(metrics_render());
  EXPECT_DOUBLE_EQ(s["kobu_build_info{version=\"" KOBU_VERSION "\"}"], 1);
  EXPECT_GT(s["process_resident_memory_bytes"], 1e6);
  EXPECT_GE(s["process_open_fds"], 3);
  EXPECT_GT(s["process_max_fds"], s["process_open_fds"]);
  // Started within the last day, by the wall clock.
  EXPECT_GT(s["process_start_time_seconds"], events_now() - 86400);
  EXPECT_LE(s["process_start_time_seconds"], events_now() + 1);
}
