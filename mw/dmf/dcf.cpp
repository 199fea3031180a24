// The DCF implementation of the DMF module: its record, its init and root creation, the naming
// configuration, the scan of a drive's folder tree into the number sets, the choice of folder
// and number for a new object, the refresh task that scans the older folders in the background,
// and its command function for the words this layer serves.
#include <algorithm>
#include <cstring>
#include <tuple>

#include "dcf_priv.h"
#include "ff.h"
#include "ffuc.h"
#include "mqueue.h"
#include "mw/async.h"
#include "mw/mw_util.h"
#include "pf.h"
#include "printk.h"
#include "scm.h"
#include "system.h"
#include "wstr.h"

// Holds the state of this layer for all drives. The roots form one flat array with four entries
// per drive, so type t of drive c is entry 4 * c + t.
dcf_record G_dcf;
FW_BSS(G_dcf);

// The refresh task's body.
void dcf_refresh_task(VP_INT);

namespace {

// Only the pointer type changes, the text stays UTF-16. The find calls read it rightly because the
// calling task is in the FFUC_ALWAYS mode, set by dcf_func for callers and by dcf_init for the
// refresh task.
const char* A(const char16_t* s) { return reinterpret_cast<const char*>(s); }
// Command and configuration words carry pointers as integers; a word of 0 becomes a null pointer,
// which callers test as "not given".
const char16_t* W(uintptr_t w) { return reinterpret_cast<const char16_t*>(w); }
// Indexed by a digit count. make_names refuses more than 3 folder digits and more than 5 file
// digits, which keeps the index inside the table.
constexpr uint32_t POW10[] = {1, 10, 100, 1000, 10000, 100000};

// A card whose format is not listed here gives no active drive, so commands that need one fail
// early.
bool fat_format(int32_t f) {
  switch (f) {
    case 1:
    case 4:
    case 5:
    case 6:
    case 11:
    case 12:
    case 14:
    case 15: return true;
    default: return false;
  }
}

// Changes ASCII letters only. Drive letters are stored and compared in this form, so "a:" and "A:"
// find the same drive entry.
uint16_t upper(uint16_t c) { return c >= u'a' && c <= u'z' ? static_cast<uint16_t>(c - 32) : c; }

// Zero is a valid drive index, root type and card slot, so those fields are set to -1 after the
// clearing to mean "none".
void reset_record() {
  std::memset(&G_dcf, 0, sizeof G_dcf);
  G_dcf.cfg = DCF_CONFIG_DEFAULT;
  wstrcpy(G_dcf.small_suffix, u"SMALL");
  G_dcf.act_drive = -1;
  for (auto& row : G_dcf.type_table) std::fill(std::begin(row), std::end(row), int8_t{-1});
  for (auto& d : G_dcf.drv) d.slot = -1;
}

// ---- init and root creation ----

int32_t dcf_init() {
  // Runs once per registration of the module. The record, the queue and the task are made on the
  // first successful run; later runs only settle their own id.
  int32_t* id = dmf_registering_id();
  if (!id) return -1;
  // A second registration must not clear the record again: that would drop the mutex, the task id
  // and any roots already created.
  if (!G_dcf.inited) {
    reset_record();
    const ER_ID m = dcfu_mtx_create();
    G_dcf.mutex = m > 0 ? m : 0;
    G_dcf.inited = true;
  }
  if (!G_dcf.rq_task) {
    // The queue has to exist before the task does, because TA_ACT starts the task at its creation
    // and its first step is to receive from rq_queue.
    const int q = acre_mqueue(128);
    if (q <= 0) return -1;
    G_dcf.rq_queue = q;
    const T_CTSK ctsk{TA_HLNG | TA_ACT, 0, dcf_refresh_task, 81, sizeof G_dcf.rq_stack,
                      G_dcf.rq_stack};
    const ER_ID task = acre_tsk(&ctsk);
    if (task <= 0) return -1;
    G_dcf.rq_task = task;
    set_tsk_name(task, "DCF_Refresh_tsk");
    // The task opens folders by UTF-16 names without passing through dcf_func, so it needs the
    // mode set for itself.
    ffuc_set_task(task, FFUC_ALWAYS);
  }
  // The first registration becomes the strict naming, the second the free naming.
  if (*id == DMF_ID_ANY) *id = mw_ctx.dmf[DMF_ID_DCF] ? DMF_ID_FREE : DMF_ID_DCF;
  // Stays set until dcf_create has built a root.
  G_dcf.status |= DCF_ST_NO_ROOT;
  return 0;
}

// The naming copy of a root-creation record; -1 for a missing required word or bad digits.
int32_t make_names(const DMF_ROOT_REQ* req, dcf_names* n) {
  std::memset(n, 0, sizeof *n);
  const DCF_ROOT_CFG* c = req->cfg;
  if (!c) return -1;
  n->dmf_id = req->dmf_id;
  n->root_type = req->vrtype;
  const char16_t *parent = W(c->word[0]), *root = nullptr, *suffix = nullptr, *prefix = nullptr;
  if (req->dmf_id == DMF_ID_DCF) {
    // In the strict naming the digits are fixed at three for the folder and four for the file. The
    // parent path is optional and a missing root name becomes "DCIM".
    root = c->word[1] ? W(c->word[1]) : u"DCIM";
    suffix = W(c->word[2]);
    prefix = W(c->word[3]);
    n->dir_digits = 3;
    n->file_digits = 4;
  } else {
    // In the free naming the parent path is the whole root, so it is required and the root name
    // stays empty. The words move up by one place, and the digit counts come from words 4 and 5.
    if (!parent) return -1;
    root = u"";
    suffix = W(c->word[1]);
    prefix = W(c->word[2]);
    // These limits also keep the later POW10 lookups in range. A folder digit count of 0 is
    // allowed and means that the objects lie directly in the root.
    if (c->word[4] > 3 || c->word[5] > 5) return -1;
    n->dir_digits = static_cast<uint32_t>(c->word[4]);
    n->file_digits = static_cast<uint32_t>(c->word[5]);
  }
  if (!prefix) return -1;
  if (!suffix) suffix = u"";
  // Lengths are checked on the copy; over-long texts are cut one unit past their limit so that
  // the check sees them too long.
  n->drive_path[0] = upper(req->drive);
  wstrcat(n->drive_path, u":\\");
  if (parent) {
    // The 4 stands for the drive letter, the colon and the two backslashes, so the sum is the full
    // length of the finished path: "X" gives "A:\X\", 5 units.
    if (wstrlen(parent) + 4 > 65) return -1;
    wstrcat(n->drive_path, parent);
    wstrcat(n->drive_path, u"\\");
  }
  // Each cap counts the terminator: a suffix or root name may have 8 units and a prefix 16. The
  // length is tested before the copy, and the destination pointer selects the message.
  for (auto [dst, src, cap] : {std::tuple{n->suffix, suffix, 9}, std::tuple{n->prefix, prefix, 17},
                               std::tuple{n->root_name, root, 9}}) {
    if (wstrlen(src) >= static_cast<size_t>(cap)) {
      char text[80];
      wstrtostr(src, text);
      printk(dst == n->suffix   ? "The length of the dir_prefix %s is not right"
             : dst == n->prefix ? "The length of the file_prefix %s is not right"
                                : "The length of customer DCIM %s is too long",
             text);
      return -1;
    }
    wstrcpy(dst, src);
  }
  return dcfu_check_config(n);
}

// Builds one root from checked names. It can run again on a root already in use: the mutex, the
// folder sets and the count table are carried over the clearing, so they are reused and not lost.
void fill_root(dcf_root* r, uint32_t index, const dcf_names& n, uint32_t type) {
  const ID mutex = r->mutex;
  dcf_dir_info* keep[5] = {r->search, r->spare, r->prev, r->cur, r->next};
  uint16_t* counts = r->dir_counts;
  std::memset(r, 0, sizeof *r);
  // A mutex that cannot be made is stored as 0, not as a negative error code, so the next fill
  // tries again.
  r->mutex = mutex ? mutex : std::max<ER_ID>(dcfu_mtx_create(), 0);
  r->search = keep[0];
  r->spare = keep[1];
  r->prev = keep[2];
  r->cur = keep[3];
  r->next = keep[4];
  r->dir_counts = counts;
  r->in_use = true;
  r->index = index;
  r->dmf_id = static_cast<uint8_t>(n.dmf_id);
  r->root_type = static_cast<uint8_t>(type);
  r->dir_digits = static_cast<uint8_t>(n.dir_digits);
  r->file_digits = static_cast<uint8_t>(n.file_digits);
  wstrcpy(r->root_path, n.drive_path);
  wstrcat(r->root_path, n.root_name);
  const size_t dl = wstrlen(n.drive_path);
  // The separator is the last unit of the drive path; dcf_create has already made sure that it is
  // a backslash or a slash.
  r->sep = n.drive_path[dl - 1];
  // Without a root name the path still ends in the parent's separator. It is cut because
  // folder_path adds its own, so "A:\X\" becomes "A:\X". A bare "A:\" of length 3 is left whole.
  if (!n.root_name[0] && dl > 3) r->root_path[wstrlen(r->root_path) - 1] = 0;
  wstrcpy(r->suffix, n.suffix);
  wstrcpy(r->prefix, n.prefix);
  // With three folder digits and four file digits the highest id is folder 999, number 9999.
  // Without folder digits the folder part is 0.
  const uint32_t top_dir = n.dir_digits ? POW10[n.dir_digits] - 1 : 0;
  r->max_id = dcf_make_obj_id(top_dir, POW10[n.file_digits] - 1);
  // Three folder digits give folder 100, number 0. Number 0 stands before the first object, so
  // counting up from it begins at 1.
  r->last_id = n.dir_digits ? dcf_make_obj_id(POW10[n.dir_digits - 1], 0) : 0x40000000u;
  // Starts one above the highest id, so the first real id compares lower.
  r->smallest_id = r->max_id + 1;
  dcf_alloc_search_set(r);
  dcf_alloc_window_sets(r);
}

// Creates the root or roots of one drive. The request is checked in full before the drive's entry
// is changed, so a refused request leaves an existing drive as it was.
int32_t dcf_create(uintptr_t a1, uintptr_t) {
  const auto* req = reinterpret_cast<const DMF_ROOT_REQ*>(a1);
  if (!req) return -1;
  const uint16_t letter = upper(req->drive);
  int32_t c = -1;
  // A drive that is already known keeps its entry; only a new letter takes a free one, marked by
  // letter 0. With no entry left the creation fails.
  for (int32_t i = 0; i < DCF_DRIVES && c < 0; ++i)
    if (G_dcf.letters[i] == letter) c = i;
  for (int32_t i = 0; i < DCF_DRIVES && c < 0; ++i)
    if (!G_dcf.letters[i]) c = i;
  if (c < 0) return -1;
  if (req->dmf_id != DMF_ID_DCF && req->dmf_id != DMF_ID_FREE) return -1;
  dcf_names n{};
  if (make_names(req, &n) < 0) return -1;
  if (req->vrtype > 3) {
    printk("dmf_dcf_create:Wrong DCF root_type(%d)\n", static_cast<int32_t>(req->vrtype));
    return -1;
  }
  const char16_t last = n.drive_path[wstrlen(n.drive_path) - 1];
  if (last != u'\\' && last != u'/') {
    printk("The root should end with '/' or '\\\\' ");
    return -1;
  }
  dcf_drive& d = G_dcf.drv[c];
  G_dcf.act_drive = c;
  G_dcf.letters[c] = letter;
  // The slot is the drive number counted from A, so "C" gives 2. dcf_active_drive turns the number
  // back into a letter the same way.
  d.slot = letter - u'A';
  d.dmf_id = req->dmf_id;
  d.names = n;
  d.drive[0] = letter;
  d.drive[1] = u':';
  d.drive[2] = 0;
  d.sets = G_dcf.set_block[c];
  // Type 3 is the combined root, which takes every class. Its table row names type 3 alone,
  // although the loop below also builds the roots of types 0 to 2.
  if (req->vrtype == 3) {
    for (int t = 0; t < 3; ++t) G_dcf.type_table[c][t] = -1;
    G_dcf.type_table[c][3] = 3;
  } else {
    G_dcf.type_table[c][req->vrtype] = static_cast<int8_t>(req->vrtype);
  }
  // Type 3 builds all four roots, 0 to 3; another type builds just its own. create_file relies on
  // this: the combined root picks the number while the root of the class keeps its own account of
  // the object.
  const uint32_t first = req->vrtype == 3 ? 0 : req->vrtype;
  for (uint32_t t = first; t <= req->vrtype; ++t) {
    dcf_root* r = &G_dcf.roots[4 * c + static_cast<int32_t>(t)];
    fill_root(r, static_cast<uint32_t>(4 * c) + t, n, t);
    d.roots[t] = r;
    ++G_dcf.root_count;
  }
  G_dcf.status &= ~DCF_ST_NO_ROOT;
  return 0;
}

// Fills the entries of the module table that have nothing to do here and answers success.
int32_t dcf_zero(uintptr_t, uintptr_t) { return 0; }

}  // namespace

