// The storage task, the flusher and the card debounce.
#include "stk.h"

#include <cstdio>
#include <cstring>

#include "pf.h"
#include "printk.h"
#include "scm.h"
#include "stg_links.h"
#include "system.h"

namespace {

// Only the low word of the system time is kept. Unsigned differences stay right across one wrap:
// from 0xFFFFFF00 to 0x100 is 512 ms.
uint32_t now_ms32() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

// ==== the storage task ====

struct StkSlot {
  ID settle_cyc;   // the settle cyclic handler, 0 when none
  uint32_t delay;  // the settle delay in ms
};

// The kernel works directly in the stack and queue memory here, so the object must stay in place
// while the task and queue exist.
struct StkState {
  uint8_t stack[STK_TASK_STACK];
  VP_INT dtq[STK_QUEUE_LEN];
  ID dtq_id;
  int32_t running;
  ID tsk_id;
  StkSlot slot[STK_SLOTS];
};
StkState stk;
FW_BSS(stk);

// The slot sits above bit 16 and the event in the low 16 bits, so slot 3 with event 1 is 0x30001.
// stktask_func takes it apart the same way.
VP_INT stk_word(int slot, int event) { return (static_cast<VP_INT>(slot) << 16) | event; }

// Forced sends do not wait: a full queue drops its oldest word. The i form below is the one for
// handlers.
ER stk_send(int slot, int event) { return fsnd_dtq(stk.dtq_id, stk_word(slot, event)); }
ER stk_isend(int slot, int event) { return ifsnd_dtq(stk.dtq_id, stk_word(slot, event)); }

// The settle handler of a slot: the insertion comes back once the card has had time to settle.
void stk_settle_cyc(VP_INT slot) { ifsnd_dtq(stk.dtq_id, stk_word(static_cast<int>(slot), 1)); }

// Clearing the id makes a repeated call harmless and tells stk_sd that no settle time is running.
void delete_settle(StkSlot& s) {
  if (!s.settle_cyc) return;
  del_cyc(s.settle_cyc);
  s.settle_cyc = 0;
}

// The NAND volume, drive A:.
void stk_nand() {
  // The host is asked for its state, so an insert and an eject message lead to the same work. A
  // host_state that is not linked counts as -1, and nothing is done or posted.
  const STG_NAND_LINK& nand = stg_links.nand;
  const int state = nand.host_state ? nand.host_state() : -1;
  if (state < 0) return;
  // Tested first, so an error wins even when the present bit is set too.
  if (state & STG_NAND_ERROR) {
    scm_post_event(SCM_DRIVE_NAND, SCM_EV_NAND_FAIL);
    return;
  }
  if (state & STG_NAND_PRESENT) {
    if ((nand.nftl_init ? nand.nftl_init(3, 1) : -1) < 0) printk("nftl init stg partition fail");
    if (nand.media_change) nand.media_change();
    // The file system is told of the new medium before it enters the drive, and the format is read
    // after that.
    pf_chdir("a:");
    const int format = nand.get_format ? nand.get_format() : -1;
    if (format == SCM_FMT_NONE) {
      // The formatting state is set before the format starts, so that others who read the state
      // meanwhile can see it.
      if (nand.set_format) nand.set_format(SCM_FMT_FORMATTING);
      if (stg_links.fs.ff_format && stg_links.fs.ff_format('a', "ll1") == 0)
        printk("A drive is not formatted: format a");
    } else if (format > 0) {
      // The drive is entered a second time to find out whether it can be used; a failure is
      // recorded in the format state.
      if (stg_links.fs.ff_get_fstype && stg_links.fs.ff_get_fstype('a') == 1 &&
          pf_chdir("a:") < 0 && nand.set_format)
        nand.set_format(SCM_FMT_ENTER_FAILED);
    }
    // Posted last, when the format state is set. It is posted even if formatting or entering
    // failed, so a receiver has to look at the format.
    scm_post_event(SCM_DRIVE_NAND, SCM_EV_INSERT);
    return;
  }
  if (nand.media_change) nand.media_change();
  if ((nand.nftl_deinit ? nand.nftl_deinit(3) : -1) < 0) printk("nftl deinit stg partition fail");
  // Files still open on the drive are invalidated before the removal is announced.
  if (stg_links.fs.ff_invalidate_drive_files) stg_links.fs.ff_invalidate_drive_files(0);
  scm_post_event(SCM_DRIVE_NAND, SCM_EV_REMOVE);
}

struct SdSlot {
  int slot;
  char letter;
  const char* drive;
  const char* init_failed;
};
// stktask_func picks these by position, so SD must stay first and SDIO second.
constexpr SdSlot SD_SLOTS[] = {
    {SCM_DRIVE_SD, 'd', "d:", "sdmmc_init_card - SD_CARD fail"},
    {SCM_DRIVE_SDIO, 'l', "l:", "sdmmc_init_card - SDIO_CARD fail"},
};

// The SD cards of SD host 0, drives D: and L:.
void stk_sd(const SdSlot& s) {
  const STG_SD_LINK& sd = stg_links.sd;
  StkSlot& st = stk.slot[s.slot];
  // Presence is read from the host at this moment; whether the message said insert or eject makes
  // no difference.
  const bool present = sd.card_present && sd.card_present(s.slot) > 0;

  // An insertion is acted on once its settle time has passed since the task first saw it.
  if (present) {
    // With a delay set, the first sight of a card only starts the settle handler and returns. The
    // next message finds settle_cyc set, deletes the handler and goes on. If the handler cannot be
    // created, the card is acted on at once.
    if (st.delay && !st.settle_cyc) {
      // The handler first fires after delay ms and would go on at that interval; delete_settle on
      // the next pass makes it a single shot.
      const T_CCYC ccyc{TA_HLNG | TA_STA | TA_PHS, s.slot, stk_settle_cyc, st.delay, st.delay};
      const ER_ID id = acre_cyc(&ccyc);
      if (id > 0) {
        st.settle_cyc = id;
        return;
      }
    } else {
      delete_settle(st);
    }
  }

  const bool stored = sd.get_present && sd.get_present(s.slot) != 0;
  bool act_present;
  // Other slots go on only when presence differs from the stored value, which drops repeated
  // messages. The boot device's slot is handled each time.
  if (stg_boot_device() == s.slot || present != stored) {
    if (sd.set_present) sd.set_present(s.slot, present);
    act_present = present;
    // A settle handler still pending belongs to an insertion this change overtook: the
    // medium's state is settled now, and a late insertion message would only repeat it.
    delete_settle(st);
  } else if (st.settle_cyc) {
    // The card went away before its settle time was over.
    delete_settle(st);
    // Getting here means present equals stored and no card is there, so this is false and the
    // removal path runs.
    act_present = stored;
  } else {
    // Nothing changed and nothing was pending, so no event is posted.
    return;
  }

  int event;
  if (act_present) {
    event = SCM_EV_INSERT;
    // The card the system booted from is neither reset nor initialised again.
    if (stg_boot_device() != s.slot) {
      if (sd.reset_host) sd.reset_host(s.slot);
      // The timeout is kept low while init_card runs and rises to 5000 only once that has
      // succeeded.
      if (sd.set_timeout) sd.set_timeout(s.slot, 150);
      if ((sd.init_card ? sd.init_card(s.slot) : -1) < 0) {
        printk("%s", s.init_failed);
        // A card that fails to initialise still leads to an insert event; the format state carries
        // the failure.
        if (sd.set_format) sd.set_format(s.slot, SCM_FMT_INIT_FAILED);
      } else if (sd.set_timeout) {
        sd.set_timeout(s.slot, 5000);
      }
    }
    if (sd.media_change) sd.media_change(s.slot);
    pf_chdir(s.drive);
    // The tests run left to right, so the drive is entered a second time only when the card has a
    // format and the file system reports type 1.
    if (sd.get_format && sd.get_format(s.slot) > 0 && stg_links.fs.ff_get_fstype &&
        stg_links.fs.ff_get_fstype(s.letter) == 1 && pf_chdir(s.drive) < 0 && sd.set_format)
      sd.set_format(s.slot, SCM_FMT_ENTER_FAILED);
  } else {
    event = SCM_EV_REMOVE;
    if (sd.reset_card) sd.reset_card(s.slot);
    if (sd.media_change) sd.media_change(s.slot);
    if (stg_links.fs.ff_invalidate_drive_files) stg_links.fs.ff_invalidate_drive_files(s.slot);
  }
  scm_post_event(s.slot, event);
}

// The ROM file system, drive Z:.
void stk_romfs() {
  // Without a linked and ready ROM file system, an insert message too ends as a remove event.
  int event = SCM_EV_REMOVE;
  if (stg_links.romfs_is_ready && stg_links.romfs_is_ready()) {
    pf_chdir("z:");
    event = SCM_EV_INSERT;
  }
  scm_post_event(SCM_DRIVE_ROMFS, event);
}

void stktask_func(VP_INT) {
  // running is looked at between messages, so clearing it takes effect only when the wait in
  // rcv_dtq ends.
  while (stk.running) {
    VP_INT word = 0;
    if (rcv_dtq(stk.dtq_id, &word) != E_OK) continue;
    // Only the slot half of the word is used; the slot functions find out for themselves what
    // happened.
    switch (static_cast<int>(word >> 16)) {
      case SCM_DRIVE_NAND: stk_nand(); break;
      case SCM_DRIVE_SD: stk_sd(SD_SLOTS[0]); break;
      case SCM_DRIVE_SDIO: stk_sd(SD_SLOTS[1]); break;
      case SCM_DRIVE_ROMFS: stk_romfs(); break;
      default: break;
    }
  }
  ext_tsk();
}

// ==== the flusher ====

struct FlushSlot {
  uint32_t stamp;  // ms of the access that left the FSInfo cache changed; 0 when clean
  int (*flush)(int from_handler);
};

// Slots without a flush function keep null there; flusher_tick then just clears their stamp.
struct FlusherState {
  char marker[8];
  uint8_t stack[FLUSHER_TASK_STACK];
  VP_INT dtq[STK_QUEUE_LEN];
  FlushSlot slot[STK_SLOTS];
  ID dtq_id;
  ID tsk_id;
  ID cyc_id;
};
FlusherState fl;
FW_BSS(fl);

// FlushSlot::flush carries no drive number, so each drive gets its own instance with the index
// built in. The argument is ignored because the from-handler call is used either way.
template <int Index>
int flush_drive(int from_handler) {
  (void)from_handler;
  return scm_fsi_flush_from_handler(Index);
}

void flusher_tick(VP_INT) {
  const uint32_t now = now_ms32();
  for (FlushSlot& s : fl.slot) {
    // A slot is flushed once it has been quiet for more than a second: stamped at 5000, it waits
    // at 6000 and goes at 6001. A new flusher_mark replaces the stamp and starts the wait again.
    if (!s.stamp || now - s.stamp <= 1000) continue;
    if (s.flush) s.flush(1);
    s.stamp = 0;
  }
}

void flusher_task(VP_INT) {
  for (;;) {
    VP_INT word = 0;
    const ER er = rcv_dtq(fl.dtq_id, &word);
    if (er != E_OK) {
      printk("rcv_dtq returned %d", static_cast<int>(er));
      continue;
    }
    // The queue word is the request's address. The request and the buffer it names must stay valid
    // until this write is done; a null word is skipped.
    const auto* req = reinterpret_cast<const STK_WRITE_REQ*>(word);
    if (req) scm_locked_write(req->index, req->buffer, req->sector, req->count);
  }
}

// ==== the card debounce ====

constexpr int DEBOU_PLACES = 8;

struct DebouState {
  uint8_t stack[DEBOU_TASK_STACK];
  VP_INT dtq[STK_QUEUE_LEN];
  ID dtq_id;
  ID tsk_id;
  int32_t running;
  DEBOU_SLOT rec[DEBOU_PLACES];
};
DebouState db;
FW_BSS(db);

// Only the SDIO value is ever compared; a record of any other kind is posted to drive D:.
constexpr int DEBOU_KIND_SD = 0;
constexpr int DEBOU_KIND_SDIO = 7;

ER debou_post_insert(const DEBOU_SLOT* r) {
  return r->kind == DEBOU_KIND_SDIO ? stk_post_l_insert() : stk_post_d_insert();
}
ER debou_ipost_insert(const DEBOU_SLOT* r) {
  return r->kind == DEBOU_KIND_SDIO ? istk_post_l_insert() : istk_post_d_insert();
}
ER debou_post_eject(const DEBOU_SLOT* r) {
  return r->kind == DEBOU_KIND_SDIO ? stk_post_l_eject() : stk_post_d_eject();
}

void print_interval(const DEBOU_SLOT* r, uint32_t now) {
  printk("%s -- interval of last two insert events: %d", r->name,
         static_cast<int>(now - r->last_insert));
}

// An alarm whose state cannot be read counts as not running.
bool alarm_runs(ID id) {
  T_RALM ralm{};
  return ref_alm(id, &ralm) == E_OK && ralm.almstat == TALM_STA;
}

void stop_alarm(ID id) {
  if (alarm_runs(id)) stp_alm(id);
}

// Passes an insertion on to the storage task, at once for a delay of 0 or else through the
// record's alarm.
void debou_signal_insert(DEBOU_SLOT* r, uint32_t delay) {
  if (delay) {
    // An alarm still running is stopped first, so the full delay counts from now.
    stop_alarm(r->ins_alm);
    sta_alm(r->ins_alm, delay);
    return;
  }
  const uint32_t now = now_ms32();
  if (r->mesg) print_interval(r, now);
  debou_post_insert(r);
  if (r->mesg) printk("%s -- debou immediate sig_insert: %d", r->name, static_cast<int>(now));
}

void debou_insert_alarm(VP_INT exinf) {
  // exinf is the record's address, stored by debou_setup. The alarm runs as a handler, hence the i
  // form of the post below.
  auto* r = reinterpret_cast<DEBOU_SLOT*>(exinf);
  if (r->mesg) {
    const uint32_t now = now_ms32();
    printk("%s -- debou alarm sig_insert: %d", r->name, static_cast<int>(now));
    print_interval(r, now);
  }
  debou_ipost_insert(r);
}

void debou_feject_alarm(VP_INT exinf) {
  auto* r = reinterpret_cast<DEBOU_SLOT*>(exinf);
  const int slot = r->kind == DEBOU_KIND_SDIO ? SCM_DRIVE_SDIO : SCM_DRIVE_SD;
  // Runs ejalm ms after an eject. If the card is really gone, nothing more happens; if the host
  // still sees it, the eject was false and an insertion is posted to undo it.
  if (!stg_links.sd.card_present || stg_links.sd.card_present(slot) <= 0) return;
  if (r->mesg) {
    const uint32_t now = now_ms32();
    printk("%s -- false eject: %d", r->name, static_cast<int>(now));
    print_interval(r, now);
  }
  debou_ipost_insert(r);
}

void debou_task(VP_INT) {
  while (db.running) {
    VP_INT word = 0;
    if (rcv_dtq(db.dtq_id, &word) != E_OK) continue;
    DEBOU_SLOT* r = debou_get_rec(static_cast<int>(word >> 16));
    // Messages for a slot that debou_init did not set up are dropped.
    if (!r) continue;
    const uint32_t now = now_ms32();
    if ((word & 0xFFFF) == STK_EV_INSERT) {
      if (r->mesg) printk("%s -- debou insert: %d", r->name, static_cast<int>(now));
      // With the debounce off, messages pass straight through to the storage task.
      if (!r->enabled) {
        debou_signal_insert(r, 0);
      } else {
        // Insertions closer together than the threshold are held back for the rest of it. With a
        // threshold of 500, one coming 200 ms after the last waits 300, and one after 500 or more
        // goes at once.
        const uint32_t elapsed = now - r->last_insert;
        debou_signal_insert(r, r->threshold > elapsed ? r->threshold - elapsed : 0);
        // Set after the signal, because the interval message printed there still needs the
        // previous time.
        r->last_insert = now;
      }
      // The card is back, so the check for a false eject has nothing left to do.
      stop_alarm(r->fej_alm);
    } else {
      if (r->mesg) printk("%s -- debou eject: %d", r->name, static_cast<int>(now));
      if (!r->enabled) {
        debou_post_eject(r);
      } else {
        // An insertion still waiting on its alarm is cancelled, or it would reach the storage task
        // after the eject.
        stop_alarm(r->ins_alm);
        debou_post_eject(r);
        stop_alarm(r->fej_alm);
        // The post itself is not delayed; this alarm looks afterwards whether the card was really
        // taken out.
        sta_alm(r->fej_alm, r->ejalm);
      }
    }
  }
  ext_tsk();
}

// Packs two slot ranges into the eight records: 1 to 4 take places 0 to 3, 8 to 11 take 4 to 7.
// Slot 9, for example, is place 5.
int debou_place(int slot) {
  if (slot >= 1 && slot <= 4) return slot - 1;
  if (slot >= 8 && slot <= 11) return slot - 4;
  return -1;
}

void debou_setup(int slot, const char* name, int kind) {
  // The place is used without a test, so slot must lie in one of debou_place's two ranges.
  DEBOU_SLOT& r = db.rec[debou_place(slot)];
  // A name that is not empty is also what marks the record as set up for debou_get_rec.
  std::snprintf(r.name, sizeof r.name, "%s", name);
  r.kind = kind;
  // The alarms keep the record's address, which stays valid because db is static.
  const T_CALM ins{TA_HLNG, reinterpret_cast<VP_INT>(&r), debou_insert_alarm};
  const T_CALM fej{TA_HLNG, reinterpret_cast<VP_INT>(&r), debou_feject_alarm};
  r.ins_alm = static_cast<uint16_t>(acre_alm(&ins));
  r.fej_alm = static_cast<uint16_t>(acre_alm(&fej));
  r.threshold = DEBOU_THRESHOLD_MS;
  r.ejalm = DEBOU_EJECT_ALARM_MS;
  r.mesg = 0;
  r.enabled = 1;
}

}  // namespace

