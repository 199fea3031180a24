// The application's recorder set-up wrappers: each names its command and the pipe of its role;
// the larger operations derive buffer sizes, encode formats and recovery steps from the settings.
#include "vireo/amp_rec.h"

#include <algorithm>
#include <cstring>

#include "ff.h"
#include "ffuc.h"
#include "image/img_param.h"
#include "mw/aviedit.h"
#include "mw/dmf.h"
#include "mw/editor.h"
#include "mw/index.h"
#include "mw/isoedit.h"
#include "mw/monitor.h"
#include "mw/mw.h"
#include "mw/rec_av.h"
#include "mw/rec_pccam.h"
#include "mw/recorder.h"
#include "printk.h"
#include "vireo/amp.h"
#include "wstr.h"

namespace {

int32_t recover_by_editor(const char16_t* movie, uint32_t type);

}  // namespace

amp_rec_roles_t amp_rec_roles = {-1, -1, -1};
amp_rec_entries_t amp_rec_entries = {AMP_recorder_cmd, AMP_format_cmd, AMP_index_cmd,
                                     AMP_editor_cmd,   AMP_dmf_cmd,    recover_by_editor,
                                     AMP_monitor_cmd};
amp_thumb_sizes amp_rec_thumb_sizes = {};

int32_t amp_rec_pipe(amp_role role) {
  switch (role) {
    case ROLE_MOVIE: return mw_impl_ids[MW_ROW_REC_AV_PIPE];
    case ROLE_PHOTO: return amp_rec_roles.photo;
    case ROLE_CURRENT: return amp_cur_pipe();
    case ROLE_PIPE6: return amp_rec_roles.pipe6;
    case ROLE_PIPE7: return amp_rec_roles.pipe7;
    case ROLE_ALL: return 0;
  }
  return -1;
}

int32_t amp_rec_send(uint32_t cmd, amp_role role, uintptr_t arg) {
  return amp_rec_entries.recorder(cmd, static_cast<uintptr_t>(amp_rec_pipe(role)), arg);
}

namespace {

constexpr auto rec = amp_rec_send;
template <class T>
uintptr_t A(T* p) {
  return reinterpret_cast<uintptr_t>(p);
}

}  // namespace

// ---- simple wrappers ----

int32_t AMP_rec_cmd124d() { return rec(0xBA00124D, ROLE_ALL, 0); }
int32_t AMP_rec_precord() { return rec(0xBA00127D, ROLE_CURRENT, 0); }
int32_t AMP_rec_cmd1281() { return rec(0xBA001281, ROLE_ALL, 0); }
int32_t AMP_monitor_cmd0b(uintptr_t arg) {
  return amp_rec_entries.monitor(MW_MON_POSTPROC_REGISTER,
                                 static_cast<uintptr_t>(mw_monitor_ids[MW_MON_ROW_STORAGE]), arg);
}
int32_t AMP_monitor_cmd0c(uintptr_t arg) {
  return amp_rec_entries.monitor(MW_MON_POSTPROC_ENABLE,
                                 static_cast<uintptr_t>(mw_monitor_ids[MW_MON_ROW_STORAGE]), arg);
}
int32_t AMP_monitor_storage_set(uint32_t id, uint32_t value) {
  MW_MON_SET p{id, value};
  return amp_rec_entries.monitor(MW_MON_SET_PARAM,
                                 static_cast<uintptr_t>(mw_monitor_ids[MW_MON_ROW_STORAGE]), A(&p));
}
constexpr uint8_t FURTHER_STREAM = 3;

