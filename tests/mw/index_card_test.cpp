// The index back-ends on the full image with a card in slot 0: the temporary file on the FAT
// volume (judged by mdir, mcopy and fsck.fat, reopened after a power cut through a stand-in DMF)
// and the raw back-end over sector-media partition 9 of the card (read back from the image).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "arch/le.h"
#include "dmf_standin.h"
#include "host.h"
#include "judge.h"
#include "mw/index.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mwrig.h"
#include "powercut.h"
#include "sm.h"
#include "tools.h"

using mwrig::MiB;

namespace {

uintptr_t U(const void* p) { return reinterpret_cast<uintptr_t>(p); }

std::vector<uint32_t> events;
ER record_event(uint32_t w) {
  events.push_back(w);
  return E_OK;
}
bool posted(uint32_t w) { return std::find(events.begin(), events.end(), w) != events.end(); }

// The stand-in DMF: every path belongs to layout 0, whose current folder is D:\DCIM.
int32_t dmf_init() { return 0; }
int32_t dmf_layout(uintptr_t, uintptr_t) { return 0; }
int32_t dmf_func(uint32_t cmd, uintptr_t, uintptr_t a2) {
  if (cmd != 0xBC000073) return -1;
  auto* req = reinterpret_cast<IDX_DMF_PATH_REQ*>(a2);
  if (!req || req->kind != 2 || req->units < 8) return -1;
  std::memcpy(req->path, u"D:\\DCIM", sizeof u"D:\\DCIM");
  return 0;
}
constexpr MW_MODULE_DESC DMF{dmf_init, nullptr, nullptr, dmf_layout, nullptr, dmf_func, nullptr};

using mwrig::random_bytes;

// A user of one back-end: its descriptor and a context.
struct User {
  const INDEX_DESC* d = nullptr;
  INDEX_CONTEXT* c = nullptr;
  explicit User(int32_t id) {
    EXPECT_EQ(AMP_index_cmd(IDX_CMD_GET_DESC, static_cast<uintptr_t>(id), U(&d)), 0);
    EXPECT_EQ(AMP_index_cmd(IDX_CMD_TAKE_CTX, 0, U(&c)), 0);
  }
  ~User() { AMP_index_cmd(IDX_CMD_RELEASE_CTX, 0, U(c)); }
  int32_t open(const char16_t* url, int32_t size) { return d->open(c, url, size); }
  int32_t write(uint32_t at, const std::vector<uint8_t>& v) {
    return d->write(c, at, static_cast<uint32_t>(v.size()), v.data());
  }
  std::vector<uint8_t> read(uint32_t at, uint32_t n) {
    std::vector<uint8_t> v(n);
    if (d->read(c, at, n, v.data()) != static_cast<int32_t>(n)) v.clear();
    return v;
  }
};

// Brings up what the application would: the event hook, the root drive D:, the stand-in DMF and
// the back-end; its id.
int32_t setup(const INDEX_DESC* desc) {
  events.clear();
  AMP_system_cmd(0xB0000092, reinterpret_cast<uintptr_t>(&record_event), 0);
  const int32_t root = 3;
  mw_set_root_drive(&root);
  dmf_stand_in(&DMF);
  int32_t id = -1;
  EXPECT_EQ(AMP_index_cmd(IDX_CMD_REGISTER, U(desc), U(&id)), 0);
  return id;
}

std::string mdir(const std::string& img, const std::string& dir) {
  return hosttest::run("MTOOLS_SKIP_CHECK=1 mdir -b -i " + mwrig::volume(img) + " ::" + dir).out;
}

struct Card {
  fstest::TempDir dir;
  std::string img;
  std::unique_ptr<mwrig::Rig> rig;
  explicit Card(uint64_t bytes = 512 * MiB, const std::string& mkfs = "-s 8") {
    img = dir.file("card.img");
    mwrig::make_card(img, bytes, mkfs);
    fstest::must("MTOOLS_SKIP_CHECK=1 mmd -i " + mwrig::volume(img) + " ::DCIM");
    boot();
  }
  void boot() {
    rig.reset();
    CardSpec spec;
    spec.image = img;
    spec.speed = "instant";
    rig = std::make_unique<mwrig::Rig>(spec);
    EXPECT_TRUE(rig->ready());
  }
  bool run(std::function<void()> work) { return rig->on_task(std::move(work)); }
};

// ---- the temporary file ----

TEST(TempIndex, OpensWholeClustersUnderTheIdxNameAndRemovesAtClose) {
  Card card;
  int32_t id = -1;
  int32_t one = 0, third = 0, limit_get = 0, big_get = 0, cluster = 0;
  uint32_t got_limit = 0, got_free = 0, free_kb = 0, got_cluster = 0;
  int32_t open_b = 0;
  bool three_four = false;
  ASSERT_TRUE(card.run([&] {
    id = setup(&idx_temp_desc);
    // Four records: a recording's two streams, an event clip or the editor's output beside them
    // and one more; the fifth open finds none.
    User a(id), b(id), c(id), d(id), e(id);
    one = a.open(u"D:\\DCIM\\MOV0001.TMP", 1);
    open_b = b.open(u"D:\\DCIM\\MOV0002.IDX", 5000);
    three_four = c.open(u"D:\\DCIM\\MOV0003.TMP", 1) > 0 && d.open(u"D:\\DCIM\\MOV0004.TMP", 1) > 0;
    third = e.open(u"D:\\DCIM\\MOV0005.TMP", 1);
    // The size parameter: the smaller of the limit and the drive's free bytes.
    const uintptr_t set_small[3] = {U(a.c), IDX_PARAM_SIZE, 1 * MiB};
    AMP_index_cmd(IDX_CMD_SET_PARAM, static_cast<uintptr_t>(id), U(set_small));
    const uintptr_t get[3] = {U(a.c), IDX_PARAM_SIZE, U(&got_limit)};
    limit_get = AMP_index_cmd(IDX_CMD_GET_PARAM, static_cast<uintptr_t>(id), U(get));
    const uintptr_t set_big[3] = {U(a.c), IDX_PARAM_SIZE, 0xFFFFFFFFu};
    AMP_index_cmd(IDX_CMD_SET_PARAM, static_cast<uintptr_t>(id), U(set_big));
    const uintptr_t get2[3] = {0, IDX_PARAM_SIZE, U(&got_free)};
    big_get = AMP_index_cmd(IDX_CMD_GET_PARAM, static_cast<uintptr_t>(id), U(get2));
    free_kb = static_cast<uint32_t>(mw_get_free_space('D'));
    const uintptr_t get3[3] = {0, IDX_PARAM_CLUSTER, U(&got_cluster)};
    cluster = AMP_index_cmd(IDX_CMD_GET_PARAM, static_cast<uintptr_t>(id), U(get3));
    mw_sync_all_drives();
  }));
  EXPECT_EQ(one, 4096) << "size 1 takes one cluster";
  EXPECT_EQ(open_b, 8192);
  EXPECT_TRUE(three_four);
  EXPECT_EQ(third, -1);
  EXPECT_TRUE(posted(IDX_ERR_NO_RECORD));
  EXPECT_EQ(limit_get, 0);
  EXPECT_EQ(got_limit, 1 * MiB);
  EXPECT_EQ(big_get, 0);
  EXPECT_EQ(uint64_t{got_free}, uint64_t{free_kb} * 1024);
  EXPECT_EQ(cluster, 0);
  EXPECT_EQ(got_cluster, 4096u);
  // While open, the files are on the card under the IDX name.
  const std::string open_list = mdir(card.img, "DCIM");
  EXPECT_NE(open_list.find("MOV0001.IDX"), std::string::npos) << open_list;
  EXPECT_NE(open_list.find("MOV0002.IDX"), std::string::npos) << open_list;
  EXPECT_EQ(open_list.find("TMP"), std::string::npos) << open_list;
  ASSERT_TRUE(card.run([&] {
    // The users above are gone; their records are not: remove them all.
    EXPECT_EQ(AMP_index_cmd(IDX_CMD_REMOVE_ALL, 0, 0), 0);
    mw_sync_all_drives();
  }));
  const std::string closed_list = mdir(card.img, "DCIM");
  EXPECT_EQ(closed_list.find(".IDX"), std::string::npos) << closed_list;
}

TEST(TempIndex, RefusesUrlsWithoutRoomForTheExtensionAndSizesBeyondTheLimit) {
  Card card;
  std::vector<int32_t> got;
  std::vector<bool> posted_open;
  std::u16string long_url = u"D:\\DCIM\\" + std::u16string(52, u'A') + u".MP4";  // '.' at 60
  ASSERT_TRUE(card.run([&] {
    const int32_t id = setup(&idx_temp_desc);
    User a(id);
    for (const char16_t* url : {u"D:\\DCIM\\NOEXT", long_url.c_str()}) {
      events.clear();
      got.push_back(a.open(url, 100));
      posted_open.push_back(posted(IDX_ERR_OPEN));
    }
    const uintptr_t set[3] = {U(a.c), IDX_PARAM_SIZE, 8192};
    AMP_index_cmd(IDX_CMD_SET_PARAM, static_cast<uintptr_t>(id), U(set));
    events.clear();
    got.push_back(a.open(u"D:\\DCIM\\BIG.MP4", 8193));
    posted_open.push_back(posted(IDX_ERR_OPEN));
    // A short extension is replaced whole, and the record still opens after the refusals.
    got.push_back(a.open(u"D:\\DCIM\\S.M", 8192));
    EXPECT_EQ(a.d->close(a.c), 0);
    mw_sync_all_drives();
  }));
  EXPECT_EQ(got, (std::vector<int32_t>{-1, -1, -1, 8192}));
  EXPECT_EQ(posted_open, (std::vector<bool>{true, true, true}));
  const std::string list = mdir(card.img, "DCIM");
  EXPECT_EQ(list.find("IDX"), std::string::npos) << list;
  EXPECT_EQ(list.find("NOEXT"), std::string::npos) << list;
}

// A 48 MB index: written at both ends, kept by 0xB4001008 and found again, and the volume clean.
TEST(TempIndex, KeptIndexReopensAndTheVolumeStaysClean) {
  Card card;
  const auto head = random_bytes(3000, 1), tail = random_bytes(5000, 2);
  constexpr int32_t SIZE = 48 * MiB;
  int32_t opened = 0, reopened = 0, after = 0;
  std::vector<uint8_t> h, t;
  ASSERT_TRUE(card.run([&] {
    const int32_t id = setup(&idx_temp_desc);
    // The recovery's check asks this before any record is open: nothing to close, no failure.
    EXPECT_EQ(AMP_index_cmd(IDX_CMD_KEEP, 0, 0), 0);
    User a(id);
    opened = a.open(u"D:\\DCIM\\MOV0007.MP4", SIZE);
    EXPECT_EQ(a.write(1, head), 3000);
    EXPECT_EQ(a.write(SIZE - 5000, tail), 5000);
    EXPECT_EQ(a.d->sync(a.c), 0);
    EXPECT_EQ(AMP_index_cmd(IDX_CMD_KEEP, 0, 0), 0);
    uint8_t byte = 0;
    EXPECT_EQ(a.d->read(a.c, 0, 1, &byte), -1) << "a kept record is closed";
    User b(id);
    reopened = b.open(nullptr, -1);
    h = b.read(1, 3000);
    t = b.read(SIZE - 5000, 5000);
    uint8_t past[11];
    after = b.d->read(b.c, SIZE - 10, 11, past);
    EXPECT_EQ(AMP_index_cmd(IDX_CMD_KEEP, 0, 0), 0);
    mw_sync_all_drives();
  }));
  EXPECT_EQ(opened, SIZE);
  EXPECT_EQ(reopened, SIZE);
  EXPECT_EQ(h, head);
  EXPECT_EQ(t, tail);
  EXPECT_EQ(after, -1) << "a read past the end is refused";
  card.rig->unmount();
  EXPECT_EQ(mwrig::fsck(card.img), "");
  const auto file = mwrig::mcopy(card.img, "DCIM/MOV0007.IDX");
  ASSERT_EQ(file.size(), size_t{SIZE});
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), file.end() - 5000));
}