// ---- the storage task ----

void stk_init() {
  printk("Initialize STK task");
  for (int part = 0; part <= 4; ++part)
    if (stg_links.nand.nftl_init_lock && stg_links.nand.nftl_init_lock(part) < 0)
      printk("nftl_api_init_lock(%d) failure", part);
  for (int inst = 0; inst <= 1; ++inst)
    if (stg_links.nvd_init_lock && stg_links.nvd_init_lock(inst) < 0)
      printk("nvd_init_lock(%d) failure", inst);
  // The state is cleared before anything is stored in it. The queue and running must then be ready
  // before the task is created, since TA_ACT starts it at once and it would end if running were 0.
  stk = StkState{};
  // Only drive D: starts with a settle time; the other slots have 0 until stk_set_insert_delay
  // changes it.
  stk.slot[SCM_DRIVE_SD].delay = STK_SD_SETTLE_MS;
  const T_CDTQ cdtq{TA_TFIFO, STK_QUEUE_LEN, stk.dtq};
  stk.dtq_id = acre_dtq(&cdtq);
  stk.running = 1;
  const T_CTSK ctsk{TA_HLNG | TA_ACT, 0, stktask_func, STK_TASK_PRI, sizeof stk.stack, stk.stack};
  stk.tsk_id = acre_tsk(&ctsk);
  if (stk.tsk_id > 0) set_tsk_name(stk.tsk_id, "stktask_func");
}

