// The memory map, the translation tables, the heap pools and aligned buffers, the C-library
// heap, cache maintenance and the CPU identification.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "ktest.h"
#include "sim/cp15.h"
#include "sys_heap.h"
#include "systest.h"

namespace {

// Checks the system services on a simulated board by what they leave behind: printed text, map
// records, table words read back from DRAM, heap counts and the number of coprocessor 15
// operations. The bodies run as tasks inside ktest::run, so most checks are made there, while
// printed output and the way the run stopped are judged from the result it returns. Tests that use
// the map or the pools first call mmu_setup or systest::system_start, and those that allocate from
// the C-library heap first build its region table. The translation tables are judged by a decoder
// written here, which shares no code with the set-up it checks.
TEST(MemoryMap, UsageLines) {
  auto r = ktest::run([] {
    systest::system_start();
    mem_map_print();
  });
  EXPECT_EQ(r.tap,
            "Memory Usage:\r\n"
            "fios/dma:           0xc0000000 - 0xc007ffff [0x00080000]\r\n"
            "rtos + app:         0xc0100000 - 0xc074ffff [0x00650000]\r\n"
            "cached heap:        0xc0760000 - 0xc349ffff [0x02d40000]\r\n"
            "non-cached heap:    0xc34a0000 - 0xc34fffff [0x00060000]\r\n"
            "dsp:                0xc3500000 - 0xc7ffffff [0x04b00000]\r\n"
            "total memory: 0x08000000\r\n");
}

TEST(MemoryMap, Record) {
  ktest::run([] {
    mmu_setup();
    const sys_mem_map_t& m = sys_mem_map;
    // Region ends are inclusive, so size is end - start + 1: 0xC349FFFF - 0xC0760000 + 1 =
    // 0x2D40000. The neighbour checks below add 1 to an end for the same reason.
    EXPECT_EQ(m.cached_heap.start, 0xC0760000u);
    EXPECT_EQ(m.cached_heap.end, 0xC349FFFFu);
    EXPECT_EQ(m.cached_heap.size, 0x2D40000u);
    // The second heaps are empty, and their start addresses only mark the edge of DRAM: 0xC7FFFFFF
    // is its last byte and 0xC8000000 the first address past it. Their size has to be looked at
    // before the start is used.
    EXPECT_EQ(m.cached_heap2.start, 0xC8000000u);
    EXPECT_EQ(m.cached_heap2.size, 0u);
    EXPECT_EQ(m.noncached_heap2.start, 0xC7FFFFFFu);
    EXPECT_EQ(m.noncached_heap2.size, 0u);
    EXPECT_EQ(m.unused1.size + m.unused2.size + m.ramdisk.size, 0u);
    EXPECT_EQ(m.total, 0x8000000u);
    // Every region lies in DRAM, the heaps beside each other below the DSP.
    EXPECT_EQ(m.noncached_heap.end + 1, m.dsp.start);
    EXPECT_EQ(m.cached_heap.end + 1, m.noncached_heap.start);
    EXPECT_EQ(m.dsp.end, DRAM_PHYS_BASE + DRAM_SIZE - 1);
  });
}

// An independent decoder of ARMv5 short descriptors (first-level sections and coarse tables of
// small pages), reading the tables where the translation-table base register points.
struct Xlat {
  // Starts true, so a path through translate that returns early reports a fault without setting
  // anything.
  bool fault = true;
  bool section = false;
  uint32_t pa = 0;
  bool c = false, b = false;
  unsigned ap = 0;       // the access bits; for small pages all four subpages must agree
  unsigned domain = 0;
};

// Walks the tables as the hardware would. For va 0xC0101234 the first-level index is 0xC01; if
// that entry is a coarse table, the second-level index is 0x01 and the page offset 0x234. Bad
// descriptor bits are reported as test failures from in here, not through the result.
Xlat translate(uint32_t ttb, uint32_t va) {
  Xlat x;
  // One word describes each megabyte, so the top 12 bits of the address pick one of 4096 entries.
  const uint32_t l1 = dram_at<uint32_t>(ttb)[va >> 20];
  switch (l1 & 3) {
    case 2:  // section
      x.fault = false;
      x.section = true;
      // A section keeps the upper 12 bits of the descriptor and takes the lower 20 from the
      // address, so the result is the full physical address and not just its base.
      x.pa = (l1 & 0xFFF00000) | (va & 0xFFFFF);
      x.b = l1 & 4;
      x.c = l1 & 8;
      x.ap = (l1 >> 10) & 3;
      x.domain = (l1 >> 5) & 0xF;
      EXPECT_TRUE(l1 & 0x10) << "bit 4 of a section must be one";
      return x;
    case 1: {  // coarse table
      x.domain = (l1 >> 5) & 0xF;
      // A coarse table has 256 words, one for each 4 KB page of the megabyte, and is therefore
      // aligned to 1 KB; the mask strips the type and domain bits from its address.
      const uint32_t l2 = dram_at<uint32_t>(l1 & 0xFFFFFC00)[(va >> 12) & 0xFF];
      // The domain is already filled in here, but fault is still true, so an unmapped page inside
      // a mapped megabyte counts as a fault.
      if ((l2 & 3) != 2) return x;  // only small pages are used
      x.fault = false;
      x.pa = (l2 & 0xFFFFF000) | (va & 0xFFF);
      x.b = l2 & 4;
      x.c = l2 & 8;
      const unsigned ap0 = (l2 >> 4) & 3;
      // A small page has four 2-bit access fields, at bits 4, 6, 8 and 10, one for each 1 KB
      // quarter. The single ap result is meaningful only if they agree.
      for (int i = 1; i < 4; ++i) EXPECT_EQ((l2 >> (4 + 2 * i)) & 3, ap0) << std::hex << va;
      x.ap = ap0;
      return x;
    }
    // Type 0 is a fault entry and type 3 a fine table. Neither is expected in these tables, so
    // both come back as a fault.
    default:
      return x;
  }
}

TEST(MemoryMap, TranslationTablesDecodeAsListed) {
  ktest::run([] {
    mmu_setup();
    const uint32_t ttb = sim::cp15().value(2, 0, 0);
    ASSERT_EQ(ttb, MMU_TTB_PHYS);
    // The first-level table holds 4096 words, 0x4000 bytes, and the ARM architecture requires it
    // to be aligned to its own size.
    ASSERT_EQ(ttb % 0x4000, 0u);
    EXPECT_LE(mmu_coarse_used(), MMU_COARSE_MAX);
    enum Kind { FAULT, IO_SECT, PAGE_CB, PAGE_NC, PAGE_RO, DSP_SECT };
    // Compares one address with its expected mapping. An ASSERT in a lambda returns from the
    // lambda only, so a wrong address is reported and the loops below go on to the next one.
    auto expect = [&](uint32_t va, Kind k, uint32_t pa) {
      const Xlat x = translate(ttb, va);
      // No SCOPED_TRACE here: its per-thread record would outlive this task's host thread.
      const std::string where = (testing::Message() << std::hex << "va 0x" << va).GetString();
      if (k == FAULT) {
        EXPECT_TRUE(x.fault) << where;
        return;
      }
      ASSERT_FALSE(x.fault) << where;
      EXPECT_EQ(x.pa, pa) << where;
      EXPECT_EQ(x.domain, 0u) << where;
      switch (k) {
        // Device registers and DSP memory share these attributes: sections, neither cached nor
        // buffered, open to reads and writes. The two names only keep the ranges below readable.
        case IO_SECT: case DSP_SECT:
          EXPECT_TRUE(x.section) << where;
          EXPECT_FALSE(x.c) << where;
          EXPECT_FALSE(x.b) << where;
          EXPECT_EQ(x.ap, 3u) << where;
          break;
        case PAGE_CB:
          EXPECT_FALSE(x.section) << where;
          EXPECT_TRUE(x.c) << where;
          EXPECT_TRUE(x.b) << where;
          EXPECT_EQ(x.ap, 3u) << where;
          break;
        case PAGE_NC:
          EXPECT_FALSE(x.section) << where;
          EXPECT_FALSE(x.c) << where;
          EXPECT_FALSE(x.b) << where;
          EXPECT_EQ(x.ap, 3u) << where;
          break;
        case PAGE_RO:  // write-through, read-only under ROM protection
          EXPECT_FALSE(x.section) << where;
          EXPECT_TRUE(x.c) << where;
          EXPECT_FALSE(x.b) << where;
          // Access bits 0 give read-only access only while the R bit of the control register is
          // set and S is clear, which is why those two bits are checked at the end of this test.
          EXPECT_EQ(x.ap, 0u) << where;
          break;
        default: break;
      }
    };
    // Every section outside the page-mapped ranges, at its first and last byte.
    for (uint64_t s = 0; s < 4096; ++s) {
      const uint32_t va = static_cast<uint32_t>(s << 20);
      // The two offsets show that the whole megabyte is carried through: the last byte of a
      // section must translate to base + 0xFFFFF.
      for (uint32_t off : {0u, 0xFFFFFu}) {
        const uint32_t a = va + off;
        // Two ranges match no branch and are left to the page loops below: 0xC0000000 to
        // 0xC34FFFFF and the top megabyte from 0xFFF00000.
        if (va < 0x60000000) expect(a, FAULT, 0);
        else if (va < 0x80000000) expect(a, IO_SECT, a);
        else if (va < 0xC0000000) expect(a, FAULT, 0);
        else if (va >= 0xC3500000 && va < 0xC8000000) expect(a, DSP_SECT, a);
        else if (va >= 0xC8000000 && va < 0xFFF00000) expect(a, FAULT, 0);
      }
    }
    // Every page of the page-mapped DRAM range.
    const uint32_t text_end = FW_IMAGE_START + FW_TEXT_SIZE;
    const sys_mem_map_t& m = sys_mem_map;
    // Covers 0x3500 pages, 13568 in all, each at its first and last word. A page is expected to be
    // cached and buffered unless one of the tests below puts it in another kind.
    for (uint32_t va = 0xC0000000; va < 0xC3500000; va += 0x1000) {
      Kind k = PAGE_CB;
      // The loop begins at the start of this region, so comparing with its end is enough. The end
      // is inclusive, hence the less-or-equal sign.
      if (va <= m.fios_dma.end) k = PAGE_NC;
      else if (va >= m.noncached_heap.start && va <= m.noncached_heap.end) k = PAGE_NC;
      else if (va >= FW_IMAGE_START && va < text_end) k = PAGE_RO;
      expect(va, k, va);
      expect(va + 0xFFC, k, va + 0xFFC);
    }
    // The top megabyte: the image's first megabyte, read-only; the high vectors see its first
    // page.
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t va = 0xFFF00000 + (i << 12);
      // The vector page is the one exception to a linear mapping. With ARM's high vectors at
      // 0xFFFF0000 that is i = 0xF0, which must show the image's first page instead of the page at
      // offset 0xF0000.
      expect(va, PAGE_RO, va == HIGH_VECTORS ? FW_IMAGE_START : FW_IMAGE_START + (i << 12));
    }
    // The MMU, caches, write buffer and high vectors are on; alignment checks and S protection
    // off, R on; domain 0 is a client.
    const uint32_t cr = sim::cp15().value(1, 0, 0);
    // The mask picks bits 0 to 3, 8, 9, 12 and 13. 0x320D has bits 0, 2, 3, 9, 12 and 13 set,
    // which leaves bit 1 (alignment checks) and bit 8 (S protection) as the two that must be
    // clear.
    EXPECT_EQ(cr & 0x330F, 0x320Du) << std::hex << cr;
    EXPECT_TRUE(cr & (1u << 12));
    // A client domain has its access bits checked, whereas a manager domain would ignore them and
    // make the read-only pages writable. The other fifteen domains are 0, no access, so each
    // mapping has to use domain 0.
    EXPECT_EQ(sim::cp15().value(3, 0, 0), 1u);
    EXPECT_EQ(icache_is_on(), 1);
    EXPECT_EQ(dcache_is_on(), 1);
    mmu_disable();
    EXPECT_EQ(sim::cp15().value(1, 0, 0) & 1u, 0u);
  });
}

