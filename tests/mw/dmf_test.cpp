// The media-file module on the full image with an SD card: the DMF entry's root table, class map
// and routing; object ids of paths; the camera-standard names chosen for new objects on card
// fixtures made by mmd and mcopy and judged by mdir; date prefixes from the board's clock; the
// number sets and the stepping window against the card's sorted listing; folders made on the
// card and checked by fsck.fat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include "match.h"
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "dcf_priv.h"
#include "drv_time.h"
#include "ff.h"
#include "mw/async.h"
#include "mw/dmf.h"
#include "mw/dpof.h"
#include "mw/mw_util.h"
#include "mwrig.h"
#include "sysmem.h"
#include "tools.h"
#include "wstr.h"

namespace {

using mwrig::MiB;
using mwrig::W;
// The command entries take their two arguments as address-sized integers, so pointers go through
// this cast. The integer keeps nothing alive: U(jpg(1).c_str()) is good until the end of the full
// expression that holds the call, while a block used by several calls needs a named variable.
uintptr_t U(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Keeps the low byte of each unit, which is exact for the ASCII paths used here and wrong for
// anything wider: 0x0141 would come out as 'A'. A null pointer and a string that starts with a
// zero unit both give "", so an output buffer the module emptied compares equal to "".
std::string narrow(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

// ---- fixtures ----

struct Card : mwrig::CardRig {
  // A card holding `files` ("DCIM/100MEDIA/QOVA0001.MP4", a path ending in "/" is a folder,
  // "NAME=N" a file of N bytes, else empty), the files of `readonly` marked read-only by mattrib.
  explicit Card(const std::vector<std::string>& files = {},
                const std::vector<std::string>& readonly = {})
      : CardRig(64 * MiB) {
    // The base class has already brought up a board on the blank image. It has to go before the
    // host tools write to the same image, or the firmware would hold a view of the volume that is
    // no longer true. reboot() at the end of the constructor brings it back.
    rig.reset();
    // The list is sorted into three views first. "DCIM/100MEDIA/QOVA0001.MP4=1000" puts "DCIM" and
    // "DCIM/100MEDIA" into dirs, "QOVA0001.MP4" under by_dir["DCIM/100MEDIA"], and 1000 under the
    // full path in bytes. Folders are then made once however many files share them, and files are
    // copied folder by folder.
    std::set<std::string> dirs;
    std::map<std::string, std::vector<std::string>> by_dir;
    std::map<std::string, size_t> bytes;
    for (std::string f : files) {
      // The size is cut off before the path is split, so the name that reaches the card has no
      // "=N". What follows the sign must be a number, because std::stoul throws otherwise.
      if (const size_t eq = f.find('='); eq != std::string::npos) {
        bytes[f.substr(0, eq)] = std::stoul(f.substr(eq + 1));
        f = f.substr(0, eq);
      }
      // Everything before the last slash is the folder, so an entry needs at least one slash, even
      // for a folder alone: "DCIM/" is a folder, and "DCIM/125MEDIA" without a closing slash is an
      // empty file in DCIM.
      const size_t slash = f.rfind('/');
      const std::string dir = f.substr(0, slash);
      // Adds each leading part of the folder path. For "DCIM/100MEDIA" the first round finds the
      // slash at 4 and adds "DCIM"; the next finds none, and substr up to npos adds the whole
      // path. The end test therefore has to come after the insert, or the deepest folder would be
      // missing.
      for (size_t at = dir.find('/');; at = dir.find('/', at + 1)) {
        dirs.insert(dir.substr(0, at));
        if (at == std::string::npos) break;
      }
      if (slash + 1 < f.size()) by_dir[dir].push_back(f.substr(slash + 1));
    }
    const std::string vol = mwrig::volume(img);
    for (const std::string& d : dirs)  // a set: parents come before their children
      fstest::must("MTOOLS_SKIP_CHECK=1 mmd -i " + vol + " '::" + d + "'");
    // Each card folder gets its own host folder, f0, f1 and so on. With one shared folder the
    // wildcard copy would carry the files of one card folder into the next, and equal names in two
    // folders would overwrite each other.
    int n = 0;
    for (const auto& [d, names] : by_dir) {
      const std::string host = dir.file("f" + std::to_string(n++));
      fstest::must("mkdir -p " + host);
      // A path without "=N" is absent from bytes, and operator[] then adds it with 0, which makes
      // the empty file the constructor promises.
      for (const std::string& name : names)
        hosttest::write_file(host + "/" + name, std::vector<uint8_t>(bytes[d + "/" + name], 0x5A));
      fstest::must("MTOOLS_SKIP_CHECK=1 mcopy -i " + vol + " " + host + "/* '::" + d + "/'");
    }
    // The read-only bit lives in the card's own directory entry, so it is set on the image after
    // the copy, and before the reboot so that the first scan by the firmware already sees it.
    for (const std::string& f : readonly)
      fstest::must("MTOOLS_SKIP_CHECK=1 mattrib -i " + vol + " +r '::" + f + "'");
    reboot();
    // A fatal ASSERT cannot be used in a constructor, as it returns from the function with a
    // value-less return. A board that is not ready is therefore recorded as a failure and the test
    // goes on.
    EXPECT_TRUE(rig->ready());
  }
  // Runs the work on a task of the board, where the firmware's calls belong. An ASSERT inside the
  // work leaves the lambda alone: the test body goes on after run, so results captured by
  // reference may still hold their starting values when they are judged below.
  bool run(std::function<void()> work) { return rig->on_task(std::move(work)); }
  // The lines an mtools program prints about `d` (recursively), each turned by `keep` into an
  // entry or dropped (empty), sorted.
  std::vector<std::string> tool_lines(const std::string& tool, const std::string& d,
                                      const std::function<std::string(const std::string&)>& keep) {
    // The host tool reads the image directly, so the firmware has to let go of the volume first.
    // Nothing here mounts it again: a test that wants the card after a listing calls reboot()
    // before its next run.
    rig->unmount();
    const std::string out = hosttest::run("MTOOLS_SKIP_CHECK=1 " + tool + " -/ -i " +
                                          mwrig::volume(img) + " '::" + d + "'")
                                .out;
    std::vector<std::string> v;
    size_t at = 0;
    // Walks the output line by line without the newline; text after the last newline is dropped.
    // The filter decides what a line becomes, and an empty string means the line is left out.
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
      if (std::string e = keep(out.substr(at, nl - at)); !e.empty()) v.push_back(e);
    // The tools print entries in the order the directory holds them, which depends on how files
    // were made and deleted. Sorted, a folder stands before its contents, and "QO010001.MP4"
    // before "QOVA0001.MP4" because '0' sorts below 'V'; the expected lists are written in that
    // order.
    std::sort(v.begin(), v.end());
    return v;
  }
  // The paths under `dir` as mdir lists them, upper case.
  std::vector<std::string> listing(const std::string& d = "DCIM") {
    return tool_lines("mdir -b", d, [](std::string line) {
      // mdir names an entry from the root of the image and closes a folder with a slash, so
      // "::/DCIM/100MEDIA/" becomes "DCIM/100MEDIA", the same form the fixtures use.
      if (line.rfind("::/", 0) == 0) line = line.substr(3);
      if (!line.empty() && line.back() == '/') line.pop_back();  // a folder
      return line;
    });
  }
  std::string fsck() { return mwrig::fsck(img); }
  // The read-only files under `dir` as mattrib shows them.
  std::vector<std::string> readonly(const std::string& d = "DCIM") {
    return tool_lines("mattrib", d, [](const std::string& line) {
      // mattrib prints the attribute letters before the path. The 'R' is looked for in front of
      // "::/" and not in the whole line, because a file name may hold that letter itself.
      const size_t path = line.find("::/");
      return path != std::string::npos && line.substr(0, path).find('R') != std::string::npos
                 ? line.substr(path + 3)
                 : std::string();
    });
  }
};

// The standard root of drive D for every class, on the root drive D; the rescan's result.
int32_t dcf_root_on_d(uint32_t vrtype = DMF_VR_ALL) {
  // Drives are numbered from A as 0, so 3 is D. The root drive is what a path or look-up without a
  // drive of its own refers to, and it is set before the root is made.
  const int32_t drive = 3;
  mw_set_root_drive(&drive);
  // The request carries the address of this configuration and not a copy of it. Being static, it
  // stays valid after this function returns, whatever the module does with the pointer.
  static const DCF_ROOT_CFG cfg = dcf_root_cfg_std(nullptr, nullptr, u"MEDIA", u"QOVA");
  const DMF_ROOT_REQ req{u'D', vrtype, DMF_ID_DCF, &cfg};
  int32_t first = -1;
  // A refused root ends the set-up here with -1, before the class map is touched or the card is
  // read, so callers that assert 0 stop at the real cause.
  if (AMP_dmf_cmd(DMF_CREATE_ROOT, U(&req), U(&first)) < 0) return -1;
  dmf_config_map(vrtype, DMF_ID_DCF);  // what the application's set-up does for every class
  // The rescan comes last because the sets and counters of the root are filled from the card by
  // it. It may return while older folders are still being read; a test that needs the full counts
  // calls dcf_wait_idle() first.
  return AMP_dmf_cmd(DMF_RESCAN, 0, U(u"D:"));
}

// Asks for the next name and hands back the path, or "" when the request is refused, since the
// buffer starts zeroed. No file appears on the card through this call; touch() makes it. Kind 0 is
// a new object, 1 the next segment of the last one, 2 and 3 the small files of the main file and
// of the last segment.
std::string create_video(uint16_t kind = 0, int32_t* rc = nullptr) {
  char16_t out[256] = {};
  const int32_t r = dmf_create_file(DMF_VR_VIDEO, u"MP4", out, 256, kind);
  if (rc) *rc = r;
  return narrow(out);
}

// Makes the file the recorder would write at a chosen name.
void touch(const std::string& path) {
  // Widens byte by byte, which is enough for ASCII paths. An empty path, left by a create that was
  // refused, fails at the open below and is reported there.
  std::u16string w(path.begin(), path.end());
  FF_FILE* f = ff_fopen(W(w.c_str()), W(u"w"));
  ASSERT_NE(f, nullptr) << path;
  ff_fclose(f);
}

// Sends the whole configuration, not a change to it: a test starts from DCF_CONFIG_DEFAULT, or
// from the copy it sent last, and alters fields. The assertion returns from this helper alone, so
// a refused configuration is recorded and the caller goes on.
void set_config(const DCF_CONFIG& c) { ASSERT_EQ(AMP_dmf_cmd(MW_DMF_SET_CONFIG, 0, U(&c)), 0); }

// ---- the DMF entry ----

struct Probe {
  int calls = 0;
  int32_t create_rc = 0;
} probe;
int32_t probe_init() { return 0; }
int32_t probe_create(uintptr_t, uintptr_t) { return probe.create_rc; }
// The count goes up before the answer, and 7 is the answer whatever was asked, so a 7 from the
// command entry means this function was reached.
int32_t probe_func(uint32_t, uintptr_t, uintptr_t) { return ++probe.calls, 7; }
constexpr MW_MODULE_DESC PROBE{probe_init, probe_create, nullptr, nullptr,
                               nullptr,    probe_func,   nullptr};

// A preset implementation answers the two id words of the start-up's registrations as the DCF
// one does: strict naming first, then free naming.
int32_t preset_init() {
  // The parity of this counter picks the id word, and being static it keeps its value between
  // registrations: the first gets the strict id, the second the free one. It moves on only while a
  // registration is under way, because outside one dmf_registering_id() gives null and the
  // increment is skipped.
  static int calls = 0;
  if (int32_t* id = dmf_registering_id()) *id = calls++ % 2 == 0 ? DMF_ID_DCF : DMF_ID_FREE;
  return 0;
}
constexpr MW_MODULE_DESC PRESET_PROBE{preset_init, probe_create, nullptr, nullptr,
                                      nullptr,     probe_func,   nullptr};

// A descriptor preset before the start-up is the one its media-file step registers, under both
// id words; a null one is refused and leaves the row as it was.
TEST(DmfEntry, PresetImplementationReplacesTheDcf) {
  // Both slots are emptied first, so what stands in them after mw_dmf_startup() was put there by
  // that call and not by an earlier test.
  mw_ctx.dmf[DMF_ID_DCF] = mw_ctx.dmf[DMF_ID_FREE] = nullptr;
  EXPECT_EQ(mw_set_dmf_impl(nullptr), -1);
  EXPECT_EQ(mw_impl_ids[MW_ROW_DMF_PRESET], 0);
  EXPECT_EQ(mw_set_dmf_impl(&PRESET_PROBE), 0);
  EXPECT_NE(mw_impl_ids[MW_ROW_DMF_PRESET], 0);
  EXPECT_EQ(mw_set_dmf_impl(nullptr), -1);
  EXPECT_NE(mw_impl_ids[MW_ROW_DMF_PRESET], 0) << "a null descriptor changes nothing";
  mw_dmf_startup();
  EXPECT_EQ(mw_ctx.dmf[DMF_ID_DCF], &PRESET_PROBE);
  EXPECT_EQ(mw_ctx.dmf[DMF_ID_FREE], &PRESET_PROBE);
  EXPECT_EQ(mw_ctx.dmf[DMF_ID_SECOND], nullptr);
}

TEST(DmfEntry, RootTableClassMapAndRouting) {
  Card card;
  ASSERT_TRUE(card.run([] {
    const int32_t drive = 3;
    mw_set_root_drive(&drive);
    // The start-up registered the DCF twice: strict and free naming.
    EXPECT_EQ(mw_ctx.dmf[DMF_ID_DCF], &dcf_desc);
    EXPECT_EQ(mw_ctx.dmf[DMF_ID_FREE], &dcf_desc);
    EXPECT_EQ(mw_ctx.dmf[DMF_ID_SECOND], nullptr);
    int32_t bad = 7;
    EXPECT_EQ(AMP_dmf_cmd(DMF_REGISTER, U(&PROBE), U(&bad)), -1);
    EXPECT_EQ(AMP_dmf_cmd(DMF_NOP, 0, 0), 0);

    // Empties the root table and the class map. The registration made next outlives the later
    // resets in this test: roots are created under the same id after each of them without
    // registering again.
    dmf_module_reset();
    int32_t id = DMF_ID_SECOND;
    ASSERT_EQ(AMP_dmf_cmd(DMF_REGISTER, U(&PROBE), U(&id)), 0);
    const DMF_ROOT_REQ all{u'D', DMF_VR_ALL, DMF_ID_SECOND, nullptr};
    // Id 1 with vrtype 3 takes one entry; id 3 and above are refused.
    int32_t first = -1;
    EXPECT_EQ(AMP_dmf_cmd(DMF_CREATE_ROOT, U(&all), U(&first)), 0);
    EXPECT_EQ(first, 0);
    const DMF_ROOT_REQ none{u'D', DMF_VR_VIDEO, DMF_ID_NONE, nullptr};
    EXPECT_EQ(AMP_dmf_cmd(DMF_CREATE_ROOT, U(&none), U(&first)), -1);
    EXPECT_EQ(dmf_root_table(nullptr, 0), 1);
    // A refused create leaves neither entries nor a class-map entry, and its code comes back.
    probe.create_rc = -5;
    // The same probe is asked for one class, and its create answers -5. The entry has to undo its
    // own bookkeeping: the table still holds the one root from before, and the class map has no
    // entry for video.
    const DMF_ROOT_REQ video{u'D', DMF_VR_VIDEO, DMF_ID_SECOND, nullptr};
    EXPECT_EQ(AMP_dmf_cmd(DMF_CREATE_ROOT, U(&video), U(&first)), -5);
    EXPECT_EQ(dmf_root_table(nullptr, 0), 1);
    EXPECT_EQ(dmf_vrtype_map(DMF_VR_VIDEO), DMF_ID_UNSET);
    probe.create_rc = 0;
    // Starts at 1 because the table already holds one entry. The last create that fits reports
    // index DMF_ROOTS - 1, and one more gets -1 without changing the table.
    for (int i = 1; i < DMF_ROOTS; ++i)
      ASSERT_EQ(AMP_dmf_cmd(DMF_CREATE_ROOT, U(&video), U(&first)), 0) << i;
    EXPECT_EQ(first, DMF_ROOTS - 1);
    EXPECT_EQ(AMP_dmf_cmd(DMF_CREATE_ROOT, U(&video), U(&first)), -1) << "the 21st root";
    EXPECT_EQ(dmf_root_table(nullptr, 0), DMF_ROOTS);

    // A combined root needs four free entries.
    dmf_module_reset();
    // Leaves three entries free. A combined root under the strict id takes four, one for each
    // vrtype, and the refusal must be whole: the count afterwards is still DMF_ROOTS - 3, not a
    // table filled with three quarters of a root.
    for (int i = 0; i < DMF_ROOTS - 3; ++i) AMP_dmf_cmd(DMF_CREATE_ROOT, U(&video), U(&first));
    const DMF_ROOT_REQ all_second_slot{u'C', DMF_VR_ALL, DMF_ID_DCF, nullptr};
    // The probe takes the strict slot so that creating the root needs no card and its commands can
    // be counted. The real descriptor is put back on the last line of this work.
    mw_ctx.dmf[DMF_ID_DCF] = &PROBE;
    EXPECT_EQ(AMP_dmf_cmd(DMF_CREATE_ROOT, U(&all_second_slot), U(&first)), -1);
    EXPECT_EQ(dmf_root_table(nullptr, 0), DMF_ROOTS - 3);
    dmf_module_reset();
    // One entry fewer than before, so exactly four are free and the same request succeeds. The
    // four new entries stand together at the end of the table, in the order of their vrtype from 0
    // to 3.
    for (int i = 0; i < DMF_ROOTS - 4; ++i) AMP_dmf_cmd(DMF_CREATE_ROOT, U(&video), U(&first));
    EXPECT_EQ(AMP_dmf_cmd(DMF_CREATE_ROOT, U(&all_second_slot), U(&first)), 0);
    std::vector<DMF_ROOT_ENTRY> t(DMF_ROOTS);
    ASSERT_EQ(dmf_root_table(t.data(), DMF_ROOTS), DMF_ROOTS);
    for (uint32_t k = 0; k < 4; ++k) {
      EXPECT_EQ(t[DMF_ROOTS - 4 + k].vrtype, k);
      EXPECT_EQ(t[DMF_ROOTS - 4 + k].drive, u'C');
    }
    EXPECT_EQ(dmf_vrtype_map(DMF_VR_ALL), DMF_ID_DCF);
    EXPECT_EQ(dmf_vrtype_map(DMF_VR_IMAGE), DMF_ID_UNSET) << "only the entry of vrtype 3";

    // Find answers the DMF id of the last matching entry; "X:" is the root drive.
    EXPECT_EQ(AMP_dmf_cmd(DMF_FIND, U(u"c:"), DMF_VR_SOUND), DMF_ID_DCF);
    // Both drives now have roots with different ids, which makes the answer tell them apart: D has
    // video entries of the second implementation, C a combined root of the strict one. D has no
    // image entry, hence the -1 below. The letter's case does not matter, as "c:" shows.
    EXPECT_EQ(AMP_dmf_cmd(DMF_FIND, U(u"D:"), DMF_VR_VIDEO), DMF_ID_SECOND);
    EXPECT_EQ(AMP_dmf_cmd(DMF_FIND, U(u"X:"), DMF_VR_VIDEO), DMF_ID_SECOND);
    EXPECT_EQ(AMP_dmf_cmd(DMF_FIND, U(u"D:"), DMF_VR_IMAGE), -1);

    // Config words reach slot 0 only while a class maps to 0 or 2; others go by their id.
    probe.calls = 0;
    EXPECT_EQ(AMP_dmf_cmd(DMF_STATUS, 9, 0), 7);
    EXPECT_EQ(AMP_dmf_cmd(DMF_RESCAN, 9, U(u"D:")), 7);
    // One call comes from the status word and two from the rescan. Id 9 names no slot, so these
    // words are routed by what they are and not by the id given.
    EXPECT_EQ(probe.calls, 3) << "the rescan reaches slot 0, then slot 1 that serves video";
    EXPECT_EQ(AMP_dmf_cmd(0xBC000012, 2, 0), -1) << "an empty slot";
    EXPECT_EQ(AMP_dmf_cmd(0xBC000012, 1, 0), 7);

    // A class mapped to "no storage": the dummy path, nothing sent.
    probe.calls = 0;
    // Remapping takes effect for the calls that follow: creating, splitting and adding succeed
    // with the dummy path or 0 and nothing reaches the probe, while dividing has no dummy answer
    // and fails.
    ASSERT_EQ(dmf_config_map(DMF_VR_VIDEO, DMF_ID_NONE), 0);
    char16_t out[32] = {};
    EXPECT_EQ(dmf_create_file(DMF_VR_VIDEO, u"MP4", out, 32, 0), 0);
    EXPECT_EQ(narrow(out), "A:\\DUMMY");
    std::memset(out, 0, sizeof out);
    EXPECT_EQ(dmf_get_split_file(DMF_VR_VIDEO, u"D:\\A.MP4", out, 1, 0), 0);
    EXPECT_EQ(narrow(out), "A:\\DUMMY");
    EXPECT_EQ(dmf_add_obj(DMF_VR_VIDEO, u"D:\\A.MP4"), 0);
    EXPECT_EQ(dmf_divide_file(DMF_VR_VIDEO, u"D:\\A.MP4", 0), -1);
    EXPECT_EQ(probe.calls, 0);
    EXPECT_EQ(dmf_config_map(DMF_VR_IMAGE, DMF_ID_SECOND), -1) << "id 1 serves video only";
    EXPECT_EQ(dmf_add_obj(DMF_VR_IMAGE, u"D:\\A.JPG"), -1) << "not configured";
    dmf_config_map(DMF_VR_VIDEO, DMF_ID_DCF);
    EXPECT_EQ(dmf_divide_file(DMF_VR_VIDEO, u"D:\\A.MP4", 0), -1) << "the DCF does not divide";
    EXPECT_EQ(probe.calls, 0);
    // The table of implementations is global, so the descriptor replaced above goes back before
    // the work ends.
    mw_ctx.dmf[DMF_ID_DCF] = &dcf_desc;
  }));
  // Each of the refusals above returns a bare -1; the log lines are what tells them apart, so the
  // texts are checked as well as the codes.
  const std::string& tap = card.rig->board().log_tap();
  EXPECT_NE(tap.find("Too many MW dmf instance were created."), std::string::npos);
  EXPECT_NE(tap.find("Invalid DMF implementation -- 3"), std::string::npos);
  EXPECT_NE(tap.find("mw_dmf_register: Invalid DMF id: 7"), std::string::npos);
  EXPECT_NE(tap.find("dmf_add_obj: invalid vrtype(0)"), std::string::npos);
  EXPECT_NE(tap.find("dmf_divide_file: invalid vrtype(2)"), std::string::npos);
}

// ---- ids and names ----

TEST(DcfNames, IdsOfPathsAndNameChecks) {
  // The paths and names checked here are worked on as text and need not exist: the card is blank,
  // and the root on D is there for its prefix, suffix and digit counts.
  Card card;
  ASSERT_TRUE(card.run([] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    const dcf_root* r = dcf_get_root(DMF_VR_VIDEO);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(narrow(r->root_path), "D:\\DCIM");
    // An id is 0x40000000, the folder number shifted left by 17, and the file number. Folder 100
    // gives 100 << 17 = 0xC80000, so file 1 in it is 0x40C80001. A bare file name has folder 0 and
    // gives 0x40000001; the result 0 means the path names no object.
    struct {
      const char16_t* name;
      dcf_obj_id id;
    } const paths[] = {
        {u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4", 0x40C80001},
        {u"QOVA0001.MP4", 0x40000001},
        {u"D:\\DCIM\\100MEDIA\\QOVA0001_SMALL.MP4", 0x40C80001},
        {u"D:/DCIM/999MEDIA/QOVA9999.JPG", dcf_make_obj_id(999, 9999)},
        {u"D:\\DCIM\\100MEDIA\\QOVA0000.MP4", 0},
        {u"D:\\DCIM\\100MEDIA\\QOVA0001", 0},
    };
    for (const auto& p : paths) EXPECT_EQ(dcfu_fn_to_index(p.name, 3, 4), p.id) << narrow(p.name);
    // The check answers 1 just for the main file of an object. The small file, the segment and the
    // thumbnail all carry number 1 but give 0, which keeps them from being counted as objects of
    // their own.
    EXPECT_EQ(dcf_fn_check_name(r, u"QOVA0001_SMALL.MP4"), 0);
    EXPECT_EQ(dcf_fn_check_name(r, u"QOVA0001.MP4"), 1);
    EXPECT_EQ(dcf_fn_check_name(r, u"QO010001.MP4"), 0) << "a segment file";
    EXPECT_EQ(dcf_fn_check_name(r, u"QOVA0001.THM"), 0);
    // Digit limits: folders 100..999, files 1..9999.
    for (auto [dir, file, ok] : {std::tuple{100u, 1u, true}, std::tuple{999u, 9999u, true},
                                 std::tuple{99u, 1u, false}, std::tuple{1000u, 1u, false},
                                 std::tuple{100u, 0u, false}, std::tuple{100u, 10000u, false}}) {
      // The id is put together by hand because the out-of-range pairs are wanted. They stay
      // distinct: 10000 still fits below bit 17, so it does not spill into the folder number and
      // it is the range check that refuses it.
      const dcf_obj_id id = 0x40000000u | dir << 17 | file;
      EXPECT_EQ(dcf_check_obj_id(DMF_VR_VIDEO, id), ok ? 0 : -1) << dir << "/" << file;
      char16_t out[128];
      if (!ok) {
        EXPECT_EQ(dcfu_id_to_fn(id, out, DMF_VR_VIDEO), -1) << dir << "/" << file;
      }
    }
    int32_t num = 0;
    // Reading the number from a folder name ignores the case of the suffix; the check of the name
    // does not. Both want the suffix to end where the root's does, so "100MEDIA1" gives no number.
    EXPECT_EQ(dcf_dirname_to_num(r, u"100media", &num), 0);
    EXPECT_EQ(num, 100);
    EXPECT_EQ(dcf_dirname_check(r, u"100media"), -1);
    EXPECT_EQ(dcf_dirname_check(r, u"100MEDIA"), 0);
    EXPECT_EQ(dcf_dirname_to_num(r, u"100MEDIA1", &num), -1);
    // Naming copies: DMF id 0 wants a five-unit suffix and a four-unit prefix.
    const DCF_ROOT_CFG short_sfx = dcf_root_cfg_std(nullptr, nullptr, u"MEDI", u"QOVA");
    const DCF_ROOT_CFG long_pfx = dcf_root_cfg_std(nullptr, nullptr, u"MEDIA", u"QOVAQ");
    // The free naming takes a suffix and a prefix of other lengths, here eight and three units.
    // The two copies after it differ in one point each, a prefix of 17 units and a first digit
    // count of 4 instead of 3, so that each refusal has one possible cause.
    const DCF_ROOT_CFG free_ok = dcf_root_cfg_free(u"REC", u"ABCDEFGH", u"CAR", 3, 5);
    const DCF_ROOT_CFG free_17 = dcf_root_cfg_free(u"REC", u"A", u"PPPPPPPPPPPPPPPPP", 3, 5);
    const DCF_ROOT_CFG free_digits = dcf_root_cfg_free(u"REC", u"A", u"CAR", 4, 5);
    struct {
      const DCF_ROOT_CFG* cfg;
      int32_t id;
      int32_t rc;
    } const roots[] = {{&short_sfx, 0, -1},
                       {&long_pfx, 0, -1},
                       {&free_ok, 2, 0},
                       {&free_17, 2, -1},
                       {&free_digits, 2, -1}};
    for (const auto& c : roots) {
      // The count is taken anew for each configuration, since the accepted one adds an entry: it
      // must go up by one after a 0 and stay the same after a -1.
      const int32_t before = dmf_root_table(nullptr, 0);
      const DMF_ROOT_REQ req{u'A', DMF_VR_IMAGE, c.id, c.cfg};
      EXPECT_EQ(AMP_dmf_cmd(DMF_CREATE_ROOT, U(&req), 0), c.rc);
      EXPECT_EQ(dmf_root_table(nullptr, 0), before + (c.rc == 0 ? 1 : 0))
          << "a refused root leaves no entry";
    }
    // Splitting paths, with their limits.
    const std::u16string deep = u"D:\\" + std::u16string(200, u'A') + u"\\X.MP4";
    // The refusals are told apart: -1 for a name without a folder, -2 when the last part has no
    // extension, -3 for a folder path that does not fit, -4 for a base name that does not fit its
    // 22 units with the terminator. On failure both outputs come back empty, even where one half
    // would have fitted.
    struct {
      const char16_t* path;
      int32_t rc;
      const char* folder;
      const char* base;
    } const splits[] = {
        {u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4", 0, "D:\\DCIM\\100MEDIA", "QOVA0001.MP4"},
        {u"QOVA0001.MP4", -1, "", ""},
        {u"D:\\DCIM\\100MEDIA", -2, "", ""},
        {deep.c_str(), -3, "", ""},
        {u"D:\\DCIM\\ABCDEFGHIJKLMNOPQRSTUV.MP4", -4, "", ""},
    };
    for (const auto& c : splits) {
      char16_t folder[DCF_PATH], base[22];
      EXPECT_EQ(dcfu_split_path(c.path, folder, base), c.rc) << narrow(c.path);
      EXPECT_EQ(narrow(folder), c.folder);
      EXPECT_EQ(narrow(base), c.base);
    }
    // Two units and a terminator. The prefix of a segment file is the root's prefix with its last
    // two units replaced by the segment number, so "QO12" has the tail "12".
    char16_t tail[3] = {};
    EXPECT_EQ(dcf_fn_prefix_tail(r, u"D:\\DCIM\\100MEDIA\\QO120001.MP4", tail), 1);
    EXPECT_EQ(narrow(tail), "12");
    // Room for eight units and the terminator, which is why the nine-unit suffix in the second
    // call is refused with -2.
    char16_t sfx[9] = {};
    EXPECT_EQ(dcfu_get_dir_suffix(r, u"D:\\DCIM\\101ABCDE\\QOVA0001.MP4", sfx), 0);
    EXPECT_EQ(narrow(sfx), "ABCDE");
    EXPECT_EQ(dcfu_get_dir_suffix(r, u"D:\\DCIM\\101ABCDEFGHI\\QOVA0001.MP4", sfx), -2);
    EXPECT_EQ(dcf_path_dirnum(r, u"D:\\DCIM\\101ABCDE\\QOVA0001.MP4"), 101);
    // A root's index is the drive number times 4 plus the class. D is 3 and a .JPG belongs to
    // class 0, giving 12. The drive letter may be lower case, and the folder plays no part here.
    EXPECT_EQ(dcfu_check_dcfr_by_fn(dcf_active_drive(), u"d:\\X\\A.JPG"), 3 * 4 + 0);
    // This look-up does check the folder: with the root's own suffix the movie is found in class
    // 2, and with a foreign suffix the same file name belongs to no root.
    EXPECT_EQ(dcfu_check_proot_by_fn(dcf_active_drive(), u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4", 4),
              2);
    EXPECT_EQ(dcfu_check_proot_by_fn(dcf_active_drive(), u"D:\\DCIM\\100ABCDE\\QOVA0001.MP4", 4),
              -1);
    // Sorting.
    uint16_t v[] = {9, 3, 7, 1, 8, 2};
    // The bounds are indices and both are included: positions 1 to 4 hold 3, 7, 1, 8 and become 1,
    // 3, 7, 8, while the 9 in front and the 2 behind stay where they are.
    dcf_sort_u16(v, 1, 4);
    EXPECT_EQ(std::vector<uint16_t>(v, v + 6), (std::vector<uint16_t>{9, 1, 3, 7, 8, 2}));
  }));
  const std::string& tap = card.rig->board().log_tap();
  EXPECT_NE(tap.find("The length of the dir_prefix MEDI is not right"), std::string::npos);
  EXPECT_NE(tap.find("The length of the file_prefix QOVAQ is not right"), std::string::npos);
}

// ---- naming on card fixtures ----

std::vector<std::string> numbered(const std::string& dir, int from, int to) {
  // Both ends are included, so 1 and 999 give 999 paths. The number is padded to four digits as
  // the firmware writes it.
  std::vector<std::string> v;
  char name[32];
  for (int n = from; n <= to; ++n) {
    std::snprintf(name, sizeof name, "QOVA%04d.MP4", n);
    v.push_back(dir + "/" + name);
  }
  return v;
}

// Folder and file names of the camera standard.
bool standard_name(const std::string& path) {
  // A folder is three digits without a leading zero and five capitals, digits or underscores; a
  // file is four such characters, four digits and a three-character extension. The file part is
  // optional so that folders in a listing can be judged by the same rule.
  static const hosttest::regex rule(
      R"(DCIM/[1-9][0-9]{2}[0-9A-Z_]{5}(/[0-9A-Z_]{4}[0-9]{4}\.[0-9A-Z]{3})?)");
  return hosttest::regex_match(path, rule);
}

// Three cards, from nothing to a full folder, show how the first number is chosen: from 100 up, in
// the first folder of the root's own suffix that has room, passing over numbers a foreign folder
// already uses.
TEST(DcfNaming, EmptyCardFullFolderAndForeignSuffix) {
  {
    Card card({"DCIM/"});
    std::string first, second;
    ASSERT_TRUE(card.run([&] {
      ASSERT_EQ(dcf_root_on_d(), 0);
      first = create_video();
      // Creating and writing alternate as a recorder would do it. The second name has to follow
      // the first although no rescan ran in between, so the create must have noted number 1
      // itself.
      touch(first);
      second = create_video();
      touch(second);
    }));
    EXPECT_EQ(first, "D:\\DCIM\\100MEDIA\\QOVA0001.MP4");
    EXPECT_EQ(second, "D:\\DCIM\\100MEDIA\\QOVA0002.MP4");
    const auto names = card.listing();
    EXPECT_EQ(names, (std::vector<std::string>{"DCIM/100MEDIA", "DCIM/100MEDIA/QOVA0001.MP4",
                                               "DCIM/100MEDIA/QOVA0002.MP4"}));
    for (const auto& n : names) EXPECT_TRUE(standard_name(n)) << n;
    EXPECT_EQ(card.fsck(), "");
  }
  {
    // A folder of a foreign suffix is passed over.
    Card card({"DCIM/100ABCDE/QOVA0001.MP4"});
    std::string got;
    ASSERT_TRUE(card.run([&] {
      // Folder number 100 is taken by a name with another suffix. Two folders of one number are
      // not wanted, so the new one is 101MEDIA, and its file numbers start at 1.
      ASSERT_EQ(dcf_root_on_d(), 0);
      got = create_video();
    }));
    EXPECT_EQ(got, "D:\\DCIM\\101MEDIA\\QOVA0001.MP4");
    EXPECT_EQ(card.fsck(), "");
  }
  {
    // 999 objects fill folder 100; a foreign folder 101ABCDE is passed over.
    auto files = numbered("DCIM/100MEDIA", 1, 999);
    files.push_back("DCIM/101ABCDE/QOVA0001.MP4");
    // The default limit is 999 files in a folder, so 100 is full. 101 belongs to the foreign
    // suffix and the next number free for a new folder is 102.
    Card card(files);
    std::string got;
    ASSERT_TRUE(card.run([&] {
      ASSERT_EQ(dcf_root_on_d(), 0);
      got = create_video();
      touch(got);
    }));
    EXPECT_EQ(got, "D:\\DCIM\\102MEDIA\\QOVA0001.MP4");
    const auto names = card.listing();
    EXPECT_EQ(std::count(names.begin(), names.end(), "DCIM/102MEDIA/QOVA0001.MP4"), 1);
    EXPECT_EQ(card.fsck(), "");
  }
}

// Each request below starts from a last object id that the test puts in place, because a
// successful create moves it. The numbers 1, 5 and 6 in folder 100 leave a gap, and folder 999,
// the highest number there is, holds exactly three objects for the lowered limit.
TEST(DcfNaming, FlagsModesAndFolderLimits) {
  Card card({"DCIM/100MEDIA/QOVA0001.MP4", "DCIM/100MEDIA/QOVA0005.MP4",
             "DCIM/100MEDIA/QOVA0006.MP4", "DCIM/999MEDIA/QOVA0001.MP4",
             "DCIM/999MEDIA/QOVA0002.MP4", "DCIM/999MEDIA/QOVA0003.MP4"});
  std::vector<std::string> got;
  std::vector<int32_t> rcs;
  uint32_t status_no_dir = 0;
  ASSERT_TRUE(card.run([&] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    const dcf_obj_id at5 = dcf_make_obj_id(100, 5);
    // The last object id put back by hand: the command refuses going backwards in a root that
    // is not full.
    dcf_root* all = dcf_get_root(DMF_VR_ALL);
    // Without flag 0x4 the first free number above the last object's: 7 (6 is taken).
    all->last_id = at5;
    got.push_back(create_video());
    // With it the last object's number plus one, free or not.
    DCF_CONFIG c = DCF_CONFIG_DEFAULT;
    // With the search switched off the number is simply the last one plus one. Starting from 5
    // again, the answer is 6 although a file of that name is on the card, where the request before
    // it went on to 7.
    c.flags |= DCF_FL_NO_FREE_SEARCH;
    set_config(c);
    all->last_id = at5;
    got.push_back(create_video());
    // Folder 999 full (three objects a folder) with and without the restart flag.
    c = DCF_CONFIG_DEFAULT;
    c.max_file_num = 3;
    // Without the restart there is nowhere to go: folder 999 holds its three objects and no folder
    // follows it. The create answers -2 and leaves the path empty.
    c.flags &= ~DCF_FL_DIR_RESTART;
    set_config(c);
    const uintptr_t set999[] = {DMF_VR_ALL, dcf_make_obj_id(999, 3)};
    ASSERT_EQ(AMP_dmf_cmd(DMF_SET_LAST_ID, 0, U(set999)), 0);
    int32_t rc = 0;
    got.push_back(create_video(0, &rc));
    rcs.push_back(rc);
    // The status is read straight after the failing create because reading it clears the failure
    // bit, as TableStatusAndSegmentNames checks.
    status_no_dir = static_cast<uint32_t>(AMP_dmf_cmd(DMF_STATUS, 0, 0));
    c.flags |= DCF_FL_DIR_RESTART;
    set_config(c);
    // The last id is set again so that the second request meets the same full folder; the one
    // difference left is the flag. The search then begins at folder 100, finds three objects there
    // too, and opens 101.
    ASSERT_EQ(AMP_dmf_cmd(DMF_SET_LAST_ID, 0, U(set999)), 0);
    got.push_back(create_video(0, &rc));
    rcs.push_back(rc);
    // Cyclic numbers: after number 3 comes number 1 of the same folder.
    c.naming_mode = 3;
    // In this mode the number wraps inside the folder instead of leaving it: the limit is 3, the
    // last number is 3, so the next is 1 in folder 999.
    set_config(c);
    ASSERT_EQ(AMP_dmf_cmd(DMF_SET_LAST_ID, 0, U(set999)), 0);
    got.push_back(create_video());
  }));
  EXPECT_EQ(got[0], "D:\\DCIM\\100MEDIA\\QOVA0007.MP4");
  EXPECT_EQ(got[1], "D:\\DCIM\\100MEDIA\\QOVA0006.MP4");
  EXPECT_EQ(got[2], "");
  EXPECT_EQ(rcs[0], -2);
  EXPECT_TRUE(status_no_dir & DCF_ST_NO_DIR) << status_no_dir;
  EXPECT_TRUE(status_no_dir & DCF_ST_FAILED) << status_no_dir;
  EXPECT_EQ(got[3], "D:\\DCIM\\101MEDIA\\QOVA0001.MP4") << "folder 100 holds three already";
  EXPECT_EQ(rcs[1], 0);
  EXPECT_EQ(got[4], "D:\\DCIM\\999MEDIA\\QOVA0001.MP4");
  EXPECT_EQ(card.fsck(), "");
}

// The three modes run on one card without a rescan between them, so besides the form of the prefix
// this shows that the object number runs on from 1 to 3 while the prefix changes.
TEST(DcfNaming, DatePrefixesFromTheBoardClock) {
  Card card({"DCIM/"});
  std::vector<std::string> got;
  ASSERT_TRUE(card.run([&] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    // The month counts from 0, so 11 is December, and the year is written in full. The clock is
    // set once before the loop because each name takes its prefix from it.
    const time_tm christmas{0, 30, 18, 25, 11, 2026, 5, 358, 0};  // 25 December 18:30
    time_set(&christmas);
    for (uint8_t mode : {2, 3, 4}) {
      // Mode 2 gives month and day, 1225; mode 3 adds hour and minute, 12251830; mode 4 gives
      // year, month and day, 20261225. An underscore and the four-digit number follow in each.
      DCF_CONFIG c = DCF_CONFIG_DEFAULT;
      c.flags |= DCF_FL_DATE_PREFIX;
      c.file_pfix_mode = mode;
      set_config(c);
      got.push_back(create_video());
      touch(got.back());
    }
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"D:\\DCIM\\100MEDIA\\1225_0001.MP4",
                                           "D:\\DCIM\\100MEDIA\\12251830_0002.MP4",
                                           "D:\\DCIM\\100MEDIA\\20261225_0003.MP4"}));
  // This order differs from the order of creation: "12251830_0002" sorts before "1225_0001"
  // because the digit '1' comes before the underscore.
  EXPECT_EQ(card.listing(), (std::vector<std::string>{
                                "DCIM/100MEDIA", "DCIM/100MEDIA/12251830_0002.MP4",
                                "DCIM/100MEDIA/1225_0001.MP4", "DCIM/100MEDIA/20261225_0003.MP4"}));
  EXPECT_EQ(card.fsck(), "");
}

// Segments and small files belong to the object made last, so the order of the requests matters:
// number 1 is opened, gets segments 1 and 2, then the small file of its main file and that of
// segment 2. An unknown kind, 4, is refused.
TEST(DcfNaming, SegmentAndSmallNames) {
  Card card({"DCIM/"});
  std::vector<std::string> got;
  ASSERT_TRUE(card.run([&] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    got.push_back(create_video(0));
    got.push_back(create_video(1));
    got.push_back(create_video(1));
    got.push_back(create_video(2));
    got.push_back(create_video(3));
    int32_t rc = 0;
    create_video(4, &rc);
    got.push_back(std::to_string(rc));
    // A buffer too small for the name: refused, nothing written past it, no number taken.
    char16_t small[12];
    std::fill(std::begin(small), std::end(small), u'#');
    // The array has 12 units and the call is told 10. A write beyond the size given would hit
    // small[10], which still has to be '#' afterwards.
    got.push_back(std::to_string(dmf_create_file(DMF_VR_VIDEO, u"MP4", small, 10, 0)));
    // Expected to be "1": the refused call left an empty string, so nothing stands in front of the
    // result of the comparison.
    got.push_back(narrow(small).substr(0, 12) + std::to_string(small[10] == u'#'));
    // The next object is number 2, which shows that neither the unknown kind nor the short buffer
    // used up a number.
    got.push_back(create_video(0));
  }));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "D:\\DCIM\\100MEDIA\\QOVA0001.MP4", "D:\\DCIM\\100MEDIA\\QO010001.MP4",
                     "D:\\DCIM\\100MEDIA\\QO020001.MP4", "D:\\DCIM\\100MEDIA\\QOVA0001_SMALL.MP4",
                     "D:\\DCIM\\100MEDIA\\QO020001_SMALL.MP4", "-1", "-1", "1",
                     "D:\\DCIM\\100MEDIA\\QOVA0002.MP4"}));
}

