// The wrappers of the players and of the format module's questions about a file. One open takes
// the six stream implementations the players read through, checks the file (and every segment
// of a split movie) by making and dropping a format context, and sends the open to the player of
// the file's type; whatever happens the six are given back. The play record is the only state:
// those handles while an open runs, the thumbnail open's flag and the thumbnail history.
#include "vireo/amp_play.h"

#include <algorithm>
#include <cstring>

#include "arch/dram.h"
#include "ffuc.h"
#include "mw/dmf.h"
#include "mw/format.h"
#include "mw/tplist.h"
#include "mw/mw.h"
#include "mw/player.h"
#include "mw/stream.h"
#include "printk.h"
#include "system.h"
#include "vireo/amp.h"
#include "vireo/amp_rec.h"
#include "wstr.h"

namespace {

// Player words.
enum : uint32_t {
  P_SIZE = 0xC0000007,
  P_STOP = 0xC0000200,
  P_START = 0xC0000201,
  P_QUERY = 0xC0000208,
  P_BROWSING = 8,
  V_OPEN = 0xC0010415,
  V_OPT_MODE1 = 0xC003041B,
  V_OPT_MODE2 = 0xC0030419,
  S_OPEN = 0xC0010425,
  S_PLAY = 0xC0010428,
  T_OPEN = 0xC000042D,
  T_OPEN_EX = 0xC0000227,
  T_HISTORY = 0xC0000228,
  PH_OPEN = 0xC000042E,
  RESULT_BIT = 0x10000,
  CMD_RESULT_BITS = 0x30000,
};
constexpr uint32_t NAME_BYTES = 128;
constexpr uint32_t DMF_VIDEO = 2;
constexpr uint32_t ASYNC_BUF_SIZE = 0x80000, ASYNC_BUF_NUM = 4;
// The stream rows, in the play record's order: file, memory, asynchronous, USB and two more.
constexpr int STREAM_ROWS[AMP_PLAY_STREAMS] = {MW_ROW_STREAM_FILE,   MW_ROW_STREAM_MEMIO,
                                               MW_ROW_STREAM_ASYNC,  MW_ROW_STREAM_PCCAM,
                                               MW_ROW_STREAM_BUFFILE, MW_ROW_STREAM_USBVIDEO};

struct play_rec_t {
  uint8_t thumb_flag;
  const STREAM_DESC* streams[AMP_PLAY_STREAMS];
  amp_hist_t hist;
  fmt_media_context_t check;  // the file an open checks
  plyr_motion_list_t motion;  // the history as the thumbnail player takes it
};
play_rec_t play;
FW_BSS(play);

uintptr_t U(const void* p) { return reinterpret_cast<uintptr_t>(p); }
int32_t row_id(int row) { return mw_impl_ids[row]; }
int32_t stream_id(int i) { return row_id(STREAM_ROWS[i]); }

int32_t fmt(uint32_t cmd, uintptr_t a, uintptr_t b) { return amp_rec_entries.format(cmd, a, b); }

int32_t player(int row) { return row_id(row); }
int32_t pcmd(int row, uint32_t cmd, uintptr_t arg) {
  if (!mw_ctx.player_fw || player(row) < 0) return -1;
  return AMP_player_cmd(cmd, static_cast<uintptr_t>(player(row)), arg);
}
// The player's query: non-zero while it is open (a refusal is not an open player).
int32_t query(int row) {
  if (!mw_ctx.player_fw || player(row) < 0) return 0;
  const int32_t s = AMP_player_cmd(P_QUERY, static_cast<uintptr_t>(player(row)), 0);
  return s > 0 ? s : 0;
}
bool is_open(int row) { return query(row) != 0; }

// The six stream implementations of one open, given back whichever way the open ends.
class streams_held {
 public:
  streams_held() {
    for (int i = 0; i < AMP_PLAY_STREAMS; ++i)
      AMP_stream_cmd(MW_STREAM_GET_DESC, static_cast<uintptr_t>(stream_id(i)), U(&play.streams[i]));
    reset_async();
  }
  ~streams_held() {
    for (const STREAM_DESC*& d : play.streams)
      if (d) AMP_stream_cmd(MW_STREAM_PUT_DESC, U(&d), 0);
  }
  streams_held(const streams_held&) = delete;
  streams_held& operator=(const streams_held&) = delete;
  // The asynchronous stream emptied of an earlier file and set up for reading.
  static void reset_async() {
    const STREAM_DESC* a = play.streams[AMP_STREAM_ASYNC];
    if (!a) return;
    if (a->func) a->func(MW_STREAM_FLUSH, 0, 0);
    if (a->set_param) {
      a->set_param(nullptr, MW_STREAM_BUF_SIZE, ASYNC_BUF_SIZE);
      a->set_param(nullptr, MW_STREAM_BUF_NUM, ASYNC_BUF_NUM);
    }
  }
};

bool prefix(const char16_t* s, const char16_t* p) {
  for (; *p; ++s, ++p)
    if (*s != *p) return false;
  return true;
}
bool rom_path(const char16_t* s) { return prefix(s, u"ROMFS") || prefix(s, u"romfs"); }
bool usb_path(const char16_t* s) { return prefix(s, u"USBFS") || prefix(s, u"usbfs"); }

bool is_movie(uint32_t t) {
  return t == AMP_MEDIA_MOV || t == AMP_MEDIA_MP4 || t == AMP_MEDIA_AVI || t == AMP_MEDIA_TS ||
         t == AMP_MEDIA_M2TS;
}
bool is_sound(uint32_t t) { return t >= AMP_MEDIA_SOUND_FIRST && t <= AMP_MEDIA_SOUND_LAST; }
bool is_still(uint32_t t) { return t == AMP_MEDIA_STILL; }

// The stream a file is read through, as its implementation id: record words are 32 bits, so
// the players are told the id and look the implementation up themselves.
int32_t reader_id(const char16_t* path, uint32_t type) {
  if (usb_path(path)) return stream_id(AMP_STREAM_USB);
  if (type == AMP_MEDIA_TS || type == AMP_MEDIA_M2TS) return stream_id(AMP_STREAM_ASYNC);
  return stream_id(AMP_STREAM_FILE);
}

// Whether one file can be played: the information of its reader read into the record's own
// format context (not one of the format module's cached contexts, which the player showing the
// file holds, so that the file on the screen can be opened again); a movie's or a picture's size
// goes to the caller.
bool readable(const char16_t* name, uint32_t type, uint32_t* w = nullptr, uint32_t* h = nullptr) {
  uint32_t index = 0, answer = 0;
  const fmt_find_result_t found{&index, &answer};
  const fmt_ops_t* ops = nullptr;
  if (fmt(FMT_FIND_DEMUXER, U(name), U(&found)) < 0 || fmt(FMT_GET_OPS, index, U(&ops)) < 0 ||
      !ops)
    return false;
  fmt_media_context_t& c = play.check;
  c.head.type = is_movie(type) ? FMT_CTX_MOVIE : is_still(type) ? FMT_CTX_IMAGE : FMT_CTX_SOUND;
  fmt_reset_media_context(&c, name);
  const int32_t id = usb_path(name) ? stream_id(AMP_STREAM_USB) : stream_id(AMP_STREAM_FILE);
  const fmt_info_by_id_t req{ops, 0, id, is_still(type) ? -1 : id};
  const bool ok = fmt(FMT_INFO_BY_ID, U(&c), U(&req)) == 0 && c.head.info_present;
  fmt(FMT_PUT_OPS, U(&ops), 0);
  if (ok && w) *w = is_movie(type) ? c.movie.width : c.image.width;
  if (ok && h) *h = is_movie(type) ? c.movie.height : c.image.height;
  return ok;
}

// A movie, and every further segment of its recording.
bool checked(const char16_t* name, uint32_t type, uint32_t* w = nullptr, uint32_t* h = nullptr) {
  if (!readable(name, type, w, h)) return false;
  if (!is_movie(type)) return true;
  const int32_t n = dmf_get_segment_num(DMF_VIDEO, name);
  for (int32_t k = 1; k < n; ++k) {
    char16_t part[FMT_NAME_UNITS] = {};
    if (dmf_get_split_file(DMF_VIDEO, name, part, static_cast<uint32_t>(k), FMT_NAME_UNITS) < 0 ||
        !readable(part, type)) {
      printk("AMP_play_open: segment %d of the recording cannot be read", static_cast<int>(k));
      return false;
    }
  }
  return true;
}

// 128 bytes of player memory holding the name; 0 when the pool gave none.
uint32_t name_block(const char16_t* name) {
  const auto blk = static_cast<uint32_t>(AMP_player_cmd(P_SIZE, NAME_BYTES, 0));
  if (!blk) return 0;
  auto* p = dram_at<char16_t>(blk);
  std::memset(p, 0, NAME_BYTES);
  for (uint32_t i = 0; i + 1 < NAME_BYTES / 2 && name[i]; ++i) p[i] = name[i];
  return blk;
}

// A record of player memory for a message; 0 when the pool gave none.
template <size_t N>
uint32_t record_block(const uint32_t (&w)[N]) {
  const auto blk = static_cast<uint32_t>(AMP_player_cmd(P_SIZE, sizeof w, 0));
  if (blk) std::memcpy(dram_ptr(blk), w, sizeof w);
  return blk;
}

// A playlist's first file into `name`; false with its line when the playlist cannot give it.
bool first_of_playlist(const char16_t* path, char16_t* name) {
  if (AMP_plist_open(path) < 0) {
    printk("AMP_play_open: Cannot open plist");
    return false;
  }
  // The playlist writes a path of up to its own length, longer than a media name.
  uint32_t index = 0;
  char16_t whole[TPLIST_PATH] = {};
  const bool got = AMP_plist_get_first_mark(U(whole), TPLIST_PATH, U(&index)) >= 0 && whole[0];
  wstrncpy(name, whole, FMT_NAME_UNITS - 1);
  if (!got) printk("AMP_play_open: Cannot get plist 1st file");
  if (AMP_plist_close(1, 0) < 0) {
    printk("AMP_play_open: Cannot close plist");
    return false;
  }
  return got;
}

// The checks of the opens (steps shared by both forms): the name to open and its type, or false.
bool resolve(const char16_t* path, char16_t* name, uint32_t* type) {
  if (!path) return false;
  if (rom_path(path)) {
    printk("AMP_play_open() cannot support ROMF:\\... now. please change to Z:\\...");
    return false;
  }
  std::fill_n(name, FMT_NAME_UNITS, u'\0');
  wstrncpy(name, path, FMT_NAME_UNITS - 1);
  uint32_t t = fmt_get_media_type_by_ext(name);
  if (t == AMP_MEDIA_PLAYLIST) {
    char16_t first[FMT_NAME_UNITS] = {};
    if (!first_of_playlist(path, first)) return false;
    wstrncpy(name, first, FMT_NAME_UNITS - 1);
    t = fmt_get_media_type_by_ext(name);
  }
  *type = t;
  return true;
}

int32_t open_sound(const char16_t* path, uint32_t blk, uint32_t type, uint32_t mode) {
  const int32_t sid = reader_id(path, type);
  const uint32_t rec[3] = {blk, static_cast<uint32_t>(sid), static_cast<uint32_t>(sid)};
  const uint32_t r = record_block(rec);
  if (!r) return -1;
  pcmd(AMP_ROW_PLAYER_SOUND, S_OPEN, r);
  if (mode == 2) pcmd(AMP_ROW_PLAYER_SOUND, S_PLAY, 0);
  return 0;
}

int32_t open_thumb(uint32_t blk, uint32_t type, uint32_t mode) {
  const int32_t file = stream_id(AMP_STREAM_FILE);
  const uint32_t media = is_movie(type) || is_still(type) ? static_cast<uint32_t>(file) : 0;
  const uint32_t rec[6] = {mode, blk, play.thumb_flag, media, static_cast<uint32_t>(file),
                           static_cast<uint32_t>(file)};
  play.thumb_flag = 0;
  const uint32_t r = record_block(rec);
  if (!r) return -1;
  pcmd(AMP_ROW_PLAYER_THUMB, T_OPEN, r);
  return 0;
}

int32_t open_movie(const char16_t* path, uint32_t blk, uint32_t type, uint32_t mode) {
  const auto file = static_cast<uint32_t>(stream_id(AMP_STREAM_FILE));
  const uint32_t rec[5] = {blk, 0, static_cast<uint32_t>(reader_id(path, type)), file, file};
  const uint32_t r = record_block(rec);
  if (!r) return -1;
  pcmd(AMP_ROW_PLAYER_VIDEO, V_OPEN, r);
  if (mode == 1 || mode == 2) {
    if (mode == 1)
      pcmd(AMP_ROW_PLAYER_VIDEO, V_OPT_MODE1, 0);
    else
      pcmd(AMP_ROW_PLAYER_VIDEO, V_OPT_MODE2, 0x100);
    return pcmd(AMP_ROW_PLAYER_VIDEO, P_START, 0);
  }
  return 0;
}

int32_t open_still(uint32_t blk, uint32_t mode) {
  const auto file = static_cast<uint32_t>(stream_id(AMP_STREAM_FILE));
  const uint32_t rec[4] = {blk, mode, file, file};
  const uint32_t r = record_block(rec);
  if (!r) return -1;
  pcmd(AMP_ROW_PLAYER_PHOTO, PH_OPEN, r);
  return 0;
}

}  // namespace

