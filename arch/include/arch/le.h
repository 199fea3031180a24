// Byte order: 16-, 32- and 64-bit fields read from and written to byte buffers, little- and
// big-endian, whatever the host's own order. Media records (FAT boot sectors, directory entries,
// partition tables), container boxes and device records all go through these.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace le_detail {
// Walks from the highest-indexed byte down, so p[0] ends in the lowest bits: bytes 34 12 give
// 0x1234. Reading single bytes puts no alignment demand on p.
template <typename T, int N>
constexpr T get_le(const uint8_t* p) {
  T v = 0;
  // A 16-bit v is promoted to int for the shift, so the cast brings the result back to T.
  for (int i = N - 1; i >= 0; --i) v = static_cast<T>(v << 8 | p[i]);
  return v;
}
// Takes p[0] first, so later bytes push it to the top: bytes 12 34 give 0x1234.
template <typename T, int N>
constexpr T get_be(const uint8_t* p) {
  T v = 0;
  for (int i = 0; i < N; ++i) v = static_cast<T>(v << 8 | p[i]);
  return v;
}
// The value arrives as 64 bits whatever N is, so shifts up to 56 stay defined; only its low N
// bytes are stored.
template <int N>
constexpr void put_le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < N; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The shift starts at the top byte of the N-byte field: for N = 4 it runs 24, 16, 8, 0.
template <int N>
constexpr void put_be(uint8_t* p, uint64_t v) {
  for (int i = 0; i < N; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (N - 1 - i)));
}
}  // namespace le_detail

// Each wrapper fixes the type and the byte count together, because T must hold N bytes. The
// pointer forms check no length: the caller guarantees 2, 4 or 8 readable bytes.
constexpr uint16_t get_le16(const uint8_t* p) { return le_detail::get_le<uint16_t, 2>(p); }
constexpr uint32_t get_le32(const uint8_t* p) { return le_detail::get_le<uint32_t, 4>(p); }
constexpr uint64_t get_le64(const uint8_t* p) { return le_detail::get_le<uint64_t, 8>(p); }
constexpr uint16_t get_be16(const uint8_t* p) { return le_detail::get_be<uint16_t, 2>(p); }
constexpr uint32_t get_be32(const uint8_t* p) { return le_detail::get_be<uint32_t, 4>(p); }
constexpr uint64_t get_be64(const uint8_t* p) { return le_detail::get_be<uint64_t, 8>(p); }

constexpr void put_le16(uint8_t* p, uint16_t v) { le_detail::put_le<2>(p, v); }
constexpr void put_le32(uint8_t* p, uint32_t v) { le_detail::put_le<4>(p, v); }
constexpr void put_le64(uint8_t* p, uint64_t v) { le_detail::put_le<8>(p, v); }
constexpr void put_be16(uint8_t* p, uint16_t v) { le_detail::put_be<2>(p, v); }
constexpr void put_be32(uint8_t* p, uint32_t v) { le_detail::put_be<4>(p, v); }
constexpr void put_be64(uint8_t* p, uint64_t v) { le_detail::put_be<8>(p, v); }

// The same at an offset into a span; the field must lie inside it.
constexpr uint16_t get_le16(std::span<const uint8_t> s, size_t at) { return get_le16(s.subspan(at, 2).data()); }
// The subspan's count equals the field's width, so the offset may be at most the size less that
// width: in a 512-byte sector a 32-bit field starts at 508 or earlier.
constexpr uint32_t get_le32(std::span<const uint8_t> s, size_t at) { return get_le32(s.subspan(at, 4).data()); }
constexpr uint64_t get_le64(std::span<const uint8_t> s, size_t at) { return get_le64(s.subspan(at, 8).data()); }
constexpr uint16_t get_be16(std::span<const uint8_t> s, size_t at) { return get_be16(s.subspan(at, 2).data()); }
constexpr uint32_t get_be32(std::span<const uint8_t> s, size_t at) { return get_be32(s.subspan(at, 4).data()); }
constexpr uint64_t get_be64(std::span<const uint8_t> s, size_t at) { return get_be64(s.subspan(at, 8).data()); }
constexpr void put_le16(std::span<uint8_t> s, size_t at, uint16_t v) { put_le16(s.subspan(at, 2).data(), v); }
constexpr void put_le32(std::span<uint8_t> s, size_t at, uint32_t v) { put_le32(s.subspan(at, 4).data(), v); }
constexpr void put_le64(std::span<uint8_t> s, size_t at, uint64_t v) { put_le64(s.subspan(at, 8).data(), v); }
constexpr void put_be16(std::span<uint8_t> s, size_t at, uint16_t v) { put_be16(s.subspan(at, 2).data(), v); }
constexpr void put_be32(std::span<uint8_t> s, size_t at, uint32_t v) { put_be32(s.subspan(at, 4).data(), v); }
constexpr void put_be64(std::span<uint8_t> s, size_t at, uint64_t v) { put_be64(s.subspan(at, 8).data(), v); }
