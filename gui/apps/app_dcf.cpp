/*
 * Chooses how recordings are named, packed and coded, and holds small helpers for the video input.
 * Installing a set registers its folder roots with the file layer and then applies the container
 * and audio codec that the preferences and boot parameters select. Applying a format goes through
 * one table, whose row feeds the muxer, the recorder's audio command and the codec byte in
 * sys_status. The input helpers share sys_status.vin_mode, which they read and may replace.
 */
#include "apps/app_dcf.h"

#include <bit>

#include "apps/app_enc.h"
#include "apps/app_status.h"
#include "bootparam.h"
#include "mw/dmf.h"
#include "mw/rec_av.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/amp_rec.h"
#include "vireo/app_boot.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "vireo/app_switch.h"

namespace {

constexpr uint32_t CMD_AUDIO_CONFIG = 0xBA001216;
constexpr uint32_t SLOW_CORE_HZ = 180000000;

// The root structures carry strings as integer addresses, so the text has to outlive them; string
// literals do.
uintptr_t W(const char16_t* s) { return reinterpret_cast<uintptr_t>(s); }

// A camera-standard root: "DCIM", the folder suffix, the file prefix and the thumbnail folder.
DCF_ROOT_CFG std_root(const char16_t* suffix, const char16_t* prefix) {
  return {{0, W(u"DCIM"), W(suffix), W(prefix), W(u"SMALL"), 0}};
}

// The layer receives pointers to the roots, and the callers pass function statics, which stay
// valid after the call. The registration results are not collected, so the answer is 0 whatever
// they are.
int config_roots(std::initializer_list<std::pair<uint32_t, const DCF_ROOT_CFG*>> roots,
                 int32_t dmf_id = DMF_ID_DCF) {
  for (const auto& [vr, cfg] : roots) AMP_config_dmf(dmf_id, vr, cfg);
  // Every set keeps its text playlists in "MISC\pList".
  AMP_config_plist(0, W(u"MISC"), W(u"pList"), W(u"pls"), 4);
  return 0;
}

// The clock is read through the encoder hooks, so a replaced hook changes the answer. Exactly 180
// MHz counts as slow.
bool slow_core() { return app_enc_hooks.core_freq() <= SLOW_CORE_HZ; }

}  // namespace

// All three kinds share one folder suffix; the prefix alone tells them apart.
int app_dcf_config_type1() {
  static const DCF_ROOT_CFG i = std_root(u"MEDIA", u"QOVI"), s = std_root(u"MEDIA", u"QOVS"),
                            v = std_root(u"MEDIA", u"QOVV");
  return config_roots({{DMF_VR_IMAGE, &i}, {DMF_VR_SOUND, &s}, {DMF_VR_VIDEO, &v}});
}

int app_dcf_config_type2() {
  static const DCF_ROOT_CFG a = std_root(u"MEDIA", u"QOVA");
  return config_roots({{DMF_VR_ALL, &a}});
}

int app_dcf_config_cardv() {
  // The date-time prefix stands in front of a 4-digit number in 3-digit folders; the prefix
  // written here only reserves its length (the layer writes month, day, hour and minute).
  static const DCF_ROOT_CFG a = {{W(u"DCIM"), W(u"MEDIA"), W(u"MMDDHHMM_"), W(u"SMALL"), 3, 4}};
  return config_roots({{DMF_VR_ALL, &a}}, DMF_ID_FREE);
}

// Suffix and prefix both differ by kind here, so each kind gets folders of its own.
int app_dcf_config_type3() {
  static const DCF_ROOT_CFG i = std_root(u"IMAGE", u"QOVI"), s = std_root(u"SOUND", u"QOVS"),
                            v = std_root(u"VIDEO", u"QOVV");
  return config_roots({{DMF_VR_IMAGE, &i}, {DMF_VR_SOUND, &s}, {DMF_VR_VIDEO, &v}});
}

// Numbers without a case of their own get the single-root set. Neither the roots' result nor the
// format's reaches the caller.
int app_dcf_install_set(int set) {
  switch (set) {
    case 1: app_dcf_config_type1(); break;
    case 3: app_dcf_config_type3(); break;
    case DCF_SET_CARDV: app_dcf_config_cardv(); break;
    default: app_dcf_config_type2(); break;
  }
  app_dcf_set_format(app_dcf_format_of_boot());
  return 0;
}