int32_t AMP_rec_set_encoder_config(const rec_encoder_config_arg* r) {
  // A still stream's size is also the size the image pipeline captures at: it learns it first,
  // so that a capture the recorder starts on this configuration finds it there.
  if (r->kind == 2)
    img_set_encode_size({r->width, r->height, r->option,
                         uint32_t{r->frame_rate} | uint32_t{r->stream} << 8});
  // The first further pipe's stream: that pipe's encoding runs on the movie pipe's main stream
  // (this build makes no further pipe), so its size is the movie pipe's.
  if (r->kind == 1 && r->stream == FURTHER_STREAM) {
    rec_encoder_config_arg main = *r;
    main.stream = 0;
    return rec(0xBA00120A, ROLE_MOVIE, A(&main));
  }
  return rec(0xBA00120A, ROLE_CURRENT, A(r));
}
int32_t AMP_rec_set_gop_mode(uint32_t mode) { return rec(0xBA00120F, ROLE_MOVIE, mode); }
int32_t AMP_rec_set_time_ms(uint32_t seconds) {
  return rec(0xBA001286, ROLE_MOVIE, seconds * 1000);
}
int32_t AMP_rec_set_still_interval(uint32_t ms) { return rec(0xBA001211, ROLE_CURRENT, ms); }
int32_t AMP_rec_set_jpeg_quality(uint32_t q) { return rec(0xBA001212, ROLE_CURRENT, q); }
int32_t AMP_rec_set_encode_win(const uint32_t cfg[4]) {
  for (const amp_role r : {ROLE_CURRENT, ROLE_PIPE6, ROLE_MOVIE})
    rec(0xBA001216, r, reinterpret_cast<uintptr_t>(cfg));
  return 0;
}
int32_t AMP_rec_resume() { return rec(0xBA00121A, ROLE_CURRENT, 0); }
int32_t AMP_rec_pause(uint32_t value) {
  // The pause answers in two address words: room for both, however wide an address is.
  uintptr_t answer[2] = {static_cast<uintptr_t>(uint64_t{value} * 90), 0};
  rec(0xBA00121B, ROLE_CURRENT, A(answer));
  return 0;
}
int32_t AMP_rec_cmd121f(uint32_t size) { return rec(0xBA00121F, ROLE_CURRENT, size); }
int32_t AMP_rec_set_encoder_option(uint32_t o) { return rec(0xBA001225, ROLE_MOVIE, o); }
int32_t AMP_rec_set_piv_mode(uint32_t mode) {
  rec(0xBA001207, ROLE_MOVIE, mode);
  return 0;
}
int32_t AMP_rec_piv() { return rec(0xBA001209, ROLE_MOVIE, 0); }
int32_t AMP_rec_get_piv_busy() { return rec(0xBA001249, ROLE_MOVIE, 0); }
int32_t AMP_rec_set_thumb_size(uint32_t movie, uint16_t w, uint16_t h) {
  struct {
    uint16_t w, h;
  } size{w, h};
  if (movie == 1) amp_rec_thumb_sizes.movie_w = w, amp_rec_thumb_sizes.movie_h = h;
  else amp_rec_thumb_sizes.still_w = w, amp_rec_thumb_sizes.still_h = h;
  return rec(movie == 1 ? 0xBA001228 : 0xBA001227, ROLE_CURRENT, A(&size));
}
int32_t AMP_rec_set_interval_rate(uintptr_t r) { return rec(0xBA001241, ROLE_CURRENT, r); }
int32_t AMP_rec_set_vout_option(uintptr_t r) {
  int32_t bad = 0;
  for (const amp_role role : {ROLE_MOVIE, ROLE_PIPE6, ROLE_PHOTO})
    if (rec(0xBA001285, role, r) < 0) bad = -1;
  return bad;
}
int32_t AMP_rec_register_ext_track(uintptr_t r) { return rec(0xBA001287, ROLE_MOVIE, r); }
int32_t AMP_rec_set_ext_period(uintptr_t r) { return rec(0xBA001288, ROLE_MOVIE, r); }
int32_t AMP_rec_get_raw_ready() { return rec(0xBA001255, ROLE_CURRENT, 0); }
int32_t AMP_index_reset() { return amp_rec_entries.index(0xB4001008, 0, 0); }
int32_t AMP_rec_cmd120e(uintptr_t v) { return rec(0xBA00120E, ROLE_MOVIE, v); }
int32_t AMP_rec_set_audio_cfg7(const uint32_t cfg[4]) {
  return rec(0xBA001216, ROLE_PIPE7, A(cfg));
}
int32_t AMP_rec_set_fade_in(uintptr_t r) { return rec(0xBA001217, ROLE_CURRENT, r); }
int32_t AMP_rec_set_fade_out(uintptr_t r) { return rec(0xBA001218, ROLE_CURRENT, r); }
int32_t AMP_rec_video_fade(uintptr_t v) { return rec(0xBA001219, ROLE_CURRENT, v); }
int32_t AMP_rec_raw_capture_end() { return rec(0xBA00121D, ROLE_CURRENT, 0); }
int32_t AMP_rec_cmd121e(uintptr_t v) {
  rec(0xBA00121E, ROLE_CURRENT, v);
  return 0;
}
int32_t AMP_rec_cmd1223(uintptr_t v) { return rec(0xBA001223, ROLE_CURRENT, v); }
int32_t AMP_rec_set_bitrate_realtime(uintptr_t r) { return rec(0xBA001224, ROLE_CURRENT, r); }
int32_t AMP_rec_cmd1251() { return rec(0xBA001251, ROLE_PIPE6, 0); }
int32_t AMP_rec_cmd1252() { return rec(0xBA001252, ROLE_PIPE6, 0); }
int32_t AMP_rec_set_cavlc(uintptr_t v) { return rec(0xBA001226, ROLE_CURRENT, v); }
int32_t AMP_rec_cmd1208() { return rec(0xBA001208, ROLE_MOVIE, 0); }
int32_t AMP_rec_set_i_qp_adjust(uintptr_t r) { return rec(0xBA001229, ROLE_CURRENT, r); }
int32_t AMP_rec_enable_postproc(uintptr_t v) { return rec(0xBA001254, ROLE_ALL, v); }
int32_t AMP_rec_cmd1284() { return rec(0xBA001284, ROLE_CURRENT, 0); }
int32_t AMP_rec_set_vout_buffer(uintptr_t v) { return rec(0xBA001214, ROLE_CURRENT, v); }
int32_t AMP_rec_set_trick_factor(uintptr_t v) { return rec(0xBA001264, ROLE_CURRENT, v); }
int32_t AMP_rec_cmd126b(uintptr_t v) { return rec(0xBA00126B, ROLE_CURRENT, v); }
int32_t AMP_rec_set_flag1221(uintptr_t v) { return rec(0xBA001221, ROLE_CURRENT, v); }
int32_t AMP_rec_cmd1222(uintptr_t v) { return rec(0xBA001222, ROLE_CURRENT, v); }
int32_t AMP_rec_get_yuv_ready() { return rec(0xBA001256, ROLE_CURRENT, 0); }
int32_t AMP_rec_get_capture_notice() { return rec(0xBA001257, ROLE_CURRENT, 0); }
int32_t AMP_rec_cmd1280() { return rec(0xBA001280, ROLE_MOVIE, 0); }
int32_t AMP_rec_cmd123f() { return rec(0xBA00123F, ROLE_CURRENT, 0); }
int32_t AMP_rec_cmd1204(uintptr_t v) { return rec(0xBA001204, ROLE_CURRENT, v); }
int32_t AMP_rec_set_is_strength(uintptr_t v) { return rec(0xBA001213, ROLE_CURRENT, v); }
int32_t AMP_rec_cmd1283(uintptr_t v) { return rec(0xBA001283, ROLE_PIPE7, v); }
int32_t AMP_rec_get_first_gop_start_b() { return rec(0xBA001205, ROLE_CURRENT, 0); }
int32_t AMP_rec_set_still_done_mode(uintptr_t v) { return rec(0xBA00128C, ROLE_CURRENT, v); }
int32_t AMP_rec_get_still_done_mode() { return rec(0xBA00128D, ROLE_CURRENT, 0); }
int32_t AMP_rec_adjust_frame_rate(uintptr_t v) { return rec(0xBA001291, ROLE_MOVIE, v); }
int32_t AMP_rec_set_mux_format_entry(uintptr_t r) { return rec(0xBA001294, ROLE_MOVIE, r); }
int32_t AMP_rec_set_h264_rt_param(uintptr_t r) { return rec(0xBA001295, ROLE_MOVIE, r); }
int32_t AMP_rec_set_ext_data(uintptr_t r) { return rec(0xBA00128F, ROLE_MOVIE, r); }
int32_t AMP_rec_cmd1292(uintptr_t r) { return rec(0xBA001292, ROLE_MOVIE, r); }
int32_t AMP_rec_framework_2012(uint32_t v) {
  return amp_rec_entries.recorder(MW_REC_FW_SET, 0xBA002012, v);
}
int32_t AMP_rec_framework_2007(uint32_t limit) {
  return amp_rec_entries.recorder(MW_REC_FW_SET, 0xBA002007, limit);
}
int32_t AMP_rec_framework_2011(uint32_t v) {
  return amp_rec_entries.recorder(MW_REC_FW_SET, 0xBA002011, v);
}
int32_t AMP_rec_framework_200d() { return amp_rec_entries.recorder(MW_REC_FW_SET, 0xBA00200D, 1); }

