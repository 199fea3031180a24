// The format module: the registered formats, the 32 format handles and the three pools of media
// contexts with their cache of media information. One mutex serialises every command; a command
// that waits for a context another user holds lets go of it while it waits on the pool's
// release bit.
#include <array>
#include <cstring>

#include "fmt_priv.h"
#include "arch/dram.h"
#include "kernel.h"
#include "mw/format.h"
#include "mw/mw_util.h"
#include "mw_registry.h"
#include "system.h"
#include "wstr.h"

namespace {

// Pool numbers double as offsets from the first command of each group, as in cmd - FMT_TAKE_MOVIE,
// so they follow the order of the command numbers.
constexpr int POOL_MOVIE = 0, POOL_IMAGE = 1, POOL_SOUND = 2;
// This bit is set on top of the state: a cached context in use reads 0x82, and a plain comparison
// with ST_CACHED therefore leaves it out.
constexpr uint8_t HELD = 0x80;
constexpr uint8_t ST_FREE = 0, ST_TAKEN = 1, ST_CACHED = 2;
// Longest single wait. A lookup with a budget of 4 gives up after about 8 seconds at most, one
// with 16 after about 32.
constexpr TMO WAIT_MS = 2000;
constexpr TMO IMAGE_FLUSH_WAIT_MS = 500;

// The contexts lie one after another from base, and their state bytes follow directly behind the
// last one. The field next is where choose_slot begins its search.
struct pool_t {
  uint8_t* base;
  uint8_t* states;
  uint8_t count;
  uint8_t next;
  uint32_t size;
  uint32_t type;
  FLGPTN bit;
};

constexpr std::array<uint32_t, 3> pool_types = {FMT_CTX_MOVIE, FMT_CTX_IMAGE, FMT_CTX_SOUND};
constexpr std::array<uint8_t, 3> default_sizes = {64, 64, 1};
// The three pools share one event flag, so each needs a bit of its own to wake only its own
// waiters.
constexpr std::array<FLGPTN, 3> release_bits = {0x001, 0x010, 0x100};

// Shared by all commands and guarded by the mutex in it. The field state is 0 until first_command
// has succeeded and 1 from then on.
struct {
  uint8_t state;
  ID mtx;
  ID flg;
  ID mpl;
  bool pools_ready;
  std::array<uint8_t, 3> sizes;
  std::array<pool_t, 3> pools;
  void* raw;
  std::array<uint8_t, FMT_HANDLES> handle_used;
  std::array<fmt_handle_t, FMT_HANDLES> handles;
  uint32_t index_entries;
  char scratch[64];
} fm;
// A new boot starts the module afresh (its mutex and pools belong to the old kernel).
FW_BSS(fm);

// ---- set-up ----

int32_t first_command() {
  // Everything is cleared first, and state is set only at the end, so after a failed set-up the
  // next command starts again from nothing.
  std::memset(static_cast<void*>(&fm), 0, sizeof fm);
  fm.mpl = mw_get_mpl_id(2);
  const T_CMTX cm{TA_TFIFO, 0};
  const ER_ID mtx = acre_mtx(&cm);
  if (mtx <= 0) {
    FMT_FAIL();
    return -1;
  }
  // Several tasks may wait on the flag at once, for the same pool or for different ones, hence
  // TA_WMUL.
  const T_CFLG cf{TA_WMUL, 0};
  const ER_ID flg = acre_flg(&cf);
  if (flg <= 0) {
    del_mtx(mtx);
    FMT_FAIL();
    return -1;
  }
  fm.mtx = mtx;
  fm.flg = flg;
  fm.sizes = default_sizes;
  fm.index_entries = 1024;
  fm.state = 1;
  return 0;
}

// Makes a name printable for the log: units from 0x80 up become '?', and at most 63 characters are
// kept. The result lies in the shared scratch buffer, so it lasts only until the next call and one
// print cannot show two names.
const char* name8(const char16_t* name) {
  size_t i = 0;
  for (; name && name[i] && i + 1 < sizeof fm.scratch; ++i)
    fm.scratch[i] = name[i] < 0x80 ? static_cast<char>(name[i]) : '?';
  fm.scratch[i] = 0;
  return fm.scratch;
}

// Takes one block for all three pools and cuts it up. It works once: a second call is refused,
// because contexts may already be in use. A null table, or a zero count in it, selects the default
// count.
int32_t pool_setup(const uint8_t* sizes) {
  if (fm.pools_ready) {
    FMT_FAIL();
    return -1;
  }
  uint32_t total = 0;
  for (int p = 0; p < 3; ++p) {
    fm.sizes[p] = sizes && sizes[p] ? sizes[p] : default_sizes[p];
    // Each context costs its own size plus one state byte.
    total += fm.sizes[p] * static_cast<uint32_t>(fmt_ctx_size(pool_types[p]) + 1);
  }
  printk_lvl(mw::format::MOD_FORMAT, 3, 0,
             "Format cache (%u): movie(%u, %u) image(%u, %u) sound(%u, %u)", total,
             static_cast<unsigned>(FMT_MOVIE_CTX_SIZE), fm.sizes[0],
             static_cast<unsigned>(FMT_IMAGE_CTX_SIZE), fm.sizes[1],
             static_cast<unsigned>(FMT_SOUND_CTX_SIZE), fm.sizes[2]);
  void* aligned = nullptr;
  void* raw = nullptr;
  if (get_mpl_align_buf(&aligned, &raw, total, 32, fm.mpl) < 0 || !aligned) {
    FMT_FAIL();
    return -1;
  }
  // Zeroing also sets every state byte to ST_FREE, which is 0.
  std::memset(aligned, 0, total);
  auto* at = static_cast<uint8_t*>(aligned);
  for (int p = 0; p < 3; ++p) {
    pool_t& pl = fm.pools[p];
    pl.size = static_cast<uint32_t>(fmt_ctx_size(pool_types[p]));
    pl.count = fm.sizes[p];
    pl.type = pool_types[p];
    pl.bit = release_bits[p];
    pl.next = 0;
    pl.base = at;
    at += pl.size * pl.count;
    pl.states = at;
    at += pl.count;
  }
  fm.raw = raw;
  fm.pools_ready = true;
  return 0;
}

fmt_media_context_t* ctx_at(const pool_t& pl, int slot) {
  return reinterpret_cast<fmt_media_context_t*>(pl.base + static_cast<size_t>(slot) * pl.size);
}

// Turns a pointer from a caller back into a slot number and accepts only the exact start of a
// context. With a size of 1000, base + 2000 gives 2 and base + 2004 gives -1, as does a pointer
// outside the pool.
int slot_of(const pool_t& pl, const void* ctx) {
  const auto* p = static_cast<const uint8_t*>(ctx);
  if (!fm.pools_ready || p < pl.base || p >= pl.base + size_t{pl.size} * pl.count) return -1;
  const size_t off = static_cast<size_t>(p - pl.base);
  return off % pl.size == 0 ? static_cast<int>(off / pl.size) : -1;
}

// Lets go of the module mutex for one wait on the pool's release bit.
void wait_release(const pool_t& pl, TMO ms) {
  // The bit is cleared while the mutex is still held, so a release that comes after the unlock
  // sets it anew and cannot be missed. The mask leaves the other pools' bits alone.
  clr_flg(fm.flg, ~pl.bit);
  unl_mtx(fm.mtx);
  FLGPTN got = 0;
  // The result is not looked at: a timeout and a wake both lead the caller to read the state byte
  // again, which it must do anyway, since other commands ran in between.
  twai_flg(fm.flg, pl.bit, TWF_ORW, &got, ms);
  loc_mtx(fm.mtx);
}

// ---- handles ----

fmt_handle_t* take_handle() {
  // The lowest unused handle is cleared and given out; null means that all are in use. Like the
  // other helpers here, this relies on the caller holding the module mutex.
  for (int i = 0; i < FMT_HANDLES; ++i) {
    if (!fm.handle_used[i]) {
      fm.handle_used[i] = 1;
      fm.handles[i] = fmt_handle_t{};
      return &fm.handles[i];
    }
  }
  return nullptr;
}

int32_t give_handle(fmt_handle_t* h) {
  for (int i = 0; i < FMT_HANDLES; ++i) {
    // The pointer is only compared with the table's own addresses, so a null or foreign one is
    // refused without being read.
    if (&fm.handles[i] == h) {
      fm.handle_used[i] = 0;
      fm.handles[i] = fmt_handle_t{};
      return 0;
    }
  }
  return -1;
}

// ---- look-up and choice of slots ----

// The slot holding the name, FMT_NOT_FOUND, or FMT_TIMEOUT when its holder kept it through the
// whole budget: two users never share one record, whatever it holds.
int lookup(pool_t& pl, const char16_t* name, int budget) {
  for (;;) {
    int hit = -1;
    for (int i = 1; i <= pl.count && hit < 0; ++i) {
      // Searches backwards from the slot before next. With 4 slots and next at 1 the order is 0,
      // 3, 2, 1.
      const int s = (pl.next + pl.count - i) % pl.count;
      if ((pl.states[s] & 0x7F) == ST_FREE) continue;
      fmt_media_context_t* c = ctx_at(pl, s);
      // A record without a name can match nothing, so its slot is freed in passing unless someone
      // holds it.
      if (c->head.name[0] == 0) {
        if (!(pl.states[s] & HELD)) pl.states[s] = ST_FREE;
        continue;
      }
      if (c->head.type == pl.type && wstrcmp(c->head.name, name) == 0) hit = s;
    }
    if (hit < 0) return FMT_NOT_FOUND;
    if (!(pl.states[hit] & HELD)) return hit;
    if (budget == 0) return FMT_TIMEOUT;
    // Each wake that finds the slot still held costs one try, even when the release was for
    // another slot of the pool. Once the slot is let go the outer loop searches afresh, because it
    // may by then be free or carry another name.
    for (;;) {
      wait_release(pl, WAIT_MS);
      if (!(pl.states[hit] & HELD)) break;
      if (--budget == 0) return FMT_TIMEOUT;
    }
  }
}

// Prefers a slot that is free or has no name, and only then gives up the first cached record found
// from next onwards. With 4 slots, next at 1, slot 1 held and slots 2, 3 and 0 cached, it takes
// slot 2. Held slots are never chosen, and the old record is lost on success.
int choose_slot(pool_t& pl, const char16_t* name) {
  int chosen = -1, cached = -1;
  for (int i = 0; i < pl.count && chosen < 0; ++i) {
    const int s = (pl.next + i) % pl.count;
    const uint8_t st = pl.states[s];
    if (st == ST_FREE) chosen = s;
    else if (!(st & HELD) && ctx_at(pl, s)->head.name[0] == 0) chosen = s;
    else if (st == ST_CACHED && cached < 0) cached = s;
  }
  if (chosen < 0) chosen = cached;
  if (chosen < 0) {
    printk_lvl(mw::format::MOD_FORMAT, 1, 0, "format: every context of type %x is held (%s)",
               pl.type, name8(name));
    return -1;
  }
  fmt_media_context_t* c = ctx_at(pl, chosen);
  c->head.type = pl.type;
  fmt_reset_media_context(c, name);
  pl.states[chosen] = ST_TAKEN;
  // The starting point moves on by one from its old value, not from the chosen slot, so successive
  // evictions start at different places.
  pl.next = static_cast<uint8_t>((pl.next + 1) % pl.count);
  return chosen;
}

bool info_valid(const fmt_media_context_t* c) {
  return c->head.info_present && c->head.file_parsed;
}

// The way in for create, dup and the information requests. A miss takes a new slot and a hit
// reuses the record; with a demuxer the file is parsed when needed, without one the caller gets a
// reset record to fill. The context comes back held and must be returned through give_context or
// by writing its state.
int32_t take_context(int p, fmt_media_context_t** out, const fmt_open_param_t* prm) {
  if (!fm.pools_ready || !out || !prm) {
    FMT_FAIL();
    return -1;
  }
  pool_t& pl = fm.pools[p];
  const int r = lookup(pl, prm->name, p == POOL_IMAGE ? 16 : 4);
  int s = r;
  if (r == FMT_NOT_FOUND) {
    s = choose_slot(pl, prm->name);
    if (s < 0) return -1;
    if (prm->demuxer) {
      if (fmt_get_media_info_impl(prm->demuxer, ctx_at(pl, s), prm->stream1, prm->stream2) < 0) {
        // A failed parse frees the slot, so that a later lookup does not find a half-filled
        // record.
        pl.states[s] = ST_FREE;
        return -1;
      }
      pl.states[s] = ST_CACHED;
    }
  } else if (r < 0) {
    printk_lvl(mw::format::MOD_FORMAT, 1, 0, "format: %s is held by another user", name8(prm->name));
    return -1;
  } else {
    fmt_media_context_t* c = ctx_at(pl, s);
    if (!prm->demuxer) {
      fmt_reset_media_context(c, prm->name);
      // Without a demuxer the old contents are unwanted even on a hit, as when a context is
      // duplicated under a name that is already cached.
      pl.states[s] = ST_TAKEN;
    } else if (!info_valid(c) || c->head.file_size != mw_get_file_size(c->head.name) ||
               prm->refresh == 1) {
      if (fmt_get_media_info_impl(prm->demuxer, c, prm->stream1, prm->stream2) < 0) {
        pl.states[s] = ST_FREE;
        return -1;
      }
      pl.states[s] = ST_CACHED;
    }
  }
  fmt_media_context_t* c = ctx_at(pl, s);
  if (prm->handle) {
    prm->handle->type = pl.type;
    prm->handle->ctx = c;
  }
  *out = c;
  // The held mark goes on last, since the assignments above overwrite the whole state byte and
  // would wipe it.
  pl.states[s] |= HELD;
  return 0;
}

int32_t give_context(int p, uintptr_t ctx, uintptr_t state) {
  pool_t& pl = fm.pools[p];
  const int s = slot_of(pl, reinterpret_cast<const void*>(ctx));
  if (s < 0) {
    FMT_FAIL();
    return -1;
  }
  // The caller's state replaces the whole byte, which also removes the held mark: 0 frees the slot
  // and 2 keeps the record cached. Setting the bit then wakes the tasks in wait_release.
  pl.states[s] = static_cast<uint8_t>(state);
  set_flg(fm.flg, pl.bit);
  return 0;
}

// Hands out the record for a name without parsing and without marking it held, so a later command
// may give the slot to another file. A miss yields a reset record under that name.
int32_t cache_lookup(int p, fmt_media_context_t** out, const char16_t* name) {
  if (!fm.pools_ready || !out || !name) {
    FMT_FAIL();
    return -1;
  }
  pool_t& pl = fm.pools[p];
  char16_t n[FMT_NAME_UNITS] = {};
  // Cut to the same length as the names in open requests, so that both forms of a long name
  // compare equal.
  for (int i = 0; i + 1 < FMT_NAME_UNITS && name[i]; ++i) n[i] = name[i];
  int s = lookup(pl, n, 4);
  if (s == FMT_TIMEOUT) return -1;
  if (s >= 0) {
    fmt_media_context_t* c = ctx_at(pl, s);
    // The file has changed size since the parse, so both flags are cleared and the next take with
    // a demuxer parses it again.
    if (c->head.file_size != mw_get_file_size(c->head.name))
      c->head.info_present = c->head.file_parsed = 0;
  } else {
    s = choose_slot(pl, n);
    if (s < 0) return -1;
  }
  pl.states[s] = ST_CACHED;
  *out = ctx_at(pl, s);
  return 0;
}

int pool_of_type(uint32_t type) {
  for (int p = 0; p < 3; ++p)
    if (pool_types[p] == type) return p;
  return -1;
}

// ---- formats ----

const fmt_ops_t* format_at(uintptr_t index) {
  return mw::counted_lookup<fmt_ops_t>(mw_ctx.format_count, mw_ctx.formats,
                                       static_cast<int32_t>(index));
}

// The first format of the kind that takes the name: its index and probe answer; -1 when none.
int32_t find_format(const char16_t* name, uint32_t kind, uint32_t* answer) {
  if (!name) return -1;
  // Formats are asked in table order, so when several accept a name the one with the lowest index
  // wins.
  for (int32_t i = 0; i < mw_ctx.format_count; ++i) {
    const fmt_ops_t* f = mw_ctx.formats[i];
    if (!f || !f->func) continue;
    // The kind is checked first, so a format of another kind is never asked to probe the file.
    if (static_cast<uint32_t>(f->func(0, FMT_FN_KIND, 0)) != kind) continue;
    const int32_t a = f->func(0, FMT_FN_PROBE, reinterpret_cast<uintptr_t>(name));
    if (a >= 0) {
      if (answer) *answer = static_cast<uint32_t>(a);
      return i;
    }
  }
  return -1;
}

const STREAM_DESC* stream_by_id(int32_t id) {
  const STREAM_DESC* d = nullptr;
  if (id < 0) return nullptr;
  if (AMP_stream_cmd(MW_STREAM_GET_DESC, static_cast<uintptr_t>(id),
                     reinterpret_cast<uintptr_t>(&d)) < 0)
    return nullptr;
  return d;
}

void put_stream(const STREAM_DESC* d) {
  if (d) AMP_stream_cmd(MW_STREAM_PUT_DESC, reinterpret_cast<uintptr_t>(&d), 0);
}

int32_t info_by_id(fmt_media_context_t* ctx, const fmt_ops_t* demuxer, int32_t id1, int32_t id2) {
  const STREAM_DESC* s1 = stream_by_id(id1);
  const STREAM_DESC* s2 = stream_by_id(id2);
  // The first stream is required. The second may be left out with a negative id, but an id that
  // was given must be found.
  if (!s1 || (id2 >= 0 && !s2)) {
    put_stream(s1);
    put_stream(s2);
    FMT_FAIL();
    return -1;
  }
  const int32_t rc = fmt_get_media_info_impl(demuxer, ctx, s1, s2);
  put_stream(s1);
  put_stream(s2);
  return rc;
}

// Picks a size from d divided by 256, called q here; a d of 0x100 or less gives 1. With a = 4, b =
// 20 and c = 32: q = 4 divides a and gives 4, q = 3 does not and gives 4 as well, q = 10 is below
// 3 * 20 / 5 = 12 and gives 20, q = 20 gives 32, and q = 70 gives 32 * 3 = 96.
uint32_t chunk_rule(const fmt_chunk_args_t& k) {
  uint32_t r = 1;
  if (k.d > 0x100) {
    const uint32_t q = k.d >> 8;
    if (q <= k.a) r = k.a % q == 0 ? q : k.a;
    else if (3u * k.b / 5 > q) r = k.b;
    else if (q < k.c) r = k.c;
    else r = k.c * (q / k.c + 1);
  }
  return r;
}

uint32_t audio_pos(const fmt_audio_pos_t& k) {
  // Both clocks are 256 times a sample rate, 44100 or 48000; every rate other than 44100 uses the
  // second.
  const double clock = k.sample_rate == 44100 ? 11289600.0 : 12288000.0;
  const auto t = static_cast<uint64_t>(k.pts * clock / 90000.0);
  // The time stamp supplies the upper 32 bits and the counter the lower 32, which extends the
  // counter to 64 bits. At 48000 with pts 90000, base 0 and counter 12288512, the upper half is 0,
  // and 12288512 clocks come to 90003 units of 1/90000 second.
  const uint64_t v = (((t + k.base) & ~uint64_t{0xFFFFFFFF}) | k.counter) - k.base;
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<double>(v) * 90000.0 / clock));
}

