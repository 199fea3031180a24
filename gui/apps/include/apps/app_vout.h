// Video output selection: the output mode that suits the recording resolution or a movie, the
// step-down through the modes an HDMI sink supports, the live-view windows by resolution and the
// reaction of the car recorder to output plug events.
#pragma once
#include <cstdint>

// Output devices as the selection sees them.
enum : uint8_t { VOUT_LCD = 0, VOUT_TV = 1, VOUT_HDMI = 2, VOUT_NONE = 0xFF };

// The output mode ids by TV system (slots A to E and the TV default) and the fixed modes.
struct app_vout_modes_t {
  uint8_t a, b, c, d, e, tv_default;
  uint8_t lcd, lcd2, lcd2_param, lcd_param;
};
extern app_vout_modes_t app_vout_modes;

// The output part of the status record, and what was last applied.
struct app_vout_state_t {
  uint8_t dev;            // VOUT_LCD, VOUT_TV, VOUT_HDMI, VOUT_NONE
  uint8_t tv_kind;        // 0 plain, 1 progressive-capable
  uint32_t hdmi_mask;     // bit n: the sink supports mode n
  uint8_t mode;           // selected
  uint8_t req;            // requested
  uint8_t scan;           // 1 default mode chosen, 2 another
  uint8_t res_limit;      // output resolution-limit flag
  uint8_t override_mode;  // 0: none
  uint8_t lcd_bright, lcd_contrast, lcd_color;
  uint8_t mirror[3];  // [0] picture mirror setting (0 off, 1 always, 2 on the LCD)
  // The last applied mode, device, scan flag and TV kind; `applied` 0 before the first.
  uint8_t last_mode, last_dev, last_scan, last_tv_kind, applied;
  uint32_t configured;  // display configurations made (one per change)
  uint8_t gui_layout;   // 1 LCD, 0 TV
};
extern app_vout_state_t app_vout;

// The recording resolution classes (0 to 8), one per resolution 0 to 28.
uint8_t app_vout_res_class(uint32_t res);

void app_vout_mode_table_init();
// The output device from the plug flags (HDMI, the TV jacks, else the LCD).
void app_vout_device_update();
uint8_t app_get_rec_vout_mode();
uint8_t app_select_vout_mode(uint8_t req);
void app_vout_set_res_limit_flag(uint8_t mode);
// Configures the display when the mode, device, scan flag or TV kind changed; 0.
int app_set_vout_mode(uint8_t mode);
int app_vout_enable(uint32_t ch);
int app_vout_disable(uint32_t ch);
int app_vout_set_mirror();
int app_rec_update_windows();
int app_set_rec_windows();
int app_apply_video_resolution(uint32_t old_res, uint32_t new_res);
uint8_t app_get_play_vout_mode(uint32_t width, int progressive, uint32_t fps);
uint8_t app_get_vout_mode_720p();
int app_set_lcd_window_by_aspect(int aspect);
// The car recorder's output and jack plug messages 0x00120000 to 0x00120014; 0.
int rec_car_plug(uint32_t msg);

// Live-view window of a resolution: {x, y, w, h} of the first and second window; false when the
// resolution has no row.
struct app_win_rect {
  uint16_t x, y, w, h;
};
bool app_rec_window_row(uint32_t res, app_win_rect* first, app_win_rect* second);

// What the selection reaches outside the application, replaceable by tests.
struct app_vout_hooks_t {
  int (*config_vout)(uint32_t dev, uint32_t mode, uint32_t scan, uint32_t tv_kind);
  int (*fd_restart)();           // face detection after a plug
  int (*card_state_show)();      // the card state message
  int (*audio_output_select)();  // the audio output after a plug
};
extern app_vout_hooks_t app_vout_hooks;
