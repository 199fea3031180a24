// The disk manager: disks registered by the block drivers, partitions opened on them, and the
// translation of partition-relative sectors into the drivers' 512-byte units. Every call but the
// media reports comes from the file-system server task.
#include "pdm.h"

#include "pf_base.h"
#include "pf_volume.h"

namespace {

// Disks and partitions share these bits. F_OPEN marks a record as taken, F_MOUNTED blocks a close,
// and F_WP is copied from the media flags at mount.
constexpr uint32_t F_OPEN = 0x1, F_MOUNTED = 0x2, F_WP = 0x10;

// One record stands for one driver, however often it is opened: each open adds to open_count and
// gets a handle of its own, while the driver's state exists once.
struct PDM_DISK {
  uint32_t flags;
  PDM_DRIVER_AREA drv;  // operation table and driver word
  // Goes up at each open and becomes the upper 16 bits of the new handle; it outlives the reuse of
  // the record.
  uint32_t stamp;
  uint16_t open_count;
  uint16_t mount_count;
  uint32_t reserved;
  PDM_DISK_INFO info;
  const PDM_DISK_TABLE* table;
  uint32_t user;        // partition whose driver errors are booked
  pdm_discard_fn discard;
  uint32_t media_state;
  uint32_t counter;     // odd while a change is being recorded
  uint32_t seen;        // value last seen by the partition layer
  uint32_t mounted_at;  // value at the last driver mount
};

struct PDM_PARTITION {
  uint32_t flags;
  // The disk handle given at open, not an index, so it is looked up again at each use.
  uint32_t disk;
  uint32_t stamp;
  uint16_t number;
  uint16_t open_count;
  uint32_t reserved;
  uint32_t start;
  uint32_t count;
  // Sector of the table that names the partition. start is counted from here, so the place on the
  // disk is the sum of both.
  uint32_t table_sector;
  uint8_t type;
  int32_t last_error;
  uint32_t reserved2;
  // The disk's change counter at this partition's last mount or unmount.
  uint32_t mounted_at;
  pdm_event_fn event;
  uintptr_t event_arg;
};

// One live handle: the stamp it was issued with and the record it names. A null rec marks a free
// entry, and several entries may name the same record.
struct HandleEntry {
  uint32_t stamp;
  void* rec;
};

// The position of a handle entry has nothing to do with the position of its record; the index in a
// handle's low byte is that of the record.
struct PdmState {
  uint16_t parts_in_use;
  uint16_t disks_in_use;
  HandleEntry disk_h[PDM_MAX];
  HandleEntry part_h[PDM_MAX];
  PDM_DISK disks[PDM_MAX];
  PDM_PARTITION parts[PDM_MAX];
};
PdmState pdm;

// A handle holds the record index in bits 0 to 7, the kind in bits 8 to 15 and the stamp above.
// The stamp is compared with the entries and not with the record, whose stamp moves on with each
// open; that way earlier handles stay valid until their own close.
template <class R>
R* lookup(uint32_t h, uint32_t kind, R* recs, HandleEntry* entries) {
  const uint32_t idx = h & 0xFF;
  if (idx >= PDM_MAX || (h & 0xFF00) != kind) return nullptr;
  for (int i = 0; i < PDM_MAX; ++i)
    if (entries[i].rec == &recs[idx] && entries[i].stamp == h >> 16) return &recs[idx];
  return nullptr;
}

PDM_DISK* disk_of(uint32_t h) { return lookup(h, PDM_DISK_KIND, pdm.disks, pdm.disk_h); }
PDM_PARTITION* part_of(uint32_t h) { return lookup(h, PDM_PART_KIND, pdm.parts, pdm.part_h); }

int free_entry(const HandleEntry* entries) {
  for (int i = 0; i < PDM_MAX; ++i)
    if (!entries[i].rec) return i;
  return -1;
}

// Stamp and record must both match, since other handles to the same record have entries too and
// must survive.
void release_entry(HandleEntry* entries, const void* rec, uint32_t stamp) {
  for (int i = 0; i < PDM_MAX; ++i) {
    if (entries[i].rec == rec && entries[i].stamp == stamp) {
      entries[i] = {};
      return;
    }
  }
}

// The change counter as the server may use it: a driver task records a change under the CPU
// lock, and keeps the value odd only while it tells the partitions about an ejection; a reader
// that finds it odd lets the reporting task run on instead of spinning against it.
uint32_t read_counter(const PDM_DISK* d) {
  for (;;) {
    pf_os_lock();
    const uint32_t v = d->counter;
    pf_os_unlock();
    if ((v & 1) == 0) return v;
    // The pause comes after the unlock, so the reporting task can take the lock and make the value
    // even again.
    pf_os_pause();
  }
}

// Callers see only PDM_EDRIVER; the driver's own code goes to the partition last named through
// pdm_disk_set_user. A partition must therefore name itself before it starts a disk operation.
int32_t book(PDM_DISK* d, int32_t code) {
  if (d->user) pdm_part_set_error(d->user, code);
  return PDM_EDRIVER;
}

// How many 512-byte units make a sector: 1024 gives 2, 2048 gives 4, 4096 gives 8. Any other
// quotient counts as 1, so the result can be divided by.
uint32_t factor_of(uint32_t bytes) {
  const uint32_t f = bytes / 512;
  return (f == 2 || f == 4 || f == 8) ? f : 1;
}

}  // namespace

