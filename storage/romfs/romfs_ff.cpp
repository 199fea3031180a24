// Drive Z: through the ff calls: paths with "." and ".." against the current directory, a
// current directory in the ROM tree, wildcard searches turned into POSIX regular expressions,
// per-file positions; every change of the medium is refused by the ff layer.
#include <regex.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ff.h"
#include "ffuc.h"
#include "romfs.h"
#include "wstr.h"

namespace {

// rom_open fills this in memory the caller supplies, and the other file calls get it back as a
// void pointer. The position counts bytes and may lie beyond the end of the file after a seek.
struct ROM_FILE_STATE {
  int32_t index;
  uint64_t pos;
};

constexpr size_t PATH_LIMIT = 256;
constexpr int MODE_ALL = 1, MODE_REGEX = 2, MODE_EXACT = 3;

// One search expression serves the whole module, the one of the latest wildcard search.
// rom_findfirst stores its text and sets pending; matches compiles it when the first name is
// tested.
struct RomFfState {
  ROMFS_NODE* cwd;
  ROMFS_NODE* search_dir;
  char pattern[256];
  bool pending;
  // True only while re holds a successful regcomp result, so regfree is called exactly for those.
  bool compiled;
  regex_t re;
} g;

ROM_FILE_STATE* st_of(void* p) { return static_cast<ROM_FILE_STATE*>(p); }

// The first character is tested before the second, so an empty path is not read past its
// terminator.
bool has_drive(const char* p) { return p[0] && p[1] == ':'; }

// The current drive's directory text in 8-bit form.
void cwd8(char* out) {
  // In wide mode the directory text consists of char16_t units although the ff call takes a char
  // pointer, so it is read into a wide buffer and converted.
  if (ffuc_wide()) {
    char16_t w[FF_PATH_MAX] = {};
    ff_cwd_read(reinterpret_cast<char*>(w));
    wstrtostr(w, out);
  } else {
    ff_cwd_read(out);
  }
}

// The name given to the reader for a path; false when it is refused.
bool normalise(const char* path, char* out) {
  if (std::strlen(path) >= PATH_LIMIT) return false;
  char work[FF_PATH_MAX * 2] = {};
  const char* rest = path;
  // With a drive the name counts from the root and the current directory is not consulted.
  // "Z:\a\b" leaves "a\b", and "Z:" alone leaves an empty rest, which is the root.
  if (has_drive(path)) {
    rest = path[2] ? path + 3 : path + 2;
  } else {
    char cwd[FF_PATH_MAX * 2] = {};
    cwd8(cwd);
    // The first three characters are the drive, colon and separator; a text no longer than that is
    // the root and leaves work empty.
    if (std::strlen(cwd) > 3) std::snprintf(work, sizeof work, "%s", cwd + 3);
  }
  // Cuts the last component with its separator: "a\b" becomes "a", and "a" becomes empty. On an
  // empty text it does nothing, so ".." at the root stays at the root.
  auto drop_last = [&] {
    size_t n = std::strlen(work);
    if (n && work[n - 1] == '\\') work[--n] = 0;
    while (n && work[n - 1] != '\\') work[--n] = 0;
    if (n && work[n - 1] == '\\') work[--n] = 0;
  };
  // A trailing separator of the directory text.
  {
    // rom_chdir closes the directory text with a separator. It goes here because the loop below
    // puts one in front of each added component and would double it.
    const size_t n = std::strlen(work);
    if (n && work[n - 1] == '\\') work[n - 1] = 0;
  }
  const char* p = rest;
  // With the current directory "z:\docs\" and the path "..\img\.\a.bmp", work goes from "docs" to
  // empty, "img" and "img\a.bmp", and the name handed out is "img/a.bmp".
  while (*p) {
    const char* q = p;
    while (*q && *q != '\\' && *q != '/') ++q;
    // Doubled or trailing separators give a length of 0, which no branch below handles, so they
    // add nothing to the name.
    const size_t len = static_cast<size_t>(q - p);
    if (len == 1 && p[0] == '.') {
    } else if (len == 2 && p[0] == '.' && p[1] == '.') {
      drop_last();
    } else if (len) {
      const size_t n = std::strlen(work);
      // The 2 covers the separator in front and the terminator behind.
      if (n + len + 2 >= sizeof work) return false;
      if (n) work[n] = '\\';
      std::memcpy(work + (n ? n + 1 : 0), p, len);
      work[(n ? n + 1 : 0) + len] = 0;
    }
    p = *q ? q + 1 : q;
  }
  for (char* c = work; *c; ++c)
    if (*c == '\\') *c = '/';
  // The caller's buffer must hold FF_PATH_MAX * 2 bytes, the size of work; rom_open and rom_stat
  // both provide that.
  std::strcpy(out, work);
  return true;
}

// The mode text is ignored. The state is written only on success; a name the reader does not find
// records the reader's code as the error, while a refused path returns -1 without recording one.
int rom_open(const char* path, const char*, void* state) {
  char name[FF_PATH_MAX * 2];
  if (!normalise(path, name)) return -1;
  const int i = romfs_find(name);
  if (i < 0) {
    ff_set_error(FF_SRC_ROMFS, i);
    return i;
  }
  *st_of(state) = ROM_FILE_STATE{i, 0};
  return i;
}

int rom_close(void* state) {
  std::memset(state, 0, sizeof(ROM_FILE_STATE));
  return 0;
}

// Returns whole elements, but the position advances by the bytes actually read. For a 10-byte file
// at position 0, size 4 and count 3 ask for 12 bytes, get cut to 10, move the position to 10 and
// return 2.
uint32_t rom_read(void* buf, uint32_t size, uint32_t count, void* state) {
  ROM_FILE_STATE* s = st_of(state);
  // An element size of 0 would divide by zero in the return value.
  if (!size) return 0;
  const int fsize = romfs_get_size_by_index(s->index);
  // Ending here at or beyond the end also keeps the subtraction of the position from the file size
  // below from wrapping around.
  if (fsize < 0 || s->pos >= static_cast<uint64_t>(fsize)) return 0;
  // Multiplied in 64 bits, since size times count may exceed 32 bits; after the cut to the rest of
  // the file it fits the reader's 32-bit length.
  uint64_t want = uint64_t{size} * count;
  want = std::min<uint64_t>(want, static_cast<uint64_t>(fsize) - s->pos);
  const int got = romfs_read_by_index(s->index, buf, static_cast<uint32_t>(want), static_cast<uint32_t>(s->pos));
  if (got <= 0) return 0;
  s->pos += static_cast<uint64_t>(got);
  return static_cast<uint32_t>(got) / size;
}

// Origins 0, 1 and 2 are the start, the current position and the end. A target beyond the end is
// accepted; rom_read then returns 0 and rom_eof 1. A refused seek leaves the position alone.
int rom_seek(void* state, int32_t offset, int origin) {
  ROM_FILE_STATE* s = st_of(state);
  int64_t base;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = static_cast<int64_t>(s->pos); break;
    case 2: base = romfs_get_size_by_index(s->index); break;
    default:
      ff_set_error(FF_SRC_FF, -3);
      return -1;
  }
  // Widened before the negation, because the smallest int32_t has no positive counterpart. From
  // position 10, an offset of -10 gives 0 and -11 is refused.
  if (offset < 0 && -static_cast<int64_t>(offset) > base) {
    ff_set_error(FF_SRC_FF, -6);
    return -1;
  }
  s->pos = static_cast<uint64_t>(base + offset);
  return 0;
}

