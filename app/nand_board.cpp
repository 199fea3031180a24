/*
 * Makes, checks, opens and edits the image file behind the board's NAND chip. A run calls
 * nand_image_fits first, which accepts a missing image, then prepare_nand, which builds one under
 * a temporary name and renames it into place. The build either runs the flash programmer on a
 * simulated board in a child process or writes the partitions directly through nand_factory. Each
 * boot then opens the finished image with open_nand, and nand_set_cmdline may change the open chip
 * before power-on.
 */
#include "nand_board.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "arch/cpu.h"
#include "arch/dram.h"
#include "arch/le.h"
#include "boot/bufs.h"
#include "boot/fwprog.h"
#include "romfs_pack.h"
#include "run_child.h"
#include "sim/board.h"
#include "sim/log.h"
#include "ucode/ucode_gen.h"

namespace {

// Filled before the fork, so the child inherits the bytes; run_programmer takes only three
// integers and has to find them here.
std::vector<uint8_t> g_file;

// Copies without a bounds check: program_chip must have checked the size first. The final loop
// keeps the function from returning after the stop request.
[[noreturn]] void run_programmer(uint32_t, uint32_t, uint32_t) {
  std::memcpy(dram_at<uint8_t>(boot::FWPROG_BASE), g_file.data(), g_file.size());
  boot::fwprog_main();
  sim::cpu().request_stop(sim::Stop::PowerOff);
  for (;;) arch_interrupt_point();
}

// An unreadable file and an empty one both give an empty vector, which program_chip refuses.
std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> b;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    for (int c; (c = std::fgetc(f)) != EOF;) b.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
  }
  return b;
}

