// The preview YUV processor (up to four functions run on every encoded video frame) and the
// movie pipe's automatic JPEG quality.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr int PREVPROC_SLOTS = 4;

// What every function gets at each frame: the encode and preview pictures and the preview
// window size. The fields after them are the functions' own (zero from start-up).
struct preview_proc_info {
  uint32_t enc_y, enc_uv, enc_pitch;
  uint32_t prev_y, prev_uv, prev_pitch;
  uint32_t win_w, win_h;
  uint32_t user[8];
};
static_assert(offsetof(preview_proc_info, win_h) == 28);

// A registered function: a record whose first member is the function. The record stays its
// owner's; the processor keeps its address.
struct preview_proc_impl {
  void (*fn)(preview_proc_info* info);
};

// Start-up: the task "Preview YUV Processor" and its mutex; 0.
int32_t prevproc_init();
// The slot (0 to 3) of a registered function, or -1 (a null impl, or all four taken).
int32_t qova_preview_proc_register(const preview_proc_impl* impl);
// A slot's enable byte; -1 for a slot out of range or a slot with no function enabled.
int32_t prevproc_enable(uint32_t slot, uint32_t on);
void prevproc_set_window(uint32_t width, uint32_t height);
uint8_t prevproc_any_enabled();

// The AF statistics of the sensor image manager (0xB600087D): a tile count and per-tile values.
inline constexpr uint32_t REC_AF_TILES = 40;
struct rec_af_stats_t {
  uint32_t tiles;
  uint32_t value[REC_AF_TILES];
};
// The picture size the size model predicts for a detail value.
uint32_t jpeg_predicted_size(uint32_t detail);
// The quality of a size ratio (x 1024) in the table; the first below it, the last above it.
uint8_t jpeg_quality_for_ratio(uint32_t ratio, uint32_t count, const uint8_t* qualities,
                               const uint16_t* ratios);
uint8_t jpeg_quality_for_size(uint32_t detail, uint32_t count, const uint8_t* qualities,
                              const uint16_t* ratios, uint32_t target);
// The movie pipe's default quality callback; 0. Without statistics or input size the quality is
// the default 85.
int32_t rec_jpeg_auto_quality(uint16_t target, uint8_t* quality, uint8_t* count, uint8_t* table);
const uint8_t* rec_jpeg_auto_tables();
