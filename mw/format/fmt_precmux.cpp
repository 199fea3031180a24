// The pre-record muxer: while no file is open it writes nothing and only drops the encoded frames
// that fall out of the pre-record window, so that the real muxer opened at the trigger finds the
// last seconds still queued in the DSP's buffer objects, from an IDR picture on.
#include <algorithm>
#include <array>
#include <cmath>

#include "mux_priv.h"
#include "mw/avimux.h"
#include "mw/mw.h"
#include "system.h"

using namespace mw::mux;

namespace {

constexpr uint32_t MAX_INSTANCES = 16;
constexpr uint32_t ERR_INITED = 0xB3004000, ERR_MUTEX = 0xB3004001, ERR_MEMORY = 0xB3004002,
                   ERR_INSTANCES = 0xB3004003, ERR_PARAM = 0xB3004004, ERR_RESIZE = 0xB300400B;

struct Instance {
  uint8_t in_use;
  uint32_t time_ms;
  uint32_t reserved;
};

struct Module {
  bool inited;
  uint32_t count;
  ID mtx;
  uint32_t default_ms;
  uint32_t mux_type;
  std::array<Instance, MAX_INSTANCES> inst;
} st;
FW_BSS(st);

// Every operation runs under the module mutex; a lock that fails answers -1.
struct Lock {
  bool ok;
  Lock() : ok(st.inited && loc_mtx(st.mtx) == E_OK) {
    if (!ok) printk("PRECMUX: lock failed");
  }
  ~Lock() {
    if (ok) unl_mtx(st.mtx);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

int32_t refuse(uint32_t word) {
  mw_post_event(word);
  return -1;
}

// Only an IDR picture starts what a player can decode alone: after a plain I picture come the B
// pictures that refer to the group before it.
bool is_idr(const bits_info_t& d) { return bits_frame_type(d) == FMT_PIC_IDR; }

// Drops the next video frame, or in the GOP mode every frame before the next IDR picture. The count
// dropped, or -6 (end of stream), -2 (nothing queued), -4 (frame limit), -1.
int32_t drop_video(fmt_media_context_t* ctx, bool gop) {
  fmt_movie_info_t& m = ctx->movie;
  int32_t dropped = 0;
  do {
    bits_info_t* d = nullptr;
    const int32_t rc = peek_video(ctx, 1, &d);
    if (rc == 0x41) return FMT_MUX_ENDED;
    if (rc == 2) return gop && dropped ? dropped : FMT_MUX_NOT_READY;
    if (rc != 0 || !d) return -1;
    const bits_info_t first = *d;
    if (m.first_pts == 0) m.first_pts = first.aux;
    if (gop && is_idr(first)) return dropped;
    if (m.frame_limit && m.video_frames >= m.frame_limit) return FMT_MUX_FRAME_SPLIT;
    uint32_t frames = 1;
    bits_info_t last = first;
    if (bits_flags(first) & FMT_PIC_FIELD_PAIR) {
      bits_info_t* d2 = nullptr;
      if (peek_video(ctx, 2, &d2) != 0 || !d2) return gop && dropped ? dropped : FMT_MUX_NOT_READY;
      last = *d2;
      frames = 2;
    }
    fmt_calc_frame_time(ctx, first.aux);
    fmt_set_vfr_scale(ctx, m.frame_time, bits_frame_type(first));
    for (uint32_t k = 0; k < frames; ++k) video_consumed(ctx);
    m.prev_desc = m.last_desc;
    m.last_desc = last;
    // A context that counts fields counts both of a pair.
    const uint32_t counted = m.field_mode > 1 ? frames : 1;
    m.video_frames += counted;
    m.video_block_frames += counted;
    m.video_frame_counter += counted;
    const uint64_t base = m.video_last_pts == FMT_NO_TIME ? 0 : m.video_last_pts;
    m.video_last_pts = m.video_last_pts_copy = base + uint64_t{counted} * m.frame_tick;
    ++dropped;
  } while (gop);
  return dropped;
}

// Audio and extra tracks follow the video: the frames whose time lies before the video's go too.
void catch_up(fmt_media_context_t* ctx) {
  fmt_movie_info_t& m = ctx->movie;
  const uint64_t vt = m.video_last_pts == FMT_NO_TIME ? 0 : m.video_last_pts;
  if (m.audio_type && m.audio_frame_duration > 0 && m.audio_last_pts != FMT_NO_TIME &&
      m.audio_last_pts < vt) {
    const auto want =
        static_cast<uint32_t>(std::ceil(double(vt - m.audio_start) / m.audio_frame_duration));
    for (; m.audio_frames < want; ++m.audio_frames, ++m.audio_consumed) audio_consumed(ctx);
    m.audio_last_pts = m.audio_last_pts_copy =
        m.audio_start + static_cast<uint64_t>(double(m.audio_frames) * m.audio_frame_duration);
  }
  for (uint32_t t = 0; t < std::min<uint32_t>(m.extra_count, 2); ++t) {
    fmt_extra_track_t& x = m.extra[t];
    if (!x.period || x.last_pts == FMT_NO_TIME || x.last_pts >= vt) continue;
    const auto want = static_cast<uint32_t>((vt - x.start + x.period - 1) / x.period);
    for (; x.frames < want; ++x.frames, ++x.index_blocks) track_consumed(ctx, t);
    x.last_pts = x.start + uint64_t{x.frames} * x.period;
  }
}

// Consumes the queued descriptors of a stream up to and including its end-of-stream marker.
int32_t drain(fmt_media_context_t* ctx, int which) {
  for (;;) {
    bits_info_t* d = nullptr;
    const int32_t rc = which == 0   ? peek_video(ctx, 1, &d)
                       : which == 1 ? peek_audio(ctx, 1, &d)
                                    : peek_track(ctx, static_cast<uint32_t>(which - 2), 1, &d);
    if (rc == 2) return 0;
    if (rc != 0 && rc != 0x41) return -1;
    const int32_t c = which == 0   ? video_consumed(ctx)
                      : which == 1 ? audio_consumed(ctx)
                                   : track_consumed(ctx, static_cast<uint32_t>(which - 2));
    if (c != 0) return -1;
    if (rc == 0x41) return 0;
  }
}

Instance* instance_of(fmt_handle_t* h) { return h ? static_cast<Instance*>(h->instance) : nullptr; }

int32_t prec_init() {
  if (st.inited) return refuse(ERR_INITED);
  const T_CMTX cm{TA_TFIFO, 0};
  const ER_ID mtx = acre_mtx(&cm);
  if (mtx <= 0) return refuse(ERR_MUTEX);
  st.mtx = static_cast<ID>(mtx);
  st.count = 4;
  st.default_ms = 3000;
  st.mux_type = FMT_TYPE_MP4;
  st.inst.fill(Instance{});
  st.inited = true;
  return 0;
}

int32_t zero() { return 0; }

int32_t prec_set(uintptr_t instance, uintptr_t param, uintptr_t value) {
  Lock lock;
  if (!lock.ok) return -1;
  if (instance != 0) {
    auto* in = reinterpret_cast<Instance*>(instance);
    if (param != FMT_PREC_TIME || !in->in_use) return refuse(ERR_PARAM);
    in->time_ms = static_cast<uint32_t>(value);
    return 0;
  }
  switch (param) {
    case FMT_PREC_INSTANCES:
      if (value == st.count) return 0;
      // The table holds at most its fixed size; the open instances keep their slots.
      if (value == 0 || value > MAX_INSTANCES ||
          std::any_of(
              st.inst.begin() + static_cast<long>(std::min<uintptr_t>(value, MAX_INSTANCES)),
              st.inst.end(), [](const Instance& i) { return i.in_use != 0; }))
        return refuse(ERR_RESIZE);
      st.count = static_cast<uint32_t>(value);
      return 0;
    case FMT_PREC_TIME: st.default_ms = static_cast<uint32_t>(value); return 0;
    case FMT_PREC_MUX_TYPE: st.mux_type = static_cast<uint32_t>(value); return 0;
    default: return refuse(ERR_PARAM);
  }
}

int32_t prec_get(uintptr_t instance, uintptr_t param, uintptr_t out) {
  Lock lock;
  if (!lock.ok) return -1;
  auto* o = reinterpret_cast<uint32_t*>(out);
  if (!o) return -1;
  if (instance != 0) {
    if (param != FMT_PREC_TIME) return refuse(ERR_PARAM);
    *o = reinterpret_cast<Instance*>(instance)->time_ms;
    return 0;
  }
  if (param == FMT_PREC_INSTANCES) *o = st.count;
  else if (param == FMT_PREC_TIME) *o = st.default_ms;
  else return refuse(ERR_PARAM);
  return 0;
}

int32_t prec_func(uintptr_t instance, uint32_t cmd, uintptr_t arg) {
  if (instance != 0) return -1;
  Lock lock;
  if (!lock.ok) return -1;
  switch (cmd) {
    case FMT_FN_PROBE:
    case FMT_FN_NEED_SPACE: return 0;
    case FMT_FN_INDEX_SPACE: {
      if (!arg) return 0;
      auto* req = reinterpret_cast<uint32_t*>(arg);
      return st.mux_type == FMT_TYPE_AVI ? fmt_avimux_index_size(req)
                                         : fmt_isomux_calculate_needed_index_size(req, st.mux_type);
    }
    case FMT_FN_KIND: return FMT_KIND_MUXER;
    default:
      printk("PRECMUX %s() no such command 0x%x", "fmt_precmux_func", cmd);
      return refuse(ERR_PARAM);
  }
}

int32_t prec_open(fmt_handle_t* h) {
  Lock lock;
  if (!lock.ok || !h || !h->ctx) return -1;
  for (uint32_t i = 0; i < st.count; ++i)
    if (!st.inst[i].in_use) {
      st.inst[i] = Instance{1, st.default_ms, 0};
      h->instance = &st.inst[i];
      fmt_reset_mux_state(h->ctx);
      return 0;
    }
  printk("QOVA precmux has too many instances");
  return refuse(ERR_INSTANCES);
}

int32_t prec_process(fmt_handle_t* h, uint32_t, uint32_t, uint32_t) {
  Lock lock;
  Instance* in = instance_of(h);
  if (!lock.ok || !in || !in->in_use || !h->ctx) return -1;
  fmt_media_context_t* ctx = h->ctx;
  fmt_movie_info_t& m = ctx->movie;
  if (m.frame_limit && m.video_frames >= m.frame_limit) return FMT_MUX_FRAME_SPLIT;
  const fmt_mmgr_ops_t* mm = fmt_mux_mmgr();
  bits_info_t last{};
  const int32_t n = mm && mm->get_frames ? mm->get_frames(ctx, &last) : -1;
  if (n < 0) {
    printk("PRECMUX: cannot count the queued frames");
    return -1;
  }
  if (n > 0 && bits_pic_size(last) == BITS_PIC_EOS) {
    printk("PRECMUX met EOS");
    int32_t rc = drain(ctx, 0);
    if (rc == 0 && m.audio_type) rc = drain(ctx, 1);
    for (uint32_t t = 0; rc == 0 && t < std::min<uint32_t>(m.extra_count, 2); ++t)
      rc = drain(ctx, 2 + static_cast<int>(t));
    m.video_last_pts = m.audio_last_pts = FMT_NO_TIME;
    return rc == 0 ? FMT_MUX_ENDED : -1;
  }
  const uint32_t by_time =
      m.frame_tick
          ? static_cast<uint32_t>(uint64_t{m.time_scale} * in->time_ms / m.frame_tick / 1000)
          : 0;
  const uint32_t keep = std::max(by_time, uint32_t{m.n} * m.idr_interval);
  if (static_cast<uint32_t>(n) <= keep) return FMT_MUX_NOT_READY;
  for (uint32_t left = static_cast<uint32_t>(n); left > keep; --left) {
    const int32_t rc = drop_video(ctx, false);
    if (rc < 0) return rc;
  }
  catch_up(ctx);
  return 0;
}

// The hand-over: the queue is left starting at an IDR picture, with audio and extra tracks at the
// same time, and every time stamp marked for the real muxer to take over.
int32_t prec_close(fmt_handle_t* h) {
  Lock lock;
  Instance* in = instance_of(h);
  if (!lock.ok || !in || !h->ctx) return -1;
  fmt_media_context_t* ctx = h->ctx;
  fmt_movie_info_t& m = ctx->movie;
  m.video_last_pts = m.video_last_pts_copy;
  m.audio_last_pts = m.audio_last_pts_copy;
  drop_video(ctx, true);
  catch_up(ctx);
  printk("%s(%p) : vcfno=%u, acfno=%u", "fmt_precmux_close", static_cast<void*>(h), m.video_frames,
         m.audio_frames);
  m.video_last_pts = m.video_last_pts_copy = FMT_NO_TIME;
  m.audio_last_pts = m.audio_last_pts_copy = FMT_NO_TIME;
  for (fmt_extra_track_t& t : m.extra) t.last_pts = FMT_NO_TIME;
  *in = Instance{};
  h->instance = nullptr;
  return 0;
}

}  // namespace

const fmt_ops_t fmt_precmux = {prec_init, zero, zero,      prec_set,   prec_get,
                               prec_func, zero, prec_open, prec_close, prec_process};
