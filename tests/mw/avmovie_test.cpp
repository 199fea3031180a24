// The movie recording's set-up arithmetic and checks on the full image: the movie timing table,
// the free space a recording needs on a card filled by mcopy and the reserve a resume needs.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "ff.h"
#include "host.h"
#include "mw/format.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/rec_av.h"
#include "mw/recorder.h"
#include "mwboard.h"
#include "mwrig.h"

using mwboard::count_of;

namespace {

struct TimingRow {
  uint32_t code;
  uint16_t height;
  uint32_t scale, duration;
  uint16_t recorded;
};

}  // namespace

TEST(AvMovie, TimingTable) {
  constexpr uint32_t CODES[] = {0, 1, 2, 3, 0x78, 25, 50, 120};
  constexpr uint16_t HEIGHTS[] = {1080, 1088, 720};
  std::vector<TimingRow> want, got;
  for (uint32_t code : CODES)
    for (uint16_t h : HEIGHTS) {
      const uint32_t scale = code == 0x78 ? 360000 : 180000;
      const uint32_t duration = code == 0x78 ? 3000
                                : code <= 1  ? 6006
                                : code <= 3  ? 3003
                                             : 180000 / code;
      want.push_back({code, h, scale, duration, static_cast<uint16_t>(h == 1088 ? 1080 : h)});
      const rec_movie_timing_t t = rec_movie_timing(code, h, 1, true, 0, 0);
      got.push_back({code, h, t.time_scale, t.duration, t.height});
      EXPECT_DOUBLE_EQ(t.tick, double(duration) * 90000.0 / scale) << code << " " << h;
    }
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("code " + std::to_string(want[i].code) + " height " +
                 std::to_string(want[i].height));
    EXPECT_EQ(got[i].scale, want[i].scale);
    EXPECT_EQ(got[i].duration, want[i].duration);
    EXPECT_EQ(got[i].recorded, want[i].recorded);
  }
  // An interlaced sensor scan doubles a plain frame count; a trick pair slows the clock.
  EXPECT_EQ(rec_movie_timing(25, 1080, 2, true, 0, 0).duration, 14400u);
  EXPECT_EQ(rec_movie_timing(25, 1080, 2, false, 0, 0).duration, 7200u);
  const rec_movie_timing_t trick = rec_movie_timing(2, 1080, 1, true, 1, 3);
  EXPECT_EQ(trick.time_scale, 45000u);
  EXPECT_EQ(trick.trick_duration, 9009u);
}

// The sound track recorded for each audio encoder type of a 48 kHz stereo configuration.
TEST(AvMovie, AudioTagTable) {
  struct Row {
    uint16_t type;
    uint32_t tag;
    uint16_t samples;
    uint32_t rate, channels;
  };
  constexpr Row ROWS[] = {
      {0x00, 1, 0x400, 48000, 2},    {0x70, 1, 0xF0, 48000, 2},     {0x20, 0xFF, 0x400, 48000, 2},
      {0x21, 0xFF, 0x400, 24000, 2}, {0x22, 0xFF, 0x400, 24000, 1}, {0x50, 0x2000, 0x600, 48000, 2},
      {0x60, 0x11, 0x7F9, 48000, 2}, {0x33, 0xFF, 0x400, 48000, 2},  // unknown: AAC's
  };
  for (const Row& r : ROWS) {
    SCOPED_TRACE(r.type);
    av_audio_cfg_t a{};
    a.enc_type = r.type;
    a.sample_rate[0] = 48000;
    a.channels[0] = 2;
    a.bit_rate = 128000;
    const rec_audio_track_t t = rec_audio_track(a);
    EXPECT_EQ(t.tag, r.tag);
    EXPECT_EQ(t.samples, r.samples);
    EXPECT_EQ(t.rate, r.rate);
    EXPECT_EQ(t.channels, r.channels);
    EXPECT_EQ(t.bit_rate, 128000u);
  }
}

namespace {

// A card of 1 KB clusters filled by mcopy so that exactly `free_kb` KB stay free, plus a 1 KB
// file ONE.BIN whose removal frees one more.
struct SpaceCard {
  hosttest::TempDir dir;
  std::string img;
  std::unique_ptr<mwrig::Rig> rig;
  explicit SpaceCard(uint64_t free_kb) {
    img = dir.file("card.img");
    mwrig::make_card(img, 128 * mwrig::MiB, "-s 2");
    const std::string vol = mwrig::volume(img);
    hosttest::write_file(dir.file("one.bin"), std::vector<uint8_t>(1024, 1));
    put("one.bin", "ONE.BIN");
    const uint64_t free_now = mwrig::mdir_free_bytes(img) / 1024;
    EXPECT_GT(free_now, free_kb);
    const std::string fill = dir.file("fill.bin");
    const auto r = hosttest::run("truncate -s " + std::to_string((free_now - free_kb) * 1024) +
                                 " '" + fill + "'");
    EXPECT_EQ(r.rc, 0);
    put("fill.bin", "FILL.BIN");
    EXPECT_EQ(mwrig::mdir_free_bytes(img) / 1024, free_kb);
    CardSpec spec;
    spec.image = img;
    spec.speed = "instant";
    rig = std::make_unique<mwrig::Rig>(spec);
    EXPECT_TRUE(rig->ready());
  }
  void put(const std::string& from, const std::string& to) {
    const auto r = hosttest::run("MTOOLS_SKIP_CHECK=1 mcopy -i " + mwrig::volume(img) + " '" +
                                 dir.file(from) + "' ::" + to);
    EXPECT_EQ(r.rc, 0) << r.out;
  }
};

// The movie of the pipe's instance recorded through a stream at a bit rate into MP4.
av_private_context* movie_at(int row, uint32_t bitrate) {
  const int32_t root = 3;
  mw_set_root_drive(&root);
  av_private_context* c = mw_av_rec_instance(0);
  c->movie_cfg[0].stream[0] = static_cast<uint32_t>(mw_impl_ids[row]);
  c->movie_cfg[0].format = static_cast<uint32_t>(mw_impl_ids[MW_ROW_FORMAT_MP4]);
  c->movie_cfg[0].time_scale = 180000;
  c->movie_cfg[0].frame_duration = 6006;
  c->video_cfg[0].average_bitrate = bitrate;
  return c;
}

}  // namespace

