#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "session/terminal_modes.h"

namespace {

struct modes_deleter {
  void operator()(terminal_modes *m) const { modes_free(m); }
};
using modes_ptr = std::unique_ptr<terminal_modes, modes_deleter>;

std::string restore(const terminal_modes *m) {
  std::string out;
  modes_restore(m, &out);
  return out;
}

// The restore text after output, fed whole or one byte at a time.
std::string restore_after(const std::string &output, bool bytewise) {
  modes_ptr m(modes_new());
  if (bytewise) {
    for (char c : output) modes_feed(m.get(), &c, 1);
  } else {
    modes_feed(m.get(), output.data(), output.size());
  }
  return restore(m.get());
}

const std::string reset = "\x1b" "c";

}  // namespace

// What a program's output leaves set, and what the restore says of it; the
// same whether the output comes at once or a byte at a time.
TEST(TerminalModes, RestoreFollowsOutput) {
  struct {
    const char *name;
    std::string output;
    std::string restored;  // after the reset
  } cases[] = {
      {"nothing", "plain text\r\n", ""},
      {"alternate screen", "\x1b[?1049h", "\x1b[?1049h"},
      {"old alternate screen", "\x1b[?47h", "\x1b[?1049h"},
      {"alternate screen left", "\x1b[?1047h\x1b[?1047l", ""},
      {"cursor keys and keypad", "\x1b[?1h\x1b=", "\x1b[?1h\x1b="},
      {"keypad back to numeric", "\x1b=\x1b>", ""},
      {"bracketed paste", "\x1b[?2004h", "\x1b[?2004h"},
      {"mouse, last one wins", "\x1b[?1000h\x1b[?1002h\x1b[?1006h", "\x1b[?1002h\x1b[?1006h"},
      {"mouse off", "\x1b[?1003h\x1b[?1015h\x1b[?1003l\x1b[?1015l", ""},
      {"focus", "\x1b[?1004h", "\x1b[?1004h"},
      {"several modes in one", "\x1b[?1;2004;1004h\x1b[?7;25l\x1b[?25h",
       "\x1b[?1h\x1b[?2004h\x1b[?1004h\x1b[?7l"},
      {"hidden cursor", "\x1b[?25l", "\x1b[?25l"},
      {"origin and region", "\x1b[?6h\x1b[2;20r", "\x1b[2;20r\x1b[?6h"},
      {"region reset", "\x1b[2;20r\x1b[r", ""},
      {"region with a default top", "\x1b[;9r", "\x1b[;9r"},
      {"region upside down is refused", "\x1b[2;20r\x1b[9;3r", "\x1b[2;20r"},
      {"title by OSC 2 and BEL", "\x1b]2;my title\x07", "\x1b]2;my title\x07"},
      {"title by OSC 0 and ST", "\x1b]0;t\xc3\xa9st\x1b\\", "\x1b]2;t\xc3\xa9st\x07"},
      {"title by C1 OSC and ST", "\xc2\x9d" "2;c1\xc2\x9c", "\x1b]2;c1\x07"},
      {"icon name ignored", "\x1b]1;icon\x07", ""},
      {"title cleared", "\x1b]2;x\x07\x1b]2;\x07", ""},
      {"title cancelled by CAN", "\x1b]2;old\x07\x1b]2;new\x18", "\x1b]2;old\x07"},
      {"controls in a title dropped", "\x1b]2;a\tb\x07", "\x1b]2;ab\x07"},
      {"other OSC ignored", "\x1b]52;c;aGk=\x07\x1b]8;;http://x\x1b\\", ""},
      {"C1 CSI", "\xc2\x9b?2004h", "\x1b[?2004h"},
      {"not private: no DEC mode", "\x1b[1049h\x1b[>1h", ""},
      {"sub-parameters ignored", "\x1b[?1:2h", ""},
      {"cursor moves and a pen set back change nothing", "\x1b[1;31m\x1b[5;5H\x1b[2J\x1b(B\x1b[m", ""},
      // the pen: attributes, then the colours, as the next text is drawn with them
      {"pen: bold red on blue", "\x1b[1;31;44mtext", "\x1b[0;1;31;44m"},
      {"pen: bright, 256 and RGB colours", "\x1b[95m\x1b[48;5;242m", "\x1b[0;95;48;5;242m"},
      {"pen: RGB", "\x1b[38;2;1;2;3;48;2;250;0;9m", "\x1b[0;38;2;1;2;3;48;2;250;0;9m"},
      {"pen: every attribute", "\x1b[1;2;3;4;5;7;8;9;53m", "\x1b[0;1;2;3;4;5;7;8;9;53m"},
      {"pen: attributes and colours taken off one by one",
       "\x1b[1;2;3;4;5;7;8;9;53;31;41m\x1b[22;23;24;25;27;28;29;55;39;49m", ""},
      {"pen: a reset in the middle", "\x1b[1;31;0;4m", "\x1b[0;4m"},
      {"pen: an empty parameter is a reset", "\x1b[7m\x1b[;32m", "\x1b[0;32m"},
      {"pen: a colour out of range is ignored", "\x1b[33m\x1b[38;5;300m\x1b[38;2;1;999;1m", "\x1b[0;33m"},
      {"pen: an underline colour is skipped whole", "\x1b[58;2;1;2;3;7m", "\x1b[0;7m"},
      {"pen: sub-parameters ignored", "\x1b[7m\x1b[38:2::1:2:3m", "\x1b[0;7m"},
      {"pen: private SGR ignored", "\x1b[>4;2m", ""},
      {"pen: soft and full resets", "\x1b[7m\x1b[!p\x1b[1m\x1b" "c", ""},
      {"pen after the modes", "\x1b[?1049h\x1b[48;5;242m", "\x1b[?1049h\x1b[0;48;5;242m"},
      {"a DCS with BEL in it, then a mode", "\x1bPq#0;2;0\x07[?1049h\x1b\\\x1b[?1h", "\x1b[?1h"},
      {"APC, PM and SOS", "\x1b_Gf=24;\x07[?1049h\x1b\\\x1b^x\x1b\\\x1bXy\x1b\\", ""},
      {"soft reset", "\x1b[?1h\x1b=\x1b[?25l\x1b[?6h\x1b[2;5r\x1b[?1049h\x1b[!p", "\x1b[?1049h"},
      {"full reset clears all",
       "\x1b[?1049h\x1b[?1h\x1b=\x1b[?2004h\x1b[?1000h\x1b[?1006h\x1b[2;9r\x1b]2;t\x07\x1b" "c", ""},
      {"everything",
       "\x1b[?1049h\x1b[?1h\x1b=\x1b[?2004h\x1b[?1003h\x1b[?1006h\x1b[?1004h\x1b[?25l\x1b[3;9r"
       "\x1b[?6h\x1b[?7l\x1b]0;vim\x07",
       "\x1b[?1049h\x1b[?1h\x1b=\x1b[?2004h\x1b[?1003h\x1b[?1006h\x1b[?1004h\x1b[?25l\x1b[3;9r"
       "\x1b[?6h\x1b[?7l\x1b]2;vim\x07"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restore_after(c.output, false), reset + c.restored);
    EXPECT_EQ(restore_after(c.output, true), reset + c.restored);
  }
}

