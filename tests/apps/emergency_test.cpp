// The emergency clip's copy and its folder over the real file system and media-file layer: the
// task "CarDV File Copy" copies the joined clip into "EMERGENCY" (judged by cmp of the card's
// files through mtools) and the source goes; a card write failing during the copy clears the
// job, keeps the source whole, removes the half copy and gives back the pool block and every
// file slot; three clips in the folder refuse the key; power cuts during the copy leave a clean
// file system (fsck.fat) with the source whole, and the recorder records again.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "apps/app_dcf.h"
#include "apps/app_enc.h"
#include "apps/app_status.h"
#include "apps/apps.h"
#include "apps/rec_car.h"
#include "apps/rec_car_event.h"
#include "avboard.h"
#include "hmi.h"
#include "kernel.h"
#include "moviejudge.h"
#include "mw/dmf.h"
#include "mwrig.h"
#include "powercut.h"
#include "sysmem.h"
#include "vireo/amp.h"
#include "vireo/app_boot.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"
#include "wstr.h"

using namespace moviejudge;

namespace {

constexpr const char* CLIP = "01010001_0001.MP4";
constexpr const char16_t* CLIP_PATH = u"D:\\DCIM\\100MEDIA\\01010001_0001.MP4";
constexpr size_t CLIP_BYTES = 700000;  // six blocks of the copy

std::string mt(const std::string& img) { return "MTOOLS_SKIP_CHECK=1 " + img; }

// The clip in DCIM\100MEDIA; `clips` files already in EMERGENCY.
void fill(mwrig::CardRig& card, int clips) {
  card.rig.reset();
  const std::string v = mwrig::volume(card.img);
  hosttest::run(mt("mmd -i ") + v + " ::/DCIM ::/DCIM/100MEDIA ::/EMERGENCY");
  const std::string f = card.dir.path + "/clip.bin";
  hosttest::write_file(f, mwrig::random_bytes(CLIP_BYTES, 7));
  hosttest::run(mt("mcopy -i ") + v + " " + f + " ::/DCIM/100MEDIA/" + CLIP);
  hosttest::run(mt("mcopy -i ") + v + " " + f + " ::/KEEP.BIN");
  for (int n = 0; n < clips; ++n)
    hosttest::run(mt("mcopy -i ") + v + " " + f + " ::/EMERGENCY/OLD" + std::to_string(n) +
                  ".MP4");
  card.reboot();
}

std::string card_sum(const mwrig::CardRig& card, const std::string& path) {
  const hosttest::Cmd c =
      hosttest::run(mt("mtype -i ") + mwrig::volume(card.img) + " ::/" + path + " | sha256sum");
  return c.out;
}

void as_emergency_recorder() {
  apps_link();
  user_pref.b = USER_PREF_DEFAULT;
  app_dcf_type_config();
  AMP_set_root(u"D:");
  AMP_dmf_cmd(DMF_RESCAN_WAIT, 0, reinterpret_cast<uintptr_t>(u"D:"));
  sys_status.card_act = ACT_CARD_SD;
  sys_status.card_format = 0x0C;
  sys_status.emergency_type = 1;
  sys_status.boot_stage = 2;
  rec_car_event_install();
  rec_car_record()->gflags |= APP_STARTED | APP_READY;
}

// File slots free: opened again and again until the table is full.
int free_slots() {
  std::vector<FF_FILE*> open;
  for (int i = 0; i < FF_FILES + 2; ++i) {
    FF_FILE* f = ff_fopen(mwrig::W(u"D:\\KEEP.BIN"), mwrig::W(u"r"));
    if (!f) break;
    open.push_back(f);
  }
  for (FF_FILE* f : open) ff_fclose(f);
  return static_cast<int>(open.size());
}

uint32_t pool_free() {
  T_RMPL r{};
  ref_mpl(HEAP_MPLID, &r);
  return r.fmplsz;
}

struct Copy {
  uint32_t report = 0;
  uint8_t job_started = 0, job_after = 0xFF;
  int slots_before = -1, slots_after = -2;
  uint32_t pool_before = 0, pool_after = 1;
  std::string tap;
};

// The job's joined clip handed to the copy task; its report taken from the application's queue.
Copy copy(mwrig::CardRig& card) {
  Copy c;
  EXPECT_TRUE(card.rig->on_task([&c] {
    as_emergency_recorder();
    c.slots_before = free_slots();
    c.pool_before = pool_free();
    rec_car_event.emg.job = EMG_JOINED;
    rec_car_event.emg.job_files = EMG_PRE_KNOWN | EMG_POST_KNOWN;
    wstrcpy(rec_car_event.emg.file_a, CLIP_PATH);
    rec_car_emergency_start();
    c.job_started = rec_car_event.emg.job;
    HMI_MSG m = 0;
    for (int i = 0; i < 400 && !c.report; ++i)
      if (hmi_trcv_msg(&m, 50) == E_OK && (m == EMG_COPY_DONE || m == EMG_COPY_FAILED))
        c.report = m;
    rec_car_emergency_copy_end(c.report);
    dly_tsk(300);  // the media-file layer's delete
    c.job_after = rec_car_event.emg.job;
    c.slots_after = free_slots();
    c.pool_after = pool_free();
  }));
  card.rig->unmount();
  c.tap = card.rig->board().log_tap();
  return c;
}

int blocks_written = 0;
// The card fails from the third block on: half a block reaches it.
uint32_t failing_write(const void* buf, uint32_t size, uint32_t count, FF_FILE* f) {
  if (++blocks_written < 3) return ff_fwrite(buf, size, count, f);
  return ff_fwrite(buf, size, count / 2, f);
}

}  // namespace

