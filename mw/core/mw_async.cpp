// The file-job manager: callers post jobs through mw_async_cmd; the task "Async Operation
// Manager" runs them one after the other and posts the outcome to the application. Jobs with
// paths take one of 400 slots, two UTF-16 paths each, from posting until the job ends.
#include "mw/async.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "ff.h"
#include "ffuc.h"
#include "kernel.h"
#include "mqueue.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "printk.h"
#include "scm.h"
#include "system.h"

namespace {

constexpr PRI TASK_PRI = 82;
constexpr int QUEUE_MSGS = 128;
// Zero-based drive numbers, R being 17 and U 20, in the form job_format receives.
constexpr int DRIVE_R = 'R' - 'A', DRIVE_U = 'U' - 'A';
constexpr int32_t CARD_KIND_FIXED_FORMAT = 5;
constexpr int OPTION_CHARS = 31;
constexpr uint32_t DMF_HANDLE = 0xBC000004, DMF_REFRESH = 0xBC00005E;
constexpr uint32_t FILE_UNITS = 128;

// The texts of one job. Their meaning depends on the command: a format job, for one, keeps its
// options in path2.
struct Slot {
  char16_t path1[MW_ASYNC_PATH_UNITS];
  char16_t path2[MW_ASYNC_PATH_UNITS];
};

// Shared by the posting tasks and the manager task. The mutex covers taking and freeing slots; the
// manager reads the paths without it, because a taken slot belongs to its job until free_slot.
struct AsyncState {
  int16_t mtx;
  int16_t queue;
  int16_t task;
  std::array<Slot, MW_ASYNC_SLOTS> slots;
  // A slot is taken from posting until its job ends, whatever its paths hold.
  std::array<uint8_t, MW_ASYNC_SLOTS> taken;
  // While this is null, DEL_EACH and DEL_ALL jobs post failure and RMDIR leaves out its del_dir
  // call.
  const mw_dmf_ops* dmf;
  int32_t (*image_hook)();
  alignas(8) uint8_t stack[0x3000];
};
AsyncState as;
FW_BSS(as);

void post(bool ok) { mw_post_event(ok ? MW_ASYNC_EV_DONE : MW_ASYNC_EV_FAIL); }

// Results of 0 and -1 post done and failed; others post nothing.
void post_result(int32_t rc) {
  if (rc == 0) post(true);
  else if (rc == -1) post(false);
}

// Only the pointer type changes for the ff_ calls; the text behind it is still UTF-16.
const char* W(const char16_t* s) { return reinterpret_cast<const char*>(s); }

// Copies at most MW_ASYNC_PATH_UNITS - 1 units, cutting longer paths, and then terminates. A null
// source gives an empty path.
void copy_path(char16_t* to, const char16_t* from) {
  size_t n = 0;
  while (from && n + 1 < MW_ASYNC_PATH_UNITS && from[n]) ++n;
  if (n) std::memcpy(to, from, n * sizeof(char16_t));
  to[n] = 0;
}

// The scan stops at the first difference or at the end of a, so "ab" against "abc" ends up
// comparing 0 with 'c' and gives false.
bool same_path(const char16_t* a, const char16_t* b) {
  size_t i = 0;
  while (a[i] && a[i] == b[i]) ++i;
  return a[i] == b[i];
}

// The first free slot, taken with its paths, under the mutex: two tasks posting at once never
// share one. -1 when all are taken.
int take_slot(const char16_t* p1, const char16_t* p2) {
  // The id is 0 until mw_async_init has stored it, so posting before that fails here.
  if (as.mtx <= 0 || loc_mtx(as.mtx) != E_OK) return -1;
  int slot = -1;
  for (int i = 0; i < MW_ASYNC_SLOTS; ++i) {
    if (as.taken[i]) continue;
    as.taken[i] = 1;
    copy_path(as.slots[i].path1, p1);
    copy_path(as.slots[i].path2, p2);
    slot = i;
    break;
  }
  unl_mtx(as.mtx);
  return slot;
}

// Paths and flag are cleared under the same mutex that take_slot holds while it searches. Numbers
// out of range are ignored.
void free_slot(uint32_t slot) {
  if (slot >= MW_ASYNC_SLOTS) return;
  loc_mtx(as.mtx);
  as.slots[slot] = Slot{};
  as.taken[slot] = 0;
  unl_mtx(as.mtx);
}

// A number past the end is clamped to the last slot, which keeps the reference inside the array.
Slot& slot_of(uint32_t slot) { return as.slots[std::min<uint32_t>(slot, MW_ASYNC_SLOTS - 1)]; }

// ---- jobs ----

void job_format(uint32_t drive, uint32_t slot) {
  SCM_CARD_INFO info{};
  if (scardmgr_get_status(static_cast<int>(drive), &info) < 0) return;
  if (!info.present || info.write_protect) return post(false);
  printk("mw_async_format() start formating");
  // Drives R and U are not formatted and end the job without an event.
  if (drive == DRIVE_R || drive == DRIVE_U) return;
  char opts[OPTION_CHARS + 1] = {};
  if (info.type == CARD_KIND_FIXED_FORMAT) {
    std::strcpy(opts, "FAT32,spc=64");
  } else {
    // The options are narrowed to char one by one. At most 31 are copied, and opts starts zeroed,
    // so the terminator is in place.
    const char16_t* src = slot_of(slot).path2;
    for (int i = 0; i < OPTION_CHARS && src[i]; ++i) opts[i] = static_cast<char>(src[i]);
  }
  post(ff_format(static_cast<char>('A' + drive), opts) >= 0);
}

// Removes segments 1 to count - 1 of a split recording.
void remove_segments(const mw_dmf_ops& d, uint32_t kind, const char16_t* file) {
  const int32_t segs = d.get_segment_num(kind, file);
  char16_t seg[64];
  // With segs at 3, parts 1 and 2 are removed; the callers remove the file itself once del_obj has
  // succeeded.
  for (int32_t n = 1; n < segs; ++n)
    if (d.get_split_file(kind, file, seg, 64, static_cast<uint32_t>(n)) >= 0) ff_remove(W(seg));
}

// Deletes the files of one kind one at a time, with an event for each attempt. The count is read
// once and bounds both loops, as the list shrinks on the way. Mode 0 walks from name to name and
// keeps files whose own mode is 1; other modes work on whatever file is current.
void job_delete_each(uint32_t kind, uint32_t mode) {
  const mw_dmf_ops* d = as.dmf;
  if (!d) return post(false);
  const int32_t n = d->get_total_fnum(kind);
  // An empty kind ends without an event here, whereas job_delete_all posts done for it.
  if (n <= 0) {
    if (n < 0) post(false);
    return;
  }
  char16_t file[FILE_UNITS], next[FILE_UNITS];
  if (mode == 0) {
    d->get_cur_file(kind, file, FILE_UNITS);
    for (int32_t left = n; left > 0; --left) {
      uint32_t fmode = 0;
      d->get_file_mode(kind, file, &fmode);
      // The next name is fetched before the deletion, while the current file is still there to
      // step from.
      next[0] = 0;
      d->get_next_file(kind, next, FILE_UNITS);
      if (fmode != 1) {
        remove_segments(*d, kind, file);
        if (d->del_obj(kind, file, static_cast<uint32_t>(left), 1) == 0) {
          ff_remove(W(file));
          post(true);
        } else {
          post(false);
        }
      }
      // The walk goes on from the saved name whether the file was deleted, kept or refused.
      copy_path(file, next);
      d->set_cur_file(kind, file);
    }
    return;
  }
  // After a success the loop asks for the current file again, relying on the deletion to have
  // moved it on; only a failure steps forward by hand. Three files with the second refused post
  // done, failed, done.
  for (int32_t left = n; left > 0; --left) {
    d->get_cur_file(kind, file, FILE_UNITS);
    remove_segments(*d, kind, file);
    if (d->del_obj(kind, file, static_cast<uint32_t>(left), 0) == 0) {
      ff_remove(W(file));
      post(true);
    } else {
      post(false);
      d->get_next_file(kind, next, FILE_UNITS);
      d->set_cur_file(kind, next);
    }
  }
}

void job_delete_all(uint32_t kind, uint32_t mode) {
  const mw_dmf_ops* d = as.dmf;
  if (!d) return post(false);
  const int32_t n = d->get_total_fnum(kind);
  if (n == 0) return post(true);
  if (n < 0) return post(false);
  char16_t first[FILE_UNITS] = {};
  // The name has to be read before anything is deleted, because its first letter supplies the
  // drive for the commands that follow.
  if (d->get_first_file(kind, first, FILE_UNITS) < 0 || !first[0]) return post(false);
  if (kind == 3) d->prepare_kind(kind);
  int32_t rc = d->del_all_object(kind, mode == 0 ? 0x21020 : 0x2007F);
  if (rc >= 0) {
    // A first file on drive C gives the root "C:\" here.
    char16_t drive[4] = {first[0], u':', u'\\', 0};
    const int32_t h = AMP_dmf_cmd(DMF_HANDLE, reinterpret_cast<uintptr_t>(drive), kind);
    rc = AMP_dmf_cmd(DMF_REFRESH, static_cast<uintptr_t>(h), reinterpret_cast<uintptr_t>(drive));
  }
  post(rc != -1);
}

// Runs one job on the manager task. Cases that break give back the slot numbered in p1, so those
// that carry it elsewhere first move it there; cases without a slot return instead. A new command
// must follow one of the two ways.
void run(uint32_t word, uint32_t p1, uint32_t p2) {
  const mw_dmf_ops* d = as.dmf;
  switch (word) {
    case MW_ASYNC_COPY: {
      printk("mw_async_copy - start");
      const int rc = ff_copy(W(slot_of(p1).path1), W(slot_of(p1).path2));
      printk("mw_async_copy - finish");
      post_result(rc);
      break;
    }
    case MW_ASYNC_MOVE: {
      printk("move-start");
      const Slot& s = slot_of(p1);
      // Moving a path onto itself does nothing and posts nothing. Negative results are folded into
      // -1, since post_result stays silent on other values.
      if (!same_path(s.path1, s.path2)) post_result(ff_move(W(s.path1), W(s.path2)) < 0 ? -1 : 0);
      printk("move-finish");
      break;
    }
    case MW_ASYNC_REMOVE: {
      // A nonzero p2 asks for failures only: a successful removal then posts no event.
      const int rc = ff_remove(W(slot_of(p1).path1));
      if (rc < 0) post(false);
      else if (p2 == 0) post(true);
      break;
    }
    case MW_ASYNC_DEL_EACH: job_delete_each(p1, p2); return;
    case MW_ASYNC_DEL_ALL: job_delete_all(p1, p2); return;
    case MW_ASYNC_FORMAT:
      job_format(p1, p2);
      // The slot travels in p2, as p1 holds the drive.
      p1 = p2;
      break;
    case MW_ASYNC_DPOF_SET: {
      // Undoes the packing of mw_async_cmd, with a in the low 8 bits and the slot above. Slot 3
      // with a at 5 arrives as 773, and 773 >> 8 is 3 while 773 & 0xFF is 5.
      const uint32_t slot = p1 >> 8;
      mw_async_rec rec{};
      copy_path(rec.path, slot_of(slot).path1);
      rec.a = p1 & 0xFF;
      rec.b = p2 & 0xF;
      rec.c = p2 >> 4;
      post_result(AMP_dpof_cmd(0xBE000009, reinterpret_cast<uintptr_t>(&rec), 0));
      p1 = slot;
      break;
    }
    case MW_ASYNC_DPOF_VALUE:
      post_result(AMP_dpof_cmd(0xBE000008, reinterpret_cast<uintptr_t>(slot_of(p1).path1), p2));
      break;
    case MW_ASYNC_FILE_MODE: {
      // The slot starts at bit 4 here, so kind 2 in slot 3 arrives as 50.
      const uint32_t kind = p1 & 0xF, slot = p1 >> 4;
      const char16_t* path = slot_of(slot).path1;
      if (kind < 4)
        post_result(d && d->set_file_mode ? d->set_file_mode(kind, path, p2 & 0xF) : -1);
      else post_result(AMP_playlist_cmd(0xBD00002A, reinterpret_cast<uintptr_t>(path), p2 & 0xF));
      p1 = slot;
      break;
    }
    case MW_ASYNC_PLAYLIST_PAIR:
      // Only a result of -1 is reported; success posts nothing.
      if (AMP_playlist_cmd(0xBD00002B, reinterpret_cast<uintptr_t>(slot_of(p1).path1),
                           reinterpret_cast<uintptr_t>(slot_of(p1).path2)) == -1)
        post(false);
      break;
    case MW_ASYNC_DBOS_19:
      post_result(AMP_dbos_cmd(0xBF000019, reinterpret_cast<uintptr_t>(slot_of(p1).path1), 0));
      break;
    case MW_ASYNC_DBOS_18: post_result(AMP_dbos_cmd(0xBF000018, 0, 0)); return;
    case MW_ASYNC_DBOS_17:
      post_result(AMP_dbos_cmd(0xBF000017, reinterpret_cast<uintptr_t>(slot_of(p1).path1), 0));
      break;
    case MW_ASYNC_FIRMWARE:
      // The update posts its own outcome.
      mw_firmware_update(p1, slot_of(p2).path1);
      p1 = p2;
      break;
    case MW_ASYNC_IMAGE_HOOK: {
      // The drives are synced before the hook runs, and the outcome is posted only after the delay
      // that follows it.
      mw_sync_all_drives();
      const int32_t rc = as.image_hook ? as.image_hook() : img_hook_nop0();
      dly_tsk(100);
      post_result(rc);
      return;
    }
    case MW_ASYNC_RMDIR: {
      const char16_t* path = slot_of(p1).path1;
      if (ff_rmdir(W(path)) >= 0) {
        // p2 carries two fields: the low 16 bits go to del_dir, and a nonzero upper half
        // suppresses the done event. 0x10002 passes 2 and posts nothing.
        if (d && d->del_dir) d->del_dir(p2 & 0xFFFF, path);
        if ((p2 >> 16) == 0) post(true);
      }
      break;
    }
    // A missing table or entry counts as a failure, like a negative result.
    case MW_ASYNC_DATE_SEG: post(d && d->del_date_seg && d->del_date_seg(p1, p2) >= 0); return;
    case MW_ASYNC_REMOVE_PATTERN: {
      uint32_t count = 0;
      const Slot& s = slot_of(p1);
      post(ff_remove_pattern(W(s.path1), W(s.path2), p2, &count) != -1);
      break;
    }
    // An unknown word does not tell where a slot would be, so none is freed.
    default: printk("invalid command: 0x%x", word); return;
  }
  free_slot(p1);
}

void manager_task(VP_INT) {
  for (;;) {
    uint32_t word = 0, p1 = 0, p2 = 0;
    if (rcv_mqueue(as.queue, &word, &p1, &p2) != 0) {
      // The pause keeps a failing receive from turning this endless loop into a busy one.
      dly_tsk(10);
      continue;
    }
    run(word, p1, p2);
  }
}

int32_t send(uint32_t word, uint32_t p1, uint32_t p2) {
  return snd_mqueue(as.queue, word, p1, p2) == 0 ? 0 : -1;
}

// Posts a job that takes a slot; the slot is given back when the queue refuses the message.
int32_t send_slot(uint32_t word, int slot, uint32_t p1, uint32_t p2) {
  // A failed take_slot ends here, so words the caller has already built from -1 are not sent.
  if (slot < 0) return -1;
  if (send(word, p1, p2) == 0) return 0;
  free_slot(static_cast<uint32_t>(slot));
  return -1;
}

}  // namespace

