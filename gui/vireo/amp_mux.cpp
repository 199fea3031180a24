// The application's muxer choice: the container of the main file by its format code with the
// files that go with it, the muxer format and split settings while recording, and the naming
// hook that turns the next or the last file into an event clip in the card's "EVENT" folder.
#include <algorithm>
#include <cstring>

#include "ff.h"
#include "mw/dmf.h"
#include "mw/mw.h"
#include "mw/rec_av.h"
#include "mw/recorder.h"
#include "printk.h"
#include "vireo/amp_rec.h"
#include "wstr.h"

amp_mux_state_t amp_mux_state = {0, 0, 0, -1, 0};

namespace {

template <class T>
uintptr_t A(T* p) {
  return reinterpret_cast<uintptr_t>(p);
}
constexpr auto rec = amp_rec_send;
int32_t id_of(int row) { return mw_impl_ids[row]; }

// How a container is selected; `row` is its muxer in the id table, -1 where this build has none.
enum class Sel : uint8_t { movie, file, stream_then_file, movie_then_file, file_only };
struct Container {
  uint32_t code;
  char16_t name[5];
  Sel sel;
  int row;
};
constexpr Container CONTAINERS[] = {
    {1, u"MP4", Sel::movie, MW_ROW_FORMAT_MP4},
    {2, u"MOV", Sel::movie, MW_ROW_FORMAT_MOV},
    {3, u"MP4", Sel::movie, MW_ROW_FORMAT_MP4},
    {5, u"JPG", Sel::file, MW_ROW_FORMAT_EXIF},
    {8, u"RAW", Sel::file, -1},
    {0x0A, u"AAC", Sel::stream_then_file, -1},
    {0x0F, u"EXT", Sel::movie_then_file, -1},
    {0x2001, u"EXT", Sel::movie_then_file, -1},
    {0x2002, u"EXT", Sel::file_only, -1},
    {0x16, u"WAV", Sel::stream_then_file, -1},
    {0x19, u"AVI", Sel::movie, MW_ROW_FORMAT_AVI},
    {0x1000, u"TS", Sel::movie, -1},
    {0x1002, u"MTS", Sel::movie, -1},
};

const Container* container_of(uint32_t code) {
  for (const Container& c : CONTAINERS)
    if (c.code == code) return &c;
  return nullptr;
}

// The extension of the main file the event clips and created files take.
char16_t main_ext[5] = u"MP4";
// The application's naming hook, null while the recorder names its files itself.
mmgr_name_fn event_hook = nullptr;

int32_t file_format(uint32_t kind, int32_t format, uint32_t stream, const char16_t* ext) {
  rec_file_format_arg a{kind, static_cast<uint32_t>(format), stream,
                        reinterpret_cast<const uint16_t*>(ext)};
  return rec(0xBA001215, ROLE_MOVIE, A(&a));
}
int32_t still_file_format(uint32_t kind, int32_t format, const char16_t* ext) {
  rec_file_format_arg a{kind, static_cast<uint32_t>(format), 0,
                        reinterpret_cast<const uint16_t*>(ext)};
  rec_stream_arg st{kind, static_cast<uint32_t>(id_of(MW_ROW_STREAM_FILE)), 0, 0};
  const auto pipe = static_cast<uintptr_t>(id_of(MW_ROW_REC_PHOTO_PIPE));
  const int32_t rc = amp_rec_entries.recorder(0xBA001215, pipe, A(&a));
  return amp_rec_entries.recorder(0xBA001220, pipe, A(&st)) < 0 ? -1 : rc;
}
int32_t file_stream(uint32_t kind, uint32_t stream) {
  rec_stream_arg a{kind, static_cast<uint32_t>(id_of(MW_ROW_STREAM_FILE)), stream, 0};
  return rec(0xBA001220, ROLE_MOVIE, A(&a));
}

// The muxer requests this layer sends, and the mux manager's operations that carry them out:
// a switch now (the file ends at the next key frame), the muxing interval, the split time, and a
// switch at the next split.
enum MuxRequest : uint32_t {
  REQ_SWITCH_NOW = 3,
  REQ_DELAY = 4,
  REQ_SPLIT = 5,
  REQ_SWITCH_AT_SPLIT = 6
};
constexpr uint32_t mmgr_op(MuxRequest r) { return r - 1; }
static_assert(mmgr_op(REQ_SWITCH_NOW) == 2 && mmgr_op(REQ_SWITCH_AT_SPLIT) == 5);

// {request, format, value 1, value 2} to the movie pipe, which hands the manager's operation on
// to the muxer context the format byte names.
void mux_request(MuxRequest request, uint32_t format, uint32_t v1, uint32_t v2) {
  rec_mux_request_arg r{mmgr_op(request), format, v1, v2};
  rec(0xBA001293, ROLE_MOVIE, A(&r));
}
// The recording muxer pair (A) and the pre-record one (B).
uint32_t fmt_a() { return static_cast<uint32_t>(id_of(MW_ROW_FORMAT_MP4)); }
uint32_t fmt_b() { return static_cast<uint32_t>(id_of(MW_ROW_FORMAT_PREC)); }
uint32_t stream_a() { return static_cast<uint32_t>(id_of(MW_ROW_STREAM_FILE)); }
uint32_t stream_b() { return static_cast<uint32_t>(id_of(MW_ROW_STREAM_BUFFILE)); }

void premux_entries() {
  static const uint16_t MP4[5] = {u'M', u'P', u'4', 0, 0};
  const uint8_t kinds = amp_mux_state.premux_type == 2 ? 1 : 2;
  // Entries 1 and 2: the first stays the second stream's.
  for (uint8_t i = 0; i < kinds; ++i) {
    rec_mux_format_entry_arg e{};
    e.index = static_cast<uint8_t>(1 + i);
    e.enabled = 1;
    e.w0 = 0x100u + i;
    e.w1 = 0x300;
    e.b0 = amp_mux_state.premux_type;
    e.w2 = fmt_b();
    e.name = MP4;
    rec(0xBA001294, ROLE_MOVIE, A(&e));
  }
  // Without a length of its own the clip keeps 9 s before the key: with the 20 s the application
  // records after it, its 30 s split comes after its 20-second end.
  amp_format_set(mw_impl_ids[MW_ROW_FORMAT_PREC], 0xB3002063,
                 amp_mux_state.split_ms ? amp_mux_state.split_ms : 9000);
}

}  // namespace

