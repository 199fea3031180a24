// The DSP interface's start-up, the DSP's memory and init data, the boot, the mode switches,
// the hang check, suspend, resume, stop, restart and hardware reset. The operation API's calls
// they need (chip select, timer mode, encode stop) live with the API.
#include "dsp/iav_boot.h"

#include <algorithm>
#include <cstring>

#include "arch/dram.h"
#include "arch/io.h"
#include "arch/memmap.h"
#include "dsp/cavlc_task.h"
#include "dsp/dsp_cmd.h"
#include "dsp/dsp_cmd_enc.h"
#include "dsp/dsp_cmd_sys.h"
#include "dsp/dsp_map.h"
#include "dsp/iav_cmd.h"
#include "dsp/iav_intr.h"
#include "dsp/iav_msg.h"
#include "dsp/iav_vout.h"
#include "dsp/iavobj.h"
#include "dsp/ucld.h"
#include "intc.h"
#include "irq.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"
#include "vin.h"

namespace {

constexpr uint32_t CTRL_REGS[2] = {DSP_CTRL0_BASE, DSP_CTRL1_BASE};
constexpr uint32_t DRAMC_DSP_BASE = DRAMC_BASE + 0x2c;
constexpr uint32_t DSP_RELEASE = 0xf, DSP_SUSPEND = 0xf0, DSP_RESUME = 0;
constexpr uint32_t DEFAULT_IMAGE_BYTES = 0x3000;
constexpr uint16_t DEFAULT_IMAGE_PITCH = 1920;

// State that outlives a single boot. The blocks in raw are taken once and used again, and init is
// the working copy that a boot writes to the fixed address where the DSP looks for it.
struct BootState {
  iav_dsp_mem_t mem;
  iav_boot_rec_t rec;
  dsp_init_data_t init;  // the RAM copy
  void* raw[4];
  // A default configuration was built that no boot or mode switch has handed the DSP yet.
  bool defaults_unsent;
};
BootState bs;
FW_BSS(bs);

uint32_t ms_now() {
  SYSTIM t{};
  get_tim(&t);
  return static_cast<uint32_t>(t.ltime);
}

const char* mode_name(uint32_t mode) {
  switch (mode) {
    case ENCODE_MODE: return "ENCODE_MODE";
    case DECODE_MODE: return "DECODE_MODE";
    case RESET_MODE: return "RESET_MODE";
    default: return "UNKNOWN_MODE";
  }
}

dsp_init_data_t* fixed_init() { return dram_at<dsp_init_data_t>(DSP_INIT_DATA_ADDR); }

void write_ctrl(uint32_t value) {
  writel(CTRL_REGS[0], value);
  writel(CTRL_REGS[1], value);
}

void reset_dsp_core() {
  for (uint32_t i = 0; i < 16; ++i) writel(DSP_RESET_BASE + 4 * i, 0x108);
  for (uint32_t i = 0; i < 16; ++i) writel(DSP_RESET_BASE + 4 * i, 0);
}

// A block of `size` bytes kept across boots (taken at the first use); 0 when none can be had.
uint32_t take(int slot, uint32_t size, int cached) {
  if (!bs.raw[slot]) {
    void* aligned = nullptr;
    if (get_align_buf(&aligned, &bs.raw[slot], size, 32, cached) != 0) {
      // Clearing the slot after a failed allocation lets a later boot try again.
      bs.raw[slot] = nullptr;
      return 0;
    }
    return dram_phys(aligned);
  }
  return 0;
}

// Packs two megabyte numbers into one register value, the code base in bits 16 to 23 and the memd
// base in bits 0 to 7. Bases of 0xc1200000 and 0xc1300000 give 0x00120013.
uint32_t dram_dsp_base_of(uint32_t code, uint32_t memd) {
  return ((code & 0x0ff00000u) >> 4) | ((memd & 0x0ff00000u) >> 20);
}

// The register value has no room for the low 20 bits of either base, so an address off a 1 MB
// boundary would be cut down to a different one.
bool aligned_1mb(uint32_t code, uint32_t memd) {
  return (code & 0xfffffu) == 0 && (memd & 0xfffffu) == 0;
}

void create_default_area() {
  if (bs.rec.default_area_exists) {
    printk("default cmd buffer has created");
    return;
  }
  const uint32_t a = take(3, DSP_CMD_AREA_SIZE, 0);
  if (!a) {
    printk("iav_default_cmd_config: no memory for the default configuration");
    return;
  }
  std::memset(dram_ptr(a), 0, DSP_CMD_AREA_SIZE);
  bs.rec.default_area = a;
  bs.rec.default_area_exists = 1;
  bs.init.default_config_ptr = dsp_addr_of(a);
  bs.init.default_config_size = DSP_CMD_AREA_SIZE;
}

// Waits for the encode or decode state to become idle, polling every millisecond.
bool wait_idle(uint32_t mode) {
  for (TMO waited = 0; waited < IAV_BOOT_IDLE_TMO; ++waited) {
    if (mode == ENCODE_MODE ? iav_get_encode_state() == ENC_IDLE_STATE
                            : iav_get_decode_state() == DEC_IDLE_STATE)
      return true;
    dly_tsk(1);
  }
  return false;
}

void poll_timer_mode() {
  // Gives up after 300 polls of 17 ms, about 5.1 seconds, and reports nothing. The caller has to
  // read the operation mode again to learn how it ended.
  for (int i = 0; i < 300 && iav_get_encode_op_mode() != TIMER_MODE; ++i) dly_tsk(17);
}

// The DSP reads the default configuration only at its release. A pipe that built one for a
// switch (the recorder's sensor input, preprocessing and windows after a playback) would
// otherwise find the DSP without them: its commands go to the DSP through the ring instead.
void send_built_defaults() {
  if (!bs.defaults_unsent || !bs.rec.default_area) return;
  // Cleared before sending, so one built configuration goes through the ring at most once, even
  // when some of its commands fail. Such a failure is printed and the remaining commands still go
  // out.
  bs.defaults_unsent = false;
  const auto* area = dram_at<dsp_cmd_area>(bs.rec.default_area);
  // The count comes from the area itself, so it is limited to the size of the command array before
  // it is used as a loop bound.
  const uint32_t n = std::min(area->num_cmds, DSP_CMD_MAX);
  for (uint32_t i = 0; i < n; ++i)
    if (iav_send_dsp_cmd(0, &area->cmd[i], DSP_CMD_SIZE, 0) != 0)
      printk("ERR: default command 0x%x not sent", area->cmd[i].cmd_code);
}

void enter_timer_mode() {
  const iav_video_encode_info_t rec{0, 1};
  set_video_encode_info(&rec);
}

}  // namespace

