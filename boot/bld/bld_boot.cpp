// Booting the firmware: the partition loader on NAND and sector media, the check of every loaded
// image before it is used, gzip images inflated from the staging buffer, the tag list and the
// jump.
#include <zlib.h>

#include "arch/dram.h"
#include "arch/le.h"
#include "boot/bld.h"
#include "boot/bufs.h"
#include "boot/console.h"
#include "boot/fwprog.h"
#include "boot/hal.h"
#include "boot/nand.h"
#include "boot/sm.h"

namespace boot {

namespace {

// Indexed by partition number. The slot of the table itself is empty because bld_load_partition
// refuses PART_PTB before it looks up a name here.
constexpr const char* UPPER[BOOT_PARTS] = {"BST", "", "BLD", "PBA", "PRI", "BAK", "RMD", "ROM", "DSP"};
constexpr const char* LISTING[BOOT_PARTS] = {"BST:", "PTB:", "BLD:", "PBA:", "PRI:",
                                             "BAK:", "RMD:", "ROM:", "DSP:"};
// The order of the table's listing.
constexpr int PRINT_ORDER[8] = {PART_BST, PART_BLD, PART_PBA, PART_PRI,
                                PART_BAK, PART_RMD, PART_ROM, PART_DSP};

const ptb_entry* entry_of(const ptb& t, int id) { return ptb_entry_at(t, id); }

// Sector media are tested first, so a kind that satisfies both tests is loaded as sector media.
// With -1, bld_boot gives up before it reads the partition table.
int boot_medium(uint32_t kind) {
  if (boot_sector_media(kind)) return BLD_SM;
  if (kind & BOOT_NAND) return BLD_NAND;
  return -1;
}

// The inflater's heap: a bump allocator over the boot loader's 32 KB, emptied for each image.
struct heap {
  // DRAM address of the first free byte. It stays between BLD_HEAP_START and BLD_HEAP_END once
  // bld_inflate has set it, which heap_alloc's subtraction relies on.
  uint32_t next;
};
heap H;
voidpf heap_alloc(voidpf, uInt items, uInt size) {
  // The product is taken in 64 bits so that a large request cannot wrap to a small one, then
  // rounded up to 8 bytes: 5 items of 3 bytes take 16, not 15.
  const uint64_t n = (uint64_t{items} * size + 7) & ~uint64_t{7};
  // Comparing with what is left, instead of adding to the address, cannot overflow. It also
  // guarantees that n fits the 32-bit cast below. Z_NULL makes zlib end with a memory error.
  if (n > BLD_HEAP_END - H.next) return Z_NULL;
  void* p = dram_at<uint8_t>(H.next);
  H.next += static_cast<uint32_t>(n);
  return p;
}
// Single blocks are not given back; the whole heap is reclaimed when the next bld_inflate resets
// it.
void heap_free(voidpf, voidpf) {}

}  // namespace

// Inflates one complete gzip image in a single call and returns its inflated size, or a negative
// value. The output may be partly written when it fails.
int bld_inflate(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t room) {
  // This must come before inflateInit2, which already allocates from the heap. One shared heap
  // also means that two inflations cannot overlap.
  H.next = BLD_HEAP_START;
  z_stream z{};
  z.zalloc = heap_alloc;
  z.zfree = heap_free;
  // 15 asks for the full 32 KB window and adding 16 accepts the gzip wrapper alone, so zlib also
  // checks the CRC and length in the gzip trailer before it reports the end.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return -1;
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = in_len;
  z.next_out = out;
  z.avail_out = room;
  const int r = inflate(&z, Z_FINISH);
  const uint32_t n = static_cast<uint32_t>(z.total_out);
  inflateEnd(&z);
  // Callers look at the sign alone, so a non-negative result that is not the end of the stream is
  // turned into an error.
  if (r != Z_STREAM_END) return r < 0 ? r : Z_BUF_ERROR;
  return static_cast<int>(n);
}

namespace {

void fail(const char* name, const char* what) {
  uart_puts(name);
  uart_puts(what);
  uart_puts("failed!\r\n");
}

}  // namespace

void bld_print_entry(const char* name, const ptb_entry* e) {
  const uint8_t* p = e->b;
  const uint32_t len = get_le32(p + H_IMG_LEN);
  // An entry with the right magic but no image (length zero, or the all-ones pattern of erased
  // flash) is passed over silently. An entry without the magic is reported as damaged below,
  // whatever its length.
  if (get_le32(p + H_MAGIC) == PTB_MAGIC && (len == 0 || len == 0xffffffff)) return;
  uart_puts(name);
  if (get_le32(p + H_MAGIC) != PTB_MAGIC) {
    uart_puts(": partition appears damaged...\r\n");
    return;
  }
  // The version holds two 16-bit halves, so 0x00010002 prints as 1.2. The date holds the year in
  // the upper half, then a byte each for month and day: 0x07D90A0F prints as 2009/10/15.
  const uint32_t v = get_le32(p + H_VER_NUM), d = get_le32(p + H_VER_DATE);
  uart_puts(": 0x");
  uart_puthex32(get_le32(p + H_CRC));
  uart_puts(" ");
  uart_putdec(v >> 16);
  uart_puts(".");
  uart_putdec(v & 0xffff);
  uart_puts(" \t(");
  if (d >> 16) uart_putdec(d >> 16);
  else uart_puts("0000");
  uart_puts("/");
  uart_putdec((d >> 8) & 0xff);
  uart_puts("/");
  uart_putdec(d & 0xff);
  uart_puts(")\t0x");
  uart_puthex32(get_le32(p + H_MEM_ADDR));
  uart_puts(" 0x");
  uart_puthex32(get_le32(p + H_FLAG));
  uart_puts(" (");
  uart_putdec(len);
  uart_puts(")\r\n");
}

void bld_print_ptb(const ptb* t) {
  // Paired with PRINT_ORDER by position, not by partition number, so a change to one list needs
  // the same change in the other.
  static constexpr const char* LOWER[8] = {"bst", "bld", "pba", "pri", "bak", "rmd", "rom", "dsp"};
  for (int i = 0; i < 8; ++i) bld_print_entry(LOWER[i], entry_of(*t, PRINT_ORDER[i]));
}

// Reads an image of `length` bytes from the partition's good blocks in order. Bad blocks are
// stepped over without advancing dest, so the image is contiguous in memory.
int bld_nand_load(int id, uint8_t* dest, uint32_t length) {
  if (id < 0 || id >= BOOT_PARTS) return -1;
  const nand_dev& d = nand_get_dev();
  const nand_run run = d.part[id];
  const uint32_t ps = d.page_size, bs = ps * d.pages_per_block;
  uint8_t* bounce = buf_at(BUF_CHECK);
  uint32_t left = length;
  for (uint32_t b = run.start; b < run.start + run.count && left; ++b) {
    if (nand_check_bad_block(b)) continue;
    const uint32_t n = left < bs ? left : bs;
    // With 2048-byte pages and 64 pages per block, an image of 135000 bytes takes one full block
    // of 131072, then 3928 bytes from the next good one: 1 whole page and a rest of 1880.
    const uint32_t whole = n / ps, rest = n % ps;
    int r = whole ? nand_load_pages(b, 0, whole, dest) : 0;
    // A page is read as a whole, so the last partial page goes through the bounce buffer; reading
    // it straight to dest would write past the image's end. Only the last block can have a rest.
    if (r == 0 && rest) {
      r = nand_load_pages(b, whole, 1, bounce);
      if (r == 0) mem_copy(dest + whole * ps, bounce, rest);
    }
    if (r < 0) {
      uart_puts("failed!\r\n");
      return r;
    }
    dest += n;
    left -= n;
  }
  // Bad blocks left too little room: the image is not all there, and a part of it is no image.
  if (left) {
    uart_puts(UPPER[id]);
    uart_puts(": the partition's good blocks hold less than the image, failed!\r\n");
    return -1;
  }
  return 0;
}

// Zero or more means the image is in place: a gzip image gives its inflated size, while a plain
// one gives the reader's result, which is 0 from NAND. bld_boot depends on that difference when it
// works out the ramdisk's size.
int bld_load_partition(int medium, int id, const ptb_entry* entry, int verbose) {
  if (id == PART_PTB || id < 0 || id >= BOOT_PARTS) {
    uart_puts("illegal partition ID.\r\n");
    return -1;
  }
  const char* name = UPPER[id];
  const uint8_t* e = entry->b;
  if (get_le32(e + H_MAGIC) != PTB_MAGIC) return -1;
  const uint32_t len = get_le32(e + H_IMG_LEN), mem = get_le32(e + H_MEM_ADDR),
                 flag = get_le32(e + H_FLAG);
  if (len == 0 || len == 0xffffffff) return -2;
  if (flag & IMG_FLAG_NOLOAD) return -3;
  const bool gz = flag & IMG_FLAG_GZIP;
  const uint32_t dest = gz ? BLD_STAGING : mem;
  if (verbose) {
    uart_puts("loading ");
    uart_puts(name);
    uart_puts(" to 0x");
    uart_puthex32(dest);
    uart_puts("\r\n");
  }
  // The stored length must fit the partition and the place it is read to, and the inflated
  // image the room at its address below the staging buffer: a damaged entry must not make the
  // loader write past either.
  uint32_t part_room = 0;
  if (medium == BLD_SM) {
    const sm_part_entry* p = sm_get_partition(static_cast<uint32_t>(id));
    part_room = p ? p->count * SM_SECTOR : 0;
  } else {
    part_room = PART_SIZE[id];
  }
  // A plain image may run from its address up to the staging buffer. An address outside DRAM, or
  // at or above staging, gives a room of 0, and since len is not 0 here the test below refuses it.
  const uint32_t dest_room = gz ? BLD_STAGING_END - BLD_STAGING
                             : dram_check_range(mem, mem) == 0 && mem < BLD_STAGING ? BLD_STAGING - mem
                                                                                     : 0;
  if (len > part_room || len > dest_room) {
    fail(name, ": image length does not fit its partition or its place in memory, ");
    return FWPROG_LENGTH;
  }
  uint8_t* at = dram_at<uint8_t>(dest);
  int r;
  if (medium == BLD_NAND) {
    r = bld_nand_load(id, at, len);
  } else if (medium == BLD_SM) {
    const sm_part_entry* p = sm_get_partition(static_cast<uint32_t>(id));
    r = p && p->count ? sm_read_bytes(p->start, at, len) : -1;
    if (r < 0) uart_puts("failed!\r\n");
  } else {
    return -1;
  }
  if (r < 0) return r;
  // The stored bytes are checked before anything uses them: a cut update or a flipped bit is
  // refused here rather than started.
  const uint32_t crc = crc32(at, len);
  // For a gzip image the CRC covers the compressed bytes, so the inflater sees just input that has
  // matched its entry.
  if (crc != get_le32(e + H_CRC)) {
    uart_puts("verifying ");
    uart_puts(name);
    uart_puts(" crc ... 0x");
    uart_puthex32(crc);
    uart_puts(" != 0x");
    uart_puthex32(get_le32(e + H_CRC));
    uart_puts(" failed!\r\n");
    return FWPROG_CRC;
  }
  if (!gz) return r;
  // The earlier length test bounded a gzip image by the staging buffer alone, so the address for
  // its output is checked here, before the first write to it.
  if (dram_check_range(mem, mem) != 0 || mem >= BLD_STAGING) {
    fail(name, ": no room to inflate the image, ");
    return FWPROG_LENGTH;
  }
  // The output room ends where staging begins, so inflating cannot overwrite the compressed input
  // still being read.
  r = bld_inflate(at, len, dram_at<uint8_t>(mem), BLD_STAGING - mem);
  if (r < 0) fail(name, ": inflating the image ");
  return r;
}

// Each tag starts with its size in words, the two header words included, followed by its
// identifier. The caller passes zero for either ramdisk value to leave that tag out.
void bld_setup_tags(const char* cmdline, uint32_t mem_size, uint32_t rd_start, uint32_t rd_size) {
  uint8_t* t = dram_at<uint8_t>(BLD_TAGS);
  uint32_t at = 0;
  auto put = [&](uint32_t v) {
    put_le32(t + at, v);
    at += 4;
  };
  put(5), put(ATAG_CORE), put(1), put(4096), put(0);
  put(4), put(ATAG_MEM), put(mem_size), put(BLD_BASE);
  if (rd_start && rd_size) put(4), put(ATAG_INITRD2), put(rd_start), put(rd_size);
  const size_t n = cmdline ? string_len(cmdline) : 0;
  // An empty line, or one of 1024 characters or more, gets no tag at all; it is not cut short.
  if (n && n < 1024) {
    // The size word is the line's length plus 3, the firmware's own reading of it; the next tag
    // follows that many words on, over the zeros the start-up left.
    const uint32_t start = at;
    put(static_cast<uint32_t>(n + 3)), put(ATAG_CMDLINE);
    mem_copy(t + at, cmdline, n);
    // A line of 5 characters gets the size word 8, its text starts 8 bytes after `start`, and the
    // next tag starts 32 bytes after it.
    at = start + 4 * static_cast<uint32_t>(n + 3);
  }
  // A size of zero with a zero identifier ends the list.
  put(0), put(0);
}

// What the loader says and stops before it jumps to a loaded image.
static void leave_for(uint32_t mem, int verbose) {
  if (verbose) {
    uart_puts("jumping to 0x");
    uart_puthex32(mem);
    uart_puts(" ...\r\n");
  }
  bld_net_stop();
}

// Returns only when it does not jump. The ramdisk and ROM images are optional, but a failed PRI
// load ends the boot.
int bld_boot(const char* cmdline, int verbose) {
  const int medium = boot_medium(rct_get_flash_type());
  if (medium < 0) return -1;
  ptb t;
  if (int r = fwprog_get_ptb(&t); r < 0) return r;
  if (verbose) {
    bld_print_ptb(&t);
    for (int id = 0; id < BOOT_PARTS; ++id) {
      uint32_t start = 0, count = 0;
      if (medium == BLD_SM) {
        const sm_part_entry* p = sm_get_partition(static_cast<uint32_t>(id));
        if (p) start = p->start, count = p->count;
      } else {
        start = nand_get_dev().part[id].start, count = nand_get_dev().part[id].count;
      }
      uart_puts(LISTING[id]);
      uart_putdec(start);
      uart_puts("/");
      uart_putdec(count);
      uart_puts("\r\n");
    }
    uart_puts("\r\n");
  }
  uint32_t rd_start = 0, rd_size = 0;
  const ptb_entry* rmd = entry_of(t, PART_RMD);
  if (int r = bld_load_partition(medium, PART_RMD, rmd, verbose); r >= 0) {
    rd_start = get_le32(rmd->b + H_MEM_ADDR);
    // A gzip ramdisk must be announced with its inflated size, which is r. A plain one from NAND
    // returns 0, so its size is the stored length.
    rd_size = r ? static_cast<uint32_t>(r) : get_le32(rmd->b + H_IMG_LEN);
  }
  // The result is dropped on purpose of control flow: the boot goes on whether or not this image
  // was loaded.
  bld_load_partition(medium, PART_ROM, entry_of(t, PART_ROM), verbose);
  const ptb_entry* pri = entry_of(t, PART_PRI);
  const int r = bld_load_partition(medium, PART_PRI, pri, verbose);
  if (r < 0) return r;
  const uint32_t mem = get_le32(pri->b + H_MEM_ADDR);
  if (!mem) return r;
  leave_for(mem, verbose);
  // Written after the loads, since the ramdisk's tag needs the size found by loading it.
  bld_setup_tags(cmdline, BLD_MEMORY_SIZE, rd_start, rd_size);
  jump_to_image(mem, BLD_TAGS);
}

// The unnamed command line is not used; it gives this function the same signature as bld_boot, so
// that the prompt's boot_with can call either.
int bld_boot_pba(const char*, int verbose) {
  const uint32_t kind = rct_get_flash_type();
  // Unlike boot_medium, this compares whole values, except for BOOT_STRAP8, which is tested as a
  // bit. Anything else is refused.
  const int medium = kind == 1 ? BLD_NAND : (kind == 4 || kind == BOOT_SM || kind & BOOT_STRAP8) ? BLD_SM : -1;
  if (medium < 0) return -1;
  ptb t;
  if (int r = fwprog_get_ptb(&t); r < 0) return r;
  const ptb_entry* pba = entry_of(t, PART_PBA);
  const int r = bld_load_partition(medium, PART_PBA, pba, verbose);
  if (r < 0) return r;
  const uint32_t mem = get_le32(pba->b + H_MEM_ADDR);
  if (!mem) return r;
  leave_for(mem, verbose);
  jump_to_image(mem, BLD_TAGS);
}

}  // namespace boot