int32_t AMP_play_open(const char16_t* path, uint32_t mode) {
  const ffuc_scope wide(FFUC_ALWAYS);
  const streams_held held;
  char16_t name[FMT_NAME_UNITS];
  uint32_t type = 0;
  if (!resolve(path, name, &type)) return -1;
  if (!(is_movie(type) || is_still(type) || is_sound(type)) || !checked(name, type)) {
    printk("AMP_play_open: cannot play this file");
    return -1;
  }
  for (int row : {AMP_ROW_PLAYER_VIDEO, AMP_ROW_PLAYER_PHOTO, AMP_ROW_PLAYER_THUMB})
    if (is_open(row)) pcmd(row, P_STOP, 0);
  // The video player is given a playlist itself, so that it plays every item of it.
  const bool video = is_movie(type) && query(AMP_ROW_PLAYER_THUMB) != P_BROWSING;
  const uint32_t blk = name_block(video ? path : name);
  if (!blk) return -1;
  if (is_sound(type)) return open_sound(name, blk, type, mode);
  if (query(AMP_ROW_PLAYER_THUMB) == P_BROWSING) return open_thumb(blk, type, mode);
  if (is_movie(type)) return open_movie(name, blk, type, mode);
  return open_still(blk, mode);
}

int32_t amp_play_streams_held() {
  int32_t n = 0;
  for (const STREAM_DESC* d : play.streams) n += d ? 1 : 0;
  return n;
}

