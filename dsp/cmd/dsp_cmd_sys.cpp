// Builders of the system (0x1xxx) and special (0xffxx) DSP commands, and the no-delay area whose
// slots the DSP reads at every frame without a command.
#include <cstring>

#include "arch/dram.h"
#include "dsp/dsp_cmd_sys.h"
#include "dsp/iavobj.h"
#include "dsp_cmd_frame.h"
#include "printk.h"
#include "sysmem.h"

namespace {

// Zeroes the whole object, padding included, before storing the code, so a member that a builder
// leaves alone goes out as 0. Several builders rely on this: a skipped FIFO address, for instance,
// is sent as 0 and not as stack garbage.
template <class T>
T cleared(uint32_t code) {
  T c;
  std::memset(&c, 0, sizeof c);
  c.cmd_code = code;
  return c;
}

// A command of one byte after cmd_code.
template <class T, uint8_t T::*Field>
int one_byte_cmd(const dsp_cmd_info_t& row, int value, std::span<const dsp_cmd_field_t> fields) {
  // Shared body of the commands whose only parameter is one byte; the member to fill is chosen at
  // compile time through Field.
  T c = cleared<T>(row.code);
  // Only the low byte of value survives: 1 stays 1, 0x101 also becomes 1, and -1 becomes 0xff. A
  // caller that must refuse a value has to do so before this point.
  c.*Field = static_cast<uint8_t>(value);
  // row is a run-time parameter here, so its size cannot be used in a static_assert; the literal 8
  // pins the layout of T instead.
  static_assert(sizeof(T) == 8);
  return dsp_cmd_issue(row, &c, fields);
}

// Offset 0, four bytes: the command code leads each command, so this entry opens each field table
// below.
constexpr dsp_cmd_field_t CODE_FIELD{"cmd_code", 0, 4};

// ---- field tables of the trace ----

using IntSetup = dsp_interrupt_setup_cmd_t;
// A field table only describes a command to dsp_cmd_issue; it does not fill it. A member added to
// a command struct needs its value set in the builder and, to be described, an entry here as well.
constexpr dsp_cmd_field_t INTERRUPT_SETUP_FIELDS[] = {CODE_FIELD, DSP_FIELD(IntSetup, vin_int),
                                                      DSP_FIELD(IntSetup, int_setting)};

using EncSetup = dsp_h264_encode_setup_cmd_t;
// Packed bytes get one entry per bit field, given as shift and width. The two level_bits entries,
// bits 0 to 5 and bit 7, must agree with the packing at the end of dsp_h264_encode_setup_cmd; the
// rc_bits entries split a value that the caller has already packed.
constexpr dsp_cmd_field_t H264_ENCODE_SETUP_FIELDS[] = {
    CODE_FIELD,
    DSP_FIELD(EncSetup, mode),
    DSP_FIELD_DEC(EncSetup, M),
    DSP_FIELD_DEC(EncSetup, N),
    DSP_FIELD(EncSetup, quality),
    DSP_FIELD(EncSetup, average_bitrate),
    DSP_FIELD(EncSetup, vbr_cntl),
    DSP_FIELD_BITS(EncSetup, rc_bits, "vbr_setting", RC_VBR_SETTING_SHIFT, RC_VBR_SETTING_BITS),
    DSP_FIELD_BITS(EncSetup, rc_bits, "allow_I_adv", RC_ALLOW_I_ADV_SHIFT, RC_ALLOW_I_ADV_BITS),
    DSP_FIELD_BITS(EncSetup, rc_bits, "cpb_buf_idc", RC_CPB_BUF_IDC_SHIFT, RC_CPB_BUF_IDC_BITS),
    DSP_FIELD_BITS(EncSetup, rc_bits, "en_panic_rc", RC_EN_PANIC_RC_SHIFT, RC_EN_PANIC_RC_BITS),
    DSP_FIELD_BITS(EncSetup, rc_bits, "cpb_cmp_idc", RC_CPB_CMP_IDC_SHIFT, RC_CPB_CMP_IDC_BITS),
    DSP_FIELD_BITS(EncSetup, rc_bits, "fast_rc_idc", RC_FAST_RC_IDC_SHIFT, RC_FAST_RC_IDC_BITS),
    DSP_FIELD(EncSetup, target_storage_space),
    DSP_FIELD(EncSetup, bits_fifo_base),
    DSP_FIELD(EncSetup, bits_fifo_limit),
    DSP_FIELD(EncSetup, info_fifo_base),
    DSP_FIELD(EncSetup, info_fifo_limit),
    DSP_FIELD(EncSetup, audio_in_freq),
    DSP_FIELD(EncSetup, vin_frame_rate),
    DSP_FIELD(EncSetup, vout_frame_rate),
    DSP_FIELD(EncSetup, frame_sync),
    DSP_FIELD(EncSetup, initial_fade_in_gain),
    DSP_FIELD(EncSetup, final_fade_out_gain),
    DSP_FIELD_DEC(EncSetup, idr_interval),
    DSP_FIELD(EncSetup, cpb_user_size),
    DSP_FIELD(EncSetup, pjpg_bits_fifo_base),
    DSP_FIELD(EncSetup, pjpg_bits_fifo_limit),
    DSP_FIELD(EncSetup, vbr_cbp_rate),
    DSP_FIELD(EncSetup, qp_min_on_I),
    DSP_FIELD(EncSetup, qp_max_on_I),
    DSP_FIELD(EncSetup, qp_min_on_P),
    DSP_FIELD(EncSetup, qp_max_on_P),
    DSP_FIELD(EncSetup, qp_min_on_B),
    DSP_FIELD(EncSetup, qp_max_on_B),
    DSP_FIELD(EncSetup, force_intlc_tb_iframe),
    DSP_FIELD_BITS(EncSetup, level_bits, "custom_level_idc", 0, 6),
    DSP_FIELD_BITS(EncSetup, level_bits, "frame_rate_mode", 7, 1),
};

using JpegEnc = dsp_jpeg_encode_setup_cmd_t;
constexpr dsp_cmd_field_t JPEG_ENCODE_SETUP_FIELDS[] = {
    CODE_FIELD,
    DSP_FIELD(JpegEnc, chroma_format),
    DSP_FIELD(JpegEnc, bits_fifo_base),
    DSP_FIELD(JpegEnc, bits_fifo_limit),
    DSP_FIELD(JpegEnc, info_fifo_base),
    DSP_FIELD(JpegEnc, info_fifo_limit),
    DSP_FIELD(JpegEnc, quant_matrix_addr),
    DSP_FIELD(JpegEnc, frame_rate),
};

using H264Dec = dsp_h264_decode_setup_cmd_t;
constexpr dsp_cmd_field_t H264_DECODE_SETUP_FIELDS[] = {
    CODE_FIELD,
    DSP_FIELD(H264Dec, bits_fifo_base),
    DSP_FIELD(H264Dec, bits_fifo_limit),
    DSP_FIELD(H264Dec, fade_in_pic_addr),
    DSP_FIELD_DEC(H264Dec, fade_in_pic_pitch),
    DSP_FIELD(H264Dec, fade_in_alpha_start),
    DSP_FIELD(H264Dec, fade_in_alpha_step),
    DSP_FIELD_DEC(H264Dec, fade_in_total_frames),
    DSP_FIELD(H264Dec, fade_out_pic_addr),
    DSP_FIELD_DEC(H264Dec, fade_out_pic_pitch),
    DSP_FIELD(H264Dec, fade_out_alpha_start),
    DSP_FIELD(H264Dec, fade_out_alpha_step),
    DSP_FIELD_DEC(H264Dec, fade_out_total_frames),
};

using JpegDec = dsp_jpeg_decode_setup_cmd_t;
// Used by dsp_jpeg_decode_setup_cmd and by dsp_reset_idsp_cmd, which sends the same layout.
constexpr dsp_cmd_field_t JPEG_DECODE_SETUP_FIELDS[] = {
    CODE_FIELD,
    DSP_FIELD(JpegDec, bits_fifo_base),
    DSP_FIELD(JpegDec, bits_fifo_limit),
    DSP_FIELD(JpegDec, cross_fade_alpha_start),
    DSP_FIELD(JpegDec, cross_fade_alpha_step),
    DSP_FIELD_DEC(JpegDec, cross_fade_total_frames),
    DSP_FIELD(JpegDec, background_y),
    DSP_FIELD(JpegDec, background_cb),
    DSP_FIELD(JpegDec, background_cr),
};

// For commands that consist of nothing but their code: reset operation and video output restart.
constexpr dsp_cmd_field_t CODE_ONLY_FIELDS[] = {CODE_FIELD};
constexpr dsp_cmd_field_t TIMER_MODE_FIELDS[] = {CODE_FIELD,
                                                 DSP_FIELD(dsp_vin_timer_mode_cmd_t, timer_scaler)};
constexpr dsp_cmd_field_t CHIP_SELECT_FIELDS[] = {CODE_FIELD,
                                                  DSP_FIELD(dsp_chip_select_cmd_t, chip_type)};
// Shared by the three on/off commands built on dsp_enable_cmd_t: HD echo, vout switch in EIS and
// vout switch in encoding.
constexpr dsp_cmd_field_t ENABLE_FIELDS[] = {CODE_FIELD, DSP_FIELD(dsp_enable_cmd_t, enable)};
constexpr dsp_cmd_field_t RATE_CONTROL_FIELDS[] = {CODE_FIELD,
                                                   DSP_FIELD(dsp_rate_control_cmd_t, sel)};

using SysInfo = dsp_system_info_setup_cmd_t;
constexpr dsp_cmd_field_t SYSTEM_INFO_FIELDS[] = {CODE_FIELD, DSP_FIELD(SysInfo, preview_type),
                                                  DSP_FIELD(SysInfo, slow_shutter_possible),
                                                  DSP_FIELD(SysInfo, lcd_rotate)};
constexpr dsp_cmd_field_t DEBUG_FIELDS[] = {CODE_FIELD, DSP_FIELD(dsp_debug_cmd_t, dram_addr)};
constexpr dsp_cmd_field_t SPECIAL_FIELDS[] = {CODE_FIELD, DSP_FIELD(dsp_special_cmd_t, p0),
                                              DSP_FIELD(dsp_special_cmd_t, p1),
                                              DSP_FIELD(dsp_special_cmd_t, p2)};
using BpCrop = dsp_bad_pixel_mask_cropping_cmd_t;
constexpr dsp_cmd_field_t BAD_PIXEL_CROP_FIELDS[] = {CODE_FIELD, DSP_FIELD(BpCrop, enable),
                                                     DSP_FIELD_DEC(BpCrop, offset_horiz),
                                                     DSP_FIELD_DEC(BpCrop, offset_vert)};
// Enabling and disabling send the same command, so both are traced through this table.
constexpr dsp_cmd_field_t NO_DELAY_FIELDS[] = {CODE_FIELD, DSP_FIELD(dsp_no_delay_cmd_t, enable),
                                               DSP_FIELD(dsp_no_delay_cmd_t, dram_address)};

// The FIFOs of a buffer object, as the DSP sees them.
struct ObjFifos {
  // These hold addresses already converted by dsp_addr_of and can be stored in a command as they
  // are. The info pair comes from the object's descriptor FIFO.
  uint32_t bits_base, bits_limit, info_base, info_limit;
};
// Looks up the four FIFO bounds of obj and converts each one, so builders do not mix processor
// addresses into a command.
ObjFifos fifos_of(uint32_t obj) {
  return {dsp_addr_of(iavobj_get_bits_base(obj)), dsp_addr_of(iavobj_get_bits_limit(obj)),
          dsp_addr_of(iavobj_get_desc_base(obj)), dsp_addr_of(iavobj_get_desc_limit(obj))};
}

// The two debug dumps: the record's first word as a DSP address.
int debug_cmd(const dsp_cmd_info_t& row, const uint32_t* rec) {
  // Both callers pass their own row, which supplies the code. Since row is not a constant here,
  // the size checks for the two rows stand at namespace scope after the callers.
  auto c = cleared<dsp_debug_cmd_t>(row.code);
  c.dram_addr = dsp_addr_of(rec[0]);
  return dsp_cmd_issue(row, &c, DEBUG_FIELDS);
}

// ---- no-delay slots ----

struct NoDelayGroup {
  // Bit of no_delay_mask that must be set before the group's slot may be written.
  uint8_t bit;
  // Number of 32-bit words copied from the caller and logged; it must not exceed the six entries
  // of names.
  uint8_t words;
  const char* refused;
  const char* header;
  const char* names[6];
  // Bit i stands for word i. 0x30 has bits 4 and 5 set, so eis_max_vin_width and
  // eis_max_vin_height are logged in decimal and the four words before them in hex. A group that
  // omits the mask gets 0 and is logged entirely in hex.
  uint8_t dec_mask;  // words that are dimensions or counts
};
// The position in this table is the slot number. The setters at the end pass 0 to 3 literally, and
// no_delay_slot uses the same index, so reordering the rows would send words to the wrong slot.
constexpr NoDelayGroup NO_DELAY_GROUPS[DSP_NO_DELAY_SLOTS] = {
    {DSP_NO_DELAY_BAYER, 1, "Not enable dsp bayerpattern turbo command",
     "dsp no delay command for bayerpattern setup", {"bayerpattern"}},
    {DSP_NO_DELAY_EIS_CROP, 6, "Not enable dsp eis bad crop turbo command",
     "dsp no delay command for eis bad crop setup",
     {"x_direct", "y_direct", "eis_vector_x", "eis_vector_y", "eis_max_vin_width",
      "eis_max_vin_height"},
     0x30},
    {DSP_NO_DELAY_WB_GAIN, 4, "Not enable dsp wb gain turbo command",
     "dsp no delay command for wb gain setup",
     {"r_gain", "g_odd_row_gain", "g_even_row_gain", "b_gain"}},
    {DSP_NO_DELAY_BAD_PIXEL, 4, "Not enable dsp bad pixel correction command",
     "dsp no delay command for bad pixel correction",
     {"bad_pixel_mask_addr", "num_rows", "pitch_per_row", "num_columns"},
     0x0e},
};

// Writes the group's words into its slot, in slot order.
int no_delay_set(uint32_t slot, const uint32_t* words) {
  // Stores the words directly in the slot's memory and issues no command. The caller must supply
  // at least g.words words, as the count is taken from the table and not from the caller.
  const dsp_cmd_builder_state& st = dsp_cmd_state();
  const NoDelayGroup& g = NO_DELAY_GROUPS[slot];
  // Two conditions are needed: the area must have been allocated by a first successful
  // dsp_enable_no_delay_cmd, and this group's bit must still be enabled. Otherwise the slot
  // address is not usable or the group is switched off, and nothing is written.
  if (!st.no_delay_ready || !(st.no_delay_mask & g.bit)) {
    printk("%s", g.refused);
    return -1;
  }
  auto* dst = dram_at<uint32_t>(st.no_delay_slot[slot]);
  std::memcpy(dst, words, g.words * sizeof(uint32_t));
  if (st.idsp_cmd_log) {
    printk("%s", g.header);
    // The values are read back from the slot, so the log shows what was stored there and not what
    // the caller passed.
    for (uint32_t i = 0; i < g.words; ++i) {
      if (g.dec_mask & (1u << i))
        printk("DSP_LOG: %s = %d", g.names[i], static_cast<int>(dst[i]));
      else
        printk("DSP_LOG: %s = 0x%X", g.names[i], dst[i]);
    }
  }
  return 0;
}

// Sends the current state, not a change: enable carries the complete mask after the caller has
// updated it, and the address is that of slot 0, which is the start of the area. The other slots
// follow at a fixed distance, so one address is enough.
int no_delay_cmd(const dsp_cmd_info_t& row) {
  const dsp_cmd_builder_state& st = dsp_cmd_state();
  dsp_no_delay_cmd_t c = cleared<dsp_no_delay_cmd_t>(row.code);
  c.enable = st.no_delay_mask;
  c.dram_address = st.no_delay_slot[0];
  return dsp_cmd_issue(row, &c, NO_DELAY_FIELDS);
}

}  // namespace

