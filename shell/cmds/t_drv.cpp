// The driver test list of the "t" command: the I2C target "idc" and the stepper motor's. The I2C
// target's usage text lies with the codec chip's driver.
#include <cstring>

#include "audio/aud_hw.h"
#include "cmds.h"
#include "qovsh.h"
#include "test_target.h"

namespace {

constexpr const char* IDC_SUBCOMMANDS[] = {"config", "write", "read", "speed", "check", "scan"};

int t_idc(qovsh_env* env, int argc, char** argv) {
  if (argc >= 2)
    for (const char* sub : IDC_SUBCOMMANDS)
      if (std::strcmp(argv[1], sub) == 0) return 0;
  tlv320aic31_idc_usage([](void* e, const char* text) { qovsh_printf(static_cast<qovsh_env*>(e), "%s", text); },
                        env, argv[0]);
  return 0;
}

int t_stepper_motor(qovsh_env*, int, char**) { return 0; }

}  // namespace

void t_drv_register() {
  cmd_register("idc", t_idc);
  cmd_register("stepper_motor", t_stepper_motor);
}