bool dcf_fat_format(int32_t format) { return fat_format(format); }

// ---- the active drive and its roots ----

dcf_drive* dcf_active_drive() {
  // Finding the drive also stores it in act_drive, which the rescan and volume functions read
  // later. The result is null for a drive number outside 0 to 25, an unreadable card, an unlisted
  // format or a drive without a created root.
  const int32_t n = mw_get_root_drive();
  if (n < 0 || n >= 26) return nullptr;
  SCM_CARD_INFO info{};
  if (scardmgr_get_status(n, &info) < 0 || !fat_format(info.format)) return nullptr;
  const auto letter = static_cast<uint16_t>(u'A' + n);
  for (int32_t i = 0; i < DCF_DRIVES; ++i) {
    if (G_dcf.letters[i] == letter) {
      G_dcf.act_drive = i;
      return &G_dcf.drv[i];
    }
  }
  return nullptr;
}

// Returns null both without an active drive and for a type that was not created; the message is
// printed only in the second case.
dcf_root* dcf_get_root(uint32_t root_type) {
  dcf_drive* d = dcf_active_drive();
  dcf_root* r = d && root_type < 4 ? d->roots[root_type] : nullptr;
  if (d && !r)
    printk("This DCF root_type(%d) is not supported in \t\t\tthe active drive",
           static_cast<int32_t>(root_type));
  return r;
}

dcf_dirset* dcf_root_dirset(const dcf_root* r) {
  if (!r) return nullptr;
  // Four roots per drive let the index give the drive back: index 6 is type 2 of drive 1.
  dcf_drive& d = G_dcf.drv[r->index / 4];
  return d.sets ? &d.sets[r->group % 3] : nullptr;
}

