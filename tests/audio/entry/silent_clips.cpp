// Host tool: writes the silent clips of the ROM file system with the project's own encoders,
// through their entry layers: one ADTS frame of digital silence per AAC clip (mono and stereo)
// and one sync frame per AC-3 clip (stereo), at 48, 44.1 and 32 kHz.
//   silent_clips DIR
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio/aac_enc_entry.h"
#include "audio/ac3_enc_entry.h"

namespace {

// Each clip is made by filling a global encoder configuration, running setup, init and one encode
// in that order, and copying the output into a byte vector. An empty vector stands for a failed
// encode, and main stops at the first clip that cannot be encoded or written. Both encoders are
// handed this one work area, since the clips are made strictly one after another.
alignas(8) uint8_t work[kCodecSharedWorkBytes];

bool write(const std::string& path, const uint8_t* p, size_t n) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(p, 1, n, f) == n;
  // Closing comes first in the expression so that the file is closed even after a short write; an
  // error flushing buffered bytes at close also counts as failure.
  return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> aac_clip(uint32_t rate, uint32_t channels) {
  aacenc_cfg = aacenc_config{};
  aacenc_cfg.sample_rate = rate;
  aacenc_cfg.channels = channels;
  // Mono gets 128000 / 2 = 64000 and stereo 128000 / 1 = 128000, so the rate per channel stays
  // equal.
  aacenc_cfg.bit_rate = 128000 / (3 - channels);
  aacenc_cfg.quality = 1;
  aacenc_cfg.analysis = 1;
  aacenc_cfg.transport = 't';
  aacenc_cfg.mode = 0;
  aacenc_cfg.work = work;
  aac_enc_setup();
  aac_enc_init();
  // Static storage starts zeroed and nothing here fills it, which is what makes the input silent.
  static int16_t pcm[2 * 1024];
  static uint8_t out[2048];
  aacenc_cfg.in_ptr = pcm;
  aacenc_cfg.out_ptr = out;
  aac_enc_encode();
  if (aacenc_cfg.error || aacenc_cfg.frame_bits == 0) return {};
  // Rounds up so that a last partial byte is kept: 1001 bits would give 126 bytes.
  return {out, out + (aacenc_cfg.frame_bits + 7) / 8};
}

std::vector<uint8_t> ac3_clip(uint32_t rate) {
  ac3enc_cfg = ac3enc_config{};
  ac3enc_cfg.sample_rate = rate;
  ac3enc_cfg.bit_rate = 192000;
  ac3enc_cfg.acmod = 2;
  ac3enc_cfg.byte_swap = 1;
  ac3enc_cfg.work = work;
  ac3_enc_setup();
  ac3_enc_init();
  static int32_t pcm[2 * 1536];
  static uint8_t out[4096];
  ac3enc_cfg.in_ptr = pcm;
  ac3enc_cfg.out_ptr = out;
  ac3_enc_encode();
  if (ac3enc_cfg.error || ac3enc_cfg.frame_bits == 0) return {};
  return {out, out + ac3enc_cfg.frame_bits / 8};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  struct Rate {
    uint32_t hz;
    const char* tag;
  };
  const Rate rates[3] = {{48000, "48k"}, {44100, "44k"}, {32000, "32k"}};
  for (const Rate& r : rates) {
    for (uint32_t ch = 1; ch <= 2; ++ch) {
      const auto clip = aac_clip(r.hz, ch);
      const std::string name = dir + "/" + std::to_string(ch) + "_" + r.tag + ".aac";
      if (clip.empty() || !write(name, clip.data(), clip.size())) {
        std::fprintf(stderr, "%s: not written\n", name.c_str());
        return 1;
      }
    }
    const auto clip = ac3_clip(r.hz);
    const std::string name = dir + "/2_" + std::string(r.tag) + ".ac3";
    if (clip.empty() || !write(name, clip.data(), clip.size())) {
      std::fprintf(stderr, "%s: not written\n", name.c_str());
      return 1;
    }
  }
  return 0;
}
