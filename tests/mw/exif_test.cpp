// JPEG photos with EXIF data on the full image with a card in slot 0: photos written by the
// muxer through the photo rig and judged by exiftool, djpeg and jpeginfo; photos of other
// cameras (made by cjpeg and exiftool at test time) parsed by the demuxer and fed to a decode
// buffer object, judged against exiftool's reading and djpeg's pixels; the editor's in-place
// changes judged by exiftool and a byte comparison; hostile mutants parsed and fed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "exifrig.h"
#include "image/img_exif.h"
#include "ff.h"
#include "host.h"
#include "isorig.h"
#include "mw/exif.h"
#include "mw/mw_util.h"
#include "mwrig.h"

using namespace exifrig;
using isorig::Card;
using isorig::must;

namespace {

std::string sh_out(const std::string& cmd) { return hosttest::run(cmd).out; }

// exiftool's value of one tag (-n: numbers as stored), trimmed.
std::string tag(const std::string& file, const std::string& name, bool numeric = true) {
  std::string s =
      sh_out("exiftool -s3 " + std::string(numeric ? "-n " : "") + "-" + name + " " + file);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Every tag exiftool reads (numbers as stored), by group and name ("IFD0:Make").
std::map<std::string, std::string> all_tags(const std::string& file) {
  std::map<std::string, std::string> m;
  std::istringstream in(sh_out("exiftool -a -G1 -s -n " + file));
  for (std::string line; std::getline(in, line);) {
    const size_t g = line.find(']'), c = line.find(" : ");
    if (line.empty() || line[0] != '[' || g == std::string::npos || c == std::string::npos)
      continue;
    std::string name = line.substr(g + 1, c - g - 1);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    m[line.substr(1, g - 1) + ":" + name] = line.substr(c + 3);
  }
  return m;
}

// djpeg's "W H" of a JPEG file, empty when it does not decode.
std::string djpeg_size(const std::string& file) {
  const hosttest::Cmd c = hosttest::run("djpeg -pnm " + file + " 2>/dev/null | head -c 20");
  std::istringstream in(c.out);
  std::string magic;
  unsigned w = 0, h = 0;
  in >> magic >> w >> h;
  return magic == "P6" ? std::to_string(w) + " " + std::to_string(h) : "";
}

// Every problem exiftool's validation reports (errors and warnings), empty when none.
std::string validate(const std::string& file) {
  const std::string out = sh_out("exiftool -validate -warning -error -a -G1 -s " + file);
  std::string bad;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.find("Warning") != std::string::npos || line.find("Error") != std::string::npos ||
        (line.find("Validate") != std::string::npos && line.find(": OK") == std::string::npos))
      bad += line + "\n";
  return bad;
}

// The screen-nail: the contents of the APP2 segments one after another.
Bytes app2_contents(const Bytes& f) {
  Bytes out;
  size_t p = 2;
  while (p + 4 <= f.size() && f[p] == 0xFF && f[p + 1] >= 0xE0 && f[p + 1] <= 0xEF) {
    const size_t len = size_t{f[p + 2]} << 8 | f[p + 3];
    if (f[p + 1] == 0xE2)
      out.insert(out.end(), f.begin() + long(p + 4), f.begin() + long(p + 2 + len));
    p += 2 + len;
  }
  return out;
}

struct Case {
  const char* name;
  uint32_t mode;
  bool thumb, three, gps, v230;
};

// GPS position 48 deg 8' 13.2" N, 11 deg 34' 30" E, as the GPS task would set it.
void set_gps() {
  static const uint32_t lat[6] = {48, 1, 8, 1, 132, 10};
  static const uint32_t lon[6] = {11, 1, 34, 1, 30, 1};
  constexpr uint32_t GPS = 0xB3002003;
  EXPECT_EQ(set_tag(0x8825, 1, 0), 0);  // the GPS IFD on
  EXPECT_EQ(set_tag(0x0001, 2, 0x4E000000, GPS), 0);
  EXPECT_EQ(set_tag(0x0002, 3, reinterpret_cast<uintptr_t>(lat), GPS), 0);
  EXPECT_EQ(set_tag(0x0003, 2, 0x45000000, GPS), 0);
  EXPECT_EQ(set_tag(0x0004, 3, reinterpret_cast<uintptr_t>(lon), GPS), 0);
}

struct Written {
  int32_t open = 1, first = 1, second = 1, close = 1;
  uint32_t info = 1, w = 0, h = 0, thumb_pos = 0, thumb_size = 0, screen_size = 0;
  uint32_t thumb_len_pos = 0, main_size = 0;
};

const Bytes& main_pic() {
  static const Bytes b = dsp_jpeg(640, 480, 1);
  return b;
}
const Bytes& screen_pic() {
  static const Bytes b = dsp_jpeg(320, 240, 2);
  return b;
}
const Bytes& thumb_pic() {
  static const Bytes b = dsp_jpeg(160, 120, 3);
  return b;
}

// Writes one photo of the case at D:\DCIM\<file> and parses it back.
Written write_photo(Card& card, const Case& c, const std::u16string& file, const Bytes& thumb) {
  Written r;
  card.run([&] {
    if (c.gps) set_gps();
    if (c.v230) {
      EXPECT_EQ(set_tag(0x9000, 4, 0x30323330), 0);
    }
    Still st;
    still = &st;
    Photo ph;
    const std::u16string path = u"D:\\DCIM\\" + file;
    r.open = ph.open(path, 640, 480, c.three, st);
    if (c.three) {
      st.queue({{main_pic(), FMT_PIC_MAIN}, {screen_pic(), FMT_PIC_THUMB}});
      r.first = ph.process(FMT_EXIF_FULL);
      st.queue({{thumb, FMT_PIC_THUMB}});
      r.second = ph.process(FMT_EXIF_FULL);
    } else if (c.mode == FMT_EXIF_THM) {
      st.queue({{thumb, FMT_PIC_THUMB}});
      r.first = ph.process(FMT_EXIF_THM);
    } else if (c.thumb) {
      st.queue({{thumb, FMT_PIC_THUMB}, {main_pic(), FMT_PIC_MAIN}});
      r.first = ph.process(c.mode);
    } else {
      st.queue({{main_pic(), FMT_PIC_MAIN}});
      r.first = ph.process(c.mode);
    }
    r.thumb_len_pos = ph.ctx.image.thumb_len_pos;
    r.close = ph.close();
    still = nullptr;
    if (c.mode == FMT_EXIF_THM) return;
    Viewer v;
    if (v.open(path) == 0) {
      r.info = static_cast<uint32_t>(v.process(FMT_OP_INFO));
      r.w = v.ctx.image.width;
      r.h = v.ctx.image.height;
      r.thumb_pos = v.ctx.image.thumb_pos;
      r.thumb_size = v.ctx.image.thumb_size;
      r.screen_size = v.ctx.image.screen_size;
      r.main_size = v.ctx.image.main_size;
      v.close();
    }
  });
  card.rig->unmount();
  return r;
}

class Photos : public ::testing::TestWithParam<Case> {};

TEST_P(Photos, ExiftoolReadsWhatWasWritten) {
  const Case c = GetParam();
  Card card;
  const std::string ext = c.mode == FMT_EXIF_THM ? ".THM" : ".JPG";
  const Written r =
      write_photo(card, c, u"P" + std::u16string(ext.begin(), ext.end()), thumb_pic());
  ASSERT_EQ(r.open, 0);
  ASSERT_EQ(r.first, 0);
  if (c.three) {
    ASSERT_EQ(r.second, 0);
  }
  ASSERT_EQ(r.close, 0);
  const std::string f = card.out("P" + ext);
  const Bytes bytes = hosttest::read_file(f);
  const std::string ji = sh_out("jpeginfo -c " + f);
  EXPECT_TRUE(ji.find(" OK") != std::string::npos && ji.find("WARNING") == std::string::npos &&
              ji.find("ERROR") == std::string::npos)
      << ji;
  if (c.mode == FMT_EXIF_THM) {
    EXPECT_EQ(bytes, thumb_pic());  // the encoder's JPEG as it came
    return;
  }
  EXPECT_EQ(validate(f), "");
  std::map<std::string, std::string> t = all_tags(f);
  EXPECT_EQ(djpeg_size(f), "640 480");
  // SOI, APP1 and its length, "Exif", the big-endian TIFF header, IFD0 at 8.
  const uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xE1};
  const uint8_t tiff[] = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 0x2A, 0, 0, 0, 8};
  ASSERT_GT(bytes.size(), 64u);
  EXPECT_TRUE(std::equal(head, head + 4, bytes.begin()));
  EXPECT_TRUE(std::equal(tiff, tiff + sizeof tiff, bytes.begin() + 6));
  const uint32_t ifd0 = uint32_t{bytes[20]} << 8 | bytes[21];
  EXPECT_EQ(ifd0, c.gps ? 12u : 11u);
  // The tags set and computed.
  EXPECT_EQ(t["IFD0:Make"], "Zarvenic");
  EXPECT_EQ(t["IFD0:Model"], "Zarvenic TR-4");
  EXPECT_EQ(t["IFD0:Software"], "Ver.1.0.000");
  EXPECT_NEAR(std::stod(t["ExifIFD:ExposureTime"] + "0"), 1.0 / 60, 1e-9);
  EXPECT_EQ(t["ExifIFD:FNumber"], "2.8");
  EXPECT_EQ(t["ExifIFD:ISO"], "200");
  EXPECT_EQ(t["ExifIFD:ExifImageWidth"], "640");
  EXPECT_EQ(t["ExifIFD:ExifImageHeight"], "480");
  EXPECT_EQ(t["InteropIFD:InteropIndex"], "R98");
  EXPECT_EQ(t["ExifIFD:ExifVersion"], c.v230 ? "0230" : "0221");
  EXPECT_EQ(t["ExifIFD:SensitivityType"].empty(), !c.v230);
  if (c.gps) {
    EXPECT_EQ(t["GPS:GPSVersionID"], "2 2 0 0");
    EXPECT_NEAR(std::stod(t["GPS:GPSLatitude"] + "0"), 48.137, 0.001);
    EXPECT_NEAR(std::stod(t["GPS:GPSLongitude"] + "0"), 11.575, 0.001);
  } else {
    EXPECT_EQ(t["GPS:GPSVersionID"], "");
  }
  // The thumbnail in IFD1 and the screen-nail in APP2.
  const bool with_thumb = c.thumb || c.three;
  if (with_thumb) {
    must("exiftool -b -ThumbnailImage " + f + " > " + card.dir.file("t.jpg"));
    EXPECT_EQ(djpeg_size(card.dir.file("t.jpg")), "160 120");
    EXPECT_EQ(std::to_string(r.thumb_pos - 2), t["IFD1:ThumbnailOffset"]);
    EXPECT_EQ(std::to_string(r.thumb_size), t["IFD1:ThumbnailLength"]);
    // The encoder's segments laid out again: 0x22 bytes shorter.
    EXPECT_EQ(r.thumb_size + 0x22, thumb_pic().size());
  } else {
    EXPECT_EQ(t["IFD1:ThumbnailLength"], "");
  }
  if (c.three) {
    const Bytes sn = app2_contents(bytes);
    EXPECT_EQ(sn, screen_pic());
    EXPECT_EQ(r.screen_size, sn.size());
    hosttest::write_file(card.dir.file("s.jpg"), sn);
    EXPECT_EQ(djpeg_size(card.dir.file("s.jpg")), "320 240");
  }
  // The demuxer's parse agrees.
  EXPECT_EQ(r.info, 0u);
  EXPECT_EQ(r.w, 640u);
  EXPECT_EQ(r.h, 480u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Photos,
    ::testing::Values(Case{"main", FMT_EXIF_MAIN, false, false, false, false},
                      Case{"main_gps", FMT_EXIF_MAIN, false, false, true, false},
                      Case{"thm", FMT_EXIF_THM, true, false, false, false},
                      Case{"full_gps", FMT_EXIF_FULL, true, false, true, false},
                      Case{"full_v230", FMT_EXIF_FULL, true, false, false, true},
                      Case{"three_gps_v230", FMT_EXIF_FULL, true, true, true, true}),
    [](const auto& i) { return std::string(i.param.name); });

