// The file API's entries of the storage layer's link table.
#include "ff.h"
#include "stg_links.h"

namespace {

// Adapters for the storage layer's entries.
void link_init() { ff_init(); }
void link_init_tables() { ff_init_tables(); }
void link_invalidate(int index) { ff_invalidate_drive_files(index); }
// The FF_FILE pointer goes out as a plain void*, so users of the link table need not know the
// type. The close, read and write adapters cast it straight back, so they must be handed a pointer
// that came from here.
void* link_fopen(const char* path, const char* mode) { return ff_fopen(path, mode); }
int link_fclose(void* f) { return ff_fclose(static_cast<FF_FILE*>(f)); }
uint32_t link_fread(void* buf, uint32_t size, uint32_t count, void* f) {
  return ff_fread(buf, size, count, static_cast<FF_FILE*>(f));
}
uint32_t link_fwrite(const void* buf, uint32_t size, uint32_t count, void* f) {
  return ff_fwrite(buf, size, count, static_cast<FF_FILE*>(f));
}
// A negative result returns before *size is touched. size may be null when the caller wants just
// the result code.
int link_fstat(const char* path, uint64_t* size) {
  FF_STAT st{};
  const int rc = ff_fstat(path, &st);
  if (rc < 0) return rc;
  if (size) *size = st.size;
  return rc;
}

}  // namespace

// stk_nand and stk_sd test the entries they use for null, so until this has run they skip
// formatting and file invalidation.
void ff_storage_link() {
  STG_FS_LINK& l = stg_links.fs;
  l.ff_init = link_init;
  l.ff_init_tables = link_init_tables;
  l.ff_format = ff_format;
  l.ff_get_fstype = [](char letter) { return ff_get_fstype(letter); };
  l.ff_invalidate_drive_files = link_invalidate;
  l.ff_fopen = link_fopen;
  l.ff_fclose = link_fclose;
  l.ff_fread = link_fread;
  l.ff_fwrite = link_fwrite;
  l.ff_fstat = link_fstat;
}
