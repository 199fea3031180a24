// The video pipe: its one instance, the descriptor operations, the immediate commands answered in
// the caller's task, the open with its buffer sizing and decode set-up, frame-rate matching and
// the picture window of each video output.
#include <algorithm>
#include <cstring>

#include "arch/dram.h"
#include "audio/aud_codec.h"
#include "dsp/iav_api.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "mw/display.h"
#include "mw/format.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/player.h"
#include "mw/tplist.h"
#include "plyr_video_priv.h"
#include "printk.h"
#include "system.h"

namespace plyr_video {

namespace {
instance_t v;
FW_BSS(v);
uint8_t created;  // one instance of the pipe, ever
FW_BSS(created);

// Reservations of the buffer sizing, in the order of the reservation bytes.
constexpr uint32_t RESERVE[4] = {0xC0000, 0x80000, 0x80000, 0x100000};
constexpr uint32_t DESC_COUNT = 0x400;
constexpr uint32_t FIFO_RATE = 0x1F9F38;
constexpr uint32_t FIFO_DELAY_MAX = 2500;

uint32_t reserved(const uint8_t resv[4], uint32_t extra) {
  uint32_t n = 0x400 + extra;
  for (int i = 0; i < 4; ++i)
    if (resv[i]) n += RESERVE[i];
  return n;
}

}  // namespace

instance_t& inst() { return v; }

int32_t fifo_delay_ms(uint32_t max_bytes, uint32_t free_bytes, const uint8_t resv[4],
                      uint32_t extra) {
  const uint32_t total = std::min(max_bytes, free_bytes);
  const uint32_t need = reserved(resv, extra);
  // Free memory below the reservations leaves nothing to size the buffers from: refused rather
  // than wrapped round to a huge size.
  if (total <= need) return -1;
  const uint64_t avail = total - need;
  const uint64_t delay = avail * 10 / FIFO_RATE * 100;
  return static_cast<int32_t>(std::min<uint64_t>(delay, FIFO_DELAY_MAX));
}

rate_match_t match_frame_rate(uint32_t time_scale, uint32_t frame_dur, uint32_t rate_code,
                              bool interlaced) {
  float src = frame_dur ? static_cast<float>(time_scale) / static_cast<float>(frame_dur) : 0.f;
  if (src <= 30.1f) src *= 2;
  float dst = rate_code == 0   ? 29.97002997f
              : rate_code == 1 ? 59.94005994f
                               : static_cast<float>(rate_code);
  if (interlaced) dst *= 2;
  const float diff = src - dst;
  const float mag = diff < 0 ? -diff : diff;
  if (mag > 5.0f) {
    printk("NTSC <-> PAL, ucode auto drop/repeat frames");
    src = dst;
  } else if (mag >= 4.0f) {
    printk("27.5 fps. ucode auto drop/repeat frames");
    src = dst;
  }
  rate_match_t r{0, 0};
  if (src != dst) {
    const float d = src - dst;
    r.mode = d > 0 ? 1 : 2;
    r.period = static_cast<uint32_t>(dst / (d > 0 ? d : -d));
  }
  printk("Source = %.02f, device = %.02f, audio up_down sample = %d", static_cast<double>(src),
         static_cast<double>(dst), static_cast<int>(r.period));
  return r;
}

namespace {

int32_t desc_init(int32_t player) {
  if (!plyr_pipe_first(created, "mw_plyr_video_init")) return -1;
  if (v.initialised) {
    printk("mw_player_video_init: Already initialized");
    return -1;
  }
  std::memset(&v, 0, sizeof v);
  const int32_t m = plyr_pipe_mutex();
  if (m < 0) return -1;
  created = 1;
  v.mutex = static_cast<int16_t>(m);
  v.player = player;
  ctrl_init();
  if (demux_init() < 0) return -1;
  v.initialised = 1;
  return 0;
}

int32_t desc_zero(int32_t) { return 0; }

int32_t desc_set(uint32_t cmd, uintptr_t value, int32_t) {
  loc_mtx(v.mutex);
  if (cmd == 0xC0008101) v.mb_limit = static_cast<uint8_t>(value);
  if (cmd == 0xC0008102) v.mb_total_limit = static_cast<uint32_t>(value);
  unl_mtx(v.mutex);
  return -1;
}

int32_t desc_get(uint32_t, uintptr_t, int32_t) {
  loc_mtx(v.mutex);
  unl_mtx(v.mutex);
  return -1;
}

int32_t desc_func(uint32_t cmd, uintptr_t arg, int32_t) { return immediate(cmd, arg); }
int32_t desc_reserved() { return -1; }
int32_t desc_stm(uint32_t code, uint32_t param, int32_t) { return ctrl_handler(code, param); }
int32_t desc_dmgr(uint32_t code, uint32_t param, int32_t) { return demux_handler(code, param); }

// ---- immediate commands ----

int32_t set_iavbuf(const uint32_t* rec) {
  if (!rec) return -1;
  uint8_t resv[4];
  for (int i = 0; i < 4; ++i) resv[i] = static_cast<uint8_t>(rec[1] >> (8 * i));
  const uint32_t min = reserved(resv, rec[2]);
  if (rec[0] <= min) {
    printk("PLYR_VIDEO_FUNC: iav max sz %d is smaller than min sz %d Bytes",
           static_cast<int>(rec[0]), static_cast<int>(min));
    return -1;
  }
  v.max_bytes = rec[0];
  std::memcpy(v.resv, resv, 4);
  v.extra = rec[2];
  return 0;
}

int32_t add_format(int32_t id) {
  for (int32_t& f : v.fmt_ids)
    if (f == 0) {
      f = id;
      return 1;
    }
  return 0;
}

int32_t wait_vout_reset() {
  for (int n = 0; n < 3000; ++n) {
    if (v.pending_changes == 0) return 0;
    dly_tsk(1);
  }
  printk("plyr_video_pbmgr_wait_vout_reset(): Cannot wait vout reset.");
  return 0;
}

bool paused_now() {
  const uint32_t st = v.state == ST_ENDING ? v.saved : v.state;
  if (v.state == ST_ENDING && v.end_tol) {
    const uint32_t pts = iav_get_latest_pts_nolock() & 0x1FFFFFFF;
    if (pts + v.end_tol >= v.end_pts && pts <= v.end_pts + v.end_tol) return false;
  }
  return st == ST_PAUSED;
}

int32_t position_ms() {
  if (!v.media || !v.time_scale) return -1;
  uint64_t t = 0;
  if (v.state == ST_ENDED)
    t = v.dir ? first_time() : end_time();
  else if (v.state == ST_SUSPENDED)
    t = v.pos;
  else if (iav_get_decode_state() == DEC_IDLE_STATE)
    t = 0;
  else {
    t = current_pts(false);
    if (t == 0xFFFFFFFFu) t = v.pos;
  }
  return static_cast<int32_t>(t * 1000 / v.time_scale);
}

// Zoom on every active output ({dx, dy, zoom percent}): refused before a movie is ready, -2 for a
// zoom past 8 times or a crop under 136 pixels, the edge codes for a move that takes the crop out
// of the picture; a zoom that passes is shown at once.
int32_t zoom(const int32_t* rec) {
  if (!rec) return -1;
  if (v.state <= ST_READY) {
    printk("PLYR_VIDEO: player is not is correct state. %d", static_cast<int>(v.state));
    return -1;
  }
  const int32_t dx = rec[0], dy = rec[1];
  const auto pct = static_cast<uint32_t>(rec[2]);
  int32_t answer = 0;
  for (uint32_t ch = 0; ch < 2; ++ch) {
    const vout_t& o = v.out[ch];
    if (!o.active || !v.src_w || !v.src_h || !pct) continue;
    const uint32_t crop_w = v.src_w * 100u / pct & ~3u, crop_h = v.src_h * 100u / pct & ~3u;
    const uint32_t most = std::min(800u * v.src_w / std::max<uint32_t>(o.win.out_w, 1),
                                   800u * v.src_h / std::max<uint32_t>(o.win.out_h, 1));
    const bool too_far = uint64_t{pct} * o.win.out_w > 800u * v.src_w ||
                         uint64_t{pct} * o.win.out_h > 800u * v.src_h;
    if (too_far || crop_w < 136 || crop_h < 136) {
      printk("PLYR_VIDEO: zoom factor %d exceeds max zoom factor %d", static_cast<int>(pct),
             static_cast<int>(std::min({most, 100u * v.src_w / 136, 100u * v.src_h / 136})));
      answer = -2;
      continue;
    }
    const int32_t cx = v.cx + dx, cy = v.cy + dy;
    const auto hx = static_cast<int32_t>(crop_w / 2), hy = static_cast<int32_t>(crop_h / 2);
    // Each limit only in the direction of the move.
    const struct {
      bool past;
      const char* text;
    } limits[] = {{dx > 0 && cx > v.src_w - hx, "PLYR_VIDEO: center x exceeds max cx"},
                  {dx < 0 && cx < hx, "PLYR_VIDEO: center x is below min cx"},
                  {dy > 0 && cy > v.src_h - hy, "PLYR_VIDEO: center y exceeds max cy"},
                  {dy < 0 && cy < hy, "PLYR_VIDEO: center y is below min cy"}};
    int32_t edges = 0;
    for (int i = 0; i < 4; ++i) {
      if (!limits[i].past) continue;
      printk("%s", limits[i].text);
      edges |= 1 << i;
    }
    if (answer != -2) answer |= edges;
  }
  if (answer) return answer;
  v.cx += dx;
  v.cy += dy;
  v.zoom_pct = pct;
  rescale_outputs();
  mw_post_event(PLYR_EV_WINDOW);
  return 0;
}

}  // namespace

// The zoomed window of the active outputs to the DSP: the crop of the picture around the stored
// centre (kept inside the picture) scaled into the output's window. The DSP shows it on the
// picture it holds, so a paused movie is redrawn too.
void rescale_outputs() {
  iav_rescale_postproc_rec rs{};
  bool any = false;
  for (uint32_t ch = 0; ch < 2; ++ch) {
    const vout_t& o = v.out[ch];
    if (!o.active || !v.src_w || !v.src_h || !v.zoom_pct) continue;
    const int32_t w = v.src_w, h = v.src_h;
    const auto hx = static_cast<int32_t>(v.src_w * 50u / v.zoom_pct),
               hy = static_cast<int32_t>(v.src_h * 50u / v.zoom_pct);
    v.cx = std::clamp(v.cx, std::min(hx, w / 2), std::max(w - hx, w / 2));
    v.cy = std::clamp(v.cy, std::min(hy, h / 2), std::max(h - hy, h / 2));
    if (any) continue;  // one record: the first active output's window
    any = true;
    rs.input_center_x = static_cast<uint16_t>(v.cx);
    rs.input_center_y = static_cast<uint16_t>(v.cy);
    // The video window already lies at the fitted place and the DSP's output is that window, so
    // the picture fills it from its corner; the window's own offset again would push the picture
    // down and right by as much, cutting its far edges.
    rs.display_win_offset_x = 0;
    rs.display_win_offset_y = 0;
    rs.display_win_width = o.win.out_w;
    rs.display_win_height = o.win.out_h;
    // Output pixels per picture pixel, 16.16.
    rs.zoom_factor_x = static_cast<uint32_t>(uint64_t{v.zoom_pct} * o.win.out_w * 65536 / 100 / w);
    rs.zoom_factor_y = static_cast<uint32_t>(uint64_t{v.zoom_pct} * o.win.out_h * 65536 / 100 / h);
    rs.apply_yuv = 1;
  }
  if (!any) return;
  dsp_rescale_postproc(&rs);
  v.rescaled = 1;
}

// Display size ({width << 16 | height, mode} in a message block): the stored centre moved by the
// two signed halves, the mode as the zoom percent, the outputs rescaled.
void display_size(uint32_t block) {
  uint32_t w[2] = {};
  if (block) {
    std::memcpy(w, dram_at<const uint32_t>(block), sizeof w);
    mw_plyr_mpl_free(block);
  }
  if (v.state <= ST_STOPPED) return;
  v.pending_changes = 0;
  v.cx += static_cast<int16_t>(w[0] >> 16);
  v.cy += static_cast<int16_t>(w[0] & 0xFFFF);
  v.zoom_pct = w[1] ? w[1] : 100;
  rescale_outputs();
  mw_post_event(PLYR_EV_WINDOW);
}

int32_t immediate(uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case 0xC0000200: return wait_vout_reset();
    case 0xC0000202: return zoom(reinterpret_cast<const int32_t*>(arg));
    case PLYR_GET_RESULT: {
      const int32_t r = v.result;
      plyr_set_flag(PLYR_FLG_RESULT_TAKEN);
      return r;
    }
    case 0xC0000203: return paused_now() ? 1 : 0;
    case 0xC0000205: return position_ms();
    case 0xC0000206: {
      auto* rec = reinterpret_cast<int64_t*>(arg);
      if (!rec) return -1;
      uint64_t t = 0;
      const int32_t rc = item_start(static_cast<uint32_t>(rec[0]), &t);
      rec[1] = rc < 0 ? -1 : static_cast<int64_t>(t);
      return rc;
    }
    case 0xC0000207: {
      // {item, out UTF-16 name of FMT_NAME_UNITS units}
      auto* rec = reinterpret_cast<uintptr_t*>(arg);
      if (!rec || !rec[1]) return -1;
      return item_name(static_cast<uint32_t>(rec[0]), reinterpret_cast<char16_t*>(rec[1]));
    }
    case PLYR_GET_STM: return v.stm;
    case 0xC0000209: return static_cast<int32_t>(v.state);
    case 0xC000020A: return 0xC0000;
    case 0xC000020C:
      if (!arg) {
        printk("plyr_video_register_get_demux_speed_hdlr(): hdlr == NULL");
        return -1;
      }
      v.speed_hdlr = reinterpret_cast<int32_t (*)(uint32_t)>(arg);
      return 0;
    case 0xC000020D: v.post_proc = static_cast<uint32_t>(arg); return 0;
    case 0xC000020E: v.disp_opt = static_cast<uint32_t>(arg); return 0;
    case 0xC000020F:
      if (!arg) return -1;
      std::memcpy(reinterpret_cast<void*>(arg), v.cfg, sizeof v.cfg);
      return 0;
    case 0xC0000210: return 0;
    case 0xC0000211:
      if (!arg) return -1;
      std::memcpy(v.dec_params, reinterpret_cast<const void*>(arg), sizeof v.dec_params);
      return 0;
    case 0xC0000215: {
      if (!arg) return -1;
      const auto* w = reinterpret_cast<const int32_t*>(arg);
      v.csc_auto = static_cast<uint32_t>(w[0]);
      std::memcpy(v.csc, w + 1, sizeof v.csc);
      return 0;
    }
    case PLYR_ADD_FORMAT: return add_format(static_cast<int32_t>(arg));
    case 0xC000021B: {
      auto* rec = reinterpret_cast<uintptr_t*>(arg);
      if (!rec) return -1;
      return plyr_find_fmt_by_index(reinterpret_cast<const char16_t*>(rec[0]), FORMATS, v.fmt_ids,
                                    reinterpret_cast<const fmt_ops_t**>(rec[1]));
    }
    case PLYR_SET_IAVBUF: return set_iavbuf(reinterpret_cast<const uint32_t*>(arg));
    case PLYR_LAYER_CHANGE:
      ++v.pending_changes;
      return 0;
    case PLYR_VOUT_SUSPEND:
      suspend();
      return 0;
    case 0xC000021F:
      if (!arg) return -1;
      std::memcpy(reinterpret_cast<void*>(arg), v.name, 0x80);
      return 0;
    case 0xC0000224: {
      const auto* wh = reinterpret_cast<const uint32_t*>(arg);
      if (!wh || !wh[0] || !wh[1]) return -1;
      const uint32_t m = std::min({800u * v.src_w / wh[0], 800u * v.src_h / wh[1],
                                   100u * v.src_w / 136, 100u * v.src_h / 136});
      return static_cast<int32_t>(m);
    }
    case 0xC0000225:
      v.mirror[0] = static_cast<uint8_t>(1 - (arg >> 5 & 1) + (arg >> 4 & 1));
      v.mirror[1] = static_cast<uint8_t>(1 - (arg >> 1 & 1) + (arg & 1));
      return 0;
    case 0xC0000229: v.slow_core = static_cast<uint8_t>(arg); return 0;
    case 0xC000022A: return -1;  // this build has no extension tracks to forward to
    default: return -1;
  }
}

