// The boot loader's small network stack: the Ethernet MAC and its descriptor DMA, ARP, IPv4
// with ICMP echo, one UDP endpoint and the TFTP read that network boot runs for each image.
// Everything runs on the loader's one thread; frames are parsed in the Ethernet interrupt, and
// callers wait by polling flags against timer 1's 100 ms count. Addresses are kept in network
// order as the device block holds them (first octet in the lowest byte).
#pragma once
#include <cstddef>
#include <cstdint>

#include "arch/memmap.h"

namespace boot {

// Ethernet controller registers and the values the driver writes.
namespace eth {
inline constexpr uint32_t MAC_CONFIG = ETH_MAC_BASE + 0x00, MDIO_ADDR = ETH_MAC_BASE + 0x10,
                          MDIO_DATA = ETH_MAC_BASE + 0x14, MAC_ADDR_HI = ETH_MAC_BASE + 0x40,
                          MAC_ADDR_LO = ETH_MAC_BASE + 0x44;
inline constexpr uint32_t DMA_BUS_MODE = ETH_DMA_BASE + 0x00, DMA_TX_POLL = ETH_DMA_BASE + 0x04,
                          DMA_RX_POLL = ETH_DMA_BASE + 0x08, DMA_RX_LIST = ETH_DMA_BASE + 0x0c,
                          DMA_TX_LIST = ETH_DMA_BASE + 0x10, DMA_STATUS = ETH_DMA_BASE + 0x14,
                          DMA_OP_MODE = ETH_DMA_BASE + 0x18, DMA_INT_ENABLE = ETH_DMA_BASE + 0x1c;
inline constexpr uint32_t CONFIG_ON = 0x880c, MDIO_READ_PHY1_REG1 = 0x849, MDIO_BUSY = 1,
                          BUS_RESET = 1, BUS_MODE = 0x11002, OP_MODE = 0x1e01a,
                          INT_ENABLE = 107261;
static_assert(INT_ENABLE == 0x1a2fd);
// Status events.
inline constexpr uint32_t ST_TX = 1u << 0, ST_TX_UNAVAIL = 1u << 2, ST_RX = 1u << 6,
                          ST_RX_UNAVAIL = 1u << 7, ST_BUS_ERROR = 1u << 13;
// Descriptor words.
inline constexpr uint32_t OWN = 0x80000000, TX_CONTROL = 0xe1000000, RX_CONTROL = 0x010005dc,
                          END_OF_RING = 1u << 25;
}  // namespace eth

inline constexpr uint32_t ETH_TX_DESCS = 4, ETH_RX_DESCS = 16, ETH_BUF_SIZE = 1516;

struct eth_desc {
  uint32_t status, control, buffer, next;
};
static_assert(sizeof(eth_desc) == 16);

// The TFTP server's port and opcodes.
inline constexpr uint16_t TFTP_PORT = 69;
enum : uint16_t { TFTP_RRQ = 1, TFTP_DATA = 3, TFTP_ACK = 4, TFTP_ERROR = 5 };
inline constexpr uint32_t TFTP_BLOCK = 512;

// Results of the stack's calls.
inline constexpr int NET_DOWN = -999;
// TFTP: the file would pass the room its caller gave (nothing past it is written).
inline constexpr int TFTP_TOO_LONG = -2;

// Driver.
int eth_init(const uint8_t mac[6]);
uint8_t* eth_tx_buffer();
int eth_send(uint32_t len);
int eth_link_up();
void eth_dma_reset();
void eth_isr();

// Stack.
// Reads the device block's addresses and starts the stack with them (net_start).
void net_init();
void net_start(const uint8_t mac[6], uint32_t ip, uint32_t mask, uint32_t gw);
void net_stop();
bool net_is_up();
int net_wait_link(uint32_t ms);
int net_ping(uint32_t ip, uint32_t ms);
int udp_open(uint32_t peer, uint16_t port);
void udp_close();
int udp_send(uint16_t port, const void* data, uint32_t len);
int udp_recv(uint16_t* src_port, void* buf, uint32_t max, uint32_t ms);
int arp_input(const uint8_t* frame, uint32_t len);
int ip_input(const uint8_t* frame, uint32_t len);
int parse_ip(const char* text, uint8_t out[4]);
int parse_mac(const char* text, uint8_t out[6]);
// Reads a file from the opened peer into `dest`, at most `max` bytes: the bytes received, -1 when
// the transfer failed, TFTP_TOO_LONG when the file would pass `max`.
int tftp_get(const char* name, uint8_t* dest, uint32_t max);

// Byte swaps (prefixed: the host's C library makes its own names macros).
constexpr uint16_t net_htons(uint16_t v) { return static_cast<uint16_t>(v << 8 | v >> 8); }
constexpr uint16_t net_ntohs(uint16_t v) { return net_htons(v); }
constexpr uint32_t net_htonl(uint32_t v) {
  return v << 24 | (v & 0xff00) << 8 | (v >> 8 & 0xff00) | v >> 24;
}
constexpr uint32_t net_ntohl(uint32_t v) { return net_htonl(v); }

}  // namespace boot