// Indexed by app_dcf_format, so the row order must follow that enumeration. The AAC, PCM and LPCM
// rows drop to one channel on a slow core; the ADPCM and AC3 rows do not.
const app_dcf_format_row app_dcf_formats[DCF_FMT_COUNT] = {
    {"Vireo DCF format set to MP4, audio CODEC set to AAC", 3, 0x20, 1, 0},
    {"Vireo DCF format set to MOV, audio CODEC set to AAC", 2, 0x20, 1, 0},
    {"Vireo DCF format set to MOV, audio CODEC set to ADPCM", 2, 0x60, 0, 1},
    {"Vireo DCF format set to TS, audio CODEC set to AAC", 0x1000, 0x20, 1, 0},
    {"Vireo DCF format set to TS, audio CODEC set to PCM", 0x1000, 0x70, 1, 3},
    {"Vireo DCF format set to TS, audio CODEC set to AC3", 0x1000, 0x50, 0, 2},
    {"Vireo DCF format set to AVI, audio CODEC set to AAC", 0x19, 0x20, 1, 0},
    {"Vireo DCF format set to AVI, audio CODEC set to AC3", 0x19, 0x50, 0, 2},
    {"Vireo DCF format set to AVI, audio CODEC set to ADPCM", 0x19, 0x60, 0, 1},
    {"Vireo AVCHD audio CODEC set to AAC", 0x1002, 0x20, 1, 0},
    {"Vireo AVCHD audio CODEC set to AC3", 0x1002, 0x50, 0, 2},
    {"Vireo AVCHD audio CODEC set to LPCM", 0x1002, 0x70, 1, 3},
};

int app_dcf_set_format(app_dcf_format f) {
  // Nothing has been sent yet, so a value past the table leaves the current format in place.
  if (f >= DCF_FMT_COUNT) return -1;
  const app_dcf_format_row& r = app_dcf_formats[f];
  printk("%s", r.message);
  // MP4 with AAC at 180 MHz ends with 1 channel, while AVI with AC3 keeps 2 at any clock.
  uint32_t channels = 2;
  if (r.mono_slow && slow_core()) {
    // A slow core encodes one channel: the audio input follows.
    app_rec_status.audio_input = 0;
    channels = 1;
  }
  // The event clips' kinds record beside the loop with the pre-record muxer pair.
  const int rc = AMP_rec_set_mux_format(amp_mux_state.premux_type ? 1 : 0, r.container);
  rec_audio_config_arg a{r.codec, 0, 48000, channels};
  amp_rec_send(CMD_AUDIO_CONFIG, ROLE_MOVIE, reinterpret_cast<uintptr_t>(&a));
  sys_status.audio_codec = r.codec_byte;
  // Success returns the channel count, 1 or 2. The audio command and the codec byte are already
  // set when a muxer failure is returned as -1.
  return rc < 0 ? -1 : static_cast<int>(channels);
}

// A file system preference of 1 decides for AVCHD before any boot parameter is read. After that
// the first parameter present wins: with dcf_avi_aac and dcf_avi_ac3 both given, the result is
// AAC.
app_dcf_format app_dcf_format_of_boot() {
  if (user_pref.u8(PREF_FS_TYPE) == 1) {
    switch (app_boot.avchd_audio) {
      case AVCHD_AUDIO_AAC: return DCF_FMT_AVCHD_AAC;
      case AVCHD_AUDIO_LPCM: return DCF_FMT_AVCHD_LPCM;
      default: return DCF_FMT_AVCHD_AC3;
    }
  }
  if (bp_exists("vireo", "dcf_avi_aac")) return DCF_FMT_AVI_AAC;
  if (bp_exists("vireo", "dcf_avi_ac3")) return DCF_FMT_AVI_AC3;
  if (bp_exists("vireo", "dcf_avi_adpcm")) return DCF_FMT_AVI_ADPCM;
  return DCF_FMT_MP4_AAC;
}

int app_dcf_set_temp_file_format(uint8_t premux_type) {
  printk("Vireo DCF format set to temporary file, premux type = %d", premux_type);
  return app_set_premux_type(premux_type);
}

