// The sound players: the music player (31) plays the AUDIO folder's files in the browser's list
// order with the lyrics of the ".lrc" file of the same name, the sound-recording player (29) the
// camera's sound list; both open a file paused, SET plays, show a background picture show, and
// handle the volume, what follows the end, delete and the HDMI output's sample rates.
#include "apps/pb_sound.h"

#include <cstring>

#include "appfw/amp_gfx.h"
#include "apps/app_dialog.h"
#include "apps/app_vout.h"
#include "apps/thumb.h"
#include "ff.h"
#include "ffuc.h"
#include "hmi.h"
#include "kernel.h"
#include "mw/mw.h"
#include "mw/player.h"
#include "mw/snddemux.h"
#include "printk.h"
#include "scm.h"
#include "sysmem.h"
#include "vireo/amp.h"
#include "vireo/amp_play.h"
#include "vireo/app_card.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "vireo/app_setting.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"
#include "vireo/app_widgets.h"

// ---- lyrics ----

namespace {
bool digit(uint8_t c) { return c >= '0' && c <= '9'; }
}  // namespace

// Looks at each '[' and takes it as a time stamp only in the exact form mm:ss.xx. After a rejected
// one the scan moves on by a single character, so a stamp that starts inside another tag is still
// found. Entries keep the order of the file and are not sorted. Once the table is full, later
// stamps are read over but not stored, and the return value counts the stored ones.
uint16_t pb_music_lyrics_parse(std::span<const uint8_t> text, std::span<pb_lyric_t> table) {
  uint16_t n = 0;
  const size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    if (text[i] != '[') {
      ++i;
      continue;
    }
    // mm:ss.xx with up to two digits in each field: valid only when eight characters were read.
    size_t at = i + 1;
    // Two slots per field, tens then units, with nd counting the digits read. Since a field takes
    // two digits at most, the length test of eight below can only pass when six digits and both
    // separators were read: "1:23.45" gives seven and is refused.
    int32_t d[6] = {};
    int nd[3] = {};
    auto field = [&](int f) {
      while (nd[f] < 2 && at < size && digit(text[at])) {
        d[f * 2 + nd[f]] = text[at] - '0';
        ++nd[f];
        ++at;
      }
    };
    field(0);
    const bool colon = at < size && text[at] == ':';
    if (colon) ++at;
    field(1);
    const bool dot = colon && at < size && text[at] == '.';
    if (dot) ++at;
    field(2);
    if (!colon || !dot || at - (i + 1) != 8) {
      i = i + 1;  // another tag, or a stamp of another length: skipped
      continue;
    }
    // Every digit carries its own weight in milliseconds. "[01:23.45]" gives the digits
    // 0,1,2,3,4,5 and so 60000 + 20000 + 3000 + 400 + 50 = 83450.
    const int32_t ms = d[0] * 600000 + d[1] * 60000 + d[2] * 10000 + d[3] * 1000 + d[4] * 100 +
                       d[5] * 10;
    while (at < size && text[at] != ']') ++at;
    if (at >= size) break;  // a stamp left open at the end of the file holds no line
    ++at;
    // The stored offset is the byte just after the ']', where pb_music_lyric_text starts to read.
    // The second test keeps n inside its 16 bits whatever the size of the table.
    if (n < table.size() && n < 0xFFFF) table[n++] = {ms, static_cast<uint32_t>(at)};
    i = at;
  }
  return n;
}

// Returns the first entry whose time has come and whose successor's has not; the last entry has no
// upper bound. With stamps at 1000 and 5000, position 4999 gives 0 and 5000 gives 1. Of two equal
// stamps in a row the second is chosen. An empty table or a position before the first stamp gives
// -1.
int32_t pb_music_lyric_line(std::span<const pb_lyric_t> table, int32_t pos_ms) {
  for (size_t k = 0; k < table.size(); ++k)
    if (table[k].time_ms <= pos_ms && (k + 1 == table.size() || table[k + 1].time_ms > pos_ms))
      return static_cast<int32_t>(k);
  return -1;
}

// Copies one lyric line, widening each byte to one 16-bit unit, up to the next '[', the end of the
// text or a full buffer. Control bytes below 0x20, line ends among them, and anything between '<'
// and '>' are dropped: "<b>Hi" followed by a line end comes out as "Hi". One unit is held back for
// the terminator, so the result is terminated unless `out` is empty.
uint32_t pb_music_lyric_text(std::span<const uint8_t> text, uint32_t offset,
                             std::span<char16_t> out) {
  if (out.empty()) return 0;
  uint32_t n = 0;
  bool tag = false;
  for (size_t i = offset; i < text.size() && text[i] != '[' && n + 1 < out.size(); ++i) {
    const uint8_t c = text[i];
    if (c == '<') tag = true;
    if (!tag && c >= 0x20) out[n++] = c;
    // The tag is closed only after the copy test, which keeps the '>' itself out of the text.
    if (c == '>') tag = false;
  }
  out[n] = 0;
  return n;
}

// ---- the players ----

