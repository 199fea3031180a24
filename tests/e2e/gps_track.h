// A drive's GPS track as the end-to-end tests play it to the receiver.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host.h"

struct TrackPoint {
  double lat, lon, speed_ms;
};

// `n` points a second from 23:59:00 UTC on 31 December 2026, north-east at `speed_ms(i)`, as an
// NMEA log (dir/track.nmea, by gpsbabel from a GPX); the points, none when gpsbabel fails.
inline std::vector<TrackPoint> make_track(const hosttest::TempDir& dir, int n,
                                          double (*speed_ms)(int)) {
  std::vector<TrackPoint> track;
  std::string gpx =
      "<?xml version=\"1.0\"?>\n<gpx version=\"1.0\" creator=\"test\" "
      "xmlns=\"http://www.topografix.com/GPX/1/0\">\n<trk><trkseg>\n";
  for (int i = 0; i < n; ++i) {
    const TrackPoint p{22.5 + i * 0.0001, 114.0 + i * 0.00012, speed_ms(i)};
    track.push_back(p);
    // 23:59:00 on the last day of 2026 plus i seconds.
    const int t = 23 * 3600 + 59 * 60 + i;
    const bool next_day = t >= 24 * 3600;
    const int d = t % (24 * 3600);
    char when[40];
    std::snprintf(when, sizeof when, "%s%02d:%02d:%02dZ", next_day ? "2027-01-01T" : "2026-12-31T",
                  d / 3600, d / 60 % 60, d % 60);
    char row[256];
    std::snprintf(row, sizeof row,
                  "<trkpt lat=\"%.6f\" lon=\"%.6f\"><time>%s</time><course>45.0</course>"
                  "<fix>3d</fix><sat>8</sat><speed>%.3f</speed></trkpt>\n",
                  p.lat, p.lon, when, p.speed_ms);
    gpx += row;
  }
  gpx += "</trkseg></trk></gpx>\n";
  EXPECT_TRUE(
      hosttest::write_file(dir / "track.gpx", std::vector<uint8_t>(gpx.begin(), gpx.end())));
  const hosttest::Cmd babel =
      hosttest::run("gpsbabel -i gpx -f " + (dir / "track.gpx") + " -o nmea,gpvtg=1 -F " +
                    (dir / "track.nmea") + " 2>&1");
  EXPECT_EQ(babel.rc, 0) << babel.out;
  return babel.rc == 0 ? track : std::vector<TrackPoint>{};
}