int AMP_rec_set_mux_format(uint32_t prerecord, uint32_t code) {
  const Container* c = container_of(code);
  if (!c || c->row < 0 || id_of(c->row) < 0) {
    printk("Recorder no support this mux_format");
    return -1;
  }
  amp_rec_entries.recorder(MW_REC_FW_SET, 0xBA00200F, 1);
  amp_rec_entries.recorder(MW_REC_FW_SET, 0xBA002010, 1);
  const int32_t format = id_of(c->row);
  // A picture container names the photo pipe's file kind (2 the stills) and the file stream
  // it writes through.
  if (c->sel == Sel::file) return still_file_format(prerecord, format, c->name);
  if (c->sel != Sel::movie) return file_format(5, format, 0, c->name);
  if (prerecord == 1) premux_entries();
  // The main file of both streams in the chosen container.
  int32_t rc = 0;
  for (uint32_t s = 0; s < 2; ++s) {
    if (file_format(1, format, s, c->name) < 0) rc = -1;
    file_stream(1, s);
  }
  std::memcpy(main_ext, c->name, sizeof main_ext);
  // The movie pipe made after the hook was installed takes it now.
  if (event_hook) rec_av_set_name_callback(0, event_hook);
  // The companion files: photo, thumbnails, their descriptions.
  const int32_t exif = id_of(MW_ROW_FORMAT_EXIF);
  struct Kind {
    uint32_t kind;
    const char16_t* ext;
  };
  const Kind KINDS[] = {
      {2, u"JPG"}, {7, u"JPG"}, {8, code == 0x1002 ? u"TDT" : u"THM"}, {4, u"JPG"}, {9, u"JPG"}};
  for (const Kind& k : KINDS) {
    file_format(k.kind, exif, 0, k.ext);
    file_stream(k.kind, 0);
  }
  file_stream(6, 0);
  return rc;
}

