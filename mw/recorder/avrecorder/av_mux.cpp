// The movie recorder's mux contexts: a pool of ten per instance, each the mux manager's record,
// the media context of its current file and what the recorder keeps beside them; and the
// handler that answers, in the mux manager's task, every request and frame notice offered to a
// context, by word and context state.
#include <algorithm>
#include <cstring>

#include "../rec_priv.h"
#include "dsp/iav_msg.h"
#include "mw/avimux.h"
#include "mw/format.h"
#include "mw/isomux.h"
#include "mw/rec_av.h"
#include "printk.h"
#include "system.h"

namespace {

constexpr const char* SRC = "mw/recorder/avrecorder/av_mux.cpp";
#define MUX_LOG() rec::fail(SRC, __LINE__)

struct MuxState {
  const av_movie_file_ops* file;
};
MuxState mx;
FW_BSS(mx);

av_mux_ctx* pool_of(av_private_context& c) { return reinterpret_cast<av_mux_ctx*>(c.mux.block); }

av_mux_ctx* by_slot(int32_t slot) {
  mmgr_context* list[MMGR_MARKS] = {};
  const int32_t n = std::min<int32_t>(mmgr_run_list(list, MMGR_MARKS), MMGR_MARKS);
  for (int32_t i = 0; i < n; ++i)
    if (list[i] && list[i]->mark_slot == slot && list[i]->finish == av_mux_close)
      return reinterpret_cast<av_mux_ctx*>(list[i]);
  return nullptr;
}

bool movie(const av_mux_ctx* x) { return x->kind == MMGR_MSG_MOVIE_START; }

// The other pre-record context of the pair while it writes a clip, or null.
av_mux_ctx* writing_partner(const av_mux_ctx* x) {
  mmgr_context* list[MMGR_MARKS] = {};
  const int32_t n = std::min<int32_t>(mmgr_run_list(list, MMGR_MARKS), MMGR_MARKS);
  for (int32_t i = 0; i < n; ++i) {
    if (!list[i] || list[i]->finish != av_mux_close) continue;
    auto* y = reinterpret_cast<av_mux_ctx*>(list[i]);
    if (y != x && y->event_prec && y->base.pipe == x->base.pipe && y->base.state >= 1 &&
        y->base.state <= 5)
      return y;
  }
  return nullptr;
}
bool picture(const av_mux_ctx* x) {
  return x->kind == MMGR_MSG_STILL_KIND || x->kind == MMGR_MSG_PIV_KIND;
}

// The pre-record muxer's (or a file's) format context closed.
void close_format(av_mux_ctx* x) {
  if (x->fmt && x->fmt->close && x->handle.instance && x->fmt->close(&x->handle) < 0) MUX_LOG();
  x->handle = fmt_handle_t{};
  x->fmt = nullptr;
}

// The media context's time bookkeeping starts again for the file opened at the trigger.
void restart_times(fmt_media_context_t& m) {
  m.movie.video_frames = m.movie.audio_frames = 0;
  m.movie.video_last_pts = m.movie.video_start;
  m.movie.audio_last_pts = m.movie.audio_start;
  for (fmt_extra_track_t& t : m.movie.extra) t.last_pts = t.start;
}

int32_t preview_copy(av_mux_ctx* x) { return av_thumb_preview_copy(x); }

int32_t start(av_mux_ctx* x) {
  fmt_movie_info_t& m = x->media().movie;
  if (!m.video_obj && !m.audio_obj) {
    MUX_LOG();
    return 0;
  }
  if (x->prerecording) {
    av_private_context* c = mw_av_rec_instance(x->base.pipe);
    if (c) c->mux_state = MMGR_CTX_ENDED;
    close_format(x);
    restart_times(x->media());
  }
  x->base.state = 1;
  if (x->thumb_on && x->prerecording) preview_copy(x);
  x->prerecording = 0;
  return 0;
}

// The pre-record muxer keeps the last seconds queued while the context waits for its start.
int32_t feed_prerecord(av_mux_ctx* x, uint32_t p1) {
  if (!mx.file || !mx.file->prerecord) return 0;
  const int32_t rc = mx.file->prerecord(x, p1);
  if (rc >= 0 || rc == FMT_MUX_NOT_READY) return 0;
  close_format(x);
  x->base.state = MMGR_CTX_ABORTED;
  return rc == FMT_MUX_ENDED ? 0 : 0x83;
}

int32_t frames_step(av_mux_ctx* x, uint32_t p1) {
  if (x->media().head.stream_index == 2) return 0;
  if (x->base.state == 0) return x->prerecording ? feed_prerecord(x, p1) : 0;
  if (x->base.state == 2) return 0;
  // The thumbnail is the picture the recording starts with: copied as the first file opens when
  // the encoder gave no notice of its start. A movie with sound may open its file on its first
  // sound frame, before the DSP describes a preview picture: the copy is tried again with the
  // frames that follow until it is taken.
  if ((x->base.state == 1 || x->base.state == 5) && x->thumb_on && x->base.role != 2) {
    av_private_context* c = mw_av_rec_instance(x->base.pipe);
    if (c && c->thumb_buf && !c->thumb_size) preview_copy(x);
  }
  if (x->file_open) av_thumb_file_step(x);
  return mx.file && mx.file->step ? mx.file->step(x, p1) : 0;
}

// A request of one context: the request word's first parameter names it.
bool named(const av_mux_ctx* x, uint32_t p1) { return x->base.ctx_id == p1; }

uint32_t prec_format() { return static_cast<uint32_t>(mw_impl_ids[MW_ROW_FORMAT_PREC]); }

// A pre-record context asked for its clip: the pre-record muxer hands the queue over from an I
// picture, and the next frames step opens the clip in the recording's own container with the
// seconds kept before the request at its head.
int32_t clip_start(av_mux_ctx* x) {
  close_format(x);
  restart_times(x->media());
  // The clip's times count from its own first picture, not from the recording's.
  fmt_reset_video_time(&x->media());
  x->media().movie.time_offset = 0;
  x->prerecording = 0;
  x->base.state = 1;
  return 0;
}

int32_t switch_format(av_mux_ctx* x, uint32_t p2) {
  mmgr_request* req = mmgr_request_slot(p2);
  if (!req) return MMGR_FRAME_NOT_SERVED;
  const mmgr_request r = *req;
  req->in_use = 0;  // freed whatever the outcome
  // A pre-record context switched onto the pre-record muxer pair writes a clip, onto the
  // recording's pair it goes back to keeping the last seconds. Keeping them, it starts its clip
  // at once when asked to switch now; a switch at the next split waits for a clip's end.
  if (x->event_prec && x->base.state == 0) {
    if (r.a == prec_format()) return r.flag ? clip_start(x) : 0;
    // Onto the recording's pair now: it keeps the last seconds already, and says it switched, as
    // the overlapped kind's application counts both contexts of the pair. At the next split: the
    // pair's clip, written by the other context, ends so.
    if (r.flag) return mw_post_event(0x40060017) < 0 ? MMGR_FRAME_NOT_SERVED : 0;
    if (av_mux_ctx* y = writing_partner(x); y && !y->pending.word)
      y->pending = {MMGR_MSG_SWITCH_FORMAT, r.a, r.b};
    return 0;
  }
  if (x->pending.word) {
    MUX_LOG();
    return MMGR_FRAME_NOT_SERVED;
  }
  // The pre-record muxer writes no file: a context of the recording's files switched onto it
  // would record nothing from its next file on.
  if (!x->event_prec && r.a == prec_format()) {
    MUX_LOG();
    return 0;
  }
  if (movie(x)) {
    x->pending = {MMGR_MSG_SWITCH_FORMAT, r.a, r.b};
    if (r.flag) x->media().movie.frame_limit = 0;
    return 0;
  }
  MUX_LOG();
  return 0x83;
}

int32_t handle(av_mux_ctx* x, uint32_t word, uint32_t p1, uint32_t p2) {
  uint8_t& st = x->base.state;
  switch (word) {
    case MMGR_MSG_MOVIE_START:
      if (x->event_prec) return 0;  // it keeps the last seconds until a clip is asked for
      if (movie(x) && st == 0) return start(x);
      MUX_LOG();
      return 0;
    case MMGR_MSG_MOVIE_RESUME:
      if (movie(x) && st == 2) st = 3;
      else MUX_LOG();
      return 0;
    case MMGR_MSG_MOVIE_PAUSE:
      if (movie(x) && st == 5) st = 4;
      else MUX_LOG();
      return 0;
    case MMGR_MSG_MOVIE_STOP:
      if (x->event_prec && st == 0) {
        close_format(x);
        st = MMGR_CTX_ABORTED;
        return 0;
      }
      if (movie(x) && st == 2) {
        if (mx.file && mx.file->end) mx.file->end(x);
        st = MMGR_CTX_ENDED;
      } else {
        MUX_LOG();
      }
      return 0;
    case MMGR_MSG_SPLIT_NOW:
      if (movie(x) && st == 5) {
        if (x->base.role != 2 && !x->event_prec) x->media().movie.frame_limit = 0;
      } else {
        MUX_LOG();
      }
      return 0;
    case MMGR_MSG_SWITCH_STREAM:
      if (!named(x, p1)) return 0;
      if (st > 5) {
        MUX_LOG();
        return 0;
      }
      if (x->pending.word) {
        MUX_LOG();
        return MMGR_FRAME_NOT_SERVED;
      }
      if (!movie(x)) {
        MUX_LOG();
        return 0x83;
      }
      x->pending = {MMGR_MSG_SWITCH_STREAM, p2, 0};
      x->media().movie.frame_limit = 0;
      return 0;
    case MMGR_MSG_START_ONE:
      if (!named(x, p1)) return 0;
      if (movie(x) && st == 0) return start(x);
      MUX_LOG();
      return 0;
    case MMGR_MSG_SWITCH_FORMAT:
      if (!named(x, p1)) return 0;
      if (st > 5) {
        if (mmgr_request* r = mmgr_request_slot(p2)) r->in_use = 0;
        MUX_LOG();
        return 0;
      }
      return switch_format(x, p2);
    case MMGR_MSG_SET_INTERVAL:
    case MMGR_MSG_SET_SPLIT_TIME: {
      if (!named(x, p1) || !movie(x)) {
        if (named(x, p1)) MUX_LOG();
        return 0;
      }
      // A context keeping the last seconds has no file to split: the length is the pair's clip's,
      // which the other context writes (the overlapped kind names the context that keeps).
      if (x->event_prec && st == 0) {
        x = writing_partner(x);
        if (!x) return 0;
      }
      const fmt_movie_info_t& m = x->media().movie;
      uint64_t frames = 0;
      if (m.video_type && m.frame_tick) frames = uint64_t{p2} * m.time_scale / m.frame_tick / 1000;
      else if (m.audio_samples_per_frame)
        frames = uint64_t{p2} * m.sample_rate / m.audio_samples_per_frame / 1000;
      if (word == MMGR_MSG_SET_INTERVAL) x->interval = static_cast<uint16_t>(frames);
      else
        x->media().movie.frame_limit =
            static_cast<uint32_t>(std::min<uint64_t>(x->media().movie.frame_limit, frames));
      return 0;
    }
    case 0x50000006:  // audio frames: the muxer interleaves them as they come
      return movie(x) && st <= 5 ? frames_step(x, 0) : 0;
    case 0x50000000:
      if (movie(x) && st <= 5) return frames_step(x, p1);
      if (movie(x)) MUX_LOG();
      return 0;
    case 0x50000001:  // the JPEG pictures of a picture context's capture
      if (!picture(x) || st < 1 || st > 5) return 0;
      return x->ready ? x->ready(x, p1) : av_thumb_data_ready(x, p1);
    case 0x50000005:  // the pictures of a Motion-JPEG capture
      if (x->kind != MMGR_MSG_MJPEG_KIND) return 0;
      if (st < 1 || st > 5) {
        MUX_LOG();
        return 0;
      }
      return x->ready ? x->ready(x, p1) : 0;
    case MMGR_MSG_STILL_STOP:
      if (x->kind != MMGR_MSG_STILL_KIND) return 0;
      if (st <= 5) return mmgr_stop_still_capture(x);
      MUX_LOG();
      return 0;
    case MMGR_MSG_PIV_ABORT:
      if (x->kind != MMGR_MSG_PIV_KIND) return 0;
      if (st <= 5) {
        if (x->busy) *x->busy = 0;
        st = MMGR_CTX_ABORTED;
      } else {
        MUX_LOG();
      }
      return 0;
    case 0x50000040:
      if (!movie(x)) return 0;
      if (st <= 1) {
        if (x->thumb_on && !x->prerecording && st == 1 && preview_copy(x) < 0)
          return MMGR_FRAME_NOT_SERVED;
        return frames_step(x, 0);
      }
      if (st != 3) MUX_LOG();
      return 0;
    default: return 0;
  }
}

}  // namespace

