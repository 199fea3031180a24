// Buffer objects: a bits buffer holding a stream's data and a ring of 16-byte frame descriptors
// saying where each frame lies in it. The DSP, the audio codecs and the players produce into
// them; readers take frames by moving pointers, never by copying. Addresses are ARM addresses.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel.h"

// One frame descriptor, as the DSP writes it.
struct bits_info_t {
  uint32_t frame_num;   // 0xffffffff marks the end-of-stream descriptor
  uint32_t aux;         // producer's second word, carried unchanged
  uint32_t start_addr;  // the DSP writes a DSP address; publishing makes it an ARM address
  uint32_t size_flags;  // bits 8-31 picture size, bits 0-7 flags
};
static_assert(sizeof(bits_info_t) == 16);
static_assert(offsetof(bits_info_t, frame_num) == 0 && offsetof(bits_info_t, aux) == 4);
static_assert(offsetof(bits_info_t, start_addr) == 8 && offsetof(bits_info_t, size_flags) == 12);

inline constexpr uint32_t BITS_PIC_EOS = 0xffffff;
inline constexpr uint32_t BITS_FRAME_EOS = 0xffffffffu;
inline constexpr uint32_t bits_pic_size(const bits_info_t& d) { return d.size_flags >> 8; }
inline constexpr uint32_t bits_flags(const bits_info_t& d) { return d.size_flags & 0xff; }
inline constexpr uint32_t bits_frame_type(const bits_info_t& d) { return d.size_flags & 7; }
inline constexpr uint32_t bits_size_flags(uint32_t pic_size, uint32_t flags) {
  return (pic_size << 8) | (flags & 0xff);
}

struct iavobj_t {
  uint32_t id;  // slot + 1; 0 = free
  uint32_t bits_len;
  uint32_t bits_base;
  uint32_t bits_lim;
  uint32_t bits_wp;  // last byte written
  uint32_t bits_rp;  // last byte read
  uint32_t bits_buf;
  uint32_t bits_blk;
  uint32_t desc_len;
  uint32_t desc_base;
  uint32_t desc_lim;
  uint32_t desc_wp;  // last byte of the newest published descriptor
  uint32_t desc_rp;  // last byte of the newest consumed descriptor
  uint32_t desc_buf;
  uint32_t desc_blk;
  uint32_t total_desc_count;
  int32_t avail_desc_count;
};
static_assert(sizeof(iavobj_t) == 17 * 4);

// Roles.
enum : uint32_t {
  IAV_OBJ_VIDEO_ENC = 0,
  IAV_OBJ_AUDIO_ENC = 1,
  IAV_OBJ_JPEG_ENC = 2,
  IAV_OBJ_H264_DEC = 3,
  IAV_OBJ_AUDIO_DEC = 4,
  IAV_OBJ_JPEG_DEC = 5,
  IAV_OBJ_STAT_6 = 6,
  IAV_OBJ_STAT_7 = 7,
  IAV_OBJ_STAT_8 = 8,
  IAV_OBJ_H264_DEC2 = 9,
  IAV_OBJ_RAW_ENC = 10,
  IAV_OBJ_EXT_1 = 11,
  IAV_OBJ_EXT_2 = 12,
  IAV_OBJ_ROLES = 13,
};
inline constexpr int IAVOBJ_NUM = 9;
inline constexpr int IAVOBJ_SYNC_NUM = 6;

// Memory-out measures.
inline constexpr uint32_t TYPE_BITS_BUF_SIZE = 1;
inline constexpr uint32_t TYPE_DESC_BUF_NUM = 2;

struct iavobj_sync_t {
  int16_t frame_thres_queue;
  uint32_t frame_thres_frames;
  int16_t mem_runout_queue;
  uint32_t mem_runout_type;
  uint32_t mem_runout_param;
};

