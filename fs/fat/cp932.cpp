// Code page 932 (Windows-31J) as the library's character hooks: single bytes are ASCII or
// half-width katakana, double-byte characters come from the constant table.
#include "pf_base.h"
#include "pf_volume.h"

namespace {

// Row of a lead byte in the table, or -1 when the byte leads nothing the table holds.
int row_of(uint8_t lead) {
  // Table rows are packed, so each range starts where the previous one stopped: 0x84 gives row 3,
  // 0x87 gives 4 and 0xFC gives 44.
  if (lead >= 0x81 && lead <= 0x84) return lead - 0x81;
  if (lead >= 0x87 && lead <= 0x9F) return lead - 0x87 + 4;
  if (lead >= 0xE0 && lead <= 0xEA) return lead - 0xE0 + 29;
  if (lead >= 0xED && lead <= 0xEE) return lead - 0xED + 40;
  if (lead >= 0xFA && lead <= 0xFC) return lead - 0xFA + 42;
  return -1;
}

// The byte count sits in the upper half, so answer(2) is 0x00020002 and a shift right by 16
// recovers it.
constexpr uint32_t answer(uint32_t bytes) { return bytes << 16 | 2; }

}  // namespace

uint32_t pf_cp932_to_ucs(const uint8_t* bytes, pf_wchar* out) {
  const uint8_t b = bytes[0];
  if (b < 0x80) {
    *out = b;
    return answer(1);
  }
  if (b >= 0xA1 && b <= 0xDF) {
    *out = static_cast<pf_wchar>(0xFF61 + (b - 0xA1));
    return answer(1);
  }
  const int row = row_of(b);
  // The second byte is read even when the lead has no row, so two bytes must be readable here.
  const uint8_t t = bytes[1];
  // The row and trail tests come first because they keep the table index in range; a zero cell
  // means unassigned. A failure consumes one byte, so decoding resumes at the next.
  if (row < 0 || t < 0x40 || t > 0xFC || pf_cp932_table[row][t - 0x40] == 0) {
    *out = u'_';
    return answer(1);
  }
  *out = pf_cp932_table[row][t - 0x40];
  return answer(2);
}

uint32_t pf_cp932_from_ucs(const pf_wchar* unit, uint8_t* out) {
  const pf_wchar u = *unit;
  if (u < 0x80) {
    out[0] = static_cast<uint8_t>(u);
    return answer(1);
  }
  if (u >= 0xFF61 && u <= 0xFF9F) {
    out[0] = static_cast<uint8_t>(0xA1 + (u - 0xFF61));
    return answer(1);
  }
  // The first match wins, so a character held in several cells gets its lowest row. Zero cells
  // cannot match, as u is at least 0x80 here.
  for (int r = 0; r < CP932_ROWS; ++r) {
    for (int c = 0; c < CP932_COLS; ++c) {
      if (pf_cp932_table[r][c] == u) {
        out[0] = pf_cp932_leads[r];
        out[1] = static_cast<uint8_t>(0x40 + c);
        return answer(2);
      }
    }
  }
  out[0] = '_';
  return answer(1);
}

int pf_cp932_charlen(const uint8_t* bytes) {
  pf_wchar u;
  return static_cast<int>(pf_cp932_to_ucs(bytes, &u) >> 16);
}

int pf_cp932_byte_class(uint8_t b, int cls) {
  // This goes by range, not by table: 0x85 counts as a lead although row_of gives -1.
  if (cls == 1) return ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) ? 1 : 0;
  if (cls == 2) return ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC)) ? 1 : 0;
  return 0;
}

int pf_cp932_maxlen() { return 2; }

int pf_cp932_sixth() { return 0; }

const PF_CODEPAGE_OPS pf_cp932_ops = {pf_cp932_to_ucs,     pf_cp932_from_ucs, pf_cp932_charlen,
                                      pf_cp932_byte_class, pf_cp932_maxlen,   pf_cp932_sixth};

int32_t pf_lib_init_entry(uint32_t config, uint32_t param) { return pf_lib_init(config, param); }