int32_t AMP_rec_cmd1250(uint32_t word, uint16_t a, uint16_t b) {
  struct {
    uint32_t word;
    uint16_t a, b;
  } r{word, a, b};
  return rec(0xBA001250, ROLE_PIPE6, A(&r));
}
int32_t AMP_rec_cmd1237(uintptr_t v) {
  rec(0xBA001237, ROLE_PIPE6, v);
  // The first further pipe's Motion JPEG is the PC camera's feed's: its quality is the feed's.
  rec_pccam_set_quality(static_cast<int32_t>(v));
  return 0;
}
int32_t AMP_rec_cmd125a(uintptr_t v) {
  rec(0xBA00125A, ROLE_PIPE6, v);
  return 0;
}
int32_t AMP_rec_set_thumbnail_size(uint32_t setting, uint32_t w, uint32_t h) {
  amp_rec_entries.recorder(MW_REC_FW_SET, 0xBA002004, setting);
  rec_pair_arg r{w, h};
  return rec(0xBA001206, ROLE_CURRENT, A(&r));
}
int32_t AMP_rec_set_pair123b(uint16_t a, uint16_t b) {
  uint16_t r[2] = {a, b};
  return rec(0xBA00123B, ROLE_CURRENT, A(r));
}
int32_t AMP_rec_register_postproc(uintptr_t record) {
  const int32_t rc = rec(0xBA001253, ROLE_MOVIE, record);
  const int32_t photo = rec(0xBA001253, ROLE_PHOTO, record);
  return rc < 0 ? rc : photo;
}
int32_t AMP_rec_cmd125e(uintptr_t v) { return rec(0xBA00125E, ROLE_ALL, v); }
int32_t AMP_rec_cmd125d(uintptr_t v) { return rec(0xBA00125D, ROLE_ALL, v); }
int32_t AMP_rec_cmd125c(uintptr_t v) { return rec(0xBA00125C, ROLE_CURRENT, v); }
int32_t AMP_rec_set_gblend(uintptr_t v) { return rec(0xBA001258, ROLE_CURRENT, v); }
int32_t AMP_rec_set_blend_mode(uintptr_t r) { return rec(0xBA001259, ROLE_CURRENT, r); }
int32_t AMP_rec_cmd126c(uintptr_t v) { return rec(0xBA00126C, ROLE_CURRENT, v); }
int32_t AMP_rec_set_pair126d(uint16_t a, uint16_t b) {
  uint16_t r[2] = {a, b};
  return rec(0xBA00126D, ROLE_CURRENT, A(r));
}
int32_t AMP_stream_cmd1001(uintptr_t a1, uintptr_t a2) {
  AMP_stream_cmd(0xB2001001, a1, a2);
  return 0;
}
int32_t AMP_stream_cmd1002(uintptr_t a1, uintptr_t a2) {
  AMP_stream_cmd(0xB2001002, a1, a2);
  return 0;
}

