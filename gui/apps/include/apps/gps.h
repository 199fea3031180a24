// The GPS receiver of the UP500 kind on UART 0 at 9600 baud: the receive callback assembles
// lines, the task "GPS_UP500 Controller" checks and parses NMEA 0183 sentences into the fix
// record, and the 1-second timer callback sets the clock from a fresh fix (GPS time plus the time
// zone) and shows the GPS icon. A fix is dropped after GPS_FIX_MAX_AGE seconds without an
// accepted $GPRMC.
#pragma once
#include <cstdint>

struct time_tm;

struct gps_fix_t {
  int32_t valid;
  int32_t rmc_seen;
  int32_t satellites;
  int32_t lat_deg;
  int32_t lat_frac;  // millionths of a degree
  int32_t lon_deg;
  int32_t lon_frac;
  float speed;  // km/h
  float hdop;
  int32_t fix_age;  // seconds since the last accepted fix
  int32_t log_handle;
  int32_t tick_count;
  char course[8];
  char date[12];  // ddmmyy
  char time[12];  // hhmmss.sss, UTC
  char lat[12];   // ddmm.mmmm
  char lon[12];   // dddmm.mmmm
  char altitude[12];
  char lat_ns;
  char lon_ew;
};
extern gps_fix_t gps_fix;

inline constexpr int32_t GPS_FIX_MAX_AGE = 3;
inline constexpr unsigned GPS_LINE_SIZE = 512;
// The GPS icon of the recorders' layout.
inline constexpr uint32_t GPS_OBJ_ICON = 0x1AD;
// Preference bytes: the time zone in whole hours (signed) and the receiver on.
enum : uint16_t { PREF_GPS_TIME_ZONE = 0xB6, PREF_GPS_ON = 0xB7 };

void gps_up500_init();
void up500_start();
void up500_stop();
// One received character (the UART's receive callback).
void gps_rx_callback(uint32_t byte);

// Results of one sentence.
enum : int {
  GPS_NMEA_USED = 0,
  GPS_NMEA_IGNORED = 1,      // a sentence this receiver does not use, or one needing a fix
  GPS_NMEA_NOT_NMEA = -1,    // no '$' at the start
  GPS_NMEA_CHECKSUM = -2,    // no, short or wrong checksum
  GPS_NMEA_BAD_FIELDS = -3,  // a field missing or out of its range
};
int gps_nmea_parse(const char* line);
// The receiver's state back to its start (tests and the start).
void gps_fix_reset();

int gps_fix_valid();
// Local time "%04d-%02d-%02d %02d:%02d:%02d": 0, -1 without a buffer.
int gps_time_text(char* buf);
int gps_lat_text(char* buf);
int gps_lon_text(char* buf);
int gps_speed_kmh();
int gps_course_deg();
// GPS date and time plus the time zone, normalised (month 0 to 11); -1 when either text is empty.
int gps_local_time(time_tm* out);
// Fixes a broken-down time whose hour left 0..23 (month 1 to 12 here) and clamps bad fields.
void gps_time_normalise(int* year, int* month, int* day, int* hour, int* minute, int* second);
int gps_set_clock();
void gps_timer_tick(int32_t reason);
