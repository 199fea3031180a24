// The playlist player (application 30): the current text playlist played through the video
// player from the browser's chapter mark, crossing from one movie of the playlist to the next.
#pragma once
#include <cstdint>

// Opens the current playlist: 1 from the chapter tab's mark, paused there; 2 again where it was,
// keeping the direction, speed and state. 0, or -1 when the playlist or its mark movie cannot be
// read (the player has then left).
int pb_plist_play(int mode);
// The delete question answered "Yes": the chapter mark being played is removed; a playlist left
// without marks is removed and the player leaves, otherwise it plays on from the current mark.
// The marks left.
int pb_plist_delete_mark();
// Its record into the application table.
void pb_plist_install();
