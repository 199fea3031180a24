// The EXIF demuxer: parses a JPEG photo once through a 256-byte block cache (its segments, the
// EXIF block in either byte order with IFD0, the EXIF, GPS and IFD1 fields, the screen-nail in
// APP2 segments, the marker segments of each picture) and later copies one of its pictures into
// the DSP decoder's bit-stream ring, through the Huffman transcoder when the picture's tables are
// not the standard ones.
//
// A photo is outside input: every length, offset and count read from it is checked against the
// file size and the segment it lies in before it is followed.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "arch/dram.h"
#include "audio/jpeg_tc.h"
#include "ff.h"
#include "mux_priv.h"
#include "mw/exif.h"
#include "mw/fmt_io.h"
#include "mw/mw_util.h"
#include "system.h"

using namespace mw::mux;

namespace {

constexpr uint32_t MAX_INSTANCES = 4;
// Size of the parser's cache block and of the pool memory taken for it in parse; the two must stay
// equal.
constexpr uint32_t BLOCK = 256;
// Tells a picture the decoder path cannot take from the -1 of a broken file or a failed call.
// parse_segments hands it on to the caller of the first demux_process.
constexpr int32_t UNSUPPORTED = -3;

// Only marks a slot as taken. What parsing finds is kept in the media context, so nothing of a
// photo is lost or left over when a slot changes hands.
struct Instance {
  uint16_t slot;
  uint16_t in_use;
  uint32_t reserved;
};
static_assert(sizeof(Instance) == 8);

// big_memory chooses the pixel limit in parse_segments; tc_ready records that the transcoder's
// tables were built, which happens at the first picture that needs them.
struct Module {
  bool inited;
  bool big_memory;
  bool tc_ready;
  ID mtx;
  std::array<Instance, MAX_INSTANCES> inst;
} st;
FW_BSS(st);

// Cuts each 16-bit unit to its low byte, for log lines. size must be at least 1, since the
// terminator is written in any case.
char* name8(const char16_t* n, char* out, size_t size) {
  size_t i = 0;
  for (; i + 1 < size && n[i]; ++i) out[i] = static_cast<char>(n[i]);
  out[i] = 0;
  return out;
}

// Reads at explicit positions through the block cache; nothing beyond the file is read.
struct Src {
  // m.cursor points at cur in the same object, so a Src must be passed by reference; a copy would
  // go on moving the cursor of the original.
  fmt_memstream_t m{};
  uintptr_t cur = 0;
  uint64_t size = 0;
  // Set by parse_app1 from the TIFF header and used by t16 and t32. JPEG segment lengths are
  // big-endian whatever this says, which is why be16 ignores it.
  bool little = false;  // TIFF byte order

  bool read(uint64_t pos, uint32_t n, void* out) {
    // pos is tested first so that size - pos cannot wrap. With size 100, a read of 4 bytes at 98
    // fails because only 2 are left.
    if (pos > size || n > size - pos) return false;
    cur = static_cast<uintptr_t>(pos);
    return fmt_memstream_read(&m, static_cast<int32_t>(n), out) == static_cast<int32_t>(n);
  }
  // On a failed read *v keeps its old value, here and in t16 and t32, so callers that ignore the
  // result start from zero.
  bool be16(uint64_t pos, uint32_t* v) {
    uint8_t b[2];
    if (!read(pos, 2, b)) return false;
    *v = uint32_t{b[0]} << 8 | b[1];
    return true;
  }
  bool t16(uint64_t pos, uint32_t* v) {
    uint8_t b[2];
    if (!read(pos, 2, b)) return false;
    *v = little ? (uint32_t{b[1]} << 8 | b[0]) : (uint32_t{b[0]} << 8 | b[1]);
    return true;
  }
  bool t32(uint64_t pos, uint32_t* v) {
    uint8_t b[4];
    if (!read(pos, 4, b)) return false;
    *v = little ? (uint32_t{b[3]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[1]} << 8 | b[0])
                : (uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]);
    return true;
  }
};

// One picture's place and sizes while parsing.
struct Pic {
  uint32_t width, height;
};

// ---- the marker scan ----

int32_t check_dht(Src& s, uint64_t pos, uint32_t len, fmt_jpeg_markers_t* mk) {
  uint64_t p = pos;
  // len counts its own two bytes, which lie before pos. With len 31 the body is 29 bytes: one
  // class byte, 16 counts and 12 values, exactly one table.
  const uint64_t end = pos + len - 2;
  while (p < end) {
    uint8_t cls = 0;
    uint8_t counts[16];
    if (!s.read(p, 1, &cls) || !s.read(p + 1, 16, counts)) return -1;
    uint32_t n = 0;
    for (uint8_t c : counts) n += c;
    // Sixteen byte counts can add up to 4080, so the sum is held to the 256 bytes of the values
    // array and to the rest of the segment before the values are read.
    if (n > 256 || p + 17 + n > end) return -1;
    uint8_t values[256];
    if (!s.read(p + 17, n, values)) return -1;
    const int32_t std_table = jpegtc_is_standard_table(cls, counts, values, n);
    if (std_table < 0) {
      printk("Exifdemux: DHT Error!!!!!!!!");
      mk->huffman = -1;
    } else if (std_table == 0) {
      printk("Exifdemux: !DHT found@ 0x%x %x %x", static_cast<unsigned>(p), cls, n);
      mk->huffman = -1;
    }
    p += 17 + n;
  }
  return 0;
}

