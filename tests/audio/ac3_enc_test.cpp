#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "ac3_signals.h"
#include "ac3_test_util.h"
#include "nmr.h"
#include "audio/ac3_enc.h"
#include "audio/ac3_tables.h"
#include "audio/ac3_dec.h"

using namespace ac3t;

namespace {

struct enc_run {
  std::vector<uint8_t> stream;              // stream byte order
  std::vector<uint8_t> memory;              // as the core left it in memory (swap switch applied)
  std::vector<std::vector<uint8_t>> frames;
  std::vector<int16_t> status;
  std::vector<ac3enc_frame_report> reports;
  std::vector<ac3enc_frame_trace> traces;
};

uint8_t* enc_work() {
  alignas(8) static uint8_t area[kCodecSharedWorkBytes];
  return area;
}

// Encodes interleaved stereo Q31 input (left, right) frame by frame through command 17.
enc_run encode(const std::vector<int32_t>& lr, int acmod, int fscod, int frmsizecod, bool drc = false,
               bool drc2 = false, bool swap = true, bool reset = true) {
  enc_run r;
  ac3enc_result res{};
  if (!ac3_enc_bind_work(enc_work(), kAc3EncWorkBytes)) return r;
  if (reset) ac3_enc_lib_cmd(&res, AC3ENC_RESET, nullptr, 0);
  ac3_enc_set_byte_swap(swap);
  std::vector<uint16_t> out(1920);
  const uint16_t strides[6] = {2, 2, 2, 2, 2, 2}, zero[6] = {};
  const size_t frames = lr.size() / 2 / 1536;
  for (size_t f = 0; f < frames; ++f) {
    const int32_t* base = lr.data() + f * 1536 * 2;
    const int32_t* in[6] = {base, base, base + 1, base, base, base};
    ac3enc_cmd_param p{10, in, strides, zero,
                       static_cast<uint16_t>((fscod << 12) | (drc << 11) | (drc2 << 10) | acmod),
                       out.data(), 0, static_cast<uint16_t>(frmsizecod << 8), 0, nullptr};
    ac3_enc_lib_cmd(&res, AC3ENC_ENCODE, &p, 0);
    r.status.push_back(res.status);
    const auto* rep = static_cast<const ac3enc_frame_report*>(res.report);
    r.reports.push_back(*rep);
    r.traces.push_back(ac3_enc_trace());
    if (res.status != 0) continue;
    std::vector<uint8_t> fr;
    for (int i = 0; i < rep->frame_words; ++i) {
      uint8_t b[2];
      std::memcpy(b, &out[i], 2);
      r.memory.push_back(b[0]);
      r.memory.push_back(b[1]);
      // Stream byte order in memory when swapped (little-endian host), else word order.
      if (swap) { fr.push_back(b[0]); fr.push_back(b[1]); }
      else { fr.push_back(static_cast<uint8_t>(out[i] >> 8)); fr.push_back(static_cast<uint8_t>(out[i])); }
    }
    r.stream.insert(r.stream.end(), fr.begin(), fr.end());
    r.frames.push_back(std::move(fr));
  }
  return r;
}

std::vector<int32_t> test_signal(int rate, double secs, int kind) {
  const size_t n = static_cast<size_t>(rate * secs) / 1536 * 1536;
  std::vector<int32_t> v(2 * n);
  uint32_t seed = 7;
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    double l = 0, r = 0;
    if (kind == 0) { l = 0.4 * std::sin(2 * M_PI * 440 * t) + 0.1 * std::sin(2 * M_PI * 3100 * t); r = 0.3 * std::sin(2 * M_PI * 660 * t); }
    if (kind == 1) { seed = seed * 1664525u + 1013904223u; l = ((seed >> 8) / double(1 << 24) - 0.5) * 0.5; r = 0.5 * l + 0.2 * std::sin(2 * M_PI * 1000 * t); }
    if (kind == 2) { const double f = 100 + 8000 * t / secs; l = r = 0.3 * std::sin(2 * M_PI * f * t); }
    if (kind == 3) { l = r = (i % 4000 == 3000) ? 0.9 : 0.0; }   // clicks after silence
    v[2 * i] = static_cast<int32_t>(l * 2147483647.0);
    v[2 * i + 1] = static_cast<int32_t>(r * 2147483647.0);
  }
  return v;
}

}  // namespace

TEST(Ac3Encode, Smoke) {
  const auto in = test_signal(48000, 0.5, 0);
  auto r = encode(in, 2, 0, 20);
  ASSERT_FALSE(r.status.empty());
  for (auto s : r.status) EXPECT_EQ(s, 0) << ac3_enc_check_text();
  const std::string path = tmp_dir() + "/enc_smoke.ac3";
  write_file(path, r.stream);
  EXPECT_EQ(run("ffmpeg -v error -err_detect crccheck+explode -i " + path + " -f null - 2>" + path + ".log"), 0);
  const auto log = read_file(path + ".log");
  EXPECT_TRUE(log.empty()) << std::string(log.begin(), log.end());
  drive_opts o;
  o.output_mode = 2;
  o.lfe_out = 0;
  auto d = drive(r.frames, o);
  EXPECT_EQ(d.fatal, 0u);
  EXPECT_EQ(d.warning, 0u);
}

