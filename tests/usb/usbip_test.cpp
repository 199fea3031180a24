// The board's USB/IP server judged by the hosts on the far side of the cable: a user-space
// USB/IP host (usbip_client.py) speaking the wire protocol over 127.0.0.1 (device list, import,
// enumeration, the simple class's loop-back, halts, refused requests, an unlink, a host that
// vanishes mid-transfer), and the Linux kernel's own host stack through usbip attach, lsusb and a
// libusb loop-back: this machine's kernel where it can load vhci-hcd (kernel_host.sh), else a
// Debian kernel under QEMU (qemu_host.sh). The user-space host has no time-outs of its own, so
// its board runs in virtual time; the kernel's are in wall-clock time, so its board is paced.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "key_input.h"
#include "mw/dspusb.h"
#include "sim/cpu.h"
#include "sim/usbip.h"
#include "usb/udc.h"
#include "usb/usb_class.h"
#include "usb_rig.h"

extern char** environ;

namespace {

using drv::B;

const std::string DIR = CARDV_SOURCE_DIR "/tests/usb/";

// The simple class up, the server listening; runs `argv` + the port (+ `extra`) until it ends
// and answers its exit status. With `switch_on_import` N, three seconds after the host's Nth
// import the firmware stops the class and starts it again, as a class switch does.
int serve(std::vector<std::string> argv, const std::vector<std::string>& extra, bool paced,
          unsigned switch_on_import = 0) {
  int status = -1;
  drv::run(
      [&] {
        usbrig::cable_in();
        ASSERT_EQ(mw_usb_start_simple_class(), 0);
        ASSERT_EQ(mw_usb_get_class(), 5u);
        dly_tsk(2);
        sim::UsbIpServer server(B().udc);
        ASSERT_TRUE(server.listen(0));
        server.start();
        if (paced) sim::cpu().set_realtime(true);
        argv.push_back(std::to_string(server.port()));
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
        unsigned imports = 0, countdown = 0;
        bool was_imported = false;
        while (waitpid(pid, &status, WNOHANG) == 0) {
          dly_tsk(5);
          const bool now = server.imported();
          if (now && !was_imported && ++imports == switch_on_import) countdown = 600;
          was_imported = now;
          if (countdown > 0 && --countdown == 0) {
            EXPECT_EQ(mw_usb_stop_class(), 0);
            dly_tsk(100);
            EXPECT_EQ(mw_usb_start_simple_class(), 0);
          }
        }
        sim::cpu().set_realtime(false);
        usb_dev_shutdown();
      },
      3600 * sim::NS_PER_S);
  return status;
}

TEST(UsbIp, UserSpaceHostEnumeratesAndLoopsBackThroughTheServer) {
  const int status = serve({"python3", DIR + "usbip_client.py"}, {}, false);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the client's failures are printed above";
}

// A kernel host script: skipped with its reason when `--check` says this machine cannot run it,
// else run against the paced board with the vendor id and the libusb loop-back program; the
// firmware switches its class under the host's third import.
void kernel_host(const char* script) {
  const std::string check = "sh " + DIR + script + " --check";
  FILE* p = popen(check.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {};
  const bool said = std::fgets(line, sizeof line, p) != nullptr;
  const int rc = pclose(p);
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) GTEST_SKIP() << (said ? line : "skipped");
  char vid[8];
  std::snprintf(vid, sizeof vid, "%04x", USB_VENDOR_ID);
  const int status = serve({"sh", DIR + script}, {vid, CARDV_LIBUSB_LOOP}, true, 3);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the script's failures are printed above";
}

TEST(UsbIp, KernelHostListsTheSimpleClass) { kernel_host("kernel_host.sh"); }

// Where this machine's kernel cannot load vhci-hcd, a Debian kernel under QEMU does it.
TEST(UsbIp, QemuGuestKernelListsAndLoopsBackTheSimpleClass) { kernel_host("qemu_host.sh"); }

}  // namespace