int32_t AMP_play_open_a(const char* path, uint32_t mode) {
  char16_t w[FMT_NAME_UNITS] = {};
  for (int i = 0; path && i + 1 < FMT_NAME_UNITS && path[i]; ++i)
    w[i] = static_cast<char16_t>(static_cast<uint8_t>(path[i]));
  return AMP_play_open(w, mode);
}

int32_t AMP_play_open_ex(const char16_t* path, uint32_t a, uint32_t b, uint32_t c) {
  const ffuc_scope wide(FFUC_ALWAYS);
  const streams_held held;
  char16_t name[FMT_NAME_UNITS];
  uint32_t type = 0, w = 0, h = 0;
  if (!resolve(path, name, &type)) return -1;
  if (!(is_movie(type) || is_still(type)) || !checked(name, type, &w, &h)) {
    printk("AMP_play_open: cannot play this file");
    return -1;
  }
  if (is_open(AMP_ROW_PLAYER_THUMB)) pcmd(AMP_ROW_PLAYER_THUMB, P_STOP, 0);
  int32_t rc = 0;
  if (query(AMP_ROW_PLAYER_THUMB) == P_BROWSING) {
    // The thumbnail player's motion file: the slot, the name, the main-image choice, the time,
    // the streams and the flag, and the picture's aspect in thousandths.
    plyr_motion_file_t rec{};
    rec.slot = static_cast<uint8_t>(b);
    wstrncpy(rec.name, name, PLYR_MOTION_NAME - 1);
    rec.main_image = c;
    rec.time = static_cast<int32_t>(a);
    const auto file = static_cast<uint32_t>(stream_id(AMP_STREAM_FILE));
    rec.words[0] = file;
    rec.words[1] = file;
    rec.words[2] = play.thumb_flag;
    rec.aspect = h ? w * 1000 / h : 0;
    rc = pcmd(AMP_ROW_PLAYER_THUMB, T_OPEN_EX, U(&rec));
  }
  streams_held::reset_async();
  return rc < 0 ? -1 : 0;
}

