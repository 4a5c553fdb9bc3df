#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/utils.h"

TEST(Utils, EndsWith) {
  struct {
    const char *text, *suffix;
    bool expected;
  } cases[] = {
      {"a.sock", ".sock", true},     {".sock", ".sock", false}, {"x.socket", ".sock", false},
      {"x.socket", ".socket", true}, {"", "", false},           {"a", "", true},
  };
  for (auto &c : cases) EXPECT_EQ(endswith(c.text, c.suffix), c.expected) << c.text << " " << c.suffix;
}

TEST(Utils, GetSig) {
  struct {
    const char *text;
    int expected;
  } cases[] = {
      {"HUP", 1},  {"hup", 1},    {"SIGHUP", 1}, {"sigHup", 1}, {"1", 1},       {"sigterm", 15},
      {"UNUSED", 7}, {"BUS", 0},  {"zero", 0},   {"", 0},       {"0", 0},       {"XYZHUP", 1},
      {"9abc", 9}, {"100", 100},  {"kill", 9},   {"SIGKILL", 9}, {"-3", -3},    {"WINCH", 28},
  };
  for (auto &c : cases) EXPECT_EQ(get_sig(c.text), c.expected) << c.text;
}

TEST(Utils, GetSigName) {
  struct {
    int sig;
    const char *expected;
  } cases[] = {
      {1, "SIGHUP"},      {2, "SIGINT"},      {0, "SIGZERO"},    {7, "SIGUNUSED"},
      {26, "SIGVTALRM"},  {33, "SIGUNKNOWN"}, {40, "SIGUNKNOWN"}, {100, "SIGUNKNOWN"},
  };
  for (auto &c : cases) {
    char buf[20];
    int n = get_sig_name(c.sig, buf, sizeof(buf));
    EXPECT_STREQ(buf, c.expected) << c.sig;
    EXPECT_EQ(n, static_cast<int>(strlen(c.expected)));
  }
  // A small buffer is cut, and the count still tells the full length.
  char small[5];
  EXPECT_EQ(get_sig_name(15, small, sizeof(small)), 7);
  EXPECT_STREQ(small, "SIGT");
}

TEST(Utils, CaseConversionTouchesOnlyAsciiLetters) {
  char text[] = "X-Auth_User:9\xc3\xa9";
  char *end = lowercase(text);
  EXPECT_STREQ(text, "x-auth_user:9\xc3\xa9");
  EXPECT_EQ(*end, '\0');
  EXPECT_EQ(end, text + strlen(text));
  uppercase(text);
  EXPECT_STREQ(text, "X-AUTH_USER:9\xc3\xa9");
}

TEST(Utils, Allocation) {
  EXPECT_EQ(xmalloc(0), nullptr);
  EXPECT_EQ(xrealloc(nullptr, 0), nullptr);
  auto *p = static_cast<char *>(xmalloc(4));
  ASSERT_NE(p, nullptr);
  memcpy(p, "abc", 4);
  p = static_cast<char *>(xrealloc(p, 1 << 20));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "abc");
  free(p);
  EXPECT_DEATH(xmalloc(static_cast<size_t>(-1) / 2), "");
}

TEST(Utils, OpenUriWithoutDisplayFails) {
  // No X display answers on a test machine: nothing is started.
  ASSERT_EQ(setenv("DISPLAY", ":99999", 1), 0);
  EXPECT_EQ(open_uri("http://localhost:1"), 1);
}

TEST(Utils, LogEscape) {
  struct {
    std::string text;
    size_t size;
    const char *expected;
  } cases[] = {
      {"/token?x=1", 64, "/token?x=1"},
      {"\x1b]0;pwned\x07", 64, "\\x1b]0;pwned\\x07"},
      {std::string("a\0b\n", 4), 64, "a\\x00b\\x0a"},
      {"back\\slash", 64, "back\\\\slash"},
      {"\xc3\xa9\x7f", 64, "\\xc3\\xa9\\x7f"},
      {"abc\x01", 6, "abc"},  // the escape does not fit whole: it is left out
      {"abcdef", 4, "abc"},
      {"x", 1, ""},
  };
  for (auto &c : cases) {
    char out[64];
    memset(out, 'Z', sizeof(out));
    EXPECT_STREQ(log_escape(out, c.size, c.text.data(), c.text.size()), c.expected) << c.text;
  }
}
