// Image-pipeline and H.264 encode DSP commands: every builder's slot as the DSP model decodes it
// (the firmware's field trace read as a second opinion), the tables handed over by address, the
// double-buffered vignette sets, and the preprocessing command's interrupt factor.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "arch/dram.h"
#include "dsp/dsp_cmd.h"
#include "dsp/dsp_cmd_enc.h"
#include "dsp/dsp_cmd_idsp.h"
#include "dsp/dsp_map.h"
#include "dsp/iavobj.h"
#include "dsptest.h"
#include "sim/dsp_cmd_decode.h"

namespace {

using dsptest::Fields;

using Bench = dsptest::CmdBench;

// Word 0's channel and stream are checked on their own.
Fields fields_of(const sim::dsp::CmdDecoding& d) { return dsptest::fields_of(d, false); }

// Returns the first field with this name. A missing name records a failure and returns 0, so a
// check that expects 0 cannot pass silently on a misspelt or absent field.
uint32_t field(const sim::dsp::CmdDecoding& d, const std::string& name) {
  for (const auto& f : d.fields)
    if (f.name == name) return f.value;
  ADD_FAILURE() << "no field " << name << " in " << d.name;
  return 0;
}

// Looks at the bytes from offset from up to the end of the slot. With the builder's size as from,
// it shows that nothing was written past the command and that no old slot contents were left
// behind.
bool all_zero_from(const sim::dsp::Cmd& c, uint32_t from) {
  for (uint32_t i = from; i < c.size(); ++i)
    if (c[i]) return false;
  return true;
}

// The field lines of every traced command, cmd_code left out.
std::vector<Fields> trace_fields(const std::string& text) {
  std::vector<Fields> out;
  size_t at = 0;
  const std::string tag = "DSP_LOG: ";
  // Each round moves to the start of the next line, so the text before the first newline is not
  // examined. A cmd_code line opens a new command, and field lines that come before the first one
  // are dropped.
  while ((at = text.find('\n', at)) != std::string::npos) {
    ++at;
    if (text.compare(at, tag.size(), tag) != 0) continue;
    const size_t end = text.find('\r', at);
    const std::string line = text.substr(at + tag.size(), end - at - tag.size());
    const size_t eq = line.find(" = ");
    const std::string name = line.substr(0, eq);
    // Base 0 accepts both forms the trace uses, such as 0x1002 and 5. Going through long long
    // leaves room for 0xffffffff as well as negative numbers, and the cast wraps the latter: -2
    // becomes 0xfffffffe.
    const uint32_t value = static_cast<uint32_t>(std::stoll(line.substr(eq + 3), nullptr, 0));
    if (name == "cmd_code")
      out.emplace_back();
    else if (!out.empty())
      out.back().emplace_back(name, value);
  }
  return out;
}

// An ARM buffer of n bytes in DRAM, filled with pattern(i).
uint8_t* dram_buf(uint32_t n, uint32_t align = 32) {
  void* a = nullptr;
  void* raw = nullptr;
  // Only the aligned address goes back to the caller, as an ordinary pointer. Records need
  // dram_phys of it, and the DSP's own view of that is dsp_addr_of.
  EXPECT_EQ(get_align_buf(&a, &raw, n, align, 1), 0);
  return static_cast<uint8_t*>(a);
}

// One row of the command table. The build function returns the builder's status, and code is the
// whole of word 0, so it includes the channel and stream bits where a command has them. Bytes from
// size onward must be zero.
struct Built {
  std::string what;
  std::function<int()> build;
  uint32_t code;     // word 0 as the model sees it
  std::string name;  // the model's name
  uint32_t size;     // bytes the builder fills
};

// Builds each command, delivers it, decodes it with the model and hands the decoding on.
void build_all(Bench& b, const std::vector<Built>& cases,
               const std::function<void(size_t, const sim::dsp::CmdDecoding&, const sim::dsp::Cmd&)>& check) {
  // Each command is delivered before the next is built, so exactly one slot must come back. A
  // failed ASSERT leaves only this function: the caller goes on with fewer decodings, and its
  // comparison with the trace then fails on the count.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Built& c = cases[i];
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.build(), 0);
    const auto got = b.deliver();
    ASSERT_EQ(got.size(), 1u);
    sim::dsp::CmdDecoding d;
    ASSERT_TRUE(sim::dsp::decode_command(got[0], &d));
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.name, c.name);
    EXPECT_TRUE(all_zero_from(got[0], c.size));
    check(i, d, got[0]);
  }
}

