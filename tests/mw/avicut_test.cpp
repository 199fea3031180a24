// Divide, crop and partial delete of the AVI movie editor on the full image with a card in slot 0:
// movies recorded by the muxer rig, cut through the editor manager's stand-in and judged on the
// card image by ffprobe, ffmpeg, fsck.fat and the RIFF walker; a failure on the way puts the input
// back whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ff.h"
#include "host.h"
#include "isorig.h"
#include "judge.h"
#include "mw/aviedit.h"
#include "mwrig.h"
#include "riffwalk.h"
#include "sim/sd_card.h"

using namespace isorig;
using namespace riffwalk;

namespace {

struct AviCase {
  const char* name;
  uint32_t m = 1, audio = 255;
  uint32_t riff_mb = 0xFFFFFFFF;
};
void PrintTo(const AviCase& c, std::ostream* os) { *os << c.name; }

// An edit: divide (b unused) or a cut, marks in pictures of the 90-picture movie (a key picture
// every 15).
struct Op {
  const char* what;
  uint32_t op;
  uint32_t a, b;
};
constexpr Op OPS[] = {
    {"divide mid-GOP", Editor::DIVIDE, 40, 0},
    {"divide in the first GOP", Editor::DIVIDE, 7, 0},
    {"crop first GOP", Editor::CROP, 3, 20},
    {"crop last GOP", Editor::CROP, 50, 89},
    {"crop one key frame", Editor::CROP, 31, 44},
    {"partial delete mid-GOP", Editor::PARTIAL_DELETE, 40, 70},
    {"partial delete on key frames", Editor::PARTIAL_DELETE, 15, 60},
};

const std::u16string IN = u"D:\\DCIM\\MOV0001.AVI", OUT1 = u"D:\\DCIM\\MOV0EDTA.AVI",
                     OUT2 = u"D:\\DCIM\\MOV0EDTB.AVI";

// The card put back from `start`, booted, and the edit run (after `before`, on the card's task);
// the editor's result.
int32_t edit_on(Card& card, const std::string& start, const Op& op,
                const std::function<void()>& before = {}) {
  int32_t rc = -99;
  EXPECT_TRUE(run_from(card, start, [&] {
    Editor e;
    e.list(IN);
    if (before) before();
    rc = op.op == Editor::DIVIDE ? e.divide(uint64_t{op.a} * 3000, OUT1, OUT2)
                                 : e.cut(op.op, uint64_t{op.a} * 3000, uint64_t{op.b} * 3000, OUT1);
  }));
  card.rig->unmount();
  return rc;
}

// The packets of `whole` in [from, to) of its video, and those of each other stream whose
// position in the file lies between the video's at those pictures: compared as runs.
std::vector<std::string> slice(const std::vector<std::string>& v, size_t from, size_t to) {
  return {v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to)};
}

// The chunks of a movie behind its standard indexes, with a second RIFF's header read as the JUNK
// chunk the editor puts over it: what must stay unmoved.
Bytes chunks_of(const Bytes& f) {
  const auto v = riff(f);
  uint64_t first = 0;
  for (const Chunk& c : v)
    if (c.path.rfind("AVI /movi/", 0) == 0 && c.id.rfind("ix", 0) != 0) {
      first = c.at;
      break;
    }
  Bytes out(f.begin() + static_cast<long>(first), f.end());
  for (size_t at = 0; at + 24 <= out.size(); at += 2)
    if (std::memcmp(&out[at], "RIFF", 4) == 0 && std::memcmp(&out[at + 8], "AVIXLIST", 8) == 0) {
      std::fill(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + 24), 0);
      std::memcpy(&out[at], "JUNK\x10\0\0\0", 8);
    }
  return out;
}

bool contains(const Bytes& whole, const Bytes& part) {
  return !part.empty() &&
         std::search(whole.begin(), whole.end(), part.begin(), part.end()) != whole.end();
}

