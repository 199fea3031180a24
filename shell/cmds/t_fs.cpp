// The file-system targets of "t": throughput by block size and by area, random-pattern files
// written and verified, one large file written and verified, and UTF-16 names. The fioprf_
// targets go through the request API (pf_), the fioffs_ ones through the file API (ff_); one
// body serves both through a table of the family's calls. Every buffer comes from the pools:
// nothing here writes to memory the running firmware owns.
#include <cstdlib>
#include <cstring>

#include "cmds.h"
#include "ff.h"
#include "ffuc.h"
#include "nftl.h"
#include "pf.h"
#include "printk.h"
#include "scm.h"
#include "stgcmd.h"
#include "t_stg.h"
#include "test_target.h"

namespace {

// Exercises a drive through its file system and reports speed or data errors. A command first
// turns its slot word into a drive letter and checks that a card is present; the test body then
// asks whether the drive may run, creates its files, and writes, closes, reopens and reads them.
// Throughput and random-pattern bodies are templates over a struct of static calls, so both file
// interfaces run the same steps, while the large-file test uses the pf_ calls and the UTF-16 test
// calls ff_ directly. Files and buffers are held by objects that release them on each return.
// Measurements go to the kernel log and to result files on the tested drive.
constexpr uint32_t MAX_BS = 0x1000000;
// The time for one direction at one block size, 20 seconds. A sweep over the 13 sizes from 4 KB to
// 16 MB, with a write and a read each, thus takes at least 13 * 2 * 20 = 520 seconds when every
// step works.
constexpr uint32_t TIME_BOX_MS = 20000;
constexpr uint32_t RAND_FILE = 0x80000;
// 1 MB of the free space is not shared out to the area files, which leaves something for the
// directories and the log.
constexpr uint64_t AREA_RESERVE = 0x100000;

// The drive as a family of calls sees it.
struct DevInfo {
  uint64_t free_bytes;
  // Kept beside the byte count because the random-file test reserves whole clusters for
  // directories before it works out how many files fit.
  uint32_t empty_clusters;
  uint32_t cluster_bytes;
};

struct PfCalls {
  using File = PF_HANDLE;
  // Serves for messages and is also compared at run time: the random-pattern test picks its
  // stricter error handling and its cluster reserve by this text, so changing it changes
  // behaviour.
  static constexpr const char* NAME = "fioprf";
  static File* open(const char* p, const char* m) { return pf_fopen(p, m); }
  static int close(File* f) { return pf_fclose(f); }
  // The item size passed is 1, so the result is a count of bytes. Callers compare it with the
  // requested length or, in the timed loop, look at its sign for an error.
  static uint32_t read(void* b, uint32_t n, File* f) { return pf_fread(b, 1, n, f); }
  static uint32_t write(const void* b, uint32_t n, File* f) { return pf_fwrite(b, 1, n, f); }
  static int rewind(File* f) { return pf_fseek(f, 0, 0); }
  static int remove(const char* p) { return pf_remove(p); }
  static int mkdir(const char* p) { return pf_mkdir(p); }
  static int chdir(const char* p) { return pf_chdir(p); }
  static int getdev(char letter, DevInfo* d) {
    PF_DEVINFO i{};
    const int rc = pf_getdev(letter, &i);
    if (rc != 0) return rc;
    d->empty_clusters = i.free_clusters;
    d->cluster_bytes = i.sectors_per_cluster * i.bytes_per_sector;
    // One factor is widened before the multiplication, since free space above 4 GB would wrap in
    // 32 bits: 200000 clusters of 32768 bytes are about 6.5 GB.
    d->free_bytes = uint64_t{i.free_clusters} * d->cluster_bytes;
    return 0;
  }
};

// Has to offer the same member names and result meanings as PfCalls, because the templates use
// either one without knowing which.
struct FfCalls {
  using File = FF_FILE;
  static constexpr const char* NAME = "fioffs";
  static File* open(const char* p, const char* m) { return ff_fopen(p, m); }
  static int close(File* f) { return ff_fclose(f); }
  static uint32_t read(void* b, uint32_t n, File* f) { return ff_fread(b, 1, n, f); }
  static uint32_t write(const void* b, uint32_t n, File* f) { return ff_fwrite(b, 1, n, f); }
  static int rewind(File* f) { return ff_fseek(f, 0, 0); }
  static int remove(const char* p) { return ff_remove(p); }
  static int mkdir(const char* p) { return ff_mkdir(p); }
  static int chdir(const char* p) { return ff_chdir(p); }
  static int getdev(char letter, DevInfo* d) {
    FF_DEVINFO i{};
    const int rc = ff_getdev(letter, &i);
    if (rc != 0) return rc;
    d->empty_clusters = static_cast<uint32_t>(i.empty_clusters);
    d->cluster_bytes = i.sectors_per_cluster * i.bytes_per_sector;
    d->free_bytes = i.empty_clusters * d->cluster_bytes;
    return 0;
  }
};

// Closes on every way out.
template <class C>
struct OpenFile {
  // Null after a failed open and after close. Users test it right after construction, as the
  // constructor has no other way to report failure.
  typename C::File* f;
  OpenFile(const char* path, const char* mode) : f(C::open(path, mode)) {}
  // Called by hand where the result of closing matters, since the destructor drops it. Clearing
  // the pointer makes a second call harmless, so the destructor does not close the file again.
  int close() {
    const int rc = f ? C::close(f) : 0;
    f = nullptr;
    return rc;
  }
  ~OpenFile() { close(); }
  // A copy would hold the same handle, and both destructors would close it.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
};

// Drives a and g are NAND partitions that run only while initialised; b never runs.
bool drive_gate(char letter) {
  // The numbers are translation-layer partitions: 3 stands behind drive a and 4 behind drive g.
  // The test bodies ask here first and return without touching the drive when the answer is false.
  if (letter == 'a') return nftl_api_is_init(3) != 0;
  if (letter == 'g') return nftl_api_is_init(4) != 0;
  return letter != 'b';
}

// Parses the drive: 0 to go on, else the handler's result (usage printed for a bad letter).
int open_drive(qovsh_env* env, const char* word, char* letter,
               void (*usage)(qovsh_env*, const char*), const char* name) {
  *letter = t_fs_drive_letter(word);
  // A letter of 0 means the word was missing or outside the accepted range. The usage printer is
  // passed in because each command has its own text. An absent card gives -3 below without a
  // message.
  if (!*letter) {
    usage(env, name);
    return -2;
  }
  return t_fs_card_present(*letter) ? 0 : -3;
}

// ---- throughput ----

struct ThruEntry {
  // Zero marks an unused entry, which is skipped when the results are written.
  uint32_t bs;
  float rd, wr;
};

// Writes or reads the file in blocks of bs for the time box, starting over at its start when
// the disk is full or the file ends; the bytes moved.
template <class C>
uint64_t time_boxed(typename C::File* f, uint8_t* buf, uint32_t bs, bool write, uint32_t t0) {
  uint64_t bytes = 0;
  for (;;) {
    // The loop goes on after errors and short transfers until the time is up, and a short count is
    // added as it stands. The caller must have opened the file in the matching mode.
    const uint32_t n = write ? C::write(buf, bs, f) : C::read(buf, bs, f);
    // The calls return an unsigned count, and an error shows as a negative number once it is cast.
    // Real counts cannot be mistaken for one, because the block size is at most 16 MB here.
    if (static_cast<int32_t>(n) < 0) {
      printk(write ? "fwrite failed (%d)" : "fread failed (%d)", static_cast<int>(n));
    } else if (n == 0) {
      // Nothing moved means a full disk or the end of the file, so the position goes back to the
      // start and the next round uses the existing file again.
      const int rc = C::rewind(f);
      if (rc != 0) printk("fseek failed (%d)", rc);
    } else {
      bytes += n;
    }
    // The unsigned difference stays right when the millisecond counter wraps. The check follows
    // each transfer, so at least one is tried and the last may run past the limit.
    if (stgcmd_now_ms() - t0 > TIME_BOX_MS) return bytes;
  }
}

template <class C>
void thruput_sizes(char letter, uint32_t bs) {
  if (!drive_gate(letter)) return;
  ThruEntry table[15] = {};
  unsigned e = 0;
  // A block size of 0 asks for the sweep: 4096, 8192 and so on, doubling up to 16 MB. Any other
  // value runs the loop once, or not at all when it is above MAX_BS. The sweep has 13 sizes, so
  // the 15 table entries suffice.
  const bool sweep = bs == 0;
  if (sweep) bs = 4096;
  for (; bs <= MAX_BS; bs *= 2) {
    // Allocated anew for each size and released at the end of the round, so the next, twice as
    // large buffer does not have to fit beside this one.
    StgAlignBuf buf(bs);
    char path[64];
    std::snprintf(path, sizeof path, "%c:\\throughput_%d.bin", letter, static_cast<int>(bs));
    if (!buf.p) {
      printk("cannot allocate %d memory!", static_cast<int>(bs));
    } else {
      auto* data = static_cast<uint8_t*>(buf.p);
      printk("--- large file write with bs=%d ---", bs);
      table[e].bs = bs;
      // The clock starts before the open, so the time box and the reported time include opening
      // the file.
      uint32_t t0 = stgcmd_now_ms();
      bool ok = true;
      {
        OpenFile<C> f(path, "w");
        if (!f.f) {
          printk("fopen failed (%d)", ff_errnum());
          ok = false;
        } else {
          const uint64_t n = time_boxed<C>(f.f, data, bs, true, t0);
          // Closing comes before the clock is read, so data the file system still has to write out
          // at that moment counts as write time. A failed close leaves no write figure and skips
          // the read.
          if (const int rc = f.close(); rc != 0) {
            printk("fclose failed (%d)", rc);
            ok = false;
          } else {
            const uint32_t ms = stgcmd_now_ms() - t0;
            table[e].wr = t_fs_mbit_per_sec(n, ms);
            printk("(bs=%d) wrote %d bytes", bs, static_cast<int>(n));
            printk("(bs=%d) write time elapsed : %f sec", bs, ms / 1000.0);
            printk("(bs=%d) write throughput : %f Mbit/sec", bs, static_cast<double>(table[e].wr));
          }
        }
      }
      if (ok) {
        printk("--- large file read with bs=%d ---", bs);
        t0 = stgcmd_now_ms();
        OpenFile<C> f(path, "r");
        if (!f.f) {
          printk("fopen failed (%d)", ff_errnum());
        } else {
          const uint64_t n = time_boxed<C>(f.f, data, bs, false, t0);
          if (const int rc = f.close(); rc != 0) {
            printk("fclose failed (%d)", rc);
          } else {
            const uint32_t ms = stgcmd_now_ms() - t0;
            table[e].rd = t_fs_mbit_per_sec(n, ms);
            printk("(bs=%d) read %d bytes", bs, static_cast<int>(n));
            printk("(bs=%d) read time elapsed : %f sec", bs, ms / 1000.0);
            printk("(bs=%d) read throughput : %f Mbit/sec", bs, static_cast<double>(table[e].rd));
            // The entry is completed once both directions have worked. After a failure the next
            // size starts in the same entry and overwrites it, so the table has no gaps.
            ++e;
          }
        }
      }
      // Both file objects have gone out of scope by now, so the file is closed before it is
      // removed. Its space is then free for the next size.
      C::remove(path);
    }
    if (!sweep) break;
  }
  // A size that failed was started in the entry after the last good one: it does not count.
  if (e < 15) table[e] = ThruEntry{};
  char path[32];
  std::snprintf(path, sizeof path, "%c:\\thruput.txt", letter);
  OpenFile<C> f(path, "w");
  if (!f.f) {
    printk("fopen failed (%d)", ff_errnum());
    return;
  }
  for (const ThruEntry& t : table) {
    if (!t.bs) continue;
    char line[96];
    for (int dir = 0; dir < 2; ++dir) {
      // Each size gives two lines, write first and then read. The size is printed in KB, so 4096
      // appears as 4K, and the figure is in Mbit per second.
      const int n = std::snprintf(line, sizeof line, "--- large file %s with bs=%dK : %f\n",
                                  dir ? "read" : "write", static_cast<int>(t.bs / 1024),
                                  static_cast<double>(dir ? t.rd : t.wr));
      const uint32_t w = C::write(line, static_cast<uint32_t>(n), f.f);
      if (w != static_cast<uint32_t>(n)) printk("fwrite failed (%d)", static_cast<int>(w));
    }
  }
  if (const int rc = f.close(); rc != 0) printk("fclose failed (%d)", rc);
}

// Times one pass over an area file; the bytes moved.
template <class C>
uint64_t area_pass(const char* path, uint8_t* buf, uint32_t bs, uint32_t blocks, uint32_t rest,
                   bool write, uint32_t* ms) {
  // The time runs from before the open to after the close, so it includes what the file system
  // does in both.
  const uint32_t t0 = stgcmd_now_ms();
  uint64_t bytes = 0;
  OpenFile<C> f(path, write ? "w" : "r");
  if (!f.f) {
    printk("fopen failed (%d)", ff_errnum());
    *ms = 0;
    return 0;
  }
  // One round more than there are full blocks: the last carries the remainder. An area of 1000
  // bytes with a block size of 300 makes three rounds of 300 and one of 100, and a remainder of 0
  // is skipped.
  for (uint32_t b = 0; b <= blocks; ++b) {
    const uint32_t want = b < blocks ? bs : rest;
    if (!want) continue;
    const uint32_t n = write ? C::write(buf, want, f.f) : C::read(buf, want, f.f);
    // A transfer that falls short adds nothing to the sum, not even the part that was moved, but
    // the pass goes on. The caller notices because the sum then differs from the area size.
    if (n != want) {
      printk(write ? "fwrite failed (%d)" : "fread failed (%d)", static_cast<int>(n));
      continue;
    }
    bytes += n;
  }
  f.close();
  *ms = stgcmd_now_ms() - t0;
  return bytes;
}

template <class C>
void thruput_areas(char letter, uint32_t bs, uint32_t areas) {
  if (!drive_gate(letter)) return;
  DevInfo d{};
  if (const int rc = C::getdev(letter, &d); rc != 0) {
    printk("getdev error (%d)", rc);
    return;
  }
  // Sizes in 64 bits; a card without 1 MB to spare, no areas or no block size is refused.
  if (bs == 0 || areas == 0 || d.free_bytes <= AREA_RESERVE) {
    printk("invalid argument!");
    return;
  }
  // The free space less the reserve is divided evenly: 1001 MB free with 10 areas gives 100 MB
  // each. The next line caps an area at 4 GB less one byte, so that it fits the 32-bit sizes used
  // from there on.
  const uint64_t area64 = (d.free_bytes - AREA_RESERVE) / areas;
  const auto area = static_cast<uint32_t>(area64 > 0xffffffffu ? 0xffffffffu : area64);
  const uint32_t blocks = area / bs, rest = area % bs;
  StgAlignBuf buf(bs);
  // Room for 48 bytes of log text per area, counted for at most 65536 areas, which caps the buffer
  // at 3 MB and keeps the product within 32 bits. csv_cap below repeats the expression, and the
  // two must stay equal.
  StgAlignBuf csv(static_cast<uint32_t>(areas > 0x10000 ? 0x10000 * 48 : areas * 48u));
  if (!buf.p || !csv.p) {
    printk("cannot allocate %d memory!", static_cast<int>(bs));
    return;
  }
  auto* data = static_cast<uint8_t*>(buf.p);
  char* text = static_cast<char*>(csv.p);
  uint32_t text_len = 0;
  const uint32_t csv_cap = areas > 0x10000 ? 0x10000 * 48 : areas * 48u;
  printk("area_size: %d MB", static_cast<int>(area >> 20));
  char path[64];
  std::snprintf(path, sizeof path, "%c:\\test", letter);
  C::mkdir(path);
  for (uint32_t i = 0; i < areas; ++i) {
    // Files are spread over directories of 100: areas 0 to 99 go to test\0, and area 250 goes to
    // test\2. The directory is created when its first area comes up.
    std::snprintf(path, sizeof path, "%c:\\test\\%d", letter, static_cast<int>(i / 100));
    if (i % 100 == 0) C::mkdir(path);
    // The area files are opened by bare name, so they depend on this current directory. If it
    // cannot be entered, the run ends here and no log is written.
    if (C::chdir(path) != 0) return;
    char name[32];
    std::snprintf(name, sizeof name, "throughput_%d.bin", static_cast<int>(i));
    // The nominal distance from the start of the shared-out space, worked out in 64 bits. Area 5
    // of 100 MB areas is reported as 500 MB; where the file system really places the file is not
    // looked up.
    const auto start_mb = static_cast<int>(uint64_t{i} * area >> 20);
    uint32_t wms = 0, rms = 0;
    // The area is written in full and closed before it is read back. The file is kept afterwards,
    // so the next area has to take other free space.
    const uint64_t w = area_pass<C>(name, data, bs, blocks, rest, true, &wms);
    if (w != area) printk("Some fwrite failed in the test");
    const float wr = t_fs_mbit_per_sec(w, wms);
    printk("area %d start from %d MB", i, start_mb);
    printk("write time elapsed : %f sec", wms / 1000.0);
    printk("write throughput : %f Mbit/sec", static_cast<double>(wr));
    const uint64_t r = area_pass<C>(name, data, bs, blocks, rest, false, &rms);
    if (r != area) printk("Some fread failed in the test");
    const float rd = t_fs_mbit_per_sec(r, rms);
    printk("area %d start from %d MB", i, start_mb);
    printk("read time elapsed : %f sec", rms / 1000.0);
    printk("read throughput : %f Mbit/sec", static_cast<double>(rd));
    const int n = std::snprintf(text + text_len, csv_cap - text_len, "%d,%f,%f\n", start_mb,
                                static_cast<double>(rd), static_cast<double>(wr));
    // A line moves the end of the text forward just when it fitted whole. One that was cut off is
    // left outside text_len, so the next line overwrites it and it never reaches the log.
    if (n > 0 && text_len + static_cast<uint32_t>(n) < csv_cap)
      text_len += static_cast<uint32_t>(n);
  }
  // A full path is needed because the current directory is by now one of the numbered ones.
  std::snprintf(path, sizeof path, "%c:\\test\\log.csv", letter);
  OpenFile<C> f(path, "w");
  if (!f.f) {
    printk("fopen failed (%d)", ff_errnum());
    return;
  }
  if (C::write(text, text_len, f.f) != text_len) printk("fwrite failed (%d)", ff_errnum());
}

void thruput_usage(qovsh_env* env, const char* n) {
  qovsh_printf(
      env,
      "Usage: %s [slot]\nUsage: %s [slot] [bs]\nUsage: %s [slot] [bs] [areas]\nWhere\n  bs is an "
      "option "
      "that means block size\n  areas is an option that means number of areas in all free space\n",
      n, n, n);
}

template <class C>
int t_thruput(qovsh_env* env, int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    thruput_usage(env, argv[0]);
    return -1;
  }
  char letter;
  if (const int rc = open_drive(env, argv[1], &letter, thruput_usage, argv[0])) return rc;
  // Four words select the area test; with fewer the block-size test runs. In the area test "all"
  // is not treated specially as a block size, since that word is compared in the other branch
  // alone.
  if (argc == 4) {
    thruput_areas<C>(letter, stgcmd_num(argv[2]), stgcmd_num(argv[3]));
  } else {
    // Without a size 128 KB is used. The word "all" becomes 0, which thruput_sizes takes as the
    // request for the sweep, so typing 0 has the same effect.
    const uint32_t bs = argc == 2                          ? 0x20000
                        : std::strcmp(argv[2], "all") == 0 ? 0
                                                           : stgcmd_num(argv[2]);
    thruput_sizes<C>(letter, bs);
  }
  qovsh_printf(env, "test_%s_thruput completed!\n", C::NAME);
  return 0;
}