// The markers of one picture from `start` (behind its SOI) up to its scan header, all inside
// [start, end).
int32_t scan(Src& s, uint64_t start, uint64_t end, fmt_jpeg_markers_t* mk, Pic* pic) {
  *mk = fmt_jpeg_markers_t{};
  *pic = Pic{};
  bool dqt = false, dht = false, sof = false;
  uint64_t p = start;
  // Clipping to the file size means a wrong length given by a caller cannot lead the walk past the
  // file.
  end = std::min(end, s.size);
  for (;;) {
    uint8_t m[2];
    if (p + 4 > end || !s.read(p, 2, m)) {
      printk("Exifdemux: EOS, no FFDA?! %s", "");
      break;
    }
    if (m[0] != 0xFF) return UNSUPPORTED;
    // Extra 0xFF bytes may stand before a marker as padding. Moving one byte lets the last 0xFF
    // pair with the marker code.
    if (m[1] == 0xFF) {
      ++p;
      continue;
    }
    uint32_t len = 0;
    if (!s.be16(p + 2, &len) || len < 2 || p + 2 + len > end) return UNSUPPORTED;
    // Stored marker positions point behind the two marker bytes and the two length bytes, while
    // the stored length still counts its own two. check_dht and tc_markers rely on this.
    const uint32_t at = static_cast<uint32_t>(p + 4);
    switch (m[1]) {
      case 0xDB:
        // The limit counts segments, not tables, and protects the fixed arrays in the marker
        // record. The DHT limit of 4 below works the same way.
        if (mk->dqt_count >= 3) {
          printk("Exifdemux: Too many DQTs, max number is 3");
          return UNSUPPORTED;
        }
        mk->dqt_pos[mk->dqt_count] = at;
        mk->dqt_len[mk->dqt_count++] = len;
        dqt = true;
        break;
      case 0xC4:
        if (mk->dht_count >= 4) {
          printk("Exifdemux: Too many DHTs, max number is 4");
          return UNSUPPORTED;
        }
        mk->dht_pos[mk->dht_count] = at;
        mk->dht_len[mk->dht_count++] = len;
        if (check_dht(s, at, len, mk) < 0) return UNSUPPORTED;
        dht = true;
        break;
      case 0xC0: {
        uint8_t f[6 + 9] = {};
        // Three components need a length of at least 17: 2 for the length, 6 fixed bytes and 3
        // times 3 component bytes. The array takes the 15 behind the length: f[6], f[9] and f[12]
        // begin the components, and the byte after each holds the sampling factors.
        if (len < 8 + 9 || !s.read(at, sizeof f, f)) return UNSUPPORTED;
        if (f[0] != 8) {
          printk("Exifdemux: Precision != 8. Not support  %x, pos %x", f[0], at);
          return UNSUPPORTED;
        }
        pic->height = uint32_t{f[1]} << 8 | f[2];
        pic->width = uint32_t{f[3]} << 8 | f[4];
        if (f[5] != 3) {
          printk("Exifdemux: Need 3 components. Not support %x , pos %x", f[5], at);
          return UNSUPPORTED;
        }
        const uint8_t yh = f[7] >> 4, yv = f[7] & 15, bh = f[10] >> 4, bv = f[10] & 15,
                      rh = f[13] >> 4, rv = f[13] & 15;
        // Luma must be 2x2 or 2x1 with both chroma components 1x1, that is 4:2:0 or horizontal
        // 4:2:2. A luma byte of 0x22 gives yh 2 and yv 2 and passes; 0x11 is refused.
        if (!(yh == 2 && (yv == 2 || yv == 1)) || bh != 1 || bv != 1 || rh != 1 || rv != 1) {
          printk("Exifdemux: Subsample error, Not support  Y (%d, %d); Cb (%d, %d); Cr (%d, %d).",
                 yh, yv, bh, bv, rh, rv);
          return UNSUPPORTED;
        }
        mk->sof_pos = at;
        mk->sof_len = len;
        mk->h_samp = yh;
        mk->v_samp = yv;
        sof = true;
        break;
      }
      // Extended sequential, progressive and lossless frames end the scan here; only baseline SOF0
      // goes on.
      case 0xC1:
      case 0xC2:
      case 0xC3:
        printk("Exifdemux: We do not support SOF%d now, pos %x", m[1] - 0xC0, at);
        return UNSUPPORTED;
      case 0xDD: {
        uint32_t v = 0;
        if (len < 4 || !s.be16(at, &v)) return UNSUPPORTED;
        mk->dri_pos = at;
        mk->dri_len = len;
        mk->dri_value = v;
        break;
      }
      // The only successful end of the scan. Quantisation tables, Huffman tables and a frame
      // header must all have been seen, because the feed and the transcoder use the positions
      // recorded for them.
      case 0xDA:
        mk->sos_pos = at;
        mk->sos_len = len;
        if (!dqt || !dht || !sof) {
          printk("insufficient maker. DQT %d DHT %d SOF %d SOS %d", dqt, dht, sof, 1);
          return UNSUPPORTED;
        }
        return 0;
      // Other segments are stepped over by their length; the rarer codes of the SOF range are only
      // logged.
      default:
        if (m[1] >= 0xC5 && m[1] <= 0xCF && m[1] != 0xC8 && m[1] != 0xCC)
          printk("Exifdemux: %x%x Found", m[0], m[1]);
        break;
    }
    p += 2 + len;
  }
  printk("insufficient maker. DQT %d DHT %d SOF %d SOS %d", dqt, dht, sof, 0);
  return UNSUPPORTED;
}

// ---- the EXIF block ----

struct Tiff {
  uint64_t base;  // file position of the TIFF header
  uint64_t end;   // end of the APP1 segment
};

// The IFD at TIFF offset `off`: its entry count when the whole IFD lies inside the segment.
bool ifd_at(Src& s, const Tiff& t, uint32_t off, uint32_t* count) {
  // The TIFF header fills the first 8 bytes, so no IFD can begin before offset 8.
  if (off < 8 || t.base + off + 2 > t.end) return false;
  if (!s.t16(t.base + off, count)) return false;
  // An IFD is a 2-byte count, 12 bytes per entry and a 4-byte offset of the next IFD. Ten entries
  // at offset 8 take 126 bytes, so the segment must reach at least base + 134.
  return t.base + off + 2 + uint64_t{*count} * 12 + 4 <= t.end;
}

// Bytes per value for each TIFF type. An unknown type gives 0, so its entry has no bytes and
// first_value returns 0 for it.
uint32_t tsize(uint32_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7: return 1;
    case 3:
    case 8: return 2;
    case 4:
    case 9:
    case 11: return 4;
    case 5:
    case 10:
    case 12: return 8;
    default: return 0;
  }
}

struct Entry {
  uint32_t tag, type, count;
  uint64_t field;  // file position of the value field
  uint64_t data;   // file position of the value, checked inside the segment; 0 when not
  uint32_t bytes;
};

