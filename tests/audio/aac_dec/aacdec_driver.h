// Test driver of the decoder core: calls it the way the library's entry layer does (a sync loop
// and one frame per call, output words from the 32-bit samples), and the stream helpers the
// tests share (ffmpeg/sox runs, ADTS splitting, ADIF building, WAV writing).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/aac_dec.h"
#include "audio/aac_sbr.h"

namespace aactest {

struct frame_result {
  int32_t code;
  int channels;
  int sample_rate;
  uint8_t channel_mode;
  int core_calls;
  bool output;  // PCM was produced
  int samples;  // per channel: 1024 core samples, 2048 SBR samples
  int sbr;      // the SBR tool's result (0 SBR output, 2 failed), -1 when it did not run
};

// How the SBR step runs after the core, as the library's entry layer runs it.
struct sbr_options {
  bool enabled = false;
  bool downmix = false;
  bool down_sampled = false;  // 32-band synthesis: 1024 samples at the core rate
  bool complex_set = false;   // stereo on the complex routines too, to judge the real-valued ones
};

struct decoded {
  std::vector<frame_result> frames;
  std::vector<int32_t> pcm32;  // interleaved stereo, the core's samples (16-bit units x 2^15);
                               // with SBR full-scale words (16-bit units x 2^16)
  std::vector<int16_t> pcm16;  // interleaved stereo words as the entry layer makes them
  int sample_rate = 0;
  int channels = 0;
  size_t consumed = 0;
};

// Where a tool sends each frame's output words as they are made (interleaved stereo, `samples`
// per channel), instead of keeping the whole stream in memory.
struct pcm_sink {
  void (*put)(void* ctx, const int16_t* stereo, int samples, int channels, int sample_rate);
  void* ctx;
};

// Decodes a whole stream of `transport` (raw streams: `raw_frames` gives each access unit).
// With a sink the samples go to it and `pcm32`/`pcm16` stay empty.
decoded decode(uint8_t transport, const std::vector<uint8_t>& data, int raw_rate = 0,
               const std::vector<std::vector<uint8_t>>* raw_frames = nullptr,
               size_t max_frames = SIZE_MAX, sbr_options sbr = {}, const pcm_sink* sink = nullptr);

// The instance of the last decode (the core keeps one static instance).
aacdec_state* last_state();

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& data);
std::string temp_dir();
int run(const std::string& cmd);

// ADTS helpers.
struct adts_frame {
  size_t offset, length, header;  // header: 7 or 9 bytes
};
std::vector<adts_frame> adts_frames(const std::vector<uint8_t>& s);
std::vector<std::vector<uint8_t>> raw_blocks(const std::vector<uint8_t>& s);
// An ADIF file holding the raw blocks of an ADTS stream.
std::vector<uint8_t> make_adif(const std::vector<uint8_t>& adts, int sfi, int channels);

// MSB-first bit writer for hand-made frames.
struct bit_writer {
  std::vector<uint8_t> out;
  int used = 0;
  size_t bits = 0;
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (used == 0) out.push_back(0);
      if (i < 32 && ((v >> i) & 1)) out.back() = static_cast<uint8_t>(out.back() | (0x80 >> used));
      used = (used + 1) & 7;
      ++bits;
    }
  }
  void align() {
    bits += used ? 8 - used : 0;
    used = 0;
  }
};

std::vector<float> read_f32(const std::string& path);
std::vector<int16_t> read_s16(const std::string& path);
void write_wav(const std::string& path, const std::vector<int16_t>& stereo, int rate, int channels);

// A WAV file written frame by frame: the header is completed when the file is closed. The
// channel count (1 or 2) and rate are those of the first frame.
class wav_writer {
 public:
  explicit wav_writer(const std::string& path);
  ~wav_writer();
  wav_writer(const wav_writer&) = delete;
  wav_writer& operator=(const wav_writer&) = delete;
  bool ok() const { return f_ != nullptr; }
  pcm_sink sink() { return {&wav_writer::put, this}; }
  bool close();

 private:
  static void put(void* ctx, const int16_t* stereo, int samples, int channels, int sample_rate);
  std::FILE* f_;
  int channels_ = 0, rate_ = 0;
  uint32_t bytes_ = 0;
  std::vector<uint8_t> buf_;
};

}  // namespace aactest
