// The mux manager's cycle (a timed program): frame notices sent to the "Recorder Mux Manager"
// task, each offered to the handler of one marked context (both mutexes taken and given back,
// the release pass and the finish check run), against the same notices sent to a bare task
// that only receives them from its own queue, in the same boot. Both cost the sender two task
// switches per message.
//   bench_recorder [notices per kind, default 20000]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_clock.h"
#include "kernel.h"
#include "mqueue.h"
#include "mw/mw.h"
#include "mw/recorder.h"
#include "mwrig.h"
#include "tools.h"

namespace {

uint32_t handled;
int bare_queue;

constexpr MW_RECORDER_DESC COUNTING{[] { return 0; },
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    [](uint32_t, uint32_t, int32_t, uint32_t) {
                                      ++handled;
                                      return 0;
                                    },
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr};

void bare_receiver(VP_INT) {
  for (;;) {
    uint32_t w = 0, a = 0, b = 0;
    if (rcv_mqueue(bare_queue, &w, &a, &b) < 0) break;
    ++handled;
  }
  ext_tsk();
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t n = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 20000;
  fstest::TempDir dir;
  const std::string img = dir.file("card.img");
  mwrig::make_card(img, 64ull << 20);
  CardSpec spec;
  spec.image = img;
  spec.speed = "instant";
  mwrig::Rig rig(spec);
  if (!rig.ready()) return 1;
  double rate[2] = {};
  bool ok = false;
  rig.on_task(
      [&] {
        int32_t id = -1;
        AMP_recorder_cmd(MW_REC_REGISTER, reinterpret_cast<uintptr_t>(&COUNTING),
                         reinterpret_cast<uintptr_t>(&id));
        static mmgr_context ctx{};
        ctx.in_use = 1;
        ctx.type = MMGR_TYPE_MOVIE;
        if (id < 0 || mw_mmgr_mark(static_cast<uint32_t>(id), 0, &ctx) < 0) return;
        bare_queue = acre_mqueue(128);
        static uint8_t stack[0x4000];
        const T_CTSK ctsk{TA_HLNG | TA_ACT, 0, bare_receiver, 81, sizeof stack, stack};
        if (bare_queue <= 0 || acre_tsk(&ctsk) <= 0) return;
        const int queues[2] = {mmgr_queue(), bare_queue};
        for (int k = 0; k < 2; ++k) {
          handled = 0;
          const double c0 = bench::cpu_now();
          for (uint32_t i = 0; i < n; ++i) snd_mqueue(queues[k], 0x50000000, 1, 0);
          dly_tsk(1);
          rate[k] = handled / (bench::cpu_now() - c0);
          if (handled != n) return;
        }
        ok = true;
      },
      3600 * sim::NS_PER_S);
  if (!ok) return 1;
  std::printf("frame notices, %u per kind\n", n);
  std::printf("  through the mux manager to one marked context: %.0f per CPU second\n", rate[0]);
  std::printf("  to a bare receiving task: %.0f per CPU second\n", rate[1]);
  std::printf("  ratio: %.2f\n", rate[0] / rate[1]);
  return 0;
}
