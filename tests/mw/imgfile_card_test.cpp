// The image pipeline's files on a card: a tuning file a PC tool wrote loaded into the ADJ tables
// and printed back, the files it refuses; raw, YUV and image-DSP memory dumps judged by ffmpeg.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "arch/le.h"
#include "dsp/iav_api.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_vout.h"
#include "dspboot.h"
#include "dsp/dsp_cmd_enc.h"
#include "dsp/iavobj.h"
#include "ff.h"
#include "ffuc.h"
#include "gpio.h"
#include "host.h"
#include "image/img_adj_file.h"
#include "image/img_api.h"
#include "image/img_exposure.h"
#include "image/img_param.h"
#include "image/img_tables.h"
#include "image/sensor_img.h"
#include "lcd.h"
#include "mw/dmf.h"
#include "mw/mw.h"
#include "mwrig.h"
#include "sim/capture.h"
#include "sim/scenario.h"
#include "printk.h"
#include "sysmem.h"

namespace {

constexpr uint32_t PANEL_POWER_PIN = 49;  // the application lights the panel: none runs here

// A tuning tool's header: three words before the numbers, then 288 numbers, some wider than
// their fields, some negative.
std::string tuning_text(int seed, int numbers = 288, size_t pad_to = 0) {
  std::ostringstream s;
  s << "short adj_tbl[] = {\n" << 10 << ",\n";
  for (int i = 1; i < numbers; ++i) {
    const int v = (i * 37 + seed * 11) % 700 - 40;
    s << v << (i % 21 == 0 ? ",\n" : ", ");
  }
  s << "};\n";
  std::string t = s.str();
  if (t.size() < pad_to) t += "/*" + std::string(pad_to - t.size(), ' ') + "*/";
  return t;
}

bool put(const char* path, const std::string& text) {
  const ffuc_scope narrow(FFUC_NONE);
  FF_FILE* f = ff_fopen(path, "w");
  if (!f) return false;
  const bool ok = ff_fwrite(text.data(), 1, static_cast<uint32_t>(text.size()), f) == text.size();
  return ff_fclose(f) == 0 && ok;
}

std::vector<uint8_t> table(int which) {
  const uint8_t* t = img_adj_rw(which);
  return {t, t + IMG_ADJ_TABLE_SIZE};
}

bool dsp_up() {
  dspboot::init(0x1000000);
  iav_default_cmd_config(1);
  const uint32_t video = iavobj_create(0x400000, 0x4000);
  iav_encode_setup_rec enc = dspboot::encode_setup(1, 30, 2000000, video);
  if (video == 0 || dsp_h264_encode_setup_cmd(&enc) != 0) return false;
  iav_default_cmd_config(0);
  sensor_img_register();
  return iav_boot_dsp(ENCODE_MODE) == 0 && AMP_sensor_img_cmd(0xB6000849, 1, 0) == 0;
}

}  // namespace

