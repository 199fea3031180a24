// The IEC 61937 burst parser. A slot receives the burst's header and payload; a burst whose
// header and payload would not fit is refused and the search starts again after its Pd, so
// hostile or corrupt lengths never write past a slot.
#include "audio/aud_iec61937.h"

#include "kernel.h"
#include "printk.h"

namespace {
constexpr uint16_t PA = 0xF872, PB = 0x4E1F;
// A full buffer object (the muxer lags) costs a block one wait of 10 ms, then the rest of the
// block is given up: the task keeps pace with the ring, and a stop behind it still goes through.
constexpr uint32_t SLOT_TRIES = 2;

// Link words carry the stream's bytes high byte first: the slot keeps the stream's byte order,
// so the muxers store the frames as the coder made them.
void put16(uint8_t*& wp, uint16_t w) {
  wp[0] = static_cast<uint8_t>(w >> 8);
  wp[1] = static_cast<uint8_t>(w);
  wp += 2;
}
}  // namespace

void extaud_parser_resync(extaud_parser_t* p) {
  p->in_payload = 0;
  p->pa_seen = p->pb_seen = p->pc_seen = p->pd_seen = 0;
}

uint32_t extaud_parse_words(extaud_parser_t* p, std::span<const uint32_t> words, bool link,
                            const extaud_sink_t& sink) {
  if (!link) {
    // No lock on the link: nothing heard now belongs to a burst.
    extaud_parser_resync(p);
    return static_cast<uint32_t>(words.size());
  }
  size_t i = 0;
  uint32_t tries = 0;
  while (i < words.size()) {
    const auto w = static_cast<uint16_t>(words[i] & 0xFFFF);
    if (!p->have_slot) {
      p->slot = sink.get_slot(sink.ctx);
      if (p->slot) {
        p->have_slot = 1;
        tries = 0;
        printk("!!! Get descriptor From IAV OK !!!");
      } else {
        printk("!!! Get descriptor From IAV Error !!!");
        if (++tries >= SLOT_TRIES) return static_cast<uint32_t>(i);
        dly_tsk(10);
      }
      continue;
    }
    if (p->in_payload && p->words_left > 0) {
      put16(p->wp, w);
      --p->words_left;
      ++i;
      continue;
    }
    if (p->in_payload) {
      ++p->frames;
      extaud_parser_resync(p);
      p->have_slot = 0;
      sink.commit(sink.ctx, p->frames, p->payload_bytes);
      printk("===== IEC61937 Syntax One Frame Done [%d]=====", p->frames);
      continue;
    }
    ++i;
    if (!p->pa_seen) {
      p->pa_seen = w == PA;
    } else if (!p->pb_seen) {
      // Anything else, a second Pa too, starts the search over at the next word.
      if (w == PB) p->pb_seen = 1;
      else p->pa_seen = 0;
    } else if (!p->pc_seen) {
      p->pc = w;
      p->pc_seen = 1;
    } else if (!p->pd_seen) {
      p->pd = w;
      const uint32_t bytes = w / 8;
      if (8 + ((bytes + 1) & ~1u) > sink.slot_bytes) {
        // Longer than a slot: refused; the search goes on from the next word.
        ++p->rejected;
        extaud_parser_resync(p);
        printk("===== IEC61937 Syntax Lost Sync =====");
        continue;
      }
      p->pd_seen = 1;
      p->payload_bytes = bytes;
      p->words_left = static_cast<int32_t>((bytes + 1) / 2);
      p->in_payload = 1;
      p->wp = p->slot;
      printk("===== IEC61937 Syntax Synced =====");
      put16(p->wp, PA);
      put16(p->wp, PB);
      put16(p->wp, p->pc);
      put16(p->wp, p->pd);
    } else {
      printk("===== IEC61937 Syntax Lost Sync =====");
    }
  }
  return static_cast<uint32_t>(words.size());
}
