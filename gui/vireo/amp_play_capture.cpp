// Captures from playback: the photo player's or the paused video player's picture handed to the
// playback-capture pipe, which has the DSP code it and the still writer save it; the application
// waits, in board time and for a bounded while, for the pipe to be idle again.
#include "vireo/amp_play_capture.h"

#include <cstring>

#include "mw/format.h"
#include "mw/mw.h"
#include "mw/player.h"
#include "mw/rec_picmux.h"
#include "printk.h"
#include "system.h"
#include "vireo/amp_play.h"

namespace {

enum : int { ROW_PLAYER_VIDEO = 38, ROW_PLAYER_PHOTO = 39 };

// Player words.
constexpr uint32_t PHOTO_CAPTURE_ENTER = 0xC0000220;
constexpr uint32_t PHOTO_CAPTURE_LEAVE = 0xC0000221;
constexpr uint32_t PHOTO_CAPTURE_SETTINGS = 0xC0000222;
constexpr uint32_t VIDEO_PAUSED = 0xC0000203;
constexpr uint32_t VIDEO_NAME = 0xC000021F;
constexpr uint32_t VIDEO_CAPTURE_PREPARE = 0xC000020A;
constexpr uint32_t IMG_CAPTURE_PREPARE = 0xB6000903;
constexpr uint32_t PBCAP_TO_CAPTURE = MW_REC_TO_STILL_CAPTURE | MW_REC_OPT_WAIT;  // 0xBA011105

constexpr uint32_t PAUSE_POLLS = 100;
constexpr uint32_t PAUSE_POLL_MS = 10;
constexpr uint32_t PREPARE_MS = 17;
constexpr uint16_t THUMB_W = 160, THUMB_H = 120;
// The letterbox of the thumbnail: black.
constexpr uint8_t BAR_Y = 0, BAR_C = 0x80;
constexpr uint32_t CAPTURE_WORD = 3;

int32_t pipe() { return mw_impl_ids[MW_ROW_REC_PBCAP_PIPE]; }
int32_t rec(uint32_t cmd, uintptr_t arg) {
  return AMP_recorder_cmd(cmd, static_cast<uintptr_t>(pipe()), arg);
}
int32_t player(int row, uint32_t word, uintptr_t arg = 0) {
  return AMP_player_cmd(word, static_cast<uintptr_t>(mw_impl_ids[row]), arg);
}

// The capture record of a picture of w x h: room for its JPEG and the thumbnail's in the buffer.
rec_pbcap_rec_t capture_record(uint16_t w, uint16_t h, uint16_t tw, uint16_t th) {
  rec_pbcap_rec_t r{};
  r.pic_w = w;
  r.pic_h = h;
  r.word = CAPTURE_WORD;
  r.thumb_w = tw;
  r.thumb_h = th;
  r.options[0] = BAR_Y;
  r.options[1] = r.options[2] = BAR_C;
  r.largest_bits = (uint32_t{w} * h * 2 + uint32_t{tw} * th * 2 + 0x40000 + 0xFFF) & ~0xFFFu;
  return r;
}

void set_file(const char16_t* ext) {
  uint16_t e[5] = {};
  for (int i = 0; i < 4 && ext[i]; ++i) e[i] = ext[i];
  const rec_file_format_arg f{PBCAP_FILE_KIND,
                              static_cast<uint32_t>(mw_impl_ids[MW_ROW_FORMAT_EXIF]), 0, e};
  rec(MW_REC_SET_FILE_FORMAT, reinterpret_cast<uintptr_t>(&f));
}

// The capture asked for and waited for: the pipe polled until it is idle again, then how it
// ended. A pipe still capturing after the bound is reported as a failure.
int32_t run_capture(const rec_pbcap_rec_t& r) {
  rec(MW_REC_SET_PBCAPTURE_CONFIG, reinterpret_cast<uintptr_t>(&r));
  rec(PBCAP_TO_CAPTURE, 0);
  for (uint32_t n = 0;; ++n) {
    if (rec(MW_REC_GET_STATE, 0) == REC_ST_IDLE) break;
    if (n >= AMP_CAPTURE_POLLS) {
      printk("AMP_play_capture: the capture pipe did not come back to idle");
      return -1;
    }
    dly_tsk(AMP_CAPTURE_POLL_MS);
  }
  return mw_pbcap_last_result(pipe()) == 0 ? 0 : -1;
}

bool ext_is(const char16_t* name, const char16_t* ext) {
  const char16_t* dot = nullptr;
  for (const char16_t* p = name; *p; ++p)
    if (*p == u'.') dot = p;
  if (!dot) return false;
  size_t i = 0;
  for (; ext[i] && dot[1 + i]; ++i) {
    char16_t a = dot[1 + i];
    if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - u'a' + u'A');
    if (a != ext[i]) return false;
  }
  return !ext[i] && !dot[1 + i];
}

}  // namespace

