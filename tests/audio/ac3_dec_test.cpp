#include <gtest/gtest.h>

#include <random>

#include "ac3_test_util.h"
#include "audio/ac3_dec.h"

using namespace ac3t;

namespace {

// Per acmod: the ffmpeg channel index of each slot (L, C, R, Ls, Rs, LFE) in its native order
// (FL FR FC LFE then surrounds), -1 when absent.
std::array<int, 6> ffmpeg_index(int acmod, bool lfe) {
  std::array<int, 6> idx{-1, -1, -1, -1, -1, -1};
  static const int slots_of[8][5] = {{0, 2, -1, -1, -1}, {1, -1, -1, -1, -1}, {0, 2, -1, -1, -1},
                                     {0, 1, 2, -1, -1}, {0, 2, 3, -1, -1}, {0, 1, 2, 3, -1},
                                     {0, 2, 3, 4, -1}, {0, 1, 2, 3, 4}};
  bool present[6] = {};
  for (int s : slots_of[acmod]) if (s >= 0) present[s] = true;
  present[5] = lfe;
  int n = 0;
  for (int s : {0, 2, 1, 5, 3, 4}) if (present[s]) idx[s] = n++;
  return idx;
}

struct stream_case {
  const char* name;
  const char* layout;   // ffmpeg channel layout
  int acmod;
  bool lfe;
  int rate;
  int kbps;
  const char* extra;    // encoder options
  bool noise;
};

std::string stream_path(const stream_case& c) { return tmp_dir() + "/" + c.name + ".ac3"; }

// ffmpeg's input of case `c`'s signal, and its output options to the stream file.
std::string stream_input(const stream_case& c) {
  const int nch = [&] { static const int n[8] = {2, 1, 2, 3, 3, 4, 4, 5}; return n[c.acmod] + (c.lfe ? 1 : 0); }();
  std::string exprs;
  static const double freqs[6] = {440, 1250, 3300, 97, 5100, 60};
  for (int i = 0; i < nch; ++i) {
    char b[160];
    if (c.noise)
      std::snprintf(b, sizeof b, "%s0.3*(random(%d)*2-1)", i ? "|" : "", i);
    else
      std::snprintf(b, sizeof b, "%s0.25*sin(2*PI*%g*t)+0.1*sin(2*PI*%g*t)", i ? "|" : "", freqs[i],
                    freqs[i] * 2.7);
    exprs += b;
  }
  return "-f lavfi -i \"aevalsrc=exprs='" + exprs + "':s=" + std::to_string(c.rate) + ":d=0.4:c=" +
         c.layout + "\"";
}
std::string stream_output(const stream_case& c) {
  return "-c:a ac3 -b:a " + std::to_string(c.kbps) + "k " + c.extra + " " + stream_path(c);
}

bool exists(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f) std::fclose(f);
  return f != nullptr;
}

// The stream of case `c` (made once per test process).
std::string make_stream(const stream_case& c) {
  const std::string path = stream_path(c);
  if (!exists(path)) {
    const std::string cmd = "ffmpeg -y -v error " + stream_input(c) + " " + stream_output(c);
    EXPECT_EQ(run(cmd), 0) << cmd;
  }
  return path;
}

// Makes the streams of `cases` not made yet, and decodes them (ffmpeg, dynamic range off): one
// ffmpeg makes them all and one decodes them all, as each start of ffmpeg costs about half a CPU
// second and a stream's own work far less.
template <typename R>
void prefetch(const R& cases) {
  std::vector<const stream_case*> todo;
  for (const auto& c : cases)
    if (!exists(stream_path(c))) todo.push_back(&c);
  if (todo.empty()) return;
  std::string make = "ffmpeg -y -v error", decode = "ffmpeg -y -v error";
  for (const stream_case* c : todo) {
    make += " " + stream_input(*c);
    decode += " -drc_scale 0 -i " + stream_path(*c);
  }
  for (size_t k = 0; k < todo.size(); ++k) {
    make += " -map " + std::to_string(k) + ":a " + stream_output(*todo[k]);
    decode += " -map " + std::to_string(k) + ":a -f f32le " + stream_path(*todo[k]) + ".f32";
  }
  EXPECT_EQ(run(make), 0) << make;
  EXPECT_EQ(run(decode), 0) << decode;
}

