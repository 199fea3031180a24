// The middleware's bring-up, run once by the main task: the shared record, the application's
// event hook and every implementation this build has, registered in their fixed order.
#include <array>
#include <cstring>
#include <utility>

#include "audio/aud_settings.h"
#include "cfs.h"
#include "ffuc.h"
#include "hmi.h"
#include "mw/async.h"
#include "mw/avidemux.h"
#include "mw/aviedit.h"
#include "mw/avimux.h"
#include "mw/display.h"
#include "mw/dmf.h"
#include "mw/dpof.h"
#include "mw/editor.h"
#include "mw/exif.h"
#include "mw/ext.h"
#include "mw/format.h"
#include "mw/graphics.h"
#include "mw/isodemux.h"
#include "mw/isoedit.h"
#include "mw/isomux.h"
#include "mw/monitor.h"
#include "mw/mw.h"
#include "mw/mw_fio.h"
#include "mw/player.h"
#include "mw/rec_photo.h"
#include "mw/rec_picmux.h"
#include "mw/recorder.h"
#include "mw/resource.h"
#include "mw/stream.h"
#include "printk.h"
#include "system.h"

namespace {
// The MSMP4 writer pads audio that stops short of the video with the audio layer's silent frames.
void mw_silent_frames_install() {
  static fmt_silent_frame_t table[6];
  const aud_silent_frame_t* frames = nullptr;
  const uint32_t n = aud_silent_aac_frames(&frames);
  for (uint32_t i = 0; i < n && i < 6; ++i)
    table[i] = {frames[i].rate, frames[i].channels, frames[i].data, frames[i].size};
  fmt_msmp4mux_set_silent_frames(n ? table : nullptr, n < 6 ? n : 6);
}
}  // namespace

void mw_startup() {
  std::memset(&mw_ctx, 0, sizeof mw_ctx);
  mw_monitor_ids.fill(0xff);
  mw_monitor_ids.back() = -1;
  const T_CFLG cflg{TA_WMUL, 0};
  const ER_ID flag = acre_flg(&cflg);
  mw_ctx.event_flag = static_cast<int16_t>(flag > 0 ? flag : 0);
  ffuc_set_all(1);
  mw_ctx_take_preset();
  mw_irq_flags_init();
  mw_async_init();
  AMP_system_cmd(0xB0000092, reinterpret_cast<uintptr_t>(&hmi_snd_msg), 0);
  AMP_format_cmd(FMT_POOL_SETUP, 0, 0);
  mw_fio_init();
  cfs_init();
  AMP_resource_cmd(MWRES_INSTALL, reinterpret_cast<uintptr_t>(&mw_resource_desc), 0);
  AMP_display_cmd(D1_INSTALL, reinterpret_cast<uintptr_t>(&d1_display_desc), 0);
  AMP_graphics_cmd(GFX_INSTALL, reinterpret_cast<uintptr_t>(&gfx_graphics_desc), 0);
  mw_monitor_startup();
  mw_stream_register_all();
  mw_format_startup();
  mw_silent_frames_install();
  mw_dmf_startup();
  mw_editor_startup();
  mw_recorder_startup();
  AMP_ext_cmd(EXT_INSTALL, reinterpret_cast<uintptr_t>(&mw_ext_desc), 0);
  mw_player_startup();
  AMP_dpof_cmd(MW_DPOF_INSTALL, reinterpret_cast<uintptr_t>(&dpof_desc), 0);
}

// The monitors in their registration order, each enabled at once so that it waits only for
// VALID; the YUV signal monitor's id also goes to the YUV image manager.
void mw_monitor_startup() {
  const std::pair<const MW_MONITOR_DESC*, int> MONITORS[] = {
      {&mw_yuv_monitor, MW_MON_ROW_YUV},         {&mw_avsync_monitor, MW_MON_ROW_AVSYNC},
      {&mw_storage_monitor, MW_MON_ROW_STORAGE}, {&mw_pcbr_monitor, MW_MON_ROW_PCBR},
      {&mw_vout_monitor, MW_MON_ROW_VOUT},       {&mw_vout2_monitor, MW_MON_ROW_VOUT2},
      {&mw_vdsp_monitor, MW_MON_ROW_VDSP}};
  for (const auto& [desc, row] : MONITORS) {
    AMP_monitor_cmd(MW_MON_REGISTER, reinterpret_cast<uintptr_t>(desc),
                    reinterpret_cast<uintptr_t>(&mw_monitor_ids[static_cast<size_t>(row)]));
    AMP_monitor_cmd(MW_MON_ENABLE, static_cast<uintptr_t>(mw_monitor_ids[static_cast<size_t>(row)]),
                    0);
    if (row == MW_MON_ROW_YUV && mw_ctx.yuv_img)
      AMP_yuv_img_cmd(0xB6000011, static_cast<uintptr_t>(mw_monitor_ids[MW_MON_ROW_YUV]), 0);
  }
}