namespace {

using u16 = char16_t;
// Lengths are counted in 16-bit units here, while the file-list calls are given the buffer size in
// bytes.
constexpr uint32_t N = THUMB_NAME_UNITS, NAME_BYTES = N * 2;
constexpr int APP_SOUND_REC = 29, APP_MUSIC = 31;
constexpr uint32_t VR_SOUND = 1, VR_IMAGE = 0;
// These bits live in the descriptor's app_flags and tell which dialog or job is under way; the G_
// bits below belong to gflags. G_MODAL is set while a dialog or a delete holds the keys, and
// on_message uses the F_ bits to find out which one it is.
enum : uint32_t { F_DEL_Q = 0x01, F_DELETING = 0x02, F_BG = 0x04, F_UNSUP = 0x08, F_NOTICE = 0x10 };
constexpr uint32_t G_FIRST = 0x2, G_MODAL = 0x40;
constexpr uint32_t OP_STOP = 0x130, OP_PLAY = 0x136, OP_PAUSE = 0x138;
constexpr uint32_t OBJ_MEDIA = 0x21, OBJ_ICON = 0x36, OBJ_TIME = 6, OBJ_INFO = 7, OBJ_NAME = 0x3B,
                   OBJ_VOL_BAR = 0x6D, OBJ_VOL_KNOB = 0x6E, OBJ_LYRIC = 0x6F, STR_LYRIC = 0x391;
constexpr uint32_t PREF_VOLUME = 0x4C, PREF_PLAY_OPTION = 0x5C, PREF_USB_MODE = 0x4E;
constexpr int ROM_DRIVE = 25;
// Indexed by the rotation that bg_show_next works out. The codes do not rise with the index (2
// gives 0x3000, 3 gives 0x2000), so they have to be looked up and not computed.
constexpr uint32_t ROT_CODE[4] = {0x0000, 0x1000, 0x3000, 0x2000};

// One state block serves both players, so only one of them can be in use at a time. The
// descriptors stay separate, and is_music selects the one that the helpers work on.
struct {
  APP_DESC music, rec;
  bool is_music;  // which of the two is running
  uint16_t lyric_count;
  int32_t msg_blink;
  // 0 until the first file is opened, then 1 for playing and 2 for paused. Stopping a file leaves
  // it alone, which is how step_file and end_of_file know whether the next file should play.
  int32_t play_state;
  // 1 when the length of the file is known and the progress bar can be drawn, 2 when it is not.
  int32_t time_mode;
  uint8_t* lyric_buf;
  int32_t lyric_size;
  u16 bg_image[N];
  u16 cur_audio[N];
  // The file the player was entered with; "play all" ends when the list comes round to it again.
  u16 start_audio[N];
  pb_lyric_t lyric_table[PB_LYRIC_MAX];
  // Index of the lyric line on the screen. 0xFFFF stands for none, because 0 is a real line.
  uint16_t lyric_shown;
  uint32_t info[GUI_MEDIA_INFO_WORDS];
  int32_t vol_step;  // the held volume key's step
} ps;

// The ready, busy and flag helpers all go through here, so is_music must be set before any of them
// is called; start_common does that first.
APP_DESC& me() { return ps.is_music ? ps.music : ps.rec; }
bool ready() { return me().gflags & APP_READY; }
bool busy() { return me().gflags & APP_BUSY; }
void set_busy(bool on) {
  if (on) me().gflags |= APP_BUSY;
  else me().gflags &= ~APP_BUSY;
}
bool flag(uint32_t f) { return me().app_flags & f; }
void set_flag(uint32_t f, bool on) {
  if (on) me().app_flags |= f;
  else me().app_flags &= ~f;
}

// Copies at most N - 1 units and always terminates. Both buffers have to be N units long, or the
// source terminated earlier.
void copy16(u16* dst, const u16* src) {
  uint32_t i = 0;
  for (; src[i] && i + 1 < N; ++i) dst[i] = src[i];
  dst[i] = 0;
}
bool same16(const u16* a, const u16* b) {
  for (uint32_t i = 0; i < N; ++i) {
    if (a[i] != b[i]) return false;
    if (!a[i]) return true;
  }
  return true;
}
// Keeps the low byte of each unit, for the log only. The buffer is static: the next call
// overwrites the text, so two results cannot be used in one printk.
const char* narrow(const u16* s) {
  static char out[N];
  uint32_t i = 0;
  for (; s[i] && i + 1 < N; ++i) out[i] = static_cast<char>(s[i]);
  out[i] = 0;
  return out;
}

uint32_t rate_of(const uint32_t* info) { return info[3]; }
bool hdmi_rate_ok(uint32_t rate) { return rate == 32000 || rate == 44100 || rate == 48000; }

// Goes back to the application that opened the player, or to the current browser when none is
// recorded.
void leave() {
  const int prev = me().previous > 0 ? me().previous : static_cast<int>(sys_status.browse_app);
  me().switch_op(prev);
}

// The list's current (0), next (1) or previous (2) file into `out`; 0 or -1.
int list_file(int which, u16* out) {
  // The two lists report success differently: the music list with exactly 0, the media-file layer
  // with any value that is not negative. Both are brought to 0 or -1 here. Asking for the next or
  // previous file also moves the list's cursor, on which end_of_file relies.
  if (ps.is_music) {
    const int rc = which == 1   ? thumb_get_next_audio_file(out)
                   : which == 2 ? thumb_get_prev_audio_file(out)
                                : thumb_get_cur_audio_file(out);
    return rc == 0 ? 0 : -1;
  }
  const int32_t rc = which == 1   ? AMP_dmf_get_next_file(VR_SOUND, out, NAME_BYTES)
                     : which == 2 ? AMP_dmf_get_prev_file(VR_SOUND, out, NAME_BYTES)
                                  : AMP_dmf_get_cur_file(VR_SOUND, out, NAME_BYTES);
  return rc < 0 ? -1 : 0;
}
int list_count() {
  if (ps.is_music) return thumb_count_audio_files();
  const int32_t n = AMP_dmf_get_total_fnum(VR_SOUND);
  return n > 0 ? n : 0;
}

// The file must give its media information, pass the PCM check and be of kind 3. On HDMI its
// sample rate must also be 32000, 44100 or 48000. `info` is overwritten on each try, so after a
// search it describes the last file tried.
bool playable(const u16* path, uint32_t* info) {
  if (AMP_get_media_info(path, info) < 0 || app_check_not_pcm(path) != 0 || info[0] != 3) return false;
  return app_vout.dev != VOUT_HDMI || hdmi_rate_ok(rate_of(info));
}

void speed_icon(int state) { gui_play_speed_icon_draw(1, state, 0x100); }

void time_refresh() {
  const int32_t ms = AMP_play_get_state();
  play_pos_s = ms > 0 ? static_cast<uint32_t>(ms) / 1000 : 0;
  gui_play_time_draw(static_cast<int32_t>(play_pos_s));
}

void gui_show() {
  for (uint32_t o : {OBJ_MEDIA, OBJ_ICON, OBJ_TIME, OBJ_INFO, OBJ_NAME}) AMP_gobj_show(o);
  AMP_gobj_update();
}

// ---- lyrics of the file playing ----

void lyric_tick(int32_t reason);

// The fields are reset even when the pool refuses the block, so a block is never released twice.
// With the count at 0, lyric_show does nothing.
void lyrics_free() {
  if (ps.lyric_buf && rel_mpl(HEAP_MPLID, ps.lyric_buf) != E_OK) printk("can not release memory");
  ps.lyric_buf = nullptr;
  ps.lyric_size = 0;
  ps.lyric_count = 0;
  ps.lyric_shown = 0xFFFF;
}

// Finds the lyrics by overwriting the last three characters of the path with "lrc", which presumes
// an extension of three letters: "SONG.MP3" becomes "SONG.lrc". The old lyrics are released first,
// so any failure leaves the player without lyrics, and the song still plays.
int pb_music_lyrics_load() {
  lyrics_free();
  u16 path[N];
  copy16(path, ps.cur_audio);
  uint32_t len = 0;
  while (path[len]) ++len;
  if (len < 3) return -1;
  path[len - 3] = u'l', path[len - 2] = u'r', path[len - 1] = u'c';
  // The path and the mode string are 16-bit text handed over through char pointers. The scope has
  // to be open around the file calls so that they read them as such.
  const ffuc_scope wide(FFUC_ALWAYS);
  FF_STAT st{};
  if (ff_fstat(reinterpret_cast<const char*>(path), &st) != 0 || st.size == 0) {
    printk("audio file not exist");
    return -1;
  }
  // The whole file is read at once: a file beyond the cap would take the pool from the players.
  if (st.size > static_cast<uint64_t>(PB_LYRIC_FILE_MAX)) {
    printk("lyrics file too large (%u bytes)", static_cast<unsigned>(st.size));
    return -1;
  }
  FF_FILE* f = ff_fopen(reinterpret_cast<const char*>(path), reinterpret_cast<const char*>(u"r"));
  if (!f) {
    printk("audio file fopen err");
    return -1;
  }
  VP blk = nullptr;
  if (pget_mpl(HEAP_MPLID, static_cast<UINT>(st.size), &blk) != E_OK || !blk) {
    printk("No more memory");
    ff_fclose(f);
    return -1;
  }
  ps.lyric_buf = static_cast<uint8_t*>(blk);
  // The size kept is the number of bytes really read, so a short read shortens the text to be
  // parsed. A size of 0 is passed over by the parser, and pb_music_play_file then releases the
  // block.
  ps.lyric_size = static_cast<int32_t>(ff_fread(ps.lyric_buf, 1, static_cast<uint32_t>(st.size), f));
  ff_fclose(f);
  return 0;
}

void pb_music_lyrics_parse() {
  ps.lyric_count = 0;
  if (!ps.lyric_buf || ps.lyric_size <= 0) return;
  ps.lyric_count = pb_music_lyrics_parse(
      std::span<const uint8_t>(ps.lyric_buf, static_cast<size_t>(ps.lyric_size)), ps.lyric_table);
}

// Called at each tick but draws only when the line changes. The table holds offsets into lyric_buf
// and not text, so the buffer must stay allocated for as long as lyric_count is not 0.
void lyric_show(int32_t pos_ms) {
  if (!ps.lyric_count) return;
  const int32_t line =
      pb_music_lyric_line(std::span<const pb_lyric_t>(ps.lyric_table, ps.lyric_count), pos_ms);
  if (line < 0 || static_cast<uint16_t>(line) == ps.lyric_shown) return;
  u16 text[PB_LYRIC_UNITS];
  pb_music_lyric_text(std::span<const uint8_t>(ps.lyric_buf, static_cast<size_t>(ps.lyric_size)),
                      ps.lyric_table[line].offset, text);
  AMP_gobj_set_str_text(0, STR_LYRIC, text);
  AMP_gobj_set_str(OBJ_LYRIC, STR_LYRIC);
  AMP_gobj_show(OBJ_LYRIC);
  AMP_gobj_update();
  ps.lyric_shown = static_cast<uint16_t>(line);
  printk("lyric %d: %s", static_cast<int>(line), narrow(text));
}

void lyric_tick(int32_t reason) {
  // While a child is open above the player nothing is drawn, so the tick does not paint over its
  // screen.
  if (reason != APP_TIMER_TICK || me().child) return;
  const int32_t ms = AMP_play_get_state();
  const int32_t pos = ms > 0 ? ms : 0;
  play_pos_s = static_cast<uint32_t>(pos) / 1000;
  gui_play_time_draw(static_cast<int32_t>(play_pos_s));
  if (ps.time_mode == 1 && play_total_s > 0) {
    // Milliseconds / 10 / seconds gives percent without a large product: 45000 ms of 180 s is 4500
    // / 180 = 25. The total was cut to whole seconds, so a file of 1999 ms counts as 1 s and would
    // reach 199, hence the cap at 100.
    const uint32_t percent = static_cast<uint32_t>(pos) / 10 / play_total_s;
    gui_process_bar_draw(0, static_cast<int>(percent > 100 ? 100 : percent), 1);
  }
  AMP_gobj_update();
  lyric_show(pos);
}

// ---- background picture show ----

void bg_tick(int32_t reason);

// Steps the picture list forward and opens what it finds. Only the music player turns pictures:
// orientation 6 uses code 0x1000, 3 uses 0x3000 and 8 uses 0x2000, while any other value, or
// information that cannot be read, leaves the picture as it is.
void bg_show_next() {
  u16 f[N];
  if (AMP_dmf_get_next_file(VR_IMAGE, f, NAME_BYTES) < 0) return;
  uint32_t rot = 0;
  if (ps.is_music) {
    uint32_t info[GUI_MEDIA_INFO_WORDS] = {};
    uint8_t orientation = 0;
    if (AMP_get_media_info(f, info) >= 0)
      std::memcpy(&orientation, reinterpret_cast<const uint8_t*>(info) + 20, 1);
    rot = orientation == 6 ? 1 : orientation == 3 ? 2 : orientation == 8 ? 3 : 0;
  }
  AMP_play_open(f, ROT_CODE[rot] | 100);
}

void bg_tick(int32_t reason) {
  if (reason == APP_TIMER_TICK && flag(F_BG)) bg_show_next();
}

// Without a picture in the list a single logo from the ROM drive is shown. F_BG then stays clear
// and no timer runs, so bg_stop has nothing to restore. The letter Z is replaced when the drive
// table names another one.
void bg_start() {
  if (AMP_dmf_get_total_fnum(VR_IMAGE) <= 0) {
    u16 logo[16] = u"Z:\\logo.jpg";
    SCM_DRIVE_ENTRY e{};
    if (scm_get_drive_entry(ROM_DRIVE, &e) == 0 && e.letter) logo[0] = static_cast<u16>(e.letter);
    AMP_play_open(logo, 0);
    return;
  }
  // Remembered so that bg_stop can put the recorder's picture list back where the user left it;
  // the show moves the cursor with every picture.
  AMP_dmf_get_cur_file(VR_IMAGE, ps.bg_image, NAME_BYTES);
  u16 f[N];
  // bg_show_next steps forward before it opens, so the cursor is set to the first picture and then
  // moved back by one.
  AMP_dmf_get_first_file(VR_IMAGE, f, NAME_BYTES);
  AMP_dmf_get_prev_file(VR_IMAGE, f, NAME_BYTES);
  set_flag(F_BG, true);
  AMP_play_photo_set_effect(0xFF, 1000);
  bg_show_next();
  app_timer_register(TIMER_5S, bg_tick);
}

void bg_stop() {
  app_timer_unregister(TIMER_5S, bg_tick);
  if (!flag(F_BG)) return;
  set_flag(F_BG, false);
  AMP_play_photo_set_effect(-1, -1);
  if (!ps.is_music && ps.bg_image[0]) AMP_dmf_set_cur_file(VR_IMAGE, ps.bg_image);
}

// ---- files ----

void volume_hide_tick(int32_t reason);
void volume_repeat_tick(int32_t reason);

}  // namespace