// What every output must be: a file the RIFF walker reads word-aligned to its end, counting
// `frames` pictures that ffprobe and ffmpeg read without a word.
void judge_output(const std::string& f, uint32_t frames) {
  const Bytes file = hosttest::read_file(f);
  std::string err;
  riff(file, &err);
  EXPECT_EQ(err, "");
  const std::string v = ffprobe(f, "-count_frames -select_streams v -show_streams");
  EXPECT_EQ(field(v, "nb_frames"), std::to_string(frames));
  EXPECT_EQ(field(v, "nb_read_frames"), std::to_string(frames));
  EXPECT_EQ(hosttest::run("ffmpeg -v error -i " + f + " -f null - 2>&1").out, "");
}

class AviCut : public ::testing::TestWithParam<AviCase> {};

// Divide splits the movie at the key picture at or before the mark, crop keeps it from the key
// picture at A up to the key picture at B, partial delete removes just that: the outputs play,
// hold exactly the input's pictures there and runs of its other packets, their chunks are the
// input's bytes, no piece is left and the volume is clean. Nothing to cut changes nothing.
TEST_P(AviCut, DivideCropAndPartialDeleteKeepWholeGroups) {
  const AviCase d = GetParam();
  hosttest::TempDir dir;
  const Media md = small_media(dir.path, d.m, d.audio, 150, 0);
  Movie mv;
  mv.type = FMT_TYPE_AVI;
  mv.m = d.m;
  mv.avi_riff_mb = d.riff_mb;
  Card card;
  const Outcome o = record(card, md, mv);
  ASSERT_EQ(o.close_rc, 0);
  const std::string start = dir.file("start.img");
  card.rig.reset();
  EXPECT_TRUE(hosttest::copy_sparse(card.img, start));
  const std::string input = card.out("MOV0001.AVI");
  const Bytes in_file = hosttest::read_file(input);
  if (d.riff_mb != 0xFFFFFFFF) {
    ASSERT_TRUE(contains(in_file, Bytes{'A', 'V', 'I', 'X'}));
  }
  const auto in_packets = packets(input);
  const Bytes in_chunks = chunks_of(in_file);
  ASSERT_FALSE(in_packets.empty());
  const std::vector<std::string>& iv = in_packets[0];
  ASSERT_EQ(iv.size(), 90u);
  for (const Op& op : OPS) {
    SCOPED_TRACE(op.what);
    const int32_t rc = edit_on(card, start, op);
    const std::string listing = dcim_upper(card.img);
    EXPECT_EQ(mwrig::fsck(card.img), "");
    EXPECT_EQ(listing.find(".EDT"), std::string::npos) << listing;
    const uint32_t ka = op.a / 15 * 15, kb = op.b / 15 * 15;
    const bool divide = op.op == Editor::DIVIDE;
    if (divide ? ka == 0 : ka == kb) {
      EXPECT_EQ(rc, FMT_EDIT_NOTHING);
      EXPECT_TRUE(mwrig::mcopy(card.img, "DCIM/MOV0001.AVI") == in_file);
      continue;
    }
    ASSERT_EQ(rc, 0) << card.rig->board().log_tap();
    EXPECT_EQ(listing.find("MOV0001"), std::string::npos) << listing;
    struct Out {
      std::string name;
      std::vector<std::string> video;
    };
    std::vector<Out> outs;
    if (divide) {
      outs = {{"MOV0EDTA.AVI", slice(iv, 0, ka)}, {"MOV0EDTB.AVI", slice(iv, ka, 90)}};
    } else if (op.op == Editor::CROP) {
      outs = {{"MOV0EDTA.AVI", slice(iv, ka, kb)}};
    } else {
      std::vector<std::string> v = slice(iv, 0, ka);
      for (size_t i = kb; i < 90; ++i) v.push_back(iv[i]);
      outs = {{"MOV0EDTA.AVI", v}};
    }
    std::vector<std::vector<std::string>> joined(in_packets.size());
    for (const Out& out : outs) {
      SCOPED_TRACE(out.name);
      const std::string f = card.out(out.name);
      judge_output(f, static_cast<uint32_t>(out.video.size()));
      const auto got = packets(f);
      ASSERT_EQ(got.size(), in_packets.size());
      EXPECT_EQ(got[0], out.video) << "the input's pictures between the key frames";
      for (size_t s = 0; s < got.size(); ++s)
        joined[s].insert(joined[s].end(), got[s].begin(), got[s].end());
      const Bytes oc = chunks_of(hosttest::read_file(f));
      // An output made from the input's head keeps the second RIFF that begins there.
      if (d.riff_mb != 0xFFFFFFFF && out.name == "MOV0EDTA.AVI") {
        EXPECT_EQ(contains(hosttest::read_file(f), Bytes{'A', 'V', 'I', 'X', 'L', 'I', 'S', 'T'}),
                  op.op != Editor::CROP);
      }
      if (op.op != Editor::PARTIAL_DELETE) {
        EXPECT_TRUE(contains(in_chunks, oc)) << "the chunks are the input's bytes";
      }
    }
    // The divide's outputs joined are the input; the other streams keep runs of theirs.
    for (size_t s = 1; s < in_packets.size(); ++s) {
      if (divide) {
        EXPECT_EQ(joined[s], in_packets[s]) << "stream " << s;
      } else if (op.op == Editor::CROP) {
        EXPECT_TRUE(std::search(in_packets[s].begin(), in_packets[s].end(), joined[s].begin(),
                                joined[s].end()) != in_packets[s].end())
            << "stream " << s;
      } else {
        EXPECT_LT(joined[s].size(), in_packets[s].size()) << "stream " << s;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Avi, AviCut,
                         ::testing::Values(AviCase{"Aac"}, AviCase{"M3Aac", 3, 255},
                                           AviCase{"VideoOnly", 1, 0},
                                           AviCase{"SecondRiff", 1, 255, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

class AviCutFails : public ::testing::TestWithParam<Op> {};

// A failure on the way (the card full when the header's clusters go in front, write errors on the
// card, the card gone) puts the pieces back: the input is whole and plays as before, no piece is
// left and the volume has no damage; an edit the faults let through plays.
TEST_P(AviCutFails, FullCardWriteErrorsAndCardGoneLeaveTheInputWhole) {
  const Op op = GetParam();
  hosttest::TempDir dir;
  const Media md = small_media(dir.path, 1, 255, 150, 0);
  Movie mv;
  mv.type = FMT_TYPE_AVI;
  Card card;
  ASSERT_EQ(record(card, md, mv).close_rc, 0);
  const std::string start = dir.file("start.img");
  card.rig.reset();
  EXPECT_TRUE(hosttest::copy_sparse(card.img, start));
  const Bytes input = hosttest::read_file(card.out("MOV0001.AVI"));
  PutBack judge{card, input, "MOV0001.AVI", "MOV0EDTA.AVI", "MOV0EDT"};
  // Room for the clusters the carving copies, none for the header's.
  judge(edit_on(card, start, op, [] { fill_card_but(2 * 4096); }), "card full");
  EXPECT_EQ(judge.failed, 1);
  // Write errors: a run of eight on the card's multi-block writes (the data), a single one on its
  // single-block writes (the FAT and the directory), from the k-th on.
  for (const int opcode : {25, 24})
    for (unsigned k = 0; k < 12; k += 6)
      judge(edit_on(card, start, op, [&] { inject_write_errors(card, opcode, k); }),
            "write errors (CMD" + std::to_string(opcode) + ") from " + std::to_string(k));
  judge(edit_on(card, start, op, [&] { fail_card_writes(card); }), "card removed");
  EXPECT_GE(judge.failed, 2);
  std::printf("AVI %s under card faults: %d put back whole, %d done\n", op.what, judge.failed,
              judge.done);
}

INSTANTIATE_TEST_SUITE_P(Avi, AviCutFails,
                         ::testing::Values(Op{"Divide", Editor::DIVIDE, 40, 0},
                                           Op{"Crop", Editor::CROP, 20, 70},
                                           Op{"PartialDelete", Editor::PARTIAL_DELETE, 20, 70}),
                         [](const auto& p) { return std::string(p.param.what); });

}  // namespace
