// Helpers of the AC-3 tests: streams made by ffmpeg at test time, the core driven as its entry
// layer will drive it, and signal comparisons.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/ac3_dec.h"
#include "host.h"

namespace ac3t {

inline std::string tmp_dir() {
  static const hosttest::TempDir dir;  // removed at exit
  return dir.path;
}

inline int run(const std::string& cmd) { return std::system(cmd.c_str()); }

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> v;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return v;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
  std::fclose(f);
  return v;
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// Interleaved float samples decoded by ffmpeg (native channel order, dynamic range off).
inline std::vector<float> ffmpeg_decode(const std::string& path, const std::string& extra = "") {
  const std::string out = path + ".f32";
  // A decoding made earlier in this process (without extra options) is reused.
  FILE* made = extra.empty() ? std::fopen(out.c_str(), "rb") : nullptr;
  if (made) std::fclose(made);
  else run("ffmpeg -y -v error -drc_scale 0 " + extra + " -i " + path + " -f f32le " + out);
  std::vector<uint8_t> b = read_file(out);
  std::vector<float> f(b.size() / 4);
  for (size_t i = 0; i < f.size(); ++i) std::memcpy(&f[i], &b[4 * i], 4);
  return f;
}

// Splits a stream into frames by its sync words and frame sizes.
inline std::vector<std::vector<uint8_t>> split_frames(const std::vector<uint8_t>& s) {
  std::vector<std::vector<uint8_t>> frames;
  size_t p = 0;
  static const uint16_t words[3][38] = {};
  (void)words;
  while (p + 6 <= s.size()) {
    if (s[p] != 0x0B || s[p + 1] != 0x77) { ++p; continue; }
    const int fscod = s[p + 4] >> 6, frm = s[p + 4] & 63;
    if (fscod == 3 || frm > 37) { ++p; continue; }
    static const int kbps[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160,
                                 192, 224, 256, 320, 384, 448, 512, 576, 640};
    const int k = kbps[frm / 2];
    const int w = fscod == 0 ? 2 * k : fscod == 2 ? 3 * k : k * 96000 / 44100 + (frm & 1);
    if (p + 2 * w > s.size()) break;
    frames.emplace_back(s.begin() + p, s.begin() + p + 2 * w);
    p += 2 * w;
  }
  return frames;
}

// The configurations the AC-3 benches code: name, sample rate, `fscod`, `frmsizecod`, `acmod`.
struct bench_config {
  const char* name;
  int rate, fscod, frmsizecod, acmod;
};
inline constexpr bench_config kBenchConfigs[] = {
    {"48 kHz 2/0 192 kbit/s", 48000, 0, 20, 2},
    {"44.1 kHz 2/0 192 kbit/s", 44100, 1, 20, 2},
    {"44.1 kHz 1/0 96 kbit/s", 44100, 1, 12, 1},
    {"48 kHz 1/0 96 kbit/s", 48000, 0, 12, 1},
};

struct drive_opts {
  int output_mode = 7;
  int lfe_out = 1;
  int dual_mono = 0;
  int stereo_mode = 2;
  int comp_mode = 2;
  int32_t cut = 0x7FFFFFFF, boost = 0x7FFFFFFF, scale = 0x7FFFFFFF;
  uint16_t conceal_limit = 0;
  const int32_t* matrix = nullptr;
  const int32_t* karaoke = nullptr;
  int16_t err_flag_override = 0;   // nonzero: use it instead of the CRC result
  bool use_crc = true;
  bool collect = true;             // false: keep no samples (timing)
};

struct drive_result {
  std::vector<std::vector<float>> slots{6};   // per slot, every decoded sample
  std::vector<int16_t> status;                // per block
  uint32_t fatal = 0, warning = 0;
  int cmd1_bad = 0;
};

// Work area of the shared codec memory shape.
inline uint8_t* shared_work() {
  alignas(8) static uint8_t area[kCodecSharedWorkBytes];
  return area;
}

// Drives the core over frames exactly as the entry layer does: command 1 on the first 20
// bytes, the two CRC commands, six block commands.
inline drive_result drive(const std::vector<std::vector<uint8_t>>& frames, const drive_opts& o,
                          bool reset = true) {
  drive_result r;
  ac3dec_result res{};
  if (reset) {
    ac3_dec_lib_cmd(&res, AC3DEC_RESET, nullptr);
    ac3_dec_clear_errors();
  }
  uint8_t* work = shared_work();
  ac3_dec_bind_work(work + kAc3DecWorkOffset, kAc3DecWorkBytes);
  static std::vector<uint16_t> fb(1920);
  static std::array<std::array<int32_t, 256>, 6> outbuf;
  int32_t* outs[6];
  for (int i = 0; i < 6; ++i) outs[i] = outbuf[i].data();
  const uint16_t six[6] = {6, 6, 6, 6, 6, 6}, zero[6] = {};
  for (const auto& fr : frames) {
    for (size_t i = 0; i + 1 < fr.size() && i / 2 < fb.size(); i += 2)
      fb[i / 2] = static_cast<uint16_t>((fr[i] << 8) | fr[i + 1]);
    ac3dec_sync_param sp{5, fb.data(), 0, 0, 0};
    ac3_dec_lib_cmd(&res, AC3DEC_SYNC_INFO, &sp);
    if (res.status != 0) { ++r.cmd1_bad; continue; }
    const auto* info = static_cast<const ac3dec_frame_info*>(res.info);
    if (fr.size() < 2u * info->frame_words) { ++r.cmd1_bad; continue; }
    int16_t err = 0;
    uint16_t crc1 = 0;
    const uint16_t config = static_cast<uint16_t>((o.comp_mode << 12) | (o.stereo_mode << 10) |
                                                  (o.dual_mono << 8) | (o.lfe_out << 3) | o.output_mode);
    for (int blk = 0; blk < 6; ++blk) {
      if (o.use_crc && blk == 0) {
        ac3dec_crc_param cp{6, fb.data() + 1, {0, 0, 0}, static_cast<int16_t>(info->crc1_words)};
        ac3_dec_lib_cmd(&res, AC3DEC_CRC, &cp);
        crc1 = static_cast<uint16_t>(res.status);
        if (crc1) err = 1;
      }
      if (o.use_crc && blk == 2) {
        const int from = 1 + info->crc1_words;
        ac3dec_crc_param cp{6, fb.data() + from, {0, 0, 0}, static_cast<int16_t>(info->frame_words - from)};
        ac3_dec_lib_cmd(&res, AC3DEC_CRC | (uint32_t{crc1} << 16), &cp);
        if (res.status) err = 1;
      }
      const int16_t flag = o.err_flag_override ? o.err_flag_override : err;
      ac3dec_block_param bp{0x11, fb.data(), 0, 0, 0, outs, six, zero, config, static_cast<uint16_t>(blk),
                            o.cut, o.boost, o.scale, o.conceal_limit, o.matrix, o.karaoke, 0};
      ac3_dec_lib_cmd(&res, AC3DEC_BLOCK | (static_cast<uint32_t>(static_cast<uint16_t>(flag)) << 16), &bp);
      r.status.push_back(res.status);
      if (o.collect)
      for (int s = 0; s < 6; ++s)
        for (int i = 0; i < 256; ++i) r.slots[s].push_back(static_cast<float>(outbuf[s][i] / 2147483648.0));
    }
  }
  r.fatal = ac3_dec_fatal();
  r.warning = ac3_dec_warning();
  return r;
}

// SNR in dB of `test` against `ref` (equal lengths; compared over the common part).
inline double snr_db(const std::vector<float>& ref, const std::vector<float>& test, size_t skip = 0) {
  double s = 0, n = 0;
  const size_t len = std::min(ref.size(), test.size());
  for (size_t i = skip; i < len; ++i) {
    s += double(ref[i]) * ref[i];
    const double d = double(ref[i]) - test[i];
    n += d * d;
  }
  if (n == 0) return 200.0;
  if (s == 0) return -200.0;
  return 10.0 * std::log10(s / n);
}

// Channel `c` of an interleaved buffer with `nch` channels.
inline std::vector<float> channel(const std::vector<float>& v, int nch, int c) {
  std::vector<float> o(v.size() / nch);
  for (size_t i = 0; i < o.size(); ++i) o[i] = v[i * nch + c];
  return o;
}

}  // namespace ac3t

