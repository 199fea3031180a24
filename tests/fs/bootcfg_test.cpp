// The card-boot configuration file written by the firmware on a card image reads back with mtools.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ff.h"
#include "ffrig.h"
#include "ktest.h"
#include "sm.h"
#include "stg_links.h"

namespace {

using namespace fstest;

TEST(BootConfigFile, WrittenOnTheCardReadsBackWithMtype) {
  TempDir dir;
  const std::string d = make_card(dir, "d.img", 32, 64);
  int written = 0, parsed = -1;
  const auto r = ktest::run([&] {
    {
      FfSession session({{'D', d}});
      ff_storage_link();
      ASSERT_EQ(ff_chdir("D:\\"), 0);
      written = mkboot_write_cfg();
    }
    // What mtools reads from the card parses back into the boot parameter block.
    std::string text = mt(d, "mtype ::/QOVPROM.CFG");
    EXPECT_NE(text.find("SDBOOT_DDRIO_CALIB\t0x00000000"), std::string::npos) << text;
    sm_boot_param block{};
    parsed = mkboot_parse_cfg(text.data(), &block);
  });
  ASSERT_EQ(r.stop, sim::Stop::PowerOff);
  EXPECT_GT(written, 0);
  EXPECT_EQ(parsed, 0);
  EXPECT_EQ(fsck_text(d), "");
}

}  // namespace
