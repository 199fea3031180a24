// The picture muxes of the still recorders: the photo mux, through which the photo pipe opens one
// picture context per still, and the playback-capture mux of the recorder that saves the picture
// a player shows as a JPEG file. Both keep their picture contexts in a block of two entries that
// each recorder instance owns, and leave the writing to the still picture writer.
#pragma once
#include <cstdint>

#include "mw/rec_av.h"
#include "mw/recorder.h"

// ---- the entries of a picture recorder instance ----

inline constexpr uint32_t PIC_MUX_ENTRIES = 2;
inline constexpr uint32_t PIC_MUX_ENTRY_SIZE = 0x600;
static_assert(sizeof(av_mux_ctx) <= PIC_MUX_ENTRY_SIZE, "a picture entry is a mux context");

// An instance's mux record: its entries, each free while its first byte (in use) is 0.
struct pic_mux_t {
  uint8_t entries;  // PIC_MUX_ENTRIES
  uint8_t spare[3];
  av_mux_ctx* block;
};
// The record made ready with its zeroed block from pool 1; 0, or -1 with
// "mw_mmgr_init: allocating context of mmgr failed".
int32_t pic_mux_take(pic_mux_t& m);

// What an instance's entries belong to: its mux record; the recorder id, whose mux-message
// operation the mux manager hands the entries' messages to; the pipe id the entries report to;
// the instance number.
struct pic_mux_owner_t {
  pic_mux_t* mux;
  uint8_t rec_id;
  uint8_t pipe;
  uint8_t number;
};
// The owner of the recorder's instance `instance` (the set-up record's instance byte); 0, or -1
// when there is none.
using pic_mux_owner_fn = int32_t (*)(uint8_t instance, pic_mux_owner_t* out);

// A mux table: its init and its mux-message handler (the recorder's mux-message operation).
struct pic_mux_ops {
  int32_t (*init)();
  int32_t (*handler)(uint32_t msg, uint32_t p1, int32_t slot, uint32_t p2);
};

// ---- the photo mux ----

extern const pic_mux_ops photo_recorder_mux;
// The photo recorder tells the photo mux where its instances' entries are.
void photo_mux_set_owner(pic_mux_owner_fn fn);
// A picture context for one still of the set-up's instance: 0, or -1 (with its line) when no
// entry is free or its set-up, format or start fails; the entry is given back then.
int32_t photo_mux_start(const mmgr_picture_setup_t& s);
// The mux-message handler: 0x40030022 stops a still, 0x50000001 hands the JPEG pictures to the
// writer; the result byte.
int32_t photo_mux_handler(uint32_t msg, uint32_t p1, int32_t slot, uint32_t p2);
// The context's finish operation: format closed, entry released; 0, or -1 when either failed.
int32_t photo_mux_finish(mmgr_context* ctx);
// Frees an entry; -1 (with its line) for a context that is no picture context, or when its file's
// media context or its mark cannot be given back.
int32_t photo_mux_release(mmgr_context* ctx);

// ---- the playback-capture mux ----

extern const pic_mux_ops plyrphoto_recorder_mux;
void pbcap_mux_set_owner(pic_mux_owner_fn fn);
// The same contracts as the photo mux's; the picture set-up is the playback capture's and one
// file ends the capture. A writer failure ends the capture too: the pipe hears of it with the
// writer's result byte. The set-up's buffer object belongs to the entry: deleted when the entry
// finishes, or at once when no entry is had.
int32_t pbcap_mux_start(const mmgr_picture_setup_t& s);
// The entry a start opened on the set-up's buffer object given back, with the object, when the
// capture it waits for will never come (the DSP refused it); 0, or -1 when there is none.
int32_t pbcap_mux_abandon(const mmgr_picture_setup_t& s);
int32_t pbcap_mux_handler(uint32_t msg, uint32_t p1, int32_t slot, uint32_t p2);
int32_t pbcap_mux_finish(mmgr_context* ctx);
int32_t pbcap_mux_release(mmgr_context* ctx);
// The movie whose thumbnail the next playback captures are (their file is the movie's ".THM"),
// or none (nullptr or empty: a new picture file each).
void pbcap_mux_thumbnail_of(const char16_t* movie);