namespace {

// Bitwise CRC-16 (x^16 + x^15 + x^2 + 1) over bytes: independent of the library's table.
uint16_t crc_bitwise(const uint8_t* p, size_t n) {
  uint16_t r = 0;
  for (size_t i = 0; i < n; ++i) {
    r ^= static_cast<uint16_t>(p[i] << 8);
    for (int k = 0; k < 8; ++k) r = static_cast<uint16_t>((r & 0x8000) ? (r << 1) ^ 0x8005 : r << 1);
  }
  return r;
}

int frame_words(int fscod, int frmsizecod) {
  static const int kb[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
  const int k = kb[frmsizecod / 2];
  return fscod == 0 ? 2 * k : fscod == 2 ? 3 * k : k * 96000 / 44100 + (frmsizecod & 1);
}

struct cfg { int acmod, fscod, frmsizecod; bool drc, swap; };

std::vector<cfg> admitted_configs() {
  std::vector<cfg> v;
  int n = 0;
  for (int fscod = 0; fscod < 3; ++fscod)
    for (int acmod = 0; acmod < 3; ++acmod)
      for (int ri = 0; ri < 19; ++ri) {
        const bool mono = acmod == 1;
        const bool ok = mono ? (ri >= 4 && ri <= 12) : (ri >= 8 && ri <= 15);
        if (!ok) continue;
        for (int odd = 0; odd < (fscod == 1 ? 2 : 1); ++odd, ++n)
          v.push_back({acmod, fscod, 2 * ri + odd, (n & 1) != 0, (n & 2) == 0});
      }
  return v;
}

}  // namespace

// Every admitted configuration: ffmpeg (CRC checks, errors fatal) decodes silently, liba52 takes
// every frame, the decoder core raises nothing, lengths are A/52's and both CRCs check.
TEST(Ac3Encode, EveryAdmittedConfigurationDecodes) {
  const auto cfgs = admitted_configs();
  EXPECT_EQ(cfgs.size(), 100u);
  std::vector<uint8_t> by_rate[6];
  int idx = 0;
  for (const auto& c : cfgs) {
    SCOPED_TRACE("acmod " + std::to_string(c.acmod) + " fscod " + std::to_string(c.fscod) + " frmsizecod " +
                 std::to_string(c.frmsizecod));
    static const int rates[3] = {48000, 44100, 32000};
    const auto in = test_signal(rates[c.fscod], 3 * 1536.0 / rates[c.fscod] + 1e-6, idx % 3);
    auto r = encode(in, c.acmod, c.fscod, c.frmsizecod, c.drc, c.drc, c.swap);
    ASSERT_EQ(r.frames.size(), 3u) << ac3_enc_check_text();
    const int w = frame_words(c.fscod, c.frmsizecod);
    for (const auto& f : r.frames) {
      ASSERT_EQ(f.size(), 2u * w);
      EXPECT_EQ(f[0], 0x0B);
      EXPECT_EQ(f[1], 0x77);
      const size_t n58 = 2 * (w / 2 + w / 8);
      EXPECT_EQ(crc_bitwise(f.data() + 2, n58 - 2), 0);
      EXPECT_EQ(crc_bitwise(f.data() + 2, f.size() - 2), 0);
    }
    const auto a52 = a52_decode(r.frames, A52_STEREO);
    EXPECT_EQ(a52[0].size(), 3u * 1536);
    drive_opts o;
    o.output_mode = 2;
    o.lfe_out = 0;
    auto d = drive(r.frames, o);
    EXPECT_EQ(d.fatal, 0u);
    EXPECT_EQ(d.warning, 0u);
    // ffmpeg reads both byte orders: it gets the frames as the core left them in memory.
    auto& file = by_rate[2 * c.fscod + (c.swap ? 1 : 0)];
    file.insert(file.end(), r.memory.begin(), r.memory.end());
    ++idx;
  }
  // One file per sample rate and byte order: ffmpeg follows the changes of mode and rate from
  // frame to frame.
  std::string list;
  for (int f = 0; f < 6; ++f) {
    const std::string path = tmp_dir() + "/cfg" + std::to_string(f) + ".ac3";
    write_file(path, by_rate[f]);
    list += " " + path;
  }
  const std::string log = tmp_dir() + "/cfg.log";
  run("for f in" + list + "; do ffmpeg -v error -err_detect crccheck+explode -f ac3 -i $f -f null - ; done 2>" + log);
  const auto text = read_file(log);
  EXPECT_TRUE(text.empty()) << std::string(text.begin(), text.end());
}

TEST(Ac3Encode, RefusalsAndReport) {
  struct rcase { const char* name; int acmod, fscod, frmsizecod; int16_t want; };
  const rcase cases[] = {
      {"2/0 at 64", 2, 0, 8, 3},    {"2/0 at 112", 2, 0, 14, 3}, {"1+1 at 96", 0, 1, 12, 3},
      {"mono at 320", 1, 0, 26, 3}, {"mono at 448", 1, 2, 30, 3}, {"2/0 at 32", 2, 0, 0, 3},
      {"2/0 at 56", 2, 0, 7, 3},    {"2/0 at 512", 2, 0, 32, 3}, {"mono at 640", 1, 0, 37, 3},
      {"acmod 3", 3, 0, 20, 2},     {"acmod 3 fscod 3", 3, 3, 20, 2}, {"fscod 3", 2, 3, 20, 4},
      {"frmsizecod 40", 2, 0, 40, 3}, {"frmsizecod 63", 1, 0, 63, 3},
  };
  const auto in = test_signal(48000, 1536.0 / 48000 + 1e-6, 0);
  for (const auto& c : cases) {
    auto r = encode(in, c.acmod, c.fscod, c.frmsizecod);
    ASSERT_EQ(r.status.size(), 1u);
    EXPECT_EQ(r.status[0], c.want) << c.name;
    EXPECT_EQ(r.reports[0].frame_words, 0) << c.name;
    EXPECT_TRUE(r.frames.empty());
    if (c.want != 3 || c.frmsizecod >= 38) {
      EXPECT_EQ(r.reports[0].bw_index, 0) << c.name;
    }
  }
  // 48 kHz mono at 96 kbit/s: index 7.
  auto m = encode(in, 1, 0, 12);
  EXPECT_EQ(m.status[0], 0);
  EXPECT_EQ(m.reports[0].bw_index, 7);
  EXPECT_EQ(m.reports[0].frame_words, 192);
  // A status preset comes back with no frame; unknown commands give 0xFFFF twice.
  ac3enc_result res;
  std::vector<uint16_t> out(1920, 0xAAAA);
  const uint16_t strides[6] = {2, 2, 2, 2, 2, 2}, zero[6] = {};
  const int32_t* ins[6] = {in.data(), in.data(), in.data() + 1, in.data(), in.data(), in.data()};
  ac3enc_cmd_param p{10, ins, strides, zero, 2, out.data(), 0, 20 << 8, 0, nullptr};
  ac3_enc_lib_cmd(&res, AC3ENC_ENCODE | (7u << 16), &p, 0);
  EXPECT_EQ(res.status, 7);
  EXPECT_EQ(static_cast<const ac3enc_frame_report*>(res.report)->frame_words, 0);
  EXPECT_EQ(out[0], 0xAAAA);
  ac3_enc_lib_cmd(&res, 5, &p, 0);
  EXPECT_EQ(res.lib, 0xFFFF);
  EXPECT_EQ(static_cast<uint16_t>(res.status), 0xFFFF);
}

namespace {

// Best alignment of `test` against `ref` (lags 0..max_lag), returns the SNR and sets the level.
double aligned_snr(const std::vector<float>& ref, const std::vector<float>& test, int max_lag, double* level,
                   int* lag_out = nullptr) {
  double best = -1e9;
  const size_t skip = 3000;
  for (int lag = 0; lag <= max_lag; ++lag) {
    // Least-squares gain first: the level is judged on its own.
    double s = 0, t = 0, x = 0;
    for (size_t i = skip; i + lag < test.size() && i < ref.size() - 3000; ++i) {
      const double a = ref[i], b = test[i + lag];
      s += a * a;
      t += b * b;
      x += a * b;
    }
    const double gain = x / s;
    const double n = t - 2 * gain * x + gain * gain * s;
    const double snr = 10 * std::log10(gain * gain * s / std::max(n, 1e-30));
    if (snr > best) {
      best = snr;
      if (level) *level = std::sqrt(t / s);
      if (lag_out) *lag_out = lag;
    }
  }
  return best;
}

}  // namespace

// Decoded by liba52 and aligned, the output is 0.9995 of the input, and its SNR is no more than
// 3 dB below ffmpeg's ac3_fixed at the same rate (coupling off, cut off at the same bandwidth).
TEST(Ac3Encode, QualityAgainstAc3Fixed) {
  struct qcase { int kind, frmsizecod, cutoff; };
  const qcase cases[] = {{0, 20, 15844}, {2, 20, 15844}, {0, 30, 19781}};
  for (const auto& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind) + " frmsizecod " + std::to_string(c.frmsizecod));
    const auto in = test_signal(48000, 1.0, c.kind);
    auto r = encode(in, 2, 0, c.frmsizecod);
    const auto ours = a52_decode(r.frames, A52_STEREO);
    // The encoder's DC blocker is part of the signal path: judge against the input passed through
    // the same first-order filter (its phase shift alone would cap the SNR near 55 dB at 440 Hz).
    const auto ref = ac3sig::reference(in, 0, true), raw_ref = ac3sig::reference(in, 0, false);
    double level = 0;
    const double snr_ours = aligned_snr(ref, ours[0], 600, &level);
    EXPECT_NEAR(level, 0.9995, 0.002);
    // The peer: ffmpeg's ac3_fixed on the same samples.
    const std::string raw = tmp_dir() + "/q.raw", peer = tmp_dir() + "/q.ac3";
    std::vector<uint8_t> bytes(in.size() * 4);
    std::memcpy(bytes.data(), in.data(), bytes.size());
    write_file(raw, bytes);
    ASSERT_EQ(run("ffmpeg -y -v error -f s32le -ar 48000 -ac 2 -i " + raw + " -c:a ac3_fixed -b:a " +
                  std::to_string(ac3::kBitRateKbps[c.frmsizecod / 2]) + "k -channel_coupling 0 -cutoff " +
                  std::to_string(c.cutoff) + " " + peer), 0);
    const auto theirs = a52_decode(split_frames(read_file(peer)), A52_STEREO);
    double plevel = 0;
    const double snr_peer = aligned_snr(raw_ref, theirs[0], 600, &plevel);
    std::printf("ours %.1f dB (level %.5f), ac3_fixed %.1f dB\n", snr_ours, level, snr_peer);
    EXPECT_GE(snr_ours, snr_peer - 3.0);
  }
}

namespace {

// One signal coded by the core and by ffmpeg's ac3 encoder (its own choices, and at the core's
// bandwidth without coupling), decoded and aligned on the input.
struct peer_run {
  std::vector<std::vector<float>> raw, blocked;     // references per channel
  std::vector<std::vector<float>> core_ff, core_own; // the core's, decoded by ffmpeg and by ours
  std::vector<std::vector<float>> ff, ff_bw;        // ffmpeg's, decoded by liba52
  double cutoff_hz = 0;
  size_t from = 1536, to = 0;                       // the judged part
};

peer_run code_against_ffmpeg(ac3sig::kind kind, int rate, int acmod, int frmsizecod, double secs) {
  peer_run pr;
  const int fscod = rate == 48000 ? 0 : 1, nch = acmod == 1 ? 1 : 2;
  const size_t n = static_cast<size_t>(rate * secs) / 1536 * 1536;
  const auto sig = ac3sig::make(kind, rate, n);
  const auto lr = ac3sig::q31(sig, nch == 1);
  for (int ch = 0; ch < nch; ++ch) {
    pr.raw.push_back(ac3sig::reference(lr, ch, false));
    pr.blocked.push_back(ac3sig::reference(lr, ch, true));
  }
  const auto r = encode(lr, acmod, fscod, frmsizecod);
  const int endmant = 12 * r.reports.at(0).bw_index + 73;
  pr.cutoff_hz = endmant * rate / 512.0;
  const std::string tag = tmp_dir() + "/peer_" + std::to_string(kind) + "_" + std::to_string(rate) +
                          "_" + std::to_string(acmod);
  write_file(tag + "_core.ac3", r.stream);
  write_file(tag + ".raw", ac3sig::s32le(lr, nch));
  // One ffmpeg run codes the input twice and decodes the core's stream (dynamic range off).
  const std::string enc = " -c:a ac3 -b:a " + std::to_string(ac3::kBitRateKbps[frmsizecod / 2]) + "k ";
  EXPECT_EQ(run("ffmpeg -y -v error -f s32le -ar " + std::to_string(rate) + " -ac " + std::to_string(nch) +
                " -i " + tag + ".raw -drc_scale 0 -i " + tag + "_core.ac3 -map 0:a" + enc + tag +
                "_ff.ac3 -map 0:a" + enc + "-channel_coupling 0 -cutoff " +
                std::to_string(static_cast<int>(std::ceil(pr.cutoff_hz)) + 1) + " " + tag +
                "_ffbw.ac3 -map 1:a -f f32le " + tag + "_core.f32"),
            0);
  drive_opts o;
  o.output_mode = acmod;
  o.lfe_out = 0;
  const auto own = drive(r.frames, o);
  EXPECT_EQ(own.fatal, 0u);
  const auto core_bytes = read_file(tag + "_core.f32");
  std::vector<float> core_ff(core_bytes.size() / 4);
  std::memcpy(core_ff.data(), core_bytes.data(), core_ff.size() * 4);
  // ffmpeg's streams decoded by liba52.
  const int mode = nch == 1 ? A52_MONO : A52_STEREO;
  const auto ff = a52_decode(split_frames(read_file(tag + "_ff.ac3")), mode),
             ff_bw = a52_decode(split_frames(read_file(tag + "_ffbw.ac3")), mode);
  pr.to = n;
  auto aligned = [&](const std::vector<float>& ref, const std::vector<float>& test) {
    int lag = 0;
    auto a = nmr::align(ref, test, 700, &lag);
    pr.to = std::min(pr.to, n - static_cast<size_t>(lag) - 256);
    return a;
  };
  for (int ch = 0; ch < nch; ++ch) {
    pr.core_ff.push_back(aligned(pr.blocked[ch], channel(core_ff, nch, ch)));
    pr.core_own.push_back(aligned(pr.blocked[ch], own.slots[nch == 1 ? 1 : 2 * ch]));
    const int slot = nch == 1 ? 1 : 2 * ch;
    pr.ff.push_back(aligned(pr.raw[ch], ff[slot]));
    pr.ff_bw.push_back(aligned(pr.raw[ch], ff_bw[slot]));
  }
  return pr;
}

// SNR over every channel of the samples [from, to) that `keep` admits.
double snr_where(const std::vector<std::vector<float>>& ref, const std::vector<std::vector<float>>& test,
                 size_t from, size_t to, const std::function<bool(size_t)>& keep) {
  double s = 0, e = 0;
  for (size_t c = 0; c < ref.size(); ++c)
    for (size_t i = from; i < to; ++i) {
      if (!keep(i)) continue;
      s += double(ref[c][i]) * ref[c][i];
      const double d = double(ref[c][i]) - test[c][i];
      e += d * d;
    }
  return 10 * std::log10(s / std::max(e, 1e-30));
}

}  // namespace

