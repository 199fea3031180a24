// The resource manager. Requests block the caller on the resource's semaphore for up to the
// time-out, so a pipe waits until another pipe liberates; adding resources and reading or
// changing status and owner run under the manager's mutex, requests and liberations rely on the
// semaphores alone.
#include "mw/resource.h"

#include <array>
#include <cstring>
#include <span>

#include "dsp/iav_boot.h"
#include "mw/dspusb.h"
#include "printk.h"
#include "system.h"

namespace {

// Entries are only appended and the first count of them are in use, so a pointer that find returns
// keeps naming the same resource after the mutex is released.
struct ResState {
  uint16_t inited;
  uint16_t count;
  int16_t mtx;
  std::array<uint8_t, MWRES_CATEGORIES> cat_max;
  std::array<resource_entry, MWRES_MAX> table;
};
ResState rs;
FW_BSS(rs);

// Holds the mutex for the enclosing scope, so every early return in the manager's functions
// unlocks it. mw_res_get_owner takes it too, so owner_request and owner_liberate call that
// function with the mutex free.
struct Guard {
  explicit Guard(int16_t id) : id_(id) { loc_mtx(id_); }
  ~Guard() { unl_mtx(id_); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  int16_t id_;
};

// Halves the low byte of the id: 22 gives 11, and 4 and 5 both give 2.
constexpr uint32_t category_of(uint32_t id) { return (id & 0xff) >> 1; }

// The resources added at start-up, in this order.
constexpr std::array<uint32_t, 10> START_RESOURCES = {2, 4, 6, 8, 10, 16, 18, 12, 14, 22};

// Each owner's set, in request and liberation order; owners 7 and 8 only while owner 5 holds
// 2, 4 and 10.
struct OwnerRow {
  std::array<uint32_t, 6> ids;
  // Counts the ids in use; the rest of the array is zero filling and is not requested.
  uint8_t n;
  bool needs_owner5;
};
// Indexed by owner minus MWRES_OWNER_FIRST. Rows that share resources list them in the same
// relative order, 4 before 10 before 18 for instance, so two owners requesting their sets at once
// cannot each wait for something the other took first. Keep that order when editing a row.
constexpr std::array<OwnerRow, 9> OWNERS = {{
    {{22}, 1, false},
    {{4, 8, 10, 14, 18, 16}, 6, false},
    {{4, 10, 18}, 3, false},
    {{8, 14}, 2, false},
    {{4, 10, 18}, 3, false},
    {{2, 4, 10}, 3, false},
    {{6, 12}, 2, false},
    {{6, 12}, 2, true},
    {{16}, 1, true},
}};
constexpr uint32_t OWNER5 = MWRES_OWNER_FIRST + 5;
// Repeats the ids of row 5 in OWNERS; the two must change together.
constexpr std::array<uint32_t, 3> OWNER5_SET = {2, 4, 10};

const OwnerRow* owner_row(uint32_t owner) {
  if (owner < MWRES_OWNER_FIRST || owner > MWRES_OWNER_LAST) return nullptr;
  // The table has nine rows, so MWRES_OWNER_LAST may lie at most 8 above MWRES_OWNER_FIRST.
  return &OWNERS[owner - MWRES_OWNER_FIRST];
}

// Takes no lock itself: the status, value and owner functions call it under the mutex, requests
// and liberations without it.
resource_entry* find(uint32_t id) {
  for (uint16_t i = 0; i < rs.count; ++i)
    if (rs.table[i].id == id) return &rs.table[i];
  return nullptr;
}

// The time-out applies to each resource separately, so a set of six can block for up to six times
// tmo.
int32_t owner_request(uint32_t owner, int32_t tmo) {
  const OwnerRow* row = owner_row(owner);
  if (!row) {
    printk("MWRES REQUEST: Unknown Operation");
    return -1;
  }
  // Checked before anything is requested, so a refusal here leaves nothing to liberate.
  if (row->needs_owner5) {
    for (uint32_t id : OWNER5_SET)
      if (mw_res_get_owner(&id) != static_cast<int32_t>(OWNER5)) return -1;
  }
  // Every resource of the set is asked for whatever the earlier ones gave; what was taken stays
  // taken, and the caller liberates the owner as a whole.
  int32_t rc = 0;
  for (uint8_t i = 0; i < row->n; ++i)
    if (mw_resource_request(&row->ids[i], tmo, owner) != 0) rc = -1;
  return rc;
}

// If owner 5 holds 2, 4 and 10 and owner 2's request timed out on 4 and 10 but got 18, liberating
// owner 2 skips 4 and 10, gives back 18 and answers -1.
int32_t owner_liberate(uint32_t owner) {
  const OwnerRow* row = owner_row(owner);
  if (!row) {
    printk("MWRES_LIBERATE: Unknown Operation");
    return -1;
  }
  int32_t rc = 0;
  for (uint8_t i = 0; i < row->n; ++i) {
    const uint32_t id = row->ids[i];
    // Owners share resources (4, 10 and 18 belong to three sets): one that another owner holds
    // is that owner's to give back, not this one's, whatever this owner's own request got.
    const int32_t holder = mw_res_get_owner(&id);
    if (holder != -1 && holder != 0 && static_cast<uint32_t>(holder) != owner) {
      printk("MWRES_LIBERATE: %d is held by %x, not by %x", static_cast<int>(id),
             static_cast<unsigned>(holder), static_cast<unsigned>(owner));
      rc = -1;
      continue;
    }
    // A free resource (holder 0) also gets here; its semaphore is already at its maximum, so the
    // signal fails and the result becomes -1.
    if (MW_RESOURCE_LIBERATE(&id) != 0) rc = -1;
  }
  return rc;
}

}  // namespace

const MW_RESOURCE_DESC mw_resource_desc{mw_resource_init, mw_resource_func};

int32_t mw_resource_init() {
  if (rs.inited) {
    printk("mw_resource_init: Already initialized");
    return -1;
  }
  rs = ResState{};
  const T_CMTX cmtx{0, 0};
  const ER_ID mtx = acre_mtx(&cmtx);
  if (mtx <= 0) {
    printk("mw_resource_init: can't create mutex");
    return -1;
  }
  // The mutex must be in place before the loop, because mw_resource_add locks it.
  rs.mtx = static_cast<int16_t>(mtx);
  for (uint32_t id : START_RESOURCES) {
    const resource_add_t rec{id, 1, MWRES_ENABLED};
    mw_resource_add(&rec);
  }
  rs.inited = 1;
  return 0;
}

int32_t mw_resource_add(const resource_add_t* rec) {
  if (!rec) return -1;
  Guard g(rs.mtx);
  if (rs.count >= MWRES_MAX) {
    printk("mw_resource_add: Too many resources");
    return -1;
  }
  if (find(rec->id)) {
    printk("mw_resource_add: %d already exist", static_cast<int>(rec->id));
    return -1;
  }
  const uint32_t cat = category_of(rec->id);
  // Keeps the cat_max index in range, as the low byte alone can give categories up to 127.
  if (cat >= MWRES_CATEGORIES) {
    printk("mw_resource_add: No such resource category");
    return -1;
  }
  if (cat >= 1) rs.cat_max[cat] = 1;
  // The semaphore starts full: with a maximum of 1, the first request takes it to 0 and the next
  // one waits.
  const T_CSEM csem{0, rs.cat_max[cat], rs.cat_max[cat]};
  const ER_ID sem = acre_sem(&csem);
  if (sem <= 0) {
    printk("mw_resource_add: can't create semaphore for %d", static_cast<int>(rec->id));
    return -1;
  }
  // The entry is stored before count rises, so an unlocked find does not reach a half-written one.
  rs.table[rs.count] =
      resource_entry{rec->id, rec->value, rec->status, static_cast<int16_t>(sem), 0};
  ++rs.count;
  return 0;
}

int32_t mw_resource_get_status(const uint32_t* id, uint32_t* status) {
  if (!id) return -1;
  Guard g(rs.mtx);
  const resource_entry* e = find(*id);
  if (!e) {
    printk("mw_resource_get_status: No such resource %x", static_cast<unsigned>(*id));
    return -1;
  }
  if (status) *status = e->status;
  return 0;
}

int32_t mw_resource_set_status(const uint32_t* id, uint32_t status) {
  if (status > 1) {
    printk("mw_resource_set_status: status %x not allowed", static_cast<unsigned>(status));
    return -1;
  }
  if (!id) return -1;
  Guard g(rs.mtx);
  resource_entry* e = find(*id);
  if (!e) {
    printk("mw_resource_set_status: No such resource %x", static_cast<unsigned>(*id));
    return -1;
  }
  T_RSEM ref{};
  if (ref_sem(e->sem, &ref) != E_OK) {
    printk("mw_resource_set_status: can't reference flag[%d].",
           static_cast<int>(e - rs.table.data()));
    return -1;
  }
  // A held resource has a count of 0 against a maximum of 1. Disabling it then would make
  // MW_RESOURCE_LIBERATE refuse its holder.
  if (ref.semcnt < rs.cat_max[category_of(e->id)]) {
    printk("mw_resource_set_status: %d is occupied. Release it first.", static_cast<int>(e->id));
    return -1;
  }
  e->status = static_cast<uint16_t>(status);
  printk("mw_resource_set_status: status %s", status ? "ENABLED" : "DISABLED");
  return 0;
}

int32_t mw_resource_request(const uint32_t* id, int32_t tmo, uint32_t owner) {
  resource_entry* e = id ? find(*id) : nullptr;
  if (!e) {
    printk("mw_resource_request: No such resource %x", id ? static_cast<unsigned>(*id) : 0u);
    return -1;
  }
  if (e->status == MWRES_DISABLED) {
    printk("mw_resource_request: resource disabled");
    return -1;
  }
  // Waits without the manager's mutex: owner_liberate needs that mutex to read the holder, so
  // keeping it here would stall the very release being waited for.
  if (twai_sem(e->sem, tmo) != E_OK) {
    printk("mw_res_request: Request timeout");
    return -1;
  }
  // Written only once the semaphore is obtained, so a timed-out request leaves the holder's record
  // intact.
  e->owner = owner;
  return 0;
}

// Does not check who is calling; the comparison with the holder is made in owner_liberate.
int32_t MW_RESOURCE_LIBERATE(const uint32_t* id) {
  resource_entry* e = id ? find(*id) : nullptr;
  if (!e) {
    printk("MW_RESOURCE_LIBERATE: No such resource %x", id ? static_cast<unsigned>(*id) : 0u);
    return -1;
  }
  if (e->status == MWRES_DISABLED) {
    printk("MW_RESOURCE_LIBERATE: resource already disabled");
    return -1;
  }
  // The owner is cleared before the signal: a waiter woken by it records itself at once.
  const uint32_t was = e->owner;
  e->owner = 0;
  if (sig_sem(e->sem) != E_OK) {
    e->owner = was;
    printk("MW_RESOURCE_LIBERATE: %x Not occupied yet", static_cast<unsigned>(category_of(e->id)));
    return -1;
  }
  return 0;
}

// Answers 0 for a resource nobody holds and -1 for a null or unknown id.
int32_t mw_res_get_owner(const uint32_t* id) {
  if (!id) return -1;
  Guard g(rs.mtx);
  const resource_entry* e = find(*id);
  return e ? static_cast<int32_t>(e->owner) : -1;
}

int32_t mw_resource_func(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  // Only the status and value commands use a1 as a pointer; for the others it is a plain number,
  // so it must not be dereferenced before the switch.
  const auto* id = reinterpret_cast<const uint32_t*>(a1);
  switch (cmd) {
    case MWRES_GET_STATUS: return mw_resource_get_status(id, reinterpret_cast<uint32_t*>(a2));
    case MWRES_SET_STATUS: return mw_resource_set_status(id, static_cast<uint32_t>(a2));
    case MWRES_GET_VALUE: {
      Guard g(rs.mtx);
      const resource_entry* e = id ? find(*id) : nullptr;
      if (!e) return -1;
      if (a2) *reinterpret_cast<uint32_t*>(a2) = e->value;
      return 0;
    }
    case MWRES_REQUEST: return owner_request(static_cast<uint32_t>(a1), static_cast<int32_t>(a2));
    case MWRES_LIBERATE: return owner_liberate(static_cast<uint32_t>(a1));
    case MWRES_DSP_BOOT: return mw_dsp_boot(static_cast<uint32_t>(a1));
    case MWRES_DSP_HANG: return iav_check_dsp_hang();
    default: return -1;
  }
}