// The image pipeline's capture record is what the writer stores when the capture brings none:
// the defaults before any capture (1/60 s, f/2.8, 6.7 mm, ISO 100, APEX 5.906 and 2.97, no flash
// function), then what was saved into the first slot (1/250 s, ISO 400, a forced flash fired).
TEST(CaptureInformation, ThePipelinesRecordIsWhatExiftoolReads) {
  struct Want {
    double exposure, shutter_value;
    const char* iso;
    const char* flash;
  };
  const Want wants[2] = {{1.0 / 60, 1.0 / 60, "100", "32"}, {1.0 / 250, 1.0 / 250, "400", "25"}};
  Card card;
  card.run([&] {
    img_exif_info_defaults();
    for (int k = 0; k < 2; ++k) {
      if (k == 1) {
        fmt_exif_capture_info_t c{};
        img_exif_slot_load_first(&c);
        c.exposure_time[0] = 1, c.exposure_time[1] = 250;
        c.shutter_speed[0] = 7966, c.shutter_speed[1] = 1000;
        c.iso = 400;
        c.flash = 0x19;
        img_exif_slot_save_first(&c);
      }
      Still st;
      still = &st;
      Photo ph;
      const std::u16string path = u"D:\\DCIM\\C" + std::u16string(1, u'0' + k) + u".JPG";
      EXPECT_EQ(ph.open(path, 640, 480, false, st, false), 0);
      st.queue({{main_pic(), FMT_PIC_MAIN}});
      EXPECT_EQ(ph.process(FMT_EXIF_MAIN), 0);
      EXPECT_EQ(ph.close(), 0);
      still = nullptr;
    }
    fmt_exifmux_set_3a(nullptr);
  });
  card.rig->unmount();
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const std::string f = card.out("C" + std::to_string(k) + ".JPG");
    EXPECT_EQ(validate(f), "");
    std::map<std::string, std::string> t = all_tags(f);
    EXPECT_NEAR(std::stod(t["ExifIFD:ExposureTime"] + "0"), wants[k].exposure, 1e-9);
    EXPECT_NEAR(std::stod(t["ExifIFD:ShutterSpeedValue"] + "0"), wants[k].shutter_value, 1e-4);
    EXPECT_EQ(t["ExifIFD:FNumber"], "2.8");
    EXPECT_NEAR(std::stod(t["ExifIFD:ApertureValue"] + "0"), 2.8, 0.01);
    EXPECT_EQ(t["ExifIFD:FocalLength"], "6.7");
    EXPECT_EQ(t["ExifIFD:ISO"], wants[k].iso);
    EXPECT_EQ(t["ExifIFD:Flash"], wants[k].flash);
    EXPECT_EQ(t["ExifIFD:WhiteBalance"], "0");
    EXPECT_EQ(t["ExifIFD:DigitalZoomRatio"], "1");
    EXPECT_EQ(djpeg_size(f), "640 480");
  }
}