// Returns false only when the entry itself cannot be read. A value that lies outside the segment
// still returns true but leaves data at 0, so users of an entry must test data before reading
// through it.
bool entry_at(Src& s, const Tiff& t, uint64_t pos, Entry* e) {
  if (!s.t16(pos, &e->tag) || !s.t16(pos + 2, &e->type) || !s.t32(pos + 4, &e->count)) return false;
  e->field = pos + 8;
  // The product is 64-bit: a count of 0xFFFFFFFF with 8-byte values would wrap in 32 bits and pass
  // as a small size.
  const uint64_t bytes = uint64_t{tsize(e->type)} * e->count;
  e->bytes = 0;
  e->data = 0;
  // Values of up to 4 bytes stand in the field itself, larger ones behind an offset. One SHORT
  // takes 2 bytes and is inline; three rationals take 24 and are followed.
  if (bytes <= 4) {
    e->data = e->field;
    e->bytes = static_cast<uint32_t>(bytes);
    return true;
  }
  uint32_t off = 0;
  if (!s.t32(e->field, &off)) return false;
  if (t.base + off + bytes <= t.end && off >= 8) {
    e->data = t.base + off;
    e->bytes = static_cast<uint32_t>(bytes);
  }
  return true;
}

// Gives 0 for a missing value, an empty entry or a type it does not convert, so callers cannot
// tell these from a stored zero. Signed longs come back as their raw 32 bits.
uint32_t first_value(Src& s, const Entry& e) {
  uint32_t v = 0;
  if (!e.data || e.count == 0) return 0;
  if (e.type == 3) s.t16(e.data, &v);
  else if (e.type == 4 || e.type == 9) s.t32(e.data, &v);
  else if (tsize(e.type) == 1) {
    uint8_t b = 0;
    s.read(e.data, 1, &b);
    v = b;
  }
  return v;
}

// Stores numerator and denominator side by side, so out needs room for 2 * pairs words. Stopping
// at e.count keeps the reads in the range entry_at checked; pairs the file lacks keep what the
// caller put there.
void rationals(Src& s, const Entry& e, uint32_t* out, uint32_t pairs) {
  if (!e.data || (e.type != 5 && e.type != 10)) return;
  for (uint32_t i = 0; i < pairs && i < e.count; ++i) {
    s.t32(e.data + 8 * i, &out[2 * i]);
    s.t32(e.data + 8 * i + 4, &out[2 * i + 1]);
  }
}

// The buffer is cleared first and at most size - 1 bytes are read, so the text ends in a zero even
// if the file's text has none.
void ascii(Src& s, const Entry& e, char* out, uint32_t size) {
  std::memset(out, 0, size);
  if (!e.data) return;
  s.read(e.data, std::min(e.bytes, size - 1), out);
}

// Calls fn for the readable entries in file order, and not at all when the IFD does not fit in the
// segment. A repeated tag reaches fn again, so the later entry usually overwrites the earlier one.
template <class Fn>
void each_entry(Src& s, const Tiff& t, uint32_t off, Fn fn) {
  uint32_t n = 0;
  if (!ifd_at(s, t, off, &n)) return;
  for (uint32_t i = 0; i < n; ++i) {
    Entry e{};
    if (entry_at(s, t, t.base + off + 2 + 12 * i, &e)) fn(e);
  }
}

// The capture record is cleared first, so tags missing from the file read as zero. Numbers are cut
// to 16 bits, and fractions stay as numerator and denominator pairs.
void exif_ifd(Src& s, const Tiff& t, uint32_t off, fmt_exif_data_t* x) {
  fmt_exif_capture_info_t& c = x->capture;
  c = fmt_exif_capture_info_t{};
  each_entry(s, t, off, [&](const Entry& e) {
    const uint16_t v = static_cast<uint16_t>(first_value(s, e));
    switch (e.tag) {
      case 0x829A: rationals(s, e, c.exposure_time, 1); break;
      case 0x829D: rationals(s, e, c.fnumber, 1); break;
      case 0x9201: rationals(s, e, c.shutter_speed, 1); break;
      case 0x9202: rationals(s, e, c.aperture, 1); break;
      case 0x9204: rationals(s, e, c.exposure_bias, 1); break;
      case 0x9205: rationals(s, e, c.max_aperture, 1); break;
      case 0x9206: rationals(s, e, c.subject_distance, 1); break;
      case 0x920A: rationals(s, e, c.focal_length, 1); break;
      case 0xA404: rationals(s, e, c.digital_zoom, 1); break;
      case 0xA215: rationals(s, e, c.exposure_index, 1); break;
      case 0x8822: c.exposure_program = v; break;
      case 0x9207: c.metering_mode = v; break;
      case 0x9208: c.light_source = v; break;
      case 0xA001: c.color_space = v; break;
      case 0xA217: c.sensing_method = v; break;
      case 0xA401: c.custom_rendered = v; break;
      case 0xA402: c.exposure_mode = v; break;
      case 0xA403: c.white_balance = v; break;
      case 0xA405: c.focal_length_35mm = v; break;
      case 0xA406: c.scene_capture_type = v; break;
      case 0xA408: c.contrast = v; break;
      case 0xA409: c.saturation = v; break;
      case 0xA40A: c.sharpness = v; break;
      case 0xA40C: c.subject_distance_range = v; break;
      case 0x9209: c.flash = v; break;
      case 0x8827: c.iso = v; break;
      case 0x8833: c.iso_speed = v; break;
      case 0xA407: c.gain_control = static_cast<uint8_t>(v); break;
      case 0xA300: c.file_source = static_cast<uint8_t>(v); break;
      case 0xA301: c.scene_type = static_cast<uint8_t>(v); break;
      case 0xA000:
        // Exactly 4 bytes are accepted because that is what is copied. The version is four
        // characters without a terminator.
        if (e.data && e.bytes == 4) s.read(e.data, 4, c.flashpix_version);
        break;
      case 0x927C:
        // The maker note, like the device settings below, can be large and is not copied; its file
        // position and byte count are kept for a later reader.
        if (e.data) {
          x->maker_note_count = e.bytes;
          x->maker_note_pos = static_cast<uint32_t>(e.data);
        }
        break;
      case 0xA40B:
        if (e.data) {
          x->device_setting_count = e.bytes;
          x->device_setting_pos = static_cast<uint32_t>(e.data);
        }
        break;
      default: break;
    }
  });
  c.valid = 1;
}

