// The task and log commands on the full image: ps, kill/suspend/resume and their codes, time,
// mesg, sysmon, and the "t" test command with and without the compiled-in targets.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include "match.h"
#include <sstream>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "arch/le.h"
#include "audio/aud_hw.h"
#include "ff.h"
#include "kernel.h"
#include "printk.h"
#include "sysmem.h"
#include "shellrig.h"

namespace {

using shelltest::Job;
using shelltest::Result;
using shelltest::Shell;
using shelltest::run;

// The first task id in the given state (0 when none).
ID task_in_state(Shell& sh, uint16_t stat) {
  ID found = 0;
  // Kernel calls in these tests are made inside on_task. The lambda captures by reference, so the
  // result comes back through found.
  sh.on_task([&] {
    for (ID id = 1; id < TCB_NUM && !found; ++id) {
      T_RTSK r{};
      // An id for which ref_tsk fails is passed over. The state is tested as a bit mask, so stat
      // may combine several states, and the lowest matching id wins because found ends the loop.
      if (ref_tsk(id, &r) == E_OK && (r.tskstat & stat)) found = id;
    }
  });
  return found;
}

TEST(ShellTasks, PsListsLiveTasksOnly) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  const Result r = run(sh, job, "ps");
  EXPECT_EQ(r.rc, 0);
  std::istringstream in(r.out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, " ID  PRI      STAT ACT WUP SUS  NAME");
  // Group 1 is the id. The alternatives name the states a listed task may have, so a row showing
  // another state word, such as a dormant one, fails the match. The name may be empty.
  const hosttest::regex row(R"(^ *(\d+) +\d+ +(RUNNING|READY|SLEEP|DELAYED|WAIT_\w+|SUSPEND) +\d+ +\d+ +\d+  .*$)");
  int rows = 0;
  while (std::getline(in, line)) {
    hosttest::smatch m;
    // This has to be fatal: after a failed match m[1] would be empty and std::stoi would throw.
    ASSERT_TRUE(hosttest::regex_match(line, m, row)) << line;
    const int id = std::stoi(m[1]);
    EXPECT_GE(id, 1);
    EXPECT_LE(id, 95);
    ++rows;
  }
  // Without a lower bound, a listing with no rows would pass the loop above unchecked.
  EXPECT_GT(rows, 2);
  // rfind with position 0 can match only at the start of the string, so comparing with 0 is a
  // prefix test. The same idiom is used throughout these tests.
  EXPECT_EQ(run(sh, job, "ps tsk").out.rfind(" ID  PRI      STAT ACT WUP SUS  NAME\n", 0), 0u);
  const Result sem = run(sh, job, "ps sem");
  // sem is named in the usage line, yet it answers -2 with that usage; too many arguments give -1
  // instead.
  EXPECT_EQ(sem.rc, -2);
  EXPECT_EQ(sem.out.substr(0, sem.out.find('\n')), "Usage: ps [tsk|sem|flg|dtq|mbx|mtx|mpf|mpl|cyc|alm]");
  EXPECT_EQ(run(sh, job, "ps a b").rc, -1);
}

// Every line after the header matches the row pattern; returns the rows' matches.
std::vector<hosttest::smatch> rows_of(const std::string& out, const std::string& head,
                                 const hosttest::regex& row, std::vector<std::string>* keep) {
  std::istringstream in(out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, head);
  std::vector<hosttest::smatch> found;
  while (std::getline(in, line)) {
    // The match is made against the copy in keep, not against line, because a match refers to the
    // searched string by iterators and line is overwritten by the next getline. The caller's
    // vector must therefore outlive the returned matches.
    keep->push_back(line);
    hosttest::smatch m;
    // A fatal ASSERT cannot be used in a function that returns a value, so a bad row is reported
    // here and its empty match is still returned.
    EXPECT_TRUE(hosttest::regex_match(keep->back(), m, row)) << line;
    found.push_back(m);
  }
  return found;
}

