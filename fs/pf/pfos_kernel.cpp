// The file system's operating-system adaptation over this kernel.
#include "pfos.h"

#include "drv_time.h"

#include "pf_base.h"
#include "printk.h"

namespace {

// Keeps the low 16 bits as a signed number: 0x00010005 becomes 5 and 0xFFFF becomes -1.
ID narrow(uint32_t id) { return static_cast<ID>(static_cast<int16_t>(id & 0xFFFF)); }

int32_t os_get_tid(int32_t* id) { return pfos_get_tid(id); }

// Interrupt context needs the i-forms of the kernel calls. os_unlock tests the context again, so a
// lock and its unlock must run in the same kind of context.
void os_lock() {
  if (sns_ctx())
    iloc_cpu();
  else
    loc_cpu();
}

void os_unlock() {
  if (sns_ctx())
    iunl_cpu();
  else
    unl_cpu();
}

// A reader that finds a change being recorded lets the reporting task finish it.
void os_pause() {
  // Only a task can be delayed; in any other context this returns at once.
  if (!sns_ctx()) dly_tsk(1);
}

// The cached heap.
constexpr ID HEAP_POOL = 1;

void* os_mem_get(uint32_t size) {
  VP blk = nullptr;
  return get_mpl(HEAP_POOL, size, &blk) == E_OK ? blk : nullptr;
}

// The block must come from os_mem_get, as both use the same pool.
int32_t os_mem_rel(void* blk) { return rel_mpl(HEAP_POOL, blk); }

// The line goes through "%s" so that a percent sign in it is not taken as a format.
void os_print(const char* line) { printk("%s", line); }

// A file lock's semaphore: taken by polling, since a conflicting lock is refused before.
int32_t os_sem_create() {
  // Initial count 1 and maximum 1: the semaphore starts free and has one holder at a time.
  const pfos_word rec[3] = {0, 1, 1};
  return pfos_acre_sem(rec);
}
// pol_sem returns an error at once when the count is 0, where pfos_wai_sem would put the task to
// sleep.
int32_t os_sem_take(uint32_t id) { return pol_sem(narrow(id)); }
int32_t os_sem_give(uint32_t id) { return pfos_sig_sem(id); }
int32_t os_sem_delete(uint32_t id) { return pfos_del_sem(id); }

void os_get_clock(uint16_t date[3], uint16_t time[4]) { pfos_get_clock(date, time); }

const PF_OS_OPS kernel_ops = {os_get_tid,    os_lock,       os_unlock,    os_pause,
                              os_mem_get,    os_mem_rel,    os_print,     os_get_clock,
                              os_sem_create, os_sem_take,   os_sem_give,  os_sem_delete};

}  // namespace

// pf_server_start calls this before it creates the mailbox and the task, so the services are in
// place when the server takes its first request.
void pfos_install() { pf_os_install(&kernel_ops); }

// With attribute 0 the task is created dormant and runs only after pfos_act_tsk. pf_server_start
// relies on this to store the mailbox id before the server task reads it.
int32_t pfos_start_task(const pfos_word rec[6]) {
  T_CTSK pk{};
  pk.tskatr = static_cast<uint16_t>(rec[0]);
  pk.exinf = static_cast<VP_INT>(rec[1]);
  pk.task = reinterpret_cast<TASK_FP>(rec[2]);
  pk.itskpri = static_cast<uint16_t>(rec[3]);
  pk.stksz = rec[4];
  pk.stk = reinterpret_cast<VP>(rec[5]);
  const ER_ID id = acre_tsk(&pk);
  // A positive result is the new id; an error code is returned as it is and names nothing.
  if (id > 0) set_tsk_name(static_cast<ID>(id), "rividu2");
  return id;
}

int32_t pfos_del_tsk(uint32_t id) { return del_tsk(narrow(id)); }
int32_t pfos_ter_tsk(uint32_t id) { return ter_tsk(narrow(id)); }
// The second argument is ignored; the task gets its start value from the extended information
// given at creation.
int32_t pfos_act_tsk(uint32_t id, uint32_t) { return act_tsk(narrow(id)); }

// The id is written even on an error, and is then 0 unless the kernel stored one. pf_request
// therefore checks both the result and the id.
int32_t pfos_get_tid(int32_t* id) {
  ID t = 0;
  const ER er = get_tid(&t);
  *id = static_cast<int16_t>(t & 0xFFFF);
  return er;
}

