// Cluster editing with real data: contents read back through mcopy, fsck.fat after every step.
#include <numeric>

#include "card.h"
#include "judge.h"
#include "pf_server.h"

namespace {

using namespace fstest;

class FsEdit : public CardTest {
 public:
  uint32_t cs = 0;
  void card() {
    make(16, 32, "-s 8");
    cs = uint32_t{vol->bytes_per_sector} << vol->cluster_shift;
    ASSERT_EQ(cs, 4096u);
  }
  uint32_t ins(const char* p, uint32_t a, uint32_t b, int32_t* rc = nullptr) {
    uint32_t n = 0;
    const int32_t r = pf_cinsert_core(&Path(p), a, b, &n);
    if (rc) *rc = r;
    return n;
  }
  uint32_t del(const char* p, uint32_t a, uint32_t b, int32_t* rc = nullptr) {
    uint32_t n = 0;
    const int32_t r = pf_cdelete_core(&Path(p), a, b, &n);
    if (rc) *rc = r;
    return n;
  }
  void clean(const char* step) { EXPECT_EQ(fsck_messages(), "") << step; }
  std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t a, size_t b) {
    return std::vector<uint8_t>(v.begin() + long(a), v.begin() + long(b));
  }
};

TEST_F(FsEdit, InsertAndDelete) {
  card();
  const auto d = pattern(100000, 1);
  ASSERT_EQ(put("D:\\movie.mp4", d), 0);
  // 25 clusters; 2 more at the end: the last cluster counts as full.
  EXPECT_EQ(ins("D:\\movie.mp4", 25, 2), 2u);
  auto got = mcopy("/movie.mp4");
  ASSERT_EQ(got.size(), 100000u + 2400u + 8192u);
  EXPECT_EQ(slice(got, 0, 100000), d);
  clean("insert at the end");
  // One at the start of a three-cluster file: the data moves one cluster up.
  const auto t = pattern(3 * 4096, 2);
  ASSERT_EQ(put("D:\\three.bin", t), 0);
  EXPECT_EQ(ins("D:\\three.bin", 0, 1), 1u);
  got = mcopy("/three.bin");
  ASSERT_EQ(got.size(), 4u * 4096);
  EXPECT_EQ(slice(got, 4096, got.size()), t);
  clean("insert at the start");
  // In the middle.
  EXPECT_EQ(ins("D:\\three.bin", 2, 3), 3u);
  got = mcopy("/three.bin");
  ASSERT_EQ(got.size(), 7u * 4096);
  EXPECT_EQ(slice(got, 4096, 8192), slice(t, 0, 4096));
  EXPECT_EQ(slice(got, 5 * 4096, 7 * 4096), slice(t, 4096, 3 * 4096));
  clean("insert in the middle");
  // Delete 2 at offset 1 from four clusters: clusters 0 and 3 stay.
  const auto f = pattern(4 * 4096, 3);
  ASSERT_EQ(put("D:\\four.bin", f), 0);
  EXPECT_EQ(del("D:\\four.bin", 1, 2), 2u);
  got = mcopy("/four.bin");
  ASSERT_EQ(got.size(), 2u * 4096);
  EXPECT_EQ(slice(got, 0, 4096), slice(f, 0, 4096));
  EXPECT_EQ(slice(got, 4096, 8192), slice(f, 3 * 4096, 4 * 4096));
  clean("delete in the middle");
  // Delete 10 at offset 1 of 3.5 clusters: 2.5 clusters' worth goes.
  const auto h = pattern(3 * 4096 + 2048, 4);
  ASSERT_EQ(put("D:\\half.bin", h), 0);
  EXPECT_EQ(del("D:\\half.bin", 1, 10), 3u);
  EXPECT_EQ(mcopy("/half.bin"), slice(h, 0, 4096));
  clean("delete to the end");
  EXPECT_EQ(del("D:\\half.bin", 0, 1), 1u);
  EXPECT_EQ(mcopy("/half.bin").size(), 0u);
  clean("delete all");
  // Refusals.
  int32_t rc = 0;
  EXPECT_EQ(ins("D:\\four.bin", 9, 1, &rc), 0u);
  EXPECT_EQ(rc, PF_E_ARG);
  EXPECT_EQ(ins("D:\\four.bin", 0, 0, &rc), 0u);
  EXPECT_EQ(rc, PF_E_ARG);
  EXPECT_EQ(del("D:\\half.bin", 0, 1, &rc), 0u);
  EXPECT_EQ(rc, PF_E_ARG);
  PF_HANDLE* o = open("D:\\four.bin", "r");
  EXPECT_EQ(del("D:\\four.bin", 0, 1, &rc), 0u);
  EXPECT_EQ(rc, PF_E_OPEN);
  pf_close_core(o);
}