// Power fails after each card write of a recording's index (open, writes, sync): after the next
// boot the volume holds no damage, and once the sync was reached the reopen through the DMF's
// folder reads back what was written.
TEST(TempIndex, PowerCutThenReopenWithNegativeSize) {
  fstest::TempDir dir;
  const std::string start = dir.file("start.img"), img = dir.file("card.img");
  mwrig::make_card(start, 300 * MiB, "-s 8");
  fstest::must("MTOOLS_SKIP_CHECK=1 mmd -i " + mwrig::volume(start) + " ::DCIM");
  const auto data = random_bytes(2000, 9);
  std::unique_ptr<mwrig::Rig> rig;
  CardSpec spec;
  spec.image = img;
  spec.speed = "instant";
  bool lost = false, synced = false;
  const powercut::Medium medium = mwrig::card_medium(rig, start, img, lost);
  int wrong = 0;
  const powercut::Run run{
      [&] {
        rig.reset();
        rig = std::make_unique<mwrig::Rig>(spec);
      },
      [&] {
        synced = false;
        rig->on_task([&] {
          const int32_t id = setup(&idx_temp_desc);
          User a(id);
          if (a.open(u"D:\\DCIM\\MOV0001.TMP", 8000) != 8192) return;
          for (uint32_t at = 0; at < data.size(); at += 2000)
            a.d->write(a.c, at, 2000, data.data() + at);
          synced = a.d->sync(a.c) == 0 && !lost;
        });
      },
      [&](int64_t cut) {
        int32_t size = 0;
        std::vector<uint8_t> back;
        rig->on_task([&] {
          const int32_t id = setup(&idx_temp_desc);
          User a(id);
          size = a.open(nullptr, -1);
          if (size > 0) back = a.read(0, static_cast<uint32_t>(data.size()));
          AMP_index_cmd(IDX_CMD_REMOVE_ALL, 0, 0);
        });
        rig->unmount();
        rig.reset();
        const std::string f = mwrig::fsck(img);
        bool bad = mwrig::damaged(f);
        if (synced) bad |= size != 8192 || back != data;
        if (bad) {
          ++wrong;
          ADD_FAILURE() << "cut after write " << cut << ": size " << size << " " << f;
        }
      }};
  mwrig::expect_sweep(medium, run, 400, wrong);
}

