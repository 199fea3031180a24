// The motor lens's optics: positions told by the rig's lens, the subject distance by the scenario.
#include "sim/optics.h"

#include <atomic>
#include <cstdio>

namespace sim::video {
namespace {
std::atomic<bool> fitted{false};
std::atomic<int> zoom_pos{0}, focus_pos{0};
std::atomic<double> distance{20.0};
}  // namespace

void set_lens_fitted(bool f) { fitted = f; }
bool lens_fitted() { return fitted.load(); }
void set_lens_position(int zoom, int focus) {
  zoom_pos = zoom;
  focus_pos = focus;
}
int lens_focus_position() { return focus_pos.load(); }
int lens_zoom_position() { return zoom_pos.load(); }
void set_subject_distance(double metres) { distance = metres; }
double subject_distance() { return distance.load(); }

// A lens that isn't fitted gives no blur; otherwise it follows how far the focus position lies
// from the sharp one for this zoom and distance.
double focus_blur() {
  if (!fitted.load()) return 0;
  return blur_sigma(focus_pos.load() - in_focus_position(zoom_pos.load(), distance.load()));
}

// False means another kind of event; a malformed distance still returns true, with the reason in
// why.
bool scene_distance_event(const std::string& args, bool apply, std::string* why) {
  if (args.rfind("distance", 0) != 0) return false;
  double m = 0;
  char end = 0;
  // The %c catches trailing text: "distance 5x" converts two items and is refused. Written as !(m
  // > 0), the test refuses NaN too.
  if (std::sscanf(args.c_str(), "distance %lf%c", &m, &end) != 1 || !(m > 0)) {
    *why = "expected 'distance <metres>', got '" + args + "'";
    return true;
  }
  if (apply) set_subject_distance(m);
  return true;
}

}  // namespace sim::video
