// The movie pipe's settings commands on the full image, sent through AMP_recorder_cmd: one table
// of every stored setting read back from the pipe's records, the rows refused while the pipe
// encodes, the buffer sizes against the DSP and non-cached pools, the thumbnail sizes, and bad
// arguments refused with -1 and nothing written.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "avboard.h"
#include "h264check.h"
#include "moviejudge.h"
#include "mw/mw.h"
#include "mw/rec_av.h"
#include "mw/recorder.h"
#include "mwboard.h"
#include "mwrig.h"
#include "tools.h"

using mwboard::count_of;

namespace {

using Ctx = av_private_context;

int32_t av_pipe() { return mw_impl_ids[MW_ROW_REC_AV_PIPE]; }
int32_t cmd(uint8_t code, uintptr_t arg = 0) {
  return AMP_recorder_cmd(0xBA001200u | code, static_cast<uintptr_t>(av_pipe()), arg);
}
template <class T>
uintptr_t at(T& rec) {
  return reinterpret_cast<uintptr_t>(&rec);
}
const Ctx& ctx() { return *mw_av_rec_instance(0); }
const av_preproc_t& preproc() { return *reinterpret_cast<const av_preproc_t*>(ctx().preproc); }

// A stand-in movie recording, so that a recording runs without the DSP encoding.
int32_t movie_setup(av_private_context*) { return 0; }
int32_t movie_stop(const av_stop_rec*) {
  AMP_recorder_cmd(0xBA001048, static_cast<uintptr_t>(av_pipe()), 0);  // encoder stopped
  return 0;
}
constexpr av_movie_ops MOVIE_OPS{movie_setup, movie_setup, movie_stop, movie_stop, nullptr};

// A YUV image manager that acknowledges every mode.
int32_t img_func(uint32_t c, uintptr_t a1, uintptr_t) {
  if (c != 0xB6000850 && c != 0xB6000012) return 0;
  static constexpr uint32_t ACK[6] = {0xBA001041, 0xBA001042, 0xBA001043,
                                      0,          0xBA001045, 0xBA001046};
  if (a1 < 6 && ACK[a1]) AMP_recorder_cmd(ACK[a1], static_cast<uintptr_t>(av_pipe()), 0);
  return 0;
}
constexpr MW_MODULE_DESC IMG_DESC{[] { return 0; }, nullptr,  nullptr, nullptr,
                                  nullptr,          img_func, nullptr};

void go(uint32_t word) {
  AMP_recorder_cmd(word | MW_REC_OPT_WAIT, static_cast<uintptr_t>(av_pipe()), 0);
}

struct Pipe {
  mwrig::CardRig card{64 * mwrig::MiB};
  bool run(const std::function<void()>& work) {
    return card.rig->on_task(
        [&] {
          // The stand-in in place of the start-up's YUV image manager (a second install is refused).
          mw_ctx.yuv_img = &IMG_DESC;
          rec_av_set_movie_ops(&MOVIE_OPS);
          work();
          rec_av_set_movie_ops(nullptr);
        },
        300 * sim::NS_PER_S);
  }
  const std::string& tap() const { return card.rig->board().log_tap(); }
};

// ---- argument records of the table ----

const char16_t MOV[5] = u"MOV";
const char16_t JPG[5] = u"JPG";
const char16_t GPS_NAME[] = u"GPSDATA-LONG";
rec_encoder_config_arg enc_movie{1, 1280, 720, 0, 3, 0};
rec_encoder_config_arg enc_stream2{1, 640, 480, 0, 3, 2};
rec_encoder_config_arg enc_still{2, 2592, 1944, 5, 0, 0};
rec_bitrate_arg vbr{3, 10000000, 96u << 23 | 50u << 16, 0, 0};
rec_bitrate_range_arg range{3, 1, 8000000, 12000000, 4000000};
uint8_t loop_filter[3] = {1, 2, 3};
rec_gop_arg gop{2, 2, 15, 31, 0};
rec_i_qp_arg i_qp{1, {1, 2, 3, 4, 5}};
rec_pair_arg slow{1, 2};
iav_encode_real_time_rec rt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
rec_pair_arg half{1, 2};
rec_file_format_arg movie_fmt{1, 0x11, 1, reinterpret_cast<const uint16_t*>(MOV)};
rec_file_format_arg yuv_fmt{4, 0x22, 0, reinterpret_cast<const uint16_t*>(JPG)};
rec_stream_arg movie_stream{1, 5, 0, 6};
rec_pair_arg mux_opt{3, 4};
rec_mux_format_entry_arg mux_entry{
    1, 1,  10, 11, 1, 2,  12, reinterpret_cast<const uint16_t*>(GPS_NAME), 3, 4, 13, 14, 5,
    6, 15, 7,  8,  9, 16, 17};
rec_audio_config_arg audio{0x22, 1, 32000, 1};
rec_pair_arg fade2s{5, 2000};
rec_pair_arg movie_thumb{320, 240};
rec_thumb_window_arg thumb_window{320, 180, 7, 9};
rec_pair_arg trick{1, 4};
rec_pair_arg noise{3, 4};
rec_pair_arg interval_off{100, 0};
rec_ext_period_arg short_period{0, 1, 100, 9};
rec_ext_period_arg on_free{0, 1, 1000, 9};
uint32_t car_out = 0xFFFF;
uint8_t preproc_out[60];
const uint32_t lookup_rec[1] = {0x1234};

struct Row {
  const char* what;
  uint8_t code;
  uintptr_t arg;
  int32_t result;
  int64_t (*field)(const Ctx&);  // what the row leaves in the records, or null
  int64_t stored;
  const char* line;  // a console line it prints, or null
};

// Every setting stored and read back, in one idle pipe and in this order (later rows read what
// earlier ones set).
const Row ROWS[] = {
    {"audio mode", 0x01, 2, 0, [](const Ctx& c) -> int64_t { return c.audio_mode; }, 2, nullptr},
    {"encode type", 0x02, 0x10000, 0, [](const Ctx& c) -> int64_t { return c.encode_type; },
     0x10000, nullptr},
    {"state", 0x03, 0, REC_ST_IDLE, nullptr, 0, nullptr},
    {"encode subtype", 0x45, 1, 0, [](const Ctx& c) -> int64_t { return c.set.encode_subtype; }, 1,
     nullptr},
    {"interval mode", 0x21, 1, 0,
     [](const Ctx& c) -> int64_t { return c.set.interval_rec + c.enc_param->interval[1]; }, 2,
     nullptr},
    {"car surveillance", 0x6B, 1, 0,
     [](const Ctx& c) -> int64_t { return c.set.car_surveillance; }, 1,
     "ME_REC_SET_CAR_SURVEILLANCE_MODE 1"},
    {"car surveillance read", 0x7E, at(car_out), 0, [](const Ctx&) -> int64_t { return car_out; },
     1, nullptr},
    {"encoder option", 0x25, 7, 0, [](const Ctx& c) -> int64_t { return c.set.enc_option; }, 7,
     nullptr},
    {"quick view released", 0x4F, 0, 0,
     [](const Ctx&) -> int64_t { return recorder_ref_flags(0x2000000) == 0; }, 1, nullptr},
    {"unread byte", 0x5D, 1, 0, nullptr, 0, nullptr},
    {"encode format 720p", 0x0A, at(enc_movie), 0,
     [](const Ctx& c) -> int64_t {
       return c.video_cfg[0].mode * 10000 + c.video_cfg[0].vout_frame_rate * 1000 +
              preproc().enc_h;
     },
     1 * 10000 + 3 * 1000 + 720, nullptr},
    {"video format id", 0x34, 0, 5, nullptr, 0, nullptr},
    {"encode format stream 2", 0x0A, at(enc_stream2), 0,
     [](const Ctx&) -> int64_t { return preproc().enc_h; }, 720,
     "MW_REC_SET_ENCODER_CONFIG: unsupport stream_id 2"},
    {"still size", 0x0A, at(enc_still), 0,
     [](const Ctx& c) -> int64_t { return c.still_cfg->main_w; }, 2592, nullptr},
    {"movie timing", 0x0B, 0, 0,
     [](const Ctx& c) -> int64_t {
       return c.movie_cfg[0].time_scale * 10000ll + c.movie_cfg[0].frame_duration;
     },
     180000 * 10000ll + 3003, nullptr},
    {"bit rate", 0x0C, at(vbr), 0,
     [](const Ctx& c) -> int64_t { return c.video_cfg[0].vbr_cbp_rate; }, 15000000,
     "VBR min=5000000 avg=10000000 max=15000000"},
    {"bit rate range", 0x0D, at(range), 0,
     [](const Ctx& c) -> int64_t { return c.video_cfg[1].vbr_cntl; },
     50 | 50 << 8 | 50 << 16 | 96ll << 23, "Video bitstream buffer Reserved time (100ms) = 0"},
    {"loop filter", 0x0E, at(loop_filter), 0,
     [](const Ctx& c) -> int64_t {
       return c.enc_param->en_loop_filter * 100 + c.enc_param->alpha * 10 + c.enc_param->beta;
     },
     123, nullptr},
    {"GOP", 0x1E, at(gop), 0,
     [](const Ctx& c) -> int64_t {
       return gop.N * 1000000 + gop.idr * 10000 + c.video_cfg[0].idr_interval * 1000 +
              c.video_cfg[0].quality;
     },
     14 * 1000000 + 28 * 10000 + 2 * 1000 + 4 + 2 * 32, nullptr},
    {"first GOP starts with B", 0x04, 0, 0, nullptr, 0, nullptr},
    {"first GOP starts with B read", 0x05, 0, 0, nullptr, 0, nullptr},
    {"picture in video", 0x07, 1, 0, nullptr, 0, nullptr},
    {"picture in video read", 0x08, 0, 1, nullptr, 0, nullptr},
    {"I QP adjustment", 0x29, at(i_qp), 0,
     [](const Ctx& c) -> int64_t { return c.enc_param->i_qp_adj[4]; }, 5, nullptr},
    {"slow shutter", 0x2E, at(slow), 0,
     [](const Ctx& c) -> int64_t {
       return c.enc_param->enable_slow_shutter * 10 + c.enc_param->slow_shutter_rate;
     },
     12, nullptr},
    {"VUI of the other players", 0x7C, 1, 0,
     [](const Ctx& c) -> int64_t {
       const uint32_t f = c.enc_param->vui_flags;
       return (f & VUI_TIMING_INFO_PRESENT ? 100 : 0) + (f & VUI_FIXED_FRAME_RATE ? 10 : 0) +
              c.enc_param->au_type;
     },
     111, nullptr},
    {"real-time parameters kept", 0x95, at(rt), 0,
     [](const Ctx& c) -> int64_t { return c.enc_param->mode_bias[5] * 100 + c.enc_param->beta; },
     610, nullptr},
    {"real-time bit rate idle", 0x24, at(half), 0, nullptr, 0,
     "rec_set_video_brate_realtime: VIDEO is not encoding!"},
    {"movie file format of stream 1", 0x15, at(movie_fmt), 0,
     [](const Ctx& c) -> int64_t {
       return c.movie_cfg[1].format * 1000 + c.set.kinds[0].format * 10 +
              (c.set.kinds[0].ext[0] == u'M');
     },
     0x11 * 1000 + 0x11 * 10 + 1, nullptr},
    {"still file format read", 0x68, 2, 0x11, nullptr, 0, nullptr},
    {"movie file format read", 0x68, 1, 0x11, nullptr, 0, nullptr},
    {"YUV capture file format", 0x15, at(yuv_fmt), 0, nullptr, 0, nullptr},
    {"YUV capture file format read", 0x68, 4, 0x22, nullptr, 0, nullptr},
    {"unknown file kind read", 0x68, 5, 0, nullptr, 0, nullptr},
    {"movie output streams", 0x20, at(movie_stream), 0,
     [](const Ctx& c) -> int64_t { return c.movie_cfg[0].stream[0] * 10 + c.movie_cfg[0].stream[1]; },
     56, nullptr},
    {"split type", 0x0F, 2, 0,
     [](const Ctx& c) -> int64_t { return c.movie_cfg[0].split_type * 10 + c.movie_cfg[1].split_type; },
     22, nullptr},
    {"split size", 0x1F, 4000, 0,
     [](const Ctx& c) -> int64_t {
       return c.movie_cfg[0].split_size * 10000ll + c.movie_cfg[1].split_size;
     },
     3750 * 10000ll + 3750, nullptr},
    {"split time", 0x86, 60000, 0, [](const Ctx& c) -> int64_t { return c.movie_cfg[0].split_time; },
     60000, nullptr},
    {"aspect id of no aspect", 0x6A, 0, 0, nullptr, 0, "ar_x = 0  , ar_y = 0"},
    {"mux options", 0x7F, at(mux_opt), 0, nullptr, 0, nullptr},
    {"mux option a", 0x82, 0, 3, nullptr, 0, nullptr},
    {"mux option b", 0x80, 0, 4, nullptr, 0, nullptr},
    {"mux entry option", 0x4A, 1, 0, [](const Ctx& c) -> int64_t { return c.set.mux_entry_option; },
     1, nullptr},
    {"mux format entry", 0x94, at(mux_entry), 0,
     [](const Ctx& c) -> int64_t {
       const auto* e = reinterpret_cast<const av_second_stream_t*>(c.second_streams) + 1;
       return e->w[7] * 1000 + (e->name[6] == u'A') * 100 + (e->name[7] == 0) * 10 + e->enabled;
     },
     17111, nullptr},
    {"audio frame rate", 0x65, 0, 48, nullptr, 0, nullptr},
    {"video frame rate", 0x67, 0, 60, nullptr, 0, nullptr},
    {"audio config", 0x16, at(audio), 0,
     [](const Ctx& c) -> int64_t {
       return c.audio_cfg->sample_rate[2] * 10ll + c.audio_cfg->channels[2];
     },
     320001, nullptr},
    {"audio frame rate of its encoder", 0x65, 0, 24, nullptr, 0, nullptr},
    {"fade in", 0x17, at(fade2s), 0,
     [](const Ctx& c) -> int64_t {
       return c.video_cfg[0].initial_fade_in_gain * 100000ll +
              reinterpret_cast<const uint16_t*>(c.fade)[0] * 10000ll + c.audio_cfg->v16[0];
     },
     5 * 100000ll + 119 * 10000ll + 2000, nullptr},
    {"fade out", 0x18, at(fade2s), 0,
     [](const Ctx& c) -> int64_t { return reinterpret_cast<const uint16_t*>(c.fade)[1]; }, 119,
     nullptr},
    {"movie thumbnail", 0x28, at(movie_thumb), 0,
     [](const Ctx& c) -> int64_t { return c.thumb_w * 1000 + c.thumb_h; }, 320240, nullptr},
    {"movie thumbnail window", 0x69, at(thumb_window), 0,
     [](const Ctx& c) -> int64_t { return c.thumb_h * 100 + c.set.thumb_c * 10 + c.set.thumb_d; },
     18097, nullptr},
    {"movie thumbnail on", 0x40, 1, 0, [](const Ctx& c) -> int64_t { return c.thumb_on; }, 1,
     nullptr},
    {"still count", 0x10, 3, 0, [](const Ctx& c) -> int64_t { return c.still_cfg->still_number; },
     3, nullptr},
    {"still interval", 0x11, 500, 0, [](const Ctx& c) -> int64_t { return c.set.still_interval; },
     500, nullptr},
    {"quick view", 0x5E, 2, 0, nullptr, 0, nullptr},
    {"quick view read", 0x84, 0, 2, nullptr, 0, nullptr},
    {"still done mode", 0x8C, 1, 0, nullptr, 0, nullptr},
    {"still done mode read", 0x8D, 0, 1, nullptr, 0, nullptr},
    {"JPEG quality automatic", 0x12, 0xFF, 0, [](const Ctx& c) -> int64_t { return c.set.jpeg_auto; },
     1, nullptr},
    {"JPEG quality fixed", 0x12, 50, 0, [](const Ctx& c) -> int64_t { return c.set.jpeg_auto; }, 0,
     nullptr},
    {"quality parameter", 0x43, 77, 0, [](const Ctx& c) -> int64_t { return c.set.quality_param; },
     77, nullptr},
    {"encode look-up", 0x78, at(lookup_rec), 0,
     [](const Ctx& c) -> int64_t { return c.set.lookup == lookup_rec; }, 1, nullptr},
    {"output options", 0x85, 0x21, 0,
     [](const Ctx& c) -> int64_t { return c.set.vout_opt[0] * 10 + c.set.vout_opt[1]; }, 20,
     nullptr},
    {"trick factor", 0x64, at(trick), 0,
     [](const Ctx& c) -> int64_t { return c.set.trick_num * 10 + c.set.trick_den; }, 14,
     "AV_REC: Set trick record factor 1/4"},
    {"stabiliser", 0x13, 5, 0, [](const Ctx&) -> int64_t { return preproc().is_strength; }, 5,
     nullptr},
    {"noise filter", 0x33, at(noise), 0,
     [](const Ctx&) -> int64_t { return preproc().nf_strength * 10 + preproc().is_strength; }, 34,
     nullptr},
    {"no pipeline flush", 0x2D, 1, 0,
     [](const Ctx&) -> int64_t { return preproc().preview_format >> 7; }, 1, nullptr},
    {"sensor read-out mode", 0x46, 2, 0,
     [](const Ctx&) -> int64_t { return preproc().sensor_readout_mode; }, 2, nullptr},
    {"preprocessing read in idle", 0x6F, at(preproc_out), 0,
     [](const Ctx&) -> int64_t { return preproc_out[0]; }, 0xAA, nullptr},
    {"extension track", 0x87, 7, 0, nullptr, 0, nullptr},
    {"second extension track", 0x87, 8, 1, nullptr, 0, nullptr},
    {"third extension track", 0x87, 9, 0,
     [](const Ctx& c) -> int64_t { return c.ext_tracks[0].track_id * 10 + c.ext_tracks[1].track_id; },
     78, nullptr},
    {"extension period", 0x88, at(short_period), 0,
     [](const Ctx& c) -> int64_t { return c.ext_tracks[0].period; }, 500,
     "MW_REC_SET_EXT_PERIOD: Period must >= 500ms"},
    {"extension state", 0x89, 0, 1, nullptr, 0, nullptr},
    {"extension period read", 0x8A, 0, 500, nullptr, 0, nullptr},
    {"no third extension state", 0x89, 2, -1, nullptr, 0, "MW_REC_GET_EXT_STATE: No such track"},
    {"extension freed", 0x8B, 0, 0,
     [](const Ctx& c) -> int64_t { return c.ext_tracks[0].track_id; }, 0, nullptr},
    {"extension period when free", 0x88, at(on_free), 0,
     [](const Ctx& c) -> int64_t { return c.ext_tracks[0].period; }, 500,
     "The EXT_TRACK_id not yet register "},
    {"monitor 3", 0x73, 42, 0, [](const Ctx& c) -> int64_t { return c.monitor_ids[3]; }, 42,
     nullptr},
    {"interval rate off", 0x41, at(interval_off), 0,
     [](const Ctx& c) -> int64_t { return c.capture->count * 10ll + c.capture->enable; }, -9, nullptr},
    {"unhandled word", 0x2A, 1, 0, nullptr, 0, nullptr},
    {"action word", 0x22, 1, 0, nullptr, 0, nullptr},
    {"word past the table", 0x99, 1, 0, nullptr, 0, nullptr},
};

TEST(AvSettings, EveryRowStoredAndReadBack) {
  Pipe p;
  struct Seen {
    int32_t result;
    int64_t stored;
    bool line;
  };
  std::vector<Seen> seen;
  ASSERT_TRUE(p.run([&] {
    std::memset(preproc_out, 0xAA, sizeof preproc_out);
    for (const Row& r : ROWS) {
      const size_t from = p.tap().size();
      const int32_t result = cmd(r.code, r.arg);
      const std::string said = p.tap().substr(from);
      seen.push_back({result, r.field ? r.field(ctx()) : 0,
                      !r.line || said.find(r.line) != std::string::npos});
    }
  }));
  ASSERT_EQ(seen.size(), std::size(ROWS));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(ROWS[i].what);
    EXPECT_EQ(seen[i].result, ROWS[i].result);
    if (ROWS[i].field) {
      EXPECT_EQ(seen[i].stored, ROWS[i].stored);
    }
    EXPECT_TRUE(seen[i].line) << ROWS[i].line;
  }
}

