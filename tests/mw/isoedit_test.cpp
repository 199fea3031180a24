// The ISO movie editor on the full image with a card in slot 0: recordings made by the muxer rig
// and cut by a power loss before their close, recovered through the editor manager's stand-in,
// then judged on the card image by ffprobe, ffmpeg and fsck.fat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "ff.h"
#include "host.h"
#include "isorig.h"
#include "judge.h"
#include "mw/isoedit.h"
#include "mw/mw_util.h"
#include "mw/stream.h"
#include "mwrig.h"
#include "powercut.h"
#include "sim/sched.h"
#include "sim/sd_card.h"

using namespace isorig;

namespace {

constexpr const char16_t* MOVIE_MP4 = u"D:\\DCIM\\MOV0001.MP4";
constexpr const char16_t* MOVIE_MOV = u"D:\\DCIM\\MOV0001.MOV";

struct Case {
  const char* name;
  uint32_t type = FMT_ISO_MP4;
  bool at_open = false;
  uint32_t m = 1;
  uint32_t audio = 255;
  bool text = false;
};

// The pictures are repeated to 1200 frames, enough for the index to spill once.
Media media_for(const Case& c, const std::string& dir) {
  return small_media(dir, c.m, c.audio, 1900, c.text ? 100 : 0);
}

Movie movie_for(const Case& c) {
  Movie mv;
  mv.type = c.type;
  mv.m = c.m;
  mv.header_at_open = c.at_open;
  mv.repeat = 1200;
  mv.thumb = 0;
  return mv;
}

class Recover : public ::testing::TestWithParam<Case> {};

// A recording cut before its close plays again: whole groups of pictures, a prefix of what the
// encoder gave, every track kept in step, the temporary index gone and the volume clean.
TEST_P(Recover, ACutRecordingPlaysAgain) {
  const Case c = GetParam();
  hosttest::TempDir dir;
  const Media md = media_for(c, dir.path);
  const Movie mv = movie_for(c);
  Card card;
  const Outcome o = record_unclosed(card, md, mv);
  ASSERT_EQ(o.files.size(), 1u);
  const std::u16string file = c.type == FMT_ISO_MOV ? MOVIE_MOV : MOVIE_MP4;
  ASSERT_NE(dcim(card.img).find(".IDX"), std::string::npos) << "the recording left its index";
  ASSERT_EQ(recover(card, file), 0) << card.rig->board().log_tap();
  EXPECT_FALSE(mwrig::damaged(mwrig::fsck(card.img))) << mwrig::fsck(card.img);
  EXPECT_EQ(dcim(card.img).find(".IDX"), std::string::npos) << "the index is discarded";
  const std::string f = card.out(o.files[0]);
  const std::string v = ffprobe(f, "-count_frames -select_streams v -show_streams");
  const int frames = std::stoi("0" + field(v, "nb_read_frames"));
  EXPECT_EQ(field(v, "nb_frames"), std::to_string(frames));
  // The tables follow the payload to the card every second (30 pictures) besides the spill of
  // 1024: whole groups of pictures up to within two seconds of the 1200 recorded.
  EXPECT_GT(frames, 1200 - 2 * 30);
  EXPECT_LE(frames, 1200);
  EXPECT_EQ(frames % 15, 0) << frames;
  EXPECT_EQ(hosttest::run("ffmpeg -v error -i " + f + " -f null - 2>&1").out, "");
  const std::vector<std::string> got = picture_hashes("-i " + f);
  const std::vector<std::string> want = source_hashes(md, static_cast<size_t>(frames), dir.path);
  ASSERT_EQ(got.size(), static_cast<size_t>(frames));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()))
      << "the pictures are the encoder's, in order";
  if (c.audio) {
    const std::string a = ffprobe(f, "-count_frames -select_streams a -show_streams");
    const int an = std::stoi("0" + field(a, "nb_read_frames"));
    EXPECT_EQ(an, static_cast<int>(frames * 3000.0 / (1024 * 90000.0 / 48000)));
  }
  if (c.text) {
    const std::string s = ffprobe(f, "-count_packets -select_streams s -show_streams");
    EXPECT_EQ(field(s, "nb_read_packets"), std::to_string(frames * 3000 / 45000));
  }
}

