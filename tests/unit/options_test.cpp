#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "options.h"
#include "server.h"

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
    retry.secs_since_valid_ping = 5;
    retry.secs_since_valid_hangup = 10;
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
  EXPECT_EQ(retry.secs_since_valid_ping, 5);
  EXPECT_EQ(retry.secs_since_valid_hangup, 10);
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
  } cases[] = {{"8080x", 8080}, {"0x10", 16}, {"010", 8}, {" 42", 42}, {"+7", 7}, {"0", 0}};
  for (auto &c : cases) {
    Args args({"-p", c.text, "bash"});
    ASSERT_EQ(run(args), OPTIONS_CONTINUE) << c.text;
    EXPECT_EQ(settings.port, c.expected) << c.text;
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
  EXPECT_EQ(retry.secs_since_valid_ping, 0);
  EXPECT_EQ(retry.secs_since_valid_hangup, 7);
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