// An exponential sweep from 20 Hz to 0.45 fs: the core's SNR, decoded by ffmpeg and by the
// project's decoder, is ffmpeg's ac3 encoder's at the core's bandwidth within 0.5 dB, and the
// whole of it is the band table's cut-off: the SNR the sweep's time above the cut-off leaves,
// within 1 dB. Below the cut-off the core is within 3 dB of ffmpeg's own choices.
TEST(Ac3Quality, SweepIsFfmpegsAtTheSameBandwidth) {
  struct qcase { int rate, acmod, frmsizecod; };
  for (const auto& c : {qcase{44100, 2, 20}, qcase{48000, 1, 12}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz acmod " + std::to_string(c.acmod));
    const auto pr = code_against_ffmpeg(ac3sig::sweep, c.rate, c.acmod, c.frmsizecod, 2.0);
    const size_t n = pr.raw[0].size();
    auto all = [](size_t) { return true; };
    const double core_ff = snr_where(pr.blocked, pr.core_ff, pr.from, pr.to, all),
                 core_own = snr_where(pr.blocked, pr.core_own, pr.from, pr.to, all),
                 ff_bw = snr_where(pr.raw, pr.ff_bw, pr.from, pr.to, all);
    // The part of the judged sweep above the cut-off, all lost: its share of the energy.
    size_t above = 0;
    for (size_t i = pr.from; i < pr.to; ++i) above += ac3sig::sweep_hz(c.rate, i, n) > pr.cutoff_hz;
    const double cut_snr = -10 * std::log10(double(above) / double(pr.to - pr.from));
    auto in_band = [&](size_t i) { return ac3sig::sweep_hz(c.rate, i, n) < 0.9 * pr.cutoff_hz; };
    const double core_in = snr_where(pr.blocked, pr.core_ff, pr.from, pr.to, in_band),
                 ff_in = snr_where(pr.raw, pr.ff, pr.from, pr.to, in_band);
    std::printf("cut-off %.0f Hz: core %.2f dB (ours %.2f), ffmpeg at that bandwidth %.2f, band limit "
                "%.2f; below the cut-off core %.1f, ffmpeg %.1f\n",
                pr.cutoff_hz, core_ff, core_own, ff_bw, cut_snr, core_in, ff_in);
    EXPECT_NEAR(core_ff, ff_bw, 0.5);
    EXPECT_NEAR(core_own, core_ff, 0.1);
    EXPECT_NEAR(core_ff, cut_snr, 1.0);
    EXPECT_GE(core_in, ff_in - 3.0);
  }
}

// Castanets: short blocks keep the coding error before each stroke lower than ffmpeg's ac3
// encoder does (which codes long blocks only), at its own bandwidth and at the core's.
TEST(Ac3Quality, CastanetsPreEchoBelowFfmpegs) {
  struct qcase { int rate, acmod, frmsizecod; };
  for (const auto& c : {qcase{48000, 2, 20}, qcase{48000, 1, 12}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz acmod " + std::to_string(c.acmod));
    const auto pr = code_against_ffmpeg(ac3sig::castanets, c.rate, c.acmod, c.frmsizecod, 2.0);
    const auto attacks = ac3sig::make(ac3sig::castanets, c.rate, pr.raw[0].size()).attacks;
    const double core_ff = ac3sig::pre_echo_db(pr.blocked, pr.core_ff, attacks, c.rate, pr.from, pr.to),
                 core_own = ac3sig::pre_echo_db(pr.blocked, pr.core_own, attacks, c.rate, pr.from, pr.to),
                 ff = ac3sig::pre_echo_db(pr.raw, pr.ff, attacks, c.rate, pr.from, pr.to),
                 ff_bw = ac3sig::pre_echo_db(pr.raw, pr.ff_bw, attacks, c.rate, pr.from, pr.to);
    std::printf("pre-echo: core %.1f dB (ours %.1f), ffmpeg %.1f, ffmpeg at the core's bandwidth %.1f\n",
                core_ff, core_own, ff, ff_bw);
    EXPECT_LE(core_ff, ff_bw - 1.5);
    EXPECT_LE(core_own, ff_bw - 1.5);
    EXPECT_LE(core_ff, ff - 5.0);
  }
}

namespace {

std::vector<int32_t> frames_of(int nframes, const std::function<double(size_t, int)>& f) {
  std::vector<int32_t> v(2 * 1536 * static_cast<size_t>(nframes));
  for (size_t i = 0; i < v.size() / 2; ++i)
    for (int c = 0; c < 2; ++c) v[2 * i + c] = static_cast<int32_t>(std::clamp(f(i, c), -1.0, 0.9999999) * 2147483648.0);
  return v;
}

}  // namespace

TEST(Ac3Analysis, TransientsGainRangeAndExponentSets) {
  // DC decays and never switches.
  // (The onset from the reset's silence is a step; from then on the constant only decays.)
  std::vector<int16_t> peaks;
  std::vector<ac3enc_frame_trace> dct;
  for (int f = 0; f < 4; ++f) {
    auto dc = encode(frames_of(1, [](size_t, int) { return 0.5; }), 2, 0, 20, false, false, true, f == 0);
    peaks.push_back(dc.reports[0].peaks[0]);
    dct.push_back(dc.traces[0]);
  }
  for (int f = 0; f < 4; ++f)
    for (int b = (f == 0 ? 1 : 0); b < 6; ++b) EXPECT_EQ(dct[f].blksw[b][0], 0) << f << " " << b;
  for (int f = 1; f < 4; ++f) EXPECT_LT(peaks[f], peaks[f - 1]);
  // Silence never switches, gainrng stays 0..3 (3 for silence).
  auto sil = encode(frames_of(2, [](size_t, int) { return 0.0; }), 2, 0, 20);
  for (const auto& t : sil.traces)
    for (int b = 0; b < 6; ++b) {
      EXPECT_EQ(t.blksw[b][0], 0);
      EXPECT_LE(t.gainrng[b][0], 3);
    }
  // A click in the last 64 samples of block 3 of the second frame, after quiet: blksw in that
  // block, the next block loses its no-transient flag; new exponents in 0, 3 and 4 only.
  auto click = encode(frames_of(2, [](size_t i, int c) {
                        return c == 0 && i == 1536 + 3 * 256 + 230 ? 0.9 : 0.0001 * std::sin(i * 0.1);
                      }), 2, 0, 20);
  ASSERT_EQ(click.traces.size(), 2u);
  const auto& t = click.traces[1];
  EXPECT_EQ(t.blksw[3][0], 1);
  EXPECT_EQ(t.notransient[4][0], 0);
  for (int b = 0; b < 6; ++b) EXPECT_EQ(t.chexpstr[b][0] != 0, b == 0 || b == 3 || b == 4) << b;
  // A full-scale peak gives gainrng 0.
  EXPECT_EQ(t.gainrng[3][0], 0);
  // Steady tones keep one exponent set per channel.
  auto steady = encode(test_signal(48000, 3 * 1536 / 48000.0 + 1e-6, 0), 2, 0, 20);
  const auto& s = steady.traces[2];
  EXPECT_NE(s.chexpstr[0][0], 0);
  for (int b = 1; b < 6; ++b) EXPECT_EQ(s.chexpstr[b][0], 0) << b;
  // The search's second trial is -112 or 16.
  for (const auto& tr : steady.traces) {
    ASSERT_GE(tr.ntrials, 2);
    EXPECT_EQ(tr.trials[0], -48);
    EXPECT_TRUE(tr.trials[1] == -112 || tr.trials[1] == 16) << tr.trials[1];
  }
  // The decoder core plays the short blocks without a fatal or warning bit.
  drive_opts o;
  o.output_mode = 2;
  o.lfe_out = 0;
  auto d = drive(click.frames, o);
  EXPECT_EQ(d.fatal, 0u);
  EXPECT_EQ(d.warning, 0u);
}

// Rematrixing compares the four band measures on one scale: a band is rematrixed when its half
// sum or half difference is clearly quieter than both channels. With the right channel 0.6 of
// the left, the half difference lies 6.6 dB under the right channel, so every band is
// rematrixed; independent channels and a right channel of opposite sign but other level are not
// rematrixed in their difference, and L = R is.
TEST(Ac3Rematrix, BandsWithAQuietHalfSumOrDifference) {
  struct rcase {
    const char* name;
    double right, independent;
    int want;
  };
  const rcase cases[] = {{"R = 0.6 L", 0.6, 0, 1},
                         {"R = L", 1.0, 0, 1},
                         {"independent", 0, 1, 0},
                         {"R = -0.25 L", -0.25, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t seed = 3, seed2 = 9;
    auto in = frames_of(3, [&](size_t, int ch) {
      seed = ch == 0 ? seed * 1664525u + 1013904223u : seed;
      seed2 = ch == 1 ? seed2 * 1664525u + 1013904223u : seed2;
      const double l = ((seed >> 8) / double(1 << 24) - 0.5) * 0.6;
      const double other = ((seed2 >> 8) / double(1 << 24) - 0.5) * 0.6;
      return ch == 0 ? l : c.right * l + c.independent * other;
    });
    auto r = encode(in, 2, 0, 20);
    ASSERT_EQ(r.traces.size(), 3u);
    int flagged = 0;
    for (int f = 1; f < 3; ++f)
      for (int b = 0; b < 6; ++b)
        for (int k = 0; k < 4; ++k) flagged += r.traces[f].rematflg[b][k];
    EXPECT_EQ(flagged, c.want * 2 * 6 * 4);
  }
}

// A downmix of channels with different block types (clicks in the left channel only switch it
// to short blocks) and with the same ones (clicks in both) plays as the mix of the decoded
// channels, against the decoder's own two-channel output and liba52's decoding.
TEST(Ac3Encode, DownmixAcrossBlockTypes) {
  for (int both = 0; both < 2; ++both) {
    SCOPED_TRACE(both ? "short blocks in both channels" : "short blocks in the left channel");
    auto in = frames_of(6, [&](size_t i, int c) {
      const double tone = 0.01 * std::sin(i * (c ? 0.031 : 0.057));
      return (c == 0 || both) && i % 2300 == 1700 ? 0.9 : tone;
    });
    auto r = encode(in, 2, 0, 20);
    int left_only = 0, together = 0;
    for (const auto& t : r.traces)
      for (int b = 0; b < 6; ++b) {
        left_only += t.blksw[b][0] && !t.blksw[b][1];
        together += t.blksw[b][0] && t.blksw[b][1];
      }
    EXPECT_GT(both ? together : left_only, 0);
    drive_opts two;
    two.output_mode = 2;
    two.lfe_out = 0;
    const auto d2 = drive(r.frames, two);
    drive_opts one = two;
    one.output_mode = 1;
    const auto d1 = drive(r.frames, one);
    EXPECT_EQ(d1.fatal, 0u);
    std::vector<float> want(d2.slots[0].size());
    for (size_t i = 0; i < want.size(); ++i) want[i] = 0.5f * (d2.slots[0][i] + d2.slots[2][i]);
    EXPECT_GE(snr_db(want, d1.slots[1]), 60.0);
    // liba52 (the same dither as the core's; ffmpeg's differs, and the quiet tones lie near it).
    const auto a52 = a52_decode(r.frames, A52_STEREO);
    EXPECT_GE(snr_db(a52[0], d2.slots[0]), 45.0);
    EXPECT_GE(snr_db(a52[2], d2.slots[2]), 45.0);
    std::vector<float> a52mix(a52[0].size());
    for (size_t i = 0; i < a52mix.size(); ++i) a52mix[i] = 0.5f * (a52[0][i] + a52[2][i]);
    EXPECT_GE(snr_db(a52mix, d1.slots[1]), 45.0);
  }
}

TEST(Ac3DynamicRange, SilenceLoudnessAndCompr) {
  // Silence keeps dynrng and dynrnge 0; no gain gives compr 226.
  auto sil = encode(frames_of(2, [](size_t, int) { return 0.0; }), 1, 0, 12, true);
  for (const auto& t : sil.traces) {
    for (int b = 0; b < 6; ++b) {
      EXPECT_EQ(t.dynrng[b], 0);
      EXPECT_EQ(t.dynrnge[b], 0);
    }
    EXPECT_EQ(t.compr, 226);
  }
  auto off = encode(frames_of(1, [](size_t i, int) { return 0.5 * std::sin(i * 0.05); }), 1, 0, 12, false);
  EXPECT_EQ(off.traces[0].compr, 226);
  // A loud signal settles at 0x80 and liba52, applying dynrng, plays it 24.08 dB lower.
  auto loud = encode(frames_of(40, [](size_t i, int) { return (i / 40) % 2 ? 0.99 : -0.99; }), 1, 0, 12, true);
  EXPECT_EQ(loud.traces.back().dynrng[5], 0x80);
  const auto plain = a52_decode(loud.frames, A52_MONO, true, false);
  const auto drc = a52_decode(loud.frames, A52_MONO, true, true);
  const size_t from = plain[1].size() - 1536 * 3;
  double e1 = 0, e2 = 0;
  for (size_t i = from; i < plain[1].size(); ++i) { e1 += plain[1][i] * plain[1][i]; e2 += drc[1][i] * drc[1][i]; }
  EXPECT_NEAR(10 * std::log10(e1 / e2), 24.08, 0.1);
}

// Streams no peer encoder makes, through the decoder core against ffmpeg and liba52: 1+1 in each
// dual-mono mode, short blocks, dynamic-range words in each compression mode, skip fields.
TEST(Ac3Encode, DecoderCasesAgainstPeers) {
  const auto tones = test_signal(48000, 8 * 1536 / 48000.0 + 1e-6, 0);
  auto dual = encode(tones, 0, 0, 20, true, true);
  const std::string path = tmp_dir() + "/dual.ac3";
  write_file(path, dual.stream);
  const auto ff = ffmpeg_decode(path);   // ffmpeg gives both programmes as two channels
  for (int dm = 0; dm < 4; ++dm) {
    SCOPED_TRACE("dual mono " + std::to_string(dm));
    drive_opts o;
    o.output_mode = 2;
    o.lfe_out = 0;
    o.dual_mono = dm;
    o.cut = o.boost = 0;   // dynamic range off, as the peers here
    auto d = drive(dual.frames, o);
    EXPECT_EQ(d.fatal, 0u);
    EXPECT_EQ(d.warning, 0u);
    const auto c1 = channel(ff, 2, 0), c2 = channel(ff, 2, 1);
    std::vector<float> wl(c1.size()), wr(c1.size());
    for (size_t i = 0; i < c1.size(); ++i) {
      const float a = c1[i], b = c2[i];
      wl[i] = dm == 0 ? a : dm == 1 ? 0.5f * a : dm == 2 ? 0.5f * b : 0.5f * (a + b);
      wr[i] = dm == 0 ? b : dm == 1 ? 0.5f * a : dm == 2 ? 0.5f * b : 0.5f * (a + b);
    }
    EXPECT_GE(snr_db(wl, d.slots[0]), 60.0);
    EXPECT_GE(snr_db(wr, d.slots[2]), 60.0);
    const auto a52 = a52_decode(dual.frames, A52_CHANNEL);
    if (dm == 0) {
      EXPECT_GE(snr_db(a52[0], d.slots[0]), 60.0);
      EXPECT_GE(snr_db(a52[2], d.slots[2]), 60.0);
    }
  }
  // Short blocks and skip fields (the encoder spreads spare bits as skip fields) in 2/0.
  auto clicks = encode(test_signal(48000, 8 * 1536 / 48000.0 + 1e-6, 3), 2, 0, 30);
  bool any_skip = false, any_short = false;
  for (const auto& t : clicks.traces)
    for (int b = 0; b < 6; ++b) { any_skip |= t.skiple[b] != 0; any_short |= t.blksw[b][0] != 0; }
  EXPECT_TRUE(any_skip);
  EXPECT_TRUE(any_short);
  const std::string cpath = tmp_dir() + "/clicks.ac3";
  write_file(cpath, clicks.stream);
  const auto cff = ffmpeg_decode(cpath);
  const auto ca52 = a52_decode(clicks.frames, A52_STEREO);
  drive_opts o;
  o.output_mode = 2;
  o.lfe_out = 0;
  auto d = drive(clicks.frames, o);
  EXPECT_EQ(d.fatal, 0u);
  EXPECT_EQ(d.warning, 0u);
  const double peers = snr_db(channel(cff, 2, 0), ca52[0]);
  EXPECT_GE(snr_db(channel(cff, 2, 0), d.slots[0]), std::min(peers, 90.0) - 3.0);
  EXPECT_GE(snr_db(ca52[0], d.slots[0]), std::min(peers, 90.0) - 3.0);
  // Dynamic-range words in each compression mode: a loud mono stream settles at dynrng 0x80.
  auto loud = encode(frames_of(30, [](size_t i, int) { return (i / 40) % 2 ? 0.99 : -0.99; }), 1, 0, 12, true);
  const auto a52_drc = a52_decode(loud.frames, A52_MONO, true, true);
  struct mcase { int mode; int32_t cut; double want_db; };
  // Line mode with full cut applies the word (-24.08 dB, as liba52); custom mode 0 with cut 0
  // ignores it; RF mode takes +11 dB + compr (162 here) instead, added in the gain words' form
  // (exponent and linear mantissa): 0x0EAA8000 - 0x2F000000 gives 0.979 x 2^-4, -24.27 dB.
  const mcase modes[] = {{2, 0x7FFFFFFF, -24.08}, {0, 0, 0.0}, {1, 0x7FFFFFFF, -24.08}, {3, 0x7FFFFFFF, -24.27}};
  const auto plain = a52_decode(loud.frames, A52_MONO);
  for (const auto& m : modes) {
    drive_opts om;
    om.output_mode = 1;
    om.lfe_out = 0;
    om.comp_mode = m.mode;
    om.cut = om.boost = m.cut;
    auto dm = drive(loud.frames, om);
    const size_t from = plain[1].size() - 1536 * 2;
    double e1 = 0, e2 = 0;
    for (size_t i = from; i < plain[1].size(); ++i) { e1 += plain[1][i] * plain[1][i]; e2 += dm.slots[1][i] * dm.slots[1][i]; }
    EXPECT_NEAR(10 * std::log10(e2 / e1), m.want_db, 0.2) << "mode " << m.mode;
  }
  double e1 = 0, e2 = 0;
  drive_opts ol;
  ol.output_mode = 1;
  ol.lfe_out = 0;
  auto dl = drive(loud.frames, ol);
  const size_t from = a52_drc[1].size() - 1536 * 2;
  for (size_t i = from; i < a52_drc[1].size(); ++i) { e1 += a52_drc[1][i] * a52_drc[1][i]; e2 += dl.slots[1][i] * dl.slots[1][i]; }
  EXPECT_NEAR(10 * std::log10(e2 / e1), 0.0, 0.2);
}

TEST(Ac3Analysis, ForwardThenInverseGivesTheInputLevel) {
  for (int sb = 0; sb < 2; ++sb) {
    SCOPED_TRACE(sb ? "short" : "long");
    std::vector<double> x(256 * 9);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.3 * std::sin(i * 0.05) + 0.1 * std::sin(i * 0.71);
    std::array<int32_t, 256> prev{}, cur{}, coef{}, v{};
    std::array<int32_t, 128> ov{};
    double num = 0, den = 0, err = 0;
    const double k = 0x3FF80000 / 2147483648.0;   // the DC blocker's factor
    for (int b = 0; b < 8; ++b) {
      for (int i = 0; i < 256; ++i) cur[i] = static_cast<int32_t>(std::lround(x[256 * b + i] * k * 2147483648.0));
      ac3_enc_forward_transform(prev.data(), cur.data(), sb != 0, coef.data());
      ac3_dec_inverse_transform(coef.data(), sb != 0, v.data());
      const auto& w = ac3::kWindow;
      auto o = [](int64_t q) { return std::clamp<int64_t>(q >> 28, INT32_MIN, INT32_MAX) / 2147483648.0; };
      for (int n = 0; n < 64 && b > 0; ++n) {
        const double out[4] = {o(-int64_t{v[64 + n]} * w[2 * n] - int64_t{ov[n]} * w[255 - 2 * n]),
                               o(int64_t{v[63 - n]} * w[2 * n + 1] + int64_t{ov[127 - n]} * w[254 - 2 * n]),
                               o(-int64_t{v[n]} * w[128 + 2 * n] + int64_t{ov[64 + n]} * w[127 - 2 * n]),
                               o(int64_t{v[127 - n]} * w[129 + 2 * n] - int64_t{ov[63 - n]} * w[126 - 2 * n])};
        const int idx[4] = {2 * n, 2 * n + 1, 128 + 2 * n, 129 + 2 * n};
        for (int j = 0; j < 4; ++j) {
          const double in = x[256 * (b - 1) + idx[j]];
          num += out[j] * in;
          den += in * in;
          err += (out[j] - in * 0.999512) * (out[j] - in * 0.999512);
        }
      }
      for (int i = 0; i < 128; ++i) ov[i] = v[128 + i];
      prev = cur;
    }
    EXPECT_NEAR(num / den, 0.999512, 1e-5);
    EXPECT_GT(10 * std::log10(den / err), 100.0);
  }
}

// The transform's coefficients are pinned to the portable code's, bit for bit, whichever version
// the host runs (the vector one on AVX2 hosts): 4,000 long and short transforms from 1 to full
// scale in amplitude, a fifth of them at the rails, hashed.
TEST(Ac3Analysis, TransformValuesArePinnedBitForBit) {
  std::mt19937 rng(7);
  uint64_t h = 1469598103934665603ull;
  constexpr int64_t kAmp[] = {1, 300, 70000, 1 << 20, 1 << 26, 1 << 29, (1 << 30) - 1, INT32_MAX};
  std::array<int32_t, 256> prev{}, cur{}, coef{};
  for (int run = 0; run < 4000; ++run) {
    const int64_t a = kAmp[run % 8];
    for (int i = 0; i < 256; ++i) {
      const int64_t r =
          run % 5 == 4 ? ((rng() & 1) ? a : -a - 1) : int64_t(rng() % uint64_t(2 * a + 1)) - a;
      cur[i] = static_cast<int32_t>(std::clamp<int64_t>(r, INT32_MIN, INT32_MAX));
    }
    ac3_enc_forward_transform(prev.data(), cur.data(), run % 2 == 1, coef.data());
    for (int32_t c : coef) h = (h ^ static_cast<uint32_t>(c)) * 1099511628211ull;
    prev = cur;
  }
  EXPECT_EQ(h, 0x104f00f66064c845ull);
}

TEST(Ac3Mantissas, QuantiserCases) {
  EXPECT_EQ(ac3_enc_quantise(INT32_MAX, 15), 0x7FFF);
  EXPECT_EQ(ac3_enc_quantise(INT32_MIN, 15) & 0xFFFF, 0x8000);
  EXPECT_EQ(ac3_enc_quantise(INT32_MIN, 3), 0);
  EXPECT_EQ(ac3_enc_quantise(INT32_MAX - 10, 3), 6);
  EXPECT_EQ(ac3_enc_quantise(0, 1), 1);
  EXPECT_EQ(ac3_enc_quantise(0, 2), 2);
  EXPECT_EQ(ac3_enc_quantise(0, 4), 5);
  EXPECT_EQ(ac3_enc_quantise(0, 5), 7);
  EXPECT_EQ(ac3_enc_quantise(INT32_MAX, 5), 14);
  EXPECT_EQ(ac3_enc_quantise(0x40000000, 6), 8);   // 0.5 in 5 bits: 8/16
}

namespace {

int get_bits(const std::vector<uint8_t>& f, int pos, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) v = (v << 1) | ((f[(pos + i) / 8] >> (7 - (pos + i) % 8)) & 1);
  return v;
}
void set_bits(std::vector<uint8_t>& f, int pos, int n, int v) {
  for (int i = 0; i < n; ++i) {
    const int bit = (v >> (n - 1 - i)) & 1;
    uint8_t& b = f[(pos + i) / 8];
    const int sh = 7 - (pos + i) % 8;
    b = static_cast<uint8_t>((b & ~(1 << sh)) | (bit << sh));
  }
}

}  // namespace

// Hostile fields in block 0 of an otherwise good 2/0 frame, handed to command 3 with the error
// flag 0: the fatal bit is reported and the frame's blocks are damaged, never decoded.
TEST(Ac3Damage, HostileFieldsInBlockZero) {
  const auto in = test_signal(48000, 3 * 1536 / 48000.0 + 1e-6, 0);
  auto r = encode(in, 2, 0, 20);
  ASSERT_EQ(r.frames.size(), 3u);
  // 2/0 without dynamic range: the header is 75 bits; block 0 then holds blksw (2), dithflag (2),
  // dynrnge, cplstre, cplinu, rematstr and four flags, chexpstr (2 x 2), chbwcod (2 x 6), then
  // the first channel's absolute exponent and its first group.
  constexpr int kCplstre = 75 + 5, kCplinu = 81, kChbw0 = 91, kAbsExp0 = 103;
  ASSERT_EQ(get_bits(r.frames[1], kCplstre, 1), 1);
  ASSERT_EQ(get_bits(r.frames[1], kChbw0, 6), 32);
  struct hcase { const char* name; int pos, n, value; uint32_t fatal; };
  const hcase cases[] = {
      {"chbwcod 61", kChbw0, 6, 61, AC3DEC_F_CHBWCOD},
      {"chbwcod 62", kChbw0, 6, 62, AC3DEC_F_CHBWCOD},
      {"chbwcod 63", kChbw0, 6, 63, AC3DEC_F_CHBWCOD},
      {"no cplstre in block 0", kCplstre, 1, 0, AC3DEC_F_NO_CPLSTR},
      {"coupling ending before it starts", kCplinu, 12, 0b1'1'1'0'1111'0000, 0},
      {"exponents below 0", kAbsExp0, 11, 0, 0},
  };
  drive_opts o;
  o.output_mode = 2;
  o.lfe_out = 0;
  o.use_crc = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = r.frames[1];
    set_bits(f, c.pos, c.n, c.value);
    drive({r.frames[0]}, o);
    ac3_dec_clear_errors();
    auto d = drive({f}, o, false);
    if (c.fatal) {
      EXPECT_NE(d.fatal & c.fatal, 0u) << std::hex << d.fatal;
    }
    for (int b = 0; b < 6; ++b) EXPECT_EQ(d.status[b], 1) << b;
    EXPECT_NE(d.warning & AC3DEC_W_CONCEALED, 0u);
  }
  // A frame cut short and filled with noise.
  auto f = r.frames[1];
  uint32_t seed = 5;
  for (size_t i = f.size() / 3; i < f.size(); ++i) { seed = seed * 1103515245u + 12345u; f[i] = static_cast<uint8_t>(seed >> 16); }
  ac3_dec_clear_errors();
  auto d = drive({f}, o, false);
  int bad = 0;
  for (auto s : d.status) bad += s != 0;
  EXPECT_GT(bad, 0);
}

namespace {

// Test-side harness of the SIP test mode: builds request packets with their CRC and sends them
// through command 17.
struct sip_harness {
  std::vector<int32_t> input = test_signal(48000, 1536 / 48000.0 + 1e-6, 0);
  std::vector<uint16_t> out = std::vector<uint16_t>(1920);
  std::vector<uint16_t> reply = std::vector<uint16_t>(300);
  const uint16_t strides[6] = {2, 2, 2, 2, 2, 2};
  const uint16_t zero[6] = {};
  const int32_t* in[6];
  uint16_t mode = 2, frmsize = 20 << 8;
  sip_harness() {
    const int32_t* b = input.data();
    const int32_t* i6[6] = {b, b, b + 1, b, b, b};
    std::copy(i6, i6 + 6, in);
    ac3_enc_bind_work(enc_work(), kAc3EncWorkBytes);
  }
  static uint16_t crc(const std::vector<uint16_t>& w, size_t n) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < n; ++i) { bytes.push_back(static_cast<uint8_t>(w[i] >> 8)); bytes.push_back(static_cast<uint8_t>(w[i])); }
    return crc_bitwise(bytes.data(), bytes.size());
  }
  ac3enc_cmd_param param(const uint16_t* req) {
    return {10, in, strides, zero, mode, out.data(), 0, frmsize, reinterpret_cast<uintptr_t>(req), reply.data()};
  }
  int16_t send(std::vector<uint16_t> req, bool fix_crc = true) {
    req[0] = static_cast<uint16_t>(req.size());
    if (fix_crc) req.back() = crc(req, req.size() - 1);
    ac3enc_result res;
    auto p = param(req.data());
    ac3_enc_lib_cmd(&res, AC3ENC_ENCODE, &p, 0);
    return res.status;
  }
  // kind: 0 test, 2 write, 3 read
  std::vector<uint16_t> packet(int kind, int sel, int var, int size, int width, std::array<int, 3> idx,
                               std::array<int, 3> dim, int type, int items, const std::vector<uint16_t>& payload = {}) {
    std::vector<uint16_t> r = {0, static_cast<uint16_t>((kind << 14) | (sel << 7) | var), 0,
                               static_cast<uint16_t>(size), static_cast<uint16_t>(width)};
    for (int i : idx) r.push_back(static_cast<uint16_t>(i));
    for (int d : dim) r.push_back(static_cast<uint16_t>(d));
    r.push_back(static_cast<uint16_t>(type));
    r.push_back(static_cast<uint16_t>(items));
    r.insert(r.end(), payload.begin(), payload.end());
    r.push_back(0);
    return r;
  }
  // A normal frame through command 17 from the same record (test switch 0).
  int16_t frame() {
    ac3enc_result res;
    auto p = param(nullptr);
    p.test_switch = 0;
    ac3_enc_lib_cmd(&res, AC3ENC_ENCODE, &p, 0);
    return res.status;
  }
  int16_t run_test(int t) { return send(packet(0, t, 0, 0, 16, {0, 0, 0}, {1, 1, 1}, 0, 0)); }
  int16_t set(int var, uint16_t v) { return send(packet(2, 0, var, 1, 16, {0, 0, 0}, {1, 1, 1}, 0, 1, {v})); }
  // Reads `items` items of variable `var` from element (i5, i6, i7) of a [d8][d9][d10] view.
  std::vector<uint16_t> read(int var, std::array<int, 3> idx, std::array<int, 3> dim, int type, int width,
                             int items, int sub = 0) {
    send(packet(3, sub, var, var == 127 ? 9 : 1, width, idx, dim, type, items));
    if (reply[2] != 0) return {};
    return std::vector<uint16_t>(reply.begin() + 13, reply.begin() + reply[0] - 1);
  }
  // 32-bit items of a fraction read, one per pair of words.
  std::vector<int32_t> read32(int var, std::array<int, 3> idx, std::array<int, 3> dim, int items) {
    const auto w = read(var, idx, dim, 1, 32, items);
    std::vector<int32_t> v;
    for (size_t i = 0; i + 1 < w.size(); i += 2) v.push_back(static_cast<int32_t>((uint32_t{w[i]} << 16) | w[i + 1]));
    return v;
  }
  void use_input(std::vector<int32_t> lr) {
    input = std::move(lr);
    const int32_t* b = input.data();
    const int32_t* i6[6] = {b, b, b + 1, b, b, b};
    std::copy(i6, i6 + 6, in);
  }
  bool reply_crc_ok() const {
    std::vector<uint16_t> w(reply.begin(), reply.begin() + reply[0]);
    return crc(w, w.size() - 1) == w.back();
  }
};

}  // namespace

