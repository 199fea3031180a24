// The console's line editor and history on the full image, judged on the screen that a terminal
// emulator renders from what the console echoes.
#include <gtest/gtest.h>

#include <string>

#include "shellrig.h"

namespace {

using shelltest::render;
using shelltest::Shell;

// The console put the terminal into insert mode when it started.
const std::string PROMPT = "\033[4ha:\\> ";

struct KeyCase {
  const char* name;
  std::string keys;
  std::string screen;  // the rendered screen from the prompt the keys were typed at
};

const std::string Y248(248, 'y');

const KeyCase KEY_CASES[] = {
    {"Up on an empty history changes nothing", "\033[A\r", "a:\\>\na:\\>"},
    {"Left then a letter inserts before the last character", "echo ab\033[Dx\r",
     "a:\\> echo axb\naxb\na:\\>"},
    {"Backspace at the start does nothing", "\b\becho k\r", "a:\\> echo k\nk\na:\\>"},
    {"Backspace removes the character before the cursor", "echo abc\033[D\b\r",
     "a:\\> echo ac\nac\na:\\>"},
    {"253 characters end the line as Enter would", "echo " + Y248,
     "a:\\> echo " + Y248 + "\n" + Y248.substr(0, 63) + "\na:\\>"},
    {"Ctrl-C on a half line runs nothing", "echo half\x03", "a:\\> echo half\na:\\>"},
    {"the Delete key abandons the line", "echo del\033[3~", "a:\\> echo dela:\\>"},
    {"a key the editor does not know abandons the line", "echo z\033[Z", "a:\\> echo za:\\>"},
    {"a byte from 0x80 abandons the line", "echo \xc3", "a:\\> echo a:\\>"},
    {"Home and End move to the ends", "cho x\033[2~e\033[5~y\r", "a:\\> echo xy\nxy\na:\\>"},
    {"Right stops at the end", "echo ab\033[D\033[C\033[Cc\r", "a:\\> echo abc\nabc\na:\\>"},
    {"the Insert key changes nothing on the line", "echo i\033[1~\r", "a:\\> echo i\ni\na:\\>"},
};

TEST(ShellConsole, KeysOnTheScreen) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  for (const KeyCase& c : KEY_CASES) {
    const std::string out = sh.type(c.keys);
    EXPECT_EQ(render(PROMPT + out), c.screen + "\n") << c.name;
  }
  // DEL is taken as a character of the line, which the parser then refuses.
  EXPECT_EQ(sh.type("echo a\x7f" "b\r"),
            "echo a\x7f" "b\r\nline 1: syntax error '\x7f'\r\na:\\> ");
}

TEST(ShellConsole, UpAndDownBrowseTheHistory) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  for (const char* l : {"echo one\r", "echo two\r", "echo three\r"}) sh.type(l);
  EXPECT_EQ(render(PROMPT + sh.type("\033[A\033[A\033[B\r")), "a:\\> echo three\nthree\na:\\>\n");
  EXPECT_EQ(render(PROMPT + sh.type("\033[A\033[A\033[A\r")), "a:\\> echo two\ntwo\na:\\>\n");
  // Up past the oldest stays there; Down past the newest shows the empty line.
  EXPECT_EQ(render(PROMPT + sh.type(std::string(20, 'x') + "\033[A\033[B\033[B\033[B\r")),
            "a:\\>\na:\\>\n");
  const std::string hist = sh.type("history\r");
  EXPECT_NE(hist.find("  0 echo one\r\n  1 echo two\r\n  2 echo three\r\n  3 echo three\r\n"
                      "  4 echo two\r\n  5 history\r\n"),
            std::string::npos)
      << hist;
  sh.type("history off\r");
  sh.type("echo unseen\r");
  sh.type("history on\r");
  const std::string after = sh.type("history\r");
  EXPECT_EQ(after.find("unseen"), std::string::npos) << after;
  // The switching line itself is remembered while the history is on.
  EXPECT_NE(after.find("  6 history off\r\n  7 history\r\n"), std::string::npos) << after;
}

TEST(ShellConsole, TheRingKeepsThe255NewestLines) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  for (int i = 1; i <= 300; ++i) sh.type("true " + std::to_string(i) + "\r");
  const std::string out = sh.type("history\r");
  const size_t first = out.find("\r\n") + 2;
  EXPECT_EQ(out.compare(first, 14, "  0 true 47\r\n "), 0) << out.substr(0, 200);
  EXPECT_NE(out.find("253 true 300\r\n254 history\r\n"), std::string::npos);
  size_t lines = 0;
  for (size_t at = first; (at = out.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  EXPECT_EQ(lines, 255u);
}

}  // namespace
