// The media-file wrappers: one per DMF word the applications use. Each finds the implementation
// serving the class on the current root drive, refuses while no root drive is known, and then,
// by what the class map says of the class, sends the word with the DCF block (which leads with
// the class), with the second implementation's block, or answers without storage (names come
// back as the dummy path). AMP_config_dmf fills the class map and makes the roots.
#include "mw/dmf.h"
#include "mw/mw.h"
#include "printk.h"
#include "vireo/amp.h"
#include "wstr.h"

namespace {

// The word takes a block without a class in it, so its one user below builds that block by hand.
constexpr uint32_t DMF_SET_DATE_SORT = 0xBC000040;
constexpr const char* DUMMY_LINE = "AMP_dmf_get_first_dir: return DUMMY path";

// Command arguments and block entries are plain integers of pointer width, so addresses travel as
// numbers. A null pointer becomes 0.
uintptr_t P(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Packs the words, in order, into an array on this frame and sends its address, so the block is
// gone once the call returns. For example, with(cmd, id, vr, P(out), size) sends a block of three
// entries, each widened to pointer width whatever its own type.
template <typename... W>
int32_t with(uint32_t cmd, int32_t id, W... w) {
  const uintptr_t block[] = {static_cast<uintptr_t>(w)...};
  return AMP_dmf_cmd(cmd, static_cast<uintptr_t>(id), P(block));
}
// Here the third argument is the number itself, not the address of a block. Which of the two forms
// a word takes depends on the implementation, so the two helpers are not interchangeable.
int32_t value(uint32_t cmd, int32_t id, uintptr_t v) {
  return AMP_dmf_cmd(cmd, static_cast<uintptr_t>(id), v);
}

// Answers 0, the same as a success, so a caller has to compare the name to notice that there is no
// storage. A null output is skipped. No size reaches this point, so the buffer must have room for
// the whole dummy path.
int32_t dummy(char16_t* out) {
  if (out) wstrcpy(out, DMF_DUMMY_PATH);
  return 0;
}

// The shared pattern: the serving id looked up for `look` (passed on as it is, also when
// negative), the root drive checked, then `by_entry`(map entry, id) for the entries 0 to 3 of
// class `decide`; any other entry prints `bad` (when there is one) and answers -1.
template <typename F>
int32_t shared(uint32_t look, uint32_t decide, const char* bad, F&& by_entry) {
  // The look-up runs before the drive check, and its result is not tested here. A negative id
  // still reaches the handler and goes out with the command.
  const int32_t id = AMP_dmf_cmd(DMF_FIND, P(u"X:"), look);
  // -1 means that no root drive is known. The refusal is silent, unlike the one for a bad map
  // entry below.
  if (AMP_system_cmd(0xB0000084, 0, 0) == -1) return -1;
  const int32_t entry = dmf_vrtype_map(decide);
  // The handlers rely on this range: once they have ruled out the two DCF entries and DMF_ID_NONE,
  // they take what is left to be the second implementation. A new entry inside the range would
  // fall into that branch unnoticed.
  if (entry >= DMF_ID_DCF && entry <= DMF_ID_NONE) return by_entry(entry, id);
  // The format receives `look`, the class the caller asked for, even when the map entry of another
  // class was the bad one. It must therefore hold exactly one unsigned conversion.
  if (bad) printk(bad, look);
  return -1;
}
// The usual case, in which the class looked up is also the class whose map entry decides. The two
// overloads are told apart by their number of arguments.
template <typename F>
int32_t shared(uint32_t vr, const char* bad, F&& by_entry) {
  return shared(vr, vr, bad, by_entry);
}

// Both entries get the same block with the class in front, so DMF_ID_FREE never takes the second
// implementation's path in the handlers that test with this.
bool dcf(int32_t entry) { return entry == DMF_ID_DCF || entry == DMF_ID_FREE; }

// What the second implementation and no storage answer for a name-returning member.
enum class alt {
  pair,        // {out, size}
  triple,      // {out, size, 0}
  dummy,       // the dummy path, nothing sent
  dummy_line,  // the same after the folder members' line
};

int32_t name_member(uint32_t cmd, uint32_t vr, char16_t* out, uint32_t size, const char* bad,
                    alt second, alt none = alt::dummy) {
  // The two alternatives are chosen separately because a member may send to the second
  // implementation and still have to answer by itself without storage. `none` defaults to the
  // silent dummy path.
  return shared(vr, bad, [&](int32_t e, int32_t id) {
    if (dcf(e)) return with(cmd, id, vr, P(out), size);
    // Past the DCF test the entry can only be the second implementation or no storage, so one
    // comparison settles which alternative applies.
    const alt a = e == DMF_ID_SECOND ? second : none;
    switch (a) {
      case alt::pair: return with(cmd, id, P(out), size);
      // The extra 0 is a real third entry. AMP_dmf_get_chapter_file sends the same next-file word
      // with 1 in that place.
      case alt::triple: return with(cmd, id, P(out), size, 0);
      case alt::dummy_line: printk("%s", DUMMY_LINE); return dummy(out);
      case alt::dummy: break;
    }
    return dummy(out);
  });
}

// The second implementation's answer to a member that takes words only.
struct reply {
  bool send;  // send with the second block, else answer `rc`
  int32_t rc;
};
// ZERO reports success although nothing was sent, while FAIL tells the caller that the operation
// is not available. The `rc` of SEND is never read.
constexpr reply SEND{true, 0}, ZERO{false, 0}, FAIL{false, -1};

// Members whose DCF block is the class and the words given; the second implementation gets
// `second_block` (or the answer), no storage answers `none`.
template <typename... W>
int32_t words_member(uint32_t cmd, uint32_t vr, const char* bad, reply second, int32_t none,
                     const uintptr_t* second_block, W... w) {
  return shared(vr, bad, [&](int32_t e, int32_t id) {
    if (dcf(e)) return with(cmd, id, vr, w...);
    // No storage is settled before `second` is looked at, so SEND or FAIL has no effect on this
    // case.
    if (e == DMF_ID_NONE) return none;
    // With a null `second_block` the second implementation receives 0 in place of a block address,
    // and the words in `w` do not reach it.
    return second.send ? AMP_dmf_cmd(cmd, static_cast<uintptr_t>(id), P(second_block)) : second.rc;
  });
}

// Members whose DCF block carries the class as the value; the second implementation gets
// `second_value` (or the answer).
int32_t value_member(uint32_t cmd, uint32_t vr, const char* bad, reply second,
                     uintptr_t second_value) {
  // Without storage the answer is a fixed 0, which a caller cannot tell from a count or an id that
  // really is 0.
  return shared(vr, bad, [&](int32_t e, int32_t id) {
    if (dcf(e)) return value(cmd, id, vr);
    if (e == DMF_ID_NONE) return 0;
    return second.send ? value(cmd, id, second_value) : second.rc;
  });
}

// Members of the second implementation only: no look-up and no drive check.
int32_t second_only(uint32_t cmd, uint32_t vr, uintptr_t v, const char* bad) {
  // The map alone decides here. As nothing was looked up, the command goes out with id 0.
  const int32_t e = dmf_vrtype_map(vr);
  if (e == DMF_ID_SECOND) return value(cmd, 0, v);
  // A class served by something else is refused without a message. The print below is kept for
  // entries outside the map's range.
  if (e >= DMF_ID_DCF && e <= DMF_ID_NONE) return -1;
  printk(bad, vr);
  return -1;
}

// Some callers pack two values into one word: the class in the low half and a word for the second
// implementation in the high half. For example, 0x00030001 gives class 1 and word 3. The class
// must be cut out before any look-up.
uint32_t lo16(uint32_t w) { return w & 0xFFFF; }
uint32_t hi16(uint32_t w) { return w >> 16; }

}  // namespace

// ---- configuration ----

int32_t AMP_config_dmf(int32_t id, uint32_t vrtype, const void* naming) {
  if (id < DMF_ID_DCF || id > DMF_ID_NONE) {
    printk("AMP_config_dmf: invalid stype (0x%x)", static_cast<uint32_t>(id));
    return -1;
  }
  // The map is filled first, and a refusal here leaves without making any root.
  if (dmf_config_map(vrtype, id) < 0) return -1;
  // A class without storage needs only its map entry, from which the wrappers then give their own
  // answers.
  if (id == DMF_ID_NONE) return 0;
  // The same class gets a root on each of these five letters. The results are not looked at, so a
  // refusal on one letter does not keep the next from being tried.
  for (char16_t letter : {u'A', u'C', u'D', u'L', u'I'}) {
    // `naming` is passed on untested, null included, and must point to a DCF_ROOT_CFG when it is
    // not null. The request lives for one turn of the loop.
    const DMF_ROOT_REQ req{letter, vrtype, id, static_cast<const DCF_ROOT_CFG*>(naming)};
    AMP_dmf_cmd(DMF_CREATE_ROOT, P(&req), 0);
  }
  const int32_t n = AMP_system_cmd(0xB0000084, 0, 0);
  // The bounds keep the letter within A to Z and also drop the -1 that stands for no root drive.
  // In that case the configuration still succeeds, without a rescan.
  if (n >= 0 && n < 26) {
    // The drive number counts from A, so n = 2 gives "C:".
    const char16_t drive[] = {static_cast<char16_t>(u'A' + n), u':', 0};
    dmf_rescan_drive(drive);
  }
  return 0;
}

int32_t AMP_dmf_set_date_sort_mode(uint32_t mode, uint16_t drive) {
  // This does not go through shared(): there is no root drive check, and a failed look-up gets a
  // second try on the drive the caller names.
  int32_t id = AMP_dmf_cmd(DMF_FIND, P(u"X:"), DMF_VR_ALL);
  if (id < 0) {
    // `drive` is the letter's character code, not a number, so u'D' gives "D:". Zero stands for A.
    const char16_t own[] = {drive ? static_cast<char16_t>(drive) : u'A', u':', 0};
    id = AMP_dmf_cmd(DMF_FIND, P(own), DMF_VR_ALL);
    if (id < 0) {
      printk("Invalid ID");
      return -1;
    }
  }
  const int32_t e = dmf_vrtype_map(DMF_VR_ALL);
  if (dcf(e)) {
    // The block starts with the mode and carries no class. `drive` goes in as the caller gave it,
    // so a 0 stays 0 even when the look-up used A.
    const uintptr_t block[] = {mode, drive};
    return AMP_dmf_cmd(DMF_SET_DATE_SORT, static_cast<uintptr_t>(id), P(block));
  }
  // These are valid entries that have no date sorting here, so they fail without the message.
  if (e == DMF_ID_SECOND || e == DMF_ID_NONE) return -1;
  printk("AMP_dmf_set_date_sort_mode: invalid ROOT");
  return -1;
}

// ---- browsing by file ----

int32_t AMP_dmf_set_cur_file(uint32_t vrtype, const char16_t* path) {
  const uint32_t vr = lo16(vrtype);
  return shared(vr, "AMP_dmf_set_cur_file: invalid vrtype (0x%x)", [&](int32_t e, int32_t id) {
    if (dcf(e)) return with(DMF_SET_CUR_FILE, id, vr, P(path));
    if (e == DMF_ID_NONE) return 0;
    // In place of the class, the second implementation gets the caller's high half. For vrtype
    // 0x00030001 the block is {3, path}, where DCF gets {1, path}.
    return with(DMF_SET_CUR_FILE, id, hi16(vrtype), P(path));
  });
}

int32_t AMP_dmf_get_cur_file(uint32_t vr, char16_t* out, uint32_t size) {
  // The current and the first file send the second implementation two entries, while next,
  // previous and last send three. The shape belongs to the word and has to be kept when a member
  // is copied.
  return name_member(DMF_GET_CUR_FILE, vr, out, size, "AMP_dmf_get_cur_file: invalid vrtype (0x%x)",
                     alt::pair);
}
int32_t AMP_dmf_get_next_file(uint32_t vr, char16_t* out, uint32_t size) {
  return name_member(DMF_GET_NEXT_FILE, vr, out, size,
                     "AMP_dmf_get_next_file: invalid vrtype (0x%x)", alt::triple);
}
int32_t AMP_dmf_get_prev_file(uint32_t vr, char16_t* out, uint32_t size) {
  return name_member(DMF_GET_PREV_FILE, vr, out, size,
                     "AMP_dmf_get_prev_file: invalid vrtype (0x%x)", alt::triple);
}
int32_t AMP_dmf_get_first_file(uint32_t vr, char16_t* out, uint32_t size) {
  return name_member(DMF_GET_FIRST_FILE, vr, out, size,
                     "AMP_dmf_get_first_file: invalid vrtype (0x%x)", alt::pair);
}
int32_t AMP_dmf_get_last_file(uint32_t vr, char16_t* out, uint32_t size) {
  return name_member(DMF_GET_LAST_FILE, vr, out, size,
                     "AMP_dmf_get_last_file: invalid vrtype (0x%x)", alt::triple);
}

namespace {
// Members that take one path: the DCF block {class, path}; the second implementation gets the
// path itself as its block (or the answer); no storage answers `none`.
int32_t path_member(uint32_t cmd, uint32_t vr, const char16_t* path, const char* bad, reply second,
                    int32_t none = 0) {
  // Sending the path as the value saves the second implementation a block. The path must therefore
  // stay valid for the whole call, just as it must when DCF finds it inside the block.
  return shared(vr, bad, [&](int32_t e, int32_t id) {
    if (dcf(e)) return with(cmd, id, vr, P(path));
    if (e == DMF_ID_NONE) return none;
    return second.send ? value(cmd, id, P(path)) : second.rc;
  });
}
}  // namespace

int32_t AMP_dmf_is_first_file(uint32_t vr, const char16_t* path) {
  return path_member(DMF_IS_FIRST_FILE, vr, path, "AMP_dmf_is_first_file: invalid vrtype (0x%x)",
                     SEND);
}
int32_t AMP_dmf_is_last_file(uint32_t vr, const char16_t* path) {
  return path_member(DMF_IS_LAST_FILE, vr, path, "AMP_dmf_is_last_file: invalid vrtype (0x%x)",
                     SEND);
}

// ---- facts and changes of one file ----

int32_t AMP_dmf_set_file_mode(uint32_t vr, const char16_t* path, uint32_t mode) {
  // The second implementation and no storage both answer 0 with the mode unchanged, so 0 does not
  // prove that it was set.
  return words_member(0xBC000018, vr, "AMP_dmf_set_file_mode: invalid vrtype (0x%x)", ZERO, 0,
                      nullptr, P(path), mode);
}
int32_t AMP_dmf_get_file_mode(uint32_t vr, const char16_t* path, uint32_t* mode) {
  // In those same two cases 0 comes back with *mode unwritten, so the caller should give it a
  // value beforehand.
  return words_member(DMF_GET_FILE_MODE, vr, "AMP_dmf_get_file_mode: invalid vrtype (0x%x)", ZERO,
                      0, nullptr, P(path), P(mode));
}
int32_t AMP_dmf_get_file_size(uint32_t vr, const char16_t* path, uint32_t* size) {
  // The second implementation fails here, but no storage still answers 0 and leaves *size as it
  // was.
  return words_member(DMF_GET_FILE_SIZE, vr, "AMP_dmf_get_file_size: invalid vrtype (0x%x)", FAIL,
                      0, nullptr, P(path), P(size));
}

int32_t AMP_dmf_get_file_pos(uint32_t vrtype, const char16_t* path) {
  const uint32_t vr = lo16(vrtype);
  return shared(vr, "AMP_dmf_get_file_pos: invalid vrtype (0x%x)", [&](int32_t e, int32_t id) {
    if (dcf(e)) return with(DMF_GET_FILE_POS, id, vr, P(path));
    if (e == DMF_ID_NONE) return 0;
    // The order is the reverse of AMP_dmf_set_cur_file: the path comes first, then the high half,
    // then a 0.
    return with(DMF_GET_FILE_POS, id, P(path), hi16(vrtype), 0);
  });
}

int32_t AMP_dmf_del_file(uint32_t vr, const char16_t* path) {
  return path_member(0xBC00001C, vr, path, "AMP_dmf_del_file: invalid vrtype (0x%x)", SEND);
}

// ---- totals ----

int32_t AMP_dmf_get_total_fnum(uint32_t vr) {
  // There is no message for a bad class, so an unmapped one just answers -1.
  return value_member(DMF_GET_TOTAL_FNUM, vr, nullptr, SEND, 0);
}
int32_t AMP_dmf_get_total_fsize(uint32_t vr, uint64_t* size) {
  const char* bad = "AMP_dmf_get_total_fsize: invalid vrtype (0x%x)";
  return shared(vr, bad, [&](int32_t e, int32_t id) {
    if (dcf(e)) return with(DMF_GET_TOTAL_FSIZE, id, vr, P(size));
    // *size is not written here, so the caller sees its own earlier contents together with a 0.
    if (e == DMF_ID_NONE) return 0;
    // The second implementation is turned away with the same message that shared() prints for an
    // entry outside the range.
    printk(bad, vr);
    return -1;
  });
}
int32_t AMP_dmf_get_total_fmode(uint32_t vr, uint32_t* flag) {
  return words_member(DMF_GET_TOTAL_FMODE, vr, "AMP_dmf_get_total_fmode: invalid vrtype (0x%x)",
                      FAIL, 0, nullptr, P(flag));
}
int32_t AMP_dmf_del_all_files(uint32_t vr, uint32_t a, uint32_t b) {
  // `a` and `b` reach DCF only. The null block makes the second implementation's argument 0.
  return words_member(0xBC000020, vr, "AMP_dmf_del_all_files: invalid vrtype (0x%x)", SEND, 0,
                      nullptr, a, b);
}

int32_t AMP_dmf_copy_file(uint32_t vr, const char16_t* src, const char16_t* dst) {
  // The second implementation takes the two paths without the class in front. The array stays on
  // this frame until words_member returns, which covers the call that reads it.
  const uintptr_t pair[] = {P(src), P(dst)};
  return words_member(0xBC000022, vr, "AMP_dmf_copy_file: invalid vrtype (0x%x)", SEND, 0, pair,
                      P(src), P(dst));
}
int32_t AMP_dmf_mov_file(uint32_t vr, const char16_t* src, const char16_t* dst) {
  // As in the copy, DCF gets {class, src, dst} and the second implementation gets {src, dst}.
  const uintptr_t pair[] = {P(src), P(dst)};
  return words_member(0xBC000023, vr, "AMP_dmf_mov_file: invalid vrtype (0x%x)", SEND, 0, pair,
                      P(src), P(dst));
}

// ---- companion files and segments ----
// Without storage the companion members hand the dummy path back in their output, like every
// other name-returning member, and leave the caller's path alone.

int32_t AMP_dmf_get_cor_file(uint32_t vr, uint32_t kind, char16_t* path, char16_t* out,
                             uint32_t word) {
  return shared(vr, "AMP_dmf_get_cor_file: invalid vrtype (0x%x)", [&](int32_t e, int32_t id) {
    if (e == DMF_ID_NONE) return dummy(out);
    // DCF and the second implementation share this block, which leads with `kind`. The class has
    // done its work in the look-up and the map and is not sent.
    return with(DMF_GET_COR_FILE, id, kind, P(out), word, P(path));
  });
}

int32_t AMP_dmf_check_cor_file(uint32_t vr, uint32_t kind, char16_t* path, char16_t* out,
                               uint32_t word) {
  return shared(vr, "AMP_dmf_check_cor_file: invalid vrtype (0x%x)", [&](int32_t e, int32_t id) {
    if (e == DMF_ID_NONE) return dummy(out);
    if (e == DMF_ID_SECOND) return with(DMF_CHECK_COR_FILE, id, kind, P(out), word, P(path));
    // DCF takes only the high half of `word`: 0x00800001 is sent as 0x80, where the second
    // implementation gets it whole.
    const int32_t rc = with(DMF_CHECK_COR_FILE, id, kind, P(out), hi16(word), P(path));
    // Results from 0 up are moved down by one, so 1 becomes 0 and 0 becomes -1, while an error
    // passes unchanged. A caller thus reads a DCF answer of 0 as a failure.
    return rc >= 0 ? rc - 1 : rc;
  });
}

int32_t AMP_dmf_get_chapter_file(uint32_t vr, const char16_t* path, char16_t* out, uint32_t size,
                                 uint32_t segment) {
  // The id is looked up for the caller's class, but the map entry of the video class chooses the
  // branch. The two may differ when `vr` is another class.
  return shared(vr, DMF_VR_VIDEO, "AMP_dmf_get_chapter_file: invalid vrtype (0x%x)",
                [&](int32_t e, int32_t id) {
                  if (dcf(e))
                    return with(DMF_GET_SPLIT_FILE, id, vr, P(path), P(out), size, segment);
                  if (e == DMF_ID_NONE) return dummy(out);
                  // The second implementation is asked for its next file instead, so `path` and
                  // `segment` play no part in its answer.
                  return with(DMF_GET_NEXT_FILE, id, P(out), size, 1);
                });
}

// ---- the current object id ----

int32_t AMP_dmf_set_cur_id(uint32_t vr, uint32_t id_value) {
  return shared(vr, "AMP_dmf_set_cur_id: invalid vrtype (0x%x)", [&](int32_t e, int32_t id) {
    if (dcf(e)) return with(DMF_SET_LAST_ID, id, vr, id_value);
    if (e == DMF_ID_NONE) return 0;
    // The id travels as the value itself, since there is no class to send with it.
    return value(DMF_SET_LAST_ID, id, id_value);
  });
}
int32_t AMP_dmf_get_cur_id(uint32_t vr) {
  return value_member(DMF_GET_LAST_ID, vr, "AMP_dmf_get_cur_id: invalid vrtype (0x%x)", SEND, 0);
}
int32_t AMP_dmf_set_all_file_mode(uint32_t vr, uint32_t mode) {
  return words_member(0xBC000036, vr, "AMP_dmf_set_all_file_mode: invalid vrtype (0x%x)", ZERO, 0,
                      nullptr, mode);
}

// ---- date segments ----

namespace {
// The three words are plain integers so that one helper serves both directions: setters pass the
// numbers, getters the addresses to be filled.
int32_t date_member(uint32_t cmd, uint32_t vr, const char* bad, uintptr_t y, uintptr_t m,
                    uintptr_t d) {
  // Both FAIL and the -1 for no storage are needed: the getters' outputs stay unwritten outside
  // DCF, and an answer of 0 would make them look filled.
  return words_member(cmd, vr, bad, FAIL, -1, nullptr, y, m, d);
}
}  // namespace

int32_t AMP_dmf_set_cur_date_seg(uint32_t vr, uint32_t year, uint32_t month, uint32_t day) {
  return date_member(0xBC000041, vr, "AMP_dmf_set_cur_date_seg: invalid vrtype (0x%x)", year, month,
                     day);
}
int32_t AMP_dmf_get_cur_date_seg(uint32_t vr, uint32_t* y, uint32_t* m, uint32_t* d) {
  return date_member(0xBC000042, vr, "AMP_dmf_get_cur_date_seg: invalid vrtype (0x%x)", P(y), P(m),
                     P(d));
}
int32_t AMP_dmf_get_next_date_seg(uint32_t vr, uint32_t* y, uint32_t* m, uint32_t* d) {
  return date_member(0xBC000043, vr, "AMP_dmf_get_next_date_seg: invalid vrtype (0x%x)", P(y), P(m),
                     P(d));
}
int32_t AMP_dmf_get_prev_date_seg(uint32_t vr, uint32_t* y, uint32_t* m, uint32_t* d) {
  return date_member(0xBC000044, vr, "AMP_dmf_get_prev_date_seg: invalid vrtype (0x%x)", P(y), P(m),
                     P(d));
}
int32_t AMP_dmf_get_first_date_seg(uint32_t vr, uint32_t* y, uint32_t* m, uint32_t* d) {
  return date_member(0xBC000045, vr, "AMP_dmf_get_first_date_seg: invalid vrtype (0x%x)", P(y),
                     P(m), P(d));
}
int32_t AMP_dmf_get_last_date_seg(uint32_t vr, uint32_t* y, uint32_t* m, uint32_t* d) {
  return date_member(0xBC000046, vr, "AMP_dmf_get_last_date_seg: invalid vrtype (0x%x)", P(y), P(m),
                     P(d));
}
int32_t AMP_dmf_get_date_seg_pos(uint32_t vr, uint32_t year, uint32_t month, uint32_t day) {
  // Year, month and day are inputs here, so they go by value, and the position can come back only
  // as the result.
  return date_member(0xBC000047, vr, "AMP_dmf_get_date_seg_pos: invalid vrtype (0x%x)", year, month,
                     day);
}
int32_t AMP_dmf_get_date_seg_amount(uint32_t vr, uint32_t* count) {
  // It refuses outside DCF just as the date members do, since *count would stay unwritten there.
  return words_member(0xBC000048, vr, "AMP_dmf_get_date_seg_amount: invalid vrtype (0x%x)", FAIL,
                      -1, nullptr, P(count));
}

int32_t AMP_dmf_set_cur_file_date_seg(uint32_t vrtype, const char16_t* path) {
  // The high half is simply dropped, because ZERO means that the second implementation is never
  // sent anything.
  return path_member(0xBC000049, lo16(vrtype), path, "AMP_dmf_set_cur_file: invalid vrtype (0x%x)",
                     ZERO);
}
int32_t AMP_dmf_get_cur_file_date_seg(uint32_t vr, char16_t* out, uint32_t size) {
  // With alt::dummy the second implementation is not asked at all. The caller gets the dummy path
  // and 0, exactly as without storage.
  return name_member(0xBC00004A, vr, out, size, "AMP_dmf_get_cur_file: invalid vrtype (0x%x)",
                     alt::dummy);
}
int32_t AMP_dmf_get_next_file_date_seg(uint32_t vr, char16_t* out, uint32_t size) {
  return name_member(0xBC00004B, vr, out, size, "AMP_dmf_get_next_file: invalid vrtype (0x%x)",
                     alt::dummy);
}
int32_t AMP_dmf_get_prev_file_date_seg(uint32_t vr, char16_t* out, uint32_t size) {
  return name_member(0xBC00004C, vr, out, size, "AMP_dmf_get_prev_file: invalid vrtype (0x%x)",
                     alt::dummy);
}
int32_t AMP_dmf_get_first_file_date_seg(uint32_t vr, char16_t* out, uint32_t size) {
  return name_member(0xBC00004D, vr, out, size, "AMP_dmf_get_first_file: invalid vrtype (0x%x)",
                     alt::dummy);
}
int32_t AMP_dmf_get_last_file_date_seg(uint32_t vr, char16_t* out, uint32_t size) {
  return name_member(0xBC00004E, vr, out, size, "AMP_dmf_get_last_file: invalid vrtype (0x%x)",
                     alt::dummy);
}
int32_t AMP_dmf_is_first_file_date_seg(uint32_t vr, const char16_t* path) {
  // Outside DCF the answer is 0 whatever the path is, without looking at the file.
  return path_member(0xBC00004F, vr, path, "AMP_dmf_is_first_file: invalid vrtype (0x%x)", ZERO);
}
int32_t AMP_dmf_is_last_file_date_seg(uint32_t vr, const char16_t* path) {
  return path_member(0xBC000050, vr, path, "AMP_dmf_is_last_file: invalid vrtype (0x%x)", ZERO);
}
int32_t AMP_dmf_get_file_pos_date_seg(uint32_t vrtype, const char16_t* path) {
  return path_member(0xBC000051, lo16(vrtype), path, "AMP_dmf_get_file_pos: invalid vrtype (0x%x)",
                     ZERO);
}

// ---- folders and days ----

int32_t AMP_dmf_del_dir(uint32_t vr, const char16_t* folder) {
  // The second implementation answers 0 with the folder still in place, so success here does not
  // mean that it is gone.
  return path_member(DMF_DEL_DIR, vr, folder, "AMP_dmf_del_dir: invalid vrtype (0x%x)", ZERO);
}
int32_t AMP_dmf_update_fsize(uint32_t vr) {
  return value_member(DMF_UPDATE_FSIZE, vr, "AMP_dmf_get_cur_id: invalid vrtype (0x%x)", ZERO, 0);
}
int32_t AMP_dmf_del_day(uint32_t vr, uint32_t year, uint32_t month, uint32_t day) {
  // The day is removed only where DCF serves the class. Elsewhere 0 comes back and nothing is
  // sent.
  return words_member(0xBC00005B, vr, "AMP_dmf_del_dir: invalid vrtype (0x%x)", ZERO, 0, nullptr,
                      year, month, day);
}

namespace {
constexpr const char* FIRST_DIR_BAD = "AMP_dmf_get_first_dir: invalid vrtype (0x%x)";
// Both alternatives are the printing one, so the second implementation and no storage behave alike
// for a folder name: the line, the dummy path, then 0.
int32_t dir_member(uint32_t cmd, uint32_t vr, char16_t* out, uint32_t size) {
  return name_member(cmd, vr, out, size, FIRST_DIR_BAD, alt::dummy_line, alt::dummy_line);
}
}  // namespace

int32_t AMP_dmf_get_first_dir(uint32_t vr, char16_t* out, uint32_t size) {
  return dir_member(DMF_GET_FIRST_DIR, vr, out, size);
}
int32_t AMP_dmf_cmd71(uint32_t vr, char16_t* out, uint32_t size) {
  return dir_member(DMF_GET_NEXT_DIR, vr, out, size);
}
int32_t AMP_dmf_cmd72(uint32_t vr, char16_t* out, uint32_t size) {
  return dir_member(DMF_GET_PREV_DIR, vr, out, size);
}
int32_t AMP_dmf_cmd73(uint32_t vr, char16_t* out, uint32_t size) {
  return dir_member(DMF_GET_LAST_DIR, vr, out, size);
}
int32_t AMP_dmf_cmd74(uint32_t vr, char16_t* out, uint32_t size) {
  return dir_member(DMF_GET_BROWSE_DIR, vr, out, size);
}
// Its folder is an input: without DCF storage it is left alone.
int32_t AMP_dmf_cmd75(uint32_t vr, char16_t* folder) {
  return shared(vr, FIRST_DIR_BAD, [&](int32_t e, int32_t id) {
    if (dcf(e)) return with(DMF_SET_BROWSE_DIR, id, vr, P(folder));
    // The second implementation and no storage both end here. The line is printed for the log, but
    // `folder` is not overwritten, so dummy() must not be used.
    printk("%s", DUMMY_LINE);
    return 0;
  });
}
// The null text makes a bad class answer -1 silently. Outside DCF the count is 0.
int32_t AMP_dmf_cmd76(uint32_t vr) { return value_member(DMF_GET_DIR_COUNT, vr, nullptr, ZERO, 0); }

int32_t AMP_dmf_check_chapter(uint32_t vr, uint32_t word) {
  return shared(vr, "AMP_dmf_check_chapter: invalid vrtype (0x%x)", [&](int32_t e, int32_t id) {
    if (dcf(e)) return with(DMF_GET_MOVIE_SEGMENT_NUM, id, vr, word);
    if (e == DMF_ID_NONE) return 0;
    // `word` goes alone as the value, where DCF finds it behind the class in a block.
    return value(DMF_GET_MOVIE_SEGMENT_NUM, id, word);
  });
}

// ---- the second implementation's settings ----

int32_t AMP_dmf_set_internal_storage(uint32_t vr, uint32_t v) {
  // With no root drive check on this path, the setting can be sent before any root drive is known.
  return second_only(DMF_SET_INTERNAL, vr, v,
                     "AMP_dmf_set_internal_storage: invalid vrtype (0x%x)");
}
int32_t AMP_dmf_set_maker_id(uint32_t vr, uint32_t v) {
  return second_only(0xBC000062, vr, v, "AMP_dmf_set_maker_id: invalid vrtype (0x%x)");
}
int32_t AMP_dmf_set_maker_code(uint32_t vr, uint32_t v) {
  return second_only(0xBC000063, vr, v, "AMP_dmf_set_maker_code: invalid vrtype (0x%x)");
}
int32_t AMP_dmf_get_maker_id(uint32_t vr, const uint16_t* v) {
  // The number behind the pointer is sent, not its address, and null counts as 0. Nothing is
  // written back through `v`, so any answer comes as the result.
  return second_only(0xBC000064, vr, v ? *v : 0, "AMP_dmf_get_maker_id: invalid vrtype (0x%x)");
}
int32_t AMP_dmf_get_maker_code(uint32_t vr, const uint16_t* v) {
  // As with the maker id, the pointer is read here, before the map is checked, so it must be null
  // or readable even for a class that is then refused.
  return second_only(0xBC000065, vr, v ? *v : 0, "AMP_dmf_get_maker_code: invalid vrtype (0x%x)");
}
