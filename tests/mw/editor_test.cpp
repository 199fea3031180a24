// The movie editor module on the full image with a card in slot 0: recordings made at test time
// by the muxer rig (pictures encoded by ffmpeg, a key frame in 15) under the recorder's split
// names, edited by name and marks in milliseconds through AMP_editor_cmd, each event word kept;
// the card then judged by mdir, ffprobe, ffmpeg and fsck.fat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "arch/le.h"
#include "dmf_standin.h"
#include "ff.h"
#include "host.h"
#include "isorig.h"
#include "judge.h"
#include "mw/dmf.h"
#include "mw/editor.h"
#include "mw/index.h"
#include "mw/isoedit.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mwrig.h"
#include "powercut.h"
#include "romchip.h"

using namespace isorig;

namespace {

constexpr const char* F = "DCIM/100MEDIA/";
constexpr const char16_t* REC = u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4";
constexpr const char16_t* REC2 = u"D:\\DCIM\\100MEDIA\\QOVA0002.MP4";
using Names = std::vector<std::string>;

// ---- the editor as an application drives it ----

// The temporary-file index back-end, registered once a boot as the recorder does; an edit stages
// each output's tables in it.
int32_t temp_index() {
  for (uint32_t id = 0; id < 3; ++id) {
    const INDEX_DESC* d = nullptr;
    if (AMP_index_cmd(IDX_CMD_GET_DESC, id, U(&d)) < 0 || !d) continue;
    AMP_index_cmd(IDX_CMD_PUT_DESC, U(&d), 0);
    if (d == &idx_temp_desc) return static_cast<int32_t>(id);
  }
  int32_t idx = -1;
  AMP_index_cmd(IDX_CMD_REGISTER, U(&idx_temp_desc), U(&idx));
  return idx;
}

struct Edit {
  int32_t ctx = -1;
  // The context the start-up made on the ISO edit format (on the card's task), on the index
  // back-end the recorder hands the editor.
  Edit() {
    mwrig::record_events();
    ctx = mw_impl_ids[MW_ROW_EDITOR_ISO];
    EXPECT_GE(ctx, 0);
    AMP_editor_cmd(EDT_SET_INDEX, static_cast<uintptr_t>(ctx),
                   static_cast<uintptr_t>(temp_index()));
  }
  int32_t add(const std::u16string& name) {
    const edt_add_t a{name.c_str(), mw_impl_ids[MW_ROW_STREAM_FILE], -1};
    return AMP_editor_cmd(EDT_ADD_LIST, static_cast<uintptr_t>(ctx), U(&a));
  }
  void marks(uint32_t a_ms, uint32_t b_ms) {
    AMP_editor_cmd(EDT_SET_MARK_A, static_cast<uintptr_t>(ctx), a_ms);
    AMP_editor_cmd(EDT_SET_MARK_B, static_cast<uintptr_t>(ctx), b_ms);
  }
  // Runs an edit word and answers the event word it ended with.
  uint32_t run(uint32_t word, uint32_t param = 0) {
    mwrig::events.clear();
    EXPECT_EQ(AMP_editor_cmd(word | EDT_WAIT, static_cast<uintptr_t>(ctx), param), 0);
    return mwrig::events.empty() ? 0 : mwrig::events.back();
  }
};

// The standard camera root on drive D for every class.
int32_t dcf_root_on_d() {
  const int32_t drive = 3;
  mw_set_root_drive(&drive);
  static const DCF_ROOT_CFG cfg = dcf_root_cfg_std(nullptr, nullptr, u"MEDIA", u"QOVA");
  const DMF_ROOT_REQ req{u'D', DMF_VR_ALL, DMF_ID_DCF, &cfg};
  int32_t first = -1;
  if (AMP_dmf_cmd(DMF_CREATE_ROOT, U(&req), U(&first)) < 0) return -1;
  dmf_config_map(DMF_VR_ALL, DMF_ID_DCF);
  return AMP_dmf_cmd(DMF_RESCAN, 0, U(u"D:"));
}

// ---- recordings under the recorder's names ----

std::string mt(const std::string&) { return "MTOOLS_SKIP_CHECK=1 "; }

// Records `segments` split files of 90 pictures (3 s) each under the rig's names starting with
// `stem` and moves them to `names` in DCIM/100MEDIA (the recorder's split names).
void record_as(Card& card, const std::string& dir, int segments, const Names& names,
               const std::string& stem = "MOV", uint32_t m = 1, uint32_t audio = 255) {
  const Media md = small_media(dir, m, audio, 150 * static_cast<uint32_t>(segments), 0);
  Movie mv;
  mv.m = m;
  mv.repeat = 90 * static_cast<size_t>(segments);
  mv.frame_limit = 90;
  mv.thumb = 0;
  const Outcome o = record(card, md, mv, stem);
  ASSERT_EQ(o.files.size(), names.size());
  card.rig.reset();
  const std::string vol = mwrig::volume(card.img);
  hosttest::run(mt(card.img) + "mmd -i " + vol + " ::DCIM/100MEDIA");
  for (size_t k = 0; k < names.size(); ++k)
    must(mt(card.img) + "mmove -i " + vol + " ::DCIM/" + o.files[k] + " ::DCIM/100MEDIA/" +
         names[k]);
  card.boot();
}

// A recording of `segments` split files as QOVA0001.MP4, QO010001.MP4, ...
void make_recording(Card& card, const std::string& dir, int segments) {
  Names names;
  for (int k = 0; k < segments; ++k) {
    char to[32];
    if (k == 0) std::snprintf(to, sizeof to, "QOVA0001.MP4");
    else std::snprintf(to, sizeof to, "QO%02d0001.MP4", k);
    names.push_back(to);
  }
  record_as(card, dir, segments, names);
}

// The files of the camera folder as mdir lists them.
std::vector<std::string> listing(Card& card) {
  card.rig->unmount();
  const std::string out =
      hosttest::run(mt(card.img) + "mdir -b -i " + mwrig::volume(card.img) + " ::DCIM/100MEDIA")
          .out;
  std::vector<std::string> v;
  size_t at = 0;
  for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = out.substr(at, nl - at);
    const size_t slash = line.rfind('/');
    if (slash != std::string::npos) line = line.substr(slash + 1);
    if (!line.empty()) v.push_back(line);
  }
  std::sort(v.begin(), v.end());
  return v;
}

