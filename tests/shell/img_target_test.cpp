// The "t" target "img" on the full image: the option table's answers and what each option
// changes in the sensor and the image pipeline; hostile words and files refused; the bad-pixel
// map written and read back (cmp), the face picture drawn and read by ffmpeg, the gyro log of
// scripted ADC channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "host.h"
#include "image/img_aaa.h"
#include "image/img_adj_file.h"
#include "image/img_exposure.h"
#include "image/img_face.h"
#include "image/img_filter.h"
#include "image/img_state.h"
#include "image/img_tables.h"
#include "image/img_test.h"
#include "judge.h"
#include "match.h"
#include "ov2710.h"
#include "powercut.h"
#include "shellrig.h"
#include "tools.h"

namespace imgshell {

using shelltest::Job;
using shelltest::Result;
using shelltest::Shell;

constexpr sim::ns_t MS = sim::NS_PER_MS;

struct Seen {
  int rc;
  std::string out;  // the job's output
  std::string tap;  // the core log meanwhile, without carriage returns
};

Seen img(Shell& sh, Job& job, const std::string& line, sim::ns_t settle = 100 * MS) {
  const size_t from = sh.board().log_tap().size();
  const Result r = shelltest::run(sh, job, line);
  sh.run_for(settle);
  std::string tap;
  for (char c : sh.board().log_tap().substr(from))
    if (c != '\r') tap += c;
  return {r.rc, r.out, tap};
}

bool has(const std::string& s, const std::string& what) {
  return s.find(what) != std::string::npos;
}

std::string volume() { return shelltest::mtools_volume(shelltest::card_image()); }

void mput(const std::string& host, const std::string& name) {
  fstest::must("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + volume() + " '" + host + "' '::" + name + "'");
}
std::string mget(const fstest::TempDir& dir, const std::string& name) {
  const std::string f = dir.file(name);
  fstest::must("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + volume() + " '::" + name + "' '" + f + "'");
  return f;
}
void write_host(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

struct Case {
  const char* line;
  int rc;
  const char* out;  // in the job's output ("" for nothing to look for)
  const char* tap;  // in the core log
};

void check(Shell& sh, Job& job, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Seen s = img(sh, job, c.line);
    EXPECT_EQ(s.rc, c.rc) << c.line << "\n" << s.out;
    EXPECT_TRUE(has(s.out, c.out)) << c.line << "\n" << s.out;
    EXPECT_TRUE(has(s.tap, c.tap)) << c.line << "\n" << s.tap;
  }
}

const char MAIN_HEAD[] = "Usage: t img [OPTION] VALUE...\nSupported options:\n\t-3a:        3A";
const char MAIN_TAIL[] =
    "\t-exif:      private exif info\nTry 't img [OPTION] --help' for more "
    "information.\n";

// The options answer with their texts; a wrong word gives the option's usage, an unknown option
// or none the option list, and the status is the dispatcher's.
TEST(ShellImg, OptionsAnswerAsTheirTableSays) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  ASSERT_TRUE(sh.on_task([] { sensor_init(1); }));
  Job job;
  check(
      sh, job,
      {
          {"t img", -1, MAIN_HEAD, ""},
          {"t img -xyz", -1, MAIN_TAIL, ""},
          {"t img -raw --help", 0, "Usage: t img -raw [mode] [num]:\tVideo/Still raw capture", ""},
          {"t img -raw 7 1", 0, "\tnum = 1~100, Capture numbers\n\n", ""},
          {"t img -exif", 0, "", "test_img_private_exif_info() not supported!!"},
          {"t img -agc range", 0, "the agc range is [0db ~ 36db]\n", ""},
          {"t img -agc 10", 0, "invalid input db value\nUsage: t img -agc:", ""},
          {"t img -agc x", 0, "invalid input db value\n", ""},
          {"t img -fagc 99999", 0, "invalid input index value\n", ""},
          {"t img -lcd 7", 0, "Usage: t img -lcd  [lcd_id]\nlcd_id = 0..2 \n", "Undefined LCD_ID!"},
          {"t img -bfd maybe", 0, "Usage: t img -bfd on   :", ""},
          {"t img -fr 1 x", 0, "invalid input value\nUsage: t img -fr [mode] [fr]", ""},
          {"t img -dzoom up", 0, "Usage: t img -dzoom info:", ""},
          {"t img -lens iot", 0, "", "function not support !"},
          {"t img -lens nosuch", 0, "\t\t\tcal:   Calibrate lens\t\t\n\n", ""},
          {"t img -lens cal 1 12", 0, "", ""},
          {"t img -eis mctf_info", 0, "", "$$$ mv_coh = 148\n$$$ lamda = 0xf"},
          // This board has no gyro and its sensor no stabiliser support: the switch does nothing.
          {"t img -eis on", 0, "", ""},
          {"t img -eis status", 0, "enable: 0\n", ""},
          {"t img -eis", 0, "Usage: t img -eis on|off:\tturn on|off eis\n", ""},
          {"t img -3a", 0, "         img -3a  [mode]   :\tenter 3A tuning mode\n", ""},
          {"t img -3a info", 0, "", "ae :"},
          {"t img -iq ae", 0, "", "img_iq_test: ae test not supported"},
          {"t img -bpc run v 0 10 50 4 30", 0, "       t img -bpc set2 [level]", ""},
          {"t img -bpc set v 6", 0, "Usage: t img -bpc [command] [param]...", ""},
          {"t img -aeb 6 1 2 3 4 5 6", 0, "num = 1..5 \n", ""},
          {"t img -aeb 3 32 0", 0, "num = 1..5 \n", ""},
          {"t img -aeb 2 a b", 0, "num = 1..5 \n", ""},
          {"t img -wb_cal 9", 0, "\tt img -wb_cal [v1] [v2] [v3] [v4]: White Balance Adjust", ""},
          {"t img -wb_cal 1 5", 0, "\tt img -wb_cal [v1]", ""},
          {"t img -wb_cal 2", 0, "", "Ref Ravg : 0\nRef Gavg : 1024\nRef Bavg : 0"},
          {"t img -flicker x", 0, "invalid input value\nUsage: t img -flicker [mode]", ""},
          {"t img -flicker 2", 0, "", "Wilson algo"},
          {"t img -face ldimg d:\\none.yuv", 0, "", "Can't read the file d:\\none.yuv"},
          {"t img -face", 0, "Usage: t img -face ldimg [file name]", ""},
          {"t img -f_tst 9", 0, "Usage: t img -f_tst [mode]:  Strobe Test\n", ""},
          {"t img -f_tst 0", 0, "", "Level : 0\nStatus : 0"},
          {"t img -f_tst 4", 0, "", "Charging, 1 Seconds!\nstrobe: no strobe answers"},
          {"t img -ae test", 0, "", " --- length : length * 128 ---"},
          {"t img -ae nosuch", 0, "         img -ae  [trick] [0|1] :\turn on/off AE trick\n", ""},
          {"t img -adj load x d:\\a.h", 0, "       t img -adj  load [mode] [path]", ""},
          {"t img -mem", 0, "", "@@_ 4.polling time: "},
      });
}

// What the options change: the AE bracketing record, the white-balance calibration table, the
// black level, the 3A switches, the digital effect and the continuous AF settings with their
// parameter from "cat.txt", as the image pipeline keeps them.
TEST(ShellImg, OptionsChangeThePipeline) {
  {
    fstest::TempDir dir;
    write_host(dir.file("cat.txt"), "key shmsg 123\n");
    mput(dir.file("cat.txt"), "cat.txt");
  }
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  img(sh, job, "t img -aeb 3 32 0 -32");
  img(sh, job, "t img -wb_cal 3", 2500 * MS);
  img(sh, job, "t img -blc 64");
  img(sh, job, "t img -3a off");
  img(sh, job, "t img -digitaleff 2");
  img(sh, job, "t img -af cst 1 2 3 4 1");
  aeb_cfg aeb{};
  uint16_t wb[12] = {};
  int16_t bl[4] = {};
  aaa_ctrl ctrl{};
  uint8_t effect = 0, cap[14] = {};
  ASSERT_TRUE(sh.on_task([&] {
    std::memcpy(cap, img_st.af_cap, sizeof cap);
    img_get_aeb(&aeb);
    std::memcpy(wb, img_st.awb_params, sizeof wb);
    img_get_black_level(bl);
    img_get_aaa_ctrl(&ctrl);
    effect = img_st.digital_effect;
  }));
  EXPECT_EQ(aeb.count, 3);
  EXPECT_EQ((std::vector<int>{aeb.step[0], aeb.step[1], aeb.step[2]}),
            (std::vector<int>{32, 0, -32}));
  for (uint16_t v : wb) EXPECT_EQ(v, 1024);
  EXPECT_EQ((std::vector<int>{bl, bl + 4}), (std::vector<int>{-64, -64, -64, -64}));
  EXPECT_EQ((std::vector<int>{ctrl.ae_enable, ctrl.awb_enable, ctrl.af_enable, ctrl.adj_enable}),
            (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(effect, 2);
  // Continuous AF: range, area and parameter, and the parameter "shmsg" (index 1) of "cat.txt".
  EXPECT_EQ((std::vector<int>{cap[1], cap[2], cap[4] | cap[5] << 8, cap[6] | cap[7] << 8}),
            (std::vector<int>{1, 2, 3, 123}));
  const Seen info = img(sh, job, "t img -3a info");
  EXPECT_TRUE(has(info.tap, "ae :off\nawb:off\naf :off\nadj:off")) << info.tap;
}

// The sensor's gain registers after "-agc 6" are the AGC table's row of 6 dB, after "-agcidx"
// that index's row; "-sht_cc" gives the exposure time of its shutter row.
TEST(ShellImg, SensorGainFollowsTheTable) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  ASSERT_TRUE(sh.on_task([] { sensor_init(1); }));
  Job job;
  img(sh, job, "t img -agc 6");
  const ov2710_agc_row& row = ov2710_agc_table[96 - 8 * 6 / 3];
  EXPECT_EQ(sh.board().ov2710.reg(0x350A), row.r350a & 0xFF);
  EXPECT_EQ(sh.board().ov2710.reg(0x350B), row.r350b & 0xFF);
  EXPECT_TRUE(has(img(sh, job, "t img -agc").out, "the current agc of sensor: 6db\n"));
  // The shutter row's exposure time, in whole lines of the sensor's read-out as written.
  img(sh, job, "t img -sht_cc 1100", 300 * MS);
  const sim::Ov2710& cam = sh.board().ov2710;
  const double line_ns = cam.hts() * sim::Ov2710::PCLK_NS;
  const double want_ns = ov2710_exposure_table[1100] / 512.0 * 1000.0;
  ASSERT_GT(line_ns, 0);
  EXPECT_NEAR(cam.exposure_lines() * line_ns, want_ns, 4 * line_ns);
  img(sh, job, "t img -agcidx 48");
  EXPECT_EQ(sh.board().ov2710.reg(0x350A), ov2710_agc_table[48].r350a & 0xFF);
  EXPECT_EQ(sh.board().ov2710.reg(0x350B), ov2710_agc_table[48].r350b & 0xFF);
}

// Hostile files: a tuning header one byte short, a picture of the wrong size, a "cat.txt" whose
// line runs past what the lookup reads; each refused, the bad-pixel map of another size too.
TEST(ShellImg, HostileFilesAreRefused) {
  fstest::TempDir dir;
  // A tuning header whose last needed number is its last byte: the smallest that loads, and the
  // same file one byte short.
  std::string header;
  {
    const std::vector<uint8_t> base(IMG_ADJ_TABLE_SIZE, 0);
    std::vector<uint8_t> out(IMG_ADJ_TABLE_SIZE);
    std::string text = "short adj_tbl[] = {\n10";
    for (int i = 1; i < 400 && img_adj_parse(text, base, out) != 0; ++i)
      text += (i % 21 == 0 ? ",\n" : ", ") + std::to_string(i % 10);
    ASSERT_EQ(img_adj_parse(text, base, out), 0);
    ASSERT_NE(img_adj_parse(text.substr(0, text.size() - 1), base, out), 0);
    header = text;
  }
  write_host(dir.file("full.h"), header);
  write_host(dir.file("short.h"), header.substr(0, header.size() - 1));
  mput(dir.file("full.h"), "full.h");
  write_host(dir.file("pic.yuv"), std::string(320 * 180 * 2 - 1, 'x'));
  write_host(dir.file("cat.txt"), "key shmsg " + std::string(4096, '7') + "\n");
  write_host(dir.file("map.bin"), std::string(17, 'm'));
  mput(dir.file("short.h"), "short.h");
  mput(dir.file("pic.yuv"), "pic.yuv");
  mput(dir.file("cat.txt"), "cat.txt");
  mput(dir.file("map.bin"), "map.bin");
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  const Seen adj = img(sh, job, "t img -adj load v d:\\short.h");
  EXPECT_TRUE(has(adj.out, "-adj: 'd:\\short.h' refused\n")) << adj.out;
  const Seen full = img(sh, job, "t img -adj load v d:\\full.h");
  EXPECT_EQ(full.out, "") << "the whole header loads";
  const Seen pic = img(sh, job, "t img -face ldimg d:\\pic.yuv");
  EXPECT_TRUE(has(pic.out, "d:\\pic.yuv is not a 320x180 picture\n")) << pic.out;
  EXPECT_FALSE(has(pic.tap, "Wrote Done"));
  uint8_t cap[14] = {};
  const Seen cst = img(sh, job, "t img -af cst 1 2 3 4 1");
  EXPECT_TRUE(has(cst.tap, "D:\\cat.txt: parameter '77777777...' refused")) << cst.tap;
  ASSERT_TRUE(sh.on_task([&] { std::memcpy(cap, img_st.af_cap, sizeof cap); }));
  EXPECT_EQ(cap[6] | cap[7] << 8, 0) << "no parameter from a line cut short";
  const Seen rd = img(sh, job, "t img -bpc rd s d:\\map.bin");
  EXPECT_TRUE(has(rd.tap, "Can't read the file d:\\map.bin")) << rd.tap;
  sh.unmount();
}

// The bad-pixel map of stills written to the card and read back is the same bytes (cmp); the
// face picture comes back with the detector's rectangles drawn into its luma, and ffmpeg reads
// it as a picture.
TEST(ShellImg, MapRoundTripAndFacePicture) {
  fstest::TempDir dir;
  {
    std::string yuv(320 * 180, '\x40');
    yuv += std::string(320 * 180, '\x80');
    write_host(dir.file("face.yuv"), yuv);
    mput(dir.file("face.yuv"), "face.yuv");
  }
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  img(sh, job, "t img -bpc set s 0 165");
  EXPECT_TRUE(has(img(sh, job, "t img -bpc wr s d:\\map1.bin").tap, "Wrote Done"));
  img(sh, job, "t img -bpc set s 0 0");
  EXPECT_TRUE(has(img(sh, job, "t img -bpc rd s d:\\map1.bin").tap, "Read Done"));
  EXPECT_TRUE(has(img(sh, job, "t img -bpc wr s d:\\map2.bin").tap, "Wrote Done"));
  // A detector of the test's own: one face at (40, 30), 64 x 48.
  static const face_detect_ops ops{nullptr, nullptr,
                                   [](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t faces) {
                                     auto* f = dram_at<img_test_face>(faces);
                                     f[0] = {40, 30, 64, 48};
                                     return uint32_t{1};
                                   }};
  ASSERT_TRUE(sh.on_task([&] { img_register_face_detect(&ops); }));
  const Seen face = img(sh, job, "t img -face ldimg d:\\face.yuv");
  EXPECT_TRUE(has(face.tap, "Read Done")) << face.tap;
  EXPECT_TRUE(has(face.tap, "\n\tDetect   1 face\n")) << face.tap;
  EXPECT_TRUE(has(face.tap, "Wrote Done")) << face.tap;
  sh.unmount();

  const std::string a = mget(dir, "map1.bin"), b = mget(dir, "map2.bin");
  EXPECT_EQ(fstest::run("cmp '" + a + "' '" + b + "'").rc, 0);
  EXPECT_GT(hosttest::read_file(a).size(), 0u);
  for (uint8_t v : hosttest::read_file(a)) ASSERT_EQ(v, 165);
  // The luma plane as ffmpeg reads it into a PNG, and that PNG's pixels as ffmpeg reads them back.
  const std::string yuv = mget(dir, "0.rYUV"), png = dir.file("face.png"),
                    gray = dir.file("face.gray");
  ASSERT_EQ(hosttest::read_file(yuv).size(), 320u * 180 * 2);
  const auto to_png =
      hosttest::run_judge("ffmpeg -v error -f rawvideo -pix_fmt gray -s 320x180 -i '" + yuv +
                              "' -frames:v 1 -y '" + png + "'",
                          {yuv}, {png});
  ASSERT_EQ(to_png.rc, 0) << to_png.out;
  const auto back = hosttest::run_judge(
      "ffmpeg -v error -i '" + png + "' -f rawvideo -pix_fmt gray -y '" + gray + "'", {png},
      {gray});
  ASSERT_EQ(back.rc, 0) << back.out;
  const std::vector<uint8_t> pic = hosttest::read_file(gray);
  ASSERT_EQ(pic.size(), 320u * 180);
  auto y = [&](int x, int r) { return static_cast<int>(pic[static_cast<size_t>(r) * 320 + x]); };
  EXPECT_EQ(y(40, 30), 255);   // corner
  EXPECT_EQ(y(42, 60), 255);   // left edge, third column
  EXPECT_EQ(y(103, 77), 255);  // bottom right
  EXPECT_EQ(y(43, 33), 0x40);  // inside
  EXPECT_EQ(y(0, 0), 0x40);    // outside
  EXPECT_EQ(shelltest::fsck_card(shelltest::card_image()), "");
}

// The gyro log: one line a sample of the four scripted ADC channels, each exactly 31 bytes.
TEST(ShellImg, GyroLogOfScriptedChannels) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  for (unsigned c = 0; c < 4; ++c) sh.board().pwc.set_adc(c, 100 * (c + 1));
  img(sh, job, "t img -eis set_adc_rate 10");
  const Seen log = img(sh, job, "t img -eis log2 d:\\gyro.txt 1", 500 * MS);
  EXPECT_TRUE(has(log.tap, "$$$$$ this is the number 0 loop $$$$$")) << log.tap;
  EXPECT_TRUE(has(log.tap, "$$$$$ gyro acquire is over $$$$$")) << log.tap;
  sh.unmount();
  fstest::TempDir dir;
  const std::vector<uint8_t> bytes = hosttest::read_file(mget(dir, "gyro.txt"));
  ASSERT_EQ(bytes.size(), 100u * 31);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.substr(0, 31), "     0   100   200   300   400\n");
  EXPECT_EQ(text.substr(99 * 31, 31), "    99   100   200   300   400\n");
}

// A power cut after any of the map file's writes: after the next boot fsck.fat finds no damage
// (an unfinished write only loses its clusters) and the file is either missing or holds the
// map's bytes as far as it goes.
TEST(ShellImg, MapWriteUnderPowerCuts) {
  fstest::TempDir dir;
  const std::string start = dir.file("start.img"), card = dir.file("card.img");
  ASSERT_TRUE(hosttest::copy_sparse(shelltest::small_card_image(), start));
  std::unique_ptr<Shell> sh;
  bool lost = false;
  const powercut::Medium medium{[&] {
                                  sh.reset();
                                  EXPECT_TRUE(hosttest::copy_sparse(start, card));
                                },
                                [&](int64_t n) {
                                  lost = false;
                                  sim::SdCard* c = sh ? sh->board().sd.card(0) : nullptr;
                                  if (!c) return;
                                  if (n < 0) c->power_loss_after_writes(0);
                                  else
                                    c->power_loss_after_writes(static_cast<uint64_t>(n) + 1,
                                                               [&] { lost = true; });
                                },
                                [&] { return lost; }};
  size_t full = 0;
  int wrong = 0;
  const powercut::Run run{
      [&] {
        sh.reset();
        sh = std::make_unique<Shell>(sim::DEFAULT_CMDLINE, card);
      },
      [&] {
        Job job;
        img(*sh, job, "t img -bpc set s 0 165");
        img(*sh, job, "t img -bpc wr s d:\\map.bin");
        sh->unmount();
      },
      [&](int64_t cut) {
        sh->unmount();
        sh.reset();
        // What an unfinished write leaves by design: clusters taken and not yet in the file, the
        // second FAT behind the first, the free count behind. Anything else is damage.
        static const hosttest::regex by_design(
            "fsck\\.fat failed: |FATs differ but appear to be intact\\.\n  Using first FAT\\.\n|"
            "Reclaimed [0-9]+ unused clusters? \\([0-9]+ bytes\\)\\.\n|"
            "Free cluster summary (wrong \\([0-9]+ vs\\. really [0-9]+\\)\n  Auto-correcting\\.|"
            "uninitialized[^\n]*)\n|Leaving filesystem unchanged\\.\n|\n");
        const std::string fsck = hosttest::regex_replace(shelltest::fsck_card(card), by_design, "");
        const std::string f = dir.file("got.bin");
        std::filesystem::remove(f);
        const bool there = fstest::run("MTOOLS_SKIP_CHECK=1 mcopy -n -i " +
                                       shelltest::mtools_volume(card) + " ::map.bin '" + f + "'")
                               .rc == 0;
        const std::vector<uint8_t> got = there ? hosttest::read_file(f) : std::vector<uint8_t>{};
        const bool bytes_ok =
            std::all_of(got.begin(), got.end(), [](uint8_t v) { return v == 165; });
        if (cut < 0 || !lost) full = got.size();
        if (!fsck.empty() || !bytes_ok) {
          ++wrong;
          ADD_FAILURE() << "cut after write " << cut << ": " << fsck;
        }
      }};
  const powercut::Outcome out = powercut::sweep(
      medium, run, std::vector<int64_t>{0, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 4096});
  EXPECT_TRUE(out.ended);
  EXPECT_GT(out.cuts, 0);
  EXPECT_GT(full, 0u) << "the uncut run wrote the map";
  EXPECT_EQ(wrong, 0) << out.cuts << " cuts";
}

}  // namespace imgshell
