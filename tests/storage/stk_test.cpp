// The storage task, the flusher and the card debounce, in simulated time.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "arch/io.h"
#include "gpio.h"
#include "intc.h"
#include "ktest.h"
#include "printk.h"
#include "scm.h"
#include "sim/board.h"
#include "stgtest.h"
#include "stk.h"

namespace {

using namespace stgtest;

ktest::Result run_stk(std::function<void()> body, unsigned links = LINK_ALL) {
  return stgtest::run([&] {
    start(links);
    scm_init();
    record_events();
    mark();
    body();
  });
}

// The notes of the log that begin with `prefix`.
std::string only(const std::string& prefix) {
  std::istringstream in(log());
  std::string word, out, cur;
  // Notes are separated by blanks but hold blanks themselves: each ends at its "@time" or at
  // the next note's first word; rebuild them from the log's words.
  std::vector<std::string> notes;
  while (in >> word) {
    cur += cur.empty() ? word : " " + word;
    if (word.find('@') != std::string::npos) {
      notes.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) notes.push_back(cur);
  for (const std::string& n : notes)
    if (n.rfind(prefix, 0) == 0) out += (out.empty() ? "" : " ") + n;
  return out;
}

// Time events (alarms, cyclic handlers) started between two ticks fire at the first tick after
// their whole time has passed: a settle of 550 ms started at t acts at t + 551, an insertion held
// until t + 1900 arrives at t + 1901.

// ---- the storage task ----

TEST(StorageTask, SdInsertionIsActedOnAfterItsSettleTime) {
  run_stk([] {
    sd().socket[0] = true;
    stk_post_d_insert();
    sleep_until(2000);
    EXPECT_EQ(log(),
              "stk 3@0 stk 3@551 reset_host 3@551 timeout 3 150@551 init_card 3@551 "
              "timeout 3 5000@551 sd_media_change 3@551 ev 3:1@551");
    // A card whose volume is there but cannot be entered (no file-system server runs here).
    clear_log();
    mark();
    sd().socket[0] = false;
    stk_post_d_eject();
    sleep_until(100);
    sd().socket[0] = true;
    sd().format[0] = 11;
    stk_post_d_insert();
    sleep_until(1000);
    EXPECT_EQ(log(),
              "stk 3@0 reset_card 3@0 sd_media_change 3@0 ff_invalidate 3@0 ev 3:2@0 "
              "stk 3@100 stk 3@651 reset_host 3@651 timeout 3 150@651 init_card 3@651 "
              "timeout 3 5000@651 sd_media_change 3@651 sd_format 3 -3@651 ev 3:1@651");
  });
}

TEST(StorageTask, RemovalWithinTheSettleTimeGivesOneRemovalEvent) {
  run_stk([] {
    sd().socket[0] = true;
    stk_post_d_insert();
    sleep_until(200);
    sd().socket[0] = false;
    stk_post_d_eject();
    sleep_until(3000);
    EXPECT_EQ(log(),
              "stk 3@0 stk 3@200 reset_card 3@200 sd_media_change 3@200 ff_invalidate 3@200 "
              "ev 3:2@200");
  });
}

TEST(StorageTask, RemovalOvertakingAPendingSettleIsAnnouncedOnce) {
  run_stk([] {
    sd().socket[0] = true;
    stk_post_d_insert();
    sleep_until(1000);
    ASSERT_EQ(only("ev"), "ev 3:1@551");
    // A repeated insertion of the card that is in, then its removal within the settle time.
    stk_post_d_insert();
    sleep_until(1100);
    sd().socket[0] = false;
    stk_post_d_eject();
    sleep_until(4000);
    EXPECT_EQ(only("ev"), "ev 3:1@551 ev 3:2@1100");
    EXPECT_EQ(only("stk"), "stk 3@0 stk 3@551 stk 3@1000 stk 3@1100");
  });
}

TEST(StorageTask, SettleDelayOfZeroReleasesAPendingInsertion) {
  run_stk([] {
    sd().socket[0] = true;
    stk_post_d_insert();
    sleep_until(100);
    stk_set_insert_delay(3, 0);
    sleep_until(2000);
    EXPECT_EQ(only("ev"), "ev 3:1@100");
    EXPECT_EQ(only("stk"), "stk 3@0 stk 3@100");
    // Later insertions are acted on at once.
    clear_log();
    mark();
    sd().socket[0] = false;
    stk_post_d_eject();
    sleep_until(10);
    sd().socket[0] = true;
    stk_post_d_insert();
    sleep_until(100);
    EXPECT_EQ(only("ev"), "ev 3:2@0 ev 3:1@10");
    stk_set_insert_delay(-1, 0);
    stk_set_insert_delay(13, 0);
  });
}

TEST(StorageTask, SecondSlotFailedInitialisationStillAnnounced) {
  auto r = run_stk([] {
    sd().socket[1] = true;
    sd().init_result[1] = -13;
    stk_post_l_insert();
    sleep_until(10);
    EXPECT_EQ(log(),
              "stk 11@0 reset_host 11@0 timeout 11 150@0 init_card 11@0 sd_format 11 -2@0 "
              "sd_media_change 11@0 ev 11:1@0");
    // Nothing changed: the message is dropped.
    clear_log();
    stk_post_l_insert();
    sleep_until(20);
    EXPECT_EQ(log(), "stk 11@10");
    clear_log();
    sd().socket[1] = false;
    stk_post_l_eject();
    sleep_until(30);
    EXPECT_EQ(log(), "stk 11@20 reset_card 11@20 sd_media_change 11@20 ff_invalidate 11@20 ev 11:2@20");
  });
  EXPECT_NE(r.tap.find("sdmmc_init_card - SDIO_CARD fail\r\n"), std::string::npos);
}

TEST(StorageTask, BlankNandVolumeIsFormattedBeforeItIsAnnounced) {
  auto r = run_stk([] {
    nand().state = STG_NAND_PRESENT;
    nand().format = SCM_FMT_NONE;
    stk_post_a_insert();
    sleep_until(10);
    EXPECT_EQ(log(),
              "nftl_init 3 1@0 nand_media_change@0 nand_format -1@0 ff_format a ll1@0 ev 0:1@0");
  });
  EXPECT_NE(r.tap.find("A drive is not formatted: format a\r\n"), std::string::npos);
}

TEST(StorageTask, NandStates) {
  auto r = run_stk([] {
    struct Case {
      const char* what;
      int state, format, init, deinit, format_result;
      const char* log;
    } cases[] = {
        {"no host", -1, 0, 0, 0, 0, ""},
        {"fatal", STG_NAND_PRESENT | STG_NAND_ERROR, 6, 0, 0, 0, "ev 0:6"},
        {"failed format", STG_NAND_PRESENT, 0, 0, 0, -2,
         "nftl_init 3 1 nand_media_change nand_format -1 ff_format a ll1 ev 0:1"},
        // A FAT volume that cannot be entered (no file-system server here).
        {"volume", STG_NAND_PRESENT, 6, -4, 0, 0,
         "nftl_init 3 1 nand_media_change nand_format -3 ev 0:1"},
        {"failed before", STG_NAND_PRESENT, -2, 0, 0, 0, "nftl_init 3 1 nand_media_change ev 0:1"},
        {"removed", 0, 6, 0, -1, 0, "nand_media_change nftl_deinit 3 ff_invalidate 0 ev 0:2"},
    };
    for (const Case& c : cases) {
      nand() = FakeNand{c.state, c.format, c.init, c.deinit};
      fs().format_result = c.format_result;
      clear_log();
      mark();
      printk("-- %s", c.what);
      stk_post_a_insert();
      dly_tsk(5);
      // The times are all 0: compare the notes without them.
      std::string plain = log();
      for (size_t at; (at = plain.find("@0")) != std::string::npos;) plain.erase(at, 2);
      EXPECT_EQ(plain, c.log) << c.what;
    }
  });
  auto section = [&](const char* from, const char* to) {
    const size_t a = r.tap.find(from), b = to ? r.tap.find(to) : std::string::npos;
    return r.tap.substr(a, b == std::string::npos ? std::string::npos : b - a);
  };
  EXPECT_EQ(section("-- failed format", "-- volume").find("A drive is not formatted"),
            std::string::npos);
  EXPECT_NE(section("-- volume", "-- failed before").find("nftl init stg partition fail\r\n"),
            std::string::npos);
  EXPECT_NE(section("-- removed", nullptr).find("nftl deinit stg partition fail\r\n"),
            std::string::npos);
}

int romfs_ready;
int is_romfs_ready() { return romfs_ready; }

TEST(StorageTask, RomFileSystemAndOtherSlots) {
  run_stk([] {
    stg_links.romfs_is_ready = is_romfs_ready;
    romfs_ready = 0;
    stk_post_z_insert();
    dly_tsk(2);
    romfs_ready = 1;
    stk_post_z_eject();  // the word's event is not looked at
    dly_tsk(2);
    stk_post_insert(5);
    stk_post_insert(12);
    stk_post_insert(30);
    dly_tsk(2);
    EXPECT_EQ(log(), "ev 25:2@0 ev 25:1@3");
  });
}

// ---- the flusher ----

TEST(Flusher, WritesTheFsInfoSectorOnceAfterTheLastAccess) {
  run_stk([] {
    scm_register_drive(0, fake_drive(0));
    // Where the ticks fall: a stamp is flushed at the first tick more than 1000 ms after it.
    flusher_mark(0, 0);
    sleep_until(2500);
    const std::string first = only("fsi_flush");
    ASSERT_FALSE(first.empty());
    const uint64_t tick = std::stoull(first.substr(first.find('@') + 1));
    EXPECT_GT(tick, 1000u);
    EXPECT_LE(tick, 2001u);
    EXPECT_EQ(log(), first + " locked_write 0 1+1 fsinfo@" + std::to_string(tick));

    // Stamped at t, accessed again at t + 800: flushed once, at the first tick after t + 1800.
    clear_log();
    const uint64_t t = tick + 300;
    sleep_until(t);
    flusher_mark(0, 0);
    sleep_until(t + 800);
    flusher_mark(0, 1);
    flusher_mark(0, 0);
    sleep_until(t + 5000);
    const uint64_t flush_at = tick + 3000;  // ticks at +1000 (t+700) and +2000 (t+1700) pass
    EXPECT_EQ(log(), "fsi_flush 0 handler@" + std::to_string(flush_at) +
                         " locked_write 0 1+1 fsinfo@" + std::to_string(flush_at));

    // Cleared before the tick: nothing to write.
    clear_log();
    flusher_mark(0, 0);
    dly_tsk(100);
    flusher_mark(0, 1);
    sleep_until(t + 8000);
    EXPECT_EQ(log(), "");
  });
}

TEST(Flusher, SlotsWithoutADriveAndRequestsFromTasks) {
  run_stk([] {
    scm_register_drive(3, fake_drive(3));
    scm_register_drive(11, fake_drive(11, /*minimal=*/true));  // no fsi_flush, no locked_write
    flusher_mark(5, 0);   // a slot without a flush function
    flusher_mark(11, 0);  // a drive without the operation
    flusher_mark(3, 0);
    flusher_mark(-1, 0);
    flusher_mark(13, 0);
    sleep_until(2500);
    const std::string f = only("fsi_flush");
    EXPECT_EQ(f.substr(0, f.find('@')), "fsi_flush 3 handler");
    // A request posted by a task is written by the flusher task.
    clear_log();
    mark();
    STK_WRITE_REQ req{3, nullptr, 77, 2};
    flusher_post(&req, 0);
    STK_WRITE_REQ none{11, nullptr, 1, 1};
    flusher_post(&none, 0);
    dly_tsk(2);
    EXPECT_EQ(log(), "locked_write 3 77+2@0");
  });
}

// ---- the card debounce, driven by the card-detect switch ----

// Stands in for the SD host driver's card-detect handler on line 24, registered to have its
// line masked while it runs: it reads the pin (GPIO 67), resets the controller on a removal (some
// microseconds of register work), reports, and clears the edge last. A contact that comes back
// within that time leaves no edge behind: the false eject the debounce catches with its alarm.
void cd_isr(INTNO) {
  intc_disable(sim::CardDetect::LINE);
  uint16_t level = 1;
  gpio_get(sim::CardDetect::PIN, &level);  // low while a card is in
  const bool present = level == 0;
  if (present) {
    idebou_post_d_insert();
  } else {
    for (int i = 0; i < 100; ++i) readl(FIO_STA);
    idebou_post_d_eject();
  }
  note(present ? "cd in" : "cd out");
  intc_clear(sim::CardDetect::LINE);
  intc_enable(sim::CardDetect::LINE);
}

// A board with the card manager, the switch wired to the SD stand-in, the card-detect handler
// installed, no settle delay and debounce messages on; the mark is set 2 s after the start.
ktest::Result run_debounce(std::function<void()> body) {
  return stgtest::run([&] {
    start();
    sd().follow_switch = true;
    scm_init();
    record_events();
    stk_set_insert_delay(3, 0);
    debou_set_mesg(3, 1);
    const T_DINH dinh{0, cd_isr};
    def_inh(sim::CardDetect::LINE, &dinh);
    intc_set_trigger(sim::CardDetect::LINE, 2);  // both edges
    ena_int(sim::CardDetect::LINE);
    dly_tsk(2000);
    clear_log();
    mark();
    body();
  });
}

// The debounce's lines of the core log, with times relative to `origin`.
std::string debou_lines(const std::string& tap, uint64_t origin) {
  std::istringstream in(tap);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.rfind("SD1 -- ", 0) != 0) continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.rfind(": ");
    std::string what = line.substr(7, colon - 7);
    const long long v = std::stoll(line.substr(colon + 2));
    if (what.find("interval") == 0) what += " " + std::to_string(v);
    else what += "@" + std::to_string(v - static_cast<long long>(origin));
    out += (out.empty() ? "" : ", ") + what;
  }
  return out;
}

