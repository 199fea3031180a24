/*
 * Builds the delivered files in memory as byte vectors, with their header and table words stored
 * little-endian. Images are placed on 2048-byte boundaries, and a table of start and end offsets
 * tells the reader where they are. layout_words works these offsets out separately from the code
 * that appends the images, so both must use the same order, the same rounding and the same
 * starting offset.
 */
#include "boot/pack.h"

#include <zlib.h>

#include <cstring>

#include "boot/hostimg.h"
#include "boot/nand.h"
#include "boot/ptb.h"
#include "boot/sm.h"

namespace bootpack {

namespace {

constexpr uint32_t ALIGN = 2048, HEAD_WORDS = 102, FW_MAGIC = 0x33219fbd;
// The translation layer's partitions (pref, calib, raw, stg2) and its reserve parameters.
constexpr uint32_t NFTL_SIZE[4] = {0x80000, 0x40000, 0x500000, 0};
constexpr uint32_t NFTL_PARAM[20] = {1000, 24, 5,    0,  1000, 24, 5,    0,  1000, 24,
                                     24,   0,  1000, 24, 24,   16, 1000, 24, 24,   16};

void put(bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Pads with zeros: 2049 bytes become 4096, while a size already on a boundary stays.
void align(bytes& b) { b.resize((b.size() + ALIGN - 1) / ALIGN * ALIGN, 0); }

}  // namespace

bytes make_image(const bytes& body, uint32_t ver_num, uint32_t ver_date, uint32_t mem_addr,
                 uint32_t flag) {
  bytes out(boot::IMG_HEADER_SIZE, 0);
  const uint32_t crc =
      static_cast<uint32_t>(::crc32(0, body.data(), static_cast<uInt>(body.size())));
  const uint32_t w[7] = {crc,      ver_num, ver_date,       static_cast<uint32_t>(body.size()),
                         mem_addr, flag,    boot::IMG_MAGIC};
  for (int i = 0; i < 7; ++i) put(out, 4 * i, w[i]);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bytes gzip(const bytes& data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  // The bound is large enough for the whole stream, so a single deflate call with Z_FINISH
  // completes it.
  bytes out(deflateBound(&z, data.size()) + 64);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bytes layout_words(const std::vector<image>& images, uint32_t first) {
  bytes head(HEAD_WORDS * 4, 0);
  uint32_t at = first;
  // The end offset excludes the padding: from 408, an image of 3000 bytes gets 2048 and 5048, and
  // the next starts at 6144. Slots must be 0 to 6, since word 14 holds the magic; a slot without
  // an image keeps 0 and 0, which fwprog_main skips.
  for (const image& im : images) {
    at = (at + ALIGN - 1) / ALIGN * ALIGN;
    put(head, 8 * im.slot, at);
    at += static_cast<uint32_t>(im.data.size());
    put(head, 8 * im.slot + 4, at);
  }
  put(head, 14 * 4, FW_MAGIC);
  boot::nand_run runs[boot::BOOT_PARTS];
  boot::nand_layout(128 * 1024, runs);
  boot::sm_part_entry sm[boot::SM_PARTS];
  // A total of 0 will do, because the boot partitions copied below are counted up from sector 0
  // and do not depend on it.
  boot::sm_layout(0, sm);
  for (int i = 0; i < boot::BOOT_PARTS; ++i) {
    put(head, (15 + 2 * i) * 4, runs[i].start);
    put(head, (16 + 2 * i) * 4, runs[i].count);
    put(head, (51 + 2 * i) * 4, sm[i].start);
    put(head, (52 + 2 * i) * 4, sm[i].count);
    put(head, (69 + i) * 4, boot::PART_SIZE[i]);
  }
  for (int i = 0; i < 4; ++i) put(head, (78 + i) * 4, NFTL_SIZE[i]);
  for (int i = 0; i < 20; ++i) put(head, (82 + i) * 4, NFTL_PARAM[i]);
  return head;
}

bytes pack_firmware(const std::vector<image>& images) {
  bytes out = layout_words(images, HEAD_WORDS * 4);
  for (const image& im : images) {
    align(out);
    out.insert(out.end(), im.data.begin(), im.data.end());
  }
  align(out);
  return out;
}

bytes pack_fwprog(bytes program, const std::vector<image>& images) {
  bytes out = std::move(program);
  const uint32_t first = static_cast<uint32_t>(out.size());
  for (const image& im : images) {
    align(out);
    out.insert(out.end(), im.data.begin(), im.data.end());
  }
  align(out);
  // The table's offset is the padded size before the table is appended, so it must be taken here;
  // fwprog_main requires it to be a multiple of 4.
  put(out, boot::HI_LAYOUT, static_cast<uint32_t>(out.size()));
  const bytes head = layout_words(images, first);
  out.insert(out.end(), head.begin(), head.end());
  return out;
}

}  // namespace bootpack
