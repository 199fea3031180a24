// Power cuts through every operation that frees, allocates or rewrites directory entries (and the
// cluster insert and delete, which must leave the old file or the new one): after
// a cut at each of the operation's writes the card must pass fsck.fat with at most lost clusters
// (none after a delete) or a chain longer than its file, every file closed before the cut reads back whole, and the
// firmware mounts the card and writes a new file on it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include "match.h"
#include <string>

#include "card.h"
#include "judge.h"
#include "powercut.h"

namespace fstest {
namespace {

struct Op {
  const char* name;
  std::function<void(CardTest&)> run;
  std::function<void(CardTest&)> judge = nullptr;  // what the operation's file must hold
};

const std::vector<uint8_t> kVictim = pattern(7000, 3);

// Clusters inserted into the victim (512-byte clusters) at cluster `at`: after any cut the file
// is the old one or the new one, whose inserted clusters hold anything.
Op cinsert(const char* name, uint32_t at, uint32_t n) {
  return {name,
          [=](CardTest&) {
            uint32_t got = 0;
            pf_cinsert_core(&Path("D:\\victim.bin"), at, n, &got);
          },
          [=](CardTest& t) {
            const auto v = t.get("D:\\victim.bin");
            if (v == kVictim) return;
            const size_t cs = 512, head = size_t{at} * cs;
            const size_t have = (kVictim.size() + cs - 1) / cs * cs;
            const size_t want = at * cs >= kVictim.size() ? have + n * cs : kVictim.size() + n * cs;
            ASSERT_EQ(v.size(), want) << "neither the old file nor the new one";
            const size_t keep = std::min(head, kVictim.size());
            EXPECT_TRUE(std::equal(v.begin(), v.begin() + long(keep), kVictim.begin()));
            if (head < kVictim.size()) {
              EXPECT_TRUE(std::equal(v.begin() + long(head + n * cs), v.end(), kVictim.begin() + long(head)));
            }
          }};
}

// Clusters deleted from the victim at cluster `at`: after any cut the file is the old one or the
// new one, which lacks those clusters (up to its end).
Op cdelete(const char* name, uint32_t at, uint32_t n) {
  return {name,
          [=](CardTest&) {
            uint32_t gone = 0;
            pf_cdelete_core(&Path("D:\\victim.bin"), at, n, &gone);
          },
          [=](CardTest& t) {
            const auto v = t.get("D:\\victim.bin");
            if (v == kVictim) return;
            auto want = kVictim;
            const size_t from = size_t{at} * 512, to = std::min(from + n * 512, want.size());
            want.erase(want.begin() + long(from), want.begin() + long(to));
            EXPECT_EQ(v, want) << "neither the old file nor the new one";
          }};
}

int32_t grow_dir(CardTest& t) {
  // One cluster of 512 bytes holds 16 entries; 8.3 names take one each.
  for (int k = 0; k < 20; ++k) {
    const std::string p = "D:\\many\\F" + std::to_string(k) + ".BIN";
    if (const int32_t rc = t.put(p.c_str(), pattern(700, k))) return rc;
  }
  return 0;
}

const Op kOps[] = {
    {"remove", [](CardTest&) { pf_remove_core(&Path("D:\\victim.bin")); }},
    {"overwrite", [](CardTest& t) { t.put("D:\\victim.bin", pattern(9000, 77)); }},
    {"rename", [](CardTest&) { pf_rename_core(&Path("D:\\victim.bin"), &Path("D:\\renamed.bin"), 0); }},
    {"move", [](CardTest&) { pf_rename_core(&Path("D:\\victim.bin"), &Path("D:\\sub\\victim.bin"), 1); }},
    {"mkdir", [](CardTest&) { pf_mkdir_path(&Path("D:\\newdir"), nullptr); }},
    {"rmdir", [](CardTest&) { pf_rmdir_core(&Path("D:\\sub")); }},
    {"set_size_smaller", [](CardTest&) { pf_setsize_path(&Path("D:\\victim.bin"), 1500); }},
    {"set_size_larger", [](CardTest&) { pf_setsize_path(&Path("D:\\victim.bin"), 20000); }},
    {"reserve_and_close",
     [](CardTest& t) {
       PF_HANDLE* h = t.open("D:\\rec.mp4", "w");
       if (!h) return;
       uint32_t got = 0, items = 0;
       pf_prealloc_core(h, 16 * 1024, &got);
       const auto d = pattern(5000, 9);
       pf_write_core(d.data(), 1, uint32_t(d.size()), h, &items);
       pf_trim_core(h);
       pf_close_core(h);
     }},
    {"dir_grows", [](CardTest& t) { grow_dir(t); }},
    cinsert("cinsert_front", 0, 3),
    cinsert("cinsert_middle", 5, 3),
    cinsert("cinsert_end", 14, 3),
    cdelete("cdelete_front", 0, 3),
    cdelete("cdelete_middle", 5, 3),
    cdelete("cdelete_end", 12, 3),
};

// fsck's messages that mean damage: cross-links, entries on free clusters, files longer than
// their chains, chains that loop or point nowhere.
std::string damage(const std::string& m) {
  static const hosttest::regex bad(
      "share clusters|free cluster \\(|chain length is [0-9]|Circular|Bad start cluster|"
      "beyond limit|Bad cluster");
  std::string out;
  hosttest::smatch hit;
  if (hosttest::regex_search(m, hit, bad)) out = m;
  return out;
}

// The card image as the sweep's medium: `golden` is the starting image.
powercut::Medium card_medium(CardTest& t, const std::string& golden) {
  return {[&t, golden] { EXPECT_TRUE(hosttest::copy_sparse(golden, t.img)); },
          [&t](int64_t n) {
            t.disk->persist_budget = n;
            t.disk->lost_writes = 0;
          },
          [&t] { return t.disk->lost_writes > 0; }};
}

// The library started afresh on the card as it is, as after power returns.
void boot(CardTest& t) {
  reset_all();
  t.disk = new_disk();
  ASSERT_EQ(t.disk->open(), 0);
  t.attach(t.img);
}

// Two names for one chain is what a cut between a rename's new entry and the old entry's
// deletion leaves: fsck names the pair and would cut the second one short. The messages without
// that report.
std::string without_pair(const std::string& m) {
  static const hosttest::regex pair(
      "(/[^\\n]*|[^\\n]*(share clusters|Truncating second to 0 bytes|chain length is 0 "
      "bytes|Truncating file to 0 bytes)[^\\n]*)\\n");
  return hosttest::regex_replace(m, pair, "");
}

// A delete drops the entry before it frees the chain; the mount after a cut in between frees
// what no entry reaches, so these leave no lost clusters and a right free count.
bool drops_a_chain(const std::string& op) { return op == "remove" || op == "rmdir"; }

class FsPowerCut : public CardTest, public ::testing::WithParamInterface<int> {};

TEST_P(FsPowerCut, EveryCutOfEveryOperationLeavesAtMostLostClusters) {
  const int fat = GetParam();
  make(fat, fat == 32 ? 64 : 16, "-s 1");
  const auto keep1 = pattern(3000, 1), keep2 = pattern(6000, 2);
  ASSERT_EQ(put("D:\\keep1.bin", keep1), 0);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\many"), nullptr), 0);
  ASSERT_EQ(put("D:\\keep2.bin", keep2), 0);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\sub"), nullptr), 0);
  ASSERT_EQ(put("D:\\victim.bin", kVictim), 0);
  for (int k = 0; k < 15; ++k) ASSERT_EQ(put(("D:\\many\\E" + std::to_string(k)).c_str(), {}), 0);
  flush();
  ASSERT_EQ(fsck_messages(), "");
  const std::string golden = dir.file("golden.img");
  EXPECT_TRUE(hosttest::copy_sparse(img, golden));

  int64_t total = 0;
  for (const Op& op : kOps) {
    SCOPED_TRACE(op.name);
    const powercut::Medium medium = card_medium(*this, golden);
    const powercut::Run run{
        [&] { boot(*this); },
        [&] { op.run(*this); },
        [&](int64_t cut) {
          SCOPED_TRACE(cut);
          const Fsck f = fsck(img);
          // A rename or move cut short may leave the victim under both names, whole.
          const bool pair = get("D:\\victim.bin") == kVictim &&
                            (get("D:\\renamed.bin") == kVictim ||
                             get("D:\\sub\\victim.bin") == kVictim);
          EXPECT_EQ(damage(pair ? without_pair(f.messages) : f.messages), "");
          if (drops_a_chain(op.name)) {
            EXPECT_EQ(f.messages, "");
          }
          EXPECT_EQ(get("D:\\keep1.bin"), keep1);
          EXPECT_EQ(get("D:\\keep2.bin"), keep2);
          if (op.judge) op.judge(*this);
          const auto fresh = pattern(4096 + 700, 99);
          EXPECT_EQ(put("D:\\after.bin", fresh), 0);
          EXPECT_EQ(get("D:\\after.bin"), fresh);
        }};
    const powercut::Outcome o = powercut::sweep(medium, run);
    EXPECT_TRUE(o.ended);
    EXPECT_GT(o.cuts, 0);
    total += o.cuts;
    RecordProperty(op.name, std::to_string(o.cuts));
    if (HasFailure()) break;
  }
  RecordProperty("cuts", std::to_string(total));
  std::printf("FAT%d: %lld cuts checked\n", fat, static_cast<long long>(total));
}

INSTANTIATE_TEST_SUITE_P(Fat, FsPowerCut, ::testing::Values(16, 32));

// A rename or move never passes through a state without an entry for the file's chain: after a
// cut at each of its writes the file is reachable whole under its old or its new name, and no
// chain of it is left lost. A delete leaves no entry on a freed chain.
struct Move {
  const char* name;
  const char* from;
  const char* to;  // null: the file is deleted
  int move;        // 1: the move call (another directory allowed)
  const char* inside = nullptr;  // a moved directory: a file in it, by its path under `from`
};

const Move kMoves[] = {
    {"short_in_dir", "D:\\VICTIM.BIN", "D:\\RENAMED.BIN", 0},
    {"long_in_dir", "D:\\file0001.mov", "D:\\evt0001.mov", 0},
    {"long_to_longer", "D:\\file0001.mov", "D:\\an event recording kept for good.mov", 0},
    {"short_to_long", "D:\\VICTIM.BIN", "D:\\the victim renamed.bin", 0},
    {"case_only", "D:\\file0001.mov", "D:\\FILE0001.mov", 0},
    {"short_across", "D:\\VICTIM.BIN", "D:\\SUB\\VICTIM.BIN", 1},
    {"long_across", "D:\\file0001.mov", "D:\\SUB\\evt0001.mov", 1},
    {"dir_across", "D:\\dir a", "D:\\SUB\\dir b", 1, "\\inner.bin"},
    {"delete_short", "D:\\VICTIM.BIN", nullptr, 0},
    {"delete_long", "D:\\file0001.mov", nullptr, 0},
};

class FsRenameCut : public CardTest, public ::testing::WithParamInterface<int> {};

TEST_P(FsRenameCut, ARenameKeepsTheFileUnderOneOfItsNamesAtEveryCut) {
  const int fat = GetParam();
  make(fat, fat == 32 ? 64 : 16, "-s 1");
  const auto keep = pattern(3000, 1), victim = pattern(9000, 5), film = pattern(5000, 6),
             inner = pattern(1200, 7);
  ASSERT_EQ(put("D:\\keep.bin", keep), 0);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\SUB"), nullptr), 0);
  ASSERT_EQ(put("D:\\VICTIM.BIN", victim), 0);
  ASSERT_EQ(put("D:\\file0001.mov", film), 0);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\dir a"), nullptr), 0);
  ASSERT_EQ(put("D:\\dir a\\inner.bin", inner), 0);
  flush();
  ASSERT_EQ(fsck_messages(), "");
  const std::string golden = dir.file("golden.img");
  EXPECT_TRUE(hosttest::copy_sparse(img, golden));
  const std::map<std::string, const std::vector<uint8_t>*> data = {
      {"D:\\VICTIM.BIN", &victim}, {"D:\\file0001.mov", &film}, {"D:\\dir a", &inner}};

  int64_t total = 0;
  for (const Move& m : kMoves) {
    SCOPED_TRACE(m.name);
    const std::vector<uint8_t>& want = *data.at(m.from);
    const powercut::Medium medium = card_medium(*this, golden);
    const powercut::Run run{
        [&] { boot(*this); },
        [&] {
          if (m.to) pf_rename_core(&Path(m.from), &Path(m.to), m.move);
          else pf_remove_core(&Path(m.from));
        },
        [&](int64_t cut) {
          SCOPED_TRACE(cut);
          const std::string suffix = m.inside ? m.inside : "";
          const auto old_data = get((m.from + suffix).c_str());
          const auto new_data = m.to ? get((m.to + suffix).c_str()) : std::vector<uint8_t>{};
          if (m.to) {
            EXPECT_TRUE(old_data == want || new_data == want) << "the file has no name";
          }
          EXPECT_TRUE(old_data.empty() || old_data == want);
          EXPECT_TRUE(new_data.empty() || new_data == want);
          EXPECT_EQ(get("D:\\keep.bin"), keep);
          // No lost chain: the file's clusters stay reachable, and a delete's chain is freed by
          // the mount after a cut between its two steps; no entry on free clusters, no broken
          // chain.
          const Fsck f = fsck(img);
          std::string msgs = f.messages;
          if (!old_data.empty() && !new_data.empty()) msgs = without_pair(msgs);
          EXPECT_EQ(msgs.find("Reclaimed"), std::string::npos) << f.messages;
          EXPECT_EQ(msgs.find("unused clusters"), std::string::npos) << f.messages;
          EXPECT_EQ(damage(msgs), "") << f.messages;
        }};
    const powercut::Outcome o = powercut::sweep(medium, run);
    EXPECT_TRUE(o.ended);
    EXPECT_GT(o.cuts, 0);
    RecordProperty(m.name, std::to_string(o.cuts));
    total += o.cuts;
    if (HasFailure()) break;
  }
  std::printf("FAT%d: %lld cuts of renames, moves and deletes checked\n", fat,
              static_cast<long long>(total));
}

INSTANTIATE_TEST_SUITE_P(Fat, FsRenameCut, ::testing::Values(16, 32));

// A recording protected by a rename or a move, and a day's folder moved aside, each cut at every
// write: the next mount keeps one name for the chain (a moved folder's ".." leading to the folder
// that holds it), so the recording loop's delete of its oldest entries frees nothing a kept
// name holds, and the recordings it writes next, which land in the freed clusters, damage no
// file.
struct Protect {
  const char* name;
  const char* from;
  const char* to;
  const char* inside;  // a moved folder: a file in it, by its path under the folder
};

const Protect kProtects[] = {
    {"rename_in_folder", "D:\\LOOP\\rec0001.mov", "D:\\LOOP\\rec0001 locked.mov", ""},
    {"move_to_event", "D:\\LOOP\\rec0001.mov", "D:\\EVENT\\rec0001.mov", ""},
    {"folder_move", "D:\\LOOP\\day1", "D:\\EVENT\\day1 kept", "\\clip.mov"},
};

class FsMoveCut : public CardTest, public ::testing::WithParamInterface<int> {};

TEST_P(FsMoveCut, TheMountKeepsOneNameAndTheLoopDamagesNothingAtEveryCut) {
  const int fat = GetParam();
  make(fat, fat == 32 ? 64 : 16, "-s 1");
  const auto clip = pattern(6000, 31), victim = pattern(7000, 32);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\LOOP"), nullptr), 0);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\EVENT"), nullptr), 0);
  // The oldest first: the day's folder, then recordings enough that a new entry of the loop
  // folder lands in another sector than the oldest one's.
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\LOOP\\day1"), nullptr), 0);
  ASSERT_EQ(put("D:\\LOOP\\day1\\clip.mov", clip), 0);
  std::vector<std::string> oldest = {"D:\\LOOP\\day1"};
  std::map<std::string, std::vector<uint8_t>> recs;
  for (int k = 1; k <= 8; ++k) {
    char n[40];
    std::snprintf(n, sizeof n, "D:\\LOOP\\rec%04d.mov", k);
    recs[n] = k == 1 ? victim : pattern(2000 + 100 * size_t(k), uint32_t(40 + k));
    ASSERT_EQ(put(n, recs[n]), 0);
    oldest.push_back(n);
  }
  flush();
  ASSERT_EQ(fsck_messages(), "");
  const std::string golden = dir.file("golden.img");
  EXPECT_TRUE(hosttest::copy_sparse(img, golden));

  int64_t total = 0;
  for (const Protect& p : kProtects) {
    SCOPED_TRACE(p.name);
    const std::string from = std::string(p.from) + p.inside, to = std::string(p.to) + p.inside;
    const std::vector<uint8_t>& want = *p.inside ? clip : victim;
    const powercut::Run run{
        [&] { boot(*this); },
        [&] { pf_rename_core(&Path(p.from), &Path(p.to), 1); },
        [&](int64_t cut) {
          SCOPED_TRACE(cut);
          // One name only, the file whole under it.
          const auto at_old = get(from.c_str()), at_new = get(to.c_str());
          EXPECT_TRUE(at_old.empty() != at_new.empty()) << "the chain has two names";
          EXPECT_EQ(at_old.empty() ? at_new : at_old, want);
          const bool moved = at_old.empty();
          if (*p.inside) {
            // The folder's ".." leads to the folder that holds it.
            PF_DIRENT up{}, parent{};
            const std::string kept = moved ? p.to : p.from;
            ASSERT_EQ(pf_find_entry(&up, vol, &Path((kept + "\\..").c_str())), 0);
            ASSERT_EQ(pf_find_entry(&parent, vol, &Path(moved ? "D:\\EVENT" : "D:\\LOOP")), 0);
            EXPECT_EQ(up.start_cluster, parent.start_cluster);
          }
          // The loop deletes its two oldest entries and records twice as much again.
          int gone = 0;
          for (const std::string& o : oldest) {
            if (gone == 2) break;
            const Path path(o.c_str());
            const int32_t rc = o == oldest[0] ? pf_rmtree_core(&path) : pf_remove_core(&path);
            if (rc == 0) ++gone;
          }
          EXPECT_EQ(gone, 2);
          const auto fresh = pattern(16000, 50);
          EXPECT_EQ(put("D:\\LOOP\\rec0009.mov", fresh), 0);
          EXPECT_EQ(put("D:\\LOOP\\rec0010.mov", fresh), 0);
          flush();
          const Fsck f = fsck(img);
          EXPECT_EQ(f.messages, "");
          if (!at_new.empty()) {
            EXPECT_EQ(get(to.c_str()), want);
            std::string m = to.substr(2);
            for (char& c : m) c = c == '\\' ? '/' : c;
            EXPECT_EQ(mcopy(m), want);
          }
          for (const auto& [name, data] : recs) {
            const auto v = get(name.c_str());
            EXPECT_TRUE(v.empty() || v == data) << name;
          }
          EXPECT_EQ(get("D:\\LOOP\\rec0009.mov"), fresh);
        }};
    const powercut::Outcome o = powercut::sweep(card_medium(*this, golden), run);
    EXPECT_TRUE(o.ended);
    EXPECT_GT(o.cuts, 0);
    RecordProperty(p.name, std::to_string(o.cuts));
    total += o.cuts;
    if (HasFailure()) break;
  }
  std::printf("FAT%d: %lld cuts of protecting moves checked\n", fat, static_cast<long long>(total));
}

