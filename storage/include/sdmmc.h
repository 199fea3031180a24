// The SD/MMC/SDIO stack below the block drivers: the driver of the SD host controller
// (SDQOV_BASE, SDQOV_IRQ) with its two card slots, the command routines of the SD, MMC
// and SDIO command sets with their retries, card-status checks and recovery, the card
// identification and set-up, and the drives "SD/MMC" (slot 0, drive index 3) and "SDIO" (slot 1,
// drive index 11) that it registers with the card manager.
//
// Results: 0 or a negative code. -1..-5 controller and card failures, -10..-13 the driver's own
// time-outs and "No card.", -200..-218 the card-status error bits 31..13, -230..-234 the SDIO
// response flags, -300 the status could not be read back, -301 no memory. Every negative result
// of a command routine is also recorded, with its text, in the drive's I/O error ring.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel.h"
#include "arch/memmap.h"

struct SCM_CARD_INFO;

// ---- the controller ----

inline constexpr uint32_t SDQOV_CD_GPIO = 67;
inline constexpr int SDMMC_HOSTS = 2;  // host 1 is numbered only: this board has no such block
inline constexpr int SDMMC_SLOTS = 2;

// Register offsets and the bits the driver uses.
enum : uint32_t {
  SDQOV_DMA_ADDR = 0x00, SDQOV_BLK_SIZE = 0x04, SDQOV_BLK_COUNT = 0x06, SDQOV_ARG = 0x08,
  SDQOV_XFR_MODE = 0x0C, SDQOV_CMD = 0x0E, SDQOV_RESP0 = 0x10, SDQOV_RESP1 = 0x14,
  SDQOV_RESP2 = 0x18, SDQOV_RESP3 = 0x1C, SDQOV_STATE = 0x24, SDQOV_HOST_CTL = 0x28,
  SDQOV_PWR_CTL = 0x29, SDQOV_CLK_CTL = 0x2C, SDQOV_TMO_CTL = 0x2E, SDQOV_RESET = 0x2F,
  SDQOV_NIS = 0x30, SDQOV_EIS = 0x32, SDQOV_NIS_EN = 0x34, SDQOV_EIS_EN = 0x36,
  SDQOV_NIS_SIG = 0x38, SDQOV_EIS_SIG = 0x3A, SDQOV_ACMD12_ERR = 0x3C, SDQOV_CAPS = 0x40,
};
// The interrupt enables: normal status 0x1CF (command and transfer complete, DMA boundary,
// card insertion, removal and card interrupt), error status all ten sources (the DMA error,
// bit 9, included: without it a DMA fault would only end in the driver's time-out).
inline constexpr uint16_t SDQOV_NIS_ENABLES = 0x1CF;
inline constexpr uint16_t SDQOV_EIS_ENABLES = 0x3FF;
// Data time-out counter values.
inline constexpr uint8_t SDQOV_TMO_DEFAULT = 0x0E;
inline constexpr uint8_t SDQOV_TMO_BUSTEST = 0x07;
// A DMA range must stay inside one window of this size (the boundary programmed in the block
// size register).
inline constexpr uint32_t SDQOV_DMA_WINDOW = 512 * 1024;

// ---- results ----

inline constexpr int SDMMC_ERR_TIMEOUT = -1;
inline constexpr int SDMMC_ERR_CRC = -2;
inline constexpr int SDMMC_ERR_FAILURE = -3;
inline constexpr int SDMMC_ERR_INVALID = -4;
inline constexpr int SDMMC_ERR_UNUSABLE = -5;
inline constexpr int SDMMC_ERR_ISR_TIMEOUT = -10;
inline constexpr int SDMMC_ERR_DAT_LINE = -11;
inline constexpr int SDMMC_ERR_CMD_LINE = -12;
inline constexpr int SDMMC_ERR_NO_CARD = -13;
inline constexpr int SDMMC_ERR_STATUS_BASE = -200;  // -200 - (31 - bit)
inline constexpr int SDMMC_ERR_STATUS = -300;
inline constexpr int SDMMC_ERR_NOMEM = -301;

// The text of a code, null for a code without one.
const char* sdmmc_strerror(int code);

// ---- records ----