// ---- control ----

int32_t AMP_play_ctrl(uint32_t op, uint32_t value) {
  if (is_open(AMP_ROW_PLAYER_PHOTO) && op == 0x130 && value == 0)
    pcmd(AMP_ROW_PLAYER_PHOTO, 0xC0010433, 0);
  if (is_open(AMP_ROW_PLAYER_THUMB)) {
    if (op == 0x130 && value == 0) pcmd(AMP_ROW_PLAYER_THUMB, 0xC0010435, 0);
    if (op == 0x140) pcmd(AMP_ROW_PLAYER_THUMB, 0xC0010436, value);
  }
  uint32_t sound = 0;
  switch (op) {
    case 0x12D: sound = 0xC0000428; break;
    case 0x130: sound = 0xC000042B; break;
    case 0x136: sound = 0xC0000429; break;
    case 0x138: sound = 0xC000042A; break;
    default: break;
  }
  int32_t rc = 0;
  if (is_open(AMP_ROW_PLAYER_SOUND)) {
    if (!sound) return 0;
    // The player writes the result into its own memory: a word of it, read once it is done.
    const uint32_t zero[1] = {0};
    const uint32_t r = record_block(zero);
    if (!r) return -1;
    pcmd(AMP_ROW_PLAYER_SOUND, sound | RESULT_BIT, r);
    return *dram_at<int32_t>(r);
  }
  if (is_open(AMP_ROW_PLAYER_VIDEO)) {
    uint32_t word = sound, arg = value;
    switch (op) {
      case 0x12D: word = 0xC0000419, arg = 0x100; break;
      case 0x12F: word = 0xC000041C; break;
      case 0x130: word = 0xC000041D; break;
      case 0x136: word = 0xC0000419; break;
      case 0x137: word = 0xC000041A; break;
      case 0x138: word = 0xC000041B; break;
      case 0x140: word = 0xC000041E; break;
      case 0x142: word = 0xC000041F; break;
      default: break;
    }
    if (!word) return 0;
    pcmd(AMP_ROW_PLAYER_VIDEO, word | CMD_RESULT_BITS, arg);
    rc = pcmd(AMP_ROW_PLAYER_VIDEO, P_START, 0);
  }
  return rc;
}

// ---- media type and information ----

namespace {
int32_t probe(const char16_t* path, const char* who) {
  uint32_t t = 0;
  if (!path || fmt(FMT_PROBE, U(&t), U(path)) < 0) {
    printk("%s() failed", who);
    return -1;
  }
  return static_cast<int32_t>(t);
}
}  // namespace

int32_t AMP_get_media_type(const char16_t* path) {
  const ffuc_scope wide(FFUC_ALWAYS);
  return probe(path, "AMP_get_media_type");
}

