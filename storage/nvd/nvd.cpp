// The non-volatile object store.
//
// The working copy of the meta area is written to the flash after every change, so the flash is
// consistent after each completed operation. A flash read or write that fails makes only that
// operation fail: the working copy is read back from the flash and nothing is erased. The
// partition is erased only when its meta area is invalid (magic, fields or CRC).
//
// A power cut never leaves an object in neither its old nor its new state: a save writes the
// new data into free sectors beside the old object, and the one write of the meta area that
// follows switches the object over and frees the old sectors. That write is whole or absent
// after a cut, as the translation layer keeps any rewrite of a block: the new copy goes to a
// fresh block and wins only once its completion mark is in. Only a store without room for both
// copies rewrites the object in its own place.
#include "nvd.h"

#include <algorithm>
#include <cstring>

#include "crc32.h"
#include "nftl.h"
#include "printk.h"
#include "sm.h"
#include "stg_links.h"
#include "sysmem.h"
#include "system.h"

namespace {

constexpr uint32_t META_HEADER = sizeof(NVD_META);
constexpr const char* NAMES[NVD_INSTANCES] = {"nvd-pref", "nvd-calib"};
constexpr const char* ERASE_TEXT = "erase nvd partition";
constexpr const char* RESET_TEXT = "reset meta-data";

// The medium of an instance.
struct NVD_DRIVER {
  int (*is_init)(int part);
  int (*init)(int part, uint32_t options);
  uint32_t (*sectors)(int part);
  int (*read)(int part, void* buf, uint32_t sector, uint32_t count);
  int (*write)(int part, const void* buf, uint32_t sector, uint32_t count);
  int (*erase)(int part, int kind);
};

int sm_is_init(int) { return sm_get_status() == 1; }
int sm_init(int, uint32_t) { return 0; }
int sm_erase(int part, int) { return sm_erase_part(part); }
int nftl_erase(int part, int kind) { return nftl_api_erase_partition(part, kind); }

constexpr NVD_DRIVER NFTL_DRIVER = {nftl_api_is_init, nftl_api_init, nftl_api_get_sectors,
                                    nftl_api_read,    nftl_api_write, nftl_erase};
constexpr NVD_DRIVER SM_DRIVER = {sm_is_init, sm_init, sm_get_part_sectors, sm_read, sm_write,
                                  sm_erase};

// A node of a sector list: the chain of one object as the operations walk it. Nodes come from
// the instance's fixed pool of one block per sector of the partition, so that no operation
// takes heap memory per sector.
struct NVD_NODE {
  NVD_NODE* next;
  uint32_t sector;
};

struct Chain {
  NVD_NODE* head = nullptr;
  uint32_t count = 0;
};

struct NVD_CTRL {
  uint8_t init;
  int inst;
  NVD_META hdr;
  int part;
  int kind;  // 1 translation layer, 0 sector media
  uint32_t n;
  const NVD_DRIVER* drv;
  uint32_t* oat;
  void* oat_raw;
  ID mpf;           // the fixed pool of list nodes
  void* pool_raw;   // its storage
  uint8_t* sector;  // one sector
  void* sector_raw;
};

struct NvdSlot {
  NVD_CTRL c;
  ID mtx;
  uint32_t locked;
};

struct NvdModule {
  NvdSlot slot[NVD_INSTANCES];
};
NvdModule nvd;
FW_BSS(nvd);

const char* name(const NVD_CTRL& c) { return NAMES[c.inst]; }

uint32_t meta_sectors(uint32_t n) { return (META_HEADER + 4 * n + NVD_SECTOR - 1) / NVD_SECTOR; }

bool take(void** raw, void** aligned, uint32_t size) {
  return get_align_buf(aligned, raw, size, 8, 1) == 0 && *aligned;
}

int give(const NVD_CTRL& c, void*& raw) {
  if (!raw) return 0;
  const int r = rel_align_buf(raw, 1);
  raw = nullptr;
  if (r != 0) {
    printk("%s: %s", name(c), "rel_mpl failed!");
    return -1;
  }
  return 0;
}

void release(NVD_CTRL& c) {
  if (c.mpf > 0) del_mpf(c.mpf);
  give(c, c.oat_raw);
  give(c, c.pool_raw);
  give(c, c.sector_raw);
  const int inst = c.inst;
  c = NVD_CTRL{};
  c.inst = inst;
}

bool bad_id(const NVD_CTRL& c, int id) {
  if (id >= 0 && id < NVD_OBJECTS) return false;
  printk("%s: %s 0~%d!", name(c), "the ID number shall be", NVD_OBJECTS - 1);
  return true;
}

void fresh(NVD_CTRL& c) {
  const uint32_t m = meta_sectors(c.n);
  c.hdr = NVD_META{};
  c.hdr.magic = 0x3044564Eu + (static_cast<uint32_t>(c.inst) << 24);
  c.hdr.meta_size = META_HEADER + 4 * c.n;
  c.hdr.first_meta = 0;
  c.hdr.meta_sectors = m;
  c.hdr.free = c.n - m;
  std::memset(c.oat, 0, size_t{c.n} * 4);
  for (uint32_t s = 0; s < m; ++s) c.oat[s] = NVD_OAT_META;
}

uint32_t meta_crc(uint8_t* meta, uint32_t size) {
  std::memset(meta + offsetof(NVD_META, crc), 0, 4);
  return crc32(meta, size);
}

// A meta-sized buffer of the pool.
struct MetaBuf {
  void* raw = nullptr;
  uint8_t* p = nullptr;
  const NVD_CTRL& c;
  explicit MetaBuf(const NVD_CTRL& ctrl, uint32_t bytes) : c(ctrl) {
    void* a = nullptr;
    if (take(&raw, &a, bytes)) p = static_cast<uint8_t*>(a);
    else printk("%s: %s", name(c), "pget_mpl failed!");
  }
  ~MetaBuf() {
    if (raw && rel_align_buf(raw, 1) != 0) printk("%s: %s", name(c), "rel_mpl failed!");
  }
  MetaBuf(const MetaBuf&) = delete;
  MetaBuf& operator=(const MetaBuf&) = delete;
};

int erase_partition(NVD_CTRL& c) { return c.drv->erase(c.part, c.kind == 1 ? 1 : 0); }

int read_meta(NVD_CTRL& c) {
  const uint32_t m = meta_sectors(c.n);
  if (c.n < m) return NVD_ERR_SMALL;
  MetaBuf buf(c, m * NVD_SECTOR);
  if (!buf.p) return NVD_ERR_NOMEM;
  std::memset(buf.p, 0, m * NVD_SECTOR);
  if (c.drv->read(c.part, buf.p, 0, m) != 0) {
    // Nothing is erased for a read that failed: the next operation tries again.
    printk("%s: can't read meta-data!", name(c));
    return NVD_ERR_READ;
  }
  NVD_META h;
  std::memcpy(&h, buf.p, META_HEADER);
  const uint32_t stored = h.crc;
  bool valid = h.magic == 0x3044564Eu + (static_cast<uint32_t>(c.inst) << 24) && h.reserved == 0 &&
               h.meta_size == META_HEADER + 4 * c.n && h.first_meta == 0 && h.meta_sectors == m &&
               meta_crc(buf.p, h.meta_size) == stored;
  if (valid) {
    h.crc = stored;
    c.hdr = h;
    std::memcpy(c.oat, buf.p + META_HEADER, size_t{c.n} * 4);
    return 0;
  }
  printk("%s: nvd meta-data is invalid: %s!", name(c), ERASE_TEXT);
  return erase_partition(c) == 0 ? NVD_ERR_META_RESET : NVD_ERR_ERASE;
}

int save_meta(NVD_CTRL& c) {
  const uint32_t m = meta_sectors(c.n);
  if (c.n < m) return NVD_ERR_SMALL;
  MetaBuf buf(c, m * NVD_SECTOR);
  if (!buf.p) return NVD_ERR_NOMEM;
  std::memset(buf.p, 0, m * NVD_SECTOR);
  c.hdr.crc = 0;
  std::memcpy(buf.p, &c.hdr, META_HEADER);
  std::memcpy(buf.p + META_HEADER, c.oat, size_t{c.n} * 4);
  c.hdr.crc = meta_crc(buf.p, c.hdr.meta_size);
  std::memcpy(buf.p + offsetof(NVD_META, crc), &c.hdr.crc, 4);
  return c.drv->write(c.part, buf.p, 0, m) == 0 ? 0 : NVD_ERR_META_WRITE;
}

int nvd_init(NVD_CTRL& c) {
  if (c.init) return 0;
  release(c);
  if (c.inst < 0 || c.inst >= NVD_INSTANCES) return NVD_ERR_INSTANCE;
  if (sm_get_status() == 1) {
    c.drv = &SM_DRIVER, c.part = 11 + c.inst, c.kind = 0;
  } else {
    c.drv = &NFTL_DRIVER, c.part = c.inst, c.kind = 1;
  }
  int r = 0;
  if (c.drv->is_init(c.part) != 1 && c.drv->init(c.part, 0) < 0) r = NVD_ERR_PART_INIT;
  if (r == 0) {
    c.n = c.drv->sectors(c.part);
    void* a = nullptr;
    if (!c.n) {
      r = NVD_ERR_PART_INIT;
    } else if (!take(&c.oat_raw, &a, c.n * 4)) {
      printk("%s: %s", name(c), "pget_mpl failed!");
      r = NVD_ERR_NOMEM;
    } else {
      c.oat = static_cast<uint32_t*>(a);
      if (!take(&c.pool_raw, &a, c.n * static_cast<uint32_t>(sizeof(NVD_NODE)))) {
        printk("%s: %s", name(c), "pget_mpl failed!");
        r = NVD_ERR_NOMEM;
      } else {
        const T_CMPF cmpf{TA_TFIFO, c.n, static_cast<uint32_t>(sizeof(NVD_NODE)), a};
        const ER_ID id = acre_mpf(&cmpf);
        if (id <= 0) {
          printk("%s: can't create mpf", name(c));
          r = NVD_ERR_POOL;
        } else {
          c.mpf = id;
          if (!take(&c.sector_raw, &a, NVD_SECTOR)) r = NVD_ERR_NOMEM;
          else c.sector = static_cast<uint8_t*>(a);
        }
      }
    }
  }
  if (r == 0) {
    fresh(c);
    r = read_meta(c);
    if (r == NVD_ERR_META_RESET) {
      printk("%s: %s!", name(c), RESET_TEXT);
      fresh(c);
      r = save_meta(c);
    }
  }
  if (r < 0) {
    release(c);
    printk("%s: nvd_init failed", name(c));
    return r;
  }
  c.init = 1;
  return r;
}

// Gives the nodes of a list back to the pool.
int put_chain(NVD_CTRL& c, Chain& l) {
  int r = 0;
  for (NVD_NODE* n = l.head; n;) {
    NVD_NODE* next = n->next;
    if (rel_mpf(c.mpf, n) != E_OK) r = NVD_ERR_NODE;
    n = next;
  }
  if (r) printk("%s: rel_mpf failed", name(c));
  l = Chain{};
  return r;
}

// Appends sector `s` to the list whose last link is `*tail`.
int push(NVD_CTRL& c, Chain& l, NVD_NODE**& tail, uint32_t s) {
  VP blk = nullptr;
  if (pget_mpf(c.mpf, &blk) != E_OK || !blk) {
    printk("%s: pget_mpf failed", name(c));
    put_chain(c, l);
    return NVD_ERR_NOMEM;
  }
  auto* n = static_cast<NVD_NODE*>(blk);
  *n = NVD_NODE{nullptr, s};
  *tail = n;
  tail = &n->next;
  ++l.count;
  return 0;
}

// The object's sectors as a list (`nvd_get_chain`): 0, -24 without a node, or -60 for a chain
// the table does not hold together.
int get_chain(NVD_CTRL& c, const NVD_OBJ& o, Chain& l) {
  l = Chain{};
  NVD_NODE** tail = &l.head;
  uint32_t s = o.first;
  for (uint32_t i = 0; i < o.count; ++i) {
    if (s < c.hdr.meta_sectors || s >= c.n) {
      put_chain(c, l);
      return NVD_ERR_CRC;
    }
    if (int r = push(c, l, tail, s)) return r;
    const uint32_t next = c.oat[s];
    if ((next == NVD_OAT_LAST) != (i + 1 == o.count)) {
      put_chain(c, l);
      return NVD_ERR_CRC;
    }
    s = next;
  }
  return 0;
}

// The runs of consecutive sectors among the first `count` of the list: fn(index of the run's
// first sector in the object, first sector, sectors), one driver call per run.
template <typename Fn>
int runs(const Chain& l, uint32_t count, Fn fn) {
  uint32_t i = 0;
  for (const NVD_NODE* n = l.head; n && i < count;) {
    const uint32_t first = n->sector;
    uint32_t k = 1;
    n = n->next;
    while (n && i + k < count && n->sector == first + k) {
      ++k;
      n = n->next;
    }
    if (int r = fn(i, first, k)) return r;
    i += k;
  }
  return 0;
}

// The sector at index `i` of the list.
uint32_t sector_at(const Chain& l, uint32_t i) {
  const NVD_NODE* n = l.head;
  while (i-- && n) n = n->next;
  return n ? n->sector : 0;
}

// Writes `size` bytes over the list; the last sector's tail is zero.
int write_chain(NVD_CTRL& c, const Chain& l, const uint8_t* buf, uint32_t size) {
  const uint32_t whole = size / NVD_SECTOR;
  int r = runs(l, std::min(whole, l.count), [&](uint32_t i, uint32_t s, uint32_t k) {
    return c.drv->write(c.part, buf + size_t{i} * NVD_SECTOR, s, k) == 0 ? 0 : NVD_ERR_WRITE;
  });
  if (r == 0 && whole < l.count) {
    std::memset(c.sector, 0, NVD_SECTOR);
    std::memcpy(c.sector, buf + size_t{whole} * NVD_SECTOR, size - whole * NVD_SECTOR);
    r = c.drv->write(c.part, c.sector, sector_at(l, whole), 1) == 0 ? 0 : NVD_ERR_WRITE;
  }
  return r;
}

// The object's sectors go back to the table and its record is cleared.
void free_chain(NVD_CTRL& c, const Chain& l, NVD_OBJ& o) {
  for (const NVD_NODE* n = l.head; n; n = n->next) c.oat[n->sector] = NVD_OAT_FREE;
  c.hdr.free += l.count;
  o = NVD_OBJ{};
}

// Writes the data into the lowest free sectors and links them in the working table; the record
// of the new chain in `out`. A failed write gives the sectors back.
int place(NVD_CTRL& c, const uint8_t* buf, uint32_t size, NVD_OBJ& out) {
  const uint32_t n = (size + NVD_SECTOR - 1) / NVD_SECTOR;
  if (c.hdr.free < n) {
    printk("%s: nvd_add_object: %s", name(c), "out of flash memory!");
    return NVD_ERR_FULL;
  }
  Chain l;
  NVD_NODE** tail = &l.head;
  for (uint32_t s = c.hdr.meta_sectors; s < c.n && l.count < n; ++s)
    if (c.oat[s] == NVD_OAT_FREE)
      if (int r = push(c, l, tail, s)) return r;
  if (l.count < n) {
    printk("%s: nvd_link_oat: %s", name(c), "out of flash memory!");
    put_chain(c, l);
    return NVD_ERR_NOMEM;
  }
  for (const NVD_NODE* k = l.head; k; k = k->next) c.oat[k->sector] = k->next ? k->next->sector : NVD_OAT_LAST;
  out = NVD_OBJ{size, n ? l.head->sector : 0, n, crc32(buf, size)};
  c.hdr.free -= n;
  int r = write_chain(c, l, buf, size);
  if (r) free_chain(c, l, out);
  const int put = put_chain(c, l);
  return r ? r : put;
}

int add_object(NVD_CTRL& c, int id, const uint8_t* buf, uint32_t size) {
  return place(c, buf, size, c.hdr.obj[id]);
}

// After a failed operation the working copy is taken from the flash again.
int error_handler(NVD_CTRL& c, int result) {
  if (read_meta(c) != 0) {
    printk("%s: fatal error!", name(c));
    // The next operation starts the instance again.
    release(c);
  }
  return result;
}

int nvd_save(NVD_CTRL& c, int id, const void* in, uint32_t size) {
  if (int r = nvd_init(c)) return r;
  if (bad_id(c, id)) return NVD_ERR_ID;
  const auto* buf = static_cast<const uint8_t*>(in);
  if (!buf && size) return NVD_ERR_ABSENT;
  NVD_OBJ& o = c.hdr.obj[id];
  int r;
  if (o.size == 0) {
    r = add_object(c, id, buf, size);
  } else if (c.hdr.free >= (size + NVD_SECTOR - 1) / NVD_SECTOR) {
    // The new copy beside the old one; the meta-data write frees the old sectors.
    Chain l;
    r = get_chain(c, o, l);
    NVD_OBJ next{};
    if (r >= 0) r = place(c, buf, size, next);
    if (r >= 0) free_chain(c, l, o);
    if (const int put = put_chain(c, l); r >= 0) r = put;
    if (r >= 0) o = next;
  } else if (o.size != size) {
    Chain l;
    r = get_chain(c, o, l);
    if (r >= 0) {
      free_chain(c, l, o);
      r = put_chain(c, l);
    }
    if (r >= 0) r = add_object(c, id, buf, size);
  } else {
    Chain l;
    r = get_chain(c, o, l);
    if (r >= 0) r = write_chain(c, l, buf, size);
    if (const int put = put_chain(c, l); r >= 0) r = put;
    if (r == 0) o.crc = crc32(buf, size);
  }
  if (r >= 0) r = save_meta(c);
  if (r < 0) {
    error_handler(c, r);
    printk("%s: nvd_save failed", name(c));
  }
  return r < 0 ? r : 0;
}

int check_load(NVD_CTRL& c, int id, uint32_t size, Chain& l) {
  if (int r = nvd_init(c)) return r;
  if (bad_id(c, id)) return NVD_ERR_ID;
  if (c.hdr.obj[id].size != size) {
    printk("%s: nvd_load: %s", name(c), "object is not exist!");
    return NVD_ERR_ABSENT;
  }
  return get_chain(c, c.hdr.obj[id], l);
}

int crc_failed(const NVD_CTRL& c, int id) {
  printk("%s: object %d crc error!", name(c), id);
  printk("%s: nvd_load failed", name(c));
  return NVD_ERR_CRC;
}

int nvd_load(NVD_CTRL& c, int id, void* out, uint32_t size) {
  auto* buf = static_cast<uint8_t*>(out);
  if (!buf && size) return NVD_ERR_ABSENT;
  Chain l;
  int r = check_load(c, id, size, l);
  if (r == NVD_ERR_CRC) return crc_failed(c, id);
  if (r < 0) return r;
  const NVD_OBJ o = c.hdr.obj[id];
  const uint32_t whole = size / NVD_SECTOR;
  r = runs(l, std::min(whole, o.count), [&](uint32_t i, uint32_t s, uint32_t k) {
    return c.drv->read(c.part, buf + size_t{i} * NVD_SECTOR, s, k) == 0 ? 0 : NVD_ERR_READ;
  });
  if (r == 0 && whole < o.count) {
    if (c.drv->read(c.part, c.sector, sector_at(l, whole), 1) != 0) r = NVD_ERR_READ;
    else std::memcpy(buf + size_t{whole} * NVD_SECTOR, c.sector, size - whole * NVD_SECTOR);
  }
  if (const int put = put_chain(c, l); r == 0) r = put;
  if (r < 0) {
    error_handler(c, r);
    printk("%s: nvd_load failed", name(c));
    return r;
  }
  return crc32(buf, size) == o.crc ? 0 : crc_failed(c, id);
}

int nvd_load_to_file(NVD_CTRL& c, int id, uint32_t size, void* file) {
  Chain l;
  int r = check_load(c, id, size, l);
  if (r == NVD_ERR_CRC) return crc_failed(c, id);
  if (r < 0) return r;
  uint32_t crc = 0xFFFFFFFFu;
  uint32_t i = 0;
  for (const NVD_NODE* n = l.head; n && r == 0; n = n->next, ++i) {
    const uint32_t k = std::min(NVD_SECTOR, size - i * NVD_SECTOR);
    if (c.drv->read(c.part, c.sector, n->sector, 1) != 0) {
      r = NVD_ERR_READ;
      break;
    }
    crc = crc32_update(c.sector, k, crc);
    if (!stg_links.fs.ff_fwrite || !file || stg_links.fs.ff_fwrite(c.sector, 1, k, file) != k)
      r = NVD_ERR_META_WRITE;
  }
  const NVD_OBJ o = c.hdr.obj[id];
  if (const int put = put_chain(c, l); r == 0) r = put;
  if (r < 0) {
    if (r == NVD_ERR_READ) error_handler(c, r);
    printk("%s: nvd_load failed", name(c));
    return r;
  }
  return crc32_final(crc) == o.crc || size == 0 ? 0 : crc_failed(c, id);
}

int nvd_erase(NVD_CTRL& c, int id) {
  if (int r = nvd_init(c)) return r;
  if (bad_id(c, id)) return NVD_ERR_ID;
  NVD_OBJ& o = c.hdr.obj[id];
  if (o.size == 0) return 0;
  Chain l;
  int r = get_chain(c, o, l);
  if (r >= 0) {
    free_chain(c, l, o);
    r = put_chain(c, l);
  }
  if (r >= 0) r = save_meta(c);
  if (r < 0) {
    printk("%s: nvd_erase failed", name(c));
    error_handler(c, r);
  }
  return r < 0 ? r : 0;
}

int nvd_deinit(NVD_CTRL& c) {
  if (!c.init) return 0;
  int r = 0;
  if (c.mpf > 0) {
    if (del_mpf(c.mpf) != E_OK) {
      printk("%s: del_mpf failed", name(c));
      return -1;
    }
    c.mpf = 0;
  }
  if (give(c, c.oat_raw) || give(c, c.pool_raw) || give(c, c.sector_raw)) r = -1;
  if (r == 0) release(c);
  return r;
}

int nvd_erase_all(NVD_CTRL& c) {
  if (!c.drv) {
    const int inst = c.inst;
    if (nvd_init(c) < 0) return NVD_ERR_PART_INIT;
    c.inst = inst;
  }
  const int r = erase_partition(c);
  if (c.init) {
    if (nvd_deinit(c) < 0) printk("%s: nvd_deinit failed", name(c));
    else if (nvd_init(c) < 0) printk("%s: nvd_init failed", name(c));
  }
  return r;
}

int nvd_get_obj_size(NVD_CTRL& c, int id) {
  if (int r = nvd_init(c)) return r;
  if (bad_id(c, id)) return NVD_ERR_ID;
  return static_cast<int>(c.hdr.obj[id].size);
}

int nvd_get_info(NVD_CTRL& c, NVD_INFO* info) {
  if (!info) return -1;
  *info = NVD_INFO{};
  if (int r = nvd_init(c)) return r;
  info->meta_sectors = c.hdr.meta_sectors;
  info->objects = NVD_OBJECTS;
  info->free = c.hdr.free;
  for (int i = 0; i < NVD_OBJECTS; ++i) {
    info->obj[i] = c.hdr.obj[i];
    if (c.hdr.obj[i].size) ++info->present;
  }
  return 0;
}

class SlotLock {
 public:
  explicit SlotLock(NvdSlot& s) : s_(s) {
    if (s_.locked && loc_mtx(s_.mtx) != E_OK) printk("nvd_lock failure");
  }
  ~SlotLock() {
    if (s_.locked && unl_mtx(s_.mtx) != E_OK) printk("nvd_unlock failure");
  }
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;

