// The debug print: one formatted line per call into the core log ring in memory, which the print
// daemon copies to the console UART while the output switch is on; the DSP's log ring turned into
// lines; the table of task names.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel.h"

// The two memory logs.
inline constexpr uint32_t MEMLOG_CORE = 0xC00A0000;
inline constexpr uint32_t MEMLOG_CORE_SIZE = 0x20000;
inline constexpr uint32_t MEMLOG_DSP = 0xC0080000;
inline constexpr uint32_t MEMLOG_DSP_SIZE = 0x20000;
inline constexpr uint32_t DSP_LMSG_COUNT = 4096;
// One call's line buffer; a printed line holds at most PRINTK_LINE_SIZE - 2 characters before
// its CR LF. A longer line is cut there and ends in PRINTK_TRUNC_MARK.
inline constexpr size_t PRINTK_LINE_SIZE = 1024;
inline constexpr const char PRINTK_TRUNC_MARK[] = "[...]";
inline constexpr size_t PRINTK_MSG_SLOTS = 1024;
inline constexpr ID PRINT_DAEMON_PRI = 96;
inline constexpr size_t PRINT_DAEMON_STACK = 512;
// The daemon's time-out: text printed by an interrupt handler waits at most this long.
inline constexpr TMO PRINT_DAEMON_TMO = 500;

// One record of the DSP's log, as the DSP writes it.
struct dsp_lmsg {
  uint32_t seq;      // rises by one per record, the first record being 1
  uint8_t section;   // of the format string: 0 "code", 2 "mdxf", else "memd"
  uint8_t thread;    // 0 none, else thread number plus 1
  uint8_t unused[2];
  uint32_t fmt;      // DSP address of the format string; 0 marks an empty record
  uint32_t arg[5];
};
static_assert(sizeof(dsp_lmsg) == 32);
static_assert(offsetof(dsp_lmsg, section) == 4 && offsetof(dsp_lmsg, thread) == 5);
static_assert(offsetof(dsp_lmsg, fmt) == 8 && offsetof(dsp_lmsg, arg) == 12);

int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int printk_raw(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int printk_flag(int flag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int printk_lvl(int module, int level, int kind, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
int printk_set_color_level(int level);
int printk_color(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void printk_rtos_on();
void printk_rtos_off();
void printk_dsp_on();
void printk_dsp_off();
void printk_get_onoff(int* arm, int* dsp);
// Sends everything not yet sent to UART 0 at once, whatever the switch says (halting paths).
void printk_flush();

void printk_set_dsp_sections(uint32_t code, uint32_t mdxf, uint32_t memd);
void printk_get_dsp_sections(uint32_t* code, uint32_t* mdxf, uint32_t* memd);
// Physical addresses of the core ring and its newest messages (see the implementation).
int printk_get_rtos_lmsg(int n, uint32_t out[4]);
int printk_get_dsp_lmsg(int n, uint32_t out[7]);
// Formats one DSP record into `out` (PRINTK_LINE_SIZE bytes, NUL-terminated); returns the length.
int printk_format_dsp_lmsg(char* out, const dsp_lmsg* rec, uint32_t code, uint32_t mdxf,
                           uint32_t memd);
// The body of a DSP line, appended to out[*pos..cap): every '%' takes the next of the record's
// five words, "%%" included; "%s" takes a DSP address that `text` resolves into a string (false
// prints "???"). Each conversion is done alone with a checked specification, so the format's text
// never reaches the C library as a format and no conversion writes through an argument.
using dsp_text_fn = bool (*)(const void* ctx, uint32_t addr, char* buf, size_t cap);
void printk_format_dsp_body(char* out, size_t cap, size_t* pos, const char* fmt,
                            const uint32_t* args, dsp_text_fn text, const void* ctx);
// Appends to out[*pos..cap) like snprintf and keeps *pos within the buffer.
void printk_append(char* out, size_t cap, size_t* pos, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
using dsp_lmsg_fn = void (*)(void* arg, const dsp_lmsg* rec, uint32_t size);
int printk_set_dsp_hook(dsp_lmsg_fn fn, void* arg);
int printk_unset_dsp_hook(dsp_lmsg_fn drain, void** arg);
// Bytes of unsent text that writers overwrote because the ring was full.
uint32_t printk_get_dropped();

void print_daemon_task(VP_INT exinf);

// Task names: slots for the ids 1 to TCB_NUM, each holding at most TSK_NAME_MAX characters.
inline constexpr size_t TSK_NAME_SIZE = 128;
inline constexpr size_t TSK_NAME_MAX = TSK_NAME_SIZE - 1;
void tsk_name_init();
void set_tsk_name(ID tskid, const char* name);
const char* get_tsk_name(ID tskid);
