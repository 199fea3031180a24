// Bad-pixel maps: one bit per pixel per read-out mode (0 full size and stills, 1 2x binning, 2 4x
// binning), their bit-shifted copies, the run-length codes they are kept in inside the calibration
// store's "badpixel" area, and loading and saving them.
#pragma once
#include <cstdint>
#include <span>

inline constexpr int BPC_MODES = 3;
inline constexpr int BPC_COPIES = 8;
inline constexpr int BPC_PAGES = 4;

// The "badpixel" area: four zero bytes, the header copy, then the pages of modes 0, 1 and 2;
// every capacity follows from the area, so that no page reaches past it.
inline constexpr uint32_t BPC_AREA_SIZE = 0x20800;
inline constexpr uint32_t BPC_HEADER_AT = 4;
inline constexpr uint32_t BPC_HEADER_SIZE = 0x4A;
inline constexpr uint32_t BPC_PAGE_AT[BPC_MODES] = {0x4E, 0x4E + 0x11800, 0x4E + 0x11800 + 0xA000};
inline constexpr uint32_t BPC_PAGE_CAP[BPC_PAGES] = {BPC_PAGE_AT[1] - BPC_PAGE_AT[0],
                                                     BPC_PAGE_AT[2] - BPC_PAGE_AT[1],
                                                     BPC_AREA_SIZE - BPC_PAGE_AT[2], 0};
static_assert(BPC_HEADER_AT + BPC_HEADER_SIZE == BPC_PAGE_AT[0]);
static_assert(BPC_PAGE_CAP[2] == 0x4FB2);

// The page header (0x4A bytes, unaligned little-endian fields, read and written by offset).
namespace bpc_hdr {
inline constexpr uint32_t PAGES = 0, AREA = 2, COPY = 6;
inline constexpr uint32_t page(int p) { return 10 + 16 * static_cast<uint32_t>(p); }
inline constexpr uint32_t MASK_BITS = 0, PACKED = 4, CAPACITY = 8, ADDR = 12;
}  // namespace bpc_hdr
static_assert(bpc_hdr::page(3) + 16 == BPC_HEADER_SIZE);

struct bpc_map_desc {
  uint16_t width;  // pixels: pitch x 8
  uint16_t height;
  uint16_t x, y;  // window
  uint8_t* copy[BPC_COPIES];
};

// A map's row pitch in bytes for a read-out width: a multiple of 32.
inline constexpr uint32_t bpc_pitch(uint32_t width) { return ((width / 8) + 31) & ~31u; }

// Run-length codes over the map's bits: c < 255 is c clear bits and a set bit, 255 is 255 clear
// bits; the last code's set bit falls past the map. Each returns the number of set bits and the
// size written in `size` (0 when the output would pass `out`).
int img_pack_bad_pixel_mask(std::span<const uint8_t> map, uint32_t bits, std::span<uint8_t> out,
                            uint32_t* size);
int img_unpack_bad_pixel_mask(std::span<const uint8_t> codes, std::span<uint8_t> out,
                              uint32_t* size);
// The same map turned by 180 degrees: rows of `pitch` bytes of which the first `width_bytes` hold
// pixels.
int img_unpack_reverse(std::span<const uint8_t> codes, std::span<uint8_t> out, uint32_t* size,
                       uint32_t width_bytes, uint32_t pitch);
// Fills the shifted copies 1..7 that exist from copy 0, row by row: bit j of copy 0 is bit j + k
// of copy k, so that a window starting at any column has its map at a byte address.
int img_build_bad_pixel_maps(const bpc_map_desc& d);