TEST(ShellTasks, PsStacksInterruptsAndProfile) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  std::vector<std::string> keep;
  // Reserved up front so that push_back does not reallocate. Moving a short string, whose
  // characters lie inside the string object, would leave the matches taken earlier pointing at
  // freed memory. Both rows_of calls below share this vector, so their rows together must stay
  // within 512.
  keep.reserve(512);
  const Result stk = run(sh, job, "ps tskstk");
  EXPECT_EQ(stk.rc, 0);
  // Group 2 is the stack size and group 3 the stack address. The used size must read 0 and the
  // stack pointer 00000000 in each row.
  const auto stacks = rows_of(
      stk.out, " ID  PRI      STAT ACT WUP SUS    STKSIZE  STKUSED    STKPTR    STKADR",
      hosttest::regex(R"(^ *(\d+) +\d+ +[A-Z_]+ +\d+ +\d+ +\d+    *(\d+) +0  00000000  ([0-9a-f]{8})$)"),
      &keep);
  EXPECT_GT(stacks.size(), 2u);
  int in_dram = 0;
  for (const hosttest::smatch& m : stacks) {
    EXPECT_GT(std::stoul(m[2]), 0u);
    const unsigned long adr = std::stoul(m[3], nullptr, 16);
    // Rows with stack address 0 have no range to check. in_dram counts the others, so that a
    // report with nothing but zeros still fails.
    if (adr == 0) continue;
    EXPECT_GE(adr, DRAM_PHYS_BASE);
    // The sum is made in unsigned long, so where that type has 64 bits, base plus size cannot wrap
    // at 32 bits.
    EXPECT_LT(adr + std::stoul(m[2]), static_cast<unsigned long>(DRAM_PHYS_BASE) + DRAM_SIZE);
    ++in_dram;
  }
  EXPECT_GT(in_dram, 0) << stk.out;

  const Result irq = run(sh, job, "ps irq");
  EXPECT_EQ(irq.rc, 0);
  const auto lines = rows_of(irq.out, " IRQ  FLAG  ACTIVE     COUNT",
                             hosttest::regex(R"(^ *(\d+)  0x[0-9a-f]{2} +[1-5] +-?\d+$)"), &keep);
  EXPECT_GT(lines.size(), 0u);
  for (const hosttest::smatch& m : lines) EXPECT_LT(std::stoi(m[1]), 127);

  const Result prof = run(sh, job, "ps profile");
  EXPECT_EQ(prof.rc, 0);
  EXPECT_EQ(prof.out.rfind("----- Task Statistics -----\n ID      TIME    NAME\n", 0), 0u) << prof.out;
  // The position splits the report: the pattern below is applied from here on, so a row of the
  // task section cannot satisfy it. It asks for at least one interrupt with a non-zero id and a
  // non-zero count.
  const size_t isr = prof.out.find("----- ISR Statistics -----\n ID      TIME     COUNT\n");
  ASSERT_NE(isr, std::string::npos) << prof.out;
  EXPECT_TRUE(hosttest::regex_search(prof.out.substr(isr), hosttest::regex(R"(\n *[1-9]\d* +\d+ +[1-9]\d*\n)")))
      << prof.out;
  // Ids are right-aligned in three columns, so this is how a row for id 0 would begin, in either
  // section.
  EXPECT_EQ(prof.out.find("\n  0 "), std::string::npos);
  // The pool report goes to the system log, not to the command's output.
  const Result mpl = run(sh, job, "ps mpl");
  EXPECT_EQ(mpl.rc, 0);
  EXPECT_EQ(mpl.out, "");
  // The line count may be written in hex: 0x100 asks for the newest 256 lines, enough to reach
  // back to the report just logged.
  const Result log = run(sh, job, "dmesg rtos -0x100");
  const size_t head = log.out.find(" ID      ADDR       SIZE");
  ASSERT_NE(head, std::string::npos) << log.out;
  EXPECT_TRUE(hosttest::regex_search(log.out.substr(head),
                                hosttest::regex(R"(\n +1  0x[0-9a-f]{8} +\d+\r?\n HOLES\r?\n)")))
      << log.out.substr(head);
  // The search starts at the header found above, so the sum line must come after it.
  EXPECT_NE(log.out.find(" SUM ", head), std::string::npos);
  for (const char* quiet : {"ps irq_reset", "ps profile_reset"}) {
    const Result r = run(sh, job, quiet);
    EXPECT_EQ(r.rc, 0) << quiet;
    EXPECT_EQ(r.out, "") << quiet;
  }
}

