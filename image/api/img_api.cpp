// The image API's message convention, its message entries, the zoom entries, the dumps of raw,
// YUV and image-DSP memory to new media files on the card, and the parameter file loader.
#include "image/img_api.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "arch/dram.h"
#include "dsp/iav_api.h"
#include "dsp/iav_msg.h"
#include "ff.h"
#include "ffuc.h"
#include "dsp/dsp_map.h"
#include "image/img_aaa.h"
#include "image/img_bpc.h"
#include "image/img_param.h"
#include "image/img_color.h"
#include "image/img_dsp.h"
#include "image/img_dzoom.h"
#include "image/img_state.h"
#include "kernel.h"
#include "mqueue.h"
#include "mw/dmf.h"
#include "mw/mw.h"
#include "pf.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"

namespace {

// Ids of zero or below count as not set: take_block then hands out no block and send refuses the
// message.
struct api_state {
  int16_t queue, pool;
};
api_state api;
FW_BSS(api);

// Copies a record into a block of the message pool and returns the block's physical address, which
// fits a message word. Zero means no block. pget_mpl polls, so an exhausted pool fails at once and
// the caller's task does not wait. The whole of `size` is copied, so rec must be readable that
// far.
uint32_t take_block(const void* rec, uint32_t size) {
  if (api.pool <= 0) return 0;
  VP blk = nullptr;
  if (pget_mpl(api.pool, size, &blk) != E_OK || !blk) return 0;
  std::memcpy(blk, rec, size);
  return dram_phys(blk);
}

// Takes the physical address that take_block returned and turns it back into the pointer the pool
// needs. Zero is skipped, so send can pass its defaults for messages without blocks.
void give_block(uint32_t block) {
  if (block) rel_mpl(api.pool, dram_ptr(block));
}

// Queues one message of a code and two words. b1 and b2 name the blocks whose addresses travel in
// those words: if the message is not queued they go back to the pool here, otherwise they would be
// lost to it. After a successful send this side must not touch them again, as the address is then
// in the receiver's hands.
int send(uint32_t code, uint32_t w1, uint32_t w2, uint32_t b1 = 0, uint32_t b2 = 0) {
  if (api.queue <= 0 || snd_mqueue(api.queue, code, w1, w2) < 0) {
    give_block(b1);
    give_block(b2);
    return -1;
  }
  return 0;
}

}  // namespace

// Must run before the message entries are used; with either id still unset, the entries that need
// it return -1.
void qova_img_set_queue_ids(int16_t queue, int16_t pool) {
  api.queue = queue;
  api.pool = pool;
}

// Both values travel in the message words themselves, so this form needs the queue but no pool
// block.
int qova_img_msg(uint32_t code, uint32_t value, uint32_t second) {
  return send(code, value, second);
}

// The first word carries the address of the copy, the second is zero. Since the record is copied
// before the call returns, the caller may reuse or drop its own at once.
int qova_img_msg_rec(uint32_t code, const void* rec, uint32_t size) {
  const uint32_t b = take_block(rec, size);
  return b ? send(code, b, 0, b) : -1;
}

// Unlike qova_img_msg_rec, the first word is the mode and the block's address moves to the second.
int qova_img_msg_mode_rec(uint32_t code, uint32_t mode, const void* rec, uint32_t size) {
  const uint32_t b = take_block(rec, size);
  return b ? send(code, mode, b, b) : -1;
}

// Sends two records or none: if the second block cannot be had, the first is released before
// returning, and if the send fails, send releases both.
int qova_img_msg_recs(uint32_t code, const void* rec1, uint32_t size1, const void* rec2,
                      uint32_t size2) {
  const uint32_t b1 = take_block(rec1, size1);
  if (!b1) return -1;
  const uint32_t b2 = take_block(rec2, size2);
  if (!b2) {
    give_block(b1);
    return -1;
  }
  return send(code, b1, b2, b1, b2);
}