// A file of the camera folder copied out, and ffprobe's duration of it with the flags of its
// first picture packet (one start for both, kept for files of the same bytes).
std::pair<std::string, std::string> probed(Card& card, const std::string& name) {
  card.rig->unmount();
  const std::string path = card.dir.file("probe_" + name);
  hosttest::write_file(path, mwrig::mcopy(card.img, F + name));
  return {path, ffprobe(path,
                        "-select_streams v -show_entries format=duration:packet=flags "
                        "-read_intervals %+#1 -of csv=p=0")};
}

// The seconds ffprobe gives a file of the camera folder (0 when it does not play).
double seconds(Card& card, const std::string& name) {
  const std::string out = probed(card, name).second;
  // The duration comes after the packet; a file that is not a movie gives no number.
  const size_t nl = out.find('\n');
  return nl == std::string::npos ? 0 : std::strtod(out.c_str() + nl + 1, nullptr);
}

// The files play cleanly and begin with a key frame (one start of ffmpeg reads them all).
void expect_clean(Card& card, const std::vector<std::string>& names) {
  std::vector<std::string> paths, firsts;
  for (const std::string& name : names) {
    auto [path, out] = probed(card, name);
    paths.push_back(path);
    firsts.push_back(out);
  }
  const std::vector<hosttest::MovieRead> reads = hosttest::read_movies(paths);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(reads[i].errors, "") << names[i];
    EXPECT_EQ(firsts[i].substr(0, 1), "K") << names[i] << ": " << firsts[i];
  }
}

// The segments the media-file lists give a recording whose file is on the card; -1 for none.
int32_t listed_segments(const char16_t* rec) {
  FF_STAT st{};
  if (ff_fstat(mwrig::W(rec), &st) < 0) return -1;
  int32_t k = 1;
  for (char16_t out[64] = {}; k < 99; ++k)
    if (dmf_get_split_file(2, rec, out, static_cast<uint32_t>(k), 0) < 0) break;
  return k;
}

// ---- bad inputs and the light requests ----

