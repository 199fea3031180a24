// The movie recording's arithmetic and checks: the movie timing the container muxer is given,
// the free space a recording needs before it starts or resumes, the frames a pre-recording keeps,
// and the copy of the preview picture that becomes the movie's thumbnail.
#include <algorithm>
#include <cstring>

#include "../rec_priv.h"
#include "arch/dram.h"
#include "audio/aud_fw.h"
#include "audio/aud_rec.h"
#include "bootparam.h"
#include "dsp/iav_api.h"
#include "dsp/iav_boot.h"
#include "mw/ext.h"
#include "mw/format.h"
#include "mw/monitor.h"
#include "mw/mw_util.h"
#include "mw/rec_av.h"
#include "mw/stream.h"
#include "printk.h"
#include "system.h"

namespace {

constexpr uint32_t SYS_ROOT_DRIVE = 0xB0000084;
constexpr uint32_t SYS_FREE_KB = 0xB0000075;
constexpr TMO LOCK_MS = 1000;
constexpr uint32_t EV_NO_SPACE = 0x40060003;

}  // namespace

rec_movie_timing_t rec_movie_timing(uint32_t code, uint16_t height, uint8_t scan, bool sensor,
                                    uint16_t trick_a, uint16_t trick_b) {
  rec_movie_timing_t t{};
  t.time_scale = REC_TIME_SCALE;
  if (code == 0x78) {
    t.duration = 3000;
    t.time_scale = 2 * REC_TIME_SCALE;
  } else if (code <= 1) {
    t.duration = 6006;
  } else if (code <= 3) {
    t.duration = 3003;
  } else {
    t.duration = REC_TIME_SCALE / code;
    if (sensor && scan == 2) t.duration *= 2;
  }
  if (trick_a && trick_b)
    t.time_scale = static_cast<uint32_t>(uint64_t{t.time_scale} * trick_a / (trick_a + trick_b));
  t.height = height == 1088 ? 1080 : height;
  t.tick = double(t.duration) * 90000.0 / t.time_scale;
  t.trick_duration = trick_a ? static_cast<uint32_t>(uint64_t{t.duration} * trick_b / trick_a) : 0;
  return t;
}

int32_t rec_get_free_space() {
  const int32_t drive = AMP_system_cmd(SYS_ROOT_DRIVE, 0, 0);
  if (drive < 0) return 0;
  return AMP_system_cmd(SYS_FREE_KB, static_cast<uintptr_t>(u'A' + drive), 0);
}

int32_t rec_check_movie_space(uint8_t audio_mode, av_private_context* c) {
  if (!c) return 0;
  const av_movie_cfg_t& mv = c->movie_cfg[0];
  if (audio_mode == 2 && mv.stream[0] < 5) {
    printk("Starting audio before video is not allowed in current format type");
    return 0;
  }
  MW_REC_FW_STATE& fw = rec::fw_mut();
  uint8_t enough = 1;
  int32_t free_kb = 0;
  {
    const rec::FlagLock lock(REC_LOCK_ENC_PARAM, LOCK_MS);
    if (mmgr_stream_is_file(static_cast<int32_t>(mv.stream[0]))) {
      free_kb = rec_get_free_space();
      const uint32_t query[10] = {c->video_cfg[0].average_bitrate,
                                  mv.time_scale,
                                  mv.frame_duration,
                                  c->video_cfg[0].mode,
                                  0,
                                  0,
                                  0,
                                  mv.split_size,
                                  0,
                                  static_cast<uint32_t>(free_kb)};
      {
        const rec::FlagLock cfg(REC_LOCK_VIDEO_CFG, LOCK_MS);
        const int32_t need =
            AMP_format_cmd(FMT_FN_NEED_SPACE, mv.format, reinterpret_cast<uintptr_t>(query));
        fw.required_kb = static_cast<uint32_t>(need < 0 ? 0 : need);
      }
      enough = free_kb > static_cast<int32_t>(fw.required_kb) ? 1 : 0;
    }
  }
  if (!enough)
    printk("RECORDER: Storage freespace = %dKB, min required space = %dKB", free_kb,
           static_cast<int32_t>(fw.required_kb));
  fw.space_ok = enough;
  return enough;
}

