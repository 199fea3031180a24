// The board's USB/IP server judged by the hosts on the far side of the cable: a user-space
// USB/IP host (usbip_client.py) speaking the wire protocol over 127.0.0.1 (device list, import,
// enumeration, the simple class's loop-back, halts, refused requests, an unlink, a host that
// vanishes mid-transfer), and the Linux kernel's own host stack through usbip attach, lsusb and a
// libusb loop-back: this machine's kernel where it can load vhci-hcd (kernel_host.sh), else a
// Debian kernel under QEMU (qemu_host.sh). The user-space host has no time-outs of its own, so
// its board runs in virtual time; the kernel's are in wall-clock time, so its board is paced.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A listening socket on 127.0.0.1 through which a host script says it has seen the device: each
// connection made to it is one word, taken and closed at once.
struct Signal {
  int fd = -1;
  uint16_t port = 0;
  Signal() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  ~Signal() {
    if (fd >= 0) ::close(fd);
  }
  // Whether a word came since the last look.
  bool heard() {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }
};

// The simple class up, the server listening; runs `argv` + the port (+ `extra`) until it ends
// and answers its exit status. With `switch_signal`, the firmware stops the class and starts it
// again, as a class switch does, whenever the host says so through it: the host has seen the
// device first, however long a loaded machine made it take.
int serve(std::vector<std::string> argv, const std::vector<std::string>& extra, bool paced,
          Signal* switch_signal = nullptr) {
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
        // Unpaced, the board's time waits for the host whenever it owes the next request; its
        // end (the process's descriptor) wakes it too.
        const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (!paced) server.hold(true, {ended});
        while (waitpid(pid, &status, WNOHANG) == 0) {
          dly_tsk(5);
          if (switch_signal && switch_signal->heard()) {
            EXPECT_EQ(mw_usb_stop_class(), 0);
            dly_tsk(100);
            EXPECT_EQ(mw_usb_start_simple_class(), 0);
          }
        }
        server.hold(false);
        if (ended >= 0) close(ended);
        sim::cpu().set_realtime(false);
        usb_dev_shutdown();
      },
      3600 * sim::NS_PER_S);
  return status;
}

TEST(UsbIp, UserSpaceHostEnumeratesAndLoopsBackThroughTheServer) {
  const int status = serve({PYTHON3, DIR + "usbip_client.py"}, {}, false);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the client's failures are printed above";
}

// A kernel host script: skipped with its reason when `--check` says this machine cannot run it,
// else run against the paced board with the vendor id, the libusb loop-back program and the port
// on which the host asks for the class switch (under its third import, once it has seen it).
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
  Signal sig;
  ASSERT_NE(sig.port, 0) << "a socket for the host's word";
  const int status =
      serve({"sh", DIR + script}, {vid, CARDV_LIBUSB_LOOP, std::to_string(sig.port)}, true, &sig);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the script's failures are printed above";
}

TEST(UsbIp, KernelHostListsTheSimpleClass) { kernel_host("kernel_host.sh"); }

// Where this machine's kernel cannot load vhci-hcd, a Debian kernel under QEMU does it.
TEST(UsbIp, QemuGuestKernelListsAndLoopsBackTheSimpleClass) { kernel_host("qemu_host.sh"); }

}  // namespace