// One command line with the exact output and status it must give. The kill and dmesg tests both
// use it.
struct ErCase {
  std::string line;
  std::string out;
  int rc;
};

TEST(ShellTasks, KillSuspendResumeAnswerTheKernelsCodes) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  // An existing task in this state has a valid id, so the calls on it below reach the state check
  // and answer E_OBJ rather than E_ID.
  const ID dormant = task_in_state(sh, 0x10);
  ASSERT_NE(dormant, 0);
  const std::string d = std::to_string(dormant);
  // A job in the background for the calls that succeed.
  sh.line("sleep 1000 &");
  // Stays 0 if no sleep job is listed. The assertion after the walk then stops the test before the
  // table is built with a wrong id.
  ID bg = 0;
  sh.on_task([&] {
    for (qovsh_env* e = qovsh_job_list(); e; e = e->next)
      if (e->argc > 0 && std::string(e->argv[0]) == "sleep") bg = e->tid;
  });
  ASSERT_GT(bg, 0);
  const std::string b = std::to_string(bg);
  // The order matters for the background job: resume fails with E_OBJ while it is not suspended,
  // then suspend and resume succeed in turn, and kill comes last because the id is of no use
  // afterwards.
  const ErCase cases[] = {
      {"kill", "Usage: kill [tid]\n", -1},
      {"suspend 1 2", "Usage: suspend [tid]\n", -1},
      {"kill 0", "kill: illegal ID!\n", E_ID},
      {"kill 97", "kill: illegal ID!\n", E_ID},
      {"suspend 0", "suspend: illegal ID!\n", E_ID},
      {"resume 97", "resume: illegal ID!\n", E_ID},
      {"kill " + d, "kill: object state error!\n", E_OBJ},
      {"suspend " + d, "suspend: object state error!\n", E_OBJ},
      {"resume " + d, "resume: object state error!\n", E_OBJ},
      {"resume " + b, "resume: object state error!\n", E_OBJ},
      {"suspend " + b, "suspend: " + b + " suspended\n", 0},
      {"resume " + b, "resume: " + b + " resumed\n", 0},
      {"kill " + b, "kill: " + b + " killed\n", 0},
      {"nice 1 2", "not implemented!\n", -1},
      {"eval x", "not implemented!\n", -1},
      {"test x", "not implemented!\n", -1},
  };
  Job job;
  for (const ErCase& c : cases) {
    const Result r = run(sh, job, c.line);
    EXPECT_EQ(r.rc, c.rc) << c.line;
    EXPECT_EQ(r.out, c.out) << c.line;
  }
}