// The state transition manager's word that a playback capture's picture has been written (its
// parameter 0), or, with the writer's result byte as parameter, that writing it failed.
inline constexpr uint32_t REC_EV_PBCAP_DONE = 0xBA001082;

// ---- the playback-capture recorder ----

// The recorder that saves the picture a player shows (a frame of a paused movie, or the shown
// photo) as a JPEG file: one instance, whose pipe goes from idle (0) to capturing (4) and back
// once the picture writer is done with the file.
extern const MW_RECORDER_DESC mw_pbcap_recorder_desc;

inline constexpr uint32_t PBCAP_INSTANCES = 1;
inline constexpr uint8_t PBCAP_FILE_KIND = 6;
inline constexpr uint8_t PBCAP_REFUSED = 0xFF;
inline constexpr uint8_t PBCAP_STOPPED = 0xFE;  // stopped before its file was written
// The JPEG qualities of the capture record's tables: at start, and as the application's record
// is taken.
inline constexpr int32_t PBCAP_QUALITY_START = 95;
inline constexpr int32_t PBCAP_QUALITY = 85;
// The most DSP memory a capture's buffer takes.
inline constexpr uint32_t PBCAP_BUFFER_MOST = 0x2000000;

// The playback capture's pipe commands.
enum : uint32_t {
  MW_REC_SET_FILE_FORMAT = 0xBA001215,
  MW_REC_SET_STREAM = 0xBA001220,
  MW_REC_SET_PBCAPTURE_CONFIG = 0xBA00122B,
  MW_REC_SET_REC_THUMBNAIL = 0xBA001240,
  MW_REC_SET_PBCAPTURE_SOURCE = 0xBA00125F,
};
// MW_REC_SET_STREAM's record on this pipe.
struct pbcap_stream_arg {
  uint32_t kind, stream;
};
// Capture sources.
enum : uint8_t { PBCAP_SOURCE_MOVIE = 1, PBCAP_SOURCE_PHOTO = 2 };

struct pbcapture_private_context {
  uint8_t in_use;
  uint8_t pipe;
  uint8_t number;
  int16_t flag;  // the pipe's state flag: transition token, transition done
  uint8_t source;
  uint8_t thumb_kind;  // kept, read nowhere
  uint8_t state;       // REC_ST_IDLE or REC_ST_STILL_CAPTURE
  pic_mux_t* mux;
  rec_pbcap_rec_t* capture;
  uint32_t format;  // file kind 6
  uint16_t ext[5];
  uint32_t stream;
  // How the last capture ended: 0 its file written, else the picture writer's result byte, or
  // PBCAP_REFUSED when it did not start (no room, no buffer, no entry), PBCAP_STOPPED when it
  // was stopped before its picture was written.
  uint8_t result;
};

int32_t mw_plyrphoto_init();
// The instance of a number below PBCAP_INSTANCES; null otherwise.
pbcapture_private_context* mw_pbcap_instance(int32_t instance);
// The pipe set/get commands: the state byte for MW_REC_GET_STATE, 0 for a setting stored, -1
// for a refusal and for every other word.
int32_t pbcap_setget(uint32_t cmd, int32_t instance, uintptr_t arg);
// The pipe's one transition, idle to capturing; always 0 (the state tells what happened).
int32_t pbcap_transit(uint32_t target, uint32_t options, int32_t instance);
int32_t pbcap_fcl_handler(uint32_t msg, uint32_t param, int32_t instance);
// The playback capture's space need in KB for a picture of w x h.
inline uint32_t pbcap_required_kb(uint32_t w, uint32_t h) { return ((w * h) >> 10) + 1024; }
// The buffer a capture takes: the smaller of the free DSP memory and the largest bit-stream
// buffer, in whole 4 KB, at most PBCAP_BUFFER_MOST.
inline uint32_t pbcap_buffer_size(uint32_t free_dsp, uint32_t largest) {
  const uint32_t s = (free_dsp < largest ? free_dsp : largest) & ~0xFFFu;
  return s > PBCAP_BUFFER_MOST ? PBCAP_BUFFER_MOST : s;
}
// How the last capture of a playback-capture pipe ended: 0 written, else the writer's result
// byte; -1 for a pipe that is no playback-capture pipe.
int32_t mw_pbcap_last_result(int32_t pipe);
