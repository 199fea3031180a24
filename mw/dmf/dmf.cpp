// The DMF entry: a registry of three implementations by DMF id, the table of roots (a drive and a
// media class served by one implementation), the map from media class to implementation, and
// the routing of every file-management word; then the dmf_ API of the editors, formats and
// players. The tables are written during set-up from the application task and read later
// without a lock; each implementation guards its own data.
#include <array>

#include "mw/dmf.h"
#include "mw/mw_util.h"
#include "printk.h"
#include "system.h"
#include "wstr.h"

namespace {

// Entries 0 to count - 1 of `roots` are in use. `roots` tells which implementation serves a class
// on a given drive, while `map` tells it for the class whatever the drive; the API functions
// consult both.
struct dmf_state {
  std::array<DMF_ROOT_ENTRY, DMF_ROOTS> roots;
  int32_t count;
  std::array<int32_t, DMF_VRTYPES> map;
  int32_t* reg_id;  // the id word of the registration under way
  bool ready;       // the map filled: a board's first command fills it
};
dmf_state dm;
FW_BSS(dm);

// Takes two ids because DCF and FREE are served by the same implementation; a caller after a
// single id passes it twice.
bool map_has(int32_t a, int32_t b) {
  for (int32_t v : dm.map)
    if (v == a || v == b) return true;
  return false;
}

// Null for an id out of range as well as for one that nobody has registered.
const MW_MODULE_DESC* slot(int32_t id) {
  return id >= 0 && id < MW_DMF_MAX ? mw_ctx.dmf[id] : nullptr;
}

int32_t call_func(int32_t id, uint32_t cmd, uintptr_t arg) {
  const MW_MODULE_DESC* d = slot(id);
  // The implementation gets its own id as the second argument. A missing one answers -1, like a
  // refused command.
  return d && d->func ? d->func(cmd, static_cast<uintptr_t>(id), arg) : -1;
}

// The letter a drive string names: "X:" the current root drive; 0 when there is none.
uint16_t drive_letter(const char16_t* s) {
  if (!s || !s[0]) return 0;
  uint16_t c = s[0];
  if (c >= u'a' && c <= u'z') c = static_cast<uint16_t>(c - 32);
  if (c == u'X' && s[1] == u':') {
    const int32_t n = mw_get_root_drive();
    if (n < 0 || n >= 26) return 0;
    c = static_cast<uint16_t>(u'A' + n);
  }
  return c;
}

int32_t register_impl(const MW_MODULE_DESC* desc, int32_t* id) {
  if (!desc || !id) return -1;
  if (desc->init) {
    // Init reaches this word through dmf_registering_id and may write its id there. The pointer is
    // dropped right after the call, so it must not be kept or read later.
    dm.reg_id = id;
    const int32_t rc = desc->init();
    dm.reg_id = nullptr;
    if (rc < 0) return rc;
  }
  // Checked after init, because init may have changed the id. Without an init the caller's own
  // value is used.
  if (*id < 0 || *id >= MW_DMF_MAX) {
    printk("mw_dmf_register: Invalid DMF id: %d", *id);
    return -1;
  }
  // The pointer is stored, not a copy, so the descriptor must outlive the registration.
  // Registering the same id again replaces the earlier one.
  mw_ctx.dmf[*id] = desc;
  return 0;
}

// A root of vrtype 3 takes four entries at once (one per class); the table is checked for all of
// them before anything is written, and a create the implementation refuses leaves nothing behind.
int32_t create_root(const DMF_ROOT_REQ* req, int32_t* out) {
  if (!req) return -1;
  if (req->dmf_id < 0 || req->dmf_id >= DMF_ID_NONE) {
    printk("Invalid DMF implementation -- %d", req->dmf_id);
    return -1;
  }
  if (req->vrtype >= DMF_VRTYPES) {
    printk("Invalid DMF vrtype -- %d", static_cast<int32_t>(req->vrtype));
    return -1;
  }
  // The second implementation gets a single entry even for DMF_VR_ALL.
  const bool all = req->vrtype == DMF_VR_ALL && req->dmf_id != DMF_ID_SECOND;
  const int32_t need = all ? DMF_VRTYPES : 1;
  if (dm.count + need > DMF_ROOTS) {
    printk("Too many MW dmf instance were created.");
    return -1;
  }
  const MW_MODULE_DESC* d = slot(req->dmf_id);
  // An implementation has to be registered before its roots; this returns while the tables are
  // still unchanged.
  if (!d) return -1;
  const auto saved_map = dm.map;
  const int32_t first = dm.count;
  uint16_t letter = req->drive;
  if (letter >= u'a' && letter <= u'z') letter = static_cast<uint16_t>(letter - 32);
  // Only the entry of the requested class changes here, even when four roots are added.
  // dmf_config_map is what fills the map for all classes.
  dm.map[req->vrtype] = req->dmf_id;
  // With two roots present, a request for all classes fills entries 2 to 5, one for each class,
  // and reports 2 as its index.
  for (int32_t i = 0; i < need; ++i)
    dm.roots[static_cast<size_t>(dm.count++)] = {
        letter, all ? static_cast<uint32_t>(i) : req->vrtype, req->dmf_id};
  // The entries are written before this call, so the implementation already finds its roots in the
  // table while creating them. An implementation without a create function counts as success.
  const int32_t rc =
      d->create ? d->create(reinterpret_cast<uintptr_t>(req), reinterpret_cast<uintptr_t>(out)) : 0;
  if (rc < 0) {
    dm.count = first;
    dm.map = saved_map;
    return rc;
  }
  // Replaces whatever the create function may have put there: the caller gets the index of the
  // first table entry, which DMF_SET and DMF_GET take.
  if (out) *out = first;
  return rc;
}

int32_t find_root(const char16_t* drive, uint32_t vrtype) {
  const uint16_t letter = drive_letter(drive);
  if (!letter) return -1;
  // Searched from the newest entry back, so a root created later hides an earlier one with the
  // same drive and class.
  for (int32_t i = dm.count - 1; i >= 0; --i) {
    const DMF_ROOT_ENTRY& e = dm.roots[static_cast<size_t>(i)];
    if (e.drive == letter && e.vrtype == vrtype) return e.dmf_id;
  }
  return -1;
}

int32_t set_get(bool set, uintptr_t index, const uintptr_t* words) {
  // `index` is a place in the root table, not a DMF id. `words` holds the two arguments that are
  // passed on.
  if (index >= static_cast<uintptr_t>(dm.count) || !words) return -1;
  const int32_t id = dm.roots[index].dmf_id;
  if (id >= DMF_ID_NONE) {
    printk("MW didn't have such DMF implementation -- %d", id);
    return -1;
  }
  const MW_MODULE_DESC* d = slot(id);
  const auto op = d ? (set ? d->set : d->get) : nullptr;
  return op ? op(words[0], words[1]) : -1;
}

}  // namespace

