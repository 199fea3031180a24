// The AV (movie) recorder: its descriptor, its one instance with every start value, the pipe's
// state flag (transition token and the image managers' acknowledgements) and the forwarding of
// the managers' messages to its state machine and its mux handler.
#include <cstring>

#include "../rec_priv.h"
#include "arch/dram.h"
#include "dsp/cavlc_task.h"
#include "mw/mw_util.h"
#include "mw/rec_av.h"
#include "mw/recorder.h"
#include "printk.h"
#include "system.h"

namespace {

// Bounds the wait for one settings record's lock bit; waits on the pipe's state flag use
// REC_WAIT_MS instead.
constexpr TMO LOCK_SHORT_MS = 1000;
// The mux code lays its array of AV_MUX_CONTEXTS contexts over this block, so a larger av_mux_ctx
// or a higher count must still fit in it.
constexpr uint32_t MUX_BLOCK_SIZE = 0x3C00;

// The mux method table.
struct av_mux_ops {
  int32_t (*init)();
  int32_t (*handler)(uint32_t msg, uint32_t p1, int32_t slot, uint32_t p2);
};

constexpr rec::fcl_ops FCL = rec::fcl_table(av_fcl_handler);
constexpr av_mux_ops MUX{mmgr_av_init, av_rec_mux_handler};

// One record for the whole recorder. The mutex serialises create, delete, set and get; instance
// lookups and the state flag calls work without it.
struct AvRecState {
  int16_t mutex;
  uint8_t initialised;
  uint8_t max_instances;
  const rec::fcl_ops* fcl;
  const av_mux_ops* mux;
  av_private_context* ctx;
};
AvRecState av;
FW_BSS(av);

struct AvLock : rec::MutexLock {
  AvLock() : MutexLock(av.mutex) {}
};

// A framework lock bit held for one settings record.
struct RecordLock : rec::FlagLock {
  explicit RecordLock(uint32_t b) : FlagLock(b, LOCK_SHORT_MS) {}
};

// Takes room for count elements, not bytes. On failure the pointer is left null and the result is
// false, so a chain joined with && stops at the first block that can't be had.
template <class T>
bool take(T*& into, size_t count = 1) {
  into = static_cast<T*>(rec::take_block(static_cast<uint32_t>(sizeof(T) * count)));
  return into != nullptr;
}

// Each of the three video encoder configurations.
void video_cfg_defaults(iav_encode_setup_rec& v) {
  // Clearing the record first leaves each field not set below at its zero or declared default,
  // whatever the block held before.
  v = iav_encode_setup_rec{};
  v.mode = 1;  // progressive
  v.M = 4;
  v.N = 32;
  v.quality = 0x64;  // the GOP-kind byte
  v.idr_interval = 4;
  v.average_bitrate = 15000000;
  v.vbr_cntl = 0x30323232;
  v.rc_bits = 1;  // rate mode
  v.vin_frame_rate = 3;
  v.vout_frame_rate = 3;
  v.bits_obj = 0;
}

void jpeg_defaults(iav_jpeg_encode_setup_rec& j, int32_t quality) {
  mw_scale_jpeg_qtables(j.quant_matrix, quality);
}

// The strength and info records differ only in their first four bytes.
constexpr av_mctf_t MCTF_STRENGTH{
    {0x40, 0x6E, 0xAA, 0xD2}, {6, 6, 8, 8, 50, 50, 45, 40, 8, 32, 39, 46, 54}, 0};
constexpr av_mctf_t MCTF_INFO{
    {0xFF, 0xFF, 0xFF, 0xFF}, {6, 6, 8, 8, 50, 50, 45, 40, 8, 32, 39, 46, 54}, 0};

void enc_param_defaults(av_enc_param_t& e) {
  e = av_enc_param_t{};
  e.w[0] = e.w[1] = -1;
  constexpr uint8_t B[8] = {1, 0, 40, 0, 0, 2, 2, 1};
  std::memcpy(e.b, B, sizeof B);
  e.win_w = 1440;
  e.win_h = 1080;
  e.options = 0xC;
  constexpr uint8_t B2[4] = {5, 1, 1, 1};
  std::memcpy(e.b2, B2, sizeof B2);
  constexpr uint8_t I_QP[5] = {12, 10, 3, 8, 3};
  std::memcpy(e.i_qp_adj, I_QP, sizeof I_QP);
  e.first_gop_start_b = 1;
}

void audio_defaults(av_audio_cfg_t& a) {
  a = av_audio_cfg_t{};
  a.enc_type = 0x20;
  for (int i = 0; i < 3; ++i) {
    a.sample_rate[i] = 48000;
    a.channels[i] = 2;
  }
  a.bit_rate = 192000;
  a.v16[0] = a.v16[1] = 10;
  a.b5 = 5;
  a.b1 = 1;
}

void still_defaults(av_still_cfg_t& s) {
  s = av_still_cfg_t{};
  s.kind = 5;
  s.b_ff = 0xFF;
  // With a count of 1 or less, a still's picture context gets the writer that ends the capture
  // with its one file.
  s.still_number = 1;
  s.thumb_w = 160;
  s.thumb_h = 120;
  s.scale_x = s.scale_y = 0x10000;
}

bool take_records(av_private_context& c) {
  if (!(take(c.second_window, 16) && take(c.video_cfg, 3) && take(c.enc_param) &&
        take(c.movie_cfg, 3) && take(c.preproc, 60) && take(c.fade, 6) && take(c.scrnail_jpeg) &&
        take(c.scrnail_flag) && take(c.main_jpeg) && take(c.audio_cfg)))
    return false;
  c.audio_cfg->sample_rate[0] = 48000;
  return take(c.still_cfg) && take(c.jpeg_encode, 68) && take(c.capture) && take(c.capture_jpeg);
}

// Needs all the records it writes, mctf_strength included, to be taken already. Each lock is
// released at its closing brace before the next is taken, so no two of them are held together
// here.
void set_defaults(av_private_context& c) {
  {
    const RecordLock lock(REC_LOCK_VIDEO_CFG);
    for (int i = 0; i < 3; ++i) video_cfg_defaults(c.video_cfg[i]);
    cavlc_encode_init(&c.cavlc);
    jpeg_defaults(*c.scrnail_jpeg, 85);
    *c.scrnail_flag = 1;
  }
  {
    const RecordLock lock(REC_LOCK_AUDIO_CFG);
    audio_defaults(*c.audio_cfg);
  }
  {
    const RecordLock lock(REC_LOCK_ENC_PARAM);
    enc_param_defaults(*c.enc_param);
    for (int i = 0; i < 3; ++i) {
      c.movie_cfg[i].frame_duration = 3003;
      c.movie_cfg[i].w1 = 0x80000;
      c.movie_cfg[i].w2 = 4;
    }
  }
  {
    const RecordLock lock(REC_LOCK_PREPROC);
    c.preproc[0] = 0xFF;
  }
  {
    const RecordLock lock(REC_LOCK_MAIN_JPEG);
    jpeg_defaults(*c.main_jpeg, 95);
    c.main_jpeg->frame_rate = 30;
  }
  {
    const RecordLock lock(REC_LOCK_STILL_CFG);
    still_defaults(*c.still_cfg);
  }
  {
    const RecordLock lock(REC_LOCK_CAPTURE);
    *c.capture = av_capture_t{0, -1, 0, 0, {}};
  }
  {
    const RecordLock lock(REC_LOCK_CAPTURE_JPEG);
    jpeg_defaults(*c.capture_jpeg, 95);
  }
  {
    const RecordLock lock(REC_LOCK_VIDEO_CFG);
    *c.mctf_strength = MCTF_STRENGTH;
  }
  c.audio_mode = 0;
  c.encode_type = 1;
  c.thumb_w = 160;
  c.thumb_h = 120;
  c.video_reserve = 3;
  c.audio_reserve = 1;
  c.mode = 1;
  c.b1a = c.b1b = 1;
  c.w30 = 30;
  c.w1 = 1;
  c.h1a = c.h1b = 1;
  c.still_count_a = c.still_count_b = 1;
  c.still_running = 0;
  c.b1c = 1;
  for (uint32_t& id : c.monitor_ids) id = 0xFF;  // none until the pipe commands give them
  c.vin_monitor = 0xFF;
  c.cnt_raw = c.cnt_yuv = c.cnt_jpeg = 0xFF;
}

// Builds one instance in dependency order: flag, records, start values, then the mux block and the
// last array. The first failure returns -1, which makes av_init fail too.
int32_t init_instance(av_private_context& c, uint8_t number) {
  const T_CFLG cflg{TA_WMUL, 0};
  const ER_ID flg = acre_flg(&cflg);
  if (flg <= 0) return -1;
  c.flag = static_cast<int16_t>(flg);
  // The token starts out present, so the first wait for it succeeds without another task having to
  // set it.
  set_flg(c.flag, REC_PIPE_TOKEN);
  // Must equal the instance's index in av.ctx: the picture contexts pass this number back as the
  // instance to look up.
  c.number = number;
  c.state = REC_ST_IDLE;
  if (!take_records(c)) {
    printk("mw_av_recorder_init: allocate context fail");
    return -1;
  }
  if (!take(c.ext_tracks, 2)) {
    printk("mw_av_recorder_init: allocate rec_gps_param_t fail");
    return -1;
  }
  for (int t = 0; t < 2; ++t) {
    rec_gps_param_t& g = c.ext_tracks[t];
    g.task_id = 0xFF;
    g.bits_size = 0x2000;
    g.desc_size = 0x400;
    printk("-----------------%x %d", dram_phys(&g), static_cast<int>(sizeof g));
  }
  if (!take(c.mctf_info) || !take(c.mctf_strength) || !take(c.callbacks, 4) ||
      !take(c.blend_areas, 240) || !take(c.second_streams, 3 * 68)) {
    printk("mw_av_recorder_init: allocate context fail");
    return -1;
  }
  *c.mctf_info = MCTF_INFO;
  // Comes after the mctf_strength block is taken, because the defaults are copied into it.
  set_defaults(c);
  c.mux.b0 = 10;
  if (!take(c.mux.block, MUX_BLOCK_SIZE)) {
    printk("mw_mmgr_init: allocating context of mmgr failed");
    return -1;
  }
  if (!take(c.gps, 8)) {
    printk("mw_av_recorder_init: allocate rec_gps_param_t fail");
    return -1;
  }
  return 0;
}

// The mutex is made first because create, delete, set and get lock it. The message and mux tables
// are initialised while av.ctx is still null, so an instance lookup made from them then gives
// null. The initialised mark is set only once every instance is complete.
int32_t av_init() {
  const T_CMTX cmtx{};
  const ER_ID mtx = acre_mtx(&cmtx);
  if (mtx <= 0) {
    printk("mw_av_recorder_init: can't create mutex");
    return -1;
  }
  av.mutex = static_cast<int16_t>(mtx);
  av.max_instances = AV_INSTANCES;
  av.fcl = &FCL;
  av.mux = &MUX;
  av.fcl->init();
  av.mux->init();
  rec_av_install_movie();
  if (!take(av.ctx, AV_INSTANCES)) {
    printk("mw_av_recorder_init: allocate context fail");
    return -1;
  }
  for (uint8_t n = 0; n < AV_INSTANCES; ++n)
    if (init_instance(av.ctx[n], n) < 0) return -1;
  av.initialised = 1;
  return 0;
}

int32_t av_create(int32_t pipe) {
  const AvLock lock;
  return rec::instance_take(av.ctx, av.max_instances, pipe,
                            "QOVA av_recorder has too many instances");
}

// The instance is free again; its records and its flag, made once at start-up, stay with it for
// the next pipe.
int32_t av_delete(int32_t instance) {
  const AvLock lock;
  av_private_context* c = mw_av_rec_instance(instance);
  if (!c) {
    printk("QOVA av private_context of recorder has NULL");
    return -1;
  }
  rec::instance_free(*c);
  return 0;
}

// Accepts two commands and narrows the value to a byte, so 0x101 is stored as 1. Any other
// command, or an instance out of range, gives -1.
int32_t av_set(int32_t instance, uint32_t cmd, uintptr_t value) {
  const AvLock lock;
  av_private_context* c = mw_av_rec_instance(instance);
  if (!c) return -1;
  switch (cmd) {
    case 0xBA001207: c->enc_param->piv_mode_sel = static_cast<uint8_t>(value); return 0;
    case 0xBA001247: c->mode = static_cast<uint8_t>(value); return 0;
    default: return -1;
  }
}

// No value can be read this way: every command gives -1.
int32_t av_get(int32_t, uint32_t, uintptr_t) {
  const AvLock lock;
  return -1;
}

// The slot is the mux manager's mark, not an instance number; the handler finds the context by it.
// Before the table is installed a message is answered with 0.
int32_t av_mux_func(uint32_t msg, uint32_t p1, int32_t slot, uint32_t p2) {
  return av.mux ? av.mux->handler(msg, p1, slot, p2) : 0;
}

int32_t av_msg(uint32_t msg, uint32_t param, int32_t instance) {
  return av.fcl ? av.fcl->handler(msg, param, instance) : 0;
}

// Waits until all bits of the pattern are set, then consumes them. A missing instance takes the
// same failure path as a timeout, with E_ID in the log. AvLock is not held, so a long wait does
// not block create or delete.
int32_t av_wait_state(int32_t instance, uint32_t pattern) {
  const av_private_context* c = mw_av_rec_instance(instance);
  FLGPTN got = 0;
  const ER er = c ? twai_flg(c->flag, pattern, TWF_ANDW, &got, REC_WAIT_MS) : E_ID;
  if (er != E_OK) {
    printk("STM wait flag failed ErrorCode: %d %x", static_cast<int>(er), pattern);
    return -1;
  }
  // clr_flg keeps the bits that are 1 in its argument, hence the complement: with flag 0111 and
  // pattern 0011, the flag becomes 0100. The wait itself clears nothing.
  clr_flg(c->flag, ~pattern);
  return 0;
}

// Adds the pattern's bits to the flag and leaves the others alone, which can release a task in
// av_wait_state.
int32_t av_set_state(int32_t instance, uint32_t pattern) {
  const av_private_context* c = mw_av_rec_instance(instance);
  if (!c) return -1;
  set_flg(c->flag, pattern);
  return 0;
}

// The pipe commands of the movie pipe; the framework asks for the signal monitor itself.
int32_t av_setget(uint32_t cmd, int32_t instance, uintptr_t arg) {
  const av_private_context* c = mw_av_rec_instance(instance);
  if (!c) return -1;
  // A null arg does not stop here but goes on to the general command handler.
  if (cmd == MW_REC_GET_VIN_MONITOR && arg) {
    *reinterpret_cast<uint32_t*>(arg) = c->vin_monitor;
    return 0;
  }
  return mw_av_rec_setget(cmd, instance, arg);
}

}  // namespace