// The container formats in their registration order, each id into its row.
void mw_format_startup() {
  const std::pair<const fmt_ops_t*, int> FORMATS[] = {
      {&fmt_dummymux, MW_ROW_FORMAT_DUMMY},    {&fmt_precmux, MW_ROW_FORMAT_PREC},
      {&fmt_mp4mux, MW_ROW_FORMAT_MP4},        {&fmt_movmux, MW_ROW_FORMAT_MOV},
      {&fmt_exifmux, MW_ROW_FORMAT_EXIF},      {&fmt_avimux, MW_ROW_FORMAT_AVI},
      {&fmt_isodemux, MW_ROW_FORMAT_ISODEMUX}, {&fmt_exifdemux, MW_ROW_FORMAT_EXIFDEMUX},
      {&fmt_avidemux, MW_ROW_FORMAT_AVIDEMUX}, {&fmt_isoedit, MW_ROW_FORMAT_ISOEDIT},
      {&fmt_exifedit, MW_ROW_FORMAT_EXIFEDIT}, {&fmt_aviedit, MW_ROW_FORMAT_AVIEDIT}};
  for (const auto& [ops, row] : FORMATS)
    AMP_format_cmd(FMT_REGISTER, reinterpret_cast<uintptr_t>(ops),
                   reinterpret_cast<uintptr_t>(&mw_impl_ids[row]));
}

// The recorder framework and the recorders this build has, each with its pipe; the pipes learn
// the monitor ids.
void mw_recorder_startup() {
  if (AMP_recorder_cmd(MW_REC_INSTALL, reinterpret_cast<uintptr_t>(&mw_rec_fw_desc), 0) == -1)
    return;
  AMP_recorder_cmd(MW_REC_REGISTER, reinterpret_cast<uintptr_t>(&mw_av_recorder_desc),
                   reinterpret_cast<uintptr_t>(&mw_impl_ids[MW_ROW_REC_AV]));
  AMP_recorder_cmd(MW_REC_CREATE, static_cast<uintptr_t>(mw_impl_ids[MW_ROW_REC_AV]),
                   reinterpret_cast<uintptr_t>(&mw_impl_ids[MW_ROW_REC_AV_PIPE]));
  AMP_recorder_cmd(MW_REC_REGISTER, reinterpret_cast<uintptr_t>(&mw_photo_recorder_desc),
                   reinterpret_cast<uintptr_t>(&mw_impl_ids[MW_ROW_REC_PHOTO]));
  AMP_recorder_cmd(MW_REC_CREATE, static_cast<uintptr_t>(mw_impl_ids[MW_ROW_REC_PHOTO]),
                   reinterpret_cast<uintptr_t>(&mw_impl_ids[MW_ROW_REC_PHOTO_PIPE]));
  AMP_recorder_cmd(MW_REC_REGISTER, reinterpret_cast<uintptr_t>(&mw_pbcap_recorder_desc),
                   reinterpret_cast<uintptr_t>(&mw_impl_ids[MW_ROW_REC_PBCAP]));
  AMP_recorder_cmd(MW_REC_CREATE, static_cast<uintptr_t>(mw_impl_ids[MW_ROW_REC_PBCAP]),
                   reinterpret_cast<uintptr_t>(&mw_impl_ids[MW_ROW_REC_PBCAP_PIPE]));
  mw_monitor_ids[MW_MON_ROW_AV_PIPE] = mw_impl_ids[MW_ROW_REC_AV_PIPE];
  constexpr std::pair<uint32_t, int> MONITORS[] = {{0xBA001270, 6}, {0xBA001271, 5},
                                                   {0xBA001272, 7}, {0xBA001273, 1},
                                                   {0xBA001274, 2}, {0xBA001275, 8}};
  for (const auto& [cmd, row] : MONITORS)
    AMP_recorder_cmd(cmd, 0, static_cast<uintptr_t>(mw_monitor_ids[static_cast<size_t>(row)]));
}