int32_t rec_prerecord_frames(uint32_t threshold, uint32_t bitrate, uint32_t time_scale,
                             uint32_t duration) {
  // Below this rate a second holds less than a byte per millisecond: the count would divide by 0.
  if (bitrate < REC_MIN_BITRATE || duration == 0) {
    rec::fail("mw/recorder/avrecorder/av_movie.cpp", __LINE__);
    return -1;
  }
  const uint32_t per_second = bitrate / 8;
  const uint32_t spare = threshold > per_second ? threshold - per_second : 0;
  // spare / (bytes per ms) is the span in ms: ticks per second x ms / ticks per frame counts
  // thousandths of frames.
  const uint64_t vno = uint64_t{time_scale} * spare / (bitrate / 8000) / duration / 1000;
  return static_cast<int32_t>(std::min<uint64_t>(vno, 0x7FFFFFFF));
}

int32_t rec_preview_copy(const uint32_t info[3], uint8_t* buf, uint32_t buf_size,
                         uint32_t* size_word) {
  if (!info || !buf || info[1] < info[0]) return -1;
  // The preview information may describe a larger picture than the buffer was taken for: the
  // copy never runs past the buffer.
  const uint64_t span = (uint64_t{info[1]} - info[0]) * 2;
  const auto n = static_cast<uint32_t>(std::min<uint64_t>(span, buf_size));
  // Before the DSP reported its first preview picture the address is no memory at all.
  if (info[0] < DRAM_PHYS_BASE || uint64_t{info[0]} - DRAM_PHYS_BASE + n > DRAM_SIZE) return -1;
  const void* from = dram_ptr(info[0]);
  if (!from) return -1;
  std::memcpy(buf, from, n);
  if (size_word) *size_word = n;
  return static_cast<int32_t>(n);
}

int32_t rec_resume_space_check(uint32_t bitrate) {
  const int32_t reserve = static_cast<int32_t>((bitrate >> 13) * 3 + 1000);
  const int32_t free_kb = rec_get_free_space();
  if (free_kb >= reserve) return 0;
  printk("rec_resume_movie_recorder reserve size %d freespace %d", reserve, free_kb);
  mw_post_event(EV_NO_SPACE);
  return -1;
}

namespace {

struct AudioKind {
  uint16_t type;
  uint32_t tag;
  uint16_t samples;
  uint8_t half_rate, mono;
};
constexpr AudioKind AUDIO_KINDS[] = {
    {0x00, 1, 0x400, 0, 0},    {0x70, 1, 0xF0, 0, 0},     {0x20, 0xFF, 0x400, 0, 0},
    {0x21, 0xFF, 0x400, 1, 0}, {0x22, 0xFF, 0x400, 1, 1}, {0x50, 0x2000, 0x600, 0, 0},
    {0x60, 0x11, 0x7F9, 0, 0},
};

}  // namespace

rec_audio_track_t rec_audio_track(const av_audio_cfg_t& a) {
  AudioKind k{a.enc_type, 0xFF, 0x400, 0, 0};
  for (const AudioKind& e : AUDIO_KINDS)
    if (e.type == a.enc_type) k = e;
  rec_audio_track_t t{};
  t.tag = k.tag;
  t.samples = k.samples;
  t.rate = k.half_rate ? a.sample_rate[0] / 2 : a.sample_rate[0];
  t.channels = k.mono ? 1 : a.channels[0];
  t.bit_rate = a.bit_rate;
  return t;
}

// ---- set-up, start and stop of a movie ----
// The movie's contexts take the video object's frames and, unless the movie records video only
// (audio mode 1), the audio object's frames of the microphone's encoder beside them. With the
// sound started before the video (audio mode 2) the movie is its sound alone: the video object
// made for the set-up is given back before the contexts open and the video encoder never starts.