INSTANTIATE_TEST_SUITE_P(Iso, Recover,
                         ::testing::Values(Case{"Mp4Aac"}, Case{"MovAac", FMT_ISO_MOV},
                                           Case{"Mp4AtOpen", FMT_ISO_MP4, true},
                                           Case{"Mp4Silent", FMT_ISO_MP4, false, 1, 0},
                                           Case{"Mp4Text", FMT_ISO_MP4, false, 1, 0, true},
                                           Case{"Mp4M3", FMT_ISO_MP4, false, 3, 255}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- refusals ----

// Images the recovery cannot trust, an index of another file, a missing file and a movie too
// short: each is refused and leaves the card as it was, the index kept for the manager.
TEST(RecoverRefused, BadImagesWrongOrMissingFilesAndShortMoviesLeaveTheCard) {
  hosttest::TempDir dir;
  const Case c{"Mp4Aac"};
  const Media md = media_for(c, dir.path);
  Card card;
  record_unclosed(card, md, movie_for(c));
  const std::string start = dir.file("start.img");
  EXPECT_TRUE(hosttest::copy_sparse(card.img, start));
  const std::u16string idx = u"D:\\DCIM\\MOV0001.IDX";
  struct Refusal {
    const char* what;
    std::function<void()> prepare;
    std::u16string last = MOVIE_MP4;
    const char* line;
  };
  const std::vector<Refusal> table = {
      {"torn movie image",
       [&] {
         patch(card, idx, 600, {1, 2, 3, 4});
       },
       MOVIE_MP4, "movie image is torn"},
      {"torn muxer image",
       [&] {
         patch(card, idx, 1536 + 100, {1, 2, 3, 4});
       },
       MOVIE_MP4, "muxer image is torn"},
      {"no anchor distance",
       [&] { rewrite_movie_image(card, idx, [](fmt_movie_info_t& m) { m.m = 0; }); }, MOVIE_MP4,
       "values out of range"},
      {"no frame duration",
       [&] { rewrite_movie_image(card, idx, [](fmt_movie_info_t& m) { m.frame_tick = 0; }); },
       MOVIE_MP4, "values out of range"},
      {"no audio rate",
       [&] { rewrite_movie_image(card, idx, [](fmt_movie_info_t& m) { m.sample_rate = 0; }); },
       MOVIE_MP4, "values out of range"},
      {"index of another file", [] {}, u"D:\\DCIM\\MOV0002.MP4", "not D:"},
      {"missing file",
       [&] {
         must("MTOOLS_SKIP_CHECK=1 mdel -i " + mwrig::volume(card.img) + " ::DCIM/MOV0001.MP4");
       },
       MOVIE_MP4, "doesn't exist! Skipping.."},
  };
  for (const Refusal& r : table) {
    SCOPED_TRACE(r.what);
    card.rig.reset();
    EXPECT_TRUE(hosttest::copy_sparse(start, card.img));
    r.prepare();
    const std::string listing = dcim(card.img);
    const bool kept = listing.find("MOV0001.MP4") != std::string::npos;
    const Bytes movie = kept ? mwrig::mcopy(card.img, "DCIM/MOV0001.MP4") : Bytes{};
    const Bytes index = mwrig::mcopy(card.img, "DCIM/MOV0001.IDX");
    const std::string fsck = mwrig::fsck(card.img);
    EXPECT_EQ(recover(card, MOVIE_MP4, r.last), -1);
    EXPECT_NE(card.rig->board().log_tap().find(r.line), std::string::npos) << r.line;
    EXPECT_EQ(dcim(card.img), listing);
    if (kept) {
      EXPECT_EQ(mwrig::mcopy(card.img, "DCIM/MOV0001.MP4"), movie);
    }
    EXPECT_EQ(mwrig::mcopy(card.img, "DCIM/MOV0001.IDX"), index);
    EXPECT_EQ(mwrig::fsck(card.img), fsck);
  }
  // A recording cut before its tables first reached the card (a second of pictures) holds too few
  // frames to recover.
  Case shorter = c;
  Movie mv = movie_for(shorter);
  mv.repeat = 25;
  card.rig.reset();
  mwrig::make_card(card.img, 512 * MiB, "-s 8");
  must("MTOOLS_SKIP_CHECK=1 mmd -i " + mwrig::volume(card.img) + " ::DCIM");
  card.boot();
  record_unclosed(card, md, mv);
  const Bytes movie = mwrig::mcopy(card.img, "DCIM/MOV0001.MP4");
  EXPECT_EQ(recover(card, MOVIE_MP4), -1);
  EXPECT_NE(card.rig->board().log_tap().find("Not enough video frames"), std::string::npos);
  EXPECT_EQ(mwrig::mcopy(card.img, "DCIM/MOV0001.MP4"), movie);
  EXPECT_FALSE(mwrig::damaged(mwrig::fsck(card.img)));
}

// A recovery run again on its own result (the index not yet discarded) recognises the header it
// wrote and leaves the same movie: never a second header.
TEST(RecoverAgain, ASecondRunLeavesTheSameMovie) {
  hosttest::TempDir dir;
  for (const Case& c : {Case{"Mp4Aac"}, Case{"Mp4AtOpen", FMT_ISO_MP4, true}}) {
    SCOPED_TRACE(c.name);
    const Media md = media_for(c, dir.path);
    Card card;
    record_unclosed(card, md, movie_for(c));
    const std::string idx = dir.file("MOV0001.IDX");
    hosttest::write_file(idx, mwrig::mcopy(card.img, "DCIM/MOV0001.IDX"));
    ASSERT_EQ(recover(card, MOVIE_MP4), 0);
    const Bytes once = mwrig::mcopy(card.img, "DCIM/MOV0001.MP4");
    card.rig.reset();
    must("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + mwrig::volume(card.img) + " " + idx +
         " ::DCIM/MOV0001.IDX");
    ASSERT_EQ(recover(card, MOVIE_MP4), 0);
    EXPECT_EQ(mwrig::mcopy(card.img, "DCIM/MOV0001.MP4"), once);
    EXPECT_EQ(mwrig::fsck(card.img), "");
  }
}

// ---- power cuts ----

// Power fails during a recording, at sector writes spread over all of it; after the reboot the
// recovery runs on what the card kept. Each run ends with a movie ffmpeg accepts whose pictures
// are a prefix of the encoder's, or with the refusal of a movie too short; the volume is clean.
TEST(RecoverPowerCut, DuringTheRecording) {
  hosttest::TempDir dir;
  const Case c{"Mp4Silent", FMT_ISO_MP4, false, 1, 0};
  const Media md = media_for(c, dir.path);
  const Movie mv = movie_for(c);
  Card card;
  const std::string start = dir.file("start.img");
  card.rig->unmount();
  card.rig.reset();
  EXPECT_TRUE(hosttest::copy_sparse(card.img, start));
  const std::vector<std::string> want = source_hashes(md, 1200, dir.path);
  bool lost = false;
  int wrong = 0, recovered = 0, refused = 0, longest = 0;
  const powercut::Medium medium =
      mwrig::thinned(mwrig::card_medium(card.rig, start, card.img, lost), 160, 11);
  const powercut::Run run{
      [&] { card.boot(); },
      [&] {
        record(card, md, mv, "MOV", [&] {
          // The payload's size reaches the card every 64 KB, as a long recording's periodic
          // sync keeps it.
          sc.on_video = [&](size_t i) {
            if (i == 0) live->sd->set_param(live->sctx, MW_STREAM_SYNC_BYTES, 64 * 1024);
          };
        });
      },
      [&](int64_t cut) {
        card.rig->unmount();
        const int32_t rc = recover(card, MOVIE_MP4);
        const std::string log = card.rig->board().log_tap();
        const std::string f = mwrig::fsck(card.img);
        bool ok = !mwrig::damaged(f);
        if (rc == 0) {
          const std::string out = card.out("MOV0001.MP4");
          const hosttest::MovieRead m = hosttest::read_movies({out})[0];
          const std::vector<std::string>& got = m.pictures;
          ok = ok && !got.empty() && got.size() <= want.size() &&
               std::equal(got.begin(), got.end(), want.begin()) && got.size() % 15 == 0 &&
               m.errors.empty();
          ++recovered;
          longest = std::max(longest, static_cast<int>(got.size()));
        } else {
          // Cut before the index first spilled, or before the file held anything.
          ok = ok && (log.find("Not enough video frames") != std::string::npos ||
                      log.find("No bitstream") != std::string::npos ||
                      log.find("no temporary index") != std::string::npos ||
                      log.find("doesn't exist") != std::string::npos);
          ++refused;
        }
        if (!ok) {
          ++wrong;
          ADD_FAILURE() << "cut after write " << cut << ": rc " << rc << " " << f << "\n"
                        << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        }
      }};
  const powercut::Outcome out = powercut::sweep(medium, run, 200);
  EXPECT_TRUE(out.ended);
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(recovered, 0);
  EXPECT_GT(refused, 0);
  std::printf(
      "recording cut %lld times: %d recovered (up to %d pictures), %d refused as too short\n",
      static_cast<long long>(out.cuts), recovered, longest, refused);
}

// Power fails during the recovery itself, after every third one of its sector writes; the
// recovery run again after the reboot leaves the very movie an uncut recovery leaves.
class RecoveryCut : public ::testing::TestWithParam<Case> {};

TEST_P(RecoveryCut, RunAgainGivesTheSameMovie) {
  hosttest::TempDir dir;
  {
    const Case c = GetParam();
    const Media md = media_for(c, dir.path);
    Card card;
    record_unclosed(card, md, movie_for(c));
    card.rig.reset();
    const std::string start = dir.file("start.img");
    EXPECT_TRUE(hosttest::copy_sparse(card.img, start));
    ASSERT_EQ(recover(card, MOVIE_MP4), 0);
    const Bytes whole = mwrig::mcopy(card.img, "DCIM/MOV0001.MP4");
    bool lost = false;
    int wrong = 0;
    const powercut::Medium medium =
        mwrig::thinned(mwrig::card_medium(card.rig, start, card.img, lost), 3, 0);
    const powercut::Run run{[&] { card.boot(); },
                            [&] {
                              EXPECT_TRUE(card.run([&] {
                                Editor e;
                                db_last = MOVIE_MP4;
                                e.list(MOVIE_MP4);
                                e.cmd(Editor::RECOVER);
                              }));
                            },
                            [&](int64_t cut) {
                              card.rig.reset();
                              // The index goes last: while it is there the recovery runs again.
                              if (dcim(card.img).find(".IDX") != std::string::npos)
                                recover(card, MOVIE_MP4);
                              const std::string f = mwrig::fsck(card.img);
                              const bool ok = !mwrig::damaged(f) &&
                                              mwrig::mcopy(card.img, "DCIM/MOV0001.MP4") == whole &&
                                              dcim(card.img).find(".IDX") == std::string::npos;
                              if (!ok) {
                                ++wrong;
                                ADD_FAILURE() << "cut after write " << cut << ": " << f;
                              }
                            }};
    const powercut::Outcome out = powercut::sweep(medium, run, 400);
    EXPECT_TRUE(out.ended);
    EXPECT_GT(out.cuts, 5);
    EXPECT_EQ(wrong, 0) << out.cuts << " cuts";
    std::printf(
        "recovery of %s cut %lld times (every third of %lld sector writes): the same movie each "
        "time\n",
        GetParam().name, static_cast<long long>(out.cuts), static_cast<long long>(out.writes * 3));
  }
}

INSTANTIATE_TEST_SUITE_P(Iso, RecoveryCut,
                         ::testing::Values(Case{"Mp4Aac"}, Case{"Mp4AtOpen", FMT_ISO_MP4, true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// ---- divide ----

// The card put back from `start`, booted, and the list's movie `in` divided at `mark` into the
// two outputs (after `before`, on the card's task); the editor's result.
int32_t divide_on(Card& card, const std::string& start, const std::u16string& in, uint64_t mark,
                  const std::u16string& o1, const std::u16string& o2,
                  const std::function<void()>& before = {}) {
  int32_t rc = -99;
  EXPECT_TRUE(run_from(card, start, [&] {
    Editor e;
    e.list(in);
    if (before) before();
    rc = e.divide(mark, o1, o2);
  }));
  return rc;
}

struct DivideCase {
  const char* name;
  uint32_t type = FMT_ISO_MP4;
  uint32_t m = 1;
  uint32_t audio = 255;
  bool text = false;
  bool at_open = false;
};

class Divide : public ::testing::TestWithParam<DivideCase> {};

// A movie divided at a key frame: both outputs play, their packets joined are the input's, the
// payload bytes are the input's (carved, never copied), no temporary piece is left and the
// volume is clean. A mark at the first key frame changes nothing.
TEST_P(Divide, TwoMoviesThatJoinToTheInput) {
  const DivideCase d = GetParam();
  hosttest::TempDir dir;
  const Media md = small_media(dir.path, d.m, d.audio, 150, d.text ? 8 : 0);
  Movie mv;
  mv.type = d.type;
  mv.m = d.m;
  mv.header_at_open = d.at_open;
  const std::string ext = d.type == FMT_ISO_MOV ? "MOV" : "MP4";
  const std::u16string in = d.type == FMT_ISO_MOV ? MOVIE_MOV : MOVIE_MP4;
  const std::u16string o1 = u"D:\\DCIM\\MOV0edtA." + std::u16string(ext.begin(), ext.end());
  const std::u16string o2 = u"D:\\DCIM\\MOV0edtB." + std::u16string(ext.begin(), ext.end());
  Card card;
  const Outcome o = record(card, md, mv);
  ASSERT_EQ(o.close_rc, 0);
  const std::string start = dir.file("start.img");
  card.rig.reset();
  EXPECT_TRUE(hosttest::copy_sparse(card.img, start));
  const std::string input = card.out("MOV0001." + ext);
  const auto in_packets = packets(input);
  const Bytes in_payload = payload(hosttest::read_file(input));
  // Marks (in frames): the first key frame, inside a group, in the last group.
  for (uint32_t frame : {7u, 40u, 85u}) {
    SCOPED_TRACE(frame);
    const int32_t rc = divide_on(card, start, in, uint64_t{frame} * 3000, o1, o2);
    card.rig->unmount();
    const std::string listing = dcim_upper(card.img);
    EXPECT_FALSE(mwrig::damaged(mwrig::fsck(card.img))) << mwrig::fsck(card.img);
    if (frame < 15) {
      EXPECT_EQ(rc, FMT_EDIT_NOTHING);
      EXPECT_EQ(mwrig::mcopy(card.img, "DCIM/MOV0001." + ext), hosttest::read_file(input));
      EXPECT_EQ(listing.find("EDT"), std::string::npos) << listing;
      continue;
    }
    ASSERT_EQ(rc, 0) << card.rig->board().log_tap();
    EXPECT_EQ(listing.find("MOV0001"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(".IDX"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("IDXD"), std::string::npos) << listing;
    const uint32_t key = frame / 15 * 15;
    const std::string f1 = card.out("MOV0EDTA." + ext), f2 = card.out("MOV0EDTB." + ext);
    for (const auto& [f, n] : {std::pair{f1, key}, std::pair{f2, 90 - key}}) {
      const std::string v = ffprobe(f, "-count_frames -select_streams v -show_streams");
      EXPECT_EQ(field(v, "nb_frames"), std::to_string(n));
      EXPECT_EQ(field(v, "nb_read_frames"), std::to_string(n));
      EXPECT_EQ(hosttest::run("ffmpeg -v error -i " + f + " -f null - 2>&1").out, "");
      if (d.type == FMT_ISO_MSMP4) {
        EXPECT_EQ(field(ffprobe(f, "-show_format"), "TAG:major_brand"), "MSNV");
      }
    }
    const auto p1 = packets(f1), p2 = packets(f2);
    ASSERT_EQ(p1.size(), in_packets.size());
    ASSERT_EQ(p2.size(), in_packets.size());
    for (size_t s = 0; s < in_packets.size(); ++s) {
      std::vector<std::string> joined = p1[s];
      joined.insert(joined.end(), p2[s].begin(), p2[s].end());
      EXPECT_EQ(joined, in_packets[s]) << "stream " << s;
    }
    Bytes joined = payload(hosttest::read_file(f1));
    const Bytes second = payload(hosttest::read_file(f2));
    joined.insert(joined.end(), second.begin(), second.end());
    EXPECT_TRUE(joined == in_payload) << "the payload is the input's";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Iso, Divide,
    ::testing::Values(DivideCase{"Mp4Aac"}, DivideCase{"MovAacText", FMT_ISO_MOV, 1, 255, true},
                      DivideCase{"Mp4M3Silent", FMT_ISO_MP4, 3, 0},
                      DivideCase{"Mp4M4Text", FMT_ISO_MP4, 4, 255, true},
                      DivideCase{"Mp4AtOpen", FMT_ISO_MP4, 1, 255, false, true},
                      DivideCase{"MovAtOpenM3Text", FMT_ISO_MOV, 3, 255, true, true},
                      DivideCase{"MsMp4", FMT_ISO_MSMP4},
                      DivideCase{"MsMp4M3Silent", FMT_ISO_MSMP4, 3, 0}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// The card pulled out of its slot (the SD model's removal) once `n` more sector writes are in:
// the firmware sees it go between two commands. `lost` is set when it went.
struct Removal {
  sim::Event eject{};
  bool* lost = nullptr;
  explicit Removal(Card& card) {
    eject.fire = [](sim::Event* e) { static_cast<Card*>(e->owner)->rig->board().sd.eject(0); };
    eject.owner = &card;
  }
  void after(Card& card, uint64_t n, bool& went) {
    lost = &went;
    card.rig->board().sd.card(0)->power_loss_after_writes(n, [this] {
      *lost = true;
      sim::sched().schedule_in(&eject, 0);
    });
  }
  // The removal not yet come when the operation ended goes with it.
  void drop() {
    if (eject.scheduled()) sim::sched().cancel(&eject);
  }
};

// A divide that fails after carving (the card full when the header's clusters go in front, write
// errors on the card) puts the pieces back: the input is whole and plays as before, no piece is
// left and the volume has no damage.
TEST(DivideFails, FullCardAndWriteErrorsLeaveTheInputWhole) {
  hosttest::TempDir dir;
  Card card;
  const std::string start = dir.file("start.img");
  const Bytes input = record_small(card, dir.path, start, false);
  ASSERT_FALSE(input.empty());
  const std::u16string o1 = u"D:\\DCIM\\MOV0edtA.MP4", o2 = u"D:\\DCIM\\MOV0edtB.MP4";
  int failed = 0, done = 0;
  auto judge = [&](int32_t rc, const std::string& what) {
    SCOPED_TRACE(what);
    // A record the failing card kept from being removed goes at the next start.
    if (rc != 0) {
      card.boot();
      EXPECT_TRUE(card.run([] { fmt_isoedit_finish(u"D:\\DCIM"); }));
    }
    card.rig->unmount();
    card.rig.reset();
    EXPECT_FALSE(mwrig::damaged(mwrig::fsck(card.img))) << mwrig::fsck(card.img);
    const std::string listing = dcim_upper(card.img);
    if (rc == 0) {
      ++done;
      for (const char* f : {"MOV0EDTA.MP4", "MOV0EDTB.MP4"})
        EXPECT_EQ(hosttest::run("ffmpeg -v error -i " + card.out(f) + " -f null - 2>&1").out, "");
      return;
    }
    ++failed;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(listing.find("EDT"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(".EDR"), std::string::npos) << listing;
    EXPECT_TRUE(mwrig::mcopy(card.img, "DCIM/MOV0001.MP4") == input) << "the input is whole";
    EXPECT_EQ(
        hosttest::run("ffmpeg -v error -i " + card.out("MOV0001.MP4") + " -f null - 2>&1").out, "");
  };
  auto divide = [&](const std::function<void()>& before) {
    return divide_on(card, start, MOVIE_MP4, 40 * 3000, o1, o2, before);
  };
  // The card full but for two clusters: the divides take them for the clusters they share, the
  // header's clusters find none.
  judge(divide([] { fill_card_but(2 * 4096); }),
        "card full");
  EXPECT_EQ(failed, 1);
  // Write errors on the card's multi-block writes, from the k-th one on for a few (the close
  // stages each output's tables in its temporary index before the header goes out).
  for (unsigned k = 0; k < 48; k += 6) {
    judge(divide([&] {
            sim::SdFault f;
            f.kind = sim::SdFault::DataCrc;
            f.opcode = 25;
            f.skip = k;
            f.count = 8;
            card.rig->board().sd.card(0)->inject(f);
          }),
          "write errors from " + std::to_string(k));
  }
  EXPECT_GT(failed, 1);
  EXPECT_GT(done, 0);
  // The card removed in the middle, early and late among the divide's sector writes (about
  // 420). The divide fails; with the card back the root drive's set-up at the start puts the
  // input back whole.
  const int failed_before = failed;
  for (const uint64_t n : {60u, 300u}) {
    Removal removal(card);
    bool went = false;
    const int32_t rc = divide([&] { removal.after(card, n, went); });
    removal.drop();
    EXPECT_TRUE(went) << n;
    EXPECT_EQ(rc, -1) << n;
    card.boot();
    EXPECT_TRUE(card.run([] { mw_set_root(u"D:"); }));
    judge(rc, "card removed after write " + std::to_string(n));
  }
  EXPECT_EQ(failed, failed_before + 2);
  std::printf("divide under card faults: %d put back whole, %d done\n", failed, done);
}

}  // namespace

namespace {

// A divide of a movie with its header at the tail whose close fails on write errors undoes its
// carving in the run: what a close wrote behind a payload goes, then the clusters put in front,
// then the pieces join the input. Power lost after each write of that undo in turn leaves the rest
// to the record's finish at the next start; the input is there byte for byte, and the volume has
// no damage. The one exception is a cut inside the file system's join of a piece, between the
// piece's entry going and the input's new size (a write or two of each): the piece's clusters
// belong to no file, the record says so and stays; still no damage.
TEST(DivideUndoCutOff, TheNextStartFinishesTheUndo) {
  hosttest::TempDir dir;
  Card card;
  const std::string start = dir.file("start.img");
  const Bytes input = record_small(card, dir.path, start, true);
  ASSERT_FALSE(input.empty());
  const std::u16string o1 = u"D:\\DCIM\\MOV0edtA.MP4", o2 = u"D:\\DCIM\\MOV0edtB.MP4";
  sim::SdFault fault;
  fault.kind = sim::SdFault::DataCrc;
  fault.opcode = 25;
  fault.count = 8;
  // The write errors placed where the first output's close writes (the undo follows), found on
  // the way from the end of the divide back.
  uint64_t writes = 0;
  bool found = false;
  for (unsigned k = 40; k-- > 0 && !found;) {
    fault.skip = k;
    const int32_t rc = divide_on(card, start, MOVIE_MP4, 40 * 3000, o1, o2,
                                 [&] { card.rig->board().sd.card(0)->inject(fault); });
    writes = card.rig->board().sd.card(0)->sectors_written();
    const std::string log = card.rig->board().log_tap();
    found = rc == -1 && log.find("divide close") != std::string::npos &&
            log.find("cannot put") == std::string::npos;
  }
  ASSERT_TRUE(found);
  bool lost = false;
  // The undo makes the last of the run's writes: the cuts begin a little before it.
  const int64_t phase = writes > 90 ? static_cast<int64_t>(writes) - 90 : 0;
  const int64_t stride = 3;
  const powercut::Medium medium =
      mwrig::thinned(mwrig::card_medium(card.rig, start, card.img, lost), stride, phase);
  int wrong = 0, lost_runs = 0;
  const powercut::Run run{
      [&] { card.boot(); },
      [&] {
        EXPECT_TRUE(card.run([&] {
          card.rig->board().sd.card(0)->inject(fault);
          Editor e;
          e.list(MOVIE_MP4);
          e.divide(40 * 3000, o1, o2);
        }));
      },
      [&](int64_t cut) {
        card.rig->board().sd.card(0)->clear_faults();
        int32_t finished = -99;
        EXPECT_TRUE(card.run([&] { finished = fmt_isoedit_finish(u"D:\\DCIM"); }));
        const std::string log = card.rig->board().log_tap();
        card.rig->unmount();
        card.rig.reset();
        const std::string f = mwrig::fsck(card.img);
        const std::string listing = dcim_upper(card.img);
        bool ok = finished >= 0 && !mwrig::damaged(f) && listing.find("EDT") == std::string::npos &&
                  listing.find(".EDR") == std::string::npos &&
                  listing.find("IDXD") == std::string::npos &&
                  mwrig::mcopy(card.img, "DCIM/MOV0001.MP4") == input;
        if (log.find("lost its clusters") != std::string::npos) {
          ++lost_runs;
          std::printf("cut %lld fell inside the file system's own divide or join\n",
                      static_cast<long long>(cut));
          ok = finished == -1 && !mwrig::damaged(f) && listing.find(".EDR") != std::string::npos;
        }
        if (!ok) {
          ++wrong;
          ADD_FAILURE() << "cut after write " << phase + stride * cut << ": finish " << finished << " "
                        << f << "\n"
                        << listing << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
        }
      }};
  const powercut::Outcome out = powercut::sweep(medium, run, 60);
  EXPECT_TRUE(out.ended);
  EXPECT_GT(out.cuts, 5);
  EXPECT_EQ(wrong, 0) << out.cuts << " cuts";
  EXPECT_LE(lost_runs, 3) << "a cut at most inside each join of a piece";
  std::printf("undo cut off %lld times: %d inside the file system's join\n",
              static_cast<long long>(out.cuts), lost_runs);
}

// The card cut off during a divide, after each of its sector writes in turn: by a power failure,
// or by the card's removal (the firmware sees it go and the divide fails). After the card is back,
// the board boots again and the divide's record is taken up: the input is there byte for byte,
// or both outputs are there and join to the input's packets; no piece or record is left and the
// volume has no damage. The one exception is a cut inside the file system's divide of a piece,
// between the input's smaller size and the piece's entry (a write or two of each): the clusters
// behind the cut belong to no file, the record says so and stays; still no damage.
struct DivideCut {
  const char* name;
  bool removal;
  bool at_open;
  bool startup = false;  // the record finished by the root drive's set-up, as at a start
};

class DivideCutOff : public ::testing::TestWithParam<DivideCut> {};

TEST_P(DivideCutOff, TheInputOrBothOutputsSurvive) {
  const DivideCut dc = GetParam();
  hosttest::TempDir dir;
  Card card;
  const std::string start = dir.file("start.img");
  const Bytes input = record_small(card, dir.path, start, dc.at_open);
  ASSERT_FALSE(input.empty());
  const auto in_packets = packets(card.out("MOV0001.MP4"));
  const std::u16string o1 = u"D:\\DCIM\\MOV0edtA.MP4", o2 = u"D:\\DCIM\\MOV0edtB.MP4";
  bool lost = false;
  Removal removal(card);
  // The power lost or the card removed after `w` of the divide's sector writes.
  const powercut::Medium power = mwrig::card_medium(card.rig, start, card.img, lost);
  const powercut::Medium cut_off{power.restore,
                                 [&](int64_t w) {
                                   lost = false;
                                   // The card already removed: nothing to cut.
                                   if (!card.rig || !card.rig->board().sd.card(0)) return;
                                   if (!dc.removal) return power.cut_after(w);
                                   removal.after(card, w < 0 ? 0 : static_cast<uint64_t>(w) + 1,
                                                 lost);
                                 },
                                 power.cut_fell};
  // After every 11th of the divide's sector writes (it makes about 420).
  const powercut::Medium medium = mwrig::thinned(cut_off, 11, 0);
  int wrong = 0, whole = 0, done = 0, lost_runs = 0;
  const powercut::Run run{
      [&] { card.boot(); },
      [&] {
        EXPECT_TRUE(card.run([&] {
          Editor e;
          e.list(MOVIE_MP4);
          e.divide(40 * 3000, o1, o2);
        }));
        removal.drop();
      },
      [&](int64_t cut) {
        int32_t finished = -99;
        EXPECT_TRUE(card.run([&] {
          if (dc.startup) mw_set_root(u"D:");
          finished = fmt_isoedit_finish(u"D:\\DCIM");
        }));
        const std::string log = card.rig->board().log_tap();
        card.rig->unmount();
        card.rig.reset();
        const std::string f = mwrig::fsck(card.img);
        const std::string listing = dcim_upper(card.img);
        bool ok =
            finished >= 0 && !mwrig::damaged(f) && listing.find("IDXD") == std::string::npos &&
            listing.find(".IDX") == std::string::npos && listing.find(".EDR") == std::string::npos;
        // With the start-up's finish nothing is left for a second one.
        if (dc.startup && finished > 0) ok = false;
        if (log.find("lost its clusters") != std::string::npos) {
          ++lost_runs;
          std::printf("cut %lld fell inside the file system's own divide or join\n",
                      static_cast<long long>(cut));
          ok = finished == -1 && !mwrig::damaged(f) && listing.find(".EDR") != std::string::npos;
        } else if (listing.find("MOV0001.MP4") != std::string::npos) {
          ++whole;
          ok = ok && listing.find("EDT") == std::string::npos &&
               mwrig::mcopy(card.img, "DCIM/MOV0001.MP4") == input;
        } else {
          ++done;
          const auto p1 = packets(card.out("MOV0EDTA.MP4")), p2 = packets(card.out("MOV0EDTB.MP4"));
          ok = ok && p1.size() == in_packets.size() && p2.size() == in_packets.size();
          for (size_t s = 0; ok && s < in_packets.size(); ++s) {
            std::vector<std::string> joined = p1[s];
            joined.insert(joined.end(), p2[s].begin(), p2[s].end());
            ok = joined == in_packets[s];
          }
        }
        if (!ok) {
          ++wrong;
          ADD_FAILURE() << "cut after write " << cut << ": finish " << finished << " " << f << "\n"
                        << listing << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
        }
      }};
  const powercut::Outcome out = powercut::sweep(medium, run, 200);
  EXPECT_TRUE(out.ended);
  EXPECT_EQ(wrong, 0) << out.cuts << " cuts";
  EXPECT_GT(whole, 0);
  EXPECT_GT(done, 0);
  EXPECT_LE(lost_runs, dc.at_open ? 9 : 6) << "three cuts at most inside each divide of a piece";
  std::printf(
      "divide cut off %lld times (%s): %d left the input whole, %d both outputs, %d cut inside the "
      "file system's divide\n",
      static_cast<long long>(out.cuts), dc.removal ? "card removed" : "power lost", whole, done,
      lost_runs);
}

INSTANTIATE_TEST_SUITE_P(Iso, DivideCutOff,
                         ::testing::Values(DivideCut{"PowerLost", false, false},
                                           DivideCut{"CardRemoved", true, false},
                                           DivideCut{"PowerLostAtOpen", false, true, true},
                                           DivideCut{"CardRemovedAtOpen", true, true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