// Empties all tables without calling a driver, stamps included, so it belongs before the first
// open.
int32_t pdm_init_diskmanager(uint32_t, uint32_t) {
  pdm = PdmState{};
  return PDM_OK;
}

// ---- disks ----

int32_t pdm_open_disk(const PDM_DISK_TABLE* table, uint32_t* handle) {
  if (!handle) return PDM_EBADARG;
  *handle = 0;
  if (!table || !table->init) return PDM_EBADARG;
  // A free handle entry and a record are both secured before anything is changed, so running out
  // of either leaves the state as it was.
  const int hi = free_entry(pdm.disk_h);
  int idx = -1, spare = -1;
  for (int i = 0; i < PDM_MAX; ++i) {
    const PDM_DISK& d = pdm.disks[i];
    if (d.flags & F_OPEN) {
      // The driver is recognised by its init function and word, not by the table's address: a
      // second table with the same two values shares the record.
      if (d.table && d.table->init == table->init && d.table->word == table->word) {
        idx = i;
        break;
      }
    } else if (spare < 0) {
      spare = i;
    }
  }
  if (hi < 0 || (idx < 0 && spare < 0)) return PDM_ENODISK;
  if (idx < 0) {
    idx = spare;
    PDM_DISK& d = pdm.disks[idx];
    // The stamp is carried over the clearing, so the next handle to this slot differs from those
    // of its former user.
    const uint32_t stamp = d.stamp;
    d = PDM_DISK{};
    d.stamp = stamp;
    table->init(&d.drv, table->word);
    d.table = table;
    d.flags |= F_OPEN;
    ++pdm.disks_in_use;
  }
  PDM_DISK& d = pdm.disks[idx];
  // Kept to 16 bits to fit the handle: after 0xFFFF comes 0.
  d.stamp = (d.stamp + 1) & 0xFFFF;
  ++d.open_count;
  pdm.disk_h[hi] = {d.stamp, &d};
  const uint32_t h = static_cast<uint32_t>(idx) | d.stamp << 16 | PDM_DISK_KIND;
  *handle = h;
  // Only the first open starts the driver. The handle is entered beforehand, so the driver can
  // already use it in calls back into this module. On failure the entry is taken out again, and
  // the word left in the caller's variable no longer resolves.
  if (d.open_count == 1 && d.drv.ops && d.drv.ops->init && d.drv.ops->init(h) != 0) {
    d.flags &= ~F_OPEN;
    --pdm.disks_in_use;
    --d.open_count;
    pdm.disk_h[hi] = {};
    return PDM_EDRIVER;
  }
  return PDM_OK;
}

