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
      {"kobu_sessions_open", 1},
      {"kobu_sessions_admitted_total", 3},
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
      EXPECT_EQ(name.rfind("kobu_", 0), 0u) << name;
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
}
