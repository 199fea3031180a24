// The feeding the movie demuxers share, over the index windows of their files: the picture typing
// of a window, forward and trick play, IDR-only play, backward and anchor play, the step back to an
// anchor and the time search. Every cursor is checked against its window before use and a window
// is reloaded (or the call fails) when the cursor leaves it.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "arch/dram.h"
#include "demux_priv.h"
#include "dsp/cavld_path.h"
#include "kernel.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "sysmem.h"

using mw::format::MOD_FORMAT;

namespace mw::demux {

namespace {

const char* tag_of(const local_t* l) { return l->ops->tag; }

// A message of the container's own: the pattern's %s filled with its tag or with `arg`.
struct Msg {
  // The text lives inside the object, so Msg(...).s is valid until the end of the full expression
  // that creates it. The argument is passed twice to allow a pattern with two %s; longer text is
  // cut to the buffer.
  char s[96];
  Msg(const local_t* l, const char* pat, const char* arg = nullptr) {
    std::snprintf(s, sizeof s, pat, arg ? arg : l->ops->tag, arg ? arg : l->ops->tag);
  }
};

}  // namespace

uint32_t frames_of(fmt_media_context_t* c) { return M(c).video_frames; }

// S(k): the 1-based sample number of IDR k; 0 for k = 0, the frame count + 1 past the table.
uint32_t S(fmt_media_context_t* c, const local_t* l, const Index& x, uint32_t k) {
  // With IDRs at samples 1, 31 and 61 in a movie of 75 frames, S(2) is 31 and S(4) is 76. The
  // sentinel past the end makes S(k + 1) - S(k) the length of the last GOP too, here 15.
  if (k == 0) return 0;
  if (k > l->idr_count) return frames_of(c) + 1;
  return be(x.idr[k - 1]);
}

// For N = 15 and an IDR interval of 2 this is 30 frames. It can be 0, so callers that divide by it
// raise it to at least 1.
uint32_t period(fmt_media_context_t* c) { return uint32_t{M(c).n} * M(c).idr_interval; }

// The IDR number of the last IDR before frame vno.
void match_k_v(fmt_media_context_t* c, local_t* l, const Index& x, uint32_t vno) {
  // The division gives a first guess and the two loops correct it for uneven IDR spacing. vno
  // counts from 0 and S() from 1, and the comparison is strict: with IDRs at samples 1, 31 and 61,
  // vno 30 is itself IDR 2 but yields 1, and vno 31 yields 2. So idr_no + 1 names the IDR at the
  // cursor when the cursor stands on one.
  uint32_t k = std::min<uint32_t>(vno / std::max<uint32_t>(period(c), 1) + 1, l->idr_count);
  while (k < l->idr_count && S(c, l, x, k + 1) < vno + 1) ++k;
  while (k > 0 && S(c, l, x, k) >= vno + 1) --k;
  l->idr_no = k;
}

// r is the position within a run of M frames. With three or more levels, positions 1 to 7 get
// levels 1, 2, 3, 3, 2, 3, 3.
static uint32_t level_of_b(uint32_t lv, uint32_t r) {
  if (lv <= 1) return 1;
  if (lv == 2) return r == 1 ? 1 : 2;
  return r == 1 ? 1 : (r == 2 || r == 5) ? 2 : 3;
}

// Replaces the plain sizes in the window by words that carry type, level and size. The feeding
// code reads them back through fmt_ft_type(), fmt_ft_level() and fmt_ft_size(), so a window must
// be tagged before it is used. M is a divisor here and must not be 0.
void tag_window(fmt_media_context_t* c, local_t* l, const Index& x) {
  const fmt_movie_info_t& m = M(c);
  const uint32_t mm = m.m, nn = std::max<uint32_t>(m.n, 1);
  // A hierarchy of 0x80 gives three levels and 0x60 gives two; 0 and small values give one.
  const uint32_t lv = m.hierarchy == 0 ? 1 : std::max<int>((m.hierarchy >> 5) - 1, 1);
  uint32_t k = 0;
  {
    // the last IDR at or before the window's first frame
    uint32_t kk = std::min<uint32_t>(l->off_v / std::max<uint32_t>(period(c), 1) + 1, l->idr_count);
    while (kk < l->idr_count && S(c, l, x, kk + 1) <= l->off_v + 1) ++kk;
    while (kk > 0 && S(c, l, x, kk) > l->off_v + 1) --kk;
    k = kk;
  }
  for (uint32_t i = 0; i < l->nv; ++i) {
    const uint32_t f = l->off_v + i, sn = f + 1;
    if (S(c, l, x, k + 1) == sn) ++k;
    const uint32_t since = sn - S(c, l, x, k);
    const bool idr = k && S(c, l, x, k) == sn;
    const bool shifted = idr || (S(c, l, x, k + 1) - S(c, l, x, k)) % mm != 0;
    const uint32_t u = since + (shifted ? mm - 1 : 0);
    uint32_t type, level = 0;
    // A mismatch is logged but does not stop the tagging.
    if (k == 0 || since > S(c, l, x, k + 1) - S(c, l, x, k))
      printk_lvl(MOD_FORMAT, 5, 0, "ASSERT! v k miss match. v %d, k %d, cur %d, k %d", f, k, since,
                 k);
    if (idr) {
      type = FMT_FT_IDR;
    } else if (u < mm) {
      if (lv == 1) {
        type = FMT_FT_P;
        level = 1;
      } else {
        type = u > lv ? FMT_FT_B : FMT_FT_P;
        level = level_of_b(lv, u % mm);
      }
    } else if (u % nn == 0) {
      type = FMT_FT_I;
    } else if (u % mm == 0) {
      type = FMT_FT_P;
    } else {
      type = FMT_FT_B;
      level = level_of_b(lv, u % mm);
    }
    x.vsz[i] = be(fmt_ft_word(type, level, be(x.vsz[i])));
  }
}

// Checks a window of sizes and offsets against the file; false on the first bad entry.
bool check_entries(const uint32_t* sz, const uint32_t* off, uint32_t n, uint64_t fsize,
                   uint32_t fixed) {
  uint32_t prev = 0;
  // Sizes must be plain here, so this check belongs before tag_window(). With a non-zero fixed
  // size the sz table is not read. Offsets must rise strictly. Whether offset plus size stays
  // inside the file is not tested here; the feeding functions test that for the frame they are
  // about to read.
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t s = fixed ? fixed : be(sz[i]), o = be(off[i]);
    if (s == 0 || s > fsize || s > MAX_SAMPLE_SIZE || o > fsize || (i && o <= prev)) return false;
    prev = o;
  }
  return true;
}

uint64_t vpts(const Index& x, const local_t* l, uint32_t vno) {
  // Times are stored as two words, high word first, relative to the window: frame 105 in a window
  // starting at 100 uses words 10 and 11. vno must be inside the window.
  const uint32_t i = vno - l->off_v;
  return uint64_t{be(x.pts[2 * i])} << 32 | be(x.pts[2 * i + 1]);
}

// Comparing the difference avoids forming off_v + nv, which could overflow. An empty window
// contains no frame.
bool in_v(const local_t* l, uint32_t vno) { return vno >= l->off_v && vno - l->off_v < l->nv; }
bool in_a(const local_t* l, uint32_t ano) { return ano >= l->off_a && ano - l->off_a < l->na; }

// The backward load: a window that ends two to three IDR periods after vno.
bool bw_load_v(fmt_media_context_t* c, local_t* l, uint32_t vno) {
  // If WIN were 300 and the period 30, back would be 7 periods, so frame 1000 would ask for a
  // window from 790. When WIN holds three periods or fewer, the window is asked for at vno itself.
  const uint32_t p = std::max<uint32_t>(period(c), 1);
  const uint32_t back = p * (WIN / p > 3 ? WIN / p - 3 : 0);
  const uint32_t from = vno > back ? vno - back : 0;
  if (!l->ops->fw_load_v(c, l, from)) {
    printk_lvl(MOD_FORMAT, 1, 0, "%s bw_load_v(): cannot fw load v", tag_of(l));
    return false;
  }
  // The load may have moved the window, so the IDR number is worked out again. Being at the frame
  // count is allowed, because backward play starts from there; any other vno must now be in the
  // window.
  match_k_v(c, l, index_of(c, l), vno);
  if (vno < frames_of(c) && !in_v(l, vno)) {
    printk_lvl(MOD_FORMAT, 1, 0, "ASSERT! Miss v. off_v %d, vno %d", l->off_v, vno);
    c->head.io_error = 1;
    return false;
  }
  return true;
}

void release_mem(fmt_media_context_t* c, const demux_ops_t* ops) {
  fmt_movie_info_t& m = M(c);
  // index_block doubles as the mark that the index memory and the second stream are in use, so a
  // repeated call does nothing. The raw pointer, not the aligned one, goes back to the pool.
  if (!m.index_block) return;
  printk_lvl(MOD_FORMAT, 5, 0, "%s release mpl", ops->name);
  rel_mpl_align_buf(m.index_instance, mw_get_mpl_id(2));
  m.index_block = nullptr;
  m.index_instance = nullptr;
  m.stream2->close(m.stream2_ctx);
}

