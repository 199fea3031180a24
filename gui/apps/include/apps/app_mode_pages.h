// The picture menu of device modes: nine pages (applications 56 to 64) on a 3 x 3 grid, each
// showing its full-screen picture; the direction keys move between pages, SET opens the page's
// application.
#pragma once
#include <cstdint>

inline constexpr int MODE_PAGE_FIRST = 56;
inline constexpr int MODE_PAGES = 9;

// The page a direction key (0 UP, 1 DOWN, 2 L, 3 R) leads to from page `p` (0 to 8).
int mode_page_move(int p, uint32_t key);
// The application SET opens on page `p`; -1 when it opens none.
int mode_page_target(int p);

void app_mode_pages_install();
