#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "config/option_row.h"
#include "config/options.h"
#include "service/settings.h"

namespace {

// Owns a writable argument vector built from string literals.
struct Args {
  std::vector<std::string> storage;
  std::vector<char *> argv;
  explicit Args(std::initializer_list<const char *> items) {
    storage.emplace_back("kobu");
    for (const char *item : items) storage.emplace_back(item);
    for (auto &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(argv.size()) - 1; }
};

// Runs the command-line steps of start-up on a fresh record and fresh globals.
class OptionPass : public ::testing::Test {
 protected:
  void TearDown() override {
    server_free(server);
    server = nullptr;
  }

  int run(Args &args) {
    endpoints = {"/ws", "/", "/token", ""};
    settings = start_settings{};
    server_free(server);
    int start = calc_command_start(args.argc(), args.argv.data());
    server = server_new(args.argc(), args.argv.data(), start);
    testing::internal::CaptureStderr();
    int status = parse_options(args.argc(), args.argv.data(), start, &settings);
    err = testing::internal::GetCapturedStderr();
    return status;
  }

  start_settings settings;
  std::string err;
};

}  // namespace

TEST(CommandStart, FindsTheFirstOperand) {
  struct {
    std::initializer_list<const char *> args;
    int expected;
  } cases[] = {
      {{"bash"}, 1},
      {{"-W", "bash", "-W"}, 2},
      {{"-w", "bash", "bash"}, 3},
      {{"--", "-x"}, 2},
      {{"-p", "80", "-"}, 3},
      {{"-p", "bash"}, 3},
      {{"-W"}, 2},
      {{"--port=80", "-tfoo=1", "top", "-x"}, 3},
      {{"-x", "bash"}, 2},
      {{"--wri", "vim", "a"}, 2},
  };
  for (auto &c : cases) {
    Args args(c.args);
    EXPECT_EQ(calc_command_start(args.argc(), args.argv.data()), c.expected) << args.storage[1];
    // The real vector keeps its order.
    EXPECT_EQ(std::string(args.argv[1]), *(c.args.begin()));
  }
}

TEST(CommandStart, UsesThePositionNotTheText) {
  Args args({"-w", "bash", "bash", "bash"});
  EXPECT_EQ(calc_command_start(args.argc(), args.argv.data()), 3);
}

TEST_F(OptionPass, OptionsAfterTheCommandBelongToTheCommand) {
  Args args({"-W", "bash", "-W", "-l"});
  ASSERT_EQ(run(args), OPTIONS_CONTINUE);
  EXPECT_TRUE(server->writable);
  EXPECT_EQ(server->argc, 3);
  EXPECT_STREQ(server->argv[0], "bash");
  EXPECT_STREQ(server->argv[1], "-W");
  EXPECT_STREQ(server->command, "bash -W -l");
  EXPECT_EQ(server->argv[3], nullptr);
}

TEST_F(OptionPass, Defaults) {
  Args args({"bash"});
  ASSERT_EQ(run(args), OPTIONS_CONTINUE);
  EXPECT_EQ(settings.port, 7681);
  EXPECT_EQ(server->sig_code, 1);
  EXPECT_STREQ(server->sig_name, "SIGHUP");
  EXPECT_STREQ(server->terminal_type, "xterm-256color");
  EXPECT_STREQ(server->prefs_json, "{ }");
  EXPECT_EQ(server->credential, nullptr);
  EXPECT_EQ(settings.log_level, 7);
  EXPECT_EQ(settings.ping_secs, 5);
  EXPECT_EQ(settings.hangup_secs, 10);
}

TEST_F(OptionPass, Refusals) {
  struct {
    std::initializer_list<const char *> args;
    int status;
    const char *message;
  } cases[] = {
      {{"-p", "-5", "bash"}, 255, "kobu: invalid port: -5\n"},
      {{"-p", "bash"}, 1, "kobu: invalid value for port: bash\n"},
      {{"--port=99999999999999999999", "bash"}, 1, "kobu: invalid value for port: 99999999999999999999\n"},
      {{"-c", "nocolon", "bash"}, 255, "kobu: invalid credential, format: username:password\n"},
      {{"-s", "0", "bash"}, 255, "kobu: invalid signal: 0\n"},
      {{"-s", "NOPE", "bash"}, 255, "kobu: invalid signal: NOPE\n"},
      {{"-s", "-2", "bash"}, 255, "kobu: invalid signal: -2\n"},
      {{"-P", "-1", "bash"}, 255, "kobu: invalid ping interval: -1\n"},
      {{"-P", "x", "bash"}, 1, "kobu: invalid value for ping-interval: x\n"},
      {{"-t", "novalue", "bash"}, 255, "kobu: invalid client option: novalue, format: key=value\n"},
      {{"-m", "two", "bash"}, 1, "kobu: invalid value for max-clients: two\n"},
      {{"-d", "", "bash"}, 1, "kobu: invalid value for debug: \n"},
      {{"-I", "/nonexistent/page.html", "bash"}, 255,
       "Can not stat index.html: /nonexistent/page.html, error: No such file or directory\n"},
      {{"-I", "/tmp", "bash"}, 255, "Invalid index.html path: /tmp, is it a dir?\n"},
      // The first failing option ends the pass; help after it is not reached.
      {{"-p", "-1", "-h", "bash"}, 255, "kobu: invalid port: -1\n"},
      {{"--nope", "-h", "bash"}, 1, "kobu: unknown option '--nope'; see 'kobu --help'\n"},
      {{"--c=a:b", "bash"}, 1, "kobu: ambiguous option '--c' (--credential, --credential-file, --cwd, --close-timeout, --client-option, --check-origin); see 'kobu --help'\n"},
      {{"-W", "-?", "bash"}, 1, "kobu: unknown option '-?'; see 'kobu --help'\n"},
      {{"-oqZ", "bash"}, 1, "kobu: unknown option '-Z'; see 'kobu --help'\n"},
      {{"--once=1", "bash"}, 1, "kobu: option '--once' takes no argument; see 'kobu --help'\n"},
      {{"--credential-file"}, 1, "kobu: option '--credential-file' requires an argument; see 'kobu --help'\n"},
  };
  for (auto &c : cases) {
    Args args(c.args);
    EXPECT_EQ(run(args), c.status) << args.storage[1] << " " << args.storage[2];
    EXPECT_EQ(err, c.message);
  }
}

TEST_F(OptionPass, Numbers) {
  struct {
    const char *text;
    int expected;
  } cases[] = {{"0x10", 16}, {"010", 8}, {" 42", 42}, {"+7", 7}, {"0", 0}};
  for (auto &c : cases) {
    Args args({"-p", c.text, "bash"});
    ASSERT_EQ(run(args), OPTIONS_CONTINUE) << c.text;
    EXPECT_EQ(settings.port, c.expected) << c.text;
  }
}

// Every numeric option at its bounds: the last value in range is taken as
// it is, and anything past it, wrapped, negative where it must not be, or
// followed by junk is refused with the option's message, never cut to fit.
TEST_F(OptionPass, NumberRanges) {
  using reader = long long (*)(const start_settings &);
  const reader port = [](const start_settings &s) -> long long { return s.port; };
  const reader close_timeout = [](const start_settings &) -> long long { return server->close_timeout; };
  const reader max_clients = [](const start_settings &) -> long long { return server->max_clients; };
  const reader ping = [](const start_settings &s) -> long long { return s.ping_secs; };
  const reader hangup = [](const start_settings &s) -> long long { return s.hangup_secs; };
  const reader debug = [](const start_settings &s) -> long long { return s.log_level; };
  const reader drain = [](const start_settings &) -> long long { return server->drain_timeout; };
  const reader idle = [](const start_settings &) -> long long { return server->idle_timeout; };
  const reader session = [](const start_settings &) -> long long { return server->max_session; };
  const reader record_bytes = [](const start_settings &s) -> long long {
    return static_cast<long long>(s.record_max_bytes);
  };
  const reader history_max = [](const start_settings &s) -> long long {
    return static_cast<long long>(s.history_memory_max);
  };
  const reader memory_max = [](const start_settings &s) -> long long {
    return static_cast<long long>(s.session_memory_max);
  };
  const reader tasks_max = [](const start_settings &s) -> long long {
    return static_cast<long long>(s.session_tasks_max);
  };
  const reader sig = [](const start_settings &) -> long long { return server->sig_code; };
  const reader record_gid = [](const start_settings &s) -> long long { return s.record_gid; };
  struct {
    const char *option;
    const char *text;
    reader read;
    long long value;
  } taken[] = {
      {"--port", "65535", port, 65535},
      {"--close-timeout", "-2147483648", close_timeout, INT_MIN},
      {"--close-timeout", "316224000", close_timeout, 316224000},
      {"--max-clients", "2147483647", max_clients, INT_MAX},
      {"--ping-interval", "65528", ping, 65528},
      {"--ping-interval", "65528", hangup, 65535},
      {"--debug", "2147483647", debug, INT_MAX},
      {"--drain-timeout", "316224000", drain, 316224000},
      {"--idle-timeout", "0", idle, 0},
      {"--max-session", "316224000", session, 316224000},
      {"--record-max-bytes", "4096", record_bytes, 4096},
      {"--record-max-bytes", "9223372036854775807", record_bytes, LLONG_MAX},
      {"--record-max-bytes", "64K", record_bytes, 65536},
      {"--session-memory-max", "128M", memory_max, 128LL << 20},
      {"--session-memory-max", "4194304", memory_max, 4LL << 20},
      {"--session-memory-max", "8388607T", memory_max, 8388607LL << 40},
      {"--history-memory-max", "1M", history_max, 1LL << 20},
      {"--history-memory-max", "6G", history_max, 6LL << 30},
      {"--session-tasks-max", "1", tasks_max, 1},
      {"--session-tasks-max", "4194304", tasks_max, 4194304},
      {"--signal", "64", sig, 64},
      {"--record-group", "4294967294", record_gid, 4294967294},
  };
  for (auto &c : taken) {
    Args args({c.option, c.text, "bash"});
    ASSERT_EQ(run(args), OPTIONS_CONTINUE) << c.option << " " << c.text << ": " << err;
    EXPECT_EQ(c.read(settings), c.value) << c.option << " " << c.text;
  }

  const std::string seconds = " (whole seconds, 0 to disable)";
  const std::string bytes = " (whole bytes, or with K, M, G or T for KiB to TiB; at least 4096)";
  const std::string memory = " (whole bytes, or with K, M, G or T for KiB to TiB; at least 4194304)";
  const std::string history = " (whole bytes, or with K, M, G or T for KiB to TiB; at least 1048576)";
  struct {
    const char *option;
    const char *text;
    int status;
    std::string message;
  } refused[] = {
      {"--port", "65536", 255, "kobu: invalid port: 65536"},
      {"--port", "70000", 255, "kobu: invalid port: 70000"},
      {"--port", "4294967297", 255, "kobu: invalid port: 4294967297"},
      {"--port", "-4294967295", 255, "kobu: invalid port: -4294967295"},
      {"--port", "8080x", 1, "kobu: invalid value for port: 8080x"},
      {"--port", "80 ", 1, "kobu: invalid value for port: 80 "},
      {"--port", "0x", 1, "kobu: invalid value for port: 0x"},
      {"--close-timeout", "4294967296", 1, "kobu: invalid value for close-timeout: 4294967296"},
      {"--close-timeout", "316224001", 1, "kobu: invalid value for close-timeout: 316224001"},
      {"--close-timeout", "-2147483649", 1, "kobu: invalid value for close-timeout: -2147483649"},
      {"--close-timeout", "5s", 1, "kobu: invalid value for close-timeout: 5s"},
      {"--max-clients", "4294967297", 1, "kobu: invalid value for max-clients: 4294967297"},
      {"--max-clients", "2147483648", 1, "kobu: invalid value for max-clients: 2147483648"},
      {"--max-clients", "-1", 1, "kobu: invalid value for max-clients: -1"},
      {"--ping-interval", "65529", 255, "kobu: invalid ping interval: 65529"},
      {"--ping-interval", "70000", 255, "kobu: invalid ping interval: 70000"},
      {"--ping-interval", "4294967301", 255, "kobu: invalid ping interval: 4294967301"},
      {"--debug", "2147483648", 1, "kobu: invalid value for debug: 2147483648"},
      {"--debug", "-1", 1, "kobu: invalid value for debug: -1"},
      {"--drain-timeout", "316224001", 255, "kobu: invalid value for drain-timeout: 316224001" + seconds},
      {"--idle-timeout", "4294967297", 255, "kobu: invalid value for idle-timeout: 4294967297" + seconds},
      {"--idle-timeout", "-1", 255, "kobu: invalid value for idle-timeout: -1" + seconds},
      {"--max-session", " 5", 255, "kobu: invalid value for max-session:  5" + seconds},
      {"--max-session", "0x10", 255, "kobu: invalid value for max-session: 0x10" + seconds},
      {"--record-max-bytes", "4095", 255, "kobu: invalid value for record-max-bytes: 4095" + bytes},
      {"--record-max-bytes", "9223372036854775808", 255,
       "kobu: invalid value for record-max-bytes: 9223372036854775808" + bytes},
      {"--record-max-bytes", "18446744073709555712", 255,
       "kobu: invalid value for record-max-bytes: 18446744073709555712" + bytes},
      {"--session-memory-max", "4095K", 255, "kobu: invalid value for session-memory-max: 4095K" + memory},
      {"--session-memory-max", "8388608T", 255, "kobu: invalid value for session-memory-max: 8388608T" + memory},
      {"--session-memory-max", "128MiB", 255, "kobu: invalid value for session-memory-max: 128MiB" + memory},
      {"--session-memory-max", "128m", 255, "kobu: invalid value for session-memory-max: 128m" + memory},
      {"--session-memory-max", "M", 255, "kobu: invalid value for session-memory-max: M" + memory},
      {"--history-memory-max", "1023K", 255, "kobu: invalid value for history-memory-max: 1023K" + history},
      {"--history-memory-max", "0", 255, "kobu: invalid value for history-memory-max: 0" + history},
      {"--session-tasks-max", "0", 1, "kobu: invalid value for session-tasks-max: 0"},
      {"--session-tasks-max", "4194305", 1, "kobu: invalid value for session-tasks-max: 4194305"},
      {"--signal", "65", 255, "kobu: invalid signal: 65"},
      {"--signal", "4294967297", 255, "kobu: invalid signal: 4294967297"},
      {"--signal", "15x", 255, "kobu: invalid signal: 15x"},
      // Digits that are no group id are a name, and no group has it.
      {"--record-group", "4294967297", 1, "kobu: unknown group for record-group: 4294967297"},
      {"--record-group", "4294967295", 1, "kobu: unknown group for record-group: 4294967295"},
  };
  for (auto &c : refused) {
    Args args({c.option, c.text, "bash"});
    EXPECT_EQ(run(args), c.status) << c.option << " " << c.text;
    EXPECT_EQ(err, c.message + "\n");
  }
}

TEST_F(OptionPass, ClientOptions) {
  Args args({"-t", "fontSize=20", "--client-option=x=null", "--client-option", "a=b=c", "-trendererType=canvas",
             "-t", "theme={\"foreground\":\"#fff\"}", "-t", "fontSize=21", "-t", "flag=true", "bash"});
  ASSERT_EQ(run(args), OPTIONS_CONTINUE);
  EXPECT_STREQ(server->prefs_json,
               "{ \"fontSize\": 21, \"x\": \"null\", \"a\": \"b\", \"rendererType\": \"canvas\", "
               "\"theme\": { \"foreground\": \"#fff\" }, \"flag\": true }");
}

TEST_F(OptionPass, Settings) {
  Args args({"--sig=sigterm", "-T", "a-terminal-type-longer-than-twenty-nine", "-H", "X-Auth-User", "-P", "0",
             "-i", "/tmp/k.sock", "-U", "u:g", "-6", "-S", "-C", "c.pem", "-K", "k.pem", "-A", "ca.pem", "-a", "-O",
             "-m", "3", "-o", "-q", "-B", "-d", "15", "-w", "/tmp", "-u", "5", "-g", "6", "bash"});
  ASSERT_EQ(run(args), OPTIONS_CONTINUE) << err;
  EXPECT_EQ(server->sig_code, 15);
  EXPECT_STREQ(server->sig_name, "SIGTERM");
  EXPECT_STREQ(server->terminal_type, "a-terminal-type-longer-than-t");
  EXPECT_STREQ(server->auth_header, "X-Auth-User");
  normalize_auth_header();
  EXPECT_STREQ(server->auth_header, "x-auth-user:");
  EXPECT_EQ(settings.ping_secs, 0);
  EXPECT_EQ(settings.hangup_secs, 7);
  EXPECT_STREQ(settings.iface, "/tmp/k.sock");
  EXPECT_STREQ(settings.socket_owner, "u:g");
  EXPECT_TRUE(settings.ipv6 && settings.ssl && settings.browser);
  EXPECT_STREQ(settings.ssl_cert, "c.pem");
  EXPECT_STREQ(settings.ssl_key, "k.pem");
  EXPECT_STREQ(settings.ssl_ca, "ca.pem");
  EXPECT_TRUE(server->url_arg && server->check_origin && server->once && server->exit_no_conn);
  EXPECT_EQ(server->max_clients, 3);
  EXPECT_EQ(settings.log_level, 15);
  EXPECT_STREQ(server->cwd, "/tmp");
  EXPECT_EQ(settings.user, "5");
  EXPECT_EQ(settings.group, "6");
}

TEST_F(OptionPass, Signals) {
  const char *same[] = {"HUP", "hup", "SIGHUP", "sigHup", "1"};
  for (const char *text : same) {
    Args args({"-s", text, "bash"});
    ASSERT_EQ(run(args), OPTIONS_CONTINUE);
    EXPECT_EQ(server->sig_code, 1);
  }
  Args high({"-s", "40", "bash"});
  ASSERT_EQ(run(high), OPTIONS_CONTINUE);
  EXPECT_EQ(server->sig_code, 40);
  EXPECT_STREQ(server->sig_name, "SIGUNKNOWN");
}

TEST_F(OptionPass, Credential) {
  Args args({"-c", "user:pass", "--credential=u2:p2", "bash"});
  ASSERT_EQ(run(args), OPTIONS_CONTINUE);
  EXPECT_STREQ(server->credential, "dTI6cDI=");
  // Both texts are overwritten where they were, so /proc/PID/cmdline no longer
  // shows them; the rest of the vector is untouched.
  EXPECT_STREQ(args.argv[2], "xxxxxxxxx");
  EXPECT_STREQ(args.argv[3], "--credential=xxxxx");
  EXPECT_STREQ(args.argv[4], "bash");
  Args first({"-c", "user:pass", "bash"});
  ASSERT_EQ(run(first), OPTIONS_CONTINUE);
  EXPECT_STREQ(server->credential, "dXNlcjpwYXNz");
  // Any length works: the encoding is sized to the input.
  std::string user(1000, 'u');
  std::string long_cred = user + ":p";
  Args long_args({"-c", long_cred.c_str(), "bash"});
  ASSERT_EQ(run(long_args), OPTIONS_CONTINUE);
  EXPECT_EQ(strlen(server->credential), (long_cred.size() + 2) / 3 * 4);
}

TEST_F(OptionPass, BasePath) {
  struct {
    std::initializer_list<const char *> args;
    const char *ws, *index, *token, *base;
  } cases[] = {
      {{"-b", "/mounted/here/", "bash"}, "/mounted/here/ws", "/mounted/here/", "/mounted/here/token", "/mounted/here"},
      {{"-b", "///", "bash"}, "/ws", "/", "/token", ""},
      {{"-b", "sub", "bash"}, "sub/ws", "sub/", "sub/token", "sub"},
      {{"-b", "/a", "-b", "/b", "bash"}, "/b/a/ws", "/b/a/", "/b/a/token", "/b/a"},
  };
  for (auto &c : cases) {
    Args args(c.args);
    ASSERT_EQ(run(args), OPTIONS_CONTINUE);
    EXPECT_STREQ(endpoints.ws, c.ws);
    EXPECT_STREQ(endpoints.index, c.index);
    EXPECT_STREQ(endpoints.token, c.token);
    EXPECT_STREQ(endpoints.base, c.base);
  }
  // The longest base path whose joined paths still fit, and one more.
  std::string fits = "/" + std::string(120, 'a');
  Args ok({"-b", fits.c_str(), "bash"});
  ASSERT_EQ(run(ok), OPTIONS_CONTINUE);
  EXPECT_EQ(std::string(endpoints.token), fits + "/token");
  std::string too_long = fits + "a";
  Args refused({"-b", too_long.c_str(), "bash"});
  EXPECT_EQ(run(refused), 255);
  EXPECT_NE(err.find("kobu: base path too long"), std::string::npos);
}

TEST_F(OptionPass, IndexExpandsHome) {
  char dir[] = "/tmp/kobu-home-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string page = std::string(dir) + "/page.html";
  FILE *f = fopen(page.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  const char *old_home = getenv("HOME");
  std::string saved = old_home ? old_home : "";
  setenv("HOME", dir, 1);
  Args args({"-I", "~/page.html", "bash"});
  EXPECT_EQ(run(args), OPTIONS_CONTINUE);
  EXPECT_EQ(std::string(server->index), page);
  unsetenv("HOME");
  Args no_home({"-I", "~/page.html", "bash"});
  EXPECT_EQ(run(no_home), 255);
  EXPECT_NE(err.find("kobu: "), std::string::npos);
  if (old_home) setenv("HOME", saved.c_str(), 1);
  unlink(page.c_str());
  rmdir(dir);
}

// A repeatable option of texts keeps every one, in order; no row of the table
// is one yet, so a row is made here.
TEST(OptionRow, ListKeepsEveryValue) {
  static std::vector<std::string> names;
  option_row row{.name = "name", .kind = option_kind::list,
                 .where = {field_type::string_list, sizeof(names), 0, 0,
                           [](option_context &) -> void * { return &names; }},
                 .shown = "names"};
  option_context ctx{nullptr, nullptr};
  std::string a = "a.example", b = "b.example";
  EXPECT_EQ(set_from_row(ctx, row, a.data()), OPTIONS_CONTINUE);
  EXPECT_EQ(set_from_row(ctx, row, b.data()), OPTIONS_CONTINUE);
  EXPECT_EQ(names, (std::vector<std::string>{"a.example", "b.example"}));
}
