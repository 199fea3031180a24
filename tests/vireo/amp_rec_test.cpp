// The recorder set-up wrappers against a stand-in command entry: the words and records they send,
// the encode format table, the buffer depths and thresholds, the container codes, the split-time
// requests, the unsaved-movie record and the event clip names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/img_param.h"
#include "ktest.h"
#include "mw/mw.h"
#include "mw/rec_av.h"
#include "vireo/amp.h"
#include "vireo/amp_rec.h"
#include "wstr.h"

namespace {

struct Sent {
  uint32_t cmd;
  uintptr_t pipe, arg;
  std::vector<uint32_t> words;  // the record's first words where one is known
};
std::vector<Sent> sent;
int32_t answer_iav = 0, answer_nc = 0;

int32_t stand_in(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  Sent s{cmd, a1, a2, {}};
  if (cmd == 0xBA001293 || cmd == 0xBA001261) {
    const auto* w = reinterpret_cast<const uint32_t*>(a2);
    s.words.assign(w, w + (cmd == 0xBA001293 ? 4 : 7));
  }
  if (cmd == 0xBA00120A) {  // what the image pipeline holds when the recorder is told
    const img_encode_size e = img_get_encode_size();
    s.words = {e.width, e.height, e.option, e.rate};
  }
  if (cmd == 0xBA001215) {
    const auto* r = reinterpret_cast<const rec_file_format_arg*>(a2);
    s.words = {r->kind, r->format, r->stream, r->ext[0], r->ext[1], r->ext[2]};
  }
  sent.push_back(s);
  switch (cmd) {
    case 0xBA001260: return answer_iav;
    case 0xBA001263: return answer_nc;
    case 0xBA001265: return 0;  // no audio
    case 0xBA001267: return 30;
    case 0xBA001289: return 0;  // extension tracks off
    default: return 0;
  }
}
int32_t quiet(uint32_t, uintptr_t, uintptr_t) { return 0; }

struct Guard {
  amp_rec_entries_t saved = amp_rec_entries;
  Guard() {
    sent.clear();
    amp_rec_entries.recorder = stand_in;
    amp_rec_entries.format = quiet;
    amp_rec_entries.index = quiet;
    amp_rec_entries.editor = quiet;
  }
  ~Guard() { amp_rec_entries = saved; }
};

}  // namespace

TEST(EncodeFormats, TableEntriesAndBounds) {
  struct Row {
    int index;
    enc_format_t want;
  };
  const Row ROWS[] = {{0, {1920, 1080, 1, 0, 3}}, {1, {1920, 1080, 2, 0, 0}},
                      {14, {720, 480, 2, 0, 0}},  {26, {352, 240, 1, 0, 1}},
                      {41, {720, 576, 2, 0, 25}}, {53, {352, 288, 1, 0, 25}},
                      {54, {0, 0, 0, 0, 0}},      {58, {320, 240, 1, 0, 300}},
                      {63, {1440, 810, 1, 0, 1}}, {66, {1280, 960, 1, 0, 25}}};
  for (const Row& r : ROWS) {
    enc_format_t got{1, 1, 1, 1, 1};
    ASSERT_EQ(app_get_enc_format(r.index, &got), 0) << r.index;
    EXPECT_EQ(std::memcmp(&got, &r.want, sizeof got), 0) << r.index;
  }
  const auto log = ktest::run([] {
    enc_format_t out{};
    EXPECT_EQ(app_get_enc_format(67, &out), -1);
    EXPECT_EQ(app_get_enc_format(-1, &out), -1);
  });
  EXPECT_NE(log.tap.find("No such encode config 67"), std::string::npos);
}

