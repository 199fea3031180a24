// CAVLC playback end to end: Baseline clips made here by the x264 tool and by ffmpeg's libx264,
// fed unit by unit into the job ring as a demuxer feeds it, converted by the software decode path
// (start-up batch, then the worker on its ticks) and played by the DSP model, which rebuilds CAVLC
// from the converted form. ffmpeg's framemd5 of the shown pictures must equal its framemd5 of the
// source, and the slices the model rebuilt must be the source's, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include "arch/dram.h"
#include "cavlc_gen.h"
#include "cavlc_write.h"
#include "cavld_clips.h"
#include "dsp/cavld_path.h"
#include "dsp/dsp_cmd_dec.h"
#include "dsp/dsp_cmd_sys.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "dspboot.h"
#include "irq.h"
#include "ktest.h"
#include "systest.h"

namespace {

using cavld_clips::Bytes;

constexpr uint32_t IN_SIZE = 512 * 1024;

// The md5 column of ffmpeg's framemd5 output.
std::vector<std::string> md5s(const std::string& text) {
  std::vector<std::string> v;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.empty() || line[0] == '#') continue;
    v.push_back(line.substr(line.rfind(',') + 1));
  }
  return v;
}

struct Source {
  std::string name;
  unsigned w, h;
  Bytes es;
};

// The slice NAL units of a stream, escaped as they are sent.
std::vector<Bytes> slices(const Bytes& es) {
  std::vector<Bytes> v;
  for (const Bytes& n : cavld_clips::nal_units(es))
    if ((n[0] & 0x1f) == 1 || (n[0] & 0x1f) == 5) v.push_back(n);
  return v;
}

struct Played {
  std::vector<Bytes> shown;  // yuv420p
  Bytes rebuilt;
  uint32_t model_errors = 99, cavld_err = 99, fw_errors = 99;
};

sim::Board& board() { return ktest::board(); }

// The player's decoder set-up and start, then a demuxer's feeding; `damage` may change the
// start-up batch's output before the DSP is given it.
Played play(const Source& s, const std::function<void(const cavlc_job_t&)>& damage = {}) {
  static Played p;
  p = Played{};
  const std::vector<Bytes> units = cavld_clips::access_units(s.es);
  ktest::run(
      [&] {
        dspboot::start(0x400000);
        iav_default_cmd_config(1);
        iav_default_cmd_config(0);
        ASSERT_EQ(iav_boot_dsp(DECODE_MODE), 0);
        const uint32_t in = iavobj_create(IN_SIZE, 0);
        ASSERT_NE(in, 0u);
        ASSERT_EQ(iavobj_set_ext_use_mode(in), 0);
        cavlc_decode_init();
        const uint32_t out = cavld_create_output(1u << 20);
        ASSERT_NE(out, 0u);
        ASSERT_EQ(iavobj_set_obj_mode(IAV_OBJ_H264_DEC, out), 0);
        iav_h264_decode_setup_rec ds{};
        ds.bits_obj_a = out;
        ds.selector = 1;
        ASSERT_EQ(dsp_h264_decode_setup_cmd(&ds), 0);
        ASSERT_EQ(cavld_alloc_buffers(), 0);
        cavld_setup(in);
        board().dsp.decoder().on_display = [](const sim::dsp::YuvPicture& y) {
          Bytes b(y.y);
          b.insert(b.end(), y.u.begin(), y.u.end());
          b.insert(b.end(), y.v.begin(), y.v.end());
          p.shown.push_back(b);
        };
        board().dsp.decoder().on_rebuilt = [](const std::vector<uint8_t>& u) {
          p.rebuilt.insert(p.rebuilt.end(), u.begin(), u.end());
        };
        // The demuxer: units written round the input buffer while it has room, the last one
        // followed by an end-of-sequence NAL unit.
        const uint32_t base = iavobj_get_bits_base(in);
        uint8_t* buf = dram_at<uint8_t>(base);
        uint64_t fed = 0, released = 0;
        uint32_t rp = 0;
        size_t next = 0;
        auto feed = [&] {
          const uint32_t now = iavobj_get_bits_buf_rp(in) - base;
          released += (now + IN_SIZE - rp) % IN_SIZE;
          rp = now;
          while (next < units.size() && cavlcq_space() > 0) {
            Bytes u = units[next];
            const bool last = next + 1 == units.size();
            if (last) u.insert(u.end(), {0, 0, 0, 1, 0x0a});
            if (fed + u.size() - released >= IN_SIZE - 64) break;
            const uint32_t at = static_cast<uint32_t>(fed % IN_SIZE);
            for (size_t i = 0; i < u.size(); i++) buf[(at + i) % IN_SIZE] = u[i];
            cavlcq_push(base + at, base + (at + static_cast<uint32_t>(u.size()) - 1) % IN_SIZE, 1);
            fed += u.size();
            next++;
          }
        };
        cavld_stop();
        cavlcq_reset();
        iavobj_flush(in);
        iavobj_flush(out);
        cavld_set_trick_speed(1);
        feed();
        cavlc_job_t job{{0, 0}, base, 0, 8};
        cavld_decode_frames(&job);
        ASSERT_GT(job.num_pics, 0u);
        if (damage) damage(job);
        const iav_h264_decode_rec d{job.start, job.end, job.num_pics, 0, 1, 0, 0};
        ASSERT_EQ(dsp_h264_decode_cmd(&d), 0);
        dly_tsk(20);
        ASSERT_EQ(cavld_start(), 0);
        for (int t = 0; t < 2000 && p.shown.size() < units.size(); t++) {
          feed();
          dly_tsk(10);
        }
        cavld_stop();
        p.model_errors = board().dsp.decoder().errors();
        p.cavld_err = cavld_io_get()->err;
        p.fw_errors = iav_get_decode_error_count();
        board().dsp.decoder().on_display = nullptr;
        board().dsp.decoder().on_rebuilt = nullptr;
        cavld_free();
        cavld_end();
      },
      120 * sim::NS_PER_S);
  return p;
}

