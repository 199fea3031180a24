// The product end to end: the recorder's firmware powered on in the car (the USB cable in from
// 0 s, as scripts/run.sh does) on a new card boots through the USB menu into the car recorder,
// which records by itself; the ignition going off (the cable out) stops the recording and powers
// the recorder off. The card is judged by fsck.fat, mtools, ffprobe and ffmpeg, the panel's
// picture by its pixels.
#include <gtest/gtest.h>

#include <png.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "arch/le.h"
#include "e2e_prefs.h"
#include "gps_track.h"
#include "host.h"
#include "judge.h"
#include "match.h"
#include "mwrig.h"
#include "nand_board.h"
#include "nvd.h"
#include "riffwalk.h"
#include "sensor_log.h"
#include "vireo/app_pref.h"

namespace {

using hosttest::run;

struct Run {
  hosttest::Cmd cmd;
  std::string dir;
};

// The run command on a new card and chip, with a scenario after the cable's "0s usb-cable in".
hosttest::Cmd run_cardv(const hosttest::TempDir& dir, const std::string& until,
                        const std::string& scenario, const std::string& extra = "",
                        const std::string& card_size = "256M") {
  const std::string scn = dir / "drive.scn";
  hosttest::write_file(scn, std::vector<uint8_t>(scenario.begin(), scenario.end()));
  hosttest::new_chip(dir / "nand.img");
  return run(std::string(CARDV_BINARY) + " --until " + until + " --scenario " + scn + " --nand " +
             (dir / "nand.img") + " --card " + (dir / "card.img") + ",size=" + card_size + " --rtc " +
             (dir / "rtc") + " --console none " + extra + " 2>&1");
}

// The card's FAT volume as a file of its own (mtools and fsck.fat read it).
std::string volume(const hosttest::TempDir& dir) {
  return hosttest::card_volume(dir / "card.img", dir / "part.img");
}

std::vector<std::string> names_in(const std::string& part, const std::string& folder) {
  const hosttest::Cmd r = run("mdir -b -i " + part + " ::" + folder);
  std::vector<std::string> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '/') line.pop_back();  // a folder
    const size_t slash = line.rfind('/');
    if (slash != std::string::npos && slash + 1 < line.size())
      out.push_back(line.substr(slash + 1));
  }
  return out;
}

struct Picture {
  unsigned w = 0, h = 0;
  std::vector<uint8_t> rgb;
};
Picture read_png(const std::string& path) {
  Picture p;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return p;
  img.format = PNG_FORMAT_RGB;
  p.rgb.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, p.rgb.data(), 0, nullptr)) return {};
  p.w = img.width;
  p.h = img.height;
  return p;
}

// Distinct colours (coarsely: 4 bits a channel) and the share of black pixels.
void judge(const Picture& p, size_t* colours, double* black) {
  std::set<uint32_t> seen;
  size_t dark = 0;
  for (size_t i = 0; i + 2 < p.rgb.size(); i += 3) {
    const uint8_t r = p.rgb[i], g = p.rgb[i + 1], b = p.rgb[i + 2];
    seen.insert(uint32_t(r >> 4) << 8 | uint32_t(g >> 4) << 4 | uint32_t(b >> 4));
    dark += r < 16 && g < 16 && b < 16;
  }
  *colours = seen.size();
  *black = p.rgb.empty() ? 1.0 : double(dark) * 3 / double(p.rgb.size());
}

// The segments of a loop recording in folder order (MMDDHHMM_NNNN.MP4): each named `minutes` on
// from the last with the next number, each played whole by ffmpeg, each a whole loop but the
// last, which lasts more than `last_s`. Their seconds in all.
double expect_loop_segments(const hosttest::TempDir& dir, const std::string& part,
                            const std::vector<std::string>& movies, int minutes, double last_s) {
  double total = 0;
  for (size_t i = 0; i < movies.size(); ++i) {
    const std::string& m = movies[i];
    SCOPED_TRACE(m);
    EXPECT_EQ(std::stoi(m.substr(6, 2)), minutes * static_cast<int>(i));
    EXPECT_EQ(std::stoi(m.substr(9, 4)), static_cast<int>(i + 1));
    const std::string f = dir / m;
    EXPECT_EQ(run("mcopy -n -i " + part + " ::/DCIM/100MEDIA/" + m + " " + f).rc, 0);
    EXPECT_EQ(run("ffmpeg -v error -i " + f + " -f null - 2>&1").out, "");
    const double d = std::atof(
        run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + f).out.c_str());
    total += d;
    if (i + 1 < movies.size()) EXPECT_NEAR(d, 60.0 * minutes, 0.5) << "a whole loop";
    else EXPECT_GT(d, last_s);
  }
  return total;
}

using e2e_prefs::store_loop_length;

// The track's speed in the sensor-log tests: rising steadily from 15 m/s.
double rising_speed(int i) { return 15.0 + i * 0.05; }

}  // namespace

// Two minutes in the car: live view on the panel at 60 s, the recording started by itself, the
// ignition off at 95 s; afterwards the card holds date-named movies in the DCF folder, each read
// by ffprobe and decoded whole by ffmpeg without a word, and the file system is clean.
TEST(RunCommand, TwoMinutesInTheCarLeaveDecodableMoviesAndACleanCard) {
  hosttest::TempDir dir;
  const std::string panel = dir / "panel60.png", dark = dir / "panel1.png";
  const hosttest::Cmd r = run_cardv(dir, "120s",
                                    "0s usb-cable in\n"
                                    "1s capture panel " +
                                        dark +
                                        "\n"
                                        "60s capture panel " +
                                        panel +
                                        "\n"
                                        "95s usb-cable out\n",
                                    "--dsp-production small");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  for (const char* line : {"app_usb_menu_start", "app_switch_to: opened 20", "rec_car: record",
                           "power loss: notice", "stop_record_test", "======= Power Off ======="})
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  // The menu the cable starts with holds the video player: the DSP boots for decoding first, and
  // the recorder the menu leaves to switches it to encoding.
  const size_t decode = r.out.find("DSP boot done in DECODE_MODE");
  EXPECT_NE(decode, std::string::npos);
  EXPECT_LT(decode, r.out.find("DSP change mode done in ENCODE_MODE"));

  const std::string part = volume(dir);
  const hosttest::Cmd fsck = run("fsck.fat -n " + part + " 2>&1");
  EXPECT_EQ(fsck.rc, 0) << fsck.out;
  EXPECT_EQ(fsck.out.find("differ"), std::string::npos) << fsck.out;

  EXPECT_EQ(names_in(part, "/"), (std::vector<std::string>{"DCIM", "MISC"}))
      << "the recordings and the print order's folder, nothing else in the root";
  const std::vector<std::string> movies = names_in(part, "/DCIM/100MEDIA");
  ASSERT_FALSE(movies.empty());
  const hosttest::regex dated(R"(\d{8}_\d{4}\.MP4)");
  for (const std::string& m : movies) {
    SCOPED_TRACE(m);
    EXPECT_TRUE(hosttest::regex_match(m, dated)) << "month, day, hour, minute, then the number";
    const std::string f = dir / m;
    ASSERT_EQ(run("mcopy -n -i " + part + " ::/DCIM/100MEDIA/" + m + " " + f).rc, 0);
    const hosttest::Cmd probe =
        run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + f);
    EXPECT_EQ(probe.rc, 0);
    EXPECT_NE(probe.out.find("h264"), std::string::npos) << probe.out;
    // The default resolution's encode entry is D1 (720x480); the small production makes a
    // quarter of each side.
    const hosttest::Cmd size = run(
        "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " + f);
    EXPECT_EQ(size.out, "180,120\n") << "the encode size the application asked for";
    const hosttest::Cmd dec = run("ffmpeg -v error -i " + f + " -f null - 2>&1");
    EXPECT_EQ(dec.rc, 0);
    EXPECT_EQ(dec.out, "") << "decoded whole without a word";
    const hosttest::Cmd dur =
        run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + f);
    EXPECT_GT(std::atof(dur.out.c_str()), 60.0) << "from its start to the ignition off";
  }

  // The panel: dark before the start-up's picture lit it, the road's scene in live view at 60 s.
  size_t colours = 0;
  double black = 0;
  const Picture live = read_png(panel);
  ASSERT_GT(live.w, 0u);
  judge(live, &colours, &black);
  EXPECT_GT(colours, 50u) << "the scene, not a blank screen";
  EXPECT_LT(black, 0.5);
  const Picture early = read_png(dark);
  ASSERT_GT(early.w, 0u);
  judge(early, &colours, &black);
  EXPECT_GT(black, 0.99) << "no picture before the start-up's";
}