// The container's minimum for a stream of n = bit rate >> 13 is 5 n KB: 1000 KB at n = 200.
TEST(AvMovie, FreeSpaceMustExceedTheContainersMinimum) {
  SpaceCard card(1000);
  struct {
    int32_t equal = -1, more = -1, memory = -1;
    int32_t free_equal = 0, free_more = 0;
    uint32_t required = 0;
  } seen;
  ASSERT_TRUE(card.rig->on_task([&] {
    av_private_context* c = movie_at(MW_ROW_STREAM_FILE, 200 * 8192);
    seen.free_equal = rec_get_free_space();
    seen.equal = rec_check_movie_space(0, c);
    seen.required = mw_rec_fw_state().required_kb;
    ff_remove(mwrig::W(u"D:\\ONE.BIN"));
    seen.free_more = rec_get_free_space();
    seen.more = rec_check_movie_space(0, c);
    // A stream that writes no file on a medium needs no space at all.
    c = movie_at(MW_ROW_STREAM_MEMIO, 400 * 8192);
    seen.memory = rec_check_movie_space(0, c);
  }));
  EXPECT_EQ(seen.free_equal, 1000);
  EXPECT_EQ(seen.required, 1000u);
  EXPECT_EQ(seen.equal, 0);
  EXPECT_EQ(seen.free_more, 1001);
  EXPECT_EQ(seen.more, 1);
  EXPECT_EQ(seen.memory, 1);
  const std::string tap = card.rig->board().log_tap();
  EXPECT_EQ(count_of(tap, "RECORDER: Storage freespace = 1000KB, min required space = 1000KB"), 1u)
      << tap;
  EXPECT_EQ(count_of(tap, "RECORDER: Storage freespace"), 1u);
}

// One photo into the EXIF container needs more than its 1 KB minimum free; a stream that writes
// no file needs nothing; a still without a size takes the input's.
TEST(AvStill, OnePhotoNeedsTheContainersMinimum) {
  SpaceCard card(1);
  struct {
    int32_t equal = -1, more = -1, memory = -1;
    uint16_t w = 0, h = 0;
  } seen;
  ASSERT_TRUE(card.rig->on_task([&] {
    av_private_context* c = movie_at(MW_ROW_STREAM_FILE, 200 * 8192);
    auto& pp = *reinterpret_cast<av_preproc_t*>(c->preproc);
    pp.vidcap_w = 1280;
    pp.vidcap_h = 720;
    c->still_cfg->main_w = c->still_cfg->main_h = 0;
    av_file_kind_t kind{static_cast<uint32_t>(mw_impl_ids[MW_ROW_FORMAT_EXIF]),
                        static_cast<uint32_t>(mw_impl_ids[MW_ROW_STREAM_FILE]),
                        {}};
    seen.equal = rec_photo_space_check(*c, kind);
    seen.w = c->still_cfg->main_w;
    seen.h = c->still_cfg->main_h;
    ff_remove(mwrig::W(u"D:\\ONE.BIN"));
    seen.more = rec_photo_space_check(*c, kind);
    kind.stream = static_cast<uint32_t>(mw_impl_ids[MW_ROW_STREAM_MEMIO]);
    seen.memory = rec_photo_space_check(*c, kind);
  }));
  EXPECT_EQ(seen.equal, 0);
  EXPECT_EQ(seen.more, 1);
  EXPECT_EQ(seen.memory, 1);
  EXPECT_EQ(seen.w, 1280);
  EXPECT_EQ(seen.h, 720);
  const std::string tap = card.rig->board().log_tap();
  EXPECT_EQ(count_of(tap, "RECORDER: Storage freespace = 1KB, min required space = 1KB"), 1u)
      << tap;
}

// A resume at 8 Mbit/s needs (8000000 >> 13) x 3 + 1000 = 3928 KB.
TEST(AvMovie, ResumeNeedsItsReserve) {
  SpaceCard card(3927);
  int32_t short_rc = 0, ok_rc = -1;
  std::vector<uint32_t> ev;
  ASSERT_TRUE(card.rig->on_task([&] {
    movie_at(MW_ROW_STREAM_FILE, 8000000);
    mwrig::record_events();
    short_rc = rec_resume_space_check(8000000);
    ev = mwrig::events;
    ff_remove(mwrig::W(u"D:\\ONE.BIN"));
    ok_rc = rec_resume_space_check(8000000);
  }));
  EXPECT_EQ(short_rc, -1);
  EXPECT_EQ(ev, std::vector<uint32_t>{0x40060003});
  EXPECT_EQ(ok_rc, 0);
  EXPECT_EQ(count_of(card.rig->board().log_tap(),
                     "rec_resume_movie_recorder reserve size 3928 freespace 3927"),
            1u);
}