TEST(EditorModule, RequestsListsAndRefusals) {
  hosttest::TempDir dir;
  Card card;
  make_recording(card, dir.path, 1);
  std::vector<int32_t> got;
  std::vector<uint32_t> ev;
  ASSERT_TRUE(card.run([&] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    // Nothing installed: every word but the install is refused.
    const MW_MODULE_DESC* installed = mw_ctx.editor;
    mw_ctx.editor = nullptr;
    got.push_back(AMP_editor_cmd(EDT_CREATE, U(&fmt_isoedit), 0));
    mw_ctx.editor = installed;
    Edit e;
    got.push_back(e.add(u"D:\\DCIM\\100MEDIA\\NONE0001.MP4"));  // missing: -1, no event
    got.push_back(static_cast<int32_t>(mwrig::events.size()));
    got.push_back(e.add(REC));
    got.push_back(e.add(REC));
    got.push_back(e.add(REC));  // a third entry: list full
    ev.push_back(mwrig::events.back());
    // Unimplemented and unknown edit words fail; a released context queues nothing.
    for (uint32_t w :
         {EDT_DIVIDE_TO_NEW, EDT_CROP_TO_NEW, EDT_MERGE_TO_NEW, EDT_PARTIAL_DELETE_TO_NEW})
      ev.push_back(e.run(w));
    // Merge of one entry: "Edit list index = 0", failed.
    e.add(REC);
    ev.push_back(e.run(EDT_MERGE));
    // Marks past the movie and past 13 hours (a 32-bit product would wrap to a valid mark).
    for (uint32_t ms : {60000u, 47723359u}) {
      e.add(REC);
      e.marks(ms, 0);
      ev.push_back(e.run(EDT_DIVIDE, 0));
    }
    // A file that is not a movie.
    FF_FILE* f = ff_fopen(mwrig::W(u"D:\\DCIM\\100MEDIA\\NOTE0001.TXT"), mwrig::W(u"w"));
    ff_fwrite("x", 1, 1, f);
    ff_fclose(f);
    mwrig::events.clear();
    got.push_back(e.add(u"D:\\DCIM\\100MEDIA\\NOTE0001.TXT"));
    ev.push_back(mwrig::events.empty() ? 0 : mwrig::events.back());
    ff_remove(mwrig::W(u"D:\\DCIM\\100MEDIA\\NOTE0001.TXT"));
    got.push_back(AMP_editor_cmd(EDT_RELEASE, static_cast<uintptr_t>(e.ctx), 0));
    got.push_back(AMP_editor_cmd(EDT_DIVIDE, static_cast<uintptr_t>(e.ctx), 0));
  }));
  EXPECT_EQ(got, (std::vector<int32_t>{-1, -1, 0, 0, 1, -1, -1, 0, -1}));
  EXPECT_EQ(ev, (std::vector<uint32_t>{EDT_EV_LIST_FULL, EDT_EV_FAILED, EDT_EV_FAILED,
                                       EDT_EV_FAILED, EDT_EV_FAILED, EDT_EV_FAILED,
                                       EDT_EV_BAD_MARKS, EDT_EV_BAD_MARKS, EDT_EV_CANNOT_EDIT}));
  EXPECT_EQ(listing(card), (Names{"QOVA0001.MP4"}));
  const std::string log = card.rig->board().log_tap();
  EXPECT_NE(log.find("No editor was registered"), std::string::npos);
  EXPECT_NE(log.find("edt_dcf_merge(): Edit list index = 0"), std::string::npos);
  EXPECT_NE(log.find("qova_editor_func: the context is not in use"), std::string::npos);
}

// ---- divide ----

struct DivideCase {
  const char* name;
  int segments;
  uint32_t mode;
  uint32_t mark_ms;
  uint32_t event;
  Names files;                // the camera folder afterwards
  std::vector<double> secs;   // durations of the files in that order
  std::vector<int32_t> segs;  // segment counts the lists give QOVA0001 and QOVA0002
};
void PrintTo(const DivideCase& c, std::ostream* os) { *os << c.name; }

class Divide : public ::testing::TestWithParam<DivideCase> {};

// Recordings of one and of three segments, divided before the first key frame, between
// segments and inside one, in the three modes.
TEST_P(Divide, NamesListsAndDurations) {
  const DivideCase& c = GetParam();
  hosttest::TempDir dir;
  Card card;
  make_recording(card, dir.path, c.segments);
  uint32_t ev = 0;
  std::vector<int32_t> segs;
  ASSERT_TRUE(card.run([&] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    Edit e;
    ASSERT_EQ(e.add(REC), 0);
    e.marks(c.mark_ms, 0);
    ev = e.run(EDT_DIVIDE, c.mode);
    for (const char16_t* r : {REC, u"D:\\DCIM\\100MEDIA\\QOVA0002.MP4"})
      segs.push_back(listed_segments(r));
  }));
  EXPECT_EQ(ev, c.event) << card.rig->board().log_tap();
  EXPECT_EQ(listing(card), c.files);
  EXPECT_EQ(segs, c.segs);
  for (size_t i = 0; i < c.files.size() && i < c.secs.size(); ++i)
    EXPECT_NEAR(seconds(card, c.files[i]), c.secs[i], 0.5) << c.files[i];
  expect_clean(card, Names(c.files.begin(),
                           c.files.begin() + static_cast<long>(std::min(c.files.size(), c.secs.size()))));
  EXPECT_FALSE(mwrig::damaged(mwrig::fsck(card.img)));
}

