// Test support for the file API on the simulated board: card images of the test block driver
// handed to the file layer's start as the drives A:, D: and L:, name helpers of both widths, and
// the outside tools' view of a card (mtools, mshowfat, fsck.fat).
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ff.h"
#include "imgdisk.h"
#include "tools.h"

namespace fstest {

struct FfCard {
  char letter = 0;
  std::string img;
  ImgDisk* disk = nullptr;
  std::unique_ptr<Drive> drive;
};

// Inside a task of a test board: the system's pools, then ff_init and ff_init_tables with the
// given images as the drives their letters name (A, D or L).
void ff_start(const std::vector<std::pair<char, std::string>>& cards);
// Stops the file-system server (the end of a test body).
void ff_stop();
// ff_start and, at the end of the scope (an ASSERT leaving the body included), ff_stop.
struct FfSession {
  explicit FfSession(const std::vector<std::pair<char, std::string>>& cards) { ff_start(cards); }
  ~FfSession() { ff_stop(); }
  FfSession(const FfSession&) = delete;
  FfSession& operator=(const FfSession&) = delete;
};
FfCard& card(char letter);

// A UTF-16 name as the ff calls take it.
inline const char* W(const char16_t* s) { return reinterpret_cast<const char*>(s); }

// A new sparse card image made by mkfs.fat (`fat` bits, `mib` MiB, extra options).
std::string make_card(const TempDir& dir, const std::string& name, int fat, uint32_t mib,
                      const std::string& extra = "");
// mtools on an image (the caller synchronises the drive first).
std::string mt(const std::string& img, const std::string& cmd);
std::vector<uint8_t> mt_read(const std::string& img, const std::string& path);
void mt_write(const std::string& img, const std::string& path, const std::vector<uint8_t>& data);
// The runs of a file's cluster chain, as mshowfat lists them: {first, last} cluster pairs.
std::vector<std::pair<uint32_t, uint32_t>> cluster_runs(const std::string& img,
                                                        const std::string& path);
// fsck.fat -n's messages, empty when clean.
std::string fsck_text(const std::string& img);

}  // namespace fstest