// ---- number sets ----

TEST(DcfSets, BitsSearchesAndCounters) {
  Card card({"DCIM/"});
  ASSERT_TRUE(card.run([] {
    dcf_dir_info* s = nullptr;
    // Four digits give 10000 numbers, one bit each, which makes 1250 bytes. Number n is bit n - 1
    // counted from the top of the first byte: 1 sets 0x80 in byte 0, and 9999 is bit 9998, in byte
    // 1249 with the mask 0x80 >> 6 = 0x02.
    ASSERT_EQ(dcfu_create_dir_info(&s, 4), 0);
    EXPECT_EQ(s->bitmap_len, 1250u);
    dcf_set_add_num(s, 1);
    dcf_set_add_num(s, 9999);
    EXPECT_EQ(s->bitmap[0], 0x80);
    EXPECT_EQ(s->bitmap[1249], 0x02);
    // The searches look strictly beyond the number given, so 0 starts a walk upwards and the walk
    // ends with -1. The free searches are the same with the bits read the other way round: after 0
    // comes 2, as 1 is taken.
    EXPECT_EQ(dcf_set_next(s, 0), 1);
    EXPECT_EQ(dcf_set_next(s, 1), 9999);
    EXPECT_EQ(dcf_set_next(s, 9999), -1);
    EXPECT_EQ(dcf_set_prev(s, 9999), 1);
    EXPECT_EQ(dcf_set_prev(s, 1), -1);
    EXPECT_EQ(dcf_set_next_free(s, 0), 2);
    EXPECT_EQ(dcf_set_prev_free(s, 9999), 9998);
    EXPECT_EQ(dcf_set_last(s), 9999);
    s->dirnum = 100;
    // 9999 is the one number left above 9998 and it is taken, so there is no free id; the search
    // does not wrap to the free number 2, which the next call finds from the start.
    EXPECT_EQ(dcf_next_free_id(s, dcf_make_obj_id(100, 9998)), -1) << "never above 9999";
    EXPECT_EQ(dcf_first_free_id(s), static_cast<int32_t>(dcf_make_obj_id(100, 2)));
    EXPECT_EQ(get_last_file_index(s), static_cast<int32_t>(dcf_make_obj_id(100, 9999)));
    // Adding a number the set holds is reported with -1 and not done twice, which keeps a counter
    // tied to the result from going up again.
    EXPECT_EQ(dcf_set_add(s, dcf_make_obj_id(100, 1)), -1);
    dcf_set_remove(s, dcf_make_obj_id(100, 1));
    EXPECT_EQ(dcf_set_test_num(s, 1), 0);
    // The set with its bitmap was allocated by dcfu_create_dir_info and is the caller's to free;
    // the folder set below is a plain local value.
    dcf_dir_info_free(s);

    // One bit for each folder number, beginning with 100 in the top bit of byte 0. Adding 99
    // changes nothing, so the count is 2.
    dcf_dirset ds{};
    dcf_dirset_add(&ds, 100);
    dcf_dirset_add(&ds, 999);
    dcf_dirset_add(&ds, 99);
    EXPECT_EQ(ds.bitmap[0], 0x80);
    EXPECT_EQ(dcf_dirset_test(&ds, 99), 0);
    EXPECT_EQ(dcf_dirset_first(&ds), 100);
    EXPECT_EQ(dcf_dirset_next(&ds, 100), 999);
    EXPECT_EQ(dcf_dirset_prev(&ds, 999), 100);
    EXPECT_EQ(dcf_dirset_last(&ds), 999);
    EXPECT_EQ(dcf_dirset_count(&ds), 2);

    // Adding an id a set holds changes nothing, protected or not.
    ASSERT_EQ(dcf_root_on_d(), 0);
    dcf_root* r = dcf_get_root(DMF_VR_VIDEO);
    ASSERT_NE(r, nullptr);
    const dcf_obj_id id = dcf_make_obj_id(100, 4);
    // The card holds no object, so the counters start at 0 and can be compared with exact values.
    // The first call answers 0 for an id that was new, the next two answer 1 for one already held,
    // and object count, protected count and bytes stay at those of a single addition.
    EXPECT_EQ(dcf_add_obj_to_sets(r, id, 1, 1000, 3), 0);
    EXPECT_EQ(dcf_add_obj_to_sets(r, id, 1, 1000, 3), 1);
    EXPECT_EQ(dcf_add_obj_to_sets(r, id, 1, 1000, 1), 1);
    EXPECT_EQ(r->search->obj_cnt, 1u);
    EXPECT_EQ(r->search->total_size, 1000u);
    EXPECT_EQ(r->search->protected_cnt, 1u);
    EXPECT_EQ(r->obj_count, 1u);
    EXPECT_EQ(r->prot_count, 1u);
    EXPECT_EQ(r->total_size, 1000u);
    // Folder 99 is below the lowest folder number, and the refusal comes before a counter is
    // touched.
    EXPECT_EQ(dcf_add_obj_to_sets(r, dcf_make_obj_id(99, 1), 0, 0, 3), -1);
  }));
}