// ---- random-pattern files ----

struct RandRun {
  uint32_t size;
  int32_t times;  // 0: 16 files, -1: all that fit
  uint32_t delay;
  bool keep;
};

// The pattern bytes: bits 8 to 15 of the C library's generator, never seeded here.
void fill_random(uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(std::rand() / 256);
}

template <class C>
void randvrfy(char letter, RandRun run) {
  // A size of 0 is turned away before it is used as a divisor further down.
  if (!drive_gate(letter) || run.size == 0) return;
  char path[80];
  std::snprintf(path, sizeof path, "%c:\\test", letter);
  C::mkdir(path);
  // Used when times is 0, in which case the free space is not asked for at all. A count given by
  // the user is instead limited to what fits.
  uint32_t files = 16;
  if (run.times != 0) {
    DevInfo d{};
    if (const int rc = C::getdev(letter, &d); rc != 0) {
      printk("getdev error (%d)", rc);
      return;
    }
    uint64_t most = d.free_bytes / run.size;
    if (std::strcmp(C::NAME, "fioprf") == 0) {
      // One cluster per 100 files is kept for their directories.
      const uint64_t dirs = most / 100;
      // With 10000 free clusters of 32768 bytes and files of 524288 bytes, the first estimate is
      // 625 files. That sets 6 clusters aside, and 9994 * 32768 / 524288 leaves 624. If the
      // reserve would take every cluster, the count is 0.
      most = d.empty_clusters > dirs
                 ? (d.empty_clusters - dirs) * uint64_t{d.cluster_bytes} / run.size
                 : 0;
    }
    if (most > 0x7fffffff) most = 0x7fffffff;
    // A negative request means as many as fit, and a larger one than fits is cut to that number.
    // The limit of 0x7fffffff above keeps the result within the 32-bit count.
    files = run.times < 0 || static_cast<uint64_t>(run.times) > most
                ? static_cast<uint32_t>(most)
                : static_cast<uint32_t>(run.times);
  }
  // One extra byte per file lets file i use the pattern from byte i onward. Neighbouring files
  // thus differ by a shift of one byte, and one file's data read back under another's name would
  // be noticed. For 16 files of 524288 bytes the buffer is 524304 bytes.
  const uint64_t pat_size = uint64_t{run.size} + files;
  if (pat_size > 0x7fffffff) return;
  StgAlignBuf pat(static_cast<uint32_t>(pat_size));
  if (!pat.p) return;
  StgAlignBuf got(run.size);
  if (!got.p) return;
  auto* pattern = static_cast<uint8_t*>(pat.p);
  auto* back = static_cast<uint8_t*>(got.p);
  fill_random(pattern, static_cast<uint32_t>(pat_size));
  printk("%d files with random pattern to be tested", files);
  // Through the pf_ calls a short transfer or a failed close ends the whole run; through the ff_
  // calls it is just logged and the test goes on. A failed open ends the run for both.
  const bool pf = std::strcmp(C::NAME, "fioprf") == 0;
  uint32_t failed = 0;
  for (uint32_t i = 0; i < files; ++i) {
    // A new directory for each 100 files, numbered from 1: files 0 to 99 are in test\1 and file
    // 100 is the first in test\2. The path built below must use the same division.
    if (i % 100 == 0) {
      std::snprintf(path, sizeof path, "%c:\\test\\%d", letter, static_cast<int>(i / 100 + 1));
      C::mkdir(path);
    }
    std::snprintf(path, sizeof path, "%c:\\test\\%d\\test%d_pat.bin", letter,
                  static_cast<int>(i / 100 + 1), static_cast<int>(i));
    printk("write %d bytes random pattern and verify---%s", run.size, path);
    bool stop = false;
    {
      OpenFile<C> f(path, "w");
      if (!f.f) {
        printk("fopen '%s' failed (%d)", path, ff_errnum());
        break;
      }
      const uint32_t n = C::write(pattern + i, run.size, f.f);
      if (n != run.size) {
        printk(pf ? "[FAILED]wrote %d bytes to '%s'" : "wrote %d bytes to '%s'",
               static_cast<int>(n), path);
        stop = pf;
      }
      // The explicit close makes its result visible, and the file is closed before it is opened
      // again for reading.
      if (const int rc = f.close(); rc != 0) {
        printk("fclose failed (%d)", rc);
        stop = stop || pf;
      }
    }
    if (stop) break;
    // Clears what the previous file left. Its data is almost the same pattern, and a short read
    // could otherwise be compared against old bytes.
    std::memset(back, 0, run.size);
    {
      OpenFile<C> f(path, "r");
      if (!f.f) {
        printk("fopen '%s' failed (%d)", path, ff_errnum());
        break;
      }
      const uint32_t n = C::read(back, run.size, f.f);
      if (n != run.size) {
        printk(pf ? "[FAILED]read %d bytes to '%s'" : "read %d bytes to '%s'", static_cast<int>(n),
               path);
        stop = pf;
      }
      if (const int rc = f.close(); rc != 0) {
        printk("fclose failed (%d)", rc);
        stop = stop || pf;
      }
    }
    if (stop) break;
    uint32_t diff = 0;
    // Each comparison adds 0 or 1, so diff is the number of wrong bytes. All of run.size is
    // compared, even after a short read.
    for (uint32_t k = 0; k < run.size; ++k) diff += back[k] != pattern[i + k];
    if (diff) {
      printk("len=0x%x, err_cnt=0x%x", run.size, diff);
      printk("write random pattern and verify failbyte counts (%d)", diff);
      ++failed;
    } else {
      printk("write random pattern and verify ok");
    }
    // Removal does not depend on the comparison, so without "keep" a file that failed is deleted
    // as well. To examine one, run with "keep".
    if (!run.keep) C::remove(path);
    if (run.delay) dly_tsk(static_cast<RELTIM>(run.delay));
  }
  if (failed) printk("%d files with random pattern tested are failed", failed);
  else printk("test_%s_randvrfy is successful", C::NAME);
}

