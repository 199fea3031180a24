// The sound-file demuxer: reads the sound files the music player plays (ADTS AAC, AC-3, MPEG
// audio, and WAVE files of PCM or IMA ADPCM) into a sound media context and feeds their frames,
// one whole frame per descriptor, into the audio decode buffer object.
#pragma once
#include <cstdint>

#include "mw/format.h"

extern const fmt_ops_t fmt_snddemux;

// The sound information words of a sound context as this demuxer fills them.
enum : int {
  SND_INFO_RATE = 0,      // samples per second
  SND_INFO_CHANNELS = 1,  // channels of the file
  SND_INFO_BITS = 2,      // bits per sample (PCM), else 16
  SND_INFO_MS = 3,        // length in milliseconds as far as the frames tell it
  SND_INFO_BLOCK = 4,     // IMA ADPCM: samples per block
};
// The 16-bit information word: the AAC object type (profile + 1) of an ADTS file, else 0.

// The frame length the header at `h` announces for the format code; 0 when `h` is no frame
// header of it. (`n` bytes at `h`.)
uint32_t fmt_snddemux_frame_len(uint8_t format, const uint8_t* h, uint32_t n);