int32_t pdm_close_disk(uint32_t h) {
  PDM_DISK* d = disk_of(h);
  if (!d) return PDM_EBADARG;
  // A mounted disk refuses the close of any of its handles, not just the last.
  if (!(d->flags & F_OPEN) || (d->flags & F_MOUNTED)) return PDM_EBUSY;
  // The last close asks the driver first. If it refuses, nothing has changed yet: the disk stays
  // open and the handle valid.
  if (d->open_count == 1) {
    if (d->drv.ops->finalize) {
      const int32_t rc = d->drv.ops->finalize(h);
      if (rc) return book(d, rc);
    }
    d->flags &= ~F_OPEN;
    --pdm.disks_in_use;
  }
  --d->open_count;
  release_entry(pdm.disk_h, d, h >> 16);
  return PDM_OK;
}

namespace {

int32_t disk_mount(uint32_t h, bool seen) {
  PDM_DISK* d = disk_of(h);
  if (!d) return PDM_EBADARG;
  // A further mount only counts up while the media is the one last mounted. With mounted_at 4 and
  // the counter still 4, the driver is not called; after an insertion the counter is 6, and the
  // driver mounts again and the disk information is read anew. The count goes up either way, so
  // each successful mount needs its own unmount.
  if (d->mount_count != 0 && read_counter(d) == d->mounted_at) {
    ++d->mount_count;
  } else {
    int32_t rc = d->drv.ops->mount(h);
    if (rc) return book(d, rc);
    rc = d->drv.ops->info(h, &d->info);
    if (rc) {
      book(d, rc);
      d->drv.ops->unmount(h);
      return PDM_EDRIVER;
    }
    // A size of 0 would divide by zero further up: refused like any size that is no multiple.
    if (d->info.bytes_per_sector == 0 || d->info.bytes_per_sector % 512) {
      d->drv.ops->unmount(h);
      return PDM_ESECTOR;
    }
    // Replaced rather than added, since the new media may differ from the last in its write
    // protection.
    d->flags = (d->flags & ~F_WP) | ((d->info.media_flags & PDM_MEDIA_WP) ? F_WP : 0);
    d->flags |= F_MOUNTED;
    d->mounted_at = read_counter(d);
    ++d->mount_count;
  }
  if (seen) d->seen = read_counter(d);
  return PDM_OK;
}

}  // namespace

int32_t pdm_disk_mount(uint32_t h) { return disk_mount(h, false); }
// Also takes the present counter as seen, which is what ends a change reported by
// pdm_disk_media_changed. The plain mount leaves that report standing.
int32_t pdm_disk_mount_seen(uint32_t h) { return disk_mount(h, true); }

int32_t pdm_disk_unmount(uint32_t h, uint32_t mode) {
  PDM_DISK* d = disk_of(h);
  if (!d) return PDM_EBADARG;
  if (d->mount_count == 0) return PDM_ENOTMOUNTED;
  bool forced_failure = false;
  // The driver is called only for the last mount. If it fails, mode 1 gives up the mount all the
  // same and still answers PDM_EDRIVER; with any other mode the disk stays mounted and the call
  // can be repeated.
  if (d->mount_count == 1) {
    const int32_t rc = d->drv.ops->unmount(h);
    if (rc) {
      book(d, rc);
      if (mode != 1) return PDM_EDRIVER;
      forced_failure = true;
    }
  }
  if (--d->mount_count == 0) d->flags &= ~F_MOUNTED;
  return forced_failure ? PDM_EDRIVER : PDM_OK;
}

// Sector and count reach the driver unconverted, so they must already be in its 512-byte units, as
// part_transfer supplies them.
int32_t pdm_disk_read(uint32_t h, void* buf, uint32_t sector, uint32_t count, uint32_t* done) {
  if (!h || !buf || !count || !done) return PDM_EBADARG;
  PDM_DISK* d = disk_of(h);
  if (!d) return PDM_EBADARG;
  const int32_t rc = d->drv.ops->read(h, buf, sector, count, done);
  return rc ? book(d, rc) : PDM_OK;
}

