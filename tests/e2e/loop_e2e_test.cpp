// Loop recording over whole drives through the run command, as a new user meets it: a small card
// that fills keeps the latest drive and the movies a shock protected, never losing the movie
// being recorded; a card that protected movies fill stops the recording with its message and
// keeps what it recorded; short powers (the ignition cranked on and off) leave a card that
// fsck.fat finds clean after the next boot, with no unfinished movie left behind. The cards are
// judged by fsck.fat, mtools, ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_prefs.h"
#include "host.h"
#include "match.h"
#include "vireo/app_pref.h"

namespace {

using hosttest::run;

struct Drive {
  hosttest::TempDir dir;
  std::string nand = dir / "nand.img", card = dir / "card.img";
  std::string part;  // the card's volume copied out once the run has ended

  // The run command on the stored preferences' chip and a new card of `size`.
  hosttest::Cmd run_cardv(const std::string& until, const std::string& scenario,
                          const std::string& size, const std::string& production = "replay") {
    const std::string scn = dir / "drive.scn";
    hosttest::write_file(scn, std::vector<uint8_t>(scenario.begin(), scenario.end()));
    const hosttest::Cmd r = run(std::string(CARDV_BINARY) + " --until " + until + " --scenario " +
                                scn + " --nand " + nand + " --card " + card + ",size=" + size +
                                " --console none --dsp-production " + production + " 2>&1");
    part = hosttest::card_volume(card, dir / "part.img");
    return r;
  }
  // One-minute loops (the shortest) with the G-sensor's Y axis at 800 mg, a shock at `shock_s`
  // and the ignition off at `off_s`, on a new card of `size`; judged once the run has ended.
  hosttest::Cmd shock_drive(const std::string& size, int shock_s, int off_s) {
    e2e_prefs::store_loop_length(nand, 1, [](USER_PREF& p) {
      p.set8(0x94, 0);
      p.set8(0x95, 1);
      p.set8(0x96, 0);
    });
    return run_cardv(std::to_string(off_s + 20) + "s",
                     "0s usb-cable in\n" + std::to_string(shock_s) + "s gsensor shock 0 1500 0\n" +
                         std::to_string(off_s) + "s usb-cable out\n",
                     size);
  }
  std::vector<std::string> names(const std::string& folder) const {
    const hosttest::Cmd r = run("mdir -b -i " + part + " ::" + folder);
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '/') line.pop_back();
      const size_t slash = line.rfind('/');
      if (slash != std::string::npos && slash + 1 < line.size())
        out.push_back(line.substr(slash + 1));
    }
    return out;
  }
  std::vector<std::string> movies() const {
    std::vector<std::string> m;
    for (const std::string& f : names("/DCIM/100MEDIA"))
      if (f.size() > 4 && f.substr(f.size() - 4) == ".MP4") m.push_back(f);
    return m;
  }
  uint64_t free_bytes() const {
    const std::string out = run("mdir -i " + part + " ::").out;
    hosttest::smatch m;
    const std::string text = hosttest::regex_replace(out, hosttest::regex(" "), "");
    if (!hosttest::regex_search(text, m, hosttest::regex("([0-9]+)bytesfree"))) return 0;
    return std::stoull(m[1]);
  }
  uint64_t size_of(const std::string& movie) const {
    const std::string out = run("mdir -i " + part + " ::/DCIM/100MEDIA/" + movie).out;
    hosttest::smatch m;
    if (!hosttest::regex_search(out, m, hosttest::regex(R"(MP4\s+(\d+))"))) return 0;
    return std::stoull(m[1]);
  }
  bool read_only(const std::string& movie) const {
    const hosttest::Cmd r = run("mattrib -i " + part + " ::/DCIM/100MEDIA/" + movie);
    const size_t at = r.out.find("::/");
    return r.rc == 0 && at != std::string::npos &&
           r.out.substr(0, at).find('R') != std::string::npos;
  }
  // ffmpeg's complaints decoding the movie whole, and its duration by ffprobe (-1: unreadable).
  std::pair<std::string, double> play(const std::string& movie) const {
    const std::string f = dir / movie;
    std::remove(f.c_str());
    if (run("mcopy -n -i " + part + " ::/DCIM/100MEDIA/" + movie + " " + f).rc != 0)
      return {"not copied", -1};
    const std::string dec = run("ffmpeg -v error -i " + f + " -f null - 2>&1").out;
    const hosttest::Cmd dur =
        run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + f);
    const double d = dur.rc == 0 && !dur.out.empty() ? std::atof(dur.out.c_str()) : -1;
    std::remove(f.c_str());
    return {dec, d};
  }
  std::string fsck() const { return run("fsck.fat -n " + part + " 2>&1").out; }
  int fsck_rc() const { return run("fsck.fat -n " + part + " >/dev/null 2>&1").rc; }
};

