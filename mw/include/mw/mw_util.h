// The middleware's shared services: blocks from the kernel's variable pools and from the DSP
// layer's memory, aligned buffers, drive sizes and the root drive, the system module's own
// services (interrupt-paced waits, cluster-link buffers, file size, FSInfo write-back, the DSP log
// dump), name comparison, JPEG quantisation tables, task statistics, the reset, a small registry of
// callbacks and the forwarders to the HMI queue, its timers and the buttons.
#pragma once
#include <cstdint>

#include "ff.h"
#include "kernel.h"

// ---- pools ----
// Pool ids: kernel variable pools, or MW_IAV_POOL for the DSP layer's memory (blocks always
// 32-byte aligned).
inline constexpr ID MW_IAV_POOL = 0xffff;
// A raw-address argument of -1: take exactly the size straight into the aligned word.
inline constexpr uintptr_t MW_NO_RAW = ~uintptr_t{0};

int32_t mw_mpl_get(ID pool, void** aligned, void** raw, uint32_t size);
int32_t mw_mpl_rel(ID pool, void* raw);
int32_t mw_mpl_chk(ID pool);
int32_t get_mpl_align_buf(void** aligned, void** raw, uint32_t size, uint32_t align, ID pool);
int32_t rel_mpl_align_buf(void* raw, ID pool);
// Memory kinds: 2 and 7 the cached heap, 3 the non-cached heap, 8 the DSP memory's own pool.
ID mw_get_mpl_id(int32_t kind);

// ---- drives (letters of either case) ----
int32_t mw_get_cluster_size(uint32_t letter);
int32_t mw_get_total_space(uint32_t letter);
int32_t mw_get_free_space(uint32_t letter);
int32_t mw_sync_all_drives();
int32_t mw_set_root(const char16_t* root);
int32_t mw_set_root_drive(const int32_t* number);
int32_t mw_get_root_drive();
// Size of a file; 0 when it cannot be examined.
uint64_t mw_get_file_size(const char16_t* path);
int32_t mw_fsi_sync(int32_t index);

// ---- the system module's services ----
int32_t mw_preset_start_value(int32_t value);
int32_t mw_get_start_value(int32_t* out);
int32_t mw_irq_enable();
int32_t mw_wait_irq1_events(int32_t n, TMO tmo);
int32_t mw_wait_irq2_events(int32_t n, TMO tmo);
int32_t mw_wait_irq3_events(int32_t n, TMO tmo);
int32_t mw_wait_frame_events(int32_t n, TMO tmo);
// Cluster-link buffers: five files at a time.
inline constexpr int MW_CLINK_SLOTS = 5;
int32_t mw_enable_clink(FF_FILE* file, uint32_t interval);
int32_t mw_disable_clink(FF_FILE* file);
int32_t mw_dump_dsp_log();
int32_t mw_set_usbdl_mode(uint32_t mode);

// ---- other services ----
int32_t mw_wstr_casecmp(const char16_t* a, const char16_t* b);
void mw_scale_jpeg_qtables(uint8_t* dst, int32_t quality);
int32_t mw_task_stat_reset();
int32_t mw_task_stat_print();
[[noreturn]] void mw_system_reset();
int32_t mw_firmware_update(uint32_t mode, const char16_t* path);

struct mw_cb_record {
  void (*fn1)();
  uint32_t enable1;
  void (*fn2)();
  uint32_t enable2;
};
inline constexpr int MW_CB_SLOTS = 4;
int32_t mw_cb_register(mw_cb_record* rec);
int32_t mw_cb_unregister(mw_cb_record* rec);
int32_t mw_cb_invoke(uint32_t event);

// ---- forwarders ----
int32_t mw_hmi_rcv_msg(uint32_t* out);
int32_t mw_timer_start(uint32_t slot, uint32_t period);
int32_t mw_timer_stop(uint32_t slot, uint32_t callback);
int32_t mw_key_hook_enable();
int32_t mw_key_hook_disable();
int32_t mw_button_set_repeat(uint32_t ms);
// The audio converter (ADDA) and audio clock controls the applications reach through the
// middleware: set-up value, output selection (bit 0 headphones, bit 2 line outputs), the analog
// bypass and the switches A to D by a nonzero `on`, E and F as they stand, the notice that the
// audio output stopped, and the audio PLL's mode (0 the crystal, 1 following the video decoder).
int32_t mw_adda_config(uint32_t value);
int32_t mw_audio_output_select(uint32_t flags);
int32_t mw_adda_bypass(uint32_t on);
int32_t mw_adda_opA(uint32_t on);
int32_t mw_adda_opB(uint32_t on);
int32_t mw_adda_opC(uint32_t on);
int32_t mw_adda_opD(uint32_t on);
int32_t mw_adda_opE();
uint32_t mw_adda_opF(uint32_t value);
int32_t mw_aud_notify_aout_stopped();
int32_t mw_aud_pll_config(uint32_t mode);
// The output's drift-and-gain stage on with a non-zero argument.
int32_t mw_aud_output_ctl(uint32_t arg);
// A beep by the low byte of `id`, at volume 100 or at the beep volume: 0 once played, -1 refused.
int32_t mw_beep(uint32_t id);
int32_t mw_beep_play(uint32_t id);
// Waits until the beep in progress has ended (10 ms polls, at most 500); then, for the second,
// marks the audio output stopped. 0.
int32_t mw_wait_beep_done();
int32_t mw_wait_beep_done_notify();
// The audio table's spare entries: one does nothing (0), one refuses (-1).
int32_t mw_aud_dummy();
int32_t mw_aud_unsupported();
// The S/PDIF receiver within `time` (the wait between tries is time >> 4 ms, at least 10): 0 PCM,
// 1 bitstream, 2 not locked.
int32_t mw_spdif_rx_detect(uint32_t time);
// The middleware's flag word of the audio decoder, set and cleared.
int32_t mw_aud_dec_flag_on();
int32_t mw_aud_dec_flag_off();

// The image pipeline's hook before a reset or a power-off: it has nothing to do; 0.
int img_hook_nop0();