// Three minutes in the car with the default loop length (two minutes), the DSP replaying its
// pictures to keep the run cheap: the segments follow one another without a gap, the first of
// the loop's length, the second named two minutes later with the next number, and each plays.
// Two segments show the loop's split; the ten one-minute loops below show a longer run of them.
TEST(RunCommand, LoopSegmentsFollowOneAnother) {
  hosttest::TempDir dir;
  const hosttest::Cmd r =
      run_cardv(dir, "200s", "0s usb-cable in\n180s usb-cable out\n", "--dsp-production replay");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  const std::string part = volume(dir);
  EXPECT_EQ(run("fsck.fat -n " + part).rc, 0);
  const std::vector<std::string> movies = names_in(part, "/DCIM/100MEDIA");
  ASSERT_EQ(movies.size(), 2u);
  expect_loop_segments(dir, part, movies, 2, 30.0);
}

// Ten minutes in the car with the loop length set to a minute (the stored preference): the
// segments follow one another without a gap, each a minute long but the last, named a minute
// apart with consecutive numbers; each plays whole and the file system is clean. Ten, so that
// the numbers reach two digits (0010): the longest of these runs. In the small production, not
// the replay: replayed, the case took 93 CPU seconds against 79 (its movies are the full
// picture size, which ffmpeg then decodes whole).
TEST(RunCommand, OneMinuteLoopsForTenMinutes) {
  hosttest::TempDir dir;
  store_loop_length(dir / "nand.img", 1);
  const hosttest::Cmd r =
      run_cardv(dir, "600s", "0s usb-cable in\n580s usb-cable out\n", "--dsp-production small",
                "512M");  // ten minutes fit the card with the loop's reserve: nothing deleted
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  EXPECT_EQ(r.out.find("Save default preference"), std::string::npos) << "the stored block is used";
  const std::string part = volume(dir);
  const hosttest::Cmd fsck = run("fsck.fat -n " + part + " 2>&1");
  EXPECT_EQ(fsck.rc, 0) << fsck.out;
  const std::vector<std::string> movies = names_in(part, "/DCIM/100MEDIA");
  ASSERT_EQ(movies.size(), 10u);
  const double total = expect_loop_segments(dir, part, movies, 1, 20.0);
  EXPECT_GT(total, 570.0) << "from the start of the recording to the ignition off";
}

// The whole middleware is up under the recorder: the shell's task list, typed on the console
// while the car recorder runs, shows every monitor's task beside the recorder's and the
// application's.
TEST(RunCommand, TheTaskListShowsTheMonitorsBesideTheRecorder) {
  hosttest::TempDir dir;
  // The task list is the firmware's, whatever way the DSP model makes its pictures: the small
  // production, at a third of the full one's CPU.
  const hosttest::Cmd r =
      run_cardv(dir, "25s", "0s usb-cable in\n20s console ps\\r\n", "--dsp-production small");
  ASSERT_EQ(r.rc, 0) << r.out;
  // A row of the list: task id, priority, state, ... and the task's name.
  const hosttest::regex row(R"(^\s*\d+\s+\d+\s+[A-Z_]+\s.*)");
  for (const char* task :
       {"Qova YUV signal monitor", "Framerate monitor (AVSYNC)", "Storage monitor", "PCBR monitor",
        "Framerate monitor (VOUT)", "Framerate monitor (VOUT2)", "Framerate monitor (VDSP)",
        "Recorder Mux Manager", "Host Control Manager"}) {
    bool listed = false;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      listed |= line.find(task) != std::string::npos && hosttest::regex_match(line, row);
    }
    EXPECT_TRUE(listed) << task << "\n" << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  }
  // The board's gyro information names no stabilisation input: no stabiliser task.
  EXPECT_EQ(r.out.find("Image Stabilizer"), std::string::npos);
}