TEST(Ac3Sip, PacketsVariablesAndTests) {
  sip_harness h;
  // A normal frame, then variable 127 equals its report.
  auto fr = encode(h.input, 2, 0, 20, true);
  ASSERT_EQ(fr.status[0], 0);
  const auto rep = fr.reports[0];
  EXPECT_EQ(h.send(h.packet(3, 0, 127, 9, 16, {0, 0, 0}, {1, 1, 21}, 0, 21)), 0) << ac3_enc_check_text();
  ASSERT_EQ(h.reply[0], 35);
  EXPECT_EQ(h.reply[2], 0);
  EXPECT_TRUE(h.reply_crc_ok());
  const uint16_t* items = &h.reply[13];
  EXPECT_EQ(items[0], 8);
  EXPECT_EQ(items[1], rep.frame_words);
  EXPECT_EQ(items[3], rep.bw_index);
  EXPECT_EQ(items[5], rep.loudness);
  EXPECT_EQ(items[6], rep.gain);
  EXPECT_EQ(items[7], rep.compr);
  EXPECT_EQ(items[8], kAc3EncLibWord);
  EXPECT_EQ(items[9], 0);
  EXPECT_EQ(items[16], 2);
  EXPECT_EQ(items[20], 1);
  // Length 300: result 3, nothing checked; variable 50: result 2.
  std::vector<uint16_t> big(300, 0);
  big[1] = 0xC000;
  EXPECT_EQ(h.send(big, false), 0);
  EXPECT_EQ(h.reply[0], 5);
  EXPECT_EQ(h.reply[2], 3);
  EXPECT_EQ(h.send(h.packet(3, 0, 50, 1, 16, {0, 0, 0}, {1, 1, 1}, 0, 1)), 0);
  EXPECT_EQ(h.reply[2], 2);
  // A bad CRC takes the severity-1 path with the check's text.
  auto bad = h.packet(3, 0, 0, 1, 16, {0, 0, 0}, {1, 1, 1}, 0, 1);
  bad[0] = static_cast<uint16_t>(bad.size());
  bad.back() = 0x1234;
  EXPECT_EQ(h.send(bad, false), AC3ENC_CHECK_FAILED);
  EXPECT_STREQ(ac3_enc_check_text(), "Test packet crc failed");
  // Out-of-range indices and an over-long reply: result 2, nothing touched.
  EXPECT_EQ(h.send(h.packet(3, 0, 40, 1, 32, {6, 0, 0}, {6, 2, 256}, 1, 4)), 0);
  EXPECT_EQ(h.reply[2], 2);
  EXPECT_EQ(h.send(h.packet(3, 0, 40, 1, 32, {0, 0, 0}, {6, 2, 256}, 1, 200)), 0);
  EXPECT_EQ(h.reply[2], 2);
  const auto before = ac3_enc_trace().blksw[0][0];
  EXPECT_EQ(h.send(h.packet(2, 0, 3, 1, 16, {5, 1, 1}, {6, 2, 1}, 0, 2, {0xFFFF})), 0);
  EXPECT_EQ(h.reply[2], 2);
  EXPECT_EQ(ac3_enc_trace().blksw[0][0], before);
  // Test 0 then test 8 on the same input gives the first frame's coefficients.
  ac3enc_result res;
  ac3_enc_lib_cmd(&res, AC3ENC_RESET, nullptr, 0);
  auto first = encode(h.input, 2, 0, 20, false, false, true, true);
  EXPECT_EQ(h.send(h.packet(3, 0, 40, 1, 32, {0, 0, 0}, {6, 2, 256}, 1, 8)), 0);
  const std::vector<uint16_t> coef_first(h.reply.begin() + 13, h.reply.begin() + 13 + 16);
  EXPECT_EQ(h.send(h.packet(0, 0, 0, 0, 16, {0, 0, 0}, {1, 1, 1}, 0, 0)), 0);
  EXPECT_EQ(h.send(h.packet(0, 8, 0, 0, 16, {0, 0, 0}, {1, 1, 1}, 0, 0)), 0);
  EXPECT_EQ(h.send(h.packet(3, 0, 40, 1, 32, {0, 0, 0}, {6, 2, 256}, 1, 8)), 0);
  const std::vector<uint16_t> coef_again(h.reply.begin() + 13, h.reply.begin() + 13 + 16);
  EXPECT_EQ(coef_first, coef_again);
  // A chexpstr write rebuilds the slots: block 2 of channel 0 then owns a set of its own.
  EXPECT_EQ(h.send(h.packet(2, 0, 7, 1, 16, {2, 0, 0}, {6, 2, 1}, 0, 1, {3})), 0);
  EXPECT_EQ(h.reply[2], 0);
  EXPECT_EQ(h.send(h.packet(3, 0, 7, 1, 16, {0, 0, 0}, {6, 2, 1}, 0, 12)), 0);
  EXPECT_EQ(h.reply[13 + 4], 3);   // block 2, channel 0
  // The frame coded from the rebuilt slots still decodes (a whole frame by test 24).
  EXPECT_EQ(h.send(h.packet(0, 24, 0, 0, 16, {0, 0, 0}, {1, 1, 1}, 0, 0)), 0) << ac3_enc_check_text();
  // An unknown test is a severity-1 failure.
  EXPECT_EQ(h.send(h.packet(0, 30, 0, 0, 16, {0, 0, 0}, {1, 1, 1}, 0, 0)), AC3ENC_CHECK_FAILED);
  EXPECT_STREQ(ac3_enc_check_text(), "Illegal requested function test");
}

