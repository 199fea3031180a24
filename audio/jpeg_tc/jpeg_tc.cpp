#include "audio/jpeg_tc.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace {

// ---------------------------------------------------------------------------------------------
// The standard tables (T.81 Annex K.3 to K.6): code counts by length and symbols in code order.
struct std_table_t {
  uint8_t class_id;  // DHT class/id byte
  std::array<uint8_t, 16> bits;
  const uint8_t* values;
  uint32_t count;
};

constexpr uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t kAcLumValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr uint8_t kAcChromValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// In the order the DHT segment carries them: luminance DC, chrominance DC, luminance AC,
// chrominance AC.
constexpr std::array<std_table_t, 4> kStd{{
    {0x00, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, kDcValues, 12},
    {0x01, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, kDcValues, 12},
    {0x10, {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 125}, kAcLumValues, 162},
    {0x11, {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 119}, kAcChromValues, 162},
}};
constexpr uint32_t kDhtLength =
    2 + 4 * 17 + kStd[0].count + kStd[1].count + kStd[2].count + kStd[3].count;
static_assert(kDhtLength == 418);

constexpr uint8_t kSos[] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00,
                            0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};

// Encoding: per symbol its code and length; length kNoCode for a symbol the table lacks.
constexpr uint8_t kNoCode = 48;
struct enc_table_t {
  uint32_t code[256];
  uint8_t length[256];
};
enum { ENC_DC_LUM, ENC_DC_CHROM, ENC_AC_LUM, ENC_AC_CHROM };
enc_table_t enc[4];
bool enc_built;

// ---------------------------------------------------------------------------------------------
// Source tables, by class (0 DC, 1 AC) and id (0, 1): canonical MINCODE/MAXCODE per length, the
// first length to try per count of leading ones, the values in their 64 KB work area, and a
// direct lookup of the codes of up to 8 bits.
struct src_table_t {
  bool defined;
  uint8_t bits[17];
  uint16_t mincode[17];  // 0xFFFF for a length without codes
  uint16_t maxcode[17];  // 0 for a length without codes
  uint8_t start[17];     // by leading ones in the window; 17 = no code can start so
  uint8_t* values;       // at (length x 256 + rank)
  uint16_t fast[256];    // length << 8 | value for codes of up to 8 bits, 0 for none
};

// Bit reader over the scan in the buffer: stuffed zero bytes are dropped; at a marker, or at the
// end of the file, it stays put and supplies one bits.
struct reader_t {
  const uint8_t* buf;
  uint32_t pos;
  uint32_t end;
  uint64_t window;
  int bits;
};

// Bit writer into the output ring, with a zero byte stuffed after every 0xFF.
struct writer_t {
  uint8_t* ring;
  uint32_t size;
  uint32_t mask;
  uint64_t written;  // bytes put into the ring
  uint64_t copied;   // bytes copied out of it into the buffer
  uint32_t acc;
  int bits;
  bool full;
};

struct state_t {
  src_table_t src[2][2];
  uint8_t dc_sel[3], ac_sel[3];
  uint32_t mcus_x, mcus_y;
  uint32_t restart_interval;
  uint32_t restart_count;
  uint8_t rst;
  reader_t rd;
  writer_t wr;
  uint8_t* buffer;
  uint32_t buffer_written;  // bytes of output copied to the buffer's start
  uint32_t capacity;
  uint32_t copy_step;  // copy out once the reader is this far ahead
};
state_t st;

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// ---------------------------------------------------------------------------------------------
void build_enc(enc_table_t& t, const std_table_t& s) {
  std::fill(std::begin(t.code), std::end(t.code), 0u);
  std::fill(std::begin(t.length), std::end(t.length), kNoCode);
  uint32_t code = 0, k = 0;
  for (uint32_t len = 1; len <= 16; ++len, code <<= 1) {
    for (uint32_t n = 0; n < s.bits[len - 1]; ++n, ++code, ++k) {
      t.code[s.values[k]] = code;
      t.length[s.values[k]] = static_cast<uint8_t>(len);
    }
  }
}

