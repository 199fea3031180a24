// The middleware core: the 32-bit command word every module entry takes, the one shared record in
// which the modules keep their registered implementations, the descriptors that registration
// takes, the posting of events to the application, and the module entries themselves. Entry
// arguments are pointer-sized: they carry addresses.
#pragma once
#include <array>
#include <cstdint>

#include "kernel.h"

// ---- the command word ----
using AMP_CMD = uint32_t;
constexpr uint32_t amp_module(AMP_CMD c) { return c >> 24; }
constexpr uint32_t amp_class(AMP_CMD c) { return (c >> 12) & 0xF; }
constexpr uint32_t amp_number(AMP_CMD c) { return c & 0xFFF; }

// Module bytes.
enum : uint32_t {
  MW_MOD_SYSTEM = 0xB0,
  MW_MOD_MONITOR = 0xB1,
  MW_MOD_STREAM = 0xB2,
  MW_MOD_FORMAT = 0xB3,
  MW_MOD_INDEX = 0xB4,
  MW_MOD_GRAPHICS = 0xB5,
  MW_MOD_IMAGE = 0xB6,
  MW_MOD_DISPLAY = 0xB7,
  MW_MOD_RESOURCE = 0xB8,
  MW_MOD_BUTTON = 0xB9,
  MW_MOD_RECORDER = 0xBA,
  MW_MOD_EDITOR = 0xBB,
  MW_MOD_DMF = 0xBC,
  MW_MOD_PLAYLIST = 0xBD,
  MW_MOD_DPOF = 0xBE,
  MW_MOD_DBOS = 0xBF,
  MW_MOD_PLAYER = 0xC0,
  MW_MOD_EXT = 0xC1,
  MW_MOD_ASYNC = 0x07,
};

// Classes within a module that uses them.
enum : uint32_t {
  MW_CLASS_FRAMEWORK = 1,
  MW_CLASS_PARAM = 2,
  MW_CLASS_ERROR = 4,
  MW_CLASS_RESOURCE = 8,
};

// Error words 0xBm004nnn: the numbers every module means alike.
enum : uint32_t {
  MW_ERR_INITED = 0x000,
  MW_ERR_NO_KOBJ = 0x001,
  MW_ERR_NO_CTX = 0x002,
  MW_ERR_UNSUPPORTED = 0x004,
  MW_ERR_NO_MEM = 0x00A,
};
constexpr uint32_t mw_error_word(uint32_t module, uint32_t n) {
  return module << 24 | MW_CLASS_ERROR << 12 | (n & 0xFFF);
}

// ---- descriptors ----
// An implementation of a singleton or framework module: read-only data of the implementing
// module; the registry keeps its address. `op7` exists for graphics and display only (command
// 0xBm000006).
struct MW_MODULE_DESC {
  int32_t (*init)();
  int32_t (*create)(uintptr_t a1, uintptr_t a2);
  int32_t (*release)(uintptr_t a1, uintptr_t a2);
  int32_t (*set)(uintptr_t a1, uintptr_t a2);
  int32_t (*get)(uintptr_t a1, uintptr_t a2);
  int32_t (*func)(uint32_t cmd, uintptr_t a1, uintptr_t a2);
  int32_t (*op7)(uintptr_t a1, uintptr_t a2);
};

// The resource manager has two operations only.
struct MW_RESOURCE_DESC {
  int32_t (*init)();
  int32_t (*func)(uint32_t cmd, uintptr_t a1, uintptr_t a2);
};

// Descriptors of the counted registries, of their own shapes; only `init` is common, first.
struct STREAM_DESC;
struct fmt_ops_t;
struct INDEX_DESC;
struct MW_MONITOR_DESC;
struct MW_RECORDER_DESC;

inline constexpr int MW_STREAM_MAX = 15;
inline constexpr int MW_FORMAT_MAX = 31;
inline constexpr int MW_INDEX_MAX = 3;
inline constexpr int MW_MONITOR_MAX = 11;
inline constexpr int MW_DMF_MAX = 3;
inline constexpr int MW_RECORDER_MAX = 15;

