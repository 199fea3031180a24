// The task and log commands on the full image: ps, kill/suspend/resume and their codes, time,
// mesg, sysmon, and the "t" test command with and without the compiled-in targets.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "kernel.h"
#include "shellrig.h"

namespace {

using shelltest::Job;
using shelltest::Result;
using shelltest::Shell;
using shelltest::run;

// The first task id in the given state (0 when none).
ID task_in_state(Shell& sh, uint16_t stat) {
  ID found = 0;
  sh.on_task([&] {
    for (ID id = 1; id < TCB_NUM && !found; ++id) {
      T_RTSK r{};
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
  const std::regex row(R"(^ *(\d+) +\d+ +(RUNNING|READY|SLEEP|DELAYED|WAIT_\w+|SUSPEND) +\d+ +\d+ +\d+  .*$)");
  int rows = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, row)) << line;
    const int id = std::stoi(m[1]);
    EXPECT_GE(id, 1);
    EXPECT_LE(id, 95);
    ++rows;
  }
  EXPECT_GT(rows, 2);
  EXPECT_EQ(run(sh, job, "ps tsk").out.rfind(" ID  PRI      STAT ACT WUP SUS  NAME\n", 0), 0u);
  const Result sem = run(sh, job, "ps sem");
  EXPECT_EQ(sem.rc, -2);
  EXPECT_EQ(sem.out.substr(0, sem.out.find('\n')), "Usage: ps [tsk|sem|flg|dtq|mbx|mtx|mpf|mpl|cyc|alm]");
  EXPECT_EQ(run(sh, job, "ps a b").rc, -1);
}

struct ErCase {
  std::string line;
  std::string out;
  int rc;
};

TEST(ShellTasks, KillSuspendResumeAnswerTheKernelsCodes) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  const ID dormant = task_in_state(sh, 0x10);
  ASSERT_NE(dormant, 0);
  const std::string d = std::to_string(dormant);
  // A job in the background for the calls that succeed.
  sh.line("sleep 1000 &");
  ID bg = 0;
  sh.on_task([&] {
    for (qovsh_env* e = qovsh_job_list(); e; e = e->next)
      if (e->argc > 0 && std::string(e->argv[0]) == "sleep") bg = e->tid;
  });
  ASSERT_GT(bg, 0);
  const std::string b = std::to_string(bg);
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
  EXPECT_TRUE(std::regex_search(t.out, std::regex(R"(\nreal       0m 2\.[01]\d\ds\nuser       0m[ 0-9]\d\.\d{3}s\n)")))
      << t.out;
  const Result nf = run(sh, job, "time nosuchcmd");
  EXPECT_EQ(nf.rc, 0);
  EXPECT_NE(nf.out.find("\nreal"), std::string::npos) << nf.out;
  EXPECT_EQ(run(sh, job, "time").rc, -1);

  EXPECT_EQ(run(sh, job, "mesg rtos on").out.substr(0, 18), "rtos mesg enabled\n");
  EXPECT_EQ(run(sh, job, "mesg dsp off").out, "rtos mesg enabled\ndsp mesg disabled\n");
  EXPECT_EQ(run(sh, job, "mesg dsp on").out, "rtos mesg enabled\ndsp mesg enabled\n");
  EXPECT_EQ(run(sh, job, "mesg rtos off").out, "rtos mesg disabled\ndsp mesg enabled\n");
  EXPECT_EQ(run(sh, job, "mesg").out, "rtos mesg disabled\ndsp mesg enabled\n");
  EXPECT_EQ(run(sh, job, "mesg dsp maybe").rc, -3);
  EXPECT_EQ(run(sh, job, "mesg uart on").rc, -2);
  EXPECT_EQ(run(sh, job, "mesg rtos").rc, -1);

  const Result s = run(sh, job, "sysmon stat");
  EXPECT_EQ(s.rc, 0);
  EXPECT_EQ(s.out.substr(0, 8), "SYSMON:\n");
  EXPECT_NE(s.out.find("dogs: # active enabled   barks       ms   ticks\n      0"), std::string::npos)
      << s.out;
  EXPECT_NE(s.out.find("\n      9"), std::string::npos) << s.out;
  EXPECT_EQ(run(sh, job, "sysmon").out, "usage: sysmon [enable|disable|stat]\n");
}

TEST(ShellTasks, TheTestCommand) {
  for (const bool disabled : {false, true}) {
    Shell sh(std::string(sim::DEFAULT_CMDLINE) + (disabled ? " test=disable" : ""));
    ASSERT_TRUE(sh.booted());
    Job job;
    const Result list = run(sh, job, "t");
    EXPECT_EQ(list.rc, 0);
    EXPECT_EQ(list.out.rfind("supported test commands:\n", 0), 0u) << list.out;
    EXPECT_EQ(list.out.find("\timg\n") != std::string::npos, !disabled) << list.out;
    const Result help = run(sh, job, "t help extra");
    EXPECT_EQ(help.rc, 0);
    if (!disabled) {
      EXPECT_EQ(help.out, "The 't' command is a collection of unit tests.\n");
    }
    for (const char* l : {"t nosuch", "t iavinfo", "t img"}) {
      const Result r = run(sh, job, l);
      EXPECT_EQ(r.rc, 0) << l;
      EXPECT_EQ(r.out, std::string(l + 2) + ": test command not found!\n") << l;
    }
  }
}

}  // namespace