// The printed geometry fixes the numbers used by the cache tests below: 16 KB in 4 ways of 32-byte
// lines gives 128 lines, or 4096 bytes, in each way.
TEST(CpuId, Lines) {
  auto r = ktest::run([] { cpu_id_print(); });
  EXPECT_EQ(r.tap,
            "cache id trademark: 0x41\r\n"
            "cache id architecture: 0x6\r\n"
            "Architecture (ARMv5TEJ)\r\n"
            "cache id part number: 0x926\r\n"
            "cache id revision: 0x5\r\n"
            "cache type: write back\r\n"
            "separate i-cache and d-cache\r\n"
            "cache type d-cache size: 16 KB\r\n"
            "cache type d-cache associativities: 0x4\r\n"
            "cache type d-cache multiplier: 0x0\r\n"
            "cache type d-cache line size: 32 byte\r\n"
            "cache type i-cache size: 16 KB\r\n"
            "cache type i-cache associativities: 0x4\r\n"
            "cache type i-cache multiplier: 0x0\r\n"
            "cache type i-cache line size: 32 byte\r\n");
}

// ---- the heap pools and aligned buffers ----

TEST(AlignedBuffers, AlignmentAndRelease) {
  ktest::run([] {
    systest::system_start();
    // Remembers whether a raw block ever began on an aligned address. Without the final check on
    // it, the branch for that case could go unused and the test would still pass.
    bool saw_aligned_raw = false;
    for (uint32_t align : {4u, 8u, 32u, 4096u}) {
      for (int cached : {1, 0}) {
        void *a = nullptr, *raw = nullptr;
        ASSERT_EQ(get_align_buf(&a, &raw, 1000, align, cached), 0);
        const uint32_t pa = dram_phys(a), praw = dram_phys(raw);
        EXPECT_EQ(pa % align, 0u);
        // The aligned address lies 1 to align bytes above the raw one, never on it. With align 32,
        // a raw address ending in 0x40 gives one ending in 0x60, a full step further on.
        EXPECT_GE(pa - praw, 1u);
        EXPECT_LE(pa - praw, align);
        if (praw % align == 0) {
          EXPECT_EQ(pa, praw + align);
          saw_aligned_raw = true;
        }
        const mem_region& heap = cached ? sys_mem_map.cached_heap : sys_mem_map.noncached_heap;
        EXPECT_GE(praw, heap.start);
        EXPECT_LE(pa + 1000 - 1, heap.end);
        // Release takes the raw pointer, not the aligned one, together with the same cached flag,
        // which names the pool the block came from.
        EXPECT_EQ(rel_align_buf(raw, cached), 0);
      }
    }
    EXPECT_TRUE(saw_aligned_raw);
  });
}

