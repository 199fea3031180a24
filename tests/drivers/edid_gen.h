// EDIDs shaped like real sinks, built from the structure of EDID 1.3 and CEA-861 blocks: a base
// block, CEA extensions with their data blocks and detailed timings, and a block map.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace edidgen {

using Block = std::vector<uint8_t>;

inline void seal(Block& b) {
  unsigned sum = 0;
  for (size_t i = 0; i < 127; ++i) sum += b[i];
  b[127] = static_cast<uint8_t>((256 - sum % 256) % 256);
}

// A detailed timing descriptor.
struct Dtd {
  unsigned pclk_10k, hact, hblank, hfp, hsync, vact, vblank, vfp, vsync;
  unsigned himg_mm = 0, vimg_mm = 0;
  bool interlaced = false;
  bool hpos = true, vpos = true;
};
inline void put_dtd(uint8_t* d, const Dtd& t) {
  d[0] = t.pclk_10k & 0xFF;
  d[1] = static_cast<uint8_t>(t.pclk_10k >> 8);
  d[2] = t.hact & 0xFF;
  d[3] = t.hblank & 0xFF;
  d[4] = static_cast<uint8_t>((t.hact >> 8) << 4 | (t.hblank >> 8));
  d[5] = t.vact & 0xFF;
  d[6] = t.vblank & 0xFF;
  d[7] = static_cast<uint8_t>((t.vact >> 8) << 4 | (t.vblank >> 8));
  d[8] = t.hfp & 0xFF;
  d[9] = t.hsync & 0xFF;
  d[10] = static_cast<uint8_t>((t.vfp & 0xF) << 4 | (t.vsync & 0xF));
  d[11] = static_cast<uint8_t>((t.hfp >> 8) << 6 | (t.hsync >> 8) << 4 | (t.vfp >> 4) << 2 |
                               (t.vsync >> 4));
  d[12] = t.himg_mm & 0xFF;
  d[13] = t.vimg_mm & 0xFF;
  d[14] = static_cast<uint8_t>((t.himg_mm >> 8) << 4 | (t.vimg_mm >> 8));
  d[17] =
      static_cast<uint8_t>((t.interlaced ? 0x80 : 0) | 0x18 | (t.vpos ? 4 : 0) | (t.hpos ? 2 : 0));
}
inline const Dtd DTD_1080P60{14850, 1920, 280, 88, 44, 1080, 45, 4, 5, 1020, 570};
inline const Dtd DTD_1080I60{7425, 1920, 280, 88, 44, 540, 22, 2, 5, 1020, 570, true};
inline const Dtd DTD_720P60{7425, 1280, 370, 110, 40, 720, 30, 5, 5, 1020, 570};
inline const Dtd DTD_720P50{7425, 1280, 700, 440, 40, 720, 30, 5, 5, 1020, 570};
inline const Dtd DTD_576P{2700, 720, 144, 12, 64, 576, 49, 5, 5, 1020, 570, false, false, false};
inline const Dtd DTD_SXGA{10800, 1280, 408, 48, 112, 1024, 42, 1, 3, 380, 300};

// A monitor descriptor: tag 0xFC name, 0xFF serial, 0xFE text (up to 13 bytes, 0x0A, spaces).
inline void put_text(uint8_t* d, uint8_t tag, const std::string& s) {
  d[3] = tag;
  size_t i = 0;
  for (; i < s.size() && i < 13; ++i) d[5 + i] = static_cast<uint8_t>(s[i]);
  if (i < 13) d[5 + i++] = 0x0A;
  for (; i < 13; ++i) d[5 + i] = 0x20;
}
inline void put_range(uint8_t* d, unsigned vmin, unsigned vmax, unsigned hmin, unsigned hmax,
                      unsigned max_mhz) {
  d[3] = 0xFD;
  d[5] = static_cast<uint8_t>(vmin);
  d[6] = static_cast<uint8_t>(vmax);
  d[7] = static_cast<uint8_t>(hmin);
  d[8] = static_cast<uint8_t>(hmax);
  d[9] = static_cast<uint8_t>((max_mhz + 9) / 10);
  d[10] = 0x00;  // the default timing formula
  d[11] = 0x0A;
  for (int i = 12; i < 18; ++i) d[i] = 0x20;
}