// The default-configuration switch that every builder reads.
int iav_default_cmd_building() { return bs.rec.building; }
void iav_default_cmd_building_set(int on) { bs.rec.building = on != 0; }

const iav_dsp_mem_t* iav_dsp_mem_get() { return &bs.mem; }
const iav_boot_rec_t* iav_boot_rec_get() { return &bs.rec; }
const dsp_init_data_t* iav_init_data_get() { return &bs.init; }

void iav_init(uint32_t dsp_buf, uint32_t region_size, uint32_t pool_size) {
  // The layout comes first because the boot and the mode switch work from the addresses stored
  // here. A failed pool or parameter buffer is only reported, and the remaining parts are still
  // initialised.
  iav_set_dsp_mem_layout(dsp_buf, region_size);
  if (iavobj_init(pool_size) != 0) printk("iav_init: no buffer-object pool");
  iav_intr_init();
  if (iav_alloc_cmd_bufs() != 0) printk("iav_init: no command parameter buffers");
  iav_vout_init();
  iav_msg_mem_init();
  cavlc_task_init();
}

int iav_set_dsp_mem_layout(uint32_t dsp_buf, uint32_t region_size) {
  ucld_addrs_t a{};
  ucld_set_dsp_addrs(&a);
  iav_dsp_mem_t& m = bs.mem;
  m.code_base = a.code;
  m.memd_base = a.memd;
  m.default_binary = a.dbin;
  // The blocks follow the default binary at fixed distances: the VIN shadow at 0x40000, the luma
  // image at 0x40400 and the chroma image at 0x43400. Moving one of them moves those after it.
  m.vin_shadow = a.dbin + 0x40000;
  m.default_image_y = m.vin_shadow + 0x400;
  m.default_image_uv = m.default_image_y + DEFAULT_IMAGE_BYTES;
  m.dsp_buf = dsp_buf;
  // The last 2 MB of the region are kept out of the DSP's buffer. The subtraction is unsigned, so
  // region_size must be larger than 0x200000.
  m.dsp_buf_size = region_size - 0x200000;
  // Misaligned bases are reported and leave dram_dsp_base as it was. The return value is 0 in both
  // cases, so only the printed lines tell the caller.
  if (!aligned_1mb(m.code_base, m.memd_base)) {
    printk("ERR: Base Address is not aligned to 1 MB");
    printk("Code_base_addr = 0x%X, memd_base_addr =0x%X", m.code_base, m.memd_base);
    return 0;
  }
  bs.rec.dram_dsp_base = dram_dsp_base_of(m.code_base, m.memd_base);
  printk("DRAM_DSP_BASE register setting is 0x%X", bs.rec.dram_dsp_base);
  return 0;
}