int32_t unknown(const char* what, uint32_t cmd, uintptr_t p1, uintptr_t p2) {
  printk("%s(0x%x, %u, %u) : %s 0x%08x", "mw_format_func", cmd, static_cast<unsigned>(p1),
         static_cast<unsigned>(p2), what, cmd);
  return -1;
}

// ---- media information for the application ----

void put_text(uint32_t* info, size_t byte, const char* text, size_t n) {
  auto* b = reinterpret_cast<uint8_t*>(info) + byte;
  size_t i = 0;
  for (; i + 1 < n && text[i]; ++i) b[i] = static_cast<uint8_t>(text[i]);
  std::memset(b + i, 0, n - i);
}
void put_byte(uint32_t* info, size_t byte, uint32_t v) {
  reinterpret_cast<uint8_t*>(info)[byte] = static_cast<uint8_t>(v);
}
// Copied bytewise because the record is an array of 32-bit words, which need not be aligned for a
// double. It covers two words.
void put_double(uint32_t* info, size_t word, double v) { std::memcpy(info + word, &v, sizeof v); }

// A movie's or picture's context for the name, held; its slot or -1.
// A file a user holds (the player showing it) is described by the context it holds, read as it
// stands: its information does not change while it is held, and waiting for its release would
// refuse the file to the very application that shows it. -1 when no held context has it.
int held_with_info(int p, const char16_t* name) {
  pool_t& pl = fm.pools[p];
  for (int s = 0; s < pl.count; ++s) {
    if (!(pl.states[s] & HELD) || (pl.states[s] & 0x7F) == ST_FREE) continue;
    const fmt_media_context_t* c = ctx_at(pl, s);
    if (c->head.type == pl.type && wstrcmp(c->head.name, name) == 0 && info_valid(c)) return s;
  }
  return -1;
}