namespace {

constexpr uint32_t PF_VIDEO_RECORD = 0x10;
constexpr uint32_t IMG_SENSOR_MODE = 0xB6000850;
constexpr uint32_t IMG_YUV_MODE = 0xB6000012;
constexpr uint32_t DEFAULT_VIDEO_BITS = 8u << 20;
constexpr uint32_t DEFAULT_VIDEO_DESC = 0x4000;
// The audio object by default: 256 frames of the encoder's unit, as many descriptors.
constexpr uint32_t DEFAULT_AUDIO_UNITS = 256;
constexpr uint32_t DEFAULT_AUDIO_DESC = 256 * sizeof(bits_info_t);

struct MovieRun {
  uint32_t video;       // the video buffer object while a movie records
  uint8_t sound_only;   // audio mode 2: no video object, the sound is the movie
  uint32_t audio;       // the audio buffer object of a movie with sound, else 0
  uint8_t input_ended;  // the microphone's input told to end
  uint8_t audio_ended;  // and the encoder waited for until idle
  uint32_t streams;
  av_mux_ctx* ctx[2];
  av_mux_ctx* event[2];       // the pre-record contexts of the event clips, beside the main stream
  uint32_t prerecord_frames;  // a pre-recording's span in video frames, 0 for a movie
  uint8_t paused;             // the encoder stopped by a pause, not yet resumed
  uint8_t avsync_on;          // the A/V-sync monitor `avsync` watches this movie's sound
  uint32_t avsync;
  uint32_t track_count;  // extension tracks: a task of the track module and its buffer object
  int32_t track_task[2];
  rec_movie_track_t tracks[2];
};
MovieRun run;
FW_BSS(run);

const av_second_stream_t* entry(const av_private_context& c, uint32_t i) {
  return c.second_streams ? reinterpret_cast<const av_second_stream_t*>(c.second_streams) + i
                          : nullptr;
}
// The pre-record muxer pair's entries (kinds 0x100 and 0x101) are no second stream: each is one
// more reader of the main stream's frames.
bool event_entry(const av_second_stream_t* e) {
  return e && e->enabled && (e->w[0] & 0xFF00) == 0x100;
}
bool second_stream_on(const av_private_context& c) {
  const av_second_stream_t* e = entry(c, 0);
  return e && e->enabled && !event_entry(e);
}

void wait_pipe(const av_private_context& c, uint32_t bits) {
  FLGPTN got = 0;
  if (twai_flg(c.flag, bits, TWF_ANDW, &got, REC_WAIT_MS) != E_OK)
    printk("STM wait flag failed ErrorCode: %d %x", -50, bits);
  clr_flg(c.flag, ~bits);
}

void fill_timing(av_private_context& c, uint32_t s) {
  const iav_encode_setup_rec& v = c.video_cfg[s];
  const rec_movie_timing_t t =
      rec_movie_timing(v.vout_frame_rate, 0, v.mode, mw_rec_fw_state().source_kind > 1,
                       c.set.trick_num, c.set.trick_den);
  c.movie_cfg[s].time_scale = t.time_scale;
  // With the frame-rate adjustment the DSP keeps `keep` of every keep + drop input frames: each
  // picture lasts that much longer, or the file's clock runs ahead of its pictures' stamps.
  const uint32_t keep = c.set.frame_adjust[0], drop = c.set.frame_adjust[1];
  c.movie_cfg[s].frame_duration = keep && drop ? t.duration * (keep + drop) / keep : t.duration;
  c.movie_cfg[s].bits_obj = run.video ? static_cast<int32_t>(run.video) : -1;
}

// A movie records while it has pictures or, in audio mode 2, its sound.
bool recording() { return run.video || run.sound_only; }

uint32_t prerecord_span(const av_private_context& c);

// A movie context of stream `s`; with an event entry, a pre-record context of the main stream
// named by the entry's number, which waits with the last seconds queued until a switch onto the
// pre-record muxer pair asks for a clip.
av_mux_ctx* open_stream(av_private_context& c, uint32_t s,
                        const av_second_stream_t* event = nullptr) {
  av_mux_ctx* x = av_mux_open_movie(c.movie_cfg[s], c.number, s);
  if (!event) run.ctx[s] = x;
  if (!x) return nullptr;
  fmt_movie_info_t& m = x->media().movie;
  m.video_obj = run.video ? const_cast<iavobj_t*>(&iavobj_hdr_get()->obj[run.video - 1]) : nullptr;
  m.video_type = run.video ? 1 : 0;
  m.time_scale = c.movie_cfg[s].time_scale;
  m.frame_tick = c.movie_cfg[s].frame_duration;
  x->base.role = static_cast<uint8_t>(run.streams == 2 && !event ? s + 1 : 0);
  x->prerecord_frames = run.prerecord_frames;
  if (event) {
    x->event_prec = 1;
    x->prerecording = 1;
    x->thumb_on = 0;
    x->no_monitor = 1;  // the loop's files are the ones the monitors watch
    x->base.ctx_id = static_cast<uint8_t>(event->w[0] & 0xFF);
    // Half of what the buffer holds beyond a second: the loop's own muxing has the rest.
    x->prerecord_frames = prerecord_span(c) / 2;
  }
  // The main stream is coded at the preprocessing's encode size, the second at its preview size.
  const iav_video_preproc_rec* pre = img_get_video_preproc();
  uint16_t w = pre ? pre->sizes[s == 0 ? 4 : 8] : 0, h = pre ? pre->sizes[s == 0 ? 5 : 9] : 0;
  if (!w || !h) {
    // No image manager handed its preprocessing on: the sizes of the pipe's own live view, which
    // the DSP codes (a movie of size 0 could not be told apart from a torn one when recovered).
    const auto& pp = *reinterpret_cast<const av_preproc_t*>(c.preproc);
    w = s == 0 ? (pp.enc_w ? pp.enc_w : 1920) : c.preview_w;
    h = s == 0 ? (pp.enc_h ? pp.enc_h : 1080) : c.preview_h;
  }
  rec_audio_track_t sound{};
  if (run.audio) {
    const rec::FlagLock lock(REC_LOCK_AUDIO_CFG, REC_WAIT_MS);
    sound = rec_audio_track(*c.audio_cfg);
  }
  if (mmgr_movie_setup(x, c.video_cfg[s], w, h, run.audio ? &sound : nullptr, run.audio,
                       run.tracks, run.track_count) < 0) {
    printk("rec_setup_movie_recorder: movie context %u refused its set-up", s);
    if (mmgr_lock() == 0) {
      x->base.state = MMGR_CTX_ABORTED;
      mmgr_unlock();
    }
    if (!event) run.ctx[s] = nullptr;
    return nullptr;
  }
  if (event) x->media().movie.split_time = 0;  // a clip ends when it is asked to, not by the loop
  return x;
}

// The pre-record muxer pair of the event clips, set up by the application's muxer entries: the
// per-context requests name its contexts by the entries' numbers, so the loop's own contexts
// take numbers no request names.
void open_event_contexts(av_private_context& c) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < 3 && n < 2; ++i)
    if (event_entry(entry(c, i))) run.event[n++] = open_stream(c, 0, entry(c, i));
  if (!n || mmgr_lock() < 0) return;
  for (av_mux_ctx* x : run.ctx)
    if (x) x->base.ctx_id = static_cast<uint8_t>(x->base.ctx_id | 0x80);
  mmgr_unlock();
}