// Plain text is skipped in whole words: a sequence is found wherever it
// starts in the text, at each offset within a word and across words.
TEST(TerminalModes, SequencesFoundAtAnyOffsetInText) {
  struct {
    const char *name;
    std::string sequence;
    std::string restored;
  } cases[] = {
      {"ESC", "\x1b[?2004h", "\x1b[?2004h"},
      {"C1 CSI in UTF-8", "\xc2\x9b?1h", "\x1b[?1h"},
  };
  for (const auto &c : cases) {
    for (size_t offset = 0; offset < 24; offset++) {
      SCOPED_TRACE(testing::Message() << c.name << " at " << offset);
      std::string text = std::string(offset, 'x') + c.sequence + std::string(offset, '\0') + "tail";
      EXPECT_EQ(restore_after(text, false), reset + c.restored);
      // Text with neither around it leaves no trace either.
      EXPECT_EQ(restore_after(std::string(offset, '\x7f') + std::string(offset, '\x01'), false), reset);
    }
  }
}

// Whether a cut after the output is clean: not inside ESC, a control
// sequence, an OSC or other string, or a UTF-8 character.
TEST(TerminalModes, CleanCut) {
  struct {
    std::string output;
    bool clean;
  } cases[] = {
      {"", true},
      {"text", true},
      {"\x1b", false},
      {"\x1b(", false},
      {"\x1b(B", true},
      {"\x1b[", false},
      {"\x1b[1;3", false},
      {"\x1b[1;31m", true},
      {"\x1b[?1:2", false},
      {"\x1b]2;title", false},
      {"\x1b]2;title\x1b", false},
      {"\x1b]2;title\x1b\\", true},
      {"\x1b]2;title\x07", true},
      {"\x1bPq#0", false},
      {"\x1bPq\x07", false},  // only ST ends a DCS
      {"\x1bPq\x1b\\", true},
      {"\xc3", false},
      {"\xe2\x82", false},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98", false},
      {"\xf0\x9f\x98\x80", true},
      {"\xc2", false},
      {"\xc2\x9b", false},  // a C1 CSI
      {"\xe2" "a", true},    // a broken character is dropped
      {"\xff", true},
      {"\x1b[1;2\x18", true},  // cancelled
      {"\x1b]2;x\xe2\x82", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.output));
    modes_ptr whole(modes_new());
    EXPECT_EQ(modes_feed(whole.get(), c.output.data(), c.output.size()), c.clean);
    // Split anywhere, the answer after the last piece is the same.
    for (size_t cut = 0; cut <= c.output.size(); cut++) {
      modes_ptr split(modes_new());
      modes_feed(split.get(), c.output.data(), cut);
      EXPECT_EQ(modes_feed(split.get(), c.output.data() + cut, c.output.size() - cut), c.clean) << cut;
    }
  }
}

