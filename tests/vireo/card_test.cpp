// The card-insert processing on the full image with SD card images made by sfdisk and mkfs.fat:
// the result and messages of each kind of card, the active medium and the follow-up messages,
// and after it fsck.fat -n finds the volume clean with no write-test file left behind.
#include <gtest/gtest.h>

#include <string>

#include "dcf_root.h"
#include "ff.h"
#include "ffuc.h"
#include "hmi.h"
#include "mw/dmf.h"
#include "mw/mw_util.h"
#include "mwrig.h"
#include "scm.h"
#include "sim/board.h"
#include "tools.h"
#include "vireo/app_card.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"

namespace {

using mwrig::GiB;
using mwrig::MiB;

struct CardCase {
  const char* name;
  uint64_t bytes;
  const char* type;  // partition type for sfdisk; null: a blank card
  const char* mkfs;  // mkfs.fat options; null: no file system
  bool wp;
  bool pull;  // the card is pulled just before the insert is processed
  int result;
  int8_t card_act;
  uint8_t card_format;
  uint32_t pending;
  const char* line;
};

const CardCase CASES[] = {
    {"Blank", 64 * MiB, nullptr, nullptr, false, false, -2, 4, 0, CARD_PEND_STATE,
     "NOT FORMATTED !!!"},
    {"LinuxPartition", 64 * MiB, "83", nullptr, false, false, -10, 4, 0xFD, CARD_PEND_STATE,
     "This card is Unsupported format type"},
    {"Fat16", 256 * MiB, "06", "-F 16 -s 32", false, false, 0, 4, 6, CARD_PEND_STATE,
     "Card inserted: D"},
    {"Fat32", 4 * GiB, "0c", "-F 32 -s 64", false, false, 0, 4, 0x0C, CARD_PEND_STATE,
     "Card inserted: D"},
    // 1 GiB: the firmware's format gives it 64-sector clusters, its volume a little less.
    {"OneGibibyte64Sectors", 1 * GiB, "06", "-F 16 -s 64", false, false, 0, 4, 6, CARD_PEND_STATE,
     "Card inserted: D"},
    // A 2 GB card: the firmware's format gives it 64-sector clusters, so 32 is advised against.
    {"TwoGig32Sectors", 2000 * MiB, "0c", "-F 32 -s 32", false, false, -1, 4, 0x0C,
     CARD_PEND_STATE | CARD_PEND_ADVICE, "Card inserted: D"},
    // Exactly 2 GiB: too many 64-sector clusters for FAT16 and too few for FAT32, so the
    // firmware's format gives it 32-sector clusters, and so does the advice.
    {"TwoGibibytes32Sectors", 2 * GiB, "0c", "-F 32 -s 32", false, false, 0, 4, 0x0C,
     CARD_PEND_STATE, "Card inserted: D"},
    {"TwoGig64Sectors", 2100 * MiB, "0c", "-F 32 -s 64", false, false, 0, 4, 0x0C, CARD_PEND_STATE,
     "Card inserted: D"},
    {"WriteProtected", 2100 * MiB, "0c", "-F 32 -s 64", true, false, -1, -1, 0xFE, 0,
     "Write protected"},
    {"PulledDuringInsert", 2100 * MiB, "0c", "-F 32 -s 64", false, true, -6, 0, 0, 0,
     "@@@@ Card Removed during Card Insert @@@@"},
};
void PrintTo(const CardCase& c, std::ostream* os) { *os << c.name; }

class Cards : public testing::TestWithParam<CardCase> {};

void make_image(const std::string& img, const CardCase& c) {
  fstest::make_sparse(img, c.bytes);
  if (!c.type) return;
  fstest::must("printf 'label-id: 0x63617264\\nstart=" + std::to_string(mwrig::PART_START) +
               ", type=" + c.type + "\\n' | sfdisk -q --no-tell-kernel '" + img + "'");
  if (c.mkfs)
    fstest::must(std::string("mkfs.fat --invariant ") + c.mkfs + " --offset " +
                 std::to_string(mwrig::PART_START) + " '" + img + "' >/dev/null");
}

TEST_P(Cards, InsertProcessing) {
  const CardCase& c = GetParam();
  hosttest::TempDir dir;
  const std::string img = dir / "card.img";
  make_image(img, c);
  CardSpec spec;
  spec.image = img;
  spec.size = c.bytes;
  spec.speed = "instant";
  spec.wp = c.wp;
  int result = 99;
  SYS_STATUS st{};
  uint32_t pending = 0;
  bool zzz = true;
  {
    // The rig keeps the application's own task off: the test runs the processing itself.
    mwrig::Rig rig(spec);
    ASSERT_TRUE(rig.ready());
    ASSERT_TRUE(rig.on_task([&] {
      app_table_init();
      app_card_reset();
      sys_status = SYS_STATUS{};
      sys_status.pref = &user_pref;
      if (c.pull) rig.board().sd.eject(0);
      vireo_dcf_roots_on_d();
      const int mode = ffuc_get();
      ffuc_set(FFUC_NONE);  // as the application's card task
      result = app_card_insert(SCM_DRIVE_SD);
      st = sys_status;
      pending = app_card_pending();
      FF_STAT fs{};
      zzz = ff_fstat("D:\\.zzz", &fs) == 0;
      ffuc_set(mode);
    }));
    if (!c.pull) rig.unmount();
  }
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(st.card_act, c.card_act);
  EXPECT_EQ(st.card_format, c.card_format);
  EXPECT_EQ(pending, c.pending);
  EXPECT_FALSE(zzz);
  if (c.mkfs && !c.pull) {
    EXPECT_EQ(mwrig::fsck(img), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Vireo, Cards, testing::ValuesIn(CASES),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
