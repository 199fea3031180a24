// A page of thumbnails: each cell's compressed picture read once into the bits buffer (a photo's
// embedded thumbnail or main image, a movie's companion picture, embedded thumbnail or the frame
// at a time of a split recording), laid out on the output's cells and drawn by the DSP's
// multi-scene decoder; the pictures stay in the buffer so that a display change redraws the page
// without reading the card again.
#include <algorithm>
#include <cstring>

#include "arch/dram.h"
#include "dsp/cavld_path.h"
#include "dsp/iav_api.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "mw/display.h"
#include "mw/dmf.h"
#include "mw/format.h"
#include "mw/isodemux.h"
#include "mw/exif.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/player.h"
#include "plyr_thumb_priv.h"
#include "printk.h"
#include "system.h"

namespace plyr_thumb {

namespace {

constexpr uint32_t DMF_VIDEO = 2;

using lock_t = plyr_lock_t;

// A non-zero user[0] overrides the table's file-stream id. Image contexts, movie contexts and the
// later segments of a recording all get their id from here.
int32_t stream_id(const instance_t& t) {
  return t.user[0] ? static_cast<int32_t>(t.user[0]) : mw_impl_ids[MW_ROW_STREAM_FILE];
}

// Object ids count from one while the table counts from zero, so id 1 is obj[0]. Both 0 and -1 (no
// buffer) give null, which the readers treat as a failed open.
const iavobj_t* bits_obj(const instance_t& t) {
  return t.bits > 0 ? &iavobj_hdr_get()->obj[t.bits - 1] : nullptr;
}

// Rounds the write pointer up to 32 bytes: 0x1001 gives 0x1020, and 0x1020 stays as it is. It only
// computes the address and does not move the pointer.
uint32_t aligned_wp(const instance_t& t) {
  const uint32_t wp = iavobj_get_bits_buf_wp(static_cast<uint32_t>(t.bits));
  return (wp + 31) & ~31u;
}

// The size of a JPEG picture from its frame header; false when the bytes hold none.
bool jpeg_size(uint32_t addr, uint32_t size, uint16_t* w, uint16_t* h) {
  const uint8_t* p = dram_at<const uint8_t>(addr);
  // A JPEG starts with the bytes FF D8, so an H.264 frame is turned away here; read_movie relies
  // on this to tell the two apart.
  if (!p || size < 4 || p[0] != 0xFF || p[1] != 0xD8) return false;
  uint32_t i = 2;
  // The furthest byte read in a pass is p[i + 8], so this bound keeps a truncated picture from
  // being read past its end.
  while (i + 9 < size) {
    if (p[i] != 0xFF) return false;
    const uint8_t m = p[i + 1];
    // A marker may be preceded by extra FF fill bytes; step over them one at a time.
    if (m == 0xFF) {
      ++i;
      continue;
    }
    // The big-endian length counts its own two bytes but not the marker, hence the step of 2 +
    // len: a segment at 2 with length 16 leads to 20.
    const uint32_t len = uint32_t{p[i + 2]} << 8 | p[i + 3];
    // These are the frame headers. C4, C8 and CC lie in the same range but are not frame headers,
    // so they are skipped like other segments. After the length and one precision byte the height
    // comes first, then the width.
    if ((m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB)) {
      *h = static_cast<uint16_t>(p[i + 5] << 8 | p[i + 6]);
      *w = static_cast<uint16_t>(p[i + 7] << 8 | p[i + 8]);
      return *w && *h;
    }
    // At the end of the picture or the start of its scan no frame header can follow that would
    // help, and a length below 2 cannot cover its own field.
    if (m == 0xD9 || m == 0xDA || len < 2) return false;
    i += 2 + len;
  }
  return false;
}

// The bytes the demuxer wrote since `addr`; false when it wrote nothing or wrapped round.
bool written(const instance_t& t, uint32_t addr, uint32_t* size) {
  const uint32_t wp = iavobj_get_bits_buf_wp(static_cast<uint32_t>(t.bits));
  if (wp <= addr || wp == IAVOBJ_NO_ADDR) return false;
  *size = wp - addr;
  return true;
}

// The movie's companion picture through the media-file layer; false when it has none.
bool companion(const instance_t& t, const char16_t* name, char16_t* out) {
  // Cleared first because an empty name is half of the final test: the picture counts as found
  // only with a positive result and a name filled in.
  out[0] = 0;
  const int32_t id = AMP_dmf_cmd(DMF_FIND, reinterpret_cast<uintptr_t>(u"X:"), DMF_VIDEO);
  const uintptr_t block[] = {DCF_COR_THM, reinterpret_cast<uintptr_t>(out),
                             uint32_t{t.check_word} << 16 | 0x400000u,
                             reinterpret_cast<uintptr_t>(name)};
  const int32_t rc =
      AMP_dmf_cmd(DMF_CHECK_COR_FILE, static_cast<uintptr_t>(id), reinterpret_cast<uintptr_t>(block));
  return rc > 0 && out[0];
}

// The 64-bit time does not fit the request's single parameter, so it travels in a small block,
// high word first, which the demux handler frees. With no block to be had the time is stored
// directly and no request is sent. Either way this must come before the DMX_MOVIE request that
// uses the time.
void seek_request(instance_t& t, uint64_t time) {
  const uint32_t blk = mw_plyr_mpl_hdlr(2 * sizeof(uint32_t));
  if (!blk) {
    t.seek_time = time;
    return;
  }
  const uint32_t w[2] = {static_cast<uint32_t>(time >> 32), static_cast<uint32_t>(time)};
  std::memcpy(dram_ptr(blk), w, sizeof w);
  demux_request(t, DMX_SEEK, blk);
}

// The pending context of a demux job: the open waits for the job, so one at a time.
struct job_t {
  fmt_media_context_t* ctx;
  uint32_t main_image;
};
// Filled just before a DMX_MOVIE or DMX_IMAGE request and emptied after the sync. A request that
// finds ctx null does nothing, so a context must not be deleted while it is still set here.
job_t job;
FW_BSS(job);

const fmt_ops_t* demuxer_for(instance_t& t, const char16_t* name) {
  const fmt_ops_t* ops = nullptr;
  if (!plyr_find_fmt_ops(name, DEMUXERS, t.demuxer_ops, &ops)) {
    printk("plyr_thumb_demux_handler: Can not get registered format");
    return nullptr;
  }
  return ops;
}

// Opens the demuxer on the context, runs one operation and closes it; false on any failure, the
// context marked failed.
bool run_demuxer(const fmt_ops_t* ops, fmt_media_context_t* c, uint32_t type, uint32_t op,
                 uint32_t a, uint32_t b, const char* open_msg, const char* process_msg,
                 const char* close_msg) {
  fmt_handle_t* h = nullptr;
  // The handle is borrowed: once it has been taken, success and failure alike run down to the
  // FMT_GIVE_HANDLE below, so an early return must not be added in between.
  if (AMP_format_cmd(FMT_TAKE_HANDLE, 0, reinterpret_cast<uintptr_t>(&h)) < 0 || !h) {
    c->head.io_error = 1;
    return false;
  }
  h->type = type;
  h->ctx = c;
  h->instance = nullptr;
  bool ok = true;
  // A demuxer that failed to open is not closed. One that failed in process is closed with the
  // result ignored, since the job has failed already.
  if (ops->open(h) < 0) {
    printk("%s", open_msg);
    ok = false;
  } else if (ops->process(h, op, a, b) < 0 || c->head.io_error) {
    printk("%s", process_msg);
    ops->close(h);
    ok = false;
  } else if (ops->close(h) < 0) {
    printk("%s", close_msg);
    ok = false;
  }
  AMP_format_cmd(FMT_GIVE_HANDLE, 0, reinterpret_cast<uintptr_t>(h));
  if (!ok) c->head.io_error = 1;
  return ok;
}

// The time of the last video frame of a context plus one frame, in 1/90000 s.
uint64_t length_90k(fmt_media_context_t* c) {
  const fmt_movie_info_t& m = c->movie;
  // Guards the division and keeps video_frames - 1 from wrapping when there are no frames. Such a
  // movie has length 0.
  if (!m.time_scale || !m.video_frames) return 0;
  uint64_t t = 0;
  fmt_frame_conv_t a{c, m.video_frames - 1, &t};
  AMP_format_cmd(FMT_FRAME_TO_TIME, 0, reinterpret_cast<uintptr_t>(&a));
  // Converts from the movie's time scale, multiplying first to keep the fraction: t = 60000 at a
  // scale of 30000 gives 180000, two seconds.
  return t * 90000 / m.time_scale;
}

void release_segments(instance_t& t) {
  // Starts at 1 because entry 0 is the job's own context, which read_movie created and deletes
  // itself. With an empty list this frees nothing, so demux_movie can call it on a plain movie
  // too.
  for (uint32_t i = 1; i < t.seg_count; ++i)
    if (t.seg_ctx[i]) fmt_delete_movie_context(t.seg_ctx[i]);
  std::memset(t.seg_ctx, 0, sizeof t.seg_ctx);
  t.seg_count = t.seg_cur = 0;
  t.cur_ctx = nullptr;
}

// The segments of the job's recording with their start times; false when they cannot all be
// listed (more than the table holds, or a segment that does not read).
bool list_segments(instance_t& t, fmt_media_context_t* first, int32_t sid) {
  const char16_t* name = first->head.name;
  int32_t n = dmf_get_segment_num(DMF_VIDEO, name);
  // A file without a segment count is treated as a recording of one segment.
  if (n <= 0) n = 1;
  t.playlist_count = 1;
  t.seg_count = 0;
  t.seg_cur = 0;
  if (n > SEGMENTS) {
    printk("plyr_thumb_demux_handler: %d segments, the list holds %d", static_cast<int>(n),
           SEGMENTS);
    return false;
  }
  uint64_t total = 0;
  for (int32_t j = 0; j < n; ++j) {
    fmt_media_context_t* c = first;
    if (j > 0) {
      char16_t part[NAME] = {};
      if (dmf_get_split_file(DMF_VIDEO, name, part, static_cast<uint32_t>(j), NAME) < 0)
        return false;
      c = fmt_create_movie_context_by_id(part, sid, sid);
      if (!c) return false;
      // Entered and counted before it is checked, so that after a false return release_segments
      // finds and deletes this context as well.
      t.seg_ctx[j] = c;
      t.seg_count = static_cast<uint32_t>(j + 1);
      if (!c->head.info_present) return false;
      // Every segment writes into the same bits buffer as the first, where read_movie looks for
      // the result.
      c->movie.video_obj = first->movie.video_obj;
    }
    t.seg_ctx[j] = c;
    t.seg_count = static_cast<uint32_t>(j + 1);
    // The first segment gets 2, the last 3 and those between 1; a single segment counts as first.
    t.seg_kind[j] = j == 0 ? 2 : j == n - 1 ? 3 : 1;
    // Segments lie end to end on one time line: lengths of 900000 and 450000 give starts 0 and
    // 900000 and ends 900000 and 1350000.
    t.seg_start[j] = total;
    total += length_90k(c);
    t.seg_end[j] = total;
  }
  t.cur_ctx = first;
  return true;
}

void demux_movie(instance_t& t) {
  fmt_media_context_t* c = job.ctx;
  if (!c) return;
  const fmt_ops_t* ops = demuxer_for(t, c->head.name);
  if (!ops) {
    c->head.io_error = 1;
    return;
  }
  // Segments are listed only for a real time beyond the start. Zero and NO_TIME are served from
  // the job's own file, which saves opening the other parts.
  const uint64_t seek = t.seek_time;
  fmt_media_context_t* cur = c;
  uint64_t local = seek;
  if (seek != 0 && seek != NO_TIME) {
    if (!list_segments(t, c, stream_id(t))) {
      release_segments(t);
      c->head.io_error = 1;
      return;
    }
    plyr_thumb_select_segment(seek, t);
    cur = t.seg_ctx[t.seg_cur];
    // The time becomes relative to the chosen segment. With a start of 900000, a seek to 990000
    // leaves 90000, which at a time scale of 30000 becomes 30000.
    local = seek - t.seg_start[t.seg_cur];
  }
  // The demuxer counts in the movie's own time scale.
  if (local != NO_TIME && cur->movie.time_scale)
    local = local * cur->movie.time_scale / 90000;
  // The time is split into high and low words. NO_TIME skips the scaling above and so reaches the
  // demuxer as two words of all ones.
  const bool ok = run_demuxer(ops, cur, FMT_CTX_MOVIE, FMT_OP_THUMB,
                              static_cast<uint32_t>(local >> 32), static_cast<uint32_t>(local),
                              "plyr_thumb_demux_handler(): fmt->open() fail.",
                              "plyr_thumb_demux_handler(): fmt->process() fail.",
                              "plyr_thumb_demux_handler(): fmt->close() fail.");
  // The failure may be marked on a later segment's context, but read_movie checks only the job's.
  // It is carried over here, before the segments are deleted.
  if (!ok) c->head.io_error = 1;
  release_segments(t);
}

void demux_image(instance_t& t) {
  fmt_media_context_t* c = job.ctx;
  if (!c) return;
  const fmt_ops_t* ops = demuxer_for(t, c->head.name);
  if (!ops) {
    c->head.io_error = 1;
    return;
  }
  // The result can be dropped: run_demuxer marks a failure on this same context, and read_image
  // tests it there.
  run_demuxer(ops, c, FMT_CTX_IMAGE, job.main_image ? FMT_EXIF_FEED_MAIN : FMT_EXIF_FEED_THUMB, 0,
              0, "plyr_thumb_demux_handler(): exifdemux_func->open() fail.",
              "plyr_thumb_demux_handler(): exifdemux_func->process() fail.",
              "plyr_thumb_demux_handler(): exifdemux_func->close() fail.");
}

// A cell whose file cannot be shown: the fail picture takes its place when there is one (and it
// is not itself the file that failed), else the page is reported and abandoned.
bool cell_failed(instance_t& t, const char16_t* name) {
  set_state(t, TH_FAILED);
  lock_t l(t.mutex);
  // The caller retries the same cell after a true return. Without the name test, a fail picture
  // that cannot be read would be put back on its cell for ever.
  if (t.fail_picture[0] && !same_name(name, t.fail_picture)) {
    t.replace = REPLACE_FAIL;
    return true;
  }
  return false;
}

void fill_scene(iav_scene_rec& s, const d1_rect_t& r, const plyr_win_t& w, const cell_source_t& src,
                uint32_t rotation) {
  // The window's offsets are relative to its cell, so the cell's corner is added to place the
  // scene on the output.
  s.offset_x = static_cast<uint16_t>(r.x + w.off_x);
  s.offset_y = static_cast<uint16_t>(r.y + w.off_y);
  s.width = w.out_w;
  s.height = w.out_h;
  s.source_base = src.addr;
  s.source_size = src.size;
  s.source_type = src.type;
  s.rotation = static_cast<uint8_t>(rotation);
  s.thumbnail_id = 0;
  s.decode_only = 0;
}

void fit_cell(instance_t& t, uint32_t i, const d1_vout_t& o) {
  plyr_win_t& w = t.cell_win[i];
  // Cells beyond the output's windows wrap round: with 9 windows, cell 10 uses window 1. An output
  // with none falls back to the first entry, which also avoids a remainder by zero.
  const d1_rect_t& r = o.sub_win[o.sub_count ? i % o.sub_count : 0];
  w.dst_ar = layout_aspect(o);
  w.in_w = r.width;
  w.in_h = r.height;
  // The cell keeps only the top four bits of the rotation word, so 3 is shifted back to 0x3000 for
  // the fitting. Values from 5 to 15 are not fitted and leave the window's output fields as they
  // were.
  if (t.cell_rotation[i] <= 4)
    plyr_fit_window(&w, t.cell_rotation[i] << 12, layout_selector(o), 0, nullptr);
}

void send_cell(instance_t& t, uint32_t i, const d1_vout_t& o) {
  iav_multi_scene_decode_rec cmd{};
  cmd.total_scenes = static_cast<uint8_t>(t.page_count);
  cmd.start_scene_num = static_cast<uint8_t>(i);
  // A cell without a picture is still sent, with no scene in it, so that the end mark goes out
  // even when the page's last cell is empty.
  cmd.scene_num = t.cell_src[i].size ? 1 : 0;
  cmd.end = i + 1 == t.page_count ? 1 : 0;
  fill_scene(cmd.scene[0], o.sub_win[o.sub_count ? i % o.sub_count : 0], t.cell_win[i],
             t.cell_src[i], t.cell_rotation[i]);
  cmd.fast_mode = static_cast<uint8_t>(t.fast_mode);
  dsp_multi_scene_decode(&cmd);
}

}  // namespace

uint8_t layout_aspect(const d1_vout_t&) { return 0xFF; }

// Only a rotated LCD selects 1; other devices give 0 whatever their rotation field holds.
uint32_t layout_selector(const d1_vout_t& o) {
  return o.device == D1_DEV_LCD && o.lcd_rotate != 0 ? 1 : 0;
}

bool choose_layout(instance_t& t, const char* who, d1_vout_t* out) {
  *out = d1_vout_t{};
  if (t.vout_enable[0]) {
    AMP_display_cmd(D1_GET_VOUT_CONFIG, 0, reinterpret_cast<uintptr_t>(out));
    return true;
  }
  // With only the second output enabled, the first one's layout is still preferred while that
  // output is valid and its format is not off. Otherwise the second's own record overwrites it.
  if (t.vout_enable[1]) {
    AMP_display_cmd(D1_GET_VOUT_CONFIG, 0, reinterpret_cast<uintptr_t>(out));
    if (AMP_display_cmd(D1_VOUT_IS_VALID, 0, 0) == 0 || out->format == D1_FMT_OFF)
      AMP_display_cmd(D1_GET_VOUT_CONFIG, 1, reinterpret_cast<uintptr_t>(out));
    return true;
  }
  // The caller's text is used as the format string, so it must hold exactly two integer
  // conversions, for the two enable words.
  printk(who, t.vout_enable[0], t.vout_enable[1]);
  return false;
}

bool read_image(instance_t& t, const char16_t* name, uint32_t main_image, picture_t* p) {
  fmt_media_context_t* c = fmt_create_image_context_by_id(name, stream_id(t));
  const iavobj_t* o = bits_obj(t);
  bool ok = false;
  if (c && o && c->head.info_present && !c->head.io_error) {
    // The demuxer writes into the shared bits buffer, so the context gets the object and the
    // buffer's bounds before the job is handed over.
    c->image.still_obj = const_cast<iavobj_t*>(o);
    c->image.still_ring_base = o->bits_base;
    c->image.still_ring_limit = o->bits_base + o->bits_len;
    // Taken before the request, since the picture's size is measured as the distance the write
    // pointer has moved from here.
    p->addr = aligned_wp(t);
    plyr_thumb_count_request(t);
    // The job must be filled before the request goes out, because the handler takes the context
    // and the main-image choice from it and not from the parameter.
    job = job_t{c, main_image};
    demux_request(t, DMX_IMAGE, main_image);
    plyr_thumb_demux_sync(t);
    job = job_t{};
    // The order matters: size is set by written() and then bounds the header search. A file whose
    // bytes hold no usable JPEG size fails here even though the demuxer succeeded.
    ok = !c->head.io_error && written(t, p->addr, &p->size) &&
         jpeg_size(p->addr, p->size, &p->width, &p->height);
    p->type = SRC_JPEG;
    p->src_ar = 0xFF;
    p->cavld = false;
  }
  if (c) fmt_delete_image_context(c);
  if (!ok) printk("plyr_thumb_image_open(): Cannot open image");
  return ok;
}

bool read_movie(instance_t& t, const char16_t* name, int32_t time, uint32_t main_image,
                uint32_t frame_only, picture_t* p) {
  const int32_t sid = stream_id(t);
  fmt_media_context_t* c = fmt_create_movie_context_by_id(name, sid, sid);
  const iavobj_t* o = bits_obj(t);
  bool ok = false;
  if (c && o && c->head.info_present && !c->head.io_error) {
    char16_t thm[NAME + 16] = {};
    const bool has_thm = companion(t, name, thm);
    const bool embedded = c->movie.thumb_data_size != 0;
    // A ready-made thumbnail serves only a plain request at time 0. Asking for a frame, the main
    // image or another time goes to the movie's own stream, as does a movie with neither kind of
    // thumbnail.
    if ((has_thm || embedded) && !frame_only && !main_image && time == 0) {
      if (has_thm) {
        // The movie context is finished with here: read_image opens its own context on the
        // companion file, and this return bypasses the deletion at the end.
        fmt_delete_movie_context(c);
        return read_image(t, thm, 0, p);
      }
      c->movie.video_obj = const_cast<iavobj_t*>(o);
      p->addr = aligned_wp(t);
      plyr_thumb_count_request(t);
      // NO_TIME also overwrites the seek time left by an earlier cell, which would otherwise send
      // this job looking for a segment.
      seek_request(t, NO_TIME);
      job = job_t{c, 0};
      demux_request(t, DMX_MOVIE, 0);
      plyr_thumb_demux_sync(t);
      job = job_t{};
      ok = !c->head.io_error && written(t, p->addr, &p->size) &&
           jpeg_size(p->addr, p->size, &p->width, &p->height);
      p->type = SRC_JPEG;
      p->src_ar = 0xFF;
      p->cavld = false;
    } else {
      c->movie.video_obj = const_cast<iavobj_t*>(o);
      p->cavld = c->movie.sw_decode == 0;
      // The converter's memory is taken once and kept for the rest of the page; plyr_thumb_open
      // gives it back through release_cavld.
      if (p->cavld && !t.cavld_active) {
        if (cavld_thumb_alloc() != 0) {
          printk("plyr_thumb_video_open(): no memory for the slice conversion");
          fmt_delete_movie_context(c);
          printk("plyr_thumb_video_open(): Cannot open movie");
          return false;
        }
        t.cavld_active = 1;
      }
      p->addr = aligned_wp(t);
      plyr_thumb_count_request(t);
      // Milliseconds become 1/90000 s, so 1500 gives 135000. Widening comes before the
      // multiplication because 32 bits would overflow beyond about 13 hours. A negative time asks
      // for the default frame.
      seek_request(t, time < 0 ? NO_TIME : uint64_t(uint32_t(time)) * 90);
      job = job_t{c, 0};
      demux_request(t, DMX_MOVIE, 0);
      plyr_thumb_demux_sync(t);
      job = job_t{};
      ok = !c->head.io_error && written(t, p->addr, &p->size);
      p->type = SRC_H264;
      // A frame is fitted by the movie's own aspect, 4:3 or else 16:9.
      p->src_ar = c->movie.aspect_x == 4 && c->movie.aspect_y == 3 ? PLYR_AR_4_3 : PLYR_AR_16_9;
      // The movie's size is the starting value; if the bytes turn out to be a JPEG, the size in
      // its header replaces it.
      p->width = static_cast<uint16_t>(c->movie.width);
      p->height = static_cast<uint16_t>(c->movie.height);
      // The movie's default frame (no time) is its embedded thumbnail, a JPEG.
      if (ok && jpeg_size(p->addr, p->size, &p->width, &p->height)) {
        p->type = SRC_JPEG;
        p->src_ar = 0xFF;
        p->cavld = false;
      }
      // Must follow the JPEG test, which clears cavld, so that a JPEG is never handed to the slice
      // converter.
      if (ok && p->cavld) convert_cavlc(t, p);
      ok = ok && p->size != 0;
    }
  }
  if (c) fmt_delete_movie_context(c);
  if (!ok) printk("plyr_thumb_video_open(): Cannot open movie");
  return ok;
}

void convert_cavlc(instance_t& t, picture_t* p) {
  cavld_prepare_input(static_cast<uint32_t>(t.bits));
  const uint32_t n = cavld_thumb_convert(p->addr, p->size);
  cavld_thumb_end();
  // A stream outside the converter's subset (the recorder's own Main-profile movies) is left as
  // read: the picture stays in place and goes to the DSP as it is.
  if (n == 0) {
    fmt_align_bits_wp(bits_obj(t), 32);
    return;
  }
  const auto id = static_cast<uint32_t>(t.bits);
  const uint32_t wp = iavobj_get_bits_buf_wp(id);
  // The converted picture may be longer than the original, and the next cell is read from the
  // write pointer on, so the pointer is moved past the new end. At address 0x1000 with n = 0x900
  // and the pointer at 0x1800, it advances by 0x100. A shorter result leaves it where it was.
  if (n && p->addr + n > wp) iavobj_update_bits_buf_wp(id, p->addr + n - wp);
  fmt_align_bits_wp(bits_obj(t), 32);
  p->size = n;
}

void release_cavld(instance_t& t) {
  // The flag makes this callable on any page, whether or not a movie needed the converter.
  if (!t.cavld_active) return;
  cavld_thumb_free();
  t.cavld_active = 0;
}

void plyr_thumb_open(instance_t& t) {
  // Each call delivers one cell. Equal counts mean that the previous page was complete, or that
  // there was none yet, so this call begins a new page.
  if (t.received == t.page_count) {
    // A page size beyond the cell tables is refused, never written past them.
    if (t.page_size == 0 || t.page_size > CELLS) {
      printk("plyr_thumb_open(): page of %d cells, a page holds %d", static_cast<int>(t.page_size),
             CELLS);
      set_state(t, TH_FAILED);
      post(PLYR_EV_CELL_FAILED);
      return;
    }
    t.page_count = t.page_size;
    t.received = 0;
    // Zeroed sizes mark cells as having no picture until one is read, and zeroed windows keep a
    // cell that is not fitted from showing the last page's geometry.
    std::memset(t.cell_rotation, 0, sizeof t.cell_rotation);
    std::memset(t.cell_win, 0, sizeof t.cell_win);
    std::memset(t.cell_src, 0, sizeof t.cell_src);
    const iav_multi_scene_setup_rec su{};
    dsp_multi_scene_setup(&su);
    setup_jpeg(t);
    plyr_set_vout_csc(t.csc);
    // Empties the buffer for the new page. The old page's addresses go stale here, which is why
    // cell_src is cleared along with it.
    iavobj_flush(static_cast<uint32_t>(t.bits));
    t.page_failed = 0;
    set_state(t, TH_OPENING);
  }
  const uint32_t k = t.received;
  copy_name(t.cell_name[k], t.cmd_name);
  t.cell_rotation[k] = t.rotation_bits >> 12;
  t.cell_time[k] = t.cmd_time;
  ++t.received;
  // Earlier calls only note the file. For a page of four, three calls return here and the fourth
  // reads and draws all the cells.
  if (t.received < t.page_count) return;

  d1_vout_t o{};
  // With no output nothing is read or decoded, yet the page is reported as shown so that the
  // requester gets its answer.
  if (!choose_layout(t, "plyr_thumb_open(): Vout_enable[0] %x, Vout_enable[1] %x, no Vout, no decode.",
                     &o)) {
    set_state(t, TH_SHOWN);
    post(PLYR_EV_THUMB_SHOWN);
    return;
  }
  // Taken before the first cell is sent; a later reading could already include this page's own
  // pictures and make the wait miss them.
  const uint32_t baseline = finished_pictures();
  // The index moves on only after a cell has been sent, so the continue below tries the same cell
  // again with the fail picture.
  for (uint32_t i = 0; i < t.page_count;) {
    {
      lock_t l(t.mutex);
      // A stop request stays set and so replaces every cell from here on, while a fail request is
      // cleared once used and covers just one cell.
      if (t.replace == REPLACE_STOP && t.stop_picture[0]) {
        copy_name(t.cell_name[i], t.stop_picture);
        t.cell_rotation[i] = 0;
      } else if (t.replace == REPLACE_FAIL && t.fail_picture[0]) {
        copy_name(t.cell_name[i], t.fail_picture);
        t.cell_rotation[i] = 0;
        t.page_failed = 1;
        t.replace = REPLACE_NONE;
      }
    }
    const char16_t* name = t.cell_name[i];
    const uint32_t type = fmt_get_media_type_by_ext(name);
    picture_t p{};
    bool ok = true, empty = false;
    if (type == FMT_TYPE_JPG || type == FMT_TYPE_THM) {
      ok = read_image(t, name, t.main_image, &p);
    } else if (type == FMT_TYPE_MOV || type == FMT_TYPE_MP4 || type == FMT_TYPE_AVI ||
               type == FMT_TYPE_TS || type == FMT_TYPE_M2TS) {
      ok = read_movie(t, name, t.cell_time[i], t.main_image, t.frame_decode, &p);
    } else {
      // A file type that is not listed is no failure: its cell goes out empty and the page carries
      // on.
      empty = true;
    }
    if (!ok) {
      if (cell_failed(t, name)) {
        printk("plyr_thumb_open: detcet OPEN_FAIL");
        post(PLYR_EV_CELL_FAILED);
        continue;
      }
      // The page ends here with received still equal to page_count, so the next call starts a
      // fresh one.
      release_cavld(t);
      {
        lock_t l(t.mutex);
        t.replace = REPLACE_NONE;
      }
      post(PLYR_EV_CELL_FAILED);
      return;
    }
    plyr_win_t& w = t.cell_win[i];
    if (!empty) {
      w.src_ar = p.src_ar;
      w.src_ar_x = p.width;
      w.src_ar_y = p.height;
      // Kept after the page is drawn, because plyr_thumb_vout_changed sends the same addresses
      // again until the next page flushes the buffer.
      t.cell_src[i] = cell_source_t{p.addr, p.size, p.type};
    }
    fit_cell(t, i, o);
    send_cell(t, i, o);
    ++i;
  }
  // The DSP's count has to be waited for before the converter's memory is released and the result
  // reported.
  const bool done = wait_decode(baseline);
  release_cavld(t);
  set_state(t, TH_SHOWN);
  {
    lock_t l(t.mutex);
    t.replace = REPLACE_NONE;
  }
  // A page the DSP never finished is not reported as shown.
  post(done ? PLYR_EV_THUMB_SHOWN : PLYR_EV_CELL_FAILED);
}

int32_t plyr_thumb_vout_changed(instance_t& t, uint32_t vout) {
  printk("PBMGR multi-scene vout changed");
  for (uint32_t ch = 0; ch < 2; ++ch) {
    // An output counts as enabled only when it is valid and also passes the state check; both
    // channels are read again whichever one changed.
    t.vout_enable[ch] = AMP_display_cmd(D1_VOUT_IS_VALID, ch, 0) > 0 &&
                                AMP_display_cmd(D1_CHECK_VOUT_STATE, ch, 1) > 0
                            ? 1
                            : 0;
    if (t.vout_enable[ch]) AMP_display_cmd(D1_RESET_VIDEO_WINDOW, ch, 0);
  }
  const uint32_t ch = vout < 2 ? vout : 0;
  if (AMP_display_cmd(D1_CHECK_VOUT_STATE, ch, 1) > 0 && AMP_display_cmd(D1_VOUT_IS_VALID, ch, 0) == 0)
    return 0;
  // Motion thumbnails have no page to redraw. Setting the read index to the write index drops the
  // queued lists, and clearing the decoded marks has the slots decoded again for the new output.
  if (t.motion_active) {
    {
      lock_t l(t.mutex);
      t.read_index = t.write_index;
      std::memset(t.slot_decoded, 0, sizeof t.slot_decoded);
    }
    motion_setup_decoder(t);
    return plyr_thumb_motion(t);
  }
  if (t.bits < 0) return -1;
  // A page still being collected is left alone; plyr_thumb_open will lay it out on the current
  // outputs when its last cell arrives.
  if (t.page_count == 0 || t.received < t.page_count) return 0;
  setup_jpeg(t);
  d1_vout_t o{};
  if (!choose_layout(
          t, "plyr_thumb_vout_changed(): Vout_enable[0] %x, Vout_enable[1] %x, no Vout, no decode.",
          &o))
    return 0;
  plyr_set_vout_csc(t.csc);
  const uint32_t baseline = finished_pictures();
  for (uint32_t i = 0; i < t.page_count; ++i) {
    // The new output's cells may differ in size, so each window is fitted again from the picture
    // size and rotation kept with the cell.
    fit_cell(t, i, o);
    send_cell(t, i, o);
  }
  wait_decode(baseline);
  return 0;
}

// Runs in the demux manager's task while the page waits in the controller's. The demux flag is
// held for the whole request, and the done flag is set only after it has been given back.
int32_t plyr_thumb_demux_handler(uint32_t code, uint32_t param) {
  instance_t& t = inst();
  plyr_wait_flag(PLYR_FLG_DEMUX);
  bool answer = true;
  switch (code) {
    // Marks as served all the requests counted up to now.
    case DMX_SYNC: t.served = t.requests; break;
    case DMX_MOVIE: demux_movie(t); break;
    case DMX_IMAGE: demux_image(t); break;
    case DMX_SEEK:
      // The words are copied out before the block is freed, then joined high word first: {1, 5}
      // gives 0x100000005. A zero parameter leaves the seek time unchanged.
      if (param) {
        uint32_t w[2] = {};
        std::memcpy(w, dram_ptr(param), sizeof w);
        mw_plyr_mpl_free(param);
        t.seek_time = uint64_t{w[0]} << 32 | w[1];
      }
      break;
    // An unknown code gets no done flag, so it cannot be taken for the answer to a real request.
    default: answer = false; break;
  }
  plyr_set_flag(PLYR_FLG_DEMUX);
  if (answer) plyr_set_flag(PLYR_FLG_DEMUX_DONE);
  return 0;
}

}  // namespace plyr_thumb