const stream_case kStreams[] = {
    {"mono48", "mono", 1, false, 48000, 96, "", false},
    {"stereo48", "stereo", 2, false, 48000, 192, "", false},
    {"stereo44", "stereo", 2, false, 44100, 160, "", false},
    {"stereo32", "stereo", 2, false, 32000, 96, "", false},
    {"s30", "3.0", 3, false, 48000, 256, "", false},
    {"s21", "2.1", 2, true, 48000, 192, "", false},
    {"s31", "4.0", 5, false, 48000, 320, "", false},
    {"quad", "quad", 6, false, 48000, 320, "", false},
    {"s51", "5.1", 7, true, 48000, 448, "", false},
    {"s50", "5.0", 7, false, 48000, 384, "", false},
    {"s51cpl", "5.1", 7, true, 48000, 384, "-channel_coupling 1", false},
    {"stcpl", "stereo", 2, false, 48000, 128, "-channel_coupling 1", false},
    {"s51low", "5.1", 7, true, 48000, 192, "", false},
    {"st32k", "stereo", 2, false, 48000, 96, "", false},
    {"mono32k", "mono", 1, false, 32000, 32, "", false},
    {"s51annexd", "5.1", 7, true, 48000, 448,
     "-dmix_mode loro -ltrt_cmixlev 0.595 -ltrt_surmixlev 0.5 -loro_cmixlev 0.707 -loro_surmixlev 0.595", false},
    {"s50karaoke", "5.0", 7, false, 44100, 384, "-audio_service_type ka", false},
    {"mono640", "mono", 1, false, 48000, 640, "", true},
    {"st640", "stereo", 2, false, 48000, 640, "", true},
};



// Per output channel: the core's SNR against each peer is at least the peers' SNR against each
// other less 1 dB, capped at 90 dB.  On material with dithered bins the core's dither (two
// 16-bit steps summed, times 0.7071) carries about twice the power of the peers' own, so there
// the allowance is 3 dB; streams without dithered bins and LFE channels keep 1 dB.
void expect_peer_criterion(const char* name, int slot, const std::vector<float>& ff,
                           const std::vector<float>& a52, const std::vector<float>& fw,
                           bool dithered) {
  const double peers = snr_db(ff, a52);
  const double need = std::min(peers, 90.0) - (dithered && slot != 5 ? 3.0 : 1.0);
  const double s1 = snr_db(ff, fw), s2 = snr_db(a52, fw);
  EXPECT_GE(s1, need) << name << " slot " << slot << " vs ffmpeg (peers " << peers << ")";
  EXPECT_GE(s2, need) << name << " slot " << slot << " vs liba52 (peers " << peers << ")";
  if (std::getenv("AC3_VERBOSE"))
    std::printf("%-10s slot %d peers %.1f ffmpeg %.1f liba52 %.1f\n", name, slot, peers, s1, s2);
}


std::vector<std::vector<float>> mix_full(const std::vector<float>& ref, int acmod, bool lfe, const int32_t m[6][6]);

// The stream's mixing fields from command 1 on its first frame.
ac3dec_mix_in mix_of(const std::vector<uint8_t>& frame, int output_mode, int lfe_out) {
  std::vector<uint16_t> w(10);
  for (int i = 0; i < 10; ++i) w[i] = static_cast<uint16_t>(frame[2 * i] << 8 | frame[2 * i + 1]);
  ac3dec_sync_param sp{5, w.data(), 0, 0, 0};
  ac3dec_result res;
  ac3_dec_lib_cmd(&res, AC3DEC_SYNC_INFO, &sp);
  const auto* info = static_cast<const ac3dec_frame_info*>(res.info);
  const int bsid = info->ids >> 11, acmod = info->stream & 7;
  const bool ext1 = bsid == 6 && (info->xbsi1 >> 14) & 1 && acmod >= 3;
  return {acmod, (info->stream >> 3) & 1, (info->ids >> 8) & 7, (info->ids >> 6) & 3, (info->ids >> 4) & 3, ext1,
          ext1 ? (info->xbsi1 >> 9) & 7 : 4, ext1 ? std::max((info->xbsi1 >> 6) & 7, 3) : 4,
          ext1 ? (info->xbsi1 >> 3) & 7 : 4, ext1 ? std::max(info->xbsi1 & 7, 3) : 4, output_mode, lfe_out, 0, nullptr};
}

// liba52's full-channel decoding mixed by `m`.
std::vector<std::vector<float>> mix_slots(const std::vector<std::vector<float>>& in, const int32_t m[6][6]) {
  size_t n = 0;
  for (const auto& v : in) n = std::max(n, v.size());
  std::vector<std::vector<float>> out(6, std::vector<float>(n, 0.f));
  for (int so = 0; so < 6; ++so)
    for (int si = 0; si < 6; ++si) {
      if (!m[so][si] || in[si].empty()) continue;
      const double g = m[so][si] / 2147483648.0;
      for (size_t i = 0; i < in[si].size(); ++i) out[so][i] += static_cast<float>(g * in[si][i]);
    }
  return out;
}

}  // namespace

