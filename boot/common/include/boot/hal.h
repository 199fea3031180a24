// The boot programs' hardware layer: data-cache maintenance over address ranges, the three GPIO
// banks, the interrupt controller, the clock controller, the three timers and the DRAM check.
// Everything polls its device on the program's one thread; the only interrupt handlers are the
// timers' (and those of the USB and Ethernet controllers, reached through `irq_dispatch`).
#pragma once
#include <cstdint>

#include "arch/memmap.h"

namespace boot {

// Interrupt controller registers.
inline constexpr uint32_t VIC_STATUS = INTC_BASE + 0x00;
inline constexpr uint32_t VIC_SELECT = INTC_BASE + 0x0c;
inline constexpr uint32_t VIC_ENABLE = INTC_BASE + 0x10;
inline constexpr uint32_t VIC_ENABLE_CLR = INTC_BASE + 0x14;
inline constexpr uint32_t VIC_SENSE = INTC_BASE + 0x24;
inline constexpr uint32_t VIC_BOTH_EDGES = INTC_BASE + 0x28;
inline constexpr uint32_t VIC_EVENT = INTC_BASE + 0x2c;
inline constexpr uint32_t VIC_EDGE_CLR = INTC_BASE + 0x38;

// Interrupt lines the boot programs serve.
inline constexpr uint32_t USB_LINE = 4, ETH_LINE = 27;

// GPIO bank register offsets.
inline constexpr uint32_t GPIO_DATA = 0x00, GPIO_DIR = 0x04, GPIO_AFSEL = 0x18, GPIO_MASK = 0x28,
                          GPIO_ENABLE = 0x2c;

// Timer block: timer n (1..3) at +0x10 x (n - 1), the control word at +0x30.
inline constexpr uint32_t TIMER_CTRL = TMR_BASE + 0x30;
inline constexpr uint32_t timer_reg(unsigned n, unsigned r) {
  return TMR_BASE + 0x10 * (n - 1) + r;
}

// Clock controller registers.
namespace rct {
inline constexpr uint32_t CORE_PLL = RCT_BASE + 0x000, CORE_FRAC = RCT_BASE + 0x004,
                          SD_CLK = RCT_BASE + 0x00c, PLL_STATUS = RCT_BASE + 0x02c,
                          BOOT_MODE = RCT_BASE + 0x034, UART_DIV = RCT_BASE + 0x038,
                          SPI_DIV = RCT_BASE + 0x03c, DIV_40 = RCT_BASE + 0x040,
                          IR_DIV = RCT_BASE + 0x044, DIV_48 = RCT_BASE + 0x048,
                          USB_PHY_POWER = RCT_BASE + 0x050, CHIP_RESET = RCT_BASE + 0x068,
                          STORAGE_RESET = RCT_BASE + 0x074, USB_PHY_CLK = RCT_BASE + 0x07c,
                          USB_CLK_SRC = RCT_BASE + 0x088, DIV_9C = RCT_BASE + 0x09c,
                          PLL_AUX0 = RCT_BASE + 0x100, PLL_AUX1 = RCT_BASE + 0x104,
                          SERIAL_FLASH = RCT_BASE + 0x158;
inline constexpr uint32_t REF_HZ = 27000000;
inline constexpr uint32_t CORE_PLL_216MHZ = 0x0f100100;
}  // namespace rct

// The flash I/O controller's control register.
inline constexpr uint32_t FIO_CTRL = FIO_BASE;

// DRAM as the boot programs address it.
inline constexpr uint32_t BOOT_DRAM_START = 0xc0000000, BOOT_DRAM_END = 0xc7ffffff;

// Boot-device word bits (`rct_get_flash_type`).
inline constexpr uint32_t BOOT_NAND = 1, BOOT_NOR = 2, BOOT_PROM = 4, BOOT_SM = 0x1f0,
                          BOOT_STRAP8 = 0x8000;

// Sector media: the boot paths test the bits 0x1F0, which the strap decode never gives; its
// 0x8000 flag (strap bit 8) is the one that names sector media on this chip.
inline bool boot_sector_media(uint32_t kind) { return (kind & (BOOT_SM | BOOT_STRAP8)) != 0; }

// The machine number the boot loader passes at the jump.
inline constexpr uint32_t MACHINE_NUMBER = 1223;

// Cache maintenance over address ranges (32-byte lines).
inline constexpr uint32_t CACHE_LINE = 32, WHOLE_CACHE_FROM = 65536;
void clean_d_cache_region(uint32_t addr, uint32_t len);
void flush_d_cache_region(uint32_t addr, uint32_t len);
void inv_d_cache_region(uint32_t addr, uint32_t len);
// The whole-cache operations of the start-up code.
void clean_d_cache();
void flush_d_cache();
void flush_i_d_cache();
void drain_write_buffer();

// GPIO: pins 0..95; higher pins change nothing and read as 0.
void gpio_init();
void gpio_config_hw(uint32_t pin);
void gpio_config_in(uint32_t pin);
void gpio_config_out(uint32_t pin);
void gpio_set(uint32_t pin);
void gpio_clr(uint32_t pin);
uint32_t gpio_get(uint32_t pin);

// Interrupts.
void irq_enable();
void irq_fiq_disable();
void vic_init();
enum vic_type : uint32_t { VIC_RISING = 0, VIC_FALLING, VIC_BOTH, VIC_LOW, VIC_HIGH };
void vic_set_type(uint32_t line, uint32_t type);
void vic_enable(uint32_t line);
void vic_disable(uint32_t line);
void vic_clear(uint32_t line);
void timer1_isr();
void timer2_isr();
void timer3_isr();
// The boot loader's IRQ entry: the Ethernet line first, then the first of the USB and timer lines.
// The USB and Ethernet handlers belong to their drivers (none until set). A status with none of
// the served lines is a line nobody dispatches: the program halts with its number rather than
// take it again for ever.
using isr_fn = void (*)();
void irq_set_usb_handler(isr_fn fn);
void irq_set_eth_handler(isr_fn fn);
void irq_dispatch();

// Clock controller.
uint32_t rct_calc_core_freq(uint32_t control);
uint32_t rct_get_core_freq();
uint32_t rct_get_dram_freq();
uint32_t rct_get_nand_freq();
uint32_t rct_get_apb_freq();
uint32_t rct_get_sd_freq();
uint32_t rct_get_uart_freq();
uint32_t rct_get_spi_freq();
uint32_t rct_get_ir_freq();
uint32_t rct_get_audio_freq();
uint32_t rct_get_div40_freq();
uint32_t rct_get_div48_freq();
uint32_t rct_get_div9c_freq();
void rct_boot_setup();
void rct_set_core_pll(uint32_t control);
void rct_set_core_clock();
void rct_set_sd_clk_div();
// The SD divider the table gives for a core clock.
uint32_t rct_sd_divider(uint32_t core_hz);
void rct_set_uart_clk_div();
void rct_set_spi_clk_div();
void rct_set_ir_clk_div();
void rct_storage_reset_pulse();
void rct_reset_chip();
void rct_usb_phy_on();
void rct_usb_phy_off();
void rct_usb_pll_off();
void rct_usb_pll_on();
void rct_spin_64k();
void rct_usb_clk_setup();
uint32_t rct_get_flash_type();
// The decode of a boot-mode word.
uint32_t rct_flash_type_of(uint32_t boot_mode);
uint32_t rct_eth_enabled();
uint32_t rct_get_chip_version(uint32_t* a, uint32_t* b, uint32_t* c);
void fio_clear_mode_bit();
// The empty board hooks.
void board_hook();
void early_board_hook();
void blink_on_hook();
void blink_off_hook();

// Timers: timer 1 counts 100 ms periods, timer 2 1 ms periods while enabled.
void timer_init();
void timer_enable(uint32_t n);
void timer_disable(uint32_t n);
void timer_reset_count(uint32_t n);
uint32_t timer_get_count(uint32_t n);
// The free-running counter on timer 1.
void cnt_init();
void cnt_start();
void cnt_stop();
uint32_t cnt_read();
uint32_t cnt_elapsed_ms(uint32_t earlier, uint32_t later);
void cnt_delay_ms(uint32_t ms);

// 0 when both addresses lie in DRAM, else -1.
int dram_check_range(uint32_t a, uint32_t b);

// The boot loader's blink codes.
void blink_delay();
void blink_once();
void blink_code(uint32_t n);
// What an exception vector does: a long delay and the blink code, which on the real chip repeat
// for ever; the board halts after the first round with the code and `what` as its reason.
[[noreturn]] void blink_forever(uint32_t n, const char* what);
// A stop for good where the chip would loop for ever; the board halts with `why`.
[[noreturn]] void boot_stop(const char* why);

// Ends the program and enters the image at `entry` with r0 = 0, r1 = the machine number and
// r2 = `tags`, caches off but the instruction cache, MMU off, interrupts masked.
[[noreturn]] void jump_to_image(uint32_t entry, uint32_t tags);

}  // namespace boot