// Read by the DCF implementation's init: the id word being registered.
int32_t* dmf_registering_id() { return dm.reg_id; }

void dmf_module_reset() {
  // Set with the map, because the entry points call this function while `ready` is false. The
  // registered implementations are kept elsewhere and stay.
  dm.ready = true;
  dm.count = 0;
  dm.map.fill(DMF_ID_UNSET);
  dm.reg_id = nullptr;
}

int32_t dmf_root_table(DMF_ROOT_ENTRY* out, int32_t max) {
  // Copies no more than `max` entries but returns the full count, so a null `out` serves to ask
  // for the size.
  for (int32_t i = 0; out && i < dm.count && i < max; ++i)
    out[i] = dm.roots[static_cast<size_t>(i)];
  return dm.count;
}

int32_t dmf_vrtype_map(uint32_t vrtype) {
  // Without this a first call would read the zeros of static storage in place of DMF_ID_UNSET.
  if (!dm.ready) dmf_module_reset();
  return vrtype < DMF_VRTYPES ? dm.map[vrtype] : -1;
}

int32_t dmf_config_map(uint32_t vrtype, int32_t dmf_id) {
  if (!dm.ready) dmf_module_reset();
  // DMF_ID_UNSET itself is accepted, which takes a class out of service again.
  if (vrtype >= DMF_VRTYPES || dmf_id < 0 || dmf_id > DMF_ID_UNSET) return -1;
  // The second implementation serves video alone, so it is refused for DMF_VR_ALL too.
  if (dmf_id == DMF_ID_SECOND && vrtype != DMF_VR_VIDEO) return -1;
  if (vrtype == DMF_VR_ALL) dm.map.fill(dmf_id);
  else dm.map[vrtype] = dmf_id;
  return 0;
}