void judge(const Source& s) {
  const Played& p = play(s);
  const std::string dir = cavld_clips::temp_dir();
  const std::string src = dir + "/" + s.name + ".264", shown = dir + "/" + s.name + ".yuv";
  {
    std::ofstream f(src, std::ios::binary);
    f.write(reinterpret_cast<const char*>(s.es.data()), static_cast<std::streamsize>(s.es.size()));
    std::ofstream g(shown, std::ios::binary);
    for (const Bytes& b : p.shown) g.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  const auto want = md5s(cavlc_gen::run("ffmpeg -nostdin -v error -i " + src + " -f framemd5 - 2>/dev/null"));
  const auto got = md5s(cavlc_gen::run("ffmpeg -nostdin -v error -f rawvideo -pix_fmt yuv420p -s " +
                                std::to_string(s.w) + "x" + std::to_string(s.h) + " -i " + shown +
                                " -f framemd5 - 2>/dev/null"));
  std::remove(src.c_str());
  std::remove(shown.c_str());
  EXPECT_EQ(p.model_errors, 0u) << s.name;
  EXPECT_EQ(p.cavld_err, 0u) << s.name;
  ASSERT_FALSE(want.empty()) << s.name;
  EXPECT_EQ(got, want) << s.name;
  const std::vector<Bytes> a = slices(p.rebuilt), b = slices(s.es);
  ASSERT_EQ(a.size(), b.size()) << s.name;
  for (size_t i = 0; i < a.size(); i++) EXPECT_TRUE(a[i] == b[i]) << s.name << " slice " << i;
}

// The x264 tool at 720x480, the largest picture the converter takes.
TEST(CavldPlay, X264ToolClipAt720x480) {
  const std::string path = cavld_clips::temp_dir() + "/x264.264";
  ASSERT_EQ(cavld_clips::sh("ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=720x480:rate=25 "
                            "-frames:v 16 -f yuv4mpegpipe - | x264 --quiet --threads 1 --profile "
                            "baseline --partitions i4x4 --ref 2 --keyint 8 --scenecut 0 --demuxer "
                            "y4m -o " + path + " -"),
            0);
  Source s{"x264", 720, 480, cavld_clips::slurp(path)};
  std::remove(path.c_str());
  ASSERT_GT(s.es.size(), 1000u);
  judge(s);
}

// ffmpeg's libx264 with CAVLC at two smaller sizes.
TEST(CavldPlay, FfmpegClipsAtSmallerSizes) {
  for (auto [w, h] : {std::pair{352u, 288u}, std::pair{176u, 144u}}) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    Source s{"ff" + size, w, h, cavld_clips::x264_clip("ff" + size, size, 30)};
    judge(s);
  }
}