// The tick must be unregistered before the lyrics are released, since it reads their buffer.
// play_state is kept on purpose, for the callers that resume with another file.
int pb_music_stop_file() {
  set_busy(false);
  app_timer_unregister(TIMER_4HZ, lyric_tick);
  AMP_play_ctrl(OP_STOP, 1);
  lyrics_free();
  AMP_gobj_hide(OBJ_LYRIC);
  gui_play_time_draw(0);
  AMP_gobj_update();
  return 0;
}

// Opens the current (0), next (1) or previous (2) file paused; starting it is left to play_on. A
// file that cannot be played is skipped, backwards for 2 and forwards otherwise. When none can be
// played the player is left and -1 returned, so a caller must not start playback after that.
int pb_music_play_file(int which) {
  u16 f[N];
  bool ok = list_file(which, f) == 0 && playable(f, ps.info);
  if (!ok) {
    const int total = list_count();
    const int dir = which == 2 ? 2 : 1;
    // The first file has already been tried, so counting starts at 2: a list of five gets four
    // more tries. The limit is tested after a try, so even a list of one is tried once more.
    for (int count = 2;; ++count) {
      ok = list_file(dir, f) == 0 && playable(f, ps.info);
      if (ok) break;
      if (count >= total) {
        printk("No valid files.");
        set_busy(false);
        me().gflags |= APP_READY;
        leave();
        return -1;
      }
    }
  }
  copy16(ps.cur_audio, f);
  if (!ps.is_music) printk("Start playing %s", narrow(f));
  // A length of 0 or 1 ms means unknown: the total is drawn as -1 and time_mode 2 keeps the
  // progress bar off.
  const uint32_t ms = ps.info[6];
  ps.time_mode = ms <= 1 ? 2 : 1;
  play_total_s = ms <= 1 ? 0 : ms / 1000;
  gui_media_info_draw(ms <= 1 ? -1 : static_cast<int32_t>(play_total_s));
  play_pos_s = 0;
  if (ps.is_music) {
    pb_music_lyrics_load();
    pb_music_lyrics_parse();
    if (!ps.lyric_count) lyrics_free();
  }
  AMP_play_open(ps.cur_audio, 1);
  speed_icon(1);
  time_refresh();
  if (app_cur_id == me().id) gui_show();
  // Only the very first open sets the paused state. A 1 left from the previous file survives and
  // makes end_of_file go on playing.
  if (ps.play_state == 0) ps.play_state = 2;
  return 0;
}

