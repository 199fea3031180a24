// The G-sensor: a LIS3DH accelerometer on I2C bus 0 sampled every 100 ms by the task
// "GSensor detect", which posts HMSG_USER_SHAKE_BUTTON when an axis changes by more than its
// threshold between samples and, while recording, writes every sample (and once a second the GPS
// fix) into a text log per movie: "D:\DCIM\INFO\" + the movie's short name with "dat".
#pragma once
#include <array>
#include <cstdint>

#include "hmi.h"

// The accelerometer's bus and addresses (one byte per transfer).
inline constexpr int LIS3DH_IDC = 0;
// 7-bit address, 8-bit register index, byte data.
inline constexpr int LIS3DH_PROTOCOL = 2;
inline constexpr uint32_t LIS3DH_WR = 0x32, LIS3DH_RD = 0x33;
enum : uint8_t {
  LIS3DH_CTRL_REG1 = 0x20,
  LIS3DH_CTRL_REG4 = 0x23,
  LIS3DH_STATUS_REG = 0x27,
  LIS3DH_OUT_X_L = 0x28,
};
// STATUS_REG: a new sample on all three axes.
inline constexpr uint8_t LIS3DH_ZYXDA = 0x08;

// Preference bytes of the sensitivity levels (0 off, 1 to 10 ever finer).
enum : uint16_t { PREF_GSENSOR_X = 0x94, PREF_GSENSOR_Y = 0x95, PREF_GSENSOR_Z = 0x96 };
inline constexpr int GSENSOR_LEVELS = 11;
// Thresholds in mg by level, one table per axis.
inline constexpr std::array<int32_t, GSENSOR_LEVELS> GSENSOR_THRESHOLD_MG = {
    0, 800, 700, 600, 500, 400, 300, 200, 100, 50, 25};
inline constexpr std::array<std::array<int32_t, GSENSOR_LEVELS>, 3> gsensor_thresholds = {
    GSENSOR_THRESHOLD_MG, GSENSOR_THRESHOLD_MG, GSENSOR_THRESHOLD_MG};

inline constexpr int32_t GSENSOR_NO_REFERENCE = 6000;
inline constexpr int32_t GSENSOR_HOLD_OFF = 50;  // samples (5 s) after a shock
inline constexpr unsigned GSENSOR_LOG_SIZE = 4096;
inline constexpr unsigned GSENSOR_LOG_ROOM = 3968;  // a sample is added below this fill

struct gsensor_detect_t {
  uint8_t detect_on;
  uint8_t log_on;
  int32_t hold_off;
  int32_t log_count;    // 0..9: the tenth sample carries the GPS line
  uint8_t flush_period;  // s: 2 after a log start, 1 after the first flush
  int32_t reinit;
  std::array<int32_t, 3> reference;  // X, Y, Z in mg
};
const gsensor_detect_t& gsensor_detect_state();

// Creates the event flag and the task (once, at the driver start-up).
void gsensor_init();
// The detection and log records back to their start values (no sample, no log).
void gsensor_detect_reset();
// Hands gsensor_init to the board's user-interface start.
void gsensor_link();
void gsensor_detect_start();
void gsensor_detect_stop();
void gsensor_log_start();
void gsensor_log_stop();

void lis3dh_init();
// One sample in mg; 0, or -1 when a transfer failed or no new sample was ready (the outputs are
// then left as they were). A converted value outside +-2000 mg leaves its output as it was.
int lis3dh_read_xyz(int32_t* x, int32_t* y, int32_t* z);
// A 12-bit left-justified output (low and high byte) in mg; false when outside +-2000 mg.
bool lis3dh_to_mg(uint8_t lo, uint8_t hi, int32_t* mg);

// The detection of one sample (X, Y, Z in mg) against the reference, as the task does it: 1 when
// a shock was posted.
int gsensor_check(const std::array<int32_t, 3>& xyz);
// Appends one sample to the log (Y, Z, X in mg), flushing first when due; -1 when a write failed.
int gsensor_log_sample(int32_t y, int32_t z, int32_t x, int with_gps);
// The log text waiting in the buffer (tests).
int gsensor_log_pending(char* out, unsigned size);