TEST(Debounce, RepeatedInsertionsAreHeldBackUntilTheThreshold) {
  uint64_t origin = 0;
  auto r = run_debounce([&] {
    origin = ktest::now_ms();
    play("0ms card-detect in\n"
         "400ms card-detect in bounce 1 0\n"   // a contact break too short to see twice
         "900ms card-detect in bounce 1 0\n");
    sleep_until(3000);
    EXPECT_EQ(only("cd"), "cd in@0 cd in@400 cd in@900");
    EXPECT_EQ(only("stk"), "stk 3@0 stk 3@1901");
    EXPECT_EQ(only("ev"), "ev 3:1@0");
  });
  EXPECT_EQ(debou_lines(r.tap, origin),
            "debou insert@0, interval of last two insert events " + std::to_string(origin) +
                ", debou immediate sig_insert@0, debou insert@400, debou insert@900, "
                "debou alarm sig_insert@1901, interval of last two insert events 1001");
}

TEST(Debounce, FalseEjectBringsTheCardBack) {
  uint64_t origin = 0;
  auto r = run_debounce([&] {
    origin = ktest::now_ms();
    play("0ms card-detect in\n"
         "3s card-detect in bounce 1 2us\n");  // out at +2 us, in again at +4 us
    sleep_until(6000);
    EXPECT_EQ(only("cd"), "cd in@0 cd out@3000");
    EXPECT_EQ(ktest::board().card_detect.present(), true);
    // The storage task reads the socket itself: the ejection finds the card in and changes
    // nothing; the alarm's insertion neither.
    EXPECT_EQ(only("stk"), "stk 3@0 stk 3@3000 stk 3@4501");
    EXPECT_EQ(only("ev"), "ev 3:1@0");
  });
  EXPECT_EQ(debou_lines(r.tap, origin),
            "debou insert@0, interval of last two insert events " + std::to_string(origin) +
                ", debou immediate sig_insert@0, debou eject@3000, false eject@4501, "
                "interval of last two insert events 4501");
}