// For a generated layout, next and previous object walk the card's sorted listing with wrap.
TEST(DcfSets, SteppingFollowsTheSortedListing) {
  // A fixed seed gives the same three layouts on each run, so a failure can be repeated.
  std::mt19937 rng(78);
  for (int layout = 0; layout < 3; ++layout) {
    std::vector<std::string> files;
    // One folder, then three, then four. The single folder tests the wrap inside a folder; the
    // others also need the step from the last number of one folder to the first of the next.
    const int folders = layout == 0 ? 1 : 2 + layout;
    std::set<int> dirs;
    while (static_cast<int>(dirs.size()) < folders) dirs.insert(100 + static_cast<int>(rng() % 12));
    for (int d : dirs) {
      // Numbers are drawn into a set until it has the size wanted, so a number drawn twice does
      // not shorten the folder and the files come out in ascending order.
      std::set<int> nums;
      const int count = 1 + static_cast<int>(rng() % 6);
      while (static_cast<int>(nums.size()) < count) nums.insert(1 + static_cast<int>(rng() % 40));
      // In the last layout the highest folder also holds the largest number there is, which puts
      // the end of the bitmap into the walk and makes it the place where the walk wraps.
      if (layout == 2 && d == *dirs.rbegin()) nums.insert(9999);
      for (int n : nums) {
        char name[40];
        std::snprintf(name, sizeof name, "DCIM/%dMEDIA/QOVA%04d.MP4", d, n);
        files.push_back(name);
      }
    }
    Card card(files);
    // The card's own listing, as object ids in name order.
    std::vector<uint32_t> want;
    // The folders in the listing match the first number of the pattern but not the second, so they
    // are skipped. Since both numbers have a fixed width, the listing's name order is also the
    // order of the ids.
    for (const std::string& p : card.listing()) {
      unsigned d = 0, n = 0;
      if (std::sscanf(p.c_str(), "DCIM/%3uMEDIA/QOVA%4u.MP4", &d, &n) == 2)
        want.push_back(dcf_make_obj_id(d, n));
    }
    card.reboot();
    // Guards the comparison itself: a listing that came out short would otherwise make a walk that
    // misses the same objects look right.
    ASSERT_EQ(want.size(), files.size());
    std::vector<uint32_t> fwd, back;
    int32_t empty = 0;
    ASSERT_TRUE(card.run([&] {
      ASSERT_EQ(dcf_root_on_d(), 0);
      dcf_root* r = dcf_get_root(DMF_VR_VIDEO);
      ASSERT_NE(r, nullptr);
      ASSERT_EQ(r->obj_count, want.size());
      EXPECT_EQ(dcf_set_cur_obj(r, want.front()), static_cast<int32_t>(want.front()));
      EXPECT_EQ(dcf_obj_pos(r, want.front()), 0);
      // The walk takes as many steps as there are objects, one more than needed to reach the last,
      // so its final entry has to be the first object again. The walk back does the same from the
      // largest id.
      uint32_t id = r->smallest_id;
      fwd.push_back(id);
      for (size_t i = 0; i < want.size(); ++i)
        fwd.push_back(id = static_cast<uint32_t>(dcf_next_obj(r, id)));
      EXPECT_EQ(dcf_set_cur_obj(r, want.back()), static_cast<int32_t>(want.back()));
      EXPECT_EQ(dcf_obj_pos(r, want.back()), static_cast<int32_t>(want.size()) - 1);
      id = r->largest_id;
      back.push_back(id);
      for (size_t i = 0; i < want.size(); ++i)
        back.push_back(id = static_cast<uint32_t>(dcf_prev_obj(r, id)));
      dcf_root* image = dcf_get_root(DMF_VR_IMAGE);
      empty = dcf_next_obj(image, dcf_make_obj_id(100, 0));
    }));
    std::vector<uint32_t> wrap_fwd = want, wrap_back(want.rbegin(), want.rend());
    wrap_fwd.push_back(want.front());
    wrap_back.push_back(want.back());
    EXPECT_EQ(fwd, wrap_fwd) << "layout " << layout;
    EXPECT_EQ(back, wrap_back) << "layout " << layout;
    EXPECT_EQ(empty, -1) << "an empty root";
  }
}

// ---- folders ----

TEST(DcfFolders, MadeOnTheCardAndRefusedOverAFile) {
  // 125MEDIA has no closing slash and is therefore a file lying where a folder of that name would
  // go; X.BIN is a file in the middle of a longer path.
  Card card({"DCIM/125MEDIA", "NOTDIR/X.BIN"});
  int32_t made = 0, again = 0, over_file = 0, exists = 0, not_allowed = 0, obj_dir = 0;
  int32_t obj_over_file = 0;
  ASSERT_TRUE(card.run([&] {
    // The path call makes the missing parents too and answers 0 when it made something, 1 when the
    // folder was there. It works before a root exists, and a closing backslash makes no
    // difference.
    made = dcfu_mkdir_path(u"D:\\A\\B\\C");
    again = dcfu_mkdir_path(u"D:\\A\\B\\C\\");
    over_file = dcfu_mkdir_path(u"D:\\NOTDIR\\X.BIN\\Y");
    ASSERT_EQ(dcf_root_on_d(), 0);
    dcf_drive* d = dcf_active_drive();
    dcf_root* r = dcf_get_root(DMF_VR_VIDEO);
    // File number 0 stands for the folder itself. The same request again answers 1, so a caller
    // can tell a new folder from an existing one, and the file on number 125 gives -1 and is not
    // replaced.
    obj_dir = dcfu_create_obj_dir(d, r, dcf_make_obj_id(123, 0));
    exists = dcfu_create_obj_dir(d, r, dcf_make_obj_id(123, 0));
    obj_over_file = dcfu_create_obj_dir(d, r, dcf_make_obj_id(125, 0));
    DCF_CONFIG c = DCF_CONFIG_DEFAULT;
    // Without this flag a missing folder is not made: the answer is -3, different from the -1 for
    // a real failure, and the listing below confirms that 124MEDIA is absent.
    c.flags &= ~DCF_FL_MKDIR;
    set_config(c);
    not_allowed = dcfu_create_obj_dir(d, r, dcf_make_obj_id(124, 0));
  }));
  EXPECT_EQ(made, 0);
  EXPECT_EQ(again, 1);
  EXPECT_EQ(over_file, -1);
  EXPECT_EQ(obj_dir, 0);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(obj_over_file, -1) << "a file where the folder should be";
  EXPECT_EQ(not_allowed, -3);
  EXPECT_NE(card.rig->board().log_tap().find("Input path exists as a file not a directory"),
            std::string::npos);
  const auto all = card.listing("");
  for (const char* p : {"A/B/C", "DCIM/123MEDIA"})
    EXPECT_EQ(std::count(all.begin(), all.end(), p), 1) << p;
  EXPECT_EQ(std::count(all.begin(), all.end(), "DCIM/124MEDIA"), 0);
  EXPECT_EQ(card.fsck(), "");
}

// Five messages go in and three events come out, so two of the pairs of root type and message have
// no event of their own. With type 0xFF the second argument is posted as the event unchanged.
TEST(DcfEvents, PostedByRootType) {
  Card card;
  ASSERT_TRUE(card.run([] {
    mwrig::record_events();
    dcfu_snd_message(0xFF, 0x4006000E);
    dcfu_snd_message(1, 1);
    dcfu_snd_message(0, 4);
    dcfu_snd_message(3, 1);
    dcfu_snd_message(2, 7);
  }));
  EXPECT_EQ(mwrig::events, (std::vector<uint32_t>{0x4006000E, 0x40060008, 0x40060009}));
}

// ---- objects ----

int32_t dcf_cmd(uint32_t word, const std::vector<uintptr_t>& block) {
  // The words read their arguments from a block of address-sized values, in an order each word
  // defines. The vector is held by the caller's expression for the length of the call, so a braced
  // list can be given in place.
  return AMP_dmf_cmd(word, DMF_ID_DCF, U(block.data()));
}

TEST(DcfElements, CompanionsSegmentsAndThePendingRing) {
  Card card({"DCIM/100MEDIA/QOVA0001.MP4=1000", "DCIM/100MEDIA/QOVA0001.THM=10",
             "DCIM/100MEDIA/QOVA0001_SMALL.MP4=50", "DCIM/100MEDIA/QOVA0002.MP4=700",
             "DCIM/100MEDIA/QO010002.MP4=300", "DCIM/100MEDIA/QOVA0003.JPG=200",
             "DCIM/100MEDIA/QOVA0003.THM=5"});
  ASSERT_TRUE(card.run([] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    dcf_drive* d = dcf_active_drive();
    ASSERT_NE(d, nullptr);
    dcf_root* video = d->roots[DMF_VR_VIDEO];
    dcf_root* image = d->roots[DMF_VR_IMAGE];
    // The expected description lists the number of files first and the bytes last. Object 1 counts
    // 1000 bytes: neither its thumbnail of 10 nor its small file of 50 is in the size. Object 2
    // has two files, 700 + 300. The photo does not own the thumbnail that shares its number.
    struct Case {
      dcf_root* root;
      uint32_t num;
      int32_t rc;
      dcf_ele want;
      std::string path;
    };
    const Case cases[] = {
        {video, 1, 0, {1, 1, 0, 0x11, 0, 1000}, "D:\\DCIM\\100MEDIA\\QOVA0001.MP4"},
        {video, 2, 0, {2, 0, 0, 0, 0, 1000}, "D:\\DCIM\\100MEDIA\\QOVA0002.MP4"},
        {image, 3, 0, {1, 0, 0, 0, 0, 200}, "D:\\DCIM\\100MEDIA\\QOVA0003.JPG"},
        {video, 9, -1, {}, ""},
    };
    for (const Case& c : cases) {
      // Filled with nines so that a field the call leaves alone shows up in the comparison of all
      // bytes. That holds for the failing case as well: object 9 does not exist, and its
      // description has to come back zeroed.
      dcf_ele e{9, 9, 9, 9, 9, 9};
      char16_t path[256] = {};
      EXPECT_EQ(get_ele_info(c.root, &e, dcf_make_obj_id(100, c.num), path), c.rc) << c.num;
      EXPECT_EQ(std::memcmp(&e, &c.want, sizeof e), 0)
          << c.num << ": files " << int{e.files} << " size " << e.size;
      if (c.rc == 0) {
        EXPECT_EQ(narrow(path), c.path);
      }
    }
    dcf_ele e{};
    EXPECT_EQ(check_dcf_ele_by_fn(video, u"D:\\DCIM\\100MEDIA\\QOVA0002.MP4", &e), 0);
    EXPECT_EQ(e.files, 2);
    EXPECT_EQ(e.size, 1000u);
    EXPECT_EQ(check_dcf_ele_by_fn(video, u"D:\\DCIM\\100MEDIA\\QOVA0002", &e), -1);
    // The scan counts objects with their segments; companions and small files are no objects.
    EXPECT_EQ(video->obj_count, 2u);
    // 1000 for the first movie and 700 + 300 for the second with its segment, the same sizes the
    // descriptions above gave one by one.
    EXPECT_EQ(video->total_size, 2000u);

    dcf_ring ring{};
    for (uint32_t i = 1; i <= 15; ++i) EXPECT_EQ(dcf_ring_push(&ring, i), 0) << i;
    EXPECT_EQ(dcf_ring_push(&ring, 16), -1) << "full at 15";
    dcf_ring_init(&ring);
    for (uint32_t i : {7u, 8u, 9u}) dcf_ring_push(&ring, i);
    // Only the two ends can be taken out. A number in the middle is refused and stays, so 7 and 8
    // are both still found after the newest, 9, was removed.
    EXPECT_EQ(dcf_ring_remove(&ring, 8), -1) << "neither the oldest nor the newest";
    EXPECT_EQ(dcf_ring_remove(&ring, 9), 0);
    EXPECT_TRUE(dcf_ring_has(&ring, 7) && dcf_ring_has(&ring, 8) && !dcf_ring_has(&ring, 9));

    dcf_pending_node* list = nullptr;
    EXPECT_EQ(dcf_pending_add(&list, 4, 10), 0);
    EXPECT_EQ(dcf_pending_add(&list, 5, 1), 0);
    EXPECT_EQ(dcf_pending_add(&list, 4, 5), 0);
    // Amounts noted under one number add up, 10 + 5 = 15, and asking takes them out of the list:
    // the second question gives 0. The entry of number 5 is untouched by this and is what the
    // release below has to free.
    EXPECT_EQ(check_pending_dcf_ele(&list, 4), 15u);
    EXPECT_EQ(check_pending_dcf_ele(&list, 4), 0u);
    EXPECT_EQ(release_pending_list(&list), 0);
    EXPECT_EQ(list, nullptr);
  }));
  EXPECT_EQ(card.fsck(), "");
}

// The object list: entries keep their fields (names cut to what an entry holds), a removal closes
// the gap in order, a sort orders by key and sets the folder limit. Adding stops at the limit;
// a thumbnail or an entry of kind 7 raises it, and no limit reaches past the block.
TEST(DcfObjList, AddRemoveSortAndTheLimit) {
  Card card;
  ASSERT_TRUE(card.run([] {
    dcf_objlist list{};
    // A list that was not created has no block, and adding to it or freeing it is refused instead
    // of touching memory.
    EXPECT_EQ(dcf_objlist_add(&list, 0, 0, 1, 1, u"A", u".MP4"), -1) << "not created";
    EXPECT_EQ(dcf_objlist_remove(nullptr, 1), -1);
    EXPECT_EQ(dcf_objlist_free(&list), -1);
    ASSERT_EQ(dcf_objlist_create(&list), 0);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.limit, DCF_OBJLIST_FIRST_LIMIT);
    struct Row {
      uint8_t tag, kind;
      uint32_t key, value;
      const char16_t* name;
      const char16_t* ext;
      std::string want_name, want_ext;
    };
    // The keys are out of order on purpose, and the second row is too long for an entry: names
    // keep 16 units, "QOVA0010_TWENTY_", and extensions four, ".JPE". None of the extensions here
    // is the thumbnail's, so the limit must not move.
    const Row rows[] = {
        {1, 2, 30, 300, u"QOVA0030", u".MP4", "QOVA0030", ".MP4"},
        {2, 1, 10, 100, u"QOVA0010_TWENTY_UNITS", u".JPEG", "QOVA0010_TWENTY_", ".JPE"},
        {3, 2, 20, 200, u"QOVA0020", u".MOV", "QOVA0020", ".MOV"},
        {4, 3, 5, 50, u"QOVA0005", u".WAV", "QOVA0005", ".WAV"},
    };
    for (const Row& r : rows)
      EXPECT_EQ(dcf_objlist_add(&list, r.tag, r.kind, r.key, r.value, r.name, r.ext), 0);
    ASSERT_EQ(list.count, 4u);
    EXPECT_EQ(list.limit, DCF_OBJLIST_FIRST_LIMIT) << "no thumbnail yet";
    const auto keys = [&] {
      std::vector<uint32_t> k;
      for (uint32_t i = 0; i < list.count; ++i) k.push_back(list.entries[i].key);
      return k;
    };
    EXPECT_EQ(dcf_objlist_remove(&list, 20), 0);
    EXPECT_EQ(dcf_objlist_remove(&list, 20), -1) << "gone";
    EXPECT_EQ(keys(), (std::vector<uint32_t>{30, 10, 5}));
    // Removing the third of four entries moves the fourth up by one. The slot it left is cleared,
    // so nothing beyond the count looks like an entry.
    EXPECT_EQ(list.entries[3].key, 0u) << "the freed tail is cleared";
    EXPECT_EQ(dcf_objlist_sort(&list), 0);
    EXPECT_EQ(keys(), (std::vector<uint32_t>{5, 10, 30}));
    // Sorting is also where the list passes from its first limit to the configured number of files
    // in a folder.
    EXPECT_EQ(list.limit, G_dcf.cfg.max_file_num);
    for (uint32_t i = 0; i < list.count; ++i) {
      const dcf_objlist_entry& e = list.entries[i];
      // The entries have changed places, so each is matched to its row by the key, which is unique
      // here. Comparing the other fields then shows that the sort moved whole entries and not the
      // keys alone.
      const Row& r = *std::find_if(std::begin(rows), std::end(rows),
                                   [&](const Row& w) { return w.key == e.key; });
      EXPECT_EQ(e.tag, r.tag) << e.key;
      EXPECT_EQ(e.kind, r.kind) << e.key;
      EXPECT_EQ(e.value, r.value) << e.key;
      EXPECT_EQ(narrow(e.name), r.want_name) << e.key;
      EXPECT_EQ(narrow(e.ext), r.want_ext) << e.key;
    }

    // The limit: a thumbnail (of either case) and a kind-7 entry each make room for one more.
    ASSERT_EQ(dcf_objlist_free(&list), 0);
    EXPECT_EQ(list.entries, nullptr);
    ASSERT_EQ(dcf_objlist_create(&list), 0);
    // Fills all but three places. Two thumbnails and one entry of the special kind take those
    // three and raise the limit by one each, so three ordinary entries still fit after them and
    // the next is refused.
    for (uint32_t i = 0; i + 3 < DCF_OBJLIST_FIRST_LIMIT; ++i)
      ASSERT_EQ(dcf_objlist_add(&list, 0, 1, 1000 + i, 0, u"Q", u".MP4"), 0) << i;
    EXPECT_EQ(dcf_objlist_add(&list, 0, 1, 1, 0, u"Q", u".THM"), 0);
    EXPECT_EQ(dcf_objlist_add(&list, 0, 1, 2, 0, u"Q", u".thm"), 0);
    EXPECT_EQ(dcf_objlist_add(&list, 0, DCF_OBJLIST_FREE_KIND, 3, 0, u"Q", u".MP4"), 0);
    EXPECT_EQ(list.limit, DCF_OBJLIST_FIRST_LIMIT + 3);
    for (uint32_t key : {4u, 5u, 6u})
      EXPECT_EQ(dcf_objlist_add(&list, 0, 1, key, 0, u"Q", u".MP4"), 0);
    EXPECT_EQ(dcf_objlist_add(&list, 0, 1, 7, 0, u"Q", u".MP4"), -1) << "at the limit";
    // The limit is tested before a thumbnail raises it, so a thumbnail cannot make its own room in
    // a full list.
    EXPECT_EQ(dcf_objlist_add(&list, 0, 1, 8, 0, u"Q", u".THM"), -1) << "a thumbnail too";
    EXPECT_EQ(list.count, DCF_OBJLIST_FIRST_LIMIT + 3);
    // Count and limit are set by hand to a state in which the limit alone would allow the entry,
    // leaving the size of the block as the one reason to refuse it.
    list.count = DCF_OBJLIST_ENTRIES;
    list.limit = DCF_OBJLIST_ENTRIES + 10;
    EXPECT_EQ(dcf_objlist_add(&list, 0, 1, 9, 0, u"Q", u".MP4"), -1) << "the block is full";
    EXPECT_EQ(dcf_objlist_free(&list), 0);
  }));
}

