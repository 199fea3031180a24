// The sensor image object QOVA_SENSOR_IMG and its control: each command word either runs at once
// in the caller's task or is posted to the "Image Manager" task with its record copied into a
// block of the manager's pool.
#include "image/sensor_img.h"

#include <cstring>

#include "arch/dram.h"
#include "arch/le.h"
#include "image/aaa_algo.h"
#include "image/gyro_cal.h"
#include "image/img_aaa.h"
#include "image/img_api.h"
#include "image/img_api_cal.h"
#include "image/img_face.h"
#include "image/cal.h"
#include "image/img_bpc.h"
#include "image/img_vigcal.h"
#include "image/img_color.h"
#include "image/img_dzoom.h"
#include "image/img_dzscan.h"
#include "image/img_eis.h"
#include "image/img_exif.h"
#include "image/img_exposure.h"
#include "image/img_filter.h"
#include "image/img_mgr.h"
#include "image/img_param.h"
#include "image/img_slowshutter.h"
#include "image/img_state.h"
#include "image/img_tables.h"
#include "image/lens.h"
#include "image/lens_cal.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"

namespace {

// One instance serves the whole module. The queue and pool IDs come from sensor_img_link and the
// mutex and spare word from obj_init. Neither writes the other's fields.
struct object_state {
  int16_t mutex;
  uint32_t state;  // 0 stopped, 1 started
  int16_t queue, pool;
  uint32_t spare_word;
};
object_state obj;
FW_BSS(obj);

// Floor of the spare word: obj_init starts from it and command 0xB600084D raises smaller values to
// it, so after initialisation a read through 0xB600084E gives 4 or more.
constexpr uint32_t SPARE_MIN = 4;

// The image manager is initialised before the object's own mutex is made. acre_mtx gives a
// positive ID or a negative error code, and an error is stored as 0 so that it never sits in the
// field looking like an ID.
int32_t obj_init() {
  img_mgr_init();
  const T_CMTX c{0, 0};
  const ER_ID id = acre_mtx(&c);
  obj.mutex = static_cast<int16_t>(id > 0 ? id : 0);
  obj.spare_word = SPARE_MIN;
  return 0;
}

// The state moves only when the object is in the expected one. A second start, or a stop before
// any start, changes nothing and still returns 0, so callers cannot tell from the result whether a
// transition took place.
int32_t set_state(uint32_t from, uint32_t to) {
  if (obj.state == from) {
    loc_mtx(obj.mutex);
    obj.state = to;
    unl_mtx(obj.mutex);
  }
  return 0;
}

// Start and stop change only the state word. qova_sensor_img_control does not test it, so commands
// are dispatched in the stopped state too.
int32_t obj_start(uintptr_t, uintptr_t) { return set_state(0, 1); }
int32_t obj_stop(uintptr_t, uintptr_t) { return set_state(1, 0); }
// Fills two slots of the module descriptor, so both parameter calls are refused with -1 whatever
// number they name.
int32_t obj_param(uintptr_t a, uintptr_t) {
  printk("QOVA_SENSOR_IMG didn't have parameter %d", static_cast<int>(a));
  return -1;
}
int32_t obj_status(uintptr_t, uintptr_t) {
  printk("QOVA_SENSOR_IMG didn't implement status()");
  return 0;
}

// Narrowings of the small values a message carries.
uint32_t byte(uintptr_t a) { return a & 0xFF; }
uint32_t half(uintptr_t a) { return a & 0xFFFF; }

const void* rec(uintptr_t a) { return reinterpret_cast<const void*>(a); }
// T decides how many bytes are read or written at the caller's address, so it has to match the
// record the command is defined with. A const T is used for records that are only read.
template <class T>
T* out(uintptr_t a) {
  return reinterpret_cast<T*>(a);
}

// For messages that carry no record: both record places stay null with size 0, and everything the
// manager needs has to fit in the two 32-bit parameters.
int32_t post_value(uint32_t code, uint32_t p1 = 0, uint32_t p2 = 0) {
  return img_mgr_post(code, nullptr, 0, nullptr, 0, p1, p2);
}
// The record travels in the message's first place, and size bytes must be readable at a. Commands
// that pair a selector with a record call img_mgr_post directly and use the second place instead.
int32_t post_block(uint32_t code, uintptr_t a, uint32_t size) {
  return img_mgr_post(code, rec(a), size, nullptr, 0);
}

// 0xB60008E0 posts a code the caller names: only codes whose parameters are plain values, since
// the dispatcher would release anything else as a pool block.
int32_t post_raw(uintptr_t code, uintptr_t p1) {
  // Both parameters have to be plain values even though the caller supplies only the first: the
  // second is sent as 0, and a code that expects a pool block there must not receive that 0.
  const img_msg_shape s = img_msg_shape_of(static_cast<uint32_t>(code));
  if (s.p1 != img_param_kind::VALUE || s.p2 != img_param_kind::VALUE) return -1;
  return post_value(static_cast<uint32_t>(code), static_cast<uint32_t>(p1), 0);
}

}  // namespace