 private:
  NvdSlot& s_;
};

template <typename Fn>
int locked(int inst, Fn fn) {
  if (inst < 0 || inst >= NVD_INSTANCES) {
    printk("nvd can't get object");
    return NVD_ERR_INSTANCE;
  }
  NvdSlot& s = nvd.slot[inst];
  s.c.inst = inst;
  SlotLock lock(s);
  return fn(s.c);
}

}  // namespace

int nvd_init_lock(int inst) {
  if (inst < 0 || inst >= NVD_INSTANCES) return NVD_ERR_INSTANCE;
  NvdSlot& s = nvd.slot[inst];
  const T_CMTX cmtx{TA_TFIFO, 0};
  const ER_ID id = acre_mtx(&cmtx);
  if (id <= 0) return NVD_ERR_POOL;
  s.mtx = id;
  s.locked = 1;
  return 0;
}

int nvd_deinit_lock(int inst) {
  if (inst < 0 || inst >= NVD_INSTANCES) return NVD_ERR_INSTANCE;
  NvdSlot& s = nvd.slot[inst];
  if (s.locked && del_mtx(s.mtx) != E_OK) return -1;
  s.mtx = 0;
  s.locked = 0;
  return 0;
}

int nvd_api_init(int inst) { return locked(inst, nvd_init); }
int nvd_api_deinit(int inst) { return locked(inst, nvd_deinit); }
int nvd_api_load(int inst, int id, void* buf, uint32_t size) {
  return locked(inst, [&](NVD_CTRL& c) { return nvd_load(c, id, buf, size); });
}
int nvd_api_load_to_file(int inst, int id, uint32_t size, void* file) {
  return locked(inst, [&](NVD_CTRL& c) { return nvd_load_to_file(c, id, size, file); });
}
int nvd_api_save(int inst, int id, const void* buf, uint32_t size) {
  return locked(inst, [&](NVD_CTRL& c) { return nvd_save(c, id, buf, size); });
}
int nvd_api_erase(int inst, int id) {
  return locked(inst, [&](NVD_CTRL& c) { return nvd_erase(c, id); });
}
int nvd_api_get_size(int inst, int id) {
  return locked(inst, [&](NVD_CTRL& c) { return nvd_get_obj_size(c, id); });
}
int nvd_api_erase_all(int inst) { return locked(inst, nvd_erase_all); }
int nvd_api_get_info(int inst, NVD_INFO* info) {
  return locked(inst, [&](NVD_CTRL& c) { return nvd_get_info(c, info); });
}

void nvd_storage_link() { stg_links.nvd_init_lock = nvd_init_lock; }