// Finds or parses the context for an information request and leaves it held. The callers then
// write ST_CACHED straight into the state byte without setting the release bit: the mutex is not
// let go between the two, so nobody can have begun to wait for this slot.
int take_for_info(int p, const fmt_ops_t* demuxer, const char16_t* name, const STREAM_DESC* s1) {
  fmt_handle_t* h = take_handle();
  if (!h) return -1;
  fmt_open_param_t prm{};
  for (int i = 0; i + 1 < FMT_NAME_UNITS && name[i]; ++i) prm.name[i] = name[i];
  prm.demuxer = demuxer;
  prm.handle = h;
  prm.stream1 = s1;
  fmt_media_context_t* c = nullptr;
  const int32_t rc = take_context(p, &c, &prm);
  give_handle(h);
  if (rc < 0 || !c) return -1;
  const int s = slot_of(fm.pools[p], c);
  // A parse may report success for a picture or sound without setting both flags, so completeness
  // is checked here for every kind.
  if (!info_valid(c)) {
    fm.pools[p].states[s] = ST_FREE;
    FMT_FAIL();
    return -1;
  }
  return s;
}

// The duration in ms of the other files of the recording the movie belongs to, when it lies on
// the root drive.
uint32_t other_files_ms(const fmt_ops_t* demuxer, const char16_t* name, const STREAM_DESC* s1) {
  const int32_t root = mw_get_root_drive();
  // Lower-case drive letters are raised before the comparison; root drive 0 is 'A', 1 is 'B'.
  const char16_t letter = name[0] >= u'a' ? static_cast<char16_t>(name[0] - 32) : name[0];
  if (root < 0 || letter != u'A' + root) return 0;
  constexpr uint32_t VRTYPE = 0;
  const int32_t layout = AMP_dmf_cmd(0xBC000004, reinterpret_cast<uintptr_t>(name), VRTYPE);
  const uintptr_t count_req[] = {VRTYPE, reinterpret_cast<uintptr_t>(name)};
  const int32_t count = AMP_dmf_cmd(FMT_DMF_SPLIT_COUNT, static_cast<uintptr_t>(layout),
                                    reinterpret_cast<uintptr_t>(count_req));
  uint32_t ms = 0;
  for (int32_t n = 0; n < count; ++n) {
    char16_t other[FMT_NAME_UNITS] = {};
    const uintptr_t name_req[] = {VRTYPE, reinterpret_cast<uintptr_t>(name),
                                  reinterpret_cast<uintptr_t>(other), 0,
                                  static_cast<uintptr_t>(n)};
    if (AMP_dmf_cmd(FMT_DMF_SPLIT_NAME, static_cast<uintptr_t>(layout),
                    reinterpret_cast<uintptr_t>(name_req)) < 0)
      continue;
    other[FMT_NAME_UNITS - 1] = 0;
    // The movie itself is left out, as movie_info adds its own duration.
    if (wstrcmp(other, name) == 0) continue;
    const int s = take_for_info(POOL_MOVIE, demuxer, other, s1);
    // A file that cannot be read is passed over, so the sum covers the files that could be
    // described.
    if (s < 0) continue;
    ms += ctx_at(fm.pools[POOL_MOVIE], s)->movie.size_limit;
    fm.pools[POOL_MOVIE].states[s] = ST_CACHED;
  }
  return ms;
}

