// AMP_config: the one call that moves the middleware between operating modes. Recorder modes send
// a transition word to the selected recorder pipe, with the audio and record modes before it;
// the player modes close the players not wanted and open the ones named. The current recorder
// pipe is the only state.
#include <array>

#include "bootparam.h"
#include "mw/mw.h"
#include "mw/rec_pccam.h"
#include "mw/recorder.h"
#include "mw/stream.h"
#include "printk.h"
#include "system.h"
#include "vireo/amp.h"

namespace {

// The current pipe kept as id + 1, so that the boot's clearing of the image's data leaves -1.
struct amp_state {
  int32_t pipe_plus1;
};
amp_state amp;
FW_BSS(amp);

// Player words.
constexpr uint32_t PLAYER_CLOSE = 0xC0000100;
constexpr uint32_t PLAYER_OPEN_THUMB = 0xC0000101;
constexpr uint32_t PLAYER_OPEN_VIDEO = 0xC0000102;
constexpr uint32_t PLAYER_OPEN_PHOTO = 0xC0000103;
constexpr uint32_t PLAYER_OPEN_SOUND = 0xC0000104;
constexpr uint32_t PLAYER_QUERY = 0xC0000208;
constexpr uintptr_t PLAYER_ARG = 0x80000000;

// Recorder words.
constexpr uint32_t REC_SET_AUDIO_MODE = 0xBA001201;
constexpr uint32_t REC_SET_ENCODE_TYPE = 0xBA001202;
constexpr uint32_t REC_SET_ENCODE_SUBTYPE = 0xBA001245;
constexpr uint32_t REC_SET_1230 = 0xBA001230;

// Rows of the start-up's id table: recorder pipe instances and player instances.
enum : int {
  ROW_PIPE_MOVIE = 35,
  ROW_PIPE_PHOTO = 36,
  ROW_PIPE_PBCAPTURE = 37,
  ROW_PLAYER_VIDEO = 38,
  ROW_PLAYER_PHOTO = 39,
  ROW_PLAYER_SOUND = 40,
  ROW_PLAYER_THUMB = 41,
};
// The players read through the first six stream implementations registered (file, MEM IO,
// asynchronous, PCCAM, BUFFER IO, USB video).
constexpr int ROW_STREAM_FIRST = MW_ROW_STREAM_FILE;
constexpr int PLAYER_STREAMS = 6;

// A recorder pipe id of the table, or -1 when the start-up made none there (pipe ids are 1 to
// 15; 0 would address every pipe).
int32_t pipe_of_row(int row) {
  const int32_t id = mw_impl_ids[row];
  return id > 0 && id < REC_PIPES ? id : -1;
}

// The pipe the flag's pipe field selects; -1 for none. The two further pipes are not made by this
// build's start-up (the first one's encoding, the web camera's, runs on the movie pipe's live view
// with the PC camera's feed: see pccam_encode).
int32_t selected_pipe(uint32_t flag) {
  switch ((flag & STM_PIPE_MASK) >> STM_PIPE_SHIFT) {
    case 3: return pipe_of_row(ROW_PIPE_MOVIE);
    case 5: return pipe_of_row(ROW_PIPE_PHOTO);
    default: return -1;
  }
}

struct mode_row {
  uint32_t stm;
  uint32_t transit;
};
constexpr std::array<mode_row, 8> MODES{{{STM_REC_IDLE, MW_REC_TO_IDLE},
                                         {STM_REC_PREVIEW, MW_REC_TO_PREVIEW},
                                         {STM_REC_STILL_PREP, MW_REC_TO_STILL_PREP},
                                         {STM_REC_STILL_CAPTURE, MW_REC_TO_STILL_CAPTURE},
                                         {STM_REC_MRECORD, MW_REC_TO_MRECORD},
                                         {STM_REC_STATE6, MW_REC_TO_STATE6},
                                         {STM_REC_STATE9, MW_REC_TO_STATE9},
                                         {STM_REC_PRERECORD, MW_REC_TO_PRERECORD}}};

// Flag bits and the transition options they give.
constexpr std::array<std::array<uint32_t, 2>, 5> OPTIONS{{{STM_WAIT, MW_REC_OPT_WAIT},
                                                          {STM_OPT_STILL_A, MW_REC_OPT_STILL_A},
                                                          {STM_OPT_STILL_B, MW_REC_OPT_STILL_B},
                                                          {STM_OPT_QUIET, MW_REC_OPT_QUIET},
                                                          {STM_OPT_STOP_NOW, MW_REC_OPT_STOP_NOW}}};

int32_t player(int row) { return mw_impl_ids[row]; }

// A player is open while its query answers a positive value; a failure is not an open player,
// and without a player framework, or for a row where the start-up made no player, none is open
// (nor asked, which would only print its refusal).
bool player_open(int row) {
  if (!mw_ctx.player_fw || player(row) < 0) return false;
  return AMP_player_cmd(PLAYER_QUERY, static_cast<uintptr_t>(player(row)), 0) > 0;
}

void close_player(int row) {
  AMP_player_cmd(PLAYER_CLOSE, static_cast<uintptr_t>(player(row)), PLAYER_ARG);
  AMP_player_stream_reset();
}

void close_if_open(int row) {
  if (player_open(row)) close_player(row);
}

// The current pipe to idle and waited for, unless it is idle already.
void idle_current() {
  const int32_t cur = amp_cur_pipe();
  if (cur < 0) return;
  if (AMP_recorder_cmd(MW_REC_GET_STATE, static_cast<uintptr_t>(cur), 0) != REC_ST_IDLE)
    AMP_recorder_cmd(MW_REC_TO_IDLE | MW_REC_OPT_WAIT, static_cast<uintptr_t>(cur), 0);
}

int32_t open_thumb(uint32_t flag) {
  idle_current();
  for (int row : {ROW_PLAYER_VIDEO, ROW_PLAYER_PHOTO, ROW_PLAYER_SOUND}) close_if_open(row);
  return AMP_player_cmd(PLAYER_OPEN_THUMB, static_cast<uintptr_t>(player(ROW_PLAYER_THUMB)), flag);
}

// The recorder idled and every open player not named by the flag closed.
void release_for(uint32_t flag) {
  idle_current();
  close_if_open(ROW_PLAYER_THUMB);
  if ((flag & STM_PIPE_MASK) != STM_VIDEO_PLYR) close_if_open(ROW_PLAYER_VIDEO);
  if (!(flag & STM_PHOTO_PLYR)) close_if_open(ROW_PLAYER_PHOTO);
  if (!(flag & STM_SOUND_PLYR)) close_if_open(ROW_PLAYER_SOUND);
}

int32_t open_players(uint32_t flag) {
  release_for(flag);
  const bool video = (flag & STM_PIPE_MASK) == STM_VIDEO_PLYR;
  const bool photo = flag & STM_PHOTO_PLYR;
  const bool sound = flag & STM_SOUND_PLYR;
  int32_t rc = 0;
  if (video) {
    rc = AMP_player_cmd(PLAYER_OPEN_VIDEO, static_cast<uintptr_t>(player(ROW_PLAYER_VIDEO)),
                        PLAYER_ARG);
    amp_set_cur_pipe(pipe_of_row(ROW_PIPE_PBCAPTURE));
  }
  if (photo)
    rc = AMP_player_cmd(PLAYER_OPEN_PHOTO, static_cast<uintptr_t>(player(ROW_PLAYER_PHOTO)), 0);
  if (sound)
    rc = AMP_player_cmd(PLAYER_OPEN_SOUND, static_cast<uintptr_t>(player(ROW_PLAYER_SOUND)), 0);
  if (!video && !photo && !sound)
    printk(
        "The AMP_config(STM_PLAY, flag) has been modified. Please assign STM_VIDEO_PLYR, "
        "STM_PHOTO_PLYR, or STM_SOUND_PLYR in flag parameter");
  return rc;
}

uint32_t audio_mode(uint32_t flag) {
  uint32_t mode = 0;
  if (flag & STM_AUDIO_MODE1) mode = 1;
  if (flag & STM_AUDIO_MODE2) mode = 2;
  if (bp_exists("mwaudio", "disable")) mode = 1;
  return mode;
}

}  // namespace