// Only the low byte is sent, so 0x100 arrives as 0. In the entries that follow, the number is the
// message code and the size is how many bytes are copied from the caller's record; a size must
// change together with the handler that reads it.
int qova_img_sensor_hook(uint32_t on) { return qova_img_msg(3, on & 0xFF); }
int qova_img_set_black_level(const void* r) { return qova_img_msg_rec(4, r, 8); }
int qova_img_bad_correction(uint8_t m, const void* r) { return qova_img_msg_mode_rec(5, m, r, 9); }
int qova_img_set_vignette(uint8_t m, const void* r) { return qova_img_msg_mode_rec(6, m, r, 24); }
int qova_img_set_sharpness(uint8_t v) { return qova_img_msg(7, v); }
int qova_img_set_rgb2rgb(uint8_t m, const void* r) { return qova_img_msg_mode_rec(9, m, r, 18); }
int qova_img_set_gamma(uint8_t m, const void* curve) {
  printk("snd_mqueue IMGR_IMG_GAMMA");
  return qova_img_msg_mode_rec(10, m, curve, sizeof(gamma_curve));
}
int qova_img_set_color_table(uint8_t m, const void* r) { return qova_img_msg_mode_rec(11, m, r, 24); }
int qova_img_set_color_adjust(const void* r) { return qova_img_msg_rec(12, r, 8); }
// The cast through uint16_t keeps the sign from spreading into the upper half of the word: -1 is
// sent as 0x0000FFFF, and the receiver has to read the low 16 bits as signed. Hue and EV bias are
// sent the same way.
int qova_img_set_brightness(int16_t v) { return qova_img_msg(13, static_cast<uint16_t>(v)); }
int qova_img_set_contrast(uint16_t v) { return qova_img_msg(14, v); }
int qova_img_set_saturation(uint16_t v) { return qova_img_msg(15, v); }
int qova_img_set_hue(int16_t v) { return qova_img_msg(16, static_cast<uint16_t>(v)); }
int qova_img_set_digital_effect(uint8_t v) { return qova_img_msg(17, v); }
int qova_img_set_raw_encode_opts(const void* r) { return qova_img_msg_rec(18, r, 20); }
int qova_img_set_luma_sharpness(const void* r) { return qova_img_msg_rec(19, r, 11); }
int qova_img_set_cfa_noise_filter(const void* r) { return qova_img_msg_rec(20, r, 10); }
int qova_img_set_dgain_sat_level(uint16_t v) { return qova_img_msg(21, v); }
int qova_img_set_chroma_median_filter(uint8_t v) { return qova_img_msg(22, v); }
int qova_img_set_luma_dir_filter(uint8_t v) { return qova_img_msg(23, v); }
int qova_img_set_mode_request(uint8_t m, uint16_t a) { return qova_img_msg(24, m, a); }
int qova_img_enable_aaa_stat(uint8_t on) { return qova_img_msg(25, on); }
// The flag goes as a four-byte record with zero padding, not in the message word, so this entry
// needs a pool block although it carries one byte.
int qova_img_set_spare_flag(uint8_t v) {
  const uint8_t r[4] = {v, 0, 0, 0};
  return qova_img_msg_rec(26, r, sizeof r);
}
int qova_img_set_aaa_ctrl(const void* r) { return qova_img_msg_rec(27, r, 8); }
int qova_img_set_aeawb_tile(uint8_t m, const void* r) { return qova_img_msg_mode_rec(28, m, r, 20); }
int qova_img_store_af_tile(uint8_t m, const void* r) { return qova_img_msg_mode_rec(29, m, r, 20); }
// The size follows the state's own tables, so the caller's record must be as large as
// img_st.ae_tables and grows with it.
int qova_img_set_ae_tables(const void* r) {
  return qova_img_msg_rec(30, r, sizeof img_st.ae_tables);
}
int qova_img_set_ae_param(const void* r) { return qova_img_msg_rec(31, r, 24); }
// Message 31's handler reads a 24-byte AE parameter block first; a mode byte and a 14-byte AE
// information record would be read as one.
int qova_img_set_ae_info(uint8_t, const void*) { return -1; }
int qova_img_set_ae_meter_table(const void* r) { return qova_img_msg_rec(34, r, 210); }
int qova_img_set_ev_bias(int16_t v) { return qova_img_msg(36, static_cast<uint16_t>(v)); }
int qova_img_set_awb_params(const void* r) { return qova_img_msg_rec(37, r, 0x304); }
int qova_img_set_awb_mode(uint8_t v) { return qova_img_msg(38, v); }
int qova_img_set_wb_gain(uint8_t m, const void* r) { return qova_img_msg_mode_rec(39, m, r, 6); }
// A full 32-bit value, so here -1 is sent as 0xFFFFFFFF, unlike the 16-bit signed entries.
int qova_img_set_wb_shift(int32_t v) { return qova_img_msg(40, static_cast<uint32_t>(v)); }
int qova_img_set_af_cap(const void* r) { return qova_img_msg_rec(42, r, 14); }
int qova_img_set_af_area(const void* r) { return qova_img_msg_rec(43, r, 98); }
int qova_img_lens_init(const void* r) { return qova_img_msg_rec(44, r, 12); }
int qova_img_lens_park() { return qova_img_msg(45); }
int qova_img_lens_zoom_move(const void* r) { return qova_img_msg_rec(46, r, 8); }
int qova_img_lens_zoom_stop() { return qova_img_msg(47); }
int qova_img_lens_focus_move(const void* r) { return qova_img_msg_rec(48, r, 8); }
int qova_img_lens_focus_stop() { return qova_img_msg(49); }
int qova_img_set_iris(uint32_t v) { return qova_img_msg(51, v); }
int qova_img_set_agc_index(uint16_t v) { return qova_img_msg(52, v); }
int qova_img_set_exposure_option(uint32_t v) { return qova_img_msg(53, v); }
int qova_img_set_video_source(uint8_t s) { return qova_img_msg(56, s); }
int qova_img_stop_ae(uint32_t v) { return qova_img_msg(57, v); }
int qova_img_set_shutter(uint16_t v) { return qova_img_msg(66, v); }
int qova_img_set_slowshutter(uint8_t a, uint8_t b) { return qova_img_msg(67, a, b); }
int qova_img_set_resampler_bandwidth(const void* r) { return qova_img_msg_rec(70, r, 2); }
int qova_img_set_cfa_leakage_filter(const void* r) { return qova_img_msg_rec(71, r, 9); }
int qova_img_set_aaa_stat_setup(const void* r) { return qova_img_msg_rec(72, r, 80); }
int qova_img_clock_hook_on() { return qova_img_msg(74); }
int qova_img_clock_hook_off() { return qova_img_msg(75); }
int qova_img_set_aeb(const void* r) { return qova_img_msg_rec(76, r, 6); }
// One entry for three codes that each take a byte. Another code returns -1 without a message, so
// this cannot be used to reach other handlers.
int qova_img_lens_op(uint32_t code, uint8_t v) {
  return code == 77 || code == 78 || code == 85 ? qova_img_msg(code, v) : -1;
}
int qova_img_load_vignette_cal(const void* a, const void* b) {
  return qova_img_msg_recs(86, a, 24, b, 17);
}
int qova_img_ctl_request(const void* r) { return qova_img_msg_rec(89, r, 764); }
int qova_img_ctl_requests(const void* a, const void* b) {
  return qova_img_msg_recs(90, a, 764, b, 764);
}