// Lists the roots that share folders with r. The output needs room for five pointers, up to four
// roots and the closing null. Unused type entries hold 0xFF and fail the test for less than 4.
int32_t dcf_group_roots(const dcf_drive* d, const dcf_root* r, dcf_root** out) {
  int32_t n = 0;
  if (!d || !r) return 0;
  const dcf_dirset* s = d->sets ? &d->sets[r->group % 3] : nullptr;
  if (!s) {
    out[n++] = const_cast<dcf_root*>(r);
  } else {
    for (uint8_t t : s->types)
      if (t < 4 && d->roots[t]) out[n++] = d->roots[t];
  }
  out[n] = nullptr;
  return n;
}

// ---- the scan ----

namespace {

// Gives the path with a closing separator, so that a pattern or file name can follow directly.
// With folder digits, dir must be 100 or more, since the suffix table starts at folder 100.
void folder_path(const dcf_root* r, int32_t dir, char16_t* out) {
  wstrcpy(out, r->root_path);
  const char16_t sep[2] = {r->sep, 0};
  wstrcat(out, sep);
  if (!r->dir_digits) return;
  wstrnumcat(out, dir, r->dir_digits);
  // The suffix found on the card wins over the configured one, so a folder made under another
  // suffix is still reached by its real name.
  wstrcat(out, G_dcf.dir_suffix[dir - 100][0] ? G_dcf.dir_suffix[dir - 100] : r->suffix);
  wstrcat(out, sep);
}

bool class_fits(const dcf_root* r, const char16_t* name) {
  return r->root_type == 3 || dcf_fn_to_mtype(name) == static_cast<int32_t>(r->root_type);
}

// The name a folder scan reads: the short name when the root's names fit one, unless it holds
// "~" (a stand-in for a long name), else the long name up to `longest` characters.
const char16_t* scan_name(const dcf_root* r, const FF_DTA* d, size_t longest) {
  // The 4 is the dot and a three-letter extension, and 12 the length of an 8.3 name. A prefix of 4
  // with 4 digits just fits; a prefix of 5 needs the long name.
  if (wstrlen(r->prefix) + r->file_digits + 4 <= 12) {
    const auto* s = reinterpret_cast<const char16_t*>(d->name);
    if (!wstrchr(s, u'~')) return s;
  }
  const char16_t* name = dcf_dta_name(d);
  // A null result tells the caller to skip the entry.
  return wstrlen(name) > longest ? nullptr : name;
}

// Calls `each` with (id, size, protected) for every object of folder `dir` that `r` counts;
// `each` answers whether the object was new to it. A file of 0 bytes is counted as it stands: it
// may be the recording just made and not yet written. Segment files add their bytes to their
// object; in a video root (or with flag 0x8000) one read-only file makes every file of its object
// read-only. A folder holds at most `max_file_num` objects: the scan stops at that count, and the
// objects beyond it wait until a deletion makes room (they are registered then).
template <typename F>
int32_t walk_folder(const dcf_root* r, int32_t dir, F each, size_t longest = 64) {
  dcf_dta_guard b;
  if (!b.dta) return -1;
  char16_t pat[DCF_PATH + 32] = {};
  folder_path(r, dir, pat);
  wstrcat(pat, u"*");
  const bool video = r->root_type == DMF_VR_VIDEO || r->root_type == 3;
  const size_t seg_len = wstrlen(r->prefix) + r->file_digits + 4;
  dcf_pending_node* pending = nullptr;
  // Segments may be listed before or after their object, so a first pass gathers their bytes by
  // file number. The second pass can then report each object once, with its full size.
  if (video) {
    for (int rc = ff_findfirst(A(pat), 0x7F, b.dta); rc >= 0; rc = ff_findnext(b.dta)) {
      const char16_t* name = (b.dta->attr & 0x10) ? nullptr : scan_name(r, b.dta, longest);
      // A segment has the length of a plain object name, with two digits in place of the last two
      // prefix characters, as further_file writes them. For the prefix "ABCD" and number 7,
      // segment 1 is "AB010007" with its extension.
      if (!name || wstrlen(name) != seg_len || !dcf_fn_prefix_tail_is_num(r, name) ||
          dcf_fn_to_mtype(name) != DMF_VR_VIDEO || !dcf_fn_digits_before_dot(name, r->file_digits))
        continue;
      const dcf_obj_id id = dcfu_fn_to_index(name, 0, r->file_digits);
      // The object of a read-only segment is protected too: kept as a flag above the bytes.
      const uint64_t ro = (b.dta->attr & 0x01) ? uint64_t{1} << 63 : 0;
      if (id) dcf_pending_add(&pending, dcf_obj_filenum(id), b.dta->size | ro);
    }
  }
  const bool sync = video || (G_dcf.cfg.flags & DCF_FL_SYNC_PROTECT);
  // The list is fixed at 32 entries to bound the stack. Protected objects beyond it are still
  // reported as protected; only the change of their files' attributes is left out of this scan.
  dcf_obj_id locked[32];
  int nlocked = 0;
  bool more_locked = false;
  // A max_file_num of 0 means the limit of 9999 here.
  const uint32_t most = G_dcf.cfg.max_file_num ? G_dcf.cfg.max_file_num : 9999;
  uint32_t counted = 0;
  for (int rc = ff_findfirst(A(pat), 0x7F, b.dta); rc >= 0 && counted < most;
       rc = ff_findnext(b.dta)) {
    if (b.dta->attr & 0x10) continue;
    const char16_t* name = scan_name(r, b.dta, longest);
    if (!name || !dcf_fn_check_name(r, name) || !class_fits(r, name) ||
        !dcf_fn_digits_before_dot(name, r->file_digits))
      continue;
    const dcf_obj_id id = dcfu_fn_to_index(name, 0, r->file_digits);
    // A file name holds only the file number, so the folder part of the id comes from dir. An id
    // of 0 means that no number was read.
    const dcf_obj_id full = dcf_make_obj_id(static_cast<uint32_t>(dir), dcf_obj_filenum(id));
    if (!id || dcf_root_check_id(r, full) < 0) continue;
    const uint64_t seg = pending ? check_pending_dcf_ele(&pending, dcf_obj_filenum(id)) : 0;
    const bool prot = (b.dta->attr & 0x01) || (seg >> 63);
    if (prot && sync) {
      if (nlocked < 32) locked[nlocked++] = full;
      else more_locked = true;
    }
    // The flag bit is taken off before the bytes are added. An object of 1000 bytes with a
    // read-only segment of 500 is reported as 1500 bytes and protected. Only objects that the
    // callback accepts count towards the limit.
    if (each(full, b.dta->size + (seg & ~(uint64_t{1} << 63)), prot, b.dta->wdate)) ++counted;
  }
  release_pending_list(&pending);
  // Attributes change after the listing so that the search never runs over changed entries.
  for (int i = 0; i < nlocked; ++i)
    dcfu_obj_protect_sync(const_cast<dcf_root*>(r), locked[i], nullptr);
  if (more_locked) printk("dcf: more protected objects in folder %d than one scan syncs", dir);
  return 0;
}

// The folders of the root on the card into the folder table and the group's folder set.
void scan_folders(const dcf_root* r, dcf_dirset* set) {
  // Without folder digits there are no numbered folders, so the table and the set stay empty.
  if (!r->dir_digits) return;
  dcf_dta_guard b;
  if (!b.dta) return;
  char16_t pat[DCF_PATH + 8] = {};
  wstrcpy(pat, r->root_path);
  const char16_t sep[2] = {r->sep, 0};
  wstrcat(pat, sep);
  wstrcat(pat, u"*");
  for (int rc = ff_findfirst(A(pat), 0x12, b.dta); rc >= 0; rc = ff_findnext(b.dta)) {
    // The directory bit is tested on every entry, so anything else the search returns is dropped.
    if (!(b.dta->attr & 0x10)) continue;
    const char16_t* name = dcf_dta_name(b.dta);
    int32_t num = 0;
    // The range test keeps num - 100 inside the tables: folder 100 is entry 0.
    if (dcf_dirname_to_num(r, name, &num) < 0 || num < 100 || num >= 100 + DCF_DIRS) continue;
    if (G_dcf.dir_marker[num - 100]) continue;  // the first folder of a number is kept
    G_dcf.dir_marker[num - 100] = static_cast<uint16_t>(num);
    // Keeps what follows the digits, so "100ABCDE" stores "ABCDE". folder_path builds names from
    // it, and folder_takes compares it with the configured suffix.
    wstrncpy(G_dcf.dir_suffix[num - 100], name + r->dir_digits, 8);
    dcf_dirset_add(set, num);
  }
}

// Folder names on a FAT card do not differ by case, so suffixes are compared without it.
bool same_ci(const char16_t* a, const char16_t* b) { return wstrcasecmp(a, b) == 0; }

}  // namespace

