// The card manager: drive table, operation wrappers, card events and handlers, I/O error rings,
// watchers, the FAT geometry query, mount checks, the storage-controller lock on the flash I/O
// controller's multiplexer, its interrupts, and the bring-up.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "arch/io.h"
#include "ktest.h"
#include "printk.h"
#include "scm.h"
#include "sim/board.h"
#include "sm.h"
#include "stgtest.h"
#include "stk.h"

namespace {

using namespace stgtest;

// Boots a board whose root task starts the card manager (and its companion tasks) first.
ktest::Result run_scm(std::function<void()> body, unsigned links = LINK_ALL) {
  // The body runs in the root task, after start() and scm_init(), so a test can register drives at
  // once. The result's tap holds the console text, which some tests search after the run.
  return stgtest::run([&] {
    start(links);
    scm_init();
    body();
  });
}

// One log for all the handlers. It outlives a run, so tests clear it before they start and again
// between phases.
std::string handler_calls;
// Each N gives a function with its own address, which is what lets scm_unregister_handler() tell
// the copies apart. handler<8> on slot 11 with event 2 appends "h8(11,2) ".
template <int N>
void handler(int slot, int event) {
  handler_calls += "h" + std::to_string(N) + "(" + std::to_string(slot) + "," +
                   std::to_string(event) + ") ";
}

TEST(CardManager, NinthHandlerIgnoredAndFreedSlotReused) {
  handler_calls.clear();
  run_scm([] {
    const scm_handler_fn hs[9] = {handler<0>, handler<1>, handler<2>, handler<3>, handler<4>,
                                  handler<5>, handler<6>, handler<7>, handler<8>};
    // Registration gives no result, so only the call log shows that the table holds eight: the
    // ninth, h8, is absent from the first event's calls.
    for (scm_handler_fn h : hs) scm_register_handler(h);
    scm_post_event(3, SCM_EV_INSERT);
    // The post only queues the event. The delay gives up the processor so that the card manager's
    // task can take it and call the handlers.
    dly_tsk(10);
    EXPECT_EQ(handler_calls, "h0(3,1) h1(3,1) h2(3,1) h3(3,1) h4(3,1) h5(3,1) h6(3,1) h7(3,1) ");
    handler_calls.clear();
    scm_unregister_handler(handler<8>);  // holds no slot: nothing happens
    // Freeing the third slot before h8 registers makes the order of calls visible: h8 is then
    // called between h1 and h3, not after h7, so handlers run in slot order and not in order of
    // registration.
    scm_unregister_handler(handler<2>);
    scm_register_handler(handler<8>);    // into the freed third slot
    scm_post_event(11, SCM_EV_REMOVE);
    dly_tsk(10);
    EXPECT_EQ(handler_calls,
              "h0(11,2) h1(11,2) h8(11,2) h3(11,2) h4(11,2) h5(11,2) h6(11,2) h7(11,2) ");
  });
}

TEST(CardManager, FullQueueLosesItsOldestEvents) {
  handler_calls.clear();
  run_scm([] {
    scm_register_handler(handler<0>);
    // The card manager's task (priority 99) cannot run while this task posts.
    for (int i = 1; i <= 12; ++i) EXPECT_EQ(scm_post_event(i, SCM_EV_INSERT), E_OK);
    dly_tsk(10);
    std::string want;
    // Twelve posts and ten deliveries, 3 to 12: the queue holds ten, and posts 11 and 12 each push
    // out the oldest entry. The poster still gets E_OK, so a loss isn't reported.
    for (int i = 3; i <= 12; ++i) want += "h0(" + std::to_string(i) + ",1) ";
    EXPECT_EQ(handler_calls, want);
  });
}

TEST(CardManager, WrappersRefuseMissingDrivesOperationsAndIndexes) {
  run_scm([] {
    scm_register_drive(3, fake_drive(3, /*minimal=*/true));  // get_info only
    scm_register_drive(11, fake_drive(11));
    SCM_CARD_INFO info{};
    uint8_t buf[512];
    // Each entry binds all arguments but the drive index, so that one loop can put every wrapper
    // through the same refusals. The entries that use buf capture it by reference and must not
    // outlive this body.
    const std::vector<std::pair<const char*, std::function<int(int)>>> wrappers = {
        {"aux_op1", [](int i) { return scm_aux_op1(i, 1, 2, 3); }},
        {"aux_op2", [](int i) { return scm_aux_op2(i, 1, 2, 3); }},
        {"read", [&](int i) { return scm_read_sectors(i, buf, 0, 1); }},
        {"write", [&](int i) { return scm_write_sectors(i, buf, 0, 1); }},
        {"iostat_enable", [](int i) { return scm_iostat_enable(i, 1); }},
        {"get_iostat", [&](int i) { return scm_get_iostat(i, buf); }},
        {"insert", [](int i) { return scm_insert(i); }},
        {"eject", [](int i) { return scm_eject(i); }},
        {"sync", [](int i) { return scm_sync(i); }},
        {"reinit", [](int i) { return scm_reinit(i, 3); }},
        {"set_pm", [](int i) { return scm_set_pm(i, 1); }},
        {"get_pm", [](int i) { return scm_get_pm(i); }},
        {"aux_op3", [](int i) { return scm_aux_op3(i, 1, 2); }},
        {"door_lock", [](int i) { return scm_door_lock(i); }},
        {"door_unlock", [](int i) { return scm_door_unlock(i); }},
        {"format_unit", [](int i) { return scm_format_unit(i); }},
        {"aux_op4", [](int i) { return scm_aux_op4(i, 1, 2, 3); }},
        {"finalize", [](int i) { return scm_finalize(i); }},
        {"suspend", [](int i) { return scm_suspend(i); }},
        {"resume", [](int i) { return scm_resume(i); }},
        {"locked_write", [&](int i) { return scm_locked_write(i, buf, 0, 1); }},
    };
    for (const auto& [name, call] : wrappers) {
      // Outside the table on either side, a free entry, and a drive without the operation.
      for (int index : {26, 27, -1, -26, 1 << 30, 5, 3}) {
        clear_log();
        EXPECT_EQ(call(index), -1) << name << " on " << index;
        // An empty log shows that the refusal comes before any drive operation runs, not from one
        // that ran and failed.
        EXPECT_EQ(log(), "") << name << " on " << index;
      }
    }
    EXPECT_EQ(scardmgr_get_status(26, &info), -1);
    EXPECT_EQ(scardmgr_get_status(-1, &info), -1);
    EXPECT_EQ(scm_get_drive(26), nullptr);
    EXPECT_EQ(scm_get_drive(-1), nullptr);
    EXPECT_EQ(scm_get_drive(0), nullptr);
    // A drive with the operations answers through them.
    clear_log();
    // The fake answers each operation with a different number, so these values show that the
    // wrapper hands back the drive's own result and calls the matching operation.
    EXPECT_EQ(scm_insert(11), 21);
    EXPECT_EQ(scm_eject(11), 31);
    EXPECT_EQ(scm_sync(11), 41);
    EXPECT_EQ(scm_reinit(11, 17), 0);
    EXPECT_EQ(scm_read_sectors(11, buf, 7, 1), 0);
    EXPECT_EQ(log(), "insert 11 eject 11 sync 11 reinit 11 17 read 11 7+1");
    // Registration outside the table is refused on both sides.
    scm_register_drive(-1, fake_drive(0));
    // With drives 3 and 11 in the table, a count that stays at 2 shows that neither call added an
    // entry. Registration itself returns nothing to check.
    scm_register_drive(26, fake_drive(0));
    EXPECT_EQ(scm_count_drives(), 2);
  });
}

TEST(CardManager, ListsDrivesInIndexOrder) {
  run_scm([] {
    // Registered from the highest index down, so that an ascending list can't simply be the order
    // of registration.
    scm_register_drive(25, fake_drive(25, true));
    scm_register_drive(11, fake_drive(11, true));
    scm_register_drive(3, fake_drive(3, true));
    scm_register_drive(0, fake_drive(0, true));
    EXPECT_EQ(scm_count_drives(), 4);
    SCM_DRIVE_ENTRY items[8];
    // A pattern no entry would hold, so that a write past the given maximum shows up in items[2].
    std::memset(items, 0x55, sizeof items);
    // The result is the number of entries written, not the number of drives: 2 here although four
    // are registered.
    ASSERT_EQ(scm_list_drives(items, 2), 2);
    EXPECT_EQ(items[0].index, 0);
    // The letter is 'A' plus the index: 0 gives A, 3 gives D, 11 gives L and 25 gives Z.
    EXPECT_EQ(items[0].letter, 'A');
    EXPECT_STREQ(items[0].name, "NFTL Media");
    EXPECT_EQ(items[1].index, 3);
    EXPECT_EQ(items[1].letter, 'D');
    EXPECT_STREQ(items[1].name, "SD/MMC");
    EXPECT_EQ(items[2].index, 0x55555555) << "nothing written past max";
    ASSERT_EQ(scm_list_drives(items, 8), 4);
    EXPECT_EQ(items[2].letter, 'L');
    EXPECT_STREQ(items[3].name, "ROMFS");
    EXPECT_EQ(items[3].letter, 'Z');
    EXPECT_EQ(scm_list_drives(items, 0), 0);
    EXPECT_EQ(scm_list_drives(items, -3), 0);

    SCM_DRIVE_ENTRY e{};
    EXPECT_EQ(scm_get_drive_entry(11, &e), 0);
    EXPECT_EQ(e.letter, 'L');
    EXPECT_STREQ(e.name, "SDIO");
    // Unlike the list, which skips free entries, a query for a single free index fails with the
    // same -1 as one outside the table.
    EXPECT_EQ(scm_get_drive_entry(7, &e), -1);
    EXPECT_EQ(scm_get_drive_entry(26, &e), -1);
    EXPECT_EQ(scm_get_drive_entry(-1, &e), -1);

    scm_unregister_drive(3);
    EXPECT_EQ(scm_count_drives(), 3);
    EXPECT_EQ(scm_get_drive(3), nullptr);
    EXPECT_EQ(scm_list_drives(items, 8), 3);
    // The list closes up over a removed drive: the second place, held by 3 before, now goes to 11.
    EXPECT_EQ(items[1].index, 11);
  });
}

TEST(CardManager, IoErrorRingNewestFirstWithTextsCut) {
  run_scm([] {
    scm_register_drive(3, fake_drive(3, true));
    const std::string long_text(40, 'x');
    const char* texts[6] = {"first", "second", "third", "fourth", "fifth", nullptr};
    for (int i = 0; i < 6; ++i) {
      // Six records go into a ring of five, so -200 with "first" is overwritten. The third record
      // takes the long text in place of "third", and the sixth has a null text.
      scm_record_ioerr(3, -200 - i, i == 2 ? long_text.c_str() : texts[i]);
      // Spaces the records at least five ticks apart, which the time comparison below relies on.
      dly_tsk(5);
    }
    SCM_IOERR out[10];
    std::memset(out, 0x55, sizeof out);
    ASSERT_EQ(scm_read_ioerr(3, out, 10), 0);
    const int codes[5] = {-205, -204, -203, -202, -201};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i].code, codes[i]) << i;
    EXPECT_STREQ(out[0].text, "") << "a null text is the empty string";
    EXPECT_STREQ(out[1].text, "fifth");
    // The third record is the fourth newest, hence out[3]. Its 40 characters are cut to 31, which
    // leaves room for the terminator in a 32-byte field.
    EXPECT_EQ(std::string(out[3].text), std::string(31, 'x'));
    EXPECT_STREQ(out[4].text, "second");
    EXPECT_GT(out[0].time.ltime, out[4].time.ltime);
    EXPECT_GE(out[0].time.ltime - out[1].time.ltime, 5u);
    EXPECT_EQ(out[5].code, 0x55555555) << "at most five entries";

    std::memset(out, 0x55, sizeof out);
    ASSERT_EQ(scm_read_ioerr(3, out, 2), 0);
    EXPECT_EQ(out[0].code, -205);
    EXPECT_EQ(out[1].code, -204);
    EXPECT_EQ(out[2].code, 0x55555555);
    EXPECT_EQ(scm_read_ioerr(3, out, 0), 0);
    // A negative count comes back unchanged, so a caller can't tell it from an error code by value
    // alone: a count of -1 would look like a drive without a ring.
    EXPECT_EQ(scm_read_ioerr(3, out, -7), -7);

    // Entries never written read as zero.
    scm_register_drive(11, fake_drive(11, true));
    scm_record_ioerr(11, -13, "No card.");
    ASSERT_EQ(scm_read_ioerr(11, out, 5), 0);
    EXPECT_EQ(out[0].code, -13);
    // The places from out[2] on still held the 0x55 pattern, so zeros there were copied from the
    // ring and not merely left alone.
    for (int i = 1; i < 5; ++i) {
      EXPECT_EQ(out[i].code, 0);
      EXPECT_EQ(out[i].time.ltime, 0u);
      EXPECT_STREQ(out[i].text, "");
    }

    // A drive without get_info keeps no ring; missing drives neither.
    static STG_DRIVE bare{};
    std::snprintf(bare.name, sizeof bare.name, "bare");
    scm_register_drive(4, &bare);
    scm_record_ioerr(4, -1, "lost");
    // Looks into the drive record directly, because scm_read_ioerr() refuses this drive and
    // couldn't show whether the entry was written.
    EXPECT_EQ(bare.ioerr[0].code, 0);
    EXPECT_EQ(scm_read_ioerr(4, out, 5), -1);
    EXPECT_EQ(scm_read_ioerr(5, out, 5), -1);
    EXPECT_EQ(scm_read_ioerr(-1, out, 5), -1);
    // Recording has no result. These calls must simply return without touching an entry outside
    // the table.
    scm_record_ioerr(-1, -1, "nowhere");
    scm_record_ioerr(26, -1, "nowhere");
  });
}