extern "C" {
#include <a52dec/a52.h>
}

namespace ac3t {

// liba52's decoding (C path, level 1, no level adjustment, dynamic range off) as per-slot
// float signals.  `mode` is an A52_* channel configuration (A52_LFE may be or-ed in).
inline std::vector<std::vector<float>> a52_decode(const std::vector<std::vector<uint8_t>>& frames, int mode,
                                                  bool collect = true, bool dynrng = false) {
  std::vector<std::vector<float>> slots(6);
  a52_state_t* st = a52_init(0);
  static const int slot_of[11][5] = {{0, 2, -1, -1, -1}, {1, -1, -1, -1, -1}, {0, 2, -1, -1, -1},
                                     {0, 1, 2, -1, -1}, {0, 2, 3, -1, -1}, {0, 1, 2, 3, -1},
                                     {0, 2, 3, 4, -1}, {0, 1, 2, 3, 4}, {1, -1, -1, -1, -1},
                                     {1, -1, -1, -1, -1}, {0, 2, -1, -1, -1}};
  for (const auto& f : frames) {
    std::vector<uint8_t> buf(f);
    int flags = 0, sr = 0, br = 0;
    if (a52_syncinfo(buf.data(), &flags, &sr, &br) == 0) continue;
    flags = mode;
    sample_t level = 1;
    if (a52_frame(st, buf.data(), &flags, &level, 0) != 0) continue;
    if (!dynrng) a52_dynrng(st, nullptr, nullptr);
    for (int b = 0; b < 6; ++b) {
      if (a52_block(st) != 0) break;
      const sample_t* s = a52_samples(st);
      if (!collect) continue;
      int c = 0;
      if (flags & A52_LFE) {
        for (int i = 0; i < 256; ++i) slots[5].push_back(static_cast<float>(s[i]));
        c = 1;
      }
      for (int k = 0; k < 5; ++k) {
        const int slot = slot_of[flags & A52_CHANNEL_MASK][k];
        if (slot < 0) break;
        for (int i = 0; i < 256; ++i) slots[slot].push_back(static_cast<float>(s[(c + k) * 256 + i]));
      }
    }
  }
  a52_free(st);
  return slots;
}

}  // namespace ac3t
