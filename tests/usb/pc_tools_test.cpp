// The PC tools' side of the cable: pc_tools.py, a host on the user-space USB/IP client, drives the
// web camera's extension units, the isochronous test class, the image-tuning class and the
// bit-stream file server; the board's side is judged here (state, console, posted messages,
// memory and the files in the host folder). The board runs in virtual time, held while the host
// owes the next request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "hmi.h"
#include "host.h"
#include "mw/dspusb.h"
#include "printk.h"
#include "sim/cpu.h"
#include "sim/usbip.h"
#include "usb/aaa.h"
#include "usb/bitstream.h"
#include "usb/uavc.h"
#include "usb/usb_class.h"
#include "usb/usb_stack.h"
#include "usb_rig.h"

extern char** environ;

namespace pctools {

using drv::B;

const std::string PC_TOOL = CARDV_SOURCE_DIR "/tests/usb/pc_tools.py";

struct ToolRun {
  int status = -1;
  std::string console;
  std::vector<uint32_t> msgs;
  bool saw(uint32_t m) const { return std::find(msgs.begin(), msgs.end(), m) != msgs.end(); }
  bool said(const std::string& line) const { return console.find(line) != std::string::npos; }
};

// Starts the class, serves it to `pc_tools.py PORT check args...`, runs `board` (in the board's
// task, while the host runs) and keeps the HMI messages until the host ends.
ToolRun serve_tool(int32_t (*start)(), const std::string& check, std::function<std::vector<std::string>()> args,
          std::function<void()> board = {}, std::function<void()> before = {}) {
  ToolRun run;
  const ktest::Result r = drv::run(
      [&] {
        usbrig::cable_in();
        if (before) before();
        ASSERT_EQ(start(), 0);
        dly_tsk(2);
        sim::UsbIpServer server(B().udc);
        ASSERT_TRUE(server.listen(0));
        server.start();
        std::vector<std::string> argv = {PYTHON3, PC_TOOL, std::to_string(server.port()), check};
        for (const std::string& a : args()) argv.push_back(a);
        std::vector<char*> cargs;
        for (std::string& a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawnp(&pid, cargs[0], nullptr, nullptr, cargs.data(), environ), 0);
        const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        server.hold(true, {ended});
        if (board) {
          // The device side asks once the host has configured the device.
          // The device side asks once the host has said so with its SET key.
          while (!run.saw(0x00040002) && waitpid(pid, &run.status, WNOHANG) == 0) {
            HMI_MSG m = 0;
            if (hmi_trcv_msg(&m, 5) == E_OK) run.msgs.push_back(m);
          }
          if (!run.saw(0x00040002)) return;
          board();
        }
        auto drain = [&] {
          HMI_MSG m = 0;
          while (hmi_trcv_msg(&m, 0) == E_OK) run.msgs.push_back(m);
        };
        while (waitpid(pid, &run.status, WNOHANG) == 0) {
          drain();
          dly_tsk(5);
        }
        drain();
        server.hold(false);
        if (ended >= 0) close(ended);
        usb_dev_shutdown();
      },
      3600 * sim::NS_PER_S);
  run.console = r.console + r.tap;
  if (::testing::Test::HasFailure() || !WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0)
    std::fprintf(stderr, "%s\n", run.console.c_str());
  return run;
}

void expect_clean(const ToolRun& r) {
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << "the host's failures are printed above";
}

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%X", v);
  return b;
}