TEST(ShellTasks, TimeMesgSysmon) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  const Result t = run(sh, job, "time sleep 2");
  EXPECT_EQ(t.rc, 0);
  // Real time may run from 2.000 to 2.199 seconds: the sleep itself plus a small allowance for the
  // shell. User time has to stay under a minute.
  EXPECT_TRUE(hosttest::regex_search(t.out, hosttest::regex(R"(\nreal       0m 2\.[01]\d\ds\nuser       0m[ 0-9]\d\.\d{3}s\n)")))
      << t.out;
  // time reports its own status, so an unknown command still gives 0 and a timing block.
  const Result nf = run(sh, job, "time nosuchcmd");
  EXPECT_EQ(nf.rc, 0);
  EXPECT_NE(nf.out.find("\nreal"), std::string::npos) << nf.out;
  EXPECT_EQ(run(sh, job, "time").rc, -1);

  // Just the first 18 characters, the whole rtos line, are compared, so the initial dsp setting is
  // not assumed. From the next call on both settings are known, and each answer depends on the
  // calls before it.
  EXPECT_EQ(run(sh, job, "mesg rtos on").out.substr(0, 18), "rtos mesg enabled\n");
  EXPECT_EQ(run(sh, job, "mesg dsp off").out, "rtos mesg enabled\ndsp mesg disabled\n");
  EXPECT_EQ(run(sh, job, "mesg dsp on").out, "rtos mesg enabled\ndsp mesg enabled\n");
  EXPECT_EQ(run(sh, job, "mesg rtos off").out, "rtos mesg disabled\ndsp mesg enabled\n");
  EXPECT_EQ(run(sh, job, "mesg").out, "rtos mesg disabled\ndsp mesg enabled\n");
  // Three distinct codes: -3 for a bad on/off word, -2 for an unknown log, -1 for a missing
  // argument.
  EXPECT_EQ(run(sh, job, "mesg dsp maybe").rc, -3);
  EXPECT_EQ(run(sh, job, "mesg uart on").rc, -2);
  EXPECT_EQ(run(sh, job, "mesg rtos").rc, -1);

  const Result s = run(sh, job, "sysmon stat");
  EXPECT_EQ(s.rc, 0);
  EXPECT_EQ(s.out.substr(0, 8), "SYSMON:\n");
  // The row for dog 0 must follow directly after the header; the next check wants a row for number
  // 9 as well.
  EXPECT_NE(s.out.find("dogs: # active enabled   barks       ms   ticks\n      0"), std::string::npos)
      << s.out;
  EXPECT_NE(s.out.find("\n      9"), std::string::npos) << s.out;
  EXPECT_EQ(run(sh, job, "sysmon").out, "usage: sysmon [enable|disable|stat]\n");
}