// The audio encoder set up on the movie's audio object with the audio configuration; 0, or -1
// with the encoder back to idle.
int32_t audio_encode_setup(const av_private_context& c) {
  iav_audio_encode_rec rec{};
  {
    const rec::FlagLock lock(REC_LOCK_AUDIO_CFG, REC_WAIT_MS);
    rec.format = static_cast<uint8_t>(c.audio_cfg->enc_type);
    rec.in_sample_rate = c.audio_cfg->sample_rate[0];
  }
  rec.bits_obj = run.audio;
  const int rc = dsp_audio_encode_setup(&rec);
  printk("audio_enc_info->encoder_type=%d ", rec.format);
  // The encoder and the input report ready once they took the set-up.
  if (rc < 0 || audio_encode_chksta_rdy() != 0) {
    printk("rec_setup_movie_recorder: the audio encoder refused its set-up");
    aud_reset_encode();
    aud_stop_encode();
    return -1;
  }
  run.input_ended = run.audio_ended = 0;
  // Every audio frame is a notice to the mux manager (the set-up cleared the count).
  iavobj_set_frame_thres(static_cast<int16_t>(mmgr_queue()), run.audio, 1);
  return 0;
}

// A new audio object for the movie's sound and its encoder set up; 0, or -1 with nothing kept.
int32_t setup_audio(const av_private_context& c) {
  const av_bs_size_t& bs = c.set.audio_bs;
  const uint32_t unit = aud_get_enc_bits_unit_size(static_cast<uint8_t>(c.audio_cfg->enc_type));
  run.audio = iavobj_create(bs.bits ? bs.bits : unit * DEFAULT_AUDIO_UNITS,
                            bs.desc ? bs.desc : DEFAULT_AUDIO_DESC);
  if (!run.audio || run.audio == IAVOBJ_NO_ADDR) {
    printk("rec_setup_movie_recorder: no audio buffer object");
    run.audio = 0;
    return -1;
  }
  if (audio_encode_setup(c) < 0) {
    iavobj_delete(run.audio);
    run.audio = 0;
    return -1;
  }
  return 0;
}

// The microphone's input ended: the encoder codes what it holds and ends the movie's sound with
// an end of stream the muxers see.
void end_audio_input() {
  if (!run.audio || run.input_ended) return;
  run.input_ended = 1;
  iav_aud_ain_event3();
}

// Once the input ended, the audio encoder waited for until idle and stopped; -1 when it stays
// busy.
int32_t end_audio(const char* who) {
  if (!run.audio || run.audio_ended) return 0;
  end_audio_input();
  run.audio_ended = 1;
  if (audio_encode_chksta_rdy() != 0) {
    printk("%s: audio_encode_chksta_rdy() failed!", who);
    return -1;
  }
  aud_stop_encode();
  return 0;
}

