// The chip's memory map: every block's register base and every interrupt controller source, once.
// The drivers reach their blocks through these and the board's models sit at them.
#pragma once
#include <cstdint>

// ---- register blocks ----
// The window of the on-chip register blocks (mapped uncached, as device memory).
inline constexpr uint32_t IO_WINDOW_FIRST = 0x60000000;
inline constexpr uint32_t IO_WINDOW_LAST = 0x7FF00000;

inline constexpr uint32_t NAND_FIFO_BASE = 0x60000000;  // the flash I/O controller's data FIFO (DMA end)
inline constexpr uint32_t FIO_BASE = 0x60001000;    // flash I/O: the NAND and the SD slots' pins
inline constexpr uint32_t SDQOV_BASE = 0x60002000;  // SD host controller
inline constexpr uint32_t INTC_BASE = 0x60003000;   // interrupt controller
inline constexpr uint32_t DRAMC_BASE = 0x60004000;  // DRAM controller
inline constexpr uint32_t DMA_BASE = 0x60005000;    // DMA engine, five channels
inline constexpr uint32_t USB_BASE = 0x60006000;    // USB 2.0 device controller
inline constexpr uint32_t VOUT_BASE = 0x60008000;   // video output
inline constexpr uint32_t VIN_BASE = 0x60009000;    // video input
inline constexpr uint32_t HDMI_BASE = 0x6000b000;   // HDMI transmitter, sharing its block with:
inline constexpr uint32_t HPORT_BASE = 0x6000b000;  // the host port (parallel interface)
inline constexpr uint32_t HPORT_RX_FIFO = 0x6000b080;  // its receive FIFO (DMA end)
inline constexpr uint32_t HPORT_TX_FIFO = 0x6000b0c0;  // its transmit FIFO (DMA end)
inline constexpr uint32_t SPI_BASE = 0x70002000;    // SPI master
inline constexpr uint32_t IDC_BASE = 0x70003000;    // I2C controller
inline constexpr uint32_t CHBLK_BASE = 0x70004000;  // channel block; PWM channels 1..4 at +0x300
inline constexpr uint32_t UART0_BASE = 0x70005000;  // UART 0, the console
inline constexpr uint32_t IR_BASE = 0x70006000;     // infrared receiver
inline constexpr uint32_t PWM0_BASE = 0x70008000;   // PWM channel 0
inline constexpr uint32_t GPIO0_BASE = 0x70009000;  // GPIO bank 0, pins 0..31
inline constexpr uint32_t GPIO1_BASE = 0x7000a000;  // GPIO bank 1, pins 32..63
inline constexpr uint32_t TMR_BASE = 0x7000b000;    // the three hardware timers
inline constexpr uint32_t WDT_BASE = 0x7000c000;    // hardware watchdog
inline constexpr uint32_t PWC_BASE = 0x7000d000;    // power controller with the seconds counter
inline constexpr uint32_t ADC_BASE = 0x7000d000;    // the ADC, in the same block (+0x00..+0x18)
inline constexpr uint32_t GPIO2_BASE = 0x7000e000;  // GPIO bank 2, pins 64..95
inline constexpr uint32_t DSP_RESET_BASE = 0x70104000;  // video DSP: the sixteen reset words
inline constexpr uint32_t VOUT_RST_BASE = 0x70111000;  // video output: its reset block
inline constexpr uint32_t VOUT_RST_REG = 0x701112D0;   // 0 holds the output in reset, 1 runs it
inline constexpr uint32_t DSP_CTRL0_BASE = 0x70150000;  // video DSP: control unit 0 (release, suspend)
inline constexpr uint32_t DSP_CTRL1_BASE = 0x70160000;  // video DSP: control unit 1
inline constexpr uint32_t RCT_BASE = 0x70170000;    // clock and reset controller
inline constexpr uint32_t DBGPORT_BASE = 0x7FFE0000;  // the board's debug port
inline constexpr uint32_t GPIO_BANK_BASE[3] = {GPIO0_BASE, GPIO1_BASE, GPIO2_BASE};

// ---- interrupt controller sources ----
inline constexpr unsigned USB_VBUS_IRQ = 0;  // the USB cable's supply, high level
inline constexpr unsigned DSP_VOUT_IRQ = 1;  // video DSP, rising edge: paces DECODE_MODE
inline constexpr unsigned DSP_VIN_IRQ = 2;   // video DSP, rising edge
inline constexpr unsigned DSP_VDSP_IRQ = 3;  // video DSP, falling edge, once per DSP frame
inline constexpr unsigned USB_IRQ = 4;       // USB device controller, high level
inline constexpr unsigned UART0_IRQ = 9;
inline constexpr unsigned GPIO0_IRQ = 10;
inline constexpr unsigned GPIO1_IRQ = 11;
inline constexpr unsigned TIMER1_IRQ = 12;
inline constexpr unsigned TIMER2_IRQ = 13;
inline constexpr unsigned TIMER3_IRQ = 14;
inline constexpr unsigned DMA_IRQ = 15;
inline constexpr unsigned FIO_IRQ_CMD = 16;  // flash I/O command done
inline constexpr unsigned FIO_IRQ_DMA = 17;  // flash I/O transfer done
inline constexpr unsigned SDQOV_IRQ = 18;
inline constexpr unsigned IDC_IRQ = 19;
inline constexpr unsigned WDT_IRQ = 21;
inline constexpr unsigned IR_IRQ = 22;
inline constexpr unsigned HDMI_CEC_IRQ = 26;  // the HDMI block's CEC controller, high level
inline constexpr unsigned SDQOV_CD_IRQ = 24;  // slot 0's card detect (GPIO 67)
inline constexpr unsigned GPIO2_IRQ = 30;
inline constexpr unsigned GPIO_BANK_IRQ[3] = {GPIO0_IRQ, GPIO1_IRQ, GPIO2_IRQ};
inline constexpr unsigned TIMER_IRQ[3] = {TIMER1_IRQ, TIMER2_IRQ, TIMER3_IRQ};

// ---- the Ethernet controller ----
inline constexpr uint32_t ETH_MAC_BASE = 0x6000e000;  // Ethernet MAC (with its PHY's MDIO)
inline constexpr uint32_t ETH_DMA_BASE = 0x6000f000;  // the Ethernet MAC's descriptor DMA
inline constexpr unsigned ETH_IRQ = 27;               // Ethernet DMA, high level