// While the pipe records, the rate and buffer rows change nothing; the preprocessing read only
// answers outside idle.
TEST(AvSettings, RowsRefusedWhileEncodingChangeNothing) {
  Pipe p;
  rec_bitrate_arg cbr{1, 4000000, 0, 0, 0};
  rec_bs_size_arg bs{0, 0x1000, 0, 0x100, 0, 3, 0};
  int32_t bitrate = -2, sizes = -2, preproc_read = -2;
  uint32_t average_before = 0, average_after = 1, bits_after = 1;
  uint8_t copied = 0;
  ASSERT_TRUE(p.run([&] {
    std::memset(preproc_out, 0xAA, sizeof preproc_out);
    go(MW_REC_TO_PREVIEW);
    go(MW_REC_TO_MRECORD);
    average_before = ctx().video_cfg[0].average_bitrate;
    bitrate = cmd(0x0C, at(cbr));
    sizes = cmd(0x61, at(bs));
    preproc_read = cmd(0x6F, at(preproc_out));
    copied = preproc_out[0];
    average_after = ctx().video_cfg[0].average_bitrate;
    bits_after = ctx().set.video_bs.bits;
    go(MW_REC_TO_PREVIEW);
    go(MW_REC_TO_IDLE);
  }));
  EXPECT_EQ(bitrate, 0);
  EXPECT_EQ(average_after, average_before);
  EXPECT_EQ(sizes, -1) << "a refusal is not a limit";
  EXPECT_EQ(bits_after, 0u);
  EXPECT_EQ(preproc_read, 0);
  EXPECT_EQ(copied, 0xFF) << "the preprocessing record's input format";
}