// Depth D in tenths of a second and the threshold depth by its band; the video record's sizes.
TEST(BitStreamBuffers, DepthAndThresholds) {
  struct Row {
    int32_t depth, threshold;
  };
  for (const Row r : {Row{31, 16}, Row{30, 25}, Row{21, 16}, Row{20, 18}, Row{6, 4}, Row{5, 5}})
    EXPECT_EQ(amp_bs_threshold_depth(r.depth), r.threshold) << r.depth;
  // 8 Mbit/s video only: 1,000,000 bytes a second; 3.1 s of free memory gives D = 31.
  amp_bs_rates rates{};
  rates.video_bitrate = 8000000;
  rates.video_frame_rate = 30;
  rates.iav_free = 3100000;
  rates.noncached_free = 16 * 31 * 10;  // 10 s of descriptors
  amp_bs_plan p{};
  ASSERT_EQ(amp_bs_derive(rates, false, &p), 0);
  EXPECT_EQ(p.depth, 31);
  EXPECT_EQ(p.desc_seconds, 10u);
  ASSERT_EQ(p.count, 2) << "both extension tracks off: video and audio only";
  EXPECT_EQ(p.rec[0].bits, 3100000u / 8192 * 8192);
  EXPECT_EQ(p.rec[0].threshold, 1600000u) << "1.6 s";
  EXPECT_EQ(p.rec[0].desc, 10u * 30 * 16 / 8192 * 8192);
  EXPECT_EQ(p.rec[0].desc_threshold, 9u * 30 * 16);
  rates.iav_free = 3000000;
  ASSERT_EQ(amp_bs_derive(rates, false, &p), 0);
  EXPECT_EQ(p.rec[0].threshold, 2500000u) << "D = 30 keeps 2.5 s";
  // The range form keeps 500,000 bytes back and rounds the descriptors to 1024.
  rates.iav_free = 3600000;
  rates.noncached_free = 16 * 31 * 60;
  ASSERT_EQ(amp_bs_derive(rates, true, &p), 0);
  EXPECT_EQ(p.depth, 31);
  EXPECT_EQ(p.desc_seconds, 60u) << "62 s of descriptors capped at 60";
  EXPECT_EQ(p.rec[0].desc, 60u * 30 * 16 / 1024 * 1024);
  // An extension track adds its own record.
  rates.ext_on[1] = 1;
  rates.ext_size[1] = 100;
  rates.ext_period_ms[1] = 1000;
  ASSERT_EQ(amp_bs_derive(rates, false, &p), 0);
  ASSERT_EQ(p.count, 3);
  EXPECT_EQ(p.rec[2].type, 4u);
  EXPECT_EQ(p.rec[2].index, 1u);
}

TEST(BitStreamBuffers, SetUpSendsTheRecordsThenTheBitrate) {
  ktest::run([] {
    Guard g;
    answer_iav = 3100000;
    answer_nc = 16 * 31 * 10;
    rec_bitrate_arg br{};
    br.average = 8000000;
    EXPECT_EQ(AMP_rec_setup_bs_buffers(reinterpret_cast<uintptr_t>(&br)), 0);
    std::vector<Sent> bs;
    for (const Sent& s : sent)
      if (s.cmd == 0xBA001261) bs.push_back(s);
    // The last sizes let go (video, audio: nothing kept), then the plan.
    ASSERT_EQ(bs.size(), 4u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(bs[i].words[0], i == 0 ? 0u : 2u);
      EXPECT_EQ(bs[i].words[1], 0u);
      EXPECT_EQ(bs[i].words[3], 0u);
    }
    EXPECT_EQ(bs[2].words[0], 0u);
    EXPECT_EQ(bs[2].words[2], 1600000u);
    EXPECT_EQ(bs[3].words[0], 2u);
    EXPECT_EQ(sent.back().cmd, 0xBA00120Cu) << "the bitrate comes last";
  });
}