// The zoom entries do not go through the queue: they call the sensor image functions directly in
// the caller's task, and so do not depend on the queue and pool ids.
int qova_img_dzoom_start(const void* r) {
  return sensor_img_set_dzoom(static_cast<const img_dzoom_request*>(r));
}
int qova_img_dzoom_stop() { return sensor_img_stop_dzoom(); }

// ---- dumps ----

namespace {

constexpr uint32_t IDSP_DUMP_SIZE = 0x2000;
// Counts the terminator, so a name has at most 127 characters. The buffers passed to
// new_media_file must have this size.
constexpr uint32_t NAME_UNITS = 128;
constexpr uint8_t MODE_STILL = 0, MODE_VIDEO = 1;
constexpr uint8_t OUTPUT_YUV = 2;
// With the 10 ms step this bounds each of the two waits in capture_yuv to about one second.
constexpr int CAPTURE_STEPS = 100;
constexpr RELTIM CAPTURE_STEP_MS = 10;

// A new media file of the extension on the current card, opened for writing under its 8-bit
// name (the task's own name mode kept outside).
FF_FILE* new_media_file(const char16_t* ext, char* name8) {
  char16_t name[NAME_UNITS] = {};
  // An empty name is treated like an error code, so that no file is opened under it.
  if (dmf_create_file(DMF_VR_IMAGE, ext, name, NAME_UNITS, 0) < 0 || !name[0]) {
    printk("qova_img dump: no new file name");
    return nullptr;
  }
  size_t i = 0;
  // Each 16-bit unit is cut to its low byte, which leaves an ASCII name unchanged. The bound keeps
  // the last byte free for the terminator.
  for (; i + 1 < NAME_UNITS && name[i]; ++i) name8[i] = static_cast<char>(name[i]);
  name8[i] = 0;
  const ffuc_scope narrow(FFUC_NONE);
  return ff_fopen(name8, "w");
}

// Writes one buffer as one new file. A size of zero gives an empty file and counts as success.
// After a failed write the file stays on the card.
bool write_file(const char16_t* ext, const void* data, uint32_t size) {
  char name[NAME_UNITS];
  FF_FILE* f = new_media_file(ext, name);
  if (!f) return false;
  const bool ok = size == 0 || ff_fwrite(data, 1, size, f) == size;
  // The file is closed even after a short write, and the close is checked too, because buffered
  // data may reach the card only then.
  const bool closed = ff_fclose(f) == 0;
  if (!ok || !closed) printk("qova_img dump: cannot write %s", name);
  return ok && closed;
}

// Rows of `w` samples of `bytes` each, from a buffer of `pitch` bytes a row, into one file.
bool write_rows(const char16_t* ext, const uint8_t* base, uint32_t pitch, uint32_t row_bytes,
                uint32_t rows) {
  char name[NAME_UNITS];
  FF_FILE* f = new_media_file(ext, name);
  if (!f) return false;
  bool ok = true;
  // Steps by pitch but writes only row_bytes, so padding at the row ends stays out of the file:
  // with a pitch of 1024 and 1000 bytes a row, 24 bytes are skipped each time. The first short
  // write ends the loop.
  for (uint32_t y = 0; y < rows && ok; ++y)
    ok = ff_fwrite(base + size_t{y} * pitch, 1, row_bytes, f) == row_bytes;
  const bool closed = ff_fclose(f) == 0;
  if (!ok || !closed) printk("qova_img dump: cannot write %s", name);
  return ok && closed;
}

// The image DSP's memory as its debug command leaves it in a buffer of ours.
bool dump_idsp_memory() {
  void* buf = nullptr;
  void* raw = nullptr;
  // buf is the aligned address to work with; raw is the one that rel_align_buf takes back, so both
  // must be kept.
  if (get_align_buf(&buf, &raw, IDSP_DUMP_SIZE, 32, 0) != 0) return false;
  // Cleared first, so that bytes the DSP leaves alone read as zero in the dump and not as old
  // memory contents.
  std::memset(buf, 0, IDSP_DUMP_SIZE);
  img_dsp_debug0(dram_phys(buf));
  // The code waits a fixed time for the DSP to fill the buffer and checks no completion signal, so
  // shortening the delay risks an incomplete dump.
  dly_tsk(100);
  img_dsp_debug0(0xFFFFFFFF);
  const bool ok = write_file(u"bin", buf, IDSP_DUMP_SIZE);
  rel_align_buf(raw, 0);
  return ok;
}

// The luma and chroma planes of one still picture of the read-out, without coding: the DSP leaves
// them in its buffer, the chroma interleaved after the luma.
bool capture_yuv(uint32_t w, uint32_t h, uint32_t out[3]) {
  // Remembers the picture addresses from before the request; the polling below recognises the new
  // picture by its changed luma address.
  uint32_t before[3] = {};
  iav_get_encode_yuv_info(before);
  iav_still_capture_rec r{};
  r.output_select = OUTPUT_YUV;
  r.number_frames_to_capture = 1;
  // Capture, main and encode sizes are set equal, so the picture is asked for at the size of the
  // raw frame.
  r.vidcap_w = r.main_w = r.encode_w = static_cast<uint16_t>(w);
  r.vidcap_h = r.main_h = r.encode_h = static_cast<uint16_t>(h);
  r.zoom_factor_x = r.zoom_factor_y = 0x10000;
  r.sensor_pattern = static_cast<uint8_t>(img_st.sensor_bytes[3]);
  int tries = 0;
  // A refused request is repeated after a pause; the hundredth refusal gives up.
  while (dsp_still_capture(&r, 1) < 0) {
    if (++tries >= CAPTURE_STEPS) return false;
    dly_tsk(CAPTURE_STEP_MS);
  }
  for (int i = 0; i < CAPTURE_STEPS; ++i) {
    dly_tsk(CAPTURE_STEP_MS);
    if (iav_get_encode_yuv_info(out) != 0) return false;
    // out holds the luma address, the chroma address and the pitch. The last two tests also
    // protect dump_raw, which divides by the pitch and subtracts the luma address from the chroma
    // address as unsigned numbers: a zero pitch or a chroma plane below the luma would break its
    // height.
    if (out[0] != DSP_ADDR_NONE && out[0] != before[0] && out[2] != 0 && out[1] > out[0])
      return true;
  }
  return false;
}

bool dump_raw(uint8_t mode, bool yuv) {
  const uint16_t* frame = nullptr;
  uint32_t w = 0, h = 0;
  uint8_t bayer = 0;
  // The capture is a hook that may be unset, so it is tested before the call; a null frame counts
  // as a failure even when the hook returns 0.
  if (!img_raw.capture || img_raw.capture(mode, &frame, &w, &h, &bayer) != 0 || !frame) {
    printk("qova_img dump: no raw frame");
    return false;
  }
  // The row size rounded up to 16 bytes, used for the log line only: a width of 1924 gives 3848
  // bytes a row and a pitch of 3856. The file's rows are written at w * 2.
  const uint32_t pitch = (w * 2 + 15) / 16 * 16;
  printk("@@@@@ RAW size: %d*%d, raw_pitch: %d @0x%X", static_cast<int>(w), static_cast<int>(h),
         static_cast<int>(pitch), static_cast<unsigned>(dram_phys(frame)));
  // The capture hands its rows back to back.
  if (!write_rows(u"raw", reinterpret_cast<const uint8_t*>(frame), w * 2, w * 2, h)) return false;
  printk("@@@@@ RAW Dump Done");
  if (!yuv) return true;
  uint32_t info[3] = {};
  if (!capture_yuv(w, h, info)) {
    printk("qova_img dump: no YUV picture");
    return false;
  }
  // The chroma plane follows the luma: the picture is as high as the luma plane's rows.
  const uint32_t ypitch = info[2], width = std::min(w, ypitch), height = (info[1] - info[0]) / ypitch;
  const auto* y = static_cast<const uint8_t*>(dram_ptr(info[0]));
  const auto* uv = static_cast<const uint8_t*>(dram_ptr(info[1]));
  printk("@@@@@ YUV size: %d*%d, yuv_pitch: %d @0x%X 0x%X", static_cast<int>(width),
         static_cast<int>(height), static_cast<int>(ypitch), static_cast<unsigned>(info[0]),
         static_cast<unsigned>(info[1]));
  // Interleaved chroma has as many bytes a row as the luma but half the rows. With a pitch of 1920
  // and planes 2073600 bytes apart, the luma has 1080 rows and the chroma 540. If the luma file
  // fails, the chroma file is not started.
  if (!write_rows(u"y", y, ypitch, width, height) || !write_rows(u"uv", uv, ypitch, width, height / 2))
    return false;
  printk("@@@@@ YUV Dump Done");
  return true;
}

// Writes the DSP memory, the black level, the raw frame and the two YUV planes as separate files.
// The steps are chained through ok, so the first failure skips the rest, while files already
// written remain.
int dump(uint8_t mode) {
  // 3A stands still while the frame is taken.
  aaa_ctrl saved{};
  img_get_aaa_ctrl(&saved);
  const aaa_ctrl off{};
  // Set from a zeroed record, so the enables are off. No step below returns early, which is what
  // makes sure the saved control is put back after a failure too.
  img_set_aaa_ctrl(&off);
  bool ok = dump_idsp_memory();
  ok = ok && write_file(u"blk", img_st.black_level, sizeof img_st.black_level);
  ok = ok && dump_raw(mode, true);
  img_set_aaa_ctrl(&saved);
  printk(mode == MODE_STILL ? "@@@@@ Still raw capture done @@@@@"
                            : "@@@@@ Video raw capture done @@@@@");
  return ok ? 0 : -1;
}

}  // namespace

