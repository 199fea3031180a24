// System and special DSP commands: every builder's slot as the DSP model decodes it, a few slots
// as golden bytes, the trace text, the no-delay area and its slots read by the model, the generic
// command, and the quantisation matrix handed over by address.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dsp/dsp_cmd.h"
#include "dsp/dsp_cmd_sys.h"
#include "dsp/dsp_map.h"
#include "dsp/iavobj.h"
#include "dsptest.h"
#include "sim/dsp_cmd_decode.h"
#include "sim/dsp_cmd_state.h"

namespace {

using dsptest::Fields;

// The command bench with the trace switches off.
struct Bench : dsptest::CmdBench {
  // Hides the base's start, so the base set-up runs first and both trace switches are then forced
  // to 0. A case that checks console text must therefore turn its switch on after this call.
  void start() {
    CmdBench::start();
    iav_set_dsp_cmd_log(0);
    iav_set_idsp_cmd_log(0);
  }
};

using dsptest::fields_of;

// Prints the first len bytes in memory order, with a space after each four. Words are
// little-endian in the slot, so 0x40001002 comes out as 02100040. len must not exceed the slot's
// size, since the index is not checked.
std::string hex(const sim::dsp::Cmd& c, uint32_t len = 128) {
  std::string s;
  // Two hex digits and the terminating NUL need three bytes, so one byte printed at a time always
  // fits.
  char b[4];
  for (uint32_t i = 0; i < len; ++i) {
    if (i && i % 4 == 0) s += ' ';
    std::snprintf(b, sizeof b, "%02x", c[i]);
    s += b;
  }
  return s;
}

// Tells whether the tail of a slot, from byte offset from to its end, holds only zeros. An offset
// at or past the end leaves nothing to test and gives true.
bool all_zero_from(const sim::dsp::Cmd& c, uint32_t from) {
  for (uint32_t i = from; i < c.size(); ++i)
    if (c[i]) return false;
  return true;
}

// The field lines of every traced command in a console text, cmd_code left out; each value read
// as it is printed, in hex or in decimal.
std::vector<Fields> trace_fields(const std::string& text) {
  // Walks the text newline by newline and looks at what follows each one. A tagged line is seen
  // only directly after a '\n', so one at the very start of the text would be passed over.
  std::vector<Fields> out;
  size_t at = 0;
  const std::string tag = "DSP_LOG: ";
  while ((at = text.find('\n', at)) != std::string::npos) {
    ++at;
    if (text.compare(at, tag.size(), tag) != 0) continue;
    // Lines end in "\r\n". The cut is made at the '\r', and at stays at the line's start, so the
    // next search finds this line's own '\n' and moves on to the following line.
    const size_t end = text.find('\r', at);
    const std::string line = text.substr(at + tag.size(), end - at - tag.size());
    const size_t eq = line.find(" = ");
    const std::string name = line.substr(0, eq);
    // Base 0 lets the prefix choose the radix: "0x1E" and "30" both give 30. A decimal printed
    // with a leading zero would be read as octal.
    const uint32_t value = static_cast<uint32_t>(std::stoul(line.substr(eq + 3), nullptr, 0));
    // A cmd_code line opens a new entry even when no field follows, as with the video output
    // restart. That keeps the entries in step with the commands. Field lines before the first
    // cmd_code belong to no command and are dropped.
    if (name == "cmd_code") {
      out.emplace_back();
    } else if (!out.empty()) {
      out.back().emplace_back(name, value);
    }
  }
  return out;
}

// The encode-stream record most cases start from: every field a distinct value.
iav_encode_setup_rec encode_rec(uint32_t obj) {
  // Starts from an all-zero record, so a member not assigned below is 0. The callers take this
  // record and change only the members their case is about, which keeps encode_fields valid for
  // the rest.
  iav_encode_setup_rec r{};
  r.channel = 0;
  r.stream = 0;
  r.mode = 1;
  r.M = 3;
  r.N = 15;
  r.quality = 0x20;
  r.average_bitrate = 10000000;
  r.vbr_cntl = 0x11223344;
  // vbr_setting 4, allow_I_adv 5, cpb_buf_idc 6, en_panic_rc 1, cpb_cmp_idc 2, fast_rc_idc 0xa
  r.rc_bits = 0xa9060504;
  r.target_storage_space = 0x55667788;
  // Bit 8 is set on purpose: the slot keeps seven bits of the rate code, so 0x0101 is expected
  // back as 1.
  r.vin_frame_rate = 0x0101;
  r.vout_frame_rate = 2;
  r.frame_sync = 1;
  r.initial_fade_in_gain = 0x1234;
  r.final_fade_out_gain = 0x5678;
  r.audio_in_freq = 0x0b;
  r.idr_interval = 30;
  r.cpb_user_size = 0x100000;
  // Zero means no picture-JPEG descriptor; both pjpg FIFO fields are then expected as 0.
  r.pjpg_desc = 0;
  r.vbr_cbp_rate = 100;
  r.qp_min_on_I = 10;
  r.qp_max_on_I = 40;
  r.qp_min_on_P = 11;
  r.qp_max_on_P = 41;
  r.qp_min_on_B = 12;
  r.qp_max_on_B = 42;
  r.force_intlc_tb_iframe = 0;
  // Only the low six bits reach the level field, so 0x45 is expected back as 5.
  r.custom_level_idc = 0x45;
  r.bits_obj = obj;
  r.frame_rate_mode = 1;
  return r;
}

// The model's reading of encode_rec, with only the channel, stream and the four FIFO addresses
// left open. Fields compare as a sequence, so the entries must stay in the decoder's order. Values
// differ from the record where the slot is narrower, such as the input rate and the level, and
// rc_bits appears as its six parts.
Fields encode_fields(uint32_t ch, uint32_t st, uint32_t bb, uint32_t bl, uint32_t ib, uint32_t il) {
  return {{"channel", ch},
          {"stream", st},
          {"mode", 1},
          {"M", 3},
          {"N", 15},
          {"quality", 0x20},
          {"average_bitrate", 10000000},
          {"vbr_cntl", 0x11223344},
          {"vbr_setting", 4},
          {"allow_I_adv", 5},
          {"cpb_buf_idc", 6},
          {"en_panic_rc", 1},
          {"cpb_cmp_idc", 2},
          {"fast_rc_idc", 0xa},
          {"target_storage_space", 0x55667788},
          {"bits_fifo_base", bb},
          {"bits_fifo_limit", bl},
          {"info_fifo_base", ib},
          {"info_fifo_limit", il},
          {"audio_in_freq", 0x0b},
          {"vin_frame_rate", 1},
          {"vout_frame_rate", 2},
          {"frame_sync", 1},
          {"initial_fade_in_gain", 0x1234},
          {"final_fade_out_gain", 0x5678},
          {"idr_interval", 30},
          {"cpb_user_size", 0x100000},
          {"pjpg_bits_fifo_base", 0},
          {"pjpg_bits_fifo_limit", 0},
          {"vbr_cbp_rate", 100},
          {"qp_min_on_I", 10},
          {"qp_max_on_I", 40},
          {"qp_min_on_P", 11},
          {"qp_max_on_P", 41},
          {"qp_min_on_B", 12},
          {"qp_max_on_B", 42},
          {"force_intlc_tb_iframe", 0},
          {"custom_level_idc", 5},
          {"frame_rate_mode", 1}};
}

// One row of the table: build queues exactly one command, and the other members say what must come
// back. result stands last with a default, so a row whose builder succeeds can leave it out.
struct Case {
  std::string what;
  std::function<int()> build;
  uint32_t code;     // word 0 as the model sees it
  std::string name;  // the model's name of the command
  uint32_t size;     // bytes the builder fills; the rest of the slot is zero
  Fields want;       // every field the model decodes, in order
  int result = 0;
};

// Every system and special command: a record in, the slot out, read back by the model's decoder.
// With both trace switches on, the firmware's field lines of each command are a second reading to
// compare with the model's.
TEST(DspCmdSys, EveryCommandAsTheModelReadsIt) {
  // Static so that the body passed to run, which captures nothing, can fill it and the trace
  // comparison after run can still read it. It outlives the test, hence the clear before each use,
  // or a repeated run would append to old entries.
  static std::vector<Fields> decoded;  // of each traced command, as the model read it
  decoded.clear();
  auto res = dsptest::run([] {
    Bench b;
    b.start();
    // Both switches are needed because the table mixes the two classes of command, and they must
    // come after start, which clears them.
    iav_set_dsp_cmd_log(1);
    iav_set_idsp_cmd_log(1);
    const uint32_t video = iavobj_create(0x100000, 0x1000);
    const uint32_t jpeg = iavobj_create(0x80000, 0x400);
    const uint32_t dec_a = iavobj_create(0x40000, 0x100);
    const uint32_t dec_b = iavobj_create(0x20000, 0x100);
    // The ids count from 1 and object n sits at obj[n - 1]. A zero id would index before the array
    // below, so the case stops here if one of the four creations gave 0.
    ASSERT_NE(video * jpeg * dec_a * dec_b, 0u);
    // Turns an ARM address into the form the FIFO fields carry by clearing the top four bits:
    // 0xc5000000 becomes 0x05000000.
    auto dsp = [](uint32_t arm) { return arm & 0x0fffffffu; };
    const iavobj_t& v = iavobj_hdr_get()->obj[video - 1];
    const iavobj_t& j = iavobj_hdr_get()->obj[jpeg - 1];
    const iavobj_t& da = iavobj_hdr_get()->obj[dec_a - 1];
    const iavobj_t& db = iavobj_hdr_get()->obj[dec_b - 1];

    // A picture-JPEG descriptor in DRAM: words at 8, 12, 16, 20.
    void* desc_mem = nullptr;
    void* desc_raw = nullptr;
    ASSERT_EQ(get_align_buf(&desc_mem, &desc_raw, 64, 32, 1), 0);
    auto* desc = static_cast<iav_pjpg_desc_t*>(desc_mem);
    // The record holds the descriptor as a 32-bit address and not as a host pointer, so the
    // pointer has to be translated first. The rows write through desc and hand over desc_addr.
    const uint32_t desc_addr = dram_phys(desc_mem);

    // Static so that the build functions can use these records without capturing them. The encode
    // rows refill enc from encode_rec each time, so a change made by one row does not leak into
    // the next.
    static iav_encode_setup_rec enc;
    static iav_jpeg_encode_setup_rec jrec;
    static iav_h264_decode_setup_rec hrec;
    static iav_jpeg_decode_setup_rec jdrec;
    // The cast wraps from i = 85 on, where 256 becomes 0. As 3 is odd, no two of the 128 entries
    // are equal, so a shifted or swapped copy would show. Entry 5 is 16, which the end of this
    // test looks up.
    for (uint32_t i = 0; i < 128; ++i) jrec.quant_matrix[i] = static_cast<uint8_t>(i * 3 + 1);
    jrec.chroma_format = 2;
    jrec.frame_rate = 30;
    jrec.bits_obj = jpeg;
    // The last three values are object A, object B and the selector. With the selector at 1 the
    // builder takes the FIFO from dec_a, and dec_b is used only by the row that sets it to 0.
    hrec = {0xc1000000, 1920, 0x10, 0x20, 8, 0xc2000000, 1280, 0x30, 0x40, 9, dec_a, dec_b, 1};
    jdrec = {0x100, 0x10, 12, 0x10, 0x80, 0x90, 0, jpeg};

    // Channel 0 stream 0 is the pair for which the expected slot carries the video object's own
    // bits and info FIFOs; the rows for other streams expect four zeros.
    const Fields enc_own = encode_fields(0, 0, dsp(v.bits_base), dsp(v.bits_lim), dsp(v.desc_base),
                                         dsp(v.desc_lim));
    // Takes its own copy of the fields and overwrites values in place, which keeps the order the
    // comparison depends on. A name that matches no field changes nothing and gives no error, so a
    // misspelt name in a row shows up only as a mismatch later.
    auto with = [](Fields f, std::initializer_list<std::pair<std::string, uint32_t>> changes) {
      for (const auto& [n, val] : changes)
        for (auto& [fn, fv] : f)
          if (fn == n) fv = val;
      return f;
    };
    // Only the FIFO addresses lose their top bits here. The two fade picture addresses are
    // expected exactly as the record gives them, 0xc1000000 and 0xc2000000.
    auto h264_dec_fields = [&dsp](const iavobj_t& o) {
      return Fields{{"bits_fifo_base", dsp(o.bits_base)},
                    {"bits_fifo_limit", dsp(o.bits_lim)},
                    {"fade_in_pic_addr", 0xc1000000},
                    {"fade_in_pic_pitch", 1920},
                    {"fade_in_alpha_start", 0x10},
                    {"fade_in_alpha_step", 0x20},
                    {"fade_in_total_frames", 8},
                    {"fade_out_pic_addr", 0xc2000000},
                    {"fade_out_pic_pitch", 1280},
                    {"fade_out_alpha_start", 0x30},
                    {"fade_out_alpha_step", 0x40},
                    {"fade_out_total_frames", 9}};
    };
    // Can be read once, after start, because the matrix buffer keeps its address: both JPEG encode
    // rows expect this same value.
    const uint32_t qaddr = dsp(dsp_cmd_state_get()->cmd_buf[DSP_CMD_BUF_QMATRIX]);

    // The order of the rows matters beyond the slot checks. One model takes them all, and the
    // checks after the loop expect the last set-up of each kind to have won, so a row added or
    // moved may change what they should find.
    const std::vector<Case> cases = {
        {"interrupt setup", [] { return dsp_interrupt_setup_cmd(0x12, 0x34); }, 0x1001,
         "interrupt_setup", 8, {{"vin_int", 0x12}, {"int_setting", 0x34}}},
        {"encode setup, channel 0 stream 0: the video object's FIFOs",
         [video] {
           enc = encode_rec(video);
           return dsp_h264_encode_setup_cmd(&enc);
         },
         0x1002, "h264_encode_setup", 76, enc_own},
        {"encode setup, stream 1: no FIFOs",
         [video] {
           // The stream number goes into the top two bits of word 0: 1 << 30 added to 0x1002 gives
           // 0x40001002.
           enc = encode_rec(video);
           enc.stream = 1;
           return dsp_h264_encode_setup_cmd(&enc);
         },
         0x40001002, "h264_encode_setup", 76, encode_fields(0, 1, 0, 0, 0, 0)},
        {"encode setup, channel 3 stream 2",
         [video] {
           enc = encode_rec(video);
           // Channel and stream share word 0 with the code: 3 << 24 is 0x03000000 and 2 << 30 is
           // 0x80000000, which with 0x1002 make 0x83001002.
           enc.channel = 3;
           enc.stream = 2;
           return dsp_h264_encode_setup_cmd(&enc);
         },
         0x83001002, "h264_encode_setup", 76, encode_fields(3, 2, 0, 0, 0, 0)},
        {"encode setup, picture-JPEG descriptor with both words: overrides the bits FIFO",
         [video, desc, desc_addr] {
           *desc = {{0, 0}, 0xc5000000, 0xc50fffff, 0xc6000000, 0xc60fffff};
           enc = encode_rec(video);
           // With the words at 16 and 20 both non-zero, the words at 8 and 12 replace the video
           // object's bits FIFO. All four lose their top bits, and the info FIFO remains the
           // object's.
           enc.pjpg_desc = desc_addr;
           return dsp_h264_encode_setup_cmd(&enc);
         },
         0x1002, "h264_encode_setup", 76,
         with(enc_own, {{"bits_fifo_base", 0x05000000},
                        {"bits_fifo_limit", 0x050fffff},
                        {"pjpg_bits_fifo_base", 0x06000000},
                        {"pjpg_bits_fifo_limit", 0x060fffff}})},
        {"encode setup, picture-JPEG descriptor with one word 0: only the pjpg fields",
         [video, desc, desc_addr] {
           *desc = {{0, 0}, 0xc5000000, 0xc50fffff, 0xc6000000, 0};
           // The word at 20 is 0, so the words at 8 and 12 are ignored and the bits FIFO stays the
           // object's. The word at 16 still reaches its field, as 0x06000000.
           enc = encode_rec(video);
           enc.pjpg_desc = desc_addr;
           return dsp_h264_encode_setup_cmd(&enc);
         },
         0x1002, "h264_encode_setup", 76, with(enc_own, {{"pjpg_bits_fifo_base", 0x06000000}})},
        {"encode setup, VOUT code 2 in mode 2: bit 7",
         [video] {
           enc = encode_rec(video);
           // The mode decides here: the same output rate code 2 stays 2 in the mode 1 rows and
           // becomes 0x82 in mode 2.
           enc.mode = 2;
           return dsp_h264_encode_setup_cmd(&enc);
         },
         0x1002, "h264_encode_setup", 76, with(enc_own, {{"mode", 2}, {"vout_frame_rate", 0x82}})},
        {"encode setup, VOUT code 3 in mode 2",
         [video] {
           enc = encode_rec(video);
           enc.mode = 2;
           // Code 3 is the counterpart to the row before: in mode 2 it goes through without bit 7.
           enc.vout_frame_rate = 3;
           return dsp_h264_encode_setup_cmd(&enc);
         },
         0x1002, "h264_encode_setup", 76, with(enc_own, {{"mode", 2}, {"vout_frame_rate", 3}})},
        {"encode setup, VOUT code 0 and 1 in mode 2, wide codes cut to 7 bits",
         [video] {
           enc = encode_rec(video);
           enc.mode = 2;
           // The cut to seven bits comes first: 0x181 becomes 1, and code 1 in mode 2 then gets
           // bit 7, giving 0x81. The input rate never gets that bit, so 0xffff ends as 0x7f.
           enc.vout_frame_rate = 0x181;
           enc.vin_frame_rate = 0xffff;
           return dsp_h264_encode_setup_cmd(&enc);
         },
         0x1002, "h264_encode_setup", 76,
         with(enc_own, {{"mode", 2}, {"vout_frame_rate", 0x81}, {"vin_frame_rate", 0x7f}})},
        {"encode setup, rate-control word and level bits",
         [video] {
           enc = encode_rec(video);
           // The three low bytes are fields of their own. The top byte 0x5e, binary 0101 1110,
           // splits into two bits of en_panic_rc (2), two bits of cpb_cmp_idc (3) and four bits of
           // fast_rc_idc (5).
           enc.rc_bits = 0x5e81ff7f;  // 0x7f, 0xff, 0x81, 2, 3, 5
           enc.custom_level_idc = 0xff;
           // Only bit 0 counts, so 0xfe with that bit clear must give 0 and must not spill into
           // the level bits beside it.
           enc.frame_rate_mode = 0xfe;
           return dsp_h264_encode_setup_cmd(&enc);
         },
         0x1002, "h264_encode_setup", 76,
         with(enc_own, {{"vbr_setting", 0x7f},
                        {"allow_I_adv", 0xff},
                        {"cpb_buf_idc", 0x81},
                        {"en_panic_rc", 2},
                        {"cpb_cmp_idc", 3},
                        {"fast_rc_idc", 5},
                        {"custom_level_idc", 0x3f},
                        {"frame_rate_mode", 0}})},
        {"JPEG encode setup",
         [] { return dsp_jpeg_encode_setup_cmd(&jrec, 0); }, 0x1003, "jpeg_encode_setup", 32,
         {{"chroma_format", 2},
          {"bits_fifo_base", dsp(j.bits_base)},
          {"bits_fifo_limit", dsp(j.bits_lim)},
          {"info_fifo_base", dsp(j.desc_base)},
          {"info_fifo_limit", dsp(j.desc_lim)},
          {"quant_matrix_addr", qaddr},
          {"frame_rate", 30}}},
        {"JPEG encode setup without FIFOs",
         [] { return dsp_jpeg_encode_setup_cmd(&jrec, 1); }, 0x1003, "jpeg_encode_setup", 32,
         {{"chroma_format", 2},
          {"bits_fifo_base", 0},
          {"bits_fifo_limit", 0},
          {"info_fifo_base", 0},
          {"info_fifo_limit", 0},
          {"quant_matrix_addr", qaddr},
          {"frame_rate", 30}}},
        {"H.264 decode setup, selector set: object A",
         [] { return dsp_h264_decode_setup_cmd(&hrec); }, 0x1004, "h264_decode_setup", 52,
         h264_dec_fields(da)},
        {"H.264 decode setup, selector 0: object B",
         [] {
           // Works on a copy, so the shared record keeps its selector and the rows do not depend
           // on each other.
           iav_h264_decode_setup_rec r = hrec;
           r.selector = 0;
           return dsp_h264_decode_setup_cmd(&r);
         },
         0x1004, "h264_decode_setup", 52, h264_dec_fields(db)},
        {"JPEG decode setup", [] { return dsp_jpeg_decode_setup_cmd(&jdrec); }, 0x1005,
         "jpeg_decode_setup", 28,
         {{"bits_fifo_base", dsp(j.bits_base)},
          {"bits_fifo_limit", dsp(j.bits_lim)},
          {"cross_fade_alpha_start", 0x100},
          {"cross_fade_alpha_step", 0x10},
          {"cross_fade_total_frames", 12},
          {"background_y", 0x10},
          {"background_cb", 0x80},
          {"background_cr", 0x90}}},
        {"image DSP reset", [] { return dsp_reset_idsp_cmd(); }, 0x1005, "jpeg_decode_setup", 28,
         {{"bits_fifo_base", 0},
          {"bits_fifo_limit", 0},
          {"cross_fade_alpha_start", 0},
          {"cross_fade_alpha_step", 0},
          {"cross_fade_total_frames", 0},
          {"background_y", 16},
          {"background_cb", 128},
          {"background_cr", 128}}},
        {"video output restart", [] { return dsp_video_output_restart_cmd(); }, 0x1007,
         "video_output_restart", 4, {}},
        {"chip select", [] { return dsp_chip_select_cmd(1); }, 0x1009, "chip_select", 8,
         {{"chip_type", 1}}},
        {"HD echo", [] { return dsp_hd_echo_setup_cmd(1); }, 0x100a, "hd_echo_setup", 8,
         {{"enable", 1}}},
        {"system info",
         [] {
           // The fourth byte, 0xee, matches no field the model decodes; it is there to show that
           // it does not end up in one of the three that count.
           const iav_system_info_rec r{2, 1, 3, 0xee};
           return dsp_system_info_setup_cmd(&r);
         },
         0x100b, "system_info_setup", 8,
         {{"preview_type", 2}, {"slow_shutter_possible", 1}, {"lcd_rotate", 3}}},
        {"VOUT switch in EIS", [] { return dsp_vout_switch_in_eis_cmd(1); }, 0x100c,
         "vout_switch_in_eis", 8, {{"enable", 1}}},
        {"debug 0: a DSP address",
         [] {
           // The command takes only the first word, with its top bits cleared. Were the second one
           // copied too, its 0xffffffff would land at byte 8 and fail the zero check on the rest
           // of the slot.
           const uint32_t r[2] = {0xc3456789, 0xffffffff};
           return dsp_debug_0_cmd(r);
         },
         0xff00, "debug_0", 8, {{"dram_addr", 0x03456789}}},
        {"debug 1",
         [] {
           const uint32_t r[1] = {0xc0001000};
           return dsp_debug_1_cmd(r);
         },
         0xff01, "debug_1", 8, {{"dram_addr", 0x00001000}}},
        {"special",
         [] {
           // These words are plain values, not addresses: 0xdeadbeef and 0x80000000 must keep
           // their top bits, unlike the address in the debug commands.
           const iav_special_rec r{1, 0xdeadbeef, 0x80000000};
           return dsp_special_cmd(&r);
         },
         0xff03, "special", 16, {{"p0", 1}, {"p1", 0xdeadbeef}, {"p2", 0x80000000}}},
        {"bad pixel mask cropping",
         [] {
           const iav_bad_pixel_mask_cropping_rec r{1, 0xee, 640, 0x1234};
           return dsp_bad_pixel_mask_cropping_cmd(&r);
         },
         0xff06, "bad_pixel_mask_cropping", 28,
         {{"enable", 1}, {"offset_horiz", 640}, {"offset_vert", 0x1234}}},
        {"switch VOUT in encoding", [] { return dsp_switch_vout_in_encoding_cmd(1); }, 0xff07,
         "switch_vout_in_encoding", 8, {{"enable", 1}}},
        {"rate control", [] { return dsp_rate_control_cmd(3); }, 0xff09, "rate_control", 8,
         {{"sel", 3}}},
        {"rate control value", [] { return dsp_rate_control_value_cmd(0x87654321); }, 0xff0a,
         "rate_control_value", 8, {{"value", 0x87654321}}},
    };

    // One model for the whole table, so its state builds up as it would over a running session.
    sim::dsp::CmdConfig model;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_EQ(c.build(), c.result);
      // The builder's return value is also kept in the command state; the two must agree after
      // each command.
      EXPECT_EQ(dsp_cmd_state_get()->last_result, c.result);
      // Emptying the queue after each row ties the slot to its builder and shows that one call
      // queues one command, no more.
      const auto got = b.deliver();
      ASSERT_EQ(got.size(), 1u);
      sim::dsp::CmdDecoding d;
      ASSERT_TRUE(sim::dsp::decode_command(got[0], &d));
      EXPECT_EQ(d.code, c.code);
      EXPECT_EQ(d.name, c.name);
      EXPECT_EQ(fields_of(d), c.want);
      // Catches both a builder that writes past its own command and bytes left in the slot by an
      // earlier one.
      EXPECT_TRUE(all_zero_from(got[0], c.size)) << hex(got[0]);
      model.apply_command(got[0]);
      // Pushing an untraced command would shift every later pair in the comparison after run.
      if (c.code != 0xff0a) decoded.push_back(fields_of(d));  // the value command is not traced
    }

    // The model kept what the set-up commands configured: the last of each stream, the JPEG
    // set-up with the matrix read through its address, the decode set-ups, the rate control.
    const sim::dsp::EncodeStreamConfig* s00 = model.encode_stream(0, 0);
    ASSERT_NE(s00, nullptr);
    // A row in between had put 0x05000000 here from its descriptor. The later set-ups of this
    // stream bring the object's own FIFO back, so nothing of the descriptor may linger.
    EXPECT_EQ(s00->bits_fifo_base, dsp(v.bits_base));
    EXPECT_EQ(s00->M, 3);
    EXPECT_EQ(s00->N, 15);
    EXPECT_EQ(s00->idr_interval, 30u);
    // This value and fast_rc_idc come from the rate-control row, the last one for channel 0 stream
    // 0.
    EXPECT_EQ(s00->custom_level_idc, 0x3f);
    EXPECT_EQ(s00->fast_rc_idc, 5);
    EXPECT_EQ(s00->qp_max_on_B, 42);
    ASSERT_NE(model.encode_stream(0, 1), nullptr);
    EXPECT_EQ(model.encode_stream(0, 1)->bits_fifo_base, 0u);
    ASSERT_NE(model.encode_stream(3, 2), nullptr);
    // Nine encode set-ups address three channel and stream pairs; repeated ones replace the entry
    // and do not add another.
    EXPECT_EQ(model.encode_streams().size(), 3u);
    EXPECT_TRUE(model.jpeg_encode().set);
    EXPECT_EQ(model.jpeg_encode().bits_fifo_base, 0u) << "the last one had no FIFOs";
    EXPECT_EQ(model.jpeg_encode().quant_matrix[5], 16);
    EXPECT_EQ(model.h264_decode().bits_fifo_base, dsp(db.bits_base));
    EXPECT_EQ(model.h264_decode().fade_out.total_frames, 9u);
    // The image DSP reset uses the JPEG decode set-up's code, 0x1005, so it overwrites that
    // configuration and leaves the background at 16, 128, 128.
    EXPECT_EQ(model.jpeg_decode().background_y, 16) << "the reset came last";
    EXPECT_EQ(model.chip_type(), 1);
    EXPECT_EQ(model.rate_control_sel(), 3);
    EXPECT_EQ(model.rate_control_value(), 0x87654321u);
    b.stop();
  });
  const std::vector<Fields> traced = trace_fields(res.tap);
  // Must stop on a mismatch, because the loop below indexes both lists with the same k.
  ASSERT_EQ(traced.size(), decoded.size());
  for (size_t k = 0; k < traced.size(); ++k) {
    Fields model = decoded[k];
    // The model names the channel and stream of word 0; the trace prints word 0 whole.
    std::erase_if(model, [](const auto& f) { return f.first == "channel" || f.first == "stream"; });
    EXPECT_EQ(traced[k], model) << "command " << k;
  }
}