// A capture's buffers: the pools' free sizes cut to 8 KB and 1 KB steps, and a descriptor ring
// for the picture object, without which the DSP would keep a still's JPEG to itself; the
// capture set-up then names the encode type, the still set-up the picture count.
TEST(BitStreamBuffers, CaptureBuffersCarryADescriptorRing) {
  ktest::run([] {
    Guard g;
    answer_iav = 0x123456;
    answer_nc = 0x5678;
    const std::vector<uint32_t> record = {3, 0x122000, 0x5400, 2048, 2, 0, 0};
    EXPECT_EQ(AMP_rec_capture_buffers(1), 0);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[sent.size() - 2].cmd, 0xBA001261u);
    EXPECT_EQ(sent[sent.size() - 2].words, record);
    EXPECT_EQ(sent.back().cmd, 0xBA001202u);
    EXPECT_EQ(sent.back().arg, 1u);
    sent.clear();
    AMP_rec_set_still_buffers(3);
    std::vector<Sent> bs;
    for (const Sent& s : sent)
      if (s.cmd == 0xBA001261) bs.push_back(s);
    ASSERT_EQ(bs.size(), 1u);
    EXPECT_EQ(bs[0].words, record);
    answer_nc = -1;
    EXPECT_EQ(AMP_rec_capture_buffers(1), -1) << "pools that cannot be read set nothing";
  });
}

// Container codes: the supported ones select their muxer, the others print and send nothing.
TEST(MuxFormat, ContainerCodes) {
  const auto log = ktest::run([] {
    mw_impl_ids[MW_ROW_FORMAT_MP4] = 4;
    mw_impl_ids[MW_ROW_FORMAT_MOV] = 5;
    mw_impl_ids[MW_ROW_FORMAT_AVI] = 6;
    mw_impl_ids[MW_ROW_FORMAT_EXIF] = 7;
    struct Row {
      uint32_t code;
      int32_t rc;
      uint32_t format;  // of the main file, 0: none
      const char16_t* ext;
    };
    const Row ROWS[] = {{1, 0, 4, u"MP4"},        {2, 0, 5, u"MOV"},        {3, 0, 4, u"MP4"},
                        {0x19, 0, 6, u"AVI"},     {0, -1, 0, nullptr},      {4, -1, 0, nullptr},
                        {6, -1, 0, nullptr},      {7, -1, 0, nullptr},      {9, -1, 0, nullptr},
                        {0x1000, -1, 0, nullptr}, {0x1002, -1, 0, nullptr}, {0x16, -1, 0, nullptr}};
    for (const Row& r : ROWS) {
      Guard g;
      EXPECT_EQ(AMP_rec_set_mux_format(0, r.code), r.rc) << r.code;
      if (r.rc < 0) {
        EXPECT_TRUE(sent.empty()) << r.code;
        continue;
      }
      int mains = 0;
      for (const Sent& s : sent)
        if (s.cmd == 0xBA001215 && s.words[0] == 1) {
          EXPECT_EQ(s.words[1], r.format) << r.code;
          EXPECT_EQ(s.words[3], static_cast<uint32_t>(r.ext[0]));
          EXPECT_EQ(s.words[5], static_cast<uint32_t>(r.ext[2]));
          ++mains;
        }
      EXPECT_EQ(mains, 2) << "main and second stream";
    }
  });
  size_t n = 0;
  for (size_t at = 0;
       (at = log.tap.find("Recorder no support this mux_format", at)) != std::string::npos; ++at)
    ++n;
  EXPECT_EQ(n, 8u);
}

// JPEG as the container of the stills: the photo pipe's file kind 2 takes the EXIF muxer and
// the file stream; nothing goes to the movie pipe.
TEST(MuxFormat, JpegForTheStillsOfThePhotoPipe) {
  ktest::run([] {
    Guard g;
    mw_impl_ids[MW_ROW_FORMAT_EXIF] = 7;
    mw_impl_ids[MW_ROW_STREAM_FILE] = 3;
    mw_impl_ids[MW_ROW_REC_PHOTO_PIPE] = 2;
    EXPECT_EQ(AMP_rec_set_mux_format(2, 5), 0);
    std::vector<Sent> to_pipes;
    for (const Sent& s : sent)
      if ((s.cmd & 0xFFFFFF00u) == 0xBA001200u) to_pipes.push_back(s);
    ASSERT_EQ(to_pipes.size(), 2u);
    EXPECT_EQ(to_pipes[0].cmd, 0xBA001215u);
    EXPECT_EQ(to_pipes[0].pipe, 2u);
    EXPECT_EQ(to_pipes[0].words, (std::vector<uint32_t>{2, 7, 0, u'J', u'P', u'G'}));
    EXPECT_EQ(to_pipes[1].cmd, 0xBA001220u);
    EXPECT_EQ(to_pipes[1].pipe, 2u);
  });
}

