// The colour and the mains flicker of the scene's light, and the sensor's rolling read-out that
// turns a flickering light into bands:
//   - Illuminant: the light's R, G, B in linear light (green 1), a black body of a colour
//     temperature or given factors. Daylight (6500 K) is neutral, (1, 1, 1): the default. The
//     scene's values are multiplied by them before the sensor clips, in the pictures and in what
//     the DSP measures alike.
//   - Mains: lamps on 50 Hz or 60 Hz mains give light modulated at 100 Hz or 120 Hz,
//     1 + depth x cos(2 pi f t) around the mean, t in the board's clock.
//   - Read-out: the sensor exposes row by row; row r's window ends when the row is read, r line
//     times after the frame's first row, and lasts the frame's exposure time. Each row therefore
//     integrates its own part of the flicker: bands, unless the exposure is a whole number of
//     light periods, drifting from frame to frame.
#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace sim::video {

// The black body of `kelvin` (1000..40000; clamped) in linear sRGB with green 1, relative to
// 6500 K: from the table kept in illuminant.cpp.
std::array<double, 3> blackbody_rgb(double kelvin);
void set_scene_illuminant(const std::array<double, 3>& rgb);
std::array<double, 3> scene_illuminant();

// hz: 50, 60 or 0 (off); depth 0..1.
void set_scene_mains(int hz, double depth);
int scene_mains_hz();
double scene_mains_depth();
inline constexpr double MAINS_DEPTH = 0.5;  // sodium and fluorescent lamps without a ballast

// The read-out of the frame now taken: when its first row was read (ns of the board's clock),
// the line time, the exposure time and the sensor's rows (the capture picture's rows map onto
// them).
struct Readout {
  double first_row_ns = 0, line_ns = 0, exposure_ns = 0;
  int rows = 0;
  bool operator==(const Readout&) const = default;
};
void set_sensor_readout(const Readout& r);
Readout sensor_readout();

// The mean of the mains modulation over row y's exposure window (row y of a picture of h rows)
// for the read-out `r`: 1 without mains flicker.
double row_flicker(const Readout& r, int y, int h);
// The same under mains of `hz` (50, 60 or 0) and `depth`.
double row_flicker(const Readout& r, int y, int h, int hz, double depth);

// The parts of a scenario's "scene" event this model owns: "illuminant <kelvin>",
// "illuminant <r>,<g>,<b>", "mains 50|60|off [depth]". Returns false when `args` is none of
// them; then `why` is empty. With `apply` false only the syntax is checked.
bool scene_light_event(const std::string& args, bool apply, std::string* why);

}  // namespace sim::video