// ---- the open and the outputs ----

namespace {

constexpr uint32_t VBITS_PER_MS = 1875;

// The buffer objects, sized from the free memory; false (nothing kept) when they cannot be had.
bool make_buffers() {
  const auto free_bytes =
      static_cast<uint32_t>(std::max<int32_t>(0, mw_mpl_chk(mw_get_mpl_id(8))));
  const int32_t delay = fifo_delay_ms(v.max_bytes, free_bytes, v.resv, v.extra);
  if (delay <= 0) return false;
  printk("player FIFO delay %d ms", static_cast<int>(delay));
  v.vsize = static_cast<uint32_t>(delay) * VBITS_PER_MS / 0x2000 * 0x2000;
  v.vsize90 = v.vsize / 10 * 9;
  v.adesc = (static_cast<uint32_t>(delay) * 768 / 1000 + 15) / 16 * 16;
  v.asize = v.adesc * 256;
  const uint32_t vo = iavobj_create(v.vsize, DESC_COUNT);
  const uint32_t ao = iavobj_create(v.asize, v.adesc);
  if (static_cast<int32_t>(vo) <= 0 || static_cast<int32_t>(ao) <= 0) {
    if (static_cast<int32_t>(vo) > 0) iavobj_delete(vo);
    if (static_cast<int32_t>(ao) > 0) iavobj_delete(ao);
    return false;
  }
  v.vobj = vo;
  v.aobj = ao;
  return true;
}

}  // namespace

