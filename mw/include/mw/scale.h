// The picture scaler in memory: copies a rectangle of a picture into a rectangle of another
// picture of a different size by repeating or dropping whole samples, without filtering. Each
// axis gets a table of repeat counts, one per source sample, built from the two extents.
#pragma once
#include <cstdint>
#include <span>

// Sample kinds.
enum : uint32_t {
  MW_SCALE_PAIRS = 0,        // byte pairs repeated or dropped together
  MW_SCALE_INTERLEAVED = 1,  // two interleaved one-byte channels
  MW_SCALE_PLANE = 2,        // single bytes
};

// The fixed repeat tables: columns, rows, and the pairs of kind 0; the period list.
inline constexpr uint32_t MW_SCALE_COLS = 1948;
inline constexpr uint32_t MW_SCALE_ROWS = 1080;
inline constexpr uint32_t MW_SCALE_PAIR_COLS = 1920;
inline constexpr uint32_t MW_SCALE_PERIODS = 20;

// Only the firmware reads it: addresses are host pointers.
struct mw_scale_record {
  uint8_t* src;
  uint32_t src_pitch;
  uint32_t src_rows;
  uint8_t* dst;
  uint32_t dst_pitch;
  uint32_t dst_rows;
  uint32_t src_x, src_y, src_w, src_h;
  uint32_t dst_x, dst_y, dst_w, dst_h;  // with `report`, what was written
  uint32_t kind;
  uint32_t report;
};

// 0, or -1 (nothing written) for a bad kind, a rectangle outside its picture or beyond the
// fixed tables, or extents whose period list does not fit.
int32_t mw_scale_image(mw_scale_record* r);
// Builds the repeat tables of [0, n) onto [0, big_n) and [0, rows) onto [0, big_rows), each
// filled with 1 first (an empty span leaves that axis out); -1 when a table is too short for
// its extent or a period list would not fit.
int32_t mw_scale_pattern(uint32_t n, uint32_t rows, uint32_t big_n, uint32_t big_rows,
                         std::span<int8_t> cols, std::span<int8_t> row_tab);
