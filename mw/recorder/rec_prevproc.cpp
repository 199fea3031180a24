// The preview YUV processor: up to four functions that work on every video frame while the DSP
// encodes a movie, each handed the encode and preview pictures of the frame; the data cache is
// written back over the encode picture after them so that the DSP codes what they changed. Also
// the movie pipe's default JPEG quality: the quality whose predicted picture size meets a target,
// from the focus statistics of the scene.
#include <cstring>

#include "dsp/iav_msg.h"
#include "mw/mw.h"
#include "mw/rec_av.h"
#include "mw/rec_prevproc.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"

namespace {

constexpr uint32_t SYS_WAIT_FRAMES = 0xB0000024;
constexpr uint32_t IMG_AF_STATS = 0xB600087D;
constexpr uint32_t IMG_VIN_INFO = 0xB6000812;
constexpr PRI TASK_PRI = 103;
constexpr uint32_t STACK = 0x4000;
constexpr int AF_RETRIES = 60;

struct PreviewProc {
  uint8_t stack[STACK];
  int16_t task;
  int16_t mutex;
  uint8_t any_enabled;
  uint16_t win_w, win_h;
  uint8_t enable[PREVPROC_SLOTS];
  const preview_proc_impl* impl[PREVPROC_SLOTS];
  preview_proc_info info;
};
PreviewProc G_preview_proc;
FW_BSS(G_preview_proc);

struct Lock {
  Lock() {
    if (G_preview_proc.mutex > 0) loc_mtx(G_preview_proc.mutex);
  }
  ~Lock() {
    if (G_preview_proc.mutex > 0) unl_mtx(G_preview_proc.mutex);
  }
};

constexpr uint8_t QUALITY[12] = {50, 55, 60, 65, 70, 75, 80, 85, 90, 95, 97, 100};
constexpr uint16_t RATIO[12] = {444, 481, 517, 562, 623, 704, 817, 1024, 1340, 1951, 2662, 3372};
// The straight line from a detail value to a predicted picture size.
constexpr uint32_t DETAIL_A = 28, SIZE_A = 5578, DETAIL_B = 116, SIZE_B = 9002;
constexpr uint8_t DEFAULT_QUALITY = 85;

// The quality and ratio tables as one block for the callback's caller.
uint8_t auto_tables[sizeof QUALITY + sizeof RATIO];
FW_BSS(auto_tables);

void run_frame() {
  preview_proc_info& in = G_preview_proc.info;
  uint32_t prev[3] = {}, enc[3] = {};
  iav_get_preview_yuv_info(prev);
  iav_get_encode_yuv_info(enc);
  in.enc_y = enc[0];
  in.enc_uv = enc[1];
  in.enc_pitch = enc[2];
  in.prev_y = prev[0];
  in.prev_uv = prev[1];
  in.prev_pitch = prev[2];
  in.win_w = G_preview_proc.win_w;
  in.win_h = G_preview_proc.win_h;
  const Lock lock;
  for (int i = 0; i < PREVPROC_SLOTS; ++i)
    if (G_preview_proc.enable[i] == 1 && G_preview_proc.impl[i])
      G_preview_proc.impl[i]->fn(&in);
  // The encode picture's planes, as high as the encode picture (the chroma right after the luma).
  const uint32_t pitch = in.enc_pitch;
  if (pitch && in.enc_uv > in.enc_y) {
    const uint32_t luma = in.enc_uv - in.enc_y;
    clean_d_cache_region(reinterpret_cast<const void*>(uintptr_t{in.enc_y}), luma);
    clean_d_cache_region(reinterpret_cast<const void*>(uintptr_t{in.enc_uv}), luma / 2);
  }
}

void prevproc_task(intptr_t) {
  for (;;) {
    int16_t r = 1;
    {
      const Lock lock;
      if (G_preview_proc.any_enabled == 1) {
        r = static_cast<int16_t>(AMP_system_cmd(SYS_WAIT_FRAMES, 1, 1000));
      } else {
        dly_tsk(1000);
      }
    }
    if (r != 0) continue;
    if (iav_get_dsp_op_mode() != ENCODE_MODE || iav_get_encode_op_mode() != 1) continue;
    run_frame();
  }
}

}  // namespace

int32_t prevproc_init() {
  std::memset(&G_preview_proc, 0, sizeof G_preview_proc);
  const T_CTSK ctsk{TA_HLNG | TA_ACT, 0, prevproc_task, TASK_PRI, sizeof G_preview_proc.stack,
                    G_preview_proc.stack};
  const ER_ID task = acre_tsk(&ctsk);
  if (task > 0) {
    G_preview_proc.task = static_cast<int16_t>(task);
    set_tsk_name(task, "Preview YUV Processor");
  }
  const T_CMTX cmtx{};
  const ER_ID mtx = acre_mtx(&cmtx);
  if (mtx <= 0) printk("G_preview_proc can't create mutex");
  else G_preview_proc.mutex = static_cast<int16_t>(mtx);
  return 0;
}