// A drive with the G-sensor and a GPS track (a GPX made into NMEA by gpsbabel, one point a second
// from 23:59:00 UTC on 31 December 2026, the time zone +4 h) with one-minute loops: the clock
// follows GPS time plus the zone (the movies are named from 1 January 2027, 03:59), the shock
// reaches the recorder as its lock request, each movie gets its sensor log in
// DCIM/INFO named after it, whose "[S]" lines are the accelerometer's samples (Y, Z, -X in mg:
// gravity on Z, the shock's 1500 mg on Y once) ten a second and whose "[G]" lines, once a second, are the track's positions and speeds at their seconds; garbled
// sentences are dropped with a message and lose nothing else; with the receiver off the fix goes
// within a few seconds and no position is logged after it.
TEST(RunCommand, ShockAndTrackFillTheSensorLogsAndSetTheClock) {
  hosttest::TempDir dir;
  store_loop_length(dir / "nand.img", 1, [](USER_PREF& p) {
    p.set8(0x94, 0);
    p.set8(0x95, 1);  // Y at 800 mg
    p.set8(0x96, 0);
    p.set8(PREF_TIME_ZONE, 4);
    p.set8(PREF_GPS, 1);
  });
  const std::vector<TrackPoint> track = make_track(dir, 160, rising_speed);
  ASSERT_FALSE(track.empty());

  const hosttest::Cmd r = run_cardv(dir, "140s",
                                    "0s usb-cable in\n"
                                    "0s gps " + (dir / "track.nmea") + "\n"
                                    "45s gsensor shock 0 1500 0\n"
                                    "60s gps garble 3\n"
                                    "100s gps off\n"
                                    "125s usb-cable out\n",
                                    "--dsp-production replay");
  const std::string tail = r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0);
  ASSERT_EQ(r.rc, 0) << tail;
  // The garbled sentences are told and dropped; the fix goes on with the next sound ones.
  for (const char* line : {"GPS: up500_start", "rec_car: record", "GPS: no fix for",
                           "GPS: sentence dropped (checksum error)",
                           "GPS: sentence dropped (not a sentence)"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << tail;

  const std::string part = volume(dir);
  const hosttest::Cmd fsck = run("fsck.fat -n " + part + " 2>&1");
  EXPECT_EQ(fsck.rc, 0) << fsck.out;
  std::vector<std::string> movies;
  for (const std::string& m : names_in(part, "/DCIM/100MEDIA"))
    if (m.size() == 17 && m.substr(13) == ".MP4") movies.push_back(m);
  ASSERT_GE(movies.size(), 2u) << tail;
  std::set<std::string> infos;
  for (std::string f : names_in(part, "/DCIM/INFO")) {
    for (char& c : f) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    infos.insert(f);
  }
  EXPECT_EQ(infos.size(), movies.size());
  int shocks = 0, g_lines = 0, s_lines = 0;
  size_t shocked = movies.size();
  std::string last_g;
  for (const std::string& m : movies) {
    SCOPED_TRACE(m);
    EXPECT_TRUE(m.substr(0, 6) == "010103" || m.substr(0, 6) == "010104")
        << "named from the clock GPS set: 1 January, 03:59 on";
    const std::string info = m.substr(0, 14) + "DAT";
    ASSERT_EQ(infos.count(info), 1u) << "a log beside the movie";
    const std::string f = dir / info;
    ASSERT_EQ(run("mcopy -n -i " + part + " ::/DCIM/INFO/" + info + " " + f).rc, 0);
    const std::vector<uint8_t> bytes = hosttest::read_file(f);
    const std::string text(bytes.begin(), bytes.end());
    std::istringstream in(text);
    int s_here = 0;
    for (std::string line; std::getline(in, line);) {
      ASSERT_FALSE(line.empty());
      ASSERT_EQ(line.back(), '\r') << "lines end in CR LF";
      line.pop_back();
      if (line.rfind("[S]\t", 0) == 0) {
        ++s_here;
        if (line == "[S]\t1500\t1000\t0") {
          ++shocks;
          shocked = size_t(&m - movies.data());
        }
        else EXPECT_EQ(line, "[S]\t0\t1000\t0");
        continue;
      }
      ASSERT_EQ(line.rfind("[G]\t", 0), 0u) << line;
      ++g_lines;
      last_g = line;
      GpsLogLine g;
      ASSERT_TRUE(parse_gps_log_line(line, &g)) << line;
      EXPECT_EQ(g.date, 20270101) << line;
      // Local 03:59:00 is the track's first point.
      const int i = g.secs - (3 * 3600 + 59 * 60);
      ASSERT_GE(i, 0);
      ASSERT_LT(i, int(track.size())) << line;
      EXPECT_EQ(g.ns, 'N');
      EXPECT_EQ(g.ew, 'E');
      EXPECT_NEAR(g.lat, track[size_t(i)].lat, 2e-5) << line;
      EXPECT_NEAR(g.lon, track[size_t(i)].lon, 2e-5) << line;
      // The speed comes in the second's $GPVTG, after its $GPRMC: a line written between the two
      // carries the previous second's speed (km/h, truncated).
      const int now_kmh = int(track[size_t(i)].speed_ms * 3.6 + 1e-6);
      const int before_kmh = i > 0 ? int(track[size_t(i - 1)].speed_ms * 3.6 + 1e-6) : now_kmh;
      EXPECT_TRUE(g.kmh == now_kmh || g.kmh == before_kmh) << line << " " << now_kmh;
      EXPECT_EQ(g.course, 45) << line;
      // No position after the receiver went off at 100 s (point 100) and its fix expired.
      EXPECT_LE(i, 100 + 4) << line;
    }
    s_lines += s_here;
  }
  EXPECT_GE(shocks, 1) << "the shock's sample";
  // The shock reached the recorder, which asks for its movie and the next to be protected.
  EXPECT_LT(shocked, movies.size());
  EXPECT_NE(r.out.find("hmsg_user_shake_button"), std::string::npos);
  EXPECT_LE(shocks, 2);
  EXPECT_GT(s_lines, 900) << "ten samples a second over the recording";
  EXPECT_NEAR(double(g_lines), 0.1 * s_lines * 0.8, 0.1 * s_lines * 0.3) << last_g;
}

// The DSP logs the commands it executes while the car recorder runs: dsputil records that log
// into a file on the card (32-byte records, consecutive sequence numbers) and prints each record
// as the command and frame it holds, with the format text from the microcode's code image.
TEST(RunCommand, DsputilRecordsTheRunningDspsLog) {
  hosttest::TempDir dir;
  // The commands the firmware gives the DSP are the same in the small production.
  const hosttest::Cmd r = run_cardv(dir, "24s",
                                    "0s usb-cable in\n"
                                    "12s console dsputil openlog d:\\\\dsp.log\\r\n"
                                    "16s console dsputil closelog\\r\n"
                                    "18s console dsputil disp_all d:\\\\dsp.log x\\r\n",
                                    "--dsp-production small");
  ASSERT_EQ(r.rc, 0) << r.out;
  const std::string part = volume(dir);
  const std::string f = dir / "dsp.log";
  ASSERT_EQ(run("mcopy -n -i " + part + " ::/dsp.log " + f).rc, 0);
  const std::vector<uint8_t> log = hosttest::read_file(f);
  ASSERT_GE(log.size(), 2 * 32u);
  ASSERT_EQ(log.size() % 32, 0u);
  const auto word = [&](size_t at) { return get_le32(std::span<const uint8_t>(log), at); };
  size_t frames = 0;
  uint32_t last_frame = 0;
  for (size_t i = 0; i < log.size() / 32; ++i) {
    const size_t at = i * 32;
    EXPECT_EQ(word(at), word(0) + i) << i;
    // Each frame's record, and a command's where one came.
    char line[96];
    if (word(at + 8) == 0x60u - 0x10000000u) {
      std::snprintf(line, sizeof line, "[code::%u] frame %u in mode %u", word(at), word(at + 12),
                    word(at + 16));
      if (frames++ > 0) {
        EXPECT_EQ(word(at + 12), last_frame + 1) << i;
      }
      last_frame = word(at + 12);
    } else {
      EXPECT_EQ(word(at + 8), 0x40u - 0x10000000u) << i;
      std::snprintf(line, sizeof line, "[code::%u] cmd 0x%08x in frame %u", word(at),
                    word(at + 12), word(at + 16));
    }
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
  // Four seconds of a 30 frames/s recording, every frame's record.
  EXPECT_GE(frames, 118u);
}

namespace {

// Where the card's FAT volume starts in its image (mtools reach it as IMAGE@@OFFSET).
std::string on_card(const hosttest::TempDir& dir) {
  const int64_t start = hosttest::card_volume_start(dir / "card.img");
  return start < 0 ? "" : (dir / "card.img") + "@@" + std::to_string(start);
}

// The bytes the volume has free, as mdir counts them.
uint64_t free_bytes(const std::string& img) {
  const hosttest::Cmd r = run("mdir -i " + img + " ::/ 2>&1");
  const hosttest::regex free_re(R"(([\d ]+) bytes free)");
  hosttest::smatch m;
  if (!hosttest::regex_search(r.out, m, free_re)) return 0;
  std::string digits;
  for (char c : m[1].str())
    if (c != ' ') digits += c;
  return std::stoull(digits);
}

std::string sha256_of(const std::string& img, const std::string& path) {
  return run("mtype -i " + img + " ::" + path + " | sha256sum").out;
}

// The movie's duration by ffprobe, once it has decoded whole.
double expect_plays_whole(const hosttest::TempDir& dir, const std::string& img,
                          const std::string& movie, double at_least_s) {
  SCOPED_TRACE(movie);
  const std::string f = dir / "check.mp4";
  std::filesystem::remove(f);
  if (run("mcopy -n -i " + img + " ::/DCIM/100MEDIA/" + movie + " " + f).rc != 0) {
    ADD_FAILURE() << "no such movie";
    return 0;
  }
  const hosttest::Cmd dec = run("ffmpeg -v error -i " + f + " -f null - 2>&1");
  EXPECT_EQ(dec.rc, 0);
  EXPECT_EQ(dec.out, "") << "decoded whole without a word";
  const double d = std::atof(
      run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + f).out.c_str());
  EXPECT_GT(d, at_least_s);
  return d;
}

std::vector<std::string> movies_of(const std::string& img) {
  std::vector<std::string> out;
  for (const std::string& m : names_in(img, "/DCIM/100MEDIA"))
    if (m.size() == 17 && m.substr(13) == ".MP4") out.push_back(m);
  return out;
}

}  // namespace

// The power dies while the car records: at the next start the recorder's last-movie check reads
// the index the cut movie left and asks whether to recover it (the question the Recovery
// application shows). Whether the movie itself comes back is the recovery test's below.
TEST(RunCommand, APowerCutWhileRecordingBringsTheRecoveryQuestionAtTheNextStart) {
  hosttest::TempDir dir;
  const hosttest::Cmd r = run_cardv(dir, "70s", "0s usb-cable in\n50s power-cut\n",
                                    "--dsp-production small");
  const std::string tail = r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0);
  ASSERT_EQ(r.rc, 0) << tail;
  for (const char* line : {"power cut: booting again", "dialog: Proceed with movie recovery?"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << tail;
  EXPECT_EQ(r.out.find("mw_index_create:failed"), std::string::npos) << "the check finds its index";
}

// The power dies 50 s into the run while the car records; at the next start the unattended
// question recovers the movie, the result closes by itself, and the recorder records again until
// the cable is pulled. The cut movie comes back to within a group of pictures (2 s) and the
// second its tables take to follow the payload; the file system is clean.
TEST(RunCommand, AMovieCutByAPowerCutIsRecoveredAtTheNextStart) {
  hosttest::TempDir dir;
  const hosttest::Cmd r = run_cardv(dir, "125s",
                                    "0s usb-cable in\n"
                                    "50s power-cut\n"
                                    "100s usb-cable out\n",
                                    "--dsp-production small");
  const std::string tail = r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0);
  ASSERT_EQ(r.rc, 0) << tail;
  for (const char* line : {"power cut: booting again", "movie_recover rval=0"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << tail;
  EXPECT_EQ(r.out.find("mw_index_create:failed"), std::string::npos) << "the check finds its index";

  const std::string part = volume(dir);
  const hosttest::Cmd fsck = run("fsck.fat -n " + part + " 2>&1");
  EXPECT_EQ(fsck.rc, 0) << fsck.out;
  const std::vector<std::string> movies = movies_of(part);
  ASSERT_GE(movies.size(), 2u) << "the recovered movie and the one after the new start\n" << tail;
  for (const std::string& m : names_in(part, "/DCIM/100MEDIA"))
    EXPECT_EQ(m.find(".IDX"), std::string::npos) << m;
  // The movie cut short runs from the recording's start to the cut, less the tail the tables had
  // not yet reached.
  hosttest::smatch sm;
  const hosttest::regex start_re(R"(start_enc_time = (\d+))");
  ASSERT_TRUE(hosttest::regex_search(r.out, sm, start_re));
  const double recorded = 50.0 - std::stod(sm[1].str()) / 1000.0;
  const double back = expect_plays_whole(dir, part, movies.front(), recorded - 3.5);
  EXPECT_LE(back, recorded) << "recorded " << recorded << " s";
  for (size_t i = 1; i < movies.size(); ++i) expect_plays_whole(dir, part, movies[i], 10.0);
}

// Loop recording on a full card: a card that held a first short recording is filled on the host
// (a large file beside the folders, copies of the movie under later numbers with their logs, one
// of them locked) to just above the storage monitor's threshold. Recording again, the monitor
// reports the card full while the movie is written; the recorder deletes the oldest unprotected
// movie with its log, keeps the locked one byte for byte, and records on. The file system is
// clean after deletions made while recording, and every movie left plays whole.
TEST(RunCommand, AFullCardLoopsOverTheOldestUnprotectedMovie) {
  hosttest::TempDir dir;
  store_loop_length(dir / "nand.img", 1);
  const hosttest::Cmd first =
      run_cardv(dir, "60s", "0s usb-cable in\n40s usb-cable out\n", "--dsp-production small");
  ASSERT_EQ(first.rc, 0) << first.out.substr(first.out.size() > 4000 ? first.out.size() - 4000 : 0);
  const hosttest::regex reserve_re(R"(G_storagemon\.reservspace (\d+))");
  hosttest::smatch rm;
  ASSERT_TRUE(hosttest::regex_search(first.out, rm, reserve_re)) << "the monitor watched the file";
  const uint64_t reserve_kb = std::stoull(rm[1].str());

  const std::string img = on_card(dir);
  std::vector<std::string> movies = movies_of(img);
  ASSERT_EQ(movies.size(), 1u);
  const std::string& m1 = movies[0];
  const std::string prefix = m1.substr(0, 9);
  const int number = std::stoi(m1.substr(9, 4));
  std::vector<std::string> copies;
  const std::string f = dir / "m1.mp4", info = dir / "m1.dat";
  ASSERT_EQ(run("mcopy -n -i " + img + " ::/DCIM/100MEDIA/" + m1 + " " + f).rc, 0);
  ASSERT_EQ(run("mcopy -n -i " + img + " ::/DCIM/INFO/" + m1.substr(0, 14) + "DAT " + info).rc, 0);
  for (int i = 1; i <= 3; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "%04d", (number + i) % 10000);
    const std::string name = prefix + n + ".MP4";
    copies.push_back(name);
    ASSERT_EQ(run("mcopy -i " + img + " " + f + " ::/DCIM/100MEDIA/" + name).rc, 0);
    ASSERT_EQ(run("mcopy -i " + img + " " + info + " ::/DCIM/INFO/" + prefix + n + ".DAT").rc, 0);
  }
  // The second copy is locked: read-only, as the recorder protects.
  ASSERT_EQ(run("mattrib -i " + img + " +r ::/DCIM/100MEDIA/" + copies[1]).rc, 0);
  const std::string locked_sum = sha256_of(img, "/DCIM/100MEDIA/" + copies[1]);
  // Free space just above the monitor's limit (the loop's reserve, 10 MB at this rate, the
  // file's reserve and what the stream holds): the first seconds of recording bring it below.
  const uint64_t limit = (0x2800 + reserve_kb) * 1024;
  const uint64_t now = free_bytes(img);
  ASSERT_GT(now, limit + (1u << 20));
  // About half a minute of recording before the card is full, and after each deletion about
  // as long again.
  ASSERT_GT(now, limit + (12u << 20));
  const uint64_t filler = now - limit - (12u << 20);
  ASSERT_EQ(run("truncate -s " + std::to_string(filler) + " " + (dir / "fill.bin")).rc, 0);
  ASSERT_EQ(run("mcopy -i " + img + " " + (dir / "fill.bin") + " ::/FILL.BIN").rc, 0);

  const hosttest::Cmd r = run_cardv(dir, "95s",
                                    "0s usb-cable in\n"
                                    "75s usb-cable out\n",
                                    "--dsp-production small");
  const std::string tail = r.out.substr(r.out.size() > 8000 ? r.out.size() - 8000 : 0);
  ASSERT_EQ(r.rc, 0) << tail;
  for (const char* line : {"STORAGE_MON: The memory space is running out!",
                           "rec_car_sensor_card_full_handling\t delfile"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << tail;
  EXPECT_EQ(r.out.find("--card full"), std::string::npos) << "the recording went on\n" << tail;

  const std::string part = volume(dir);
  const hosttest::Cmd fsck = run("fsck.fat -n " + part + " 2>&1");
  EXPECT_EQ(fsck.rc, 0) << fsck.out;
  const std::vector<std::string> left = movies_of(img);
  const std::set<std::string> kept(left.begin(), left.end());
  EXPECT_EQ(kept.count(m1), 0u) << "the oldest unprotected movie went";
  ASSERT_EQ(kept.count(copies[1]), 1u) << "the locked movie stays";
  EXPECT_EQ(sha256_of(img, "/DCIM/100MEDIA/" + copies[1]), locked_sum);
  std::set<std::string> infos;
  for (const std::string& i : names_in(img, "/DCIM/INFO")) infos.insert(i);
  EXPECT_EQ(infos.count(m1.substr(0, 14) + "DAT"), 0u) << "its log went with it";
  // The movies recorded on the full card each play.
  std::vector<std::string> recorded;
  for (const std::string& m : left)
    if (std::stoi(m.substr(9, 4)) > number + 3) recorded.push_back(m);
  ASSERT_FALSE(recorded.empty()) << tail;
  for (const std::string& m : recorded) expect_plays_whole(dir, img, m, 5.0);
}

namespace {

// Whether mattrib shows the read-only attribute on a movie.
bool read_only(const std::string& img, const std::string& movie) {
  const hosttest::Cmd r = run("mattrib -i " + img + " ::/DCIM/100MEDIA/" + movie);
  const size_t at = r.out.find("::/");
  return r.rc == 0 && at != std::string::npos && r.out.substr(0, at).find('R') != std::string::npos;
}

// The movies whose sensor log holds the shock's sample (1500 mg on Y).
std::set<std::string> shocked_movies(const hosttest::TempDir& dir, const std::string& img,
                                     const std::vector<std::string>& movies) {
  std::set<std::string> out;
  for (const std::string& m : movies) {
    const std::string f = dir / "log.dat";
    std::filesystem::remove(f);
    if (run("mcopy -n -i " + img + " ::/DCIM/INFO/" + m.substr(0, 14) + "DAT " + f).rc != 0) continue;
    const std::vector<uint8_t> b = hosttest::read_file(f);
    if (std::string(b.begin(), b.end()).find("[S]\t1500\t") != std::string::npos) out.insert(m);
  }
  return out;
}

// One picture of a movie at a time, cut to a rectangle, as 8-bit luma.
std::vector<uint8_t> luma_at(const std::string& movie, const std::string& t, int x, int y, int w,
                             int h) {
  const std::string out = movie + ".y";
  run("ffmpeg -v error -ss " + t + " -i " + movie + " -frames:v 1 -vf crop=" + std::to_string(w) +
      ":" + std::to_string(h) + ":" + std::to_string(x) + ":" + std::to_string(y) +
      " -f rawvideo -pix_fmt gray -y " + out);
  return hosttest::read_file(out);
}

double mean_abs_diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.empty() || a.size() != b.size()) return 1e9;
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += std::abs(int{a[i]} - int{b[i]});
  return s / static_cast<double>(a.size());
}

// A recording of the car recorder with its stamp preference, the movie copied off the card, and
// the board time (ms) its encoding started at.
struct StampedMovie {
  std::string file;
  double start_ms = -1;
};
// The car's movie with the reset preferences (2-minute loops) and what `more` changes, from the
// run command with `scenario` and `extra` options.
StampedMovie car_movie(const hosttest::TempDir& dir, void (*more)(USER_PREF&),
                       const std::string& until, const std::string& scenario,
                       const std::string& extra = "") {
  store_loop_length(dir / "nand.img", 2, more);
  const hosttest::Cmd r = run_cardv(dir, until, scenario, extra);
  EXPECT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  StampedMovie out;
  const std::string key = "start_enc_time = ";
  if (const size_t at = r.out.find(key); at != std::string::npos)
    out.start_ms = std::atof(r.out.c_str() + at + key.size());
  const std::string part = volume(dir);
  for (const std::string& m : names_in(part, "/DCIM/100MEDIA"))
    if (m.size() > 4 && m.substr(m.size() - 4) == ".MP4") {
      out.file = dir / m;
      run("mcopy -n -i " + part + " ::/DCIM/100MEDIA/" + m + " " + out.file);
      return out;
    }
  return out;
}

StampedMovie stamped_movie(const hosttest::TempDir& dir, uint8_t style) {
  void (*off)(USER_PREF&) = [](USER_PREF& p) {
    p.set8(PREF_STAMP, 0);
    p.set8(0xA4, 0);
    p.set8(0xB4, 0);
  };
  // The recording starts at about 10 s and ends some 13 s after the cable's removal: a movie of
  // about 29 s, long enough for the seconds 20 and 21 the test reads (it asserts they are there),
  // which lie as far past the exposure's settling as any later second would.
  return car_movie(dir, style ? nullptr : off, "70s", "0s usb-cable in\n26s usb-cable out\n");
}

}  // namespace

// A shock while the car records, with one-minute loops: the lock icon shows on the panel, and the
// recorder protects the movie the shock happened in and the next one, and nothing else. On the
// card both carry the read-only attribute (mattrib), each plays whole and the file system is
// clean. The card is then filled on the host to just above the storage monitor's threshold and
// the car records again: the full card deletes the oldest unprotected movies with their logs while the recording goes on,
// and leaves both protected movies and their logs byte for byte.
TEST(RunCommand, AShockLeavesItsMovieAndTheNextReadOnlyThroughAFullCardLoop) {
  hosttest::TempDir dir;
  store_loop_length(dir / "nand.img", 1, [](USER_PREF& p) {
    p.set8(0x94, 0);
    p.set8(0x95, 1);  // Y at 800 mg
    p.set8(0x96, 0);
  });
  const hosttest::Cmd first = run_cardv(dir, "200s",
                                        "0s usb-cable in\n"
                                        "40s capture panel " + (dir / "before.png") + "\n"
                                        "45s gsensor shock 0 1500 0\n"
                                        "50s capture panel " + (dir / "after.png") + "\n"
                                        // A third movie, from about 134 s, that stays unlocked.
                                        "150s usb-cable out\n",
                                        "--dsp-production small");
  const std::string tail1 = first.out.substr(first.out.size() > 6000 ? first.out.size() - 6000 : 0);
  ASSERT_EQ(first.rc, 0) << tail1;
  EXPECT_NE(first.out.find("hmsg_user_shake_button"), std::string::npos) << tail1;
  EXPECT_EQ(first.out.find("Get file failed"), std::string::npos) << tail1;
  // The lock icon shows right of the recorded time once the shock came: its box on the 320 x
  // 240 panel (the 960 x 480 layout scaled) turns yellow.
  for (const auto& [png, at_least, at_most] :
       {std::tuple{dir / "before.png", 0.0, 0.1}, std::tuple{dir / "after.png", 0.2, 1.0}}) {
    const hosttest::Cmd c = run("convert '" + png +
                                "' -crop 16x24+140+8 +repage -fuzz 15% -fill black +opaque "
                                "'rgb(255,220,0)' -fill white -opaque 'rgb(255,220,0)' "
                                "-colorspace Gray -format '%[fx:mean]' info:");
    ASSERT_EQ(c.rc, 0) << c.out;
    EXPECT_GE(std::atof(c.out.c_str()), at_least) << png;
    EXPECT_LE(std::atof(c.out.c_str()), at_most) << png;
  }
  const hosttest::regex reserve_re(R"(G_storagemon\.reservspace (\d+))");
  hosttest::smatch rm;
  ASSERT_TRUE(hosttest::regex_search(first.out, rm, reserve_re)) << "the monitor watched the file";
  const uint64_t reserve_kb = std::stoull(rm[1].str());

  const std::string img = on_card(dir);
  EXPECT_EQ(run("fsck.fat -n " + volume(dir) + " 2>&1").rc, 0);
  const std::vector<std::string> movies = movies_of(img);
  ASSERT_GE(movies.size(), 3u) << tail1;
  const std::set<std::string> shocked = shocked_movies(dir, img, movies);
  ASSERT_EQ(shocked.size(), 1u) << "one movie holds the shock's sample";
  const size_t at = size_t(std::find(movies.begin(), movies.end(), *shocked.begin()) - movies.begin());
  ASSERT_LT(at + 1, movies.size()) << "a movie after the shocked one";
  std::vector<std::string> locked;
  for (size_t i = 0; i < movies.size(); ++i) {
    SCOPED_TRACE(movies[i]);
    const bool want = i == at || i == at + 1;
    EXPECT_EQ(read_only(img, movies[i]), want) << tail1;
    if (want) locked.push_back(movies[i]);
    expect_plays_whole(dir, img, movies[i], 5.0);
  }
  std::vector<std::string> sums;
  for (const std::string& m : locked) {
    sums.push_back(sha256_of(img, "/DCIM/100MEDIA/" + m));
    sums.push_back(sha256_of(img, "/DCIM/INFO/" + m.substr(0, 14) + "DAT"));
  }

  // Free space just above the monitor's limit (the loop's reserve, 10 MB at this rate, the
  // file's reserve and what the stream holds): the first seconds of recording bring it below.
  const uint64_t limit = (0x2800 + reserve_kb) * 1024;
  const uint64_t now = free_bytes(img);
  ASSERT_GT(now, limit + (12u << 20));
  const uint64_t filler = now - limit - (12u << 20);
  ASSERT_EQ(run("truncate -s " + std::to_string(filler) + " " + (dir / "fill.bin")).rc, 0);
  ASSERT_EQ(run("mcopy -i " + img + " " + (dir / "fill.bin") + " ::/FILL.BIN").rc, 0);
  const hosttest::Cmd r = run_cardv(dir, "125s", "0s usb-cable in\n110s usb-cable out\n",
                                    "--dsp-production small");
  const std::string tail = r.out.substr(r.out.size() > 8000 ? r.out.size() - 8000 : 0);
  ASSERT_EQ(r.rc, 0) << tail;
  EXPECT_NE(r.out.find("rec_car_sensor_card_full_handling\t delfile"), std::string::npos) << tail;
  EXPECT_EQ(r.out.find("--card full"), std::string::npos) << "the recording went on\n" << tail;

  const hosttest::Cmd fsck = run("fsck.fat -n " + volume(dir) + " 2>&1");
  EXPECT_EQ(fsck.rc, 0) << fsck.out;
  const std::vector<std::string> left = movies_of(img);
  const std::set<std::string> kept(left.begin(), left.end());
  size_t went = 0;
  for (const std::string& m : movies)
    if (!kept.count(m)) {
      ++went;
      EXPECT_TRUE(std::find(locked.begin(), locked.end(), m) == locked.end()) << m;
    }
  EXPECT_GE(went, 1u) << "the full card deleted an old movie\n" << tail;
  std::set<std::string> infos;
  for (std::string i : names_in(img, "/DCIM/INFO")) {
    for (char& c : i) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    infos.insert(i);
  }
  for (const std::string& m : movies)
    EXPECT_EQ(infos.count(m.substr(0, 14) + "DAT"), kept.count(m)) << m << ": a log goes with its movie";
  for (size_t i = 0; i < locked.size(); ++i) {
    SCOPED_TRACE(locked[i]);
    ASSERT_EQ(kept.count(locked[i]), 1u);
    EXPECT_TRUE(read_only(img, locked[i]));
    EXPECT_EQ(sha256_of(img, "/DCIM/100MEDIA/" + locked[i]), sums[2 * i]);
    EXPECT_EQ(sha256_of(img, "/DCIM/INFO/" + locked[i].substr(0, 14) + "DAT"), sums[2 * i + 1]);
  }
}

// Motion detection in parking: with motion recording on, the recording the car starts by itself
// stops after 30 s of a still scene (the scenario's "scene still on"); the scene's light then changes (the 3A statistics the motion
// task compares jump) and a new recording starts at once. The card holds the two movies, each
// decoded whole by ffmpeg, the second as long as from the change to the cable's removal (ffprobe).
TEST(RunCommand, AChangeInTheSceneStartsARecordingInMotionMode) {
  hosttest::TempDir dir;
  store_loop_length(dir / "nand.img", 1, [](USER_PREF& p) { p.set8(0x9B, 1); });
  // The motion task compares the 3A statistics, which the scene gives in every production.
  const hosttest::Cmd r = run_cardv(
      dir, "115s", "0s scene still on\n0s usb-cable in\n50s scene light 3\n85s usb-cable out\n",
      "--dsp-production small");
  const std::string tail = r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0);
  ASSERT_EQ(r.rc, 0) << tail;
  EXPECT_NE(r.out.find("Motion detect proc inited"), std::string::npos) << tail;
  const std::string part = volume(dir);
  std::vector<std::string> movies;
  for (const std::string& m : names_in(part, "/DCIM/100MEDIA"))
    if (m.size() > 4 && m.substr(m.size() - 4) == ".MP4") movies.push_back(m);
  ASSERT_EQ(movies.size(), 2u) << r.out.substr(r.out.size() > 20000 ? r.out.size() - 20000 : 0);
  std::sort(movies.begin(), movies.end(), [](const std::string& a, const std::string& b) {
    return a.substr(a.size() - 8) < b.substr(b.size() - 8);  // by the file number
  });
  for (const std::string& m : movies) {
    const std::string f = dir / m;
    run("mcopy -n -i " + part + " ::/DCIM/100MEDIA/" + m + " " + f);
    EXPECT_EQ(run("ffmpeg -v error -i " + f + " -f null - 2>&1").out, "") << m;
  }
  const auto length = [&](const std::string& m) {
    return std::stod(
        run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + (dir / m)).out);
  };
  // The second runs from the change at 50 s to the cable's removal at 85 s: it did not start
  // before the change.
  const double second = length(movies[1]);
  EXPECT_GT(second, 28.0) << movies[1];
  EXPECT_LT(second, 36.0) << movies[1];
  const double first = length(movies[0]);
  EXPECT_GT(first, 25.0) << "the first stopped after 30 s of a still scene";
  EXPECT_LT(first, 40.0);
}

