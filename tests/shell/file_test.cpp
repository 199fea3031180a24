// The file commands on the card: a console script judged by mtools and fsck.fat, listings of
// entries made by mtools, bad input that leaves the card untouched, and a card pulled while the
// working directory is on it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "qovsh.h"
#include "shellrig.h"
#include "sim/scenario.h"
#include "tools.h"

namespace {

using shelltest::Job;
using shelltest::Result;
using shelltest::Shell;
using shelltest::run;

// Returns just the text and drops the exit status, so a failed tool shows up as a mismatch in the
// caller's comparison. args goes into the command line as it is and may hold switches and several
// names.
std::string mtools(const std::string& cmd, const std::string& args) {
  return fstest::run("MTOOLS_SKIP_CHECK=1 " + cmd + " -i " +
                     shelltest::mtools_volume(shelltest::card_image()) + " " + args)
      .out;
}

// The card's first 256 MB: the partition's tables, folders and every file the tests write.
std::string sha256(const std::string& path) {
  // 268435456 is 256 x 1024 x 1024. The cut keeps the 64 hex digits of the digest and drops the
  // file name column.
  return fstest::must("head -c 268435456 '" + path + "' | sha256sum | cut -c1-64");
}

// A host file put on the card with its modification time.
void mput_dated(const std::string& name, const std::string& text, const std::string& date) {
  fstest::TempDir dir;
  const std::string f = dir.file("put");
  {
    // The file has to be closed before its date is set: the buffered text is written out at
    // fclose, which would move the modification time to now.
    std::FILE* fp = std::fopen(f.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), fp);
    std::fclose(fp);
  }
  fstest::must("touch -d '" + date + "' '" + f + "'");
  // -m carries the host file's modification time over to the card, and -o replaces an existing
  // file without asking.
  fstest::must("MTOOLS_SKIP_CHECK=1 mcopy -m -o -i " +
               shelltest::mtools_volume(shelltest::card_image()) + " '" + f + "' '::" + name + "'");
}

TEST(ShellFiles, AConsoleScriptOnTheCardAsMtoolsAndFsckSeeIt) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  // A null prompt means that the working directory stays as the last step left it.
  struct Step {
    const char* line;
    const char* prompt;  // the prompt after it: the working directory
  };
  // Later steps rest on earlier ones. "cp *.txt sub" runs while a.txt, b.txt and c.txt all exist,
  // so sub keeps copies of the three even after c.txt is renamed and b.txt removed in the parent.
  const Step script[] = {
      {"cd d:", "d:\\"},           {"mkdir work", "d:\\"},       {"cd work", "d:\\work\\"},
      {"echo hello > a.txt", nullptr}, {"touch b.txt", nullptr},       {"cp a.txt c.txt", nullptr},
      {"mkdir sub", nullptr},        {"cp *.txt sub", nullptr},      {"mv c.txt m.txt", nullptr},
      {"chmod +r +h m.txt", nullptr}, {"rm b.txt", nullptr},         {"mkdir gone", nullptr},
      {"rmdir gone", nullptr},       {"mkdir tree", nullptr},        {"mkdir tree\\x", nullptr},
      {"touch tree\\x\\f.txt", nullptr}, {"deletedir d:\\work\\tree", nullptr},
      {"cd sub", "d:\\work\\sub\\"}, {"cd ..", "d:\\work\\"},
  };
  std::string prompt = "a:\\";
  for (const Step& st : script) {
    if (st.prompt) prompt = st.prompt;
    // The whole console output is compared: the echoed line and then the next prompt. A command
    // that printed anything, such as an error, would fail here.
    EXPECT_EQ(sh.line(st.line), std::string(st.line) + "\r\n" + prompt + "> ") << st.line;
  }
  EXPECT_EQ(sh.line("pwd"), "pwd\r\nd:\\work\\\r\nd:\\work\\> ");
  const std::string tree = sh.line("ls -R");
  for (const char* e : {"\r\nd:\\work\\:\r\n", "d---- ", "[sub]\r\n", "f-a-- ", " a.txt\r\n",
                        "fra-h ", " m.txt\r\n", "\r\nd:\\work\\SUB/:\r\n", " C.TXT\r\n", " B.TXT\r\n"})
    EXPECT_NE(tree.find(e), std::string::npos) << e << "\n" << tree;
  EXPECT_EQ(tree.find("b.txt\r\nd:\\work\\SUB"), std::string::npos) << tree;
  EXPECT_EQ(sh.line("cat m.txt"), "cat m.txt\r\nhello\r\nd:\\work\\> ");
  sh.unmount();

  // -/ goes into subfolders, -a includes hidden entries, without which m.txt would be missing, and
  // -b prints bare paths. Neither gone nor tree may be left.
  const std::string dir = mtools("mdir", "-/ -a -b ::/WORK");
  EXPECT_EQ(dir,
            "::/WORK/a.txt\n::/WORK/m.txt\n::/WORK/sub/\n::/WORK/sub/A.TXT\n::/WORK/sub/B.TXT\n"
            "::/WORK/sub/C.TXT\n")
      << dir;
  EXPECT_EQ(mtools("mtype", "::/WORK/M.TXT"), "hello\n");
  // The text came from a.txt by way of c.txt, copied before c.txt was renamed; B.TXT is empty
  // because "touch" made its source.
  EXPECT_EQ(mtools("mtype", "::/WORK/SUB/C.TXT"), "hello\n");
  EXPECT_EQ(mtools("mtype", "::/WORK/SUB/B.TXT"), "");
  const std::string attrs = mtools("mattrib", "::/WORK/M.TXT ::/WORK/A.TXT");
  EXPECT_NE(attrs.find("  A   HR     ::/WORK/M.TXT\n"), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("  A          ::/WORK/A.TXT\n"), std::string::npos) << attrs;
  EXPECT_EQ(shelltest::fsck_card(shelltest::card_image()), "");
}