int app_mux_format_change(uint8_t format, uint32_t mode) {
  amp_mux_state.format = format;
  switch (mode) {
    case 2: mux_request(REQ_SWITCH_NOW, format, fmt_a(), stream_a()); break;
    case 3:
    case 4:
    case 5:
    case 7: mux_request(REQ_SWITCH_NOW, format, fmt_b(), stream_b()); break;
    case 6:
      mux_request(REQ_SWITCH_NOW, format, fmt_b(), stream_b());
      amp_mux_state.format = format == 0 ? 1 : 0;
      mux_request(REQ_SWITCH_NOW, amp_mux_state.format, fmt_a(), stream_a());
      break;
    default: printk("Something error when muxers format change."); break;
  }
  return amp_mux_state.format;
}

int app_set_mux_delay(const amp_mux_req& r) {
  amp_mux_state.format = r.format;
  if (r.kind == 0) amp_mux_state.split_ms = r.value * 1000;
  else if (r.kind == 1) mux_request(REQ_DELAY, r.format, r.value * 1000, 0);
  else
    printk("The precmux_type=%d does not support delayed muxer",
           static_cast<int>(amp_mux_state.premux_type));
  return amp_mux_state.format;
}

int AMP_set_muxer_split_time(const amp_mux_req& r) {
  amp_mux_state.format = r.format;
  switch (r.kind) {
    case 4:
    case 6:
    case 3:
      mux_request(REQ_SPLIT, r.format, r.value * 1000, 0);
      mux_request(REQ_SWITCH_AT_SPLIT, amp_mux_state.format, r.kind == 3 ? fmt_b() : fmt_a(),
                  r.kind == 3 ? stream_b() : stream_a());
      break;
    case 2:
    case 5:
    case 7: mux_request(REQ_SPLIT, r.format, r.value, 0); break;
    default: printk("Something wrong? Please check func:%s", "AMP_set_muxer_split_time"); break;
  }
  return amp_mux_state.format;
}

int app_mux_event_entries(uint32_t flag) {
  amp_mux_state.format = 0;
  if (amp_mux_state.premux_type == 1 || amp_mux_state.premux_type == 2) premux_entries();
  mux_request(REQ_SWITCH_AT_SPLIT, 0, flag == 1 ? fmt_b() : fmt_a(),
              flag == 1 ? stream_b() : stream_a());
  return amp_mux_state.format;
}

int app_set_premux_type(uint8_t type) { return amp_mux_state.premux_type = type, 0; }
void app_set_event_mode(int32_t mode) { amp_mux_state.event_mode = mode; }
int32_t app_get_event_mode() { return amp_mux_state.event_mode; }

namespace {

char16_t last_clip[128] = {};
char16_t remembered[3][128] = {};  // still, sound, video names made on the root drive

int fs_move(const char16_t* from, const char16_t* to) {
  return ff_move(reinterpret_cast<const char*>(from), reinterpret_cast<const char*>(to));
}
bool fs_exists(const char16_t* path) {
  FF_STAT st{};
  return ff_fstat(reinterpret_cast<const char*>(path), &st) == 0;
}
int fs_create_empty(const char16_t* path) {
  FF_FILE* f = ff_fopen(reinterpret_cast<const char*>(path), reinterpret_cast<const char*>(u"w"));
  if (!f) return -1;
  return ff_fclose(f);
}
char16_t fs_card_letter() { return static_cast<char16_t>(u'A' + AMP_system_cmd(0xB0000084, 0, 0)); }

}  // namespace

amp_event_fs_t amp_event_fs = {fs_move, fs_exists, fs_create_empty, fs_card_letter};

int app_set_event_hook(mmgr_name_fn fn) {
  event_hook = fn;
  rec_av_set_name_callback(0, fn);
  return 0;
}
mmgr_name_fn app_get_event_hook() { return event_hook; }

int32_t app_fmt_mtype_to_rtype(uint32_t mtype) {
  if (mtype & 0x8000) return DMF_VR_VIDEO;
  if (mtype & 0x4000) return DMF_VR_IMAGE;
  if (mtype & 0x2000) return DMF_VR_SOUND;
  if (mtype & 0x1000) return -1;
  printk("Got error at %s[%d]", "app_fmt_mtype_to_rtype", 600);
  return -1;
}