std::string tail(const std::string& s, size_t n = 6000) {
  return s.substr(s.size() > n ? s.size() - n : 0);
}

// The movie number of a date-named movie (MMDDHHMM_NNNN.MP4).
int number_of(const std::string& movie) { return std::atoi(movie.substr(9, 4).c_str()); }

// The movies the recorder opened, in order, and each one it deleted with the movie that was being
// recorded when it did.
struct Log {
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, std::string>> deleted;  // {deleted, being recorded}
};
Log read_log(const std::string& out) {
  Log log;
  std::istringstream in(out);
  // A recording's temporary index is opened with the movie (a recovery's with no size).
  const hosttest::regex open_re(
      R"(idx_temp_open\([0-9]+\): ctxid\[0\], url=.*\\([0-9]{8}_[0-9]{4})\.IDX)");
  const hosttest::regex del_re(R"(delfile .*\\([0-9]{8}_[0-9]{4}\.MP4))");
  for (std::string line; std::getline(in, line);) {
    hosttest::smatch m;
    if (hosttest::regex_search(line, m, open_re)) log.opened.push_back(std::string(m[1]) + ".MP4");
    if (hosttest::regex_search(line, m, del_re))
      log.deleted.emplace_back(m[1], log.opened.empty() ? "" : log.opened.back());
  }
  return log;
}

}  // namespace

// A 128 MiB card, one-minute loops, a shock 43 s into the drive, then seven minutes more: the
// loop makes room by deleting the oldest movies the shock did not protect, one at a time when
// the space is needed, never the movie being recorded. Afterwards the two protected movies are
// there, read-only; the rest is the latest drive without a gap up to the ignition off; and the
// card is as full as the next segment allows: less free than one segment and the recorder's
// margin.
TEST(LoopRecording, ASmallCardKeepsTheLatestDriveAndTheProtectedMovies) {
  Drive d;
  const hosttest::Cmd r = d.shock_drive("128M", 43, 513);
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  EXPECT_NE(r.out.find("======= Power Off ======="), std::string::npos) << tail(r.out);
  EXPECT_EQ(r.out.find("card full caused by locked files"), std::string::npos) << tail(r.out);
  EXPECT_EQ(d.fsck_rc(), 0) << d.fsck();

  const Log log = read_log(r.out);
  ASSERT_GE(log.opened.size(), 8u) << tail(r.out);
  ASSERT_FALSE(log.deleted.empty()) << "the card filled" << tail(r.out);
  for (const auto& [gone, recording] : log.deleted) {
    EXPECT_NE(gone, recording) << "the movie being recorded was deleted";
    EXPECT_NE(gone, log.opened[0]) << "a protected movie was deleted";
    EXPECT_NE(gone, log.opened[1]) << "a protected movie was deleted";
  }

  const std::vector<std::string> movies = d.movies();
  ASSERT_GE(movies.size(), 4u);
  std::set<std::string> on_card(movies.begin(), movies.end());
  EXPECT_TRUE(on_card.count(log.opened[0]) && d.read_only(log.opened[0])) << log.opened[0];
  EXPECT_TRUE(on_card.count(log.opened[1]) && d.read_only(log.opened[1])) << log.opened[1];
  // The unprotected movies left are the latest ones, one after the other up to the last.
  std::vector<std::string> latest;
  for (size_t i = 2; i < log.opened.size(); ++i)
    if (on_card.count(log.opened[i])) latest.push_back(log.opened[i]);
  ASSERT_GE(latest.size(), 2u);
  EXPECT_EQ(latest.back(), log.opened.back());
  for (size_t i = 1; i < latest.size(); ++i)
    EXPECT_EQ(number_of(latest[i]), number_of(latest[i - 1]) + 1) << latest[i];
  EXPECT_EQ(movies.size(), latest.size() + 2) << "nothing else in the folder";

  uint64_t biggest = 0;
  double seconds = 0;
  for (const std::string& m : movies) {
    SCOPED_TRACE(m);
    const auto [decode, duration] = d.play(m);
    EXPECT_EQ(decode, "");
    EXPECT_GT(duration, 1.0);
    if (m != log.opened[0] && m != log.opened[1]) seconds += duration;
    biggest = std::max(biggest, d.size_of(m));
  }
  // A loop segment and the margin the recorder keeps while writing it (10 MB, and the muxer's
  // own reserve).
  const uint64_t free = d.free_bytes();
  EXPECT_LT(free, biggest + (13u << 20)) << free << " bytes free, segments of " << biggest;
  EXPECT_GT(seconds, 90.0) << "the latest drive";
}

