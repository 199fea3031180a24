// The car recorder's full card and locked files over the real media-file layer: a card filled
// with small movies under DCF names and their ".dat" logs, some protected (read-only, as the
// media-file layer keeps the protect bit); the card-full handling deletes the oldest unprotected
// movie and its log, never a protected one; the locked share deletes the oldest locked movie at
// a quarter of the card and not below; the lock passes and the event lock protect the segments
// the rules name. The card judged by mtools (the read-only attribute), sha256 and fsck.fat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "apps/app_dcf.h"
#include "apps/app_status.h"
#include "apps/apps.h"
#include "apps/gsensor.h"
#include "apps/rec_car.h"
#include "apps/rec_car_lock.h"
#include "hmi.h"
#include "kernel.h"
#include "match.h"
#include "moviejudge.h"
#include "mw/dmf.h"
#include "mw/mw_util.h"
#include "mwrig.h"
#include "nand_board.h"
#include "nftl.h"
#include "pf.h"
#include "powercut.h"
#include "tools.h"
#include "vireo/amp.h"
#include "vireo/app_boot.h"
#include "vireo/app_pref.h"

using namespace moviejudge;

namespace {

// The NAND translation layer's storage partition, drive A:.
constexpr int STG_PART = 3;

std::string name_of(int n) {
  char b[32];
  std::snprintf(b, sizeof b, "0101%04d_%04d", n, n);
  return b;
}

// Movies 1..count of `bytes` each (distinct contents) with their logs; `locked` ones read-only;
// movie n made on days[n - 1] ("2026-03-30 12:00") when days are given.
void fill(mwrig::CardRig& card, int count, const std::vector<int>& locked, size_t bytes,
          const std::vector<std::string>& days = {}) {
  card.rig.reset();
  const std::string v = mwrig::volume(card.img);
  hosttest::run("MTOOLS_SKIP_CHECK=1 mmd -i " + v + " ::/DCIM ::/DCIM/100MEDIA ::/DCIM/INFO");
  for (int n = 1; n <= count; ++n) {
    const std::string f = card.dir.path + "/m.bin";
    hosttest::write_file(f, mwrig::random_bytes(bytes, static_cast<uint32_t>(n)));
    if (!days.empty()) hosttest::run("touch -d '" + days[static_cast<size_t>(n - 1)] + "' " + f);
    hosttest::run("MTOOLS_SKIP_CHECK=1 mcopy -m -i " + v + " " + f + " ::/DCIM/100MEDIA/" +
                  name_of(n) + ".MP4");
    hosttest::write_file(f, mwrig::random_bytes(18, static_cast<uint32_t>(100 + n)));
    hosttest::run("MTOOLS_SKIP_CHECK=1 mcopy -i " + v + " " + f + " ::/DCIM/INFO/" + name_of(n) +
                  ".dat");
  }
  for (int n : locked)
    hosttest::run("MTOOLS_SKIP_CHECK=1 mattrib -i " + v + " +r ::/DCIM/100MEDIA/" + name_of(n) +
                  ".MP4");
  card.reboot();
}

std::string sum(const mwrig::CardRig& card, const std::string& path) {
  return hosttest::run("MTOOLS_SKIP_CHECK=1 mtype -i " + mwrig::volume(card.img) + " ::/" + path +
                       " | sha256sum")
      .out;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  for (const std::string& x : v)
    if (x == s) return true;
  return false;
}

// The recorder's view of the card: the naming set and the active medium.
void as_recorder() {
  apps_link();
  user_pref.b = USER_PREF_DEFAULT;
  app_dcf_type_config();
  // The card's media-file root, as the card-insert processing sets it.
  AMP_set_root(u"D:");
  sys_status.card_act = ACT_CARD_SD;
  sys_status.card_format = 0x0C;
  app_rec_status = {};
  app_rec_status.rec_state = REC_STATE_RECORD;
}

int rec_keys() {
  int n = 0;
  HMI_MSG m = 0;
  while (hmi_trcv_msg(&m, TMO_POL) == E_OK) n += m == HMSG_USER_RECORD_BUTTON;
  return n;
}

// Whether movie n (1 to count) carries the read-only attribute (the protect bit), by mattrib.
std::vector<bool> protected_of(const mwrig::CardRig& card, int count) {
  const std::string attrs = hosttest::run("MTOOLS_SKIP_CHECK=1 mattrib -i " +
                                          mwrig::volume(card.img) + " ::/DCIM/100MEDIA/*.MP4")
                                .out;
  std::vector<bool> r;
  for (int n = 1; n <= count; ++n) {
    const size_t at = attrs.find(name_of(n));
    EXPECT_NE(at, std::string::npos) << attrs;
    if (at == std::string::npos) return {};
    const size_t line = attrs.rfind('\n', at);
    const size_t from = line == std::string::npos ? 0 : line + 1;
    r.push_back(attrs.substr(from, at - from).find('R') != std::string::npos);
  }
  return r;
}

// The day files in "MISC\D" of the volume of `index_disk` (a disk image), as an outside reader
// finds them: each file's object numbers, by its name; and what they should be, the movies of
// "DCIM\100MEDIA" on `card` by the dates mdir shows, one file per day.
struct DayFiles {
  std::map<std::string, std::vector<uint32_t>> want, got;
  std::string names, dated;  // mdir's listings, for the messages
};
DayFiles day_files(const std::string& card, const std::string& index_disk) {
  hosttest::TempDir dir;
  DayFiles f;
  const std::string cv = hosttest::card_volume(card, dir / "card.vol");
  const std::string iv = hosttest::card_volume(index_disk, dir / "index.vol");
  EXPECT_FALSE(cv.empty() || iv.empty());
  f.names = hosttest::run("MTOOLS_SKIP_CHECK=1 mdir -b -i " + iv + " ::/MISC/D").out;
  f.dated = hosttest::run("MTOOLS_SKIP_CHECK=1 mdir -i " + cv + " ::/DCIM/100MEDIA").out;
  // The file number stands after the name's underscore, in folder 100.
  static const hosttest::regex row(
      "MP4 +[0-9 ]+ ([0-9]{4})-([0-9]{2})-([0-9]{2}) .* [0-9]{8}_([0-9]{4})\\.MP4");
  for (size_t at = 0, nl; (nl = f.dated.find('\n', at)) != std::string::npos; at = nl + 1) {
    hosttest::smatch mm;
    if (!hosttest::regex_search(f.dated.substr(at, nl - at), mm, row)) continue;
    const uint32_t key =
        (std::stoul(mm.str(1)) - 1980) << 9 | std::stoul(mm.str(2)) << 5 | std::stoul(mm.str(3));
    f.want[std::to_string(key) + ".DBX"].push_back(dcf_make_obj_id(100, std::stoul(mm.str(4))));
  }
  for (size_t at = 0, nl; (nl = f.names.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string path = f.names.substr(at, nl - at);
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::string out = dir / "day.bin";
    EXPECT_EQ(
        hosttest::run("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + iv + " '::/MISC/D/" + name + "' " + out)
            .rc,
        0)
        << name;
    const std::vector<uint8_t> raw = hosttest::read_file(out);
    std::vector<uint32_t>& ids = f.got[name];
    for (size_t i = 0; i + 4 <= raw.size(); i += 4)
      ids.push_back(raw[i] | raw[i + 1] << 8 | raw[i + 2] << 16 | uint32_t{raw[i + 3]} << 24);
  }
  return f;
}

// Date sorting switched on with its index on drive `index_drive` (no application asks for it),
// then `deletions` passes of the full card's loop as the recording goes on; what the day
// wrappers tell afterwards: the switch's result, the number of days, and each day (year, month,
// day, objects) in order. On a task of the recorder's boot.
struct DateSort {
  int32_t on = -1, amount = -1;
  std::vector<uint32_t> days;
};
DateSort sort_and_delete(char16_t index_drive, int deletions) {
  DateSort r;
  r.on = AMP_dmf_set_date_sort_mode(1, index_drive);
  for (int i = 0; i < deletions; ++i) {
    rec_car_sensor_card_full_handling();
    dly_tsk(300);  // the asynchronous delete of the log
  }
  uint32_t n = 0, y = 0, m = 0, d = 0;
  AMP_dmf_get_date_seg_amount(DMF_VR_ALL, &n);
  r.amount = static_cast<int32_t>(n);
  for (int32_t rc = AMP_dmf_get_first_date_seg(DMF_VR_ALL, &y, &m, &d); rc >= 0;
       rc = AMP_dmf_get_next_date_seg(DMF_VR_ALL, &y, &m, &d))
    r.days.insert(r.days.end(), {y, m, d, static_cast<uint32_t>(rc)});
  mw_sync_all_drives();
  return r;
}

}  // namespace

// Each full card deletes the oldest unprotected movie and its log, never the newest, which is the
// movie being recorded; once only protected movies are left beside it the recording is stopped
// (one REC key) with "Card Full" and nothing is deleted.
TEST(CardFull, OldestUnprotectedGoesProtectedStay) {
  mwrig::CardRig card(64 * mwrig::MiB);
  fill(card, 6, {2, 4}, 40000);
  const std::string kept2 = sum(card, "DCIM/100MEDIA/" + name_of(2) + ".MP4");
  const std::string kept4 = sum(card, "DCIM/100MEDIA/" + name_of(4) + ".MP4");
  const std::string kept6 = sum(card, "DCIM/100MEDIA/" + name_of(6) + ".MP4");
  std::vector<int> results;
  int keys_before_last = -1, keys_last = -1;
  ASSERT_TRUE(card.rig->on_task([&] {
    as_recorder();
    rec_keys();
    for (int i = 0; i < 3; ++i) {
      results.push_back(rec_car_sensor_card_full_handling());
      dly_tsk(300);  // the asynchronous delete of the log
    }
    keys_before_last = rec_keys();
    results.push_back(rec_car_sensor_card_full_handling());
    keys_last = rec_keys();
    dly_tsk(300);
  }));
  card.rig->unmount();
  const std::string tap = card.rig->board().log_tap();
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0, -1})) << tap;
  EXPECT_EQ(keys_before_last, 0) << "the recording goes on while movies can go";
  EXPECT_EQ(keys_last, 1) << "every movie protected: the recording stops";
  EXPECT_NE(tap.find("--card full caused by locked files--"), std::string::npos);
  for (const char* line : {"delfile D:\\DCIM\\100MEDIA\\01010001_0001.MP4",
                           "delfile D:\\DCIM\\100MEDIA\\01010003_0003.MP4",
                           "delfile D:\\DCIM\\100MEDIA\\01010005_0005.MP4"})
    EXPECT_NE(tap.find(line), std::string::npos) << line;
  const std::vector<std::string> movies = listing(card.img, "DCIM/100MEDIA");
  const std::vector<std::string> logs = listing(card.img, "DCIM/INFO");
  for (int n : {1, 3, 5}) {
    EXPECT_FALSE(has(movies, name_of(n) + ".MP4")) << n;
    EXPECT_FALSE(has(logs, name_of(n) + ".dat")) << n;
  }
  for (int n : {2, 4, 6}) {
    EXPECT_TRUE(has(movies, name_of(n) + ".MP4")) << n;
    EXPECT_TRUE(has(logs, name_of(n) + ".dat")) << n;
  }
  EXPECT_EQ(sum(card, "DCIM/100MEDIA/" + name_of(2) + ".MP4"), kept2);
  EXPECT_EQ(sum(card, "DCIM/100MEDIA/" + name_of(4) + ".MP4"), kept4);
  EXPECT_EQ(sum(card, "DCIM/100MEDIA/" + name_of(6) + ".MP4"), kept6) << "the movie being recorded";
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// Movies of three days, date sorting switched on through the media-file wrapper (the index kept
// on the card): the card-full handling deletes the oldest movies and the index follows, one day
// file per day left equal to the movies by the dates mdir shows, no build file; the day
// wrappers step through those days in order.
TEST(CardFull, DateIndexFollowsTheDeletions) {
  mwrig::CardRig card(64 * mwrig::MiB);
  fill(card, 6, {}, 20000,
       {"2026-03-30 08:00", "2026-03-30 09:00", "2026-04-02 10:00", "2026-12-01 07:00",
        "2026-12-01 08:00", "2026-12-01 09:00"});
  DateSort ds;
  ASSERT_TRUE(card.rig->on_task([&] {
    as_recorder();
    ds = sort_and_delete(u'D', 2);
  }));
  card.rig->unmount();
  EXPECT_EQ(ds.on, 0);
  EXPECT_EQ(ds.amount, 2);
  EXPECT_EQ(ds.days, (std::vector<uint32_t>{2026, 4, 2, 1, 2026, 12, 1, 3}));
  const DayFiles f = day_files(card.img, card.img);
  EXPECT_EQ(f.want.size(), 2u) << f.dated;
  EXPECT_EQ(f.got, f.want) << f.names;
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// Three days of driving through the run command on one card and chip, then the recorder booted
// on them with date sorting switched on and its index kept on the internal drive A: (the chip's
// storage partition): the full card's loop deletes the oldest movie and the index follows. Drive
// A:'s sectors, rebuilt from the chip's image, hold one day file per day left, equal to the
// card's movies by the dates mdir shows, and no build file.
TEST(CardFull, DateIndexOnTheInternalDriveAfterThreeDays) {
  hosttest::TempDir dir;
  const std::string nand = dir / "nand.img", card = dir / "card.img", scn = dir / "day.scn";
  const std::string rtc = dir / "rtc", disk = dir / "a.img";
  hosttest::new_chip(nand);
  const std::string drive = "0s usb-cable in\n8s usb-cable out\n";  // one movie, then power off
  ASSERT_TRUE(hosttest::write_file(scn, std::vector<uint8_t>(drive.begin(), drive.end())));
  // Noon of each day (UTC, the recorder's default zone), in seconds since 1970.
  for (uint32_t noon :
       {1774872000u /* 2026-03-30 */, 1775131200u /* 2026-04-02 */, 1796126400u /* 2026-12-01 */}) {
    const std::string clock =
        "seconds " + std::to_string(noon) + "\nnanos 0\nalarm 0\narmed 0\nvalid 1\n";
    ASSERT_TRUE(hosttest::write_file(rtc, std::vector<uint8_t>(clock.begin(), clock.end())));
    const hosttest::Cmd r =
        hosttest::run(std::string(CARDV_BINARY) + " --until 40s --scenario " + scn + " --nand " +
                      nand + " --card " + card + ",size=256M --rtc " + rtc +
                      " --console none --dsp-production replay 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out;
  }
  mwrig::nand = open_nand(nand);
  ASSERT_TRUE(mwrig::nand);
  DateSort ds;
  NFTL_INFO stg{};
  {
    CardSpec spec;
    spec.image = card;
    mwrig::Rig rig(spec);
    ASSERT_TRUE(rig.on_task([&] {
      as_recorder();
      ds = sort_and_delete(u'A', 1);
      nftl_api_get_info(STG_PART, &stg);
    }));
    rig.unmount();
  }
  mwrig::nand.reset();
  EXPECT_EQ(ds.on, 0);
  EXPECT_EQ(ds.amount, 2);
  EXPECT_EQ(ds.days, (std::vector<uint32_t>{2026, 4, 2, 1, 2026, 12, 1, 1}));
  // The built-in chip: 2 KiB pages, 64-byte spares, 64 pages a block.
  const hosttest::Cmd c =
      hosttest::run("python3 " NFTL_IMAGE_PY " sectors '" + nand + "' 2048 64 64 " +
                    std::to_string(stg.trl_first) + " " + std::to_string(stg.zones) + " " +
                    std::to_string(stg.phys_per_zone) + " " + std::to_string(stg.log_per_zone) +
                    " '" + disk + "'");
  ASSERT_EQ(c.rc, 0) << c.out;
  const DayFiles f = day_files(card, disk);
  EXPECT_EQ(f.want.size(), 2u) << f.dated;
  EXPECT_EQ(f.got, f.want) << f.names;
  for (const std::string& image : {card, disk}) {
    const fstest::Fsck k = fstest::fsck(hosttest::card_volume(image, dir / "vol.img"));
    EXPECT_EQ(k.rc, 0) << image << "\n" << k.messages;
    EXPECT_EQ(k.messages, "") << image;
  }
}

// A card of protected movies only: the recording stops and nothing is deleted.
TEST(CardFull, OnlyProtectedMoviesDeleteNothing) {
  mwrig::CardRig card(64 * mwrig::MiB);
  fill(card, 3, {1, 2, 3}, 20000);
  int rc = 0, keys = 0;
  ASSERT_TRUE(card.rig->on_task([&] {
    as_recorder();
    rec_keys();
    rc = rec_car_sensor_card_full_handling();
    keys = rec_keys();
    dly_tsk(300);
  }));
  card.rig->unmount();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(keys, 1) << card.rig->board().log_tap();
  EXPECT_EQ(listing(card.img, "DCIM/100MEDIA").size(), 3u);
  EXPECT_EQ(listing(card.img, "DCIM/INFO").size(), 3u);
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// Locked movies at exactly a quarter of the card: the oldest locked one is unlocked and deleted;
// one byte less: nothing goes.
TEST(CardFull, QuarterOfTheCardLocked) {
  for (int64_t less : {0, 1}) {
    SCOPED_TRACE(less);
    mwrig::CardRig card(64 * mwrig::MiB);
    // The card's capacity as the recorder reads it, in KB.
    uint64_t kb = 0;
    ASSERT_TRUE(card.rig->on_task([&] { kb = AMP_card_size(u"D:"); }));
    ASSERT_GT(kb, 0u);
    // Two locked movies of half a quarter each (the second less `less`), one unlocked between.
    const size_t half = static_cast<size_t>(kb * 128);
    card.rig.reset();
    fill(card, 3, {1, 3}, 1000);
    card.rig.reset();
    const std::string v = mwrig::volume(card.img);
    const std::string f = card.dir.path + "/big.bin";
    for (int n : {1, 3}) {
      hosttest::write_file(f, mwrig::random_bytes(half - (n == 3 ? size_t(less) : 0), 7u + n));
      hosttest::run("MTOOLS_SKIP_CHECK=1 mattrib -i " + v + " -r ::/DCIM/100MEDIA/" + name_of(n) +
                    ".MP4");
      hosttest::run("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + v + " " + f + " ::/DCIM/100MEDIA/" +
                    name_of(n) + ".MP4");
      hosttest::run("MTOOLS_SKIP_CHECK=1 mattrib -i " + v + " +r ::/DCIM/100MEDIA/" + name_of(n) +
                    ".MP4");
    }
    card.reboot();
    int ratio = -9, rc = -9;
    ASSERT_TRUE(card.rig->on_task([&] {
      as_recorder();
      ratio = rec_car_sensor_lock_ratio();
      rc = rec_car_sensor_lock_check();
      dly_tsk(300);
    }));
    card.rig->unmount();
    EXPECT_EQ(ratio, less ? 0 : 1) << card.rig->board().log_tap();
    const std::vector<std::string> movies = listing(card.img, "DCIM/100MEDIA");
    EXPECT_EQ(has(movies, name_of(1) + ".MP4"), less != 0) << "the oldest locked movie";
    EXPECT_TRUE(has(movies, name_of(2) + ".MP4"));
    EXPECT_TRUE(has(movies, name_of(3) + ".MP4"));
    if (!less) {
      EXPECT_EQ(rc, 0);
    }
    EXPECT_EQ(mwrig::fsck(card.img), "");
  }
}

struct EventLock {
  const char* name;
  int32_t state;  // at the segment boundary
  std::vector<int> locked;
  int32_t next;
};
class EventLockPass : public testing::TestWithParam<EventLock> {};

// The event lock (emergency kind 0) at a segment boundary with movies 1 to 4 on the card (4 the
// segment just started): an event in the first segment protects the segment before the newest,
// one in a later segment that one and the one before it, and the segment after the event is
// protected at the next boundary; the protect bits read back as the card's read-only attributes.
TEST_P(EventLockPass, ProtectsTheSegmentsAroundTheKey) {
  const EventLock& c = GetParam();
  mwrig::CardRig card(64 * mwrig::MiB);
  fill(card, 4, {}, 5000);
  int32_t next = -1;
  ASSERT_TRUE(card.rig->on_task([&] {
    as_recorder();
    rec_car_lock_install();
    sys_status.emergency_type = 0;
    rec_car_lock.state = c.state;
    rec_car_lock_new_segment();
    next = rec_car_lock.state;
    dly_tsk(100);
  }));
  card.rig->unmount();
  EXPECT_EQ(next, c.next);
  std::vector<bool> want(4, false);
  for (int l : c.locked) want[size_t(l - 1)] = true;
  EXPECT_EQ(protected_of(card, 4), want);
  EXPECT_EQ(mwrig::fsck(card.img), "");
}
INSTANTIATE_TEST_SUITE_P(
    CardFull, EventLockPass,
    testing::Values(EventLock{"RecordingJustStarted", LOCK_STARTED, {}, LOCK_ARMED},
                    EventLock{"Armed", LOCK_ARMED, {}, LOCK_ARMED},
                    EventLock{"EventInTheFirstSegment", LOCK_EVENT_FIRST, {3}, LOCK_EVENT_CLOSED},
                    EventLock{"EventInALaterSegment", LOCK_EVENT_LATER, {2, 3}, LOCK_EVENT_CLOSED},
                    EventLock{"SegmentAfterTheEvent", LOCK_EVENT_CLOSED, {3}, LOCK_ARMED}),
    [](const testing::TestParamInfo<EventLock>& i) { return i.param.name; });

// The lock request's pass (SET or shock) protects the segment just closed; SET while recording
// toggles the previous movie's protect bit.
TEST(CardFull, LockPassAndSetToggle) {
  mwrig::CardRig card(64 * mwrig::MiB);
  fill(card, 3, {}, 5000);
  ASSERT_TRUE(card.rig->on_task([&] {
    as_recorder();
    rec_car_lock_install();
    rec_car_lock_pass();  // movie 2 protected
    rec_car_state.lock_request = 1;
    rec_car_lock_toggle();    // request 0: movie 2 unprotected again
    rec_car_lock_toggle();    // request 1: protected
    rec_car_lock_liveview();  // the newest (3) protected at the stop
    dly_tsk(100);
  }));
  card.rig->unmount();
  EXPECT_EQ(rec_car_state.lock_request, 0);
  EXPECT_EQ(protected_of(card, 3), (std::vector<bool>{false, true, true}));
}

namespace {

// The log line of sample i as the sweep below writes it (Y i, Z 1000 - i, X 2i).
std::string sample_line(int i) {
  char b[48];
  std::snprintf(b, sizeof b, "[S]\t%d\t%d\t%d\r\n", i, 1000 - i, -2 * i);
  return b;
}

}  // namespace

// Power cuts over the sensor log's flushes: one movie on the card, a log started and 45 samples
// written (flushes after 20, 30 and 40 samples, the rest at the stop), the power lost after each
// card write in turn. After every cut the card boots without damage (fsck.fat: at most a lost
// cluster or the second FAT behind the first; nothing at all when the run ends) and the log holds
// the samples in order: at least every line whose flush had finished before the cut, nothing
// but sample lines, at most the last one cut short.
TEST(SensorLog, PowerCutsDuringTheFlushesLoseNoFlushedLine) {
  constexpr int SAMPLES = 45;
  std::string all;
  for (int i = 0; i < SAMPLES; ++i) all += sample_line(i);
  mwrig::CardRig card(64 * mwrig::MiB);
  fill(card, 1, {}, 5000);
  card.rig.reset();
  const std::string log = "DCIM/INFO/" + name_of(1) + ".dat";
  hosttest::run("MTOOLS_SKIP_CHECK=1 mdel -i " + mwrig::volume(card.img) + " ::/" + log);
  const mwrig::CardSweep sweep(card, 1, 0);
  size_t synced = 0;
  bool cut_fell = false;
  int wrong = 0;
  const powercut::Run run{
      [&] { card.reboot(); },
      [&] {
        synced = 0;
        ASSERT_TRUE(card.rig->on_task([&] {
          as_recorder();
          gsensor_log_start();
          size_t appended = 0;
          for (int i = 0; i < SAMPLES; ++i) {
            gsensor_log_sample(i, 1000 - i, 2 * i, 0);
            appended += sample_line(i).size();
            char pending[GSENSOR_LOG_SIZE];
            const auto held = static_cast<size_t>(gsensor_log_pending(pending, sizeof pending));
            // What left the buffer reached the card whole while no write had fallen yet.
            if (!sweep.lost) synced = appended - held;
          }
          gsensor_log_stop();
          if (!sweep.lost) synced = all.size();
        }));
        cut_fell = sweep.lost;
      },
      [&](int64_t cut) {
        card.rig.reset();
        const std::string fsck = mwrig::fsck(card.img);
        bool there = false;
        for (std::string f : listing(card.img, "DCIM/INFO")) {
          for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          there |= f == name_of(1) + ".dat";
        }
        const std::vector<uint8_t> bytes =
            there ? mwrig::mcopy(card.img, log) : std::vector<uint8_t>{};
        const std::string text(bytes.begin(), bytes.end());
        const bool in_order = all.compare(0, text.size(), text) == 0 && text.size() <= all.size();
        // A cut may leave what any FAT update cut short leaves (a cluster taken but not yet
        // reached by the entry, the second FAT behind the first), never damage; a run the cut
        // missed leaves nothing at all.
        const bool card_bad = cut_fell ? mwrig::damaged(fsck) : fsck != "";
        if (card_bad || !in_order || text.size() < synced) {
          ++wrong;
          ADD_FAILURE() << "cut " << cut << ": " << text.size() << " bytes, " << synced
                        << " flushed\n"
                        << fsck << "\n"
                        << text;
        }
      }};
  mwrig::expect_sweep(sweep.medium, run, 400, wrong, 5);
}

// The log's flushes on the card: the first after 20 samples (about 2 s), then one every 10
// samples. A write the card cannot take whole (it has no free cluster left) closes the log, drops
// what the buffer held and reports -1; once room is made the next flush opens the log again and
// appends, so the samples after it reach the card. The card stays clean.
TEST(SensorLog, FlushesAfterTwoSecondsThenEverySecondAndAFailedWriteOpensItAgain) {
  constexpr int SAMPLES = 120;
  mwrig::CardRig card(64 * mwrig::MiB);
  fill(card, 1, {}, 5000);
  card.rig.reset();
  const std::string v = mwrig::volume(card.img);
  const std::string log = "DCIM/INFO/" + name_of(1) + ".dat";
  hosttest::run("MTOOLS_SKIP_CHECK=1 mdel -i " + v + " ::/" + log);
  // The print order's folder, which the recorder's start makes, is there before the card fills.
  hosttest::run("MTOOLS_SKIP_CHECK=1 mmd -i " + v + " ::/MISC");
  // Two free clusters of 512 bytes: about 60 lines.
  const uint64_t free_now = mwrig::mdir_free_bytes(card.img);
  ASSERT_GT(free_now, 1024u);
  hosttest::run("truncate -s " + std::to_string(free_now - 1024) + " " + card.dir.path +
                "/fill.bin");
  hosttest::run("MTOOLS_SKIP_CHECK=1 mcopy -i " + v + " " + card.dir.path +
                "/fill.bin ::/FILL.BIN");
  ASSERT_EQ(mwrig::mdir_free_bytes(card.img), 1024u);
  card.reboot();
  std::vector<int> flushed_at, failed_at;
  ASSERT_TRUE(card.rig->on_task([&] {
    as_recorder();
    gsensor_log_start();
    for (int i = 0; i < SAMPLES; ++i) {
      char pending[GSENSOR_LOG_SIZE];
      const int before = gsensor_log_pending(pending, sizeof pending);
      if (gsensor_log_sample(i, 1000 - i, 2 * i, 0) < 0) {
        failed_at.push_back(i);
        EXPECT_EQ(gsensor_log_pending(pending, sizeof pending), 0) << "the buffer is dropped";
        if (failed_at.size() == 1) {
          EXPECT_EQ(pf_remove("D:\\FILL.BIN"), 0);  // room again
        }
        continue;
      }
      if (gsensor_log_pending(pending, sizeof pending) < before) flushed_at.push_back(i);
    }
    gsensor_log_stop();
  }));
  card.rig->unmount();
  const std::string tap = card.rig->board().log_tap();
  ASSERT_GE(flushed_at.size(), 3u);
  EXPECT_EQ(std::vector<int>(flushed_at.begin(), flushed_at.begin() + 3),
            (std::vector<int>{20, 30, 40}));
  ASSERT_EQ(failed_at.size(), 1u) << tap;
  EXPECT_NE(tap.find(">>>Write sensor log failed!"), std::string::npos);
  EXPECT_EQ(mwrig::fsck(card.img), "");
  const std::vector<uint8_t> bytes = mwrig::mcopy(card.img, log);
  const std::string text(bytes.begin(), bytes.end());
  std::string head;
  for (int i = 0; i < 20; ++i) head += sample_line(i);
  EXPECT_EQ(text.rfind(head, 0), 0u) << "the first flush's lines lead";
  // After the failure the log goes on from the samples after it to the last.
  std::string tail;
  for (int i = failed_at[0] + 1; i < SAMPLES; ++i) tail += sample_line(i);
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}