// The format command takes the format's number, then the {instance, parameter, value} record
// (instance 0: the format's own setting).
int32_t amp_format_set(int32_t format, uint32_t param, uintptr_t value) {
  const uintptr_t set[3] = {0, param, value};
  return amp_rec_entries.format(0xB3001004, static_cast<uintptr_t>(format), A(set));
}

namespace {

// A format parameter set on both movie muxers; the first failure is the result.
int32_t movie_muxers_set(uint32_t param, uintptr_t value) {
  int32_t rc = 0;
  for (const int row : {MW_ROW_FORMAT_MP4, MW_ROW_FORMAT_MOV}) {
    const int32_t r = amp_format_set(mw_impl_ids[row], param, value);
    if (r < 0 && rc == 0) rc = r;
  }
  return rc;
}

}  // namespace

int32_t AMP_fmt_set_2004(uintptr_t value) { return movie_muxers_set(0xB3002004, value); }
int32_t AMP_fmt_set_2006(uintptr_t value) { return movie_muxers_set(0xB3002006, value); }
int32_t AMP_fmt_set_2002(uintptr_t value) { return movie_muxers_set(0xB3002002, value); }

// ---- encode formats ----

namespace {

constexpr enc_format_t P(uint16_t w, uint16_t h, uint16_t code) { return {w, h, 1, 0, code}; }
constexpr enc_format_t I(uint16_t w, uint16_t h, uint16_t code) { return {w, h, 2, 0, code}; }

constexpr enc_format_t ENC_TABLE[ENC_FORMATS] = {
    P(1920, 1080, 3),  I(1920, 1080, 0),  P(1920, 1080, 1),  P(1920, 1080, 15), P(1440, 1080, 3),
    I(1440, 1080, 0),  P(1440, 1080, 1),  P(960, 540, 3),    I(960, 540, 0),    P(960, 540, 1),
    P(1280, 720, 3),   P(1280, 720, 1),   P(720, 480, 3),    P(720, 480, 1),    I(720, 480, 0),
    P(848, 480, 3),    P(848, 480, 1),    P(640, 480, 3),    P(640, 480, 1),    P(640, 360, 3),
    P(640, 360, 1),    P(432, 240, 3),    P(432, 240, 1),    P(320, 240, 3),    P(320, 240, 1),
    P(352, 240, 3),    P(352, 240, 1),    P(1920, 1080, 50), I(1920, 1080, 25), P(1920, 1080, 25),
    P(1920, 1080, 15), P(1440, 1080, 50), I(1440, 1080, 25), P(1440, 1080, 25), P(960, 540, 50),
    I(960, 540, 25),   P(960, 540, 25),   P(1280, 720, 50),  P(1280, 720, 25),  P(720, 576, 50),
    P(720, 576, 25),   I(720, 576, 25),   P(848, 480, 50),   P(848, 480, 25),   P(640, 480, 50),
    P(640, 480, 25),   P(640, 360, 50),   P(640, 360, 25),   P(432, 240, 50),   P(432, 240, 25),
    P(320, 240, 50),   P(320, 240, 25),   P(352, 288, 50),   P(352, 288, 25),   {},
    P(320, 240, 120),  P(320, 240, 180),  P(320, 240, 240),  P(320, 240, 300),  P(432, 240, 120),
    P(432, 240, 180),  P(432, 240, 240),  P(432, 240, 300),  P(1440, 810, 1),   P(1440, 810, 25),
    P(1280, 960, 1),   P(1280, 960, 25),
};

}  // namespace