// Turns a bit number into its rank among the set bits; *mask goes in as the set and comes out as
// the rank. With mask 0b10110 and *cur 4, two set bits lie below, so the rank is 2. With *cur 3,
// which is not set, *cur moves to the lowest set bit, 1, the rank is 0 and the return is 1.
int app_bitmask_get_index(uint32_t* cur, uint32_t* mask) {
  const uint32_t m = *mask;
  // The range test comes first because shifting a 32-bit value by 32 or more is undefined.
  if (*cur < 32 && (m & (uint32_t{1} << *cur))) {
    *mask = static_cast<uint32_t>(std::popcount(m & ((uint32_t{1} << *cur) - 1)));
    return 0;
  }
  *cur = m ? static_cast<uint32_t>(std::countr_zero(m)) : 0;
  *mask = 0;
  return 1;
}

int app_yuv_input_setup() {
  if (!app_vin_is_yuv(sys_status.vin_mode)) return 0;
  return app_enc_hooks.yuv_setup(app_get_video_res(), sys_status.vin_submode);
}

namespace {

// The video input mode whose selection starts each sensor mode the resolutions use: the image
// manager takes input modes, not sensor modes.
uint8_t input_mode_of_sensor_mode(uint32_t sensor_mode) {
  switch (sensor_mode) {
    case 0: return 1;
    case 1: return 3;
    case 2: return 4;
    case 3: return 5;
    case 10: return 13;
    case 18: return 16;
    default: return sys_status.vin_mode;
  }
}

}  // namespace

int app_update_sensor_mode() {
  if (!app_vin_is_sensor(sys_status.vin_mode)) return 0;
  // The resolution runs the input that starts the sensor mode a switch to it initialises: the
  // 1080-line read-out at 30 for the resolutions without a mode of their own.
  sys_status.vin_mode = input_mode_of_sensor_mode(app_sensor_mode_of_res(app_get_video_res()));
  return 0;
}

// The order of the tests is a priority: flags 0x9 give 4, not 1. Without a known flag the result
// is 128.
uint32_t yuv_flags_to_mode(uint32_t flags) {
  if (flags & 0x18) return 4;
  if (flags & 0x1) return 1;
  if (flags & 0x2) return 3;
  if (flags & 0x4) return 2;
  printk("YUV_NOT_SUPPORTED");
  return 128;
}

// Kind 3 alternates, beginning with 2: successive calls give 2, 3, 2. The counter is shared by all
// callers, and other kinds do not advance it.
int app_capture_kind_next(int kind) {
  static uint32_t calls = 0;
  if (kind != 3) return kind;
  return ++calls % 2 ? 2 : 3;
}

int app_linein_redetect() {
  // One busy recorder is enough to stop here, before the input is touched.
  for (int id : {APP_DSC_RECORDER, APP_DV_RECORDER, APP_LINEIN_RECORDER}) {
    const APP_DESC* a = app_table[id];
    if (a && (a->gflags & APP_BUSY)) return 0;
  }
  const uint32_t res = app_get_video_res();
  app_setup_video_input(0);
  if (!app_vin_is_yuv(sys_status.vin_mode)) return 0;
  uint8_t mode = 0xFF, sub = 0;
  // 0xFF is the value set before the call, so finding it afterwards means no input was named. An
  // unchanged mode also ends here, which spares the encoder and the menu a restart.
  if (app_boot_hooks.vin_signal(&mode, &sub) != 0 || mode == 0xFF || mode == sys_status.vin_mode)
    return 0;
  sys_status.vin_mode = mode;
  app_set_video_encode_format(mode, 0, res);
  // The menu shows the input's choices: it starts again on the new input.
  for (int check = 0; check < 2; ++check) {
    if (app_cur_id == 4) {
      app_switch(app_table[4]->parent);
      app_switch(4);
      break;
    }
  }
  return 0;
}

int app_flashlight_set() {
  const uint8_t v = user_pref.u8(PREF_LIGHT);
  const bool single = user_pref.u8(PREF_CAPTURE_MODE) == 0 && user_pref.u8(PREF_BRACKETING) == 0;
  if (v == 2 && single) printk("Flashlight mode is ON");
  else if (v == 1 && single) printk("Flashlight mode is AUTO");
  else printk("Flashlight mode is OFF");
  return 0;
}

int app_fd_preview_proc(uint32_t, uint32_t) { return 0; }
int app_fd_prepare() { return 0; }
int app_fd_start(int) { return 0; }
int app_fd_stop() { return 0; }
int app_fd_register() { return 0; }
void app_fd_timer(int32_t) {}