TEST(PcTools, ExtensionUnitsAnswerStoreAndPostThroughAUserSpaceHost) {
  uint8_t* mem = nullptr;
  const uint32_t word = 0x5A17C0DE;
  const ToolRun r = serve_tool(
      mw_usb_start_video_class, "xu",
      [&] {
        return std::vector<std::string>{hex(dram_phys(mem)), hex(word), hex(dram_phys(mem + 16))};
      },
      {},
      [&] {
        uavc_select_uvc();
        mem = usbrig::dram_buf(64);
        std::memset(mem, 0x11, 64);
        std::memcpy(mem, &word, 4);
      });
  expect_clean(r);
  // Clamps and their lines; the messages each change posted.
  for (const char* line :
       {"mjpeg quality(5) < 10, set to 10.", "mjpeg quality(150) > 100, set to 100.",
        "white balance shift(40) > 32, set to 32.", "xu_encode_size(): unsupported vin device 1.",
        "set h264 size to 3, mjpeg size to 5.", "[Warning] USB host expects data(12) more than device(8).",
        "xu_gamma_curve(): length should be 1540, not 516.", "USB host expects no data in.",
        "outside DRAM", "uvc_xu_video_system(): wLength should be 4, not 2."})
    EXPECT_TRUE(r.said(line)) << line;
  for (uint32_t code : {0x1Fu, 0x0Eu, 0x12u, 0x04u, 0x1Bu, 0x31u, 0x27u, 0x35u, 0x14u, 0x03u, 0x01u})
    EXPECT_TRUE(r.saw(UAVC_MSG + code)) << std::hex << code;
  EXPECT_FALSE(r.saw(UAVC_MSG + 0x36)) << "no result was ready";
  EXPECT_EQ(uavc_get_mjpeg_quality(), 50u) << "wLength 0";
  EXPECT_EQ(uavc_get_brightness(), -256);
  EXPECT_EQ(uavc_get_wb_shift(), 16);
  // Selector 56 wrote 16 bits of DRAM and nothing around them.
  uint32_t after = 0;
  std::memcpy(&after, mem + 16, 4);
  EXPECT_EQ(after, 0x1111CAFEu);
  // The UVC unit's maximum of selector 4 started the camera for the host.
  EXPECT_EQ(uavc_get_enc_size(), 7u);
  EXPECT_EQ(uavc_get_xu8(), 1u);
}

TEST(PcTools, IsochronousClassStreamsTheCountingPatternAtEachAlternate) {
  const ToolRun r = serve_tool([] { return usb_class_init(8); }, "iso", [] { return std::vector<std::string>{}; });
  expect_clean(r);
  for (const char* line : {"Select alt = 0x1", "Select alt = 0x2", "Select alt = 0x0"})
    EXPECT_TRUE(r.said(line)) << line;
}

// The pipeline's side of the tuning tool as a table of tool_records: what a setter stores its getter
// answers; the lens has no service.
struct ToolRecords {
  std::map<uint32_t, std::vector<uint8_t>> rec;
};
ToolRecords tool_records;

int32_t rec_get(uint32_t cmd, uint8_t, uint8_t* out, uint32_t len) {
  if (cmd == 0x20B) return -1;
  auto it = tool_records.rec.find(cmd + 1);
  if (it == tool_records.rec.end()) return 0;
  std::memcpy(out, it->second.data(), std::min<size_t>(len, it->second.size()));
  return 0;
}
int32_t rec_set(uint32_t cmd, uint32_t, const uint8_t* in, uint32_t len) {
  tool_records.rec[cmd] = std::vector<uint8_t>(in, in + len);
  return 0;
}
const usb_aaa_services TOOL_SERVICES{rec_get, rec_set, nullptr};

TEST(PcTools, TuningToolAcknowledgesMovesAndAnswersEachCommand) {
  tool_records = {};
  const ToolRun r = serve_tool(mw_usb_start_aaa_class, "aaa", [] { return std::vector<std::string>{}; },
                      {}, [] { usb_aaa_set_services(&TOOL_SERVICES); });
  usb_aaa_set_services(nullptr);
  expect_clean(r);
  EXPECT_TRUE(r.said("[STS_DATA_WRONG_SIZE]id:0x10301 ARM:8 HOST:6"));
  EXPECT_TRUE(r.said("USB Ack failure, ignore command:0x400"));
  EXPECT_TRUE(r.saw(0x12345678));
  EXPECT_EQ(tool_records.rec[0x30B].size(), 1540u);
  EXPECT_EQ(tool_records.rec[0x106].size(), 3785u);
}

