// The media-file wrappers against stand-in DMF implementations in all three slots: for each
// member and class map, the word, the id and the block that reach the implementation (or that
// nothing does), the answer, the dummy path and the member's line; AMP_config_dmf's class map
// and root table.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ktest.h"
#include "mw/dmf.h"
#include "mw/mw_util.h"
#include "vireo/amp.h"
#include "wstr.h"

namespace {

// Expected words hold pointers as plain numbers, so a row checks that the very address the caller
// passed arrives, not that the text behind it matches.
uintptr_t P(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// At namespace scope because the rows' lambdas capture nothing and the table stores this address.
// The 64 the rows pass as a size counts char16_t units, not bytes.
char16_t OUT[64];
const char16_t PATH[] = u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4";
const char16_t PATH2[] = u"D:\\DCIM\\100MEDIA\\QOVA0002.MP4";
// U32 and U64 only give the size and date members somewhere to point. The rows using them expect a
// refusal, so their values are not checked.
uint32_t U32;
uint64_t U64;

// Shared between the test and func: the test writes block_words and rc before the call, func fills
// words during it. func receives a bare address, so it has to be told beforehand how much to read
// there.
struct standin {
  std::vector<uintptr_t> words;  // command, id, then the block's words (or the value)
  size_t block_words = 0;        // 0: the argument is a value
  int32_t rc = 0;
};
standin si;

int32_t ok() { return 0; }
// Each recorded command replaces the one before, so only the last one sent by a member is
// compared. The block's words are copied during the call, so the caller's block need not outlive
// it.
int32_t func(uint32_t cmd, uintptr_t id, uintptr_t arg) {
  // Answered before anything is stored, so a rescan can neither overwrite the words of the
  // member's own command nor pick up the row's answer.
  if (cmd == DMF_RESCAN) return 0;
  si.words = {cmd, id};
  // A null argument is kept as the value 0 even where a block was expected. The row then fails on
  // the comparison instead of reading through null.
  if (!si.block_words || !arg) {
    si.words.push_back(arg);
  } else {
    // Works only for blocks whose fields each fill a whole uintptr_t. With 64-bit pointers, two
    // neighbouring 32-bit fields would arrive merged into one word and no longer match the row.
    const auto* b = reinterpret_cast<const uintptr_t*>(arg);
    si.words.insert(si.words.end(), b, b + si.block_words);
  }
  return si.rc;
}
// Initialised by position: ok is the first member and func the sixth. It has static lifetime, so
// the registered address stays valid across tests.
const MW_MODULE_DESC STANDIN{ok, nullptr, nullptr, nullptr, nullptr, func, nullptr};

// The stand-in in every slot, the root drive D (or none), and the class map of `cfg_id` for
// `cfg_vr` (id -1: left unconfigured).
void setup(int32_t root, int32_t cfg_id, uint32_t cfg_vr) {
  // The same descriptor goes into all slots, so the id word is the only thing that tells which one
  // a command was meant for.
  for (int32_t slot = 0; slot < MW_DMF_MAX; ++slot) {
    int32_t id = slot;
    AMP_dmf_cmd(DMF_REGISTER, P(&STANDIN), P(&id));
  }
  // The class map is filled with drive D as root for every row, and the row's own root is set only
  // afterwards. A row with root -1 therefore tests the missing drive at the time of the call, not
  // during configuration.
  const int32_t drive = 3;
  mw_set_root_drive(&drive);
  if (cfg_id >= 0) AMP_config_dmf(cfg_id, cfg_vr, nullptr);
  mw_set_root_drive(&root);
  // Cleared last, so that anything registration or configuration sent to func is not mistaken for
  // the member's command. This also wipes rc and block_words, which a test must therefore set
  // after setup.
  si = standin{};
}

struct Row {
  // Becomes the gtest case name, so it must be unique and made of characters gtest accepts in
  // names.
  const char* name;
  int32_t root;    // 3 drive D, -1 none
  int32_t cfg_id;  // -1: never configured
  uint32_t cfg_vr;
  // A non-zero value shows whether the answer is passed on. The file position rows return 7
  // unchanged, while the companion check on id 0 turns 1 into 0 and 0 into -1; on id 1 it returns
  // the 1 as it is.
  int32_t impl_rc;  // what the stand-in answers
  std::function<int32_t()> call;
  int32_t rc;
  // Starts with the command and the id; what follows is the block, whose length is taken from this
  // list.
  std::vector<uintptr_t> words;  // empty: nothing reached an implementation
  // True when the third word is the argument itself. SecondDeleteGetsThePath needs it: its
  // argument is the path's address, and read as a block it would yield the path's characters.
  bool by_value;
  bool dummy;  // OUT holds the dummy path
  // An empty string means the output is not checked, not that nothing was printed.
  const char* line;
};

const uint32_t C10 = 0xBC000010, C12 = 0xBC000012, C14 = 0xBC000014;

const std::vector<Row>& rows() {
  // Rows for ids 0 and 1 often make the same call to show how the words differ. Setting the
  // current file with 0x50002 sends 2, the lower half, to id 0 but 5, the upper half, to id 1. The
  // companion check's 0x30000 reaches id 0 as 3 and id 1 whole.
  static const std::vector<Row> R = {
      {"NeverConfigured",
       3,
       -1,
       0,
       0,
       [] { return AMP_dmf_get_first_file(0, OUT, 64); },
       -1,
       {},
       false,
       false,
       "AMP_dmf_get_first_file: invalid vrtype (0x0)"},
      {"NoStorageDummyName",
       3,
       3,
       3,
       0,
       [] { return AMP_dmf_get_first_file(0, OUT, 64); },
       0,
       {},
       false,
       true,
       ""},
      {"NoRootDriveRefusesFirst",
       -1,
       0,
       3,
       0,
       [] { return AMP_dmf_del_file(2, PATH); },
       -1,
       {},
       false,
       false,
       ""},
      {"NoRootDriveBeforeMap",
       -1,
       -1,
       0,
       0,
       [] { return AMP_dmf_get_cur_file(0, OUT, 64); },
       -1,
       {},
       false,
       false,
       ""},
      {"DcfFirstFile",
       3,
       0,
       3,
       0,
       [] { return AMP_dmf_get_first_file(2, OUT, 64); },
       0,
       {C14, 0, 2, P(OUT), 64},
       false,
       false,
       ""},
      {"FreeNamingNextFile",
       3,
       2,
       3,
       0,
       [] { return AMP_dmf_get_next_file(2, OUT, 64); },
       0,
       {C12, 2, 2, P(OUT), 64},
       false,
       false,
       ""},
      {"SecondNextFile",
       3,
       1,
       2,
       0,
       [] { return AMP_dmf_get_next_file(2, OUT, 64); },
       0,
       {C12, 1, P(OUT), 64, 0},
       false,
       false,
       ""},
      {"SecondFirstFile",
       3,
       1,
       2,
       0,
       [] { return AMP_dmf_get_first_file(2, OUT, 64); },
       0,
       {C14, 1, P(OUT), 64},
       false,
       false,
       ""},
      {"SecondSetFileModeSendsNothing",
       3,
       1,
       2,
       0,
       [] { return AMP_dmf_set_file_mode(2, PATH, 1); },
       0,
       {},
       false,
       false,
       ""},
      {"SecondFileSizeRefused",
       3,
       1,
       2,
       0,
       [] { return AMP_dmf_get_file_size(2, PATH, &U32); },
       -1,
       {},
       false,
       false,
       ""},
      {"DcfSetCurFileLowerBits",
       3,
       0,
       3,
       0,
       [] { return AMP_dmf_set_cur_file(0x50002, PATH); },
       0,
       {C10, 0, 2, P(PATH)},
       false,
       false,
       ""},
      {"SecondSetCurFileUpperBits",
       3,
       1,
       2,
       0,
       [] { return AMP_dmf_set_cur_file(0x50002, PATH); },
       0,
       {C10, 1, 5, P(PATH)},
       false,
       false,
       ""},
      {"DcfFilePos",
       3,
       0,
       3,
       7,
       [] { return AMP_dmf_get_file_pos(0x40002, PATH); },
       7,
       {0xBC00001B, 0, 2, P(PATH)},
       false,
       false,
       ""},
      {"SecondFilePos",
       3,
       1,
       2,
       7,
       [] { return AMP_dmf_get_file_pos(0x40002, PATH); },
       7,
       {0xBC00001B, 1, P(PATH), 4, 0},
       false,
       false,
       ""},
      {"SecondDeleteGetsThePath",
       3,
       1,
       2,
       0,
       [] { return AMP_dmf_del_file(2, PATH); },
       0,
       {0xBC00001C, 1, P(PATH)},
       true,
       false,
       ""},
      {"DcfCopy",
       3,
       0,
       3,
       0,
       [] { return AMP_dmf_copy_file(2, PATH, PATH2); },
       0,
       {0xBC000022, 0, 2, P(PATH), P(PATH2)},
       false,
       false,
       ""},
      {"SecondMove",
       3,
       1,
       2,
       0,
       [] { return AMP_dmf_mov_file(2, PATH, PATH2); },
       0,
       {0xBC000023, 1, P(PATH), P(PATH2)},
       false,
       false,
       ""},
      {"CompanionFound",
       3,
       0,
       3,
       1,
       [] { return AMP_dmf_check_cor_file(2, 1, const_cast<char16_t*>(PATH), OUT, 0x30000); },
       0,
       {0xBC000027, 0, 1, P(OUT), 3, P(PATH)},
       false,
       false,
       ""},
      {"CompanionMissing",
       3,
       0,
       3,
       0,
       [] { return AMP_dmf_check_cor_file(2, 1, const_cast<char16_t*>(PATH), OUT, 0x30000); },
       -1,
       {0xBC000027, 0, 1, P(OUT), 3, P(PATH)},
       false,
       false,
       ""},
      {"SecondCompanionAsReturned",
       3,
       1,
       2,
       1,
       [] { return AMP_dmf_check_cor_file(2, 1, const_cast<char16_t*>(PATH), OUT, 0x30000); },
       1,
       {0xBC000027, 1, 1, P(OUT), 0x30000, P(PATH)},
       false,
       false,
       ""},
      {"DcfCompanionName",
       3,
       0,
       3,
       0,
       [] { return AMP_dmf_get_cor_file(2, 2, const_cast<char16_t*>(PATH), OUT, 9); },
       0,
       {0xBC000026, 0, 2, P(OUT), 9, P(PATH)},
       false,
       false,
       ""},
      {"NoStorageCompanionDummyOut",
       3,
       3,
       3,
       0,
       [] { return AMP_dmf_get_cor_file(2, 2, const_cast<char16_t*>(PATH), OUT, 9); },
       0,
       {},
       false,
       true,
       ""},
      {"DcfChapter",
       3,
       0,
       3,
       0,
       [] { return AMP_dmf_get_chapter_file(2, PATH, OUT, 64, 3); },
       0,
       {0xBC00002A, 0, 2, P(PATH), P(OUT), 64, 3},
       false,
       false,
       ""},
      {"SecondChapterIsNextFile",
       3,
       1,
       2,
       0,
       [] { return AMP_dmf_get_chapter_file(2, PATH, OUT, 64, 3); },
       0,
       {C12, 1, P(OUT), 64, 1},
       false,
       false,
       ""},
      {"TotalCountClassAsValue",
       3,
       0,
       3,
       5,
       [] { return AMP_dmf_get_total_fnum(2); },
       5,
       {0xBC00001D, 0, 2},
       true,
       false,
       ""},
      {"SecondTotalCountValueZero",
       3,
       1,
       2,
       5,
       [] { return AMP_dmf_get_total_fnum(2); },
       5,
       {0xBC00001D, 1, 0},
       true,
       false,
       ""},
      {"TotalCountBadClassSilent",
       3,
       0,
       3,
       5,
       [] { return AMP_dmf_get_total_fnum(9); },
       -1,
       {},
       false,
       false,
       ""},
      {"SecondTotalSizeRefusedWithLine",
       3,
       1,
       2,
       0,
       [] { return AMP_dmf_get_total_fsize(2, &U64); },
       -1,
       {},
       false,
       false,
       "AMP_dmf_get_total_fsize: invalid vrtype (0x2)"},
      {"SecondDeleteAllNoBlock",
       3,
       1,
       2,
       0,
       [] { return AMP_dmf_del_all_files(2, 7, 8); },
       0,
       {0xBC000020, 1, 0},
       true,
       false,
       ""},
      {"DcfDeleteAll",
       3,
       0,
       3,
       0,
       [] { return AMP_dmf_del_all_files(2, 7, 8); },
       0,
       {0xBC000020, 0, 2, 7, 8},
       false,
       false,
       ""},
      {"SecondSetCurIdAsValue",
       3,
       1,
       2,
       0,
       [] { return AMP_dmf_set_cur_id(2, 0x40C80001); },
       0,
       {0xBC00002C, 1, 0x40C80001},
       true,
       false,
       ""},
      {"DcfSetCurId",
       3,
       0,
       3,
       0,
       [] { return AMP_dmf_set_cur_id(2, 0x40C80001); },
       0,
       {0xBC00002C, 0, 2, 0x40C80001},
       false,
       false,
       ""},
      {"SecondDateSegRefused",
       3,
       1,
       2,
       0,
       [] { return AMP_dmf_get_date_seg_amount(2, &U32); },
       -1,
       {},
       false,
       false,
       ""},
      {"NoStorageDateSegRefused",
       3,
       3,
       3,
       0,
       [] { return AMP_dmf_set_cur_date_seg(2, 2026, 12, 13); },
       -1,
       {},
       false,
       false,
       ""},
      {"DcfDateSeg",
       3,
       0,
       3,
       0,
       [] { return AMP_dmf_set_cur_date_seg(2, 2026, 12, 13); },
       0,
       {0xBC000041, 0, 2, 2026, 12, 13},
       false,
       false,
       ""},
      {"SecondDateSegNameDummy",
       3,
       1,
       2,
       0,
       [] { return AMP_dmf_get_first_file_date_seg(2, OUT, 64); },
       0,
       {},
       false,
       true,
       ""},
      {"NoStorageFirstDirLine",
       3,
       3,
       3,
       0,
       [] { return AMP_dmf_get_first_dir(2, OUT, 64); },
       0,
       {},
       false,
       true,
       "AMP_dmf_get_first_dir: return DUMMY path"},
      {"DcfFolderCommand",
       3,
       0,
       3,
       0,
       [] { return AMP_dmf_cmd73(2, OUT, 64); },
       0,
       {0xBC000073, 0, 2, P(OUT), 64},
       false,
       false,
       ""},
      {"BadClassLine",
       3,
       0,
       3,
       0,
       [] { return AMP_dmf_del_file(7, PATH); },
       -1,
       {},
       false,
       false,
       "AMP_dmf_del_file: invalid vrtype (0x7)"},
      {"DcfCheckChapter",
       3,
       0,
       3,
       0,
       [] { return AMP_dmf_check_chapter(2, 4); },
       0,
       {0xBC000081, 0, 2, 4},
       false,
       false,
       ""},
      {"DateSortMode",
       3,
       0,
       3,
       0,
       [] { return AMP_dmf_set_date_sort_mode(1, u'D'); },
       0,
       {0xBC000040, 0, 1, u'D'},
       false,
       false,
       ""},
      {"DateSortNoStorage",
       3,
       3,
       3,
       0,
       [] { return AMP_dmf_set_date_sort_mode(1, u'D'); },
       -1,
       {},
       false,
       false,
       ""},
      {"DateSortNeverConfigured",
       3,
       -1,
       0,
       0,
       [] { return AMP_dmf_set_date_sort_mode(1, u'D'); },
       -1,
       {},
       false,
       false,
       "Invalid ID"},
      {"MakerIdSecondOnly",
       -1,
       1,
       2,
       4,
       [] { return AMP_dmf_set_maker_id(2, 9); },
       4,
       {0xBC000062, 0, 9},
       true,
       false,
       ""},
      {"MakerCodeFromPointer",
       3,
       1,
       2,
       4,
       [] {
         // The expected word is 0x1234, not the address of code: the member reads the value and
         // sends that. The id word is 0 although the map names id 1, as in MakerIdSecondOnly.
         static const uint16_t code = 0x1234;
         return AMP_dmf_get_maker_code(2, &code);
       },
       4,
       {0xBC000065, 0, 0x1234},
       true,
       false,
       ""},
      {"MakerIdDcfRefused",
       3,
       0,
       3,
       0,
       [] { return AMP_dmf_set_maker_id(2, 9); },
       -1,
       {},
       false,
       false,
       ""},
  };
  return R;
}

class Wrappers : public testing::TestWithParam<size_t> {};

TEST_P(Wrappers, BlockAnswerAndLine) {
  const Row& r = rows()[GetParam()];
  // No row expects -2, so a run that never reaches the call fails on the answer.
  int32_t rc = -2;
  std::vector<uintptr_t> got;
  std::u16string out;
  const auto res = ktest::run([&] {
    setup(r.root, r.cfg_id, r.cfg_vr);
    si.rc = r.impl_rc;
    // Two words are taken off for command and id: DcfChapter lists seven, so five are read from
    // its block. The empty check matters because 0 - 2 would wrap round to a huge size_t.
    si.block_words = r.by_value || r.words.empty() ? 0 : r.words.size() - 2;
    // OUT is shared by all rows; a dummy path left by an earlier one would fail the rows that
    // expect it empty.
    OUT[0] = 0;
    rc = r.call();
    got = si.words;
    out = OUT;
  });
  EXPECT_EQ(rc, r.rc);
  EXPECT_EQ(got, r.words);
  // The dummy path is on drive A although the rows expecting it have D as root.
  if (r.dummy) EXPECT_EQ(out, u"A:\\DUMMY");
  else EXPECT_EQ(out, u"");
  if (*r.line) {
    // Both outputs are joined and searched for a substring, so the line may arrive through either,
    // with other text around it.
    EXPECT_NE((res.console + res.tap).find(r.line), std::string::npos) << res.console;
  }
}

// One case per table index, so a row added to rows() runs without further changes here.
INSTANTIATE_TEST_SUITE_P(Amp, Wrappers, testing::Range<size_t>(0, rows().size()),
                         [](const auto& i) { return std::string(rows()[i.param].name); });

// The configuration calls run in sequence on the same map and root table, so their order is part
// of the test.
TEST(ConfigDmf, MapAndRoots) {
  // Each result starts at a value the checks reject, so a call that is skipped cannot pass.
  int32_t second_rc = 0, all_rc = -1, bad_rc = 0, none_rc = -1;
  int32_t map_after_second[4] = {}, map_after_all[4] = {};
  DMF_ROOT_ENTRY roots[DMF_ROOTS + 1] = {};
  int32_t count = 0, count_none = 0;
  const auto res = ktest::run([&] {
    setup(3, -1, 0);
    // A refused call must also leave the map alone, which is why all four classes are read back
    // and expected unset. They are copied at once because the next configuration overwrites them.
    second_rc = AMP_config_dmf(DMF_ID_SECOND, DMF_VR_IMAGE, nullptr);
    for (uint32_t v = 0; v < 4; ++v) map_after_second[v] = dmf_vrtype_map(v);
    all_rc = AMP_config_dmf(DMF_ID_FREE, DMF_VR_ALL, nullptr);
    for (uint32_t v = 0; v < 4; ++v) map_after_all[v] = dmf_vrtype_map(v);
    count = dmf_root_table(roots, DMF_ROOTS + 1);
    none_rc = AMP_config_dmf(DMF_ID_NONE, DMF_VR_ALL, nullptr);
    // Without an array and with a limit of 0 the full count still comes back, so the limit does
    // not cut the count. The expected 20 shows that the roots of the preceding configuration stay
    // in place.
    count_none = dmf_root_table(nullptr, 0);
    bad_rc = AMP_config_dmf(5, DMF_VR_ALL, nullptr);
  });
  EXPECT_EQ(second_rc, -1);
  for (int32_t e : map_after_second) EXPECT_EQ(e, DMF_ID_UNSET);
  EXPECT_EQ(all_rc, 0);
  for (int32_t e : map_after_all) EXPECT_EQ(e, DMF_ID_FREE);
  // Five drives times four classes. It is an ASSERT because the loop below relies on twenty filled
  // entries.
  ASSERT_EQ(count, 20);
  const char16_t drives[] = u"ACDLI";
  for (int i = 0; i < 20; ++i) {
    // Entries are grouped by drive, with the classes counting up inside each group: entry 9 is
    // drive D (9 / 4 = 2) with class 1 (9 % 4).
    EXPECT_EQ(roots[i].drive, drives[i / 4]) << i;
    EXPECT_EQ(roots[i].vrtype, static_cast<uint32_t>(i % 4)) << i;
    EXPECT_EQ(roots[i].dmf_id, DMF_ID_FREE) << i;
  }
  EXPECT_EQ(none_rc, 0);
  EXPECT_EQ(count_none, 20) << "no storage makes no root";
  EXPECT_EQ(bad_rc, -1);
  EXPECT_NE((res.console + res.tap).find("AMP_config_dmf: invalid stype (0x5)"), std::string::npos);
}

}  // namespace
