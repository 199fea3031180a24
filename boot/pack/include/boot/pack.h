// The build's packer of the delivered files (a host tool, not a boot program): an image behind
// its header, the programmer file (the programmer's body, then its images, then the layout
// table) and the update file (the layout head, then the same images).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace bootpack {

using bytes = std::vector<uint8_t>;

struct image {
  int slot = -1;  // 0 bst, 1 bld, 2 pba, 3 pri, 4 rmd, 5 rom, 6 dsp
  bytes data;     // header and body
};

// A body behind a fresh header (CRC-32 of the body).
bytes make_image(const bytes& body, uint32_t ver_num, uint32_t ver_date, uint32_t mem_addr,
                 uint32_t flag);
// A gzip stream of `data` (for an image whose flag bit 1 says the loader inflates it).
bytes gzip(const bytes& data);
// The head of 102 words: offsets, magic, then the partition layout words.
bytes layout_words(const std::vector<image>& images, uint32_t first_offset);
// The update file: the 408-byte head, then the images, each on a 2048-byte boundary.
bytes pack_firmware(const std::vector<image>& images);
// The programmer file: `program` (starting with its host-image record, whose layout word this
// fills), then the images on 2048-byte boundaries, then the layout table.
bytes pack_fwprog(bytes program, const std::vector<image>& images);

}  // namespace bootpack