TEST(DcfScan, HostileTree) {
  const std::string f = "DCIM/100MEDIA/";
  // Names that resemble objects but are not: numbers at the end of very long names, a short-name
  // form with a tilde, letters among the digits, and a file on a folder's name. The real ones are
  // 1, 3 with its segment, the empty 4 and 5 in lower case, together 100 + 150 + 0 + 30 = 280
  // bytes.
  Card card({f + "QOVA0001.MP4=100", f + "QOVA0002" + std::string(57, 'X') + "0002.MP4=100",
             "DCIM/101MEDIA/" + std::string(190, 'Q') + "0006.MP4=100",
             f + "QOVA" + std::string(189, 'X') + "0007.MP4=100", f + "QOVA~1.MP4=1",
             f + "QOVAAB01.MP4=1", f + "qova0005.mp4=30", "DCIM/106MEDIA=5", f + "QOVA0003.MP4=100",
             f + "QOVA0003.THM=3", f + "QO010003.MP4=50", f + "QOVA0004.MP4"},
            {f + "QO010003.MP4"});
  uint32_t objects = 0, prot = 0;
  uint64_t bytes = 0;
  ASSERT_TRUE(card.run([&] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    const dcf_root* v = dcf_get_root(DMF_VR_VIDEO);
    objects = v->obj_count;
    prot = v->prot_count;
    bytes = v->total_size;
  }));
  EXPECT_EQ(objects, 4u) << "1, 3 with its segment, 4 of 0 bytes, 5 in lower case";
  // One read-only file, here the segment of object 3, makes the whole object protected.
  EXPECT_EQ(prot, 1u);
  EXPECT_EQ(bytes, 280u);
  const auto names = card.listing();
  EXPECT_EQ(std::count(names.begin(), names.end(), f + "QOVA0004.MP4"), 1) << "kept";
  // The fixture marked the segment alone; after the scan the main file and the thumbnail are
  // read-only too. The scan brings the files of a partly protected object into line on the card.
  EXPECT_EQ(card.readonly(),
            (std::vector<std::string>{f + "QO010003.MP4", f + "QOVA0003.MP4", f + "QOVA0003.THM"}));
  EXPECT_EQ(card.fsck(), "");
}

TEST(DcfCreate, LoopRecordingReusesNumbersAndPassesProtectedOnes) {
  Card card({"DCIM/"});
  DCF_CONFIG loop = DCF_CONFIG_DEFAULT;
  // Cyclic numbers with three files to a folder, so the fourth recording has to reuse number 1.
  loop.naming_mode = 3;
  loop.max_file_num = 3;
  std::vector<std::string> got;
  ASSERT_TRUE(card.run([&] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    set_config(loop);
    for (int i = 0; i < 3; ++i) {
      got.push_back(create_video());
      touch(got.back());
    }
    touch("D:\\DCIM\\100MEDIA\\QOVA0002.THM");
    // No file is written under this name, so the listing shows the deletion by itself: number 1 is
    // gone, number 2 still has its thumbnail.
    got.push_back(create_video());  // number 1 again, its old file deleted first
  }));
  const std::string f = "DCIM/100MEDIA/";
  EXPECT_EQ(card.listing(), (std::vector<std::string>{"DCIM/100MEDIA", f + "QOVA0002.MP4",
                                                      f + "QOVA0002.THM", f + "QOVA0003.MP4"}));
  card.reboot();
  ASSERT_TRUE(card.run([&] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    // The reboot brings back the default configuration, so the loop settings are sent again. The
    // card holds 2 and 3, the last number is 3, and the next is therefore 1 once more.
    set_config(loop);
    got.push_back(create_video());
    touch(got.back());
    const std::u16string one = u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4";
    // Protects number 1 after it was written. Three requests later the loop comes round to it and
    // passes on to 2. That last request again deletes the old file and none is written, which is
    // why the final listing has 1 and 3.
    EXPECT_EQ(dcf_cmd(0xBC000018, {DMF_VR_VIDEO, U(one.c_str()), 1}), 0);
    got.push_back(create_video());  // 2, with its thumbnail gone
    touch(got.back());
    got.push_back(create_video());
    touch(got.back());
    got.push_back(create_video());  // 1 is protected: 2
    EXPECT_EQ(dcf_get_root(DMF_VR_VIDEO)->prot_count, 1u);
  }));
  // The last 12 characters are the file name, such as "QOVA0001.MP4"; the folder is the same
  // throughout and would only lengthen the expected list.
  for (std::string& g : got) g = g.substr(g.size() - 12);
  EXPECT_EQ(got, (std::vector<std::string>{"QOVA0001.MP4", "QOVA0002.MP4", "QOVA0003.MP4",
                                           "QOVA0001.MP4", "QOVA0001.MP4", "QOVA0002.MP4",
                                           "QOVA0003.MP4", "QOVA0002.MP4"}));
  EXPECT_EQ(card.listing(),
            (std::vector<std::string>{"DCIM/100MEDIA", f + "QOVA0001.MP4", f + "QOVA0003.MP4"}));
  EXPECT_EQ(card.readonly(), std::vector<std::string>{f + "QOVA0001.MP4"});
  EXPECT_EQ(card.fsck(), "");
}

// The segment number has two digits in the name, so 99 is the end. The names are requested without
// writing files, which shows that segments are counted as they are handed out; "x" as the starting
// value makes the empty path a result of the refused call.
TEST(DcfCreate, NinetyNineSegmentsThenRefused) {
  Card card({"DCIM/"});
  std::string last, refused = "x";
  int32_t rc = 0;
  ASSERT_TRUE(card.run([&] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    create_video();
    for (int i = 1; i <= 99; ++i) last = create_video(1);
    refused = create_video(1, &rc);
  }));
  EXPECT_EQ(last, "D:\\DCIM\\100MEDIA\\QO990001.MP4");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(refused, "");
}

TEST(DcfDelete, TrailingSegmentsProtectedObjectsAndWholeObjects) {
  const std::string f = "DCIM/100MEDIA/";
  Card card(
      {f + "QOVA0001.MP4=100", f + "QO010001.MP4=10", f + "QO020001.MP4=10", f + "QO030001.MP4=10",
       f + "QO040001.MP4=10", f + "QO030001_SMALL.MP4=5", f + "QOVA0002.MP4=100",
       f + "QO010002.MP4=10", f + "QOVA0003.MP4=100", f + "QOVA0003.THM=3"},
      {f + "QOVA0002.MP4"});
  ASSERT_TRUE(card.run([] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    const dcf_root* v = dcf_get_root(DMF_VR_VIDEO);
    // Object 1 counts 100 and four segments of 10, object 2 counts 110, object 3 counts 100: 350
    // in all. The small file and the thumbnail are not in it.
    ASSERT_EQ(v->total_size, 350u);
    auto del = [](const char16_t* name) {
      std::u16string p = std::u16string(u"D:\\DCIM\\100MEDIA\\") + name;
      return dcf_cmd(0xBC00001C, {DMF_VR_VIDEO, U(p.c_str())});
    };
    // Deleting segment 3 takes the segments after it too, as a gap would break the numbering: 3
    // and 4 go with the small file of 3, the object stays, and the total drops by 20.
    EXPECT_EQ(del(u"QO030001.MP4"), 0);
    EXPECT_EQ(v->obj_count, 3u);
    EXPECT_EQ(v->total_size, 330u);
    EXPECT_EQ(del(u"QO010002.MP4"), -1) << "a segment of a protected object";
    EXPECT_EQ(del(u"QOVA0002.MP4"), -1);
    EXPECT_EQ(AMP_dmf_cmd(DMF_STATUS, DMF_ID_DCF, 0) & DCF_ST_FAILED, DCF_ST_FAILED);
    const std::u16string two = u"D:\\DCIM\\100MEDIA\\QOVA0002.MP4";
    // This word answers 1 for a protected object when the third value is set, where the plain
    // deletion of the same file above gave -1.
    EXPECT_EQ(dcf_cmd(DMF_DEL_OBJ, {DMF_VR_VIDEO, U(two.c_str()), 1}), 1) << "locked";
    EXPECT_EQ(del(u"QOVA0003.MP4"), 0);
    EXPECT_EQ(v->obj_count, 2u);
    EXPECT_EQ(v->total_size, 230u);
    EXPECT_EQ(del(u"QOVA0007.MP4"), -1) << "no such object";
    // The counters change with the command, while the files are deleted by jobs that run later.
    // Without the wait the power would go before the card matches the counters.
    dly_tsk(500);  // the file jobs run
  }));
  EXPECT_EQ(card.listing(),
            (std::vector<std::string>{"DCIM/100MEDIA", f + "QO010001.MP4", f + "QO010002.MP4",
                                      f + "QO020001.MP4", f + "QOVA0001.MP4", f + "QOVA0002.MP4"}));
  EXPECT_EQ(card.fsck(), "");
}

// Deleting a movie whose number a photo shares leaves the photo an object of every root that
// counts it; in a folder the scan found full, the deletion makes room for the first object the
// limit kept out.
TEST(DcfDelete, TheNumbersOtherClassAndTheObjectsTheFolderLimitKeptOut) {
  const std::string f = "DCIM/100MEDIA/";
  Card card({f + "QOVA0001.MP4=100", f + "QOVA0001.THM=3", f + "QOVA0001.JPG=20",
             f + "QOVA0002.MP4=10", "DCIM/101MEDIA/QOVA0001.MP4=1", "DCIM/101MEDIA/QOVA0002.MP4=2",
             "DCIM/101MEDIA/QOVA0003.MP4=3", "DCIM/101MEDIA/QOVA0004.MP4=4",
             "DCIM/101MEDIA/QOVA0005.MP4=5"});
  DCF_CONFIG three = DCF_CONFIG_DEFAULT;
  three.max_file_num = 3;
  ASSERT_TRUE(card.run([&] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    dcf_wait_idle();
    const dcf_root* all = dcf_get_root(DMF_VR_ALL);
    const dcf_root* photos = dcf_get_root(DMF_VR_IMAGE);
    const dcf_root* v = dcf_get_root(DMF_VR_VIDEO);
    ASSERT_EQ(v->obj_count, 7u);
    // Seven, not eight: the combined root counts folder and file number, and the movie and the
    // photo share one.
    ASSERT_EQ(all->obj_count, 7u) << "the photo shares number 1 of folder 100";
    const std::u16string one = u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4";
    EXPECT_EQ(dcf_cmd(0xBC00001C, {DMF_VR_VIDEO, U(one.c_str())}), 0);
    EXPECT_EQ(v->obj_count, 6u);
    EXPECT_EQ(photos->obj_count, 1u);
    EXPECT_EQ(all->obj_count, 7u) << "number 1 of folder 100 is the photo's now";
    // The folder limit: folder 101 seen full at three objects.
    set_config(three);
    // The limit applies to what a scan takes in, so the card is read again under it. Folder 101
    // has five movies and the scan keeps the first three.
    ASSERT_EQ(AMP_dmf_cmd(DMF_RESCAN, 0, U(u"D:")), 0);
    dcf_wait_idle();
    // Folder counts are indexed from folder 100, so entry 1 is folder 101.
    ASSERT_EQ(v->dir_counts[1], 3u) << "the scan stops at the limit";
    ASSERT_EQ(v->search->dirnum, 101u);
    EXPECT_FALSE(dcf_set_test(v->search, dcf_make_obj_id(101, 4)));
    const uint32_t before = v->obj_count;
    const std::u16string two = u"D:\\DCIM\\101MEDIA\\QOVA0002.MP4";
    EXPECT_EQ(dcf_cmd(0xBC00001C, {DMF_VR_VIDEO, U(two.c_str())}), 0);
    // One object left the folder and the lowest one kept out came in, so the count stays at the
    // limit and the total of the root does not change either. Number 5 waits for the next free
    // place.
    EXPECT_EQ(v->dir_counts[1], 3u) << "number 4 took the place";
    EXPECT_TRUE(dcf_set_test(v->search, dcf_make_obj_id(101, 4)));
    EXPECT_FALSE(dcf_set_test(v->search, dcf_make_obj_id(101, 2)));
    EXPECT_FALSE(dcf_set_test(v->search, dcf_make_obj_id(101, 5)));
    EXPECT_EQ(v->obj_count, before);
    // The next deletion takes number 5 in; once none is left out, the folder stays below.
    const std::u16string three_path = u"D:\\DCIM\\101MEDIA\\QOVA0003.MP4";
    EXPECT_EQ(dcf_cmd(0xBC00001C, {DMF_VR_VIDEO, U(three_path.c_str())}), 0);
    EXPECT_EQ(v->dir_counts[1], 3u);
    EXPECT_TRUE(dcf_set_test(v->search, dcf_make_obj_id(101, 5)));
    const std::u16string five = u"D:\\DCIM\\101MEDIA\\QOVA0005.MP4";
    EXPECT_EQ(dcf_cmd(0xBC00001C, {DMF_VR_VIDEO, U(five.c_str())}), 0);
    // Numbers 1 and 4 remain and nothing is left out any more, so this deletion is the first to
    // lower the count.
    EXPECT_EQ(v->dir_counts[1], 2u);
    set_config(DCF_CONFIG_DEFAULT);
    dly_tsk(500);  // the file jobs run
  }));
  EXPECT_EQ(card.listing(),
            (std::vector<std::string>{"DCIM/100MEDIA", f + "QOVA0001.JPG", f + "QOVA0002.MP4",
                                      "DCIM/101MEDIA", "DCIM/101MEDIA/QOVA0001.MP4",
                                      "DCIM/101MEDIA/QOVA0004.MP4"}));
  EXPECT_EQ(card.fsck(), "");
  // After a reboot the scan counts what the card holds.
  card.reboot();
  ASSERT_TRUE(card.run([&] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    dcf_wait_idle();
    EXPECT_EQ(dcf_get_root(DMF_VR_VIDEO)->obj_count, 3u);
    EXPECT_EQ(dcf_get_root(DMF_VR_ALL)->obj_count, 4u);
  }));
}

// A merge appends the second object's main file and segments, with their small files, to the
// first object as its next segments; its thumbnail goes, its bytes stay counted, and objects whose
// small files differ are not merged.
TEST(DcfMerge, TheSecondObjectBecomesTheNextSegmentsOfTheFirst) {
  const std::string f = "DCIM/100MEDIA/";
  Card card({f + "QOVA0001.MP4=100", f + "QO010001.MP4=10", f + "QOVA0002.MP4=50",
             f + "QOVA0002.THM=3", f + "QO010002.MP4=20", "DCIM/101MEDIA/QOVA0003.MP4=40",
             "DCIM/101MEDIA/QOVA0003_SMALL.MP4=4", "DCIM/101MEDIA/QOVA0004.MP4=30",
             "DCIM/101MEDIA/QOVA0004_SMALL.MP4=3"});
  std::vector<int32_t> got;
  ASSERT_TRUE(card.run([&] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    // The bytes and the object count are taken before the merge, because the check is on the
    // difference: one object fewer, the same number of bytes.
    const dcf_root* v = dcf_get_root(DMF_VR_VIDEO);
    const uint32_t objects = v->obj_count;
    const uint64_t bytes = v->total_size;
    auto merge = [](const char16_t* a, const char16_t* b) {
      const std::u16string x = std::u16string(u"D:\\DCIM\\") + a,
                           y = std::u16string(u"D:\\DCIM\\") + b;
      return dcf_cmd(DMF_MERGE_FILE, {DMF_VR_VIDEO, U(x.c_str()), U(y.c_str())});
    };
    // The second object is named by one of its segments, which stands for the whole object. Object
    // 1 has a segment 1 already, so the main file of object 2 becomes segment 2 and its segment
    // becomes segment 3.
    got.push_back(merge(u"100MEDIA\\QOVA0001.MP4", u"100MEDIA\\QO010002.MP4"));
    got.push_back(static_cast<int32_t>(objects - v->obj_count));
    got.push_back(v->total_size == bytes ? 1 : 0);
    got.push_back(merge(u"100MEDIA\\QOVA0001.MP4", u"101MEDIA\\QOVA0003.MP4"));  // small differs
    // Both have small files, so this pair can be joined. The small file follows its movie:
    // QOVA0004_SMALL.MP4 becomes QO010003_SMALL.MP4.
    got.push_back(merge(u"101MEDIA\\QOVA0003.MP4", u"101MEDIA\\QOVA0004.MP4"));
    got.push_back(merge(u"101MEDIA\\QOVA0003.MP4", u"101MEDIA\\QOVA0009.MP4"));  // no object
  }));
  EXPECT_EQ(got, (std::vector<int32_t>{0, 1, 1, -1, 0, -1}));
  EXPECT_EQ(card.listing(), (std::vector<std::string>{
                                "DCIM/100MEDIA", f + "QO010001.MP4", f + "QO020001.MP4",
                                f + "QO030001.MP4", f + "QOVA0001.MP4", "DCIM/101MEDIA",
                                "DCIM/101MEDIA/QO010003.MP4", "DCIM/101MEDIA/QO010003_SMALL.MP4",
                                "DCIM/101MEDIA/QOVA0003.MP4", "DCIM/101MEDIA/QOVA0003_SMALL.MP4"}));
  EXPECT_EQ(card.fsck(), "");
}

TEST(DcfCopy, CopyAndMoveWithTheirFilesAndRefusedWithoutSpace) {
  const std::string f = "DCIM/100MEDIA/";
  Card card({f + "QOVA0001.MP4=1000", f + "QOVA0001.THM=10", f + "QO010001.MP4=100",
             f + "QOVA0001_SMALL.MP4=20", "DCIM/101MEDIA/", "DCIM/102MEDIA/QOVA0009.MP4=40000000"});
  ASSERT_TRUE(card.run([] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    const dcf_root* v = dcf_get_root(DMF_VR_VIDEO);
    const uint32_t before = v->obj_count;
    const std::u16string src = u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4";
    const std::u16string mid = u"D:\\DCIM\\101MEDIA\\QOVA0005.MP4";
    const std::u16string dst = u"D:\\DCIM\\101MEDIA\\QOVA0007.MP4";
    // The copy adds an object, the move that follows does not: it takes number 5 away and puts
    // number 7 in its place. The wait between them lets the copying job finish, so that the move
    // finds the files it is to move.
    EXPECT_EQ(dcf_cmd(0xBC000022, {DMF_VR_VIDEO, U(src.c_str()), U(mid.c_str())}), 0);
    EXPECT_EQ(v->obj_count, before + 1);
    dly_tsk(500);
    EXPECT_EQ(dcf_cmd(0xBC000023, {DMF_VR_VIDEO, U(mid.c_str()), U(dst.c_str())}), 0);
    EXPECT_EQ(v->obj_count, before + 1);
    dly_tsk(500);
    // 40 MB do not fit the 24 MB left: nothing is accounted and nothing copied.
    const std::u16string big = u"D:\\DCIM\\102MEDIA\\QOVA0009.MP4";
    const std::u16string to = u"D:\\DCIM\\101MEDIA\\QOVA0009.MP4";
    const uint64_t bytes = v->total_size;
    // The space is checked before the counters are touched. Count and bytes are compared with the
    // values taken just before, and the wait below gives a job queued by mistake time to show in
    // the listing.
    EXPECT_EQ(dcf_cmd(0xBC000022, {DMF_VR_VIDEO, U(big.c_str()), U(to.c_str())}), -1);
    EXPECT_EQ(v->obj_count, before + 1);
    EXPECT_EQ(v->total_size, bytes);
    dly_tsk(500);
  }));
  EXPECT_EQ(
      card.listing("DCIM/101MEDIA"),
      (std::vector<std::string>{"DCIM/101MEDIA/QO010007.MP4", "DCIM/101MEDIA/QOVA0007.MP4",
                                "DCIM/101MEDIA/QOVA0007.THM", "DCIM/101MEDIA/QOVA0007_SMALL.MP4"}));
  EXPECT_EQ(card.listing("DCIM/100MEDIA").size(), 4u);
  EXPECT_EQ(card.fsck(), "");
}