int32_t AMP_play_capture_photo() {
  if (player(ROW_PLAYER_PHOTO, PHOTO_CAPTURE_ENTER) < 0) return -1;
  plyr_photo_capture_t set{};
  player(ROW_PLAYER_PHOTO, PHOTO_CAPTURE_SETTINGS, reinterpret_cast<uintptr_t>(&set));
  rec(MW_REC_SET_PBCAPTURE_SOURCE, PBCAP_SOURCE_PHOTO);
  set_file(u"JPG");
  rec_pbcap_rec_t r = capture_record(static_cast<uint16_t>(set.width),
                                     static_cast<uint16_t>(set.height), THUMB_W, THUMB_H);
  r.options[0] = set.bar_y_val;
  r.options[1] = set.bar_cb;
  r.options[2] = set.bar_cr;
  const int32_t rc = run_capture(r);
  player(ROW_PLAYER_PHOTO, PHOTO_CAPTURE_LEAVE);
  return rc;
}

int32_t AMP_play_capture_video(uint32_t kind) {
  bool paused = false;
  for (uint32_t n = 0; n < PAUSE_POLLS && !paused; ++n) {
    paused = player(ROW_PLAYER_VIDEO, VIDEO_PAUSED) == 1;
    if (!paused) dly_tsk(PAUSE_POLL_MS);
  }
  if (!paused) {
    printk("Player is not in video paused state");
    return -1;
  }
  char16_t name[64] = {};
  player(ROW_PLAYER_VIDEO, VIDEO_NAME, reinterpret_cast<uintptr_t>(name));
  name[63] = 0;
  uint32_t info[FMT_MEDIA_INFO_WORDS] = {};
  if (AMP_get_media_info(name, info) < 0) return -1;
  const auto w = static_cast<uint16_t>(info[2]), h = static_cast<uint16_t>(info[3]);
  uint8_t aspect_y = 0;
  std::memcpy(&aspect_y, reinterpret_cast<const uint8_t*>(info) + 117, 1);
  const bool wide = aspect_y == 9 || uint32_t{w} * 9 == uint32_t{h} * 16;
  const amp_capture_size_t size = amp_play_capture_size(w, h, wide);
  rec_pbcap_rec_t r{};
  const bool mts = ext_is(name, u"MTS");
  if (kind == 0) {
    set_file(u"JPG");
    r = capture_record(size.w, size.h, THUMB_W, THUMB_H);
  } else {
    set_file(mts ? u"TDT" : u"THM");
    const uint16_t tw = mts ? (wide ? 416 : 320) : THUMB_W, th = mts ? 240 : THUMB_H;
    r = capture_record(tw, th, THUMB_W, THUMB_H);
    rec(MW_REC_SET_REC_THUMBNAIL, kind);
  }
  player(ROW_PLAYER_VIDEO, VIDEO_CAPTURE_PREPARE);
  dly_tsk(PREPARE_MS);
  AMP_sensor_img_cmd(IMG_CAPTURE_PREPARE, 0, 0);
  rec(MW_REC_SET_PBCAPTURE_SOURCE, PBCAP_SOURCE_MOVIE);
  const pbcap_stream_arg st{PBCAP_FILE_KIND, static_cast<uint32_t>(mw_impl_ids[MW_ROW_STREAM_FILE])};
  rec(MW_REC_SET_STREAM, reinterpret_cast<uintptr_t>(&st));
  // A ".THM" thumbnail is the open movie's own: it keeps the movie's name and number.
  if (kind != 0 && !mts) pbcap_mux_thumbnail_of(name);
  const int32_t rc = run_capture(r);
  pbcap_mux_thumbnail_of(nullptr);
  return rc;
}