int app_get_enc_format(int index, enc_format_t* out) {
  if (index < 0 || index >= ENC_FORMATS || !out) {
    printk("No such encode config %d", index);
    return -1;
  }
  *out = ENC_TABLE[index];
  return 0;
}

int app_set_video_source(uint32_t a, uint32_t b, int index) {
  enc_format_t f{};
  if (app_get_enc_format(index, &f) < 0) return -1;
  // The recorder's video-source record, field by field: the input mode, its companion byte, the
  // image byte the framework fills in and the stream, then the entry's size, scan and rate.
  rec_video_source_arg r{};
  r.input_mode = static_cast<uint8_t>(a);
  r.b1 = static_cast<uint8_t>(b);
  r.width = f.width;
  r.height = f.height;
  r.scan = f.scan;
  r.frame_rate = f.rate_code;
  return rec(0xBA001277, ROLE_MOVIE, A(&r));
}

// ---- bit-stream buffers ----

int32_t amp_bs_threshold_depth(int32_t d) {
  if (d >= 31) return d - 15;
  if (d >= 21) return d - 5;
  if (d >= 6) return d - 2;
  return d;
}

int amp_bs_derive(const amp_bs_rates& r, bool range, amp_bs_plan* out) {
  *out = {};
  const uint64_t video = r.video_bitrate / 8;
  const uint64_t audio = uint64_t{r.audio_frame_rate} * r.audio_frame_size;
  uint64_t ext[2] = {};
  uint64_t ext_rate_sum = 0, ext_fps = 0;
  for (int i = 0; i < 2; ++i) {
    if (!r.ext_on[i] || !r.ext_period_ms[i]) continue;
    ext[i] = uint64_t{r.ext_size[i]} * (1000 / r.ext_period_ms[i]);
    ext_rate_sum += ext[i];
    ext_fps += 1000 / r.ext_period_ms[i];
  }
  const uint64_t total = video + audio + ext_rate_sum;
  if (total == 0) return -1;
  const int64_t free = static_cast<int64_t>(r.iav_free) - (range ? 500000 : 0);
  const auto d = static_cast<int32_t>(free > 0 ? free * 10 / static_cast<int64_t>(total) : 0);
  if (d < 6) printk("IAV memory size is too small , < 500ms");
  const int32_t t = amp_bs_threshold_depth(d);
  out->depth = d;
  const uint64_t per_sec = uint64_t{r.video_frame_rate} + r.audio_frame_rate + ext_fps;
  uint64_t s = per_sec ? r.noncached_free / (16 * per_sec) : 0;
  s = std::min<uint64_t>(s, 60);
  out->desc_seconds = static_cast<uint32_t>(s);
  const uint32_t vdesc_round = range ? 1024 : 8192;
  auto down = [](uint64_t v, uint64_t m) { return static_cast<uint32_t>(v / m * m); };
  const uint32_t sm1 = s ? static_cast<uint32_t>(s - 1) : 0;
  out->rec[out->count++] = {0,
                            down(video * d / 10, 8192),
                            static_cast<uint32_t>(video * t / 10),
                            down(s * r.video_frame_rate * 16, vdesc_round),
                            sm1 * r.video_frame_rate * 16,
                            3,
                            0};
  const uint64_t frame = r.audio_frame_size ? r.audio_frame_size : 1;
  out->rec[out->count++] = {2,
                            down(audio * d / 10, frame),
                            down(audio * t / 10, frame),
                            static_cast<uint32_t>(s * r.audio_frame_rate * 16),
                            sm1 * r.audio_frame_rate * 16,
                            1,
                            0};
  for (uint32_t i = 0; i < 2; ++i) {
    if (!ext[i]) continue;
    const uint64_t fps = 1000 / r.ext_period_ms[i];
    out->rec[out->count++] = {
        4, down(d * ext[i] / 10 + 0x2000, 8192), 0, down(s * fps * 16 + 0x400, 1024), 0, 0, i};
  }
  return 0;
}

