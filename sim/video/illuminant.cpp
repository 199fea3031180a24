// The scene light's colour, its mains flicker and the sensor's rolling read-out (see
// sim/illuminant.h).
#include "sim/illuminant.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>

namespace sim::video {

namespace {

// Black bodies in linear sRGB, red and blue over green, relative to 6500 K. Computed from
// Planck's law with the CIE 1931 2-degree colour matching functions in the multi-lobe analytic
// form of Wyman, Sloan and Shirley ("Simple Analytic Approximations to the CIE XYZ Color Matching
// Functions", JCGT 2013), 380..780 nm in 1 nm steps, XYZ to linear sRGB by IEC 61966-2-1.
struct Blackbody {
  double kelvin, r, b;
};
constexpr Blackbody BLACKBODY[] = {
    {2000, 3.5454, 0.0275},  {2300, 2.8113, 0.1137},  {2500, 2.4827, 0.1695},
    {2850, 2.0796, 0.2643},  {3000, 1.9509, 0.3037},  {3500, 1.6372, 0.4299},
    {4000, 1.4329, 0.5469},  {4500, 1.2908, 0.6547},  {5000, 1.1872, 0.7534},
    {5500, 1.1090, 0.8434},  {6000, 1.0482, 0.9254},  {6500, 1.0000, 1.0000},
    {7000, 0.9610, 1.0680},  {8000, 0.9022, 1.1864},  {9000, 0.8604, 1.2852},
    {10000, 0.8295, 1.3684}, {12000, 0.7873, 1.4990}, {15000, 0.7502, 1.6353},
    {20000, 0.7179, 1.7746}, {40000, 0.6780, 1.9817},
};

struct LightState {
  std::mutex m;
  std::array<double, 3> rgb{1.0, 1.0, 1.0};
  int hz = 0;
  double depth = MAINS_DEPTH;
  Readout readout;
};
LightState light;

constexpr double PI = 3.14159265358979323846;

}  // namespace

std::array<double, 3> blackbody_rgb(double kelvin) {
  // Interpolated in mired (1e6 / K), along which colour changes about evenly.
  const double k = std::clamp(kelvin, BLACKBODY[0].kelvin, std::end(BLACKBODY)[-1].kelvin);
  size_t i = 0;
  while (i + 2 < std::size(BLACKBODY) && BLACKBODY[i + 1].kelvin < k) ++i;
  const Blackbody& a = BLACKBODY[i];
  const Blackbody& b = BLACKBODY[i + 1];
  const double t = (1e6 / a.kelvin - 1e6 / k) / (1e6 / a.kelvin - 1e6 / b.kelvin);
  const double r = a.r + (b.r - a.r) * t, bl = a.b + (b.b - a.b) * t;
  // The light's luminance stays that of daylight: only its colour changes.
  const double y = 0.2126 * r + 0.7152 + 0.0722 * bl;
  return {r / y, 1.0 / y, bl / y};
}

void set_scene_illuminant(const std::array<double, 3>& rgb) {
  std::lock_guard<std::mutex> g(light.m);
  for (int c = 0; c < 3; ++c) light.rgb[c] = std::max(rgb[c], 0.0);
}

std::array<double, 3> scene_illuminant() {
  std::lock_guard<std::mutex> g(light.m);
  return light.rgb;
}

void set_scene_mains(int hz, double depth) {
  std::lock_guard<std::mutex> g(light.m);
  light.hz = hz == 50 || hz == 60 ? hz : 0;
  light.depth = std::clamp(depth, 0.0, 1.0);
}

int scene_mains_hz() {
  std::lock_guard<std::mutex> g(light.m);
  return light.hz;
}

double scene_mains_depth() {
  std::lock_guard<std::mutex> g(light.m);
  return light.depth;
}

void set_sensor_readout(const Readout& r) {
  std::lock_guard<std::mutex> g(light.m);
  light.readout = r;
}

Readout sensor_readout() {
  std::lock_guard<std::mutex> g(light.m);
  return light.readout;
}

double row_flicker(const Readout& r, int y, int h) {
  int hz;
  double depth;
  {
    std::lock_guard<std::mutex> g(light.m);
    hz = light.hz;
    depth = light.depth;
  }
  return row_flicker(r, y, h, hz, depth);
}

double row_flicker(const Readout& r, int y, int h, int hz, double depth) {
  if (!hz || depth <= 0 || h <= 0) return 1.0;
  const int rows = r.rows > 0 ? r.rows : h;
  const double row = std::floor(static_cast<double>(y) * rows / h);
  const double end = r.first_row_ns + row * r.line_ns;  // the row is read
  const double w = 2 * PI * 2 * hz * 1e-9;              // the light's angular rate per ns
  if (r.exposure_ns * w < 1e-6) return 1.0 + depth * std::cos(w * end);
  // The mean of 1 + d cos(w t) over [end - T, end].
  return 1.0 +
         depth * (std::sin(w * end) - std::sin(w * (end - r.exposure_ns))) / (w * r.exposure_ns);
}

bool scene_light_event(const std::string& args, bool apply, std::string* why) {
  why->clear();
  std::istringstream in(args);
  std::string what, value;
  in >> what;
  if (what == "illuminant") {
    if (!(in >> value)) {
      *why = "expected 'illuminant <kelvin>' or 'illuminant <r>,<g>,<b>', got '" + args + "'";
      return true;
    }
    std::array<double, 3> rgb{};
    char c1 = 0, c2 = 0, extra = 0;
    double k = 0;
    if (std::sscanf(value.c_str(), "%lf%c%lf%c%lf%c", &rgb[0], &c1, &rgb[1], &c2, &rgb[2],
                    &extra) == 5 &&
        c1 == ',' && c2 == ',' && rgb[0] >= 0 && rgb[1] >= 0 && rgb[2] >= 0) {
      if (apply) set_scene_illuminant(rgb);
    } else if (std::sscanf(value.c_str(), "%lf%c", &k, &extra) == 1 && k >= 1000 && k <= 40000) {
      if (apply) set_scene_illuminant(blackbody_rgb(k));
    } else {
      *why = "expected a colour temperature 1000..40000 or '<r>,<g>,<b>', got '" + value + "'";
    }
    return true;
  }
  if (what == "mains") {
    double depth = MAINS_DEPTH;
    if (!(in >> value) || (value != "50" && value != "60" && value != "off")) {
      *why = "expected 'mains 50|60|off [depth]', got '" + args + "'";
      return true;
    }
    std::string d;
    if (in >> d) {
      char extra = 0;
      if (std::sscanf(d.c_str(), "%lf%c", &depth, &extra) != 1 || depth < 0 || depth > 1) {
        *why = "expected a depth 0..1, got '" + d + "'";
        return true;
      }
    }
    if (apply) set_scene_mains(value == "off" ? 0 : std::stoi(value), depth);
    return true;
  }
  return false;
}

}  // namespace sim::video
