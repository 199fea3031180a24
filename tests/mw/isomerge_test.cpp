// Merge of the ISO movie editor on the full image with a card in slot 0: two movies recorded with
// the same settings by the muxer rig, the first one's audio shorter than its pictures, joined
// through the editor manager's stand-in and judged on the card image by ffprobe, ffmpeg and
// fsck.fat; a back-end too small for the tables and failures on the way leave both inputs whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ff.h"
#include "host.h"
#include "isorig.h"
#include "judge.h"
#include "mw/index.h"
#include "mw/isoedit.h"
#include "mwrig.h"
#include "riffwalk.h"
#include "romchip.h"
#include "sim/nand.h"
#include "sim/sd_card.h"

using namespace isorig;

namespace {

constexpr uint32_t CS = 4096;  // the card's clusters (mkfs -s 8)

struct MergeCase {
  const char* name;
  uint32_t type = FMT_ISO_MP4;
  uint32_t audio = 255;
  bool text = false;
  bool at_open = false;
  uint32_t first_riff_mb = 0xFFFFFFFF;  // AVI: the first movie's RIFF limit (0: a second RIFF)
};

// Two movies of three seconds: the first with audio for `short_audio` frames only, the second
// with audio all along. The card image holding them is kept in `start`.
struct Pair {
  std::string ext, start, in1, in2;
  Bytes b1, b2;
  uint32_t short_audio = 40;
};

Pair record_pair(Card& card, const hosttest::TempDir& dir, const MergeCase& c) {
  Pair p;
  p.ext = c.type == FMT_ISO_MOV ? "MOV" : c.type == FMT_TYPE_AVI ? "AVI" : "MP4";
  Movie mv;
  mv.type = c.type;
  mv.header_at_open = c.at_open;
  const Media m1 = small_media(dir.path, 1, c.audio, p.short_audio, c.text ? 4 : 0);
  mv.avi_riff_mb = c.first_riff_mb;
  EXPECT_EQ(record(card, m1, mv, "MOVA").close_rc, 0);
  mv.avi_riff_mb = 0xFFFFFFFF;
  const Media m2 = small_media(dir.path, 1, c.audio, 150, c.text ? 8 : 0);
  card.boot();
  EXPECT_EQ(record(card, m2, mv, "MOVB").close_rc, 0);
  card.rig.reset();
  p.start = dir.file("start.img");
  EXPECT_TRUE(hosttest::copy_sparse(card.img, p.start));
  p.in1 = card.out("MOVA0001." + p.ext);
  p.in2 = card.out("MOVB0001." + p.ext);
  p.b1 = hosttest::read_file(p.in1);
  p.b2 = hosttest::read_file(p.in2);
  return p;
}

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The card put back from `start`, booted, and the two movies merged (after `before`, on the
// card's task); the editor's result.
int32_t merge_on(Card& card, const Pair& p, const std::function<void()>& before = {}) {
  int32_t rc = -99;
  EXPECT_TRUE(run_from(card, p.start, [&] {
    Editor e;
    e.list(wide("D:\\DCIM\\MOVA0001." + p.ext));
    // The temporary index's back-end as it starts (a case before may have limited it).
    INDEX_CONTEXT ctx{};
    idx_temp_desc.set_param(&ctx, IDX_PARAM_SIZE, IDX_TEMP_LIMIT);
    if (before) before();
    rc = e.merge(wide("D:\\DCIM\\MOVB0001." + p.ext), wide("D:\\DCIM\\MOV0edtA." + p.ext));
  }));
  card.rig->unmount();
  return rc;
}

double number(const std::string& s) { return s.empty() ? -1 : std::stod(s); }

class Merge : public ::testing::TestWithParam<MergeCase> {};

// The output holds the first movie's packets, silent audio frames up to the end of its pictures
// and the second movie's packets; the padding decodes as silence, the audio lasts as long as the
// pictures, nothing else is left and the volume is clean.
TEST_P(Merge, JoinsTwoMoviesWithTheFirstAudioPaddedWithSilence) {
  const MergeCase c = GetParam();
  const RomChip rom;
  hosttest::TempDir dir;
  Card card;
  const Pair p = record_pair(card, dir, c);
  const int32_t rc = merge_on(card, p);
  ASSERT_EQ(rc, 0) << card.rig->board().log_tap();
  const std::string listing = dcim_upper(card.img);
  EXPECT_FALSE(mwrig::damaged(mwrig::fsck(card.img))) << mwrig::fsck(card.img);
  for (const char* gone : {".EDT", ".EDS", "IDX", "MOVA0001", "MOVB0001"})
    EXPECT_EQ(listing.find(gone), std::string::npos) << gone << "\n" << listing;
  const std::string f = card.out("MOV0EDTA." + p.ext);
  EXPECT_EQ(hosttest::run("ffmpeg -v error -i " + f + " -f null - 2>&1").out, "");
  if (c.type == FMT_TYPE_AVI) {
    // Every chunk word-aligned to the file's end, the first movie's second RIFF included.
    std::string err;
    riffwalk::riff(hosttest::read_file(f), &err);
    EXPECT_EQ(err, "");
    const std::string avix = "AVIXLIST";
    const Bytes& b1 = p.b1;
    EXPECT_EQ(std::search(b1.begin(), b1.end(), avix.begin(), avix.end()) != b1.end(),
              c.first_riff_mb != 0xFFFFFFFF);
  }
  const auto got = packets(f), a = packets(p.in1), b = packets(p.in2);
  ASSERT_EQ(got.size(), a.size());
  std::vector<std::string> pictures(a[0]);
  pictures.insert(pictures.end(), b[0].begin(), b[0].end());
  EXPECT_EQ(got[0], pictures);
  const std::string v = ffprobe(f, "-count_frames -select_streams v -show_streams");
  EXPECT_EQ(field(v, "nb_read_frames"), "180");
  // The audio: the first movie's frames, copies of one silent frame up to the end of the first
  // movie's pictures (within one frame), then the second movie's frames.
  const std::vector<std::string>& sound = got[1];
  ASSERT_GT(sound.size(), a[1].size() + b[1].size());
  const size_t pad = sound.size() - a[1].size() - b[1].size();
  // An AVI's sound chunks are padded to 4 bytes and ffmpeg reads them with or without the padding
  // as it finds the file interleaved: the merged packets are compared by their place only.
  const bool avi = c.type == FMT_TYPE_AVI;
  if (!avi) {
    EXPECT_TRUE(std::equal(a[1].begin(), a[1].end(), sound.begin()));
    EXPECT_TRUE(std::equal(b[1].begin(), b[1].end(), sound.end() - static_cast<long>(b[1].size())));
  }
  for (size_t k = 0; k + 1 < pad; ++k) EXPECT_EQ(sound[a[1].size() + k], sound[a[1].size()]);
  // Every other track: the first movie's samples, copies of its last one, the second's.
  for (size_t s = 2; s < got.size(); ++s) {
    ASSERT_GE(got[s].size(), a[s].size() + b[s].size()) << "stream " << s;
    EXPECT_TRUE(std::equal(a[s].begin(), a[s].end(), got[s].begin())) << "stream " << s;
    EXPECT_TRUE(std::equal(b[s].begin(), b[s].end(), got[s].end() - static_cast<long>(b[s].size())))
        << "stream " << s;
    for (size_t k = a[s].size(); k + b[s].size() < got[s].size(); ++k)
      EXPECT_EQ(got[s][k], a[s].back()) << "stream " << s;
  }
  const std::string s1 = ffprobe(p.in1, "-select_streams a -show_entries stream=duration");
  const std::string s1v = ffprobe(p.in1, "-select_streams v -show_entries stream=duration");
  const double frame = number(field(s1, "duration")) / static_cast<double>(a[1].size());
  if (!avi) {
    EXPECT_NEAR(static_cast<double>(a[1].size() + pad) * frame, number(field(s1v, "duration")),
                frame);
  }
  // The merged audio as long as the pictures (within a frame), each part in step.
  const std::string sv = ffprobe(f, "-select_streams v -show_entries stream=duration");
  const std::string sa = ffprobe(f, "-select_streams a -show_entries stream=duration");
  EXPECT_NEAR(number(field(sa, "duration")), number(field(sv, "duration")), 2 * frame);
  // The padding decodes as silence: the samples of its frames (a frame kept off each end, where
  // the decoder's overlap carries the sound across), the decoder's output as it comes.
  const std::string pcm = dir.file("a.pcm");
  must("ffmpeg -v error -y -i " + f + " -map 0:a -f s16le -ac 1 " + pcm);
  const Bytes raw = hosttest::read_file(pcm);
  const size_t spf = c.audio == 255 ? 1024 : 1017;
  int loudest = 0, before = 0;
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    const int x = std::abs(static_cast<int16_t>(raw[i] | raw[i + 1] << 8));
    const size_t n = i / 2 / spf;
    if (n >= a[1].size() + 2 && n + 2 < a[1].size() + pad) loudest = std::max(loudest, x);
    if (n + 4 < a[1].size()) before = std::max(before, x);
  }
  EXPECT_GT(before, 1000) << "the first movie's sound";
  EXPECT_LE(loudest, 4) << "the padding";
}

INSTANTIATE_TEST_SUITE_P(Iso, Merge,
                         ::testing::Values(MergeCase{"Mp4Aac"},
                                           MergeCase{"Mp4AacAtOpen", FMT_ISO_MP4, 255, false, true},
                                           MergeCase{"MovAdpcm", FMT_ISO_MOV, 17},
                                           MergeCase{"MovAacText", FMT_ISO_MOV, 255, true},
                                           MergeCase{"AviAac", FMT_TYPE_AVI, 255},
                                           MergeCase{"AviAacFirstWithSecondRiff", FMT_TYPE_AVI,
                                                     255, false, false, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

// A back-end that cannot hold the joined tables gives -7; a card full when the header's clusters
// go in front, write errors and the card gone fail with -1; each leaves both inputs byte for
// byte as they were, no piece behind and the volume clean.
class MergeFails : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeFails, SmallIndexFullCardWriteErrorsAndCardGoneLeaveTheInputsWhole) {
  const RomChip rom;
  hosttest::TempDir dir;
  Card card;
  const Pair p = record_pair(card, dir, GetParam());
  int done = 0, failed = 0;
  auto judge = [&](int32_t rc, const std::string& what, int32_t want_fail = -1) {
    SCOPED_TRACE(what);
    // What the run could not put back while the card kept failing, the next start does from
    // the edit's records.
    std::string undo_log;
    if (rc != 0) {
      card.boot();
      EXPECT_TRUE(card.run([] { fmt_isoedit_finish(u"D:\\DCIM"); }));
      undo_log = card.rig->board().log_tap();
    }
    const auto [log, listing] = after_edit(card);
    EXPECT_EQ(listing.find(".EDS"), std::string::npos) << listing;
    if (rc == 0) {
      ++done;
      expect_plays(card, "MOV0EDTA." + p.ext);
      return;
    }
    ++failed;
    // With the card full the temporary index finds no room either: the back-end cannot hold
    // the tables.
    if (want_fail == -1 && rc == FMT_EDIT_NO_INDEX && what == "card full") want_fail = rc;
    EXPECT_EQ(rc, want_fail);
    EXPECT_EQ(listing.find("MOV0EDTA"), std::string::npos) << listing;
    EXPECT_TRUE(mwrig::mcopy(card.img, "DCIM/MOVA0001." + p.ext) == p.b1)
        << "the first input is whole\n"
        << log.substr(log.size() > 2000 ? log.size() - 2000 : 0) << undo_log;
    EXPECT_TRUE(mwrig::mcopy(card.img, "DCIM/MOVB0001." + p.ext) == p.b2)
        << "the second input is whole";
  };
  // The temporary index's back-end limited to less than the tables need.
  judge(merge_on(card, p,
                 [] {
                   INDEX_CONTEXT ctx{};
                   idx_temp_desc.set_param(&ctx, IDX_PARAM_SIZE, 1024);
                 }),
        "index too small", FMT_EDIT_NO_INDEX);
  EXPECT_EQ(failed, 1);
  // The card full but for the few clusters the carving copies.
  judge(merge_on(card, p, [] { fill_card_but(4 * CS); }), "card full");
  EXPECT_EQ(failed, 2);
  // Write errors on the data and on the FAT and directory, from the k-th write on.
  for (const int opcode : {25, 24})
    for (unsigned k = 0; k < 20; k += 5)
      judge(merge_on(card, p, [&] { inject_write_errors(card, opcode, k); }),
            "write errors (CMD" + std::to_string(opcode) + ") from " + std::to_string(k));
  judge(merge_on(card, p, [&] { fail_card_writes(card); }), "card removed");
  EXPECT_GT(failed, 3);
  EXPECT_GT(done, 0);
  std::printf("%s merge under card faults: %d put back whole, %d done\n", GetParam().name,
              failed - 1, done);
}

INSTANTIATE_TEST_SUITE_P(Iso, MergeFails,
                         ::testing::Values(MergeCase{"Mp4Aac"},
                                           MergeCase{"AviAac", FMT_TYPE_AVI, 255}),
                         [](const auto& p) { return std::string(p.param.name); });

// Without the silent clips (no ROM file system on the board) the first movie's audio cannot be
// padded: the merge fails before it changes anything, rather than joining audio that drifts.
TEST(MergeNoClip, NoSilentClipLeavesTheInputsUntouched) {
  hosttest::TempDir dir;
  Card card;
  const Pair p = record_pair(card, dir, MergeCase{"Mp4Aac"});
  EXPECT_EQ(merge_on(card, p), -1);
  EXPECT_NE(card.rig->board().log_tap().find("iso_merge(): get audio silent bs fail"),
            std::string::npos);
  card.rig.reset();
  EXPECT_TRUE(mwrig::mcopy(card.img, "DCIM/MOVA0001.MP4") == p.b1);
  EXPECT_TRUE(mwrig::mcopy(card.img, "DCIM/MOVB0001.MP4") == p.b2);
  const std::string listing = dcim_upper(card.img);
  for (const char* gone : {".EDT", ".EDS", "IDX", "MOV0EDTA"})
    EXPECT_EQ(listing.find(gone), std::string::npos) << gone << "\n" << listing;
  EXPECT_FALSE(mwrig::damaged(mwrig::fsck(card.img))) << mwrig::fsck(card.img);
}

}  // namespace