// The row is looked up at compile time, which lets other builders check row.size in a
// static_assert. The name is part of the lookup because a code alone is not unique: 0x1005 and
// 0xff08 are each used by two builders.
int dsp_interrupt_setup_cmd(uint8_t vin_int, uint8_t int_setting) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_interrupt_setup_cmd", 0x1001);
  auto c = cleared<dsp_interrupt_setup_cmd_t>(row.code);
  c.vin_int = vin_int;
  c.int_setting = int_setting;
  return dsp_cmd_issue(row, &c, INTERRUPT_SETUP_FIELDS);
}

// Builds the setup for one stream. The FIFO addresses are settled in two steps whose order
// matters: first the buffer object's, then those of the optional pjpg descriptor, which may
// replace them.
int dsp_h264_encode_setup_cmd(const iav_encode_setup_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_h264_encode_setup_cmd", 0x1002);
  static_assert(row.size == sizeof(dsp_h264_encode_setup_cmd_t));
  // Unlike in the other builders, the code is not simply the row's: it is derived from the channel
  // and stream as well.
  auto c = cleared<dsp_h264_encode_setup_cmd_t>(dsp_cmd_code_for(row.code, rec->channel, rec->stream));
  c.mode = rec->mode;
  c.M = rec->M;
  c.N = rec->N;
  c.quality = rec->quality;
  c.average_bitrate = rec->average_bitrate;
  c.vbr_cntl = rec->vbr_cntl;
  c.rc_bits = rec->rc_bits;
  c.target_storage_space = rec->target_storage_space;
  // Only the first stream of the first channel has its own FIFOs; the others share them.
  if (rec->channel == 0 && rec->stream == 0) {
    // For any other stream these four fields keep the zeros from cleared, unless the pjpg
    // descriptor below supplies the bits FIFO.
    const ObjFifos f = fifos_of(rec->bits_obj);
    c.bits_fifo_base = f.bits_base;
    c.bits_fifo_limit = f.bits_limit;
    c.info_fifo_base = f.info_base;
    c.info_fifo_limit = f.info_limit;
  }
  c.audio_in_freq = rec->audio_in_freq;
  // The rate takes the low seven bits only. For vout the top bit is a separate flag, set below, so
  // a stray bit 7 in the record must not reach it.
  c.vin_frame_rate = static_cast<uint8_t>(rec->vin_frame_rate & 0x7f);
  c.vout_frame_rate = static_cast<uint8_t>(rec->vout_frame_rate & 0x7f);
  const uint16_t vout = rec->vout_frame_rate;
  // Bit 7 is added only in mode 2 and for rates other than 0, 1 and 3. In mode 2 a rate of 30 goes
  // out as 0x1e | 0x80 = 0x9e, while a rate of 1 stays 0x01. The test uses the unmasked rate, so
  // 0x81 does not count as 1.
  if (rec->mode == 2 && vout != 0 && vout != 1 && vout != 3) c.vout_frame_rate |= 0x80;
  c.frame_sync = rec->frame_sync;
  c.initial_fade_in_gain = rec->initial_fade_in_gain;
  c.final_fade_out_gain = rec->final_fade_out_gain;
  c.idr_interval = rec->idr_interval;
  c.cpb_user_size = rec->cpb_user_size;
  // A zero pjpg_desc means there is no descriptor. Otherwise it is copied out of DRAM into a local
  // before its addresses are converted.
  if (rec->pjpg_desc) {
    iav_pjpg_desc_t d;
    std::memcpy(&d, dram_ptr(rec->pjpg_desc), sizeof d);
    c.pjpg_bits_fifo_base = dsp_addr_of(d.pjpg_bits_fifo_base);
    c.pjpg_bits_fifo_limit = dsp_addr_of(d.pjpg_bits_fifo_limit);
    // The bits FIFO is replaced only when both pjpg bounds are non-zero after conversion; with one
    // missing, the earlier values stay. The info FIFO is not touched in either case. Moving this
    // block above the buffer object lookup would let the object's addresses overwrite the
    // descriptor's for the first stream.
    if (c.pjpg_bits_fifo_base && c.pjpg_bits_fifo_limit) {
      c.bits_fifo_base = dsp_addr_of(d.bits_fifo_base);
      c.bits_fifo_limit = dsp_addr_of(d.bits_fifo_limit);
    }
  }
  c.vbr_cbp_rate = rec->vbr_cbp_rate;
  c.qp_min_on_I = rec->qp_min_on_I;
  c.qp_max_on_I = rec->qp_max_on_I;
  c.qp_min_on_P = rec->qp_min_on_P;
  c.qp_max_on_P = rec->qp_max_on_P;
  c.qp_min_on_B = rec->qp_min_on_B;
  c.qp_max_on_B = rec->qp_max_on_B;
  c.force_intlc_tb_iframe = rec->force_intlc_tb_iframe;
  // Level in bits 0 to 5, frame rate mode in bit 7, bit 6 left 0. Level 41 (0x29) with mode 1
  // gives 0xa9. Masking keeps an oversized level from spilling into the mode bit.
  c.level_bits = static_cast<uint8_t>((rec->custom_level_idc & 0x3f) | ((rec->frame_rate_mode & 1) << 7));
  return dsp_cmd_issue(row, &c, H264_ENCODE_SETUP_FIELDS);
}