int iav_set_dram_dsp_base(uint32_t code_base, uint32_t memd_base) {
  if (!aligned_1mb(code_base, memd_base)) {
    printk("ERR: Base Address is not aligned to 1 MB");
    printk("Code_base_addr = 0x%X, memd_base_addr =0x%X", code_base, memd_base);
    return -1;
  }
  bs.rec.dram_dsp_base = dram_dsp_base_of(code_base, memd_base);
  return 0;
}

int iav_default_cmd_config(int on) {
  create_default_area();
  if (on) {
    printk("ON : dsp default configuration");
    // The switch goes on before the area is initialised and the chip select is built, because the
    // builders read it to decide where a command goes.
    bs.rec.building = 1;
    bs.defaults_unsent = true;
    if (bs.rec.default_area) {
      iav_default_cmd_init(bs.rec.default_area, 32);
      dsp_chip_select();
    }
  } else {
    bs.rec.building = 0;
    printk("OFF : dsp default configuration");
  }
  return 0;
}

int iav_boot_dsp(uint32_t mode) {
  iav_boot_rec_t& r = bs.rec;
  // A second call returns 0 whatever mode it asks for. Changing the mode of a running DSP is the
  // work of iav_change_dsp_mode().
  if (r.booted) return 0;
  // Set at the start to keep a second call out. The error paths below clear it again, so a failed
  // boot can be repeated.
  r.booted = 1;
  if (r.mode_flg <= 0) {
    // The flag group is created once and kept for later boots. TA_WMUL lets several tasks wait on
    // it, and TA_CLR clears its bits when a wait is satisfied, so one event cannot satisfy a later
    // wait.
    const T_CFLG f{TA_WMUL | TA_CLR, 0};
    const ER_ID id = acre_flg(&f);
    if (id > 0) r.mode_flg = static_cast<int16_t>(id);
    iav_set_mode_flag(r.mode_flg);
  }
  printk(" **** BOOT START %d ****", static_cast<int>(ms_now()));
  // The DSP is never released over microcode that did not arrive.
  if (iav_wait_ucode_ready(static_cast<int>(mode)) != 0) {
    printk("ERR: no DSP microcode, the DSP is not booted");
    r.booted = 0;
    return -1;
  }
  r.ucode_major = ucld_ucode_major();
  iav_set_dsp_op_mode(mode);
  if (r.dram_dsp_base == 0) printk("DRAM_DSP_BASE register setting is not ready");
  writel(DRAMC_DSP_BASE, r.dram_dsp_base);
  dsp_init_data_t& in = bs.init;
  in.default_binary_data_ptr = dsp_addr_of(bs.mem.default_binary);
  in.operation_mode = mode;
  // The command area.
  if (!r.cmd_area) r.cmd_area = take(0, DSP_CMD_AREA_SIZE, 1);
  if (!r.cmd_area || iav_cmd_ring_init(r.cmd_area) != 0) {
    printk("ERR: no DSP command area, the DSP is not booted");
    r.booted = 0;
    return -1;
  }
  std::memset(dram_ptr(r.cmd_area), 0, DSP_CMD_AREA_SIZE);
  // The command area is taken as cached memory, so the zeros must be written back before the DSP
  // reads them. The result queue is taken uncached and needs no such step.
  clean_d_cache_region(dram_ptr(r.cmd_area), DSP_CMD_AREA_SIZE);
  in.cmd_data_ptr = dsp_addr_of(r.cmd_area);
  in.cmd_data_size = DSP_CMD_AREA_SIZE;
  // The result queue.
  if (!r.result_queue) r.result_queue = take(1, DSP_RESULT_AREA_SIZE, 0);
  if (!r.result_queue) {
    printk("ERR: no DSP result queue, the DSP is not booted");
    r.booted = 0;
    return -1;
  }
  std::memset(dram_ptr(r.result_queue), 0, DSP_RESULT_AREA_SIZE);
  in.result_queue_ptr = dsp_addr_of(r.result_queue);
  in.result_queue_size = IAV_RQ_SIZE;
  r.msg_size = IAV_MSG_SLOT;
  iav_set_result_queue(r.result_queue, IAV_RQ_SIZE, IAV_MSG_SLOT);
  // The VOUT settings area, with the boot's default image.
  if (!r.vout_area) r.vout_area = take(2, sizeof(dsp_vout_data_t), 0);
  // Without a VOUT area the boot goes on and skips this part, unlike the command area and the
  // result queue, whose absence ends it.
  if (r.vout_area) {
    auto* v = dram_at<dsp_vout_data_t>(r.vout_area);
    std::memset(v, 0, sizeof *v);
    v->default_image_y_addr = dsp_addr_of(bs.mem.default_image_y);
    v->default_image_u_addr = dsp_addr_of(bs.mem.default_image_uv);
    v->default_image_pitch = DEFAULT_IMAGE_PITCH;
    // Six lines at a pitch of 1920 are 11520 bytes, which fits the 12288 bytes set aside for each
    // plane.
    v->default_image_height = 6;
    in.vout_set_ptr = dsp_addr_of(r.vout_area);
    iav_vout_set_boot_image(v->default_image_y_addr, v->default_image_u_addr);
    iav_register_vout_area(r.vout_area, 0);
    iav_vout_update(0);
  }
  // A black default picture.
  std::memset(dram_ptr(bs.mem.default_image_y), 0x10, DEFAULT_IMAGE_BYTES);
  std::memset(dram_ptr(bs.mem.default_image_uv), 0x80, DEFAULT_IMAGE_BYTES);
  // One call covers both planes because the chroma image starts right where the luma image ends.
  clean_d_cache_region(dram_ptr(bs.mem.default_image_y), 2 * DEFAULT_IMAGE_BYTES);
  if (!r.default_area_exists) create_default_area();
  in.default_config_size = DSP_CMD_AREA_SIZE;
  in.vin_shadow_registers_ptr = dsp_addr_of(bs.mem.vin_shadow);
  iav_set_vin_shadow(bs.mem.vin_shadow);
  *dram_at<uint32_t>(bs.mem.vin_shadow) = readl(VIN_BASE + VIN_STATUS) & VIN_STATUS_FID;
  in.DSP_buf_ptr = dsp_addr_of(bs.mem.dsp_buf);
  in.DSP_buf_size = bs.mem.dsp_buf_size;
  in.enable_512mb = DRAM_SIZE < 128u * 1024 * 1024 ? 1 : 0;
  // The init data must be complete and written back from the cache before write_ctrl() releases
  // the DSP. Fields set in the RAM copy after this point do not reach it.
  std::memcpy(fixed_init(), &in, sizeof in);
  clean_d_cache_region(fixed_init(), 128);
  printk_set_dsp_sections(bs.mem.code_base, bs.mem.memd_base, bs.mem.memd_base);
  bs.defaults_unsent = false;  // the DSP reads the area at its release
  write_ctrl(DSP_RELEASE);
  // The idle state, with a time-out: a DSP that never reports it is stopped again.
  if (!wait_idle(mode)) {
    printk("ERR: DSP boot time out, no idle state in %s", mode_name(mode));
    write_ctrl(DSP_SUSPEND);
    reset_dsp_core();
    iav_set_dsp_op_mode(UNKNOWN_MODE);
    r.booted = 0;
    return -1;
  }
  if (mode == ENCODE_MODE)
    printk(" **** BOOT DONE in %s, time: %d ****", mode_name(mode), static_cast<int>(ms_now()));
  else
    dsp_chip_select();
  printk("DSP boot done in %s", mode_name(mode));
  printk("*** Chip ID: %d ***", static_cast<int>(iav_get_chip_id()));
  return 0;
}

