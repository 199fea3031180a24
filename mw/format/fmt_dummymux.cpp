// The dummy muxer: the raw elementary data of a stream written to its stream without a container,
// taken straight from the stream's buffer object: encoded video or audio frames back to back, a
// still picture as the encoder made it, or the raw sensor picture of a CFA capture.
#include <array>

#include "arch/dram.h"
#include "dsp/iav_msg.h"
#include "mux_priv.h"
#include "mw/avimux.h"
#include "mw/mw.h"
#include "system.h"

using namespace mw::mux;

namespace {

// Two recordings can be open at once; dummy_open refuses a third until dummy_close gives a slot
// back.
constexpr uint32_t MAX_INSTANCES = 2;
// A raw stream stops below the size FAT files and the players' 32-bit positions allow.
constexpr int64_t LIMIT_MB = 1850;
constexpr uint32_t CAPTURE_RAW_CFA = 11;
constexpr uint32_t STREAM_PIV = 2;

// The per-open state. field_parity is 0 when the next picture starts a frame and 1 when it is the
// second field; dummy_open and dummy_close both reset it, so a new stream begins on a first field.
struct Instance {
  uint16_t index;
  uint16_t in_use;
  uint32_t field_parity;
};
static_assert(sizeof(Instance) == 8);

struct Module {
  bool inited;
  ID mtx;
  std::array<Instance, MAX_INSTANCES> inst;
} st;
FW_BSS(st);

struct Source {
  const STREAM_DESC* s;
  STREAM_CONTEXT* c;
  iavobj_t* obj;
};

// Picks the stream, its context and the buffer object by context type. Any type other than sound
// or image is treated as a movie, so a new context type would silently use the movie members.
Source source_of(fmt_media_context_t* ctx) {
  if (ctx->head.type == FMT_CTX_SOUND)
    return {ctx->sound.stream1, ctx->sound.stream1_ctx, ctx->sound.obj};
  if (ctx->head.type == FMT_CTX_IMAGE)
    return {ctx->image.stream1, ctx->image.stream1_ctx, ctx->image.still_obj};
  return {ctx->movie.stream1, ctx->movie.stream1_ctx, ctx->movie.video_obj};
}

const bits_info_t* desc_at(uint32_t addr) {
  return addr == IAVOBJ_NO_ADDR ? nullptr : static_cast<const bits_info_t*>(dram_ptr(addr));
}

// n bytes of the object's bits ring from p to the stream.
int32_t write_bits(fmt_media_context_t* ctx, const Source& src, uint32_t start, uint32_t n) {
  // bits_lim is the address of the ring's last byte, so one is added to get an exclusive end. Both
  // ends go to fmt_write_stream along with the start because the data belongs to a ring.
  const auto* base = static_cast<const uint8_t*>(dram_ptr(src.obj->bits_base));
  const auto* limit = static_cast<const uint8_t*>(dram_ptr(src.obj->bits_lim + 1));
  const auto* p = static_cast<const uint8_t*>(dram_ptr(start));
  if (!base || !p || fmt_write_stream(src.s, src.c, n, p, base, limit) < 0) {
    printk("dummymux_process(): fmt_write_stream() fail.");
    ctx->head.io_error = 1;
    return -1;
  }
  return 0;
}

// Frames of a movie's video or a sound, back to back.
int32_t stream_frames(fmt_media_context_t* ctx, Instance* in, uint32_t n) {
  const Source src = source_of(ctx);
  if (!src.s || !src.obj) return -1;
  // With n given, at most one and a half times n pictures are written per call, e.g. n = 4 gives 6
  // and n = 1 gives 1. With n = 0 the loop in practice drains the queue until a return inside it
  // ends the call.
  const uint32_t window = n ? n * 3 / 2 : 0xFFFFFFFFu;
  const bool movie = ctx->head.type == FMT_CTX_MOVIE;
  for (uint32_t done = 0; done < window; ++done) {
    const int64_t len = src.s->tell(src.c);
    if (len < 0) return -1;
    // The position in bytes is shifted to whole MiB: 1850 MiB is 1,939,865,600 bytes, below 2^31.
    // The test comes before a picture is taken, so a split falls between pictures and the pending
    // one stays queued; the stream can pass the limit by the last picture written.
    if (len >> 20 >= LIMIT_MB) return FMT_MUX_SIZE_SPLIT;
    // The next descriptor of this context's stream among the queued ones.
    const bits_info_t* d = nullptr;
    const uint32_t look = n ? window : 1;
    for (uint32_t k = 1; k <= look && !d; ++k) {
      const bits_info_t* cand = desc_at(iavobj_peek_next_frame(src.obj->id, k));
      if (cand && (!movie || fmt_desc_to_stream_index(cand) == ctx->head.stream_index)) d = cand;
    }
    // An empty queue and a picture of size zero are both answered with not-ready, so the caller
    // can try again. This must come before the end-of-stream test, which reads the descriptor.
    if (!d || bits_pic_size(*d) == 0 || iavobj_get_avail_desc_count(src.obj->id) <= 0)
      return FMT_MUX_NOT_READY;
    if (bits_pic_size(*d) == BITS_PIC_EOS) return FMT_MUX_ENDED;
    const bits_info_t f = *d;
    const bool first_field = in->field_parity == 0;
    // Time is taken once per frame, from the first field. A first_pts of 0 means not yet set, so
    // the first nonzero time stamp is kept as the start of the movie.
    if (movie && bits_frame_type(f) < 5 && first_field) {
      fmt_movie_info_t& m = ctx->movie;
      if (m.first_pts == 0) m.first_pts = f.aux;
      fmt_calc_frame_time(ctx, f.aux);
    }
    if (write_bits(ctx, src, f.start_addr, bits_pic_size(f)) < 0) return -1;
    // The descriptor is released after its data has been written; released earlier, its room in
    // the ring could be filled again while it is still being read.
    iavobj_remove_next_frame(src.obj->id);
    if (movie) {
      fmt_movie_info_t& m = ctx->movie;
      ++m.video_read_pos;
      ++m.video_block_frames;
      if (m.video_type && first_field) {
        ++m.video_frames;
        ++m.video_frame_counter;
      }
      // In field mode two pictures make one frame: parity goes 0, 1, 0, so four pictures raise
      // video_read_pos by 4 but video_frames by at most 2. Otherwise parity stays 0 and each
      // picture counts as a frame.
      if (m.field_mode > 1) in->field_parity ^= 1;
    } else {
      ++ctx->sound.frames;
    }
  }
  return 0;
}

// Writes one still by one of three routes: the raw sensor picture, the PIV found by stream index,
// or the descriptor at the head of the queue. Write failures set io_error, while an empty queue
// gives not-ready without marking an error.
int32_t image(fmt_media_context_t* ctx, uint32_t mode, uint32_t n) {
  const Source src = source_of(ctx);
  fmt_image_info_t& im = ctx->image;
  if (ctx->head.capture_kind == CAPTURE_RAW_CFA) {
    const uint32_t raw = iav_get_raw_pic_addr();
    printk("CFA capture, rawaddr = %x", raw);
    const void* p = dram_ptr(raw);
    // Two bytes per pixel: 4000 x 3000 gives 24,000,000 bytes. They go straight to the stream in
    // one write, since the raw picture does not lie in the object's bits ring.
    const uint32_t bytes = im.width * im.height * 2;
    if (!src.s || !p ||
        src.s->write(src.c, static_cast<int32_t>(bytes), p) != static_cast<int32_t>(bytes)) {
      printk("dummymux_process(): fmt_write_stream() fail.");
      ctx->head.io_error = 1;
      return -1;
    }
    if (src.obj) iavobj_remove_next_frame(src.obj->id);
    return 0;
  }
  if (!src.s || !src.obj) return -1;
  const bits_info_t* d = nullptr;
  if (ctx->head.stream_index == STREAM_PIV) {
    // Searches the first n + 1 queued descriptors, as other streams' pictures may be queued ahead
    // of the PIV. A successful write returns 1 rather than 0 and leaves both the descriptor and
    // picture_counter as they were.
    for (uint32_t k = 1; k <= n + 1 && !d; ++k) {
      const bits_info_t* cand = desc_at(iavobj_peek_next_frame(src.obj->id, k));
      if (cand && fmt_desc_to_stream_index(cand) == STREAM_PIV) d = cand;
    }
    printk(" dummy piv mux %d peek->pic_size=%d", n, d ? bits_pic_size(*d) : 0);
    if (!d || bits_pic_size(*d) == 0) return FMT_MUX_NOT_READY;
    if (bits_pic_size(*d) == BITS_PIC_EOS) {
      ++im.picture_counter;
      return FMT_MUX_ENDED;
    }
    if (write_bits(ctx, src, d->start_addr, bits_pic_size(*d)) < 0) return -1;
    return 1;
  }
  // Mode 3 takes the second queued descriptor, other modes the first. The descriptor is not
  // removed from the queue here.
  d = desc_at(iavobj_peek_next_frame(src.obj->id, mode == 3 ? 2 : 1));
  if (d && bits_pic_size(*d) == BITS_PIC_EOS) {
    ++im.picture_counter;
    return FMT_MUX_ENDED;
  }
  if (!d || bits_pic_size(*d) == 0) {
    printk("MUXER_DATA_EMPTY");
    return FMT_MUX_NOT_READY;
  }
  if (write_bits(ctx, src, d->start_addr, bits_pic_size(*d)) < 0) return -1;
  ++im.picture_counter;
  return 0;
}

// inited is set last, after the mutex exists and the slots are empty, because dummy_open and
// dummy_close test it before they take the mutex.
int32_t dummy_init() {
  if (st.inited) {
    printk("QOVA Dummymux was inited before");
    return -1;
  }
  if (!create_mutex(&st.mtx, "QOVA Dummymux can't create mutex")) return -1;
  st.inst.fill(Instance{});
  st.inited = true;
  return 0;
}

int32_t zero() { return 0; }
int32_t refuse(uintptr_t, uintptr_t, uintptr_t) { return -1; }

// The probe accepts a name for which an extension is found and does not compare the extension with
// a list.
int32_t dummy_func(uintptr_t, uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case FMT_FN_PROBE: return fmt_get_file_ext(reinterpret_cast<const char16_t*>(arg)) ? 0 : -1;
    case FMT_FN_KIND: return FMT_KIND_MUXER;
    case FMT_FN_NEED_SPACE: return 0x400;
    default: printk("DUMMYMUX fmt_dummymux_func() no such command 0x%x", cmd); return -1;
  }
}