int32_t pdm_disk_write(uint32_t h, const void* buf, uint32_t sector, uint32_t count,
                       uint32_t* done) {
  if (!h || !buf || !count || !done) return PDM_EBADARG;
  PDM_DISK* d = disk_of(h);
  if (!d) return PDM_EBADARG;
  const int32_t rc = d->drv.ops->write(h, buf, sector, count, done);
  return rc ? book(d, rc) : PDM_OK;
}

int32_t pdm_disk_format(uint32_t h, uintptr_t param) {
  PDM_DISK* d = disk_of(h);
  if (!d || !d->drv.ops->format) return PDM_EBADARG;
  const int32_t rc = d->drv.ops->format(h, param);
  return rc ? book(d, rc) : PDM_OK;
}

int32_t pdm_disk_discard(uint32_t h, uint32_t sector, uint32_t count) {
  PDM_DISK* d = disk_of(h);
  if (!d || !d->discard) return PDM_EBADARG;
  const int32_t rc = d->discard(sector, count);
  return rc ? book(d, rc) : PDM_OK;
}

// Belongs after the open, because taking a record for a driver clears the function. It is called
// without a handle, so it must know its disk by itself; null turns discarding off.
int32_t pdm_set_disk_discard(uint32_t h, pdm_discard_fn fn) {
  PDM_DISK* d = disk_of(h);
  if (!d) return PDM_EBADARG;
  d->discard = fn;
  return PDM_OK;
}

int32_t pdm_disk_can_discard(uint32_t h, uint32_t* flag) {
  PDM_DISK* d = disk_of(h);
  if (!d || !flag) return PDM_EBADARG;
  *flag = d->discard ? 1 : 0;
  return PDM_OK;
}

// Answers what the driver reported at its last mount, without asking it again.
int32_t pdm_disk_info(uint32_t h, PDM_DISK_INFO* info) {
  PDM_DISK* d = disk_of(h);
  if (!d || !info) return PDM_EBADARG;
  *info = d->info;
  return PDM_OK;
}

int32_t pdm_disk_sector_size(uint32_t h, uint16_t* size) {
  PDM_DISK* d = disk_of(h);
  if (!d || !size) return PDM_EBADARG;
  *size = d->info.bytes_per_sector;
  return PDM_OK;
}

int32_t pdm_disk_to_512(uint32_t h, uint32_t sector, uint32_t count, uint32_t* out_sector,
                        uint32_t* out_count) {
  PDM_DISK* d = disk_of(h);
  if (!d || !out_sector || !out_count) return PDM_EBADARG;
  // With 2048-byte sectors the factor is 4: sector 10, count 3 becomes unit 40, count 12.
  const uint32_t f = factor_of(d->info.bytes_per_sector);
  *out_sector = sector * f;
  *out_count = count * f;
  return PDM_OK;
}

// Rounds down to the sector holding the unit: with 2048-byte sectors, unit 43 lies in sector 10.
int32_t pdm_disk_from_512(uint32_t h, uint32_t value, uint32_t* out) {
  PDM_DISK* d = disk_of(h);
  if (!d || !out) return PDM_EBADARG;
  *out = value / factor_of(d->info.bytes_per_sector);
  return PDM_OK;
}

int32_t pdm_disk_write_protected(uint32_t h, uint32_t* flag) {
  PDM_DISK* d = disk_of(h);
  if (!d || !flag) return PDM_EBADARG;
  *flag = (d->flags & F_WP) ? 1 : 0;
  return PDM_OK;
}

int32_t pdm_disk_media_state(uint32_t h, uint32_t* flag) {
  PDM_DISK* d = disk_of(h);
  if (!d || !flag) return PDM_EBADARG;
  pf_os_lock();
  *flag = d->media_state;
  pf_os_unlock();
  return PDM_OK;
}

// Measured against the value taken by pdm_disk_mount_seen, so the flag stays set through plain
// mounts. pdm_part_media_changed has a mark of its own for each partition.
int32_t pdm_disk_media_changed(uint32_t h, uint32_t* flag) {
  PDM_DISK* d = disk_of(h);
  if (!d || !flag) return PDM_EBADARG;
  *flag = read_counter(d) != d->seen ? 1 : 0;
  return PDM_OK;
}

