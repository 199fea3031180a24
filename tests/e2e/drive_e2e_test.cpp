// A whole drive played through the run command in the DSP model's small mode: the recorder
// powered on with the vehicle's supply records by itself in one-minute loops with a GPS track,
// takes a shock, then the ignition goes off with a one-minute parking setting, the recorder
// records on for that minute and switches itself off through the Power Off application. Every
// file on the card is judged by the outside tools (fsck.fat, ffprobe, ffmpeg, exiftool, mtools),
// the sensor logs against the track, the panel by its pixels, the preference block read back
// from the chip's "pref" store, and the console by the lines of each step. Power cuts during the
// power-off's save leave a store that loads (the old block or the new one) and a recorder that
// records again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include "match.h"
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_prefs.h"
#include "gps_track.h"
#include "host.h"
#include "judge.h"
#include "mw/dmf.h"
#include "mwrig.h"
#include "nand_board.h"
#include "nvd.h"
#include "powercut.h"
#include "sensor_log.h"
#include "sim/board.h"
#include "vireo/app_pref.h"

namespace {

using hosttest::run;

std::string tail_of(const std::string& s, size_t n = 6000) {
  return s.substr(s.size() > n ? s.size() - n : 0);
}

using e2e_prefs::store_prefs;

// Object 0 of the chip's "pref" store as the firmware's store loads it; empty when it does not.
std::vector<uint8_t> stored_prefs(const std::string& nand) {
  mwrig::nand = open_nand(nand);
  if (!mwrig::nand) return {};
  std::vector<uint8_t> b(USER_PREF_SIZE);
  int size = -1, loaded = -1;
  {
    mwrig::CardRig card(64 * mwrig::MiB);
    EXPECT_TRUE(card.rig->on_task([&] {
      size = nvd_api_get_size(PREF_NVD_INST, PREF_NVD_ID);
      loaded = nvd_api_load(PREF_NVD_INST, PREF_NVD_ID, b.data(), USER_PREF_SIZE);
    }));
  }
  mwrig::nand.reset();
  if (size != static_cast<int>(USER_PREF_SIZE) || loaded < 0) return {};
  return b;
}

// The preferences of the drive: one-minute loops, a minute of parking after the ignition goes
// off, the G-sensor's Y axis at 800 mg, GPS on in the zone +4 h, the file positions kept.
USER_PREF drive_prefs() {
  USER_PREF p{USER_PREF_DEFAULT};
  app_pref_apply_reset_values(p);
  p.set8(PREF_RECYCLE, 1);
  p.set8(PREF_PARKING, 2);
  p.set8(0x94, 0);
  p.set8(0x95, 1);
  p.set8(0x96, 0);
  p.set8(PREF_TIME_ZONE, 4);
  p.set8(PREF_GPS, 1);
  p.set8(PREF_KEEP_FILE_IDS, 1);
  return p;
}

struct Drive {
  hosttest::TempDir dir;
  std::string nand = dir / "nand.img", card = dir / "card.img";

  hosttest::Cmd run_cardv(const std::string& until, const std::string& scenario,
                          const std::string& extra = "", const std::string& card_size = "256M") {
    const std::string scn = dir / "drive.scn";
    hosttest::write_file(scn, std::vector<uint8_t>(scenario.begin(), scenario.end()));
    hosttest::new_chip(nand);
    return run(std::string(CARDV_BINARY) + " --until " + until + " --scenario " + scn +
               " --nand " + nand + " --card " + card + ",size=" + card_size + " --rtc " +
               (dir / "rtc") + " --console none --dsp-production small " + extra + " 2>&1");
  }
  // The card's FAT volume as mtools reach it.
  std::string volume() const {
    const int64_t start = hosttest::card_volume_start(card);
    return start < 0 ? "" : card + "@@" + std::to_string(start);
  }
  std::string part() const { return hosttest::card_volume(card, dir / "part.img"); }
  // Names in a folder of the card, folders without their slash.
  std::vector<std::string> names(const std::string& folder) const {
    const hosttest::Cmd r = run("mdir -b -i " + volume() + " ::" + folder);
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '/') line.pop_back();
      const size_t slash = line.rfind('/');
      if (slash != std::string::npos && slash + 1 < line.size()) out.push_back(line.substr(slash + 1));
    }
    return out;
  }
  // A file of the card copied out; its host path.
  std::string copy_out(const std::string& path) const {
    const std::string f = dir / path.substr(path.rfind('/') + 1);
    std::remove(f.c_str());
    EXPECT_EQ(run("mcopy -n -i " + volume() + " ::" + path + " " + f).rc, 0) << path;
    return f;
  }
  bool read_only(const std::string& path) const {
    const hosttest::Cmd r = run("mattrib -i " + volume() + " ::" + path);
    const size_t at = r.out.find("::/");
    return r.rc == 0 && at != std::string::npos && r.out.substr(0, at).find('R') != std::string::npos;
  }
};