int32_t amp_cur_pipe() { return amp.pipe_plus1 - 1; }
void amp_set_cur_pipe(int32_t pipe) { amp.pipe_plus1 = pipe + 1; }

void AMP_player_stream_reset() {
  std::array<const STREAM_DESC*, PLAYER_STREAMS> held{};
  for (int i = 0; i < PLAYER_STREAMS; ++i)
    AMP_stream_cmd(MW_STREAM_GET_DESC, static_cast<uintptr_t>(mw_impl_ids[ROW_STREAM_FIRST + i]),
                   reinterpret_cast<uintptr_t>(&held[static_cast<size_t>(i)]));
  for (const STREAM_DESC* d : held)
    if (d && d->func) d->func(MW_STREAM_FLUSH, 0, 0);
  for (const STREAM_DESC*& d : held)
    if (d) AMP_stream_cmd(MW_STREAM_PUT_DESC, reinterpret_cast<uintptr_t>(&d), 0);
}

namespace {

// The web camera's encoding: the movie pipe's live view, its Motion JPEG fed to the PC camera.
int32_t pccam_encode() {
  const int32_t target = pipe_of_row(ROW_PIPE_MOVIE);
  if (target < 0) return -1;
  if (amp_cur_pipe() != target) {
    idle_current();
    amp_set_cur_pipe(target);
    AMP_recorder_cmd(REC_SET_1230, static_cast<uintptr_t>(target), 0);
  }
  if (AMP_recorder_cmd(MW_REC_GET_STATE, static_cast<uintptr_t>(target), 0) != REC_ST_PREVIEW)
    AMP_recorder_cmd(MW_REC_TO_PREVIEW | MW_REC_OPT_WAIT, static_cast<uintptr_t>(target), 0);
  return rec_pccam_start();
}

}  // namespace

