// The display manager's one state record, shared by its channel half (d1_display.cpp) and its
// windows and OSD-buffer half (d1_osd.cpp).
#pragma once
#include <cstdint>

#include "kernel.h"
#include "mw/display.h"

namespace d1 {

struct win_entry {
  d1_vout_key_t key;
  d1_rect_t rect;
};
struct win_table {
  uint32_t count;
  win_entry e[D1_WIN_MAX];
};
struct multiwin_entry {
  d1_vout_key_t key;
  uint32_t count;
  d1_rect_t rects[D1_SUBWIN_MAX];
};
struct multiwin_table {
  uint32_t count;
  multiwin_entry e[D1_WIN_MAX];
};

struct state {
  int16_t mtx;
  win_table win[2];
  multiwin_table multi;
  d1_vout_t ch[D1_CHANNELS];
  d1_osd_t osd[D1_CHANNELS];
  uint32_t double_buffer;
  uint32_t dual_output;
  uint32_t hdmi_checks;
  uint32_t created;
  const d1_listener_t* listeners[D1_LISTENERS];
};
extern state st;

// The display mutex around a block; never held across a driver call, a wait or a listener.
struct lock {
  lock() { loc_mtx(st.mtx); }
  ~lock() { unl_mtx(st.mtx); }
  lock(const lock&) = delete;
  lock& operator=(const lock&) = delete;
};

inline d1_vout_key_t key_of(const d1_vout_t& c) { return {c.device, c.mode, c.submode, c.flag}; }
inline bool interlaced(const d1_vout_t& c) { return c.scan != 2; }

// Interrupt-paced waits (video output interrupt, or frame events).
int32_t wait_vout(int32_t n, int32_t tmo);
int32_t wait_frames(int32_t n, int32_t tmo);
int32_t notify(uint32_t ch, uint32_t event, uint32_t phase);
void set_video_format(uint32_t ch, bool hide);

// d1_osd.cpp
void refresh(uint32_t ch);
void program_osd_window(uint32_t ch);
void program_full_video_window(uint32_t ch);
void reprogram_with_notify(uint32_t ch, bool notify_events);
int32_t set_window(d1_set_window_t* req);
int32_t remove_window(const d1_remove_window_t* req);
int32_t set_multi_window(d1_multi_window_t* req);
int32_t remove_multi_window(const d1_vout_key_t* key);
int32_t set_osd_size(uint32_t ch, const d1_size_t* size);
int32_t set_osd_size_entry(uint32_t ch, const d1_osd_size_req_t* req);
int32_t remove_osd_size_entry(uint32_t ch, const d1_vout_key_t* key);
int32_t get_osd_size(uint32_t ch, d1_size_t* out);
int32_t set_video_window(uint32_t ch, const d1_video_window_t* w);
int32_t reset_video_window(uint32_t ch);
int32_t clear_osd(uint32_t ch, uint32_t colour);
int32_t swap_osd(uint32_t ch);
int32_t set_palette(const vout_rgb* rgb, const uint8_t* alpha);
int32_t take_colour_table();

}  // namespace d1