void gps_ifd(Src& s, const Tiff& t, uint32_t off, fmt_exif_data_t* x) {
  fmt_exif_gps_t& g = x->gps;
  g = fmt_exif_gps_t{};
  uint32_t n = 0;
  // gps_present is set only after the IFD proved to lie in the segment, so a bad offset leaves the
  // photo without GPS data instead of with an empty record.
  if (!ifd_at(s, t, off, &n)) return;
  x->gps_present = 1;
  each_entry(s, t, off, [&](const Entry& e) {
    char ref[2] = {};
    // Reference fields are short texts such as N or S. The two-byte buffer gives ascii room for
    // one character and its terminator, and only that character is kept.
    auto text_ref = [&](char* out) {
      ascii(s, e, ref, sizeof ref);
      *out = ref[0];
    };
    // For values of free length, the position in the file and the byte count are recorded instead
    // of the contents.
    auto place = [&](uint32_t* pos, uint32_t* count) {
      if (!e.data) return;
      *pos = static_cast<uint32_t>(e.data);
      *count = e.bytes;
    };
    switch (e.tag) {
      case 0x00:
        if (e.data && e.bytes == 4) s.read(e.data, 4, g.version);
        break;
      case 0x01: text_ref(&g.lat_ref); break;
      case 0x02: rationals(s, e, g.lat, 3); break;
      case 0x03: text_ref(&g.lon_ref); break;
      case 0x04: rationals(s, e, g.lon, 3); break;
      // The altitude reference is a byte value and not a letter, so it is read as a number.
      case 0x05: g.alt_ref = static_cast<char>(first_value(s, e)); break;
      case 0x06: rationals(s, e, g.alt, 1); break;
      case 0x07: rationals(s, e, g.time, 3); break;
      case 0x08: place(&g.satellites_pos, &g.satellites_count); break;
      case 0x09: text_ref(&g.status); break;
      case 0x0A: text_ref(&g.measure_mode); break;
      case 0x0B: rationals(s, e, g.dop, 1); break;
      case 0x0C: text_ref(&g.speed_ref); break;
      case 0x0D: rationals(s, e, g.speed, 1); break;
      case 0x0E: text_ref(&g.track_ref); break;
      case 0x0F: rationals(s, e, g.track, 1); break;
      case 0x10: text_ref(&g.img_dir_ref); break;
      case 0x11: rationals(s, e, g.img_dir, 1); break;
      case 0x12: place(&g.map_datum_pos, &g.map_datum_count); break;
      case 0x13: text_ref(&g.dest_lat_ref); break;
      case 0x14: rationals(s, e, g.dest_lat, 3); break;
      case 0x15: text_ref(&g.dest_lon_ref); break;
      case 0x16: rationals(s, e, g.dest_lon, 3); break;
      case 0x17: text_ref(&g.dest_bearing_ref); break;
      case 0x18: rationals(s, e, g.dest_bearing, 1); break;
      case 0x19: text_ref(&g.dest_distance_ref); break;
      case 0x1A: rationals(s, e, g.dest_distance, 1); break;
      case 0x1B: place(&g.processing_pos, &g.processing_count); break;
      case 0x1C: place(&g.area_pos, &g.area_count); break;
      case 0x1D: ascii(s, e, g.date_stamp, sizeof g.date_stamp); break;
      case 0x1E: g.differential = static_cast<uint16_t>(first_value(s, e)); break;
      default: break;
    }
  });
}

// The FAT date and time of the file as the date text.
void date_of_file(fmt_media_context_t* ctx) {
  FF_STAT stt{};
  char* d = ctx->image.date;
  std::memset(d, 0, sizeof ctx->image.date);
  if (ff_fstat(reinterpret_cast<const char*>(ctx->head.name), &stt) < 0) return;
  char text[80];
  // FAT packs years since 1980, month and day into one word, and hours, minutes and two-second
  // steps into the other. Date 0x46D4 and time 0x6DAF give 2015:06:20 13:45:30.
  std::snprintf(text, sizeof text, "%.4d:%.2d:%.2d %.2d:%.2d:%.2d", 1980 + (stt.wdate >> 9),
                (stt.wdate >> 5) & 15, stt.wdate & 31, stt.wtime >> 11, (stt.wtime >> 5) & 63,
                (stt.wtime & 31) * 2);
  std::memcpy(d, text, sizeof ctx->image.date);
}

