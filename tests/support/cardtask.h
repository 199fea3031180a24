// A firmware task of the test's own on the card of every boot: it runs work the test hands it
// and, when asked, unmounts the card before the board goes away.
#pragma once
#include <functional>

#include "sim/board.h"

namespace cardtask {

// Before power-on: the task starts once the card manager has announced the card. With
// `utf16_names` it names its files in UTF-16, as the middleware's tasks do.
void arm(bool utf16_names);
// After the board is gone.
void disarm();
// Runs `work` on the task, running the board until it has ended, the limit has passed or the
// board stopped (power-off, reset, halt). Whether it ended.
bool run(sim::Board& board, std::function<void()> work, sim::ns_t limit);
// Unmounts the card from the task; a board that stops meanwhile has nothing left to unmount.
void unmount(sim::Board& board);
bool unmounted();

}  // namespace cardtask
