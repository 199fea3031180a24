// The tuning tool on the far side of the cable reaching the running image pipeline: the
// records it writes arrive in the image state through the image manager, the ones it reads come
// from there (the user-space USB/IP host in tests/usb/pc_tools.py, in the board's virtual time).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "image/img_color.h"
#include "image/img_filter.h"
#include "image/img_tables.h"
#include "img_rig.h"
#include "mw/dspusb.h"
#include "sim/usbip.h"
#include "usb/udc.h"
#include "usb/usb_stack.h"

extern char** environ;

TEST(ImgUsbTuning, PcToolReadsAndWritesThePipelinesRecords) {
  int status = -1;
  int16_t black[4] = {};
  gamma_curve gamma{};
  uint8_t adj0 = 0;
  const std::string tap = run_image(
      [&] {
        udc_usb_start();
        ktest::board().inputs.usb_cable(true);
        ASSERT_EQ(mw_usb_start_aaa_class(), 0);
        dly_tsk(2);
        sim::UsbIpServer server(ktest::board().udc);
        ASSERT_TRUE(server.listen(0));
        server.start();
        std::vector<std::string> argv = {PYTHON3, CARDV_SOURCE_DIR "/tests/usb/pc_tools.py",
                                         std::to_string(server.port()), "aaa-pipe"};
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
        img_get_black_level(black);
        img_get_gamma(0, &gamma);
        adj0 = img_adj_rw(0)[0];
        usb_dev_shutdown();
      },
      600 * sim::NS_PER_S);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << tap.substr(tap.size() > 4000 ? tap.size() - 4000 : 0);
  // What the tool wrote last is the pipeline's.
  EXPECT_EQ(black[0], 100);
  EXPECT_EQ(black[3], 103);
  const uint8_t* g = reinterpret_cast<const uint8_t*>(&gamma);
  EXPECT_EQ(g[4], static_cast<uint8_t>(4 * 5 + 1));
  EXPECT_EQ(adj0, 0x5A);
}