int32_t qova_preview_proc_register(const preview_proc_impl* impl) {
  int32_t r = -1;
  if (!impl) {
    printk("qova_preview_proc_register: impl == NULL.");
  } else {
    for (int i = 0; i < PREVPROC_SLOTS && r < 0; ++i)
      if (!G_preview_proc.impl[i]) {
        G_preview_proc.impl[i] = impl;
        r = i;
      }
    if (r < 0) printk("qova_preview_proc_register: too many postproc functions.");
  }
  printk("qova_preview_proc_register %d %x", static_cast<int>(r),
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(impl)));
  return r;
}

int32_t prevproc_enable(uint32_t slot, uint32_t on) {
  if (slot >= PREVPROC_SLOTS) return -1;
  const Lock lock;
  // A slot with no function has nothing to run: it is not enabled.
  if (on == 1 && !G_preview_proc.impl[slot]) {
    printk("prevproc_enable: slot %u has no function", static_cast<unsigned>(slot));
    return -1;
  }
  G_preview_proc.enable[slot] = static_cast<uint8_t>(on);
  uint8_t any = 0;
  for (const uint8_t e : G_preview_proc.enable)
    if (e == 1) any = 1;
  G_preview_proc.any_enabled = any;
  return 0;
}

void prevproc_set_window(uint32_t width, uint32_t height) {
  G_preview_proc.win_w = static_cast<uint16_t>(width);
  G_preview_proc.win_h = static_cast<uint16_t>(height);
}

uint8_t prevproc_any_enabled() { return G_preview_proc.any_enabled; }

uint32_t jpeg_predicted_size(uint32_t detail) {
  constexpr uint32_t d = DETAIL_B - DETAIL_A, e = SIZE_B - SIZE_A;
  if (detail > DETAIL_A) return SIZE_A + (e * (detail - DETAIL_A) + d / 2) / d;
  return SIZE_A - (e * (DETAIL_A - detail) + d / 2) / d;
}

uint8_t jpeg_quality_for_ratio(uint32_t ratio, uint32_t count, const uint8_t* q,
                               const uint16_t* r) {
  uint32_t k = 0;
  while (k < count && r[k] < ratio) ++k;
  if (k == count) return q[count - 1];
  if (k == 0) return q[0];
  const uint32_t step = r[k] - r[k - 1];
  return static_cast<uint8_t>(q[k] - ((q[k] - q[k - 1]) * (r[k] - ratio) + step / 2) / step);
}

uint8_t jpeg_quality_for_size(uint32_t detail, uint32_t count, const uint8_t* qualities,
                              const uint16_t* ratios, uint32_t target) {
  const uint32_t predicted = jpeg_predicted_size(detail);
  const auto ratio = static_cast<uint16_t>(target * 1024 / predicted);
  return jpeg_quality_for_ratio(ratio, count, qualities, ratios);
}

int32_t rec_jpeg_auto_quality(uint16_t target, uint8_t* quality, uint8_t* count, uint8_t* table) {
  std::memcpy(auto_tables, QUALITY, sizeof QUALITY);
  std::memcpy(auto_tables + sizeof QUALITY, RATIO, sizeof RATIO);
  if (count) *count = 12;
  if (table) *table = 0;  // the tables lie in one static block (rec_jpeg_auto_tables)
  rec_af_stats_t af{};
  AMP_sensor_img_cmd(IMG_AF_STATS, reinterpret_cast<uintptr_t>(&af), 0);
  for (int n = 0; af.tiles && af.value[0] == 0 && n < AF_RETRIES; ++n) {
    dly_tsk(10);
    AMP_sensor_img_cmd(IMG_AF_STATS, reinterpret_cast<uintptr_t>(&af), 0);
  }
  rec_img_vin_t vin{};
  AMP_sensor_img_cmd(IMG_VIN_INFO, reinterpret_cast<uintptr_t>(&vin), 0);
  // No statistics or no input size: nothing to estimate from.
  const uint32_t tiles = af.tiles < REC_AF_TILES ? af.tiles : REC_AF_TILES;
  if (!tiles || !vin.width || !vin.height) {
    if (quality) *quality = DEFAULT_QUALITY;
    return 0;
  }
  uint32_t sum = 0;
  for (uint32_t i = 0; i < tiles; ++i) sum += af.value[i];
  const uint32_t avg = sum / tiles;
  const uint32_t detail = ((avg * 1024) / vin.width * 1024) / vin.height;
  if (quality) *quality = jpeg_quality_for_size(detail, 12, QUALITY, RATIO, target);
  return 0;
}

const uint8_t* rec_jpeg_auto_tables() { return auto_tables; }