// A thumbnail too large for the APP1 segment: the photo is written without IFD1.
TEST(PhotoFaults, ThumbnailTooLargeForApp1IsLeftOut) {
  Card card;
  const Bytes big = dsp_jpeg(1024, 768, 9, 200);
  ASSERT_GT(big.size(), 0x10000u);
  const Written r =
      write_photo(card, {"big", FMT_EXIF_FULL, true, false, false, false}, u"B.JPG", big);
  EXPECT_EQ(r.first, 0);
  EXPECT_NE(card.rig->board().log_tap().find("discard ifd1 and thumbnail."), std::string::npos);
  const std::string f = card.out("B.JPG");
  EXPECT_EQ(validate(f), "");
  EXPECT_EQ(tag(f, "ThumbnailLength"), "");
  EXPECT_EQ(djpeg_size(f), "640 480");
}

// Three-JPEG mode with a thumbnail larger than the reserved room: nothing is written over the
// screen-nail and the main picture, the room stays zeros and IFD1's length 0.
TEST(PhotoFaults, ThreeJpegThumbnailTooLargeKeepsTheRoom) {
  Card card;
  const Bytes big = dsp_jpeg(640, 480, 7, 200);
  ASSERT_GT(big.size(), FMT_EXIF_RESERVED_THUMB + 0x22u);
  const Written r =
      write_photo(card, {"big3", FMT_EXIF_FULL, true, true, false, false}, u"C.JPG", big);
  EXPECT_EQ(r.first, 0);
  EXPECT_EQ(r.second, 0);
  EXPECT_NE(card.rig->board().log_tap().find("does not fit the reserved"), std::string::npos);
  const std::string f = card.out("C.JPG");
  const Bytes b = hosttest::read_file(f);
  // The empty room is the one thing exiftool remarks on.
  EXPECT_EQ(validate(f),
            "[ExifTool]      Validate                        : 1 Warning\n"
            "[ExifTool]      Warning                         : IFD1:ThumbnailLength is zero\n");
  EXPECT_EQ(djpeg_size(f), "640 480");
  EXPECT_EQ(app2_contents(b), screen_pic());
  ASSERT_GT(r.thumb_len_pos + 4, 0u);
  ASSERT_LT(r.thumb_len_pos + 4, b.size());
  EXPECT_EQ(
      b[r.thumb_len_pos] | b[r.thumb_len_pos + 1] | b[r.thumb_len_pos + 2] | b[r.thumb_len_pos + 3],
      0);
  // The player falls back on the main picture.
  EXPECT_EQ(r.thumb_size, r.main_size);
  const std::vector<uint8_t> zeros(FMT_EXIF_RESERVED_THUMB, 0);
  EXPECT_NE(std::search(b.begin(), b.end(), zeros.begin(), zeros.end()), b.end());
}

