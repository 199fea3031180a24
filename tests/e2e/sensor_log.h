// The sensor log's position lines as the end-to-end tests read them.
#pragma once
#include <cstdio>
#include <string>

// "[G]\tYYYY-MM-DD HH:MM:SS\tNdd.dddddd\tEddd.dddddd\tkmh\tcourse": the date as YYYYMMDD, the
// time as seconds of the day.
struct GpsLogLine {
  int date = 0, secs = 0;
  char ns = 0, ew = 0;
  double lat = 0, lon = 0;
  int kmh = 0, course = 0;
};

inline bool parse_gps_log_line(const std::string& line, GpsLogLine* g) {
  int Y = 0, M = 0, D = 0, h = 0, mi = 0, s = 0;
  if (std::sscanf(line.c_str(), "[G]\t%d-%d-%d %d:%d:%d\t%c%lf\t%c%lf\t%d\t%d", &Y, &M, &D, &h,
                  &mi, &s, &g->ns, &g->lat, &g->ew, &g->lon, &g->kmh, &g->course) != 12)
    return false;
  g->date = Y * 10000 + M * 100 + D;
  g->secs = h * 3600 + mi * 60 + s;
  return true;
}
