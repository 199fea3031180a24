// The movie thumbnail: a copy of the preview picture taken when the recording's first file starts,
// coded by the DSP from memory after the stop (main picture, screen-nail and thumbnail) and written
// by a picture mux context as the ".THM" companion of the recording's last movie file.
// Beside it, the thumbnail every movie file carries in its thumbnail box: as each file of a loop
// opens, the DSP codes the picture of the moment with its thumbnail beside the H.264 stream, and a
// picture context of the stream's object hands the thumbnail to the movie context for its file.
#include <algorithm>
#include <cstring>

#include "../rec_priv.h"
#include "arch/dram.h"
#include "dsp/iav_api.h"
#include "dsp/iav_msg.h"
#include "mw/exif.h"
#include "mw/format.h"
#include "mw/mw_util.h"
#include "mw/rec_av.h"
#include "mw/stream.h"
#include "printk.h"
#include "system.h"

namespace {

constexpr const char* SRC = "mw/recorder/avrecorder/av_thumb.cpp";
#define THM_LOG() rec::fail(SRC, __LINE__)

constexpr uint32_t SYS_ROOT_DRIVE = 0xB0000084;
constexpr uint32_t SYS_POOL_FREE = 0xB0000013;
constexpr uint32_t SYS_WAIT_IRQ2 = 0xB0000023;
constexpr uint32_t SYS_WAIT_FRAMES = 0xB0000024;
constexpr uint32_t JPEG_OBJ_LIMIT = 0x1FFE000;
constexpr uint32_t JPEG_OBJ_DESC = 0x800;
constexpr uint32_t JPEG_OBJ_UNIT = 8 * 1024;
constexpr uint32_t THUMB_PICTURES = 3;  // main picture, screen-nail, thumbnail
constexpr uint8_t DEFAULT_QUALITY = 95;
// The picture beside the stream and its thumbnail; a thumbnail larger than the copy is left out.
constexpr uint32_t FILE_THUMB_PICTURES = 2;
constexpr uint32_t FILE_THUMB_MAX = 0x8000;
constexpr uint32_t FILE_THUMB_MOVIES = 4;
constexpr uint32_t JPEG_BESIDE_ON[1] = {1};

// The preview picture the copy holds: its size and where its chroma lies in the copy.
struct ThumbState {
  uint16_t w, h;
  uint32_t pitch, uv_off;
};
ThumbState th;
FW_BSS(th);

// The movies whose files carry a thumbnail, each with its copy of the last one (from the
// middleware's pool, kept while the movie context lives), and the one picture context that
// brings the next: two readers of the pictures beside the stream would take the same ones.
struct FileThumb {
  av_mux_ctx* movie;
  uint8_t* jpeg;
  void* raw;
  uint8_t wanted;  // the current file has none yet and none is on its way
};
struct FileThumbs {
  FileThumb movie[FILE_THUMB_MOVIES];
  av_mux_ctx* picture;  // the picture context on its way
  FileThumb* target;    // the movie it brings the thumbnail to; null once that went
};
FileThumbs ft;
FW_BSS(ft);

FileThumb* file_thumb_of(const av_mux_ctx* movie) {
  for (FileThumb& f : ft.movie)
    if (f.movie == movie) return &f;
  return nullptr;
}

uint32_t low28(const void* p) { return dram_phys(p) & 0x0FFFFFFF; }

// The picture context that writes the thumbnail from the JPEG object; null with its line.
av_mux_ctx* open_picture(av_private_context& c, uint32_t obj) {
  struct Arg {
    const av_private_context* c;
    uint32_t obj;
  } const arg{&c, obj};
  const av_file_kind_t& k = c.set.kinds[3];  // file kind 8, the movie thumbnail
  return av_mux_take(
      c.number, MMGR_TYPE_PICTURE, 2, k.ext,
      [](av_mux_ctx* x, const void* a) {
        const Arg& r = *static_cast<const Arg*>(a);
        fmt_image_info_t& im = x->media().image;
        im.still_obj = const_cast<iavobj_t*>(&iavobj_hdr_get()->obj[r.obj - 1]);
        im.width = r.c->thumb_w;
        im.height = r.c->thumb_h;
        x->base.state = 1;
        x->picture_format = r.c->set.kinds[3].format;
        x->picture_stream = r.c->set.kinds[3].stream;
      },
      &arg);
}

// The pictures of the capture written into the thumbnail file; 0 or a result byte.
int32_t write_file(av_mux_ctx* x) {
  fmt_image_info_t& im = x->media().image;
  mmgr_name_args a{};
  a.flags = MMGR_FL_MOVIE_THM;
  a.out = x->media().head.name;
  a.size = FMT_NAME_UNITS;
  if (mmgr_name_cb(2, x->base.rec_id, x->base.ctx_id, &x->media(), &a) < 0 || !a.out[0]) {
    THM_LOG();
    return 0x82;
  }
  if (AMP_stream_cmd(MW_STREAM_GET_DESC, x->picture_stream,
                     reinterpret_cast<uintptr_t>(&im.stream1)) < 0 ||
      AMP_stream_cmd(MW_STREAM_TAKE_CTX, 0, reinterpret_cast<uintptr_t>(&im.stream1_ctx)) < 0) {
    THM_LOG();
    if (im.stream1) AMP_stream_cmd(MW_STREAM_PUT_DESC, reinterpret_cast<uintptr_t>(&im.stream1), 0);
    im.stream1 = nullptr;
    return 0x81;
  }
  const STREAM_DESC* sd = im.stream1;
  int32_t rc = 0;
  if (sd->open(im.stream1_ctx, x->media().head.name, u"w") != 0) {
    THM_LOG();
    rc = 0x81;
  } else {
    sd->func(MW_STREAM_SPEED_ON, reinterpret_cast<uintptr_t>(im.stream1_ctx), 0);
    const fmt_ops_t* ops = nullptr;
    if (AMP_format_cmd(FMT_GET_OPS, x->picture_format, reinterpret_cast<uintptr_t>(&ops)) < 0 ||
        !ops) {
      THM_LOG();
      rc = 0x83;
    } else {
      x->handle = fmt_handle_t{FMT_CTX_IMAGE, &x->media(), nullptr};
      if (ops->open(&x->handle) < 0) {
        THM_LOG();
        rc = 0x83;
      } else {
        char name[FMT_NAME_UNITS];
        size_t n = 0;
        for (; x->media().head.name[n] && n + 1 < sizeof name; ++n)
          name[n] = static_cast<char>(x->media().head.name[n]);
        name[n] = 0;
        printk("%s opened", name);
        if (ops->process(&x->handle, FMT_EXIF_THM, THUMB_PICTURES, 0) < 0) {
          THM_LOG();
          rc = 0x83;
        }
        ops->close(&x->handle);
      }
      x->handle = fmt_handle_t{};
      AMP_format_cmd(FMT_PUT_OPS, reinterpret_cast<uintptr_t>(&ops), 0);
    }
    sd->func(MW_STREAM_SPEED_OFF, reinterpret_cast<uintptr_t>(im.stream1_ctx), 0);
    if (sd->close(im.stream1_ctx) != 0) {
      THM_LOG();
      if (!rc) rc = 0x81;
    }
  }
  AMP_stream_cmd(MW_STREAM_RELEASE_CTX, 0, reinterpret_cast<uintptr_t>(im.stream1_ctx));
  AMP_stream_cmd(MW_STREAM_PUT_DESC, reinterpret_cast<uintptr_t>(&im.stream1), 0);
  im.stream1 = nullptr;
  im.stream1_ctx = nullptr;
  a.flags = MMGR_FL_MOVIE_THM;
  if (mmgr_name_cb(16, x->base.rec_id, x->base.ctx_id, &x->media(), &a) < 0) THM_LOG();
  return rc;
}

// The thumbnail of the pictures beside the stream copied for the movie's current file; every
// picture of the capture counts as taken whatever became of it.
int32_t file_thumb_writer(av_mux_ctx* x, uint32_t) {
  FileThumb* f = ft.picture == x ? ft.target : nullptr;
  const fmt_image_info_t& im = x->media().image;
  uint8_t* const base = dram_at<uint8_t>(im.still_ring_base);
  uint8_t* const last = dram_at<uint8_t>(im.still_ring_limit - 1);
  for (uint32_t k = 1; f && base && last && k <= x->pictures; ++k) {
    bits_info_t* d = nullptr;
    if (mmgr_peek_picture(&x->base, k, &d) != MMGR_FRAME_OK || !d) break;
    if (bits_frame_type(*d) != FMT_PIC_THUMB) continue;
    const uint32_t n = bits_pic_size(*d);
    const uint8_t* p = dram_at<uint8_t>(d->start_addr);
    if (n && n <= FILE_THUMB_MAX && p &&
        fmt_write_stream_mem(f->jpeg, n, p, base, last + 1) != nullptr) {
      fmt_movie_info_t& m = f->movie->media().movie;
      m.thumb_jpeg = f->jpeg;
      m.thumb_data_size = n;
    }
    break;
  }
  return MMGR_FRAME_OK;
}

int32_t file_thumb_ready(av_mux_ctx* x, uint32_t p1) { return mmgr_piv_data_ready(p1, x); }

int32_t file_thumb_result(av_mux_ctx* x, int32_t rc, uint32_t) {
  if (rc == MMGR_FRAME_EOS || (rc & 0x80)) {
    if (ft.picture == x) ft.picture = nullptr, ft.target = nullptr;
    x->base.state = MMGR_CTX_ABORTED;
  }
  return 0;
}

// The picture context of the pictures beside the instance's stream, for a movie; null with its
// line.
av_mux_ctx* open_file_thumb(const av_private_context& c) {
  mmgr_picture_setup_t s{};
  s.obj = static_cast<uint32_t>(c.movie_cfg[0].bits_obj);
  s.thumb_w = 160;
  s.thumb_h = 120;
  s.instance = c.number;
  s.pictures = FILE_THUMB_PICTURES;
  struct Arg {
    const mmgr_picture_setup_t* s;
    bool ok;
  } arg{&s, false};
  av_mux_ctx* x = av_mux_take(
      c.number, MMGR_TYPE_PICTURE, 2, s.ext,
      [](av_mux_ctx* y, const void* a) {
        auto& r = *static_cast<Arg*>(const_cast<void*>(a));
        if (mmgr_piv_setup(y, *r.s) < 0) return;
        y->quiet = 1;
        y->result = file_thumb_result;
        y->ready = file_thumb_ready;
        y->writer = file_thumb_writer;
        mmgr_image_start(y);
        r.ok = true;
      },
      &arg);
  if (!x) {
    THM_LOG();
    return nullptr;
  }
  if (!arg.ok) {
    THM_LOG();
    av_mux_close(&x->base);
    return nullptr;
  }
  return x;
}

}  // namespace