int64_t rom_tell(void* state) {
  if (!state) {
    ff_set_error(FF_SRC_ROMFS, -1);
    return -1;
  }
  return static_cast<int64_t>(st_of(state)->pos);
}

// Compares position and size instead of remembering a short read, so an empty file is at its end
// right after opening. A size that cannot be had counts as the end too, which stops loops that
// read until then.
int rom_eof(void* state) {
  if (!state) {
    ff_set_error(FF_SRC_ROMFS, -1);
    return -1;
  }
  const ROM_FILE_STATE* s = st_of(state);
  const int size = romfs_get_size_by_index(s->index);
  return size < 0 || s->pos >= static_cast<uint64_t>(size) ? 1 : 0;
}

// Fills only type and size and zeroes the rest; on failure the caller's structure is untouched.
int rom_stat(const char* path, FF_STAT* st) {
  char name[FF_PATH_MAX * 2];
  if (!normalise(path, name)) return -1;
  const int size = romfs_get_size(name);
  if (size < 0) return -1;
  std::memset(st, 0, sizeof *st);
  st->type = FF_FS_ROMFS;
  st->size = static_cast<uint64_t>(size);
  return 0;
}

// Walks the components of `dir` from `node`; null when one does not exist.
ROMFS_NODE* walk(ROMFS_NODE* node, const char* dir) {
  const char* p = dir;
  while (node && *p) {
    const char* q = p;
    while (*q && *q != '\\' && *q != '/') ++q;
    const size_t len = static_cast<size_t>(q - p);
    if (len == 2 && p[0] == '.' && p[1] == '.') {
      // Where the parent is null the walk ends with null, unlike normalise, which stays at the
      // root.
      node = node->parent;
    } else if (len && !(len == 1 && p[0] == '.')) {
      // Only kind 0 nodes are descended into, so a file in the middle of a path gives null. The
      // component is not terminated in the path, hence the length test before memcmp; it also
      // keeps "ab" from matching "abc". Case matters.
      ROMFS_NODE* c = node->kind == 0 ? node->child : nullptr;
      while (c && !(std::strlen(c->name) == len && std::memcmp(c->name, p, len) == 0)) c = c->next;
      node = c;
    }
    p = *q ? q + 1 : q;
  }
  return node;
}