// A few slots byte for byte, as the DSP finds them in its command area.
TEST(DspCmdSys, GoldenSlots) {
  dsptest::run([] {
    Bench b;
    b.start();
    const uint32_t video = iavobj_create(0x100000, 0x1000);
    iav_encode_setup_rec enc = encode_rec(video);
    // Stream 1 leaves the FIFO words zero, so the golden bytes do not depend on where the object
    // was placed in memory.
    enc.stream = 1;
    ASSERT_EQ(dsp_h264_encode_setup_cmd(&enc), 0);
    ASSERT_EQ(dsp_chip_select_cmd(1), 0);
    // The second member is 0xff to show that it is not copied: the golden slot has 00 after the
    // enable byte, followed by 0x0280 as 80 02.
    const iav_bad_pixel_mask_cropping_rec crop{1, 0xff, 0x0280, 0x01e0};
    ASSERT_EQ(dsp_bad_pixel_mask_cropping_cmd(&crop), 0);
    ASSERT_EQ(dsp_reset_idsp_cmd(), 0);
    const auto got = b.deliver();
    ASSERT_EQ(got.size(), 4u);
    // Covers the 76 bytes of the command and one zero word after them. The bitrate 10000000 is
    // 0x00989680 and so reads 80969800. The last filled byte, 85, holds level 5 in its low six
    // bits and the frame rate mode in bit 7.
    EXPECT_EQ(hex(got[0], 80),
              "02100040 01030f20 80969800 44332211 040506a9 88776655 00000000 00000000 "
              "00000000 00000000 0b010201 34127856 1e000000 00001000 00000000 00000000 "
              "64000000 0a280b29 0c2a0085 00000000");
    EXPECT_EQ(hex(got[1], 12), "09100000 01000000 00000000");
    EXPECT_EQ(hex(got[2], 32),
              "06ff0000 01008002 e0010000 00000000 00000000 00000000 00000000 00000000");
    // The three background bytes 16, 128, 128 stand at byte 24 as 10 80 80; the FIFO and
    // cross-fade words before them are zero.
    EXPECT_EQ(hex(got[3], 32),
              "05100000 00000000 00000000 00000000 00000000 00000000 10808000 00000000");
    b.stop();
  });
}