// The generated file loads into the style-0 video table and prints as it was written; the still
// table leaves the video tables; a missing, short or oversized file changes nothing.
TEST(ImgAdjFile, LoadsPrintsAndRefuses) {
  mwrig::CardRig card(64 * mwrig::MiB);
  ASSERT_TRUE(card.rig->ready());
  std::vector<uint8_t> parsed, video_after, still_before, still_after, video_after_still;
  std::vector<int> rc;
  std::vector<bool> unchanged;
  bool up = false;
  const std::string text = tuning_text(1);
  ASSERT_TRUE(card.rig->on_task([&] {
    up = dsp_up();
    if (!up) return;
    ASSERT_TRUE(put("D:\\adj_v.h", text));
    ASSERT_TRUE(put("D:\\adj_s.h", tuning_text(2)));
    ASSERT_TRUE(put("D:\\short.h", tuning_text(3, 280)));
    ASSERT_TRUE(put("D:\\big.h", tuning_text(4, 288, 4000)));
    parsed.resize(IMG_ADJ_TABLE_SIZE);
    const std::vector<uint8_t> video_before = table(0);
    ASSERT_EQ(img_adj_parse(text, video_before, parsed), 0);
    still_before = table(1);
    rc.push_back(img_adj_load_file("D:\\adj_v.h", 1));
    video_after = table(0);
    img_adj_print_noise_tables(1);
    rc.push_back(img_adj_load_file("D:\\adj_s.h", 4));
    still_after = table(1);
    video_after_still = table(0);
    for (const char* bad : {"D:\\none.h", "D:\\short.h", "D:\\big.h"}) {
      const std::vector<uint8_t> v = table(0);
      rc.push_back(img_adj_load_file(bad, 1));
      unchanged.push_back(table(0) == v);
    }
  }));
  const std::string tap = card.rig->board().log_tap();
  card.rig->unmount();
  ASSERT_TRUE(up) << tap;
  EXPECT_EQ(rc, (std::vector<int>{0, 0, -1, -1, -1})) << tap;
  EXPECT_EQ(unchanged, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(video_after, parsed);
  EXPECT_NE(still_after, still_before);
  EXPECT_EQ(video_after_still, video_after) << "the still table leaves the video tables";
  EXPECT_NE(tap.find("Can't open file D:\\none.h"), std::string::npos);
  // The status print holds the file's numbers at their positions, truncated to their fields.
  std::vector<long> tok;
  {
    std::string t = text;
    for (char& c : t)
      if (std::strchr(" ,{}\t\n\r", c)) c = ' ';
    std::istringstream in(t);
    std::string w;
    while (in >> w) tok.push_back(std::strtol(w.c_str(), nullptr, 10));
  }
  const size_t at = tap.find("video_noise_table:");
  ASSERT_NE(at, std::string::npos) << tap;
  const int used[13] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 20};
  const int width[13] = {1, 1, 1, 2, 1, 1, 2, 1, 1, 1, -2, 1, 1};
  for (int r = 0; r < 10; ++r) {
    const std::string head = "[" + std::to_string(r) + "] ";
    const size_t l = tap.find(head, at);
    ASSERT_NE(l, std::string::npos);
    std::istringstream in(tap.substr(l + head.size(), tap.find('\n', l) - l - head.size()));
    for (int k = 0; k < 13; ++k) {
      long v = 0;
      char comma = 0;
      in >> v;
      if (k < 12) in >> comma;
      const long src = tok[4 + 21 * r + used[k]];
      const long want = width[k] == 1 ? (src & 0xFF) : width[k] == 2 ? (src & 0xFFFF)
                                                                    : static_cast<int16_t>(src);
      EXPECT_EQ(v, want) << "row " << r << " number " << used[k];
    }
  }
  const size_t colour = tap.find("video_color_table:", at);
  ASSERT_NE(colour, std::string::npos);
  for (int p = 0; p < 5; ++p) {
    const std::string head = "[" + std::to_string(p) + "] ";
    const size_t l = tap.find(head, colour);
    ASSERT_NE(l, std::string::npos);
    std::string line = tap.substr(l + head.size(), tap.find('\n', l) - l - head.size());
    for (char& c : line)
      if (c == ',' || c == '{' || c == '}') c = ' ';
    std::istringstream in(line);
    for (int k = 0; k < 11; ++k) {
      long v = 0;
      in >> v;
      const long src = tok[216 + 15 * p + k];
      EXPECT_EQ(v, k < 2 ? (src & 0xFFFF) : static_cast<int16_t>(src)) << "point " << p;
    }
  }
}

namespace {

// On a task of the board: the DCF root on D, the DSP up with the 1080p read-out, the live view on
// the panel (its picture into `panel` unless empty), the encoder stopped as the recorder leaves it
// for a capture, then the video dump.
void live_view_dump(sim::Board& board, const std::string& panel, int* rc, bool* up) {
  ff_mkdir("D:\\DCIM");
  const int32_t drive = 3;
  mw_set_root_drive(&drive);
  static const DCF_ROOT_CFG cfg = dcf_root_cfg_std(nullptr, nullptr, u"MEDIA", u"QOVA");
  const DMF_ROOT_REQ req{u'D', DMF_VR_ALL, DMF_ID_DCF, &cfg};
  int32_t first = -1;
  AMP_dmf_cmd(DMF_CREATE_ROOT, reinterpret_cast<uintptr_t>(&req),
              reinterpret_cast<uintptr_t>(&first));
  dmf_config_map(DMF_VR_ALL, DMF_ID_DCF);
  AMP_dmf_cmd(DMF_RESCAN, 0, reinterpret_cast<uintptr_t>(u"D:"));
  *up = dsp_up();
  if (!*up) return;
  // No application runs to light the panel.
  gpio_config(PANEL_POWER_PIN, GPIO_FUNC_OUT);
  gpio_set(PANEL_POWER_PIN);
  ASSERT_EQ(lcd_config(0, LCD_MODE_360, 0), 0);
  void* area = nullptr;
  void* raw = nullptr;
  ASSERT_EQ(get_align_buf(&area, &raw, 48, 32, 0), 0);
  std::memset(area, 0, 48);
  ASSERT_EQ(iav_register_vout_area(dram_phys(area), 0), 0);
  board.dsp.start_vout_clock(dsp_addr_of(dram_phys(area)));
  img_vin_info vin{};
  ASSERT_EQ(img_get_vin_info(&vin), 0);
  iav_video_preproc_rec pre = dspboot::preproc(1280, 720);
  pre.sizes[0] = vin.width;
  pre.sizes[1] = vin.height;
  ASSERT_EQ(dsp_video_preprocessing_cmd(&pre), 0);
  iav_encode_start_rec st = dspboot::encode_start(1);
  ASSERT_EQ(dsp_h264_encode_cmd(&st), 0);
  dly_tsk(300);
  if (!panel.empty()) {
    ASSERT_TRUE(sim::capture_png(board, sim::Screen::Panel, panel));
  }
  // The raw capture wants the encoder idle, as the recorder leaves it for a capture.
  ASSERT_EQ(dsp_h264_encode_stop(), 0);
  for (int i = 0; i < 100 && iav_get_encode_state() != 0; ++i) dly_tsk(10);
  *rc = AMP_sensor_img_cmd(0xB6000813, 0, 1);
}

}  // namespace