// The library remembers places in chains it walked; every edit must leave its own reads agreeing
// with what mtools reads from the card.
TEST_F(FsEdit, ReadsAfterEditsAgreeWithTheCard) {
  card();
  ASSERT_EQ(put("D:\\a.bin", pattern(12 * 4096, 7)), 0);
  ASSERT_EQ(put("D:\\b.bin", pattern(5 * 4096 + 10, 8)), 0);
  const auto same = [&](const char* step, std::initializer_list<const char*> files) {
    for (const char* f : files) {
      const std::string lib = std::string("D:\\") + f;
      EXPECT_EQ(get(lib.c_str()), mcopy(std::string("/") + f)) << step << ": " << f;
    }
    clean(step);
  };
  same("written", {"a.bin", "b.bin"});
  EXPECT_EQ(ins("D:\\a.bin", 12, 3), 3u);
  same("insert at the end", {"a.bin"});
  EXPECT_EQ(ins("D:\\a.bin", 4, 2), 2u);
  same("insert in the middle", {"a.bin"});
  EXPECT_EQ(del("D:\\a.bin", 2, 3), 3u);
  same("delete in the middle", {"a.bin"});
  ASSERT_EQ(pf_combine_core(&Path("D:\\a.bin"), &Path("D:\\b.bin")), 0);
  same("combine", {"a.bin"});
  ASSERT_EQ(pf_divide_core(&Path("D:\\a.bin"), &Path("D:\\b.bin"), 6 * 4096), 0);
  same("divide", {"a.bin", "b.bin"});
  ASSERT_EQ(pf_remove_core(&Path("D:\\a.bin")), 0);
  ASSERT_EQ(put("D:\\c.bin", pattern(20 * 4096, 9)), 0);
  same("remove and reuse", {"b.bin", "c.bin"});
}

// A recording grows its file one reservation at a time (closed, clusters inserted at its end,
// opened again where it stood, written). Each reservation must read as much of the card at 6 MiB
// as at 1 MiB: the places its chain keeps lead to its end. Walking from the file's first cluster
// instead reads every FAT page on the way once the chain outgrows the FAT cache (here 8 KiB of
// FAT, 2,048 clusters of 512 bytes). The same when the file API syncs the drive after each close
// (its write-through mode, the recorder's): the sync drops the cache's pages, not the places.
TEST_F(FsEdit, AReservationReadsAsMuchAtAnyLengthOfTheFile) {
  make(32, 64, "-s 1");
  const auto piece = pattern(64 * 1024, 4);
  for (const bool synced : {false, true}) {
    SCOPED_TRACE(synced ? "synced after each close" : "closed");
    const char* name = synced ? "D:\\synced.mp4" : "D:\\rec.mp4";
    ASSERT_EQ(put(name, {}), 0);
    std::vector<uint64_t> units;  // units read by each reservation and its write
    for (int k = 0; k < 96; ++k) {
      const uint64_t before = disk->units_read;
      ASSERT_EQ(reserve_and_write(name, 128, piece), 0) << k;
      if (synced) {
        ASSERT_EQ(pf_sync_core('D', 1), 0);
      }
      units.push_back(disk->units_read - before);
    }
    const auto sum = [&](size_t from) {
      return std::accumulate(units.begin() + long(from), units.begin() + long(from + 8),
                             uint64_t{0});
    };
    // Steps 8-15 end at 1 MiB, 88-95 at 6 MiB (the chain then spans 48 KiB of FAT).
    EXPECT_LE(sum(88), sum(8) + 8) << "reads grow with the file's length";
    EXPECT_EQ(fsck_messages(), "");
    const auto whole = mcopy(std::string("/") + (name + 3));
    ASSERT_EQ(whole.size(), 96u * piece.size());
    for (size_t at = 0; at < whole.size(); at += piece.size())
      ASSERT_TRUE(std::equal(piece.begin(), piece.end(), whole.begin() + long(at))) << at;
  }
}