TEST(Ac3Decode, FullChannelsMatchBothPeers) {
  prefetch(kStreams);
  for (const auto& c : kStreams) {
    SCOPED_TRACE(c.name);
    const std::string path = make_stream(c);
    const auto frames = split_frames(read_file(path));
    ASSERT_GT(frames.size(), 5u);
    const auto ref = ffmpeg_decode(path);
    const auto a52 = a52_decode(frames, (c.acmod == 0 ? A52_CHANNEL : c.acmod) | (c.lfe ? A52_LFE : 0));
    drive_opts o;
    o.output_mode = c.acmod == 0 ? 2 : c.acmod;
    o.lfe_out = c.lfe;
    const auto r = drive(frames, o);
    EXPECT_EQ(r.fatal, 0u);
    EXPECT_EQ(r.warning & ~AC3DEC_W_LONG_READ, 0u);
    // Both peers' full-channel decodings mixed by the decoder's matrix for this stream (identity
    // but for karaoke-capable streams, whose surrounds fold into the fronts).
    int32_t m[6][6];
    ac3_dec_build_matrix(mix_of(frames[0], o.output_mode, o.lfe_out), m);
    const auto ffm = mix_full(ref, c.acmod, c.lfe, m);
    const auto a52m = mix_slots(a52, m);
    for (int s = 0; s < 6; ++s) {
      double e = 0;
      for (float v : ffm[s]) e += v * v;
      if (e == 0) continue;
      expect_peer_criterion(c.name, s, ffm[s], a52m[s], r.slots[s], !c.noise);
    }
  }
}

namespace {

// ffmpeg's full-channel decoding of `path` mixed by `m` into the output slots.
std::vector<std::vector<float>> mix_full(const std::vector<float>& ref, int acmod, bool lfe, const int32_t m[6][6]) {
  const auto idx = ffmpeg_index(acmod, lfe);
  int nch = 0;
  for (int i : idx) nch += i >= 0;
  const size_t n = ref.size() / nch;
  std::vector<std::vector<float>> out(6, std::vector<float>(n, 0.f));
  for (int so = 0; so < 6; ++so)
    for (int si = 0; si < 6; ++si) {
      if (!m[so][si] || idx[si] < 0) continue;
      const double g = m[so][si] / 2147483648.0;
      for (size_t i = 0; i < n; ++i) out[so][i] += static_cast<float>(g * ref[i * nch + idx[si]]);
    }
  return out;
}

}  // namespace

// Every output configuration of a 3/2+LFE and a 2/0 stream against ffmpeg's full decoding mixed
// by the decoder's matrix, and against liba52's own downmix where it has the mode.
TEST(Ac3Decode, DownmixesMatchPeers) {
  const stream_case cases[] = {kStreams[8], kStreams[1], kStreams[5], kStreams[15], kStreams[16]};
  prefetch(cases);
  for (const auto& c : cases) {
    const std::string path = make_stream(c);
    const auto frames = split_frames(read_file(path));
    const auto ref = ffmpeg_decode(path);
    std::vector<uint16_t> w(10);
    for (int i = 0; i < 10; ++i) w[i] = static_cast<uint16_t>(frames[0][2 * i] << 8 | frames[0][2 * i + 1]);
    ac3dec_sync_param sp{5, w.data(), 0, 0, 0};
    ac3dec_result res;
    ac3_dec_lib_cmd(&res, AC3DEC_SYNC_INFO, &sp);
    const auto* info = static_cast<const ac3dec_frame_info*>(res.info);
    const int cmix = (info->ids >> 6) & 3, smix = (info->ids >> 4) & 3;
    for (int mode = 0; mode < 8; ++mode) {
      for (int lfe = 0; lfe < 2; ++lfe) {
        SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode) + " lfe " + std::to_string(lfe));
        drive_opts o;
        o.output_mode = mode;
        o.lfe_out = lfe;
        o.stereo_mode = 2;
        const auto r = drive(frames, o);
        EXPECT_EQ(r.fatal, 0u);
        const ac3dec_mix_in mi = mix_of(frames[0], mode, lfe);
        (void)cmix;
        (void)smix;
        int32_t m[6][6];
        ac3_dec_build_matrix(mi, m);
        const auto mixed = mix_full(ref, c.acmod, c.lfe, m);
        std::vector<std::vector<float>> a52;
        // liba52's own downmix where it has the mode at the same levels (unity gain, no level
        // adjustment; its mono sums the fronts at 1.0 instead of 0.5, so it is not a peer there).
        static const int a52_mode[8] = {A52_DOLBY, A52_MONO, A52_STEREO, A52_3F, A52_2F1R, A52_3F1R, A52_2F2R, A52_3F2R};
        if ((mode >= c.acmod || mode <= 2) && !mi.ext1 && mi.bsmod != 7) a52 = a52_decode(frames, a52_mode[mode] | (lfe && c.lfe ? A52_LFE : 0));
        for (int s = 0; s < 6; ++s) {
          double e = 0;
          for (float v : mixed[s]) e += v * v;
          if (e == 0) continue;
          const double s1 = snr_db(mixed[s], r.slots[s]);
          EXPECT_GE(s1, 45.0) << "slot " << s;
          if (!a52.empty() && !a52[s].empty() && mode != 0 && mode != 1) {
            EXPECT_GE(snr_db(a52[s], r.slots[s]), 45.0) << "liba52 slot " << s;
          }
        }
      }
    }
  }
}