// ---- photos of other cameras ----

struct Foreign {
  const char* name;
  std::string make;  // shell commands making F.jpg in the folder from src.ppm (and th.jpg)
  int32_t info;      // what the parse answers
  const char* line;  // a line the refusal prints
  bool thumb;        // an IFD1 thumbnail to feed
};

std::string ppm(const std::string& dir, unsigned w, unsigned h) {
  const std::string path = dir + "/src.ppm";
  const Bytes j = dsp_jpeg(w, h, 11, 40);
  hosttest::write_file(dir + "/src.jpg", j);
  must("djpeg -pnm " + dir + "/src.jpg > " + path);
  return path;
}

class Other : public ::testing::TestWithParam<Foreign> {};

TEST_P(Other, ParsedAndFedAsDjpegReadsThem) {
  const Foreign c = GetParam();
  Card card;
  const std::string d = card.dir.path;
  ppm(d, 320, 240);
  must("cd " + d + " && cjpeg -optimize -quality 70 -outfile th.jpg src.ppm >/dev/null && " +
       c.make);
  const std::string f = d + "/F.jpg";
  card.rig.reset();
  must("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + mwrig::volume(card.img) + " " + f + " ::DCIM/F.JPG");
  card.boot();
  int32_t info = 1, fed_main = -9, fed_thumb = -9;
  uint32_t w = 0, h = 0, tpos = 0, tsize = 0, orient = 0, at_main = 0, at_thumb = 0;
  uint32_t lat[2] = {};
  Bytes main_bytes, thumb_bytes;
  card.run([&] {
    Viewer v;
    ASSERT_EQ(v.open(u"D:\\DCIM\\F.JPG"), 0);
    info = v.process(FMT_OP_INFO);
    w = v.ctx.image.width;
    h = v.ctx.image.height;
    tpos = v.ctx.image.thumb_pos;
    tsize = v.ctx.image.thumb_size;
    orient = v.ctx.image.orientation;
    lat[0] = fmt_exif_data(&v.ctx)->gps.lat[0];
    lat[1] = fmt_exif_data(&v.ctx)->gps.lat[1];
    if (info == 0) {
      at_main = v.wp();
      fed_main = v.process(FMT_EXIF_FEED_MAIN);
      if (fed_main > 0) main_bytes = v.fed(at_main, static_cast<uint32_t>(fed_main));
      at_thumb = v.wp();
      fed_thumb = v.process(FMT_EXIF_FEED_THUMB);
      if (fed_thumb > 0) thumb_bytes = v.fed(at_thumb, static_cast<uint32_t>(fed_thumb));
    }
    v.close();
  });
  EXPECT_EQ(info, c.info);
  if (c.line) {
    EXPECT_NE(card.rig->board().log_tap().find(c.line), std::string::npos) << c.line;
  }
  if (c.info != 0) return;
  EXPECT_EQ(std::to_string(w), tag(f, "File:ImageWidth"));
  EXPECT_EQ(std::to_string(h), tag(f, "File:ImageHeight"));
  // The fed picture decodes to djpeg's pixels of the original.
  ASSERT_GT(fed_main, 0) << card.rig->board().log_tap().substr(
      card.rig->board().log_tap().size() > 3000 ? card.rig->board().log_tap().size() - 3000 : 0);
  hosttest::write_file(d + "/fed.jpg", main_bytes);
  must("djpeg -pnm " + f + " > " + d + "/a.ppm");
  must("djpeg -pnm " + d + "/fed.jpg > " + d + "/b.ppm");
  EXPECT_EQ(hosttest::read_file(d + "/a.ppm"), hosttest::read_file(d + "/b.ppm"));
  if (c.thumb) {
    EXPECT_EQ(std::to_string(tpos - 2), tag(f, "ThumbnailOffset"));
    EXPECT_EQ(std::to_string(tsize), tag(f, "ThumbnailLength"));
    EXPECT_EQ(std::to_string(orient), tag(f, "Orientation"));
    EXPECT_EQ(lat[0] / std::max(lat[1], 1u), 48u);
    ASSERT_GT(fed_thumb, 0);
    hosttest::write_file(d + "/fedt.jpg", thumb_bytes);
    must("djpeg -pnm " + d + "/th.jpg > " + d + "/c.ppm");
    must("djpeg -pnm " + d + "/fedt.jpg > " + d + "/e.ppm");
    EXPECT_EQ(hosttest::read_file(d + "/c.ppm"), hosttest::read_file(d + "/e.ppm"));
  }
}

const std::string EXIF_TAGS =
    " -Orientation#=6 -GPSLatitude=48.5 -GPSLatitudeRef=N -GPSLongitude=11.5 -GPSLongitudeRef=E "
    "'-ThumbnailImage<=th.jpg' ";

INSTANTIATE_TEST_SUITE_P(
    Corpus, Other,
    ::testing::Values(
        Foreign{"s420", "cjpeg -quality 85 -sample 2x2 -outfile F.jpg src.ppm", 0, nullptr, false},
        Foreign{"s422", "cjpeg -quality 85 -sample 2x1 -outfile F.jpg src.ppm", 0, nullptr, false},
        Foreign{"s444", "cjpeg -quality 85 -sample 1x1 -outfile F.jpg src.ppm", -3,
                "Exifdemux: Subsample error", false},
        Foreign{"optimized", "cjpeg -optimize -outfile F.jpg src.ppm", 0, "!DHT found", false},
        Foreign{"restarts", "cjpeg -optimize -restart 3 -outfile F.jpg src.ppm", 0, nullptr, false},
        Foreign{"progressive", "cjpeg -progressive -outfile F.jpg src.ppm", -3,
                "We do not support SOF2", false},
        Foreign{"exif_ii",
                "cjpeg -outfile G.jpg src.ppm && exiftool -q -ExifByteOrder=II" + EXIF_TAGS +
                    "-o F.jpg G.jpg",
                0, nullptr, true},
        Foreign{"exif_mm",
                "cjpeg -optimize -outfile G.jpg src.ppm && exiftool -q -ExifByteOrder=MM" +
                    EXIF_TAGS + "-o F.jpg G.jpg",
                0, nullptr, true}),
    [](const auto& i) { return std::string(i.param.name); });

// A 4608-pixel wide picture is taken, one pixel wider is refused.
TEST(OtherLimits, WidthLimit) {
  Card card;
  const std::string d = card.dir.path;
  for (unsigned w : {4608u, 4609u}) {
    const Bytes j = dsp_jpeg(w, 16, 5, 0);
    hosttest::write_file(d + "/W" + std::to_string(w) + ".JPG", j);
  }
  card.rig.reset();
  for (unsigned w : {4608u, 4609u})
    must("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + mwrig::volume(card.img) + " " + d + "/W" +
         std::to_string(w) + ".JPG ::DCIM/");
  card.boot();
  int32_t ok = 1, wide = 1;
  card.run([&] {
    Viewer a;
    a.open(u"D:\\DCIM\\W4608.JPG");
    ok = a.process(FMT_OP_INFO);
    a.close();
    Viewer b;
    b.open(u"D:\\DCIM\\W4609.JPG");
    wide = b.process(FMT_OP_INFO);
    b.close();
  });
  EXPECT_EQ(ok, 0);
  EXPECT_LT(wide, 0);
  EXPECT_NE(card.rig->board().log_tap().find("which width > 4608"), std::string::npos);
}

// ---- the editor ----

struct EditReq {
  fmt_exif_edit_req_t* req = nullptr;
  char* text = nullptr;
  void* raw = nullptr;
  EditReq(const std::u16string& name, const char* s) {
    void* al = nullptr;
    mw_mpl_get(mw_get_mpl_id(2), &al, &raw, sizeof(fmt_exif_edit_req_t) + 512);
    req = static_cast<fmt_exif_edit_req_t*>(al);
    *req = fmt_exif_edit_req_t{};
    req->result = 77;
    std::copy(name.begin(), name.end(), req->name);
    req->stream_id = mw_impl_ids[MW_ROW_STREAM_FILE];
    text = reinterpret_cast<char*>(req + 1);
    std::strncpy(text, s ? s : "", 511);
  }
  ~EditReq() { mw_mpl_rel(mw_get_mpl_id(2), raw); }
  int32_t run(uint32_t mode, uint32_t value) {
    return fmt_exifedit.process(nullptr, mode, dram_phys(req),
                                mode == FMT_EXIF_ADD_MAKER ? dram_phys(text) : value);
  }
};

std::vector<size_t> diff(const Bytes& a, const Bytes& b) {
  std::vector<size_t> out;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) out.push_back(i);
  return out;
}

