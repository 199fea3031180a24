// Extension tracks: small application frames (time, speed and GPS text) carried beside the video
// of a movie. Recording, a periodic task asks a generator for a frame and writes it, stamped with
// its presentation time, into a DSP buffer object for the recorder; playing, the task takes the
// frames from the buffer object in step with the decoder and hands each to a consumer. Reached
// through AMP_ext_cmd (module byte 0xC1) once `mw_ext_desc` is installed with 0xC1000001.
#pragma once
#include <cstdint>

#include "mw/mw.h"

inline constexpr uint32_t EXT_INSTALL = 0xC1000001;
inline constexpr uint32_t EXT_ENABLE = 0xC1000002;
inline constexpr uint32_t EXT_DISABLE = 0xC1000003;
inline constexpr uint32_t EXT_SET_INTERVAL = 0xC1000006;
inline constexpr uint32_t EXT_SET_READ = 0xC1000007;
inline constexpr uint32_t EXT_SET_WRITE = 0xC1000008;
inline constexpr uint32_t EXT_RESET = 0xC1000009;
inline constexpr uint32_t EXT_START = 0xC100000A;
inline constexpr uint32_t EXT_PAUSE = 0xC100000B;
inline constexpr uint32_t EXT_STOP = 0xC100000C;
inline constexpr uint32_t EXT_SET_OBJ = 0xC100000D;
inline constexpr uint32_t EXT_SET_GEN = 0xC100000E;
inline constexpr uint32_t EXT_GET_LAST = 0xC100000F;
inline constexpr uint32_t EXT_SET_CONSUMER = 0xC1000010;
inline constexpr uint32_t EXT_CREATE = 0xC1000011;
inline constexpr uint32_t EXT_DELETE = 0xC1000012;
inline constexpr uint32_t EXT_SET_BUF_SIZE = 0xC1000014;
inline constexpr uint32_t EXT_GET_BUF_SIZE = 0xC1000015;
inline constexpr uint32_t EXT_SET_DELAY = 0xC1000016;

inline constexpr int EXT_INSTANCES = 2;
inline constexpr uint32_t EXT_MIN_INTERVAL = 500;

// A generator fills the size and the address of the next frame; 0.
using ext_gen_fn = int32_t (*)(uint32_t* size, const uint8_t** data);
// A consumer receives each frame delivered in playback.
using ext_consumer_fn = void (*)(uint32_t size, const uint8_t* data);

// What 0xC100000F fills (argument 1 points to it): the size of the last frame delivered and the
// instance's frame buffer.
struct ext_last_frame {
  uint32_t size;
  const uint8_t* data;
};

extern const MW_MODULE_DESC mw_ext_desc;

// The installed implementation's function operation, or -1 with "No EXT was registered.".
int32_t mw_ext_func(uint32_t cmd, uintptr_t a1, uintptr_t a2);
// The default generator: a 20-byte counting text.
int32_t ext_dummy_gen(uint32_t* size, const uint8_t** data);

// The generators a recorder's track registration names by row: its 32-bit parameter word cannot
// carry a generator's address on every host. Row 0 is always the default generator; the layers
// that own the others add them at start-up.
inline constexpr uint32_t EXT_GEN_ROWS = 4;
// The row of `gen`: the one it already holds, else the first free one; -1 when none is free.
int32_t ext_add_generator(ext_gen_fn gen);
// The generator of row `row`, or nullptr when the row holds none.
ext_gen_fn ext_generator(uint32_t row);
// Frames of an instance dropped in playback because they did not fit its frame buffer.
uint32_t ext_dropped_frames(int instance);