TEST(Debounce, EjectOfACardThatStaysOutIsNotRevoked) {
  auto r = run_debounce([] {
    play("0ms card-detect in\n"
         "3s card-detect out bounce 2 1ms\n");
    sleep_until(6000);
    EXPECT_EQ(only("cd"), "cd in@0 cd out@3000 cd in@3001 cd out@3002 cd in@3003 cd out@3004");
    // The bounce's first insertion passes at once (the last one lies 3 s back); the second,
    // within the threshold, is held back and cancelled by the next ejection, which stands.
    EXPECT_EQ(only("stk"), "stk 3@0 stk 3@3000 stk 3@3001 stk 3@3002 stk 3@3004");
    EXPECT_EQ(only("ev"), "ev 3:1@0 ev 3:2@3000 ev 3:1@3001 ev 3:2@3002");
  });
  EXPECT_EQ(r.tap.find("false eject"), std::string::npos);
}

TEST(Debounce, OffPassesEveryEventAtOnce) {
  run_debounce([] {
    debou_set_enable(3, 0);
    play("0ms card-detect in\n"
         "400ms card-detect in bounce 1 0\n"
         "900ms card-detect in bounce 1 0\n"
         "3s card-detect in bounce 1 2us\n");
    sleep_until(6000);
    EXPECT_EQ(only("cd"), "cd in@0 cd in@400 cd in@900 cd out@3000");
    // No false-eject alarm: nothing follows the ejection.
    EXPECT_EQ(only("stk"), "stk 3@0 stk 3@400 stk 3@900 stk 3@3000");
  });
}

