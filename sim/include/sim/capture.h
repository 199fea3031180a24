// The board's one capture path: what the panel, the TV or the monitor on the HDMI cable shows, as
// a picture or a PNG file. Black while the device is off or unconfigured. The scenario event
// "capture <panel|tv|hdmi> <file>" writes one PNG.
#pragma once
#include <string>

#include "sim/vout.h"

namespace sim {

class Board;

enum class Screen { Panel, Tv, Hdmi };

Picture capture(const Board& b, Screen s);
// Returns false when the file cannot be written.
bool capture_png(const Board& b, Screen s, const std::string& path);
bool write_png(const Picture& p, const std::string& path);
bool read_png(const std::string& path, Picture& out);

}  // namespace sim