// The drive's speed: 15 m/s and up by a quarter each second, back every 40 seconds.
double drive_speed(int i) { return 15.0 + (i % 40) * 0.25; }

// Share of a panel capture's box that is within 15 % of a colour (ImageMagick).
double share_of(const std::string& png, const std::string& box, const std::string& colour) {
  const hosttest::Cmd c = run("convert '" + png + "' -crop " + box +
                              " +repage -fuzz 15% -fill black +opaque '" + colour +
                              "' -fill white -opaque '" + colour +
                              "' -colorspace Gray -format '%[fx:mean]' info:");
  EXPECT_EQ(c.rc, 0) << c.out;
  return std::atof(c.out.c_str());
}
// Distinct colours of a capture (ImageMagick's count after 4 bits a channel).
int colours_of(const std::string& png) {
  const hosttest::Cmd c =
      run("convert '" + png + "' -posterize 16 -format '%k' info:");
  return std::atoi(c.out.c_str());
}

// What exiftool says of a file: tag -> value (numbers as numbers, -n).
std::map<std::string, std::string> exif_of(const std::string& f) {
  const hosttest::Cmd r = run("exiftool -n -S -Duration -FileSize -ImageWidth -ImageHeight -Error -Warning '" +
                              f + "' 2>&1");
  std::map<std::string, std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const size_t c = line.find(": ");
    if (c != std::string::npos) out[line.substr(0, c)] = line.substr(c + 2);
  }
  out["rc"] = std::to_string(r.rc);
  return out;
}

// A movie of the card: read by ffprobe, decoded whole by ffmpeg without a word, read by exiftool
// without an error giving ffprobe's duration and file size. exiftool reads the track header's
// picture size, which is the encode size the recorder set up (720 x 480); the small production
// encodes a quarter of each side, which is what ffprobe reads from the stream. Its seconds.
double judge_movie(const Drive& d, const std::string& path) {
  SCOPED_TRACE(path);
  const std::string f = d.copy_out(path);
  const hosttest::Cmd dec = run("ffmpeg -v error -i " + f + " -f null - 2>&1");
  EXPECT_EQ(dec.rc, 0);
  EXPECT_EQ(dec.out, "") << "decoded whole without a word";
  // One ffprobe for the picture size, the duration and the bytes.
  std::map<std::string, std::string> probe;
  {
    std::istringstream in(run("ffprobe -v error -select_streams v:0 -show_entries "
                              "format=duration,size:stream=width,height -of default=nw=1 " + f)
                              .out);
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) probe[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  const double dur = std::atof(probe["duration"].c_str());
  EXPECT_EQ(probe["width"] + "," + probe["height"], "180,120");
  const std::string bytes = probe["size"] + "\n";
  auto exif = exif_of(f);
  EXPECT_EQ(exif["rc"], "0");
  EXPECT_EQ(exif.count("Error"), 0u) << exif["Error"];
  EXPECT_NEAR(std::atof(exif["Duration"].c_str()), dur, 0.1) << "exiftool and ffprobe agree";
  EXPECT_EQ(exif["FileSize"] + "\n", bytes);
  EXPECT_EQ(exif["ImageWidth"], "720");
  EXPECT_EQ(exif["ImageHeight"], "480");
  return dur;
}

// The thumbnail box of a movie (found from the file's end, where the movie box is): its size, the
// byte count of the picture it carries, djpeg's reading of that picture as a PNM header ("P6",
// width, height) and the dimensions word a player reads 167 bytes into the box's payload (the
// picture's height and width in the encoder's JPEG layout).
struct Thumbnail {
  uint32_t box = 0, bytes = 0, dims = 0;
  int w = 0, h = 0;
};
Thumbnail thumbnail_of(const std::string& movie) {
  Thumbnail t;
  const std::vector<uint8_t> b = hosttest::read_file(movie);
  static constexpr uint8_t TYPE[4] = {0xA9, 't', 'h', 'm'};
  const auto at = std::find_end(b.begin(), b.end(), TYPE, TYPE + 4);
  const auto be32 = [&](size_t i) {
    return i + 4 <= b.size() ? uint32_t{b[i]} << 24 | uint32_t{b[i + 1]} << 16 |
                                   uint32_t{b[i + 2]} << 8 | b[i + 3]
                             : 0u;
  };
  if (at == b.end() || at - b.begin() < 4) return t;
  const size_t box = size_t(at - b.begin()) - 4;
  t.box = be32(box);
  t.bytes = be32(box + 8);
  t.dims = be32(box + 8 + 167);
  if (!t.bytes || box + 12 + t.bytes > b.size()) return t;
  const std::string jpg = movie + ".thm.jpg";
  hosttest::write_file(
      jpg, std::vector<uint8_t>(b.begin() + long(box + 12), b.begin() + long(box + 12 + t.bytes)));
  const hosttest::Cmd d = run("djpeg -pnm " + jpg + " | head -c 16");
  std::sscanf(d.out.c_str(), "P6 %d %d", &t.w, &t.h);
  return t;
}

}  // namespace

