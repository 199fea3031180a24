// The text playlist file: the information line, play items and mark items read and written
// field by field through two 256-character caches, the element readers, range copies and the
// rebuild that every change goes through. A file comes from the card and may have been edited by
// hand or damaged: every length read is held against its record, its section and the file's size
// before anything is sought or copied, so a bad file reads as -1 and never steers a seek.
#include <cstring>

#include "dcf_priv.h"
#include "ffuc.h"
#include "printk.h"
#include "system.h"
#include "tplist_priv.h"

// Stores a playlist as 16-bit text in which each number is a run of hex digits closed by a bar.
// Positions are byte offsets while lengths count characters, hence the factors of 2 throughout.
// The information line gives the section offsets. An item reader or writer then fills in the
// item's position and counts, from which the element readers work out their seeks. A rebuild
// gathers copied ranges and new text in a second file, exchange puts it under the playlist's name,
// and settle tidies up after an interrupted swap. The caches hang off T.ctx, which must be set
// before they are used, and each use discards what the cache held.
tplist_record T;
FW_BSS(T);

namespace {

// Takes both letter cases, although uitohex writes lower case only. The -1 lets callers tell a
// stray character from the digit 0.
int hexval(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

// Writes fixed-width digits with leading zeros and no terminator, and returns how many. n is a
// width in bytes, with 0 standing for the full 8 digits: 0x1f with n = 2 gives 001f and returns 4.
int32_t uitohex(uint32_t value, char16_t* out, uint32_t n) {
  const uint32_t digits = n == 0 ? 8 : 2 * n;
  // The width test comes first because shifting a 32-bit value by 32 is undefined. With n = 1, the
  // value 0x100 leaves 1 after the shift by 8 and is refused before anything is written.
  if (digits < 8 && (value >> (4 * digits)) != 0) {
    printk("uitohex: the value is out of max length!");
    return -1;
  }
  for (uint32_t i = 0; i < digits; ++i) {
    const uint32_t d = (value >> (4 * (digits - 1 - i))) & 0xF;
    out[i] = static_cast<char16_t>(d < 10 ? u'0' + d : u'a' + d - 10);
  }
  return static_cast<int32_t>(digits);
}

namespace tpl {

// Without a closing bar before end it fails and leaves p and *v alone, so a field cut off by the
// end of the buffer is never taken as a shorter number. A null v skips the field.
bool field_reader::next(uint32_t* v) {
  const char16_t* q = p;
  while (q < end && *q != u'|') ++q;
  if (q >= end) return false;
  uint32_t x = 0;
  // Stops at the eighth digit so x cannot overflow, and at the first character that is not hex.
  // Thus 1g2 reads as 1 and an empty field as 0, so callers that need exact widths must check the
  // bars themselves.
  for (const char16_t* d = p; d < q && d - p < 8; ++d) {
    const int h = hexval(*d);
    if (h < 0) break;
    x = x << 4 | static_cast<uint32_t>(h);
  }
  if (v) *v = x;
  p = q + 1;
  return true;
}

// Hands back a pointer into the buffer, neither copied nor terminated, so it is good only until
// that buffer is filled again. An empty field succeeds with a length of 0.
bool field_reader::text(const char16_t** s, uint32_t* n) {
  const char16_t* q = p;
  while (q < end && *q != u'|') ++q;
  if (q >= end) return false;
  *s = p;
  *n = static_cast<uint32_t>(q - p);
  p = q + 1;
  return true;
}

// Room is checked before uitohex writes straight into buf. On failure n stays as it was, so a
// refused value leaves no partial field behind.
bool line_builder::hex(uint32_t v, uint32_t bytes) {
  if (n + 17 > CAP) return false;
  const int32_t k = uitohex(v, buf + n, bytes);
  if (k < 0) return false;
  n += static_cast<uint32_t>(k);
  buf[n++] = u'|';
  return true;
}

// The text must not hold a bar itself, since a reader would split it into two fields.
bool line_builder::text(const char16_t* s, uint32_t len) {
  if (n + len + 1 > CAP) return false;
  for (uint32_t i = 0; i < len; ++i) buf[n++] = s[i];
  buf[n++] = u'|';
  return true;
}

// Leaves the file positioned at its end, so callers must seek again before reading.
int64_t file_size(FF_FILE* f) {
  if (!f || ff_fseek(f, 0, FF_SEEK_END) < 0) return -1;
  return ff_ftell(f);
}

// Takes a byte position but a count in characters. A short read at the end of the file returns the
// whole characters it got, and a failed seek returns 0, so callers compare the result with what
// they need.
uint32_t read_at(FF_FILE* f, uint32_t pos, char16_t* buf, uint32_t chars) {
  if (!f || ff_fseek(f, pos, FF_SEEK_SET) < 0) return 0;
  return ff_fread(buf, 1, chars * 2, f) / 2;
}

// A partial write counts as failure, though the characters already written stay in the file.
bool write_at(FF_FILE* f, uint32_t pos, const char16_t* s, uint32_t chars) {
  if (!f || ff_fseek(f, pos, FF_SEEK_SET) < 0) return false;
  return ff_fwrite(s, 1, chars * 2, f) == chars * 2;
}

int32_t fs_errno() {
  uint32_t src = 0;
  int32_t code = 0;
  ff_get_error(&src, &code);
  return code;
}

// Gets the buffer on first use and keeps it in c for later calls. Callers must still test for
// null, as the pool can run out.
char16_t* cache_buf(tplist_cache_data& c, const char* who) {
  if (!c.buf) {
    c.buf = static_cast<char16_t*>(dcf_pool_get(CACHE_CH * 2));
    if (!c.buf) {
      printk("Fail to get mpl, size %x", CACHE_CH * 2);
      printk("%s: could not create tplist_cache_data", who);
      return nullptr;
    }
  }
  // The caller is about to overwrite the buffer, so the marks describing its old contents are
  // dropped here.
  c.pos = c.len = c.read = c.held = 0;
  return c.buf;
}

// Overwrites everything after the title in place. This works because the widths are fixed: 86
// characters of fields and bars plus CR LF make 88, or 176 bytes, whatever the values, so the
// sections behind never move.
int32_t write_plist_info(FF_FILE* f, const tplist_plist_info& in) {
  if (!f) {
    printk("tplist_write_plist_info: No any List file opened");
    return -1;
  }
  line_builder b;
  b.hex(in.pi_pos, 0);
  b.hex(in.mark_start, 0);
  b.hex(in.file_count, 2);
  b.hex(in.mark_pos, 0);
  b.hex(in.end_pos, 0);
  b.hex(in.mark_count, 2);
  b.hex(in.width, 0);
  b.hex(in.height, 0);
  uint8_t rate[8];
  std::memcpy(rate, &in.rate, 8);
  // uitohex is called directly because hex would put a bar after each byte. The eight bytes must
  // form one field of 16 digits, which get_plist_info reads back as text.
  for (uint32_t i = 0; i < 8; ++i) uitohex(rate[i], b.buf + b.n + 2 * i, 1);
  b.n += 16;
  b.buf[b.n++] = u'|';
  b.hex(in.struct16, 2);
  b.buf[b.n++] = u'\r';
  b.buf[b.n++] = u'\n';
  // Skips the title and its bar. A title_len of 6, which counts the leading #, puts the first
  // field at byte 14.
  if (ff_fseek(f, 2u * (in.title_len + 1u), FF_SEEK_SET) < 0) {
    printk("tplist_write_plist_info: fseek fail (%d)", fs_errno());
    return -1;
  }
  if (ff_fwrite(b.buf, 1, b.n * 2, f) != b.n * 2) return -1;
  if (ff_fsync(f) < 0) {
    printk("tplist_write_plist_info: ff_fsync fail (%d)", fs_errno());
    return -1;
  }
  return 0;
}

// Fills a local copy and assigns *out only after every check has passed, so on -1 the caller's
// data is unchanged.
int32_t get_plist_info(FF_FILE* f, tplist_plist_info* out) {
  char16_t* buf = cache_buf(T.ctx->pi_cache, "tplist_get_plist_info");
  if (!buf) return -1;
  const int64_t size = file_size(f);
  // The whole information line has to fit in this one read. A bar beyond the cache makes the field
  // reader fail.
  const uint32_t got = size < 0 ? 0 : read_at(f, 0, buf, CACHE_CH);
  if (got < 20) {
    printk("tplist_get_plist_info: Could not read file");
    return -1;
  }
  field_reader r{buf, buf + got};
  const char16_t* title = nullptr;
  uint32_t tl = 0;
  // The limit is TPLIST_TITLE + 1 because the length includes the leading #.
  if (!r.text(&title, &tl) || tl == 0 || title[0] != u'#' || tl > TPLIST_TITLE + 1) {
    printk("tplist_get_plist_info: invalid playlist file...");
    return -1;
  }
  tplist_plist_info in{};
  in.title_len = static_cast<uint16_t>(tl);
  uint32_t v[10] = {};
  for (int i = 0; i < 10; ++i) {
    if (i == 8) {
      // The frame rate: two digits per byte, least significant byte first.
      const char16_t* s = nullptr;
      uint32_t n = 0;
      if (!r.text(&s, &n)) {
        printk("tplist_get_plist_info: Could not open playlist file...(%d)", i + 4);
        return -1;
      }
      uint8_t bytes[8] = {};
      // Stops at the first pair that is not hex, leaving the remaining bytes 0. A short or broken
      // rate is therefore accepted, unlike a missing field.
      for (uint32_t k = 0; k < 8 && 2 * k + 1 < n; ++k) {
        const int hi = hexval(s[2 * k]), lo = hexval(s[2 * k + 1]);
        if (hi < 0 || lo < 0) break;
        bytes[k] = static_cast<uint8_t>(hi << 4 | lo);
      }
      std::memcpy(&in.rate, bytes, 8);
      continue;
    }
    if (!r.next(&v[i])) {
      printk("tplist_get_plist_info: Could not open playlist file...(%d)", i + 4);
      return -1;
    }
  }
  in.pi_pos = v[0];
  in.mark_start = v[1];
  in.file_count = static_cast<uint16_t>(v[2]);
  in.mark_pos = v[3];
  in.end_pos = v[4];
  in.mark_count = static_cast<uint16_t>(v[5]);
  in.width = v[6];
  in.height = v[7];
  in.struct16 = static_cast<uint16_t>(v[9]);
  // The sections must lie in order after the line and inside the file; a count too large for
  // its field is a damaged file.
  const auto line_end = static_cast<uint32_t>(2 * (r.p - buf) + 4);
  // An empty playlist has no sections, so its other offsets are not checked.
  const bool empty = in.file_count == 0 && in.pi_pos == 0;
  // Counts are tested in v, before narrowing: 0x10000 would become 0 in file_count and could pass
  // for an empty list. Offsets must be even because a character takes two bytes.
  const bool sane =
      v[2] <= 0xFFFF && v[5] <= 0xFFFF && v[9] <= 0xFFFF &&
      (empty || (in.file_count > 0 && in.pi_pos >= line_end && in.pi_pos < in.mark_start &&
                 in.mark_start == in.mark_pos && in.mark_pos < in.end_pos &&
                 in.end_pos <= static_cast<uint64_t>(size) && (in.pi_pos & 1) == 0 &&
                 (in.mark_start & 1) == 0));
  if (!sane) {
    printk("tplist_get_plist_info: invalid playlist file...");
    return -1;
  }
  *out = in;
  return 0;
}

namespace {

// The closing length of a record of L characters at `pos`, and its CR LF: true when they hold L.
bool closing_holds(FF_FILE* f, uint32_t pos, uint32_t len) {
  char16_t tail[10] = {};
  // Reads the last 8 characters of the record and the 2 after it. Callers check len against the
  // record's fields first, which keeps this offset inside the record. A file ending before the CR
  // LF fails here.
  if (read_at(f, pos + 2 * len - 16, tail, 10) != 10) return false;
  uint32_t v = 0;
  for (int i = 0; i < 8; ++i) {
    const int h = hexval(tail[i]);
    if (h < 0) return false;
    v = v << 4 | static_cast<uint32_t>(h);
  }
  return v == len && tail[8] == u'\r' && tail[9] == u'\n';
}

}  // namespace

int32_t get_pi_item(FF_FILE* f, tplist_pi_item* it, char16_t* out_path, uint32_t bound) {
  // Returns 0 without touching the item, so success alone does not mean an item was read; the
  // caller has to look at pos.
  if (it->pos == 0) {
    printk("tplist_get_pi_item: this is a new play list,no PI exists");
    return 0;
  }
  const int32_t drive = mw_get_root_drive();
  // The drive number becomes a letter, 0 for A up to 25 for Z. The file stores paths without a
  // drive, so one is put back in front.
  if (drive < 0 || drive >= 26) {
    printk("tplist_get_pi_item: fail to get drive name");
    return -1;
  }
  char16_t* buf = cache_buf(T.ctx->pi_cache, "tplist_get_pi_item");
  if (!buf) return -1;
  // Cleared ahead of the checks below, so a record they reject does not leave the previous element
  // behind.
  it->ele = {};
  if (it->pos >= bound || (it->pos & 1)) return -1;
  // Limits the read to the section, so fields of whatever follows cannot be taken for this
  // record's.
  const uint32_t room = (bound - it->pos) / 2;
  const uint32_t got = read_at(f, it->pos, buf, room < CACHE_CH ? room : CACHE_CH);
  if (got == 0) {
    printk("tplist_get_pi_item: fail to read PI info");
    return -1;
  }
  field_reader r{buf, buf + got};
  uint32_t len = 0, type = 0, parts = 0, size = 0, start = 0, end = 0, plen = 0;
  const char16_t* path = nullptr;
  if (!r.next(&len) || !r.next(&type) || !r.text(&path, &plen) || !r.next(&parts) ||
      !r.next(&size) || !r.next(&start) || !r.next(&end))
    return -1;
  // The record's length must be what its fields take, and it must close inside its section.
  if (plen == 0 || plen > TPLIST_PATH_FIELD || parts == 0 || parts > 99 ||
      len != PI_FIXED + plen + PI_ELE * parts || it->pos + 2 * len + 4 > bound ||
      !closing_holds(f, it->pos, len))
    return -1;
  it->len = len;
  it->type = static_cast<uint8_t>(type);
  it->parts = static_cast<uint16_t>(parts);
  it->path_len = static_cast<uint16_t>(plen);
  // Length, type and their two bars take 8 + 1 + 2 + 1 = 12 characters, so the path starts 24
  // bytes in.
  it->path_pos = it->pos + 24;
  it->ele = {it->pos + 2 * (18 + plen), size, start, end};
  it->ele_index = 0;
  // out_path needs room for plen + 4 characters: drive, colon, backslash and the closing zero.
  if (out_path) {
    out_path[0] = static_cast<char16_t>(u'A' + drive);
    out_path[1] = u':';
    out_path[2] = u'\\';
    for (uint32_t i = 0; i < plen; ++i) out_path[3 + i] = path[i];
    out_path[3 + plen] = 0;
  }
  return 0;
}

int32_t get_mark_item(FF_FILE* f, tplist_mark_item* mk, uint32_t bound) {
  if (mk->pos == 0) {
    printk("tplist_get_mark_item: This is a new playlist,no Mark exists");
    return 0;
  }
  char16_t* buf = cache_buf(T.ctx->mk_cache, "tplist_get_mark_item");
  if (!buf) return -1;
  mk->ele = {};
  if (mk->pos >= bound || (mk->pos & 1)) return -1;
  const uint32_t room = (bound - mk->pos) / 2;
  // 32 characters are enough for the 14 of the header and the 17 of the first mark.
  const uint32_t got = read_at(f, mk->pos, buf, room < 32 ? room : 32);
  if (got == 0) {
    printk("tplist_get_mark_item: fail to read mark info");
    return -1;
  }
  field_reader r{buf, buf + got};
  uint32_t len = 0, count = 0;
  if (!r.next(&len) || !r.next(&count)) return -1;
  if (count > 0xFFFF || len != MK_FIXED + MK_ELE * count || mk->pos + 2 * len + 4 > bound ||
      !closing_holds(f, mk->pos, len))
    return -1;
  mk->len = len;
  mk->count = static_cast<uint16_t>(count);
  // A record with no marks is valid and leaves ele cleared.
  if (count) {
    uint32_t part = 0, time = 0, flag = 0;
    if (!r.next(&part) || !r.next(&time) || !r.next(&flag)) return -1;
    mk->ele = {mk->pos + 28, time, static_cast<uint16_t>(part), 0, static_cast<uint8_t>(flag)};
  }
  return 0;
}

// Seeks straight to element k, so parts and path_len must already be set by get_pi_item or
// write_pi_item. It reads into a local array, leaving the cache as it is, and changes the item
// only on success.
int32_t get_pi_ele(FF_FILE* f, tplist_pi_item* it, uint32_t k) {
  if (k >= it->parts) {
    printk("get_pi_ele: reach Item end, step=%d", k);
    return -1;
  }
  // Elements are 27 characters each. With a 10-character path, element 2 lies at 2 * 28 + 54 * 2 =
  // 164 bytes from the record's start.
  const uint32_t pos = it->pos + 2 * (18 + it->path_len) + 54 * k;
  char16_t e[27];
  if (ff_fseek(f, pos, FF_SEEK_SET) < 0) {
    printk("get_pi_ele: fseek fail (1)");
    return -1;
  }
  if (ff_fread(e, 1, 54, f) != 54) {
    printk("get_pi_ele: fail to read pi ele info");
    return -1;
  }
  field_reader r{e, e + 27};
  uint32_t size = 0, start = 0, end = 0;
  // next accepts any width, so the bars are also checked at their fixed places; otherwise shifted
  // fields could still read as numbers.
  if (!r.next(&size) || !r.next(&start) || !r.next(&end) || e[8] != u'|' || e[17] != u'|') {
    printk("get_pi_ele: reach Item end, step=%d", k);
    return -1;
  }
  it->ele = {pos, size, start, end};
  it->ele_index = static_cast<uint16_t>(k);
  return 0;
}

// Works like get_pi_ele, but with 17-character marks after a 28-byte header: mark 2 is at pos + 28
// + 68. mk->count must come from a successful get_mark_item or write_mark_item.
int32_t get_mark_ele(FF_FILE* f, tplist_mark_item* mk, uint32_t k) {
  if (k >= mk->count) {
    printk("get_mark_ele: reach Item end, step=%d", k);
    return -1;
  }
  const uint32_t pos = mk->pos + 28 + 34 * k;
  char16_t e[17];
  if (ff_fseek(f, pos, FF_SEEK_SET) < 0) {
    printk("get_mark_ele: fseek fail (1)");
    return -1;
  }
  if (ff_fread(e, 1, 34, f) != 34) {
    printk("get_mark_ele: fail to read mark info");
    return -1;
  }
  field_reader r{e, e + 17};
  uint32_t part = 0, time = 0, flag = 0;
  if (!r.next(&part) || !r.next(&time) || !r.next(&flag) || e[4] != u'|' || e[13] != u'|') {
    printk("get_mark_ele: reach Item end, step=%d", k);
    return -1;
  }
  mk->ele = {pos, time, static_cast<uint16_t>(part), static_cast<uint16_t>(k),
             static_cast<uint8_t>(flag)};
  return 0;
}

int32_t write_pi_item(FF_FILE* f, tplist_pi_item* it, const char16_t* file, uint32_t parts_wanted,
                      uint32_t first_size) {
  if (!f) {
    printk("tplist_write_pi_item: No any List file opened");
    return -1;
  }
  const uint32_t plen = static_cast<uint32_t>(wstrlen(file));
  // file must be a full path: its first three characters, the drive and backslash, are not stored.
  if (plen <= 3 || plen - 3 > TPLIST_PATH_FIELD) return -1;
  // The sizes of the split files first: a part whose file cannot be read ends the item there.
  uint32_t sizes[100] = {first_size};
  uint32_t parts = 1;
  for (uint32_t n = 2; n <= parts_wanted && n < 100; ++n) {
    char16_t split[DCF_PATH] = {};
    FF_STAT st{};
    if (dmf_get_split_file(DMF_VR_VIDEO, file, split, n - 1, 0) < 0 ||
        ff_fstat(reinterpret_cast<const char*>(split), &st) < 0) {
      printk("tplist_write_pi_item: fseek fail(%d) error=%d", n, fs_errno());
      break;
    }
    sizes[parts++] = static_cast<uint32_t>(st.size);
  }
  line_builder b;
  // Holds the place of the length, which is unknown until all parts are written. While it reads 0,
  // get_pi_item rejects the record.
  for (int i = 0; i < 8; ++i) b.buf[b.n++] = u'0';
  b.buf[b.n++] = u'|';
  b.hex(it->type, 1);
  b.text(file + 3, plen - 3);
  b.hex(parts, 2);
  it->ele.pos = it->pos + 2 * b.n;
  b.hex(first_size, 0);
  b.hex(it->ele.start, 0);
  b.hex(it->ele.end, 0);
  if (ff_fseek(f, it->pos, FF_SEEK_SET) < 0) {
    printk("tplist_write_pi_item: fseek fail (%d)", fs_errno());
    return -1;
  }
  uint32_t written = 0;
  uint32_t run = 0;
  for (uint32_t n = 2; n <= parts; ++n) {
    run = n == 2 ? run + it->ele.end : run - 1;
    if (line_builder::CAP - b.n < 28) {
      if (ff_fwrite(b.buf, 1, b.n * 2, f) != b.n * 2) return -1;
      // Counts characters already sent to the file, since b.n restarts at 0 and the length must
      // cover the whole record.
      written += b.n;
      b.n = 0;
    }
    b.hex(sizes[n - 1], 0);
    b.hex(run, 0);
    b.hex(run - 1, 0);
  }
  // The length includes its own closing copy of 8 digits but not the CR LF, which is why readers
  // step by 2 * len + 4 bytes.
  const uint32_t len = written + b.n + 8;
  uitohex(len, b.buf + b.n, 0);
  b.n += 8;
  b.buf[b.n++] = u'\r';
  b.buf[b.n++] = u'\n';
  if (ff_fwrite(b.buf, 1, b.n * 2, f) != b.n * 2) return -1;
  char16_t head[8];
  uitohex(len, head, 0);
  // Fills in the leading length only after the body is written. The two copies then agree, as
  // closing_holds requires.
  if (!write_at(f, it->pos, head, 8)) {
    printk("tplist_write_pi_item: fseek fail (%d)", fs_errno());
    return -1;
  }
  if (ff_fsync(f) < 0) {
    printk("tplist_write_pi_item: ff_fsync fail (%d)", fs_errno());
    return -1;
  }
  it->len = len;
  it->parts = static_cast<uint16_t>(parts);
  it->path_len = static_cast<uint16_t>(plen - 3);
  it->path_pos = it->pos + 24;
  it->ele.size = first_size;
  it->ele_index = 0;
  return 0;
}

// Writes a record of at most one mark: any count above 1 is stored as 1, and mk->count is changed
// to match.
int32_t write_mark_item(FF_FILE* f, tplist_mark_item* mk) {
  if (!f) {
    printk("tplist_write_mark_item: No any List file opened");
    return -1;
  }
  line_builder b;
  for (int i = 0; i < 8; ++i) b.buf[b.n++] = u'0';
  b.buf[b.n++] = u'|';
  b.hex(mk->count ? 1 : 0, 2);
  if (mk->count) {
    b.hex(mk->ele.part, 2);
    b.hex(mk->ele.time, 0);
    b.hex(mk->ele.flag, 1);
  }
  const uint32_t len = b.n + 8;
  uitohex(len, b.buf + b.n, 0);
  b.n += 8;
  // The whole record is still in the buffer, so the length replaces the zeros there and needs no
  // second write. It is 22 characters with no mark and 39 with one.
  uitohex(len, b.buf, 0);
  b.buf[b.n++] = u'\r';
  b.buf[b.n++] = u'\n';
  if (ff_fseek(f, mk->pos, FF_SEEK_SET) < 0) {
    printk("tplist_write_mark_item: fseek fail (%d)", fs_errno());
    return -1;
  }
  if (ff_fwrite(b.buf, 1, b.n * 2, f) != b.n * 2) return -1;
  if (ff_fsync(f) < 0) {
    printk("tplist_write_mark_item: ff_fsync fail (%d)", fs_errno());
    return -1;
  }
  mk->len = len;
  mk->count = mk->count ? 1 : 0;
  mk->ele.pos = mk->pos + 28;
  return 0;
}

// src and dst must be separate handles, because each is sought once and the loop relies on their
// own positions advancing. The mark cache serves as the copy buffer, so text that get_mark_item
// left there is lost.
int32_t copy_section(FF_FILE* src, uint32_t from, FF_FILE* dst, uint32_t to, uint32_t bytes) {
  char16_t* buf = cache_buf(T.ctx->mk_cache, "tplist_copy_mark_section");
  if (!buf) return -1;
  if (ff_fseek(src, from, FF_SEEK_SET) < 0 || ff_fseek(dst, to, FF_SEEK_SET) < 0) return -1;
  auto* raw = reinterpret_cast<uint8_t*>(buf);
  while (bytes) {
    // Goes one cache-full at a time: with 512 bytes of cache, 1200 bytes are copied as 512, 512
    // and 176.
    const uint32_t n = bytes < CACHE_CH * 2 ? bytes : CACHE_CH * 2;
    if (ff_fread(raw, 1, n, src) != n) {
      printk("tplist_copy_mark_section: could not read to length from src");
      return -1;
    }
    if (ff_fwrite(raw, 1, n, dst) != n) return -1;
    bytes -= n;
  }
  return 0;
}

// Adds up the marks in the records ahead of mk->index. If the records hold 2, 0 and 3 marks, index
// 2 gives 2 and index 3 gives 5. Any -1 leaves mk->before as it was.
int32_t count_marks_before(FF_FILE* f, const tplist_plist_info& in, tplist_mark_item* mk) {
  if (in.file_count == 0) {
    *mk = {};
    return 0;
  }
  uint32_t pos = in.mark_start, sum = 0;
  for (uint32_t i = 0; i < mk->index; ++i) {
    char16_t h[14];
    // Keeps the 14-character header inside the mark section, so an index past the last record
    // fails instead of reading on.
    if (pos + 28 > in.end_pos || read_at(f, pos, h, 14) != 14) return -1;
    field_reader r{h, h + 14};
    uint32_t len = 0, count = 0;
    if (!r.next(&len) || !r.next(&count) || len != MK_FIXED + MK_ELE * count) return -1;
    sum += count;
    // Steps over the record and its CR LF: 2 marks make 56 characters, hence 116 bytes.
    pos += 2 * len + 4;
  }
  mk->before = sum;
  return 0;
}

// ---- rebuilding ----

bool rebuild::open(const char16_t* base, const char16_t* suffix) {
  path[0] = 0;
  // path is still empty when the name is too long, so abandon has nothing to remove.
  if (wstrlen(base) + wstrlen(suffix) + 1 > sizeof path / 2) return false;
  wstrcpy(path, base);
  wstrcat(path, suffix);
  // The w+ mode empties any file left under this name.
  out = ff_fopen(reinterpret_cast<const char*>(path), reinterpret_cast<const char*>(u"w+"));
  at = 0;
  ok = out != nullptr;
  return ok;
}

// Once a step has failed, ok stays false and later copies and puts do nothing, so callers can
// leave the check to exchange. at advances regardless and stays the offset the next range would
// have.
void rebuild::copy(FF_FILE* src, uint32_t from, uint32_t bytes) {
  if (ok && bytes) ok = copy_section(src, from, out, at, bytes) == 0;
  at += bytes;
}

void rebuild::put(const char16_t* s, uint32_t chars) {
  if (ok && chars) ok = write_at(out, at, s, chars);
  at += 2 * chars;
}

// Closes before removing, and clears both members so that a second call, such as the destructor's,
// does nothing.
void rebuild::abandon() {
  if (out) ff_fclose(out);
  out = nullptr;
  if (path[0]) ff_remove(reinterpret_cast<const char*>(path));
  path[0] = 0;
}

rebuild::~rebuild() { abandon(); }

// The new file takes the old one's place: it reaches the card whole before the old one goes, so
// a cut leaves the old file, or the new one under its temporary name beside no old file (which
// `settle` gives the playlist's name).
int32_t rebuild::exchange(const char16_t* target, FF_FILE** reopened) {
  if (!ok || !out) return -1;
  if (ff_fsync(out) < 0) return -1;
  ff_fclose(out);
  out = nullptr;
  if (*reopened) {
    ff_fclose(*reopened);
    *reopened = nullptr;
  }
  const char* t = reinterpret_cast<const char*>(target);
  if (ff_remove(t) < 0) {
    *reopened = ff_fopen(t, reinterpret_cast<const char*>(u"r+"));
    return -1;
  }
  if (ff_rename(reinterpret_cast<const char*>(path), t) < 0) return -1;
  // No file has the temporary name any more, so abandon must not look for it.
  path[0] = 0;
  *reopened = ff_fopen(t, reinterpret_cast<const char*>(u"r+"));
  return *reopened ? 0 : -1;
}

// The temporary names a whole new playlist is built under, and the section files of the check.
const char16_t* const WHOLE[] = {u"_PI", u"_t", u"_sm", u"_rm", u"_rf", u"_ff", u"_fb", u"_"};

// Must not run while a rebuild is under way, because it renames or removes the files rebuilds
// write to.
void settle(const char16_t* path) {
  char16_t tmp[TPLIST_PATH + 8];
  FF_STAT st{};
  const bool there = ff_fstat(reinterpret_cast<const char*>(path), &st) >= 0;
  bool named = there;
  // The order of WHOLE decides which file wins: if the playlist is missing, the first one renamed
  // takes its name and those after it are removed. If the playlist exists, every leftover found
  // here goes.
  for (const char16_t* sfx : WHOLE) {
    if (wstrlen(path) + wstrlen(sfx) + 1 > TPLIST_PATH + 8) continue;
    wstrcpy(tmp, path);
    wstrcat(tmp, sfx);
    if (ff_fstat(reinterpret_cast<const char*>(tmp), &st) < 0) continue;
    if (!named && ff_rename(reinterpret_cast<const char*>(tmp), reinterpret_cast<const char*>(path)) >= 0)
      named = true;
    else
      ff_remove(reinterpret_cast<const char*>(tmp));
  }
  // This suffix is not in WHOLE, so a file under it is only ever removed and never becomes the
  // playlist.
  wstrcpy(tmp, path);
  wstrcat(tmp, u"_MK");
  if (ff_fstat(reinterpret_cast<const char*>(tmp), &st) >= 0) ff_remove(reinterpret_cast<const char*>(tmp));
}

}  // namespace tpl
