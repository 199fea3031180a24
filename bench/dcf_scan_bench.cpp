// The first rescan of a card holding 20,000 recordings in 25 folders, in host CPU time, against
// mdir listing the same image recursively (a timed program). The rescan reads only the newest
// folder before it returns; the full scan (the refresh task's background part waited for) is
// printed beside it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_clock.h"
#include "host.h"
#include "mw/dmf.h"
#include "mw/mw_util.h"
#include "mwrig.h"
#include "tools.h"

namespace {
uintptr_t U(const void* p) { return reinterpret_cast<uintptr_t>(p); }
}  // namespace

int main(int argc, char** argv) {
  const int folders = argc > 1 ? std::atoi(argv[1]) : 25;
  const int per_folder = argc > 2 ? std::atoi(argv[2]) : 800;
  fstest::TempDir dir;
  const std::string img = dir.file("card.img");
  mwrig::make_card(img, 1ull << 30);
  const std::string host = dir.file("DCIM");
  for (int f = 0; f < folders; ++f) {
    const std::string d = host + "/" + std::to_string(100 + f) + "MEDIA";
    fstest::must("mkdir -p " + d);
    for (int n = 1; n <= per_folder; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "/QOVA%04d.MP4", n);
      hosttest::write_file(d + name, {});
    }
  }
  fstest::must("MTOOLS_SKIP_CHECK=1 mcopy -s -i " + mwrig::volume(img) + " " + host + " ::/");
  const double mdir_cpu =
      bench::command_cpu("MTOOLS_SKIP_CHECK=1 mdir -/ -i " + mwrig::volume(img) + " ::/");
  CardSpec spec;
  spec.image = img;
  spec.speed = "instant";
  mwrig::Rig rig(spec);
  if (!rig.ready() || mdir_cpu <= 0) return 1;
  double first = 0, full = 0;
  int32_t rc_first = -1, rc_full = -1;
  rig.on_task([&] {
    const int32_t drive = 3;
    mw_set_root_drive(&drive);
    static const DCF_ROOT_CFG cfg = dcf_root_cfg_std(nullptr, nullptr, u"MEDIA", u"QOVA");
    const DMF_ROOT_REQ req{u'D', DMF_VR_VIDEO, DMF_ID_DCF, &cfg};
    int32_t id = -1;
    AMP_dmf_cmd(DMF_CREATE_ROOT, U(&req), U(&id));
    dmf_config_map(DMF_VR_VIDEO, DMF_ID_DCF);
    double t0 = bench::cpu_now();
    rc_first = AMP_dmf_cmd(DMF_RESCAN, 0, U(u"D:"));
    first = bench::cpu_now() - t0;
    t0 = bench::cpu_now();
    rc_full = AMP_dmf_cmd(DMF_RESCAN_WAIT, 0, U(u"D:"));
    full = bench::cpu_now() - t0;
  });
  std::printf("card: %d folders x %d objects\n", folders, per_folder);
  std::printf("mdir -/ of the image:          %.4f s CPU\n", mdir_cpu);
  std::printf("first rescan (returns):        %.4f s CPU  ratio %.3f\n", first, first / mdir_cpu);
  std::printf("rescan with background waited: %.4f s CPU  ratio %.3f\n", full, full / mdir_cpu);
  return rc_first == 0 && rc_full == 0 ? 0 : 1;
}