// With dsp_cmd_log on and idsp_cmd_log off, an image-class command prints nothing and the encode
// set-up prints its header and every field.
TEST(DspCmdSys, TraceOfTheEncodeSetup) {
  auto res = dsptest::run([] {
    Bench b;
    b.start();
    const uint32_t video = iavobj_create(0x100000, 0x1000);
    // Only this switch goes on. The special command sent next belongs to the other one and must
    // leave no trace, which the checks after run confirm.
    iav_set_dsp_cmd_log(1);
    const iav_special_rec sp{1, 2, 3};
    ASSERT_EQ(dsp_special_cmd(&sp), 0);
    iav_encode_setup_rec enc = encode_rec(video);
    enc.stream = 1;
    ASSERT_EQ(dsp_h264_encode_setup_cmd(&enc), 0);
    b.stop();
  });
  EXPECT_EQ(res.tap.find("special command"), std::string::npos);
  EXPECT_EQ(res.tap.find("DSP_LOG: p0"), std::string::npos);
  // One unbroken string, so an extra, missing or reordered line fails the search. Most values
  // print as unpadded hex with capital digits, while a few, such as the IDR interval of 30, print
  // in decimal. The stream is visible only in the code, 0x40001002.
  const std::string want =
      "# h264 encode setup command\r\n"
      "CMD: vdsp_isr_count = 0\r\n"
      "DSP_LOG: cmd_code = 0x40001002\r\n"
      "DSP_LOG: mode = 0x1\r\n"
      "DSP_LOG: M = 3\r\n"
      "DSP_LOG: N = 15\r\n"
      "DSP_LOG: quality = 0x20\r\n"
      "DSP_LOG: average_bitrate = 0x989680\r\n"
      "DSP_LOG: vbr_cntl = 0x11223344\r\n"
      "DSP_LOG: vbr_setting = 0x4\r\n"
      "DSP_LOG: allow_I_adv = 0x5\r\n"
      "DSP_LOG: cpb_buf_idc = 0x6\r\n"
      "DSP_LOG: en_panic_rc = 0x1\r\n"
      "DSP_LOG: cpb_cmp_idc = 0x2\r\n"
      "DSP_LOG: fast_rc_idc = 0xA\r\n"
      "DSP_LOG: target_storage_space = 0x55667788\r\n"
      "DSP_LOG: bits_fifo_base = 0x0\r\n"
      "DSP_LOG: bits_fifo_limit = 0x0\r\n"
      "DSP_LOG: info_fifo_base = 0x0\r\n"
      "DSP_LOG: info_fifo_limit = 0x0\r\n"
      "DSP_LOG: audio_in_freq = 0xB\r\n"
      "DSP_LOG: vin_frame_rate = 0x1\r\n"
      "DSP_LOG: vout_frame_rate = 0x2\r\n"
      "DSP_LOG: frame_sync = 0x1\r\n"
      "DSP_LOG: initial_fade_in_gain = 0x1234\r\n"
      "DSP_LOG: final_fade_out_gain = 0x5678\r\n"
      "DSP_LOG: idr_interval = 30\r\n"
      "DSP_LOG: cpb_user_size = 0x100000\r\n"
      "DSP_LOG: pjpg_bits_fifo_base = 0x0\r\n"
      "DSP_LOG: pjpg_bits_fifo_limit = 0x0\r\n"
      "DSP_LOG: vbr_cbp_rate = 0x64\r\n"
      "DSP_LOG: qp_min_on_I = 0xA\r\n"
      "DSP_LOG: qp_max_on_I = 0x28\r\n"
      "DSP_LOG: qp_min_on_P = 0xB\r\n"
      "DSP_LOG: qp_max_on_P = 0x29\r\n"
      "DSP_LOG: qp_min_on_B = 0xC\r\n"
      "DSP_LOG: qp_max_on_B = 0x2A\r\n"
      "DSP_LOG: force_intlc_tb_iframe = 0x0\r\n"
      "DSP_LOG: custom_level_idc = 0x5\r\n"
      "DSP_LOG: frame_rate_mode = 0x1\r\n";
  EXPECT_NE(res.tap.find(want), std::string::npos) << res.tap;
}

