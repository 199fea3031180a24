// The EXIF muxer: a photo is SOI, one APP1 segment with the EXIF block (big-endian TIFF data:
// IFD0, the EXIF IFD with its interoperability IFD, an optional GPS IFD and, with a thumbnail,
// IFD1 followed by the thumbnail JPEG), the screen-nail in APP2 segments in three-JPEG mode, then
// the main picture. The block is built in two buffers: the header buffer (SOI to the last IFD)
// and the value buffer (every value longer than four bytes), each a whole number of KB.
//
// The encoder's JPEGs carry a JFIF APP0 and one table per DQT and DHT segment; the muxer writes
// them with both quantisation tables in one DQT segment and all Huffman tables in one DHT
// segment, without APP0.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "arch/dram.h"
#include "drv_time.h"
#include "mux_priv.h"
#include "mw/exif.h"
#include "mw/fmt_io.h"
#include "mw/mw_util.h"
#include "system.h"

using namespace mw::mux;

namespace {

constexpr uint32_t MAX_INSTANCES = 2;
// The exif_set parameter that looks a tag up in the GPS table. GPS tags are numbered 0 to 31 there
// and are searched apart from the IFD0 and EXIF tables.
constexpr uint32_t SET_GPS_TAG = 0xB3002003;

// Row states and groups.
enum : uint8_t { OFF = 0, OWN = 1, GIVEN = 2 };
// Bit 1 of the group is tested as a flag: it is set in G_COMPUTED (2) and G_POINTER (3) and clear
// in 0, 4 and 5. With it set, configure_tag ignores the caller's value and only switches the row
// on, and write_ifd makes the bytes itself. A new group has to keep to this.
enum : uint8_t { G_PLAIN = 0, G_COMPUTED = 2, G_POINTER = 3, G_GPS = 4, G_GPS_VERSION = 5 };
enum : uint16_t {
  T_BYTE = 1,
  T_ASCII = 2,
  T_SHORT = 3,
  T_LONG = 4,
  T_RATIONAL = 5,
  T_UNDEF = 7,
  T_SLONG = 9,
  T_SRATIONAL = 10
};

// One directory entry as the tables keep it. For a GIVEN row of at most 4 bytes, write_ifd turns
// value into four big-endian bytes and keeps the first ones; only a single SHORT is taken from the
// low half. So a one-byte value has to sit in bits 31 to 24, and two SHORTs as first << 16 |
// second.
struct exif_tag_entry_t {
  uint8_t state;
  uint8_t group;
  uint16_t type;
  uint16_t tag;
  uint16_t reserved;
  uint32_t count;
  uint32_t value;       // at most 4 bytes, most significant byte first in the file
  const uint8_t* data;  // a private copy in file byte order when longer
};

constexpr exif_tag_entry_t R(uint16_t tag, uint16_t type, uint32_t count, uint8_t state = OFF,
                             uint8_t group = G_PLAIN, uint32_t value = 0) {
  return {state, group, type, tag, 0, count, value, nullptr};
}

// These rows are templates: exif_init copies them into Module, where configure_tag changes them.
// OWN rows are written by default, 11 of them here. The last argument is the value used when
// own_value has no case for the tag, such as 1 for Orientation.
constexpr std::array<exif_tag_entry_t, 33> IFD0_INIT = {
    R(0x0100, T_LONG, 1, OFF, G_COMPUTED),      // ImageWidth
    R(0x0101, T_LONG, 1, OFF, G_COMPUTED),      // ImageLength
    R(0x0102, T_SHORT, 3, OFF, G_COMPUTED),     // BitsPerSample
    R(0x0103, T_SHORT, 1, OFF, G_PLAIN, 6),     // Compression
    R(0x0106, T_SHORT, 1, OFF, G_PLAIN, 6),     // PhotometricInterpretation
    R(0x010E, T_ASCII, 14, OWN, G_COMPUTED),    // ImageDescription
    R(0x010F, T_ASCII, 24, OWN, G_COMPUTED),    // Make
    R(0x0110, T_ASCII, 24, OWN, G_COMPUTED),    // Model
    R(0x0111, T_LONG, 1),                       // StripOffsets
    R(0x0112, T_SHORT, 1, OWN, G_PLAIN, 1),     // Orientation
    R(0x0115, T_SHORT, 1, OFF, G_PLAIN, 3),     // SamplesPerPixel
    R(0x0116, T_LONG, 1),                       // RowsPerStrip
    R(0x0117, T_LONG, 1),                       // StripByteCounts
    R(0x011A, T_RATIONAL, 1, OWN, G_COMPUTED),  // XResolution
    R(0x011B, T_RATIONAL, 1, OWN, G_COMPUTED),  // YResolution
    R(0x011C, T_SHORT, 1, OFF, G_PLAIN, 1),     // PlanarConfiguration
    R(0x0128, T_SHORT, 1, OWN, G_PLAIN, 2),     // ResolutionUnit
    R(0x012D, T_SHORT, 768),                    // TransferFunction
    R(0x0131, T_ASCII, 12, OWN, G_COMPUTED),    // Software
    R(0x0132, T_ASCII, 20, OWN, G_COMPUTED),    // DateTime
    R(0x013B, T_ASCII, 0),                      // Artist
    R(0x013E, T_RATIONAL, 2),                   // WhitePoint
    R(0x013F, T_RATIONAL, 6),                   // PrimaryChromaticities
    R(0x0201, T_LONG, 1, OFF, G_POINTER),       // JPEGInterchangeFormat
    R(0x0202, T_LONG, 1, OFF, G_POINTER),       // JPEGInterchangeFormatLength
    R(0x0211, T_RATIONAL, 3),                   // YCbCrCoefficients
    R(0x0212, T_SHORT, 2),                      // YCbCrSubSampling
    R(0x0213, T_SHORT, 1, OWN, G_PLAIN, 1),     // YCbCrPositioning
    R(0x0214, T_RATIONAL, 6),                   // ReferenceBlackWhite
    R(0x8298, T_ASCII, 0),                      // Copyright
    R(0xC4A5, T_UNDEF, 40, OFF, G_COMPUTED),    // PrintIM
    R(0x8769, T_LONG, 1, OWN, G_POINTER),       // ExifIFD
    R(0x8825, T_LONG, 1, OFF, G_POINTER),       // GPSInfo
};

// IFD1: IFD0's rows without ExifIFD through ReferenceBlackWhite, then Copyright and the two
// pointers (never written here).
constexpr std::array<exif_tag_entry_t, 32> make_ifd1() {
  // 32 is IFD0's 33 rows less PrintIM, so t is filled exactly; adding a row to IFD0_INIT changes
  // both sizes. IFD0's states are dropped, because the thumbnail directory has just Compression,
  // the resolution rows and the two rows that locate its JPEG.
  std::array<exif_tag_entry_t, 32> t{};
  size_t n = 0;
  for (const exif_tag_entry_t& r : IFD0_INIT) {
    if (r.tag == 0xC4A5) continue;
    exif_tag_entry_t x = r;
    x.state = OFF;
    if (x.tag == 0x0103 || x.tag == 0x011A || x.tag == 0x011B || x.tag == 0x0128 ||
        x.tag == 0x0201 || x.tag == 0x0202)
      x.state = OWN;
    if (x.tag == 0x0100 || x.tag == 0x0101) x.group = G_COMPUTED;
    t[n++] = x;
  }
  return t;
}
constexpr std::array<exif_tag_entry_t, 32> IFD1_INIT = make_ifd1();

// The four ASCII digits of the version as one big-endian word: 0x30 0x32 0x32 0x31 is "0221".
// Digits rise in ASCII, so comparing two words as numbers compares the versions, and V0221 is
// below V0230.
constexpr uint32_t V0221 = 0x30323231, V0230 = 0x30323330;

constexpr std::array<exif_tag_entry_t, 70> EXIF_INIT = {
    R(0x829A, T_RATIONAL, 1, OWN),               // ExposureTime
    R(0x829D, T_RATIONAL, 1, OWN),               // FNumber
    R(0x8822, T_SHORT, 1, OWN),                  // ExposureProgram
    R(0x8824, T_ASCII, 0),                       // SpectralSensitivity
    R(0x8827, T_SHORT, 1, OWN),                  // ISOSpeedRatings
    R(0x8828, T_UNDEF, 0),                       // OECF
    R(0x8830, T_SHORT, 1, OWN, G_PLAIN, 3),      // SensitivityType
    R(0x8831, T_LONG, 1),                        // StandardOutputSensitivity
    R(0x8832, T_LONG, 1),                        // RecommendedExposureIndex
    R(0x8833, T_LONG, 1, OWN),                   // ISOSpeed
    R(0x8834, T_LONG, 1),                        // ISOSpeedLatitudeyyy
    R(0x8835, T_LONG, 1),                        // ISOSpeedLatitudezzz
    R(0x9000, T_UNDEF, 4, OWN, G_PLAIN, V0221),  // ExifVersion
    R(0x9003, T_ASCII, 20, OWN, G_COMPUTED),     // DateTimeOriginal
    R(0x9004, T_ASCII, 20, OWN, G_COMPUTED),     // DateTimeDigitized
    R(0x9101, T_UNDEF, 4, OWN, G_COMPUTED),      // ComponentsConfiguration
    R(0x9102, T_RATIONAL, 1, OWN, G_COMPUTED),   // CompressedBitsPerPixel
    R(0x9201, T_SRATIONAL, 1, OWN),              // ShutterSpeedValue
    R(0x9202, T_RATIONAL, 1, OWN),               // ApertureValue
    R(0x9203, T_SRATIONAL, 1),                   // BrightnessValue
    R(0x9204, T_SRATIONAL, 1, OWN),              // ExposureBiasValue
    R(0x9205, T_RATIONAL, 1, OWN),               // MaxApertureValue
    R(0x9206, T_RATIONAL, 1, OWN),               // SubjectDistance
    R(0x9207, T_SHORT, 1, OWN),                  // MeteringMode
    R(0x9208, T_SHORT, 1, OWN),                  // LightSource
    R(0x9209, T_SHORT, 1, OWN),                  // Flash
    R(0x920A, T_RATIONAL, 1, OWN),               // FocalLength
    R(0x9214, T_SHORT, 2),                       // SubjectArea
    R(0x927C, T_UNDEF, 256),                     // MakerNote
    R(0x9286, T_UNDEF, 0),                       // UserComment
    R(0x9290, T_ASCII, 0),                       // SubSecTime
    R(0x9291, T_ASCII, 0),                       // SubSecTimeOriginal
    R(0x9292, T_ASCII, 0),                       // SubSecTimeDigitized
    R(0xA000, T_UNDEF, 4, OWN),                  // FlashpixVersion
    R(0xA001, T_SHORT, 1, OWN),                  // ColorSpace
    R(0xA002, T_LONG, 1, OWN, G_COMPUTED),       // PixelXDimension
    R(0xA003, T_LONG, 1, OWN, G_COMPUTED),       // PixelYDimension
    R(0xA004, T_ASCII, 13),                      // RelatedSoundFile
    R(0xA005, T_LONG, 1, OWN, G_POINTER),        // Interoperability
    R(0xA20B, T_RATIONAL, 1),                    // FlashEnergy
    R(0xA20C, T_UNDEF, 0),                       // SpatialFrequencyResponse
    R(0xA20E, T_RATIONAL, 1),                    // FocalPlaneXResolution
    R(0xA20F, T_RATIONAL, 1),                    // FocalPlaneYResolution
    R(0xA210, T_SHORT, 1),                       // FocalPlaneResolutionUnit
    R(0xA214, T_SHORT, 2),                       // SubjectLocation
    R(0xA215, T_RATIONAL, 1, OWN),               // ExposureIndex
    R(0xA217, T_SHORT, 1, OWN),                  // SensingMethod
    R(0xA300, T_UNDEF, 1, OWN),                  // FileSource
    R(0xA301, T_UNDEF, 1, OWN),                  // SceneType
    R(0xA302, T_UNDEF, 0),                       // CFAPattern
    R(0xA401, T_SHORT, 1, OWN),                  // CustomRendered
    R(0xA402, T_SHORT, 1, OWN),                  // ExposureMode
    R(0xA403, T_SHORT, 1, OWN),                  // WhiteBalance
    R(0xA404, T_RATIONAL, 1, OWN),               // DigitalZoomRatio
    R(0xA405, T_SHORT, 1, OWN),                  // FocalLengthIn35mmFilm
    R(0xA406, T_SHORT, 1, OWN),                  // SceneCaptureType
    R(0xA407, T_SHORT, 1, OWN),                  // GainControl
    R(0xA408, T_SHORT, 1, OWN),                  // Contrast
    R(0xA409, T_SHORT, 1, OWN),                  // Saturation
    R(0xA40A, T_SHORT, 1, OWN),                  // Sharpness
    R(0xA40B, T_UNDEF, 4, OWN),                  // DeviceSettingDescription
    R(0xA40C, T_SHORT, 1, OWN),                  // SubjectDistanceRange
    R(0xA420, T_ASCII, 33),                      // ImageUniqueID
    R(0xA430, T_ASCII, 0),                       // CameraOwnerName
    R(0xA431, T_ASCII, 0),                       // BodySerialNumber
    R(0xA432, T_RATIONAL, 4),                    // LensSpecification
    R(0xA433, T_ASCII, 0),                       // LensMake
    R(0xA434, T_ASCII, 0),                       // LensModel
    R(0xA435, T_ASCII, 0),                       // LensSerialNumber
    R(0xA500, T_RATIONAL, 1),                    // Gamma
};

// types is indexed by the tag number, so t[i] is tag i. Only the version row starts switched on,
// its value 0x02020000 giving the bytes 2, 2, 0, 0; the others wait for exif_set. Even that row is
// written only if gps_on() holds.
constexpr std::array<exif_tag_entry_t, 32> make_gps() {
  constexpr uint16_t types[32] = {
      T_BYTE,     T_ASCII,    T_RATIONAL, T_ASCII,    T_RATIONAL, T_BYTE,     T_RATIONAL,
      T_RATIONAL, T_ASCII,    T_ASCII,    T_ASCII,    T_RATIONAL, T_ASCII,    T_RATIONAL,
      T_ASCII,    T_RATIONAL, T_ASCII,    T_RATIONAL, T_ASCII,    T_ASCII,    T_RATIONAL,
      T_ASCII,    T_RATIONAL, T_ASCII,    T_RATIONAL, T_ASCII,    T_RATIONAL, T_UNDEF,
      T_UNDEF,    T_ASCII,    T_SHORT,    T_RATIONAL};
  std::array<exif_tag_entry_t, 32> t{};
  t[0] = R(0x0000, T_BYTE, 4, OWN, G_GPS_VERSION, 0x02020000);
  for (uint16_t i = 1; i < 32; ++i) t[i] = R(i, types[i], 1, OFF, G_GPS);
  return t;
}
constexpr std::array<exif_tag_entry_t, 32> GPS_INIT = make_gps();

constexpr uint32_t elem_size(uint16_t type) {
  switch (type) {
    case T_BYTE:
    case T_ASCII:
    case T_UNDEF: return 1;
    case T_SHORT: return 2;
    case T_LONG:
    case T_SLONG: return 4;
    case T_RATIONAL:
    case T_SRATIONAL: return 8;
    default: return 0;
  }
}

// The value bytes of a row in the value area, kept at even offsets.
constexpr uint32_t area_bytes(uint32_t n) { return (n + 1) & ~1u; }

// The TIFF offset of the first byte after the 12 bytes SOI, APP1 marker, length and "Exif" 00 00.
constexpr uint32_t TIFF_AT = 12;
// The entry count, two 12-byte entries and the zero link to a next IFD: 30 bytes.
constexpr uint32_t INTEROP_BYTES = 2 + 2 * 12 + 4;
constexpr uint32_t HEAD_MAX = 2048;  // a JPEG's segments up to the scan header

// own_value copies 24, 24 and 12 bytes from these arrays, the counts given in IFD0_INIT, so array
// size and row count change together. The assertion keeps the last byte a terminator, which an
// ASCII tag's count includes.
constexpr char MAKE[24] = "Zarvenic               ";
constexpr char MODEL[24] = "Zarvenic TR-4          ";
constexpr char SOFTWARE[12] = "Ver.1.0.000";
static_assert(MAKE[23] == 0 && MODEL[23] == 0 && SOFTWARE[11] == 0);

// An encoder JPEG laid out again: the new segments up to the scan header in `head`, then the
// picture's bytes from its scan header on.
struct Relaid {
  std::array<uint8_t, HEAD_MAX> head;
  uint32_t head_len;
  uint32_t tail_at;  // offset of the scan header in the picture
  uint32_t tail_len;
  uint32_t size() const { return head_len + tail_len; }
};

// A picture in the still ring. Its bytes may run past limit and go on at base, so p cannot be
// indexed directly. at(i) wraps: in a ring of 1000 bytes with p at offset 990, at(15) reads offset
// 1005 % 1000 = 5.
struct Picture {
  bits_info_t d;
  const uint8_t* p;  // first byte, inside [base, limit)
  const uint8_t* base;
  const uint8_t* limit;
  uint32_t size;
  uint8_t at(uint32_t i) const {
    const auto ring = static_cast<size_t>(limit - base);
    return base[(static_cast<size_t>(p - base) + i) % ring];
  }
};

// What one open handle keeps between calls. head and value are the pointers for access, head_raw
// and value_raw the ones given back to the pool; mem_taken says that both buffers are held. They
// stay after a photo is written, until the next build() or exif_close.
struct Instance {
  uint16_t slot;
  uint8_t in_use;
  uint8_t mem_taken;
  void* head_raw;
  uint8_t* head;
  uint32_t head_size;
  void* value_raw;
  uint8_t* value;
  uint32_t value_size;
  uint32_t value_wp;
  uint64_t start;  // the file position of the photo's SOI
  fmt_exif_capture_info_t cap;
  Relaid relaid;        // the main picture's segments
  Relaid thumb_relaid;  // the thumbnail's
};

struct Sizes {
  uint32_t rows[4];  // IFD0, EXIF, GPS, IFD1
  uint32_t value_bytes;
  uint32_t head_size;
  uint32_t value_size;
};

// State of the whole muxer. The tag tables are shared by the instances, and what exif_set puts
// there stays across photos and closes. phase tells which call of three-JPEG mode comes next: 0
// for screen-nail and main picture, 1 for the thumbnail. sz holds the row counts of the last
// calculation; own_value works out IFD offsets from them, so it has to be filled before write_ifd
// runs.
struct Module {
  bool inited;
  ID mtx;
  uint8_t three_jpeg;
  uint8_t phase;
  uint32_t reserved_thumb;
  std::array<exif_tag_entry_t, 33> ifd0;
  std::array<exif_tag_entry_t, 70> exif;
  std::array<exif_tag_entry_t, 32> gps;
  std::array<exif_tag_entry_t, 32> ifd1;
  Sizes sz;
  std::array<Instance, MAX_INSTANCES> inst;
  const fmt_exif_mmgr_ops_t* mmgr;
  const fmt_exif_3a_ops_t* aaa;
} st;
FW_BSS(st);

// The sensitivity tags that came with EXIF 0230. The tables start with version 0221, so
// SensitivityType and ISOSpeed are left out by written() although they are OWN.
bool v23_row(uint16_t tag) { return tag >= 0x8830 && tag <= 0x8835; }

uint32_t exif_version() {
  for (const exif_tag_entry_t& r : st.exif)
    if (r.tag == 0x9000) return r.state ? r.value : V0221;
  return V0221;
}

// Whether a row is written, and its value bytes beyond the entry.
bool written(const exif_tag_entry_t& r, bool exif_table, bool report) {
  if (r.state == OFF) return false;
  if (exif_table && v23_row(r.tag) && exif_version() < V0230) {
    if (report && r.state == GIVEN)
      printk("tag code 0x%x is not supported on ExifVer 0x%x", r.tag, exif_version());
    return false;
  }
  return true;
}

// Values of up to 4 bytes sit inside the entry and take nothing here. A RATIONAL takes 8, a
// 13-byte ASCII 14. The interoperability pointer itself has 4 bytes, but the 30-byte IFD it leads
// to lies in the value area and is added.
uint32_t value_bytes_of(const exif_tag_entry_t& r) {
  uint32_t e = elem_size(r.type);
  if (e == 0) {
    printk("fmt_exifmux_calc_needed_size() detected error type %d", r.type);
    e = 1;
  }
  const uint32_t n = e * r.count;
  uint32_t extra = n > 4 ? area_bytes(n) : 0;
  if (r.tag == 0xA005 && r.group == G_POINTER) extra += INTEROP_BYTES;
  return extra;
}

// Uses the same written() filter and the same IFD1 exception as write_ifd. The two have to agree,
// since the count stands in front of the entries and later offsets are worked out from it. bytes
// is added to, not reset, so one total runs over all tables.
uint32_t count_rows(const exif_tag_entry_t* rows, size_t n, bool exif_table, uint32_t* bytes,
                    bool report) {
  uint32_t c = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!written(rows[i], exif_table, report)) continue;
    if (rows == st.ifd1.data() && (rows[i].tag == 0x8769 || rows[i].tag == 0x8825)) continue;
    ++c;
    *bytes += value_bytes_of(rows[i]);
  }
  return c;
}