TEST(ShellTasks, DmesgReadsBothLogs) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  const std::string use = "usage: dmesg [rtos|dsp|dsp_debug] -[num lines]\n";
  // A count without its dash is -2 and still prints the usage. A dash followed by something that
  // is not a number is no error: it prints nothing and returns 0.
  const ErCase bad[] = {
      {"dmesg", use, -1},
      {"dmesg rtos", use, -1},
      {"dmesg rtos -1 x", use, -1},
      {"dmesg uart -1", use, -1},
      {"dmesg rtos 10", use, -2},
      {"dmesg rtos -x", "", 0},
  };
  for (const ErCase& c : bad) {
    const Result r = run(sh, job, c.line);
    EXPECT_EQ(r.rc, c.rc) << c.line;
    EXPECT_EQ(r.out, c.out) << c.line;
  }

  // More than the 128 KB ring holds, so the newest messages straddle its end.
  sh.on_task([] {
    // 128 KB is 131072 bytes, so 1500 messages fill the ring once each takes 88 bytes or more.
    // Each has a 16-character mark, the dots and whatever the log adds.
    for (int i = 0; i < 1500; ++i)
      printk("dmesg-mark %04d %s", i,
             "....................................................................................");
  });
  const Result r = run(sh, job, "dmesg rtos -0x20");
  EXPECT_EQ(r.rc, 0);
  // 0x20 is 32 lines, so marks 1468 to 1499 must be present, and 1467, the next older one, must
  // not.
  for (int i = 1500 - 32; i < 1500; ++i) {
    char m[32];
    std::snprintf(m, sizeof m, "dmesg-mark %04d ", i);
    EXPECT_NE(r.out.find(m), std::string::npos) << m;
  }
  EXPECT_EQ(r.out.find("dmesg-mark 1467 "), std::string::npos);
  EXPECT_NE(r.out.find("dmesg-mark 1499 "), std::string::npos);

  // DSP records with their texts in a heap block standing for the code image; the memd image
  // has no base.
  bool placed = false;
  sh.on_task([&] {
    VP blk = nullptr;
    // A return from the lambda leaves placed false, and the assertion after on_task then ends the
    // test. An ASSERT in here would leave the lambda alone. The block is not freed, because the
    // print service reads the texts from it later.
    if (get_mpl(HEAP_MPLID, 4096, &blk) != E_OK || !dram_contains(blk, 4096)) return;
    auto* img = static_cast<char*>(blk);
    std::memset(img, 0, 4096);
    const uint32_t code = dram_phys(img);
    std::strcpy(img + 0x10, "val %d %s\n");
    std::strcpy(img + 0x40, "abc");
    std::strcpy(img + 0x50, "n%n x%s");
    // Eight fields of 999 characters would expand to 7992, with just five argument words to feed
    // them. This exercises both the limit on the line and the limit on the arguments.
    std::string wide;
    for (int i = 0; i < 8; ++i) wide += "%999d";
    std::strcpy(img + 0x100, wide.c_str());
    printk_set_dsp_sections(code, 0, 0);
    uint32_t d[7] = {};
    if (printk_get_dsp_lmsg(1, d) < 0) return;
    const dsp_lmsg recs[] = {
        {11, 0, 0, {}, 0x10, {7, 0x40, 0, 0, 0}},
        {12, 0, 0, {}, 0x50, {0x40, 0, 0, 0, 0}},
        {13, 1, 0, {}, 0x10, {0, 0, 0, 0, 0}},
        {14, 0, 0, {}, 0x100, {1, 2, 3, 4, 5}},
    };
    // Records are 32 bytes, so the four start 96 bytes before d[3] and the last one lands on d[3]
    // itself.
    const uint32_t at = d[3] - 3 * sizeof(dsp_lmsg);
    std::memcpy(dram_ptr(at), recs, sizeof recs);
    placed = true;
  });
  ASSERT_TRUE(placed);
  const Result dbg = run(sh, job, "dmesg dsp_debug -1");
  EXPECT_EQ(dbg.rc, 0);
  // Record 11 takes its format at 0x10: %d prints the word 7 and %s follows 0x40 to "abc".
  EXPECT_NE(dbg.out.find("[core:11] val 7 abc\n"), std::string::npos) << dbg.out.substr(0, 400);
  // %n is printed as it stands but uses up the word 0x40, so %s gets the next word, 0, and prints
  // "(null)".
  EXPECT_NE(dbg.out.find("[core:12] n%n x(null)\n"), std::string::npos);
  EXPECT_NE(dbg.out.find("[memd:13] ???\n"), std::string::npos);
  const size_t wide_at = dbg.out.find("[core:14] ");
  ASSERT_NE(wide_at, std::string::npos);
  const size_t wide_end = dbg.out.find('\n', wide_at);
  ASSERT_NE(wide_end, std::string::npos);
  // The span runs from the record's tag to its newline, so the tag counts towards the limit too.
  EXPECT_LT(wide_end - wide_at, PRINTK_LINE_SIZE);
  EXPECT_EQ(run(sh, job, "dmesg dsp -4").rc, 0);
}