// ---- feeding ----

const iavobj_t* vobj(fmt_media_context_t* c) { return M(c).video_obj; }

// A missing object or a negative answer from the ring counts as no room, instead of turning into a
// huge unsigned number.
static uint32_t ring_room(fmt_media_context_t* c) {
  const iavobj_t* o = vobj(c);
  if (!o) return 0;
  const int32_t r = iavobj_query_bits_space(o->id);
  return r > 0 ? static_cast<uint32_t>(r) : 0;
}

bool has_room(fmt_media_context_t* c, const local_t* l, uint32_t size) {
  // Space for the parameter sets is demanded for every picture, even one fed without them. The sum
  // is made in 64 bits so that it cannot wrap.
  return ring_room(c) >= uint64_t{l->sps_len} + l->pps_len + size + l->ops->room_pad;
}

// An IDR or I frame with the timing NAL unit and the parameter sets.
static bool feed_anchor(fmt_media_context_t* c, local_t* l, uint32_t vno, uint32_t size,
                        uint32_t open_gop, uint64_t pts) {
  // The && chain fixes the order in the stream: timing unit, parameter sets, picture. A decoder
  // needs the sets before the picture that refers to them. A container without put_sets skips that
  // step.
  const fmt_movie_info_t& m = M(c);
  return fmt_demux_feed_timing_nal(c, 0, open_gop, m.m, m.n, pts) == 0 &&
         (!l->ops->put_sets || l->ops->put_sets(c, l)) && l->ops->read_frame(c, l, vno, size);
}

// ---- forward play ----

bool wide_or_msmp4(fmt_media_context_t* c, const local_t* l) {
  // Where this holds, play at step N closes each anchor with an end-of-sequence unit as it is fed.
  // trick() then marks the play as special, so that forward() does not add another one at the end.
  return M(c).width == 1920 || l->prof_present || l->msmp4;
}

static uint32_t ilog2(uint32_t v) {
  uint32_t r = 0;
  while (v >>= 1) ++r;
  return r;
}

// The choice of a P or B frame for step s.
static bool choice(fmt_media_context_t* c, const local_t* l, uint32_t level, uint32_t s) {
  const fmt_movie_info_t& m = M(c);
  // Without a hierarchy, every s-th frame of a run of levelled frames passes: at s = 2 the first B
  // after a P is dropped and the second is fed, while a level 0 frame has a run of 0 and passes.
  // With hierarchy 0x80, s = 2 admits levels up to 2 and s = 4 up to 1. The comparison is signed
  // because the limit can drop below 0. s must be at least 1.
  if (s > m.m) return false;
  if (m.hierarchy == 0) return l->level_run % s == 0;
  return static_cast<int>(level) <=
         static_cast<int>(m.hierarchy >> 5) - 1 - static_cast<int>(ilog2(s));
}

// Whether frame vno is fed at step s; updates the level run and the trick counter.
static bool select(fmt_media_context_t* c, local_t* l, uint32_t w, uint32_t vno, uint32_t s,
                   bool lead) {
  // Changes level_run and trick even when the answer is no, so it has to see each frame once and
  // in order. trick is 0 before the first anchor and 1 after it, and reaches 2 at the next anchor
  // or level 0 P frame. Until then P and B frames are held back, except in the first M frames of
  // the movie when lead is set.
  const fmt_movie_info_t& m = M(c);
  const uint32_t level = fmt_ft_level(w);
  l->level_run = level ? l->level_run + 1 : 0;
  switch (fmt_ft_type(w)) {
    case FMT_FT_IDR: return true;
    case FMT_FT_I: return s <= m.n;
    case FMT_FT_P:
      if (l->trick == 1 && level == 0) l->trick = 2;
      return (l->trick == 2 || (lead && vno < m.m)) && choice(c, l, level, s);
    default: return (l->trick == 2 || (lead && vno < m.m)) && choice(c, l, level, s);
  }
}

static uint32_t idr_open_gop(fmt_media_context_t* c, local_t* l, const Index& x, uint32_t vno,
                             bool vonly_slow) {
  const fmt_movie_info_t& m = M(c);
  if (!vonly_slow || l->trick != 0) return vonly_slow ? 1 : 0;
  // This relies on match_k_v() having left idr_no at the IDR before vno. s1 - v - 1 is then the
  // length of the current GOP. Differences are signed because they can go negative near the end of
  // the table.
  const uint32_t k = l->idr_no + 1;  // the IDR being fed
  const int64_t s1 = S(c, l, x, k + 1), s0 = S(c, l, x, k), s2 = S(c, l, x, k + 2);
  const int64_t after = int64_t{frames_of(c)} - vno, v = vno;
  if ((s2 - s1) % m.m != 0 && s1 - v - 1 <= m.n) return 0;
  // With N = 15 and M = 3, a lone GOP of 18 frames has s1 = 19 and v = 0, so s1 - v - 18 is 1 and
  // the result is 0. The same GOP structure with 30 frames and 90 in the movie gives 1.
  if ((s1 - s0) % m.m != 0) {
    if (s1 - v - m.n == 2 || after - 1 <= m.n) return 0;
  } else if (s1 - v - (m.n + m.m) == 1 || after - m.m <= m.n) {
    return 0;
  }
  return 1;
}

static uint32_t i_open_gop(fmt_media_context_t* c, local_t* l, const Index& x, uint32_t vno,
                           bool vonly_slow) {
  const fmt_movie_info_t& m = M(c);
  if (!vonly_slow) return 0;
  // Unlike in idr_open_gop(), the cursor is past IDR idr_no here, so idr_no + 1 is the next IDR
  // and not the one being fed.
  const int64_t s1 = S(c, l, x, l->idr_no + 1), s2 = S(c, l, x, l->idr_no + 2);
  const int64_t after = int64_t{frames_of(c)} - vno, v = vno;
  if (s1 - v - (m.n + m.m) == 1 || s2 - v - (m.n + m.m) == 1 ||
      ((s2 - s1) % m.m != 0 && s1 - v - 1 <= m.n) || after - m.m <= m.n)
    return 0;
  return 1;
}

// Feeds frame vno (already selected) by its type.
static bool feed_video(fmt_media_context_t* c, local_t* l, const Index& x, uint32_t vno,
                       const Play& p) {
  // vno must be inside the window x describes, and the caller has already set aside room and
  // positioned the source at the frame.
  const fmt_movie_info_t& m = M(c);
  const uint32_t w = be(x.vsz[vno - l->off_v]), size = fmt_ft_size(w);
  const uint64_t pts = vpts(x, l, vno);
  const bool vonly_slow = !p.audio && p.s < m.n;
  switch (fmt_ft_type(w)) {
    case FMT_FT_IDR:
      if (!feed_anchor(c, l, vno, size, idr_open_gop(c, l, x, vno, vonly_slow), pts)) {
        printk_lvl(MOD_FORMAT, 1, 0, "%s feed_idr(): Detect error in read frame", tag_of(l));
        return false;
      }
      return true;
    case FMT_FT_I:
      if (l->trick == 0 || (p.audio && p.s == m.n && wide_or_msmp4(c, l))) {
        if (!feed_anchor(c, l, vno, size, l->trick == 0 ? i_open_gop(c, l, x, vno, vonly_slow) : 0,
                         pts)) {
          printk_lvl(MOD_FORMAT, 1, 0, "%s feed_i(): Detect error in read frame", tag_of(l));
          return false;
        }
        return true;
      }
      [[fallthrough]];
    default:
      if (!l->ops->read_frame(c, l, vno, size)) {
        printk_lvl(MOD_FORMAT, 1, 0, "%s feed_p_b(): Detect error in read frame", tag_of(l));
        return false;
      }
      return true;
  }
}

bool seek_to(fmt_media_context_t* c, uint64_t pos, const char* who) {
  Src s = src(c);
  // Skips the seek when the source is already in place, which is the usual case when samples are
  // taken in file order. A failure also sets io_error, which process() turns into the end of both
  // tracks.
  if (s.tell() == static_cast<int64_t>(pos)) return true;
  if (!s.seek(static_cast<int64_t>(pos))) {
    printk_lvl(MOD_FORMAT, 1, 0, "%s p_source->seek fail %d", who, -1);
    c->head.io_error = 1;
    return false;
  }
  return true;
}