// Replaces the contents of a set by the objects of one folder. It touches the set alone, not the
// totals of the root; those are kept by dcf_add_obj_to_sets in the scans.
int32_t dcf_load_dir(dcf_root* r, int32_t dir, dcf_dir_info* set) {
  if (!r || !set || !set->bitmap) return -1;
  dcf_dir_info_reset(set);
  // The number is stored even when the folder is not on the card. The set is then a valid empty
  // set for that folder, and callers that compare dirnum do not load it again.
  set->dirnum = static_cast<uint32_t>(dir);
  if (dir < 100 || dir >= 100 + DCF_DIRS || !G_dcf.dir_marker[dir - 100]) return 0;
  return walk_folder(r, dir, [&](dcf_obj_id id, uint64_t size, bool prot, uint16_t) {
    // An id that the set refuses adds neither a count nor bytes, and answering false keeps it out
    // of the folder's limit as well.
    if (dcf_set_add(set, id) < 0) return false;
    ++set->obj_cnt;
    set->total_size += size;
    if (prot) ++set->protected_cnt;
    set->largest_id = std::max(set->largest_id, id);
    return true;
  });
}

namespace {

bool card_present(const dcf_drive& d) {
  SCM_CARD_INFO info{};
  return d.slot >= 0 && scardmgr_get_status(d.slot, &info) >= 0 && info.present;
}

// The roots of folder set `g` of the drive (null-ended).
int members_of(dcf_drive& d, int g, dcf_root** out) {
  // Members come in the order of the type list, so the first is the lead root whose path stands
  // for the whole group. An unused set gives 0.
  int n = 0;
  for (uint8_t t : d.sets[g].types)
    if (t < 4 && d.roots[t]) out[n++] = d.roots[t];
  out[n] = nullptr;
  return n;
}

// The folders of group `g` below its current folder, newest first, counted into the roots; -1
// when asked to stop or when the card went away.
int32_t background_scan(dcf_drive& d, int g) {
  dcf_root* members[5] = {};
  const int n = members_of(d, g, members);
  if (!n || !d.sets) return 0;
  dcf_dirset& set = d.sets[g];
  // The current folder is stored as an offset from 100: index 3 is folder 103. The rescan has
  // already counted this folder and found nothing in those above it, so the walk starts below it.
  const auto cur = static_cast<int32_t>(set.cur_dir_index + 100);
  const auto search = static_cast<int32_t>(members[0]->search ? members[0]->search->dirnum : 0);
  for (int32_t dir = dcf_dirset_prev(&set, cur); dir >= 100; dir = dcf_dirset_prev(&set, dir)) {
    // The stop request is looked at between folders, so a folder once begun is finished. The bit
    // is taken back here because it has been answered.
    if (G_dcf.abort & 1) {
      G_dcf.abort = static_cast<uint8_t>(G_dcf.abort & ~1u);
      return -1;
    }
    if (!card_present(d)) return -1;
    if (dir == search) continue;
    for (int i = 0; i < n; ++i) {
      dcf_root* r = members[i];
      // The folder next below the search folder is added with target 7 when the root has a prev
      // set, the others with 2. With folders 100, 102 and 105 and the search set on 105, folder
      // 102 gets 7 and folder 100 gets 2.
      const int32_t target = dir == dcf_dirset_prev(&set, search) && r->prev ? 7 : 2;
      // The lock is held for one folder of one root at a time, so others can use the root between
      // folders during a long scan.
      dcfu_mtx_lock(r->mutex);
      walk_folder(
          r, dir,
          [&](dcf_obj_id id, uint64_t size, bool prot, uint16_t date) {
            // A result other than 0 means that the object was not newly added, so its date is not
            // entered either.
            if (dcf_add_obj_to_sets(r, id, prot ? 1 : 0, size, target) != 0) return false;
            if (dcf_date_sorting()) dcf_date_scanned(r, id, date);
            return true;
          },
          200);
      dcfu_mtx_unlock(r->mutex);
    }
  }
  return 0;
}

int32_t refresh_all(const char16_t* drive) {
  // The text is checked for its length only ("A:" has 2 units); the drive that is scanned is the
  // one in act_drive.
  if (wstrlen(drive) >= 3) {
    printk("dcf_refresh_all_root: invalid drive");
    return -1;
  }
  const int32_t c = G_dcf.act_drive;
  if (c < 0 || c >= DCF_DRIVES) {
    printk("dcf_refresh_all_root::Cannot get_active_ctx");
    return -1;
  }
  dcf_drive& d = G_dcf.drv[c];
  int32_t rc = 0;
  for (int g = 0; g < 3 && rc == 0; ++g)
    if (d.sets && d.sets[g].types[0] != 0xFF) rc = background_scan(d, g);
  // The date data is rebuilt only after every group was scanned to its end, since a stopped scan
  // would leave it incomplete.
  if (rc == 0 && dcf_date_sorting() && dcf_date_rebuild(&d) == 0)
    printk("initialize Date sorting...Done");
  return rc;
}

}  // namespace

