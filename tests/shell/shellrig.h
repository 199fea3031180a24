// A board running the full firmware image with an SD card in slot 0, its console driven from
// the test: keys go into the console UART, and the console's output is read back.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "card.h"
#include "qovsh.h"
#include "sim/board.h"

namespace shelltest {

// A card image made and formatted by the firmware once per test program.
const std::string& card_image();
// A standard-capacity 64 MiB card of its own, for tests that fill a card.
const std::string& small_card_image();
// The byte offset of the card's FAT partition.
uint64_t partition_offset(const std::string& img);
// mtools' name of the card's volume.
std::string mtools_volume(const std::string& img);
// fsck.fat -n of the card's volume: its messages (empty when clean).
std::string fsck_card(const std::string& img);

class Shell {
 public:
  static constexpr sim::ns_t QUIET = 50 * sim::NS_PER_MS;

  // Boots and runs until the console's first prompt.
  explicit Shell(const std::string& cmdline = sim::DEFAULT_CMDLINE,
                 const std::string& image = card_image());
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  sim::Board& board() { return *board_; }
  const std::string& console() const { return board_->console(); }
  // Types keys and runs until the console shows a prompt and stays quiet; the output since the
  // keys. A line is typed with "\r".
  std::string type(const std::string& keys, sim::ns_t limit = 120 * sim::NS_PER_S);
  std::string line(const std::string& text) { return type(text + "\r"); }
  // Keys now, without waiting.
  void send(const std::string& keys);
  void run_for(sim::ns_t t);
  // Runs until a quiet prompt; false when none came within the limit.
  bool wait_prompt(sim::ns_t limit);
  // Writes the file system's caches back and unmounts the card (the end of a test that looks
  // at the card).
  void unmount();
  // Runs work on a firmware task (priority 100) of this boot; false when it did not end within
  // the limit.
  bool on_task(std::function<void()> work, sim::ns_t limit = 600 * sim::NS_PER_S);
  bool booted() const { return booted_; }
  // Called, when set, between the power-on and the wait for the first prompt.
  static std::function<void(Shell&)> before_prompt;
  // When set, the board gets this NAND image as its chip (made as a new board's chip, with the
  // ROM files of nand_romfs, when missing).
  static std::string nand_image;
  static std::string nand_romfs;

 private:
  std::unique_ptr<sim::Board> board_;
  bool booted_ = false;
};

// A job record of the test's own, writing into a string, for running one command's handler
// directly on a firmware task so that its status is seen as returned. Starts in d:\.
struct Job {
  qovsh_env* env;
  Job();
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
};
struct Result {
  int rc;
  std::string out;  // without the console's carriage returns
};
// The line's words are split at blanks.
Result run(Shell& sh, Job& job, const std::string& line);

// The console bytes rendered by a terminal emulator: the screen's lines, trailing blanks cut,
// trailing empty lines dropped.
std::string render(const std::string& bytes);

}  // namespace shelltest