TEST(CardManager, FatGeometryNeedsTheBootSignature) {
  run_scm([] {
    scm_register_drive(3, fake_drive(3));
    scm_register_drive(11, fake_drive(11, true));  // no get_boot_sector
    // The fake's boot sector. Its fields are little-endian, so the low byte is stored first: 0x00,
    // 0x02 reads as 0x0200, which is 512.
    uint8_t* b = drive_state(3).boot;
    b[11] = 0x00, b[12] = 0x02;                    // 512 bytes per sector
    b[13] = 64;                                    // sectors per cluster
    // Bytes 00 3C 78 00 read as 0x00783C00, which is the 7879680 expected below.
    b[32] = 0x00, b[33] = 0x3C, b[34] = 0x78, b[35] = 0x00;  // 7 879 680 sectors
    SCM_FAT_GEOMETRY g;
    // A non-zero fill, so that the zeros checked next prove that a failed query clears the result
    // instead of leaving the caller's old values.
    std::memset(&g, 0x77, sizeof g);
    EXPECT_EQ(scm_get_fat_geometry(3, &g), -2);
    EXPECT_EQ(g.bytes_per_sector, 0);
    EXPECT_EQ(g.sectors_per_cluster, 0);
    EXPECT_EQ(g.total_sectors, 0u);
    // Both signature bytes are present but in the wrong order, so a check that ignored their
    // places would accept this sector.
    b[510] = 0xAA, b[511] = 0x55;  // the bytes swapped
    EXPECT_EQ(scm_get_fat_geometry(3, &g), -2);
    b[510] = 0x55, b[511] = 0xAA;
    EXPECT_EQ(scm_get_fat_geometry(3, &g), 0);
    EXPECT_EQ(g.bytes_per_sector, 512);
    EXPECT_EQ(g.sectors_per_cluster, 64);
    EXPECT_EQ(g.total_sectors, 7879680u);
    // -1 means that no boot sector could be asked for, because of the drive or the index; -2 means
    // that one was read and its signature refused.
    EXPECT_EQ(scm_get_fat_geometry(11, &g), -1);
    EXPECT_EQ(scm_get_fat_geometry(5, &g), -1);
    EXPECT_EQ(scm_get_fat_geometry(26, &g), -1);
  });
}

