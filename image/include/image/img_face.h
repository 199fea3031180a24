// The face-detection hooks of the image manager and the reference record. No detector is built
// into this configuration: until one is installed, detection answers -1.
#pragma once
#include <cstdint>

// Three hooks, installed once; slot 2 detects (five word arguments, nonzero = found).
struct face_detect_ops {
  uint32_t (*slot0)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
  uint32_t (*slot1)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
  uint32_t (*detect)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
};
// -1 when a table was installed before; else each non-null slot replaces the built-in one.
int img_register_face_detect(const face_detect_ops* table);
// 0 when the detect hook is there and answers nonzero; -1 otherwise.
int img_run_face_detect(const uint32_t a[5]);
// The detect hook's own answer (the faces it found), or -1 without a hook.
int img_face_detect_count(const uint32_t a[5]);

inline constexpr uint32_t IMG_REF_RECORD_SIZE = 16;
int img_set_ref_record(const uint8_t* rec);
const uint8_t* img_ref_record();
