// Captures from playback: the picture a player shows saved as a new JPEG (or a movie's thumbnail
// file) through the playback-capture recorder pipe.
#pragma once
#include <cstdint>

// The picture size a capture of a paused movie of w x h gets (wide: a 16:9 movie): 720 wide
// gives 720 x 408 (16:9) or 640 x 480, 1280 gives 1280 x 720, 1440 gives 960 x 540; other widths
// keep the movie's size.
struct amp_capture_size_t {
  uint16_t w, h;
};
constexpr amp_capture_size_t amp_play_capture_size(uint16_t w, uint16_t h, bool wide) {
  if (w == 720) return wide ? amp_capture_size_t{720, 408} : amp_capture_size_t{640, 480};
  if (w == 1280) return {1280, 720};
  if (w == 1440) return {960, 540};
  return {w, h};
}

// The capture pipe's state is polled every AMP_CAPTURE_POLL_MS of board time, at most
// AMP_CAPTURE_POLLS times: a writer that never answers cannot hold the application task.
inline constexpr uint32_t AMP_CAPTURE_POLL_MS = 10;
inline constexpr uint32_t AMP_CAPTURE_POLLS = 1000;

// The photo the photo player shows saved as a new JPEG: 0 once the file is written, -1 when the
// player has no picture to capture, the capture is refused (no room) or writing it failed.
int32_t AMP_play_capture_photo();
// The picture of the paused movie saved: kind 0 a JPEG photo, other kinds the movie's thumbnail
// file ("THM", or "TDT" for an "MTS" movie). 0 once written; -1 when the movie is not paused,
// its information cannot be read, the capture is refused or writing it failed.
int32_t AMP_play_capture_video(uint32_t kind);