INSTANTIATE_TEST_SUITE_P(Fat, FsMoveCut, ::testing::Values(16, 32));

// A folder move cut where both its names are on the card, and the mount that settles it cut in
// turn at each of its writes: the mount after keeps one name with its ".." right.
TEST_F(CardTest, AMountSettlingAMoveCutShortSettlesItAgainAfterACut) {
  make(16, 16, "-s 1");
  const auto clip = pattern(6000, 31);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\LOOP"), nullptr), 0);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\EVENT"), nullptr), 0);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\LOOP\\day1"), nullptr), 0);
  ASSERT_EQ(put("D:\\LOOP\\day1\\clip.mov", clip), 0);
  flush();
  const std::string start = dir.file("start.img"), twins = dir.file("twins.img");
  EXPECT_TRUE(hosttest::copy_sparse(img, start));
  // The first cut of the move that leaves the folder under both names, as mtools lists them.
  auto listed = [&](const char* folder, const char* name) {
    return must("MTOOLS_SKIP_CHECK=1 mdir -b -i '" + img + "' ::/" + folder + " 2>&1")
               .find(name) != std::string::npos;
  };
  bool found = false;
  for (int64_t n = 0; n < 64 && !found; ++n) {
    EXPECT_TRUE(hosttest::copy_sparse(start, img));
    boot(*this);
    disk->persist_budget = n;
    pf_rename_core(&Path("D:\\LOOP\\day1"), &Path("D:\\EVENT\\day1 kept"), 1);
    found = listed("LOOP", "day1") && listed("EVENT", "day1 kept");
    reset_all();
  }
  ASSERT_TRUE(found);
  EXPECT_TRUE(hosttest::copy_sparse(img, twins));
  const powercut::Run run{[&] {
                            reset_all();
                            disk = new_disk();
                            ASSERT_EQ(disk->open(), 0);
                          },
                          [&] { attach(img); },
                          [&](int64_t cut) {
                            SCOPED_TRACE(cut);
                            attach(img);
                            const auto at_old = get("D:\\LOOP\\day1\\clip.mov"),
                                       at_new = get("D:\\EVENT\\day1 kept\\clip.mov");
                            EXPECT_TRUE(at_old.empty() != at_new.empty());
                            EXPECT_EQ(at_old.empty() ? at_new : at_old, clip);
                            EXPECT_EQ(fsck_messages(), "");
                          }};
  const powercut::Outcome o = powercut::sweep(card_medium(*this, twins), run);
  EXPECT_TRUE(o.ended);
  EXPECT_GT(o.cuts, 0);
  RecordProperty("cuts", std::to_string(o.cuts));
}

