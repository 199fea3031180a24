// The background file jobs on the full image with a card in slot 0: formatting judged by minfo
// and fsck.fat, copies and moves of a folder of clips judged by mcopy, deletions by kind through
// a stand-in media-file layer, removal by pattern, failures (write protection, a missing file,
// the card pulled midway), two posting tasks at once, and a move cut by power failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include "match.h"
#include <set>
#include <string>
#include <vector>

#include "dmf_standin.h"
#include "ff.h"
#include "host.h"
#include "mw/async.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mwrig.h"
#include "powercut.h"
#include "tools.h"

using mwrig::MiB;

namespace {

using mwrig::count_event;
using mwrig::events;
using mwrig::random_bytes;

// Waits (in virtual time) until `n` job outcomes were posted; false after `limit_ms`.
bool wait_outcomes(size_t n, uint32_t limit_ms = 120000) {
  for (uint32_t t = 0; t < limit_ms; t += 10) {
    if (count_event(MW_ASYNC_EV_DONE) + count_event(MW_ASYNC_EV_FAIL) >= n) return true;
    dly_tsk(10);
  }
  return false;
}

void mput(const std::string& img, const std::string& host, const std::string& name) {
  fstest::must("MTOOLS_SKIP_CHECK=1 mcopy -i " + mwrig::volume(img) + " '" + host + "' '::" + name +
               "'");
}
void mmd(const std::string& img, const std::string& dir) {
  fstest::must("MTOOLS_SKIP_CHECK=1 mmd -i " + mwrig::volume(img) + " '::" + dir + "'");
}
bool exists(const std::string& img, const std::string& name) {
  return hosttest::run("MTOOLS_SKIP_CHECK=1 mdir -b -i " + mwrig::volume(img) + " '::" + name +
                       "' >/dev/null 2>&1")
             .rc == 0;
}

// A card with a folder of clips, the board up and the events recorded.
struct Card : mwrig::CardRig {
  std::vector<std::vector<uint8_t>> clips;
  explicit Card(uint64_t bytes = 256 * MiB, bool wp = false, int nclips = 3)
      : CardRig(bytes, "instant", "", wp) {
    rig.reset();
    mmd(img, "CLIPS");
    for (int i = 0; i < nclips; ++i) {
      clips.push_back(random_bytes(100000 + 37777 * static_cast<size_t>(i), 10 + i));
      const std::string host = dir.file("c" + std::to_string(i));
      hosttest::write_file(host, clips.back());
      mput(img, host, "CLIPS/CLIP" + std::to_string(i) + ".MOV");
    }
    reboot("instant", wp);
    EXPECT_TRUE(rig->ready());
    EXPECT_TRUE(rig->on_task(mwrig::record_events));
  }
  bool run(std::function<void()> work) { return rig->on_task(std::move(work)); }
  std::vector<uint8_t> file(const std::string& name) { return mwrig::mcopy(img, name); }
};

TEST(FileJobs, FormatGivesFat32With64SectorsPerCluster) {
  Card card(3ull << 30, false, 0);
  ASSERT_TRUE(card.run([] {
    ASSERT_EQ(mw_async_cmd(MW_ASYNC_FORMAT, reinterpret_cast<uintptr_t>(u"D:\\"),
                           reinterpret_cast<uintptr_t>(u"FAT32,spc=64")),
              0);
    ASSERT_TRUE(wait_outcomes(1));
  }));
  EXPECT_EQ(count_event(MW_ASYNC_EV_DONE), 1u);
  card.rig->unmount();
  // The format lays the partition out anew: its start as sfdisk reads it.
  const std::string table = fstest::must("sfdisk -d '" + card.img + "'");
  const size_t at = table.find("start=");
  ASSERT_NE(at, std::string::npos) << table;
  const uint64_t start = std::strtoull(table.c_str() + at + 6, nullptr, 10);
  EXPECT_NE(table.find("type=b"), std::string::npos) << table;
  const std::string part = card.dir.file("part.img");
  fstest::extract(card.img, start * 512, (3ull << 30) - start * 512, part);
  const fstest::Fsck f = fstest::fsck(part);
  EXPECT_EQ(f.rc, 0) << f.messages;
  // A fresh FAT32 volume leaves its FSInfo free count unknown; nothing else is reported.
  EXPECT_EQ(f.messages.find("Free cluster summary uninitialized"), 0u) << f.messages;
  EXPECT_EQ(f.messages.find('\n'), f.messages.size() - 1) << f.messages;
  const auto info = fstest::minfo(card.img, start * 512);
  EXPECT_EQ(fstest::minfo_num(info, "cluster size"), 64u);
  EXPECT_NE(info.count("Big fatlen"), 0u) << "a FAT32 volume";
  EXPECT_TRUE(hosttest::run("MTOOLS_SKIP_CHECK=1 mdir -b -i '" + card.img + "@@" +
                            std::to_string(start * 512) + "' ::CLIPS >/dev/null 2>&1")
                  .rc != 0);
}

TEST(FileJobs, FormatOfAWriteProtectedCardFails) {
  Card card(256 * MiB, true, 1);
  ASSERT_TRUE(card.run([] {
    ASSERT_EQ(mw_async_cmd(MW_ASYNC_FORMAT, reinterpret_cast<uintptr_t>(u"D:\\"),
                           reinterpret_cast<uintptr_t>(u"FAT32")),
              0);
    ASSERT_TRUE(wait_outcomes(1));
    // Drive R is never formatted: no outcome at all.
    ASSERT_EQ(mw_async_cmd(MW_ASYNC_FORMAT, reinterpret_cast<uintptr_t>(u"R:\\"),
                           reinterpret_cast<uintptr_t>(u"FAT32")),
              0);
    dly_tsk(1000);
  }));
  EXPECT_EQ(events, std::vector<uint32_t>{MW_ASYNC_EV_FAIL});
  card.rig->unmount();
  EXPECT_EQ(mwrig::fsck(card.img), "");
  EXPECT_EQ(card.file("CLIPS/CLIP0.MOV"), card.clips[0]);
}

TEST(FileJobs, CopyAndMoveAFolderOfClips) {
  Card card;
  ASSERT_TRUE(card.run([] {
    ASSERT_EQ(ff_mkdir(mwrig::W(u"D:\\BACKUP")), 0);
    ASSERT_EQ(ff_mkdir(mwrig::W(u"D:\\MOVED")), 0);
    ASSERT_EQ(mw_async_cmd(MW_ASYNC_COPY, reinterpret_cast<uintptr_t>(u"D:\\CLIPS\\*.MOV"),
                           reinterpret_cast<uintptr_t>(u"D:\\BACKUP\\")),
              0);
    for (const char16_t* name : {u"CLIP0.MOV", u"CLIP1.MOV", u"CLIP2.MOV"}) {
      std::u16string from = std::u16string(u"D:\\CLIPS\\") + name;
      std::u16string to = std::u16string(u"D:\\MOVED\\") + name;
      ASSERT_EQ(mw_async_cmd(MW_ASYNC_MOVE, reinterpret_cast<uintptr_t>(from.c_str()),
                             reinterpret_cast<uintptr_t>(to.c_str())),
                0);
    }
    // A move onto its own path does nothing and posts nothing.
    ASSERT_EQ(mw_async_cmd(MW_ASYNC_MOVE, reinterpret_cast<uintptr_t>(u"D:\\MOVED\\CLIP0.MOV"),
                           reinterpret_cast<uintptr_t>(u"D:\\MOVED\\CLIP0.MOV")),
              0);
    ASSERT_TRUE(wait_outcomes(4));
    dly_tsk(500);
  }));
  EXPECT_EQ(count_event(MW_ASYNC_EV_DONE), 4u);
  EXPECT_EQ(count_event(MW_ASYNC_EV_FAIL), 0u);
  card.rig->unmount();
  EXPECT_EQ(mwrig::fsck(card.img), "");
  for (int i = 0; i < 3; ++i) {
    const std::string n = "CLIP" + std::to_string(i) + ".MOV";
    EXPECT_EQ(card.file("BACKUP/" + n), card.clips[i]) << n;
    EXPECT_EQ(card.file("MOVED/" + n), card.clips[i]) << n;
    EXPECT_FALSE(exists(card.img, "CLIPS/" + n)) << n;
  }
}

TEST(FileJobs, RemoveByPatternAndRemovalFailures) {
  Card card;
  ASSERT_TRUE(card.run([] {
    FF_FILE* f = ff_fopen(mwrig::W(u"D:\\CLIPS\\A.TMP"), mwrig::W(u"w"));
    ASSERT_NE(f, nullptr);
    ff_fclose(f);
    const mw_async_pattern rec{u"D:\\CLIPS", u"*.MOV"};
    // Files of this folder only, of any attribute.
    ASSERT_EQ(mw_async_cmd(MW_ASYNC_REMOVE_PATTERN, reinterpret_cast<uintptr_t>(&rec), 0x20077), 0);
    ASSERT_TRUE(wait_outcomes(1));
    // Quiet: a removal posts nothing on success, the failure on a missing file.
    ASSERT_EQ(mw_async_cmd(MW_ASYNC_REMOVE, reinterpret_cast<uintptr_t>(u"D:\\CLIPS\\A.TMP"), 1),
              0);
    ASSERT_EQ(mw_async_cmd(MW_ASYNC_REMOVE, reinterpret_cast<uintptr_t>(u"D:\\CLIPS\\NO.MOV"), 1),
              0);
    ASSERT_TRUE(wait_outcomes(2));
    EXPECT_EQ(mw_async_cmd(0x07000013, 0, 0), -1) << "no such job";
  }));
  EXPECT_EQ(events, (std::vector<uint32_t>{MW_ASYNC_EV_DONE, MW_ASYNC_EV_FAIL}));
  card.rig->unmount();
  EXPECT_EQ(mwrig::fsck(card.img), "");
  EXPECT_TRUE(exists(card.img, "CLIPS"));
  for (const char* n : {"CLIPS/CLIP0.MOV", "CLIPS/CLIP1.MOV", "CLIPS/CLIP2.MOV", "CLIPS/A.TMP"})
    EXPECT_FALSE(exists(card.img, n)) << n;
}

// ---- deletion by kind through a stand-in media-file layer over D:\CLIPS ----

struct Library {
  std::vector<std::u16string> files;
  std::set<std::u16string> protected_files;
  size_t cur = 0;
} lib;

int32_t copy_out(const std::u16string& s, char16_t* out, uint32_t units) {
  if (s.size() + 1 > units) return -1;
  std::copy(s.begin(), s.end(), out);
  out[s.size()] = 0;
  return 0;
}
int32_t total(uint32_t) { return static_cast<int32_t>(lib.files.size()); }
int32_t first(uint32_t, char16_t* out, uint32_t units) {
  return lib.files.empty() ? -1 : copy_out(lib.files[0], out, units);
}
int32_t current(uint32_t, char16_t* out, uint32_t units) {
  return lib.files.empty() ? -1 : copy_out(lib.files[lib.cur % lib.files.size()], out, units);
}
int32_t next(uint32_t, char16_t* out, uint32_t units) {
  return lib.files.empty() ? -1 : copy_out(lib.files[(lib.cur + 1) % lib.files.size()], out, units);
}
int32_t set_cur(uint32_t, const char16_t* path) {
  const auto it = std::find(lib.files.begin(), lib.files.end(), std::u16string(path));
  lib.cur = it == lib.files.end() ? 0 : static_cast<size_t>(it - lib.files.begin());
  return 0;
}
int32_t mode_of(uint32_t, const char16_t* path, uint32_t* mode) {
  *mode = lib.protected_files.count(path) ? 1 : 0;
  return 0;
}
int32_t one_segment(uint32_t, const char16_t*) { return 1; }
int32_t del_obj(uint32_t, const char16_t* path, uint32_t, uint32_t) {
  const auto it = std::find(lib.files.begin(), lib.files.end(), std::u16string(path));
  if (it == lib.files.end()) return -1;
  const auto at = static_cast<size_t>(it - lib.files.begin());
  lib.files.erase(it);
  if (lib.cur > at) --lib.cur;
  return 0;
}
int32_t del_all(uint32_t, uint32_t) {
  for (const auto& f : lib.files)
    if (!lib.protected_files.count(f)) ff_remove(reinterpret_cast<const char*>(f.c_str()));
  lib.files.clear();
  return 0;
}
constexpr mw_dmf_ops DMF{total,       first,   current, next,    set_cur, mode_of, nullptr,
                         one_segment, nullptr, del_obj, del_all, nullptr, nullptr, nullptr};

// The layer's own entry, which the deletion of all objects asks to refresh.
int32_t dmf_init() { return 0; }
int32_t dmf_handle(uintptr_t, uintptr_t) { return 0; }
int32_t dmf_func(uint32_t, uintptr_t, uintptr_t) { return 0; }
constexpr MW_MODULE_DESC DMF_DESC{dmf_init, nullptr,  nullptr, dmf_handle,
                                  nullptr,  dmf_func, nullptr};

TEST(FileJobs, DeleteByKindOneByOneAndAll) {
  Card card(256 * MiB, false, 3);
  ASSERT_TRUE(card.run([] {
    lib = Library{};
    for (const char16_t* f :
         {u"D:\\CLIPS\\CLIP0.MOV", u"D:\\CLIPS\\CLIP1.MOV", u"D:\\CLIPS\\CLIP2.MOV"})
      lib.files.emplace_back(f);
    lib.protected_files.insert(u"D:\\CLIPS\\CLIP1.MOV");
    // Without the media-file layer the job fails.
    ASSERT_EQ(mw_async_cmd(MW_ASYNC_DEL_EACH, 2, 0), 0);
    ASSERT_TRUE(wait_outcomes(1));
    ASSERT_EQ(count_event(MW_ASYNC_EV_FAIL), 1u);
    events.clear();
    mw_async_set_dmf(&DMF);
    // Mode 0 keeps the protected file: one event per deleted file.
    ASSERT_EQ(mw_async_cmd(MW_ASYNC_DEL_EACH, 2, 0), 0);
    ASSERT_TRUE(wait_outcomes(2));
    dly_tsk(500);
    EXPECT_EQ(events, (std::vector<uint32_t>{MW_ASYNC_EV_DONE, MW_ASYNC_EV_DONE}));
    ASSERT_EQ(lib.files.size(), 1u);
    EXPECT_EQ(lib.files[0], u"D:\\CLIPS\\CLIP1.MOV");
    events.clear();
    // All of the kind at once, then the layer refreshes through its entry.
    ASSERT_EQ(dmf_stand_in(&DMF_DESC), 0);
    lib.protected_files.clear();
    ASSERT_EQ(mw_async_cmd(MW_ASYNC_DEL_ALL, 2, 1), 0);
    ASSERT_TRUE(wait_outcomes(1));
    // Nothing left of the kind: done at once.
    ASSERT_EQ(mw_async_cmd(MW_ASYNC_DEL_ALL, 2, 1), 0);
    ASSERT_TRUE(wait_outcomes(2));
    mw_async_set_dmf(nullptr);
  }));
  EXPECT_EQ(events, (std::vector<uint32_t>{MW_ASYNC_EV_DONE, MW_ASYNC_EV_DONE}));
  card.rig->unmount();
  EXPECT_EQ(mwrig::fsck(card.img), "");
  for (const char* n : {"CLIPS/CLIP0.MOV", "CLIPS/CLIP1.MOV", "CLIPS/CLIP2.MOV"})
    EXPECT_FALSE(exists(card.img, n)) << n;
}

// Two tasks above the manager post removals at once: every job gets a slot of its own and runs.
struct Poster {
  int base;
  int done = 0;
};
Poster posters[2] = {{0}, {100}};
void post_removals(VP_INT arg) {
  Poster& p = posters[static_cast<size_t>(arg)];
  for (int i = 0; i < 60; ++i) {
    const std::u16string path =
        u"D:\\CLIPS\\N" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
        std::u16string(1, static_cast<char16_t>(u'0' + (p.base + i) % 10)) + u".TMP";
    if (mw_async_cmd(MW_ASYNC_REMOVE, reinterpret_cast<uintptr_t>(path.c_str()), 0) == 0) ++p.done;
    if (i % 7 == 0) dly_tsk(1);
  }
  ext_tsk();
}

TEST(FileJobs, TwoTasksPostingAtOnceBothRun) {
  Card card(256 * MiB, false, 0);
  ASSERT_TRUE(card.run([] {
    static uint8_t stacks[2][0x2000];
    for (uintptr_t i = 0; i < 2; ++i) {
      const T_CTSK t{TA_HLNG | TA_ACT, static_cast<VP_INT>(i), post_removals, 60, sizeof stacks[i],
                     stacks[i]};
      ASSERT_GT(acre_tsk(&t), 0);
    }
    ASSERT_TRUE(wait_outcomes(120));
  }));
  EXPECT_EQ(posters[0].done + posters[1].done, 120);
  EXPECT_EQ(count_event(MW_ASYNC_EV_FAIL), 120u) << "every removal of a missing file ran";
}

TEST(FileJobs, CardPulledMidwayPostsTheFailure) {
  Card card(256 * MiB, false, 1);
  const auto big = random_bytes(8 * MiB, 3);
  hosttest::write_file(card.dir.file("big"), big);
  card.rig.reset();
  mput(card.img, card.dir.file("big"), "CLIPS/BIG.MOV");
  card.reboot("class10");
  ASSERT_TRUE(card.run([] {
    mwrig::record_events();
    ASSERT_EQ(mw_async_cmd(MW_ASYNC_COPY, reinterpret_cast<uintptr_t>(u"D:\\CLIPS\\BIG.MOV"),
                           reinterpret_cast<uintptr_t>(u"D:\\BIG2.MOV")),
              0);
    dly_tsk(20);
  }));
  card.rig->board().sd.eject(0);
  card.rig->board().run_for(5 * sim::NS_PER_S);
  ASSERT_TRUE(card.run([] { ASSERT_TRUE(wait_outcomes(1)); }));
  EXPECT_EQ(events, std::vector<uint32_t>{MW_ASYNC_EV_FAIL});
  card.rig.reset();
  EXPECT_FALSE(mwrig::damaged(mwrig::fsck(card.img)));
  EXPECT_EQ(card.file("CLIPS/BIG.MOV"), big);
}

// A move job cut by power failures after each card write: the clip is never lost, and the volume
// keeps no damage beyond what the file system's own move order leaves (below).
TEST(FileJobs, MoveUnderPowerCuts) {
  fstest::TempDir dir;
  const std::string start = dir.file("start.img"), img = dir.file("card.img");
  mwrig::make_card(start, 64 * MiB, "-s 1");
  mmd(start, "CLIPS");
  mmd(start, "MOVED");
  const auto clip = random_bytes(20000, 5);
  hosttest::write_file(dir.file("clip"), clip);
  mput(start, dir.file("clip"), "CLIPS/CLIP.MOV");
  std::unique_ptr<mwrig::Rig> rig;
  bool lost = false;
  CardSpec spec;
  spec.image = img;
  spec.speed = "instant";
  const powercut::Medium medium = mwrig::card_medium(rig, start, img, lost);
  int wrong = 0;
  const powercut::Run run{
      [&] {
        rig.reset();
        rig = std::make_unique<mwrig::Rig>(spec);
      },
      [&] {
        rig->on_task([] {
          mw_async_cmd(MW_ASYNC_MOVE, reinterpret_cast<uintptr_t>(u"D:\\CLIPS\\CLIP.MOV"),
                       reinterpret_cast<uintptr_t>(u"D:\\MOVED\\CLIP.MOV"));
          dly_tsk(2000);
          mw_sync_all_drives();
        });
      },
      [&](int64_t cut) {
        rig->unmount();
        rig.reset();
        // The file system moves an entry by writing the new one before it removes the old: a cut
        // between the two leaves both names on the clip's clusters, and fsck.fat says so. The
        // clip is whole under its old name then; anything else is damage.
        static const hosttest::regex both(
            "/CLIPS/CLIP\\.MOV  and\n/MOVED/CLIP\\.MOV\n  share clusters\\.\n  Truncating second "
            "to 0 "
            "bytes\\.\n/MOVED/CLIP\\.MOV\n  File size is 20000 bytes, cluster chain length is 0 "
            "bytes\\.\n  Truncating file to 0 bytes\\.\n");
        const std::string f = hosttest::regex_replace(mwrig::fsck(img), both, "");
        const bool old_there = exists(img, "CLIPS/CLIP.MOV"),
                   new_there = exists(img, "MOVED/CLIP.MOV");
        bool bad = mwrig::damaged(f) || (old_there == new_there && !old_there);
        if (!bad) bad = mwrig::mcopy(img, old_there ? "CLIPS/CLIP.MOV" : "MOVED/CLIP.MOV") != clip;
        if (bad) {
          ++wrong;
          ADD_FAILURE() << "cut after write " << cut << ": " << f;
        }
      }};
  mwrig::expect_sweep(medium, run, 100, wrong);
}

}  // namespace
