// The recording side on the board: the chip model's microphone through the capture ring, the
// input and encode tasks into the DSP layer's audio encode buffer object, read back as a muxer
// would and judged by sox; frame notices; stops with a stalled muxer; start and stop cycles.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "arch/dram.h"
#include "aud_rec_rig.h"
#include "aud_test.h"
#include "audio/aud_codec.h"
#include "audio/aud_rec.h"
#include "audio/aud_settings.h"
#include "audio/preprocess.h"
#include "dsp/iav_api.h"
#include "dsp/iavobj.h"
#include "host.h"
#include "mqueue.h"
#include "sysmem.h"

namespace {

using namespace audtest;

struct Frame {
  uint32_t num;
  uint32_t size;
  std::vector<uint8_t> bytes;
};

// Takes every committed descriptor of the object, as the muxer does.
void drain(uint32_t obj, std::vector<Frame>* out) {
  for (;;) {
    const uint32_t d = iavobj_get_desc_buf_rp(obj);
    if (d == IAVOBJ_NO_ADDR) return;
    const auto* b = dram_at<bits_info_t>(d);
    Frame f{b->frame_num, bits_pic_size(*b), {}};
    if (f.num != BITS_FRAME_EOS) {
      const auto* p = dram_at<uint8_t>(b->start_addr);
      f.bytes.assign(p, p + f.size);
    }
    out->push_back(std::move(f));
    iavobj_update_desc_buf_rp(obj);
  }
}

uint32_t audio_board(uint32_t desc_bytes = 0x400) {
  input::system_up();
  EXPECT_EQ(iavobj_init(4u << 20), 0);
  aud_init();
  EXPECT_TRUE(codec().set_source("tone:1000,0.5"));
  return iavobj_create(0x40000, desc_bytes);
}

using audrec::request;
using audrec::start;

// Records for `ms` of virtual time, draining every 20 ms, then stops the way the recorder does.
// Returns the virtual milliseconds between the capture start and the stop request.
uint32_t record(uint32_t obj, uint32_t ms, std::vector<Frame>* frames) {
  EXPECT_EQ(audio_encode_chksta_rdy(), 0);
  SYSTIM t0{}, t1{};
  get_tim(&t0);
  iav_aud_flush_ain_event2();
  for (uint32_t t = 0; t < ms; t += 20) {
    dly_tsk(20);
    drain(obj, frames);
  }
  get_tim(&t1);
  aud_ain_send_event3();
  for (int i = 0; i < 100 && aud_get_ain_state() != 1; ++i) {
    dly_tsk(10);
    drain(obj, frames);
  }
  EXPECT_EQ(audio_encode_chksta_rdy(), 0);
  drain(obj, frames);
  EXPECT_EQ(aud_stop_encode(), 0);
  return t1.ltime - t0.ltime;
}

std::string sox_stat(const std::string& file, const std::string& extra) {
  const hosttest::Cmd c = hosttest::run("sox -t raw -r 48000 -e signed -b 16 -c 2 " + file +
                                        " -n " + extra + " stat 2>&1");
  EXPECT_EQ(c.rc, 0) << c.out;
  return c.out;
}
double stat_of(const std::string& out, const std::string& key) {
  const size_t at = out.find(key);
  return at == std::string::npos ? -1 : std::stod(out.substr(out.find(':', at) + 1));
}

TEST(AudioRecording, PcmToneIsRecordedWholeAtItsLevel) {
  hosttest::TempDir dir;
  const std::string raw = dir / "pcm.raw";
  std::vector<Frame> frames;
  uint32_t ms = 0;
  drv::run([&] {
    const uint32_t obj = audio_board();
    ASSERT_NE(obj, 0u);
    ASSERT_EQ(start(request(0x00, obj)), 0);
    ms = record(obj, 10000, &frames);
  });
  ASSERT_GT(frames.size(), 2u);
  // Frames numbered from 1 without a gap, then the end-of-stream descriptor.
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    ASSERT_EQ(frames[i].num, i + 1);
    ASSERT_EQ(frames[i].size, 4096u);
  }
  EXPECT_EQ(frames.back().num, BITS_FRAME_EOS);
  EXPECT_EQ(frames.back().size, BITS_PIC_EOS);
  const double secs = (frames.size() - 1) * 1024 / 48000.0;
  // Everything heard until the stop, and the one block the fade-out takes.
  EXPECT_NEAR(secs, ms / 1000.0, 0.05);
  std::ofstream f(raw, std::ios::binary);
  std::vector<int16_t> pcm;
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    f.write(reinterpret_cast<const char*>(frames[i].bytes.data()), frames[i].size);
    const auto* s = reinterpret_cast<const int16_t*>(frames[i].bytes.data());
    pcm.insert(pcm.end(), s, s + frames[i].size / 2);
  }
  f.close();
  // Phase continuous across every block: a 1 kHz sine at 16384 moves at most 2145 a sample.
  size_t first = 0;
  while (first < pcm.size() && pcm[first] == 0) first += 2;
  int worst = 0;
  for (size_t i = first + 2; i < pcm.size(); i += 2)
    worst = std::max(worst, std::abs(pcm[i] - pcm[i - 2]));
  EXPECT_LE(worst, 2200);
  // -6 dBFS peak, RMS of the sine 0.5 / sqrt 2, within 0.1 dB; 1 kHz.
  const std::string st = sox_stat(raw, "remix 1 trim 0.5 9");
  EXPECT_NEAR(20 * std::log10(stat_of(st, "RMS     amplitude") / (0.5 / std::sqrt(2.0))), 0.0, 0.1)
      << st;
  EXPECT_NEAR(stat_of(st, "Rough   frequency"), 1000, 20) << st;
}

