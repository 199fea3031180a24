// The maker-note service the pipes answer for the application: where in a photo its EXIF maker
// note or device-setting description lies, and where in a movie its run-time user box lies, as a
// file position and a length.
#include "mw/exif.h"
#include "mw/format.h"
#include "mw/isodemux.h"
#include "mw/player.h"
#include "printk.h"

namespace {

constexpr uint32_t TAG_MAKER_NOTE = 0x927C, TAG_DEVICE_SETTING = 0xA40B;

// Both result pointers are optional, and each is filled only if given.
void answer(const plyr_makernote_req_t& r, uint32_t len, uint32_t addr) {
  if (r.len) *r.len = len;
  if (r.addr) *r.addr = addr;
}

// A position of 0 stands for a tag the photo does not have: the stored length and position are
// still answered, but the result stays -1. The context is deleted on each path that got one, also
// when its information could not be read.
int32_t photo_note(const char16_t* name, const plyr_makernote_req_t& r, int32_t stream_id) {
  fmt_media_context_t* c = fmt_create_image_context_by_id(name, stream_id);
  int32_t rc = -1;
  if (!c || !c->head.info_present) {
    answer(r, 0, 0);
    printk("Media is not valid");
  } else {
    const fmt_exif_data_t* x = fmt_exif_data(c);
    if (r.tag == TAG_MAKER_NOTE) {
      answer(r, x->maker_note_count, x->maker_note_pos);
      if (x->maker_note_pos) rc = 0;
      else printk("Cannot find makernote %d", static_cast<int>(r.tag));
    } else if (r.tag == TAG_DEVICE_SETTING) {
      answer(r, x->device_setting_count, x->device_setting_pos);
      if (x->device_setting_pos) rc = 0;
      else printk("Cannot find dvcsetdesc %d", static_cast<int>(r.tag));
    } else {
      answer(r, 0, 0);
      printk("Unknown exif tag %d", static_cast<int>(r.tag));
    }
  }
  if (c) fmt_delete_image_context_by_id(c);
  return rc;
}

// Finds the demuxer for the file, tells it through ops->set which box to look for, has the
// information read again and takes the box's place from the comment fields. The demuxer table
// found here must go back with FMT_PUT_OPS and the context with fmt_delete_movie_context.
int32_t movie_note(const char16_t* name, int32_t count, const int32_t* ids,
                   const plyr_makernote_req_t& r, int32_t stream_id) {
  fmt_media_context_t* c = nullptr;
  if (AMP_format_cmd(FMT_CACHE_MOVIE, reinterpret_cast<uintptr_t>(&c),
                     reinterpret_cast<uintptr_t>(name)) < 0 ||
      !c) {
    answer(r, 0, 0);
    printk("Media is not valid");
    return -1;
  }
  const fmt_ops_t* ops = nullptr;
  if (!plyr_find_fmt_by_index(name, count, ids, &ops) || !ops) {
    printk("Cannot get registered format...");
    fmt_delete_movie_context(c);
    return -1;
  }
  const int32_t set = ops->set ? ops->set(0, FMT_ISODEMUX_USER_BOX, r.tag) : -1;
  if (set < 0) {
    printk("Cannot fmt->set. rval %d", static_cast<int>(set));
    AMP_format_cmd(FMT_PUT_OPS, reinterpret_cast<uintptr_t>(&ops), 0);
    fmt_delete_movie_context(c);
    return set;
  }
  // The information is read again so that the box asked for is the one located.
  c->head.info_present = 0;
  // The context may come from the cache with a position already in it; once cleared, a nonzero one
  // afterwards can only come from this read.
  c->movie.comment_pos = c->movie.comment_len = 0;
  const fmt_info_by_id_rec_t rec{c, ops, stream_id, stream_id};
  AMP_format_cmd(FMT_INFO_BY_ID_REC, reinterpret_cast<uintptr_t>(&rec), 0);
  AMP_format_cmd(FMT_PUT_OPS, reinterpret_cast<uintptr_t>(&ops), 0);
  int32_t rc = -1;
  // The read's own result is not looked at: info_present, cleared above, shows whether it filled
  // the context.
  if (c->head.info_present) {
    answer(r, c->movie.comment_len, c->movie.comment_pos);
    if (c->movie.comment_pos) rc = 0;
    else printk("Cannot found makernote 0x%x", static_cast<unsigned>(r.tag));
  } else {
    answer(r, 0, 0);
    printk("Media is not valid");
  }
  fmt_delete_movie_context(c);
  return rc;
}

}  // namespace

// The media type follows from the name's extension alone. count and ids name the demuxers to try
// and matter only for a movie.
int32_t plyr_get_media_makernote(const char16_t* name, int32_t count, const int32_t* ids,
                                 const plyr_makernote_req_t* req, int32_t stream_id) {
  if (!name || !req) return -1;
  const int32_t type = plyr_get_media_type(name);
  switch (type) {
    case PLYR_MEDIA_PHOTO: return photo_note(name, *req, stream_id);
    case PLYR_MEDIA_MOVIE: return movie_note(name, count, ids, *req, stream_id);
    default: printk("Cannot get media makernote for type %d", static_cast<int>(type)); return -1;
  }
}
