#include <gtest/gtest.h>

#include "ac3_test_util.h"
#include "audio/ac3_enc.h"
#include "audio/ac3_tables.h"

using namespace ac3t;

namespace {

struct enc_run {
  std::vector<uint8_t> stream;              // stream byte order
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