TEST(Editor, OrientationInTheFilesByteOrder) {
  Card card;
  const std::string d = card.dir.path;
  ppm(d, 160, 120);
  must("cd " + d +
       " && cjpeg -outfile G.jpg src.ppm && exiftool -q -ExifByteOrder=II -Orientation#=1 -o "
       "II.JPG G.jpg"
       " && cp G.jpg NONE.JPG");
  card.rig.reset();
  for (const char* n : {"II.JPG", "NONE.JPG"})
    must("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + mwrig::volume(card.img) + " " + d + "/" + n +
         " ::DCIM/");
  card.boot();
  // A photo of the rig: big-endian.
  int32_t mm = 1, ii = 1, none = 1, missing = 1;
  card.run([&] {
    Still st;
    still = &st;
    Photo ph;
    ph.open(u"D:\\DCIM\\MM.JPG", 640, 480, false, st);
    st.queue({{main_pic(), FMT_PIC_MAIN}});
    ph.process(FMT_EXIF_MAIN);
    ph.close();
    still = nullptr;
  });
  card.rig->unmount();
  const Bytes mm0 = hosttest::read_file(card.out("MM.JPG"));
  const Bytes ii0 = hosttest::read_file(d + "/II.JPG");
  card.boot();
  card.run([&] {
    mm = EditReq(u"D:\\DCIM\\MM.JPG", nullptr).run(FMT_EXIF_SET_ORIENTATION, 8);
    ii = EditReq(u"D:\\DCIM\\II.JPG", nullptr).run(FMT_EXIF_SET_ORIENTATION, 6);
    none = EditReq(u"D:\\DCIM\\NONE.JPG", nullptr).run(FMT_EXIF_SET_ORIENTATION, 3);
    missing = EditReq(u"D:\\DCIM\\NO.JPG", nullptr).run(FMT_EXIF_SET_ORIENTATION, 3);
  });
  card.rig->unmount();
  EXPECT_EQ(mm, 0);
  EXPECT_EQ(ii, 0);
  EXPECT_EQ(none, -1);
  EXPECT_EQ(missing, -1);
  EXPECT_NE(card.rig->board().log_tap().find("the orientation_offset is incorrect."),
            std::string::npos);
  const std::string fmm = card.out("MM.JPG");
  const std::string fii = card.dir.file("II2.JPG");
  hosttest::write_file(fii, mwrig::mcopy(card.img, "DCIM/II.JPG"));
  EXPECT_EQ(tag(fmm, "Orientation"), "8");
  EXPECT_EQ(tag(fii, "Orientation"), "6");
  for (const auto& [before, after, name] : {std::tuple{mm0, hosttest::read_file(fmm), "MM"},
                                            std::tuple{ii0, hosttest::read_file(fii), "II"}}) {
    ASSERT_EQ(before.size(), after.size()) << name;
    const std::vector<size_t> dd = diff(before, after);
    ASSERT_FALSE(dd.empty()) << name;
    EXPECT_LE(dd.back() - dd.front(), 1u) << name;
  }
  // Little-endian: the low byte first.
  const std::vector<size_t> dd = diff(ii0, hosttest::read_file(fii));
  EXPECT_EQ(hosttest::read_file(fii)[dd.front()], 6);
}

