#include <gtest/gtest.h>

#include <string>

#include "net/trusted_proxy.h"

// What --trusted-proxy takes, and the message for what it refuses.
TEST(TrustedProxy, RangesParsed) {
  struct {
    const char *text;
    const char *problem;  // null: taken
  } cases[] = {
      {"10.0.0.0/8", nullptr},
      {"192.0.2.7", nullptr},
      {"192.0.2.7/32", nullptr},
      {"0.0.0.0/0", nullptr},
      {"10.1.2.3/8", nullptr},  // host bits are ignored
      {"fd00::/8", nullptr},
      {"::1", nullptr},
      {"2001:db8::/128", nullptr},
      {"10.0.0.0/33", "an IPv4 prefix is at most 32 bits"},
      {"fd00::/129", "an IPv6 prefix is at most 128 bits"},
      {"10.0.0.0/", "the prefix length is not a number"},
      {"10.0.0.0/-1", "the prefix length is not a number"},
      {"10.0.0.0/8/8", "the prefix length is not a number"},
      {"10.0.0.0/0008", "the prefix length is not a number"},
      {"10.0.0", "not an IPv4 or IPv6 address"},
      {"10.0.0.256", "not an IPv4 or IPv6 address"},
      {"proxy.example", "not an IPv4 or IPv6 address"},
      {"[::1]", "not an IPv4 or IPv6 address"},
      {"", "not an IPv4 or IPv6 address"},
      {"/8", "not an IPv4 or IPv6 address"},
      {" 10.0.0.1", "not an IPv4 or IPv6 address"},
  };
  for (auto &c : cases) {
    trusted_proxies_reset_for_tests();
    std::string problem;
    EXPECT_EQ(trusted_proxy_add(c.text, &problem), c.problem == nullptr) << c.text;
    EXPECT_EQ(problem, c.problem == nullptr ? "" : c.problem) << c.text;
    EXPECT_EQ(trusted_proxies_configured(), c.problem == nullptr) << c.text;
  }
  trusted_proxies_reset_for_tests();
}

TEST(TrustedProxy, AddressesMatched) {
  trusted_proxies_reset_for_tests();
  EXPECT_FALSE(proxy_is_trusted("127.0.0.1"));  // nothing is trusted by default
  std::string problem;
  for (const char *r : {"10.0.0.0/8", "192.0.2.7", "fd00:1::/32"}) ASSERT_TRUE(trusted_proxy_add(r, &problem));
  EXPECT_STREQ(trusted_proxies_text(), "10.0.0.0/8, 192.0.2.7, fd00:1::/32");
  struct {
    const char *address;
    bool trusted;
  } cases[] = {
      {"10.0.0.1", true},         {"10.255.255.255", true}, {"11.0.0.1", false},   {"9.255.255.255", false},
      {"192.0.2.7", true},        {"192.0.2.8", false},     {"::ffff:10.1.1.1", true}, {"::ffff:192.0.2.8", false},
      {"fd00:1::5", true},        {"fd00:1:ffff::1", true}, {"fd00:2::1", false},  {"::a00:1", false},
      {"", false},                {"10.0.0.1:80", false},   {"not an address", false},
  };
  for (auto &c : cases) EXPECT_EQ(proxy_is_trusted(c.address), c.trusted) << c.address;
  trusted_proxies_reset_for_tests();
}

// The client behind X-Forwarded-For: walked from the right while the
// address in hand is a trusted proxy's, never past an untrusted one.
TEST(TrustedProxy, ForwardedForWalkedFromTheRight) {
  trusted_proxies_reset_for_tests();
  std::string problem;
  for (const char *r : {"10.0.0.0/8", "fd00::/8"}) ASSERT_TRUE(trusted_proxy_add(r, &problem));
  struct {
    const char *peer;
    const char *xff;
    const char *client;
  } cases[] = {
      {"10.0.0.1", "", "10.0.0.1"},                                 // a trusted proxy that names nobody
      {"10.0.0.1", "203.0.113.5", "203.0.113.5"},
      {"10.0.0.1", "198.51.100.1, 203.0.113.5", "203.0.113.5"},     // the client's own entry is not believed
      {"10.0.0.1", "203.0.113.5, 10.0.0.2", "203.0.113.5"},         // proxies in a chain are stepped over
      {"10.0.0.1", "10.9.9.9,10.0.0.2", "10.9.9.9"},                // every entry trusted: the leftmost
      {"203.0.113.9", "198.51.100.1", "203.0.113.9"},               // an untrusted peer is never looked past
      {"::ffff:10.0.0.1", "203.0.113.5", "203.0.113.5"},
      {"fd00::1", "2001:db8::7", "2001:db8::7"},
      {"10.0.0.1", "[2001:db8::7]:4711", "2001:db8::7"},
      {"10.0.0.1", "203.0.113.5:8080", "203.0.113.5"},
      {"10.0.0.1", " 203.0.113.5 ", "203.0.113.5"},
      {"10.0.0.1", "2001:DB8:0:0::7", "2001:db8::7"},                // written the usual way
      {"10.0.0.1", "::ffff:203.0.113.5", "203.0.113.5"},
      // What a trusted proxy wrote that is no address stops the walk at it.
      {"10.0.0.1", "203.0.113.5, unknown", "10.0.0.1"},
      {"10.0.0.1", "203.0.113.5, 10.0.0.2, ", "10.0.0.1"},
      {"10.0.0.1", "203.0.113.5,,10.0.0.2", "10.0.0.2"},
      {"10.0.0.1", "host.example", "10.0.0.1"},
      {"10.0.0.1", "[2001:db8::7", "10.0.0.1"},
      {"10.0.0.1", "[2001:db8::7]x", "10.0.0.1"},
      {"10.0.0.1", "203.0.113.5:", "10.0.0.1"},
      {"10.0.0.1", "203.0.113.5:http", "10.0.0.1"},
      {"10.0.0.1", "203.0.113.5/8", "10.0.0.1"},
  };
  for (auto &c : cases) EXPECT_EQ(forwarded_client(c.peer, c.xff), c.client) << c.peer << " | " << c.xff;
  trusted_proxies_reset_for_tests();
  // Without trusted proxies, nobody's header counts.
  EXPECT_EQ(forwarded_client("10.0.0.1", "203.0.113.5"), "10.0.0.1");
}
