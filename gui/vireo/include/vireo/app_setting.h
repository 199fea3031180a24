// The user's image and audio settings applied: preference bytes turned into the records of the
// image manager, the recorder and the audio codec, with the indicators that show them.
#pragma once
#include <array>
#include <cstdint>

inline constexpr int AE_BIAS_STEPS = 13;
inline constexpr int AE_BIAS_ZERO = 6;
// In 1/16 EV.
inline constexpr std::array<int16_t, AE_BIAS_STEPS> AE_BIAS_TABLE = {-32, -27, -21, -16, -11, -5, 0,
                                                                     5,   11,  16,  21,  27,  32};
// The label of an index: its distance from 0 EV.
const char* app_ae_bias_label(int index);
// Night thresholds by `bw_level` 1 to 8 (0 for other levels).
uint32_t app_night_threshold(uint8_t bw_level);
// Audio sample rate (Hz) of a sample-rate preference.
uint32_t app_audio_sample_rate(uint8_t pref);
// The codec's DAC volume (0 to 64; above 60 mutes) for a volume preference.
uint32_t app_volume_to_dac(int level);
// The slow-shutter frame rate of an encode frame-rate code.
uint32_t app_slow_shutter_fps(uint32_t code);

inline constexpr uint32_t GPIO_LIGHT = 46;

// What the settings hand to modules that are not in yet: each answers with the module's refusal
// (-1) until its owner fills it.
struct app_setting_hooks_t {
  int (*img)(uint32_t what, int32_t value);  // sharpness, contrast, effect, EIS, scene ...
  int (*ae_low_light)();                     // 1 in low light, 0 not, -1 unknown
  int (*jpeg_quality)(uint32_t quality);
  int (*jpeg_target)(uint32_t target);
  int (*dcf_capacity)(uint32_t* capacity);  // objects the DCF layer can still number
  int (*md)(int start);                     // motion detection: 0 reset, 3 start
  uint32_t (*enc_fps_code)();               // frame-rate code of the recording's encode format
};
extern app_setting_hooks_t app_setting_hooks;
// What the image hook is asked for.
enum : uint32_t {
  IMG_SHARPNESS = 1,
  IMG_CONTRAST,
  IMG_COLOR_EFFECT,
  IMG_EIS,
  IMG_SATURATION,
  IMG_AE_SCENE,
  IMG_AEB,
  IMG_FOCUS
};

int app_set_ae_bias(int index);
int app_set_eis();
int app_set_aeb();
int app_set_sharpness();
int app_set_contrast();
int app_set_color_effect();
int app_set_white_balance();
int app_set_ae_scene();
int app_reset_ae_param();
// The AE scene mode of a scene preference (`current` for scenes past the table).
uint8_t app_scene_ae_mode(uint8_t scene, uint8_t current);
inline constexpr uint8_t AE_NIGHT = 1;
inline constexpr uint8_t WB_MANUAL = 14;
// The 3A controls by the white balance and focus preferences (sensor input, not the tuning
// start mode); the disable turns AE off.
int app_aaa_enable();
int app_aaa_disable();
int app_set_focus_mode();
int app_apply_image_prefs();
int app_get_capture_number();
int app_set_photo_quality();
int app_calc_remain_pics();
// The remaining pictures of drive A: + slot for the estimated size (0x80 and 0x84 both 0 when
// the size is 0 or the space at most 10 MB).
int app_set_photo_quality_control(int slot);
// The remaining-pictures indicator; *out the count.
int gui_remain_pics_draw(uint32_t* out);
// 0 for a readable file whose extension is not "pcm", else -1.
int app_check_not_pcm(const char16_t* path);
// A beep by sound number; the second returns once it has played. 0, or -1 when it cannot sound.
int app_beep(int sound);
int app_beep_wait(int sound);
int app_set_volume(int level);
int app_mic_onoff(int on);
int app_audio_output_select();
// The codec's audio path (input at 48 kHz and the analog route `route`: 1 the line input to the
// outputs, 0 none) on or off, kept in `audio_path_on`; the route alone without that bookkeeping;
// the output choice handed to the middleware, with `restore` 0 first putting the sensor input
// back.
int app_audio_path_onoff(int on, int route);
int app_audio_path_set(int on, int route);
int app_audio_output_reselect(int restore);
int app_light_set(int mode);
int app_light_off();
void app_light_tick(int32_t reason);
int app_night_mode_set();
int app_night_mode_stop();
void night_mode_handler(int32_t reason);
void app_motion_detect_arm(int32_t reason);
// Two rectangles of five words each, handed one after the other to the image manager's face
// detection; 0 when both were taken, -1 otherwise (none is installed in this configuration).
struct app_face_rects {
  uint32_t rect[2][5];
};
int app_face_detect_rects(const app_face_rects* rec);
// The muxer format and the audio encoder record {kind, sub-kind, rate, channels} of an audio
// format preference.
struct app_audio_encode {
  uint32_t mux_format;
  uint32_t enc[4];
};
app_audio_encode app_audio_encode_of(uint8_t format, uint8_t rate_pref);
// The recorder's muxer format and audio encoder from the audio format and sample-rate
// preferences.
int app_setup_audio_encode();

// Vignette tables by zoom: the calibration's descriptor (calibrated zoom positions), the zoom
// position and the table load come from the calibration layer and the image manager.
inline constexpr uint32_t APP_VIGNETTE_MAX = 8;
struct app_vignette_desc {
  uint8_t present, count;
  uint32_t position[APP_VIGNETTE_MAX];
};
struct app_vignette_hooks_t {
  int (*descriptor)(app_vignette_desc* out);  // -1 without a calibration
  int (*zoom_position)(uint32_t* out);
  int (*load)(uint8_t index);
};
extern app_vignette_hooks_t app_vignette_hooks;
struct app_vignette_state {
  uint8_t computed, index;
  uint8_t weight[APP_VIGNETTE_MAX];
  uint32_t threshold[APP_VIGNETTE_MAX];
};
extern app_vignette_state app_vignette;
// Loads the vignette table of the current zoom when it changed; called while zooming.
int app_vignette_update();
