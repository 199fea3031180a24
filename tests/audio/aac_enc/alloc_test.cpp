// No entry point of the foundations allocates.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "aac_enc/bitbuf.h"
#include "aac_enc/fft.h"
#include "aac_enc/math.h"
#include "aac_enc/psy.h"
#include "aac_enc/stereo_prepro.h"
#include "aac_enc/transport.h"
#include "alloc_hook.h"

namespace {

using namespace aacenc;

TEST(AacEncAlloc, FoundationsAllocateNothing) {
  // Everything that needs the heap is created before the hook is armed; from then on the calls
  // only get pointers to existing storage.
  auto lcfg = std::make_unique<psy_cfg>();
  auto scfg = std::make_unique<psy_cfg>();
  auto l = std::make_unique<psy_channel>();
  auto r = std::make_unique<psy_channel>();
  std::vector<int32_t> spec(2048), fft_in(1024, 5), fft_out(1024), scratch(1024);
  std::vector<int16_t> pcm(2048);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
  std::vector<uint8_t> area(1636);
  aacenc_psy_out_ch out[2];
  psy_out_el el{};

  aactest::alloc_hook_arm();
  psy_cfg_init(*lcfg, 48000, 64000, 15300, 2, 3, false);
  psy_cfg_init(*scfg, 48000, 64000, 15300, 2, 3, true);
  psy_channel_init(*l, spec.data());
  // The two channels share one spectrum buffer, 1024 lines each.
  psy_channel_init(*r, spec.data() + 1024);
  psy_channel* chs[2] = {l.get(), r.get()};
  aacenc_stereo_prepro sp{};
  aacenc_stereo_prepro_init(sp, 64000, 48000, 15300, 40, 49, false);
  // Several frames are run so that calls working on state left by an earlier frame are covered
  // too: the energies passed to the update come from this frame's analysis, and sp is used again
  // by the next apply.
  for (int f = 0; f < 3; ++f) {
    aacenc_stereo_prepro_apply(sp, pcm.data(), 1024);
    // The samples are interleaved, so channel 1 starts one sample in.
    const int16_t* p[2] = {pcm.data(), pcm.data() + 1};
    psy_analyse(*lcfg, *scfg, chs, 2, p, 2, true, out, el, scratch.data());
    aacenc_stereo_prepro_update(sp, out[0].win_energy, out[1].win_energy, out[0].hp_energy,
                         out[1].hp_energy, out[0].exp, out[1].exp, 3000, el.activity);
  }
  aacenc_fft_r8(fft_in.data(), fft_out.data(), 512);
  aacenc_core_bw bw{};
  aacenc_core_bw_init(bw, area.data(), 1536, 13);
  aacenc_sbr_bits_put(bw, 0x55, 8);
  aacenc_tp_t tp{};
  latm_header h{};
  h.mux_config_present = 1;
  aacenc_latm_asc_defaults(h.asc, 48000, 2);
  aacenc_tp_loas_init(tp, h);
  aacenc_out_desc_t d{area.data(), 0, 0, 0};
  aacenc_tp_begin(tp, d);
  aacenc_tp_end(tp, 800, 100, d);
  // Disarm before the expectation, because GoogleTest may itself allocate when it reports a
  // failure.
  const int allocations = aactest::alloc_hook_disarm();
  EXPECT_EQ(allocations, 0);
}

TEST(AacEncAlloc, TheHookCatchesAnAllocation) {
  bool thrown = false;
  aactest::alloc_hook_arm();
  // Calls the operator functions directly, since a compiler may drop a new expression whose result
  // is unused. The delete is not reached when the hook throws.
  try {
    ::operator delete(::operator new(16));
  } catch (const std::bad_alloc&) {
    // Only a flag is set here, as the hook is still armed.
    thrown = true;
  }
  const int count = aactest::alloc_hook_disarm();
  EXPECT_TRUE(thrown);
  EXPECT_EQ(count, 1);
}

}  // namespace
