// Factory calibration: the per-unit results (lens, gyro, shutter, shading, vignette, bad pixels,
// white balance, black level) kept in object store instance 1 "calib", the start-up that loads,
// checks, rebuilds and applies them, the "cal.txt" command a factory operator puts on a card, the
// countdown before a run and the result of every run.
//
// Store objects: 0 the status block, 1 to 4 data blocks 2 to 5; every data block is held whole
// in a working buffer and every site owns one area of one block.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr int CAL_SITES = 13;
inline constexpr int CAL_NVD = 1;  // the object store instance

enum : uint8_t {
  CAL_ALL = 0,
  CAL_AF,
  CAL_GYRO,
  CAL_MSHUTTER,
  CAL_IRIS,
  CAL_LSC,
  CAL_VIGNETTE,
  CAL_BADPIXEL,
  CAL_WB,
  CAL_ISO,
  CAL_BLC,
  CAL_FF,
  CAL_TILT,
};
inline constexpr uint8_t CAL_CMD_STATUS = 0xF0;
inline constexpr uint8_t CAL_CMD_RESET = 0xF1;

// Result codes the framework itself sets; the site procedures add their own (5 to 20).
enum : uint8_t {
  CAL_OK = 0,
  CAL_ERR_NORMAL = 1,
  CAL_ERR_PARAM = 2,
  CAL_ERR_UNSUPPORTED = 3,
  CAL_ERR_NO_GYRO = 4,
};

struct cal_site {
  uint8_t device_id;
  uint8_t version;
  uint8_t status;  // 0 not calibrated; bits a site's procedure sets; 1 calibrated
  uint8_t enable;
  uint32_t size;
  uint8_t zero[8];
};
static_assert(sizeof(cal_site) == 16);

struct cal_args {
  uint16_t v[16];
};
static_assert(sizeof(cal_args) == 32);

struct cal_status_block {
  cal_site site[CAL_SITES];  // entry 0 stays zero
  uint8_t zero0[0x30];
  cal_args args[CAL_SITES];  // each site's arguments of its last successful run
  uint8_t zero1[0x160];
};
static_assert(sizeof(cal_status_block) == 0x400);
static_assert(offsetof(cal_status_block, args) == 0x100 &&
              offsetof(cal_status_block, zero1) == 0x2A0);

struct cal_result {
  uint8_t status;  // the site's status before a run; the new status after it
  uint8_t code;
  uint8_t count;      // values, 0 to 4
  uint8_t value[16];  // four signed 32-bit values, little-endian, without alignment
  uint8_t zero[13];
};
static_assert(sizeof(cal_result) == 32 && offsetof(cal_result, value) == 3);
void cal_result_set(cal_result* r, uint8_t code, std::span<const int32_t> values);
int32_t cal_result_value(const cal_result& r, int i);

struct cal_block_info {
  uint8_t id;
  uint32_t size;
  uint8_t* buf;
};

// The data blocks: ids 2 to 5 in objects 1 to 4.
inline constexpr uint32_t CAL_BLOCK_SIZE[4] = {0x1000, 0x32000, 0x800, 0x100};
inline constexpr uint32_t cal_block_size(int id) {
  return id >= 2 && id <= 5 ? CAL_BLOCK_SIZE[id - 2] : 0;
}

// Where each site keeps its data: the boundaries every reader and writer keeps to (the size
// field of a site entry may claim more).
struct cal_area {
  uint8_t block;  // 0: none
  uint32_t offset, size;
};
inline constexpr cal_area CAL_AREA[CAL_SITES] = {
    {0, 0, 0},         {2, 0x000, 0x800},   {2, 0x800, 0x100},     {2, 0x900, 0x100},
    {2, 0xA00, 0x100}, {3, 0x00000, 0x200}, {3, 0x00200, 0x11600}, {3, 0x11800, 0x20800},
    {4, 0x000, 0x100}, {4, 0x100, 0x100},   {4, 0x200, 0x100},     {0, 0, 0},
    {0, 0, 0},
};
static_assert(CAL_AREA[CAL_BADPIXEL].offset + CAL_AREA[CAL_BADPIXEL].size == 0x32000);
static_assert(CAL_AREA[CAL_VIGNETTE].offset + CAL_AREA[CAL_VIGNETTE].size ==
              CAL_AREA[CAL_BADPIXEL].offset);