TEST(DcfCommands, TableStatusAndSegmentNames) {
  const std::string f = "DCIM/100MEDIA/";
  Card card(
      {f + "QOVA0001.MP4=10", f + "QO010001.MP4=10", f + "QOVA0002.MP4=10", f + "QOVA0002.THM=1"});
  ASSERT_TRUE(card.run([] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    // This word is refused, which sets the failure bit. The first status read reports it and the
    // second finds it cleared.
    EXPECT_EQ(AMP_dmf_cmd(0xBC000037, DMF_ID_DCF, 0), -1);
    EXPECT_EQ(AMP_dmf_cmd(DMF_STATUS, DMF_ID_DCF, 0) & DCF_ST_FAILED, DCF_ST_FAILED);
    EXPECT_EQ(AMP_dmf_cmd(DMF_STATUS, DMF_ID_DCF, 0) & DCF_ST_FAILED, 0);
    for (uint32_t word : {0xBC000025u, 0xBC000062u, 0xBC000091u, 0xBC00000Fu})
      EXPECT_EQ(dcf_cmd(word, {0, 0, 0, 0, 0}), -1) << std::hex << word;
    // 0xBC000080 answers like 0xBC00002A: segment 0 is the path itself, even outside any root.
    const std::u16string one = u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4";
    // The path lies on no drive or root known here. Segment 0 is still answered, since the answer
    // is the path itself and needs no look-up.
    const std::u16string odd = u"Q:\\ELSEWHERE\\CLIP.MP4";
    for (const auto& [path, seg, want] :
         {std::tuple{&one, 0u, std::string("D:\\DCIM\\100MEDIA\\QOVA0001.MP4")},
          std::tuple{&one, 1u, std::string("D:\\DCIM\\100MEDIA\\QO010001.MP4")},
          std::tuple{&one, 2u, std::string()}, std::tuple{&odd, 0u, narrow(odd.c_str())}}) {
      for (uint32_t word : {uint32_t{DMF_GET_SPLIT_FILE}, 0xBC000080u}) {
        // The buffer starts with '#', so an empty output after a refusal was written by the
        // command and is not left over.
        char16_t out[256] = {u'#'};
        const int32_t rc = dcf_cmd(word, {DMF_VR_VIDEO, U(path->c_str()), U(out), 0, seg});
        EXPECT_EQ(rc, want.empty() ? -1 : 0) << std::hex << word << " " << seg;
        EXPECT_EQ(narrow(out), want);
      }
    }
    // Protecting everything and back.
    dcf_root* v = dcf_get_root(DMF_VR_VIDEO);
    // One call protects the whole class. The class number 7 is refused, the 0 takes the protection
    // away again, and the last call sets it once more so that the card can be judged afterwards:
    // the movies and the segment are read-only, the thumbnail is not.
    EXPECT_EQ(dcf_cmd(0xBC000036, {DMF_VR_VIDEO, 1}), 0);
    EXPECT_EQ(v->prot_count, v->obj_count);
    EXPECT_EQ(dcf_cmd(0xBC000036, {7, 1}), -1);
    EXPECT_EQ(dcf_cmd(0xBC000036, {DMF_VR_VIDEO, 0}), 0);
    EXPECT_EQ(v->prot_count, 0u);
    EXPECT_EQ(dcf_cmd(0xBC000036, {DMF_VR_VIDEO, 1}), 0);
  }));
  EXPECT_EQ(card.readonly(),
            (std::vector<std::string>{f + "QO010001.MP4", f + "QOVA0001.MP4", f + "QOVA0002.MP4"}));
  EXPECT_EQ(card.fsck(), "");
}

}  // namespace

namespace {

TEST(DcfRescan, NewestFolderFirstTheRestInTheBackground) {
  // Folder 105 is the newest and empty. Each file's size is its folder's number, so the total
  // tells whether a folder was missed or counted twice: three files from each of 100 to 104 make
  // 1530 bytes.
  std::vector<std::string> files = {"DCIM/105MEDIA/"};
  for (int dir = 100; dir <= 104; ++dir)
    for (int n = 1; n <= 3; ++n)
      files.push_back("DCIM/" + std::to_string(dir) + "MEDIA/QOVA000" + std::to_string(n) +
                      ".MP4=" + std::to_string(dir));
  Card card(files);
  uint32_t search_dir = 0, objects = 0, again = 0;
  uint64_t bytes = 0;
  std::string next;
  ASSERT_TRUE(card.run([&] {
    mwrig::record_events();
    ASSERT_EQ(dcf_root_on_d(), 0);
    const dcf_root* v = dcf_get_root(DMF_VR_VIDEO);
    // Read before waiting for the background: when the rescan returns, the newest folder that
    // holds objects is in place already, which is enough to choose the next name.
    search_dir = v->search->dirnum;
    dcf_wait_idle();
    objects = v->obj_count;
    bytes = v->total_size;
    // A second rescan while the first one's background scan may still run counts nothing twice.
    ASSERT_EQ(AMP_dmf_cmd(DMF_RESCAN, 0, U(u"D:")), 0);
    // Sent without waiting for the one above. The objects are counted again from nothing, and the
    // total has to be 15 and not a multiple or a part of it.
    ASSERT_EQ(AMP_dmf_cmd(DMF_RESCAN, 0, U(u"D:")), 0);
    dcf_wait_idle();
    again = v->obj_count;
    next = create_video();
  }));
  EXPECT_EQ(search_dir, 104u) << "105 is empty";
  EXPECT_EQ(objects, 15u);
  EXPECT_EQ(bytes, 3u * (100 + 101 + 102 + 103 + 104));
  EXPECT_EQ(again, 15u);
  EXPECT_EQ(next, "D:\\DCIM\\104MEDIA\\QOVA0004.MP4");
  const auto& ev = mwrig::events;
  const auto d = std::find(ev.begin(), ev.end(), 0x4006000Du);
  const auto e = std::find(ev.begin(), ev.end(), 0x4006000Eu);
  // The first rescan's events stand first in the record, so the first "ready" must come before the
  // first end of a background scan. Three rescans ran, one of them in dcf_root_on_d, and each
  // posts one "ready".
  EXPECT_TRUE(d != ev.end() && e != ev.end() && d < e) << "ready first, the background after";
  EXPECT_EQ(mwrig::count_event(0x4006000D), 3u);
  EXPECT_EQ(card.fsck(), "");
}

}  // namespace
namespace {

// Power fails after each card write of `operation` on the card `made` holds; after the next
// boot `wrong(cut, img, rig)` judges the card (the rig booted on it) and says whether it is wrong.
void sweep_card(Card& made, const std::function<void()>& operation,
                const std::function<bool(int64_t, const std::string&,
                                         std::unique_ptr<mwrig::Rig>&)>& wrong_after) {
  // The fixture's board lets go of the card and is dropped first, as the image is now the master
  // from which the sweep makes its working copy, cut.img.
  made.rig->unmount();
  made.rig.reset();
  hosttest::TempDir dir;
  const std::string img = dir.file("cut.img");
  std::unique_ptr<mwrig::Rig> rig;
  CardSpec spec;
  spec.image = img;
  spec.speed = "instant";
  // The medium is given this flag and the rig, and the three steps below share the rig, so all of
  // them are locals here that outlive the sweep.
  bool lost = false;
  const powercut::Medium medium = mwrig::card_medium(rig, made.img, img, lost);
  int wrong = 0;
  // One round has three steps: a fresh board on the working image, the operation on a task, and
  // the judgement after the next boot. The result of on_task is ignored because with the power
  // failing the operation is not expected to finish. The judge gets the rig itself, since it has
  // to drop it before host tools read the image.
  const powercut::Run run{[&] {
                            rig.reset();
                            rig = std::make_unique<mwrig::Rig>(spec);
                          },
                          [&] { rig->on_task(operation); },
                          [&](int64_t cut) { wrong += wrong_after(cut, img, rig) ? 1 : 0; }};
  mwrig::expect_sweep(medium, run, 400, wrong);
}

// Power fails after each card write of `operation` on the card of `files`; after the next boot
// the volume holds no damage and a rescan counts exactly the objects whose main file is there.
void sweep_objects(const std::vector<std::string>& files, const std::function<void()>& operation) {
  Card made(files);
  sweep_card(made, operation,
             [](int64_t cut, const std::string& img, std::unique_ptr<mwrig::Rig>& rig) {
               uint32_t objects = 0;
               rig->on_task([&] {
                 ASSERT_EQ(dcf_root_on_d(), 0);
                 // The older folders are counted in the background, and the number is compared
                 // with the whole card, so the scan has to be over.
                 dcf_wait_idle();
                 objects = dcf_get_root(DMF_VR_VIDEO)->obj_count;
               });
               rig->unmount();
               rig.reset();
               const std::string f = mwrig::fsck(img);
               const std::string out = hosttest::run("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " +
                                                     mwrig::volume(img) + " ::DCIM")
                                           .out;
               // Matches main files alone: segments start with QO and two digits, small files have
               // "_SMALL" before the dot, thumbnails another extension. The count of matches is
               // the number of objects a scan should find, empty files included.
               static const hosttest::regex main_file("QOVA[0-9]{4}\\.MP4");
               const auto whole = static_cast<uint32_t>(
                   std::distance(hosttest::sregex_iterator(out.begin(), out.end(), main_file),
                                 hosttest::sregex_iterator()));
               if (!mwrig::damaged(f) && objects == whole) return false;
               ADD_FAILURE() << "cut after write " << cut << ": " << objects << " objects of "
                             << whole << "\n"
                             << f;
               return true;
             });
}

// The name is chosen, the file written with 5000 bytes and closed, with one object on the card
// beforehand. A cut may lose the new recording, but the old object and the volume have to survive
// at each point.
TEST(DcfPowerCut, ObjectCreation) {
  sweep_objects({"DCIM/100MEDIA/QOVA0001.MP4=3000"}, [] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    const std::string path = create_video();
    std::u16string w(path.begin(), path.end());
    FF_FILE* f = ff_fopen(W(w.c_str()), W(u"w"));
    ASSERT_NE(f, nullptr);
    const auto data = mwrig::random_bytes(5000, 3);
    ff_fwrite(data.data(), 1, data.size(), f);
    ff_fclose(f);
  });
}

// The object has two segments and a thumbnail, so its deletion is several card writes. The wait at
// the end belongs to the operation: the file jobs have to run inside the sweep, or their writes
// would not be among those cut.
TEST(DcfPowerCut, DeletingAnObjectWithSegments) {
  const std::string f = "DCIM/100MEDIA/";
  sweep_objects({f + "QOVA0001.MP4=3000", f + "QO010001.MP4=2000", f + "QO020001.MP4=2000",
                 f + "QOVA0001.THM=100", f + "QOVA0002.MP4=1000"},
                [] {
                  ASSERT_EQ(dcf_root_on_d(), 0);
                  const std::u16string p = u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4";
                  dcf_cmd(0xBC00001C, {DMF_VR_VIDEO, U(p.c_str())});
                  dly_tsk(500);
                });
}

}  // namespace

namespace {

// A copy onto an existing object replaces it in the counters; one whose existing object cannot
// be read changes no counter at all.
TEST(DcfCopy, AccountedOnlyWhenWhole) {
  const std::string f = "DCIM/100MEDIA/";
  Card card({f + "QOVA0001.MP4=100", f + "QOVA0002.MP4=300"});
  ASSERT_TRUE(card.run([] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    const dcf_root* v = dcf_get_root(DMF_VR_VIDEO);
    const int32_t c = G_dcf.act_drive;
    const char16_t* one = u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4";
    const dcf_obj_id id1 = dcf_make_obj_id(100, 1), id2 = dcf_make_obj_id(100, 2);
    // Copies object 2 over object 1. The answer 1 reports the replacement: there are still two
    // objects, and the 100 bytes of the old one are replaced by 300, so the total is 300 + 300.
    EXPECT_EQ(copy_dcf_ele(DMF_VR_VIDEO, c, c, id2, id1, one), 1);
    EXPECT_EQ(v->obj_count, 2u);
    EXPECT_EQ(v->total_size, 600u);
    // Takes the file away behind the module's back. Object 1 is still in the sets but cannot be
    // read, so how many bytes the replacement should take off is unknown, and the copy stops
    // before a counter changes.
    ASSERT_EQ(ff_remove(W(one)), 0);
    EXPECT_EQ(copy_dcf_ele(DMF_VR_VIDEO, c, c, id2, id1, one), -1);
    EXPECT_EQ(v->obj_count, 2u);
    EXPECT_EQ(v->total_size, 600u);
    EXPECT_EQ(v->search->obj_cnt, 2u);
  }));
  EXPECT_EQ(card.fsck(), "");
}

}  // namespace

namespace {

// The card goes away while the refresh task reads the older folders: the scan ends, the task is
// free again and posts its end, and nothing waits for ever.
TEST(DcfRescan, CardPulledMidScanEndsTheBackground) {
  std::vector<std::string> files;
  for (int dir = 100; dir < 120; ++dir)
    for (int n = 1; n <= 20; ++n)
      files.push_back("DCIM/" + std::to_string(dir) + "MEDIA/QOVA" + std::to_string(1000 + n) +
                      ".MP4=10");
  Card card(files);
  // The card is given a real speed here. On an instant one the background scan would be over
  // before the card could be pulled.
  card.reboot("class10");
  uint32_t first = 0;
  ASSERT_TRUE(card.run([&] {
    mwrig::record_events();
    ASSERT_EQ(dcf_root_on_d(), 0);
    // Taken when the rescan returns: at least the 20 objects of the newest folder are counted, but
    // not yet the full 400.
    first = dcf_get_root(DMF_VR_VIDEO)->obj_count;
  }));
  EXPECT_TRUE(first >= 20u && first < 400u) << first << ": the newest folder, then some more";
  card.rig->board().sd.eject(0);
  // Lets five seconds of board time pass without a card, enough for the task to notice the errors
  // and end by itself.
  card.rig->board().run_for(5 * sim::NS_PER_S);
  uint32_t objects = 0;
  bool busy = true;
  ASSERT_TRUE(card.run([&] {
    busy = G_dcf.busy != 0;
    objects = G_dcf.roots[2].obj_count;
  }));
  EXPECT_FALSE(busy);
  EXPECT_LT(objects, 400u) << "stopped with the card";
  // A scan that was cut short posts its end once, like a complete one, so whoever waits for it is
  // released.
  EXPECT_EQ(mwrig::count_event(0x4006000E), 1u);
}

}  // namespace

namespace {

// The card mixes movies and a photo in folder 100 so that deleting the class has something to
// leave behind, and folder 101 holds movies alone so that it becomes empty.
TEST(DcfObjects, RegisterAnEditorsFileAndDeleteAWholeClass) {
  const std::string f = "DCIM/100MEDIA/";
  Card card({f + "QOVA0001.MP4=10", f + "QOVA0001.THM=1", f + "QOVA0002.JPG=20",
             "DCIM/101MEDIA/QOVA0001.MP4=30"});
  ASSERT_TRUE(card.run([] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    dcf_wait_idle();
    const dcf_root* v = dcf_get_root(DMF_VR_VIDEO);
    ASSERT_EQ(v->obj_count, 2u);
    // The editor's file in the search set's folder becomes an object.
    touch("D:\\DCIM\\101MEDIA\\QOVA0005.MP4");
    const std::u16string made = u"D:\\DCIM\\101MEDIA\\QOVA0005.MP4";
    const int32_t gid = dcf_cmd(DMF_ADD_OBJ, {DMF_VR_VIDEO, U(made.c_str())});
    // The answer is a global id: the root's index in the top five bits and the folder and file
    // number in the lower 27. The mask drops the 0x40000000 of an ordinary object id; 999 << 17
    // still fits below bit 27, so the two parts do not overlap.
    EXPECT_EQ(static_cast<uint32_t>(gid), (v->index << 27) | (dcf_make_obj_id(101, 5) & 0x7FFFFFF));
    EXPECT_EQ(v->obj_count, 3u);
    EXPECT_EQ(dcf_cmd(DMF_DEL_ALL_OBJECT, {DMF_VR_VIDEO, 0}), 0);
    EXPECT_EQ(v->obj_count, 0u);
    EXPECT_EQ(v->total_size, 0u);
    EXPECT_EQ(dcf_get_root(DMF_VR_IMAGE)->obj_count, 1u) << "photos stay";
    dly_tsk(200);  // the folder job runs
  }));
  // Folders left empty go (the default configuration removes empty folders).
  EXPECT_EQ(card.listing(),
            (std::vector<std::string>{"DCIM/100MEDIA", "DCIM/100MEDIA/QOVA0002.JPG"}));
  EXPECT_EQ(card.fsck(), "");
}

}  // namespace

namespace {

// The values are read into the module's state, one is written back unchanged, and the other call
// passes a negative number. Reading again afterwards shows that both are what they were.
TEST(DcfVolume, CacheConfigurationKeptAndSet) {
  Card card({"DCIM/"});
  ASSERT_TRUE(card.run([] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    ASSERT_EQ(dcf_get_volcfg(), 0);
    const int32_t fat = G_dcf.fat_size, data = G_dcf.data_size;
    EXPECT_EQ(dcf_set_volcfg(1, fat), 0);
    EXPECT_EQ(dcf_set_volcfg(2, -5), 0) << "a negative value is not set";
    ASSERT_EQ(dcf_get_volcfg(), 0);
    EXPECT_EQ(G_dcf.fat_size, fat);
    EXPECT_EQ(G_dcf.data_size, data);
  }));
  EXPECT_EQ(card.fsck(), "");
}

}  // namespace

// ---- browsing, facts and companions ----

