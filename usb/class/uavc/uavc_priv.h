// What the video class's pieces share: the request as an entity task sees it, the answer helpers
// and the request error code.
#pragma once
#include <cstdint>
#include <span>

#include "arch/le.h"

namespace uavc {

inline constexpr uint32_t REQ_DATA = 2048;
inline constexpr uint8_t SET_CUR = 0x01, GET_CUR = 0x81, GET_MIN = 0x82, GET_MAX = 0x83,
                         GET_RES = 0x84, GET_LEN = 0x85, GET_INFO = 0x86, GET_DEF = 0x87;
// Request error codes the video-control interface reports.
inline constexpr uint8_t ERR_NONE = 0, ERR_INVALID_UNIT = 5, ERR_INVALID_CONTROL = 6,
                         ERR_INVALID_REQUEST = 7, ERR_INVALID_VALUE = 8;

// One request: the set-up copy and the host's data (valid for wLength bytes of a SET).
struct Request {
  const uint8_t* setup;
  const uint8_t* data;
  uint8_t request() const { return setup[1]; }
  uint8_t selector() const { return static_cast<uint8_t>(get_le16(setup + 2) >> 8); }
  uint16_t index() const { return get_le16(setup + 4); }
  uint16_t length() const { return get_le16(setup + 6); }
};

// Answers at most the host's wLength and never more than the buffer holds; 0.
int32_t answer(const Request& r, std::span<const uint8_t> buf);
// The zero-length status of a SET.
void ack();
// Refuses the request: EP0 stalled, the code kept for the request-error control.
void stall(uint8_t code);
// The code of the request before the one being handled (0 when it was answered).
uint8_t error_code();
void post(uint32_t code);
// The video-control interface's power-mode byte.
uint8_t power_mode();

// The entities' handlers.
void it_control(const Request& r);
void pu_control(const Request& r);
void oc_control(const Request& r);
void fu_control(const Request& r);
void vs_control(const Request& r);
// The maker's extension unit and the UVC extension unit.
void xu_control(const Request& r);
void uvc_xu_control(const Request& r);
// An answer of `len` bytes of `buf` held against the host's wLength, with the warnings of a
// mismatch; bytes beyond `len` up to wLength come from `buf` as it is. 0.
int32_t xu_send(const Request& r, const uint8_t* buf, uint32_t len, uint32_t cap);

// Descriptor sets: the set's static tables for a personality (0 proprietary, 1 UVC, 2 UAC).
const uint8_t* const* desc_tables(unsigned personality);
void uvc_desc_set_lengths();
void uac_desc_set_lengths();
}  // namespace uavc