// Frame notices every N frames with the PCM bytes; the final notice carries exactly the frames
// since the last one, and none is posted when that is 0.
TEST(AudioRecording, FrameNoticesComeEveryNthFrameAndTheFinalOneCountsTheRest) {
  for (const uint32_t n : {1u, 5u, 0u}) {
    std::vector<Frame> frames;
    std::vector<std::array<uint32_t, 3>> notes;
    drv::run([&] {
      const uint32_t obj = audio_board();
      const int q = acre_mqueue(256);
      ASSERT_GT(q, 0);
      ASSERT_EQ(start(request(0x00, obj)), 0);
      aud_enc_set_frame_thres(static_cast<int16_t>(q), n);
      record(obj, 480, &frames);
      uint32_t a = 0, b = 0, c = 0;
      while (prcv_mqueue(q, &a, &b, &c) == E_OK) notes.push_back({a, b, c});
    });
    ASSERT_GT(frames.size(), 2u);
    const uint32_t total = static_cast<uint32_t>(frames.size() - 1);
    const uint32_t periodic = n ? total / n : 0, rest = n ? total % n : total;
    ASSERT_EQ(notes.size(), periodic + (rest ? 1 : 0)) << "N " << n << " frames " << total;
    uint32_t counted = 0;
    for (size_t i = 0; i < notes.size(); ++i) {
      EXPECT_EQ(notes[i][0], 0x50000006u);
      EXPECT_EQ(notes[i][1], i < periodic ? n : rest);
      EXPECT_EQ(notes[i][2], notes[i][1] * 1024 * 2 * 2);
      counted += notes[i][1];
    }
    EXPECT_EQ(counted, total) << "N " << n;
  }
}

// A muxer that stops taking frames: the encoder waits for slots without blocking, the input
// reports its full queue while the capture ring keeps running, a stop call in the meantime times
// out without giving the memory away, and the stop still completes with every committed
// descriptor whole.
TEST(AudioRecording, StalledMuxerLosesBlocksButNeverTheFlow) {
  std::vector<Frame> frames;
  std::string log;
  drv::run([&] {
    const uint32_t obj = audio_board(4 * 16);
    ASSERT_EQ(start(request(0x00, obj)), 0);
    ASSERT_EQ(audio_encode_chksta_rdy(), 0);
    const size_t mark = drv::log_mark();
    iav_aud_flush_ain_event2();
    dly_tsk(200);
    const uint32_t before = finished(AUD_RING_CAPTURE);
    dly_tsk(1500);
    EXPECT_GT(finished(AUD_RING_CAPTURE), before + 60) << "the ring keeps running";
    EXPECT_NE(aud_ctx()->ain_status & 0x08000000u, 0u);
    // A stop while the tasks still run times out and keeps the flow memory they use.
    uint8_t* ring = aud_ctx()->enc_ring;
    EXPECT_EQ(aud_stop_encode(), 1);
    EXPECT_EQ(aud_ctx()->enc_flow_on, 1);
    EXPECT_EQ(aud_ctx()->enc_ring, ring);
    aud_ain_send_event3();
    for (int i = 0; i < 300 && (aud_get_ain_state() != 1 || aud_get_aenc_state() != 1); ++i) {
      dly_tsk(10);
      drain(obj, &frames);
    }
    drain(obj, &frames);
    EXPECT_EQ(aud_stop_encode(), 0);
    log = drv::log_since(mark);
  });
  EXPECT_NE(log.find("AIN PCM Full (ain_proc2pro)"), std::string::npos);
  EXPECT_NE(log.find("Get Descriptor From IAV Error"), std::string::npos);
  ASSERT_FALSE(frames.empty());
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].num == BITS_FRAME_EOS) {
      EXPECT_EQ(i, frames.size() - 1);
      continue;
    }
    EXPECT_EQ(frames[i].num, i + 1);
    EXPECT_EQ(frames[i].size, 4096u);
  }
}

