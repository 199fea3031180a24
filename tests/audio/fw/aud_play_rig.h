// Playback as the player drives it, for the tests and benchmarks of the playback path: a stand-in
// for the player writes the chunks of a stream into the DSP layer's audio decode buffer object, as
// its demuxer does, and the decode and output tasks take them to the codec chip's speaker.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "aud_test.h"
#include "audio/aud_codec.h"
#include "audio/aud_play.h"
#include "dsp/iav_api.h"
#include "dsp/iavobj.h"

namespace audplay {

using audtest::codec;

// One chunk as the demuxer hands it: bytes, time stamp, the stream's last.
struct Chunk {
  std::vector<uint8_t> bytes;
  uint32_t pts;
  bool last;
  uint32_t claim = 0;  // a size the descriptor claims instead (a hostile stream)
};

// The player's side of a playback: the board up with the decode buffer object, chunks fed as it
// takes them, and a play from the start request to the output back at ready.
struct Player {
  uint32_t obj = 0;
  uint32_t num = 0;
  size_t next = 0;

  void up(uint8_t format, uint8_t user) {
    input::system_up();
    ASSERT_EQ(iavobj_init(4u << 20), 0);
    aud_init();
    tlv320aic31_set_dac_volume(0);
    obj = iavobj_create(0x40000, 0x400);
    ASSERT_NE(obj, 0u);
    ASSERT_LT(obj, 256u);
    iavobj_set_bits_unit(1, aud_dec_bits_unit(format, user ? 1 : 0));
    iavobj_set_obj_mode(IAV_OBJ_AUDIO_DEC, obj);
  }
  // As many chunks as the object takes now.
  void feed(const std::vector<Chunk>& c) {
    while (next < c.size()) {
      const uint32_t d = iavobj_get_desc_buf_wp(obj);
      if (d == IAVOBJ_NO_ADDR) return;
      const uint32_t slot = iavobj_get_desc_bitsbuf(obj);
      const Chunk& k = c[next++];
      if (!k.bytes.empty()) std::memcpy(dram_at<uint8_t>(slot), k.bytes.data(), k.bytes.size());
      const uint32_t size = k.claim ? k.claim : static_cast<uint32_t>(k.bytes.size());
      *dram_at<bits_info_t>(d) = bits_info_t{++num, k.pts, slot, size << 8 | (k.last ? 1u : 0u)};
      iavobj_update_desc_buf_wp(obj);
    }
  }
  // Plays a movie's sound from `first_vpts` on, to the end of the chunks; the speaker's samples.
  std::vector<int16_t> play(const aud_dec_request_t& r, const std::vector<Chunk>& c,
                            uint32_t first_vpts, void (*midway)() = nullptr) {
    // Ten seconds of the board's time beyond what the chunks last at 1024 samples each.
    const size_t polls = 1000 + c.size() * 3;
    EXPECT_EQ(aud_start_decode(&r), 0);
    EXPECT_EQ(aud_wait_output_ready(), 0);
    feed(c);
    aud_set_first_vpts(first_vpts);
    aud_vout_started(0);
    aud_decode_run();
    EXPECT_EQ(aud_wait_decode_running(), 0);
    const auto ready = [] { return aud_get_adec_state() == 1 && aud_get_aout_state() == 1; };
    for (size_t t = 0; t < polls && (next < c.size() || !ready()); ++t) {
      feed(c);
      dly_tsk(10);
      if (t == 30 && midway) midway();
    }
    EXPECT_EQ(aud_wait_output_ready(), 0);
    EXPECT_EQ(aud_stop_decode(), 0);
    codec().flush();
    return codec().played();
  }
};

// A movie's request: stereo at 48 kHz from the object.
inline aud_dec_request_t movie(uint8_t format, uint32_t obj) {
  aud_dec_request_t r{};
  r.format = format;
  r.object = static_cast<uint8_t>(obj);
  r.rate = 48000;
  r.channels = 2;
  r.out_channels = 2;
  return r;
}

// The ADTS frames of a file, one chunk each, `ticks` apart (1024 samples at 48 kHz: 1920).
inline std::vector<Chunk> adts_chunks(const std::vector<uint8_t>& f, uint32_t ticks = 1920) {
  std::vector<Chunk> c;
  for (size_t at = 0; at + 7 <= f.size();) {
    const uint32_t len = (f[at + 3] & 3u) << 11 | f[at + 4] << 3 | f[at + 5] >> 5;
    if (f[at] != 0xFF || (f[at + 1] & 0xF0) != 0xF0 || len < 7 || at + len > f.size()) break;
    c.push_back(Chunk{std::vector<uint8_t>(f.begin() + at, f.begin() + at + len),
                      static_cast<uint32_t>(c.size() * ticks), false});
    at += len;
  }
  if (!c.empty()) c.back().last = true;
  return c;
}

inline std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Fixed-size frames of a file (AC-3 at a constant bit rate), one chunk each.
inline std::vector<Chunk> fixed_chunks(const std::vector<uint8_t>& f, size_t frame,
                                       uint32_t ticks) {
  std::vector<Chunk> c;
  for (size_t at = 0; at + frame <= f.size(); at += frame)
    c.push_back(Chunk{std::vector<uint8_t>(f.begin() + at, f.begin() + at + frame),
                      static_cast<uint32_t>(c.size() * ticks), false});
  if (!c.empty()) c.back().last = true;
  return c;
}

}  // namespace audplay
