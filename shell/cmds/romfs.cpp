// romfs: lists, loads and saves the files of the ROM file system, and keeps two statistics files
// beside the saved copies: how often the ROM file system came up, and how often a saved file
// matched a reference file.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "arch/dram.h"
#include "cmds.h"
#include "ff.h"
#include "md5.h"
#include "printk.h"
#include "romfs.h"
#include "stgcmd.h"
#include "sysmem.h"
#include "system.h"

namespace {

// save_file copies in pieces of this size, so its buffer stays at 64 KB however long the file is.
constexpr uint32_t PIECE = 64 * 1024;
constexpr size_t NAME_MAX = 256;
// The prefix that path_of adds is 9 characters long, so 16 more than NAME_MAX leaves room for it
// and the closing null.
constexpr size_t PATH_MAX = NAME_MAX + 16;
// The statistics file is read into this buffer; a larger file is refused, as is a value longer
// than this many characters: the card can be written by anyone.
constexpr size_t LOG_BUF = 512;
// Seven digits at most: 9999999 is read, 10000000 is refused.
constexpr size_t VALUE_MAX = 7;

// The statistics rows: a mode's name, then its keys up to a null row; "end" closes the table.
constexpr const char* LOG_ROWS[] = {
    "log_init",    "total_count",   "success_count", "fail_count", nullptr, "log_vf",
    "total_count", "success_count", "fail_count",    nullptr,      "end"};
// 11 rows: log_init at 0 with its keys at 1 to 3, log_vf at 5 with its keys at 6 to 8, null rows
// at 4 and 9, and "end" at 10.
constexpr size_t LOG_ROW_COUNT = std::size(LOG_ROWS);

// The counts of the rows, kept between calls, and whether log_init counted this boot.
struct RomfsState {
  // Runs parallel to LOG_ROWS, so the slots beside mode names and null rows go unused.
  uint32_t count[LOG_ROW_COUNT];
  uint32_t init_logged;
};
RomfsState romfs_state;
FW_BSS(romfs_state);

// out must have room for PATH_MAX bytes, since the bound is fixed here and not passed in. Slot 2
// with x.bin gives c:\romfs\x.bin; a name that is too long is cut.
void path_of(char* out, int slot, const char* name) {
  std::snprintf(out, PATH_MAX, "%c:\\romfs\\%s", 'a' + slot, name);
}

// The result of ff_mkdir is ignored, because a directory that already exists is no obstacle; if it
// cannot be used, opening the file fails later.
void mkdir_of(int slot) {
  char dir[16];
  std::snprintf(dir, sizeof dir, "%c:\\romfs", 'a' + slot);
  ff_mkdir(dir);
}

// A pool-1 buffer aligned to `align`, given back by release().
struct Aligned {
  // p is the aligned address to work with, raw the block to give back. Both are null after a
  // failed allocation and after release().
  void* p = nullptr;
  void* raw = nullptr;
  Aligned(uint32_t size, uint32_t align) {
    if (get_align_buf(&p, &raw, size, align, 1) != 0) p = raw = nullptr;
  }
  // Clearing both pointers makes a second call do nothing and return true. Callers can therefore
  // release early to see the result, and the destructor still covers the early returns.
  bool release() {
    const bool ok = !raw || rel_align_buf(raw, 1) == 0;
    p = raw = nullptr;
    return ok;
  }
  ~Aligned() { release(); }
};

// Copies the ROM file from fpos to its end into the romfs directory of the slot's drive. Returns 0
// or -1; a failed piece ends the loop, but the file is still closed and the buffer still given
// back.
int save_file(int slot, const char* name, uint32_t fpos) {
  const int size = romfs_get_size(name);
  if (size < 0) {
    printk("file is not existent");
    return -1;
  }
  // This turns away an empty file too, since 0 <= fpos, so total below is at least 1.
  if (static_cast<uint32_t>(size) <= fpos) {
    printk("file position exceed to file end");
    return -1;
  }
  Aligned buf(PIECE, 8);
  if (!buf.p) {
    printk("get_align_buf failure");
    return -1;
  }
  mkdir_of(slot);
  char path[PATH_MAX];
  path_of(path, slot, name);
  int r = 0;
  FF_FILE* f = ff_fopen(path, "w");
  if (!f) {
    r = -1;
  } else {
    const uint32_t total = static_cast<uint32_t>(size) - fpos;
    for (uint32_t done = 0; done < total && r == 0;) {
      // A file of 150000 bytes with fpos 0 goes out as 65536, 65536 and 18928 bytes.
      const uint32_t n = total - done < PIECE ? total - done : PIECE;
      if (romfs_read(name, buf.p, n, fpos + done) < 0) {
        printk("romfs %s load failed!", name);
        r = -1;
      } else if (ff_fwrite(buf.p, 1, n, f) != n) {
        r = -1;
      }
      done += n;
    }
    // Closing counts as part of the save, as buffered data may reach the card only then.
    if (ff_fclose(f) != 0) r = -1;
  }
  if (r < 0) printk("%s save failure", name);
  if (!buf.release()) {
    printk("rel_align_buf failure");
    r = -1;
  }
  return r;
}

// One file's failure does not stop the rest, and the result is 0 in either case; the two totals
// printed at the end tell how many were missed. A file no longer than fpos counts as missed.
int save_all(int slot, uint32_t fpos) {
  const int total = romfs_get_file_count();
  int saved = 0;
  for (int i = 0; i < total; ++i) {
    char name[NAME_MAX] = {};
    // The buffer is zeroed and one byte is held back, so the name stays terminated even at full
    // length.
    if (romfs_get_name_by_index(i, name, sizeof name - 1) < 0) continue;
    if (save_file(slot, name, fpos) == 0) ++saved;
  }
  printk("save %d files in %d files of ROMFS", saved, total);
  return 0;
}

// The value after "=" up to the line's end; false when it is longer than VALUE_MAX.
bool read_value(const char* at, const char* end, uint32_t* out) {
  char text[VALUE_MAX + 1];
  size_t n = 0;
  while (at + n < end && at[n] != '\n' && at[n] != '\r') {
    // Tested before storing, so text[VALUE_MAX] is left free for the closing null.
    if (n == VALUE_MAX) return false;
    text[n] = at[n];
    ++n;
  }
  text[n] = 0;
  *out = stgcmd_num(text);
  return true;
}

// Writes the group's rows as lines such as total_count=5. group is the index of the first key, not
// of the mode's name, and buf must hold LOG_BUF bytes. The longest line is 13 + 1 + 10 + 2 = 26
// characters, so three keys stay far below that. The \n\r ending is what romfs_log splits on when
// it reads the file back.
int write_group(FF_FILE* f, size_t group, char* buf) {
  size_t len = 0;
  for (size_t r = group; LOG_ROWS[r]; ++r)
    len += static_cast<size_t>(std::snprintf(buf + len, LOG_BUF - len, "%s=%u\n\r", LOG_ROWS[r],
                                             static_cast<unsigned>(romfs_state.count[r])));
  return ff_fwrite(buf, 1, static_cast<uint32_t>(len), f) == len ? 0 : -1;
}

// Counts one run into the group's rows; `fresh` starts them at 1 (a new file).
void count_run(size_t group, bool ok, bool fresh) {
  for (size_t r = group; LOG_ROWS[r]; ++r) {
    uint32_t& c = romfs_state.count[r];
    const bool counts = std::strcmp(LOG_ROWS[r], "total_count") == 0 ||
                        (ok && std::strcmp(LOG_ROWS[r], "success_count") == 0) ||
                        (!ok && std::strcmp(LOG_ROWS[r], "fail_count") == 0);
    // A run adds to two rows: total_count and, depending on ok, one of the others. Counts of 5, 4
    // and 1 become 6, 4 and 2 after a failed run.
    if (counts) c = fresh ? 1 : c + 1;
  }
}

// Adds one run to a statistics file. A file that does not exist is created; an existing one is
// read, counted up and rewritten through the same handle. mode must be a mode name from LOG_ROWS.
// Returns 0 or -1, and each error path after opening closes the file.
int romfs_log(int slot, const char* file, bool ok, const char* mode) {
  mkdir_of(slot);
  char path[PATH_MAX];
  path_of(path, slot, file);
  FF_STAT st{};
  const bool exists = ff_fstat(path, &st) != -1;
  // 0 can stand for "not found" because the first group's keys start at 1. For log_vf the match at
  // row 5 gives 6.
  size_t group = 0;
  // Stops short of the last row, so "end" cannot be taken for a mode.
  for (size_t r = 0; r + 1 < LOG_ROW_COUNT; ++r)
    if (LOG_ROWS[r] && std::strcmp(LOG_ROWS[r], mode) == 0) {
      group = r + 1;
      break;
    }
  if (group == 0) {
    printk("no romfs_log mode match");
    return -1;
  }
  char buf[LOG_BUF];
  if (!exists) {
    FF_FILE* f = ff_fopen(path, "w");
    if (!f) {
      printk("ff_fopen failed");
      return -1;
    }
    count_run(group, ok, true);
    if (write_group(f, group, buf) != 0) {
      printk("ff_fwrite failed");
      ff_fclose(f);
      return -1;
    }
    if (ff_fclose(f) != 0) {
      printk("ff_close failed");
      return -1;
    }
    return 0;
  }
  if (st.size >= LOG_BUF) {
    printk("%s is too large", path);
    return -1;
  }
  // "r+" keeps the contents, which are needed for reading before they are overwritten.
  FF_FILE* f = ff_fopen(path, "r+");
  if (!f) {
    printk("ff_fopen failed");
    return -1;
  }
  const auto size = static_cast<uint32_t>(st.size);
  if (ff_fread(buf, 1, size, f) != size) {
    printk("ff_fread failed");
    ff_fclose(f);
    return -1;
  }
  // Read into copies first: a malformed file changes no count.
  uint32_t counts[LOG_ROW_COUNT] = {};
  size_t rows = 0;
  // counts[i] belongs to row group + i. A key that the file lacks keeps the value it has in
  // memory.
  for (size_t r = group; LOG_ROWS[r]; ++r) counts[rows++] = romfs_state.count[r];
  const char* end = buf + size;
  // Takes one line per pass. A last line without \n\r runs to end; the step of 2 passes over the
  // pair, or leaves the loop after such a last line.
  for (const char* line = buf; line < end;) {
    const char* next = line;
    while (next + 1 < end && !(next[0] == '\n' && next[1] == '\r')) ++next;
    const char* line_end = next + 1 < end ? next : end;
    for (size_t i = 0; i < rows; ++i) {
      const size_t n = std::strlen(LOG_ROWS[group + i]);
      // The line must be longer than the key for line[n] to lie inside it, and the "=" keeps a
      // longer word that merely begins with the key from matching.
      if (static_cast<size_t>(line_end - line) > n &&
          std::strncmp(line, LOG_ROWS[group + i], n) == 0 && line[n] == '=' &&
          !read_value(line + n + 1, line_end, &counts[i])) {
        printk("%s: value too long", path);
        ff_fclose(f);
        return -1;
      }
    }
    line = line_end + 2;
  }
  for (size_t i = 0; i < rows; ++i) romfs_state.count[group + i] = counts[i];
  count_run(group, ok, false);
  // Reading left the position at the end; without this the new lines would follow the old ones
  // instead of replacing them.
  if (ff_fseek(f, 0, 0) != 0) {
    printk("ff_fseek failed");
    ff_fclose(f);
    return -1;
  }
  if (write_group(f, group, buf) != 0) {
    printk("ff_fwrite failed");
    ff_fclose(f);
    return -1;
  }
  if (ff_fclose(f) != 0) {
    printk("ff_fclose failed");
    return -1;
  }
  return 0;
}

// Hashes the file in 512-byte pieces, so its length does not matter. out must have room for the 16
// bytes of an MD5 digest.
bool digest_of(const char* path, uint8_t* out) {
  FF_FILE* f = ff_fopen(path, "r");
  if (!f) {
    printk("ff_fopen failed");
    return false;
  }
  md5_ctx ctx;
  md5_init(&ctx);
  uint8_t piece[512];
  for (;;) {
    const uint32_t n = ff_fread(piece, 1, sizeof piece, f);
    // The upper bound catches an error code that reads as a huge unsigned count, before md5_update
    // would run past piece.
    if (n == 0 || n > sizeof piece) break;
    md5_update(&ctx, piece, n);
  }
  const auto d = md5_final(&ctx);
  std::memcpy(out, d.data(), d.size());
  if (ff_fclose(f) != 0) {
    printk("ff_fclose failed");
    return false;
  }
  return true;
}

// Saves name1 from ROM, then compares the copy with name2 in the same directory and logs the
// outcome. A missing file, or a difference in size or digest, is logged as a failed run and still
// returns 0; an allocation or hashing error returns -1 before anything is logged.
int log_vf(int slot, const char* name1, const char* name2) {
  save_file(slot, name1, 0);
  char p1[PATH_MAX], p2[PATH_MAX];
  path_of(p1, slot, name1);
  path_of(p2, slot, name2);
  FF_STAT s1{}, s2{};
  bool ok = ff_fstat(p1, &s1) == 0 && ff_fstat(p2, &s2) == 0 && s1.size == s2.size;
  Aligned d1(32, 32), d2(32, 32);
  if (ok) {
    if (!d1.p || !d2.p) {
      printk("get_align_buf failure");
      return -1;
    }
    auto* a = static_cast<uint8_t*>(d1.p);
    auto* b = static_cast<uint8_t*>(d2.p);
    if (!digest_of(p1, a) || !digest_of(p2, b)) return -1;
    ok = std::memcmp(a, b, 16) == 0;
  }
  romfs_log(slot, "log_vf.txt", ok, "log_vf");
  if (!d1.release() || !d2.release()) {
    printk("rel_align_buf failure");
    return -1;
  }
  return 0;
}

// Siblings are handled by the loop and children by recursion, four spaces further in. Kind 1
// prints as a file; other nodes get a slash, and one without a name prints as the root.
void print_tree(qovsh_env* env, const ROMFS_NODE* n, int depth) {
  for (; n; n = n->next) {
    for (int i = 0; i < depth; ++i) qovsh_printf(env, "    ");
    if (n->kind == 1) qovsh_printf(env, "%s\n", n->name);
    else if (n->name) qovsh_printf(env, "%s/\n", n->name);
    else qovsh_printf(env, "/\n");
    if (n->kind != 1 && n->child) print_tree(env, n->child, depth + 1);
  }
}

// Only the first letter counts: "B:" gives 1. An empty word, or one that starts with no letter,
// gives 0.
int slot_of(const char* word) {
  const int c = std::tolower(static_cast<unsigned char>(word[0]));
  return c >= 'a' && c <= 'z' ? c - 'a' : 0;
}

constexpr char USAGE[] =
    "Usage: ls - list ROMFS files\n       inodes - list ROMFS inode tree\n       load [name] "
    "[addr] - load data to memory\n       save [slot] [name|all] [fpos]- save file to storage\n "
    "      log_init [slot] - log the statistics of ROMFS initialized flag\n       log_vf [slot] "
    "[name1] [name2]- log the statistics of ROMFS file verification. Where name1 specify the "
    "romfs name to be save and name2 specify the file to be compared\n";

}  // namespace