// A failure in the EXIF header or IFD0 returns -1, and parse_segments then gives up the whole
// photo. Trouble with the thumbnail returns 0, since another picture can stand in for it.
int32_t parse_app1(Src& s, fmt_media_context_t* ctx, uint64_t at, uint32_t len) {
  fmt_image_info_t& im = ctx->image;
  fmt_exif_data_t* x = fmt_exif_data(ctx);
  uint8_t id[6];
  // The least useful segment has 2 length bytes, the 6-byte identifier and the 8-byte TIFF header.
  if (len < 2 + 6 + 8 || !s.read(at, 6, id)) return -1;
  if (std::memcmp(id, "Exif", 4) != 0) {
    printk("Exifdemux: Expecting EXIF! %x", id[0]);
    return -1;
  }
  if (id[4] || id[5]) {
    printk("Exifdemux: Pad should be 00");
    return -1;
  }
  const Tiff t{at + 6, at + len - 2};
  uint8_t hdr[8];
  if (!s.read(t.base, 8, hdr) ||
      !((hdr[0] == 'M' && hdr[1] == 'M') || (hdr[0] == 'I' && hdr[1] == 'I'))) {
    printk("Exifdemux: tiff_get_header fail");
    return -1;
  }
  // Must be set before the first t16 or t32, as the magic number just below is already read in
  // this byte order.
  s.little = hdr[0] == 'I';
  uint32_t magic = 0, ifd0 = 0;
  if (!s.t16(t.base + 2, &magic) || magic != 42 || !s.t32(t.base + 4, &ifd0)) {
    printk("Exifdemux: tiff_get_header fail");
    return -1;
  }
  ctx->head.byte_order = s.little ? 1 : 0;
  im.exif_present = 1;
  uint32_t exif_off = 0, gps_off = 0;
  bool dated = false;
  uint32_t n0 = 0;
  if (!ifd_at(s, t, ifd0, &n0)) return -1;
  each_entry(s, t, ifd0, [&](const Entry& e) {
    switch (e.tag) {
      case 0x0112:
        if (e.type == 3 && e.count >= 1) {
          im.orientation = static_cast<uint8_t>(first_value(s, e));
          // Keeps where the value stands in the file. One SHORT is stored inline, so this is the
          // position of the orientation itself.
          x->orientation_pos = static_cast<uint32_t>(e.field);
        }
        break;
      case 0x0132:
        // A full date such as 2015:06:20 13:45:30 has 19 characters; a shorter entry is ignored
        // and the file's date is used instead.
        if (e.data && e.bytes >= 19) {
          s.read(e.data, std::min<uint32_t>(e.bytes, sizeof im.date), im.date);
          im.date[sizeof im.date - 1] = 0;
          dated = true;
        }
        break;
      // The offsets of the EXIF and GPS IFDs are only noted here and followed after the walk over
      // IFD0; 0 means the tag is absent.
      case 0x8769: exif_off = first_value(s, e); break;
      case 0x8825: gps_off = first_value(s, e); break;
      default: break;
    }
  });
  if (!dated) date_of_file(ctx);
  if (exif_off) exif_ifd(s, t, exif_off, x);
  if (gps_off) gps_ifd(s, t, gps_off, x);
  uint32_t next = 0;
  // The offset of the next IFD stands behind the last entry: with IFD0 at 8 and 10 entries it is
  // read at TIFF offset 130.
  s.t32(t.base + ifd0 + 2 + 12 * uint64_t{n0}, &next);
  // An offset inside the header or back at IFD0 counts as no IFD1. No further link is followed, so
  // a chain that loops cannot hold the parser.
  if (next <= 8 || next == ifd0) {
    printk("Exifdemux: No IFD1");
    return 0;
  }
  uint32_t jif = 0, jlen = 0;
  bool has_jif = false, has_len = false;
  each_entry(s, t, next, [&](const Entry& e) {
    if (e.tag == 0x0201) {
      jif = first_value(s, e);
      has_jif = true;
    }
    if (e.tag == 0x0202) {
      jlen = first_value(s, e);
      has_len = true;
    }
  });
  // The thumbnail must lie inside the segment and begin with its SOI.
  uint8_t soi[2] = {};
  if (!has_jif || !has_len || jlen < 4 || t.base + jif + jlen > t.end ||
      !s.read(t.base + jif, 2, soi) || soi[0] != 0xFF || soi[1] != 0xD8) {
    printk("Exifdemux: No IFD1");
    return 0;
  }
  const uint64_t tp = t.base + jif + 2;
  Pic pic{};
  const int32_t rc = scan(s, tp, t.base + jif + jlen, &x->markers[FMT_JPEG_THUMB], &pic);
  if (rc < 0) {
    printk("Exifdemux: TMB Unsupported %d", rc);
    // Drops a half-filled marker record. thumb_size is still 0 at this point, which makes
    // parse_segments use the main picture as thumbnail.
    x->markers[FMT_JPEG_THUMB] = fmt_jpeg_markers_t{};
    return 0;
  }
  // The position is behind the SOI while the size includes it. The main picture keeps the same
  // convention, and feed writes those two bytes itself.
  im.thumb_pos = static_cast<uint32_t>(tp);
  im.thumb_size = jlen;
  im.thumb_width = pic.width;
  im.thumb_height = pic.height;
  return 0;
}

// Zero sizes have a meaning: parse_segments reads a thumb_size of 0 as no thumbnail found, so
// values of an earlier photo must not remain.
void clear(fmt_media_context_t* ctx) {
  fmt_image_info_t& im = ctx->image;
  im.width = im.height = im.thumb_width = im.thumb_height = 0;
  im.thumb_pos = im.thumb_size = im.screen_width = im.screen_height = 0;
  im.screen_pos = im.screen_size = im.main_pos = im.main_size = 0;
  im.luma_sampling = im.exif_present = im.orientation = 0;
  std::memset(im.date, 0, sizeof im.date);
  std::memset(im.format_data, 0, sizeof im.format_data);
  ctx->head.byte_order = 0;
}