// A converted unit whose macroblock block the model cannot find: a decode error in the message,
// and playback goes on with what follows.
TEST(CavldPlay, FramingTheModelCannotReadIsADecodeError) {
  Source s{"bad", 176, 144, cavld_clips::x264_clip("bad", "176x144", 24)};
  const Played& p = play(s, [](const cavlc_job_t& job) {
    uint8_t* b = dram_at<uint8_t>(job.start);
    const size_t n = job.end - job.start + 1;
    int seen = 0;
    for (size_t i = 0; i + 5 <= n; i += 4)
      if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1 && b[i + 4] == 0x3b && ++seen == 3) {
        b[i + 4] = 0x3c;
        break;
      }
    EXPECT_EQ(seen, 3);
  });
  EXPECT_GE(p.model_errors, 1u);
  EXPECT_EQ(p.fw_errors, p.model_errors) << "the decode message carries the count";
  EXPECT_EQ(p.cavld_err, 0u);
  EXPECT_GE(p.shown.size(), 12u) << "the pictures after the next I picture play";
}

// The model's writer on converted units with bytes changed at random: every unit rebuilt or
// counted as an error, nothing read or written out of bounds (the sanitizer build judges).
TEST(CavldPlay, MutatedConvertedUnitsStayInBounds) {
  const std::vector<Bytes> conv =
      cavld_clips::reference(cavld_clips::access_units(cavld_clips::x264_clip("mut", "176x144", 12)));
  for (const Bytes& c : conv) ASSERT_FALSE(c.empty());
  std::mt19937 rng(20261212);
  uint32_t rebuilt = 0, refused = 0;
  for (int k = 0; k < 600; k++) {
    sim::dsp::CavlcRebuilder r;
    std::vector<sim::dsp::CavlcRebuilder::Unit> out;
    const size_t i = 1 + rng() % (conv.size() - 1);
    r.feed(conv[0].data(), conv[0].size(), &out);
    Bytes m = conv[i];
    for (uint32_t n = 1 + rng() % 4; n > 0; n--) m[rng() % m.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    const size_t before = out.size();
    const uint32_t bad = r.feed(m.data(), m.size(), &out);
    rebuilt += static_cast<uint32_t>(out.size() - before);
    refused += bad;
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(rebuilt, 0u);
}

// P_8x8, which libx264 does not make here: pictures the firmware's CAVLC coder wrote from
// hand-made records of every kind (I, P with one and with two references) convert, and the model
// rebuilds the very slices.
TEST(CavldPlay, HandMadeRecordsWithEightByEightBlocks) {
  const std::vector<cavlc_gen::Pic> pics = {{2, 0, 0, 3, 1, 1}, {0, 1, 8, 2, 1, 1}, {0, 2, 16, 2, 2, 1}};
  for (uint32_t seed : {11u, 12u}) {
    cavlc_gen::Movie mv;
    ktest::run([&] { mv = cavlc_gen::code_movie(cavlc_gen::make_inputs(pics, seed), cavlc_gen::kPlain, 0, 0, 0); });
    size_t eights = 0;
    for (const auto& pic : mv.expect)
      for (const auto& m : pic) eights += m.kind == '8';
    EXPECT_GT(eights, 0u) << seed;
    // The coder's tests mark their parameter set Main (they code B pictures too); these pictures
    // are Baseline's.
    Bytes es = cavlc_gen::join(mv.aus);
    for (size_t i = 0; i + 5 < es.size(); i++)
      if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && (es[i + 3] & 0x1f) == 7) es[i + 4] = 66;
    const std::vector<Bytes> conv = cavld_clips::reference(cavld_clips::access_units(es));
    ASSERT_EQ(conv.size(), pics.size());
    sim::dsp::CavlcRebuilder r;
    std::vector<sim::dsp::CavlcRebuilder::Unit> out;
    for (const Bytes& c : conv) {
      ASSERT_FALSE(c.empty()) << seed;
      EXPECT_EQ(r.feed(c.data(), c.size(), &out), 0u) << r.why();
    }
    Bytes rebuilt;
    for (const auto& u : out) rebuilt.insert(rebuilt.end(), u.bytes.begin(), u.bytes.end());
    EXPECT_TRUE(slices(rebuilt) == slices(es)) << seed;
  }
}

}  // namespace
