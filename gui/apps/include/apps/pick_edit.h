// The editing applications over the card's movies: the movie edit (39) that marks A and B on a
// playing movie and has the movie editor crop, partly delete or divide it; the pick-up browser
// (36) and its pop-ups that merge two movies (40) or put the picked ones in a playlist (50, 51);
// the playlist-chapter browser (37); the five-cell carousel (38).
#pragma once
#include <cstdint>

// Their records into the application table.
void pick_edit_install();

// The editor instance type every editor wrapper gets: by preference byte 0x4D (0 DCF folders),
// the playlist-chapters tab and the AVI recordings.
uint32_t edit_instance_type(uint8_t pref_4d, bool chapters_tab, bool avi);

// The notice an editor result event gives ("Operation done." ...); `kept` for an event that
// names none.
const char* edit_result_title(uint32_t event, const char* kept);

// Whether two movies go together by their media information records (36 words): 0 yes, 2 their
// picture format differs (width, aspect bytes, frame rate, scan), 3 (with `other_values`) the
// further format values or the names' extensions differ.
int pick_format_check(const uint32_t* a, const char16_t* name_a, const uint32_t* b,
                      const char16_t* name_b, bool other_values);

// The carousel's middle movie's thumbnail time after one motion tick.
uint32_t carousel_motion_next(uint32_t time_ms, uint32_t duration_ms);