// Enable 0x5 then disable 0x1: the white-balance slot works, the bayer slot refuses; every 0xff08
// carries the one area, taken once; the model reads the gains at its next frame.
TEST(DspCmdSys, NoDelayArea) {
  auto res = dsptest::run([] {
    Bench b;
    b.start();
    const uint32_t one[1] = {2};
    const uint32_t four[4] = {1, 2, 3, 4};
    // The setters write into the shared area and do not queue a command, so before the first
    // enable there is nowhere to write and they must refuse.
    EXPECT_EQ(dsp_no_delay_wb_gain_setup(four), -1) << "no area yet";
    EXPECT_EQ(iav_get_no_delay_area(), 0u);
    // The heap's free total is read before and after the first enable to show that the area is
    // taken from this pool at that moment, not at start.
    T_RMPL before{};
    ref_mpl(NC_HEAP_MPLID, &before);
    iav_set_idsp_cmd_log(1);
    // Each bit of the mask stands for one slot. 0x5 turns on slot 0, the bayer pattern, and slot
    // 2, the white balance.
    ASSERT_EQ(dsp_enable_no_delay_cmd(0x5), 0);
    T_RMPL after{};
    ref_mpl(NC_HEAP_MPLID, &after);
    EXPECT_LT(after.fmplsz, before.fmplsz);
    const uint32_t area = iav_get_no_delay_area();
    ASSERT_NE(area, 0u);
    EXPECT_EQ(area % 32, 0u);
    // The area is four slots of 32 bytes laid end to end, so slot 2 starts at area + 64.
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(dsp_cmd_state_get()->no_delay_slot[i], area + 32 * i);
    // Disable clears just the bits it is given: 0x5 without 0x1 leaves 0x4, and the area stays
    // allocated.
    ASSERT_EQ(dsp_disable_no_delay_cmd(0x1), 0);
    EXPECT_EQ(dsp_cmd_state_get()->no_delay_mask, 0x4);
    // Enable adds to the mask already set, 0x4 | 0x8 = 0xc, and must reuse the existing area.
    ASSERT_EQ(dsp_enable_no_delay_cmd(0x8), 0);
    T_RMPL again{};
    ref_mpl(NC_HEAP_MPLID, &again);
    EXPECT_EQ(again.fmplsz, after.fmplsz) << "the area is taken once";
    ASSERT_EQ(dsp_disable_no_delay_cmd(0x8), 0);

    const auto got = b.deliver();
    ASSERT_EQ(got.size(), 4u);
    // Each command carries the whole mask after the change, not the caller's argument: 0x5, then
    // 0x4, 0xc and 0x4 again.
    const uint32_t masks[4] = {0x5, 0x4, 0xc, 0x4};
    sim::dsp::CmdConfig model;
    for (size_t i = 0; i < got.size(); ++i) {
      sim::dsp::CmdDecoding d;
      ASSERT_TRUE(sim::dsp::decode_command(got[i], &d));
      EXPECT_EQ(d.code, 0xff08u);
      EXPECT_EQ(fields_of(d), (Fields{{"enable", masks[i]}, {"dram_address", area}})) << i;
      model.apply_command(got[i]);
    }
    EXPECT_EQ(model.no_delay_mask(), 0x4);
    // The command holds the area's address as the ARM sees it; the model keeps it with the top
    // four bits cleared.
    EXPECT_EQ(model.no_delay_area(), area & 0x0fffffffu);

    const uint32_t gains[4] = {0x1100, 0x2200, 0x3300, 0x4400};  // r, g even, g odd, b
    EXPECT_EQ(dsp_no_delay_wb_gain_setup(gains), 0);
    // Bit 0 was disabled above, so this refusal comes from the mask alone, although the area now
    // exists.
    EXPECT_EQ(dsp_no_delay_bayerpattern_setup(one), -1);
    const uint32_t* slot2 = dram_at<uint32_t>(area + 64);
    // The slot's order differs from the caller's: gains[2] is written before gains[1], so the
    // greens appear as 0x3300, 0x2200.
    EXPECT_EQ(slot2[0], 0x1100u);
    EXPECT_EQ(slot2[1], 0x3300u) << "the odd rows' green first";
    EXPECT_EQ(slot2[2], 0x2200u);
    EXPECT_EQ(slot2[3], 0x4400u);
    // No command was delivered between the setter and this read: the gains reach the model through
    // memory alone.
    model.read_no_delay();
    EXPECT_EQ(model.no_delay().r_gain, 0x1100u);
    EXPECT_EQ(model.no_delay().g_odd_row_gain, 0x3300u);
    EXPECT_EQ(model.no_delay().g_even_row_gain, 0x2200u);
    EXPECT_EQ(model.no_delay().b_gain, 0x4400u);
    EXPECT_EQ(model.no_delay().bayerpattern, 0u) << "a disabled slot is not read";
    EXPECT_EQ(model.no_delay().reads, 1u);

    // The other two groups, once enabled.
    ASSERT_EQ(dsp_enable_no_delay_cmd(0xb), 0);
    const uint32_t eis[6] = {1, 2, 3, 4, 1920, 1080};
    const uint32_t bpc[4] = {0xc4000000, 1080, 256, 1920};
    EXPECT_EQ(dsp_no_delay_bayerpattern_setup(one), 0);
    EXPECT_EQ(dsp_no_delay_eis_bad_crop_setup(eis), 0);
    EXPECT_EQ(dsp_no_delay_bad_pixel_correction(bpc), 0);
    // The enable has to reach the model before it reads the area. The earlier mask 0x4 with 0xb
    // added gives 0xf, and until then the model would skip the three new slots.
    for (const auto& c : b.deliver()) model.apply_command(c);
    model.read_no_delay();
    EXPECT_EQ(model.no_delay_mask(), 0xf);
    EXPECT_EQ(model.no_delay().bayerpattern, 2u);
    EXPECT_EQ(model.no_delay().eis[4], 1920u);
    EXPECT_EQ(model.no_delay().bad_pixel[0], 0xc4000000u);
    EXPECT_EQ(model.no_delay().bad_pixel[3], 1920u);
    b.stop();
  });
  EXPECT_NE(res.tap.find("Not enable dsp wb gain turbo command\r\n"), std::string::npos);
  EXPECT_NE(res.tap.find("Not enable dsp bayerpattern turbo command\r\n"), std::string::npos);
  EXPECT_NE(res.tap.find("# enable no delay command\r\n"), std::string::npos);
  EXPECT_NE(res.tap.find("# disable no delay command\r\n"), std::string::npos);
  EXPECT_NE(res.tap.find("dsp no delay command for wb gain setup\r\n"
                         "DSP_LOG: r_gain = 0x1100\r\n"
                         "DSP_LOG: g_odd_row_gain = 0x3300\r\n"
                         "DSP_LOG: g_even_row_gain = 0x2200\r\n"
                         "DSP_LOG: b_gain = 0x4400\r\n"),
            std::string::npos);
  // The crop sizes are traced in decimal, unlike the gains, which are in hex.
  EXPECT_NE(res.tap.find("DSP_LOG: eis_max_vin_width = 1920\r\n"), std::string::npos);
}

