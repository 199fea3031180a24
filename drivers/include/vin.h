// The video-input block (VIN_BASE): the sensor interface whose pixels the DSP reads.
#pragma once
#include <array>
#include <cstdint>

// The control register's configuration: twelve bytes, each a bit (or field) of the register.
using vin_cfg = std::array<uint8_t, 12>;

struct vin_master_sync {
  uint8_t b0, b1;
  uint16_t count, width;
};

inline constexpr uint32_t VIN_CTRL_RESET = 1u << 31, VIN_CTRL_READY = 1u << 30,
                          VIN_CTRL_RESTART = 1u << 10, VIN_CTRL_ENABLE = 1u << 7;
inline constexpr unsigned VIN_RESET_POLLS = 2000;
// Bit 6 of the status register +0x008: the field id of the field coming in.
inline constexpr uint32_t VIN_STATUS = 0x008, VIN_STATUS_FID = 1u << 6;

// Returns the polls left when the block became ready (0: it never did).
uint32_t vin_reset();
int vin_config(const vin_cfg& cfg);
// The control word whole, for sources whose fields the configuration bytes do not cover.
int vin_set_control(uint32_t word);
uint32_t vin_cfg_word(const vin_cfg& cfg);
int vin_set_window(uint32_t x_start, uint32_t y_start, uint32_t x_end, uint32_t y_end);
int vin_get_window(uint32_t* x_start, uint32_t* y_start, uint32_t* x_end, uint32_t* y_end);
int vin_enable();
int vin_disable();
int vin_restart();
// Output 0 is register 0x01C, output 1 0x020.
int vin_set_master_sync(unsigned output, const vin_master_sync& ms);
int vin_set_black_level(int16_t a, int16_t b, int16_t c, int16_t d);
int vin_get_black_level(int16_t* a, int16_t* b, int16_t* c, int16_t* d);
int vin_set_reg28(uint32_t ignored, uint32_t value);
// The size registers 0x00C to 0x018.
// Registers 0x024, 0x034 and 0x038, written together from one record.
struct vin_reg24_rec {
  uint32_t r24, r34, r38;
};
int vin_set_reg24_34_38(const vin_reg24_rec& rec);
// The block's four read-only words at 0x03C to 0x048.
int vin_read_info_words(uint32_t out[4]);
int vin_set_size_c(uint32_t a, uint32_t b);
int vin_set_size_10(uint32_t a, uint32_t b);
int vin_set_size_14(uint32_t a, uint32_t b);
int vin_set_size_18(uint32_t a, uint32_t b);
