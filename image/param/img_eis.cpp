#include "image/img_eis.h"

int img_get_eis_status(eis_status* out) {
  *out = eis_status{};
  return 0;
}