int iav_change_dsp_mode(uint32_t mode) {
  if (!bs.rec.booted) return 0;
  // The current mode is read from the init data at the fixed address, so that word has to be kept
  // in step with the DSP. The time-out path below restores it for this reason.
  const uint32_t cur = fixed_init()->operation_mode & 0xff;
  if (cur == mode) {
    printk("DSP is in %s", mode_name(mode));
    return 0;
  }
  if (cur == ENCODE_MODE) {
    if (iav_get_encode_state() != ENC_IDLE_STATE) {
      printk("ERR: DSP is not in ENC_IDLE_STATE");
      printk("ERR: change dsp mode");
      return -1;
    }
    // An all-zero record has no_wait at 0, so the call blocks until timer mode is reported or its
    // time-out passes. Leaving encode mode thus goes through timer mode first.
    const iav_video_encode_info_t stop{0, 0};
    set_video_encode_info(&stop);
    dly_tsk(17);
  } else if (cur == DECODE_MODE && iav_get_decode_state() != DEC_IDLE_STATE) {
    printk("ERR: DSP is not in DEC_IDLE_STATE");
    printk("ERR: change dsp mode");
    return -1;
  }
  bs.init.operation_mode = mode;
  // The new mode is written to the fixed address and cleaned from the cache before the reset
  // command, so that the DSP finds it there when it starts over.
  fixed_init()->operation_mode = mode;
  clean_d_cache_region(fixed_init(), 128);
  iav_begin_mode_switch();
  dsp_reset_operation_cmd();
  FLGPTN p = 0;
  if (twai_flg(bs.rec.mode_flg, IAV_MODE_FLG_SWITCHED, TWF_ORW, &p, IAV_SWITCH_TMO) != E_OK) {
    // The DSP never reported the new mode: it stays in the one it last reported, the init data
    // says so again, and commands are accepted again.
    printk("DSP change mode timeout.");
    // The first word of the result queue is taken as the last reported mode if it is no larger
    // than DECODE_MODE. Another value is not a mode, and the one held before the switch is used
    // instead.
    const uint32_t head = *dram_at<uint32_t>(bs.rec.result_queue);
    const uint32_t kept = head <= DECODE_MODE ? head : cur;
    bs.init.operation_mode = kept;
    fixed_init()->operation_mode = kept;
    clean_d_cache_region(fixed_init(), 128);
    iav_end_mode_switch(kept);
    iav_cmd_end_switch();
    iav_cmd_enable();
    return -1;
  }
  if (mode == DECODE_MODE) dsp_chip_select();
  // Sent only after the switch is confirmed. After a time-out the configuration stays marked as
  // unsent, and a later successful switch can still deliver it.
  send_built_defaults();
  printk("DSP change mode done in %s", mode_name(mode));
  return 0;
}