// Looks for partitions opened with this very handle; they count whether mounted or not.
int32_t pdm_disk_in_use(uint32_t h, uint32_t* flag) {
  PDM_DISK* d = disk_of(h);
  if (!d || !flag) return PDM_EBADARG;
  *flag = 0;
  for (const PDM_PARTITION& p : pdm.parts)
    if ((p.flags & F_OPEN) && p.disk == h) *flag = 1;
  return PDM_OK;
}

// The last caller wins, which is why the partition calls repeat this before each disk operation
// that can fail in the driver.
int32_t pdm_disk_set_user(uint32_t h, uint32_t part) {
  PDM_DISK* d = disk_of(h);
  if (!d) return PDM_EBADARG;
  d->user = part;
  return PDM_OK;
}

// An invalid handle gives 0, which a caller can't tell from a driver word of 0.
uint32_t pdm_disk_driver_word(uint32_t h) {
  PDM_DISK* d = disk_of(h);
  return d ? d->drv.word : 0;
}

uint32_t pdm_disk_block(uint32_t) { return 512; }

void pdm_disk_media_inserted(uint32_t h) {
  PDM_DISK* d = disk_of(h);
  if (!d) return;
  // The whole change happens under one lock, so a reader sees the counter go from 4 straight to 6
  // and never has to wait.
  pf_os_lock();
  const uint32_t old = d->counter;
  d->counter = old + 1;
  d->media_state = 1;
  d->counter = old + 2;
  pf_os_unlock();
}

// The counter turns odd, say from 6 to 7, before the partitions are told, and becomes 8 once they
// all have been. The event functions run outside the lock, and until they return read_counter
// waits. An event function must therefore not call anything that reads the counter, such as
// pdm_part_media_changed: it would wait for itself.
void pdm_disk_media_ejected(uint32_t h) {
  PDM_DISK* d = disk_of(h);
  if (!d) return;
  pf_os_lock();
  const uint32_t old = d->counter;
  d->counter = old + 1;
  d->media_state = 0;
  pf_os_unlock();
  pdm_notify(h, PDM_EVENT_EJECTED);
  pf_os_lock();
  d->counter = old + 2;
  pf_os_unlock();
}

// The event functions run in the caller's task, once for each partition record, however many
// handles it has.
void pdm_notify(uint32_t disk, uint32_t event) {
  for (PDM_PARTITION& p : pdm.parts)
    if ((p.flags & F_OPEN) && p.disk == disk && p.event) p.event(event, p.event_arg);
}

// ---- partitions ----

int32_t pdm_open_partition(uint32_t disk, uint32_t number, uint32_t* handle) {
  if (!handle) return PDM_EBADARG;
  *handle = 0;
  // The disk handle is only checked for 0 here; whether it is valid shows at mount.
  if (!disk) return PDM_EBADARG;
  const int hi = free_entry(pdm.part_h);
  if (hi < 0) return PDM_ENOPARTREC;
  int idx = -1, spare = -1;
  for (int i = 0; i < PDM_MAX; ++i) {
    const PDM_PARTITION& p = pdm.parts[i];
    if (p.flags & F_OPEN) {
      // The same number on the same disk handle shares one record, and with it the mount, the
      // event function and the error slot.
      if (p.disk == disk && p.number == number) {
        idx = i;
        break;
      }
    } else if (spare < 0) {
      spare = i;
    }
  }
  if (idx < 0) {
    if (spare < 0) return PDM_ENOPARTREC;
    idx = spare;
    PDM_PARTITION& p = pdm.parts[idx];
    const uint32_t stamp = p.stamp;
    p = PDM_PARTITION{};
    p.stamp = stamp;
    p.flags = F_OPEN;
    p.disk = disk;
    p.number = static_cast<uint16_t>(number);
    ++pdm.parts_in_use;
  }
  PDM_PARTITION& p = pdm.parts[idx];
  p.stamp = (p.stamp + 1) & 0xFFFF;
  ++p.open_count;
  pdm.part_h[hi] = {p.stamp, &p};
  *handle = static_cast<uint32_t>(idx) | p.stamp << 16 | PDM_PART_KIND;
  return PDM_OK;
}