// The video preprocessing record with distinct sizes and the rate word given.
iav_video_preproc_rec preproc_rec(uint16_t rate) {
  iav_video_preproc_rec r{};
  r.input_format = 1;
  r.sensor_id = 2;
  r.keep_states = 3;
  r.vin_frame_rate = rate;
  // The first ten sizes are sent. The eleventh, 0x7777, is a marker that must not turn up in the
  // command.
  const uint16_t sizes[11] = {1920, 1080, 1920, 1080, 1280, 720, 16, 8, 960, 540, 0x7777};
  std::memcpy(r.sizes, sizes, sizeof sizes);
  // Half of the 1920 by 1080 input, with the whole pixels in the upper 16 bits.
  r.input_center_x = 960u << 16;
  r.input_center_y = 540u << 16;
  r.zoom_factor_x = 0x10000;
  r.zoom_factor_y = 0x20000;
  r.aaa_data_fifo_start = 0x01234560;
  r.sensor_readout_mode = 7;
  r.noise_filter_strength = 4;
  r.image_stabilize_strength = 5;
  r.bit_resolution = 12;
  r.bayer_pattern = 2;
  // Two fields share this byte: 0x83 is decoded as preview_format 3 from the low bits and
  // no_pipelineflush 1 from the top bit.
  r.preview_format = 0x83;
  r.preview_frame_rate = 30;
  r.vin_decimation_frame_rate = -2;
  return r;
}

// The rate word splits into a seven-bit code and an extension in bit 7: 0x85 gives code 5 and ext
// 1. The rows expect factor 2 for 60, 4 for 100 and 120, and 1 for the others. Of those, 90 and
// 0x85 also print the unsupported-rate message, while 0, 1, 25 and 50 stay quiet.
TEST(DspCmdEnc, VdspIntFactorFromTheRateWord) {
  struct Row {
    uint16_t rate;
    uint8_t factor;
    uint8_t code, ext;
    bool message;
  };
  const Row rows[] = {{60, 2, 60, 0, false},  {120, 4, 120 & 0x7f, 0, false}, {100, 4, 100, 0, false},
                      {50, 1, 50, 0, false},  {25, 1, 25, 0, false},          {90, 1, 90, 0, true},
                      {0x85, 1, 5, 1, true},  {0, 1, 0, 0, false},            {1, 1, 1, 0, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rate);
    std::vector<sim::dsp::CmdDecoding> seen;
    // A run and a bench of its own for each row, so res.tap holds the messages of this rate alone.
    // The decoding is carried out through seen, because the message can be checked only after the
    // run.
    auto res = dsptest::run([&] {
      Bench b;
      b.start();
      const iav_video_preproc_rec r = preproc_rec(row.rate);
      ASSERT_EQ(dsp_video_preprocessing_cmd(&r), 0);
      const auto got = b.deliver();
      ASSERT_EQ(got.size(), 1u);
      sim::dsp::CmdDecoding d;
      ASSERT_TRUE(sim::dsp::decode_command(got[0], &d));
      seen.push_back(d);
      b.stop();
    });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(field(seen[0], "vdsp_int_factor"), row.factor);
    EXPECT_EQ(field(seen[0], "vin_frame_rate"), row.code);
    EXPECT_EQ(field(seen[0], "vin_frame_rate_ext"), row.ext);
    const bool printed =
        res.tap.find("video preprocessing command: Unsupported vin frame rate") != std::string::npos;
    EXPECT_EQ(printed, row.message);
  }
}