void fill(FF_DTA* d, ROMFS_NODE* n) {
  d->type = FF_FS_ROMFS;
  d->wtime = 0;
  d->wdate = 0x21;
  d->size = n->kind == 1 && n->index >= 0 ? static_cast<uint64_t>(romfs_get_size_by_index(n->index)) : 0;
  d->attr = n->kind == 1 ? 0x01 : n->kind == 0 ? 0x11 : 0;
  if (ffuc_wide()) {
    auto* w = reinterpret_cast<char16_t*>(d->name);
    auto* lw = reinterpret_cast<char16_t*>(d->long_name);
    size_t i = 0;
    // The cast to uint8_t keeps bytes above 0x7F from being sign-extended into other 16-bit
    // values.
    for (; n->name[i] && i < 255; ++i) w[i] = lw[i] = static_cast<uint8_t>(n->name[i]);
    w[i] = lw[i] = 0;
  } else {
    std::snprintf(d->name, sizeof d->name, "%s", n->name);
    std::snprintf(d->long_name, sizeof d->long_name, "%s", n->name);
  }
}

// Whether a name matches in the search's mode; `last` keeps regexec's answer.
bool matches(FF_DTA* d, ROMFS_NODE* n, const char* exact, int* last) {
  if (d->rom_mode == MODE_ALL) return true;
  if (d->rom_mode == MODE_EXACT) return std::strcmp(n->name, exact) == 0;
  // Compiles once per search, on its first name; rom_findnext then reuses the result.
  if (g.pending) {
    // The old expression must be released before regcomp writes over re, or its memory would be
    // lost.
    if (g.compiled) regfree(&g.re);
    g.compiled = false;
    g.pending = false;
    const int rc = regcomp(&g.re, g.pattern, REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
      ff_set_error(FF_SRC_FF, -6);
      // The message overwrites the pattern text, which is no longer needed now that pending is
      // clear.
      regerror(rc, &g.re, g.pattern, sizeof g.pattern);
    } else {
      g.compiled = true;
    }
  }
  // A pattern that did not compile matches nothing; regexec never sees it.
  if (!g.compiled) {
    *last = REG_NOMATCH;
    return false;
  }
  *last = regexec(&g.re, n->name, 0, nullptr, 0);
  return *last == 0;
}

// The name of the latest exact search, kept here so that rom_findnext compares against the same
// text.
char g_exact[256];