// The GPSInfo row of IFD0 switches the whole GPS directory. Setting GPS tags alone writes nothing:
// the caller also has to set tag 0x8825 through FMT_EXIF_SET_TAG, which turns the row OWN.
bool gps_on() {
  for (const exif_tag_entry_t& r : st.ifd0)
    if (r.tag == 0x8825) return r.state != OFF;
  return false;
}

// The size calculation of a picture with or without IFD1.
Sizes calc_sizes(bool with_ifd1) {
  Sizes s{};
  uint32_t bytes = 0;
  s.rows[0] = count_rows(st.ifd0.data(), st.ifd0.size(), false, &bytes, false);
  s.rows[1] = count_rows(st.exif.data(), st.exif.size(), true, &bytes, true);
  s.rows[2] = gps_on() ? count_rows(st.gps.data(), st.gps.size(), false, &bytes, false) : 0;
  // 32 is the 12 bytes in front of the TIFF data, the 8-byte TIFF header, and 6 for each of IFD0
  // and the EXIF IFD (2 for the count, 4 for the next link). With the tables as they start, 11 and
  // 39 rows give 32 + 600 = 632 bytes.
  uint32_t area = 32 + 12 * (s.rows[0] + s.rows[1]) + (gps_on() ? 12 * s.rows[2] + 6 : 0);
  if (with_ifd1) {
    s.rows[3] = count_rows(st.ifd1.data(), st.ifd1.size(), false, &bytes, false);
    area += 12 * s.rows[3] + 6;
  }
  s.value_bytes = bytes;
  // Goes up to the next whole KB even from an exact one: 632 gives 1024, and 1024 gives 2048.
  // Offsets in the file rely on these sizes, as the value buffer follows the header buffer
  // directly.
  s.head_size = (area / 1024 + 1) * 1024;
  s.value_size = (bytes / 1024 + 1) * 1024;
  return s;
}