// A non-zero no_fifo leaves the four FIFO fields at 0, and rec->bits_obj is then not looked at.
int dsp_jpeg_encode_setup_cmd(const iav_jpeg_encode_setup_rec* rec, int no_fifo) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_jpeg_encode_setup_cmd", 0x1003);
  static_assert(row.size == sizeof(dsp_jpeg_encode_setup_cmd_t));
  // The command carries only the address of the quantisation matrix, so without a buffer to hold
  // it there is nothing valid to send, and the call fails before a command is built.
  const uint32_t qbuf = dsp_cmd_buf(DSP_CMD_BUF_QMATRIX);
  if (!qbuf) {
    printk("jpeg encode setup: no quantisation matrix buffer");
    return dsp_cmd_set_result(-1);
  }
  auto c = cleared<dsp_jpeg_encode_setup_cmd_t>(row.code);
  c.chroma_format = rec->chroma_format;
  if (!no_fifo) {
    const ObjFifos f = fifos_of(rec->bits_obj);
    c.bits_fifo_base = f.bits_base;
    c.bits_fifo_limit = f.bits_limit;
    c.info_fifo_base = f.info_base;
    c.info_fifo_limit = f.info_limit;
  }
  void* q = dram_ptr(qbuf);
  // The matrix must be in the buffer before the command is issued, since the DSP fetches it by
  // address. The caller's record is not referenced afterwards.
  std::memcpy(q, rec->quant_matrix, sizeof rec->quant_matrix);
  // Writes the copied bytes back from the data cache to DRAM; without this the DSP could read the
  // previous contents of the buffer.
  clean_d_cache_region(q, sizeof rec->quant_matrix);
  c.quant_matrix_addr = dsp_addr_of(qbuf);
  c.frame_rate = rec->frame_rate;
  return dsp_cmd_issue(row, &c, JPEG_ENCODE_SETUP_FIELDS);
}

