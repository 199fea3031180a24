// VIO (application 3): the video input and output lists and what the choice leaves.
#pragma once
#include <cstdint>

struct vio_status_t {
  uint8_t vio_focus;  // 1 the input list, 2 the output list
  uint8_t vio_chosen;  // bits of the lists confirmed; 0xF once both are
  uint8_t vio_configured;
  uint8_t vin_type;  // 0 sensor, 1 YUV
  uint8_t component_plugin_flag, lcd_out_flag;
  uint8_t vio_prev_vout_dev;
  uint8_t vout_sel;
  uint32_t sensor_code;
  uint32_t mode_table[10];  // the input modes: 0 to 5 the sensor's, 9 the YUV mode
};
extern vio_status_t vio_status;

// The mode-table entry the "Sensor" choice takes for a resolution code and sensor code (-1 keeps
// the mode); a resolution the sensor cannot give becomes 8 in `*res`.
int vio_mode_entry(uint32_t* res, uint32_t sensor);
