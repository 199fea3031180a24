// The image pipeline's test target "img" of the shell's "t" command: a dispatcher over its
// options, each a small handler that drives the sensor, the image manager, the 3A and
// calibration layer, the DSP or the application's middleware wrappers from the console.
#pragma once
#include <cstdint>

struct qovsh_env;

// Gives the compiled-in "img" record of the test-target chain its handler (the bring-up, once the
// middleware is up).
int img_test_register();
int img_test_target(qovsh_env* env, int argc, char** argv);

// The application's middleware wrappers the options use, which the image layer cannot name: the
// operating-mode configuration and the recorder's video-input pair. Each answers -1 until the
// application fills it in.
struct img_test_app_ops {
  int32_t (*config)(uint32_t stm, uint32_t flag);
  int32_t (*rec_pair)(uint16_t a, uint16_t b);
};
extern img_test_app_ops img_test_app;

// The stabiliser's entries the "-eis" and "-raw" options use. Each answers -1 (and the switches
// say so on the debug print) until a stabiliser fills it in.
struct img_test_stab_ops {
  int (*enable)();
  int (*disable)();
  int (*set_request)(uint8_t which, uint32_t value);
  int (*check_off)();
  int (*capwin_ctrl)(int32_t x, int32_t y);
  int (*sample_hook)(uint32_t on, void* rings);
  int (*set_shake)(int32_t* a, int32_t* b, int32_t* c);
  uint32_t (*window_value)();
};
extern img_test_stab_ops img_test_stab;

// The strobe of the lens interface: state {level, status} (level 2 fully charged), charging and
// the fire switch. This board has no strobe: each answers -1 and fills nothing.
struct img_strobe_state {
  uint16_t level, status;
};
struct img_test_strobe_ops {
  int (*get_state)(img_strobe_state* out);
  int (*charge)(uint32_t on);
  int (*fire)(uint32_t on);
};
extern img_test_strobe_ops img_test_strobe;

// The AF library's parameter access: -1 until an AF library fills it in.
extern int (*img_test_af_param)(uint32_t index, int32_t* value);

// A face found by the face-detection operations, in pixels of the picture handed to them. The
// detect operation of the registered table is called as detect(luma, chroma, width | height <<
// 16, kind, faces) with kind 1 faces and 2 smiles; it answers the number of faces it wrote.
struct img_test_face {
  uint16_t x, y, w, h;
};
static_assert(sizeof(img_test_face) == 8);
inline constexpr uint32_t IMG_TEST_FACES = 32;