int32_t pdm_close_partition(uint32_t h) {
  PDM_PARTITION* p = part_of(h);
  if (!p) return PDM_EBADARG;
  if (!(p->flags & F_OPEN)) return PDM_ENOTOPEN;
  // Refused for every handle to a mounted partition, even when others would remain open.
  if (p->flags & F_MOUNTED) return PDM_EBUSY;
  if (p->open_count == 1) {
    p->flags &= ~F_OPEN;
    --pdm.parts_in_use;
  }
  --p->open_count;
  release_entry(pdm.part_h, p, h >> 16);
  return PDM_OK;
}

namespace {

// Where partition `number` lies, from the disk's tables.
int32_t locate(PDM_PARTITION* p, const PDM_DISK_INFO& info) {
  PF_PART_TABLE t{};
  int32_t rc = pf_mbr_read(p->disk, &t);
  const PF_PART_ENTRY* e = nullptr;
  // Numbers 0 to 3 are the entries of the main table; a first sector of 0 marks an empty one.
  if (rc == 0 && p->number < 4) {
    e = &t.entry[p->number];
    if (e->first == 0) return PDM_ENOPART;
  } else if (rc == 0) {
    // Numbers from 4 up are found by walking the chain of extended tables, each read starting from
    // what the last one left in t. Number 6 takes three reads, for n of 4, 5 and 6; a chain that
    // ends earlier means there is no such partition.
    for (uint32_t n = 4;; ++n) {
      rc = pf_ebr_read(p->disk, &t);
      if (rc == PF_PT_EBR_NOTABLE) return PDM_ENOPART;
      if (rc) return rc;
      if (n == p->number) break;
    }
    e = &t.entry[0];
    if (e->first == 0) return PDM_ENOPART;
  } else if (rc == PF_PT_NOTABLE) {
    // A disk without a table is one partition, number 0, covering all its sectors.
    if (p->number != 0) return PDM_ENOPART;
    p->start = 0;
    p->count = info.total_sectors;
    p->type = 0;
    p->table_sector = 0;
    return PDM_OK;
  } else {
    return rc;
  }
  // An entry that names sectors beyond the disk is no partition, whatever the table says.
  if (e->count == 0 || uint64_t{t.sector} + e->first + e->count > info.total_sectors)
    return PDM_ENOPART;
  // Stored relative to the table's sector: a table at 1000 with a first sector of 63 means disk
  // sector 1063, which disk_address adds up.
  p->start = e->first;
  p->count = e->count;
  p->type = e->type;
  p->table_sector = t.sector;
  return PDM_OK;
}

}  // namespace

int32_t pdm_part_mount(uint32_t h) {
  PDM_PARTITION* p = part_of(h);
  if (!p) return PDM_EBADARG;
  if (p->flags & F_MOUNTED) return PDM_EBUSY;
  // Comes before the disk mount, so that an error of the driver is already booked on this
  // partition.
  int32_t rc = pdm_disk_set_user(p->disk, h);
  if (rc) return rc;
  rc = pdm_disk_mount(p->disk);
  if (rc) return rc;
  PDM_DISK_INFO info;
  rc = pdm_disk_info(p->disk, &info);
  if (rc == 0) {
    p->flags = (p->flags & ~F_WP) | ((info.media_flags & PDM_MEDIA_WP) ? F_WP : 0);
    rc = locate(p, info);
  }
  if (rc) {
    // Gives back the disk mount taken above. Mode 1 lowers the count even if the driver fails, and
    // the caller gets the first error, not that of the unmount.
    pdm_disk_unmount(p->disk, 1);
    return rc;
  }
  p->flags |= F_MOUNTED;
  p->mounted_at = read_counter(disk_of(p->disk));
  return PDM_OK;
}