void av_mux_set_file_ops(const av_movie_file_ops* ops) { mx.file = ops ? ops : &mmgr_movie_files; }

int32_t av_mux_prerecord_feed(av_mux_ctx* x, uint32_t p1) {
  if (!x->fmt) {
    const fmt_ops_t* ops = nullptr;
    if (AMP_format_cmd(FMT_GET_OPS, static_cast<uintptr_t>(mw_impl_ids[MW_ROW_FORMAT_PREC]),
                       reinterpret_cast<uintptr_t>(&ops)) < 0 ||
        !ops) {
      MUX_LOG();
      return -1;
    }
    x->handle = fmt_handle_t{FMT_CTX_MOVIE, &x->media(), nullptr};
    fmt_reset_video_time(&x->media());
    if (ops->open(&x->handle) < 0) {
      MUX_LOG();
      x->handle = fmt_handle_t{};
      return -1;
    }
    x->fmt = ops;
    // The span kept: the pre-record frames at the movie's frame time; an event clip's seconds
    // before its request are at most the length the application handed the format.
    const fmt_movie_info_t& m = x->media().movie;
    if (x->prerecord_frames && m.time_scale) {
      uint64_t ms = uint64_t{x->prerecord_frames} * m.frame_tick * 1000 / m.time_scale;
      uint32_t asked = 0;
      if (x->event_prec && ops->get &&
          ops->get(0, FMT_PREC_TIME, reinterpret_cast<uintptr_t>(&asked)) >= 0 && asked)
        ms = std::min<uint64_t>(ms, asked);
      if (ops->set(reinterpret_cast<uintptr_t>(x->handle.instance), FMT_PREC_TIME, ms) < 0) {
        MUX_LOG();
        close_format(x);
        return -1;
      }
    }
  }
  return x->fmt->process(&x->handle, FMT_OP_FORWARD, p1, 0);
}

