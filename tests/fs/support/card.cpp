/*
 * Puts a FAT image made by mkfs.fat behind the library as drive D: and exercises it from both
 * sides. SetUp opens an empty disk, then make or attach inserts an image and fills in the drive
 * and the volume that the other methods rely on. File calls go straight to the library's cores,
 * while the outside tools read the image file itself, so the methods that run them flush the cache
 * first. The free counter at the end also reads the image, through file-scope state shared with
 * its hook.
 */
#include "card.h"

#include <fstream>
#include <iterator>

#include "arch/le.h"

namespace fstest {

void CardTest::SetUp() {
  reset_all();
  disk = new_disk();
  ASSERT_EQ(disk->open(), 0);
}

void CardTest::make(int fat, uint32_t mib, const std::string& extra) {
  img = dir.file("card.img");
  make_sparse(img, uint64_t{mib} << 20);
  must("mkfs.fat --invariant -F " + std::to_string(fat) + " " + extra + " '" + img +
       "' >/dev/null");
  attach(img);
}

// A failed ASSERT leaves just this function; the calling test runs on and should not count on the
// volume being set.
void CardTest::attach(const std::string& image) {
  img = image;
  disk->insert(image);
  uint32_t h = 0;
  ASSERT_EQ(pdm_open_partition(disk->handle, 0, &h), 0);
  drive = std::make_unique<Drive>(h, 'D', 8, 64, 2, 4);
  // Drive overloads operator&, so this passes the PF_DRIVE record inside it. That record leads to
  // cache memory which the Drive owns.
  ASSERT_EQ(pf_attach_drive(&*drive), 0);
  vol = pf_volume_of_letter('D');
  ASSERT_EQ(pf_check_read(vol), 0);
  pf_set_current_volume(vol);
}

void CardTest::flush() { ASSERT_EQ(pf_cache_flush(vol), 0); }

PF_HANDLE* CardTest::open(const char* path, const char* mode, int32_t* rc) {
  PF_HANDLE* h = nullptr;
  // The overloaded operator& of Path makes it legal to take the address of this temporary, which
  // lives until the call returns.
  const int32_t r = pf_open_core(&Path(path), pf_open_mode(mode), &h);
  if (rc) *rc = r;
  return h;
}

// A write error takes precedence over one from closing, but the handle is closed either way. Empty
// data skips the write and leaves just the open and the close.
int32_t CardTest::put(const char* path, const std::vector<uint8_t>& data) {
  int32_t rc = 0;
  PF_HANDLE* h = open(path, "w", &rc);
  if (!h) return rc;
  uint32_t items = 0;
  if (!data.empty()) rc = pf_write_core(data.data(), 1, uint32_t(data.size()), h, &items);
  const int32_t crc = pf_close_core(h);
  return rc ? rc : crc;
}

std::vector<uint8_t> CardTest::get(const char* path) {
  std::vector<uint8_t> out;
  PF_HANDLE* h = open(path, "r");
  if (!h) return out;
  // 7000 is no multiple of 512 (13 sectors and 344 bytes), so later reads start in the middle of a
  // sector. A file of exactly 14000 bytes needs a third, empty read to end the loop.
  uint8_t buf[7000];
  for (;;) {
    uint32_t n = 0;
    const int32_t rc = pf_read_core(buf, 1, sizeof buf, h, &n);
    out.insert(out.end(), buf, buf + n);
    if (rc || n < sizeof buf) break;
  }
  pf_close_core(h);
  return out;
}

int32_t CardTest::reserve_and_write(const char* path, uint32_t clusters,
                                    const std::vector<uint8_t>& data) {
  PF_STAT st{};
  int32_t rc = pf_stat_core(&Path(path), &st);
  if (rc) return rc;
  const uint32_t cs = uint32_t{vol->bytes_per_sector} * vol->sectors_per_cluster;
  uint32_t got = 0;
  // The insertion point is the size rounded up to whole clusters: 5000 bytes in 4096-byte clusters
  // give index 2. The later seek goes to byte 5000 itself.
  rc = pf_cinsert_core(&Path(path), (st.size + cs - 1) / cs, clusters, &got);
  if (rc) return rc;
  PF_HANDLE* h = open(path, "r+", &rc);
  if (!h) return rc;
  rc = pf_seek_core(h, static_cast<int32_t>(st.size), 0);
  uint32_t items = 0;
  if (rc == 0 && !data.empty()) rc = pf_write_core(data.data(), 1, uint32_t(data.size()), h, &items);
  const int32_t crc = pf_close_core(h);
  return rc ? rc : crc;
}

std::string CardTest::mtools(const std::string& cmd) {
  flush();
  return must("MTOOLS_SKIP_CHECK=1 " + cmd + " -i '" + img + "' 2>&1");
}

std::vector<uint8_t> CardTest::mcopy(const std::string& path) {
  flush();
  const std::string out = dir.file("mcopy.out");
  must("MTOOLS_SKIP_CHECK=1 mcopy -n -o -i '" + img + "' '::" + path + "' '" + out + "'");
  std::ifstream f(out, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

std::string CardTest::fsck_messages() {
  flush();
  const Fsck f = fsck(img);
  // The exit code is appended so that a failing run without any messages does not come back as an
  // empty string.
  return f.rc == 0 ? f.messages : f.messages + "(exit " + std::to_string(f.rc) + ")";
}

uint32_t CardTest::free_clusters() {
  uint32_t n = 0;
  EXPECT_EQ(pf_free_count(vol, &n), 0);
  return n;
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  // The generator is an xorshift, which would stay at zero for good once there; the + 1 lets seed
  // 0 start from 1, and its first byte is then 0x21.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

namespace {

// The hook's parameters carry no pointer to a card, so it finds the card here. That allows one
// MediumFreeCounter at a time.
CardTest* counted = nullptr;
uint32_t counter_calls = 0;

int32_t count_on_medium(int32_t, uint32_t) {
  ++counter_calls;
  const PF_VOLUME* v = counted->vol;
  const auto fat = read_bytes(counted->img, uint64_t{v->first_fat_sector} * v->bytes_per_sector,
                              size_t{v->clusters + 2} * 4);
  int32_t zeros = 0;
  // Entries 0 and 1 of a FAT stand for no cluster, so data clusters run from 2 to clusters + 1.
  // Entries are read as FAT32, 4 bytes wide, and the mask drops the top four bits, which are not
  // part of the cluster value.
  for (uint32_t c = 2; c < v->clusters + 2; ++c)
    if ((get_le32(fat.data() + size_t{c} * 4) & 0x0FFFFFFFu) == 0) ++zeros;
  return zeros;
}

}  // namespace

MediumFreeCounter::MediumFreeCounter(CardTest& t) {
  counted = &t;
  counter_calls = 0;
  pf_set_free_hook(count_on_medium);
}

MediumFreeCounter::~MediumFreeCounter() {
  // The hook goes first, so that it cannot run with a null card.
  pf_clear_free_hook();
  counted = nullptr;
}

uint32_t MediumFreeCounter::calls() const { return counter_calls; }

}  // namespace fstest