// The date and time burnt into every recorded picture (style 3, no fix: the line alone at the
// bottom right of the 720 x 480 picture): against a recording of the same drive with the stamp
// off, the stamp's band differs and the rest of the picture of the same moment is equal within the
// coder's loss; within the stamped movie the seconds change from one second to the next. The
// scene moves, and the stamp drawn before the record command may put the first picture one frame
// later: the unstamped movie is read at the same moment of the drive, not of the movie.
TEST(RunCommand, TheDateAndTimeAreBurntIntoTheMovie) {
  hosttest::TempDir on_dir, off_dir;
  const StampedMovie on = stamped_movie(on_dir, 3), off = stamped_movie(off_dir, 0);
  ASSERT_FALSE(on.file.empty());
  ASSERT_FALSE(off.file.empty());
  ASSERT_GT(on.start_ms, 0);
  ASSERT_GT(off.start_ms, 0);
  for (const std::string& f : {on.file, off.file})
    EXPECT_EQ(run("ffmpeg -v error -i " + f + " -f null - 2>&1").out, "") << f;
  // The unstamped movie's time of the stamped one's second 20, in whole frames of 1001/30000 s.
  constexpr double FRAME_S = 1001.0 / 30000;
  const double frames_apart = std::round((on.start_ms - off.start_ms) / 1000 / FRAME_S);
  EXPECT_LE(std::fabs(frames_apart), 1) << "the two recordings start at the same moment";
  const std::string same_moment = std::to_string(20 + frames_apart * FRAME_S);
  // The line's band: the date from x 336, the time from x 550, rows 416 to 447.
  const auto date_on = luma_at(on.file, "20", 340, 420, 190, 24);
  const auto date_off = luma_at(off.file, same_moment, 340, 420, 190, 24);
  const auto time_on = luma_at(on.file, "20", 552, 420, 160, 24);
  const auto time_next = luma_at(on.file, "21", 552, 420, 160, 24);
  // Both movies reach the seconds read: a missing frame would make the differences vacuous.
  ASSERT_EQ(date_on.size(), 190u * 24);
  ASSERT_EQ(date_off.size(), 190u * 24);
  ASSERT_EQ(time_next.size(), 160u * 24);
  EXPECT_GT(mean_abs_diff(date_on, date_off), 20.0) << "the date is in the picture";
  EXPECT_GT(mean_abs_diff(time_on, time_next), 3.0) << "the seconds change";
  // Away from the stamp the pictures are the same scene.
  EXPECT_LT(mean_abs_diff(luma_at(on.file, "20", 0, 0, 720, 400),
                          luma_at(off.file, same_moment, 0, 0, 720, 400)),
            3.0);
}

