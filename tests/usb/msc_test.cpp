// The recorder as a card reader: the full firmware with a card in slot 0 starts the mass-storage
// class through the middleware, and the user-space USB/IP host's BOT/SCSI initiator
// (msc_client.py) judges it over the board's USB/IP server: the command table, hostile CBWs with
// reset recovery, the card read whole and compared with its image, a FAT tree written through
// WRITE(10) and then judged on the card image by fsck.fat and mtools, and the camera's file
// system getting the card back when the class stops. The mount table's rules run on the board.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "ff.h"
#include "mw/dspusb.h"
#include "mwrig.h"
#include "scm.h"
#include "sim/board.h"
#include "sim/usbip.h"
#include "tools.h"
#include "usb/msc.h"
#include "usb/usb_stack.h"

extern char** environ;

namespace {

const std::string DIR = CARDV_SOURCE_DIR "/tests/usb/";
constexpr uint64_t CARD = 40 * mwrig::MiB;

// The class up on the card's task, the server listening; runs the initiator's check until it
// ends; its exit status.
int serve(mwrig::CardRig& card, const std::string& check) {
  int status = -1;
  sim::Board& b = card.rig->board();
  b.inputs.usb_cable(true);
  EXPECT_TRUE(card.rig->on_task(
      [&] {
        dly_tsk(50);
        ASSERT_EQ(mw_usb_start_msc_class(), 0);
        ASSERT_EQ(mw_usb_get_class(), 1u);
        dly_tsk(2);
        sim::UsbIpServer server(b.udc);
        ASSERT_TRUE(server.listen(0));
        server.start();
        std::vector<std::string> argv = {"python3", DIR + "msc_client.py",
                                         std::to_string(server.port()), check, card.img,
                                         card.dir.path};
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
        while (waitpid(pid, &status, WNOHANG) == 0) dly_tsk(5);
        EXPECT_EQ(mw_usb_stop_class(), 0);
      },
      3600 * sim::NS_PER_S));
  return status;
}

TEST(Msc, UserSpaceHostRunsTheCommandTableAndHostileCbws) {
  mwrig::CardRig card(CARD);
  const int status = serve(card, "table");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the initiator's failures are printed above";
}

TEST(Msc, APcWritesAFatTreeThatTheCardAndTheCameraKeep) {
  mwrig::CardRig card(CARD);
  const int status = serve(card, "fat");
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the initiator's failures are printed above";
  // After the class stopped the camera has its card again and reads what the PC wrote.
  std::vector<uint8_t> big;
  int found = -1;
  ASSERT_TRUE(card.rig->on_task([&] {
    FF_STAT st{};
    found = ff_fstat(mwrig::W(u"D:\\PC\\TREE\\S7.TXT"), &st);
  }));
  EXPECT_EQ(found, 0);
  card.rig->unmount();
  card.rig.reset();
  EXPECT_EQ(mwrig::fsck(card.img), "");
  EXPECT_EQ(mwrig::mcopy(card.img, "PC/BIG.BIN").size(), 3u * 1024 * 1024 + 123);
}

}  // namespace
