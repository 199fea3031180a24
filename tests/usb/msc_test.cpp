// The recorder as a card reader: the full firmware with a card in slot 0 starts the mass-storage
// class through the middleware, and the user-space USB/IP host's BOT/SCSI initiator
// (msc_client.py) judges it over the board's USB/IP server: the command table, hostile CBWs with
// reset recovery, the card read whole and compared with its image, a FAT tree written through
// WRITE(10) and then judged on the card image by fsck.fat and mtools, and the camera's file
// system getting the card back when the class stops. The mount table's rules run on the board.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ff.h"
#include "mw/dspusb.h"
#include "mwrig.h"
#include "scm.h"
#include "sim/board.h"
#include "sim/cpu.h"
#include "sim/usbip.h"
#include "host.h"
#include "powercut.h"
#include "tools.h"
#include "usb/msc.h"
#include "usb/udf_class.h"
#include "usb/usb_stack.h"

extern char** environ;

namespace {

const std::string DIR = CARDV_SOURCE_DIR "/tests/usb/";
constexpr uint64_t CARD = 40 * mwrig::MiB;

// What the initiator asks of the board through its request pipe (fd 3, answered "ok" on fd 4):
// the card pulled or put back, a unit taken into local use or given back.
void act(sim::Board& b, std::shared_ptr<sim::SdCard>& pulled, const std::string& what) {
  if (what == "eject") {
    pulled = b.sd.eject(0);
  } else if (what == "insert") {
    b.sd.insert(0, pulled);
  } else if (what == "insert protected") {
    // The same card with its write-protect tab moved.
    sim::SdCardConfig cfg = pulled->config();
    cfg.wp_switch = true;
    pulled.reset();
    pulled = sim::SdCard::open(cfg);
    b.sd.insert(0, pulled);
  } else if (what == "unplug") {
    b.inputs.usb_cable(false);
    b.udc.detach();
  } else if (what == "local on") {
    usb_msc_lun_set_local(3, 1);
  } else if (what == "local off") {
    usb_msc_lun_set_local(3, 0);
  } else {
    ADD_FAILURE() << "unknown request " << what;
  }
  // The card manager announces the change, and a card put back is set up first.
  dly_tsk(what.rfind("insert", 0) == 0 ? 3000 : 500);
}

// The class up on the card's task (after `prepare`, which may set the mount table), the server
// listening; runs `argv` + the server's port + `extra` until it ends (its standard output into
// `out` when given); its exit status. A kernel's time-outs are in wall-clock time: `paced` runs
// the board no faster than that.
int serve_cmd(mwrig::CardRig& card, std::vector<std::string> argv,
              const std::vector<std::string>& extra, std::function<void()> prepare = {},
              bool paced = false, const std::string& out = "") {
  int status = -1;
  sim::Board& b = card.rig->board();
  b.inputs.usb_cable(true);
  EXPECT_TRUE(card.rig->on_task(
      [&] {
        dly_tsk(50);
        if (prepare) prepare();
        ASSERT_EQ(mw_usb_start_msc_class(), 0);
        ASSERT_EQ(mw_usb_get_class(), 1u);
        dly_tsk(2);
        sim::UsbIpServer server(b.udc);
        ASSERT_TRUE(server.listen(0));
        server.start();
        argv.push_back(std::to_string(server.port()));
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        int req[2], ack[2];
        ASSERT_EQ(pipe(req), 0);
        ASSERT_EQ(pipe(ack), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, req[1], 3);
        posix_spawn_file_actions_adddup2(&fa, ack[0], 4);
        if (!out.empty())
          posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (paced) sim::cpu().set_realtime(true);
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(req[1]);
        close(ack[0]);
        ASSERT_EQ(rc, 0);
        fcntl(req[0], F_SETFL, O_NONBLOCK);
        // Unpaced, the board's time waits for the initiator whenever it owes the next move; its
        // requests and its end (the process's descriptor) wake it. While the board acts on a
        // request the initiator waits for the board, so the time runs free.
        const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (!paced) server.hold(true, {req[0], ended});
        std::shared_ptr<sim::SdCard> pulled;
        std::string line;
        while (waitpid(pid, &status, WNOHANG) == 0) {
          dly_tsk(5);
          char c = 0;
          while (read(req[0], &c, 1) == 1) {
            if (c != '\n') {
              line += c;
              continue;
            }
            server.hold(false);
            act(b, pulled, line);
            line.clear();
            EXPECT_EQ(write(ack[1], "ok\n", 3), 3);
            if (!paced) server.hold(true, {req[0], ended});
          }
        }
        server.hold(false);
        sim::cpu().set_realtime(false);
        if (ended >= 0) close(ended);
        close(req[0]);
        close(ack[1]);
        EXPECT_EQ(mw_usb_stop_class(), 0);
      },
      3600 * sim::NS_PER_S));
  return status;
}

// The initiator's check `check` (msc_client.py).
int serve(mwrig::CardRig& card, const std::string& check, std::function<void()> prepare = {}) {
  return serve_cmd(card, {PYTHON3, DIR + "msc_client.py"}, {check, card.img, card.dir.path},
                   std::move(prepare));
}

// The frames tshark keeps with a display filter, in order: each one's `fields`, tab-separated.
// One run for every question about a capture: tshark's start costs far more than its pass.
std::vector<std::string> tshark_rows(const std::string& pcap, const std::string& filter,
                                     const std::vector<std::string>& fields) {
  std::string cmd = "tshark -r " + pcap + " -Y '" + filter + "' -T fields";
  for (const std::string& f : fields) cmd += " -e " + f;
  std::vector<std::string> rows;
  std::istringstream in(hosttest::run(cmd + " 2>&1").out);
  // A row has a tab between every two fields; tshark's notes on its standard error have none.
  for (std::string l; std::getline(in, l);)
    if (std::count(l.begin(), l.end(), '\t') + 1 == static_cast<long>(fields.size()))
      rows.push_back(l);
  return rows;
}

TEST(Msc, UserSpaceHostRunsTheCommandTableAndHostileCbws) {
  mwrig::CardRig card(CARD);
  const int status = serve(card, "table");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the initiator's failures are printed above";
  // tshark decodes the bus as mass storage: a CSW for every 31-byte CBW the device took but the
  // four invalid ones (the CBWs sent into the halt were never taken), tags in the CBWs' order,
  // nothing malformed.
  const std::string pcap = card.dir.path + "/bus.pcap";
  ASSERT_TRUE(card.rig->board().udc.write_pcap(pcap));
  std::vector<unsigned long> tags;
  size_t cbws = 0, malformed = 0;
  for (const std::string& row :
       tshark_rows(pcap,
                   "usbms.dCSWSignature || (usb.endpoint_address==0x01 && usb.data_len==31) || "
                   "_ws.malformed",
                   {"_ws.malformed", "usbms.dCSWSignature", "usbms.dCBWTag", "usb.endpoint_address",
                    "usb.data_len"})) {
    std::istringstream in(row);
    std::string bad, csw, tag, ep, len;
    std::getline(in, bad, '\t');
    std::getline(in, csw, '\t');
    std::getline(in, tag, '\t');
    std::getline(in, ep, '\t');
    std::getline(in, len, '\t');
    if (!bad.empty()) ++malformed;
    if (!csw.empty()) tags.push_back(std::stoul(tag, nullptr, 16));
    if (ep == "0x01" && len == "31") ++cbws;
  }
  EXPECT_EQ(malformed, 0u);
  EXPECT_GT(tags.size(), 40u);
  EXPECT_EQ(cbws, tags.size() + 4);
  for (size_t i = 1; i < tags.size(); ++i) EXPECT_LT(tags[i - 1], tags[i]);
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

TEST(Msc, CardEventsAndLocalUseReachThePcAsMediumChanges) {
  mwrig::CardRig card(CARD);
  const int status = serve(card, "events");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the initiator's failures are printed above";
}

TEST(Msc, AWriteProtectedCardRefusesWritesAndStaysUnchanged) {
  mwrig::CardRig card(CARD, "instant", "", true);
  const int status = serve(card, "wp");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the initiator's failures are printed above";
}

TEST(Msc, TwoListedUnitsAreTwoLunsInTheTablesOrder) {
  mwrig::CardRig card(CARD);
  const int status = serve(card, "luns", [] {
    ASSERT_EQ(msc_clear_mount_table(), 0);
    ASSERT_EQ(msc_mount_drive(SCM_DRIVE_SD), 0);
    ASSERT_EQ(msc_mount_drive(SCM_DRIVE_SDIO), 0);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the initiator's failures are printed above";
}

// The bytes the initiator's WRITE(10) number i carries (msc_client.py's write_data).
std::vector<uint8_t> write_data(unsigned i) {
  std::vector<uint8_t> d(8 * 512);
  for (size_t k = 0; k < d.size(); ++k)
    d[k] = static_cast<uint8_t>((i + 1) * 31 + k * 7 + (k >> 9));
  return d;
}

// The tags of the CSWs with status 0 the device has sent so far.
std::set<uint32_t> passed_tags(const sim::Udc& udc) {
  std::set<uint32_t> tags;
  for (const sim::Udc::Transaction& t : udc.log()) {
    const auto& d = t.data;
    if (t.kind == 'I' && t.reply == sim::Udc::Reply::Ack && d.size() == 13 && d[0] == 'U' &&
        d[1] == 'S' && d[2] == 'B' && d[3] == 'S' && d[12] == 0)
      tags.insert(static_cast<uint32_t>(d[4] | d[5] << 8 | d[6] << 16 | d[7] << 24));
  }
  return tags;
}

// A power cut swept over the card's writes of a PC's WRITE(10) sequence: every WRITE(10) whose
// CSW reported success before the power failed is on the card, and the next boot mounts the card
// in the camera (the rig's boot waits for it).
TEST(Msc, APowerCutKeepsEveryWriteThePcSawAcknowledged) {
  mwrig::CardRig card(CARD);
  mwrig::CardSweep sweep(card, 11, 4);
  std::set<uint32_t> acked;
  bool before_cut = false;
  int wrong = 0;
  const powercut::Medium medium{
      sweep.medium.restore,
      [&](int64_t n) {
        sweep.lost = false;
        if (!card.rig) return;
        const uint64_t after = n < 0 ? 0 : static_cast<uint64_t>(4 + n * 11) + 1;
        card.rig->board().sd.card(0)->power_loss_after_writes(after, [&] {
          sweep.lost = true;
          acked = passed_tags(card.rig->board().udc);
          before_cut = true;
        });
      },
      [&] { return sweep.lost; }};
  const powercut::Run run{
      [&] { card.reboot(); },
      [&] {
        before_cut = false;
        acked.clear();
        serve(card, "writes");
        if (!before_cut) acked = passed_tags(card.rig->board().udc);
      },
      [&](int64_t cut) {
        const std::vector<uint8_t> bytes = hosttest::read_file(card.dir.path + "/writes.txt");
        const std::string log(bytes.begin(), bytes.end());
        std::istringstream in(log);
        uint32_t tag = 0, lba = 0, i = 0;
        std::string st;
        unsigned checked = 0;
        while (in >> tag >> lba >> i >> st) {
          if (!acked.count(tag)) continue;
          ++checked;
          std::vector<uint8_t> got(8 * 512);
          FILE* f = std::fopen(card.img.c_str(), "rb");
          ASSERT_TRUE(f);
          std::fseek(f, static_cast<long>(lba) * 512, SEEK_SET);
          EXPECT_EQ(std::fread(got.data(), 1, got.size(), f), got.size());
          std::fclose(f);
          if (got != write_data(i)) {
            ++wrong;
            ADD_FAILURE() << "cut " << cut << ": WRITE(10) " << i << " was acknowledged and lost";
          }
        }
        if (!before_cut) {
          EXPECT_EQ(checked, 4u) << "without a cut every write passed";
        }
      }};
  mwrig::expect_sweep(medium, run, 12, wrong, 2);
}

// The cable pulled while a WRITE(10)'s data is on its way: the class ends, the camera has its
// card back and the card's file system is clean.
TEST(Msc, TheCablePulledMidWriteLeavesTheCameraItsCard) {
  mwrig::CardRig card(CARD);
  const int status = serve(card, "pull");
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the initiator's failures are printed above";
  int found = -1;
  ASSERT_TRUE(card.rig->on_task([&] {
    FF_STAT st{};
    found = ff_fstat(mwrig::W(u"D:\\"), &st);
  }));
  EXPECT_EQ(found, 0);
  card.rig->unmount();
  card.rig.reset();
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

double cpu_seconds() {
  rusage self{}, kids{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &kids);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(self.ru_utime) + sec(self.ru_stime) + sec(kids.ru_utime) + sec(kids.ru_stime);
}

// The performance page's figure: 16 MiB written and read back through the user-space initiator
// (board, server and initiator, user and system CPU of both processes), against mcopy of a file
// of the same size onto the same image and back.
TEST(Msc, DISABLED_ThroughputAgainstMcopy) {
  mwrig::CardRig card(CARD);
  const double t0 = cpu_seconds();
  const int status = serve(card, "bench");
  const double usb = cpu_seconds() - t0;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  card.rig->unmount();
  card.rig.reset();
  const std::string file = card.dir.path + "/bench.bin";
  ASSERT_TRUE(hosttest::write_file(file, mwrig::random_bytes(16u << 20, 7)));
  const double t1 = cpu_seconds();
  fstest::must("MTOOLS_SKIP_CHECK=1 mcopy -i " + mwrig::volume(card.img) + " '" + file +
               "' ::BENCH.BIN && MTOOLS_SKIP_CHECK=1 mcopy -n -i " + mwrig::volume(card.img) +
               " ::BENCH.BIN '" + file + ".back'");
  const double mc = cpu_seconds() - t1;
  std::printf("USB: 32 MiB in %.2f CPU s = %.1f MB per CPU s; mcopy: %.2f CPU s = %.1f MB per "
              "CPU s; ratio %.3f\n",
              usb, 32 * 1.048576 / usb, mc, 32 * 1.048576 / mc, mc / usb);
}

// The Linux kernel's usb-storage in a Debian kernel under QEMU (this machine's kernel loads no
// vhci-hcd): the card is a disk of the card's size, its partition mounts and shows the camera's
// file, a 20 MB file and a tree written by the PC read back equal; then the camera's own file
// API finds them and fsck.fat finds the card clean. Outside the sanitizer build: its cost is the
// guest's boot in software emulation, and the firmware code it drives (the bulk-only transport,
// the command table, the card's writes and the medium's state) runs under the sanitizers in the
// user-space host's cases above, hostile wrappers and a PC's FAT tree included.
TEST(Msc, QemuGuestKernelMountsTheCardAndWritesOnIt) {
#ifdef CARDV_SANITIZE
  GTEST_SKIP() << "a Linux guest under QEMU: outside the sanitizer build";
#endif
  FILE* p = popen(("sh " + DIR + "qemu_host.sh --check").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {};
  const bool said = std::fgets(line, sizeof line, p) != nullptr;
  const int rc = pclose(p);
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) GTEST_SKIP() << (said ? line : "skipped");
  mwrig::CardRig card(CARD);
  card.rig.reset();
  const std::string hello = card.dir.path + "/hello.txt";
  ASSERT_TRUE(hosttest::write_file(hello, {'h', 'e', 'l', 'l', 'o', ' ', 'f', 'r', 'o', 'm', ' ',
                                           't', 'h', 'e', ' ', 'c', 'a', 'm', 'e', 'r', 'a'}));
  fstest::must("MTOOLS_SKIP_CHECK=1 mcopy -i " + mwrig::volume(card.img) + " '" + hello +
               "' ::HELLO.TXT");
  // The root folder as mtools reads it on the image, for the guest's listing.
  std::set<std::string> listed;
  {
    const auto r = hosttest::run("MTOOLS_SKIP_CHECK=1 mdir -b -i " + mwrig::volume(card.img) + " ::");
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("::/", 0) != 0) continue;
      l = l.substr(3);
      if (!l.empty() && l.back() == '/') l.pop_back();
      listed.insert(l);
    }
  }
  card.reboot();
  const std::string out = card.dir.path + "/guest.txt";
  const int status = serve_cmd(card, {"sh", DIR + "qemu_host.sh", "--msc"},
                               {std::to_string(CARD)}, {}, true, out);
  const std::vector<uint8_t> said_bytes = hosttest::read_file(out);
  const std::string guest(said_bytes.begin(), said_bytes.end());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << guest;
  int64_t big = -1;
  ASSERT_TRUE(card.rig->on_task([&] {
    FF_STAT st{};
    if (ff_fstat(mwrig::W(u"D:\\BIG.BIN"), &st) == 0) big = static_cast<int64_t>(st.size);
  }));
  EXPECT_EQ(big, 20 << 20) << "the camera's own file API finds the PC's file";
  card.rig->unmount();
  card.rig.reset();
  EXPECT_EQ(mwrig::fsck(card.img), "");
  std::set<std::string> seen;
  for (size_t at = guest.find("msc ls "); at != std::string::npos; at = guest.find("msc ls ", at + 1)) {
    const size_t end = guest.find_first_of("\r\n", at);
    seen.insert(guest.substr(at + 7, end - at - 7));
  }
  EXPECT_FALSE(listed.empty());
  EXPECT_EQ(seen, listed) << "the guest's listing against mdir of the image";
  const size_t at = guest.find("msc big ");
  ASSERT_NE(at, std::string::npos) << guest;
  const std::string md5 = guest.substr(at + 8, 32);
  const auto r = hosttest::run("MTOOLS_SKIP_CHECK=1 mtype -i " + mwrig::volume(card.img) +
                               " ::BIG.BIN | md5sum");
  EXPECT_EQ(r.out.substr(0, 32), md5);
  EXPECT_EQ(mwrig::mcopy(card.img, "TREE/SUB/F39.TXT").size(), 24u);
}

// The card presented as a CD-ROM: READ TOC from the ISO 9660 volume descriptor the card holds at
// sector 64 (before its partition), and GET CONFIGURATION with the CD-RW profile.
TEST(Msc, ACdRomUnitAnswersReadTocAndGetConfiguration) {
  mwrig::CardRig card(CARD);
  card.rig.reset();
  {
    FILE* f = std::fopen(card.img.c_str(), "r+b");
    ASSERT_TRUE(f);
    uint8_t sector[512] = {1, 'C', 'D', '0', '0', '1', 1};
    sector[84] = 0, sector[85] = 0, sector[86] = 0x12, sector[87] = 0x34;
    std::fseek(f, 64 * 512, SEEK_SET);
    ASSERT_EQ(std::fwrite(sector, 1, sizeof sector, f), sizeof sector);
    std::fclose(f);
  }
  card.reboot();
  const int status = serve(card, "cdrom", [] {
    ASSERT_EQ(msc_lun_set_cdrom(SCM_DRIVE_SD, 1), 0);
    msc_set_mmc_profile(1);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the initiator's failures are printed above";
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The mount table's rules on the board, without a host: the built-in start units, the checks
// of a mount, the order kept by an unmount, the lock while the class runs, and the card handed
// from the camera to the PC and back.
TEST(Msc, TheMountTableListsLocksAndHandsTheCardOver) {
  mwrig::CardRig card(CARD);
  sim::Board& b = card.rig->board();
  int32_t lun_count = -1, locked = 0, clear_locked = 0, twice = 0, absent = 0, not_listed = 0;
  int32_t camera_while_pc = 0, camera_after = -1, failed_class = -1, camera_failed = -1;
  int32_t unlocked_after_failure = -1;
  uint32_t mask_default = 0, mask_after = 0, order = 0;
  ASSERT_TRUE(card.rig->on_task([&] {
    FF_STAT st{};
    // The class layer full (four classes registered), the class driver cannot register: the
    // start is undone, the table stays unlocked and as it was, the camera keeps its card.
    b.inputs.usb_cable(true);
    dly_tsk(500);
    const udf_class_info other{1, 0, {0, 0xFF, 0xFF, 0}, [] { return 0; }, [] { return 0; }, 0,
                               0};
    for (int i = 0; i < 4; ++i) ASSERT_EQ(USBRegisterClass(&other), 0);
    EXPECT_EQ(mw_usb_start_msc_class(), 0);
    failed_class = static_cast<int32_t>(mw_usb_get_class());
    camera_failed = ff_fstat(mwrig::W(u"D:\\"), &st);
    unlocked_after_failure = msc_mount_drive(SCM_DRIVE_SDIO);
    if (unlocked_after_failure == 0) msc_unmount_drive(SCM_DRIVE_SDIO);
    // An untouched table: units 2 and 3 at the first start; this board has no drive C:.
    ASSERT_EQ(mw_usb_start_msc_class(), 0);
    dly_tsk(10);
    lun_count = msc_get_lun_count();
    mask_default = mw_msc_get_mount_mask();
    locked = msc_mount_drive(0);
    clear_locked = msc_clear_mount_table();
    camera_while_pc = ff_fstat(mwrig::W(u"D:\\"), &st);
    ASSERT_EQ(mw_usb_stop_class(), 0);
    camera_after = ff_fstat(mwrig::W(u"D:\\"), &st);
    // Cleared, three units listed, the middle one taken out (unit 5 serves drive L: too: this
    // board has two drives below N:).
    msc_lun_entry_of(5)->drive = SCM_DRIVE_SDIO;
    ASSERT_EQ(msc_clear_mount_table(), 0);
    ASSERT_EQ(msc_mount_drive(SCM_DRIVE_SDIO), 0);
    ASSERT_EQ(msc_mount_drive(5), 0);
    ASSERT_EQ(msc_mount_drive(SCM_DRIVE_SD), 0);
    twice = msc_mount_drive(SCM_DRIVE_SD);
    absent = msc_mount_drive(20);
    not_listed = msc_unmount_drive(7);
    ASSERT_EQ(msc_unmount_drive(5), 0);
    mask_after = mw_msc_get_mount_mask();
    ASSERT_EQ(mw_usb_start_msc_class(), 0);
    dly_tsk(10);
    order = static_cast<uint32_t>(msc_get_lun_count());
    ASSERT_EQ(mw_usb_stop_class(), 0);
  }));
  const std::string& tap = b.log_tap();
  EXPECT_EQ(failed_class, 0);
  EXPECT_EQ(camera_failed, 0);
  EXPECT_EQ(unlocked_after_failure, 0);
  EXPECT_EQ(lun_count, 1);
  // Once at the failed start, once at the first start that stays (its start mounts were undone).
  EXPECT_EQ(count_of(tap, "[msc] drive 2 is not valid..."), 2u) << tap;
  EXPECT_EQ(mask_default, 1u << 3);
  EXPECT_EQ(locked, -1);
  EXPECT_EQ(clear_locked, -1);
  EXPECT_EQ(count_of(tap, "[msc] mount table is locked..."), 2u);
  EXPECT_NE(camera_while_pc, 0) << "the PC alone has the card";
  EXPECT_EQ(camera_after, 0) << "the camera has its card back";
  EXPECT_EQ(twice, -1);
  EXPECT_EQ(count_of(tap, "[msc] drive 3 has mounted..."), 1u);
  EXPECT_EQ(absent, -1);
  EXPECT_EQ(count_of(tap, "[msc] drive 20 is not valid..."), 1u);
  EXPECT_EQ(not_listed, -1);
  EXPECT_EQ(count_of(tap, "[msc] drive 7 is not mounted..."), 1u);
  EXPECT_EQ(mask_after, (1u << SCM_DRIVE_SDIO) | (1u << SCM_DRIVE_SD));
  EXPECT_EQ(order, 2u);
}

}  // namespace