// Start and stop cycles through the formats give the heaps back; a second stop is refused.
TEST(AudioRecording, CyclesLeaveTheHeapsAndDoubleStopIsRefused) {
  drv::run([] {
    const uint32_t obj = audio_board();
    T_RMPL r0{}, r1{};
    ASSERT_EQ(ref_mpl(aud_ctx()->heap_id, &r0), E_OK);
    for (const uint8_t format : {0x00, 0x20, 0x60, 0x50, 0x21, 0x00}) {
      aud_enc_request_t r = request(format, obj);
      r.channels = format == 0x60 ? 1 : 2;
      ASSERT_EQ(start(r), 0) << std::hex << int{format};
      std::vector<Frame> frames;
      record(obj, 200, &frames);
      EXPECT_GT(frames.size(), 2u) << std::hex << int{format};
      const size_t mark = drv::log_mark();
      EXPECT_EQ(aud_stop_encode(), -1);
      EXPECT_NE(drv::log_since(mark).find("I am running......don't push me"), std::string::npos);
      ASSERT_EQ(ref_mpl(aud_ctx()->heap_id, &r1), E_OK);
      EXPECT_EQ(r1.fmplsz, r0.fmplsz) << std::hex << int{format};
    }
  });
}

// Initial silence of 2.5 blocks: two zero blocks at once and a first transfer of half a block.
TEST(AudioRecording, InitialSilenceGivesZeroBlocksAndAShortFirstTransfer) {
  std::vector<Frame> frames;
  drv::run([&] {
    const uint32_t obj = audio_board();
    aud_enc_request_t r = request(0x00, obj);
    r.silence = 2560;
    ASSERT_EQ(start(r), 0);
    ASSERT_EQ(audio_encode_chksta_rdy(), 0);
    const aud_dma_desc_t* d = ain_ring_descs();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d[2].count, 512u * 8);
    EXPECT_EQ(d[1].count, 1024u * 8);
    EXPECT_EQ(d[2].dst, d[1].dst + (1024 + 8) * 8 + 512 * 8);
    record(obj, 300, &frames);
  });
  ASSERT_GT(frames.size(), 5u);
  auto zero_frames = [](const Frame& f, size_t from, size_t to) {
    const auto* s = reinterpret_cast<const int16_t*>(f.bytes.data());
    for (size_t i = 2 * from; i < 2 * to; ++i)
      if (s[i] != 0) return false;
    return true;
  };
  EXPECT_TRUE(zero_frames(frames[0], 0, 1024));
  EXPECT_TRUE(zero_frames(frames[1], 0, 1024));
  EXPECT_TRUE(zero_frames(frames[2], 0, 512));
  EXPECT_FALSE(zero_frames(frames[2], 512, 1024));
}