// Steps over the APPn segments behind the SOI and treats the first other marker as the start of
// the main picture. Thumbnail and screen-nail are then filled from the main picture where missing,
// and the size limits are tested last.
int32_t parse_segments(Src& s, fmt_media_context_t* ctx) {
  fmt_image_info_t& im = ctx->image;
  fmt_exif_data_t* x = fmt_exif_data(ctx);
  char nm[FMT_NAME_UNITS];
  name8(ctx->head.name, nm, sizeof nm);
  uint8_t soi[2] = {};
  if (!s.read(0, 2, soi) || soi[0] != 0xFF || soi[1] != 0xD8) {
    printk("Cannot found SOI");
    return -1;
  }
  bool app1 = false, main = false;
  uint64_t pos = 2;
  while (pos + 4 <= s.size) {
    uint8_t m[2];
    uint32_t len = 0;
    if (!s.read(pos, 2, m) || !s.be16(pos + 2, &len)) break;
    if (len == 0 || len >= s.size || pos + 2 + len > s.size || len < 2) {
      printk("Exifdemux: %s tag 0x%x len %d > fsize %d or == 0", nm, m[1], len,
             static_cast<int>(s.size));
      return -1;
    }
    const uint64_t body = pos + 4;
    if (m[0] == 0xFF && m[1] >= 0xE0 && m[1] <= 0xEF) {
      // Only the first APP1 is parsed as EXIF; later ones are skipped, so they cannot replace its
      // fields.
      if (m[1] == 0xE1 && !app1) {
        app1 = true;
        if (parse_app1(s, ctx, body, len) < 0) {
          printk("parse app1 fail");
          return -1;
        }
      } else if (m[1] == 0xE2) {
        if (!x->screen_present) {
          Pic pic{};
          uint8_t ssoi[2] = {};
          // The first APP2 that starts with an SOI and holds a complete picture header begins the
          // screen-nail. The scan ends at this chunk's end, so all recorded marker positions lie
          // in the first chunk. APP2 segments with other contents, such as colour profiles, are
          // passed over.
          if (len > 4 && s.read(body, 2, ssoi) && ssoi[0] == 0xFF && ssoi[1] == 0xD8 &&
              scan(s, body + 2, body + len - 2, &x->markers[FMT_JPEG_SCREEN], &pic) == 0) {
            x->screen_present = 1;
            x->screen_chunks = 1;
            im.screen_pos = static_cast<uint32_t>(body);
            im.screen_size = len - 2;
            im.screen_width = pic.width;
            im.screen_height = pic.height;
          }
        } else if (body == uint64_t{im.screen_pos} + im.screen_size + 4 * x->screen_chunks) {
          im.screen_size += len - 2;
          ++x->screen_chunks;
        }
      } else if (m[1] == 0xED) {
        x->iptc_len = len;
        x->iptc_pos = static_cast<uint32_t>(body);
      }
      pos += 2 + len;
      continue;
    }
    // The main picture: its data from this marker on, an SOI in front when fed.
    Pic pic{};
    const int32_t rc = scan(s, pos, s.size, &x->markers[FMT_JPEG_MAIN], &pic);
    if (rc < 0) {
      printk("Exifdemux: Full Unsupported %d", rc);
      return rc;
    }
    im.main_pos = static_cast<uint32_t>(pos);
    // Everything to the end of the file plus the two SOI bytes that feed adds. With a 5000-byte
    // file and pos 600 this is 4402.
    im.main_size = static_cast<uint32_t>(s.size - pos + 2);
    im.width = pic.width;
    im.height = pic.height;
    // Horizontal factor in the high four bits, vertical in the low: 0x22 for 4:2:0 and 0x21 for
    // 4:2:2.
    im.luma_sampling = static_cast<uint8_t>(x->markers[FMT_JPEG_MAIN].h_samp << 4 |
                                            x->markers[FMT_JPEG_MAIN].v_samp);
    main = true;
    break;
  }
  if (!main) {
    printk("Exifdemux: EOS, no FFDA?! %s", nm);
    return -1;
  }
  // Position, size, dimensions and markers are replaced together, because feed combines them; a
  // mixed set would send the transcoder to wrong offsets.
  if (!im.thumb_size) {
    im.thumb_pos = im.main_pos;
    im.thumb_size = im.main_size;
    im.thumb_width = im.width;
    im.thumb_height = im.height;
    x->markers[FMT_JPEG_THUMB] = x->markers[FMT_JPEG_MAIN];
  }
  if (!x->screen_present) {
    im.screen_pos = im.main_pos;
    im.screen_size = im.main_size;
    im.screen_width = im.width;
    im.screen_height = im.height;
    x->markers[FMT_JPEG_SCREEN] = x->markers[FMT_JPEG_MAIN];
  }
  if (!app1) date_of_file(ctx);
  // The product is 64-bit, so it holds for the largest 16-bit width and height without wrapping.
  const uint64_t pixels = uint64_t{im.width} * im.height;
  if (im.width > FMT_EXIF_MAX_WIDTH) {
    printk("Exifdemux: Block the JPEG %s which width > 4608", nm);
    return UNSUPPORTED;
  }
  // The limit itself is allowed: 4000 x 3000 is exactly 12,000,000 and passes in either setting,
  // while 4608 x 3456 is 15,925,248 and needs big_memory.
  if (pixels > (st.big_memory ? 16000000u : 12000000u)) {
    printk(st.big_memory ? "Exifdemux: Block the JPEG %s which total pixel > 16M"
                         : "Exifdemux: Block the JPEG %s which total pixel > 12M",
           nm);
    return UNSUPPORTED;
  }
  return 0;
}

int32_t parse(fmt_media_context_t* ctx) {
  const STREAM_DESC* sd = ctx->image.stream1;
  STREAM_CONTEXT* sc = ctx->image.stream1_ctx;
  clear(ctx);
  // Set before anything can fail, so demux_process does not parse the same photo again.
  // file_parsed alone tells whether the results can be used.
  ctx->head.info_present = 1;
  ctx->head.file_parsed = 0;
  if (!sd || !sc) return -1;
  void* al = nullptr;
  void* raw = nullptr;
  // al is the address to use and raw the one to give back to the pool.
  if (mw_mpl_get(mw_get_mpl_id(1), &al, &raw, BLOCK) != 0 || !al) {
    printk("fmt_exifdemux_get_mpl() cannot get mpl");
    printk("fmt_exifdemux_parse: cannot get mpl");
    return -1;
  }
  Src s;
  const int64_t len = sd->get_length ? sd->get_length(sc) : -1;
  // The stream's own length is preferred, and the size already in the context serves when it is
  // missing or not positive. The result is written back because feed checks its ranges against it.
  s.size = len > 0 ? static_cast<uint64_t>(len) : ctx->head.file_size;
  ctx->head.file_size = s.size;
  s.m.cursor = &s.cur;
  s.m.base = 0;
  s.m.limit = static_cast<uintptr_t>(s.size);
  s.m.cache = static_cast<uint8_t*>(al);
  // A block position no read can ask for, so the first read fills the cache instead of using its
  // unset contents.
  s.m.cache_pos = ~uint64_t{0};
  s.m.block_size = BLOCK;
  s.m.backing = sd;
  s.m.backing_ctx = sc;
  const int32_t rc = parse_segments(s, ctx);
  if (mw_mpl_rel(mw_get_mpl_id(1), raw) != 0) printk("fmt_exifdemux_parse: Cannot release mpl");
  ctx->head.file_parsed = rc == 0;
  return rc;
}

// ---- feeding ----

