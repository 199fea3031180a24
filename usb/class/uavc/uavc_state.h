// The video class's control state record, which the class's core resets and the entities'
// handlers read and write.
#pragma once
#include <cstdint>

namespace uavc {

// The control state record; every field a single word, byte or record written whole.
struct uavc_ctrl_state {
  uint32_t fw_version[9];
  uint32_t sensor_serial[11];
  uint32_t xu9_value, xu10_value;
  uint32_t frame_rate;
  uint8_t enc_format, h264_size, enc_size, enc_variant;
  uint32_t bitrate_rec[3];
  uint32_t xu19_rec[4];
  uint32_t vin_device;
  uint32_t xu25_words[4];
  uint8_t xu29_flag, ain_device, ain_channel, ain_gain, ain_volume;
  struct {
    uint32_t first;
    uint8_t third;
    uint32_t second;
  } xu37_rec;
  uint32_t xu36_value, aout_volume, audio_off;
  int32_t brightness, contrast, hue, saturation, sharpness, wb_shift;
  uint8_t xu70_value;
  uint32_t img_param, xu50_value;
  uint32_t xu51_rec[3], xu47_rec[4];
  struct {
    uint32_t first;
    uint8_t b[2];
    uint32_t w[3];
  } xu65_rec;
  uint32_t agc, xu28_value, xu69_value, xu72_value, xu73_value;
  uint32_t aaa_enable[4];
  struct {
    uint8_t b[4];
    uint16_t w[4];
  } cfa_filter;
  uint32_t xu74_rec[4];
  uint8_t gamma_curve[1540];
  uint32_t xu33_value, xu81_values[2];
  struct {
    uint32_t command;
    uint8_t arg;
    uint32_t ready;
    int32_t status;
    uint16_t v16[2];
    uint32_t v32[3];
    uint8_t byte;
    int16_t s16;
  } xu75_area;
  struct {
    uint32_t value;
    int32_t status;
    uint8_t byte;
    int16_t s16;
    uint32_t w[2];
  } xu61_rec;
  uint32_t mjpeg_quality;
  uint8_t stream_mode;
  uint32_t osd_value, booted_pri;
  uint8_t video_system, app_command;
  uint32_t time_rec[6];
  struct {
    uint32_t a;
    uint8_t b[6];
    uint32_t c, d;
  } xu66_rec;
  uint32_t reset_time[2];
  uint32_t pending_value;
  uint32_t diag_rec[8];
  uint32_t dev_status;
  uint32_t video_off;
};

uavc_ctrl_state& state();

}  // namespace uavc
