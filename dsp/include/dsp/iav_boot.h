// The DSP interface's start-up, the DSP's memory layout and init data, its boot, the switches
// between ENCODE_MODE and DECODE_MODE, the hang check, suspend, resume, stop and restart.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel.h"

// The thirteen words the DSP reads when it is released. Pointers are DSP addresses.
struct dsp_init_data_t {
  uint32_t default_binary_data_ptr;
  uint32_t cmd_data_ptr;
  uint32_t cmd_data_size;
  uint32_t result_queue_ptr;
  uint32_t result_queue_size;
  uint32_t vin_shadow_registers_ptr;
  uint32_t vout_set_ptr;
  uint32_t operation_mode;
  uint32_t default_config_ptr;
  uint32_t default_config_size;
  uint32_t DSP_buf_ptr;
  uint32_t DSP_buf_size;
  uint32_t enable_512mb;
};
static_assert(sizeof(dsp_init_data_t) == 13 * 4);
static_assert(offsetof(dsp_init_data_t, operation_mode) == 28);
inline constexpr uint32_t DSP_INIT_DATA_ADDR = 0xc00f0000u;

struct iav_dsp_mem_t {
  uint32_t code_base;
  uint32_t memd_base;
  uint32_t default_binary;
  uint32_t vin_shadow;
  uint32_t default_image_y;
  uint32_t default_image_uv;
  uint32_t dsp_buf;
  uint32_t dsp_buf_size;
};

struct iav_boot_rec_t {
  uint8_t saved_mode;
  uint16_t msg_size;
  int16_t mode_flg;
  uint8_t building;  // the default configuration is being built
  uint32_t dram_dsp_base;
  uint8_t default_area_exists;
  uint8_t booted;
  uint16_t ucode_major;
  uint32_t vout_area;  // ARM address
  // The areas taken at the first boot, kept for restarts (ARM addresses).
  uint32_t cmd_area;
  uint32_t result_queue;
  uint32_t default_area;
};

// Start-up (main task, gated by "iav"): 0xc3500000, 0x4b00000, 0x2000000 on this board.
void iav_init(uint32_t dsp_buf, uint32_t region_size, uint32_t pool_size);
int iav_set_dsp_mem_layout(uint32_t dsp_buf, uint32_t region_size);
int iav_set_dram_dsp_base(uint32_t code_base, uint32_t memd_base);
int iav_default_cmd_config(int on);
int iav_boot_dsp(uint32_t mode);
int iav_change_dsp_mode(uint32_t mode);
int iav_check_dsp_hang();
int iav_suspend_dsp();
int iav_resume_dsp();
void iav_dsp_stop_reset();
void iav_dsp_restart();
void iav_dsp_hw_reset();
void iav_get_system_type(uint8_t out[2]);
uint32_t iav_get_chip_id();
uint32_t iav_get_vin_shadow_word1();
uint32_t iav_get_default_config_area();
int iav_reset_idsp();

const iav_dsp_mem_t* iav_dsp_mem_get();
const iav_boot_rec_t* iav_boot_rec_get();
const dsp_init_data_t* iav_init_data_get();
// How long the boot waits for the DSP's idle state, and a mode switch for the new mode.
inline constexpr TMO IAV_BOOT_IDLE_TMO = 2000;
inline constexpr TMO IAV_SWITCH_TMO = 5000;

// ---- the operation API's calls that boot, switch and hang check use ----
struct iav_video_encode_info_t {
  uint8_t timer_scaler;
  uint8_t no_wait;
};
int dsp_chip_select();
int set_video_encode_info(const iav_video_encode_info_t* rec);
struct iav_encode_stop_rec;
int dsp_stop_video_encode(const iav_encode_stop_rec* recs, int count);