TEST_F(FsEdit, DivideAndCombine) {
  card();
  const uint32_t S = 5 * 4096 + 300;
  const auto d = pattern(S, 5);
  struct {
    uint32_t n;
    uint32_t second_size;
  } cases[] = {{2 * 4096, S - 2 * 4096}, {2 * 4096 + 100, S - 2 * 4096}, {0, S}, {S, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    ASSERT_EQ(put("D:\\whole.mov", d), 0);
    const uint32_t before = free_clusters();
    ASSERT_EQ(pf_divide_core(&Path("D:\\whole.mov"), &Path("D:\\second part.mov"), c.n), 0);
    EXPECT_EQ(mcopy("/whole.mov"), slice(d, 0, c.n));
    const auto second = mcopy("/second part.mov");
    ASSERT_EQ(second.size(), c.second_size);
    if (c.n % 4096 && c.n != S) {
      // The copied boundary cluster: its first bytes repeat the end of the first file.
      EXPECT_EQ(second, slice(d, c.n - c.n % 4096, S));
      EXPECT_EQ(free_clusters(), before - 1);
    } else {
      EXPECT_EQ(second, slice(d, c.n, S));
      EXPECT_EQ(free_clusters(), before);
    }
    clean("divide");
    ASSERT_EQ(pf_remove_core(&Path("D:\\second part.mov")), 0);
    ASSERT_EQ(pf_remove_core(&Path("D:\\whole.mov")), 0);
  }
  // Combine 100 and 50 bytes: 4146, the second's data at the next cluster boundary.
  ASSERT_EQ(put("D:\\a.bin", pattern(100, 6)), 0);
  ASSERT_EQ(put("D:\\b.bin", pattern(50, 7)), 0);
  ASSERT_EQ(pf_combine_core(&Path("D:\\a.bin"), &Path("D:\\b.bin")), 0);
  const auto c = mcopy("/a.bin");
  ASSERT_EQ(c.size(), 4146u);
  EXPECT_EQ(slice(c, 0, 100), pattern(100, 6));
  EXPECT_EQ(slice(c, 4096, 4146), pattern(50, 7));
  EXPECT_EQ(mtools("mdir -b ::").find("B.BIN"), std::string::npos);
  clean("combine");
  EXPECT_EQ(pf_combine_core(&Path("D:\\a.bin"), &Path("D:\\a.bin")), PF_E_ARG);
  ASSERT_EQ(put("D:\\b.bin", pattern(50, 7)), 0);
  PF_HANDLE* o = open("D:\\b.bin", "r");
  EXPECT_EQ(pf_combine_core(&Path("D:\\a.bin"), &Path("D:\\b.bin")), PF_E_OPEN);
  pf_close_core(o);
  EXPECT_EQ(pf_divide_core(&Path("D:\\a.bin"), &Path("D:\\b.bin"), 10), PF_E_EXISTS);
  EXPECT_EQ(mcopy("/a.bin"), c);
  clean("refusals");
}

intptr_t through_handler(uint32_t code, const char* path, uint32_t v1, uint32_t v2 = 0) {
  PF_MSG m{};
  m.req.code = code;
  m.req.ref1 = reinterpret_cast<uintptr_t>(path);
  m.req.value1 = v1;
  m.req.value2 = v2;
  pf_dispatch_request(&m);
  return m.req.result;
}

TEST_F(FsEdit, FullCardInsertionIsPartialAndAllOrNothingRollsBack) {
  card();
  ASSERT_EQ(put("D:\\m.bin", pattern(4096, 8)), 0);
  // Fill all but three clusters.
  const uint32_t free_now = free_clusters();
  ASSERT_EQ(put("D:\\fill.bin", pattern(size_t{free_now - 3} * 4096, 9)), 0);
  ASSERT_EQ(free_clusters(), 3u);
  pf_record_error(nullptr, PF_E_EXISTS);
  EXPECT_EQ(through_handler(PF_CODE_CINSERT_ALL, "D:\\m.bin", 4), -1);
  EXPECT_EQ(pf_last_error(), PF_E_EXISTS);  // the partial insert recorded nothing
  EXPECT_EQ(free_clusters(), 3u);
  EXPECT_EQ(mcopy("/m.bin"), pattern(4096, 8));
  clean("rolled back");
  EXPECT_EQ(through_handler(PF_CODE_CINSERT, "D:\\m.bin", 1, 5), 3);
  EXPECT_EQ(free_clusters(), 0u);
  EXPECT_EQ(mcopy("/m.bin").size(), 4u * 4096);
  clean("partial");
  EXPECT_EQ(through_handler(PF_CODE_CDELETE_ONE, "D:\\m.bin", 1), 0);
  EXPECT_EQ(through_handler(PF_CODE_CDELETE, "D:\\m.bin", 1, 9), 2);
  EXPECT_EQ(mcopy("/m.bin"), pattern(4096, 8));
  clean("deleted again");
}

int32_t dirext_calls;
int32_t dirext(int32_t, uint32_t, uint32_t) {
  ++dirext_calls;
  return 0;
}

TEST_F(FsEdit, InsertionIntoALongDirectoryKeepsItsChain) {
  card();
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\dir"), nullptr), 0);
  // 200 entries: the directory spans two clusters of 128 entries.
  for (int i = 0; i < 200; ++i) {
    const std::string p = "D:\\dir\\F" + std::to_string(i);
    ASSERT_EQ(put(p.c_str(), {}), 0);
  }
  PF_DIRENT d{};
  ASSERT_EQ(pf_find_entry(&d, vol, &Path("D:\\dir")), 0);
  auto chain = [&] {
    std::vector<uint32_t> v;
    uint32_t c = d.start_cluster;
    while (c >= 2 && c < 0xFFF8 && v.size() < 100) {
      v.push_back(c);
      if (pf_fat_get_raw(vol, c, &c) != 0) break;
    }
    return v;
  };
  std::vector<uint32_t> before = chain(), after;
  ASSERT_EQ(before.size(), 2u);
  pf_set_dirext_hook(dirext);
  uint32_t n = 0;
  ASSERT_EQ(pf_cinsert_core(&Path("D:\\dir"), 0, 1, &n), 0);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(dirext_calls, 1);
  pf_clear_dirext_hook();
  after = chain();
  // The new cluster follows the first one, and the rest of the old chain follows it.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[2], before[1]);
  const Fsck f = fsck(img);
  EXPECT_EQ(f.messages.find("ross"), std::string::npos) << f.messages;
  EXPECT_EQ(f.messages.find("ost cluster"), std::string::npos) << f.messages;
}

// A delete of clusters cut off by a power failure after each possible number of writes.
TEST_F(FsEdit, DeleteInterruptedByAPowerCutLeaksAtMostLostClusters) {
  card();
  ASSERT_EQ(put("D:\\rec.mp4", pattern(12 * 4096, 10)), 0);
  ASSERT_EQ(put("D:\\other.bin", pattern(3 * 4096, 11)), 0);
  flush();
  const std::string golden = dir.file("golden.img");
  EXPECT_TRUE(hosttest::copy_sparse(img, golden));
  for (int64_t cut = 0; cut < 40; ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_TRUE(hosttest::copy_sparse(golden, img));
    reset_all();
    disk = new_disk();
    ASSERT_EQ(disk->open(), 0);
    attach(img);
    disk->persist_budget = cut;
    uint32_t n = 0;
    ASSERT_EQ(pf_cdelete_core(&Path("D:\\rec.mp4"), 3, 4, &n), 0);
    pf_cache_flush(vol);
    const bool finished = disk->persist_budget > 0;
    disk->persist_budget = -1;
    const Fsck f = fsck(img);
    EXPECT_EQ(f.messages.find("ross-linked"), std::string::npos) << f.messages;
    EXPECT_EQ(f.messages.find("free cluster"), std::string::npos) << f.messages;
    EXPECT_EQ(f.messages.find("Free cluster"), std::string::npos) << f.messages;
    if (finished) {
      EXPECT_EQ(f.messages, "");
      // The delete takes several ordered writes; every cut before the last was looked at.
      EXPECT_GE(cut, 4);
      RecordProperty("writes", std::to_string(cut));
      break;
    }
  }
}

}  // namespace
