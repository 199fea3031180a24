// A board running the full firmware image (the middleware started by the main task) with an SD
// card in slot 0, and test work run on a firmware task of that boot; card images made by
// mkfs.fat and judged by mtools and fsck.fat.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "card.h"
#include "sim/board.h"

namespace mwrig {

inline constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
inline constexpr uint64_t PART_START = 8192;  // sectors

// A sparse image of `bytes` with one FAT32 partition from sector 8192, made by sfdisk and
// mkfs.fat (extra options such as "-s 64").
void make_card(const std::string& path, uint64_t bytes, const std::string& mkfs_opts = "");
// mtools' name of the volume, quoted.
std::string volume(const std::string& img);
// fsck.fat -n of the volume: its messages, empty when clean.
std::string fsck(const std::string& img);
std::vector<uint8_t> mcopy(const std::string& img, const std::string& path);

class Rig {
 public:
  explicit Rig(const CardSpec& card, const std::string& cmdline = sim::DEFAULT_CMDLINE);
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  sim::Board& board() { return *board_; }
  bool ready() const { return ready_; }
  // Runs work on the card's task (lowest priority) of this boot; false when it did not end
  // within the limit of simulated time.
  bool on_task(std::function<void()> work, sim::ns_t limit = 600 * sim::NS_PER_S);
  // Writes the caches back and unmounts the card.
  void unmount();

 private:
  std::unique_ptr<sim::Board> board_;
  bool ready_ = false;
};

// UTF-16 path as the file API takes it once the middleware made every task's names UTF-16.
inline const char* W(const char16_t* s) { return reinterpret_cast<const char*>(s); }

}  // namespace mwrig