// Serves one request at a time for the life of the system. Parameters come through G_dcf.request,
// not the message: a drive text for the full refreshes, or a root index, folder and target for the
// refresh of one folder.
void dcf_refresh_task(VP_INT) {
  for (;;) {
    uint32_t word = 0, p1 = 0, p2 = 0;
    if (rcv_mqueue(G_dcf.rq_queue, &word, &p1, &p2) != 0) {
      // The pause keeps a failing receive from turning into a busy loop.
      dly_tsk(10);
      continue;
    }
    G_dcf.busy = 1;
    switch (word) {
      case 0xDCF00001:
      case 0xDCF00003: {
        char16_t drive[8] = {};
        // Copies 14 of the 16 bytes, so the last unit stays 0 and ends the text.
        std::memcpy(drive, G_dcf.request, sizeof drive - 2);
        refresh_all(drive);
        // The flags are cleared before the event is posted, so whoever reacts to the event finds
        // the layer idle. The request 0xDCF00003 posts none, as its sender polls busy.
        G_dcf.busy = 0;
        G_dcf.abort = 0;
        if (word == 0xDCF00001) mw_post_event(0x4006000E);
        break;
      }
      case 0xDCF00002: {
        const uint32_t index = G_dcf.request[0], target = G_dcf.request[2];
        const auto dir = static_cast<int32_t>(G_dcf.request[1]);
        dcf_root* r = index < DCF_DRIVES * 4 ? &G_dcf.roots[index] : nullptr;
        dcf_dir_info* set = !r            ? nullptr
                            : target == 1 ? r->search
                            : target == 4 ? r->cur
                            : target == 5 ? r->prev
                            : target == 6 ? r->next
                                          : nullptr;
        // Target 10 is accepted without a set and does nothing; any other target that gives no set
        // is reported.
        if (r && set) dcf_load_dir(r, dir, set);
        else if (target != 10) printk("dcf_refresh_dir_info_impl:Wrong type");
        break;
      }
      default: printk("@dcf_refresh_root_thread: invalid command (0x%x)", word); break;
    }
    G_dcf.busy = 0;
    G_dcf.abort = 0;
  }
}

// Must not be called from the refresh task: busy is set while that task works and it alone would
// clear it, so the loop would not end.
void dcf_wait_idle() {
  while (G_dcf.busy) dly_tsk(50);
}

int32_t dcf_get_volcfg() {
  const int32_t c = G_dcf.act_drive;
  PF_VOLCFG v{};
  // When the read fails, the sizes kept from before stay unchanged.
  if (c < 0 || c >= DCF_DRIVES || pf_getvolcfg(static_cast<char>(G_dcf.letters[c]), &v) < 0) {
    printk("@@@ get volume configuration failed in dcf refresh!\n");
    return -1;
  }
  G_dcf.fat_size = static_cast<int32_t>(v.fat_size);
  G_dcf.data_size = static_cast<int32_t>(v.data_size);
  return 0;
}

int32_t dcf_set_volcfg(int32_t kind, int32_t value) {
  const int32_t c = G_dcf.act_drive;
  // A negative value or an unknown kind is ignored and answered with success.
  if (value < 0 || (kind != 1 && kind != 2)) return 0;
  PF_VOLCFG v{};
  const auto letter = static_cast<char>(c >= 0 && c < DCF_DRIVES ? G_dcf.letters[c] : 0);
  // The present configuration is read first so that the write changes one size and leaves the
  // other as it is.
  bool ok = letter && pf_getvolcfg(letter, &v) >= 0;
  if (ok) {
    (kind == 1 ? v.fat_size : v.data_size) = static_cast<uint32_t>(value);
    ok = pf_setvolcfg(letter, &v) >= 0;
  }
  int32_t& kept = kind == 1 ? G_dcf.fat_size : G_dcf.data_size;
  // A failed write leaves -1, so the kept size is never mistaken for one the volume took.
  kept = ok ? value : -1;
  if (!ok)
    printk(kind == 1 ? "@@@ set volume configuration failed in dcf refresh!(fat_size)\n"
                     : "@@@ set volume configuration failed in dcf refresh!(data_size)\n");
  return ok ? 0 : -1;
}

int32_t dcf_rescan_active(bool background) {
  if (G_dcf.busy) {
    // A running refresh reads the tables cleared below, so it is told to stop and waited for
    // before anything is touched.
    G_dcf.abort = static_cast<uint8_t>(G_dcf.abort | 1u);
    while (G_dcf.busy) dly_tsk(20);
  }
  const int32_t c = G_dcf.act_drive;
  if (c < 0 || c >= DCF_DRIVES) {
    printk("error drive");
    return -1;
  }
  dcf_drive& d = G_dcf.drv[c];
  d.sets = G_dcf.set_block[c];
  for (int i = 0; i < 3; ++i) {
    std::memset(&d.sets[i], 0, sizeof d.sets[i]);
    // Type 0 is valid, so free entries of the type list are marked 0xFF.
    std::fill(std::begin(d.sets[i].types), std::end(d.sets[i].types), uint8_t{0xFF});
  }
  // The folder tables describe one drive at a time. Clearing them lets deleted folders disappear
  // and lets scan_folders take the first folder of each number afresh.
  std::memset(G_dcf.dir_marker, 0, sizeof G_dcf.dir_marker);
  std::memset(G_dcf.dir_suffix, 0, sizeof G_dcf.dir_suffix);
  // A failure here does not fail the rescan; it goes on with date sorting switched off in the
  // configuration.
  if (dcf_date_sorting() && init_date_sort_file(&d) < 0) {
    printk("Disabling Date sort mode due to initialize fail!!");
    G_dcf.cfg.flags &= ~uint32_t{DCF_FL_DATE_SORT};
  }
  // Groups: the combined root takes every class; else roots of one root path and suffix share.
  int groups = 0;
  if (d.roots[3]) {
    // The combined root stands first, which makes it the lead whose path is created and scanned.
    const uint8_t types[4] = {3, 0, 1, 2};
    std::memcpy(d.sets[0].types, types, 4);
    for (dcf_root* r : d.roots)
      if (r) r->group = 0;
    groups = 1;
  } else {
    for (uint8_t t = 0; t < 3; ++t) {
      dcf_root* r = d.roots[t];
      if (!r) continue;
      int g = 0;
      // A root joins the first set whose lead matches, else it opens a new one. If types 0 and 1
      // share path and suffix and type 2 differs, the sets become {0, 1} and {2}.
      for (; g < groups; ++g) {
        const dcf_root* lead = d.roots[d.sets[g].types[0]];
        if (!wstrcmp(lead->root_path, r->root_path) && same_ci(lead->suffix, r->suffix)) break;
      }
      if (g == groups) ++groups;
      int k = 0;
      while (d.sets[g].types[k] != 0xFF) ++k;
      d.sets[g].types[k] = t;
      r->group = static_cast<uint8_t>(g);
    }
  }
  // The first scan: the newest folder holding objects, before anything else may use the roots.
  for (int g = 0; g < groups; ++g) {
    dcf_root* members[5] = {};
    const int n = members_of(d, g, members);
    for (int i = 0; i < n; ++i) {
      dcf_alloc_search_set(members[i]);
      dcf_alloc_window_sets(members[i]);
      // Bit 0 of the drive flags serves one rescan: it is handed to each root here and cleared
      // after all groups are done.
      dcf_root_reset_counts(members[i], (d.flags & 1u) ? 1 : 0);
    }
    // A new card has no root folder yet: every missing folder of the root path is made.
    dcfu_mkdir_path(members[0]->root_path);
    // One listing through the lead serves the whole group, since its members share path and
    // suffix. It must come before the walk below, which takes its folders from the set.
    scan_folders(members[0], &d.sets[g]);
    for (int i = 0; i < n; ++i) members[i]->dir_count = dcf_dirset_count(&d.sets[g]);
    // Walks down from the newest folder until one holds an object. With folders 100 to 102, where
    // 102 is empty and 101 ends at number 7, last becomes folder 101, number 7, and the current
    // index 1; folder 100 is left to the refresh.
    uint32_t last = 0;
    for (int32_t dir = dcf_dirset_last(&d.sets[g]); dir >= 100 && !last;
         dir = dcf_dirset_prev(&d.sets[g], dir)) {
      // Every class is read in that folder before the walk ends, so last is the highest number
      // over all of them.
      for (int i = 0; i < n; ++i) {
        dcf_root* r = members[i];
        walk_folder(r, dir, [&](dcf_obj_id id, uint64_t size, bool prot, uint16_t date) {
          if (dcf_add_obj_to_sets(r, id, prot ? 1 : 0, size, 0) != 0) return false;
          if (dcf_date_sorting()) dcf_date_scanned(r, id, date);
          last = std::max(last, id);
          return true;
        });
      }
      if (last) d.sets[g].cur_dir_index = static_cast<uint32_t>(dir - 100);
    }
    for (int i = 0; i < n; ++i) {
      dcf_root* r = members[i];
      // A higher last_id already held by the root is kept, so numbering does not go back. Without
      // objects it becomes the lowest allowed folder with number 0.
      if (last) r->last_id = std::max(r->last_id, last);
      else r->last_id = dcf_make_obj_id(std::max<uint32_t>(G_dcf.cfg.min_dir_num, 100), 0);
      r->cur_id = r->largest_id;
      const auto dir = static_cast<int32_t>(dcf_obj_dirnum(r->last_id));
      // The search set must hold the folder of last_id, as the next new object is looked for there
      // first; cur starts as a copy of it.
      dcf_load_dir(r, dir, r->search);
      dcf_dir_info_copy(r->cur, r->search);
      dcf_ring_init(&r->ring);
    }
  }
  d.flags &= ~1u;
  // The older folders: by the refresh task.
  std::memset(G_dcf.request, 0, sizeof G_dcf.request);
  std::memcpy(G_dcf.request, d.drive, sizeof d.drive);
  // Without the task, the older folders are scanned here in the caller's own time.
  if (!G_dcf.rq_task) return refresh_all(d.drive) < 0 ? -1 : 0;
  // Set before the message is sent: a waiter could otherwise see the layer idle before the task
  // has taken the request. If the sending fails it must be cleared again, or every waiter would
  // hang.
  G_dcf.busy = 1;
  if (background) {
    // Posted before the request is queued, so that it comes ahead of the event the task posts at
    // the end.
    mw_post_event(0x4006000D);
    if (snd_mqueue(G_dcf.rq_queue, 0xDCF00001, 0, 0) != 0) {
      G_dcf.busy = 0;
      return -1;
    }
    return 0;
  }
  if (snd_mqueue(G_dcf.rq_queue, 0xDCF00003, 0, 0) != 0) {
    G_dcf.busy = 0;
    return -1;
  }
  while (G_dcf.busy) dly_tsk(50);
  return 0;
}

