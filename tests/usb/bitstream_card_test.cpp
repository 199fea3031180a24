// The bit-stream class between the PC's folder and the camera's card: a file the PC serves is
// read through usbfile_ and written onto the card, the card's copy read back and written to the
// PC. The card is judged with fsck.fat and mtools, the PC's folder byte for byte.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ff.h"
#include "hmi.h"
#include "host.h"
#include "mw/dspusb.h"
#include "mwrig.h"
#include "sim/board.h"
#include "sim/usbip.h"
#include "sysmem.h"
#include "usb/bitstream.h"

// Sends 20000 random bytes from a host folder over USB to the card and back again, so that both
// copies can be compared with the original. The test body is a camera task, and a child process
// plays the PC, connected through the simulated controller's USB/IP server. The counts leave the
// task in captured variables and are judged after it ends.
extern char** environ;

TEST(BitStreamCard, PcFileToTheCardAndTheCardsCopyBack) {
  mwrig::CardRig card(40 * mwrig::MiB);
  const std::vector<uint8_t> pc = mwrig::random_bytes(20000, 7);
  hosttest::TempDir folder;
  hosttest::write_file(folder.file("pc.bin"), pc);
  // Not the status of a normal exit, so the WIFEXITED check fails if the child was never reaped.
  int status = -1;
  int32_t size = 0, read = 0, wrote = 0;
  sim::Board& b = card.rig->board();
  b.inputs.usb_cable(true);
  EXPECT_TRUE(card.rig->on_task(
      [&] {
        dly_tsk(50);
        ASSERT_EQ(mw_usb_start_bitstream_class(), 0);
        dly_tsk(2);
        sim::UsbIpServer server(b.udc);
        // Port 0 lets the system choose a free port, which the child then gets as an argument.
        ASSERT_TRUE(server.listen(0));
        server.start();
        std::vector<std::string> argv = {PYTHON3, CARDV_SOURCE_DIR "/tests/usb/pc_tools.py",
                                         std::to_string(server.port()), "files", folder.path};
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
        // A pidfd becomes readable when its process ends, so the exit can be waited for like
        // input.
        const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        server.hold(true, {ended});
        // The host starts the device's requests with its SET key.
        for (bool key = false; !key && waitpid(pid, &status, WNOHANG) == 0;) {
          HMI_MSG m = 0;
          // The loop also ends if the child exits early, so a failed PC side cannot hang the test.
          key = hmi_trcv_msg(&m, 5) == E_OK && m == 0x00040002;
        }
        void* al = nullptr;
        void* raw = nullptr;
        ASSERT_EQ(get_align_buf(&al, &raw, 32768, 32, 1), 0);
        auto* buf = static_cast<uint8_t*>(al);
        const int32_t in = usbfile_open("pc.bin", "r");
        size = usbfile_size(in);
        read = usbfile_read(buf, 32768, in);
        usbfile_close(in);
        FF_FILE* f = ff_fopen(mwrig::W(u"D:\\PCIN.BIN"), mwrig::W(u"w"));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(ff_fwrite(buf, 1, static_cast<uint32_t>(read), f), static_cast<uint32_t>(read));
        ff_fclose(f);
        // Clears the buffer so that what is sent back can only have come from the card.
        std::fill(buf, buf + 32768, 0);
        f = ff_fopen(mwrig::W(u"D:\\PCIN.BIN"), mwrig::W(u"r"));
        ASSERT_NE(f, nullptr);
        const uint32_t back = ff_fread(buf, 1, 32768, f);
        ff_fclose(f);
        const int32_t out = usbfile_open("card.bin", "w");
        wrote = usbfile_write(buf, back, out);
        usbfile_close(out);
        usbfile_open("quit", "q");
        while (waitpid(pid, &status, WNOHANG) == 0) dly_tsk(5);
        server.hold(false);
        if (ended >= 0) close(ended);
        // The raw pointer is released, not the aligned one that was used.
        rel_align_buf(raw, 1);
        EXPECT_EQ(mw_usb_stop_class(), 0);
      },
      600 * sim::NS_PER_S));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(size, 20000);
  EXPECT_EQ(read, 20000);
  EXPECT_EQ(wrote, 20000);
  // The board has to be gone before outside tools judge the card image.
  card.rig.reset();
  EXPECT_EQ(mwrig::fsck(card.img), "");
  EXPECT_TRUE(mwrig::mcopy(card.img, "PCIN.BIN") == pc);
  EXPECT_TRUE(hosttest::read_file(folder.file("card.bin")) == pc);
}