// The movie runs at the rate the sensor reads out at: the default resolution records from the
// 1080-line read-out at 30, resolution 8 from the 720-line one at 60. The DSP is told that rate in
// the video preprocessing's rate word (0 for 30, 1 for 60; its trace), with the read-out's window
// as the capture picture (over which it gathers the statistics the exposure follows), and ffprobe
// reads the rate as the movie's frame rate.
TEST(RunCommand, TheMovieRunsAtTheSensorsReadOutRate) {
  struct Row {
    void (*more)(USER_PREF&);
    const char* word;     // the preprocessing's last rate word before the encoding starts
    const char* capture;  // and its capture picture, width x height
    const char* rate;     // ffprobe's
  };
  const Row rows[] = {
      {nullptr, "0", "1920x1080", "30000/1001"},
      {[](USER_PREF& p) { p.set32(PREF_VIDEO_RES, 8); }, "1", "1280x720", "60000/1001"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rate);
    hosttest::TempDir dir;
    const std::string trace = dir / "dsp.txt";
    const StampedMovie m =
        car_movie(dir, row.more, "34s", "0s usb-cable in\n17s usb-cable out\n",
                  "--dsp-production small --dsp-trace " + trace);
    ASSERT_FALSE(m.file.empty());
    const std::vector<uint8_t> raw = hosttest::read_file(trace);
    std::istringstream in(std::string(raw.begin(), raw.end()));
    std::string word, capture;
    const hosttest::regex re(
        " 0x3001 .* vin_frame_rate=([0-9]+) vidcap_w=([0-9]+) vidcap_h=([0-9]+) ");
    for (std::string line; std::getline(in, line);) {
      if (line.find(" h264_encode channel=") != std::string::npos) break;
      hosttest::smatch mm;
      if (!hosttest::regex_search(line, mm, re)) continue;
      word = mm[1];
      capture = mm[2].str() + "x" + mm[3].str();
    }
    EXPECT_EQ(word, row.word) << "the preprocessing's rate word";
    EXPECT_EQ(capture, row.capture) << "the preprocessing's capture picture";
    EXPECT_EQ(run("ffprobe -v error -select_streams v -show_entries stream=r_frame_rate -of "
                  "csv=p=0 " + m.file).out,
              std::string(row.rate) + "\n");
    EXPECT_EQ(run("ffmpeg -v error -i " + m.file + " -f null - 2>&1").out, "");
  }
}