// The audio encoder ends its sound with an end marker but gives no notice of it: without
// pictures, whose end the DSP does notify, the movie's contexts hear of the end from the
// recorder, which sends the mux manager the end-of-stream notice once the encoder is idle.
void notify_sound_end() {
  constexpr uint32_t FRAMES_NOTICE = 0x50000000, END_OF_STREAM = 0xFFFF;
  if (run.sound_only) mmgr_func_impl(~0u, FRAMES_NOTICE, END_OF_STREAM, 0);
}

// ---- extension tracks ----
// Each registered track gets a task of the track module writing its frames into a buffer object
// of its own, read by the movie's contexts beside the pictures. A failure is printed and the
// movie records without the tracks not yet made.

constexpr uint32_t TRACK_BITS = 0x2000, TRACK_DESC = 0x400;

void setup_tracks(const av_private_context& c) {
  run.track_count = 0;
  if (!c.ext_tracks) return;
  for (int i = 0; i < 2; ++i) {
    const rec_gps_param_t& t = c.ext_tracks[i];
    if (!t.track_id) continue;
    const int32_t task = AMP_ext_cmd(EXT_CREATE, 0, 0);
    if (task < 0) {
      printk("ext track task creat fail");
      break;
    }
    const uint32_t obj = iavobj_create(t.bits_size ? t.bits_size : TRACK_BITS,
                                       t.desc_size ? t.desc_size : TRACK_DESC);
    if (!obj || obj == IAVOBJ_NO_ADDR) {
      printk("ext track task creat iav_id fail");
      AMP_ext_cmd(EXT_DELETE, 0, static_cast<uintptr_t>(task));
      continue;
    }
    const auto id = static_cast<uintptr_t>(task);
    const uint32_t period = std::max(t.period, EXT_MIN_INTERVAL);
    AMP_ext_cmd(EXT_SET_INTERVAL, period, id);
    // The parameter word names a row of the track module's generators, not an address.
    if (const ext_gen_fn gen = ext_generator(t.param))
      AMP_ext_cmd(EXT_SET_GEN, reinterpret_cast<uintptr_t>(gen), id);
    else printk("ext track generator %u not registered", static_cast<unsigned>(t.param));
    AMP_ext_cmd(EXT_RESET, 0, id);
    AMP_ext_cmd(EXT_ENABLE, 0, id);
    AMP_ext_cmd(EXT_SET_OBJ, obj, id);
    run.track_task[run.track_count] = task;
    run.tracks[run.track_count++] = rec_movie_track_t{t.track_id, obj, period, task};
  }
}

// The tracks write from the encoder's start on.
void start_tracks() {
  for (uint32_t i = 0; i < run.track_count; ++i) {
    AMP_ext_cmd(EXT_SET_WRITE, 0, static_cast<uintptr_t>(run.track_task[i]));
    AMP_ext_cmd(EXT_START, 0, static_cast<uintptr_t>(run.track_task[i]));
  }
}

// Paused with the pictures, a track writes no frames until the resume: its frames go on in the
// same file after the pause, which its duration does not hold. Resumed, it starts again after
// the delay the pause told it (how far it had run ahead of the pictures), which is then cleared.
void pause_tracks() {
  for (uint32_t i = 0; i < run.track_count; ++i)
    AMP_ext_cmd(EXT_PAUSE, 0, static_cast<uintptr_t>(run.track_task[i]));
}
void resume_tracks() {
  for (uint32_t i = 0; i < run.track_count; ++i) {
    const auto task = static_cast<uintptr_t>(run.track_task[i]);
    AMP_ext_cmd(EXT_SET_WRITE, 0, task);
    AMP_ext_cmd(EXT_START, 0, task);
    AMP_ext_cmd(EXT_SET_DELAY, 0, task);
  }
}

// Stopped, a track ends its frames for the muxers, which close the files once every stream ended.
void stop_tracks() {
  for (uint32_t i = 0; i < run.track_count; ++i)
    AMP_ext_cmd(EXT_STOP, 0, static_cast<uintptr_t>(run.track_task[i]));
}

// Once the contexts stopped: the tasks and their objects given back.
void drop_tracks() {
  for (uint32_t i = 0; i < run.track_count; ++i) {
    AMP_ext_cmd(EXT_STOP, 0, static_cast<uintptr_t>(run.track_task[i]));
    AMP_ext_cmd(EXT_DELETE, 0, static_cast<uintptr_t>(run.track_task[i]));
    iavobj_delete(run.tracks[i].obj);
  }
  run.track_count = 0;
}