void delete_buffers() {
  if (v.vobj) iavobj_delete(v.vobj);
  if (v.aobj) iavobj_delete(v.aobj);
  v.vobj = v.aobj = 0;
}

// The picture window and colour of one output for the current movie.
void setup_output(uint32_t ch, uint8_t full_range) {
  d1_vout_t o{};
  if (AMP_display_cmd(D1_GET_VOUT_CONFIG, ch, reinterpret_cast<uintptr_t>(&o)) < 0) return;
  vout_t& out = v.out[ch];
  plyr_win_t w{};
  w.keep_size = o.device;
  const fmt_movie_info_t& m = v.media->movie;
  w.src_ar = static_cast<uint8_t>(m.aspect_x * 3 == m.aspect_y * 4 && m.aspect_x ? 1 : 0xFF);
  w.src_ar_x = static_cast<uint16_t>(m.width);
  w.src_ar_y = static_cast<uint16_t>(m.height);
  w.dst_ar = o.device == D1_DEV_HDMI ? PLYR_AR_16_9 : PLYR_AR_4_3;
  w.in_w = o.width;
  w.in_h = o.height;
  bool tweak = false;
  if (m.width == 720 && m.height == 480 && o.width == 720 && o.height != 480) {
    printk("NTSC to PAL, scaler tweak");
    tweak = true;
    w.in_w = static_cast<uint16_t>(o.width / 1.2);
    w.in_h = static_cast<uint16_t>(o.height / 1.2);
  }
  plyr_fit_window(&w, 0, 0, v.slow_core, &out.zoom);
  if (tweak) {
    w.off_x = static_cast<uint16_t>((o.width - w.out_w) / 2);
    w.off_y = static_cast<uint16_t>((o.height - w.out_h) / 2);
  }
  out.win = w;
  out.active = 1;
  AMP_display_cmd(D1_RESTORE_FORMAT, ch, 0);
  const d1_video_window_t vw{w.out_w, w.out_h, w.off_x, w.off_y};
  AMP_display_cmd(D1_SET_VIDEO_WINDOW, ch, reinterpret_cast<uintptr_t>(&vw));
  // A computer-range output showing a video-range source is stretched; a TV showing a full-range
  // source is squeezed.
  static constexpr int32_t IDENTITY[12] = {1024, 0, 0, 0, 1024, 0, 0, 0, 1024, 0, 128, 128};
  static constexpr int32_t TO_PC[12] = {1192, 0, 0, 0, 1024, 0, 0, 0, 1024, -19, 128, 128};
  static constexpr int32_t TO_TV[12] = {880, 0, 0, 0, 1024, 0, 0, 0, 1024, 16, 128, 128};
  const int32_t* csc = IDENTITY;
  if (!v.csc_auto) {
    csc = v.csc;
  } else if (o.device == D1_DEV_LCD && !full_range) {
    printk(
        "plyr video: Vout is PC domain, src is TV domain, transit to PC domain using { { 1192, "
        "0, 0, 0, 1024, 0, 0, 0, 1024 }, -19, 128, 128}");
    csc = TO_PC;
  } else if (o.device != D1_DEV_LCD && full_range) {
    printk(
        "plyr video: Vout is TV domain, src is PC domain, transit to PC domain using { {  880, "
        "0, 0, 0, 1024, 0, 0, 0, 1024 },  16, 128, 128}");
    csc = TO_TV;
  }
  plyr_set_vout_csc(csc);
}