// ---- building the block ----

struct Builder {
  Instance* in;
  uintptr_t cur;
  uintptr_t base, limit;
  fmt_media_context_t* ctx;
  const fmt_exif_capture_info_t* cap;
  uint32_t pic_w, pic_h, pic_bytes;
  uint32_t thumb_w, thumb_h, thumb_len;
  uint32_t ifd1_at;  // TIFF offset of IFD1, 0 without
  uint32_t len_pos;  // header offset of JPEGInterchangeFormatLength's value
  // Sticky: a put that fails clears it and nothing sets it again, so the writers run on without
  // checks and build() tests it once at the end.
  bool ok = true;

  void be16(uint16_t v) { ok &= mem_put_be16(&cur, base, limit, v) == 0; }
  void be32(uint32_t v) { ok &= mem_put_be32(&cur, base, limit, v) == 0; }
  uint32_t tiff_offset() const { return static_cast<uint32_t>(cur - base) - TIFF_AT; }

  // Appends value bytes to the value buffer; their TIFF offset.
  uint32_t put_value(const uint8_t* p, uint32_t n) {
    const uint32_t at = in->value_wp;
    if (at + area_bytes(n) > in->value_size) {
      ok = false;
      return 0;
    }
    std::memcpy(in->value + at, p, n);
    in->value_wp += area_bytes(n);
    // The value buffer comes right behind the header buffer in the file, so its first byte has
    // TIFF offset head_size - 12, which is 1012 with a header of 1024 bytes.
    return in->head_size - TIFF_AT + at;
  }
};

