// The video pipe's demux side, run in the demux manager's task under the demux lock: one
// timeline over a movie's segment files, the feeding of the decode buffers on the DSP's
// notifications, the end of stream and the crossing from one segment file to the next, the
// unwrapping of the DSP's presentation stamps and the decoder error limits.
#include <cstring>

#include "arch/dram.h"
#include "dsp/dsp_cmd_dec.h"
#include "dsp/iav_api.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "mw/dmf.h"
#include "mw/format.h"
#include "mw/isodemux.h"
#include "mw/mw.h"
#include "mw/player.h"
#include "mw/tplist.h"
#include "plyr_video_priv.h"
#include "printk.h"
#include "system.h"

namespace plyr_video {

namespace {

demux_shared_t sh;
FW_BSS(sh);

instance_t& V() { return inst(); }

constexpr uint32_t DMF_VIDEO = 2;
constexpr uint32_t PTS_VALUE = 0x1FFFFFFF;
constexpr uint64_t EPOCH = 0x20000000;

// The time of the last frame of a segment's context (the segment's length).
uint64_t length_of(fmt_media_context_t* c) {
  uint64_t t = 0;
  const uint32_t n = c->movie.video_frames;
  fmt_frame_conv_t a{c, n ? n - 1 : 0, &t};
  AMP_format_cmd(FMT_FRAME_TO_TIME, 0, reinterpret_cast<uintptr_t>(&a));
  return n ? t : 0;
}

void close_segment() {
  instance_t& v = V();
  if (!v.h) return;
  if (v.ops && v.h->instance) v.ops->close(v.h);
  AMP_format_cmd(FMT_GIVE_HANDLE, 0, reinterpret_cast<uintptr_t>(v.h));
  v.h = nullptr;
}

// Sound nobody decodes is not fed: its descriptors would never be given back, so the forward
// feed, which keeps the two tracks in file order, would stop with the video behind it, and the
// end of the stream would wait for a descriptor for the sound's end.
void skip_audio_if_asked() {
  instance_t& v = V();
  if (!v.h || !v.seg[v.cur - 1].ctx) return;
  fmt_movie_info_t& m = v.seg[v.cur - 1].ctx->movie;
  if (v.audio_skipped) {
    m.audio_obj = nullptr;
    m.audio_last_pts = MAX_TIMESTAMP;
  } else {
    m.audio_obj = const_cast<iavobj_t*>(&iavobj_hdr_get()->obj[v.aobj - 1]);
  }
}

bool open_segment(uint32_t n) {
  instance_t& v = V();
  segment_t& s = v.seg[n - 1];
  fmt_movie_info_t& m = s.ctx->movie;
  m.video_obj = const_cast<iavobj_t*>(&iavobj_hdr_get()->obj[v.vobj - 1]);
  m.audio_obj = const_cast<iavobj_t*>(&iavobj_hdr_get()->obj[v.aobj - 1]);
  m.play_mode = 0;
  m.start_offset = static_cast<int64_t>(s.start);
  // A context read to its end before is read again from its start.
  m.video_last_pts = m.audio_last_pts = 0;
  m.video_block_frames = m.audio_consumed = 0;
  fmt_handle_t* h = nullptr;
  if (AMP_format_cmd(FMT_TAKE_HANDLE, 0, reinterpret_cast<uintptr_t>(&h)) < 0 || !h) return false;
  h->type = FMT_CTX_MOVIE;
  h->ctx = s.ctx;
  h->instance = nullptr;
  v.h = h;
  v.cur = n;
  if (!v.ops || v.ops->open(h) < 0) {
    printk("plyr_video_demux_open_segment cannot open fmt");
    return false;
  }
  if (!s.ctx->head.info_present) v.ops->process(h, FMT_OP_INFO, 0, 0);
  skip_audio_if_asked();
  v.eos = 0;
  return true;
}

// The segment holding a time: the last whose start is not later than the time plus 100.
uint32_t segment_for(uint64_t t) {
  instance_t& v = V();
  uint32_t n = 1;
  for (uint32_t i = 2; i <= v.nsegs; ++i)
    if (v.seg[i - 1].start <= t + 100) n = i;
  return n;
}

bool select_segment(uint64_t t) {
  instance_t& v = V();
  const uint32_t n = segment_for(t);
  if (n == v.cur) return false;
  close_segment();
  open_segment(n);
  return true;
}

void release_segments() {
  instance_t& v = V();
  close_segment();
  // The first context is the controller's media context, which it deletes itself.
  for (uint32_t i = 1; i < v.nsegs; ++i)
    if (v.seg[i].ctx) fmt_delete_movie_context(v.seg[i].ctx);
  std::memset(v.seg, 0, sizeof v.seg);
  v.nsegs = v.cur = 0;
}

void force_stop() { plyr_stmgr_snd_msg(CMD_FORCE_STOP, static_cast<uint32_t>(V().player), 0); }

// A playlist's items are its marks, each naming its movie; the walk moves the playlist's current
// mark, and the playlist is closed again when the last item is reached.
constexpr uint32_t MEDIA_PLAYLIST = 0x11;

struct items_t {
  uint32_t count = 1;
  bool plist = false;
  bool next(char16_t* out, uint32_t k) {
    if (!plist) return k == 0;
    // The playlist writes a path of up to its own length, longer than a media name.
    uint32_t mark = 0;
    char16_t path[TPLIST_PATH] = {};
    const uintptr_t rec[3] = {reinterpret_cast<uintptr_t>(path), TPLIST_PATH,
                              reinterpret_cast<uintptr_t>(&mark)};
    const uint32_t cmd = k == 0 ? MW_PLIST_GET_FIRST_MARK : MW_PLIST_GET_NEXT_MARK;
    const bool got = AMP_playlist_cmd(cmd, reinterpret_cast<uintptr_t>(rec), 0) >= 0 && path[0];
    std::memcpy(out, path, FMT_NAME_UNITS * sizeof(char16_t));
    out[FMT_NAME_UNITS - 1] = 0;
    if (!got || k + 1 >= count) close();
    return got;
  }
  void close() {
    if (plist) AMP_playlist_cmd(MW_PLIST_CLOSE, 1, 0);
    plist = false;
  }
};

bool open_timeline(const char16_t* name) {
  instance_t& v = V();
  release_segments();
  v.resume = resume_t{};
  // No sound decoder takes this pipe's audio until a resume with audio asks for it.
  v.audio_skipped = 1;
  items_t items;
  char16_t item[FMT_NAME_UNITS] = {};
  std::memcpy(item, name, sizeof item);
  item[FMT_NAME_UNITS - 1] = 0;
  if (fmt_get_media_type_by_ext(name) == MEDIA_PLAYLIST) {
    if (AMP_playlist_cmd(MW_PLIST_OPEN, reinterpret_cast<uintptr_t>(name), 0) < 0) return false;
    items.plist = true;
    const int32_t n = AMP_playlist_cmd(MW_PLIST_GET_MARK_AMOUNT, 0, 0);
    items.count = n > 0 ? static_cast<uint32_t>(n) : 0;
    if (!items.count || !items.next(item, 0)) {
      items.close();
      return false;
    }
  }
  const fmt_ops_t* ops = nullptr;
  if (!plyr_find_fmt_ops(item, FORMATS, v.fmt_ops, &ops)) {
    items.close();
    printk("plyr_video_demux_handler: Can not get registered format");
    return false;
  }
  v.ops = ops;
  v.items = items.count;
  uint64_t total = 0;
  for (uint32_t k = 0; k < items.count; ++k) {
    if (k > 0 && !items.next(item, k)) break;
    int32_t n = dmf_get_segment_num(DMF_VIDEO, item);
    if (n <= 0) n = 1;
    if (v.nsegs + static_cast<uint32_t>(n) > SEGMENTS) {
      items.close();
      printk("plyr_video_demux_handler: %d segments, the timeline holds %d",
             static_cast<int>(v.nsegs + static_cast<uint32_t>(n)), SEGMENTS);
      return false;
    }
    for (int32_t j = 0; j < n; ++j) {
      segment_t& s = v.seg[v.nsegs];
      if (v.nsegs == 0) {
        s.ctx = v.media;
      } else {
        char16_t part[FMT_NAME_UNITS] = {};
        if (j == 0) std::memcpy(part, item, sizeof part);
        else if (dmf_get_split_file(DMF_VIDEO, item, part, static_cast<uint32_t>(j), FMT_NAME_UNITS) < 0) {
          items.close();
          return false;
        }
        s.ctx = fmt_create_movie_context_by_id(part, v.stream_id, v.stream_id);
        if (!s.ctx || !s.ctx->head.info_present) {
          items.close();
          return false;
        }
      }
      s.kind = j == 0 && items.count > 1 ? 2 : 1;
      s.item = k;
      s.start = total;
      s.audio_end = total;
      ++v.nsegs;
      total += length_of(s.ctx);
    }
  }
  items.close();
  if (v.nsegs == 1) v.seg[0].kind = items.count > 1 ? 2 : 0;
  else if (items.count <= 1) v.seg[0].kind = 0;
  if (v.nsegs > 1) v.seg[v.nsegs - 1].kind = 3;
  return open_segment(1);
}

void check_media() {
  instance_t& v = V();
  if (!v.h || !v.seg[v.cur - 1].ctx) return force_stop();
  const fmt_media_context_t* c = v.seg[v.cur - 1].ctx;
  if (c->head.io_error || !c->head.info_present) force_stop();
}

uint64_t seg_end(uint32_t n) {
  instance_t& v = V();
  return v.seg[n - 1].start + length_of(v.seg[n - 1].ctx);
}

void send_time(uint32_t code, uint64_t t) {
  instance_t& v = V();
  const uint32_t blk = mw_plyr_mpl_hdlr(2 * sizeof(uint64_t));
  if (!blk) {
    // The end cannot be told with its time: the forced stop (no block needed) ends the playback
    // instead, so that it never waits for an end that was not reported.
    printk("DMGR: no message block for the end, force stop");
    force_stop();
    return;
  }
  const uint64_t rec[2] = {t, v.feed_mode | uint64_t{v.feed_gen} << 32};
  std::memcpy(dram_ptr(blk), rec, sizeof rec);
  plyr_stmgr_snd_msg(code, static_cast<uint32_t>(v.player), blk);
}

void check_eos() {
  instance_t& v = V();
  if (!v.h) return;
  fmt_media_context_t* c = v.seg[v.cur - 1].ctx;
  const fmt_movie_info_t& m = c->movie;
  if (m.video_last_pts != MAX_TIMESTAMP || (m.audio_type && m.audio_last_pts != MAX_TIMESTAMP) ||
      c->head.io_error)
    return;
  if (v.eos) return;
  v.eos = 1;
  if (v.dir == 0) {
    const uint64_t end = seg_end(v.cur);
    if (v.cur == v.nsegs) {
      // The end NAL lets the decoder hand out the pictures it still holds.
      v.ops->process(v.h, FMT_OP_EOS, 0, 0);
      printk("DMGR: demux eos %lld", static_cast<long long>(end));
      send_time(CMD_EOS, end);
      return;
    }
    printk("DMGR: demux cross split files -- %lld", static_cast<long long>(end));
    // The next file begins another playlist item: the controller re-synchronises the sound when
    // the display gets there.
    if (v.seg[v.cur].item != v.seg[v.cur - 1].item) {
      printk("DMGR: snd PMSG_VIDEO_PLIST_EOS to pbmgr");
      send_time(CMD_ITEM_EOS, end);
    }
    close_segment();
    open_segment(v.cur + 1);
    return;
  }
  if (v.cur == 1) {
    const uint64_t t = v.seg[0].start + 1;
    printk("DMGR: demux eos %lld", static_cast<long long>(t));
    send_time(CMD_EOS, t);
    return;
  }
  printk("DMGR: demux cross split files -- %lld", static_cast<long long>(v.seg[v.cur - 1].start));
  close_segment();
  open_segment(v.cur - 1);
  const uint64_t last = seg_end(v.cur);
  v.ops->process(v.h, FMT_OP_SEARCH_BW, static_cast<uint32_t>(last >> 32),
                 static_cast<uint32_t>(last));
  v.ops->process(v.h, FMT_OP_STEP_BACK2, v.feed_mode, 0);
}

// After a feed: the new bytes go to the DSP when it is decoding.
void publish(uint32_t before) {
  instance_t& v = V();
  const uint32_t wp = iavobj_get_bits_buf_wp(v.vobj);
  if (wp == before) return;
  const uint8_t st = iav_get_decode_state();
  if (st == DEC_H264DEC_STATE) {
    const uint32_t base = iavobj_get_bits_base(v.vobj), lim = iavobj_get_bits_limit(v.vobj);
    const iav_h264_bits_fifo_update_rec u{before, wp == base ? lim : wp - 1, sh.demuxed};
    dsp_h264_decode_bits_fifo_update_cmd(&u);
  } else if (st != DEC_IDLE_STATE) {
    printk("update bits fifo in wrong dsp state %d", static_cast<int>(st));
  }
  v.wp = wp;
}

int32_t run(uint32_t op, uint32_t count) {
  instance_t& v = V();
  if (!v.h) return -1;
  const uint32_t before = iavobj_get_bits_buf_wp(v.vobj);
  const int32_t rc = v.ops->process(v.h, op, count, 0);
  sh.demuxed = rc > 0 ? static_cast<uint32_t>(rc) : 0;
  check_eos();
  // A stream that has not started yet is told its range by the start itself.
  if (iav_get_decode_state() == DEC_H264DEC_STATE) publish(before);
  else v.wp = iavobj_get_bits_buf_wp(v.vobj);
  return rc;
}

void feed(uint32_t count) {
  instance_t& v = V();
  if (sh.acked != sh.requests || v.eos != 0 || !v.h) return;
  if (v.seg[v.cur - 1].ctx->head.io_error) return;
  switch (v.state) {
    case ST_PLAYING: run(FMT_OP_FORWARD, count); break;
    case ST_PAUSED:
    case ST_ENDING:
      if (v.dir == 0)
        run(FMT_OP_FORWARD, count);
      else
        run(v.feed_mode | 0x20000, count);
      break;
    case ST_FWD_SCAN: run(v.feed_mode | 0x10000, count); break;
    case ST_BWD_SCAN: run(v.feed_mode | 0x20000, count); break;
    default: break;
  }
  // A read that failed while the pictures play (the card pulled) stops every later feed: the
  // playback ends on the error instead of waiting for pictures that never come.
  if (v.h && v.seg[v.cur - 1].ctx->head.io_error) {
    printk("DMGR: the movie cannot be read, force stop");
    force_stop();
  }
}

void dec_error(uint32_t event) {
  instance_t& v = V();
  if (event == 0x1C || event == 1) {
    if (v.mb_reported) return;
    ++v.mb_count;
    const uint32_t total = iav_get_decode_error_count();
    const char* what = event == 0x1C ? "MB" : "NO_4BYTEHEADER";
    if (total <= v.mb_total_limit && v.mb_count <= v.mb_limit) {
      printk("DMGR: Detected %s error from ucode, count %d, total errors %d", what,
             static_cast<int>(v.mb_count), static_cast<int>(total));
      return;
    }
    printk("DMGR: Detected %s error from ucode, send DSP_RUN_TIME_ERROR msg", what);
    v.mb_reported = 1;
    force_stop();
    return;
  }
  printk("DMGR: Detected run time error status 0x%x from ucode, send DSP_RUN_TIME_ERROR msg",
         event);
  force_stop();
}

uint64_t block_time(uint32_t blk) {
  uint64_t t = 0;
  if (blk) {
    std::memcpy(&t, dram_ptr(blk), sizeof t);
    mw_plyr_mpl_free(blk);
  }
  return t;
}

}  // namespace

demux_shared_t& shared() { return sh; }

uint64_t to_90k(uint64_t t) {
  const uint32_t ts = V().time_scale;
  return ts ? t * 90000 / ts : 0;
}
uint64_t from_90k(uint64_t pts) { return pts * V().time_scale / 90000; }

void count_request() {
  plyr_wait_flag(PLYR_FLG_DEMUX);
  ++sh.requests;
  plyr_set_flag(PLYR_FLG_DEMUX);
  dly_tsk(17);
}

void demux_request(uint32_t code, uint32_t param) {
  clr_flg(plyr_flag_id(), ~static_cast<FLGPTN>(PLYR_FLG_DEMUX_DONE));
  plyr_dmgr_snd_msg(code, static_cast<uint32_t>(V().player), param);
  plyr_wait_flag(PLYR_FLG_DEMUX_DONE);
}

uint64_t current_pts(bool update) {
  instance_t& v = V();
  if (v.state == ST_IDLE || v.state == ST_READY) return 0xFFFFFFFFu;
  const int32_t raw = iav_get_latest_pts();
  if (raw == -1) return 0xFFFFFFFFu;
  const auto p = static_cast<uint32_t>(raw);
  const uint32_t epoch = p >> 29 & 3;
  if (epoch != sh.epoch && update) {
    if (v.dir == 0) {
      sh.base += EPOCH;
      sh.epoch = (sh.epoch + 1) & 3;
    } else {
      sh.base -= EPOCH;
      sh.epoch = (sh.epoch + 3) & 3;
    }
  }
  return from_90k(sh.base + (p & PTS_VALUE));
}

uint64_t first_time() {
  instance_t& v = V();
  return v.nsegs ? v.seg[0].start : 0;
}

uint64_t end_time() {
  instance_t& v = V();
  return v.cur ? seg_end(v.cur) : 0;
}

uint64_t timeline_end() {
  instance_t& v = V();
  return v.nsegs ? seg_end(v.nsegs) : 0;
}

int32_t item_start(uint32_t n, uint64_t* out) {
  instance_t& v = V();
  if (n >= v.items) {
    *out = ~uint64_t{0};
    return -1;
  }
  // The first segment of the item (the last segment's kind no longer tells it).
  for (uint32_t i = 0; i < v.nsegs; ++i) {
    if (v.seg[i].item == n) {
      *out = v.seg[i].start;
      return 0;
    }
  }
  *out = ~uint64_t{0};
  return -1;
}

int32_t item_name(uint32_t n, char16_t* out) {
  instance_t& v = V();
  out[0] = 0;
  if (n >= v.items) return -1;
  for (uint32_t i = 0; i < v.nsegs; ++i) {
    if (v.seg[i].item != n || !v.seg[i].ctx) continue;
    std::memcpy(out, v.seg[i].ctx->head.name, sizeof v.seg[i].ctx->head.name);
    out[FMT_NAME_UNITS - 1] = 0;
    return 0;
  }
  return -1;
}

int32_t demux_init() {
  std::memset(&sh, 0, sizeof sh);
  instance_t& v = V();
  const T_CMTX cmtx{0, 0};
  const ER_ID m = acre_mtx(&cmtx);
  if (m <= 0) {
    printk("plyr_video_demux_init: can't create mutex");
    return -1;
  }
  v.demux_mutex = static_cast<int16_t>(m);
  v.mb_total_limit = 100;
  v.mb_limit = 10;
  printk("DeMux manager ready");
  plyr_set_flag(PLYR_FLG_DEMUX);
  return 0;
}

int32_t demux_handler(uint32_t code, uint32_t param) {
  instance_t& v = V();
  plyr_wait_flag(PLYR_FLG_DEMUX);
  // Every request of the controller is answered; notifications are not.
  const bool done = (code >> 8) == 0xC00008u && code != DMX_AUDIO_ERROR;
  switch (code) {
    case DMX_CLOSE:
      v.eos = 2;
      release_segments();
      break;
    case DMX_FEED: run(FMT_OP_FORWARD, param); check_media(); break;
    case DMX_FEED_FWD: run(v.feed_mode | 0x10000, param); check_media(); break;
    case DMX_FEED_BWD: run(v.feed_mode | 0x20000, param); check_media(); break;
    case DMX_RESUME:
    case DMX_RESUME_AUDIO: {
      v.eos = 0;
      const uint64_t t = block_time(param);
      // The sound fed before is thrown away: it is fed again from the resume point, or not at all.
      if (v.aobj) iavobj_flush(v.aobj);
      v.audio_skipped = code == DMX_RESUME;
      select_segment(t);
      skip_audio_if_asked();
      // The demuxer knows its own file's time only, not the timeline's.
      if (v.h && code == DMX_RESUME_AUDIO) {
        const uint64_t start = v.seg[v.cur - 1].start, local = t > start ? t - start : 0;
        v.ops->process(v.h, FMT_OP_RESUME_AUDIO, static_cast<uint32_t>(local >> 32),
                       static_cast<uint32_t>(local));
      }
      break;
    }
    case DMX_AUDIO_ERROR:
      // Every player hears of an audio error: without a movie open it is another player's sound.
      if (!v.h) break;
      printk("DMGR: Detected run time error from audio...");
      plyr_stmgr_snd_msg(CMD_FORCE_STOP_AUDIO, static_cast<uint32_t>(v.player), 0);
      break;
    case DMX_SYNC: sh.acked = sh.requests; break;
    case DMX_OPEN: {
      char16_t name[FMT_NAME_UNITS];
      std::memcpy(name, dram_at<const char16_t>(param), sizeof name);
      // A timeline that cannot be opened leaves no segment: the controller's open fails on it.
      if (!open_timeline(name)) release_segments();
      break;
    }
    case DMX_FEED_MODE: v.feed_mode = param; break;
    case DMX_SEEK_FWD:
    case DMX_SEEK_BWD: {
      const uint64_t t = block_time(param);
      v.eos = 0;
      v.resume = resume_t{};
      ++v.feed_gen;
      // Scans carry no sound, and normal play asks for it again with its resume.
      v.audio_skipped = 1;
      // The demuxer starts over on its file, so that a track it ran to the end is read again.
      if (!select_segment(t) && v.cur) {
        const uint32_t n = v.cur;
        close_segment();
        open_segment(n);
      }
      if (v.h) {
        const uint64_t local = t - v.seg[v.cur - 1].start;
        const bool fwd = code == DMX_SEEK_FWD;
        v.ops->process(v.h, fwd ? FMT_OP_SEARCH_FW : FMT_OP_SEARCH_BW,
                       static_cast<uint32_t>(local >> 32), static_cast<uint32_t>(local));
        skip_audio_if_asked();
        v.wp = iavobj_get_bits_buf_wp(v.vobj);
        // Forward the feeding starts at the key picture of the target's group, or the pictures
        // fed first lack their reference.
        if (fwd) v.ops->process(v.h, FMT_OP_STEP_BACK, v.feed_mode, 0);
        // Decoding starts at the key picture before the target: its time is the stream's first.
        const fmt_movie_info_t& m = v.seg[v.cur - 1].ctx->movie;
        sh.seek_time = v.seg[v.cur - 1].start + uint64_t{m.video_block_frames} * m.frame_tick;
        // Backward each group is decoded from its key picture: the walk starts there, as it does
        // on entering a segment from its end, or the pictures it feeds first lack their reference.
        if (!fwd) v.ops->process(v.h, FMT_OP_STEP_BACK2, v.feed_mode, 0);
      }
      check_media();
      break;
    }
    case DSP_FRAMES_READY: feed(param == 0xFFFF ? 4 : param); break;
    case DSP_RUNOUT:
      // A scan shows key pictures only: the last may lie further from the stream's end than the
      // end window reaches. The decoder that ran out of the whole stream ends the scan instead.
      if (v.eos == 1 && param == 0 && v.state == ST_ENDING &&
          (v.saved == ST_FWD_SCAN || v.saved == ST_BWD_SCAN))
        send_time(CMD_EOS, 0);
      else
        feed(4);
      break;
    case DSP_END_WINDOW: send_time(CMD_EOS, 0); break;
    case DSP_ITEM_WINDOW: send_time(CMD_ITEM_EOS, 0); break;
    case DSP_DEC_ERROR: dec_error(param); break;
    default: break;
  }
  plyr_set_flag(PLYR_FLG_DEMUX);
  if (done) plyr_set_flag(PLYR_FLG_DEMUX_DONE);
  return 0;
}

}  // namespace plyr_video
