// The DSP interface's diagnostics: what the console's "iavinfo" command prints, and the command
// trace log written to a file. The dumps read the records without locks, so a dump may show a
// record half-updated by the interrupt side; only the unsaved size and the copy of the trace log
// are taken under the CPU lock.
#include "dsp/iav_info.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>

#include "arch/dram.h"
#include "dsp/dsp_cmd.h"
#include "dsp/dsp_map.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_cmd.h"
#include "dsp/iav_msg.h"
#include "dsp/iav_vout.h"
#include "dsp/iavobj.h"
#include "ff.h"
#include "printk.h"
#include "system.h"
#include "version.h"

namespace {

// Holds the CPU lock for the enclosing scope and gives it back on every way out, early returns
// included. Copying is deleted because a second object would release the lock twice. Calls that
// may block, such as the file functions, must stay out of such a scope.
struct CpuLock {
  CpuLock() { loc_cpu(); }
  ~CpuLock() { unl_cpu(); }
  CpuLock(const CpuLock&) = delete;
  CpuLock& operator=(const CpuLock&) = delete;
};

// ---- name tables ----
constexpr const char* OP_MODES[] = {"ENCODE_MODE", "DECODE_MODE", "RESET_MODE", "UNKNOWN_MODE"};
// The position in each of these tables is the numeric value of the state, so a new state goes in
// at its enum position and not simply at the end.
constexpr const char* ENC_STATES[] = {"ENC_IDLE_STATE",  "ENC_BUSY_STATE",      "ENC_PAUSE_STATE",
                                      "ENC_FLUSH_STATE", "ENC_RJPEG_STOP",      "ENC_RJPEG_RESUMABLE",
                                      "ENC_UNKNOWN_STATE"};
constexpr const char* ENC_OP_MODES[] = {"STOP_V_ENC", "VIDEO_MODE", "SJPEG_MODE", "MJPEG_MODE",
                                        "FST3A_MODE", "RJPEG_MODE", "TIMER_MODE"};
// No static_assert ties this table to its enum, so a new capture state has to be added here by
// hand; until then it prints as "?".
constexpr const char* CAP_STATES[] = {"CAP_IDLE_STATE", "CAP_BUSY_STATE"};
constexpr const char* DEC_STATES[] = {
    "DEC_IDLE_STATE",         "DEC_H264DEC_STATE",           "DEC_H264DEC_IDLE_STATE",
    "DEC_TRANSITION_1_TO_0_STATE", "DEC_TRANSITION_1_TO_2_STATE", "DEC_JPEGSTILL_STATE",
    "DEC_TRANSITION_5_TO_0",  "DEC_MULTISCENE_STATE",        "DEC_TRANSITION_7_TO_0_STATE",
    "DEC_UNKNOWN_STATE"};
// This table starts at TYPE_BITS_BUF_SIZE, not at 0, so lookups must pass that value as the first
// index.
constexpr const char* RUNOUT_TYPES[] = {"TYPE_BITS_BUF_SIZE", "TYPE_DESC_BUF_NUM"};
// These checks compare the table length with the last enum value. They stop the build when an
// entry is missing or extra, but do not notice two entries in the wrong order.
static_assert(std::size(OP_MODES) == UNKNOWN_MODE + 1);
static_assert(std::size(ENC_STATES) == ENC_UNKNOWN_STATE + 1);
static_assert(std::size(ENC_OP_MODES) == TIMER_MODE + 1);
static_assert(std::size(DEC_STATES) == DEC_UNKNOWN_STATE + 1);

// Turns a value read from a record into a string that is never null, so callers can hand the
// result straight to %s. The table size is deduced from the argument, which must therefore be the
// array itself and not a pointer.
template <size_t N>
const char* name_in(const char* const (&table)[N], uint32_t v, uint32_t first = 0) {
  // The lower bound is tested first so that the unsigned subtraction cannot wrap. With the four
  // entries of OP_MODES, value 3 gives "UNKNOWN_MODE" and value 4 gives "?".
  return v >= first && v - first < N ? table[v - first] : "?";
}

// ---- field lines: the name, blanks and tabs up to the value column, "= " and the value ----
enum class Kind : uint8_t { HEX, DEC, NAME };
using NameFn = const char* (*)(uint32_t);

// Describes one printed line: which bytes of the record to read and how to show them. The tables
// are constant data, so adding a line to a dump means adding an entry and no code.
struct Field {
  const char* name;
  // Byte offset from the start of the record. The entries are brace-initialised constants, so an
  // offset or size too large for its type is a compile error rather than a cut value.
  uint16_t offset;
  uint8_t size;
  Kind kind;
  // Called for Kind::NAME entries, where it must be set; it is null for the numeric kinds.
  NameFn namer;
};

// Reads a member through its offset and widens it to 32 bits without sign extension, so a two-byte
// member holding -1 would come out as 65535.
template <typename Rec>
uint32_t field_value(const Rec& rec, const Field& f) {
  // The offset counts bytes, hence the cast to a byte pointer before adding. The wider reads below
  // go through memcpy, which needs no alignment and breaks no aliasing rule.
  const auto* p = reinterpret_cast<const uint8_t*>(&rec) + f.offset;
  switch (f.size) {
    case 1: return *p;
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    // Sizes other than 1 and 2 are read as four bytes, so a table entry must name a member of 1, 2
    // or 4 bytes.
    default: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
}

// One space after the name, then tabs up to the column (tab stops every 8).
void print_field(const char* name, int column, Kind kind, uint32_t v, NameFn namer) {
  // The remaining bytes start as zero and the loop stops at 14 tabs at most, so the string stays
  // terminated without a separate write.
  char gap[16] = {' '};
  size_t g = 1;
  // Tracks the screen column after the name and its space, counted from 0. "state" with column 40
  // starts at 6 and goes to 8, 16, 24, 32, 40, which takes five tabs; "num_cmds" starts at 9 and
  // takes four.
  int at = static_cast<int>(std::strlen(name)) + 1;
  while (at < column && g + 1 < sizeof gap) {
    gap[g++] = '\t';
    // Moves to the next multiple of 8 even when already on one, as a tab does: 8 becomes 16, not
    // 8.
    at = (at / 8 + 1) * 8;
  }
  switch (kind) {
    case Kind::HEX: printk("%s%s= 0x%x", name, gap, v); break;
    case Kind::DEC: printk("%s%s= %d", name, gap, static_cast<int>(v)); break;
    case Kind::NAME: printk("%s%s= %s", name, gap, namer(v)); break;
  }
}

// The table must have been built for the same record type as rec. The offsets carry no type, so
// the compiler accepts a table of another record and the dump would then show the wrong bytes.
template <typename Rec>
void print_fields(const Rec& rec, std::span<const Field> fields, int column) {
  for (const Field& f : fields) print_field(f.name, column, f.kind, field_value(rec, f), f.namer);
}

// The printed label is the member's own spelling, so renaming a member in the record also changes
// the console output. offsetof and sizeof follow the record by themselves when its layout changes.
#define FIELD(rec, name, kind) \
  Field { #name, offsetof(rec, name), sizeof(rec::name), Kind::kind, nullptr }
// Same as FIELD, but the value is shown through fn, which takes the raw number and returns its
// name.
#define NAMED(rec, name, fn) \
  Field { #name, offsetof(rec, name), sizeof(rec::name), Kind::NAME, fn }

// The encode copy in record order, the previous operation mode left out.
constexpr Field ENC_FIELDS[] = {
    FIELD(dsp_encode_msg_t, num_cmds, HEX),
    FIELD(dsp_encode_msg_t, aaa_data_fifo, HEX),
    FIELD(dsp_encode_msg_t, aaa_data_size, HEX),
    FIELD(dsp_encode_msg_t, h264_bits_fifo, HEX),
    FIELD(dsp_encode_msg_t, h264_bits_size, HEX),
    FIELD(dsp_encode_msg_t, jpeg_bits_fifo, HEX),
    FIELD(dsp_encode_msg_t, jpeg_bits_size, HEX),
    FIELD(dsp_encode_msg_t, raw_pic_addr, HEX),
    FIELD(dsp_encode_msg_t, thumbnail_pic_y_addr, HEX),
    FIELD(dsp_encode_msg_t, thumbnail_pic_uv_addr, HEX),
    FIELD(dsp_encode_msg_t, thumbnail_pic_y_pitch, DEC),
    FIELD(dsp_encode_msg_t, encode_y_pic_addr, HEX),
    FIELD(dsp_encode_msg_t, encode_uv_pic_addr, HEX),
    FIELD(dsp_encode_msg_t, encode_yuv_pitch, DEC),
    FIELD(dsp_encode_msg_t, preview_y_pic_addr, HEX),
    FIELD(dsp_encode_msg_t, preview_uv_pic_addr, HEX),
    FIELD(dsp_encode_msg_t, preview_yuv_pitch, DEC),
    FIELD(dsp_encode_msg_t, total_pic_encoded_h264_mode, HEX),
    FIELD(dsp_encode_msg_t, total_pic_encoded_jpeg_mode, HEX),
    FIELD(dsp_encode_msg_t, total_thumbnail_encoded_jpeg_mode, HEX),
    NAMED(dsp_encode_msg_t, encode_op_mode, iav_enc_op_mode_name),
    NAMED(dsp_encode_msg_t, state, iav_enc_state_name),
    NAMED(dsp_encode_msg_t, pre_state, iav_enc_state_name),
    NAMED(dsp_encode_msg_t, capture_state, iav_cap_state_name),
    FIELD(dsp_encode_msg_t, h264_pic_counter, HEX),
    FIELD(dsp_encode_msg_t, jpeg_pic_counter, HEX),
    FIELD(dsp_encode_msg_t, thumb_pic_counter, HEX),
    FIELD(dsp_encode_msg_t, total_still_pic_counter, HEX),
    FIELD(dsp_encode_msg_t, over_thresh_flg, HEX),
    FIELD(dsp_encode_msg_t, pts_value, HEX),
    FIELD(dsp_encode_msg_t, error_code, HEX),
    FIELD(dsp_encode_msg_t, fade_in_out_gain, HEX),
    FIELD(dsp_encode_msg_t, raw_pic_pitch, DEC),
    FIELD(dsp_encode_msg_t, raw_pic_width, DEC),
    FIELD(dsp_encode_msg_t, raw_pic_height, DEC),
};

// Lines are printed in table order. Addresses, counters and status words are shown in hex, pitches
// and picture dimensions in decimal.
constexpr Field DEC_FIELDS[] = {
    FIELD(dsp_decode_msg_t, num_cmds, HEX),
    FIELD(dsp_decode_msg_t, latest_clock_counter, HEX),
    FIELD(dsp_decode_msg_t, latest_pts, HEX),
    FIELD(dsp_decode_msg_t, jpeg_frame_count, HEX),
    FIELD(dsp_decode_msg_t, yuv422_y_addr, HEX),
    FIELD(dsp_decode_msg_t, yuv422_uv_addr, HEX),
    FIELD(dsp_decode_msg_t, h264_bits_fifo, HEX),
    FIELD(dsp_decode_msg_t, jpeg_bits_fifo, HEX),
    NAMED(dsp_decode_msg_t, state, iav_dec_state_name),
    NAMED(dsp_decode_msg_t, pre_state, iav_dec_state_name),
    FIELD(dsp_decode_msg_t, error_status, HEX),
    FIELD(dsp_decode_msg_t, total_error_count, HEX),
    FIELD(dsp_decode_msg_t, decode_count, HEX),
    FIELD(dsp_decode_msg_t, decoded_pic_number, HEX),
    FIELD(dsp_decode_msg_t, bits_fifo_length, HEX),
    FIELD(dsp_decode_msg_t, jpeg_thumbnail_size, HEX),
    FIELD(dsp_decode_msg_t, jpeg_rescale_pitch, DEC),
    FIELD(dsp_decode_msg_t, jpeg_rescale_width, DEC),
    FIELD(dsp_decode_msg_t, jpeg_rescale_height, DEC),
    FIELD(dsp_decode_msg_t, jpeg_rescale_y_addr, HEX),
    FIELD(dsp_decode_msg_t, jpeg_rescale_uv_addr, HEX),
    FIELD(dsp_decode_msg_t, jpeg_y_addr, HEX),
    FIELD(dsp_decode_msg_t, jpeg_uv_addr, HEX),
    FIELD(dsp_decode_msg_t, jpeg_pitch, DEC),
    FIELD(dsp_decode_msg_t, jpeg_width, DEC),
    FIELD(dsp_decode_msg_t, jpeg_height, DEC),
    FIELD(dsp_decode_msg_t, jpeg_capture_count, HEX),
};

// The 22 settings of an output, the OSD buffer word and the padding left out.
constexpr Field VOUT_FIELDS[] = {
    FIELD(dsp_vout_data_t, format, DEC),
    FIELD(dsp_vout_data_t, frame_rate, DEC),
    FIELD(dsp_vout_data_t, Audio_Sampling_Clock_Freq, DEC),
    FIELD(dsp_vout_data_t, Audio_Output_Clock_Freq, DEC),
    FIELD(dsp_vout_data_t, width, DEC),
    FIELD(dsp_vout_data_t, height, DEC),
    FIELD(dsp_vout_data_t, OSD1_addr, HEX),
    FIELD(dsp_vout_data_t, OSD2_addr, HEX),
    FIELD(dsp_vout_data_t, OSD1_width, DEC),
    FIELD(dsp_vout_data_t, OSD1_height, DEC),
    FIELD(dsp_vout_data_t, OSD1_pitch, DEC),
    FIELD(dsp_vout_data_t, OSD2_width, DEC),
    FIELD(dsp_vout_data_t, OSD2_height, DEC),
    FIELD(dsp_vout_data_t, OSD2_pitch, DEC),
    FIELD(dsp_vout_data_t, default_image_y_addr, HEX),
    FIELD(dsp_vout_data_t, default_image_u_addr, HEX),
    FIELD(dsp_vout_data_t, default_image_pitch, DEC),
    FIELD(dsp_vout_data_t, default_image_height, DEC),
    FIELD(dsp_vout_data_t, polarity, DEC),
    FIELD(dsp_vout_data_t, flip_control, DEC),
    FIELD(dsp_vout_data_t, reset, DEC),
    FIELD(dsp_vout_data_t, OSD_progressive, DEC),
};
// Catches a setting dropped from or added to the table by accident; a deliberate change has to
// update the number too.
static_assert(std::size(VOUT_FIELDS) == 22);

#undef FIELD
#undef NAMED

// Wide enough for the longest label in the two message tables: total_thumbnail_encoded_jpeg_mode
// has 33 characters, so the gap starts at column 34 and one tab reaches 40.
constexpr int MSG_COLUMN = 40;
// Some labels are longer than this. Audio_Sampling_Clock_Freq ends at column 25, past the value
// column, so it gets just the one space and its value stands further right.
constexpr int VOUT_COLUMN = 24;

// ---- buffer objects ----
struct DumpRole {
  // Key for iavobj_role_id, which is asked at each dump, so the table holds no object id that
  // could go stale.
  uint32_t role;
  int8_t sync;  // notification record; -1 for none
  // Decides whether the unsaved size is asked for; see print_object.
  bool encoder;
};
// The position is the number that iavobj_dump takes, so reordering the entries changes what a
// given number prints. For example, 1 shows the H.264 decoder with notification record 3, and 6
// the raw encoder, which has none.
constexpr DumpRole DUMP_ROLES[] = {
    {IAV_OBJ_VIDEO_ENC, 0, true},  {IAV_OBJ_H264_DEC, 3, false}, {IAV_OBJ_AUDIO_ENC, 1, true},
    {IAV_OBJ_AUDIO_DEC, 4, false}, {IAV_OBJ_JPEG_ENC, 2, true},  {IAV_OBJ_JPEG_DEC, 5, false},
    {IAV_OBJ_RAW_ENC, -1, true},
};

void print_object(const iavobj_t& o, const DumpRole& r) {
  printk("Iavobj: ");
  printk("id \t\t= 0x%X", o.id);
  printk("Bit buf len   \t= 0x%X", o.bits_len);
  printk("Bit buf base  \t= 0x%X", o.bits_base);
  printk("Bit buf lim   \t= 0x%X", o.bits_lim);
  printk("Bit buf wp    \t= 0x%X", o.bits_wp);
  printk("Bit buf rp    \t= 0x%X", o.bits_rp);
  // For an object that is not an encoder this stays -1. The ERR line is then printed, the size
  // shows as 0xffffffff, and the dump carries on with the descriptor lines.
  int32_t unsaved = -1;
  if (r.encoder) {
    unsaved = iavobj_get_unsaved_size(o.id);
  } else {
    printk("ERR: check unsaved encoded data size API");
  }
  printk("Unsaved_encoded_data_size = 0x%x", static_cast<uint32_t>(unsaved));
  printk("Desc buf len  \t= 0x%X", o.desc_len);
  printk("Desc buf base \t= 0x%X", o.desc_base);
  printk("Desc buf lim \t= 0x%X", o.desc_lim);
  printk("Desc buf wp   \t= 0x%X", o.desc_wp);
  printk("Desc buf rp   \t= 0x%X", o.desc_rp);
  printk("total_desc_count= 0x%X", o.total_desc_count);
  printk("avail_desc_count= 0x%X", static_cast<uint32_t>(o.avail_desc_count));
}

// ---- the build banner ----
struct InfoState {
  // Kept in static storage because iav_get_build_info hands out a pointer to it that must outlive
  // the call.
  char banner[64];
};
InfoState is;
FW_BSS(is);

}  // namespace

// This and the name functions below accept whatever number a record holds; one outside the table
// gives "?". The field tables also use several of them as namers.
const char* iav_op_mode_name(uint32_t mode) { return name_in(OP_MODES, mode); }
const char* iav_enc_state_name(uint32_t state) { return name_in(ENC_STATES, state); }
const char* iav_enc_op_mode_name(uint32_t mode) { return name_in(ENC_OP_MODES, mode); }
const char* iav_cap_state_name(uint32_t state) { return name_in(CAP_STATES, state); }
const char* iav_dec_state_name(uint32_t state) { return name_in(DEC_STATES, state); }
// Passes the enum's first value so that TYPE_BITS_BUF_SIZE maps to entry 0 of the table.
const char* iav_runout_type_name(uint32_t type) {
  return name_in(RUNOUT_TYPES, type, TYPE_BITS_BUF_SIZE);
}

// Prints one buffer object and, where the role has one, its notification record. Returns -1 only
// when the number is out of range or the role has no object id.
int iavobj_dump(int which) {
  const bool known = which >= 0 && which < static_cast<int>(std::size(DUMP_ROLES));
  // An out-of-range number is turned into id 0 without touching the table, so it shares the error
  // path of a role that has no object.
  const uint32_t id = known ? iavobj_role_id(DUMP_ROLES[which].role) : 0;
  if (id == 0) {
    printk("ERR: iavobj not exist");
    return -1;
  }
  const DumpRole& r = DUMP_ROLES[which];
  const iavobj_hdr_t* h = iavobj_hdr_get();
  // Ids count from 1, so id 3 lives in obj[2]. The slot must still carry the same id; if it does
  // not, the object lines are left out, while the notification record is still shown and the
  // result is still 0.
  if (id <= IAVOBJ_NUM && h->obj[id - 1].id == id) print_object(h->obj[id - 1], r);
  if (r.sync >= 0) {
    const iavobj_sync_t& s = h->sync[r.sync];
    // A record whose type is neither of the two run-out kinds is left out entirely, frame
    // threshold lines included.
    if (s.mem_runout_type == TYPE_BITS_BUF_SIZE || s.mem_runout_type == TYPE_DESC_BUF_NUM) {
      printk("Sync parameters: ");
      printk("frame_thres's mail box ID  = 0x%X", static_cast<uint32_t>(s.frame_thres_queue));
      printk("frame_thres's frames  = %d", static_cast<int>(s.frame_thres_frames));
      printk("mem_runout's  mail box ID  = 0x%X", static_cast<uint32_t>(s.mem_runout_queue));
      printk("mem_runout's  type: %s", iav_runout_type_name(s.mem_runout_type));
      printk("mem_runout's  param: 0x%x", s.mem_runout_param);
    }
  }
  return 0;
}

// The tabs are written into each string by hand to line up the values, so changing a label may
// need its tabs adjusted as well.
int iav_dump_init_info() {
  const dsp_init_data_t& d = *iav_init_data_get();
  printk("Dsp init info: ");
  printk("default_binary_data_ptr = 0x%X", arm_addr_of(d.default_binary_data_ptr));
  printk("cmd_data_ptr \t\t= 0x%X", arm_addr_of(d.cmd_data_ptr));
  printk("cmd_data_size \t\t= 0x%X", d.cmd_data_size);
  printk("result_queue_ptr \t= 0x%X", arm_addr_of(d.result_queue_ptr));
  printk("result_queue_size  \t= 0x%X", d.result_queue_size);
  printk("vin_shadow_registers_ptr= 0x%X", arm_addr_of(d.vin_shadow_registers_ptr));
  printk("vout_set_ptr \t\t= 0x%X", arm_addr_of(d.vout_set_ptr));
  printk("operation_mode \t\t= %s", iav_op_mode_name(d.operation_mode));
  printk("default_config_ptr \t= 0x%X", arm_addr_of(d.default_config_ptr));
  printk("default_config_size \t= 0x%X", d.default_config_size);
  printk("DSP_buf_ptr \t\t= 0x%X", arm_addr_of(d.DSP_buf_ptr));
  printk("DSP_buf_size \t\t= 0x%X", d.DSP_buf_size);
  printk("enable_512mb \t\t= 0x%X", d.enable_512mb);
  return 0;
}

int iav_dump_dsp_msg() {
  // The current operation mode picks the record, so just one of the two messages is shown. Every
  // mode other than decode and encode, RESET_MODE included, ends in the default branch with -1.
  switch (iav_get_dsp_op_mode()) {
    case DECODE_MODE:
      printk("DSP decode message: ");
      print_fields(*iav_decode_msg_get(), DEC_FIELDS, MSG_COLUMN);
      return 0;
    case ENCODE_MODE:
      printk("DSP encode message: ");
      print_fields(*iav_encode_msg_get(), ENC_FIELDS, MSG_COLUMN);
      return 0;
    default:
      printk("DSP is UNKNOWN mode");
      return -1;
  }
}

int iav_dump_vout_data(int id) {
  if (id < 0 || id >= IAV_VOUT_NUM) return -1;
  // The id appears in this heading alone; the values below do not depend on it.
  printk("VOUT%d dsp data: ", id);
  // Output 1's requests are folded into output 0, so its current record is output 0's.
  print_fields(iav_vout_ctrl_get()->data[0], VOUT_FIELDS, VOUT_COLUMN);
  return 0;
}

int iav_dump_default_cmds() {
  static constexpr char LINE[] = "---------------------------------------------";
  // 45 dashes and the terminating zero.
  static_assert(sizeof LINE == 46);
  const uint32_t area = iav_get_default_config_area();
  // With no default config area the dump still prints both rules and a total of 0, and returns 0.
  const dsp_cmd_area* a = area ? dram_at<dsp_cmd_area>(area) : nullptr;
  // A count the area cannot hold is shown as it is, but only the slots that exist are read.
  const uint32_t n = a ? a->num_cmds : 0;
  printk("%s", LINE);
  printk("Total %d commands in default command queue.", static_cast<int>(n));
  // With room for 31 commands, a stored count of 40 prints "Total 40" followed by 31 lines.
  // Numbering on the console starts at 1.
  for (uint32_t i = 0; a && i < n && i < DSP_CMD_MAX; ++i)
    printk("%2d. cmd_code = 0x%x", static_cast<int>(i + 1), a->cmd[i].cmd_code);
  printk("%s", LINE);
  return 0;
}

// Shows what lies in the command area of ring 0 for the DSP. Commands still queued in the ring or
// in the temporary buffer do not appear until iav_cmd_copy_ring or iav_cmd_copy_temp has moved
// them there. An empty area prints nothing and is not an error.
int iav_dump_cmd_area() {
  const iav_cmd_ctrl_t* c = iav_cmd_ctrl_get();
  // The control record is null until iav_cmd_ring_init has succeeded, so the command can be used
  // before the DSP interface is up.
  const dsp_cmd_area* a = c && c->ring ? c->ring[0].dsp_area : nullptr;
  if (!a || a->num_cmds == 0) return 0;
  printk("DSP Command Buffer NOT Empty");
  for (uint32_t i = 0; i < a->num_cmds && i < DSP_CMD_MAX; ++i)
    printk("cmd_code = 0x%x", a->cmd[i].cmd_code);
  return 0;
}

int iav_dump_decode_info() {
  // Outside decode mode this is silent and returns 0, unlike iav_dump_dsp_msg, which reports an
  // unknown mode with -1.
  if (iav_get_dsp_op_mode() != DECODE_MODE) return 0;
  const dsp_decode_msg_t& d = *iav_decode_msg_get();
  printk("Latest Clock Counter : 0x%X", d.latest_clock_counter);
  printk("Latest Picture PTS : 0x%X", d.latest_pts);
  printk("ERROR_STATUS : 0x%X", d.error_status);
  printk("ERROR_COUNT : 0x%X", d.total_error_count);
  printk("TOTAL_DECODED_PIC : %d", static_cast<int>(d.decoded_pic_number));
  return 0;
}

// The setter below writes both switches at once, so the other one is read back and passed along
// unchanged. The switches decide what is echoed to the console; iav_cmd_trace fills the log
// whatever they say.
void iav_set_vdsp_log(int on) { iav_set_trace_switches(on, iav_cmd_dbg_on()); }
int dsp_set_debug_level(uint8_t, uint8_t) { return -1; }

// Turns on the console echo of each command write. The "CMD ENABLE" and "CMD DISABLE" lines need
// the vdsp switch as well.
void iav_set_cmd_dbg_log(int on) { iav_set_trace_switches(iav_vdsp_log_on(), on); }

// Writes the trace log to a file, oldest byte first. The log itself is not cleared, so a second
// dump repeats what is still in the buffer. Returns 0 only after a complete write and a successful
// close.
int iav_dump_msg_to_file(const char* path) {
  if (!path || !*path) {
    printk("no path_file_name");
    return -1;
  }
  const iav_msg_t* m = iav_msg_get();
  // The base is null until iav_msg_mem_init has obtained the buffer.
  if (!m->base) {
    printk("iav_dump not enabled");
    return -1;
  }
  // Tested before the file is opened, because mode "w" would otherwise empty an existing file for
  // nothing.
  if (m->count == 0) {
    printk("no iav msg to dump");
    return -1;
  }
  FF_FILE* f = ff_fopen(path, "w");
  if (!f) {
    printk("%s file open failed", path);
    return -1;
  }
  // A private copy lets the slow file write run with the lock released while new lines keep
  // arriving. Only the first len bytes are filled and written.
  std::array<char, IAV_MSG_SIZE> buf;
  uint32_t len = 0;
  {
    // The write pointer, the count and the bytes must belong to the same moment, since
    // iav_cmd_trace updates them one after another for every character.
    CpuLock lock;
    // The count stops rising at IAV_MSG_SIZE, so reaching it means the buffer has been filled and
    // the write pointer marks the seam between old and new.
    if (m->count >= IAV_MSG_SIZE) {
      // Wrapped: the oldest byte is the one the next line will overwrite.
      // A write pointer outside the buffer (never written so) copies from the base only.
      uint32_t older = static_cast<uint32_t>(m->last - m->wp + 1);
      if (m->wp < m->base || m->wp > m->last) older = 0;
      // With a buffer of 8 bytes and the write pointer at index 3, older is 7 - 3 + 1 = 5: bytes 3
      // to 7 come first, then bytes 0 to 2. A pointer at the base gives 8, and the second copy has
      // length 0.
      if (older) std::memcpy(buf.data(), m->wp, older);
      std::memcpy(buf.data() + older, m->base, IAV_MSG_SIZE - older);
      len = IAV_MSG_SIZE;
    } else {
      // Before the first wrap the write pointer stands exactly count bytes after the base, so the
      // log already lies in order from there.
      len = m->count;
      std::memcpy(buf.data(), m->base, len);
    }
  }
  // The element size is 1, so the result counts bytes and can be compared with len directly.
  const uint32_t written = ff_fwrite(buf.data(), 1, len, f);
  // Closed even after a short write, so that the handle is given back; the result is kept because
  // a failing close also counts as a failed dump.
  const int closed = ff_fclose(f);
  // A full card or a failing write must not be reported as a saved log.
  if (written != len || closed != 0) {
    printk("iav msg %s dump failed, %u of %u bytes written", path, written, len);
    return -1;
  }
  printk("iav msg %s dump ok", path);
  return 0;
}

// Each of the three outputs may be null when the caller does not want it. The banner pointer stays
// valid after the return, but its text is rebuilt on every call.
void iav_get_build_info(const char** banner, uint32_t* date, uint32_t* time) {
  const char* stamp = nullptr;
  uint32_t d = 0, t = 0;
  version_image_build(&stamp, &d, &t);
  // snprintf cuts a long stamp so that the banner keeps at most 63 characters and its terminating
  // zero.
  std::snprintf(is.banner, sizeof is.banner, "cardv DSP interface, built %s", stamp);
  if (banner) *banner = is.banner;
  if (date) *date = d;
  if (time) *time = t;
}

namespace {
uint8_t input_scan_type;
FW_BSS(input_scan_type);
}  // namespace

// Stored as given, without a range check; the getter returns the last value set.
void iav_set_input_scan_type(uint8_t type) { input_scan_type = type; }
uint8_t iav_get_input_scan_type() { return input_scan_type; }