TEST(Editor, MakerDataIntoTheMakerNote) {
  Card card;
  int32_t full = 1, small = 1, missing = 1;
  // Two photos: a 256-byte maker note of spaces (and a NUL), and a 16-byte one.
  card.run([&] {
    for (const auto& [name, count] :
         {std::pair{u"D:\\DCIM\\M256.JPG", 256u}, std::pair{u"D:\\DCIM\\M16.JPG", 16u}}) {
      std::vector<uint8_t> note(count, ' ');
      note.back() = 0;
      EXPECT_EQ(set_tag(0x927C, count, reinterpret_cast<uintptr_t>(note.data())), 0);
      Still st;
      still = &st;
      Photo ph;
      ph.open(name, 640, 480, false, st);
      st.queue({{main_pic(), FMT_PIC_MAIN}});
      EXPECT_EQ(ph.process(FMT_EXIF_MAIN), 0);
      ph.close();
      still = nullptr;
    }
  });
  card.rig->unmount();
  const Bytes a0 = hosttest::read_file(card.out("M256.JPG"));
  const Bytes b0 = hosttest::read_file(card.out("M16.JPG"));
  card.boot();
  card.run([&] {
    EditReq r(u"D:\\DCIM\\M256.JPG", "0123456789");
    full = r.run(FMT_EXIF_ADD_MAKER, 0);
    EXPECT_EQ(r.req->result, 0);
    small = EditReq(u"D:\\DCIM\\M16.JPG", "0123456789").run(FMT_EXIF_ADD_MAKER, 0);
    missing = EditReq(u"D:\\DCIM\\NO.JPG", "0123456789").run(FMT_EXIF_ADD_MAKER, 0);
  });
  card.rig->unmount();
  EXPECT_EQ(full, 0);
  EXPECT_EQ(small, 0);
  EXPECT_EQ(missing, -1);
  const std::string fa = card.out("M256.JPG"), fb = card.out("M16.JPG");
  const Bytes a = hosttest::read_file(fa), b = hosttest::read_file(fb);
  EXPECT_EQ(validate(fa), "");
  // The 10 characters, then 245 spaces and one NUL: only the 10 bytes differ.
  const std::vector<size_t> da = diff(a0, a);
  ASSERT_EQ(da.size(), 10u);
  const size_t at = da.front();
  EXPECT_EQ(std::string(a.begin() + long(at), a.begin() + long(at) + 10), "0123456789");
  EXPECT_EQ(std::string(a.begin() + long(at) + 10, a.begin() + long(at) + 255),
            std::string(245, ' '));
  EXPECT_EQ(a[at + 255], 0);
  // A 16-byte note: the string and 6 spaces, nothing beyond the field.
  const std::vector<size_t> db = diff(b0, b);
  ASSERT_FALSE(db.empty());
  const size_t bt = db.front();
  EXPECT_EQ(std::string(b.begin() + long(bt), b.begin() + long(bt) + 16), "0123456789      ");
  EXPECT_LT(db.back(), bt + 16);
}