namespace {

const std::string M = "DCIM/100MEDIA/", N = "DCIM/103MEDIA/";
// Four movies and a photo. Object 2 has the three companions, object 5 a segment, folder 101 no
// movie, and the numbers have gaps, so a step has to search and cannot add one. M and N are
// defined above it because the list is built from them when the program starts.
const std::vector<std::string> BROWSE_CARD = {
    M + "QOVA0002.MP4=100",          M + "QOVA0002.THM=1",   M + "QOVA0002.IFO=1",
    M + "QOVA0002_SMALL.MP4=10",     M + "QOVA0005.MP4=200", M + "QO010005.MP4=300",
    "DCIM/101MEDIA/QOVA0001.JPG=50", N + "QOVA0007.MP4=400", N + "QOVA0009.MP4=500"};

// Turns a fixture path into the firmware's form: "DCIM/103MEDIA/QOVA0007.MP4" becomes
// "D:\DCIM\103MEDIA\QOVA0007.MP4".
std::u16string wide(const std::string& s) {
  std::u16string w;
  for (char c : s) w.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return u"D:\\" + w;
}

// A browse word's result and output.
std::pair<int32_t, std::string> step_file(uint32_t word, uint32_t vrtype, uint32_t size = 256) {
  // The marker in the first unit makes sure that an empty path in the result was written by the
  // command. The size is passed separately from the real 256 units, so a short buffer can be
  // claimed without a write going past the array.
  char16_t out[256] = {u'#'};
  const int32_t rc = dcf_cmd(word, {vrtype, U(out), size});
  return {rc, narrow(out)};
}

TEST(DcfBrowse, StepsThroughTheObjectsInListingOrderWithWrap) {
  Card card(BROWSE_CARD, {N + "QOVA0007.MP4"});
  // The movies' main files in the card's own order, as the firmware writes paths.
  std::vector<std::string> movies;
  for (const std::string& p : card.listing())
    if (hosttest::regex_match(p, hosttest::regex("DCIM/[0-9]{3}MEDIA/QOVA[0-9]{4}\\.MP4")))
      movies.push_back(narrow(wide(p).c_str()));
  card.reboot();
  ASSERT_EQ(movies.size(), 4u);
  std::vector<std::pair<int32_t, std::string>> fwd, back, all;
  ASSERT_TRUE(card.run([&] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    fwd.push_back(step_file(DMF_GET_FIRST_FILE, DMF_VR_VIDEO));
    // One step more than needed to reach the last movie, so the fifth entry is the first one
    // again. The walk back likewise ends where it started, which makes the last movie the current
    // one for the check below.
    for (int i = 0; i < 4; ++i) fwd.push_back(step_file(DMF_GET_NEXT_FILE, DMF_VR_VIDEO));
    back.push_back(step_file(DMF_GET_LAST_FILE, DMF_VR_VIDEO));
    for (int i = 0; i < 4; ++i) back.push_back(step_file(DMF_GET_PREV_FILE, DMF_VR_VIDEO));
    EXPECT_EQ(step_file(DMF_GET_CUR_FILE, DMF_VR_VIDEO).second, movies.back());

    // Facts: the protected current object from the cache, another one from the card.
    const std::u16string p7 = wide(N + "QOVA0007.MP4"), p5 = wide(M + "QOVA0005.MP4");
    const std::u16string p2 = wide(M + "QOVA0002.MP4");
    EXPECT_EQ(dcf_cmd(DMF_SET_CUR_FILE, {DMF_VR_VIDEO, U(p7.c_str())}), 0);
    // The result of a step is the number of files the object consists of: 1 here, and 2 for object
    // 5 with its segment. The object being protected does not change it.
    EXPECT_EQ(step_file(DMF_GET_CUR_FILE, DMF_VR_VIDEO), std::pair(1, narrow(p7.c_str())));
    uint32_t mode = 9, size = 9;
    EXPECT_EQ(dcf_cmd(DMF_GET_FILE_MODE, {DMF_VR_VIDEO, U(p7.c_str()), U(&mode)}), 0);
    EXPECT_EQ(dcf_cmd(DMF_GET_FILE_SIZE, {DMF_VR_VIDEO, U(p7.c_str()), U(&size)}), 0);
    EXPECT_EQ(std::pair(mode, size), std::pair(1u, 400u));
    EXPECT_EQ(dcf_cmd(DMF_GET_FILE_MODE, {DMF_VR_VIDEO, U(p5.c_str()), U(&mode)}), 0);
    EXPECT_EQ(dcf_cmd(DMF_GET_FILE_SIZE, {DMF_VR_VIDEO, U(p5.c_str()), U(&size)}), 0);
    EXPECT_EQ(std::pair(mode, size), std::pair(0u, 500u)) << "the segment's bytes count";
    // Positions count from 0 in listing order through the movies, so 7, after 2 and 5, is at 2.
    EXPECT_EQ(dcf_cmd(DMF_GET_FILE_POS, {DMF_VR_VIDEO, U(p7.c_str())}), 2);
    EXPECT_EQ(dcf_cmd(DMF_GET_FILE_POS, {DMF_VR_VIDEO, U(u"D:\\DCIM\\X.MP4")}), -1);
    for (const auto& [word, path, want] :
         {std::tuple{DMF_IS_FIRST_FILE, &p2, 1}, std::tuple{DMF_IS_FIRST_FILE, &p5, 0},
          std::tuple{DMF_IS_LAST_FILE, &p7, 0}, std::tuple{DMF_IS_LAST_FILE, &p2, 0}})
      EXPECT_EQ(dcf_cmd(word, {DMF_VR_VIDEO, U(path->c_str())}), want) << narrow(path->c_str());
    EXPECT_EQ(dcf_cmd(DMF_IS_LAST_FILE, {DMF_VR_VIDEO, U(u"D:\\DCIM\\100MEDIA\\A.MP4")}), -1);
    // Asked of a root without objects, the question has the answer 0 and not an error; an error is
    // for a path that names no object.
    EXPECT_EQ(dcf_cmd(DMF_IS_FIRST_FILE, {DMF_VR_SOUND, U(p2.c_str())}), 0) << "an empty root";
    EXPECT_EQ(dcf_cmd(DMF_SET_CUR_FILE, {DMF_VR_VIDEO, U(u"D:\\DCIM\\100MEDIA\\X.MP4")}), -1);
    EXPECT_EQ(dcf_cmd(DMF_SET_CUR_FILE, {7, U(p2.c_str())}), -1);

    // By position: the second movie; past the last none, the current object kept.
    char16_t out[256] = {u'#'};
    // The second movie is at position 1, and the answer 2 is its number of files. The object
    // becomes the current one, also in the combined root. Position 4 is one past the last: the
    // output is emptied and the current object stays.
    EXPECT_EQ(dcf_get_file_at_pos(DMF_VR_VIDEO, 1, out, 256), 2);
    EXPECT_EQ(narrow(out), narrow(p5.c_str()));
    EXPECT_EQ(dcf_get_root(DMF_VR_ALL)->cur_id, dcf_make_obj_id(100, 5)) << "the combined root";
    EXPECT_EQ(dcf_get_file_at_pos(DMF_VR_VIDEO, 4, out, 256), -1);
    EXPECT_EQ(narrow(out), "");
    EXPECT_EQ(dcf_get_root(DMF_VR_VIDEO)->cur_id, dcf_make_obj_id(100, 5));

    // Counts and totals.
    EXPECT_EQ(AMP_dmf_cmd(DMF_GET_TOTAL_FNUM, DMF_ID_DCF, DMF_VR_VIDEO), 4);
    EXPECT_EQ(AMP_dmf_cmd(DMF_GET_TOTAL_FNUM, DMF_ID_DCF, DMF_VR_ALL), 5);
    uint64_t total = 0;
    EXPECT_EQ(dcf_cmd(DMF_GET_TOTAL_FSIZE, {DMF_VR_VIDEO, U(&total)}), 0);
    // 100 + 500 + 400 + 500, with the segment's 300 bytes in object 5. The thumbnail, the .IFO and
    // the small file are not counted.
    EXPECT_EQ(total, 1500u);
    uint32_t any = 9;
    // One protected object in the class is enough for a 1; the read-only movie in folder 103
    // provides it. The image class has none.
    EXPECT_EQ(dcf_cmd(DMF_GET_TOTAL_FMODE, {DMF_VR_VIDEO, U(&any)}), 0);
    EXPECT_EQ(any, 1u);
    EXPECT_EQ(dcf_cmd(DMF_GET_TOTAL_FMODE, {DMF_VR_IMAGE, U(&any)}), 0);
    EXPECT_EQ(any, 0u);

    // The combined root carries its class roots along; an empty root or a short buffer fail with
    // an empty output.
    all.push_back(step_file(DMF_GET_FIRST_FILE, DMF_VR_ALL));
    // The combined root steps from the movies into folder 101 and reaches the photo, and the image
    // root's current object moves with it.
    for (int i = 0; i < 2; ++i) all.push_back(step_file(DMF_GET_NEXT_FILE, DMF_VR_ALL));
    EXPECT_EQ(dcf_get_root(DMF_VR_IMAGE)->cur_id, dcf_make_obj_id(101, 1));
    all.push_back(step_file(DMF_GET_NEXT_FILE, DMF_VR_SOUND));
    // The next file's path has 30 units and does not fit 20. The step fails as a whole: the
    // current object is still the photo, which the following line reads back.
    all.push_back(step_file(DMF_GET_NEXT_FILE, DMF_VR_ALL, 20));
    EXPECT_EQ(step_file(DMF_GET_CUR_FILE, DMF_VR_ALL).second, "D:\\DCIM\\101MEDIA\\QOVA0001.JPG");
    // Setting the current file in the combined root moves the class root of its extension; in
    // a class root it moves the combined root.
    EXPECT_EQ(dcf_cmd(DMF_SET_CUR_FILE, {DMF_VR_ALL, U(p5.c_str())}), 0);
    EXPECT_EQ(dcf_get_root(DMF_VR_VIDEO)->cur_id, dcf_make_obj_id(100, 5));
    EXPECT_EQ(dcf_cmd(DMF_SET_CUR_FILE, {DMF_VR_VIDEO, U(p7.c_str())}), 0);
    EXPECT_EQ(dcf_get_root(DMF_VR_ALL)->cur_id, dcf_make_obj_id(103, 7));
    EXPECT_EQ(step_file(DMF_GET_NEXT_FILE, DMF_VR_ALL).second, movies.back());
  }));
  std::vector<std::pair<int32_t, std::string>> want_fwd, want_back;
  auto segs = [](const std::string& p) { return p.find("QOVA0005") != std::string::npos ? 2 : 1; };
  for (size_t i = 0; i <= movies.size(); ++i) {
    const std::string& f = movies[i % movies.size()];
    // With four movies the index runs 3, 2, 1, 0 and 3 again, for i from 0 to 4: the walk back
    // from the last movie with its wrap.
    const std::string& b = movies[(2 * movies.size() - 1 - i) % movies.size()];
    want_fwd.emplace_back(segs(f), f);
    want_back.emplace_back(segs(b), b);
  }
  EXPECT_EQ(fwd, want_fwd);
  EXPECT_EQ(back, want_back);
  EXPECT_EQ(all, (std::vector<std::pair<int32_t, std::string>>{
                     {1, narrow(wide(M + "QOVA0002.MP4").c_str())},
                     {2, narrow(wide(M + "QOVA0005.MP4").c_str())},
                     {1, "D:\\DCIM\\101MEDIA\\QOVA0001.JPG"},
                     {-1, ""},
                     {-1, ""}}));
  EXPECT_EQ(card.fsck(), "");
}

TEST(DcfBrowse, CompanionsSegmentsFoldersAndSettledSizes) {
  Card card(BROWSE_CARD);
  std::vector<std::string> folders;
  for (const std::string& p : card.listing())
    if (hosttest::regex_match(p, hosttest::regex("DCIM/[0-9]{3}MEDIA"))) folders.push_back(p);
  card.reboot();
  std::vector<std::string> walked;
  std::string made;
  ASSERT_TRUE(card.run([&] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    const std::u16string p2 = wide(M + "QOVA0002.MP4"), p5 = wide(M + "QOVA0005.MP4");
    const std::u16string seg = wide(M + "QO010005.MP4"), small = wide(M + "QOVA0002_SMALL.MP4");
    const std::u16string jpg = u"D:\\DCIM\\101MEDIA\\QOVA0001.JPG";
    struct Cor {
      uint32_t word, kind;
      const std::u16string* path;
      int32_t rc;
      std::string out;
    };
    const std::string d = "D:\\DCIM\\100MEDIA\\";
    // The GET word only builds the name, so object 5 gets a thumbnail path although it has none.
    // The CHECK word looks at the card and answers 1, or 0 with an empty path. A segment or a
    // photo has no companion of its own, and an unknown kind is refused by both.
    const Cor cors[] = {
        {DMF_GET_COR_FILE, DCF_COR_IFO, &p2, 0, d + "QOVA0002.IFO"},
        {DMF_GET_COR_FILE, DCF_COR_THM, &p5, 0, d + "QOVA0005.THM"},
        {DMF_GET_COR_FILE, 3, &p2, -1, ""},
        {DMF_GET_COR_FILE, DCF_COR_THM, &seg, -1, ""},
        {DMF_GET_COR_FILE, DCF_COR_THM, &jpg, -1, ""},
        {DMF_CHECK_COR_FILE, DCF_COR_IFO, &p2, 1, d + "QOVA0002.IFO"},
        {DMF_CHECK_COR_FILE, DCF_COR_THM, &p5, 0, ""},
        {DMF_CHECK_COR_FILE, DCF_COR_SMALL, &p2, 1, d + "QOVA0002_SMALL.MP4"},
        {DMF_CHECK_COR_FILE, DCF_COR_SMALL, &p5, 0, ""},
        {DMF_CHECK_COR_FILE, 7, &p5, -1, ""},
    };
    for (const Cor& c : cors) {
      char16_t out[256] = {u'#'};
      EXPECT_EQ(dcf_cmd(c.word, {c.kind, U(out), 0, U(c.path->c_str())}), c.rc)
          << std::hex << c.word << " " << c.kind << " " << narrow(c.path->c_str());
      EXPECT_EQ(narrow(out), c.out);
    }
    EXPECT_EQ(dcf_cmd(DMF_GET_COR_FILE, {DCF_COR_IFO, 0, 0, U(p2.c_str())}), -1);
    char16_t none[8] = {};
    EXPECT_EQ(dcf_cmd(DMF_GET_COR_FILE, {DCF_COR_IFO, U(none), 0, U(u"D:\\DCIM")}), -1);

    // Segment counts: a main file, a segment file (none of its own), a small file, a name under
    // no root, and a photo asked for as a movie.
    for (const auto& [word, vr, path, want] :
         {std::tuple{DMF_GET_SEGMENT_NUM, DMF_VR_VIDEO, p5.c_str(), 2},
          std::tuple{DMF_GET_SEGMENT_NUM, DMF_VR_VIDEO, p2.c_str(), 1},
          std::tuple{DMF_GET_SEGMENT_NUM, DMF_VR_VIDEO, seg.c_str(), 0},
          std::tuple{DMF_GET_SEGMENT_NUM, DMF_VR_VIDEO, small.c_str(), 1},
          std::tuple{DMF_GET_SEGMENT_NUM, DMF_VR_VIDEO, u"Q:\\CLIPS\\QOVA0005.MP4", 0},
          std::tuple{DMF_GET_MOVIE_SEGMENT_NUM, DMF_VR_VIDEO, p5.c_str(), 2},
          std::tuple{DMF_GET_MOVIE_SEGMENT_NUM, DMF_VR_IMAGE, jpg.c_str(), 1}})
      EXPECT_EQ(dcf_cmd(word, {vr, U(path)}), want) << narrow(path);
    uint32_t fd = 0, dd = 0, pl = 0;
    EXPECT_EQ(dcf_cmd(DMF_GET_DIGITS, {DMF_VR_VIDEO, U(&fd), U(&dd), U(&pl)}), 0);
    EXPECT_EQ(std::tuple(fd, dd, pl), std::tuple(4u, 3u, 4u));
    EXPECT_EQ(static_cast<uint32_t>(dcf_cmd(DMF_FN_TO_ID, {DMF_VR_VIDEO, U(p5.c_str())})),
              dcf_make_obj_id(100, 5));

    // Folders: the walk from the first, back, the last, the browse position set and forgotten.
    char16_t out[256] = {};
    // Puts the result and the path into one string. The result is the number of the class's
    // objects in the folder; a refusal with an empty path reads "-1 ", which is also what ends the
    // walk below, because folders do not wrap as files do.
    auto dir = [&](uint32_t word) {
      out[0] = u'#';
      const int32_t rc = dcf_cmd(word, {DMF_VR_VIDEO, U(out), 256});
      return std::to_string(rc) + " " + narrow(out);
    };
    for (std::string got = dir(DMF_GET_FIRST_DIR); got != "-1 "; got = dir(DMF_GET_NEXT_DIR))
      walked.push_back(got);
    // The step past the end failed without moving the position, which is still at 103, so the
    // folder before it is 101. It is on the list with 0 movies, since it holds a photo alone.
    EXPECT_EQ(dir(DMF_GET_PREV_DIR), "0 D:\\DCIM\\101MEDIA");
    EXPECT_EQ(dir(DMF_GET_LAST_DIR), "2 D:\\DCIM\\103MEDIA");
    // Setting the position accepts a closing backslash, and a folder that is not on the card is
    // refused. With 101 then taken out, the step from 100 goes straight to 103.
    EXPECT_EQ(dcf_cmd(DMF_SET_BROWSE_DIR, {DMF_VR_VIDEO, U(u"D:\\DCIM\\100MEDIA\\")}), 0);
    EXPECT_EQ(dir(DMF_GET_BROWSE_DIR), "2 D:\\DCIM\\100MEDIA");
    EXPECT_EQ(dcf_cmd(DMF_SET_BROWSE_DIR, {DMF_VR_VIDEO, U(u"D:\\DCIM\\102MEDIA")}), -1);
    EXPECT_EQ(AMP_dmf_cmd(DMF_GET_DIR_COUNT, DMF_ID_DCF, DMF_VR_VIDEO), 3);
    EXPECT_EQ(dcf_cmd(DMF_DEL_DIR, {DMF_VR_VIDEO, U(u"D:\\DCIM\\101MEDIA")}), 0);
    EXPECT_EQ(AMP_dmf_cmd(DMF_GET_DIR_COUNT, DMF_ID_DCF, DMF_VR_VIDEO), 2);
    EXPECT_EQ(dir(DMF_GET_NEXT_DIR), "2 D:\\DCIM\\103MEDIA");

    // A recording just closed: its size comes from the card, not from the empty description its
    // creation cached, and settling adds it to the totals.
    char16_t path[256] = {};
    ASSERT_EQ(dmf_create_file(DMF_VR_VIDEO, u"MP4", path, 256, 0), 0);
    made = narrow(path);
    FF_FILE* f = ff_fopen(W(path), W(u"w"));
    ASSERT_NE(f, nullptr);
    const std::vector<uint8_t> bytes(1234, 0x33);
    EXPECT_EQ(ff_fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ff_fclose(f);
    uint32_t size = 0;
    // The object was entered with 0 bytes when its name was chosen. Asking now, after the file was
    // closed, has to give what the card holds.
    EXPECT_EQ(dcf_cmd(DMF_GET_FILE_SIZE, {DMF_VR_VIDEO, U(path), U(&size)}), 0);
    EXPECT_EQ(size, 1234u);
    const uint64_t before = dcf_get_root(DMF_VR_VIDEO)->total_size;
    EXPECT_EQ(AMP_dmf_cmd(DMF_UPDATE_FSIZE, DMF_ID_DCF, DMF_VR_VIDEO), 0);
    EXPECT_EQ(dcf_get_root(DMF_VR_VIDEO)->total_size, before + 1234);
    // The photo's 50 bytes are the difference between the combined root and the video root; both
    // grow by the same 1234. Settling is asked for a class, and the combined root itself is
    // refused.
    EXPECT_EQ(dcf_get_root(DMF_VR_ALL)->total_size, before + 1234 + 50);
    EXPECT_EQ(AMP_dmf_cmd(DMF_UPDATE_FSIZE, DMF_ID_DCF, DMF_VR_ALL), -1);

    // The temporary file of the movie recorded last is answered without a search.
    char16_t idx[256] = {u'#'};
    const uintptr_t check[] = {U(idx), 0, U(path)};
    EXPECT_EQ(AMP_dmf_cmd(DMF_CHECK_TMP_FILE, DMF_ID_DCF, U(check)), -1);
    EXPECT_EQ(narrow(idx), "");
    char16_t name[256] = {};
    // Builds the name with the extension exchanged; the file need not exist, which is why touch()
    // makes it afterwards. Before that the check answers -1 with an empty path. An extension too
    // long is refused, and the path itself is not changed.
    ASSERT_EQ(dcf_get_tmp_file_ext(name, 256, path, u"IDX"), 0);
    touch(narrow(name));
    EXPECT_EQ(AMP_dmf_cmd(DMF_CHECK_TMP_FILE, DMF_ID_DCF, U(check)), 0);
    EXPECT_EQ(narrow(idx), narrow(name));
    EXPECT_EQ(dcf_get_tmp_file_ext(name, 256, path, u"TOOLONG"), -1);
    EXPECT_EQ(dcf_get_tmp_file_ext(name, 256, path, u"TMP"), 0);
    EXPECT_EQ(narrow(name), made.substr(0, made.size() - 3) + "TMP");
  }));
  ASSERT_EQ(folders.size(), 3u);
  std::vector<std::string> want;
  for (const std::string& p : folders)
    want.push_back((p == "DCIM/101MEDIA" ? "0 " : "2 ") + narrow(wide(p).c_str()));
  EXPECT_EQ(walked, want);
  EXPECT_EQ(made, "D:\\DCIM\\103MEDIA\\QOVA0010.MP4");
  EXPECT_EQ(card.fsck(), "");
}

// Runs twice with the same requests. With folder 999 and number 9999 in use there is no higher id
// left, and that is the state in which the last id may be set back.
TEST(DcfBrowse, LastObjectIdGoesBackOnlyWhenTheRootIsFull) {
  for (bool full : {false, true}) {
    std::vector<std::string> files = {M + "QOVA0001.MP4", M + "QOVA0003.MP4"};
    if (full) files.push_back("DCIM/999MEDIA/QOVA9999.MP4");
    Card card(files);
    ASSERT_TRUE(card.run([&] {
      ASSERT_EQ(dcf_root_on_d(), 0);
      auto set = [](dcf_obj_id id) { return dcf_cmd(DMF_SET_LAST_ID, {DMF_VR_VIDEO, id}); };
      auto get = [] {
        return static_cast<uint32_t>(AMP_dmf_cmd(DMF_GET_LAST_ID, DMF_ID_DCF, DMF_VR_VIDEO));
      };
      const dcf_obj_id top = full ? dcf_make_obj_id(999, 9999) : dcf_make_obj_id(100, 3);
      EXPECT_EQ(get(), top);
      EXPECT_EQ(set(dcf_make_obj_id(100, 2)), full ? 0 : -1);
      EXPECT_EQ(get(), full ? dcf_make_obj_id(100, 2) : top);
      if (full) return;
      EXPECT_EQ(set(top), 0);
      // Forward into a folder not on the card: the search set starts there, empty.
      EXPECT_EQ(set(dcf_make_obj_id(102, 1)), 0);
      EXPECT_EQ(get(), dcf_make_obj_id(102, 1));
      EXPECT_EQ(dcf_get_root(DMF_VR_ALL)->search->dirnum, 102u);
      EXPECT_EQ(dcf_get_root(DMF_VR_ALL)->search->obj_cnt, 0u);
      EXPECT_EQ(dcf_get_cur_gid(DMF_VR_VIDEO),
                static_cast<int32_t>((dcf_get_root(DMF_VR_ALL)->index << 27) |
                                     (dcf_make_obj_id(102, 1) & 0x7FFFFFF)));
      // Folder 0 and file 0 stand for "no last object": the command takes it, and there is no
      // current global id any more.
      EXPECT_EQ(set(0x40000000), 0);
      EXPECT_EQ(get(), 0x40000000u);
      EXPECT_EQ(dcf_get_cur_gid(DMF_VR_VIDEO), -1);
      EXPECT_EQ(set(dcf_make_obj_id(1000, 1)), -1);
      // With flag 0x200 the folder of the largest object is kept.
      DCF_CONFIG c = DCF_CONFIG_DEFAULT;
      c.flags |= DCF_FL_KEEP_LARGEST;
      set_config(c);
      // The largest object is number 3 in folder 100. Under this flag the number decides and the
      // folder given is replaced: 2 would go backwards and is refused, 7 is accepted and stored as
      // number 7 of folder 100.
      EXPECT_EQ(set(dcf_make_obj_id(101, 2)), -1);
      EXPECT_EQ(set(dcf_make_obj_id(101, 7)), 0);
      EXPECT_EQ(get(), dcf_make_obj_id(100, 7));
      // Cyclic naming takes any id.
      c.naming_mode = 3;
      set_config(c);
      EXPECT_EQ(set(dcf_make_obj_id(100, 1)), 0);
      EXPECT_EQ(get(), dcf_make_obj_id(100, 1));
    }));
  }
}

}  // namespace