// A 64 MiB card, one-minute loops and a shock 30 s into the drive: the shock protects its movie
// and the next, and when the next has taken the rest of the card the recording stops with "Card
// Full" shown, that movie closed and kept: nothing recorded is lost, nothing is deleted.
TEST(LoopRecording, ProtectedMoviesFillingTheCardStopTheRecordingAndLoseNothing) {
  Drive d;
  const hosttest::Cmd r = d.shock_drive("64M", 30, 180);
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  EXPECT_NE(r.out.find("--card full caused by locked files--"), std::string::npos) << tail(r.out);
  EXPECT_NE(r.out.find("gui_status_msg_show  msg id = 8"), std::string::npos) << "Card Full";
  EXPECT_EQ(d.fsck_rc(), 0) << d.fsck();
  const Log log = read_log(r.out);
  EXPECT_TRUE(log.deleted.empty()) << log.deleted.front().first;
  ASSERT_EQ(log.opened.size(), 2u) << tail(r.out);
  EXPECT_EQ(d.names("/DCIM/100MEDIA"), log.opened) << "no index left beside the movies";
  for (size_t i = 0; i < log.opened.size(); ++i) {
    const std::string& m = log.opened[i];
    SCOPED_TRACE(m);
    EXPECT_TRUE(d.read_only(m));
    const auto [decode, duration] = d.play(m);
    EXPECT_EQ(decode, "");
    EXPECT_GT(duration, i == 0 ? 59.0 : 10.0);
  }
}

// Short powers: the ignition cranked on and off for three minutes, the power cut at times 5 to
// 15 s apart (drawn from a fixed seed, printed so that a failure can be played again with
// CARDV_CUT_SEED), each cut where the recorder happens to be (booting, scanning the card,
// recording, recovering the movie the cut before left open), then a drive of 45 s (long enough
// to take up the movie the last cut left open and record on) ended by the ignition off. Afterwards fsck.fat finds the card clean, no movie without its
// tables (an index beside it) is left in the folder, and every movie there plays whole.
TEST(LoopRecording, ShortPowersLeaveACleanCard) {
  uint32_t seed = 20261215;
  if (const char* s = std::getenv("CARDV_CUT_SEED")) seed = static_cast<uint32_t>(std::atol(s));
  std::printf("power cuts drawn from seed %u\n", seed);
  std::mt19937 draw(seed);
  std::uniform_int_distribution<int> gap(5000, 15000);  // ms
  std::string scenario = "0s usb-cable in\n";
  int at = 0, last = 0;
  while ((at += gap(draw)) <= 180000) {
    scenario += std::to_string(at) + "ms power-cut\n";
    last = at;
  }
  scenario += std::to_string(last + 45000) + "ms usb-cable out\n";
  Drive d;
  const hosttest::Cmd r =
      d.run_cardv(std::to_string(last + 65000) + "ms", scenario, "4G", "replay");
  ASSERT_EQ(r.rc, 0) << scenario << tail(r.out);
  EXPECT_NE(r.out.find("======= Power Off ======="), std::string::npos) << tail(r.out);
  EXPECT_EQ(d.fsck_rc(), 0) << scenario << d.fsck();
  std::vector<std::string> all = d.names("/DCIM/100MEDIA");
  for (const std::string& f : all)
    EXPECT_EQ(f.find(".IDX"), std::string::npos) << f << ": a movie left without its tables";
  const std::vector<std::string> movies = d.movies();
  EXPECT_FALSE(movies.empty());
  for (const std::string& m : movies) {
    SCOPED_TRACE(m);
    const auto [decode, duration] = d.play(m);
    EXPECT_EQ(decode, "");
    EXPECT_GT(duration, 0.5);
  }
}