// The editor's in-place writes on a three-JPEG photo (orientation, then maker data), cut by power
// failures after each card write: the volume keeps no damage, the photo still decodes and
// validates with its orientation old or new, and once both edits were reached both show.
TEST(PhotoPower, EditsUnderPowerCuts) {
  hosttest::TempDir dir;
  const std::string start = dir.file("start.img"), img = dir.file("card.img");
  mwrig::make_card(start, 64 * mwrig::MiB, "-s 1");
  CardSpec spec;
  spec.image = start;
  spec.speed = "instant";
  {
    mwrig::Rig setup(spec);
    setup.on_task([&] {
      std::vector<uint8_t> note(256, ' ');
      note.back() = 0;
      EXPECT_EQ(set_tag(0x927C, 256, reinterpret_cast<uintptr_t>(note.data())), 0);
      Still st(1u << 20);
      still = &st;
      Photo ph;
      EXPECT_EQ(ph.open(u"D:\\P.JPG", 320, 240, true, st), 0);
      st.queue({{dsp_jpeg(320, 240, 4), FMT_PIC_MAIN}, {dsp_jpeg(160, 120, 5), FMT_PIC_THUMB}});
      EXPECT_EQ(ph.process(FMT_EXIF_FULL), 0);
      st.queue({{thumb_pic(), FMT_PIC_THUMB}});
      EXPECT_EQ(ph.process(FMT_EXIF_FULL), 0);
      EXPECT_EQ(ph.close(), 0);
      still = nullptr;
    });
    setup.unmount();
  }
  spec.image = img;
  std::unique_ptr<mwrig::Rig> rig;
  bool lost = false, edited = false;
  const powercut::Medium medium = mwrig::card_medium(rig, start, img, lost);
  int wrong = 0;
  const powercut::Run run{
      [&] {
        rig.reset();
        rig = std::make_unique<mwrig::Rig>(spec);
      },
      [&] {
        edited = false;
        rig->on_task([&] {
          const bool a = EditReq(u"D:\\P.JPG", nullptr).run(FMT_EXIF_SET_ORIENTATION, 3) == 0;
          const bool b = EditReq(u"D:\\P.JPG", "cardv").run(FMT_EXIF_ADD_MAKER, 0) == 0;
          mw_sync_all_drives();
          edited = a && b && !lost;
        });
      },
      [&](int64_t cut) {
        rig->unmount();
        rig.reset();
        const std::string f = mwrig::fsck(img), p = dir.file("p.jpg");
        hosttest::write_file(p, mwrig::mcopy(img, "P.JPG"));
        const std::string o = tag(p, "Orientation");
        bool bad = mwrig::damaged(f) || djpeg_size(p) != "320 240" || validate(p) != "" ||
                   (o != "1" && o != "3");
        if (edited) {
          const Bytes b = hosttest::read_file(p);
          const char* mk = "cardv     ";
          bad |= o != "3" || std::search(b.begin(), b.end(), mk, mk + 10) == b.end();
        }
        if (bad) {
          ++wrong;
          ADD_FAILURE() << "cut after write " << cut << (edited ? " (edited)" : "") << ": " << f;
        }
      }};
  mwrig::expect_sweep(medium, run, 50, wrong);
}

// A whole photo write (open, the thumbnail and the main picture, close) cut by power failures
// after its card writes: after every cut fsck.fat finds nothing but what an unfinished write
// leaves by design (clusters to reclaim, the free count, a size short of its chain), and a photo
// whose close came back before the cut decodes with its EXIF data and thumbnail as exiftool
// reads them.
TEST(PhotoPower, AWholeWriteUnderPowerCuts) {
  hosttest::TempDir dir;
  const std::string start = dir.file("start.img"), img = dir.file("card.img");
  mwrig::make_card(start, 64 * mwrig::MiB, "-s 1");
  CardSpec spec;
  spec.image = img;
  spec.speed = "instant";
  static const Bytes main = dsp_jpeg(320, 240, 6), thumb = dsp_jpeg(160, 120, 7);
  std::unique_ptr<mwrig::Rig> rig;
  bool lost = false, closed = false;
  // About ninety writes: every third one is cut.
  const powercut::Medium medium = mwrig::thinned(mwrig::card_medium(rig, start, img, lost), 3, 0);
  int wrong = 0, whole = 0;
  const powercut::Run run{
      [&] {
        rig.reset();
        rig = std::make_unique<mwrig::Rig>(spec);
      },
      [&] {
        closed = false;
        rig->on_task([&] {
          Still st(1u << 20);
          still = &st;
          Photo ph;
          bool ok = ph.open(u"D:\\P.JPG", 320, 240, false, st) == 0;
          st.queue({{thumb, FMT_PIC_THUMB}, {main, FMT_PIC_MAIN}});
          ok = ph.process(FMT_EXIF_FULL) == 0 && ok;
          // Closed: the close came back before the power went, whatever the sync after it met.
          closed = ph.close() == 0 && ok && !lost;
          mw_sync_all_drives();
          still = nullptr;
        });
      },
      [&](int64_t cut) {
        rig->unmount();
        rig.reset();
        const std::string f = mwrig::fsck(img);
        bool bad = !mwrig::beyond_unfinished_write(f).empty();
        if (closed) {
          ++whole;
          const std::string p = dir.file("p.jpg"), t = dir.file("t.jpg");
          hosttest::write_file(p, mwrig::mcopy(img, "P.JPG"));
          must("exiftool -b -ThumbnailImage " + p + " > " + t);
          bad |= djpeg_size(p) != "320 240" || tag(p, "Make") != "Zarvenic" ||
                 djpeg_size(t) != "160 120";
        }
        if (bad) {
          ++wrong;
          ADD_FAILURE() << "cut after write " << cut << (closed ? " (closed)" : "") << ": " << f;
        }
      }};
  mwrig::expect_sweep(medium, run, 100, wrong, 5);
  EXPECT_GT(whole, 0);
}

