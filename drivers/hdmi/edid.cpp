// The sink's EDID: read block by block over the display data channel, checked, and parsed into
// the sink-capability record; the timing table the transmitter programs its timing from.
// A sink is outside the system, so every read of a block stays inside its 128 bytes and every
// write stops at the record's arrays, whatever lengths the EDID claims.
#include <cstdio>
#include <cstring>

#include "hdmi.h"
#include "idc.h"
#include "printk.h"

namespace {

constexpr unsigned DDC_BUS = 1;
constexpr uint8_t EDID_HEADER[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// IL has to stay the highest of the three bits: hdmi_add_cea_timing tests flags >= 4 for
// interlace, which holds only while VP | HP is 3 at most.
constexpr uint8_t VP = 1, HP = 2, IL = 4;

// A CEA-861 row from its porches; per-field vertical values for interlaced rows.
constexpr cea_timing row(uint8_t code, uint8_t code2, uint8_t variant, uint16_t pclk, uint8_t flags,
                         uint16_t hz, uint16_t hact, uint16_t vact, uint16_t hs, uint16_t hb,
                         uint16_t hf, uint16_t vs, uint16_t vb, uint16_t vf, uint8_t pixrep = 0) {
  const bool il = flags & IL;
  // Lines in one field. For code 5 that is 1080 / 2 + 5 + 15 + 2 = 562, and the frame total below
  // becomes 562 * 2 + 1 = 1125, the extra line being the two half lines of interlace. A
  // progressive row uses the full height and this sum is already its total, as in 480 + 2 + 33 +
  // 10 = 525 for code 1.
  const uint16_t field = static_cast<uint16_t>((il ? vact / 2 : vact) + vs + vb + vf);
  return cea_timing{code,
                    code2,
                    variant,
                    pclk,
                    flags,
                    static_cast<uint16_t>(hz * 100),
                    static_cast<uint16_t>(hact + hs + hb + hf),
                    static_cast<uint16_t>(il ? field * 2 + 1 : field),
                    static_cast<uint16_t>(hs + hb),
                    static_cast<uint16_t>(vs + vb),
                    hact,
                    vact,
                    0,
                    hs,
                    vs,
                    vb,
                    hb,
                    hf,
                    vf,
                    static_cast<uint16_t>(il ? (hact + hs + hb + hf) / 2 : 0),
                    pixrep};
}
// A monitor row: only active size, refresh and polarity.
constexpr cea_timing mon(uint8_t code, uint16_t hact, uint16_t vact, uint16_t hz100,
                         uint8_t flags = 0) {
  // Totals and porches stay 0, so code that needs them cannot use these rows as they are;
  // hdmi_cea_timing fills in the totals of code 84 alone.
  return cea_timing{code, 0, 0, 2700, flags, hz100, 0, 0, 0, 0, hact,
                    vact, 0, 0, 0,    0,     0,     0, 0, 0, 0};
}

// Row order matters, because the lookups by code and by detailed timing both take the first match.
// Where a pair of codes has several variants, variant 0 therefore comes first and is the one a
// sink's code resolves to. The 27/28 variants differ only in the front porch of 2, 3 or 4 lines,
// giving 312, 313 or 314 lines in total. A second code of 0 means the row has no partner code.
constexpr cea_timing TABLE[CEA_TIMING_ROWS] = {
    row(1, 0, 0, 2517, 0, 60, 640, 480, 96, 48, 16, 2, 33, 10),
    row(2, 3, 0, 2700, 0, 60, 720, 480, 62, 60, 16, 6, 30, 9),
    row(4, 0, 0, 7417, HP | VP, 60, 1280, 720, 40, 220, 110, 5, 20, 5),
    row(5, 0, 0, 7417, HP | VP | IL, 60, 1920, 1080, 44, 148, 88, 5, 15, 2),
    row(6, 7, 0, 2700, IL, 60, 1440, 480, 124, 114, 38, 3, 15, 4, 1),
    row(8, 9, 0, 2700, 0, 60, 1440, 240, 124, 114, 38, 3, 15, 4, 1),
    row(8, 9, 1, 2700, 0, 60, 1440, 240, 124, 114, 38, 3, 15, 4, 1),
    row(10, 11, 0, 5400, IL, 60, 2880, 480, 248, 228, 76, 3, 15, 4, 1),
    row(12, 13, 0, 5400, 0, 60, 2880, 240, 248, 228, 76, 3, 15, 4, 1),
    row(12, 13, 1, 5400, 0, 60, 2880, 240, 248, 228, 76, 3, 15, 4, 1),
    row(14, 15, 0, 5400, 0, 60, 1440, 480, 124, 120, 32, 6, 30, 9, 1),
    row(16, 0, 0, 14835, HP | VP, 60, 1920, 1080, 44, 148, 88, 5, 36, 4),
    row(17, 18, 0, 2700, 0, 50, 720, 576, 64, 68, 12, 5, 39, 5),
    row(19, 0, 0, 7425, HP | VP, 50, 1280, 720, 40, 220, 440, 5, 20, 5),
    row(20, 0, 0, 7425, HP | VP | IL, 50, 1920, 1080, 44, 148, 528, 5, 15, 2),
    row(21, 22, 0, 2700, IL, 50, 1440, 576, 126, 138, 24, 3, 19, 2, 1),
    row(23, 24, 0, 2700, 0, 50, 1440, 288, 126, 138, 24, 3, 19, 2, 1),
    row(23, 24, 1, 2700, 0, 50, 1440, 288, 126, 138, 24, 3, 19, 2, 1),
    row(23, 24, 2, 2700, 0, 50, 1440, 288, 126, 138, 24, 3, 19, 2, 1),
    row(25, 26, 0, 5400, IL, 50, 2880, 576, 252, 276, 48, 3, 19, 2, 1),
    row(27, 28, 0, 5400, 0, 50, 2880, 288, 252, 276, 48, 3, 19, 2, 1),
    row(27, 28, 1, 5400, 0, 50, 2880, 288, 252, 276, 48, 3, 19, 3, 1),
    row(27, 28, 2, 5400, 0, 50, 2880, 288, 252, 276, 48, 3, 19, 4, 1),
    row(29, 30, 0, 5400, VP, 50, 1440, 576, 128, 136, 24, 5, 39, 5),
    row(31, 0, 0, 14850, HP | VP, 50, 1920, 1080, 44, 148, 528, 5, 36, 4),
    row(32, 0, 0, 7425, HP | VP, 24, 1920, 1080, 44, 148, 638, 5, 36, 4),
    row(33, 0, 0, 7425, HP | VP, 25, 1920, 1080, 44, 148, 528, 5, 36, 4),
    row(34, 0, 0, 7425, HP | VP, 30, 1920, 1080, 44, 148, 88, 5, 36, 4),
    mon(35, 640, 350, 7000),
    mon(36, 640, 350, 8500),
    mon(37, 640, 400, 7000),
    mon(38, 640, 400, 8500),
    mon(39, 720, 400, 7000),
    mon(40, 720, 400, 8500),
    mon(41, 640, 480, 5994),
    mon(42, 640, 480, 6667),
    mon(43, 640, 480, 7280),
    mon(44, 640, 480, 7500),
    mon(45, 640, 480, 8500),
    mon(46, 640, 480, 9000),
    mon(47, 640, 480, 10000),
    mon(48, 640, 480, 12000),
    mon(49, 800, 600, 5625),
    mon(50, 800, 600, 6031),
    mon(51, 800, 600, 7219),
    mon(52, 800, 600, 7500),
    mon(53, 800, 600, 8506),
    mon(54, 800, 600, 9000),
    mon(55, 800, 600, 10000),
    mon(56, 832, 624, 7455),
    mon(57, 1024, 768, 4348, IL),
    mon(58, 1024, 768, 6000),
    mon(59, 1024, 768, 7007),
    mon(60, 1024, 768, 7503),
    mon(61, 1024, 768, 8500),
    mon(62, 1152, 864, 6005),
    mon(63, 1152, 864, 7002),
    mon(64, 1152, 864, 7500),
    mon(65, 1280, 1024, 6001),
    mon(66, 1280, 1024, 6002),
    mon(67, 1280, 1024, 7502),
    mon(68, 1280, 1024, 8502),
    mon(69, 1600, 1200, 4804, IL),
    mon(70, 1600, 1200, 6000),
    mon(71, 1152, 864, 8506),
    mon(72, 1152, 870, 7506),
    mon(73, 1280, 960, 6000),
    mon(74, 1280, 960, 7500),
    mon(75, 1280, 960, 8500),
    mon(76, 1280, 1024, 4344, IL),
    mon(77, 1600, 1200, 6000),
    mon(78, 1600, 1200, 6553),
    mon(79, 1600, 1200, 6500),
    mon(80, 1600, 1200, 7000),
    mon(81, 1600, 1200, 7500),
    mon(82, 1600, 1200, 8000),
    mon(83, 1600, 1200, 8500),
    mon(84, 1600, 1200, 8500),
};

// The 2176 x 1258 total of the last monitor row, the only one that names its totals.
constexpr uint16_t LAST_HTOTAL = 2176, LAST_VTOTAL = 1258;

// Besides the 50 Hz codes the ranges take in 25 Hz (33) and the multiples of 50 Hz, while 32 and
// 34, at 24 and 30 Hz, are left out.
bool hz50_code(uint8_t c) {
  return (c >= 17 && c <= 31) || c == 33 || (c >= 37 && c <= 45) || (c >= 52 && c <= 55);
}

void dump(uint32_t segment, uint32_t offset, const uint8_t* b) {
  printk("Segment = 0x%02x, Word Offset = 0x%02x", segment, offset);
  printk("All numbers are Hex, omitted the prefix 0x");
  // Both kinds of line need 4 characters of prefix, 16 * 3 of data and the NUL, 53 of these 57
  // bytes. n adds up what snprintf would have written, so a longer prefix needs a larger buffer,
  // or sizeof line - n could wrap.
  char line[8 + 16 * 3 + 1];
  int n = snprintf(line, sizeof line, "H:L ");
  for (unsigned i = 0; i < 16; ++i) n += snprintf(line + n, sizeof line - n, "%02x ", i);
  printk("%s", line);
  printk("---------------------------------------------------");
  for (unsigned r = 0; r < 8; ++r) {
    n = snprintf(line, sizeof line, "%02x |", r * 16);
    for (unsigned i = 0; i < 16; ++i)
      n += snprintf(line + n, sizeof line - n, "%02x ", b[r * 16 + i]);
    printk("%s", line);
  }
  printk("%s", "");
}

// Monitor-descriptor text: up to 13 bytes, ended by 0x0A; an EDID does not NUL-terminate it.
void print_text(const char* what, const uint8_t* d) {
  // Thirteen characters and the terminator. The text starts at byte 5 of the 18-byte descriptor,
  // so the last byte read is d[17], the descriptor's own end.
  char text[14];
  unsigned n = 0;
  for (; n < 13 && d[5 + n] != 0x0A && d[5 + n] != 0; ++n) text[n] = static_cast<char>(d[5 + n]);
  text[n] = 0;
  printk("%s", what);
  printk("%s", text);
}

// A slot counts as free while its width or height is 0, so there is no separate count to keep in
// step. Slots fill from the front, which keeps timings in the order they were parsed; nullptr
// means the list is full, and callers then drop the timing.
hdmi_timing* free_item(hdmi_sink_caps* c) {
  for (hdmi_timing& t : c->timing)
    if (t.hact == 0 || t.vact == 0) return &t;
  return nullptr;
}

// A table row the sink did not list, marked so that it never counts as the sink's capability.
void assume_cea_timing(hdmi_sink_caps* c, uint32_t code) {
  // hdmi_add_cea_timing searches for a free slot itself and, as nothing changes in between, lands
  // on this same one. The mark has to be set after that call, which clears the whole slot, and
  // hact is tested because an unknown code leaves the slot empty.
  hdmi_timing* t = free_item(c);
  if (!t) return;
  hdmi_add_cea_timing(c, code);
  if (t->hact) t->assumed = 1;
}

// Unpacks an 18-byte detailed timing. The high bits of most values sit in shared bytes: 0x80 in
// b[2] and 0x7 in the top half of b[4] give 0x780, a width of 1920. A descriptor with zero width
// or height leaves its slot free, so the next timing overwrites it.
void add_dtd(hdmi_sink_caps* c, const uint8_t* b) {
  hdmi_timing* t = free_item(c);
  if (!t) return;
  *t = {};
  t->pclk = static_cast<uint16_t>(b[0] | b[1] << 8);
  t->hact = static_cast<uint16_t>(b[2] | (b[4] >> 4) << 8);
  t->hblank = static_cast<uint16_t>(b[3] | (b[4] & 0xF) << 8);
  t->vact = static_cast<uint16_t>(b[5] | (b[7] >> 4) << 8);
  t->vblank = static_cast<uint16_t>(b[6] | (b[7] & 0xF) << 8);
  t->hfp = static_cast<uint16_t>(b[8] | (b[11] >> 6) << 8);
  t->hsync = static_cast<uint16_t>(b[9] | ((b[11] >> 4) & 3) << 8);
  // The vertical porch and sync are 6-bit values: the low four bits come from b[10] and the top
  // two from b[11], shifted to bits 4 and 5.
  t->vfp = static_cast<uint16_t>((b[11] & 0x0C) << 2 | b[10] >> 4);
  t->vsync = static_cast<uint16_t>((b[11] & 3) << 4 | (b[10] & 0xF));
  t->himg_mm = static_cast<uint16_t>(b[12] | (b[14] >> 4) << 8);
  t->vimg_mm = static_cast<uint16_t>(b[13] | (b[14] & 0xF) << 8);
  t->hborder = b[15];
  t->vborder = b[16];
  t->interlaced = b[17] >> 7;
  t->stereo = (b[17] >> 5) & 3;
  t->sync_type = (b[17] >> 3) & 3;
  // Code 1 is kept when no table row matches; hdmi_video_cap has no bit for it, so such a timing
  // is searchable but adds no capability.
  t->code = 1;
  for (unsigned r = 0; r < 32; ++r) {
    const cea_timing& e = TABLE[r];
    // The front porch separates formats of equal size and clock: 1280 x 720 has 110 at 60 Hz and
    // 440 at 50 Hz.
    if (e.hact != t->hact || e.hfp != t->hfp) continue;
    // The sink's clock may be up to 99 units above the row's but not below it. The 60 Hz rows hold
    // the slightly lower clock, so a sink giving 7425 still matches the 7417 row, a difference of
    // 8.
    if (e.pclk > t->pclk || t->pclk - e.pclk > 99) continue;
    const bool il = e.flags & IL;
    // An interlaced descriptor may give its height per field or per frame, so both 540 and 1080
    // match the 1080-line row. A progressive one must match the height exactly, on a row that is
    // not interlaced.
    if (!t->interlaced ? (il || e.vact != t->vact)
                       : (!il || (e.vact != t->vact && e.vact != 2 * t->vact)))
      continue;
    t->code = e.code;
    break;
  }
}

void video_block(hdmi_sink_caps* c, const uint8_t* p, unsigned len) {
  for (unsigned i = 0; i < len; ++i) {
    // Bit 7 is a flag beside the code, not part of it.
    const uint8_t code = p[i] & 0x7F;
    // Only the first HDMI_VICS codes are kept by position, which is how the 3D fields of the
    // vendor block refer to them; later codes still get a timing.
    if (i < HDMI_VICS) {
      c->vic[i].code = code;
      printk("VIC[%d] = 0x%02x", i, code);
    }
    hdmi_add_cea_timing(c, code);
    // Bit 0 of missing stands for codes 6 and 7, bit 1 for 21 and 22. What is still set after all
    // extensions are parsed tells hdmi_edid_parse which rows to assume.
    if (code == 6 || code == 7) c->missing &= ~1u;
    if (code == 21 || code == 22) c->missing &= ~2u;
    c->hz50 = hz50_code(code);
  }
}

// Turns a 3D detail number into a bit set: 0 selects all eight bits, 1 the lower four and 6 the
// upper four, while 2 to 5 and 7 to 10 select one bit each. Larger numbers give 0 and add nothing.
uint16_t detail_mask(unsigned d) {
  static constexpr uint8_t M[11] = {0xFF, 0x0F, 0x01, 0x02, 0x04, 0x08,
                                    0xF0, 0x10, 0x20, 0x40, 0x80};
  return d < 11 ? M[d] : 0;
}

// p: the block's payload (after its header), len bytes of it inside the extension.
void vendor_block(hdmi_sink_caps* c, const uint8_t* p, unsigned len) {
  auto& v = c->vsdb;
  if (len < 5) {
    printk("Illegal length!");
    c->oui[0] = c->oui[1] = c->oui[2] = 0xFF;
    return;
  }
  memcpy(c->oui, p, 3);
  memcpy(c->phys, p + 3, 2);
  if (len < 6) {
    printk("No extension fields in VSDB");
    return;
  }
  unsigned at = 5;
  // Every optional byte is read through this, so a block shorter than its flags promise ends the
  // parse there, and the fields read so far keep their values. Fields have no fixed offsets: each
  // flag that is set shifts what follows, so the reads must stay in this order.
  auto next = [&](uint8_t& out) {
    if (at >= len) return false;
    out = p[at++];
    return true;
  };
  if (!next(v.flags) || !next(v.max_tmds) || !next(v.latency_flags)) return;
  if (v.latency_flags & 0x80) {
    if (!next(v.vlat) || !next(v.alat)) return;
    if ((v.latency_flags & 0x40) && (!next(v.ivlat) || !next(v.ialat))) return;
  }
  if (!(v.latency_flags & 0x20)) return;
  if (!next(v.flags3d) || !next(v.lengths)) return;
  // The top three bits count the one-byte codes that follow, 7 at most, and the low five give the
  // length of the 3D part after them. The codes have to be consumed even when the 3D flag is clear
  // in flags3d, as that is tested only afterwards.
  const unsigned vic_len = v.lengths >> 5;
  unsigned len3d = v.lengths & 0x1F;
  if (vic_len == 0) memset(v.hdmi_vic, 0, sizeof v.hdmi_vic);
  for (unsigned i = 0; i < vic_len; ++i)
    if (!next(v.hdmi_vic[i])) return;
  if (!(v.flags3d & 0x80)) return;
  // With 1 a word of 3D structures follows and applies to every listed code; with 2 a second word
  // follows, in which bit i selects vic[i]. With 0 or 3 neither word is present and no bytes are
  // taken.
  const unsigned multi = (v.flags3d >> 5) & 3;
  auto word = [&](uint16_t& out) {
    uint8_t hi, lo;
    if (!next(hi) || !next(lo)) return false;
    out = static_cast<uint16_t>(hi << 8 | lo);
    return true;
  };
  if (multi == 0 || multi == 3) {
    v.s3d_all = v.s3d_mask = 0;
  } else {
    if (!word(v.s3d_all)) return;
    v.s3d_mask = 0;
    if (multi == 2 && !word(v.s3d_mask)) return;
    for (unsigned i = 0; i < HDMI_VICS; ++i) {
      c->vic[i].s3d = (multi == 1 || (v.s3d_mask >> i & 1)) ? v.s3d_all : 0;
      printk("VIC[%d].v3d_struct_modes = 0x%04x", i, c->vic[i].s3d);
    }
    // The 3D length includes the words just read, so 2 or 4 bytes come off before the entries. A
    // length of 7 with both words leaves 3 bytes; a length smaller than the words becomes 0 rather
    // than wrapping.
    len3d = len3d > (multi == 1 ? 2u : 4u) ? len3d - (multi == 1 ? 2 : 4) : 0;
  }
  unsigned kept = 0;
  const unsigned end3d = at + len3d < len ? at + len3d : len;
  while (at < end3d) {
    const uint8_t b = p[at++];
    // The upper half is the position in the sink's code list, the lower half the 3D structure.
    // Structures from 8 up carry a second byte: 0x28 then 0x10 sets bit 8 in vic[2].s3d and adds
    // detail_mask(1), 0x0F, to its s3d_ext.
    const unsigned order = b >> 4, s = b & 0xF;
    uint8_t detail = 0;
    if (s >= 8) {
      if (at >= end3d) break;
      detail = p[at++];
    }
    if (kept < HDMI_3D_ENTRIES) {  // the surplus is dropped
      v.entry[kept][0] = b;
      v.entry[kept][1] = detail & 0xF0;
      ++kept;
    }
    // Tested only after the detail byte has been taken, so that skipping an entry does not
    // misalign the ones behind it.
    if (order >= HDMI_VICS) continue;
    c->vic[order].s3d |= static_cast<uint16_t>(1u << s);
    if (s >= 8) c->vic[order].s3d_ext |= detail_mask(detail >> 4);
  }
}

// Adds one extension block to the record. Flags are ORed in and timings appended, so it can run
// for several extensions in turn; hdmi_edid_read sets the starting value of colour.
void cea_parse(hdmi_sink_caps* c, const uint8_t* b) {
  if (b[3] & 0x80) printk("Underscan");
  if (b[3] & 0x40) {
    c->audio |= 0x0D;
    printk("Basic audio");
  }
  if (b[3] & 0x20) {
    c->colour |= 2;
    printk("YCbCr 4:4:4");
  }
  if (b[3] & 0x10) {
    c->colour |= 4;
    printk("YCbCr 4:2:2");
  }
  // b[2] is where the detailed timings start and so where the data blocks end. The cap at 127
  // keeps the checksum byte out of the walk.
  const unsigned dtd = b[2] < 127 ? b[2] : 127;
  for (unsigned at = 4; at < dtd;) {
    const unsigned tag = b[at] >> 5;
    unsigned len = b[at] & 0x1F;
    // With the timings at 20, a header at 18 claiming 5 bytes is cut to 20 - 18 - 1 = 1. The step
    // at the end of the loop uses the claimed length, so such a block also ends the walk.
    if (at + 1 + len > dtd) len = dtd - at - 1;  // a block may not run past the descriptors
    const uint8_t* p = b + at + 1;
    if (tag == 2) {
      video_block(c, p, len);
    } else if (tag == 1) {
      // Audio descriptors are three bytes each and a trailing part of one is ignored. They are
      // only logged here and do not change c->audio.
      for (unsigned i = 0; i + 3 <= len; i += 3) {
        const unsigned fmt = (p[i] >> 3) & 0xF;
        if (fmt == 0 || fmt > 8) printk("reserved");
      }
    } else if (tag == 3) {
      vendor_block(c, p, len);
    }
    at += 1 + (b[at] & 0x1F);
  }
  if (b[2] < 4) return;
  // The bound is tested before b[at] is read, and the last descriptor it lets through ends at byte
  // 124. A zero pixel clock marks the padding after the final timing.
  for (unsigned at = b[2]; at + 18 < 126 && (b[at] || b[at + 1]); at += 18) add_dtd(c, b + at);
}

// The HDMI vendor block of a CEA extension: 0 found, else error 13.
int find_hdmi(const uint8_t* b) {
  const unsigned dtd = b[2] < 127 ? b[2] : 127;
  for (unsigned at = 4; at < dtd; at += 1 + (b[at] & 0x1F)) {
    if ((b[at] >> 5) != 3) continue;
    // The identifier is stored lowest byte first. The position and length tests come first, so the
    // three bytes are read only if they lie in the block and belong to this entry.
    if (at + 3 < 128 && (b[at] & 0x1F) >= 3 && b[at + 1] == 0x03 && b[at + 2] == 0x0C &&
        b[at + 3] == 0x00)
      return 0;
    return EDID_NO_HDMI;
  }
  return EDID_NO_HDMI;
}

// A bad checksum and a bus failure are treated alike: both set EDID_CHECKSUM and mark the cable
// unplugged. The pointer is stored only on success, so hdmi_edid_parse can skip a block whose
// pointer is null. fmt must take two integers, the segment and shown_off; shown_off is for the log
// only and may be the address in the whole EDID, such as 0x100 for segment 1, offset 0.
int read_block(hdmi_sink_caps* c, uint32_t seg, uint32_t off, uint8_t* to, uint8_t** ptr,
               const char* fmt, uint32_t shown_off) {
  if (hdmi_read_edid_block(seg, off, to) == 0) {
    if (ptr) *ptr = to;
    return 0;
  }
  c->error = EDID_CHECKSUM;
  c->cable = HDMI_CABLE_UNPLUG;
  printk(fmt, seg, shown_off);
  return -1;
}

}  // namespace

// Points into the shared table, so the row for code 84 still has zero totals here; hdmi_cea_timing
// returns a copy with them filled in.
const cea_timing* hdmi_cea_row(uint32_t r) { return r < CEA_TIMING_ROWS ? &TABLE[r] : nullptr; }

// out must have room for a whole cea_timing; it is left untouched when r is out of range.
int hdmi_cea_timing(uint32_t r, uint8_t* out) {
  if (r >= CEA_TIMING_ROWS) return -1;
  cea_timing t = TABLE[r];
  if (t.code == 84) {
    t.htotal = LAST_HTOTAL;
    t.vtotal = LAST_VTOTAL;
  }
  memcpy(out, &t, sizeof t);
  return 0;
}

// Returns 0 for a good block, as the 128 bytes of an EDID block add up to 0 modulo 256. A bad sum
// returns its remainder, 1 to 255, with the data still copied to buf; 0x100 lies outside that
// range and means the bus read failed.
int hdmi_read_edid_block(uint32_t segment, uint32_t offset, uint8_t* buf) {
  uint8_t tmp[128];
  if (idc_read_ddc(DDC_BUS, segment, offset, tmp, 128) != 0) {
    // A bus failure is a failed read: nothing stale may reach the parse.
    memset(buf, 0, 128);
    return 0x100;
  }
  memcpy(buf, tmp, 128);
  unsigned sum = 0;
  for (uint8_t b : tmp) sum += b;
  dump(segment, offset, buf);
  return static_cast<int>(sum & 0xFF);
}

// Fetches the blocks and checks their sums only; their contents are judged in hdmi_edid_parse,
// which has to run afterwards on the same record. Returns -1 at the first block that cannot be
// read, with c->error set by read_block.
int hdmi_edid_read(hdmi_sink_caps* c) {
  c->colour = 1;
  uint32_t seg = 0;
  bool retried = false;
  if (hdmi_read_edid_block(0, 0, c->base) != 0) {
    seg = 1;
    retried = true;
    if (read_block(c, 1, 0, c->base, nullptr,
                   "E-EDID chksum error at segment pointer 0x%x \t\t\t\toffset 0x%x", 0) != 0)
      return -1;
  }
  c->base_p = c->base;
  // Byte 126 of the base block is the number of extensions that follow.
  const unsigned count = c->base[126];
  if (count >= 1) {
    const char* fmt =
        retried ? "E-EDID chksum error at \t\t\t\t\t\tsegment pointer 0x%x offset \t\t\t\t\t\t0x%x"
                : "E-EDID chksum error at segment pointer \t\t\t\t\t0x%x offset 0x%x";
    // A single extension is parsed directly as the CEA block. With more than one, this block is
    // taken as the block map, and the parse checks its tag.
    if (read_block(c, seg, 0x80, c->blk1, count == 1 ? &c->blk1_p : &c->map_p, fmt, 0x80) != 0)
      return -1;
  }
  // Segments are 256 bytes, so the third and fourth blocks are offsets 0 and 0x80 of segment 1.
  // With any other count blk2_p and blk3_p are not set here.
  if (count < 2 || count > 4) return 0;
  if (read_block(c, 1, 0, c->blk2, &c->blk2_p,
                 "E-EDID chksum error at \t\t\t\t\tsegment pointer 0x%x offset 0x%x", 0x100) != 0)
    return -1;
  if (count >= 3 &&
      read_block(c, 1, 0x80, c->blk3, &c->blk3_p,
                 "E-EDID chksum error at segment \t\t\t\t\t\tpointer 0x%x offset 0x%x", 0x180) != 0)
    return -1;
  return 0;
}

// Fills the record from the blocks already read and returns c->error, 0 on success. Nothing here
// empties c->timing, so timings are added behind whatever the record holds on entry. Some errors
// return only after timings were stored: a lone extension without the HDMI block still leaves its
// formats in the list.
int hdmi_edid_parse(hdmi_sink_caps* c) {
  c->missing = 3;
  c->ext_place = 0;
  const uint8_t* b = c->base;
  // Tested before the stored error, so a base block zeroed by a failed bus read is reported as a
  // bad header.
  if (memcmp(b, EDID_HEADER, 8) != 0) {
    c->error = EDID_BAD_HEADER;
    return c->error;
  }
  // EDID_UNREAD is let through as a starting state, not a failure; another error left by the read
  // ends the parse.
  if (c->error != 0 && c->error != EDID_UNREAD) return c->error;
  printk("EDID version %d.%d", b[18], b[19]);
  if (b[18] != 1 || b[19] < 3) {
    c->error = EDID_VERSION;
    return c->error;
  }
  // The eight standard timings take bytes 38 to 53 and the four descriptors bytes 54 to 125, all
  // inside the base block.
  for (unsigned i = 0; i < 8; ++i) c->std_timing_p[i] = c->base + 38 + 2 * i;
  for (unsigned i = 0; i < 4; ++i) c->desc_p[i] = c->base + 54 + 18 * i;
  for (unsigned i = 0; i < 4; ++i) {
    const uint8_t* d = c->desc_p[i];
    // The first two bytes are the pixel clock, and a value other than 0 marks a detailed timing.
    // The first descriptor without one is logged and ends the loop.
    if (d[0] || d[1]) {
      add_dtd(c, d);
      continue;
    }
    if (b[24] & 0x40) printk("Prefered timing is invalid");
    printk("Try the monitor descriptors");
    if (d[4] != 0) {
      printk("This is not a monitor descriptor");
    } else {
      const uint8_t tag = d[3];
      if (tag == 0xFF) print_text("Monitor serial no", d);
      else if (tag == 0xFE) print_text("Ascii string", d);
      else if (tag == 0xFD) print_text("Monitor range limits", d);
      else if (tag == 0xFC) print_text("Monitor name", d);
      else if (tag == 0xFB) printk("Additinal color point data");
      else if (tag == 0xFA) printk("Additinal standard timing descriptor");
      else if (tag >= 0x11) printk("Undefined");
      else if (tag == 0x10) printk("Dummy descriptor");
      else printk("Manufacturer defined descriptors");
    }
    break;
  }
  const unsigned count = b[126];
  c->error = 0;
  if (count == 0) {
    c->error = EDID_NO_EXTENSION;
    return c->error;
  }
  if (count == 1) {
    c->ext_place = 1;
    cea_parse(c, c->blk1);
    if (find_hdmi(c->blk1) != 0) {
      c->error = EDID_NO_HDMI;
      return c->error;
    }
    c->sink_kind = 2;
  } else if (c->blk1[0] != 0xF0) {
    c->error = EDID_BLOCK_MAP;
  } else {
    bool first = true;
    const uint8_t* blocks[2] = {c->blk2_p, c->blk3_p};
    // Null pointers are blocks that were not read, and a tag other than 2 is not a CEA extension.
    // The first CEA extension decides whether the sink is HDMI; one after it only adds formats.
    for (const uint8_t* x : blocks) {
      if (!x || x[0] != 2) continue;
      cea_parse(c, x);
      if (!first) continue;
      first = false;
      if (find_hdmi(x) != 0) {
        c->error = EDID_NO_HDMI;
        break;
      }
      c->sink_kind = 2;
    }
  }
  // The interlaced SD rows stand in for formats the sink did not list: the transmitter may fall
  // back on them, but they are no capability of the sink.
  if (c->missing & 1) assume_cea_timing(c, 6);
  if ((c->missing & 2) && c->hz50) assume_cea_timing(c, 21);
  return c->error;
}

// Appends the table timing for a code and does nothing if the list is full or the code is not
// found. The slot is cleared only after a match, and fields not set here, such as pclk, stay 0.
// For interlaced rows vact is the frame height but vblank belongs to one field: code 5 gives 1080
// and 5 + 15 + 2 = 22.
void hdmi_add_cea_timing(hdmi_sink_caps* c, uint32_t code) {
  hdmi_timing* t = free_item(c);
  if (!t) return;
  for (unsigned r = 0; r < 32; ++r) {
    const cea_timing& e = TABLE[r];
    if (e.code != code && e.code2 != code) continue;
    *t = {};
    t->hact = e.hact;
    t->vact = e.vact;
    t->hblank = static_cast<uint16_t>(e.hsync + e.hbp + e.hfp);
    t->vblank = static_cast<uint16_t>(e.vsync + e.vbp + e.vfp);
    t->hfp = e.hfp;
    t->vfp = e.vfp;
    t->hsync = e.hsync;
    t->vsync = e.vsync;
    t->interlaced = e.flags >= 4;
    // Keeps the code that was asked for, not the row's first one: code 3 is found in the row of
    // code 2 but stored as 3.
    t->code = static_cast<uint8_t>(code);
    return;
  }
}

// Returns the index of the first exact match in c->timing, or -1. Assumed rows match as well, so a
// hit does not prove that the sink listed the format. c->error is overwritten either way, so a
// parse error must be read before calling this.
int hdmi_timing_search(hdmi_sink_caps* c, uint16_t hact, uint16_t vact, uint16_t hfp,
                       uint8_t interlaced) {
  c->error = 0;
  for (unsigned i = 0; i < HDMI_TIMINGS; ++i) {
    const hdmi_timing& t = c->timing[i];
    if (t.hact == hact && t.vact == vact && t.hfp == hfp && t.interlaced == interlaced)
      return static_cast<int>(i);
  }
  c->error = EDID_NO_TIMING;
  return -1;
}

// Builds the capability mask from the timings the sink itself gave, skipping free slots and
// assumed rows. Related codes share a bit, such as 6 to 13 for 480I, and codes without a branch
// add nothing.
uint32_t hdmi_video_cap(const hdmi_sink_caps* c) {
  uint32_t m = 0;
  for (const hdmi_timing& t : c->timing) {
    if (!t.hact || t.assumed) continue;
    const uint8_t k = t.code;
    if (k == 2 || k == 3 || k == 14 || k == 15) m |= 0x4;
    else if (k == 4) m |= 0x2;
    else if (k == 5) m |= 0x8;
    else if (k >= 6 && k <= 13) m |= 0x20;
    else if (k == 16) m |= 0x1;
    else if (k == 17 || k == 18 || k == 29 || k == 30) m |= 0x10;
    else if (k == 19) m |= 0x80;
    else if (k == 20) m |= 0x100;
    else if (k >= 21 && k <= 28) m |= 0x40;
    else if (k == 31) m |= 0x200;
    else if (k == 32) m |= 0x400;
    else if (k == 33) m |= 0x800;
    else if (k == 34) m |= 0x1000;
  }
  static constexpr struct {
    uint32_t bit;
    const char* name;
  } NAMES[] = {
      {0x20, "480I"},      {0x4, "480P"},      {0x2, "720P"},      {0x8, "1080I"},
      {0x1, "1080P"},      {0x40, "576I"},     {0x10, "576P"},     {0x80, "720P50"},
      {0x100, "1080I50"},  {0x200, "1080P50"}, {0x400, "1080P24"}, {0x800, "1080P25"},
      {0x1000, "1080P30"},
  };
  for (const auto& n : NAMES)
    if (m & n.bit) printk("Video cap : HDMI_VO_%s", n.name);
  return m;
}

// The cases are plain numbers, so they must be kept in step with the EDID_ constants stored in
// c->error. The result is a string literal: it is never null and must not be freed.
const char* hdmi_edid_message(uint8_t code) {
  switch (code) {
    case 0: return "EDID no error";
    case 8: return "EDID bad header";
    case 9: return "EDID-861B ver not support";
    case 10: return "EDID CRC error 1st block";
    case 11: return "CRC error extension block";
    case 12: return "No 861B extension";
    case 13: return "No HDMI signature";
    case 14: return "Block map error";
    case 15: return "CRC CEA-861 extension error";
    case 16: return "EDID read corrupted";
    case 17: return "EDID Checksum error";
    case 0xFF: return "EDID unknown";
    default: return "Unknown EDID error code";
  }
}
