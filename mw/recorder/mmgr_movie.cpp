// The muxers' frame access: the next frame of the stream a mux context records, found in the
// buffer object that several contexts may share (the main and second video streams share the
// video object), the counts of what each context consumed, and the release pass that gives a
// descriptor back to its object only once every context reading its stream is done with it, in
// ring order. Also the file names every mux context asks of the media-file module.
#include <algorithm>
#include <array>
#include <cstring>

#include "arch/dram.h"
#include "ff.h"
#include "mw/dmf.h"
#include "mw/format.h"
#include "mw/isomux.h"
#include "mw/mw_util.h"
#include "mw/recorder.h"
#include "mw/stream.h"
#include "printk.h"
#include "rec_priv.h"
#include "system.h"
#include "wstr.h"

namespace {

constexpr const char* SRC = "mw/recorder/mmgr_movie.cpp";
#define FRAME_FAIL() rec::fail(SRC, __LINE__)

constexpr uint32_t DESC = sizeof(bits_info_t);
constexpr uint32_t MMGR_DMF_DELETE = 0xBC00001C;
constexpr uint32_t MMGR_DMF_COMPANION = 0xBC000026;
constexpr uint32_t UNSET = 0xFFFF;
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
    const uint32_t row = kind == KIND_STREAM ? fmt_desc_to_stream_index(d) : 0;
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
    if (rc != MMGR_FRAME_OK) return MMGR_FRAME_FAIL;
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
      if (flags & MMGR_FL_MAIN) {
        auto& keep = remembered(flags);
        wstrncpy(keep.data(), out, FMT_NAME_UNITS - 1);
        keep[FMT_NAME_UNITS - 1] = 0;
      }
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
