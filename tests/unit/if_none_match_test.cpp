#include <gtest/gtest.h>

#include "net/if_none_match.h"

TEST(IfNoneMatch, Table) {
  const char *tag = "\"abc\"";
  struct {
    const char *value;
    bool hit;
  } cases[] = {
      {"\"abc\"", true},
      {"W/\"abc\"", true},  // a GET compares weakly
      {"*", true},
      {"  *  ", true},
      {"\"x\", \"abc\"", true},
      {"\"x\",W/\"abc\" , \"y\"", true},
      {",, \"abc\"", true},
      {"", false},
      {"\"abd\"", false},
      {"\"ab\"", false},
      {"\"abcd\"", false},
      {"abc", false},           // unquoted
      {"\"ABC\"", false},     // tags are compared byte for byte
      {"w/\"abc\"", false},   // the prefix is case-sensitive
      {"\"abc", false},        // no closing quote
      {"\"x\" \"abc\"", false},  // two tags without a comma: malformed
      {"\"x\"junk, \"abc\"", false},
      {"*, \"x\"", false},    // "*" only alone
      {"\"\"", false},
  };
  for (auto &c : cases) EXPECT_EQ(if_none_match_hits(c.value, tag), c.hit) << c.value;
  EXPECT_TRUE(if_none_match_hits("\"abc\"", "W/\"abc\""));
}
