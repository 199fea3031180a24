// The recorder's firmware with an SD card, end to end on the simulated board: the run command
// makes a card image and has the firmware format it; the supervisor's boots mount it as D:; a
// 100 MB file written through the ff calls comes out of the image intact through mtools; and
// fsck.fat finds every volume clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "card.h"
#include "ff.h"
#include "judge.h"
#include "pf.h"
#include "printk.h"
#include "scm.h"
#include "sim/board.h"
#include "stg_fsi.h"
#include "supervisor.h"
#include "sysmem.h"
#include "tools.h"

namespace {

using fstest::must;

// The run command with a NAND chip of this process's own.
std::string cardv_bin() { return CARDV_BINARY + hosttest::own_nand_option(); }

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

// The first partition of a card image: its start in bytes.
uint64_t partition_start(const std::string& img) {
  const auto s0 = fstest::read_bytes(img, 0, 512);
  EXPECT_EQ(s0[510], 0x55);
  EXPECT_EQ(s0[511], 0xAA);
  const int64_t start = hosttest::card_volume_start(img);
  EXPECT_GT(start, 0) << img;
  return static_cast<uint64_t>(std::max<int64_t>(start, 0));
}

struct Fsck {
  std::string messages;
  uint64_t used = 0, total = 0;
};

// fsck.fat -n of the card's FAT volume (a copy of its partition).
Fsck fsck_card(const std::string& img, const fstest::TempDir& dir) {
  const uint64_t start = partition_start(img);
  const std::string part = dir.file("part.img");
  fstest::extract(img, start, std::filesystem::file_size(img) - start, part);
  const fstest::Cmd r = fstest::run("fsck.fat -n '" + part + "'");
  Fsck f;
  EXPECT_EQ(r.rc, 0) << r.out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("fsck.fat ", 0) == 0) continue;
    const size_t at = line.find(" files, ");
    if (line.rfind(part + ":", 0) == 0 && at != std::string::npos) {
      char* end = nullptr;
      f.used = std::strtoull(line.c_str() + at + 8, &end, 10);
      f.total = std::strtoull(end + 1, nullptr, 10);
      continue;
    }
    f.messages += line + "\n";
  }
  return f;
}

std::string mtools_spec(const std::string& img) {
  return "'" + img + "@@" + std::to_string(partition_start(img)) + "'";
}

// Boots the recorder's firmware in this process with the card in slot 0 and runs `work` on a
// task once the card manager has announced it. True when the work ran to its end.
bool boot_with(const CardSpec& spec, std::function<void()> work, sim::ns_t limit,
               std::string* tap = nullptr) {
  sim::Board board;
  std::string why;
  if (!insert_card(board, spec, &why)) {
    ADD_FAILURE() << why;
    return false;
  }
  on_card_ready(std::move(work));
  board.power_on();
  while (!card_work_done() && board.now() < limit)
    if (board.run_for(100 * sim::NS_PER_MS) != sim::Stop::TimeReached) break;
  const bool done = card_work_done();
  on_card_ready(nullptr);
  EXPECT_EQ(board.bus_errors(), 0u);
  if (tap) *tap = board.log_tap();
  return done;
}

// A mebibyte of the test's data: xorshift words from a seed.
void megabyte(uint8_t* p, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < MiB; i += 4) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    std::memcpy(p + i, &x, 4);
  }
}

