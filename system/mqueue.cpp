// The message-queue library. Each queue is a ring of 12-byte messages from pool 1 and one event
// flag whose two bits wake blocked senders (space) and receivers (a message). All ring and
// counter work runs with the CPU locked; waiting happens with the lock released, and every
// waiter tests its condition again when it wakes.
#include "mqueue.h"

#include <cstring>

#include "printk.h"
#include "sysmem.h"
#include "system.h"

namespace {

// One queue slot: an id of 0 marks it free, and a live id is the slot's index plus one. rd points
// at the oldest message and wr just past the newest, which may be buf_end. count tells full from
// empty, since rd and wr can meet in both cases.
struct MQueue {
  int16_t id;
  int16_t flag_id;
  int32_t capacity;
  int32_t count;
  int32_t high_water;
  int32_t total;
  uint8_t* buf_start;
  uint8_t* buf_end;
  uint8_t* rd;
  uint8_t* wr;
  // Tasks now waiting for space or for a message; the flag is set only while these are above zero.
  int32_t wait_snd;
  int32_t wait_rcv;
  int32_t dropped;
};

struct MQueueState {
  MQueue q[MQUEUE_NUM];
};
MQueueState mq;
FW_BSS(mq);

// The queue of a valid id, else null after printing the caller's failure line.
MQueue* lookup(int id, const char* who) {
  if (id >= 1 && id <= MQUEUE_NUM && mq.q[id - 1].id == id) return &mq.q[id - 1];
  printk("MQUEUE: %s(%d) fails", who, id);
  return nullptr;
}

// Holds the CPU lock for a scope, with the interrupt forms of the calls when isr is set. held_
// lets send release it early and take it back, and keeps the destructor from unlocking twice.
class Lock {
 public:
  explicit Lock(bool isr) : isr_(isr) { isr_ ? iloc_cpu() : loc_cpu(); }
  ~Lock() { release(); }
  void release() {
    if (held_) isr_ ? iunl_cpu() : unl_cpu();
    held_ = false;
  }
  void take() {
    if (!held_) isr_ ? iloc_cpu() : loc_cpu();
    held_ = true;
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  bool isr_;
  bool held_ = true;
};

// Wraps before writing, not after, so wr stays right behind the newest message; put_forced depends
// on this. The caller has made sure of space and holds the lock.
void put(MQueue* q, uint32_t w1, uint32_t w2, uint32_t w3) {
  if (q->wr == q->buf_end) q->wr = q->buf_start;
  const uint32_t m[3] = {w1, w2, w3};
  std::memcpy(q->wr, m, sizeof m);
  q->wr += MQUEUE_MSG_SIZE;
  ++q->count;
  ++q->total;
  if (q->count > q->high_water) q->high_water = q->count;
}

// Replaces the newest message on a full queue.
void put_forced(MQueue* q, uint32_t w1, uint32_t w2, uint32_t w3) {
  if (q->count >= q->capacity) {
    // With capacity 4 a full ring may have wr at byte 48; stepping back 12 gives 36, the newest
    // message, which put then overwrites. count falls and rises again, while total counts both
    // messages.
    q->wr -= MQUEUE_MSG_SIZE;
    --q->count;
  }
  put(q, w1, w2, w3);
}

void after_put(MQueue* q, bool isr) {
  if (q->wait_rcv > 0) isr ? iset_flg(q->flag_id, MQ_MSG) : set_flg(q->flag_id, MQ_MSG);
}

void take(MQueue* q, uint32_t* w1, uint32_t* w2, uint32_t* w3) {
  uint32_t m[3];
  std::memcpy(m, q->rd, sizeof m);
  *w1 = m[0];
  *w2 = m[1];
  *w3 = m[2];
  q->rd += MQUEUE_MSG_SIZE;
  if (q->rd == q->buf_end) q->rd = q->buf_start;
  --q->count;
  if (q->wait_snd > 0) set_flg(q->flag_id, MQ_SPACE);
}

int send(int id, const char* who, bool isr, bool poll, bool force, uint32_t w1, uint32_t w2,
         uint32_t w3) {
  MQueue* q = lookup(id, who);
  if (!q) return -1;
  Lock lk(isr);
  if (q->count >= q->capacity) {
    if (force) {
      put_forced(q, w1, w2, w3);
      after_put(q, isr);
      return 0;
    }
    if (poll) return -1;
    if (isr) {
      // An interrupt handler cannot wait: the new message is refused and counted, and the
      // unread ones stay as they are.
      ++q->dropped;
      lk.release();
      printk("MQUEUE: isnd_mqueue(%d) waits for space", id);
      return 0;
    }
    while (q->count >= q->capacity) {
      // Counted before the lock goes, so a receiver that frees space in between sees a waiter and
      // sets the bit; the bit stays set until wai_flg collects it.
      ++q->wait_snd;
      lk.release();
      FLGPTN ptn = 0;
      wai_flg(q->flag_id, MQ_SPACE, TWF_ANDW, &ptn);
      lk.take();
      --q->wait_snd;
      // The queue may have been deleted while this task waited.
      if (q->id != id) return -1;
    }
  }
  put(q, w1, w2, w3);
  after_put(q, isr);
  return 0;
}

// Mirror of send, for tasks only: after each wake the count is tested again, because another
// receiver may have taken the message first.
int receive(int id, bool poll, uint32_t* w1, uint32_t* w2, uint32_t* w3) {
  MQueue* q = lookup(id, "rcv_mqueue");
  if (!q) return -1;
  Lock lk(false);
  if (q->count <= 0 && poll) return -1;
  while (q->count <= 0) {
    ++q->wait_rcv;
    lk.release();
    FLGPTN ptn = 0;
    wai_flg(q->flag_id, MQ_MSG, TWF_ANDW, &ptn);
    lk.take();
    --q->wait_rcv;
    if (q->id != id) return -1;
  }
  take(q, w1, w2, w3);
  return 0;
}

}  // namespace

void mqueue_init() { std::memset(&mq, 0, sizeof mq); }

int acre_mqueue(int capacity) {
  if (capacity < 1) return 0;
  loc_cpu();
  int slot = -1;
  for (int i = 0; i < MQUEUE_NUM && slot < 0; ++i)
    if (mq.q[i].id == 0) slot = i;
  if (slot < 0) {
    unl_cpu();
    return 0;
  }
  MQueue* q = &mq.q[slot];
  *q = MQueue{};
  q->id = static_cast<int16_t>(slot + 1);  // claims the slot
  q->capacity = capacity;
  unl_cpu();
  const T_CFLG cflg{TA_TPRI | TA_WMUL | TA_CLR, 0};
  const ER_ID flg = acre_flg(&cflg);
  VP buf = nullptr;
  if (flg <= 0 ||
      pget_mpl(HEAP_MPLID, static_cast<UINT>(capacity) * MQUEUE_MSG_SIZE, &buf) != E_OK) {
    // Undo in full: the flag goes if it was made, and id 0 gives the slot back.
    if (flg > 0) del_flg(flg);
    q->id = 0;
    return 0;
  }
  loc_cpu();
  q->flag_id = static_cast<int16_t>(flg);
  q->buf_start = static_cast<uint8_t*>(buf);
  q->buf_end = q->buf_start + static_cast<size_t>(capacity) * MQUEUE_MSG_SIZE;
  q->rd = q->buf_start;
  // An empty ring starts with wr at the end, so the first put wraps to buf_start.
  q->wr = q->buf_end;
  unl_cpu();
  return slot + 1;
}

int del_mqueue(int id) {
  MQueue* q = lookup(id, "del_mqueue");
  if (!q) return -1;
  loc_cpu();
  // The flag and buffer are noted and the id cleared under the lock before either is given back:
  // deleting the flag ends the waits in send and receive, which then compare the id.
  const ID flg = q->flag_id;
  void* buf = q->buf_start;
  *q = MQueue{};
  unl_cpu();
  del_flg(flg);
  rel_mpl(HEAP_MPLID, buf);
  return 0;
}

int snd_mqueue(int id, uint32_t w1, uint32_t w2, uint32_t w3) {
  return send(id, "snd_mqueue", false, false, false, w1, w2, w3);
}
int psnd_mqueue(int id, uint32_t w1, uint32_t w2, uint32_t w3) {
  return send(id, "psnd_mqueue", false, true, false, w1, w2, w3);
}
int fsnd_mqueue(int id, uint32_t w1, uint32_t w2, uint32_t w3) {
  return send(id, "fsnd_mqueue", false, false, true, w1, w2, w3);
}
int isnd_mqueue(int id, uint32_t w1, uint32_t w2, uint32_t w3) {
  return send(id, "isnd_mqueue", true, false, false, w1, w2, w3);
}
int ipsnd_mqueue(int id, uint32_t w1, uint32_t w2, uint32_t w3) {
  return send(id, "ipsnd_mqueue", true, true, false, w1, w2, w3);
}
int ifsnd_mqueue(int id, uint32_t w1, uint32_t w2, uint32_t w3) {
  return send(id, "ifsnd_mqueue", true, false, true, w1, w2, w3);
}
int rcv_mqueue(int id, uint32_t* w1, uint32_t* w2, uint32_t* w3) {
  return receive(id, false, w1, w2, w3);
}
int prcv_mqueue(int id, uint32_t* w1, uint32_t* w2, uint32_t* w3) {
  return receive(id, true, w1, w2, w3);
}

// Unlike lookup, a wrong id prints nothing here; it answers -1, as does a null st.
int mqueue_ref(int id, mqueue_stat* st) {
  if (id < 1 || id > MQUEUE_NUM || mq.q[id - 1].id != id || !st) return -1;
  const MQueue& q = mq.q[id - 1];
  *st = mqueue_stat{q.capacity, q.count, q.high_water, q.total, q.dropped};
  return 0;
}
