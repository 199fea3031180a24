// The editor's journal: the file steps of one edit, written to the root of the card before the
// edit changes anything, with the count of steps done, and removed when the edit is through. The
// temporary names ("edtA", "edtB") lose the characters of their source's name, so the journal is
// what tells the next start whose parts they are. Layout (little-endian): magic, steps done (not
// in the check word), step count, the source name, each step as {kind, name, name, mark (64 bits),
// stream id, index id}, the check word of the bytes from the step count on. Journals of the first
// layout (steps without the last three words) are still read.
#include <cstring>
#include <memory>
#include <new>

#include "arch/le.h"
#include "crc32.h"
#include "edt_priv.h"
#include "ff.h"
#include "mw/isoedit.h"
#include "printk.h"

namespace mw::editor {

namespace {

constexpr uint32_t MAGIC1 = 0x314A4445, MAGIC = 0x324A4445;  // "EDJ1", "EDJ2"
constexpr uint32_t NAME_BYTES = 2 * FMT_NAME_UNITS;
constexpr uint32_t HEAD = 12 + NAME_BYTES, STEP1 = 4 + 2 * NAME_BYTES, STEP = STEP1 + 16;
constexpr uint32_t MAX_STEPS = 256;
static_assert(HEAD == 140 && STEP1 == 260 && STEP == 276, "journal layout");

const char* P(const char16_t* w) { return reinterpret_cast<const char*>(w); }

// "X:\EDIT.JNL" on the drive of `name`.
Name journal_name(char16_t letter) {
  Name n{};
  const char16_t tail[] = u":\\EDIT.JNL";
  n[0] = letter;
  std::copy(std::begin(tail), std::end(tail), n.begin() + 1);
  return n;
}

char16_t drive_of(const Plan& p) {
  if (p.source[0]) return p.source[0];
  return p.steps.empty() ? u'\0' : p.steps[0].a[0];
}

void put_name(uint8_t* q, const Name& n) {
  for (size_t i = 0; i < FMT_NAME_UNITS; ++i) put_le16(q + 2 * i, n[i]);
}
Name get_name(const uint8_t* q) {
  Name n{};
  for (size_t i = 0; i < FMT_NAME_UNITS; ++i) n[i] = static_cast<char16_t>(get_le16(q + 2 * i));
  n[FMT_NAME_UNITS - 1] = 0;
  return n;
}

std::vector<uint8_t> bytes_of(const Plan& p) {
  std::vector<uint8_t> b(HEAD + STEP * p.steps.size() + 4);
  put_le32(&b[0], MAGIC);
  put_le32(&b[8], static_cast<uint32_t>(p.steps.size()));
  put_name(&b[12], p.source);
  for (size_t k = 0; k < p.steps.size(); ++k) {
    uint8_t* q = &b[HEAD + STEP * k];
    put_le32(q, p.steps[k].kind);
    put_name(q + 4, p.steps[k].a);
    put_name(q + 4 + NAME_BYTES, p.steps[k].b);
    put_le32(q + STEP1, static_cast<uint32_t>(p.steps[k].mark));
    put_le32(q + STEP1 + 4, static_cast<uint32_t>(p.steps[k].mark >> 32));
    put_le32(q + STEP1 + 8, static_cast<uint32_t>(p.steps[k].stream_id));
    put_le32(q + STEP1 + 12, static_cast<uint32_t>(p.steps[k].index_id));
  }
  const size_t end = b.size() - 4;
  put_le32(&b[end], crc32(&b[8], end - 8));
  return b;
}

// The journal of drive `letter`: 1 read into `p` and `done`, 0 none, -1 torn (written only in
// part: the edit had not begun).
int read_journal(const Name& name, Plan& p, uint32_t& done) {
  FF_FILE* f = ff_fopen(P(name.data()), P(u"r"));
  if (!f) return 0;
  std::vector<uint8_t> b(HEAD + STEP * MAX_STEPS + 4);
  const uint32_t got = ff_fread(b.data(), 1, static_cast<uint32_t>(b.size()), f);
  ff_fclose(f);
  if (got < HEAD + 4 || (get_le32(&b[0]) != MAGIC && get_le32(&b[0]) != MAGIC1)) return -1;
  const uint32_t step = get_le32(&b[0]) == MAGIC ? STEP : STEP1;
  const uint32_t n = get_le32(&b[8]);
  if (n > MAX_STEPS || got != HEAD + step * n + 4 ||
      get_le32(&b[got - 4]) != crc32(&b[8], got - 12))
    return -1;
  done = get_le32(&b[4]);
  p.source = get_name(&b[12]);
  p.steps.clear();
  for (uint32_t k = 0; k < n; ++k) {
    const uint8_t* q = &b[HEAD + step * k];
    Plan::Step s{get_le32(q), get_name(q + 4), get_name(q + 4 + NAME_BYTES)};
    if (step == STEP) {
      s.mark = get_le32(q + STEP1) | uint64_t{get_le32(q + STEP1 + 4)} << 32;
      s.stream_id = static_cast<int32_t>(get_le32(q + STEP1 + 8));
      s.index_id = static_cast<int32_t>(get_le32(q + STEP1 + 12));
    }
    p.steps.push_back(s);
  }
  return 1;
}

bool write_at(const Name& name, const char16_t* mode, uint32_t at, const uint8_t* b, uint32_t n) {
  FF_FILE* f = ff_fopen(P(name.data()), P(mode));
  if (!f) return false;
  bool ok = ff_fseek(f, at, 0) == 0 && ff_fwrite(b, 1, n, f) == n;
  ok = ff_fsync(f) == 0 && ok;
  return ff_fclose(f) == 0 && ok;
}

bool empty_file(const char16_t* name) {
  FF_STAT st{};
  return ff_fstat(P(name), &st) == 0 && st.size == 0;
}

// One step. At a start the lists are read from the card afterwards: a touched name or a name
// the lists were to delete is only removed when it is an empty placeholder.
bool take(const char* who, const Plan::Step& s, bool at_start) {
  switch (s.kind) {
    case Plan::REMOVE: return !exists(s.a.data()) || ff_remove(P(s.a.data())) == 0;
    case Plan::MOVE:
      // Already moved when its file is gone from the old name.
      return !exists(s.a.data()) || move_file(who, s.a.data(), s.b.data());
    case Plan::CUT:
      // Cut already when the file is gone into its parts.
      return !exists(s.a.data()) || cut_file(s) == 0;
    case Plan::TOUCH:
    case Plan::DMF_DEL:
      if (at_start) return !empty_file(s.a.data()) || ff_remove(P(s.a.data())) == 0;
      if (s.kind == Plan::TOUCH) edtmgr_touch_dmf_entry(s.a.data());
      else dmf_del_file(s.a.data());
      return true;
    default: return false;
  }
}

// Whether a result of the format step is still on the card under its temporary name: the step
// went through even when the source's name is taken again (the first step moved a result to it,
// the power lost before its count).
bool temporaries_left(const Plan& p) {
  for (const Plan::Step& s : p.steps) {
    if (s.kind != Plan::MOVE) continue;
    const char16_t* n = s.a.data();
    size_t dot = 0, len = 0;
    for (; len < FMT_NAME_UNITS && n[len]; ++len)
      if (n[len] == u'.' && !dot) dot = len;
    if (dot >= 4 && (n[dot - 4] == u'e' || n[dot - 4] == u'E') &&
        (n[dot - 3] == u'd' || n[dot - 3] == u'D') && (n[dot - 2] == u't' || n[dot - 2] == u'T') &&
        exists(n))
      return true;
  }
  return false;
}

// Whether step k is a cut that failed with its file whole: the steps before it made a whole
// recording, and the edit ends there.
bool cut_refused(const Plan& p, size_t k) {
  return k < p.steps.size() && p.steps[k].kind == Plan::CUT && exists(p.steps[k].a.data());
}

// Takes the steps from `from` on, counting each in the journal; the index of a failing step, or
// the step count.
size_t take_from(const char* who, const Plan& p, const Name& jn, size_t from, bool at_start) {
  for (size_t k = from; k < p.steps.size(); ++k) {
    if (!take(who, p.steps[k], at_start)) return k;
    uint8_t w[4];
    put_le32(w, static_cast<uint32_t>(k + 1));
    write_at(jn, u"r+", 4, w, 4);
  }
  return p.steps.size();
}

// The journal of drive `letter` finished: 1 when an edit was, 0 when none was left, -1 when one
// could not be (the journal stays).
int32_t finish(char16_t letter) {
  const Name jn = journal_name(letter);
  std::unique_ptr<Plan> p(new (std::nothrow) Plan{});
  if (!p) return -1;
  uint32_t done = 0;
  const int r = read_journal(jn, *p, done);
  if (r == 0) return 0;
  if (r > 0 && p->source[0] && exists(p->source.data()) && done == 0 && !temporaries_left(*p)) {
    // The format step had not gone through; it put its source back (or keeps its own record).
    printk("edt_finish(): %s was not edited", Narrow(p->source.data()).s);
  } else if (r > 0) {
    printk("edt_finish(): finishing the edit of %s", Narrow(p->source.data()).s);
    if (const size_t stop = take_from("edt_finish", *p, jn, done, true); stop < p->steps.size()) {
      if (!cut_refused(*p, stop)) return -1;
      printk("edt_finish(): %s stays whole", Narrow(p->steps[stop].a.data()).s);
    }
    // The lists remove a deleted name later, in the background: a placeholder the cut kept from
    // them goes too.
    for (size_t k = 0; k < done && k < p->steps.size(); ++k)
      if (const Plan::Step& s = p->steps[k]; s.kind == Plan::TOUCH || s.kind == Plan::DMF_DEL)
        take("edt_finish", s, true);
  }
  return ff_remove(P(jn.data())) == 0 ? 1 : -1;
}

}  // namespace

bool journal_begin(const Plan& p) {
  const char16_t letter = drive_of(p);
  if (!letter || p.steps.size() > MAX_STEPS) return false;
  // An edit cut off before is finished first: its divide's own record, then its file steps.
  fmt_isoedit_finish_drive(letter);
  if (finish(letter) < 0) return false;
  const std::vector<uint8_t> b = bytes_of(p);
  return write_at(journal_name(letter), u"w", 0, b.data(), static_cast<uint32_t>(b.size()));
}

void journal_drop(const Plan& p) {
  if (const char16_t letter = drive_of(p)) ff_remove(P(journal_name(letter).data()));
}

bool journal_run(const char* who, const Plan& p) {
  const Name jn = journal_name(drive_of(p));
  const size_t stop = take_from(who, p, jn, 0, false);
  if (stop < p.steps.size()) {
    printk("%s(): a file step failed", who);
    if (cut_refused(p, stop)) {
      ff_remove(P(jn.data()));
      return false;
    }
    if (p.source[0]) return false;
    // Moved back, the last move first.
    for (size_t k = stop; k-- > 0;)
      if (const Plan::Step& s = p.steps[k]; s.kind == Plan::MOVE && exists(s.b.data()))
        move_file(who, s.b.data(), s.a.data());
  }
  ff_remove(P(jn.data()));
  return stop == p.steps.size();
}

}  // namespace mw::editor

int32_t edt_finish_drive(char16_t letter) { return mw::editor::finish(letter); }