TEST(AvSettings, BufferSizesAgainstThePools) {
  Pipe p;
  int32_t iav = 0, nc = 0;
  struct Try {
    int32_t result;
    uint32_t video_bits, audio_bits;
  };
  std::vector<Try> tries;
  size_t lines_from = 0;
  ASSERT_TRUE(p.run([&] {
    iav = cmd(0x60);
    nc = cmd(0x63);
    lines_from = p.tap().size();
    const auto bits = static_cast<uint32_t>(iav), desc = static_cast<uint32_t>(nc);
    rec_bs_size_arg reqs[] = {
        {0, bits, 0x100, desc, 0, 3, 0},      // exactly at both limits
        {0, bits + 1, 0x100, desc, 0, 3, 0},  // one byte over the DSP pool
        {0, bits, 0x100, desc + 1, 0, 3, 0},  // one byte over the non-cached pool
        {2, 1, 0x10, 0x10, 0, 1, 0},          // audio: the video took the DSP pool
        {5, 1, 1, 1, 0, 0, 0},                // no such type
        {4, 1, 1, 1, 0, 0, 2},                // the third track
    };
    for (const rec_bs_size_arg& r : reqs)
      tries.push_back({cmd(0x61, at(r)), ctx().set.video_bs.bits, ctx().set.audio_bs.bits});
  }));
  ASSERT_GT(iav, 0);
  ASSERT_GT(nc, 0);
  ASSERT_EQ(tries.size(), 6u);
  EXPECT_EQ(tries[0].result, nc) << "the last limit measured";
  EXPECT_EQ(tries[0].video_bits, static_cast<uint32_t>(iav));
  for (size_t i = 1; i < tries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tries[i].result, -1);
    EXPECT_EQ(tries[i].video_bits, static_cast<uint32_t>(iav)) << "the old sizes kept";
    EXPECT_EQ(tries[i].audio_bits, 0u);
  }
  const std::string said = p.tap().substr(lines_from);
  EXPECT_EQ(count_of(said, "SET_VIDEO_ENCODE_SIZE over IAV buffer"), 1u);
  EXPECT_EQ(count_of(said, "SET_VIDEO_ENCODE_DESCRIPTOR_SIZE over MW_MPL_NONCACHED buffer"), 1u);
  EXPECT_EQ(count_of(said, "SET_AUDIO_ENCODE_SIZE over IAV buffer"), 1u);
  EXPECT_EQ(count_of(said, "REC_AV_PIPE: No such BS_type!"), 1u);
  EXPECT_EQ(count_of(said, "track amount is out of define"), 1u);
}