// Both dumps run in the caller's task and hold it through the delays, the polling and the card
// writes.
int qova_img_dump_video_raw() { return dump(MODE_VIDEO); }
int qova_img_dump_still_raw() { return dump(MODE_STILL); }

// The short form of the dump: just the raw frame, with 3A left running. The rows are back to back,
// so one write covers them: 1920 by 1080 gives 4147200 bytes.
int qova_img_raw_dump(uint8_t mode) {
  const uint16_t* frame = nullptr;
  uint32_t w = 0, h = 0;
  uint8_t bayer = 0;
  if (!img_raw.capture || img_raw.capture(mode, &frame, &w, &h, &bayer) != 0 || !frame) return -1;
  printk("Width x Height = %d x %d", static_cast<int>(w), static_cast<int>(h));
  return write_file(u"raw", frame, w * h * 2) ? 0 : -1;
}

// ---- parameter file ----

namespace {

// The parameter record the file holds, laid out as the sensor image words take its parts.
namespace param_at {
// Each offset is the previous one plus that part's size, and the sizes match the message entries
// above: 20 bytes of raw options end at 0x14, 6 of white balance at 0x1A, 18 of matrix at 0x2C, 24
// of colour table at 0x44, 10 at 0x4E, 11 at 0x59, then one state byte. Resizing a part moves
// those after it.
inline constexpr uint32_t RAW_OPTS = 0x00, WB = 0x14, RGB2RGB = 0x1A, COLOR_TABLE = 0x2C,
                          CFA = 0x44, LUMA = 0x4E, STATE_BYTE = 0x59, GAMMA = 0x5A;
}
// Ties the layout to the caller's record: the gamma curve must end exactly where the file name
// begins.
static_assert(param_at::GAMMA + sizeof(gamma_curve) == IMG_PARAM_FILE_NAME_AT);

struct param_state {
  uint8_t buffer[IMG_PARAM_FILE_NAME_AT];
};
// The image words are given pointers into this one static buffer, which stays in place after the
// loader returns. Two loads must not overlap, as the second would overwrite the first one's parts.
param_state ps;
FW_BSS(ps);

int32_t word(uint32_t cmd, uintptr_t a, uintptr_t b = 0) { return AMP_sensor_img_cmd(cmd, a, b); }
uintptr_t at(uint32_t off) { return reinterpret_cast<uintptr_t>(ps.buffer + off); }

}  // namespace