TEST(ShellFiles, ListingLinesOfDatesAndLongNames) {
  const std::string& img = shelltest::card_image();
  fstest::run("MTOOLS_SKIP_CHECK=1 mmd -i " + shelltest::mtools_volume(img) + " ::/LS");
  // FAT stores the time in steps of two seconds, so the dates used here have even seconds and come
  // back unchanged.
  mput_dated("/LS/XMAS.TXT", "12345", "2019-12-25 13:45:30");
  mput_dated("/LS/NULDATE.TXT", "", "2020-01-05 00:00:00");
  mput_dated("/LS/A much longer name.txt", "xy", "2021-07-04 09:08:06");
  // Month 0 in the date field, as a hand-edited entry holds.
  fstest::must("python3 -c \"import mmap,sys\nf=open(sys.argv[1],'r+b')\nm=mmap.mmap(f.fileno(),0)\n"
               "i=m.find(b'NULDATE TXT')\nassert i>0\nd=(40<<9)|5\nm[i+24:i+26]=bytes([d&255,d>>8])\n"
               "m.flush()\" '" + img + "'");
  // The board starts after the image has been prepared, so it mounts the card with the edited
  // entry already in place.
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  // Sets the job's working directory directly. It has to end in a backslash, the form the prompts
  // and "pwd" also show.
  std::strcpy(job.env->cwd, "d:\\LS\\");
  const Result plain = run(sh, job, "ls");
  EXPECT_EQ(plain.rc, 0);
  const Result l = run(sh, job, "ls -l");
  EXPECT_EQ(l.out, plain.out);
  // The edited date is (40 << 9) | 5: the year is 1980 + 40 = 2020, the month bits are 0 and the
  // day is 5. It has to be listed as "Nul  5 2020".
  for (const char* e : {"f-a-- Dec 25 2019 13:45:30            5 XMAS.TXT\n",
                        "f-a-- Nul  5 2020 00:00:00            0 NULDATE.TXT\n",
                        "f-a-- Jul  4 2021 09:08:06            2 A much longer name.txt\n",
                        "d---- "})
    EXPECT_NE(plain.out.find(e), std::string::npos) << e << "\n" << plain.out;
  // With a pattern the output is the matching line and nothing else, so the whole text can be
  // compared.
  const Result pat = run(sh, job, "ls -l X*.*");
  EXPECT_EQ(pat.out, "f-a-- Dec 25 2019 13:45:30            5 XMAS.TXT\n");
}

// An empty optional means that the wording is not fixed, but the command still has to say
// something.
struct BadCase {
  std::string line;
  std::optional<std::string> out;
  int rc;
};

// Four folders of 60 characters: a working directory of 248 characters in all.
const std::string L60(60, 'n');
// 3 characters for the drive and 4 x 61 for the folders make 247, or 248 bytes with the
// terminating null.
const std::string DEEP = "d:\\" + L60 + "\\" + L60 + "\\" + L60 + "\\" + L60 + "\\";
// Appended to the deep directory this gives a path of 267 characters, which cd, mkdir and touch
// have to refuse.
const std::string NAME20(20, 'm');

