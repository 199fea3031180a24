// The SD card the supervisor gives the board: a card image file in slot 0 (drive D:), made on
// first use as a sparse file and formatted by the firmware on the board, and a way to run work
// on a firmware task once the card manager has announced the card.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sim/board.h"
#include "sim/sd_card.h"

struct CardSpec {
  std::string image;  // empty: no card
  uint64_t size = 4ull << 30;
  sim::SdCardKind kind = sim::SdCardKind::SdHc;
  std::string speed = "class10";
  bool wp = false;  // the write-protect switch on the card's side
};

// "FILE[,size=SIZE][,type=KIND][,speed=PROFILE][,wp]", or "none". SIZE is decimal with K, M, G
// or T; KIND is a
// memory card kind of the card model (sd1, sd2, sdhc, mmc3, mmc4, combo). False with a reason.
bool parse_card_spec(const std::string& text, CardSpec* out, std::string* why);

// The card over its image (the image must exist unless the description gives a size, which makes it).
std::shared_ptr<sim::SdCard> open_card(const CardSpec& spec, std::string* why);

// Puts the card into slot 0 of a board that is not powered on yet: it is in its socket from
// power-on.
bool insert_card(sim::Board& board, const CardSpec& spec, std::string* why);

// Work for a firmware task: once the board's bring-up has started the card manager and the card
// manager has announced the card in slot 0 (drive index 3, event 1), `work` runs on a task of
// its own at the lowest priority. Set before power-on; the state belongs to the one board of the
// process.
void on_card_ready(std::function<void()> work);
// Whether the work has run to its end.
bool card_work_done();

// Watches the card manager's announcements of drive A: (the NAND, when `nand`) and drive D:
// (the card in slot 0, when `card`) at start; set before power-on. drives_announced() is true
// once each has been announced (ready, or found unusable).
void watch_drives(bool nand, bool card);
bool drives_announced();

// Makes a missing card image (sparse, of the described size) and formats it through the firmware on
// a board of its own, booted with `cmdline` in a child process: the file API's format of drive
// D: with the SD card layout, then the drive services' FSInfo synchronisation, then an unmount.
// True when the image exists afterwards; a failed first format removes it again.
bool prepare_card(const CardSpec& spec, const std::string& cmdline);