// The fade steps of the durations, and a fade-in that ramps block by block.
TEST(AudioRecording, FadeInRampsByItsStep) {
  std::vector<Frame> frames;
  uint16_t step = 0;
  drv::run([&] {
    const uint32_t obj = audio_board();
    aud_enc_request_t r = request(0x00, obj);
    r.fade_in_ms = 300;
    ASSERT_EQ(start(r), 0);
    EXPECT_EQ(ain_fade_step_for(100), 0x7FFF);
    EXPECT_EQ(ain_fade_step_for(0xFFFF), 0x7FFF);
    EXPECT_EQ(ain_fade_step_for(5000), 21 * 8);
    // 300 ms: n = 4, ((32 x 0x7FFF x 21) >> 13) - (300 - 256).
    EXPECT_EQ(ain_fade_step_for(300), ((32 * 0x7FFF * 21) >> 13) - 44);
    step = aud_ain()->fade_in_step;
    // The same steps from a request alone.
    aud_enc_request_t q{};
    q.fade_in_ms = 5000;
    q.fade_out_ms = 300;
    aud_set_ain_fade_req(&q);
    EXPECT_EQ(aud_ain()->fade_in_step, 21 * 8);
    EXPECT_EQ(aud_ain()->fade_out_step, step);
    aud_set_ain_fade_req(&r);
    EXPECT_EQ(aud_ain()->fade_in_step, step);
    aud_preproc.enable |= AUD_PP_GAIN_RAMP;
    record(obj, 400, &frames);
    aud_preproc.enable &= ~uint32_t{AUD_PP_GAIN_RAMP};
  });
  ASSERT_GT(frames.size(), 12u);
  ASSERT_GT(step, 0);
  const unsigned ramp = (0x7FFF + step - 1) / step;
  for (unsigned k = 0; k < ramp && k < 12; ++k) {
    const auto* s = reinterpret_cast<const int16_t*>(frames[k].bytes.data());
    int peak = 0;
    for (size_t i = 0; i < 2048; i += 2) peak = std::max(peak, std::abs(int{s[i]}));
    const double want = 16384.0 * std::min(0x7FFF, int{step} * int(k + 1)) / 32768.0;
    EXPECT_NEAR(peak, want, 16384 * 0.02 + 2) << "block " << k;
  }
}

// Coded streams from the microphone: what ffprobe finds and ffmpeg decodes is the tone.
TEST(AudioRecording, CodedStreamsDecodeToTheTone) {
  struct Case {
    uint8_t format;
    uint8_t channels;
    const char* ext;
    const char* codec;
    const char* profile;
  };
  constexpr Case CASES[] = {{0x20, 2, "aac", "aac", "LC"},
                            {0x21, 2, "aac", "aac", "HE-AAC"},
                            {0x22, 2, "aac", "aac", "HE-AACv2"},
                            {0x50, 2, "ac3", "ac3", nullptr},
                            {0x20, 1, "aac", "aac", "LC"}};
  hosttest::TempDir dir;
  for (const Case& c : CASES) {
    std::vector<Frame> frames;
    drv::run([&] {
      const uint32_t obj = audio_board();
      aud_enc_request_t r = request(c.format, obj);
      r.format_index = 1;  // ADTS
      r.channels = c.channels;
      ASSERT_EQ(start(r), 0);
      record(obj, 2000, &frames);
    });
    ASSERT_GT(frames.size(), 10u) << c.codec;
    const std::string file = dir / (std::string("rec.") + c.ext);
    std::ofstream f(file, std::ios::binary);
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
      ASSERT_EQ(frames[i].num, i + 1);
      f.write(reinterpret_cast<const char*>(frames[i].bytes.data()), frames[i].size);
    }
    f.close();
    const hosttest::Cmd p = hosttest::run("ffprobe -v error -show_streams " + file + " 2>&1");
    ASSERT_EQ(p.rc, 0) << p.out;
    EXPECT_NE(p.out.find(std::string("codec_name=") + c.codec), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("channels=" + std::to_string(c.channels)), std::string::npos) << p.out;
    if (c.profile) {
      EXPECT_NE(p.out.find(std::string("profile=") + c.profile), std::string::npos) << p.out;
    }
    const std::string wav = dir / "dec.raw";
    const hosttest::Cmd d = hosttest::run("ffmpeg -v error -y -i " + file +
                                          " -f s16le -ac 2 -ar 48000 " + wav + " 2>&1");
    ASSERT_EQ(d.rc, 0) << d.out;
    EXPECT_TRUE(d.out.empty()) << d.out;
    const std::string st = sox_stat(wav, "remix 1 trim 0.3 1.2");
    EXPECT_NEAR(stat_of(st, "Rough   frequency"), 1000, 30) << c.codec << st;
    // ffmpeg spreads a mono stream over two channels at -3 dB each.
    const double rms = 0.5 / std::sqrt(2.0) / (c.channels == 1 ? std::sqrt(2.0) : 1.0);
    EXPECT_NEAR(stat_of(st, "RMS     amplitude"), rms, 0.03) << c.codec << st;
  }
}