void av_thumb_file_opened(av_mux_ctx* x) {
  fmt_movie_info_t& m = x->media().movie;
  m.thumb_jpeg = nullptr;
  m.thumb_data_size = 0;
  // The loop's files of the main stream, in a container with a thumbnail box.
  if (x->event_prec || x->media().head.stream_index != 0 || !m.video_obj || !m.thumb_size) return;
  FileThumb* f = file_thumb_of(x);
  if (!f && (f = file_thumb_of(nullptr)) != nullptr) {
    void* p = nullptr;
    if (mw_mpl_get(mw_get_mpl_id(1), &p, &f->raw, FILE_THUMB_MAX) != 0 || !p) {
      THM_LOG();
      return;
    }
    f->movie = x;
    f->jpeg = static_cast<uint8_t*>(p);
  }
  if (!f) return;
  // One still on its way for this movie's last file is the picture of about this moment: it
  // comes to the new file.
  f->wanted = ft.target != f;
  av_thumb_file_step(x);
}

void av_thumb_file_step(av_mux_ctx* x) {
  FileThumb* f = file_thumb_of(x);
  if (!f || !f->wanted || ft.picture) return;
  // The DSP codes the pictures beside a stream it is encoding; a picture in video the user asked
  // for takes them itself.
  const av_private_context* c = mw_av_rec_instance(x->base.pipe);
  if (!c || !c->movie_cfg || c->piv_busy || iav_get_dsp_op_mode() != ENCODE_MODE ||
      iav_get_encode_state() != ENC_BUSY_STATE)
    return;
  av_mux_ctx* pic = open_file_thumb(*c);
  if (!pic) {
    f->wanted = 0;
    return;
  }
  if (dsp_jpeg_with_h264_capture(JPEG_BESIDE_ON) == -1) {
    THM_LOG();
    if (mmgr_lock() == 0) {
      pic->base.state = MMGR_CTX_ABORTED;
      mmgr_unlock();
    }
    return;
  }
  ft.picture = pic;
  ft.target = f;
  f->wanted = 0;
}

