// How the DSP model reads one command: its fields by offset, width and bits. Each command class
// has its own table; the decoder looks a code up in all of them.
#pragma once
#include <cstdint>
#include <span>

namespace sim::dsp {

struct FieldLayout {
  const char* name;
  uint8_t offset;     // byte offset of the little-endian unit
  uint8_t size;       // unit bytes: 1, 2 or 4
  uint8_t lsb = 0;    // first bit of the field inside the unit
  uint8_t width = 0;  // bits; 0: the whole unit
  uint8_t count = 1;  // consecutive units of an array
};

struct CmdLayout {
  uint32_t code;     // bits 0-23 of word 0
  bool has_stream;   // word 0 carries the channel (bits 24-29) and stream (bits 30-31)
  const char* name;
  std::span<const FieldLayout> fields;
};

// The class tables.
std::span<const CmdLayout> sys_cmd_layouts();    // 0x1xxx and 0xffxx
std::span<const CmdLayout> idsp_cmd_layouts();   // 0x2xxx, 0xf0xx, 0xff04 and 0xff05
std::span<const CmdLayout> enc_cmd_layouts();    // 0x3xxx
std::span<const CmdLayout> still_cmd_layouts();  // 0x4xxx
std::span<const CmdLayout> dec_cmd_layouts();    // 0x5xxx

}  // namespace sim::dsp