namespace {

// Every word of the command function once, in an order that keeps the card's state readable: its
// block, its result, and what it wrote (an output path or word) or left on the card. Date
// sorting switched off, the date words answer -1.
TEST(DcfCommands, EveryWordReachesItsOperation) {
  const std::string f = "DCIM/100MEDIA/";
  Card card({f + "QOVA0001.MP4=100", f + "QO010001.MP4=10", f + "QOVA0001.THM=1",
             f + "QOVA0002.MP4=200", "DCIM/101MEDIA/QOVA0004.MP4=300", "DCIM/102MEDIA/"});
  // The outputs are static because the rows below store their addresses before the work runs, and
  // because the lambdas that read them capture nothing.
  static char16_t out[256];
  static uint32_t w1, w2, w3;
  static uint64_t big;
  static DCF_CONFIG cfg;
  static const std::u16string p1 = u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4",
                              p2 = u"D:\\DCIM\\100MEDIA\\QOVA0002.MP4",
                              p4 = u"D:\\DCIM\\101MEDIA\\QOVA0004.MP4",
                              p9 = u"D:\\DCIM\\102MEDIA\\QOVA0009.MP4",
                              p8 = u"D:\\DCIM\\102MEDIA\\QOVA0008.MP4",
                              q2 = u"D:\\DCIM\\100MEDIA\\QO020001.MP4",
                              d101 = u"D:\\DCIM\\101MEDIA";
  const auto S = [](const std::u16string& s) { return U(s.c_str()); };
  const uintptr_t O = U(out), V = DMF_VR_VIDEO;
  struct Row {
    uint32_t word;
    bool value;  // the argument is the value itself
    std::vector<uintptr_t> block;
    int32_t result;
    std::function<std::string()> wrote;  // what the operation left, or null
    std::string want;
  };
  auto path = [] { return narrow(out); };
  auto words = [] { return std::to_string(w1) + " " + std::to_string(w2) + " " + std::to_string(w3); };
  const auto id = [](uint32_t dir, uint32_t n) { return dcf_make_obj_id(dir, n); };
  const std::string D0 = "D:\\DCIM\\100MEDIA\\", D1 = "D:\\DCIM\\101MEDIA\\";
  // The rows build on each other. Setting the last id to 101/7 makes the create answer QOVA0008;
  // the merge gives object 1 a third file, and deleting that segment brings it back to two. The
  // total 610 is 110 + 200 + 300. The closing status reports the refusals just before it, so it
  // has to stay last.
  const std::vector<Row> rows = {
      {0xBC00001D, true, {V}, 3, nullptr, ""},
      {0xBC00001E, false, {V, U(&big)}, 0, [] { return std::to_string(big); }, "610"},
      {0xBC00001F, false, {V, U(&w1)}, 0, [] { return std::to_string(w1); }, "0"},
      {0xBC000014, false, {V, O, 256}, 2, path, D0 + "QOVA0001.MP4"},
      {0xBC000015, false, {V, O, 256}, 1, path, D1 + "QOVA0004.MP4"},
      {0xBC000010, false, {V, S(p2)}, 0, nullptr, ""},
      {0xBC000011, false, {V, O, 256}, 1, path, D0 + "QOVA0002.MP4"},
      {0xBC000012, false, {V, O, 256}, 1, path, D1 + "QOVA0004.MP4"},
      {0xBC000013, false, {V, O, 256}, 1, path, D0 + "QOVA0002.MP4"},
      {0xBC000016, false, {V, S(p1)}, 1, nullptr, ""},
      {0xBC000017, false, {V, S(p1)}, 0, nullptr, ""},
      {0xBC000018, false, {V, S(p4), 1}, 0, nullptr, ""},
      {0xBC000019, false, {V, S(p4), U(&w1)}, 0, [] { return std::to_string(w1); }, "1"},
      {0xBC00001A, false, {V, S(p4), U(&w1)}, 0, [] { return std::to_string(w1); }, "300"},
      {0xBC00001B, false, {V, S(p4)}, 2, nullptr, ""},
      {0xBC000026, false, {6, O, 0, S(p1)}, 0, path, D0 + "QOVA0001.THM"},
      {0xBC000027, false, {6, O, 0, S(p1)}, 1, path, D0 + "QOVA0001.THM"},
      {0xBC000028, false, {O, 256, S(p1)}, 0, path, D0 + "QOVA0001.IDX"},
      {0xBC000029, false, {O, 0, S(p1)}, -1, nullptr, ""},
      {0xBC00002A, false, {V, S(p1), O, 0, 1}, 0, path, D0 + "QO010001.MP4"},
      {0xBC000080, false, {V, S(p1), O, 0, 1}, 0, path, D0 + "QO010001.MP4"},
      {0xBC00002B, false, {V, S(p1)}, 2, nullptr, ""},
      {0xBC000081, false, {V, S(p1)}, 2, nullptr, ""},
      {0xBC000035, true, {U(&cfg)}, 0, [] { return std::to_string(cfg.max_file_num); }, "999"},
      {0xBC000034, true, {U(&cfg)}, 0, nullptr, ""},  // and a rescan
      {0xBC00002D, true, {V}, static_cast<int32_t>(id(101, 4)), nullptr, ""},
      {0xBC00002C, false, {V, id(101, 7)}, 0, nullptr, ""},
      {0xBC00002D, true, {V}, static_cast<int32_t>(id(101, 7)), nullptr, ""},
      {0xBC000033, false, {V, S(p4)}, static_cast<int32_t>(id(101, 4)), nullptr, ""},
      {0xBC000067, false, {V, U(&w1), U(&w2), U(&w3)}, 0, words, "4 3 4"},
      {0xBC000070, false, {V, O, 256}, 2, path, "D:\\DCIM\\100MEDIA"},
      {0xBC000071, false, {V, O, 256}, 1, path, "D:\\DCIM\\101MEDIA"},
      {0xBC000072, false, {V, O, 256}, 2, path, "D:\\DCIM\\100MEDIA"},
      {0xBC000073, false, {V, O, 256}, 0, path, "D:\\DCIM\\102MEDIA"},
      {0xBC000075, false, {V, S(d101)}, 0, nullptr, ""},
      {0xBC000074, false, {V, O, 256}, 1, path, "D:\\DCIM\\101MEDIA"},
      {0xBC000076, true, {V}, 3, nullptr, ""},
      {0xBC00005A, true, {V}, 0, nullptr, ""},
      {0xBC000021, false, {V, U(u"MP4"), O, 256, 0}, 0, path, D1 + "QOVA0008.MP4"},
      {0xBC000022, false, {V, S(p1), S(p9)}, 0, nullptr, ""},
      {0xBC000025, false, {V, S(p1), S(p2)}, -1, nullptr, ""},
      {0xBC000023, false, {V, S(p9), S(p8)}, 0, nullptr, ""},
      {0xBC000024, false, {V, S(p1), S(p2)}, 0, nullptr, ""},  // 2 becomes segment 2 of 1
      {0xBC00002B, false, {V, S(p1)}, 3, nullptr, ""},
      {0xBC00002F, false, {V, S(p4), 1}, 1, nullptr, ""},  // protected
      {0xBC00001C, false, {V, S(q2)}, 0, nullptr, ""},
      {0xBC00002B, false, {V, S(p1)}, 2, nullptr, ""},
      {0xBC00002E, false, {V, S(p2)}, -1, nullptr, ""},  // no such file any more
      {0xBC000036, false, {V, 0}, 0, nullptr, ""},
      {0xBC000032, false, {id(100, 1), O, V}, 0, path, D0 + "QOVA0001.MP4"},
      {0xBC000030, false, {V, 0}, 0, nullptr, ""},
      {0xBC000052, false, {V, S(d101)}, 0, nullptr, ""},
      {0xBC000020, false, {V, 0, 1}, 0, nullptr, ""},
      {0xBC000031, true, {U(u"D:")}, 0, nullptr, ""},
      {0xBC00005E, true, {U(u"D:")}, 0, nullptr, ""},
      {0xBC00001D, true, {V}, 0, nullptr, ""},
      {0xBC000040, false, {0, u'D'}, 0, nullptr, ""},
      {0xBC000051, false, {V, 1}, -1, nullptr, ""},
      {0xBC00005B, false, {V, 2026, 12, 14}, -1, nullptr, ""},
      {0xBC00005C, false, {V}, -1, nullptr, ""},
      {0xBC00005D, false, {V, 0}, -1, nullptr, ""},
      {0xBC000037, false, {V}, -1, nullptr, ""},
      {0xBC000090, false, {}, DCF_ST_FAILED, nullptr, ""},
  };
  struct Got {
    int32_t rc;
    std::string wrote;
  };
  std::vector<Got> got;
  ASSERT_TRUE(card.run([&] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    dcf_wait_idle();
    for (const Row& r : rows) {
      // Clears the path left by the row before, so a row cannot pass on another word's output.
      std::fill(std::begin(out), std::end(out), 0);
      // These two words depend on files that earlier rows handed to the jobs: the move needs the
      // copy to be on the card, and the other needs the merged file to be gone. The rest follow at
      // once.
      if (r.word == 0xBC000023 || r.word == 0xBC00002E) dly_tsk(300);  // the file jobs ran
      const uintptr_t arg = r.value ? r.block[0] : U(r.block.data());
      // The initialisers in braces are evaluated from left to right, so the command has run when
      // wrote() reads its output. Written as arguments of a function call the order would be open.
      got.push_back({AMP_dmf_cmd(r.word, DMF_ID_DCF, arg), r.wrote ? r.wrote() : ""});
    }
    dly_tsk(300);
  }));
  // An assertion inside the work would end it early; this stops the comparison from reading beyond
  // the results there are.
  ASSERT_EQ(got.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + ": " + std::to_string(rows[i].word & 0xFF));
    EXPECT_EQ(got[i].rc, rows[i].result);
    EXPECT_EQ(got[i].wrote, rows[i].want);
  }
  // Deleting every video left the photo-less card with its folders and no movie.
  const auto names = card.listing();
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.find(".MP4") != std::string::npos; }),
            0);
  EXPECT_EQ(card.fsck(), "");
}

// Date sorting asked for while the date index cannot be opened: the rescan says so and turns it
// off, and new objects are made as without it.
TEST(DcfDate, SortingOffWhenTheIndexCannotBeOpened) {
  Card card({"DCIM/"});
  DCF_CONFIG got{};
  std::string made;
  ASSERT_TRUE(card.run([&] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    DCF_CONFIG c = DCF_CONFIG_DEFAULT;
    c.flags |= DCF_FL_DATE_SORT;
    set_config(c);
    // Read back after the switch was asked for: the configuration itself has to show that date
    // sorting is off, so that the creates which follow do not look for an index.
    ASSERT_EQ(AMP_dmf_cmd(MW_DMF_GET_CONFIG, DMF_ID_DCF, U(&got)), 0);
    made = create_video();
  }));
  EXPECT_EQ(got.flags & DCF_FL_DATE_SORT, 0u);
  EXPECT_EQ(made, "D:\\DCIM\\100MEDIA\\QOVA0001.MP4");
  EXPECT_NE(card.rig->board().log_tap().find("Disabling Date sort mode due to initialize fail!!"),
            std::string::npos);
}

}  // namespace

// ---- the date index ----

namespace {

// A day file's ids: little-endian u32, read byte by byte.
std::vector<uint32_t> le_ids(const std::vector<uint8_t>& raw) {
  // Takes the bytes one by one, so the result does not depend on the host's byte order: 01 00 C8
  // 40 gives 0x40C80001. The top byte is widened before its shift, since as a signed int a byte
  // from 0x80 up would not fit. An incomplete id at the end is dropped.
  std::vector<uint32_t> ids;
  for (size_t at = 0; at + 4 <= raw.size(); at += 4)
    ids.push_back(raw[at] | raw[at + 1] << 8 | raw[at + 2] << 16 | uint32_t{raw[at + 3]} << 24);
  return ids;
}

// The card's day files as an outside reader finds them: "MISC/D/<key>.DBX" holding
// little-endian u32 ids, nothing else in the folder.
std::map<std::string, std::vector<uint32_t>> day_files(Card& card) {
  std::map<std::string, std::vector<uint32_t>> days;
  for (const std::string& path : card.listing("MISC/D")) {
    if (path == "MISC/D") continue;
    const std::vector<uint8_t> raw = mwrig::mcopy(card.img, path);
    EXPECT_EQ(raw.size() % 4, 0u) << path;
    // Cuts off "MISC/D/", seven characters, so that the key of the map is the bare file name and
    // can be compared with the one objects_by_day makes.
    days[path.substr(7)] = le_ids(raw);
  }
  return days;
}

// The video objects of the card by day, from mdir's dates: {"<key>.DBX": ids ascending}.
std::map<std::string, std::vector<uint32_t>> objects_by_day(Card& card) {
  std::map<std::string, std::vector<uint32_t>> days;
  card.rig->unmount();
  const std::string out =
      hosttest::run("MTOOLS_SKIP_CHECK=1 mdir -/ -i " + mwrig::volume(card.img) + " ::DCIM").out;
  // A row of mdir's long listing shows name and extension in columns, then the size and the date
  // as year, month, day. Only main files match, as segments have digits where the pattern wants
  // "VA".
  static const hosttest::regex row("QOVA([0-9]{4}) +MP4 +[0-9 ]+ ([0-9]{4})-([0-9]{2})-([0-9]{2})");
  static const hosttest::regex dir("Directory for ::/DCIM/([0-9]{3})MEDIA");
  uint32_t folder = 0;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = out.substr(at, nl - at);
    hosttest::smatch m;
    // The rows do not name their folder; it stands in a heading above them. The heading is
    // therefore read first, and its number holds until the next one.
    if (hosttest::regex_search(line, m, dir)) folder = std::stoul(m.str(1));
    if (!hosttest::regex_search(line, m, row)) continue;
    const uint32_t key = dbx_key(std::stoul(m.str(2)), std::stoul(m.str(3)), std::stoul(m.str(4)));
    days[std::to_string(key) + ".DBX"].push_back(dcf_make_obj_id(folder, std::stoul(m.str(1))));
  }
  // The day files keep their ids in ascending order, while the listing follows the directory, so
  // both sides are brought to the same order.
  for (auto& [k, v] : days) std::sort(v.begin(), v.end());
  return days;
}

// Takes the month as people write it and stores it from 0. The time is noon, and the day of the
// week and of the year are left at 0.
time_tm day_of(int year, int mon, int mday) {
  return time_tm{0, 0, 12, mday, mon - 1, year, 0, 0, 0};
}

// The index of card D kept on the card itself, opened by hand, with a built list of days.
dcf_drive* index_on_d() {
  // Switches the flag on directly and opens the index on D, without the command that would scan
  // the card. The tests can then fill the list of days themselves.
  G_dcf.cfg.flags |= DCF_FL_DATE_SORT;
  G_dcf.date_drive = u'D';
  dcf_drive* d = dcf_active_drive();
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(init_date_sort_file(d, u'D'), 0);
  return d;
}

std::vector<uint32_t> day_ids(dcf_drive* d, uint32_t key) {
  std::vector<uint32_t> ids;
  // An unknown day and a day without ids both end here with an empty list, which is what the steps
  // expect after a day's only id was removed.
  if (dbx_select_day(d, key) <= 0) return ids;
  const int32_t first = dbx_day_first_file(d);
  for (int32_t id = first; id > 0;) {
    ids.push_back(static_cast<uint32_t>(id));
    id = dbx_day_next_file(d);
    // Stepping inside a day wraps, so it would not end by itself; coming back to the first id is
    // the end. A day with a single id stops after one round.
    if (id == first) break;
  }
  return ids;
}

}  // namespace

// Recordings of three days, then date sorting switched on: one day file per day, equal to the
// card's objects by their FAT dates; new recordings and deletions keep the files in step, and the
// date commands step through the days in order.
TEST(DcfDate, DaysFromTheCardsDatesSwitchedOnAndKeptInStep) {
  Card card({"DCIM/"});
  std::vector<uint32_t> ymd;
  int32_t days = -1, last_of_day = -1, wrapped = -1, past_last = 0;
  ASSERT_TRUE(card.run([&] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    const time_tm dates[] = {day_of(2026, 3, 30), day_of(2026, 3, 30), day_of(2026, 4, 2),
                             day_of(2026, 12, 1), day_of(2026, 12, 1)};
    for (const time_tm& t : dates) {
      // The clock is set before the file is written because the index takes an object's day from
      // the file's date on the card. The five recordings fall on three days: two, one and two.
      time_set(&t);
      touch(create_video());
    }
    ASSERT_EQ(dcf_cmd(0xBC000040, {1, u'D'}), 0);
    uint32_t n = 0;
    ASSERT_EQ(dcf_cmd(0xBC000048, {0, U(&n)}), 0);
    days = static_cast<int32_t>(n);
    uint32_t y = 0, m = 0, d = 0;
    // Starts at the first day and goes on until a refusal; the result is the number of objects in
    // the day. Stepping past the last day is refused again below, so days do not wrap, and the
    // last day stays selected.
    for (int32_t rc = dcf_cmd(0xBC000045, {0, U(&y), U(&m), U(&d)}); rc >= 0;
         rc = dcf_cmd(0xBC000043, {0, U(&y), U(&m), U(&d)}))
      ymd.insert(ymd.end(), {y, m, d, static_cast<uint32_t>(rc)});
    past_last = dcf_cmd(0xBC000043, {0, U(&y), U(&m), U(&d)});
    // Within the last day: the last file, then the next wraps to the first.
    char16_t path[DCF_PATH] = {};
    last_of_day = dcf_cmd(0xBC00004E, {3, U(path), DCF_PATH});
    const std::string last = narrow(path);
    // The last day holds numbers 4 and 5. The last file is 5, and the next one must be 4 and not a
    // file of another day.
    dcf_cmd(0xBC00004B, {3, U(path), DCF_PATH});
    wrapped = narrow(path) == "D:\\DCIM\\100MEDIA\\QOVA0004.MP4" && last != narrow(path) ? 1 : 0;
    // One more recording on the last day; the second day's only object deleted.
    time_set(&dates[4]);
    touch(create_video());
    // This was the one recording of 2 April. Its day file has to go with it, so two files are left
    // at the end, the last with a third id from the recording just made.
    const std::u16string gone = u"D:\\DCIM\\100MEDIA\\QOVA0003.MP4";
    ASSERT_EQ(dcf_cmd(0xBC00001C, {DMF_VR_VIDEO, U(gone.c_str())}), 0);
    dly_tsk(500);
  }));
  EXPECT_EQ(days, 3);
  EXPECT_EQ(ymd, (std::vector<uint32_t>{2026, 3, 30, 2, 2026, 4, 2, 1, 2026, 12, 1, 2}));
  EXPECT_EQ(past_last, -1);
  EXPECT_EQ(last_of_day, 1);
  EXPECT_EQ(wrapped, 1);
  EXPECT_NE(card.rig->board().log_tap().find(
                "Initialize Date sorting,it might take some time. Please wait..."),
            std::string::npos);
  const auto files = day_files(card);
  EXPECT_EQ(files, objects_by_day(card));
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files.count("rtmp.DBX"), 0u);
  const std::vector<std::string> hidden =
      card.tool_lines("mattrib", "MISC", [](const std::string& l) {
        // The folder's path has nine characters and has to end the line, which leaves out the
        // files inside the folder. The 'H' is then looked for among the attribute letters in
        // front.
        const size_t at = l.find("::/MISC/D");
        return at != std::string::npos && l.size() == at + 9 &&
                       l.substr(0, at).find('H') != std::string::npos
                   ? std::string("hidden")
                   : std::string();
      });
  EXPECT_EQ(hidden, std::vector<std::string>{"hidden"}) << "the index folder";
  EXPECT_EQ(card.fsck(), "");
}

// Deleting a day deletes its objects but a read-only one, whose id stays in the day's file; with
// the configuration's flag for empty folders, a folder the day emptied goes from the card and from
// the folder set, while a folder still holding a file stays.
TEST(DcfDate, ADaysDeletionTakesItsObjectsAndTheFoldersItEmpties) {
  const std::string f0 = "DCIM/100MEDIA/", f1 = "DCIM/101MEDIA/";
  for (const bool rm_empty : {false, true}) {
    SCOPED_TRACE(rm_empty ? "empty folders removed" : "empty folders kept");
    Card card({f0 + "QOVA0001.MP4=10", f0 + "QOVA0002.MP4=20", f1 + "QOVA0003.MP4=30",
               f1 + "QOVA0004.MP4=40"},
              {f0 + "QOVA0001.MP4"});
    int32_t deleted = -1, folders_before = -1, folders_after = -1;
    uint32_t key = 0;
    ASSERT_TRUE(card.run([&] {
      ASSERT_EQ(dcf_root_on_d(), 0);
      DCF_CONFIG c = DCF_CONFIG_DEFAULT;
      c.flags = rm_empty ? c.flags | DCF_FL_RM_EMPTY : c.flags & ~DCF_FL_RM_EMPTY;
      set_config(c);
      ASSERT_EQ(dcf_cmd(0xBC000040, {1, u'D'}), 0);
      uint32_t y = 0, m = 0, d = 0;
      ASSERT_GE(dcf_cmd(0xBC000045, {0, U(&y), U(&m), U(&d)}), 0);
      // The files carry the date on which the fixture was made, so the test asks the index for the
      // day and does not assume one.
      key = dbx_key(y, m, d);
      folders_before = AMP_dmf_cmd(DMF_GET_DIR_COUNT, DMF_ID_DCF, DMF_VR_VIDEO);
      deleted = dcf_cmd(0xBC00005D, {DMF_VR_VIDEO, key});
      // Taken before the file jobs have run: the folder set changes with the command, the card
      // follows during the wait below.
      folders_after = AMP_dmf_cmd(DMF_GET_DIR_COUNT, DMF_ID_DCF, DMF_VR_VIDEO);
      set_config(DCF_CONFIG_DEFAULT);
      dly_tsk(500);  // the file jobs run
    }));
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(folders_before, 2);
    EXPECT_EQ(folders_after, rm_empty ? 1 : 2);
    std::vector<std::string> left = {"DCIM/100MEDIA", f0 + "QOVA0001.MP4"};
    if (!rm_empty) left.push_back("DCIM/101MEDIA");
    EXPECT_EQ(card.listing(), left);
    const auto files = day_files(card);
    // The read-only movie was not deleted, so its day still exists and lists that id alone.
    EXPECT_EQ(files, (std::map<std::string, std::vector<uint32_t>>{
                         {std::to_string(key) + ".DBX", {dcf_make_obj_id(100, 1)}}}));
    EXPECT_EQ(card.fsck(), "");
  }
}

