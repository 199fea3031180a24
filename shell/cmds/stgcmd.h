// What the storage commands share: the sub-command dispatch with its listing, the test patterns
// over a buffer and a pool-1 block released on every path.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel.h"
#include "pf.h"
#include "qovsh.h"
#include "scm.h"
#include "sysmem.h"
#include "sysutil.h"

// Dispatches argv[1] over the table; with no word prints heading and the rows (-1), with an
// unknown word the same (-2).
inline int stgcmd_dispatch(qovsh_env* env, const char* heading, const shell_subcmd* table, int argc,
                           char** argv) {
  bool known = false;
  for (const shell_subcmd* r = table; argc >= 2 && r->name && r->handler; ++r)
    known = known || std::strcmp(r->name, argv[1]) == 0;
  if (!known) {
    qovsh_printf(env, "%s", heading);
    for (const shell_subcmd* r = table; r->name && r->handler; ++r)
      qovsh_printf(env, "\t%s\n", r->name);
    return argc < 2 ? -1 : -2;
  }
  return shell_subcmd_dispatch(env, table, argc, argv);
}

inline uint32_t stgcmd_num(const char* word) {
  uint32_t v = 0;
  str_to_u32(word, &v);
  return v;
}

// The index of word in a null-ended list of names; -1 when absent.
inline int stgcmd_index(const char* const* names, const char* word) {
  for (int i = 0; names[i]; ++i)
    if (std::strcmp(names[i], word) == 0) return i;
  return -1;
}

enum class Pattern { Inc, Dec, Zero, Rand, Dump, None };

// Patterns a write accepts (inc, dec, zero, rand) or a read accepts (inc, dec, rand, dump).
inline Pattern stgcmd_pattern(const char* word, bool write) {
  if (std::strcmp(word, "inc") == 0) return Pattern::Inc;
  if (std::strcmp(word, "dec") == 0) return Pattern::Dec;
  if (std::strcmp(word, "rand") == 0) return Pattern::Rand;
  if (write && std::strcmp(word, "zero") == 0) return Pattern::Zero;
  if (!write && std::strcmp(word, "dump") == 0) return Pattern::Dump;
  return Pattern::None;
}

inline uint8_t stgcmd_expected(Pattern p, uint32_t i) {
  return p == Pattern::Dec ? static_cast<uint8_t>(255 - (i % 256)) : static_cast<uint8_t>(i % 256);
}

inline void stgcmd_fill(Pattern p, uint8_t* buf, uint32_t len) {
  for (uint32_t i = 0; i < len; ++i)
    buf[i] = p == Pattern::Zero   ? 0
             : p == Pattern::Rand ? static_cast<uint8_t>(std::rand() & 0xFF)
                                  : stgcmd_expected(p, i);
}

// A raw dump: 16 bytes a line between two rules.
inline void stgcmd_dump(qovsh_env* env, const uint8_t* buf, uint32_t len) {
  qovsh_printf(env, "==================");
  for (uint32_t i = 0; i < len; ++i) {
    if (i % 16 == 0) qovsh_printf(env, "\n");
    qovsh_printf(env, "%2x ", buf[i]);
  }
  qovsh_printf(env, "\n==================\n");
}

// The dump step of a pattern test that dumps: the raw bytes, then "success".
inline auto stgcmd_dumper(qovsh_env* env) {
  return [env](const uint8_t* p, uint32_t len) {
    stgcmd_dump(env, p, len);
    return true;
  };
}

// Checks an inc/dec buffer; at the first difference prints it in units of `unit` bytes under
// `what` ("sector", "page") and "failed!" and returns false.
inline bool stgcmd_check(qovsh_env* env, Pattern p, const uint8_t* buf, uint32_t len, uint32_t unit,
                         const char* what) {
  if (p != Pattern::Inc && p != Pattern::Dec) return true;
  for (uint32_t i = 0; i < len; ++i) {
    const uint8_t want = stgcmd_expected(p, i);
    if (buf[i] != want) {
      qovsh_printf(env, "%s %d byte %d is 0x%x but should be 0x%x\n", what,
                   static_cast<int>(i / unit), static_cast<int>(i % unit), buf[i], want);
      qovsh_printf(env, "failed!\n");
      return false;
    }
  }
  return true;
}

// One pattern test over `units` units of `unit` bytes: takes the buffer (-2 without memory), then
// fills and writes it, or reads and checks it. `head` prints the line before the transfer, `io`
// moves the buffer (its result is the command's), `dump` prints a dumped read and says whether
// "success" follows.
template <class Head, class Io, class Dump>
int stgcmd_pattern_test(qovsh_env* env, Pattern pat, bool write, uint32_t units, uint32_t unit,
                        const char* what, Head&& head, Io&& io, Dump&& dump);

// A block of pool 1, released when it goes out of scope.
struct StgBlock {
  uint8_t* p = nullptr;
  // wait: the waiting take; otherwise a take that fails at once when the pool is short.
  StgBlock(uint32_t size, bool wait) {
    VP blk = nullptr;
    const ER r = size == 0 ? E_PAR
                 : wait    ? get_mpl(HEAP_MPLID, size, &blk)
                           : pget_mpl(HEAP_MPLID, size, &blk);
    if (r == E_OK) p = static_cast<uint8_t*>(blk);
  }
  ~StgBlock() {
    if (p) rel_mpl(HEAP_MPLID, p);
  }
  StgBlock(const StgBlock&) = delete;
  StgBlock& operator=(const StgBlock&) = delete;
};

