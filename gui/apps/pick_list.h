// What the pick-up browser shares with its pop-ups and the other editing applications of this
// folder (the picked names themselves are the browser utilities' `thumb_pick`).
#pragma once
#include <cstdint>

#include "apps/thumb.h"
#include "vireo/app_widgets.h"

// A playlist's path: drive, ":\", 128 characters and the terminator.
inline constexpr uint32_t TPLIST_NAME_UNITS = 132;

// Beside the names: the first picked movie's media information and extension (a merge compares
// the second with them) and the pick flags of the page's six frames.
struct pick_extra_t {
  uint32_t first_info[GUI_MEDIA_INFO_WORDS];
  char16_t ext[8];
  int32_t page_flags[THUMB_PER_PAGE];
};
extern pick_extra_t pick_extra;

// Count 0, every name and page flag cleared, the pick marks hidden.
void pick_list_empty();
// The movie's media information (36 words) read, and whether the decoder takes it.
bool edit_movie_playable(const char16_t* path, uint32_t* info);

void pb_edit_install();
void thumb_pickup_install();
void pick_popups_install();
void carousel_install();
// The carousel's five cells around the current file drawn; -1 with no file.
int carousel_fill();