namespace {

// The sound's decode request from the movie's track: the codec of its format tag, its rate and
// channels. A track the audio tasks cannot decode is left out of the feeding (the movie plays
// silent) rather than filling a buffer nobody empties.
void setup_audio(const fmt_movie_info_t& m) {
  aud_dec_request_t& r = v.areq;
  r = aud_dec_request_t{};
  v.has_audio = 0;
  r.rate = m.audio_type && m.sample_rate ? m.sample_rate : 48000;
  if (!m.audio_type) return;
  switch (m.audio_type) {
    case 0x11:
      r.format = 0x60;
      r.adpcm_samples = m.audio_samples_per_frame;
      break;
    case 1: r.format = 0x00; break;  // the track's samples in file order, little-endian
    case 0x2000: r.format = 0x50; break;
    default: r.format = 0x20; break;
  }
  r.object = static_cast<uint8_t>(v.aobj);
  r.user = 0;
  r.channels = static_cast<uint8_t>(m.channels ? m.channels : 2);
  r.out_channels = 2;
  const uint8_t* d = v.dec_params;
  r.out_mode = 0;
  if (r.format == 0x50) {
    r.ac3 = aud_ac3_opts_t{d[0], d[1], d[2], d[3], d[4], d[5],
                           static_cast<uint16_t>(d[6] | d[7] << 8),
                           static_cast<uint16_t>(d[8] | d[9] << 8),
                           2, 0, 0, 0x7FFFFFFF, d[24]};
    std::memcpy(&r.ac3.boost, d + 12, 4);
    std::memcpy(&r.ac3.cut, d + 16, 4);
    std::memcpy(&r.ac3.pcm_scale, d + 20, 4);
  }
  if (!aud_dec_format_supported(r.format)) return;
  v.has_audio = 1;
  // The demuxer writes the sound in the decoder's units from the first feed on.
  iavobj_set_bits_unit(1, aud_dec_bits_unit(r.format, 0));
  iavobj_set_obj_mode(IAV_OBJ_AUDIO_DEC, v.aobj);
}

}  // namespace