TEST(CardEndToEnd, TheRunCommandGivesTheBoardAFormattedCard) {
  fstest::TempDir dir;
  const std::string img = dir.file("card.img");
  // The media-file layer makes its folder once the card is announced: on a new chip, after drive
  // A: has been formatted, about 5 s into the run. The run leaves it a margin.
  const std::string run = cardv_bin() + " --until 8s --console none --card " + img +
                          ",size=3G,speed=fast";
  fstest::Cmd first = fstest::run(run);
  ASSERT_EQ(first.rc, 0) << first.out;
  EXPECT_NE(first.out.find(img + ": a new card of 3072 MiB, formatted by the firmware"),
            std::string::npos)
      << first.out;
  // The formatting board runs without the chip's ROM; what it lacks is no news to the user.
  EXPECT_EQ(first.out.find("microcode is not usable"), std::string::npos) << first.out;
  ASSERT_EQ(std::filesystem::file_size(img), 3 * GiB);
  EXPECT_LT(fstest::allocated(img), 16 * MiB) << "sparse";
  // The SD card layout: one FAT32 partition from sector 8192.
  const std::string table = must("sfdisk -d '" + img + "'");
  EXPECT_NE(table.find("start=        8192"), std::string::npos) << table;
  EXPECT_NE(table.find("type=b"), std::string::npos) << table;
  Fsck f = fsck_card(img, dir);
  EXPECT_EQ(f.messages, "");
  // The root and the DCIM folder the media-file layer makes at its start, and what the recorder
  // has begun by then.
  EXPECT_GE(f.used, 2u);
  EXPECT_NE(must("MTOOLS_SKIP_CHECK=1 mdir -b -i " + mtools_spec(img) + " ::/").find("DCIM"),
            std::string::npos);
  // A print order left on the card by another device, for a photo this card does not hold: the
  // start loads it and writes it again from what it could order, the header alone.
  const std::string order = "[HDR]\r\nGEN REV=01.10\r\n\r\n[JOB]\r\nPRT PID=001\r\nPRT TYP=STD\r\n"
                            "PRT QTY=002\r\nIMG FMT=EXIF2 -J\r\n"
                            "<IMG SRC = \"../DCIM/100MEDIA/NONE0001.JPG\">\r\n\r\n";
  const std::string mrk = dir.file("AUTPRINT.MRK");
  std::FILE* m = std::fopen(mrk.c_str(), "wb");
  ASSERT_NE(m, nullptr);
  std::fwrite(order.data(), 1, order.size(), m);
  std::fclose(m);
  must("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + mtools_spec(img) + " " + mrk + " ::/MISC/AUTPRINT.MRK");
  // The next run takes the card as it is, and leaves it clean.
  fstest::Cmd second = fstest::run(run);
  ASSERT_EQ(second.rc, 0) << second.out;
  EXPECT_EQ(second.out.find("a new card"), std::string::npos) << second.out;
  f = fsck_card(img, dir);
  EXPECT_EQ(f.messages, "");
  EXPECT_EQ(must("MTOOLS_SKIP_CHECK=1 mtype -i " + mtools_spec(img) + " ::/MISC/AUTPRINT.MRK"),
            "[HDR]\r\nGEN REV=01.10\r\nGEN CRT=\"Zarvenic\" -01.10\r\n\r\n");
  // A card that cannot be given: a bad option, and a card the firmware cannot format.
  EXPECT_EQ(fstest::run(cardv_bin() + " --card " + img + ",size=x").rc, 2);
  const std::string tiny = dir.file("tiny.img");
  fstest::Cmd t = fstest::run(cardv_bin() + " --until 1s --console none --card " +
                              tiny + ",size=64K");
  EXPECT_EQ(t.rc, 2) << t.out;
  EXPECT_NE(t.out.find("card holds 64 MiB to"), std::string::npos) << t.out;
  EXPECT_FALSE(std::filesystem::exists(tiny));
}

// Every kind of card at sizes across its range, made by the run command: the SD card format's
// layout, judged by fsck.fat and minfo; impossible pairs are refused before anything is made.
TEST(CardEndToEnd, EveryKindAndSizeOfCardCanBeMade) {
  struct Case {
    const char* option;  // after ",size="
    int fat;             // FAT bits minfo reports; 0: refused
  };
  static const Case cases[] = {
      {"64M", 16},
      {"1G", 16},
      {"1G,type=sd1", 16},
      {"64M,type=sd2", 16},
      {"2G,type=sd2", 32},
      {"512M,type=mmc3", 16},
      {"2050M", 32},
      {"2055M,type=mmc4", 32},
      {"010G", 32},
      {"4M", 0},
      {"4G,type=sd1", 0},
      {"3G,type=mmc3", 0},
      {"129G", 0},
  };
  fstest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const std::string img = dir.file("card.img");
    std::remove(img.c_str());
    const fstest::Cmd r = fstest::run(cardv_bin() +
                                      " --until 1s --console none --card " + img + ",size=" +
                                      c.option + ",speed=instant");
    if (c.fat == 0) {
      EXPECT_EQ(r.rc, 2) << r.out;
      EXPECT_NE(r.out.find(" card holds "), std::string::npos) << r.out;
      EXPECT_FALSE(std::filesystem::exists(img));
      continue;
    }
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("formatted by the firmware"), std::string::npos) << r.out;
    EXPECT_EQ(fsck_card(img, dir).messages, "");
    const std::string info = must("MTOOLS_SKIP_CHECK=1 minfo -i " + mtools_spec(img) + " ::");
    const std::string type = c.fat == 32 ? "disk type=\"FAT32   \"" : "disk type=\"FAT16   \"";
    EXPECT_NE(info.find(type), std::string::npos) << info;
  }
}