// The first write of a mount takes the free count from a counter that reads the FAT on the
// medium, which first gets the FAT pages the write has changed: after a cut at each write the card
// has at most lost clusters (the FSInfo count is only a hint, which fsck.fat may correct) and the
// file written before reads back whole; the write that runs to its end leaves fsck.fat nothing to
// say.
TEST_F(CardTest, AWriteCountingFreeClustersOnTheMediumLeavesAtMostLostClustersAtEveryCut) {
  make(32, 64, "-s 1");
  const auto keep = pattern(3000, 1), grown = pattern(200 * 1024, 2);
  ASSERT_EQ(put("D:\\keep.bin", keep), 0);
  flush();
  const std::string golden = dir.file("golden.img");
  EXPECT_TRUE(hosttest::copy_sparse(img, golden));
  std::unique_ptr<MediumFreeCounter> counter;
  const powercut::Run run{[&] {
                            counter.reset();
                            boot(*this);
                            counter = std::make_unique<MediumFreeCounter>(*this);
                          },
                          [&] {
                            put("D:\\grown.bin", grown);
                            pf_cache_flush(vol);
                          },
                          [&](int64_t cut) {
                            SCOPED_TRACE(cut);
                            EXPECT_EQ(damage(fsck(img).messages), "");
                            EXPECT_EQ(get("D:\\keep.bin"), keep);
                          }};
  const powercut::Outcome o = powercut::sweep(card_medium(*this, golden), run);
  counter.reset();
  EXPECT_TRUE(o.ended);
  EXPECT_GT(o.cuts, 0);
  RecordProperty("cuts", std::to_string(o.cuts));
  EXPECT_EQ(fsck(img).messages, "");
  EXPECT_EQ(get("D:\\grown.bin"), grown);
}