int dsp_h264_decode_setup_cmd(const iav_h264_decode_setup_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_h264_decode_setup_cmd", 0x1004);
  static_assert(row.size == sizeof(dsp_h264_decode_setup_cmd_t));
  auto c = cleared<dsp_h264_decode_setup_cmd_t>(row.code);
  // A non-zero selector picks bits_obj_a, zero picks bits_obj_b. Only the bits FIFO of the chosen
  // object is sent; this command has no info FIFO fields to fill.
  const ObjFifos f = fifos_of(rec->selector ? rec->bits_obj_a : rec->bits_obj_b);
  c.bits_fifo_base = f.bits_base;
  c.bits_fifo_limit = f.bits_limit;
  // The fade picture addresses are copied unchanged, without the dsp_addr_of conversion that the
  // FIFO addresses receive.
  c.fade_in_pic_addr = rec->fade_in_pic_addr;
  c.fade_in_pic_pitch = rec->fade_in_pic_pitch;
  c.fade_in_alpha_start = rec->fade_in_alpha_start;
  c.fade_in_alpha_step = rec->fade_in_alpha_step;
  c.fade_in_total_frames = rec->fade_in_total_frames;
  c.fade_out_pic_addr = rec->fade_out_pic_addr;
  c.fade_out_pic_pitch = rec->fade_out_pic_pitch;
  c.fade_out_alpha_start = rec->fade_out_alpha_start;
  c.fade_out_alpha_step = rec->fade_out_alpha_step;
  c.fade_out_total_frames = rec->fade_out_total_frames;
  return dsp_cmd_issue(row, &c, H264_DECODE_SETUP_FIELDS);
}