void pf_rand_usage(qovsh_env* env, const char* n) {
  qovsh_printf(env,
               "Usage: %s [slot] [size] [all|times] [delay] [keep]\n  size is an option means to "
               "the test file "
               "size.\n  all is an option means to test with all free space\n  times means how "
               "many files will be "
               "tested\n  delay is an option means ms delay after each file\n  keep is an option "
               "means to keep "
               "files after test\n",
               n);
}

void ff_rand_usage(qovsh_env* env, const char* n) {
  qovsh_printf(
      env,
      "Usage: %s [slot] [all|times] [delay] [keep]\n  all is an option means to test with all free "
      "space\n  times means how many files will be tested\n  delay is an option means ms delay "
      "after each "
      "file\n  keep is an option means to keep files after test\n",
      n);
}

// "all" becomes -1, which randvrfy reads as every file that fits. A plain 0 means the default of
// 16 files there.
int32_t times_word(const char* w) {
  return std::strcmp(w, "all") == 0 ? -1 : static_cast<int32_t>(stgcmd_num(w));
}

int t_fioprf_randvrfy(qovsh_env* env, int argc, char** argv) {
  if (argc < 2 || argc > 6) {
    pf_rand_usage(env, argv[0]);
    return -1;
  }
  char letter;
  if (const int rc = open_drive(env, argv[1], &letter, pf_rand_usage, argv[0])) return rc;
  // Missing words become 0, which selects the defaults: 16 files and no delay, while the size is
  // replaced by 512 KB on the next line. The delay is in milliseconds, and "keep" counts just as
  // the fifth word after the command.
  RandRun run{argc > 2 ? stgcmd_num(argv[2]) : 0, argc > 3 ? times_word(argv[3]) : 0,
              argc > 4 ? stgcmd_num(argv[4]) : 0, argc > 5 && std::strcmp(argv[5], "keep") == 0};
  if (run.size == 0) run.size = RAND_FILE;
  randvrfy<PfCalls>(letter, run);
  qovsh_printf(env, "test_fioprf_randvrfy completed!\n");
  return 0;
}