int32_t av_mux_name_file(av_mux_ctx* x, char16_t* out) {
  // The callback turns the flags of a second or third stream's file into its own.
  mmgr_name_args a{};
  a.flags = x->segment == 0 ? MMGR_FL_MOVIE_FIRST : MMGR_FL_MOVIE_NEXT;
  a.out = out;
  a.size = FMT_NAME_UNITS;
  a.kind = x->segment == 0 ? 0 : 1;
  a.option = x->name_option;
  a.segment = x->segment + 1;
  a.prerecord = x->event_prec;
  const mmgr_name_fn cb = x->name_cb ? x->name_cb : mmgr_name_cb;
  if (cb(1, x->base.rec_id, x->base.ctx_id, &x->media(), &a) < 0) return -1;
  out[FMT_NAME_UNITS - 1] = 0;
  x->name_flags = a.flags;
  // The recording's thumbnail is named after its main file, whoever named the file.
  if (cb != mmgr_name_cb) mmgr_keep_main_name(a.flags, out);
  ++x->segment;
  return 0;
}

int32_t rec_av_set_name_callback(int32_t instance, mmgr_name_fn fn) {
  av_private_context* c = mw_av_rec_instance(instance);
  if (!c || !c->movie_cfg) return -1;
  const rec::FlagLock lock(REC_LOCK_ENC_PARAM, REC_WAIT_MS);
  for (uint32_t s = 0; s < 3; ++s) c->movie_cfg[s].name_cb = fn;
  return 0;
}

