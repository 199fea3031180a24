// The factory calibration store on the board's NAND, judged from the outside (the store's
// partition rebuilt from the NAND image and parsed with zlib's CRC-32), its recovery at start-up,
// its saves under power cuts, and the card's "cal.txt" command with the runs it starts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "dsp/dsp_cmd_idsp.h"
#include "ff.h"
#include "host.h"
#include "image/cal.h"
#include "image/img_bpc.h"
#include "image/img_state.h"
#include "nandtest.h"
#include "nftl.h"
#include "nvd.h"
#include "powercut.h"
#include "scm.h"

using namespace nandtest;

namespace {

// Picks the NAND geometry for options() and again for the offline parse, which has to cut the
// image into the same page, spare and block sizes the run wrote it with.
constexpr int ROW = 1;

// The start each run makes on its own board, to be called inside the function given to run(). A
// failed ASSERT here leaves only this helper, so the caller goes on with its next step.
void bring_up() {
  storage_up();
  ASSERT_EQ(scm_mount(SCM_DRIVE_NAND), 0);
}

// Runs given the same Options share its before hook, so a test can set the NAND cells each of them
// starts from.
Options options(const std::string& image = {}) {
  Options o;
  o.geo = row_geometry(ROW);
  o.image = image;
  return o;
}

// Reads an object straight from the store, not from the calibration areas in memory. A failed load
// gives an empty vector, so callers check the size before they index, and an unreadable block
// never equals an expected one.
std::vector<uint8_t> load(int id, uint32_t size) {
  std::vector<uint8_t> v(size);
  if (nvd_api_load(CAL_NVD, id, v.data(), size) < 0) v.clear();
  return v;
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  fill(v.data(), n, seed);
  return v;
}

// Gives 0 only if every byte was written and the close succeeded. The close comes first in the
// condition, so the file is closed after a short write too.
int put(const char* path, const std::string& text) {
  FF_FILE* f = ff_fopen(path, "w");
  if (!f) return -1;
  const uint32_t n = ff_fwrite(text.data(), 1, static_cast<uint32_t>(text.size()), f);
  return ff_fclose(f) == 0 && n == text.size() ? 0 : -1;
}

// After the first start the store holds the status block and the three data blocks of their
// sizes, each with a CRC the offline parse (zlib) agrees with, and no object 4.
TEST(CalStore, FirstStartWritesTheBlocksTheOfflineParseChecks) {
  hosttest::TempDir dir;
  const std::string image = dir / "nand.img";
  // These live outside the board function because the offline parse and the checks need them after
  // the power is off.
  NFTL_INFO part{};
  cal_status_block blk{};
  auto r = run(
      [&] {
        bring_up();
        // Object 4 is planted with 64 bytes so that its size of 0 in the offline list shows a
        // removal, not just an object that was never written.
        ASSERT_EQ(nvd_api_save(CAL_NVD, 4, pattern(64, 1).data(), 64), 0);  // block 5 goes at start
        ASSERT_EQ(cal_init(), 0);
        ASSERT_EQ(cal_get_status_block(&blk), 0);
        ASSERT_EQ(nftl_api_get_info(1, &part), 0);
        ASSERT_EQ(scm_umount(SCM_DRIVE_NAND), 0);
      },
      options(image));
  ASSERT_EQ(r.stop, sim::Stop::PowerOff) << r.tap;
  // The log counts blocks from 1 and the store counts objects from 0: IDs 2, 3 and 4 are objects
  // 1, 2 and 3. The size 0 before the slash is that of an object not yet stored.
  for (int id : {2, 3, 4})
    EXPECT_NE(r.tap.find("[CAL]rebuild calib ID:" + std::to_string(id) + " size mismatched:0/"),
              std::string::npos);
  EXPECT_NE(r.tap.find("[CAL]init site 07: enable:1 status:0x00 size:133120(badpixel)"),
            std::string::npos)
      << r.tap;
  for (int s = 1; s <= 10; ++s) {
    EXPECT_EQ(blk.site[s].status, 0);
    EXPECT_EQ(blk.site[s].enable, 1);
  }
  EXPECT_EQ(blk.site[CAL_BADPIXEL].version, 2);
  // The vignette and bad-pixel sizes together fill object 2: 0x11800 is 71680, and 71680 + 133120
  // = 204800, or 0x32000. The bad-pixel area starts at 0x11800 in that object, an offset the later
  // tests use.
  EXPECT_EQ(blk.site[CAL_VIGNETTE].size, 0x11800u);
  EXPECT_EQ(blk.site[CAL_FF].enable, 0);

  const sim::NandGeometry g = row_geometry(ROW);
  const std::string part_img = dir / "calib.img";
  // The first script pass uses the geometry and the zone layout to rebuild the partition's sectors
  // from the raw NAND image; the second parses the store in that partition. Neither uses the
  // board's own read path.
  const auto s =
      hosttest::run("python3 " NFTL_IMAGE_PY " sectors '" + image + "' " + std::to_string(g.main) +
                    " " + std::to_string(g.spare) + " " + std::to_string(g.pages_per_block) + " " +
                    std::to_string(part.trl_first) + " " + std::to_string(part.zones) + " " +
                    std::to_string(part.phys_per_zone) + " " + std::to_string(part.log_per_zone) +
                    " '" + part_img + "'");
  ASSERT_EQ(s.rc, 0) << s.out;
  const auto c =
      hosttest::run("python3 " NFTL_IMAGE_PY " nvd '" + part_img +
                    "' 1 | python3 -c 'import json,sys; d=json.load(sys.stdin); "
                    "print(d[\"valid\"], [(o[\"size\"], o[\"crc_ok\"]) for o in d[\"objects\"]])'");
  ASSERT_EQ(c.rc, 0) << c.out;
  // In object order: the status block, the three data blocks, and the planted object 4, now empty.
  EXPECT_EQ(c.out, "True [(1024, True), (4096, True), (204800, True), (2048, True), (0, True)]\n");
}

// Start-up recovery, each from a store prepared before the start: what is rebuilt, what is kept.
struct Recovery {
  const char* name;
  int id;          // object prepared
  uint32_t size;   // its size
  bool spoil;      // one byte of its data flipped on the NAND (a CRC error)
  // The sizes after the two starts differ where a start only erases and the next one rebuilds.
  uint32_t after;  // its size after the start
  uint32_t next;   // its size after a second start
  const char* line;
};

// The status block saved one byte short (0x3FF for 0x400) is made anew in the same start. The
// 0x31000-byte block (200704 for 204800) is erased by the first start, so its size is 0, and is
// back at 0x32000 after the second. The block with the bad CRC has the right size and keeps its
// data through both.
const Recovery RECOVERIES[] = {
    {"StatusOfWrongSizeRecreated", 0, 0x3FF, false, 0x400, 0x400, "[CAL]load calib ID:2 size:4096"},
    {"BlockOfWrongSizeErasedThenRebuilt", 2, 0x31000, false, 0, 0x32000,
     "[CAL]rebuild calib ID:3 size mismatched:200704/204800"},
    {"BlockWithBadCrcKept", 1, 0x1000, true, 0x1000, 0x1000,
     "[CAL]load calib ID:2 failed: stored data kept"},
};

class CalRecovery : public ::testing::TestWithParam<Recovery> {};

// cal_init runs three times within one board run: the first call fills the store, then one object
// is replaced, and the second and third calls are the two starts whose sizes are judged.
TEST_P(CalRecovery, AtStart) {
  const Recovery& k = GetParam();
  const auto data = pattern(k.size, 7);
  int sizes[2] = {};
  std::vector<uint8_t> kept;
  cal_status_block blk{};
  auto r = run(
      [&] {
        bring_up();
        ASSERT_EQ(cal_init(), 0);
        ASSERT_EQ(nvd_api_save(CAL_NVD, k.id, data.data(), k.size), 0);
        if (k.spoil) {
          // The sector is changed through the NFTL, below the store's own save, so the CRC saved
          // with the object stays as it was and no longer fits the data.
          NVD_INFO info{};
          ASSERT_EQ(nvd_api_get_info(CAL_NVD, &info), 0);
          std::vector<uint8_t> sec(512);
          ASSERT_EQ(nftl_api_read(1, sec.data(), info.obj[k.id].first, 1), 0);
          sec[10] ^= 0x40;
          ASSERT_EQ(nftl_api_write(1, sec.data(), info.obj[k.id].first, 1), 0);
        }
        ASSERT_EQ(cal_init(), 0);
        sizes[0] = nvd_api_get_size(CAL_NVD, k.id);
        cal_get_status_block(&blk);
        ASSERT_EQ(cal_init(), 0);
        sizes[1] = nvd_api_get_size(CAL_NVD, k.id);
        if (k.spoil) {
          // The stored bytes stand: only the flipped byte differs.
          std::vector<uint8_t> sec(512);
          NVD_INFO info{};
          ASSERT_EQ(nvd_api_get_info(CAL_NVD, &info), 0);
          ASSERT_EQ(nftl_api_read(1, sec.data(), info.obj[k.id].first, 1), 0);
          // The same mask flips the bit back, so the sector must equal the first 512 bytes saved.
          // A block rebuilt by either start would differ.
          sec[10] ^= 0x40;
          kept.assign(sec.begin(), sec.end());
        }
      },
      options());
  ASSERT_EQ(r.stop, sim::Stop::PowerOff) << r.tap;
  EXPECT_EQ(sizes[0], static_cast<int>(k.after)) << r.tap;
  EXPECT_EQ(sizes[1], static_cast<int>(k.next)) << r.tap;
  EXPECT_NE(r.tap.find(k.line), std::string::npos) << r.tap;
  for (int s = 1; s <= 10; ++s) EXPECT_EQ(blk.site[s].status, 0) << s;
  if (k.spoil) {
    EXPECT_EQ(kept, std::vector<uint8_t>(data.begin(), data.begin() + 512));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CalRecovery, ::testing::ValuesIn(RECOVERIES),
                         [](const auto& p) { return std::string(p.param.name); });

// A save of a block cut at any program of the NAND leaves the old or the new block.
TEST(CalStore, PowerCutInASaveLeavesTheOldOrTheNewBlock) {
  // State shared by the sweep's callbacks and the before hook: the cells the next run starts from,
  // the cut to make, and whether the power fell. The hook holds a reference, so assigning c.cells
  // is enough to change the NAND of the next run.
  struct {
    sim::NandChip::Cells cells;
    int64_t cut = -1;
    bool fell = false;
  } c;
  Options o = options();
  o.before = [&c](sim::NandChip& chip) { chip.set_cells(c.cells); };
  const auto fresh = pattern(0x100, 3);
  std::vector<uint8_t> old_block;
  auto r = run(
      [&] {
        bring_up();
        ASSERT_EQ(cal_init(), 0);
        old_block = load(3, 0x800);
      },
      o);
  ASSERT_EQ(r.stop, sim::Stop::PowerOff) << r.tap;
  ASSERT_EQ(old_block.size(), 0x800u);
  // The whole block expected after a complete save: the old one with only the 0x100 bytes of the
  // iso area replaced.
  std::vector<uint8_t> new_block = old_block;
  std::copy(fresh.begin(), fresh.end(), new_block.begin() + 0x100);  // the iso area
  // Taken after the first start has filled the store. Each cut begins again from these cells, so
  // the damage of one cut does not carry over to the next.
  const sim::NandChip::Cells golden = chip().cells();
  bool saved = false;
  powercut::Medium medium{[&] { c.cells = golden; }, [&](int64_t n) { c.cut = n; },
                          [&] { return c.fell; }};
  powercut::Run runs{
      [] {},
      [&] {
        run(
            [&] {
              bring_up();
              cal_init();
              const std::span<uint8_t> iso = cal_area_of(CAL_ISO);
              std::copy(fresh.begin(), fresh.end(), iso.begin());
              // Armed after the start and the change in memory, so that the cut falls in the save
              // and not in the start-up writes.
              chip().cut_power_after(static_cast<uint64_t>(c.cut + 1));
              // A save counts as done only if it returned 0 and the chip still had power; the
              // check then accepts nothing but the new block.
              saved = cal_save_all(CAL_ISO) == 0 && chip().powered();
            },
            o);
        c.fell = !chip().powered();
        // Kept whether or not the power fell, as the check below starts its run from these cells.
        c.cells = chip().cells();
      },
      [&](int64_t cut) {
        std::vector<uint8_t> got;
        auto res = run(
            [&] {
              bring_up();
              // Loaded without cal_init, whose recovery could erase or rebuild the block before it
              // is compared.
              got = load(3, 0x800);
            },
            o);
        ASSERT_EQ(res.stop, sim::Stop::PowerOff);
        if (saved) {
          EXPECT_EQ(got, new_block) << "cut " << cut;
        } else {
          // A torn block that fails to load comes back empty and equals neither, so it fails here.
          EXPECT_TRUE(got == old_block || got == new_block) << "cut " << cut;
        }
      },
  };
  const powercut::Outcome out = powercut::sweep(medium, runs);
  EXPECT_TRUE(out.ended);
  // Guards against a sweep that passes without having cut into the save.
  EXPECT_GE(out.cuts, 2);
}

// The command line of a script: each a small file on a drive.
struct Script {
  const char* name;
  const char* text;
  int rc;
  uint8_t code;
  std::vector<uint16_t> args;
};

// Only the first command line counts, so "cal blc 9" in the first row is ignored. Arguments are 16
// bits wide: -2 becomes 65536 - 2 = 65534. The limit of sixteen tokens includes "cal" and the
// site, which leaves 14 arguments. For status and reset the code is the command and the site
// becomes argument 0. In the refused rows the code and the arguments are fillers that are not
// compared.
const Script SCRIPTS[] = {
    {"CommentLineThenCommand",
     "// factory line 3\r\ncal wb 1 2 3\r\ncal blc 9\r\n",
     0,
     CAL_WB,
     {1, 2, 3}},
    {"BracesAndCommasSeparate", "cal wb {0x1F,-2}", 0, CAL_WB, {31, 65534}},
    {"LowerCaseHexRefused", "cal wb 0x1f", -1, 0, {}},
    {"LineFeedsOnly", "cal\tvignette 5\n", 0, CAL_VIGNETTE, {5}},
    {"CarriageReturnsOnly", "\r\rcal badpixel 1 2\rcal wb\r", 0, CAL_BADPIXEL, {1, 2}},
    {"CommentEndedByLineFeedRunsOn", "// comment\ncal wb 1\n", -1, 0, {}},
    {"SingleSlashIsACharacter", "cal wb/ 1", -1, 0, {}},
    {"StatusOfASite", "cal status wb", 0, CAL_CMD_STATUS, {CAL_WB}},
    {"ResetOfAnUnknownSiteIsAll", "cal reset nothing", 0, CAL_CMD_RESET, {CAL_ALL}},
    {"AllIsNoRun", "cal all 1", -1, 0, {}},
    {"UpperCaseKeywordRefused", "CAL wb", -1, 0, {}},
    {"SixteenTokens",
     "cal wb 1 2 3 4 5 6 7 8 9 10 11 12 13 14",
     0,
     CAL_WB,
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
    {"SeventeenTokensRefused", "cal wb 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15", -1, 0, {}},
    {"NineteenCharacters", "cal wb 0000000000000000042", 0, CAL_WB, {42}},
    {"TwentyCharactersRefused", "cal wb 00000000000000000042", -1, 0, {}},
    {"NoLine", "// only a comment", -1, 0, {}},
};

class CalScript : public ::testing::TestWithParam<Script> {};

TEST_P(CalScript, FirstCommandLine) {
  const Script& k = GetParam();
  int rc = 0, rc_long = 0;
  uint8_t code = 0;
  cal_args args{};
  auto r = run(
      [&] {
        bring_up();
        // A longer command before leaves no argument behind.
        ASSERT_EQ(put("A:\\long.txt", "cal iso 9 9 9 9 9 9 9 9 9 9 9 9 9 9"), 0);
        rc_long = cal_run_script("A:\\long.txt");
        ASSERT_EQ(put("A:\\cal.txt", k.text), 0);
        rc = cal_run_script("A:\\cal.txt");
        code = cal_command();
        args = cal_command_args();
      },
      options());
  ASSERT_EQ(r.stop, sim::Stop::PowerOff) << r.tap;
  ASSERT_EQ(rc_long, 0);
  EXPECT_EQ(rc, k.rc) << r.tap;
  if (k.rc != 0) {
    EXPECT_NE(r.tap.find("[CAL]Unknown cal command"), std::string::npos);
    return;
  }
  EXPECT_EQ(code, k.code);
  std::vector<uint16_t> want = k.args;
  // All 16 arguments are compared, the unused ones as 0. After "cal wb 1 2 3" the other 13 must be
  // 0, so a 9 left by the long script would show.
  want.resize(16, 0);
  EXPECT_EQ(std::vector<uint16_t>(args.v, args.v + 16), want);
}

INSTANTIATE_TEST_SUITE_P(Lines, CalScript, ::testing::ValuesIn(SCRIPTS),
                         [](const auto& p) { return std::string(p.param.name); });

// Runs of commands as the countdown starts them, with a stand-in white-balance procedure.
TEST(CalRun, SiteStatusResetAndRefusals) {
  std::vector<uint8_t> wb_block, badpixel;
  cal_status_block blk{};
  std::vector<int> rcs;
  auto r = run(
      [&] {
        bring_up();
        ASSERT_EQ(cal_init(), 0);
        cal_procs[CAL_WB] = [](const cal_args* a, cal_result* res) {
          const std::span<uint8_t> wb = cal_area_of(CAL_WB);
          for (int i = 0; i < 12; ++i) {
            wb[2 * i] = 0;
            wb[2 * i + 1] = 4;  // 1024
          }
          res->status = 1;
          const int32_t v[3] = {a->v[0], a->v[1], a->v[2]};
          cal_result_set(res, CAL_OK, v);
          return 0;
        };
        // A procedure that fails with code 16 and two values: the run must print both and leave
        // the site's status at 0.
        cal_procs[CAL_BLC] = [](const cal_args*, cal_result* res) {
          cal_result_set(res, 16, std::vector<int32_t>{7, 5});
          return -1;
        };
        // Gives the later reset something to clear, in the store as well as in memory.
        std::memset(cal_area_of(CAL_BADPIXEL).data(), 0x5A, 64);
        ASSERT_EQ(cal_save_all(CAL_BADPIXEL), 0);
        const auto run_line = [&](const char* text) {
          ASSERT_EQ(put("A:\\cal.txt", text), 0);
          ASSERT_EQ(cal_run_script("A:\\cal.txt"), 0) << text;
          for (int t = 0; t < 7; ++t) calib_timer_handler(1);
        };
        run_line("cal wb 1 2 3");
        run_line("cal status wb");
        run_line("cal blc");
        run_line("cal tilt");
        run_line("cal reset badpixel");
        wb_block = load(3, 0x800);
        badpixel = load(2, 0x32000);
        // Cleared and then read from object 0, so the checks below see what the runs saved and not
        // the copy in memory.
        blk = {};
        rcs.push_back(nvd_api_load(CAL_NVD, 0, &blk, sizeof blk));
        cal_procs[CAL_WB] = nullptr;
        cal_procs[CAL_BLC] = nullptr;
      },
      options());
  ASSERT_EQ(r.stop, sim::Stop::PowerOff) << r.tap;
  for (const char* line :
       {"calib_timer_handler:6", "calib_timer_handler:1", "Calibration is beginning......",
        "[OK]wb calibration: (1)(2)(3)", "[STATUS]wb: 0x1",
        "[NG]blc calibration: Exceed threshold for BLC (7)(5)",
        "[CAL]NG site 10(blc): status:0 enable:1",
        "[OK]tilt calibration: ", "[RESET]badpixel", "Calibration site wb is finished"})
    EXPECT_NE(r.tap.find(line), std::string::npos) << line << "\n" << r.tap;
  ASSERT_EQ(rcs, std::vector<int>{0});
  EXPECT_EQ(blk.site[CAL_WB].status, 1);
  EXPECT_EQ(blk.args[CAL_WB].v[2], 3);
  EXPECT_EQ(blk.site[CAL_BLC].status, 0);
  ASSERT_EQ(wb_block.size(), 0x800u);
  EXPECT_EQ(wb_block[1], 4);
  ASSERT_EQ(badpixel.size(), 0x32000u);
  EXPECT_EQ(badpixel[0x11800], 0) << "the reset cleared the masks";
}

}  // namespace

namespace {

// A map saved into the "badpixel" area and the store comes back at the next start, header and
// all, and unpacks into the map of its mode.
TEST(CalBadPixel, SavedMapLoadsAfterAStart) {
  Options o = options();
  sim::NandChip::Cells cells;
  // The first run leaves cells empty and starts with the chip as it is; the second gets the cells
  // kept from the first, which is how the store survives the power-off.
  o.before = [&cells](sim::NandChip& chip) {
    if (!cells.empty()) chip.set_cells(cells);
  };
  // Bit numbers in the map, lowest bit of a byte first: 0 and 1 share byte 0, 5000 is bit 0 of
  // byte 625, and 123457 is bit 1 of byte 15432. Keep them ascending, as the scan in the second
  // run finds them in that order.
  constexpr uint32_t BAD[] = {0, 1, 5000, 123457};
  int saved = -1;
  auto r = run(
      [&] {
        bring_up();
        ASSERT_EQ(cal_init(), 0);
        img_bad_pixel_init_maps();
        uintptr_t a = 0;
        ASSERT_EQ(img_get_bad_pixel_map_addr(0, &a), 0);
        ASSERT_NE(a, 0u);
        auto* map = reinterpret_cast<uint8_t*>(a);
        for (uint32_t b : BAD) map[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
        // Packs the map into the bad-pixel area in memory; the cal_save_all after it is what
        // brings the area to the NAND.
        saved = img_save_bad_pixel(4);
        ASSERT_EQ(cal_save_all(CAL_BADPIXEL), 0);
      },
      o);
  ASSERT_EQ(r.stop, sim::Stop::PowerOff) << r.tap;
  EXPECT_EQ(saved, 0);
  EXPECT_NE(r.tap.find("packed badpixel mask: page:0 count:4 size:"), std::string::npos) << r.tap;
  cells = chip().cells();
  std::vector<uint32_t> found;
  int loaded = -1;
  uint8_t header[BPC_HEADER_SIZE]{};
  iav_bad_pixel_correct_rec set_up{}, level6{}, level2{};
  uint32_t map_addr = 0;
  auto again = run(
      [&] {
        bring_up();
        img_bad_pixel_init_maps();
        ASSERT_EQ(cal_init(), 0);
        // Needs cal_init before it, which brings the packed area back from the store, and the maps
        // set up to unpack into.
        loaded = img_load_bad_pixel_map(4);
        img_get_bad_pixel_header(header);
        const bpc_map_desc& d = img_bpc_map(0);
        ASSERT_NE(d.copy[0], nullptr);
        map_addr = dram_phys(d.copy[0]);
        // Copied after each step because the next call works on the same record.
        std::memcpy(&set_up, img_st.bad_pixel, sizeof set_up);
        img_set_bad_pixel_correction_strength(4, 6);
        std::memcpy(&level6, img_st.bad_pixel, sizeof level6);
        img_set_bad_pixel_correction_strength(4, 2);
        std::memcpy(&level2, img_st.bad_pixel, sizeof level2);
        const uint32_t bytes = d.width / 8 * d.height;
        for (uint32_t i = 0; i < bytes; ++i)
          for (int k = 0; k < 8; ++k)
            if (d.copy[0][i] >> k & 1) found.push_back(i * 8 + static_cast<uint32_t>(k));
      },
      o);
  ASSERT_EQ(again.stop, sim::Stop::PowerOff) << again.tap;
  EXPECT_EQ(loaded, 0) << again.tap;
  EXPECT_EQ(found, std::vector<uint32_t>(std::begin(BAD), std::end(BAD)));
  EXPECT_EQ(header[0], 3);
  EXPECT_EQ(header[bpc_hdr::page(2) + bpc_hdr::CAPACITY], 0xB2);  // 0x4FB2: the area's rest
  EXPECT_NE(again.tap.find("unpacked badpixel mask: page:0 count:4"), std::string::npos)
      << again.tap;
  // The correction: level 0, the static map alone, at the window's origin.
  EXPECT_EQ(set_up.dynamic_bad_pixel_enable, 0);
  EXPECT_EQ(set_up.mode, 1);
  EXPECT_EQ(set_up.bad_pixel_input_addr, map_addr);
  // One bit per pixel: 256 bytes hold 2048 pixels, so each row has 128 spare bits beyond the
  // window's 1920. Bit 5000 is therefore row 2, column 904.
  EXPECT_EQ(set_up.bad_pixel_input_pitch, 256u);
  EXPECT_EQ(set_up.window_width, 1920u);
  EXPECT_EQ(set_up.bad_pixel_buf_size, 256u * 1080);
  EXPECT_EQ(std::memcmp(&level6, &set_up, sizeof set_up), 0) << "level 6 changes nothing";
  EXPECT_EQ(level2.dynamic_bad_pixel_enable, 3);
  EXPECT_EQ(level2.mode, 3);
}

}  // namespace

namespace {

// A site whose stored version differs from this firmware's is rebuilt and saved; white-balance
// gains out of range leave unity gains in the parameter table the pipeline gets.
TEST(CalStore, SiteChecksAtStart) {
  cal_status_block before{}, after{};
  std::vector<uint8_t> block3;
  uint16_t wb[12]{};
  auto r = run(
      [&] {
        bring_up();
        ASSERT_EQ(cal_init(), 0);
        ASSERT_EQ(cal_get_status_block(&before), 0);
        // Written straight into the stored status block, so that the next cal_init meets the old
        // version. The status of 1 makes its return to 0 visible.
        before.site[CAL_BADPIXEL].version = 1;
        before.site[CAL_BADPIXEL].status = 1;
        ASSERT_EQ(nvd_api_save(CAL_NVD, 0, &before, sizeof before), 0);
        std::memset(cal_area_of(CAL_BADPIXEL).data() + 0x100, 0x77, 16);
        const std::span<uint8_t> w = cal_area_of(CAL_WB);
        for (int i = 0; i < 12; ++i) {
          w[2 * i] = 0;
          w[2 * i + 1] = i < 6 ? 12 : 4;  // 3072 against 1024: three times the reference
        }
        // Puts the marked masks and the bad gains into the store. Without this the rebuilt masks
        // would prove nothing, as the stored ones would never have held the marks.
        ASSERT_EQ(cal_save_all(0), 0);
        ASSERT_EQ(cal_init(), 0);
        ASSERT_EQ(cal_get_status_block(&after), 0);
        block3 = load(2, 0x32000);
        std::memcpy(wb, cal_param_table() + 0x20, sizeof wb);
      },
      options());
  ASSERT_EQ(r.stop, sim::Stop::PowerOff) << r.tap;
  for (const char* line :
       {"[CAL]check site 7: version mismatched:1/2 (badpixel)", "[CAL]save calib ID:3 size:204800",
        "wb compensation values has error, reset it"})
    EXPECT_NE(r.tap.find(line), std::string::npos) << line << "\n" << r.tap;
  EXPECT_EQ(after.site[CAL_BADPIXEL].version, 2);
  EXPECT_EQ(after.site[CAL_BADPIXEL].status, 0);
  ASSERT_EQ(block3.size(), 0x32000u);
  EXPECT_EQ(block3[0x11800 + 0x100], 0) << "the stored masks were rebuilt";
  // All twelve must be 1024: one bad half resets the whole set.
  for (uint16_t g : wb) EXPECT_EQ(g, 1024);
}

}  // namespace
