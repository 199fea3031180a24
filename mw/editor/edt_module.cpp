// The movie editor module: its descriptor, the edit contexts with their lists and marks, the light
// requests answered in the caller's task, the index check of the root's set-up, and the task
// "qova Movie Editor" that runs the edits one at a time and posts one event word for each.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "arch/dram.h"
#include "edt_priv.h"
#include "ff.h"
#include "ffuc.h"
#include "kernel.h"
#include "mqueue.h"
#include "mw/editor.h"
#include "mw/exif.h"
#include "mw/format.h"
#include "mw/index.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "printk.h"
#include "system.h"

using mw::editor::Context;
using mw::editor::Narrow;

namespace {

constexpr ID SYS_POOL = 1;
constexpr FLGPTN EDIT_DONE = 0x2;
// Clears bits 16 to 23 of a request word, so that a word compares equal to its command whatever
// that byte holds: 0xBB01000A and 0xBB00000A both give 0xBB00000A. Flags such as EDT_WAIT have to
// be tested on the word before this mask.
constexpr uint32_t TASK_WORD_MASK = ~uint32_t{0x00FF0000};
constexpr uint32_t INDEX_RECORD_SIZE = 0x4C8;
static_assert(INDEX_RECORD_SIZE == FMT_MOVIE_COPY_SIZE, "a record is one movie context copy");
constexpr uint32_t REC_MOVIE = 0x20001, REC_IMAGE = 0x20002;

// The module's state: one record, zeroed by init.
struct Editor {
  ID task;
  int queue;
  ID flag;
  uint8_t running;
  uint8_t max_contexts;
  uint8_t max_marks;
  uint8_t max_list;
  Context* contexts;
  void* contexts_block;
  edt_mark_info_t* marks;
  void* marks_block;
};
Editor ed;
FW_BSS(ed);
// The index back-end the root's set-up checks (AMP_editor_cmd 0xBB000018); kept apart from the
// record, which the editor's init clears.
int32_t check_index;
FW_BSS(check_index);
alignas(8) uint8_t task_stack[0x4000];
FW_BSS(task_stack);

uintptr_t U(const void* p) { return reinterpret_cast<uintptr_t>(p); }
const char* P(const char16_t* w) { return reinterpret_cast<const char*>(w); }

// Zeroed memory from the system pool, or null when the pool has none. `block` receives the handle
// that mw_mpl_rel takes, which is not the returned pointer, so the caller has to keep both. The
// zeroing is what makes new contexts and marks start as not in use.
void* pool_get(uint32_t size, void** block) {
  void* p = nullptr;
  if (mw_mpl_get(SYS_POOL, &p, block, size) != 0) return nullptr;
  std::memset(p, 0, size);
  return p;
}

// Turns a caller's number into a context. A number out of range gives null, and so does a failed
// create's -1, which is huge as an unsigned value; so does a call before the contexts exist. A
// slot that is free still gives a pointer, so callers test in_use themselves.
Context* context_of(uintptr_t n) {
  return ed.contexts && n < EDT_CONTEXTS ? &ed.contexts[n] : nullptr;
}

void qova_editor_task(VP_INT);

int32_t qova_editor_init() {
  std::memset(&ed, 0, sizeof ed);
  std::memset(task_stack, 0, sizeof task_stack);
  ed.max_contexts = EDT_CONTEXTS;
  ed.max_marks = EDT_MARKS;
  ed.max_list = EDT_LIST;
  const int q = acre_mqueue(64);
  if (q <= 0) {
    printk("QOVA editor init: allocating context failed");
    return -1;
  }
  ed.queue = q;
  ed.contexts = static_cast<Context*>(pool_get(sizeof(Context) * EDT_CONTEXTS, &ed.contexts_block));
  ed.marks =
      static_cast<edt_mark_info_t*>(pool_get(sizeof(edt_mark_info_t) * EDT_MARKS, &ed.marks_block));
  if (!ed.contexts || !ed.marks) {
    printk("QOVA editor init: allocating context failed");
    return -1;
  }
  const T_CFLG cflg{2, 0};
  const ER_ID flag = acre_flg(&cflg);
  if (flag <= 0) {
    printk("QOVA editor init: can't create event flag");
    return -1;
  }
  ed.flag = flag;
  // TA_ACT starts the task at creation, possibly before acre_tsk returns. The queue, the contexts
  // and the flag it works with therefore have to be in `ed` before this point.
  const T_CTSK ctsk{TA_HLNG | TA_ACT, 0, qova_editor_task, 80, sizeof task_stack, task_stack};
  const ER_ID task = acre_tsk(&ctsk);
  if (task <= 0) {
    printk("QOVA editor init: allocating context failed");
    return -1;
  }
  ed.task = task;
  set_tsk_name(task, "qova Movie Editor");
  return 0;
}

// Takes the first free slot and returns its index, which is the number later requests pass as
// their first argument. The file list is allocated before the slot is written, so a failed
// allocation leaves the slot free.
int32_t create(const fmt_ops_t* format, uintptr_t with_mark) {
  if (!ed.contexts) return -1;
  Context* c = nullptr;
  for (int i = 0; i < EDT_CONTEXTS && !c; ++i)
    if (!ed.contexts[i].in_use) c = &ed.contexts[i];
  if (!c) {
    printk("QOVA editor has too many instances");
    return -1;
  }
  void* block = nullptr;
  auto* list = static_cast<char16_t(*)[FMT_NAME_UNITS]>(
      pool_get(sizeof(char16_t) * FMT_NAME_UNITS * EDT_LIST, &block));
  if (!list) {
    printk("QOVA editor create: allocating context for edtlist failed");
    return -1;
  }
  const auto n = static_cast<uint8_t>(c - ed.contexts);
  std::memset(c, 0, sizeof *c);
  c->index = n;
  c->in_use = 1;
  c->list = list;
  c->list_block = block;
  c->format = format;
  // Zero would name a stream: movie_info() asks for a second stream for any id from 0 up, and -1
  // is what means none.
  c->second_id = -1;
  // When every mark is taken the context is still created, only without one; EDT_SET_MARK_INFO
  // then answers -1 on it.
  if (with_mark) {
    for (int i = 0; i < EDT_MARKS; ++i)
      if (!ed.marks[i].in_use) {
        ed.marks[i].in_use = 1;
        c->mark = &ed.marks[i];
        break;
      }
  }
  return n;
}

int32_t release(Context* c) {
  if (!c) return -1;
  if (c->mark) c->mark->in_use = 0;
  if (c->list_block) mw_mpl_rel(SYS_POOL, c->list_block);
  if (c->divide_block) mw_mpl_rel(SYS_POOL, c->divide_block);
  // Frees the slot by clearing in_use, and wipes the block handles with it, so the blocks have to
  // be given back first.
  std::memset(c, 0, sizeof *c);
  return 0;
}

// The extension of the first list entry, as the edits name new files.
int32_t edtmgr_set_format(const char16_t* name, char16_t* ext) {
  // An empty extension is a valid result: it stays so for an unknown format, and new_name() then
  // makes its files as "MP4". The function answers 0 in both cases.
  ext[0] = 0;
  const char16_t* dot = name;
  while (*dot && *dot != u'.') ++dot;
  if (*dot) ++dot;
  struct Known {
    const char16_t* text;
    const char* shown;
  };
  static constexpr Known known[] = {
      {u"MP4", "MP4"}, {u"MOV", "MOV"}, {u"m2ts", "m2ts"}, {u"MTS", "MTS"}, {u"AVI", "AVI"}};
  for (const Known& k : known) {
    const size_t len = std::char_traits<char16_t>::length(k.text);
    // Case counts, and only the length of the known text is compared: "mp4" is unknown, while
    // anything that starts with "MP4" is taken as MP4.
    if (std::char_traits<char16_t>::compare(dot, k.text, len) == 0) {
      std::copy(k.text, k.text + len + 1, ext);
      printk("edtmgr_set_format(): %s", k.shown);
      return 0;
    }
  }
  printk("edtmgr_set_format(): Unknown format: %s", Narrow(dot).s);
  return 0;
}

// Checks that the file exists, that the list has room and that the format accepts the file, in
// that order, and only then writes the entry. The first file answers 0, later ones the value of
// the format's probe.
int32_t add_edit_list(Context* c, const edt_add_t* a) {
  if (!a || !a->name) return -1;
  FF_STAT st{};
  if (ff_fstat(P(a->name), &st) < 0) {
    printk("edtmgr_add_edit_list: File %s doesn't exist! Skipping..", Narrow(a->name).s);
    return -1;
  }
  if (c->list_count >= EDT_LIST) {
    printk("edtmgr_add_edit_list: EDIT LIST FULL, ADD COMMAND IGNORED");
    mw_post_event(EDT_EV_LIST_FULL);
    return -1;
  }
  const int32_t probe =
      c->format && c->format->func ? c->format->func(0, FMT_FN_PROBE, U(a->name)) : -1;
  // A file the format refuses empties the whole list, not just its own place, so the caller has to
  // start the list again. A missing file or a full list leaves the entries as they were. A context
  // without a format refuses every file.
  if (probe < 0) {
    c->list_count = 0;
    printk("edtmgr_add_edit_list: Cannot support this format on this editor");
    mw_post_event(EDT_EV_CANNOT_EDIT);
    return -1;
  }
  char16_t* entry = c->list[c->list_count];
  size_t i = 0;
  // Copies at most FMT_NAME_UNITS - 1 units and zeroes the rest, so the entry is always terminated
  // and nothing of a longer name from an earlier list stays behind it.
  for (; i + 1 < FMT_NAME_UNITS && a->name[i]; ++i) entry[i] = a->name[i];
  std::fill(entry + i, entry + FMT_NAME_UNITS, u'\0');
  // The stream ids belong to the context, not to the entry: those of the file added last are used
  // for every file in the list.
  c->stream_id = a->stream_id;
  c->second_id = a->second_id;
  if (c->list_count == 0) edtmgr_set_format(entry, c->ext);
  ++c->list_count;
  return c->list_count == 1 ? 0 : probe;
}

// The buffer is allocated at the first name and reused until the context is released. A null name
// changes nothing; an empty one makes a divide ask the media-file layer for a new name. The name
// outlives an edit and serves later divides until it is set again.
int32_t set_divide_name(Context* c, const char16_t* name) {
  if (!name) return 0;
  if (!c->divide_name) {
    c->divide_name =
        static_cast<char16_t*>(pool_get(sizeof(char16_t) * FMT_NAME_UNITS, &c->divide_block));
    if (!c->divide_name) {
      printk("edtmgr_set_divide_name: allocating context for edtlist failed");
      return -1;
    }
  }
  size_t i = 0;
  for (; i + 1 < FMT_NAME_UNITS && name[i]; ++i) c->divide_name[i] = name[i];
  std::fill(c->divide_name + i, c->divide_name + FMT_NAME_UNITS, u'\0');
  return 0;
}

// Marks in milliseconds kept in 1/90000 s; the product is taken in 64 bits (a 32-bit product
// wraps above 13 hours).
uint64_t ms_to_90k(uintptr_t ms) { return static_cast<uint64_t>(static_cast<uint32_t>(ms)) * 90; }

bool task_word(uint32_t w) {
  // Tests a range of values, so a new command whose value falls between the two ends goes to the
  // task's queue and needs a case in qova_editor_task_cmd().
  const uint32_t c = w & TASK_WORD_MASK;
  return (c >= EDT_DIVIDE_TO_NEW && c <= EDT_PARTIAL_DELETE_TO_NEW) || c == EDT_FORMAT_PROCESS;
}

// The first argument is the format's operations for EDT_CREATE and a context number for the other
// requests, which is why create is answered before the number is checked. Edits are queued for the
// task; the rest is done here, in the caller's task.
int32_t qova_editor_func(uintptr_t a1, uint32_t word, uintptr_t param) {
  if (word == EDT_CREATE) return create(reinterpret_cast<const fmt_ops_t*>(a1), param);
  Context* c = context_of(a1);
  if (task_word(word)) {
    if (!c || !c->in_use) {
      printk("qova_editor_func: the context is not in use");
      return -1;
    }
    // The message carries 32-bit words, so `param` of an edit can be a number but not a pointer.
    // The 0 returned below means that the edit was queued; its result comes only as the event the
    // task posts, also for a caller that waits.
    if (snd_mqueue(ed.queue, word, static_cast<uint32_t>(a1), static_cast<uint32_t>(param)) != 0)
      return -1;
    if (word & EDT_WAIT) {
      FLGPTN ptn = 0;
      wai_flg(ed.flag, EDIT_DONE, TWF_ORW, &ptn);
      // clr_flg() takes the bits to keep, hence the complement. Without the clear the next waiting
      // request would return at once.
      clr_flg(ed.flag, ~EDIT_DONE);
    }
    return 0;
  }
  switch (word) {
    // Answered before the context check, so these succeed with any context number.
    case 0xBB000004:
    case 0xBB000005:
    case 0xBB000006: return 0;
    default: break;
  }
  if (!c || !c->in_use) {
    printk("qova_editor_func: the context is not in use");
    return -1;
  }
  switch (word) {
    case EDT_RELEASE: return release(c);
    case EDT_SET_MARK_A: c->mark_a = ms_to_90k(param); return 0;
    case EDT_SET_MARK_B: c->mark_b = ms_to_90k(param); return 0;
    case EDT_ADD_LIST: return add_edit_list(c, reinterpret_cast<const edt_add_t*>(param));
    case EDT_CLEAN_LIST:
      printk("qova_editor_func: EDIT LIST CLEANED");
      c->list_count = 0;
      return 0;
    case EDT_FORMAT_INFO:
      return c->format && c->format->process ? c->format->process(nullptr, 0x17, c->index, 0) : -1;
    case EDT_SET_MARK_INFO:
      // Set only when the context was created with a mark and one was free.
      if (!c->mark) {
        printk("qova_editor_func: the context of mark info is NULL");
        return -1;
      }
      // A null parameter leaves the mark information as it is and still answers 0.
      if (param) {
        const auto* m = reinterpret_cast<const edt_mark_info_t*>(param);
        c->mark->byte = m->byte;
        c->mark->half = m->half;
        std::copy(m->word, m->word + 3, c->mark->word);
      }
      return 0;
    case EDT_CHECK_MERGE:
      // Too few files answer with the same -5 as differing video. The index logged is that of the
      // last entry: 0 for one file, -1 for an empty list.
      if (c->list_count < 2) {
        printk("edtmgr_check_merging_files():: Edit list index = %d",
               static_cast<int>(c->list_count) - 1);
        return -5;
      }
      // Compares only the first two entries; a merge checks each further file against the first
      // when it comes to it.
      return mw::editor::edtmgr_check_merge_files(c->list[0], c->list[1], c->stream_id,
                                                  c->second_id, "edtmgr_check_merge__files()");
    case EDT_SET_INDEX: c->index_id = static_cast<uint8_t>(param); return 0;
    case EDT_SET_DIVIDE_NAME: return set_divide_name(c, reinterpret_cast<const char16_t*>(param));
    default: printk("qova_editor_func: unknown command %X", word); return -1;
  }
}

// ---- the task ----

// The marks of an edit in the movie's time scale, converted into copies: the context keeps its
// marks in 1/90000 s, so a second edit without new marks converts the same values again.
bool convert_marks(const Context& c, uint64_t& a, uint64_t& b) {
  auto* m = new (std::nothrow) fmt_media_context_t{};
  if (!m) return false;
  // Needs a list with at least one entry, which qova_editor_task_cmd() checks before the call.
  const bool ok = mw::editor::movie_info(c.list[c.list_count - 1], c.stream_id, c.second_id, m) &&
                  m->movie.time_scale != 0;
  if (ok) {
    // Multiplies before dividing to keep the fraction of a second. A mark at 1001 ms is kept as
    // 90090; with a time scale of 30000 it becomes 90090 * 30000 / 90000 = 30030, where dividing
    // first would give 30000.
    a = c.mark_a * m->movie.time_scale / 90000;
    b = c.mark_b * m->movie.time_scale / 90000;
  } else {
    printk_lvl(14, 0, 0, "%s:%u", "../../../src/mw/editor/dcf_fedit",
               static_cast<unsigned>(__LINE__));
  }
  delete m;
  return ok;
}

// The EXIF editor works on a request naming the file, read by its DRAM address: the first
// listed photo, with the context's stream implementation.
int32_t exif_process(const Context& c, uint32_t value) {
  if (c.list_count == 0) return -1;
  void* aligned = nullptr;
  void* raw = nullptr;
  if (mw_mpl_get(mw_get_mpl_id(2), &aligned, &raw, sizeof(fmt_exif_edit_req_t)) < 0 || !aligned)
    return -1;
  auto* req = static_cast<fmt_exif_edit_req_t*>(aligned);
  *req = fmt_exif_edit_req_t{};
  std::copy_n(c.list[0], FMT_NAME_UNITS, req->name);
  req->stream_id = c.stream_id;
  const int32_t rc = fmt_exifedit.process(nullptr, FMT_EXIF_SET_ORIENTATION, dram_phys(req), value);
  // The pool takes back the raw block, not the aligned pointer the request was built at.
  mw_mpl_rel(mw_get_mpl_id(2), raw);
  return rc;
}

// Runs one edit and returns the code that edt_event_of() turns into an event. The format's open
// and close, where it has them, bracket the edit on success and on failure alike, so a new early
// return belongs before the open.
int32_t qova_editor_task_cmd(uint32_t word, Context& c, uint32_t param) {
  using namespace mw::editor;
  const fmt_ops_t* f = c.format;
  switch (word) {
    case EDT_DIVIDE:
    case EDT_CROP:
    case EDT_PARTIAL_DELETE: {
      uint64_t a = 0, b = 0;
      if (c.list_count == 0) {
        printk("%s(): Edit list empty", word == EDT_DIVIDE ? "edt_dcf_divide" : "edt_dcf_crop");
        return -1;
      }
      // Marks that cannot be converted, because the file is unreadable, has no video frames or has
      // a time scale of 0, are reported as bad marks.
      if (!convert_marks(c, a, b)) return -3;
      if (f && f->open) f->open(nullptr);
      int32_t rc = 0;
      // The low byte of the parameter is the divide's mode: 0 makes two recordings, 1 keeps the
      // part after the mark, 2 the part before it. Only mode 0 uses the divide name.
      if (word == EDT_DIVIDE) rc = edt_dcf_divide(c, c.list[0], c.divide_name, param & 0xFF, a);
      else if (word == EDT_CROP) rc = edt_dcf_crop(c, a, b);
      else rc = edtmgr_iso_partial_delete(c, a, b);
      if (f && f->close) f->close(nullptr);
      return rc;
    }
    case EDT_MERGE: {
      if (f && f->open) f->open(nullptr);
      const int32_t rc = edt_dcf_merge(c);
      if (f && f->close) f->close(nullptr);
      return rc;
    }
    case EDT_RECOVER:
    case EDT_RECOVER_REMOVE: {
      if (f && f->open) f->open(nullptr);
      // 0x15 repairs the first listed file and lists it again; 0x16 deletes it.
      const int32_t rc = edt_dcf_recover(word == EDT_RECOVER ? 0x15 : 0x16, c);
      if (f && f->close) f->close(nullptr);
      return rc;
    }
    case EDT_FORMAT_PROCESS:
      // The EXIF editor is known by the address of its operations. Its process call takes a
      // request in DRAM, where other formats get the context number.
      if (f == &fmt_exifedit) return exif_process(c, param);
      return f && f->process ? f->process(nullptr, 0x18, c.index, param) : -1;
    case EDT_DIVIDE_TO_NEW:
      printk("qova_editor_task: MW_EDITOR_DIVIDE_TO_TWO_NEW_FILES has not been implemented");
      return -1;
    case EDT_CROP_TO_NEW:
      printk("qova_editor_task: MW_EDITOR_CROP_TO_NEW_FILE has not been implemented");
      return -1;
    case EDT_MERGE_TO_NEW:
      printk("qova_editor_task: MW_EDITOR_MERGE_TO_NEW_FILE has not been implemented");
      return -1;
    case EDT_PARTIAL_DELETE_TO_NEW:
      printk("qova_editor_task: MW_EDITOR_PARTIAL_DELETE_TO_NEW_FILE has not been implemented");
      return -1;
    default: printk("qova_editor_task: unknown command %X", word); return -1;
  }
}

void qova_editor_task(VP_INT) {
  // Set once for the life of this task, which never returns; calling tasks take the mode only
  // while a request runs, in func_op().
  ffuc_set(FFUC_ALWAYS);
  printk("qova_editor_task is ready");
  ed.running = 1;
  for (;;) {
    uint32_t word = 0, n = 0, param = 0;
    if (rcv_mqueue(ed.queue, &word, &n, &param) != 0) {
      // The delay keeps a queue that goes on failing from turning this loop into a busy one.
      dly_tsk(10);
      continue;
    }
    Context* c = context_of(n);
    int32_t rc = -1;
    // The context was in use when the request was queued but may have been released since, so it
    // is checked again; the request then ends as failed.
    if (c && c->in_use) {
      rc = qova_editor_task_cmd(word & TASK_WORD_MASK, *c, param);
      // The list is used up by each edit, failed ones included, and has to be filled again for the
      // next. Marks and divide name stay.
      c->list_count = 0;
    }
    // The event is posted before the flag is set, so it is already out when a waiting caller goes
    // on.
    mw_post_event(edt_event_of(rc));
    if (word & EDT_WAIT) set_flg(ed.flag, EDIT_DONE);
  }
}

int32_t zero_op(uintptr_t, uintptr_t) { return 0; }
// Create and release touch no file, so these two do without the name mode that func_op() takes.
int32_t create_op(uintptr_t a1, uintptr_t a2) { return qova_editor_func(a1, EDT_CREATE, a2); }
int32_t release_op(uintptr_t a1, uintptr_t a2) { return qova_editor_func(a1, EDT_RELEASE, a2); }
// The manager names its files in UTF-16 (the edit lists, the checks of their files), so the
// calling task takes that mode while a request works, whatever its own files use.
int32_t func_op(uint32_t word, uintptr_t a1, uintptr_t a2) {
  const ffuc_scope wide(FFUC_ALWAYS);
  return qova_editor_func(a1, word, a2);
}

// ---- the index check ----

// The newest record of the chosen index back-end names a file on the card: 0; a record of
// another kind: -1; a failing open or read: every region removed, and the failure.
int32_t index_check() {
  const INDEX_DESC* d = nullptr;
  if (AMP_index_cmd(IDX_CMD_GET_DESC, static_cast<uintptr_t>(check_index), U(&d)) < 0 || !d)
    return -1;
  INDEX_CONTEXT* ictx = nullptr;
  void *buf = nullptr, *raw = nullptr;
  int32_t rc = -1;
  // Without a context the check is skipped and the result stays -1, but the descriptor still has
  // to be put back at the end.
  if (AMP_index_cmd(IDX_CMD_TAKE_CTX, 0, U(&ictx)) < 0 || !ictx) ictx = nullptr;
  if (ictx && d->func) d->func(IDX_CMD_KEEP, 0, 0);
  if (ictx && get_mpl_align_buf(&buf, &raw, INDEX_RECORD_SIZE, 32, mw_get_mpl_id(2)) == 0) {
    // Each turn opens a record; one whose file is gone from the card is closed and the search goes
    // on. The bound ends the search after 64 such records, with -1.
    for (int guard = 0; guard < 64; ++guard) {
      int32_t got = d->open(ictx, nullptr, -1);
      if (got >= 0) got = d->read(ictx, 0, INDEX_RECORD_SIZE, buf);
      if (got < 0) {
        AMP_index_cmd(IDX_CMD_REMOVE_ALL, 0, 0);
        rc = got;
        break;
      }
      // The record is the muxer's copy of the movie's context, written in its own little-endian
      // layout: read through that layout, never as the context in memory.
      static fmt_media_context_t movie;
      const auto copy = std::span<const uint8_t, FMT_MOVIE_COPY_SIZE>(
          static_cast<const uint8_t*>(buf), FMT_MOVIE_COPY_SIZE);
      if (fmt_movie_copy_read(&movie, copy) == 0 &&
          (movie.head.type == REC_MOVIE || movie.head.type == REC_IMAGE)) {
        FF_STAT st{};
        if (ff_fstat(P(movie.head.name), &st) == 0) {
          // The index stays on the card for the recovery, its file closed and kept for the
          // reopen that takes the movie up.
          uint32_t number = 0;
          if (d->get_param && d->get_param(ictx, IDX_PARAM_RECORD, &number) == 0 && d->func)
            d->func(IDX_CMD_KEEP, number, 0);
          rc = 0;
          break;
        }
        d->close(ictx);
        continue;
      }
      d->close(ictx);
      rc = -1;
      break;
    }
    rel_mpl_align_buf(raw, mw_get_mpl_id(2));
  }
  // Given back in the reverse order of taking: the buffer, the context, then the descriptor.
  if (ictx) AMP_index_cmd(IDX_CMD_RELEASE_CTX, 0, U(ictx));
  AMP_index_cmd(IDX_CMD_PUT_DESC, U(&d), 0);
  return rc;
}

}  // namespace

// Filled by position, so the entries have to keep the order of the fields in MW_MODULE_DESC.
const MW_MODULE_DESC qova_editor_desc{qova_editor_init, create_op, release_op, zero_op,
                                      zero_op,          func_op,   zero_op};

uint32_t edt_event_of(int32_t result) {
  switch (result) {
    case -1: return EDT_EV_FAILED;
    case -2: return EDT_EV_NO_SPACE;
    case -3: return EDT_EV_BAD_MARKS;
    case -5: return EDT_EV_VIDEO_DIFFERS;
    case -6: return EDT_EV_AUDIO_DIFFERS;
    // Every value without a case reports the edit as done, so a new failure code needs its own
    // case here.
    default: return EDT_EV_DONE;
  }
}

// Any command other than EDT_SET_CHECK_INDEX runs the check, on the back-end set last; `value` is
// then ignored.
int32_t edt_index_cmd(uint32_t cmd, uintptr_t value) {
  if (cmd == EDT_SET_CHECK_INDEX) {
    check_index = static_cast<int32_t>(value);
    return 0;
  }
  const ffuc_scope wide(FFUC_ALWAYS);
  return index_check();
}