int32_t mmgr_av_init() {
  mmgr_frames_install();
  av_mux_set_file_ops(nullptr);
  rec_av_install_pictures();
  // Index blocks for the main and second stream, the two pre-record contexts of the event clips
  // and one more.
  return mmgr_idx_prepare(5);
}

av_mux_ctx* av_mux_take(int32_t instance, uint32_t type, uint32_t stream, const uint16_t ext[5],
                        void (*fill)(av_mux_ctx* x, const void* arg), const void* arg) {
  av_private_context* c = mw_av_rec_instance(instance);
  if (!c || !c->mux.block) return nullptr;
  if (mmgr_lock() < 0) return nullptr;
  av_mux_ctx* pool = pool_of(*c);
  av_mux_ctx* x = nullptr;
  for (uint32_t i = 0; i < AV_MUX_CONTEXTS && !x; ++i)
    if (!pool[i].base.in_use) x = &pool[i];
  if (!x) {
    MUX_LOG();
    mmgr_unlock();
    return nullptr;
  }
  const bool is_movie = type == MMGR_TYPE_MOVIE;
  *x = av_mux_ctx{};
  x->base.media = &x->embedded;
  x->media().head.type = is_movie ? FMT_CTX_MOVIE : FMT_CTX_IMAGE;
  fmt_reset_media_context(&x->media(), u"");
  x->media().head.stream_index = stream;
  std::memcpy(x->media().head.ext, ext, 5 * sizeof ext[0]);  // four characters and the zero
  x->base.in_use = 1;
  x->base.type = type;
  x->base.status_kind = is_movie ? 1 : 2;
  x->base.ctx_id = static_cast<uint8_t>(x - pool);
  x->base.finish = av_mux_close;
  x->kind = is_movie ? MMGR_MSG_MOVIE_START : MMGR_MSG_STILL_KIND;
  if (fill) fill(x, arg);
  const int32_t slot =
      mw_mmgr_mark(static_cast<uint32_t>(mw_impl_ids[MW_ROW_REC_AV]), c->pipe, &x->base);
  if (slot < 0) {
    MUX_LOG();
    *x = av_mux_ctx{};
    mmgr_unlock();
    return nullptr;
  }
  x->base.mark_slot = slot;
  x->base.rec_id = static_cast<uint8_t>(mw_impl_ids[MW_ROW_REC_AV]);
  x->base.pipe = static_cast<uint8_t>(instance);
  mmgr_unlock();
  return x;
}

