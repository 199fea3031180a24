// The default-configuration switch that the DSP boot turns on while it builds the boot
// configuration. The boot record keeps it once the boot exists; until then it lives here.
#include "dsp/dsp_cmd.h"
#include "system.h"

namespace {
int building;
FW_BSS(building);
}  // namespace

int iav_default_cmd_building() { return building; }
void iav_default_cmd_building_set(int on) { building = on != 0; }