int cmd_romfs(qovsh_env* env, int argc, char** argv) {
  if (argc < 2) {
    qovsh_printf(env, "%s", USAGE);
    return -1;
  }
  const char* sub = argv[1];
  if (argc == 2 && std::strcmp(sub, "ls") == 0) {
    const int count = romfs_get_file_count();
    for (int i = 0; i < count; ++i) {
      char name[NAME_MAX] = {};
      const int size = romfs_get_size_by_index(i);
      if (romfs_get_name_by_index(i, name, sizeof name - 1) >= 0 && size >= 0)
        qovsh_printf(env, "%s\t%d\n", name, size);
    }
    qovsh_printf(env, "file count\t%d\n", count);
    return 0;
  }
  if (argc == 2 && std::strcmp(sub, "inodes") == 0) {
    print_tree(env, romfs_root, 0);
    return 0;
  }
  if (argc == 4 && std::strcmp(sub, "load") == 0) {
    const uint32_t addr = stgcmd_num(argv[3]);
    // The file lands in the board's memory, all of it inside DRAM, or not at all.
    const int size = romfs_get_size(argv[2]);
    // The sum is taken in 64 bits so that a high address cannot wrap around and pass. A file that
    // ends exactly at the end of DRAM fits.
    const bool fits =
        size >= 0 && addr >= DRAM_PHYS_BASE &&
        uint64_t{addr} + static_cast<uint32_t>(size) <= uint64_t{DRAM_PHYS_BASE} + DRAM_SIZE;
    const int r =
        fits ? romfs_read(argv[2], dram_ptr(addr), 0xFFFFFFFF, 0) : (size < 0 ? size : -1);
    if (r < 0) {
      qovsh_printf(env, "romfs %s load failed!\n", argv[2]);
      return r;
    }
    return 0;
  }
  if ((argc == 4 || argc == 5) && std::strcmp(sub, "save") == 0) {
    const uint32_t fpos = argc == 5 ? stgcmd_num(argv[4]) : 0;
    const int slot = slot_of(argv[2]);
    return std::strcmp(argv[3], "all") == 0 ? save_all(slot, fpos) : save_file(slot, argv[3], fpos);
  }
  if (argc == 3 && std::strcmp(sub, "log_init") == 0) {
    // Later calls do nothing and return 0, whatever slot they name, so one boot is not counted
    // twice.
    if (!romfs_state.init_logged) {
      romfs_log(slot_of(argv[2]), "log_init.txt", romfs_is_ready() != 0, "log_init");
      romfs_state.init_logged = 1;
    }
    return 0;
  }
  if (argc == 5 && std::strcmp(sub, "log_vf") == 0) {
    log_vf(slot_of(argv[2]), argv[3], argv[4]);
    return 0;
  }
  // A known word with the wrong number of arguments ends here too.
  qovsh_printf(env, "%s", USAGE);
  return -10;
}
