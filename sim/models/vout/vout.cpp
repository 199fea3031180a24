#include "sim/vout.h"

#include <algorithm>
#include <cmath>

namespace sim {

void Vout::reset() {
  for (auto& r : regs_) r = 0;
  fail_reads_ = status_reads_ = 0;
  running_ = true;
}

uint32_t Vout::read(uint32_t offset, unsigned) {
  if (offset >= SIZE) return 0;
  if (offset == STATUS) {
    ++status_reads_;
    if (fail_reads_) {
      --fail_reads_;
      return 0;
    }
    bool run = running_ && (rct_.read(Rct::LOCK, 4) & Rct::LOCK_VO);
    return (regs_[CTRL / 4] & 0x3FFFFFFF) | (run ? 0xC0000000 : 0);
  }
  // The colour table is always ready to take a word.
  if (offset == 0x404) return (regs_[offset / 4] & ~0x10u) | 0x20 | (polarity_in_ ? 0x10 : 0);
  return regs_[offset / 4];
}

void Vout::write(uint32_t offset, uint32_t v, unsigned) {
  if (offset < SIZE) regs_[offset / 4] = v;
}

uint32_t Vout::subcarrier() const {
  uint32_t w = 0;
  for (unsigned i = 0; i < 4; ++i) w |= (reg(TVE_FSC + 4 * i) & 0xFF) << (8 * i);
  return w;
}

bool Vout::tv_configured() const { return subcarrier() != 0 && configured(); }

void Vout::ycbcr_to_rgb(uint32_t ycc, uint8_t out[3]) {
  double y = (ycc >> 16) & 0xFF, cb = (ycc >> 8) & 0xFF, cr = ycc & 0xFF;
  double yy = 1.164383 * (y - 16);
  double rgb[3] = {yy + 1.596027 * (cr - 128), yy - 0.391762 * (cb - 128) - 0.812968 * (cr - 128),
                   yy + 2.017232 * (cb - 128)};
  for (int i = 0; i < 3; ++i) out[i] = static_cast<uint8_t>(std::clamp(std::lround(rgb[i]), 0L, 255L));
}

Picture Vout::draw(unsigned w, unsigned h, unsigned clocks) const {
  Picture p;
  p.fill_black(w, h);
  if (!configured() || w == 0) return p;
  uint32_t pat = reg(PAT);
  bool pattern = pat & (1u << 26);
  uint32_t base = (pat & (1u << 27)) ? PAT1 : PAT0;
  uint8_t bg[3], bars[4][3];
  ycbcr_to_rgb(reg(BG), bg);
  for (unsigned i = 0; i < 4; ++i) ycbcr_to_rgb(reg(base + 4 * i), bars[i]);
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x) {
      const uint8_t* c = pattern ? bars[std::min(3u, x * 4 / w)] : bg;
      uint8_t* o = &p.rgb[(size_t(y) * w + x) * 3];
      o[0] = c[0];
      o[1] = c[1];
      o[2] = c[2];
    }
  }
  // A window of the active area given by a horizontal word (across in output clocks) and a
  // vertical one (down in lines of a field), scaled to the w x h drawn; false when the active
  // area is not set or the window is empty.
  const uint32_t as = reg(ACT_START), ae = reg(ACT_END);
  const uint32_t line = (ae >> 16) - (as >> 16) + 1, act_h = (ae & 0xFFFF) - (as & 0xFFFF) + 1;
  const uint32_t act_w = clocks && clocks < line ? clocks : line;
  const bool act_ok = (ae >> 16) >= (as >> 16) && (ae & 0xFFFF) >= (as & 0xFFFF);
  const auto in_area = [&](uint32_t xs, uint32_t xe, uint32_t ys, uint32_t ye, unsigned& x0, unsigned& x1,
                           unsigned& y0, unsigned& y1) {
    if (!act_ok || xe < xs || ye < ys) return false;
    const auto at = [](uint32_t v, uint32_t n, uint32_t of) { return unsigned(std::min<uint64_t>(uint64_t{v} * n / of, n)); };
    x0 = at(xs, w, act_w), x1 = at(xe + 1, w, act_w), y0 = at(ys, h, act_h), y1 = at(ye + 1, h, act_h);
    return x1 > x0 && y1 > y0;
  };
  if (video_source) {
    // The video plane lies in the video window once one is programmed (a letterboxed or narrowed
    // picture leaves the background around it); otherwise it covers the whole active area.
    const uint32_t wx = reg(VWIN_H) & ~VWIN_POLARITY, wy = reg(VWIN_V);
    unsigned x0 = 0, x1 = w, y0 = 0, y1 = h;
    if ((wx || wy) && !in_area(wx & 0x7FF, (wx >> 16) & 0x7FF, wy & 0xFFF, (wy >> 16) & 0xFFF, x0, x1, y0, y1))
      x1 = x0;
    if (x0 == 0 && y0 == 0 && x1 == w && y1 == h) {
      video_source(p);
    } else if (x1 > x0) {
      Picture v;
      v.fill_black(x1 - x0, y1 - y0);
      if (video_source(v))
        for (unsigned y = y0; y < y1; ++y)
          std::copy_n(&v.rgb[size_t(y - y0) * v.width * 3], size_t(v.width) * 3, &p.rgb[(size_t(y) * w + x0) * 3]);
    }
  }
  if (osd_source) {
    unsigned plane = 0;
    for (const OsdPlane& o : osd_source()) {
      if (!o.pixels || !o.width || !o.height) continue;
      // The first plane lies in its layer window once one is programmed (and shows only while
      // that layer is enabled); otherwise a plane covers the whole active area.
      unsigned x0 = 0, x1 = w, y0 = 0, y1 = h;
      if (plane++ == 0 && (reg(L2_H) || reg(L2_V))) {
        if (!(reg(L2_CTRL) & L2_ON)) continue;
        const uint32_t lh = reg(L2_H), lv = reg(L2_V);
        if (act_ok && !in_area(lh & 0xFFF, (lh >> 16) & 0xFFF, lv & 0xFFF, (lv >> 16) & 0xFFF, x0, x1, y0, y1))
          continue;
      }
      if (x1 <= x0 || y1 <= y0) continue;
      for (unsigned y = y0; y < y1; ++y) {
        const uint8_t* row = o.pixels + size_t(uint64_t{y - y0} * o.height / (y1 - y0)) * o.pitch;
        for (unsigned x = x0; x < x1; ++x) {
          const uint32_t e = reg(AUX + 4u * row[uint64_t{x - x0} * o.width / (x1 - x0)]);
          const unsigned blend = e >> 28;
          if (!blend) continue;
          uint8_t c[3];
          ycbcr_to_rgb(e & 0xFFFFFF, c);
          uint8_t* out = &p.rgb[(size_t(y) * w + x) * 3];
          for (int i = 0; i < 3; ++i) out[i] = static_cast<uint8_t>((c[i] * blend + out[i] * (15 - blend) + 7) / 15);
        }
      }
    }
  }
  return p;
}

uint32_t VoutReset::read(uint32_t offset, unsigned) { return offset == RESET ? word_ : 0; }

void VoutReset::write(uint32_t offset, uint32_t value, unsigned) {
  if (offset != RESET) return;
  const bool release = word_ == 0 && value != 0;
  word_ = value;
  trace_.push_back(value);
  if (release && on_release) on_release();
}

}  // namespace sim
