// The open playlist's play items and marks: adding a file, removing and moving items, walking
// them, setting, finding and removing marks, and a file position on an item's time line. Every
// change is built in a temporary file beside the playlist and put in its place; a failure before
// that leaves the playlist and the current records as they were.
#include <cstring>

#include "dcf_priv.h"
#include "ffuc.h"
#include "printk.h"
#include "tplist_ops.h"

namespace tpl {

namespace {

// The file layer takes char pointers, yet paths and open modes here are UTF-16, so only the
// pointer type changes and nothing is converted.
const char* A(const char16_t* s) { return reinterpret_cast<const char*>(s); }

// A record's `len` counts its characters from the leading to the closing length but not the line
// break, which adds the 4 bytes. A mark item with one mark has 22 + 17 = 39 characters and takes
// 82 bytes.
uint32_t pi_bytes(const tplist_pi_item& it) { return 2 * it.len + 4; }
uint32_t mk_bytes(const tplist_mark_item& mk) { return 2 * mk.len + 4; }
// Byte offset just past the information line: the title, one character, the fields and the
// two-character line break. An empty title gives 2 * 89 = 178.
uint32_t info_end(const tplist_plist_info& in) { return 2 * (in.title_len + 1u + INFO_FIELDS + 2); }

// Play item and mark item `k` of the open playlist, walked from the current ones when they lie
// before it, else from the sections' starts; the marks before it counted on the way.
int32_t goto_item(uint32_t k, tplist_pi_item* pi, tplist_mark_item* mk, char16_t* path) {
  tplist_ctx& c = C();
  const tplist_plist_info& in = c.info;
  if (!c.fp || k >= in.file_count) return -1;
  tplist_pi_item it{};
  tplist_mark_item m{};
  uint32_t i = 0;
  // Resuming needs both records loaded and on the same item, because the two sections are walked
  // in step and `before` is carried over from the current mark item.
  if (c.pi.pos && c.pi.index <= k && c.mk.pos && c.mk.index == c.pi.index) {
    it = c.pi;
    m = c.mk;
    i = c.pi.index;
  } else {
    it.pos = in.pi_pos;
    m.pos = in.mark_start;
  }
  char16_t scratch[TPLIST_PATH];
  if (get_pi_item(c.fp, &it, scratch, in.mark_start) < 0 ||
      get_mark_item(c.fp, &m, in.end_pos) < 0)
    return -1;
  while (i < k) {
    // The count and both lengths still belong to the item being left, so they are used up before
    // the reads below replace them.
    m.before += m.count;
    it.pos += pi_bytes(it);
    m.pos += mk_bytes(m);
    // A position at or past its section's end means the file holds fewer records than the
    // information line says; the walk fails rather than read marks as play items.
    if (it.pos >= in.mark_start || m.pos >= in.end_pos ||
        get_pi_item(c.fp, &it, scratch, in.mark_start) < 0 ||
        get_mark_item(c.fp, &m, in.end_pos) < 0)
      return -1;
    ++i;
  }
  // The outputs are filled only here, after the whole walk has succeeded, and the playlist's
  // current records are not touched at all.
  it.index = it.index2 = static_cast<uint16_t>(k);
  m.index = static_cast<uint16_t>(k);
  *pi = it;
  *mk = m;
  if (path) wstrcpy(path, scratch);
  return 0;
}

// The walk fills locals first, so a failure keeps the previous current item and its marks as a
// matching pair.
int32_t make_current(uint32_t k) {
  tplist_ctx& c = C();
  tplist_pi_item it{};
  tplist_mark_item m{};
  if (goto_item(k, &it, &m, nullptr) < 0) return -1;
  c.pi = it;
  c.mk = m;
  return 0;
}

// The item holding mark `m` made current, with that mark loaded.
int32_t find_mark(uint32_t m) {
  tplist_ctx& c = C();
  if (m >= c.info.mark_count) return -1;
  uint32_t k = 0;
  // The current item is a valid start only if its first mark is not beyond `m`; otherwise the
  // search begins at item 0.
  if (c.pi.pos && c.mk.pos && c.mk.index == c.pi.index && c.mk.before <= m) k = c.pi.index;
  for (; k < c.info.file_count; ++k) {
    // Each step moves the current item, so the next walk has one record to go. A failure midway
    // therefore leaves the last item reached as the current one.
    if (make_current(k) < 0) return -1;
    // `m` counts over the whole playlist and becomes an index within the item. With items of 1, 3
    // and 2 marks, mark 4 passes items 0 and 1 (1 + 3 is not above 4) and is element 0 of item 2.
    if (m < c.mk.before + c.mk.count) return get_mark_ele(c.fp, &c.mk, m - c.mk.before);
  }
  return -1;
}

// The header of a mark item (length, "|", count) and its closing length, for a new length.
bool patch_mark_item(FF_FILE* f, uint32_t pos, uint32_t len, uint32_t count) {
  char16_t h[13];
  uitohex(len, h, 0);
  h[8] = u'|';
  uitohex(count, h + 9, 2);
  char16_t tail[8];
  uitohex(len, tail, 0);
  return write_at(f, pos, h, 13) && write_at(f, pos + 2 * len - 16, tail, 8);
}

// By the time an exchange fails the old file has been closed, so the playlist is closed as a whole
// instead of keeping records that refer to it.
int32_t reopen_failed(const char* who, int line) {
  printk("%s[%d]: open new plist fail...(%d)", who, line, fs_errno());
  close_plist();
  return -1;
}

// A missing media callback counts as a failure, so no file can be added without its properties
// being known.
bool media_words(const char16_t* file, uint32_t* w) {
  return tplist_media.info && tplist_media.info(file, w) >= 0;
}

// The rate is a double lying across words 6 and 7; copying the bytes avoids reading it through a
// pointer of the wrong type or alignment.
double rate_of(const uint32_t* w) {
  double r = 0;
  std::memcpy(&r, w + 6, 8);
  return r;
}

}  // namespace

int32_t add_file(const char16_t* plist, const char16_t* file) {
  tplist_ctx& c = C();
  FF_STAT st{};
  // The file must exist and `plist` must be the open playlist: its number has to match the current
  // list entry in the low 17 bits. The 1 skips word 0, which is the count.
  if (!plist || !file || !writable(plist) || ff_fstat(A(file), &st) < 0 || c.count <= 0 ||
      low17(fn_to_id(plist, 0, c.width)) != low17(c.list[1 + c.cur]) || !c.fp)
    return -1;
  const size_t flen = wstrlen(file);
  // The first three characters, the drive part, do not count towards the path field, so full
  // lengths of 4 to 131 characters pass.
  if (flen <= 3 || flen - 3 > TPLIST_PATH_FIELD) return -1;
  printk("tplist_resolution_check");
  uint32_t w[36] = {};
  if (!media_words(file, w)) return -1;
  tplist_plist_info in = c.info;
  // Once all four properties are set, every further file must match them. Until then, a file whose
  // word 0 is 1 sets them for the playlist, and other files go in without setting any.
  if (in.width && in.height && in.rate != 0 && in.struct32) {
    if (w[2] != in.width || w[3] != in.height || rate_of(w) != in.rate ||
        static_cast<uint16_t>(w[11]) != in.struct16 || w[12] != in.struct32)
      return -1;
  } else if (w[0] == 1) {
    in.width = w[2];
    in.height = w[3];
    in.rate = rate_of(w);
    in.struct16 = static_cast<uint16_t>(w[11]);
    in.struct32 = w[12];
  }
  const bool movie = w[0] == 1;
  tplist_pi_item it{};
  tplist_mark_item mk{};
  it.type = 1;
  uint32_t parts = 1;
  // Only a movie brings a mark, so `mark_count` can be lower than `file_count`. A segment count of
  // 1 or less, errors included, is taken as one part.
  if (movie) {
    const int32_t segs = dmf_get_segment_num(DMF_VR_VIDEO, file);
    parts = segs > 1 ? static_cast<uint32_t>(segs) : 1;
    it.ele.end = 0xFFFFFFFF;
    mk.count = 1;
  }
  const auto size = static_cast<uint32_t>(st.size);
  // A `pi_pos` of 0 marks a playlist without items. This case writes into the open file directly,
  // as there are no records to shift.
  if (in.pi_pos == 0) {
    // The first item goes after the information line; the line written last says it is there.
    it.pos = info_end(in);
    if (write_pi_item(c.fp, &it, file, parts, size) < 0) return -1;
    // The mark item's place depends on the length that writing the play item leaves in `it`, so
    // the two writes cannot change places.
    mk.pos = it.pos + pi_bytes(it);
    if (write_mark_item(c.fp, &mk) < 0) return -1;
    in.pi_pos = it.pos;
    in.mark_start = in.mark_pos = mk.pos;
    in.end_pos = mk.pos + mk_bytes(mk);
    in.file_count = 1;
    in.mark_count = mk.count;
    if (write_plist_info(c.fp, in) < 0) return -1;
    c.info = in;
    c.files = 1;
    c.pi = it;
    c.mk = mk;
    return 0;
  }
  char16_t path[TPLIST_PATH];
  if (cur_path(path) < 0) return -1;
  // At most 30 characters of the path go into the temporary name; the explicit terminator ends it
  // even when the copy fills all 30.
  char16_t base[32] = {};
  wstrncpy(base, path, 30);
  base[30] = 0;
  rebuild rb;
  if (!rb.open(base, u"_")) return -1;
  // The new play item goes at the end of its section, which pushes the whole mark section back;
  // the new mark item then closes the file. A 20-character path with one part takes 2 * 73 + 4 =
  // 150 bytes and one mark 82, so `mark_start` grows by 150 and `end_pos` by 232.
  rb.copy(c.fp, 0, in.mark_start);
  it.pos = rb.at;
  if (!rb.ok || write_pi_item(rb.out, &it, file, parts, size) < 0) return -1;
  // The record writers go around the rebuild's own copying, so its write position has to be moved
  // on by hand.
  rb.at += pi_bytes(it);
  const uint32_t grow = pi_bytes(it);
  rb.copy(c.fp, in.mark_start, in.end_pos - in.mark_start);
  mk.pos = rb.at;
  if (!rb.ok || write_mark_item(rb.out, &mk) < 0) return -1;
  rb.at += mk_bytes(mk);
  const uint32_t before = in.mark_count;
  in.mark_start += grow;
  in.mark_pos = in.mark_start;
  in.end_pos = rb.at;
  in.file_count = static_cast<uint16_t>(in.file_count + 1);
  in.mark_count = static_cast<uint16_t>(in.mark_count + mk.count);
  // The copied information line still holds the old positions and counts and is overwritten here,
  // before the exchange makes the new file the playlist.
  if (write_plist_info(rb.out, in) < 0) return -1;
  if (rb.exchange(path, &c.fp) < 0) return reopen_failed("tplist_add_file", __LINE__);
  c.info = in;
  c.files = in.file_count;
  it.index = it.index2 = static_cast<uint16_t>(in.file_count - 1);
  mk.index = it.index;
  // The new item is last, so all the marks that existed before the call come before its own.
  mk.before = before;
  c.pi = it;
  c.mk = mk;
  return 0;
}

// Removes item `k` from both sections, then makes an item current again: the same one as before if
// it survives, else its neighbour.
int32_t remove_file(uint32_t k) {
  tplist_ctx& c = C();
  if (!c.fp) {
    printk("tplist_remove_file: No playlist opened!");
    return -1;
  }
  tplist_plist_info in = c.info;
  if (in.file_count == 0 || k >= in.file_count) {
    printk("tplist_remove_file: fail to remove %d from %d", k, in.file_count);
    return -1;
  }
  char16_t path[TPLIST_PATH];
  if (!writable(nullptr) || cur_path(path) < 0) return -1;
  tplist_pi_item it{};
  tplist_mark_item mk{};
  if (goto_item(k, &it, &mk, nullptr) < 0) return -1;
  rebuild rb;
  if (!rb.open(path, u"_rf")) return -1;
  const uint32_t cur = c.pi.pos ? c.pi.index : 0;
  // Removing the only item keeps just the title and the character after it. Clearing the rest sets
  // `pi_pos` to 0, which sends the next add down its first-item path.
  if (in.file_count == 1) {
    rb.copy(c.fp, 0, 2 * (in.title_len + 1u));
    const uint16_t tl = in.title_len;
    in = {};
    in.title_len = tl;
  } else {
    // Three pieces are kept: up to the play item, from there to its mark item, and all that
    // follows the mark item.
    rb.copy(c.fp, 0, it.pos);
    rb.copy(c.fp, it.pos + pi_bytes(it), mk.pos - it.pos - pi_bytes(it));
    rb.copy(c.fp, mk.pos + mk_bytes(mk), in.end_pos - mk.pos - mk_bytes(mk));
    // The mark section starts earlier by the play item alone, while the end moves by both records.
    in.mark_start -= pi_bytes(it);
    in.mark_pos = in.mark_start;
    in.end_pos -= pi_bytes(it) + mk_bytes(mk);
    in.file_count = static_cast<uint16_t>(in.file_count - 1);
    in.mark_count = static_cast<uint16_t>(in.mark_count >= mk.count ? in.mark_count - mk.count : 0);
  }
  if (!rb.ok || write_plist_info(rb.out, in) < 0) return -1;
  if (rb.exchange(path, &c.fp) < 0) return reopen_failed("tplist_remove_file", __LINE__);
  c.info = in;
  c.files = in.file_count;
  // The old positions no longer hold in the new file. Left in place, they would be taken by
  // goto_item as a starting point.
  c.pi = {};
  c.mk = {};
  if (in.file_count == 0) return 0;
  // With five items and item 3 current, removing item 1 makes it item 2. Removing the current item
  // selects the one that followed, or the new last one when the end was removed.
  uint32_t now = cur > k ? cur - 1 : cur;
  if (now >= in.file_count) now = in.file_count - 1u;
  return make_current(now);
}

// Moves item `p` to position `t`, direction following from the two. Equal positions count as
// backward: the file is rewritten in the same order, except that the last item is refused.
int32_t shift_file(int32_t p, int32_t t) {
  tplist_ctx& c = C();
  const bool fwd = t < p;
  const char* who = fwd ? "tplist_shift_file_forward" : "tplist_shift_file_backward";
  if (!c.fp) {
    printk("%s: No playlist opened!", who);
    return -1;
  }
  const int32_t n = c.info.file_count;
  if (n == 0 || p < 0 || p >= n) {
    printk("%s: Error pos=%d, total=%d", who, p, n);
    return -1;
  }
  if (fwd && p == 0) {
    printk("tplist_shift_file_forward: reach the 1st element");
    return -1;
  }
  if (!fwd && p == n - 1) return -1;
  if (t < 0 || t >= n) {
    printk("%s: Error tpos=%d, total=%d", who, t, n);
    return -1;
  }
  char16_t path[TPLIST_PATH];
  if (!writable(nullptr) || cur_path(path) < 0) return -1;
  tplist_pi_item ip{}, itt{};
  tplist_mark_item mp{}, mt{};
  if (goto_item(static_cast<uint32_t>(p), &ip, &mp, nullptr) < 0 ||
      goto_item(static_cast<uint32_t>(t), &itt, &mt, nullptr) < 0)
    return -1;
  rebuild rb;
  if (!rb.open(path, fwd ? u"_ff" : u"_fb")) {
    printk("%s: could not open tempfile", who);
    return -1;
  }
  const tplist_plist_info& in = c.info;
  // Each section: the moved record taken out and put before (forward) or after (backward) the
  // target's.
  auto move = [&](uint32_t sec_end, uint32_t pp, uint32_t ps, uint32_t tp, uint32_t ts) {
    if (fwd) {
      // Moving D before B in A B C D copies A, D, B C and then the rest. Going backward, moving A
      // after C copies B C, A, D.
      rb.copy(c.fp, rb.at, tp - rb.at);
      rb.copy(c.fp, pp, ps);
      rb.copy(c.fp, tp, pp - tp);
      rb.copy(c.fp, pp + ps, sec_end - pp - ps);
    } else {
      rb.copy(c.fp, rb.at, pp - rb.at);
      rb.copy(c.fp, pp + ps, tp + ts - pp - ps);
      rb.copy(c.fp, pp, ps);
      rb.copy(c.fp, tp + ts, sec_end - tp - ts);
    }
  };
  // The play items must come first, as each call goes on from the rebuild's write position. The
  // first starts at 0 and so carries the information line along; a move changes no section size or
  // count, so that line and `c.info` stay valid.
  move(in.mark_start, ip.pos, pi_bytes(ip), itt.pos, pi_bytes(itt));
  move(in.end_pos, mp.pos, mk_bytes(mp), mt.pos, mk_bytes(mt));
  if (!rb.ok) return -1;
  if (rb.exchange(path, &c.fp) < 0)
    return reopen_failed(fwd ? "tplist_shift_file_to_forward" : "tplist_shift_file_to_back",
                         __LINE__);
  c.pi = {};
  c.mk = {};
  return make_current(static_cast<uint32_t>(t));
}

// Tells whether `path` is the first item, or with `last` the last one. Every failure gives 0, the
// same answer as a file that is not there.
int32_t is_end_file(const char16_t* path, bool last) {
  tplist_ctx& c = C();
  if (!path || wstrlen(path) < 3) return 0;
  FF_FILE* f = c.fp;
  tplist_plist_info in = c.info;
  bool own = false;
  // With no playlist open, the current one is opened for reading only and closed again below,
  // leaving the shared state alone. An unreadable information line becomes a count of 0, which
  // skips both reads but still reaches the close.
  if (!f) {
    char16_t pl[TPLIST_PATH];
    if (cur_path(pl) < 0 || !(f = ff_fopen(A(pl), A(u"r")))) return 0;
    own = true;
    if (get_plist_info(f, &in) < 0) in.file_count = 0;
  }
  int32_t rc = 0;
  tplist_pi_item it{};
  it.pos = in.pi_pos;
  if (in.file_count && last) {
    // The last item ends just before the mark section: its closing length tells where it starts.
    char16_t tail[9] = {};
    uint32_t len = 0;
    it.pos = 0;
    // The 20 bytes are 8 digits and the line break. With `mark_start` at 1000 and a closing length
    // of 73, the item starts at 1000 - 4 - 146 = 850.
    if (in.mark_start >= 20 && read_at(f, in.mark_start - 20, tail, 8) == 8) {
      // The reader accepts a field only when a "|" follows, and the closing length has none in the
      // file.
      tail[8] = u'|';
      field_reader r{tail, tail + 9};
      // A length that would reach back before the play item section is refused, leaving the
      // position 0 and the answer 0.
      if (r.next(&len) && 2 * len + 4 <= in.mark_start - in.pi_pos)
        it.pos = in.mark_start - 4 - 2 * len;
    }
  }
  char16_t file[TPLIST_PATH];
  // Comparing from the fourth character ignores the drive and the case of letters.
  if (in.file_count && it.pos && get_pi_item(f, &it, file, in.mark_start) == 0 && it.len)
    rc = wstrcasecmp(file + 3, path + 3) == 0 ? 1 : 0;
  if (own) ff_fclose(f);
  return rc;
}

// Adds a mark at `time` right after mark `m`, which must belong to `file`, and makes the new mark
// current. All checks are done before the temporary file is opened.
int32_t set_mark(const char16_t* file, uint32_t m, uint32_t time) {
  tplist_ctx& c = C();
  if (!c.fp || c.info.file_count == 0) {
    printk("tplist_set_mark[%d]: no playlist is opened...", m);
    return -1;
  }
  char16_t path[TPLIST_PATH];
  if (!file || !writable(nullptr) || cur_path(path) < 0) return -1;
  if (m >= c.info.mark_count) {
    printk("tplist_set_mark: Error mark_pos=%d, total=%d", m, c.info.mark_count);
    return -1;
  }
  tplist_pi_item it{};
  tplist_mark_item mk{};
  char16_t name[TPLIST_PATH];
  // The current item is tried first, so when the same file is listed more than once the current
  // entry wins over an earlier one.
  uint32_t k = c.pi.pos ? c.pi.index : 0;
  bool found = goto_item(k, &it, &mk, name) == 0 && wstrcasecmp(name, file) == 0;
  for (k = 0; !found && k < c.info.file_count; ++k)
    found = goto_item(k, &it, &mk, name) == 0 && wstrcasecmp(name, file) == 0;
  if (!found) {
    printk("tplist_set_mark: Cannot find this file in current playlist!!");
    return -1;
  }
  // The mark must be one of this file's.
  if (m < mk.before || m - mk.before >= mk.count) return -1;
  const uint32_t e = m - mk.before;
  if (get_mark_ele(c.fp, &mk, e) < 0) return -1;
  const tplist_mark_ele at = mk.ele;
  // Marks stay in strictly rising time order: between marks at 100 and 500 only 101 to 499 are
  // accepted.
  if (time <= at.time) {
    printk(time == at.time ? "tplist_set_mark: MARK-IN Time already exist...(%d)"
                           : "tplist_set_mark: Wrong MARK-IN Time...(%d)",
           __LINE__);
    return -1;
  }
  if (get_pi_ele(c.fp, &it, at.part) < 0 || time < it.ele.start) {
    printk("tplist_set_mark: Wrong MARK-IN Time...(%d)", __LINE__);
    return -1;
  }
  uint32_t ins = 0, last_part = it.parts - 1u;
  if (e + 1 == mk.count) {
    // After the last mark the new one goes just before the 8-character closing length. With one
    // mark that is 2 * (39 - 8) = 62 bytes into the record.
    ins = mk.pos + 2 * (mk.len - 8);
  } else {
    // The next mark is read through a copy, as loading it into `mk` would replace the element
    // loaded there.
    tplist_mark_item nx = mk;
    if (get_mark_ele(c.fp, &nx, e + 1) < 0) return -1;
    if (time >= nx.ele.time) {
      printk(time == nx.ele.time ? "tplist_set_mark: MARK-IN Time already exist...(%d)"
                                 : "tplist_set_mark: Wrong MARK-IN Time...(%d)",
             __LINE__);
      return -1;
    }
    ins = nx.ele.pos;
    last_part = nx.ele.part;
  }
  int32_t part = -1;
  // The mark belongs to the first part that ends after `time`, looked for no further than the next
  // mark's part. With parts ending at 1000 and 2500, time 1536 falls in part 1.
  for (uint32_t q = at.part; q <= last_part && q < it.parts; ++q) {
    if (get_pi_ele(c.fp, &it, q) < 0) return -1;
    if (it.ele.end > time) {
      part = static_cast<int32_t>(q);
      break;
    }
  }
  if (part < 0) {
    printk("tplist_set_mark: Wrong MARK-IN Time...(%d)", __LINE__);
    return -1;
  }
  rebuild rb;
  if (!rb.open(path, u"_sm")) {
    printk("tplist_set_mark: could not open tempfile");
    return -1;
  }
  // An element is 17 characters: part in 4 digits, time in 8 and a zero in 2, each closed by "|".
  // Part 1 at time 1536 becomes 0001|00000600|00|.
  char16_t el[17];
  uitohex(static_cast<uint32_t>(part), el, 2);
  el[4] = u'|';
  uitohex(time, el + 5, 0);
  el[13] = u'|';
  uitohex(0, el + 14, 1);
  el[16] = u'|';
  tplist_plist_info in = c.info;
  rb.copy(c.fp, 0, ins);
  rb.put(el, 17);
  rb.copy(c.fp, ins, in.end_pos - ins);
  // One element is 34 bytes. Only the mark section grows, so `mark_start` and the play item
  // positions stay as they are.
  in.end_pos += 34;
  in.mark_count = static_cast<uint16_t>(in.mark_count + 1);
  if (!rb.ok || write_plist_info(rb.out, in) < 0) {
    printk("tplist_set_mark: tplist_write_plist_info fail...(%d)", __LINE__);
    return -1;
  }
  // The record still starts at `mk.pos` in the new file, because the insertion lies behind its
  // header.
  if (!patch_mark_item(rb.out, mk.pos, mk.len + MK_ELE, mk.count + 1u)) return -1;
  if (rb.exchange(path, &c.fp) < 0) return reopen_failed("tplist_set_mark", __LINE__);
  c.info = in;
  mk.len += MK_ELE;
  mk.count = static_cast<uint16_t>(mk.count + 1);
  // The count has to be raised first, since the new mark is element `e + 1` and may be the last.
  if (get_mark_ele(c.fp, &mk, e + 1) < 0) return -1;
  c.pi = it;
  c.mk = mk;
  return 0;
}

int32_t remove_mark(const char16_t* plist, uint32_t m) {
  tplist_ctx& c = C();
  if (!c.fp) {
    printk("tplist_remove_mark: No playlist opened!");
    return -1;
  }
  if (c.info.file_count == 0 || m >= c.info.mark_count) {
    printk("tplist_remove_mark: fail to remove %d from %d", m, c.info.mark_count);
    return -1;
  }
  if (!writable(plist)) return -1;
  printk("tplist_get_nth_mk_ele");
  if (find_mark(m) < 0) {
    printk("tplist_get_nth_mk_ele: tplist_get_mark_ele fail");
    return -1;
  }
  tplist_mark_item mk = c.mk;
  // No item is left with its last mark taken away: removing a sole mark removes the file's whole
  // entry.
  if (mk.count == 1) return remove_file(mk.index);
  printk("tplist_remove_mark_imp");
  char16_t path[TPLIST_PATH];
  if (cur_path(path) < 0) return -1;
  rebuild rb;
  if (!rb.open(path, u"_rm")) return -1;
  tplist_plist_info in = c.info;
  const uint32_t epos = mk.ele.pos;
  rb.copy(c.fp, 0, epos);
  rb.copy(c.fp, epos + 34, in.end_pos - epos - 34);
  in.end_pos -= 34;
  in.mark_count = static_cast<uint16_t>(in.mark_count - 1);
  if (!rb.ok || write_plist_info(rb.out, in) < 0) {
    printk("tplist_remove_mark_imp: could not tplist_write_plist_info");
    return -1;
  }
  if (!patch_mark_item(rb.out, mk.pos, mk.len - MK_ELE, mk.count - 1u)) return -1;
  const uint32_t e = mk.ele.index;
  if (rb.exchange(path, &c.fp) < 0) return reopen_failed("tplist_remove_mark_imp", __LINE__);
  c.info = in;
  mk.len -= MK_ELE;
  mk.count = static_cast<uint16_t>(mk.count - 1);
  c.mk = mk;
  // The mark that slid into the gap becomes current, or the one before it when the last was
  // removed: of three marks, removing element 2 loads element 1, removing element 0 loads the new
  // element 0.
  return get_mark_ele(c.fp, &c.mk, e < mk.count ? e : mk.count - 1u);
}

// Works out a playlist-wide mark number, makes that mark current and returns its number and the
// name of the file part it lies in. The first, last, next and previous queries thus also move the
// current mark.
int32_t mark_query(uint32_t which, char16_t* out, uint32_t size, uint32_t* index) {
  static const char* const WHO[] = {"tplist_get_first_mark", "tplist_get_last_mark",
                                    "tplist_get_cur_mark", "tplist_get_next_mark",
                                    "tplist_get_prev_mark"};
  if (which > 4) return -1;
  if (!out || !index) {
    printk("%s: invalid input parameter...", WHO[which]);
    return -1;
  }
  tplist_ctx& c = C();
  if (!c.fp || c.info.mark_count < 1) {
    printk("No valid Mark exists");
    return -1;
  }
  const uint32_t total = c.info.mark_count;
  // Without a matching loaded pair the current mark counts as 0, so "next" gives mark 1 and
  // "previous" the last.
  const bool loaded = c.pi.pos && c.mk.pos && c.mk.count > 0 && c.mk.index == c.pi.index;
  const uint32_t cur = loaded ? c.mk.before + c.mk.ele.index : 0;
  uint32_t m = 0;
  switch (which) {
    case 0: m = 0; break;
    case 1: m = total - 1; break;
    case 2: m = cur; break;
    // Both directions wrap: with three marks, next after 2 is 0 and previous before 0 is 2.
    case 3: m = cur + 1 >= total ? 0 : cur + 1; break;
    default: m = cur == 0 ? total - 1 : cur - 1; break;
  }
  if (find_mark(m) < 0) {
    printk("%s: tplist_get_mark_ele fail", WHO[which]);
    return -1;
  }
  char16_t path[TPLIST_PATH];
  tplist_pi_item it = c.pi;
  if (get_pi_item(c.fp, &it, path, c.info.mark_start) < 0) return -1;
  char16_t name[TPLIST_PATH];
  // The item's stored path names part 0. Any later part needs its name built, and get_list_info
  // has to run first to work out how the file is named.
  if (c.mk.ele.part != 0) {
    if (get_list_info(path) < 0) {
      printk("%s: get_list_info fail", WHO[which]);
      return -1;
    }
    if (!part_name(path, c.mk.ele.part, name, TPLIST_PATH)) return -1;
  } else {
    wstrcpy(name, path);
  }
  // Never past the caller's buffer: a name that does not fit is refused, not cut.
  const uint32_t room = size == 0 || size > TPLIST_PATH ? TPLIST_PATH : size;
  if (wstrlen(name) + 1 > room) return -1;
  wstrcpy(out, name);
  *index = m;
  return 0;
}

int32_t set_cur_mark(uint32_t m) {
  tplist_ctx& c = C();
  if (!c.fp || c.info.mark_count < 1) {
    printk("No valid Mark exists");
    return -1;
  }
  if (m >= c.info.mark_count) {
    printk("invalid m_pos(%d), the valid amount is %d", m, c.info.mark_count);
    return -1;
  }
  // Finding the mark is enough to set it, as find_mark loads it into the shared current records.
  if (find_mark(m) < 0) {
    printk("tplist_set_cur_mark: tplist_get_mark_ele fail");
    return -1;
  }
  return 0;
}

// An open playlist without marks gives 0; -1 is kept for no root drive or no open playlist.
int32_t get_mark_amount() {
  char16_t letter = 0;
  if (!root_letter(&letter) || !C().fp) return -1;
  return C().info.mark_count;
}

// Turns a time within one file part into a time on its item's line by adding the part's start. It
// opens the current playlist if none is open.
int32_t get_mark_vpts(const char16_t* file, uint32_t time, uint32_t* out) {
  tplist_ctx& c = C();
  if (!file || !out || c.count <= 0) return -1;
  if (!c.fp) {
    char16_t pl[TPLIST_PATH];
    if (cur_path(pl) < 0 || load_open(pl) < 0) {
      printk("tplist_get_mark_vpts: tplist_get_cur_plist fail");
      return -1;
    }
  }
  if (c.info.file_count == 0) return -1;
  const int32_t type = tplist_media.type ? tplist_media.type(file) : -1;
  // The media type decides the result: 0 and 4 give 1 with a time of 0, 2 and 3 give -1 with a
  // time of 0, and only type 1 goes on to the search.
  if (type == 0 || type == 4) {
    *out = 0;
    return 1;
  }
  if (type == 2 || type == 3) {
    *out = 0;
    return -1;
  }
  if (type != 1) return -1;
  // This must come before the number is taken, because it sets the digit count that fn_to_id is
  // given.
  if (get_list_info(file) < 0) {
    printk("tplist_get_mark_vpts: get_list_info fail");
    return -1;
  }
  const uint32_t num = fn_to_id(file, 0, c.file_digits);
  if (num == 0) {
    printk("tplist_get_mark_vpts: not a valid filename");
    return -1;
  }
  const uint32_t n = c.info.file_count;
  const uint32_t from = c.pi.pos ? c.pi.index : 0;
  for (uint32_t step = 0; step < n; ++step) {
    // The search starts at the current item and wraps: with four items and item 2 current, the
    // order is 2, 3, 0, 1.
    const uint32_t k = (from + step) % n;
    tplist_pi_item it{};
    tplist_mark_item mk{};
    char16_t path[TPLIST_PATH];
    if (goto_item(k, &it, &mk, path) < 0) {
      printk("tplist_get_mark_vpts: fail to get filename");
      return -1;
    }
    // Comparing numbers first spares building every part name of items that cannot match.
    if (fn_to_id(path, 0, c.file_digits) != num) continue;
    for (uint32_t p = 0; p < it.parts; ++p) {
      char16_t name[TPLIST_PATH + 4];
      if (!part_name(path, p, name, TPLIST_PATH + 4) || wstrcasecmp(name, file) != 0) continue;
      for (uint32_t q = p; q < it.parts; ++q) {
        if (get_pi_ele(c.fp, &it, q) < 0) {
          printk("tplist_get_nth_pi_ele_in_item: fail to tplist_get_pi_ele");
          return -1;
        }
        *out = it.ele.start + time;
        if (*out < it.ele.end) break;
      }
      return 0;
    }
  }
  printk("tplist_get_mark_vpts: unexcepted error!!");
  return -1;
}

}  // namespace tpl