// Bus conditions applied by `set_bus`.
struct SDMMC_BUS {
  uint32_t clock_khz;  // 0: clock off
  uint32_t actual_hz;  // filled in by set_bus
  uint16_t vdd;        // supply: a bit number of the OCR, 0 none
  uint8_t bus_mode;    // 1 during identification
  uint8_t power_mode;  // 0 off, 2 on
};
inline constexpr uint8_t SDMMC_POWER_OFF = 0;
inline constexpr uint8_t SDMMC_POWER_ON = 2;
inline constexpr uint16_t SDMMC_VDD_DEFAULT = 23;

struct SDMMC_CID {
  uint8_t mid;
  uint16_t oid;
  uint8_t pnm[6];  // SD: five product-name characters and the revision
  uint32_t psn;
  uint8_t year;
  uint8_t month;
};

struct SDMMC_CSD {
  uint8_t csd_structure;
  uint8_t spec_vers;
  uint8_t taac;
  uint8_t nsac;
  uint8_t tran_speed;
  uint16_t ccc;
  uint8_t read_bl_len;
  uint8_t read_bl_partial;
  uint8_t write_blk_misalign;
  uint8_t read_blk_misalign;
  uint8_t dsr_imp;
  uint32_t c_size;  // high capacity: all 22 bits of 69..48; else 73..62
  uint8_t vdd_r_curr_min;
  uint8_t vdd_r_curr_max;
  uint8_t vdd_w_curr_min;
  uint8_t vdd_w_curr_max;
  uint8_t c_size_mult;
  uint8_t erase_blk_en;
  uint8_t sector_size;
  uint8_t wp_grp_size;
  uint8_t wp_grp_enable;
  uint8_t r2w_factor;
  uint8_t write_bl_len;
  uint8_t write_bl_partial;
  uint8_t file_format_grp;
  uint8_t copy;
  uint8_t perm_write_protect;
  uint8_t tmp_write_protect;
  uint8_t file_format;
};

// One card slot.
struct SDMMC_CARD {
  uint8_t slot;
  uint32_t ocr;
  SDMMC_CID cid;
  SDMMC_CSD csd;
  uint8_t ext_csd[512];
  uint16_t rca;
  uint8_t io_functions;
  uint8_t io_mem_present;
  uint32_t cis[8];
  uint32_t max_rate_hz;
  uint64_t capacity;
  uint32_t bustest_fail;  // bit 0: the 4-bit test failed, bit 1: the 8-bit test
  uint32_t clock_khz;
  uint32_t imposed_khz;   // the clock the caller of the initialisation imposed, 0 none
  uint32_t bus_width;
  uint32_t high_speed;
  int32_t format;         // -1 unknown, -2 initialisation failed, -3 volume not entered,
                          // 0 no recognised format, else the partition or FAT type
  uint32_t sd_v2;
  uint32_t high_capacity;
  uint32_t block_addr;
  uint32_t mmc_sector_mode;
  uint32_t init_retries;
  uint8_t present;
  uint8_t write_protect;
  uint8_t suspended;
  uint8_t initialised;
  uint8_t is_mmc;
  uint8_t is_sd;
  uint8_t is_sdio;
  uint32_t status;  // the last R1 status, or the R5 flags of an SDIO command
  uint8_t req_in_progress;
  uint8_t forced_hs;      // high speed forced on a running card; setup_khz is its earlier clock
  uint32_t setup_khz;
};

// Response types of SDMMC_CMD.
enum : uint32_t {
  SDMMC_RSP_NONE = 0, SDMMC_RSP_R1 = 1, SDMMC_RSP_R1B = 2, SDMMC_RSP_R2 = 3, SDMMC_RSP_R3 = 4,
  SDMMC_RSP_R4 = 5, SDMMC_RSP_R5 = 6, SDMMC_RSP_BUSY = 7, SDMMC_RSP_R6 = 8, SDMMC_RSP_R7 = 9,
};
// The command register's response bits of a type (anything unknown: no response).
uint16_t sdmmc_rsp_bits(uint32_t type);

struct SDMMC_CMD {
  uint32_t opcode;
  uint32_t arg;
  uint32_t resp[4];  // a 128-bit value, word 0 most significant
  uint32_t resp_type;
  uint32_t retries;
  uint32_t timeout_ms;
  int32_t error;
};
// Bits hi..lo (hi - lo < 32) of a response as the card standards number them.
uint32_t sdmmc_resp_bits(const SDMMC_CMD* cmd, unsigned hi, unsigned lo);

