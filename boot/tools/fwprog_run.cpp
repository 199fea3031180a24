// Starts the flash programmer as the outside tool does: FILE is placed at the programmer's
// address in the DRAM of a board with the NAND image (or the card image) fitted, the programmer
// runs until its end, and its console and the decoded result block are printed.
//   fwprog_run FILE --nand IMAGE [--strap WORD]
//   fwprog_run FILE --card IMAGE --strap WORD   (WORD with bit 8: sector media; a missing card
//                                                image is made, 256 MB)
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "arch/cpu.h"
#include "arch/dram.h"
#include "arch/le.h"
#include "boot/bufs.h"
#include "boot/fwprog.h"
#include "sim/board.h"
#include "sim/nand.h"
#include "sim/sd_card.h"

namespace {

std::vector<uint8_t> g_file;
int g_code = 0;

void entry(uint32_t, uint32_t, uint32_t) {
  std::memcpy(dram_at<uint8_t>(boot::FWPROG_BASE), g_file.data(), g_file.size());
  g_code = boot::fwprog_main();
  sim::cpu().request_stop(sim::Stop::PowerOff);
  for (;;) arch_interrupt_point();
}

int usage() {
  std::fprintf(stderr,
               "usage: fwprog_run FILE --nand IMAGE [--strap WORD]\n"
               "       fwprog_run FILE --card IMAGE --strap WORD\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  std::string nand, card;
  sim::BoardConfig cfg;
  cfg.boot_mode = 0;  // the straps whose decode is NAND flash
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--nand") nand = argv[i + 1];
    else if (opt == "--card") card = argv[i + 1];
    else if (opt == "--strap")
      cfg.boot_mode = static_cast<uint32_t>(std::stoul(argv[i + 1], nullptr, 0));
    else return usage();
  }
  if (nand.empty() == card.empty()) return usage();
  FILE* f = std::fopen(argv[1], "rb");
  if (!f) {
    std::fprintf(stderr, "fwprog_run: %s: cannot be read\n", argv[1]);
    return 1;
  }
  for (int c; (c = std::fgetc(f)) != EOF;) g_file.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  // The file must end below the programmer's own data in DRAM.
  if (g_file.empty() || g_file.size() > boot::BUF_SPARE - boot::FWPROG_BASE) {
    std::fprintf(stderr, "fwprog_run: %s: no programmer file\n", argv[1]);
    return 1;
  }
  sim::Board b(cfg);
  std::string err;
  if (!nand.empty()) {
    std::shared_ptr<sim::NandChip> chip(sim::NandChip::open(sim::NandGeometry{}, nand, &err));
    if (!chip) {
      std::fprintf(stderr, "fwprog_run: %s\n", err.c_str());
      return 1;
    }
    b.fit_nand(chip);
  } else {
    // A card is written as sector media: the straps must name it (bit 8, the boot-device
    // word's 0x8000).
    if (!(cfg.boot_mode & sim::Board::STRAP_SECTOR_MEDIA)) {
      std::fprintf(stderr, "fwprog_run: a card needs the sector-media strap (--strap 0x100)\n");
      return 1;
    }
    sim::SdCardConfig sc;
    sc.image = card;
    sc.size = 256ull << 20;
    std::shared_ptr<sim::SdCard> c = sim::SdCard::open(sc, &err);
    if (!c) {
      std::fprintf(stderr, "fwprog_run: %s\n", err.c_str());
      return 1;
    }
    b.sd.insert(0, c);
  }
  b.power_on(entry);
  b.run_until(3600 * sim::NS_PER_S);
  std::fwrite(b.console().data(), 1, b.console().size(), stdout);
  const uint8_t* r = dram_at<uint8_t>(boot::FWPROG_RESULT_AT);
  static const char* const names[8] = {"BST", "BLD", "PBA", "PRI", "BAK", "RMD", "ROM", "DSP"};
  std::printf("\nresult block (magic 0x%08x):\n", get_le32(r + 32));
  bool ok = get_le32(r + 32) == boot::FWPROG_RESULT_MAGIC;
  for (int i = 0; i < 8; ++i) {
    const uint32_t w = get_le32(r + 4 * i);
    if (!(w & 0xffffff)) continue;
    const int code = -static_cast<int>(w >> 24);
    std::printf("  %s: %u bytes, %s\n", names[i], w & 0xffffff, boot::fwprog_result_text(code));
    ok = ok && code == 0;
  }
  b.power_off();
  return ok ? 0 : 1;
}