int32_t pdm_part_unmount(uint32_t h, uint32_t mode) {
  PDM_PARTITION* p = part_of(h);
  if (!p) return PDM_EBADARG;
  if (!(p->flags & F_MOUNTED)) return PDM_ENOTMOUNTED;
  pdm_disk_set_user(p->disk, h);
  const int32_t rc = pdm_disk_unmount(p->disk, mode);
  // With mode 1 the partition counts as unmounted even though the disk call failed, and the error
  // is still answered.
  if (rc && mode != 1) return rc;
  p->flags &= ~(F_MOUNTED | F_WP);
  // The disk handle may no longer be valid after a forced unmount, hence the test.
  if (PDM_DISK* d = disk_of(p->disk)) p->mounted_at = read_counter(d);
  return rc;
}

int32_t pdm_part_format(uint32_t h, uintptr_t param) {
  PDM_PARTITION* p = part_of(h);
  if (!p) return PDM_EBADARG;
  pdm_disk_set_user(p->disk, h);
  return pdm_disk_format(p->disk, param);
}

namespace {

// The disk address, in 512-byte units, of partition sector `sector` of `size` bytes.
bool disk_address(const PDM_PARTITION* p, uint32_t sector, uint32_t size, uint64_t* unit,
                  uint32_t* factor) {
  PDM_DISK* d = disk_of(p->disk);
  if (!d) return false;
  const uint32_t caller = factor_of(size);
  uint64_t addr;
  // With equal sizes the sums are in sectors and are scaled at the end. Otherwise the partition's
  // base goes through 512-byte units first: on a disk of 512-byte sectors, base 64 and a caller's
  // size of 2048 give 64 / 4 = 16, plus sector 5 is 21, times 4 is unit 84.
  if (size == d->info.bytes_per_sector) {
    addr = uint64_t{p->table_sector} + p->start + sector;
  } else {
    const uint64_t base512 =
        (uint64_t{p->table_sector} + p->start) * factor_of(d->info.bytes_per_sector);
    addr = base512 / caller + sector;
  }
  addr *= caller;
  // The sum is kept in 64 bits so that an address the drivers' 32-bit sector number can't hold is
  // refused instead of wrapping.
  if (addr > 0xFFFFFFFFu) return false;
  *unit = addr;
  *factor = caller;
  return true;
}

// Serves both directions: the callers pass exactly one of the two buffers, and the one that isn't
// null decides.
int32_t part_transfer(uint32_t h, void* rbuf, const void* wbuf, uint32_t sector, uint32_t count,
                      uint32_t size, uint32_t* done) {
  if (!h || !(rbuf || wbuf) || !count || !size || !done) return PDM_EBADARG;
  PDM_PARTITION* p = part_of(h);
  if (!p) return PDM_EBADARG;
  pdm_disk_set_user(p->disk, h);
  // A partition not mounted since its record was taken has a count of 0, so each sector is refused
  // here.
  if (sector >= p->count) return PDM_ERANGE;
  // A transfer over the end is shortened, not refused: with 100 sectors, a request for 5 from
  // sector 98 moves 2 and still succeeds. Callers must look at done. Subtracting avoids the
  // overflow that sector + count could have.
  if (count > p->count - sector) count = p->count - sector;
  uint64_t unit;
  uint32_t f;
  if (!disk_address(p, sector, size, &unit, &f)) return PDM_ERANGE;
  // Starts at 0 for a call that fails before reporting anything. The caller gets whole sectors, on
  // failure too: 10 units at a factor of 4 count as 2.
  uint32_t units_done = 0;
  const auto u = static_cast<uint32_t>(unit);
  const int32_t rc = rbuf ? pdm_disk_read(p->disk, rbuf, u, count * f, &units_done)
                          : pdm_disk_write(p->disk, wbuf, u, count * f, &units_done);
  *done = units_done / f;
  return rc;
}

}  // namespace

int32_t pdm_part_read(uint32_t h, void* buf, uint32_t sector, uint32_t count,
                      uint32_t sector_size, uint32_t* done) {
  return part_transfer(h, buf, nullptr, sector, count, sector_size, done);
}