TEST(AvSettings, ThumbnailSizesFollowTheFrameworkSetting) {
  Pipe p;
  struct Case {
    uint32_t setting;
    uint8_t code;
    rec_pair_arg size;
    int32_t result;
    uint16_t w, h;
    uint32_t setting_after;
  };
  const Case cases[] = {
      {1, 0x06, {736, 400}, -1, 160, 120, 0},  // too wide: the setting goes off
      {1, 0x06, {320, 240}, 0, 320, 240, 1},
      {1, 0x06, {330, 240}, -1, 160, 120, 0},  // not a multiple of 32
      {0, 0x06, {320, 240}, 0, 160, 120, 0},   // off: always the default
      {0, 0x27, {320, 240}, 0, 320, 240, 0},   // the still row does not read it
      {1, 0x27, {736, 400}, -1, 160, 120, 1},  // nor change it
  };
  struct Seen {
    int32_t result;
    uint16_t w, h;
    uint32_t setting;
  };
  std::vector<Seen> seen;
  ASSERT_TRUE(p.run([&] {
    for (const Case& c : cases) {
      AMP_recorder_cmd(MW_REC_FW_SET, MW_REC_SET_2004, c.setting);
      const int32_t r = cmd(c.code, at(c.size));
      seen.push_back(
          {r, ctx().still_cfg->thumb_w, ctx().still_cfg->thumb_h, mw_rec_fw_state().set_2004});
    }
  }));
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].result, cases[i].result);
    EXPECT_EQ(seen[i].w, cases[i].w);
    EXPECT_EQ(seen[i].h, cases[i].h);
    EXPECT_EQ(seen[i].setting, cases[i].setting_after);
  }
}

