// Motion detection over the 3A statistics and the track date writer.
#include "vireo/app_md.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drv_time.h"
#include "hmi.h"
#include "image/img_aaa.h"
#include "kernel.h"
#include "mw/ext.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "printk.h"
#include "sysmem.h"
#include "vireo/app_setting.h"

md_ctrl_t md_ctrl;
int32_t md_level = 3;

namespace {

// Divisors for levels 1 to 8; a larger one lowers the threshold and makes detection more
// sensitive.
constexpr int DIVISOR[8] = {1, 2, 6, 10, 20, 30, 40, 80};
constexpr uint32_t ENTRY_BYTES = 12, VALUE_AT = 4;

struct {
  uint16_t prev[MD_ENTRIES];
  uint16_t ref[2][MD_ENTRIES];
  uint32_t cur, old;
  int32_t quiet;
  bool stats_on;
  uint8_t stack[0x1000];
} md;

struct {
  uint8_t* buf;  // 1024 bytes, kept once obtained
} wt;

// Levels outside the table are clamped: 0 acts as 1 and 9 as 8.
int divisor(int level) { return DIVISOR[(level < 1 ? 1 : level > 8 ? 8 : level) - 1]; }

void post() {
  if (md_ctrl.md_state == 1) hmi_snd_msg(MD_MSG);
}

}  // namespace

int md_compare(const uint16_t* prev, const uint16_t* cur, int level) {
  int32_t sum = 0, diff = 0;
  for (uint32_t i = 0; i < MD_ENTRIES; ++i) {
    sum += prev[i];
    diff += std::abs(int32_t{cur[i]} - int32_t{prev[i]});
  }
  // Motion means that the average change exceeds a share of the previous frame's average. At level
  // 3 an average of 600 gives 600 / 6 = 100, so a change of 101 counts and 100 does not.
  return (sum / int32_t{MD_ENTRIES}) / divisor(level) < diff / int32_t{MD_ENTRIES} ? 1 : 0;
}

void md_task_reset() {
  std::memset(md.prev, 0, sizeof md.prev);
  std::memset(md.ref, 0, sizeof md.ref);
  md.cur = md.old = 0;
  md.quiet = 5;
  md.stats_on = false;
}

int md_frame(const uint16_t* v) {
  int posted = 0;
  if (!md_ctrl.ref_ready) {
    std::memcpy(md.ref[0], v, sizeof md.prev);
    std::memcpy(md.ref[1], v, sizeof md.prev);
    md.cur = md.old = 0;
    md.quiet = 5;
    md_ctrl.ref_ready = 1;
  } else {
    int count = md_compare(md.prev, v, md_level);
    // A change too slow to show between neighbouring frames is caught against the older reference,
    // which is 6 to 10 frames old. While cur equals old there is no such reference yet.
    if (!count && md.cur != md.old) count += md_compare(md.ref[md.old], v, md_level);
    if (md_ctrl.hold) {
      --md_ctrl.hold;
      if (count > 0) ++md_ctrl.motion_frames;
    } else {
      if (count > 0) {
        // After a post the next five frames just count motion. The sixth posts again if it moves,
        // or once more if any of the five did.
        md_ctrl.hold = 5;
        posted += md_ctrl.md_state == 1;
        post();
      } else if (md_ctrl.motion_frames > 0) {
        posted += md_ctrl.md_state == 1;
        post();
      }
      md_ctrl.motion_frames = 0;
    }
    if (count > 0) {
      std::memcpy(md.ref[0], v, sizeof md.prev);
      std::memcpy(md.ref[1], v, sizeof md.prev);
      // Both references restart from the moving frame, which switches the slow comparison off
      // until the next rotation.
      md.cur = md.old = 0;
      md.quiet = 5;
    } else if (md.quiet <= 0) {
      md.old = md.cur;
      // Every fifth quiet frame overwrites the older slot, and the previous one becomes the
      // reference.
      md.cur = (md.cur + 1) % 2;
      std::memcpy(md.ref[md.cur], v, sizeof md.prev);
      md.quiet = 5;
    }
  }
  std::memcpy(md.prev, v, sizeof md.prev);
  --md.quiet;
  return posted;
}

void md_task(intptr_t) {
  printk("=========== Motion detect proc inited! =============");
  md_task_reset();
  for (;;) {
    if (md_ctrl.md_state != 1) {
      if (md_ctrl.md_state > 0) {
        // md_start sets 2, so one pass through here leads to 1, the running state.
        --md_ctrl.md_state;
        dly_tsk(300);
      } else {
        dly_tsk(600);
      }
      continue;
    }
    if (!md.stats_on) {
      md.stats_on = true;
      img_enable_aaa_stat(1);
      dly_tsk(300);
    }
    aaa_stat_block blk{};
    if (img_get_aaa_statistics(&blk) < 0) {
      dly_tsk(100);
      continue;
    }
    const auto* raw = reinterpret_cast<const uint8_t*>(blk.aeawb);
    uint16_t v[MD_ENTRIES];
    // Takes a little-endian 16-bit value at byte 4 of each 12-byte entry: bytes 0x34, 0x12 give
    // 0x1234.
    for (uint32_t i = 0; i < MD_ENTRIES; ++i)
      v[i] = static_cast<uint16_t>(raw[i * ENTRY_BYTES + VALUE_AT] |
                                   raw[i * ENTRY_BYTES + VALUE_AT + 1] << 8);
    md_frame(v);
    dly_tsk(200);
  }
}

void md_init() {
  const T_CTSK t{TA_ACT, 0, md_task, 56, sizeof md.stack, md.stack};
  const ER_ID id = acre_tsk(&t);
  if (id > 0) {
    md_ctrl.task_id = static_cast<uint16_t>(id);
    set_tsk_name(id, "Motion detect Controller");
  }
  md_ctrl.task_created = 1;
}

void md_start(int level) {
  if (!md_ctrl.task_created) md_init();
  md_level = level;
  md_ctrl.md_state = 2;
}

void md_reset() {
  md_ctrl.md_state = 0;
  // The next start takes a fresh reference instead of comparing with the scene before the stop.
  md_ctrl.ref_ready = 0;
}

int wt_write_to_track(uint32_t* len, uint8_t** buf) {
  if (!wt.buf) {
    uintptr_t req[3] = {0, MW_NO_RAW, 1024};
    if (AMP_system_cmd(0xB0000011, HEAP_MPLID, reinterpret_cast<uintptr_t>(req)) < 0 || !req[0]) {
      printk("wt_write_to_track: allocate contex fail");
      return -1;
    }
    wt.buf = reinterpret_cast<uint8_t*>(req[0]);
  }
  // Of the 32 bytes reported, the text fills 19 and a zero ends it; the rest stay spaces. The
  // buffer is shared, so each call overwrites the previous text.
  std::memset(wt.buf, ' ', 1024);
  *len = 0x20;
  *buf = wt.buf;
  time_tm now{};
  time_get(&now);
  std::snprintf(reinterpret_cast<char*>(wt.buf), 32, "%4d/%02d/%02d %02d:%02d:%02d",
                static_cast<int>(now.tm_year), static_cast<int>(now.tm_mon + 1),
                static_cast<int>(now.tm_mday), static_cast<int>(now.tm_hour),
                static_cast<int>(now.tm_min), static_cast<int>(now.tm_sec));
  return 0;
}

int32_t wt_register_generator() {
  return ext_add_generator([](uint32_t* size, const uint8_t** data) -> int32_t {
    uint8_t* b = nullptr;
    // On failure data is left unset.
    if (wt_write_to_track(size, &b) < 0) return -1;
    *data = b;
    return 0;
  });
}
