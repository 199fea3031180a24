// Captures from playback on the full image: a movie the recorder made, played and paused in the
// video player, its picture saved through the playback-capture pipe as a new JPEG judged against
// ffmpeg's decode of the same frame, and fsck.fat; the capture on a write-protected card; the
// picture entries of the still muxes when both are busy; the pipe's settings and sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "dsp/iavobj.h"
#include "avboard.h"
#include "dspboard.h"
#include "host.h"
#include "isoplay.h"
#include "isorig.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/player.h"
#include "mw/rec_av.h"
#include "mw/rec_picmux.h"
#include "mw/recorder.h"
#include "mwboard.h"
#include "mwrig.h"
#include "vireo/amp.h"
#include "vireo/amp_play_capture.h"

namespace {

using dspboard::load_microcode;
using dspboard::panel_on;
using mwboard::count_of;

constexpr int ROW_VIDEO = 38;
int32_t vcmd(uint32_t word, uintptr_t arg = 0) {
  return AMP_player_cmd(word, static_cast<uintptr_t>(mw_impl_ids[ROW_VIDEO]), arg);
}
int32_t pbcap_pipe() { return mw_impl_ids[MW_ROW_REC_PBCAP_PIPE]; }
int32_t pbcap(uint32_t cmd, uintptr_t arg = 0) {
  return AMP_recorder_cmd(cmd, static_cast<uintptr_t>(pbcap_pipe()), arg);
}

std::string run_ok(const std::string& c) {
  const hosttest::Cmd r = hosttest::run(c);
  EXPECT_EQ(r.rc, 0) << c << "\n" << r.out;
  return r.out;
}

// The video player opens the movie the way the application's open does.
int32_t open_movie(const char16_t* name) {
  const auto name_blk = static_cast<uint32_t>(AMP_player_cmd(PLYR_MSG_MEM, 0x80, 0));
  const auto rec_blk = static_cast<uint32_t>(AMP_player_cmd(PLYR_MSG_MEM, 5 * sizeof(uint32_t), 0));
  if (!name_blk || !rec_blk) return -1;
  std::memset(dram_ptr(name_blk), 0, 0x80);
  std::memcpy(dram_ptr(name_blk), name, std::char_traits<char16_t>::length(name) * 2);
  const uint32_t rec[5] = {name_blk, 0, 0, 0,
                           static_cast<uint32_t>(mw_impl_ids[MW_ROW_STREAM_FILE])};
  std::memcpy(dram_ptr(rec_blk), rec, sizeof rec);
  return vcmd(0xC0010415, rec_blk);
}

double psnr(const std::string& a, const std::string& b) {
  const hosttest::Cmd r =
      hosttest::run("ffmpeg -hide_banner -i '" + a + "' -i '" + b + "' -lavfi psnr -f null - 2>&1");
  const size_t at = r.out.find("average:");
  if (at == std::string::npos) return -1;
  const std::string v = r.out.substr(at + 8, r.out.find(' ', at + 8) - at - 8);
  return v == "inf" ? 1000 : std::stod(v);
}

// The JPEG (or other `ext`) files under DCIM, as mtools names them.
std::vector<std::string> jpegs(const std::string& img, const std::string& ext = ".JPG") {
  const std::string out =
      run_ok("MTOOLS_SKIP_CHECK=1 mdir -i " + mwrig::volume(img) + " -/ -b ::DCIM");
  std::vector<std::string> v;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.size() > 4 && l.compare(l.size() - 4, 4, ext) == 0) v.push_back(l.substr(2));
  return v;
}

struct Played {
  int32_t opened = -9, paused = -9, pos = -1, captured = -9, state = -9;
  sim::ns_t took = 0;
  std::vector<int32_t> more;
};