TEST(MuxFormat, SplitTimeAndFormatChangeRequests) {
  ktest::run([] {
    Guard g;
    // The record carries the mux manager's operation for each request: the split value (5) is
    // its split time (4), the muxer entry (6) its switch at the next split (5), a format change
    // (3) its switch now (2).
    AMP_set_muxer_split_time({1, 2, 1900});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].words, (std::vector<uint32_t>{4, 1, 1900, 0})) << "kind 2 sends the value";
    sent.clear();
    AMP_set_muxer_split_time({1, 4, 60});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].words[2], 60000u);
    EXPECT_EQ(sent[1].words[0], 5u);
    sent.clear();
    EXPECT_EQ(app_mux_format_change(0, 6), 1) << "mode 6 from 0 turns to 1";
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].words[0], 2u);
    EXPECT_EQ(sent[0].words[1], 0u);
    EXPECT_EQ(sent[1].words[1], 1u);
    sent.clear();
    app_set_mux_delay({1, 1, 10});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].words, (std::vector<uint32_t>{3, 1, 10000, 0})) << "the muxing interval";
    sent.clear();
    EXPECT_EQ(app_mux_format_change(3, 9), 3);
    EXPECT_TRUE(sent.empty());
    app_set_mux_delay({2, 0, 30});
    EXPECT_EQ(amp_mux_state.split_ms, 30000u);
    EXPECT_TRUE(sent.empty());
  });
}

TEST(Wrappers, PipesByRole) {
  ktest::run([] {
    Guard g;
    amp_rec_roles = {12, 16, 17};
    amp_set_cur_pipe(11);
    AMP_rec_set_time_ms(60);
    AMP_rec_set_gop_mode(3);
    AMP_rec_precord();
    const uint32_t cfg[4] = {1, 2, 3, 4};
    EXPECT_EQ(AMP_rec_set_encode_win(cfg), 0);
    AMP_rec_cmd124d();
    const auto movie = static_cast<uintptr_t>(mw_impl_ids[MW_ROW_REC_AV_PIPE]);
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent[0].cmd, 0xBA001286u);
    EXPECT_EQ(sent[0].pipe, movie);
    EXPECT_EQ(sent[0].arg, 60000u);
    EXPECT_EQ(sent[1].arg, 3u);
    EXPECT_EQ(sent[2].pipe, 11u);
    EXPECT_EQ(sent[3].pipe, 11u);
    EXPECT_EQ(sent[4].pipe, 16u);
    EXPECT_EQ(sent[5].pipe, movie);
    EXPECT_EQ(sent[6].pipe, 0u) << "all pipes";
    amp_rec_roles = {-1, -1, -1};
    amp_set_cur_pipe(-1);
  });
}

namespace {

std::array<uint8_t, UNSAVED_RECORD> record_with(const char16_t* name, bool terminate = true) {
  std::array<uint8_t, UNSAVED_RECORD> r{};
  size_t i = 0;
  for (; name[i] && UNSAVED_NAME_AT + 2 * i + 1 < r.size(); ++i) {
    r[UNSAVED_NAME_AT + 2 * i] = static_cast<uint8_t>(name[i]);
    r[UNSAVED_NAME_AT + 2 * i + 1] = static_cast<uint8_t>(name[i] >> 8);
  }
  if (!terminate)
    for (size_t k = UNSAVED_NAME_AT; k < r.size(); k += 2) r[k] = 'A';
  return r;
}

}  // namespace