// The drive. Seconds of simulated time: 0 the vehicle's supply on and the GPS track running; the
// recorder records by itself; 45 a shock; 150 the ignition off; the notice and a minute of
// parking while recording goes on; then the recording stops and the Power Off application
// switches the board off. Panel captures: 40 live view, 50 the lock icon, the power-off picture
// waits for the photo player.
TEST(Drive, AWholeDriveEndToEnd) {
  Drive d;
  store_prefs(d.nand, drive_prefs());
  const std::vector<TrackPoint> track = make_track(d.dir, 260, drive_speed);
  ASSERT_FALSE(track.empty());
  const std::string live = d.dir / "live40.png", lock = d.dir / "lock50.png";
  const hosttest::Cmd r = d.run_cardv("300s",
                                      "0s usb-cable in\n"
                                      "0s gps " + (d.dir / "track.nmea") + "\n"
                                      "40s capture panel " + live + "\n"
                                      "45s gsensor shock 0 1500 0\n"
                                      "50s capture panel " + lock + "\n"
                                      "150s usb-cable out\n");
  const std::string tail = tail_of(r.out);
  ASSERT_EQ(r.rc, 0) << tail;
  // The console: each step's line, in order.
  size_t at = 0;
  for (const char* line :
       {"app_switch_to: opened 20", "rec_car: record", "hmsg_user_shake_button",
        "power loss: notice", "power loss: parking 2", "sys_status.usb_out_counter = 60",
        "power off", "stop_record_test", "======= Power Off =======",
        "PowerOff: preferences saved rval=0", "app_switch_to: replaced 20 by 17",
        "the firmware switched the power off"}) {
    const size_t next = r.out.find(line, at);
    EXPECT_NE(next, std::string::npos) << line << "\n" << tail;
    if (next != std::string::npos) at = next;
  }
  EXPECT_EQ(r.out.find("no word from the file jobs"), std::string::npos) << "the jobs answered";
  EXPECT_EQ(r.out.find("the file jobs failed"), std::string::npos);

  // The card: a clean file system holding the DCF folder with the movies and their logs, and the
  // print order's folder.
  const hosttest::Cmd fsck = run("fsck.fat -n " + d.part() + " 2>&1");
  EXPECT_EQ(fsck.rc, 0) << fsck.out;
  EXPECT_EQ(d.names("/"), (std::vector<std::string>{"DCIM", "MISC"}));
  std::vector<std::string> movies;
  for (const std::string& m : d.names("/DCIM/100MEDIA")) {
    EXPECT_TRUE(hosttest::regex_match(m, hosttest::regex(R"(\d{8}_\d{4}\.MP4)"))) << m;
    movies.push_back(m);
  }
  ASSERT_GE(movies.size(), 4u) << tail;
  std::set<std::string> infos;
  for (std::string f : d.names("/DCIM/INFO")) {
    for (char& c : f) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    infos.insert(f);
  }
  EXPECT_EQ(infos.size(), movies.size()) << "one log a movie";

  // Every movie judged by the tools (above); a whole loop but the last.
  double total = 0;
  size_t shocked = movies.size();
  int shocks = 0, g_lines = 0;
  for (size_t i = 0; i < movies.size(); ++i) {
    const std::string& m = movies[i];
    SCOPED_TRACE(m);
    const double dur = judge_movie(d, "/DCIM/100MEDIA/" + m);
    total += dur;
    if (i + 1 < movies.size()) {
      EXPECT_NEAR(dur, 60.0, 0.5) << "a whole loop";
    }
    // Its own thumbnail, 160 x 120, in the box of 90,000 bytes.
    const Thumbnail thm = thumbnail_of(d.dir / m);
    EXPECT_EQ(thm.box, 90000u);
    EXPECT_GT(thm.bytes, 0u) << "a picture in the box";
    EXPECT_EQ(thm.w, 160);
    EXPECT_EQ(thm.h, 120);
    EXPECT_EQ(thm.dims, 120u << 16 | 160u);

    // Its log: the accelerometer's samples and, once a second, the track's point.
    const std::string info = m.substr(0, 14) + "DAT";
    ASSERT_EQ(infos.count(info), 1u) << "a log beside the movie";
    const std::vector<uint8_t> bytes = hosttest::read_file(d.copy_out("/DCIM/INFO/" + info));
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    for (std::string line; std::getline(in, line);) {
      ASSERT_FALSE(line.empty());
      ASSERT_EQ(line.back(), '\r') << "lines end in CR LF";
      line.pop_back();
      if (line.rfind("[S]\t", 0) == 0) {
        if (line == "[S]\t1500\t1000\t0") {
          ++shocks;
          shocked = i;
        } else {
          EXPECT_EQ(line, "[S]\t0\t1000\t0");
        }
        continue;
      }
      ASSERT_EQ(line.rfind("[G]\t", 0), 0u) << line;
      ++g_lines;
      GpsLogLine g;
      ASSERT_TRUE(parse_gps_log_line(line, &g)) << line;
      EXPECT_EQ(g.date, 20270101) << line;
      // Local 03:59:00 (the zone +4 h) is the track's first point.
      const int p = g.secs - (3 * 3600 + 59 * 60);
      ASSERT_GE(p, 0) << line;
      ASSERT_LT(p, int(track.size())) << line;
      EXPECT_EQ(g.ns, 'N');
      EXPECT_EQ(g.ew, 'E');
      EXPECT_NEAR(g.lat, track[size_t(p)].lat, 2e-5) << line;
      EXPECT_NEAR(g.lon, track[size_t(p)].lon, 2e-5) << line;
      // The speed comes in its own sentence ($GPVTG), the position in $GPRMC: a line written
      // between the two carries a neighbouring second's speed.
      const int now_kmh = int(track[size_t(p)].speed_ms * 3.6 + 1e-6);
      const int before_kmh = p > 0 ? int(track[size_t(p - 1)].speed_ms * 3.6 + 1e-6) : now_kmh;
      const int next_kmh =
          p + 1 < int(track.size()) ? int(track[size_t(p + 1)].speed_ms * 3.6 + 1e-6) : now_kmh;
      EXPECT_TRUE(g.kmh == now_kmh || g.kmh == before_kmh || g.kmh == next_kmh) << line;
      EXPECT_EQ(g.course, 45) << line;
    }
  }
  EXPECT_GT(total, 200.0) << "from the start of the recording to the end of the parking minute";
  EXPECT_GT(g_lines, 150);
  // The shock: one sample in one movie; that movie and the next are protected, no other.
  EXPECT_EQ(shocks, 1);
  ASSERT_LT(shocked + 1, movies.size());
  for (size_t i = 0; i < movies.size(); ++i)
    EXPECT_EQ(d.read_only("/DCIM/100MEDIA/" + movies[i]), i == shocked || i == shocked + 1)
        << movies[i];

  // The panel: the road's scene in live view at 40 s without the lock icon, the lock icon (its
  // yellow box right of the recorded time) at 50 s.
  EXPECT_GT(colours_of(live), 50) << "the scene, not a blank screen";
  EXPECT_LT(share_of(live, "16x24+140+8", "rgb(255,220,0)"), 0.1);
  EXPECT_GT(share_of(lock, "16x24+140+8", "rgb(255,220,0)"), 0.2);

  // The preference block the power-off saved: the newest movie's number is the video position
  // kept; the drive's settings are there.
  const std::vector<uint8_t> pref = stored_prefs(d.nand);
  ASSERT_EQ(pref.size(), USER_PREF_SIZE);
  USER_PREF p{};
  std::copy(pref.begin(), pref.end(), p.b.begin());
  EXPECT_EQ(p.u32(PREF_FILE_ID_2),
            dcf_make_obj_id(100, static_cast<uint32_t>(std::stoi(movies.back().substr(9, 4)))));
  EXPECT_EQ(p.u8(PREF_PARKING), 2);
  EXPECT_EQ(p.u8(PREF_RECYCLE), 1);
}

