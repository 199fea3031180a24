// The tuning-file loader: a header file a PC tuning tool wrote, copied to the card, gives new
// noise (AGC rows) and colour (colour points) parts of the video ADJ table of colour style 0 or
// of the still ADJ table, tried without rebuilding the firmware.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

// The text a file may hold: a file of this many bytes or more is refused.
inline constexpr uint32_t IMG_ADJ_FILE_LIMIT = 4000;
// The last token position the table takes.
inline constexpr int IMG_ADJ_LAST_TOKEN = 290;

// The table `base` with the parsed fields of `text` replaced, into `out` (both the ADJ table's
// size); -1 (out untouched) when the text ends before the last token.
int img_adj_parse(std::string_view text, std::span<const uint8_t> base, std::span<uint8_t> out);
// Loads the 8-bit path on the card into the still table (mode 4) or the video table of style 0
// (any other mode): 0, or -1 when the file cannot be opened, is too large or too short; the table
// is then unchanged. The new table goes to the image manager, which installs it between frames.
int img_adj_load_file(const char* path, uint32_t mode);
// Prints the noise and colour parts of the still table (mode 4) or the style-0 video table.
void img_adj_print_noise_tables(uint32_t mode);
// The image manager's handler: installs a staged table (`which` 0 video style 0, 1 still).
void img_adj_install(const uint8_t* table, uint32_t which);