// dsputil records the DSP's log into a file through the print service's hook and reads it
// back: statistics, ranges as text through the print service's formatter, a microcode file's
// version, the debug level the DSP does not take. A hostile file prints "???" and nothing else.
TEST(ShellTasks, DsputilRecordsTheDspLogAndReadsItBack) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  const std::string list =
      "valid commands are:\n\topenlog\n\tclosedlog\n\tdisp_all\n\tstat\n\tdisplay\n\tver\n"
      "\tset_debug\n";
  Result r = run(sh, job, "dsputil");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out, std::string(list).replace(list.find("closedlog"), 9, "closelog"));
  EXPECT_EQ(run(sh, job, "dsputil nolog").rc, -2);
  // No log is open yet, so there is nothing to close and the command fails.
  EXPECT_EQ(run(sh, job, "dsputil closelog").rc, -1);
  EXPECT_EQ(run(sh, job, "dsputil stat").out, "usage: stat [filename]\n");

  // A heap block stands for the running DSP's images; the records go where the print service
  // reads next. The DSP's addresses of an image's bytes lie 0x10000000 below the ARM's.
  const auto dsp = [](uint32_t off) { return off - 0x10000000u; };
  // Also the success flag: it is set once the texts are in place, so 0 after on_task means the
  // block could not be had.
  uint32_t code = 0;
  sh.on_task([&] {
    VP blk = nullptr;
    if (get_mpl(HEAP_MPLID, 4096, &blk) != E_OK || !dram_contains(blk, 4096)) return;
    auto* img = static_cast<char*>(blk);
    std::memset(img, 0, 4096);
    std::strcpy(img + 0x10, "frame %d of %s\n");
    std::strcpy(img + 0x40, "road");
    std::strcpy(img + 0x50, "n%n x%s");
    code = dram_phys(img);
    // One block serves as all three images, so a record that names image 1 finds the same texts as
    // one that names image 0.
    printk_set_dsp_sections(code, code, code);
  });
  ASSERT_NE(code, 0u);
  r = run(sh, job, "dsputil openlog d:\\dsp.log");
  EXPECT_EQ(r.rc, 0) << r.out;
  // Only one hook: the second log fails and leaves its file closed (it can be removed).
  EXPECT_EQ(run(sh, job, "dsputil openlog d:\\two.log").rc, -1);
  EXPECT_EQ(run(sh, job, "rm d:\\two.log").rc, 0);
  bool placed = false;
  sh.on_task([&] {
    uint32_t d[7] = {};
    if (printk_get_dsp_lmsg(1, d) < 0) return;
    // Placed from d[1] onwards with numbers 1000 to 1004. The log must already be open here, since
    // the records reach the file through the hook.
    for (uint32_t i = 0; i < 5; ++i) {
      // The subtraction wraps in 32 bits: dsp(0x10) is 0xf0000010, and adding 0x10000000 gives
      // 0x10 again. The first argument is i, so record 1001 reads "frame 1 of road".
      const dsp_lmsg rec{1000 + i, 0, 0, {}, dsp(0x10), {i, dsp(0x40), 0, 0, 0}};
      std::memcpy(dram_ptr(d[1] + i * sizeof rec), &rec, sizeof rec);
    }
    placed = true;
  });
  ASSERT_TRUE(placed);
  // Gives the print service simulated time to hand the records to the hook before the log is
  // closed.
  sh.run_for(2 * sim::NS_PER_S);
  EXPECT_EQ(run(sh, job, "dsputil closelog").rc, 0);
  EXPECT_EQ(run(sh, job, "dsputil closelog").rc, -1);
  r = run(sh, job, "dsputil stat d:\\dsp.log");
  EXPECT_EQ(r.out,
            "Total sequence number: 5\nFirst sequence number: 1000\nLast sequence number : 1004\n");
  // The arguments are a first sequence number and a count, so 1001 2 gives records 1001 and 1002.
  r = run(sh, job, "dsputil display d:\\dsp.log 1001 2");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "[code::1001] frame 1 of road\n[code::1002] frame 2 of road\n");
  // A start below the file's first record gives the message and no records, but the status stays
  // 0.
  r = run(sh, job, "dsputil display d:\\dsp.log 999 2");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "The start sequence is less then the first sequence in file!\n");
  // The extra argument does not change the result: five records, one line each.
  r = run(sh, job, "dsputil disp_all d:\\dsp.log x");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5) << r.out;
  // A file that cannot be opened still gets the three statistics lines, with zeros, after the
  // error.
  r = run(sh, job, "dsputil stat d:\\none.log");
  EXPECT_EQ(r.out, "ff_fopen d:\\none.log failed!\nTotal sequence number: 0\nFirst sequence "
                   "number: 0\nLast sequence number : 0\n");

  // The file holds the raw records, 32 bytes each, with consecutive sequence numbers.
  std::vector<uint8_t> bytes;
  sh.on_task([&] {
    FF_FILE* f = ff_fopen("d:\\dsp.log", "r");
    if (!f) return;
    uint8_t b[256];
    // The element size is 1, so n is a byte count and a short last block is appended at its true
    // length. If the open failed, bytes stays empty and the size check below catches it.
    for (uint32_t n; (n = ff_fread(b, 1, sizeof b, f)) > 0;) bytes.insert(bytes.end(), b, b + n);
    ff_fclose(f);
  });
  ASSERT_EQ(bytes.size(), 5 * 32u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(get_le32(&bytes[i * 32]), 1000 + i);

  // Hostile records: a format outside the image, "%n" (printed, taking a word as every "%"
  // does), "%s" pointing outside DRAM.
  sh.on_task([&] {
    FF_FILE* f = ff_fopen("d:\\bad.log", "w");
    if (!f) return;
    const dsp_lmsg recs[] = {
        {1, 0, 0, {}, 0x7ffffff0, {0, 0, 0, 0, 0}},
        {2, 0, 0, {}, dsp(0x50), {dsp(0x40), 0, 0, 0, 0}},
        {3, 1, 3, {}, dsp(0x10), {1, 0x0ffffff0, 0, 0, 0}},
    };
    ff_fwrite(recs, 1, sizeof recs, f);
    ff_fclose(f);
  });
  r = run(sh, job, "dsputil display d:\\bad.log 1 3");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "[code::1] ???\n[code::2] n%n x(null)\n[memd:th2:3] frame 1 of ???\n") << r.out;

  // A microcode file's version and date words.
  sh.on_task([&] {
    FF_FILE* f = ff_fopen("d:\\uc.bin", "w");
    if (!f) return;
    uint8_t b[0x30] = {};
    // The high half is the major number and the low half the minor, giving 2.5. The date word
    // holds the year in its high half, then month and day in one byte each: 2012, 6 and 15.
    put_le32(b + 0x20, (2u << 16) | 5u);
    put_le32(b + 0x24, (2012u << 16) | (6u << 8) | 15u);
    ff_fwrite(b, 1, sizeof b, f);
    ff_fclose(f);
  });
  r = run(sh, job, "dsputil ver d:\\uc.bin");
  // This command answers 4 on success, not 0.
  EXPECT_EQ(r.rc, 4);
  EXPECT_EQ(r.out, "version:2.5\ndate   :2012/6/15\n");  // the rig drops carriage returns

  const std::string dbg =
      "Usage: set_debug <module> <debug level>\n\twhere <module> is\n\t\t0:ALL, 1:ENCODER, "
      "2:DECODER, 3:IDSP, 4:VOUT, 5:API\n\tand <debug level> is\n\t\t0: OFF, 1: NORMAL, 2: "
      "VERBOSE, 3: DEBUG\n";
  // Modules run from 0 to 5 and levels from 0 to 3, so 6 and 4 are the first values out of range,
  // with -2 and -3. The valid pair 0 3 gets -1 and no usage text, which sets it apart from the
  // missing level in the last case.
  const struct {
    const char* line;
    int rc;
    std::string out;
  } debug[] = {{"dsputil set_debug 0 3", -1, ""},
               {"dsputil set_debug 6 0", -2, dbg},
               {"dsputil set_debug 0 4", -3, dbg},
               {"dsputil set_debug 1", -1, dbg}};
  for (const auto& c : debug) {
    r = run(sh, job, c.line);
    EXPECT_EQ(r.rc, c.rc) << c.line;
    EXPECT_EQ(r.out, c.out) << c.line;
  }

  // Without images known to the print service, files are never read to an unset base.
  sh.on_task([] { printk_set_dsp_sections(0, 0, 0); });
  // The microcode file was written above, so the load fails because the base is 0 and not because
  // the file is absent.
  r = run(sh, job, "dsputil display d:\\dsp.log 1000 1 d:\\uc.bin d:\\uc.bin");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out.rfind("dsputil_load_file d:\\uc.bin failed!\n\nusage: display ", 0), 0u)
      << r.out;
}

