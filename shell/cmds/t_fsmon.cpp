// Two "t" targets that watch a card over time: chk_low_spd writes without pause (to files or to
// the raw sectors) and flags every sample of the write speed under a limit; fast_ecn checks the
// storage layer's fast empty-cluster count against the file system's own, on a FAT32 layout it
// can lay out itself. The written data come from a pool buffer, never from memory the firmware
// owns.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arch/le.h"
#include "cmds.h"
#include "fat_format.h"
#include "kernel.h"
#include "pf.h"
#include "printk.h"
#include "scm.h"
#include "stg_fsi.h"
#include "stgcmd.h"
#include "t_stg.h"
#include "test_target.h"
#include "uart.h"

namespace {

// Also the size of the data buffer in test_fast_ecn_format, so a single write in fast_files must
// not be longer than this.
constexpr uint32_t CHUNK = 0x80000;       // the fast-count files' unit of writing
constexpr uint32_t ALIGN_UNIT = 8192;     // sectors: the fast layout's alignment
constexpr uint32_t FAST_SPC = 64;         // sectors per cluster of the fast layout
constexpr int FAST_FILES = 16;

// One module record: the monitor's statistics live for one run, the drive slot stays.
struct {
  // Volatile because on_key sets it from the UART callback while the write loops poll it.
  volatile bool stop;
  int fast_slot;  // the fast layout's sector writer writes here
} fm;

// Running totals of one monitor call. bytes and t0 belong to the open sample and start afresh when
// close_sample closes it; the other fields last until summary prints them.
struct SpeedStats {
  int samples = 0;
  int low = 0;
  int run = 0;
  int longest = 0;
  float lowest = 200.0f;
  float highest = 0.0f;
  // Where the open sample began, in bytes for the file monitor and in sectors for the raw one.
  uint64_t last_pos = 0;
  uint64_t bytes = 0;
  uint32_t t0 = 0;
};

void on_key(uint32_t) { fm.stop = true; }

// The UART callback for one run, removed on every way out.
struct KeyStop {
  KeyStop() {
    // Cleared before the callback is added, so a key from an earlier run cannot end this one and a
    // key pressed right after registration is not lost.
    fm.stop = false;
    uart_add_rx_callback(0, on_key);
  }
  ~KeyStop() { uart_del_rx_callback(0, on_key); }
  // A copy would remove the callback a second time, and while the original still needs it.
  KeyStop(const KeyStop&) = delete;
  KeyStop& operator=(const KeyStop&) = delete;
};

// Closes the open sample when the interval has passed; `pos` is the position printed for the
// next sample. `phy` drops the low-speed line's trailing line end.
void close_sample(SpeedStats& s, uint32_t interval_ms, uint32_t limit, uint64_t pos, bool phy) {
  const uint32_t now = stgcmd_now_ms();
  // Unsigned subtraction stays right when the millisecond counter wraps. With the default interval
  // of 0 this never returns early, so each write is its own sample.
  if (now - s.t0 < interval_ms) return;
  ++s.samples;
  const float rate = t_fs_mbit_per_sec(s.bytes, now - s.t0);
  printk("%lu,%f", static_cast<unsigned long>(s.last_pos), static_cast<double>(rate));
  s.last_pos = pos;
  if (rate > s.highest) {
    // The first sample sets only highest, so a later, faster one must hand the old maximum down.
    // With rates 30 then 40, highest goes from 0 to 30, then lowest takes 30 and highest takes 40.
    // With 30 then 25, the branch below sets lowest to 25.
    if (s.highest != 0.0f && s.highest <= s.lowest) s.lowest = s.highest;
    s.highest = rate;
  } else if (rate < s.lowest) {
    s.lowest = rate;
  }
  if (rate < static_cast<float>(limit)) {
    ++s.low;
    ++s.run;
    printk(phy ? "\n\r--[%d]low speed (%d times)! rate: %f Mbit/sec--"
               : "\n\r--[%d]low speed (%d times)! rate: %f Mbit/sec--\n\r",
           s.low, s.run, static_cast<double>(rate));
  } else {
    if (s.run > s.longest) s.longest = s.run;
    s.run = 0;
  }
  // The clock is read again instead of reusing now, so the time spent printing is not charged to
  // the next sample.
  s.t0 = stgcmd_now_ms();
  s.bytes = 0;
}

void banner(const char* what, uint32_t bs, uint32_t ms, uint32_t lim) {
  printk_raw("\r\n------- start %s write -------\r\nbs = %d, time interval = %d ms, limit = %d "
             "Mbit/sec\r\npress any key to stop...\r\n",
             what, static_cast<int>(bs), static_cast<int>(ms), static_cast<int>(lim));
  // The callers create KeyStop before the banner, so a key pressed during this second already
  // counts and the loop then makes no write.
  dly_tsk(1000);
}

void summary(const SpeedStats& s) {
  printk_raw("\r\n\ntotal calc %d times\r\nlow speed %d times\r\nmax access speed is %f "
             "Mbit/sec\r\nmin access speed is %f Mbit/sec\r\nmax consecutive number is %d "
             "times\r\n\n",
             s.samples, s.low, static_cast<double>(s.highest), static_cast<double>(s.lowest),
             s.longest);
}

void monitor_file(char letter, uint32_t bs, uint32_t ms, uint32_t lim, const uint8_t* data) {
  PF_DEVINFO dev{};
  if (const int rc = pf_getdev(letter, &dev); rc != 0) {
    printk("getdev error (%d)", rc);
    return;
  }
  // The number of whole blocks that fit in the free space. The cast comes first so that the
  // product is formed in 64 bits: 1,000,000 clusters of 64 sectors of 512 bytes are already about
  // 32 GB.
  const uint64_t writes =
      uint64_t{dev.free_clusters} * dev.sectors_per_cluster * dev.bytes_per_sector / bs;
  SpeedStats s;
  KeyStop keys;
  banner("file", bs, ms, lim);
  for (bool again = true; again;) {
    again = false;
    char path[32];
    std::snprintf(path, sizeof path, "%c:\\test%d.bin", letter,
                  static_cast<int>(stgcmd_now_ms() & 0xffff));
    PF_HANDLE* f = pf_fopen(path, "w");
    if (!f) {
      printk("'%s' %s!\n", path, qovsh_ferr_text());
      break;
    }
    s.t0 = stgcmd_now_ms();
    for (uint64_t j = 0; j < writes && !fm.stop; ++j) {
      s.bytes += bs;
      if (pf_fwrite(data, 1, bs, f) != bs) {
        // Reaching the file size limit is not a failure: this file is closed below and the outer
        // loop goes on in a new one. Any other write error ends the run after the close.
        if (ff_errnum() == PF_ERRNUM_TOOBIG) again = true;
        else printk("[FAILED]%s!\n", qovsh_ferr_text());
        break;
      }
      close_sample(s, ms, lim, (j + 1) * bs, false);
    }
    if (const int rc = pf_fclose(f); rc != 0) printk("fclose failed (%d)", rc);
    if (again) printk("\n\r--over 4GB limit, write to the other file--\n\r");
  }
  summary(s);
}

void monitor_phy(char letter, uint32_t bs, uint32_t ms, uint32_t lim, const uint8_t* data) {
  SCM_CARD_INFO card{};
  scardmgr_get_status(letter - 'a', &card);
  // Sectors per write, for example 256 for the default block of 0x20000 bytes. The division below
  // drops a remainder, so sectors at the card's end that do not fill a block are not written.
  const uint32_t per = bs / 512;
  const uint32_t writes = per ? card.total_sectors / per : 0;
  SpeedStats s;
  KeyStop keys;
  banner("phy", bs, ms, lim);
  s.t0 = stgcmd_now_ms();
  // Writing starts at sector 0 and runs upwards, so this mode destroys the partition table and the
  // file system on the card.
  for (uint32_t i = 0; i < writes && !fm.stop; ++i) {
    s.bytes += bs;
    // A failed write ends the run without a message of its own; the summary still covers the
    // samples closed so far.
    if (scm_write_sectors(letter - 'a', data, i * per, per) < 0) break;
    close_sample(s, ms, lim, uint64_t{i} * per, true);
  }
  summary(s);
}

void low_usage(qovsh_env* env, const char* n) {
  qovsh_printf(env,
               "Usage: %s [slot] [bs] [ms] [lim] [mode]\n  bs is an option means block size of "
               "each write.\n  ms is an option means each sampiling time.\n  lim is an option "
               "means the lowest write speed in Mbs.\n  mode is an option [phy] means phyical "
               "access\n",
               n);
}

int t_chk_low_spd(qovsh_env* env, int argc, char** argv) {
  if (argc < 2 || argc > 6) {
    low_usage(env, argv[0]);
    return -1;
  }
  const char letter = t_fs_drive_letter(argv[1]);
  if (!letter) {
    low_usage(env, argv[0]);
    return -2;
  }
  if (!t_fs_card_present(letter)) return -3;
  // Defaults: blocks of 128 KB, a sample after every write, and a limit of 20 Mbit/sec.
  const uint32_t bs = argc > 2 ? stgcmd_num(argv[2]) : 0x20000;
  const uint32_t ms = argc > 3 ? stgcmd_num(argv[3]) : 0;
  const uint32_t lim = argc > 4 ? stgcmd_num(argv[4]) : 20;
  // Any other word here, or none, selects the file monitor, so raw writing has to be asked for
  // exactly.
  const bool phy = argc > 5 && std::strcmp(argv[5], "phy") == 0;
  // A block must hold whole sectors: a block size of 0 would write nothing and divide by it.
  if (bs == 0 || bs % 512 != 0) {
    low_usage(env, argv[0]);
    return -1;
  }
  StgAlignBuf buf(bs);
  if (!buf.p) {
    printk("cannot allocate %d memory!", static_cast<int>(bs));
    return -1;
  }
  // Filled once; both monitors send this same block again and again, so preparing data costs no
  // time inside a sample.
  std::memset(buf.p, 0x5a, bs);
  const auto* data = static_cast<const uint8_t*>(buf.p);
  if (phy) monitor_phy(letter, bs, ms, lim, data);
  else monitor_file(letter, bs, ms, lim, data);
  qovsh_printf(env, "chk_low_spd completed!\n");
  return 0;
}

// ---- the fast empty-cluster count ----

int32_t fast_write(const void* mem, uint32_t first, uint32_t count) {
  // The format helpers take a writer that has no slot parameter, so the slot comes from
  // fm.fast_slot, which t_fast_ecn must set before the format starts.
  return scm_write_sectors(fm.fast_slot, mem, first, count) < 0 ? -1 : 0;
}

// Returns the number of units, not the rounded value: 8193 with a unit of 8192 gives 2, and 0
// gives 0. Callers multiply by the unit when they need sectors.
uint32_t round_up(uint32_t v, uint32_t unit) { return (v + unit - 1) / unit; }

// The FAT32 layout of `sectors` sectors: 64-sector clusters, the data area on an 8192-sector
// boundary, the FAT just large enough for the clusters.
FAT_FORMAT_PARAM fast_layout(uint32_t sectors) {
  FAT_FORMAT_PARAM p{};
  p.heads = sectors / 2048 <= 4096 ? 128 : 255;
  p.sectors_per_track = 63;
  // A starting size that is never too small: one FAT sector holds 128 entries of 4 bytes, and 128
  // clusters of 64 sectors are 8192 sectors. It ignores the space taken by the system area, so the
  // search mostly goes downwards.
  uint32_t fat = round_up(sectors, ALIGN_UNIT);
  uint32_t reserved = 0, hidden = 0;
  // Each turn either settles, shrinks the FAT by one or moves the volume by one unit: bounded.
  for (int turn = 0; turn < 4096; ++turn) {
    // The fewest whole units that hold both FATs and leave at least one reserved sector. The next
    // step adds a unit when fewer than 9 remain, so reserved starts between 9 and 8200.
    const uint32_t n = 2 * fat / ALIGN_UNIT + 1;
    reserved = n * ALIGN_UNIT - 2 * fat;
    if (reserved < 9) reserved += ALIGN_UNIT;
    const uint32_t sys = reserved + 2 * fat;
    const uint32_t m = round_up(sys, ALIGN_UNIT) ? round_up(sys, ALIGN_UNIT) : 1;
    // sys is a whole number of units by construction, so this difference is 0 and the next line
    // makes it 8192: the volume starts one unit into the card.
    hidden = m * ALIGN_UNIT - sys;
    if (hidden != ALIGN_UNIT) hidden += ALIGN_UNIT;
    bool settled = false;
    while (!settled) {
      const uint32_t clusters = (sectors - hidden - sys) / FAST_SPC;
      // FAT sectors needed at 32 bits per entry and 4096 bits per sector; the 2 extra entries are
      // the reserved ones at the start of a FAT.
      const uint32_t need = round_up((clusters + 2) * 32, 4096);
      if (need == fat) {
        settled = true;
      } else if (fat < need) {
        // Whole units keep the data area aligned, and each unit added to hidden takes 128 clusters
        // away, which lowers need by one FAT sector.
        reserved += ALIGN_UNIT;
        hidden += ALIGN_UNIT;
      } else {
        break;
      }
    }
    if (settled) break;
    // Example for 4096 MB, 8388608 sectors: fat starts at 1024, but 130816 clusters need only
    // 1023. The next turn has fat 1023, reserved 6146 and hidden 8192, and settles; the data area
    // starts at 8192 + 6146 + 2046 = 16384.
    --fat;
  }
  p.first_sector = hidden;
  // Inclusive, whereas sectors below is a count that starts at hidden.
  p.last_sector = sectors - 1;
  p.reserved = reserved;
  p.sectors = sectors - hidden;
  p.sectors_per_cluster = FAST_SPC;
  p.sectors_per_fat = fat;
  p.fat_width = 32;
  p.part_type = 0x0B;
  p.root_entries = 0;
  return p;
}

int32_t fast_format(qovsh_env* env, char letter, uint32_t mb) {
  qovsh_printf(env, "format to %d mb\n", static_cast<int>(mb));
  const FAT_FORMAT_PARAM p = fast_layout(mb * 2048);
  StgAlignBuf buf(16384, 8);
  if (!buf.p) {
    qovsh_printf(env, "test_fast_ecn_format get_align_buf() failed");
    return -1;
  }
  auto* img = static_cast<uint8_t*>(buf.p);
  // Off the old volume first: its caches written back at an unmount after the new layout would
  // land on it.
  pf_unmount(letter, 1);
  int32_t rc = 0;
  // Built here only to read the layout back: reserved sectors at offset 14, number of FATs at 16,
  // sectors per FAT at 36. The sum must be taken before the memset wipes the image.
  fat_build_boot_sector(&p, img);
  // The clearing runs from sector 0 through the gap, the reserved area, the FATs and the first
  // cluster. In the 4096 MB example that is 8192 + 6146 + 2046 + 64 = 16448 sectors, or 514 writes
  // of 32.
  const uint32_t clear = p.first_sector + get_le16(img + 14) + get_le32(img + 36) * img[16] +
                         p.sectors_per_cluster;
  std::memset(img, 0, 16384);
  for (uint32_t s = 0; s < clear && rc >= 0; s += 32)
    rc = fast_write(img, s, clear - s < 32 ? clear - s : 32);
  if (rc >= 0) {
    fat_build_mbr(&p, img);
    rc = fast_write(img, 0, 1);
  }
  if (rc >= 0) rc = fat_write_boot_sectors(&p, fast_write);
  if (rc >= 0) {
    // The buffer holds the MBR by now, so the boot sector is built again for create_fat.
    fat_build_boot_sector(&p, img);
    rc = create_fat(&p, img, fast_write);
  }
  // Released before rc is looked at, so a failed write gives the buffer back too.
  if (!buf.release()) {
    qovsh_printf(env, "rel_align_buf() failed for sdfs_format buffer");
    return -1;
  }
  if (rc < 0) return rc;
  stg_check_format(letter - 'a');
  if (pf_mount(letter) != 0) qovsh_printf(env, "pf_mount fail on %c\n", letter);
  return 0;
}

// The fast count against the file system's after each of 16 files. The job's own output: the
// test runs in the job's task.
int32_t fast_files(qovsh_env* env, char letter, const uint8_t* data) {
  const int slot = letter - 'a';
  qovsh_printf(env, "%d files to be tested\n\n", FAST_FILES);
  for (int k = 0; k < FAST_FILES; ++k) {
    char path[32];
    std::snprintf(path, sizeof path, "%c:\\test%d.bin", letter, k);
    qovsh_printf(env, "write to file---%s\n", path);
    PF_HANDLE* f = pf_fopen(path, "w");
    if (!f) {
      qovsh_printf(env, "fopen fail");
      return 0;
    }
    uint64_t total = 0;
    for (int c = 0; c < 16; ++c) {
      const uint32_t units = static_cast<uint32_t>(std::rand() & 15);
      // A draw of 0 becomes one short write of 128 KB; the others are 1 to 15 chunks. A file is
      // thus at most 16 * 15 * 0x80000 = 125829120 bytes, which fits the int printed below.
      const uint32_t len = units ? units * CHUNK : 0x20000;
      for (uint32_t done = 0; done < len; done += CHUNK) {
        const uint32_t n = len - done < CHUNK ? len - done : CHUNK;
        if (pf_fwrite(data, 1, n, f) != n) {
          qovsh_printf(env, "zod2 write fail\n");
          pf_fclose(f);
          return -1;
        }
      }
      total += len;
    }
    qovsh_printf(env, "write block size %d Byte\n", static_cast<int>(total));
    if (const int rc = pf_fclose(f); rc < 0) return rc;
    // The same unmount and mount precede both counts, so the two printed times are taken under
    // like conditions.
    scm_umount(slot);
    scm_mount(slot);
    // Switched off so that pf_getdev gives the file system's own count to compare with; the fast
    // count is then called directly.
    stg_fast_ecn_enable(0);
    uint32_t t0 = stgcmd_now_ms();
    PF_DEVINFO dev{};
    pf_getdev(letter, &dev);
    qovsh_printf(env, "RiVidu2 %d ms\n", static_cast<int>(stgcmd_now_ms() - t0));
    scm_umount(slot);
    scm_mount(slot);
    t0 = stgcmd_now_ms();
    const int32_t fast = stg_count_free_clusters(slot, 0);
    qovsh_printf(env, "QOVA %d ms\n", static_cast<int>(stgcmd_now_ms() - t0));
    // The sign is tested first because an error code cast to unsigned would look like a huge
    // cluster count.
    if (fast < 0 || static_cast<uint32_t>(fast) != dev.free_clusters) {
      qovsh_printf(env, "Fail!!\n");
      qovsh_printf(env, "empty clusters :\nFrom FS: %d\nFrom QOVA: \t%d\n",
                        static_cast<int>(dev.free_clusters), static_cast<int>(fast));
      return -1;
    }
    qovsh_printf(env, "empty clusters: %d..........ok\n\n", static_cast<int>(fast));
  }
  return 0;
}

int32_t test_fast_ecn_format(qovsh_env* env, char letter, uint32_t gb, bool format) {
  SCM_CARD_INFO card{};
  scardmgr_get_status(letter - 'a', &card);
  const uint32_t card_mb = card.total_sectors / 2048;
  if (card_mb < 2048) {
    qovsh_printf(env, "Fast ecn only used on FAT32 storage over 2GB\n");
    return -1;
  }
  if (format) {
    uint32_t mb = gb * 1024;
    // A size above the card's is cut to the card: 32 GB asked for on a card of 30000 MB formats
    // 30000 MB.
    if (mb > card_mb) mb = card_mb;
    if (const int32_t rc = fast_format(env, letter, mb); rc < 0) return rc;
  }
  StgAlignBuf buf(CHUNK);
  if (!buf.p) {
    qovsh_printf(env, "test_fast_ecn_format get_align_buf() failed");
    return -1;
  }
  std::memset(buf.p, 0xa5, CHUNK);
  return fast_files(env, letter, static_cast<const uint8_t*>(buf.p));
}

void ecn_usage(qovsh_env* env, const char* n) {
  qovsh_printf(env,
               "Usage: %s [slot]\nUsage: %s [slot] [size(GB)]\nUsage: %s [status]\nUsage: %s "
               "[on|off]\n",
               n, n, n, n);
}

int t_fast_ecn(qovsh_env* env, int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    ecn_usage(env, argv[0]);
    return -1;
  }
  // The words are tried before the slot, so status, on and off need no card.
  if (argc == 2) {
    if (std::strcmp(argv[1], "status") == 0) {
      qovsh_printf(env, "fast_ecn mode = %d\n", stg_fast_ecn_enabled());
      return 0;
    }
    if (std::strcmp(argv[1], "on") == 0 || std::strcmp(argv[1], "off") == 0) {
      // The second letter tells the two words apart, as only on and off get here.
      const bool on = argv[1][1] == 'n';
      stg_fast_ecn_enable(on ? 1 : 0);
      qovsh_printf(env, on ? "fast_ecn mode turns on\n" : "fast_ecn mode turns off\n");
      return 0;
    }
  }
  uint32_t gb = 0;
  if (argc == 3) {
    gb = stgcmd_num(argv[2]);
    // The size is checked before the drive is touched; up to 32 GB the sector count, 67108864,
    // also fits 32 bits easily.
    if (gb < 3 || gb > 32) return 0;
  }
  const char letter = t_fs_drive_letter(argv[1]);
  if (!letter) {
    ecn_usage(env, argv[0]);
    return -2;
  }
  fm.fast_slot = letter - 'a';
  // Giving a size is what requests the format and so erases the card; with a slot alone the files
  // go onto the existing volume.
  const int32_t rc = test_fast_ecn_format(env, letter, gb, argc == 3);
  qovsh_printf(env, "test_fast_ecn completed!\n");
  return rc;
}

}  // namespace

// The handlers have internal linkage, so the shell can reach them only through the pointers passed
// here.
void t_fsmon_register() {
  cmd_register("chk_low_spd", t_chk_low_spd);
  cmd_register("fast_ecn", t_fast_ecn);
}