void av_thumb_file_closed(av_mux_ctx* x) {
  if (ft.picture == x) {
    ft.picture = nullptr;
    ft.target = nullptr;
  }
  FileThumb* f = file_thumb_of(x);
  if (!f) return;
  if (ft.target == f) ft.target = nullptr;
  if (f->raw) mw_mpl_rel(mw_get_mpl_id(1), f->raw);
  *f = FileThumb{};
}

int32_t av_thumb_preview_copy(av_mux_ctx* x) {
  av_private_context* c = mw_av_rec_instance(x->base.pipe);
  uint32_t info[3] = {};
  if (!c || !c->thumb_buf || iav_get_preview_yuv_info(info) < 0 ||
      AMP_system_cmd(SYS_WAIT_IRQ2, 2, 100) < 0 ||
      rec_preview_copy(info, c->thumb_buf, c->thumb_buf_size, &c->thumb_size) < 0) {
    printk_lvl(rec::MODULE, 0, 0, "%s:%u", SRC, __LINE__);
    return -1;
  }
  // The picture the DSP shows: its lines of `pitch` bytes, the chroma right after the luma.
  const uint32_t pitch = info[2], luma = info[1] - info[0];
  th = ThumbState{};
  if (pitch && luma % pitch == 0 && uint64_t{luma} * 3 / 2 <= c->thumb_size) {
    th.w = static_cast<uint16_t>(pitch);
    th.h = static_cast<uint16_t>(luma / pitch);
    th.pitch = pitch;
    th.uv_off = luma;
  }
  return 0;
}