int32_t AMP_get_media_info(const char16_t* path, uint32_t* info) {
  // The name is UTF-16 whatever the calling task names its own files in.
  const ffuc_scope wide(FFUC_ALWAYS);
  if (!info) return -1;
  int32_t type = probe(path, "AMP_get_media_info");
  if (type < 0) return -1;
  // No demuxer reads a playlist: its information is its type alone (the playlist module keeps
  // the rest), so that a browser's playlist cell goes on to the playlist's first file.
  if (type == 0 && fmt_get_media_type_by_ext(path) == FMT_TYPE_PLAYLIST) {
    info[0] = 4;
    return 0;
  }
  info[0] = static_cast<uint32_t>(type);
  const fmt_ops_t* ops = nullptr;
  if (type != 4) {
    uint32_t index = 0, answer = 0;
    const fmt_find_result_t found{&index, &answer};
    if (fmt(FMT_FIND_DEMUXER, U(path), U(&found)) < 0 || fmt(FMT_GET_OPS, index, U(&ops)) < 0) {
      printk("AMP_get_media_info(): Can not find usable format.");
      return -1;
    }
  }
  const int32_t sid = usb_path(path) ? stream_id(AMP_STREAM_USB) : stream_id(AMP_STREAM_FILE);
  const fmt_media_info_req_t req{ops, path, info, sid};
  const int32_t rc = fmt(FMT_MEDIA_INFO2, U(&req), 0);
  if (ops) fmt(FMT_PUT_OPS, U(&ops), 0);
  return rc;
}

// ---- the thumbnail history ----

namespace {

amp_hist_t& H() { return play.hist; }

// A slot's rectangle (first layout) as a frame; an entry outside the slots has none.
amp_hist_frame_t at_slot(int32_t slot) {
  amp_hist_frame_t f{};
  if (slot < 0 || slot >= AMP_HIST_SLOTS) return f;
  const int32_t* v = H().slots[slot].v;
  f.flag = 1;
  f.x = v[0], f.y = v[1], f.w = v[2], f.h = v[3];
  return f;
}

// The history as the thumbnail player's motion list: each entry by its name and time, with its
// rectangle in each animation step (entries coming in drawn over the others).
int32_t send_hist() {
  static_assert(AMP_HIST_NAMES <= PLYR_MOTION_ITEMS && AMP_HIST_STEPS <= PLYR_MOTION_STEPS);
  plyr_motion_list_t& l = play.motion;
  l = plyr_motion_list_t{};
  const amp_hist_t& h = H();
  l.count = AMP_HIST_NAMES;
  l.steps = AMP_HIST_STEPS;
  for (int e = 0; e < AMP_HIST_NAMES; ++e) {
    wstrncpy(l.name[e], h.names[e], PLYR_MOTION_NAME - 1);
    l.time[e] = h.pos[e];
    for (int k = 0; k < AMP_HIST_STEPS; ++k) {
      const amp_hist_frame_t& f = h.frames[e][k];
      if (!f.flag) continue;
      l.step[e][k] = {0,
                      static_cast<uint32_t>(f.x),
                      static_cast<uint32_t>(f.y),
                      static_cast<uint32_t>(f.w),
                      static_cast<uint32_t>(f.h),
                      0,
                      static_cast<uint8_t>(f.state == AMP_HIST_ENTER ? 1 : 0)};
    }
  }
  return pcmd(AMP_ROW_PLAYER_THUMB, T_HISTORY, U(&l)) < 0 ? -1 : 0;
}

// The steps between each entry's old and new slot, a third of the way each.
void animate(const int32_t (&from)[AMP_HIST_NAMES], const int32_t (&to)[AMP_HIST_NAMES]) {
  for (int e = 0; e < AMP_HIST_NAMES; ++e) {
    const amp_hist_frame_t a = at_slot(from[e]), b = at_slot(to[e]);
    const uint8_t state = !a.flag && b.flag   ? AMP_HIST_ENTER
                          : a.flag && !b.flag ? AMP_HIST_LEAVE
                                              : AMP_HIST_STAY;
    // An entry coming from nowhere grows from its new slot, one leaving shrinks in its old one.
    const amp_hist_frame_t s = a.flag ? a : b, d = b.flag ? b : a;
    for (int k = 0; k < AMP_HIST_STEPS; ++k) {
      amp_hist_frame_t& f = H().frames[e][k];
      f = {};
      if (!s.flag) continue;
      f.flag = 1;
      f.state = state;
      f.x = s.x + (d.x - s.x) * (k + 1) / AMP_HIST_STEPS;
      f.y = s.y + (d.y - s.y) * (k + 1) / AMP_HIST_STEPS;
      f.w = s.w + (d.w - s.w) * (k + 1) / AMP_HIST_STEPS;
      f.h = s.h + (d.h - s.h) * (k + 1) / AMP_HIST_STEPS;
    }
  }
}

}  // namespace

const amp_hist_t& amp_play_hist() { return H(); }

