#include "sim/capture.h"

#include <png.h>

#include <cstdio>
#include <cstring>

#include "sim/board.h"
#include "sim/log.h"

namespace sim {

namespace {

// The monitor shows channel 0 at the transmitter's active size once the transmitter sends: a
// monitor on the cable, the HDMI clock and PHY on and the output enabled. Without a picture it
// shows black at 640 x 480, as a monitor's "no signal" screen.
Picture capture_hdmi(const Board& b) {
  const Hdmi& h = b.hdmi;
  constexpr uint32_t OP = 0x008, CLOCK = 0x00C, TIMING = 0x2A0, VACT = 0x298, HACT = 0x29C,
                     PHY = 0x600;
  const bool sending = b.monitor.plugged() && (h.reg(OP) & 2) && (h.reg(CLOCK) & 1) &&
                       (h.reg(PHY) & 0x21) == 0x21 && b.vout.configured();
  // A pixel-repeated format (480i, 576i) carries each pixel twice: the monitor shows it once.
  const HdmiMonitor::InfoFrame avi = b.monitor.infoframe(HdmiMonitor::AVI);
  const unsigned repeat = avi.type == 0x82 && b.monitor.sending(6) ? (avi.pb[5] & 0xF) + 1 : 1;
  const unsigned w = (h.reg(HACT) & 0xFFF) / repeat;
  unsigned lines = h.reg(VACT) & 0xFFF;
  if (h.reg(TIMING) & 4) lines *= 2;  // interlaced: the register holds one field
  Picture p;
  if (!sending || !w || !lines) {
    p.fill_black(640, 480);
    return p;
  }
  return b.vout.draw(w, lines);
}

}  // namespace

Picture capture(const Board& b, Screen s) {
  const Vout& v = b.vout;
  Picture p;
  if (s == Screen::Panel) {
    unsigned w = b.panel.width() ? b.panel.width() : 360;
    // The panel's supply (GPIO 49): while the firmware drives it low the panel shows nothing.
    const bool unpowered =
        b.gpio.is_output(Gpio::PANEL_POWER) && !b.gpio.level(Gpio::PANEL_POWER);
    if (!b.panel.on() || !v.configured() || unpowered) {
      p.fill_black(w, T20p43::HEIGHT);
      return p;
    }
    p = v.draw(w, T20p43::HEIGHT, w * T20p43::CLOCKS_PER_PIXEL);
    if (b.panel.flipped()) {
      // Upside down: turned by half a turn.
      Picture t = p;
      size_t n = size_t(p.width) * p.height;
      for (size_t i = 0; i < n; ++i) std::memcpy(&t.rgb[i * 3], &p.rgb[(n - 1 - i) * 3], 3);
      p = t;
    }
    return p;
  }
  if (s == Screen::Hdmi) return capture_hdmi(b);
  // The TV shows 480 or 576 lines by the encoder's set-up (NTSC or PAL subcarrier).
  bool pal = v.subcarrier() == 0x2A098ACB;
  unsigned h = pal ? 576 : 480;
  if (v.tv_configured()) return v.draw(720, h);
  // The encoder's analog HD formats (its output path, control bit 27, without a subcarrier) show
  // at their active size, one output clock a pixel, a field's lines twice when interlaced (bit 21).
  const uint32_t as = v.reg(Vout::ACT_START), ae = v.reg(Vout::ACT_END);
  if (v.configured() && (v.control() & 1u << 27) && (ae >> 16) > (as >> 16) &&
      (ae & 0xFFFF) > (as & 0xFFFF)) {
    const unsigned w = (ae >> 16) - (as >> 16) + 1;
    unsigned lines = (ae & 0xFFFF) - (as & 0xFFFF) + 1;
    if (v.control() & 1u << 21) lines *= 2;
    if (w <= 4096 && lines <= 4096) return v.draw(w, lines);
  }
  p.fill_black(720, h);
  return p;
}

bool write_png(const Picture& p, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  // The pictures are read by tests and tools, not kept: the fastest deflate and no row filters,
  // as a loop that captures every frame spent most of its time compressing them.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_IHDR(png, info, p.width, p.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (unsigned y = 0; y < p.height; ++y)
    png_write_row(png, const_cast<png_bytep>(&p.rgb[size_t(y) * p.width * 3]));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

bool read_png(const std::string& path, Picture& out) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
  img.format = PNG_FORMAT_RGB;
  out.width = img.width;
  out.height = img.height;
  out.rgb.assign(PNG_IMAGE_SIZE(img), 0);
  if (!png_image_finish_read(&img, nullptr, out.rgb.data(), 0, nullptr)) return false;
  return true;
}

bool capture_png(const Board& b, Screen s, const std::string& path) {
  return write_png(capture(b, s), path);
}

}  // namespace sim