static void video_end(fmt_media_context_t* c, const local_t* l, const char* who, uint32_t vno,
                      bool vonly) {
  fmt_movie_info_t& m = M(c);
  m.video_last_pts = FMT_NO_TIME;
  printk_lvl(MOD_FORMAT, 5, 0, "%s video end, vno %d", who, vno);
  // When no audio is being played, nothing else would end the audio track, so it is ended together
  // with the video.
  if (vonly) {
    m.audio_last_pts = FMT_NO_TIME;
    printk_lvl(MOD_FORMAT, 5, 0, "%s forward(): %s_FORWARD_V, audio end, ano %d", tag_of(l),
               tag_of(l), m.audio_consumed);
  }
}

static bool audio_ended(const fmt_movie_info_t& m) { return m.audio_last_pts == FMT_NO_TIME; }
bool video_ended(const fmt_movie_info_t& m) { return m.video_last_pts == FMT_NO_TIME; }

// Leaves vno inside its window (loading the next), or fails.
static bool keep_v(fmt_media_context_t* c, local_t* l, uint32_t vno, const char* msg) {
  // A cursor at or past the last frame also returns true without a window, so callers must test it
  // against the frame count before indexing.
  if (vno >= frames_of(c) || in_v(l, vno)) return true;
  if (!l->ops->fw_load_v(c, l, vno)) {
    printk_lvl(MOD_FORMAT, 1, 0, "%s", msg);
    return false;
  }
  return true;
}

// The misc step for trick speed s.
static void misc_steps(fmt_media_context_t* c, local_t* l, uint32_t s) {
  // With a video tick of 3003, a sample duration of 9009 and s = 15 the step is 6, so every sixth
  // sample is fed. delta must not be 0.
  const fmt_movie_info_t& m = M(c);
  for (uint32_t t = 0; t < l->nmisc; ++t)
    l->misc[t].step =
        static_cast<uint8_t>(s * static_cast<uint32_t>(m.video_tick) / l->misc[t].delta + 1);
}

// The look-ahead end check: true when nothing more would be fed before the end of video.
static bool fw_chk_eos(fmt_media_context_t* c, local_t* l, const Play& p) {
  fmt_movie_info_t& m = M(c);
  if (video_ended(m)) return false;
  // select() changes the play state, so the scan works on l and puts the saved copy back once it
  // finds a frame to feed. Restoring l does not bring back the table contents, so a window that
  // moved is loaded again for the real cursor.
  const local_t save = *l;
  const uint32_t v0 = m.video_block_frames;
  const bool lead = m.play_mode == 1 || m.play_mode == 3;
  for (uint32_t v = v0; v < frames_of(c); ++v) {
    if (!keep_v(c, l, v, Msg(l, "%s fw_chk_eos(): cannot fw load v").s)) return false;
    const Index x = index_of(c, l);
    const uint32_t w = be(x.vsz[v - l->off_v]);
    if (select(c, l, w, v, p.s, lead)) {
      const bool reloaded = l->off_v != save.off_v;
      *l = save;
      if (reloaded) l->ops->fw_load_v(c, l, v0);
      return false;
    }
  }
  // The remaining frames would all be dropped, so the video is ended now instead of after more
  // calls that feed nothing. The return value tells whether the play mode wants a closing
  // end-of-sequence unit.
  video_end(c, l, Msg(l, "%s fw_chk_eos():").s, frames_of(c), !p.audio);
  return m.play_mode == 0 || m.play_mode == 3;
}

// Each pass takes the sample nearest ahead in the file among video, audio and extra tracks, which
// keeps reading mostly sequential. Returns the amount fed, counted in fields when field_mode is 2,
// or -1 on an error. A full ring or descriptor buffer just ends the loop with the cursors unmoved,
// so the next call resumes at the same sample.
int32_t forward(fmt_media_context_t* c, local_t* l, uint32_t want, const Play& p) {
  fmt_movie_info_t& m = M(c);
  Src s = src(c);
  uint32_t& vno = m.video_block_frames;
  uint32_t& ano = m.audio_consumed;
  if (video_ended(m) && (audio_ended(m) || !p.audio)) return 0;
  // At the very start the source goes to position 0, so the first distances are measured from the
  // beginning of the file.
  if (ano == 0 && vno == 0 && l->idr_no == 0 &&
      !seek_to(c, 0, Msg(l, "fmt_%s_forward()", l->ops->name).s))
    return -1;
  const uint32_t unit = m.field_mode == 2 ? 2 : 1;
  want *= unit;
  misc_steps(c, l, p.s);
  const uint64_t fsize = c->head.file_size;
  uint32_t fed = 0;
  for (uint32_t guard = 0; fed < want && guard < 4 * MAX_SAMPLES; ++guard) {
    const bool v_on = !video_ended(m) && vno < frames_of(c);
    const bool a_on = m.audio_type && !audio_ended(m) && ano < m.audio_frames;
    // Remaining extra-track samples alone do not keep the loop running.
    if (!v_on && !a_on) break;
    if (!keep_v(c, l, vno, Msg(l, "%s forward(): Cannot fw load v").s) ||
        (a_on && l->ops->keep_a && !l->ops->keep_a(c, l)))
      return -1;
    // The window loads above can change the offsets, so the table pointers are taken again on
    // every pass.
    const Index x = index_of(c, l);
    const int64_t pos = s.tell();
    // A track with nothing left gets a large distance so that it loses the comparison. On a tie an
    // extra track yields to video and audio, and audio yields to video.
    const int64_t dv = v_on ? int64_t{be(x.voff[vno - l->off_v])} - pos : 0x7FFFFFFF;
    const int64_t da = a_on ? int64_t{be(x.aoff[ano - l->off_a])} - pos : 0x7FFFFFFF;
    int32_t best_t = -1;
    int64_t dm = std::min(dv, da);
    for (uint32_t t = 0; t < l->nmisc; ++t) {
      misc_t& mt = l->misc[t];
      if (m.extra[t].last_pts == FMT_NO_TIME || mt.mno >= mt.count) continue;
      if (mt.mno < mt.off || mt.mno - mt.off >= mt.n) {
        printk_lvl(MOD_FORMAT, 5, 0, "ASSERT! Miss misc[%u]. off_m %d, mno %d", t, mt.off, mt.mno);
        if (!l->ops->load_misc_at(c, l, x, t, mt.mno)) return io_fail(c);
      }
      const int64_t d = int64_t{be(x.moff[t][mt.mno - mt.off])} - pos;
      if (d < dm) {
        dm = d;
        best_t = static_cast<int32_t>(t);
      }
    }
    if (best_t >= 0) {
      const uint32_t t = static_cast<uint32_t>(best_t);
      misc_t& mt = l->misc[t];
      const uint32_t i = mt.mno - mt.off, size = be(x.msz[t][i]), off = be(x.moff[t][i]);
      if (uint64_t{off} + size > fsize) {
        printk_lvl(MOD_FORMAT, 1, 0, "%s forward(): (cpos %x + msize %x) > p_movie->fsize %x",
                   tag_of(l), off, size, static_cast<uint32_t>(fsize));
        return io_fail(c);
      }
      // step is eight bits wide, so a computed 256 is stored as 0; the floor of 1 avoids dividing
      // by it. Samples between steps are passed over with a seek, because the file position
      // decides what comes next.
      if (mt.mno % std::max<uint32_t>(mt.step, 1) == 0 && m.extra[t].obj) {
        if (iavobj_get_desc_buf_wp(m.extra[t].obj->id) == IAVOBJ_NO_ADDR) break;
        m.extra[t].frames = mt.mno;
        m.extra[t].last_pts = m.extra[t].start + uint64_t{mt.delta} * mt.mno;
        if (!seek_to(c, off, Msg(l, "fmt_%s_forward()", l->ops->name).s) ||
            fmt_demux_feed_misc(c, t, s.s, s.c, size, nullptr) < 0) {
          printk_lvl(MOD_FORMAT, 1, 0, "%s forward(): cannot feed misc", tag_of(l));
          return io_fail(c);
        }
      } else if (!seek_to(c, uint64_t{off} + size, Msg(l, "fmt_%s_forward()", l->ops->name).s)) {
        return -1;
      }
      ++mt.mno;
      // After the increment last_pts is the time of the next sample: with start 0 and delta 9009,
      // feeding sample 3 sets 27027 before the feed and 36036 here.
      m.extra[t].last_pts = m.extra[t].start + uint64_t{mt.delta} * mt.mno;
      if (mt.mno >= mt.count) {
        m.extra[t].last_pts = FMT_NO_TIME;
        printk_lvl(MOD_FORMAT, 5, 0, "misc[%u] end", t);
      }
      continue;
    }
    if (v_on && dv <= da) {
      const uint32_t i = vno - l->off_v, w = be(x.vsz[i]), size = fmt_ft_size(w),
                     off = be(x.voff[i]);
      // Room is tested before select() runs. If it were tested later, a frame tried again on the
      // next call would advance the play state twice.
      if (!has_room(c, l, size)) break;
      if (!seek_to(c, off, Msg(l, "fmt_%s_forward()", l->ops->name).s)) return -1;
      if (uint64_t{off} + size > fsize) {
        printk_lvl(MOD_FORMAT, 1, 0, "%s forward(): cpos %d + vsize %d > fsize %d. vno %d",
                   tag_of(l), off, size, static_cast<uint32_t>(fsize), vno);
        return io_fail(c);
      }
      const uint32_t type = fmt_ft_type(w);
      if (select(c, l, w, vno, p.s, true)) {
        if (!feed_video(c, l, x, vno, p)) {
          printk_lvl(MOD_FORMAT, 1, 0, "%s forward(): cannot feed %s", tag_of(l),
                     type == FMT_FT_IDR ? "idr"
                     : type == FMT_FT_I ? "i"
                     : type == FMT_FT_P ? "p"
                                        : "b");
          return io_fail(c);
        }
        if (type == FMT_FT_IDR || type == FMT_FT_I) {
          // Counts the first and second anchor and stays at 2, which opens the P and B frames in
          // select().
          if (l->trick < 2) ++l->trick;
          if (p.s == m.n && wide_or_msmp4(c, l) && fmt_demux_feed_eos(c) < 0) return io_fail(c);
        }
        fed += unit;
      } else if (!seek_to(c, uint64_t{off} + size, Msg(l, "fmt_%s_forward()", l->ops->name).s)) {
        return -1;
      }
      ++vno;
      // The IDR number must follow the cursor for dropped frames too, since the open-GOP decisions
      // read it.
      match_k_v(c, l, x, vno);
      if (vno >= frames_of(c)) {
        if ((m.play_mode == 0 || m.play_mode == 3) && !p.special && fmt_demux_feed_eos(c) < 0)
          return io_fail(c);
        video_end(c, l, Msg(l, "%s forward():").s, vno, !p.audio);
      }
      continue;
    }
    // audio
    const uint32_t i = ano - l->off_a;
    // Type 255 takes each size from the table; other types use the fixed audio_bpf.
    const uint32_t size = m.audio_type == 255 ? be(x.asz[i]) : l->audio_bpf, off = be(x.aoff[i]);
    if (uint64_t{off} + size > fsize) {
      printk_lvl(MOD_FORMAT, 1, 0, "%s forward(): cpos %d + asize %d > fsize %d. ano %d", tag_of(l),
                 off, size, static_cast<uint32_t>(fsize), ano);
      return io_fail(c);
    }
    if (p.audio) {
      if (!m.audio_obj || iavobj_get_desc_buf_wp(m.audio_obj->id) == IAVOBJ_NO_ADDR) break;
      if (!seek_to(c, off, Msg(l, "fmt_%s_forward()", l->ops->name).s)) return -1;
      const int32_t r = fmt_demux_feed_audio(FMT_CTX_MOVIE, c, size, 0);
      // 0 means the audio could not be taken now, so the loop stops without moving ano; a negative
      // value is a real failure.
      if (r <= 0) {
        if (r == 0) break;
        printk_lvl(MOD_FORMAT, 1, 0, "%s forward(): cannot feed audio", tag_of(l));
        return io_fail(c);
      }
    } else if (!seek_to(c, uint64_t{off} + size, Msg(l, "fmt_%s_forward()", l->ops->name).s)) {
      return -1;
    }
    ++ano;
    m.audio_last_pts = static_cast<uint64_t>(m.audio_start + ano * m.audio_frame_duration +
                                             static_cast<uint32_t>(m.video_tick) / 2);
    if (ano >= m.audio_frames) {
      m.audio_last_pts = FMT_NO_TIME;
      printk_lvl(MOD_FORMAT, 5, 0, "audio end");
    }
  }
  // The look-ahead runs even for special play, since it also marks the end of the video. Just the
  // closing unit is left out there.
  if (!video_ended(m) && fw_chk_eos(c, l, p) && !p.special && fmt_demux_feed_eos(c) < 0)
    return io_fail(c);
  return static_cast<int32_t>(fed);
}