// The day files' upkeep by hand: sorted insertion, repeated ids, the removal of a day's only id,
// the full table, a day of more ids than one cluster holds, stepping in and across days.
TEST(DcfDate, InsertDeleteTableAndNavigation) {
  Card card({"DCIM/"});
  // A key packs the date as a FAT directory entry does, with the year from 1980: 32 << 9 | 5 << 5
  // | 23 = 16567 for 23 May 2012. Inside a month the next day is one more, and later dates have
  // larger keys, so sorting keys sorts days.
  const uint32_t may23 = dbx_key(2012, 5, 23), may24 = may23 + 1, june1 = dbx_key(2012, 6, 1);
  struct Step {
    const char* what;
    bool insert;
    uint32_t key, id;
    std::vector<uint32_t> day;  // the key's ids afterwards
    int32_t days;
  };
  // Each step works on what the one before left. The index starts with 5 and 9 on 23 May and 3 on
  // 24 May, two days; repeating an id changes nothing, and removing the only id of 1 June takes
  // the day out of the count.
  const std::vector<Step> steps = {
      {"insert 7 between 5 and 9", true, may23, 7, {5, 7, 9}, 2},
      {"insert 9 again", true, may23, 9, {5, 7, 9}, 2},
      {"insert below all", true, may23, 1, {1, 5, 7, 9}, 2},
      {"insert above all", true, may23, 12, {1, 5, 7, 9, 12}, 2},
      {"a new day", true, june1, 4, {4}, 3},
      {"delete the new day's only id", false, june1, 4, {}, 2},
      {"delete in the middle", false, may23, 7, {1, 5, 9, 12}, 2},
  };
  std::vector<std::vector<uint32_t>> got;
  std::vector<int32_t> got_days;
  uint32_t ymd[3] = {};
  int32_t cur_after_drop = -1, full = 0, big = 0, wrap_next = 0, wrap_prev = 0, global = -1;
  std::vector<uint32_t> big_ids;
  ASSERT_TRUE(card.run([&] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    dcf_drive* d = index_on_d();
    // Built as a scan would: met out of order, one id twice.
    for (auto [k, id] : {std::pair{may24, 3u}, {may23, 9u}, {may23, 5u}, {may24, 3u}})
      ASSERT_EQ(dbx_build_add(d, k, id), 0);
    ASSERT_EQ(dbx_build_sort(d), 0);
    for (const Step& s : steps) {
      if (s.insert) dbx_insert_sorted(d, s.id, s.key);
      else {
        const int32_t i = dbx_day_index(d, s.key);
        ASSERT_GE(i, 0) << s.what;
        // The removal works on the selected day, so the day's place in the table is set first. 1
        // June is the third and last of the days; once it is gone the selection has to step back
        // to 1, or it would point behind the table's end.
        d->dbx.cur = i;
        dcf_root r{};
        // A removal is told its drive through the root's index, drive number times 4 plus class,
        // so a root with nothing but this index is enough.
        r.index = static_cast<uint32_t>(G_dcf.act_drive * 4);
        dcf_date_remove(&r, s.id);
        if (s.key == june1) cur_after_drop = d->dbx.cur;
      }
      got.push_back(day_ids(d, s.key));
      got_days.push_back(dbx_day_amount(d));
    }
    dbx_key_ymd(may23, &ymd[0], &ymd[1], &ymd[2]);
    // Stepping within a day wraps both ways.
    dbx_select_day(d, may23);
    // The day now holds 1, 5, 9 and 12: after the last comes the first, and before the first the
    // last, with the position kept on that id.
    wrap_next = dbx_day_last_file(d) == 12 && dbx_day_next_file(d) == 1 ? 1 : 0;
    wrap_prev = dbx_day_prev_file(d) == 12 && d->dbx.pos == 12 ? 1 : 0;
    dbx_select_day(d, may24);
    d->dbx.pos = 0;
    global = dbx_global_pos(d);  // 4 ids of 23 May before it
    // 255 more days fill the table; the 257th is refused.
    for (uint32_t k = 1; k <= 254; ++k) ASSERT_EQ(dbx_insert_sorted(d, 1, june1 + k), 0) << k;
    // 23 and 24 May and the 254 days just inserted make 256. This key is new and later than all of
    // them, and it is refused with a line in the log.
    full = dbx_insert_sorted(d, 1, june1 + 300);
    // A day of more ids than a cluster holds, met in a scrambled order.
    FF_DEVINFO dev{};
    ASSERT_GE(ff_getdev('D', &dev), 0);
    // States what the rest relies on: 700 ids of four bytes are 2800 bytes, more than one cluster
    // of this card, so the day cannot be handled as a single cluster.
    EXPECT_LT(dev.bytes_per_sector * dev.sectors_per_cluster, 700u * 4);
    init_date_sort_file(d, u'D');
    std::vector<uint32_t> ids(700);
    // The list is made in ascending order, 500 numbers in folder 100 and 200 in 101, and then
    // handed in shuffled with a fixed seed. What comes back has to be the list as made.
    for (uint32_t i = 0; i < ids.size(); ++i) ids[i] = dcf_make_obj_id(100 + i / 500, 1 + i % 500);
    std::vector<uint32_t> met = ids;
    std::shuffle(met.begin(), met.end(), std::mt19937(7));
    for (uint32_t id : met) dbx_build_add(d, may23, id);
    big = dbx_build_sort(d);
    big_ids = day_ids(d, may23);
    EXPECT_EQ(big_ids, ids);
  }));
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(got[i], steps[i].day) << steps[i].what;
    EXPECT_EQ(got_days[i], steps[i].days) << steps[i].what;
  }
  EXPECT_EQ(std::vector<uint32_t>(ymd, ymd + 3), (std::vector<uint32_t>{2012, 5, 23}));
  EXPECT_EQ(cur_after_drop, 1);  // the removed last day's place stepped back
  EXPECT_EQ(wrap_next, 1);
  EXPECT_EQ(wrap_prev, 1);
  EXPECT_EQ(global, 4);
  EXPECT_EQ(full, -1);
  EXPECT_NE(card.rig->board().log_tap().find("date_table full"), std::string::npos);
  EXPECT_EQ(big, 0);
  const auto files = day_files(card);
  ASSERT_EQ(files.count("16567.DBX"), 1u);
  EXPECT_EQ(files.at("16567.DBX").size(), 700u);
  EXPECT_TRUE(std::is_sorted(files.at("16567.DBX").begin(), files.at("16567.DBX").end()));
  // Opening the index anew for the long day dropped the days inserted before, together with their
  // files, so one file is left.
  EXPECT_EQ(files.size(), 1u);
  EXPECT_EQ(card.fsck(), "");
}

// Date sorting refused: on a system with less than 128 MB, for a write-protected card (the flag
// set, no rescan), with the index drive's card missing, and on an index drive without a file
// system; the card is left as it was.
TEST(DcfDate, RefusedWhereItCannotWork) {
  {
    Card card({"DCIM/"});
    int32_t rc = 0;
    DCF_CONFIG got{};
    ASSERT_TRUE(card.run([&] {
      ASSERT_EQ(dcf_root_on_d(), 0);
      const uint32_t total = sys_mem_map.total;
      // Pretends the system has 64 MB for the length of this one command; the real amount is put
      // back at once because other code reads the same map.
      sys_mem_map.total = 64 << 20;
      rc = dcf_cmd(0xBC000040, {1, u'D'});
      sys_mem_map.total = total;
      AMP_dmf_cmd(MW_DMF_GET_CONFIG, DMF_ID_DCF, U(&got));
    }));
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(got.flags & DCF_FL_DATE_SORT, 0u);
    EXPECT_NE(card.rig->board().log_tap().find("Date Sorting only apply to 1GB Platform"),
              std::string::npos);
  }
  {
    Card card({"DCIM/"});
    // The second argument marks the card write-protected. Here the request fails but the flag
    // stays set in the configuration, unlike on the small system above.
    card.reboot("instant", true);
    int32_t rc = 0, none = 0;
    DCF_CONFIG got{};
    ASSERT_TRUE(card.run([&] {
      ASSERT_EQ(dcf_root_on_d(), 0);
      rc = dcf_cmd(0xBC000040, {1, u'D'});
      AMP_dmf_cmd(MW_DMF_GET_CONFIG, DMF_ID_DCF, U(&got));
      // An index on a slot without a card.
      none = init_date_sort_file(dcf_active_drive(), u'L');
    }));
    EXPECT_EQ(rc, -1);
    EXPECT_NE(got.flags & DCF_FL_DATE_SORT, 0u);
    EXPECT_EQ(none, -1);
    EXPECT_EQ(card.rig->board().log_tap().find("Initialize Date sorting"), std::string::npos);
    // Not even the index folder may have been started.
    for (const std::string& path : card.listing("")) EXPECT_NE(path.rfind("MISC", 0), 0u) << path;
  }
  {
    // An index drive without a file system is refused, not formatted.
    Card card({"DCIM/"});
    card.rig->unmount();
    card.rig.reset();
    // Blanks the first sector of the partition, the one that describes the volume. notrunc keeps
    // the rest of the image, without which the card would shrink to that point.
    fstest::must("dd if=/dev/zero of=" + card.img + " bs=512 seek=" +
                 std::to_string(mwrig::PART_START) + " count=1 conv=notrunc status=none");
    // Taken before the board starts, so the comparison at the end covers the boot as well as the
    // refused request: not one byte may differ.
    const std::string before = fstest::must("sha256sum < " + card.img);
    card.reboot();
    int32_t rc = 0;
    ASSERT_TRUE(card.run([&] {
      G_dcf.cfg.flags |= DCF_FL_DATE_SORT;
      rc = init_date_sort_file(&G_dcf.drv[0], u'D');
    }));
    const std::string tap = card.rig->board().log_tap();
    card.rig->unmount();
    card.rig.reset();
    EXPECT_EQ(rc, -1);
    EXPECT_NE(tap.find("init_date_sort_file: slot(3) has no file system"), std::string::npos);
    EXPECT_EQ(fstest::must("sha256sum < " + card.img), before);
  }
}

// Power fails after each write of an insertion into a day of 300 ids: the day file (or, when the
// cut fell between its removal and the rename, the whole work file the next use takes) holds the
// old or the new list, and the volume is clean.
TEST(DcfPowerCut, InsertIntoALongDayFile) {
  const uint32_t key = dbx_key(2026, 5, 4);
  // Even numbers from 2 to 600, so that an odd one goes in between. 21 belongs behind 20, which is
  // the tenth id, so it is inserted at index 10.
  std::vector<uint32_t> old_ids;
  for (uint32_t i = 1; i <= 300; ++i) old_ids.push_back(dcf_make_obj_id(100, 2 * i));
  std::vector<uint32_t> new_ids = old_ids;
  new_ids.insert(new_ids.begin() + 10, dcf_make_obj_id(100, 21));
  Card made({"DCIM/"});
  ASSERT_TRUE(made.run([&] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    dcf_drive* d = index_on_d();
    for (uint32_t id : old_ids) dbx_build_add(d, key, id);
    ASSERT_EQ(dbx_build_sort(d), 0);
  }));
  const std::string day = "MISC/D/" + std::to_string(key) + ".DBX";
  const std::string work = "MISC/D/" + std::to_string(key) + "_t.DBX";
  sweep_card(
      made,
      [&] {
        ASSERT_EQ(dcf_root_on_d(), 0);
        // The index as the last rescan left it, without a rebuild.
        dcf_drive* d = dcf_active_drive();
        G_dcf.cfg.flags |= DCF_FL_DATE_SORT;
        d->flags &= ~0xFF0000u;
        // The index in memory is filled in by hand: unused rows hold 0xFFFFFFFF, the first row
        // holds the one day, and the folder name is set. Nothing is written for that, so the cuts
        // fall into the operation's own start and the insertion.
        std::fill(std::begin(d->dbx.table), std::end(d->dbx.table), 0xFFFFFFFFu);
        d->dbx.table[0] = key;
        d->dbx.days = 1;
        d->dbx.cur = d->dbx.pos = 0;
        wstrcpy(d->dbx.folder, u"D:\\MISC\\D\\");
        dbx_insert_sorted(d, dcf_make_obj_id(100, 21), key);
      },
      [&](int64_t cut, const std::string& img, std::unique_ptr<mwrig::Rig>& rig) {
        rig->unmount();
        rig.reset();
        const std::string f = mwrig::fsck(img);
        const std::string names =
            hosttest::run("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + mwrig::volume(img) + " ::MISC/D")
                .out;
        // The name of the work file has "_t" between the key and the dot, so it is not mistaken
        // for the day file.
        const bool has_day = names.find(std::to_string(key) + ".DBX") != std::string::npos;
        const std::vector<uint32_t> ids = le_ids(mwrig::mcopy(img, has_day ? day : work));
        // With the day file there, the old and the new list are both right. Without it the cut
        // fell after its removal, and the work file then has to hold the complete new list, as the
        // old one exists nowhere any more.
        if (!mwrig::damaged(f) && (ids == new_ids || (has_day && ids == old_ids))) return false;
        ADD_FAILURE() << "cut after write " << cut << ": " << ids.size() << " ids, day file "
                      << has_day << "\n"
                      << f;
        return true;
      });
}

// ---- the print order ----

namespace {

int32_t dpof(uint32_t cmd, uintptr_t a1 = 0, uintptr_t a2 = 0) { return AMP_dpof_cmd(cmd, a1, a2); }

// Fills the record with quantity, type and a write mark. With 0 the order is kept in memory; with
// 1 the print order file is written as well, which is how several orders end up in one file.
int32_t order(const std::u16string& path, uint32_t qty, uint32_t type, uint32_t write) {
  mw_async_rec rec{};
  wstrcpy(rec.path, path.c_str());
  rec.a = qty, rec.b = type, rec.c = write;
  return dpof(MW_DPOF_SET_FILE, U(&rec));
}

std::u16string jpg(int n) {
  char name[40];
  std::snprintf(name, sizeof name, "D:\\DCIM\\100MEDIA\\QOVA%04d.JPG", n);
  return std::u16string(name, name + std::strlen(name));
}

void write_text(const char16_t* path, const std::string& text) {
  FF_FILE* f = ff_fopen(W(path), W(u"w"));
  ASSERT_NE(f, nullptr);
  ff_fwrite(text.data(), 1, static_cast<uint32_t>(text.size()), f);
  ff_fclose(f);
}

// Lines end in CR LF and the comparison is byte for byte. The standard order is a job of its own
// with its image in angle brackets and a quantity of 2; the two index images share one job, are
// listed without brackets and have the quantity 1.
constexpr const char* GOLDEN_MRK =
    "[HDR]\r\nGEN REV=01.10\r\nGEN CRT=\"Zarvenic\" -01.10\r\n\r\n"
    "[JOB]\r\nPRT PID=001\r\nPRT TYP=STD\r\nPRT QTY=002\r\nIMG FMT=EXIF2 -J\r\n"
    "<IMG SRC = \"../DCIM/100MEDIA/QOVA0001.JPG\">\r\n\r\n"
    "[JOB]\r\nPRT PID=002\r\nPRT TYP=IDX\r\nPRT QTY=001\r\nIMG FMT=EXIF2 -J\r\n"
    "IMG SRC = \"../DCIM/100MEDIA/QOVA0002.JPG\"\r\nIMG SRC = "
    "\"../DCIM/100MEDIA/QOVA0003.JPG\"\r\n";

}  // namespace

// One standard order of two prints and two index images give the print order file of the worked
// example; loading it back gives the same orders and the same file. The 65th order opens a second
// block, removing it gives the block back; an image without an object id is no order.
TEST(Dpof, GoldenFileLoadRoundTripAndBlocks) {
  std::vector<std::string> files;
  for (int n = 1; n <= 65; ++n) {
    char name[40];
    std::snprintf(name, sizeof name, "DCIM/100MEDIA/QOVA%04d.JPG=10", n);
    files.push_back(name);
  }
  Card card(files);
  int32_t total = -1, qty1 = -1, qty2 = -1, foreign = 0, total_after = -1, qty255 = -1;
  std::vector<int32_t> refused;
  bool second = false, given_back = false;
  ASSERT_TRUE(card.run([&] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    const uint32_t on[] = {1, 0, 0};
    ASSERT_EQ(dpof(MW_DPOF_ENABLE, U(on)), 0);
    ASSERT_EQ(dpof(MW_DPOF_LOAD, U(u"D:")), 0);
    ASSERT_EQ(order(jpg(1), 2, DPOF_STD, 0), 0);
    ASSERT_EQ(order(jpg(2), 1, DPOF_IDX, 0), 0);
    // The third order carries the write mark, so the file gets all three. The load that follows
    // reads them back from the card, and the total is 2 + 1 + 1 = 4.
    ASSERT_EQ(order(jpg(3), 1, DPOF_IDX, 1), 0);
    ASSERT_EQ(dpof(MW_DPOF_LOAD, U(u"D:")), 0);
    total = dpof(MW_DPOF_GET_TOTAL_QTY);
    qty1 = dpof(MW_DPOF_GET_FILE_QTY, U(jpg(1).c_str()));
    qty2 = dpof(MW_DPOF_GET_FILE_QTY, U(jpg(2).c_str()));
    foreign = order(u"D:\\MISC\\AUTPRINT.MRK", 5, DPOF_STD, 0);
    total_after = dpof(MW_DPOF_GET_TOTAL_QTY);
    // With the three orders already there this makes 65, one more than a block of 64 takes, so a
    // second block has to hang behind the first. Removing the 65th leaves it empty and it is given
    // back.
    for (int n = 4; n <= 65; ++n) order(jpg(n), 1, DPOF_STD, 0);
    second = dpof_state()->first->next != nullptr;
    dpof(MW_DPOF_REMOVE_FILE, U(jpg(65).c_str()), 0);
    given_back = dpof_state()->first->next == nullptr && dpof_state()->first->used == 64;
    // Orders for the job task fit its message (8 bits of quantity, 4 of type) or are refused.
    const auto queued = [](uint32_t qty, uint32_t type) {
      mw_async_rec rec{};
      wstrcpy(rec.path, jpg(65).c_str());
      rec.a = qty, rec.b = type, rec.c = 0;
      return mw_async_cmd(MW_ASYNC_DPOF_SET, U(&rec), 0);
    };
    // A message has eight bits for the quantity and four for the type: 256 and 16 are the first
    // values that do not fit. They are refused when queued, since cut to size they would order
    // something else.
    refused = {queued(256, DPOF_STD), queued(1, 16)};
    ASSERT_EQ(queued(255, DPOF_IDX), 0);
    // The accepted order is carried out by the job task, so its quantity can be read only after
    // the task has run.
    dly_tsk(300);
    qty255 = dpof(MW_DPOF_GET_FILE_QTY, U(jpg(65).c_str()));
  }));
  EXPECT_EQ(refused, (std::vector<int32_t>{-1, -1}));
  EXPECT_EQ(qty255, 255);
  EXPECT_EQ(total, 4);
  EXPECT_EQ(qty1, 2);
  EXPECT_EQ(qty2, 1);
  EXPECT_EQ(foreign, -1);
  EXPECT_EQ(total_after, 4);
  EXPECT_TRUE(second);
  EXPECT_TRUE(given_back);
  // The orders after the third all passed 0 as their write mark, so the file is still the one
  // written with three orders, after having been read back in between.
  const std::vector<uint8_t> mrk = mwrig::mcopy(card.img, "MISC/AUTPRINT.MRK");
  EXPECT_EQ(std::string(mrk.begin(), mrk.end()), GOLDEN_MRK);
  EXPECT_EQ(card.rig->board().log_tap().find("No DPOF was registered."), std::string::npos);
  EXPECT_EQ(card.fsck(), "");
}

// Print order files not written by this module: each is read without reading past a line or the
// file, and only whole order lines order anything; a file larger than any order list is left
// unread and unchanged.
TEST(Dpof, HostileFilesReadWithinTheirBounds) {
  // The header lines, "[JOB]" with 7 and the quantity with 13 characters including CR LF, make 20
  // in all; job.substr(20) is therefore the image line alone, which the case with the huge
  // quantity uses.
  const std::string job = "[JOB]\r\nPRT QTY=003\r\n<IMG SRC = \"../DCIM/100MEDIA/QOVA0001.JPG\">";
  struct Case {
    const char* what;
    std::string text;
    int32_t total;
  };
  // The totals follow three rules: a line counts once its CR LF is there, so the same job without
  // it orders nothing; an image needs its closing quote; a quantity beyond nine digits is held at
  // 999999999.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"whole order", job + "\r\n", 3},
      {"last line without CR LF", job, 0},
      {"short lines", "[\r\nP\r\nPRT\r\n<\r\n    S\r\n    Q\r\n    T\r\n\r\n", 0},
      {"no CR LF at all", std::string(5000, 'S'), 0},
      {"a line longer than any order", "[JOB]\r\nPRT QTY=001\r\n" + std::string(4000, 'S') + "\r\n",
       0},
      {"quote not closed", "[JOB]\r\nIMG SRC = \"../DCIM/100MEDIA/QOVA0001.JPG\r\n", 0},
      {"huge quantity", "[JOB]\r\nPRT QTY=99999999999999\r\n" + job.substr(20) + "\r\n", 999999999},
      {"larger than any list", job + "\r\n" + std::string(300 * 1024, '\n'), 0},
  };
  Card card({"DCIM/100MEDIA/QOVA0001.JPG=10"});
  std::vector<int32_t> totals;
  int64_t big_size = 0;
  ASSERT_TRUE(card.run([&] {
    ASSERT_EQ(dcf_root_on_d(), 0);
    const uint32_t on[] = {1, 0, 0};
    ASSERT_EQ(dpof(MW_DPOF_ENABLE, U(on)), 0);
    ASSERT_EQ(dpof(MW_DPOF_LOAD, U(u"D:")), 0);
    for (const Case& c : cases) {
      write_text(u"D:\\MISC\\AUTPRINT.MRK", c.text);
      // Loading succeeds with 0 for each of these files, also when nothing in it could be used.
      // The total that follows also shows that orders from the file before are gone, as each load
      // starts afresh.
      EXPECT_EQ(dpof(MW_DPOF_LOAD, U(u"D:")), 0) << c.what;
      totals.push_back(dpof(MW_DPOF_GET_TOTAL_QTY));
    }
    FF_STAT st{};
    ff_fstat(W(u"D:\\MISC\\AUTPRINT.MRK"), &st);
    // The last case is the oversized file. Its length after the load has to be that of the text,
    // so the module neither shortened nor rewrote what it would not read.
    big_size = static_cast<int64_t>(st.size);
  }));
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(totals[i], cases[i].total) << cases[i].what;
  EXPECT_EQ(big_size, static_cast<int64_t>(cases.back().text.size()));
}