namespace {

int setup_bs(uintptr_t bitrate, bool range) {
  amp_bs_rates r{};
  r.video_bitrate = bitrate ? reinterpret_cast<const rec_bitrate_arg*>(bitrate)->average : 0;
  for (uint32_t i = 0; i < 2; ++i) {
    const int32_t on = rec(0xBA001289, ROLE_MOVIE, i);
    r.ext_on[i] = on > 0;
    if (!r.ext_on[i]) continue;
    r.ext_size[i] = static_cast<uint32_t>(std::max(rec(0xBA00128E, ROLE_MOVIE, i), 0));
    r.ext_period_ms[i] = static_cast<uint32_t>(std::max(rec(0xBA00128A, ROLE_MOVIE, i), 0));
  }
  r.audio_frame_rate = static_cast<uint32_t>(std::max(rec(0xBA001265, ROLE_MOVIE, 0), 0));
  r.audio_frame_size = static_cast<uint32_t>(std::max(rec(0xBA001266, ROLE_MOVIE, 0), 0));
  r.video_frame_rate = static_cast<uint32_t>(std::max(rec(0xBA001267, ROLE_MOVIE, 0), 0));
  const int32_t iav = rec(0xBA001260, ROLE_MOVIE, 0);
  const int32_t nc = rec(0xBA001263, ROLE_MOVIE, 0);
  if (iav < 0 || nc < 0) return -1;
  r.iav_free = static_cast<uint32_t>(iav);
  r.noncached_free = static_cast<uint32_t>(nc);
  amp_bs_plan plan{};
  if (amp_bs_derive(r, range, &plan) < 0) return -1;
  // The recorder measures each stream's new size against the pool less the other stream's
  // size of the last set-up: a plan whose shares moved between the two (another bit rate) would
  // be refused for the stream that grows. The old sizes are let go first; the plan then fits
  // the pool the free sizes above were read from.
  for (const uint32_t type : {0u, 2u}) {
    rec_bs_size_arg none{};
    none.type = type;
    rec(0xBA001261, ROLE_MOVIE, A(&none));
  }
  int rc = 0;
  for (int i = 0; i < plan.count; ++i) {
    const amp_bs_record& b = plan.rec[i];
    rec_bs_size_arg a{b.type, b.bits, b.threshold, b.desc, b.desc_threshold, b.kind, b.index};
    if (rec(0xBA001261, ROLE_MOVIE, A(&a)) < 0) rc = -1;
  }
  const uint32_t set = range ? 0xBA00120D : 0xBA00120C;
  for (const amp_role role : {ROLE_MOVIE, ROLE_PIPE6})
    if (amp_rec_pipe(role) >= 0) rec(set, role, bitrate);
  return rc;
}

// The descriptor ring of a capture's picture object, as the recorder gives its own raw and memory
// captures: without one the DSP keeps the JPEG pictures in its buffer and never tells them done,
// so the capture would never end.
constexpr uint32_t CAPTURE_DESC_BYTES = 2048;

// The sizes are read from the pipe that captures: the photo pipe's still buffer is its own.
int capture_buffers(amp_role role) {
  const int32_t iav = rec(0xBA001260, role, 0);
  const int32_t nc = rec(0xBA001263, role, 0);
  if (iav < 0 || nc < 0) return -1;
  rec_bs_size_arg a{3, static_cast<uint32_t>(iav) & ~0x1FFFu, static_cast<uint32_t>(nc) & ~0x3FFu,
                    CAPTURE_DESC_BYTES, 2, 0, 0};
  return rec(0xBA001261, role, A(&a));
}

}  // namespace

int AMP_rec_capture_buffers(uint32_t encode_type) {
  if (capture_buffers(ROLE_CURRENT) < 0) return -1;
  rec(0xBA001202, ROLE_CURRENT, encode_type);
  return 0;
}

int AMP_rec_setup_bs_buffers(uintptr_t bitrate) { return setup_bs(bitrate, false); }
int AMP_rec_setup_bs_buffers_range(uintptr_t bitrate) { return setup_bs(bitrate, true); }

int AMP_rec_raw_capture(uint32_t encode_type) {
  if (AMP_rec_capture_buffers(encode_type) < 0) return -1;
  return rec(0xBA00121C, ROLE_CURRENT, 0);
}

int AMP_rec_set_still_buffers(uint32_t count) {
  if (capture_buffers(ROLE_CURRENT) < 0) return -1;
  rec(0xBA001210, ROLE_CURRENT, count);
  return AMP_sensor_img_cmd(0xB6000901, 0, 0);
}

// ---- index back-end, streams, thumbnails ----

namespace {

uint8_t index_id = 0;  // the back-end the recorder's temporary index runs on

}  // namespace