// Builds one source table from its DHT counts and values; false when the counts overflow the
// code space (a code of all one bits, or more codes than a length holds).
bool build_src(src_table_t& t, const uint8_t* counts, const uint8_t* vals, uint8_t* area) {
  t.values = area;
  t.bits[0] = 0;
  std::memcpy(t.bits + 1, counts, 16);
  std::memset(t.fast, 0, sizeof t.fast);
  uint32_t code = 0, k = 0;
  for (uint32_t len = 1; len <= 16; ++len) {
    const uint32_t n = t.bits[len];
    if (n == 0) {
      t.mincode[len] = 0xFFFF;
      t.maxcode[len] = 0;
    } else {
      t.mincode[len] = static_cast<uint16_t>(code);
      t.maxcode[len] = static_cast<uint16_t>(code + n - 1);
    }
    for (uint32_t r = 0; r < n; ++r, ++k) {
      area[len * 256 + r] = vals[k];
      if (len <= 8) {
        const uint32_t first = (code + r) << (8 - len);
        for (uint32_t j = 0; j < 1u << (8 - len); ++j)
          t.fast[first + j] = static_cast<uint16_t>(len << 8 | vals[k]);
      }
    }
    code += n;
    if (code >= 1u << len) return false;
    code <<= 1;
  }
  // The shortest length whose codes can begin with `ones` one bits (followed by a zero).
  for (uint32_t ones = 0; ones <= 16; ++ones) {
    t.start[ones] = 17;
    for (uint32_t len = 1; len <= 16; ++len) {
      if (t.bits[len] == 0) continue;
      const uint32_t lowest = len > ones ? ((1u << ones) - 1) << (len - ones) : (1u << len) - 1;
      if (t.maxcode[len] >= lowest) {
        t.start[ones] = static_cast<uint8_t>(len);
        break;
      }
    }
  }
  t.defined = true;
  return true;
}

// ---------------------------------------------------------------------------------------------
inline void fill(reader_t& r) {
  while (r.bits <= 56) {
    uint32_t b = 0xFF;
    if (r.pos < r.end) {
      b = r.buf[r.pos];
      if (b != 0xFF) {
        r.pos++;
      } else if (r.pos + 1 < r.end && r.buf[r.pos + 1] == 0x00) {
        r.pos += 2;
      }
      // else a marker: stay on it
    }
    r.window = r.window << 8 | b;
    r.bits += 8;
  }
}

inline uint32_t get_bits(reader_t& r, int n) {
  if (n == 0) return 0;
  if (r.bits < n) fill(r);
  r.bits -= n;
  return static_cast<uint32_t>(r.window >> r.bits) & ((1u << n) - 1);
}

