// The preference block in the "pref" store of the board's NAND: the start-up's load and restore
// cases with their messages, the block read back from the NAND image by the offline reader,
// values kept across a reboot, damaged bytes, and a power-cut sweep over the save.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/le.h"
#include "host.h"
#include "nandtest.h"
#include "nftl.h"
#include "nvd.h"
#include "powercut.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"

using namespace nandtest;

namespace {

struct Rig {
  hosttest::TempDir dir;
  std::string image = dir / "nand.img";
  NFTL_INFO pref_part{};

  Options options() {
    Options o;
    o.geo = row_geometry(1);
    o.image = image;
    return o;
  }
  static void stores_up() {
    for (int p = 0; p < NFTL_PARTS; ++p) nftl_api_init_lock(p);
    for (int i = 0; i < NVD_INSTANCES; ++i) nvd_init_lock(i);
  }
  // A boot that brings the stores up and runs `body`; the firmware's log.
  std::string boot(const std::function<void()>& body) {
    auto r = run(
        [&] {
          stores_up();
          body();
          nftl_api_get_info(0, &pref_part);
        },
        options());
    EXPECT_EQ(r.stop, sim::Stop::PowerOff) << r.tap;
    return r.tap;
  }
  // Object 0 of the "pref" store as the offline reader takes it out of the NAND image.
  std::vector<uint8_t> stored_block() {
    const sim::NandGeometry geo = row_geometry(1);
    const NFTL_INFO& i = pref_part;
    const std::string part = dir / "pref.img", obj = dir / "obj0.bin";
    auto c = hosttest::run("python3 " NFTL_IMAGE_PY " sectors '" + image + "' " +
                           std::to_string(geo.main) + " " + std::to_string(geo.spare) + " " +
                           std::to_string(geo.pages_per_block) + " " + std::to_string(i.trl_first) +
                           " " + std::to_string(i.zones) + " " + std::to_string(i.phys_per_zone) +
                           " " + std::to_string(i.log_per_zone) + " '" + part + "'");
    EXPECT_EQ(c.rc, 0) << c.out;
    c = hosttest::run("python3 " NFTL_IMAGE_PY " nvd-object '" + part + "' 0 0 '" + obj + "'");
    EXPECT_EQ(c.rc, 0) << c.out;
    return hosttest::read_file(obj);
  }
};

std::vector<uint8_t> defaults() { return {USER_PREF_DEFAULT.begin(), USER_PREF_DEFAULT.end()}; }

struct RestoreCase {
  const char* name;
  void (*store)();   // what the store holds before the start
  const char* line;  // the start's message ("" none)
};

void nothing() {}
void short_block() {
  std::vector<uint8_t> b(511, 0x33);
  ASSERT_EQ(nvd_api_save(PREF_NVD_INST, PREF_NVD_ID, b.data(), 511), 0);
}
void old_version() {
  auto b = defaults();
  put_le16(b.data(), 0x0015);
  ASSERT_EQ(nvd_api_save(PREF_NVD_INST, PREF_NVD_ID, b.data(), 512), 0);
}
void reset_request() {
  auto b = defaults();
  b[PREF_VOLUME] = 7;
  put_le32(b.data() + PREF_RESET, 1);
  ASSERT_EQ(nvd_api_save(PREF_NVD_INST, PREF_NVD_ID, b.data(), 512), 0);
}

const RestoreCase RESTORES[] = {
    {"Absent", nothing, "User preference didn't exist"},
    {"Size511", short_block, "User preference sizes didn't match"},
    {"Version15", old_version, "User preference didn't match version definition"},
    {"ResetRequest", reset_request, ""},
};

class Restore : public testing::TestWithParam<RestoreCase> {};

TEST_P(Restore, DefaultsStoredAndResetValuesInMemory) {
  const RestoreCase& c = GetParam();
  Rig rig;
  USER_PREF mem{};
  const std::string tap = rig.boot([&] {
    c.store();
    EXPECT_EQ(app_pref_init(), 0);
    mem = user_pref;
    EXPECT_EQ(sys_status.pref, &user_pref);
  });
  for (const char* l : {"User preference didn't exist", "User preference sizes didn't match",
                        "User preference didn't match version definition"})
    EXPECT_EQ(tap.find(l) != std::string::npos, std::string(l) == c.line) << l << "\n" << tap;
  EXPECT_NE(tap.find("Save default preference"), std::string::npos) << tap;
  EXPECT_NE(tap.find("Re-load default preference"), std::string::npos) << tap;
  // In memory: the defaults with the after-reset values.
  USER_PREF want{USER_PREF_DEFAULT};
  app_pref_apply_reset_values(want);
  EXPECT_EQ(mem.b, want.b);
  EXPECT_EQ(mem.u8(PREF_LANGUAGE), 5);
  EXPECT_EQ(mem.u32(PREF_RESET), 0u);
  // In the store: the plain default table, language 0.
  EXPECT_EQ(rig.stored_block(), defaults());
}

INSTANTIATE_TEST_SUITE_P(Pref, Restore, testing::ValuesIn(RESTORES),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Pref, DefaultTableFields) {
  const USER_PREF d{USER_PREF_DEFAULT};
  EXPECT_EQ(d.u16(PREF_VERSION), 0x0016);
  EXPECT_EQ(d.u8(0x07), 1);
  EXPECT_EQ(d.u8(0x16), 0x96);
  EXPECT_EQ(d.u8(PREF_GOP_MODE), 1);
  EXPECT_EQ(d.u8(0x1E), 4);
  EXPECT_EQ(d.u8(0x34), 0x36);
  EXPECT_EQ(d.u8(PREF_VOLUME), 0x40);
  EXPECT_EQ(d.u16(PREF_POWER_SOURCE), 1);
  EXPECT_EQ(d.u8(PREF_PLATE + 2), 0x7D);
  EXPECT_EQ(d.u16(PREF_AE_BIAS), 6);
  EXPECT_EQ(d.u8(PREF_LANGUAGE), 0);
}

// Saved settings come back after a reboot; a damaged byte that would index past its table takes
// its default instead, the others stay as saved.
TEST(Pref, SavedValuesLoadAfterRebootAndDamagedBytesTakeDefaults) {
  Rig rig;
  rig.boot([] {
    app_pref_init();
    user_pref.set8(PREF_VOLUME, 0x21);
    user_pref.set8(PREF_PARKING, 3);
    user_pref.set8(PREF_SCREEN_SAVER, 2);
    EXPECT_EQ(app_pref_save(), 0);
  });
  EXPECT_EQ(rig.stored_block()[PREF_VOLUME], 0x21);
  rig.boot([] {
    app_pref_init();
    EXPECT_EQ(user_pref.u8(PREF_VOLUME), 0x21);
    EXPECT_EQ(user_pref.u8(PREF_PARKING), 3);
    EXPECT_EQ(user_pref.u8(PREF_LANGUAGE), 5);  // the restore's value reached the store
    // Damage: parking 9, screen saver 200, start mode 77, power source 9.
    user_pref.set8(PREF_PARKING, 9);
    user_pref.set8(PREF_SCREEN_SAVER, 200);
    user_pref.set8(PREF_START_MODE, 77);
    user_pref.set16(PREF_POWER_SOURCE, 9);
    EXPECT_EQ(app_pref_save(), 0);
  });
  const std::string tap = rig.boot([] {
    app_pref_init();
    EXPECT_EQ(user_pref.u8(PREF_PARKING), 0);
    EXPECT_EQ(user_pref.u8(PREF_SCREEN_SAVER), 0);
    EXPECT_EQ(user_pref.u8(PREF_START_MODE), 0);
    EXPECT_EQ(user_pref.u16(PREF_POWER_SOURCE), 1);
    EXPECT_EQ(user_pref.u8(PREF_VOLUME), 0x21);
  });
  EXPECT_EQ(tap.find("Save default preference"), std::string::npos) << tap;
}

// A switch that rises in tier leaves the store alone; one at the same tier saves the block.
TEST(Pref, SwitchesNotRisingInTierSaveTheBlock) {
  Rig rig;
  rig.boot([] {
    app_pref_init();
    app_table_init();
    user_pref.set8(PREF_VOLUME, 0x31);
    ASSERT_EQ(app_switch(APP_CAR_RECORDER), 0);
    USER_PREF stored{};
    ASSERT_EQ(nvd_api_load(PREF_NVD_INST, PREF_NVD_ID, stored.b.data(), USER_PREF_SIZE), 0);
    EXPECT_EQ(stored.u8(PREF_VOLUME), 0x40);
    user_pref.set8(PREF_VOLUME, 0x32);
    ASSERT_EQ(app_switch(APP_THUMB), 0);
  });
  EXPECT_EQ(rig.stored_block()[PREF_VOLUME], 0x32);
}

TEST(Pref, SaveWithoutObjectWritesNothing) {
  Rig rig;
  rig.boot([] {
    user_pref.b = USER_PREF_DEFAULT;
    EXPECT_EQ(app_pref_save(), -1);
    EXPECT_EQ(nvd_api_get_size(PREF_NVD_INST, PREF_NVD_ID), 0);
  });
}

// Power fails after every NAND write of a save: the next start loads the old block or the new
// one, never a mix, and never restores the defaults.
TEST(Pref, PowerCutDuringSaveLeavesOldOrNewBlock) {
  struct {
    sim::NandChip::Cells cells;
    int64_t cut = -1;
    bool fell = false;
  } c;
  Options o = Rig{}.options();
  o.image.clear();
  o.before = [&c](sim::NandChip& chip) { chip.set_cells(c.cells); };
  USER_PREF old_block{}, new_block{};
  auto r = run(
      [&] {
        Rig::stores_up();
        app_pref_init();
        user_pref.set8(PREF_VOLUME, 0x11);
        ASSERT_EQ(app_pref_save(), 0);
        old_block = user_pref;
      },
      o);
  ASSERT_EQ(r.stop, sim::Stop::PowerOff) << r.tap;
  const sim::NandChip::Cells golden = chip().cells();
  new_block = old_block;
  new_block.set8(PREF_VOLUME, 0x22);
  new_block.set8(PREF_PARKING, 4);
  for (int k = 0x100; k < 0x200; ++k)
    new_block.set8(static_cast<uint16_t>(k), static_cast<uint8_t>(k));

  powercut::Medium medium{[&] { c.cells = golden; }, [&](int64_t n) { c.cut = n; },
                          [&] { return c.fell; }};
  powercut::Run runs{[] {},
                     [&] {
                       run(
                           [&] {
                             Rig::stores_up();
                             app_pref_init();
                             user_pref = new_block;
                             chip().cut_power_after(static_cast<uint64_t>(c.cut + 1));
                             app_pref_save();
                           },
                           o);
                       c.fell = !chip().powered();
                       c.cells = chip().cells();
                     },
                     [&](int64_t cut) {
                       std::string log;
                       auto res = run(
                           [&] {
                             Rig::stores_up();
                             app_pref_init();
                             const bool is_old = user_pref.b == old_block.b,
                                        is_new = user_pref.b == new_block.b;
                             EXPECT_TRUE(is_old || is_new) << "cut after write " << cut;
                           },
                           o);
                       EXPECT_EQ(res.tap.find("Save default preference"), std::string::npos)
                           << "cut " << cut << "\n"
                           << res.tap;
                     }};
  const powercut::Outcome out = powercut::sweep(medium, runs);
  EXPECT_TRUE(out.ended);
  EXPECT_GT(out.cuts, 0);
}

}  // namespace