int app_index_config(uint32_t type, uint32_t value) {
  if (type == 0 || type == 3 || type == 5) {
    int32_t id = -1;
    const INDEX_DESC* d = type == 0 ? &idx_raw_desc : &idx_temp_desc;
    if (amp_rec_entries.index(IDX_CMD_REGISTER, A(d), A(&id)) >= 0 && id >= 0)
      index_id = static_cast<uint8_t>(id);
  } else {
    printk("index type not supported");
  }
  rec_pair_arg opt{type, value};
  const int32_t rc = rec(0xBA00127F, ROLE_MOVIE, A(&opt));
  // The editor's last-movie check and every edit's staged tables open the back-end by the id it
  // was registered under (the mux option's value names no back-end).
  for (uint32_t inst = 0; inst < 5; ++inst) {
    amp_rec_entries.editor(0xBB000018, inst, index_id);
    amp_rec_entries.editor(0xBB000016, inst, index_id);
  }
  return rc;
}

int AMP_rec_set_stream(uint32_t photo_format, uint32_t thumb_format) {
  static const uint16_t JPG[5] = {u'J', u'P', u'G', 0, 0};
  int rc = 0;
  for (const uint32_t f : {photo_format, thumb_format}) {
    rec_file_format_arg a{7, f, 0, JPG};
    if (rec(0xBA001220, ROLE_PHOTO, A(&a)) < 0) rc = -1;
  }
  return rc;
}

int app_rec_thumb_config(int mode) {
  if (mode == 0) {
    movie_muxers_set(0xB3002005, 0);
    return rec(0xBA001240, ROLE_CURRENT, 0);
  }
  const int32_t format = rec(0xBA001268, ROLE_CURRENT, 1);
  const int32_t aspect = rec(0xBA00126A, ROLE_CURRENT, 0);
  rec_thumb_window_arg w{160, 120, aspect == 2 ? 90u : aspect == 3 ? 106u : 120u, 95};
  if (format == 0x1002) w = {aspect == 2 ? 416u : 320u, 240, 55, 240};
  rec(0xBA001269, ROLE_CURRENT, A(&w));
  if (mode == 2) movie_muxers_set(0xB3002005, 0x2000);
  return rec(0xBA001240, ROLE_CURRENT, static_cast<uintptr_t>(mode));
}

// ---- movies left unsaved ----

uint32_t amp_movie_type(const char16_t* name) {
  const char16_t* dot = name ? wstrrchr(name, u'.') : nullptr;
  if (!dot) return 0;
  struct T {
    const char16_t* ext;
    uint32_t type;
  };
  constexpr T TYPES[] = {{u"MP4", 3}, {u"MOV", 2}, {u"AVI", 0x19}, {u"MTS", 0x1002}};
  for (const T& t : TYPES)
    if (wstrcasecmp(dot + 1, t.ext) == 0) return t.type;
  return 0;
}

int amp_unsaved_movie_name(std::span<const uint8_t, UNSAVED_RECORD> record, char16_t* out) {
  size_t n = 0;
  for (; n < UNSAVED_NAME_UNITS; ++n) {
    const size_t at = UNSAVED_NAME_AT + 2 * n;
    out[n] = static_cast<char16_t>(record[at] | record[at + 1] << 8);
    if (!out[n]) break;
  }
  if (n == UNSAVED_NAME_UNITS) {
    out[0] = 0;
    return -1;  // never terminated: no name at all
  }
  // Only a movie of the recording folders may go: "X:\DCIM\..." or "X:\EVENT\...", no way up.
  const bool drive = n > 3 && out[1] == u':' && out[2] == u'\\';
  const bool folder = drive && (wstrncasecmp(out + 3, u"DCIM\\", 5) == 0 ||
                                wstrncasecmp(out + 3, u"EVENT\\", 6) == 0);
  if (!folder || wstrstr(out, u"..") || !amp_movie_type(out)) {
    out[0] = 0;
    return -1;
  }
  return 0;
}