// The kernel counts a wake-up sent before the sleep, so a server that finishes early does not
// leave the requester asleep. A leftover count can also end a later sleep early, which is why
// pf_request tests done in a loop.
int32_t pfos_slp_tsk() { return slp_tsk(); }
int32_t pfos_tslp_tsk(int32_t timeout) { return tslp_tsk(timeout); }
int32_t pfos_wup_tsk(uint32_t id) { return wup_tsk(narrow(id)); }
int32_t pfos_iwup_tsk(uint32_t id) { return iwup_tsk(narrow(id)); }

int32_t pfos_acre_mbx(const pfos_word rec[2]) {
  T_CMBX pk{};
  pk.mbxatr = static_cast<uint16_t>(rec[0]);
  pk.maxmpri = static_cast<PRI>(static_cast<uint16_t>(rec[1]));
  return acre_mbx(&pk);
}

int32_t pfos_del_mbx(uint32_t id) { return del_mbx(narrow(id)); }
// The mailbox links the message itself and makes no copy, so it must stay alive until the receiver
// is done with it; pf_request keeps it in its waiting frame.
int32_t pfos_snd_mbx(uint32_t id, T_MSG* msg) { return snd_mbx(narrow(id), msg); }
int32_t pfos_rcv_mbx(uint32_t id, T_MSG** msg) { return rcv_mbx(narrow(id), msg); }

int32_t pfos_acre_sem(const pfos_word rec[3]) {
  T_CSEM pk{};
  pk.sematr = static_cast<uint16_t>(rec[0]);
  pk.isemcnt = static_cast<uint32_t>(rec[1]);
  pk.maxsem = static_cast<uint32_t>(rec[2]);
  return acre_sem(&pk);
}

int32_t pfos_del_sem(uint32_t id) { return del_sem(narrow(id)); }
int32_t pfos_wai_sem(uint32_t id) { return wai_sem(narrow(id)); }
int32_t pfos_sig_sem(uint32_t id) { return sig_sem(narrow(id)); }
int32_t pfos_ref_sem(uint32_t id, T_RSEM* state) { return ref_sem(narrow(id), state); }

int32_t pfos_acre_flg(const pfos_word rec[2]) {
  T_CFLG pk{};
  pk.flgatr = static_cast<uint16_t>(rec[0]);
  pk.iflgptn = static_cast<FLGPTN>(rec[1]);
  return acre_flg(&pk);
}

int32_t pfos_del_flg(uint32_t id) { return del_flg(narrow(id)); }
int32_t pfos_set_flg(uint32_t id, uint32_t bits) { return set_flg(narrow(id), bits); }
int32_t pfos_iset_flg(uint32_t id, uint32_t bits) { return iset_flg(narrow(id), bits); }
// In uITRON the pattern is a mask of the bits to keep: passing ~1u clears bit 0 alone.
int32_t pfos_clr_flg(uint32_t id, uint32_t bits) { return clr_flg(narrow(id), bits); }

// The pattern is stored even when the wait fails, and is 0 then unless the kernel set it.
int32_t pfos_wai_flg(uint32_t id, uint32_t bits, uint8_t mode, uint32_t* pattern) {
  FLGPTN p = 0;
  const ER er = wai_flg(narrow(id), bits, mode, &p);
  *pattern = p;
  return er;
}

void pfos_nop() {}

// Every task works in the library's one context.
int32_t pfos_get_context(uint32_t* ctx) {
  *ctx = 0;
  return 0;
}

// Entries are stamped with the device's wall clock. A directory entry holds the years 1980 to
// 2107: a clock that was never set (1970) stamps the first moment of 1980 rather than wrapping
// into the 2090s, and one past 2107 its last moment.
void pfos_get_clock(uint16_t date[3], uint16_t time[4]) {
  time_tm tm{};
  time_get(&tm);
  // tm_year holds the full year here, not an offset from 1900.
  if (tm.tm_year < 1980) {
    tm = time_tm{};
    tm.tm_year = 1980;
    // The cleared record already means January and midnight, but day 0 is no date, so the day is
    // set.
    tm.tm_mday = 1;
  } else if (tm.tm_year > 2107) {
    tm = time_tm{};
    // Month 11 is December, as tm_mon counts from 0. The seconds stop at 58 because FAT stores
    // them in steps of two.
    tm.tm_year = 2107, tm.tm_mon = 11, tm.tm_mday = 31;
    tm.tm_hour = 23, tm.tm_min = 59, tm.tm_sec = 58;
  }
  date[0] = static_cast<uint16_t>(tm.tm_year);
  date[1] = static_cast<uint16_t>(tm.tm_mon + 1);
  date[2] = static_cast<uint16_t>(tm.tm_mday);
  time[0] = static_cast<uint16_t>(tm.tm_hour);
  time[1] = static_cast<uint16_t>(tm.tm_min);
  time[2] = static_cast<uint16_t>(tm.tm_sec);
  time[3] = 1;
}
