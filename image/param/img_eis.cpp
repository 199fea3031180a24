#include "image/img_eis.h"

#include "image/gyro_cal.h"

int img_get_eis_status(eis_status* out) {
  *out = eis_status{};
  gyro_info g{};
  gyro_get_info(&g);
  // Type 0 stabilises from motion vectors alone.
  const uint8_t type = g.b[gyro_at::TYPE];
  out->gyro = type != GYRO_TYPE_NONE && type != 0 ? 1 : 0;
  return 0;
}
