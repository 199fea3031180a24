// What a new user meets first, through the run command with the vehicle's supply in from 0 s:
// every kind and size of card the run command makes is formatted by the firmware and recorded on
// by itself within 15 s of power-on (the movie read by ffprobe and ffmpeg, the card by
// fsck.fat); the card-state box on the panel only for a card that is not formatted or missing;
// without a card the REC key records onto the internal drive with its sensor log and the panel
// says "No Card"; a G-sensor that stops answering and answers again is told once each way; and
// the plain run's default drive leaves a movie that plays.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "host.h"
#include "judge.h"

namespace {

using hosttest::run;

std::string tail_of(const std::string& s, size_t n = 4000) {
  return s.substr(s.size() > n ? s.size() - n : 0);
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Board {
  hosttest::TempDir dir;
  std::string nand = dir / "nand.img", card = dir / "card.img";

  // The run command on this run's chip and card, with `scenario` after the cable in at 0 s.
  hosttest::Cmd cardv(const std::string& until, const std::string& scenario,
                      const std::string& card_option, const char* production = "replay") {
    const std::string scn = dir / "run.scn";
    const std::string s = "0s usb-cable in\n" + scenario;
    hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
    hosttest::new_chip(nand);
    return run(std::string(CARDV_BINARY) + " --until " + until + " --scenario " + scn + " --nand " +
               nand + " --card " + card_option + " --console none" + " --dsp-production " +
               production + " 2>&1");
  }
  std::string volume() const {
    const int64_t start = hosttest::card_volume_start(card);
    return start < 0 ? "" : "'" + card + "@@" + std::to_string(start) + "'";
  }
  // The movies of the card's first media folder, copied out.
  std::vector<std::string> movies() const {
    const hosttest::Cmd r = run("MTOOLS_SKIP_CHECK=1 mdir -b -i " + volume() + " ::DCIM/100MEDIA");
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (line.size() < 4 || line.compare(line.size() - 4, 4, ".MP4") != 0) continue;
      const std::string f = dir / line.substr(line.rfind('/') + 1);
      EXPECT_EQ(run("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + volume() + " " + line + " " + f).rc, 0);
      out.push_back(f);
    }
    return out;
  }
  // fsck.fat -n of the card's volume: its complaints (none when clean).
  std::string fsck() const {
    const std::string part = hosttest::card_volume(card, dir / "part.img");
    const hosttest::Cmd r = run("fsck.fat -n '" + part + "' 2>&1");
    return r.rc == 0 ? "" : r.out;
  }
};

// The movies play: ffprobe gives each a duration of at least `seconds`, ffmpeg decodes every
// picture without a complaint.
void expect_playable(const std::vector<std::string>& movies, double seconds) {
  ASSERT_FALSE(movies.empty());
  for (const std::string& m : movies) {
    SCOPED_TRACE(m);
    const hosttest::Cmd p = hosttest::run_judge(
        "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + m + "'", {m});
    EXPECT_EQ(p.rc, 0) << p.out;
    EXPECT_GE(std::atof(p.out.c_str()), seconds) << p.out;
  }
  const std::vector<hosttest::MovieRead> reads = hosttest::read_movies(movies);
  ASSERT_EQ(reads.size(), movies.size());
  for (size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i].errors, "") << movies[i];
    EXPECT_GT(reads[i].pictures.size(), 10u) << movies[i];
  }
}

// ---- every card the run command makes ----

struct CardCase {
  const char* name;
  const char* spec;  // after the image's name
};
void PrintTo(const CardCase& c, std::ostream* os) { *os << c.name; }

const CardCase CARDS[] = {
    {"Sd1Smallest", ",type=sd1,size=64M"},   {"Sd1OneGig", ",type=sd1,size=1G"},
    {"Sd2TwoGig", ",type=sd2,size=2G"},      {"Mmc3OneGig", ",type=mmc3,size=1G"},
    {"Mmc3TwoGig", ",type=mmc3,size=2G"},    {"SdhcSmallest", ",type=sdhc,size=64M"},
    {"SdhcOneGig", ",type=sdhc,size=1G"},    {"SdhcTwoGig", ",type=sdhc,size=2G"},
    {"Sdhc64Gig", ",type=sdhc,size=64G"},    {"Mmc4TwoGig", ",type=mmc4,size=2G"},
    {"Mmc4Smallest", ",type=mmc4,size=64M"}, {"Mmc4_64Gig", ",type=mmc4,size=64G"},
};

class EveryCard : public testing::TestWithParam<CardCase> {};

TEST_P(EveryCard, IsFormattedAndRecordedOnWithin15Seconds) {
  Board r;
  // The recorder records by itself about 12.3 s after power-on (the start-up's picture shown
  // first); the REC key at 14.5 s stops it, which closes the movie before the run ends at 16.5 s.
  const hosttest::Cmd c =
      r.cardv("16500ms", "14500ms key REC\n", r.card + GetParam().spec + ",speed=fast");
  ASSERT_EQ(c.rc, 0) << tail_of(c.out);
  EXPECT_NE(c.out.find("formatted by the firmware"), std::string::npos) << tail_of(c.out);
  EXPECT_NE(c.out.find("Card inserted: D"), std::string::npos) << tail_of(c.out);
  // The firmware's own format is the one it recommends: no advice, no calibration pop-up.
  EXPECT_EQ(c.out.find("Card format advice"), std::string::npos) << tail_of(c.out);
  EXPECT_EQ(count_of(c.out, "rec_car: record"), 1u) << tail_of(c.out);
  // Recording when the key came: the key stopped it.
  EXPECT_NE(c.out.find("stop_record_test"), std::string::npos) << tail_of(c.out);
  EXPECT_EQ(r.fsck(), "");
  expect_playable(r.movies(), 1.5);
}

INSTANTIATE_TEST_SUITE_P(FirstRun, EveryCard, testing::ValuesIn(CARDS),
                         [](const auto& i) { return std::string(i.param.name); });

// A card formatted elsewhere with clusters the firmware's own format would not give it: the
// advice is told on the console and the panel's status line, and the card records all the same.
TEST(FirstRun, ACardWithOtherClustersIsAdvisedAndRecordsAllTheSame) {
  Board r;
  ASSERT_EQ(run("truncate -s 2000M '" + r.card +
                "' && printf 'start=8192, type=0c\\n' | sfdisk -q --no-tell-kernel '" + r.card +
                "' && mkfs.fat --invariant -F 32 -s 32 --offset 8192 '" + r.card + "' >/dev/null")
                .rc,
            0);
  const hosttest::Cmd c = r.cardv("16500ms", "14500ms key REC\n", r.card + ",speed=fast");
  ASSERT_EQ(c.rc, 0) << tail_of(c.out);
  EXPECT_EQ(count_of(c.out, "Card format advice: 32 sectors per cluster, 64 recommended"), 1u)
      << tail_of(c.out);
  // The status message "Format card?", once: not again when live view comes back after the stop.
  EXPECT_EQ(count_of(c.out, "msg id = 14 "), 1u) << tail_of(c.out);
  EXPECT_EQ(count_of(c.out, "rec_car: record"), 1u) << tail_of(c.out);
  EXPECT_NE(c.out.find("stop_record_test"), std::string::npos) << tail_of(c.out);
  EXPECT_EQ(r.fsck(), "");
  expect_playable(r.movies(), 1.5);
}

// ---- the card-state box on the panel ----

// Where the card-state box lands on the 320 x 240 panel: a dark plate over the middle of live
// view with its text in white.
constexpr const char* BOX = "160x110+80+62";

// How far a region of two pictures differs: ImageMagick's count of differing pixels.
long differing(const std::string& a, const std::string& b, const char* region) {
  const hosttest::Cmd c =
      run("convert '" + a + "' -crop " + region + " +repage '" + a + ".crop.png' && convert '" + b +
          "' -crop " + region + " +repage '" + b + ".crop.png' && compare -metric AE -fuzz 10% '" +
          a + ".crop.png' '" + b + ".crop.png' null: 2>&1");
  return std::atol(c.out.c_str());
}

// The box's share of near-white text and of its plate colour in the region.
double share(const std::string& png, const char* colour) {
  const hosttest::Cmd c = run(
      "convert '" + png + "' -crop " + BOX + " +repage -fuzz 12% -fill black +opaque '" + colour +
      "' -fill white -opaque '" + colour + "' -colorspace Gray -format '%[fx:mean]' info:");
  EXPECT_EQ(c.rc, 0) << c.out;
  return std::atof(c.out.c_str());
}

TEST(FirstRun, TheCardStateBoxShowsOnlyWithoutAUsableCard) {
  // Live view at 11.5 s, before the recording starts, on: a card the firmware formatted (large
  // enough that no capacity warning covers live view), a card
  // never formatted (all zeros) and no card; the formatted card is pulled while it records.
  Board formatted, blank, none;
  const std::string f_png = formatted.dir / "formatted.png", b_png = blank.dir / "blank.png",
                    n_png = none.dir / "none.png", p_png = formatted.dir / "pulled.png";
  hosttest::Cmd c = formatted.cardv(
      "15s",
      "11500ms capture panel " + f_png + "\n12500ms sd-remove 0\n14500ms capture panel " + p_png +
          "\n",
      formatted.card + ",size=2G,speed=fast", "small");
  ASSERT_EQ(c.rc, 0) << tail_of(c.out);
  ASSERT_EQ(run("truncate -s 256M '" + blank.card + "'").rc, 0);
  c = blank.cardv("12s", "11500ms capture panel " + b_png + "\n", blank.card + ",speed=fast",
                  "small");
  ASSERT_EQ(c.rc, 0) << tail_of(c.out);
  EXPECT_NE(c.out.find("NOT FORMATTED !!!"), std::string::npos) << tail_of(c.out);
  c = none.cardv("12s", "11500ms capture panel " + n_png + "\n", "none", "small");
  ASSERT_EQ(c.rc, 0) << tail_of(c.out);

  // The box covers its place with its plate and its text where live view shows the scene.
  EXPECT_GT(differing(f_png, b_png, BOX), 10000);
  EXPECT_GT(differing(f_png, n_png, BOX), 10000);
  EXPECT_LT(share(f_png, "white"), 0.005) << "no text over live view on a formatted card";
  EXPECT_GT(share(b_png, "white"), 0.01);
  EXPECT_GT(share(p_png, "white"), 0.01) << "\"No Card\" once the card is pulled";
  // Not the same text: "Not Formated" and "No Card".
  EXPECT_GT(differing(b_png, n_png, BOX), 300);
  // Live view beside the box is the same scene in all three.
  EXPECT_LT(differing(f_png, b_png, "70x100+0+62"), 50);
}

// ---- no card ----

TEST(FirstRun, WithoutACardTheRecorderRecordsOntoTheInternalDriveAndSaysSo) {
  Board r;
  const std::string png = r.dir / "nocard.png";
  // The REC key (no card: no recording by itself); the G-sensor stuck for 2 s of it; the
  // internal drive's sensor logs listed by the shell afterwards.
  const hosttest::Cmd c = r.cardv("16500ms",
                                  "9s key REC\n"
                                  "11s gsensor stuck\n"
                                  "13s gsensor ok\n"
                                  "14s capture panel " +
                                      png +
                                      "\n"
                                      "15s key REC\n"
                                      "16s console ls -l a:\\\\dcim\\\\info\\\\*\\r\n",
                                  "none", "replay");
  ASSERT_EQ(c.rc, 0) << tail_of(c.out);
  EXPECT_EQ(count_of(c.out, "rec_car: record"), 1u) << tail_of(c.out);
  EXPECT_NE(c.out.find("stop_record_test"), std::string::npos) << tail_of(c.out);
  // The sensor log goes where the movie goes: onto drive A:, never at D: without a card.
  EXPECT_EQ(c.out.find("D:\\DCIM\\INFO"), std::string::npos) << tail_of(c.out);
  EXPECT_EQ(count_of(c.out, "Create file failed"), 0u) << tail_of(c.out);
  const size_t ls = c.out.find("ls -l a:\\dcim\\info\\*");
  ASSERT_NE(ls, std::string::npos) << tail_of(c.out);
  EXPECT_NE(c.out.find("01010000_0001.dat", ls), std::string::npos) << tail_of(c.out);
  // The sensor that stopped answering, and answered again: one line each.
  EXPECT_EQ(count_of(c.out, "GSensor: the accelerometer does not answer"), 1u) << tail_of(c.out);
  EXPECT_EQ(count_of(c.out, "GSensor: the accelerometer answers again"), 1u) << tail_of(c.out);
  // "No Card" in the box over live view: the box's white text on the panel.
  EXPECT_GT(share(png, "white"), 0.01);
}

// ---- the plain run ----

TEST(FirstRun, ThePlainRunsDriveLeavesAMovieThatPlays) {
  Board r;
  // What scripts/run.sh plays without a scenario or a length of its own.
  const std::vector<uint8_t> drive = hosttest::read_file(FIRST_DRIVE_SCN);
  ASSERT_FALSE(drive.empty());
  const hosttest::Cmd c = r.cardv("90s", std::string(drive.begin(), drive.end()),
                                  r.card + ",size=1G,speed=fast", "small");
  ASSERT_EQ(c.rc, 0) << tail_of(c.out);
  // The ignition off stops the recording, Power Off switches the board off before 90 s.
  EXPECT_NE(c.out.find("stop_record_test"), std::string::npos) << tail_of(c.out);
  EXPECT_NE(c.out.find("the firmware switched the power off"), std::string::npos) << tail_of(c.out);
  EXPECT_EQ(r.fsck(), "");
  const std::vector<std::string> movies = r.movies();
  ASSERT_EQ(movies.size(), 1u);
  expect_playable(movies, 20);
}

}  // namespace