// Field-level cases on the encoder's 2/0 frames (no dynamic range): the header is 75 bits with
// dialnorm at bit 54, compre at 59 and compr at 60; block 0's dithflag bits at 77 and 78.
TEST(Ac3Gains, DialnormZeroRfComprAndDither) {
  drive_opts o;
  o.output_mode = 2;
  o.lfe_out = 0;
  o.use_crc = false;
  auto level_db = [](const std::vector<float>& v, size_t from) {
    double e = 0;
    for (size_t i = from; i < v.size(); ++i) e += double(v[i]) * v[i];
    return 10 * std::log10(e / double(v.size() - from));
  };
  const auto quiet = frames_of(4, [](size_t i, int) { return 0.05 * std::sin(i * 0.05); });
  auto r = encode(quiet, 2, 0, 20);
  ASSERT_EQ(r.frames.size(), 4u);
  ASSERT_EQ(get_bits(r.frames[0], 54, 5), 31);
  ASSERT_EQ(get_bits(r.frames[0], 59, 1), 1);
  // dialnorm 0 plays as 31.
  auto dn0 = r.frames;
  for (auto& f : dn0) set_bits(f, 54, 5, 0);
  const auto a = drive(r.frames, o), b = drive(dn0, o);
  EXPECT_EQ(a.slots[0], b.slots[0]);
  // RF mode with compr 0: +11 dB on top of dynrng (0 here), in the gain words' form 3.667 (11.29 dB).
  auto c0 = r.frames;
  for (auto& f : c0) set_bits(f, 60, 8, 0);
  drive_opts rf = o;
  rf.comp_mode = 3;
  const auto line = drive(c0, o), rfo = drive(c0, rf);
  EXPECT_NEAR(level_db(rfo.slots[0], 1536) - level_db(line.slots[0], 1536), 11.29, 0.05);
  // Silence: with dithflag the zero-pointer bins get dither, different from block to block;
  // without it block 0 of the first frame plays exactly 0.
  auto sil = encode(frames_of(1, [](size_t, int) { return 0.0; }), 2, 0, 20);
  ASSERT_EQ(get_bits(sil.frames[0], 77, 2), 3);
  const auto dith = drive(sil.frames, o);
  double e0 = 0;
  bool differ = false;
  for (int i = 0; i < 256; ++i) {
    e0 += std::fabs(dith.slots[0][256 + i]);
    differ = differ || dith.slots[0][256 + i] != dith.slots[0][512 + i];
  }
  EXPECT_GT(e0, 0.0);
  EXPECT_TRUE(differ);
  auto nodith = sil.frames;
  set_bits(nodith[0], 77, 2, 0);
  const auto nd = drive(nodith, o);
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(nd.slots[0][i], 0.f);
    EXPECT_EQ(nd.slots[2][i], 0.f);
  }
}

