// Helpers of the DSP interface tests: the start-up they need, a command area, commands, and a
// pacing interrupt played by a cyclic handler.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "dsp/iav_cmd.h"
#include "dsp/iav_intr.h"
#include "ktest.h"
#include "dsp/dsp_cmd.h"
#include "dsp/iavobj.h"
#include "sim/dsp_cmd_decode.h"
#include "sim/dsp_io.h"
#include "sysmem.h"
#include "systest.h"

namespace dsptest {

// Runs the body on a board and checks that it ran to its end.
inline ktest::Result run(std::function<void()> body, sim::ns_t limit = 60 * sim::NS_PER_S) {
  bool finished = false;
  ktest::Result r = ktest::run(
      [&] {
        body();
        finished = true;
      },
      limit);
  EXPECT_TRUE(finished) << "the body did not reach its end";
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  return r;
}

// A cleared 4096-byte command area (ARM address).
inline uint32_t new_area() {
  void* a = nullptr;
  void* raw = nullptr;
  EXPECT_EQ(get_align_buf(&a, &raw, DSP_CMD_AREA_SIZE, 32, 1), 0);
  std::memset(a, 0, DSP_CMD_AREA_SIZE);
  return dram_phys(a);
}

inline dsp_cmd_t cmd(uint32_t code, uint32_t fill = 0) {
  dsp_cmd_t c{};
  c.cmd_code = code;
  for (auto& w : c.param) w = fill;
  return c;
}

inline std::vector<uint32_t> codes(const std::vector<sim::dsp::Cmd>& v) {
  std::vector<uint32_t> out;
  for (const auto& c : v) out.push_back(sim::dsp::cmd_code(c));
  return out;
}

// The command tests' board: ring 0 over a command area, the builders' buffers, a default queue,
// the buffer objects, and the DSP model's reader of the area.
struct CmdBench {
  uint32_t area = 0;
  uint32_t dflt = 0;
  std::unique_ptr<sim::dsp::CmdAreaReader> reader;

  void start() {
    systest::system_start();
    ASSERT_EQ(iav_msg_mem_init(), 0);
    area = new_area();
    dflt = new_area();
    ASSERT_EQ(iav_cmd_ring_init(area), 0);
    ASSERT_EQ(iav_alloc_cmd_bufs(), 0);
    ASSERT_EQ(iav_default_cmd_init(dflt, 32), 0);
    ASSERT_EQ(iavobj_init(16u << 20), 0);
    iav_default_cmd_building_set(0);
    reader = std::make_unique<sim::dsp::CmdAreaReader>(area);
  }
  void stop() { reader.reset(); }
  // One delivery, read by the model.
  std::vector<sim::dsp::Cmd> deliver() {
    systest::in_isr([] { iav_cmd_copy_ring(0); });
    std::vector<sim::dsp::Cmd> got;
    reader->read(&got);
    return got;
  }
};

using Fields = std::vector<std::pair<std::string, uint32_t>>;

// The fields the model decoded, by name; the channel and stream of word 0 left out on request.
inline Fields fields_of(const sim::dsp::CmdDecoding& d, bool with_stream = true) {
  Fields out;
  for (const auto& f : d.fields)
    if (with_stream || (f.name != "channel" && f.name != "stream")) out.emplace_back(f.name, f.value);
  return out;
}

// What one pacing interrupt does: the ring's batch, then the temporary buffer, then the DSP
// reads the area.
struct Pacer {
  sim::dsp::CmdAreaReader reader;
  std::vector<std::vector<uint32_t>> batches;  // the codes of every batch read
  bool enable_on_tick = false;                 // a VDSP interrupt ends a diversion
  explicit Pacer(uint32_t area) : reader(area) {}
  void tick() {
    iav_cmd_copy_ring(0);
    if (enable_on_tick) iav_cmd_enable();
    iav_cmd_copy_temp();
    iav_vdsp_isr_count_add();
    std::vector<sim::dsp::Cmd> got;
    if (reader.read(&got)) batches.push_back(codes(got));
  }
  std::vector<uint32_t> all() const {
    std::vector<uint32_t> out;
    for (const auto& b : batches) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
};

inline Pacer*& pacer() {
  static Pacer* p = nullptr;
  return p;
}

inline void pacer_handler(VP_INT) { pacer()->tick(); }

// A cyclic handler that paces every `ms`.
inline ID start_pacer(Pacer* p, RELTIM ms) {
  pacer() = p;
  const T_CCYC c{TA_STA, 0, pacer_handler, ms, ms};
  const ER_ID id = acre_cyc(&c);
  EXPECT_GT(id, 0);
  return id;
}

// One pacing interrupt, now.
inline void tick_now(Pacer* p) {
  systest::in_isr([p] { p->tick(); });
}

}  // namespace dsptest