int iav_check_dsp_hang() {
  if (iav_get_dsp_op_mode() == ENCODE_MODE) {
    // Commands are accepted again before the stop below, which has to be able to send one.
    iav_cmd_enable();
    if (iav_get_encode_state() == ENC_BUSY_STATE) {
      const iav_encode_stop_rec stop{0, 0, 0xff};
      dsp_stop_video_encode(&stop, 1);
    }
    // The DSP counts as alive if its interrupt count moves within 100 ms. The direction does not
    // matter, so a count that wrapped also passes.
    const uint32_t a = iav_state_get()->vdsp_count;
    dly_tsk(100);
    const uint32_t b = iav_state_get()->vdsp_count;
    if (a != b) {
      printk("DSP NO HANG");
      if (iav_get_encode_op_mode() == TIMER_MODE) {
        printk("dsp is in the TIMER_MODE");
      } else {
        printk("force dsp to timer mode");
        enter_timer_mode();
        poll_timer_mode();
      }
    } else {
      printk("DSP HANG vdsp_count = %d, next_vdsp_count = %d", static_cast<int>(a), static_cast<int>(b));
      if (iav_get_encode_op_mode() == TIMER_MODE) {
        printk("DSP is in the TIMER MODE but dsp still hang");
      } else {
        printk("wake up dsp");
        writel(DSP_RESET_BASE + 8, 0x101);
        enter_timer_mode();
        writel(DSP_RESET_BASE + 8, 0x101);
        poll_timer_mode();
      }
    }
    // Asks for timer mode once more when the polling above ran out. The video output and input are
    // restarted afterwards in every case, also outside encode mode.
    if (iav_get_encode_op_mode() != TIMER_MODE) enter_timer_mode();
  }
  iav_vout_reset(0);
  dly_tsk(66);
  vin_restart();
  return iav_vout_restart(0);
}