namespace {

// One stamp area of the DSP's OSD blend command, as the DSP trace decodes it.
struct Area {
  int x = -1, y = -1, w = 0, h = 0;
};
Area area_of(const std::string& line, const std::string& name) {
  Area a;
  hosttest::smatch m;
  if (hosttest::regex_search(line, m,
                             hosttest::regex(name + "_enable=1 " + name + "_width=(\\d+) " + name +
                                             "_pitch=\\d+ " + name + "_height=(\\d+) " + name +
                                             "_start_x=(\\d+) " + name + "_start_y=(\\d+)")))
    a = {std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[1]), std::stoi(m[2])};
  return a;
}

}  // namespace

// The recording stamp of a drive with a GPS fix, the pictures coded in full: the date and time
// line (the stamp's second area) stays at the picture's bottom and the GPS line (its third) stands
// a line above it, as the DSP's trace of the blend command shows; a picture of the movie, read by
// ffmpeg, has the GPS line's white text in its own rows above the date and time.
TEST(Drive, TheGpsLineStandsAboveTheDateAndTime) {
  Drive d;
  USER_PREF prefs = drive_prefs();
  prefs.set8(PREF_PARKING, 0);
  store_prefs(d.nand, prefs);
  make_track(d.dir, 60, drive_speed);
  const std::string trace = d.dir / "dsp.trace";
  const hosttest::Cmd r = d.run_cardv(
      "40s", "0s usb-cable in\n0s gps " + (d.dir / "track.nmea") + "\n20s usb-cable out\n",
      "--dsp-production full --dsp-trace " + trace);
  ASSERT_EQ(r.rc, 0) << tail_of(r.out);
  ASSERT_NE(r.out.find("gui_get_gps_data func 3"), std::string::npos) << "a fix";
  // The last blend command of the recording with both lines.
  const std::vector<uint8_t> t = hosttest::read_file(trace);
  std::istringstream in(std::string(t.begin(), t.end()));
  Area line, gps;
  for (std::string l; std::getline(in, l);) {
    if (l.find(" osd_blend ") == std::string::npos) continue;
    const Area a = area_of(l, "blend_area2"), b = area_of(l, "blend_area3");
    if (a.h && b.h) line = a, gps = b;
  }
  ASSERT_GT(line.h, 0) << "the stamp's lines were blended";
  // The texts fill the top half of their areas (a font of 35 rows at most): a line apart.
  EXPECT_GE(line.y - gps.y, 32) << "GPS at " << gps.y << ", date and time at " << line.y;
  EXPECT_LE(line.y + line.h, 480);
  EXPECT_GE(gps.y, 0);

  const std::vector<std::string> movies = d.names("/DCIM/100MEDIA");
  ASSERT_EQ(movies.size(), 1u) << tail_of(r.out);
  const std::string f = d.copy_out("/DCIM/100MEDIA/" + movies[0]);
  const std::string png = d.dir / "frame.png";
  ASSERT_EQ(run("ffmpeg -v error -ss 10 -i " + f + " -frames:v 1 -y " + png).rc, 0);
  // The GPS text's white (the scene's greys and the frame counter's cells lie elsewhere or lower).
  const auto white = [&](const Area& a) {
    return share_of(png,
                    std::to_string(a.w) + "x" + std::to_string(a.h / 2) + "+" +
                        std::to_string(a.x) + "+" + std::to_string(a.y),
                    "white");
  };
  EXPECT_GT(white(gps), 0.1) << "the GPS line in its own rows";
  EXPECT_GT(white(line), 0.05) << "the date and time below it";
}