TEST(CardEndToEnd, TheSupervisorsBootsMountTheCardAsD) {
  fstest::TempDir dir;
  RunOptions opt;
  opt.until = 6 * sim::NS_PER_S;
  opt.console = ConsoleMode::None;
  std::string why;
  ASSERT_TRUE(parse_card_spec(dir.file("card.img") + ",size=4G,speed=fast", &opt.card, &why));
  opt.card_ready = [] {
    FF_DEVINFO dev{};
    const int type = ff_get_fstype('d');
    const int got = ff_getdev('d', &dev);
    printk("card check: type %d getdev %d clusters %u free %u bytes %u spc %u", type, got,
           static_cast<unsigned>(dev.pf_clusters), static_cast<unsigned>(dev.pf_free),
           static_cast<unsigned>(dev.pf_bytes_per_sector),
           static_cast<unsigned>(dev.pf_sectors_per_cluster));
    printk("card check: mkdir %d", ff_mkdir("D:\\DCIM"));
    const int synced = fsi_sync(SCM_DRIVE_SD);
    printk("card check: fsi_sync %d unmount %d", synced, pf_unmount('d', 0));
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int rc = supervise(opt);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, 0) << err;
  EXPECT_NE(err.find("formatted by the firmware"), std::string::npos) << err;
  EXPECT_NE(out.find("card check: type 1 getdev 0 clusters 130816 free 130815 bytes 512 spc 64"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("card check: mkdir 0"), std::string::npos) << out;
  EXPECT_NE(out.find("card check: fsi_sync 0 unmount 0"), std::string::npos) << out;
  const std::string img = opt.card.image;
  const Fsck f = fsck_card(img, dir);
  EXPECT_EQ(f.messages, "");
  EXPECT_EQ(f.used, 2u) << "the root and DCIM";
  const std::string listing = must("MTOOLS_SKIP_CHECK=1 mdir -b -i " + mtools_spec(img) + " ::");
  EXPECT_NE(listing.find("DCIM"), std::string::npos) << listing;
}

TEST(CardEndToEnd, AHundredMegabyteFileThroughTheFileApi) {
  fstest::TempDir dir;
  CardSpec spec;
  std::string why;
  ASSERT_TRUE(parse_card_spec(dir.file("card.img") + ",size=4G,speed=fast", &spec, &why));
  ASSERT_TRUE(prepare_card(spec, sim::DEFAULT_CMDLINE));
  constexpr uint32_t MEGABYTES = 100;
  static uint32_t written;
  static int closed, synced, unmounted;
  written = 0;
  closed = synced = unmounted = -100;
  const bool done = boot_with(
      spec,
      [] {
        void* raw = nullptr;
        void* a = nullptr;
        if (get_align_buf(&a, &raw, MiB, 32, 1) != 0) return;
        auto* buf = static_cast<uint8_t*>(a);
        FF_FILE* f = ff_fopen("D:\\RECORD\\BIG.BIN", "w");
        if (!f) {
          ff_mkdir("D:\\RECORD");
          f = ff_fopen("D:\\RECORD\\BIG.BIN", "w");
        }
        if (!f) return;
        for (uint32_t i = 0; i < MEGABYTES; ++i) {
          megabyte(buf, i);
          written += ff_fwrite(buf, 1, MiB, f);
        }
        closed = ff_fclose(f);
        synced = fsi_sync(SCM_DRIVE_SD);
        unmounted = pf_unmount('d', 0);
        rel_align_buf(raw, 1);
      },
      600 * sim::NS_PER_S);
  ASSERT_TRUE(done);
  EXPECT_EQ(written, MEGABYTES * MiB);
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(synced, 0);
  EXPECT_EQ(unmounted, 0);
  // The file as mtools reads it, against the same data made here.
  const std::string out = dir.file("out.bin"), want = dir.file("want.bin");
  must("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + mtools_spec(spec.image) + " ::RECORD/BIG.BIN " + out);
  {
    std::vector<uint8_t> mb(MiB);
    std::FILE* w = std::fopen(want.c_str(), "wb");
    ASSERT_NE(w, nullptr);
    for (uint32_t i = 0; i < MEGABYTES; ++i) {
      megabyte(mb.data(), i);
      ASSERT_EQ(std::fwrite(mb.data(), 1, mb.size(), w), mb.size());
    }
    std::fclose(w);
  }
  const auto sha = [](const std::string& file) {
    const std::string s = must("sha256sum '" + file + "'");
    return s.substr(0, 64);
  };
  EXPECT_EQ(sha(out), sha(want));
  const Fsck f = fsck_card(spec.image, dir);
  EXPECT_EQ(f.messages, "");
  EXPECT_EQ(f.used, 1 + 1 + 1 + 1 + (MEGABYTES * MiB + 32767) / 32768)
      << "root, RECORD, the car recorder's DCIM folder, the print order's MISC folder and the file";
}

}  // namespace

namespace {

std::string digest(const std::string& path) {
  return fstest::run("sha256sum '" + path + "' 2>/dev/null | cut -c1-64").out;
}

// A shell function: until_ CONDITION waits for another process's doing, which a loaded machine
// stretches without bound; its bound (two minutes at the least) only ends a hang.
const std::string UNTIL_ =
    "until_() { n=0; until eval \"$1\"; do n=$((n + 1)); [ $n -lt 12000 ] || { echo \"never: "
    "$1\"; exit 9; }; sleep 0.01; done; }; ";

// Shell lines that start a long run of the card in the background ($run its pid) and go on once
// the run holds the card's lock.
std::string start_holding_run(const std::string& bin, const std::string& img) {
  return UNTIL_ + bin + " --until 600s --realtime --console none --card '" + img +
         "' >/dev/null 2>&1 & run=$!; ino=$(stat -c %i '" + img + "'); "
         "until_ 'grep -q \":$ino \" /proc/locks || { kill -0 $run || exit 8; false; }'; ";
}

}  // namespace

// The run command's bad inputs: each is refused with its exit code and one line naming the
// user's file, and no media image changes.
TEST(CardEndToEnd, BadRunCommandsAreRefusedAndTouchNothing) {
  fstest::TempDir dir;
  const std::string img = dir.file("card.img");
  const std::string other = dir.file("other.img");
  const std::string bin = cardv_bin();
  ASSERT_EQ(fstest::run(bin + " --until 1s --console none --card " + img +
                        ",size=64M,speed=instant").rc, 0);
  EXPECT_TRUE(hosttest::copy_sparse(img, other));
  const std::string scen = dir.file("bad.scn");
  const std::string late = dir.file("late.scn");
  must("printf '2s gpio 41\\n' > '" + scen + "'");
  must("printf '1s power-off\\n900s sd-remove 7\\n' > '" + late + "'");
  const std::string twice = dir.file("twice.scn");
  const std::string crossed = dir.file("both.scn");
  const std::string opts = dir.file("opts.scn");
  const std::string detect = dir.file("detect.scn");
  must("printf '1s sd-insert 1 " + img + "\\n' > '" + twice + "'");
  must("printf '1s sd-insert 1 " + other + "\\n2s sd-insert 0 " + other + "\\n' > '" + crossed + "'");
  must("printf '1s sd-insert 1 " + other + " speed=warp\\n' > '" + opts + "'");
  must("printf '900s card-detect sideways\\n' > '" + detect + "'");
  const std::string base = bin + " --until 1s --console none --card " + img + ",speed=instant";
  struct Case {
    std::string args;
    int rc;
    std::string says;
  };
  const Case cases[] = {
      {" --log-tap " + img, 2, img + ": the log tap file is the card image"},
      {" --log-tap " + other, 2, other + ": the log tap file is a media image"},
      {" --scenario " + scen, 2, scen + ": line 1: gpio: expected"},
      {" --scenario " + late, 2, late + ": line 2: sd-remove: expected"},
      {" --scenario " + dir.file("missing.scn"), 2, "missing.scn"},
      {" --scenario " + twice, 2, twice + ": line 1: " + img + " is already in slot 0"},
      {" --card none --scenario " + crossed, 2, crossed + ": line 2: " + other + " is already in slot 1"},
      {" --scenario " + opts, 2, opts + ": line 1: sd-insert: bad option 'speed=warp'"},
      {" --scenario " + detect, 2, detect + ": line 1: card-detect: 'sideways': expected in or out"},
      {" --until 2x", 2, "bad time '2x'"},
      {" --bogus", 2, "unknown option '--bogus'"},
      {" --card " + dir.file("new.img") + ",wp", 2,
       dir.file("new.img") + ": a new card cannot be formatted with its write-protect switch on"},
      {" --card " + img + ",size=4G,type=sd1", 2, "a sd1 card holds 64 MiB to 2048 MiB, not 4096 MiB"},
  };
  const std::string h1 = digest(img), h2 = digest(other);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const fstest::Cmd r = fstest::run(base + c.args);
    EXPECT_EQ(r.rc, c.rc) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(".new-"), std::string::npos) << r.out;
    EXPECT_EQ(digest(img), h1);
    EXPECT_EQ(digest(other), h2);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("new.img")));
  // A card with its write-protect switch on runs, and stays as it was.
  const fstest::Cmd wp = fstest::run(base + ",wp");
  EXPECT_EQ(wp.rc, 0) << wp.out;
  EXPECT_EQ(digest(img), h1);
  // --help goes to standard output and exits 0.
  const fstest::Cmd help = fstest::run(bin + " --help 2>/dev/null");
  EXPECT_EQ(help.rc, 0);
  EXPECT_NE(help.out.find("usage: cardv"), std::string::npos) << help.out;
  // A second run of the same card is refused while the first holds it.
  const std::string out = dir.file("second.out");
  const fstest::Cmd both = fstest::run(start_holding_run(bin, img) + base + " > '" + out +
                                       "' 2>&1; echo $?; kill $run; wait $run");
  EXPECT_EQ(both.out.substr(0, 2), "1\n") << both.out;
  const std::string said = must("cat '" + out + "'");
  EXPECT_NE(said.find(img + ": in use by another run"), std::string::npos) << said;
  // So is a run of another card on the NAND chip the first holds.
  const fstest::Cmd chip = fstest::run(start_holding_run(bin, img) + bin +
                                       " --until 1s --console none --card " + other +
                                       ",speed=instant 2>&1; echo \"rc $?\"; kill $run; wait $run");
  EXPECT_NE(chip.out.find(hosttest::own_nand_image() + ": in use by another run"),
            std::string::npos) << chip.out;
  EXPECT_NE(chip.out.find("rc 1"), std::string::npos) << chip.out;
}

