// The ROM file-system reader. The image lies in the ROM partition from its first block as a run
// of pages in which bad blocks are skipped; the header and entry table are read once, each
// file's start position is worked out on its first read and kept.
#include "romfs.h"

#include <algorithm>
#include <cstring>

#include "arch/le.h"
#include "fw_part.h"
#include "kernel.h"
#include "nand.h"
#include "printk.h"
#include "rct.h"
#include "sm.h"
#include "stg_links.h"
#include "sysmem.h"

// Serves files by name or index from a read-only image on NAND or sector media. romfs_init picks
// the medium, lists the bad blocks, checks the header, loads the entry table and builds the
// directory tree under romfs_root; until it succeeds, lookups find nothing and reads return -1. A
// read by name is first turned into an index, then read_file turns the byte offset into a block
// and page with advance and fetches the data through romfs_read_pages. Those two must agree on
// which blocks are skipped, and both take that from the list in rs, the state shared by all the
// functions.
ROMFS_NODE* romfs_root = nullptr;

namespace {

struct ROMFS_STATE {
  uint32_t first_block;
  uint32_t first_page;
  uint32_t header_pages;
  uint32_t entry_pages;
  uint32_t blocks;
  uint32_t bb_count;
  // Ascending block numbers, in the order the scan meets them. Both the binary search in listed
  // and the single pass in advance depend on that order.
  uint32_t bb[ROMFS_BB_MAX];
  uint32_t block_size;
  uint32_t page_size;
  uint32_t pages_per_block;
  uint32_t medium;  // 0 NAND, 2 sector media, 1 none
  uint8_t* table;   // entry pages, then the file records
  void* table_raw;
  // Holds one page for the header reads and for the partial pages of read_file, so romfs_init
  // refuses a medium with larger pages.
  alignas(32) uint8_t page_buf[2048];
  uint32_t files;
  uint8_t lock_used;
  ID mtx;
  uint8_t ready;
  // Points into the same allocation as table, behind the entry pages, so it becomes invalid
  // whenever the table is released.
  ROMFS_FILE* rec;
};

ROMFS_STATE rs;

class Lock {
 public:
  // Without a usable mutex, or when locking fails, the caller goes on unlocked; held_ makes the
  // destructor release only what was really taken.
  Lock() : held_(rs.mtx > 0 && loc_mtx(rs.mtx) == E_OK) {}
  ~Lock() {
    if (held_) unl_mtx(rs.mtx);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  bool held_;
};

bool listed(uint32_t block) { return std::binary_search(rs.bb, rs.bb + rs.bb_count, block); }

// Moves a position n pages on, counting good blocks only. With 64 pages per block and block 3 bad,
// 70 pages on from block 2 page 60 gives block 3, pushed to 4 by the bad one, then page 66 carries
// over to block 5 page 2.
void advance(uint32_t* block, uint32_t* page, uint32_t n) {
  const uint32_t p = rs.pages_per_block;
  const uint32_t old = *block;
  uint32_t b = old + n / p;
  // Each bad block passed pushes the target one further, which may bring the next listed one into
  // range; ascending order lets one pass catch them all.
  for (uint32_t i = 0; i < rs.bb_count; ++i)
    if (rs.bb[i] >= old && rs.bb[i] <= b) ++b;
  *page += n % p;
  if (*page >= p) {
    *page -= p;
    // The carry may land on a listed block, which is left as it is: romfs_read_pages steps over
    // it, and a later advance from there counts it because the comparison includes the starting
    // block.
    ++b;
  }
  *block = b;
}

// Names end within their 116 bytes.
size_t name_len(const ROMFS_ENTRY& e) {
  const void* z = std::memchr(e.name, 0, ROMFS_NAME_SIZE);
  return z ? static_cast<size_t>(static_cast<const char*>(z) - e.name) : ROMFS_NAME_SIZE;
}

// Node and name share one allocation, the name directly behind the structure. The root is its own
// parent, so a walk upwards must stop there and not wait for null. New children go to the front of
// the list, so siblings appear in reverse order of creation.
ROMFS_NODE* new_node(ROMFS_NODE* parent, int kind, const char* name, size_t len, int index) {
  void* raw = nullptr;
  void* mem = nullptr;
  if (get_align_buf(&mem, &raw, sizeof(ROMFS_NODE) + len + 1, 8, 1) < 0) return nullptr;
  auto* n = static_cast<ROMFS_NODE*>(mem);
  *n = ROMFS_NODE{};
  n->parent = parent ? parent : n;
  n->kind = kind;
  n->index = index;
  if (name) {
    n->name = reinterpret_cast<char*>(n + 1);
    std::memcpy(n->name, name, len);
    n->name[len] = 0;
  }
  if (parent) {
    n->next = parent->child;
    parent->child = n;
  }
  return n;
}

// Splits each entry name at its slashes, reusing directories that exist already: "/a/b.bin" gives
// directory "a" under the root and in it the file "b.bin". File nodes carry the record index,
// directories -1.
void build_tree() {
  romfs_root = new_node(nullptr, 0, nullptr, 0, -1);
  if (!romfs_root) return;
  for (uint32_t i = 0; i < rs.files; ++i) {
    const ROMFS_ENTRY& e = *rs.rec[i].entry;
    const char* p = e.name;
    const char* end = e.name + name_len(e);
    if (p < end && *p == '/') ++p;
    ROMFS_NODE* dir = romfs_root;
    while (p < end) {
      const char* slash = static_cast<const char*>(std::memchr(p, '/', static_cast<size_t>(end - p)));
      const size_t len = static_cast<size_t>((slash ? slash : end) - p);
      if (!slash) {
        new_node(dir, 1, p, len, static_cast<int>(i));
        break;
      }
      ROMFS_NODE* c = dir->child;
      while (c && !(c->kind == 0 && std::strlen(c->name) == len && std::memcmp(c->name, p, len) == 0)) c = c->next;
      if (!c) c = new_node(dir, 0, p, len, -1);
      // Without memory for a directory the build stops and the tree stays partial; reads by name
      // or index don't use it and still work.
      if (!c) return;
      dir = c;
      p = slash + 1;
    }
  }
}

bool header_ok(const uint8_t* h) { return get_le32(h + 4) == ROMFS_MAGIC; }

// Whether the entry table and every file's extent lie inside the partition.
bool entries_fit() {
  // Only good blocks count as capacity, since offsets in the image take no account of skipped
  // ones.
  const uint64_t cap = uint64_t{rs.blocks > rs.bb_count ? rs.blocks - rs.bb_count : 0} * rs.block_size;
  for (uint32_t i = 0; i < rs.files; ++i) {
    const ROMFS_ENTRY& e = *reinterpret_cast<const ROMFS_ENTRY*>(rs.table + 128 * i);
    // A name that fills its whole field has no terminator and rejects the image.
    if (name_len(e) >= ROMFS_NAME_SIZE) return false;
    const uint32_t off = get_le32(reinterpret_cast<const uint8_t*>(&e.offset));
    const uint32_t size = get_le32(reinterpret_cast<const uint8_t*>(&e.size));
    // The sum is taken in 64 bits, so a large offset plus size can't wrap round and pass.
    if (uint64_t{off} + size > cap) return false;
  }
  return true;
}

// Clearing ready and files makes the index checks and find refuse every request. The table stays
// allocated until the next romfs_init or romfs_reload_entries releases it.
int fail(int r) {
  rs.ready = 0;
  rs.files = 0;
  printk("ROMFS: failed to initialize!");
  return r;
}

// The match is exact in length and bytes, so a leading slash counts if the entry has one. The -1
// for no match can go straight to read_file, which rejects negative indexes.
int find(const char* name) {
  if (!rs.ready || !name) return -1;
  for (uint32_t i = 0; i < rs.files; ++i) {
    const ROMFS_ENTRY& e = *rs.rec[i].entry;
    const size_t n = name_len(e);
    if (std::strlen(name) == n && std::memcmp(name, e.name, n) == 0) return static_cast<int>(i);
  }
  return -1;
}

// Returns the number of bytes read, cut at the end of the file, or -1 for a bad index or an image
// that isn't ready. If a page read fails midway, the count of bytes copied before it is returned,
// which may be 0.
int read_file(int index, void* buf, uint32_t length, uint32_t offset) {
  if (!rs.ready || index < 0 || static_cast<uint32_t>(index) >= rs.files) return -1;
  // Covers the shared page buffer as well as the record's saved position and read counter.
  Lock lock;
  ROMFS_FILE& f = rs.rec[index];
  const uint32_t ps = rs.page_size;
  ++f.reads;
  if (!f.located) {
    f.block = rs.first_block;
    f.page = rs.first_page;
    advance(&f.block, &f.page, f.entry->offset / ps);
    f.located = 1;
  }
  const uint32_t size = f.entry->size;
  // A read at or past the end gives nothing.
  if (offset >= size) return 0;
  length = std::min(length, size - offset);
  uint32_t block = f.block, page = f.page;
  // The file's data starts on a page boundary.
  advance(&block, &page, offset / ps);
  const uint32_t in = offset % ps;
  // Splits the request into a partial first page, whole pages and a partial last page. With
  // 2048-byte pages, offset 3000 and length 5000, reading starts 952 bytes into the second page:
  // head is 1096, mid is 1 page and tail is 1856.
  uint32_t head = in ? ps - in : 0;
  uint32_t mid = 0, tail = 0;
  if (length < head) {
    head = length;
  } else {
    mid = (length - head) / ps;
    tail = (length - head) % ps;
  }
  uint8_t* out = static_cast<uint8_t*>(buf);
  uint32_t done = 0;
  if (head) {
    if (romfs_read_pages(block, page, 1, rs.page_buf) < 0) return static_cast<int>(done);
    std::memcpy(out, rs.page_buf + in, head);
    done += head;
    advance(&block, &page, 1);
  }
  if (mid) {
    // Whole pages go straight into the caller's buffer, without a copy through page_buf.
    if (romfs_read_pages(block, page, mid, out + done) < 0) return static_cast<int>(done);
    done += mid * ps;
    advance(&block, &page, mid);
  }
  if (tail) {
    if (romfs_read_pages(block, page, 1, rs.page_buf) < 0) return static_cast<int>(done);
    std::memcpy(out + done, rs.page_buf, tail);
    done += tail;
  }
  return static_cast<int>(done);
}

}  // namespace

int romfs_scan_bad_blocks() {
  rs.bb_count = 0;
  if (rs.medium != 0) return 0;
  for (uint32_t b = rs.first_block; b < rs.first_block + rs.blocks; ++b) {
    if (!nand_is_bad_block(b)) continue;
    if (rs.bb_count < ROMFS_BB_MAX) rs.bb[rs.bb_count++] = b;
    else printk("Warning -- romfs too many bad blocks...");
  }
  // Blocks past a full list are read as the driver finds them, never as good.
  return 0;
}

int romfs_read_pages(uint32_t block, uint32_t page, uint32_t pages, void* buf) {
  // Sector media have 32 sectors of 512 bytes per block here, so block 3 page 5 is sector 101.
  if (rs.medium == 2) return sm_read(FW_ROM, buf, block * 32 + page, pages) < 0 ? -1 : 0;
  if (rs.medium != 0) return 0;
  const uint32_t ppb = rs.pages_per_block;
  const uint32_t end = rs.first_block + rs.blocks;
  uint8_t* out = static_cast<uint8_t*>(buf);
  while (pages) {
    // Listed blocks, and unlisted bad ones past a full list.
    while (block < end && (listed(block) || (rs.bb_count == ROMFS_BB_MAX && nand_is_bad_block(block)))) ++block;
    if (block >= end) return -1;
    // One raw read never crosses a block, because the next block may be bad. From page 60 of 64,
    // ten pages become a read of 4 and then one of 6 from page 0 of the next good block.
    const uint32_t n = std::min(pages, ppb - page);
    if (nand_read_raw(block, page, n, out, NAND_MAIN_ECC) < 0) return -1;
    out += n * rs.page_size;
    pages -= n;
    ++block;
    page = 0;
  }
  return 0;
}

// Needs rs.files and the page geometry set, with the count already checked against the partition,
// as it sizes the allocation. The records are rebuilt too, so each file's position is worked out
// again on its next read.
int romfs_reload_entries() {
  const uint32_t ps = rs.page_size;
  if (!ps) return -1;
  // Rounded up to whole pages, as the medium is read by the page: 20 entries take 2560 bytes,
  // hence 2 pages of 2048.
  rs.entry_pages = (128 * rs.files + ps - 1) / ps;
  const uint32_t rec_pages = (static_cast<uint32_t>(sizeof(ROMFS_FILE)) * rs.files + ps - 1) / ps;
  if (rs.table_raw) rel_align_buf(rs.table_raw, 1);
  rs.table = nullptr;
  rs.table_raw = nullptr;
  void* mem = nullptr;
  if (get_align_buf(&mem, &rs.table_raw, (rs.entry_pages + rec_pages) * ps + 8, 8, 1) < 0) return -1;
  rs.table = static_cast<uint8_t*>(mem);
  std::memset(rs.table, 0, (rs.entry_pages + rec_pages) * ps);
  uint32_t block = rs.first_block, page = rs.first_page;
  advance(&block, &page, rs.header_pages);
  if (rs.entry_pages && romfs_read_pages(block, page, rs.entry_pages, rs.table) < 0) return -1;
  rs.rec = reinterpret_cast<ROMFS_FILE*>(rs.table + rs.entry_pages * ps);
  for (uint32_t i = 0; i < rs.files; ++i) {
    rs.rec[i] = ROMFS_FILE{};
    rs.rec[i].entry = reinterpret_cast<ROMFS_ENTRY*>(rs.table + 128 * i);
  }
  return 0;
}

int romfs_init() {
  // The table must be released before the state is cleared, which drops the only pointer to it.
  // The mutex is carried over, so a repeated init doesn't create another.
  if (rs.table_raw) rel_align_buf(rs.table_raw, 1);
  const ID old_mtx = rs.mtx;
  rs = ROMFS_STATE{};
  romfs_root = nullptr;
  if (old_mtx > 0) {
    rs.mtx = old_mtx;
  } else {
    const T_CMTX cmtx{TA_TFIFO, 0};
    rs.mtx = acre_mtx(&cmtx);
  }
  rs.lock_used = 1;
  rs.medium = 1;
  const uint32_t kind = rct_get_flash_type();
  if (flash_kind_nand(kind)) {
    NAND_HOST* h = nand_get_host();
    if (!h || !h->present) return fail(-1);
    rs.medium = 0;
    rs.page_size = h->main_size;
    rs.pages_per_block = h->pages_per_block;
    rs.block_size = h->main_size * h->pages_per_block;
    rs.first_block = flash_info.part[FW_ROM].first;
    rs.blocks = flash_info.part[FW_ROM].count;
  } else if (flash_kind_sm(kind) && sm_get_status() && sm_get_part(FW_ROM) && sm_get_part(FW_ROM)->count) {
    rs.medium = 2;
    rs.page_size = 512;
    rs.pages_per_block = 32;
    rs.block_size = 512 * 32;
    rs.blocks = sm_get_part(FW_ROM)->count;
  } else {
    return fail(-1);
  }
  if (!rs.blocks || rs.page_size > sizeof rs.page_buf || ROMFS_HEADER_SIZE % rs.page_size) return fail(-1);
  // An image the partition table calls absent was erased, or its programming was cut short:
  // nothing in the partition is whole.
  if (fw_part_image_valid(FW_ROM) == -2) return fail(-1);
  rs.header_pages = ROMFS_HEADER_SIZE / rs.page_size;
  romfs_scan_bad_blocks();
  uint8_t header[ROMFS_HEADER_SIZE];
  for (uint32_t i = 0; i < rs.header_pages; ++i) {
    uint32_t b = rs.first_block, p = rs.first_page;
    // Each header page is located separately, so a header that spans blocks is still read past bad
    // ones.
    advance(&b, &p, i);
    if (romfs_read_pages(b, p, 1, rs.page_buf) < 0) return fail(-1);
    std::memcpy(header + i * rs.page_size, rs.page_buf, rs.page_size);
  }
  if (!header_ok(header)) return fail(-1);
  rs.files = get_le32(header);
  // The count and the entry table must fit the partition before anything is taken for them.
  const uint64_t cap = uint64_t{rs.blocks} * rs.block_size;
  // In 32 bits a count of 0x02000000 times 128 would wrap to 0 and pass; the 64-bit product
  // rejects it.
  if (uint64_t{rs.files} * 128 + ROMFS_HEADER_SIZE > cap) return fail(-1);
  if (romfs_reload_entries() < 0 || !entries_fit()) return fail(-1);
  rs.ready = 1;
  printk("ROMFS: initialized");
  build_tree();
  return 0;
}

int romfs_is_ready() { return rs.ready ? 1 : 0; }
int romfs_get_file_count() { return static_cast<int>(rs.files); }

// Copies at most length bytes and adds no terminator; the caller must use the returned count.
int romfs_get_name_by_index(int index, char* buf, int length) {
  if (!rs.ready || index < 0 || static_cast<uint32_t>(index) >= rs.files || length < 0) return -1;
  const ROMFS_ENTRY& e = *rs.rec[index].entry;
  const int n = std::min(length, static_cast<int>(name_len(e)));
  std::memcpy(buf, e.name, static_cast<size_t>(n));
  return n;
}

int romfs_exists(const char* name) { return find(name) >= 0 ? 1 : 0; }
int romfs_find(const char* name) { return find(name); }

int romfs_get_size(const char* name) {
  const int i = find(name);
  return i < 0 ? -1 : static_cast<int>(rs.rec[i].entry->size);
}

int romfs_get_size_by_index(int index) {
  if (!rs.ready || index < 0 || static_cast<uint32_t>(index) >= rs.files) return -1;
  return static_cast<int>(rs.rec[index].entry->size);
}

int romfs_read(const char* name, void* buf, uint32_t length, uint32_t offset) {
  return read_file(find(name), buf, length, offset);
}

int romfs_read_by_index(int index, void* buf, uint32_t length, uint32_t offset) {
  return read_file(index, buf, length, offset);
}

// Succeeds even when no image is ready, but then the label and block count stay zero.
int romfs_get_volinfo(int, ROMFS_VOLINFO* out) {
  *out = ROMFS_VOLINFO{};
  if (rs.ready) {
    std::memcpy(out->label, "qov_romfs\n", 10);
    out->blocks = rs.blocks;
  }
  out->block_size = rs.block_size;
  out->one = 1;
  return 0;
}