// The event key in a drive. The GPS module sits on the console UART's receive line, and no key
// of the board, the remote or the framework gives the event key, so the key is typed on the
// console as the application's test command in a drive without the GPS module: the recorder of
// the non-overlapped event clips (boot option "emergency_type=prec_non_overlapped") records by
// itself in one-minute loops, the shock at 20 s protects its movie, the event key at 30 s makes
// the pre-record muxer pair write the event clip in "D:\EVENT" (named from the movie with "_E"
// and the clip's number): the seconds kept before the key and what follows, 30 s in all as the
// application asks when the clip opens, while the loop's files go on whole and one after the
// other; the ignition off at 100 s without parking powers the recorder off. Every movie and the
// clip are judged by the tools; the card is clean.
TEST(Drive, TheEventKeyPutsAClipInTheEventFolder) {
  Drive d;
  USER_PREF prefs = drive_prefs();
  prefs.set8(PREF_PARKING, 0);
  prefs.set8(PREF_GPS, 0);
  store_prefs(d.nand, prefs);
  const hosttest::Cmd r = d.run_cardv(
      "140s",
      "0s usb-cable in\n"
      "20s gsensor shock 0 1500 0\n"
      "30s console t app hmi 0xFFFE000E\\r\n"
      "100s usb-cable out\n",
      "--cmdline '" + std::string(sim::DEFAULT_CMDLINE) + " emergency_type=prec_non_overlapped'");
  const std::string tail = tail_of(r.out);
  ASSERT_EQ(r.rc, 0) << tail;
  size_t at = 0;
  for (const char* line :
       {"Vireo emergency type set to EMERGENCY_PREC_NON_OVERLAPPED", "rec_car: record",
        "hmsg_user_shake_button", "application receives user command 0xFFFE000E",
        "[Debug - Event recording] Non-overlapped case. Event recording starts.",
        "The event clip filename is", "power loss: notice", "======= Power Off =======",
        "the firmware switched the power off"}) {
    const size_t next = r.out.find(line, at);
    EXPECT_NE(next, std::string::npos) << line << "\n" << tail;
    if (next != std::string::npos) at = next;
  }
  const hosttest::Cmd fsck = run("fsck.fat -n " + d.part() + " 2>&1");
  EXPECT_EQ(fsck.rc, 0) << fsck.out;
  const std::vector<std::string> root = d.names("/");
  EXPECT_EQ(std::set<std::string>(root.begin(), root.end()),
            (std::set<std::string>{"DCIM", "EVENT", "MISC"}));
  const std::vector<std::string> movies = d.names("/DCIM/100MEDIA");
  const std::vector<std::string> clips = d.names("/EVENT");
  ASSERT_EQ(clips.size(), 1u) << tail;
  ASSERT_GE(movies.size(), 1u);
  // The clip is the segment after the key's, named from the movie the key came in: its name and
  // the suffix "_E" with the clip's number.
  EXPECT_TRUE(hosttest::regex_match(clips[0], hosttest::regex(movies[0].substr(0, 13) + R"(_E\d{4}\.MP4)")))
      << clips[0];
  EXPECT_NEAR(judge_movie(d, "/EVENT/" + clips[0]), 30.0, 0.6) << "within a group of pictures";
  EXPECT_NE(r.out.find("Event recording stops."), std::string::npos) << tail;
  for (size_t i = 0; i < movies.size(); ++i) {
    const double dur = judge_movie(d, "/DCIM/100MEDIA/" + movies[i]);
    if (i + 1 < movies.size()) {
      EXPECT_NEAR(dur, 60.0, 0.6) << movies[i] << ": the loop goes on whole";
    }
  }
  // The shock's movie is protected.
  EXPECT_TRUE(d.read_only("/DCIM/100MEDIA/" + movies[0])) << movies[0];
}

