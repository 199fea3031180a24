// Helpers of the SD block driver's and the drive services' tests: card images made by the
// outside tools, cards brought up as the storage task brings them up, the FAT file-system server
// with the two SD drives attached, and the model's trace of data commands.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sdtest.h"

namespace sdfsrig {

inline constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

// A sparse image file of `bytes` at `path`, then `cmd` run with "{}" replaced by the path.
void image(const std::string& path, uint64_t bytes, const std::string& cmd = "");
// A card of `kind` over an existing image file (the image gives its size).
std::shared_ptr<sim::SdCard> card_of(const std::string& path,
                                     sim::SdCardKind kind = sim::SdCardKind::SdHc,
                                     const std::string& speed = "instant");
// What the storage task does with a card that arrives in `slot`: initialisation, the present
// state, the block driver's media change. The initialisation's result.
int bring_up(unsigned slot, std::shared_ptr<sim::SdCard> c);
// What it does when the card leaves.
void take_out(unsigned slot);
// The file-system server with the disk manager, the fast count and the cluster-clearing hooks,
// and drives D: and L: attached.
void start_fs();

// The model's data commands and ACMD23s of a slot since the trace was last cleared, as words:
// "R17@<arg>", "R18@<arg>x<blocks>", "W24@<arg>", "W25@<arg>x<blocks>", "A23=<arg>".
std::vector<std::string> data_cmds(unsigned slot = 0);
std::string joined(const std::vector<std::string>& v);

// fsck.fat -n of an image: its messages (empty when clean) and the clusters it counts in use
// and in all.
struct Check {
  std::string messages;
  uint64_t used = 0, total = 0;
  int rc = 0;
};
Check fsck(const std::string& image);

}  // namespace sdfsrig
