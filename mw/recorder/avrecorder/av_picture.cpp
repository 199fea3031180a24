// The movie recorder's picture contexts: a still taken inside the movie pipe and a picture taken
// while recording, each written into a JPEG file of its own by the still picture writer.
#include <cstring>

#include "../rec_priv.h"
#include "mw/format.h"
#include "mw/rec_av.h"
#include "printk.h"

namespace {

constexpr const char* SRC = "mw/recorder/avrecorder/av_picture.cpp";
#define PIC_LOG() rec::fail(SRC, __LINE__)

int32_t still_result(av_mux_ctx* x, int32_t rc, uint32_t) { return mmgr_still_result(x, rc); }
int32_t piv_result(av_mux_ctx* x, int32_t rc, uint32_t) { return mmgr_piv_result(x, rc); }
int32_t still_ready(av_mux_ctx* x, uint32_t p1) { return mmgr_image_data_ready(p1, x); }
int32_t piv_ready(av_mux_ctx* x, uint32_t p1) { return mmgr_piv_data_ready(p1, x); }

int32_t mjpeg_result(av_mux_ctx* x, int32_t rc, uint32_t p1) { return mmgr_mjpeg_result(x, rc, p1); }
int32_t mjpeg_ready(av_mux_ctx* x, uint32_t p1) { return mmgr_mjpeg_step(x, p1); }

enum class Family { Still, Piv, Mjpeg };
struct Open {
  const mmgr_picture_setup_t* s;
  Family family;
  int32_t rc;
};

// Opens a picture context of the instance: its set-up, writer and format, then its start; the
// manager sees it only once it is whole. 0, or -1 with its line.
int32_t open_picture(const mmgr_picture_setup_t& s, Family family) {
  Open o{&s, family, -1};
  av_mux_ctx* x = av_mux_take(
      s.instance, MMGR_TYPE_PICTURE, 2, s.ext,
      [](av_mux_ctx* y, const void* a) {
        auto& r = *static_cast<Open*>(const_cast<void*>(a));
        const int32_t set = r.family == Family::Piv     ? mmgr_piv_setup(y, *r.s)
                            : r.family == Family::Mjpeg ? mmgr_mjpeg_setup(y, *r.s)
                                                        : mmgr_still_setup(y, *r.s);
        if (set < 0 || mmgr_image_format_open(y) < 0) return;
        av_private_context* c = mw_av_rec_instance(r.s->instance);
        if (r.family == Family::Mjpeg) {
          y->result = mjpeg_result;
          y->ready = mjpeg_ready;
        } else if (r.family == Family::Piv) {
          y->result = piv_result;
          y->ready = piv_ready;
          y->writer = mmgr_still_writer;
          y->busy = c ? &c->piv_busy : nullptr;
        } else {
          y->result = still_result;
          y->ready = still_ready;
          // A capture of one still is complete with its file.
          const bool one = !c || c->still_cfg->still_number <= 1;
          y->writer = one ? mmgr_still_writer_once : mmgr_still_writer;
        }
        mmgr_image_start(y);
        r.rc = 0;
      },
      &o);
  if (!x) {
    PIC_LOG();
    return -1;
  }
  if (o.rc < 0) {
    PIC_LOG();
    x->fmt = nullptr;
    av_mux_close(&x->base);
    return -1;
  }
  return 0;
}

}  // namespace

int32_t mmgr_av_open_still(const mmgr_picture_setup_t& s) {
  return open_picture(s, Family::Still);
}
int32_t mmgr_av_open_piv(const mmgr_picture_setup_t& s) { return open_picture(s, Family::Piv); }
int32_t mmgr_av_open_mjpeg(const mmgr_picture_setup_t& s) {
  return open_picture(s, Family::Mjpeg);
}

namespace {

// The picture context of a capture: a raw capture's Motion-JPEG pictures (kind 1) on the raw
// captures' file kind, a JPEG file per picture; a capture the state machine codes from memory
// (kind 2, a still stage's photo; kind 3, the next interval picture; kind 4, a still stage's
// main picture alone) on the still's file kind.
int32_t capture_context(av_private_context* c, uint32_t kind, uint32_t obj) {
  if (!c || kind < 1 || kind > 4) {
    PIC_LOG();
    return -1;
  }
  const av_still_cfg_t& st = *c->still_cfg;
  const av_file_kind_t& k = c->set.kinds[kind == 1 ? 2 : 0];
  mmgr_picture_setup_t s{};
  s.obj = obj;
  s.main_w = st.main_w;
  s.main_h = st.main_h;
  s.thumb_w = 160;
  s.thumb_h = 120;
  s.instance = c->number;
  s.stream = k.stream;
  s.format = k.format;
  std::memcpy(s.ext, k.ext, sizeof k.ext);
  if (kind == 1) return mmgr_av_open_mjpeg(s);
  s.pictures = kind == 4 ? 1 : rec_pictures_per_capture();
  return mmgr_av_open_still(s);
}

constexpr av_picture_ops PICTURE_OPS{capture_context};

}  // namespace

void rec_av_install_pictures() { rec_av_set_picture_ops(&PICTURE_OPS); }
