// The EXIF editor: changes a photo in place without rewriting it. The orientation is written
// over its tag's value field in the file's TIFF byte order; maker data is written over the
// maker-note field. The positions come from the EXIF demuxer's parse, reached by taking an image
// context for the file.
#include <algorithm>
#include <array>
#include <cstring>

#include "arch/dram.h"
#include "fmt_priv.h"
#include "mw/exif.h"
#include "mw/mw_util.h"
#include "mw/stream.h"
#include "system.h"

namespace {

// State shared by the calls. maker is one static buffer that add_maker_data rebuilds in full
// before writing, since text left by an earlier call would otherwise reach the next photo. A
// request enters through edit_process, which turns the 32-bit words into pointers and runs one of
// two edits; both take an Edit to learn the field's position, open the file, seek and overwrite
// the field without changing its size.
struct Module {
  std::array<char, FMT_EXIF_MAKER_SIZE> maker;
  const STREAM_DESC* stream;
} st;
FW_BSS(st);

// Keeps the low byte of each unit, for log lines only. It stops at the terminator or after size -
// 1 units, so out ends in 0 for any size from 1 up.
void name8(const char16_t* n, char* out, size_t size) {
  size_t i = 0;
  for (; i + 1 < size && n[i]; ++i) out[i] = static_cast<char>(n[i]);
  out[i] = 0;
}

// The stream implementation and an image context for the request's file, given back in reverse.
struct Edit {
  const fmt_exif_edit_req_t* req;
  const STREAM_DESC* sd = nullptr;
  fmt_media_context_t* ctx = nullptr;
  // A failed descriptor request leaves sd null and thereby ctx null, so open() is the one check
  // that callers need.
  explicit Edit(const fmt_exif_edit_req_t* r) : req(r) {
    if (AMP_stream_cmd(MW_STREAM_GET_DESC, static_cast<uintptr_t>(r->stream_id),
                       reinterpret_cast<uintptr_t>(&sd)) < 0)
      sd = nullptr;
    st.stream = sd;
    if (sd) ctx = fmt_create_image_context(r->name, sd, 0);
  }
  // The context was created with sd, so it goes first. The stream is not closed here: every return
  // after a successful open() has to call close() itself.
  ~Edit() {
    if (ctx) fmt_delete_image_context(ctx);
    if (sd) AMP_stream_cmd(MW_STREAM_PUT_DESC, reinterpret_cast<uintptr_t>(&sd), 0);
    st.stream = nullptr;
  }
  Edit(const Edit&) = delete;
  Edit& operator=(const Edit&) = delete;
  bool open() {
    return ctx && ctx->image.stream1 && ctx->image.stream1_ctx &&
           ctx->image.stream1->open(ctx->image.stream1_ctx, req->name, u"r+") == 0;
  }
  void close() { ctx->image.stream1->close(ctx->image.stream1_ctx); }
};

int32_t add_maker_data(fmt_exif_edit_req_t* req, const char* text) {
  std::fill(st.maker.begin(), st.maker.end(), ' ');
  st.maker.back() = 0;
  size_t len = text ? std::strlen(text) : 0;
  if (len > FMT_EXIF_MAKER_SIZE) {
    printk("edtmgr_exif_add_maker_data(): Maker data string too long, cropping to %d",
           FMT_EXIF_MAKER_SIZE);
    len = FMT_EXIF_MAKER_SIZE;
  }
  if (len) std::memcpy(st.maker.data(), text, len);
  req->result = 0;
  Edit e(req);
  if (!e.open()) {
    char nm[FMT_NAME_UNITS];
    name8(req->name, nm, sizeof nm);
    printk("fmt_exif_update_mknote(): File %s open fail", nm);
    return -1;
  }
  const fmt_exif_data_t* x = fmt_exif_data(e.ctx);
  // Never past the maker-note field, never more than the buffer holds.
  const uint32_t n = std::min<uint32_t>(x->maker_note_count, FMT_EXIF_MAKER_SIZE);
  int32_t rc = 0;
  // A photo whose maker-note field has count 0 or no position is left as it is, and the call still
  // returns 0.
  if (n && x->maker_note_pos) {
    const STREAM_DESC* s = e.ctx->image.stream1;
    STREAM_CONTEXT* c = e.ctx->image.stream1_ctx;
    if (s->seek(c, x->maker_note_pos, 0) < 0 ||
        s->write(c, static_cast<int32_t>(n), st.maker.data()) != static_cast<int32_t>(n))
      rc = -1;
  }
  e.close();
  return rc;
}

int32_t set_orientation(fmt_exif_edit_req_t* req, uint32_t value) {
  req->result = 0;
  Edit e(req);
  char nm[FMT_NAME_UNITS];
  name8(req->name, nm, sizeof nm);
  if (!e.open()) {
    printk("edtmgr_exif_set_orientation(): File %s open fail", nm);
    return -1;
  }
  const fmt_exif_data_t* x = fmt_exif_data(e.ctx);
  const STREAM_DESC* s = e.ctx->image.stream1;
  STREAM_CONTEXT* c = e.ctx->image.stream1_ctx;
  const uint64_t pos = x->orientation_pos;
  // Position 0 counts as no orientation field. pos is tested alone first because pos + 2 could
  // wrap for a huge value; in a file of 1000 bytes the last position accepted is 998.
  if (pos == 0 || pos > e.ctx->head.file_size || pos + 2 > e.ctx->head.file_size) {
    printk("edtmgr_exif_set_orientation(): the orientation_offset is incorrect.");
    e.close();
    return -1;
  }
  if (s->seek(c, static_cast<int64_t>(pos), 0) < 0) {
    printk("edtmgr_exif_set_orientation(): File %s seek fail", nm);
    e.close();
    return -1;
  }
  // Orientation is a two-byte SHORT. For value 6, a nonzero byte_order gives 06 00 (low byte
  // first) and zero gives 00 06.
  const uint8_t b[2] = {static_cast<uint8_t>(e.ctx->head.byte_order ? value : value >> 8),
                        static_cast<uint8_t>(e.ctx->head.byte_order ? value >> 8 : value)};
  const int32_t w = s->write(c, 2, b);
  e.close();
  if (w != 2) return -1;
  e.ctx->image.orientation = static_cast<uint8_t>(value);
  return 0;
}

int32_t zero() { return 0; }
int32_t zero3(uintptr_t, uintptr_t, uintptr_t) { return 0; }
int32_t zero_h(fmt_handle_t*) { return 0; }

int32_t edit_func(uintptr_t, uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case FMT_FN_PROBE: {
      const char16_t* e = fmt_get_file_ext(reinterpret_cast<const char16_t*>(arg));
      return e && (mw_wstr_casecmp(e, u"THM") == 0 || mw_wstr_casecmp(e, u"JPG") == 0 ||
                   mw_wstr_casecmp(e, u"JPEG") == 0)
                 ? 2
                 : -1;
    }
    case FMT_FN_KIND: return FMT_KIND_EDITOR;
    default: printk("fmt_exifedit_func() no such command 0x%x", cmd); return -1;
  }
}

// b has two meanings: for FMT_EXIF_ADD_MAKER it is the DRAM address of the text, for
// FMT_EXIF_SET_ORIENTATION the value itself.
int32_t edit_process(fmt_handle_t*, uint32_t mode, uint32_t a, uint32_t b) {
  // The request and the string travel as DRAM addresses in the 32-bit words.
  auto* req = dram_at<fmt_exif_edit_req_t>(a);
  switch (mode) {
    case FMT_EXIF_ADD_MAKER: return req ? add_maker_data(req, dram_at<const char>(b)) : -1;
    case FMT_EXIF_SET_ORIENTATION: return req ? set_orientation(req, b) : -1;
    default: printk("fmt_exifedit_process: unknown function"); return 0;
  }
}

}  // namespace

const fmt_ops_t fmt_exifedit = {zero,      zero, zero,   zero3,  zero3,
                                edit_func, zero, zero_h, zero_h, edit_process};