// Arguments that would divide by zero, index past a table or point nowhere: -1 and the records
// as they were.
// Pause and resume outside a recording: each answers 0 with the recorder's refusal line (the pause
// with its record's address); in interval recording neither does anything.
TEST(AvSettings, PauseAndResumeWords) {
  Pipe p;
  uintptr_t answer[2] = {0, 1};
  int32_t rc[4] = {-9, -9, -9, -9};
  ASSERT_TRUE(p.run([&] {
    rc[0] = cmd(0x1B, at(answer));
    rc[1] = cmd(0x1A);
    cmd(0x21, 1);  // interval recording
    rc[2] = cmd(0x1B, at(answer));
    rc[3] = cmd(0x1A);
    cmd(0x21, 0);
  }));
  for (int32_t r : rc) EXPECT_EQ(r, 0);
  EXPECT_EQ(answer[0], reinterpret_cast<uintptr_t>(ctx().set.pause_rec));
  EXPECT_EQ(answer[1], 0u);
  // Once each: in interval recording neither reached the recorder.
  EXPECT_EQ(count_of(p.tap(), "Recorder has stop encode in pause cmd"), 1u);
  EXPECT_EQ(count_of(p.tap(), "Recorder has stop encode in resume_cmd"), 1u);
}

// A sensor image manager that fills its whole video-input record, the rate code 3 (60 a second)
// first, as the board's does.
int32_t sensor_vin_func(uint32_t c, uintptr_t a1, uintptr_t) {
  if (c != 0xB6000812) return 0;
  auto* r = reinterpret_cast<uint8_t*>(a1);
  std::memset(r, 0, 28);
  r[0] = 3;
  return 0;
}
constexpr MW_MODULE_DESC SENSOR_DESC{[] { return 0; }, nullptr,         nullptr, nullptr,
                                     nullptr,          sensor_vin_func, nullptr};