int32_t av_mux_file_context(av_mux_ctx* x, const char16_t* name) {
  const bool is_movie = x->base.type == MMGR_TYPE_MOVIE;
  fmt_open_param_t p{};
  for (int i = 0; name && i + 1 < FMT_NAME_UNITS && name[i]; ++i) p.name[i] = name[i];
  fmt_media_context_t* m = nullptr;
  if (AMP_format_cmd(is_movie ? FMT_TAKE_MOVIE : FMT_TAKE_IMAGE, reinterpret_cast<uintptr_t>(&m),
                     reinterpret_cast<uintptr_t>(&p)) < 0 ||
      !m) {
    MUX_LOG();
    return -1;
  }
  fmt_media_context_t* const old = &x->media();
  if (fmt_copy_media_context(m, old) < 0) {
    MUX_LOG();
    AMP_format_cmd(is_movie ? FMT_GIVE_MOVIE : FMT_GIVE_IMAGE, reinterpret_cast<uintptr_t>(m), 0);
    return -1;
  }
  if (is_movie) mmgr_idx_transfer(m, old);
  x->base.media = m;
  if (x->handle.ctx == old) x->handle.ctx = m;
  return 0;
}

int32_t av_mux_file_context_end(av_mux_ctx* x) {
  fmt_media_context_t* const m = &x->media();
  if (m == &x->embedded) return 0;
  const bool is_movie = x->base.type == MMGR_TYPE_MOVIE;
  int32_t rc = 0;
  // The embedded one keeps the file's name too: what follows the end (the name given back after
  // a failure, the status lines) still speaks of that file.
  if (fmt_copy_media_context(&x->embedded, m) < 0) {
    MUX_LOG();
    rc = -1;
  }
  std::memcpy(x->embedded.head.name, m->head.name, sizeof m->head.name);
  if (is_movie) mmgr_idx_transfer(&x->embedded, m);
  x->base.media = &x->embedded;
  if (x->handle.ctx == m) x->handle.ctx = &x->embedded;
  // Free, not cached: it holds what the muxer wrote, no information a reader gathered.
  if (AMP_format_cmd(is_movie ? FMT_GIVE_MOVIE : FMT_GIVE_IMAGE, reinterpret_cast<uintptr_t>(m),
                     0) < 0) {
    MUX_LOG();
    rc = -1;
  }
  return rc;
}

