// The photo recorder: its descriptor, its one instance with every start value, the pipe's state
// flag (transition token, the image managers' acknowledgements and the still notices) and the
// forwarding of the managers' messages to the photo pipe's state machine and the photo mux.
#include <cstring>

#include "../rec_priv.h"
#include "mw/mw_util.h"
#include "mw/rec_photo.h"
#include "mw/rec_prevproc.h"
#include "printk.h"
#include "system.h"

namespace {

constexpr rec::fcl_ops FCL = rec::fcl_table(ph_fcl_handler);

// One block for the whole recorder. ctx stays null until ph_init has allocated the instances, and
// mw_photo_instance relies on that to answer null before then.
struct PhotoRecState {
  int16_t mutex;
  uint8_t initialised;
  uint8_t max_instances;
  uint32_t word;
  const rec::fcl_ops* fcl;
  const pic_mux_ops* mux;
  photo_private_context* ctx;
};
PhotoRecState ph;
FW_BSS(ph);

// Holds the recorder's mutex for the life of the object; create, delete, set and get each open
// with one.
struct PhLock : rec::MutexLock {
  PhLock() : MutexLock(ph.mutex) {}
};

// The size defaults to one T. Arrays and blocks addressed as bytes must pass their own, as preproc
// does with 60. False means no block was available.
template <class T>
bool take(T*& into, uint32_t bytes = sizeof(T)) {
  into = static_cast<T*>(rec::take_block(bytes));
  return into != nullptr;
}

void still_defaults(av_still_cfg_t& s) {
  s = av_still_cfg_t{};
  s.kind = 5;
  s.b_ff = 0xFF;
  // One still per capture is what the raw and YUV stages and their countdowns test for, so with
  // this start value they are active.
  s.still_number = 1;
  s.thumb_w = 160;
  s.thumb_h = 120;
  s.scale_x = s.scale_y = 0x10000;
}

void video_defaults(iav_encode_setup_rec& v) {
  // The whole record is replaced first, so fields not named below do not keep what the memory
  // block held.
  v = iav_encode_setup_rec{};
  v.mode = 1;
  v.M = 4;
  v.N = 32;
  v.quality = 0x64;
  v.idr_interval = 4;
  v.average_bitrate = 15000000;
  v.vbr_cntl = 0x30323232;
  v.rc_bits = 1;
  v.vin_frame_rate = 3;
  v.vout_frame_rate = 3;
}

// Five 16-bit units including the closing zeros. The copies into kind2 and kind4 take its full 10
// bytes, so the extension fields must be at least that long.
constexpr uint16_t JPG[5] = {u'J', u'P', u'G', 0, 0};

int32_t init_instance(photo_private_context& c, uint8_t number) {
  // TA_WMUL lets several tasks wait on the flag at once, which is needed because the transition
  // token and the acknowledgements share it.
  const T_CFLG cflg{TA_WMUL, 0};
  const ER_ID flg = acre_flg(&cflg);
  if (flg <= 0) return -1;
  c.flag = static_cast<int16_t>(flg);
  // The token starts out available; otherwise the first transition would find none to take.
  set_flg(c.flag, REC_PIPE_TOKEN);
  c.number = number;
  c.state = REC_ST_IDLE;
  // The chain stops at the first block that fails, and ph_init then fails as a whole. The
  // preprocessing and blend blocks need explicit sizes, as one is addressed as bytes and the other
  // holds two records.
  if (!take(c.video_cfg) || !take(c.preproc, 60) || !take(c.main_jpeg) || !take(c.still_cfg) ||
      !take(c.jpeg_encode) || !take(c.blend, 2 * sizeof(iav_osd_blend_rec))) {
    printk("mw_photo_recorder_init: allocate context fail");
    return -1;
  }
  {
    const rec::FlagLock lock(REC_LOCK_VIDEO_CFG, REC_WAIT_MS);
    video_defaults(*c.video_cfg);
    // The preprocessing's first byte: no input format chosen yet.
    c.preproc[0] = 0xFF;
    mw_scale_jpeg_qtables(c.main_jpeg->quant_matrix, 95);
    still_defaults(*c.still_cfg);
  }
  c.kind2 = av_file_kind_t{0, 0, {}};
  c.kind4 = av_file_kind_t{0, 0, {}};
  std::memcpy(c.kind2.ext, JPG, sizeof JPG);
  std::memcpy(c.kind4.ext, JPG, sizeof JPG);
  c.vout_opt[0] = c.vout_opt[1] = 1;
  c.encode_type = 1;
  c.encode_subtype = 0;
  c.jpeg_auto = 0;
  c.option_4b = 1;
  c.quality_cb = rec_jpeg_auto_quality;
  c.still_done_mode = 0;
  // 0xFF is also the value counted_down leaves behind after a stage has counted.
  c.cnt_jpeg = c.cnt_raw = c.cnt_yuv = 0xFF;
  for (uint32_t& m : c.monitor) m = 0xFF;  // none until the pipe commands give them
  c.monitor5 = 0xFF;
  if (!take(c.mux)) {
    printk("mw_photo_recorder_init: allocate context fail");
    return -1;
  }
  return pic_mux_take(*c.mux);
}

// Where the photo mux finds the entries of an instance and whom they report to.
int32_t mux_owner(uint8_t instance, pic_mux_owner_t* out) {
  // The record is filled from the instance at each call, so the pipe reported is the one it has at
  // that moment. A missing instance or target gives -1.
  const photo_private_context* c = mw_photo_instance(instance);
  if (!c || !out) return -1;
  *out = pic_mux_owner_t{c->mux, static_cast<uint8_t>(mw_impl_ids[MW_ROW_REC_PHOTO]), c->pipe,
                         c->number};
  return 0;
}

int32_t ph_init() {
  if (ph.initialised) {
    printk("mw_photo_init: Already initialized");
    return -1;
  }
  const T_CMTX cmtx{};
  const ER_ID mtx = acre_mtx(&cmtx);
  if (mtx <= 0) {
    printk("mw_photo_init: can't create mutex");
    return -1;
  }
  ph.mutex = static_cast<int16_t>(mtx);
  ph.max_instances = PH_INSTANCES;
  ph.fcl = &FCL;
  ph.mux = &photo_recorder_mux;
  // State machine and mux are initialised before the mux learns its owner function and before
  // init_instance takes the mux block of each instance.
  ph.fcl->init();
  ph.mux->init();
  photo_mux_set_owner(mux_owner);
  if (!take(ph.ctx, sizeof(photo_private_context) * PH_INSTANCES)) {
    printk("mw_photo_init: allocate context fail");
    return -1;
  }
  for (uint8_t n = 0; n < PH_INSTANCES; ++n)
    if (init_instance(ph.ctx[n], n) < 0) return -1;
  // Set last, so a start-up that failed halfway is not taken for a finished one.
  ph.initialised = 1;
  return 0;
}

int32_t ph_create(int32_t pipe) {
  const PhLock lock;
  // The search for a free instance and its taking happen under one lock, so two callers cannot get
  // the same one.
  return rec::instance_take(ph.ctx, ph.max_instances, pipe,
                            "QOVA photo_recorder has too many instances");
}

// The instance is free again. Its records, flag and mux block, made once at start-up, stay with
// it: zeroing the whole record would lose them and the next pipe would find nothing to work on.
int32_t ph_delete(int32_t instance) {
  const PhLock lock;
  photo_private_context* c = mw_photo_instance(instance);
  if (!c) {
    printk("QOVA photo private_context of recorder has NULL");
    return -1;
  }
  rec::instance_free(*c);
  return 0;
}

int32_t ph_set(int32_t, uint32_t, uintptr_t) {
  // Nothing can be set or read through these two entries, so they answer -1; the descriptor
  // carries mw_photo_setget as a separate entry.
  const PhLock lock;
  return -1;
}
int32_t ph_get(int32_t, uint32_t, uintptr_t) {
  const PhLock lock;
  return -1;
}

int32_t ph_mux_msg(uint32_t msg, uint32_t p1, int32_t slot, uint32_t p2) {
  // Before ph_init there is no mux table, and the message is dropped with 0. ph_state_msg does the
  // same for the state machine.
  return ph.mux ? ph.mux->handler(msg, p1, slot, p2) : 0;
}

int32_t ph_state_msg(uint32_t msg, uint32_t param, int32_t instance) {
  return ph.fcl ? ph.fcl->handler(msg, param, instance) : 0;
}

}  // namespace

