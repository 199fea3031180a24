// Monitors: small supervisor tasks that each watch one condition while it matters. The monitor
// module keeps a counted registry of monitor descriptors; every command goes through
// `AMP_monitor_cmd` (or the same dispatch as direct entries taking the monitor id first). A
// monitor's task sleeps until it is both enabled and valid, then runs one check per period.
#pragma once
#include <cstdint>

#include "mw/mw.h"

struct STREAM_DESC;
struct STREAM_CONTEXT;

// Six operations in slot order.
struct MW_MONITOR_DESC {
  int32_t (*init)();
  int32_t (*set_param)(uint32_t id, uint32_t value);
  int32_t (*get_param)(uint32_t id, uint32_t* value);
  int32_t (*enable)();
  int32_t (*disable)();
  int32_t (*func)(uint32_t cmd, uintptr_t arg);
};

// Commands of `AMP_monitor_cmd`.
inline constexpr uint32_t MW_MON_REGISTER = 0xB1000001;
inline constexpr uint32_t MW_MON_SET_PARAM = 0xB1000002;
inline constexpr uint32_t MW_MON_GET_PARAM = 0xB1000003;
inline constexpr uint32_t MW_MON_ENABLE = 0xB1000004;
inline constexpr uint32_t MW_MON_DISABLE = 0xB1000005;
// Special commands (slot 5) every monitor handles.
inline constexpr uint32_t MW_MON_VALIDATE = 0xB1000006;
inline constexpr uint32_t MW_MON_INVALIDATE = 0xB1000007;
// The storage monitor's post-processing registration and slot enable.
inline constexpr uint32_t MW_MON_POSTPROC_REGISTER = 0xB100000B;
inline constexpr uint32_t MW_MON_POSTPROC_ENABLE = 0xB100000C;

// Registration and removal of a callback record at the frame-rate and A/V-sync monitors.
inline constexpr uint32_t MW_MON_CB_REGISTER = 0xB1000009;
inline constexpr uint32_t MW_MON_CB_REMOVE = 0xB100000A;

// Parameter ids.
inline constexpr uint32_t MW_MON_PARAM_SCALE_STEP = 0xB1008000;
inline constexpr uint32_t MW_MON_PARAM_FRATE = 0xB1008001;
inline constexpr uint32_t MW_MON_PARAM_FIELD_MULT = 0xB1008002;
inline constexpr uint32_t MW_MON_PARAM_THRESHOLD = 0xB1008003;
inline constexpr uint32_t MW_MON_PARAM_TIMEOUT = 0xB1008004;
inline constexpr uint32_t MW_MON_PARAM_PER_TOLERANCE = 0xB1008007;
inline constexpr uint32_t MW_MON_PARAM_SPARE = 0xB1008008;
inline constexpr uint32_t MW_MON_PARAM_INPUT_MODE = 0xB1008009;
inline constexpr uint32_t MW_MON_PARAM_BIAS = 0xB100800A;
inline constexpr uint32_t MW_MON_PARAM_SAMPLE_RATE = 0xB100800C;
inline constexpr uint32_t MW_MON_PARAM_PAUSED = 0xB100800F;
inline constexpr uint32_t MW_MON_PARAM_DOUBLE_FRAME = 0xB1008010;
inline constexpr uint32_t MW_MON_PARAM_SCALE_PRINT = 0xB1008012;
inline constexpr uint32_t MW_MON_PARAM_AVDELTA_PRINT = 0xB1008013;
inline constexpr uint32_t MW_MON_PARAM_GRACE = 0xB1008014;
inline constexpr uint32_t MW_MON_PARAM_CHECK_IN_11 = 0xB1008015;
inline constexpr uint32_t MW_MON_PARAM_FRAME_RATIO = 0xB1008017;
inline constexpr uint32_t MW_MON_PARAM_PERIOD = 0xB1008006;
inline constexpr uint32_t MW_MON_PARAM_EXTRA_RESERVE = 0xB100800D;
inline constexpr uint32_t MW_MON_PARAM_REMAIN_TIME = 0xB100800E;
inline constexpr uint32_t MW_MON_PARAM_BITRATE = 0xB1008011;
inline constexpr uint32_t MW_MON_PARAM_REPORT_EVERY = 0xB1008016;