// The marker table of a picture as the transcoder reads it: offsets inside the buffer that
// begins at the picture's SOI, which lies `shift` bytes before file position `origin`.
jpegtc_markers_t tc_markers(const fmt_jpeg_markers_t& m, uint32_t origin, uint32_t shift,
                            uint32_t size) {
  jpegtc_markers_t t{};
  // A main picture recorded at 600 with its first table body at 604 gives 604 - 600 + 2 = 6: two
  // bytes of SOI, two of marker and two of length. For a screen-nail the origin is the SOI itself
  // and shift is 0.
  auto rel = [&](uint32_t pos) { return pos - origin + shift; };
  t.dqt_count = m.dqt_count;
  for (uint32_t i = 0; i < m.dqt_count && i < 3; ++i) t.dqt[i] = {rel(m.dqt_pos[i]), m.dqt_len[i]};
  t.dht_count = m.dht_count;
  for (uint32_t i = 0; i < m.dht_count && i < 4; ++i) t.dht[i] = {rel(m.dht_pos[i]), m.dht_len[i]};
  if (m.dri_len) t.dri = {rel(m.dri_pos), m.dri_len};
  t.sof = {rel(m.sof_pos), m.sof_len};
  t.sos = {rel(m.sos_pos), m.sos_len};
  t.file_length = size;
  return t;
}

// Clearing file_parsed makes later demux_process calls fail at once; as info_present stays set,
// they do not parse again either.
int32_t feed_fail(fmt_media_context_t* ctx, const char* line) {
  if (line) printk("%s", line);
  ctx->head.io_error = 1;
  ctx->head.file_parsed = 0;
  return -1;
}

// Picks the picture, checks its range and the room in the ring, loads it at the write pointer,
// transcodes it if needed, and only then moves the pointer. Returns the byte count of the picture
// in the ring, without the alignment padding.
int32_t feed(fmt_media_context_t* ctx, uint32_t mode) {
  fmt_image_info_t& im = ctx->image;
  fmt_exif_data_t* x = fmt_exif_data(ctx);
  const iavobj_t* o = im.still_obj;
  const STREAM_DESC* sd = im.stream1;
  STREAM_CONTEXT* sc = im.stream1_ctx;
  if (!o || !o->bits_len || !sd || !sc) return feed_fail(ctx, nullptr);
  if (mode == FMT_EXIF_FEED_SCREEN && !x->screen_present) printk("No screennail, show fullview");
  const bool screen = mode == FMT_EXIF_FEED_SCREEN && x->screen_present;
  const bool thumb = mode == FMT_EXIF_FEED_THUMB;
  const int kind = screen ? FMT_JPEG_SCREEN : thumb ? FMT_JPEG_THUMB : FMT_JPEG_MAIN;
  const fmt_jpeg_markers_t& mk = x->markers[kind];
  const uint32_t pos = screen ? im.screen_pos : thumb ? im.thumb_pos : im.main_pos;
  const uint32_t size = screen ? im.screen_size : thumb ? im.thumb_size : im.main_size;
  // Main picture and thumbnail count two SOI bytes that are not read from the file at pos, so
  // these are taken off. The screen-nail's size leaves out the headers between its chunks; those
  // are checked while it is read.
  if (size < 4 || uint64_t{pos} + size - (screen ? 0 : 2) > ctx->head.file_size)
    return feed_fail(ctx, nullptr);
  // The write pointer is aligned before it is read, because the picture has to start at the
  // aligned address.
  if (fmt_align_bits_wp(o, 32) < 0) return feed_fail(ctx, nullptr);
  const uint32_t wp = iavobj_get_bits_buf_wp(o->id);
  const uint32_t limit = o->bits_base + o->bits_len;
  if (wp == IAVOBJ_NO_ADDR || wp < o->bits_base || wp >= limit) return feed_fail(ctx, nullptr);
  const int32_t space = iavobj_query_bits_space(o->id);
  // The picture is written as one piece through a plain pointer, so the room ends at the ring's
  // end even if more space is free at its start. With 300 KB to the end and 500 KB free, 300 KB
  // count.
  const uint32_t room =
      std::min<uint32_t>(limit - wp, space < 0 ? 0 : static_cast<uint32_t>(space));
  const bool standard = mk.huffman == 0;
  // Transcoding needs its work area in the same stretch of the ring, so that is asked for on top
  // of the picture.
  const uint64_t need = uint64_t{size} + (standard ? 0 : FMT_EXIF_TC_WORK);
  if (need > room) {
    const char* what = thumb ? "THUMBNAIL" : "FULL_VIEW";
    if (standard)
      printk("Exifdemux: %s size %d > IAV Buffer size %d, IAV Buffer overflow!", what, size, room);
    else
      printk("Exifdemux: %s size %d + 768K > IAV Buffer size %d, IAV Buffer overflow!", what, size,
             room);
    return feed_fail(ctx, nullptr);
  }
  uint8_t* buf = dram_at<uint8_t>(wp);
  if (!buf) return feed_fail(ctx, nullptr);
  if (screen) {
    // The APP2 contents one after the other.
    uint64_t seg = uint64_t{pos} - 4;
    uint32_t done = 0;
    for (uint32_t i = 0; i < x->screen_chunks && done < size; ++i) {
      uint8_t h[4];
      if (fmt_demux_seek_read(sd, sc, seg, 4, h) != 4 || h[0] != 0xFF || h[1] != 0xE2)
        return feed_fail(ctx, "fmt_exifdemux_process(): p_source->read() fail.");
      const uint32_t len = (uint32_t{h[2]} << 8 | h[3]);
      if (len < 2 || done + len - 2 > size) return feed_fail(ctx, nullptr);
      // Goes on from where the header read left the stream, so nothing may move the stream between
      // the two. Dropping the headers joins the chunks into one unbroken JPEG.
      if (sd->read(sc, static_cast<int32_t>(len - 2), buf + done) != static_cast<int32_t>(len - 2))
        return feed_fail(ctx, "fmt_exifdemux_process(): p_source->read() fail.");
      done += len - 2;
      seg += 2 + len;
    }
    // The chunks must add up to the size found in parsing, otherwise the buffer would end in old
    // ring contents.
    if (done != size) return feed_fail(ctx, nullptr);
  } else {
    buf[0] = 0xFF;
    buf[1] = 0xD8;
    if (sd->seek(sc, pos, 0) < 0)
      return feed_fail(ctx, "fmt_exifdemux_process(): p_source->seek() fail.");
    if (sd->read(sc, static_cast<int32_t>(size - 2), buf + 2) != static_cast<int32_t>(size - 2))
      return feed_fail(ctx, "fmt_exifdemux_process(): p_source->read() fail.");
  }
  uint32_t out = size;
  if (!standard) {
    if (!st.tc_ready) {
      jpegtc_init_tables();
      st.tc_ready = true;
    }
    // The offsets also hold for a joined screen-nail, since its markers lie in the first chunk,
    // before any header was dropped.
    const jpegtc_markers_t m = tc_markers(mk, pos, screen ? 0 : 2, size);
    const jpegtc_frame_info_t fi{kind == FMT_JPEG_MAIN    ? im.width
                                 : kind == FMT_JPEG_THUMB ? im.thumb_width
                                                          : im.screen_width,
                                 kind == FMT_JPEG_MAIN    ? im.height
                                 : kind == FMT_JPEG_THUMB ? im.thumb_height
                                                          : im.screen_height,
                                 mk.h_samp, mk.v_samp, mk.dri_value};
    // The work area lies behind the picture's room in the ring.
    uint8_t* work = buf + (room - FMT_EXIF_TC_WORK);
    const int32_t n =
        jpegtc_transcode(buf, work, FMT_EXIF_TC_WORK, room - FMT_EXIF_TC_WORK, &fi, &m);
    if (n < 0) return feed_fail(ctx, "fmt_exifdemux_process() transcode fail");
    // The transcoded picture can differ in length from the file's, so its own length moves the
    // write pointer.
    out = static_cast<uint32_t>(n);
  }
  // The write pointer moves over the picture only now, when it is complete; the failures above
  // leave it where the first alignment put it. The second alignment lets the next picture start on
  // a 32-byte boundary.
  if (iavobj_update_bits_buf_wp(o->id, out) < 0 || fmt_align_bits_wp(o, 32) < 0)
    return feed_fail(ctx, nullptr);
  return static_cast<int32_t>(out);
}