int amp_event_clip_name(char16_t letter, const char16_t* closed, uint32_t n, char16_t* out) {
  const char16_t* slash = wstrrchr(closed, u'\\');
  const char16_t* base = slash ? slash + 1 : closed;
  const char16_t* dot = wstrrchr(base, u'.');
  const size_t stem = dot ? static_cast<size_t>(dot - base) : wstrlen(base);
  const size_t ext = dot ? wstrlen(dot) : 0;
  // "X:\EVENT\" + stem + "_E" + 4 digits + ext + terminator
  if (9 + stem + 6 + ext + 1 > 128) return -1;
  out[0] = letter;
  out[1] = 0;
  wstrcat(out, u":\\EVENT\\");
  wstrncat(out, base, static_cast<int>(stem));
  wstrcat(out, u"_E");
  wstrnumcat(out, static_cast<int>(n % 10000), 4);
  if (dot) wstrcat(out, dot);
  return 0;
}

namespace {

// The next clip name that no clip in the event folder has yet: the counter goes on past every
// number taken (it wraps at 256, and the folder may hold clips of an earlier boot).
int next_clip(const char16_t* source, char16_t* out) {
  for (int tries = 0; tries < 256; ++tries) {
    ++amp_mux_state.event_counter;
    if (amp_event_clip_name(amp_event_fs.card_letter(), source, amp_mux_state.event_counter, out) <
        0)
      return -1;
    if (!amp_event_fs.exists(out)) return 0;
  }
  return -1;
}

char narrow_buf[256];
const char* narrow(const char16_t* s) {
  wstrtostr(s, narrow_buf);
  return narrow_buf;
}

}  // namespace

int app_event_create_dcf_file(uint32_t mtype, char16_t* name, uint32_t kind, uint32_t value,
                              uint32_t extra) {
  (void)extra;
  const int32_t cls = app_fmt_mtype_to_rtype(mtype);
  if (cls < 0) return -1;
  // The name buffer's size in units (the recorder's names hold 64), 128 when not told.
  const uint32_t size = value ? std::min<uint32_t>(value, 128) : 128;
  auto create = [&](char16_t letter) {
    const char16_t root[3] = {letter, u':', 0};
    const int32_t id = amp_rec_entries.dmf(DMF_FIND, A(root), static_cast<uintptr_t>(cls));
    const char16_t* ext = cls == DMF_VR_VIDEO ? main_ext : cls == DMF_VR_IMAGE ? u"JPG" : u"WAV";
    const uintptr_t block[5] = {static_cast<uintptr_t>(cls), A(ext), A(name), size, kind};
    if (id < 0 || amp_rec_entries.dmf(DMF_CREATE_FILE, static_cast<uintptr_t>(id), A(block)) < 0) {
      printk("[apps.c] DMF create file failed. %s:%d", "app_event_create_dcf_file", __LINE__);
      return -1;
    }
    if (mtype & 0x800) wstrncpy(remembered[cls], name, 127);
    return 0;
  };
  const char16_t root_letter = amp_event_fs.card_letter();
  // A file of the root drive, or one beside the class's last such file.
  const char16_t letter =
      (mtype & 0x800) || !remembered[cls][0] ? root_letter : remembered[cls][0];
  switch (mtype) {
    case 0x800B: {
      const char16_t root[3] = {name[0], u':', 0};
      const int32_t id = amp_rec_entries.dmf(DMF_FIND, A(root), DMF_VR_VIDEO);
      const uintptr_t block[3] = {A(name), size, A(name)};
      if (id < 0 ||
          amp_rec_entries.dmf(DMF_GET_TMP_FILE, static_cast<uintptr_t>(id), A(block)) < 0) {
        printk("[apps.c] DMF create file failed. %s:%d", "app_event_create_dcf_file", __LINE__);
        return -1;
      }
      return 0;
    }
    case 0x2809:
    case 0x4806:
      return create(letter);
    case 0x8003:
    case 0x8402:
    case 0x8404:
    case 0x8801: {
      // The clip is the movie's main file: the second stream's file beside it is no clip and
      // gives no clip its name.
      // With the pre-record muxer pair set up its own file is the clip, and the loop's files
      // stay in their folder, one after the other.
      const bool main_file = mtype == 0x8801 || mtype == 0x8402;
      if (main_file && amp_mux_state.premux_type == 0 && amp_mux_state.event_mode == 1 &&
          last_clip[0]) {
        char16_t clip[128] = {};
        if (next_clip(last_clip, clip) < 0) return -1;
        printk("The event clip filename is %s", narrow(clip));
        if (wstrlen(clip) >= size) return -1;  // the clip's name would not fit the buffer
        wstrcpy(name, clip);
        amp_mux_state.event_mode = 0;
        return 0;
      }
      if (create(letter) < 0) return -1;
      if (main_file) wstrncpy(last_clip, name, 127);
      printk("The clip filename is %s", narrow(name));
      return 0;
    }
    default: return -1;
  }
}