// The initialisers are positional, so their order has to follow the fields of MW_MODULE_DESC. The
// control entry is the only one of them that carries real commands.
const MW_MODULE_DESC qova_sensor_img{
    obj_init, obj_start, obj_stop, obj_param, obj_param, qova_sensor_img_control, obj_status};

// The same pair is stored here and passed on to qova_img_set_queue_ids. Changing the IDs through
// this function keeps the two holders in step.
void sensor_img_link(int16_t queue, int16_t pool) {
  obj.queue = queue;
  obj.pool = pool;
  qova_img_set_queue_ids(queue, pool);
}

namespace {

// The two recorder options of the control record (0xB60008C1, 0xB60008C2): the record is valid
// once its first control block holds the recorder's words.
struct option_pair {
  // Entry 0 belongs to 0xB60008C1 and entry 1 to 0xB60008C2. Each keeps the low byte of the
  // argument as given, not reduced to 0 or 1.
  uint8_t flag[2];
};
option_pair opt;
FW_BSS(opt);

// Reads two little-endian words at offsets 0 and 4 of control block 0. The first is both the
// validity test for either option and the recorder argument of option 0; the second is used only
// as the argument of option 1.
int32_t set_option(int which, uintptr_t a) {
  const uint8_t* blk = img_ctl_block(0);
  const uint32_t first = get_le32(blk), second = get_le32(blk + 4);
  // With no valid record an option that was on is cleared, the recorder is not called and the
  // result is still 0. A caller that needs to know whether the option took has to read
  // sensor_img_option_flag.
  if (first == 0) {
    opt.flag[which] = 0;
    printk("sensor_img: control record not valid, option %d stays off", which + 1);
    return 0;
  }
  opt.flag[which] = static_cast<uint8_t>(byte(a));
  // The recorder gets a strict on/off value while the flag keeps the byte: an argument of 2 stores
  // 2 and sends 1, and 0x100 has a zero low byte, so it stores 0 and sends 0.
  AMP_recorder_cmd(0xBA00126D, which == 0 ? first : second, byte(a) != 0);
  return 0;
}

}  // namespace

// Command 0xB60008A9 calls through this object instead of naming img_lens_calibrate, so another
// routine can be put in its place without touching the switch.
img_lens_cal_seam img_lens_cal = {img_lens_calibrate};

// The mask keeps the index inside the two entries: 2 reads option 0 and 3 reads option 1.
uint8_t sensor_img_option_flag(int which) { return opt.flag[which & 1]; }

uint32_t sensor_img_spare_word() { return obj.spare_word; }