// Every jump_gap-th IDR, each closed by the end-of-sequence unit; no audio.
int32_t forward_idr(fmt_media_context_t* c, local_t* l, uint32_t want, uint32_t s) {
  fmt_movie_info_t& m = M(c);
  uint32_t& vno = m.video_block_frames;
  // With a period of 30, s = 60 gives a gap of 2, so every second IDR is fed. trick counts IDRs
  // modulo the gap and 0 is the one to feed.
  const uint32_t gap = s / std::max<uint32_t>(period(c), 1);
  if (gap == 0) {
    printk_lvl(MOD_FORMAT, 1, 0, "fmt_%s_forward_idr(): jump_gap == 0!!", l->ops->name);
    return io_fail(c);
  }
  if (video_ended(m)) return 0;
  const uint32_t unit = m.field_mode == 2 ? 2 : 1;
  want *= unit;
  uint32_t fed = 0;
  Src src_ = src(c);
  while (fed < want && vno < frames_of(c)) {
    if (!keep_v(c, l, vno, Msg(l, "%s forward(): Cannot fw load v").s)) return -1;
    const Index x = index_of(c, l);
    // The next IDR from vno on.
    match_k_v(c, l, x, vno);
    // match_k_v() finds the IDR strictly before vno, so the next number is the first IDR at or
    // after it. If that is not vno itself, the cursor jumps there and the loop restarts so that
    // keep_v() can load its window.
    const uint32_t next = S(c, l, x, l->idr_no + 1);
    if (next > frames_of(c)) {
      vno = frames_of(c);
      break;
    }
    if (next - 1 != vno) {
      vno = next - 1;
      continue;
    }
    const uint32_t w = be(x.vsz[vno - l->off_v]), size = fmt_ft_size(w),
                   off = be(x.voff[vno - l->off_v]);
    if (l->trick == 0) {
      if (!has_room(c, l, size)) break;
      if (uint64_t{off} + size > c->head.file_size) return io_fail(c);
      if (!seek_to(c, off, Msg(l, "fmt_%s_forward_idr()", l->ops->name).s) ||
          !feed_anchor(c, l, vno, size, 0, vpts(x, l, vno)) || fmt_demux_feed_eos(c) < 0) {
        printk_lvl(MOD_FORMAT, 1, 0, "%s forward(): cannot feed idr", tag_of(l));
        return io_fail(c);
      }
      for (uint32_t t = 0; t < l->nmisc; ++t) {
        misc_t& mt = l->misc[t];
        // Picks the extra sample that covers the picture's time: frame 300 at tick 3003 with a
        // delta of 9009 is sample 100. If no descriptor is free the sample is dropped, because its
        // picture has already been fed.
        const uint32_t ms = static_cast<uint32_t>(vno * m.video_tick / mt.delta);
        if (!m.extra[t].obj || ms >= mt.count) continue;
        if ((ms < mt.off || ms - mt.off >= mt.n) && !l->ops->load_misc_at(c, l, x, t, ms))
          return io_fail(c);
        const uint32_t msz = be(x.msz[t][ms - mt.off]), moff = be(x.moff[t][ms - mt.off]);
        if (uint64_t{moff} + msz > c->head.file_size) {
          printk_lvl(MOD_FORMAT, 1, 0, "%s forward idr(): (cpos %x + msize %x) > p_movie->fsize %x",
                     tag_of(l), moff, msz, static_cast<uint32_t>(c->head.file_size));
          return io_fail(c);
        }
        m.extra[t].frames = ms;
        if (iavobj_get_desc_buf_wp(m.extra[t].obj->id) == IAVOBJ_NO_ADDR) continue;
        if (!seek_to(c, moff, Msg(l, "fmt_%s_forward_idr()", l->ops->name).s) ||
            fmt_demux_feed_misc(c, t, src_.s, src_.c, msz, nullptr) < 0) {
          printk_lvl(MOD_FORMAT, 1, 0, "%s forward idr(): cannot feed misc", tag_of(l));
          return io_fail(c);
        }
      }
      fed += unit;
    }
    l->trick = (l->trick + 1) % gap;
    ++vno;
  }
  if (vno >= frames_of(c)) {
    m.video_last_pts = m.audio_last_pts = FMT_NO_TIME;
    printk_lvl(MOD_FORMAT, 5, 0, "%s forward(): video end, vno %d", tag_of(l), vno);
    printk_lvl(MOD_FORMAT, 5, 0, "%s forward(): %s_FORWARD_V, audio end, ano %d", tag_of(l),
               tag_of(l), m.audio_consumed);
  }
  return static_cast<int32_t>(fed);
}

// ---- stepping back ----

static bool is_anchor(uint32_t w) {
  return fmt_ft_type(w) == FMT_FT_IDR || fmt_ft_type(w) == FMT_FT_I;
}

// Moves vno back one frame, loading a backward window when it leaves the window.
static bool step_back1(fmt_media_context_t* c, local_t* l, const char* msg, bool* loaded) {
  uint32_t& vno = M(c).video_block_frames;
  // vno must be above 0, which the callers test, or the decrement would wrap. loaded is set but
  // not cleared, so it collects loads over many steps.
  --vno;
  if (!in_v(l, vno)) {
    if (!bw_load_v(c, l, vno)) {
      printk_lvl(MOD_FORMAT, 1, 0, "%s", msg);
      return false;
    }
    *loaded = true;
  }
  return true;
}

