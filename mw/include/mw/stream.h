// Streams: every muxer, demuxer and editor moves its bytes through one. An implementation is a
// table of fifteen operations registered with the stream module; a user takes a context (a
// two-word handle from a pool of six), opens it through the implementation and then calls the
// implementation's operations directly. Registration, lookup, parameters, contexts and special
// commands go through `AMP_stream_cmd`.
#pragma once
#include <cstdint>

#include "mw/mw.h"

// The user's handle. `instance` is the implementation's instance record while open.
struct STREAM_CONTEXT {
  uint32_t user;
  void* instance;
};

// The fifteen operations, in slot order. 64-bit quantities are signed; read and write take
// (context, count, buffer).
struct STREAM_DESC {
  int32_t (*init)();
  int32_t (*empty1)();
  int32_t (*empty2)();
  int32_t (*set_param)(STREAM_CONTEXT* ctx, uint32_t id, uintptr_t value);
  int32_t (*get_param)(STREAM_CONTEXT* ctx, uint32_t id, uintptr_t* value);
  int32_t (*func)(uint32_t cmd, uintptr_t arg, uintptr_t arg2);
  int32_t (*get_status)(STREAM_CONTEXT* ctx);
  int32_t (*open)(STREAM_CONTEXT* ctx, const char16_t* path, const char16_t* mode);
  int32_t (*close)(STREAM_CONTEXT* ctx);
  int32_t (*read)(STREAM_CONTEXT* ctx, int32_t n, void* buf);
  int32_t (*write)(STREAM_CONTEXT* ctx, int32_t n, const void* buf);
  int64_t (*seek)(STREAM_CONTEXT* ctx, int64_t offset, int32_t origin);
  int32_t (*eos)(STREAM_CONTEXT* ctx);
  int64_t (*tell)(STREAM_CONTEXT* ctx);
  int64_t (*get_length)(STREAM_CONTEXT* ctx);
};

// The three words of 0xB2001004 and 0xB2001005.
struct STREAM_SET_PARAM {
  STREAM_CONTEXT* ctx;
  uint32_t id;
  uintptr_t value;
};
struct STREAM_GET_PARAM {
  STREAM_CONTEXT* ctx;
  uint32_t id;
  uintptr_t* value;
};
// The argument of 0xB2001013.
struct STREAM_CLUSTER_INSERT {
  uint32_t first;
  uint32_t count;
};

inline constexpr int MW_STREAM_CONTEXTS = 6;

// Module commands.
inline constexpr uint32_t MW_STREAM_REGISTER = 0xB2001001;
inline constexpr uint32_t MW_STREAM_GET_DESC = 0xB2001002;
inline constexpr uint32_t MW_STREAM_PUT_DESC = 0xB2001003;
inline constexpr uint32_t MW_STREAM_SET_PARAM = 0xB2001004;
inline constexpr uint32_t MW_STREAM_GET_PARAM = 0xB2001005;
inline constexpr uint32_t MW_STREAM_TAKE_CTX = 0xB2001011;
inline constexpr uint32_t MW_STREAM_RELEASE_CTX = 0xB2001012;

// Special commands (slot 5).
inline constexpr uint32_t MW_STREAM_SPEED_ON = 0xB2001006;
inline constexpr uint32_t MW_STREAM_SPEED_OFF = 0xB2001007;
inline constexpr uint32_t MW_STREAM_FLUSH = 0xB2001008;
inline constexpr uint32_t MW_STREAM_FREE_SPARE = 0xB2001009;
inline constexpr uint32_t MW_STREAM_UNSAVED = 0xB200100A;
inline constexpr uint32_t MW_STREAM_RESERVE = 0xB200100B;
inline constexpr uint32_t MW_STREAM_UNRESERVE = 0xB200100C;
inline constexpr uint32_t MW_STREAM_FRAME_INFO = 0xB200100D;
inline constexpr uint32_t MW_STREAM_CLUSTER_INSERT = 0xB2001013;