// ---- the sound across the loop splits, and the AVI recordings ----

namespace {

// The microphone's tone: 997 Hz, so that a loss of one AAC frame of 1,024 samples (21.27
// periods at 48 kHz) or of a few shows as a step of several samples in its phase.
constexpr double TONE_HZ = 997;

// A movie's sound as ffmpeg decodes it, every frame it holds, to 16-bit samples of one channel.
struct Sound {
  std::vector<double> x;
  int rate = 0;
};
Sound decoded_sound(const std::string& movie) {
  Sound s;
  s.rate = std::atoi(run("ffprobe -v error -select_streams a -show_entries stream=sample_rate "
                         "-of csv=p=0 " +
                         movie)
                         .out.c_str());
  const std::string raw = movie + ".s16";
  EXPECT_EQ(run("ffmpeg -v error -y -i " + movie + " -map 0:a -ac 1 -f s16le " + raw + " 2>&1").out,
            "")
      << movie;
  const std::vector<uint8_t> b = hosttest::read_file(raw);
  for (size_t i = 0; i + 1 < b.size(); i += 2) s.x.push_back(int16_t(get_le16(&b[i])));
  return s;
}

// The tone's phase (radians, at sample 0) and amplitude fitted over x[from, from + n).
struct Fit {
  double phase, amplitude;
};
Fit fit_tone(const std::vector<double>& x, size_t from, size_t n, double w) {
  double cc = 0, cs = 0, ss = 0, xc = 0, xs = 0;
  for (size_t i = from; i < from + n && i < x.size(); ++i) {
    const double c = std::cos(w * double(i)), s = std::sin(w * double(i));
    cc += c * c;
    cs += c * s;
    ss += s * s;
    xc += x[i] * c;
    xs += x[i] * s;
  }
  const double det = cc * ss - cs * cs;
  if (det == 0) return {0, 0};
  const double a = (xc * ss - xs * cs) / det, b = (xs * cc - xc * cs) / det;
  return {std::atan2(b, a), std::hypot(a, b)};
}

// The movies' sound, decoded file by file and put end to end, is the tone without a break: at
// each join the phase fitted over the first file's last 4,096 samples goes on, within a sample,
// in the next file from its third frame on (a decoder starting a file has no frame before its
// first to overlap, so the first 1,024 samples it gives are not the signal's). A lost frame
// moves the phase by 269 thousandths of a period, 13 samples.
void expect_sound_follows_on(const std::vector<std::string>& files) {
  Sound all;
  std::vector<size_t> joins;
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    const Sound s = decoded_sound(f);
    ASSERT_GT(s.rate, 0);
    ASSERT_GT(s.x.size(), 10u * 4096);
    EXPECT_EQ(s.x.size() % 1024, 0u) << "whole frames";
    if (!all.x.empty()) joins.push_back(all.x.size());
    all.rate = s.rate;
    all.x.insert(all.x.end(), s.x.begin(), s.x.end());
  }
  const double w = 2 * M_PI * TONE_HZ / all.rate;
  for (const size_t at : joins) {
    SCOPED_TRACE(at);
    const Fit before = fit_tone(all.x, at - 4096, 4096, w);
    const Fit after = fit_tone(all.x, at + 2048, 4096, w);
    EXPECT_GT(before.amplitude, 3000) << "the tone, at a quarter of full scale or so";
    EXPECT_NEAR(after.amplitude, before.amplitude, 0.1 * before.amplitude);
    const double step = std::remainder(after.phase - before.phase, 2 * M_PI) / w;
    EXPECT_LT(std::fabs(step), 1.0) << "samples between the files";
  }
}