// Steps back over n anchors (or IDRs); stops at frame 0. -1, or 1 when a window was loaded.
static int32_t bw_jump(fmt_media_context_t* c, local_t* l, uint32_t n, bool idr_only) {
  uint32_t& vno = M(c).video_block_frames;
  bool loaded = false;
  uint32_t passed = 0;
  // Starting at the frame count makes the first step land on the last frame. The frame under the
  // cursor is not counted: from an anchor, n = 1 leads to the anchor before it. With too few
  // anchors the cursor stops at frame 0, which callers have to expect.
  if (vno >= frames_of(c)) vno = frames_of(c);
  while (passed < n && vno > 0) {
    if (!step_back1(c, l,
                    Msg(l, idr_only ? "%s bw_jump_idr(): cannot bw load v"
                                    : "%s bw_jump(): cannot bw load v")
                        .s,
                    &loaded))
      return -1;
    const uint32_t w = be(index_of(c, l).vsz[vno - l->off_v]);
    if (fmt_ft_type(w) == FMT_FT_IDR && l->idr_no) --l->idr_no;
    if (idr_only ? fmt_ft_type(w) == FMT_FT_IDR : is_anchor(w)) ++passed;
  }
  if (in_v(l, vno)) match_k_v(c, l, index_of(c, l), vno);
  return loaded ? 1 : 0;
}

// The step back to the previous anchor of class cls (1 IDR, 2 I or IDR).
bool point_to_prev(fmt_media_context_t* c, local_t* l, uint32_t cls) {
  fmt_movie_info_t& m = M(c);
  uint32_t& vno = m.video_block_frames;
  if (cls == 0 || frames_of(c) == 0) return true;
  if (vno >= frames_of(c)) vno = frames_of(c) - 1;
  if (!in_v(l, vno) && !bw_load_v(c, l, vno)) return false;
  auto target = [&](uint32_t w) { return cls == 1 ? fmt_ft_type(w) == FMT_FT_IDR : is_anchor(w); };
  Index x = index_of(c, l);
  if (fmt_ft_type(be(x.vsz[vno - l->off_v])) == FMT_FT_I && frames_of(c) - vno <= m.m) {
    for (uint32_t i = 0; i < m.m && vno > 0; ++i) {
      bool ld = false;
      if (!step_back1(c, l, Msg(l, "%s point_to_prev_frm_typ(): cannot bw load v").s, &ld))
        return false;
    }
  }
  x = index_of(c, l);
  if (target(be(x.vsz[vno - l->off_v]))) return true;
  uint32_t steps = 0;
  while (vno > 0) {
    bool ld = false;
    if (!step_back1(c, l, Msg(l, "%s point_to_prev_frm_typ(): ASSERT! Miss v.").s, &ld))
      return false;
    ++steps;
    x = index_of(c, l);
    const uint32_t w = be(x.vsz[vno - l->off_v]);
    if (fmt_ft_type(w) == FMT_FT_IDR && l->idr_no) --l->idr_no;
    if (target(w) && steps >= m.m) break;
    if (target(w) && fmt_ft_type(w) == FMT_FT_IDR) break;
  }
  match_k_v(c, l, index_of(c, l), vno);
  return true;
}

// ---- backward play ----

static bool backward_misc(fmt_media_context_t* c, local_t* l, const Index& x, uint32_t vno) {
  fmt_movie_info_t& m = M(c);
  Src s = src(c);
  for (uint32_t t = 0; t < l->nmisc; ++t) {
    misc_t& mt = l->misc[t];
    if (!m.extra[t].obj) continue;
    // Feeds at most one sample per extra track, the one covering the picture's time. A full
    // descriptor buffer skips the sample without an error; a bad range or a failed read ends the
    // pass.
    const uint32_t ms = static_cast<uint32_t>(vno * m.video_tick / mt.delta);
    if (ms >= mt.count) continue;
    if ((ms < mt.off || ms - mt.off >= mt.n) && !l->ops->load_misc_at(c, l, x, t, ms)) return false;
    const uint32_t msz = be(x.msz[t][ms - mt.off]), moff = be(x.moff[t][ms - mt.off]);
    if (uint64_t{moff} + msz > c->head.file_size) {
      printk_lvl(MOD_FORMAT, 1, 0,
                 "fmt_%s_backward_misc(): (mpos %x + msize %x) > p_movie->fsize %x", l->ops->name,
                 moff, msz, static_cast<uint32_t>(c->head.file_size));
      return false;
    }
    if (iavobj_get_desc_buf_wp(m.extra[t].obj->id) == IAVOBJ_NO_ADDR) continue;
    m.extra[t].frames = ms;
    if (!seek_to(c, moff, Msg(l, "fmt_%s_backward_misc()", l->ops->name).s) ||
        fmt_demux_feed_misc(c, t, s.s, s.c, msz, nullptr) < 0) {
      printk_lvl(MOD_FORMAT, 1, 0, "fmt_%s_backward_misc(): cannot feed misc", l->ops->name);
      return false;
    }
    mt.mno = ms;
    // Sample 0 is the last one in backward play, so the track ends there.
    if (ms == 0) {
      m.extra[t].last_pts = FMT_NO_TIME;
      printk_lvl(MOD_FORMAT, 5, 0, "misc[%u] end", t);
    }
  }
  return true;
}

static void bw_video_end(fmt_media_context_t* c, uint32_t vno) {
  fmt_movie_info_t& m = M(c);
  m.video_last_pts = m.audio_last_pts = FMT_NO_TIME;
  printk_lvl(MOD_FORMAT, 5, 0, "video end, vno %d", vno);
}

// Backward play from an anchor at each pass: anchor (s = N) or every jump_gap-th IDR (s > N).
int32_t backward_anchor(fmt_media_context_t* c, local_t* l, uint32_t want, bool idr_only,
                        uint32_t gap) {
  fmt_movie_info_t& m = M(c);
  uint32_t& vno = m.video_block_frames;
  const uint32_t unit = m.field_mode == 2 ? 2 : 1;
  want *= unit;
  uint32_t fed = 0;
  const char* who = idr_only ? "bw_idr" : "bw_i_idr";
  // From the end of the movie the cursor first has to go back to the last anchor; there is no
  // frame at the count itself.
  if (vno >= frames_of(c)) {
    vno = frames_of(c);
    if (bw_jump(c, l, 1, idr_only) < 0) return io_fail(c);
  }
  for (uint32_t guard = 0; fed < want && !video_ended(m) && guard < MAX_SAMPLES; ++guard) {
    if (!in_v(l, vno) && !bw_load_v(c, l, vno)) return io_fail(c);
    const Index x = index_of(c, l);
    const uint32_t w = be(x.vsz[vno - l->off_v]), size = fmt_ft_size(w),
                   off = be(x.voff[vno - l->off_v]);
    // A jump that runs out of anchors stops at frame 0, which need not be one. In that case there
    // is nothing left to play and the video ends.
    if (idr_only ? fmt_ft_type(w) != FMT_FT_IDR : !is_anchor(w)) {
      printk_lvl(MOD_FORMAT, 1, 0, "test error!");
      if (vno == 0) {
        bw_video_end(c, vno);
        break;
      }
      if (bw_jump(c, l, 1, idr_only) < 0) return io_fail(c);
      continue;
    }
    // Leaving here keeps both cursor and trick, so the next call tries the same anchor again.
    if (!has_room(c, l, size)) break;
    if (uint64_t{off} + size > c->head.file_size) {
      printk_lvl(MOD_FORMAT, 1, 0, "%s %s(): (vpos %x + vsize %x) > p_movie->fsize %x", tag_of(l),
                 who, off, size, static_cast<uint32_t>(c->head.file_size));
      return io_fail(c);
    }
    if (!idr_only || l->trick == 0) {
      if (!seek_to(c, off, Msg(l, "fmt_%s_backward()", l->ops->name).s) ||
          !feed_anchor(c, l, vno, size, 0, vpts(x, l, vno)) || fmt_demux_feed_eos(c) < 0) {
        printk_lvl(MOD_FORMAT, 1, 0, "%s %s(): cannot feed idr", tag_of(l), who);
        return io_fail(c);
      }
      if (fmt_ft_type(w) == FMT_FT_IDR && !backward_misc(c, l, x, vno)) return io_fail(c);
      fed += unit;
    }
    // In IDR play trick cycles through the gap, so with a gap of 3 one IDR is fed and two are
    // passed.
    if (idr_only) l->trick = (l->trick + 1) % gap;
    else l->trick = 0;
    if (vno == 0) {
      bw_video_end(c, vno);
      break;
    }
    // Land on the previous anchor (or IDR).
    if (bw_jump(c, l, 1, idr_only) < 0) {
      printk_lvl(MOD_FORMAT, 1, 0, "%s %s(): cannot bw jump idr", tag_of(l), who);
      return io_fail(c);
    }
  }
  return static_cast<int32_t>(fed);
}