// Steps 3 to 7 of the open without the demux open: media parameters, frame-rate matching,
// outputs, decode set-ups. False when the movie cannot be decoded.
bool setup_decode() {
  const fmt_movie_info_t& m = v.media->movie;
  v.time_scale = m.time_scale;
  v.frame_dur = m.frame_tick;
  if (!v.time_scale || !v.frame_dur) return false;
  if (iav_get_decode_state() == DEC_IDLE_STATE || v.src_w != m.width || v.src_h != m.height) {
    v.src_w = static_cast<uint16_t>(m.width);
    v.src_h = static_cast<uint16_t>(m.height);
    v.cx = static_cast<int32_t>(m.width / 2);
    v.cy = static_cast<int32_t>(m.height / 2);
    v.zoom_pct = 100;
  }
  d1_vout_t o{};
  AMP_display_cmd(D1_GET_VOUT_CONFIG, 0, reinterpret_cast<uintptr_t>(&o));
  const rate_match_t r = match_frame_rate(v.time_scale, v.frame_dur, o.frame_rate, o.scan == 1);
  v.audio_mode = r.mode;
  v.audio_period = r.period;
  iavobj_flush(v.vobj);
  iavobj_flush(v.aobj);
  setup_audio(m);
  for (uint32_t ch = 0; ch < 2; ++ch) {
    v.out[ch].active = 0;
    if (AMP_display_cmd(D1_CHECK_VOUT_STATE, ch, 0x10) > 0) setup_output(ch, 0);
  }
  iav_h264_decode_setup_rec su{};
  su.bits_obj_a = v.vobj;
  su.selector = 1;
  if (dsp_h264_decode_setup(&su) < 0) return false;
  const iav_h264_decode_cfg_rec cfg{0, 1, 0, 0};
  dsp_h264_decode_cfg(&cfg);
  if (v.rescaled) rescale_outputs();
  return true;
}