// The A/V-sync monitor (the pipe's monitor 2) keeps a movie's sound in step with its pictures:
// told their rate and validated before the encoder starts, it takes the recording up from the
// encoder's first picture on.
void avsync_start(const av_private_context& c) {
  const uint32_t mon = c.monitor_ids[2];
  if (mon == 0xFF || mw_monitor_set_frate(mon, c.video_cfg[0].vout_frame_rate) != 0) return;
  run.avsync = mon;
  run.avsync_on = AMP_monitor_cmd(MW_MON_VALIDATE, mon, 0) == 0;
}
void avsync_stop() {
  if (!run.avsync_on) return;
  run.avsync_on = 0;
  AMP_monitor_cmd(MW_MON_INVALIDATE, run.avsync, 0);
}

// The encoder of the video object started for every stream of the movie, with the settings kept
// for it.
int32_t start_video(const av_private_context& c) {
  iav_encode_start_rec st[2] = {};
  for (uint32_t s = 0; s < 2; ++s) {
    st[s].stream = static_cast<uint8_t>(s);
    st[s].encode_duration = 0xffffffff;
    if (c.enc_param) rec_fill_encode_start(*c.enc_param, st[s]);
  }
  return dsp_start_video_encode(st, static_cast<int>(run.streams));
}

// The audio object's run-out notice to the state manager when the unsaved frames leave less than
// the reserve's time of the audio bit rate (100 ms units).
void audio_runout(const av_private_context& c) {
  if (!run.audio) return;
  const int32_t len = iavobj_get_bits_len(run.audio);
  const uint64_t reserve = uint64_t{c.audio_reserve} * c.audio_cfg->bit_rate / 80;
  iavobj_set_mem_runout(static_cast<int16_t>(rec_stmgr_queue()), run.audio, TYPE_BITS_BUF_SIZE,
                        static_cast<uint32_t>(uint64_t(len) > reserve ? len - reserve : 1));
}

void drop_audio() {
  if (!run.audio) return;
  iavobj_clear_frame_thres(run.audio);
  iavobj_clear_mem_runout(run.audio);
  iavobj_delete(run.audio);
  run.audio = 0;
}

// Every mux context stopped, then the video and audio objects given back.
void drop_video() {
  mmgr_stop_all();
  if (run.audio) {
    if (aud_get_aenc_state() != 0 || aud_get_ain_state() != 0) {
      aud_reset_encode();
      aud_stop_encode();
    }
    drop_audio();
  }
  drop_tracks();
  if (run.video) {
    iavobj_clear_frame_thres(run.video);
    iavobj_clear_mem_runout(run.video);
    iavobj_delete(run.video);
  }
  run = MovieRun{};
}

// The video frames a pre-recording keeps: what the part of the video object beyond a second of
// the bit rate holds (the run-out threshold when one was set, else the whole object).
uint32_t prerecord_span(const av_private_context& c) {
  const av_bs_size_t& bs = c.set.video_bs;
  const uint32_t bytes = bs.threshold > 0xFFFF ? bs.threshold
                         : bs.bits             ? bs.bits
                                               : DEFAULT_VIDEO_BITS;
  const av_movie_cfg_t& mv = c.movie_cfg[0];
  const int32_t vno =
      rec_prerecord_frames(bytes, c.video_cfg[0].average_bitrate, mv.time_scale, mv.frame_duration);
  printk("==> prerecording allowed vno %d, IAV threshold %d", vno, static_cast<int32_t>(bytes));
  return vno > 0 ? static_cast<uint32_t>(vno) : 0;
}