int32_t movie_info(const fmt_media_info_req_t& r, const char16_t* name, const STREAM_DESC* s1) {
  pool_t& pl = fm.pools[POOL_MOVIE];
  const int held = held_with_info(POOL_MOVIE, name);
  const int s = held >= 0 ? held : take_for_info(POOL_MOVIE, r.demuxer, name, s1);
  if (s < 0) return -1;
  // A copy, because the slot is let go next and the search through the other files may then evict
  // this very record.
  const fmt_movie_info_t m = ctx_at(pl, s)->movie;
  if (held < 0) pl.states[s] = ST_CACHED;
  // The tick count is the divisor of the frame rate below, so zero is refused before anything is
  // written to the caller's record.
  if (m.frame_tick == 0) {
    FMT_FAIL();
    return -1;
  }
  uint32_t* w = r.info;
  // Words 0 and 1 are left alone; word 0 is where the caller put the media type.
  w[2] = m.width;
  w[3] = m.height;
  w[4] = m.size_limit + other_files_ms(r.demuxer, name, s1);
  // Frames per second as a double in words 6 and 7: 90000 / 3003 gives about 29.97.
  put_double(w, 6, static_cast<double>(m.time_scale) / m.frame_tick);
  put_double(w, 8, static_cast<double>(m.enc_rate[0]));
  w[10] = m.enc_rate[1];
  w[11] = m.field_mode;
  // Three values share one word: m = 1, n = 15 and an interval of 30 give 0x010F001E.
  w[12] = uint32_t{m.m} << 24 | (m.n & 0xFFu) << 16 | (m.idr_interval & 0xFFFF);
  w[13] = m.audio_type;
  w[14] = m.sample_rate;
  w[15] = m.channels;
  // Byte offsets and word numbers describe the same record: the date fills words 16 to 21 and the
  // time words 22 to 24, so word 25 follows on directly.
  put_text(w, 64, m.date, 24);
  put_text(w, 88, m.time, 12);
  w[25] = m.date_len;
  w[26] = m.time_len;
  put_byte(w, 116, m.height != 576 && (m.frame_tick == 3003 || m.frame_tick == 6006));
  put_byte(w, 117, m.aspect_y);
  put_byte(w, 118, m.sw_decode);
  put_byte(w, 119, m.extra_count);
  // The record has room for two types, although the count byte before them reports the full
  // number.
  for (int i = 0; i < 2 && i < m.extra_count; ++i) w[30 + i] = m.extra[i].type;
  put_byte(w, 128, m.vendor);
  return 0;
}