// The loop segments of a run's card, in order: the movies of the DCF folder with extension `ext`,
// copied out.
std::vector<std::string> segments(const hosttest::TempDir& dir, const std::string& part,
                                  const std::string& ext) {
  std::vector<std::string> out;
  for (const std::string& m : names_in(part, "/DCIM/100MEDIA")) {
    if (m.size() != 17 || m.substr(13) != ext) continue;
    const std::string f = dir / m;
    EXPECT_EQ(run("mcopy -n -i " + part + " ::/DCIM/100MEDIA/" + m + " " + f).rc, 0);
    out.push_back(f);
  }
  return out;
}

constexpr const char* AVI_CMDLINE =
    "--cmdline 'mmc8=disable vireo=cardv_type vireo=dcf_type_cardv vireo=dcf_avi_aac'";

}  // namespace

// Three loop splits of one-minute segments while the microphone (switched on) hears a tone: the
// segments' sound, decoded by ffmpeg file by file and put end to end, is the tone without a lost
// sample at any split.
TEST(RunCommand, TheSoundGoesOnAcrossTheLoopSplits) {
  hosttest::TempDir dir;
  store_loop_length(dir / "nand.img", 1, [](USER_PREF& p) { p.set8(PREF_MIC, 1); });
  const hosttest::Cmd r = run_cardv(dir, "235s", "0s usb-cable in\n205s usb-cable out\n",
                                    "--dsp-production replay --audio-in tone:997");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  const std::vector<std::string> files = segments(dir, volume(dir), ".MP4");
  ASSERT_EQ(files.size(), 4u);
  expect_sound_follows_on(files);
}

// An AVI recording (the command line's "vireo=dcf_avi_aac") with a GPS fix and a tone: each
// segment walks as RIFF, every audio and video chunk of its movi list is in its stream's standard
// index with the chunk's own size (the audio frame's bytes), ffprobe counts the indexed frames and
// ffmpeg reads it whole; its sound goes on across the split. The car recorder registers no
// extension track (its GPS fix goes into the movie's sensor log, see the README): the files hold
// a video and an audio stream, and each log holds the fix.
TEST(RunCommand, AviSegmentsIndexEveryChunkAndTheSoundGoesOn) {
  hosttest::TempDir dir;
  store_loop_length(dir / "nand.img", 1, [](USER_PREF& p) {
    p.set8(PREF_GPS, 1);
    p.set8(PREF_MIC, 1);
  });
  ASSERT_FALSE(make_track(dir, 120, rising_speed).empty());
  const hosttest::Cmd r = run_cardv(
      dir, "110s", "0s usb-cable in\n0s gps " + (dir / "track.nmea") + "\n90s usb-cable out\n",
      std::string("--dsp-production replay --audio-in tone:997 ") + AVI_CMDLINE);
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  const std::string part = volume(dir);
  EXPECT_EQ(run("fsck.fat -n " + part).rc, 0);
  const std::vector<std::string> files = segments(dir, part, ".AVI");
  ASSERT_EQ(files.size(), 2u);
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    const std::vector<uint8_t> file = hosttest::read_file(f);
    const auto v = riffwalk::riff(file);
    std::vector<std::string> kinds;
    for (const riffwalk::Chunk& c : v)
      if (c.path == "AVI /hdrl/strl/strh") kinds.push_back(riffwalk::cc(file, c.at + 8));
    EXPECT_EQ(kinds, (std::vector<std::string>{"vids", "auds"})) << "no extension track";
    // Each stream's chunks against its standard index: {data offset from the movi FourCC, size}.
    for (const auto& [id, ix] : {std::pair{"00dc", "ix00"}, std::pair{"01wb", "ix01"}}) {
      const riffwalk::Chunk* x = riffwalk::chunk(v, std::string("AVI /movi/") + ix);
      ASSERT_TRUE(x) << ix;
      const uint64_t base = riffwalk::le32_at(file, x->at + 20);
      const uint32_t entries = riffwalk::le32_at(file, x->at + 12);
      std::map<uint64_t, uint32_t> index;
      for (uint32_t i = 0; i < entries; ++i)
        index[base + riffwalk::le32_at(file, x->at + 32 + 8 * i)] =
            riffwalk::le32_at(file, x->at + 36 + 8 * i) & 0x7FFFFFFF;
      size_t chunks = 0;
      for (const riffwalk::Chunk& c : v) {
        if (c.path != std::string("AVI /movi/") + id) continue;
        ++chunks;
        const auto e = index.find(c.at + 8);
        ASSERT_NE(e, index.end()) << id << " at " << c.at << " is in no index";
        EXPECT_EQ(e->second, c.size) << id << " at " << c.at;
      }
      EXPECT_EQ(chunks, entries) << id;
      const std::string probe = run("ffprobe -v error -count_packets -select_streams " +
                                    std::string(id[1] == '0' ? "v" : "a") +
                                    " -show_entries stream=nb_read_packets -of csv=p=0 " + f)
                                    .out;
      EXPECT_EQ(std::atoi(probe.c_str()), int(entries)) << id;
    }
    EXPECT_EQ(run("ffmpeg -v error -i " + f + " -f null - 2>&1").out, "");
    // The fix is in the movie's sensor log.
    const std::string m = f.substr(f.size() - 17);
    const std::string info = dir / (m.substr(0, 14) + "DAT");
    ASSERT_EQ(run("mcopy -n -i " + part + " ::/DCIM/INFO/" + m.substr(0, 14) + "DAT " + info).rc,
              0);
    const std::vector<uint8_t> log = hosttest::read_file(info);
    EXPECT_NE(std::string(log.begin(), log.end()).find("[G]\t"), std::string::npos);
  }
  expect_sound_follows_on(files);
}

