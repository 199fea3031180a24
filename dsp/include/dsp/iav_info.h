// The DSP interface's diagnostics: dumps of the buffer objects, the init data, the latest DSP
// message, the video-output settings and the default command queue, the trace switches, and the
// command trace log written to a file. They only read the interface's records (the switches and
// the trace log excepted) and print through printk.
#pragma once
#include <cstdint>

// Which object `iavobj_dump` prints.
enum : int {
  IAVOBJ_DUMP_VID_ENC = 0,
  IAVOBJ_DUMP_VID_DEC = 1,
  IAVOBJ_DUMP_AUD_ENC = 2,
  IAVOBJ_DUMP_AUD_DEC = 3,
  IAVOBJ_DUMP_PIC_ENC = 4,
  IAVOBJ_DUMP_PIC_DEC = 5,
  IAVOBJ_DUMP_RAW_ENC = 6,
};

// The names the dumps print; "?" for a value outside the table.
const char* iav_op_mode_name(uint32_t mode);
const char* iav_enc_state_name(uint32_t state);
const char* iav_enc_op_mode_name(uint32_t mode);
const char* iav_cap_state_name(uint32_t state);
const char* iav_dec_state_name(uint32_t state);
const char* iav_runout_type_name(uint32_t type);

// 0; -1 with "ERR: iavobj not exist" when the role has no object.
int iavobj_dump(int which);
int iav_dump_init_info();
// 0; -1 with "DSP is UNKNOWN mode" outside ENCODE_MODE and DECODE_MODE.
int iav_dump_dsp_msg();
// 0; -1 for an output id of 2 and above.
int iav_dump_vout_data(int id);
int iav_dump_default_cmds();
int iav_dump_cmd_area();
int iav_dump_decode_info();

// The trace log's "vdsp" and "cmd_dbg" switches, one at a time.
void iav_set_vdsp_log(int on);
void iav_set_cmd_dbg_log(int on);
// Asks the DSP for a debug level of one of its modules (0 all, 1 encoder, 2 decoder, 3 image
// DSP, 4 video out, 5 API; levels 0 off to 3 debug). This board's microcode takes none: -1.
int dsp_set_debug_level(uint8_t module, uint8_t level);

// Writes the trace log, oldest byte first, to the file; prints what it did. 0 when the file was
// written whole; -1 for no name, no log, an empty log, a file that cannot be opened or a write
// that did not take every byte.
int iav_dump_msg_to_file(const char* path);

// The DSP interface's build: a banner, the build date as yyyymmdd and the build time in seconds
// since 1970.
void iav_get_build_info(const char** banner, uint32_t* date, uint32_t* time);

// The scan type of a YUV source's video input (first byte of its video-input information), kept
// for the video input's set-up.
void iav_set_input_scan_type(uint8_t type);
uint8_t iav_get_input_scan_type();
