// The editor wrappers and the file-operation wrappers of the applications.
#include "vireo/app_edit.h"

#include "ff.h"
#include "ffuc.h"
#include "mw/avidemux.h"
#include "mw/editor.h"
#include "mw/format.h"
#include "mw/isodemux.h"
#include "mw/mw.h"
#include "printk.h"
#include "vireo/amp_rec.h"
#include "wstr.h"

namespace {

// The instance rows of the six container types: the ISO editor's, the two further edit
// formats' (the chapters' one with a mark record), the EXIF editor's and the AVI editor's.
constexpr int ROWS[APP_EDIT_TYPES] = {MW_ROW_EDITOR_ISO, MW_ROW_EDITOR_2,    MW_ROW_EDITOR_3,
                                      MW_ROW_EDITOR_3,   MW_ROW_EDITOR_EXIF, MW_ROW_EDITOR_AVI};

// Types 0, 1, 2, 3 and 5 edit movies; 4 only takes a list (the picture orientation).
bool edits_movies(uint32_t type) { return type < APP_EDIT_TYPES && type != 4; }

int32_t send(uint32_t type, uint32_t cmd, uintptr_t arg) {
  return amp_rec_entries.editor(cmd, static_cast<uintptr_t>(app_edit_instance(type)), arg);
}

int refused() {
  printk("ERROR: do not support this editting !!!");
  return -1;
}

// A movie command whose result the caller does not wait for.
int started(uint32_t type, uint32_t cmd, uintptr_t arg) {
  if (!edits_movies(type)) return refused();
  return send(type, cmd, arg) < 0 ? -1 : 0;
}

}  // namespace

int32_t app_edit_instance(uint32_t type) {
  return type < APP_EDIT_TYPES ? mw_impl_ids[ROWS[type]] : -1;
}

int app_edit_list_add(uint32_t type, const char16_t* path) {
  if (type >= APP_EDIT_TYPES) return refused();
  const int32_t stream = mw_impl_ids[MW_ROW_STREAM_FILE];
  const edt_add_t add{path, stream, stream};
  return send(type, EDT_ADD_LIST, reinterpret_cast<uintptr_t>(&add));
}

int app_edit_list_clean(uint32_t type) {
  if (type >= APP_EDIT_TYPES) return refused();
  return send(type, EDT_CLEAN_LIST, 0);
}

int app_edit_merge(uint32_t type) { return started(type, EDT_MERGE, 0); }
int app_edit_cmd(uint32_t type) { return started(type, EDT_CROP, 0); }
int app_edit_cmd29(uint32_t type) { return started(type, EDT_PARTIAL_DELETE, 0); }
int app_edit_set_param7(uint32_t type, uint32_t ms) { return started(type, EDT_SET_MARK_A, ms); }
int app_edit_set_param8(uint32_t type, uint32_t ms) { return started(type, EDT_SET_MARK_B, ms); }
int app_edit_cmd15(uint32_t type) {
  if (!edits_movies(type)) return refused();
  return send(type, EDT_CHECK_MERGE, 0);
}

namespace {

FF_DTA dta;  // one search for the whole application

void found_name(char16_t* out) {
  const auto* lng = reinterpret_cast<const char16_t*>(dta.long_name);
  const size_t n = wstrlen(lng);
  wstrncpy(out, n >= 1 && n <= 62 ? lng : reinterpret_cast<const char16_t*>(dta.name), 63);
  out[63] = 0;
}

}  // namespace

int app_find_first(const char16_t* pattern, uint8_t attr, char16_t* name) {
  const ffuc_scope wide(FFUC_ALWAYS);
  const int rc = ff_findfirst(reinterpret_cast<const char*>(pattern), attr, &dta);
  if (rc == 0 && name) found_name(name);
  return rc;
}

int app_find_next(char16_t* name) {
  const ffuc_scope wide(FFUC_ALWAYS);
  const int rc = ff_findnext(&dta);
  if (rc == 0 && name) found_name(name);
  return rc;
}

int32_t AMP_get_media_info(const char16_t* name, uint32_t* info) {
  // The name is UTF-16 whatever the calling task names its own files in.
  const ffuc_scope wide(FFUC_ALWAYS);
  const char16_t* dot = name ? wstrrchr(name, u'.') : nullptr;
  const fmt_ops_t* demuxer =
      dot && wstrcasecmp(dot + 1, u"AVI") == 0 ? &fmt_avidemux : &fmt_isodemux;
  info[0] = 1;  // a movie
  const fmt_media_info_req_t req{demuxer, name, info, mw_impl_ids[MW_ROW_STREAM_FILE]};
  return amp_rec_entries.format(FMT_MEDIA_INFO2, reinterpret_cast<uintptr_t>(&req), 0);
}
