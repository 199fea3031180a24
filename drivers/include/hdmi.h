// The HDMI transmitter and what it knows of the sink: the EDID read over the display data
// channel (I2C bus 1), the parsed sink capabilities, the timing table of CEA-861 and monitor
// formats, and the transmitter driver registered as "QOVA" in HDMI slot 0.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vdev.h"

#pragma pack(push, 1)
struct hdmi_timing {
  uint16_t pclk;  // 10 kHz units
  uint16_t hact, vact, hblank, vblank, hfp, vfp, hsync, vsync, himg_mm, vimg_mm;
  uint8_t hborder, vborder, interlaced, stereo, sync_type;
  uint8_t assumed;  // 1: added for a format the sink did not list, never one it offers
  uint8_t reserved;
  uint8_t code;  // the matching timing-table code
};
static_assert(sizeof(hdmi_timing) == 30);

struct hdmi_vic_entry {
  uint8_t code;
  uint16_t s3d;      // bit s: 3D structure s supported
  uint16_t s3d_ext;  // 3D detail mask
};
static_assert(sizeof(hdmi_vic_entry) == 5);

// One row of the timing table.
struct cea_timing {
  uint8_t code, code2, variant;
  uint16_t pclk;
  uint8_t flags;     // bit 0 V sync positive, bit 1 H sync positive, bit 2 interlaced
  uint16_t refresh;  // Hz x 100
  uint16_t htotal, vtotal, hsync_bp, vsync_bp, hact, vact, unused;
  uint16_t hsync, vsync, vbp, hbp, hfp, vfp, half_line;
  uint8_t pixrep;
};
static_assert(sizeof(cea_timing) == 37);
#pragma pack(pop)

inline constexpr unsigned HDMI_TIMINGS = 32;
inline constexpr unsigned HDMI_VICS = 16;
inline constexpr unsigned HDMI_3D_ENTRIES = 10;
inline constexpr unsigned CEA_TIMING_ROWS = 82;

// The sink-capability record.
struct hdmi_sink_caps {
  uint8_t error;      // 0 fine, 0xFF not read, else an EDID error code
  uint8_t sink_kind;  // 2 HDMI vendor block seen, 4 EDID error, else 0
  uint8_t cable;      // cable status
  uint8_t ext_place;  // 1 CEA extension in block 1, 0 after a block map
  uint8_t* base_p;
  uint8_t base[128];
  uint8_t* blk1_p;
  uint8_t blk1[128];
  uint8_t* map_p;
  uint8_t* std_timing_p[8];
  uint8_t* desc_p[4];
  uint8_t* blk2_p;
  uint8_t blk2[128];
  uint8_t* blk3_p;
  uint8_t blk3[128];
  hdmi_timing timing[HDMI_TIMINGS];
  uint16_t format_row;
  uint16_t reserved;
  uint8_t missing;  // bit 0 no 480i code seen, bit 1 no 576i code seen
  uint8_t hz50;
  uint8_t oui[3];
  uint8_t phys[2];  // A.B, C.D
  struct {
    uint8_t flags, max_tmds, latency_flags, vlat, alat, ivlat, ialat, flags3d, lengths;
    uint8_t hdmi_vic[7];
    uint16_t s3d_all, s3d_mask;
    uint8_t entry[HDMI_3D_ENTRIES][2];
  } vsdb;
  uint8_t colour;  // bit 0 RGB, bit 1 YCbCr 4:4:4, bit 2 YCbCr 4:2:2
  uint32_t audio;
  hdmi_vic_entry vic[HDMI_VICS];
};
static_assert(sizeof(hdmi_sink_caps::vsdb) == 40);

// EDID error codes.
enum : uint8_t {
  EDID_OK = 0,
  EDID_BAD_HEADER = 8,
  EDID_VERSION = 9,
  EDID_NO_EXTENSION = 12,
  EDID_NO_HDMI = 13,
  EDID_BLOCK_MAP = 14,
  EDID_CORRUPTED = 16,
  EDID_CHECKSUM = 17,
  EDID_NO_TIMING = 33,
  EDID_UNREAD = 0xFF,
};
// Cable status codes.
enum : uint8_t {
  HDMI_CABLE_CHECK_EDID = 1,
  HDMI_CABLE_HDMI = 3,
  HDMI_CABLE_DVI = 4,
  HDMI_CABLE_UNPLUG = 0x10,
  HDMI_CABLE_DVI_NO_POWER = 0x13,
};

// hdmi_state, as hdmi_get_state copies it out.
#pragma pack(push, 1)
struct hdmi_state_rec {
  uint32_t vcap, reserved, audio_row, colour;
  uint8_t s3d, s3d_detail, reserved2[2];
};
#pragma pack(pop)
static_assert(sizeof(hdmi_state_rec) == HDMI_STATE_SIZE);

// ---- EDID and sink capabilities ----
// Reads the blocks into the record (error 17 and cable status 0x10 on a checksum failed twice, or
// on a read the bus failed): 0, or -1.
int hdmi_edid_read(hdmi_sink_caps* caps);
// Parses what was read: 0, or the error code (also in the record).
int hdmi_edid_parse(hdmi_sink_caps* caps);
// One 128-byte block over the DDC: the byte sum (0 when the checksum holds); a bus failure
// answers 0x100 and clears the buffer.
int hdmi_read_edid_block(uint32_t segment, uint32_t offset, uint8_t* buf);
int hdmi_cea_timing(uint32_t row, uint8_t* out);
const cea_timing* hdmi_cea_row(uint32_t row);
void hdmi_add_cea_timing(hdmi_sink_caps* caps, uint32_t code);
int hdmi_timing_search(hdmi_sink_caps* caps, uint16_t hact, uint16_t vact, uint16_t hfp,
                       uint8_t interlaced);
uint32_t hdmi_video_cap(const hdmi_sink_caps* caps);
const char* hdmi_edid_message(uint8_t code);

// ---- The transmitter ----
// Registers "QOVA" in slot 0 and starts hot-plug detection.
int hdmi_class_init();
hdmi_sink_caps* hdmi_sink();
int hdmi_config_vout(uint32_t ch, uint32_t mode, uint32_t flag);
int hdmi_vic_check(uint32_t ch, uint32_t row);
// The hot-plug handler's one run (the cyclic handler's body).
void hdmi_hotplug_poll();
// The CEC service's seams until it is there: its start-up, its plug-in signal and EDID ready.
struct hdmi_cec_hooks {
  void (*start)(hdmi_dev* d);
  hdmi_listener plug;
  void (*edid_ready)();
};
extern hdmi_cec_hooks hdmi_cec;