// One counter for each drive index. It outlives a run, so the test clears it first.
int check_format_calls[SCM_MAX_DRIVES];
void count_check_format(int index) { ++check_format_calls[index]; }

TEST(CardManager, MountChecksTheVolume) {
  std::memset(check_format_calls, 0, sizeof check_format_calls);
  auto r = run_scm([] {
    stg_links.check_format = count_check_format;
    for (int i : {0, 3, 11, 25}) scm_register_drive(i, fake_drive(i, true));
    // The format field is what matters here: a card that is present but whose format isn't one of
    // the FAT kinds.
    drive_state(25).info = SCM_CARD_INFO{1, 0, 0, 0, 0, "ROMFS", 0, 0, 1, SCM_FMT_ROMFS, "N/A"};
    EXPECT_EQ(scm_mount(25), -1) << "not a FAT volume";
    EXPECT_EQ(scm_umount(25), -1);
    // The format is a valid FAT one, so -99 can only come from the empty slot.
    drive_state(3).info.present = 0;
    drive_state(3).info.format = SCM_FMT_FAT32;
    EXPECT_EQ(scm_mount(3), -99) << "empty slot";
    EXPECT_EQ(scm_umount(3), -99);
    drive_state(11).info_result = -5;
    EXPECT_EQ(scm_mount(11), -5) << "the card information's failure";
    EXPECT_EQ(scm_mount(7), -1) << "no drive";
    EXPECT_EQ(scm_mount(26), -1);
    EXPECT_EQ(scm_mount(-1), -1);
    // A FAT volume is mounted; without a file-system server the request fails, and for FAT32
    // the FSInfo set-up follows (and fails as well).
    drive_state(0).info.present = 1;
    drive_state(0).info.format = SCM_FMT_FAT16;
    // The markers cut the console text into parts, so that a message can be assigned to one of the
    // two mounts.
    printk("-- fat16");
    EXPECT_EQ(scm_mount(0), -1);
    drive_state(0).info.format = SCM_FMT_FAT32_LBA;
    printk("-- fat32");
    EXPECT_EQ(scm_mount(0), -1);
    EXPECT_EQ(scm_umount(0), -1);
  });
  // Only a mount runs the format check: drive 0 is mounted twice and unmounted once, and counts 2.
  // Drives 3 and 11 count 1 although their mounts fail, so the check comes before the answer on
  // presence or card information. The ROMFS drive never gets it.
  EXPECT_EQ(check_format_calls[0], 2);
  EXPECT_EQ(check_format_calls[3], 1);
  EXPECT_EQ(check_format_calls[11], 1);
  EXPECT_EQ(check_format_calls[25], 0);
  const size_t a = r.tap.find("-- fat16\r\n"), b = r.tap.find("-- fat32\r\n");
  // Only the later marker needs the assertion. If it were absent, the search from b would start at
  // npos and find nothing.
  ASSERT_NE(b, std::string::npos);
  EXPECT_EQ(r.tap.substr(a, b - a).find("pf_setupfsi failed"), std::string::npos);
  EXPECT_NE(r.tap.find("pf_setupfsi failed", b), std::string::npos);
}