// A wrong FSInfo free count, counted down to 0, must not make the card look full.
TEST_F(CardTest, AZeroFreeCountInFsInfoDoesNotStopWriting) {
  make(32, 64, "-s 1");
  ASSERT_EQ(put("D:\\a.bin", pattern(2000, 5)), 0);
  flush();
  // The FSInfo sector is sector 1: its free count at byte 488.
  write_bytes(img, 512 + 488, {3, 0, 0, 0});
  reset_all();
  disk = new_disk();
  ASSERT_EQ(disk->open(), 0);
  attach(img);
  const auto d = pattern(40000, 6);
  EXPECT_EQ(put("D:\\b.bin", d), 0);
  EXPECT_EQ(get("D:\\b.bin"), d);
  EXPECT_GT(free_clusters(), 0u);
}

// A folder big enough that the library keeps its hints (where entries in use and free entries
// begin, which names it holds) and a recording's loop in it: the oldest files go and new ones
// come, short and long names, one from the middle. After a cut at each write the card has at most
// lost clusters, mtools lists the folder as it was before or after each step and reads every file
// in it whole (a file being made may be empty), and the firmware goes on creating and deleting.
TEST_F(CardTest, ALoopInABigFolderKeepsEveryOtherFileAtEveryCut) {
  make(16, 16, "-s 1");
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\loop"), nullptr), 0);
  std::map<std::string, std::vector<uint8_t>> start;  // upper-case name -> data
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(c));
    return s;
  };
  char n[40];
  // 120 files, three in four with a long name: 300 entries.
  for (int i = 0; i < 120; ++i) {
    if (i % 4) std::snprintf(n, sizeof n, "rec front %04d.mp4", i);
    else std::snprintf(n, sizeof n, "F%07d.DAT", i);
    const auto d = pattern(100 + i * 7, uint32_t(i));
    ASSERT_EQ(put(("D:\\loop\\" + std::string(n)).c_str(), d), 0) << n;
    start[upper(n)] = d;
  }
  flush();
  ASSERT_EQ(fsck_messages(), "");
  const std::string golden = dir.file("golden.img");
  must("cp --sparse=always '" + img + "' '" + golden + "'");

  struct Step {
    const char* name;
    bool create;
  };
  // The first create reads the whole folder and takes its hints; the steps after it start there.
  const Step steps[] = {{"rec front 0120.mp4", true}, {"F0000000.DAT", false},
                        {"F0000124.DAT", true},       {"rec front 0001.mp4", false},
                        {"rec front 0121.mp4", true}, {"F0000060.DAT", false},
                        {"rec front 0002.mp4", false}, {"rec front 0122.mp4", true}};
  auto data_of = [](const std::string& name) { return pattern(700 + name.size(), 5); };
  // The folder after each number of whole steps.
  std::vector<std::map<std::string, std::vector<uint8_t>>> states{start};
  for (const Step& s : steps) {
    auto next = states.back();
    if (s.create) next[upper(s.name)] = data_of(s.name);
    else next.erase(upper(s.name));
    states.push_back(next);
  }
  const std::string out = dir.file("loop");
  const powercut::Run run{
      [&] { boot(*this); },
      [&] {
        for (const Step& s : steps) {
          const std::string p = "D:\\loop\\" + std::string(s.name);
          if (s.create ? put(p.c_str(), data_of(s.name)) : pf_remove_core(&Path(p.c_str())))
            return;
        }
      },
      [&](int64_t cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(damage(fsck(img).messages), "");
        // mtools copies the folder out; its names are one of the states, the file a cut step
        // was making aside.
        must("rm -rf '" + out + "' && mkdir '" + out + "'");
        mtools("mcopy -s -n ::/loop '" + out + "'");
        std::map<std::string, std::vector<uint8_t>> seen;
        for (const auto& f : std::filesystem::directory_iterator(out + "/loop"))
          seen[upper(f.path().filename().string())] =
              read_bytes(f.path().string(), 0, size_t(f.file_size()));
        size_t k = 0;
        auto names_of = [](const auto& m) {
          std::vector<std::string> v;
          for (const auto& [name, data] : m) v.push_back(name);
          return v;
        };
        while (k < states.size() && names_of(states[k]) != names_of(seen)) ++k;
        ASSERT_LT(k, states.size()) << "the folder is in none of the steps' states";
        for (const auto& [name, data] : seen) {
          const bool making = k > 0 && steps[k - 1].create && upper(steps[k - 1].name) == name;
          if (making && data.empty()) continue;
          EXPECT_EQ(data, states[k].at(name)) << name;
        }
        // The firmware sees the same folder and goes on.
        EXPECT_EQ(get("D:\\loop\\rec front 0119.mp4"), start.at("REC FRONT 0119.MP4"));
        EXPECT_EQ(put("D:\\loop\\after.mov", pattern(900, 8)), 0);
        EXPECT_EQ(pf_remove_core(&Path("D:\\loop\\rec front 0005.mp4")), 0);
        EXPECT_EQ(get("D:\\loop\\after.mov"), pattern(900, 8));
      }};
  const powercut::Outcome o = powercut::sweep(card_medium(*this, golden), run);
  EXPECT_TRUE(o.ended);
  EXPECT_GT(o.cuts, 0);
  RecordProperty("cuts", std::to_string(o.cuts));
  std::printf("%lld cuts of a loop in a big folder checked\n", static_cast<long long>(o.cuts));
  // The last check's create and delete went through as well.
  EXPECT_EQ(fsck_messages(), "");
}

