// The index back-ends: small random-access stores in which a muxer keeps a recording's sample
// index (and the recovery copy of its movie context) outside the movie file. Back-ends register
// with AMP_index_cmd; a user takes a descriptor and one of the contexts, opens a region and
// reads and writes it by byte offset.
#pragma once
#include <cstdint>

// A user's handle: both words cleared when taken; `open` stores the back-end's record in `rec`
// and `close` clears it.
struct INDEX_CONTEXT {
  uintptr_t user;
  void* rec;
};

// A back-end, operations in this order.
struct INDEX_DESC {
  int32_t (*init)();
  int32_t (*set_param)(INDEX_CONTEXT* ctx, uint32_t id, uintptr_t value);
  int32_t (*get_param)(INDEX_CONTEXT* ctx, uint32_t id, uint32_t* out);
  // Size in bytes; a negative size reopens the region an earlier run left. The usable size or -1.
  int32_t (*open)(INDEX_CONTEXT* ctx, const char16_t* url, int32_t size);
  int32_t (*close)(INDEX_CONTEXT* ctx);
  int32_t (*read)(INDEX_CONTEXT* ctx, uint32_t offset, uint32_t size, void* buf);
  int32_t (*write)(INDEX_CONTEXT* ctx, uint32_t offset, uint32_t size, const void* buf);
  int32_t (*sync)(INDEX_CONTEXT* ctx);
  int32_t (*func)(uint32_t cmd, uintptr_t a1, uintptr_t a2);
};

// Commands of AMP_index_cmd.
enum : uint32_t {
  IDX_CMD_REGISTER = 0xB4001001,     // (descriptor, int32_t* id)
  IDX_CMD_GET_DESC = 0xB4001002,     // (id, const INDEX_DESC** out)
  IDX_CMD_PUT_DESC = 0xB4001003,     // (const INDEX_DESC** slot)
  IDX_CMD_SET_PARAM = 0xB4001004,    // (id, uintptr_t[3] {context, parameter, value})
  IDX_CMD_GET_PARAM = 0xB4001005,    // (id, uintptr_t[3] {context, parameter, uint32_t* out})
  IDX_CMD_REMOVE_ALL = 0xB4001007,   // broadcast: every region removed
  IDX_CMD_KEEP = 0xB4001008,         // broadcast: record a1 closed, its region kept
  IDX_CMD_TAKE_CTX = 0xB400100B,     // (0, INDEX_CONTEXT** out)
  IDX_CMD_RELEASE_CTX = 0xB400100C,  // (0, INDEX_CONTEXT*)
};

// Parameters.
enum : uint32_t {
  IDX_PARAM_SIZE = 0xB4002001,
  IDX_PARAM_RECORDS = 0xB4002003,
  IDX_PARAM_DRIVE = 0xB4002004,
  IDX_PARAM_IGNORED = 0xB4002005,
  IDX_PARAM_DEVICE = 0xB4002006,
  IDX_PARAM_SECTOR = 0xB4002007,
  IDX_PARAM_PAGE = 0xB4002008,
  IDX_PARAM_CLUSTER = 0xB4002009,
  IDX_PARAM_RECORD = 0xB400200A,  // the record a context holds, as 0xB4001008 names it
};

// Error words posted to the application.
enum : uint32_t {
  IDX_ERR_INITED = 0xB4004000,
  IDX_ERR_MUTEX = 0xB4004001,
  IDX_ERR_CONTEXT = 0xB4004002,
  IDX_ERR_NO_RECORD = 0xB4004003,
  IDX_ERR_UNSUPPORTED = 0xB4004004,
  IDX_ERR_OPEN = 0xB4004005,
  IDX_ERR_WRITE = 0xB4004007,
  IDX_ERR_READ = 0xB4004008,
  IDX_ERR_SEEK = 0xB4004009,
  IDX_ERR_NO_MEM = 0xB400400A,
};

inline constexpr int IDX_CONTEXTS = 6;  // two streams, two event clips, an editor, one more

// The temporary file on the card and the raw sectors of a flash partition.
extern const INDEX_DESC idx_temp_desc;
extern const INDEX_DESC idx_raw_desc;

// The raw partition's layout.
inline constexpr uint32_t IDX_RAW_FREE = 0xDEADBEEF;
inline constexpr uint32_t IDX_RAW_FIRST = 256;        // first sector of the regions
inline constexpr uint32_t IDX_RAW_BLOCK = 256;        // sectors of one region block (128 KB)
inline constexpr int IDX_RAW_SM_PART = 9;             // sector-media partition
inline constexpr int IDX_RAW_NFTL_PART = 2;           // the NAND translation layer's "raw"
inline constexpr uint32_t IDX_TEMP_LIMIT = 0x03000000;

// The request of the DMF's current-folder command 0xBC000073.
struct IDX_DMF_PATH_REQ {
  uint32_t kind;  // 2
  char16_t* path;
  uint32_t units;  // 64
};