int img_bad_pixel_init_maps();
const bpc_map_desc& img_bpc_map(int mode);
// The read-out width of a map's mode, in pixels (the map's own width is its pitch's).
uint32_t img_bpc_readout_width(int mode);
void img_bpc_set_orientation(uint8_t turned);
int img_get_bad_pixel_map_type(uint8_t mode);
// Copy 0 of the map of a type (0 and 4: mode 0); -1 for another type.
int img_get_bad_pixel_map_addr(uint8_t type, uintptr_t* out);
int img_save_bad_pixel(uint8_t mode);
// 0xB6000840: mode 0 is refused (-1); other modes unpack the stored pages they need.
int img_load_bad_pixel_map(uint8_t mode);
// The correction set-up: the window of the mode's map, the 72-byte record with the map address
// at the window's origin and the strength of the record's first byte (0 static map only, 1-5
// static map and dynamic correction, above 5 nothing), sent to the DSP.
int img_bad_pixel_set_window(uint8_t mode);
int img_get_bad_pixel_map_offset(uint8_t mode, uint32_t x, uint32_t y, uintptr_t* out);
int img_bad_correction(uint8_t mode, const uint8_t strength[9]);
int img_set_bad_pixel_correction_strength(uint8_t mode, uint8_t level);
int img_bad_pixel_send_setup(const uint8_t rec[72]);
int img_get_bad_pixel_header(uint8_t out[BPC_HEADER_SIZE]);
int img_set_bad_pixel_header(const uint8_t in[BPC_HEADER_SIZE]);
int img_bpc_detect_on();
int img_bpc_detect_off();
uint8_t img_bpc_get_detect_flag();
void img_bpc_set_detect_flag(uint8_t v);

// The calibration store's "badpixel" area, where the packed maps are kept: the header is rebuilt
// for it (the stored packed sizes kept) and written back to its copy.
int img_bpc_set_store(std::span<uint8_t> area);

// Where the raw frames of a calibration come from: one raw capture of the mode (0 still, 1 video)
// as 16-bit words (12-bit samples, rows back to back), its size and Bayer pattern; -1 without one.
// The DSP's raw capture (img_raw_capture_dsp) unless a test puts its own frames in.
struct img_raw_source {
  int (*capture)(uint8_t mode, const uint16_t** frame, uint32_t* width, uint32_t* height,
                 uint8_t* bayer);
};
extern img_raw_source img_raw;
// One raw frame of the read-out of the mode's map from the DSP: a still capture of the raw
// picture alone; the frame stays in the DSP's buffer until the next capture.
int img_raw_capture_dsp(uint8_t mode, const uint16_t** frame, uint32_t* width, uint32_t* height,
                        uint8_t* bayer);

// Detection parameters (17 bytes, unaligned): frames N, type (0 bright, 1 dark, 2 both), method
// (0 average of N, 1 OR of N), gain dB, shutter index, upper and lower thresholds in 1/1000, save
// flag, block width and height (24..160), bright method (0 relative to the average, 1 to the
// headroom above it).
namespace bpc_det {
inline constexpr uint32_t FRAMES = 0, TYPE = 1, METHOD = 2, GAIN = 3, SHUTTER = 4, UPPER = 6,
                          LOWER = 8, SAVE = 10, BLOCK_W = 11, BLOCK_H = 13, BRIGHT = 16, SIZE = 17;
}
struct bpc_mark_param {
  uint8_t type;
  uint16_t upper, lower;
  uint16_t block_w, block_h;  // 0: 160
  uint8_t bright_method;
};
// Marks the bad pixels of one frame (rows of `pitch` words) into `map` (rows of `map_pitch`
// bytes); the set bits of the map after it, or -1 for an unknown type.
int img_bpc_mark_frame(std::span<const uint16_t> frame, uint32_t width, uint32_t height,
                       uint32_t pitch, const bpc_mark_param& p, std::span<uint8_t> map,
                       uint32_t map_pitch);
// One detection over N raw frames of the mode into its map; the marked pixels, or -1. With the
// save flag the raw frames and the map go to the card as files.
int img_detect_bad_pixel(uint8_t mode, const uint8_t param[bpc_det::SIZE]);
// The coordinate listing of mode 0 (still) or 1 (video): one raw frame to "d:\bpc_<mode>_WxH.raw"
// and every pixel the map marks and the DSP corrected as "%4d,%4d" lines, then "count=N", to
// "d:\bpc_coord_<mode>.txt"; -1 without a map or a frame.
int img_bpc_dump_coordinates(uint8_t mode);