int dsp_jpeg_decode_setup_cmd(const iav_jpeg_decode_setup_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_jpeg_decode_setup_cmd", 0x1005);
  static_assert(row.size == sizeof(dsp_jpeg_decode_setup_cmd_t));
  auto c = cleared<dsp_jpeg_decode_setup_cmd_t>(row.code);
  const ObjFifos f = fifos_of(rec->bits_obj);
  c.bits_fifo_base = f.bits_base;
  c.bits_fifo_limit = f.bits_limit;
  c.cross_fade_alpha_start = rec->cross_fade_alpha_start;
  c.cross_fade_alpha_step = rec->cross_fade_alpha_step;
  c.cross_fade_total_frames = rec->cross_fade_total_frames;
  c.background_y = rec->background_y;
  c.background_cb = rec->background_cb;
  c.background_cr = rec->background_cr;
  return dsp_cmd_issue(row, &c, JPEG_DECODE_SETUP_FIELDS);
}

// Sends code 0x1005 with the JPEG decode setup layout, but under its own row. The FIFO and
// cross-fade fields stay 0; only the background is filled in.
int dsp_reset_idsp_cmd() {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_reset_idsp_cmd", 0x1005);
  static_assert(row.size == sizeof(dsp_jpeg_decode_setup_cmd_t));
  auto c = cleared<dsp_jpeg_decode_setup_cmd_t>(row.code);
  // A black background and nothing to decode.
  c.background_y = 16;
  // Chroma is centred on 128, so 128 in both components means no colour. Leaving them at the
  // cleared 0 would give a strongly tinted background instead of black.
  c.background_cb = 128;
  c.background_cr = 128;
  return dsp_cmd_issue(row, &c, JPEG_DECODE_SETUP_FIELDS);
}

