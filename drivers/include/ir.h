// The infrared receiver (IR_BASE, IR_IRQ): the widths of a remote control's pulses, in counts of
// 27 MHz / 0x800, come through the receiver's FIFO into a ring of 512; one of four pulse-train
// decoders turns them into codes, which reach up to eight callbacks through the peripheral event
// task. The interrupt handler and a 250 ms clean-up run the same routine.
#pragma once
#include <cstdint>

#include "kernel.h"
#include "peri_task.h"

// Protocols: NEC (the default), AEHA 48-bit, SIRC 12-bit, RC-5.
inline constexpr uint32_t IR_PROTO_NEC = 0x10;
inline constexpr uint32_t IR_PROTO_AEHA = 0x20;
inline constexpr uint32_t IR_PROTO_SIRC = 0x30;
inline constexpr uint32_t IR_PROTO_RC5 = 0x40;
inline constexpr unsigned IR_CALLBACKS = 8;
inline constexpr unsigned IR_RING_SIZE = 512;
inline constexpr uint32_t IR_CLEANUP_MS = 250;

// A decoder's results: a code, a repeat frame (code 0), or no frame (code 0xFF); IR_INCOMPLETE
// when the widths end inside what could still become a frame.
inline constexpr int IR_CODE = 0;
inline constexpr int IR_REPEAT = 1;
inline constexpr int IR_NO_FRAME = -1;
inline constexpr int IR_INCOMPLETE = -2;
inline constexpr uint32_t IR_BAD_CODE = 0xFF;

using ir_callback = peri_ir_cb;

void ir_init();
void ir_set_protocol(uint32_t protocol);
void ir_add_callback(ir_callback cb);
void ir_del_callback(ir_callback cb);
void ir_disable();
void ir_restart();
// The interrupt handler (line 22), also run by the clean-up handler.
void ir_isr(VP_INT arg);
// The protocol the decoder reads; widths waiting in the ring; widths lost to a full ring.
uint32_t ir_get_protocol();
uint32_t ir_ring_count();
uint32_t ir_ring_dropped();

// The ring as the decoders see it: a cursor starting at the ring's read index.
struct ir_cursor {
  uint32_t pos;
};
// The width at the cursor plus `ahead` (0 at the write index); whether that many widths remain.
uint16_t ir_peek(const ir_cursor& c, uint32_t ahead = 0);
bool ir_avail(const ir_cursor& c, uint32_t n);
// A decoder: reads from the cursor, stores a code, and returns IR_CODE or IR_REPEAT with the
// cursor past the frame, or IR_NO_FRAME / IR_INCOMPLETE.
using ir_decoder = int (*)(ir_cursor& c, uint32_t* code);
int ir_decode_nec(ir_cursor& c, uint32_t* code);
int ir_decode_aeha(ir_cursor& c, uint32_t* code);
int ir_decode_sirc(ir_cursor& c, uint32_t* code);
int ir_decode_rc5(ir_cursor& c, uint32_t* code);
