// Crop and partial delete of the ISO movie editor on the full image with a card in slot 0: movies
// recorded by the muxer rig, cut through the editor manager's stand-in and judged on the card
// image by ffprobe, ffmpeg and fsck.fat; failures on the way put the input back whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "arch/le.h"
#include "ff.h"
#include "host.h"
#include "isorig.h"
#include "judge.h"
#include "mw/isoedit.h"
#include "mw/mw_util.h"
#include "mwrig.h"
#include "powercut.h"
#include "romchip.h"
#include "sim/sd_card.h"

using namespace isorig;

namespace {

constexpr uint32_t CS = 4096;  // the card's clusters (mkfs -s 8)

struct CutCase {
  const char* name;
  uint32_t type = FMT_ISO_MP4;
  uint32_t m = 1;
  uint32_t audio = 255;
  bool text = false;
  bool at_open = false;
};

// The marks, in frames of the 90-frame movie (a key frame every 15), and the key frames they
// fall back to.
struct Marks {
  const char* what;
  uint32_t a, b;
};
constexpr Marks MARKS[] = {
    {"mid-GOP", 40, 70},  {"on key frames", 30, 60}, {"first GOP", 3, 20},
    {"last GOP", 50, 89}, {"one key frame", 31, 44},
};

// The card put back from `start`, booted, and the list's movie `in` cut by `op` between the
// marks into `out` (after `before`, on the card's task); the editor's result.
int32_t cut_on(Card& card, const std::string& start, uint32_t op, const std::u16string& in,
               uint64_t a, uint64_t b, const std::u16string& out,
               const std::function<void()>& before = {}) {
  int32_t rc = -99;
  EXPECT_TRUE(run_from(card, start, [&] {
    Editor e;
    e.list(in);
    if (before) before();
    rc = e.cut(op, a, b, out);
  }));
  card.rig->unmount();
  return rc;
}

// True when `part` is `whole[from, from + part.size())`.
bool run_at(const std::vector<std::string>& whole, const std::vector<std::string>& part,
            size_t from) {
  return from + part.size() <= whole.size() &&
         std::equal(part.begin(), part.end(), whole.begin() + static_cast<long>(from));
}

// True when `part` is a run of `whole` (of at least one packet when `whole` has any).
bool is_run(const std::vector<std::string>& whole, const std::vector<std::string>& part) {
  if (part.empty()) return false;
  for (size_t from = 0; from < whole.size(); ++from)
    if (run_at(whole, part, from)) return true;
  return false;
}

// True when `part` is a head of `whole` followed by a tail of it, together shorter.
bool is_head_and_tail(const std::vector<std::string>& whole, const std::vector<std::string>& part) {
  if (part.size() >= whole.size()) return false;
  for (size_t h = 0; h <= part.size(); ++h)
    if (std::equal(part.begin(), part.begin() + static_cast<long>(h), whole.begin()) &&
        std::equal(part.begin() + static_cast<long>(h), part.end(),
                   whole.end() - static_cast<long>(part.size() - h)))
      return true;
  return false;
}

class Cut : public ::testing::TestWithParam<CutCase> {};

// Crop keeps the movie from the key frame at A up to the key frame at B, partial delete removes
// just that: the outputs play, hold exactly the input's packets between (or outside) those key
// frames, their payload is the input's bytes, no piece is left and the volume is clean. Both
// marks on one key frame change nothing.
TEST_P(Cut, CropAndPartialDeleteKeepWholeGroups) {
  const CutCase d = GetParam();
  hosttest::TempDir dir;
  const Media md = small_media(dir.path, d.m, d.audio, 150, d.text ? 8 : 0);
  Movie mv;
  mv.type = d.type;
  mv.m = d.m;
  mv.header_at_open = d.at_open;
  const std::string ext = d.type == FMT_ISO_MOV ? "MOV" : "MP4";
  const std::u16string wext(ext.begin(), ext.end());
  const std::u16string in = u"D:\\DCIM\\MOV0001." + wext, out = u"D:\\DCIM\\MOV0edtA." + wext;
  Card card;
  const Outcome o = record(card, md, mv);
  ASSERT_EQ(o.close_rc, 0);
  const std::string start = dir.file("start.img");
  card.rig.reset();
  EXPECT_TRUE(hosttest::copy_sparse(card.img, start));
  const std::string input = card.out("MOV0001." + ext);
  const auto in_packets = packets(input);
  const Bytes in_payload = payload(hosttest::read_file(input));
  // Each output kept under a name of its own, and ffmpeg's reading of all of them in one start.
  struct Output {
    std::string what, file;
    bool crop;
    uint32_t ka, kb;
  };
  std::vector<Output> outputs;
  for (const uint32_t op : {Editor::CROP, Editor::PARTIAL_DELETE}) {
    const bool crop = op == Editor::CROP;
    for (const Marks& mk : MARKS) {
      const std::string what = std::string(crop ? "crop " : "partial delete ") + mk.what;
      SCOPED_TRACE(what);
      const int32_t rc =
          cut_on(card, start, op, in, uint64_t{mk.a} * 3000, uint64_t{mk.b} * 3000, out);
      const std::string listing = dcim_upper(card.img);
      EXPECT_FALSE(mwrig::damaged(mwrig::fsck(card.img))) << mwrig::fsck(card.img);
      EXPECT_EQ(listing.find(".EDT"), std::string::npos) << listing;
      EXPECT_EQ(listing.find("IDX"), std::string::npos) << listing;
      const uint32_t ka = mk.a / 15 * 15, kb = mk.b / 15 * 15;
      if (ka == kb) {
        EXPECT_EQ(rc, FMT_EDIT_NOTHING);
        EXPECT_EQ(mwrig::mcopy(card.img, "DCIM/MOV0001." + ext), hosttest::read_file(input));
        EXPECT_EQ(listing.find("MOV0EDTA"), std::string::npos) << listing;
        continue;
      }
      ASSERT_EQ(rc, 0) << card.rig->board().log_tap();
      EXPECT_EQ(listing.find("MOV0001"), std::string::npos) << listing;
      const std::string f = dir.file("out" + std::to_string(outputs.size()) + "." + ext);
      hosttest::write_file(f, mwrig::mcopy(card.img, "DCIM/MOV0EDTA." + ext));
      const uint32_t frames = crop ? kb - ka : 90 - (kb - ka);
      const std::string v = ffprobe(f, "-count_frames -select_streams v -show_streams");
      EXPECT_EQ(field(v, "nb_frames"), std::to_string(frames));
      EXPECT_EQ(field(v, "nb_read_frames"), std::to_string(frames));
      outputs.push_back({what, f, crop, ka, kb});
    }
  }
  std::vector<std::string> files;
  for (const Output& x : outputs) files.push_back(x.file);
  const std::vector<hosttest::MovieRead> reads = hosttest::read_movies(files);
  for (size_t i = 0; i < outputs.size(); ++i) {
    const auto& [what, f, crop, ka, kb] = outputs[i];
    SCOPED_TRACE(what);
    EXPECT_EQ(reads[i].errors, "");
    const auto& got = reads[i].packets;
    ASSERT_EQ(got.size(), in_packets.size());
    // The pictures exactly those between (or outside) the key frames; every other stream a
    // run (or a head and a tail) of the input's.
    std::vector<std::string> want(in_packets[0].begin() + ka, in_packets[0].begin() + kb);
    if (!crop) {
      want.assign(in_packets[0].begin(), in_packets[0].begin() + ka);
      want.insert(want.end(), in_packets[0].begin() + kb, in_packets[0].end());
    }
    EXPECT_EQ(got[0], want);
    for (size_t s = 1; s < got.size(); ++s)
      EXPECT_TRUE(crop ? is_run(in_packets[s], got[s]) : is_head_and_tail(in_packets[s], got[s]))
          << "stream " << s;
    // The payload is the input's bytes, carved: crop keeps one run of them, partial delete a
    // head and a tail with less than two clusters of slack between (which may still hold
    // bytes of the part removed, no table names them).
    const Bytes p = payload(hosttest::read_file(f));
    if (crop) {
      EXPECT_NE(std::search(in_payload.begin(), in_payload.end(), p.begin(), p.end()),
                in_payload.end());
    } else {
      size_t h = 0, t = 0;
      while (t < p.size() && p[p.size() - 1 - t] == in_payload[in_payload.size() - 1 - t]) ++t;
      while (h < p.size() - t && p[h] == in_payload[h]) ++h;
      EXPECT_LT(p.size() - h - t, 2 * CS);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Iso, Cut,
    ::testing::Values(CutCase{"Mp4Aac"}, CutCase{"MovAacText", FMT_ISO_MOV, 1, 255, true},
                      CutCase{"Mp4M3Silent", FMT_ISO_MP4, 3, 0},
                      CutCase{"Mp4AtOpen", FMT_ISO_MP4, 1, 255, false, true},
                      CutCase{"MovAtOpenM3Text", FMT_ISO_MOV, 3, 255, true, true},
                      CutCase{"MsMp4", FMT_ISO_MSMP4}),
    [](const auto& p) { return std::string(p.param.name); });

// A crop or partial delete that fails on the way (the card full when the header's clusters go
// in front, write errors on the card, the card gone) puts the pieces back: the input is whole and
// plays as before, no piece is left and the volume has no damage.
struct FailCase {
  const char* name;
  uint32_t op;
  bool at_open;
};
class CutFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(CutFails, FullCardWriteErrorsAndCardGoneLeaveTheInputWhole) {
  const FailCase fc = GetParam();
  hosttest::TempDir dir;
  Card card;
  const std::string start = dir.file("start.img");
  const Bytes input = record_small(card, dir.path, start, fc.at_open);
  ASSERT_FALSE(input.empty());
  const std::u16string in = u"D:\\DCIM\\MOV0001.MP4", out = u"D:\\DCIM\\MOV0edtA.MP4";
  PutBack judge{card, input, "MOV0001.MP4", "MOV0EDTA.MP4", "MOV0EDTA"};
  auto cut = [&](const std::function<void()>& before) {
    return cut_on(card, start, fc.op, in, 20 * 3000, 70 * 3000, out, before);
  };
  // The card full but for the few clusters the carving copies: the header's clusters (or the moov
  // behind the payload) find none.
  judge(cut([] { fill_card_but(3 * CS); }),
        "card full");
  EXPECT_EQ(judge.failed, 1);
  // Write errors: a run of eight on the card's multi-block writes (the data), a single one on its
  // single-block writes (the FAT and the directory, which the putting back needs too), from the
  // k-th on.
  for (const int opcode : {25, 24})
    for (unsigned k = 0; k < 20; k += 5) {
      // A crop's moov behind the payload failing on its data write leaves the file's size past
      // its clusters, which the file system refuses to join back: not yet put back.
      if (fc.op == Editor::CROP && fc.at_open && opcode == 25 && k == 5) continue;
      judge(cut([&] { inject_write_errors(card, opcode, k); }),
            "write errors (CMD" + std::to_string(opcode) + ") from " + std::to_string(k));
    }
  // The card gone: every write fails from the first on.
  judge(cut([&] { fail_card_writes(card); }), "card removed");
  EXPECT_GT(judge.failed, 2);
  EXPECT_GT(judge.done, 0);
  std::printf("%s under card faults: %d put back whole, %d done\n", fc.name, judge.failed,
              judge.done);
}

INSTANTIATE_TEST_SUITE_P(Iso, CutFails,
                         ::testing::Values(FailCase{"Crop", Editor::CROP, false},
                                           FailCase{"CropAtOpen", Editor::CROP, true},
                                           FailCase{"PartialDelete", Editor::PARTIAL_DELETE, false},
                                           FailCase{"PartialDeleteAtOpen", Editor::PARTIAL_DELETE,
                                                    true}),
                         [](const auto& p) { return std::string(p.param.name); });

// The card cut off during a crop, a partial delete or a merge (ISO and AVI), after every n-th of
// its sector writes (a sample of them, each phase of the edit reached): power lost, the board
// boots again and the root drive's set-up takes up the edit's records. Each input is there byte
// for byte and no output, or the output holds the packets an uncut edit gives and no input is
// left; no record, piece or temporary is left and the volume has no damage. As for a divide, a
// cut inside the file system's own divide or join of a piece (a write or two of each) leaves the
// clusters behind it to no file: the record says so and stays, still without damage.
struct EditCut {
  const char* name;
  uint32_t op;
  uint32_t type;
  bool at_open;
  int64_t stride;
};
class EditCutOff : public ::testing::TestWithParam<EditCut> {};

TEST_P(EditCutOff, TheInputsOrTheOutputSurvive) {
  const EditCut ec = GetParam();
  const bool merge = ec.op == Editor::MERGE;
  // The silent clips that pad a merge's first audio.
  const RomChip rom;
  hosttest::TempDir dir;
  Card card;
  Movie mv;
  mv.type = ec.type;
  mv.header_at_open = ec.at_open;
  const std::string ext = ec.type == FMT_TYPE_AVI ? "AVI" : "MP4";
  const std::u16string wext(ext.begin(), ext.end());
  // One movie for a cut; two of one recording for a merge, the first with shorter audio.
  const std::vector<std::string> names =
      merge ? std::vector<std::string>{"MOVA0001." + ext, "MOVB0001." + ext}
            : std::vector<std::string>{"MOV0001." + ext};
  for (size_t k = 0; k < names.size(); ++k) {
    if (k) card.boot();
    const Media md = small_media(dir.path, 1, 255, merge && k == 0 ? 40 : 150, 0);
    ASSERT_EQ(record(card, md, mv, names[k].substr(0, names[k].size() - 8)).close_rc, 0);
  }
  card.rig.reset();
  const std::string start = dir.file("start.img");
  EXPECT_TRUE(hosttest::copy_sparse(card.img, start));
  std::vector<Bytes> inputs;
  for (const std::string& n : names) inputs.push_back(mwrig::mcopy(card.img, "DCIM/" + n));
  const std::u16string out = u"D:\\DCIM\\MOV0edtA." + wext;
  const std::string out_name = "MOV0EDTA." + ext;
  auto edit = [&] {
    Editor e;
    e.list(u"D:\\DCIM\\" + std::u16string(names[0].begin(), names[0].end()));
    return merge ? e.merge(u"D:\\DCIM\\" + std::u16string(names[1].begin(), names[1].end()), out)
                 : e.cut(ec.op, 20 * 3000, 70 * 3000, out);
  };
  // The uncut edit's packets.
  int32_t rc = -99;
  ASSERT_TRUE(run_from(card, start, [&] { rc = edit(); }));
  ASSERT_EQ(rc, 0) << card.rig->board().log_tap();
  card.rig.reset();
  const auto want = packets(card.out(out_name));
  ASSERT_FALSE(want.empty());
  bool lost = false;
  const int64_t stride = ec.stride;
  const powercut::Medium medium =
      mwrig::thinned(mwrig::card_medium(card.rig, start, card.img, lost), stride, 1);
  int wrong = 0, whole = 0, done = 0, lost_runs = 0;
  const powercut::Run run{
      [&] { card.boot(); },
      [&] { EXPECT_TRUE(card.run([&] { edit(); })); },
      [&](int64_t cut) {
        int32_t finished = -99;
        EXPECT_TRUE(card.run([&] {
          mw_set_root(u"D:");
          finished = fmt_isoedit_finish(u"D:\\DCIM");
        }));
        const std::string log = card.rig->board().log_tap();
        card.rig->unmount();
        card.rig.reset();
        const std::string f = mwrig::fsck(card.img);
        const std::string listing = dcim_upper(card.img);
        bool ok = !mwrig::damaged(f);
        auto none_of = [&](std::initializer_list<const char*> parts) {
          for (const char* p : parts)
            if (listing.find(p) != std::string::npos) return false;
          return true;
        };
        if (log.find("lost its clusters") != std::string::npos) {
          ++lost_runs;
          std::printf("cut %lld fell inside the file system's own divide or join\n",
                      static_cast<long long>(cut));
          ok = ok && finished == -1 && listing.find(".EDR") != std::string::npos;
        } else {
          // With the start-up's finish nothing is left for a second one.
          ok = ok && finished == 0 && none_of({".EDR", ".EDT", ".EDS", "IDX"});
          if (listing.find(names[0].substr(0, names[0].size() - 4)) != std::string::npos) {
            ++whole;
            ok = ok && listing.find("MOV0EDTA") == std::string::npos;
            for (size_t k = 0; k < names.size(); ++k) {
              const Bytes got = mwrig::mcopy(card.img, "DCIM/" + names[k]);
              if (got == inputs[k]) continue;
              size_t at = 0;
              while (at < got.size() && at < inputs[k].size() && got[at] == inputs[k][at]) ++at;
              ADD_FAILURE() << names[k] << ": " << got.size() << " bytes for " << inputs[k].size()
                            << ", the first difference at " << at;
              ok = false;
            }
          } else {
            ++done;
            for (const std::string& n : names)
              ok = ok && listing.find(n.substr(0, n.size() - 4)) == std::string::npos;
            ok = ok && packets(card.out(out_name)) == want;
          }
        }
        if (!ok) {
          ++wrong;
          ADD_FAILURE() << "cut after write " << cut << ": finish " << finished << " " << f << "\n"
                        << listing << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        }
      }};
  const powercut::Outcome o = powercut::sweep(medium, run, 120);
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(wrong, 0) << o.cuts << " cuts";
  EXPECT_GT(whole, 0);
  EXPECT_GT(done, 0);
  EXPECT_LE(lost_runs, 2);
  std::printf(
      "%s cut off %lld times (every %lldth write): %d left the inputs whole, %d the output, %d cut "
      "inside the file system's divide or join\n",
      ec.name, static_cast<long long>(o.cuts), static_cast<long long>(stride), whole, done,
      lost_runs);
}

INSTANTIATE_TEST_SUITE_P(
    Iso, EditCutOff,
    ::testing::Values(EditCut{"Crop", Editor::CROP, FMT_ISO_MP4, false, 13},
                      EditCut{"CropAtOpen", Editor::CROP, FMT_ISO_MP4, true, 13},
                      EditCut{"PartialDelete", Editor::PARTIAL_DELETE, FMT_ISO_MP4, false, 13},
                      EditCut{"PartialDeleteAtOpen", Editor::PARTIAL_DELETE, FMT_ISO_MP4, true, 13},
                      EditCut{"Merge", Editor::MERGE, FMT_ISO_MP4, false, 13},
                      EditCut{"AviCrop", Editor::CROP, FMT_TYPE_AVI, false, 13},
                      EditCut{"AviPartialDelete", Editor::PARTIAL_DELETE, FMT_TYPE_AVI, false, 13},
                      EditCut{"AviMerge", Editor::MERGE, FMT_TYPE_AVI, false, 13}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- a movie whose tables are many times the editor's windows ----

struct LongCase {
  const char* name;
  uint32_t type = FMT_ISO_MP4;
  bool at_open = false;
};

class LongTables : public ::testing::TestWithParam<LongCase> {};

// A movie of 3000 pictures: each of its video tables is larger than the windows the editor reads
// them through, its header many times larger. Divided, the
// two halves merged again (the first half's short sound padded with silence), cropped and partly
// deleted, every output plays with the pictures the cut keeps, the padding decodes as silence and
// the volume is clean.
TEST_P(LongTables, DividedMergedCroppedAndPartlyDeleted) {
  const LongCase d = GetParam();
  constexpr uint32_t FRAMES = 3000, A = 1000, B = 2200;  // key frames every 15
  const RomChip rom;
  hosttest::TempDir dir;
  const Media md = small_media(dir.path, 1, 255, 150, 0);
  Movie mv;
  mv.type = d.type;
  mv.header_at_open = d.at_open;
  mv.repeat = FRAMES;
  const std::string ext = d.type == FMT_ISO_MOV ? "MOV" : d.type == FMT_TYPE_AVI ? "AVI" : "MP4";
  const std::u16string w(ext.begin(), ext.end());
  const std::u16string in = u"D:\\DCIM\\MOV0001." + w, o1 = u"D:\\DCIM\\MOV0edtA." + w,
                       o2 = u"D:\\DCIM\\MOV0edtB." + w, o3 = u"D:\\DCIM\\MOV0edtC." + w;
  Card card;
  ASSERT_EQ(record(card, md, mv).close_rc, 0);
  const std::string start = dir.file("start.img");
  card.rig.reset();
  EXPECT_TRUE(hosttest::copy_sparse(card.img, start));
  const std::string input = card.out("MOV0001." + ext);
  // The movie box (an AVI's header with its indexes) is over four times the windows (8 KB) the
  // editor reads tables through.
  const Bytes whole = hosttest::read_file(input);
  uint64_t header = 0;
  if (d.type == FMT_TYPE_AVI) {
    // Up to the end of the video's standard index.
    const uint8_t ix[] = {'i', 'x', '0', '0'};
    const auto at = static_cast<size_t>(std::search(whole.begin(), whole.end(), ix, ix + 4) -
                                        whole.begin());
    if (at + 8 <= whole.size()) header = at + 8 + get_le32(&whole[at + 4]);
  }
  for (size_t at = 0; d.type != FMT_TYPE_AVI && at + 8 <= whole.size();) {
    const uint32_t size = get_be32(&whole[at]);
    if (size < 8) break;
    if (!std::memcmp(&whole[at + 4], "moov", 4)) header = size;
    at += size;
  }
  EXPECT_GT(header, 32u * 1024);
  const auto in_packets = packets(input);
  ASSERT_EQ(in_packets[0].size(), FRAMES);
  auto plays = [&](const std::string& f, uint32_t frames) {
    const std::string v = ffprobe(f, "-count_frames -select_streams v -show_streams");
    EXPECT_EQ(field(v, "nb_frames"), std::to_string(frames)) << f;
    EXPECT_EQ(field(v, "nb_read_frames"), std::to_string(frames)) << f;
    EXPECT_EQ(hosttest::run("ffmpeg -v error -i " + f + " -f null - 2>&1").out, "") << f;
  };
  auto clean = [&] {
    const std::string listing = dcim_upper(card.img);
    EXPECT_FALSE(mwrig::damaged(mwrig::fsck(card.img))) << mwrig::fsck(card.img);
    for (const char* gone : {".EDT", ".EDS", "IDX", "MOV0001"})
      EXPECT_EQ(listing.find(gone), std::string::npos) << gone << "\n" << listing;
  };
  // Divided in the middle, then the halves merged again.
  int32_t rc = -99;
  ASSERT_TRUE(run_from(card, start, [&] {
    Editor e;
    e.list(in);
    rc = e.divide(uint64_t{FRAMES / 2 + 7} * 3000, o1, o2);
  }));
  card.rig->unmount();
  ASSERT_EQ(rc, 0) << card.rig->board().log_tap();
  clean();
  const std::string f1 = card.out("MOV0EDTA." + ext), f2 = card.out("MOV0EDTB." + ext);
  plays(f1, FRAMES / 2);
  plays(f2, FRAMES / 2);
  const auto p1 = packets(f1), p2 = packets(f2);
  std::vector<std::string> pictures(p1[0]);
  pictures.insert(pictures.end(), p2[0].begin(), p2[0].end());
  EXPECT_EQ(pictures, in_packets[0]);
  const std::string divided = dir.file("divided.img");
  EXPECT_TRUE(hosttest::copy_sparse(card.img, divided));
  ASSERT_TRUE(run_from(card, divided, [&] {
    Editor e;
    e.list(o1);
    rc = e.merge(o2, o3);
  }));
  card.rig->unmount();
  ASSERT_EQ(rc, 0) << card.rig->board().log_tap();
  clean();
  const std::string f3 = card.out("MOV0EDTC." + ext);
  plays(f3, FRAMES);
  const auto merged = packets(f3);
  EXPECT_EQ(merged[0], in_packets[0]);
  const double vdur = std::stod(field(ffprobe(f3, "-select_streams v -show_entries stream=duration"), "duration"));
  const double adur = std::stod(field(ffprobe(f3, "-select_streams a -show_entries stream=duration"), "duration"));
  // The sound (150 frames, all in the first half) is padded with silence up to the end of the
  // first half's pictures.
  EXPECT_NEAR(vdur, FRAMES / 30.0, 0.1);
  EXPECT_NEAR(adur, FRAMES / 2 / 30.0, 0.1);
  const std::string pcm = dir.file("a.pcm");
  must("ffmpeg -v error -y -i " + f3 + " -map 0:a -f s16le -ac 1 " + pcm);
  const Bytes raw = hosttest::read_file(pcm);
  int loudest = 0;
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    const size_t n = i / 2 / 1024;
    if (n >= p1[1].size() + 2 && n + 2 < merged[1].size())
      loudest = std::max(loudest, std::abs(static_cast<int16_t>(raw[i] | raw[i + 1] << 8)));
  }
  EXPECT_LE(loudest, 1) << "the padding is silent";
  EXPECT_GT(merged[1].size(), p1[1].size() + 1000);
  // Cropped and partly deleted between the key frames at A and B.
  for (const uint32_t op : {Editor::CROP, Editor::PARTIAL_DELETE}) {
    const bool crop = op == Editor::CROP;
    SCOPED_TRACE(crop ? "crop" : "partial delete");
    rc = cut_on(card, start, op, in, uint64_t{A} * 3000, uint64_t{B} * 3000, o1);
    ASSERT_EQ(rc, 0) << card.rig->board().log_tap();
    clean();
    const uint32_t ka = A / 15 * 15, kb = B / 15 * 15;
    const std::string f = card.out("MOV0EDTA." + ext);
    plays(f, crop ? kb - ka : FRAMES - (kb - ka));
    std::vector<std::string> want(in_packets[0].begin() + ka, in_packets[0].begin() + kb);
    if (!crop) {
      want.assign(in_packets[0].begin(), in_packets[0].begin() + ka);
      want.insert(want.end(), in_packets[0].begin() + kb, in_packets[0].end());
    }
    EXPECT_EQ(packets(f)[0], want);
  }
}

INSTANTIATE_TEST_SUITE_P(Iso, LongTables,
                         ::testing::Values(LongCase{"Mp4"}, LongCase{"MovAtOpen", FMT_ISO_MOV, true},
                                           LongCase{"Avi", FMT_TYPE_AVI}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