// Backward play below N. GOP by GOP towards the start, each GOP's pictures in decode order from its
// anchor, closed by the end-of-sequence unit. The trick counter T follows the pass through a GOP:
// below M the leading pictures of the GOP (shown before its anchor, so played with the GOP before)
// are passed over, at M the GOP plays, above M the pass has run into the next IDR's leading
// pictures, and at 2M the GOP is done and the cursor jumps back.
enum BwPass : uint8_t { BW_ON, BW_FULL, BW_WOULD_FEED, BW_ENDED, BW_ERR };

// One pass on the frame at vno. In a dry run nothing is fed: a frame that would be fed ends the run
// with BW_WOULD_FEED, the end of video with BW_ENDED (nothing more would be fed).
static BwPass bw_pass(fmt_media_context_t* c, local_t* l, uint32_t s, bool dry, uint32_t* fed) {
  fmt_movie_info_t& m = M(c);
  uint32_t& vno = m.video_block_frames;
  uint32_t& t = l->trick;
  uint32_t& k = l->idr_no;
  const uint32_t mm = m.m, nn = m.n, frames = frames_of(c);
  const bool f = l->not_multiple;
  const Msg jump_msg(l, dry ? "%s bw_chk_eos(): cannot bw jump" : "%s backward(): cannot bw jump");
  // In a dry run nothing may reach the decoder, so closing a GOP simply counts as done.
  auto eos = [&] { return dry || fmt_demux_feed_eos(c) >= 0; };
  auto end_video = [&](bool nal) {
    // The dry run leaves the end marks to bw_chk_eos(), which also feeds the closing unit.
    if (dry) return BW_ENDED;
    if (nal && !eos()) return BW_ERR;
    bw_video_end(c, vno);
    return BW_ENDED;
  };
  auto jump = [&](uint32_t n) {
    if (bw_jump(c, l, n, false) < 0) {
      printk_lvl(MOD_FORMAT, 1, 0, "%s", jump_msg.s);
      return BW_ERR;
    }
    return BW_ON;
  };
  // Replays the opening of the movie: t = M makes the leading pictures after the first IDR count
  // as wanted, and k is 0 because the IDR case adds one.
  auto restart = [&] {
    t = mm;
    vno = 0;
    k = 0;
    return BW_ON;
  };
  // The end of the movie: close the GOP and go back two anchors (three when the pass ran into the
  // next IDR's leading pictures).
  if (vno >= frames) {
    vno = frames;
    if (!eos()) return BW_ERR;
    // A movie of at most N + M frames has been covered by this pass, so nothing remains to jump
    // back to.
    if (frames <= nn + mm) return end_video(false);
    const uint32_t n = t >= mm + 1 ? 3 : 2;
    t = 0;
    return jump(n);
  }
  if (!in_v(l, vno)) {
    printk_lvl(MOD_FORMAT, 5, 0, "Oops, backward load v! v %d, off_v %d", vno, l->off_v);
    if (!bw_load_v(c, l, vno)) {
      printk_lvl(
          MOD_FORMAT, 1, 0, "%s",
          Msg(l, dry ? "%s bw_chk_eos(): Cannot bw load v" : "%s backward(): cannot bw load v").s);
      return BW_ERR;
    }
  }
  const Index x = index_of(c, l);
  const uint32_t w = be(x.vsz[vno - l->off_v]), size = fmt_ft_size(w),
                 off = be(x.voff[vno - l->off_v]);
  if (!dry) {
    if (!has_room(c, l, size)) return BW_FULL;
    if (uint64_t{off} + size > c->head.file_size) {
      printk_lvl(MOD_FORMAT, 1, 0, "%s backward(): (vpos %x + vsize %x) > p_movie->fsize %x",
                 tag_of(l), off, size, static_cast<uint32_t>(c->head.file_size));
      return BW_ERR;
    }
  }
  const uint32_t level = fmt_ft_level(w);
  // level_run is kept here because select(), which normally updates it, is not used in backward
  // play; choice() depends on it.
  l->level_run = level ? l->level_run + 1 : 0;
  // Feeds the frame at vno (or reports that it would be fed), then moves on.
  auto feed = [&](const char* what, bool misc) {
    if (dry) return BW_WOULD_FEED;
    if (!seek_to(c, off, Msg(l, "fmt_%s_backward()", l->ops->name).s)) return BW_ERR;
    if (!feed_video(c, l, x, vno, Play{s, false, false})) {
      printk_lvl(MOD_FORMAT, 1, 0, "%s backward(): cannot feed %s", tag_of(l), what);
      return BW_ERR;
    }
    if (misc && !backward_misc(c, l, x, vno)) {
      printk_lvl(MOD_FORMAT, 1, 0, "%s backward(): cannot feed misc", tag_of(l));
      return BW_ERR;
    }
    *fed += m.field_mode == 2 ? 2 : 1;
    ++vno;
    return BW_ON;
  };
  switch (fmt_ft_type(w)) {
    case FMT_FT_IDR: {
      // k counted the IDRs before the cursor, so it now names this one. Paths that jump away
      // instead of feeding take the increment back first.
      ++k;
      // g means that the GOP length is not a multiple of M, so it has no leading pictures, in
      // agreement with tag_window(). At t = 0 such a GOP may play at once, which is why t is set
      // straight to M.
      const bool g = (S(c, l, x, k + 1) - S(c, l, x, k)) % mm != 0;
      if (f) {
        if (t == mm && vno >= mm + 1 && int64_t{vno} <= int64_t{nn} - mm + 1)
          return end_video(true);
      } else {
        if (t == 2 * mm && vno == mm) return end_video(true);
        if (g && t == mm && vno <= nn && vno >= 2 * mm) {
          if (!eos()) return BW_ERR;
          return restart();
        }
      }
      if (t != 0) {
        // The next GOP has no leading pictures to borrow, so the current GOP ends here. Two
        // anchors back from this IDR skips the anchor just played and lands on the one before it.
        if ((t == mm || t + 1 == mm) && g) {
          t = 0;
          if (!eos()) return BW_ERR;
          --k;
          return jump(2);
        }
        // The GOP has run into the next IDR, which is fed so that its leading pictures can be
        // decoded. With M = 3, t becomes 4 here, the two leading pictures take it to 6, and the
        // frame after them closes the GOP.
        if (t == mm || t + 1 == mm) {
          t = mm + 1;
        } else if (t == 2 * mm) {
          t = 0;
          if (!eos()) return BW_ERR;
          --k;
          return jump(3);
        }
      } else if (g || S(c, l, x, k + 1) == S(c, l, x, k) + 1) {
        t = mm;
      }
      return feed("idr", true);
    }
    case FMT_FT_I:
      if (t == mm) t = mm + 1;
      if (t == 0 && int64_t{S(c, l, x, k + 1)} - 1 - vno == int64_t{mm} + 1) return jump(1);
      return feed("i", false);
    case FMT_FT_P:
      // The GOP and the borrowed leading pictures are done. Three anchors back skips the next
      // anchor and the one just played, landing on the one before.
      if (t == 2 * mm) {
        t = 0;
        if (!eos()) return BW_ERR;
        if (f) {
          if (vno > nn + 1 || (int64_t{vno} - 1) % mm != 0) return jump(3);
          return end_video(false);
        }
        // With M = 3 and N = 15, the first GOP's pass ends at frame 18. That triggers the restart,
        // which plays frame 0 and its leading pictures 1 and 2, and reaching frame 3 then ends the
        // video.
        if (vno == mm) return end_video(false);
        if (vno > mm + nn || vno % mm != 0) return jump(3);
        return restart();
      }
      // Below M each picture raises t. With M = 3 the two leading pictures bring it to 1 and 2 and
      // are passed over; the following P makes it 3 and is the first that may be fed.
      if (t != mm) ++t;
      if (t >= mm && choice(c, l, level, s)) return feed("p", false);
      ++vno;
      return BW_ON;
    default:
      if (t < mm) {
        ++t;
      } else {
        // At exactly M the counter stands still so that the body of the GOP can play at any
        // length; above M it counts the borrowed leading pictures.
        if (t > mm) ++t;
        if (choice(c, l, level, s)) return feed("b", false);
      }
      ++vno;
      return BW_ON;
  }
}

// Passes without a picture fed before the walk gives up: a damaged table could otherwise send the
// cursor round in a circle.
static uint32_t bw_idle_limit(fmt_media_context_t* c) { return 4 * frames_of(c) + 64; }

