/*
 * Splits each SBR frame into time envelopes and noise segments, with short envelopes placed around
 * a transient. aacenc_sbr_grid_open loads the limits for the slot count and has to succeed first;
 * aacenc_sbr_grid_frame is then called once per frame, in order. It lets build pick a frame class
 * from the previous class and the transient vector, and lay out borders over a span of two frames.
 * Borders past the frame's end wait in the follow fields for the next call. aacenc_sbr_grid_info
 * turns the coded grid into absolute borders and refuses bad layouts, which a single envelope then
 * replaces.
 */
#include <algorithm>

#include "aac_enc/sbr.h"

namespace aacenc {

namespace {

struct geometry {
  int slots, middle, dmin, dmax;
  // Rows for 1 and 2 envelopes are shorter than 5 and end in zeros, so a reader must stop at the
  // envelope count.
  std::array<std::array<int8_t, 5>, 3> fixfix;  // borders of 1, 2 and 4 envelopes
};
constexpr std::array<geometry, 4> kGeometry{{
    {16, 4, 4, 12, {{{0, 16}, {0, 8, 16}, {0, 4, 8, 12, 16}}}},
    {15, 8, 4, 11, {{{0, 15}, {0, 8, 15}, {0, 4, 8, 12, 15}}}},
    {18, 8, 4, 15, {{{0, 18}, {0, 9, 18}, {0, 5, 9, 14, 18}}}},
    {9, 4, 2, 8, {{{0, 9}, {0, 5, 9}, {0, 2, 5, 7, 9}}}},
}};

// Gives null for a slot count without a table row; callers must test for it.
const geometry* geometry_of(int slots) {
  for (const geometry& g : kGeometry)
    if (g.slots == slots) return &g;
  return nullptr;
}

// Borders in time slots of the two-frame buffer, with the resolution of the envelope that starts
// at each.
struct border_list {
  int n = 0;
  std::array<int32_t, 16> b{};
  std::array<int32_t, 16> r{};
  // A border beyond the sixteenth is dropped silently, so n stays a valid count for both arrays.
  void push(int32_t border, int32_t res) {
    if (n < 16) { b[static_cast<size_t>(n)] = border; r[static_cast<size_t>(n)] = res; ++n; }
  }
  void drop_last() { if (n > 0) --n; }
};

// Spacing of the borders that fill `rest` slots in front of a transient: (parts, step).
void fill_before(int rest, int dmax, int& parts, int& s) {
  parts = 1;
  s = 0;
  while (rest - (parts - 1) * s > dmax && parts < 8) {
    ++parts;
    // Rounds the part length down to an even step, capped at 8, because coded distances may only
    // be 2, 4, 6 or 8. For rest = 14 and dmax = 12: two parts of 7 give S = 2 and a step of 6,
    // leaving 14 - 6 = 8 in front, which ends the loop.
    const int S = (rest / parts - 2) / 2;
    s = std::min(8, 2 * S + 2);
    if (s <= 0) { s = 2; }
  }
}

constexpr int32_t kHigh = 1, kLow = 0;

}  // namespace

int aacenc_sbr_grid_open(aacenc_sbr_grid_gen_t& g, int allow_spread, int static_env, int static_framing, int slots,
                         int fixfix_res) {
  g = aacenc_sbr_grid_gen_t{};
  g.allow_spread = allow_spread;
  g.static_env = static_env;
  g.static_framing = static_framing;
  g.fixfix_res = fixfix_res;
  g.slots = slots;
  // Starting from FIXFIX makes the first frame begin at slot 0 with nothing carried over.
  g.prev_class = FIXFIX;
  g.follow_tran = -1;
  const geometry* geo = geometry_of(slots);
  if (!geo) return 1;
  g.middle = geo->middle;
  g.dmin = geo->dmin;
  g.dmax = geo->dmax;
  return 0;
}

// Rebuilds absolute borders from the coded distances. Borders are written into info before all
// checks have passed, so after a false return its contents must not be used.
bool aacenc_sbr_grid_info(const aacenc_sbr_grid_t& gr, aacenc_sbr_frame_info_t& info) {
  info = aacenc_sbr_frame_info_t{};
  const int slots = gr.slots;
  const geometry* geo = geometry_of(slots);
  if (!geo) return false;
  auto rel_ok = [](int32_t v) { return v == 2 || v == 4 || v == 6 || v == 8; };
  int n_env = 0, lead = 0, trail = slots;
  std::array<int32_t, 6>& t = info.borders;
  switch (gr.frame_class) {
    case FIXFIX: {
      n_env = gr.fixfix_env;
      const int idx = n_env == 1 ? 0 : n_env == 2 ? 1 : n_env == 4 ? 2 : -1;
      if (idx < 0) return false;
      for (int i = 0; i <= n_env; ++i) t[static_cast<size_t>(i)] = geo->fixfix[static_cast<size_t>(idx)][static_cast<size_t>(i)];
      break;
    }
    case FIXVAR:
    case VARFIX: {
      if (gr.n_rel < 0 || gr.n_rel > 3) return false;
      n_env = gr.n_rel + 1;
      if (gr.frame_class == FIXVAR) {
        trail = gr.abs_border;
        // The last envelope may run up to 3 slots into the next frame, which then has to start at
        // that same point (lead 0 to 3).
        if (trail < slots || trail > slots + 3) return false;
        t[static_cast<size_t>(n_env)] = trail;
        // Distances are stored from the trailing border backwards. With trail = 16 and rel = {2,
        // 6}, the borders come out as 14, then 8, with 0 in front.
        for (int l = n_env - 1; l >= 1; --l) {
          const int32_t r = gr.rel[static_cast<size_t>(n_env - 1 - l)];
          if (!rel_ok(r)) return false;
          t[static_cast<size_t>(l)] = t[static_cast<size_t>(l + 1)] - r;
        }
        t[0] = 0;
      } else {
        lead = gr.abs_border;
        if (lead < 0 || lead > 3) return false;
        t[0] = lead;
        for (int l = 1; l < n_env; ++l) {
          const int32_t r = gr.rel[static_cast<size_t>(l - 1)];
          if (!rel_ok(r)) return false;
          t[static_cast<size_t>(l)] = t[static_cast<size_t>(l - 1)] + r;
        }
        t[static_cast<size_t>(n_env)] = slots;
      }
      break;
    }
    case VARVAR: {
      if (gr.n_left < 0 || gr.n_left > 3 || gr.n_right < 0 || gr.n_right > 3) return false;
      n_env = gr.n_left + gr.n_right + 1;
      // Three left and three right distances would make 7 envelopes, but the border array holds 6
      // entries, so this must be tested before anything is written to it.
      if (n_env > 5) return false;
      lead = gr.abs_lead;
      trail = gr.abs_trail;
      if (lead < 0 || lead > 3 || trail < slots || trail > slots + 3) return false;
      t[0] = lead;
      t[static_cast<size_t>(n_env)] = trail;
      for (int l = 1; l <= gr.n_left; ++l) {
        const int32_t r = gr.rel_left[static_cast<size_t>(l - 1)];
        if (!rel_ok(r)) return false;
        t[static_cast<size_t>(l)] = t[static_cast<size_t>(l - 1)] + r;
      }
      for (int l = n_env - 1; l > gr.n_left; --l) {
        const int32_t r = gr.rel_right[static_cast<size_t>(n_env - 1 - l)];
        if (!rel_ok(r)) return false;
        t[static_cast<size_t>(l)] = t[static_cast<size_t>(l + 1)] - r;
      }
      break;
    }
    default:
      return false;
  }
  if (n_env < 1 || n_env > 5) return false;
  // Left and right chains are computed independently and can meet or cross; demanding strictly
  // rising borders rejects such empty or negative envelopes.
  for (int i = 0; i < n_env; ++i)
    if (t[static_cast<size_t>(i + 1)] <= t[static_cast<size_t>(i)]) return false;
  info.n_env = n_env;
  for (int i = 0; i < n_env; ++i) info.freq_res[static_cast<size_t>(i)] = static_cast<uint8_t>(gr.freq_res[static_cast<size_t>(i)]);
  const int p = gr.pointer;
  if (gr.frame_class != FIXFIX && (p < 0 || p > n_env + 1)) return false;
  // The pointer counts envelopes from the front in VARFIX and from the back in FIXVAR and VARVAR.
  // In a FIXVAR grid of 3 envelopes, p = 2 gives l_a = 3 + 1 - 2 = 2, the last envelope, and the
  // noise floor is split at that envelope's start too.
  int l_a = -1, middle;
  switch (gr.frame_class) {
    case FIXFIX: middle = n_env / 2; break;
    case VARFIX:
      l_a = p > 1 ? p - 1 : -1;
      middle = p == 0 ? 1 : p == 1 ? n_env - 1 : p - 1;
      break;
    default:
      l_a = p > 0 ? n_env + 1 - p : -1;
      middle = p > 1 ? n_env + 1 - p : n_env - 1;
      break;
  }
  // Zero means no transient envelope is marked, so a transient at envelope 0 is not reported here.
  info.tran_env = l_a > 0 ? l_a : 0;
  info.n_noise = n_env > 1 ? 2 : 1;
  info.noise_borders[0] = t[0];
  if (n_env > 1) {
    if (middle < 1 || middle >= n_env) return false;
    info.noise_borders[1] = t[static_cast<size_t>(middle)];
    info.noise_borders[2] = t[static_cast<size_t>(n_env)];
  } else {
    info.noise_borders[1] = t[1];
  }
  return true;
}

namespace {

// Steps shared by FIXVAR and VARVAR once the borders up to the transient's segments stand: the
// fill towards the end of the two-frame buffer, the hand-over to the next frame and the grid's
// trailing part. Returns i_cmon, or -1 when the layout breaks a limit.
int finish_var(aacenc_sbr_grid_gen_t& g, border_list& L, int t, int fmax) {
  const int S = g.slots;
  const int bmax = L.b[static_cast<size_t>(L.n - 1)];
  // The span still to be covered, from the last border to the end of the second frame. It is cut
  // into parts until the final piece is at most dmax long.
  int rest = 2 * S - bmax, parts = 1, d = rest;
  if (rest > 0) {
    int s = 0;
    while (d > g.dmax && parts < 8) {
      ++parts;
      const int q = (rest / parts - 2) / 2;
      s = std::min(fmax, 2 * q + 2);
      if (s <= 0) s = 2;
      d = rest - (parts - 1) * s;
    }
    for (int i = 1; i < parts; ++i) L.push(bmax + i * s, kHigh);
  } else {
    parts = 1;
    d = rest;
    // The last border already sits on or past the end of the second frame, so it would open no
    // envelope there.
    L.drop_last();
  }
  if (parts == 1 && rest > 0 && d < g.dmin) {
    if (g.allow_spread) {
      g.spread = 1;
      L.push(L.b[static_cast<size_t>(L.n - 1)] + 8, kHigh);
      ++parts;
    } else if (d == 1) {
      L.drop_last();
    } else if (L.n >= 2 && L.b[static_cast<size_t>(L.n - 1)] - L.b[static_cast<size_t>(L.n - 2)] > 2) {
      // Moves the border forward in time to lengthen a tail below dmin. With 15 slots and borders
      // 22, 24, 28 the tail is 2 slots; moving 28 to 26 makes it 4.
      L.b[static_cast<size_t>(L.n - 1)] -= 2;
      L.r[static_cast<size_t>(L.n - 1)] = kLow;
    }
  }
  // i_cmon is the first border at or after the frame's end, shared by this frame and the next;
  // i_tr is the first one at or after the transient.
  int i_cmon = -1, i_tr = -1;
  for (int i = 0; i < L.n; ++i)
    if (i_cmon < 0 && L.b[static_cast<size_t>(i)] >= S) i_cmon = i;
  for (int i = 0; i < L.n; ++i)
    if (i_tr < 0 && L.b[static_cast<size_t>(i)] >= t) i_tr = i;
  if (i_cmon <= 0) return -1;
  g.n_follow = 0;
  for (int i = i_cmon; i < L.n && g.n_follow < 12; ++i) {
    // Subtracting S re-bases the border to the next frame's own start.
    g.follow[static_cast<size_t>(g.n_follow)] = L.b[static_cast<size_t>(i)] - S;
    g.follow_res[static_cast<size_t>(g.n_follow)] = L.r[static_cast<size_t>(i)];
    ++g.n_follow;
  }
  g.follow_tran = i_tr < 0 ? -1 : i_tr - i_cmon;
  // Counts the carried borders without the ones added as filler, so that a transient in the next
  // frame can replace the filler. For borders 0, 10, 12, 16, 24 with S = 16, parts = 2 and i_cmon
  // = 3, this is 5 - 2 - 3 + 1 = 1.
  g.follow_fill = L.n - parts - i_cmon + 1;
  // 1 means the transient starts exactly at the trailing border, and each border further back adds
  // one; 0 means it is not marked in this frame.
  g.grid.pointer = (i_tr < 0 || i_cmon < i_tr) ? 0 : i_cmon - i_tr + 1;
  return i_cmon;
}

void transient_segments(const aacenc_sbr_grid_gen_t& g, int p, border_list& L, int& t, int& fmax) {
  // Limits the filler step so that the first filler border lands no more than 3 slots past the
  // frame. With 16 slots and p = 5 the last own border is 5 + 4 + 6 = 15; a step of 4 reaches 19,
  // the limit, where 8 would reach 23.
  fmax = p < 4 ? 6 : p < 6 ? 4 : 8;
  t = p + g.middle;
  L.push(t, kLow);
  L.push(t + 2, kLow);
  L.push(t + 6, kHigh);
}

bool build(aacenc_sbr_grid_gen_t& g, const aacenc_sbr_tran_vec& tv) {
  aacenc_sbr_grid_t& gr = g.grid;
  const int S = g.slots;
  gr = aacenc_sbr_grid_t{};
  gr.slots = S;
  const bool T = tv[1] != 0;
  int cls;
  // After FIXVAR or VARVAR the frame's start is set by the previous one, so only the VARFIX and
  // VARVAR classes can follow, unless framing is static.
  if (g.static_framing) cls = FIXFIX;
  else if (g.prev_class == FIXFIX || g.prev_class == VARFIX) cls = T ? FIXVAR : FIXFIX;
  else if (T) { cls = VARVAR; g.spread = 0; }
  else cls = g.spread ? VARVAR : VARFIX;
  gr.frame_class = cls;

  if (cls == FIXFIX) {
    // Without a transient tv[0] merely selects two envelopes over one; with one, it is the
    // transient's position.
    gr.fixfix_env = g.static_framing ? g.static_env : (tv[0] ? 2 : 1);
    for (int i = 0; i < gr.fixfix_env; ++i) gr.freq_res[static_cast<size_t>(i)] = g.fixfix_res;
    g.n_follow = 0;
    g.follow_tran = -1;
    return true;
  }
  if (cls == VARFIX) {
    if (g.n_follow < 1 || g.n_follow > 4) return false;
    gr.abs_border = g.follow[0];
    // Each carried border opens one envelope and the last one runs to the frame's end: follow =
    // {0, 4} gives a single distance of 4 and the envelopes 0 to 4 and 4 to 16.
    gr.n_rel = g.n_follow - 1;
    for (int i = 0; i < gr.n_rel; ++i) gr.rel[static_cast<size_t>(i)] = g.follow[static_cast<size_t>(i + 1)] - g.follow[static_cast<size_t>(i)];
    for (int i = 0; i < g.n_follow; ++i) gr.freq_res[static_cast<size_t>(i)] = g.follow_res[static_cast<size_t>(i)];
    gr.pointer = g.follow_tran < 0 ? 0 : g.follow_tran + 1;
    g.n_follow = 0;
    return true;
  }
  if (cls == VARVAR && !T) {
    // The spread form: the follow part spans this frame and reaches into the next.
    const int n = g.n_follow;
    if (n < 2) return false;
    gr.abs_lead = g.follow[0];
    gr.abs_trail = g.follow[static_cast<size_t>(n - 1)];
    gr.n_left = std::min(2, n - 2);
    for (int i = 0; i < gr.n_left; ++i) gr.rel_left[static_cast<size_t>(i)] = g.follow[static_cast<size_t>(i + 1)] - g.follow[static_cast<size_t>(i)];
    gr.n_right = n - 2 > 2 ? n - 4 : 0;
    for (int i = 0; i < gr.n_right; ++i)
      gr.rel_right[static_cast<size_t>(i)] = g.follow[static_cast<size_t>(n - 1 - i)] - g.follow[static_cast<size_t>(n - 2 - i)];
    for (int i = 0; i < n - 1; ++i) gr.freq_res[static_cast<size_t>(i)] = g.follow_res[static_cast<size_t>(i)];
    gr.pointer = g.follow_tran < 1 ? 0 : n - g.follow_tran;
    g.spread = 0;
    g.n_follow = 1;
    g.follow[0] = gr.abs_trail - S;
    g.follow_res[0] = kHigh;
    g.follow_tran = -1;
    g.follow_fill = -1;
    return true;
  }

  border_list L;
  int t = 0, fmax = 8;
  if (cls == FIXVAR) {
    border_list own;
    transient_segments(g, tv[0], own, t, fmax);
    int parts, s;
    fill_before(t, g.dmax, parts, s);
    L.push(0, kHigh);
    for (int i = parts - 1; i >= 1; --i) L.push(t - i * s, kHigh);
    for (int i = 0; i < own.n; ++i) L.push(own.b[static_cast<size_t>(i)], own.r[static_cast<size_t>(i)]);
    // For 16 slots and tv[0] = 10, L is 0, 8, 14, 16, 20. The frame ends at 16 with i_cmon = 3, so
    // two distances (2 and 6) are coded, and 0 and 4 are carried on.
    const int i_cmon = finish_var(g, L, t, fmax);
    if (i_cmon < 0) return false;
    gr.abs_border = L.b[static_cast<size_t>(i_cmon)];
    gr.n_rel = i_cmon - 1;
    if (gr.n_rel > 3) return false;
    for (int i = 0; i < gr.n_rel; ++i)
      gr.rel[static_cast<size_t>(i)] = L.b[static_cast<size_t>(i_cmon - i)] - L.b[static_cast<size_t>(i_cmon - i - 1)];
    for (int i = 0; i < i_cmon; ++i) gr.freq_res[static_cast<size_t>(i)] = L.r[static_cast<size_t>(i)];
    return true;
  }
  // VARVAR with a transient: the carried borders in front of this frame's own.
  border_list own;
  transient_segments(g, tv[0], own, t, fmax);
  const int bmin = own.b[0];
  int nf = g.n_follow;
  // A count of zero or less sets no cap; the loop below still removes carried borders lying beyond
  // the new transient.
  if (g.follow_fill > 0) nf = std::min(nf, g.follow_fill);
  while (nf > 1 && g.follow[static_cast<size_t>(nf - 1)] > bmin) --nf;
  if (nf < 1) return false;
  const int last = g.follow[static_cast<size_t>(nf - 1)];
  const int middle = bmin - last;
  int nL = nf - 1;
  for (int i = 0; i < nf; ++i) L.push(g.follow[static_cast<size_t>(i)], g.follow_res[static_cast<size_t>(i)]);
  // The gap between the last carried border and the transient decides the layout: too long is
  // filled, long enough is kept, too short costs one border.
  if (middle > g.dmax) {
    int parts, s;
    fill_before(middle, g.dmax, parts, s);
    for (int i = parts - 1; i >= 1; --i) L.push(bmin - i * s, kHigh);
    for (int i = 0; i < own.n; ++i) L.push(own.b[static_cast<size_t>(i)], own.r[static_cast<size_t>(i)]);
  } else if (middle >= g.dmin) {
    for (int i = 0; i < own.n; ++i) L.push(own.b[static_cast<size_t>(i)], own.r[static_cast<size_t>(i)]);
  } else if (nf > 1) {
    // Removing the last carried border merges the short gap into the envelope before it. With
    // follow = {0, 4} and a transient at 7, the gap of 3 is below dmin = 4, so the envelope
    // becomes 0 to 7; nL drops along with it.
    L.drop_last();
    --nL;
    for (int i = 0; i < own.n; ++i) L.push(own.b[static_cast<size_t>(i)], own.r[static_cast<size_t>(i)]);
  } else {
    // The only carried border is the frame's fixed start and cannot go, so the transient's first
    // border is left out instead.
    for (int i = 1; i < own.n; ++i) L.push(own.b[static_cast<size_t>(i)], own.r[static_cast<size_t>(i)]);
  }
  if (nL < 0) nL = 0;
  const int i_cmon = finish_var(g, L, t, fmax);
  if (i_cmon < 0) return false;
  gr.abs_lead = L.b[0];
  gr.abs_trail = L.b[static_cast<size_t>(i_cmon)];
  gr.n_left = std::min(nL, i_cmon - 1);
  for (int i = 0; i < gr.n_left; ++i) gr.rel_left[static_cast<size_t>(i)] = L.b[static_cast<size_t>(i + 1)] - L.b[static_cast<size_t>(i)];
  // Left and right distances together leave one envelope uncoded between the two chains, which is
  // why its length may be odd, as in 0 to 7.
  gr.n_right = i_cmon - gr.n_left - 1;
  for (int i = 0; i < gr.n_right; ++i)
    gr.rel_right[static_cast<size_t>(i)] = L.b[static_cast<size_t>(i_cmon - i)] - L.b[static_cast<size_t>(i_cmon - i - 1)];
  for (int i = 0; i < i_cmon; ++i) gr.freq_res[static_cast<size_t>(i)] = L.r[static_cast<size_t>(i)];
  return true;
}

// The value the next frame must take as its start, after subtracting the slots.
int trailing_border(const aacenc_sbr_grid_t& gr) {
  switch (gr.frame_class) {
    case FIXVAR: return gr.abs_border;
    case VARVAR: return gr.abs_trail;
    default: return gr.slots;
  }
}

int leading_border(const aacenc_sbr_grid_t& gr) {
  switch (gr.frame_class) {
    case VARFIX: return gr.abs_border;
    case VARVAR: return gr.abs_lead;
    default: return 0;
  }
}

}  // namespace

// The returned reference points into g and is overwritten by the next call.
const aacenc_sbr_frame_info_t& aacenc_sbr_grid_frame(aacenc_sbr_grid_gen_t& g, const aacenc_sbr_tran_vec& tv) {
  // Where this frame must begin: the previous frame's trailing border.
  const int lead = g.prev_class == FIXVAR || g.prev_class == VARVAR ? g.prev_trail - g.slots : 0;
  // build has to run first, since both later tests read the grid it fills. The start must match
  // the previous frame's end, or the envelopes would leave a gap or overlap.
  bool ok = build(g, tv) && leading_border(g.grid) == lead && aacenc_sbr_grid_info(g.grid, g.info);
  if (!ok) {
    // A layout the limits refuse: one envelope over the frame, and a fresh start after it.
    aacenc_sbr_grid_t& gr = g.grid;
    gr = aacenc_sbr_grid_t{};
    gr.slots = g.slots;
    if (lead == 0) {
      gr.frame_class = FIXFIX;
      gr.fixfix_env = 1;
      gr.freq_res[0] = g.fixfix_res;
    } else {
      // With no distances coded, VARFIX gives one envelope from lead to the frame's end, keeping
      // the start the previous frame fixed.
      gr.frame_class = VARFIX;
      gr.abs_border = lead;
      gr.freq_res[0] = 1;
    }
    g.spread = 0;
    // build may already have stored borders for the next frame before the layout was refused; they
    // belong to a grid that is not used.
    g.n_follow = 0;
    g.follow_tran = -1;
    aacenc_sbr_grid_info(gr, g.info);
  }
  // Recorded after the fallback, so that the next frame continues from the grid really used.
  g.prev_class = g.grid.frame_class;
  g.prev_trail = trailing_border(g.grid);
  return g.info;
}

}  // namespace aacenc