// The translation layer's partitions as typed, in number order, and their list in usage lines.
inline constexpr const char* NFTL_WORDS[] = {"prf", "cal", "raw", "stg", "stg2", nullptr};
inline constexpr const char NFTL_LIST[] = "prf|cal|raw|stg|stg2";
inline constexpr char NFTL_SEPARATOR[] = "-------------------------------------\n";
// A partition word, or "all" (the partition count).
inline int nftl_part_or_all(const char* w, int all) {
  return std::strcmp(w, "all") == 0 ? all : stgcmd_index(NFTL_WORDS, w);
}

template <class Head, class Io, class Dump>
int stgcmd_pattern_test(qovsh_env* env, Pattern pat, bool write, uint32_t units, uint32_t unit,
                        const char* what, Head&& head, Io&& io, Dump&& dump) {
  const uint64_t bytes = uint64_t{units} * unit;
  StgBlock buf(bytes > UINT32_MAX ? 0 : static_cast<uint32_t>(bytes), true);
  if (!buf.p) {
    qovsh_printf(env, "out of memory!\n");
    return -2;
  }
  const auto len = static_cast<uint32_t>(bytes);
  if (write) stgcmd_fill(pat, buf.p, len);
  head();
  const int r = io(buf.p);
  if (r < 0) {
    qovsh_printf(env, write ? "write error!\n" : "read error!\n");
    return -3;
  }
  if (!write && !stgcmd_check(env, pat, buf.p, len, unit, what)) return -1;
  if (!write && pat == Pattern::Dump && !dump(buf.p, len)) return r;
  qovsh_printf(env, "success\n");
  return r;
}

// A pool-1 buffer aligned for DMA, given back when it goes out of scope.
struct StgAlignBuf {
  void* p = nullptr;
  void* raw = nullptr;
  explicit StgAlignBuf(uint32_t size, uint32_t align = 32) {
    if (get_align_buf(&p, &raw, size, align, 1) != 0) p = raw = nullptr;
  }
  // False when the block could not be given back.
  bool release() {
    const bool ok = !raw || rel_align_buf(raw, 1) == 0;
    p = raw = nullptr;
    return ok;
  }
  ~StgAlignBuf() { release(); }
  StgAlignBuf(const StgAlignBuf&) = delete;
  StgAlignBuf& operator=(const StgAlignBuf&) = delete;
};

inline uint32_t stgcmd_now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

// The throughput measurement of a drive or partition of `total` sectors: `areas` areas, each
// written and then read in requests of `per` sectors through io(write, buf, sector, count), in
// Mbit/sec; with a card in drive D: the "MB,read,write" lines go to `log_path`. The data and the
// report come from the pools, never from memory the running firmware owns.
template <class Io>
void stgcmd_thruput(qovsh_env* env, uint32_t total, uint32_t per, uint32_t areas,
                    const char* log_path, Io&& io) {
  const uint32_t area_sectors = total / areas;
  const uint32_t area_mb = area_sectors / 2048;
  qovsh_printf(env, "area size: %d MB\n", static_cast<int>(area_mb));
  constexpr uint32_t LOG_SIZE = 32 * 1024;
  StgAlignBuf wbuf(per * 512);
  StgAlignBuf log(LOG_SIZE);
  if (!wbuf.p || !log.p) {
    qovsh_printf(env, "out of memory\n");
  } else {
    char* text = static_cast<char*>(log.p);
    size_t used = 0;
    text[0] = 0;
    auto* buf = static_cast<uint8_t*>(wbuf.p);
    // One area's pass in requests of `per` sectors: the elapsed milliseconds.
    auto pass = [&](uint32_t first, bool write) {
      const uint32_t t0 = stgcmd_now_ms();
      for (uint32_t done = 0; done < area_sectors; done += per)
        io(write, buf, first + done, area_sectors - done < per ? area_sectors - done : per);
      return stgcmd_now_ms() - t0;
    };
    for (uint32_t k = 0; k < areas; ++k) {
      const uint32_t first = k * area_sectors;
      const float mbit = static_cast<float>(area_sectors / 256);
      float mbps[2] = {};
      for (int write = 1; write >= 0; --write) {
        const float sec = static_cast<float>(pass(first, write)) / 1000.0f;
        mbps[write] = mbit / sec;
        qovsh_printf(env, "area %d start from %d MB", static_cast<int>(k),
                     static_cast<int>(k * area_mb));
        qovsh_printf(env, write ? "write time elapsed : %f sec\n" : "read time elapsed : %f sec\n",
                     static_cast<double>(sec));
        qovsh_printf(env,
                     write ? "write time throughput : %f Mbit/sec\n"
                           : "read time throughput : %f Mbit/sec\n",
                     static_cast<double>(mbps[write]));
      }
      if (used <= LOG_SIZE - 100) {
        const int n =
            std::snprintf(text + used, LOG_SIZE - used, "%d,%f,%f\n", static_cast<int>(k * area_mb),
                          static_cast<double>(mbps[0]), static_cast<double>(mbps[1]));
        if (n > 0) used += static_cast<size_t>(n) < LOG_SIZE - used ? n : LOG_SIZE - used - 1;
      }
    }
    SCM_CARD_INFO card{};
    if (scardmgr_get_status(SCM_DRIVE_SD, &card) == 0 && card.present) {
      PF_HANDLE* f = pf_fopen(log_path, "w");
      if (!f) {
        qovsh_printf(env, "fopen failed (%d)", ff_errnum());
      } else {
        if (pf_fwrite(text, 1, static_cast<uint32_t>(used), f) != used)
          qovsh_printf(env, "fwrite failed (%d)", ff_errnum());
        pf_fclose(f);
      }
    }
  }
  if (!wbuf.release() || !log.release()) qovsh_printf(env, "rel_align_buf failed\n");
}