// The programmer on a board with a new chip over `image`: true when every image it carries was
// programmed. Runs in a child process (one board per process).
bool program_chip(const std::string& image) {
  g_file = read_file(built_fwprog_file());
  // The copy in run_programmer must end at or before BUF_SPARE; a file that fills the gap exactly
  // is accepted.
  if (g_file.empty() || g_file.size() > boot::BUF_SPARE - boot::FWPROG_BASE) {
    sim::board_log("%s: no flash programmer file to make the NAND with", built_fwprog_file());
    return false;
  }
  // Buffered output is written out before the fork, or the child would start with a copy it could
  // print again.
  std::fflush(nullptr);
  const pid_t pid = fork_run_child();
  if (pid < 0) return false;
  if (pid == 0) {
    std::string err;
    std::shared_ptr<sim::NandChip> chip(sim::NandChip::open(sim::NandGeometry{}, image, &err));
    if (!chip) {
      sim::board_log("%s", err.c_str());
      _exit(1);
    }
    for (uint32_t b : NAND_FACTORY_BAD) chip->mark_factory_bad(b);
    sim::BoardConfig cfg;
    cfg.boot_mode = 0;  // the straps the boot programs decode as NAND flash
    sim::Board board(cfg);
    board.fit_nand(chip);
    board.power_on(run_programmer);
    // An upper limit of one simulated hour; the power-off request in run_programmer normally ends
    // the run sooner.
    board.run_until(3600 * sim::NS_PER_S);
    const uint8_t* r = dram_at<uint8_t>(boot::FWPROG_RESULT_AT);
    // Success needs the magic at byte 32 and all eight 32-bit words before it below 0x1000000, so
    // a single word of 0x01000000 fails the chip.
    bool ok = get_le32(r + 32) == boot::FWPROG_RESULT_MAGIC;
    for (int i = 0; i < 8; ++i) ok = ok && get_le32(r + 4 * i) < 0x1000000;
    if (!ok) {
      sim::board_log("the flash programmer failed:");
      std::fwrite(board.console().data(), 1, board.console().size(), stderr);
    }
    board.power_off();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  wait_run_child(pid, &status);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool prepare_nand(const std::string& image, const std::string& romfs_dir) {
  struct stat st{};
  if (image.empty() || ::stat(image.c_str(), &st) == 0) return true;
  std::vector<romfs_pack::File> files;
  std::vector<uint8_t> rom;
  std::string err;
  // A directory that cannot be packed stops both ways of making the chip, though only the direct
  // one writes `rom`.
  if (!romfs_pack::collect(romfs_dir, false, &files, &err) || !romfs_pack::pack(files, &rom, &err)) {
    sim::board_log("ROM image: %s", err.c_str());
    return false;
  }
  // Made under a name of its own, so that a stopped run never leaves half a chip behind.
  const std::string fresh = image + ".new-" + std::to_string(::getpid());
  std::remove(fresh.c_str());
  // The names are compared as text: another spelling of the build's directory takes the direct way
  // below.
  if (romfs_dir == built_romfs_dir()) {
    note_unfinished_file(fresh);
    const bool ok = program_chip(fresh);
    note_unfinished_file("");
    if (!ok || std::rename(fresh.c_str(), image.c_str()) != 0) {
      std::remove(fresh.c_str());
      sim::board_log("%s: cannot be made", image.c_str());
      return false;
    }
    return true;
  }
  {
    // The inner scope releases the chip before the file is renamed.
    auto chip = sim::NandChip::open(sim::NandGeometry{}, fresh, &err);
    if (!chip) {
      sim::board_log("%s", err.c_str());
      return false;
    }
    sim::NandFactory f;
    f.bad_blocks.assign(std::begin(NAND_FACTORY_BAD), std::end(NAND_FACTORY_BAD));
    f.rom_image = std::move(rom);
    f.dsp_image = ucode::make_partition();
    if (!sim::nand_factory(*chip, f, &err)) {
      sim::board_log("%s", err.c_str());
      return false;
    }
  }
  if (std::rename(fresh.c_str(), image.c_str()) != 0) {
    sim::board_log("%s: cannot be made", image.c_str());
    return false;
  }
  return true;
}

bool nand_image_fits(const std::string& image, std::string* why) {
  struct stat st {};
  if (image.empty() || ::stat(image.c_str(), &st) != 0) return true;
  const sim::NandGeometry g;
  // The image holds each page's spare bytes too, and the count is widened first so that the
  // product cannot wrap at 32 bits.
  const uint64_t bytes = uint64_t{g.pages()} * (g.main + g.spare);
  if (!S_ISREG(st.st_mode)) {
    *why = image + ": not a NAND image (not a regular file); refused";
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) != bytes) {
    *why = image + ": not a NAND image of the board's chip: " + std::to_string(st.st_size) +
           " bytes, the chip's image has " + std::to_string(bytes) + "; refused";
    return false;
  }
  std::string err;
  auto chip = sim::NandChip::open(g, image, &err);
  if (!chip) {
    *why = err;
    return false;
  }
  if (!sim::nand_has_ptb(*chip)) {
    *why = image + ": not a NAND image of this board: it holds no partition table; refused";
    return false;
  }
  // The boot loader's first page is always written with the controller's code: an image whose
  // first page fails it was made with another spare layout (an older build) or is damaged, and
  // the board could not boot from it.
  std::vector<uint8_t> page(g.main);
  if (!chip->read(0, 0, false, true, page.data(), g.main)) {
    *why = image + ": its first page does not pass the controller's code (made by an older build?); "
           "refused";
    return false;
  }
  return true;
}

// Returns null after logging the reason, so the caller must test the result.
std::shared_ptr<sim::NandChip> open_nand(const std::string& image) {
  std::string err;
  auto chip = sim::NandChip::open(sim::NandGeometry{}, image, &err);
  if (!chip) sim::board_log("%s", err.c_str());
  return chip;
}

// Blocks that already hold the line are not rewritten, so repeating a boot with the same line
// costs no erase.
bool nand_set_cmdline(sim::NandChip& chip, const std::string& cmdline) {
  const sim::NandGeometry& g = chip.geometry();
  uint32_t first = 0, count = 0;
  sim::nand_fw_part(g, 1, &first, &count);
  constexpr uint32_t DEV_CMDLINE = 0x102, CMDLINE_SIZE = 512, DEV_MAGIC = 0x38c;
  bool any = false;
  std::vector<uint8_t> main(g.main), spare(g.spare);
  for (uint32_t b = first; b < first + count; ++b) {
    bool bad = false;
    for (uint32_t p = 0; p < 4; ++p) {
      chip.peek(b * g.pages_per_block + p, main.data(), spare.data());
      // One marker other than 0xff in the first four pages rules the block out; the marker is
      // spare byte 5 on 512-byte pages and byte 0 on others.
      bad = bad || spare[g.main == 512 ? 5 : 0] != 0xff;
    }
    const uint32_t page = b * g.pages_per_block;
    // The loop left the fourth page in the buffers, so the first is read again.
    chip.peek(page, main.data(), spare.data());
    // The page size is tested before the magic is read: offset 0x38c is 908, past the end of a
    // 512-byte page.
    if (bad || g.main < 2048 || get_le32(main.data() + DEV_MAGIC) != boot::PTB_MAGIC) continue;
    any = true;
    // The zero fill ends the text and clears the rest of a longer old line: a 600-character line
    // keeps 511 characters and a final zero.
    char field[CMDLINE_SIZE] = {};
    std::memcpy(field, cmdline.data(), std::min<size_t>(cmdline.size(), CMDLINE_SIZE - 1));
    if (std::memcmp(main.data() + DEV_CMDLINE, field, CMDLINE_SIZE) == 0) continue;
    std::memcpy(main.data() + DEV_CMDLINE, field, CMDLINE_SIZE);
    std::fill(spare.begin(), spare.end(), 0xff);
    chip.ecc_fill(main.data(), spare.data());
    // Programming NAND cannot turn 0 bits back to 1, so the block is erased before its first page
    // is written back.
    chip.wipe(b);
    chip.poke(page, main.data(), spare.data());
  }
  return any;
}