// One symbol of a source table; -1 for a code longer than 16 bits.
inline int decode(reader_t& r, const src_table_t& t) {
  if (r.bits < 16) fill(r);
  const auto top16 = static_cast<uint32_t>(r.window >> (r.bits - 16)) & 0xFFFF;
  const uint16_t f = t.fast[top16 >> 8];
  if (f != 0) {
    r.bits -= f >> 8;
    return f & 0xFF;
  }
  const int ones = std::countl_one(static_cast<uint16_t>(top16));
  for (uint32_t len = t.start[ones]; len <= 16; ++len) {
    if (t.bits[len] == 0) continue;
    const uint32_t code = top16 >> (16 - len);
    if (code > t.maxcode[len]) continue;
    if (code < t.mincode[len]) return -1;
    r.bits -= static_cast<int>(len);
    return t.values[len * 256 + (code - t.mincode[len])];
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
inline void put_byte(writer_t& w, uint8_t b) {
  if (w.written - w.copied >= w.size) {
    w.full = true;
    return;
  }
  w.ring[w.written++ & w.mask] = b;
}

inline void put_bits(writer_t& w, uint32_t code, int n) {
  w.acc = w.acc << n | code;
  w.bits += n;
  while (w.bits >= 8) {
    w.bits -= 8;
    const auto b = static_cast<uint8_t>(w.acc >> w.bits);
    put_byte(w, b);
    if (b == 0xFF) put_byte(w, 0x00);
  }
  w.acc &= (1u << w.bits) - 1;
}

void put_raw(writer_t& w, const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) put_byte(w, p[i]);
}

// Pads the last byte with one bits.
void jpegtc_flush(writer_t& w) {
  if (w.bits > 0) put_bits(w, (1u << (8 - w.bits)) - 1, 8 - w.bits);
}

// Copies up to `limit` pending ring bytes to the buffer behind what is there already.
bool copy_out(uint64_t limit) {
  writer_t& w = st.wr;
  uint64_t n = std::min(w.written - w.copied, limit);
  if (st.buffer_written + n > st.capacity) return false;
  while (n > 0) {
    const uint32_t at = static_cast<uint32_t>(w.copied & w.mask);
    const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(n, w.size - at));
    std::memcpy(st.buffer + st.buffer_written, w.ring + at, chunk);
    st.buffer_written += chunk;
    w.copied += chunk;
    n -= chunk;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// A segment of the marker table, checked against the file: its length field where the table
// says, and all of it inside the file.
bool segment(const jpegtc_segment_t& s, uint32_t file_length, uint32_t min_length) {
  return s.offset >= 2 && s.length >= min_length && s.offset - 2 <= file_length &&
         s.length <= file_length - (s.offset - 2) && be16(st.buffer + s.offset - 2) == s.length;
}

bool jpegtc_parse_sos(const jpegtc_segment_t& sos) {
  const uint8_t* p = st.buffer + sos.offset;
  if (sos.length != 12 || p[0] != 3) return false;
  for (int i = 0; i < 3; ++i) {
    // The MCU walk takes the components in the order 1, 2, 3.
    const uint8_t id = p[1 + 2 * i], sel = p[2 + 2 * i];
    if (id != i + 1) return false;
    st.dc_sel[i] = sel >> 4;
    st.ac_sel[i] = sel & 15;
    if (st.dc_sel[i] > 1 || st.ac_sel[i] > 1) return false;
  }
  return true;
}

bool jpegtc_parse_dht(const jpegtc_segment_t& dht, uint8_t* work) {
  const uint8_t* p = st.buffer + dht.offset;
  const uint8_t* end = st.buffer + dht.offset - 2 + dht.length;
  while (p < end) {
    const uint8_t tc = *p++;
    const uint32_t cls = tc >> 4, id = tc & 15;
    if (cls > 1 || id > 1 || end - p < 16) return false;
    uint32_t total = 0;
    for (int i = 0; i < 16; ++i) total += p[i];
    if (total > 256 || static_cast<uint32_t>(end - p - 16) < total) return false;
    uint8_t* area = work + (cls * 2 + id) * JPEGTC_VALUE_AREA;
    if (!build_src(st.src[cls][id], p, p + 16, area)) return false;
    p += 16 + total;
  }
  return true;
}

void jpegtc_write_dht(writer_t& w) {
  const uint8_t head[] = {0xFF, 0xC4, kDhtLength >> 8, kDhtLength & 0xFF};
  put_raw(w, head, sizeof head);
  for (const std_table_t& t : kStd) {
    put_byte(w, t.class_id);
    put_raw(w, t.bits.data(), 16);
    put_raw(w, t.values, t.count);
  }
}

void put_segment(writer_t& w, uint8_t marker, const jpegtc_segment_t& s) {
  const uint8_t m[] = {0xFF, marker};
  put_raw(w, m, 2);
  put_raw(w, st.buffer + s.offset - 2, s.length);
}

void jpegtc_write_header(writer_t& w, const jpegtc_markers_t& mk) {
  const uint8_t soi[] = {0xFF, 0xD8};
  put_raw(w, soi, 2);
  for (uint32_t i = 0; i < mk.dqt_count; ++i) put_segment(w, 0xDB, mk.dqt[i]);
  // The decoder needs a table 1: a lone 8-bit table is given again under id 1.
  const jpegtc_segment_t& q = mk.dqt[0];
  if (mk.dqt_count == 1 && q.length == 67 && (st.buffer[q.offset] >> 4) == 0) {
    const uint8_t second[] = {0xFF, 0xDB, 0x00, 0x43, 0x01};
    put_raw(w, second, sizeof second);
    put_raw(w, st.buffer + q.offset + 1, 64);
  }
  put_segment(w, 0xC0, mk.sof);
  if (mk.dri.length != 0) put_segment(w, 0xDD, mk.dri);
  jpegtc_write_dht(w);
  put_raw(w, kSos, sizeof kSos);
}

// ---------------------------------------------------------------------------------------------
// One 8x8 block of component `c` (0-2): symbols re-coded, magnitude bits copied.
bool jpegtc_block(int c) {
  reader_t& r = st.rd;
  writer_t& w = st.wr;
  const src_table_t& dc = st.src[0][st.dc_sel[c]];
  const src_table_t& ac = st.src[1][st.ac_sel[c]];
  const enc_table_t& edc = enc[c == 0 ? ENC_DC_LUM : ENC_DC_CHROM];
  const enc_table_t& eac = enc[c == 0 ? ENC_AC_LUM : ENC_AC_CHROM];

  int sym = decode(r, dc);
  if (sym < 0 || edc.length[sym] == kNoCode) return false;
  put_bits(w, edc.code[sym], edc.length[sym]);
  put_bits(w, get_bits(r, sym), sym);
  for (int k = 1; k < 64;) {
    sym = decode(r, ac);
    if (sym < 0 || eac.length[sym] == kNoCode) return false;
    put_bits(w, eac.code[sym], eac.length[sym]);
    if (sym == 0x00) break;
    const int size = sym & 15;
    put_bits(w, get_bits(r, size), size);
    k += (sym >> 4) + 1;  // ZRL (0xF0): sixteen zeros
  }
  return true;
}

bool blocks(int luma) {
  for (int i = 0; i < luma; ++i)
    if (!jpegtc_block(0)) return false;
  return jpegtc_block(1) && jpegtc_block(2);
}
bool jpegtc_mcu_444() { return blocks(1); }
bool jpegtc_mcu_422() { return blocks(2); }
bool jpegtc_mcu_420() { return blocks(4); }
bool jpegtc_mcu_440() { return blocks(2); }

// Skips the source's RSTn after an interval and writes the output's own.
bool restart() {
  reader_t& r = st.rd;
  r.bits = 0;
  r.window = 0;
  while (r.pos + 2 < r.end && r.buf[r.pos] == 0xFF && r.buf[r.pos + 1] == 0xFF) r.pos++;  // fill
  if (r.pos + 1 >= r.end || r.buf[r.pos] != 0xFF || (r.buf[r.pos + 1] & 0xF8) != 0xD0) return false;
  r.pos += 2;
  jpegtc_flush(st.wr);
  const uint8_t m[] = {0xFF, static_cast<uint8_t>(0xD0 + st.rst)};
  put_raw(st.wr, m, 2);
  st.rst = (st.rst + 1) & 7;
  st.restart_count = 0;
  return true;
}

bool jpegtc_entropy(uint8_t h, uint8_t v) {
  bool (*mcu)() = h == 1 && v == 1   ? jpegtc_mcu_444
                  : h == 2 && v == 1 ? jpegtc_mcu_422
                  : h == 2 && v == 2 ? jpegtc_mcu_420
                                     : jpegtc_mcu_440;
  fill(st.rd);
  const uint64_t total = uint64_t{st.mcus_x} * st.mcus_y;
  for (uint64_t n = 0; n < total; ++n) {
    if (!mcu() || st.wr.full) return false;
    // The output may take the buffer's bytes the reader has passed.
    const uint32_t ahead = st.rd.pos - st.buffer_written;
    if (ahead > st.copy_step && !copy_out(ahead)) return false;
    if (st.restart_interval != 0 && ++st.restart_count == st.restart_interval && n + 1 < total &&
        !restart())
      return false;
  }
  return !st.wr.full;
}

}  // namespace

void jpegtc_init_tables() {
  for (size_t i = 0; i < kStd.size(); ++i) build_enc(enc[i], kStd[i]);
  enc_built = true;
}

int32_t jpegtc_transcode(uint8_t* buffer, uint8_t* work, uint32_t work_size, uint32_t capacity,
                         const jpegtc_frame_info_t* frame, const jpegtc_markers_t* markers) {
  if (buffer == nullptr || work == nullptr || frame == nullptr || markers == nullptr) return -1;
  if (!enc_built) jpegtc_init_tables();
  const jpegtc_markers_t& mk = *markers;
  st = {};
  st.buffer = buffer;
  st.capacity = capacity;
  const uint32_t len = mk.file_length;
  if (len > capacity) return -1;

  // Every segment lies where the table says, inside the file.
  if (mk.dqt_count < 1 || mk.dqt_count > JPEGTC_MAX_DQT || mk.dht_count < 1 ||
      mk.dht_count > JPEGTC_MAX_DHT)
    return -1;
  for (uint32_t i = 0; i < mk.dqt_count; ++i)
    if (!segment(mk.dqt[i], len, 3)) return -1;
  for (uint32_t i = 0; i < mk.dht_count; ++i)
    if (!segment(mk.dht[i], len, 2)) return -1;
  if (!segment(mk.sof, len, 17) || !segment(mk.sos, len, 3)) return -1;
  if (mk.dri.length != 0 && (mk.dri.length != 4 || !segment(mk.dri, len, 4))) return -1;

  // The frame header: 8-bit samples, components 1, 2, 3 with the chroma at 1x1, agreeing with
  // the parse's frame information.
  const uint8_t* sof = buffer + mk.sof.offset;
  if (mk.sof.offset < 4 || buffer[mk.sof.offset - 4] != 0xFF ||
      (buffer[mk.sof.offset - 3] != 0xC0 && buffer[mk.sof.offset - 3] != 0xC1))
    return -1;
  if (mk.sof.length != 17 || sof[0] != 8 || sof[5] != 3) return -1;
  const uint32_t height = be16(sof + 1), width = be16(sof + 3);
  const uint8_t h = sof[7] >> 4, v = sof[7] & 15;
  if (sof[6] != 1 || sof[9] != 2 || sof[12] != 3 || sof[10] != 0x11 || sof[13] != 0x11) return -1;
  if ((h != 1 && h != 2) || (v != 1 && v != 2)) return -1;
  if (width == 0 || height == 0 || width != frame->width || height != frame->height ||
      h != frame->h_samp || v != frame->v_samp)
    return -1;
  const uint32_t interval = mk.dri.length != 0 ? be16(buffer + mk.dri.offset) : 0;
  if (interval != frame->restart_interval) return -1;

  if (!jpegtc_parse_sos(mk.sos)) return -1;

  // The work area: value areas, then the ring from what is left of it.
  if (work_size < JPEGTC_RING_OFFSET + JPEGTC_MIN_RING) return -1;
  const uint32_t ring = std::bit_floor(work_size - JPEGTC_RING_OFFSET);
  st.wr.ring = work + JPEGTC_RING_OFFSET;
  st.wr.size = ring;
  st.wr.mask = ring - 1;
  st.copy_step = ring / 1024;

  for (uint32_t i = 0; i < mk.dht_count; ++i)
    if (!jpegtc_parse_dht(mk.dht[i], work)) return -1;
  for (int c = 0; c < 3; ++c)
    if (!st.src[0][st.dc_sel[c]].defined || !st.src[1][st.ac_sel[c]].defined) return -1;

  const uint32_t mcu_w = h == 2 ? 16 : 8, mcu_h = v == 2 ? 16 : 8;
  st.mcus_x = (width + mcu_w - 1) / mcu_w;
  st.mcus_y = (height + mcu_h - 1) / mcu_h;
  st.restart_interval = interval;

  jpegtc_write_header(st.wr, mk);
  if (st.wr.full) return -1;

  st.rd.buf = buffer;
  st.rd.pos = mk.sos.offset - 2 + mk.sos.length;
  st.rd.end = len;
  if (!jpegtc_entropy(h, v)) return -1;

  jpegtc_flush(st.wr);
  if (st.wr.full || !copy_out(UINT64_MAX)) return -1;
  if (capacity - st.buffer_written < 2) return -1;
  buffer[st.buffer_written++] = 0xFF;
  buffer[st.buffer_written++] = 0xD9;
  return static_cast<int32_t>(st.buffer_written);
}

int32_t jpegtc_is_standard_table(uint8_t class_id, const uint8_t* counts, const uint8_t* values,
                                 uint32_t n) {
  for (const std_table_t& s : kStd) {
    if (s.class_id != class_id) continue;
    return n == s.count && std::memcmp(counts, s.bits.data(), 16) == 0 &&
                   std::memcmp(values, s.values, n) == 0
               ? 1
               : 0;
  }
  return -1;
}