TEST(AlignedBuffers, ExhaustedPoolFailsWithItsMessage) {
  auto r = ktest::run([] {
    systest::system_start();
    // The first request equals the heap's 0x60000 bytes, and the step up to an aligned address
    // puts it over the limit.
    void *a = nullptr, *raw = nullptr;
    // More than the whole non-cached heap.
    EXPECT_EQ(get_align_buf(&a, &raw, 0x60000, 32, 0), -1);
    // Take the non-cached heap block by block until it refuses.
    std::vector<void*> raws;
    // The bound only keeps a pool that never refuses from looping for ever. At most 24 blocks of
    // 0x4000 bytes fit in 0x60000, and the alignment room makes it fewer.
    for (int i = 0; i < 1000; ++i) {
      if (get_align_buf(&a, &raw, 0x4000, 32, 0) != 0) break;
      raws.push_back(raw);
    }
    EXPECT_GT(raws.size(), 10u);
    EXPECT_LT(raws.size(), 1000u);
    for (void* p : raws) EXPECT_EQ(rel_align_buf(p, 0), 0);
    // Succeeds only if the releases above really gave the memory back, because the same request
    // was refused when the pool was full.
    EXPECT_EQ(get_align_buf(&a, &raw, 0x4000, 32, 0), 0);
  });
  EXPECT_NE(r.tap.find("pget_mpl() failed in get_align_buf\r\n"), std::string::npos) << r.tap;
}