void rec_thumb_take_buffer(av_private_context* c) {
  if (!c || !c->thumb_on) return;
  printk("==> REC THM on, get mpl normal recorder");
  // A picture of the live-view window (the DSP's own preview size when the pipe set none).
  const iav_video_preproc_rec* pre = img_get_video_preproc();
  uint32_t w = c->preview_w, h = c->preview_h;
  if ((!w || !h) && pre) w = pre->sizes[8], h = pre->sizes[9];
  const uint32_t size = h * ((w + 31u) & ~31u) * 2;
  th = ThumbState{};
  c->thumb_size = 0;
  // A buffer a refused set-up left behind serves again.
  if (c->thumb_buf && c->thumb_buf_size == size) return;
  if (c->thumb_buf) mw_mpl_rel(mw_get_mpl_id(1), c->thumb_raw);
  c->thumb_buf = nullptr;
  void* p = nullptr;
  if (size == 0 || mw_mpl_get(mw_get_mpl_id(1), &p, &c->thumb_raw, size) != 0 || !p) {
    printk("rec_setup_movie_recorder() cannot get mpl, turn off rec thm function.");
    c->thumb_on = 0;
    return;
  }
  c->thumb_buf = static_cast<uint8_t*>(p);
  c->thumb_buf_size = size;
}

int32_t av_thumb_data_ready(av_mux_ctx* x, uint32_t) {
  if (x->base.state == 1) x->base.state = 5;
  bits_info_t* d = nullptr;
  const int32_t got = mmgr_peek_picture(&x->base, THUMB_PICTURES, &d);
  if (got != MMGR_FRAME_OK) return got == MMGR_FRAME_NONE ? 0 : got;
  const int32_t rc = write_file(x);
  // Every picture of the capture leaves the object, whatever the muxer took of them.
  x->base.frames.count = THUMB_PICTURES;
  x->base.unreleased = THUMB_PICTURES;
  x->base.frames.current_picture = nullptr;
  return rc ? rc : MMGR_FRAME_EOS;
}

int32_t av_thumb_result(av_mux_ctx* x, int32_t rc, uint32_t) {
  if (rc == MMGR_FRAME_EOS || (rc & 0x80)) x->base.state = MMGR_CTX_ENDED;
  return 0;
}