TEST(ShellFiles, BadInputIsRefusedAndLeavesTheCardAsItWas) {
  const std::string& img = shelltest::card_image();
  // For savebin the codes follow the order of its checks: word count (-1), drive (-2), medium
  // (-3), then syntax and range (-4). The range 0xC7FFFF00 with length 0x200 would end at
  // 0xC8000100, so a valid start is not enough.
  const BadCase cases[] = {
      {"pwd", "d:\\\n", 0},
      {"cd", "Usage: cd [path]\n", -1},
      {"cd a b", "Usage: cd [path]\n", -1},
      {"cat", "Usage: cat [file]\n", -1},
      {"cat a b", "Usage: cat [file]\n", -1},
      {"touch", "Usage: touch [file]\n", -1},
      {"mkdir a b", "Usage: mkdir [dir]\n", -1},
      {"rmdir", "Usage: rmdir [dir]\n", -1},
      {"deletedir", "Usage: deletedir [path]\n", -1},
      {"rm a b", "Usage: rm [file]\n", -1},
      {"cp a", "Usage: cp [from] [to]\n", -1},
      {"cp a b c", "Usage: cp [from] [to]\n", -1},
      {"mv a", "Usage: mv [from] [to]\n", -1},
      {"chmod +r", "Usage1: chmod [+-R|+-A|+-S|+-H] [file]\nUsage2: chmod -d [+-R|+-A|+-S|+-H] [dir] [file]\n", -1},
      {"chmod +x f", "Usage1: chmod [+-R|+-A|+-S|+-H] [file]\nUsage2: chmod -d [+-R|+-A|+-S|+-H] [dir] [file]\n", -2},
      {"chmod -d +r x", "Usage1: chmod [+-R|+-A|+-S|+-H] [file]\nUsage2: chmod -d [+-R|+-A|+-S|+-H] [dir] [file]\n", -1},
      {"savebin f 0", "Usage: savebin [filename] [from] to/l [to/len]\n", -1},
      {"savebin f 0 to 10", "no drive assigned\n", -2},
      {"savebin q:\\x 0 to 10", "media unavailable!\n", -3},
      {"savebin d:\\x 0xC0000010 to 0xC0000000", "unknown syntax!\n", -4},
      {"savebin d:\\x 0xC0000010 by 5", "unknown syntax!\n", -4},
      {"savebin d:\\x 0x100000 to 0x1000FF", "savebin: range not in DRAM!\n", -4},
      {"savebin d:\\x 0xC7FFFF00 l 0x200", "savebin: range not in DRAM!\n", -4},
      {"cd q:", std::nullopt, -2},
      {"cat q:\\x", "cat: q:\\x not found!\n", -3},
      {"mkdir q:\\x", "mkdir: 'q:\\x': cannot create directory!\n", -2},
      {"rm nosuch.txt", "rm: nosuch.txt not found!\n", -3},
      {"rm *", "rm: * not found!\n", -3},
      {"rmdir nosuch", "rmdir: nosuch not found!\n", -3},
      {"cat nosuch", "cat: nosuch not found!\n", -3},
      {"cp nosuch x", "cp: nosuch not found!\n", -3},
      {"mv nosuch x", "mv: nosuch not found!\n", -3},
      {"cd nosuch", std::nullopt, -2},
      {"cd " + NAME20, "cd '" + DEEP + NAME20 + "' Invalid argument\n", -2},
      {"mkdir " + NAME20, "mkdir: '" + DEEP + NAME20 + "': cannot create directory!\n", -2},
      {"touch " + NAME20, "touch: '" + DEEP + NAME20 + "' Invalid argument!\n", -2},
      {"ls -R", std::nullopt, 0},
      {"pwd", "d:\\\n", 0},
  };
  // The folder that "rm *" finds only folders in.
  const std::string vol = shelltest::mtools_volume(img);
  fstest::must("MTOOLS_SKIP_CHECK=1 mmd -i " + vol + " ::/ONLY ::/ONLY/D1");
  // The deep working directory, made a level at a time.
  std::string deep = "::";
  for (int i = 0; i < 4; ++i) {
    deep += "/" + L60;
    fstest::must("MTOOLS_SKIP_CHECK=1 mmd -i " + vol + " '" + deep + "'");
  }
  std::string before;
  {
    // Boots and unmounts once without a command, so that whatever mounting alone changes on the
    // card is already part of the first hash.
    Shell sh;
    ASSERT_TRUE(sh.booted());
    sh.unmount();
  }
  before = sha256(img);
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  for (const BadCase& c : cases) {
    // The special directories are put in place for the cases that need them; after each case the
    // directory goes back to the root of d:.
    if (c.line == "rm *") std::strcpy(job.env->cwd, "d:\\ONLY\\");
    if (c.line.find(NAME20) != std::string::npos || c.line == "ls -R")
      std::strcpy(job.env->cwd, DEEP.c_str());
    const Result r = run(sh, job, c.line);
    EXPECT_EQ(r.rc, c.rc) << c.line << "\n" << r.out;
    if (c.out) EXPECT_EQ(r.out, *c.out) << c.line;
    else EXPECT_FALSE(r.out.empty()) << c.line;
    std::strcpy(job.env->cwd, "d:\\");
  }
  // An unknown command is tried on the console itself, whose working directory is still a:, as the
  // job's directory is separate.
  EXPECT_EQ(sh.line("nosuch"), "nosuch\r\n-qovsh: nosuch: command not found!\r\na:\\> ");
  sh.unmount();
  // The same hash after all the cases shows that no refused command wrote to this part of the
  // card.
  EXPECT_EQ(sha256(img), before);
}

