// The motion comparison (level 3, mean 120: a difference of 21 is motion, 20 is not), the GPS
// line of the recording stamp by fix, limit and preferences, and preference texts read no
// further than their field.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "apps/app_stamp.h"
#include "ktest.h"
#include "vireo/app_md.h"
#include "vireo/app_pref.h"

namespace {

TEST(Motion, LevelThreeAtMeanOneHundredTwenty) {
  uint16_t prev[MD_ENTRIES], cur[MD_ENTRIES];
  for (auto& v : prev) v = 120;
  for (int d : {20, 21}) {
    for (auto& v : cur) v = static_cast<uint16_t>(120 + d);
    EXPECT_EQ(md_compare(prev, cur, 3), d == 21 ? 1 : 0) << d;
  }
}

// A scripted scene through the task's step: still, a jump of the statistics (one post at once),
// more change inside the five-frame hold (one post at its end), then still again; armed but not
// yet running, or reset, nothing is posted.
TEST(Motion, OnePostAtOnceAndOneAtTheEndOfAHoldWithMotion) {
  const auto frame = [](int v) {
    std::vector<uint16_t> f(MD_ENTRIES, static_cast<uint16_t>(v));
    return f;
  };
  const int scene[] = {120, 120, 150, 190, 190, 190, 190, 190, 190, 190, 190, 190};
  std::vector<int> running, armed;
  ktest::run([&] {
    for (uint32_t state : {1u, 2u}) {
      md_task_reset();
      md_ctrl = {};
      md_ctrl.md_state = state;
      md_level = 3;
      for (int v : scene) (state == 1 ? running : armed).push_back(md_frame(frame(v).data()));
    }
  });
  EXPECT_EQ(running, (std::vector<int>{0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(armed, std::vector<int>(std::size(scene), 0));
}

struct Fix {
  bool valid;
  int speed;
  const char* lat;
  const char* lon;
};
Fix fix;
int fvalid() { return fix.valid; }
int fspeed() { return fix.speed; }
int flat(char* b) { return std::strcpy(b, fix.lat), 0; }
int flon(char* b) { return std::strcpy(b, fix.lon), 0; }

TEST(StampGpsLine, ByFixLimitAndPreferences) {
  app_stamp_hooks.fix_valid = fvalid;
  app_stamp_hooks.speed_kmh = fspeed;
  app_stamp_hooks.lat_text = flat;
  app_stamp_hooks.lon_text = flon;
  struct row {
    Fix f;
    const char* limit;
    uint8_t coord, speed;
    std::string want;
  } rows[] = {
      {{false, 50, "N22.500000", "E14.000000"}, "80", 0, 0, std::string(34, ' ')},
      {{true, 150, "N22.500000", "E14.000000"}, "0", 0, 0, "N22.500000 E14.000000 150KmH"},
      {{true, 81, "N22.500000", "E14.000000"}, "80", 0, 0, "       N22.500000 E14.000000"},
      {{true, 10, "N22.500000", "E14.000000"}, "-1", 0, 0, "       N22.500000 E14.000000"},
      {{true, 50, "N22.500000", "E14.000000"}, "80", 1, 0, "                         50KmH"},
      {{true, 50, "N22.500000", "E14.000000"}, "80", 0, 1, "       N22.500000 E14.000000"},
      {{true, 50, "N22.500000", "E14.000000"}, "80", 1, 1, std::string(30, ' ')},
      {{true, 50, "N22.5000000", "E14.000000"}, "80", 0, 0, "N22.5000000 E14.000000  50KmH"},
      {{true, 50, "N122.5000000", "E14.000000"}, "80", 0, 0, std::string(34, ' ')},
  };
  std::string got[std::size(rows)];
  ktest::run([&] {
  for (size_t i = 0; i < std::size(rows); ++i) {
    const row& r = rows[i];
    fix = r.f;
    std::memset(&user_pref.b[0xB8], 0, 5);
    std::memcpy(&user_pref.b[0xB8], r.limit, std::strlen(r.limit));
    user_pref.set8(0xBD, r.coord);
    user_pref.set8(0xBE, r.speed);
    char line[40];
    app_stamp_gps_line(line);
    got[i] = line;
  }
  });
  for (size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(got[i], rows[i].want) << rows[i].limit << " " << rows[i].f.lat;
}

TEST(StampPrefText, AFieldWithoutTerminatorIsReadToItsSize) {
  std::memset(&user_pref.b[0xA6], 'A', 12);
  user_pref.set8(0xB2, 'Z');  // the byte after the field
  char out[16];
  app_stamp_pref_text(0xA6, 12, out);
  EXPECT_EQ(std::string(out), std::string(12, 'A'));
}

}  // namespace