// A run ended by a signal takes its boot with it: no board is left running on its own, holding
// the card, whether the run could act on the signal (a kill, a hang-up) or not (SIGKILL).
TEST(CardEndToEnd, AKilledRunTakesItsBootWithIt) {
  fstest::TempDir dir;
  const std::string img = dir.file("card.img");
  const std::string bin = cardv_bin();
  ASSERT_EQ(fstest::run(bin + " --until 1s --console none --card " + img +
                        ",size=64M,speed=instant").rc, 0);
  const struct {
    const char* sig;
    const char* ends;  // the run's status as its shell sees it
    bool at_once;      // the boot is gone when the run's end is seen
  } cases[] = {{"TERM", "143", true}, {"HUP", "129", true}, {"KILL", "137", false}};
  const std::string alive =
      "[ -e /proc/$boot ] && ! grep -q '^State:[[:space:]]*Z' /proc/$boot/status 2>/dev/null";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    // The run's one child is its boot; it holds the card's lock with the run.
    const fstest::Cmd r = fstest::run(
        start_holding_run(bin, img) +
        "until_ 'boot=$(cat /proc/$run/task/$run/children 2>/dev/null); [ -n \"$boot\" ]'; "
        "kill -" + c.sig + " $run; wait $run; echo \"ended $?\"; " + (c.at_once ? "" : "until_ '") +
        "! { " + alive + "; } && ! grep -q \":$ino \" /proc/locks" + (c.at_once ? "" : "'") +
        " && echo gone");
    EXPECT_NE(r.out.find(std::string("ended ") + c.ends + "\ngone\n"), std::string::npos) << r.out;
  }
  // The card is free for the next run.
  const fstest::Cmd next = fstest::run(bin + " --until 1s --console none --card " + img);
  EXPECT_EQ(next.rc, 0) << next.out;
  // A run ended while its child formats a new card: the child is gone with the run, and neither
  // the card nor its half-made image is left. The child is stopped while its half-made card is
  // there, so that the format cannot end before the signal comes; a format that ends before the
  // shell sees it (a busy machine) is made again.
  const std::string fresh = dir.file("fresh.img");
  const std::string half = fresh + ".new-$run";
  const fstest::Cmd making = fstest::run(
      UNTIL_ + "for try in $(seq 20); do " + bin + " --until 600s --console none --card '" + fresh +
      ",size=4G' >/dev/null 2>&1 & run=$!; "
      "until_ 'child=$(cat /proc/$run/task/$run/children 2>/dev/null); child=${child%% *}; "
      "{ [ -n \"$child\" ] && [ -e \"" + half + "\" ]; } || [ -e \"" + fresh + "\" ] || "
      "! kill -0 $run'; "
      "if [ -n \"$child\" ] && kill -STOP $child 2>/dev/null; then "
      "until_ \"grep -q '^State:[[:space:]]*[TZ]' /proc/$child/status 2>/dev/null || "
      "! [ -e /proc/$child ]\"; "
      "grep -q '^State:[[:space:]]*T' /proc/$child/status 2>/dev/null && [ -e \"" + half +
      "\" ] && ! [ -e \"" + fresh + "\" ] && break; kill -CONT $child 2>/dev/null; fi; "
      "kill -TERM $run; wait $run; rm -f '" + fresh + "'; done; "
      "kill -TERM $run; wait $run; echo \"ended $?\"; [ -e /proc/$child ] || echo gone; "
      "echo \"tries $try\"; ls '" + dir.path + "'");
  EXPECT_NE(making.out.find("ended 143\ngone\n"), std::string::npos) << making.out;
  EXPECT_EQ(making.out.find("fresh.img"), std::string::npos) << making.out;
}

