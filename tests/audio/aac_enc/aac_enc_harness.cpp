#include "aac_enc_harness.h"

#include <cstring>
#include <fstream>
#include <memory>

#include "aac_enc/aacenc.h"

namespace aactest {

bool read_wav(const std::string& path, Wav& w) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (d.size() < 44 || std::memcmp(d.data(), "RIFF", 4) || std::memcmp(d.data() + 8, "WAVE", 4)) return false;
  size_t pos = 12;
  auto u16 = [&](size_t p) { return static_cast<uint32_t>(d[p] | d[p + 1] << 8); };
  auto u32 = [&](size_t p) { return u16(p) | u16(p + 2) << 16; };
  while (pos + 8 <= d.size()) {
    const uint32_t len = u32(pos + 4);
    if (!std::memcmp(d.data() + pos, "fmt ", 4)) {
      w.channels = static_cast<int>(u16(pos + 10));
      w.rate = static_cast<int>(u32(pos + 12));
      if (u16(pos + 22) != 16) return false;
    } else if (!std::memcmp(d.data() + pos, "data", 4)) {
      const size_t n = std::min<size_t>(len, d.size() - pos - 8) / 2;
      w.samples.resize(n);
      for (size_t i = 0; i < n; ++i) w.samples[i] = static_cast<int16_t>(u16(pos + 8 + 2 * i));
      return w.channels > 0;
    }
    pos += 8 + len + (len & 1);
  }
  return false;
}

Encoded encode(const std::vector<int16_t>& samples, int rate, int channels, int bitrate,
               aacenc::aacenc_tp_kind kind, int quality, int mode) {
  using namespace aacenc;
  Encoded r;
  aacenc_handle_t h{};
  r.rc = aacenc_query_mem(&h, rate, channels, bitrate, mode);
  if (r.rc) return r;
  std::vector<uint32_t> a(reinterpret_cast<uintptr_t>(h.scratch_a));
  std::vector<uint32_t> b(reinterpret_cast<uintptr_t>(h.scratch_b));
  std::vector<uint32_t> p(reinterpret_cast<uintptr_t>(h.persistent));
  h = {a.data(), b.data(), p.data()};
  r.rc = aacenc_open(&h, rate, channels, bitrate, mode, 0, 1, quality);
  if (r.rc) return r;

  // The SBR modes run the core, and signal the stream, at half the input rate; mode 3 codes one
  // channel.
  const int n = mode ? 2048 : 1024;
  const int core_rate = mode ? rate / 2 : rate;
  const int coded = mode == 3 ? 1 : channels;
  aacenc_tp_t tp{};
  const int sfi = aacenc_rate_to_sfi(static_cast<uint32_t>(core_rate));
  switch (kind) {
    case TP_ADTS: {
      adts_header ah{};
      ah.id = 0;
      ah.protection_absent = 1;
      ah.profile = 1;
      ah.sampling_frequency_index = static_cast<uint8_t>(sfi);
      ah.channel_configuration = static_cast<uint8_t>(coded);
      aacenc_tp_adts_init(tp, ah);
      break;
    }
    case TP_ADIF: {
      adif_header ad{};
      ad.bitrate = static_cast<uint32_t>(bitrate);
      ad.num_program_config_elements = 1;
      ad.adif_buffer_fullness = 0xFFFFF;
      ad.pce.object_type = 1;
      ad.pce.sampling_frequency_index = static_cast<uint8_t>(sfi);
      ad.pce.num_front_channel_elements = 1;
      ad.pce.front[0][0] = coded == 2 ? 1 : 0;
      aacenc_tp_adif_init(tp, ad);
      break;
    }
    case TP_LOAS:
    case TP_LATM: {
      latm_header lh{};
      lh.mux_config_present = 1;
      lh.repetition = 500;
      aacenc_latm_asc_defaults(lh.asc, static_cast<uint32_t>(core_rate), coded);
      if (kind == TP_LOAS) aacenc_tp_loas_init(tp, lh); else aacenc_tp_latm_init(tp, lh);
      break;
    }
    default:
      aacenc_tp_raw_init(tp);
  }
  const size_t per_frame = static_cast<size_t>(n) * static_cast<size_t>(channels);
  const size_t in_frames = samples.size() / static_cast<size_t>(channels);
  const size_t frames = (in_frames + (mode ? 4096 + 3200 : 1600) + static_cast<size_t>(n) - 1) / static_cast<size_t>(n);
  std::vector<int16_t> pairs(2 * static_cast<size_t>(n));
  std::vector<uint8_t> buf(1636 + 16);
  for (size_t f = 0; f < frames; ++f) {
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      const size_t s = f * per_frame + i * static_cast<size_t>(channels);
      const bool in = s + static_cast<size_t>(channels) - 1 < samples.size();
      pairs[2 * i] = in ? samples[s] : 0;
      pairs[2 * i + 1] = in && channels == 2 ? samples[s + 1] : 0;
    }
    aacenc_out_desc_t d{buf.data(), 0, 0, 0};
    std::fill(buf.begin(), buf.end(), 0);
    aacenc_tp_begin(tp, d);
    const int hb = aacenc_tp_header_bits(tp);
    const int rc = aacenc_encode_frame(&h, pairs.data(), &d, hb, aacenc_tp_max_bits(tp));
    if (rc) { r.rc = rc; return r; }
    const uint32_t payload = d.end_bit - d.start_bit;
    aacenc_tp_end(tp, static_cast<int32_t>(payload), aacenc_get_fullness(&h), d);
    if (kind == TP_RAW) d.end_bit = d.start_bit + payload;
    const size_t first = d.start_bit / 8, last = (d.end_bit + 7) / 8;
    r.stream.insert(r.stream.end(), buf.begin() + static_cast<long>(first), buf.begin() + static_cast<long>(last));
    r.frame_bytes.push_back(last - first);
    r.payload_bits.push_back(payload);
  }
  return r;
}

}  // namespace aactest