// Tests the siblings from the given node on. A hit fills the result and stores the sibling after
// it, where rom_findnext resumes.
int search(FF_DTA* d, ROMFS_NODE* from) {
  int last = REG_NOMATCH;
  for (ROMFS_NODE* n = from; n; n = n->next) {
    if (matches(d, n, g_exact, &last)) {
      fill(d, n);
      d->rom_next = n->next;
      return 0;
    }
  }
  // With null stored, a further rom_findnext fails at once. A regular-expression search returns
  // regexec's non-zero answer and sets no error here; the other modes set one and return -1.
  d->rom_next = nullptr;
  if (d->rom_mode == MODE_REGEX) return last ? last : -1;
  ff_set_error(FF_SRC_ROMFS, -1);
  return -1;
}

// Splits the path at its last separator into a directory to walk and a name pattern. The attribute
// argument is ignored.
int rom_findfirst(const char* path, uint8_t, FF_DTA* d) {
  if (std::strlen(path) >= 512) return -1;
  const char* sep = nullptr;
  for (const char* p = path; *p; ++p)
    if (*p == '\\' || *p == '/') sep = p;
  char dir[256] = {}, pat[256] = {};
  const char* name = sep ? sep + 1 : path;
  if (std::strlen(name) > 255) return -1;
  std::strcpy(pat, name);
  ROMFS_NODE* node;
  if (has_drive(path)) {
    if (sep) {
      // "Z:\img\*.bmp" gives the directory "\img" and the pattern "*.bmp"; walk skips the empty
      // component before the first separator.
      const size_t n = static_cast<size_t>(sep - (path + 2));
      if (n > 255) return -1;
      std::memcpy(dir, path + 2, n);
    }
    node = romfs_root;
  } else {
    if (sep) {
      const size_t n = static_cast<size_t>(sep - path) + 1;
      if (n > 255) return -1;
      std::memcpy(dir, path, n);
    }
    node = g.cwd;
  }
  if (!node) return -1;
  node = walk(node, dir);
  if (!node) return -1;
  g.search_dir = node;
  // An empty directory fails here before any mode or pattern is set.
  if (node->kind != 0 || !node->child) return -1;
  const bool wild = std::strpbrk(pat, "*?") != nullptr;
  if (!wild) {
    d->rom_mode = MODE_EXACT;
    std::snprintf(g_exact, sizeof g_exact, "%s", pat);
  } else if (std::strcmp(pat, "*.*") == 0 || std::strcmp(pat, "*") == 0) {
    // "*.*" has to match names without a dot as well, which its literal translation would not do.
    d->rom_mode = MODE_ALL;
  } else {
    // Wildcards become a regular expression; every other character matches itself.
    char re[256] = "^";
    // n is the length so far, starting behind '^'. The pattern "a?.b*" becomes "^a.\.b.*$"; the
    // two anchors make the whole name match, not just a part of it.
    size_t n = 1;
    bool fits = true;
    for (const char* c = pat; *c && fits; ++c) {
      const char* add;
      char one[3] = {};
      switch (*c) {
        case '*': add = ".*"; break;
        case '?': add = "."; break;
        case '/': add = "\\\\"; break;
        case '.': case '(': case ')': case '[': case ']': case '+': case '^': case '$': case '|':
        case '{': case '}': case '\\':
          one[0] = '\\';
          one[1] = *c;
          add = one;
          break;
        default:
          one[0] = *c;
          add = one;
          break;
      }
      const size_t len = std::strlen(add);
      // Keeps room for the closing '$' and the terminator.
      if (n + len + 2 > 255) fits = false;
      else {
        std::memcpy(re + n, add, len);
        n += len;
      }
    }
    if (!fits) return -1;
    re[n++] = '$';
    re[n] = 0;
    d->rom_mode = MODE_REGEX;
    std::strcpy(g.pattern, re);
    g.pending = true;
  }
  return search(d, node->child);
}

int rom_findnext(FF_DTA* d) { return search(d, static_cast<ROMFS_NODE*>(d->rom_next)); }