// Without memory for the area the enable sets nothing up, queues nothing and returns -1; the
// setters refuse as for a disabled group.
TEST(DspCmdSys, NoDelayAreaWithoutMemory) {
  auto res = dsptest::run([] {
    Bench b;
    b.start();
    std::vector<VP> taken;
    // Takes blocks from large to small, halving the size whenever the pool refuses, until not even
    // 0x100 bytes can be had in one piece. The blocks are kept so that they can be given back
    // later.
    for (uint32_t sz = 0x10000; sz >= 0x100; sz /= 2) {
      VP blk = nullptr;
      while (pget_mpl(NC_HEAP_MPLID, sz, &blk) == E_OK) taken.push_back(blk);
    }
    EXPECT_EQ(dsp_enable_no_delay_cmd(0x4), -1);
    EXPECT_EQ(dsp_cmd_state_get()->last_result, -1);
    // A failed enable must leave no half-made state: the mask stays 0 even though a bit was asked
    // for, and no command announces an area that does not exist.
    EXPECT_EQ(dsp_cmd_state_get()->no_delay_mask, 0);
    EXPECT_EQ(dsp_cmd_state_get()->no_delay_ready, 0u);
    EXPECT_EQ(iav_get_no_delay_area(), 0u);
    EXPECT_EQ(iav_cmd_ctrl_get()->ring->pending, 0u);
    const uint32_t gains[4] = {1, 2, 3, 4};
    EXPECT_EQ(dsp_no_delay_wb_gain_setup(gains), -1);
    // Returning the blocks allows a second try, which shows that a failed enable is not
    // remembered.
    for (VP blk : taken) rel_mpl(NC_HEAP_MPLID, blk);
    EXPECT_EQ(dsp_enable_no_delay_cmd(0x4), 0) << "memory again: the area comes";
    EXPECT_EQ(dsp_no_delay_wb_gain_setup(gains), 0);
    b.stop();
  });
  EXPECT_NE(res.tap.find("get turbo cmd buf failed\r\n"), std::string::npos);
  EXPECT_NE(res.tap.find("Not enable dsp wb gain turbo command\r\n"), std::string::npos);
}

