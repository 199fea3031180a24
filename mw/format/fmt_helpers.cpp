// Helpers every format shares: the extension of a file name, box sizes written back, the AAC
// configuration word and the temporal levels of a group of pictures.
#include <array>

#include "fmt_priv.h"
#include "mw/fmt_io.h"
#include "mw/format.h"

// Returns a pointer into the given name, just past its last dot, so it lives only as long as the
// name does. "a.tar.gz" gives "gz", and a name ending in a dot gives an empty string, not null.
const char16_t* fmt_get_file_ext(const char16_t* name) {
  if (!name || !name[0]) {
    printk_lvl(mw::format::MOD_FORMAT, 3, 0, "fmt_get_file_ext: empty name");
    return nullptr;
  }
  const char16_t* dot = nullptr;
  for (const char16_t* p = name; *p; ++p)
    if (*p == u'.') dot = p;
  if (!dot) {
    printk_lvl(mw::format::MOD_FORMAT, 3, 0, "fmt_get_file_ext: no extension");
    return nullptr;
  }
  return dot + 1;
}

// Saves the position before the four-byte placeholder, which fmt_put_box_end needs to come back
// and fill in the size.
int32_t fmt_put_box_start(const STREAM_DESC* s, STREAM_CONTEXT* c, uint64_t* pos) {
  if (!s || !s->tell || !pos) {
    FMT_FAIL();
    return -1;
  }
  *pos = static_cast<uint64_t>(s->tell(c));
  return put_be32(s, c, 0);
}

int32_t fmt_put_box_end(const STREAM_DESC* s, STREAM_CONTEXT* c, uint64_t start) {
  if (!s || !s->tell || !s->seek) {
    FMT_FAIL();
    return -1;
  }
  const int64_t end = s->tell(c);
  if (end < 0) return static_cast<int32_t>(end);
  int64_t rc = s->seek(c, static_cast<int64_t>(start), 0);
  if (rc < 0) return static_cast<int32_t>(rc);
  // The start is that of the size field itself, so the size counts those four bytes: start 100 and
  // end 140 write 40.
  if (put_be32(s, c, static_cast<uint32_t>(static_cast<uint64_t>(end) - start)) < 0) return -1;
  // Back to the end, or the next write would land on the box's own contents.
  rc = s->seek(c, end, 0);
  return rc < 0 ? static_cast<int32_t>(rc) : 0;
}

uint32_t fmt_aac_audio_specific_config(uint32_t sample_rate, uint32_t channels) {
  constexpr std::array<uint32_t, 12> rates = {96000, 88200, 64000, 48000, 44100, 32000,
                                              24000, 22050, 16000, 12000, 11025, 8000};
  // The rate's index goes in from bit 7 and the channel count from bit 3: 48000 Hz stereo is
  // 0x1000 + 3 * 128 + 2 * 8 = 0x1190. A match is never 0, so 0 can mean an unknown rate.
  for (uint32_t i = 0; i < rates.size(); ++i)
    if (rates[i] == sample_rate) return 0x1000 + i * 128 + (channels & 0xF) * 8;
  printk_lvl(mw::format::MOD_FORMAT, 1, 0, "fmt_aac_audio_specific_config: rate %u", sample_rate);
  return 0;
}

namespace {

struct {
  std::array<uint8_t, 257> level;
  uint32_t m;
} gop;

void build_levels(uint32_t m, bool hierarchy) {
  gop.level.fill(0);
  gop.m = m;
  if (!hierarchy) {
    gop.level[0] = 1;
    for (uint32_t i = 2; i <= m; ++i) gop.level[i] = 1;
    return;
  }
  // A step of 0 would keep the loops below from ending, so small groups use 1.
  auto at_least_1 = [](uint32_t v) { return v < 1 ? 1u : v; };
  const uint32_t h1 = at_least_1(m / 2), h2 = at_least_1(m / 4), h3 = at_least_1(m / 8),
                 h4 = at_least_1(m / 16), h5 = at_least_1(m / 32);
  gop.level[0] = m / 2 == 1 ? 1 : m / 4 == 1 ? 2 : m / 8 == 1 ? 3 : m / 16 == 1 ? 4 : 5;
  gop.level[1] = 0;
  size_t n = 2;
  auto add = [&](uint8_t v) {
    if (n < gop.level.size()) gop.level[n++] = v;
  };
  // Each nested loop halves the span and adds a picture unless it sits on the outer span's end,
  // already added there. For m = 8, entries 1 to 8 become 0, 1, 2, 3, 3, 2, 3, 3.
  for (uint32_t a = h1; a <= m; a += h1) {
    if (a != m) add(1);
    for (uint32_t b = h2; b <= h1; b += h2) {
      if (b != h1) add(2);
      for (uint32_t c = h3; c <= h2; c += h3) {
        if (c != h2) add(3);
        for (uint32_t d = h4; d <= h3; d += h4) {
          if (d != h3) add(4);
          for (uint32_t e = h5; e <= h4; e += h5) {
            if (e != h4) add(5);
            for (uint32_t g = 1; g <= h5; ++g)
              if (g != h5) add(6);
          }
        }
      }
    }
  }
}

}  // namespace

uint32_t fmt_gop_level(const fmt_media_context_t* ctx, uint32_t frame) {
  if (!ctx) return 0;
  const fmt_movie_info_t& mv = ctx->movie;
  if (mv.m == 0 || mv.m >= gop.level.size()) {
    FMT_FAIL();
    return 0;
  }
  // Frame 0 builds the shared table, so it must be asked for before the others.
  if (frame == 0) {
    build_levels(mv.m, mv.hierarchy != 0);
    return gop.level[0];
  }
  // Entries 1 to m repeat for each group, and remainder 0 stands for m. With m = 8 and
  // fixed_offset 1, frame 8 reads entry 8 and frame 9 entry 1.
  uint32_t i = (frame + (mv.fixed_offset == 1 ? 0 : 1)) % mv.m;
  if (i == 0) i = mv.m;
  return gop.level[i];
}