int32_t dmf_rescan_drive(const char16_t* drive) {
  bool dcf = false, second = false;
  // The implementations are gathered first and called afterwards, so one that serves several
  // classes rescans the drive once. When both run, the second's result is returned; a drive
  // without roots gives -1.
  for (uint32_t t = 0; t < DMF_VRTYPES; ++t) {
    const int32_t id = find_root(drive, t);
    dcf |= id == DMF_ID_DCF || id == DMF_ID_FREE;
    second |= id == DMF_ID_SECOND;
  }
  int32_t rc = -1;
  const auto arg = reinterpret_cast<uintptr_t>(drive);
  if (dcf) rc = call_func(DMF_ID_DCF, DMF_RESCAN, arg);
  if (second) rc = call_func(DMF_ID_SECOND, DMF_RESCAN, arg);
  return rc;
}

// What `a1` means depends on the command: a pointer, a root index, an unused word or, in the
// default case, the id of the implementation.
int32_t AMP_dmf_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  if (!dm.ready) dmf_module_reset();
  switch (cmd) {
    case DMF_REGISTER:
      return register_impl(reinterpret_cast<const MW_MODULE_DESC*>(a1),
                           reinterpret_cast<int32_t*>(a2));
    case DMF_CREATE_ROOT:
      return create_root(reinterpret_cast<const DMF_ROOT_REQ*>(a1), reinterpret_cast<int32_t*>(a2));
    case DMF_NOP: return 0;
    case DMF_FIND:
      return find_root(reinterpret_cast<const char16_t*>(a1), static_cast<uint32_t>(a2));
    case DMF_SET:
    case DMF_GET: return set_get(cmd == DMF_SET, a1, reinterpret_cast<const uintptr_t*>(a2));
    case MW_DMF_SET_CONFIG:
    case MW_DMF_GET_CONFIG:
    // `a1` is ignored here; the class map decides whether the DCF is in use and gets the command.
    case DMF_STATUS: return map_has(DMF_ID_DCF, DMF_ID_FREE) ? call_func(DMF_ID_DCF, cmd, a2) : -1;
    case DMF_RESCAN:
    case DMF_SET_INTERNAL: {
      int32_t rc = -1;
      if (map_has(DMF_ID_DCF, DMF_ID_FREE)) rc = call_func(DMF_ID_DCF, cmd, a2);
      // The extra slot test keeps an unregistered second implementation from replacing the DCF's
      // result with -1.
      if (map_has(DMF_ID_SECOND, DMF_ID_SECOND) && slot(DMF_ID_SECOND))
        rc = call_func(DMF_ID_SECOND, cmd, a2);
      return rc;
    }
    default:
      // A negative id, such as the -1 find_root gives when no root matches, becomes a huge
      // unsigned number and is refused here. The API functions below rely on this and send their
      // id unchecked.
      return a1 < static_cast<uintptr_t>(MW_DMF_MAX) ? call_func(static_cast<int32_t>(a1), cmd, a2)
                                                     : -1;
  }
}

// ---- the dmf_ API ----

