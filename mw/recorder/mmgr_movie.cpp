// The muxers' frame access: the next frame of the stream a mux context records, found in the
// buffer object that several contexts may share (the main and second video streams share the
// video object), the counts of what each context consumed, and the release pass that gives a
// descriptor back to its object only once every context reading its stream is done with it, in
// ring order. Also the file names every mux context asks of the media-file module.
#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "arch/dram.h"
#include "ff.h"
#include "mw/dmf.h"
#include "mw/exif.h"
#include "mw/ext.h"
#include "mw/format.h"
#include "mw/index.h"
#include "mw/isomux.h"
#include "mw/monitor.h"
#include "mw/mw_util.h"
#include "mw/rec_av.h"
#include "mw/recorder.h"
#include "mw/stream.h"
#include "printk.h"
#include "rec_priv.h"
#include "stg_fsi.h"
#include "system.h"
#include "wstr.h"

namespace {

constexpr const char* SRC = "mw/recorder/mmgr_movie.cpp";
#define FRAME_FAIL() rec::fail(SRC, __LINE__)

constexpr uint32_t DESC = sizeof(bits_info_t);
constexpr uint32_t MMGR_DMF_DELETE = 0xBC00001C;
constexpr uint32_t MMGR_DMF_COMPANION = 0xBC000026;
constexpr uint32_t UNSET = 0xFFFF;
constexpr uint32_t TRACK_GPS = 0x20737067;  // "gps "
constexpr uint32_t FCC_H264 = 0x34363248;
constexpr int ROWS = 3;

bool filled(const bits_info_t* d) { return bits_pic_size(*d) != 0; }
bool is_eos(const bits_info_t* d) { return bits_pic_size(*d) == BITS_PIC_EOS; }
uint32_t obj_id(const iavobj_t* o) { return o ? o->id : 0; }

// Descriptor at position n (1 = the oldest unread) of an object; null with its line on failure.
const bits_info_t* peek(uint32_t id, uint32_t n) {
  const uint32_t at = iavobj_peek_next_frame(id, n);
  if (at == IAVOBJ_NO_ADDR) {
    FRAME_FAIL();
    return nullptr;
  }
  return dram_at<bits_info_t>(at);
}

// The position just after `last` in an object holding `avail` unread descriptors, the newest at
// position avail; 1 when nothing of the stream was taken.
int32_t position_after(uint32_t id, int32_t avail, const bits_info_t* last, bool taken) {
  if (!taken || !last) return 1;
  const bits_info_t* newest = peek(id, static_cast<uint32_t>(avail));
  if (!newest || !filled(newest)) return -1;
  const auto len = static_cast<uint32_t>(iavobj_get_desc_len(id));
  if (!len) return -1;
  const uint32_t a = dram_phys(newest), b = dram_phys(last);
  const auto distance = static_cast<int32_t>((a + len - b) % len / DESC);
  return std::max(1, avail - distance + 1);
}

// The first descriptor of `stream` at positions start to avail; 2 none, 0x41 an end marker
// (which ends every stream), 0x81 a failed peek.
int32_t find_stream_frame(uint32_t id, uint32_t stream, int32_t start, int32_t avail,
                          const bits_info_t** found, int32_t* at) {
  for (int32_t i = start; i <= avail; ++i) {
    const bits_info_t* d = peek(id, static_cast<uint32_t>(i));
    if (!d) return MMGR_FRAME_FAIL;
    if (!filled(d)) return MMGR_FRAME_NONE;
    if (is_eos(d)) {
      *found = d;
      *at = i;
      return MMGR_FRAME_EOS;
    }
    if (fmt_desc_to_stream_index(d) == stream) {
      *found = d;
      *at = i;
      return MMGR_FRAME_OK;
    }
  }
  return MMGR_FRAME_NONE;
}

int32_t avail_of(uint32_t id) {
  const int32_t avail = iavobj_get_avail_desc_count(id);
  if (avail < 0) FRAME_FAIL();
  return avail;
}

// The n-th descriptor after `taken` in an object read in order by one context.
int32_t peek_after(uint32_t id, uint32_t taken, uint32_t n, bits_info_t** out) {
  if (!id) return MMGR_FRAME_FAIL;
  const int32_t avail = avail_of(id);
  if (avail < 0) return MMGR_FRAME_FAIL;
  const uint32_t pos = taken + n;
  if (n == 0 || pos > static_cast<uint32_t>(avail)) return MMGR_FRAME_NONE;
  const bits_info_t* d = peek(id, pos);
  if (!d) return MMGR_FRAME_FAIL;
  if (!filled(d)) return MMGR_FRAME_NONE;
  *out = const_cast<bits_info_t*>(d);
  return is_eos(d) ? MMGR_FRAME_EOS : MMGR_FRAME_OK;
}

int32_t newest_after(uint32_t id, uint32_t taken, bits_info_t** out) {
  if (!id) return -1;
  const int32_t avail = avail_of(id);
  if (avail < 0) return -1;
  const int32_t n = avail - static_cast<int32_t>(taken);
  if (n > 0 && out) *out = const_cast<bits_info_t*>(peek(id, static_cast<uint32_t>(avail)));
  return std::max(n, 0);
}

bool is_movie(const mmgr_context* c) { return c && c->media && c->type == MMGR_TYPE_MOVIE; }

// ---- the release pass ----

struct Rows {
  std::array<std::array<uint32_t, ROWS>, IAVOBJ_NUM + 1> min;
  std::array<uint8_t, IAVOBJ_NUM + 1> kind;  // 0 none, 1 one reader row, 2 by stream
};
enum : uint8_t { KIND_NONE, KIND_SINGLE, KIND_STREAM };

void note(Rows& r, uint32_t id, int32_t row, uint32_t value, uint8_t kind, bool minimum = true) {
  if (id == 0 || id > IAVOBJ_NUM || row < 0) return;
  uint32_t& m = r.min[id][static_cast<size_t>(row)];
  m = minimum ? std::min(m, value) : value;
  if (!r.kind[id] || kind == KIND_SINGLE) r.kind[id] = kind;
}

// What each marked context holds of its objects; the first picture context alone speaks for
// the pictures.
void gather(Rows& r, mmgr_context* const* list, int32_t n) {
  bool picture_seen = false;
  for (int32_t i = 0; i < n; ++i) {
    mmgr_context* c = list[i];
    if (!c || !c->media) continue;
    const fmt_media_context_t& m = *c->media;
    const mmgr_frames& f = c->frames;
    switch (c->type) {
      case MMGR_TYPE_MOVIE: {
        const int32_t row = mmgr_stream_to_index(m.head.stream_index);
        if (row < 0) break;
        if (m.movie.video_obj)
          note(r, obj_id(m.movie.video_obj), row, f.video_consumed, KIND_STREAM);
        if (m.movie.audio_obj) note(r, obj_id(m.movie.audio_obj), 0, f.audio_consumed, KIND_SINGLE);
        for (uint32_t t = 0; t < std::min<uint32_t>(m.movie.extra_count, 2); ++t)
          if (m.movie.extra[t].obj)
            note(r, obj_id(m.movie.extra[t].obj), 0, f.track_consumed[t], KIND_SINGLE);
        break;
      }
      case MMGR_TYPE_SOUND: note(r, obj_id(m.sound.obj), 0, f.count, KIND_SINGLE); break;
      case MMGR_TYPE_PICTURE: {
        if (picture_seen) break;
        picture_seen = true;
        const int32_t row = mmgr_stream_to_index(m.head.stream_index);
        if (row >= 0) note(r, obj_id(m.image.still_obj), row, f.count, KIND_STREAM, false);
        break;
      }
      default: FRAME_FAIL(); break;
    }
  }
}

// Removes the descriptors every reader of their row consumed, oldest first.
void release_object(uint32_t id, uint8_t kind, std::array<uint32_t, ROWS>& left) {
  for (;;) {
    if (iavobj_get_avail_desc_count(id) <= 0) return;
    const bits_info_t* d = peek(id, 1);
    if (!d) {
      left.fill(0);
      return;
    }
    if (!filled(d)) return;
    uint32_t row = kind == KIND_STREAM ? fmt_desc_to_stream_index(d) : 0;
    // An end marker ends every stream of its object: it stays until a reader of the object took
    // it, whatever stream its descriptor names (a picture object's marker names none).
    if (kind == KIND_STREAM && is_eos(d) && left[row] == UNSET)
      for (uint32_t k = 0; k < ROWS; ++k)
        if (left[k] != UNSET) {
          row = k;
          break;
        }
    if (row >= ROWS) {
      FRAME_FAIL();
      return;
    }
    uint32_t& l = left[row];
    if (l == 0) return;
    if (l == UNSET) FRAME_FAIL();  // a stream no marked context reads
    if (iavobj_remove_next_frame(id) < 0) return;
    --l;
  }
}

uint16_t drop(uint16_t v, uint32_t n) { return static_cast<uint16_t>(v > n ? v - n : 0); }

void settle(const Rows& r, const Rows& left, mmgr_context* const* list, int32_t n) {
  auto released = [&](uint32_t id, int32_t row) -> uint32_t {
    if (id == 0 || id > IAVOBJ_NUM || row < 0) return 0;
    const uint32_t m = r.min[id][static_cast<size_t>(row)];
    const uint32_t l = left.min[id][static_cast<size_t>(row)];
    return m == UNSET || l == UNSET || l > m ? 0 : m - l;
  };
  bool picture_seen = false;
  for (int32_t i = 0; i < n; ++i) {
    mmgr_context* c = list[i];
    if (!c || !c->media) continue;
    const fmt_media_context_t& m = *c->media;
    mmgr_frames& f = c->frames;
    if (c->type == MMGR_TYPE_MOVIE) {
      const int32_t row = mmgr_stream_to_index(m.head.stream_index);
      if (row < 0) continue;
      if (m.movie.video_obj) {
        const uint32_t k = released(obj_id(m.movie.video_obj), row);
        f.video_taken = drop(f.video_taken, k);
        f.video_consumed = drop(f.video_consumed, k);
      }
      if (m.movie.audio_obj) {
        const uint32_t k = released(obj_id(m.movie.audio_obj), 0);
        f.audio_taken = drop(f.audio_taken, k);
        f.audio_consumed = drop(f.audio_consumed, k);
      }
      for (uint32_t t = 0; t < std::min<uint32_t>(m.movie.extra_count, 2); ++t) {
        const uint32_t k = released(obj_id(m.movie.extra[t].obj), 0);
        f.track_taken[t] = drop(f.track_taken[t], k);
        f.track_consumed[t] = drop(f.track_consumed[t], k);
      }
      c->unreleased = static_cast<uint16_t>(f.video_consumed + f.audio_consumed +
                                            f.track_consumed[0] + f.track_consumed[1]);
    } else if (c->type == MMGR_TYPE_SOUND) {
      f.count = drop(f.count, released(obj_id(m.sound.obj), 0));
      c->unreleased = f.count;
    } else if (c->type == MMGR_TYPE_PICTURE && !picture_seen) {
      picture_seen = true;
      const int32_t row = mmgr_stream_to_index(m.head.stream_index);
      const uint32_t id = obj_id(m.image.still_obj);
      if (row >= 0 && id && id <= IAVOBJ_NUM) {
        const uint32_t l = left.min[id][static_cast<size_t>(row)];
        f.count = static_cast<uint16_t>(l == UNSET ? 0 : l);
        c->unreleased = f.count;
      }
    }
  }
}

// ---- the muxers' table: the frame access of the marked context a media context belongs to ----

mmgr_context* owner(fmt_media_context_t* media) {
  std::array<mmgr_context*, MMGR_MARKS> list{};
  const int32_t n = std::min<int32_t>(mmgr_run_list(list.data(), MMGR_MARKS), MMGR_MARKS);
  for (int32_t i = 0; i < n; ++i)
    if (list[static_cast<size_t>(i)] && list[static_cast<size_t>(i)]->media == media)
      return list[static_cast<size_t>(i)];
  return nullptr;
}

// A frame access call of the context that reads the media context; `missing` when none does.
template <auto F, int32_t missing, class... A>
int32_t through(fmt_media_context_t* m, A... a) {
  mmgr_context* c = owner(m);
  return c ? F(c, a...) : missing;
}
int32_t mux_get_frames(fmt_media_context_t* m, bits_info_t* last) {
  mmgr_context* c = owner(m);
  bits_info_t* d = nullptr;
  const int32_t n = c ? mmgr_get_frames(c, &d) : -1;
  if (n > 0 && d && last) *last = *d;
  return n;
}
constexpr fmt_mmgr_ops_t MUX_OPS{
    through<mmgr_next_video_frame, MMGR_FRAME_FAIL, uint32_t, bits_info_t**>,
    through<mmgr_video_frame_done, 0>,
    through<mmgr_peek_frame, MMGR_FRAME_FAIL, uint32_t, bits_info_t**>,
    through<mmgr_frame_consumed, 0>,
    through<mmgr_peek_track_frame, MMGR_FRAME_FAIL, uint32_t, uint32_t, bits_info_t**>,
    through<mmgr_track_frame_consumed, 0, uint32_t>,
    mux_get_frames};

// The JPEG muxer's picture calls: the pictures of the capture the picture context writes.
int32_t copy_picture(fmt_media_context_t* m, uint32_t n, bits_info_t* out) {
  bits_info_t* d = nullptr;
  const int32_t rc = through<mmgr_peek_picture, MMGR_FRAME_FAIL, uint32_t, bits_info_t**>(m, n, &d);
  if (rc == MMGR_FRAME_OK && d && out) *out = *d;
  return rc;
}
// The pictures of one capture that are there: never more than the capture brings, so that the
// next capture's picture (a Motion-JPEG series puts one picture after the other) is not taken
// into this file.
int32_t pictures_queued(fmt_media_context_t* m) {
  int32_t n = 0;
  const mmgr_context* c = owner(m);
  const uint32_t per_capture =
      c && c->finish == av_mux_close ? reinterpret_cast<const av_mux_ctx*>(c)->pictures : 0;
  const int32_t most = per_capture ? static_cast<int32_t>(std::min<uint32_t>(per_capture, 3)) : 3;
  bits_info_t* d = nullptr;
  while (n < most && through<mmgr_peek_picture, MMGR_FRAME_FAIL, uint32_t, bits_info_t**>(
                      m, static_cast<uint32_t>(n + 1), &d) == MMGR_FRAME_OK)
    ++n;
  return n;
}
constexpr fmt_exif_mmgr_ops_t PICTURE_OPS{copy_picture, pictures_queued,
                                          through<mmgr_picture_consumed, 0>};

// ---- file names ----

struct Names {
  std::array<char16_t, FMT_NAME_UNITS> video, image, sound;
};
Names names;
FW_BSS(names);

std::array<char16_t, FMT_NAME_UNITS>& remembered(uint32_t flags) {
  if (flags & 0x4000) return names.image;
  if (flags & 0x2000) return names.sound;
  return names.video;
}

// The DMF id serving the drive letter and class; -1 with its line when none.
int32_t root_of(char16_t letter, uint32_t vrtype) {
  const char16_t drive[3] = {letter, u':', 0};
  const int32_t id = AMP_dmf_cmd(DMF_FIND, reinterpret_cast<uintptr_t>(drive), vrtype);
  if (id < 0) FRAME_FAIL();
  return id;
}

char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

int32_t send_dmf(int32_t id, uint32_t cmd, const uintptr_t* block) {
  if (AMP_dmf_cmd(cmd, static_cast<uintptr_t>(id), reinterpret_cast<uintptr_t>(block)) < 0) {
    FRAME_FAIL();
    return -1;
  }
  return 0;
}

uintptr_t P(const void* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

int32_t mmgr_stream_to_index(uint32_t stream_id) {
  if (stream_id < ROWS) return static_cast<int32_t>(stream_id);
  printk("%s(%x) Unknown stream_id", "mmgr_stream_to_index", stream_id);
  return -1;
}

int32_t mmgr_next_video_frame(mmgr_context* c, uint32_t n, bits_info_t** out) {
  if (!is_movie(c) || !c->media->movie.video_obj) return MMGR_FRAME_FAIL;
  const uint32_t id = obj_id(c->media->movie.video_obj);
  const int32_t avail = avail_of(id);
  if (avail < 0) return MMGR_FRAME_FAIL;
  if (avail == 0) return MMGR_FRAME_NONE;
  int32_t start = position_after(id, avail, c->frames.last_video, c->frames.video_taken != 0);
  if (start < 0) {
    FRAME_FAIL();
    return MMGR_FRAME_FAIL;
  }
  const uint32_t stream = c->media->head.stream_index;
  const bits_info_t* found = nullptr;
  for (uint32_t k = 0; k < std::max<uint32_t>(n, 1); ++k) {
    int32_t at = 0;
    const int32_t rc = find_stream_frame(id, stream, start, avail, &found, &at);
    if (rc == MMGR_FRAME_EOS) *out = const_cast<bits_info_t*>(found);
    if (rc != MMGR_FRAME_OK) return rc;
    start = at + 1;
  }
  *out = const_cast<bits_info_t*>(found);
  return MMGR_FRAME_OK;
}

int32_t mmgr_video_frame_done(mmgr_context* c) {
  if (!is_movie(c)) return 0;
  bits_info_t* d = nullptr;
  const int32_t rc = mmgr_next_video_frame(c, 1, &d);
  if ((rc == MMGR_FRAME_OK || rc == MMGR_FRAME_EOS) && d) c->frames.last_video = d;
  // The end marker is a main-stream descriptor: the other streams see it without holding it.
  if (rc == MMGR_FRAME_EOS && d && fmt_desc_to_stream_index(d) != c->media->head.stream_index)
    return 0;
  ++c->frames.video_taken;
  ++c->frames.video_consumed;
  ++c->unreleased;
  return 0;
}

int32_t mmgr_peek_frame(mmgr_context* c, uint32_t n, bits_info_t** out) {
  if (!c || !c->media) return MMGR_FRAME_NOT_SERVED;
  if (c->type == MMGR_TYPE_MOVIE)
    return peek_after(obj_id(c->media->movie.audio_obj), c->frames.audio_taken, n, out);
  if (c->type == MMGR_TYPE_SOUND)
    return peek_after(obj_id(c->media->sound.obj), c->frames.count, n, out);
  return MMGR_FRAME_NOT_SERVED;
}

int32_t mmgr_frame_consumed(mmgr_context* c) {
  if (!c || !c->media) return MMGR_FRAME_NOT_SERVED;
  if (c->type == MMGR_TYPE_MOVIE) {
    ++c->frames.audio_taken;
    ++c->frames.audio_consumed;
  } else if (c->type == MMGR_TYPE_SOUND) {
    ++c->frames.count;
  } else {
    return MMGR_FRAME_NOT_SERVED;
  }
  ++c->unreleased;
  return 0;
}

int32_t mmgr_peek_track_frame(mmgr_context* c, uint32_t t, uint32_t n, bits_info_t** out) {
  if (!is_movie(c)) return MMGR_FRAME_NOT_SERVED;
  if (t >= 2 || t >= c->media->movie.extra_count) return MMGR_FRAME_FAIL;
  return peek_after(obj_id(c->media->movie.extra[t].obj), c->frames.track_taken[t], n, out);
}

int32_t mmgr_track_frame_consumed(mmgr_context* c, uint32_t t) {
  if (!is_movie(c)) return MMGR_FRAME_NOT_SERVED;
  if (t >= 2) return MMGR_FRAME_FAIL;
  ++c->frames.track_taken[t];
  ++c->frames.track_consumed[t];
  ++c->unreleased;
  return 0;
}

int32_t mmgr_peek_picture(mmgr_context* c, uint32_t n, bits_info_t** out) {
  if (!c || !c->media || c->type != MMGR_TYPE_PICTURE) return MMGR_FRAME_NOT_SERVED;
  const uint32_t id = obj_id(c->media->image.still_obj);
  if (!id) return MMGR_FRAME_FAIL;
  const int32_t avail = avail_of(id);
  if (avail <= 0) return MMGR_FRAME_FAIL;
  // The pictures of the picture contexts before this one in the run list come first.
  std::array<mmgr_context*, MMGR_MARKS> list{};
  const int32_t k = std::min<int32_t>(mmgr_run_list(list.data(), MMGR_MARKS), MMGR_MARKS);
  uint32_t skip = 0;
  for (int32_t i = 0; i < k && list[static_cast<size_t>(i)] != c; ++i)
    if (list[static_cast<size_t>(i)] && list[static_cast<size_t>(i)]->type == MMGR_TYPE_PICTURE)
      skip += list[static_cast<size_t>(i)]->frames.count;
  const uint32_t stream = c->media->head.stream_index;
  const uint32_t want = n + skip + c->frames.count;
  int32_t start = 1;
  const bits_info_t* found = nullptr;
  for (uint32_t got = 0; got < want; ++got) {
    int32_t at = 0;
    const int32_t rc = find_stream_frame(id, stream, start, avail, &found, &at);
    if (rc == MMGR_FRAME_EOS) return rc;
    // A picture of the capture not there yet is no failure: the capture is not complete.
    if (rc != MMGR_FRAME_OK) return rc == MMGR_FRAME_NONE ? rc : MMGR_FRAME_FAIL;
    if (got + 1 == skip + c->frames.count + 1) c->frames.current_picture = found;
    start = at + 1;
  }
  *out = const_cast<bits_info_t*>(found);
  return MMGR_FRAME_OK;
}

int32_t mmgr_picture_consumed(mmgr_context* c) {
  if (!c) return 0;
  ++c->frames.count;
  ++c->unreleased;
  c->frames.current_picture = nullptr;
  return 0;
}

int32_t mmgr_get_frames(mmgr_context* c, bits_info_t** out) {
  if (!is_movie(c) || !c->media->movie.video_obj) return -1;
  const uint32_t id = obj_id(c->media->movie.video_obj);
  const int32_t avail = avail_of(id);
  if (avail < 0) return -1;
  if (avail == 0) return 0;
  const int32_t start = position_after(id, avail, c->frames.last_video, c->frames.video_taken != 0);
  if (start < 0) {
    FRAME_FAIL();
    return -1;
  }
  const uint32_t stream = c->media->head.stream_index;
  int32_t count = 0;
  for (int32_t i = start; i <= avail; ++i) {
    const bits_info_t* d = peek(id, static_cast<uint32_t>(i));
    if (!d) return -1;
    if (!filled(d)) break;
    if (is_eos(d)) {
      ++count;
      *out = const_cast<bits_info_t*>(d);
      break;
    }
    if (fmt_desc_to_stream_index(d) != stream) continue;
    ++count;
    *out = const_cast<bits_info_t*>(d);
    if (!(bits_flags(*d) & FMT_PIC_FIELD_PAIR)) continue;
    // The partner follows; it counts as a second frame only with the pair flag.
    if (++i > avail) break;
    const bits_info_t* p = peek(id, static_cast<uint32_t>(i));
    if (!p || !filled(p)) break;
    if (is_eos(p)) {
      FRAME_FAIL();
      return -1;
    }
    if (c->frames.pair) ++count;
    *out = const_cast<bits_info_t*>(p);
  }
  return count;
}

int32_t mmgr_get_audio_frames(mmgr_context* c, bits_info_t** out) {
  if (!is_movie(c)) return -1;
  return newest_after(obj_id(c->media->movie.audio_obj), c->frames.audio_taken, out);
}

int32_t mmgr_get_track_frames(mmgr_context* c, uint32_t t, bits_info_t** out) {
  if (!is_movie(c) || t >= 2) return -1;
  return newest_after(obj_id(c->media->movie.extra[t].obj), c->frames.track_taken[t], out);
}

void mmgr_release_pass() {
  std::array<mmgr_context*, MMGR_MARKS> list{};
  const int32_t n = std::min<int32_t>(mmgr_run_list(list.data(), MMGR_MARKS), MMGR_MARKS);
  Rows r{};
  for (auto& row : r.min) row.fill(UNSET);
  gather(r, list.data(), n);
  bool any = false;
  for (uint32_t id = 1; id <= IAVOBJ_NUM; ++id)
    for (uint32_t v : r.min[id]) any = any || (v != 0 && v != UNSET);
  if (!any) return;
  Rows left = r;
  for (uint32_t id = 1; id <= IAVOBJ_NUM; ++id)
    if (r.kind[id]) release_object(id, r.kind[id], left.min[id]);
  settle(r, left, list.data(), n);
}

void mmgr_frames_install() {
  mmgr_set_release_op(mmgr_release_pass);
  fmt_isomux_set_mmgr(&MUX_OPS);
  fmt_exifmux_set_mmgr(&PICTURE_OPS);
}

// ---- file names ----

int32_t mmgr_get_file_name(uint32_t flags, const char16_t* ext, uint32_t kind, char16_t* out,
                           uint32_t size) {
  int32_t vrtype = -1;
  if (fmt_frame_type_from_flags(flags, &vrtype) < 0) return -1;
  const auto vr = static_cast<uint32_t>(vrtype);
  switch (flags) {
    case MMGR_FL_SECOND_FIRST:
    case MMGR_FL_MOVIE_NEXT:
    case MMGR_FL_SECOND_NEXT:
    case MMGR_FL_MOVIE_FIRST:
    case MMGR_FL_SOUND:
    case MMGR_FL_PICTURE: {
      char16_t letter = 0;
      if (flags & MMGR_FL_MAIN) {
        const int32_t drive = mw_get_root_drive();
        if (drive < 0) {
          FRAME_FAIL();
          return -1;
        }
        letter = static_cast<char16_t>(u'A' + drive);
      } else {
        letter = upper(remembered(flags)[0]);
        if (!letter) letter = u'A';
      }
      const int32_t id = root_of(letter, vr);
      if (id < 0) return -1;
      const uintptr_t block[] = {vr, P(ext), P(out), size, kind};
      if (send_dmf(id, DMF_CREATE_FILE, block) < 0) return -1;
      mmgr_keep_main_name(flags, out);
      return 0;
    }
    case MMGR_FL_MOVIE_THM:
    case MMGR_FL_PICTURE_THM: {
      const int32_t id = root_of(upper(names.video[0]), vr);
      if (id < 0) return -1;
      const uintptr_t block[] = {6, P(out), FMT_NAME_UNITS, P(names.video.data())};
      return send_dmf(id, MMGR_DMF_COMPANION, block);
    }
    case MMGR_FL_INDEX: {
      if (!ext || !ext[0]) return -1;
      const int32_t id = root_of(upper(ext[0]), vr);
      if (id < 0) return -1;
      const uintptr_t block[] = {P(out), size, P(ext)};
      return send_dmf(id, DMF_GET_TMP_FILE, block);
    }
    default: return -1;
  }
}

int32_t mmgr_companion_of(const char16_t* movie, char16_t* out) {
  int32_t vrtype = -1;
  if (!movie || !movie[0] || fmt_frame_type_from_flags(MMGR_FL_MOVIE_THM, &vrtype) < 0) return -1;
  const int32_t id = root_of(upper(movie[0]), static_cast<uint32_t>(vrtype));
  if (id < 0) return -1;
  const uintptr_t block[] = {6, P(out), FMT_NAME_UNITS, P(movie)};
  return send_dmf(id, MMGR_DMF_COMPANION, block);
}

void mmgr_keep_main_name(uint32_t flags, const char16_t* name) {
  if (!(flags & MMGR_FL_MAIN) || !name) return;
  auto& keep = remembered(flags);
  wstrncpy(keep.data(), name, FMT_NAME_UNITS - 1);
  keep[FMT_NAME_UNITS - 1] = 0;
}

const char16_t* mmgr_last_main_name() { return names.video.data(); }

int32_t mmgr_name_cb(uint32_t op, uint32_t, uint32_t, fmt_media_context_t* media,
                     mmgr_name_args* a) {
  switch (op) {
    case 1: {
      if (!a || !media) return -1;
      uint32_t flags = a->flags, kind = a->kind;
      if (media->head.type == FMT_CTX_MOVIE) {
        if (media->head.stream_index != 0 && a->option == 0) {
          const bool first = a->segment <= 1;
          flags = first ? MMGR_FL_SECOND_FIRST : MMGR_FL_SECOND_NEXT;
          kind = first ? 2 : 3;
        } else {
          kind = 0;
        }
      }
      a->flags = flags;
      a->kind = kind;
      return mmgr_get_file_name(flags, media->head.ext, kind, a->out, a->size);
    }
    case 2:
      if (!a || !media) return -1;
      return mmgr_get_file_name(a->flags, media->head.name, a->kind, a->out, a->size);
    case 3: {
      if (!a || !a->out) return -1;
      int32_t vrtype = -1;
      if (fmt_frame_type_from_flags(a->flags, &vrtype) < 0) return -1;
      FF_FILE* f =
          ff_fopen(reinterpret_cast<const char*>(a->out), reinterpret_cast<const char*>(u"w"));
      if (f) ff_fclose(f);
      const int32_t id = root_of(upper(a->out[0]), static_cast<uint32_t>(vrtype));
      if (id < 0) return -1;
      const uintptr_t block[] = {static_cast<uintptr_t>(vrtype), P(a->out)};
      return send_dmf(id, MMGR_DMF_DELETE, block);
    }
    case 4:
      if (a) a->flags = 0;
      return 0;
    default: return 0;
  }
}

int32_t mmgr_stream_is_file(int32_t stream_id) {
  uintptr_t v = 0;
  STREAM_GET_PARAM p{nullptr, MW_STREAM_ATTR, &v};
  if (AMP_stream_cmd(MW_STREAM_GET_PARAM, static_cast<uintptr_t>(stream_id),
                     reinterpret_cast<uintptr_t>(&p)) < 0) {
    FRAME_FAIL();
    return 0;
  }
  return (v & 1) ? 1 : 0;
}

// ---- the movie files of a context: open, feed, split, pause, end ----

namespace {

constexpr uint32_t EV_FILE_CLOSED = 0x40060013;
constexpr uint32_t EV_SPLIT_ASKED = 0x40060014;
constexpr uint32_t EV_SWITCHED = 0x40060017;
constexpr uint32_t EV_OPEN_FAILED = 0xB3004005;
constexpr uint32_t STM_SPLIT_EARLY = 0xBA001081;
constexpr uint32_t STM_SPLIT_AT_LIMIT = 0xBA00108C;
constexpr uint32_t STM_MOVIE_ERROR = 0xBA001087;
constexpr uint32_t STM_MAX_SEGMENTS = 0xBA001090;
constexpr uint32_t DEFAULT_MAX_SEGMENTS = 64;
constexpr uint32_t SIZE_SPLIT_TAKEN = 0x80000000;

#define FILE_FAIL() rec::fail(SRC, __LINE__)

std::string_view narrow(const char16_t* s, char* buf, size_t cap) {
  size_t n = 0;
  for (; s && s[n] && n + 1 < cap; ++n) buf[n] = static_cast<char>(s[n]);
  buf[n] = 0;
  return {buf, n};
}

int32_t name_op(av_mux_ctx* x, uint32_t op, mmgr_name_args* a) {
  const mmgr_name_fn cb = x->name_cb ? x->name_cb : mmgr_name_cb;
  return cb(op, x->base.rec_id, x->base.ctx_id, &x->media(), a);
}

bool file_backed(const av_mux_ctx* x) {
  return mmgr_stream_is_file(static_cast<int32_t>(x->stream_id)) == 1;
}

bool monitor_valid(uint32_t id) { return id != 0xFF && id != 0xFFFFFFFF; }

// The monitors watch the file being written: the storage monitor counts what the file's stream
// and the DSP still hold in memory against the card's free space, the bit-rate monitor compares
// the file's growth with the bit rate. Nothing for a context without monitors or a stream that
// is not a file. 0, or -1 with its line and nothing left running.
int32_t start_monitors(av_mux_ctx* x) {
  if (x->no_monitor || !file_backed(x)) return 0;
  const fmt_movie_info_t& m = x->media().movie;
  if (monitor_valid(x->monitor_id)) {
    const storagemon_valid_t v{x->monitor_reserve, m.video_obj ? 1u : 0u,
                               static_cast<int32_t>(x->stream_id)};
    if (AMP_monitor_cmd(MW_MON_VALIDATE, x->monitor_id, reinterpret_cast<uintptr_t>(&v)) < 0) {
      FILE_FAIL();
      return -1;
    }
  }
  x->monitor_running = 1;
  if (monitor_valid(x->monitor2_id)) {
    const pcbrmon_valid_t v{m.stream1, m.stream1_ctx};
    if (AMP_monitor_cmd(MW_MON_VALIDATE, x->monitor2_id, reinterpret_cast<uintptr_t>(&v)) < 0) {
      FILE_FAIL();
      if (monitor_valid(x->monitor_id)) AMP_monitor_cmd(MW_MON_INVALIDATE, x->monitor_id, 0);
      x->monitor_running = 0;
      return -1;
    }
  }
  return 0;
}

// A pause stops them and the end that follows finds them stopped: only what runs is stopped.
int32_t stop_monitors(av_mux_ctx* x) {
  if (!x->monitor_running) return 0;
  x->monitor_running = 0;
  int32_t rc = 0;
  if (monitor_valid(x->monitor_id) && AMP_monitor_cmd(MW_MON_INVALIDATE, x->monitor_id, 0) < 0)
    rc = -1;
  if (monitor_valid(x->monitor2_id) && AMP_monitor_cmd(MW_MON_INVALIDATE, x->monitor2_id, 0) < 0)
    rc = -1;
  if (rc) FILE_FAIL();
  return rc;
}

// The name of the context's next file (first of the recording, or the next segment) and the
// file's own media context, named after it. Without them the current name (the file before's) is
// cleared, so that the give-back of the failure reaches no file.
int32_t new_name(av_mux_ctx* x) {
  if (!file_backed(x)) {
    printk_lvl(rec::MODULE, 3, 0, "%s:%u", SRC, __LINE__);
    x->media().head.name[0] = 0;
    return 0;
  }
  char16_t name[FMT_NAME_UNITS] = {};
  if (av_mux_name_file(x, name) < 0) {
    FILE_FAIL();
    x->media().head.name[0] = 0;
    return -1;
  }
  if (av_mux_file_context(x, name) < 0) {
    mmgr_name_args a{};
    a.flags = x->name_flags;
    a.out = name;
    if (name_op(x, 3, &a) < 0) FILE_FAIL();
    x->media().head.name[0] = 0;
    return -1;
  }
  return 0;
}

void give_back_name(av_mux_ctx* x) {
  if (!file_backed(x) || !x->media().head.name[0]) return;
  mmgr_name_args a{};
  a.flags = x->name_flags;
  a.out = x->media().head.name;
  if (name_op(x, 3, &a) < 0) FILE_FAIL();
}

// The companion index file's name, when the format keeps its tables in an index.
int32_t index_name(av_mux_ctx* x) {
  fmt_movie_info_t& m = x->media().movie;
  m.index_name[0] = 0;
  if (!x->media().head.name[0]) return 0;
  mmgr_name_args a{};
  a.flags = MMGR_FL_INDEX;
  a.out = m.index_name;
  a.size = FMT_NAME_UNITS;
  if (name_op(x, 2, &a) < 0) {
    FILE_FAIL();
    return -1;
  }
  return 0;
}

// Where a file's streams ended: the decoding times the next file of split mode 4 starts at.
struct Ends {
  uint64_t video, audio;
  std::array<uint64_t, 2> track;
};
Ends ends_of(const fmt_movie_info_t& m) {
  return {m.video_last_pts, m.audio_last_pts, {m.extra[0].last_pts, m.extra[1].last_pts}};
}
uint32_t start_at(uint64_t end, uint32_t start) {
  return end == FMT_NO_TIME ? start : static_cast<uint32_t>(end);
}

// The next file's tracks start at the times the file before reached (video, audio, tracks): its
// decoding times continue.
void continue_times(fmt_media_context_t& mc, const Ends& e) {
  fmt_movie_info_t& m = mc.movie;
  m.video_frames = m.audio_frames = 0;
  m.video_read_pos = m.audio_read_pos = 0;
  m.video_start = start_at(e.video, m.video_start);
  m.audio_start = start_at(e.audio, m.audio_start);
  m.video_last_pts = m.video_type ? m.video_start : FMT_NO_TIME;
  m.audio_last_pts = m.audio_type ? m.audio_start : FMT_NO_TIME;
  for (uint32_t t = 0; t < m.extra_count && t < 2; ++t) {
    m.extra[t].start = start_at(e.track[t], m.extra[t].start);
    m.extra[t].last_pts = m.extra[t].start;
    m.extra[t].read_count = 0;
  }
}

// Every stream of the next file starts its time stamps again.
void reset_times(fmt_media_context_t& mc) {
  fmt_movie_info_t& m = mc.movie;
  m.video_start = m.audio_start = 0;
  for (fmt_extra_track_t& t : m.extra) t.start = 0;
  continue_times(mc, Ends{FMT_NO_TIME, FMT_NO_TIME, {FMT_NO_TIME, FMT_NO_TIME}});
  m.time_offset = 0;
  fmt_reset_video_time(&mc);
}

// A service of the context's files (index back-end or stream, their descriptor and context)
// taken when it holds none yet; false with its line.
template <typename T>
bool take(T*& slot, int32_t (*cmd)(uint32_t, uintptr_t, uintptr_t), uint32_t word, uintptr_t a1) {
  if (slot || cmd(word, a1, reinterpret_cast<uintptr_t>(&slot)) >= 0) return true;
  FILE_FAIL();
  return false;
}

// A movie's directory entry (its size and first cluster) reaches the card only with a sync of
// its stream. By the streams' default policy (every 16 or 64 MiB, or 7680 writes) a one-minute
// segment is never synced before its close, so a power cut left its entry at 0 bytes and the
// recovery had nothing to rebuild. A file stream writing the movie syncs after about a second
// of recording instead (a FAT sector and the entry's sector a second), so a cut costs at most
// that second and the group of pictures it ends in.
void keep_entry_near_payload(av_mux_ctx* x) {
  fmt_movie_info_t& m = x->media().movie;
  if (mmgr_stream_is_file(static_cast<int32_t>(x->stream_id)) != 1) return;
  // Without a known rate, a second of a 8 Mbit/s recording.
  constexpr uint64_t LEAST = 64u << 10, MOST = 16u << 20, UNKNOWN = 1u << 20;
  const uint64_t per_second = (uint64_t{m.enc_rate[0]} + m.enc_rate[1]) / 8;
  const uint64_t bytes = per_second ? std::clamp(per_second, LEAST, MOST) : UNKNOWN;
  m.stream1->set_param(m.stream1_ctx, MW_STREAM_SYNC_BYTES, static_cast<uintptr_t>(bytes));
}

// The stream, index back-end and format of the file named in the media context, opened; 0, or
// a result byte with everything opened here closed again.
int32_t open_file(av_mux_ctx* x) {
  fmt_movie_info_t& m = x->media().movie;
  if (!take(m.index_ops, AMP_index_cmd, IDX_CMD_GET_DESC, x->index_id) ||
      !take(m.index_instance, AMP_index_cmd, IDX_CMD_TAKE_CTX, 0) ||
      !take(m.stream1, AMP_stream_cmd, MW_STREAM_GET_DESC, x->stream_id) ||
      !take(m.stream1_ctx, AMP_stream_cmd, MW_STREAM_TAKE_CTX, 0))
    return 0x83;
  const STREAM_DESC* sd = m.stream1;
  if (sd->open(m.stream1_ctx, x->media().head.name, u"w") != 0) {
    FILE_FAIL();
    mw_post_event(EV_OPEN_FAILED);
    return 0x81;
  }
  sd->func(MW_STREAM_SPEED_ON, reinterpret_cast<uintptr_t>(m.stream1_ctx), 0);
  keep_entry_near_payload(x);
  const fmt_ops_t* ops = nullptr;
  if (AMP_format_cmd(FMT_GET_OPS, x->format_id, reinterpret_cast<uintptr_t>(&ops)) < 0 || !ops) {
    FILE_FAIL();
    sd->func(MW_STREAM_SPEED_OFF, reinterpret_cast<uintptr_t>(m.stream1_ctx), 0);
    sd->close(m.stream1_ctx);
    return 0x83;
  }
  mmgr_idx_frame_limit(&x->media());
  x->handle = fmt_handle_t{FMT_CTX_MOVIE, &x->media(), nullptr};
  if (ops->open(&x->handle) < 0) {
    FILE_FAIL();
    AMP_format_cmd(FMT_PUT_OPS, reinterpret_cast<uintptr_t>(&ops), 0);
    x->handle = fmt_handle_t{};
    sd->func(MW_STREAM_SPEED_OFF, reinterpret_cast<uintptr_t>(m.stream1_ctx), 0);
    if (sd->close(m.stream1_ctx) != 0) FILE_FAIL();
    return 0x83;
  }
  x->fmt = ops;
  x->file_open = 1;
  return 0;
}

// The current file closed: its format (the muxer writes its tables), then its stream. 0 or a
// result byte.
int32_t close_file(av_mux_ctx* x) {
  if (!x->file_open) return 0;
  fmt_movie_info_t& m = x->media().movie;
  int32_t rc = 0;
  // The muxer closes only a movie whose streams ended.
  m.video_last_pts = m.audio_last_pts = FMT_NO_TIME;
  for (uint32_t t = 0; t < m.extra_count; ++t) m.extra[t].last_pts = FMT_NO_TIME;
  if (x->fmt && x->fmt->close(&x->handle) < 0) {
    FILE_FAIL();
    rc = 0x83;
  }
  if (x->fmt) AMP_format_cmd(FMT_PUT_OPS, reinterpret_cast<uintptr_t>(&x->fmt), 0);
  x->fmt = nullptr;
  x->handle = fmt_handle_t{};
  m.stream1->func(MW_STREAM_SPEED_OFF, reinterpret_cast<uintptr_t>(m.stream1_ctx), 0);
  if (m.stream1->close(m.stream1_ctx) != 0) {
    FILE_FAIL();
    if (!rc) rc = 0x81;
  }
  x->file_open = 0;
  // From here on the embedded media context is the current one again, holding the file's name.
  if (av_mux_file_context_end(x) < 0 && !rc) rc = 0x83;
  mmgr_name_args a{};
  a.flags = x->name_flags;
  a.out = x->media().head.name;
  a.last_main = mmgr_last_main_name();
  a.value = 1;
  if (name_op(x, 16, &a) < 0) FILE_FAIL();
  return rc;
}

// The stream and index contexts given back: the recording's last file is closed.
void release_all(av_mux_ctx* x) {
  fmt_movie_info_t& m = x->media().movie;
  if (m.stream1_ctx)
    AMP_stream_cmd(MW_STREAM_RELEASE_CTX, 0, reinterpret_cast<uintptr_t>(m.stream1_ctx));
  if (m.stream1) AMP_stream_cmd(MW_STREAM_PUT_DESC, reinterpret_cast<uintptr_t>(&m.stream1), 0);
  if (m.index_instance)
    AMP_index_cmd(IDX_CMD_RELEASE_CTX, 0, reinterpret_cast<uintptr_t>(m.index_instance));
  if (m.index_ops) AMP_index_cmd(IDX_CMD_PUT_DESC, reinterpret_cast<uintptr_t>(&m.index_ops), 0);
  m.stream1 = nullptr;
  m.stream1_ctx = nullptr;
  m.index_instance = nullptr;
  m.index_ops = nullptr;
  mmgr_name_args a{};
  a.flags = x->name_flags;
  a.last_main = mmgr_last_main_name();
  if (name_op(x, 17, &a) < 0) FILE_FAIL();
}

// What the file holds in time-scale ticks: its pictures, or its sound in a movie without them.
uint64_t file_ticks(const fmt_movie_info_t& m) {
  if (m.video_type) return uint64_t{m.video_frames} * m.frame_tick;
  return static_cast<uint64_t>(m.audio_frames * m.audio_frame_duration);
}

// The status line of a file event; a split, pause and resume also tell the decoding times.
enum class Line { Paused, Resume, Split, End, Error };
void status_line(Line what, const av_mux_ctx* x) {
  const fmt_movie_info_t& m = x->media().movie;
  const auto dur =
      static_cast<unsigned long long>(m.time_scale ? file_ticks(m) * 1000 / m.time_scale : 0);
  const unsigned id = x->media().head.stream_index;
  const auto vdts = static_cast<unsigned long long>(m.video_last_pts);
  const auto adts = static_cast<unsigned long long>(m.audio_last_pts);
  switch (what) {
    case Line::Paused:
      printk("MMGR Paused [%u]: vcfno=%u acfno=%u vcfno_r=%u duration=%llu vdts=%llu, adts=%llu",
             id, m.video_frames, m.audio_frames, m.video_frame_counter, dur, vdts, adts);
      break;
    case Line::Resume:
      printk("MMGR Resume [%u]: vcfno=%u acfno=%u vcfno_r=%u durtation=%llu vdts=%llu adts=%llu",
             id, m.video_frames, m.audio_frames, m.video_frame_counter, dur, vdts, adts);
      break;
    case Line::Split:
      printk("MMGR Split [%u]: vcfno=%u acfno=%u vcfno_r=%u duration=%llu vdts=%llu, adts=%llu", id,
             m.video_frames, m.audio_frames, m.video_frame_counter, dur, vdts, adts);
      break;
    case Line::End:
      printk("MMGR End [%u]: vcfno=%u acfno=%u vcfno_r=%u duration=%llu", id, m.video_frames,
             m.audio_frames, m.video_frame_counter, dur);
      break;
    case Line::Error:
      printk("MMGR Error [%u]: vcfno=%u acfno=%u vcfno_r=%u duration=%llu", id, m.video_frames,
             m.audio_frames, m.video_frame_counter, dur);
      break;
  }
}

// The recording's time at a pause, over the files its pauses closed and the file now paused,
// kept in the pause record of the instance (64 bits of 90 kHz ticks) by the main stream's
// context. A pause that closes its file adds the file's time to what the closed ones held.
void note_pause(av_mux_ctx* x, bool closing) {
  const fmt_movie_info_t& m = x->media().movie;
  const uint64_t file = m.time_scale ? file_ticks(m) * 90000 / m.time_scale : 0;
  const uint64_t at = x->paused_at + file;
  if (closing) x->paused_at = at;
  av_private_context* c = mw_av_rec_instance(x->base.pipe);
  if (!c || x->media().head.stream_index != 0) return;
  c->set.pause_rec[0] = static_cast<uint32_t>(at);
  c->set.pause_rec[1] = static_cast<uint32_t>(at >> 32);
}

// A GPS track that ran ahead of the pictures at a pause starts again that much later at the
// resume, so that its frames stay beside the pictures they were taken with; one that fell behind
// is only told about.
void gps_gap(av_mux_ctx* x) {
  const fmt_movie_info_t& m = x->media().movie;
  if ((!m.video_type && !m.audio_type) || !m.time_scale) return;
  const auto v = static_cast<uint64_t>(m.video_tick * 16777216.0);
  const auto a = static_cast<uint64_t>(m.audio_frame_duration * 16777216.0);
  const uint64_t ref = m.video_type ? m.video_start + ((uint64_t{m.video_frames} * v) >> 24)
                                    : m.audio_start + ((uint64_t{m.audio_frames} * a) >> 24);
  for (uint32_t t = 0; t < std::min<uint32_t>(m.extra_count, 2); ++t) {
    const fmt_extra_track_t& e = m.extra[t];
    if (e.type != TRACK_GPS || x->track_task[t] < 0) continue;
    const uint64_t at = e.start + uint64_t{e.frames} * e.period;
    if (at < ref) {
      FILE_FAIL();
      continue;
    }
    const uint64_t ms = (at - ref) * 1000 / m.time_scale;
    AMP_ext_cmd(EXT_SET_DELAY, static_cast<uintptr_t>(ms),
                static_cast<uintptr_t>(x->track_task[t]));
  }
}

// A file kept open across a pause goes on where its streams stopped: their decoding times are
// those of the frames written, and the pictures of the restarted encoder are timed from there
// (its clock counts again from the resume).
void continue_after_pause(fmt_media_context_t& mc) {
  fmt_movie_info_t& m = mc.movie;
  if (m.video_type) {
    const auto v = static_cast<uint64_t>(m.video_tick * 16777216.0);
    m.video_last_pts = m.video_start + ((uint64_t{m.video_frames} * v) >> 24);
    m.video_last_pts_copy = m.video_last_pts;
  }
  if (m.audio_type) {
    const auto a = static_cast<uint64_t>(m.audio_frame_duration * 16777216.0);
    m.audio_last_pts = m.audio_start + ((uint64_t{m.audio_frames} * a) >> 24);
    m.audio_last_pts_copy = m.audio_last_pts;
  }
  for (uint32_t t = 0; t < std::min<uint32_t>(m.extra_count, 2); ++t)
    m.extra[t].last_pts = m.extra[t].start + uint64_t{m.extra[t].frames} * m.extra[t].period;
  const uint64_t at = m.video_type ? m.video_last_pts : 0;
  fmt_reset_video_time(&mc);
  m.time_offset = static_cast<uint32_t>(at);
}

// The first file of a recording (state 1), or the next one after a pause (state 3).
// A stream or format switch asked for takes effect with the next file: the new file stream
// (its implementation taken again at the open) and, for a format switch, the new container.
void take_switch(av_mux_ctx* x) {
  const av_mux_pending& p = x->pending;
  if (!p.word) return;
  if (p.word == MMGR_MSG_SWITCH_FORMAT) {
    // A format id that names no format (a request meant for something else) would fail the
    // next file's open and end the recording there: the recording goes on as it was.
    const fmt_ops_t* ops = nullptr;
    if (AMP_format_cmd(FMT_GET_OPS, p.a, reinterpret_cast<uintptr_t>(&ops)) < 0 || !ops) {
      FILE_FAIL();
      return;
    }
    x->format_id = p.a;
  }
  const uint32_t stream = p.word == MMGR_MSG_SWITCH_FORMAT ? p.b : p.a;
  fmt_movie_info_t& m = x->media().movie;
  if (stream != x->stream_id && m.stream1) {
    AMP_stream_cmd(MW_STREAM_PUT_DESC, reinterpret_cast<uintptr_t>(&m.stream1), 0);
    m.stream1 = nullptr;
  }
  x->stream_id = stream;
}

// A named file that could not be opened: its name given back, its media context ended.
int32_t not_opened(av_mux_ctx* x, int32_t rc) {
  give_back_name(x);
  x->media().head.name[0] = 0;
  av_mux_file_context_end(x);
  return rc;
}

int32_t open_next(av_mux_ctx* x) {
  take_switch(x);
  if (new_name(x) < 0) return 0x82;
  if (index_name(x) < 0) return not_opened(x, 0x82);
  const int32_t rc = open_file(x);
  if (rc) return not_opened(x, rc);
  av_thumb_file_opened(x);
  if (recorder_mmgr_set_flags(1, 16 + static_cast<uint32_t>(x->base.mark_slot)) < 0) FILE_FAIL();
  return 0;
}

int32_t post(uint32_t ev) {
  if (mw_post_event(ev) < 0) {
    FILE_FAIL();
    return 0x85;
  }
  return 0;
}

// The card behind a drive letter at high speed while the guard lives (nothing for no letter).
class SpeedGuard {
 public:
  explicit SpeedGuard(char16_t drive)
      : drive_(static_cast<char>(drive)), on_(drive && stg_set_card_speed(drive_, 2) == 0) {}
  ~SpeedGuard() {
    if (on_ && stg_set_card_speed(drive_, 0) < 0) FILE_FAIL();
  }
  SpeedGuard(const SpeedGuard&) = delete;
  SpeedGuard& operator=(const SpeedGuard&) = delete;

 private:
  char drive_;
  bool on_;
};

// A clip's end (its split time, or a switch asked now): switched back onto the recording's
// muxer, or ended without a switch, the context keeps the last seconds again; switched onto the
// pre-record muxer pair again, the next clip opens at once. The loop files are not touched.
int32_t clip_split(av_mux_ctx* x) {
  status_line(Line::Split, x);
  const av_mux_pending p = x->pending;
  x->pending = av_mux_pending{};
  int32_t rc = close_file(x);
  if (rc) return rc;
  reset_times(x->media());
  const auto prec = static_cast<uint32_t>(mw_impl_ids[MW_ROW_FORMAT_PREC]);
  if (p.word == MMGR_MSG_SWITCH_FORMAT && p.a == prec) {
    if ((rc = open_next(x)) != 0) return rc;
  } else {
    x->prerecording = 1;
    x->base.state = 0;
    x->media().movie.frame_limit = 0xFFFFFFFF;
  }
  return p.word ? post(EV_SWITCHED) : 0;
}

// A split point: the file closed and the next one opened by the split mode, or the state
// machine told.
int32_t split(av_mux_ctx* x) {
  if (x->event_prec) return clip_split(x);
  fmt_movie_info_t& m = x->media().movie;
  const uint32_t mode = x->cfg->split_type;
  const bool asked = m.frame_limit == 0 && x->base.role != 2;
  if (mode != 2 && mode != 3 && mode != 4) {
    const uint32_t msg = m.video_frames < m.frame_limit ? STM_SPLIT_EARLY : STM_SPLIT_AT_LIMIT;
    if (rec_stmgr_snd_msg(msg, 0, x->base.pipe) < 0) {
      FILE_FAIL();
      return 0x85;
    }
    m.frame_limit = 0xFFFFFFFF;
    m.size_limit |= SIZE_SPLIT_TAKEN;
    if (!x->base.media) return 0;
    status_line(Line::Split, x);
    return 0;
  }
  status_line(Line::Split, x);
  // Split mode 2 switches files with the card's bus at high speed, given back afterwards.
  const SpeedGuard fast(mode == 2 ? x->media().head.name[0] : u'\0');
  const Ends ends = ends_of(m);
  // A stream switch taken with the next file gives the monitors the new stream.
  const bool restart = x->pending.word && x->monitor_running;
  if (restart) stop_monitors(x);
  int32_t rc = close_file(x);
  if (rc) return rc;
  if (mode == 2 && x->segment >= x->max_segments) {
    FILE_FAIL();
    rec_stmgr_snd_msg(STM_MAX_SEGMENTS, 0, x->base.pipe);
    return 0x85;
  }
  if (mode == 4) continue_times(x->media(), ends);
  else reset_times(x->media());
  if (mode != 2) x->segment = 0;
  rc = open_next(x);
  if (rc) return rc;
  if (restart && start_monitors(x) < 0) return 0x85;
  if (asked && (rc = post(EV_SPLIT_ASKED)) != 0) return rc;
  if (x->pending.word) {
    x->pending = av_mux_pending{};
    if ((rc = post(EV_SWITCHED)) != 0) return rc;
  }
  return post(EV_FILE_CLOSED);
}

int32_t movie_end(av_mux_ctx* x);

int32_t movie_step(av_mux_ctx* x, uint32_t p1) {
  uint8_t& st = x->base.state;
  if (x->max_segments && x->segment > x->max_segments) {
    printk_lvl(rec::MODULE, 1, 0, "%s:%u", SRC, __LINE__);
    return 0x83;
  }
  if (st == 1 || st == 3) {
    const bool first = st == 1;
    if (!first) {
      // Paused no longer: a stop waits for this context's end again.
      if (recorder_mmgr_clr_flags(1, static_cast<uint32_t>(x->base.mark_slot)) < 0) FILE_FAIL();
    }
    if (first || x->new_file_on_resume) {
      if (!first) reset_times(x->media());
      const int32_t rc = open_next(x);
      if (rc) return rc;
    } else {
      continue_after_pause(x->media());
      if (recorder_mmgr_set_flags(1, 16 + static_cast<uint32_t>(x->base.mark_slot)) < 0)
        FILE_FAIL();
    }
    if (start_monitors(x) < 0) {
      movie_end(x);
      give_back_name(x);
      return 0x85;
    }
    char buf[FMT_NAME_UNITS];
    if (first)
      printk("Stream[%x] %s Opened", x->media().head.stream_index,
             narrow(x->media().head.name, buf, sizeof buf).data());
    else status_line(Line::Resume, x);
    st = 5;
    // A clip opened on request: the application sets its length and what follows it.
    if (first && x->event_prec) post(EV_SWITCHED);
  }
  if (x->interval && p1 != 0xFFFF) {
    bits_info_t* last = nullptr;
    // The interval counts pictures, or the sound's frames in a movie without pictures.
    const int32_t n = x->media().movie.video_type ? mmgr_get_frames(&x->base, &last)
                                                : mmgr_get_audio_frames(&x->base, &last);
    if (n < 0) return 0x83;
    if (n < x->interval) return 0;
  }
  if (!x->fmt) return 0x83;
  const int32_t rc = x->fmt->process(&x->handle, FMT_OP_FORWARD, 0, 0);
  switch (rc) {
    case FMT_MUX_ENDED: return st == 4 ? 0x42 : 0x41;
    case -5:
    case FMT_MUX_FRAME_SPLIT:
    case FMT_MUX_SIZE_SPLIT: return MMGR_RES_SPLIT;
    case -1: return 0x83;
    default: return rc >= -2 && p1 == 0xFFFF ? MMGR_RES_EOS : 0;
  }
}

int32_t movie_end(av_mux_ctx* x) {
  const int32_t stopped = stop_monitors(x);
  const int32_t rc = close_file(x) | stopped;
  release_all(x);
  return rc ? -1 : 0;
}

}  // namespace

int32_t mmgr_movie_end(av_mux_ctx* x) { return x ? movie_end(x) : -1; }

int32_t mmgr_movie_result(av_mux_ctx* x, int32_t result, uint32_t) {
  uint8_t& st = x->base.state;
  // A clip that cannot go on is closed as far as it came and its context keeps the last seconds
  // again: the loop recording is not stopped for it.
  if (x->event_prec && ((result & MMGR_RES_ERROR) || (result == MMGR_RES_SPLIT && split(x)))) {
    const bool open = x->file_open;
    movie_end(x);
    if (!open) give_back_name(x);
    status_line(Line::Error, x);
    x->pending = av_mux_pending{};
    reset_times(x->media());
    x->prerecording = 1;
    st = 0;
    return -1;
  }
  if (x->event_prec && result == MMGR_RES_SPLIT) return 0;
  if (result == MMGR_RES_SPLIT) {
    const int32_t rc = split(x);
    if (rc == 0) return 0;
    const bool open = x->file_open;
    stop_monitors(x);
    close_file(x);
    release_all(x);
    if (!open) give_back_name(x);
    status_line(Line::Error, x);
    st = 0;
    rec_stmgr_snd_msg(STM_MOVIE_ERROR, 0, x->base.pipe);
    return -1;
  }
  if (result == 0x41) {
    status_line(Line::End, x);
    const int32_t rc = movie_end(x);
    st = MMGR_CTX_ENDED;
    return rc;
  }
  if (result == 0x42) {
    // The file stays open across the pause, or (new file on resume) the pause closes it and the
    // resume opens the next segment.
    status_line(Line::Paused, x);
    stop_monitors(x);
    note_pause(x, x->new_file_on_resume);
    gps_gap(x);
    const int32_t rc = x->new_file_on_resume ? close_file(x) : 0;
    if (rc == 0 && x->new_file_on_resume) post(EV_FILE_CLOSED);
    if (recorder_mmgr_set_flags(1, static_cast<uint32_t>(x->base.mark_slot)) < 0) FILE_FAIL();
    st = 2;
    return rc ? -1 : 0;
  }
  if (result & MMGR_RES_ERROR) {
    if (st == 4 || st == 5) movie_end(x);
    status_line(Line::Error, x);
    st = MMGR_CTX_ENDED;
    if (rec_stmgr_snd_msg(STM_MOVIE_ERROR, 0, x->base.pipe) < 0) FILE_FAIL();
    return -1;
  }
  return 0;
}

int32_t mmgr_movie_setup(av_mux_ctx* x, const iav_encode_setup_rec& v, uint16_t width,
                         uint16_t height, const rec_audio_track_t* audio, uint32_t audio_obj,
                         const rec_movie_track_t* tracks, uint32_t track_count) {
  if (!x || !x->cfg) return -1;
  const av_movie_cfg_t& cfg = *x->cfg;
  fmt_media_context_t& mc = x->media();
  fmt_movie_info_t& m = mc.movie;
  m.size_limit = cfg.split_size * 1024;
  m.split_time = cfg.split_time;
  m.frame_limit = 0xFFFFFFFF;
  x->segment = 0;
  // The pictures' four-character code as the file holds it: "H264" (an AVI names its decoder by
  // it; the ISO boxes carry their own). A movie without a video object is its sound alone; its
  // timing fields stay, as the index planning counts in them.
  m.video_type = m.video_obj ? FCC_H264 : 0;
  m.m = v.M ? v.M : 1;
  m.n = v.N ? v.N : 1;
  m.hierarchy = m.m >= 4 ? 1 : 0;
  m.idr_interval = v.idr_interval ? v.idr_interval : 1;
  m.width = m.display_width = width;
  m.height = m.display_height = height;
  m.par_h = m.par_v = 1;
  m.aspect_x = static_cast<uint16_t>(cfg.ar_x ? cfg.ar_x : 16);
  m.aspect_y = static_cast<uint16_t>(cfg.ar_y ? cfg.ar_y : 9);
  m.pts_clock = 90000;
  m.rate_divisor = 1;
  m.rate_factor = 1.0;
  m.video_tick = m.frame_tick;
  // The encoder sends each reference picture before the B pictures that precede it.
  m.fixed_offset = 1;
  m.enc_rate[0] = v.average_bitrate;
  m.video_start = 0;
  uint32_t info[6] = {};
  if (m.video_obj && iavobj_get_bits_buf_info(m.video_obj->id, info) == 0) {
    m.video_ring_base = info[1];
    m.video_ring_limit = info[2] + 1;
  } else if (m.video_obj || !audio || !audio->tag || !audio_obj) {
    FILE_FAIL();
    return -1;
  }
  m.audio_type = 0;
  m.audio_obj = nullptr;
  m.audio_last_pts = FMT_NO_TIME;
  if (audio && audio->tag && audio_obj) {
    if (iavobj_get_bits_buf_info(audio_obj, info) != 0) {
      FILE_FAIL();
      return -1;
    }
    m.audio_obj = const_cast<iavobj_t*>(&iavobj_hdr_get()->obj[audio_obj - 1]);
    m.audio_ring_base = info[1];
    m.audio_ring_limit = info[2] + 1;
    m.audio_type = audio->tag;
    m.channels = audio->channels;
    m.sample_rate = audio->rate;
    m.audio_samples_per_frame = audio->samples;
    m.bits_per_sample = audio->tag == 0x11 ? 4 : 16;
    m.enc_rate[1] = audio->bit_rate;
    // Audio times run on the video's clock: a frame lasts its samples in time-scale ticks.
    m.audio_frame_duration =
        audio->rate ? double(audio->samples) * m.time_scale / audio->rate : 1.0;
  }
  m.extra_count = 0;
  x->track_task[0] = x->track_task[1] = -1;
  for (uint32_t t = 0; tracks && t < std::min<uint32_t>(track_count, 2); ++t) {
    const rec_movie_track_t& k = tracks[t];
    x->track_task[t] = k.task;
    if (!k.obj || iavobj_get_bits_buf_info(k.obj, info) != 0) {
      FILE_FAIL();
      return -1;
    }
    fmt_extra_track_t& e = m.extra[m.extra_count++];
    e = fmt_extra_track_t{};
    if (k.kind >= 1 && k.kind <= 3) {
      e.type = TRACK_GPS;
    } else {
      e.type = 0x10000 + t;
      FILE_FAIL();
    }
    e.obj = const_cast<iavobj_t*>(&iavobj_hdr_get()->obj[k.obj - 1]);
    e.ring_base = info[1];
    e.ring_limit = info[2] + 1;
    // A frame lasts its period in the movie's time-scale ticks.
    e.period = static_cast<uint32_t>(uint64_t{k.period} * m.time_scale / 1000);
  }
  reset_times(mc);
  m.index_block = mmgr_idx_take_block();
  if (!m.index_block) {
    FILE_FAIL();
    return -1;
  }
  x->max_segments = DEFAULT_MAX_SEGMENTS;
  x->result = mmgr_movie_result;
  // The storage monitor keeps five seconds of the stream's bit rate free; the bit-rate monitor
  // steers only a rate control that leaves the average to it.
  x->monitor_reserve = (v.average_bitrate >> 13) * 5;
  if ((v.rc_bits & 0xFF) != 2) x->monitor2_id = 0xFF;
  return mmgr_idx_register(&mc, x->base.role, static_cast<int32_t>(cfg.format), x->index_id);
}

const av_movie_file_ops mmgr_movie_files{av_mux_prerecord_feed, movie_step, movie_end};