TEST(MemoryPools, ContextCheckFollowsTheBootOption) {
  for (const char* cmdline : {"rtksys_assert=on", "rtksys_assert=off", ""}) {
    // Only the explicit "on" turns the check on; an empty command line must behave like "off".
    // With it on, the call from the handler halts the system, otherwise the run reaches its normal
    // power-off.
    const bool on = std::string(cmdline) == "rtksys_assert=on";
    auto r = ktest::run(
        [] {
          systest::system_start();
          // A task service called from an interrupt handler.
          systest::in_isr([] { dly_tsk(1); });
        },
        10 * sim::NS_PER_S, cmdline);
    EXPECT_EQ(r.stop, on ? sim::Stop::Halted : sim::Stop::PowerOff) << cmdline;
    const bool printed = r.console.find("RTKSYS CONTEXT ASSERTION!(RTK\\kernel\\kw\\dly_tsk:49)\r\n") !=
                         std::string::npos;
    EXPECT_EQ(printed, on) << cmdline << ": " << r.console;
  }
}

// ---- the C-library heap ----

uint32_t phys(const void* p) { return dram_phys(p); }
// Three of the heap's regions, each 0x8000 bytes long: 256 units of 128 bytes, then two regions of
// 32 units of 1024 bytes.
constexpr uint32_t R128 = 0xC0718000, R1K_A = 0xC0720000, R1K_B = 0xC0728000;