void stk_set_insert_delay(int slot, uint32_t ms) {
  if (slot < 0 || slot >= STK_SLOTS) return;
  StkSlot& s = stk.slot[slot];
  s.delay = ms;
  // Dropping the delay also ends a wait in progress, and the insertion is sent again so that the
  // card is not forgotten. A new nonzero delay leaves a running handler at its old time.
  if (ms == 0 && s.settle_cyc) {
    delete_settle(s);
    sns_ctx() ? stk_isend(slot, STK_EV_INSERT) : stk_send(slot, STK_EV_INSERT);
  }
}

// The stk_ forms are for tasks, the istk_ forms for handlers.
ER stk_post_a_insert() { return stk_send(SCM_DRIVE_NAND, STK_EV_INSERT); }
ER stk_post_a_eject() { return stk_send(SCM_DRIVE_NAND, STK_EV_EJECT); }
ER istk_post_a_insert() { return stk_isend(SCM_DRIVE_NAND, STK_EV_INSERT); }
ER istk_post_a_eject() { return stk_isend(SCM_DRIVE_NAND, STK_EV_EJECT); }
ER stk_post_d_insert() { return stk_send(SCM_DRIVE_SD, STK_EV_INSERT); }
ER stk_post_d_eject() { return stk_send(SCM_DRIVE_SD, STK_EV_EJECT); }
ER istk_post_d_insert() { return stk_isend(SCM_DRIVE_SD, STK_EV_INSERT); }
ER istk_post_d_eject() { return stk_isend(SCM_DRIVE_SD, STK_EV_EJECT); }
ER stk_post_l_insert() { return stk_send(SCM_DRIVE_SDIO, STK_EV_INSERT); }
ER stk_post_l_eject() { return stk_send(SCM_DRIVE_SDIO, STK_EV_EJECT); }
ER istk_post_l_insert() { return stk_isend(SCM_DRIVE_SDIO, STK_EV_INSERT); }
ER istk_post_l_eject() { return stk_isend(SCM_DRIVE_SDIO, STK_EV_EJECT); }
ER stk_post_z_insert() { return stk_send(SCM_DRIVE_ROMFS, STK_EV_INSERT); }
ER stk_post_z_eject() { return stk_send(SCM_DRIVE_ROMFS, STK_EV_EJECT); }
ER istk_post_z_insert() { return stk_isend(SCM_DRIVE_ROMFS, STK_EV_INSERT); }
ER istk_post_z_eject() { return stk_isend(SCM_DRIVE_ROMFS, STK_EV_EJECT); }