namespace {

void play_on() {
  app_timer_register(TIMER_4HZ, lyric_tick);
  set_busy(true);
  AMP_play_ctrl(OP_PLAY, 0);
  speed_icon(0);
  ps.play_state = 1;
}
void pause_now() {
  app_timer_unregister(TIMER_4HZ, lyric_tick);
  AMP_play_ctrl(OP_PAUSE, 0);
  speed_icon(1);
  ps.play_state = 2;
  set_busy(false);
}

// The state is read before the stop and the new file is started only if the old one was playing,
// so stepping while paused stays paused.
void step_file(int which) {
  const bool was_playing = ps.play_state == 1;
  pb_music_stop_file();
  if (pb_music_play_file(which) == 0 && was_playing) play_on();
}

// Chooses what follows by the play option: 0 leaves, 1 plays the list once round, 2 repeats the
// file and 3 goes on to the next without end. play_state is still 1 here if the file was playing,
// and the last line uses it to start the file opened above.
void end_of_file() {
  app_timer_unregister(TIMER_4HZ, lyric_tick);
  pb_music_stop_file();
  switch (user_pref.u8(PREF_PLAY_OPTION)) {
    case 0:
      set_busy(false);
      ps.play_state = 2;
      leave();
      return;
    case 1: {
      u16 f[N];
      // The cursor is moved first and then compared. Entered at B in the list A, B, C, the player
      // goes on to C and A; when B comes up again it steps back to A and leaves. Otherwise
      // play_file(0) opens the file the cursor is now on.
      list_file(1, f);
      if (same16(f, ps.start_audio)) {
        list_file(2, f);
        set_busy(false);
        ps.play_state = 2;
        leave();
        return;
      }
      if (pb_music_play_file(0) < 0) return;
      break;
    }
    case 2:
      if (pb_music_play_file(0) < 0) return;
      break;
    case 3:
      if (pb_music_play_file(1) < 0) return;
      break;
    default: break;
  }
  if (ps.play_state == 1 && ready()) play_on();
}

// ---- volume ----

void volume_step() {
  // The volume runs from 0 to 0x40 (64) and is clamped before it is stored, so 62 with a step of 4
  // ends at 64 and the 8-bit preference never wraps.
  int v = user_pref.u8(PREF_VOLUME) + ps.vol_step;
  if (v > 0x40) v = 0x40;
  if (v < 0) v = 0;
  user_pref.set8(PREF_VOLUME, static_cast<uint8_t>(v));
  app_set_volume(v);
  if (!ps.is_music) return;
  app_pbar_set_knob_pos(v, 0x40);
  gui_volume_bar_show();
}
void volume_repeat_tick(int32_t reason) {
  if (reason == APP_TIMER_TICK) volume_step();
}
void volume_hide_tick(int32_t reason) {
  if (reason != APP_TIMER_TICK) return;
  AMP_gobj_hide(OBJ_VOL_BAR);
  AMP_gobj_hide(OBJ_VOL_KNOB);
  AMP_gobj_update();
  app_timer_unregister(TIMER_5S, volume_hide_tick);
}
// A press changes the volume once. In the music player it also starts the repeat at 2 Hz, for
// which vol_step is kept, as the timer passes only a reason. A pending hide is cancelled so that
// the bar does not vanish while the key is held; volume_release arms it again.
void volume_key(bool up) {
  ps.vol_step = ps.is_music ? (up ? 4 : -4) : (up ? 2 : -2);
  volume_step();
  if (!ps.is_music) return;
  app_timer_unregister(TIMER_5S, volume_hide_tick);
  app_timer_register(TIMER_2HZ, volume_repeat_tick);
}
void volume_release() {
  if (!ps.is_music) return;
  app_timer_unregister(TIMER_2HZ, volume_repeat_tick);
  app_timer_register(TIMER_5S, volume_hide_tick);
}

// ---- delete and notices ----

gui_dialog_t& del_q();
gui_dialog_t& notice();
gui_dialog_t& unsupported();
void busy_step(int32_t) { gui_busy_box_step(); }

int reopen_paused() {
  set_busy(false);
  ps.play_state = 2;
  return pb_music_play_file(0);
}

// The file is stopped before anything else, so the player no longer has it open when it is
// deleted. A read-only file ends in a notice, whose OK opens the file again.
int delete_yes() {
  set_flag(F_DEL_Q, false);
  pb_music_stop_file();
  int ro = 0;
  if (ps.is_music) {
    thumb_file_read_only(ps.cur_audio, &ro);
  } else {
    uint32_t mode = 0;
    AMP_dmf_get_file_mode(VR_SOUND, ps.cur_audio, &mode);
    ro = mode & 1;
  }
  if (ro) {
    notice().title = "The file is Read-only!";
    set_flag(F_NOTICE, true);
    return gui_dialog_show(&notice());
  }
  // Set before the delete starts, because on_message accepts the result messages 0x40060000 and
  // 0x40060001 only while this flag is on. They lead to delete_ended.
  set_flag(F_DELETING, true);
  set_busy(true);
  gui_busy_box_start("Deleting 1 of 1", 9);
  app_timer_register(TIMER_4HZ, busy_step);
  if (ps.is_music) {
    if (thumb_delete_audio_file(ps.cur_audio) < 0) hmi_snd_msg(0x40060001);
  } else {
    hmi_snd_msg(AMP_dmf_del_file(VR_SOUND, ps.cur_audio) < 0 ? 0x40060001 : 0x40060000);
  }
  return 0;
}
int delete_no() {
  set_flag(F_DEL_Q, false);
  me().gflags &= ~G_MODAL;
  // delete_key pauses the player without changing play_state, so a 1 here means the song was
  // playing when the question came up, and it goes on.
  if (ps.play_state == 1) play_on();
  return 0;
}
int notice_ok() {
  set_flag(F_NOTICE, false);
  me().gflags &= ~G_MODAL;
  const bool ro = std::strcmp(notice().title, "The file is Read-only!") == 0;
  notice().title = "Delete failed!";
  if (ro) reopen_paused();
  return reopen_paused();
}
int unsupported_ok() {
  set_flag(F_UNSUP, false);
  me().gflags &= ~G_MODAL;
  leave();
  return 0;
}

gui_dialog_t& del_q() {
  static gui_dialog_t d{2, "Delete this file?", 0, 2, 2,
                        {{"Yes", delete_yes}, {nullptr, nullptr}, {"No", delete_no}}};
  return d;
}
// The dialog is a static object that keeps its title between uses, so the title has to be set
// before each showing.
gui_dialog_t& notice() {
  static gui_dialog_t d{1, "Delete failed!", 0, 2, 2, {{nullptr, nullptr}, {nullptr, nullptr}, {"OK", notice_ok}}};
  return d;
}
gui_dialog_t& unsupported() {
  static gui_dialog_t d{1, "Audio stream not supported.", 0, 2, 2,
                        {{nullptr, nullptr}, {nullptr, nullptr}, {"OK", unsupported_ok}}};
  return d;
}

void delete_key() {
  if (me().child) return;
  if (sys_status.card_wp) {
    gui_status_msg_show(3, 1);
    return;
  }
  if (ps.play_state == 1) {
    app_timer_unregister(TIMER_4HZ, lyric_tick);
    AMP_play_ctrl(OP_PAUSE, 0);
    speed_icon(1);
    set_busy(false);
  }
  if (me().gflags & G_MODAL) return;
  me().gflags |= G_MODAL;
  set_flag(F_DEL_Q, true);
  // Puts the selection on the third button, "No", each time, so that a quick OK does not delete.
  del_q().sel = 2;
  gui_dialog_show(&del_q());
}

// Success ends the modal state and opens the file the list now stands on, paused, or leaves when
// the list is empty. After a failure G_MODAL stays set, because the notice takes over the keys.
void delete_ended(bool ok) {
  app_timer_unregister(TIMER_4HZ, busy_step);
  gui_busy_box_stop();
  set_flag(F_DELETING, false);
  set_busy(false);
  if (!ok) {
    set_flag(F_NOTICE, true);
    notice().title = "Delete failed!";
    gui_dialog_show(&notice());
    return;
  }
  me().gflags &= ~G_MODAL;
  if (list_count() <= 0) {
    leave();
    return;
  }
  if (ps.is_music) thumb_shared.audio_count = list_count();
  ps.play_state = 2;
  pb_music_play_file(0);
}

// ---- outputs ----

void output_mode() {
  app_set_vout_mode(app_get_vout_mode_720p());
}

// A rate HDMI cannot carry, such as 22050, pauses the file and shows a dialog whose OK leaves the
// player. Run after the first open and after HDMI is plugged in; the F_UNSUP test stops a second
// dialog from being opened over the first.
void hdmi_check() {
  if (flag(F_UNSUP)) return;
  if (app_vout.dev != VOUT_HDMI || hdmi_rate_ok(rate_of(ps.info))) return;
  if (ps.play_state == 1) pause_now();
  set_flag(F_UNSUP, true);
  me().gflags |= G_MODAL;
  gui_dialog_show(&unsupported());
}

int plug_event(uint32_t msg) {
  switch (msg) {
    case 0x0012000A:
      AMP_display_set_mirror(0);
      app_vout_device_update();
      output_mode();
      app_audio_output_select();
      hdmi_check();
      return 0;
    case 0x0012000B:
      // With the HDMI cable gone the question has no meaning any more: the dialog is closed and
      // the player left at once, without switching the outputs here.
      if (flag(F_UNSUP)) {
        pb_music_stop_file();
        set_flag(F_UNSUP, false);
        me().gflags &= ~G_MODAL;
        gui_dialog_hide();
        printk("=====> Removed HDMI before press ok. Switch back to thumbnail lists");
        leave();
        return 0;
      }
      app_vout_device_update();
      output_mode();
      app_audio_output_select();
      return 0;
    case 0x0012000C:
    case 0x0012000E: AMP_display_set_mirror(0); [[fallthrough]];
    case 0x0012000D:
    case 0x0012000F:
      app_vout_device_update();
      output_mode();
      return 0;
    default: return thumb_plug_event(msg);
  }
}

void card_leaves() {
  set_busy(false);
  pb_music_stop_file();
  leave();
}

// Messages pass through up to three stages. While a file is being deleted only its result and the
// card messages get through. Otherwise an open dialog is offered the message first, and 0 from it
// means that it was used. What remains reaches the switch below.
int on_message(uint32_t msg, uint32_t, uint32_t) {
  if (!(me().gflags & APP_STARTED)) {
    printk("Sound Player handles message for other application!");
    return -1;
  }
  if (flag(F_DELETING)) {
    switch (msg) {
      case 0x40060000: delete_ended(true); return 0;
      case 0x40060001: delete_ended(false); return 0;
      case 0xF0020001: break;
      // These card messages end the busy box here and then go on to the switch, which leaves the
      // player.
      case 0xF0010001:
      case 0xF0020004:
        app_timer_unregister(TIMER_4HZ, busy_step);
        gui_busy_box_stop();
        set_flag(F_DELETING, false);
        me().gflags &= ~G_MODAL;
        break;
      default: return 0;
    }
  } else if (me().gflags & G_MODAL) {
    gui_dialog_t* d = flag(F_NOTICE) ? &notice() : flag(F_UNSUP) ? &unsupported()
                      : flag(F_DEL_Q) ? &del_q() : nullptr;
    if (d && gui_dialog_on_key(d, msg) == 0) return 0;
  }
  switch (msg) {
    case 7:
      if (ready()) return 0;
      if (!ps.is_music) {
        AMP_display_set_mirror(0);
        me().gflags |= APP_READY | APP_BUSY;
      } else {
        me().gflags |= APP_READY;
        thumb_shared.audio_count = thumb_count_audio_files();
      }
      output_mode();
      // Taken before pb_music_play_file, which may skip files and move the cursor.
      list_file(0, ps.start_audio);
      if (pb_music_play_file(0) == 0) {
        bg_start();
        if (!ps.is_music) {
          set_busy(false);
          ps.play_state = 2;
        }
        hdmi_check();
      } else if (!ps.is_music) {
        set_busy(false);
        AMP_gobj_hide(OBJ_MEDIA);
      }
      return 0;
    case 0xFFFE0000:
    case 0xFFFE0001:
      if (ready()) step_file(msg == 0xFFFE0000 ? 2 : 1);
      return 0;
    case 0xFFFE0003:
      if (!ready()) return 0;
      // The same key starts the song again in the music player only; in the recording player it
      // just pauses.
      if (ps.play_state == 1) {
        pause_now();
        app_do_blocked();
      } else if (ps.is_music) {
        play_on();
      }
      return 0;
    case 0xFFFE0008:
    case 0xFFFE0009:
      if (ready()) volume_key(msg == 0xFFFE0008);
      return 0;
    case 0xFFFEA008:
    case 0xFFFEA009: volume_release(); return 0;
    case 0xFFFE0010:
      if (ready()) me().switch_op(4);
      return 0;
    case 0xFFFE0011:
      if (!ready()) return 0;
      // While a file plays this key stops it and leaves the player; when paused it starts it.
      if (ps.play_state == 1) {
        pb_music_stop_file();
        leave();
      } else {
        play_on();
      }
      return 0;
    case 0xFFFE001C: app_osd_mode_cycle(); return 0;
    case 0xFFFE0026:
      if (ready()) delete_key();
      return 0;
    case 0x00030001:
      if (!ready() || !app_switch_ready()) return 0;
      switch (user_pref.u8(PREF_USB_MODE)) {
        case 0:
        case 3:
          me().switch_op(APP_MSC);
          sys_status.boot_stage = 1;
          break;
        case 1: me().switch_op(47); break;
        case 2: me().switch_op(APP_USB_IMAGE); break;
        default: break;
      }
      return 0;
    // A file whose decode stops with an error ends as a file played to its end would.
    case 0x40040001:
    case 0x4004000D: end_of_file(); return 0;
    case 0x40040003:
      if (ps.play_state == 1) app_timer_register(TIMER_4HZ, lyric_tick);
      return 0;
    case 0x40040004: app_timer_unregister(TIMER_4HZ, lyric_tick); return 0;
    case 0x4006000E:
      sys_status.boot_stage = 2;
      gui_status_msg_hide();
      return 0;
    case 0xF0010001:
      app_card_removed_while_busy();
      card_leaves();
      return 0;
    case 0xF0020001:
      if (busy()) {
        set_busy(false);
        me().switch_op(static_cast<int>(sys_status.browse_app));
      }
      return 0;
    case 0xF0020003:
    case 0xF0020004: card_leaves(); return 0;
    default:
      // An output plugged before the player is ready is noted in thumb_status instead of being
      // handled at once.
      if (msg >= 0x00120000 && msg <= 0x00120014) {
        if (ready()) return plug_event(msg);
        thumb_status.pending_plug_msg = msg;
      }
      return 0;
  }
}

void gui_reset() {
  AMP_gobj_set_bmp(OBJ_MEDIA, 0xE9);
  speed_icon(1);
  play_total_s = 0;
  gui_media_info_draw(0);
  gui_play_time_draw(0);
}

// The first start configures the player and draws an empty screen; the file itself is opened
// later, by message 7. A start with APP_STARTED already set only brings back the picture show and
// the display.
int start_common(bool music) {
  ps.is_music = music;
  APP_DESC& r = me();
  r.gflags |= G_FIRST;
  if (!(r.gflags & APP_STARTED)) {
    r.gflags |= APP_STARTED;
    thumb_status.in_playback = 1;
    if (music) AMP_display_set_mirror(0);
    AMP_config(STM_PLAY, STM_PHOTO_PLYR | STM_SOUND_PLYR);
    ps.play_state = 0;
    ps.lyric_shown = 0xFFFF;
    gui_reset();
  } else {
    bg_start();
    gui_show();
  }
  return 0;
}
int start_music() { return start_common(true); }
int start_rec() { return start_common(false); }

int stop_common() {
  AMP_gobj_hide_all();
  app_timer_unregister(TIMER_2HZ, volume_repeat_tick);
  app_timer_unregister(TIMER_5S, volume_hide_tick);
  bg_stop();
  // With APP_READY still set the file stays open and just the display, the volume timers and the
  // picture show end. Without it the file is stopped, and dialogs and delete flags are cleared for
  // the next start.
  if (!ready()) {
    thumb_status.in_playback = 0;
    AMP_gobj_update();
    pb_music_stop_file();
    me().gflags &= ~G_MODAL;
    set_flag(F_DEL_Q | F_DELETING, false);
    app_timer_unregister(TIMER_4HZ, busy_step);
    gui_dialog_hide();
  }
  AMP_gobj_update();
  return 0;
}

// The sound-file demuxer into the format module and the sound player, once.
void sound_demux_add() {
  // The search makes a repeated install harmless, since a format already in the table is not
  // registered again. The id returned by the registration is what ties the format to the sound
  // player.
  for (int32_t i = 0; i < mw_ctx.format_count && i < MW_FORMAT_MAX; ++i)
    if (mw_ctx.formats[i] == &fmt_snddemux) return;
  if (!mw_ctx.player_fw) return;
  int32_t id = 0;
  if (AMP_format_cmd(FMT_REGISTER, reinterpret_cast<uintptr_t>(&fmt_snddemux),
                     reinterpret_cast<uintptr_t>(&id)) != 0)
    return;
  AMP_player_cmd(PLYR_ADD_FORMAT, static_cast<uintptr_t>(mw_impl_ids[AMP_ROW_PLAYER_SOUND]),
                 static_cast<uintptr_t>(id));
}

}  // namespace

pb_sound_view_t pb_sound_view() {
  return {ps.play_state, ps.lyric_count, ps.lyric_shown, ps.cur_audio};
}

// Clearing the block also clears the flags of both descriptors. app_table keeps pointers into
// `ps`, so the block must live as long as the program.
void pb_sound_install() {
  ps = {};
  ps.lyric_shown = 0xFFFF;
  ps.music = APP_DESC{APP_MUSIC, 1, 0, 0, 0, 0, 0, on_message, app_switch, start_music, stop_common};
  ps.rec = APP_DESC{APP_SOUND_REC, 1, 0, 0, 0, 0, 0, on_message, app_switch, start_rec, stop_common};
  app_table[APP_MUSIC] = &ps.music;
  app_table[APP_SOUND_REC] = &ps.rec;
  sound_demux_add();
}
