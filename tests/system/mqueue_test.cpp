// The message-queue library: order, blocking and release, interrupt-side senders, wrong ids.
#include <gtest/gtest.h>

#include <string>

#include "ktest.h"
#include "mqueue.h"
#include "systest.h"

namespace {

// Polling receives end the loop as soon as the queue is empty, so this drains the queue without
// blocking. Each message becomes "a.b.c " with a trailing space, and the expected strings depend
// on that space.
std::string take_all(int id) {
  std::string out;
  uint32_t a, b, c;
  while (prcv_mqueue(id, &a, &b, &c) == 0)
    out += std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + " ";
  return out;
}

TEST(MQueue, OrderForcedSendAndPolling) {
  ktest::run([] {
    systest::system_start();
    const int id = acre_mqueue(3);
    ASSERT_GE(id, 1);
    EXPECT_EQ(snd_mqueue(id, 1, 10, 100), 0);
    EXPECT_EQ(snd_mqueue(id, 2, 20, 200), 0);
    EXPECT_EQ(snd_mqueue(id, 3, 30, 300), 0);
    // With three messages in a queue of three, the polling send returns -1 at once. A plain
    // snd_mqueue here would wait, and no other task in this test would make room.
    EXPECT_EQ(psnd_mqueue(id, 9, 9, 9), -1);
    // The forced send overwrites 3.30.300, so count stays 3 while total rises to 4, because total
    // counts accepted sends and not messages held.
    EXPECT_EQ(fsnd_mqueue(id, 4, 40, 400), 0) << "replaces the newest";
    mqueue_stat st{};
    ASSERT_EQ(mqueue_ref(id, &st), 0);
    EXPECT_EQ(st.count, 3);
    EXPECT_EQ(st.total, 4);
    EXPECT_EQ(st.high_water, 3);
    EXPECT_EQ(take_all(id), "1.10.100 2.20.200 4.40.400 ");
    uint32_t a = 7, b = 7, c = 7;
    EXPECT_EQ(prcv_mqueue(id, &a, &b, &c), -1);
    EXPECT_EQ(a + b + c, 21u) << "outputs untouched";
    // The ring wraps many times over.
    for (uint32_t i = 0; i < 20; ++i) {
      // Each pass puts two messages through a queue of three, so the starting position keeps
      // moving. Both carry i in the first word; the second word, i + 1 or 0, tells them apart and
      // proves the order.
      EXPECT_EQ(snd_mqueue(id, i, i + 1, i + 2), 0);
      EXPECT_EQ(psnd_mqueue(id, i, 0, 0), 0);
      EXPECT_EQ(rcv_mqueue(id, &a, &b, &c), 0);
      EXPECT_EQ(a, i);
      EXPECT_EQ(c, i + 2);
      EXPECT_EQ(rcv_mqueue(id, &a, &b, &c), 0);
      EXPECT_EQ(a, i);
      EXPECT_EQ(b, 0u);
    }
    EXPECT_EQ(del_mqueue(id), 0);
  });
}

TEST(MQueue, HighWaterAndSlotLimit) {
  ktest::run([] {
    systest::system_start();
    const int big = acre_mqueue(128);
    for (uint32_t i = 0; i < 128; ++i) ASSERT_EQ(psnd_mqueue(big, i, 0, 0), 0);
    EXPECT_EQ(psnd_mqueue(big, 0, 0, 0), -1);
    mqueue_stat st{};
    mqueue_ref(big, &st);
    EXPECT_EQ(st.high_water, 128);
    // Draining brings count back to 0 but must leave the high-water mark at 128.
    take_all(big);
    mqueue_ref(big, &st);
    EXPECT_EQ(st.high_water, 128);
    EXPECT_EQ(st.count, 0);
    // Ids are slot numbers starting at 1. The big queue holds id 1, so the loop expects 2, 3 and
    // so on until the table is full.
    int ids[MQUEUE_NUM] = {big};
    for (int i = 1; i < MQUEUE_NUM; ++i) {
      ids[i] = acre_mqueue(4);
      EXPECT_EQ(ids[i], i + 1);
    }
    EXPECT_EQ(acre_mqueue(4), 0) << "a seventeenth queue";
    EXPECT_EQ(del_mqueue(ids[5]), 0);
    EXPECT_EQ(acre_mqueue(4), ids[5]) << "the lowest free slot";
    EXPECT_EQ(acre_mqueue(0), 0);
    // A ring larger than pool 1 can grant: no queue, and the slot stays free.
    EXPECT_EQ(del_mqueue(ids[3]), 0);
    // A failed creation returns 0. The next creation must get ids[3] again, which shows that the
    // failure did not use up the slot.
    EXPECT_EQ(acre_mqueue(0x7000000), 0);
    EXPECT_EQ(acre_mqueue(2), ids[3]);
  });
}

// Shared by the sender and receiver tasks; the receiver does not read n. The tasks hold only
// pointers to it and to the trace, so both must outlive them.
struct SenderArg {
  int id;
  uint32_t n;
  std::string* trace;
};

// The trace is written after the send returns, so "sent" marks the moment of release and not the
// call. A sender blocked on a full queue leaves no mark.
void sender(VP_INT exinf) {
  auto* a = reinterpret_cast<SenderArg*>(exinf);
  EXPECT_EQ(snd_mqueue(a->id, a->n, 0, 0), 0);
  *a->trace += "sent" + std::to_string(a->n) + " ";
  ext_tsk();
}

TEST(MQueue, BlockedSendersAreReleasedInOrder) {
  std::string trace;
  ktest::run([&] {
    systest::system_start();
    const int id = acre_mqueue(1);
    EXPECT_EQ(snd_mqueue(id, 0, 0, 0), 0);
    SenderArg args[3] = {{id, 1, &trace}, {id, 2, &trace}, {id, 3, &trace}};
    for (auto& a : args) {
      // More urgent than the root: each runs at once and blocks on the full queue.
      T_CTSK pk = ktest::task(sender, 40, reinterpret_cast<VP_INT>(&a), TA_ACT);
      ASSERT_GT(acre_tsk(&pk), 0);
    }
    // An empty trace proves that all three senders have started and are blocked, since one that
    // got through would have written "sent".
    EXPECT_EQ(trace, "");
    uint32_t a, b, c;
    // Four receives take the root's message 0 and then those of the three senders. The last one
    // finds no sender waiting, so "got3" has no "sent" before it.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(rcv_mqueue(id, &a, &b, &c), 0);
      trace += "got" + std::to_string(a) + " ";
    }
    uint32_t x = 0;
    EXPECT_EQ(prcv_mqueue(id, &x, &x, &x), -1);
  });
  // Each receive frees the one slot and releases the first waiting sender, which, more urgent,
  // runs as soon as the receive leaves its lock.
  EXPECT_EQ(trace, "sent1 got0 sent2 got1 sent3 got2 got3 ");
}

