// The five-row file lists: the sound files of AUDIO (application 33), the camera's sound list
// (34), the protection of listed files one by one (35), and the protection of the listed folder.
#pragma once
#include <cstdint>

inline constexpr int32_t FILE_LIST_ROWS = 5;
inline constexpr uint32_t FILE_LIST_FIRST_ROW = 0x59;

struct FILE_LIST_T {
  int32_t count, index, page_first, page_last, on_page, pages, page;
  int32_t first_row, last_row, row, prev_row;
  char16_t names[FILE_LIST_ROWS][64];
  uint32_t ids[FILE_LIST_ROWS];
};
extern FILE_LIST_T FILE_LIST;

int file_list_page_calc();
int file_list_load();
int file_list_next_page();
int file_list_prev_page();
int file_list_draw_names();
int file_list_draw();
int file_list_select();
int file_list_up();
int file_list_down();
int file_list_page_up();
int file_list_page_down();
int file_list_toggle_protect();
// Protect (1) or unprotect (0) every file of the listed folder; 0 or -1.
int thumb_folder_protect(int protect);

// The records of applications 33, 34 and 35 into the application table.
void file_list_install();
