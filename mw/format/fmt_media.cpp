// Media contexts with their stream contexts, as the recorder, the player and the editor take
// them: the open request for a file, and create, duplicate and delete for the three kinds. Every
// step goes through the format and stream entries; a failing create gives back what it took.
#include <cstring>

#include "fmt_priv.h"
#include "mw/format.h"

namespace {

uintptr_t U(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The values index TAKE and GIVE below, so the order here and in both tables must change together.
enum Kind { MOVIE = 0, IMAGE = 1, SOUND = 2 };

// The stream slots of a context of the kind.
struct Slots {
  const STREAM_DESC** desc[2] = {};
  STREAM_CONTEXT** ctx[2] = {};
};
Slots slots_of(fmt_media_context_t* c, Kind k) {
  Slots s;
  if (k == MOVIE) {
    s.desc[0] = &c->movie.stream1, s.ctx[0] = &c->movie.stream1_ctx;
    s.desc[1] = &c->movie.stream2, s.ctx[1] = &c->movie.stream2_ctx;
  } else if (k == SOUND) {
    s.desc[0] = &c->sound.stream1, s.ctx[0] = &c->sound.stream1_ctx;
    s.desc[1] = &c->sound.stream2, s.ctx[1] = &c->sound.stream2_ctx;
  } else {
    // A picture has one stream: its second pair of pointers stays null, and the loops over the
    // slots skip it.
    s.desc[0] = &c->image.stream1, s.ctx[0] = &c->image.stream1_ctx;
  }
  return s;
}

// Undoes attach_streams. With descs set it also puts back the descriptors, which is right only for
// contexts made by id, since those descriptors were fetched here; otherwise they belong to the
// caller. Each stream context pointer is nulled once released, so it cannot be released twice.
void give_streams(fmt_media_context_t* c, Kind k, bool descs) {
  const Slots s = slots_of(c, k);
  for (int i = 0; i < 2; ++i) {
    if (!s.ctx[i]) continue;
    if (*s.ctx[i]) AMP_stream_cmd(MW_STREAM_RELEASE_CTX, 0, U(*s.ctx[i]));
    *s.ctx[i] = nullptr;
    if (descs && *s.desc[i]) {
      // The entry gets the address of a local copy, so the context's own field is not changed
      // through it.
      const STREAM_DESC* d = *s.desc[i];
      AMP_stream_cmd(MW_STREAM_PUT_DESC, U(&d), 0);
    }
  }
}

// Stream contexts for the given implementations, stored in the context; false when one is
// refused (those taken are given back).
bool attach_streams(fmt_media_context_t* c, Kind k, const STREAM_DESC* s1, const STREAM_DESC* s2) {
  const Slots s = slots_of(c, k);
  const STREAM_DESC* given[2] = {s1, s2};
  // Both slots are filled before the first take, because a refusal below calls give_streams, which
  // releases every non-null pointer it finds and must not meet a leftover one.
  for (int i = 0; i < 2; ++i) {
    if (!s.desc[i]) continue;
    *s.desc[i] = given[i];
    *s.ctx[i] = nullptr;
  }
  for (int i = 0; i < 2; ++i) {
    if (!s.desc[i] || !given[i]) continue;
    if (AMP_stream_cmd(MW_STREAM_TAKE_CTX, 0, U(s.ctx[i])) < 0) {
      FMT_FAIL();
      give_streams(c, k, false);
      return false;
    }
  }
  return true;
}

constexpr uint32_t TAKE[3] = {FMT_TAKE_MOVIE, FMT_TAKE_IMAGE, FMT_TAKE_SOUND};
constexpr uint32_t GIVE[3] = {FMT_GIVE_MOVIE, FMT_GIVE_IMAGE, FMT_GIVE_SOUND};

// The take looks the name up in the pool and parses the file when no usable record is cached. The
// stream contexts are attached afterwards, because the parse uses stream contexts of its own and
// leaves the fields null.
fmt_media_context_t* create(Kind k, const char16_t* name, const STREAM_DESC* s1,
                            const STREAM_DESC* s2, uint32_t refresh) {
  fmt_open_param_t p{};
  if (fmt_fill_open_param(&p, name, s1, k == IMAGE ? nullptr : s2, refresh) < 0) return nullptr;
  fmt_media_context_t* c = nullptr;
  const int32_t rc = AMP_format_cmd(TAKE[k], U(&c), U(&p));
  // The demuxer and the handle serve only the take, so both go back whether it succeeded or not.
  AMP_format_cmd(FMT_PUT_OPS, U(&p.demuxer), 0);
  AMP_format_cmd(FMT_GIVE_HANDLE, 0, U(p.handle));
  if (rc < 0 || !c) {
    FMT_FAIL();
    return nullptr;
  }
  if (!attach_streams(c, k, s1, k == IMAGE ? nullptr : s2)) {
    // State 0 frees the slot and drops its record, while remove passes 2 to keep the record
    // cached.
    AMP_format_cmd(GIVE[k], U(c), 0);
    return nullptr;
  }
  return c;
}

const STREAM_DESC* stream_by_id(int32_t id) {
  const STREAM_DESC* d = nullptr;
  if (id < 0 || AMP_stream_cmd(MW_STREAM_GET_DESC, static_cast<uintptr_t>(id), U(&d)) < 0)
    return nullptr;
  return d;
}

void put_stream(const STREAM_DESC* d) {
  if (d) AMP_stream_cmd(MW_STREAM_PUT_DESC, U(&d), 0);
}

// On success the descriptors stay with the context until a delete by id puts them back. On failure
// they are put back here, which is why attach_streams leaves them alone when it fails.
fmt_media_context_t* create_by_id(Kind k, const char16_t* name, int32_t id1, int32_t id2) {
  const STREAM_DESC* s1 = stream_by_id(id1);
  const STREAM_DESC* s2 = k == IMAGE ? nullptr : stream_by_id(id2);
  fmt_media_context_t* c = nullptr;
  // A negative id2 means no second stream, but an id2 of zero or more that finds no descriptor
  // fails the whole create.
  if (s1 && (k == IMAGE || id2 < 0 || s2)) c = create(k, name, s1, s2, 0);
  if (!c) {
    put_stream(s1);
    put_stream(s2);
    FMT_FAIL();
  }
  return c;
}

// The request carries no demuxer, so the take parses nothing and hands over a reset context under
// the new name, which is then filled from src.
fmt_media_context_t* dup(Kind k, const char16_t* name, const fmt_media_context_t* src,
                         const STREAM_DESC* s1, const STREAM_DESC* s2) {
  if (!name || !src) return nullptr;
  fmt_open_param_t p{};
  for (int i = 0; i + 1 < FMT_NAME_UNITS && name[i]; ++i) p.name[i] = name[i];
  p.stream1 = s1;
  p.stream2 = s2;
  fmt_media_context_t* c = nullptr;
  if (AMP_format_cmd(TAKE[k], U(&c), U(&p)) < 0 || !c) {
    FMT_FAIL();
    return nullptr;
  }
  // The copy comes first, so that attach_streams has the last word on the stream fields and they
  // hold this context's own streams.
  if (fmt_copy_media_context(c, src) < 0 || !attach_streams(c, k, s1, k == IMAGE ? nullptr : s2)) {
    AMP_format_cmd(GIVE[k], U(c), 0);
    return nullptr;
  }
  return c;
}

int32_t remove(Kind k, fmt_media_context_t* c, bool descs) {
  if (!c) return 0;
  give_streams(c, k, descs);
  // State 2 clears the held mark but keeps the record, so the next create for the same name can
  // skip the parse.
  return AMP_format_cmd(GIVE[k], U(c), 2);
}

}  // namespace

// On success the caller owes two returns, FMT_PUT_OPS for the demuxer and FMT_GIVE_HANDLE for the
// handle, as create does. On failure nothing is left to give back.
int32_t fmt_fill_open_param(fmt_open_param_t* p, const char16_t* name, const STREAM_DESC* s1,
                            const STREAM_DESC* s2, uint32_t refresh) {
  if (!p || !name) return -1;
  *p = fmt_open_param_t{};
  uint32_t index = 0, answer = 0;
  const fmt_find_result_t found{&index, &answer};
  if (AMP_format_cmd(FMT_FIND_DEMUXER, U(name), U(&found)) < 0 ||
      AMP_format_cmd(FMT_GET_OPS, index, U(&p->demuxer)) < 0) {
    FMT_FAIL();
    return -1;
  }
  if (AMP_format_cmd(FMT_TAKE_HANDLE, 0, U(&p->handle)) < 0) {
    AMP_format_cmd(FMT_PUT_OPS, U(&p->demuxer), 0);
    FMT_FAIL();
    return -1;
  }
  p->stream1 = s1;
  p->stream2 = s2;
  // The record was zeroed above and the loop stops one unit short, so a name that is too long is
  // cut and still terminated.
  for (int i = 0; i + 1 < FMT_NAME_UNITS && name[i]; ++i) p->name[i] = name[i];
  p->refresh = refresh;
  return 0;
}

fmt_media_context_t* fmt_create_movie_context(const char16_t* name, const STREAM_DESC* s1,
                                              const STREAM_DESC* s2, uint32_t refresh) {
  return create(MOVIE, name, s1, s2, refresh);
}
fmt_media_context_t* fmt_create_movie_context_by_id(const char16_t* name, int32_t id1, int32_t id2) {
  return create_by_id(MOVIE, name, id1, id2);
}
fmt_media_context_t* fmt_dup_movie_context(const char16_t* name, const fmt_media_context_t* src,
                                           const STREAM_DESC* s1, const STREAM_DESC* s2) {
  return dup(MOVIE, name, src, s1, s2);
}
int32_t fmt_delete_movie_context(fmt_media_context_t* c) { return remove(MOVIE, c, false); }
int32_t fmt_delete_dup_movie_context(fmt_media_context_t* c) { return remove(MOVIE, c, false); }
// Only contexts from the by-id creates may come here: this delete also puts back the descriptors,
// which for other contexts are the caller's.
int32_t fmt_delete_movie_context_by_id(fmt_media_context_t* c) { return remove(MOVIE, c, true); }

fmt_media_context_t* fmt_create_image_context(const char16_t* name, const STREAM_DESC* s1,
                                              uint32_t refresh) {
  return create(IMAGE, name, s1, nullptr, refresh);
}
fmt_media_context_t* fmt_create_image_context_by_id(const char16_t* name, int32_t id1) {
  return create_by_id(IMAGE, name, id1, -1);
}
fmt_media_context_t* fmt_dup_image_context(const char16_t* name, const fmt_media_context_t* src,
                                           const STREAM_DESC* s1) {
  return dup(IMAGE, name, src, s1, nullptr);
}
int32_t fmt_delete_image_context(fmt_media_context_t* c) { return remove(IMAGE, c, false); }
int32_t fmt_delete_dup_image_context(fmt_media_context_t* c) { return remove(IMAGE, c, false); }
int32_t fmt_delete_image_context_by_id(fmt_media_context_t* c) { return remove(IMAGE, c, true); }

fmt_media_context_t* fmt_create_sound_context(const char16_t* name, const STREAM_DESC* s1,
                                              const STREAM_DESC* s2, uint32_t refresh) {
  return create(SOUND, name, s1, s2, refresh);
}
fmt_media_context_t* fmt_create_sound_context_by_id(const char16_t* name, int32_t id1, int32_t id2) {
  return create_by_id(SOUND, name, id1, id2);
}
fmt_media_context_t* fmt_dup_sound_context(const char16_t* name, const fmt_media_context_t* src,
                                           const STREAM_DESC* s1, const STREAM_DESC* s2) {
  return dup(SOUND, name, src, s1, s2);
}
int32_t fmt_delete_sound_context(fmt_media_context_t* c) { return remove(SOUND, c, false); }
int32_t fmt_delete_dup_sound_context(fmt_media_context_t* c) { return remove(SOUND, c, false); }
int32_t fmt_delete_sound_context_by_id(fmt_media_context_t* c) { return remove(SOUND, c, true); }