TEST(Debounce, RecordsAndSetters) {
  run_debounce([] {
    DEBOU_SLOT* d = debou_get_rec(3);
    DEBOU_SLOT* l = debou_get_rec(11);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(d->name, "SD1");
    EXPECT_EQ(d->kind, 0);
    EXPECT_STREQ(l->name, "SDIO");
    EXPECT_EQ(l->kind, 7);
    EXPECT_EQ(l->threshold, 1500u);
    EXPECT_EQ(l->ejalm, 1500u);
    EXPECT_EQ(l->mesg, 0);
    EXPECT_EQ(l->enabled, 1);
    for (int slot : {-1, 0, 1, 2, 4, 5, 7, 8, 9, 10, 12, 25}) EXPECT_EQ(debou_get_rec(slot), nullptr) << slot;
    debou_set_thresh(11, 300);
    debou_set_ejalm(11, 700);
    debou_set_enable(11, 0);
    debou_set_mesg(11, 1);
    EXPECT_EQ(l->threshold, 300u);
    EXPECT_EQ(l->ejalm, 700u);
    EXPECT_EQ(l->enabled, 0);
    EXPECT_EQ(l->mesg, 1);
    debou_set_thresh(4, 1);  // no record: nothing
    EXPECT_EQ(d->threshold, 1500u);
    // The second slot's task-side posts take the same path.
    debou_set_enable(11, 1);
    sd().socket[1] = true;
    debou_post_l_insert();
    dly_tsk(100);
    debou_post_l_insert();  // within 300 ms: held to 300 ms after the first
    sleep_until(1000);
    EXPECT_EQ(only("stk 11"), "stk 11@0 stk 11@301");
  });
}

}  // namespace
