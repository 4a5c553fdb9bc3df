#include <gtest/gtest.h>

#include <string>

#include "net/reattach_throttle.h"

// The first four failures cost nothing; from the fifth on, the wait doubles
// from 1 s and stops at 60 s. An attempt refused meanwhile is not a failure.
TEST(ReattachThrottle, WaitsGrowAndCap) {
  throttle_reset_for_tests();
  const char *peer = "192.0.2.7";
  uint64_t now = 1000000;
  for (int i = 0; i < 4; i++) {
    EXPECT_TRUE(throttle_allows(peer, now));
    throttle_failed(peer, now);
  }
  EXPECT_TRUE(throttle_allows(peer, now));  // the fifth attempt is looked at
  uint64_t waits[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
  for (uint64_t wait : waits) {
    SCOPED_TRACE(wait);
    throttle_failed(peer, now);
    EXPECT_FALSE(throttle_allows(peer, now));
    EXPECT_FALSE(throttle_allows(peer, now + wait - 1));
    EXPECT_TRUE(throttle_allows(peer, now + wait));
    now += wait;
  }
  // Other peers are not slowed down by this one.
  EXPECT_TRUE(throttle_allows("192.0.2.8", now));
  throttle_reset_for_tests();
}

// A success clears the peer; so does a long quiet spell.
TEST(ReattachThrottle, SuccessAndTimeClear) {
  throttle_reset_for_tests();
  const char *peer = "2001:db8::1";
  for (int i = 0; i < 8; i++) throttle_failed(peer, 5000);
  EXPECT_FALSE(throttle_allows(peer, 5000));
  throttle_succeeded(peer);
  EXPECT_TRUE(throttle_allows(peer, 5000));
  throttle_failed(peer, 5000);
  EXPECT_TRUE(throttle_allows(peer, 5000));  // counting starts again from one

  for (int i = 0; i < 12; i++) throttle_failed(peer, 5000);
  EXPECT_FALSE(throttle_allows(peer, 5000 + 60000 - 1));
  // Ten minutes without a failure: the next one counts as the first.
  throttle_failed(peer, 5000 + 600000);
  EXPECT_TRUE(throttle_allows(peer, 5000 + 600000));
  throttle_reset_for_tests();
}

// The table stays bounded: when it is full, the peer that failed longest ago
// goes, and the ones that failed recently keep their count.
TEST(ReattachThrottle, TableBounded) {
  throttle_reset_for_tests();
  for (int i = 0; i < 5; i++) throttle_failed("old", 1000);
  for (int i = 0; i < 5; i++) throttle_failed("recent", 3000);
  EXPECT_FALSE(throttle_allows("old", 1000));
  // 4096 more peers overflow the table: "old" goes first.
  for (int n = 0; n < 4096; n++) throttle_failed(("198.51." + std::to_string(n)).c_str(), 2000 + n % 500);
  EXPECT_TRUE(throttle_allows("old", 1000));
  EXPECT_FALSE(throttle_allows("recent", 3000));
  throttle_reset_for_tests();
}