TEST(EmergencyCopy, CopyEqualsTheClipThenTheSourceGoes) {
  mwrig::CardRig card(64 * mwrig::MiB);
  fill(card, 0);
  const std::string src = card_sum(card, std::string("DCIM/100MEDIA/") + CLIP);
  const Copy c = copy(card);
  EXPECT_EQ(c.job_started, EMG_COPY);
  EXPECT_EQ(c.report, EMG_COPY_DONE) << c.tap;
  EXPECT_EQ(c.job_after, EMG_IDLE);
  EXPECT_EQ(rec_car_event.copy_task, -34);
  const std::string out = card.dir.path + "/copied.bin";
  const std::string orig = card.dir.path + "/orig.bin";
  hosttest::write_file(orig, mwrig::random_bytes(CLIP_BYTES, 7));
  ASSERT_EQ(hosttest::run(mt("mcopy -n -i ") + mwrig::volume(card.img) + " ::/EMERGENCY/" + CLIP +
                          " " + out)
                .rc,
            0);
  EXPECT_EQ(hosttest::run("cmp " + orig + " " + out).rc, 0) << "byte for byte";
  EXPECT_EQ(listing(card.img, "DCIM/100MEDIA"), std::vector<std::string>{}) << "the source went";
  EXPECT_FALSE(src.empty());
  EXPECT_EQ(c.slots_after, c.slots_before);
  EXPECT_EQ(c.pool_after, c.pool_before);
  EXPECT_NE(c.tap.find("***** rec_car_sensor_copy_tsk  dst file D:\\EMERGENCY\\01010001_0001.MP4"),
            std::string::npos);
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

TEST(EmergencyCopy, WriteFailureKeepsTheSourceAndLeaksNothing) {
  mwrig::CardRig card(64 * mwrig::MiB);
  fill(card, 0);
  const std::string src = card_sum(card, std::string("DCIM/100MEDIA/") + CLIP);
  blocks_written = 0;
  const rec_car_event_fs_t saved = rec_car_event_fs;
  rec_car_event_fs.write = failing_write;
  const Copy c = copy(card);
  rec_car_event_fs = saved;
  EXPECT_EQ(c.report, EMG_COPY_FAILED) << c.tap;
  EXPECT_EQ(c.job_after, EMG_IDLE) << "the next key is taken again";
  EXPECT_EQ(card_sum(card, std::string("DCIM/100MEDIA/") + CLIP), src) << "the source kept whole";
  EXPECT_EQ(listing(card.img, "EMERGENCY"), std::vector<std::string>{}) << "the half copy went";
  EXPECT_EQ(c.slots_after, c.slots_before) << "every file closed";
  EXPECT_EQ(c.pool_after, c.pool_before) << "the block given back";
  EXPECT_NE(c.tap.find("[rec_car_sensor_copy_tsk] fwrite failed:"), std::string::npos);
  EXPECT_NE(c.tap.find("Emergency clip copy failed"), std::string::npos);
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// Three entries in the folder refuse the key; two let it through to the split.
TEST(EmergencyCopy, ThreeClipsRefuseTheKey) {
  for (int clips : {2, 3}) {
    SCOPED_TRACE(clips);
    mwrig::CardRig card(64 * mwrig::MiB);
    fill(card, clips);
    int counted = -1;
    uint8_t job = 0xFF;
    ASSERT_TRUE(card.rig->on_task([&] {
      as_emergency_recorder();
      counted = rec_car_emergency_count();
      rec_car_event_key(0xFFFE000E);
      job = rec_car_event.emg.job;
      rec_car_event.emg = {};
    }));
    card.rig->unmount();
    const std::string tap = card.rig->board().log_tap();
    EXPECT_EQ(counted, clips);
    EXPECT_EQ(job, clips == 3 ? EMG_IDLE : EMG_WAIT_PRE);
    EXPECT_EQ(tap.find("Emergency record action abort due to file limit 3") != std::string::npos,
              clips == 3);
  }
}

// Power cuts after every 100th card write of the copy: after each the file system is clean and
// the source is whole; a finished copy equals it.
TEST(EmergencyCopy, PowerCutsDuringTheCopy) {
  mwrig::CardRig card(64 * mwrig::MiB);
  fill(card, 0);
  const std::string src = card_sum(card, std::string("DCIM/100MEDIA/") + CLIP);
  const mwrig::CardSweep sweep(card, 100, 0);
  int wrong = 0;
  const powercut::Run run{[&] { card.reboot(); }, [&] { copy(card); },
                          [&](int64_t cut) {
                            card.rig.reset();
                            const std::string fsck = mwrig::fsck(card.img);
                            const std::vector<std::string> dcim = listing(card.img, "DCIM/100MEDIA");
                            const std::vector<std::string> emg = listing(card.img, "EMERGENCY");
                            const bool src_there = !dcim.empty();
                            bool bad = mwrig::damaged(fsck);
                            if (src_there)
                              bad |= card_sum(card, std::string("DCIM/100MEDIA/") + CLIP) != src;
                            else
                              bad |= emg.empty() ||
                                     card_sum(card, std::string("EMERGENCY/") + CLIP) != src;
                            if (bad) {
                              ++wrong;
                              ADD_FAILURE() << "cut " << cut << "\n" << fsck;
                            }
                          }};
  mwrig::expect_sweep(sweep.medium, run, 40, wrong, 2);
  // After the last cut the recorder records again on the card.
  card.reboot();
  card.rig->board().vin.frame_ns = [] { return 1e9 * 1001 / 30000; };
  ASSERT_TRUE(card.rig->on_task([] {
    av_private_context* c = avboard::board_movie(nullptr);
    c->audio_mode = 1;  // video only
    for (int s = 0; s < 2; ++s) c->video_cfg[s].vin_frame_rate = c->video_cfg[s].vout_frame_rate = 1;
    as_emergency_recorder();
    user_pref.set8(PREF_PROJECT, 2);
    user_pref.set8(PREF_RECYCLE, 1);
    sys_status.vin_mode = 1;
    app_rec_status = {};
    app_rec_status.rec_state = REC_STATE_LIVE;
    app_set_gop_structure();
    app_rc_qmode_selector();
    app_set_split_mode();
    avboard::go(MW_REC_TO_PREVIEW);
    avboard::go(MW_REC_TO_MRECORD);
    dly_tsk(1100);
    avboard::go(MW_REC_TO_PREVIEW);
    avboard::go(MW_REC_TO_IDLE);
  }));
  card.rig->unmount();
  std::vector<std::string> movies;
  for (const std::string& f : listing(card.img, "DCIM/100MEDIA"))
    if (f != CLIP && f.size() > 4 && f.substr(f.size() - 4) == ".MP4" &&
        f.find("_SMALL") == std::string::npos)
      movies.push_back(f);
  ASSERT_EQ(movies.size(), 1u) << card.rig->board().log_tap();
  const Judged j = judge(copy_out(card, "DCIM/100MEDIA", movies[0]));
  EXPECT_EQ(j.decode, "");
  EXPECT_GT(j.frames, 20);
  EXPECT_EQ(mwrig::fsck(card.img), "");
}