TEST(ShellTasks, TheTestCommand) {
  for (const bool disabled : {false, true}) {
    // Each pass boots a fresh shell, as the setting is given on the boot command line.
    Shell sh(std::string(sim::DEFAULT_CMDLINE) + (disabled ? " test=disable" : ""));
    ASSERT_TRUE(sh.booted());
    Job job;
    const Result list = run(sh, job, "t");
    EXPECT_EQ(list.rc, 0);
    EXPECT_EQ(list.out.rfind("supported test commands:\n", 0), 0u) << list.out;
    // The two sides are compared as booleans: img has to be listed when the targets are enabled
    // and be absent when they are disabled.
    EXPECT_EQ(list.out.find("\timg\n") != std::string::npos, !disabled) << list.out;
    const Result help = run(sh, job, "t help extra");
    EXPECT_EQ(help.rc, 0);
    if (!disabled) {
      EXPECT_EQ(help.out, "The 't' command is a collection of unit tests.\n");
    }
    const Result nosuch = run(sh, job, "t nosuch");
    EXPECT_EQ(nosuch.rc, 0);
    EXPECT_EQ(nosuch.out, "nosuch: test command not found!\n");
    // The image layer's compiled-in target answers while the chain is linked, and only then.
    const Result img = run(sh, job, "t img");
    if (disabled) {
      EXPECT_EQ(img.rc, 0);
      EXPECT_EQ(img.out, "img: test command not found!\n");
    } else {
      EXPECT_EQ(img.rc, -1);
      EXPECT_EQ(img.out.rfind("Usage: t img [OPTION] VALUE...\n", 0), 0u) << img.out;
    }
    // The first and the last occurrence coincide when there is one entry. With the targets
    // disabled both are npos, so the check holds there too.
    EXPECT_EQ(list.out.find("\timg\n"), list.out.rfind("\timg\n")) << "listed once";
    // A compiled-in target whose handler the shell brings; unknown while the chain is unlinked.
    const Result iav = run(sh, job, "t iavinfo");
    EXPECT_EQ(iav.rc, 0);
    if (disabled) {
      EXPECT_EQ(iav.out, "iavinfo: test command not found!\n");
    } else {
      EXPECT_EQ(iav.out.rfind("Usage: iavinfo [info] op\n", 0), 0u) << iav.out;
    }
    // The driver list's I2C target: no sub-command or an unknown one gives the usage text.
    if (!disabled) {
      std::string usage;
      // The expected text comes from the driver's own usage function instead of a copy. It may
      // call the sink several times; each piece is appended to usage, which is passed through the
      // context pointer.
      tlv320aic31_idc_usage([](void* c, const char* s) { *static_cast<std::string*>(c) += s; }, &usage, "idc");
      for (const auto& [l, rc] : {std::pair{"t idc", -1}, std::pair{"t idc bogus", -2}}) {
        const Result r = run(sh, job, l);
        EXPECT_EQ(r.rc, rc) << l;
        EXPECT_EQ(r.out, usage) << l;
      }
      EXPECT_EQ(usage.rfind("Usage: t idc [option]\n", 0), 0u);
    }
  }
}

