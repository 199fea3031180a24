// The gyro of the board and its calibration: the zero-rate output and noise of both axes at rest,
// the sensitivity of the axis a shaker moves, into the 8-word record the stabiliser's parameter
// set-up checks at start.
#pragma once
#include <cstdint>
#include <span>

// The board's gyro information (0x18 bytes, read by offset): configuration word (bits 8..10 the
// X axis's ADC channel, 12..14 the Y axis's), type (0xFF: no gyro), the limits of the checks.
inline constexpr uint32_t GYRO_INFO_SIZE = 0x18;
namespace gyro_at {
inline constexpr uint32_t CONFIG = 0, TYPE = 2, SENSE_MAX = 7, SENSE_MIN = 8, SCALE_NUM = 9,
                          SCALE_DEN = 10, ZERO_HIGH = 0xC, ZERO_LOW = 0xE, NOISE = 0x10,
                          REF_RATE = 0x14;
}
struct gyro_info {
  uint8_t b[GYRO_INFO_SIZE];
};
inline constexpr uint8_t GYRO_TYPE_NONE = 0xFF;
int gyro_get_info(gyro_info* out);
// A board that carries a gyro installs its record at bring-up (this board's names none).
void gyro_set_info(const gyro_info& info);

// The calibration area (32-bit words by byte offset): count 6, means, deviations, sensitivities
// X and Y, checksum; the axis the shaker moved at 48; the inputs (duration in s, shaker
// frequency in Hz, amplitude in 1/100) at size / 4 - 12, - 8, - 4.
namespace gyro_cal_at {
inline constexpr uint32_t COUNT = 0, MEAN_X = 4, MEAN_Y = 8, STD_X = 12, STD_Y = 16,
                          SENSE_X = 20, SENSE_Y = 24, SUM = 28, AXIS = 48;
}
inline constexpr uint32_t GYRO_CAL_SIZE = 0x100;

struct gyro_cal_req {
  uint16_t size;  // of the area
  uint8_t* data;
};

inline constexpr int GYRO_CAL_NG = 0xFF;
// 0xB60008D3: kinds 0 (shaker) and 1 (at rest) sample the ADC; other kinds -1.
int img_gyro_calibrate(uint8_t kind, const gyro_cal_req* req);
// 0 when the result passed its limits, GYRO_CAL_NG when not, -1 without a request.
int gyro_calibrate(const gyro_cal_req* req, uint8_t kind);
// The measurement over samples already taken (`period` ms apart), into the area: what the two
// entries above do once the ADC has given its samples.
int gyro_measure(const gyro_info& gi, std::span<const uint16_t> x, std::span<const uint16_t> y,
                 uint32_t period, const gyro_cal_req& req, uint8_t kind);