// Every command of both classes with both trace switches on: the model's decoding, the trace's
// reading of the same command, and the goldens that matter to the DSP.
TEST(DspCmdIdspEnc, EveryCommandAsTheModelReadsIt) {
  // Static, so the lambda below can use it without a capture. It is cleared because static storage
  // would keep the results of an earlier pass if the test is repeated in one process.
  static std::vector<Fields> decoded;
  decoded.clear();
  auto res = dsptest::run([] {
    Bench b;
    b.start();
    // Both switches must be on before the first builder: the trace is later matched one to one
    // against the decoded commands, and a silent builder would break the count.
    iav_set_dsp_cmd_log(1);
    iav_set_idsp_cmd_log(1);
    const uint32_t stat = iavobj_create(0xa000, 0);
    ASSERT_NE(stat, 0u);
    const uint32_t sbase = dsp_addr_of(iavobj_get_bits_base(stat));
    const uint32_t slim = dsp_addr_of(iavobj_get_bits_limit(stat));
    const auto* st = dsp_cmd_state_get();

    // Vignette tables of the caller, each with its own pattern.
    uint8_t* tables[4];
    for (int t = 0; t < 4; ++t) {
      tables[t] = dram_buf(DSP_VIGNETTE_TABLE_SIZE);
      // The factor differs per table, so byte 1 is 3, 4, 5 and 6 in tables 0 to 3. Tables sent in
      // the wrong colour order fail the memcmp.
      for (uint32_t i = 0; i < DSP_VIGNETTE_TABLE_SIZE; ++i) tables[t][i] = static_cast<uint8_t>(i * (t + 3));
    }
    static iav_vignette_rec vig{};
    vig = {1, 32, 60, 34, 0, {}, 5, {}};
    // The record takes physical addresses, not the pointers the test fills the tables through.
    for (int t = 0; t < 4; ++t) vig.gain_addr[t] = dram_phys(tables[t]);

    // The gamma tables at an odd address: 256 values per colour.
    static std::vector<uint8_t> gamma_mem(IAV_GAMMA_REC_SIZE + 1);
    uint8_t* gamma = gamma_mem.data() + 1;
    for (uint32_t i = 0; i < 768; ++i) {
      // Stored low byte first, one byte at a time, since the address is odd. The values rise by 5
      // across all three tables, so the first entries are 256, 1536 and 2816 and show which table
      // is which.
      const uint16_t v = static_cast<uint16_t>(i * 5 + 0x100);
      gamma[2 * i] = static_cast<uint8_t>(v);
      gamma[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }

    static iav_aaa_layout_rec layout{};
    layout.grid = {12, 8, 0, 0, 160, 135, 0, 16383};
    layout.tiles = {4, 2, 3, 8, 6, 0, 0, 240, 270, 200, 230, 1, 2};
    layout.af_tile_strength = 9;
    layout.stat_obj = stat;
    // The only zero is the middle member. The decoded command must show it as af_enb, with
    // ae_awb_enb and histogram_enb set, so the record's order is not the order in which these
    // fields are usually listed.
    static const iav_aaa_enable_rec enables{1, 0, 1};

    static iav_af_statistics_rec af{};
    af.ae_awb_enb = 1;
    af.histogram_enb = 1;
    af.af_enb = 1;
    af.grid = layout.grid;
    af.tiles = layout.tiles;
    // The two filters use separate number ranges, 1 to 13 and 21 to 33, and the fv1, fv2 and
    // threshold values have their own too. A value taken from the wrong filter is then visible in
    // the two debug commands.
    af.filter1 = {1, 1, 0, 1, {1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11}, 12, 13};
    af.filter2 = {2, 0, 1, 0, {21, 22, 23, 24, 25, 26, 27}, {28, 29, 30, 31}, 32, 33};
    af.fv1[0] = 41, af.fv1[1] = 42, af.fv1[2] = 43, af.fv1[3] = 44;
    af.fv2[0] = 51, af.fv2[1] = 52, af.fv2[2] = 53, af.fv2[3] = 54;
    af.filter1_thresh = 61;
    af.filter2_thresh = 62;
    af.stat_obj = stat;

    static iav_bad_pixel_correct_rec bp{};
    uint8_t* map = dram_buf(0x400);
    // Two addresses that are treated differently: the map's physical address is translated for the
    // DSP, while 0xc0abc000 must arrive as it stands.
    bp = {1, {}, dram_phys(map), 0x400, 64, 2, 4, 1920, 1080, {}, 0xc0abc000, 0x1234, 5, 6};
    for (uint8_t i = 0; i < 32; ++i) bp.hot_pixel_detection_threshold[i] = static_cast<uint8_t>(i + 100);

    static iav_encode_start_rec enc{};
    enc.channel = 1;
    enc.stream = 2;
    enc.start_encode_frame_no = 7;
    enc.encode_duration = 0xffffffff;
    enc.is_flush = 1;
    enc.sony_avc = 0xff;  // only bit 0 is sent
    enc.alpha = -2;
    enc.beta = 3;
    enc.en_loop_filter = 1;
    enc.frame_cropping_flag = 1;
    enc.frame_crop_bottom_offset = 4;
    enc.num_ref_frame = 1;
    enc.h264_opt_a = 0xa1;
    enc.h264_opt_b = 0xb2;
    enc.vui_flags = VUI_ENABLE;
    enc.aspect_ratio_idc = 1;
    enc.SAR_width = 1;
    enc.SAR_height = 1;
    enc.video_format = 5;
    enc.colour_primaries = 1;
    enc.transfer_characteristics = 1;
    enc.matrix_coefficients = 1;
    // Two four-bit values in one byte: the low one, 2, is for the top field and the high one, 3,
    // for the bottom field.
    enc.chroma_sample_loc_type = 0x32;
    enc.num_reorder_frames = 2;
    enc.max_dec_frame_buffering = 3;
    enc.au_type = 1;
    enc.intra16x16_bias = -5;
    enc.aqp_strength = 4;
    enc.IDR_QP_adj_str = 9;
    enc.I_class_adj_limit = 8;

    // The lambdas run later, one at a time in build_all, so the order of the rows matters: the
    // three vignette rows must follow each other on a fresh bench to show set A, set B and set A.
    // Records used by the lambdas are static, local to the call or captured.
    const std::vector<Built> cases = {
        {"sensor input",
         [] {
           const iav_sensor_input_rec r{3, 1, 2, 4, {0, 1, 2, 3, 4, 5, 6, 7}};
           return dsp_sensor_input_setup_cmd(&r);
         },
         0x2001, "sensor_input_setup", 16},
        {"RGB gains",
         [] {
           const iav_rgb_gain_rec r{0x2000, 0x1000, 0x1001, 0x1800};
           return dsp_rgb_gain_adjustment_cmd(&r);
         },
         0x2002, "rgb_gain_adjustment", 20},
        {"vignette, set A", [] { return dsp_vignette_compensation_cmd(&vig); }, 0x2003,
         "vignette_compensation", 28},
        {"vignette, set B", [] { return dsp_vignette_compensation_cmd(&vig); }, 0x2003,
         "vignette_compensation", 28},
        {"vignette, set A again", [] { return dsp_vignette_compensation_cmd(&vig); }, 0x2003,
         "vignette_compensation", 28},
        {"statistics setup {1, 0, 1}", [] { return dsp_aaa_statistics_setup_cmd(&layout, &enables); },
         0x2004, "aaa_statistics_setup", 64},
        {"luma sharpen", [] { return dsp_luma_sharpen_setup_cmd(6); }, 0x2005, "luma_sharpen_setup", 8},
        {"RGB to RGB at an odd address",
         [] {
           static uint8_t m[19];
           // Writes nine 16-bit values from -300 to 500 low byte first, starting at m[1]. The
           // builder gets m + 1 and so has to read them without relying on alignment.
           for (int i = 0; i < 9; ++i) {
             const int16_t v = static_cast<int16_t>(i * 100 - 300);
             m[1 + 2 * i] = static_cast<uint8_t>(v);
             m[2 + 2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
           }
           return dsp_rgb_to_rgb_setup_cmd(m + 1);
         },
         0x2006, "rgb_to_rgb_setup", 22},
        {"RGB to YUV, offset -16",
         [] {
           // The tenth value, -16, is the Y offset. It must keep its sign bits in a 16-bit field
           // and arrive as 0xfff0, not as the single byte 0xf0.
           static int16_t m[12] = {263, 516, 100, -152, -298, 450, 450, -377, -73, -16, 128, 128};
           return dsp_rgb_to_yuv_setup_cmd(m);
         },
         0x2007, "rgb_to_yuv_setup", 28},
        {"gamma at an odd address", [gamma] { return dsp_gamma_curve_lookup_table_setup_cmd(gamma); },
         0x2008, "gamma_curve_lookup_table_setup", 16},
        {"noise filter 7", [] { return dsp_noise_filter_setup_cmd(7); }, 0x2009, "noise_filter_setup", 8},
        {"bad pixel correction", [] { return dsp_bad_pixel_correct_setup_cmd(&bp); }, 0x200a,
         "bad_pixel_correct_setup", 76},
        {"fade durations",
         [] {
           // The marker 0xeeee must not be sent: the 8 bytes of the command hold word 0 and the
           // two durations.
           const iav_fin_fout_rec r{0xeeee, 30, 45};
           return dsp_video_fin_fout_setup_cmd(&r);
         },
         0x200b, "video_fin_fout_setup", 8},
        {"CFA leakage",
         [] {
           // Element 0 only shifts the record by one byte. After four single bytes come two byte
           // pairs, low byte first: 0x34, 0x12 is 0x1234 and 0x78, 0x56 is 0x5678. Word 0 and
           // these nine bytes make up the size of 13.
           static const uint8_t r[10] = {0, 1, 2, 3, 4, 0x34, 0x12, 0x78, 0x56, 9};
           return dsp_cfa_domain_leakage_filter_setup_cmd(r + 1);
         },
         0x200c, "cfa_domain_leakage_filter_setup", 13},
        {"MCTF",
         [] {
           const iav_mctf_rec r{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, 13, {14, 15, 16, 17}, 18};
           return dsp_mctf_strength_parameters_setup_cmd(&r);
         },
         0x200d, "mctf_strength_parameters_setup", 22},
        {"slow shutter",
         [] {
           const uint8_t r[2] = {4, 0xff};
           return dsp_set_slow_shutter_upsampling_rate_cmd(r);
         },
         0x200e, "set_slow_shutter_upsampling_rate", 8},
        {"sensor repeat", [] { return dsp_set_sensor_repeat_frame_cmd(0x10002); }, 0x200f,
         "set_sensor_repeat_frame", 8},
        {"second stream",
         [] {
           const iav_second_stream_rec r{1, 0xffff, 720, 480, 640, 360};
           return dsp_enable_second_stream_cmd(&r);
         },
         0x2125, "enable_second_stream", 16},
        {"CFA noise filter",
         [] {
           // Past the filler and four single bytes, the thresholds are byte pairs, low byte first:
           // 0x100, 0x102 and 0xffff.
           static const uint8_t r[11] = {0xaa, 1, 2, 3, 4, 0x00, 0x01, 0x02, 0x01, 0xff, 0xff};
           return dsp_cfa_noise_filter_setup_cmd(r + 1);
         },
         0xf001, "cfa_noise_filter_setup", 32},
        {"digital gain saturation",
         [] {
           static const uint8_t r[3] = {0, 0xff, 0x0f};
           return dsp_digital_gain_sat_level_cmd(r + 1);
         },
         0xf002, "digital_gain_sat_level", 8},
        {"chroma median",
         [] {
           const uint8_t r[2] = {1, 0xff};
           return dsp_chroma_median_filter_setup_cmd(r);
         },
         0xf003, "chroma_median_filter_setup", 8},
        {"luma direction",
         [] {
           const uint8_t r[2] = {9, 0xff};
           return dsp_luma_direction_filter_setup_cmd(r);
         },
         0xf004, "luma_direction_filter_setup", 8},
        {"luma sharpness",
         [] {
           static const uint8_t r[12] = {0, 0x11, 1, 2, 3, 4, 5, 6, 0x40, 0x30, 0x00, 0x02};
           return dsp_luma_sharpeness_setup_cmd(r + 1);
         },
         0xf005, "luma_sharpeness_setup", 44},
        {"main resampler", [] { return dsp_main_resampler_bandwidth_cmd(3, 2); }, 0xf006,
         "main_resampler_bandwidth", 8},
        {"CFA resampler", [] { return dsp_cfa_resampler_bandwidth_cmd(5); }, 0xf007,
         "cfa_resampler_bandwidth", 8},
        {"video preprocessing, 60", [] {
           static const iav_video_preproc_rec r = preproc_rec(60);
           return dsp_video_preprocessing_cmd(&r);
         },
         0x3001, "video_preprocessing", 61},
        {"fast 3A capture",
         [] {
           const iav_fast_aaa_capture_rec r{1920, 1080, 0x55, 1};
           return dsp_fast_aaa_capture_cmd(&r);
         },
         0x3002, "fast_aaa_capture", 13},
        {"encode, channel 1 stream 2", [] { return dsp_h264_encode_cmd(&enc); }, 0x81003004,
         "h264_encode", 84},
        {"encode from memory",
         [] {
           iav_encode_from_memory_rec r{};
           for (uint16_t i = 0; i < 11; ++i) r.sizes[i] = static_cast<uint16_t>(100 + i);
           r.input_center_x = 1, r.input_center_y = 2, r.zoom_factor_x = 3, r.zoom_factor_y = 4;
           r.num_images = 5;
           r.h264_bits_fifo_start = 0xc1000000;
           r.h264_info_fifo_start = 0xc2000000;
           for (uint32_t i = 0; i < 8; ++i) r.words[i] = 0x100 * i;
           return dsp_h264_encode_from_memory_cmd(&r);
         },
         0x3005, "h264_encode_from_memory", 88},
        {"bits FIFO update",
         [] {
           // Only the second word is sent, as the FIFO end. It is translated to the DSP's view on
           // the way, so 0xc1234567 arrives as 0x01234567.
           const uint32_t r[2] = {0xffffffff, 0xc1234567};
           return dsp_h264_encode_bits_fifo_update_cmd(r);
         },
         0x3006, "h264_encode_bits_fifo_update", 8},
        {"encode stop, stream 1",
         [] {
           // The stream number sits in the top bits of word 0: stream 1 adds 0x40000000 to 0x3007.
           // In the encode row above, stream 2 adds 0x80000000 and channel 1 adds 0x01000000,
           // which gives 0x81003004.
           const iav_encode_stop_rec r{0, 1, 0xff};
           return dsp_h264_encode_stop_cmd(&r);
         },
         0x40003007, "h264_encode_stop", 8},
        {"adjust frame rate",
         [] {
           const iav_adjust_frame_rate_rec r{2, 1};
           return dsp_adjust_frame_rate_cmd(&r);
         },
         0x3008, "adjust_frame_rate", 12},
        {"real-time parameters",
         [] {
           const iav_encode_real_time_rec r{1, -1, 2, -2, 3, -3, 4, -4, 5, -5};
           return dsp_h264_encode_real_time_param_setup_cmd(&r);
         },
         0x3012, "h264_encode_real_time_param_setup", 14},
    };

    std::vector<uint32_t> vignette_red;
    build_all(b, cases, [&](size_t i, const sim::dsp::CmdDecoding& d, const sim::dsp::Cmd& slot) {
      // Kept in delivery order, which is also the order of the trace, because the final comparison
      // pairs the two lists by index.
      decoded.push_back(fields_of(d));
      const std::string& n = d.name;
      if (n == "vignette_compensation") {
        vignette_red.push_back(field(d, "tile_gain_addr_red"));
        // The red address was pushed just before, so the size is 1, 2 and 3 for the three vignette
        // commands and only the second one expects set B.
        const uint32_t set = vignette_red.size() == 2 ? DSP_CMD_BUF_VIGNETTE_B : DSP_CMD_BUF_VIGNETTE_A;
        const char* names[4] = {"tile_gain_addr_red", "tile_gain_addr_green_even",
                                "tile_gain_addr_green_odd", "tile_gain_addr_blue"};
        for (int t = 0; t < 4; ++t) {
          // The command must point to the state's own buffers, not to the caller's tables, and the
          // contents there must equal the caller's. The caller's memory is thus not what the DSP
          // reads.
          EXPECT_EQ(field(d, names[t]), dsp_addr_of(st->cmd_buf[set + t]));
          EXPECT_EQ(std::memcmp(sim::dsp::dsp_mem(field(d, names[t]), DSP_VIGNETTE_TABLE_SIZE),
                                tables[t], DSP_VIGNETTE_TABLE_SIZE), 0);
        }
        EXPECT_EQ(field(d, "num_tiles_horizontal"), 60u);
      } else if (n == "aaa_statistics_setup") {
        EXPECT_EQ(field(d, "ae_awb_enb"), 1u);
        EXPECT_EQ(field(d, "histogram_enb"), 1u);
        EXPECT_EQ(field(d, "af_enb"), 0u);
        EXPECT_EQ(field(d, "data_fifo_base"), sbase);
        EXPECT_EQ(field(d, "data_fifo_limit"), slim);
        EXPECT_EQ(field(d, "ae_awb_tile_height"), 135u);
        EXPECT_EQ(field(d, "ae_awb_pix_max_value"), 16383u);
        EXPECT_EQ(field(d, "af_tile_y_shift"), 2u);
        EXPECT_EQ(field(d, "af_tile_strength"), 9u);
      } else if (n == "rgb_to_rgb_setup") {
        EXPECT_EQ(field(d, "matrix_values[0]"), 0xfed4u);  // -300
        EXPECT_EQ(field(d, "matrix_values[8]"), 500u);
      } else if (n == "rgb_to_yuv_setup") {
        EXPECT_EQ(field(d, "y_offset"), 0xfff0u);
        // The two raw bytes confirm the order in the slot, low byte first, independently of the
        // decoder.
        EXPECT_EQ(slot[22], 0xf0);
        EXPECT_EQ(slot[23], 0xff);
        EXPECT_EQ(field(d, "matrix_values[3]"), 0xff68u);  // -152
        EXPECT_EQ(field(d, "v_offset"), 128u);
      } else if (n == "gamma_curve_lookup_table_setup") {
        const char* names[3] = {"tone_curve_addr_red", "tone_curve_addr_green", "tone_curve_addr_blue"};
        for (uint32_t t = 0; t < 3; ++t) {
          EXPECT_EQ(field(d, names[t]), dsp_addr_of(st->cmd_buf[DSP_CMD_BUF_GAMMA + t]));
          // Each table is 256 values of two bytes, so table t starts 512 * t bytes into the
          // record.
          const uint8_t* p = sim::dsp::dsp_mem(field(d, names[t]), 512);
          EXPECT_EQ(std::memcmp(p, gamma + 512 * t, 512), 0) << "table " << t;
          EXPECT_EQ(p[0] | p[1] << 8, static_cast<int>(256 * t * 5 + 0x100));
        }
      } else if (n == "noise_filter_setup") {
        // Byte 4 is the first one after word 0.
        EXPECT_EQ(slot[4], 7);
      } else if (n == "bad_pixel_correct_setup") {
        EXPECT_EQ(field(d, "bad_pixel_input_addr"), dsp_addr_of(dram_phys(map)));
        EXPECT_EQ(field(d, "k3r_thresh_tables_addr"), 0xc0abc000u) << "copied unchanged";
        EXPECT_EQ(field(d, "hot_pixel_detection_threshold[31]"), 131u);
        EXPECT_EQ(field(d, "mode"), 6u);
      } else if (n == "video_fin_fout_setup") {
        EXPECT_EQ(field(d, "fade_in_duration"), 30u);
        EXPECT_EQ(field(d, "fade_out_duration"), 45u);
      } else if (n == "cfa_domain_leakage_filter_setup") {
        EXPECT_EQ(field(d, "saturation_level"), 0x1234u);
        EXPECT_EQ(field(d, "threah_k0"), 0x5678u);
        EXPECT_EQ(field(d, "threah_k1"), 9u);
      } else if (n == "enable_second_stream") {
        EXPECT_EQ(field(d, "output_width"), 720u);
        EXPECT_EQ(field(d, "encode_height"), 360u);
      } else if (n == "cfa_noise_filter_setup") {
        EXPECT_EQ(field(d, "thresh_red"), 0x100u);
        EXPECT_EQ(field(d, "thresh_blue"), 0xffffu);
      } else if (n == "digital_gain_sat_level") {
        EXPECT_EQ(field(d, "level"), 0x0fffu);
      } else if (n == "luma_sharpeness_setup") {
        EXPECT_EQ(field(d, "control"), 0x11u);
        EXPECT_EQ(field(d, "lp_coef[5]"), 6u);
        EXPECT_EQ(field(d, "thresh_gradient"), 0x200u);
      } else if (n == "video_preprocessing") {
        EXPECT_EQ(field(d, "vidcap_w"), 1920u);
        EXPECT_EQ(field(d, "preview_h"), 540u) << "the record's eleventh size is not sent";
        EXPECT_EQ(field(d, "zoom_factor_y"), 0x20000u);
        EXPECT_EQ(field(d, "preview_format"), 3u);
        EXPECT_EQ(field(d, "no_pipelineflush"), 1u);
        EXPECT_EQ(field(d, "vin_decimation_frame_rate"), 0xfeu);
        EXPECT_EQ(field(d, "vdsp_int_factor"), 2u);
      } else if (n == "h264_encode") {
        EXPECT_EQ(sim::dsp::cmd_code(slot), 0x81003004u);
        EXPECT_EQ(field(d, "channel"), 1u);
        EXPECT_EQ(field(d, "stream"), 2u);
        // The record sets no FIFO positions, so both next pointers must go out as zero.
        EXPECT_EQ(field(d, "bits_fifo_next"), 0u);
        EXPECT_EQ(field(d, "info_fifo_next"), 0u);
        EXPECT_EQ(slot[60], 0x32);
        EXPECT_EQ(field(d, "chroma_sample_loc_type_top_field"), 2u);
        EXPECT_EQ(field(d, "chroma_sample_loc_type_bottom_field"), 3u);
        // The flags word read straight from the slot: with VUI_ENABLE alone, only bit 0 may be
        // set.
        EXPECT_EQ(slot[48] | slot[49] << 8, 0x0001);
        EXPECT_EQ(field(d, "vui_enable"), 1u);
        EXPECT_EQ(field(d, "low_delay_hrd_flag"), 0u);
        EXPECT_EQ(field(d, "sony_avc"), 1u);
        EXPECT_EQ(slot[21], 1);
        EXPECT_EQ(field(d, "alpha"), 0xfeu);
        EXPECT_EQ(field(d, "intra16x16_bias"), 0xfbu);
        EXPECT_EQ(field(d, "frame_crop_bottom_offset"), 4u);
        EXPECT_EQ(field(d, "max_dec_frame_buffering"), 3u);
        EXPECT_EQ(field(d, "IDR_QP_adj_str"), 9u);
        EXPECT_EQ(field(d, "I_class_adj_limit"), 8u);
        EXPECT_EQ(field(d, "au_type"), 1u);
        // The OR is zero only if all three bytes are zero, so one check covers them.
        EXPECT_EQ(slot[43] | slot[67] | slot[79], 0);
      } else if (n == "h264_encode_bits_fifo_update") {
        EXPECT_EQ(field(d, "bits_output_fifo_end"), 0x01234567u);
      } else if (n == "h264_encode_stop") {
        EXPECT_EQ(field(d, "stream"), 1u);
        EXPECT_EQ(field(d, "stop_method"), 0xffu);
      }
      (void)i;
    });
    ASSERT_EQ(vignette_red.size(), 3u);
    // The sets alternate: the third command returns to the buffers of the first, while the second
    // must use others, so tables already handed to the DSP are not overwritten by the very next
    // command.
    EXPECT_EQ(vignette_red[0], vignette_red[2]);
    EXPECT_NE(vignette_red[0], vignette_red[1]);

    // The two statistics debug commands go out one after the other from one record.
    ASSERT_EQ(dsp_aaa_statistics_debug1_cmd(&af), 0);
    const auto got = b.deliver();
    ASSERT_EQ(got.size(), 2u);
    sim::dsp::CmdDecoding d1, d2;
    ASSERT_TRUE(sim::dsp::decode_command(got[0], &d1));
    ASSERT_TRUE(sim::dsp::decode_command(got[1], &d2));
    EXPECT_EQ(d1.name, "aaa_statistics_debug1");
    EXPECT_EQ(d2.name, "aaa_statistics_debug2");
    EXPECT_EQ(field(d1, "af_horizontal_filter1_gain[6]"), 7u);
    EXPECT_EQ(field(d2, "af_horizontal_filter2_gain[6]"), 27u);
    EXPECT_EQ(field(d1, "af_horizontal_filter1_shift[3]"), 11u);
    EXPECT_EQ(field(d2, "af_vertical_filter2_thresh"), 33u);
    EXPECT_EQ(field(d1, "af_tile_fv1_vertical_weight"), 44u);
    EXPECT_EQ(field(d2, "af_tile_fv2_horizontal_shift"), 51u);
    EXPECT_EQ(field(d1, "af_horizontal_filter1_thresh"), 61u);
    EXPECT_EQ(field(d2, "af_horizontal_filter2_thresh"), 62u);
    EXPECT_EQ(field(d2, "data_fifo_base"), sbase);
    EXPECT_EQ(field(d1, "af_tile_height"), 270u);
    // Pushed in the order they were sent, since the trace also prints debug1 before debug2.
    decoded.push_back(fields_of(d1));
    decoded.push_back(fields_of(d2));
    b.stop();
  });
  // The firmware's own trace of each command names the same fields with the same values.
  const std::vector<Fields> traced = trace_fields(res.tap);
  // Fatal on purpose: the loop below indexes decoded by the length of traced. The comparison
  // covers names, values and field order.
  ASSERT_EQ(traced.size(), decoded.size());
  for (size_t k = 0; k < traced.size(); ++k) EXPECT_EQ(traced[k], decoded[k]) << "command " << k;
  EXPECT_NE(res.tap.find("# vignette compensation command\r\n"), std::string::npos);
  EXPECT_NE(res.tap.find("h264 encode command\r\n"), std::string::npos);
  EXPECT_NE(res.tap.find("# AAA statistics debug2 command\r\n"), std::string::npos);
}

// A refused first statistics debug command stops the pair; switches decide the trace.
TEST(DspCmdIdspEnc, TraceSwitchesAndTheRefusedPair) {
  auto res = dsptest::run([] {
    Bench b;
    b.start();
    iav_set_dsp_cmd_log(1);  // image commands stay silent, the fade set-up and encode print
    const iav_rgb_gain_rec g{1, 2, 3, 4};
    ASSERT_EQ(dsp_rgb_gain_adjustment_cmd(&g), 0);
    const iav_fin_fout_rec f{0, 5, 6};
    ASSERT_EQ(dsp_video_fin_fout_setup_cmd(&f), 0);
    // Delivers the two queued commands before the test turns to the default queue.
    b.deliver();
    iav_set_dsp_cmd_log(0);
    // The default queue full: the first command of the pair is refused, the second not built.
    iav_default_cmd_building_set(1);
    static iav_af_statistics_rec af{};
    int r = 0;
    // Appends to the default queue until a builder refuses. The bound of 40 only keeps the loop
    // finite, and the ASSERT after it demands that the refusal came within those tries.
    for (int i = 0; i < 40 && r == 0; ++i) r = dsp_noise_filter_setup_cmd(1);
    ASSERT_EQ(r, -1);
    // Saved before the pair is tried, to show that the refused filler command had already set
    // last_result. The value -1 passes through uint32_t and is cast back for the comparison.
    const uint32_t before = dsp_cmd_state_get()->last_result;
    EXPECT_EQ(dsp_aaa_statistics_debug1_cmd(&af), -1);
    EXPECT_EQ(static_cast<int>(before), -1);
    iav_default_cmd_building_set(0);
    b.stop();
  });
  // With only the DSP switch on, the image command leaves no header, while the fade set-up prints
  // its header and its fields. The duration appears in decimal here.
  EXPECT_EQ(res.tap.find("RGB gain adjustment command"), std::string::npos);
  EXPECT_NE(res.tap.find("# video fin fout setup command\r\n"), std::string::npos);
  EXPECT_NE(res.tap.find("DSP_LOG: fade_in_duration = 5\r\n"), std::string::npos);
}

}  // namespace