// Every stage run alone, in the frame's order, builds the same frame as command 17: the analysis
// steps block by block and channel by channel, then dynamic range, rematrixing, exponents,
// masks, the bit count and search, and the packer.
TEST(Ac3Sip, StepByStepEqualsTheFrame) {
  sip_harness h;
  // A tone with a click after quiet in block 3: short blocks, rematrixing and several sets.
  h.use_input(frames_of(1, [](size_t i, int ch) {
    const double tone = 0.3 * std::sin(i * 0.031 + ch);
    return i >= 768 && i < 800 ? 0.9 : (i < 768 ? 0.001 * tone : tone);
  }));
  ac3_enc_set_byte_swap(false);
  ac3enc_result res;
  ac3_enc_lib_cmd(&res, AC3ENC_RESET, nullptr, 0);
  ASSERT_EQ(h.frame(), 0);
  const std::vector<uint16_t> whole(h.out.begin(), h.out.begin() + 768);
  const auto trace = ac3_enc_trace();
  bool short_seen = false;
  for (auto& b : trace.blksw) short_seen = short_seen || b[0] || b[1];
  ASSERT_TRUE(short_seen);
  std::fill(h.out.begin(), h.out.end(), 0);

  ASSERT_EQ(h.run_test(0), 0);
  std::vector<uint16_t> rec(12, 0);
  rec[4] = 2;
  rec[7] = 20 << 8;
  ASSERT_EQ(h.send(h.packet(2, 0, 127, 21, 16, {0, 0, 0}, {1, 1, 12}, 0, 12, rec)), 0) << ac3_enc_check_text();
  for (int b = 0; b < 6; ++b)
    for (int ch = 0; ch < 2; ++ch) {
      ASSERT_EQ(h.set(2, static_cast<uint16_t>(b)), 0);
      ASSERT_EQ(h.set(5, static_cast<uint16_t>(ch)), 0);
      for (int t = 1; t <= 7; ++t) ASSERT_EQ(h.run_test(t), 0) << "test " << t;
    }
  ASSERT_EQ(h.run_test(9), 0);
  for (int b = 0; b < 6; ++b) {
    ASSERT_EQ(h.set(2, static_cast<uint16_t>(b)), 0);
    for (int t : {10, 11, 12}) ASSERT_EQ(h.run_test(t), 0);
  }
  for (int t : {13, 14, 15, 16, 17, 19, 18, 23}) ASSERT_EQ(h.run_test(t), 0) << "test " << t << ac3_enc_check_text();
  const std::vector<uint16_t> steps(h.out.begin(), h.out.begin() + 768);
  EXPECT_EQ(steps, whole);
  // The reserved variable reads the frame output buffer with data type 2, and is refused otherwise.
  const auto head = h.read(32, {0, 0, 0}, {1, 1, 8}, 2, 16, 8);
  ASSERT_EQ(head.size(), 8u);
  EXPECT_EQ(head[0], 0x0B77);
  EXPECT_EQ(std::vector<uint16_t>(head.begin(), head.end()), std::vector<uint16_t>(whole.begin(), whole.begin() + 8));
  EXPECT_EQ(h.send(h.packet(3, 0, 32, 1, 16, {0, 0, 0}, {1, 1, 1}, 0, 1)), AC3ENC_CHECK_FAILED);
  EXPECT_STREQ(ac3_enc_check_text(), "Test mode attempt to access reserved data variable.");
  EXPECT_EQ(h.send(h.packet(2, 0, 32, 1, 16, {0, 0, 0}, {1, 1, 1}, 2, 1, {0})), AC3ENC_CHECK_FAILED);
  // Every test number from 26 on is refused.
  for (int t : {26, 77, 127}) {
    EXPECT_EQ(h.run_test(t), AC3ENC_CHECK_FAILED);
    EXPECT_STREQ(ac3_enc_check_text(), "Illegal requested function test");
  }
  ac3_enc_set_byte_swap(true);
}