// The event-flag bits of every monitor.
inline constexpr uint32_t MW_MON_ENABLE_BIT = 0x1;
inline constexpr uint32_t MW_MON_VALID_BIT = 0x2;

// The two words of set and get parameter.
struct MW_MON_SET {
  uint32_t id;
  uint32_t value;
};
struct MW_MON_GET {
  uint32_t id;
  uint32_t* value;
};

int32_t AMP_monitor_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2);
// The direct entries.
int32_t mw_monitor_register(const MW_MONITOR_DESC* desc, int32_t* id);
int32_t mw_monitor_set_param(int32_t mon, uint32_t id, uint32_t value);
int32_t mw_monitor_get_param(int32_t mon, uint32_t id, uint32_t* value);
int32_t mw_monitor_enable(int32_t mon);
int32_t mw_monitor_disable(int32_t mon);
int32_t mw_monitor_func(int32_t mon, uint32_t cmd, uintptr_t arg);

// ---- the storage monitor ----
extern const MW_MONITOR_DESC mw_storage_monitor;
// Validate's three words.
struct storagemon_valid_t {
  uint32_t reserve_kb;
  uint32_t count_dsp;  // nonzero: the DSP's unsaved bit-stream bytes count as used
  int32_t stream_id;   // the asynchronous stream implementation's id
};
// A post-processing registration: its first operation is called when space runs short.
struct preview_proc_t {
  void (*proc)();
};
struct storagemon_slot_t {
  uint32_t slot;
  uint32_t value;
};
inline constexpr uint32_t RECORDER_STORAGE_LOW = 0xBA001086;
int32_t qova_preview_proc_register(const preview_proc_t* impl);
int32_t storagemon_validate(const storagemon_valid_t* v);
int32_t storagemon_invalidate();
int32_t storagemon_set_postproc_enable(uint32_t slot, uint8_t value);

// ---- the bit-rate monitor ----
extern const MW_MONITOR_DESC mw_pcbr_monitor;
struct pcbrmon_valid_t {
  const STREAM_DESC* stream;
  STREAM_CONTEXT* ctx;
};

// ---- the signal, frame-rate and A/V-sync monitors ----
extern const MW_MONITOR_DESC mw_yuv_monitor;
extern const MW_MONITOR_DESC mw_avsync_monitor;
extern const MW_MONITOR_DESC mw_vout_monitor;
extern const MW_MONITOR_DESC mw_vout2_monitor;
extern const MW_MONITOR_DESC mw_vdsp_monitor;
// A callback record of the VDSP and A/V-sync monitors: `fn` is called with the code (2 frames
// dropped, 3 frames early, 4 VDSP lost, 5 audio off sync) only while `enabled` is nonzero.
struct mon_callback_t {
  void (*fn)(uint32_t code);
  uint32_t enabled;
};
// The recorder command the YUV monitor sends once per loss of the input's lock.
inline constexpr uint32_t RECORDER_SIGNAL_LOST = 0xBA00108A;

// The frame-rate code the frame-rate monitors take (parameter 0xB1008001) for a frame-rate code
// of the recorder and the DSP: their 0 and 1 (29.97 frames a second, progressive and interlaced)
// are the monitors' 0, their 2 and 3 (59.94) the monitors' 1, any other code up to 127 that many
// frames a second as it stands; MW_MON_NO_FRATE for a code the monitors cannot express.
inline constexpr uint32_t MW_MON_NO_FRATE = 0xFFFFFFFF;
uint32_t mw_monitor_frate_of(uint32_t rec_code);
// Tells monitor `mon` the frame-rate code of the frames it watches, as the recorder and the DSP
// count it: 0, or -1 when the monitor is not registered (0xFF), the code cannot be expressed or
// the monitor refuses.
int32_t mw_monitor_set_frate(uint32_t mon, uint32_t rec_code);
