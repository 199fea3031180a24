/*
 * Moves driver callbacks out of interrupt handlers and into a task. A dispatch function posts a
 * type word followed by the callback and its arguments to a data queue; peri_task takes the words
 * in the same order and makes the call. Messages carry no length, so sender and receiver must
 * agree on the word count of each type. peri_task_init has to run, in a task, before the first
 * dispatch.
 */
#include "peri_task.h"

#include <array>
#include <initializer_list>

#include "printk.h"

namespace {

struct {
  alignas(8) uint8_t stack[PERI_TASK_STACK];
  std::array<VP_INT, PERI_QUEUE_WORDS> queue;
  ID tskid;
  ID dtqid;
  // Words posted by the handlers and words taken by the task: the queue holds at most the
  // difference, so a message is posted only when all its words fit.
  uint32_t posted;
  uint32_t taken;
} peri;

void peri_tex(TEXPTN, VP_INT) { printk("peri task exception!"); }

bool receive(VP_INT* w) {
  if (rcv_dtq(peri.dtqid, w) != E_OK) return false;
  ++peri.taken;
  return true;
}

// Posts the words of one message under the interrupt CPU lock; false when it did not fit.
bool post(std::initializer_list<VP_INT> words) {
  bool ok = true;
  iloc_cpu();
  // Unsigned subtraction stays right when the counters wrap: posted 2 and taken 0xFFFFFFFE give 4
  // words in use. The task raises taken only after a word has left the queue, so this can
  // overstate the use for a moment but not understate it.
  uint32_t used = peri.posted - peri.taken;
  if (used + words.size() > PERI_QUEUE_WORDS) {
    ok = false;
  } else {
    for (VP_INT w : words) {
      ++peri.posted;
      if (ipsnd_dtq(peri.dtqid, w) != E_OK) ok = false;
    }
  }
  iunl_cpu();
  return ok;
}

template <class Fn>
VP_INT fn_word(Fn f) {
  return reinterpret_cast<VP_INT>(f);
}
template <class Fn>
Fn word_fn(VP_INT w) {
  return reinterpret_cast<Fn>(w);
}

}  // namespace

ID peri_task_id() { return peri.tskid; }

void peri_task_init() {
  peri.tskid = peri.dtqid = 0;
  peri.posted = 0;
  peri.taken = 0;
  peri.queue.fill(0);
  T_CDTQ cdtq{TA_TFIFO, PERI_QUEUE_WORDS, peri.queue.data()};
  peri.dtqid = acre_dtq(&cdtq);
  ID self = 0;
  get_tid(&self);
  T_CTSK ctsk{TA_HLNG | TA_ACT, self, peri_task, PERI_TASK_PRI, PERI_TASK_STACK, peri.stack};
  peri.tskid = acre_tsk(&ctsk);
  set_tsk_name(peri.tskid, "peri_task");
  // Sleeps until peri_task has installed its exception handler and wakes its creator. If the new
  // task runs first, the wake-up is remembered and this returns at once. After a failed creation
  // nobody would send it, hence the test.
  if (peri.tskid > 0) slp_tsk();
}

void peri_task(VP_INT creator) {
  T_DTEX dtex{0, peri_tex};
  def_tex(TSK_SELF, &dtex);
  wup_tsk(static_cast<ID>(creator));
  for (;;) {
    VP_INT type = 0;
    if (!receive(&type)) continue;
    switch (type) {
      case PERI_MSG_UART: {
        VP_INT cb, data;
        bool ok = receive(&cb);
        // receive() stands before && so that the word is taken even when the previous one failed;
        // otherwise it would be read as the next message's type.
        ok = receive(&data) && ok;
        if (ok && cb) word_fn<peri_uart_cb>(cb)(static_cast<uint32_t>(data) & 0xff);
        break;
      }
      case PERI_MSG_ADC: {
        std::array<VP_INT, 6> w{};
        bool ok = true;
        for (VP_INT& x : w) ok = receive(&x) && ok;
        // Posted as callback, argument, value 3 .. value 0; called with value 0 .. value 3.
        if (ok && w[0])
          word_fn<peri_adc_cb>(w[0])(w[1], static_cast<uint32_t>(w[5]), static_cast<uint32_t>(w[4]),
                                     static_cast<uint32_t>(w[3]), static_cast<uint32_t>(w[2]));
        break;
      }
      case PERI_MSG_IR: {
        VP_INT cb, code;
        bool ok = receive(&cb);
        ok = receive(&code) && ok;
        if (ok && cb) word_fn<peri_ir_cb>(cb)(static_cast<uint32_t>(code));
        break;
      }
      default: break;
    }
  }
}

void peri_task_dispatch_uart(peri_uart_cb cb, uint32_t byte) {
  // A message that does not fit is dropped whole and its callback is not called; the handler does
  // not wait for room.
  if (!post({PERI_MSG_UART, fn_word(cb), static_cast<VP_INT>(byte)}))
    printk("peri_task_dispatch_uart() queue overflow!");
}

void peri_task_dispatch_adc(peri_adc_cb cb, VP_INT arg, uint32_t v0, uint32_t v1, uint32_t v2,
                            uint32_t v3) {
  if (!post({PERI_MSG_ADC, fn_word(cb), arg, static_cast<VP_INT>(v3), static_cast<VP_INT>(v2),
             static_cast<VP_INT>(v1), static_cast<VP_INT>(v0)}))
    printk("peri_task_dispatch_adc() queue overflow!");
}

void peri_task_dispatch_ir(peri_ir_cb cb, uint32_t code) {
  if (!post({PERI_MSG_IR, fn_word(cb), static_cast<VP_INT>(code)}))
    printk("peri_task_dispatch_ir() queue overflow!");
}
