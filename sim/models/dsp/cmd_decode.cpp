// Decoding of DSP command slots into named fields, from the class tables of command layouts.
#include <cstring>

#include "cmd_layout.h"
#include "sim/dsp_cmd_decode.h"

namespace sim::dsp {

namespace {

// Word 0 of a stream-carrying command: the code in bits 0-23, channel 24-29, stream 30-31.
constexpr uint32_t CODE_MASK = 0x00ffffffu;

const CmdLayout* find(uint32_t word0) {
  const std::span<const CmdLayout> classes[] = {sys_cmd_layouts(), idsp_cmd_layouts(),
                                                 enc_cmd_layouts(), still_cmd_layouts(),
                                                 dec_cmd_layouts()};
  for (const auto& table : classes) {
    for (const CmdLayout& l : table) {
      if (l.code == word0) return &l;
      // Bits 24-31 carry channel and stream, so they are masked off for a stream-carrying layout:
      // 0x41001002 matches 0x1002. A layout without a stream has to equal the whole word.
      if (l.has_stream && l.code == (word0 & CODE_MASK)) return &l;
    }
  }
  return nullptr;
}

uint32_t unit(const Cmd& cmd, uint32_t offset, uint32_t size) {
  uint32_t v = 0;
  // Bytes past the end of the slot count as zero, so a layout that overruns cannot read outside
  // cmd.
  for (uint32_t i = 0; i < size && offset + i < CMD_SIZE; ++i)
    v |= uint32_t{cmd[offset + i]} << (8 * i);
  return v;
}

}  // namespace

bool decode_command(const Cmd& cmd, CmdDecoding* out) {
  out->code = cmd_code(cmd);
  out->name = "unknown";
  out->fields.clear();
  // The output is reset before the lookup, so a failed decode still returns the code, the name
  // "unknown" and an empty field list.
  const CmdLayout* l = find(out->code);
  if (!l) return false;
  out->name = l->name;
  if (l->has_stream) {
    out->fields.push_back({"channel", (out->code >> 24) & 0x3f});
    out->fields.push_back({"stream", out->code >> 30});
  }
  for (const FieldLayout& f : l->fields) {
    for (uint32_t i = 0; i < f.count; ++i) {
      uint32_t v = unit(cmd, f.offset + i * f.size, f.size);
      // A width of 32 is handled apart because shifting a 32-bit value by 32 is undefined. With
      // lsb 4 and width 4, 0x21 gives 2.
      if (f.width) v = (v >> f.lsb) & (f.width >= 32 ? ~0u : (1u << f.width) - 1);
      std::string name = f.name;
      if (f.count > 1) name += "[" + std::to_string(i) + "]";
      out->fields.push_back({std::move(name), v});
    }
  }
  return true;
}

}  // namespace sim::dsp
