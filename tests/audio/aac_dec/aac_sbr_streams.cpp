// The test-side HE-AAC stream maker: sox makes the signal, ffmpeg's AAC-LC encoder codes it at
// half the rate, and SBR payloads (a header, FIXFIX envelopes from the signal's band energies,
// noise floors) are written into a fill element of each frame.
#include "aac_sbr_streams.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>

#include "../fft.h"
#include "audio/sbr_tables.h"

namespace aactest {

// In-place forward FFT of a power-of-two length.
void fft(std::vector<std::complex<double>>& a) { audiotest::fft(a); }
// ---- the test-side SBR writer ---------------------------------------------------------------------

void put_code(bit_writer& w, int book, int value) {
  const sbr_huff_book& b = sbr_books[book];
  int i = value + b.lav;
  i = i < 0 ? 0 : i >= static_cast<int>(b.codes.size()) ? static_cast<int>(b.codes.size()) - 1 : i;
  w.put(b.codes[i].code, b.codes[i].length);
}

aacdec_sbr_freq_bands_t tables_for(const sbr_stream_params& p) {
  static aacdec_sbr_header_t h;
  aacdec_sbr_header_init(&h, p.out_rate / 2, 1024);
  h.start_freq = static_cast<uint8_t>(p.start);
  h.stop_freq = static_cast<uint8_t>(p.stop);
  h.xover_band = static_cast<uint8_t>(p.xover);
  h.freq_scale = static_cast<uint8_t>(p.freq_scale);
  h.alter_scale = static_cast<uint8_t>(p.alter);
  h.noise_bands = static_cast<uint8_t>(p.noise_bands);
  if (aacdec_sbr_build_freq_tables(&h) != 0) return {};
  return *h.bands;
}

// Band energies of one channel of one output frame (2048 samples at the output rate), in the
// standard's QMF energy domain: a sine of amplitude A carries about 3698 x A^2 / 2 per subband slot.
std::vector<double> band_energies(const std::vector<double>& x, size_t start, const uint8_t* table, int n) {
  const int N = 2048;
  std::vector<double> power(65, 0.0);
  // Hann-windowed power spectrum per QMF band (each band 1/128 of the output rate wide).
  std::vector<std::complex<double>> bins(N);
  for (int i = 0; i < N; ++i) {
    size_t at = start + static_cast<size_t>(i);
    bins[i] = (at < x.size() ? x[at] : 0.0) * (0.5 - 0.5 * std::cos(2 * M_PI * i / N));
  }
  fft(bins);
  for (int k = 0; k < N / 2; ++k) {
    int q = k / 16;  // 1024 bins over 64 QMF bands
    power[q] += std::norm(bins[k]) * 2 / (N * N * 0.375);
  }
  std::vector<double> e(n);
  for (int b = 0; b < n; ++b) {
    double sum = 0;
    for (int k = table[b]; k < table[b + 1]; ++k) sum += power[k];
    e[b] = 3698.0 * sum / (table[b + 1] - table[b]);
  }
  return e;
}

void write_envelope(bit_writer& w, const std::vector<int>& v, int amp_res, bool balance) {
  // Frequency-coded: a start value and deltas.
  const int start_bits = amp_res ? (balance ? 5 : 6) : (balance ? 6 : 7);
  const int fb = amp_res ? (balance ? SBR_BOOK_F_BAL30 : SBR_BOOK_F_ENV30)
                         : (balance ? SBR_BOOK_F_BAL15 : SBR_BOOK_F_ENV15);
  w.put(static_cast<uint32_t>(v[0]), start_bits);
  for (size_t k = 1; k < v.size(); ++k) put_code(w, fb, v[k] - v[k - 1]);
}


// One sbr_extension_data() for a frame.
bit_writer sbr_payload(const sbr_stream_params& p, const aacdec_sbr_freq_bands_t& t,
                                 const std::vector<channel_data>& ch, bool header, const bit_writer* ps) {
  bit_writer w;
  w.put(header ? 1 : 0, 1);
  if (header) {
    w.put(static_cast<uint32_t>(p.amp_res), 1);
    w.put(static_cast<uint32_t>(p.start), 4);
    w.put(static_cast<uint32_t>(p.stop), 4);
    w.put(static_cast<uint32_t>(p.xover), 3);
    w.put(0, 2);
    w.put(1, 1);  // extra 1
    w.put(p.extra2 ? 1 : 0, 1);  // extra 2
    w.put(static_cast<uint32_t>(p.freq_scale), 2);
    w.put(static_cast<uint32_t>(p.alter), 1);
    w.put(static_cast<uint32_t>(p.noise_bands), 2);
    if (p.extra2) {
      w.put(static_cast<uint32_t>(p.limiter_bands), 2);
      w.put(static_cast<uint32_t>(p.limiter_gains), 2);
      w.put(static_cast<uint32_t>(p.interpol), 1);
      w.put(static_cast<uint32_t>(p.smoothing), 1);
    }
  }
  const int amp = p.n_env == 1 ? 0 : p.amp_res;
  auto grid = [&] {
    w.put(0, 2);  // FIXFIX
    w.put(p.n_env == 1 ? 0 : p.n_env == 2 ? 1 : 2, 2);
    w.put(1, 1);  // high resolution
  };
  auto dtdf = [&] {
    for (int e = 0; e < p.n_env; ++e) w.put(0, 1);
    for (int n = 0; n < (p.n_env > 1 ? 2 : 1); ++n) w.put(0, 1);
  };
  auto invf = [&] {
    for (int i = 0; i < t.n_q; ++i) w.put(static_cast<uint32_t>(p.invf), 2);
  };
  auto noise = [&](bool balance) {
    for (int n = 0; n < (p.n_env > 1 ? 2 : 1); ++n) {
      w.put(balance ? 6 : static_cast<uint32_t>(p.noise_level), 5);  // balance: the centre, halved
      for (int k = 1; k < t.n_q; ++k) put_code(w, balance ? SBR_BOOK_F_BAL30 : SBR_BOOK_F_ENV30, 0);
    }
  };
  if (p.channels == 1) {
    w.put(0, 1);  // bs_data_extra
    grid();
    dtdf();
    invf();
    for (const auto& e : ch[0].env) write_envelope(w, e, amp, false);
    noise(false);
    w.put(0, 1);  // no harmonics
    if (ps && ps->bits > 0) {
      // Extended data: id 2 and ps_data(), padded to whole bytes.
      const size_t bytes = (2 + ps->bits + 7) / 8;
      w.put(1, 1);
      if (bytes >= 15) {
        w.put(15, 4);
        w.put(static_cast<uint32_t>(bytes - 15), 8);
      } else {
        w.put(static_cast<uint32_t>(bytes), 4);
      }
      w.put(2, 2);
      for (size_t i = 0; i < ps->bits; ++i) w.put((ps->out[i / 8] >> (7 - i % 8)) & 1, 1);
      for (size_t i = 2 + ps->bits; i < 8 * bytes; ++i) w.put(0, 1);
    } else {
      w.put(0, 1);  // no extended data
    }
  } else {
    w.put(0, 1);
    w.put(p.coupling ? 1 : 0, 1);
    grid();
    if (!p.coupling) grid();
    dtdf();
    dtdf();
    invf();
    if (p.coupling) {
      for (const auto& e : ch[0].env) write_envelope(w, e, amp, false);
      noise(false);
      for (const auto& e : ch[1].env) write_envelope(w, e, amp, true);
    } else {
      invf();
      for (const auto& e : ch[0].env) write_envelope(w, e, amp, false);
      for (const auto& e : ch[1].env) write_envelope(w, e, amp, false);
      noise(false);
    }
    noise(p.coupling);
    w.put(0, 1);
    w.put(0, 1);
    w.put(0, 1);
  }
  return w;
}

// Writes the payload bits (`bits` long) as a fill element of extension type 13 or 14.
void put_fill(bit_writer& w, const std::vector<uint8_t>& payload, size_t bits, bool crc, bool bad_crc) {
  size_t total = 4 + (crc ? 10 : 0) + bits;  // extension type, CRC, data
  size_t bytes = (total + 7) / 8;
  w.put(6, 3);
  if (bytes >= 15) {
    w.put(15, 4);
    w.put(static_cast<uint32_t>(bytes - 14), 8);
  } else {
    w.put(static_cast<uint32_t>(bytes), 4);
  }
  w.put(crc ? 14 : 13, 4);
  bit_writer data;
  for (size_t i = 0; i < bits; ++i) data.put((payload[i / 8] >> (7 - i % 8)) & 1, 1);
  size_t pad = bytes * 8 - total;
  for (size_t i = 0; i < pad; ++i) data.put(0, 1);
  if (crc) {
    uint32_t reg = 0;
    for (size_t i = 0; i < data.bits; ++i) {
      uint32_t in = (data.out[i / 8] >> (7 - i % 8)) & 1;
      uint32_t top = (reg >> 9) & 1;
      reg = (reg << 1) & 0x3FF;
      if (in != top) reg ^= 0x233;
    }
    w.put(bad_crc ? reg ^ 1 : reg, 10);
  }
  for (size_t i = 0; i < data.bits; ++i) w.put((data.out[i / 8] >> (7 - i % 8)) & 1, 1);
}

// Inserts a fill element before ID_END of each ADTS frame.
std::vector<uint8_t> add_sbr(const std::vector<uint8_t>& adts, const sbr_stream_params& p,
                             const std::vector<std::vector<double>>& src) {
  const aacdec_sbr_freq_bands_t t = tables_for(p);
  std::vector<uint8_t> out;
  int frame = 0;
  for (const auto& f : aactest::adts_frames(adts)) {
    const uint8_t* raw = adts.data() + f.offset + f.header;
    size_t raw_len = f.length - f.header;
    // The last 1 bit closes ID_END (111).
    size_t last = raw_len * 8;
    while (last > 0 && !((raw[(last - 1) / 8] >> (7 - (last - 1) % 8)) & 1)) --last;
    size_t end_start = last - 3;
    bit_writer w;
    for (size_t i = 0; i < end_start; ++i) w.put((raw[i / 8] >> (7 - i % 8)) & 1, 1);
    std::vector<channel_data> ch(p.channels);
    // The output frame that this core frame becomes (the core's and the tool's delays aside).
    size_t start = static_cast<size_t>(frame) * 2048;
    for (int c = 0; c < p.channels; ++c) {
      for (int e = 0; e < p.n_env; ++e) {
        auto en = band_energies(src[c], start + 2048 * e / p.n_env, t.high, t.n_hi);
        std::vector<int> v;
        const int amp = p.n_env == 1 ? 0 : p.amp_res;
        for (double x : en) {
          double l = std::log2(std::max(x, 1.0) / 64.0) * (amp ? 1 : 2);
          int q = static_cast<int>(std::lround(l));
          v.push_back(std::clamp(q, 0, amp ? 35 : 70));
        }
        ch[c].env.push_back(v);
      }
    }
    if (p.coupling) {
      // Level and balance from the two channels' values.
      const int pan = (p.n_env == 1 ? 0 : p.amp_res) ? 12 : 24;
      for (int e = 0; e < p.n_env; ++e)
        for (size_t k = 0; k < ch[0].env[e].size(); ++k) {
          int l = ch[0].env[e][k], r = ch[1].env[e][k];
          ch[0].env[e][k] = std::max(l, r);
          ch[1].env[e][k] = std::clamp((pan + r - l) / 2, 0, pan);
        }
    }
    const bool header = frame >= p.first_header && (frame - p.first_header) % p.header_every == 0;
    if (frame == p.skip_payload) {
      // no payload
    } else {
      bit_writer ps;
      if (p.ps) ps = p.ps(frame);
      bit_writer pw = sbr_payload(p, t, ch, header, &ps);
      put_fill(w, pw.out, pw.bits, p.crc, frame == p.bad_crc);
    }
    w.put(7, 3);
    w.align();
    std::vector<uint8_t> hdr(adts.begin() + static_cast<long>(f.offset),
                             adts.begin() + static_cast<long>(f.offset + f.header));
    size_t len = hdr.size() + w.out.size();
    hdr[3] = static_cast<uint8_t>((hdr[3] & 0xFC) | ((len >> 11) & 3));
    hdr[4] = static_cast<uint8_t>((len >> 3) & 0xFF);
    hdr[5] = static_cast<uint8_t>((hdr[5] & 0x1F) | ((len & 7) << 5));
    out.insert(out.end(), hdr.begin(), hdr.end());
    out.insert(out.end(), w.out.begin(), w.out.end());
    ++frame;
  }
  return out;
}

std::vector<std::vector<double>> read_channels(const std::string& path, int channels) {
  auto v = aactest::read_f32(path);
  std::vector<std::vector<double>> c(channels);
  for (size_t i = 0; i + channels <= v.size(); i += channels)
    for (int k = 0; k < channels; ++k) c[k].push_back(v[i + k] * 32768.0);
  return c;
}


// Makes an HE-AAC stream: `signal` is sox synth arguments for `seconds` at the output rate.
he_stream make_stream(const std::string& name, const sbr_stream_params& p, const std::string& signal,
                      double seconds) {
  const std::string dir = aactest::temp_dir();
  const std::string wav = dir + "/" + name + ".wav", f32 = dir + "/" + name + ".f32",
                    lc = dir + "/" + name + "_lc.aac";
  char cmd[1024];
  std::snprintf(cmd, sizeof cmd, "sox -R -n -r %d -c %d -b 16 %s synth %.2f %s", p.out_rate, p.channels,
                wav.c_str(), seconds, signal.c_str());
  he_stream s;
  if (aactest::run(cmd) != 0) return s;
  std::snprintf(cmd, sizeof cmd, "ffmpeg -y -v error -i %s -f f32le %s", wav.c_str(), f32.c_str());
  if (aactest::run(cmd) != 0) return s;
  std::snprintf(cmd, sizeof cmd, "ffmpeg -y -v error -i %s -ar %d -c:a aac -aac_pns 0 -b:a %dk -f adts %s", wav.c_str(),
                p.out_rate / 2, 32 * p.channels, lc.c_str());
  if (aactest::run(cmd) != 0) return s;
  s.data = add_sbr(aactest::read_file(lc), p, read_channels(f32, p.channels));
  s.path = dir + "/" + name + ".aac";
  aactest::write_file(s.path, s.data);
  return s;
}

// The ADTS stream's raw blocks in LOAS/LATM (AudioMuxElement with its StreamMuxConfig each frame).
std::vector<uint8_t> to_loas(const std::vector<uint8_t>& adts) {
  std::vector<uint8_t> out;
  for (const auto& f : aactest::adts_frames(adts)) {
    const uint8_t* h = adts.data() + f.offset;
    const int sfi = (h[2] >> 2) & 15, chan = ((h[2] & 1) << 2) | (h[3] >> 6);
    bit_writer w;
    w.put(0, 1);  // useSameStreamMux
    w.put(0, 1);  // audioMuxVersion
    w.put(1, 1);  // allStreamsSameTimeFraming
    w.put(0, 6);  // numSubFrames
    w.put(0, 4);  // numProgram
    w.put(0, 3);  // numLayer
    w.put(2, 5);  // AudioSpecificConfig: AAC LC
    w.put(static_cast<uint32_t>(sfi), 4);
    w.put(static_cast<uint32_t>(chan), 4);
    w.put(0, 3);  // GASpecificConfig
    w.put(0, 3);  // frameLengthType
    w.put(0xFF, 8);  // latmBufferFullness
    w.put(0, 1);  // otherDataPresent
    w.put(0, 1);  // crcCheckPresent
    size_t len = f.length - f.header;
    for (; len >= 255; len -= 255) w.put(255, 8);
    w.put(static_cast<uint32_t>(len), 8);
    for (size_t i = f.offset + f.header; i < f.offset + f.length; ++i) w.put(adts[i], 8);
    w.align();
    out.push_back(0x56);
    out.push_back(static_cast<uint8_t>(0xE0 | (w.out.size() >> 8)));
    out.push_back(static_cast<uint8_t>(w.out.size() & 0xFF));
    out.insert(out.end(), w.out.begin(), w.out.end());
  }
  return out;
}

}  // namespace aactest