int rom_chdir(const char* path) {
  if (std::strlen(path) >= PATH_LIMIT) return -1;
  const char* comps = path;
  if (has_drive(path)) {
    if (!romfs_root) return -1;
    // The drive and its root become current before the components are walked, so the root stays
    // current when a later component is missing.
    g.cwd = romfs_root;
    const int letter = static_cast<uint8_t>(path[0]);
    // Setting bit 0x20 folds the case: 'Z' and 'z' both give 25.
    const int index = (letter | 0x20) - 'a';
    ff_cwd_make_current(index);
    char root[8];
    std::snprintf(root, sizeof root, "%c:\\", path[0]);
    if (ffuc_wide()) {
      char16_t w[8];
      strtowstr(root, w);
      ff_cwd_write(reinterpret_cast<const char*>(w));
    } else {
      ff_cwd_write(root);
    }
    comps = path + 2;
  } else if (!g.cwd) {
    return -1;
  }
  ROMFS_NODE* n = walk(g.cwd, comps);
  if (!n || n->kind != 0) return -1;
  g.cwd = n;
  // The text: the drive's root and the directories down to the node, each closed by '\'.
  ROMFS_NODE* chain[64];
  int depth = 0;
  // Collected from the node upwards, so the text is built from the end of the array. For a\b the
  // chain is b, a and the text "z:\a\b\".
  for (ROMFS_NODE* x = n; x != romfs_root && depth < 64; x = x->parent) chain[depth++] = x;
  char text[FF_PATH_MAX] = {};
  std::snprintf(text, sizeof text, "%c:\\", 'a' + ff_get_cur_drive());
  for (int i = depth - 1; i >= 0; --i) {
    // The 2 is the closing separator and the terminator; a text that would not fit is refused, not
    // cut.
    if (std::strlen(text) + std::strlen(chain[i]->name) + 2 > sizeof text) {
      ff_set_error(FF_SRC_FF, -4);
      return -1;
    }
    std::strcat(text, chain[i]->name);
    std::strcat(text, "\\");
  }
  int rc;
  if (ffuc_wide()) {
    char16_t w[FF_PATH_MAX];
    strtowstr(text, w);
    rc = ff_cwd_write(reinterpret_cast<const char*>(w));
  } else {
    rc = ff_cwd_write(text);
  }
  if (rc < 0) {
    ff_set_error(FF_SRC_FF, -4);
    return -1;
  }
  return 0;
}

// Reports success even when the reader has no volume information; the label is then all zeros.
int rom_getvol(char letter, FF_VOLINFO* info) {
  ROMFS_VOLINFO v{};
  const int rc = romfs_get_volinfo((letter | 0x20) - 'a', &v);
  std::memset(info->label, 0, sizeof info->label);
  if (rc == 0) std::memcpy(info->label, v.label, sizeof v.label);
  info->type = FF_FS_ROMFS;
  info->attr = 0;
  info->date = 0;
  info->time = 0;
  return 0;
}

// Unlike rom_getvol this passes the reader's code on, with zeros for the sizes on failure. No
// cluster is ever reported empty.
int rom_getdev(char letter, FF_DEVINFO* info) {
  ROMFS_VOLINFO v{};
  const int rc = romfs_get_volinfo((letter | 0x20) - 'a', &v);
  info->total_clusters = rc == 0 ? v.blocks : 0;
  info->empty_clusters = 0;
  info->bytes_per_sector = rc == 0 ? v.block_size : 0;
  info->sectors_per_cluster = rc == 0 ? v.one : 0;
  return rc;
}

}  // namespace

const char* romfs_ff_strerror(int) { return "unknown romfs error"; }

void romfs_ff_link() {
  // The tree of an earlier start is gone with it.
  if (g.compiled) regfree(&g.re);
  // This also clears the current directory, so rom_findfirst and rom_chdir fail for paths without
  // a drive until a rom_chdir with a drive sets it again.
  g = RomFfState{};
  ff_rom_ops = FF_ROM_OPS{rom_open, rom_close, rom_read, rom_seek, rom_tell, rom_eof,
                          rom_stat, rom_findfirst, rom_findnext, rom_chdir, rom_getvol,
                          rom_getdev};
}