// The backward look-ahead: true when the rules would feed another picture before the end of video;
// the cursors are then as they were.
static int32_t bw_chk_eos(fmt_media_context_t* c, local_t* l, uint32_t s) {
  fmt_movie_info_t& m = M(c);
  const local_t save = *l;
  const uint32_t v0 = m.video_block_frames;
  uint32_t none = 0;
  BwPass r = BW_ON;
  for (uint32_t idle = 0; r == BW_ON && idle < bw_idle_limit(c); ++idle)
    r = bw_pass(c, l, s, true, &none);
  if (r == BW_ERR) return -1;
  if (r == BW_WOULD_FEED) {
    // The tables are shared with the dry run, so a moved window must be loaded again. bw_load_v()
    // works out idr_no afresh, which is why the saved state is written back after it.
    const bool reloaded = l->off_v != save.off_v || l->nv != save.nv;
    *l = save;
    m.video_block_frames = v0;
    if (reloaded) {
      if (!bw_load_v(c, l, v0)) return -1;
      l->idr_no = save.idr_no;
      l->level_run = save.level_run;
      l->trick = save.trick;
    }
    return 1;
  }
  // Reached at the end of the video and also when the idle limit runs out; both are treated as the
  // end. The result 0 means ended and 1 means more to come.
  if (fmt_demux_feed_eos(c) < 0) return -1;
  bw_video_end(c, m.video_block_frames);
  return 0;
}

int32_t backward(fmt_media_context_t* c, local_t* l, uint32_t want, uint32_t s) {
  fmt_movie_info_t& m = M(c);
  want *= m.field_mode == 2 ? 2 : 1;
  uint32_t fed = 0, idle = 0;
  BwPass r = BW_ON;
  while (fed < want && !video_ended(m)) {
    const uint32_t before = fed;
    r = bw_pass(c, l, s, false, &fed);
    if (r == BW_ERR) return io_fail(c);
    if (r != BW_ON) break;
    // Counts passes in a row without a fed picture; one fed picture starts the count again.
    idle = fed == before ? idle + 1 : 0;
    if (idle > bw_idle_limit(c)) {
      bw_video_end(c, m.video_block_frames);
      break;
    }
  }
  // Looking ahead in the same call marks the end of the video as soon as the last picture is fed,
  // rather than on a later call that feeds nothing.
  if (!video_ended(m) && bw_chk_eos(c, l, s) < 0) return io_fail(c);
  return static_cast<int32_t>(fed);
}

// ---- time search, audio resume, thumbnail ----

uint32_t audio_index_at(const fmt_movie_info_t& m, uint64_t t) {
  // Gives the first audio frame that starts after t: with a start of 0 and a duration of 1024, t =
  // 2500 gives 3, whose time is 3072. The result is not limited to the track length; the caller
  // does that.
  if (t <= m.audio_start || m.audio_frame_duration <= 0) return 0;
  return static_cast<uint32_t>(std::floor(double(t - m.audio_start) / m.audio_frame_duration + 1));
}

int32_t time_search(fmt_media_context_t* c, local_t* l, uint64_t t, bool backward_load) {
  fmt_movie_info_t& m = M(c);
  uint32_t& vno = m.video_block_frames;
  const double fd = m.video_tick;
  const uint64_t rel = t > m.video_start ? t - m.video_start : 0;
  if (frames_of(c) == 0 || fd <= 0) return io_fail(c);
  // The IDR whose period holds the target: its time is that of its first picture shown.
  Index x = index_of(c, l);
  const uint32_t p = std::max<uint32_t>(period(c), 1);
  // A GOP with a length that is a multiple of M has leading pictures, and its time is moved on by
  // M frames accordingly. IDR 0 and a GOP of one frame count as time 0.
  const auto T = [&](uint32_t j) -> double {
    const uint32_t a = S(c, l, x, j), b = S(c, l, x, j + 1);
    if (j == 0 || b == a + 1) return 0;
    return (b - a) % m.m == 0 ? double(a - 1 + m.m) * fd : double(a) * fd;
  };
  // With a tick of 3003 and a period of 30, a relative time of 200000 gives 3.2 and so IDR 3,
  // which the loops then adjust. The cap of 1e9 comes before the conversion, because a double too
  // large for uint32_t has no defined result.
  uint32_t k = static_cast<uint32_t>(std::min(std::floor(double(rel) / fd / p + 1), 1e9));
  const bool clamped = k > l->idr_count;
  k = std::min(k, l->idr_count);
  if (!clamped) {
    while (k<l->idr_count&& double(rel)> T(k + 1) + fd / 2) ++k;
    while (k > 1 && double(rel) <= T(k) + fd / 2) --k;
  }
  const uint32_t s0 = S(c, l, x, k);
  uint32_t i = s0 ? s0 - 1 : 0;
  // A backward load places the window mostly before the target, so that stepping back from there
  // does not need another load at once.
  if (!in_v(l, i) && !(backward_load ? bw_load_v(c, l, i) : l->ops->fw_load_v(c, l, i))) {
    printk_lvl(MOD_FORMAT, 1, 0, "%s time_search(): cannot %s load v", tag_of(l),
               backward_load ? "bw" : "fw");
    return -1;
  }
  x = index_of(c, l);
  // The frame nearest the target within half a frame, else the last frame before it; past the
  // end, the last frame.
  uint32_t best = i;
  // A target before the first picture shown (the start of the movie) is that picture: a scan for
  // it would run off the window.
  const bool before_first = i == 0 && double(t) + fd / 2 <= double(vpts(x, l, 0));
  uint32_t passed = 0;
  // Frames lie in decode order, so their times do not simply rise, and a later time is no reason
  // to stop. The scan ends at a match, at the last frame or after more than WIN frames, which is a
  // failure.
  for (; !before_first; ++i, ++passed) {
    if (i >= frames_of(c)) {
      i = frames_of(c) - 1;
      best = i;
      break;
    }
    if (!in_v(l, i)) {
      if (!l->ops->fw_load_v(c, l, i)) return -1;
      x = index_of(c, l);
    }
    if (passed > WIN) {
      printk_lvl(MOD_FORMAT, 1, 0,
                 "%s time_search(): Time search not found. target_vpts %lld, off_v %d", tag_of(l),
                 static_cast<long long>(t), l->off_v);
      return -1;
    }
    const uint64_t pt = vpts(x, l, i);
    // Frames one tick apart cannot both be strictly closer than half a tick, so at a tick of 3003
    // a match is within 1501.5.
    if (std::fabs(double(pt) - double(t)) < fd / 2) {
      best = i;
      break;
    }
  }
  vno = best;
  if (!in_v(l, vno) && !l->ops->fw_load_v(c, l, vno)) return -1;
  x = index_of(c, l);
  match_k_v(c, l, x, vno);
  // Anything other than FMT_NO_TIME marks the video as running again after an earlier end.
  m.video_last_pts = 0;
  const uint64_t ft = vpts(x, l, vno);
  if (m.audio_type) {
    // Audio resumes from the time of the frame found, not from the requested time, so both tracks
    // start together.
    m.audio_consumed = std::min(audio_index_at(m, ft), m.audio_frames);
    m.audio_last_pts =
        static_cast<uint64_t>(m.audio_start + m.audio_consumed * m.audio_frame_duration + fd / 2);
    if (m.audio_consumed >= m.audio_frames) m.audio_last_pts = FMT_NO_TIME;
  }
  for (uint32_t tt = 0; tt < l->nmisc; ++tt) {
    misc_t& mt = l->misc[tt];
    mt.mno = ft > m.extra[tt].start ? static_cast<uint32_t>(std::min<uint64_t>(
                                          (ft - m.extra[tt].start) / mt.delta, mt.count - 1))
                                    : 0;
    m.extra[tt].last_pts = m.extra[tt].start + uint64_t{mt.delta} * mt.mno;
  }
  l->trick = 0;
  l->level_run = 0;
  return 0;
}

int32_t trick(fmt_media_context_t* c, local_t* l, uint32_t op, uint32_t want) {
  fmt_movie_info_t& m = M(c);
  // The upper half of op is the direction, where 1 is forward, and the lower half is the step:
  // 0x0001000F plays forward at step 15.
  const uint32_t dir = op >> 16, s = op & 0xFFFF;
  if (video_ended(m)) return 0;
  if (dir == 1) {
    if (s < period(c)) return forward(c, l, want, Play{s, false, s == m.n && wide_or_msmp4(c, l)});
    return forward_idr(c, l, want, s);
  }
  if (s < m.n) return backward(c, l, want, s);
  if (s == m.n) return backward_anchor(c, l, want, false, 1);
  // A backward step above N but below the period gives a gap of 0 and is refused: with N = 15 and
  // a period of 30, step 20 fails, while forward play would accept it.
  const uint32_t gap = s / std::max<uint32_t>(period(c), 1);
  if (gap == 0) {
    printk_lvl(MOD_FORMAT, 1, 0, "fmt_%s_backward_idr(): jump_gap == 0!!", l->ops->name);
    return io_fail(c);
  }
  return backward_anchor(c, l, want, true, gap);
}