// The interval rate reads the sensor image manager's whole video-input record (the sanitizer
// build sees any of it written past the room given) for the input's rate: one picture in ten of
// 60 a second is every sixth.
TEST(AvSettings, IntervalRateTakesTheInputsRate) {
  Pipe p;
  rec_pair_arg one_in_ten{1, 10};
  int32_t rc = -9;
  int64_t got = 0;
  ASSERT_TRUE(p.run([&] {
    const MW_MODULE_DESC* was = mw_ctx.sensor_img;
    mw_ctx.sensor_img = &SENSOR_DESC;
    rc = cmd(0x41, at(one_in_ten));
    mw_ctx.sensor_img = was;
    got = ctx().capture->count * 100ll + ctx().capture->step * 10 + ctx().capture->enable;
  }));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(got, 161);
}

TEST(AvSettings, BadArgumentsRefusedAndNothingWritten) {
  Pipe p;
  rec_bitrate_arg zero{1, 0, 0, 0, 0};
  rec_bitrate_range_arg zero_range{3, 0, 0, 10, 10};
  rec_mux_format_entry_arg past{3, 1, 1, 1, 1, 1, 1, nullptr, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  rec_ext_period_arg ext5{5, 1, 1000, 1};
  rec_gop_arg no_m{2, 0, 15, 30, 0};
  rec_pair_arg no_den{1, 0};
  struct Case {
    const char* what;
    uint8_t code;
    uintptr_t arg;
  };
  const Case cases[] = {
      {"bit rate 0", 0x0C, at(zero)},
      {"bit rate range around 0", 0x0D, at(zero_range)},
      {"mux entry past the table", 0x94, at(past)},
      {"extension period of entry 5", 0x88, at(ext5)},
      {"extension 5 freed", 0x8B, 5},
      {"extension 5 data period", 0x8A, 5},
      {"GOP of M 0", 0x1E, at(no_m)},
      {"real-time rate over 0", 0x24, at(no_den)},
      {"no bit-rate record", 0x0C, 0},
      {"no file-format record", 0x15, 0},
      {"no buffer record", 0x61, 0},
      {"no mux entry record", 0x94, 0},
  };
  std::vector<int32_t> results;
  std::vector<uint8_t> before, after;
  auto snapshot = [](std::vector<uint8_t>& v) {
    const Ctx& c = ctx();
    auto add = [&v](const void* from, size_t n) {
      const auto* b = static_cast<const uint8_t*>(from);
      v.insert(v.end(), b, b + n);
    };
    add(c.video_cfg, 3 * sizeof *c.video_cfg);
    add(c.movie_cfg, 3 * sizeof *c.movie_cfg);
    add(c.second_streams, 3 * sizeof(av_second_stream_t));
    add(c.ext_tracks, 2 * sizeof *c.ext_tracks);
    add(&c.set, sizeof c.set);
  };
  ASSERT_TRUE(p.run([&] {
    snapshot(before);
    // The handler itself: the framework drops the results of the words it sends to every pipe.
    for (const Case& c : cases) results.push_back(mw_av_rec_setget(0xBA001200u | c.code, 0, c.arg));
    snapshot(after);
  }));
  ASSERT_EQ(results.size(), std::size(cases));
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], -1) << cases[i].what;
  EXPECT_TRUE(before == after) << "a refused row wrote into the records";
  EXPECT_EQ(count_of(p.tap(), "MW_REC_SET_MUX_FORMAT_ENTRY: no entry 3"), 1u);
  EXPECT_EQ(count_of(p.tap(), "MW_REC_SET_EXT_PERIOD: No such track"), 1u);
}

}  // namespace

