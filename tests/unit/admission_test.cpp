#include <gtest/gtest.h>

#include "net/admission.h"

TEST(Admission, OriginMatchesHost) {
  struct {
    const char *origin, *host;
    bool expected;
  } cases[] = {
      {"https://pc1", "pc1", true},
      {"http://pc1:8080", "PC1:8080", true},
      {"http://pc1", "pc1:80", false},
      {"http://pc1:80", "pc1:80", false},  // the usual port is never written out
      {"http://[::1]:7681", "[::1]:7681", true},
      {"http://[::1]:7681", "::1:7681", false},
      {"http://pc1.example", "pc1", false},
      {"http://pc1", "pc1.example", false},
      {"ftp://pc1", "pc1", false},
      {"null", "pc1", false},
      {"", "pc1", false},
      {"http://pc1", "", false},
  };
  for (auto &c : cases) EXPECT_EQ(origin_matches_host(c.origin, c.host), c.expected) << c.origin << " " << c.host;
}