const Names ONE{"QOVA0001.MP4"};
const Names THREE{"QO010001.MP4", "QO020001.MP4", "QOVA0001.MP4"};

INSTANTIATE_TEST_SUITE_P(
    Editor, Divide,
    ::testing::Values(
        DivideCase{"OneTwoRecordings",
                   1,
                   0,
                   1500,
                   EDT_EV_DONE,
                   {"QOVA0001.MP4", "QOVA0002.MP4"},
                   {1.5, 1.5},
                   {1, 1}},
        DivideCase{"OneKeepAfter", 1, 1, 1500, EDT_EV_DONE, ONE, {1.5}, {1, -1}},
        DivideCase{"OneKeepBefore", 1, 2, 1500, EDT_EV_DONE, ONE, {1.5}, {1, -1}},
        DivideCase{"BeforeTheFirstKeyFrame", 1, 0, 200, EDT_EV_BAD_MARKS, ONE, {3.0}, {1, -1}},
        DivideCase{"ThreeInsideTheSecond",
                   3,
                   0,
                   4500,
                   EDT_EV_DONE,
                   {"QO010001.MP4", "QO010002.MP4", "QOVA0001.MP4", "QOVA0002.MP4"},
                   {1.5, 3.0, 3.0, 1.5},
                   {2, 2}},
        DivideCase{"ThreeBetweenKeepAfter",
                   3,
                   1,
                   3100,
                   EDT_EV_DONE,
                   {"QO010001.MP4", "QOVA0001.MP4"},
                   {3.0, 3.0},
                   {2, -1}},
        DivideCase{"ThreeInsideKeepBefore",
                   3,
                   2,
                   4500,
                   EDT_EV_DONE,
                   {"QO010001.MP4", "QOVA0001.MP4"},
                   {1.5, 3.0},
                   {2, -1}}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- crop and partial delete ----

struct CutCase {
  const char* name;
  uint32_t word;
  int segments;
  uint32_t a_ms, b_ms;
  uint32_t event;
  Names files;
  double total;  // seconds of the recording's files together
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class Cut : public ::testing::TestWithParam<CutCase> {};

TEST_P(Cut, KeepsOrRemovesThePartBetweenTheMarks) {
  const CutCase& c = GetParam();
  const RomChip rom;
  hosttest::TempDir dir;
  Card card;
  make_recording(card, dir.path, c.segments);
  uint32_t ev = 0;
  ASSERT_TRUE(card.run([&] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    Edit e;
    ASSERT_EQ(e.add(REC), 0);
    e.marks(c.a_ms, c.b_ms);
    ev = e.run(c.word);
  }));
  EXPECT_EQ(ev, c.event) << card.rig->board().log_tap();
  EXPECT_EQ(listing(card), c.files);
  double total = 0;
  for (const std::string& f : c.files) total += seconds(card, f);
  expect_clean(card, c.files);
  EXPECT_NEAR(total, c.total, 0.55);
  EXPECT_FALSE(mwrig::damaged(mwrig::fsck(card.img)));
}

INSTANTIATE_TEST_SUITE_P(
    Editor, Cut,
    ::testing::Values(
        CutCase{"CropSwappedMarks", EDT_CROP, 1, 2200, 700, EDT_EV_DONE, {"QOVA0001.MP4"}, 1.5},
        CutCase{"CropEqualMarks", EDT_CROP, 1, 1000, 1000, EDT_EV_BAD_MARKS, {"QOVA0001.MP4"}, 3.0},
        CutCase{
            "CropUnderOnePeriod", EDT_CROP, 1, 1000, 1300, EDT_EV_BAD_MARKS, {"QOVA0001.MP4"}, 3.0},
        CutCase{"CropAcrossSegments",
                EDT_CROP,
                3,
                1500,
                7000,
                EDT_EV_DONE,
                {"QO010001.MP4", "QO020001.MP4", "QOVA0001.MP4"},
                5.5},
        CutCase{"DeleteInOneSegment",
                EDT_PARTIAL_DELETE,
                1,
                1000,
                2000,
                EDT_EV_DONE,
                {"QOVA0001.MP4"},
                2.0},
        CutCase{"DeleteEqualMarks",
                EDT_PARTIAL_DELETE,
                1,
                1500,
                1500,
                EDT_EV_BAD_MARKS,
                {"QOVA0001.MP4"},
                3.0},
        // The kept head and tail join into one movie (the index back-end holds their tables).
        CutCase{"DeleteAcrossSegments",
                EDT_PARTIAL_DELETE,
                3,
                1500,
                7000,
                EDT_EV_DONE,
                {"QOVA0001.MP4"},
                3.5}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- merge ----

struct MergeCase {
  const char* name;
  int first_segments;
  uint32_t m, audio;  // of the second recording
  uint32_t event;
  Names files;
  double total;
};
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class Merge : public ::testing::TestWithParam<MergeCase> {};

// REC and REC2 joined by the editor, the joined tables kept in the temporary index back-end as a
// recorder sets it up; the editor's event.
uint32_t merge_two() {
  Edit e;
  if (e.add(REC) != 0 || e.add(REC2) < 0) return 0;
  return e.run(EDT_MERGE);
}

TEST_P(Merge, JoinsOrRefuses) {
  const MergeCase& c = GetParam();
  const RomChip rom;
  hosttest::TempDir dir;
  Card card;
  make_recording(card, dir.path, c.first_segments);
  record_as(card, dir.path, 1, {"QOVA0002.MP4"}, "MOW", c.m, c.audio);
  uint32_t ev = 0;
  ASSERT_TRUE(card.run([&] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    ev = merge_two();
  }));
  EXPECT_EQ(ev, c.event) << card.rig->board().log_tap();
  EXPECT_EQ(listing(card), c.files);
  double total = 0;
  for (const std::string& f : c.files) total += seconds(card, f);
  EXPECT_NEAR(total, c.total, 0.5);
  EXPECT_FALSE(mwrig::damaged(mwrig::fsck(card.img)));
}

INSTANTIATE_TEST_SUITE_P(
    Editor, Merge,
    ::testing::Values(
        MergeCase{"SegmentsJoinAsSegments",
                  2,
                  1,
                  255,
                  EDT_EV_DONE,
                  {"QO010001.MP4", "QO020001.MP4", "QOVA0001.MP4"},
                  9.0},
        MergeCase{"JoinedIntoOneFile", 1, 1, 255, EDT_EV_DONE, {"QOVA0001.MP4"}, 6.0},
        MergeCase{"PicturesDiffer",
                  1,
                  3,
                  255,
                  EDT_EV_VIDEO_DIFFERS,
                  {"QOVA0001.MP4", "QOVA0002.MP4"},
                  6.0},
        MergeCase{
            "SoundDiffers", 1, 1, 0, EDT_EV_AUDIO_DIFFERS, {"QOVA0001.MP4", "QOVA0002.MP4"}, 6.0}),
    [](const auto& p) { return std::string(p.param.name); });

// Two single files too large to join into one (their sizes in KB add up to more than the largest
// file join) are merged as segments of the first recording, on a card large enough to hold them
// (sparse on the host): the second file grown past the limit by clusters put behind its boxes,
// under a `free` box, which no byte of media is written for.
TEST(EditorMerge, OverTheJoinLimitTheRecordingsJoinAsSegments) {
  const RomChip rom;
  hosttest::TempDir dir;
  Card card(uint64_t{4608} * mwrig::MiB, "-s 64");
  make_recording(card, dir.path, 1);
  record_as(card, dir.path, 1, {"QOVA0002.MP4"}, "MOW");
  uint32_t ev = 0;
  uint64_t kb = 0;
  ASSERT_TRUE(card.run([&] {
    constexpr uint32_t cs = 32768;
    const uint64_t size = mw_get_file_size(REC2);
    const auto have = static_cast<uint32_t>((size + cs - 1) / cs);
    const auto n = static_cast<uint32_t>((uint64_t{EDT_JOIN_KB} * 1024 - size) / cs + 1);
    ASSERT_EQ(ff_cinsert(mwrig::W(REC2), have, n), static_cast<int>(n));
    uint8_t box[8] = {};
    put_be32(box, n * cs);
    std::memcpy(box + 4, "free", 4);
    FF_FILE* f = ff_fopen(mwrig::W(REC2), mwrig::W(u"r+"));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ff_fseek(f, static_cast<int64_t>(size), 0), 0);
    EXPECT_EQ(ff_fwrite(box, 1, 8, f), 8u);
    EXPECT_EQ(ff_fclose(f), 0);
    kb = (mw_get_file_size(REC) >> 10) + (mw_get_file_size(REC2) >> 10);
    ASSERT_EQ(dcf_root_on_d(), 0);
    ev = merge_two();
  }));
  EXPECT_GT(kb, uint64_t{EDT_JOIN_KB});
  EXPECT_EQ(ev, EDT_EV_DONE) << card.rig->board().log_tap();
  EXPECT_EQ(listing(card), (Names{"QO010001.MP4", "QOVA0001.MP4"}));
  EXPECT_NEAR(seconds(card, "QOVA0001.MP4"), 3.0, 0.5);
  EXPECT_FALSE(mwrig::damaged(mwrig::fsck(card.img)));
}

// ---- power cuts ----

struct CutOffCase {
  const char* name;
  uint32_t word;
  int segments;                // of the first recording
  bool second;                 // a second recording of one segment (QOVA0002) to merge
  uint32_t a_ms, b_ms;         // marks (the divide's mode in b_ms)
  int64_t stride;              // the cut after every stride-th sector write
  std::vector<double> totals;  // seconds of all recordings: as before, between steps, done
  Names before, after;         // the camera folder before the edit and after it
};
void PrintTo(const CutOffCase& c, std::ostream* os) { *os << c.name; }

class EditCutOff : public ::testing::TestWithParam<CutOffCase> {};

// Power fails after sector writes spread over the whole edit; the next start (the root drive's
// set-up) finishes what the journal shows. Every run leaves the recording as it was or edited
// (a crop across segments, two cuts, as one edit: never cut at one mark only): every file of
// the camera folder plays from a key frame, no temporary part nor journal is left, and the
// volume is clean.
TEST_P(EditCutOff, TheRecordingOrTheResultSurvives) {
  const CutOffCase& c = GetParam();
  const RomChip rom;
  hosttest::TempDir dir;
  Card card;
  make_recording(card, dir.path, c.segments);
  if (c.second) record_as(card, dir.path, 1, {"QOVA0002.MP4"}, "MOW");
  ASSERT_EQ(listing(card), c.before);
  card.rig.reset();
  const std::string start = dir.file("start.img");
  EXPECT_TRUE(hosttest::copy_sparse(card.img, start));
  bool lost = false;
  int wrong = 0, as_before = 0, done = 0, lost_runs = 0, finished = 0;
  const int64_t stride = c.stride;
  const powercut::Medium medium =
      mwrig::thinned(mwrig::card_medium(card.rig, start, card.img, lost), stride, 0);
  const powercut::Run run{
      [&] { card.boot(); },
      [&] {
        EXPECT_TRUE(card.run([&] {
          if (dcf_root_on_d() < 0) return;
          Edit e;
          e.add(REC);
          if (c.second) e.add(REC2);
          e.marks(c.a_ms, c.word == EDT_DIVIDE ? 0 : c.b_ms);
          e.run(c.word, c.word == EDT_DIVIDE ? c.b_ms : 0);
        }));
      },
      [&](int64_t cut) {
        // The recorder's index back-end is there before the root drive's set-up finishes the
        // edit cut off, as at the camera's start.
        EXPECT_TRUE(card.run([&] {
          temp_index();
          mw_set_root(u"D:");
        }));
        const std::string log = card.rig->board().log_tap();
        const Names files = listing(card);
        const std::string root =
            hosttest::run(mt(card.img) + "mdir -b -i " + mwrig::volume(card.img) + " ::").out;
        const std::string f = mwrig::fsck(card.img);
        bool ok = !mwrig::damaged(f) && (files == c.before || files == c.after) &&
                  root.find("EDIT.JNL") == std::string::npos;
        if (log.find("lost its clusters") != std::string::npos) {
          // The file system lost the clusters a divide was moving: the divide's own record stays
          // with its pieces, and the editor leaves them alone.
          ++lost_runs;
          std::printf("cut %lld fell inside the file system's own divide or join\n",
                      static_cast<long long>(cut));
          ok = !mwrig::damaged(f) &&
               std::any_of(files.begin(), files.end(), [](const std::string& n) {
                 return n.find(".EDR") != std::string::npos;
               });
          if (ok) return;
        }
        double total = 0;
        for (const std::string& n : files) {
          ok = ok && n.find("EDT") == std::string::npos && n.find(".EDR") == std::string::npos;
          const double s = seconds(card, n);
          ok = ok && s > 0;
          total += s;
        }
        const auto near = [&](double want) { return std::abs(total - want) < 0.55; };
        ok = ok && std::any_of(c.totals.begin(), c.totals.end(), near);
        if (log.find("edt_finish(): finishing the edit") != std::string::npos) ++finished;
        if (near(c.totals.front()) && files == c.before) ++as_before;
        if (near(c.totals.back()) && files == c.after) ++done;
        if (!ok) {
          ++wrong;
          std::string names;
          for (const std::string& n : files) names += n + " ";
          ADD_FAILURE() << "cut after write " << cut * stride << ": " << names << total << " s "
                        << hosttest::run(mt(card.img) + "mdir -i " + mwrig::volume(card.img) +
                                         " ::DCIM/100MEDIA")
                               .out
                        << f << "\n"
                        << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        }
      }};
  const powercut::Outcome out = powercut::sweep(medium, run, 60);
  EXPECT_TRUE(out.ended);
  EXPECT_EQ(wrong, 0) << out.cuts << " cuts";
  // A segment merge renames within one directory sector: no cut falls inside it.
  if (out.writes > 1) {
    EXPECT_GT(as_before, 0);
  }
  EXPECT_GT(done, 0);
  EXPECT_LE(lost_runs, 3);
  std::printf(
      "%s cut %lld times (every %lld of %lld sector writes): %d as before, %d done (%d of them "
      "finished at the start), %d with clusters lost by the file system\n",
      c.name, static_cast<long long>(out.cuts), static_cast<long long>(stride),
      static_cast<long long>(out.writes * stride), as_before, done, finished, lost_runs);
}

INSTANTIATE_TEST_SUITE_P(
    Editor, EditCutOff,
    ::testing::Values(CutOffCase{"DivideInsideTheSecond",
                                 EDT_DIVIDE,
                                 3,
                                 false,
                                 4500,
                                 0,
                                 13,
                                 {9.0},
                                 {"QO010001.MP4", "QO020001.MP4", "QOVA0001.MP4"},
                                 {"QO010001.MP4", "QO010002.MP4", "QOVA0001.MP4", "QOVA0002.MP4"}},
                      CutOffCase{"CropAcrossSegments",
                                 EDT_CROP,
                                 3,
                                 false,
                                 1500,
                                 7000,
                                 29,
                                 {9.0, 5.5},
                                 {"QO010001.MP4", "QO020001.MP4", "QOVA0001.MP4"},
                                 {"QO010001.MP4", "QO020001.MP4", "QOVA0001.MP4"}},
                      CutOffCase{"MergeAsSegments",
                                 EDT_MERGE,
                                 2,
                                 true,
                                 0,
                                 0,
                                 1,
                                 {9.0},
                                 {"QO010001.MP4", "QOVA0001.MP4", "QOVA0002.MP4"},
                                 {"QO010001.MP4", "QO020001.MP4", "QOVA0001.MP4"}}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- edits of edited recordings ----

// The second recording a divide made of three segments (its first segment a divide's part B, its
// tables as the edit format writes them) is cropped across its two segments.
TEST(EditorAgain, DividedRecordingIsCroppedAcrossItsSegments) {
  hosttest::TempDir dir;
  Card card;
  make_recording(card, dir.path, 3);
  std::vector<uint32_t> ev;
  ASSERT_TRUE(card.run([&] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    Edit e;
    e.add(REC);
    e.marks(4500, 0);
    ev.push_back(e.run(EDT_DIVIDE, 0));
    e.add(REC2);
    e.marks(1000, 3500);
    ev.push_back(e.run(EDT_CROP));
  }));
  EXPECT_EQ(ev, (std::vector<uint32_t>{EDT_EV_DONE, EDT_EV_DONE})) << card.rig->board().log_tap();
  const Names files{"QO010001.MP4", "QO010002.MP4", "QOVA0001.MP4", "QOVA0002.MP4"};
  EXPECT_EQ(listing(card), files);
  const std::vector<double> secs{1.5, 2.0, 3.0, 0.5};
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_NEAR(seconds(card, files[i]), secs[i], 0.5) << files[i];
  expect_clean(card, files);
  EXPECT_FALSE(mwrig::damaged(mwrig::fsck(card.img)));
}

// ---- room on the card and names ----

// With 1 KB less than 12 MB free (the card filled by mcopy) every edit but the recovery is
// refused; a recording whose name has fewer than four characters before its '.' cannot get a
// temporary name and is refused without a change.
TEST(EditorRefusals, FullCardAndShortNames) {
  hosttest::TempDir dir;
  Card card(64 * MiB, "-s 1");
  record_as(card, dir.path, 1, {"QOVA0001.MP4"});
  record_as(card, dir.path, 1, {"AB.MP4"}, "MOW");
  card.rig.reset();
  const uint64_t room = mwrig::mdir_free_bytes(card.img);
  const uint64_t keep = (uint64_t{EDT_FREE_KB} - 1) * 1024;
  ASSERT_GT(room, keep);
  const std::string fill = dir.file("FILL.BIN");
  hosttest::write_file(fill, std::vector<uint8_t>(room - keep, 0x5A));
  must(mt(card.img) + "mcopy -i " + mwrig::volume(card.img) + " " + fill + " ::FILL.BIN");
  card.boot();
  std::vector<uint32_t> ev;
  ASSERT_TRUE(card.run([&] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    Edit e;
    for (uint32_t w : {EDT_DIVIDE, EDT_CROP, EDT_PARTIAL_DELETE, EDT_MERGE}) {
      e.add(REC);
      if (w == EDT_MERGE) e.add(REC);
      e.marks(1000, 2200);
      ev.push_back(e.run(w));
    }
    // Room again: the short name is refused by the divide itself.
    ff_remove(mwrig::W(u"D:\\FILL.BIN"));
    e.add(u"D:\\DCIM\\100MEDIA\\AB.MP4");
    e.marks(1500, 0);
    ev.push_back(e.run(EDT_DIVIDE, 0));
  }));
  EXPECT_EQ(ev, (std::vector<uint32_t>{EDT_EV_NO_SPACE, EDT_EV_NO_SPACE, EDT_EV_NO_SPACE,
                                       EDT_EV_NO_SPACE, EDT_EV_FAILED}));
  EXPECT_EQ(listing(card), (Names{"AB.MP4", "QOVA0001.MP4"}));
  EXPECT_NEAR(seconds(card, "AB.MP4"), 3.0, 0.2);
  EXPECT_NEAR(seconds(card, "QOVA0001.MP4"), 3.0, 0.2);
  EXPECT_NE(card.rig->board().log_tap().find("Not enough space. Required: 12288 free: 12287 KB"),
            std::string::npos);
}

// ---- recovery ----

// The stand-in media-file layer of the recovery: the index files in D:\DCIM, adds counted.
int adds = 0;
int32_t sd_init() { return 0; }
int32_t sd_layout(uintptr_t, uintptr_t) { return 0; }
int32_t sd_func(uint32_t cmd, uintptr_t, uintptr_t a2) {
  if (cmd == DMF_ADD_OBJ) return ++adds, 0;
  return isorig::dmf_func(cmd, 0, a2);
}
constexpr MW_MODULE_DESC SD{sd_init, nullptr, nullptr, sd_layout, nullptr, sd_func, nullptr};

int32_t recover_services() {
  const int32_t root = 3;
  mw_set_root_drive(&root);
  dmf_stand_in(&SD);
  dmf_config_map(DMF_VR_ALL, DMF_ID_DCF);
  return temp_index();
}

// A recording cut before its close is repaired (0xBB000027) and plays; another is removed with
// its index record (0xBB000028) and is not listed again.
TEST(EditorRecover, RepairOrRemove) {
  hosttest::TempDir dir;
  // Long enough for the temporary index to hold a group of pictures.
  const Media md = small_media(dir.path, 1, 255, 1900, 0);
  Movie mv;
  mv.thumb = 0;
  mv.repeat = 1200;
  for (const uint32_t word : {EDT_RECOVER, EDT_RECOVER_REMOVE}) {
    Card card;
    const Outcome o = record_unclosed(card, md, mv);
    ASSERT_EQ(o.files.size(), 1u);
    ASSERT_NE(dcim(card.img).find(".IDX"), std::string::npos);
    card.boot();
    uint32_t ev = 0;
    adds = 0;
    ASSERT_TRUE(card.run([&] {
      const int32_t idx = recover_services();
      Edit e;
      AMP_editor_cmd(EDT_SET_INDEX, static_cast<uintptr_t>(e.ctx), static_cast<uintptr_t>(idx));
      ASSERT_EQ(e.add(u"D:\\DCIM\\MOV0001.MP4"), 0);
      ev = e.run(word);
    }));
    card.rig->unmount();
    EXPECT_EQ(ev, EDT_EV_DONE) << card.rig->board().log_tap();
    EXPECT_EQ(adds, word == EDT_RECOVER ? 1 : 0) << "a removed file is not listed again";
    const std::string files = dcim(card.img);
    EXPECT_EQ(files.find(".IDX"), std::string::npos) << files;
    EXPECT_FALSE(mwrig::damaged(mwrig::fsck(card.img)));
    if (word == EDT_RECOVER) {
      const std::string f = card.out(o.files[0]);
      EXPECT_EQ(hosttest::run("ffmpeg -v error -i " + f + " -f null - 2>&1").out, "");
      const int frames =
          std::stoi("0" + field(ffprobe(f, "-select_streams v -show_streams"), "nb_frames"));
      EXPECT_GT(frames, 0);
      EXPECT_EQ(frames % 15, 0) << frames;
    } else {
      EXPECT_EQ(files.find("MOV0001"), std::string::npos) << files;
    }
  }
}

}  // namespace