void put_be32_at(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void put_be16_at(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void rat(uint8_t* p, const uint32_t (&v)[2]) {
  put_be32_at(p, v[0]);
  put_be32_at(p + 4, v[1]);
}

// The muxer's own value of a row: its bytes in `out` (file order); the byte count.
uint32_t own_value(Builder& b, const exif_tag_entry_t& r, bool ifd1, uint8_t* out) {
  const fmt_exif_capture_info_t& c = *b.cap;
  const uint32_t n = elem_size(r.type) * r.count;
  std::memset(out, 0, std::max<uint32_t>(n, 4));
  auto short_v = [&](uint16_t v) {
    put_be16_at(out, v);
    return 2u;
  };
  const char* date = b.ctx->image.date;
  switch (r.tag) {
    case 0x0100: put_be32_at(out, ifd1 ? b.thumb_w : b.pic_w); return 4;
    case 0x0101: put_be32_at(out, ifd1 ? b.thumb_h : b.pic_h); return 4;
    case 0x0102:
      for (int i = 0; i < 3; ++i) put_be16_at(out + 2 * i, 8);
      return 6;
    case 0x010E: {
      // The file name's 8-bit form from its fourth character on.
      const char16_t* name = b.ctx->head.name;
      size_t len = 0;
      while (len < FMT_NAME_UNITS && name[len]) ++len;
      // At most 13 characters, so byte 14 stays the terminator. The name ABCD0001.JPG gives
      // D0001.JPG.
      for (uint32_t i = 0; i < 13 && 3 + i < len; ++i) out[i] = static_cast<uint8_t>(name[3 + i]);
      return 14;
    }
    case 0x010F: std::memcpy(out, MAKE, 24); return 24;
    case 0x0110: std::memcpy(out, MODEL, 24); return 24;
    case 0x0131: std::memcpy(out, SOFTWARE, 12); return 12;
    case 0x0132:
    case 0x9003:
    case 0x9004: std::memcpy(out, date, 19); return 20;
    case 0x011A:
    case 0x011B:
      put_be32_at(out, 72);
      put_be32_at(out + 4, 1);
      return 8;
    // The thumbnail JPEG follows both buffers directly: with 1 KB each its TIFF offset is 2048 -
    // 12 = 2036.
    case 0x0201: put_be32_at(out, b.in->head_size + b.in->value_size - TIFF_AT); return 4;
    case 0x0202: put_be32_at(out, b.thumb_len); return 4;
    // IFD0 starts at TIFF offset 8 and takes 6 bytes plus 12 per row, so the EXIF IFD starts at 14
    // + 12 * rows: 146 for 11 rows.
    case 0x8769: put_be32_at(out, 12 * st.sz.rows[0] + 14); return 4;
    // Behind the EXIF IFD, which adds another 6 bytes plus its rows: with 11 and 39 rows, 600 + 20
    // = 620.
    case 0x8825: put_be32_at(out, 12 * (st.sz.rows[0] + st.sz.rows[1]) + 20); return 4;
    case 0x9101:
      out[0] = 1;
      out[1] = 2;
      out[2] = 3;
      return 4;
    case 0x9102: {
      // Bits per pixel as bytes over pixels / 8. For 4000 x 3000 the denominator is 1500000, so
      // 3000000 bytes read as 2 bits per pixel. A picture under 8 pixels gets 1 instead of a zero
      // denominator.
      const uint64_t px = uint64_t{b.pic_w} * b.pic_h / 8;
      put_be32_at(out, b.pic_bytes);
      put_be32_at(out + 4, px ? static_cast<uint32_t>(px) : 1);
      return 8;
    }
    case 0xA002: put_be32_at(out, b.pic_w); return 4;
    case 0xA003: put_be32_at(out, b.pic_h); return 4;
    case 0x829A: rat(out, c.exposure_time); return 8;
    case 0x829D: rat(out, c.fnumber); return 8;
    case 0x9201: rat(out, c.shutter_speed); return 8;
    case 0x9202: rat(out, c.aperture); return 8;
    case 0x9204: rat(out, c.exposure_bias); return 8;
    case 0x9205: rat(out, c.max_aperture); return 8;
    case 0x9206: rat(out, c.subject_distance); return 8;
    case 0x920A: rat(out, c.focal_length); return 8;
    case 0xA404: rat(out, c.digital_zoom); return 8;
    case 0xA215: rat(out, c.exposure_index); return 8;
    case 0x8822: return short_v(c.exposure_program);
    case 0x9207: return short_v(static_cast<uint16_t>(c.metering_mode));
    case 0x9208: return short_v(c.light_source);
    case 0xA001: return short_v(c.color_space);
    case 0xA217: return short_v(c.sensing_method);
    case 0xA401: return short_v(c.custom_rendered);
    case 0xA402: return short_v(c.exposure_mode);
    case 0xA403: return short_v(c.white_balance);
    case 0xA405: return short_v(c.focal_length_35mm);
    case 0xA406: return short_v(c.scene_capture_type);
    case 0xA408: return short_v(c.contrast);
    case 0xA409: return short_v(c.saturation);
    case 0xA40A: return short_v(c.sharpness);
    case 0xA40C: return short_v(c.subject_distance_range);
    case 0x9209: return short_v(c.flash);
    case 0x8827: return short_v(c.iso);
    case 0x8833: put_be32_at(out, c.iso_speed); return 4;
    case 0xA407: return short_v(c.gain_control);
    case 0xA300: out[0] = static_cast<uint8_t>(c.file_source); return 1;
    case 0xA301: out[0] = static_cast<uint8_t>(c.scene_type); return 1;
    case 0xA000: std::memcpy(out, c.flashpix_version, 4); return 4;
    default: break;
  }
  // A default value, most significant byte first; SHORTs in 16-bit halves.
  if (r.type == T_SHORT && r.count == 1) return short_v(static_cast<uint16_t>(r.value));
  put_be32_at(out, r.value);
  return std::min<uint32_t>(n, 4);
}

// PrintIM's 40 bytes; `at` the TIFF offset of the block.
void print_im(uint8_t* out, uint32_t at) {
  std::memset(out, 0, 40);
  std::memcpy(out,
              "PrintIM\0"
              "0300",
              12);
  put_be16_at(out + 14, 3);
  const struct {
    uint16_t tag;
    uint32_t v;
  } e[3] = {{1, 0x00220022}, {10, 0}, {11, at + 4}};
  for (int i = 0; i < 3; ++i) {
    put_be16_at(out + 16 + 6 * i, e[i].tag);
    put_be32_at(out + 18 + 6 * i, e[i].v);
  }
}

// Writes the count, the 12-byte entries in table order and the link to the next IFD (0 for none).
// Values of up to 4 bytes go into the entry; longer ones go to the value buffer and the entry gets
// their offset. n_rows has to match the rows that pass the filters below, or a reader would look
// for the link in the wrong place.
void write_ifd(Builder& b, const exif_tag_entry_t* rows, size_t count, uint32_t n_rows,
               bool exif_table, bool ifd1, uint32_t next) {
  b.be16(static_cast<uint16_t>(n_rows));
  std::array<uint8_t, 64> own{};
  for (size_t i = 0; i < count; ++i) {
    const exif_tag_entry_t& r = rows[i];
    if (!written(r, exif_table, false)) continue;
    if (ifd1 && (r.tag == 0x8769 || r.tag == 0x8825)) continue;
    const uint32_t e = elem_size(r.type);
    if (e == 0) {
      printk("unknown tag type: %d, tag code 0x%x", r.type, r.tag);
      continue;
    }
    b.be16(r.tag);
    b.be16(r.type);
    b.be32(r.count);
    const uint32_t n = e * r.count;
    const uint8_t* src = own.data();
    // The entry's tag, type and count are already out; its offset leads to a small IFD placed in
    // the value buffer. Both values of that IFD fit in their entries, and its last 4 bytes stay
    // zero as the link.
    if (r.tag == 0xA005 && r.group == G_POINTER) {
      // The interoperability IFD: "R98" and version "0100", in the value area.
      std::array<uint8_t, INTEROP_BYTES> io{};
      put_be16_at(&io[0], 2);
      const uint8_t e1[12] = {0, 1, 0, 2, 0, 0, 0, 4, 'R', '9', '8', 0};
      const uint8_t e2[12] = {0, 2, 0, 7, 0, 0, 0, 4, '0', '1', '0', '0'};
      std::memcpy(&io[2], e1, 12);
      std::memcpy(&io[14], e2, 12);
      b.be32(b.put_value(io.data(), INTEROP_BYTES));
      continue;
    }
    if (r.tag == 0xC4A5) {
      // The same sum that put_value returns for the next value. It has to be known beforehand
      // because PrintIM contains a value worked out from the block's own offset.
      print_im(own.data(), b.in->head_size - TIFF_AT + b.in->value_wp);
    } else if (r.state == GIVEN && !(r.group & 2)) {
      if (n > 4 && r.data) {
        src = r.data;
      } else if (r.type == T_SHORT && r.count == 1) {
        put_be16_at(own.data(), static_cast<uint16_t>(r.value));
      } else {
        put_be32_at(own.data(), r.value);
      }
    } else {
      own_value(b, r, ifd1, own.data());
    }
    // cur stands at the entry's value field, after tag, type and count. The three-JPEG path writes
    // the real length there later.
    if (r.tag == 0x0202 && ifd1) b.len_pos = static_cast<uint32_t>(b.cur - b.base);
    if (n <= 4) {
      // Short values are left-aligned, as TIFF asks: Orientation 1 becomes 00 01 00 00.
      uint8_t field[4] = {};
      std::memcpy(field, src, n);
      b.ok &= mem_put_buffer(&b.cur, b.base, b.limit, field, 4) == 4;
    } else {
      b.be32(b.put_value(src, n));
    }
  }
  b.be32(next);
}

// Builds the header and value buffers: with `ifd1`, IFD1 for a thumbnail of `thumb_len` bytes.
int32_t build(Instance* in, fmt_media_context_t* ctx, const Picture& main, bool ifd1,
              uint32_t thumb_len, Builder* out) {
  st.sz = calc_sizes(ifd1);
  const Sizes& s = st.sz;
  // The buffers of the last picture go back first.
  if (in->mem_taken) {
    mw_mpl_rel(mw_get_mpl_id(1), in->head_raw);
    mw_mpl_rel(mw_get_mpl_id(1), in->value_raw);
    in->mem_taken = 0;
  }
  void* ha = nullptr;
  void* va = nullptr;
  if (mw_mpl_get(mw_get_mpl_id(1), &ha, &in->head_raw, s.head_size) != 0 || !ha) {
    printk("fmt_exifmux_alloc_mem allocate fail");
    return -1;
  }
  if (mw_mpl_get(mw_get_mpl_id(1), &va, &in->value_raw, s.value_size) != 0 || !va) {
    mw_mpl_rel(mw_get_mpl_id(1), in->head_raw);
    printk("fmt_exifmux_alloc_mem allocate fail");
    return -1;
  }
  in->mem_taken = 1;
  in->head = static_cast<uint8_t*>(ha);
  in->value = static_cast<uint8_t*>(va);
  in->head_size = s.head_size;
  in->value_size = s.value_size;
  in->value_wp = 0;
  // The buffers are written to the file whole, so the padding behind the last IFD and the last
  // value has to be zero rather than old pool memory.
  std::memset(in->head, 0, s.head_size);
  std::memset(in->value, 0, s.value_size);

  Builder& b = *out;
  b = Builder{};
  b.in = in;
  b.ctx = ctx;
  b.base = reinterpret_cast<uintptr_t>(in->head);
  b.limit = b.base + s.head_size;
  b.cur = b.base;
  fmt_exif_capture_info_t& cap = in->cap;
  // Capture values in the context win if they are marked valid; otherwise the 3A callback is
  // asked, and without an answer from it fixed defaults are used.
  cap = fmt_exif_data(ctx)->capture;
  if (!cap.valid) {
    cap = fmt_exif_capture_info_t{};
    if (!st.aaa || !st.aaa->get_exif_capture_info ||
        st.aaa->get_exif_capture_info(ctx->head.capture_kind, &cap) != 0) {
      // No values: rationals of 0/1 rather than undefined ones.
      cap = fmt_exif_capture_info_t{};
      for (uint32_t* r : {cap.exposure_time, cap.fnumber, cap.shutter_speed, cap.aperture,
                          cap.exposure_bias, cap.max_aperture, cap.subject_distance,
                          cap.focal_length, cap.digital_zoom, cap.exposure_index})
        r[1] = 1;
      std::memcpy(cap.flashpix_version, "0100", 4);
      cap.color_space = 1;
      cap.file_source = 3;
      cap.scene_type = 1;
    }
  }
  b.cap = &cap;
  b.pic_w = ctx->image.width;
  b.pic_h = ctx->image.height;
  b.pic_bytes = main.size;
  b.thumb_w = ctx->image.thumb_width;
  b.thumb_h = ctx->image.thumb_height;
  b.thumb_len = thumb_len;
  // The APP1 length counts itself but neither SOI nor the marker, hence - 4. Without a thumbnail
  // and with 1 KB buffers it is 2044, 0x07FC. The field has 16 bits; mux_with_thumb tests the same
  // sum afterwards and builds again if it is too large.
  const uint32_t app1_len = s.head_size + s.value_size + (ifd1 ? thumb_len : 0) - 4;
  b.be16(0xFFD8);
  b.be16(0xFFE1);
  b.be16(static_cast<uint16_t>(app1_len));
  const uint8_t exif_id[6] = {'E', 'x', 'i', 'f', 0, 0};
  b.ok &= mem_put_buffer(&b.cur, b.base, b.limit, exif_id, 6) == 6;
  b.be16(0x4D4D);
  b.be16(42);
  b.be32(8);
  const uint32_t gps = gps_on() ? 12 * s.rows[2] + 6 : 0;
  // The directories lie in the order IFD0, EXIF, GPS, IFD1, and the offsets here and in own_value
  // are sums over that order, so the write_ifd calls below have to keep it.
  b.ifd1_at = ifd1 ? 12 * (s.rows[0] + s.rows[1]) + 20 + gps : 0;
  write_ifd(b, st.ifd0.data(), st.ifd0.size(), s.rows[0], false, false, b.ifd1_at);
  write_ifd(b, st.exif.data(), st.exif.size(), s.rows[1], true, false, 0);
  if (gps_on()) write_ifd(b, st.gps.data(), st.gps.size(), s.rows[2], false, false, 0);
  if (ifd1) write_ifd(b, st.ifd1.data(), st.ifd1.size(), s.rows[3], false, true, 0);
  if (!b.ok) {
    FMT_FAIL();
    return -1;
  }
  return 0;
}

// ---- the pictures ----

// Lays an encoder JPEG out again (without its SOI): one DQT segment with every table, the frame
// header, one DHT segment with every table, other segments but APPn, then the scan on. A picture
// whose segments cannot be read is written as it came, from behind its SOI.
void relay(const Picture& pic, Relaid* r) {
  std::array<uint8_t, HEAD_MAX> src{};
  const uint32_t n = std::min<uint32_t>(pic.size, HEAD_MAX);
  for (uint32_t i = 0; i < n; ++i) src[i] = pic.at(i);
  struct Seg {
    uint8_t marker;
    uint32_t at, len;  // from the marker, the whole segment
  };
  std::array<Seg, 24> segs{};
  uint32_t ns = 0, pos = 2, sos = 0;
  bool ok = n >= 4 && src[0] == 0xFF && src[1] == 0xD8;
  // Walks the segments behind SOI up to the scan header (0xDA). A missing 0xFF, a segment that
  // leaves the bytes copied, or a 25th segment stops it with ok false.
  while (ok && pos + 4 <= n) {
    if (src[pos] != 0xFF) {
      ok = false;
      break;
    }
    const uint8_t m = src[pos + 1];
    if (m == 0xDA) {
      sos = pos;
      break;
    }
    const uint32_t len = uint32_t{src[pos + 2]} << 8 | src[pos + 3];
    if (len < 2 || pos + 2 + len > n || ns == segs.size()) {
      ok = false;
      break;
    }
    segs[ns++] = {m, pos, len + 2};
    pos += 2 + len;
  }
  r->head_len = 0;
  // sos is still 0 if the loop ran out of bytes before a scan header. The fallback skips just the
  // SOI, since write_relaid or the header buffer supplies one.
  if (!ok || sos == 0) {
    r->tail_at = std::min<uint32_t>(2, pic.size);
    r->tail_len = pic.size - r->tail_at;
    return;
  }
  // Each segment is copied at most once and joined ones share a header, so the output never
  // outgrows the bytes parsed and fits in HEAD_MAX.
  auto& h = r->head;
  uint32_t w = 0;
  // Joins the bodies of all segments with this marker under one header, and writes nothing if
  // there are none. Two DQT segments of 69 bytes have bodies of 65, so the new one has 4 + 130
  // bytes and 132 in its length field.
  auto gather = [&](uint8_t marker, uint8_t code) {
    uint32_t body = 0;
    for (uint32_t i = 0; i < ns; ++i)
      if (segs[i].marker == marker) body += segs[i].len - 4;
    if (body == 0) return;
    h[w] = 0xFF;
    h[w + 1] = code;
    put_be16_at(&h[w + 2], static_cast<uint16_t>(body + 2));
    w += 4;
    for (uint32_t i = 0; i < ns; ++i)
      if (segs[i].marker == marker) {
        std::memcpy(&h[w], &src[segs[i].at + 4], segs[i].len - 4);
        w += segs[i].len - 4;
      }
  };
  gather(0xDB, 0xDB);
  // The frame headers. 0xC4 (DHT), 0xC8 and 0xCC lie in the same marker range but are no frame
  // headers.
  for (uint32_t i = 0; i < ns; ++i)
    if (segs[i].marker >= 0xC0 && segs[i].marker <= 0xCF && segs[i].marker != 0xC4 &&
        segs[i].marker != 0xC8 && segs[i].marker != 0xCC) {
      std::memcpy(&h[w], &src[segs[i].at], segs[i].len);
      w += segs[i].len;
    }
  gather(0xC4, 0xC4);
  for (uint32_t i = 0; i < ns; ++i) {
    const uint8_t m = segs[i].marker;
    // What was copied above is passed over, and so are APP0 to APP15, since the photo has its own
    // APP segments. What is left, such as a restart interval, keeps its order.
    const bool table = m == 0xDB || m == 0xC4 || (m >= 0xC0 && m <= 0xCF && m != 0xC8 && m != 0xCC);
    if (table || (m >= 0xE0 && m <= 0xEF)) continue;
    std::memcpy(&h[w], &src[segs[i].at], segs[i].len);
    w += segs[i].len;
  }
  r->head_len = w;
  r->tail_at = sos;
  r->tail_len = pic.size - sos;
}

// soi is true for the thumbnail, a JPEG of its own inside APP1, and false for the main picture,
// whose SOI is already the first two bytes of the header buffer.
int32_t write_relaid(fmt_media_context_t* ctx, const Picture& pic, const Relaid& r, bool soi) {
  const STREAM_DESC* s = ctx->image.stream1;
  STREAM_CONTEXT* c = ctx->image.stream1_ctx;
  static constexpr uint8_t SOI[2] = {0xFF, 0xD8};
  const auto* p = fmt_add_ptr(r.tail_at, const_cast<uint8_t*>(pic.p),
                              const_cast<uint8_t*>(pic.base), const_cast<uint8_t*>(pic.limit));
  if ((soi && s->write(c, 2, SOI) != 2) ||
      (r.head_len && s->write(c, static_cast<int32_t>(r.head_len), r.head.data()) !=
                         static_cast<int32_t>(r.head_len)) ||
      fmt_write_stream(s, c, r.tail_len, p, pic.base, pic.limit) < 0) {
    printk("fmt_exifmux_write_stream(): fmt_write_stream() fail.");
    ctx->head.io_error = 1;
    return -1;
  }
  return 0;
}

int32_t fail(fmt_media_context_t* ctx, const char* line) {
  printk("%s", line);
  ctx->head.io_error = 1;
  return -1;
}

int32_t write_buffers(fmt_media_context_t* ctx, const Instance* in) {
  const STREAM_DESC* s = ctx->image.stream1;
  STREAM_CONTEXT* c = ctx->image.stream1_ctx;
  if (s->write(c, static_cast<int32_t>(in->head_size), in->head) !=
          static_cast<int32_t>(in->head_size) ||
      s->write(c, static_cast<int32_t>(in->value_size), in->value) !=
          static_cast<int32_t>(in->value_size))
    return fail(ctx, "fmt_exifmux_process(): p_sink->write() fail.");
  return 0;
}

// The still ring the descriptors point into.
bool ring_of(const fmt_media_context_t* ctx, const uint8_t** base, const uint8_t** limit) {
  const fmt_image_info_t& im = ctx->image;
  uint32_t b = im.still_ring_base, l = im.still_ring_limit;
  if (im.still_obj && im.still_obj->bits_len) {
    b = im.still_obj->bits_base;
    l = im.still_obj->bits_base + im.still_obj->bits_len;
  }
  *base = dram_at<uint8_t>(b);
  *limit = dram_at<uint8_t>(l - 1);
  if (!*base || !*limit || l <= b) return false;
  *limit += 1;
  return true;
}

bool picture_of(const fmt_media_context_t* ctx, const bits_info_t& d, Picture* p) {
  p->d = d;
  p->size = bits_pic_size(d);
  if (!ring_of(ctx, &p->base, &p->limit)) return false;
  // A picture may wrap, but it has to start inside the ring and be no longer than it, or reading
  // would come round to its own start.
  p->p = dram_at<uint8_t>(d.start_addr);
  return p->p && p->p >= p->base && p->p < p->limit &&
         p->size <= static_cast<uint32_t>(p->limit - p->base);
}

// Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 gives 32.
uint32_t ms_since(uint32_t t0) { return now_ms() - t0; }

int32_t mux_main(fmt_media_context_t* ctx, Instance* in, const Picture& main) {
  const uint32_t t0 = now_ms();
  printk("==> Picture Size: full %x", main.size);
  Builder b;
  if (build(in, ctx, main, false, 0, &b) < 0) return -1;
  if (write_buffers(ctx, in) < 0) return -1;
  printk("====exifmuxer takes %d ms to mux photo", ms_since(t0));
  relay(main, &in->relaid);
  return write_relaid(ctx, main, in->relaid, false);
}

int32_t mux_with_thumb(fmt_media_context_t* ctx, Instance* in, const Picture& main,
                       const Picture& thumb) {
  const uint32_t t0 = now_ms();
  const STREAM_DESC* s = ctx->image.stream1;
  STREAM_CONTEXT* c = ctx->image.stream1_ctx;
  fmt_image_info_t& im = ctx->image;
  printk("==> Picture Size: thm %x full %x", thumb.size, main.size);
  Relaid& tr = in->thumb_relaid;
  // The thumbnail is laid out before the block is built because its final length, with 2 bytes for
  // its SOI, goes into the APP1 length and IFD1.
  relay(thumb, &tr);
  const uint32_t thumb_len = 2 + tr.size();
  Builder b;
  if (build(in, ctx, main, true, thumb_len, &b) < 0) return -1;
  bool with_thumb = true;
  // Tested at full width because the length field has 16 bits. With 1 KB buffers a thumbnail of up
  // to 63491 bytes fits. A larger one is dropped and the block is built again without IFD1;
  // build() gives the first pair of buffers back.
  if (in->head_size + in->value_size + thumb_len - 4 > 0xFFFF) {
    printk(
        "exifmux: Detect tb size 0x%x + header size 0x%x - 4 > APP1 max size 0xFFFF, discard "
        "ifd1 and thumbnail.",
        thumb_len, in->head_size + in->value_size);
    with_thumb = false;
    if (build(in, ctx, main, false, 0, &b) < 0) return -1;
  }
  if (write_buffers(ctx, in) < 0) return -1;
  if (with_thumb) {
    im.thumb_len_pos = static_cast<uint32_t>(in->start + b.len_pos);
    const int64_t at = s->tell(c);
    if (at < 0) return fail(ctx, "fmt_exifmux_process(): p_sink->seek() fail.");
    im.thumb_pos = static_cast<uint32_t>(at);
    im.thumb_size = thumb_len;
    if (write_relaid(ctx, thumb, tr, true) < 0) return -1;
  }
  relay(main, &in->relaid);
  if (write_relaid(ctx, main, in->relaid, false) < 0) return -1;
  printk("====exifmuxer takes %d ms to write", ms_since(t0));
  return 0;
}

// Three-JPEG mode, first picture: the reserved thumbnail room, the screen-nail in APP2 segments
// and the main picture.
int32_t mux_three_first(fmt_media_context_t* ctx, Instance* in, const Picture& main,
                        const Picture& screen) {
  const uint32_t t0 = now_ms();
  const STREAM_DESC* s = ctx->image.stream1;
  STREAM_CONTEXT* c = ctx->image.stream1_ctx;
  fmt_image_info_t& im = ctx->image;
  im.thumb_width = 160;
  im.thumb_height = 120;
  Builder b;
  // The length stays 0 until the thumbnail is in; the APP1 segment holds the whole room.
  if (build(in, ctx, main, true, st.reserved_thumb, &b) < 0) return -1;
  put_be32_at(in->head + b.len_pos, 0);
  if (write_buffers(ctx, in) < 0) return -1;
  im.thumb_len_pos = static_cast<uint32_t>(in->start + b.len_pos);
  const int64_t at = s->tell(c);
  if (at < 0) return fail(ctx, "fmt_exifmux_process(): p_sink->seek() fail.");
  im.thumb_pos = static_cast<uint32_t>(at);
  im.thumb_size = 0;
  printk("====exifmuxer takes %d ms to mux 3 jpeg", ms_since(t0));
  if (put_zeros(s, c, static_cast<int32_t>(st.reserved_thumb)) !=
      static_cast<int32_t>(st.reserved_thumb))
    return fail(ctx, "fmt_exifmux_process(): fmt_write_stream() fail.");
  uint32_t done = 0;
  while (done < screen.size) {
    // An APP2 length field has 16 bits and counts itself, so the data goes out in pieces of up to
    // 65532 bytes. A screen-nail of 100000 bytes becomes pieces of 65532 and 34468, with 65534 and
    // 34470 in their length fields.
    const uint32_t chunk = std::min<uint32_t>(screen.size - done, 0xFFFC);
    const uint8_t hdr[4] = {0xFF, 0xE2, static_cast<uint8_t>((chunk + 2) >> 8),
                            static_cast<uint8_t>(chunk + 2)};
    const auto* p =
        fmt_add_ptr(done, const_cast<uint8_t*>(screen.p), const_cast<uint8_t*>(screen.base),
                    const_cast<uint8_t*>(screen.limit));
    if (s->write(c, 4, hdr) != 4 || fmt_write_stream(s, c, chunk, p, screen.base, screen.limit) < 0)
      return fail(ctx, "fmt_exifmux_process(): fmt_write_stream() fail.");
    done += chunk;
  }
  im.screen_size = screen.size;
  relay(main, &in->relaid);
  return write_relaid(ctx, main, in->relaid, false);
}

// Three-JPEG mode, second picture: the thumbnail into the reserved room and its length patched.
int32_t mux_three_second(fmt_media_context_t* ctx, Instance* in, const Picture& thumb) {
  const STREAM_DESC* s = ctx->image.stream1;
  STREAM_CONTEXT* c = ctx->image.stream1_ctx;
  fmt_image_info_t& im = ctx->image;
  Relaid& tr = in->thumb_relaid;
  relay(thumb, &tr);
  const uint32_t len = 2 + tr.size();
  if (len > st.reserved_thumb) {
    // Written anyway it would run over the screen-nail and the main picture.
    printk("exifmux: thumbnail of 0x%x bytes does not fit the reserved 0x%x bytes, not written",
           len, st.reserved_thumb);
    // Counts as success: the photo is kept, with the length field still 0 and the room still
    // zeros.
    return 0;
  }
  uint8_t be[4];
  put_be32_at(be, len);
  // Both positions were left in the context by mux_three_first, so the second call needs the same
  // context and file.
  if (s->seek(c, im.thumb_len_pos, 0) < 0)
    return fail(ctx, "fmt_exifmux_process(): p_sink->seek() fail.");
  if (s->write(c, 4, be) != 4) return fail(ctx, "fmt_exifmux_process(): p_sink->write() fail.");
  if (s->seek(c, im.thumb_pos, 0) < 0)
    return fail(ctx, "fmt_exifmux_process(): p_sink->seek() fail.");
  if (write_relaid(ctx, thumb, tr, true) < 0)
    return fail(ctx, "fmt_exifmux_process(): fmt_exifmux_write_stream() fail.");
  im.thumb_size = len;
  // Whence 2 is the end of the file: the stream is left behind the main picture again, not behind
  // the patched thumbnail.
  return s->seek(c, 0, 2) < 0 ? fail(ctx, "fmt_exifmux_process(): p_sink->seek() fail.") : 0;
}

// Fetches up to two picture descriptors, sorts them by frame type and runs the path for mode.
// Returns 0 on success, 1 at the end-of-stream marker and a nonzero error otherwise; the picture
// counter moves only on 0.
int32_t exif_process(fmt_handle_t* h, uint32_t mode, uint32_t, uint32_t) {
  auto* in = h ? static_cast<Instance*>(h->instance) : nullptr;
  if (!in || !h->ctx || !st.mmgr) return -1;
  fmt_media_context_t* ctx = h->ctx;
  if (!ctx->image.stream1 || !ctx->image.stream1_ctx) return -1;
  const int32_t count = std::clamp<int32_t>(st.mmgr->image_desc_count(ctx), 0, 2);
  std::array<Picture, 2> pics{};
  const Picture* main = nullptr;
  const Picture* second = nullptr;  // the thumbnail, or the screen-nail in a first three-JPEG call
  int32_t rc = 0;
  int32_t taken = 0;
  for (; taken < count; ++taken) {
    bits_info_t d{};
    rc = st.mmgr->copy_image_desc(ctx, static_cast<uint32_t>(taken + 1), &d);
    if (rc != 0) break;
    const uint32_t size = bits_pic_size(d);
    if (size == 0) {
      rc = -1;
      break;
    }
    if (size == BITS_PIC_EOS) {
      rc = 1;
      break;
    }
    if (!picture_of(ctx, d, &pics[taken])) {
      rc = -1;
      break;
    }
    // The first picture marked FMT_PIC_THUMB becomes second; any other, a further thumbnail
    // included, becomes main, and a later one replaces an earlier.
    if (bits_frame_type(d) == FMT_PIC_THUMB && !second) second = &pics[taken];
    else main = &pics[taken];
  }
  if (rc == 0) {
    const int64_t at = ctx->image.stream1->tell(ctx->image.stream1_ctx);
    in->start = at < 0 ? 0 : static_cast<uint64_t>(at);
    switch (mode) {
      case FMT_EXIF_MAIN: rc = main ? mux_main(ctx, in, *main) : -1; break;
      case FMT_EXIF_THM: {
        // Writes one picture as it came from the encoder, with no EXIF block; the one marked as
        // thumbnail is preferred.
        const Picture* t = second ? second : main;
        if (!t) {
          rc = -1;
          break;
        }
        const auto* p = t->p;
        if (fmt_write_stream(ctx->image.stream1, ctx->image.stream1_ctx, t->size, p, t->base,
                             t->limit) < 0)
          rc = fail(ctx, "fmt_exifmux_process(): fmt_write_stream() fail.");
        break;
      }
      case FMT_EXIF_FULL:
      case FMT_EXIF_FULL_OF_THREE:
        if (!st.three_jpeg) {
          rc = main && second ? mux_with_thumb(ctx, in, *main, *second)
               : main         ? mux_main(ctx, in, *main)
                              : -1;
        } else if (st.phase == 0) {
          rc = main && second ? mux_three_first(ctx, in, *main, *second) : -1;
          // The first call moves on only if it worked, so after a failure the next call is a first
          // one again. The second call goes back to 0 either way.
          if (rc == 0) st.phase = 1;
        } else {
          rc = second ? mux_three_second(ctx, in, *second) : -1;
          st.phase = 0;
        }
        break;
      default: rc = -1; break;
    }
  }
  // taken counts the descriptors that passed the checks. Each is given back once, also after a
  // failed write, and not earlier, because the pictures are read from the ring until the writing
  // is over.
  for (int32_t i = 0; i < taken; ++i) st.mmgr->image_desc_done(ctx);
  if (rc == 0) ++ctx->image.picture_counter;
  return rc;
}

// ---- the other operations ----

int32_t exif_init() {
  // A second run would load the templates over the tables and lose the pool copies that configured
  // rows point to.
  if (st.inited) {
    printk("QOVA Exifmux was inited before");
    return -1;
  }
  if (!create_mutex(&st.mtx, "QOVA Exifmux can't create mutex")) return -1;
  st.inst.fill(Instance{});
  st.ifd0 = IFD0_INIT;
  st.exif = EXIF_INIT;
  st.gps = GPS_INIT;
  st.ifd1 = IFD1_INIT;
  st.reserved_thumb = FMT_EXIF_RESERVED_THUMB;
  st.inited = true;
  return 0;
}

exif_tag_entry_t* find(exif_tag_entry_t* rows, size_t n, uint16_t tag) {
  for (size_t i = 0; i < n; ++i)
    if (rows[i].tag == tag) return &rows[i];
  return nullptr;
}

// v.value is the value itself when it has at most 4 bytes, otherwise the address of the elements.
// The element size comes from the row's type in the table: 4 SHORTs make 8 bytes and need a pool
// copy, 2 fit in the row.
int32_t configure_tag(exif_tag_entry_t* r, const fmt_exif_tag_set_t& v) {
  if (r->data) {
    mw_mpl_rel(mw_get_mpl_id(1), const_cast<uint8_t*>(r->data));
    r->data = nullptr;
  }
  // Computed and pointer rows keep the muxer's value; setting one only switches it on. This is how
  // PrintIM or the GPS directory is requested.
  if (r->group & 2) {
    r->state = OWN;
    return 0;
  }
  if (v.count == 0) {
    printk("fmt_exifmux_configure_tag() tag count = 0, tag 0x%x", v.tag);
    return -1;
  }
  const uint32_t e = elem_size(r->type) ? elem_size(r->type) : 1;
  const uint32_t n = e * v.count;
  r->value = 0;
  if (n > 4) {
    void* al = nullptr;
    void* raw = nullptr;
    if (mw_mpl_get(mw_get_mpl_id(1), &al, &raw, n) != 0 || !al) {
      printk("fmt_exifmux_get_mpl() cannot get mpl");
      printk("fmt_exifmux_configure_tag() cannot get mpl, run out of memory?");
      return -1;
    }
    // The private copy in the file's byte order; the caller's elements are native.
    auto* dst = static_cast<uint8_t*>(raw);
    const auto* src = reinterpret_cast<const uint8_t*>(v.value);
    for (uint32_t i = 0; i < v.count; ++i) {
      // A RATIONAL is converted as two separate 4-byte halves, so 1/60 becomes 00 00 00 01 00 00
      // 00 3C. Single-byte types are copied unchanged.
      if (e == 2) {
        uint16_t x;
        std::memcpy(&x, src + 2 * i, 2);
        put_be16_at(dst + 2 * i, x);
      } else if (e == 4 || e == 8) {
        for (uint32_t k = 0; k < e / 4; ++k) {
          uint32_t x;
          std::memcpy(&x, src + e * i + 4 * k, 4);
          put_be32_at(dst + e * i + 4 * k, x);
        }
      } else {
        dst[i] = src[i];
      }
    }
    r->data = dst;
  } else {
    r->value = static_cast<uint32_t>(v.value);
  }
  r->state = GIVEN;
  r->count = v.count;
  return 0;
}

int32_t exif_set(uintptr_t instance, uintptr_t param, uintptr_t value) {
  // Tags belong to the module, not to a handle, so only instance 0 is acted on; others are
  // accepted without effect.
  if (instance != 0) return 0;
  if ((param != FMT_EXIF_SET_TAG && param != SET_GPS_TAG) || !value || !st.inited) return -1;
  const auto& v = *reinterpret_cast<const fmt_exif_tag_set_t*>(value);
  ModuleLock lock(st.mtx);
  exif_tag_entry_t* r = nullptr;
  if (param == SET_GPS_TAG) {
    r = find(st.gps.data(), st.gps.size(), v.tag);
  } else {
    // IFD0 is searched before the EXIF table. IFD1 is not searched, so its rows keep their initial
    // states. A tag in neither table is passed over with 0.
    r = find(st.ifd0.data(), st.ifd0.size(), v.tag);
    if (!r) r = find(st.exif.data(), st.exif.size(), v.tag);
  }
  if (!r) return 0;
  const int32_t rc = configure_tag(r, v);
  if (rc < 0) {
    printk("fmt_exidmux_set() cannot fmt_exifmux_configure_tag()");
    return rc;
  }
  return 0;
}

int32_t exif_get(uintptr_t, uintptr_t, uintptr_t) { return -1; }

int32_t exif_func(uintptr_t, uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case FMT_FN_PROBE: {
      const char16_t* e = fmt_get_file_ext(reinterpret_cast<const char16_t*>(arg));
      return e && mw_wstr_casecmp(e, u"JPG") == 0 ? 2 : -1;
    }
    case FMT_FN_KIND: return FMT_KIND_MUXER;
    case FMT_FN_NEED_SPACE: return 1;
    default: printk("EXIFMUX fmt_exifmux_func() no such command 0x%x", cmd); return -1;
  }
}

int32_t exif_open(fmt_handle_t* h) {
  if (!st.inited || !h || !h->ctx) return -1;
  Instance* in = take_instance(st.mtx, st.inst, "QOVA exifmux has too many instances");
  if (!in) return -1;
  h->instance = in;
  st.three_jpeg = h->ctx->image.screen_nail != 0;
  st.phase = 0;
  printk(st.three_jpeg ? "3 JPEG mode turned on" : "3 JPEG mode turned off");
  time_tm tm{};
  time_get(&tm);
  char date[80];
  // YYYY:MM:DD HH:MM:SS comes to 19 characters, the length that own_value copies. tm_mon counts
  // from 0, hence + 1. The three date tags share this string, which is set once per open.
  std::snprintf(date, sizeof date, "%.4d:%.2d:%.2d %.2d:%.2d:%.2d", tm.tm_year, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::memcpy(h->ctx->image.date, date, sizeof h->ctx->image.date);
  return 0;
}

int32_t exif_close(fmt_handle_t* h) {
  if (!st.inited || !h) return -1;
  auto* in = static_cast<Instance*>(h->instance);
  if (!in) return -1;
  // Only the instance's buffers are released here; the copies behind configured tags belong to the
  // shared tables and stay.
  if (in->mem_taken) {
    if (mw_mpl_rel(mw_get_mpl_id(1), in->head_raw) != 0)
      printk("fmt_exifmux_close() release head mem fail %x", 0);
    if (mw_mpl_rel(mw_get_mpl_id(1), in->value_raw) != 0)
      printk("fmt_exifmux_close() release info mem fail %x", 0);
  }
  ModuleLock lock(st.mtx);
  *in = Instance{};
  h->instance = nullptr;
  return 0;
}

int32_t zero() { return 0; }

}  // namespace

// Has to be called before exif_process, which returns -1 without it. The pointer is kept, not the
// table's contents, so the table has to stay alive.
void fmt_exifmux_set_mmgr(const fmt_exif_mmgr_ops_t* ops) { st.mmgr = ops; }
// Optional: without it, build() falls back to fixed capture values. This table, too, has to stay
// alive.
void fmt_exifmux_set_3a(const fmt_exif_3a_ops_t* ops) { st.aaa = ops; }
// Views the context's format_data as EXIF data, for the muxer and the EXIF editor alike; the
// result points into the context and lives no longer than it.
fmt_exif_data_t* fmt_exif_data(fmt_media_context_t* ctx) {
  return reinterpret_cast<fmt_exif_data_t*>(ctx->image.format_data);
}

// The initialiser goes by position, so its order has to follow fmt_ops_t. exif_init has to run
// first: exif_open and exif_close return -1 until it has.
const fmt_ops_t fmt_exifmux = {exif_init, zero, zero,      exif_set,   exif_get,
                               exif_func, zero, exif_open, exif_close, exif_process};