using mw_event_hook_fn = ER (*)(uint32_t code);

// The shared middleware record, cleared by the start-up before any registration.
struct MW_CONTEXT {
  int32_t start_value;
  int16_t irq1_flag;
  int16_t spare_flag;
  int16_t irq2_flag;
  int16_t irq3_flag;
  int16_t event_flag;
  int32_t stream_count;
  const STREAM_DESC* streams[MW_STREAM_MAX];
  int32_t format_count;
  const fmt_ops_t* formats[MW_FORMAT_MAX];
  int32_t index_count;
  const INDEX_DESC* indexes[MW_INDEX_MAX];
  int32_t monitor_count;
  const MW_MONITOR_DESC* monitors[MW_MONITOR_MAX];
  const MW_MODULE_DESC* dmf[MW_DMF_MAX];
  const MW_MODULE_DESC* editor;
  const MW_MODULE_DESC* yuv_img;
  const MW_MODULE_DESC* sensor_img;
  const MW_MODULE_DESC* graphics;
  const MW_MODULE_DESC* display;
  const MW_RESOURCE_DESC* resource;
  int32_t recorder_count;
  const MW_MODULE_DESC* recorder_fw;
  const MW_RECORDER_DESC* recorders[MW_RECORDER_MAX];
  const MW_MODULE_DESC* player_fw;
  const MW_MODULE_DESC* ext;
  const MW_MODULE_DESC* playlist;
  const MW_MODULE_DESC* dpof;
  const MW_MODULE_DESC* dbos;
  mw_event_hook_fn event_hook;
};
extern MW_CONTEXT mw_ctx;

// The ids and instances the start-up keeps, by row.
inline constexpr int MW_IMPL_IDS = 42;
enum : int {
  MW_ROW_DMF_PRESET = 0,  // not 0: a media-file implementation was preset (mw_set_dmf_impl)
  MW_ROW_FORMAT_ISOEDIT = 6,
  MW_ROW_EDITOR_2 = 7,  // editor context of a further edit format (none in this build)
  MW_ROW_EDITOR_ISO = 19,
  MW_ROW_EDITOR_3 = 20,  // the one with a mark record
  MW_ROW_EDITOR_EXIF = 21,
  MW_ROW_EDITOR_AVI = 22,
  MW_ROW_STREAM_FILE = 10,
  MW_ROW_STREAM_MEMIO = 11,
  MW_ROW_STREAM_ASYNC = 12,
  MW_ROW_STREAM_PCCAM = 13,
  MW_ROW_STREAM_BUFFILE = 14,
  MW_ROW_STREAM_USBVIDEO = 15,
  MW_ROW_STREAM_USBMJPEG = 16,
  MW_ROW_STREAM_EXTERNAL = 17,
  MW_ROW_STREAM_NULL = 18,
  MW_ROW_FORMAT_MP4 = 24,
  MW_ROW_FORMAT_MOV = 25,
  MW_ROW_FORMAT_DUMMY = 23,
  MW_ROW_FORMAT_AVI = 27,
  MW_ROW_FORMAT_PREC = 28,
  MW_ROW_FORMAT_ISODEMUX = 29,
  MW_ROW_FORMAT_AVIDEMUX = 31,
  MW_ROW_FORMAT_EXIF = 26,
  MW_ROW_FORMAT_EXIFDEMUX = 30,
  MW_ROW_FORMAT_EXIFEDIT = 8,
  MW_ROW_FORMAT_AVIEDIT = 9,
  MW_ROW_REC_AV = 32,
  MW_ROW_REC_PHOTO = 33,
  MW_ROW_REC_PBCAP = 34,
  MW_ROW_REC_AV_PIPE = 35,
  MW_ROW_REC_PHOTO_PIPE = 36,
  MW_ROW_REC_PBCAP_PIPE = 37,
};
extern int32_t mw_impl_ids[MW_IMPL_IDS];
// The monitor ids the start-up keeps, by row; 0xff where none was registered.
inline constexpr int MW_MONITOR_IDS = 10;
enum : int {
  MW_MON_ROW_YUV = 0,
  MW_MON_ROW_STORAGE = 1,
  MW_MON_ROW_PCBR = 2,
  MW_MON_ROW_VOUT = 3,
  MW_MON_ROW_VOUT2 = 4,
  MW_MON_ROW_VDSP = 6,
  MW_MON_ROW_AVSYNC = 7,
  MW_MON_ROW_AV_PIPE = 9,
};
extern std::array<int32_t, MW_MONITOR_IDS> mw_monitor_ids;