TEST(ShellFiles, APulledCardLeavesTheWorkingDirectoryOffline) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  sh.line("cd d:");
  (*sim::Scenario::handler("sd-remove"))(sh.board(), "0");
  // Lets the removal be noticed; the commands below expect the card to be known as gone.
  sh.run_for(500 * sim::NS_PER_MS);
  Job job;
  // The offline directory is reported before the arguments matter: commands with quite different
  // words get the same code and the same line.
  for (const char* l : {"ls", "cat x", "rm x", "rmdir x", "cp a b", "mv a b", "chmod +r x",
                        "touch x", "mkdir x", "cd x"}) {
    const Result r = run(sh, job, l);
    EXPECT_EQ(r.rc, -9999) << l;
    EXPECT_EQ(r.out, "cwd 'd:\\' is offline!\n") << l;
  }
  // "pwd" still works, since it shows the stored directory and needs nothing from the card.
  EXPECT_EQ(run(sh, job, "pwd").out, "d:\\\n");
  EXPECT_EQ(sh.line("ls"), "ls\r\ncwd 'd:\\' is offline!\r\nd:\\> ");
  EXPECT_EQ(sh.line("pwd"), "pwd\r\nd:\\\r\nd:\\> ");
}

TEST(ShellFiles, SavebinWritesDram) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  // "to" names the last byte, so 0xC0100000 to 0xC01000FF is 256 bytes, the size checked below.
  // "l" gives a length instead.
  Result r = run(sh, job, "savebin d:\\mem.bin 0xC0100000 to 0xC01000FF");
  EXPECT_EQ(r.rc, 0) << r.out;
  r = run(sh, job, "savebin d:\\mem2.bin 0xC0100000 l 0x40");
  EXPECT_EQ(r.rc, 0) << r.out;
  sh.unmount();
  EXPECT_EQ(mtools("mdir", "-b ::/MEM.BIN ::/MEM2.BIN"), "::/MEM.BIN\n::/MEM2.BIN\n");
  EXPECT_EQ(fstest::must("MTOOLS_SKIP_CHECK=1 mtype -i " +
                         shelltest::mtools_volume(shelltest::card_image()) + " ::/MEM.BIN | wc -c"),
            "256\n");
}

// A copy that runs the card full fails with a negative status, and the card stays sound.
TEST(ShellFiles, CopyOntoANearlyFullCardFails) {
  // The small card has room for one file of 0x2800000 bytes (40 MB) but not for a second.
  const std::string& img = shelltest::small_card_image();
  Shell sh(sim::DEFAULT_CMDLINE, img);
  ASSERT_TRUE(sh.booted());
  Job job;
  Result r = run(sh, job, "savebin d:\\fill.bin 0xC0000000 l 0x2800000");
  // Without the source file the copy would fail for another reason, so the test stops here if it
  // could not be written.
  ASSERT_EQ(r.rc, 0) << r.out;
  r = run(sh, job, "cp d:\\fill.bin d:\\copy.bin");
  EXPECT_LT(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("I/O error"), std::string::npos) << r.out;
  sh.unmount();
  EXPECT_EQ(shelltest::fsck_card(img), "");
  // The failed copy must not have touched its source, which keeps its full length.
  EXPECT_EQ(fstest::must("MTOOLS_SKIP_CHECK=1 mtype -i " + shelltest::mtools_volume(img) +
                         " ::/FILL.BIN | wc -c"),
            std::to_string(0x2800000) + "\n");
}

}  // namespace