// ---- the raw back-end on sector-media partition 9 of the card ----

constexpr uint32_t STG_START = 40960;  // the storage volume of a card with sector media
constexpr uint32_t P9_FIRST = 25604, P9_SECTORS = 10240;

// A card laid out as the sector media expects: partition 9 below the FAT volume.
struct RawCard {
  fstest::TempDir dir;
  std::string img;
  std::unique_ptr<mwrig::Rig> rig;
  explicit RawCard(const std::vector<uint8_t>& header = {}) {
    img = dir.file("card.img");
    fstest::make_sparse(img, 128 * MiB);
    fstest::must("printf 'label-id: 0x63617264\\nstart=" + std::to_string(STG_START) +
                 ", type=0c\\n' | sfdisk -q --no-tell-kernel '" + img +
                 "' && mkfs.fat --invariant -F 32 --offset " +
                 std::to_string(STG_START) + " '" + img + "' >/dev/null");
    if (!header.empty()) fstest::write_bytes(img, uint64_t{P9_FIRST} * 512, header);
    CardSpec spec;
    spec.image = img;
    spec.speed = "instant";
    rig = std::make_unique<mwrig::Rig>(spec);
    EXPECT_TRUE(rig->ready());
  }
  bool run(std::function<void()> work) { return rig->on_task(std::move(work)); }
  std::vector<uint8_t> sectors(uint32_t first, uint32_t n) {
    return fstest::read_bytes(img, uint64_t{P9_FIRST + first} * 512, size_t{n} * 512);
  }
};

