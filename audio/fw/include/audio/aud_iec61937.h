// The IEC 61937 burst parser of the external-codec path: finds the bursts (Pa 0xF872, Pb 0x4E1F,
// Pc the burst info, Pd the payload length in bits) in received 16-bit words and writes each one,
// its 8-byte header and then its payload, into one slot of a buffer object.
#pragma once
#include <cstdint>
#include <span>

// Where the bursts go: a slot of `slot_bytes` to write one burst into (null: none free), and
// its commit with the frame number and the payload bytes.
struct extaud_sink_t {
  uint8_t* (*get_slot)(void* ctx);
  void (*commit)(void* ctx, uint32_t frame_no, uint32_t payload_bytes);
  void* ctx;
  uint32_t slot_bytes;
};

struct extaud_parser_t {
  uint8_t pa_seen, pb_seen, pc_seen, pd_seen;
  uint16_t pc, pd;
  uint8_t in_payload;
  int32_t words_left;
  uint32_t payload_bytes;
  uint8_t have_slot;
  uint8_t* slot;
  uint8_t* wp;
  uint32_t frames;    // bursts completed: the frame number of each slot
  uint32_t rejected;  // bursts whose header and payload would not fit a slot
};

// Clears the sync state (a lost link, an overflow of the receive ring).
void extaud_parser_resync(extaud_parser_t* p);
// Parses the low 16 bits of each word. `link` false: the words are given up and the sync state
// cleared. Returns the words consumed (fewer when no slot came free in time).
uint32_t extaud_parse_words(extaud_parser_t* p, std::span<const uint32_t> words, bool link,
                            const extaud_sink_t& sink);
