// Buffer objects: the bits buffers and descriptor rings every encoded and decoded stream passes
// through, the roles that say which object holds which stream, and the pool they come from.
#include "dsp/iavobj.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "arch/dram.h"
#include "dsp/dsp_map.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"

namespace {

// The object table, roles and notification records sit in hdr. first_use puts off clearing the
// objects and notification records until the first iavobj_create after iavobj_init.
struct ObjState {
  iavobj_hdr_t hdr;
  int first_use;
};
ObjState os;
FW_BSS(os);

constexpr uint32_t DESC = sizeof(bits_info_t);

// Where each role's id is kept in the module record.
constexpr std::array<uint8_t, IAV_OBJ_ROLES> ROLE_SLOT = {1, 0, 2, 5, 4, 6, 7, 8, 9, 10, 3, 11, 12};
// The notification record of each role; -1 for none.
constexpr std::array<int8_t, IAV_OBJ_ROLES> ROLE_SYNC = {0, 1, 2, 3, 4, 5, -1, -1, -1, -1, 2, -1, -1};

// Role sets are masks with one bit per role number, so a function can name all the roles it
// accepts in one argument.
constexpr uint32_t bit(uint32_t role) { return 1u << role; }
constexpr uint32_t ENCODERS =
    bit(IAV_OBJ_AUDIO_ENC) | bit(IAV_OBJ_VIDEO_ENC) | bit(IAV_OBJ_JPEG_ENC) | bit(IAV_OBJ_RAW_ENC);
constexpr uint32_t EXTERNAL = bit(IAV_OBJ_EXT_1) | bit(IAV_OBJ_EXT_2);
constexpr uint32_t DECODERS =
    bit(IAV_OBJ_AUDIO_DEC) | bit(IAV_OBJ_H264_DEC) | bit(IAV_OBJ_JPEG_DEC) | bit(IAV_OBJ_H264_DEC2);
constexpr uint32_t DSP_DECODERS = bit(IAV_OBJ_H264_DEC) | bit(IAV_OBJ_JPEG_DEC) | bit(IAV_OBJ_H264_DEC2);

// Picks the interrupt or task form once and keeps it for the unlock. Kernel calls that allocate or
// wait must stay outside its scope.
struct Lock {
  bool isr = sns_ctx() != 0;
  Lock() { isr ? iloc_cpu() : loc_cpu(); }
  ~Lock() { isr ? iunl_cpu() : unl_cpu(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

// Returns a reference, so callers assign roles through it. ROLE_SLOT names each slot once, so
// setting one role leaves the others alone. The role must be below IAV_OBJ_ROLES.
uint32_t& role_slot(uint32_t role) { return os.hdr.role_id[ROLE_SLOT[role]]; }

// Ids count from 1 and name the slot at id - 1. A free slot holds id 0, so the id of a deleted
// object gives null until the slot is used again.
iavobj_t* obj_of(uint32_t id) {
  if (id < 1 || id > IAVOBJ_NUM || os.hdr.obj[id - 1].id != id) return nullptr;
  return &os.hdr.obj[id - 1];
}

// An unassigned role holds 0, so id 0 has to be ruled out first or it would match each empty role.
bool in_role(uint32_t id, uint32_t role) { return id != 0 && role_slot(role) == id; }

bool in_roles(uint32_t id, uint32_t roles) {
  for (uint32_t r = 0; r < IAV_OBJ_ROLES; ++r)
    if ((roles & bit(r)) && in_role(id, r)) return true;
  return false;
}

// The object when it serves one of the roles, else the operation's line and null.
iavobj_t* obj_for(uint32_t id, uint32_t roles, const char* err) {
  iavobj_t* o = obj_of(id);
  // A mask of ~0u accepts an existing object even when it has no role at all.
  if (o && (roles == ~0u || in_roles(id, roles))) return o;
  printk("%s", err);
  return nullptr;
}

bits_info_t* desc_at(uint32_t addr) { return dram_at<bits_info_t>(addr); }

// All four ring pointers normally name the last byte already written or read, so the next item
// starts at p + 1. With a ring from 0x1000 to 0x103f, a pointer at 0x103f leads back to 0x1000.
uint32_t desc_after(const iavobj_t* o, uint32_t p) { return p + 1 > o->desc_lim ? o->desc_base : p + 1; }

// The last byte of a frame, wrapping round the bits buffer.
uint32_t frame_end(const iavobj_t* o, uint32_t start, uint32_t size) {
  const uint32_t end = start + size - 1;
  // With a buffer from 100 to 199, a frame of 20 bytes at 190 has a plain end of 209, which
  // becomes 100 + (210 - 199) - 2 = 109: ten bytes at the end and ten at the start.
  return end <= o->bits_lim ? end : o->bits_base + (start + size - o->bits_lim) - 2;
}

// Moves a pointer round the ring; from 199 in a buffer of 100 to 199, one byte further is 100.
// bits_len must not be 0.
uint32_t bits_advance(const iavobj_t* o, uint32_t p, uint32_t n) {
  return o->bits_base + (p - o->bits_base + n) % o->bits_len;
}

// Guards pointer moves and cache work against a descriptor that does not describe this buffer.
// Only the start has to lie inside; the frame may wrap, but may not be longer than the buffer.
bool frame_inside(const iavobj_t* o, uint32_t start, uint32_t size) {
  return o->bits_len && start >= o->bits_base && start <= o->bits_lim && size <= o->bits_len;
}

// Consumes the oldest published descriptor; the reader's bits pointer follows unless asked not
// to. Under the lock.
void consume_one(iavobj_t* o, bool move_bits) {
  --o->avail_desc_count;
  const uint32_t d = desc_after(o, o->desc_rp);
  // Points at the last byte of the descriptor just consumed, which keeps the pointer rule for the
  // next desc_after.
  o->desc_rp = d + DESC - 1;
  bits_info_t* di = desc_at(d);
  // The size has to be read before the next statement wipes everything above the low 8 bits.
  const uint32_t size = bits_pic_size(*di);
  di->size_flags &= 0xff;
  // An end-of-stream mark is not a byte count, so it must not move the bits pointer.
  if (move_bits && size != BITS_PIC_EOS && frame_inside(o, di->start_addr, size))
    o->bits_rp = frame_end(o, di->start_addr, size);
}

const char* role_name_enc(uint32_t id) {
  if (in_role(id, IAV_OBJ_VIDEO_ENC)) return "video";
  if (in_role(id, IAV_OBJ_AUDIO_ENC)) return "audio";
  return nullptr;
}

// The first match in ORDER wins when an object serves several roles. The result indexes hdr.sync,
// and two roles share record 2, so a setting made for one of them is also the other's.
int sync_index(uint32_t id, uint32_t roles) {
  static constexpr uint32_t ORDER[] = {IAV_OBJ_VIDEO_ENC, IAV_OBJ_AUDIO_ENC, IAV_OBJ_JPEG_ENC,
                                       IAV_OBJ_RAW_ENC,   IAV_OBJ_H264_DEC,  IAV_OBJ_AUDIO_DEC,
                                       IAV_OBJ_JPEG_DEC};
  for (uint32_t r : ORDER)
    if ((roles & bit(r)) && in_role(id, r)) return ROLE_SYNC[r];
  return -1;
}

constexpr uint32_t THRES_ROLES = ENCODERS | bit(IAV_OBJ_H264_DEC) | bit(IAV_OBJ_AUDIO_DEC) |
                                 bit(IAV_OBJ_JPEG_DEC);
// The raw encoder is left out, so an object with only that role can have a frame threshold but no
// memory run-out setting.
constexpr uint32_t RUNOUT_ROLES = bit(IAV_OBJ_VIDEO_ENC) | bit(IAV_OBJ_JPEG_ENC) |
                                  bit(IAV_OBJ_AUDIO_ENC) | bit(IAV_OBJ_H264_DEC) |
                                  bit(IAV_OBJ_JPEG_DEC) | bit(IAV_OBJ_AUDIO_DEC);

}  // namespace

// ---- pool ----

int iav_create_mem_pool(uint32_t size) {
  // An existing pool is kept whatever size is asked for, so a repeated call succeeds without
  // allocating.
  if (os.hdr.mpl_id > 0) return 0;
  VP blk = nullptr;
  if (pget_mpl(HEAP_MPLID, size, &blk) != E_OK) {
    printk("ERR: iav memory pool of 0x%x bytes cannot be had", size);
    return -1;
  }
  const T_CMPL c{TA_TFIFO, size, blk};
  const ER_ID id = acre_mpl(&c);
  if (id <= 0) {
    // The new pool never took over the heap block, so it is returned here or it would be lost.
    rel_mpl(HEAP_MPLID, blk);
    printk("ERR: iav memory pool cannot be created");
    return -1;
  }
  os.hdr.mpl_id = static_cast<int16_t>(id);
  return 0;
}

// With blk given, 32 extra bytes leave room for rounding up: a block at 0x1008 yields an aligned
// address of 0x1020, and blk keeps 0x1008 for the later free. With blk null the address is the
// block itself and gets no extra alignment.
int iav_get_align_mem(uint32_t* addr, uint32_t* blk, uint32_t size) {
  VP raw = nullptr;
  if (os.hdr.mpl_id <= 0 || pget_mpl(os.hdr.mpl_id, blk ? size + 32 : size, &raw) != E_OK) {
    printk("ERR: get mpl from iav buffer");
    return -1;
  }
  const uint32_t phys = dram_phys(raw);
  if (blk) {
    *blk = phys;
    *addr = (phys + 31) & ~31u;
  } else {
    *addr = phys;
  }
  return 0;
}

// Takes the block address from iav_get_align_mem, not the aligned one; the pool knows only the
// former.
int iav_free_align_mem(uint32_t blk) {
  if (os.hdr.mpl_id <= 0 || rel_mpl(os.hdr.mpl_id, dram_ptr(blk)) != E_OK) {
    printk("ERR: free align mpl from iav buffer");
    return -1;
  }
  return 0;
}

uint32_t iav_get_mem_free_size() {
  T_RMPL r{};
  if (os.hdr.mpl_id <= 0 || ref_mpl(os.hdr.mpl_id, &r) != E_OK) return 0;
  // This is the largest single free block, so one request close to this size can succeed; the
  // total free space may be larger.
  return r.fblksz;
}

int iav_get_mem_pool_id() { return os.hdr.mpl_id; }

// ---- objects ----

const iavobj_hdr_t* iavobj_hdr_get() { return &os.hdr; }

uint32_t iavobj_role_id(uint32_t role) { return role < IAV_OBJ_ROLES ? role_slot(role) : 0; }

int iavobj_init(uint32_t pool_size) {
  // Makes the next iavobj_create clear the object table, so objects from before a second init are
  // forgotten. Roles are not cleared by this.
  os.first_use = 1;
  return iav_create_mem_pool(pool_size);
}

// Claims a slot under the lock, then allocates outside it. Either length may be 0, which gives an
// object with only a ring or only a bits buffer; the other functions test the lengths for this.
// Returns the id, or 0 on failure with nothing left allocated.
uint32_t iavobj_create(uint32_t bits_len, uint32_t desc_len) {
  // The ring wraps at its last byte, so a partial descriptor at the end would put every later one
  // out of step.
  if (desc_len % DESC) {
    printk("iavobj_create: desc_buf_len is not multiple of bits_info_t");
    return 0;
  }
  if (os.first_use) {
    std::memset(os.hdr.obj, 0, sizeof os.hdr.obj);
    std::memset(os.hdr.sync, 0, sizeof os.hdr.sync);
    os.first_use = 0;
  }
  iavobj_t* o = nullptr;
  {
    Lock lock;
    for (int i = 0; i < IAVOBJ_NUM; ++i) {
      if (os.hdr.obj[i].id == 0) {
        o = &os.hdr.obj[i];
        *o = iavobj_t{};
        // Writing the id marks the slot as taken, so it has to happen before the lock is released.
        o->id = static_cast<uint32_t>(i) + 1;
        break;
      }
    }
  }
  if (!o) return 0;
  if (bits_len == 0) {
    printk("bits buffer is zero or negative");
  } else {
    uint32_t base = 0, blk = 0;
    if (iav_get_align_mem(&base, &blk, bits_len) != 0) {
      printk("ERR: iavobj_create allocate bits buffer fail");
      // Half an object is no use to anyone: the slot goes back.
      *o = iavobj_t{};
      return 0;
    }
    o->bits_len = bits_len;
    o->bits_buf = o->bits_base = base;
    o->bits_blk = blk;
    o->bits_lim = base + bits_len - 1;
    // Both pointers on the last byte mean empty, and the first advance wraps to the base.
    o->bits_wp = o->bits_rp = o->bits_lim;
    printk("bits buffer addr = 0x%X", base);
  }
  if (desc_len == 0) {
    printk("desc buffer is zero or negative");
  } else {
    o->total_desc_count = desc_len / DESC;
    void* ring = nullptr;
    void* raw = nullptr;
    if (get_align_buf(&ring, &raw, desc_len, 32, 0) != 0) {
      printk("ERR: iavobj_create allocate desc buffer fail");
      // The bits buffer was already allocated, so it goes back before the slot is wiped and its
      // address is lost.
      if (o->bits_blk) iav_free_align_mem(o->bits_blk);
      *o = iavobj_t{};
      return 0;
    }
    o->desc_len = desc_len;
    o->desc_buf = o->desc_base = dram_phys(ring);
    o->desc_blk = dram_phys(raw);
    o->desc_lim = o->desc_base + desc_len - 1;
    o->desc_wp = o->desc_rp = o->desc_lim;
    // A cleared ring makes unwritten descriptors read as size 0, which iavobj_peek_next_frame
    // relies on.
    std::memset(ring, 0, desc_len);
    printk("desc buffer addr = 0x%X", o->desc_base);
  }
  return o->id;
}

int iavobj_delete(uint32_t id) {
  iavobj_t* o = obj_of(id);
  if (!o) {
    printk("ERR: Invalid IAV object");
    printk("ERR: iavobj delete API");
    return -1;
  }
  if (o->bits_blk && iav_free_align_mem(o->bits_blk) != 0) {
    printk("Free bits buffer error");
    return -1;
  }
  // Forgetting the block here lets a caller try again after the descriptor free fails, without
  // freeing the bits buffer twice.
  o->bits_blk = 0;
  if (o->desc_len && rel_align_buf(dram_ptr(o->desc_blk), 0) != 0) {
    printk("Free desc buffer error");
    return -1;
  }
  o->desc_len = 0;
  Lock lock;
  // Every role naming this object is emptied before the slot is freed, or a new object given the
  // same id would inherit them. An external role also gives back its place in ext_use_count.
  for (uint32_t r = 0; r < IAV_OBJ_ROLES; ++r) {
    if (role_slot(r) != id) continue;
    role_slot(r) = 0;
    if ((bit(r) & EXTERNAL) && os.hdr.ext_use_count) --os.hdr.ext_use_count;
  }
  *o = iavobj_t{};
  return 0;
}

int iavobj_get_bits_buf_info(uint32_t id, uint32_t out[6]) {
  const iavobj_t* o = obj_of(id);
  if (!o || !out) {
    printk("ERR: Invalid IAV object");
    printk("ERR: iavobj bits buf info API");
    return -1;
  }
  // The caller's array needs six entries: length, base and limit of the bits buffer, then the same
  // three for the ring.
  const uint32_t v[6] = {o->bits_len, o->bits_base, o->bits_lim, o->desc_len, o->desc_base, o->desc_lim};
  std::copy(std::begin(v), std::end(v), out);
  return 0;
}

namespace {
// Reads one field by member pointer and returns the caller's own error value for an unknown id: 0
// for addresses, -1 for lengths.
template <class T>
T field_of(uint32_t id, uint32_t iavobj_t::*f, T bad) {
  const iavobj_t* o = obj_of(id);
  if (!o) {
    printk("ERR: Invalid iav obj");
    return bad;
  }
  return static_cast<T>(o->*f);
}
}  // namespace

uint32_t iavobj_get_bits_base(uint32_t id) { return field_of<uint32_t>(id, &iavobj_t::bits_base, 0); }
uint32_t iavobj_get_bits_limit(uint32_t id) { return field_of<uint32_t>(id, &iavobj_t::bits_lim, 0); }
int32_t iavobj_get_bits_len(uint32_t id) { return field_of<int32_t>(id, &iavobj_t::bits_len, -1); }
uint32_t iavobj_get_desc_base(uint32_t id) { return field_of<uint32_t>(id, &iavobj_t::desc_base, 0); }
uint32_t iavobj_get_desc_limit(uint32_t id) { return field_of<uint32_t>(id, &iavobj_t::desc_lim, 0); }
int32_t iavobj_get_desc_len(uint32_t id) { return field_of<int32_t>(id, &iavobj_t::desc_len, -1); }

int iavobj_set_obj_mode(uint32_t role, uint32_t id) {
  if (role >= IAV_OBJ_ROLES) {
    printk("ERR: error mode");
    return -1;
  }
  role_slot(role) = id;
  // The roles up to IAV_OBJ_RAW_ENC are also passed to the DSP side. Id 0 empties the role and
  // passes null.
  if (role <= IAV_OBJ_RAW_ENC) iav_dsp_bind_obj(role, obj_of(id));
  return 0;
}

// Takes the first external role if it is empty, else the second. The test and the assignment share
// one lock, so two callers cannot take the same place.
int iavobj_set_ext_use_mode(uint32_t id) {
  bool full = false;
  {
    Lock lock;
    full = os.hdr.ext_use_count >= 2;
    if (!full) {
      role_slot(role_slot(IAV_OBJ_EXT_1) == 0 ? IAV_OBJ_EXT_1 : IAV_OBJ_EXT_2) = id;
      ++os.hdr.ext_use_count;
    }
  }
  if (full) {
    printk("ERR: iavobj_set_ext_use_mode API");
    return -1;
  }
  return 0;
}

const iavobj_sync_t* iavobj_sync_of(uint32_t id) {
  const int s = sync_index(id, THRES_ROLES);
  return s < 0 ? nullptr : &os.hdr.sync[s];
}

int iavobj_set_frame_thres(int16_t queue, uint32_t id, uint32_t frames) {
  const int s = sync_index(id, THRES_ROLES);
  // An object without a suitable role is no error: nothing is stored and the result is 0.
  if (s < 0) return 0;
  os.hdr.sync[s].frame_thres_queue = queue;
  os.hdr.sync[s].frame_thres_frames = frames;
  // The audio encoder notifies by itself.
  if (in_role(id, IAV_OBJ_AUDIO_ENC)) aud_enc_set_frame_thres(queue, frames);
  return 0;
}

// Goes through the setter with zeros, so the audio encoder's own copy is cleared as well.
int iavobj_clear_frame_thres(uint32_t id) { return iavobj_set_frame_thres(0, id, 0); }

int iavobj_set_mem_runout(int16_t queue, uint32_t id, uint32_t type, uint32_t param) {
  if (type != TYPE_BITS_BUF_SIZE && type != TYPE_DESC_BUF_NUM) {
    printk("ERR: Invalid memory out type");
    return -1;
  }
  const int s = sync_index(id, RUNOUT_ROLES);
  if (s < 0) return 0;
  os.hdr.sync[s].mem_runout_queue = queue;
  os.hdr.sync[s].mem_runout_type = type;
  os.hdr.sync[s].mem_runout_param = param;
  return 0;
}

int iavobj_clear_mem_runout(uint32_t id) {
  const int s = sync_index(id, RUNOUT_ROLES);
  if (s < 0) return 0;
  os.hdr.sync[s].mem_runout_queue = 0;
  os.hdr.sync[s].mem_runout_type = 0;
  os.hdr.sync[s].mem_runout_param = 0;
  return 0;
}

// Modes 0 and 5 set the encoder's unit, 1 and 6 the decoder's. iavobj_get_desc_bitsbuf steps by
// these units, so set them before it is used.
int iavobj_set_bits_unit(uint32_t dsp_mode, uint32_t unit) {
  switch (dsp_mode) {
    case 0:
    case 5:
      os.hdr.aud_enc_unit = unit;
      return 0;
    case 1:
    case 6:
      os.hdr.aud_dec_unit = unit;
      return 0;
    default:
      printk("ERR: UNKNOWN DSP MODE");
      return -1;
  }
}

int iavobj_flush(uint32_t id) {
  iavobj_t* o = obj_of(id);
  if (!o) {
    printk("ERR: iavobj flush buffer API");
    return -1;
  }
  {
    Lock lock;
    // The same empty state that iavobj_create sets up; unread frames are dropped.
    o->bits_wp = o->bits_rp = o->bits_lim;
    o->desc_wp = o->desc_rp = o->desc_lim;
    o->avail_desc_count = 0;
    if (o->desc_len) std::memset(dram_ptr(o->desc_base), 0, o->desc_len);
  }
  // The pointers have moved, so an object serving a DSP decoder is handed over again.
  for (uint32_t r : {IAV_OBJ_H264_DEC, IAV_OBJ_JPEG_DEC, IAV_OBJ_H264_DEC2})
    if (in_role(id, r)) iav_dsp_bind_obj(r, o);
  return 0;
}

// ---- frames ----

void iavobj_dsp_add_desc(uint32_t id) {
  iavobj_t* o = obj_of(id);
  if (!o || !o->desc_len) {
    printk("ERR: Invalid iav obj");
    return;
  }
  bool desc_lap = false, bits_lap = false;
  uint32_t lap_rp = 0;
  int32_t avail = 0;
  {
    Lock lock;
    const uint32_t d = desc_after(o, o->desc_wp);
    // The descriptor's contents are already in the slot; moving the pointer is what publishes it.
    o->desc_wp = d + DESC - 1;
    // After a write, equal pointers mean the ring is full, although the same equality means empty
    // elsewhere.
    if (o->desc_wp == o->desc_rp) {
      desc_lap = true;
      lap_rp = o->desc_rp;
    }
    bits_info_t* di = desc_at(d);
    // Translated in place, so later readers of the descriptor find an address the CPU can use.
    di->start_addr = arm_addr_of(di->start_addr);
    const uint32_t size = bits_pic_size(*di);
    if (size != BITS_PIC_EOS && o->bits_len) {
      const uint32_t start = di->start_addr;
      const uint32_t end = start + size - 1;
      const uint32_t rp = o->bits_rp;
      if (end <= o->bits_lim) {
        o->bits_wp = end;
        // The frame overlaps unread data when it covers the last byte read. A wrapped frame covers
        // two stretches: with a buffer from 100 to 199, one from 190 to 109 hits a read pointer at
        // 105 but not one at 150.
        bits_lap = start <= rp && rp <= end;
      } else {
        o->bits_wp = frame_end(o, start, size);
        bits_lap = rp >= start || rp <= o->bits_wp;
      }
    }
    // Counted before the oldest frame is given up, because consume_one subtracts one. In a ring of
    // 8 with 7 unread, the count goes to 8 and back to 7, so 7 is the most that stay readable.
    ++o->avail_desc_count;
    // A ring whose writer caught up with its reader cannot tell full from empty: the oldest
    // unread frame is given up so that the newest ones stay readable in order.
    if (desc_lap && o->total_desc_count > 1) consume_one(o, true);
    avail = o->avail_desc_count;
  }
  const char* who = role_name_enc(id);
  // Messages are printed after the lock is released, from values saved inside it; lap_rp is the
  // read pointer before a frame was given up.
  if (desc_lap) {
    if (who) printk("ERR: %s encode desc buffer overlap at 0x%x", who, lap_rp);
    else printk("ERR: iav obj_id %d desc buffer overlap at 0x%x", static_cast<int>(id), lap_rp);
  }
  if (bits_lap) {
    if (in_role(id, IAV_OBJ_VIDEO_ENC)) printk("ERR: video encode bits buffer overlap");
    else if (in_role(id, IAV_OBJ_AUDIO_ENC)) printk("ERR: audeo encode bits buffer overlap");
    else printk("ERR: iav obj_id %d bits buffer overlap", static_cast<int>(id));
  }
  if (avail > static_cast<int32_t>(o->total_desc_count)) {
    if (who) printk("ERR: %s encode desc buffer overlap, avail_desc_count %d", who, avail);
    else printk("ERR: iav obj_id %d desc buffer overlap, avail_desc_count %d", static_cast<int>(id), avail);
  }
}

// Queues a frame described by the CPU. Unlike iavobj_dsp_add_desc it takes the address as given,
// leaves bits_wp alone and makes no overlap test.
void iavobj_add_desc(uint32_t id, const bits_info_t* desc) {
  iavobj_t* o = obj_of(id);
  if (!o || !desc || !o->desc_len || !in_roles(id, ENCODERS)) return;
  Lock lock;
  const uint32_t d = desc_after(o, o->desc_wp);
  o->desc_wp = d + DESC - 1;
  bits_info_t* di = desc_at(d);
  di->frame_num = desc->frame_num;
  di->start_addr = desc->start_addr;
  // Bits 3 to 7 stay as the slot has them and the rest come from the caller: 0x12307 written over
  // 0x28 gives 0x1232f.
  di->size_flags = (desc->size_flags & ~0xf8u) | (di->size_flags & 0xf8u);
  ++o->avail_desc_count;
}

// Returns the address of the n-th unread descriptor without consuming it, counting from 1, and
// makes its frame readable by the CPU.
uint32_t iavobj_peek_next_frame(uint32_t id, uint32_t n) {
  iavobj_t* o = obj_for(id, ENCODERS | EXTERNAL, "ERR: iavobj peek next frame API");
  if (!o || !o->desc_len) return IAVOBJ_NO_ADDR;
  uint32_t rp, wp;
  {
    Lock lock;
    rp = o->desc_rp;
    wp = o->desc_wp;
  }
  // n of 0 is treated as 1, and a value beyond the ring as its last position.
  n = std::clamp<uint32_t>(n, 1, o->total_desc_count);
  const uint32_t first = desc_after(o, rp);
  const uint32_t cand = o->desc_base + (first - o->desc_base + (n - 1) * DESC) % o->desc_len;
  // A candidate is unread when it lies after the read pointer and before the write pointer, with
  // the comparison split when the unread part wraps. Equal pointers give false, so an empty ring
  // publishes nothing.
  const bool published = rp > wp ? (cand > rp || cand < wp) : (cand > rp && cand < wp);
  // Otherwise the last consumed descriptor is returned, whose size bits consume_one has wiped; in
  // a fresh ring it is the zeroed last slot.
  const uint32_t addr = published ? cand : rp - (DESC - 1);
  const bits_info_t* d = desc_at(addr);
  const uint32_t size = bits_pic_size(*d);
  if (!in_role(id, IAV_OBJ_RAW_ENC) && size != BITS_PIC_EOS && d->start_addr != 0xffffffffu &&
      size && frame_inside(o, d->start_addr, size)) {
    // Whole cache lines are dropped so the CPU reads what the DSP wrote to memory. A frame that
    // wraps needs two regions, since the addresses are not contiguous.
    const uint32_t len = ((size + CACHE_LINE - 1) & ~(CACHE_LINE - 1)) & 0xffffff;
    if (d->start_addr + size <= o->bits_lim) {
      inv_d_cache_region(dram_ptr(d->start_addr), len);
    } else {
      const uint32_t tail = o->bits_lim - d->start_addr + 1;
      inv_d_cache_region(dram_ptr(d->start_addr), tail);
      inv_d_cache_region(dram_ptr(o->bits_base), len > tail ? len - tail : 0);
    }
  }
  return addr;
}

int iavobj_remove_next_frame(uint32_t id) {
  iavobj_t* o = obj_for(id, ENCODERS | EXTERNAL, "ERR: iavobj remove next frame API");
  if (!o) return -1;
  bool none = false;
  {
    Lock lock;
    none = o->avail_desc_count <= 0 || !o->desc_len;
    // For a raw encoder object the descriptor is consumed but the bits pointer stays, matching the
    // peek, which does no cache work for it.
    if (!none) consume_one(o, !in_role(id, IAV_OBJ_RAW_ENC));
  }
  if (none) {
    printk("No frame to be removed");
    return -1;
  }
  return 0;
}

namespace {
int32_t filled(const iavobj_t* o) {
  Lock lock;
  if (!o->bits_len) return 0;
  // With a length of 100, a read pointer at 199 and a write pointer at 149, this gives 50. Equal
  // pointers give 0, so a completely full buffer looks empty.
  return static_cast<int32_t>((o->bits_wp + o->bits_len - o->bits_rp) % o->bits_len);
}
}  // namespace

int32_t iavobj_get_unsaved_size(uint32_t id) {
  const iavobj_t* o = obj_for(id, ENCODERS, "ERR: check unsaved encoded data size API");
  return o ? filled(o) : -1;
}

int32_t iavobj_get_undecoded_size(uint32_t id) {
  const iavobj_t* o = obj_for(id, DECODERS, "ERR: check undecode data size API");
  return o ? filled(o) : -1;
}

int32_t iavobj_query_bits_space(uint32_t id) {
  const iavobj_t* o = obj_for(id, DECODERS, "ERR: iavobj query bits space API");
  if (!o) return -1;
  if (!o->bits_len) return 0;
  uint32_t free;
  {
    Lock lock;
    free = (o->bits_len + o->bits_rp - o->bits_wp) % o->bits_len;
  }
  // Equal pointers are taken as empty. The 4 bytes held back here, and the 32 below, keep a writer
  // that respects the result from catching up with the reader: 100 free bytes are reported as 68.
  if (free == 0) return static_cast<int32_t>(o->bits_len - 4);
  if (free <= 32) return 0;
  return static_cast<int32_t>(free - 32);
}

int32_t iavobj_get_avail_desc_count(uint32_t id) {
  // The extension tracks' objects too: a movie's muxer reads them beside the encoders'.
  const iavobj_t* o = obj_for(id, ENCODERS | bit(IAV_OBJ_H264_DEC) | bit(IAV_OBJ_AUDIO_DEC) | EXTERNAL,
                              "ERR: check avail desc info API");
  if (!o) return -1;
  Lock lock;
  return o->avail_desc_count;
}

// Gives the slot to fill without publishing it. For audio, H264 decoder and external objects
// iavobj_update_desc_buf_wp does that afterwards.
uint32_t iavobj_get_desc_buf_wp(uint32_t id) {
  const iavobj_t* o = obj_for(id,
                              bit(IAV_OBJ_AUDIO_ENC) | bit(IAV_OBJ_AUDIO_DEC) | bit(IAV_OBJ_H264_DEC) |
                                  bit(IAV_OBJ_VIDEO_ENC) | bit(IAV_OBJ_JPEG_ENC) | EXTERNAL,
                              "ERR: iavobj get desc buffer wp API");
  if (!o || !o->desc_len) return IAVOBJ_NO_ADDR;
  Lock lock;
  if (o->avail_desc_count >= static_cast<int32_t>(o->total_desc_count)) return IAVOBJ_NO_ADDR;
  return desc_after(o, o->desc_wp);
}

// Publishes the slot the caller has filled. The test for a full ring is in iavobj_get_desc_buf_wp,
// so call that first and stop if it gives IAVOBJ_NO_ADDR.
int iavobj_update_desc_buf_wp(uint32_t id) {
  iavobj_t* o = obj_for(id,
                        bit(IAV_OBJ_AUDIO_ENC) | bit(IAV_OBJ_AUDIO_DEC) | bit(IAV_OBJ_H264_DEC) | EXTERNAL,
                        "ERR: iavobj update desc buffer wp API");
  if (!o || !o->desc_len) return -1;
  Lock lock;
  o->desc_wp = desc_after(o, o->desc_wp) + DESC - 1;
  ++o->avail_desc_count;
  return 0;
}

uint32_t iavobj_get_desc_buf_rp(uint32_t id) {
  const iavobj_t* o = obj_for(id, bit(IAV_OBJ_AUDIO_ENC) | bit(IAV_OBJ_AUDIO_DEC) | EXTERNAL,
                              "ERR: iavobj get desc buffer rp API");
  if (!o || !o->desc_len) return IAVOBJ_NO_ADDR;
  Lock lock;
  // The count decides, not the pointers, because they are equal both when the ring is empty and
  // when it is full.
  if (o->avail_desc_count <= 0) return IAVOBJ_NO_ADDR;
  return desc_after(o, o->desc_rp);
}

int iavobj_update_desc_buf_rp(uint32_t id) {
  iavobj_t* o = obj_for(id, bit(IAV_OBJ_AUDIO_ENC) | bit(IAV_OBJ_AUDIO_DEC) | EXTERNAL,
                        "ERR: iavobj update desc buffer rp API");
  if (!o) return -1;
  Lock lock;
  // Only the descriptor is consumed; bits_rp stays, unlike in iavobj_remove_next_frame. An empty
  // ring is not an error and also returns 0.
  if (o->avail_desc_count > 0 && o->desc_len) consume_one(o, false);
  return 0;
}

uint32_t iavobj_get_desc_bitsbuf(uint32_t id) {
  iavobj_t* o = obj_for(id, bit(IAV_OBJ_AUDIO_ENC) | bit(IAV_OBJ_AUDIO_DEC),
                        "ERR: iavobj get desc bitsbuffer API");
  if (!o || !o->bits_len) return IAVOBJ_NO_ADDR;
  const uint32_t unit = in_role(id, IAV_OBJ_AUDIO_ENC) ? os.hdr.aud_enc_unit : os.hdr.aud_dec_unit;
  Lock lock;
  const uint64_t p = uint64_t{o->bits_wp} + unit;
  // Here bits_wp is the first byte of the unit handed out, not the last byte written. With base
  // 0x1000, length 0x400 and unit 0x100 the results are 0x1000 to 0x1300, then 0x1000 again. The
  // length must be a multiple of the unit, or the last one runs past the end. The 64-bit sum
  // cannot overflow.
  o->bits_wp = p >= o->bits_lim ? o->bits_base : static_cast<uint32_t>(p);
  return o->bits_wp;
}

// Call it after copying n bytes to the address from iavobj_get_bits_buf_wp; it makes them part of
// the filled data.
int iavobj_update_bits_buf_wp(uint32_t id, uint32_t n) {
  iavobj_t* o = obj_for(id, DECODERS | EXTERNAL, "ERR: update bits buffer wp API");
  if (!o) return -1;
  if (n == 0) {
    printk("copy bits size is zero");
    return -1;
  }
  if (n > o->bits_len) {
    printk("ERR: update bits buffer wp API");
    return -1;
  }
  // The DSP reads memory rather than the CPU's cache, so the bytes are written back before the
  // pointer moves. With a buffer from 100 to 199, a pointer at 189 and n of 20, that is 190 to
  // 199, then 100 to 109.
  if (in_roles(id, DSP_DECODERS)) {
    const uint32_t start = bits_advance(o, o->bits_wp, 1);
    const uint32_t first = std::min(n, o->bits_lim - start + 1);
    clean_d_cache_region(dram_ptr(start), first);
    if (n > first) clean_d_cache_region(dram_ptr(o->bits_base), n - first);
  }
  Lock lock;
  o->bits_wp = bits_advance(o, o->bits_wp, n);
  return 0;
}

// The reading counterpart: n bytes have been used and their space becomes free. A zero n or one
// above the buffer length is refused and nothing moves.
int iavobj_dsp_update_bits_rp(uint32_t id, uint32_t n) {
  iavobj_t* o = obj_for(id, DECODERS | EXTERNAL, "dsp update bits buffer rp");
  if (!o) return -1;
  if (n == 0) {
    printk("dsp update bits size is zero");
    return -1;
  }
  if (n > o->bits_len) {
    printk("dsp update bits buffer rp");
    return -1;
  }
  Lock lock;
  o->bits_rp = bits_advance(o, o->bits_rp, n);
  return 0;
}

int iavobj_copy_desc(uint32_t id, uint32_t n) {
  iavobj_t* o = obj_for(id, DECODERS, "ERR: iavobj copy desc into buffer API");
  if (!o) return -1;
  if (n == 0) {
    printk("copy desc size is zero");
    return -1;
  }
  if (!o->desc_len || n > o->desc_len) {
    printk("ERR: iavobj copy desc into buffer API");
    return -1;
  }
  Lock lock;
  // n counts bytes, not descriptors, and avail_desc_count is left alone.
  o->desc_wp = o->desc_base + (o->desc_wp - o->desc_base + n) % o->desc_len;
  return 0;
}

uint32_t iavobj_get_bits_buf_rp(uint32_t id) {
  const iavobj_t* o = obj_for(id, ~0u, "ERR: iavobj get bitsbuffer rp API");
  if (!o || !o->bits_len) return IAVOBJ_NO_ADDR;
  // The stored pointer names the last byte read, so the first unread byte is one further, wrapped
  // to the base if needed.
  return bits_advance(o, o->bits_rp, 1);
}

uint32_t iavobj_get_bits_buf_wp(uint32_t id) {
  const iavobj_t* o = obj_for(id, ~0u, "ERR: iavobj get bitsbuffer wp API");
  if (!o || !o->bits_len) return IAVOBJ_NO_ADDR;
  return bits_advance(o, o->bits_wp, 1);
}

uint32_t iavobj_get_checker_addr(uint32_t id, uint32_t n) {
  const iavobj_t* o = obj_for(id, ~0u, "ERR: iavobj get checker address API");
  if (!o || !o->bits_len) return IAVOBJ_NO_ADDR;
  // Gives the address n bytes after the next write position; n of 0 equals iavobj_get_bits_buf_wp.
  // Reducing n first keeps the sum from overflowing.
  return bits_advance(o, o->bits_wp, n % o->bits_len + 1);
}

uint32_t iavobj_get_next_checker_addr(uint32_t id, uint32_t addr) {
  const iavobj_t* o = obj_for(id, ~0u, "ERR: iavobj get next checker address API");
  if (!o) return IAVOBJ_NO_ADDR;
  // Steps one byte and wraps to the base after the last one, so a caller can walk a pattern that
  // crosses the end.
  return addr + 1 > o->bits_lim ? o->bits_base : addr + 1;
}
