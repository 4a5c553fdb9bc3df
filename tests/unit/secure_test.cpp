#include <gtest/gtest.h>

#include <cstring>

#include "base/secure.h"

TEST(Secure, EqualsTable) {
  struct {
    const char *presented, *secret;
    bool expected;
  } cases[] = {
      {"dXNlcjpwYXNz", "dXNlcjpwYXNz", true},
      {"", "", true},
      {"eXNlcjpwYXNz", "dXNlcjpwYXNz", false},   // first byte differs
      {"dXNlcjpwYXNy", "dXNlcjpwYXNz", false},   // last byte differs
      {"dXNlcjpwYXN", "dXNlcjpwYXNz", false},    // a prefix of the secret
      {"dXNlcjpwYXNzz", "dXNlcjpwYXNz", false},  // the secret and more
      {"dXNldXNldXNl", "dXNl", false},           // the secret repeated
      {"", "dXNl", false},
      {"dXNl", "", false},
  };
  for (auto &c : cases)
    EXPECT_EQ(secure_equals(c.presented, strlen(c.presented), c.secret, strlen(c.secret)), c.expected)
        << c.presented << " vs " << c.secret;
}