ER stk_post_insert(int slot) {
  // For callers that may run in either context: sns_ctx tells a handler from a task.
  return sns_ctx() ? stk_isend(slot, STK_EV_INSERT) : stk_send(slot, STK_EV_INSERT);
}

// ---- the flusher ----

void flusher_init() {
  fl = FlusherState{};
  // Exactly eight characters are copied, so marker has no terminating zero and must not be read as
  // a string.
  std::memcpy(fl.marker, "DEADBEEF", sizeof fl.marker);
  const T_CDTQ cdtq{TA_TPRI, STK_QUEUE_LEN, fl.dtq};
  fl.dtq_id = acre_dtq(&cdtq);
  fl.slot[SCM_DRIVE_NAND].flush = flush_drive<SCM_DRIVE_NAND>;
  fl.slot[SCM_DRIVE_SD].flush = flush_drive<SCM_DRIVE_SD>;
  fl.slot[SCM_DRIVE_SDIO].flush = flush_drive<SCM_DRIVE_SDIO>;
  // The ticks may begin before the task exists: all stamps are 0 at this point, so they do
  // nothing.
  const T_CCYC ccyc{TA_HLNG | TA_STA, 0, flusher_tick, FLUSHER_PERIOD, 0};
  fl.cyc_id = acre_cyc(&ccyc);
  const T_CTSK ctsk{TA_HLNG | TA_ACT, 0, flusher_task, FLUSHER_TASK_PRI, sizeof fl.stack,
                    fl.stack};
  fl.tsk_id = acre_tsk(&ctsk);
  if (fl.tsk_id > 0) set_tsk_name(fl.tsk_id, "flusher_task");
}