// Drift: a drop request is spread over the next transfers, at most the margin per block, each
// taking that many more of the microphone's frames into its block; with no margin insert requests
// are ignored.
TEST(AudioRecording, DriftRequestsAreSpreadAtMostTheMarginPerBlock) {
  std::vector<uint32_t> long_counts;
  uint32_t ignored = 1;
  drv::run([&] {
    const uint32_t obj = audio_board();
    ASSERT_EQ(start(request(0x00, obj)), 0);
    ASSERT_EQ(audio_encode_chksta_rdy(), 0);
    EXPECT_EQ(aud_ain()->drift_margin, 1024 >> 7);
    iav_aud_flush_ain_event2();
    std::vector<Frame> frames;
    dly_tsk(60);
    drain(obj, &frames);
    aud_enc_drop_samples(20);
    dly_tsk(150);
    drain(obj, &frames);
    const aud_dma_desc_t* d = ain_ring_descs();
    for (unsigned i = 0; i < AUD_RING_DESCS; ++i)
      if (d[i].count != 1024 * 8) long_counts.push_back(d[i].count / 8);
    aud_ain_send_event3();
    for (int i = 0; i < 100 && aud_get_ain_state() != 1; ++i) {
      dly_tsk(10);
      drain(obj, &frames);
    }
    EXPECT_EQ(aud_stop_encode(), 0);
    ain_set_drift_margin(0);
    ain_request_insert(10);
    ignored = aud_ain()->insert_pending;
  });
  std::sort(long_counts.begin(), long_counts.end());
  EXPECT_EQ(long_counts, (std::vector<uint32_t>{1028, 1032, 1032}));
  EXPECT_EQ(ignored, 0u);
}

// Channel selection: the selected slot in both halves of every word; level index of a -6 dB tone.
TEST(AudioRecording, ChannelSelectionAndLevelIndex) {
  std::vector<Frame> frames;
  uint32_t index = 0;
  drv::run([&] {
    const uint32_t obj = audio_board();
    ASSERT_EQ(start(request(0x00, obj)), 0);
    aud_set_ain_setting(1);
    EXPECT_EQ(aud_ain()->sel_mono, 1);
    EXPECT_EQ(aud_ain()->sel_channel, 1);
    record(obj, 300, &frames);
    aud_clear_ain_setting();
    EXPECT_EQ(aud_ain()->sel_mono, 0);
    aud_set_ain_dup(0);
    EXPECT_EQ(aud_ain()->sel_dup, 1);
    EXPECT_EQ(aud_ain()->sel_mono, 0);
    EXPECT_EQ(aud_ain()->sel_channel, 0);
    aud_clear_ain_dup();
    EXPECT_EQ(aud_ain()->sel_dup, 0);
    aud_ain()->level_l = 0x7FFFFFFF / 4;  // -6 dB of full scale, squared scale
    index = ain_get_level_index(0);
  });
  ASSERT_GT(frames.size(), 4u);
  const auto* s = reinterpret_cast<const int16_t*>(frames[3].bytes.data());
  for (size_t i = 0; i < 2048; i += 2) ASSERT_EQ(s[i], s[i + 1]) << i;
  EXPECT_EQ(index, 7u);  // 0.25 lies between -12 dB (entry 6) and -14 dB (entry 7): the entry below
}