int32_t AMP_play_open_hist(const char16_t* name, uint32_t open_value, uint32_t direction,
                           uint32_t mode, uint32_t send) {
  if (name && name[0] && AMP_play_open_ex(name, open_value, 0, 0) < 0) return -1;
  amp_hist_t& h = H();
  // Each entry's slot before the shift (an entry stands at the slot of its place).
  int32_t before[AMP_HIST_NAMES];
  const auto slot_of = [&](int place) {
    return place >= 0 && place < AMP_HIST_SLOTS && h.names[place][0] ? place : -1;
  };
  ++h.count;
  const bool forward = direction == 1;
  const int fresh = forward ? 0 : AMP_HIST_NAMES - 1;
  if (forward) {
    for (int e = AMP_HIST_NAMES - 1; e > 0; --e) {
      before[e] = slot_of(e - 1);
      std::memcpy(h.names[e], h.names[e - 1], sizeof h.names[e]);
      h.pos[e] = h.pos[e - 1];
    }
  } else {
    for (int e = 0; e + 1 < AMP_HIST_NAMES; ++e) {
      before[e] = slot_of(e + 1);
      std::memcpy(h.names[e], h.names[e + 1], sizeof h.names[e]);
      h.pos[e] = h.pos[e + 1];
    }
  }
  before[fresh] = -1;
  std::fill(std::begin(h.names[fresh]), std::end(h.names[fresh]), u'\0');
  if (name) wstrncpy(h.names[fresh], name, AMP_HIST_NAME_UNITS - 1);
  h.pos[fresh] = static_cast<int32_t>(open_value);
  if (mode == 0) {
    h.count = std::min<uint32_t>(h.count, 6);
  } else {
    if (h.count == 5) h.count = 6;
    h.count = std::min<uint32_t>(h.count, 7);
  }
  int32_t after[AMP_HIST_NAMES];
  for (int e = 0; e < AMP_HIST_NAMES; ++e) after[e] = slot_of(e);
  animate(before, after);
  return send == 0xFF ? send_hist() : 0;
}

int32_t AMP_play_hist_reset() {
  H() = amp_hist_t{};
  return 0;
}

int32_t AMP_play_hist_load(const amp_hist_t* saved) {
  if (!saved) return -1;
  H() = *saved;
  return send_hist();
}

int32_t AMP_play_hist_set_slots(const amp_hist_rect_t* r0, const amp_hist_rect_t* r1,
                                const amp_hist_rect_t* r2, const amp_hist_rect_t* r3) {
  if (!r0 || !r1 || !r2 || !r3) return -1;
  H().slots[0] = *r0, H().slots[1] = *r1, H().slots[2] = *r2, H().slots[3] = *r3;
  return 0;
}

int32_t AMP_play_hist_place() {
  for (int e = 0; e < AMP_HIST_NAMES; ++e) {
    const int32_t slot = e < AMP_HIST_SLOTS && H().names[e][0] ? e : -1;
    for (amp_hist_frame_t& f : H().frames[e]) f = at_slot(slot);
  }
  return send_hist();
}

// ---- the carousel ----

namespace {

constexpr amp_cell_rect_t CELLS[AMP_CAROUSEL_CELLS] = {
    {200, 3800, 1400, 1400}, {1800, 3300, 1900, 1900}, {3900, 2500, 2200, 3000},
    {6300, 3300, 1900, 1900}, {8400, 3800, 1400, 1400}};

int32_t send_cells(uint32_t layout, const amp_carousel_t& c, int32_t shift, int32_t main_cell,
                   int32_t redraw) {
  plyr_motion_list_t& l = play.motion;
  l = plyr_motion_list_t{};
  l.count = AMP_CAROUSEL_CELLS;
  l.steps = shift ? AMP_HIST_STEPS : 1;
  for (uint32_t i = 0; i < AMP_CAROUSEL_CELLS; ++i) {
    wstrncpy(l.name[i], c.names[i], PLYR_MOTION_NAME - 1);
    l.time[i] = static_cast<int32_t>(c.time[i]);
    l.main_image[i] = main_cell == static_cast<int32_t>(i) ? 1 : 0;
    const amp_cell_rect_t to = amp_carousel_cell(layout, i);
    const int32_t from_cell = static_cast<int32_t>(i) + shift;
    const bool enters = from_cell < 0 || from_cell >= AMP_CAROUSEL_CELLS;
    const amp_cell_rect_t from = enters ? to : amp_carousel_cell(layout, static_cast<uint32_t>(from_cell));
    for (uint32_t k = 0; k < l.steps; ++k) {
      const auto mid = [&](uint32_t a, uint32_t b) {
        return static_cast<uint32_t>(static_cast<int32_t>(a) +
                                     (static_cast<int32_t>(b) - static_cast<int32_t>(a)) *
                                         static_cast<int32_t>(k + 1) / static_cast<int32_t>(l.steps));
      };
      l.step[i][k] = {0, mid(from.x, to.x), mid(from.y, to.y), mid(from.w, to.w), mid(from.h, to.h),
                      static_cast<uint8_t>(redraw == static_cast<int32_t>(i) ? 1 : 0),
                      static_cast<uint8_t>(i == 2 ? 1 : 0)};
    }
  }
  return pcmd(AMP_ROW_PLAYER_THUMB, T_HISTORY, U(&l)) < 0 ? -1 : 0;
}

void register_cell(const amp_carousel_t& c, uint32_t cell, uint32_t main) {
  if (c.names[cell][0]) AMP_play_open_ex(c.names[cell], c.time[cell], cell, main);
}

}  // namespace

amp_cell_rect_t amp_carousel_cell(uint32_t, uint32_t cell) {
  return cell < AMP_CAROUSEL_CELLS ? CELLS[cell] : amp_cell_rect_t{};
}

int32_t AMP_play_hist_show(uint32_t layout, const amp_carousel_t& cells, int32_t shift) {
  for (uint32_t i = 0; i < AMP_CAROUSEL_CELLS; ++i) register_cell(cells, i, 0);
  return send_cells(layout, cells, shift < 0 ? -1 : shift > 0 ? 1 : 0, -1, -1);
}

