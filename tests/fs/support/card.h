// Test support: a card image made by mkfs.fat, attached as drive D: of the library, with the
// library's cores called directly (no server), and the outside tools that judge the result.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "imgdisk.h"
#include "pflib.h"
#include "tools.h"

namespace fstest {

// An 8-bit path as the library takes it.
struct Path {
  PF_STR s{};
  explicit Path(const char* p) { pf_str_init(&s, p, PF_STR_8BIT); }
  explicit Path(const char16_t* p) { pf_str_init(&s, p, PF_STR_WIDE); }
  const PF_STR* operator&() const { return &s; }
};

class CardTest : public ::testing::Test {
 public:
  TempDir dir;
  ImgDisk* disk = nullptr;
  std::unique_ptr<Drive> drive;
  PF_VOLUME* vol = nullptr;
  std::string img;

  void SetUp() override;
  // A new card: mkfs.fat with `fat` bits on `mib` MiB (sparse), attached as D:.
  void make(int fat, uint32_t mib, const std::string& extra = "");
  // Attaches an existing image as D:.
  void attach(const std::string& image);
  // Writes everything the cache holds.
  void flush();
  // Opens; the handle or null (the error in `rc`).
  PF_HANDLE* open(const char* path, const char* mode, int32_t* rc = nullptr);
  // Writes the bytes and closes; the library's result.
  int32_t put(const char* path, const std::vector<uint8_t>& data);
  // Reads a whole file through the library.
  std::vector<uint8_t> get(const char* path);
  // A recording stream's reservation: the file closed, `clusters` inserted at its end, the file
  // opened again and `data` written where the reservation begins; the library's first failure.
  int32_t reserve_and_write(const char* path, uint32_t clusters, const std::vector<uint8_t>& data);
  // mtools on the card (flushed first).
  std::string mtools(const std::string& cmd);
  std::vector<uint8_t> mcopy(const std::string& path);
  // fsck.fat -n: its messages (empty when clean).
  std::string fsck_messages();
  uint32_t free_clusters();
};

std::vector<uint8_t> pattern(size_t n, uint32_t seed);

// The free-cluster counter a storage layer hands the library: it counts the free entries of the
// first FAT as the card image holds them, not as the library's cache does. Installed for the
// guard's lifetime, on the card of `t` (its volume's geometry).
struct MediumFreeCounter {
  explicit MediumFreeCounter(CardTest& t);
  ~MediumFreeCounter();
  MediumFreeCounter(const MediumFreeCounter&) = delete;
  MediumFreeCounter& operator=(const MediumFreeCounter&) = delete;
  uint32_t calls() const;
};

}  // namespace fstest