// The meaning of a and b depends on the command: a plain value, or the address of a record to read
// or fill. For posted commands the result is that of img_mgr_post, not of the work itself, which
// the manager does later. A direct read such as 0xB6000859 can therefore still return old values
// right after a posted 0xB6000858. Addresses are used without a null test in the direct cases
// written out here.
int32_t qova_sensor_img_control(uint32_t cmd, uintptr_t a, uintptr_t b) {
  switch (cmd) {
    // ---- source, tuning tables, modes ----
    case 0xB6000810: return post_value(3, byte(a));
    case 0xB6000812: return img_get_vin_info(out<img_vin_info>(a));
    case 0xB60008F0: return sensor_img_dzoom_scan(out<const uint8_t>(a));
    case 0xB6000820: return img_load_param_table(rec(a));
    case 0xB6000821: return img_load_default_table(rec(a));
    case 0xB6000822: return img_load_video_adj_tables(rec(a));
    case 0xB6000823: return img_load_still_adj_table(rec(a));
    case 0xB6000849:
      return img_select_video_source(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
    case 0xB6000813: return qova_img_dump_video_raw();
    case 0xB6000814: return qova_img_dump_still_raw();
    case 0xB6000815: return qova_img_raw_dump(0);
    case 0xB6000816: return qova_img_raw_dump(1);
    case 0xB600084B: return qova_img_load_param_file(rec(a));
    case 0xB600084D:
      // Values below the floor are raised rather than refused: 2 is stored as 4, while 9 is stored
      // as 9.
      obj.spare_word = a < SPARE_MIN ? SPARE_MIN : static_cast<uint32_t>(a);
      return 0;
    case 0xB600084E: *out<uint32_t>(a) = obj.spare_word; return 0;
    case 0xB6000850: return post_value(24, byte(a), half(b));
    case 0xB6000851: *out<uint8_t>(a) = img_st.mode; return 0;
    case 0xB6000856: return img_register_aaa_algo(out<const aaa_algo_ops>(a));
    case 0xB6000900: img_preview_start(); return 0;
    case 0xB6000901: img_set_frame_word(static_cast<uint32_t>(a)); return 0;
    case 0xB6000902:
      img_raw_capture_notice(static_cast<uint32_t>(a));
      // The hook is optional. Without the test, a capture notice arriving while no algorithm has
      // supplied one would call through a null pointer.
      if (img_st.aaa_ops.exif_fill) img_st.aaa_ops.exif_fill();
      return 0;
    case 0xB6000903: img_exif_info_defaults(); return 0;
    case 0xB60008E0: return post_raw(a, b);
    // The status word reaches the control through the middleware's function path.
    case 0xB6000806: return obj_status(a, b);
    // ---- colour, black level, filters, vignette ----
    case 0xB6000824: return post_block(4, a, 8);
    // Pattern for a setting with a selector: the low byte of a goes as the value p1 and the record
    // at b goes in the second record place, which leaves the first one null.
    case 0xB6000829: return img_mgr_post(6, nullptr, 0, rec(b), 24, byte(a), 0);
    case 0xB600082A: return post_value(7, byte(a));
    case 0xB600082B: return img_mgr_post(9, nullptr, 0, rec(b), sizeof(rgb2rgb_matrix), byte(a), 0);
    case 0xB600082C:
      // The curve is stored before the message is posted, so img_st already holds it when the
      // manager handles message 10, and keeps it even if the post fails. img_copy_of picks the
      // stored entry, but the message carries the selector byte itself.
      img_st.gamma[img_copy_of(byte(a))] = *static_cast<const gamma_curve*>(rec(b));
      printk("snd_mqueue IMGR_IMG_GAMMA");
      return img_mgr_post(10, nullptr, 0, rec(b), sizeof(gamma_curve), byte(a), 0);
    case 0xB600082D:
      return img_mgr_post(11, nullptr, 0, rec(b), sizeof(rgb2yuv_matrix), byte(a), 0);
    case 0xB600082E: return post_block(12, a, sizeof(color_adjust));
    case 0xB600082F: return post_value(13, half(a));
    case 0xB6000830: return post_value(14, half(a));
    case 0xB6000831: return post_value(15, half(a));
    case 0xB6000832: return post_value(16, half(a));
    case 0xB6000833: return post_value(17, byte(a));
    case 0xB6000834: return post_block(19, a, 11);
    case 0xB6000835: return post_block(20, a, 10);
    case 0xB6000836: return post_value(21, half(a));
    case 0xB6000837: return post_value(22, byte(a));
    case 0xB6000838: return post_value(23, byte(a));
    case 0xB6000839: return post_block(70, a, 2);
    case 0xB600083A: return post_block(71, a, 9);
    case 0xB600083B: return post_block(18, a, 20);
    case 0xB6000844: return img_get_vignette_info(static_cast<uint8_t>(byte(a)), out<uint8_t>(b));
    case 0xB6000845: return img_get_color_adjust(out<color_adjust>(a));
    case 0xB600084F: return img_set_blc_cal(out<const uint8_t>(a));
    case 0xB6000840: return img_load_bad_pixel_map(static_cast<uint8_t>(byte(a)));
    case 0xB6000825: return img_mgr_post(5, nullptr, 0, rec(b), 9, byte(a), 0);
    // This message carries two records at once: the gain table at a and 17 further bytes at b, so
    // both addresses must be valid.
    case 0xB600084A: return img_mgr_post(86, rec(a), IMG_VIGNETTE_GAIN_SIZE, rec(b), 17);
    case 0xB60008B4: return qova_img_cal_vignette(out<img_vignette_cal_req>(a));
    case 0xB6000841: return img_save_bad_pixel(static_cast<uint8_t>(byte(a)));
    case 0xB6000826: return img_get_bad_pixel_map_addr(static_cast<uint8_t>(byte(a)), out<uintptr_t>(b));
    // The whole 32-bit value is sent, so a negative argument keeps its sign; byte() would turn -3
    // into 253.
    case 0xB600086B: return post_value(40, static_cast<uint32_t>(a));
    case 0xB600086C: *out<int32_t>(a) = img_get_wb_shift(); return 0;
    case 0xB6000889: return img_set_color_style(static_cast<uint8_t>(byte(a)));
    case 0xB600088A: *out<uint8_t>(a) = img_get_color_style(); return 0;
    case 0xB60008B5: return img_enable_vignette(static_cast<uint8_t>(byte(a)));
    case 0xB60008B9: return img_set_sensor_flip(static_cast<uint32_t>(a));
    // ---- 3A control, statistics, exposure and white balance ----
    case 0xB6000827:
      // One command works in both directions: a non-zero low byte of a sets the option from the
      // byte at b, and zero writes the current option to b.
      if (byte(a)) return img_set_ae_lib_option(*out<const uint8_t>(b) != 0);
      *out<uint8_t>(b) = img_get_ae_lib_option();
      return 0;
    case 0xB6000847: return post_block(76, a, sizeof(aeb_cfg));
    case 0xB6000848: return img_get_aeb(out<aeb_cfg>(a));
    case 0xB6000852: return post_value(25, byte(a));
    case 0xB6000853: return img_get_aaa_statistics(out<aaa_stat_block>(a));
    case 0xB6000854: std::memcpy(out<uint8_t>(a), &img_manual, sizeof img_manual); return 0;
    case 0xB6000855: {
      // The caller supplies a single byte but the message record is four bytes long. Building it
      // locally with a zero tail avoids reading three bytes past the caller's own. The array may
      // go out of scope afterwards because the message holds a copy.
      const uint8_t flag[4] = {*out<const uint8_t>(a), 0, 0, 0};
      return img_mgr_post(26, flag, sizeof flag, nullptr, 0);
    }
    case 0xB6000857: return post_block(27, a, sizeof(aaa_ctrl));
    case 0xB6000858: return post_block(31, a, sizeof(ae_param));
    // Message 31 carries the AE parameter block only: a mode with AE information is refused.
    case 0xB600085A: return -1;
    case 0xB6000859: return img_get_ae_param(out<ae_param>(a));
    case 0xB600085C: {
      // The argument is signed and accepted from -4 to 4. It is shifted by 4 before posting, so
      // the message carries 0 to 8: -4 becomes 0, 0 becomes 4 and 4 becomes 8. Anything outside,
      // such as 5, returns -1 and nothing is posted.
      const auto v = static_cast<int32_t>(a);
      return v >= -4 && v <= 4 ? post_value(57, static_cast<uint32_t>(v + 4)) : -1;
    }
    case 0xB600085D: return post_value(66, half(a));
    case 0xB600085E: return img_get_exposure_line(static_cast<uint8_t>(a), out<uint16_t>(b));
    case 0xB600085F: return post_value(52, half(a));
    // A mode of 5 or more falls back to entry 1 of ev_per_mode, which keeps the index within the
    // first five entries. The caller gets the low byte of that entry at a and the exposure line at
    // b.
    case 0xB6000860:
      *out<uint8_t>(a) =
          static_cast<uint8_t>(img_st.ev_per_mode[img_st.mode < 5 ? img_st.mode : 1]);
      return img_get_exposure_line(img_st.mode, out<uint16_t>(b));
    case 0xB6000861: return post_value(36, half(a));
    case 0xB6000862: *out<int16_t>(a) = img_get_ev_bias(); return 0;
    case 0xB6000863: return post_block(30, a, sizeof img_st.ae_tables);
    case 0xB6000864: return post_value(38, byte(a));
    case 0xB6000865: return img_get_awb_mode(out<uint8_t>(a));
    case 0xB6000866: return img_mgr_post(39, nullptr, 0, rec(b), sizeof(wb_gain), byte(a));
    // The result goes through b and a is ignored, so the gain record sits in the same argument as
    // in 0xB6000866.
    case 0xB6000867: return img_get_wb_gain(out<wb_gain>(b));
    case 0xB6000868: return img_wb_from_center(out<wb_gain>(a));
    // Copied at once in the caller's task, so it takes effect ahead of messages still waiting in
    // the queue. The caller must provide the full sizeof img_st.awb_params bytes, and the
    // read-back below writes just as many.
    case 0xB6000869: std::memcpy(img_st.awb_params, rec(a), sizeof img_st.awb_params); return 0;
    case 0xB600086A:
      std::memcpy(out<uint8_t>(a), img_st.awb_params, sizeof img_st.awb_params);
      return 0;
    case 0xB600086D: return post_block(37, a, img_default_at::AWB_BLOCK_SIZE);
    case 0xB600086E: return img_get_ae_info(img_st.mode, out<ae_info>(a));
    // Asks for the still mode whatever mode is current, whereas 0xB600086E follows img_st.mode.
    case 0xB600086F: return img_get_ae_info(IMG_MODE_STILL, out<ae_info>(a));
    case 0xB6000870: return img_set_iso_index(half(a));
    case 0xB6000871: return img_mgr_post(28, nullptr, 0, rec(b), sizeof(aaa_tile_cfg), byte(a));
    case 0xB6000872: return post_block(34, a, sizeof img_st.ae_meter);
    case 0xB6000873: return img_set_flicker_cfg(out<const uint8_t>(a));
    case 0xB6000874: return img_get_flicker_cfg(out<uint8_t>(a));
    case 0xB6000875: return img_get_exposure_tables(out<uint8_t>(a));
    case 0xB6000876: return img_get_tile_stats(out<uint8_t>(a));
    case 0xB6000877: {
      // The request record holds the bin settings and the output addresses. Only out[0] is used
      // here; the RGB request below has the same layout but needs all of out[0] to out[2] filled
      // in.
      const sensor_img_hist_req& r = *out<const sensor_img_hist_req>(a);
      return img_get_luma_histogram(r.n, r.bins, r.out[0]);
    }
    case 0xB6000878: {
      const sensor_img_hist_req& r = *out<const sensor_img_hist_req>(a);
      return img_get_rgb_histogram(r.n, r.bins, r.out[0], r.out[1], r.out[2]);
    }
    case 0xB600087B: return img_mgr_post(29, nullptr, 0, rec(b), sizeof(aaa_tile_cfg), byte(a));
    case 0xB600087D: return img_get_af_statistics(out<uint8_t>(a));
    case 0xB600087E: return img_get_af_area_fv1(out<uint32_t>(a));
    case 0xB60008B0: return post_value(67, byte(a), byte(b));
    case 0xB600088C: *out<uint32_t>(a) = img_st.frame_word; return 0;
    case 0xB600088D: *out<uint32_t>(a) = img_get_slowshutter_word(); return 0;
    // The word is only stored, and 0xB600088D returns it. Writing it does not start a rate change:
    // that goes through img_set_slowshutter, and the frame step does not read this word.
    case 0xB600088E: img_set_slowshutter_word(*out<const uint32_t>(a)); return 0;
    case 0xB600085B: return ae_set_dark_gain_threshold(static_cast<uint16_t>(half(a)));
    // Null in the first place means that only the second value is wanted; 0xB60008AD uses the same
    // call to fetch both.
    case 0xB6000881: img_get_ev_and_limit(nullptr, out<uint16_t>(a)); return 0;
    case 0xB6000882: return img_set_ev_limit(static_cast<uint16_t>(half(a)));
    case 0xB6000883: return post_block(72, a, sizeof(aaa_stat_setup));
    case 0xB6000884: return img_get_aaa_stat_setup(out<aaa_stat_setup>(a));
    case 0xB6000885: return img_get_aaa_ctrl(out<aaa_ctrl>(a));
    case 0xB6000886: return img_get_ae_pair(out<uint16_t>(a));
    case 0xB6000887: return img_set_ae_reset_flag(static_cast<uint8_t>(byte(a)));
    case 0xB6000888: return img_get_ae_reset_flag(out<uint8_t>(a));
    case 0xB60008AD: return img_get_ev_and_limit(out<uint16_t>(a), out<uint16_t>(b));
    case 0xB60008B7: return img_set_wb_multiplier(*out<const uint16_t>(a));
    case 0xB60008B8: *out<uint16_t>(a) = img_get_wb_multiplier(); return 0;
    // ---- AF capability and areas ----
    case 0xB6000879: return post_block(42, a, 14);
    case 0xB600087A: std::memcpy(out<uint8_t>(a), img_st.af_cap, sizeof img_st.af_cap); return 0;
    case 0xB600087C: return post_block(43, a, 98);
    // ---- lens ----
    case 0xB6000890: return post_block(44, a, 12);
    case 0xB6000891: return post_value(45);
    case 0xB6000892: return img_get_lens_iris_info(out<uint8_t>(a));
    case 0xB6000893: return post_value(51, static_cast<uint32_t>(a));
    case 0xB6000894: return lens_get_iris_status(out<uint16_t>(a));
    case 0xB6000895: return img_get_lens_zoom_info(out<uint16_t>(a));
    case 0xB6000896: return post_block(46, a, 8);
    case 0xB6000897: return post_value(47);
    case 0xB6000898: return post_value(77, byte(a));
    case 0xB6000899: return lens_get_zoom_status(out<lens_zoom_status>(a));
    case 0xB600089A: return img_get_lens_focus_info(out<uint16_t>(a));
    case 0xB600089B: return lens_get_focus_status(out<lens_focus_status>(a));
    case 0xB600089C: return lens_focus_query(static_cast<uint32_t>(a));
    case 0xB600089D: return post_block(48, a, 8);
    case 0xB600089E: return post_value(49);
    // Refused by a case of its own, so the caller gets -1 without the unknown-command line that
    // the default branch prints.
    case 0xB600089F: return -1;
    case 0xB60008A0: return post_value(78, byte(a));
    case 0xB60008A7: {
      uint16_t info[7];
      img_get_lens_focus_info(info);
      lens_focus_hook(half(a));
      return 0;
    }
    case 0xB60008AA: return post_value(85, byte(a));
    case 0xB60008A1: return post_value(53, static_cast<uint32_t>(a));
    case 0xB60008A9: return img_lens_cal.calibrate(static_cast<uint8_t>(byte(a)), out<uint8_t>(b), 0);
    case 0xB600088B:
      std::memcpy(out<uint8_t>(a), img_aaa_result().af_report, sizeof img_aaa_result().af_report);
      return 0;
    // ---- digital zoom and stabilisation ----
    case 0xB60008A2: return img_get_dzoom_info(out<uint32_t>(a));
    // While the zoom status reports busy as 1, img_set_slowshutter returns 1 without changing or
    // queuing the rate, so a caller that wants both has to ask for the rate again once the zoom
    // has settled.
    case 0xB60008A3: return sensor_img_set_dzoom(out<const img_dzoom_request>(a));
    case 0xB60008A4: return sensor_img_stop_dzoom();
    case 0xB60008A5: return img_get_dzoom_status(out<img_dzoom_report>(a));
    case 0xB60008A6: return post_value(65);
    case 0xB60008D1: return sensor_img_set_eis(static_cast<uint8_t>(byte(a)));
    case 0xB60008D2: return img_get_eis_status(out<eis_status>(a));
    // Only the low 16 bits are kept, as a signed value, and 0xB60008AC writes back two bytes, not
    // four.
    case 0xB60008AB: img_ct.lens_word = static_cast<int16_t>(a); return 0;
    case 0xB60008AC: *out<int16_t>(a) = img_ct.lens_word; return 0;
    // ---- calibration measurements, clock hooks ----
    case 0xB6000828: return qova_img_wb_calibrate(out<uint8_t>(a));
    case 0xB60008B1: return post_value(74);
    case 0xB60008B2: return post_value(75);
    case 0xB60008B3: return -1;  // the OV2710 has no such hook
    case 0xB60008B6: return qova_img_measure_black_level(out<int16_t>(a));
    case 0xB60008D3:
      return img_gyro_calibrate(static_cast<uint8_t>(byte(a)), out<const gyro_cal_req>(b));
    // ---- control blocks ----
    case 0xB60008C0: return img_get_ctl_block(out<uint8_t>(a));
    case 0xB60008C3:
      // Both destinations must have room for 764 bytes. The first copy begins with the two words
      // that set_option reads, so a zero first word in it tells the caller that the recorder
      // options cannot be turned on yet.
      std::memcpy(out<uint8_t>(a), img_ctl_block(0), 764);
      std::memcpy(out<uint8_t>(b), img_ctl_block(1), 764);
      return 0;
    case 0xB60008C1: return set_option(0, a);
    case 0xB60008C2: return set_option(1, a);
    case 0xB60008C4: return img_run_face_detect(out<const uint32_t>(a));
    case 0xB60008C5: return img_register_face_detect(out<const face_detect_ops>(a));
    case 0xB60008C8: img_set_ref_record(out<const uint8_t>(a)); return 0;
    case 0xB60008C6: return post_block(89, a, 764);
    // Sends both 764-byte records in one message, so the manager receives them together;
    // 0xB60008C6 sends a single one.
    case 0xB60008C7: return img_mgr_post(90, rec(a), 764, rec(b), 764);
    default: printk("QOVA_SENSOR_IMG: unknown command %X", static_cast<unsigned>(cmd)); return -1;
  }
}

namespace {

// The shutter descriptor the default table points at, in memory the pipeline reads: its first
// word on lets a shutter longer than a frame slow the sensor down (the OV2710's exposure-line hook
// takes no table, so the other words stay 0). The generated table cannot hold an address, so the
// bring-up puts the sensor's descriptor in place when the table names none.
void install_shutter_desc() {
  // A descriptor that is already in place is kept, which also means that a second call allocates
  // nothing.
  if (img_st.shutter_desc) return;
  void* desc = nullptr;
  void* raw = nullptr;
  // The buffer is aligned to 32 bytes. If the allocation fails, shutter_desc simply stays 0. The
  // raw pointer is not kept, so the block stays allocated for as long as img_st may refer to it.
  if (get_align_buf(&desc, &raw, IMG_SHUTTER_DESC_WORDS * 4, 32, 0) != 0) return;
  auto* w = static_cast<uint32_t*>(desc);
  std::memset(w, 0, IMG_SHUTTER_DESC_WORDS * 4);
  w[0] = 1;
  // img_st holds the address converted by dram_phys, not the CPU pointer, so code that wants to
  // read the descriptor must not use this field as a pointer without converting it back.
  img_st.shutter_desc = dram_phys(desc);
}

}  // namespace


// The object is registered first, and the tables are loaded whatever that returns. The result
// reports the registration alone; the outcome of the table loads is not part of it.
int sensor_img_register() {
  const int32_t rc =
      AMP_sensor_img_cmd(0xB6000801, reinterpret_cast<uintptr_t>(&qova_sensor_img), 0);
  // The tuning tables, before video starts, as the application would install them.
  img_load_param_table(img_tuning_param);
  img_load_default_table(img_tuning_default);
  // Has to follow the default table: it tests the descriptor address which that table may supply,
  // and a later load could replace the address it installs.
  install_shutter_desc();
  img_load_video_adj_tables(img_tuning_video_adj);
  img_load_still_adj_table(img_tuning_still_adj);
  img_usb_tuning_install();
  return rc;
}

// The control writes the record's first word: the caller's byte goes in that place.
int32_t sensor_img_cmd88c(sensor_img_rec88c* r) {
  return AMP_sensor_img_cmd(0xB600088C, reinterpret_cast<uintptr_t>(r), 0);
}
int32_t sensor_img_cmd88d(uint32_t* out) {
  return AMP_sensor_img_cmd(0xB600088D, reinterpret_cast<uintptr_t>(out), 0);
}
// The word is passed by address because the control reads it through its first argument; passing
// the value itself would make the control treat it as a pointer.
int32_t sensor_img_cmd88e(const uint32_t* in) {
  return AMP_sensor_img_cmd(0xB600088E, reinterpret_cast<uintptr_t>(in), 0);
}
int32_t sensor_img_cmd88f(uintptr_t a) { return AMP_sensor_img_cmd(0xB600088F, a, 0); }
int32_t sensor_img_cmd8a8(uintptr_t a) { return AMP_sensor_img_cmd(0xB60008A8, a, 0); }