// The sector media up on the card, then the raw back-end registered over it.
int32_t raw_setup() {
  EXPECT_EQ(sm_dev_init(3), 0);
  EXPECT_EQ(sm_get_part(SM_PART_RAW)->first, P9_FIRST);
  EXPECT_EQ(sm_get_part_sectors(SM_PART_RAW), P9_SECTORS);
  return setup(&idx_raw_desc);
}

std::vector<uint8_t> header_of(const std::vector<std::pair<uint32_t, uint32_t>>& entries,
                               uint8_t fill = 0) {
  std::vector<uint8_t> h(512, fill);
  for (size_t i = 0; i < entries.size(); ++i) {
    put_le32(h.data() + 8 * i, entries[i].first);
    put_le32(h.data() + 8 * i + 4, entries[i].second);
  }
  return h;
}

std::vector<std::pair<uint32_t, uint32_t>> entries_of(const std::vector<uint8_t>& h) {
  std::vector<std::pair<uint32_t, uint32_t>> e;
  for (int i = 0; i < 4; ++i) e.emplace_back(get_le32(h.data() + 8 * i), get_le32(h.data() + 8 * i + 4));
  return e;
}

constexpr std::pair<uint32_t, uint32_t> FREE{IDX_RAW_FREE, 0};

struct HeaderCase {
  const char* name;
  std::vector<uint8_t> before;
  bool kept;  // sector 0 survives init
};