int32_t image_info(const fmt_media_info_req_t& r, const char16_t* name, const STREAM_DESC* s1) {
  printk_lvl(mw::format::MOD_FORMAT, 3, 0, "%s(%s, 0x%08x, 0x%08x, %x)", "fmt_get_image_file_info",
             name8(name), static_cast<unsigned>(reinterpret_cast<uintptr_t>(r.demuxer)),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(r.info)),
             static_cast<unsigned>(r.stream_id));
  pool_t& pl = fm.pools[POOL_IMAGE];
  const int held = held_with_info(POOL_IMAGE, name);
  const int s = held >= 0 ? held : take_for_info(POOL_IMAGE, r.demuxer, name, s1);
  if (s < 0) return -1;
  fmt_media_context_t* c = ctx_at(pl, s);
  // A reference, not a copy: the address handed out below has to point into the pool's context,
  // not at a local on the stack.
  const fmt_image_info_t& m = c->image;
  uint32_t* w = r.info;
  w[2] = m.width;
  w[3] = m.height;
  // The capture values stay in the cached context; the record names them by address.
  w[4] = dram_phys(m.format_data);
  put_byte(w, 20, m.orientation);
  // Set when the thumbnail has the same position and size as the main picture, meaning both are
  // the same data.
  put_byte(w, 21, m.thumb_size && m.thumb_pos == m.main_pos && m.thumb_size == m.main_size);
  put_byte(w, 22, m.orientation == 0);
  put_text(w, 24, m.date, 36);
  w[15] = m.luma_sampling;
  w[16] = 0;
  if (held < 0) pl.states[s] = ST_CACHED;
  return 0;
}

int32_t sound_info(const fmt_media_info_req_t& r, const char16_t* name, const STREAM_DESC* s1) {
  pool_t& pl = fm.pools[POOL_SOUND];
  const int s = take_for_info(POOL_SOUND, r.demuxer, name, s1);
  if (s < 0) return -1;
  const fmt_sound_info_t m = ctx_at(pl, s)->sound;
  // The copy is complete, so the context is let go before the code is checked, and a refused file
  // still leaves its record cached.
  pl.states[s] = ST_CACHED;
  // Codes the audio layer refuses.
  if (m.format_code == 0x10 || m.format_code == 0x11 || m.format_code == 0x40 ||
      m.format_code == 0x70) {
    FMT_FAIL();
    return -1;
  }
  uint32_t* w = r.info;
  // The code fills the low half and info16 the high half: code 1 with info16 2 gives 0x00020001.
  w[2] = m.format_code | uint32_t{m.info16} << 16;
  for (int i = 0; i < 4; ++i) w[3 + i] = m.info[i];
  return 0;
}

