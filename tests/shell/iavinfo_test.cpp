// The "t" target "iavinfo" on the full image: its usage, the trace switches, the dumps before the
// DSP and its objects exist, and the trace log written to the card, read back with mcopy.
#include <gtest/gtest.h>

#include <string>

#include "dsp/dsp_cmd.h"
#include "dsp/iav_cmd.h"
#include "dsp/iavobj.h"
#include "host.h"
#include "kernel.h"
#include "printk.h"
#include "shellrig.h"
#include "sysmem.h"
#include "tools.h"

namespace {

using shelltest::Job;
using shelltest::Result;
using shelltest::Shell;

constexpr sim::ns_t MS = sim::NS_PER_MS;

const char USAGE[] =
    "Usage: iavinfo [info] op\n"
    "\tvalid ops:\n"
    "\tvid_enc - information of video encode object\n"
    "\tvid_dec - information of video decode object\n"
    "\taud_enc - information of audio encode object\n"
    "\taud_dec - information of audio decode object\n"
    "\tpic_enc - information of picture encode object\n"
    "\tpic_dec - information of picture decode object\n"
    "\traw_enc - information of raw encode object\n"
    "\tdsp_info- dsp init data\n"
    "\tdsp_ver- dsp ucode version\n"
    "\tdsp_msg - dsp message\n"
    "\tvout_info - vout dsp data\n"
    "\tdsp_cmd [on/off]  - enable/disable dsp command message\n"
    "\tidsp_cmd [on/off] - enable/disable idsp command message\n"
    "\tvdsp [on/off] - enable/disable vdsp message\n"
    "\tcmd_dbg [on/off] - enable/disable command debug message\n"
    "\tiavmsginit - init iav dump message\n"
    "\tiav_dump [path_file_name] - dump iav debug message to file\n";

struct Seen {
  std::string out;  // the job's output (the usage)
  std::string con;  // what the firmware printed meanwhile (the log tap), without carriage returns
};

Seen iav(Shell& sh, Job& job, const std::string& args) {
  const size_t from = sh.board().log_tap().size();
  const Result r = shelltest::run(sh, job, "t iavinfo" + (args.empty() ? "" : " " + args));
  EXPECT_EQ(r.rc, 0) << args;
  sh.run_for(200 * MS);
  std::string con;
  for (char c : sh.board().log_tap().substr(from))
    if (c != '\r') con += c;
  return {r.out, con};
}

bool has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

std::string volume() { return shelltest::mtools_volume(shelltest::card_image()); }

// The card's file, read with mcopy; nullopt-like "missing" flag when mcopy finds none.
struct CardFile {
  bool found;
  std::string data;
};
CardFile mcopy_out(const std::string& name) {
  fstest::TempDir dir;
  const std::string f = dir.file("got");
  const fstest::Cmd r =
      fstest::run("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + volume() + " '::" + name + "' '" + f + "'");
  if (r.rc != 0) return {false, ""};
  const auto bytes = hosttest::read_file(f);
  return {true, std::string(bytes.begin(), bytes.end())};
}

uint32_t nc_free() {
  T_RMPL r{};
  ref_mpl(NC_HEAP_MPLID, &r);
  return r.fmplsz;
}

TEST(ShellIavinfo, UsageSwitchesAndDumpsBeforeTheDsp) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  // Usage: no op, an unknown op, a switch without its word or with another word.
  for (const char* args : {"", "nosuch", "vdsp", "vdsp maybe", "dsp_cmd ON"}) {
    const Seen s = iav(sh, job, args);
    EXPECT_EQ(s.out, USAGE) << args;
  }
  bool off = false;
  ASSERT_TRUE(sh.on_task([&] {
    off = !iav_vdsp_log_on() && !iav_cmd_dbg_on() && !iav_dsp_cmd_log_on() &&
          !dsp_cmd_state_get()->idsp_cmd_log;
  }));
  EXPECT_TRUE(off) << "a refused word changes nothing";
  // Each switch on its own.
  for (const char* args : {"vdsp on", "cmd_dbg on", "dsp_cmd on", "idsp_cmd on"})
    EXPECT_EQ(iav(sh, job, args).out, "") << args;
  int state[4] = {};
  auto read_switches = [&] {
    state[0] = iav_vdsp_log_on();
    state[1] = iav_cmd_dbg_on();
    state[2] = iav_dsp_cmd_log_on();
    state[3] = static_cast<int>(dsp_cmd_state_get()->idsp_cmd_log);
  };
  ASSERT_TRUE(sh.on_task(read_switches));
  EXPECT_EQ((std::vector<int>{state, state + 4}), (std::vector<int>{1, 1, 1, 1}));
  iav(sh, job, "vdsp off");
  iav(sh, job, "idsp_cmd off");
  ASSERT_TRUE(sh.on_task(read_switches));
  EXPECT_EQ((std::vector<int>{state, state + 4}), (std::vector<int>{0, 1, 1, 0}));
  iav(sh, job, "cmd_dbg off");
  iav(sh, job, "dsp_cmd off");

  // Nothing registered and the DSP not booted.
  EXPECT_TRUE(has(iav(sh, job, "vid_enc").con, "ERR: iavobj not exist\n"));
  EXPECT_TRUE(has(iav(sh, job, "raw_enc").con, "ERR: iavobj not exist\n"));
  EXPECT_TRUE(has(iav(sh, job, "dsp_msg").con, "DSP is UNKNOWN mode\n"));
  EXPECT_TRUE(has(iav(sh, job, "dsp_ver").con, "u_code version = "));
  EXPECT_TRUE(has(iav(sh, job, "vout1_info").con, "VOUT1 dsp data: \nformat \t\t\t= "));
  EXPECT_TRUE(has(iav(sh, job, "def_cmd").con, "Total 0 commands in default command queue.\n"));
  const std::string info = iav(sh, job, "dsp_info").con;
  EXPECT_TRUE(has(info, "Dsp init info: \n")) << info;
  EXPECT_TRUE(has(info, "operation_mode \t\t= ENCODE_MODE\n")) << info;

  // An audio decode object: its dump says the unsaved size is no decoder's.
  uint32_t id = 0;
  ASSERT_TRUE(sh.on_task([&] {
    id = iavobj_create(0x8000, 0x400);
    iavobj_set_obj_mode(IAV_OBJ_AUDIO_DEC, id);
  }));
  ASSERT_NE(id, 0u);
  const std::string dec = iav(sh, job, "aud_dec").con;
  EXPECT_TRUE(has(dec, "Bit buf len   \t= 0x8000\n"
                       "Bit buf base  \t= 0x")) << dec;
  EXPECT_TRUE(has(dec, "ERR: check unsaved encoded data size API\n"
                       "Unsaved_encoded_data_size = 0xffffffff\n"
                       "Desc buf len  \t= 0x400\n")) << dec;
  EXPECT_TRUE(has(iav(sh, job, "vid_dec").con, "ERR: iavobj not exist\n"));
}

// A log written past its end is saved oldest byte first, 15360 bytes; a fresh log has nothing to
// save and makes no file; setting the log up again takes no more memory.
TEST(ShellIavinfo, TheTraceLogToTheCard) {
  std::string written;
  {
    Shell sh;
    ASSERT_TRUE(sh.booted());
    Job job;
    uint32_t free_before = 0, free_after = 0;
    ASSERT_TRUE(sh.on_task([&] { free_before = nc_free(); }));
    for (int i = 0; i < 3; ++i) iav(sh, job, "iavmsginit");
    ASSERT_TRUE(sh.on_task([&] { free_after = nc_free(); }));
    EXPECT_EQ(free_after, free_before) << "the log's buffer is given back or reused";
    EXPECT_TRUE(has(iav(sh, job, "iav_dump d:\\empty.log").con, "no iav msg to dump\n"));
    EXPECT_TRUE(has(iav(sh, job, "iav_dump").con, "no path_file_name\n"));
    ASSERT_TRUE(sh.on_task([&] {
      for (int i = 0; i < 2000; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "line %04d", i);
        iav_cmd_trace(1, 0, "%s", line);
        written += std::string(line) + "\n";
      }
    }));
    ASSERT_GT(written.size(), IAV_MSG_SIZE);
    const std::string z = iav(sh, job, "iav_dump z:\\iav.log").con;
    EXPECT_TRUE(has(z, "z:\\iav.log file open failed\n")) << z;
    EXPECT_TRUE(has(iav(sh, job, "iav_dump d:\\iav.log").con, "iav msg d:\\iav.log dump ok\n"));
    sh.unmount();
  }
  const CardFile f = mcopy_out("iav.log");
  ASSERT_TRUE(f.found);
  EXPECT_EQ(f.data.size(), IAV_MSG_SIZE);
  EXPECT_EQ(f.data, written.substr(written.size() - IAV_MSG_SIZE));
  EXPECT_FALSE(mcopy_out("empty.log").found);
  EXPECT_EQ(shelltest::fsck_card(shelltest::card_image()), "");
}