int dsp_reset_operation_cmd() {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_reset_operation_cmd", 0x1006);
  static_assert(row.size == sizeof(dsp_cmd_code_only_t));
  const auto c = cleared<dsp_cmd_code_only_t>(row.code);
  return dsp_cmd_issue(row, &c, CODE_ONLY_FIELDS);
}

int dsp_video_output_restart_cmd() {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_video_output_restart_cmd", 0x1007);
  static_assert(row.size == sizeof(dsp_cmd_code_only_t));
  const auto c = cleared<dsp_cmd_code_only_t>(row.code);
  return dsp_cmd_issue(row, &c, CODE_ONLY_FIELDS);
}

int dsp_vin_timer_mode_cmd(const void* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_vin_timer_mode_cmd", 0x1008);
  static_assert(row.size == sizeof(dsp_vin_timer_mode_cmd_t));
  auto c = cleared<dsp_vin_timer_mode_cmd_t>(row.code);
  // Only the first byte of the record is read, so any record that begins with the scaler will do;
  // rec must not be null.
  c.timer_scaler = *static_cast<const uint8_t*>(rec);
  const int r = dsp_cmd_issue(row, &c, TIMER_MODE_FIELDS);
  // A result of 1 is logged as a delay and still returned, so the caller can tell it from 0.
  if (r == 1) printk("timer mode cmd is delayed by one sync");
  return r;
}