// Sector 0 is formatted unless every entry is free or a sound extent.
TEST(RawIndexCard, HeaderIsFormattedOnlyWhenNeitherFreeNorSound) {
  const std::vector<HeaderCase> cases = {
      {"blank", header_of({}), false},
      {"erased", header_of({}, 0xFF), false},
      {"all four in use", header_of({{256, 256}, {512, 256}, {768, 512}, {1280, 8960}}), true},
      {"some free", header_of({FREE, {2560, 512}, FREE, FREE}), true},
      {"overlap", header_of({{256, 512}, {512, 256}, FREE, FREE}), false},
      {"below the regions", header_of({{0, 256}, FREE, FREE, FREE}), false},
      {"past the end", header_of({{9984, 512}, FREE, FREE, FREE}), false},
      {"part of a block", header_of({{256, 100}, FREE, FREE, FREE}), false},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawCard card(c.before);
    int32_t reopened = 0;
    ASSERT_TRUE(card.run([&] {
      const int32_t id = raw_setup();
      User u(id);
      reopened = u.open(nullptr, -1);
    }));
    const auto after = card.sectors(0, 1);
    if (c.kept) {
      EXPECT_EQ(after, c.before) << "nothing erased";
      const auto e = entries_of(c.before);
      const auto first = *std::find_if(e.begin(), e.end(), [](auto x) { return x != FREE; });
      EXPECT_EQ(reopened, static_cast<int32_t>(first.second * 512));
    } else {
      EXPECT_EQ(entries_of(after), (std::vector<std::pair<uint32_t, uint32_t>>(4, FREE)));
      EXPECT_EQ(reopened, -1);
    }
  }
}