TEST(CardManager, SuspendAndResumeAnnounceOnlySuccess) {
  run_scm([] {
    // From here on the card events go into the same log as the drive calls, so that one string
    // shows the order of both.
    record_events();
    scm_register_drive(3, fake_drive(3));
    scm_set_susp_act(SCM_SUSP_POWER_OFF);
    EXPECT_EQ(scm_get_susp_act(), SCM_SUSP_POWER_OFF);
    EXPECT_EQ(scm_suspend(3), 0);
    EXPECT_EQ(scm_resume(3), 0);
    // Lets the card manager's task deliver the events, which is why both appear in the log after
    // the two drive calls and not between them.
    dly_tsk(5);
    // One result serves both operations of the fake. The failing round adds two drive calls to the
    // log but no event, so an announcement depends on the drive's success.
    drive_state(3).suspend_result = -4;
    EXPECT_EQ(scm_suspend(3), -4);
    EXPECT_EQ(scm_resume(3), -4);
    dly_tsk(5);
    EXPECT_EQ(log(), "suspend 3 2 resume 3 2 ev 3:3@0 ev 3:4@0 suspend 3 2 resume 3 2");
    EXPECT_EQ(scm_switch_media(), -1);
    EXPECT_EQ(scm_hold_insert(0, 1), 0);
    EXPECT_EQ(stg_boot_device(), -1);
  });
}

