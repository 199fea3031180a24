// The button task: takes button words from its queue and calls the one registered callback. With
// a repeat interval, the last word is dispatched again every interval until a release arrives.
#include <array>

#include "key_input.h"
#include "printk.h"
#include "system.h"

namespace {

struct ButtonState {
  uint32_t running;
  button_handler handler;
  ID tskid;
  ID dtqid;
  // Storage lent to the kernel for the data queue, as `stack` is for the task, so both must stay
  // in place while those objects exist.
  std::array<VP_INT, BUTTON_QUEUE_WORDS> queue;
  uint32_t repeat_ms;
  alignas(8) uint8_t stack[BUTTON_TASK_STACK];
};
ButtonState btn;
FW_BSS(btn);

// Its upper half decodes to key -1, which the range check in button_task rejects, so a timeout
// with nothing kept calls no handler.
constexpr VP_INT NO_WORD = -1;

VP_INT word_of(uint32_t key, uint32_t event) { return static_cast<VP_INT>(button_word(key, event)); }

}  // namespace

void button_init() {
  btn = ButtonState{};
  // Set before the task is created: TA_ACT makes it ready at once, and its loop ends when this is
  // 0.
  btn.running = 1;
  const T_CTSK ctsk{TA_HLNG | TA_ACT, 0, button_task, BUTTON_TASK_PRI, BUTTON_TASK_STACK, btn.stack};
  btn.tskid = acre_tsk(&ctsk);
  set_tsk_name(btn.tskid, "button_task");
  const T_CDTQ cdtq{TA_TFIFO, BUTTON_QUEUE_WORDS, btn.queue.data()};
  btn.dtqid = acre_dtq(&cdtq);
}

void button_task(VP_INT) {
  VP_INT kept = NO_WORD;
  while (btn.running) {
    VP_INT w = 0;
    const ER er = btn.repeat_ms ? trcv_dtq(btn.dtqid, &w, static_cast<TMO>(btn.repeat_ms))
                                : rcv_dtq(btn.dtqid, &w);
    if (er == E_OK) kept = w;
    else if (er != E_TMOUT) continue;
    // After a timeout this is still the previous word, which makes the repeat. For example,
    // 0x00030001 gives key 3, event 1.
    const int32_t word = static_cast<int32_t>(static_cast<uint32_t>(kept));
    const int32_t key = word >> 16;
    const uint32_t event = static_cast<uint32_t>(word) & 0xFFF;
    if (key >= 0 && key < static_cast<int32_t>(BUTTON_KEYS) && event < BUTTON_EVENTS && btn.handler)
      btn.handler(static_cast<uint32_t>(key), event);
    // A release ends the repetition.
    if (btn.repeat_ms && event == BUTTON_RELEASE) kept = NO_WORD;
  }
  ext_tsk();
}

void button_register_handler(button_handler h) {
  // The first handler stays until it is unregistered; a later one is ignored without notice.
  if (h && !btn.handler) btn.handler = h;
}

void button_unregister_handler(button_handler h) {
  if (btn.handler == h) btn.handler = nullptr;
}

// A forced send never waits: a full queue loses its oldest word.
void button_snd_event(uint32_t key, uint32_t event) { fsnd_dtq(btn.dtqid, word_of(key, event)); }

// The variant for handler context, used by the cyclic key scan.
void button_isnd_event(uint32_t key, uint32_t event) { ifsnd_dtq(btn.dtqid, word_of(key, event)); }

// Zero ends repetition. A task already waiting without a timeout picks up a new interval only
// after the next word.
void button_set_repeat(uint32_t ms) { btn.repeat_ms = ms; }

ID button_task_id() { return btn.tskid; }
