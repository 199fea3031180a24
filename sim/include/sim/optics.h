// The optics of a motor lens on a test rig: where its focus and zoom motors stand and how far the
// subject is. The picture is sharp when the focus position equals the in-focus position of the
// zoom and the subject distance; away from it a Gaussian blur before the sensor widens with the
// distance. Without a motor lens fitted (this board) nothing is blurred.
#pragma once
#include <cstdint>
#include <string>

namespace sim::video {

// The in-focus focus position of a zoom position and subject distance (metres).
inline int in_focus_position(int zoom, double metres) {
  const double d = metres < 0.3 ? 0.3 : metres;
  return 200 + zoom * 3 / 4 + static_cast<int>(300.0 / d + 0.5);
}
// The blur's standard deviation in capture pixels for a focus position `off` positions from the
// in-focus one: an in-focus picture keeps a small spot, then the width grows linearly.
inline double blur_sigma(int off) {
  const double a = off < 0 ? -off : off;
  const double s = 1.6 + 0.16 * a;
  return s > 32 ? 32 : s;
}

void set_lens_fitted(bool fitted);
bool lens_fitted();
void set_lens_position(int zoom, int focus);
int lens_focus_position();
int lens_zoom_position();
void set_subject_distance(double metres);
double subject_distance();
// The blur now in capture pixels (0 without a motor lens).
double focus_blur();
// "distance METRES" of the scenario's scene row; false when `args` is not that row, with `why`
// set when it is but malformed.
bool scene_distance_event(const std::string& args, bool apply, std::string* why);

}  // namespace sim::video