int32_t media_info2(const fmt_media_info_req_t* r) {
  if (!r || !r->name || !r->info || !fm.pools_ready) {
    FMT_FAIL();
    return -1;
  }
  char16_t name[FMT_NAME_UNITS] = {};
  for (int i = 0; i + 1 < FMT_NAME_UNITS && r->name[i]; ++i) name[i] = r->name[i];
  // Word 0 of the caller's record is an input, 1 for a movie, 2 for a picture and 3 for sound, and
  // selects how the rest is filled.
  const uint32_t kind = r->info[0];
  if (kind < 1 || kind > 3) {
    printk("%s(%s, 0x%08x, %x, %x, 0x%08x) : unknown media type [%x]!!", "fmt_get_media_info2",
           name8(name), static_cast<unsigned>(reinterpret_cast<uintptr_t>(r->demuxer)), kind,
           static_cast<unsigned>(r->stream_id),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(r->info)), kind);
    return -1;
  }
  const STREAM_DESC* s1 = stream_by_id(r->stream_id);
  if (!s1) {
    FMT_FAIL();
    return -1;
  }
  const int32_t rc = kind == 1   ? movie_info(*r, name, s1)
                     : kind == 2 ? image_info(*r, name, s1)
                                 : sound_info(*r, name, s1);
  put_stream(s1);
  return rc;
}

// Holds the module mutex for the length of one command, whichever way the command returns. A
// failed lock is remembered, so the destructor does not unlock a mutex this task never got.
class ModuleLock {
 public:
  ModuleLock() : ok_(loc_mtx(fm.mtx) == E_OK) {}
  ~ModuleLock() {
    if (ok_) unl_mtx(fm.mtx);
  }
  ModuleLock(const ModuleLock&) = delete;
  ModuleLock& operator=(const ModuleLock&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

}  // namespace

// Parses one file into a context: lends it stream contexts, runs the demuxer's open, process and
// close on a handle, and takes the stream contexts back. The type in the head must be set
// beforehand, as it decides which stream fields are used.
int32_t fmt_get_media_info_impl(const fmt_ops_t* demuxer, fmt_media_context_t* ctx,
                                const STREAM_DESC* stream1, const STREAM_DESC* stream2) {
  if (!demuxer || !ctx || !demuxer->open || !demuxer->process || !demuxer->close) {
    FMT_FAIL();
    return -1;
  }
  const uint32_t type = ctx->head.type;
  const STREAM_DESC** slots[2] = {};
  STREAM_CONTEXT** ctxs[2] = {};
  if (type == FMT_CTX_MOVIE) {
    slots[0] = &ctx->movie.stream1;
    ctxs[0] = &ctx->movie.stream1_ctx;
    slots[1] = &ctx->movie.stream2;
    ctxs[1] = &ctx->movie.stream2_ctx;
  } else if (type == FMT_CTX_SOUND) {
    slots[0] = &ctx->sound.stream1;
    ctxs[0] = &ctx->sound.stream1_ctx;
    slots[1] = &ctx->sound.stream2;
    ctxs[1] = &ctx->sound.stream2_ctx;
  } else if (type == FMT_CTX_IMAGE) {
    slots[0] = &ctx->image.stream1;
    ctxs[0] = &ctx->image.stream1_ctx;
  } else {
    printk("%s(0x%08x, 0x%08x, 0x%08x, 0x%08x) [%s] : unknown context type [%x]!!",
           "fmt_get_media_info_impl", static_cast<unsigned>(reinterpret_cast<uintptr_t>(demuxer)),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(ctx)),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(stream1)),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(stream2)), name8(ctx->head.name), type);
    return -1;
  }
  // Taken directly and not by command, since the mutex is already held on this path. It comes on
  // top of the handle in the open request, so a create needs two at once while it parses.
  fmt_handle_t* h = take_handle();
  if (!h) {
    FMT_FAIL();
    return -1;
  }
  h->type = type;
  h->ctx = ctx;
  const STREAM_DESC* given[2] = {stream1, slots[1] ? stream2 : nullptr};
  int32_t rc = 0;
  // The loop goes on after a refusal, so that every stream context field is either valid or null
  // when the release loop below reads it.
  for (int i = 0; i < 2; ++i) {
    if (!slots[i]) continue;
    *slots[i] = given[i];
    *ctxs[i] = nullptr;
    if (given[i] && AMP_stream_cmd(MW_STREAM_TAKE_CTX, 0, reinterpret_cast<uintptr_t>(ctxs[i])) < 0) {
      FMT_FAIL();
      rc = -1;
    }
  }
  // Asked for because the record is missing or stale (the file's size changed, as after an
  // edit): the demuxer's own record of the name may already be fresh from another context, so
  // this context's movie record must not be taken as parsed.
  ctx->head.file_size = mw_get_file_size(ctx->head.name);
  ctx->head.info_present = ctx->head.file_parsed = 0;
  if (rc == 0 && demuxer->open(h) < 0) {
    FMT_FAIL();
    rc = -1;
  } else if (rc == 0) {
    if (demuxer->process(h, FMT_OP_INFO, 0, 0) < 0) {
      FMT_FAIL();
      rc = -1;
    }
    // Once open has succeeded, close runs even if process failed.
    demuxer->close(h);
  }
  // These stream contexts were only for the parse. A user who keeps the context gets new ones
  // attached later, and the null fields ensure that these are not released again.
  for (int i = 0; i < 2; ++i) {
    if (ctxs[i] && *ctxs[i]) {
      AMP_stream_cmd(MW_STREAM_RELEASE_CTX, 0, reinterpret_cast<uintptr_t>(*ctxs[i]));
      *ctxs[i] = nullptr;
    }
  }
  give_handle(h);
  // Only a movie must have both flags set to count as parsed here; for the other kinds the
  // demuxer's result is enough.
  if (rc == 0 && type == FMT_CTX_MOVIE && !info_valid(ctx)) {
    FMT_FAIL();
    rc = -1;
  }
  return rc;
}