int dsp_chip_select_cmd(int chip_type) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_chip_select_cmd", 0x1009);
  // Checked before the value is narrowed to a byte, where -1 would turn into chip type 255.
  if (chip_type < 0) return dsp_cmd_set_result(-1);
  return one_byte_cmd<dsp_chip_select_cmd_t, &dsp_chip_select_cmd_t::chip_type>(row, chip_type,
                                                                                 CHIP_SELECT_FIELDS);
}

int dsp_hd_echo_setup_cmd(int enable) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_hd_echo_setup_cmd", 0x100a);
  return one_byte_cmd<dsp_enable_cmd_t, &dsp_enable_cmd_t::enable>(row, enable, ENABLE_FIELDS);
}

int dsp_system_info_setup_cmd(const iav_system_info_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_system_info_setup_cmd", 0x100b);
  static_assert(row.size == sizeof(dsp_system_info_setup_cmd_t));
  auto c = cleared<dsp_system_info_setup_cmd_t>(row.code);
  c.preview_type = rec->preview_type;
  c.slow_shutter_possible = rec->slow_shutter_possible;
  c.lcd_rotate = rec->lcd_rotate;
  return dsp_cmd_issue(row, &c, SYSTEM_INFO_FIELDS);
}

int dsp_vout_switch_in_eis_cmd(int enable) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_vout_switch_in_eis_cmd", 0x100c);
  return one_byte_cmd<dsp_enable_cmd_t, &dsp_enable_cmd_t::enable>(row, enable, ENABLE_FIELDS);
}

// Reads a single word from rec, as does dsp_debug_1_cmd; the two differ only in the row and so in
// the code sent.
int dsp_debug_0_cmd(const uint32_t* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_debug_0_cmd", 0xff00);
  return debug_cmd(row, rec);
}

int dsp_debug_1_cmd(const uint32_t* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_debug_1_cmd", 0xff01);
  return debug_cmd(row, rec);
}

static_assert(dsp_cmd_row("dsp_debug_0_cmd", 0xff00).size == sizeof(dsp_debug_cmd_t));
static_assert(dsp_cmd_row("dsp_debug_1_cmd", 0xff01).size == sizeof(dsp_debug_cmd_t));

int dsp_special_cmd(const iav_special_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_special_cmd", 0xff03);
  static_assert(row.size == sizeof(dsp_special_cmd_t));
  auto c = cleared<dsp_special_cmd_t>(row.code);
  c.p0 = rec->p0;
  c.p1 = rec->p1;
  c.p2 = rec->p2;
  return dsp_cmd_issue(row, &c, SPECIAL_FIELDS);
}

int dsp_bad_pixel_mask_cropping_cmd(const iav_bad_pixel_mask_cropping_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_bad_pixel_mask_cropping_cmd", 0xff06);
  static_assert(row.size == sizeof(dsp_bad_pixel_mask_cropping_cmd_t));
  auto c = cleared<dsp_bad_pixel_mask_cropping_cmd_t>(row.code);
  c.enable = rec->enable;
  c.offset_horiz = rec->offset_horiz;
  c.offset_vert = rec->offset_vert;
  return dsp_cmd_issue(row, &c, BAD_PIXEL_CROP_FIELDS);
}

int dsp_switch_vout_in_encoding_cmd(int enable) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_switch_vout_in_encoding_cmd", 0xff07);
  return one_byte_cmd<dsp_enable_cmd_t, &dsp_enable_cmd_t::enable>(row, enable, ENABLE_FIELDS);
}

// Adds bits to the groups already enabled and sends the resulting mask. The first call also
// allocates the slots, so it has to come before any of the dsp_no_delay_ setters.
int dsp_enable_no_delay_cmd(int bits) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_enable_no_delay_cmd", 0xff08);
  static_assert(row.size == sizeof(dsp_no_delay_cmd_t));
  dsp_cmd_builder_state& st = dsp_cmd_state();
  if (!st.no_delay_ready) {
    void* a = nullptr;
    void* raw = nullptr;
    // Without the area the slots have no storage: nothing is enabled and nothing is sent.
    if (get_align_buf(&a, &raw, DSP_NO_DELAY_AREA_SIZE, 32, 0) != 0 || !a) {
      printk("get turbo cmd buf failed");
      return dsp_cmd_set_result(-1);
    }
    // Cleared before its address is sent, so a group that is enabled but not yet set reads as
    // zeros. This happens only on allocation: a group that is disabled and enabled again finds the
    // words last written.
    std::memset(a, 0, DSP_NO_DELAY_AREA_SIZE);
    // Slots are kept as physical addresses, at equal steps of DSP_NO_DELAY_SLOT_SIZE from the
    // start of the area: slot 0 at area, slot 2 at area plus two slot sizes.
    const uint32_t area = dram_phys(a);
    for (uint32_t i = 0; i < DSP_NO_DELAY_SLOTS; ++i)
      st.no_delay_slot[i] = area + DSP_NO_DELAY_SLOT_SIZE * i;
    // Set last, so a failed allocation leaves the area marked as not ready and the next enable
    // call tries again.
    st.no_delay_ready = 1;
  }
  // Bits accumulate: with mask 0x01, enabling 0x04 gives 0x05. The mask is changed before the
  // command is issued and is not rolled back if issuing fails.
  st.no_delay_mask = static_cast<uint8_t>(st.no_delay_mask | bits);
  return no_delay_cmd(row);
}

