// The image pipeline's test rig: a kernel-test board with the DSP booted into encode mode, a
// stand-in recorder that records the words the pipeline tells it, the pipeline registered with
// its tables, the first sensor read-out selected and the sensor running.
#pragma once
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "arch/dram.h"
#include "dsp/dsp_cmd_enc.h"
#include "dsp/dsp_map.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dsp/iav_vout.h"
#include "dsp/iavobj.h"
#include "dspboot.h"
#include "image/img_dsp.h"
#include "image/img_mgr.h"
#include "image/img_param.h"
#include "image/img_state.h"
#include "image/img_tables.h"
#include "image/lens.h"
#include "image/sensor_img.h"
#include "ktest.h"
#include "lcd.h"
#include "mqueue.h"
#include "mw/mw.h"
#include "mwboard.h"
#include "ov2710.h"
#include "peripheral.h"
#include "sim/capture.h"
#include "sysmem.h"
#include "vdev.h"
#include "vin.h"

namespace img_rig {

using mwboard::count_of;

// ---- the rig ----

inline std::vector<uint32_t> words;  // what the recorder was told, in order
inline std::vector<uint8_t> modes;   // 0xB6000851 read when each word came

inline int32_t recorder_func(uint32_t cmd, uintptr_t, uintptr_t) {
  words.push_back(cmd);
  uint8_t m = 0xEE;
  AMP_sensor_img_cmd(0xB6000851, reinterpret_cast<uintptr_t>(&m), 0);
  modes.push_back(m);
  return 0;
}
inline const MW_MODULE_DESC STAND_IN_RECORDER{[] { return 0; }, nullptr,       nullptr, nullptr,
                                              nullptr,          recorder_func, nullptr};

// The DSP booted into encode mode, the stand-in recorder, the pipeline registered with its
// tables, the first sensor read-out selected and the sensor running; then `body`.
inline std::string run_image(std::function<void()> body, sim::ns_t limit = 60 * sim::NS_PER_S,
                             std::function<void()> boot_config = nullptr) {
  return mwboard::run_board(
      [&] {
        peripheral_init();
        dspboot::init(0x1000000);
        iav_default_cmd_config(1);
        if (boot_config) boot_config();
        iav_default_cmd_config(0);
        ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
        words.clear();
        modes.clear();
        ASSERT_EQ(AMP_recorder_cmd(0xBA001001, reinterpret_cast<uintptr_t>(&STAND_IN_RECORDER), 0),
                  0);
        ASSERT_EQ(sensor_img_register(), 0);
        ASSERT_EQ(AMP_sensor_img_cmd(0xB6000849, 1, 0), 0);
        ASSERT_EQ(sensor_init(0), 0);
        body();
      },
      limit);
}

inline int32_t cmd(uint32_t word, uintptr_t a = 0, uintptr_t b = 0) {
  return AMP_sensor_img_cmd(word, a, b);
}
template <class T>
uintptr_t ptr(T* p) {
  return reinterpret_cast<uintptr_t>(p);
}

// Waits (virtual time) until the recorder has been told n words; false after `ms`.
inline bool wait_words(size_t n, uint32_t ms = 3000) {
  for (uint32_t t = 0; t < ms && words.size() < n; t += 10) dly_tsk(10);
  return words.size() >= n;
}

inline void no_statistics() {
  img_st.ctrl = aaa_ctrl{};
  img_st.stat_active = 0;
}

inline uint8_t mode_now() {
  uint8_t m = 0xEE;
  cmd(0xB6000851, ptr(&m));
  return m;
}

inline int32_t queued() {
  mqueue_stat st{};
  mqueue_ref(img_mgr().queue, &st);
  return st.count;
}

inline uint32_t pool_free() {
  T_RMPL r{};
  ref_mpl(img_mgr().pool, &r);
  return r.fmplsz;
}

// A field of a traced DSP command (0xDEADBEEF when it has none of that name).
inline uint32_t field(const sim::dsp::TraceEntry& e, const std::string& name) {
  for (const auto& f : e.fields)
    if (f.name == name) return f.value;
  return 0xDEADBEEF;
}

// The traced commands of a code, in order.
inline std::vector<sim::dsp::TraceEntry> trace_of(uint32_t code) {
  std::vector<sim::dsp::TraceEntry> v;
  for (const auto& e : ktest::board().dsp.trace())
    if (e.code == code) v.push_back(e);
  return v;
}

}  // namespace img_rig