// The variables read after a frame, each against what it must hold.
TEST(Ac3Sip, VariablesAfterAFrame) {
  sip_harness h;
  h.use_input(frames_of(1, [](size_t i, int ch) {
    const double tone = 0.3 * std::sin(i * 0.031 + ch);
    return i >= 768 && i < 800 ? 0.9 : (i < 768 ? 0.001 * tone : tone);
  }));
  ac3enc_result res;
  ac3_enc_lib_cmd(&res, AC3ENC_RESET, nullptr, 0);
  ASSERT_EQ(h.frame(), 0);
  const auto tr = ac3_enc_trace();
  // 17 holds the conditioned samples then the detector's output; 30 the same samples.
  const auto cond = h.read32(30, {0, 0, 0}, {1, 1, 256}, 100);
  const auto both = h.read32(17, {0, 0, 0}, {1, 1, 512}, 100);
  ASSERT_EQ(cond.size(), 100u);
  EXPECT_EQ(cond, both);
  EXPECT_EQ(h.read32(17, {0, 0, 256}, {1, 1, 512}, 100).size(), 100u);
  // Kept peaks: the largest of each block's, over the frame, is the slot's peak word.
  const auto kept = h.read32(25, {0, 0, 0}, {6, 2, 1}, 12);
  ASSERT_EQ(kept.size(), 12u);
  const auto status = h.read(127, {0, 0, 0}, {1, 1, 21}, 0, 16, 21);
  ASSERT_EQ(status.size(), 21u);
  int32_t left = 0, right = 0;
  for (int b = 0; b < 6; ++b) { left = std::max(left, kept[2 * b] >> 16); right = std::max(right, kept[2 * b + 1] >> 16); }
  EXPECT_EQ(static_cast<int16_t>(status[10]), left);
  EXPECT_EQ(static_cast<int16_t>(status[12]), right);
  // 26: the bits left after the fixed data.
  const auto rest = h.read(26, {0, 0, 0}, {1, 1, 1}, 0, 16, 1);
  const auto fixed = h.read(18, {0, 0, 0}, {1, 1, 6}, 0, 16, 6);
  const auto header = h.read(4, {0, 0, 0}, {1, 1, 1}, 0, 16, 1);
  ASSERT_EQ(rest.size(), 1u);
  int sum = header[0] + 18;
  for (auto f : fixed) sum += f;
  EXPECT_EQ(rest[0], 384 * 16 - sum);   // 192 kbit/s at 48 kHz: 384 words
  // 28: the block owning each set; the slot-addressed 16 and 33 read that block's exponents,
  // as 15 does with sub-selector 0x10; 1 and 23 follow the same slots.
  const auto owner = h.read(28, {0, 0, 0}, {6, 2, 1}, 0, 16, 12);
  ASSERT_EQ(owner.size(), 12u);
  for (int b = 0; b < 6; ++b) {
    EXPECT_EQ(owner[2 * b] == b, tr.chexpstr[b][0] != 0) << b;
    const auto own = h.read(15, {owner[2 * b], 0, 0}, {6, 2, 256}, 0, 16, 40);
    for (int var : {16, 33}) EXPECT_EQ(h.read(var, {b, 0, 0}, {6, 2, 256}, 0, 16, 40), own) << var;
    EXPECT_EQ(h.read(15, {b, 0, 0}, {6, 2, 256}, 0, 16, 40, 0x10), own);
    EXPECT_EQ(h.read(23, {b, 0, 0}, {6, 2, 50}, 0, 16, 50), h.read(13, {owner[2 * b], 0, 0}, {6, 2, 50}, 0, 16, 50));
    EXPECT_EQ(h.read(1, {b, 0, 0}, {6, 2, 256}, 0, 16, 30), h.read(1, {owner[2 * b], 0, 0}, {6, 2, 256}, 0, 16, 30, 0x7F) );
  }
  // Slot-addressed indices past the blocks or channels answer 2.
  EXPECT_EQ(h.send(h.packet(3, 0, 16, 1, 16, {6, 0, 0}, {6, 2, 256}, 0, 1)), 0);
  EXPECT_EQ(h.reply[2], 2);
  EXPECT_EQ(h.send(h.packet(3, 0, 33, 1, 16, {0, 2, 0}, {6, 2, 256}, 0, 1)), 0);
  EXPECT_EQ(h.reply[2], 2);
  // 41: quantised mantissas of the tone's blocks are not all zero; rows are 256 whatever the
  // request's innermost dimension says.
  const auto q = h.read(41, {5, 0, 0}, {6, 2, 256}, 0, 16, 60);
  ASSERT_EQ(q.size(), 60u);
  EXPECT_TRUE(std::any_of(q.begin(), q.end(), [](uint16_t v) { return v != 0; }));
  EXPECT_EQ(h.read(41, {5, 0, 0}, {6, 2, 7}, 0, 16, 60), q);
  // 34: four measures per band; 43: the last transform's folded input; 13: masks.
  EXPECT_EQ(h.read(34, {0, 0, 0}, {1, 4, 4}, 0, 16, 16).size(), 16u);
  EXPECT_EQ(h.read32(43, {0, 0, 0}, {1, 1, 256}, 64).size(), 64u);
  const auto mask = h.read(13, {0, 0, 0}, {6, 2, 50}, 0, 16, 50);
  EXPECT_TRUE(std::any_of(mask.begin(), mask.end(), [](uint16_t v) { return v != 0; }));
  // Sixteen one-bit items make one payload word, the first item in its top bit.
  const auto bits16 = h.read(1, {5, 0, 0}, {6, 2, 256}, 0, 1, 16, 0x7F);
  const auto wide16 = h.read(1, {5, 0, 0}, {6, 2, 256}, 0, 16, 16, 0x7F);
  ASSERT_EQ(bits16.size(), 1u);
  ASSERT_EQ(wide16.size(), 16u);
  uint16_t packed = 0;
  for (int i = 0; i < 16; ++i) packed = static_cast<uint16_t>(packed | ((wide16[i] & 1) << (15 - i)));
  EXPECT_EQ(bits16[0], packed);
}