// A video dump from the live view (nothing encoding) on a card with its DCF root: the raw file opens as 16-bit Bayer at the read-out
// size, and the Y and UV files together as NV12 show the picture the panel shows.
TEST(ImgDump, RawAndYuvOpenInFfmpeg) {
  mwrig::CardRig card(64 * mwrig::MiB);
  ASSERT_TRUE(card.rig->ready());
  sim::Board& board = card.rig->board();
  // The scene held still: the panel's picture and the dumped one are of the same moment.
  const sim::Scenario::Handler* scene = sim::Scenario::handler("scene");
  ASSERT_NE(scene, nullptr);
  ASSERT_EQ((*scene)(board, "still on"), "");
  int rc = 9;
  bool up = false;
  std::vector<std::string> names;
  const std::string panel = card.dir / "panel.png";
  ASSERT_TRUE(card.rig->on_task([&] { live_view_dump(board, panel, &rc, &up); }));
  const std::string tap = board.log_tap();
  card.rig->unmount();
  ASSERT_TRUE(up) << tap;
  ASSERT_EQ(rc, 0) << tap;
  EXPECT_NE(tap.find("@@@@@ RAW Dump Done"), std::string::npos);
  EXPECT_NE(tap.find("@@@@@ YUV Dump Done"), std::string::npos);
  EXPECT_NE(tap.find("@@@@@ Video raw capture done @@@@@"), std::string::npos);
  // The files' names and sizes from mdir.
  const hosttest::Cmd dir = hosttest::run("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + mwrig::volume(card.img) + " ::/");
  ASSERT_EQ(dir.rc, 0) << dir.out;
  std::string raw_name, y_name, uv_name;
  std::istringstream lines(dir.out);
  for (std::string l; std::getline(lines, l);) {
    if (l.size() > 4 && l.ends_with(".raw")) raw_name = l;
    if (l.size() > 2 && l.ends_with(".y")) y_name = l;
    if (l.size() > 3 && l.ends_with(".uv")) uv_name = l;
  }
  ASSERT_FALSE(raw_name.empty()) << dir.out;
  ASSERT_FALSE(y_name.empty()) << dir.out;
  ASSERT_FALSE(uv_name.empty()) << dir.out;
  const auto fetch = [&](const std::string& path, const std::string& to) {
    return hosttest::write_file(to, mwrig::mcopy(card.img, path.substr(2)));
  };
  const std::string raw = card.dir / "f.raw", y = card.dir / "f.y", uv = card.dir / "f.uv",
                    nv12 = card.dir / "f.nv12";
  ASSERT_TRUE(fetch(raw_name, raw) && fetch(y_name, y) && fetch(uv_name, uv));
  const hosttest::Cmd r = hosttest::run(
      "ffmpeg -v error -f rawvideo -pix_fmt bayer_gbrg16le -s 1920x1080 -i " + raw +
      " -frames:v 1 -f framecrc -");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("0,          0,          0,        1,"), std::string::npos) << r.out;
  // The YUV size the firmware printed.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(tap, m, std::regex(R"(YUV size: (\d+)\*(\d+))"))) << tap;
  const std::string size = m[1].str() + "x" + m[2].str();
  ASSERT_EQ(hosttest::run("cat " + y + " " + uv + " > " + nv12).rc, 0);
  const hosttest::Cmd p = hosttest::run(
      "ffmpeg -v error -f rawvideo -pix_fmt nv12 -s " + size + " -i " + nv12 + " -i " + panel +
      " -filter_complex '[0:v]scale=320:180,format=yuv420p[a];[1:v]scale=320:180,format=yuv420p[b];"
      "[a][b]psnr=stats_file=-' -f null -");
  ASSERT_EQ(p.rc, 0) << p.out;
  // The panel scales the preview its own way and draws the scene's fine texture at its size: the
  // colours agree closely, the luma within that texture's difference.
  const auto psnr = [&](const char* key) {
    const size_t at = p.out.find(key);
    return at == std::string::npos ? -1.0 : std::strtod(p.out.c_str() + at + std::strlen(key), nullptr);
  };
  EXPECT_GT(psnr("psnr_avg:"), 20.0) << p.out;
  EXPECT_GT(psnr("psnr_u:"), 35.0) << p.out;
  EXPECT_GT(psnr("psnr_v:"), 35.0) << p.out;
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// A parameter record file applied through the sensor image words: its white-balance gains reach
// the pipeline; a missing file and one that is not a whole record change nothing.
TEST(ImgParamFile, AppliesTheRecordAndRefusesOthers) {
  mwrig::CardRig card(64 * mwrig::MiB);
  ASSERT_TRUE(card.rig->ready());
  std::vector<int32_t> rc;
  wb_gain after{}, after_refusals{};
  bool up = false;
  ASSERT_TRUE(card.rig->on_task([&] {
    up = dsp_up();
    if (!up) return;
    std::string file(IMG_PARAM_FILE_NAME_AT, '\0');
    const uint16_t gains[3] = {1500, 1024, 1800};
    std::memcpy(file.data() + 0x14, gains, sizeof gains);
    ASSERT_TRUE(put("D:\\param.bin", file));
    ASSERT_TRUE(put("D:\\half.bin", file.substr(0, 0x300)));
    uint8_t rec[IMG_PARAM_FILE_NAME_AT + IMG_PARAM_FILE_NAME_SIZE] = {};
    const auto load = [&](const char* name) {
      std::memset(rec + IMG_PARAM_FILE_NAME_AT, 0, IMG_PARAM_FILE_NAME_SIZE);
      std::memcpy(rec + IMG_PARAM_FILE_NAME_AT, name, std::strlen(name));
      rc.push_back(AMP_sensor_img_cmd(0xB600084B, reinterpret_cast<uintptr_t>(rec), 0));
    };
    load("D:\\param.bin");
    dly_tsk(100);
    img_get_wb_gain(&after);
    load("D:\\none.bin");
    load("D:\\half.bin");
    dly_tsk(100);
    img_get_wb_gain(&after_refusals);
  }));
  const std::string tap = card.rig->board().log_tap();
  card.rig->unmount();
  ASSERT_TRUE(up) << tap;
  EXPECT_EQ(rc, (std::vector<int32_t>{0, -1, -1})) << tap;
  EXPECT_EQ(after.r, 1500);
  EXPECT_EQ(after.b, 1800);
  EXPECT_EQ(after_refusals.r, 1500);
  EXPECT_EQ(after_refusals.b, 1800);
  EXPECT_NE(tap.find("fopen 'D:\\param.bin' for reading"), std::string::npos);
  EXPECT_NE(tap.find("file size: 1630 bytes"), std::string::npos);
}

// Power cuts across a dump (its five files, 7 MB): after every cut the card holds no damage and
// no dump file is longer than a whole one.
TEST(ImgDump, PowerCutsLeaveTheCardSound) {
  mwrig::CardRig card(64 * mwrig::MiB);
  // A cut after every 5000th card write from the 40th: the memory and black-level files, the
  // raw file's start and middle, the YUV files.
  const mwrig::CardSweep sweep(card, 5000, 40);
  int wrong = 0;
  const powercut::Run run{
      [&] { card.reboot(); },
      [&] {
        int rc = 9;
        bool up = false;
        card.rig->on_task([&] { live_view_dump(card.rig->board(), "", &rc, &up); });
      },
      [&](int64_t cut) {
        card.rig.reset();
        const std::string fsck = mwrig::fsck(card.img);
        bool bad = mwrig::damaged(fsck);
        const hosttest::Cmd dir = hosttest::run("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " +
                                                mwrig::volume(card.img) + " ::/");
        std::istringstream lines(dir.out);
        std::string names;
        for (std::string l; std::getline(lines, l);) {
          const size_t dot = l.rfind('.');
          if (dot == std::string::npos || l.find("100MEDIA/") == std::string::npos) continue;
          const std::string ext = l.substr(dot + 1);
          const size_t whole = ext == "bin" ? 0x2000 : ext == "blk" ? 8 : ext == "raw" ? 1920 * 1080 * 2
                               : ext == "y" ? 1920 * 1080 : ext == "uv" ? 1920 * 540 : 0;
          names += l + " ";
          bad |= mwrig::mcopy(card.img, l.substr(2)).size() > whole;
        }
        if (bad) {
          ++wrong;
          ADD_FAILURE() << "cut " << cut << ": " << names << "\n" << fsck;
        }
      }};
  mwrig::expect_sweep(sweep.medium, run, 10, wrong, 3);
}
