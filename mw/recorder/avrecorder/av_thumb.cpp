// The movie thumbnail: a copy of the preview picture taken when the recording's first file starts,
// coded by the DSP from memory after the stop (main picture, screen-nail and thumbnail) and written
// by a picture mux context as the ".THM" companion of the recording's last movie file.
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

// The preview picture the copy holds: its size and where its chroma lies in the copy.
struct ThumbState {
  uint16_t w, h;
  uint32_t pitch, uv_off;
};
ThumbState th;
FW_BSS(th);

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

}  // namespace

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