// The movie a name plays first: the name itself, or a playlist's first item.
bool first_item(const char16_t* name, char16_t* out) {
  if (fmt_get_media_type_by_ext(name) != 0x11) {
    std::memcpy(out, name, FMT_NAME_UNITS * sizeof(char16_t));
    return true;
  }
  if (AMP_playlist_cmd(MW_PLIST_OPEN, reinterpret_cast<uintptr_t>(name), 0) < 0) return false;
  // The playlist writes a path of up to its own length, longer than a media name.
  uint32_t mark = 0;
  char16_t path[TPLIST_PATH] = {};
  const uintptr_t rec[3] = {reinterpret_cast<uintptr_t>(path), TPLIST_PATH,
                            reinterpret_cast<uintptr_t>(&mark)};
  const bool got = AMP_playlist_cmd(MW_PLIST_GET_FIRST_MARK, reinterpret_cast<uintptr_t>(rec), 0) >= 0;
  AMP_playlist_cmd(MW_PLIST_CLOSE, 1, 0);
  std::memcpy(out, path, FMT_NAME_UNITS * sizeof(char16_t));
  out[FMT_NAME_UNITS - 1] = 0;
  return got && out[0];
}

int32_t open_movie(uint32_t block) {
  if (!block) return -1;
  const auto* p = dram_at<const uint32_t>(block);
  uint32_t name_block = p[0];
  const auto sid = static_cast<int32_t>(p[4]);
  mw_plyr_mpl_free(block);
  auto fail = [&](const char* why) {
    if (why) printk("%s", why);
    mw_plyr_mpl_free(name_block);
    v.opening = 0;
    v.result = -1;
    mw_post_event(PLYR_EV_ERROR);
    return -1;
  };
  if (v.state == ST_IDLE) {
    dly_tsk(100);
    mw_plyr_mpl_free(name_block);
    return 0;
  }
  if (!name_block) return fail(nullptr);
  v.opening = 1;
  if (v.state == ST_STOPPED) {
    plyr_stop_decode_wait_idle();
    if (!make_buffers()) return fail("PLYR_VIDEO: cannot make the buffer objects");
  }
  std::memcpy(v.name, dram_at<const char16_t>(name_block), sizeof v.name);
  v.name[FMT_NAME_UNITS - 1] = 0;
  v.stream_id = sid;
  if (v.media) fmt_delete_movie_context(v.media);
  // A playlist is decoded with the set-up of its first item's movie.
  char16_t first[FMT_NAME_UNITS] = {};
  if (!first_item(v.name, first)) return fail("PLYR_VIDEO: the playlist has no movie");
  v.media = fmt_create_movie_context_by_id(first, sid, sid);
  if (!v.media || !v.media->head.info_present)
    return fail("plyr_video_demux_handler: Can not get registered format");
  v.mb_count = v.mb_reported = 0;
  // A forced stop ended the movie before: this one may be stopped on its own errors again.
  v.forced = 0;
  if (!setup_decode()) return fail("PLYR_VIDEO: the movie cannot be decoded");
  count_request();
  demux_request(DMX_OPEN, name_block);
  mw_plyr_mpl_free(name_block);
  name_block = 0;  // given back: a failure below must not give it back twice
  v.opening = 0;
  if (!v.h) return fail(nullptr);
  v.pos = first_time();
  v.state = ST_READY;
  v.result = 0;
  return 0;
}

}  // namespace plyr_video

using plyr_video::desc_dmgr;
using plyr_video::desc_func;
using plyr_video::desc_get;
using plyr_video::desc_init;
using plyr_video::desc_reserved;
using plyr_video::desc_set;
using plyr_video::desc_stm;
using plyr_video::desc_zero;

const PLYR_PIPE_DESC plyr_video_pipe_desc{desc_init, desc_zero,     desc_zero, desc_set, desc_get,
                                          desc_func, desc_reserved, desc_stm,  desc_dmgr};