// The movie played and paused on the panel, then its picture captured (kind 0, a JPEG), and
// captured again with each kind of `more`.
Played capture_paused(isorig::Card& card, const std::u16string& name,
                      const std::vector<uint32_t>& more = {}) {
  Played p;
  auto& board = card.rig->board();
  EXPECT_TRUE(card.run([&] {
    avboard::dcf_root_on_d();
    load_microcode();
    panel_on();
    AMP_config(STM_PLAY, STM_VIDEO_PLYR | 0x80000000u);
    p.opened = open_movie(name.c_str());
    vcmd(0xC0010419, 0x100);
    dly_tsk(700);
    vcmd(0xC001041B);
    dly_tsk(100);
    p.paused = vcmd(0xC0000203);
    p.pos = vcmd(0xC0000205);
    const sim::ns_t t0 = board.now();
    p.captured = AMP_play_capture_video(0);
    p.took = board.now() - t0;
    for (const uint32_t kind : more) p.more.push_back(AMP_play_capture_video(kind));
    p.state = pbcap(MW_REC_GET_STATE);
    vcmd(PLYR_TO_IDLE, PLYR_TRANSIT_WAIT);
  })) << board.log_tap();
  card.rig->unmount();
  return p;
}

}  // namespace

// The picture of a paused movie becomes a JPEG of the movie's size in the camera folders: the
// same picture as ffmpeg's decode of that frame, with an EXIF thumbnail, on a clean volume.
TEST(PlaybackCapture, APausedMoviesPictureBecomesAJpegOfThatFrame) {
  isorig::Card card;
  isorig::Media md;
  isorig::make_video(md, card.dir.path, 1, 15, 60);
  const isorig::Outcome o = isorig::record(card, md, isorig::Movie{});
  ASSERT_EQ(o.files.size(), 1u);
  const std::string clip = card.out(o.files[0]);
  card.boot();
  ASSERT_TRUE(card.rig->ready());
  // Three more of the same paused picture: a JPEG, then the movie's thumbnail (kinds 1 and 2),
  // written twice under the movie's own name.
  const Played p = capture_paused(card, isorig::name_of(o.files[0]), {0, 1, 2});
  const std::string tap = card.rig->board().log_tap();
  ASSERT_EQ(p.opened, 0) << tap;
  ASSERT_EQ(p.paused, 1);
  EXPECT_EQ(p.captured, 0) << tap;
  EXPECT_EQ(p.more, (std::vector<int32_t>{0, 0, 0})) << tap;
  EXPECT_EQ(p.state, REC_ST_IDLE);
  const std::vector<std::string> files = jpegs(card.img);
  ASSERT_EQ(files.size(), 2u) << tap;
  // Each capture its own file: the second JPEG is the same picture.
  EXPECT_NE(files[0], files[1]);
  EXPECT_EQ(mwrig::mcopy(card.img, files[0]).size(), mwrig::mcopy(card.img, files[1]).size());
  const std::vector<std::string> thms = jpegs(card.img, ".THM");
  ASSERT_EQ(thms.size(), 1u) << tap;
  EXPECT_NE(thms[0].find(o.files[0].substr(0, o.files[0].size() - 4) + ".THM"), std::string::npos)
      << thms[0];
  const std::string jpg = card.dir.file("cap.jpg");
  hosttest::write_file(jpg, mwrig::mcopy(card.img, files[0]));
  EXPECT_EQ(run_ok("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + jpg + "'"),
            "320,240\n");
  EXPECT_NE(run_ok("exiftool -s -s -s -ThumbnailLength '" + jpg + "'"), "");
  const int frame = (p.pos * 30 + 500) / 1000;
  const std::string ref = card.dir.file("ref.png"), far = card.dir.file("far.png");
  const auto at = [&](int n) { return std::to_string(n / 30.0 - 0.005); };
  run_ok("ffmpeg -v error -ss " + at(frame) + " -i '" + clip + "' -frames:v 1 -y '" + ref + "'");
  run_ok("ffmpeg -v error -ss " + at((frame + 20) % 60) + " -i '" + clip +
         "' -frames:v 1 -y '" + far + "'");
  const double same = psnr(jpg, ref);
  EXPECT_GT(same, 30) << "frame " << frame;
  EXPECT_LT(psnr(jpg, far), same);
  // The thumbnail file: a 160 x 120 JPEG djpeg decodes, of the same picture.
  for (const std::string& f : thms) {
    const std::string thm = card.dir.file("cap.thm"), small = card.dir.file("small.png");
    hosttest::write_file(thm, mwrig::mcopy(card.img, f));
    EXPECT_EQ(hosttest::run("djpeg '" + thm + "' > /dev/null").rc, 0) << f;
    EXPECT_EQ(run_ok("ffprobe -v error -show_entries stream=width,height -of csv=p=0 -f "
                     "jpeg_pipe '" + thm + "'"),
              "160,120\n");
    run_ok("ffmpeg -v error -i '" + ref + "' -vf scale=160:120 -y '" + small + "'");
    EXPECT_GT(psnr(thm, small), 25) << f;
  }
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// A movie the recorder made through the run command (the car's supply in, recording by itself,
// the REC key stopping it) played on the card and paused: the capture is a 720 x 408 JPEG of
// the frame ffmpeg decodes at that time, its thumbnail the 16:9 picture between 15-line bands of
// the 160 x 120 thumbnail, on a clean volume.
TEST(PlaybackCapture, AMovieTheRunCommandRecordedBecomesAJpegOfItsFrame) {
#ifdef CARDV_SANITIZE
  GTEST_SKIP() << "the drive's run under the sanitizers: the capture's paths run sanitized above";
#else
  hosttest::TempDir drive;
  const std::string scn = drive.file("drive.scn"), dcard = drive.file("card.img");
  const std::string s = "0s usb-cable in\n17s key REC\n";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  hosttest::new_chip(drive.file("nand.img"));  // else the run command makes the chip
  run_ok(std::string(CARDV_BINARY) + " --until 20s --scenario " + scn + " --nand " +
         drive.file("nand.img") + " --card " + dcard + ",size=256M --rtc " + drive.file("rtc") +
         " --dsp-production replay > " + drive.file("out.txt") + " 2>&1");
  const std::string clip = drive.file("drive.mp4");
  run_ok("MTOOLS_SKIP_CHECK=1 mcopy -n -i '" + dcard + "@@" +
         std::to_string(hosttest::card_volume_start(dcard)) +
         "' ::/DCIM/100MEDIA/01010000_0001.MP4 '" + clip + "'");
  ASSERT_EQ(run_ok("ffprobe -v error -select_streams v -show_entries stream=width,height -of "
                   "csv=p=0 '" + clip + "'"),
            "720,480\n");
  isorig::Card card;
  card.rig.reset();
  run_ok("MTOOLS_SKIP_CHECK=1 mcopy -i " + mwrig::volume(card.img) + " '" + clip +
         "' ::DCIM/DRIVE.MP4");
  card.boot();
  ASSERT_TRUE(card.rig->ready());
  const Played p = capture_paused(card, u"D:\\DCIM\\DRIVE.MP4");
  const std::string tap = card.rig->board().log_tap();
  ASSERT_EQ(p.opened, 0) << tap;
  ASSERT_EQ(p.paused, 1);
  EXPECT_EQ(p.captured, 0) << tap;
  EXPECT_EQ(p.state, REC_ST_IDLE);
  const std::vector<std::string> files = jpegs(card.img);
  ASSERT_EQ(files.size(), 1u) << tap;
  const std::string jpg = card.dir.file("cap.jpg");
  hosttest::write_file(jpg, mwrig::mcopy(card.img, files[0]));
  // The size table: 720 wide, shown wide, gives 720 x 408.
  EXPECT_EQ(run_ok("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + jpg + "'"),
            "720,408\n");
  const std::string fps = run_ok("ffprobe -v error -select_streams v -show_entries "
                                 "stream=r_frame_rate -of csv=p=0 '" + clip + "'");
  const double rate = std::stod(fps.substr(0, fps.find('/'))) /
                      std::stod(fps.substr(fps.find('/') + 1));
  const int frame = static_cast<int>(p.pos * rate / 1000 + 0.5);
  const std::string ref = card.dir.file("ref.png"), far = card.dir.file("far.png");
  const auto at = [&](int n) { return std::to_string(n / rate + 0.5 / rate); };
  run_ok("ffmpeg -v error -i '" + clip + "' -vf 'select=eq(n\\," + std::to_string(frame) +
         "),scale=720:408' -frames:v 1 -y '" + ref + "'");
  run_ok("ffmpeg -v error -ss " + at(frame + 60) + " -i '" + clip +
         "' -vf scale=720:408 -frames:v 1 -y '" + far + "'");
  const double same = psnr(jpg, ref);
  EXPECT_GT(same, 26) << "frame " << frame;
  EXPECT_LT(psnr(jpg, far), same - 3) << "frame " << frame;
  // The EXIF thumbnail: the picture in rows 15 to 104, black bands above and below.
  const std::string thm = card.dir.file("cap.thm");
  run_ok("exiftool -b -ThumbnailImage '" + jpg + "' > '" + thm + "'");
  EXPECT_EQ(run_ok("identify -format '%wx%h' '" + thm + "'"), "160x120");
  const auto mean = [&](const std::string& crop) {
    return std::stod(run_ok("convert '" + thm + "' -crop " + crop +
                            " +repage -colorspace Gray -format '%[fx:mean]' info:"));
  };
  EXPECT_LT(mean("160x13+0+0"), 0.08) << "the upper band";
  EXPECT_LT(mean("160x13+0+107"), 0.08) << "the lower band";
  EXPECT_GT(mean("160x86+0+17"), 0.2) << "the picture between";
  // The same picture, judged at a coarse size (the scene's grain leaves no two scalings alike).
  const std::string a = card.dir.file("a.png"), b = card.dir.file("b.png");
  run_ok("convert '" + thm + "' -crop 160x90+0+15 +repage -resize 40x22! '" + a + "'");
  run_ok("convert '" + ref + "' -resize 40x22! '" + b + "'");
  EXPECT_GT(psnr(a, b), 25);
  EXPECT_EQ(mwrig::fsck(card.img), "");
#endif
}

// A write-protected card: the writer fails, the pipe is idle again and the wrapper reports the
// failure within its bound of board time; nothing is written.
TEST(PlaybackCapture, AWriteProtectedCardEndsTheCaptureInAFailure) {
  isorig::Card card;
  isorig::Media md;
  isorig::make_video(md, card.dir.path, 1, 15, 45);
  const isorig::Outcome o = isorig::record(card, md, isorig::Movie{});
  ASSERT_EQ(o.files.size(), 1u);
  card.rig.reset();
  CardSpec spec;
  spec.image = card.img;
  spec.speed = "instant";
  spec.wp = true;
  card.rig = std::make_unique<mwrig::Rig>(spec);
  ASSERT_TRUE(card.rig->ready());
  const Played p = capture_paused(card, isorig::name_of(o.files[0]));
  const std::string tap = card.rig->board().log_tap();
  ASSERT_EQ(p.paused, 1) << tap;
  EXPECT_EQ(p.captured, -1) << tap;
  EXPECT_EQ(count_of(tap, "!!! MMGR TASK: Error 8"), 1u) << "the writer ran and failed\n" << tap;
  EXPECT_EQ(p.state, REC_ST_IDLE);
  EXPECT_LE(p.took, sim::ns_t{AMP_CAPTURE_POLLS * AMP_CAPTURE_POLL_MS + 1000} * 1000000);
  EXPECT_TRUE(jpegs(card.img).empty());
}

namespace {

pic_mux_t test_mux;
pic_mux_owner_t test_owner;
int32_t owner_of(uint8_t, pic_mux_owner_t* out) {
  *out = test_owner;
  return 0;
}

}  // namespace

// Two stills in the photo mux's two entries: a third is refused with its line and opens no
// context; the JPEG notice for a context in state 0 is ignored with its line; finished, both
// entries are free and unmarked again.
TEST(PlaybackCapture, PictureEntriesRefuseAThirdStill) {
  mwrig::CardRig r(64 * mwrig::MiB);
  int32_t a = -9, b = -9, c = -9, runs_before = -1, runs_two = -1, runs_three = -1, stale = -9;
  int32_t runs_after = -1;
  uint8_t in_use_after[2] = {9, 9};
  size_t fails_before = 0, fails_after_third = 0, fails_after_stale = 0;
  ASSERT_TRUE(r.rig->on_task([&] {
    ASSERT_EQ(pic_mux_take(test_mux), 0);
    test_owner = pic_mux_owner_t{&test_mux, static_cast<uint8_t>(mw_impl_ids[MW_ROW_REC_PBCAP]),
                                 static_cast<uint8_t>(pbcap_pipe()), 0};
    photo_mux_set_owner(owner_of);
    const uint32_t obj = iavobj_create(0x40000, 0x800);
    mmgr_picture_setup_t s{};
    s.obj = obj;
    s.main_w = 320;
    s.main_h = 240;
    s.thumb_w = 160;
    s.thumb_h = 120;
    s.format = static_cast<uint32_t>(mw_impl_ids[MW_ROW_FORMAT_EXIF]);
    s.stream = static_cast<uint32_t>(mw_impl_ids[MW_ROW_STREAM_FILE]);
    const char16_t ext[] = u"JPG";
    for (int i = 0; i < 3; ++i) s.ext[i] = ext[i];
    mmgr_context* list[MMGR_MARKS] = {};
    runs_before = mmgr_run_list(list, MMGR_MARKS);
    fails_before = count_of(r.rig->board().log_tap(), "photo_recorder_mux:");
    a = photo_mux_start(s);
    b = photo_mux_start(s);
    runs_two = mmgr_run_list(list, MMGR_MARKS);
    c = photo_mux_start(s);
    runs_three = mmgr_run_list(list, MMGR_MARKS);
    fails_after_third = count_of(r.rig->board().log_tap(), "photo_recorder_mux:");
    av_mux_ctx& e = test_mux.block[0];
    e.base.state = 0;
    stale = photo_mux_handler(0x50000001, 0, e.base.mark_slot, 0);
    fails_after_stale = count_of(r.rig->board().log_tap(), "photo_recorder_mux:");
    for (uint32_t i = 0; i < PIC_MUX_ENTRIES; ++i) photo_mux_finish(&test_mux.block[i].base);
    runs_after = mmgr_run_list(list, MMGR_MARKS);
    for (uint32_t i = 0; i < PIC_MUX_ENTRIES; ++i) in_use_after[i] = test_mux.block[i].base.in_use;
    photo_mux_set_owner(nullptr);
    iavobj_delete(obj);
  })) << r.rig->board().log_tap();
  EXPECT_EQ(a, 0) << r.rig->board().log_tap();
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, -1);
  EXPECT_EQ(runs_two, runs_before + 2);
  EXPECT_EQ(runs_three, runs_two) << "the third opened no context";
  EXPECT_EQ(fails_after_third, fails_before + 1);
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(fails_after_stale, fails_after_third + 1);
  EXPECT_EQ(runs_after, runs_before);
  EXPECT_EQ(in_use_after[0], 0);
  EXPECT_EQ(in_use_after[1], 0);
}

// The pipe's settings: a setting stored answers 0, a refusal -1; the application's capture
// record is taken with its tables scaled for quality 85.
TEST(PlaybackCapture, SettingsAnswerWhatTheyDid) {
  mwrig::CardRig r(64 * mwrig::MiB);
  const uint16_t jpg[5] = {'J', 'P', 'G', 0, 0};
  struct Row {
    const char* what;
    uint32_t cmd;
    uint32_t kind;
    int32_t want;
  };
  const Row rows[] = {
      {"file format of kind 6", MW_REC_SET_FILE_FORMAT, 6, 0},
      {"file format of kind 2", MW_REC_SET_FILE_FORMAT, 2, -1},
      {"stream of kind 6", MW_REC_SET_STREAM, 6, 0},
      {"stream of kind 4", MW_REC_SET_STREAM, 4, -1},
      {"capture source", MW_REC_SET_PBCAPTURE_SOURCE, 2, 0},
      {"thumbnail kind", MW_REC_SET_REC_THUMBNAIL, 1, 0},
      {"a word it does not know", 0xBA001207, 0, -1},
  };
  std::vector<int32_t> got;
  int32_t config = -9;
  rec_pbcap_rec_t kept{};
  uint8_t q85[128] = {};
  uint32_t format_after = 0;
  const MW_RECORDER_DESC* registered = nullptr;
  ASSERT_TRUE(r.rig->on_task([&] {
    registered = mw_ctx.recorders[mw_impl_ids[MW_ROW_REC_PBCAP]];
    for (const Row& row : rows) {
      const rec_file_format_arg f{row.kind, 7, 0, jpg};
      const pbcap_stream_arg st{row.kind, 0};
      const uintptr_t arg = row.cmd == MW_REC_SET_FILE_FORMAT ? reinterpret_cast<uintptr_t>(&f)
                            : row.cmd == MW_REC_SET_STREAM    ? reinterpret_cast<uintptr_t>(&st)
                                                              : row.kind;
      got.push_back(pbcap(row.cmd, arg));
    }
    rec_pbcap_rec_t app{};
    app.pic_w = 640;
    app.pic_h = 480;
    config = pbcap(MW_REC_SET_PBCAPTURE_CONFIG, reinterpret_cast<uintptr_t>(&app));
    const pbcapture_private_context* c = mw_pbcap_instance(0);
    kept = *c->capture;
    format_after = c->format;
    mw_scale_jpeg_qtables(q85, 85);
  }));
  EXPECT_EQ(registered, &mw_pbcap_recorder_desc) << "the start-up registered it with its pipe";
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(got[i], rows[i].want) << rows[i].what;
  EXPECT_EQ(format_after, 7u) << "kind 2 changed nothing";
  EXPECT_EQ(config, 0);
  EXPECT_EQ(kept.pic_w, 640);
  EXPECT_EQ(std::memcmp(kept.qtables, q85, sizeof q85), 0);
}

// The sizes of a capture: the picture a paused movie's width gives, the letterbox of its
// 160 x 120 thumbnail, the space asked for and the buffer taken.
TEST(PlaybackCapture, SizesOfACapture) {
  struct Row {
    uint16_t w, h;
    bool wide;
    uint16_t cap_w, cap_h;
    uint16_t bar_y;
  };
  constexpr Row rows[] = {
      {720, 480, true, 720, 408, 15},  {720, 480, false, 640, 480, 0},
      {1280, 720, true, 1280, 720, 15}, {1440, 1080, true, 960, 540, 15},
      {320, 240, false, 320, 240, 0},   {1920, 1080, true, 1920, 1080, 15},
  };
  for (const Row& r : rows) {
    const amp_capture_size_t s = amp_play_capture_size(r.w, r.h, r.wide);
    EXPECT_EQ(s.w, r.cap_w) << r.w << "x" << r.h;
    EXPECT_EQ(s.h, r.cap_h) << r.w << "x" << r.h;
    const rec_pbcap_offsets_t o = rec_pbcap_offsets(PBCAP_SOURCE_MOVIE, s.w, s.h, 160, 120);
    EXPECT_EQ(o.x, 0) << r.w;
    EXPECT_EQ(o.y, r.bar_y) << r.w << "x" << r.h;
  }
  EXPECT_EQ(pbcap_required_kb(1280, 720), 900u + 1024u);
  struct Buf {
    uint32_t free_dsp, largest, want;
  };
  constexpr Buf bufs[] = {{48u << 20, 40u << 20, 0x2000000},
                          {0x123456, 0x800000, 0x123000},
                          {0x800000, 0x654321, 0x654000}};
  for (const Buf& b : bufs) EXPECT_EQ(pbcap_buffer_size(b.free_dsp, b.largest), b.want);
}

// The photo the photo player shows becomes a new JPEG in the camera folders: the same picture
// as the photo, on a clean volume, and the player shows photos again after it.
TEST(PlaybackCapture, TheShownPhotoBecomesANewJpeg) {
  mwrig::CardRig r(64 * mwrig::MiB);
  const std::string src = r.dir.file("a.jpg");
  run_ok("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480 -vf gblur=sigma=3 -frames:v 1 "
         "-q:v 2 '" + src + "'");
  r.rig.reset();
  run_ok("MTOOLS_SKIP_CHECK=1 mmd -i " + mwrig::volume(r.img) + " ::DCIM");
  run_ok("MTOOLS_SKIP_CHECK=1 mcopy -i " + mwrig::volume(r.img) + " '" + src + "' ::DCIM/A.JPG");
  r.reboot();
  ASSERT_TRUE(r.rig->ready());
  const auto pcmd = [](uint32_t word, uintptr_t arg = 0) {
    return AMP_player_cmd(word, static_cast<uintptr_t>(mw_impl_ids[ROW_VIDEO + 1]), arg);
  };
  int32_t opened = -9, captured = -9, state = -9, shown_after = -9;
  ASSERT_TRUE(r.rig->on_task([&] {
    avboard::dcf_root_on_d();
    load_microcode();
    panel_on();
    AMP_config(STM_PLAY, STM_PHOTO_PLYR);
    for (int n = 0; n < 500 && pcmd(PLYR_GET_STM) != 7; ++n) dly_tsk(10);
    const auto name_blk = static_cast<uint32_t>(AMP_player_cmd(PLYR_MSG_MEM, 0x80, 0));
    const auto rec_blk = static_cast<uint32_t>(AMP_player_cmd(PLYR_MSG_MEM, 16, 0));
    std::memset(dram_ptr(name_blk), 0, 0x80);
    std::memcpy(dram_ptr(name_blk), u"D:\\DCIM\\A.JPG", sizeof u"D:\\DCIM\\A.JPG");
    const uint32_t rec[4] = {name_blk, 0, 0, 0};
    std::memcpy(dram_ptr(rec_blk), rec, sizeof rec);
    pcmd(0xC000020D, 1);  // the decoded picture held (frozen) for the preview, as a capture needs
    opened = pcmd(0xC001042E, rec_blk);
    dly_tsk(200);
    captured = AMP_play_capture_photo();
    state = pbcap(MW_REC_GET_STATE);
    shown_after = pcmd(0xC0000209);
    pcmd(PLYR_TO_IDLE, PLYR_TRANSIT_WAIT);
  })) << r.rig->board().log_tap();
  r.rig->unmount();
  const std::string tap = r.rig->board().log_tap();
  ASSERT_EQ(opened, 0) << tap;
  EXPECT_EQ(captured, 0) << tap;
  EXPECT_EQ(state, REC_ST_IDLE);
  std::vector<std::string> files = jpegs(r.img);
  files.erase(std::remove(files.begin(), files.end(), "/DCIM/A.JPG"), files.end());
  ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(files) << tap;
  const std::string jpg = r.dir.file("cap.jpg"), ref = r.dir.file("ref.png");
  hosttest::write_file(jpg, mwrig::mcopy(r.img, files[0]));
  const std::string size =
      run_ok("ffprobe -v error -show_entries stream=width,height -of csv=p=0:s=x '" + jpg + "'");
  run_ok("ffmpeg -v error -i '" + src + "' -vf scale=" + size.substr(0, size.size() - 1) +
         " -y '" + ref + "'");
  EXPECT_GT(psnr(jpg, ref), 30) << size;
  EXPECT_EQ(mwrig::fsck(r.img), "");
}

// A capture the DSP does not take (nothing shown to capture): the pipe stays idle, the capture
// reads as refused, and its entry and buffer are given back at once.
TEST(PlaybackCapture, NothingToCaptureLeavesThePipeIdleAndGivesAllBack) {
  mwrig::CardRig r(64 * mwrig::MiB);
  int32_t to_capture = -9, state = -9, result = -9, runs_before = -1, runs_after = -1;
  int32_t free_before = -1, free_after = -2;
  ASSERT_TRUE(r.rig->on_task([&] {
    avboard::dcf_root_on_d();
    const uint16_t jpg[5] = {'J', 'P', 'G', 0, 0};
    const rec_file_format_arg f{PBCAP_FILE_KIND,
                                static_cast<uint32_t>(mw_impl_ids[MW_ROW_FORMAT_EXIF]), 0, jpg};
    pbcap(MW_REC_SET_FILE_FORMAT, reinterpret_cast<uintptr_t>(&f));
    rec_pbcap_rec_t app{};
    app.pic_w = 320;
    app.pic_h = 240;
    app.thumb_w = 160;
    app.thumb_h = 120;
    app.largest_bits = 1u << 20;
    pbcap(MW_REC_SET_PBCAPTURE_CONFIG, reinterpret_cast<uintptr_t>(&app));
    mmgr_context* list[MMGR_MARKS] = {};
    runs_before = mmgr_run_list(list, MMGR_MARKS);
    free_before = AMP_system_cmd(0xB0000013, 0xFFFF, 0);
    to_capture = AMP_recorder_cmd(MW_REC_TO_STILL_CAPTURE | MW_REC_OPT_WAIT,
                                  static_cast<uintptr_t>(pbcap_pipe()), 0);
    state = pbcap(MW_REC_GET_STATE);
    result = mw_pbcap_last_result(pbcap_pipe());
    runs_after = mmgr_run_list(list, MMGR_MARKS);
    free_after = AMP_system_cmd(0xB0000013, 0xFFFF, 0);
  }));
  const std::string tap = r.rig->board().log_tap();
  EXPECT_EQ(to_capture, -1) << tap;
  EXPECT_EQ(state, REC_ST_IDLE);
  EXPECT_EQ(result, PBCAP_REFUSED);
  EXPECT_EQ(runs_after, runs_before) << "no entry left waiting";
  EXPECT_EQ(free_after, free_before) << "the buffer went with it";
  EXPECT_EQ(count_of(tap, "playback capture: no picture to capture"), 1u) << tap;
}

// A capture stopped before its picture is written (the mux manager's still stop, as a recorder
// stop sends it; the board's DSP codes a capture at once, so the pipe is put in its capture state
// and its entry opened as the transition does): the pipe is idle again at once with the capture
// read as stopped, and its entry and buffer are given back.
TEST(PlaybackCapture, AStoppedCaptureEndsThePipesCapture) {
  mwrig::CardRig r(64 * mwrig::MiB);
  int32_t started = -9, runs_before = -1, runs_open = -1, runs_after = -2, polls = -1;
  int32_t result = -9, free_before = -1, free_after = -2;
  ASSERT_TRUE(r.rig->on_task([&] {
    avboard::dcf_root_on_d();
    pbcapture_private_context* c = mw_pbcap_instance(0);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->in_use, 1);
    mmgr_context* list[MMGR_MARKS] = {};
    runs_before = mmgr_run_list(list, MMGR_MARKS);
    free_before = AMP_system_cmd(0xB0000013, 0xFFFF, 0);
    mmgr_picture_setup_t s{};
    s.obj = iavobj_create(0x40000, 0x800);
    s.main_w = 320;
    s.main_h = 240;
    s.thumb_w = 160;
    s.thumb_h = 120;
    s.format = static_cast<uint32_t>(mw_impl_ids[MW_ROW_FORMAT_EXIF]);
    s.stream = static_cast<uint32_t>(mw_impl_ids[MW_ROW_STREAM_FILE]);
    s.ext[0] = 'J', s.ext[1] = 'P', s.ext[2] = 'G';
    s.pictures = 2;
    started = pbcap_mux_start(s);
    c->state = REC_ST_STILL_CAPTURE;
    c->result = 0;
    runs_open = mmgr_run_list(list, MMGR_MARKS);
    mmgr_post(MMGR_MSG_STILL_STOP);
    for (polls = 0; polls < 100 && pbcap(MW_REC_GET_STATE) != REC_ST_IDLE; ++polls) dly_tsk(10);
    result = mw_pbcap_last_result(pbcap_pipe());
    runs_after = mmgr_run_list(list, MMGR_MARKS);
    free_after = AMP_system_cmd(0xB0000013, 0xFFFF, 0);
  })) << r.rig->board().log_tap();
  const std::string tap = r.rig->board().log_tap();
  ASSERT_EQ(started, 0) << tap;
  EXPECT_EQ(runs_open, runs_before + 1);
  EXPECT_LT(polls, 10) << "idle again at the stop, not at the application's bound";
  EXPECT_EQ(result, PBCAP_STOPPED);
  EXPECT_EQ(runs_after, runs_before) << "no entry left";
  EXPECT_EQ(free_after, free_before) << "the buffer went with it";
  r.rig->unmount();
  EXPECT_EQ(hosttest::run("MTOOLS_SKIP_CHECK=1 mdir -i " + mwrig::volume(r.img) + " -/ -b ::")
                .out.find(".JPG"),
            std::string::npos)
      << "nothing written";
}