int t_fioffs_randvrfy(qovsh_env* env, int argc, char** argv) {
  char letter;
  // A missing slot word is passed on as null, which gives no drive letter and so prints the usage
  // text; no separate count check is needed.
  if (const int rc = open_drive(env, argc > 1 ? argv[1] : nullptr, &letter, ff_rand_usage, argv[0]))
    return rc;
  // There is no size word in this variant, so each option sits one place earlier than in the other
  // one. The default of 16 is given as a real count here, so it is limited by the free space,
  // unlike 0.
  RandRun run{RAND_FILE, argc > 2 ? times_word(argv[2]) : 16, argc > 3 ? stgcmd_num(argv[3]) : 0,
              argc > 4 && std::strcmp(argv[4], "keep") == 0};
  randvrfy<FfCalls>(letter, run);
  qovsh_printf(env, "test_fioffs_randvrfy completed!\n");
  return 0;
}

// ---- large file ----

void lgf_usage(qovsh_env* env, const char* n) {
  qovsh_printf(env,
               "Usage: %s [slot] [bs] [fs]\n  Where bs is block size. \n  Where fs is file size to "
               "bs tested.\n",
               n);
}

void lgfvrfy(qovsh_env* env, char letter, uint32_t bs, uint32_t fs) {
  if (!drive_gate(letter)) return;
  char path[48];
  std::snprintf(path, sizeof path, "%c:\\test", letter);
  PfCalls::mkdir(path);
  // A file size of 0 means all the free space, capped at 4 GB less one byte because sizes here are
  // 32-bit.
  if (fs == 0) {
    DevInfo d{};
    if (const int rc = PfCalls::getdev(letter, &d); rc != 0) {
      qovsh_printf(env, "getdev error (%d)\n", rc);
      return;
    }
    fs = static_cast<uint32_t>(d.free_bytes > 0xffffffffu ? 0xffffffffu : d.free_bytes);
  }
  // The block size is cut to the file size so that at least one block is written. It is 0 after
  // this if 0 was typed or the drive has no free space, and the check below keeps it out of the
  // division.
  if (bs > fs) bs = fs;
  if (bs == 0) {
    qovsh_printf(env, "test_fioprf_lgfvrfy fail\n");
    return;
  }
  StgAlignBuf wbuf(bs);
  if (!wbuf.p) return;
  StgAlignBuf rbuf(bs);
  if (!rbuf.p) return;
  auto* w = static_cast<uint8_t*>(wbuf.p);
  auto* r = static_cast<uint8_t*>(rbuf.p);
  fill_random(w, bs);
  // Whole blocks only, with the remainder left out: 1000 bytes in blocks of 300 give 3 blocks and
  // a file of 900 bytes, which is the size printed. Every block holds the same random data, so one
  // buffer serves for writing and for checking.
  const uint32_t blocks = fs / bs;
  qovsh_printf(env, "bs: 0x%x    fs: 0x%x\n", bs, blocks * bs);
  qovsh_printf(env, "Start to write large file\n");
  // No step removes this file afterwards. It stays on the drive, and the next run opens the same
  // name for writing.
  std::snprintf(path, sizeof path, "%c:\\test\\test_lgfvrfy.bin", letter);
  int errors = 0;
  bool opened = false;
  {
    OpenFile<PfCalls> f(path, "w");
    if (!f.f) {
      qovsh_printf(env, "fopen '%s' failed (%d)\n", path, ff_errnum());
    } else {
      opened = true;
      for (uint32_t b = 0; b < blocks; ++b) {
        const uint32_t n = PfCalls::write(w, bs, f.f);
        if (n != bs) {
          qovsh_printf(env, "wrote %d bytes but return %d bytes\n", bs, static_cast<int>(n));
          ++errors;
          break;
        }
        qovsh_printf(env, ".");
      }
      qovsh_printf(env, "\n");
      if (const int rc = f.close(); rc != 0) qovsh_printf(env, "fclose failed (%d)\n", rc);
    }
  }
  // Reading is tried whenever the file could be opened for writing, even after a short write. It
  // asks for the full number of blocks again.
  if (opened) {
    qovsh_printf(env, "Start to read large file\n");
    OpenFile<PfCalls> f(path, "r");
    if (!f.f) {
      qovsh_printf(env, "fopen '%s' failed (%d)\n", path, ff_errnum());
    } else {
      for (uint32_t b = 0; b < blocks; ++b) {
        // Cleared for each block, because all blocks carry the same data and the previous one
        // would otherwise hide a read that delivers nothing.
        std::memset(r, 0, bs);
        const uint32_t n = PfCalls::read(r, bs, f.f);
        if (n != bs)
          qovsh_printf(env, "read %d bytes but return %d bytes\n", bs, static_cast<int>(n));
        // An error comes back as a very large unsigned number. Taking it as 0 keeps the comparison
        // inside the buffer, and the test of n against bs still counts the error.
        const uint32_t got = n > bs ? 0 : n;
        uint32_t diff = 0;
        for (uint32_t k = 0; k < got; ++k) diff += r[k] != w[k];
        if (diff) {
          printk("len=0x%x, err_cnt=0x%x", bs, diff);
          qovsh_printf(env, "write random pattern and verify fail\n");
        }
        if (n != bs || diff) {
          ++errors;
          break;
        }
        qovsh_printf(env, ".");
      }
      qovsh_printf(env, "\n");
      if (const int rc = f.close(); rc != 0) qovsh_printf(env, "fclose failed (%d)\n", rc);
    }
  }
  qovsh_printf(env, errors ? "test_fioprf_lgfvrfy fail\n" : "test_fioprf_lgfvrfy succeed\n");
}

