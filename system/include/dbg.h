// The target side of the host debugger: the frame transport over the processor's debug
// communications channel, the link layer above it (acknowledged data frames, keep-alive, bulk
// reads and writes of target memory), the datagram ports, the virtual terminal service behind
// "/dev/vtty" and the host's files under "/host". With no debug probe attached the link's
// receiver stays blocked and nothing polls.
#pragma once
#include <cstddef>
#include <cstdint>

#include "arch/dram.h"
#include "clib.h"
#include "kernel.h"

// True when the physical range [phys, phys + len) lies wholly inside DRAM: what the host may
// name as target memory.
inline bool dram_phys_contains(uint32_t phys, size_t len) {
  return phys >= DRAM_PHYS_BASE && len <= DRAM_SIZE && phys - DRAM_PHYS_BASE <= DRAM_SIZE - len;
}

// ---- the channel's frame transport ----
// The longest frame payload: a link header, a datagram header and a full fragment.
inline constexpr size_t DCC_MAX_PAYLOAD = 12 + 24 + 1400;
inline constexpr size_t DCC_FRAME_OVERHEAD = 20;  // "DEP_HEAD", length, sums, "END_DATA"
int dcc_open();
// One well-formed frame's payload, min(length, max_len) bytes; 0 when that count is below
// min_len or the frame's payload would not fit max_len (such a frame is dropped whole).
int dcc_read_frame(void* buf, size_t max_len, size_t min_len);
// 0, or -1 when the lock cannot be taken, the payload is too long or no probe is attached.
int dcc_write_frame(const void* data, size_t len);
// Builds one frame of `len` payload bytes into `out` (len + 20 rounded up to words); its size.
size_t dcc_frame_build(const void* data, size_t len, uint8_t* out);
// The board port's hooks: a free-running time stamp and its rate; a memory sync after a write.
uint32_t dcc_hook_timestamp(int);
uint32_t dcc_hook_clock_rate(int);
void dcc_hook_memory_sync(uint32_t addr, uint32_t len);

// ---- the link ----
enum : uint8_t {
  HLINK_DATA = 0x80, HLINK_ACK = 0x40, HLINK_PING = 0x02, HLINK_PONG = 0x01, HLINK_CANCEL = 0x20,
  HLINK_READ_REQ = 0x04, HLINK_READ_ACCEPT = 0x03, HLINK_READ_BLOCK_REQ = 0xF0,
  HLINK_READ_BLOCK = 0x0A, HLINK_READ_END = 0x0B, HLINK_WRITE_REQ = 0x0C,
  HLINK_WRITE_ACCEPT = 0x08, HLINK_WRITE_BLOCK_ACK = 0x05, HLINK_WRITE_END = 0x07,
};
inline constexpr size_t HLINK_HDR = 12;
inline constexpr size_t HLINK_MAX_PAYLOAD = 1400;
// A data frame carries a datagram header and up to a full fragment.
inline constexpr size_t HLINK_DATA_MAX = 24 + HLINK_MAX_PAYLOAD;
inline constexpr size_t HLINK_BULK_FRAME = 0x578;
inline constexpr size_t HLINK_READ_BLOCK_BYTES = 0x578 - 12;  // 1388
inline constexpr size_t HLINK_WRITE_BLOCK_BYTES = 0x574;      // 1396
inline constexpr int HLINK_RETRIES = 5;
inline constexpr int HLINK_ACK_TIMEOUT_MS = 10000;
inline constexpr int HLINK_TICK_MS = 200;
enum : int {
  HLINK_EARGS = -11, HLINK_EREPLY = -10, HLINK_ETIMEOUT = -14, HLINK_ENOACK = -1,
};
int hlink_open(int device);
size_t hlink_max_payload();
int hlink_send(const void* part1, size_t len1, const void* part2, size_t len2);
int hlink_send_direct(const void* data, size_t len, void* reply, size_t reply_max);
// The next data frame's length with its payload at the start of buf; every other frame is
// handled inside.
int hlink_receive(void* buf, size_t max_len);
int hlink_last_error();