// The generic command: at most 31 parameter words; words after the count are zero.
TEST(DspCmdSys, GenericCommand) {
  auto res = dsptest::run([] {
    Bench b;
    b.start();
    // More words than a slot can hold, so that a count that is too large still points at valid
    // memory.
    uint32_t words[40];
    for (uint32_t i = 0; i < 40; ++i) words[i] = 0xa5a50000u + i;
    // Word 0 is the command code; the count passed with the array covers only the parameters after
    // it.
    words[0] = 0x4321;
    // A slot has 32 words and the code takes one, so 31 parameters fit and 32 do not. A refused
    // count, negative ones included, must queue nothing.
    EXPECT_EQ(dsp_set_generic_cmd(words, 32), -1);
    EXPECT_EQ(dsp_set_generic_cmd(words, -1), -1);
    EXPECT_EQ(iav_cmd_ctrl_get()->ring->pending, 0u);
    iav_set_dsp_cmd_log(1);
    ASSERT_EQ(dsp_set_generic_cmd(words, 3), 0);
    ASSERT_EQ(dsp_set_generic_cmd(words, 31), 0);
    const auto got = b.deliver();
    ASSERT_EQ(got.size(), 2u);
    // Count 3 copies the code and words 1 to 3, which is 16 bytes. The caller's fourth parameter,
    // 0xa5a50004, must not appear.
    EXPECT_EQ(hex(got[0], 20), "21430000 0100a5a5 0200a5a5 0300a5a5 00000000");
    EXPECT_TRUE(all_zero_from(got[0], 16));
    // With 31 parameters the command fills the slot to its last byte, so the whole 128 bytes equal
    // the caller's first 32 words.
    EXPECT_EQ(std::memcmp(got[1].data(), words, 128), 0);
    sim::dsp::CmdDecoding d;
    // Decoding fails for an unlisted code but still fills in the code and the name "unknown", so a
    // caller can report what it met.
    EXPECT_FALSE(sim::dsp::decode_command(got[0], &d)) << "no class knows 0x4321";
    EXPECT_EQ(d.name, "unknown");
    EXPECT_EQ(d.code, 0x4321u);
    b.stop();
  });
  // The next command's header follows par[3] directly, which proves that the first command traced
  // exactly three parameters.
  EXPECT_NE(res.tap.find("# set generic command\r\n"
                         "CMD: vdsp_isr_count = 0\r\n"
                         "DSP_LOG: cmd_code = 0x4321\r\n"
                         "DSP_LOG: par[1] = 0xA5A50001\r\n"
                         "DSP_LOG: par[2] = 0xA5A50002\r\n"
                         "DSP_LOG: par[3] = 0xA5A50003\r\n# set generic command\r\n"),
            std::string::npos)
      << res.tap;
}

