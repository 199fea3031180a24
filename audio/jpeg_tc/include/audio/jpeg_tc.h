// JPEG Huffman transcoder: rewrites a baseline JPEG in place so that its scan is coded with the
// standard Huffman tables of ITU-T T.81 Annex K, which is all the DSP's JPEG decoder accepts.
// Every entropy-coded symbol is decoded with the file's own tables and written again with the
// standard ones; the magnitude bits are copied unchanged, so the pixels do not change.
//
// The EXIF demuxer is the only caller. It has `jpegtc_init_tables` build the standard encoding
// tables once, then per picture hands over the buffer holding the JPEG (SOI first), a work area
// (768 KB), the buffer's capacity, and what its parse found: the frame information and the
// offsets of the marker segments. Nothing allocates; one transcode runs at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// What the demuxer's parse knows of the frame.
struct jpegtc_frame_info_t {
  uint32_t width;
  uint32_t height;
  uint8_t h_samp;             // horizontal sampling factor of component 1
  uint8_t v_samp;             // vertical sampling factor of component 1
  uint32_t restart_interval;  // MCUs between restart markers, 0 for none
};

// One marker segment as the parse records it: `offset` is where its payload starts (just after
// the two length bytes, so its bytes are read from offset - 2) and `length` is the segment's own
// length field (the two length bytes included).
struct jpegtc_segment_t {
  uint32_t offset;
  uint32_t length;
};

inline constexpr uint32_t JPEGTC_MAX_DQT = 3;
inline constexpr uint32_t JPEGTC_MAX_DHT = 4;

struct jpegtc_markers_t {
  uint32_t dqt_count;
  jpegtc_segment_t dqt[JPEGTC_MAX_DQT];
  jpegtc_segment_t dri;  // length 0 when the file has none
  jpegtc_segment_t sof;
  jpegtc_segment_t sos;
  uint32_t dht_count;
  jpegtc_segment_t dht[JPEGTC_MAX_DHT];
  uint32_t file_length;  // bytes of the JPEG in the buffer
};

// Layout of the work area: four 64 KB symbol-value areas (DC 0, DC 1, AC 0, AC 1), then the
// output ring, the largest power of two that fits in what remains.
inline constexpr uint32_t JPEGTC_VALUE_AREA = 0x10000;
inline constexpr uint32_t JPEGTC_RING_OFFSET = 4 * JPEGTC_VALUE_AREA;
inline constexpr uint32_t JPEGTC_MIN_RING = 1024;
inline constexpr uint32_t JPEGTC_WORK_SIZE = 0xC0000;  // what the demuxer passes

// Builds the standard encoding tables (done once; a transcode does it itself when needed).
void jpegtc_init_tables();

// Transcodes the JPEG in `buffer` in place. Returns the new length in bytes, or -1 for anything
// it cannot do: a scan that is not one baseline three-component scan matching the frame header,
// a table it cannot read, a symbol the standard tables lack, an invalid code, a full ring or an
// output beyond `capacity`. After -1 the buffer's contents are undefined.
int32_t jpegtc_transcode(uint8_t* buffer, uint8_t* work, uint32_t work_size, uint32_t capacity,
                         const jpegtc_frame_info_t* frame, const jpegtc_markers_t* markers);

// Whether one Huffman table (its class/id byte, 16 code counts and `n` symbols) is the standard
// table of its class and id: 1 it is, 0 it differs, -1 for a class/id byte with no standard table.
int32_t jpegtc_is_standard_table(uint8_t class_id, const uint8_t* counts, const uint8_t* values,
                                 uint32_t n);