// A site's area in its working buffer (empty for sites without one).
std::span<uint8_t> cal_area_of(int site);

// The procedure of a site: 0 or -1, the outcome in the result record. Empty slots answer "Not
// supported"; the procedures fill the table.
using cal_proc = int (*)(const cal_args* args, cal_result* result);
extern cal_proc cal_procs[CAL_SITES];

// What the framework shows and starts in the application above it; each entry does nothing
// until the application fills it.
struct cal_app_ops {
  void (*hide)(uint32_t obj);
  void (*show)(uint32_t obj);
  // Puts the text into the string the result object shows and gives the object the colours.
  void (*text)(uint32_t obj, const char* text, uint32_t color1, uint32_t color2);
  void (*flush)();
  void (*countdown_done)();  // takes the countdown off its timer
  void (*lens_cal_data)(uint32_t kind, uint32_t count, const uint8_t* data);
  void (*gyro_params)(uint32_t first, const uint8_t* record);
};
extern cal_app_ops cal_app;

inline constexpr uint32_t CAL_GOBJ_TEXT = 0x15E;
inline constexpr uint32_t CAL_STRING = 0x11;

int cal_init();
int cal_load_block(int id, cal_block_info* info);
int cal_rebuild(int site);
int cal_save_all(int site);
int cal_check_site(int site);
int cal_init_site(int site);
int cal_set_site_status(int site, uint8_t status, const cal_args* args);
int cal_get_site_status(int site, uint8_t* status, cal_args* args);
int cal_save_status();
int cal_reset_status();
int cal_get_status_block(cal_status_block* out);
int cal_set_reference_table(const cal_site* table);
int cal_load_status();
// The factory image parameter table as calibrated (white balance), which the application
// installs in the image pipeline.
const uint8_t* cal_param_table();

int cal_run_script(const char* path);
// The command the last script left: code, arguments.
uint8_t cal_command();
const cal_args& cal_command_args();
void calib_timer_handler(int32_t event);
int cal_sys_command(uint8_t code, const cal_args* args, cal_result* result);
int cal_run_site(int site, const cal_args* args, cal_result* result);
int cal_execute(uint8_t code, const cal_args* args, cal_result* result);
int cal_format_result(uint8_t code, const cal_result* result, char* text, size_t size);
int cal_show_result(int result, const char* text);
int cal_apply_vignette_step(int step);
int cal_parse_number(const char* text, int32_t* out);
int cal_find_site(const char* name, uint8_t* id);
int cal_find_sys_command(const char* name, uint8_t* code);
const char* cal_site_name(int site);
// The enable byte of the working site table.
int cal_site_enabled(int site);
// The reason text of a result code ("" for a code without one).
const char* cal_reason(uint8_t code);

int qova_img_set_cal_data(const cal_block_info* infos);

// The factory copies of the video adjustment tables (three) and of the still table, as they were
// before any calibration.
const uint8_t* cal_factory_video_adj();
const uint8_t* cal_factory_still_adj();

// The procedures of the sites: the argument record in, the outcome in the result record (its
// status byte the site's status on entry), 0 or -1; each prints its own line.
int cal_af(const cal_args* args, cal_result* result);
int cal_gyro(const cal_args* args, cal_result* result);
int cal_mshutter(const cal_args* args, cal_result* result);
int cal_iris(const cal_args* args, cal_result* result);
int cal_lsc(const cal_args* args, cal_result* result);
int cal_vignette(const cal_args* args, cal_result* result);
int cal_badpixel(const cal_args* args, cal_result* result);
int cal_wb(const cal_args* args, cal_result* result);
int cal_iso(const cal_args* args, cal_result* result);
int cal_blc(const cal_args* args, cal_result* result);
// The fixed-focus monitor: the focus value once a second until a key is pressed.
int cal_fixed_focus(const cal_args* args, cal_result* result);

// The vignette tables as loaded: the valid byte, the number of zoom steps and each step's zoom
// position.
int cal_vignette_descriptor(uint8_t* valid, uint8_t* steps, uint32_t zoom[5]);
// The record of the vignette gain command (0xB600084A), 24 bytes: enable, the table parameters
// (grid, horizontal and vertical points, lookup shift), three zero bytes, then the DRAM addresses
// of the four gain planes; the command's second word points at the step's 17-byte capture block.
inline constexpr uint32_t IMG_VIGNETTE_GAIN_SIZE = 24;