void receiver(VP_INT exinf) {
  auto* a = reinterpret_cast<SenderArg*>(exinf);
  uint32_t w1, w2, w3;
  EXPECT_EQ(rcv_mqueue(a->id, &w1, &w2, &w3), 0);
  *a->trace += "received" + std::to_string(w1) + "." + std::to_string(w3) + " ";
  ext_tsk();
}

TEST(MQueue, ReceiverWokenByAnInterruptHandler) {
  std::string trace;
  ktest::run([&] {
    systest::system_start();
    const int id = acre_mqueue(4);
    SenderArg arg{id, 0, &trace};
    T_CTSK pk = ktest::task(receiver, 40, reinterpret_cast<VP_INT>(&arg), TA_ACT);
    ASSERT_GT(acre_tsk(&pk), 0);
    trace += "waiting ";
    // The send in the handler releases the receiver, which is more urgent than the root and so
    // runs before in_isr returns to it. That puts "received5.7" ahead of "back".
    systest::in_isr([&] { EXPECT_EQ(ipsnd_mqueue(id, 5, 6, 7), 0); });
    trace += "back ";
  });
  EXPECT_EQ(trace, "waiting received5.7 back ");
}

TEST(MQueue, InterruptSideSendsOnAFullQueue) {
  auto r = ktest::run([] {
    systest::system_start();
    const int id = acre_mqueue(2);
    snd_mqueue(id, 1, 0, 0);
    snd_mqueue(id, 2, 0, 0);
    systest::in_isr([&] {
      // An interrupt handler cannot wait. On a full queue ipsnd_mqueue reports -1, while
      // isnd_mqueue returns 0 even though its message is lost; the loss shows only in the dropped
      // count and on the console.
      EXPECT_EQ(ipsnd_mqueue(id, 3, 0, 0), -1);
      EXPECT_EQ(isnd_mqueue(id, 4, 0, 0), 0);
      EXPECT_EQ(isnd_mqueue(id, 5, 0, 0), 0);
    });
    mqueue_stat st{};
    mqueue_ref(id, &st);
    EXPECT_EQ(st.count, 2) << "never above the capacity";
    EXPECT_EQ(st.dropped, 2);
    EXPECT_EQ(st.total, 2);
    EXPECT_EQ(take_all(id), "1.0.0 2.0.0 ") << "the unread messages are kept";
    // Now there is room: 6 and 7 fill the queue, then the forced 8 replaces 7, the newest, and
    // leaves 6 alone.
    systest::in_isr([&] {
      EXPECT_EQ(isnd_mqueue(id, 6, 0, 0), 0);
      EXPECT_EQ(ifsnd_mqueue(id, 7, 0, 0), 0);
      EXPECT_EQ(ifsnd_mqueue(id, 8, 0, 0), 0);
    });
    EXPECT_EQ(take_all(id), "6.0.0 8.0.0 ");
  });
  // The exact match allows one line for each of the two isnd_mqueue calls on the full queue and
  // nothing from the other sends. The 1 is the id of the first queue created.
  const std::string line = "MQUEUE: isnd_mqueue(1) waits for space\r\n";
  EXPECT_EQ(r.tap, line + line);
}

