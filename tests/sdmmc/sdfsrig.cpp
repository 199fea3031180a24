/*
 * Prepares card images with outside commands, moves simulated cards in and out of a slot, and
 * turns what the model and fsck.fat report into values a test can compare. Slot 0 is served as
 * drive index 0 and any other slot as index 2, the same two indices the file-system server
 * attaches, so a media change reaches the drive that belongs to the card.
 */
#include "sdfsrig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "judge.h"
#include "pdm.h"
#include "pf.h"
#include "pflib.h"
#include "sdfs.h"
#include "stg_fsi.h"
#include "tools.h"

namespace sdfsrig {

void image(const std::string& path, uint64_t bytes, const std::string& cmd) {
  fstest::make_sparse(path, bytes);
  if (cmd.empty()) return;
  std::string c = cmd;
  for (size_t at; (at = c.find("{}")) != std::string::npos;) c.replace(at, 2, "'" + path + "'");
  fstest::must(c);
}

std::shared_ptr<sim::SdCard> card_of(const std::string& path, sim::SdCardKind kind,
                                     const std::string& speed) {
  sim::SdCardConfig cfg;
  cfg.kind = kind;
  cfg.image = path;
  EXPECT_TRUE(sim::sd_speed_profile(speed, &cfg.speed));
  std::string err;
  auto c = sim::SdCard::open(cfg, &err);
  EXPECT_TRUE(c) << err;
  return c;
}

int bring_up(unsigned slot, std::shared_ptr<sim::SdCard> c) {
  sdtest::insert(slot, std::move(c));
  // The result is only passed back: present is set and the media change reported even when
  // initialisation fails.
  const int rc = sdmmc_init_card(sdtest::host(), sdtest::card(slot), -1, 0);
  sdtest::card(slot)->present = 1;
  sdfs_media_change(slot == 0 ? 0 : 2);
  return rc;
}

void take_out(unsigned slot) {
  sdtest::board().sd.eject(slot);
  dly_tsk(1);
  sdmmc_reset_card(sdtest::host(), sdtest::card(slot));
  sdfs_media_change(slot == 0 ? 0 : 2);
}

// A failed ASSERT leaves only this function, so the calling test goes on unless it checks for a
// fatal failure itself.
void start_fs() {
  ASSERT_EQ(pdm_init_diskmanager(0, 0), 0);
  ASSERT_EQ(pf_init_rividu2(0, 0), 0);
  stg_fast_ecn_enable(1);
  pf_set_dirext_hook(stg_zero_clusters);
  PF_DRIVE* list[] = {sdfs_init(0), sdfs_init(2), nullptr};
  ASSERT_TRUE(list[0] && list[1]);
  ASSERT_EQ(pf_attach(list), 0);
}

std::vector<std::string> data_cmds(unsigned slot) {
  std::vector<std::string> v;
  for (const auto& t : sdtest::board().sd.trace()) {
    if (t.slot != slot || t.automatic) continue;
    if (t.app && t.index == 23) {
      v.push_back("A23=" + std::to_string(t.arg));
    } else if (!t.app && (t.index == 17 || t.index == 18 || t.index == 24 || t.index == 25)) {
      // A read by command 18 at argument 2048 over 8 blocks becomes "R18@2048x8"; the single-block
      // commands 17 and 24 get no count.
      std::string w = (t.write ? "W" : "R") + std::to_string(t.index) + "@" + std::to_string(t.arg);
      if (t.index == 18 || t.index == 25) w += "x" + std::to_string(t.blocks);
      v.push_back(w);
    }
  }
  return v;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& w : v) s += (s.empty() ? "" : " ") + w;
  return s;
}

Check fsck(const std::string& img) {
  Check c;
  const fstest::Cmd r = hosttest::run_judge("fsck.fat -n '" + img + "'", {img});
  c.rc = r.rc;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("fsck.fat ", 0) == 0) continue;
    // In "a.img: 3 files, 10/8167 clusters" the number after the 8 characters of " files, " gives
    // used = 10; end then rests on the slash, so total is read one character later as 8167.
    const size_t at = line.find(" files, ");
    if (line.rfind(img + ":", 0) == 0 && at != std::string::npos) {
      char* end = nullptr;
      c.used = std::strtoull(line.c_str() + at + 8, &end, 10);
      c.total = std::strtoull(end + 1, nullptr, 10);
      continue;
    }
    c.messages += line + "\n";
  }
  return c;
}

}  // namespace sdfsrig