// A long recording's reservations: the file's chain spans far more of the FAT than the cache
// holds, and each reservation starts from the place the chain keeps at its end. After a cut at
// each write the recording holds all it had, its new pieces are whole up to the last
// reservation that ended, mtools reads it as the firmware does, and the card has at most lost
// clusters.
TEST_F(CardTest, ALongRecordingsReservationsKeepItWholeAtEveryCut) {
  make(32, 64, "-s 1");
  const auto head = pattern(3 << 19, 21);  // 3,072 clusters: 12 KiB of FAT
  ASSERT_EQ(put("D:\\rec.mp4", head), 0);
  flush();
  ASSERT_EQ(fsck_messages(), "");
  const std::string golden = dir.file("golden.img");
  must("cp --sparse=always '" + img + "' '" + golden + "'");
  const std::vector<uint8_t> pieces[] = {pattern(8192, 22), pattern(8192, 23)};
  const powercut::Run run{
      [&] { boot(*this); },
      [&] {
        // The first reservation's walk leaves the chain's end known; the next ones start there.
        for (const auto& p : pieces)
          if (reserve_and_write("D:\\rec.mp4", 16, p)) return;
      },
      [&](int64_t cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(damage(fsck(img).messages), "");
        const auto v = get("D:\\rec.mp4");
        EXPECT_EQ(mcopy("/rec.mp4"), v);
        ASSERT_GE(v.size(), head.size());
        ASSERT_EQ((v.size() - head.size()) % 8192, 0u) << v.size();
        EXPECT_TRUE(std::equal(head.begin(), head.end(), v.begin()));
        // Pieces before the last one present were closed before the cut.
        const size_t n = (v.size() - head.size()) / 8192;
        ASSERT_LE(n, std::size(pieces));
        for (size_t k = 0; k + 1 < n; ++k)
          EXPECT_TRUE(std::equal(pieces[k].begin(), pieces[k].end(),
                                 v.begin() + long(head.size() + k * 8192)))
              << k;
        // The firmware goes on recording.
        EXPECT_EQ(reserve_and_write("D:\\rec.mp4", 16, pattern(8192, 25)), 0);
      }};
  const powercut::Outcome o = powercut::sweep(card_medium(*this, golden), run);
  EXPECT_TRUE(o.ended);
  EXPECT_GT(o.cuts, 0);
  RecordProperty("cuts", std::to_string(o.cuts));
  std::printf("%lld cuts of a long recording's reservations checked\n",
              static_cast<long long>(o.cuts));
  EXPECT_EQ(fsck_messages(), "");
  EXPECT_EQ(get("D:\\rec.mp4").size(), head.size() + 3 * 8192);
}

}  // namespace
}  // namespace fstest