// Worked cases of the matrix rules, as a table.
TEST(Ac3Matrix, WorkedCases) {
  constexpr int32_t one = 0x7FFFFFFF, half = 0x40000000, r2 = 0x5A82799A;
  struct mcase {
    const char* name;
    ac3dec_mix_in in;
    std::vector<std::array<int32_t, 3>> expect;   // out slot, in slot, value
    bool overload;
  };
  const mcase cases[] = {
      {"3/2 to Lo/Ro, cmix 2 smix 2", {7, 0, 0, 2, 2, false, 4, 4, 4, 4, 2, 0, 0, nullptr},
       {{0, 0, one}, {2, 2, one}, {0, 1, half}, {2, 1, half}}, true},
      {"1+1 dual 1 to mono", {0, 0, 0, 0, 0, false, 4, 4, 4, 4, 1, 0, 1, nullptr}, {{1, 0, one}}, false},
      {"1+1 dual 2 to stereo", {0, 0, 0, 0, 0, false, 4, 4, 4, 4, 2, 0, 2, nullptr}, {{0, 2, half}, {2, 2, half}}, false},
      {"1+1 dual 3 to 3/0", {0, 0, 0, 0, 0, false, 4, 4, 4, 4, 3, 0, 3, nullptr}, {{1, 0, half}, {1, 2, half}}, false},
      {"2/0 to Lt/Rt", {2, 0, 0, 0, 0, false, 4, 4, 4, 4, 0, 0, 0, nullptr}, {{0, 0, one}, {2, 2, one}}, false},
      {"1/0 to Lt/Rt", {1, 0, 0, 0, 0, false, 4, 4, 4, 4, 0, 0, 0, nullptr}, {{0, 1, r2}, {2, 1, r2}}, false},
      {"2/2 to Lt/Rt", {6, 0, 0, 0, 0, false, 4, 4, 4, 4, 0, 0, 0, nullptr},
       {{0, 0, one}, {2, 2, one}, {0, 3, -r2}, {0, 4, -r2}, {2, 3, r2}, {2, 4, r2}}, true},
      {"3/2 to mono", {7, 0, 0, 0, 0, false, 4, 4, 4, 4, 1, 0, 0, nullptr},
       {{1, 0, half}, {1, 2, half}, {1, 1, r2 >> 1}, {1, 3, r2 >> 1}, {1, 4, r2 >> 1}}, true},
      {"3/2+LFE to 3/2+LFE", {7, 1, 0, 0, 0, false, 4, 4, 4, 4, 7, 1, 0, nullptr},
       {{0, 0, one}, {1, 1, one}, {2, 2, one}, {3, 3, one}, {4, 4, one}, {5, 5, one}}, false},
      {"2/2 to 2/1", {6, 0, 0, 0, 1, false, 4, 4, 4, 4, 4, 0, 0, nullptr},
       {{0, 0, one}, {2, 2, one}, {3, 3, half}, {3, 4, half}}, false},
      {"2/1 to 2/2", {4, 0, 0, 0, 0, false, 4, 4, 4, 4, 6, 0, 0, nullptr},
       {{0, 0, one}, {2, 2, one}, {3, 3, r2}, {4, 3, r2}}, false},
      {"3/2 Annex D Lo/Ro E=1 F=0.5", {7, 0, 0, 0, 0, true, 4, 4, 6, 6, 2, 0, 0, nullptr},
       {{0, 0, one}, {2, 2, one}, {0, 1, half}, {2, 1, half}, {0, 3, half}, {2, 4, half}}, true},
      {"karaoke 3/2 to 3/0", {7, 0, 7, 0, 0, false, 4, 4, 4, 4, 3, 0, 0, nullptr},
       {{0, 0, one}, {1, 1, one}, {2, 2, one}, {0, 3, r2}, {2, 4, r2}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t m[6][6];
    const bool over = ac3_dec_build_matrix(c.in, m);
    int32_t want[6][6] = {};
    for (const auto& e : c.expect) want[e[0]][e[1]] = e[2];
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) EXPECT_NEAR(m[i][j], want[i][j], 2) << i << "," << j;
    EXPECT_EQ(over, c.overload);
  }
  // Karaoke with a setting: first vocal panned left, second off, melody on, to stereo.
  const int32_t row[6] = {1, 1, 0, 0, 1, 0};
  int32_t m[6][6];
  ac3_dec_build_matrix({7, 0, 7, 0, 0, false, 4, 4, 4, 4, 2, 0, 0, row}, m);
  EXPECT_EQ(m[0][3], one);
  EXPECT_EQ(m[2][3], 0);
  EXPECT_EQ(m[0][4], 0);
  EXPECT_EQ(m[0][1], r2);
}

namespace {

// A/52's inverse transform in double: the 256 quarter-scale y components in the core's order.
std::vector<double> reference_transform(const std::vector<double>& X, bool short_blocks) {
  std::vector<double> out(256);
  auto part = [&](int n, int stride, int off, double* yr, double* yi) {
    const double N4 = n == 128 ? 2048.0 : 1024.0;   // 4N / 2 per the twiddle definitions
    std::vector<double> zr(n), zi(n);
    std::vector<double> Zr(n), Zi(n);
    for (int k = 0; k < n; ++k) {
      const double a = X[off + (2 * n - 2 * k - 1) * stride], b = X[off + 2 * k * stride];
      const double c = -std::cos(2 * M_PI * (8 * k + 1) / (2 * N4)), s = -std::sin(2 * M_PI * (8 * k + 1) / (2 * N4));
      Zr[k] = a * c - b * s;
      Zi[k] = b * c + a * s;
    }
    for (int m = 0; m < n; ++m) {
      double sr = 0, si = 0;
      for (int k = 0; k < n; ++k) {
        const double c = std::cos(2 * M_PI * k * m / n), s = std::sin(2 * M_PI * k * m / n);
        sr += Zr[k] * c - Zi[k] * s;
        si += Zr[k] * s + Zi[k] * c;
      }
      const double c = -std::cos(2 * M_PI * (8 * m + 1) / (2 * N4)), s = -std::sin(2 * M_PI * (8 * m + 1) / (2 * N4));
      yr[m] = (sr * c - si * s) / 4;
      yi[m] = (si * c + sr * s) / 4;
    }
  };
  if (!short_blocks) {
    double yr[128], yi[128];
    part(128, 1, 0, yr, yi);
    for (int k = 0; k < 64; ++k) {
      out[k] = yr[k];
      out[64 + k] = yi[64 + k];
      out[128 + k] = yr[64 + k];
      out[192 + k] = yi[k];
    }
  } else {
    part(64, 2, 0, &out[0], &out[64]);
    part(64, 2, 1, &out[128], &out[192]);
  }
  return out;
}

}  // namespace

TEST(Ac3Transform, MatchesTheDefinitionInDouble) {
  uint32_t seed = 12345;
  auto rnd = [&] { seed = seed * 1664525u + 1013904223u; return (seed >> 8) / double(1 << 24) * 2 - 1; };
  struct tcase { const char* name; int kind; double scale; };
  const tcase cases[] = {{"random small", 0, 1.0 / 64}, {"random tiny", 0, 1e-4}, {"single bin", 1, 0.25},
                         {"single high bin", 2, 0.9}, {"sparse", 3, 0.5}};
  for (const auto& c : cases) {
    for (int sb = 0; sb < 2; ++sb) {
      SCOPED_TRACE(std::string(c.name) + (sb ? " short" : " long"));
      std::vector<double> X(256, 0.0);
      if (c.kind == 0) for (auto& x : X) x = rnd() * c.scale;
      if (c.kind == 1) X[5] = c.scale;
      if (c.kind == 2) X[250] = -c.scale;
      if (c.kind == 3) for (int i = 0; i < 256; i += 37) X[i] = c.scale * rnd();
      std::array<int32_t, 256> in{}, out{};
      for (int i = 0; i < 256; ++i) in[i] = static_cast<int32_t>(std::lround(X[i] * 2147483648.0));
      for (int i = 0; i < 256; ++i) X[i] = in[i] / 2147483648.0;
      ac3_dec_inverse_transform(in.data(), sb != 0, out.data());
      const auto ref = reference_transform(X, sb != 0);
      double s = 0, n = 0;
      for (int i = 0; i < 256; ++i) {
        s += ref[i] * ref[i];
        const double d = ref[i] - out[i] / 2147483648.0;
        n += d * d;
      }
      EXPECT_GE(10 * std::log10(s / n), 100.0);
    }
  }
  // Full-scale random coefficients saturate instead of wrapping.
  std::array<int32_t, 256> in{}, out{};
  for (auto& v : in) v = rnd() > 0 ? INT32_MAX : INT32_MIN;
  ac3_dec_inverse_transform(in.data(), false, out.data());
  const auto ref = reference_transform(std::vector<double>(in.begin(), in.end()), false);
  for (int i = 0; i < 256; ++i) {
    const double want = std::clamp(ref[i] / 2147483648.0, -1.0, 1.0);
    EXPECT_NEAR(out[i] / 2147483648.0, want, 1e-3) << i;
  }
}

// The transform's values pinned bit for bit (whichever code the host runs, lanes or portable):
// 20,000 transforms of long and short blocks of random values of 1 to 31 bits, sparse,
// alternating and full-scale ones, folded into one FNV-1a hash taken from the portable code.
TEST(Ac3Transform, ValuesArePinnedBitForBit) {
  std::mt19937 rng(5);
  uint64_t h = 1469598103934665603ull;
  int32_t in[256], out[256];
  for (int it = 0; it < 20000; ++it) {
    const int bits = 1 + it % 31;
    const int kind = (it / 31) % 4;
    for (int i = 0; i < 256; ++i) {
      int64_t v = int64_t{static_cast<int32_t>(rng())} >> (32 - bits);
      if (kind == 1 && i > 40) v = 0;
      if (kind == 2) v = (i & 1) ? v : -v;
      if (kind == 3 && rng() % 3 == 0) v = (rng() & 1) ? INT32_MAX : INT32_MIN;
      in[i] = static_cast<int32_t>(v);
    }
    ac3_dec_inverse_transform(in, (it & 1) != 0, out);
    for (int32_t o : out) h = (h ^ static_cast<uint32_t>(o)) * 1099511628211ull;
  }
  EXPECT_EQ(h, 0x19e3c6dc3f5804b3ull);
}

namespace {

std::vector<std::vector<uint8_t>> stereo_frames() {
  static std::vector<std::vector<uint8_t>> f = split_frames(read_file(make_stream(kStreams[1])));
  return f;
}

double rms(const std::vector<float>& v, size_t from = 0, size_t to = SIZE_MAX) {
  double s = 0;
  to = std::min(to, v.size());
  for (size_t i = from; i < to; ++i) s += double(v[i]) * v[i];
  return std::sqrt(s / double(to - from));
}

}  // namespace

TEST(Ac3Damage, CrcFailuresConcealAndMute) {
  const auto good = stereo_frames();
  ASSERT_GE(good.size(), 8u);
  struct dcase {
    const char* name;
    int flip_at;           // byte of frame 4 to flip: 1 = in the first 5/8, 2 = in the last 3/8, 0 none
    uint16_t limit;
    int16_t flag;          // forced error flag, 0 = from the CRCs
    std::array<int16_t, 6> want;
    uint32_t warn;
  };
  const dcase cases[] = {
      {"first 5/8", 1, 0, 0, {1, 1, 1, 1, 1, 1}, AC3DEC_W_CONCEALED},
      {"last 3/8", 2, 0, 0, {0, 0, 1, 1, 1, 1}, AC3DEC_W_CONCEALED},
      {"limit 3", 1, 3, 0, {1, 1, 1, 2, 2, 2}, AC3DEC_W_CONCEALED | AC3DEC_W_MUTED},
      {"mute flag", 0, 0, -1, {2, 2, 2, 2, 2, 2}, AC3DEC_W_MUTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frames = good;
    auto& f = frames[4];
    if (c.flip_at == 1) f[f.size() / 3] ^= 0x10;
    if (c.flip_at == 2) f[f.size() - 20] ^= 0x10;
    drive_opts o;
    o.output_mode = 2;
    o.lfe_out = 0;
    o.conceal_limit = c.limit;
    // Frames 0-3 good, 4 damaged, 5 good.
    std::vector<std::vector<uint8_t>> head(frames.begin(), frames.begin() + 4);
    auto r = drive(head, o);
    EXPECT_EQ(r.warning & ~AC3DEC_W_LONG_READ, 0u);
    ac3_dec_clear_errors();
    drive_opts od = o;
    od.err_flag_override = c.flag;
    auto rd = drive({frames[4]}, od, false);
    for (int b = 0; b < 6; ++b) EXPECT_EQ(rd.status[b], c.want[b]) << "block " << b;
    EXPECT_EQ(rd.warning, c.warn);
    if (c.flag < 0) {
      EXPECT_EQ(rms(rd.slots[0], 256 * 1), 0.0);   // muted from block 1 on (block 0 still fades the overlap)
    }
    if (c.want[0] == 1 && c.flag == 0) {
      // A concealed block repeats the buffers: blocks 1..5 output the same signal.
      for (int b = 2; b < 6 && c.want[b] == 1; ++b)
        for (int i = 0; i < 256; ++i) EXPECT_EQ(rd.slots[0][256 * b + i], rd.slots[0][256 + i]);
    }
    ac3_dec_clear_errors();
    auto rn = drive({frames[5]}, o, false);
    for (int b = 0; b < 6; ++b) EXPECT_EQ(rn.status[b], 0);
  }
}

TEST(Ac3Damage, SyncStatusesAndUnknownCommand) {
  auto f = stereo_frames()[2];
  struct scase { const char* name; int byte, mask, value; int16_t want; };
  const scase cases[] = {
      {"sync", 0, 0xFF, 0x0C, 1},
      {"fscod 3", 4, 0xC0, 0xC0, 2},
      {"frmsizecod 38", 4, 0x3F, 38, 3},
      {"bsid 11", 5, 0xF8, 11 << 3, 4},
  };
  std::vector<uint16_t> w(f.size() / 2);
  for (const auto& c : cases) {
    auto g = f;
    g[c.byte] = static_cast<uint8_t>((g[c.byte] & ~c.mask) | c.value);
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint16_t>(g[2 * i] << 8 | g[2 * i + 1]);
    ac3dec_sync_param sp{5, w.data(), 0, 0, 0};
    ac3dec_result res;
    ac3_dec_lib_cmd(&res, AC3DEC_SYNC_INFO, &sp);
    EXPECT_EQ(res.status, c.want) << c.name;
    EXPECT_EQ(res.lib, kAc3DecLibWord);
  }
  // fscod 3 together with bsid 11 reports the bsid.
  auto g = f;
  g[4] |= 0xC0;
  g[5] = static_cast<uint8_t>((g[5] & 7) | (11 << 3));
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint16_t>(g[2 * i] << 8 | g[2 * i + 1]);
  ac3dec_sync_param sp{5, w.data(), 0, 0, 0};
  ac3dec_result res;
  ac3_dec_lib_cmd(&res, AC3DEC_SYNC_INFO, &sp);
  EXPECT_EQ(res.status, 4);
  ac3_dec_lib_cmd(&res, 9, nullptr);
  EXPECT_EQ(res.lib, 0xFFFF);
  EXPECT_EQ(res.status, -1);
  // Frame information of a good frame.
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint16_t>(f[2 * i] << 8 | f[2 * i + 1]);
  ac3_dec_lib_cmd(&res, AC3DEC_SYNC_INFO, &sp);
  const auto* info = static_cast<const ac3dec_frame_info*>(res.info);
  EXPECT_EQ(info->size, 10);
  EXPECT_EQ(info->frame_words, 384);
  EXPECT_EQ(info->crc1_words, 384 / 8 + 384 / 2 - 1);
  EXPECT_EQ(info->stream & 7, 2);
  EXPECT_EQ(info->ids >> 11, 8);
}

// Hostile frames through command 3 with the error flag 0, so that the unpacker meets them: a block
// that raised a fatal bit or ran out of the frame is concealed, never decoded.
TEST(Ac3Damage, MutatedFramesNeverEscape) {
  const auto good = stereo_frames();
  const int runs = std::getenv("AC3_FUZZ_RUNS") ? std::atoi(std::getenv("AC3_FUZZ_RUNS")) : 1500;
  uint32_t seed = 99;
  auto rnd = [&] { seed = seed * 1103515245u + 12345u; return seed >> 8; };
  drive_opts o;
  o.output_mode = 7;
  o.lfe_out = 1;
  o.use_crc = false;
  int damaged = 0;
  for (int r = 0; r < runs; ++r) {
    auto f = good[2 + rnd() % 4];
    const int kind = rnd() % 4;
    if (kind == 0) {
      for (int k = 0; k < 1 + static_cast<int>(rnd() % 8); ++k) f[6 + rnd() % (f.size() - 6)] ^= static_cast<uint8_t>(1 << (rnd() % 8));
    } else if (kind == 1) {
      for (int k = 0; k < 4; ++k) f[6 + rnd() % 40] = static_cast<uint8_t>(rnd());
    } else if (kind == 2) {
      for (size_t i = 6 + rnd() % (f.size() - 6); i < f.size(); ++i) f[i] = static_cast<uint8_t>(rnd());
    } else {
      for (size_t i = 6; i < f.size(); ++i) f[i] = static_cast<uint8_t>(rnd());
    }
    ac3_dec_clear_errors();
    const auto res = drive({f}, o, r == 0);
    const uint32_t fatal = res.fatal;
    if (fatal) {
      bool any_bad = false;
      for (int16_t s : res.status) any_bad = any_bad || s != 0;
      EXPECT_TRUE(any_bad) << "fatal " << std::hex << fatal << " but every block decoded";
    }
    for (int16_t s : res.status) damaged += s != 0;
  }
  EXPECT_GT(damaged, 0);
}

TEST(Ac3Gains, DialnormScaleAndCompressionModes) {
  const std::string quiet = tmp_dir() + "/dn31.ac3", loud = tmp_dir() + "/dn25.ac3";
  for (auto [path, dn] : {std::pair{quiet, -31}, std::pair{loud, -25}}) {
    ASSERT_EQ(run("ffmpeg -y -v error -f lavfi -i \"sine=frequency=1000:sample_rate=48000:duration=0.2\" "
                  "-c:a ac3 -b:a 192k -dialnorm " + std::to_string(dn) + " " + path), 0);
  }
  auto level = [](const std::string& p, int comp, int32_t scale) {
    drive_opts o;
    o.output_mode = 1;
    o.lfe_out = 0;
    o.comp_mode = comp;
    o.scale = scale;
    auto r = drive(split_frames(read_file(p)), o);
    return 20 * std::log10(rms(r.slots[1], 2048));
  };
  const double base = level(quiet, 2, 0x7FFFFFFF);
  EXPECT_NEAR(level(loud, 2, 0x7FFFFFFF), base - 6.02, 0.05);   // dialogue normalisation on
  EXPECT_NEAR(level(loud, 0, 0x7FFFFFFF), base, 0.05);          // custom mode 0: off
  EXPECT_NEAR(level(loud, 1, 0x7FFFFFFF), base - 6.02, 0.05);
  EXPECT_NEAR(level(quiet, 2, 0x40000000), base - 6.02, 0.05);  // output scale 0.5
  // RF mode with no compr word: dynrng unchanged (0 dB here).
  EXPECT_NEAR(level(quiet, 3, 0x7FFFFFFF), base, 0.05);
}

// A caller's matrix replaces the computed one entirely; an output-mode switch starts from an
// empty overlap store.
TEST(Ac3Matrix, CallerMatrixAndModeSwitch) {
  const auto frames = stereo_frames();
  int32_t swap[36] = {};
  swap[0 * 6 + 2] = 0x7FFFFFFF;   // left output from the right channel
  swap[2 * 6 + 0] = 0x7FFFFFFF;   // right output from the left channel
  drive_opts o;
  o.output_mode = 2;
  o.lfe_out = 0;
  const auto plain = drive(frames, o);
  o.matrix = swap;
  const auto swapped = drive(frames, o);
  EXPECT_GE(snr_db(plain.slots[0], swapped.slots[2]), 40.0);
  EXPECT_GE(snr_db(plain.slots[2], swapped.slots[0]), 40.0);
  // Mode switch: the frame after the switch matches a fresh decoder's first frame (dither aside).
  drive_opts s2;
  s2.output_mode = 2;
  s2.lfe_out = 0;
  drive({frames[2]}, s2);
  drive_opts s1 = s2;
  s1.output_mode = 1;
  const auto after = drive({frames[3]}, s1, false);
  const auto fresh = drive({frames[3]}, s1, true);
  EXPECT_GE(snr_db(fresh.slots[1], after.slots[1]), 40.0);
}