av_mux_ctx* av_mux_open_movie(const av_movie_cfg_t& cfg, int32_t instance, uint32_t stream) {
  const av_private_context* c = mw_av_rec_instance(instance);
  if (!c) return nullptr;
  struct Arg {
    const av_movie_cfg_t* cfg;
    const av_private_context* c;
  } const arg{&cfg, c};
  return av_mux_take(
      instance, MMGR_TYPE_MOVIE, stream, cfg.ext,
      [](av_mux_ctx* x, const void* a) {
        const Arg& r = *static_cast<const Arg*>(a);
        x->cfg = r.cfg;
        x->format_id = r.cfg->format;
        x->stream_id = r.cfg->stream[0];
        x->prerecording = r.c->prerecord;
        x->thumb_on = r.c->thumb_on;
        x->name_cb = r.cfg->name_cb ? r.cfg->name_cb : mmgr_name_cb;
        x->name_option = r.c->set.mux_entry_option;
        x->new_file_on_resume = r.c->new_file_on_resume;
        // The instance's monitors 3 (storage) and 4 (bit rate) watch the main stream's files;
        // the set-up decides whether the bit-rate monitor has a rate to keep.
        const bool main = x->media().head.stream_index == 0;
        x->monitor_id = main ? r.c->monitor_ids[3] : 0xFF;
        x->monitor2_id = main ? r.c->monitor_ids[4] : 0xFF;
      },
      &arg);
}

int32_t av_mux_close(mmgr_context* base) {
  if (!base || (base->type != MMGR_TYPE_MOVIE && base->type != MMGR_TYPE_PICTURE)) {
    MUX_LOG();
    return -1;
  }
  auto* x = reinterpret_cast<av_mux_ctx*>(base);
  int32_t rc = 0;
  // A context ended without its file closed (aborted) closes it now.
  if (x->file_open && mx.file && mx.file->end && mx.file->end(x) < 0) rc = -1;
  if (base->type == MMGR_TYPE_PICTURE && x->fmt && mmgr_image_format_close(x) < 0) rc = -1;
  if (base->type == MMGR_TYPE_MOVIE && x->media().movie.index_block &&
      mmgr_idx_give_block(x->media().movie.index_block) < 0)
    rc = -1;
  // A file whose end never came (a context aborted between naming and opening its file).
  if (av_mux_file_context_end(x) < 0) rc = -1;
  if (mw_mmgr_unmark(base->mark_slot) < 0) {
    MUX_LOG();
    rc = -1;
  }
  av_thumb_file_closed(x);
  *x = av_mux_ctx{};
  return rc;
}

int32_t av_rec_mux_handler(uint32_t word, uint32_t p1, int32_t slot, uint32_t p2) {
  av_mux_ctx* x = by_slot(slot);
  if (!x) return 0;
  int32_t rc = handle(x, word, p1, p2);
  if (rc != 0 && x->result && x->result(x, rc, p1) < 0 && !(rc & 0x80)) rc = 0x85;
  // A failed event clip was ended by its result operation; the recording has no error.
  if (x->event_prec && (rc & 0x80)) {
    printk("MMGR: event clip ended by error %x, the recording goes on", static_cast<unsigned>(rc));
    rc = 0;
  }
  return rc;
}