namespace {

// The seconds of simulated time at which the firmware switched the power off in a run's log.
constexpr int64_t CUT_LIMIT = 10, CUT_STRIDE = 9;

double power_off_at(const std::string& log) {
  hosttest::smatch m;
  if (!hosttest::regex_search(log, m, hosttest::regex(R"(\[board\] power off after ([\d.]+) s)")) ||
      log.find("the firmware switched the power off") == std::string::npos)
    return -1;
  return std::atof(m[1].str().c_str());
}

}  // namespace

// Power fails after each NAND write from a second before the Power Off application's start to
// the power-off (its save of the preferences and the switch's save after it); the run without a
// cut leaves the stored file positions as they were (preference 0x63 at 0). The ignition goes
// off at 5 s without parking, so the recorder powers off about 17 s later. After each cut the
// board boots again: the "pref" store loads a whole block (the old or the new one: neither the
// defaults nor a mismatch are reported), the supply comes back, the recorder records again on the
// REC key, and
// the ignition going off once more ends the run with a clean power-off and a clean card.
TEST(Drive, PowerCutsDuringThePowerOffSave) {
  Drive d;
  USER_PREF start = drive_prefs();
  start.set8(PREF_PARKING, 0);
  // Positions not kept: the ones stored stay through the power-off's save.
  start.set8(PREF_KEEP_FILE_IDS, 0);
  start.set32(PREF_FILE_ID_2, 0x11223344);
  start.set32(PREF_FILE_ID_0, 0x55);
  start.set32(PREF_FILE_ID_1, 0x66);
  store_prefs(d.nand, start);
  const std::string nand_start = d.dir / "nand.start";
  ASSERT_TRUE(hosttest::copy_sparse(d.nand, nand_start));
  const std::string drive = "0s usb-cable in\n5s usb-cable out\n";

  // The run without a cut: when the power goes.
  const hosttest::Cmd ref = d.run_cardv("40s", drive);
  ASSERT_EQ(ref.rc, 0) << tail_of(ref.out);
  const double off_s = power_off_at(ref.out);
  ASSERT_GT(off_s, 5.0) << tail_of(ref.out);
  ASSERT_NE(ref.out.find("======= Power Off ======="), std::string::npos);
  ASSERT_NE(ref.out.find("PowerOff: preferences saved rval=0"), std::string::npos);
  const std::vector<uint8_t> kept = stored_prefs(d.nand);
  ASSERT_EQ(kept.size(), USER_PREF_SIZE);
  USER_PREF k{};
  std::copy(kept.begin(), kept.end(), k.b.begin());
  EXPECT_EQ(k.u32(PREF_FILE_ID_2), 0x11223344u);
  EXPECT_EQ(k.u32(PREF_FILE_ID_0), 0x55u);
  EXPECT_EQ(k.u32(PREF_FILE_ID_1), 0x66u);

  char after[160];
  std::snprintf(after, sizeof after,
                "%.3fs usb-cable in\n%.3fs key REC\n%.3fs usb-cable out\n", off_s + 3,
                off_s + 18, off_s + 30);
  const std::string until = std::to_string(static_cast<int>(off_s) + 60) + "s";
  const std::string cut_at = std::to_string(off_s - 1.0) + "s";
  int64_t cut_n = -1;
  std::string log;
  powercut::Medium medium{[&] {
                            hosttest::copy_sparse(nand_start, d.nand);
                            std::remove(d.card.c_str());
                            std::remove((d.dir / "rtc").c_str());
                          },
                          [&](int64_t n) { cut_n = n; },
                          [&] { return log.find("power cut: booting again") != std::string::npos; }};
  powercut::Run runs{
      [] {},
      [&] {
        log = d.run_cardv(until, drive + cut_at + " nand-cut " + std::to_string(cut_n + 1) +
                                     "\n" + after)
                  .out;
      },
      [&](int64_t cut) {
        SCOPED_TRACE("cut at NAND write " + std::to_string(cut * CUT_STRIDE + 1));
        const size_t again = log.find("power cut: booting again");
        if (again == std::string::npos) {
          // The last run: the power-off finished before the cut came.
          EXPECT_GT(power_off_at(log), 0) << tail_of(log);
          return;
        }
        const std::string next = log.substr(again);
        EXPECT_EQ(next.find("Save default preference"), std::string::npos) << tail_of(next);
        EXPECT_EQ(next.find("User preference didn't"), std::string::npos) << tail_of(next);
        EXPECT_NE(next.find("rec_car: record"), std::string::npos) << "records again\n"
                                                                   << tail_of(next);
        EXPECT_GT(power_off_at(next), off_s) << "a clean power-off at the end\n" << tail_of(next);
        const hosttest::Cmd fsck = run("fsck.fat -n " + d.part() + " 2>&1");
        EXPECT_EQ(fsck.rc, 0) << fsck.out;
      }};
  // A power-off writes about 35 times to the chip; every ninth write is cut, so that the sweep
  // stays within the CPU budget (each cut is a run of the recorder).
  const powercut::Outcome out = powercut::sweep(mwrig::strided(medium, CUT_STRIDE, 0), runs, CUT_LIMIT);
  EXPECT_TRUE(out.ended);
  EXPECT_GT(out.cuts, 0);
  std::printf("power-off save: %lld cuts\n", static_cast<long long>(out.cuts));
}