// Clears the records of one pool whose names start with the given text, upper and lower case
// alike, so a folder name covers the files under it. A null or empty name matches all. The module
// mutex must be held on entry, because wait_release unlocks it.
int32_t fmt_flush_cache(const char16_t* name, uint32_t type) {
  printk_lvl(mw::format::MOD_FORMAT, 3, 0, "%s(0x%08x, %x)", "fmt_flush_cache",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(name)), type);
  if (!fm.pools_ready) {
    FMT_FAIL();
    return -1;
  }
  const int p = pool_of_type(type);
  if (p < 0) {
    printk("%s(%x) : unknown context type!!", "fmt_flush_cache", type);
    return -1;
  }
  pool_t& pl = fm.pools[p];
  const int len = name ? static_cast<int>(wstrlen(name)) : 0;
  // Pictures get more but shorter waits; either way a held slot is waited for at most 8 seconds,
  // 16 times 500 ms or 4 times 2000 ms.
  const int waits = p == POOL_IMAGE ? 16 : 4;
  const TMO ms = p == POOL_IMAGE ? IMAGE_FLUSH_WAIT_MS : WAIT_MS;
  for (int s = 0; s < pl.count; ++s) {
    fmt_media_context_t* c = ctx_at(pl, s);
    if ((pl.states[s] & 0x7F) == ST_FREE && !(pl.states[s] & HELD)) {
      std::memset(static_cast<void*>(c), 0, pl.size);
      continue;
    }
    if (len > 0 && wstrncasecmp(c->head.name, name, len) != 0) continue;
    for (int w = 0; w < waits && (pl.states[s] & HELD); ++w) wait_release(pl, ms);
    // A context still held is left to its holder: flushing must not pull it away.
    if (pl.states[s] & HELD) continue;
    std::memset(static_cast<void*>(c), 0, pl.size);
    pl.states[s] = ST_FREE;
  }
  // The result is 0 even when held contexts were skipped, so success does not mean that the pool
  // is empty.
  pl.next = 0;
  return 0;
}

int32_t fmt_edit_frame_to_time(fmt_media_context_t* ctx, uint32_t n, uint64_t* out) {
  if (!ctx || !out) return -1;
  *out = static_cast<uint64_t>((static_cast<double>(n) + 1.0) * ctx->movie.frame_tick);
  return 0;
}

int32_t fmt_edit_frame_to_ticks(fmt_media_context_t* ctx, uint32_t n, uint64_t* out) {
  if (!ctx || !out || ctx->movie.sample_rate == 0) {
    FMT_FAIL();
    return -1;
  }
  // Length of one audio frame in time-scale units: 90000 * 1024 / 48000 = 1920, so n = 10 gives
  // 19200. The division drops its remainder before the multiplication by n; at 44100 the length is
  // 2089.
  const uint64_t per = uint64_t{ctx->movie.time_scale} * ctx->movie.audio_samples_per_frame /
                       ctx->movie.sample_rate;
  *out = n * per;
  return 0;
}

// Falls back to 1024 because the field is still zero before the first command has run.
uint32_t fmt_index_block_entries() { return fm.index_entries ? fm.index_entries : 1024; }