// ---- the operations ----

int32_t demux_init() {
  if (st.inited) {
    printk("QOVA exifdemux fmt was inited before");
    return -1;
  }
  if (!create_mutex(&st.mtx, "QOVA exifdemux fmt can't create mutex")) return -1;
  st.inst.fill(Instance{});
  st.inited = true;
  return 0;
}

int32_t refuse(uintptr_t, uintptr_t, uintptr_t) { return -1; }
int32_t zero() { return 0; }

// Judges by the extension alone, without regard to case; the contents are first checked in
// parse_segments.
bool jpeg_name(uintptr_t arg) {
  const char16_t* e = fmt_get_file_ext(reinterpret_cast<const char16_t*>(arg));
  return e && (mw_wstr_casecmp(e, u"THM") == 0 || mw_wstr_casecmp(e, u"JPG") == 0 ||
               mw_wstr_casecmp(e, u"JPEG") == 0);
}

int32_t demux_func(uintptr_t, uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case FMT_FN_PROBE: return jpeg_name(arg) ? 2 : -1;
    case FMT_FN_KIND: return FMT_KIND_DEMUXER;
    default: printk("EXIFDEMUX fmt_exifdemux_func() no such command 0x%x", cmd); return -1;
  }
}

// Takes a slot and opens the stream for reading; the photo itself is not read until the first
// demux_process.
int32_t demux_open(fmt_handle_t* h) {
  if (!st.inited || !h || !h->ctx) return -1;
  Instance* in = take_instance(st.mtx, st.inst, "QOVA exifdemux fmt has too many instances");
  if (!in) return -1;
  fmt_media_context_t* ctx = h->ctx;
  ctx->head.io_error = 0;
  const STREAM_DESC* sd = ctx->image.stream1;
  if (!sd || !ctx->image.stream1_ctx ||
      sd->open(ctx->image.stream1_ctx, ctx->head.name, u"r") != 0) {
    char nm[FMT_NAME_UNITS];
    printk("fmt_exifdemux_open(): p_strio_new->open(%s) fail.",
           name8(ctx->head.name, nm, sizeof nm));
    // The slot taken above is given back under the lock, otherwise four failed opens would use up
    // the instances. h->instance has not been set yet, so the handle gains no stale pointer.
    ModuleLock lock(st.mtx);
    *in = Instance{};
    return -1;
  }
  h->instance = in;
  return 0;
}

// A failed close of the stream is reported, but the slot is freed and the handle cleared all the
// same, so the instance cannot leak.
int32_t demux_close(fmt_handle_t* h) {
  if (!st.inited || !h) return -1;
  auto* in = static_cast<Instance*>(h->instance);
  if (!in) return -1;
  int32_t rc = 0;
  if (h->ctx && h->ctx->image.stream1 &&
      h->ctx->image.stream1->close(h->ctx->image.stream1_ctx) != 0) {
    printk("fmt_exifdemux_close(): p_strio_new->close() fail.");
    rc = -1;
  }
  ModuleLock lock(st.mtx);
  *in = Instance{};
  h->instance = nullptr;
  return rc;
}

// The first call parses whatever the mode is, and a mode that is not a feed returns after that, so
// a caller can get the photo's details without decoding it. The parser's own error code is
// returned only by the parsing call; later calls give -1.
int32_t demux_process(fmt_handle_t* h, uint32_t mode, uint32_t, uint32_t) {
  if (!h || !h->instance || !h->ctx) return -1;
  fmt_media_context_t* ctx = h->ctx;
  int32_t rc = 0;
  if (!ctx->head.info_present) rc = parse(ctx);
  if (!ctx->head.file_parsed) return rc < 0 ? rc : -1;
  switch (mode) {
    case FMT_EXIF_FEED_MAIN:
    case FMT_EXIF_FEED_THUMB:
    case FMT_EXIF_FEED_SCREEN: return feed(ctx, mode);
    default: return 0;
  }
}

}  // namespace

// Read at the end of parsing, so it must be set before a photo's first demux_process to count for
// that photo.
void fmt_exifdemux_set_big_memory(bool big) { st.big_memory = big; }

// The entries are positional and must keep the order of fmt_ops_t. refuse and zero fill the
// operations a demuxer of stills does not carry out.
const fmt_ops_t fmt_exifdemux = {demux_init, zero, zero,       refuse,      refuse,
                                 demux_func, zero, demux_open, demux_close, demux_process};