// Regions go to the largest free run, the earlier one on a tie; the partition holds 39 blocks.
TEST(RawIndexCard, OpensTakeWholeBlocksFromTheLargestFreeRun) {
  RawCard card;
  struct Step {
    int user;
    bool close_first;
    int32_t size;    // bytes to open
    int32_t result;  // the usable size
    uint32_t start;  // the region's first sector
  };
  constexpr int32_t B = 131072;
  const std::vector<Step> steps = {
      {0, false, 19 * B - 5, 19 * B, 256},
      {1, false, B + 1, 2 * B, 5120},   // a byte past a block takes two
      {0, true, 1, B, 256},             // 19 free blocks on either side: the earlier
      {2, false, 1, B, 512},             // 18 free blocks on either side again
      {3, false, 18 * B, 18 * B, 5632},  // 17 before, 18 after
      {1, true, 2 * B, 2 * B, 768},      // the freed place joins the gap before it
  };
  std::vector<int32_t> results;
  std::vector<uint32_t> starts;
  uint32_t capacity = 0, page = 0;
  int32_t too_big = 0, fifth = 0;
  bool too_big_posted = false, fifth_posted = false;
  ASSERT_TRUE(card.run([&] {
    const int32_t id = raw_setup();
    const uintptr_t get[3] = {0, IDX_PARAM_SIZE, U(&capacity)};
    AMP_index_cmd(IDX_CMD_GET_PARAM, static_cast<uintptr_t>(id), U(get));
    const uintptr_t get_page[3] = {0, IDX_PARAM_PAGE, U(&page)};
    AMP_index_cmd(IDX_CMD_GET_PARAM, static_cast<uintptr_t>(id), U(get_page));
    User u[4] = {User(id), User(id), User(id), User(id)};
    too_big = u[0].open(nullptr, static_cast<int32_t>((P9_SECTORS - 255) * 512));
    too_big_posted = posted(IDX_ERR_OPEN);
    for (const Step& s : steps) {
      User& x = u[s.user];
      if (s.close_first) {
        EXPECT_EQ(x.d->close(x.c), 0);
      }
      const int32_t r = x.open(nullptr, s.size);
      results.push_back(r);
      starts.push_back(r > 0 ? static_cast<const uint32_t*>(x.c->rec)[1] : 0);
    }
    EXPECT_EQ(u[2].open(nullptr, 1), -1) << "a context holding a region keeps it";
    events.clear();
    INDEX_CONTEXT extra{};
    fifth = idx_raw_desc.open(&extra, nullptr, 1);
    fifth_posted = posted(IDX_ERR_NO_RECORD);
  }));
  EXPECT_EQ(capacity, (P9_SECTORS - 256) * 512);
  EXPECT_EQ(page, 2048u);
  EXPECT_EQ(too_big, -1);
  EXPECT_TRUE(too_big_posted);
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(results[i], steps[i].result) << i;
    EXPECT_EQ(starts[i], steps[i].start) << i;
  }
  EXPECT_EQ(fifth, -1);
  EXPECT_TRUE(fifth_posted);
  const auto e = entries_of(card.sectors(0, 1));
  EXPECT_EQ(e, (std::vector<std::pair<uint32_t, uint32_t>>{{256, 256}, {768, 512}, {512, 256},
                                                           {5632, 18 * 256}}));
}