// Data flags.
inline constexpr uint32_t SDMMC_DATA_WRITE = 1u << 1;
inline constexpr uint32_t SDMMC_DATA_4BIT = 1u << 3;
inline constexpr uint32_t SDMMC_DATA_8BIT = 1u << 4;
inline constexpr uint32_t SDMMC_DATA_HS = 1u << 5;

struct SDMMC_DATA {
  void* buf;  // in DRAM
  uint32_t blksz;
  uint32_t blocks;
  int32_t error;
  uint32_t flags;
};

struct SDMMC_REQ {
  SDMMC_CMD* cmd;
  SDMMC_CMD* stop;  // may be null; the controller sends the stop itself
  SDMMC_DATA* data;  // null without a data phase
};

struct SDMMC_HOST;
using sdmmc_host_fn = int (*)(SDMMC_HOST* host, SDMMC_CARD* card);

// Host event-flag bits.
inline constexpr FLGPTN SDMMC_FLG_CMD = 1u << 0;
inline constexpr FLGPTN SDMMC_FLG_DATA = 1u << 1;

struct SDMMC_HOST {
  uint32_t host_no;
  SDMMC_BUS bus;
  SDMMC_CARD card[SDMMC_SLOTS];
  uint16_t rca;  // the card whose bus settings are applied
  SDMMC_REQ* req;  // the request in progress
  ID flag;
  sdmmc_host_fn card_present;
  sdmmc_host_fn write_protect;
  void (*request)(SDMMC_HOST* host, SDMMC_CARD* card, SDMMC_REQ* req);
  int (*reset_cmd_data)(SDMMC_HOST* host);
  int (*set_bus)(SDMMC_HOST* host, const SDMMC_BUS* bus, SDMMC_CARD* card);
  int (*power_off)(SDMMC_HOST* host, SDMMC_CARD* card);
  int (*reset_all)(SDMMC_HOST* host, SDMMC_CARD* card);
};

// ---- host level ----

// Starts host 0 (any other number does nothing and returns -1): the controller, its
// interrupts, and the registration of its two slots as drives.
int sdqov_host_init(int host);
SDMMC_HOST* sdmmc_get_host(int n);
void sdqov_request(SDMMC_HOST* host, SDMMC_CARD* card, SDMMC_REQ* req);

// The register wait: `width` 1, 2 or 4 bytes; `equal` 1 waits for (reg & mask) == value, 0 for
// a difference. Ten immediate reads, then one read per millisecond in a task (without delays
// where sleeping is not allowed). 0, or -1 when the register did not come round in time.
int sdqov_poll_reg(uint32_t addr, uint32_t mask, int width, int equal, uint32_t value);

// Interrupt handlers (the argument is the host).
void sdqov_isr(VP_INT arg);
void sdqov_cd_isr(VP_INT arg);
void sdqov_cd2_isr(VP_INT arg);

// Time-outs per slot index (host 0 slot 0: 0, host 1: 1, host 0 slot 1: 2).
inline constexpr int SDMMC_TMO_IDENT = 1;
inline constexpr int SDMMC_TMO_XFER = 2;
int sdmmc_set_timeout(int slot_index, int kind, uint32_t ms);
int sdmmc_get_timeout(int slot_index, int kind, uint32_t* ms);
int sdmmc_slot_index(const SDMMC_HOST* host, const SDMMC_CARD* card);
// The card manager's drive index of a card: 3, 11 (host 0 slots 0 and 1), 4 (host 1).
int sdmmc_drive_index(const SDMMC_HOST* host, const SDMMC_CARD* card);

// ---- command level ----

// The common wrapper: tries, stop after failed data transfers, and the re-initialisation of a
// card that carries a file system.
int sdmmc_recovery(SDMMC_HOST* host, SDMMC_CARD* card, SDMMC_REQ* req);

// What CMD5 answered.
struct SDMMC_IO_OCR {
  uint32_t ready;
  uint32_t functions;
  uint32_t mem_present;
  uint32_t ocr;  // bits 23..0
};

