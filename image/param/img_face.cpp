/*
 * Keeps one installed set of face detection callbacks and passes five-word requests to the
 * detector, as a pass or fail or as its raw result; a reference record is stored beside them.
 */
#include "image/img_face.h"

#include <cstring>

#include "image/img_state.h"
#include "system.h"

namespace {

struct face_state {
  face_detect_ops ops;
  uint8_t ref[IMG_REF_RECORD_SIZE];
};
face_state fs;
FW_BSS(fs);

}  // namespace

int img_register_face_detect(const face_detect_ops* table) {
  if (!table || img_ct.face_detect_installed) return -1;
  // A null slot keeps what fs.ops already holds, yet the table still uses up the single
  // registration.
  if (table->slot0) fs.ops.slot0 = table->slot0;
  if (table->slot1) fs.ops.slot1 = table->slot1;
  if (table->detect) fs.ops.detect = table->detect;
  img_ct.face_detect_installed = 1;
  return 0;
}

// A zero result counts as failure here, while img_face_detect_count returns that zero unchanged.
int img_run_face_detect(const uint32_t a[5]) {
  if (!a || !fs.ops.detect) return -1;
  return fs.ops.detect(a[0], a[1], a[2], a[3], a[4]) != 0 ? 0 : -1;
}

int img_face_detect_count(const uint32_t a[5]) {
  if (!a || !fs.ops.detect) return -1;
  return static_cast<int>(fs.ops.detect(a[0], a[1], a[2], a[3], a[4]));
}

int img_set_ref_record(const uint8_t* rec) {
  if (!rec) return -1;
  std::memcpy(fs.ref, rec, sizeof fs.ref);
  img_ct.ref_set = 1;
  return 0;
}

const uint8_t* img_ref_record() { return fs.ref; }