int iav_suspend_dsp() {
  writel(CTRL_REGS[1], DSP_SUSPEND);
  writel(CTRL_REGS[0], DSP_SUSPEND);
  printk("suspend DSP");
  return 0;
}

int iav_resume_dsp() {
  write_ctrl(DSP_RESUME);
  printk("resume DSP");
  return 0;
}

void iav_dsp_stop_reset() {
  iav_suspend_dsp();
  reset_dsp_core();
  const uint32_t mode = iav_get_dsp_op_mode();
  // The mode is saved before it is set to unknown at the end, since iav_dsp_restart() has no other
  // source for it. The two calls belong together in this order.
  bs.rec.saved_mode = static_cast<uint8_t>(mode);
  if (mode == ENCODE_MODE) {
    vin_reset();
    const uint32_t c = readl(VIN_BASE);
    writel(VIN_BASE, c | VIN_CTRL_RESTART);
    writel(VIN_BASE, c & ~VIN_CTRL_RESTART);
  }
  // The ring and the result queue go back to their starting state while the DSP is held, so both
  // sides begin at the same place after the restart. The memory itself is kept.
  if (bs.rec.cmd_area) iav_cmd_ring_init(bs.rec.cmd_area);
  if (bs.rec.result_queue) iav_set_result_queue(bs.rec.result_queue, IAV_RQ_SIZE, IAV_MSG_SLOT);
  iav_clear_irq_counts();
  iav_set_dsp_op_mode(UNKNOWN_MODE);
}

void iav_dsp_restart() {
  iav_set_dsp_op_mode(bs.rec.saved_mode);
  write_ctrl(DSP_RELEASE);
}

// Touches only the hardware: the booted mark, the saved mode, the command ring and the result
// queue stay as they are. Use iav_dsp_stop_reset() when iav_dsp_restart() is to follow.
void iav_dsp_hw_reset() {
  writel(CTRL_REGS[1], DSP_SUSPEND);
  writel(CTRL_REGS[0], DSP_SUSPEND);
  reset_dsp_core();
  writel(CTRL_REGS[1] + 4, 1);
  writel(CTRL_REGS[0] + 4, 1);
  for (unsigned line : {DSP_VIN_IRQ, DSP_VOUT_IRQ, DSP_VDSP_IRQ}) intc_clear(line);
}

void iav_get_system_type(uint8_t out[2]) {
  // With type 1, dsp_chip_select() sends 1 and dsp_jpeg_decode_freeze() accepts its call.
  out[0] = 1;
  out[1] = 1;
}

uint32_t iav_get_chip_id() { return 0; }

uint32_t iav_get_vin_shadow_word1() {
  return bs.mem.vin_shadow ? dram_at<uint32_t>(bs.mem.vin_shadow)[1] : 0;
}

uint32_t iav_get_default_config_area() { return bs.rec.default_area; }

int iav_reset_idsp() { return iav_get_dsp_op_mode() == DECODE_MODE ? dsp_reset_idsp_cmd() : -1; }

const uint8_t* dsp_result_area() {
  // Null until a boot has taken the result queue, so callers must test the pointer.
  return bs.rec.result_queue ? static_cast<const uint8_t*>(dram_ptr(bs.rec.result_queue)) : nullptr;
}
