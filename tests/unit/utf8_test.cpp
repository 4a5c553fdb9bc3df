#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/utf8.h"

// Output arrives in chunks that cut characters anywhere; the text must come
// out as a decoder of the whole stream would give it, with one U+FFFD per
// maximal invalid subpart and its bytes counted.
TEST(Utf8, AcrossChunks) {
  const std::string r = "\xEF\xBF\xBD";
  struct {
    std::vector<std::string> chunks;
    std::string expected;
    uint64_t invalid;
  } cases[] = {
      {{"plain"}, "plain", 0},
      {{"\xE2\x82", "\xAC!"}, "\xE2\x82\xAC!", 0},
      {{"\xF0", "\x9F", "\x98", "\x80"}, "\xF0\x9F\x98\x80", 0},
      {{"a\xF0\x9F"}, "a" + r, 2},                                 // cut off by the end
      {{"\xFF\xFE"}, r + r, 2},                                    // never valid
      {{"\xC0\xAF"}, r + r, 2},                                    // overlong
      {{"\xED\xA0\x80"}, r + r + r, 3},                           // surrogate
      {{"\xF4\x90\x80\x80"}, r + r + r + r, 4},                   // past U+10FFFF
      {{"\xE2\x82", "x"}, r + "x", 2},                             // broken off in the next chunk
      {{"\xE2", "\x82\xE2", "\x82\xAC"}, r + "\xE2\x82\xAC", 2},  // broken, then a whole one
      {{"\x01\x7F\xC3\xA9"}, "\x01\x7F\xC3\xA9", 0},
  };
  for (const auto &c : cases) {
    std::string carry, out;
    uint64_t invalid = 0;
    for (size_t i = 0; i < c.chunks.size(); i++)
      append_utf8(c.chunks[i].data(), c.chunks[i].size(), &carry, false, &out, &invalid);
    append_utf8("", 0, &carry, true, &out, &invalid);
    EXPECT_EQ(out, c.expected) << c.chunks[0];
    EXPECT_EQ(invalid, c.invalid) << c.chunks[0];
    EXPECT_TRUE(carry.empty());
  }
}
