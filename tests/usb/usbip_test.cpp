// The board's USB/IP server judged by a user-space USB/IP host (usbip_client.py) speaking the
// wire protocol over 127.0.0.1: device list, import, enumeration, the simple class's loop-back,
// halts, refused requests, an unlink, and a host that vanishes mid-transfer. The board runs in
// virtual time; the client has no time-outs of its own.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "key_input.h"
#include "sim/usbip.h"
#include "usb/udc.h"
#include "usb/usb_class.h"
#include "usb_rig.h"

extern char** environ;

namespace {

using drv::B;

TEST(UsbIp, UserSpaceHostEnumeratesAndLoopsBackThroughTheServer) {
  int status = -1;
  const ktest::Result res = drv::run(
      [&] {
        input::system_up();
        udc_install_links();
        usb_hmi_init();
        B().inputs.usb_cable(true);
        ASSERT_EQ(usb_class_init(5), 0);
        dly_tsk(2);
        sim::UsbIpServer server(B().udc);
        ASSERT_TRUE(server.listen(0));
        server.start();
        const std::string port = std::to_string(server.port());
        const std::string script = CARDV_SOURCE_DIR "/tests/usb/usbip_client.py";
        char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                        const_cast<char*>(port.c_str()), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawnp(&pid, "python3", nullptr, nullptr, argv, environ), 0);
        while (waitpid(pid, &status, WNOHANG) == 0) dly_tsk(5);
        usb_dev_shutdown();
      },
      3600 * sim::NS_PER_S);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the client's failures are printed above";
}

}  // namespace