TEST(MQueue, WrongIdsFailAndTouchNothing) {
  auto r = ktest::run([] {
    systest::system_start();
    const int id = acre_mqueue(2);
    EXPECT_EQ(id, 1);
    const int deleted = acre_mqueue(2);
    EXPECT_EQ(del_mqueue(deleted), 0);
    // 0 and 17 lie just outside the valid range of 1 to 16, -1 is negative, 5 is in range but
    // never created, and the deleted id is 2.
    for (int bad : {0, 17, -1, 5, deleted}) {
      uint32_t a = 11, b = 22, c = 33;
      EXPECT_EQ(snd_mqueue(bad, 1, 2, 3), -1) << bad;
      EXPECT_EQ(psnd_mqueue(bad, 1, 2, 3), -1) << bad;
      EXPECT_EQ(fsnd_mqueue(bad, 1, 2, 3), -1) << bad;
      EXPECT_EQ(rcv_mqueue(bad, &a, &b, &c), -1) << bad;
      EXPECT_EQ(prcv_mqueue(bad, &a, &b, &c), -1) << bad;
      // Packs three checks into one number: 11, 22 and 33 give 112233 only if no output word was
      // changed.
      EXPECT_EQ(a * 10000 + b * 100 + c, 112233u) << bad;
      EXPECT_EQ(del_mqueue(bad), -1) << bad;
      systest::in_isr([&] {
        EXPECT_EQ(isnd_mqueue(bad, 1, 2, 3), -1) << bad;
        EXPECT_EQ(ipsnd_mqueue(bad, 1, 2, 3), -1) << bad;
        EXPECT_EQ(ifsnd_mqueue(bad, 1, 2, 3), -1) << bad;
      });
      mqueue_stat st{};
      EXPECT_EQ(mqueue_ref(bad, &st), -1);
    }
    mqueue_stat st{};
    mqueue_ref(id, &st);
    EXPECT_EQ(st.total, 0) << "the live queue saw nothing";
  });
  // Samples one or two bad ids for each call. Every message must name the call that was made and
  // the id it was given.
  for (const char* call : {"snd_mqueue(17)", "psnd_mqueue(0)", "fsnd_mqueue(-1)",
                           "rcv_mqueue(5)", "rcv_mqueue(2)", "del_mqueue(17)",
                           "isnd_mqueue(0)", "ipsnd_mqueue(5)", "ifsnd_mqueue(2)"})
    EXPECT_NE(r.tap.find(std::string("MQUEUE: ") + call + " fails\r\n"), std::string::npos)
        << call;
}

}  // namespace