// ---- on the board: the rows that reach the DSP, and what the movie shows of them ----

namespace {

// The first trace entry of `code` from `from` on, or null.
const sim::dsp::TraceEntry* first_of(const std::vector<sim::dsp::TraceEntry>& t, size_t from,
                                     uint32_t code) {
  for (size_t i = from; i < t.size(); ++i)
    if (t[i].code == code) return &t[i];
  return nullptr;
}
int64_t field_of(const sim::dsp::TraceEntry* e, const std::string& name) {
  if (e)
    for (const auto& f : e->fields)
      if (f.name == name) return f.value;
  return -1;
}

// A small recording at 1 Mbit/s whose rate is set to a quarter by the real-time row after one
// and a half seconds; the compatibility row before it, the real-time parameters and the slow shutter while it
// records. The DSP's trace holds each command in the batch it reads at the next frame but one
// (the VDSP task hands a batch over at a frame's interrupt, the DSP reads it at the following
// one); the movie's headers carry the VUI flags, and its packets the rate change.
TEST(AvSettingsOnTheBoard, RealTimeRowsReachTheDspAndShowInTheMovie) {
  mwrig::CardRig card(64 * mwrig::MiB);
  card.rig->board().vin.frame_ns = [] { return 1e9 * 1001 / 30000; };
  auto& dsp = card.rig->board().dsp;
  const auto& t = dsp.trace();
  std::vector<std::pair<uint64_t, size_t>> marks;  // frame count and trace size at each row
  std::vector<int32_t> results;
  rec_pair_arg quarter{1, 4};
  rec_pair_arg slow_on{1, 2};
  iav_encode_real_time_rec rt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  size_t start_at = 0;
  ASSERT_TRUE(card.rig->on_task(
      [&] {
        avboard::picture_w = 320;
        avboard::picture_h = 180;
        av_private_context* c = avboard::board_movie(nullptr);
        c->audio_mode = 1;
        for (int s = 0; s < 2; ++s) {
          c->video_cfg[s].average_bitrate = 1000000;
          c->video_cfg[s].M = 1;
          c->video_cfg[s].N = 15;
          c->video_cfg[s].idr_interval = 1;
          c->video_cfg[s].vin_frame_rate = c->video_cfg[s].vout_frame_rate = 1;
          c->movie_cfg[s].split_type = 3;
          c->movie_cfg[s].split_time = 60000;
        }
        results.push_back(cmd(0x7C, 1));
        avboard::go(MW_REC_TO_PREVIEW);
        start_at = t.size();
        avboard::go(MW_REC_TO_MRECORD);
        dly_tsk(1500);
        for (const auto& [code, arg] : {std::pair<uint8_t, uintptr_t>{0x24, at(quarter)},
                                        {0x95, at(rt)},
                                        {0x2E, at(slow_on)}}) {
          marks.emplace_back(dsp.frames(), t.size());
          results.push_back(cmd(code, arg));
          dly_tsk(code == 0x24 ? 2000 : 100);
        }
        avboard::go(MW_REC_TO_PREVIEW);
        avboard::go(MW_REC_TO_IDLE);
        avboard::picture_w = 640;
        avboard::picture_h = 360;
      },
      300 * sim::NS_PER_S));
  card.rig->unmount();
  EXPECT_EQ(results, (std::vector<int32_t>{0, 0, 0, 0}));
  ASSERT_EQ(marks.size(), 3u);
  EXPECT_EQ(dsp.config().rate_control_value(), 64u) << "a quarter of the configured rate, in 1/256";

  // The start of the encoder carries the flags the compatibility row set.
  const sim::dsp::TraceEntry* start = first_of(t, start_at, 0x3004);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(field_of(start, "sony_avc"), 1);
  // Each row's command at the frame after the row or the one after it.
  const struct {
    uint32_t code;
    const char* field;
    int64_t value;
  } sent[] = {{0xff0a, "value", 64},
              {0x3012, "beta", 10},
              {0x200e, "slow_shutter_upsampling_rate", 2}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(std::to_string(sent[i].code));
    const sim::dsp::TraceEntry* e = first_of(t, marks[i].second, sent[i].code);
    ASSERT_NE(e, nullptr);
    EXPECT_LE(e->frame, marks[i].first + 2);
    if (sent[i].code != 0xff0a) {
      EXPECT_EQ(field_of(e, sent[i].field), sent[i].value);
    }
  }

  const std::string movie = moviejudge::copy_out(card, "DCIM/100MEDIA", "QOVA0001.MP4");
  EXPECT_EQ(moviejudge::judge(movie).decode, "");
  const std::string trace =
      hosttest::run("ffmpeg -hide_banner -nostdin -i '" + movie +
                    "' -map 0:v -c:v copy -bsf:v trace_headers -f null - 2>&1")
          .out;
  EXPECT_EQ(h264check::trace_value(trace, "timing_info_present_flag"), 1);
  EXPECT_EQ(h264check::trace_value(trace, "fixed_frame_rate_flag"), 1);
  EXPECT_EQ(h264check::trace_value(trace, "overscan_info_present_flag"), 0);

  // Bytes per second of the video packets before the change and a second after it.
  const std::string packets = moviejudge::probe(
      movie, "-select_streams v -show_entries packet=pts_time,size -of csv=p=0");
  double before = 0, after = 0;
  std::istringstream in(packets);
  for (std::string line; std::getline(in, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    const double pts = std::atof(line.c_str());
    const double size = std::atof(line.c_str() + comma + 1);
    if (pts >= 0.5 && pts < 1.5) before += size;
    if (pts >= 2.3 && pts < 3.3) after += size;
  }
  ASSERT_GT(before, 0);
  // The model's rate control keeps a small picture's rate within a quarter of its target.
  EXPECT_NEAR(before * 8, 1000000, 1000000 * 0.25);
  EXPECT_NEAR(after * 8, 250000, 250000 * 0.25);
  EXPECT_GT(before / after, 3.0) << "the rate went down to a quarter";
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

}  // namespace
