// The microcode loader's card path, on the recorder's firmware with the board's NAND and a card:
// with "ucode=disable" the images come from d:\u_code_release on the card (put there with
// mcopy), a missing file costs only itself and an oversized one is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "arch/dram.h"
#include "dsp/ucld.h"
#include "fw_part.h"
#include "supervisor.h"
#include "ucode/ucode_gen.h"

namespace {

struct Captured {
  int rc;
  std::string out, err;
};

std::string tmp(const std::string& name) {
  return ::testing::TempDir() + "ucld_" + std::to_string(::getpid()) + "_" + name;
}

void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

void write_file(const std::string& path, const std::vector<uint8_t>& v) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(v.data(), 1, v.size(), f), v.size());
  std::fclose(f);
}

// A FAT32 card whose folder u_code_release holds `files` (name, bytes).
std::string card_with(const std::string& tag, const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files) {
  const std::string img = tmp(tag + ".img"), dir = tmp(tag + "_files");
  std::filesystem::create_directories(dir);
  sh("truncate -s 64M " + img + " && mkfs.fat --invariant -F 32 " + img + " >/dev/null");
  sh("MTOOLS_SKIP_CHECK=1 mmd -i " + img + " ::u_code_release");
  for (const auto& [name, bytes] : files) {
    write_file(dir + "/" + name, bytes);
    sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + img + " " + dir + "/" + name + " ::u_code_release/" + name);
  }
  std::filesystem::remove_all(dir);
  return img;
}

// Boots the recorder with "ucode=disable" and the card; once the card is announced a task plays
// the DSP boot's wait and reports what lies at the load addresses.
Captured boot(const std::string& nand, const std::string& card) {
  RunOptions opt;
  opt.until = 12 * sim::NS_PER_S;
  opt.console = ConsoleMode::None;
  opt.nand_image = nand;
  opt.cmdline = std::string(sim::DEFAULT_CMDLINE) + " ucode=disable app=disable";
  // The boot loader stages the firmware's image where the DSP's code later lies: the board is
  // entered directly, so that the word past the slot shows only what the loader wrote.
  opt.boot = RunOptions::Boot::Direct;
  opt.card.image = card;
  opt.card_ready = [] {
    const int r = wait_load_ucode_done(1);
    char line[128];
    std::snprintf(line, sizeof line, "CHECK wait=%d", r);
    std::string s = line;
    for (int i = 0; i < 3; ++i) {
      const auto img = ucode::make_image(static_cast<ucode::Image>(i));
      s += std::memcmp(dram_ptr(ucode::SLOTS[i].load), img.data(), img.size()) == 0 ? " same" : " other";
    }
    // The word after the default binary's slot: the VIN shadow registers, never written here.
    const auto* after = static_cast<const uint8_t*>(dram_ptr(UCLD_DBIN_ADDR + UCLD_DBIN_MAX));
    s += after[0] == 0 ? " clear" : " overrun";
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int rc = supervise(opt);
  return {rc, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

class UcldCard : public ::testing::Test {
 protected:
  void SetUp() override { nand_ = tmp("nand.img"); }
  void TearDown() override { std::remove(nand_.c_str()); }
  std::string nand_;
};

TEST_F(UcldCard, ImagesFromTheCardFolder) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  for (int i = 0; i < 3; ++i) files.push_back({ucode::SLOTS[i].file, ucode::make_image(static_cast<ucode::Image>(i))});
  struct Case {
    const char* name;
    int drop;      // file left out, or -1
    bool oversize;  // the default binary one byte past its slot
    const char* check;
    const char* line;
  } cases[] = {
      {"all", -1, false, "CHECK wait=0 same same same clear",
       "Load d:\\u_code_release\\code.bin to 0xc7e00000 successful, size = 65536"},
      {"no memd", 1, false, "CHECK wait=0 same other same clear",
       "ucode loader fstat err of d:\\u_code_release\\memd.bin"},
      {"oversized", -1, true, "CHECK wait=0 same same other clear",
       "ucode loader d:\\u_code_release\\default_binary.1Gbit.bin is larger than its slot"},
  };
  for (const Case& c : cases) {
    auto f = files;
    if (c.drop >= 0) f.erase(f.begin() + c.drop);
    if (c.oversize) f.back().second.resize(UCLD_DBIN_MAX + 1, 0x5a);
    const std::string card = card_with(c.name[0] == 'a' ? "all" : c.name[3] == 'm' ? "nomemd" : "big", f);
    const Captured r = boot(nand_, card);
    EXPECT_EQ(r.rc, 0) << c.name << "\n" << r.err;
    EXPECT_NE(r.out.find("ucode load from card or JTAG"), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find(c.check), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find("**** UCODE DONE"), std::string::npos) << c.name;
    std::remove(card.c_str());
  }
}

}  // namespace