// Takes only the file name from the caller's record; the parameters come from the file. A failure
// gives a negative value, and nothing is applied unless the whole record was read. Success returns
// the non-negative result of ff_fstat.
int qova_img_load_param_file(const void* rec) {
  if (!rec) return -1;
  char name[IMG_PARAM_FILE_NAME_SIZE] = {};
  // Copies one byte less than the zeroed array holds, so the name stays terminated even if the
  // record's field is full.
  std::memcpy(name, static_cast<const uint8_t*>(rec) + IMG_PARAM_FILE_NAME_AT, sizeof name - 1);
  // Stays in force to the end of the function, so the stat and the open read the 8-bit name the
  // same way.
  const ffuc_scope narrow(FFUC_NONE);
  printk("fstat %s", name);
  FF_STAT st{};
  const int rc = ff_fstat(name, &st);
  if (rc < 0) {
    printk("fopen failed (%d)", ff_errnum());
    return rc;
  }
  printk("file size: %d bytes", static_cast<int>(st.size));
  // A file that is not one whole record would leave the words reading past what it gave.
  if (st.size != sizeof ps.buffer) {
    printk("qova_img_load_param_file: %s is not a parameter record", name);
    return -1;
  }
  FF_FILE* f = ff_fopen(name, "r");
  if (!f) {
    printk("fopen failed (%d)", ff_errnum());
    return -1;
  }
  printk("fopen '%s' for reading", name);
  const bool whole = ff_fread(ps.buffer, 1, sizeof ps.buffer, f) == sizeof ps.buffer;
  ff_fclose(f);
  if (!whole) return -1;
  // The raw options go first and get a second to themselves before the other parts follow.
  word(0xB600083B, at(param_at::RAW_OPTS));
  dly_tsk(1000);
  word(0xB6000866, 1, at(param_at::WB));
  word(0xB600082B, 4, at(param_at::RGB2RGB));
  // The gamma curve is loaded under the colour style in force at this moment, not under one named
  // by the file.
  word(0xB600082C, img_get_color_style(), at(param_at::GAMMA));
  word(0xB600082D, 4, at(param_at::COLOR_TABLE));
  word(0xB6000835, at(param_at::CFA));
  word(0xB6000834, at(param_at::LUMA));
  // This byte has no image word here; it is written straight into the shared state.
  img_st.spare = ps.buffer[param_at::STATE_BYTE];
  // With this second pause a successful load holds the caller for at least two seconds.
  dly_tsk(1000);
  return rc;
}
