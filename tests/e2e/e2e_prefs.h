// The preferences a run of the run command starts with, saved into its NAND image beforehand.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "host.h"
#include "mwrig.h"
#include "nand_board.h"
#include "nvd.h"
#include "vireo/app_pref.h"

namespace e2e_prefs {

// The chip's "pref" store holding `p` before the run command boots it (a boot of the full image
// in this process writes it with the firmware's own store).
inline void store_prefs(const std::string& nand, const USER_PREF& p) {
  hosttest::new_chip(nand);
  ASSERT_TRUE(prepare_nand(nand, built_romfs_dir()));
  mwrig::nand = open_nand(nand);
  ASSERT_TRUE(mwrig::nand);
  int saved = -1;
  {
    mwrig::CardRig card(64 * mwrig::MiB);
    EXPECT_TRUE(card.rig->on_task(
        [&] { saved = nvd_api_save(PREF_NVD_INST, PREF_NVD_ID, p.b.data(), USER_PREF_SIZE); }));
  }
  mwrig::nand.reset();
  EXPECT_EQ(saved, 0);
}

// The reset preferences with the loop length `recycle` and what `more` changes, stored as above.
inline void store_loop_length(const std::string& nand, uint8_t recycle,
                              void (*more)(USER_PREF&) = nullptr) {
  USER_PREF p{USER_PREF_DEFAULT};
  app_pref_apply_reset_values(p);
  p.set8(PREF_RECYCLE, recycle);
  if (more) more(p);
  store_prefs(nand, p);
}

}  // namespace e2e_prefs
