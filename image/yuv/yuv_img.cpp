// QOVA_YUVIMG: with the analog video decoder as the source there is no pipeline to run, only the
// decoder's input to select, the signal monitor to keep pointed at it and the recorder's state
// changes to acknowledge, as the sensor pipeline's frame step would.
#include "image/yuv_img.h"

#include <cstddef>
#include <cstring>

#include "arch/le.h"
#include "dsp/iav_info.h"
#include "dsp/iav_msg.h"
#include "image/img_param.h"
#include "kernel.h"
#include "mw/monitor.h"
#include "printk.h"
#include "system.h"
#include "vdev.h"
#include "vin.h"

namespace {

struct yuv_object {
  int16_t mutex;
  uint32_t state;
  uint32_t channel;
  uint32_t format;
  uint32_t monitor;
};
yuv_object yo;
FW_BSS(yo);

// The record guard: every field but the mutex is read and written under it.
struct Lock {
  Lock() { loc_mtx(yo.mutex); }
  ~Lock() { unl_mtx(yo.mutex); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

constexpr uint32_t MON_PARAM_CHANNEL = 0xB1008008, MON_PARAM_FORMAT = 0xB1008009;
constexpr uint32_t MON_ENABLE = 0xB1000006, MON_DISABLE = 0xB1000007;

// The recorder's acknowledgements of the states the pipeline reaches, and of a raw capture's
// picture.
constexpr uint32_t REC_IDLE = 0xBA001041, REC_PREVIEW = 0xBA001042, REC_STATE2 = 0xBA001043,
                   REC_STILL = 0xBA001045, REC_MOVIE = 0xBA001046, REC_RAW_DONE = 0xBA00104D;
constexpr uint32_t SYS_WAIT_FRAMES = 0xB0000024;
// Frames a raw capture's picture may take before the recorder is let go on without it: three
// seconds of the slowest input.
constexpr uint32_t RAW_WAIT_FRAMES = 75;

uint32_t monitor_id() {
  const Lock l;
  return yo.monitor;
}

void monitor_cmd(uint32_t id, uint32_t cmd) { AMP_monitor_cmd(cmd, id, 0); }
void monitor_param(uint32_t id, uint32_t param, uint32_t value) {
  MW_MON_SET s{param, value};
  AMP_monitor_cmd(MW_MON_SET_PARAM, id, reinterpret_cast<uintptr_t>(&s));
}

int32_t obj_init() {
  const T_CMTX c{0, 0};
  const ER_ID id = acre_mtx(&c);
  if (id <= 0) {
    printk("QOVA_YUVIMG can't create mutex");
    return -1;
  }
  yo.mutex = static_cast<int16_t>(id);
  yo.state = 1;
  yo.channel = YUV_NONE;
  yo.format = 0;
  yo.monitor = YUV_NONE;
  iav_set_vdsp_log(0);
  return 0;
}

int32_t set_state(uint32_t from, uint32_t to) {
  const Lock l;
  if (yo.state == from) yo.state = to;
  return 0;
}
int32_t obj_start(uintptr_t, uintptr_t) { return set_state(0, 1); }
int32_t obj_stop(uintptr_t, uintptr_t) { return set_state(1, 0); }
int32_t obj_param(uintptr_t a, uintptr_t) {
  printk("QOVA_YUVIMG didn't have parameter %d", static_cast<int>(a));
  return -1;
}
int32_t obj_status(uintptr_t, uintptr_t) {
  printk("QOVA_YUVIMG didn't implement status()");
  return 0;
}

int32_t attach_monitor(uint32_t id) {
  uint32_t channel, format;
  {
    const Lock l;
    channel = yo.channel;
    format = yo.format;
  }
  monitor_cmd(id, MON_DISABLE);
  monitor_param(id, MON_PARAM_CHANNEL, channel);
  monitor_param(id, MON_PARAM_FORMAT, format);
  monitor_cmd(id, MON_ENABLE);
  const Lock l;
  yo.monitor = id;
  return 0;
}

int32_t recorder_state(uint32_t state) {
  const uint32_t mon = monitor_id();
  switch (state) {
    case 0:
      if (mon != YUV_NONE) monitor_cmd(mon, MON_DISABLE);
      {
        const Lock l;
        yo.channel = YUV_NONE;
      }
      AMP_recorder_cmd(REC_IDLE, 0, 0);
      break;
    case 1:
      AMP_recorder_cmd(REC_PREVIEW, 0, 0);
      if (mon != YUV_NONE) monitor_cmd(mon, MON_ENABLE);
      break;
    case 2: AMP_recorder_cmd(REC_STATE2, 0, 0); break;
    case 4: AMP_recorder_cmd(REC_STILL, 0, 0); break;
    case 5: AMP_recorder_cmd(REC_MOVIE, 0, 0); break;
    default: break;
  }
  return 0;
}

// A raw capture announced: with no frame step running for a decoder's input, its pictures are
// awaited here, frame by frame, until the DSP's JPEG count has grown by them past its value at
// the notice (a count started again from 0 is the new base), and the recorder is told it is
// done. Pictures that never come still let the recorder go on once the frames have passed.
int32_t raw_capture_notice(uint32_t pictures) {
  if (pictures == 0) pictures = 1;
  uint32_t base = iav_get_total_jpeg_pics();
  for (uint32_t n = 0; n < RAW_WAIT_FRAMES * pictures; ++n) {
    const uint32_t now = iav_get_total_jpeg_pics();
    if (now < base) base = now;
    if (now - base >= pictures) break;
    AMP_system_cmd(SYS_WAIT_FRAMES, 1, 100);
  }
  AMP_recorder_cmd(REC_RAW_DONE, 0, 0);
  return 0;
}

// The sensor path's video-input record filled from the decoder's format record of the current
// channel; the bytes the decoder has nothing for are left as the caller had them.
int32_t vin_info(uint8_t* out) {
  uint32_t channel;
  {
    const Lock l;
    channel = yo.channel & 0xFF;
  }
  yuv_format_rec table[YUV_FORMATS] = {};
  yuvdec_get_info(table);
  // A channel outside the table (none selected) reads as an empty format.
  const yuv_format_rec f = channel < YUV_FORMATS ? table[channel] : yuv_format_rec{};
  out[0] = f.a;
  out[1] = f.c;
  out[2] = f.d;
  out[5] = f.e;
  out[6] = 0;
  const uint16_t w = f.b == 1 ? static_cast<uint16_t>(f.w / 2) : f.w;
  for (int i = 0; i < 3; ++i) {
    put_le16(out + 8 + 4 * i, w);
    put_le16(out + 10 + 4 * i, f.h);
  }
  put_le16(out + 20, f.p);
  std::memset(out + 24, 0, 3);
  return 0;
}
static_assert(offsetof(img_vin_info, width) == 8 && offsetof(img_vin_info, readout_word) == 20 &&
              offsetof(img_vin_info, info_word) == 24);

int32_t select_input(uint32_t source, uint32_t format) {
  const uint32_t channel = source - YUV_SOURCE_BASE;
  const uint32_t op_mode = iav_get_dsp_op_mode();
  const uint32_t mon = monitor_id();
  if (mon != YUV_NONE) monitor_cmd(mon, MON_DISABLE);
  int32_t rc = 0;
  if (yuvdec_set_format(channel, format) < 0) {
    printk("QOVA_YUVIMG: init_yuv_device() fail");
    rc = -1;
  }
  {
    const Lock l;
    yo.channel = channel;
    yo.format = format;
  }
  alignas(4) uint8_t info[sizeof(img_vin_info)] = {};
  vin_info(info);
  vin_set_reg28(0, get_le16(info + 20));
  iav_set_input_scan_type(info[0]);
  if (mon != YUV_NONE) {
    monitor_param(mon, MON_PARAM_CHANNEL, channel);
    monitor_param(mon, MON_PARAM_FORMAT, format);
    if (op_mode == ENCODE_MODE) monitor_cmd(mon, MON_ENABLE);
  }
  return rc;
}

}  // namespace

const MW_MODULE_DESC qova_yuv_img{
    obj_init, obj_start, obj_stop, obj_param, obj_param, qova_yuv_img_control, obj_status};

int32_t qova_yuv_img_control(uint32_t cmd, uintptr_t a, uintptr_t b) {
  switch (cmd) {
    case 0xB6000011: return attach_monitor(static_cast<uint32_t>(a));
    case 0xB6000012: return recorder_state(static_cast<uint32_t>(a));
    case 0xB6000013: {
      const Lock l;
      yo.channel = YUV_NONE;
      return 0;
    }
    case 0xB6000014: {
      const Lock l;
      *reinterpret_cast<uint32_t*>(a) = yo.channel;
      return 0;
    }
    case 0xB6000015: {
      const Lock l;
      *reinterpret_cast<uint32_t*>(a) = yo.format;
      return 0;
    }
    case 0xB6000016: return vin_info(reinterpret_cast<uint8_t*>(a));
    case 0xB6000848: return select_input(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
    case 0xB6000902: return raw_capture_notice(static_cast<uint32_t>(a));
    // The status word reaches the control through the middleware's function path.
    case 0xB6000006: return obj_status(a, b);
    default: printk("QOVA_YUVIMG: unknown command %X", static_cast<unsigned>(cmd)); return -1;
  }
}

// The middleware start-up ran before the image layer could register: the signal monitor it
// made is attached here, as it would have attached it.
int yuv_img_register() {
  const int32_t rc = AMP_yuv_img_cmd(0xB6000001, reinterpret_cast<uintptr_t>(&qova_yuv_img), 0);
  const int32_t mon = mw_monitor_ids[MW_MON_ROW_YUV];
  if (rc >= 0 && mon >= 0 && static_cast<uint32_t>(mon) != YUV_NONE) AMP_yuv_img_cmd(0xB6000011, static_cast<uintptr_t>(mon), 0);
  return rc;
}