// Hostile output: huge parameter lists and strings are read to their end
// without holding more than a fixed amount, and what follows still counts.
TEST(TerminalModes, HostileOutputStaysBounded) {
  modes_ptr m(modes_new());
  std::string params = "\x1b[?";
  for (int i = 0; i < 100000; i++) params += "99999999999;";
  params += "2004h";
  EXPECT_TRUE(modes_feed(m.get(), params.data(), params.size()));

  std::string title = "\x1b]2;";
  std::string long_title;
  for (int i = 0; i < 400000; i++) long_title += "\xc3\xa9";  // é, two bytes each
  title += long_title + "\x07";
  EXPECT_TRUE(modes_feed(m.get(), title.data(), title.size()));

  std::string dcs = "\x1bP" + std::string(1 << 20, 'x') + "\x1b\\";
  EXPECT_TRUE(modes_feed(m.get(), dcs.data(), dcs.size()));
  EXPECT_TRUE(modes_feed(m.get(), "\x1b[?1h", 5));

  std::string out = restore(m.get());
  // The first 32 parameters count, the rest are dropped.
  EXPECT_EQ(out.find("\x1b[?2004h"), std::string::npos);
  EXPECT_NE(out.find("\x1b[?1h"), std::string::npos);
  // The title is cut at a character, within 512 bytes.
  size_t at = out.find("\x1b]2;");
  ASSERT_NE(at, std::string::npos);
  std::string kept = out.substr(at + 4, out.size() - at - 5);
  EXPECT_EQ(kept, long_title.substr(0, 512));
  EXPECT_LT(out.size(), 600u);
  // Cut inside a character: the title keeps only whole characters.
  modes_ptr odd(modes_new());
  std::string shifted = "\x1b]2;a" + long_title + "\x07";
  modes_feed(odd.get(), shifted.data(), shifted.size());
  std::string odd_out = restore(odd.get());
  EXPECT_EQ(odd_out, reset + "\x1b]2;a" + long_title.substr(0, 510) + "\x07");
}