// A movie (pre = false) or a pre-recording: the same encode and mux contexts, but a
// pre-recording skips the space check (it writes nothing yet), keeps its span in the pre-record
// muxer and leaves its contexts waiting for the start the trigger posts.
int32_t setup(av_private_context* c, bool pre) {
  if (!pre && !rec_check_movie_space(c->audio_mode, c)) return -1;
  const bool sound_only = c->audio_mode == 2;
  // A pre-recording's span is counted in pictures, and its muxer starts the movie at a key frame
  // before the trigger: sound alone gives it neither.
  if (pre && sound_only) {
    printk("rec_setup_pre_recorder: no pre-recording while the sound starts before the video");
    return -1;
  }
  c->prerecord = pre ? 1 : 0;
  clr_flg(c->flag, ~PF_VIDEO_RECORD);
  c->set.pause_rec[0] = c->set.pause_rec[1] = 0;  // the recording's pauses count from here
  rec_thumb_take_buffer(c);
  const av_bs_size_t& bs = c->set.video_bs;
  run.video =
      iavobj_create(bs.bits ? bs.bits : DEFAULT_VIDEO_BITS, bs.desc ? bs.desc : DEFAULT_VIDEO_DESC);
  if (!run.video || run.video == IAVOBJ_NO_ADDR) {
    printk("rec_setup_movie_recorder: no video buffer object");
    run.video = 0;
    return -1;
  }
  // The second stream is the encoder's second picture: a movie of sound alone has none.
  run.streams = !sound_only && second_stream_on(*c) ? 2 : 1;
  int32_t rc_setup = 0;
  if (!sound_only) {
    // The pictures the DSP keeps and drops of the input's ({0, 0} keeps them all).
    const iav_adjust_frame_rate_rec fr{c->set.frame_adjust[0], c->set.frame_adjust[1]};
    dsp_adjust_frame_rate_cmd(&fr);
    const rec::FlagLock lock(REC_LOCK_VIDEO_CFG, REC_WAIT_MS);
    for (uint32_t s = 0; s < run.streams; ++s) c->video_cfg[s].bits_obj = run.video;
    c->video_cfg[1].stream = 1;
    rc_setup = iav_setup_video_encode(c->video_cfg, static_cast<int>(run.streams));
  }
  if (rc_setup >= 0 && c->audio_mode != 1 && setup_audio(*c) < 0) {
    drop_video();
    return -1;
  }
  if (sound_only) {
    iavobj_delete(run.video);
    run.video = 0;
    run.sound_only = 1;
  }
  dsp_rate_control_setup(2);
  {
    const rec::FlagLock lock(REC_LOCK_ENC_PARAM, REC_WAIT_MS);
    for (uint32_t s = 0; s < run.streams; ++s) fill_timing(*c, s);
  }
  if (rc_setup < 0) {
    printk("rec_setup_movie_recorder: the encoder refused its set-up");
    drop_video();
    return -1;
  }
  run.prerecord_frames = pre ? prerecord_span(*c) : 0;
  setup_tracks(*c);
  mmgr_idx_clear();
  for (uint32_t s = 0; s < run.streams; ++s) open_stream(*c, s);
  // The event clips keep the last seconds of pictures.
  if (!pre && !sound_only) open_event_contexts(*c);
  if (mmgr_idx_plan() < 0) printk("rec_setup_movie_recorder: the index capacity was not planned");
  if (pre) c->mux_state = run.streams == 2 ? 0 : 0x10;
  else mmgr_post(MMGR_MSG_MOVIE_START);
  if (mw_rec_fw_state().source_kind <= 1) AMP_yuv_img_cmd(IMG_YUV_MODE, 5, 0);
  else AMP_sensor_img_cmd(IMG_SENSOR_MODE, 5, 0);
  if (!pre) wait_pipe(*c, PF_VIDEO_RECORD);
  audio_runout(*c);
  if (sound_only) {
    start_tracks();
    iav_aud_flush_ain_event2();
    return 0;
  }
  const uint32_t thres = std::max<uint32_t>(bs.threshold, 3);
  iavobj_set_frame_thres(static_cast<int16_t>(mmgr_queue()), run.video, thres);
  // The run-out notice comes when the unsaved data leaves less than the reserve's time of the
  // stream's bit rate (in 100 ms units) free in the ring.
  const uint64_t len = bs.bits ? bs.bits : DEFAULT_VIDEO_BITS;
  const uint64_t reserve = uint64_t{c->video_reserve} * c->video_cfg[0].average_bitrate / 80;
  iavobj_set_mem_runout(static_cast<int16_t>(rec_stmgr_queue()), run.video, TYPE_BITS_BUF_SIZE,
                        static_cast<uint32_t>(len > reserve ? len - reserve : 1));
  if (!pre && run.audio) avsync_start(*c);
  if (start_video(*c) < 0) {
    avsync_stop();
    printk("rec_setup_movie_recorder: the encoder refused to start");
    if (mmgr_lock() == 0) {
      for (av_mux_ctx* x : run.ctx)
        if (x && x->base.in_use) x->base.state = MMGR_CTX_ABORTED;
      for (av_mux_ctx* x : run.event)
        if (x && x->base.in_use) x->base.state = MMGR_CTX_ABORTED;
      mmgr_unlock();
    }
    drop_video();
    return -1;
  }
  start_tracks();
  if (run.audio) iav_aud_flush_ain_event2();
  return 0;
}

