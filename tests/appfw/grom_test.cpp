// The built-in resource files read from drive Z: through the file API, the ROM image packed from
// the build's ROM file-system folder, in a task of 8-bit names and in one of UTF-16 names.
#include <gtest/gtest.h>

#include <string>

#include "appfw/gres.h"
#include "ff.h"
#include "ffuc.h"
#include "nandtest.h"
#include "romfs.h"
#include "romfs_pack.h"
#include "stg_fsi.h"
#include "stg_links.h"

namespace {

TEST(ResourcesOnZ, LoadedThroughTheFileApi) {
  std::vector<romfs_pack::File> files;
  std::vector<uint8_t> image;
  std::string err;
  ASSERT_TRUE(romfs_pack::collect(CARDV_ROMFS_BUILD, false, &files, &err)) << err;
  ASSERT_TRUE(romfs_pack::pack(files, &image, &err)) << err;
  nandtest::Options o;
  o.before = [&image](sim::NandChip& chip) {
    std::string e;
    ASSERT_TRUE(sim::nand_factory(chip, {{}, image}, &e)) << e;
  };
  const auto r = nandtest::run(
      [] {
        stg_services_link();
        ff_init_tables();
        romfs_storage_link();
        stg_links.fs.romfs_drive_register();
        stg_links.romfs_init();
        ASSERT_EQ(romfs_is_ready(), 1);
        for (int mode : {FFUC_NONE, FFUC_ALWAYS}) {
          ASSERT_EQ(ffuc_set(mode), 0);
          gres_reset();
          ASSERT_EQ(gobj_load_fonts_rom(), 0) << mode;
          ASSERT_EQ(gobj_load_strings_rom(), 0) << mode;
          ASSERT_EQ(gobj_load_bitmaps_rom(), 0) << mode;
          EXPECT_EQ(std::u16string(gobj_get_str(0)), u"Please wait...");
          EXPECT_EQ(gobj_set_language(5), 0);
          EXPECT_EQ(std::u16string(gobj_get_str(12)), u"Язык");
          gres_set_vout_font(0, 54, u'?');
          EXPECT_EQ(gobj_load_one_page(0, 54, u'A'), 0);
          EXPECT_EQ(gobj_get_str_width(12, 54), 0);  // the Cyrillic page is not read yet
          ASSERT_NE(gobj_load_str_pages(0, 12, 54), nullptr);
          EXPECT_GT(gobj_get_str_width(12, 54), 0);
          gres_set_vout_table(0, 0);
          const osd_bitmap_t* b = gobj_load_one_bmp(0, 157);
          ASSERT_NE(b, nullptr);
          EXPECT_EQ(b->width, 768);
          EXPECT_EQ(gobj_path_kind(u"Z:\\"), 1) << mode;
          EXPECT_EQ(gobj_path_kind(u"Z:\\fonts.bin"), -1) << mode;
          EXPECT_EQ(gobj_path_kind(u"Z:\\nothing.bin"), 0) << mode;
          // No pack on a card: refused with a line, the ROM's stay.
          EXPECT_EQ(gobj_load_strings_pack(), -1);
          EXPECT_EQ(gobj_language(), 5u);
          gres_reset();
        }
        ffuc_set(0);
      },
      o);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff) << r.console;
  EXPECT_NE(r.tap.find("no strings.bin in the pack resources"), std::string::npos) << r.tap;
}

}  // namespace
