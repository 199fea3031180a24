// The builders' module record, their parameter buffers, the trace switches and the frame every
// builder ends in.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "arch/dram.h"
#include "dsp/iav_cmd.h"
#include "dsp_cmd_frame.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"

namespace {

// cmd_buf holds physical addresses of the aligned buffers, so the raw block pointers must be kept
// beside them: rel_align_buf takes those.
struct BuilderModule {
  dsp_cmd_builder_state st;
  void* buf_raw[DSP_CMD_BUF_NUM];  // pool blocks behind cmd_buf, kept for the system's life
};
BuilderModule bm;
FW_BSS(bm);

// The header with its %s (if any) replaced by the tag.
void print_header(const char* header, const char* tag) {
  // Only the first %s is replaced. The header is passed as an argument, never as the format, so
  // any other percent sign in it prints as it stands.
  const std::string_view h{header};
  const size_t at = h.find("%s");
  if (at == std::string_view::npos) {
    printk("%s", header);
    return;
  }
  printk("%.*s%s%s", static_cast<int>(at), header, tag, header + at + 2);
}

// unit must not exceed 4, or the copy overruns v. Shorter units come back zero-extended, and
// memcpy allows an unaligned p.
uint32_t unit_at(const uint8_t* p, uint32_t unit) {
  uint32_t v = 0;
  std::memcpy(&v, p, unit);  // little-endian host, as the DSP
  return v;
}

}  // namespace

dsp_cmd_builder_state& dsp_cmd_state() { return bm.st; }
const dsp_cmd_builder_state* dsp_cmd_state_get() { return &bm.st; }

int iav_alloc_cmd_bufs() {
  // The first entry stands for the whole set, because a failure part-way clears every entry; a
  // later call then starts again from buffer 0.
  if (bm.st.cmd_buf[0]) return 0;
  for (uint32_t i = 0; i < DSP_CMD_BUF_NUM; ++i) {
    void* a = nullptr;
    if (get_align_buf(&a, &bm.buf_raw[i], dsp_cmd_buf_size(i), 32, 1) != 0 || !a) {
      printk("iav_alloc_cmd_bufs: no memory for command buffer %u", i);
      // Entry i itself was not obtained, so only the blocks before it are released.
      for (uint32_t j = 0; j < i; ++j) rel_align_buf(bm.buf_raw[j], 1);
      std::memset(bm.buf_raw, 0, sizeof bm.buf_raw);
      std::memset(bm.st.cmd_buf, 0, sizeof bm.st.cmd_buf);
      return -1;
    }
    std::memset(a, 0, dsp_cmd_buf_size(i));
    bm.st.cmd_buf[i] = dram_phys(a);
  }
  return 0;
}

// 0 means either an index out of range or buffers not yet allocated.
uint32_t dsp_cmd_buf(uint32_t i) { return i < DSP_CMD_BUF_NUM ? bm.st.cmd_buf[i] : 0; }

void iav_set_dsp_cmd_log(int on) { bm.st.dsp_cmd_log = on != 0; }
void iav_set_idsp_cmd_log(int on) { bm.st.idsp_cmd_log = on != 0; }
int iav_dsp_cmd_log_on() { return bm.st.dsp_cmd_log || bm.st.idsp_cmd_log; }
uint32_t iav_get_no_delay_area() { return bm.st.no_delay_ready ? bm.st.no_delay_slot[0] : 0; }

bool dsp_cmd_traced(const dsp_cmd_info_t& row) {
  switch (row.trace) {
    case dsp_cmd_trace::DSP: return bm.st.dsp_cmd_log != 0;
    case dsp_cmd_trace::IDSP: return bm.st.idsp_cmd_log != 0;
    case dsp_cmd_trace::NONE: break;
  }
  return false;
}

void dsp_cmd_print_fields(const void* cmd, std::span<const dsp_cmd_field_t> fields) {
  const auto* b = static_cast<const uint8_t*>(cmd);
  for (const dsp_cmd_field_t& f : fields) {
    for (uint32_t i = 0; i < f.count; ++i) {
      uint32_t v = unit_at(b + f.offset + i * f.unit, f.unit);
      // bits == 0 prints the whole unit. Otherwise 0xB4 with shift 4 and bits 3 gives 0xB & 7 = 3.
      // A width of 32 is handled apart because shifting a 32-bit value by 32 is undefined.
      if (f.bits) v = (v >> f.shift) & ((f.bits >= 32) ? 0xffffffffu : (1u << f.bits) - 1);
      char idx[16] = "";
      // A lone element with first_index 0 gets no index; count 3 with first_index 2 prints [2] to
      // [4].
      if (f.count > 1 || f.first_index) std::snprintf(idx, sizeof idx, "[%u]", f.first_index + i);
      if (f.dec)
        printk("DSP_LOG: %s%s = %d", f.name, idx, static_cast<int>(v));
      else
        printk("DSP_LOG: %s%s = 0x%X", f.name, idx, v);
    }
  }
}

int dsp_cmd_set_result(int r) {
  bm.st.last_result = r;
  return r;
}

int dsp_cmd_issue(const dsp_cmd_info_t& row, const void* cmd,
                  std::span<const dsp_cmd_field_t> fields) {
  // Both choices are read once, so the header's tag matches the route taken and the fields follow
  // the same trace decision.
  const bool traced = dsp_cmd_traced(row);
  const bool to_default = row.path == dsp_cmd_path::D && iav_default_cmd_building();
  if (traced && row.header) print_header(row.header, to_default ? "[default_cmd]:" : "#");
  // Stays -1 if the row's path matches no case.
  int r = -1;
  switch (row.path) {
    case dsp_cmd_path::D:
      // While the default command is being built, path D appends to it instead of sending; the
      // other paths still send at once.
      r = to_default ? iav_default_cmd_append(cmd, row.size) : iav_send_dsp_cmd(0, cmd, row.size, 0);
      break;
    case dsp_cmd_path::R: r = iav_send_dsp_cmd(0, cmd, row.size, 0); break;
    case dsp_cmd_path::RESET: r = iav_send_dsp_cmd(0, cmd, row.size, 1); break;
    case dsp_cmd_path::DIRECT: r = iav_send_dsp_cmd_direct(cmd, row.size); break;
  }
  dsp_cmd_set_result(r);
  // The fields are printed only once the command is accepted, so a header with no fields after it
  // in the trace marks a failed one.
  if (traced && r >= 0) dsp_cmd_print_fields(cmd, fields);
  return r;
}