// Every scenario event that fires is told on standard error with its time.
TEST(CardEndToEnd, FiredEventsAreLoggedWithTheirTime) {
  fstest::TempDir dir;
  const std::string scen = dir.file("ev.scn");
  must("printf '0.5s gpio 41 1\\n0.75s sd-remove 0\\n' > '" + scen + "'");
  const fstest::Cmd r = fstest::run(cardv_bin() +
                                    " --until 1s --console none --card none --scenario " + scen);
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("[board] 0.500 s: GPIO 41 driven high"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[board] 0.750 s: card removed from slot 0"), std::string::npos) << r.out;
}

namespace {

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A file of the run command's cases: its name and its text.
std::string text_file(const fstest::TempDir& dir, const std::string& name,
                      const std::string& text) {
  const std::string path = dir.file(name);
  std::ofstream(path) << text;
  return path;
}

}  // namespace

// The run command keeps its word: every scenario line is checked at load, an event that fails
// when it fires is a board error, the scenario's times are the run's across boots, no option
// destroys another file of the run, and files it cannot use are refused at the start with their
// reason. No case leaves a file of the run changed that it refused.
TEST(RunCommand, KeepsItsWord) {
  fstest::TempDir dir;
  const std::string bin = cardv_bin();
  const std::string media = text_file(dir, "media.bin", std::string(4096, 'M'));
  const std::string nand = text_file(dir, "nand.img", std::string(4096, 'N'));
  const std::string clock = text_file(dir, "clock.txt", "not a clock yet\n");
  const std::string lines = text_file(dir, "lines.txt", "help\n");
  const std::string ok_scn = text_file(dir, "ok.scn", "0.5s gpio 41 1\n");
  must("ln '" + clock + "' '" + dir.file("clock-link.img") + "'");
  must("ln -s '" + lines + "' '" + dir.file("lines-link.txt") + "'");
  const std::string small_nand = text_file(dir, "small-nand.img", std::string(1 << 20, '\xab'));
  const std::string blank_nand = dir.file("blank-nand.img");
  fstest::make_sparse(blank_nand, uint64_t{2048} * 64 * (2048 + 64));
  // A board's chip whose first page's code is not the controller's (as an older build's was).
  const std::string old_nand = dir.file("old-nand.img");
  ASSERT_TRUE(hosttest::new_chip(old_nand));
  {
    std::fstream f(old_nand, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(2048 + 8);
    char code = 0;
    f.read(&code, 1);
    code = static_cast<char>(code ^ 0x03);
    f.seekp(2048 + 8);
    f.write(&code, 1);
    ASSERT_TRUE(f.good());
  }
  auto scenario = [&](const std::string& name, const std::string& text) {
    return " --scenario " + text_file(dir, name, text);
  };
  const std::string missing = dir.file("missing");
  struct Case {
    std::string args;
    int rc;
    std::vector<std::string> says;
    std::vector<std::string> never;
  };
  const std::string none = " --nand none --card none";
  const Case cases[] = {
      // Each bad line is refused at load with its file and line, arguments included.
      {none + scenario("cap1.scn", "0.1s gpio 41 1\n1s capture panel\n"),
       2,
       {"cap1.scn: line 2: capture: expected 'panel|tv|hdmi <file>'"},
       {"0.100 s"}},
      {none + scenario("cap2.scn", "1s capture lcd x.png\n"),
       2,
       {"cap2.scn: line 1: capture: expected"},
       {}},
      {none + scenario("cut0.scn", "1s nand-cut 0\n"),
       2,
       {"cut0.scn: line 1: nand-cut: expected a count"},
       {}},
      {none + scenario("cutx.scn", "1s nand-cut abc\n"),
       2,
       {"cutx.scn: line 1: nand-cut: expected a count"},
       {}},
      {none + scenario("pc.scn", "1s power-cut now\n"),
       2,
       {"pc.scn: line 1: power-cut: takes nothing"},
       {}},
      {none + scenario("con.scn", "1s console\n"), 2, {"con.scn: line 1: console: expected"}, {}},
      {none + scenario("nochip.scn", "1s nand-cut 5\n"),
       2,
       {"nochip.scn: line 1: nand-cut: the board has no NAND chip"},
       {}},
      // An event that fails when it fires stops the run as a board error, without a success line.
      {" --until 2s" + none + scenario("capfail.scn", "0.5s capture panel " + missing + "/x.png\n"),
       1,
       {"line 1: capture panel " + missing + "/x.png failed: cannot write",
        "the board stopped on an error"},
       {"screen captured", "power off after"}},
      {" --until 2s" + none + scenario("insfail.scn", "0.5s sd-insert 1 " + missing + ".img\n"),
       1,
       {"line 1: sd-insert 1 " + missing + ".img failed", "the board stopped on an error"},
       {"inserted in slot", "power off after"}},
      // A scenario's times are the run's: a cut fires once, and the run ends at --until.
      {" --until 5s" + none + scenario("cut-at-0.scn", "0s power-cut\n"),
       0,
       {"power cut: booting again (boot 2)", "power off after 5.000 s"},
       {"boot 3"}},
      {" --until 5s" + none + scenario("cut-at-1.scn", "1s power-cut\n"),
       0,
       {"1.000 s: power cut", "power cut: booting again (boot 2)", "power off after 5.000 s"},
       {"boot 3"}},
      // No file of the run may be another of its files.
      {" --card " + media + " --nand " + media,
       2,
       {media + ": the NAND image is the card image"},
       {}},
      {" --card none --nand " + nand + " --log-tap " + nand,
       2,
       {nand + ": the log tap file is the NAND image"},
       {}},
      {" --card none --nand none --scenario " + ok_scn + " --log-tap " + ok_scn,
       2,
       {ok_scn + ": the scenario is the log tap file"},
       {}},
      {" --nand none --rtc " + clock + " --card " + dir.file("clock-link.img"),
       2,
       {clock + ": the clock file is the card image"},
       {}},
      {none + " --console-input " + lines + " --dsp-trace " + dir.file("lines-link.txt"),
       2,
       {lines + ": the console input is the DSP trace file"},
       {}},
      {none + " --scenario " + ok_scn + " --console-input " + ok_scn,
       2,
       {ok_scn + ": the console input is the scenario"},
       {}},
      {" --card none --nand " + blank_nand + " --dsp-trace " + blank_nand,
       2,
       {blank_nand + ": the DSP trace file is the NAND image"},
       {}},
      // A NAND image the board's chip cannot be, and folders that do not exist.
      {" --card none --nand " + small_nand,
       2,
       {small_nand + ": not a NAND image of the board's chip: 1048576 bytes"},
       {}},
      {" --card none --nand " + blank_nand,
       2,
       {blank_nand + ": not a NAND image of this board: it holds no partition table"},
       {}},
      {" --card none --nand " + old_nand,
       2,
       {old_nand + ": its first page does not pass the controller's code"},
       {}},
      {none + " --rtc " + missing + "/clock.txt",
       2,
       {"the folder '" + missing + "' (--rtc) does not exist"},
       {}},
      {" --nand none --card " + missing + "/card.img,size=64M",
       2,
       {"the folder '" + missing + "' (--card) does not exist"},
       {"could not format"}},
  };
  // The blank NAND stays blank: no block of it is ever written (cheaper than its digest).
  const std::vector<std::string> kept = {media, nand, clock, lines, ok_scn, small_nand};
  std::string files;
  for (const std::string& f : kept) files += " '" + f + "'";
  const std::string before = must("sha256sum" + files);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const fstest::Cmd r = fstest::run(bin + " --console none" + c.args);
    EXPECT_EQ(r.rc, c.rc) << r.out;
    for (const std::string& s : c.says)
      EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    for (const std::string& s : c.never)
      EXPECT_EQ(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    EXPECT_LE(count_of(r.out, "power cut: booting again"), 1u) << r.out;
    EXPECT_EQ(must("sha256sum" + files), before);
    EXPECT_EQ(fstest::allocated(blank_nand), 0u);
    EXPECT_EQ(std::filesystem::file_size(blank_nand), uint64_t{2048} * 64 * (2048 + 64));
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// Ctrl-C stops a long copy on the card at its next request to the file server: the copy's
// files are closed, the prompt comes back at once, the line typed while the copy ran is kept and
// runs, and fsck.fat finds the card clean.
TEST(RunCommand, CtrlCStopsACopyOnTheCardAtItsNextRequest) {
  fstest::TempDir dir;
  const std::string img = dir.file("card.img");
  const std::string bin = cardv_bin();
  ASSERT_EQ(
      fstest::run(bin + " --until 0.1s --console none --nand none --card " + img + ",size=64M").rc,
      0);
  const std::string big = dir.file("big.bin");
  must("head -c 24M /dev/urandom > '" + big + "'");
  must("MTOOLS_SKIP_CHECK=1 mcopy -i " + mtools_spec(img) + " '" + big + "' ::BIG.BIN");
  const std::string scn = text_file(dir, "cp.scn",
                                    "2.5s console cd d:\\\\\\r\n"
                                    "3s console cp big.bin copy.bin\\r\n"
                                    "3.4s console echo kept > d:\\\\kept.txt\\r\n"
                                    "3.5s console \\x03\n");
  const fstest::Cmd r = fstest::run(bin + " --until 3.7s --console none --nand none --card " + img +
                                    " --scenario " + scn);
  ASSERT_EQ(r.rc, 0) << r.out;
  const size_t cut = r.out.find("3.500 s: typed on the console");
  ASSERT_NE(cut, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("> ", cut), std::string::npos) << "the prompt came back\n" << r.out;
  const std::string spec = mtools_spec(img);
  EXPECT_EQ(must("MTOOLS_SKIP_CHECK=1 mtype -i " + spec + " ::KEPT.TXT | tr -d '\\r'"), "kept\n");
  const std::string copy = dir.file("copy.bin");
  must("MTOOLS_SKIP_CHECK=1 mcopy -i " + spec + " ::COPY.BIN '" + copy + "'");
  const uint64_t copied = std::filesystem::file_size(copy);
  EXPECT_LT(copied, std::filesystem::file_size(big)) << "the copy was stopped";
  EXPECT_GT(copied, 0u);
  // What was copied is the source's beginning.
  EXPECT_EQ(must("cmp -n " + std::to_string(copied) + " '" + copy + "' '" + big + "' && echo same"),
            "same\n");
  EXPECT_EQ(fsck_card(img, dir).messages, "");
}

// The README's console example on a fresh clone's files, twice: the script waits for the
// recorder's drives as a person would, so both runs write d:\hello.txt.
TEST(RunCommand, TheReadmeConsoleExampleWritesItsFileEveryTime) {
  fstest::TempDir dir;
  const std::string img = dir.file("sd-card.img");
  const std::string nand = dir.file("nand.img");
  const std::string lines =
      text_file(dir, "lines.txt", "echo hello > d:\\hello.txt\nhelp\nyyinfo\n");
  const std::string run = cardv_bin() + " --console-input " + lines + " --nand " +
                          nand + " --card " + img + ",size=64M";
  for (int time = 1; time <= 2; ++time) {
    SCOPED_TRACE(time);
    const fstest::Cmd r = fstest::run(run);
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out.find("cannot open"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("yyinfo"), std::string::npos) << r.out;
    const std::string spec = mtools_spec(img);
    EXPECT_EQ(must("MTOOLS_SKIP_CHECK=1 mtype -i " + spec + " ::HELLO.TXT | tr -d '\\r'"),
              "hello\n");
    // The next run must write it again.
    must("MTOOLS_SKIP_CHECK=1 mdel -i " + spec + " ::HELLO.TXT");
  }
}
