// The spawner's messages and policy: what it decodes from the server it
// trusts only after these checks, so each bound and each refusal is a case.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "session/spawn_message.h"
#include "session/spawn_policy.h"

namespace {

spawn_request sample_request() {
  spawn_request r;
  r.op = spawn_op::spawn;
  r.session = 42;
  r.columns = 120;
  r.rows = 40;
  r.account = "alice";
  r.kobu_user = "alice@example";
  r.args = {"one", "", "three with blanks"};
  return r;
}

TEST(SpawnMessage, EveryKindSurvivesARoundTrip) {
  std::vector<uint8_t> bytes;
  spawn_request in = sample_request();
  ASSERT_TRUE(spawn_encode(in, &bytes));
  spawn_request out;
  ASSERT_EQ(spawn_decode(bytes.data(), bytes.size(), &out), nullptr);
  EXPECT_EQ(out.session, 42U);
  EXPECT_EQ(out.columns, 120);
  EXPECT_EQ(out.rows, 40);
  EXPECT_EQ(out.account, "alice");
  EXPECT_EQ(out.kobu_user, "alice@example");
  EXPECT_EQ(out.args, in.args);

  spawn_reply reply{1, 77, 1, "no such local account"};
  ASSERT_TRUE(spawn_encode(reply, &bytes));
  spawn_reply reply_out;
  ASSERT_EQ(spawn_decode(bytes.data(), bytes.size(), &reply_out), nullptr);
  EXPECT_EQ(reply_out.error, 1);
  EXPECT_EQ(reply_out.pid, 77);
  EXPECT_EQ(reply_out.reason, "no such local account");

  spawn_exit exit{9, 1234, 0x0900, 2};
  ASSERT_TRUE(spawn_encode(exit, &bytes));
  spawn_exit exit_out;
  ASSERT_EQ(spawn_decode(bytes.data(), bytes.size(), &exit_out), nullptr);
  EXPECT_EQ(exit_out.session, 9U);
  EXPECT_EQ(exit_out.pid, 1234);
  EXPECT_EQ(exit_out.wait_status, 0x0900);
  EXPECT_EQ(exit_out.exec_error, 2);
}

TEST(SpawnMessage, EncodingRefusesWhatBreaksABound) {
  std::vector<uint8_t> bytes;
  struct {
    const char *name;
    void (*spoil)(spawn_request &);
  } cases[] = {
      {"long account", [](spawn_request &r) { r.account.assign(spawn_name_max + 1, 'a'); }},
      {"NUL in KOBU_USER", [](spawn_request &r) { r.kobu_user = std::string("a\0b", 3); }},
      {"long argument", [](spawn_request &r) { r.args = {std::string(spawn_arg_max + 1, 'x')}; }},
      {"too many arguments", [](spawn_request &r) { r.args.assign(spawn_args_max + 1, "x"); }},
      // Each argument within its bound, all of them over the datagram's.
      {"message too long", [](spawn_request &r) { r.args.assign(spawn_args_max, std::string(spawn_arg_max, 'x')); }},
  };
  for (const auto &c : cases) {
    spawn_request r = sample_request();
    c.spoil(r);
    EXPECT_FALSE(spawn_encode(r, &bytes)) << c.name;
  }
}

// Writes a request by hand, so that the decoder meets what no encoder makes.
struct raw {
  std::vector<uint8_t> bytes;
  template <typename T>
  raw &put(T v) {
    const auto *p = reinterpret_cast<const uint8_t *>(&v);
    bytes.insert(bytes.end(), p, p + sizeof(T));
    return *this;
  }
  raw &text(const std::string &s, uint32_t len) {
    put(len);
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
};

raw request_head(uint32_t op) {
  raw r;
  r.put(uint32_t{0x6b6f7231}).put(op).put(uint64_t{1}).put(int32_t{0}).put(int32_t{0}).put(uint16_t{80}).put(uint16_t{24});
  return r;
}

TEST(SpawnMessage, DecodingRefusesMalformedRequests) {
  std::vector<uint8_t> good;
  ASSERT_TRUE(spawn_encode(sample_request(), &good));
  std::vector<uint8_t> reply_bytes;
  ASSERT_TRUE(spawn_encode(spawn_reply{}, &reply_bytes));
  struct {
    const char *name;
    std::vector<uint8_t> bytes;
    const char *why;
  } cases[] = {
      {"empty", {}, "short message"},
      {"cut short", std::vector<uint8_t>(good.begin(), good.end() - 1), "short message"},
      {"trailing byte", [&] { auto b = good; b.push_back(0); return b; }(), "trailing bytes"},
      {"a reply", reply_bytes, "not a request"},
      {"unknown op", request_head(9).text("", 0).text("", 0).put(uint32_t{0}).bytes, "unknown request"},
      {"op 0", request_head(0).text("", 0).text("", 0).put(uint32_t{0}).bytes, "unknown request"},
      {"NUL in account", request_head(1).text(std::string("ro\0ot", 5), 5).text("", 0).put(uint32_t{0}).bytes,
       "NUL in a string"},
      {"length past the end", request_head(1).text("abc", 100).bytes, "short message"},
      {"length over the bound", request_head(1).text("", spawn_name_max + 1).bytes, "string too long"},
      {"huge length", request_head(1).text("", 0xffffffffU).bytes, "string too long"},
      {"too many arguments", request_head(1).text("", 0).text("", 0).put(uint32_t{spawn_args_max + 1}).bytes,
       "too many arguments"},
      {"argument count past the end", request_head(1).text("", 0).text("", 0).put(uint32_t{3}).text("a", 1).bytes,
       "short message"},
  };
  for (const auto &c : cases) {
    spawn_request out;
    out.session = 99;
    const char *why = spawn_decode(c.bytes.data(), c.bytes.size(), &out);
    ASSERT_NE(why, nullptr) << c.name;
    EXPECT_STREQ(why, c.why) << c.name;
    EXPECT_EQ(out.session, 99U) << c.name << ": the output is left alone";
  }
  std::vector<uint8_t> huge(spawn_message_max + 1, 0);
  spawn_request out;
  EXPECT_STREQ(spawn_decode(huge.data(), huge.size(), &out), "message too long");
}

TEST(SpawnMessage, DecodingRefusesMalformedRepliesAndExits) {
  std::vector<uint8_t> reply_bytes, exit_bytes;
  ASSERT_TRUE(spawn_encode(spawn_reply{0, 1, 0, "x"}, &reply_bytes));
  ASSERT_TRUE(spawn_encode(spawn_exit{1, 2, 3, 0}, &exit_bytes));
  spawn_reply reply;
  spawn_exit exit;
  EXPECT_STREQ(spawn_decode(exit_bytes.data(), exit_bytes.size(), &reply), "not a reply");
  EXPECT_STREQ(spawn_decode(reply_bytes.data(), reply_bytes.size(), &exit), "not an exit report");
  EXPECT_STREQ(spawn_decode(reply_bytes.data(), reply_bytes.size() - 1, &reply), "short message");
  EXPECT_STREQ(spawn_decode(exit_bytes.data(), exit_bytes.size() - 1, &exit), "short message");
  EXPECT_FALSE(spawn_encode(spawn_reply{1, 0, 0, std::string(spawn_reason_max + 1, 'r')}, &reply_bytes));
}

TEST(SpawnPolicy, PortableNames) {
  struct {
    const char *name;
    bool ok;
  } cases[] = {
      {"alice", true}, {"_svc", true}, {"a.b-c_9", true}, {"A", true},
      {"abcdefghijklmnopqrstuvwxyz012345", true},    // 32 bytes
      {"abcdefghijklmnopqrstuvwxyz0123456", false},  // 33
      {"", false}, {"-rf", false}, {"9lives", false}, {".hidden", false},
      {"al ice", false}, {"al\tice", false}, {"alice\n", false}, {"al/ice", false},
      {"al:ice", false}, {"al$", false}, {"\xc3\xa9mile", false}, {"al\x7f", false},
  };
  for (const auto &c : cases) EXPECT_EQ(account_name_portable(c.name), c.ok) << c.name;
}

TEST(SpawnPolicy, AccountVerdicts) {
  constexpr gid_t allowed = 5000;
  constexpr uid_t server_uid = 990;
  char alice[] = "alice", bob[] = "bob", root[] = "root", kobu[] = "kobu";
  passwd pw_alice{alice, nullptr, 1001, 1001, nullptr, nullptr, nullptr};  // listed in the group
  passwd pw_bob{bob, nullptr, 1002, allowed, nullptr, nullptr, nullptr};    // primary group
  passwd pw_root{root, nullptr, 0, allowed, nullptr, nullptr, nullptr};
  passwd pw_kobu{kobu, nullptr, server_uid, allowed, nullptr, nullptr, nullptr};
  char *members[] = {alice, root, nullptr};
  char *nobody_listed[] = {nullptr};
  char name[] = "sessions";
  group gr{name, nullptr, allowed, members};
  group gr_empty{name, nullptr, allowed, nobody_listed};
  group gr_other{name, nullptr, allowed + 1, members};
  struct {
    const char *case_name;
    std::string name;
    const passwd *pw;
    const group *gr;
    account_verdict verdict;
  } cases[] = {
      {"listed member", "alice", &pw_alice, &gr, account_verdict::ok},
      {"primary group", "bob", &pw_bob, &gr_empty, account_verdict::ok},
      {"not listed", "alice", &pw_alice, &gr_empty, account_verdict::outside_group},
      {"group entry gone", "alice", &pw_alice, nullptr, account_verdict::outside_group},
      {"entry of another group", "alice", &pw_alice, &gr_other, account_verdict::outside_group},
      {"root, even listed", "root", &pw_root, &gr, account_verdict::root},
      {"the server's user", "kobu", &pw_kobu, &gr, account_verdict::server_account},
      {"unknown", "carol", nullptr, &gr, account_verdict::unknown},
      {"database answers another name", "Alice", &pw_alice, &gr, account_verdict::unknown},
      {"odd bytes", "ali ce", &pw_alice, &gr, account_verdict::bad_name},
      {"empty", "", nullptr, &gr, account_verdict::bad_name},
  };
  for (const auto &c : cases)
    EXPECT_EQ(judge_account(c.name, c.pw, c.gr, allowed, server_uid), c.verdict) << c.case_name;
}

TEST(SpawnPolicy, RequestsAndSignals) {
  spawn_policy fixed;
  fixed.close_signal = SIGTERM;
  spawn_policy per_auth = fixed;
  per_auth.per_auth = true;
  per_auth.url_args = true;
  auto request = [](std::string account, std::vector<std::string> args, std::string user, uint16_t cols) {
    spawn_request r;
    r.account = std::move(account);
    r.args = std::move(args);
    r.kobu_user = std::move(user);
    r.columns = cols;
    return r;
  };
  struct {
    const char *name;
    const spawn_policy &policy;
    spawn_request request;
    bool refused;
  } cases[] = {
      {"plain", fixed, request("", {}, "", 80), false},
      {"arguments without --url-arg", fixed, request("", {"x"}, "", 80), true},
      {"arguments with it", per_auth, request("alice", {"x"}, "", 80), false},
      {"an account for a fixed user", fixed, request("alice", {}, "", 80), true},
      {"no account for @auth", per_auth, request("", {}, "", 80), true},
      {"control byte in KOBU_USER", fixed, request("", {}, "a\x1b[2J", 80), true},
      {"printable KOBU_USER", fixed, request("", {}, "Alice Smith <a@b>", 80), false},
      {"size 0", fixed, request("", {}, "", 0), true},
  };
  for (const auto &c : cases) EXPECT_EQ(spawn_request_refusal(c.policy, c.request) != nullptr, c.refused) << c.name;

  for (int sig : {0, SIGTERM, SIGCONT, SIGKILL}) EXPECT_TRUE(spawn_signal_allowed(fixed, sig)) << sig;
  for (int sig : {SIGHUP, SIGSTOP, SIGUSR1, -1, 65}) EXPECT_FALSE(spawn_signal_allowed(fixed, sig)) << sig;
}

}  // namespace