int sdmmc_go_idle(SDMMC_HOST* host, SDMMC_CARD* card);
int sdmmc_send_op_cond(SDMMC_HOST* host, SDMMC_CARD* card, uint32_t ocr, uint32_t* ocr_out);
int sdmmc_all_send_cid(SDMMC_HOST* host, SDMMC_CARD* card);
int sdmmc_send_relative_addr(SDMMC_HOST* host, SDMMC_CARD* card, uint16_t rca);
int sdmmc_set_dsr(SDMMC_HOST* host, SDMMC_CARD* card, uint16_t dsr);
int sdmmc_io_send_op_cond(SDMMC_HOST* host, SDMMC_CARD* card, uint32_t ocr, SDMMC_IO_OCR* out);
int sdmmc_switch(SDMMC_HOST* host, SDMMC_CARD* card, uint8_t access, uint8_t index,
                 uint8_t value, uint8_t cmd_set);
// `status`: 64 bytes in DRAM; its 16-bit fields come back in host order.
int sdmmc_switch_func(SDMMC_HOST* host, SDMMC_CARD* card, int mode, uint8_t group1,
                      uint8_t group2, uint8_t* status);
int sdmmc_select_card(SDMMC_HOST* host, SDMMC_CARD* card, uint16_t rca);
int sdmmc_send_if_cond(SDMMC_HOST* host, SDMMC_CARD* card);
int sdmmc_send_ext_csd(SDMMC_HOST* host, SDMMC_CARD* card, uint8_t* buf512);
int sdmmc_send_csd(SDMMC_HOST* host, SDMMC_CARD* card);
int sdmmc_send_cid(SDMMC_HOST* host, SDMMC_CARD* card);
int sdmmc_stop_transmission(SDMMC_HOST* host, SDMMC_CARD* card);
int sdmmc_send_status(SDMMC_HOST* host, SDMMC_CARD* card, uint32_t* status);
int sdmmc_bustest_read(SDMMC_HOST* host, SDMMC_CARD* card, uint8_t* buf, uint32_t len);
int sdmmc_go_inactive(SDMMC_HOST* host, SDMMC_CARD* card);
int sdmmc_set_blocklen(SDMMC_HOST* host, SDMMC_CARD* card, uint32_t len);
int sdmmc_read_single(SDMMC_HOST* host, SDMMC_CARD* card, uint32_t addr, uint8_t* buf);
int sdmmc_read_multi(SDMMC_HOST* host, SDMMC_CARD* card, uint32_t addr, uint8_t* buf,
                     uint32_t count);
int sdmmc_bustest_write(SDMMC_HOST* host, SDMMC_CARD* card, uint8_t* buf, uint32_t len);
int sdmmc_set_block_count(SDMMC_HOST* host, SDMMC_CARD* card, uint32_t count);
int sdmmc_write_single(SDMMC_HOST* host, SDMMC_CARD* card, uint32_t addr, uint8_t* buf);
int sdmmc_write_multi(SDMMC_HOST* host, SDMMC_CARD* card, uint32_t addr, uint8_t* buf,
                      uint32_t count);
int sdmmc_program_csd(SDMMC_HOST* host, SDMMC_CARD* card);
int sdmmc_set_write_prot(SDMMC_HOST* host, SDMMC_CARD* card, uint32_t addr);
int sdmmc_clr_write_prot(SDMMC_HOST* host, SDMMC_CARD* card, uint32_t addr);
int sdmmc_send_write_prot(SDMMC_HOST* host, SDMMC_CARD* card, uint32_t addr, uint8_t* buf4);
int sdmmc_erase_wr_blk_start(SDMMC_HOST* host, SDMMC_CARD* card, uint32_t addr);
int sdmmc_erase_wr_blk_end(SDMMC_HOST* host, SDMMC_CARD* card, uint32_t addr);
int sdmmc_erase_group_start(SDMMC_HOST* host, SDMMC_CARD* card, uint32_t addr);
int sdmmc_erase_group_end(SDMMC_HOST* host, SDMMC_CARD* card, uint32_t addr);
int sdmmc_erase(SDMMC_HOST* host, SDMMC_CARD* card);
int sdmmc_lock_unlock(SDMMC_HOST* host, SDMMC_CARD* card);
int sdmmc_io_rw_direct(SDMMC_HOST* host, SDMMC_CARD* card, int write, unsigned fn, int raw,
                       uint32_t addr, uint8_t data, uint8_t* out);