namespace {

enum class route { dcf, second, dummy, bad };

// The serving id on the current root drive and what the class map says of the class.
route lookup(uint32_t vrtype, int32_t& id) {
  // The id comes from the root table and the route from the class map, so a good route can go with
  // an id of -1 when the current drive has no such root.
  id = find_root(u"X:", vrtype);
  switch (dmf_vrtype_map(vrtype)) {
    case DMF_ID_DCF:
    case DMF_ID_FREE: return route::dcf;
    case DMF_ID_SECOND: return route::second;
    case DMF_ID_NONE: return route::dummy;
    default: return route::bad;
  }
}

int32_t send(int32_t id, uint32_t cmd, const uintptr_t* block) {
  return AMP_dmf_cmd(cmd, static_cast<uintptr_t>(id), reinterpret_cast<uintptr_t>(block));
}

void dummy(char16_t* out) {
  if (out) wstrcpy(out, DMF_DUMMY_PATH);
}

// Sends a command whose words are the same for both implementations. Their order in the call is
// their order in the block and has to match what the receiver reads. With no storage configured
// the call succeeds with 0, and `dummy_out`, if given, receives the dummy path.
template <typename... W>
int32_t routed(uint32_t vrtype, uint32_t cmd, const char* bad, char16_t* dummy_out, W... w) {
  if (mw_get_root_drive() < 0) return -1;
  int32_t id = -1;
  // Each argument is widened to one word. The block lives on this stack frame, so it is valid just
  // for the duration of the call.
  const uintptr_t block[] = {static_cast<uintptr_t>(w)...};
  switch (lookup(vrtype, id)) {
    case route::dcf:
    case route::second: return send(id, cmd, block);
    case route::dummy: dummy(dummy_out); return 0;
    case route::bad: break;
  }
  printk(bad, static_cast<int32_t>(vrtype));
  return -1;
}

uintptr_t P(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Words only the second implementation serves: the DCF answers -1 without a line, no storage
// answers with the function's line.
int32_t second_only(uint32_t vrtype, uint32_t cmd, const char* bad, const uintptr_t* block) {
  if (mw_get_root_drive() < 0) return -1;
  int32_t id = -1;
  switch (lookup(vrtype, id)) {
    case route::dcf: return -1;
    case route::second: return send(id, cmd, block);
    default: printk(bad, static_cast<int32_t>(vrtype)); return -1;
  }
}

}  // namespace

int32_t dmf_create_file(uint32_t vrtype, const char16_t* ext, char16_t* out, uint32_t size,
                        uint16_t kind) {
  // `out` goes in twice: once as the place for the dummy path, once as a word of the block.
  return routed(vrtype, DMF_CREATE_FILE, "dmf_create_file: invalid vrtype(%d)", out, vrtype, P(ext),
                P(out), size, kind);
}

int32_t dmf_merge_file(uint32_t vrtype, const char16_t* first, const char16_t* second) {
  return routed(vrtype, DMF_MERGE_FILE, "dmf_merge_file: invalid vrtype(%d)", nullptr, vrtype,
                P(first), P(second));
}

int32_t dmf_add_obj(uint32_t vrtype, const char16_t* file) {
  return routed(vrtype, DMF_ADD_OBJ, "dmf_add_obj: invalid vrtype(%d)", nullptr, vrtype, P(file));
}

int32_t dmf_del_obj(uint32_t vrtype, const char16_t* file, uint32_t second_word, uint32_t flag) {
  if (mw_get_root_drive() < 0) return -1;
  int32_t id = -1;
  // The second implementation expects four words, the DCF three without `second_word`, so this
  // route is taken out before the common path. routed() then looks the class up again for the
  // rest.
  if (lookup(vrtype, id) == route::second) {
    const uintptr_t block[] = {vrtype, P(file), second_word, flag};
    return send(id, DMF_DEL_OBJ, block);
  }
  return routed(vrtype, DMF_DEL_OBJ, "dmf_del_obj: invalid vrtype(%d)", nullptr, vrtype, P(file),
                flag);
}

int32_t dmf_del_all_object(uint32_t vrtype, const char16_t* folder) {
  return routed(vrtype, DMF_DEL_ALL_OBJECT, "dmf_del_all_object: invalid vrtype(%d)", nullptr,
                vrtype, P(folder));
}

int32_t dmf_get_tmp_file(char16_t* out, uint32_t size, const char16_t* ref) {
  // There is no class word in this block, as the class is fixed to video; it starts with the
  // output buffer. dmf_check_tmp_file has the same layout.
  return routed(DMF_VR_VIDEO, DMF_GET_TMP_FILE, "dmf_get_tmp_file: invalid media_type", out, P(out),
                size, P(ref));
}

int32_t dmf_check_tmp_file(char16_t* out, uint32_t size, char16_t* ref) {
  return routed(DMF_VR_VIDEO, DMF_CHECK_TMP_FILE, "dmf_check_tmp_file: invalid media_type", out,
                P(out), size, P(ref));
}

int32_t dmf_get_segment_num(uint32_t vrtype, const char16_t* file) {
  return routed(vrtype, DMF_GET_SEGMENT_NUM, "dmf_get_segment_num: invalid vrtype(%d)", nullptr,
                vrtype, P(file));
}

// The class map's video entry decides the route, whatever class is asked for.
int32_t dmf_get_split_file(uint32_t vrtype, const char16_t* file, char16_t* out, uint32_t segment,
                           uint32_t kind) {
  if (mw_get_root_drive() < 0) return -1;
  const int32_t id = find_root(u"X:", vrtype);
  // `kind` comes before `segment` in the block, the reverse of the parameter order.
  const uintptr_t block[] = {vrtype, P(file), P(out), kind, segment};
  switch (dmf_vrtype_map(DMF_VR_VIDEO)) {
    case DMF_ID_DCF:
    case DMF_ID_FREE:
    // The id belongs to the class asked for; if the current drive has no root of that class it is
    // -1, and the call returns -1.
    case DMF_ID_SECOND: return send(id, DMF_GET_SPLIT_FILE, block);
    case DMF_ID_NONE: dummy(out); return 0;
    default:
      printk("dmf_get_split_file: invalid vrtype(%d)", static_cast<int32_t>(vrtype));
      return -1;
  }
}

namespace {

// Date-index words the DCF alone serves: another implementation or no storage answers 0.
int32_t dcf_only(uint32_t vrtype, uint32_t cmd, const char* bad, const uintptr_t* block) {
  if (mw_get_root_drive() < 0) return -1;
  int32_t id = -1;
  switch (lookup(vrtype, id)) {
    case route::dcf: return send(id, cmd, block);
    case route::second:
    case route::dummy: return 0;
    case route::bad: break;
  }
  printk(bad, static_cast<int32_t>(vrtype));
  return -1;
}

}  // namespace

int32_t dmf_del_all_date_seg(uint32_t vrtype) {
  // The command carries no words, so the block is null; the class just chooses the route.
  return dcf_only(vrtype, DMF_DEL_ALL_DATE_SEG, "dmf_del_all_date_seg: invalid vrtype(%d)",
                  nullptr);
}

int32_t dmf_del_date_seg(uint32_t vrtype, uint32_t date_key) {
  const uintptr_t block[] = {vrtype, date_key};
  return dcf_only(vrtype, DMF_DEL_DATE_SEG, "dmf_del_date_seg: invalid vrtype(%d)", block);
}

int32_t dmf_divide_file(uint32_t vrtype, const char16_t* file, uint32_t position) {
  const uintptr_t block[] = {vrtype, P(file), position};
  // The video-only implementation is the one that can divide a file, so a class mapped to the DCF
  // gets -1 without a log line.
  return second_only(vrtype, DMF_DIVIDE_FILE, "dmf_divide_file: invalid vrtype(%d)", block);
}

int32_t dmf_modify_file(uint32_t vrtype, const char16_t* file, uint32_t w1, uint32_t w2) {
  const uintptr_t block[] = {vrtype, P(file), w1, w2};
  return second_only(vrtype, DMF_MODIFY_FILE, "dmf_modify_file: invalid vrtype(%d)", block);
}

int32_t dmf_get_thumb_blockinfo(uint32_t vrtype, const char16_t* file, uint32_t w1, uint32_t w2,
                                void* out) {
  const uintptr_t block[] = {vrtype, P(file), w1, w2, P(out)};
  return second_only(vrtype, DMF_GET_THUMB_BLOCKINFO, "dmf_get_thumb_blockinfo: invalid vrtype(%d)",
                     block);
}