// ---- the datagram ports ----
enum : uint16_t {
  DGRAM_REQUEST = 1, DGRAM_REPLY = 2, DGRAM_ERROR_REPLY = 4, DGRAM_NO_PORT = 8,
};
struct dgram_hdr {
  uint16_t type;
  uint16_t port;
  uint16_t len;
  uint16_t reply_or_req_seq;
  uint16_t seq;
  uint16_t reserved0;
  uint32_t sender;
  uint32_t follow;
  uint16_t msg_id;
  uint16_t reserved1;
};
static_assert(sizeof(dgram_hdr) == 24);
static_assert(offsetof(dgram_hdr, sender) == 12 && offsetof(dgram_hdr, msg_id) == 20);
inline constexpr uint32_t PORT_OWN_ADDR = 0x11223344;
inline constexpr uint32_t PORT_LOCAL_ADDR = 0x7F000001;
inline constexpr uint32_t PORT_DEST_HOST = 0, PORT_DEST_LOCAL = 0x10000;
enum : int {
  PORT_ENOPORT = -1, PORT_EARG = -2, PORT_ECONTEXT = -3, PORT_EWAITING = -5, PORT_ELINK = -6,
  PORT_ENOMEM = -7, PORT_ESEM = -100, PORT_EKIND = -101, PORT_EDEST = -103,
  PORT_EBROKEN = -104,  // the host broke the fragment rules or restarted during the call
};
// Who sent a request: the address and the request's sequence number.
struct port_sender {
  uint32_t addr;
  uint16_t seq;
};
int port_init();
int port_open(int number, const char* name);
int port_close(int number);
int port_find_by_name(const char* name);
int port_get_name(int number, char* out, size_t out_size);
int port_errno();
size_t port_max_fragment();
int port_call(uint32_t dest, const void* req, size_t req_len, size_t reply_max, void* reply);
// The same, telling an error reply (whose negated length is the result) from a failed exchange.
int port_call_answer(uint32_t dest, const void* req, size_t req_len, size_t reply_max,
                     void* reply, bool* error_reply);
int port_receive(int port, size_t max_len, void* buf, size_t* out_reply_max, port_sender* from);
int port_reply(uint32_t addr, uint16_t seq, size_t len, const void* data);
int port_reply_error(uint32_t addr, uint16_t seq, size_t len, const void* data);
void port_rx_task(VP_INT);
// Starts the layer and its receive task (priority 3); 0 or -1.
int port_start();

// ---- the virtual terminal ----
enum : uint32_t {
  VTTY_OK = 1, VTTY_ERROR = 2, VTTY_OPEN = 3, VTTY_CLOSE = 4, VTTY_ATTACH = 5, VTTY_WRITE = 6,
  VTTY_READ = 7, VTTY_DETACH = 8, VTTY_CLOSED = 9, VTTY_DATA = 10,
};
inline constexpr int VTTY_PORT = 4;
inline constexpr uint32_t VTTY_HOST_PORT = 0x4002;
inline constexpr int VTTY_RECORDS = 9;
inline constexpr size_t VTTY_MSG_HDR = 16;
int vtty_reset(int);
int vtty_transfer(vtty_xfer* req, void* xbuf);
void vtty_agent_server(VP_INT);
// Starts the server task (priority 5) and installs the console's transfer; 0 or -1.
int vtty_start();

// ---- the host's files ----
struct hostfs_mount_entry {
  const char* name;
  uint32_t id;
  uint32_t unused;
};
inline constexpr uint32_t HOSTFS_HOST_PORT = 0x4001;
inline constexpr size_t HOSTFS_BUF = 0x500;
inline constexpr size_t HOSTFS_READ_CHUNK = HOSTFS_BUF - 4;    // 1276
inline constexpr size_t HOSTFS_WRITE_CHUNK = HOSTFS_BUF - 24;  // 1256
int hostfs_mount(const hostfs_mount_entry* table);
int hostfs_handler(uintptr_t* req);
int hostfs_call(size_t len);