// trap: usage and the words that raise nothing answer as statuses; a data abort typed at the
// console ends in the abort report, whatever the word's case.
TEST(ShellTasks, TrapRaisesTheChosenException) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  const std::string use = "Usage: trap [res|pre|dat|und|swi|div0|fdiv0]\n";
  const struct {
    const char* line;
    int rc;
    std::string out;
  } cases[] = {
      {"trap", -1, use}, {"trap dat und", -1, use}, {"trap nosuch", -2, use},
      {"trap div0", 0, ""}, {"trap FDIV0", 0, ""},
  };
  for (const auto& c : cases) {
    const Result r = run(sh, job, c.line);
    EXPECT_EQ(r.rc, c.rc) << c.line;
    EXPECT_EQ(r.out, c.out) << c.line;
  }
  // Typed as raw console input instead of through run, since run waits for a result and this word
  // ends in the abort report. The carriage return enters the line.
  sh.send("trap DAT\r");
  sh.run_for(2 * sim::NS_PER_S);
  const std::string& con = sh.console();
  const size_t at = con.find("--- ARM ABORT EXCEPTION ---");
  ASSERT_NE(at, std::string::npos) << con;
  // Both searches start at the report's heading, so these lines must come after it and earlier
  // console text cannot satisfy them.
  EXPECT_NE(con.find("Oops: CPU Exception!", at), std::string::npos) << con;
  EXPECT_NE(con.find("backtraced 0 stack frames", at), std::string::npos) << con;
}

}  // namespace