// The entries are matched by position. av_set and av_get share a signature, as do av_wait_state
// and av_set_state, so swapping either pair would still compile.
const MW_RECORDER_DESC mw_av_recorder_desc{av_init,      av_create,   av_delete, av_set,
                                           av_get,       av_mux_func, av_msg,    av_wait_state,
                                           av_set_state, av_setget};

// Null before the array is taken or for a number outside 0 to AV_INSTANCES - 1. It does not check
// whether the instance is in use.
av_private_context* mw_av_rec_instance(int32_t instance) {
  if (!av.ctx || instance < 0 || instance >= AV_INSTANCES) return nullptr;
  return &av.ctx[instance];
}

// Drops the pattern's bits without waiting; it also succeeds when they were not set.
int32_t mw_av_rec_clr_state(int32_t instance, uint32_t pattern) {
  const av_private_context* c = mw_av_rec_instance(instance);
  if (!c) return -1;
  clr_flg(c->flag, ~pattern);
  return 0;
}

// Tests the flag without waiting or consuming. All bits must be present: with flag 0101, pattern
// 0100 gives 0 and pattern 0110 gives -1.
int32_t mw_rec_av_refer(int32_t instance, uint32_t pattern) {
  const av_private_context* c = mw_av_rec_instance(instance);
  T_RFLG r{};
  if (!c || ref_flg(c->flag, &r) != E_OK) {
    printk("mw_rec_av_refer: can't reference flag.");
    return -1;
  }
  return (r.flgptn & pattern) == pattern ? 0 : -1;
}