int32_t dummy_open(fmt_handle_t* h) {
  if (!st.inited || !h || !h->ctx) return -1;
  Instance* in = nullptr;
  {
    // Finding a free slot and marking it used happen under one lock, so two openers cannot get the
    // same slot.
    ModuleLock lock(st.mtx);
    for (uint32_t i = 0; i < MAX_INSTANCES && !in; ++i)
      if (!st.inst[i].in_use) {
        in = &st.inst[i];
        *in = Instance{static_cast<uint16_t>(i), 1, 0};
      }
  }
  if (!in) {
    printk("QOVA dummymux has too many instances");
    return -1;
  }
  h->instance = in;
  if (h->ctx->head.type == FMT_CTX_MOVIE) {
    fmt_reset_mux_state(h->ctx);
    char name[FMT_NAME_UNITS];
    size_t i = 0;
    for (; i + 1 < sizeof name && h->ctx->head.name[i]; ++i)
      name[i] = static_cast<char>(h->ctx->head.name[i]);
    name[i] = 0;
    printk("DUMMYMUX: %s opened", name);
  }
  return 0;
}

// Clearing h->instance makes later dummy_process calls fail. A second close finds no instance and
// still returns 0.
int32_t dummy_close(fmt_handle_t* h) {
  if (!st.inited || !h) return -1;
  ModuleLock lock(st.mtx);
  if (auto* in = static_cast<Instance*>(h->instance)) *in = Instance{};
  h->instance = nullptr;
  return 0;
}

int32_t dummy_process(fmt_handle_t* h, uint32_t mode, uint32_t n, uint32_t) {
  auto* in = h ? static_cast<Instance*>(h->instance) : nullptr;
  if (!in || !h->ctx) return -1;
  return h->ctx->head.type == FMT_CTX_IMAGE ? image(h->ctx, mode, n) : stream_frames(h->ctx, in, n);
}

}  // namespace

const fmt_ops_t fmt_dummymux = {dummy_init, zero, zero,       refuse,      refuse,
                                dummy_func, zero, dummy_open, dummy_close, dummy_process};