// The quantisation matrix, at an odd address in the caller's record, lands in parameter buffer 0;
// the model reads the same 128 bytes through the command's address.
TEST(DspCmdSys, QuantisationMatrixByAddress) {
  dsptest::run([] {
    Bench b;
    b.start();
    const uint32_t jpeg = iavobj_create(0x80000, 0x400);
    static iav_jpeg_encode_setup_rec rec;
    // Runs from 255 down to 128, so no entry is zero and a buffer left unfilled could not pass the
    // comparison.
    for (uint32_t i = 0; i < 128; ++i) rec.quant_matrix[i] = static_cast<uint8_t>(255 - i);
    rec.bits_obj = jpeg;
    // A precondition of the test rather than a result: if the record's layout changed and the
    // matrix became aligned, the copy from an odd address would no longer be exercised.
    ASSERT_EQ(reinterpret_cast<uintptr_t>(rec.quant_matrix) % 2, 1u);
    ASSERT_EQ(dsp_jpeg_encode_setup_cmd(&rec, 0), 0);
    const uint32_t buf = dsp_cmd_state_get()->cmd_buf[DSP_CMD_BUF_QMATRIX];
    // Checked before the command is delivered, as the matrix must already be in the buffer when
    // the DSP follows the address.
    EXPECT_EQ(std::memcmp(dram_ptr(buf), rec.quant_matrix, 128), 0);
    const auto got = b.deliver();
    ASSERT_EQ(got.size(), 1u);
    sim::dsp::CmdConfig model;
    model.apply_command(got[0]);
    // The command carries only the address, with the top four bits cleared. The model fetches the
    // bytes when the command is applied, so the buffer must still hold this matrix at that point.
    EXPECT_EQ(model.jpeg_encode().quant_matrix_addr, buf & 0x0fffffffu);
    EXPECT_EQ(std::memcmp(model.jpeg_encode().quant_matrix.data(), rec.quant_matrix, 128), 0);
    b.stop();
  });
}

}  // namespace