TEST(ClibHeap, UnitChoices) {
  ktest::run([] {
    ASSERT_EQ(sys_heap_init(), 0);
    const int32_t t128 = sys_heap_free_units(R128), ta = sys_heap_free_units(R1K_A),
                  tb = sys_heap_free_units(R1K_B);
    EXPECT_EQ(t128, 256);
    EXPECT_EQ(ta, 32);
    EXPECT_EQ(tb, 32);
    struct Case {
      size_t size;
      uint32_t region;
      int units;
    } cases[] = {
        {100, R128, 1},    // 116 bytes fit a 128-byte unit
        {112, R128, 1},
        {113, R1K_A, 1},   // 129 bytes: the first region with 1024-byte units
        {200, R1K_A, 1},
        {1008, R1K_A, 1},
        {1009, R1K_B, 2},  // no unit holds it: consecutive units, largest unit first
        {2000, R1K_B, 2},
    };
    for (const Case& c : cases) {
      const int32_t before = sys_heap_free_units(c.region);
      void* p = clib_malloc(c.size);
      ASSERT_NE(p, nullptr) << c.size;
      // The pointer handed out lies behind a header inside the same region, so the lowest possible
      // address is the region's start plus the header.
      EXPECT_GE(phys(p), c.region + SYS_HEAP_HDR) << c.size;
      EXPECT_LT(phys(p), c.region + 0x8000) << c.size;
      EXPECT_EQ(before - sys_heap_free_units(c.region), c.units) << c.size;
      const auto* h = reinterpret_cast<const sys_heap_hdr*>(static_cast<uint8_t*>(p) - 16);
      // The header records the whole units taken, header included, not the size asked for: 1009
      // bytes need 1025 with the header, so 2 units and a recorded size of 2048.
      EXPECT_EQ(h->size, c.units * (c.region == R128 ? 128u : 1024u));
      EXPECT_EQ(h->owner, static_cast<uint32_t>(ktest::ROOT_ID));
      // Writes every byte asked for before the free. If the block were too small, the write could
      // spoil the heap's own data, and the count checked below might not return to its old value.
      std::memset(p, 0x5A, c.size);
      clib_free(p);
      EXPECT_EQ(sys_heap_free_units(c.region), before) << c.size;
    }
    // A block is cut from the end of its chunk.
    void* p = clib_malloc(2000);
    // 2000 + 16 bytes take 2 units, the last 2048 bytes of the region, so the data begins at
    // 0xC072F810, just past the header at 0xC072F800.
    EXPECT_EQ(phys(p), R1K_B + 0x8000 - 2048 + 16);
    clib_free(p);
    EXPECT_EQ(clib_malloc(0), nullptr);
  });
}