int t_fioprf_lgfvrfy(qovsh_env* env, int argc, char** argv) {
  if (argc != 4) {
    lgf_usage(env, argv[0]);
    return -1;
  }
  char letter;
  if (const int rc = open_drive(env, argv[1], &letter, lgf_usage, argv[0])) return rc;
  lgfvrfy(env, letter, stgcmd_num(argv[2]), stgcmd_num(argv[3]));
  return 0;
}

// ---- UTF-16 names ----

void uc_usage(qovsh_env* env, const char* n) { qovsh_printf(env, "Usage: %s [slot]\n", n); }

void print_units(qovsh_env* env, const char* label, const char* text) {
  qovsh_printf(env, "%s", label);
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  // The text is passed as char but holds 16-bit units, so it ends at two zero bytes in one unit,
  // not at the first zero byte; plain letters have a zero half. The bound stops after 514 bytes,
  // or 257 units, if no end is found.
  for (size_t i = 0; i + 1 < 514 && (p[i] || p[i + 1]); i += 2)
    qovsh_printf(env, "0x%02x 0x%02x ", p[i], p[i + 1]);
  qovsh_printf(env, "\n");
}

int uc_body(qovsh_env* env, char letter) {
  // The drive name spelled out as bytes, low byte first: the letter, a colon and a 16-bit zero.
  // This body must run while the file API is switched to UTF-16, because each name it passes is in
  // that form.
  const char drive[] = {letter, 0, ':', 0, 0, 0};
  if (ff_chdir(drive) != 0) {
    qovsh_printf(env, "ff_chdir failed!\n");
    return -1;
  }
  const char16_t unicode[] = u"UNICODE";
  // The casts are needed because the file API takes char pointers in both modes. The steps build
  // on each other: the directory is made and entered first, and the names after it are relative to
  // it.
  if (ff_mkdir(reinterpret_cast<const char*>(unicode)) != 0) {
    qovsh_printf(env, "ff_mkdir failed!\n");
    return -1;
  }
  if (ff_chdir(reinterpret_cast<const char*>(unicode)) != 0) {
    qovsh_printf(env, "ff_chdir failed!\n");
    return -1;
  }
  if (ff_mkdir(reinterpret_cast<const char*>(u"A美B國C新D州EF")) != 0) {
    qovsh_printf(env, "ff_mkdir failed!\n");
    return -1;
  }
  FF_FILE* f =
      ff_fopen(reinterpret_cast<const char*>(u"NEWFILE.TXT"), reinterpret_cast<const char*>(u"w"));
  if (!f) {
    qovsh_printf(env, "ff_fopen failed!\n");
    return -1;
  }
  static constexpr char16_t TEXT[] = u"\xfeff這個文字檔是UNICODE\r\nThis file is UNICODE";
  // Ties the text to the record size: 36 units with the byte order mark make 72 bytes, and the 2
  // subtracted are the terminator, which is not written. Changing the text means changing the 72
  // and the 36 below.
  static_assert(sizeof TEXT - 2 == 72);
  uint8_t record[72];
  // The bytes are split by hand so the file is low byte first whatever the processor's own order.
  // The mark 0xfeff thus becomes FF FE at the start of the file.
  for (size_t i = 0; i < 36; ++i) {
    record[2 * i] = static_cast<uint8_t>(TEXT[i] & 0xff);
    record[2 * i + 1] = static_cast<uint8_t>(TEXT[i] >> 8);
  }
  if (ff_fwrite(record, sizeof record, 1, f) != 1) {
    qovsh_printf(env, "ff_fwrite failed!\n");
    ff_fclose(f);
    return 0;
  }
  ff_fclose(f);
  char16_t pattern[] = u"a:\\UNICODE\\*.*";
  // The letter a in the pattern is a placeholder for the tested drive. The full path makes the
  // search independent of the current directory.
  pattern[0] = static_cast<char16_t>(letter);
  // Static, so it takes no space on the shell's stack, and every call shares it. Two runs at the
  // same time would overwrite each other's search.
  static FF_DTA dta;
  for (int rc = ff_findfirst(reinterpret_cast<const char*>(pattern), 0x7f, &dta); rc == 0;
       rc = ff_findnext(&dta)) {
    if (dta.attr & 0x08) continue;
    print_units(env, "FileName: ", dta.name);
    print_units(env, "LongName: ", dta.long_name);
  }
  return 0;
}

