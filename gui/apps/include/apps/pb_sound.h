// The sound players: the music player (application 31) over the card's AUDIO folder with the
// lyrics of a ".lrc" file beside each sound file, and the sound-recording player (application
// 29) over the camera's sound list; both show a background picture show while they play.
#pragma once
#include <cstdint>
#include <span>

// The lyric table: a time stamp's time and where the text after it begins in the lyrics file.
struct pb_lyric_t {
  int32_t time_ms;
  uint32_t offset;
};
// Stamps kept of one lyrics file; further stamps are ignored.
inline constexpr uint32_t PB_LYRIC_MAX = 1024;
// A lyrics file above this size is not loaded (the music plays without lyrics).
inline constexpr int32_t PB_LYRIC_FILE_MAX = 64 * 1024;
// Code units of the line on the screen (terminator included).
inline constexpr uint32_t PB_LYRIC_UNITS = 96;

// The [mm:ss.xx] stamps of a lyrics file into `table`, in file order; the number kept.
uint16_t pb_music_lyrics_parse(std::span<const uint8_t> text, std::span<pb_lyric_t> table);
// The line a position (ms) shows: the last line holds to the end; -1 before the first stamp.
int32_t pb_music_lyric_line(std::span<const pb_lyric_t> table, int32_t pos_ms);
// A line's text from `offset` up to the next '[' (tags between '<' and '>' and control bytes
// dropped), one code unit a byte, terminated within `out`; its length.
uint32_t pb_music_lyric_text(std::span<const uint8_t> text, uint32_t offset,
                             std::span<char16_t> out);

// What the music player holds of the file playing (tests and the console).
struct pb_sound_view_t {
  int32_t play_state;  // 0 none opened, 1 playing, 2 paused
  uint16_t lyric_count;
  uint16_t lyric_shown;
  const char16_t* cur_audio;
};
pb_sound_view_t pb_sound_view();

// The sound players' records into the application table; the sound-file demuxer registered
// with the format module and given to the sound player once.
void pb_sound_install();
