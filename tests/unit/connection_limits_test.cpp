#include <gtest/gtest.h>

#include "net/connection_limits.h"

TEST(ConnectionLimits, LoopbackAndNonIpPeersAreExempt) {
  struct {
    const char *address;
    bool exempt;
  } cases[] = {
      {"127.0.0.1", true},  {"127.255.0.9", true}, {"::1", true},        {"::ffff:127.0.0.1", true},
      {"", true},           {"10.0.0.1", false},   {"128.0.0.1", false}, {"::ffff:10.0.0.1", false},
      {"2001:db8::1", false}, {"::2", false},
  };
  for (auto &c : cases) EXPECT_EQ(peer_is_exempt(c.address), c.exempt) << c.address;
}

TEST(ConnectionLimits, IPv6PeersCountPerSlash64AndMappedOnesAsIPv4) {
  struct {
    const char *address;
    const char *bucket;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1", "fe80::/64"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"::ffff:10.0.0.2", "10.0.0.2"},
      {"not an address", ""},
  };
  for (auto &c : cases) EXPECT_EQ(peer_bucket(c.address), c.bucket) << c.address;
}

TEST(ConnectionLimits, PerPeerCountGoesUpToTheBoundAndBackDown) {
  const char *a = "192.0.2.7";
  const char *b = "192.0.2.8";
  for (int i = 0; i < connections_per_peer; i++) ASSERT_TRUE(connection_peer_admit(a)) << i;
  EXPECT_FALSE(connection_peer_admit(a));
  EXPECT_TRUE(connection_peer_admit(b)) << "other addresses have their own count";
  connection_peer_release(a);
  EXPECT_TRUE(connection_peer_admit(a)) << "a released connection makes room";
  for (int i = 0; i < connections_per_peer; i++) connection_peer_release(a);
  connection_peer_release(b);
  EXPECT_EQ(connection_peer_count(a), 0);
  connection_peer_release(a);  // more releases than admissions change nothing
  EXPECT_EQ(connection_peer_count(a), 0);
}