int watch_calls[3];
template <int N>
void watcher(int arg) {
  // Adds the argument and doesn't just count calls, so the totals below also check that an armed
  // watcher is passed 1.
  watch_calls[N] += arg;
}

TEST(CardManager, Watchers) {
  std::memset(watch_calls, 0, sizeof watch_calls);
  run_scm([] {
    EXPECT_EQ(scm_add_watcher(26, 1, 2, watcher<0>), -1);
    EXPECT_EQ(scm_add_watcher(-1, 1, 2, watcher<0>), -1);
    // After the drive index come the armed flag, the threshold and the routine.
    EXPECT_EQ(scm_add_watcher(3, 1, 2, watcher<0>), 0);  // armed, threshold 2
    EXPECT_EQ(scm_add_watcher(3, 0, 1, watcher<1>), 0);  // not armed
    EXPECT_EQ(scm_add_watcher(3, 1, 0, watcher<2>), 0);
    // The same routine may be registered twice and takes a slot each time, so both copies are
    // called and watch_calls[2] grows by 2 for one count.
    EXPECT_EQ(scm_add_watcher(3, 1, 0, watcher<2>), 0);
    EXPECT_EQ(scm_add_watcher(3, 1, 0, watcher<2>), -1) << "four slots";
    scm_watch_count(3);  // counters 1
    EXPECT_EQ(watch_calls[0], 0);
    EXPECT_EQ(watch_calls[2], 2);
    scm_watch_count(3);  // counters 2
    // The counter has now reached the threshold of 2, so a watcher is called when its counter is
    // equal to the threshold and not only beyond it.
    EXPECT_EQ(watch_calls[0], 1);
    scm_watch_check(3);  // reports, then counters 0
    EXPECT_EQ(watch_calls[0], 2);
    // This watcher's threshold of 1 was reached as well. It stays silent because it isn't armed.
    EXPECT_EQ(watch_calls[1], 0);
    scm_watch_check(3);
    EXPECT_EQ(watch_calls[0], 2) << "counter back at 0";
    EXPECT_EQ(scm_del_watcher(3, watcher<1>), 0);
    // The first call removed the only copy, so the second finds nothing and says so.
    EXPECT_EQ(scm_del_watcher(3, watcher<1>), -1);
    EXPECT_EQ(scm_add_watcher(3, 1, 0, watcher<1>), 0) << "a freed slot is taken again";
    EXPECT_EQ(scm_del_watcher(-1, watcher<1>), -1);
    // Neither routine returns a result: an index outside the table is passed over in silence.
    scm_watch_count(26);
    scm_watch_check(-1);
  });
}

// ---- the storage-controller lock and the flash I/O controller ----