int32_t AMP_config(uint32_t stm, uint32_t flag) {
  const bool pccam = stm == STM_REC_STATE6 && (flag & STM_PIPE_MASK) == STM_PIPE_FURTHER1;
  // Any other mode ends the PC camera's encoding first.
  if (rec_pccam_running() && !pccam) rec_pccam_stop();
  if (pccam) {
    for (int row : {ROW_PLAYER_VIDEO, ROW_PLAYER_PHOTO, ROW_PLAYER_SOUND, ROW_PLAYER_THUMB})
      close_if_open(row);
    return pccam_encode();
  }
  const int32_t target = selected_pipe(flag);
  if (stm == STM_THUMB) return open_thumb(flag);
  if (stm == STM_PLAY) return open_players(flag);

  if ((flag & STM_PIPE_MASK) != STM_PIPE_FURTHER2)
    for (int row : {ROW_PLAYER_VIDEO, ROW_PLAYER_PHOTO, ROW_PLAYER_SOUND, ROW_PLAYER_THUMB})
      close_if_open(row);
  const int32_t cur = amp_cur_pipe();
  if (target != cur) {
    if (cur >= 0)
      AMP_recorder_cmd(MW_REC_TO_IDLE | MW_REC_OPT_WAIT, static_cast<uintptr_t>(cur), 0);
    amp_set_cur_pipe(target);
    if (stm == STM_REC_PREVIEW && target >= 0)
      AMP_recorder_cmd(REC_SET_1230, static_cast<uintptr_t>(target), 0);
  }

  uint32_t transit = 0;
  for (const mode_row& m : MODES)
    if (m.stm == stm) transit = m.transit;

  const auto pipe = static_cast<uintptr_t>(amp_cur_pipe());
  if (stm == STM_REC_MRECORD || stm == STM_REC_PRERECORD)
    AMP_recorder_cmd(REC_SET_AUDIO_MODE, pipe, audio_mode(flag));

  const uint32_t low = flag & STM_RMODE_MASK;
  uint32_t rmode = low ? low : 1;
  const uint32_t secondary = rmode == 0x20 || rmode == 0x21 ? 1 : rmode == 0xA0 ? 2 : 0;
  if (flag & STM_RMODE_20000) rmode = 0x20000;
  if (flag & STM_RMODE_ZERO) rmode = 0;
  if (flag & STM_RMODE_10000) rmode = 0x10000;
  if (flag & STM_RMODE_PLUS9) rmode += 9;
  if (stm != STM_REC_PREVIEW) {
    AMP_recorder_cmd(REC_SET_ENCODE_TYPE, pipe, rmode);
    if (low != 0xA1) AMP_recorder_cmd(REC_SET_ENCODE_SUBTYPE, pipe, secondary);
  }
  if (!transit) {
    printk("mw_rec_transit: No such EXEC");
    return 0;
  }
  for (const auto& [bit, option] : OPTIONS)
    if (flag & bit) transit |= option;
  AMP_recorder_cmd(transit, pipe, 0);
  return 0;
}