// The player framework and its players in the rows of the id table. A player whose pipe is not
// built has its create refused and its row says that there is none.
void mw_player_startup() {
  enum : int { ROW_VIDEO = 38, ROW_PHOTO = 39, ROW_SOUND = 40, ROW_THUMB = 41 };
  if (AMP_player_cmd(PLYR_INSTALL, reinterpret_cast<uintptr_t>(&mw_player_fw_desc), 0) == -1)
    return;
  const PLYR_PIPE_DESC* const PIPES[] = {&plyr_video_pipe_desc, &plyr_photo_pipe_desc,
                                         &plyr_sound_pipe_desc, &plyr_thumb_pipe_desc};
  // The type each pipe got, so that a player row creates its own pipe whatever is built so far.
  int32_t types[std::size(PIPES)] = {};
  for (size_t i = 0; i < std::size(PIPES); ++i) {
    types[i] = -1;
    AMP_player_cmd(PLYR_REGISTER, reinterpret_cast<uintptr_t>(PIPES[i]),
                   reinterpret_cast<uintptr_t>(&types[i]));
  }
  const auto type_of = [&](const PLYR_PIPE_DESC* d) {
    for (size_t i = 0; i < std::size(PIPES); ++i)
      if (PIPES[i] == d) return types[i];
    return -1;
  };
  struct player_row {
    const PLYR_PIPE_DESC* pipe;  // null: not built
    int row;
    uint32_t max_bytes, reservations, extra;
    const char* refused;
    std::array<int, 3> demuxers;  // rows of the format ids; 0 ends the list
  };
  // Reservation bytes packed low byte first; the sound player reserves nothing.
  constexpr player_row PLAYERS[] = {
      {&plyr_video_pipe_desc, ROW_VIDEO, 0xFFFFFFFF, 0x01010101, 0,
       "Set iavbuf param to video player fail. Use default settings",
       {MW_ROW_FORMAT_ISODEMUX, MW_ROW_FORMAT_AVIDEMUX, 0}},
      {&plyr_photo_pipe_desc, ROW_PHOTO, 0xFFFFFFFF, 0x01, 0x80000,
       "Set iavbuf param to photo player fail. Use default settings",
       {MW_ROW_FORMAT_EXIFDEMUX, 0, 0}},
      {&plyr_sound_pipe_desc, ROW_SOUND, 0xFFFFFFFF, 0, 0, "Set iavbuf param to sound player fail. Use default settings",
       {0, 0, 0}},
      {&plyr_thumb_pipe_desc, ROW_THUMB, 0xFFFFFFFF, 0x01, 0x80000, "iavbuf param to thumb player fail. Use default settings",
       {MW_ROW_FORMAT_ISODEMUX, MW_ROW_FORMAT_AVIDEMUX, MW_ROW_FORMAT_EXIFDEMUX}},
  };
  for (const player_row& r : PLAYERS) {
    mw_impl_ids[r.row] = -1;
    const int32_t type = type_of(r.pipe);
    const int32_t id = AMP_player_cmd(PLYR_CREATE, static_cast<uintptr_t>(type),
                                      reinterpret_cast<uintptr_t>(&mw_impl_ids[r.row]));
    if (id < 0) continue;
    const uint32_t rec[3] = {r.max_bytes, r.reservations, r.extra};
    if (AMP_player_cmd(PLYR_SET_IAVBUF, static_cast<uintptr_t>(id), reinterpret_cast<uintptr_t>(rec)) < 0)
      printk("%s", r.refused);
    for (const int row : r.demuxers)
      if (row)
        AMP_player_cmd(PLYR_ADD_FORMAT, static_cast<uintptr_t>(id),
                       static_cast<uintptr_t>(mw_impl_ids[row]));
  }
}

// The preset media-file implementation. Its row says that there is one; the descriptor is kept
// here, as a 32-bit row cannot hold an address on every build.
namespace {
const MW_MODULE_DESC* dmf_preset;
FW_BSS(dmf_preset);
}  // namespace

int32_t mw_set_dmf_impl(const MW_MODULE_DESC* desc) {
  if (!desc) return -1;
  dmf_preset = desc;
  mw_impl_ids[MW_ROW_DMF_PRESET] = 1;
  return 0;
}

// The media-file module: the DCF implementation (or the preset one) registered twice; the DCF's
// init turns the first id word into the strict naming's id and the second into the free naming's.
void mw_dmf_startup() {
  dmf_module_reset();
  const MW_MODULE_DESC* desc =
      mw_impl_ids[MW_ROW_DMF_PRESET] != 0 && dmf_preset ? dmf_preset : &dcf_desc;
  int32_t ids[2] = {DMF_ID_ANY, DMF_ID_ANY};
  for (int32_t& id : ids)
    AMP_dmf_cmd(DMF_REGISTER, reinterpret_cast<uintptr_t>(desc), reinterpret_cast<uintptr_t>(&id));
}

// The movie editor and its five contexts, in this order: the ISO editor's, two of edit formats
// this build has none of (the second with a mark record), the EXIF editor's and the AVI editor's.
void mw_editor_startup() {
  AMP_editor_cmd(EDT_INSTALL, reinterpret_cast<uintptr_t>(&qova_editor_desc), 0);
  const std::pair<const fmt_ops_t*, int> CONTEXTS[] = {{&fmt_isoedit, MW_ROW_EDITOR_ISO},
                                                       {nullptr, MW_ROW_EDITOR_2},
                                                       {nullptr, MW_ROW_EDITOR_3},
                                                       {&fmt_exifedit, MW_ROW_EDITOR_EXIF},
                                                       {&fmt_aviedit, MW_ROW_EDITOR_AVI}};
  for (const auto& [ops, row] : CONTEXTS)
    mw_impl_ids[row] = AMP_editor_cmd(EDT_CREATE, reinterpret_cast<uintptr_t>(ops),
                                      row == MW_ROW_EDITOR_3 ? 1 : 0);
}
