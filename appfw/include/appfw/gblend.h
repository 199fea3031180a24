// G-blending: one GUI object (a text such as the date stamp, or a bitmap such as a logo) drawn
// into luma, chroma and alpha planes that the DSP blends into the encoded pictures. Each area
// keeps two plane sets, so that the DSP reads the set handed out last while the next is drawn.
// The planes come from a pool of the cached heap (DRAM): their addresses are physical.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t GBLEND_AREAS = 9;

// One blending area, 56 bytes; the OSD drawing reads byte 0 (the value written into the alpha
// plane under glyph and bitmap pixels) and byte 53 (valid) while the area is drawn.
struct gb_area_t {
  uint8_t reserved;  // alpha plane value under the object's pixels
  uint8_t alpha;     // alpha of the area's background
  uint8_t colour;    // palette index of the background
  uint8_t mode;      // 1: chroma kept at full size, else reduced 2 x 2
  uint32_t capacity;
  uint32_t width, height;  // padded size last drawn
  uint32_t luma[2], luma_block;
  uint32_t chroma[2], chroma_block;
  uint32_t alpha_buf[2], alpha_block;
  uint8_t current, valid;
  uint8_t pad[2];
};
static_assert(sizeof(gb_area_t) == 56 && offsetof(gb_area_t, current) == 52 &&
              offsetof(gb_area_t, valid) == 53);

// {configuration word (bytes: reserved, alpha, colour, mode), capacity in bytes} of one area.
struct gblend_cfg_t {
  uint32_t word, capacity;
};
// The draw's descriptor: a text object is measured in the font of `font` (its height), a bitmap
// object is taken from layout `font`; `fixed` draws exactly width x height.
struct gblend_desc_t {
  uint32_t object, font, width, height, fixed;
};
struct gblend_draw_t {
  const gblend_desc_t* desc;
  uint32_t* planes;  // out: luma, chroma, alpha (physical addresses)
  uint32_t* size;    // out: padded width, height
};

// 0xB5000026: the pool made at least (size + areas x 192 + 223) & ~31 bytes; 0 or -1.
int32_t gobj_gblend_buf_alloc(uint32_t size);
// 0xB5000025: configures `count` areas; -1 when the major planes find no room.
int32_t gblend_config(uint32_t count, const gblend_cfg_t* configs);
// 0xB5000027: draws one object into the area's free plane set; 0 or -1 (nothing drawn).
int32_t gblend_draw(uint32_t area, const gblend_draw_t* d);
// The padded size of an object: a multiple of 32, a width of 32 or less made 64.
uint32_t gblend_pad_width(uint32_t w);
uint32_t gblend_pad_height(uint32_t h);
// The 2 x 2 chroma reduction of one component (a b on the top row, c d below).
uint8_t gblend_reduce(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
// Two-dimensional copy: `w` x `h` bytes from a packed source into a destination of pitch `pitch`.
void gblend_copy_2d(const uint8_t* src, uint32_t w, uint32_t h, uint8_t* dst, uint32_t pitch);
const gb_area_t* gblend_area(uint32_t area);
// Forgets the pool and the areas (the graphics module's start-up: the memory is the new boot's).
void gblend_reset();