int32_t rec_make_movie_thumbnail(av_private_context* c) {
  if (!c || !c->thumb_on) return 0;
  if (!c->thumb_buf || AMP_system_cmd(SYS_ROOT_DRIVE, 0, 0) < 0) {
    printk("No produce thumbnail picture ");
    return 0;
  }
  int32_t rc = -1;
  uint32_t obj = 0;
  if (c->thumb_size && th.w >= 16 && th.h >= 16) {
    // The still object takes the DSP memory left, in whole 8 KB units.
    const int32_t free_mem = AMP_system_cmd(SYS_POOL_FREE, MW_IAV_POOL, 0);
    uint32_t size = free_mem > 0 ? static_cast<uint32_t>(free_mem) & ~(JPEG_OBJ_UNIT - 1) : 0;
    size = std::min(size, JPEG_OBJ_LIMIT);
    obj = size ? iavobj_create(size, JPEG_OBJ_DESC) : 0;
    if (obj == IAVOBJ_NO_ADDR) obj = 0;
  }
  av_mux_ctx* x = obj ? open_picture(*c, obj) : nullptr;
  if (x) {
    x->result = av_thumb_result;
    iav_jpeg_encode_setup_rec js{};
    {
      const rec::FlagLock lock(REC_LOCK_MAIN_JPEG, REC_WAIT_MS);
      js = *c->main_jpeg;
    }
    js.bits_obj = obj;
    iav_still_processing_rec r{};
    r.output_select = 5;
    r.input_format = 1;
    r.resolution = 8;
    r.input_address = low28(c->thumb_buf);
    r.input_chroma_address = low28(c->thumb_buf + std::min(th.uv_off, c->thumb_buf_size / 2));
    r.input_pitch = static_cast<uint16_t>(th.pitch ? th.pitch : th.w);
    r.input_chroma_pitch = r.input_pitch;
    r.input_w = r.main_w = r.encode_w = th.w;
    r.input_h = r.main_h = th.h;
    r.encode_h = static_cast<uint16_t>(th.h & ~3u);
    const bool big = th.h == 1080 || th.h == 720;
    r.preview_w = big ? 720 : c->thumb_w;
    r.preview_h = big ? 480 : c->thumb_h;
    r.thumbnail_w = c->thumb_w;
    r.thumbnail_h = c->thumb_h;
    r.input_center_x = uint32_t{th.w} << 15;
    r.input_center_y = uint32_t{th.h} << 15;
    r.zoom_factor_x = r.zoom_factor_y = 0x10000;
    r.thumbnail_active_h = c->thumb_h;
    r.jpeg_obj = obj;
    // The object takes its notices once the JPEG encoder has it.
    const bool ok = dsp_jpeg_encode_setup(&js, 0) >= 0 &&
                    iavobj_set_frame_thres(static_cast<int16_t>(mmgr_queue()), obj, 2) >= 0 &&
                    dsp_still_processing_from_memory(&r) >= 0;
    if (!ok) {
      THM_LOG();
      if (mmgr_lock() == 0) {
        x->base.state = MMGR_CTX_ABORTED;
        mmgr_unlock();
      }
      mmgr_post(MMGR_MSG_STILL_STOP);
    } else {
      rc = 0;
    }
    const uint32_t tmo = mw_rec_fw_state().mux_wait_ms;
    recorder_mmgr_wait_flags(1, static_cast<TMO>(tmo ? tmo : 10000),
                             static_cast<uint32_t>(x->base.mark_slot));
    recorder_mmgr_set_flags(1, static_cast<uint32_t>(x->base.mark_slot));
    AMP_system_cmd(SYS_WAIT_FRAMES, 2, 100);
  } else {
    THM_LOG();
  }
  if (obj) {
    iavobj_clear_frame_thres(obj);
    iavobj_delete(obj);
  }
  mw_mpl_rel(mw_get_mpl_id(1), c->thumb_raw);
  c->thumb_buf = nullptr;
  c->thumb_raw = nullptr;
  c->thumb_buf_size = c->thumb_size = 0;
  printk("==> REC THM on, release mpl");
  return rc;
}
