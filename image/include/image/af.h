// The contrast auto-focus engines and the AF block they exchange with the 3A run: the engine for
// lens ids 64..127 (`af_engine_hi`) and the choice of engine by lens id. The board's fixed lens
// (0x80) has no engine.
#pragma once
#include <cstdint>

#include "image/img_types.h"
#include "image/lens.h"

enum af_engine : uint8_t { AF_ENGINE_NONE = 0, AF_ENGINE_HI = 1, AF_ENGINE_LO = 2 };
af_engine af_engine_for(uint8_t lens_id);

// What the 3A run hands an engine each statistics frame and what it reads back.
struct af_block {
  aaa_tile_cfg tile;                       // the AF tile layout
  aaa_af_tile_stat stat[AAA_AF_TILES];     // luma, FV1, FV2 per tile
  uint8_t fresh;                           // the statistics are a new frame's
  uint8_t mode, mode_request;              // image modes
  uint16_t zoom_pos;
  lens_focus_status focus;
  lens_zoom_status zoom;
  uint16_t frame_rate;
  uint8_t range;                           // the single search's range byte
  int32_t focus_target;
  uint16_t focus_speed;
  int32_t zoom_target;
  uint16_t zoom_speed;
  uint8_t zoom_move;
  uint8_t busy, ready, in_focus;
  uint8_t result;                          // 1 peak, 2 none
};

// One frame of the engine with the image modes given: the AF block filled from the newest
// statistics and the lens, the engine run, its focus target sent to the lens.
int af_frame(uint8_t mode, uint8_t mode_request);
// The AF block of the last frame the 3A run handed an engine.
const af_block& img_af_block();

// ---- af_engine_hi ----
int afh_init();
int afh_run(af_block* b);
// The fall threshold (1/1024 of the maximum) and the step for the maximum focus value of a search.
uint32_t afh_threshold(uint32_t fv_max);
uint32_t afh_step_size(uint32_t fv_max, uint32_t base);
// The frame's focus value over the tiles of the current scan mode.
uint32_t afh_focus_value(const af_block& b);
// The engine's state byte and its continuous (0) or single (1) search.
uint8_t afh_state();
uint8_t afh_single();