void flusher_mark(int slot, int clear) {
  if (slot < 0 || slot >= STK_SLOTS) return;
  // 0 means clean: a stamp taken when the clock's low word reads 0 is kept as 1.
  const uint32_t now = now_ms32();
  fl.slot[slot].stamp = clear ? 0 : (now ? now : 1);
}

// Only the address is queued, so the result says whether it was queued, not whether the data was
// written.
ER flusher_post(STK_WRITE_REQ* req, int from_handler) {
  const auto word = reinterpret_cast<VP_INT>(req);
  return from_handler ? ifsnd_dtq(fl.dtq_id, word) : fsnd_dtq(fl.dtq_id, word);
}

// ---- the card debounce ----

void debou_init() {
  printk("Initialize debou task");
  db = DebouState{};
  const T_CDTQ cdtq{TA_TFIFO, STK_QUEUE_LEN, db.dtq};
  db.dtq_id = acre_dtq(&cdtq);
  // Records and alarms are set up before the task starts, because it looks them up for each
  // message.
  debou_setup(SCM_DRIVE_SD, "SD1", DEBOU_KIND_SD);
  debou_setup(SCM_DRIVE_SDIO, "SDIO", DEBOU_KIND_SDIO);
  db.running = 1;
  const T_CTSK ctsk{TA_HLNG | TA_ACT, 0, debou_task, DEBOU_TASK_PRI, sizeof db.stack, db.stack};
  db.tsk_id = acre_tsk(&ctsk);
  if (db.tsk_id > 0) set_tsk_name(db.tsk_id, "debou_task");
}

