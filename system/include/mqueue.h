// Queues of three-word messages (a code and two parameters) for the middleware managers: 16
// queues, senders wait for space, interrupt-side senders never wait.
#pragma once
#include <cstdint>

#include "kernel.h"

inline constexpr int MQUEUE_NUM = 16;
inline constexpr uint32_t MQUEUE_MSG_SIZE = 12;
// Bits of a queue's event flag.
inline constexpr FLGPTN MQ_SPACE = 0x1;
inline constexpr FLGPTN MQ_MSG = 0x2;

// The state of one queue as mqueue_ref reports it.
struct mqueue_stat {
  int32_t capacity;
  int32_t count;
  int32_t high_water;
  int32_t total;
  int32_t dropped;  // interrupt-side messages refused by a full queue
};

void mqueue_init();
int acre_mqueue(int capacity);
int del_mqueue(int id);
int snd_mqueue(int id, uint32_t w1, uint32_t w2, uint32_t w3);
int psnd_mqueue(int id, uint32_t w1, uint32_t w2, uint32_t w3);
int fsnd_mqueue(int id, uint32_t w1, uint32_t w2, uint32_t w3);
int isnd_mqueue(int id, uint32_t w1, uint32_t w2, uint32_t w3);
int ipsnd_mqueue(int id, uint32_t w1, uint32_t w2, uint32_t w3);
int ifsnd_mqueue(int id, uint32_t w1, uint32_t w2, uint32_t w3);
int rcv_mqueue(int id, uint32_t* w1, uint32_t* w2, uint32_t* w3);
int prcv_mqueue(int id, uint32_t* w1, uint32_t* w2, uint32_t* w3);
int mqueue_ref(int id, mqueue_stat* st);
