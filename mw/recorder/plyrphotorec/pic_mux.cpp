// The picture muxes of the photo pipe and of the playback capture: one picture context per
// capture, taken from the two entries of the recorder instance, set up for the still picture
// writer and handed to the mux manager. The two differ only in the picture set-up, the writer
// (a playback capture is complete with its one file), the naming word and the lock: the photo
// mux runs under a caller's hold of the mux manager's lock, the playback capture takes it itself.
#include <cstring>

#include "../rec_priv.h"
#include "mw/format.h"
#include "mw/rec_picmux.h"
#include "printk.h"
#include "system.h"

namespace {

enum class Kind : uint8_t { Photo, Pbcap };

struct PicMuxState {
  pic_mux_owner_fn owner[2];
  // The name callback a photo entry starts with: none, so that the picture set-up puts in the
  // default naming.
  mmgr_name_fn photo_name_cb;
  // The movie a playback capture is the thumbnail of; empty for a new picture file.
  char16_t thumb_of[FMT_NAME_UNITS];
};
PicMuxState pm;
FW_BSS(pm);

constexpr const char* SRC[2] = {"mw/recorder/plyrphotorec/photo_recorder_mux",
                                "mw/recorder/plyrphotorec/plyrphoto_recorder_mux"};
#define PM_LOG(k) rec::fail(SRC[static_cast<int>(k)], __LINE__)

// A capture that is a movie's thumbnail takes the movie's own ".THM" name, not a new number.
int32_t thumbnail_name(uint32_t op, uint32_t rec_id, uint32_t ctx_id, fmt_media_context_t* media,
                       mmgr_name_args* a) {
  if (op != 1 || !a || !a->out) return mmgr_name_cb(op, rec_id, ctx_id, media, a);
  a->flags = MMGR_FL_MOVIE_THM;
  return mmgr_companion_of(pm.thumb_of, a->out);
}

constexpr int idx(Kind k) { return static_cast<int>(k); }

int32_t finish_of(Kind k, mmgr_context* c);
constexpr int32_t (*FINISH[2])(mmgr_context*) = {photo_mux_finish, pbcap_mux_finish};

int32_t photo_result(av_mux_ctx* x, int32_t rc, uint32_t) { return mmgr_still_result(x, rc); }

// A failed capture ends as a written one does, so that the pipe leaves its capture state and the
// application waiting on it hears of the failure.
int32_t pbcap_result(av_mux_ctx* x, int32_t rc, uint32_t) {
  const int32_t r = mmgr_still_result(x, rc);
  if ((rc & 0x80) && rc != MMGR_FRAME_EOS &&
      rec_stmgr_snd_msg(REC_EV_PBCAP_DONE, static_cast<uint32_t>(rc & 0xFF), x->base.rec_id) < 0) {
    PM_LOG(Kind::Pbcap);
    return -1;
  }
  return r;
}
void delete_object(uint32_t obj) {
  if (obj != 0 && obj != IAVOBJ_NO_ADDR) iavobj_delete(obj);
}

int32_t ready(av_mux_ctx* x, uint32_t p1) { return mmgr_image_data_ready(p1, x); }

// Steps 2 to 8 of a start, the mux manager's lock held.
int32_t open_entry(Kind k, const mmgr_picture_setup_t& s) {
  pic_mux_owner_t o{};
  const pic_mux_owner_fn owner = pm.owner[idx(k)];
  if (!owner || owner(s.instance, &o) < 0 || !o.mux || !o.mux->block) {
    PM_LOG(k);
    return -1;
  }
  av_mux_ctx* x = nullptr;
  for (uint32_t i = 0; i < o.mux->entries && i < PIC_MUX_ENTRIES; ++i) {
    av_mux_ctx* e = &o.mux->block[i];
    if (e->base.in_use) continue;
    *e = av_mux_ctx{};
    e->embedded.head.type = FMT_CTX_IMAGE;
    if (fmt_reset_media_context(&e->embedded, u"") < 0) {
      PM_LOG(k);
      break;
    }
    e->base.in_use = 1;
    e->base.type = MMGR_TYPE_PICTURE;
    e->base.media = &e->embedded;
    e->base.status_kind = 2;
    e->base.ctx_id = static_cast<uint8_t>(i);
    x = e;
    break;
  }
  if (!x) {
    PM_LOG(k);
    return -1;
  }
  const int32_t mark = mw_mmgr_mark(o.rec_id, o.number, &x->base);
  if (mark < 0) {
    PM_LOG(k);
    *x = av_mux_ctx{};
    return -1;
  }
  x->base.mark_slot = mark;
  // The still writer reports a written playback capture to the pipe named here.
  x->base.rec_id = o.pipe;
  x->base.pipe = o.number;
  if (k == Kind::Photo) x->name_cb = pm.photo_name_cb;
  else if (pm.thumb_of[0]) x->name_cb = thumbnail_name;
  x->base.finish = FINISH[idx(k)];
  x->result = k == Kind::Photo ? photo_result : pbcap_result;
  x->ready = ready;
  const int32_t set = k == Kind::Photo ? mmgr_still_setup(x, s) : mmgr_pbcap_setup(x, s);
  if (set == 0) {
    x->writer = k == Kind::Photo ? mmgr_still_writer : mmgr_still_writer_once;
    if (mmgr_image_format_open(x) == 0) {
      if (mmgr_image_start(x) == 0) return 0;
      mmgr_image_format_close(x);
    }
  }
  PM_LOG(k);
  finish_of(k, &x->base);
  return -1;
}

int32_t start(Kind k, const mmgr_picture_setup_t& s) {
  int32_t rc = -1;
  if (mmgr_lock() == 0) {
    rc = open_entry(k, s);
    mmgr_unlock();
  }
  // A playback capture's buffer is its entry's: it goes with an entry not had.
  if (rc < 0 && k == Kind::Pbcap) delete_object(s.obj);
  return rc;
}

int32_t release(Kind k, mmgr_context* c) {
  if (!c || c->type != MMGR_TYPE_PICTURE) {
    PM_LOG(k);
    return -1;
  }
  auto* x = reinterpret_cast<av_mux_ctx*>(c);
  int32_t rc = 0;
  // A file's own media context left behind by a capture that ended between naming and writing.
  if (c->media != &x->embedded && av_mux_file_context_end(x) < 0) {
    PM_LOG(k);
    rc = -1;
  }
  if (mw_mmgr_unmark(c->mark_slot) < 0) {
    PM_LOG(k);
    rc = -1;
  }
  *x = av_mux_ctx{};
  return rc;
}

int32_t finish_of(Kind k, mmgr_context* c) {
  int32_t rc = 0;
  auto* x = reinterpret_cast<av_mux_ctx*>(c);
  if (c && c->type == MMGR_TYPE_PICTURE && x->fmt && mmgr_image_format_close(x) < 0) rc = -1;
  if (release(k, c) < 0) rc = -1;
  return rc;
}

// The entry of the marked context at `slot`, when it is one of this mux's.
av_mux_ctx* by_slot(Kind k, int32_t slot) {
  mmgr_context* list[MMGR_MARKS] = {};
  const int32_t n = mmgr_run_list(list, MMGR_MARKS);
  for (int32_t i = 0; i < n && i < MMGR_MARKS; ++i)
    if (list[i] && list[i]->mark_slot == slot && list[i]->finish == FINISH[idx(k)])
      return reinterpret_cast<av_mux_ctx*>(list[i]);
  return nullptr;
}

int32_t handle(Kind k, uint32_t msg, uint32_t p1, int32_t slot) {
  av_mux_ctx* x = by_slot(k, slot);
  if (!x) return 0;
  const uint8_t st = x->base.state;
  int32_t rc = 0;
  if (msg == MMGR_MSG_STILL_STOP && x->kind == MMGR_MSG_STILL_KIND) {
    if (st > 5) {
      PM_LOG(k);
      return 0;
    }
    rc = mmgr_stop_still_capture(x);
    // The pipe waits in its capture state for the written picture, which will not come: a
    // stopped capture ends it as a failed one does.
    if (k == Kind::Pbcap && rec_stmgr_snd_msg(REC_EV_PBCAP_DONE, PBCAP_STOPPED, x->base.rec_id) < 0)
      PM_LOG(k);
  } else if (msg == 0x50000001 && x->kind == MMGR_MSG_STILL_KIND) {
    if (st < 1 || st > 5) {
      PM_LOG(k);
      return 0;
    }
    rc = mmgr_image_data_ready(p1, x);
  }
  if (rc != 0 && x->result && x->result(x, rc, p1) < 0 && !(rc & 0x80)) rc = 0x85;
  return rc;
}

int32_t no_init() { return 0; }

}  // namespace