namespace {

// A pre-record context's file is an event clip whether or not a key marked it (a parking event
// marks none): named from the movie being recorded, in the event folder; the mark is taken.
int32_t prerecord_clip(mmgr_name_args* a) {
  a->flags = 0x8003;
  a->kind = 2;
  if (!a->out || !last_clip[0]) return -1;
  char16_t clip[128] = {};
  if (next_clip(last_clip, clip) < 0) return -1;
  const uint32_t size = a->size ? std::min<uint32_t>(a->size, 128) : 128;
  if (wstrlen(clip) >= size) return -1;
  const char16_t folder[12] = {clip[0], u':', u'\\', u'E', u'V', u'E', u'N', u'T', 0};
  ff_mkdir(reinterpret_cast<const char*>(folder));
  printk("The event clip filename is %s", narrow(clip));
  wstrcpy(a->out, clip);
  if (amp_mux_state.event_mode == 1) amp_mux_state.event_mode = 0;
  return 0;
}

}  // namespace

int32_t app_event_hook(uint32_t op, uint32_t rec_id, uint32_t ctx_id, fmt_media_context_t* media,
                       mmgr_name_args* a) {
  if (!a) return -1;
  if (op == 1 && a->prerecord) return prerecord_clip(a);
  if (op == 1) {
    if (media && media->head.type == FMT_CTX_MOVIE && media->head.stream_index != 0 &&
        a->option == 0) {
      const bool first = a->segment <= 1;
      a->flags = first ? 0x8003 : 0x8404;
      a->kind = first ? 2 : 3;
    } else {
      rec(0xBA001234, ROLE_MOVIE, static_cast<uintptr_t>(rec_id));
    }
    return app_event_create_dcf_file(a->flags, a->out, a->kind, a->size, a->kind);
  }
  // The companion files (index, thumbnail) and a name given back keep the recorder's own way:
  // a movie without its index file could not be taken up after a power cut.
  if (op == 2 || op == 3) return mmgr_name_cb(op, rec_id, ctx_id, media, a);
  if (op != 0x10) return 0;
  if (!(a->flags & 0x800) && !(a->flags == 0x8402 && a->value == 1)) return 0;
  if (amp_mux_state.event_mode != 2 || !a->out || !a->out[0]) return 0;
  char16_t* const name = a->out;
  printk("[apps.c] close the object %s", narrow(name));
  AMP_stream_cmd(0xB2001008, static_cast<uintptr_t>(id_of(MW_ROW_STREAM_FILE)), 0);
  char16_t clip[128] = {};
  if (next_clip(name, clip) < 0) return -1;
  printk("The event clip filename is %s", narrow(clip));
  char16_t folder[12] = {clip[0], u':', u'\\', u'E', u'V', u'E', u'N', u'T', 0};
  ff_mkdir(reinterpret_cast<const char*>(folder));
  if (amp_event_fs.move(name, clip) < 0) {
    // The recording stays where it was, whole; no placeholder is laid over it.
    printk("[apps.c] move to %s failed!!", narrow(clip));
    return -1;
  }
  if (amp_event_fs.create_empty(name) < 0) printk("[apps.c] create file failed");
  amp_mux_state.event_mode = 0;
  return 0;
}
