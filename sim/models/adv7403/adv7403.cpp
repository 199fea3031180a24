/*
 * Models a video decoder chip on a byte-wide register bus. The first byte after a write start
 * selects a register, and the bytes that follow are stored or fetched from there with the index
 * stepping on. A source chosen by name from a table, usually through the "av-in" scenario event,
 * stands for the cable; the identification registers are computed from it when read, not stored.
 * Two register banks share the addresses, with 0x0E reached from both.
 */
#include "sim/adv7403.h"

#include <cmath>

#include "sim/board.h"
#include "sim/scenario.h"

namespace sim {

namespace {

// The frame-rate counts of 59.94, 60 and 50 Hz sources.
constexpr uint16_t COUNT_5994 = 1866, COUNT_60 = 1864, COUNT_50 = 2237;

// standard() copies these fields by position into a Source, so their order matters. autodetect is
// -1 where register 0x10 is to report nothing, and hz counts frames, so 1080i60 has 30000/1001.
struct Named {
  const char* name;
  uint16_t bl, lpf, vs, count;
  int autodetect;
  bool component;
  double hz;
  uint16_t w, h;
};
// Measurements inside each standard's row of the decoder's identification ranges.
constexpr Named STANDARDS[] = {
    {"1080i60", 6400, 579, 20, COUNT_5994, -1, true, 30000.0 / 1001, 1920, 1080},
    {"720p60", 4800, 755, 9, COUNT_5994, -1, true, 60000.0 / 1001, 1280, 720},
    {"480p", 6840, 552, 6, COUNT_5994, -1, true, 60000.0 / 1001, 720, 480},
    {"480i", 13720, 265, 3, COUNT_5994, -1, true, 30000.0 / 1001, 720, 480},
    {"1080i50", 7672, 579, 20, COUNT_50, -1, true, 25, 1920, 1080},
    {"720p50", 5750, 755, 9, COUNT_50, -1, true, 50, 1280, 720},
    {"576p", 6912, 657, 5, COUNT_50, -1, true, 50, 720, 576},
    {"576i", 13824, 313, 3, COUNT_50, -1, true, 25, 720, 576},
    {"ntsc", 13720, 294, 6, COUNT_5994, 0, false, 30000.0 / 1001, 720, 480},
    {"pal", 13824, 355, 5, COUNT_50, 2, false, 25, 720, 576},
};

std::string av_in_check(const std::string& args) {
  Adv7403::Source s;
  if (args == "none" || Adv7403::standard(args, &s)) return {};
  std::string names;
  for (const Named& n : STANDARDS) names += std::string(n.name) + "|";
  return "expected '" + names + "none', got '" + args + "'";
}

const bool registered = [] {
  // "av-in <standard>|none": the source on the AV-in jack.
  Scenario::register_event("av-in", [](Board& b, const std::string& args) -> std::string {
    if (std::string why = av_in_check(args); !why.empty()) return why;
    Adv7403::Source s;
    // For "none" the lookup fails but has already put a default Source into s, so the result needs
    // no test.
    Adv7403::standard(args, &s);
    b.decoder.set_source(s);
    return {};
  });
  Scenario::register_check("av-in", av_in_check);
  return true;
}();

}  // namespace

bool Adv7403::standard(const std::string& name, Source* out) {
  *out = Source{};
  for (const Named& n : STANDARDS) {
    if (name != n.name) continue;
    *out = {n.bl, n.lpf, n.vs, n.count, n.autodetect, n.component, true, n.hz, n.w, n.h};
    return true;
  }
  return false;
}

// The source stays connected over a reset, but events latched in 0x42 are lost.
void Adv7403::reset() {
  for (auto& r : main_) r = 0;
  for (auto& r : sub_) r = 0;
  phase_ = 0;
  reading_ = false;
}

void Adv7403::set_source(const Source& s) {
  const bool was = src_.present;
  src_ = s;
  if (s.present && s.frame_hz > 0) last_hz_ = s.frame_hz;
  // Events are ORed in and stay until cleared through 0x43: a loss adds 0x0A, a component source
  // 0x04, another source 0x05.
  if (was && !s.present) sub_[0x42] |= 0x08 | 0x02;
  if (s.present) sub_[0x42] |= s.component ? 0x04 : (0x04 | 0x01);
}

bool Adv7403::start(bool read) {
  if (!present_) return false;
  reading_ = read;
  // A read start keeps the index, so a register is read by writing its number and then starting a
  // read.
  if (!read) phase_ = 0;
  return true;
}

bool Adv7403::write(uint8_t byte) {
  if (phase_ == 0) {
    index_ = byte;
    phase_ = 1;
    return true;
  }
  store(index_++, byte);
  ++writes_;
  return true;
}

uint8_t Adv7403::read(bool) { return value(index_++); }

void Adv7403::store(uint8_t r, uint8_t v) {
  if (r == 0x0E) {
    main_[r] = v;
    return;
  }
  if (submap()) {
    // With 0x42 at 0x05, writing 0x04 leaves 0x01.
    if (r == 0x43) sub_[0x42] &= static_cast<uint8_t>(~v);  // writing a bit clears it
    else sub_[r] = v;
    return;
  }
  if (r == 0x0F && (v & 0x80)) {
    // The bank register survives this reset, as does the second bank.
    const uint8_t keep = main_[0x0E];
    for (auto& x : main_) x = 0;
    main_[0x0E] = keep;
    if (on_setup) on_setup();
  }
  main_[r] = v;
}

uint8_t Adv7403::value(uint8_t r) const {
  if (r != 0x0E && submap()) {
    if (r == 0x49) {
      if (!src_.present) return 0;
      return src_.component ? 0x10 : 0x06;
    }
    return sub_[r];
  }
  const bool on = src_.present;
  const auto raw = static_cast<uint16_t>(std::lround(src_.block_length * CRYSTAL_HZ / 27e6));
  switch (r) {
    case 0x10:
      if (!on || src_.autodetect < 0) return 0;
      // NTSC (0) reads 0x05 and PAL (2) reads 0x25.
      return static_cast<uint8_t>(0x05 | (src_.autodetect & 7) << 4);
    case 0xB1: return on ? static_cast<uint8_t>(0x80 | ((raw >> 8) & 0x3F)) : 0;
    case 0xB2: return on ? static_cast<uint8_t>(raw) : 0;
    case 0xB3:
      // Sync length and the top three bits of the line count share this byte: 1080i60 (20 and 579)
      // gives 0xA2 here and 0x43 in 0xB4.
      return on ? static_cast<uint8_t>((src_.vsync_lines & 0x1F) << 3 |
                                       ((src_.lines_per_field >> 8) & 7))
                : 0;
    case 0xB4: return on ? static_cast<uint8_t>(src_.lines_per_field) : 0;
    case 0xCA: return on ? static_cast<uint8_t>((src_.frame_count >> 8) & 0x1F) : 0;
    case 0xCB: return on ? static_cast<uint8_t>(src_.frame_count) : 0;
    default: return main_[r];
  }
}

}  // namespace sim
