// The ADV7403 video decoder behind the AV-in jack (I2C bus 0, 0x42 to write, 0x43 to read),
// reached through the YUV decoder registry (vdev.h) as "ADV7403". Format codes are the decoder's
// numbering: 1 1080i60, 2 720p60, 3 480p, 4 480i, 15 525-line analog, 17 1080i50, 18 720p50,
// 19 576p, 20 576i, 31 625-line analog.
#pragma once
#include <cstdint>

inline constexpr unsigned ADV7403_INFO_ENTRIES = 32;
inline constexpr uint32_t ADV7403_LOCK_COMPONENT = 1u << 0, ADV7403_LOCK_ANALOG = 1u << 1;

// One entry of the video information table, by format code.
#pragma pack(push, 1)
struct adv7403_info {
  uint8_t kind;  // 1 component, 2 analog
  uint8_t b1;
  uint8_t scan;  // 1 interlaced, 2 progressive
  uint8_t rate;  // 0 29.97 frames, 1 59.94, else the exact rate
  uint8_t b4;
  uint8_t pad;
  uint16_t htotal, vtotal, x, y, w, h, last;
};
#pragma pack(pop)
static_assert(sizeof(adv7403_info) == 20);

int adv7403_init();
int adv7403_set_format(uint32_t code, uint32_t input);
int adv7403_get_info(void* out);
// 0 with the code, -2 nothing identified, 0x80 before the first format set-up or when the
// decoder could not be measured (bus failure, measurements never valid).
int adv7403_detect_std(uint8_t* out);
int adv7403_get_lock();
int adv7403_register();

// The measurement arithmetic: the decoder's block length in 27 MHz clocks, the identification
// table's code (0xFF for none) and the frame-rate count.
uint16_t adv7403_block_length_27mhz(uint16_t raw);
int adv7403_identify(uint16_t block_length, uint16_t lines_per_field, uint16_t vsync_lines);
unsigned adv7403_frame_count(uint16_t raw);
