// The thumbnail browser's shared utilities: six tabs over the card's lists, pages of six
// thumbnails (three columns, two rows) read by walking the lists, the cursor, the tab bar, the
// frames and marks, the opening of the chosen entry in its player, and the plug messages the
// browsing applications share. Everything runs in the application task.
#pragma once
#include <array>
#include <cstdint>

inline constexpr int THUMB_TABS = 6;
inline constexpr int THUMB_PER_PAGE = 6;
inline constexpr int THUMB_NAME_UNITS = 64;

enum : int {
  THUMB_TAB_PLAYLIST = 0,
  THUMB_TAB_AUDIO = 1,
  THUMB_TAB_PHOTO = 2,
  THUMB_TAB_MOVIE = 3,
  THUMB_TAB_CHAPTER = 4,
  THUMB_TAB_MULTI = 5,
};
inline constexpr uint16_t THUMB_TAB_NONE = 0xFF;

// GUI objects of the browser.
enum : uint32_t {
  THUMB_OBJ_MSG = 0x39,
  THUMB_OBJ_TAB_BG = 0x3D,
  THUMB_OBJ_TAB_ICON = 0x3E,
  THUMB_OBJ_FRAME = 0x43,  // to 0x48
  THUMB_OBJ_MARK = 0x49,   // to 0x4E
  THUMB_OBJ_PAGE = 0x4F,
  THUMB_OBJ_TITLE = 0x51,
  THUMB_OBJ_PAGE_AREA = 0x52,
  THUMB_OBJ_INFO = 0x57,
  THUMB_OBJ_LOCK = 0x1A6,
};
// Frame colours (foreground, background).
inline constexpr uint32_t THUMB_COLOUR_PLAIN = 0x3C, THUMB_COLOUR_CURSOR = 10,
                          THUMB_COLOUR_ON_BAR = 0x1C;

struct THUMB_TAB {
  uint32_t id;
  uint32_t bitmap_normal, bitmap_current, bitmap_focus;
  uint32_t icon_object;
  uint8_t enabled, on_tab_bar, reload, vrtype;
  int32_t count, last_count;
  int32_t index;
  int32_t page_first, page_last, on_page, pages, page;
  int32_t first_frame, last_frame, frame, prev_frame;
  char16_t names[THUMB_PER_PAGE][THUMB_NAME_UNITS];
  uint32_t extra[THUMB_PER_PAGE];
  uint32_t ids[THUMB_PER_PAGE];
};

extern std::array<THUMB_TAB, THUMB_TABS> thumb_tabs;

// What the browsing and playing applications share besides the system's status record (the
// browser to return to is the status record's `browse_app`, the storage state its
// `boot_stage`: 2 idle after the card's scan, 1 busy, 0 none).
struct thumb_status_t {
  uint16_t thumb_tab;
  int8_t m_action, playlist_edit_action;
  uint8_t in_playback;
  uint8_t copy_request;
  uint8_t mirror_auto_on;
  uint8_t next_app_msg_flag;
  uint32_t next_app_msg;
  uint32_t pending_plug_msg;
  uint8_t jack_choice;
};
extern thumb_status_t thumb_status;

// The shared state of the browser: the tab-bar flag, the sound files' index and count.
struct thumb_shared_t {
  uint8_t on_bar;
  int32_t audio_index, audio_count;
};
extern thumb_shared_t thumb_shared;

// The pick list of the pick-up application (read only here).
struct thumb_pick_t {
  int32_t count;
  char16_t names[64][THUMB_NAME_UNITS];
};
extern thumb_pick_t thumb_pick;

// A usable card (active, formatted) and its storage idle.
bool thumb_card_usable();
bool thumb_storage_idle();

void thumb_reset();  // every tab record back to its build values (start-up and tests)
int thumb_tab_start(int tab);
int thumb_display_thumb_pic();
int thumb_action_check();
int thumb_on_up();
int thumb_on_down();
int thumb_on_left();
int thumb_on_right();
int thumb_page_calc();
int thumb_page_load();
int thumb_page_load_back();
int thumb_page_next();
int thumb_page_prev();
int thumb_select_cur();
int thumb_highlight_update();
int thumb_tab_bar_draw();
int thumb_tab_count(int tab);
int thumb_tab_title(int tab);
int thumb_edit_title();
int thumb_page_frames_draw();
int thumb_pick_marks_draw();
int thumb_open_selected();
int thumb_tabs_set_default();
int thumb_tabs_set_movie();
int thumb_tabs_set_chapter();
int thumb_get_nth_audio_file(char16_t* out, int n);
int thumb_get_cur_audio_file(char16_t* out);
int thumb_get_next_audio_file(char16_t* out);
int thumb_get_prev_audio_file(char16_t* out);
int thumb_set_cur_audio_index(int index);
int thumb_get_cur_audio_index();
int thumb_count_audio_files();
int thumb_delete_audio_file(const char16_t* path);
int thumb_file_read_only(const char16_t* path, int* flag);
// The plug messages 0x00120000 to 0x00120014 of the browser (application 32).
int thumb_plug_event(uint32_t msg);
struct APP_DESC;
// The USB cable plugged in while a browser shows: the USB mode preference picks the class
// application the browser switches to.
int thumb_usb_cable_in(APP_DESC& rec);

// The four-character playlist number of tab 4's title: the 8th to 5th code units before the end
// of the name; false (nothing written) for a name shorter than 8 units.
bool thumb_chapter_digits(const char16_t* name, char16_t out[5]);
// The page arithmetic alone: pages of a count.
constexpr int32_t thumb_pages_of(int32_t count) {
  return count <= 0 ? 0 : count / THUMB_PER_PAGE + (count % THUMB_PER_PAGE ? 1 : 0);
}

// What the utilities reach outside the browser, replaceable by tests: the list readers of the
// playlist tabs go through the wrappers.
struct thumb_hooks_t {
  int (*switch_to)(int app);  // the current application's switch operation
};
extern thumb_hooks_t thumb_hooks;

// The browser application (32), the video player (27), the image player (28), the boot splash
// (2) and the video-input screen (3): their records into the application table.
void app_thumb_install();
void pb_video_install();
void pb_image_install();
void app_splash_install();
void app_vio_install();

// The players' shared play state.
extern int32_t play_direction;    // 1 forward, 2 backward
extern int32_t play_pause_state;  // 0 playing, 1 paused, 2 stepping
extern int32_t play_speed;        // 1/256 units
extern uint32_t play_pos_s, play_total_s;
int pb_video_play_file(int mode);
int pb_video_prev_file();
int pb_video_next_file();
int pb_video_gui(int op);
int pb_video_stop_playback(int keep_open);
// The Menu's tabs under a movie player: playback, setup and encoder; the audio tab as it was.
void pb_video_menu_tabs();
int pb_image_show(int which);
int pb_image_on_play();
int pb_image_on_up();