TEST(ClibHeap, BadFreesChangeNothing) {
  ktest::run([] {
    ASSERT_EQ(sys_heap_init(), 0);
    auto* p = static_cast<uint8_t*>(clib_malloc(2000));
    ASSERT_NE(p, nullptr);
    // 30 at this point, since the block holds 2 of the 32 units. The refused frees below must
    // leave it there.
    const int32_t units = sys_heap_free_units(R1K_B);
    EXPECT_EQ(sys_heap_free(p + 1024), SYS_HEAP_ERR);  // the second unit of the block
    EXPECT_EQ(sys_heap_free(p + 4), SYS_HEAP_ERR);
    EXPECT_EQ(sys_heap_free(p + 1), SYS_HEAP_ERR);
    EXPECT_EQ(sys_heap_free(nullptr), SYS_HEAP_ERR);
    int local = 0;
    EXPECT_EQ(sys_heap_free(&local), SYS_HEAP_ERR);  // not even in DRAM
    EXPECT_EQ(sys_heap_free(dram_ptr(0xC0400010)), SYS_HEAP_ERR);  // in DRAM, in no region
    EXPECT_EQ(sys_heap_free_units(R1K_B), units);
    EXPECT_EQ(sys_heap_free(p), 0);
    EXPECT_EQ(sys_heap_free(p), SYS_HEAP_ERR);  // twice
    EXPECT_EQ(sys_heap_free_units(R1K_B), 32);
  });
}

TEST(ClibHeap, ReallocCopiesOnlyTheOldData) {
  ktest::run([] {
    ASSERT_EQ(sys_heap_init(), 0);
    auto* first = static_cast<uint8_t*>(clib_malloc(100));
    auto* second = static_cast<uint8_t*>(clib_malloc(100));
    // The second block lies just below the first: copying more than its own 112 data bytes
    // would bring the first block's header and data along.
    ASSERT_EQ(second + 128, first);
    std::memset(first, 0xAA, 100);
    // 112 bytes is all the data a 128-byte unit has room for behind its 16-byte header, 12 more
    // than were asked for.
    std::memset(second, 0x55, 112);
    auto* grown = static_cast<uint8_t*>(clib_realloc(second, 500));
    ASSERT_NE(grown, nullptr);
    // All 112 bytes must arrive, not just the 100 requested, because the heap knows the old block
    // only by its unit size.
    for (int i = 0; i < 112; ++i) ASSERT_EQ(grown[i], 0x55) << i;
    // Copying too far would show here: bytes 112 to 127 would hold the first block's header, and
    // 0xAA would follow from byte 128.
    for (int i = 112; i < 500; ++i) ASSERT_EQ(grown[i], 0) << i;
    EXPECT_EQ(sys_heap_free(second), SYS_HEAP_ERR) << "the old block was released";
    // Shrinking copies the new size only; size 0 frees.
    auto* small = static_cast<uint8_t*>(clib_realloc(grown, 10));
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small[9], 0x55);
    EXPECT_EQ(clib_realloc(small, 0), nullptr);
    EXPECT_EQ(sys_heap_free(small), SYS_HEAP_ERR);
    auto* fresh = static_cast<uint8_t*>(clib_realloc(nullptr, 20));
    EXPECT_NE(fresh, nullptr);
    // A failed grow keeps the old block.
    EXPECT_EQ(clib_realloc(fresh, 0x100000), nullptr);
    // A successful free proves that the block was still allocated after the refused grow.
    EXPECT_EQ(sys_heap_free(fresh), 0);
    clib_free(first);
  });
}

TEST(ClibHeap, ExhaustionReturnsNullAndFreeingMergesBack) {
  ktest::run([] {
    ASSERT_EQ(sys_heap_init(), 0);
    std::vector<void*> blocks;
    for (int i = 0; i < 10000; ++i) {
      // Sizes run from 300 to 1200 in steps of 150. With the header the two largest need 1066 and
      // 1216 bytes, more than one 1024-byte unit, so blocks of one and two units lie mixed.
      void* p = clib_malloc(300 + (i % 7) * 150);
      if (!p) break;
      blocks.push_back(p);
    }
    EXPECT_GT(blocks.size(), 30u);
    EXPECT_LT(blocks.size(), 10000u);
    EXPECT_EQ(clib_malloc(4000), nullptr);
    EXPECT_EQ(clib_malloc(0x9000), nullptr);  // larger than any region
    // Free every other block, then the rest: the regions end as one chunk each again.
    for (size_t i = 0; i < blocks.size(); i += 2) EXPECT_EQ(sys_heap_free(blocks[i]), 0);
    // The first pass left holes between live blocks, so each block freed now has free space beside
    // it to join.
    for (size_t i = 1; i < blocks.size(); i += 2) EXPECT_EQ(sys_heap_free(blocks[i]), 0);
    EXPECT_EQ(sys_heap_free_units(R1K_A), 32);
    EXPECT_EQ(sys_heap_free_units(R1K_B), 32);
    // A free count of 32 would also be reached by scattered units. This request succeeds only if
    // they form one unbroken run.
    void* whole = clib_malloc(0x8000 - 16);  // all 32 units of one region in one run
    EXPECT_NE(whole, nullptr);
    clib_free(whole);
  });
}