int32_t AMP_play_hist_set_time(uint32_t layout, const amp_carousel_t& cells, uint32_t cell) {
  if (cell >= AMP_CAROUSEL_CELLS) return -1;
  register_cell(cells, cell, 0);
  return send_cells(layout, cells, 0, -1, static_cast<int32_t>(cell));
}

int32_t AMP_play_hist_select(uint32_t layout, const amp_carousel_t& cells, uint32_t cell) {
  if (cell >= AMP_CAROUSEL_CELLS) return -1;
  register_cell(cells, cell, 1);
  return send_cells(layout, cells, 0, static_cast<int32_t>(cell), static_cast<int32_t>(cell));
}

// ---- pass-through words ----

namespace {
int32_t video(uint32_t cmd, uintptr_t a) { return pcmd(AMP_ROW_PLAYER_VIDEO, cmd, a); }
int32_t photo(uint32_t cmd, uintptr_t a) { return pcmd(AMP_ROW_PLAYER_PHOTO, cmd, a); }
int32_t sound(uint32_t cmd, uintptr_t a) { return pcmd(AMP_ROW_PLAYER_SOUND, cmd, a); }
int32_t thumb(uint32_t cmd, uintptr_t a) { return pcmd(AMP_ROW_PLAYER_THUMB, cmd, a); }

int32_t thumb_param(uint32_t param, uint32_t v) {
  const int32_t id = player(AMP_ROW_PLAYER_THUMB);
  const uint32_t rec[3] = {static_cast<uint32_t>(id), static_cast<uint32_t>(id), v};
  return AMP_player_cmd(0xC0000004, param, U(rec));
}

// The caller's six bytes, 0, 0, 2, its two words, 0x7FFFFFFF and its last byte.
int32_t decode_params(int row, const uint8_t rec[15]) {
  if (!rec) return -1;
  uint8_t b[25] = {};
  std::memcpy(b, rec, 6);
  const uint16_t halves[3] = {0, 0, 2};
  std::memcpy(b + 6, halves, sizeof halves);
  std::memcpy(b + 12, rec + 6, 8);
  const uint32_t top = 0x7FFFFFFF;
  std::memcpy(b + 20, &top, 4);
  b[24] = rec[14];
  return pcmd(row, 0xC0000211, U(b));
}
}  // namespace

