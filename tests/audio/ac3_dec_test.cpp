#include <gtest/gtest.h>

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

std::string make_stream(const stream_case& c) {
  const std::string path = tmp_dir() + "/" + c.name + ".ac3";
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
  const std::string cmd = "ffmpeg -y -v error -f lavfi -i \"aevalsrc=exprs='" + exprs + "':s=" +
                          std::to_string(c.rate) + ":d=0.4:c=" + c.layout + "\" -c:a ac3 -b:a " +
                          std::to_string(c.kbps) + "k " + c.extra + " " + path;
  EXPECT_EQ(run(cmd), 0) << cmd;
  return path;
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

}  // namespace

TEST(Ac3Decode, FullChannelsMatchBothPeers) {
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
    const auto idx = ffmpeg_index(c.acmod, c.lfe);
    int nch = 0;
    for (int i : idx) nch += i >= 0;
    for (int s = 0; s < 6; ++s) {
      if (idx[s] < 0) continue;
      expect_peer_criterion(c.name, s, channel(ref, nch, idx[s]), a52[s], r.slots[s], !c.noise);
    }
  }
}