// Only a terminated name of a movie in the recording folders is taken; nothing else is deleted.
TEST(UnsavedMovie, RecordNamesOnlyMoviesOfTheRecordingFolders) {
  struct Row {
    const char16_t* name;
    bool terminated;
    int rc;
  };
  const Row ROWS[] = {{u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4", true, 0},
                      {u"D:\\EVENT\\QOVA0001_E0001.MOV", true, 0},
                      {u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4", false, -1},
                      {u"D:\\SYSTEM\\CONFIG.MP4", true, -1},
                      {u"D:\\DCIM\\..\\SYSTEM\\X.MP4", true, -1},
                      {u"D:\\DCIM\\100MEDIA\\QOVA0001.JPG", true, -1},
                      {u"", true, -1}};
  for (const Row& r : ROWS) {
    const auto rec = record_with(r.name, r.terminated);
    char16_t out[UNSAVED_NAME_UNITS];
    EXPECT_EQ(amp_unsaved_movie_name(rec, out), r.rc);
    if (r.rc == 0) {
      EXPECT_EQ(wstrcmp(out, r.name), 0);
    }
  }
  ktest::run([] {
    Guard g;
    amp_rec_entries.dmf = [](uint32_t cmd, uintptr_t, uintptr_t) -> int32_t {
      return cmd == 0xBC00001C ? 7 : 0;
    };
    const auto bad = record_with(u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4", false);
    EXPECT_EQ(app_video_unsaved_movie_delete(bad), -1);
    const auto good = record_with(u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4");
    EXPECT_EQ(app_video_unsaved_movie_delete(good), 7) << "the DMF's result";
  });
}

TEST(EventClips, NamesAndClasses) {
  char16_t out[128];
  ASSERT_EQ(amp_event_clip_name(u'D', u"D:\\DCIM\\100MEDIA\\10201530_0001.MP4", 7, out), 0);
  EXPECT_EQ(wstrcmp(out, u"D:\\EVENT\\10201530_0001_E0007.MP4"), 0);
  EXPECT_EQ(app_fmt_mtype_to_rtype(0x8402), 2);
  EXPECT_EQ(app_fmt_mtype_to_rtype(0x4806), 0);
  EXPECT_EQ(app_fmt_mtype_to_rtype(0x2809), 1);
  EXPECT_EQ(app_fmt_mtype_to_rtype(0x1000), -1);
  const auto log = ktest::run([] { EXPECT_EQ(app_fmt_mtype_to_rtype(0x0003), -1); });
  EXPECT_NE(log.tap.find("Got error at app_fmt_mtype_to_rtype[600]"), std::string::npos);
  EXPECT_EQ(amp_movie_type(u"A.MOV"), 2u);
  EXPECT_EQ(amp_movie_type(u"A.mp4"), 3u);
  EXPECT_EQ(amp_movie_type(u"A.MTS"), 0x1002u);
  EXPECT_EQ(amp_movie_type(u"A.JPG"), 0u);
}

// One command each, to the pipe of its role (movie 0, current 11, pipe 6, pipe 7, all 0); the
// wrappers that always answer 0 do so whatever the recorder says.
// A still stream's configuration hands its width, height and the two words after them to the
// image pipeline before the recorder takes the record; a movie's or a JPEG encode's leaves the
// pipeline's size as it was.
TEST(EncoderConfig, AStillStreamsSizeReachesTheImagePipelineFirst) {
  const img_encode_size before{1, 2, 3, 4};
  struct Row {
    rec_encoder_config_arg r;
    img_encode_size want;
  };
  const Row ROWS[] = {{{2, 2592, 1944, 5, 0x81, 1}, {2592, 1944, 5, 0x181}},
                      {{1, 1280, 720, 0, 3, 0}, before},
                      {{4, 640, 480, 7, 0, 0}, before}};
  amp_set_cur_pipe(11);
  for (const Row& row : ROWS) {
    SCOPED_TRACE(int{row.r.kind});
    Guard g;
    img_set_encode_size(before);
    EXPECT_EQ(AMP_rec_set_encoder_config(&row.r), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cmd, 0xBA00120Au);
    EXPECT_EQ(sent[0].arg, reinterpret_cast<uintptr_t>(&row.r)) << "the record itself";
    const std::vector<uint32_t> want{row.want.width, row.want.height, row.want.option,
                                     row.want.rate};
    EXPECT_EQ(sent[0].words, want) << "the pipeline's size when the recorder is told";
    const img_encode_size now = img_get_encode_size();
    EXPECT_EQ(std::memcmp(&now, &row.want, sizeof now), 0);
  }
}

TEST(Wrappers, CommandAndPipeOfEachWrapper) {
  ktest::run([] {
    const auto movie = static_cast<uintptr_t>(mw_impl_ids[MW_ROW_REC_AV_PIPE]);
    struct Row {
      int32_t (*call)();
      uint32_t cmd;
      uintptr_t pipe;  // 11 current, 16 pipe 6, 17 pipe 7, 99 the movie pipe, 0 all
    };
    static const uint32_t cfg[4] = {1, 2, 3, 4};
    const Row ROWS[] = {
        {[] { return AMP_rec_cmd120e(0x1000); }, 0xBA00120E, 99},
        {[] { return AMP_rec_set_audio_cfg7(cfg); }, 0xBA001216, 17},
        {[] { return AMP_rec_set_fade_in(0x1000); }, 0xBA001217, 11},
        {[] { return AMP_rec_set_fade_out(0x1000); }, 0xBA001218, 11},
        {[] { return AMP_rec_raw_capture_end(); }, 0xBA00121D, 11},
        {[] { return AMP_rec_cmd1251(); }, 0xBA001251, 16},
        {[] { return AMP_rec_set_cavlc(1); }, 0xBA001226, 11},
        {[] { return AMP_rec_cmd1208(); }, 0xBA001208, 99},
        {[] { return AMP_rec_piv(); }, 0xBA001209, 99},
        {[] { return AMP_rec_get_piv_busy(); }, 0xBA001249, 99},
        {[] { return AMP_rec_enable_postproc(1); }, 0xBA001254, 0},
        {[] { return AMP_rec_cmd1283(1); }, 0xBA001283, 17},
        {[] { return AMP_rec_get_still_done_mode(); }, 0xBA00128D, 11},
        {[] { return AMP_rec_adjust_frame_rate(1); }, 0xBA001291, 99},
        {[] { return AMP_rec_cmd1292(0x1000); }, 0xBA001292, 99},
        {[] { return AMP_rec_cmd1280(); }, 0xBA001280, 99},
        {[] { return AMP_rec_resume(); }, 0xBA00121A, 11},
        {[] { return AMP_rec_cmd1250(7, 1, 2); }, 0xBA001250, 16},
        {[] { return AMP_rec_cmd1237(1); }, 0xBA001237, 16},
        {[] { return AMP_rec_cmd125a(1); }, 0xBA00125A, 16},
        {[] { return AMP_rec_set_pair123b(1, 2); }, 0xBA00123B, 11},
        {[] { return AMP_rec_cmd125e(1); }, 0xBA00125E, 0},
        {[] { return AMP_rec_cmd125d(1); }, 0xBA00125D, 0},
        {[] { return AMP_rec_cmd125c(1); }, 0xBA00125C, 11},
        {[] { return AMP_rec_set_gblend(1); }, 0xBA001258, 11},
        {[] { return AMP_rec_set_blend_mode(0x1000); }, 0xBA001259, 11},
        {[] { return AMP_rec_cmd126c(1); }, 0xBA00126C, 11},
        {[] { return AMP_rec_set_pair126d(1, 2); }, 0xBA00126D, 11},
        {[] {
           static const rec_encoder_config_arg r{1, 1280, 720, 0, 3, 0};
           return AMP_rec_set_encoder_config(&r);
         },
         0xBA00120A, 11},
    };
    amp_rec_roles = {12, 16, 17};
    amp_set_cur_pipe(11);
    for (const Row& r : ROWS) {
      Guard g;
      r.call();
      ASSERT_EQ(sent.size(), 1u) << std::hex << r.cmd;
      EXPECT_EQ(sent[0].cmd, r.cmd);
      EXPECT_EQ(sent[0].pipe, r.pipe == 99 ? movie : r.pipe) << std::hex << r.cmd;
    }
    {
      Guard g;
      amp_rec_entries.recorder = [](uint32_t, uintptr_t, uintptr_t) { return -5; };
      EXPECT_EQ(AMP_rec_cmd121e(0x1000), 0);
      EXPECT_EQ(AMP_rec_pause(10), 0);
      EXPECT_EQ(AMP_rec_set_piv_mode(1), 0);
      EXPECT_EQ(AMP_rec_set_vout_option(0x1000), -1);
      EXPECT_EQ(AMP_rec_set_time_ms(1), -5) << "the recorder's result passed on";
      EXPECT_EQ(AMP_rec_cmd1237(1), 0);
      EXPECT_EQ(AMP_rec_cmd125a(1), 0);
    }
    {
      // Two steps: the framework's setting first, then the pipe's command; the movie pipe's
      // post-processing function, then the photo pipe's.
      Guard g;
      AMP_rec_set_thumbnail_size(1, 320, 240);
      AMP_rec_register_postproc(0x1000);
      ASSERT_EQ(sent.size(), 4u);
      EXPECT_EQ(sent[0].cmd, MW_REC_FW_SET);
      EXPECT_EQ(sent[0].pipe, 0xBA002004u);
      EXPECT_EQ(sent[0].arg, 1u);
      EXPECT_EQ(sent[1].cmd, 0xBA001206u);
      EXPECT_EQ(sent[1].pipe, 11u);
      EXPECT_EQ(sent[2].cmd, 0xBA001253u);
      EXPECT_EQ(sent[2].pipe, movie);
      EXPECT_EQ(sent[3].cmd, 0xBA001253u);
      EXPECT_EQ(sent[3].pipe, 12u);
    }
    {
      // A format parameter goes to both movie muxers, the first failure answered.
      Guard g;
      static std::vector<std::vector<uintptr_t>> sets;
      sets.clear();
      amp_rec_entries.format = [](uint32_t cmd, uintptr_t a1, uintptr_t a2) {
        const auto* w = reinterpret_cast<const uintptr_t*>(a2);
        if (cmd == 0xB3001004 && w[0] == 0) sets.push_back({a1, w[1], w[2]});
        return sets.size() == 2 ? -3 : 0;
      };
      EXPECT_EQ(AMP_fmt_set_2006(9), -3);
      const auto id = [](int row) { return static_cast<uintptr_t>(mw_impl_ids[row]); };
      EXPECT_EQ(sets,
                (std::vector<std::vector<uintptr_t>>{{id(MW_ROW_FORMAT_MP4), 0xB3002006, 9},
                                                     {id(MW_ROW_FORMAT_MOV), 0xB3002006, 9}}));
    }
    {
      // The application's monitor commands go to the storage monitor with the caller's word.
      Guard g;
      static std::vector<std::vector<uintptr_t>> mons;
      mons.clear();
      amp_rec_entries.monitor = [](uint32_t cmd, uintptr_t a1, uintptr_t a2) {
        mons.push_back({cmd, a1, a2});
        return 7;
      };
      EXPECT_EQ(AMP_monitor_cmd0b(0x1234), 7);
      EXPECT_EQ(AMP_monitor_cmd0c(1), 7);
      const auto storage = static_cast<uintptr_t>(mw_monitor_ids[MW_MON_ROW_STORAGE]);
      EXPECT_EQ(mons, (std::vector<std::vector<uintptr_t>>{{0xB100000B, storage, 0x1234},
                                                           {0xB100000C, storage, 1}}));
    }
    amp_rec_roles = {-1, -1, -1};
    amp_set_cur_pipe(-1);
  });
}
