// The GPS sentence parser and the fix record: one table of sentence runs with the fix each must
// leave, cross-checked by python3-nmea2 (coordinates, speed) and Python's datetime (local time
// with the zone across day, month, year and leap-day boundaries).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "apps/gps.h"
#include "drv_time.h"
#include "vireo/app_pref.h"

// A sentence with its checksum (the G-sensor's tests use it too).
std::string nmea(const std::string& body) {
  // The NMEA checksum is the XOR of the characters between the dollar sign and the asterisk, so
  // the body must be passed without either.
  unsigned sum = 0;
  // Going through unsigned char keeps the sum within eight bits. A negative char would set the
  // high bits and print more than two hex digits.
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  char hex[8];
  std::snprintf(hex, sizeof hex, "*%02X", sum);
  return "$" + body + hex;
}

namespace {

// The inner cast matters because tolower is undefined for negative values other than EOF.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const std::string RMC = "GPRMC,123519,A,2232.1234,N,11404.5678,E,022.4,084.4,230314,003.1,W";

// One row: the sentences are fed in order to a freshly reset fix, then the fix is compared. Fields
// left at their "not checked" value let a row state just what it is about.
struct Case {
  const char* name;
  std::vector<std::string> lines;
  int tz;
  // Results of the earlier sentences are overwritten, so a row with several lines judges them
  // through the fix they leave.
  int last;  // the last sentence's result
  // -1 means not checked.
  int valid;
  const char* lat;  // "" when not checked
  const char* lon;
  // In km/h; 0 means not checked, so a row cannot demand a speed of zero. The VTG rows expect 10
  // from 010.2.
  int speed;
  const char* when;  // local time text
  // 0 means not checked.
  int sats;
};

std::vector<Case> cases() {
  const std::string rmc = nmea(RMC);
  // Whether this checksum contains a letter decides its row's expectation: digits alone are
  // unchanged by lower() and must be accepted, while a lower-case letter must give a checksum
  // error.
  std::string lower_sum = nmea("GPRMC,010203,A,4807.0380,N,01131.0000,E,000.0,000.0,150614,,");
  // Coordinates are truncated, not rounded: 07.3600 minutes / 60 = 0.1226666..., expected as
  // E145.122666. Two-digit years are 20xx, so 130998 becomes 2098-09-13. The zone is added to UTC
  // with full carry: 20:30 on 28 February 2016 plus 8 hours is 04:30 on the 29th. Minutes of 60 or
  // more reject the sentence but leave the earlier fix valid.
  return {
      {"plain", {rmc}, 0, GPS_NMEA_USED, 1, "N22.535390", "E114.076130", 0, "2014-03-23 12:35:19", 0},
      {"wrong_checksum", {rmc.substr(0, rmc.size() - 1) + (rmc.back() == '0' ? "1" : "0")}, 0,
       GPS_NMEA_CHECKSUM, 0, "", "", 0, "", 0},
      {"lower_case_checksum", {lower_sum.substr(0, lower_sum.size() - 2) + lower(lower_sum.substr(lower_sum.size() - 2))},
       0, lower_sum.substr(lower_sum.size() - 2) == lower(lower_sum.substr(lower_sum.size() - 2))
              ? GPS_NMEA_USED
              : GPS_NMEA_CHECKSUM,
       -1, "", "", 0, "", 0},
      {"text_after_checksum", {rmc + " "}, 0, GPS_NMEA_CHECKSUM, 0, "", "", 0, "", 0},
      {"cut_line", {rmc.substr(0, 30)}, 0, GPS_NMEA_CHECKSUM, 0, "", "", 0, "", 0},
      {"not_a_sentence", {rmc.substr(1)}, 0, GPS_NMEA_NOT_NMEA, 0, "", "", 0, "", 0},
      {"status_v_then_others_ignored",
       {rmc, nmea("GPRMC,123520,V,2232.1234,N,11404.5678,E,022.4,084.4,230314,,"),
        nmea("GPGGA,123520,2232.1234,N,11404.5678,E,1,08,0.9,545.4,M,46.9,M,,"),
        nmea("GPVTG,054.7,T,,M,005.5,N,010.2,K"), nmea("GPGSV,3,1,11,03,03,111,00")},
       0, GPS_NMEA_IGNORED, 0, "", "", 0, "", 0},
      {"vtg_empty_magnetic", {rmc, nmea("GPVTG,054.7,T,,M,005.5,N,010.2,K")}, 0, GPS_NMEA_USED, 1,
       "", "", 10, "", 0},
      {"vtg_full", {rmc, nmea("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K")}, 0, GPS_NMEA_USED, 1, "",
       "", 10, "", 0},
      {"gsv_satellites", {rmc, nmea("GPGSV,3,1,11,03,03,111,00,04,15,270,00")}, 0, GPS_NMEA_USED,
       1, "", "", 0, "", 11},
      {"empty_course_keeps_date",
       {nmea("GPRMC,081836,A,3751.6500,S,14507.3600,E,000.0,,130998,011.3,E")}, 0, GPS_NMEA_USED,
       1, "S37.860833", "E145.122666", 0, "2098-09-13 08:18:36", 0},
      {"zero_longitude", {nmea("GPRMC,120000,A,5128.6000,N,00000.0000,E,0,0,010120,,")}, 0,
       GPS_NMEA_USED, 1, "N51.476666", "E0.000000", 0, "2020-01-01 12:00:00", 0},
      {"whole_degrees_and_equator", {nmea("GPRMC,120000,A,0000.0000,N,01300.0000,W,0,0,010120,,")},
       0, GPS_NMEA_USED, 1, "N0.000000", "W13.000000", 0, "", 0},
      {"minutes_out_of_range_keeps_fix", {rmc, nmea("GPRMC,123520,A,2260.0000,N,11404.5678,E,0,0,230314,,")},
       0, GPS_NMEA_BAD_FIELDS, 1, "N22.535390", "", 0, "2014-03-23 12:35:19", 0},
      {"leap_day_plus_8", {nmea("GPRMC,203000,A,2232.1234,N,11404.5678,E,0,0,280216,,")}, 8,
       GPS_NMEA_USED, 1, "", "", 0, "2016-02-29 04:30:00", 0},
      {"leap_day_end_plus_8", {nmea("GPRMC,203000,A,2232.1234,N,11404.5678,E,0,0,290216,,")}, 8,
       GPS_NMEA_USED, 1, "", "", 0, "2016-03-01 04:30:00", 0},
      {"new_year_minus_1", {nmea("GPRMC,003000,A,2232.1234,N,11404.5678,E,0,0,010114,,")}, -1,
       GPS_NMEA_USED, 1, "", "", 0, "2013-12-31 23:30:00", 0},
      {"new_year_eve_plus_8", {nmea("GPRMC,203000,A,2232.1234,N,11404.5678,E,0,0,311213,,")}, 8,
       GPS_NMEA_USED, 1, "", "", 0, "2014-01-01 04:30:00", 0},
  };
}

// GoogleTest finds this by argument-dependent lookup and shows the row's name in failures instead
// of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class NmeaTable : public testing::TestWithParam<Case> {};

TEST_P(NmeaTable, LeavesTheFix) {
  const Case& c = GetParam();
  // The fix and the preferences are globals, so without this a row would start from what the
  // previous one left.
  gps_fix_reset();
  // The zone is stored as a signed byte in an unsigned slot: -1 goes in as 0xFF.
  user_pref.set8(PREF_GPS_TIME_ZONE, static_cast<uint8_t>(static_cast<int8_t>(c.tz)));
  int r = 0;
  for (const std::string& l : c.lines) r = gps_nmea_parse(l.c_str());
  EXPECT_EQ(r, c.last);
  if (c.valid >= 0) {
    EXPECT_EQ(gps_fix_valid(), c.valid);
  }
  char buf[64];
  if (*c.lat) {
    gps_lat_text(buf);
    EXPECT_STREQ(buf, c.lat);
  }
  if (*c.lon) {
    gps_lon_text(buf);
    EXPECT_STREQ(buf, c.lon);
  }
  if (c.speed) {
    EXPECT_EQ(gps_speed_kmh(), c.speed);
  }
  if (*c.when) {
    gps_time_text(buf);
    EXPECT_STREQ(buf, c.when);
  }
  if (c.sats) {
    EXPECT_EQ(gps_fix.satellites, c.sats);
  }
}

// The row names become test names, so they must be unique and hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Sentences, NmeaTable, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& i) { return i.param.name; });

TEST(Nmea, PartsExamples) {
  gps_fix_reset();
  ASSERT_EQ(gps_nmea_parse(nmea(RMC).c_str()), GPS_NMEA_USED);
  EXPECT_EQ(gps_fix.lat_deg, 22);
  // The fraction is held in millionths of a degree.
  EXPECT_EQ(gps_fix.lat_frac, 535390);
  ASSERT_EQ(gps_nmea_parse(nmea("GPVTG,054.7,T,,M,005.5,N,010.2,K").c_str()), GPS_NMEA_USED);
  EXPECT_FLOAT_EQ(gps_fix.speed, 10.2f);
  // Still the 084.4 of the RMC: the 054.7 in the VTG did not replace it.
  EXPECT_EQ(gps_course_deg(), 84);
  // A wrong checksum changes nothing.
  const gps_fix_t before = gps_fix;
  // Apart from its checksum this sentence is well formed and has another place and date, so
  // accepting it would show up in the fix.
  std::string bad = nmea("GPRMC,000000,A,1000.0000,N,01000.0000,E,0,0,010101,,");
  // Picks a character that differs from the present last digit, whatever that digit is.
  bad.back() = bad.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(gps_nmea_parse(bad.c_str()), GPS_NMEA_CHECKSUM);
  EXPECT_EQ(std::memcmp(&before, &gps_fix, sizeof before), 0);
}

TEST(Nmea, NormaliseWrapsBothWays) {
  // Inputs first, then the expected date and hour. Minutes and seconds are checked for their upper
  // limit alone.
  struct N {
    int y, mo, d, h, mi, s;
    int wy, wmo, wd, wh;
  };
  // 2000 is a leap year and 2100 is not, so two hours before 1 March give 29 and 28 February. In
  // the last row nothing carries: month 13 and day 40 both become 1, and minute 61 leaves the hour
  // at 10.
  const N table[] = {
      {2013, 12, 31, 28, 30, 0, 2014, 1, 1, 4},  {2014, 1, 1, -1, 30, 0, 2013, 12, 31, 23},
      {2016, 2, 28, 25, 0, 0, 2016, 2, 29, 1},   {2015, 2, 28, 25, 0, 0, 2015, 3, 1, 1},
      {2000, 3, 1, -2, 0, 0, 2000, 2, 29, 22},   {1900 + 200, 3, 1, -2, 0, 0, 2100, 2, 28, 22},
      {2014, 13, 40, 10, 61, 70, 2014, 1, 1, 10},
  };
  for (const N& n : table) {
    // The function changes its arguments in place; working on copies keeps the row intact for the
    // failure messages.
    int y = n.y, mo = n.mo, d = n.d, h = n.h, mi = n.mi, s = n.s;
    gps_time_normalise(&y, &mo, &d, &h, &mi, &s);
    EXPECT_EQ(y, n.wy) << n.y << "-" << n.mo << "-" << n.d << " " << n.h;
    EXPECT_EQ(mo, n.wmo) << n.y << "-" << n.mo << "-" << n.d << " " << n.h;
    EXPECT_EQ(d, n.wd) << n.y << "-" << n.mo << "-" << n.d << " " << n.h;
    EXPECT_EQ(h, n.wh) << n.y << "-" << n.mo << "-" << n.d << " " << n.h;
    EXPECT_LE(mi, 59);
    EXPECT_LE(s, 59);
  }
}

// Every accepted $GPRMC of the table judged by python3-nmea2 and datetime: the coordinates in
// millionths (truncated) and the local time with the zone.
TEST(Nmea, AgreesWithPynmea2AndDatetime) {
  const std::string dir = testing::TempDir();
  const std::string in = dir + "/gps_cases.txt", script = dir + "/gps_judge.py",
                    out = dir + "/gps_judge.out";
  std::ofstream f(in);
  std::vector<std::string> mine;
  for (const Case& c : cases()) {
    if (c.valid != 1) continue;
    // Just the first sentence is judged, so the VTG and GSV rows count here through their RMC.
    const std::string& l = c.lines.front();
    gps_fix_reset();
    user_pref.set8(PREF_GPS_TIME_ZONE, static_cast<uint8_t>(static_cast<int8_t>(c.tz)));
    // Skipping must happen before both the file and the list are written: row i of the file has to
    // match mine[i].
    if (gps_nmea_parse(l.c_str()) != GPS_NMEA_USED) continue;
    char lat[32], lon[32], when[32];
    gps_lat_text(lat);
    gps_lon_text(lon);
    gps_time_text(when);
    f << c.tz << "\t" << l << "\n";
    mine.push_back(std::string(lat) + " " + lon + " " + when);
  }
  // Flushes the rows to disk before the script reads them.
  f.close();
  std::ofstream py(script);
  // check=True makes pynmea2 raise on a bad checksum. The fraction is rounded to a thousandth of a
  // millionth before the floor, so that a floating-point 535389.9999999 counts as 535390 and is
  // not cut to 535389. The hemisphere letter comes from the sentence, as t() is given absolute
  // values.
  py << "import sys, pynmea2, datetime, math\n"
        "for row in open(sys.argv[1]):\n"
        "    tz, line = row.rstrip('\\n').split('\\t')\n"
        "    m = pynmea2.parse(line, check=True)\n"
        "    def t(v, pos, neg):\n"
        "        d = int(v)\n"
        "        return '%s%d.%06d' % (pos if v >= 0 else neg, abs(d), math.floor(round((abs(v) - abs(d)) * 1e6, 3)))\n"
        "    lat = m.latitude if m.lat_dir == 'N' else m.latitude\n"
        "    lat_s = t(abs(m.latitude), m.lat_dir, m.lat_dir)\n"
        "    lon_s = t(abs(m.longitude), m.lon_dir, m.lon_dir)\n"
        "    when = datetime.datetime.combine(m.datestamp, m.timestamp.replace(tzinfo=None))\n"
        "    when += datetime.timedelta(hours=int(tz))\n"
        "    print(lat_s, lon_s, when.strftime('%Y-%m-%d %H:%M:%S'))\n";
  py.close();
  // An exception in the script, a missing pynmea2 included, gives a non-zero status and ends the
  // test here.
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " " + in + " > " + out).c_str()), 0);
  std::ifstream res(out);
  std::string line;
  size_t i = 0;
  while (std::getline(res, line)) {
    ASSERT_LT(i, mine.size());
    // pynmea2 reads two-digit years as 19xx/20xx by the usual pivot; the receiver's years are
    // all 20xx.
    std::string want = line, got = mine[i];
    // Cuts at the second space, leaving latitude and longitude, as in "N22.535390 E114.076130".
    EXPECT_EQ(got.substr(0, got.find(' ', got.find(' ') + 1)),
              want.substr(0, want.find(' ', want.find(' ') + 1)))
        << "sentence " << i;
    // The last 14 characters are month, day and time, "03-23 12:35:19", which leaves out the year:
    // for 98 Python gives 1998 and the receiver 2098.
    EXPECT_EQ(got.substr(got.size() - 14), want.substr(want.size() - 14)) << "sentence " << i;
    ++i;
  }
  // Catches a script that printed fewer rows than it was given, which the loop alone would pass.
  EXPECT_EQ(i, mine.size());
}

}  // namespace