// Serves the general commands, which carry bit 0x100. It takes no lock itself: AMP_format_cmd
// calls it with the mutex held, which the pool commands need because they may wait in
// wait_release.
int32_t mw_format_func(uint32_t cmd, uintptr_t p1, uintptr_t p2) {
  if (!(cmd & 0x100)) {
    // A number with neither bit is logged as unknown, while one with only 0x200 fails without a
    // message.
    if (!(cmd & 0x200)) return unknown("Unknown command", cmd, p1, p2);
    return -1;
  }
  switch (cmd) {
    case FMT_INFO_BY_ID: {
      const auto* a = reinterpret_cast<const fmt_info_by_id_t*>(p2);
      if (!a) return -1;
      return info_by_id(reinterpret_cast<fmt_media_context_t*>(p1), a->demuxer, a->stream1_id,
                        a->stream2_id);
    }
    case FMT_INFO_BY_ID_REC: {
      const auto* a = reinterpret_cast<const fmt_info_by_id_rec_t*>(p1);
      if (!a) return -1;
      return info_by_id(a->ctx, a->demuxer, a->stream1_id, a->stream2_id);
    }
    case FMT_POOL_SETUP: return pool_setup(reinterpret_cast<const uint8_t*>(p1));
    case FMT_CACHE_MOVIE:
    case FMT_CACHE_IMAGE:
    case FMT_CACHE_SOUND:
      // The three command numbers must be consecutive and in pool order, as the difference is used
      // as the pool index; the take and give groups below work the same way.
      return cache_lookup(static_cast<int>(cmd - FMT_CACHE_MOVIE),
                          reinterpret_cast<fmt_media_context_t**>(p1),
                          reinterpret_cast<const char16_t*>(p2));
    case FMT_FRAME_TICK: {
      const auto* c = reinterpret_cast<const fmt_media_context_t*>(p2);
      if (!p1 || !c) return -1;
      *reinterpret_cast<uint32_t*>(p1) = c->movie.frame_tick;
      return 0;
    }
    case FMT_FRAME_TO_TIME:
    case FMT_FRAME_TO_TICKS: {
      const auto* a = reinterpret_cast<const fmt_frame_conv_t*>(p2);
      if (!a) return -1;
      return cmd == FMT_FRAME_TO_TIME ? fmt_edit_frame_to_time(a->ctx, a->n, a->out)
                                      : fmt_edit_frame_to_ticks(a->ctx, a->n, a->out);
    }
    case FMT_CHUNK_RULE: {
      const auto* a = reinterpret_cast<const fmt_chunk_args_t*>(p2);
      if (!p1 || !a) return -1;
      *reinterpret_cast<uint32_t*>(p1) = chunk_rule(*a);
      return 0;
    }
    case FMT_STREAM_INDEX:
      if (!p1) return -1;
      *reinterpret_cast<uint32_t*>(p1) =
          fmt_desc_to_stream_index(reinterpret_cast<const bits_info_t*>(p2));
      return 0;
    case FMT_AUDIO_POS: {
      const auto* a = reinterpret_cast<const fmt_audio_pos_t*>(p2);
      if (!p1 || !a) return -1;
      *reinterpret_cast<uint32_t*>(p1) = audio_pos(*a);
      return 0;
    }
    case FMT_TAKE_HANDLE: {
      auto** out = reinterpret_cast<fmt_handle_t**>(p2);
      // The output pointer is tested first, so no handle is taken that could not be handed back.
      fmt_handle_t* h = out ? take_handle() : nullptr;
      if (!h) return -1;
      *out = h;
      return 0;
    }
    case FMT_GIVE_HANDLE: return give_handle(reinterpret_cast<fmt_handle_t*>(p2));
    case FMT_POOL_SIZES:
      if (!fm.pools_ready || !p1) return -1;
      std::memcpy(reinterpret_cast<uint8_t*>(p1), fm.sizes.data(), 3);
      return 0;
    case FMT_PROBE: {
      uint32_t answer = 0;
      if (!p1) return -1;
      // No matching format is not an error here: the command succeeds with an answer of 0.
      // FMT_FIND_DEMUXER fails instead, for callers that need to tell the difference.
      if (find_format(reinterpret_cast<const char16_t*>(p2), FMT_KIND_DEMUXER, &answer) < 0)
        answer = 0;
      *reinterpret_cast<uint32_t*>(p1) = answer;
      return 0;
    }
    case FMT_FIND_DEMUXER: {
      const auto* out = reinterpret_cast<const fmt_find_result_t*>(p2);
      uint32_t answer = 0;
      const int32_t i = find_format(reinterpret_cast<const char16_t*>(p1), FMT_KIND_DEMUXER, &answer);
      if (i < 0) return -1;
      if (out && out->index) *out->index = static_cast<uint32_t>(i);
      if (out && out->answer) *out->answer = answer;
      return 0;
    }
    case FMT_FIND_KIND: {
      const auto* a = reinterpret_cast<const fmt_find_kind_t*>(p1);
      if (!a) return -1;
      const int32_t i = find_format(a->name, a->kind, nullptr);
      if (i < 0) return -1;
      if (p2) *reinterpret_cast<uint32_t*>(p2) = static_cast<uint32_t>(i);
      return 0;
    }
    case FMT_TAKE_MOVIE:
    case FMT_TAKE_IMAGE:
    case FMT_TAKE_SOUND:
      return take_context(static_cast<int>(cmd - FMT_TAKE_MOVIE),
                          reinterpret_cast<fmt_media_context_t**>(p1),
                          reinterpret_cast<const fmt_open_param_t*>(p2));
    case FMT_GIVE_MOVIE:
    case FMT_GIVE_IMAGE:
    // The second parameter becomes the slot's new state, as described at give_context.
    case FMT_GIVE_SOUND: return give_context(static_cast<int>(cmd - FMT_GIVE_MOVIE), p1, p2);
    case FMT_FLUSH:
      return fmt_flush_cache(reinterpret_cast<const char16_t*>(p1), static_cast<uint32_t>(p2));
    case FMT_ALIGN_BITS: return fmt_align_bits_wp(reinterpret_cast<const iavobj_t*>(p1), static_cast<uint32_t>(p2));
    case FMT_MEDIA_INFO2: return media_info2(reinterpret_cast<const fmt_media_info_req_t*>(p1));
    case FMT_INDEX_ENTRIES:
      if (p1 == 0) return -1;
      fm.index_entries = static_cast<uint32_t>(p1);
      return 0;
    default: {
      printk("%s(0x%x, %u, %u) : Unknown general func cmd 0x%x", "mw_format_func", cmd,
             static_cast<unsigned>(p1), static_cast<unsigned>(p2), cmd);
      return -1;
    }
  }
}

// The entry for every format command. It sets the module up on first use, takes the mutex, and
// then sends the command to a registered format, handles it here or passes it on to
// mw_format_func. Code that already runs inside a command must call the helpers directly, since a
// µITRON mutex cannot be locked again by its owner.
int32_t AMP_format_cmd(uint32_t cmd, uintptr_t p1, uintptr_t p2) {
  if (fm.state == 0 && first_command() < 0) return -1;
  if (fm.state != 1) return -1;
  ModuleLock lock;
  if (!lock.ok()) return -1;
  // Commands in this range belong to the format itself: the first parameter is its index in the
  // table, and the format receives the unchanged command number with the second parameter.
  if ((cmd & 0xFFFFFF00u) == 0xB3001200u) {
    const fmt_ops_t* f = format_at(p1);
    if (!f || !f->func) return -1;
    return f->func(0, cmd, p2);
  }
  switch (cmd) {
    case FMT_REGISTER:
      return mw::counted_register<fmt_ops_t>(mw_ctx.format_count, mw_ctx.formats,
                                             reinterpret_cast<const fmt_ops_t*>(p1),
                                             reinterpret_cast<int32_t*>(p2),
                                             "AMP_format_cmd: the format table is full");
    case FMT_GET_OPS: {
      const fmt_ops_t* f = format_at(p1);
      if (!f || !p2) return -1;
      *reinterpret_cast<const fmt_ops_t**>(p2) = f;
      return 0;
    }
    case FMT_PUT_OPS:
      // Formats are not counted by user, so giving one back only clears the caller's pointer.
      if (p1) *reinterpret_cast<const fmt_ops_t**>(p1) = nullptr;
      return 0;
    case FMT_SET:
    case FMT_GET: {
      const fmt_ops_t* f = format_at(p1);
      // The second parameter points to three words, which are handed on as the arguments of the
      // format's set or get. A format without that function yields -1.
      const auto* w = reinterpret_cast<const uintptr_t*>(p2);
      if (!f || !w) return -1;
      if (cmd == FMT_SET) return f->set ? f->set(w[0], w[1], w[2]) : -1;
      return f->get ? f->get(w[0], w[1], w[2]) : -1;
    }
    default: return mw_format_func(cmd, p1, p2);
  }
}

// Goes through the command entry so that the request runs under the module mutex, on which
// media_info2 relies.
int32_t fmt_get_media_info2(const fmt_media_info_req_t* req) {
  return AMP_format_cmd(FMT_MEDIA_INFO2, reinterpret_cast<uintptr_t>(req), 0);
}