// ---- the folder and number of a new object ----

namespace {

// Takes the highest count among the roots, not their sum: counts of 40 and 25 give 40.
uint32_t objects_in(dcf_root* const* group, int32_t dir) {
  uint32_t n = 0;
  for (int i = 0; group[i]; ++i)
    if (group[i]->dir_counts) n = std::max<uint32_t>(n, group[i]->dir_counts[dir - 100]);
  return n;
}

// Whether folder `dir` takes the new object (it exists, or is made, with an accepted suffix and
// room); -1 ends the search with a failure.
int32_t folder_takes(dcf_drive* d, dcf_root* r, dcf_root* const* group, int32_t dir) {
  const DCF_CONFIG& cfg = G_dcf.cfg;
  // A full folder is passed over before any attempt to create it.
  if (objects_in(group, dir) >= cfg.max_file_num) return 0;
  const int32_t rc = dcfu_create_obj_dir(d, r, dcf_make_obj_id(static_cast<uint32_t>(dir), 0));
  // These two results end the whole search, while any other negative one only rules out this
  // folder.
  if (rc == -2 || rc == -3) {
    printk("dmf_dcf_create_file:Could not create new dir");
    return -1;
  }
  if (rc < 0) return 0;
  // The folder exists under a foreign suffix. It is skipped unless every suffix is allowed, and
  // with DCF_FL_RM_EMPTY its removal is also requested.
  if (!(cfg.flags & DCF_FL_ANY_SUFFIX) && wstrcasecmp(G_dcf.dir_suffix[dir - 100], r->suffix)) {
    if (cfg.flags & DCF_FL_RM_EMPTY) {
      char16_t path[DCF_PATH + 16] = {};
      folder_path(r, dir, path);
      // Cuts the closing separator, so the job gets the name of the folder itself.
      path[wstrlen(path) - 1] = 0;
      // Only an empty folder goes; the job copies the path.
      mw_async_cmd(MW_ASYNC_RMDIR, reinterpret_cast<uintptr_t>(path), r->root_type | 0x10000u);
    }
    return 0;
  }
  return 1;
}

// The folder search from `start`; the folder, -1 or -2.
int32_t search_folder(dcf_drive* d, dcf_root* r, dcf_root* const* group, int32_t start) {
  const DCF_CONFIG& cfg = G_dcf.cfg;
  bool restarted = false;
  for (int32_t dir = start;; ++dir) {
    // After 999 the search starts again once at min_dir_num, if the configuration allows it; the
    // loop's own increment makes up for the minus 1. From 998 it tries 998, 999, then min_dir_num
    // up to 999, and then gives up with -2.
    if (dir > 999) {
      if ((cfg.flags & DCF_FL_DIR_RESTART) && !restarted) {
        restarted = true;
        dir = cfg.min_dir_num - 1;
        continue;
      }
      G_dcf.status |= DCF_ST_NO_DIR;
      return -2;
    }
    const int32_t t = folder_takes(d, r, group, dir);
    if (t < 0) return -1;
    if (t > 0) return dir;
  }
}

bool taken_by_others(dcf_drive* d, dcf_root* const* group, const dcf_root* r, dcf_obj_id id) {
  // A combined root sees the objects of all classes in its own set. Otherwise the other roots are
  // asked, but only those whose search set is on the folder of the id.
  if (d->roots[3]) return false;
  for (int i = 0; group[i]; ++i)
    if (group[i] != r && group[i]->search && group[i]->search->dirnum == dcf_obj_dirnum(id) &&
        dcf_set_test(group[i]->search, id))
      return true;
  return false;
}

}  // namespace

