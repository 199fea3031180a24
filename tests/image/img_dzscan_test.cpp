// The digital-zoom scan's card records: the status, table and error files read back only when
// their counts fit the file and a table, a running step found after a reset marked hung, and the
// listing of a table compiled by gcc against a declaration of the row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/le.h"
#include "host.h"
#include "image/img_dzscan.h"

namespace {

std::vector<uint8_t> status_file(uint16_t n, uint16_t c, size_t states) {
  std::vector<uint8_t> f(DZSCAN_STATUS_HEAD + states, 0);
  put_le16(f.data(), n);
  put_le16(f.data() + 2, c);
  for (size_t i = 0; i < states; ++i) f[DZSCAN_STATUS_HEAD + i] = static_cast<uint8_t>(i % 16);
  return f;
}

TEST(DzScanFiles, CountsMustFitTheFileAndATable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    int rc;
  };
  const Case cases[] = {
      {"whole", status_file(5, 2, 5), 0},
      {"fresh, every step", status_file(DZOOM_MAX_ROWS, 0, DZOOM_MAX_ROWS), 0},
      {"short of its states", status_file(5, 2, 3), -1},
      {"longer than its states", status_file(5, 2, 9), -1},
      {"more steps than a table", status_file(DZOOM_MAX_ROWS + 1, 0, DZOOM_MAX_ROWS + 1), -1},
      {"current step past the last", status_file(5, 6, 5), -1},
      {"no header", {0x05}, -1},
      {"empty", {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dzscan_status s{};
    EXPECT_EQ(dzscan_parse_status(c.file, &s), c.rc);
    if (c.rc == 0) {
      std::vector<uint8_t> back(DZSCAN_STATUS_MAX);
      back.resize(dzscan_format_status(s, back));
      EXPECT_EQ(back, c.file) << "written back as read";
    }
  }

  // The table file: exactly its rows.
  std::vector<dzoom_step_t> rows(DZOOM_MAX_ROWS);
  const std::vector<uint8_t> three(3 * sizeof(dzoom_step_t), 0x11);
  EXPECT_EQ(dzscan_parse_table(three, 3, rows), 0);
  EXPECT_EQ(rows[2].ratio, 0x1111);
  EXPECT_EQ(dzscan_parse_table({three.data(), three.size() - 1}, 3, rows), -1);
  EXPECT_EQ(dzscan_parse_table(three, 2, rows), -1);
  EXPECT_EQ(dzscan_parse_table(three, 3, std::span(rows).first(2)), -1);

  // The error file: a fresh one (n + 1 zero counts) and a whole one.
  dzscan_errors e{};
  EXPECT_EQ(dzscan_parse_errors(std::vector<uint8_t>(2 * 6, 0), 5, &e), 0);
  e.fr_error[3] = 7;
  e.drop[5] = 70000;
  std::vector<uint8_t> whole(DZSCAN_ERRORS_MAX);
  whole.resize(dzscan_format_errors(e, 5, whole));
  EXPECT_EQ(whole.size(), 6u * 6);
  dzscan_errors back{};
  ASSERT_EQ(dzscan_parse_errors(whole, 5, &back), 0);
  EXPECT_EQ(back.fr_error[3], 7);
  EXPECT_EQ(back.drop[5], 70000u);
  EXPECT_EQ(dzscan_parse_errors(whole, 4, &back), -1);
}

// A step found in a running state was reset in it: hung, and the scan goes on after it; passed,
// failed, hung or untested steps stay as they are.
TEST(DzScanFiles, ARunningStepFoundAfterAResetIsHung) {
  struct Case {
    uint8_t state, after;
    bool marked;
  };
  const Case cases[] = {
      {DZS_ZOOM, DZS_ZOOM_HANG, true},       {DZS_RECORD, DZS_RECORD_HANG, true},
      {DZS_VCAP, DZS_VCAP_HANG, true},       {DZS_STILL, DZS_STILL_HANG, true},
      {DZS_UNTESTED, DZS_UNTESTED, false},   {DZS_RECORD_PASS, DZS_RECORD_PASS, false},
      {DZS_ZOOM_FAIL, DZS_ZOOM_FAIL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.state});
    dzscan_status s{4, 2, {DZS_VCAP_PASS, DZS_RECORD_PASS, c.state, DZS_UNTESTED}};
    EXPECT_EQ(dzscan_resume(s), c.marked);
    EXPECT_EQ(s.state[2], c.after);
    EXPECT_EQ(s.c, c.marked ? 3 : 2);
  }
  dzscan_status done{2, 2, {DZS_VCAP_PASS, DZS_ZOOM}};
  EXPECT_FALSE(dzscan_resume(done)) << "a finished scan has no running step";
}

// The listing holds every value of the rows and their measured errors, and gcc takes it as C
// against a declaration of the row.
TEST(DzScanFiles, TheListingCompilesAndHoldsTheTable) {
  std::vector<dzoom_step_t> rows(3);
  for (uint16_t i = 0; i < rows.size(); ++i)
    rows[i] = dzoom_step_t{static_cast<uint16_t>(1000 + 25 * i),
                           1920,
                           1080,
                           0,
                           4,
                           1,
                           0,
                           0,
                           1920,
                           1088,
                           2420,
                           1104,
                           0,
                           6,
                           static_cast<uint8_t>(1 + i)};
  dzscan_errors e{};
  e.fr_error[1] = 3;
  e.drop[2] = 12;
  std::vector<char> text(4096);
  const size_t n = dzscan_listing(rows, &e, text);
  const std::string listing(text.data(), n);
  EXPECT_NE(
      listing.find(
          "{\t1050,\t1920,\t1080,\t0,\t4,\t1,\t0,\t0,\t1920,\t1088,\t2420,\t1104,\t0,\t6,\t3},"
          " // fr_error, 0, drop_smp_num, 12\n"),
      std::string::npos)
      << listing;
  EXPECT_NE(listing.find("// fr_error, 3, drop_smp_num, 0"), std::string::npos);
  const hosttest::TempDir dir;
  const std::string decl =
      "typedef struct __attribute__((packed)) { unsigned short ratio, cap_w, cap_h, start_x, "
      "start_y; unsigned char bayer; unsigned short col_start, row_start, col_size, row_size, "
      "blank_h, blank_v; unsigned char binning, status, readout; } dzoom_step_t;\n"
      "#define CUSTOM_DZ_MAX_NUMSTEPS 2\n";
  const std::string source = decl + listing;
  ASSERT_TRUE(
      hosttest::write_file(dir / "table.c", std::vector<uint8_t>(source.begin(), source.end())));
  const hosttest::Cmd gcc =
      hosttest::run("gcc -fsyntax-only -Wall -Werror -x c " + dir / "table.c");
  EXPECT_EQ(gcc.rc, 0) << gcc.out << listing;

  // A buffer too small cuts the text and keeps it terminated.
  std::vector<char> small(40, 'x');
  EXPECT_EQ(dzscan_listing(rows, nullptr, small), 39u);
  EXPECT_EQ(small[39], 0);
}

}  // namespace