namespace {

// The movie's temporary index is still on the card: the editor could not take the movie up (a
// repaired movie's index is discarded with its record). The names are UTF-16, whatever this
// task's own file names are.
bool index_left(const char16_t* movie) {
  char16_t idx[128] = {};
  wstrncpy(idx, movie, 127);
  char16_t* dot = wstrrchr(idx, u'.');
  if (!dot || dot - idx > 123) return false;
  wstrcpy(dot + 1, u"IDX");
  const ffuc_scope wide(FFUC_ALWAYS);
  FF_STAT st{};
  return ff_fstat(reinterpret_cast<const char*>(idx), &st) == 0;
}

// The editor of the movie's container works on it: the start-up's edit instance of the
// container's edit format with the recording's index back-end, the movie in its list, then the
// job (`EDT_RECOVER` repairs it, `EDT_RECOVER_REMOVE` removes it with its index), waited for.
// Without that instance (an editor installed later) a context of its own is taken and given
// back. 0 when the movie's index is gone afterwards.
int32_t by_editor(const char16_t* movie, uint32_t type, uint32_t job) {
  const bool iso = type == 2 || type == 3, avi = type == 0x19;
  if (!iso && !avi) return -1;  // no editor repairs this container here
  const fmt_ops_t* format = iso ? &fmt_isoedit : &fmt_aviedit;
  auto& edit = amp_rec_entries.editor;
  int32_t ctx = mw_impl_ids[iso ? MW_ROW_EDITOR_ISO : MW_ROW_EDITOR_AVI];
  const bool own = ctx < 0;
  if (own) {
    ctx = edit(EDT_CREATE, A(format), 0);
    if (ctx < 0 && edit(EDT_INSTALL, A(&qova_editor_desc), 0) >= 0)
      ctx = edit(EDT_CREATE, A(format), 0);
  }
  if (ctx < 0) return -1;
  const auto c = static_cast<uintptr_t>(ctx);
  edit(EDT_SET_INDEX, c, index_id);
  const int32_t stream = mw_impl_ids[MW_ROW_STREAM_FILE];
  const edt_add_t add{movie, stream, stream};
  int32_t rc = edit(EDT_ADD_LIST, c, A(&add));
  if (rc >= 0) {
    edit(job | EDT_WAIT, c, 0);
    rc = index_left(movie) ? -1 : 0;
  }
  if (own) edit(EDT_RELEASE, c, 0);
  return rc;
}

int32_t recover_by_editor(const char16_t* movie, uint32_t type) {
  return by_editor(movie, type, EDT_RECOVER);
}

}  // namespace

int movie_recover() {
  const int32_t drive = AMP_system_cmd(0xB0000084, 0, 0);
  const char16_t root[3] = {static_cast<char16_t>(u'A' + drive), u':', 0};
  const int32_t id = amp_rec_entries.dmf(DMF_FIND, A(root), DMF_VR_VIDEO);
  if (id < 0) return id;
  // Each check takes up one temporary index of a folder (an empty movie or a lone index is
  // removed on the way); a recording of two streams leaves two, and power cuts one a boot, so
  // the check runs until its passes find nothing more to recover. A movie the editor cannot
  // take up (cut before its first groups of pictures reached the card) is removed with its
  // index: left, it would stand before the others at every boot and never play.
  int result = 1;
  char16_t last[128] = {};
  for (int pass = 0, idle = 0; pass < 64 && idle < 8; ++pass) {
    char16_t idx[128] = {}, movie[128] = {};
    const uintptr_t block[] = {A(idx), 0, A(movie)};
    if (amp_rec_entries.dmf(DMF_CHECK_TMP_FILE, static_cast<uintptr_t>(id), A(block)) < 0 ||
        !movie[0]) {
      ++idle;
      continue;  // nothing found, or an empty movie removed with its index
    }
    idle = 0;
    if (wstrcmp(movie, last) == 0) break;  // neither recovered nor removed
    wstrcpy(last, movie);
    const uint32_t type = amp_movie_type(movie);
    const int32_t rc = type ? amp_rec_entries.recover(movie, type) : -1;
    if (rc >= 0) {
      result = 0;
      continue;
    }
    const int32_t removed = by_editor(movie, type, EDT_RECOVER_REMOVE);
    char n[128];
    wstrntostr(movie, n, sizeof n);
    printk("movie_recover: %s cannot be recovered, %s", n,
           removed == 0 ? "removed with its index" : "and could not be removed");
    if (result != 0) result = rc;
  }
  if (result < 0) mw_post_event(0x40090001);
  return result;
}

int app_video_unsaved_movie_delete(std::span<const uint8_t, UNSAVED_RECORD> record) {
  char16_t name[UNSAVED_NAME_UNITS] = {};
  if (amp_unsaved_movie_name(record, name) < 0) {
    printk("app_video_unsaved_movie_delete(): no movie of the recording folders in the record");
    return -1;
  }
  AMP_index_reset();
  const char16_t root[3] = {name[0], u':', 0};
  const int32_t id = amp_rec_entries.dmf(DMF_FIND, A(root), DMF_VR_VIDEO);
  if (id < 0) return id;
  const uintptr_t del[2] = {DMF_VR_VIDEO, A(name)};
  const int32_t rc = amp_rec_entries.dmf(0xBC00001C, static_cast<uintptr_t>(id), A(del));
  amp_rec_entries.index(IDX_CMD_REMOVE_ALL, 0, 0);
  return rc;
}