int32_t pic_mux_take(pic_mux_t& m) {
  m = pic_mux_t{};
  m.entries = PIC_MUX_ENTRIES;
  m.block = static_cast<av_mux_ctx*>(rec::take_block(PIC_MUX_ENTRIES * PIC_MUX_ENTRY_SIZE));
  if (!m.block) {
    printk("mw_mmgr_init: allocating context of mmgr failed");
    return -1;
  }
  return 0;
}

void photo_mux_set_owner(pic_mux_owner_fn fn) { pm.owner[idx(Kind::Photo)] = fn; }
int32_t photo_mux_start(const mmgr_picture_setup_t& s) { return start(Kind::Photo, s); }
int32_t photo_mux_handler(uint32_t msg, uint32_t p1, int32_t slot, uint32_t) {
  return handle(Kind::Photo, msg, p1, slot);
}
int32_t photo_mux_finish(mmgr_context* ctx) { return finish_of(Kind::Photo, ctx); }
int32_t photo_mux_release(mmgr_context* ctx) { return release(Kind::Photo, ctx); }

void pbcap_mux_set_owner(pic_mux_owner_fn fn) { pm.owner[idx(Kind::Pbcap)] = fn; }
int32_t pbcap_mux_start(const mmgr_picture_setup_t& s) { return start(Kind::Pbcap, s); }
int32_t pbcap_mux_abandon(const mmgr_picture_setup_t& s) {
  pic_mux_owner_t o{};
  const pic_mux_owner_fn owner = pm.owner[idx(Kind::Pbcap)];
  if (!owner || owner(s.instance, &o) < 0 || !o.mux || !o.mux->block) return -1;
  if (mmgr_lock() < 0) return -1;
  int32_t rc = -1;
  for (uint32_t i = 0; i < o.mux->entries && i < PIC_MUX_ENTRIES; ++i) {
    mmgr_context& c = o.mux->block[i].base;
    const iavobj_t* obj = c.in_use && c.media ? c.media->image.still_obj : nullptr;
    if (c.state == 1 && obj && obj->id == s.obj) {
      rc = pbcap_mux_finish(&c);
      break;
    }
  }
  mmgr_unlock();
  return rc;
}

int32_t pbcap_mux_handler(uint32_t msg, uint32_t p1, int32_t slot, uint32_t) {
  return handle(Kind::Pbcap, msg, p1, slot);
}
// The capture's buffer goes with its entry, once the manager holds none of its pictures: the
// memory is the player's again.
int32_t pbcap_mux_finish(mmgr_context* ctx) {
  uint32_t obj = 0;
  if (ctx && ctx->type == MMGR_TYPE_PICTURE && ctx->media && ctx->media->image.still_obj)
    obj = ctx->media->image.still_obj->id;
  const int32_t rc = finish_of(Kind::Pbcap, ctx);
  delete_object(obj);
  return rc;
}
int32_t pbcap_mux_release(mmgr_context* ctx) { return release(Kind::Pbcap, ctx); }

void pbcap_mux_thumbnail_of(const char16_t* movie) {
  size_t i = 0;
  for (; movie && movie[i] && i + 1 < FMT_NAME_UNITS; ++i) pm.thumb_of[i] = movie[i];
  pm.thumb_of[i] = 0;
}

const pic_mux_ops photo_recorder_mux{no_init, photo_mux_handler};
const pic_mux_ops plyrphoto_recorder_mux{no_init, pbcap_mux_handler};