int dsp_disable_no_delay_cmd(int bits) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_disable_no_delay_cmd", 0xff08);
  dsp_cmd_builder_state& st = dsp_cmd_state();
  // Clears only the given bits: 0x05 without 0x01 leaves 0x04. The area stays allocated, and the
  // command is sent even when the mask becomes 0, which is how the DSP learns that the last group
  // is off.
  st.no_delay_mask = static_cast<uint8_t>(st.no_delay_mask & ~bits);
  return no_delay_cmd(row);
}

int dsp_rate_control_cmd(int sel) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_rate_control_cmd", 0xff09);
  return one_byte_cmd<dsp_rate_control_cmd_t, &dsp_rate_control_cmd_t::sel>(row, sel,
                                                                             RATE_CONTROL_FIELDS);
}

int dsp_rate_control_value_cmd(uint32_t value) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_rate_control_value_cmd", 0xff0a);
  static_assert(row.size == sizeof(dsp_rate_control_value_cmd_t));
  auto c = cleared<dsp_rate_control_value_cmd_t>(row.code);
  c.value = value;
  // The empty field list means that no fields of this command are described for the trace.
  const int r = dsp_cmd_issue(row, &c, {});
  // Reduces the outcome to 0 or -1, so a result of 1, which dsp_vin_timer_mode_cmd passes on,
  // becomes 0 here.
  return dsp_cmd_set_result(r >= 0 ? 0 : -1);
}

// words[0] is the command code and count is the number of parameter words after it, so the caller
// must supply count + 1 words. The row's own code is 0 because the real one comes from the caller.
int dsp_set_generic_cmd(const uint32_t* words, int count) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_set_generic_cmd", 0);
  // One word is set aside for the code: 128 / 4 - 1 = 31 parameters.
  constexpr int MAX_WORDS = static_cast<int>(row.size / 4) - 1;
  // Words 0 to count must fit the 128 bytes of a slot.
  if (!words || count < 0 || count > MAX_WORDS) {
    printk("set generic command: %d parameter words, at most %d", count, MAX_WORDS);
    return dsp_cmd_set_result(-1);
  }
  uint32_t c[32] = {};
  static_assert(sizeof c == row.size);
  // The + 1 covers the code. A count of 3 copies 16 bytes and leaves the other 112 at zero; a
  // count of 31 fills all 128.
  std::memcpy(c, words, (static_cast<size_t>(count) + 1) * 4);
  // The second entry describes the parameters as an array of count four-byte words starting right
  // after the code, at offset 4.
  const dsp_cmd_field_t fields[] = {CODE_FIELD, {"par", 4, 4, 0, 0, static_cast<uint8_t>(count), false, 1}};
  // With no parameters the array entry would be empty, so only the code entry is passed.
  return dsp_cmd_issue(row, c, std::span{fields, count ? 2u : 1u});
}

// Slot 0 takes one word. As with the other setters, the result is -1 and nothing is stored while
// the group is not enabled.
int dsp_no_delay_bayerpattern_setup(const uint32_t* bayerpattern) { return no_delay_set(0, bayerpattern); }
// Slot 1 takes six words, in the order of the names in NO_DELAY_GROUPS.
int dsp_no_delay_eis_bad_crop_setup(const uint32_t* words) { return no_delay_set(1, words); }

int dsp_no_delay_wb_gain_setup(const uint32_t* gains) {
  // The caller gives green of the even rows first; the slot keeps the odd rows' green first.
  const uint32_t slot[4] = {gains[0], gains[2], gains[1], gains[3]};
  return no_delay_set(2, slot);
}

// Slot 3 takes four words: the mask address followed by rows, pitch and columns. The address is
// stored as given, without conversion.
int dsp_no_delay_bad_pixel_correction(const uint32_t* words) { return no_delay_set(3, words); }