// Only the pointer is kept, so the table must stay valid while jobs can run.
void mw_async_set_dmf(const mw_dmf_ops* ops) { as.dmf = ops; }
void mw_async_set_image_hook(int32_t (*hook)()) { as.image_hook = hook; }

// The order matters: TA_ACT makes the task ready on creation and it reads as.queue straight away,
// so the queue id must be stored before acre_tsk.
int32_t mw_async_init() {
  const T_CMTX cmtx{2, 0};
  const ER_ID mtx = acre_mtx(&cmtx);
  if (mtx <= 0) return -1;
  as.mtx = static_cast<int16_t>(mtx);
  const int q = acre_mqueue(QUEUE_MSGS);
  if (q <= 0) return -1;
  as.queue = static_cast<int16_t>(q);
  const T_CTSK ctsk{TA_HLNG | TA_ACT, 0, manager_task, TASK_PRI, sizeof as.stack, as.stack};
  const ER_ID task = acre_tsk(&ctsk);
  if (task <= 0) return -1;
  as.task = static_cast<int16_t>(task);
  set_tsk_name(task, "Async Operation Manager");
  ffuc_set_task(task, FFUC_ALWAYS);
  return 0;
}

// Packs a command into one message of three 32-bit words. A result of 0 means queued, not
// finished; the outcome comes later as an event. Paths are copied into a slot first, so the caller
// may reuse its buffers on return.
int32_t mw_async_cmd(uint32_t word, uintptr_t a1, uintptr_t a2) {
  const auto* p1 = reinterpret_cast<const char16_t*>(a1);
  const auto* p2 = reinterpret_cast<const char16_t*>(a2);
  const auto w1 = static_cast<uint32_t>(a1), w2 = static_cast<uint32_t>(a2);
  switch (word) {
    case MW_ASYNC_COPY:
    case MW_ASYNC_MOVE: {
      const int s = take_slot(p1, p2);
      return send_slot(word, s, static_cast<uint32_t>(s), 1);
    }
    case MW_ASYNC_REMOVE: {
      const int s = take_slot(p1, nullptr);
      return send_slot(word, s, static_cast<uint32_t>(s), w2);
    }
    case MW_ASYNC_DEL_EACH:
    case MW_ASYNC_DEL_ALL:
    case MW_ASYNC_DATE_SEG: return send(word, w1, w2);
    case MW_ASYNC_FORMAT: {
      // Setting bit 0x20 folds the case, so 'C' and 'c' both give 2. A null path gives -1 and is
      // refused.
      const int drive = p1 ? (p1[0] | 0x20) - 'a' : -1;
      if (drive < 0 || drive >= SCM_MAX_DRIVES) return -1;
      const int s = take_slot(p1, p2);
      return send_slot(word, s, static_cast<uint32_t>(drive), static_cast<uint32_t>(s));
    }
    case MW_ASYNC_DPOF_SET:
    case MW_ASYNC_DPOF_VALUE:
    case MW_ASYNC_FILE_MODE: {
      const auto* rec = reinterpret_cast<const mw_async_rec*>(a1);
      if (!rec) return -1;
      // The job message has 8 bits for the quantity and 4 for the type: a larger order would
      // arrive as another one.
      if (word == MW_ASYNC_DPOF_SET && (rec->a > 0xFF || rec->b > 0xF)) return -1;
      const int s = take_slot(rec->path, nullptr);
      const auto u = static_cast<uint32_t>(s);
      if (word == MW_ASYNC_DPOF_SET)
        return send_slot(word, s, (rec->a & 0xFF) + u * 256, (rec->b & 0xF) + rec->c * 16);
      if (word == MW_ASYNC_DPOF_VALUE) return send_slot(word, s, u, rec->c);
      // With a at 2, b at 1 and c at 3 in slot 5, the words are 82 and 49.
      return send_slot(word, s, (rec->a & 0xF) + u * 16, (rec->b & 0xF) + rec->c * 16);
    }
    case MW_ASYNC_PLAYLIST_PAIR: {
      const auto* rec = reinterpret_cast<const mw_async_pair*>(a1);
      if (!rec) return -1;
      // The order is swapped: path_b lands in path1 and is therefore the first path the playlist
      // command gets.
      const int s = take_slot(rec->path_b, rec->path_a);
      return send_slot(word, s, static_cast<uint32_t>(s), 0);
    }
    case MW_ASYNC_DBOS_19:
    case MW_ASYNC_DBOS_17: {
      const int s = take_slot(p1, nullptr);
      return send_slot(word, s, static_cast<uint32_t>(s), 1);
    }
    case MW_ASYNC_DBOS_18: return send(word, 1, 1);
    case MW_ASYNC_FIRMWARE: {
      const int s = take_slot(p2, nullptr);
      return send_slot(word, s, w1, static_cast<uint32_t>(s));
    }
    case MW_ASYNC_IMAGE_HOOK: return send(word, 0, 0);
    case MW_ASYNC_RMDIR: {
      const int s = take_slot(p1, nullptr);
      return send_slot(word, s, static_cast<uint32_t>(s), w2);
    }
    case MW_ASYNC_REMOVE_PATTERN: {
      const auto* rec = reinterpret_cast<const mw_async_pattern*>(a1);
      if (!rec) return -1;
      const int s = take_slot(rec->dir, rec->pattern);
      return send_slot(word, s, static_cast<uint32_t>(s), w2);
    }
    default: printk("Invalid Command: 0x%x", word); return -1;
  }
}