// Parameter ids.
inline constexpr uint32_t MW_STREAM_MEM_SIZE = 0xB2002000;
inline constexpr uint32_t MW_STREAM_MEM_ADDR = 0xB2002001;
inline constexpr uint32_t MW_STREAM_OBSOLETE = 0xB2002003;
inline constexpr uint32_t MW_STREAM_BUF_COUNT = 0xB2002004;
inline constexpr uint32_t MW_STREAM_MEM_RAW_ADDR = 0xB2002005;
inline constexpr uint32_t MW_STREAM_SYNC_ENABLE = 0xB2002006;
inline constexpr uint32_t MW_STREAM_SYNC_WRITE_SIZE = 0xB2002007;
inline constexpr uint32_t MW_STREAM_SYNC_WRITE_COUNT = 0xB2002008;
inline constexpr uint32_t MW_STREAM_SYNC_BYTES = 0xB2002009;
inline constexpr uint32_t MW_STREAM_SPEED_WATCH = 0xB200200A;
inline constexpr uint32_t MW_STREAM_SPEED_MIN_IO = 0xB200200B;
inline constexpr uint32_t MW_STREAM_SPEED_MARGIN = 0xB200200C;
inline constexpr uint32_t MW_STREAM_INSTANCE_NUM = 0xB200200E;
inline constexpr uint32_t MW_STREAM_SPEED_SKIP = 0xB200200F;
inline constexpr uint32_t MW_STREAM_SPARE_VALUE = 0xB2002010;
inline constexpr uint32_t MW_STREAM_BITRATE = 0xB2002011;
inline constexpr uint32_t MW_STREAM_SLOW_TIME = 0xB2002012;
inline constexpr uint32_t MW_STREAM_PEAK_BITRATE = 0xB2002013;
inline constexpr uint32_t MW_STREAM_ATTR_SET = 0xB2002014;
inline constexpr uint32_t MW_STREAM_ATTR = 0xB2002015;
inline constexpr uint32_t MW_STREAM_WR_ALIGNMENT = 0xB2002016;
inline constexpr uint32_t MW_STREAM_BUF_NUM = 0xB2002017;
inline constexpr uint32_t MW_STREAM_BUF_SIZE = 0xB2002018;

// Bit 0 of the attribute word: the stream stores into a file on a drive.
inline constexpr uint32_t MW_STREAM_ATTR_FILE = 1;

// Events and errors the implementations post.
inline constexpr uint32_t MW_STREAM_EV_CLOSED = 0xB2000000;
inline constexpr uint32_t MW_STREAM_ERR_INITED = 0xB2004000;
inline constexpr uint32_t MW_STREAM_ERR_MUTEX = 0xB2004001;
inline constexpr uint32_t MW_STREAM_ERR_NULL_CTX = 0xB2004002;
inline constexpr uint32_t MW_STREAM_ERR_NO_INSTANCE = 0xB2004003;
inline constexpr uint32_t MW_STREAM_ERR_UNSUPPORTED = 0xB2004004;
inline constexpr uint32_t MW_STREAM_ERR_OPEN = 0xB2004005;
inline constexpr uint32_t MW_STREAM_ERR_CLOSE = 0xB2004006;
inline constexpr uint32_t MW_STREAM_ERR_WRITE = 0xB2004007;
inline constexpr uint32_t MW_STREAM_ERR_READ = 0xB2004008;
inline constexpr uint32_t MW_STREAM_ERR_SEEK = 0xB2004009;
inline constexpr uint32_t MW_STREAM_ERR_ALLOC = 0xB200400A;
inline constexpr uint32_t MW_STREAM_ERR_NOT_OPEN = 0xB200400B;
inline constexpr uint32_t MW_STREAM_ERR_ASYNC = 0xB200400C;
inline constexpr uint32_t MW_STREAM_ERR_PARAM = 0xB200400D;
inline constexpr uint32_t MW_STREAM_EV_SLOW = 0x40060004;
inline constexpr uint32_t MW_STREAM_EV_WRITE_FAIL_SLOW = 0x4006000C;

// The implementations of this build.
extern const STREAM_DESC mw_file_stream;
extern const STREAM_DESC mw_memio_stream;
extern const STREAM_DESC mw_async_stream;
extern const STREAM_DESC mw_buffile_stream;
extern const STREAM_DESC mw_external_stream;
extern const STREAM_DESC mw_null_stream;
extern const STREAM_DESC mw_pccam_stream;
extern const STREAM_DESC mw_usbvideo_stream;
extern const STREAM_DESC mw_usbmjpeg_stream;

// The external stream's frame header, shared by its instances: the vendor FourCC, three words of
// frame information, the flags with the byte count of the last write (bits 8-31), the physical
// address of its data (0 outside DRAM) and two more words of frame information.
const uint32_t* mw_external_frame_header();

// The writer task of the asynchronous instance bound to a context; 0 for none (diagnostics).
ID mw_async_stream_task(const STREAM_CONTEXT* ctx);

// The start-up's registration of every stream, in its order, keeping the ids in mw_impl_ids.
void mw_stream_register_all();