// ---- events ----
// Calls the event hook with the word; 0. A word posted before a hook is installed is dropped
// with a line.
int32_t mw_post_event(uint32_t code);
int32_t mw_wait_event_bit(uint32_t n);
int32_t mw_set_event_bit(uint32_t n);

// ---- start-up ----
// Brings the middleware up once, from the main task.
void mw_startup();
// Its monitor step: the seven monitors registered and enabled, in their order.
void mw_monitor_startup();
// Its format step: the muxers, demuxers and editors registered, in their order.
void mw_format_startup();
// Its recorder step: the framework installed, the recorders registered with their pipes.
void mw_recorder_startup();
// Its media-file step: the class map cleared, the DCF implementation (or the preset one)
// registered.
void mw_dmf_startup();
// Presets the media-file implementation that the start-up registers in place of the DCF one;
// only a call before the start-up counts. 0, or -1 for a null descriptor (nothing changes).
int32_t mw_set_dmf_impl(const MW_MODULE_DESC* desc);
// Its editor step: the movie editor installed, one context per edit format into its row.
void mw_editor_startup();
// The start value preset with 0xB0000001 becomes the record's; later presets are refused.
void mw_ctx_take_preset();
// The interrupt flags and the handlers of interrupts 1 to 3.
int32_t mw_irq_flags_init();
// n interrupt events of the second video output (channel 1), each within `tmo` ms; 0, or -1 at
// a time-out. The board paces both outputs from the one output-frame interrupt.
int32_t mw_wait_vout1_events(int32_t n, TMO tmo);

// ---- the module entries ----
int32_t AMP_system_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2);
int32_t AMP_stream_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2);
int32_t AMP_index_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2);
int32_t AMP_graphics_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2);
int32_t AMP_yuv_img_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2);
int32_t AMP_sensor_img_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2);
int32_t AMP_display_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2);
int32_t AMP_resource_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2);
int32_t AMP_recorder_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2);
int32_t AMP_editor_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2);
int32_t AMP_dmf_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2);
int32_t AMP_playlist_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2);
int32_t AMP_dpof_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2);
int32_t AMP_dbos_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2);
int32_t AMP_player_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2);
int32_t AMP_ext_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2);

// A recorder implementation, ten operations in slot order: registration calls `init`; the
// recorder framework (mw/recorder.h) reaches the others for the pipes made of it.
struct MW_RECORDER_DESC {
  int32_t (*init)();
  int32_t (*create)(int32_t pipe);  // the instance number, or -1
  int32_t (*del)(int32_t instance);
  int32_t (*set)(int32_t instance, uint32_t cmd, uintptr_t value);
  int32_t (*get)(int32_t instance, uint32_t cmd, uintptr_t out);
  // The mux manager's messages for a context of this recorder: (word, p1, mark slot, p2); the
  // result byte of the mux manager.
  int32_t (*mux_msg)(uint32_t msg, uint32_t p1, int32_t slot, uint32_t p2);
  // The state transition manager's messages.
  int32_t (*state_msg)(uint32_t msg, uint32_t param, int32_t instance);
  int32_t (*wait_state)(int32_t instance, uint32_t pattern);
  int32_t (*set_state)(int32_t instance, uint32_t pattern);
  // The pipe set/get commands 0xBA0012xx.
  int32_t (*setget)(uint32_t cmd, int32_t instance, uintptr_t arg);
};
