// The movie edits across the segment files of a recording: where a mark falls (between segments,
// or inside one, between two key frames), which files are kept, moved or removed, which names they
// get and how the media-file lists learn of it. A file itself is cut by the context's edit format.
// Multi-step edits keep every recording playable at each file-system step: a part cut off under
// a temporary name ("edtA", "edtB") is either renamed into place or removed, and the next start
// finishes what such a name shows was in flight.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <tuple>
#include <vector>

#include "arch/dram.h"
#include "edt_priv.h"
#include "ff.h"
#include "mw/avidemux.h"
#include "mw/aviedit.h"
#include "mw/dmf.h"
#include "mw/index.h"
#include "mw/isodemux.h"
#include "mw/isoedit.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/stream.h"
#include "printk.h"
#include "system.h"

namespace mw::editor {

LastEdit last_edit;
FW_BSS(last_edit);

namespace {

constexpr uint32_t VIDEO = 2;
constexpr uint32_t OP_DIVIDE = 0x11, OP_CROP = 0x12, OP_PARTIAL = 0x13, OP_MERGE = 0x14,
                   OP_RECOVER = 0x15, OP_REMOVE = 0x16;
constexpr uint32_t DMF_DEL_FILE = 0xBC00001C;

uintptr_t U(const void* p) { return reinterpret_cast<uintptr_t>(p); }
const char* P(const char16_t* w) { return reinterpret_cast<const char*>(w); }

void put(char16_t* to, const char16_t* from) {
  size_t i = 0;
  for (; from && i + 1 < FMT_NAME_UNITS && from[i]; ++i) to[i] = from[i];
  std::fill(to + i, to + FMT_NAME_UNITS, u'\0');
}

}  // namespace

Name name_of(const char16_t* s) {
  Name n{};
  put(n.data(), s);
  return n;
}

bool exists(const char16_t* name) {
  FF_STAT st{};
  return ff_fstat(P(name), &st) == 0;
}

int32_t dmf_del_file(const char16_t* name) {
  const int32_t id = dmf_vrtype_map(VIDEO);
  if (id == DMF_ID_NONE) return 0;
  if (id != DMF_ID_DCF && id != DMF_ID_FREE && id != DMF_ID_SECOND) return -1;
  const uintptr_t block[] = {VIDEO, U(name)};
  return AMP_dmf_cmd(DMF_DEL_FILE, static_cast<uintptr_t>(id), U(block));
}

int32_t edtmgr_touch_dmf_entry(const char16_t* name) {
  if (exists(name)) return 0;
  printk("edtmgr_touch_dmf_entry(): touch %s", Narrow(name).s);
  if (FF_FILE* f = ff_fopen(P(name), P(u"w"))) ff_fclose(f);
  return 0;
}

// An empty placeholder at `to` is a name just made by the media-file layer, or a touched one.
bool move_file(const char* who, const char16_t* from, const char16_t* to) {
  printk("%s(): Rename %s to %s", who, Narrow(from).s, Narrow(to).s);
  FF_STAT st{};
  if (ff_fstat(P(to), &st) == 0 && st.size == 0) ff_remove(P(to));
  return ff_move(P(from), P(to)) == 0;
}

namespace {

// The segment files of a recording: the media-file layer's count, or more when the split names
// it gives hold files on the card beyond it (the lists learn only later of the segments an edit
// moved to a new recording). An empty file is a name a divide touched for the lists' delete, which
// removes it in the background.
int32_t segment_count(const char16_t* file) {
  const int32_t n = dmf_get_segment_num(VIDEO, file);
  if (!exists(file)) return n >= 1 ? n : 0;
  int32_t k = 1;
  for (char16_t name[FMT_NAME_UNITS] = {}; k < 99; ++k)
    if (FF_STAT st{}; dmf_get_split_file(VIDEO, file, name, static_cast<uint32_t>(k), 0) < 0 ||
                      !name[0] || ff_fstat(P(name), &st) < 0 || st.size == 0)
      break;
  return std::max(n, k);
}

// ---- free space ----

int32_t free_kb() {
  const int32_t slot = mw_get_root_drive();
  if (slot < 0) return 0;
  return mw_get_free_space(static_cast<uint32_t>('A' + slot));
}

bool enough_space(const char* who) {
  const int32_t kb = free_kb();
  if (kb >= 0 && static_cast<uint32_t>(kb) >= EDT_FREE_KB) return true;
  printk("%s(): Not enough space. Required: %d free: %d KB", who, static_cast<int>(EDT_FREE_KB),
         kb);
  return false;
}

// ---- the format's calls ----

// The format's view of the context, its request and names, in DRAM for the process operations.
struct FormatCall {
  fmt_edit_instance_t* inst = nullptr;
  fmt_edit_request_t* req = nullptr;
  char16_t* names = nullptr;
  void* raw = nullptr;
  explicit FormatCall(const Context& c) {
    void* p = nullptr;
    constexpr uint32_t size =
        sizeof(fmt_edit_instance_t) + sizeof(fmt_edit_request_t) + 3 * 2 * FMT_NAME_UNITS + 64;
    if (mw_mpl_get(MW_IAV_POOL, &p, &raw, size) != 0) {
      raw = nullptr;
      return;
    }
    std::memset(p, 0, size);
    inst = static_cast<fmt_edit_instance_t*>(p);
    req = reinterpret_cast<fmt_edit_request_t*>(static_cast<uint8_t*>(p) +
                                                (sizeof(fmt_edit_instance_t) + 7) / 8 * 8);
    names = reinterpret_cast<char16_t*>(req + 1);
    inst->index_id = c.index_id;
    inst->stream_id = c.stream_id;
    inst->list_count = c.list_count;
    for (uint32_t i = 0; i < c.list_count && i < EDT_LIST; ++i) put(inst->list[i], c.list[i]);
  }
  ~FormatCall() {
    if (raw) mw_mpl_rel(MW_IAV_POOL, raw);
  }
  FormatCall(const FormatCall&) = delete;
  FormatCall& operator=(const FormatCall&) = delete;
};

// The stream's speed watch is off while the format writes.
struct SpeedWatchOff {
  const STREAM_DESC* d = nullptr;
  bool was_on = false;
  explicit SpeedWatchOff(int32_t stream_id) {
    if (AMP_stream_cmd(MW_STREAM_GET_DESC, static_cast<uintptr_t>(stream_id), U(&d)) < 0)
      d = nullptr;
    uintptr_t v = 0;
    if (d && d->get_param && d->get_param(nullptr, MW_STREAM_SPEED_WATCH, &v) == 0 && v) {
      was_on = true;
      d->set_param(nullptr, MW_STREAM_SPEED_WATCH, 0);
    }
  }
  ~SpeedWatchOff() {
    if (was_on) d->set_param(nullptr, MW_STREAM_SPEED_WATCH, 1);
    if (d) AMP_stream_cmd(MW_STREAM_PUT_DESC, U(&d), 0);
  }
  SpeedWatchOff(const SpeedWatchOff&) = delete;
  SpeedWatchOff& operator=(const SpeedWatchOff&) = delete;
};

// One process operation of the context's format on up to three names.
int32_t process(const Context& c, uint32_t op, uint64_t mark_a, uint64_t mark_b, const char16_t* n1,
                const char16_t* n2 = nullptr, const char16_t* n3 = nullptr) {
  if (!c.format || !c.format->process) return -1;
  FormatCall fc(c);
  if (!fc.inst) return -1;
  fc.inst->mark_a = mark_a;
  fc.inst->mark_b = mark_b;
  const char16_t* in[3] = {n1, n2, n3};
  uint32_t at[3] = {};
  for (int i = 0; i < 3; ++i)
    if (in[i]) {
      put(fc.names + i * FMT_NAME_UNITS, in[i]);
      at[i] = dram_phys(fc.names + i * FMT_NAME_UNITS);
    }
  *fc.req = {dram_phys(fc.inst), at[0], at[1], at[2]};
  SpeedWatchOff quiet(c.stream_id);
  const bool whole = op == OP_RECOVER || op == OP_REMOVE;
  return c.format->process(nullptr, op, whole ? dram_phys(fc.inst) : dram_phys(fc.req), 0);
}

// ---- the segment table ----

// The names the second recording's segments got in the last divide that made two recordings.
std::vector<Name> second_names;

struct Segment {
  Name name;
  uint32_t frames;
  uint64_t video_offset;
  uint64_t audio_offset;
};

struct Table {
  std::vector<Segment> seg;
  uint32_t tick = 0, period = 0, early = 0;
  // Frames of key-frame distance and the first and last key frame's time in segment k; the
  // first one is the second group's (a cut needs a whole group in front of it).
  uint64_t first_idr(size_t k) const {
    return seg[k].video_offset + uint64_t{period > early ? period - early : 0} * tick;
  }
  uint64_t last_idr(size_t k) const {
    const uint64_t f = seg[k].frames ? seg[k].frames - 1 : 0;
    const uint64_t idx = f / period * period;
    return seg[k].video_offset + (idx > early ? idx - early : 0) * tick;
  }
  uint64_t end(size_t k) const {
    return seg[k].video_offset + uint64_t{seg[k].frames ? seg[k].frames - 1 : 0} * tick;
  }
  // The segment holding time t, or the last one.
  size_t find(uint64_t t) const {
    for (size_t k = 0; k < seg.size(); ++k)
      if (seg[k].video_offset <= t && t < end(k)) return k;
    return seg.size() - 1;
  }
  // The key frame at or before t, inside segment k.
  uint64_t key_before(size_t k, uint64_t t) const {
    const uint64_t p = uint64_t{period} * tick;
    const uint64_t local = t - seg[k].video_offset;
    return seg[k].video_offset + local / p * p;
  }
};

// The segments of `file` as the media-file layer lists them, with their times in the recording;
// -1 when the list is empty or a segment cannot be read.
int32_t segment_table(const Context& c, const char16_t* file, const char* who, const char* verb,
                      Table& t) {
  if (c.list_count == 0 || !file || !file[0]) {
    printk("%s(): Edit list empty", who);
    return -1;
  }
  if (c.list_count > 1)
    printk("%s(): Warning! Edit list entry = %d, only 1st entry will be %s!", who,
           static_cast<int>(c.list_count), verb);
  int32_t n = segment_count(file);
  if (n < 1) n = 1;
  printk("%s(): segments = %d", who, static_cast<int>(n));
  std::unique_ptr<fmt_media_context_t> m(new (std::nothrow) fmt_media_context_t{});
  if (!m) return -1;
  uint64_t vend = 0, aend = 0;
  t.seg.clear();
  for (int32_t k = 0; k < n; ++k) {
    Segment s{};
    if (k == 0) {
      s.name = name_of(file);
    } else if (dmf_get_split_file(VIDEO, file, s.name.data(), static_cast<uint32_t>(k), 0) < 0) {
      return -1;
    }
    s.name[FMT_NAME_UNITS - 1] = 0;
    if (!movie_info(s.name.data(), c.stream_id, c.second_id, m.get())) return -1;
    const fmt_movie_info_t& mi = m->movie;
    if (k == 0) {
      t.tick = mi.frame_tick;
      t.period = uint32_t{mi.n} * (mi.idr_interval ? mi.idr_interval : 1);
      t.early = mi.m > 1 ? mi.m - 1 : 0;
      if (mi.audio_type && mi.audio_type != 0x11 && mi.audio_type != 1 && mi.audio_type != 0xFF &&
          mi.audio_type != 0x2000)
        printk("%s(): Warning! Unknown audio type 0x%x", who, static_cast<unsigned>(mi.audio_type));
    }
    if (t.tick == 0 || t.period == 0 || mi.frame_tick != t.tick) return -1;
    s.frames = mi.video_frames;
    s.video_offset = vend;
    s.audio_offset = aend;
    vend += uint64_t{s.frames ? s.frames - 1 : 0} * t.tick;
    if (mi.audio_type && mi.sample_rate)
      aend +=
          uint64_t{mi.audio_frames} * mi.time_scale * mi.audio_samples_per_frame / mi.sample_rate;
    t.seg.push_back(s);
  }
  return 0;
}

void set_last(const char16_t* first, const char16_t* second) {
  put(last_edit.first, first);
  put(last_edit.second, second);
}

// A new name of the media-file layer for the second recording (kind 0) or its next segment (1).
bool new_name(const Context& c, uint16_t kind, char16_t* out) {
  std::fill(out, out + FMT_NAME_UNITS, u'\0');
  return dmf_create_file(VIDEO, c.ext[0] ? c.ext : u"MP4", out, FMT_NAME_UNITS, kind) >= 0 &&
         out[0];
}

// The names of the second recording: the divide name (or a new one) for segment `s`, new split
// names for the later ones; false when the media-file layer has none.
bool names_for_second(const Context& c, size_t s, size_t n, const char16_t* divide_name,
                      std::vector<Name>& to) {
  to.clear();
  for (size_t i = s; i < n; ++i) {
    Name nn{};
    if (i == s && divide_name && divide_name[0]) nn = name_of(divide_name);
    else if (!new_name(c, i == s ? 0 : 1, nn.data())) return false;
    to.push_back(nn);
  }
  second_names = to;
  return true;
}

// What a divide does to the files of a recording: the cut of one segment by the format (when
// the mark falls inside one), then the plan's file steps, and the last-edit names it leaves.
struct DividePlan {
  bool cut = false;
  Name seg{}, part_a{}, part_b{};
  uint64_t mark = 0;  // in the segment cut
  Plan plan;
  Name first{}, second{};
};

// A divide at split point s (segments 0..s-1 form the first part). Whole files are moved: each
// step leaves every file a whole movie, and the journal lets the next start finish the moves.
int32_t divide_between(const char* who, const Context& c, const Table& t, size_t s, uint32_t mode,
                       const char16_t* file, const char16_t* divide_name, DividePlan& d) {
  const size_t n = t.seg.size();
  Plan& plan = d.plan;
  if (mode == 2) {
    plan.dmf_del(t.seg[s].name.data());
    d.first = name_of(file);
    return 0;
  }
  std::vector<Name> to;
  if (mode == 0) {
    // Segments s..n-1 become the second recording and its split files.
    if (!names_for_second(c, s, n, divide_name, to)) return -1;
    for (size_t i = s; i < n; ++i) plan.move(t.seg[i].name.data(), to[i - s].data());
    for (size_t i = s; i < n; ++i) plan.touch(t.seg[i].name.data());
    plan.dmf_del(t.seg[s].name.data());
    d.first = name_of(file);
    d.second = to[0];
  } else {
    printk("%s(): delete left", who);
    // Segments s..n-1 take the names of segments 0.. once the first s are gone.
    for (size_t i = 0; i < s; ++i) plan.remove(t.seg[i].name.data());
    for (size_t i = s; i < n; ++i) plan.move(t.seg[i].name.data(), t.seg[i - s].name.data());
    for (size_t i = n - s; i < n; ++i) plan.touch(t.seg[i].name.data());
    plan.dmf_del(t.seg[n - s].name.data());
    d.second = name_of(file);
  }
  return 0;
}

// The format step `op` on `n1` (the plan's source, consumed) into the temporary names, then the
// plan's file steps, all under the journal. The format's answer, or -1 when the journal or a step
// failed. When the format fails, what it left under the temporary names goes (its input is back).
int32_t format_step(const char* who, const Context& c, const Plan& plan, uint32_t op,
                    uint64_t mark_a, uint64_t mark_b, const char16_t* n1, const char16_t* n2,
                    const char16_t* n3, std::initializer_list<const char16_t*> temps) {
  if (!journal_begin(plan)) return -1;
  const int32_t rc = process(c, op, mark_a, mark_b, n1, n2, n3);
  if (rc != 0) {
    if (exists(plan.source.data()))
      for (const char16_t* tmp : temps) ff_remove(P(tmp));
    journal_drop(plan);
    return rc;
  }
  return journal_run(who, plan) ? 0 : -1;
}

}  // namespace

int32_t cut_file(const Plan::Step& s) {
  Name part_a{}, part_b{};
  if (!temp_name(s.a.data(), u"edtA", part_a.data()) ||
      !temp_name(s.a.data(), u"edtB", part_b.data()))
    return -1;
  const char16_t* ext = fmt_get_file_ext(s.a.data());
  const bool avi = ext && AMP_system_cmd(0xB0000071, U(ext), U(u"AVI")) == 0;
  Context c{};
  Name listed = s.a;
  c.format = avi ? &fmt_aviedit : &fmt_isoedit;
  c.list_count = 1;
  c.list = reinterpret_cast<char16_t(*)[FMT_NAME_UNITS]>(listed.data());
  c.stream_id = s.stream_id;
  c.second_id = -1;
  c.index_id = static_cast<uint8_t>(s.index_id);
  const int32_t rc = process(c, OP_DIVIDE, s.mark, 0, s.a.data(), part_a.data(), part_b.data());
  if (rc != 0 && exists(s.a.data())) {
    ff_remove(P(part_a.data()));
    ff_remove(P(part_b.data()));
  }
  return rc;
}

// ---- names and movie information ----

bool temp_name(const char16_t* name, const char16_t* tag, char16_t* out) {
  size_t dot = 0, start = 0, len = 0;
  for (; len < FMT_NAME_UNITS && name[len]; ++len) {}
  if (len >= FMT_NAME_UNITS) return false;
  while (dot < len && name[dot] != u'.') ++dot;
  for (size_t i = 0; i < dot; ++i)
    if (name[i] == u'\\' || name[i] == u':') start = i + 1;
  if (dot >= len || dot - start < 4) {
    printk("edtmgr: cannot make a temporary name of %s", Narrow(name).s);
    return false;
  }
  std::copy(name, name + len + 1, out);
  std::copy(tag, tag + 4, out + dot - 4);
  return true;
}

bool movie_info(const char16_t* name, int32_t stream_id, int32_t second_id,
                fmt_media_context_t* m) {
  m->head.type = FMT_CTX_MOVIE;
  if (fmt_reset_media_context(m, name) < 0) return false;
  const fmt_ops_t* demuxer =
      fmt_get_file_ext(name) &&
              AMP_system_cmd(0xB0000071, U(fmt_get_file_ext(name)), U(u"AVI")) == 0
          ? &fmt_avidemux
          : &fmt_isodemux;
  const STREAM_DESC* s1 = nullptr;
  const STREAM_DESC* s2 = nullptr;
  if (AMP_stream_cmd(MW_STREAM_GET_DESC, static_cast<uintptr_t>(stream_id), U(&s1)) < 0)
    s1 = nullptr;
  if (second_id >= 0 &&
      AMP_stream_cmd(MW_STREAM_GET_DESC, static_cast<uintptr_t>(second_id), U(&s2)) < 0)
    s2 = nullptr;
  const int32_t rc = s1 ? fmt_get_media_info_impl(demuxer, m, s1, s2) : -1;
  if (s1) AMP_stream_cmd(MW_STREAM_PUT_DESC, U(&s1), 0);
  if (s2) AMP_stream_cmd(MW_STREAM_PUT_DESC, U(&s2), 0);
  return rc >= 0 && m->movie.video_frames > 0;
}

// ---- divide ----

namespace {

// The divide of the recording `t` describes, planned: nothing on the card changes yet (but the
// media-file layer's new names of a second recording). 0, -1 or -3.
int32_t plan_divide(Context& c, const Table& t, const char16_t* file, const char16_t* divide_name,
                    uint32_t mode, uint64_t mark_a, DividePlan& d) {
  static constexpr const char* who = "edt_dcf_divide";
  const size_t n = t.seg.size();
  if (mark_a < t.first_idr(0)) {
    printk("%s(): Mark_A < 1st IDR %d %d", who, static_cast<int>(mark_a),
           static_cast<int>(t.first_idr(0)));
    return -3;
  }
  if (mark_a > t.last_idr(n - 1)) {
    printk("%s(): Mark_A > last IDR %d %d", who, static_cast<int>(mark_a),
           static_cast<int>(t.last_idr(n - 1)));
    return -3;
  }
  const size_t k = t.find(mark_a);
  printk("%s(): found seg=%d %d mark_a=%d %d", who, static_cast<int>(k),
         static_cast<int>(t.seg[k].video_offset), static_cast<int>(mark_a),
         static_cast<int>(t.end(k)));
  const char16_t* seg_k = t.seg[k].name.data();
  if (mark_a < t.first_idr(k)) {
    printk("%s(): Mark_A < 1st IDR of seg %d, %d %d", who, static_cast<int>(k),
           static_cast<int>(mark_a), static_cast<int>(t.first_idr(k)));
    return divide_between(who, c, t, k, mode, file, divide_name, d);
  }
  if (mark_a > t.last_idr(k)) {
    printk("%s(): Mark_A > last IDR of seg %d, %d %d", who, static_cast<int>(k),
           static_cast<int>(mark_a), static_cast<int>(t.last_idr(k)));
    return divide_between(who, c, t, k + 1, mode, file, divide_name, d);
  }
  // Segment k is cut into part A (before the key frame) and part B (from it on).
  char16_t part_a[FMT_NAME_UNITS] = {}, part_b[FMT_NAME_UNITS] = {};
  if (!temp_name(seg_k, u"edtA", part_a) || !temp_name(seg_k, u"edtB", part_b)) return -1;
  // Names for the second recording are taken before the cut, so that nothing fails after it.
  std::vector<Name> to;
  if (mode == 0 && !names_for_second(c, k, n, divide_name, to)) return -1;
  d.cut = true;
  d.seg = name_of(seg_k);
  d.part_a = name_of(part_a);
  d.part_b = name_of(part_b);
  d.mark = mark_a - t.seg[k].video_offset;
  Plan& plan = d.plan;
  if (mode == 1) {
    // The part after the mark becomes the recording, under segment 0's name; the later segments
    // follow it as its split files.
    plan.remove(part_a);
    for (size_t i = 0; i < k; ++i) plan.remove(t.seg[i].name.data());
    plan.move(part_b, t.seg[0].name.data());
    if (k > 0) {
      for (size_t i = k + 1; i < n; ++i) plan.move(t.seg[i].name.data(), t.seg[i - k].name.data());
      for (size_t i = n - k; i < n; ++i) plan.touch(t.seg[i].name.data());
      plan.dmf_del(t.seg[n - k].name.data());
    }
  } else {
    plan.move(part_a, seg_k);
    if (mode == 2) {
      plan.remove(part_b);
      if (k + 1 < n) {
        printk("AMP_dmf_del_file %s", Narrow(t.seg[k + 1].name.data()).s);
        plan.dmf_del(t.seg[k + 1].name.data());
      }
    } else {
      plan.move(part_b, to[0].data());
      for (size_t i = k + 1; i < n; ++i) {
        plan.move(t.seg[i].name.data(), to[i - k].data());
        plan.touch(t.seg[i].name.data());
      }
      if (k + 1 < n) plan.dmf_del(t.seg[k + 1].name.data());
    }
  }
  if (mode == 1) d.second = t.seg[0].name;
  else if (mode == 2) d.first = t.seg[0].name;
  else d.first = name_of(file), d.second = to[0];
  return 0;
}

// A planned divide taken, with `then` (a second divide's cut and steps) after its own steps
// under one journal; the last-edit names are the last divide's.
int32_t run_divide(const Context& c, DividePlan& d, const DividePlan* then = nullptr) {
  static constexpr const char* who = "edt_dcf_divide";
  const DividePlan& last = then ? *then : d;
  if (then) {
    if (then->cut)
      d.plan.cut(then->seg.data(), then->mark, c.stream_id, static_cast<int32_t>(c.index_id));
    d.plan.steps.insert(d.plan.steps.end(), then->plan.steps.begin(), then->plan.steps.end());
  }
  int32_t rc = 0;
  if (d.cut) {
    d.plan.source = d.seg;
    rc = format_step(who, c, d.plan, OP_DIVIDE, d.mark, 0, d.seg.data(), d.part_a.data(),
                     d.part_b.data(), {d.part_a.data(), d.part_b.data()});
  } else if (!d.plan.steps.empty() && (!journal_begin(d.plan) || !journal_run(who, d.plan))) {
    rc = -1;
  }
  if (rc == 0) set_last(last.first.data(), last.second.data());
  return rc;
}

// The divide of the recording `t` describes.
int32_t divide_on(Context& c, const Table& t, const char16_t* file, const char16_t* divide_name,
                  uint32_t mode, uint64_t mark_a) {
  DividePlan d;
  const int32_t rc = plan_divide(c, t, file, divide_name, mode, mark_a, d);
  return rc != 0 ? rc : run_divide(c, d);
}

// What is left of the recording `t` from where a divide at `mark` starts its second part (a
// segment's start or the key frame at or before the mark), its segments under `names` (those of
// segment 0 on when empty); `start` is that time in `t`. The parts a divide writes are read back
// from this, not from the files.
Table rest_of(const Table& t, uint64_t mark, const std::vector<Name>& names, uint64_t& start) {
  const size_t n = t.seg.size(), k = t.find(mark);
  size_t s = k;
  uint64_t skip = 0;
  if (mark > t.last_idr(k)) s = k + 1;
  else if (mark >= t.first_idr(k))
    skip = (mark - t.seg[k].video_offset) / t.tick / t.period * t.period;
  Table r;
  r.tick = t.tick;
  r.period = t.period;
  r.early = t.early;
  start = s < n ? t.seg[s].video_offset + skip * t.tick : t.end(n - 1);
  uint64_t off = 0;
  for (size_t i = s; i < n; ++i) {
    Segment g = t.seg[i];
    g.name = i - s < names.size() ? names[i - s] : t.seg[i - s].name;
    if (i == s) g.frames -= static_cast<uint32_t>(skip);
    g.video_offset = off;
    off += uint64_t{g.frames ? g.frames - 1 : 0} * t.tick;
    r.seg.push_back(g);
  }
  return r;
}

}  // namespace

int32_t edt_dcf_divide(Context& c, const char16_t* file, const char16_t* divide_name, uint32_t mode,
                       uint64_t mark_a) {
  if (!enough_space("edt_dcf_divide")) return -2;
  Table t;
  if (segment_table(c, file, "edt_dcf_divide", "divided", t) < 0) return -1;
  return divide_on(c, t, file, divide_name, mode, mark_a);
}

// ---- crop ----

namespace {

// Crop (0x12) or partial delete (0x13) inside segment k into its temporary name "edtA", followed
// by the plan's steps, which `steps` adds with that name.
template <class Steps>
int32_t cut_in_segment(const char* who, const Context& c, const Table& t, size_t k, uint32_t op,
                       uint64_t mark_a, uint64_t mark_b, Steps steps) {
  const char16_t* seg = t.seg[k].name.data();
  char16_t tmp[FMT_NAME_UNITS] = {};
  if (!temp_name(seg, u"edtA", tmp)) return -1;
  Plan plan;
  plan.source = name_of(seg);
  steps(plan, tmp);
  const uint64_t off = t.seg[k].video_offset;
  return format_step(who, c, plan, op, mark_a - off, mark_b - off, seg, tmp, nullptr, {tmp});
}

// The segments holding both marks, as the edits print them.
void show_marks(const char* who, const char* what, const Table& t, size_t ka, uint64_t mark_a,
                size_t kb, uint64_t mark_b) {
  for (const auto& [k, mark, tag] : {std::tuple{ka, mark_a, "a"}, std::tuple{kb, mark_b, "b"}})
    printk("%s(): %s%d %llu mark_%s=%llu %llu", who, what, static_cast<int>(k),
           static_cast<unsigned long long>(t.seg[k].video_offset), tag,
           static_cast<unsigned long long>(mark), static_cast<unsigned long long>(t.end(k)));
}

}  // namespace

int32_t edt_dcf_crop(Context& c, uint64_t mark_a, uint64_t mark_b) {
  static constexpr const char* who = "edt_dcf_crop";
  if (!enough_space(who)) return -2;
  Table t;
  if (segment_table(c, c.list[0], who, "cropped", t) < 0) return -1;
  const size_t n = t.seg.size();
  if (mark_a > mark_b) std::swap(mark_a, mark_b);
  if (mark_a == mark_b) {
    printk("%s(): crop Mark_A = Mark_B! Crop what?", who);
    return -3;
  }
  if (mark_b - mark_a < uint64_t{t.period} * t.tick) {
    printk("%s(): crop Interval too low", who);
    return -3;
  }
  const Name file = name_of(c.list[0]);
  if (mark_a < t.first_idr(0)) {
    if (mark_b > t.last_idr(n - 1)) {
      printk("%s(): crop Mark_A < 1st IDR && Mark_B > last IDR", who);
      return -3;
    }
    printk("%s(): crop Mark_A < 1st IDR", who);
    return edt_dcf_divide(c, file.data(), nullptr, 2, mark_b);
  }
  if (mark_b > t.last_idr(n - 1)) {
    printk("%s(): Mark_B > last IDR %d %d %d", who, static_cast<int>(mark_b),
           static_cast<int>(t.last_idr(n - 1)), static_cast<int>(n));
    return edt_dcf_divide(c, file.data(), nullptr, 1, mark_a);
  }
  const size_t ka = t.find(mark_a), kb = t.find(mark_b);
  show_marks(who, "crop ", t, ka, mark_a, kb, mark_b);
  if (ka == kb) {
    // The kept part is the whole recording now: the other segments go, and it takes the name of
    // segment 0 (the recording's name).
    return cut_in_segment(who, c, t, ka, OP_CROP, mark_a, mark_b,
                          [&](Plan& p, const char16_t* tmp) {
                            const char16_t* first = t.seg[0].name.data();
                            if (n > 1) {
                              p.touch(t.seg[ka].name.data());
                              p.dmf_del(t.seg[1].name.data());
                              for (size_t i = 1; i < n; ++i) p.remove(t.seg[i].name.data());
                            }
                            p.remove(first);
                            p.move(tmp, first);
                          });
  }
  if (mark_b < t.first_idr(kb) && mark_a > t.last_idr(ka)) {
    printk("%s(): Mark_B < 1st IDR of seg %d, %d %d", who, static_cast<int>(kb),
           static_cast<int>(mark_b), static_cast<int>(t.first_idr(kb)));
    printk("%s(): Mark_A > last IDR of seg %d, %d %d", who, static_cast<int>(ka),
           static_cast<int>(mark_a), static_cast<int>(t.last_idr(ka)));
    printk("%s(): Interval too small", who);
    return -3;
  }
  // The part after mark A is kept, then its beginning up to mark B, counted from where the kept
  // part starts: two divides under one journal, so that a power loss between them leaves the
  // crop to be finished by the next start, not a recording cut at one mark only.
  uint64_t start = 0;
  const Table kept = rest_of(t, mark_a, {}, start);
  DividePlan keep_after, keep_before;
  int32_t rc = plan_divide(c, t, file.data(), nullptr, 1, mark_a, keep_after);
  if (rc == 0)
    rc = plan_divide(c, kept, kept.seg[0].name.data(), nullptr, 2, mark_b - start, keep_before);
  return rc != 0 ? rc : run_divide(c, keep_after, &keep_before);
}

namespace {

// Two parts of one recording joined again: into one file by the format when both are single
// files, else (or when the format cannot, its inputs left whole) as segments of the first.
// The format joins two single files into the temporary name of the first, which then takes the
// first's name; the second's entry goes from the lists. The format's answer (-7: it cannot).
int32_t join_files(const Context& c, const char16_t* first, const char16_t* second) {
  char16_t tmp[FMT_NAME_UNITS] = {};
  if (!temp_name(first, u"edtA", tmp)) return -1;
  Plan plan;
  plan.source = name_of(first);
  plan.remove(second);
  plan.touch(second);
  plan.dmf_del(second);
  plan.remove(first);
  plan.move(tmp, first);
  return format_step("edtmgr_iso_merge_two_files", c, plan, OP_MERGE, 0, 0, first, second, tmp,
                     {tmp});
}

int32_t join_parts(Context& c, const char16_t* first, const char16_t* second) {
  if (segment_count(first) <= 1 && segment_count(second) <= 1) {
    if (join_files(c, first, second) == 0) return 0;
    if (!exists(first) || !exists(second)) return -1;
  }
  const int32_t rc = dmf_merge_file(VIDEO, first, second);
  printk("edtmgr_iso_merge_two_files(): merge2: %s %s %d", Narrow(first).s, Narrow(second).s,
         static_cast<int>(rc));
  return rc < 0 ? -1 : 0;
}

}  // namespace

// ---- partial delete ----

int32_t edtmgr_iso_partial_delete(Context& c, uint64_t mark_a, uint64_t mark_b) {
  static constexpr const char* who = "edtmgr_iso_partial_delete";
  if (!enough_space(who)) return -2;
  Table t;
  if (segment_table(c, c.list[0], who, "partial deleted", t) < 0) return -1;
  const size_t n = t.seg.size();
  if (mark_a > mark_b) std::swap(mark_a, mark_b);
  if (mark_a == mark_b) {
    printk("edtmgr_iso_partial_delete(): Mark_A = Mark_B! partial delete what?");
    return -3;
  }
  if (mark_b - mark_a < uint64_t{t.period} * t.tick) {
    printk("edtmgr_iso_partial_delete():  Interval too low");
    return -3;
  }
  const Name file = name_of(c.list[0]);
  if (mark_a < t.first_idr(0)) {
    if (mark_b > t.last_idr(n - 1)) {
      printk("edtmgr_iso_partial_delete():  Mark_A < 1st IDR && Mark_B > last IDR");
      return -3;
    }
    printk("edtmgr_iso_partial_delete():  Mark_A < 1st IDR");
    return edt_dcf_divide(c, file.data(), nullptr, 1, mark_b);
  }
  if (mark_b > t.last_idr(n - 1)) return edt_dcf_divide(c, file.data(), nullptr, 2, mark_a);
  const size_t ka = t.find(mark_a), kb = t.find(mark_b);
  show_marks(who, "", t, ka, mark_a, kb, mark_b);
  if (ka == kb)
    return cut_in_segment(who, c, t, ka, OP_PARTIAL, mark_a, mark_b,
                          [&](Plan& p, const char16_t* tmp) {
                            p.remove(t.seg[ka].name.data());
                            p.move(tmp, t.seg[ka].name.data());
                          });
  const bool a_at_end = mark_a > t.last_idr(ka), b_at_start = mark_b < t.first_idr(kb);
  if (a_at_end && b_at_start && kb == ka + 1) {
    // Nothing lies between the marks that a key frame could cut off: refused, not a success.
    printk("edtmgr_iso_partial_delete(): Mark_B < 1st IDR of seg %d, %d %d", static_cast<int>(kb),
           static_cast<int>(mark_b), static_cast<int>(t.first_idr(kb)));
    printk("edtmgr_iso_partial_delete(): Mark_A > last IDR of seg %d, %d %d", static_cast<int>(ka),
           static_cast<int>(mark_a), static_cast<int>(t.last_idr(ka)));
    return -3;
  }
  // Two recordings at mark A, the second one's beginning up to mark B dropped, joined again.
  uint64_t start = 0;
  int32_t rc = divide_on(c, t, file.data(), nullptr, 0, mark_a);
  if (rc != 0) return rc;
  const Table second = rest_of(t, mark_a, second_names, start);
  const Name first = name_of(file.data()), rest = second.seg[0].name;
  rc = divide_on(c, second, rest.data(), nullptr, 1, mark_b - start);
  // Joined again in either case: a failed drop leaves the recording as it was.
  const int32_t joined = join_parts(c, first.data(), rest.data());
  return rc != 0 ? rc : joined;
}

// ---- merge ----

int32_t edtmgr_check_merge_files(const char16_t* name1, const char16_t* name2, int32_t stream_id,
                                 int32_t second_id, const char* who) {
  std::unique_ptr<fmt_media_context_t> a(new (std::nothrow) fmt_media_context_t{});
  std::unique_ptr<fmt_media_context_t> b(new (std::nothrow) fmt_media_context_t{});
  if (!a || !b || !movie_info(name1, stream_id, second_id, a.get()) ||
      !movie_info(name2, stream_id, second_id, b.get()))
    return -1;
  const fmt_movie_info_t &x = a->movie, &y = b->movie;
  if (x.video_type != y.video_type || x.width != y.width || x.height != y.height ||
      x.frame_tick != y.frame_tick || x.time_scale != y.time_scale || x.m != y.m || x.n != y.n ||
      x.idr_interval != y.idr_interval) {
    printk("%s: Video context of 2 candidates are not the same!!", who);
    return -5;
  }
  if (x.audio_type != y.audio_type || x.channels != y.channels || x.sample_rate != y.sample_rate) {
    printk("%s: Audio context of 2 candidates are not the same!!", who);
    return -6;
  }
  return 0;
}

int32_t edtmgr_iso_merge_two_files(Context& c, const char16_t* name1, const char16_t* name2,
                                   int32_t stream_id) {
  const int32_t same =
      edtmgr_check_merge_files(name1, name2, stream_id, stream_id, "edtmgr_iso_merge_two_files()");
  if (same != 0) return same;
  const int32_t seg1 = segment_count(name1), seg2 = segment_count(name2);
  const uint64_t kb1 = mw_get_file_size(name1) >> 10, kb2 = mw_get_file_size(name2) >> 10;
  int32_t rc = 0;
  if (seg1 <= 1 && seg2 <= 1 && kb1 + kb2 <= EDT_JOIN_KB) {
    rc = join_files(c, name1, name2);
    if (rc == FMT_EDIT_NO_INDEX) rc = dmf_merge_file(VIDEO, name1, name2);
  } else {
    rc = dmf_merge_file(VIDEO, name1, name2);
  }
  printk("edtmgr_iso_merge_two_files(): merge2: %s %s", Narrow(name1).s, Narrow(name2).s);
  return rc;
}

int32_t edt_dcf_merge(Context& c) {
  static constexpr const char* who = "edt_dcf_merge";
  if (!enough_space(who)) return -2;
  if (c.list_count < 2) {
    printk("%s(): Edit list index = %d", who, static_cast<int>(c.list_count) - 1);
    return -1;
  }
  int32_t rc = 0;
  for (uint32_t i = 1; i < c.list_count && rc == 0; ++i) {
    printk("%s(): %s << %s", who, Narrow(c.list[0]).s, Narrow(c.list[i]).s);
    rc = edtmgr_iso_merge_two_files(c, c.list[0], c.list[i], c.stream_id);
  }
  return rc;
}

// ---- recovery ----

namespace {

// The file the running recovery repairs, handed to the edit format as the last video file.
const char16_t* recovering;

int32_t recovering_file(uint32_t type, char16_t* out, uint32_t units) {
  if (type != VIDEO || !recovering || !recovering[0]) return -1;
  size_t i = 0;
  for (; i + 1 < units && recovering[i]; ++i) out[i] = recovering[i];
  out[i] = 0;
  return 0;
}

}  // namespace

int32_t edt_dcf_recover(uint32_t op, Context& c) {
  static constexpr const char* who = "edt_dcf_recover";
  if (c.list_count == 0) {
    printk("%s(): Edit list empty", who);
    return -1;
  }
  const Name file = name_of(c.list[0]);
  if (op == OP_RECOVER) {
    recovering = file.data();
    fmt_isoedit_set_last_file(recovering_file);
    const int32_t rc = process(c, OP_RECOVER, 0, 0, nullptr);
    recovering = nullptr;
    if (rc != 0) return rc;
  } else {
    if (dmf_del_file(file.data()) < 0) ff_remove(P(file.data()));
    const INDEX_DESC* d = nullptr;
    if (AMP_index_cmd(IDX_CMD_GET_DESC, c.index_id, U(&d)) >= 0 && d) {
      INDEX_CONTEXT* ictx = nullptr;
      if (AMP_index_cmd(IDX_CMD_TAKE_CTX, 0, U(&ictx)) >= 0 && ictx) {
        if (d->open(ictx, file.data(), -2) >= 0) d->close(ictx);
        AMP_index_cmd(IDX_CMD_RELEASE_CTX, 0, U(ictx));
      }
      AMP_index_cmd(IDX_CMD_PUT_DESC, U(&d), 0);
    }
  }
  const int32_t slot = mw_get_root_drive();
  if (slot < 0) {
    printk("%s(): MW_GET_ACTIVE_SLOT failed", who);
    return -1;
  }
  if (mw_fsi_sync(slot) < 0) {
    printk("%s(): MW_FSI_SYNC failed", who);
    return -1;
  }
  // A removed file is not listed again.
  if (op != OP_RECOVER) return 0;
  const int32_t rc = dmf_add_obj(VIDEO, file.data());
  if (rc == -1) {
    printk("%s(): dmf_add_obj failed", who);
    return -1;
  }
  return rc;
}

}  // namespace mw::editor