// A card with no room left: the log is not reported as saved.
TEST(ShellIavinfo, AFullCardIsNoSavedLog) {
  const std::string& img = shelltest::small_card_image();
  const std::string vol = shelltest::mtools_volume(img);
  const std::string dir = fstest::must("MTOOLS_SKIP_CHECK=1 mdir -i " + vol + " ::");
  const size_t at = dir.rfind(" bytes free");
  ASSERT_NE(at, std::string::npos) << dir;
  std::string digits;
  for (size_t i = dir.rfind('\n', at) + 1; i < at; ++i)
    if (dir[i] >= '0' && dir[i] <= '9') digits += dir[i];
  const uint64_t free_bytes = std::stoull(digits);
  {
    fstest::TempDir tmp;
    const std::string f = tmp.file("fill");
    fstest::must("truncate -s " + std::to_string(free_bytes) + " '" + f + "'");
    fstest::must("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + vol + " '" + f + "' ::/FILL.BIN");
  }
  {
    Shell sh(sim::DEFAULT_CMDLINE, img);
    ASSERT_TRUE(sh.booted());
    Job job;
    ASSERT_TRUE(sh.on_task([] {
      iav_msg_mem_init();
      iav_cmd_trace(1, 0, "a line that finds no room");
    }));
    const std::string con = iav(sh, job, "iav_dump d:\\full.log").con;
    EXPECT_TRUE(has(con, "iav msg d:\\full.log dump failed, 0 of 26 bytes written\n")) << con;
    EXPECT_FALSE(has(con, "dump ok")) << con;
    sh.unmount();
  }
  EXPECT_EQ(shelltest::fsck_card(img), "");
}

// Without the interface's start the log has no buffer until "iavmsginit" gives it one.
TEST(ShellIavinfo, TheTraceLogBeforeItsSetUp) {
  {
    Shell sh(std::string(sim::DEFAULT_CMDLINE) + " iav=disable");
    ASSERT_TRUE(sh.booted());
    Job job;
    EXPECT_TRUE(has(iav(sh, job, "iav_dump d:\\none.log").con, "iav_dump not enabled\n"));
    iav(sh, job, "iavmsginit");
    ASSERT_TRUE(sh.on_task([] { iav_cmd_trace(1, 0, "after init"); }));
    EXPECT_TRUE(has(iav(sh, job, "iav_dump d:\\some.log").con, "iav msg d:\\some.log dump ok\n"));
    sh.unmount();
  }
  EXPECT_FALSE(mcopy_out("none.log").found);
  EXPECT_EQ(mcopy_out("some.log").data, "after init\n");
}

}  // namespace
