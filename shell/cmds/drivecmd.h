// What the drive commands share: the drive named by a one-letter word.
#pragma once
#include <cctype>
#include <cstring>

#include "qovsh.h"
#include "scm.h"

// The index of the drive named by the last one-character word after the command; -1 when none.
inline int drive_word_index(int argc, char** argv, char* letter = nullptr) {
  for (int i = argc - 1; i >= 1; --i) {
    if (std::strlen(argv[i]) != 1) continue;
    const int c = std::tolower(static_cast<unsigned char>(argv[i][0]));
    if (c < 'a' || c > 'z') return -1;
    if (letter) *letter = static_cast<char>(c);
    return c - 'a';
  }
  return -1;
}

// Whether the drive's card can be read and is present.
inline bool drive_media_present(int index) {
  SCM_CARD_INFO info{};
  return index >= 0 && scardmgr_get_status(index, &info) == 0 && info.present;
}