// Picks the id without registering it, so the caller must hold the root's mutex until it has done
// so. Failures are -1 in general, -2 for no folder and -3 for no number. On the way a folder may
// be created and the search set reloaded.
int32_t dcf_choose_new_id(dcf_drive* d, dcf_root* r) {
  const DCF_CONFIG& cfg = G_dcf.cfg;
  dcf_root* group[5] = {};
  dcf_group_roots(d, r, group);
  const int32_t min_dir = std::max<int32_t>(cfg.min_dir_num, 100);
  dcf_obj_id b = r->last_id;
  auto f = static_cast<int32_t>(dcf_obj_dirnum(b));
  if (cfg.naming_mode == 3) {
    // Cyclic numbers in one folder: after max_file_num the numbers start again at 1.
    if (f < min_dir || f > 999) {
      f = dcf_dirset_last(dcf_root_dirset(r));
      if (f < min_dir) f = min_dir;
      f = search_folder(d, r, group, f);
      if (f < 0) return f;
    } else {
      const int32_t rc = dcfu_create_obj_dir(d, r, dcf_make_obj_id(static_cast<uint32_t>(f), 0));
      if (rc == -2 || rc == -3) {
        printk("dmf_dcf_create_file:Could not create new dir");
        return -1;
      }
    }
    if (f != static_cast<int32_t>(dcf_obj_dirnum(b)))
      b = dcf_make_obj_id(static_cast<uint32_t>(f), 0);
    // With max_file_num 500, number 499 is followed by 500 and 500 by 1. Whether the number is in
    // use is not asked here; create_file clears its old files.
    uint32_t n = dcf_obj_filenum(b) + 1;
    if (n > cfg.max_file_num) n = 1;
    if (r->search->dirnum != static_cast<uint32_t>(f)) dcf_load_dir(r, f, r->search);
    return static_cast<int32_t>(dcf_make_obj_id(static_cast<uint32_t>(f), n));
  }
  // The folder: the last object's when it takes one more, else the search.
  int32_t t = f >= min_dir && f <= 999 ? folder_takes(d, r, group, f) : 0;
  if (t < 0) return -1;
  if (t == 0) {
    f = search_folder(d, r, group, f < min_dir ? min_dir : f + 1);
    if (f < 0) return f;
    // Number 0 makes the search in the new folder begin at 1.
    b = dcf_make_obj_id(static_cast<uint32_t>(f), 0);
  }
  if (!r->search->bitmap) return -1;
  // The free-number search reads the search set, so that has to describe the chosen folder first.
  if (r->search->dirnum != static_cast<uint32_t>(f)) dcf_load_dir(r, f, r->search);
  // In mode 0 numbering ends for good once any root of the group holds its highest id, even if
  // lower numbers are free.
  if (cfg.naming_mode == 0) {
    for (int i = 0; group[i]; ++i)
      if (group[i]->largest_id >= group[i]->max_id) {
        G_dcf.status |= DCF_ST_NO_FILE;
        return -3;
      }
  }
  // Three file digits give 999 and four give 9999; five are still held to 9999.
  const uint32_t top = std::min<uint32_t>(9999, POW10[r->file_digits] - 1);
  // The first pass tries the chosen folder, the second the next one that takes objects. If both
  // yield nothing the result is -1.
  for (int guard = 0; guard < 2; ++guard) {
    int32_t n = static_cast<int32_t>(dcf_obj_filenum(b));
    for (;;) {
      // With the flag the next number is taken as it comes; without it, numbers already in the
      // search set are jumped over. Either way a number used by another class in the folder is
      // passed by.
      if (cfg.flags & DCF_FL_NO_FREE_SEARCH) n = n + 1;
      else n = dcf_set_next_free(r->search, n);
      if (n < 1 || static_cast<uint32_t>(n) > top) break;
      const dcf_obj_id id = dcf_make_obj_id(static_cast<uint32_t>(f), static_cast<uint32_t>(n));
      if (!taken_by_others(d, group, r, id)) return static_cast<int32_t>(id);
    }
    // No number above the last object's.
    if (cfg.naming_mode == 2) {
      const int32_t lowest = dcf_first_free_id(r->search);
      return lowest < 0 ? -1 : lowest;
    }
    if (b >= r->max_id && cfg.naming_mode == 0) {
      G_dcf.status |= DCF_ST_NO_FILE;
      return -3;
    }
    f = search_folder(d, r, group, f + 1);
    if (f < 0) return f;
    b = dcf_make_obj_id(static_cast<uint32_t>(f), 0);
    // The second pass needs the set of the new folder.
    dcf_load_dir(r, f, r->search);
  }
  return -1;
}

// ---- commands ----