int32_t AMP_play_photo_cmd432(uint32_t v) {
  if (is_open(AMP_ROW_PLAYER_PHOTO)) photo(P_STOP, 0);
  return photo(0xC0000432, v);
}
int32_t AMP_play_video_cmd20c(uintptr_t v) { return video(0xC000020C, v); }
int32_t AMP_play_set_thumb_flag(uint32_t on) {
  if (on) play.thumb_flag = 1;
  return 0;
}
int32_t AMP_play_thumb_param05(uint32_t v) { return thumb_param(0xC0008105, v); }
int32_t AMP_play_thumb_param06(uint32_t v) { return thumb_param(0xC0008106, v); }
int32_t AMP_play_cmd204(uint32_t v) { return photo(0xC0000204, v); }
int32_t AMP_play_sound_cmd211(const uint8_t rec[15]) {
  return decode_params(AMP_ROW_PLAYER_SOUND, rec);
}
int32_t AMP_play_video_cmd211(const uint8_t rec[15]) {
  return decode_params(AMP_ROW_PLAYER_VIDEO, rec);
}
int32_t AMP_play_photo_cmd212(uintptr_t v) { return photo(0xC0000212, v); }
int32_t AMP_play_photo_select(uint32_t v, uint32_t flag) {
  return photo(flag ? 0xC0000213 : 0xC0000214, v);
}
int32_t AMP_play_set_disp_size(uint32_t w, uint32_t h, uint32_t mode) {
  const uint32_t size = ((w + 3) & ~3u) << 16 | ((h + 3) & 0xFFFC);
  const struct {
    int row;
    uint32_t word;
  } to[] = {{AMP_ROW_PLAYER_VIDEO, 0xC0000420}, {AMP_ROW_PLAYER_PHOTO, 0xC001042F}};
  for (const auto& t : to) {
    if (!is_open(t.row)) continue;
    int32_t zoom[3] = {0, 0, 100};
    if (pcmd(t.row, 0xC0000202, U(zoom)) < 0) continue;
    pcmd(t.row, P_STOP, 0);
    const uint32_t rec[2] = {size, mode};
    if (const uint32_t r = record_block(rec)) pcmd(t.row, t.word, r);
  }
  return 0;
}
int32_t AMP_play_photo_set_effect(int32_t a, int32_t b) {
  if (a == -1 && b == -1) {
    photo(0xC0000431, 0);
    return 0;
  }
  const uint32_t rec[2] = {static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
  if (const uint32_t r = record_block(rec)) photo(0xC0000430, r);
  return 0;
}
int32_t AMP_play_sound_cmd20b(uint32_t v) { return sound(0xC000020B, v); }
int32_t AMP_play_get_state() {
  return is_open(AMP_ROW_PLAYER_SOUND) ? sound(0xC0000205, 0) : video(0xC0000205, 0);
}
int32_t AMP_play_find_frame(uint32_t time, char16_t* out) {
  // The first playlist item starting at or after the time (in 90 kHz), then its name.
  constexpr int64_t ITEMS = 256;
  for (int64_t n = 1; n <= ITEMS; ++n) {
    int64_t rec[2] = {n, 0};
    if (video(0xC0000206, U(rec)) < 0) return -1;
    if (rec[1] >= int64_t{time} * 90) {
      const uintptr_t name_rec[2] = {static_cast<uintptr_t>(n), U(out)};
      return video(0xC0000207, U(name_rec));
    }
  }
  return -1;
}
int32_t AMP_play_mark_at_pos(uint32_t pos_ms, char16_t* out) {
  // The last item starting at or before the position, compared in 90 kHz.
  constexpr int64_t ITEMS = 256;
  const int64_t at = int64_t{pos_ms} * 90;
  int64_t mark = -1;
  for (int64_t n = 0; n < ITEMS; ++n) {
    int64_t rec[2] = {n, 0};
    if (video(0xC0000206, U(rec)) < 0 || rec[1] < 0) break;
    if (n > 0 && rec[1] > at) break;
    mark = n;
  }
  if (mark < 0) return -1;
  if (out) {
    const uintptr_t name_rec[2] = {static_cast<uintptr_t>(mark), U(out)};
    if (video(0xC0000207, U(name_rec)) < 0) return -1;
  }
  return static_cast<int32_t>(mark + 1);
}
int32_t AMP_play_set_param20d(uint32_t v) {
  const bool a = photo(0xC000020D, v) >= 0, b = video(0xC000020D, v) >= 0;
  return a && b ? 0 : -1;
}
int32_t AMP_play_set_param20e(uint32_t v) {
  const bool a = photo(0xC000020E, v) >= 0, b = video(0xC000020E, v) >= 0;
  return a && b ? 0 : -1;
}
int32_t AMP_play_cmd20f(uint32_t out[8]) {
  if (is_open(AMP_ROW_PLAYER_PHOTO)) return photo(0xC000020F, U(out));
  if (is_open(AMP_ROW_PLAYER_VIDEO)) return video(0xC000020F, U(out));
  return 0;
}
int32_t AMP_play_cmd215(int32_t id, const int32_t rec[13]) {
  if (!mw_ctx.player_fw || id < 0) return -1;
  return AMP_player_cmd(0xC0000215, static_cast<uintptr_t>(id), U(rec));
}
int32_t AMP_play_video_cmd215(const int32_t rec[13]) { return video(0xC0000215, U(rec)); }
int32_t AMP_play_photo_cmd215(const int32_t rec[13]) { return photo(0xC0000215, U(rec)); }
int32_t AMP_play_thumb_cmd215(const int32_t rec[13]) { return thumb(0xC0000215, U(rec)); }
int32_t AMP_play_thumb_cmd216(uintptr_t v) { return thumb(0xC0000216, v); }
int32_t AMP_play_thumb_cmd217(uintptr_t v) { return thumb(0xC0000217, v); }
int32_t AMP_play_thumb_cmd218(uintptr_t v) { return thumb(0xC0000218, v); }
int32_t AMP_play_photo_set_attr(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return photo(0xC0000223, (a & 0xFF) << 24 | (b & 0xFF) << 16 | (c & 0xFF) << 8 | (d & 0xFF));
}
int32_t AMP_play_cmd224(uint32_t w, uint32_t h) {
  const uint32_t rec[2] = {w, h};
  return video(0xC0000224, U(rec));
}
int32_t AMP_play_cmd225(uint32_t v) {
  video(0xC0000225, v);
  return photo(0xC0000225, v);
}
int32_t AMP_play_cmd229(uint32_t v) {
  video(0xC0000229, v);
  return photo(0xC0000229, v);
}
int32_t AMP_play_cmd22a(uintptr_t v) { return video(0xC000022A, v); }
int32_t AMP_play_pgoto_set_uav_buf(uintptr_t v) {
  const int32_t rc = photo(0xC000021C, v);
  if (rc < 0) printk("AMP_play_pgoto_set_uav_buf(): function failed.");
  return rc;
}

// ---- the application's uses ----

int32_t app_player_reset_matrix(uint32_t video_on, uint32_t photo_on, uint32_t thumb_on) {
  // The first word asks each pipe for its own conversion around the identity matrix.
  static constexpr int32_t IDENTITY[13] = {1,    1024, 0, 0, 0, 1024, 0,
                                           0,    0,    1024, 0, 128, 128};
  if (video_on) AMP_play_video_cmd215(IDENTITY);
  if (photo_on) AMP_play_photo_cmd215(IDENTITY);
  if (thumb_on) AMP_play_thumb_cmd215(IDENTITY);
  return 0;
}

int32_t app_player_picture_rect(uint16_t out[4]) {
  uint32_t f[8] = {};
  if (AMP_play_cmd20f(f) < 0 || f[2] == 0 || f[3] == 0) return -1;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint16_t>(std::min<uint32_t>(f[i], 0xFFFF));
  return 0;
}