// A step's result can be changed between steps: test 20 to 22 quantise the test block again from
// the written coefficients.
TEST(Ac3Sip, WritesFeedTheNextStep) {
  sip_harness h;
  ac3enc_result res;
  ac3_enc_lib_cmd(&res, AC3ENC_RESET, nullptr, 0);
  ASSERT_EQ(h.frame(), 0);
  const auto q0 = h.read(41, {2, 0, 0}, {6, 2, 256}, 0, 16, 100);
  ASSERT_EQ(h.set(2, 2), 0);
  for (int t : {20, 21, 22}) ASSERT_EQ(h.run_test(t), 0) << t;
  EXPECT_EQ(h.read(41, {2, 0, 0}, {6, 2, 256}, 0, 16, 100), q0);
  // Zeroed coefficients quantise to the zero codes.
  std::vector<uint16_t> zeros(2 * 100, 0);
  ASSERT_EQ(h.send(h.packet(2, 0, 40, 1, 32, {2, 0, 0}, {6, 2, 256}, 1, 100, zeros)), 0);
  ASSERT_EQ(h.reply[2], 0);
  for (int t : {20, 22}) ASSERT_EQ(h.run_test(t), 0);
  const auto bap = h.read(1, {2, 0, 0}, {6, 2, 256}, 0, 16, 100, 0x7F);
  const auto q1 = h.read(41, {2, 0, 0}, {6, 2, 256}, 0, 16, 100);
  ASSERT_EQ(q1.size(), 100u);
  int checked = 0;
  for (int i = 0; i < 100; ++i) {
    if (bap[i] < 6) continue;
    EXPECT_EQ(q1[i], 0) << i;   // two's complement: 0 is code 0
    ++checked;
  }
  EXPECT_GT(checked, 0);
  // fmtexps refuses a set whose differences exceed 2.
  ASSERT_EQ(h.send(h.packet(2, 0, 15, 1, 16, {0, 0, 1}, {6, 2, 256}, 0, 1, {24})), 0);
  ASSERT_EQ(h.send(h.packet(2, 0, 15, 1, 16, {0, 0, 0}, {6, 2, 256}, 0, 1, {0})), 0);
  ASSERT_EQ(h.set(2, 0), 0);
  EXPECT_EQ(h.run_test(21), AC3ENC_CHECK_FAILED);
  EXPECT_STREQ(ac3_enc_check_text(), "fmtexps: differential exp too big");
}

// The skip fields spread the bits left after the mantissas over the frame: recomputed here from
// the variables the search leaves (header, fixed and mantissa bits per block, bits after the
// fixed data), block by block. A room of 9 to 16 bits gives skiple 1 and skipl 0; less, no skip.
TEST(Ac3Sip, SkipFieldsFollowTheRoomPerBlock) {
  sip_harness h;
  struct cfg { int acmod, fscod, frmsizecod; };
  const cfg cases[] = {{1, 0, 14}, {1, 1, 8}, {0, 0, 20}, {0, 1, 24}, {0, 1, 30}, {2, 0, 20}, {1, 0, 24}};
  const auto sig = frames_of(3, [](size_t i, int ch) {
    const double t = static_cast<double>(i) / 48000.0;
    double l = 0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * (300 + 5000 * t) * t);
    const double r = 0.25 * std::sin(2 * M_PI * 1000 * t) + ((i % 3000) < 40 && i > 3000 ? 0.8 : 0.0);
    if ((i / 700) % 5 == 0) l *= 0.01;
    return ch == 0 ? l : r;
  });
  int nine_to_sixteen = 0, too_small = 0, blocks = 0;
  for (const auto& c : cases) {
    ac3enc_result res;
    ac3_enc_lib_cmd(&res, AC3ENC_RESET, nullptr, 0);
    h.mode = static_cast<uint16_t>((c.fscod << 12) | c.acmod);
    h.frmsize = static_cast<uint16_t>(c.frmsizecod << 8);
    for (int f = 0; f < 3; ++f) {
      h.use_input(std::vector<int32_t>(sig.begin() + f * 3072, sig.begin() + (f + 1) * 3072));
      ASSERT_EQ(h.frame(), 0);
      const int frame_bits = 16 * h.read(127, {0, 0, 0}, {1, 1, 21}, 0, 16, 21).at(1);
      const int header = h.read(4, {0, 0, 0}, {1, 1, 1}, 0, 16, 1).at(0);
      const int rest = h.read(26, {0, 0, 0}, {1, 1, 1}, 0, 16, 1).at(0);
      const auto fixed = h.read(18, {0, 0, 0}, {1, 1, 6}, 0, 16, 6);
      const auto mant = h.read(24, {0, 0, 0}, {1, 1, 6}, 0, 16, 6);
      const auto skiple = h.read(39, {0, 0, 0}, {1, 1, 6}, 0, 16, 6);
      const auto skipl = h.read(38, {0, 0, 0}, {1, 1, 6}, 0, 16, 6);
      ASSERT_EQ(mant.size(), 6u);
      const int64_t sixth = (int64_t{frame_bits} * 0x15555555 + (1 << 30)) >> 31;
      int used = header, free_bits = rest;
      for (int b = 0; b < 6; ++b) free_bits -= mant[b];
      for (int b = 0; b < 6; ++b) {
        used += fixed[b] + mant[b];
        const int room = std::min(static_cast<int>(sixth * (b + 1)) - used, free_bits);
        ++blocks;
        if (room < 9) {
          EXPECT_EQ(skiple[b], 0) << c.acmod << " " << c.frmsizecod << " frame " << f << " block " << b;
          ++too_small;
          continue;
        }
        const int sk = std::min((room - 9) / 8, 511);
        EXPECT_EQ(skiple[b], 1);
        EXPECT_EQ(skipl[b], sk) << "room " << room;
        if (room <= 16) ++nine_to_sixteen;
        free_bits -= 9 + 8 * sk;
        used += 9 + 8 * sk;
      }
    }
  }
  EXPECT_GT(nine_to_sixteen, 0);
  EXPECT_GT(too_small, 0);
  EXPECT_EQ(blocks, 7 * 3 * 6);
}
