#include <gtest/gtest.h>

#include <string_view>

#include "net/accept_encoding.h"

TEST(AcceptEncoding, ChoosesTable) {
  using enum content_coding;
  struct {
    const char *value;
    content_coding expected;
  } cases[] = {
      {"", identity},
      {"gzip, deflate, br, zstd", br},  // what browsers send
      {"gzip, deflate", gzip},
      {"deflate, br", br},
      {"br;q=0, gzip", gzip},
      {"br;q=0.0, gzip;q=0.000", identity},
      {"gzip;q=0", identity},
      {"identity", identity},
      {"BR", br},
      {"x-gzip", gzip},
      {"GZip;Q=1", gzip},
      {"gzip;q=1, br;q=0.5", gzip},  // the client's preference wins
      {"gzip;q=0.5, br;q=0.5", br},  // a tie goes to the smaller form
      {"gzip;q=0.001", gzip},
      {"*", br},
      {"*;q=0", identity},
      {"*, br;q=0", gzip},
      {"br;q=0, *", gzip},
      {"gzip;q=0, *;q=0.5", br},
      {" \t br \t ; \t q=0.8 \t ", br},
      {"br, br;q=0", br},  // the first mention counts
      {"br;q=0, br", identity},
      // Names are whole tokens, not substrings.
      {"gzipped, brotli, xbr", identity},
      {"notgzip", identity},
      {"br-x;q=1", identity},
      {"\"gzip\"", identity},
      // A malformed element is left out; the others still count.
      {"br;q=2, gzip", gzip},
      {"br;q=1.5, gzip", gzip},
      {"br;q=0.1234, gzip", gzip},
      {"br;q=, gzip", gzip},
      {"br;q=x, gzip", gzip},
      {"br;level=1, gzip", gzip},
      {"br;q=0.5;q=1, gzip", gzip},
      {"br q=1, gzip", gzip},
      {"br;q=1.000", br},
      {"br;q=1.", br},
      {"br;q=-1, gzip", gzip},
      {",,, ,br,,", br},
      {";q=1, gzip", gzip},
  };
  for (auto &c : cases) EXPECT_EQ(choose_coding(c.value), c.expected) << c.value;
  // The value is the client's bytes, not a C string: a NUL ends nothing.
  EXPECT_EQ(choose_coding(std::string_view("gzip\0, br", 9)), br);
}