const MW_RECORDER_DESC mw_photo_recorder_desc{
    ph_init,    ph_create,    ph_delete,           ph_set,             ph_get,
    ph_mux_msg, ph_state_msg, mw_photo_wait_flags, mw_photo_set_flags, mw_photo_setget};

photo_private_context* mw_photo_instance(int32_t instance) {
  // Only the range is tested, not whether a pipe has taken the instance. The functions below turn
  // the null answer into an error code.
  if (!ph.ctx || instance < 0 || instance >= PH_INSTANCES) return nullptr;
  return &ph.ctx[instance];
}

int32_t mw_photo_wait_flags(int32_t instance, uint32_t bits) {
  const photo_private_context* c = mw_photo_instance(instance);
  FLGPTN got = 0;
  // TWF_ANDW waits until all the asked bits are set together.
  const ER er = c ? twai_flg(c->flag, bits, TWF_ANDW, &got, REC_WAIT_MS) : E_ID;
  if (er != E_OK) {
    printk("STM wait flag %x failed ErrorCode: %d ", bits, static_cast<int>(er));
    return -1;
  }
  // Only the awaited bits are used up: waiting for 0x8 on a flag of 0x40008 leaves 0x40000. After
  // a failed wait nothing is cleared, so a late acknowledgement stays set until it is cleared or
  // awaited again.
  clr_flg(c->flag, ~bits);
  return 0;
}

int32_t mw_photo_set_flags(int32_t instance, uint32_t bits) {
  const photo_private_context* c = mw_photo_instance(instance);
  return c ? set_flg(c->flag, bits) : E_ID;
}

int32_t mw_photo_clr_flags(int32_t instance, uint32_t bits) {
  const photo_private_context* c = mw_photo_instance(instance);
  // clr_flg keeps the bits of its mask, hence the complement; the token and other acknowledgements
  // stay as they are.
  return c ? clr_flg(c->flag, ~bits) : E_ID;
}

int32_t mw_photo_refer(int32_t instance, uint32_t bits) {
  const photo_private_context* c = mw_photo_instance(instance);
  T_RFLG r{};
  // Looks at the flag without waiting or clearing. 0 needs every asked bit: 0x28 against a flag of
  // 0x20 gives -1, the same answer as for a missing instance.
  if (!c || ref_flg(c->flag, &r) != E_OK) {
    printk("mw_photo_refer: can't reference flag.");
    return -1;
  }
  return (r.flgptn & bits) == bits ? 0 : -1;
}