struct iavobj_hdr_t {
  int16_t mpl_id;
  // Role slots in the order audio encode, video encode, JPEG encode, raw encode, audio decode,
  // H.264 decode, JPEG decode, statistics 6, 7, 8, second H.264 decode, external 1, 2.
  uint32_t role_id[IAV_OBJ_ROLES];
  uint32_t ext_use_count;
  uint32_t aud_enc_unit;
  uint32_t aud_dec_unit;
  iavobj_t obj[IAVOBJ_NUM];
  iavobj_sync_t sync[IAVOBJ_SYNC_NUM];
};
const iavobj_hdr_t* iavobj_hdr_get();
// Whose id is registered in the role; 0 for none or a role above 12.
uint32_t iavobj_role_id(uint32_t role);

// Start: the pool that bits buffers come from, carved from pool 1, and the first-use flag.
int iavobj_init(uint32_t pool_size);

uint32_t iavobj_create(uint32_t bits_len, uint32_t desc_len);
int iavobj_delete(uint32_t id);
int iavobj_get_bits_buf_info(uint32_t id, uint32_t out[6]);
uint32_t iavobj_get_bits_base(uint32_t id);
uint32_t iavobj_get_bits_limit(uint32_t id);
int32_t iavobj_get_bits_len(uint32_t id);
uint32_t iavobj_get_desc_base(uint32_t id);
uint32_t iavobj_get_desc_limit(uint32_t id);
int32_t iavobj_get_desc_len(uint32_t id);
int iavobj_set_obj_mode(uint32_t role, uint32_t id);
int iavobj_set_ext_use_mode(uint32_t id);
int iavobj_set_frame_thres(int16_t queue, uint32_t id, uint32_t frames);
int iavobj_clear_frame_thres(uint32_t id);
int iavobj_set_mem_runout(int16_t queue, uint32_t id, uint32_t type, uint32_t param);
int iavobj_clear_mem_runout(uint32_t id);
int iavobj_set_bits_unit(uint32_t dsp_mode, uint32_t unit);
int iavobj_flush(uint32_t id);
// The notification record of a role's object; null for an id in no notified role.
const iavobj_sync_t* iavobj_sync_of(uint32_t id);

// Frames. Addresses are returned as ARM addresses; 0xffffffff stands for -1.
inline constexpr uint32_t IAVOBJ_NO_ADDR = 0xffffffffu;
void iavobj_dsp_add_desc(uint32_t id);
void iavobj_add_desc(uint32_t id, const bits_info_t* desc);
uint32_t iavobj_peek_next_frame(uint32_t id, uint32_t n);
int iavobj_remove_next_frame(uint32_t id);
int32_t iavobj_get_unsaved_size(uint32_t id);
int32_t iavobj_get_avail_desc_count(uint32_t id);
uint32_t iavobj_get_desc_buf_wp(uint32_t id);
int iavobj_update_desc_buf_wp(uint32_t id);
uint32_t iavobj_get_desc_buf_rp(uint32_t id);
int iavobj_update_desc_buf_rp(uint32_t id);
uint32_t iavobj_get_desc_bitsbuf(uint32_t id);
int32_t iavobj_query_bits_space(uint32_t id);
int32_t iavobj_get_undecoded_size(uint32_t id);
int iavobj_update_bits_buf_wp(uint32_t id, uint32_t n);
int iavobj_dsp_update_bits_rp(uint32_t id, uint32_t n);
int iavobj_copy_desc(uint32_t id, uint32_t n);
uint32_t iavobj_get_bits_buf_rp(uint32_t id);
uint32_t iavobj_get_bits_buf_wp(uint32_t id);
uint32_t iavobj_get_checker_addr(uint32_t id, uint32_t n);
uint32_t iavobj_get_next_checker_addr(uint32_t id, uint32_t addr);

// The pool of bits buffers.
int iav_create_mem_pool(uint32_t size);
// A 32-byte aligned block of `size` bytes; with blk null, *addr receives the pool block itself.
int iav_get_align_mem(uint32_t* addr, uint32_t* blk, uint32_t size);
int iav_free_align_mem(uint32_t blk);
uint32_t iav_get_mem_free_size();
int iav_get_mem_pool_id();

// Binding an object on the DSP side, and the audio encoder's own frame notification: filled in
// by the DSP interrupt side and the audio framework.
void iav_dsp_bind_obj(uint32_t role, const iavobj_t* obj);
void aud_enc_set_frame_thres(int16_t queue, uint32_t frames);