int32_t pdm_part_write(uint32_t h, const void* buf, uint32_t sector, uint32_t count,
                       uint32_t sector_size, uint32_t* done) {
  return part_transfer(h, nullptr, buf, sector, count, sector_size, done);
}

// Works only on a disk that has been given a discard function; otherwise the answer is
// PDM_EBADARG.
int32_t pdm_part_discard(uint32_t h, uint32_t sector, uint32_t count, uint32_t sector_size) {
  if (!h || !count || !sector_size) return PDM_EBADARG;
  PDM_PARTITION* p = part_of(h);
  if (!p) return PDM_EBADARG;
  pdm_disk_set_user(p->disk, h);
  if (sector >= p->count) return PDM_ERANGE;
  uint64_t unit;
  uint32_t f;
  if (!disk_address(p, sector, sector_size, &unit, &f)) return PDM_ERANGE;
  return pdm_disk_discard(p->disk, static_cast<uint32_t>(unit), count * f);
}

int32_t pdm_part_disk_info(uint32_t h, PDM_DISK_INFO* info) {
  PDM_PARTITION* p = part_of(h);
  if (!p) return PDM_EBADARG;
  return pdm_disk_info(p->disk, info);
}

// The start is the stored one, relative to the partition's table and not to the disk.
int32_t pdm_part_info(uint32_t h, PDM_PART_INFO* info) {
  PDM_PARTITION* p = part_of(h);
  if (!p || !info) return PDM_EBADARG;
  *info = {p->start, p->count, p->type};
  return PDM_OK;
}

int32_t pdm_part_disk(uint32_t h, uint32_t* disk) {
  PDM_PARTITION* p = part_of(h);
  if (!p || !disk) return PDM_EBADARG;
  *disk = p->disk;
  return PDM_OK;
}

// The state as of the last mount; unmounting clears it.
int32_t pdm_part_write_protected(uint32_t h, uint32_t* flag) {
  PDM_PARTITION* p = part_of(h);
  if (!p || !flag) return PDM_EBADARG;
  *flag = (p->flags & F_WP) ? 1 : 0;
  return PDM_OK;
}

int32_t pdm_part_media_state(uint32_t h, uint32_t* flag) {
  PDM_PARTITION* p = part_of(h);
  if (!p) return PDM_EBADARG;
  return pdm_disk_media_state(p->disk, flag);
}

// Each partition compares with its own mark, so mounting one again doesn't hide the change from
// the others. The call waits while an ejection is being reported.
int32_t pdm_part_media_changed(uint32_t h, uint32_t* flag) {
  PDM_PARTITION* p = part_of(h);
  if (!p || !flag) return PDM_EBADARG;
  PDM_DISK* d = disk_of(p->disk);
  if (!d) return PDM_EBADARG;
  *flag = read_counter(d) != p->mounted_at ? 1 : 0;
  return PDM_OK;
}

int32_t pdm_part_can_discard(uint32_t h, uint32_t* flag) {
  PDM_PARTITION* p = part_of(h);
  if (!p) return PDM_EBADARG;
  return pdm_disk_can_discard(p->disk, flag);
}

// There is one event function per partition record: a later call replaces it for all handles, and
// null ends the reports.
int32_t pdm_part_set_event(uint32_t h, pdm_event_fn fn, uintptr_t arg) {
  PDM_PARTITION* p = part_of(h);
  if (!p) return PDM_EBADARG;
  p->event = fn;
  p->event_arg = arg;
  return PDM_OK;
}

// The error slot of a partition is only touched through a valid handle: the low byte of a stale
// or foreign word is no index to trust.
void pdm_part_set_error(uint32_t h, int32_t code) {
  if (PDM_PARTITION* p = part_of(h)) p->last_error = code;
}

// The code stays until the next driver error replaces it, as success doesn't clear it. Use it only
// after a call has answered PDM_EDRIVER; 0 also stands for an invalid handle.
int32_t pdm_part_get_error(uint32_t h) {
  const PDM_PARTITION* p = part_of(h);
  return p ? p->last_error : 0;
}
