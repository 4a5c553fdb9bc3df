#include <gtest/gtest.h>

#include <string>

#include "net/reattach_throttle.h"

namespace {

// Whether a client may try the session now, both counts asked.
bool allows(const char *address, const char *identity, const char *id, uint64_t now) {
  return throttle_client_allows(address, identity, now) && throttle_session_allows(id, now);
}

}  // namespace

// The first four failures cost nothing; from the fifth on, the wait doubles
// from 1 s and stops at 60 s. An attempt refused meanwhile is not a failure.
TEST(ReattachThrottle, WaitsGrowAndCap) {
  throttle_reset_for_tests();
  uint64_t now = 1000000;
  for (int i = 0; i < 4; i++) {
    EXPECT_TRUE(allows("192.0.2.7", "", "s1", now));
    throttle_failed("192.0.2.7", "", "s1", now);
  }
  EXPECT_TRUE(allows("192.0.2.7", "", "s1", now));  // the fifth attempt is looked at
  uint64_t waits[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (uint64_t wait : waits) {
    throttle_failed("192.0.2.7", "", "s1", now);
    EXPECT_FALSE(throttle_client_allows("192.0.2.7", "", now + wait - 1));
    EXPECT_FALSE(throttle_session_allows("s1", now + wait - 1));
    EXPECT_TRUE(allows("192.0.2.7", "", "s1", now + wait));
    now += wait;
  }
  // Ten minutes without a failure: the next one counts as the first.
  throttle_failed("192.0.2.7", "", "s1", now + 600000);
  EXPECT_TRUE(allows("192.0.2.7", "", "s1", now + 600000));
  throttle_reset_for_tests();
}

// Who is held back after five wrong secrets from one client for one
// session: that client whatever it names, anyone naming that session, and
// nobody else -- not another client behind the same address with another
// identity, not an IPv6 neighbour outside the /64, not the same address
// with its own session once the attacker is an identity of its own.
TEST(ReattachThrottle, CountsPerClientAndPerSession) {
  throttle_reset_for_tests();
  uint64_t now = 5000;
  for (int i = 0; i < 5; i++) throttle_failed("192.0.2.7", "user:mallory", "victim", now);
  throttle_failed("2001:db8:1:2::1", "", "v6-victim", now);
  for (int i = 0; i < 4; i++) throttle_failed("2001:db8:1:2::99", "", "v6-other", now);
  struct {
    const char *address;
    const char *identity;
    const char *id;
    bool allowed;
  } cases[] = {
      {"192.0.2.7", "user:mallory", "own", false},    // the guesser, on any session
      {"192.0.2.9", "user:mallory", "victim", false}, // the session, from anywhere
      {"198.51.100.1", "", "victim", false},
      {"192.0.2.7", "user:alice", "alices", true},    // same address, another identity
      {"192.0.2.7", "", "anon", true},
      {"192.0.2.8", "user:mallory", "own", true},     // the identity at another address
      // An IPv6 client counts by its /64: a fresh address there is the same client.
      {"2001:db8:1:2::5", "", "mine", false},
      {"2001:db8:1:3::5", "", "mine", true},
  };
  for (auto &c : cases)
    EXPECT_EQ(allows(c.address, c.identity, c.id, now + 1), c.allowed) << c.address << " " << c.identity << " " << c.id;
  throttle_reset_for_tests();
}

// The tables stay bounded: when one is full, the entry that failed longest
// ago goes, and the ones that failed recently keep their count.
TEST(ReattachThrottle, TableBounded) {
  throttle_reset_for_tests();
  for (int i = 0; i < 5; i++) throttle_failed("192.0.2.1", "", "old", 1000);
  for (int i = 0; i < 5; i++) throttle_failed("192.0.2.2", "", "recent", 3000);
  EXPECT_FALSE(throttle_session_allows("old", 1000));
  // 4096 more clients and sessions overflow the tables: "old" goes first.
  for (int n = 0; n < 4096; n++) {
    std::string id = "s" + std::to_string(n);
    throttle_failed(("198.51." + std::to_string(n / 256) + "." + std::to_string(n % 256)).c_str(), "", id.c_str(),
                    2000 + n % 500);
  }
  EXPECT_TRUE(throttle_session_allows("old", 1000));
  EXPECT_TRUE(throttle_client_allows("192.0.2.1", "", 1000));
  EXPECT_FALSE(throttle_session_allows("recent", 3000));
  EXPECT_FALSE(throttle_client_allows("192.0.2.2", "", 3000));
  // A key of any length costs a bounded amount.
  std::string huge(100000, 'x');
  for (int i = 0; i < 5; i++) throttle_failed("192.0.2.3", huge.c_str(), huge.c_str(), 4000);
  EXPECT_FALSE(throttle_session_allows(huge.c_str(), 4000));
  throttle_reset_for_tests();
}
