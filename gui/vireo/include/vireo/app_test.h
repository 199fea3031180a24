// The application's test target "app" of the shell's "t" command: key events and HMI messages
// from the console or a batch file, memory-pool statistics, the VDSP monitor, a video output's
// colour conversion, the encoder's adaptive-quantisation settings, the coloured debug print's
// level and a stream implementation's card throughput.
#pragma once
#include <cstdint>

struct qovsh_env;

// The adaptive-quantisation settings: the switch (1 on) and the ten biases and strengths in
// their order (intra16x16, intra4x4, inter16x16, inter8x8, direct16x16, direct8x8 biases,
// me_lambda_qp_offset, aqp_strength, alpha, beta).
struct app_aqp_settings {
  uint32_t on;
  uint8_t v[10];
};
extern app_aqp_settings app_aqp;

// One batch step as a batch file's line gives it.
struct app_batch_step {
  uint32_t op;  // 1 sleep, 2 key, 3 hmi, 201 loop, 202 end
  uint32_t a1, a2;
  uint32_t unused;
};
static_assert(sizeof(app_batch_step) == 16);

int app_test_target(qovsh_env* env, int argc, char** argv);
