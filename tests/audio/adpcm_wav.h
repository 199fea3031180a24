// Test support for the ADPCM libraries: WAV files (16-bit PCM and IMA ADPCM), whole streams
// encoded and decoded through the two libraries, the outside tools (sox, ffmpeg, ffprobe) that
// judge them, and signal measures. Shared by the tests, the host tool and the benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host.h"

namespace adpcmtest {

// Samples per channel in a block of the recorder's layout: 1024 bytes mono, 2048 stereo.
constexpr uint32_t kBlockSamples = 2041;

struct Pcm {
  uint32_t rate = 0;
  unsigned channels = 0;         // 1 or 2
  std::vector<int16_t> samples;  // interleaved by channel
  size_t frames() const { return channels ? samples.size() / channels : 0; }
};

struct ImaWav {
  uint32_t rate = 0;
  unsigned channels = 0;
  uint32_t block_align = 0;
  uint32_t samples_per_block = 0;
  uint32_t frames = 0;  // the fact chunk's sample count (0: none)
  std::vector<uint8_t> data;
};

// Reads a 16-bit PCM WAV (plain or extensible); false with a reason in `err` otherwise.
bool read_pcm_wav(const std::string& path, Pcm& out, std::string& err);
bool write_pcm_wav(const std::string& path, const Pcm& pcm);
// Reads an IMA ADPCM WAV (format 0x11).
bool read_ima_wav(const std::string& path, ImaWav& out, std::string& err);
// Writes format 0x11 with the samples-per-block extension and a fact chunk.
bool write_ima_wav(const std::string& path, const ImaWav& wav);

// Bytes of one block of `samples` samples per channel.
constexpr uint32_t block_bytes(uint32_t samples, unsigned channels) {
  return samples == 0 ? 0 : 4 * channels * (1 + (samples - 1 + 7) / 8);
}

// Encodes a whole stream through the encoder, 2041 samples per block; the last block is filled
// up with silence and `frames` keeps the true length.
ImaWav encode(const Pcm& pcm);
// Decodes a whole stream through the decoder, block by block; a short last block gives the
// samples its whole words hold. The result is cut to `frames` when the file names it.
Pcm decode(const ImaWav& wav);
// The same decoding written into a 16-bit PCM WAV file block by block, as the host tool does, so
// that a long stream never sits in memory as PCM.
bool decode_to_wav(const ImaWav& wav, const std::string& path);

using hosttest::Cmd;
using hosttest::run;
using hosttest::TempDir;

// Test signals, made by sox's synthesiser.
struct Signal {
  const char* name;
  const char* synth[2];  // sox synth arguments for mono and stereo
};
constexpr Signal kSignals[] = {
    {"tone", {"sine 1000", "sine 440 sine 1250"}},
    {"sweep", {"sine 50-7000", "sine 50-7000 sine 7000-50"}},
    {"noise", {"whitenoise vol 0.7", "whitenoise vol 0.7"}},
    {"square", {"square 300", "square 300 square 170"}},
};
// The sox command that writes `frames` frames of `s` at `rate` with the output options and
// file `output` (e.g. "-b 16 x.wav").
std::string synth(const Signal& s, unsigned channels, uint32_t rate, size_t frames, const std::string& output);

// One ffmpeg command for many files (its start-up costs more than these short signals): input
// i goes to output i with `output_options` in front of each output.
std::string ffmpeg_many(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                        const std::string& output_options);

// Signed 16-bit samples of a raw file.
std::vector<int16_t> read_raw16(const std::string& path);

// One channel of interleaved samples.
std::vector<int16_t> channel(const std::vector<int16_t>& interleaved, unsigned channels, unsigned ch);

// Signal-to-noise ratio of `test` against `ref` in dB, over their common length.
double snr_db(const std::vector<int16_t>& ref, const std::vector<int16_t>& test);

}  // namespace adpcmtest