TEST(ClibHeap, RegionTable) {
  ktest::run([] {
    // A region with no whole unit and one overlapping an earlier one are skipped.
    const sys_heap_cfg t1[] = {{0xC0718000, 0x1000, 128},
                               {0xC0720000, 0x100, 1024},
                               {0xC0718800, 0x1000, 128},
                               {0xC0728000, 0x1000, 512},
                               {0, 0, 0}};
    // Skipped entries are no error: the result is 0 and the good regions work. The third entry
    // begins 0x800 bytes into the first, and the second is smaller than its own unit. An all-zero
    // entry ends the table.
    EXPECT_EQ(sys_heap_init_with(t1), 0);
    EXPECT_EQ(sys_heap_free_units(0xC0718000), 32);
    // -1 means that no region starts at this address, which sets a skipped region apart from a
    // full one with 0 free units.
    EXPECT_EQ(sys_heap_free_units(0xC0720000), -1);
    EXPECT_EQ(sys_heap_free_units(0xC0728000), 8);
    // An eleventh region ends the adding.
    std::vector<sys_heap_cfg> t2;
    for (uint32_t i = 0; i < 11; ++i) t2.push_back({0xC0718000 + i * 0x1000, 0x1000, 128});
    t2.push_back({0, 0, 0});
    EXPECT_EQ(sys_heap_init_with(t2.data()), SYS_HEAP_ERR);
    // The ten regions added before the error stay usable, each with 0x1000 / 128 = 32 units.
    EXPECT_EQ(sys_heap_free_units(0xC0718000 + 9 * 0x1000), 32);
    EXPECT_EQ(sys_heap_free_units(0xC0718000 + 10 * 0x1000), -1);
    EXPECT_EQ(sys_heap_init(), 0);
  });
}

// Locks are counted, so interrupts come back on only with the unlock that matches the first lock.
// An inner section can therefore not open the outer one.
TEST(ClibHeap, NestedInterruptLock) {
  ktest::run([] {
    irq_lock_nested();
    irq_lock_nested();
    EXPECT_TRUE(arch_cpsr_get() & CPSR_I);
    irq_unlock_nested();
    EXPECT_TRUE(arch_cpsr_get() & CPSR_I);
    irq_unlock_nested();
    EXPECT_FALSE(arch_cpsr_get() & CPSR_I);
    irq_unlock_nested();  // at count 0: nothing
    EXPECT_FALSE(arch_cpsr_get() & CPSR_I);
  });
}

// ---- cache maintenance ----

struct CacheOps {
  uint64_t clean_line, flush_line, inv_line, clean_all, flush_all, drain;
};
// Reads the running totals, keyed by the CRn, CRm and op2 numbers of the coprocessor instruction.
// The order of the values must follow the order of the fields in CacheOps.
CacheOps cache_ops() {
  const sim::Cp15& c = sim::cp15();
  return {c.count(7, 10, 1), c.count(7, 14, 1), c.count(7, 6, 1),
          c.count(7, 10, 3), c.count(7, 14, 3), c.count(7, 10, 4)};
}
CacheOps delta(const CacheOps& a, const CacheOps& b) {
  return {b.clean_line - a.clean_line, b.flush_line - a.flush_line, b.inv_line - a.inv_line,
          b.clean_all - a.clean_all,   b.flush_all - a.flush_all,   b.drain - a.drain};
}
// Turns the six counts into one text, so a single comparison covers them all and a failure shows
// every operation that was done.
std::string str(const CacheOps& d) {
  return "clean " + std::to_string(d.clean_line) + " flush " + std::to_string(d.flush_line) +
         " inv " + std::to_string(d.inv_line) + " clean-all " + std::to_string(d.clean_all) +
         " flush-all " + std::to_string(d.flush_all) + " drain " + std::to_string(d.drain);
}