int32_t setup_movie(av_private_context* c) { return setup(c, false); }
int32_t setup_prerecord(av_private_context* c) { return setup(c, true); }

int32_t stop_movie(const av_stop_rec* stop) {
  if (!recording()) return 0;
  avsync_stop();
  if (run.paused) {
    // The encoder stopped at the pause: the paused contexts end their files on the stop request,
    // and the stop waits for them to finish.
    if (mmgr_lock() == 0) {
      for (const av_mux_ctx* x : run.ctx)
        if (x && x->base.in_use && x->base.state == 2)
          recorder_mmgr_clr_flags(1, static_cast<uint32_t>(x->base.mark_slot));
      mmgr_unlock();
    }
    stop_tracks();
    mmgr_post(MMGR_MSG_MOVIE_STOP);
    end_audio("rec_stop_movie_recorder");
    drop_video();
    return 0;
  }
  // The sound, the tracks and the pictures end together: the muxers close the files once every
  // stream gave its end.
  stop_tracks();
  if (stop->request != 2) end_audio_input();
  const iav_encode_stop_rec recs[2] = {{0, 0, 1}, {0, 1, 1}};
  if (run.video && stop->request != 2 &&
      dsp_stop_video_encode(recs, static_cast<int>(run.streams)) != 0)
    return -1;
  if (run.video && stop->request == 2) dsp_h264_encode_stop();
  end_audio("rec_stop_movie_recorder");
  notify_sound_end();
  drop_video();
  return 0;
}

int32_t space_check(av_private_context* c) {
  return rec_check_movie_space(c->audio_mode, c) ? 0 : -1;
}

// A pre-recording stops as a movie does: its contexts end with the encoder's end of stream.
constexpr av_movie_ops MOVIE_OPS{setup_movie, setup_prerecord, stop_movie,
                                 stop_movie,  space_check,     rec_make_movie_thumbnail};

}  // namespace

void rec_av_install_movie() { rec_av_set_movie_ops(&MOVIE_OPS); }

void rec_force_video_only(av_private_context* c) {
  if (!bp_exists("mwaudio", "disable")) return;
  printk(" --> force video only record");
  c->audio_mode = 1;
}

int32_t rec_pause_movie_recorder(av_private_context* c) {
  if (!c || !recording() || !c->set.encoding) {
    printk("Recorder has stop encode in pause cmd");
    return -1;
  }
  // The running contexts wait for the end of the stream the stop gives, then stay paused. The
  // A/V-sync monitor ends with the pictures: what it counted holds for this span alone.
  avsync_stop();
  mmgr_post(MMGR_MSG_MOVIE_PAUSE);
  const iav_encode_stop_rec recs[2] = {{0, 0, 1}, {0, 1, 1}};
  end_audio_input();
  if (run.video && dsp_stop_video_encode(recs, static_cast<int>(run.streams)) != 0) return -1;
  run.paused = 1;
  pause_tracks();
  // The sound ends too: the files close once both of their streams ended.
  if (end_audio("rec_pause_movie_recorder") < 0) {
    printk("audio_encode_chksta_rdy fail");
    return -1;
  }
  notify_sound_end();
  for (uint32_t n = 0; n < REC_STOP_RETRY_FRAMES; ++n) {
    bool pausing = false;
    for (const av_mux_ctx* x : run.ctx) pausing = pausing || (x && x->base.state == 4);
    if (!pausing) break;
    AMP_system_cmd(0xB0000024, 1, 100);
  }
  return 0;
}

int32_t rec_resume_movie_recorder(av_private_context* c, uint32_t stopped) {
  if (!c || stopped || !recording()) {
    printk("Recorder has stop encode in resume_cmd");
    return -1;
  }
  if (rec_resume_space_check(c->video_cfg[0].average_bitrate) < 0) return -1;
  const rec::FlagLock lock(REC_LOCK_ENC_PARAM, REC_WAIT_MS);
  mmgr_post(MMGR_MSG_MOVIE_RESUME);
  if (run.video && iav_setup_video_encode(c->video_cfg, static_cast<int>(run.streams)) < 0)
    return -1;
  // The audio encoder is ready before the pictures start, so that the sound starts with them.
  if (run.audio && audio_encode_setup(*c) < 0) return -1;
  // The monitor takes the resumed span up from its first picture, with a new reference.
  if (run.audio && run.video) avsync_start(*c);
  if (run.video && start_video(*c) < 0) {
    avsync_stop();
    return -1;
  }
  run.paused = 0;
  resume_tracks();
  if (run.audio) iav_aud_flush_ain_event2();
  return 0;
}