struct Base {
  unsigned version = 1, revision = 3;
  bool digital = true;
  unsigned extensions = 1;
  // The four 18-byte descriptors, filled by the caller.
  uint8_t desc[4][18] = {};
  bool preferred = true;
  uint8_t width_cm = 102, height_cm = 57;
  bool continuous = false;         // continuous frequencies (default formula timings)
  uint8_t std0[2] = {0x01, 0x01};  // the first standard timing
};
inline Block base_block(const Base& b) {
  Block x(128, 0);
  const uint8_t hdr[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  std::copy(hdr, hdr + 8, x.begin());
  x[8] = 0x4C;  // "SAM"-style three letters: S=19 A=1 M=13 would be 0x4C2D
  x[9] = 0x2D;
  x[10] = 0x34;
  x[11] = 0x12;
  x[16] = 10;  // week
  x[17] = 28;  // 2018
  x[18] = static_cast<uint8_t>(b.version);
  x[19] = static_cast<uint8_t>(b.revision);
  x[20] = b.digital ? 0x80 : 0x00;
  x[21] = b.width_cm;
  x[22] = b.height_cm;
  x[23] = 0x78;  // gamma 2.2
  x[24] = static_cast<uint8_t>(0x0C | (b.preferred ? 0x02 : 0) | (b.continuous ? 1 : 0));
  // sRGB chromaticity.
  const uint8_t chroma[10] = {0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54};
  std::copy(chroma, chroma + 10, x.begin() + 25);
  x[35] = 0x21;  // 640x480@60, 800x600@60
  x[36] = 0x08;  // 1024x768@60
  for (unsigned i = 38; i < 54; ++i) x[i] = 0x01;
  x[38] = b.std0[0];
  x[39] = b.std0[1];
  for (unsigned i = 0; i < 4; ++i) std::copy(b.desc[i], b.desc[i] + 18, x.begin() + 54 + 18 * i);
  x[126] = static_cast<uint8_t>(b.extensions);
  seal(x);
  return x;
}

struct Cea {
  uint8_t flags = 0xF0;       // underscan, basic audio, YCbCr 4:4:4 and 4:2:2
  std::vector<uint8_t> data;  // data blocks, each with its header
  std::vector<Dtd> dtds;
};
inline std::vector<uint8_t> video_block(std::vector<uint8_t> vics) {
  std::vector<uint8_t> v{static_cast<uint8_t>(0x40 | vics.size())};
  v.insert(v.end(), vics.begin(), vics.end());
  return v;
}
inline std::vector<uint8_t> audio_block() { return {0x23, 0x09, 0x07, 0x07}; }
inline std::vector<uint8_t> speaker_block() { return {0x83, 0x01, 0x00, 0x00}; }
// Video capability: RGB quantization range selectable.
inline std::vector<uint8_t> vcdb() { return {0xE2, 0x00, 0x40}; }
inline std::vector<uint8_t> vendor_block(std::vector<uint8_t> payload) {
  std::vector<uint8_t> v{static_cast<uint8_t>(0x60 | payload.size())};
  v.insert(v.end(), payload.begin(), payload.end());
  return v;
}
inline Block cea_block(const Cea& c) {
  Block x(128, 0);
  x[0] = 0x02;
  x[1] = 0x03;
  x[3] = c.flags;
  std::copy(c.data.begin(), c.data.end(), x.begin() + 4);
  x[2] = static_cast<uint8_t>(4 + c.data.size());
  size_t at = x[2];
  for (const Dtd& d : c.dtds) {
    put_dtd(&x[at], d);
    at += 18;
  }
  seal(x);
  return x;
}
inline Block block_map(std::vector<uint8_t> tags) {
  Block x(128, 0);
  x[0] = 0xF0;
  std::copy(tags.begin(), tags.end(), x.begin() + 1);
  seal(x);
  return x;
}
inline Block join(std::initializer_list<Block> blocks) {
  Block all;
  for (const Block& b : blocks) all.insert(all.end(), b.begin(), b.end());
  return all;
}

// ---- the corpus ----
// A 1080p TV with audio and the HDMI vendor block with 3D.
inline Block tv1080() {
  Base b;
  put_dtd(b.desc[0], DTD_1080P60);
  put_dtd(b.desc[1], DTD_1080I60);
  put_range(b.desc[2], 24, 75, 15, 80, 150);
  put_text(b.desc[3], 0xFC, "HD TV");
  Cea c;
  auto add = [&](std::vector<uint8_t> v) { c.data.insert(c.data.end(), v.begin(), v.end()); };
  add(video_block({0x90, 4, 31, 19, 5, 20, 3, 18, 32, 33, 34, 2, 17, 21, 1}));
  add(audio_block());
  add(speaker_block());
  add(vcdb());
  // HDMI: 1.0.0.0, 150 MHz, HDMI video present; 3D present, 3D multi 1 with structure-all
  // frame packing and top-and-bottom; one side-by-side (half) entry for 1080i.
  add(vendor_block(
      {0x03, 0x0C, 0x00, 0x10, 0x00, 0x00, 0x1E, 0x20, 0xA0, 0x04, 0x00, 0x41, 0x48, 0x10}));
  c.dtds = {DTD_720P60, DTD_576P};
  return join({base_block(b), cea_block(c)});
}
// A 720p TV.
inline Block tv720() {
  Base b;
  put_dtd(b.desc[0], DTD_720P60);
  put_range(b.desc[1], 49, 61, 30, 50, 80);
  put_text(b.desc[2], 0xFC, "TV 720");
  put_text(b.desc[3], 0xFF, "A1234567");
  Cea c;
  auto add = [&](std::vector<uint8_t> v) { c.data.insert(c.data.end(), v.begin(), v.end()); };
  add(video_block({0x84, 19, 2, 3, 17, 1}));
  add(audio_block());
  add(vcdb());
  add(vendor_block({0x03, 0x0C, 0x00, 0x20, 0x00}));
  c.dtds = {DTD_720P50};
  return join({base_block(b), cea_block(c)});
}
// A DVI monitor at EDID 1.2.
inline Block dvi12() {
  Base b;
  b.revision = 2;
  b.extensions = 0;
  b.width_cm = 38;
  b.height_cm = 30;
  put_dtd(b.desc[0], DTD_SXGA);
  put_range(b.desc[1], 56, 76, 30, 81, 140);
  put_text(b.desc[2], 0xFC, "DVI 19");
  put_text(b.desc[3], 0xFF, "SN0001");
  return base_block(b);
}
// A sink with a block map and two CEA extensions after it.
inline Block mapped() {
  Base b;
  b.extensions = 3;
  put_dtd(b.desc[0], DTD_1080P60);
  put_range(b.desc[1], 24, 75, 15, 80, 150);
  put_text(b.desc[2], 0xFC, "MAP TV");
  put_text(b.desc[3], 0xFE, "EXTRA BLOCKS");
  Cea c1;
  auto add = [&](Cea& c, std::vector<uint8_t> v) {
    c.data.insert(c.data.end(), v.begin(), v.end());
  };
  add(c1, video_block({0x90, 4, 3, 2}));
  add(c1, audio_block());
  add(c1, vcdb());
  add(c1, vendor_block({0x03, 0x0C, 0x00, 0x21, 0x00}));
  c1.dtds = {DTD_720P60};
  Cea c2;
  add(c2, video_block({19, 20, 31}));
  c2.dtds = {DTD_720P50};
  return join({base_block(b), block_map({0x02, 0x02}), cea_block(c1), cea_block(c2)});
}
// A monitor at EDID 1.3 without extensions: besides the preferred timing (which every EDID
// must carry) only monitor descriptors, the serial number a full 13 bytes without its 0x0A.
inline Block descriptors_only() {
  Base b;
  b.extensions = 0;
  b.width_cm = 38;
  b.height_cm = 30;
  put_dtd(b.desc[0], DTD_SXGA);
  put_text(b.desc[1], 0xFC, "PLAIN SINK");
  put_range(b.desc[2], 50, 75, 30, 70, 150);
  put_text(b.desc[3], 0xFF, "0123456789ABC");
  return base_block(b);
}

}  // namespace edidgen