TEST(CacheMaintenance, LinesWholeCacheAndTheNonCachedHeap) {
  ktest::run([] {
    mmu_setup();
    // Starts 16 bytes into a 32-byte line on purpose. Cleaning 40 bytes touches offsets 0x10 to
    // 0x37, thus 2 lines, and 0xFFFF bytes reach 2049 lines. From 0x10000 bytes on, one
    // whole-cache operation replaces the loop.
    void* cached = dram_ptr(0xC1000010);
    void* uncached = dram_ptr(sys_mem_map.noncached_heap.start + 0x100);
    // Invalidating has no such switch, since dropping the whole cache would also lose unwritten
    // data of others: 0x20000 bytes mean 4096 line operations, and nothing needs draining.
    struct Case {
      const char* what;
      std::function<void()> op;
      const char* expect;
    } cases[] = {
        {"clean 40 at +16", [&] { clean_d_cache_region(cached, 40); },
         "clean 2 flush 0 inv 0 clean-all 0 flush-all 0 drain 1"},
        {"clean 0xFFFF", [&] { clean_d_cache_region(cached, 0xFFFF); },
         "clean 2049 flush 0 inv 0 clean-all 0 flush-all 0 drain 1"},
        {"clean 0x10000", [&] { clean_d_cache_region(cached, 0x10000); },
         "clean 0 flush 0 inv 0 clean-all 1 flush-all 0 drain 1"},
        {"flush 64 at +16", [&] { flush_d_cache_region(cached, 64); },
         "clean 0 flush 3 inv 0 clean-all 0 flush-all 0 drain 1"},
        {"flush 1 MB", [&] { flush_d_cache_region(cached, 0x100000); },
         "clean 0 flush 0 inv 0 clean-all 0 flush-all 1 drain 1"},
        {"invalidate 40", [&] { inv_d_cache_region(cached, 40); },
         "clean 0 flush 0 inv 1 clean-all 0 flush-all 0 drain 0"},
        {"invalidate 0x20000", [&] { inv_d_cache_region(cached, 0x20000); },
         "clean 0 flush 0 inv 4096 clean-all 0 flush-all 0 drain 0"},
        {"clean in the non-cached heap", [&] { clean_d_cache_region(uncached, 0x10000); },
         "clean 0 flush 0 inv 0 clean-all 0 flush-all 0 drain 0"},
        {"flush in the non-cached heap", [&] { flush_d_cache_region(uncached, 40); },
         "clean 0 flush 0 inv 0 clean-all 0 flush-all 0 drain 0"},
        {"invalidate in the non-cached heap", [&] { inv_d_cache_region(uncached, 64); },
         "clean 0 flush 0 inv 0 clean-all 0 flush-all 0 drain 0"},
    };
    for (const Case& c : cases) {
      // The counters include the set-up and the earlier cases, so each case is judged by the
      // difference across its own call.
      const CacheOps before = cache_ops();
      c.op();
      EXPECT_EQ(str(delta(before, cache_ops())), c.expect) << c.what;
    }
  });
}

TEST(CacheMaintenance, InstructionCacheLocking) {
  ktest::run([] {
    void* code = dram_ptr(0xC0100000);
    EXPECT_EQ(lock_i_cache_region(code, 4097), -1) << "more than 128 lines";
    const uint64_t prefetch0 = sim::cp15().count(7, 13, 1);
    // The result is the lock bit of the way used. 4096 bytes fill way 0 with 128 prefetches; the
    // shorter regions that follow still take a whole way each, giving 2 and then 4.
    EXPECT_EQ(lock_i_cache_region(code, 4096), 1);
    EXPECT_EQ(sim::cp15().count(7, 13, 1) - prefetch0, 128u);
    EXPECT_EQ(lock_i_cache_region(code, 100), 2);
    EXPECT_EQ(lock_i_cache_region(code, 100), 4);
    // Bits 0, 1 and 2 are set: three ways are locked and one is left for ordinary code.
    EXPECT_EQ(sim::cp15().value(9, 0, 1), 7u);
    EXPECT_EQ(lock_i_cache_region(code, 100), 8) << "way 3 is never locked";
    unlock_i_cache(2);
    EXPECT_EQ(lock_i_cache_region(code, 32), 1);
    unlock_i_cache(0);
    EXPECT_EQ(sim::cp15().value(9, 0, 1), 0u);
  });
}

}  // namespace