// The level meter and the noise floor on a tone of known level, from the board's 24-bit slots: the
// meter's level is the mean of the squares (peak^2 / 2 of full scale for a sine), read in 2 dB
// steps of it; the noise floor averages that level over its blocks and keeps the highest squared
// peak. The captured time follows the capture.
TEST(AudioRecording, MeterAndNoiseFloorReadAToneOfKnownLevel) {
  struct Case {
    const char* tone;
    double peak;    // of full scale
    int32_t meter;  // -ceil(-20 log10(peak^2 / 2) / 2)
  };
  // -21.1 and -39.0 dB: half a step from either edge.
  constexpr Case CASES[] = {{"tone:1000,0.42", 0.42, -11}, {"tone:1000,0.15", 0.15, -20}};
  for (const Case& c : CASES) {
    int32_t levels[5] = {1, 1, 1, 1, 1};
    uint32_t busy = 0, avg = 0, max = 0, left = 1, ms = 0, captured = 0;
    drv::run([&] {
      const uint32_t obj = audio_board();
      ASSERT_TRUE(codec().set_source(c.tone));
      ASSERT_EQ(start(request(0x00, obj)), 0);
      ASSERT_EQ(audio_encode_chksta_rdy(), 0);
      aud_ain_meter_on();
      SYSTIM t0{}, t1{};
      get_tim(&t0);
      iav_aud_flush_ain_event2();
      std::vector<Frame> frames;
      for (int i = 0; i < 10; ++i) {
        dly_tsk(20);
        drain(obj, &frames);
      }
      aud_get_meter_levels(levels, 5);
      aud_ain_noise_floor_start(9);
      EXPECT_EQ(aud_ain()->nf_count, 2048u) << "an index above 7 counts as 7";
      EXPECT_EQ(aud_ain()->nf_shift, 11u);
      aud_ain_noise_floor_start(0);
      busy = aud_ain_noise_floor_busy();
      for (int i = 0; i < 60 && aud_ain_noise_floor_busy(); ++i) {
        dly_tsk(20);
        drain(obj, &frames);
      }
      left = aud_ain_noise_floor_busy();
      avg = aud_ain_noise_floor_avg();
      max = aud_ain_noise_floor_max();
      get_tim(&t1);
      aud_get_ain_time(&captured);
      ms = t1.ltime - t0.ltime;
      aud_ain_meter_off();
      aud_ain_send_event3();
      for (int i = 0; i < 100 && aud_get_ain_state() != 1; ++i) {
        dly_tsk(10);
        drain(obj, &frames);
      }
      EXPECT_EQ(aud_stop_encode(), 0);
    });
    EXPECT_EQ(levels[0], c.meter) << c.tone;
    EXPECT_EQ(levels[1], c.meter) << c.tone;
    EXPECT_EQ(levels[2], 1) << "two channels at most";
    EXPECT_NE(busy, 0u);
    EXPECT_EQ(left, 0u) << "16 blocks measured";
    const double peak = c.peak * c.peak * 2147483648.0;
    EXPECT_NEAR(avg, peak / 2, peak / 2 * 0.03) << c.tone;
    EXPECT_NEAR(max, peak, peak * 0.03) << c.tone;
    EXPECT_NEAR(captured, ms, ms * 0.05 + 25);
  }
}

// The low-pass filter on the board's 24-bit slots: a 1 kHz tone in its pass band comes through
// at its level, the left channel on both.
TEST(AudioRecording, FilterPassesAToneOfTwentyFourBitSlots) {
  hosttest::TempDir dir;
  const std::string raw = dir / "fir.raw";
  std::vector<Frame> frames;
  drv::run([&] {
    const uint32_t obj = audio_board();
    ASSERT_EQ(i2s_config()->word_size, 3);
    aud_ain_fir_on();
    ASSERT_EQ(start(request(0x00, obj)), 0);
    record(obj, 700, &frames);
    aud_ain_fir_off();
  });
  ASSERT_GT(frames.size(), 20u);
  std::ofstream f(raw, std::ios::binary);
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    const auto* p = reinterpret_cast<const int16_t*>(frames[i].bytes.data());
    for (size_t k = 0; k < frames[i].size / 2; k += 2) ASSERT_EQ(p[k], p[k + 1]) << i;
    f.write(reinterpret_cast<const char*>(frames[i].bytes.data()), frames[i].size);
  }
  f.close();
  const std::string st = sox_stat(raw, "remix 1 trim 0.2 0.4");
  EXPECT_NEAR(20 * std::log10(stat_of(st, "RMS     amplitude") / (0.5 / std::sqrt(2.0))), 0.0, 0.6)
      << st;
  EXPECT_NEAR(stat_of(st, "Rough   frequency"), 1000, 20) << st;
}

// PCM capture without an encoder: every finished transfer reaches the callback on the raw buffer,
// the encode task is never involved, and the stop gives the memory back.
std::vector<ain_pcm_cb_rec_t> calls;
void on_pcm(const ain_pcm_cb_rec_t* r) { calls.push_back(*r); }