// Random transfers of any size at any offset, through aligned and unaligned buffers, equal a
// host model, on the card and through the back-end; a failing card write is reported.
TEST(RawIndexCard, PartialSectorTransfersEqualAModelAndWriteFailuresAreReported) {
  RawCard card;
  constexpr uint32_t SIZE = 3 * 131072;
  std::vector<uint8_t> model(SIZE, 0);
  int bad = 0;
  uint32_t start = 0;
  User* u = nullptr;
  int32_t id = -1;
  ASSERT_TRUE(card.run([&] {
    id = raw_setup();
    u = new User(id);
    ASSERT_EQ(u->open(nullptr, SIZE), static_cast<int32_t>(SIZE));
    start = static_cast<const uint32_t*>(u->c->rec)[1];
    // The region is not erased on sector media: the model starts from what it holds.
    std::vector<uint8_t> all(SIZE + 1);
    ASSERT_EQ(u->d->read(u->c, 0, SIZE, all.data() + 1), static_cast<int32_t>(SIZE));
    std::copy(all.begin() + 1, all.end(), model.begin());
    std::mt19937 r(17);
    std::vector<uint8_t> buf(8192 + 64);
    for (int i = 0; i < 300; ++i) {
      const uint32_t n = r() % 3 ? 1 + r() % 1500 : 1 + r() % 8192;
      const uint32_t at = r() % (SIZE - n + 1);
      uint8_t* p = buf.data() + (r() % 2 ? 32 - reinterpret_cast<uintptr_t>(buf.data()) % 32 : 3);
      if (r() % 2) {
        for (uint32_t k = 0; k < n; ++k) p[k] = static_cast<uint8_t>(r());
        if (u->d->write(u->c, at, n, p) != static_cast<int32_t>(n)) ++bad;
        std::memcpy(model.data() + at, p, n);
      } else {
        if (u->d->read(u->c, at, n, p) != static_cast<int32_t>(n) ||
            std::memcmp(p, model.data() + at, n) != 0)
          ++bad;
      }
    }
    EXPECT_EQ(u->d->read(u->c, SIZE - 1, 2, buf.data()), -1) << "past the region";
  }));
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(card.sectors(start, SIZE / 512) == model) << "the card holds what the model does";
  // Every write from now on fails its CRC.
  for (int op : {24, 25}) {
    sim::SdFault f;
    f.kind = sim::SdFault::DataCrc;
    f.opcode = op;
    f.count = 0;
    card.rig->board().sd.card(0)->inject(f);
  }
  std::vector<int32_t> got;
  std::vector<bool> write_posted;
  ASSERT_TRUE(card.run([&] {
    const std::vector<uint8_t> data(4096, 0x77);
    for (uint32_t n : {100u, 4096u}) {
      events.clear();
      got.push_back(u->d->write(u->c, 1000, n, data.data()));
      write_posted.push_back(posted(IDX_ERR_WRITE));
    }
  }));
  card.rig->board().sd.card(0)->clear_faults();
  ASSERT_TRUE(card.run([&] { delete u; }));
  EXPECT_EQ(got, (std::vector<int32_t>{-1, -1}));
  EXPECT_EQ(write_posted, (std::vector<bool>{true, true}));
}

// Power fails after each card write of a raw index's life (open, data, kept for recovery): the
// next boot's init keeps sector 0, which names the region or nothing, and once the data was
// written the reopen reads it back.
TEST(RawIndexCard, PowerCutKeepsTheHeaderAndTheRegion) {
  RawCard first(header_of({FREE, FREE, FREE, FREE}));  // formatted: init writes nothing
  const std::string start = first.dir.file("start.img");
  first.rig->unmount();
  first.rig.reset();
  EXPECT_TRUE(hosttest::copy_sparse(first.img, start));
  const auto data = random_bytes(1024, 31);
  std::unique_ptr<mwrig::Rig> rig;
  CardSpec spec;
  spec.image = first.img;
  spec.speed = "instant";
  bool lost = false, written = false;
  const powercut::Medium medium = mwrig::card_medium(rig, start, first.img, lost);
  int wrong = 0;
  const powercut::Run run{
      [&] {
        rig.reset();
        rig = std::make_unique<mwrig::Rig>(spec);
      },
      [&] {
        written = false;
        rig->on_task([&] {
          const int32_t id = raw_setup();
          User u(id);
          if (u.open(nullptr, 1) != 131072) return;
          written = u.write(0, data) == 1024 && !lost;
          AMP_index_cmd(IDX_CMD_KEEP, 0, 0);
        });
      },
      [&](int64_t cut) {
        int32_t size = 0;
        std::vector<uint8_t> back;
        rig->on_task([&] {
          const int32_t id = raw_setup();
          User u(id);
          size = u.open(nullptr, -1);
          if (size > 0) back = u.read(0, 1024);
        });
        const auto e = fstest::read_bytes(first.img, uint64_t{P9_FIRST} * 512, 32);
        const auto entries = entries_of(e);
        const bool named = entries[0] == std::pair<uint32_t, uint32_t>{256, 256};
        bool bad = !(named || entries[0] == FREE) || entries[1] != FREE;
        bad |= named != (size == 131072);
        if (written) bad |= back != data;
        if (bad) {
          ++wrong;
          ADD_FAILURE() << "cut after write " << cut << ": size " << size;
        }
        rig->unmount();
        rig.reset();
      }};
  mwrig::expect_sweep(medium, run, 40, wrong);
}

}  // namespace