namespace {

// The name of a further file of the last video object: a segment (two digits over the two
// characters before the file number) and/or the small file ("_" and the small-file suffix).
int32_t further_file(dcf_root* r, const char16_t* ext, char16_t* out, int32_t cap, uint32_t kind) {
  const dcf_dirset* s = dcf_root_dirset(r);
  const dcf_obj_id last = s ? s->last_video_id : 0;
  if (!last) return -1;
  char16_t path[DCF_PATH + 64] = {};
  dcfu_make_obj_fn(r, last, ext, DCF_PATH + 64, path, nullptr);
  if (!path[0]) return -1;
  if (kind == 1 || kind == 3) {
    // create_file leaves the count at 1, so the first segment asked for is 01 and the count
    // becomes 2. Kind 3 then wants the small file of that same segment and steps one back. A
    // segment of 0 leaves the object's name as it is.
    uint32_t seg = r->seg_count;
    if (kind == 1) ++r->seg_count;
    if (kind == 3) seg = seg ? seg - 1 : 0;
    if (seg > 99) return -1;
    char16_t* dot = wstrrchr(path, u'.');
    // The digits are written in place, so the name needs at least the file digits and two more
    // characters before the dot.
    if (!dot || dot - path < r->file_digits + 2) return -1;
    char16_t* tail = dot - r->file_digits - 2;
    if (seg > 0) {
      tail[0] = static_cast<char16_t>(u'0' + seg / 10);
      tail[1] = static_cast<char16_t>(u'0' + seg % 10);
    }
  }
  // The tail replaces everything from the dot on: with the default suffix, "ABCD0007.MOV" becomes
  // "ABCD0007_SMALL.MOV".
  if (kind == 2 || kind == 3) {
    char16_t* dot = wstrrchr(path, u'.');
    char16_t tail[16] = {};
    dcf_make_suffix_pattern(tail);
    wstrcat(tail, u".");
    wstrcat(tail, ext);
    *dot = 0;
    wstrcat(path, tail);
  }
  if (wstrlen(path) >= static_cast<size_t>(cap)) return -1;
  wstrcpy(out, path);
  return 0;
}

// Chooses and registers a new object, or names a further file of the last video. The words are
// class, extension, output buffer, its size and the kind. The output is emptied first and filled
// only on success.
int32_t create_file(const uintptr_t* a) {
  const auto vrtype = static_cast<uint32_t>(a[0]);
  const char16_t* ext = W(a[1]);
  auto* out = reinterpret_cast<char16_t*>(a[2]);
  const auto kind = static_cast<uint16_t>(a[4]);
  // The caller's size bounds the name when it gives one; a name that does not fit is not made.
  const int32_t cap = a[3] > 0 && a[3] < DCF_PATH ? static_cast<int32_t>(a[3]) : DCF_PATH;
  // Clears the reasons left by an earlier attempt, so a later status read tells about this one.
  G_dcf.status &= ~(DCF_ST_NO_DIR | DCF_ST_NO_FILE);
  if (out) out[0] = 0;
  if (!out || !ext || vrtype > 2) return -1;
  dcf_drive* d = dcf_active_drive();
  if (!d) return -1;
  dcf_root* cls = dcf_get_root(vrtype);
  if (!cls) return -1;
  // A combined root, where there is one, gives the numbers for all classes; otherwise the root of
  // the class does it alone and both pointers are the same.
  dcf_root* r = d->roots[3] ? d->roots[3] : cls;
  if (kind != 0) {
    if (kind > 3) {
      printk("Error create file type");
      return -1;
    }
    if (vrtype != DMF_VR_VIDEO) return -1;
    return further_file(r, ext, out, cap, kind);
  }
  // The background scan fills the sets and folder counts that decide the new number, so it has to
  // finish first.
  dcf_wait_idle();
  dcf_ring_settle(cls, cls != r ? r : nullptr);
  // From here on every way out has to release this lock.
  dcfu_mtx_lock(r->mutex);
  int32_t got = dcf_choose_new_id(d, r);
  if (got >= 0 && G_dcf.cfg.naming_mode == 3) {
    // Loop recording: the number's old files go first; a protected number is passed over, and
    // after the last number the folder starts again at 1, once.
    const uint32_t dir = dcf_obj_dirnum(static_cast<dcf_obj_id>(got));
    uint32_t n = dcf_obj_filenum(static_cast<dcf_obj_id>(got));
    // Bounds the loop so that each number is tried once: with a limit of 500 and all refused, the
    // 500th refusal ends it with -1.
    int32_t tries = G_dcf.cfg.max_file_num;
    while (got >= 0 && dcf_recycle_number(d, r, static_cast<dcf_obj_id>(got)) < 0) {
      n = n >= G_dcf.cfg.max_file_num ? 1 : n + 1;
      got = --tries > 0 ? static_cast<int32_t>(dcf_make_obj_id(dir, n)) : -1;
    }
    if (got < 0) G_dcf.status |= DCF_ST_NO_FILE;
  }
  if (got < 0) {
    dcfu_mtx_unlock(r->mutex);
    return got;
  }
  const auto id = static_cast<dcf_obj_id>(got);
  char16_t name[DCF_PATH] = {};
  dcfu_make_obj_fn(r, id, ext, cap, name, nullptr);
  if (!name[0]) {  // does not fit the caller's buffer: nothing is taken
    dcfu_mtx_unlock(r->mutex);
    return -1;
  }
  dcf_add_obj_to_sets(r, id, 0, 0, 3);
  if (cls != r) {
    // The class root must have the folder of the new id loaded before the object is added to it.
    if (cls->search && cls->search->dirnum != dcf_obj_dirnum(id))
      dcf_load_dir(cls, static_cast<int32_t>(dcf_obj_dirnum(id)), cls->search);
    dcf_add_obj_to_sets(cls, id, 0, 0, 3);
  }
  dcf_root* group[5] = {};
  dcf_group_roots(d, r, group);
  // All roots of the group share the last id, so classes do not reuse each other's numbers: after
  // photo 7 the next video continues from 7.
  for (int i = 0; group[i]; ++i) group[i]->last_id = id;
  r->cur_id = cls->cur_id = id;
  r->seg_count = cls->seg_count = 1;
  // further_file builds the names of segments and small files from this id.
  if (vrtype == DMF_VR_VIDEO && dcf_root_dirset(r)) dcf_root_dirset(r)->last_video_id = id;
  dcf_ring_push(&cls->ring, id);
  wstrcpy(out, name);
  dcfu_mtx_unlock(r->mutex);
  if (!dcf_date_sorting()) return 0;
  // The object exists whatever its day's file says: a full date table must not stop recording.
  if (dcf_date_created(cls, id) < 0) printk("Fail to insert_to_date_seg");
  return 0;
}

// Works on a copy and checks it first, so a refused configuration leaves the present one
// untouched.
int32_t set_config(const DCF_CONFIG* in) {
  if (!in) return -1;
  DCF_CONFIG c = *in;
  // The two flags are not kept together; removal of empty folders wins.
  if (c.flags & DCF_FL_RM_EMPTY) c.flags &= ~DCF_FL_2000;
  if (c.max_file_num > 9999) {
    printk("invalid max_file_num");
    return -1;
  }
  if (c.max_dir_num >= 1000) {
    printk("invalid max_dir_num");
    return -1;
  }
  // The folder tables are indexed by number minus 100, so a lower folder number would fall before
  // their start.
  if (c.min_dir_num < 100) {
    printk("invalid min_dir_num");
    return -1;
  }
  if (c.file_pfix_mode > 4) {
    printk("invalid file_pfix_mode");
    return -1;
  }
  // Every root in use is locked during the change, so a command that holds a root's lock does not
  // see its configuration change halfway.
  for (dcf_root& r : G_dcf.roots)
    if (r.in_use) dcfu_mtx_lock(r.mutex);
  G_dcf.cfg = c;
  for (dcf_root& r : G_dcf.roots)
    if (r.in_use) dcfu_mtx_unlock(r.mutex);
  // Runs after the locks are released, as the scan takes them itself. Its result does not change
  // the answer.
  if (dcf_active_drive()) dcf_rescan_active();
  return 0;
}

int32_t rescan(const char16_t* drive, bool background) {
  if (!drive) return -1;
  const uint16_t letter = upper(drive[0]);
  const int32_t saved = G_dcf.act_drive;
  for (int32_t i = 0; i < DCF_DRIVES; ++i) {
    if (G_dcf.letters[i] == letter) {
      // dcf_rescan_active works on act_drive, so the drive is switched before the call and put
      // back when the scan fails.
      G_dcf.act_drive = i;
      if (dcf_rescan_active(background) == 0) return 0;
      break;
    }
  }
  if (G_dcf.act_drive == saved) printk("error drive");
  G_dcf.act_drive = saved;
  return -1;
}

int32_t command(uint32_t cmd, uintptr_t arg) {
  const auto* a = reinterpret_cast<const uintptr_t*>(arg);
  switch (cmd) {
    case DMF_CREATE_FILE: return a ? create_file(a) : -1;
    // For the rescans the argument is itself the drive text, not a block of words.
    case DMF_RESCAN: return rescan(W(arg), true);
    case DMF_RESCAN_WAIT: return rescan(W(arg), false);
    case DMF_ID_TO_FN:
      return a ? dcfu_id_to_fn(static_cast<dcf_obj_id>(a[0]), reinterpret_cast<char16_t*>(a[1]),
                               static_cast<uint32_t>(a[2]))
               : -1;
    case MW_DMF_SET_CONFIG: return set_config(reinterpret_cast<const DCF_CONFIG*>(arg));
    case MW_DMF_GET_CONFIG:
      if (!arg) return -1;
      *reinterpret_cast<DCF_CONFIG*>(arg) = G_dcf.cfg;
      return 0;
    // The caller still sees the failure bit of the command before this one, because dcf_func
    // updates it after this read.
    case DMF_STATUS: return static_cast<int32_t>(G_dcf.status);
    default: {
      bool served = false;
      // Remaining words are offered to the date, object and browse handlers in turn. A handler
      // claims a word through served, and its result counts only then; a word that nobody claims
      // gives -1.
      const int32_t rd = dcf_date_command(cmd, arg, &served);
      if (served) return rd;
      const int32_t rc = dcf_obj_command(cmd, arg, &served);
      if (served) return rc;
      const int32_t rb = dcf_browse_command(cmd, arg, &served);
      return served ? rb : -1;
    }
  }
}

// The status bit 0x1 tells whether the last command failed. The layer names its files in UTF-16,
// so the calling task takes that mode while a command works, whatever mode its own files use.
int32_t dcf_func(uint32_t cmd, uintptr_t, uintptr_t arg) {
  const ffuc_scope wide(FFUC_ALWAYS);
  const int32_t rc = command(cmd, arg);
  if (rc < 0) G_dcf.status |= DCF_ST_FAILED;
  else G_dcf.status &= ~DCF_ST_FAILED;
  return rc;
}

}  // namespace

// Creation, initialisation and commands have real entries; the others answer 0 through dcf_zero.
const MW_MODULE_DESC dcf_desc{dcf_init, dcf_create, dcf_zero, dcf_zero,
                              dcf_zero, dcf_func,   nullptr};
