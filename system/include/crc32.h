// CRC-32: the standard reflected CRC (polynomial 0xEDB88320), table-driven.
#pragma once
#include <cstddef>
#include <cstdint>

// Initial value 0xFFFFFFFF and final inversion (the IEEE 802.3 CRC-32); 0 for no bytes.
uint32_t crc32(const void* buf, size_t len);
// The CRC register after the bytes, without initial value or final inversion.
uint32_t crc32_update(const void* buf, size_t len, uint32_t crc);
// The register's bitwise inverse.
uint32_t crc32_final(uint32_t crc);