// ---- hostile input ----

// Mutants of a photo: bit flips, truncations, rewritten segment lengths, IFD offsets and counts,
// IFDs pointing at each other.
Bytes mutate(const Bytes& src, std::mt19937& rng) {
  Bytes b = src;
  auto pick = [&](size_t n) {
    return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng) : 0;
  };
  const size_t head = std::min<size_t>(b.size(), 1200);
  switch (pick(6)) {
    case 0:
      for (int i = 0, n = 1 + int(pick(8)); i < n; ++i) b[pick(head)] ^= uint8_t(1u << pick(8));
      break;
    case 1: b.resize(pick(b.size())); break;
    case 2: {  // a segment length
      size_t p = 2;
      for (size_t k = pick(5); k && p + 4 < b.size(); --k)
        p += 2 + (size_t{b[p + 2]} << 8 | b[p + 3]);
      if (p + 4 < b.size()) {
        const uint16_t v = uint16_t(pick(3) == 0 ? 0 : pick(2) ? 0xFFFF : pick(0x10000));
        b[p + 2] = uint8_t(v >> 8);
        b[p + 3] = uint8_t(v);
      }
      break;
    }
    case 3:  // an IFD offset or count in the TIFF header and IFD0
      for (int i = 0; i < 4 && head > 40; ++i) b[12 + 4 + pick(24)] = uint8_t(pick(256));
      break;
    case 4:  // IFD0's next-IFD offset pointing back at IFD0 or past the file
      if (head > 40) {
        const size_t n = size_t{b[20]} << 8 | b[21];
        const size_t at = 22 + 12 * n;
        if (at + 4 <= head) {
          const uint32_t v = pick(2) ? 8 : 0x7FFFFFF0;
          b[at] = uint8_t(v >> 24), b[at + 1] = uint8_t(v >> 16), b[at + 2] = uint8_t(v >> 8),
          b[at + 3] = uint8_t(v);
        }
      }
      break;
    default:  // value offsets inside IFD0's entries
      for (int i = 0; i < 6 && head > 200; ++i) {
        const size_t e = 22 + 12 * pick(11) + 8;
        b[e + pick(4)] = uint8_t(pick(256));
      }
      break;
  }
  return b;
}

TEST(Hostile, MutantsEndInAResultOrARefusal) {
  Card card;
  const std::string d = card.dir.path;
  ppm(d, 160, 120);
  must("cd " + d +
       " && cjpeg -optimize -restart 1 -outfile A.jpg src.ppm && cjpeg -outfile B.jpg src.ppm"
       " && cjpeg -outfile th.jpg src.ppm && exiftool -q -ExifByteOrder=II" +
       EXIF_TAGS + "-o C.jpg B.jpg");
  std::vector<Bytes> corpus = {hosttest::read_file(d + "/A.jpg"),
                               hosttest::read_file(d + "/C.jpg")};
  // A rig photo with thumbnail and screen-nail.
  const Written w =
      write_photo(card, {"three", FMT_EXIF_FULL, true, true, true, false}, u"R.JPG", thumb_pic());
  ASSERT_EQ(w.second, 0);
  corpus.push_back(hosttest::read_file(card.out("R.JPG")));
  card.boot();
  std::mt19937 rng(20261213);
  constexpr int MUTANTS = 120;
  std::vector<Bytes> mutants;
  for (int i = 0; i < MUTANTS; ++i)
    mutants.push_back(mutate(corpus[size_t(i) % corpus.size()], rng));
  int parsed = 0, refused = 0, outside = 0;
  const bool ended = card.rig->on_task(
      [&] {
        Viewer v(2u << 20);
        for (const Bytes& m : mutants) {
          FF_FILE* f = ff_fopen(mwrig::W(u"D:\\DCIM\\X.JPG"), mwrig::W(u"w"));
          if (!f) continue;
          if (!m.empty()) ff_fwrite(m.data(), 1, static_cast<uint32_t>(m.size()), f);
          ff_fclose(f);
          iavobj_flush(v.obj);
          if (v.open(u"D:\\DCIM\\X.JPG") != 0) continue;
          const int32_t info = v.process(FMT_OP_INFO);
          (info == 0 ? parsed : refused)++;
          // What lies past the ring stays as it was.
          const uint32_t lim = v.o->bits_base + v.o->bits_len;
          const uint8_t* guard = dram_at<uint8_t>(lim);
          Bytes before(guard, guard + 64);
          for (uint32_t mode : {FMT_EXIF_FEED_MAIN, FMT_EXIF_FEED_THUMB, FMT_EXIF_FEED_SCREEN}) {
            const uint32_t wp = v.wp();
            const int32_t n = v.process(mode);
            if (n > 0 && (wp + uint32_t(n) > lim)) ++outside;
          }
          if (!std::equal(before.begin(), before.end(), guard)) ++outside;
          v.close();
        }
      },
      300 * sim::NS_PER_S);
  EXPECT_TRUE(ended);
  EXPECT_EQ(parsed + refused, MUTANTS);
  EXPECT_GT(refused, 0);
  EXPECT_GT(parsed, 0);
  EXPECT_EQ(outside, 0);
}

}  // namespace