// Null for a slot out of range or never set up, which turns the setters below into no-ops.
DEBOU_SLOT* debou_get_rec(int slot) {
  const int place = debou_place(slot);
  if (place < 0 || !db.rec[place].name[0]) return nullptr;
  return &db.rec[place];
}

void debou_set_enable(int slot, int on) {
  if (DEBOU_SLOT* r = debou_get_rec(slot)) r->enabled = on;
}
void debou_set_mesg(int slot, int on) {
  if (DEBOU_SLOT* r = debou_get_rec(slot)) r->mesg = on;
}
// Takes effect at the next insertion; an alarm already running keeps its time.
void debou_set_thresh(int slot, uint32_t ms) {
  if (DEBOU_SLOT* r = debou_get_rec(slot)) r->threshold = ms;
}
// Used when the next eject starts its alarm.
void debou_set_ejalm(int slot, uint32_t ms) {
  if (DEBOU_SLOT* r = debou_get_rec(slot)) r->ejalm = ms;
}

namespace {
// Same layout as the storage task's words; debou_task splits it at bit 16.
VP_INT debou_word(int slot, int event) { return (static_cast<VP_INT>(slot) << 16) | event; }
}  // namespace

// These posts go to the debounce queue. debou_task then decides when the matching stk_post_ or
// istk_post_ call reaches the storage task.
ER idebou_post_d_insert() { return ifsnd_dtq(db.dtq_id, debou_word(SCM_DRIVE_SD, STK_EV_INSERT)); }
ER idebou_post_d_eject() { return ifsnd_dtq(db.dtq_id, debou_word(SCM_DRIVE_SD, STK_EV_EJECT)); }
ER idebou_post_l_insert() {
  return ifsnd_dtq(db.dtq_id, debou_word(SCM_DRIVE_SDIO, STK_EV_INSERT));
}
ER idebou_post_l_eject() { return ifsnd_dtq(db.dtq_id, debou_word(SCM_DRIVE_SDIO, STK_EV_EJECT)); }
ER debou_post_l_insert() { return fsnd_dtq(db.dtq_id, debou_word(SCM_DRIVE_SDIO, STK_EV_INSERT)); }
ER debou_post_l_eject() { return fsnd_dtq(db.dtq_id, debou_word(SCM_DRIVE_SDIO, STK_EV_EJECT)); }