TEST(AudioRecording, PcmCaptureFeedsTheCallbackOnly) {
  calls.clear();
  int16_t first = 0, second = 0;
  drv::run([&] {
    audio_board();
    T_RMPL r0{}, r1{};
    ASSERT_EQ(ref_mpl(aud_ctx()->heap_id, &r0), E_OK);
    ain_set_pcm_callback(on_pcm);
    aud_enc_request_t r{};
    r.rate = 48000;
    ASSERT_EQ(aud_pcm_capture_start(&r), 0);
    ASSERT_EQ(aud_wait_ain_ready(), 0);
    aud_pcm_capture_run();
    dly_tsk(300);
    ASSERT_FALSE(calls.empty());
    // The raw words: 24-bit samples, the 16-bit value in their upper part.
    const auto* w = dram_at<uint32_t>(calls.back().buf);
    first = static_cast<int16_t>((w[10] << 8) >> 16);
    second = static_cast<int16_t>((w[11] << 8) >> 16);
    aud_pcm_capture_end();
    EXPECT_EQ(aud_wait_ain_ready(), 0);
    EXPECT_EQ(aud_get_aenc_state(), 0) << "no encoder ran";
    EXPECT_EQ(aud_pcm_capture_stop(), 0);
    ain_set_pcm_callback(nullptr);
    ASSERT_EQ(ref_mpl(aud_ctx()->heap_id, &r1), E_OK);
    EXPECT_EQ(r1.fmplsz, r0.fmplsz);
  });
  ASSERT_GT(calls.size(), 10u);
  for (const ain_pcm_cb_rec_t& c : calls) {
    EXPECT_EQ(c.buf, c.buf2);
    EXPECT_EQ(c.frames, 1024u);
    EXPECT_EQ(c.bits, 24);
    EXPECT_EQ(c.channels, 2);
  }
  EXPECT_EQ(first, second) << "the same tone on both slots";
  EXPECT_NE(first, 0);
}

}  // namespace

namespace {

// Mute and unmute while recording, then a reset from the running state: the fade steps of the
// speeds, the states the tasks pass through, and the waits that watch them.
TEST(AudioRecording, MuteUnmuteAndResetWhileCapturing) {
  drv::run([] {
    const uint32_t obj = audio_board();
    ASSERT_EQ(start(request(0x00, obj)), 0);
    ASSERT_EQ(audio_encode_chksta_rdy(), 0);
    aud_ain_send_start();
    EXPECT_EQ(aud_wait_ain_running(), 0);
    EXPECT_EQ(aud_wait_aenc_ain_running(), 0);
    std::vector<Frame> frames;
    dly_tsk(100);
    drain(obj, &frames);

    aud_mute_input(0);
    EXPECT_EQ(aud_ain()->fade_out_step, 0x20D0);
    EXPECT_EQ(aud_ctx()->in_mute, 1);
    for (int i = 0; i < 100 && aud_get_aenc_state() != 5; ++i) {
      dly_tsk(10);
      drain(obj, &frames);
    }
    EXPECT_EQ(aud_get_ain_state(), 7);
    EXPECT_EQ(aud_get_aenc_state(), 5);
    EXPECT_EQ(aud_wait_encode_settled(), 0);
    EXPECT_EQ(aud_wait_ain_running(), 0);

    // Out of range speeds take the slowest step.
    aud_unmute_input(9);
    EXPECT_EQ(aud_ain()->fade_in_step, 0x0524);
    EXPECT_EQ(aud_ctx()->in_mute, 0);
    for (int i = 0; i < 100 && !(aud_get_aenc_state() == 2 && aud_get_ain_state() == 2); ++i) {
      dly_tsk(10);
      drain(obj, &frames);
    }
    EXPECT_EQ(aud_get_aenc_state(), 2);
    EXPECT_EQ(aud_get_ain_state(), 2);

    // 0x202 is refused in every state: nothing moves.
    aud_send_encode_event2();
    dly_tsk(20);
    EXPECT_EQ(aud_get_aenc_state(), 2);

    aud_reset_encode();
    EXPECT_EQ(aud_wait_enc_in_idle(), 0);
    EXPECT_EQ(aud_wait_encode_settled(), 0);
    EXPECT_EQ(aud_wait_ain_running(), 1);
    drain(obj, &frames);
    EXPECT_GT(frames.size(), 5u);
    EXPECT_EQ(aud_stop_encode(), 0);
  });
}

}  // namespace
