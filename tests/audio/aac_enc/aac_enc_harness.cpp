/*
 * Loads 16-bit WAV samples and runs them through the encoder's entry layer, gathering the stream
 * and the size of each frame. Settings, buffers and results pass through the global aacenc_cfg and
 * a static work area, so encodes must not overlap. Setup and init come first and their error is
 * checked before any frame is encoded.
 */
#include "aac_enc_harness.h"

#include <cstring>
#include <fstream>
#include <memory>

#include "aac_enc/aacenc.h"
#include "audio/aac_enc_entry.h"

namespace aactest {

bool read_wav(const std::string& path, Wav& w) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (d.size() < 44 || std::memcmp(d.data(), "RIFF", 4) || std::memcmp(d.data() + 8, "WAVE", 4))
    return false;
  size_t pos = 12;
  auto u16 = [&](size_t p) { return static_cast<uint32_t>(d[p] | d[p + 1] << 8); };
  auto u32 = [&](size_t p) { return u16(p) | u16(p + 2) << 16; };
  // Walks the chunks until the data chunk, which ends the scan, so the format chunk has to come
  // before it.
  while (pos + 8 <= d.size()) {
    const uint32_t len = u32(pos + 4);
    if (!std::memcmp(d.data() + pos, "fmt ", 4)) {
      w.channels = static_cast<int>(u16(pos + 10));
      w.rate = static_cast<int>(u32(pos + 12));
      if (u16(pos + 22) != 16) return false;
    } else if (!std::memcmp(d.data() + pos, "data", 4)) {
      // Limits the chunk's stated length to the bytes present, so a truncated file yields the
      // samples it has.
      const size_t n = std::min<size_t>(len, d.size() - pos - 8) / 2;
      w.samples.resize(n);
      for (size_t i = 0; i < n; ++i) w.samples[i] = static_cast<int16_t>(u16(pos + 8 + 2 * i));
      return w.channels > 0;
    }
    // Chunks are padded to even length: one of 5 bytes advances by 8 + 5 + 1 = 14.
    pos += 8 + len + (len & 1);
  }
  return false;
}

Encoded encode(const std::vector<int16_t>& samples, int rate, int channels, int bitrate,
               aacenc::aacenc_tp_kind kind, int quality, int mode) {
  using namespace aacenc;
  Encoded r;
  // Through the library's entry layer, as the encode task's cells call it.
  alignas(8) static uint8_t work[kCodecSharedWorkBytes];
  // Indexed by the transport kind, so it follows the enum's order. The 0 entry marks a kind that
  // is refused after init.
  static constexpr char kTransport[] = {'r', 'a', 't', 0, 'l'};
  aacenc_cfg = aacenc_config{};
  aacenc_cfg.sample_rate = static_cast<uint32_t>(rate);
  aacenc_cfg.channels = static_cast<uint32_t>(channels);
  aacenc_cfg.bit_rate = static_cast<uint32_t>(bitrate);
  aacenc_cfg.mode = static_cast<uint32_t>(mode);
  aacenc_cfg.quality = static_cast<uint32_t>(quality);
  aacenc_cfg.analysis = 1;
  aacenc_cfg.transport = kind >= TP_RAW && kind <= TP_LOAS ? kTransport[kind] : 0;
  aacenc_cfg.work = work;
  aac_enc_setup();
  aac_enc_init();
  r.rc = aacenc_cfg.error;
  if (r.rc) return r;
  if (!aacenc_cfg.transport) {
    r.rc = 1;  // the entry layer frames raw, ADIF, ADTS and LOAS only
    return r;
  }
  const int n = mode ? 2048 : 1024;
  const size_t per_frame = static_cast<size_t>(n) * static_cast<size_t>(channels);
  const size_t in_frames = samples.size() / static_cast<size_t>(channels);
  // Rounds up after adding a silent tail: 48000 samples in mode 0 give (48000 + 1600 + 1023) /
  // 1024 = 49 frames.
  const size_t frames = (in_frames + (mode ? 4096 + 3200 : 1600) + static_cast<size_t>(n) - 1) /
                        static_cast<size_t>(n);
  std::vector<int16_t> pairs(2 * static_cast<size_t>(n));
  std::vector<uint8_t> buf(1636 + 16);
  for (size_t f = 0; f < frames; ++f) {
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      const size_t s = f * per_frame + i * static_cast<size_t>(channels);
      // Tests the last channel's index, so an incomplete final sample group is replaced by
      // silence.
      const bool in = s + static_cast<size_t>(channels) - 1 < samples.size();
      pairs[2 * i] = in ? samples[s] : 0;
      // The encoder is handed pairs even for mono, with the right sample left at 0.
      pairs[2 * i + 1] = in && channels == 2 ? samples[s + 1] : 0;
    }
    std::fill(buf.begin(), buf.end(), 0);
    aacenc_cfg.in_ptr = pairs.data();
    aacenc_cfg.out_ptr = buf.data();
    aac_enc_encode();
    // No bits means failure: rc becomes nonzero even without an error code, and the frames
    // gathered so far stay in the result.
    if (aacenc_cfg.frame_bits == 0) {
      r.rc = aacenc_cfg.error ? aacenc_cfg.error : 1;
      return r;
    }
    const size_t bytes = (aacenc_cfg.frame_bits + 7) / 8;
    r.stream.insert(r.stream.end(), buf.begin(), buf.begin() + static_cast<long>(bytes));
    r.frame_bytes.push_back(bytes);
    // The raw data block: the frame without its ADTS header (the other transports' headers are
    // counted in, which only makes the limit checks stricter).
    r.payload_bits.push_back(aacenc_cfg.frame_bits - (kind == TP_ADTS ? 56 : 0));
  }
  return r;
}

}  // namespace aactest