int t_fioffs_uc(qovsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    uc_usage(env, argv[0]);
    return -1;
  }
  char letter;
  if (const int rc = open_drive(env, argv[1], &letter, uc_usage, argv[0])) return rc;
  qovsh_printf(env, "ffs unicode testing:\n");
  // The switch surrounds uc_body, whose early returns all come back here, so the mode is set back
  // to 0 whatever the outcome. A return added between the two calls would leave later commands
  // with UTF-16 names.
  if (ffuc_set(1) != 0) qovsh_printf(env, "set to unicode failed!\n");
  const int rc = uc_body(env, letter);
  if (ffuc_set(0) != 0) qovsh_printf(env, "set to ascii failed!\n");
  return rc;
}

}  // namespace

float t_fs_mbit_per_sec(uint64_t bytes, uint32_t ms) {
  // The shift by 17 turns bytes into whole Mbit of 2^20 bits, dropping the rest: 10485760 bytes
  // are 80 Mbit, and over 2000 ms that gives 40. Fewer than 131072 bytes count as 0. A time of 0
  // is taken as 1 ms to avoid dividing by zero.
  return static_cast<float>(bytes >> 17) / (static_cast<float>(ms ? ms : 1) / 1000.0f);
}

char t_fs_drive_letter(const char* word) {
  // Just the first character counts, so "c", "C" and "c:" all give c. Letters after m and a null
  // word give 0, which callers treat as no drive.
  const char c = word ? word[0] : 0;
  if (c >= 'a' && c <= 'm') return c;
  if (c >= 'A' && c <= 'M') return static_cast<char>(c - 'A' + 'a');
  return 0;
}

bool t_fs_card_present(char letter) {
  SCM_CARD_INFO i{};
  // The card manager is asked by number, counted from the letter a: drive c is 2. Both a failed
  // query and an empty slot count as absent. The letter must be lower case, as t_fs_drive_letter
  // returns it.
  return scardmgr_get_status(letter - 'a', &i) == 0 && i.present;
}

void t_fs_register() {
  // The two throughput targets are the same template built once for each family of calls, so a
  // change to its body affects both.
  cmd_register("fioprf_thruput", t_thruput<PfCalls>);
  cmd_register("fioprf_randvrfy", t_fioprf_randvrfy);
  cmd_register("fioprf_lgfvrfy", t_fioprf_lgfvrfy);
  cmd_register("fioffs_randvrfy", t_fioffs_randvrfy);
  cmd_register("fioffs_uc", t_fioffs_uc);
  cmd_register("fioffs_thruput", t_thruput<FfCalls>);
  t_fsmon_register();
}