// Block mode: `count` blocks of `blksz` bytes; byte mode: `count` bytes.
int sdmmc_io_rw_extended(SDMMC_HOST* host, SDMMC_CARD* card, int write, unsigned fn, int block,
                         int incrementing, uint32_t addr, uint32_t count, uint32_t blksz,
                         uint8_t* buf);
int sdmmc_set_bus_width(SDMMC_HOST* host, SDMMC_CARD* card, uint32_t width_code);
int sdmmc_sd_status(SDMMC_HOST* host, SDMMC_CARD* card);
int sdmmc_send_num_wr_blocks(SDMMC_HOST* host, SDMMC_CARD* card, uint32_t arg);
int sdmmc_set_wr_blk_erase_count(SDMMC_HOST* host, SDMMC_CARD* card, uint32_t count);
int sdmmc_app_send_op_cond(SDMMC_HOST* host, SDMMC_CARD* card, uint32_t ocr, int hcs,
                           uint32_t* ocr_out);
int sdmmc_set_clr_card_detect(SDMMC_HOST* host, SDMMC_CARD* card, int connect);
int sdmmc_send_scr(SDMMC_HOST* host, SDMMC_CARD* card, uint8_t* buf8);

// The routine table: every command routine with its command and how it is sent.
enum : uint8_t { SDMMC_TMO_A = 0, SDMMC_TMO_T = 1 };
// How a routine obtains the card status after its command.
enum : uint8_t {
  SDMMC_ST_NONE,          // not a status command (R2, R3, R4, R6, R7, none)
  SDMMC_ST_R1,            // from the response; a CMD13 on failure
  SDMMC_ST_CMD13,         // from a CMD13 after the command
  SDMMC_ST_CMD13_ON_FAIL, // from the response; a CMD13 only on failure
  SDMMC_ST_R5,            // the R5 flags
};
struct SDMMC_ROUTINE {
  const char* name;
  uint8_t opcode;
  uint8_t app;  // an application command (CMD55 first)
  uint8_t resp_type;
  uint8_t retries;
  uint8_t timeout;  // SDMMC_TMO_A or SDMMC_TMO_T
  uint8_t status;
};
// Null-terminated.
extern const SDMMC_ROUTINE sdmmc_routines[];
const SDMMC_ROUTINE* sdmmc_find_routine(const char* name);

// ---- cards ----

// Identifies and sets up a card. retries: 0 keep trying while the card is in its slot, n > 0 at
// most n further attempts, negative none. clock_khz: 0 the card's own choice, else imposed.
int sdmmc_init_card(SDMMC_HOST* host, SDMMC_CARD* card, int retries, uint32_t clock_khz);
int sdmmc_reset_card(SDMMC_HOST* host, SDMMC_CARD* card);
int sdmmc_register_host(SDMMC_HOST* host);
int sdmmc_get_card_info(int host, int slot, SCM_CARD_INFO* info);
int sdmmc_suspend(SDMMC_HOST* host, SDMMC_CARD* card, int action);
int sdmmc_resume(SDMMC_HOST* host, SDMMC_CARD* card, int arg);
int sdmmc_reinit(SDMMC_HOST* host, SDMMC_CARD* card, int arg);
// The bus speed of a running SD memory card: mode 2 forces high speed (the switch function, then
// its clock), mode 0 gives back the speed of its set-up. 0, or a negative code (the card is no
// SD memory card, refuses high speed, or the mode is neither).
int sdmmc_set_card_speed(SDMMC_HOST* host, SDMMC_CARD* card, int mode);
// The capacity a decoded CSD describes, in bytes.
uint64_t sdmmc_csd_capacity(const SDMMC_CSD* csd, int high_capacity);
// The maximum transfer rate of a TRAN_SPEED byte, in Hz.
uint32_t sdmmc_tran_speed_hz(uint8_t tran_speed);

// Hands the storage layer the SD stack's entries for drives 3 and 11 (its link table): the
// host's start, the socket, the card record, the initialisation, the block driver's media change
// and transfers; and the file layer its start of the SD block drivers.
void sdmmc_storage_link();

// Print routines for SDIO cards.
void sdmmc_print_sdio_interface(uint8_t code);
void sdmmc_print_sdio_capability(uint8_t caps);