// The same drive twice gives the same run, whatever the host's pace: the scene's light falls
// to a fifth (over a second, the exposure following it in the live view), the driver starts a
// recording, the ignition goes off. Each run on a new card and chip; the second squeezed onto one
// host CPU beside a busy loop, so that the DSP model's encoder, which renders and codes on a
// thread of its own beside the firmware, keeps another pace against the board's clock than in
// the first. The console, the firmware's log, the card (its movie) and the chip are the same,
// byte for byte.
TEST(RunCommand, TheSameDriveGivesTheSameCardAndConsoleWhateverTheHostsPace) {
  const std::string scenario =
      "0s usb-cable in\n20s scene light 0.2 ramp 1s\n25s key REC\n30s usb-cable out\n";
  struct Drive {
    hosttest::TempDir dir;
    hosttest::Cmd cmd;
    std::string tap;
  };
  const auto drive = [&](Drive& d) {
    d.cmd = run_cardv(d.dir, "40s", scenario,
                      "--dsp-production small --log-tap " + (d.dir / "tap.txt"));
    const std::vector<uint8_t> tap = hosttest::read_file(d.dir / "tap.txt");
    d.tap.assign(tap.begin(), tap.end());
    // The run names its own files on the console.
    for (size_t at; (at = d.cmd.out.find(d.dir.path)) != std::string::npos;)
      d.cmd.out.replace(at, d.dir.path.size(), "DIR");
  };
  Drive first, second;
  drive(first);
  ASSERT_EQ(first.cmd.rc, 0) << first.cmd.out;

  // The second run and a busy loop share the CPU this thread runs on (the run inherits this
  // thread's set of CPUs).
  cpu_set_t was, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
  CPU_ZERO(&one);
  CPU_SET(std::max(sched_getcpu(), 0), &one);
  std::atomic<bool> done{false};
  std::thread busy([&] {
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    while (!done.load(std::memory_order_relaxed)) {}
  });
  sched_setaffinity(0, sizeof one, &one);
  drive(second);
  sched_setaffinity(0, sizeof was, &was);
  done = true;
  busy.join();
  ASSERT_EQ(second.cmd.rc, 0) << second.cmd.out;

  const std::string part = volume(first.dir), part2 = volume(second.dir);
  const std::vector<std::string> movies = names_in(part, "/DCIM/100MEDIA");
  ASSERT_FALSE(movies.empty()) << "a movie recorded through the change of light";
  // The first line that differs, for the failure's message.
  const auto first_difference = [](const std::string& a, const std::string& b) {
    std::istringstream ia(a), ib(b);
    std::string la, lb;
    while (std::getline(ia, la) && std::getline(ib, lb))
      if (la != lb) return la + "\n" + lb;
    return std::string("one ends before the other");
  };
  EXPECT_TRUE(first.cmd.out == second.cmd.out) << "the consoles differ:\n"
                                               << first_difference(first.cmd.out, second.cmd.out);
  EXPECT_TRUE(first.tap == second.tap) << "the logs differ:\n"
                                       << first_difference(first.tap, second.tap);
  for (const std::string& m : movies) {
    const std::string a = first.dir / ("a_" + m), b = second.dir / ("b_" + m);
    ASSERT_EQ(run("mcopy -n -i " + part + " ::/DCIM/100MEDIA/" + m + " " + a).rc, 0);
    ASSERT_EQ(run("mcopy -n -i " + part2 + " ::/DCIM/100MEDIA/" + m + " " + b).rc, 0) << m;
    EXPECT_EQ(run("cmp " + a + " " + b).rc, 0) << m;
  }
  for (const char* image : {"card.img", "nand.img"})
    EXPECT_EQ(run("cmp " + (first.dir / image) + " " + (second.dir / image)).rc, 0) << image;
}

namespace {

std::vector<uint8_t> utf16le(const std::string& s) {
  std::vector<uint8_t> v;
  for (char c : s) {
    v.push_back(static_cast<uint8_t>(c));
    v.push_back(0);
  }
  return v;
}

}  // namespace

// A card that comes with playlists in its MISC folder: good ones, one edited by hand (its own
// title, upper-case digits) and damaged ones. The recorder boots with its playlist module, says
// nothing of a missing one, and records as before; the boot's scan of the folder leaves every
// playlist, good or damaged, byte for byte as it was.
TEST(RunCommand, PlaylistsOnTheCardAreLeftAsTheyWere) {
  hosttest::TempDir dir;
  mwrig::make_card(dir / "card.img", 256ull << 20);
  const std::string img = on_card(dir);
  const std::string info0 = "00000000|00000000|0000|00000000|00000000|0000|00000000|00000000|"
                            "0000000000000000|0000|\r\n";
  const std::string item = "0000004f|01|DCIM\\100MEDIA\\QOVA0001.MP4|0001|00005545|00000000|"
                           "ffffffff|0000004f\r\n";
  const std::string mark = "00000027|0001|0000|00000000|00|00000027\r\n";
  const std::string one = "#2013-05-04|000000c8|0000016a|0001|0000016a|000001bc|0001|00000140|"
                          "000000f0|0000000000003e40|0000|\r\n" + item + mark;
  std::string edited = "#Trip to the coast|" + one.substr(12);
  for (char& c : edited)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  std::vector<uint8_t> odd = utf16le(one);
  odd.pop_back();
  std::string wild = one;
  wild.replace(wild.find("0000004f|01"), 8, "7fffffff");
  const std::map<std::string, std::vector<uint8_t>> lists = {
      {"pList0001.pls", utf16le("#2013-05-04|" + info0)},
      {"pList0002.pls", utf16le(one)},
      {"pList0003.pls", utf16le(edited)},
      {"pList0004.pls", odd},
      {"pList0005.pls", utf16le(wild)},
      {"pList0006.pls", {0xFF, 0xFE, 0x00, 0xD8, 0x41}},
  };
  ASSERT_EQ(run("mmd -i " + img + " ::/MISC").rc, 0);
  for (const auto& [name, bytes] : lists) {
    hosttest::write_file(dir / name, bytes);
    ASSERT_EQ(run("mcopy -i " + img + " " + (dir / name) + " ::/MISC/" + name).rc, 0);
  }
  const hosttest::Cmd r =
      run_cardv(dir, "60s", "0s usb-cable in\n40s usb-cable out\n", "--dsp-production small");
  const std::string tail = r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  ASSERT_EQ(r.rc, 0) << tail;
  EXPECT_EQ(r.out.find("No Playlist was registered."), std::string::npos) << tail;
  EXPECT_FALSE(movies_of(img).empty()) << "the recorder records as before\n" << tail;
  for (const auto& [name, bytes] : lists) {
    const std::string back = dir / ("back_" + name);
    ASSERT_EQ(run("mcopy -n -i " + img + " ::/MISC/" + name + " " + back).rc, 0) << name;
    EXPECT_EQ(hosttest::read_file(back), bytes) << name;
  }
  const hosttest::Cmd fsck = run("fsck.fat -n " + volume(dir) + " 2>&1");
  EXPECT_EQ(fsck.rc, 0) << fsck.out;
}
