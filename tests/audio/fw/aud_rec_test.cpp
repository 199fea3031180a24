// The recording side on the board: the chip model's microphone through the capture ring, the
// input and encode tasks into the DSP layer's audio encode buffer object, read back as a muxer
// would and judged by sox; frame notices; stops with a stalled muxer; start and stop cycles.
#include <cmath>
#include <cstdio>
#include <fstream>

#include "arch/dram.h"
#include "aud_test.h"
#include "audio/aud_codec.h"
#include "audio/aud_rec.h"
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

aud_enc_request_t request(uint8_t format, uint32_t obj) {
  aud_enc_request_t r{};
  r.format = format;
  r.rate = 48000;
  r.notify = 1;
  r.object = obj;
  r.channels = 2;
  return r;
}

// Registers the object as the encode role the way the DSP layer does, then starts.
int start(const aud_enc_request_t& r) {
  iavobj_set_bits_unit(0, aud_enc_bits_unit(r.format));
  iavobj_set_obj_mode(IAV_OBJ_AUDIO_ENC, r.object);
  return aud_start_encode(&r);
}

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

}  // namespace