TEST(StorageLock, ModesSetTheMultiplexer) {
  run_scm([] {
    storage_drives_init();
    sim::FlashIo& fio = ktest::board().flashio;
    // The registers before and after taking the lock in one mode, with the least wait expected. In
    // these rows bits 28 and 29 of DMA_CTR end as the mode's number for modes 0 to 3 and as 3 for
    // mode 4, while the other bits survive: mode 3 turns 0xC0000000 into 0xF0000000. Bit 0 of CTR
    // is set by modes 1 and 4 and cleared by 2 and 3. Only mode 4 waits, and only when that bit
    // was 0 before.
    struct Case {
      int mode;
      uint32_t ctr_before, dma_before;
      uint32_t ctr_after, dma_after;
      uint64_t wait_ms;
    } cases[] = {
        {0, 0x1, 0x3000'1234, 0x1, 0x0000'1234, 0},
        {1, 0x0, 0x0000'0000, 0x1, 0x1000'0000, 0},
        {2, 0x1, 0x3000'0000, 0x0, 0x2000'0000, 0},
        {3, 0x1, 0xC000'0000, 0x0, 0xF000'0000, 0},
        {4, 0x0, 0x0680'0010, 0x1, 0x3680'0010, 1},
        {4, 0x1, 0x0000'0000, 0x1, 0x3000'0000, 0},
        {5, 0x1, 0x1000'0000, 0x1, 0x1000'0000, 0},
    };
    for (const Case& c : cases) {
      // Both registers are preset for each row, since the lock changes single bits and the result
      // depends on what was there.
      fio.set(sim::FlashIo::CTR, c.ctr_before);
      fio.set(sim::FlashIo::DMA_CTR, c.dma_before);
      const uint64_t t0 = ktest::now_ms();
      ASSERT_EQ(scm_dev_lock(c.mode, 1), 0) << c.mode;
      // A wait of 1 ms ends at the second tick at most.
      const uint64_t waited = ktest::now_ms() - t0;
      EXPECT_GE(waited, c.wait_ms) << c.mode;
      EXPECT_LE(waited, 2 * c.wait_ms) << c.mode;
      EXPECT_EQ(fio.reg(sim::FlashIo::CTR), c.ctr_after) << c.mode;
      EXPECT_EQ(fio.reg(sim::FlashIo::DMA_CTR), c.dma_after) << c.mode;
      // Given back in each round, so that the next mode can take it.
      EXPECT_EQ(scm_dev_unlock(1), E_OK);
    }
    fio.set(sim::FlashIo::CTR, 0);
    // Puts the pins on the SD card of slot 0, a state that a refused mode must leave as it is.
    fio.set(sim::FlashIo::DMA_CTR, 0x3000'0000);
    EXPECT_TRUE(fio.selects_sd(0));
    EXPECT_EQ(scm_dev_lock(6, 1), -1);
    EXPECT_EQ(scm_dev_lock(-1, 1), -1);
    EXPECT_EQ(fio.reg(sim::FlashIo::DMA_CTR), 0x3000'0000u);
    // Neither refusal took the lock.
    EXPECT_EQ(scm_dev_lock(0, 1), 0);
    EXPECT_TRUE(fio.selects_nand());
    EXPECT_EQ(scm_dev_unlock(1), E_OK);
    // With 0 as its argument the call has no lock to give back and answers 0. Nobody holds the
    // lock at this point.
    EXPECT_EQ(scm_dev_unlock(0), 0);
  });
}

// Two request loops, one on the NAND and one on the SD card of slot 0, that hold the pins across
// several accesses with waits between: the multiplexer model checks every access.
struct Requester {
  int mode;
  // Passed on as the second argument of lock and unlock. With 0 the pins are still switched but
  // the lock isn't taken.
  int take;
  int rounds;
  // Volatile because the request task sets it while the root task polls it in a loop.
  volatile int done;
};
// At file scope because the request tasks reach them through the pointer in their exinf.
Requester req_nand, req_sd;

void request_loop(VP_INT exinf) {
  auto* r = reinterpret_cast<Requester*>(exinf);
  sim::FlashIo& fio = ktest::board().flashio;
  for (int i = 0; i < r->rounds; ++i) {
    scm_dev_lock(r->mode, r->take);
    // Every access is followed by a delay, so the other task gets to run while this one still
    // counts on the pins. Without the lock it switches them away before the next access.
    for (int k = 0; k < 3; ++k) {
      if (r->mode == SCM_DEV_NAND) fio.claim_nand("nand request");
      else fio.claim_sd(0, "sd request");
      // The delay runs through 1 to 3 ticks, shifted by one each round: 1, 2, 3, then 2, 3, 1. The
      // two loops so meet at varying points.
      dly_tsk(1 + (i + k) % 3);
    }
    scm_dev_unlock(r->take);
    // A pause outside the lock, which gives the other task its chance to take it.
    dly_tsk(1);
  }
  r->done = 1;
  ext_tsk();
}

unsigned run_requesters(int take) {
  unsigned violations = 0;
  run_scm([&] {
    storage_drives_init();
    // Drops whatever the set-up counted, so that only the requesters' accesses are judged.
    ktest::board().flashio.clear_violations();
    // Filled before the tasks are created, because TA_ACT makes them ready at once. It also resets
    // done from an earlier run.
    req_nand = Requester{SCM_DEV_NAND, take, 20, 0};
    req_sd = Requester{SCM_DEV_SD0, take, 20, 0};
    const T_CTSK a = ktest::task(request_loop, 40, reinterpret_cast<VP_INT>(&req_nand),
                                 TA_HLNG | TA_ACT);
    const T_CTSK b = ktest::task(request_loop, 40, reinterpret_cast<VP_INT>(&req_sd),
                                 TA_HLNG | TA_ACT);
    ASSERT_GT(acre_tsk(&a), 0);
    ASSERT_GT(acre_tsk(&b), 0);
    while (!req_nand.done || !req_sd.done) dly_tsk(10);
    violations = ktest::board().flashio.violations();
  });
  return violations;
}

TEST(StorageLock, SerialisesNandAndSdRequests) { EXPECT_EQ(run_requesters(1), 0u); }

// The counterpart of the test above: a count of zero with the lock means something only if the
// same loops are caught without it.
TEST(StorageLock, TheModelCatchesRequestsWithoutTheLock) { EXPECT_GT(run_requesters(0), 0u); }

int cmd_done_calls, xfer_done_calls;
void fake_cmd_done() {
  ++cmd_done_calls;
  // Lowers the request line, as the real routine's work on the controller would end the request; a
  // line left up would ask for service again.
  ktest::board().flashio.set_line(sim::FlashIo::LINE_CMD, false);
}
void fake_xfer_done() { ++xfer_done_calls; }

TEST(StorageBringUp, ControllerSetUpAndInterrupts) {
  cmd_done_calls = xfer_done_calls = 0;
  run_scm([] {
    sim::Board& b = ktest::board();
    sim::FlashIo& fio = b.flashio;
    fio.set(sim::FlashIo::CTR, 0x7);
    // Non-zero values, so that the checks after the set-up show that these registers were really
    // written.
    fio.set(0x150, 9), fio.set(0x1d0, 9), fio.set(0x24c, 9);
    stg_links.nand.cmd_done = fake_cmd_done;
    stg_links.nand.xfer_done = fake_xfer_done;
    // The controller drops its lines when the firmware clears their causes.
    fio.on_write = [&fio](uint32_t off, uint32_t) {
      if (off == 0x1d0) fio.set_line(sim::FlashIo::LINE_CMD, false);
      if (off == sim::FlashIo::DMA_STA) fio.set_line(sim::FlashIo::LINE_DMA, false);
    };
    storage_drives_init();
    EXPECT_EQ(fio.reg(sim::FlashIo::CTR), 0x5u) << "bit 1 cleared";
    EXPECT_EQ(fio.reg(0x150), 0u);
    EXPECT_EQ(fio.reg(0x1d0), 0u);
    EXPECT_EQ(fio.reg(0x24c), 0x30u);
    EXPECT_EQ(sm_get_status(), 0u) << "NAND boot: no sector media";
    // Bits 16 and 17 are the controller's two interrupt lines, both enabled by the set-up.
    EXPECT_EQ(b.intc.enabled() & 0x30000u, 0x30000u);

    // Line 16: command done, and the two other causes.
    fio.set(sim::FlashIo::STA, 0x7);
    fio.set(0x1d0, 5);
    fio.set_line(sim::FlashIo::LINE_CMD, true);
    dly_tsk(1);
    EXPECT_EQ(cmd_done_calls, 1);
    EXPECT_EQ(fio.reg(0x1d0), 0u);
    EXPECT_EQ(fio.reg(0x24c), 0xF0u);
    EXPECT_EQ(b.intc.enabled() & 0x10000u, 0x10000u) << "unmasked again";
    fio.set(sim::FlashIo::STA, 0x2);
    fio.set(0x1d0, 5);
    fio.set_line(sim::FlashIo::LINE_CMD, true);
    dly_tsk(1);
    EXPECT_EQ(cmd_done_calls, 1);
    EXPECT_EQ(fio.reg(0x1d0), 0u);

    // Line 17: the transfer-done routine only while the pins are on the flash.
    fio.set(sim::FlashIo::DMA_CTR, 0x8680'0200);
    fio.set(sim::FlashIo::DMA_STA, 0x0100'0000);
    fio.set_line(sim::FlashIo::LINE_DMA, true);
    dly_tsk(1);
    EXPECT_EQ(xfer_done_calls, 1);
    EXPECT_EQ(fio.reg(sim::FlashIo::DMA_STA), 0u);
    fio.set(sim::FlashIo::DMA_CTR, 0x3000'0000);
    fio.set(sim::FlashIo::DMA_STA, 0x0100'0000);
    fio.set_line(sim::FlashIo::LINE_DMA, true);
    dly_tsk(1);
    EXPECT_EQ(xfer_done_calls, 1);
    // The status is cleared even when the routine is skipped. Otherwise the line would stay up,
    // since the write to DMA_STA is what drops it.
    EXPECT_EQ(fio.reg(sim::FlashIo::DMA_STA), 0u);
  });
}

TEST(StorageBringUp, StartsTheCardManagerAndItsTasks) {
  auto r = stgtest::run([] {
    start(0);
    storage_init();
    dly_tsk(5);
    std::vector<std::pair<std::string, PRI>> tasks;
    // Walks all task IDs and leaves out unused ones, for which get_pri() fails, as well as the
    // root task and the print daemon. The comparison is therefore in order of ID, not of priority.
    for (ID id = 1; id <= TCB_NUM; ++id) {
      PRI pri = 0;
      if (get_pri(id, &pri) != E_OK || id == ktest::ROOT_ID) continue;
      if (std::string(get_tsk_name(id)) == "print_daemon_task") continue;
      tasks.emplace_back(get_tsk_name(id), pri);
    }
    const std::vector<std::pair<std::string, PRI>> want = {
        {"scardmgr_task", 99}, {"flusher_task", 60}, {"stktask_func", 51}, {"debou_task", 50}};
    EXPECT_EQ(tasks, want);
  });
  const size_t a = r.tap.find("Initialize SCM\r\n");
  const size_t b = r.tap.find("Initialize STK task\r\n");
  const size_t c = r.tap.find("Initialize debou task\r\n");
  // Checked first because npos is the largest value: without it, b < c would hold when the last
  // message is absent. A missing first or second message fails the comparisons by itself.
  ASSERT_NE(c, std::string::npos) << r.tap;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST(StorageBringUp, RequestStatusWord) {
  // Only bits 24 to 26 count, and the highest one set decides: 0x03 in the top byte gives -3 like
  // 0x02, and 0x07 gives -2 like 0x04. In 0xF8FFFFFF all three are clear, so it gives -1 like
  // zero.
  const struct {
    uint32_t status;
    int result;
  } cases[] = {
      {0x0000'0000, -1}, {0x0100'0000, 0},  {0x0200'0000, -3}, {0x0300'0000, -3},
      {0x0400'0000, -2}, {0x0700'0000, -2}, {0x00FF'FFFF, -1}, {0xF8FF'FFFF, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(stg_req_status(c.status), c.result) << std::hex << c.status;
}

int usb_class;
int get_usb_class() { return usb_class; }

TEST(StorageBringUp, SyncOfTheSdDriveOnlyForMassStorage) {
  auto r = run_scm([] {
    stg_links.usb_get_class = get_usb_class;
    scm_register_drive(3, fake_drive(3, true));
    drive_state(3).info.present = 1;
    drive_state(3).info.type = SCM_TYPE_MEMORY | SCM_TYPE_SD;
    usb_class = 0;
    uint64_t t0 = ktest::now_ms();
    storage_sync_cf_sd();
    // With another USB class the call returns at once, without even the delay at its end.
    EXPECT_EQ(ktest::now_ms(), t0);
    usb_class = 1;
    printk("-- sync");
    storage_sync_cf_sd();
    EXPECT_GE(ktest::now_ms() - t0, 100u) << "ends with a 100 ms delay";
    EXPECT_LE(ktest::now_ms() - t0, 101u);
    // The class is still 1, so the silence after this marker comes from the write protection
    // alone.
    drive_state(3).info.write_protect = 1;
    printk("-- protected");
    storage_sync_cf_sd();
  });
  const size_t a = r.tap.find("-- sync\r\n"), b = r.tap.find("-- protected\r\n");
  ASSERT_NE(b, std::string::npos);
  // No file-system server runs: the three requests fail.
  EXPECT_EQ(r.tap.substr(a, b - a), "-- sync\r\nSync SD drive\r\nSync SD drive failed\r\n");
  EXPECT_EQ(r.tap.find("Sync", b), std::string::npos);
  EXPECT_EQ(r.tap.find("Sync CF"), std::string::npos);
}

}  // namespace