// The device's side of the file server: a file written through usbfile_ arrives in the host
// folder byte-exact, one the host holds comes back equal, then "quit" ends the host.
TEST(PcTools, BitStreamClassWritesAndReadsHostFiles) {
  hosttest::TempDir dir;
  const usbrig::Bytes in = usbrig::pattern(5000, 3);
  {
    FILE* f = std::fopen(dir.file("in.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(in.data(), 1, in.size(), f);
    std::fclose(f);
  }
  const usbrig::Bytes out = usbrig::pattern(70000, 9);
  int32_t wrote = 0, size = 0, read = 0, quit = -1;
  std::vector<uint8_t> back;
  const ToolRun r = serve_tool(
      mw_usb_start_bitstream_class, "files", [&] { return std::vector<std::string>{dir.path}; },
      [&] {
        uint8_t* buf = usbrig::dram_buf(static_cast<uint32_t>(out.size()));
        std::memcpy(buf, out.data(), out.size());
        const int32_t fid = usbfile_open("out.bin", "w");
        EXPECT_GT(fid, 0);
        wrote = usbfile_write(buf, static_cast<uint32_t>(out.size()), fid);
        EXPECT_EQ(usbfile_close(fid), 0);
        const int32_t rid = usbfile_open("in.bin", "r");
        EXPECT_GT(rid, 0);
        size = usbfile_size(rid);
        read = usbfile_read(buf, 8192, rid);
        if (read > 0) back.assign(buf, buf + read);
        EXPECT_EQ(usbfile_close(rid), 0);
        quit = usbfile_open("quit", "q");
      });
  expect_clean(r);
  EXPECT_EQ(wrote, 70000);
  EXPECT_EQ(size, 5000);
  EXPECT_EQ(read, 5000);
  EXPECT_TRUE(back == std::vector<uint8_t>(in.begin(), in.end()));
  EXPECT_GT(quit, 0);
  FILE* f = std::fopen(dir.file("out.bin").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> got(out.size() + 1);
  got.resize(std::fread(got.data(), 1, got.size(), f));
  std::fclose(f);
  EXPECT_TRUE(got == std::vector<uint8_t>(out.begin(), out.end()));
  EXPECT_TRUE(r.saw(0x00040001));
  EXPECT_TRUE(r.saw(0x00040002));
  EXPECT_TRUE(r.said("USB emulate set key"));
  EXPECT_TRUE(r.said("[USB_TSK]send filename:out.bin 16"));
  EXPECT_EQ(usb_bitstream_params()[5], 6u);
}

// A host that leaves in the middle of a read: the caller gets an error, not the old state.
TEST(PcTools, BitStreamCallerSeesAnErrorWhenTheHostLeavesMidTransfer) {
  hosttest::TempDir dir;
  {
    FILE* f = std::fopen(dir.file("in.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("some bytes", f);
    std::fclose(f);
  }
  int32_t read = 0;
  const ToolRun r = serve_tool(
      mw_usb_start_bitstream_class, "files-vanish",
      [&] { return std::vector<std::string>{dir.path}; },
      [&] {
        uint8_t* buf = usbrig::dram_buf(512);
        const int32_t rid = usbfile_open("in.bin", "r");
        EXPECT_GT(rid, 0);
        read = usbfile_read(buf, 512, rid);
      });
  expect_clean(r);
  EXPECT_EQ(read, -1);
  EXPECT_TRUE(r.said("fread failed"));
}

// The reboot command: the board resets its chip a second after the block came.
TEST(PcTools, BitStreamRebootCommandResetsTheChip) {
  int status = -1;
  sim::ns_t reset_at = 0, sent_at = 0;
  const ktest::Result r = ktest::run(
      [&] {
        usbrig::cable_in();
        ASSERT_EQ(mw_usb_start_bitstream_class(), 0);
        dly_tsk(2);
        sim::UsbIpServer server(B().udc);
        ASSERT_TRUE(server.listen(0));
        server.start();
        std::vector<std::string> argv = {PYTHON3, PC_TOOL, std::to_string(server.port()), "reboot"};
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
        const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        server.hold(true, {ended});
        while (waitpid(pid, &status, WNOHANG) == 0) dly_tsk(5);
        server.hold(false);
        if (ended >= 0) close(ended);
        sent_at = sim::sched().now();
        // The reset comes while this task waits.
        for (;;) {
          reset_at = sim::sched().now();
          dly_tsk(10);
        }
      },
      60 * sim::NS_PER_S);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(r.stop, sim::Stop::Reset) << sim::stop_name(r.stop);
  EXPECT_NE((r.console + r.tap).find("System rebooting"), std::string::npos);
  EXPECT_GE(reset_at - sent_at + 10 * sim::NS_PER_MS, 900 * sim::NS_PER_MS) << "a second's wait";
}

}  // namespace pctools