// ---- what the modules' operations share ----

bool same_name(const char16_t* a, const char16_t* b) {
  // The length limit allows names that fill the whole array without a closing zero.
  for (size_t i = 0; i < FMT_NAME_UNITS; ++i) {
    if (a[i] != b[i]) return false;
    if (!a[i]) return true;
  }
  return true;
}

void reset_play(fmt_media_context_t* c, local_t* l) {
  fmt_movie_info_t& m = M(c);
  // The pointer is dropped here, not released. A block still held must have gone through
  // release_mem() before.
  m.index_block = nullptr;
  m.video_block_frames = 0;
  m.audio_consumed = 0;
  l->off_v = l->off_a = l->nv = l->na = 0;
  l->idr_no = l->trick = l->level_run = 0;
  for (auto& k : l->ctts_mark) k = {};
  for (auto& k : l->stsc_mark) k = {};
  l->ctts_next = l->stsc_next = 0;
  for (uint32_t t = 0; t < 2; ++t) {
    l->misc[t].mno = l->misc[t].off = l->misc[t].n = 0;
    m.extra[t].last_pts = m.extra[t].start;
  }
  m.video_last_pts = m.video_start;
  // The audio time starts half a frame tick late, in line with the half tick forward() and
  // time_search() add.
  m.audio_last_pts = m.audio_start + (m.time_scale ? m.frame_tick / 2 : 0);
  c->head.io_error = 0;
}

int32_t open_source(fmt_media_context_t* c, local_t* l) {
  fmt_movie_info_t& m = M(c);
  if (!m.stream1 || m.stream1->open(m.stream1_ctx, c->head.name, u"r") != 0) {
    printk_lvl(MOD_FORMAT, 1, 0, "%s open(): cannot open real file %s", tag_of(l),
               Narrow(c->head.name).s);
    c->head.io_error = 1;
    return -1;
  }
  reset_play(c, l);
  return 0;
}

bool take_index_block(fmt_media_context_t* c, const local_t* l, uint64_t bytes) {
  fmt_movie_info_t& m = M(c);
  void *al = nullptr, *raw = nullptr;
  // The size is limited to 64 MiB before it is narrowed to 32 bits. Pointers are recorded before
  // the second stream is opened, so release_mem() can return the block if that open fails.
  if (bytes > (64u << 20) ||
      get_mpl_align_buf(&al, &raw, static_cast<uint32_t>(bytes), 32, mw_get_mpl_id(2)) != 0 ||
      !al) {
    printk_lvl(MOD_FORMAT, 1, 0, "%s init_mem(): cannot get mpl", tag_of(l));
    return false;
  }
  m.index_block = al;
  m.index_instance = raw;
  m.index_block_size = static_cast<uint32_t>(bytes);
  if (m.stream2->open(m.stream2_ctx, c->head.name, u"r") != 0) {
    printk_lvl(MOD_FORMAT, 1, 0, "%s init_mem(): cannot open p_idx", tag_of(l));
    return false;
  }
  return true;
}

bool load_key_table(fmt_media_context_t* c, local_t* l, const Index& x, uint64_t pos) {
  if (!load_words(c, pos, x.idr, l->idr_count)) {
    printk_lvl(MOD_FORMAT, 1, 0, "fmt_%s_match_k_v() p_idx->read fail %d", l->ops->name, -1);
    return false;
  }
  // The table must rise strictly inside the movie: frame typing and the steps rely on it.
  for (uint32_t k = 0; k < l->idr_count; ++k) {
    const uint32_t v = be(x.idr[k]);
    if (v == 0 || v > frames_of(c) || (k && v <= be(x.idr[k - 1]))) return false;
  }
  l->idr_loaded = 1;
  return true;
}

// The frame near time t, for a first window that lands close to it.
static uint32_t frame_near(fmt_media_context_t* c, uint64_t t) {
  // The estimate is capped at 1e9 before conversion and then at the last frame, so the movie must
  // have at least one frame. A time 300300 after the start at tick 3003 gives frame 100.
  const fmt_movie_info_t& m = M(c);
  return std::min<uint32_t>(
      static_cast<uint32_t>(
          std::min(double(t > m.video_start ? t - m.video_start : 0) / m.video_tick, 1e9)),
      frames_of(c) - 1);
}

int32_t step_back(fmt_media_context_t* c, local_t* l, uint32_t a) {
  const fmt_movie_info_t& m = M(c);
  // Without index windows there is nothing to step back over.
  if (!m.index_block) return 0;
  const uint32_t cls = (a == 1 || a <= m.n) ? 2 : a >= period(c) ? 1 : 0;
  const bool ok = point_to_prev(c, l, cls);
  l->trick = 0;
  return ok ? 0 : io_fail(c);
}

int32_t search(fmt_media_context_t* c, local_t* l, uint64_t t, bool backward) {
  fmt_movie_info_t& m = M(c);
  if (!m.index_block) {
    // Before the windows exist the cursor is set to an estimate, so that init_mem() can place the
    // first window near the target.
    m.video_block_frames = frame_near(c, t);
    if (!l->ops->init_mem(c, l, backward)) return -1;
  }
  return time_search(c, l, t, backward);
}

int32_t thumb_at(fmt_media_context_t* c, local_t* l, uint64_t t, uint32_t cls, const char* who,
                 const char* fail) {
  fmt_movie_info_t& m = M(c);
  // Time 0 uses the first frame's size and position kept in l and needs no index windows.
  uint32_t size = l->first_vsize, off = l->first_voff, vno = 0;
  if (t != 0) {
    m.video_block_frames = frame_near(c, t);
    if (!m.index_block && !l->ops->init_mem(c, l, true)) return io_fail(c);
    if (time_search(c, l, t, true) < 0 || !point_to_prev(c, l, cls)) return io_fail(c);
    vno = m.video_block_frames;
    if (!in_v(l, vno)) return io_fail(c);
    const Index x = index_of(c, l);
    size = fmt_ft_size(be(x.vsz[vno - l->off_v]));
    off = be(x.voff[vno - l->off_v]);
  }
  m.first_video_size = l->ops->put_sets ? size + l->sps_len + l->pps_len + 8 : size;
  // The range test comes before the seek and the feed, as in the play functions; size here is the
  // picture alone, without the parameter sets.
  if (!vobj(c) || uint64_t{off} + size > c->head.file_size) return io_fail(c);
  if (!seek_to(c, off, who)) return -1;
  printk_lvl(MOD_FORMAT, 5, 0, "pos: idr vno %d, 0x%x size: %d", vno, off, size);
  if (fmt_align_bits_wp(vobj(c), 32) < 0 || !has_room(c, l, size)) return -1;
  if ((l->ops->put_sets && !l->ops->put_sets(c, l)) || !l->ops->read_frame(c, l, vno, size) ||
      c->head.io_error) {
    printk_lvl(MOD_FORMAT, 1, 0, "%s", fail);
    return -1;
  }
  if (m.sw_decode && fmt_align_bits_wp(vobj(c), 32) < 0) return -1;
  return 0;
}

int32_t close_file(fmt_handle_t* h, const demux_ops_t* ops) {
  if (!h || !h->ctx) {
    printk("fmt_%s_close(): p_movie = 0, might has been closed before.", ops->name);
    return -1;
  }
  fmt_media_context_t* c = h->ctx;
  // The index memory and second stream are released even if this close fails, and the close result
  // is what the caller gets.
  const int32_t rc = M(c).stream1->close(M(c).stream1_ctx);
  if (rc != 0) printk("fmt_%s_close(): stream_io_close() failed.", ops->name);
  release_mem(c, ops);
  return rc;
}

int32_t process(fmt_handle_t* h, const demux_ops_t* ops, int32_t (*parse)(fmt_handle_t*),
                int32_t (*run)(fmt_handle_t*, uint32_t, uint32_t, uint32_t), uint32_t op,
                uint32_t a, uint32_t b) {
  if (!h || !h->ctx || !h->instance) {
    printk("QOVA %s cannot find local context", ops->name);
    return -1;
  }
  fmt_media_context_t* c = h->ctx;
  fmt_movie_info_t& m = M(c);
  // Turns a failed parse or any I/O error into the end of both tracks, so that a player polling
  // the last times stops instead of waiting.
  auto failed = [&] {
    if (!c->head.file_parsed || c->head.io_error) {
      m.video_last_pts = m.audio_last_pts = FMT_NO_TIME;
      return true;
    }
    return false;
  };
  // The result of parse() is not used: the file_parsed and io_error flags decide. They are tested
  // again after run(), so an I/O error overrides whatever run() returned.
  if (!c->head.info_present || !static_cast<const local_t*>(h->instance)->valid) parse(h);
  if (failed()) return -1;
  const int32_t rc = run(h, op, a, b);
  if (failed()) return -1;
  return rc;
}

}  // namespace mw::demux
