// The ISO movie editor's merge: two movies of one recording joined in place on the card. The first
// movie's payload is carved into the output, silent audio frames (and copies of the last sample
// of an extra track) written behind it so that the second movie's audio stays in step with its
// pictures, and the second movie's payload joined on at the next cluster boundary. The only media
// bytes written are the padding; until the join every piece can go back, so a failure leaves
// both inputs as they were.
#include <algorithm>
#include <cstring>
#include <vector>

#include "audio/aud_settings.h"
#include "isoedit_priv.h"
#include "mw/isoedit.h"
#include "mw/mw_util.h"

using namespace mw::format::isoedit;

namespace {

// What the merge needs of a track beside its tables: its handler and its first sample entry.
struct Kind {
  char handler[5] = {};
  char format[5] = {};
  uint32_t channels = 0, rate = 0;
  // A version 1 sound entry: samples per packet and bytes per frame (0 for version 0).
  uint32_t per_packet = 0, frame_bytes = 0;
};

std::vector<Kind> kinds_of(const Input& in) {
  std::vector<Kind> out;
  auto walk = [&](auto&& self, size_t from, size_t to) -> bool {
    return each_box(in.moov, from, to, [&](const uint8_t* type, size_t at, uint32_t size) {
      const uint8_t* p = &in.moov[at];
      if (!std::memcmp(type, "trak", 4)) out.emplace_back();
      if (out.empty()) return true;
      Kind& k = out.back();
      if (!std::memcmp(type, "hdlr", 4) && size >= 20 && std::memcmp(p + 16, "alis", 4) != 0)
        std::memcpy(k.handler, p + 16, 4);
      if (!std::memcmp(type, "stsd", 4) && size >= 16 + 36) {
        // The entry after the box's version and count: its format, then (for sound) the
        // channels at 24 and the rate (16.16) at 32.
        const uint8_t* e = p + 16;
        std::memcpy(k.format, e + 4, 4);
        k.channels = get_be16(e + 24);
        k.rate = get_be32(e + 32) >> 16;
        if (get_be16(e + 16) == 1 && size >= 16 + 48) {
          k.per_packet = get_be32(e + 36);
          k.frame_bytes = get_be32(e + 44);
        }
      }
      for (const char* c : {"moov", "trak", "mdia", "minf", "stbl"})
        if (!std::memcmp(type, c, 4)) return self(self, at + 8, at + size);
      return true;
    });
  };
  if (!walk(walk, 8, in.moov.size())) out.clear();
  return out;
}

bool same_settings(const Source& a, const Source& b, const std::vector<Kind>& ka,
                   const std::vector<Kind>& kb) {
  if (a.input.tracks.size() != b.input.tracks.size() || ka.size() != a.input.tracks.size() ||
      kb.size() != ka.size())
    return false;
  for (size_t t = 0; t < ka.size(); ++t) {
    const Track &x = a.input.tracks[t], &y = b.input.tracks[t];
    if (x.video != y.video || x.timescale != y.timescale ||
        std::memcmp(ka[t].handler, kb[t].handler, 4) ||
        std::memcmp(ka[t].format, kb[t].format, 4) || ka[t].channels != kb[t].channels ||
        ka[t].rate != kb[t].rate)
      return false;
  }
  return true;
}

// The padding of one track of the first input: `count` units of `size` bytes, their bytes (one
// unit's worth, repeated) and the duration of a sample. A unit is one sample, or for compressed
// sound whose table counts PCM frames (of size 1) one packet of `per` of them.
struct Pad {
  uint32_t count = 0, size = 0, delta = 0, per = 1;
  std::vector<uint8_t> bytes;
};

// The silent frame of an audio track (see silent_frame): AAC, IMA ADPCM or PCM by its entry.
bool track_silence(const Kind& k, uint32_t unit, std::vector<uint8_t>& out) {
  const bool aac = !std::memcmp(k.format, "mp4a", 4);
  const bool adpcm = k.format[0] == 'm' && k.format[1] == 's' && k.format[3] == 0x11;
  return silent_frame(aac ? 0x20 : adpcm ? 0x60 : 0, k.channels, k.rate, unit, "iso_merge()", out);
}

// The samples to append to each track of the first input so that it lasts as long as its video;
// false when a track needs padding that cannot be made (its last sample unread, or no silent
// frame), the inputs untouched.
bool paddings(const Source& a, const std::vector<Kind>& kinds, std::vector<Pad>& pads,
              bool& loaded) {
  const Track& v = a.input.tracks[0];
  pads.assign(a.input.tracks.size(), Pad{});
  uint64_t vdur = 0, end = 0;
  uint32_t delta = 0, last_size = 0;
  uint64_t last_at = 0;
  if (!track_time(v, vdur, delta)) return false;
  for (size_t i = 1; i < a.input.tracks.size(); ++i) {
    const Track& t = a.input.tracks[i];
    if (!t.samples) continue;
    if (!track_time(t, end, delta) || !sample_at(t, t.samples - 1, last_size, last_at))
      return false;
    if (!delta) continue;
    // The video's end in this track's time scale; the track ends after its last sample.
    const uint64_t vend = vdur * t.timescale / v.timescale;
    if (end >= vend) continue;
    Pad& p = pads[i];
    const Kind& k = kinds[i];
    const bool packets = k.per_packet && k.frame_bytes && last_size == 1;
    p.per = packets ? k.per_packet : 1;
    p.count = static_cast<uint32_t>((vend - end) / (uint64_t{delta} * p.per));
    p.delta = delta;
    if (!p.count) continue;
    if (!std::memcmp(k.handler, "soun", 4)) {
      loaded = true;
      if (!track_silence(k, packets ? k.frame_bytes : last_size, p.bytes)) return false;
    } else {
      // Another track repeats its last sample, read before the carving.
      p.bytes.resize(last_size);
    }
    p.size = static_cast<uint32_t>(p.bytes.size());
  }
  return true;
}

// Reads `n` bytes of a file at `at`.
bool read_at(const Source& src, const char16_t* name, uint64_t at, std::vector<uint8_t>& b) {
  if (src.s->open(src.c, name, u"r") != 0) return false;
  const bool ok = src.s->seek(src.c, static_cast<int64_t>(at), 0) >= 0 &&
                  src.s->read(src.c, static_cast<int32_t>(b.size()), b.data()) ==
                      static_cast<int32_t>(b.size());
  return src.s->close(src.c) == 0 && ok;
}

// A padding track of `p`: its units one chunk each from `at` (positions of the first input).
Track pad_track(const Track& like, const Pad& p, uint64_t at) {
  Track t;
  t.video = like.video;
  t.timescale = like.timescale;
  t.pad = true;
  t.samples = p.count * p.per;
  t.per = p.per;
  t.unit = p.size;
  t.delta = p.delta;
  t.at = at;
  return t;
}

}  // namespace

namespace mw::format::isoedit {

// Whether the index back-end `id` can hold `need` bytes of a merge's tables for `out`: 0; -7 when
// it is too small; -1 when its open fails with room enough (a failure of the card).
int32_t probe_index(uint8_t id, const char16_t* out, uint64_t need, const char* who) {
  IndexUse idx(id);
  // The room the back-end has tells whether it can hold them; an open failing beside that is a
  // failure of the card.
  uint32_t room = UINT32_MAX;
  if (idx.d && idx.c && idx.d->get_param && idx.d->get_param(idx.c, IDX_PARAM_SIZE, &room) < 0)
    room = UINT32_MAX;
  const int32_t got = idx.d && idx.c && need <= room && need <= INT32_MAX
                          ? idx.d->open(idx.c, out, static_cast<int32_t>(need))
                          : -1;
  if (got >= 0) idx.d->close(idx.c);
  if (got < 0 && need <= room) {
    printk("%s: idxfile_open fail %u %u", who, 0u, static_cast<unsigned>(need));
    return -1;
  }
  if (got < 0 || static_cast<uint64_t>(got) < need) {
    printk("%s: idxfile_open fail %u %u", who,
           static_cast<unsigned>(got < 0 ? room : static_cast<uint32_t>(got)),
           static_cast<unsigned>(need));
    return FMT_EDIT_NO_INDEX;
  }
  return 0;
}

// The silent frame of a sound stream of `type` (0x20 AAC, 0x60 IMA ADPCM, 0 PCM): for AAC the
// clip of the audio layer without its ADTS header; for IMA ADPCM and PCM a block of the stream's
// own size `unit` of zero bytes, which decodes as silence (the ADPCM clip is asked for all the
// same, to know the layer has one for the stream). False, with `who`'s line, when there is none.
bool silent_frame(uint8_t type, uint32_t channels, uint32_t rate, uint32_t unit, const char* who,
                  std::vector<uint8_t>& out) {
  if (type == 0) {
    // PCM: no clip; its silence is zeros.
    out.assign(unit, 0);
    return unit > 0;
  }
  uint8_t channel = 0xFF;
  switch (channels) {
    case 1: channel = 0; break;
    case 2: channel = 1; break;
    case 6: channel = 2; break;
    default: printk("%s: audio cannot generate channel %d silent bs.", who, channels);
  }
  aud_silent_req_t req{nullptr, type, channel, rate};
  const int n = aud_alloc_silent_bs() < 0 ? -1 : aud_load_silent_bs(&req);
  if (n <= 0 || !req.buf) {
    printk("%s: get audio silent bs fail. Type 0x%x, freq %d, channel %d", who, type, rate,
           channels);
    return false;
  }
  printk("%s: get audio silent bs success. Type 0x%x, freq %d, channel %d, addr 0x%x, size 0x%x",
         who, type, rate, channels, static_cast<uint32_t>(U(req.buf)), n);
  if (type != 0x20) {
    if (!unit || unit > AUD_SILENT_BYTES) return false;
    out.assign(unit, 0);
    return true;
  }
  // One ADTS frame: its header comes off.
  uint32_t header = 0;
  const uint32_t raw = aud_adts_payload(req.buf, static_cast<uint32_t>(n), &header);
  if (!raw) return false;
  out.assign(req.buf + header, req.buf + header + raw);
  return true;
}

// The bytes of a carved piece written behind what it held go again (the piece divided there and
// the rest removed), so it can be joined back to its input as it was.
bool cut_back(const char16_t* name, uint64_t size) {
  if (file_size(name) <= size) return true;
  char16_t spare[FMT_NAME_UNITS];
  name_with_ext(name, u"EDS", spare);
  return ff_divide(path_of(name), path_of(spare), static_cast<uint32_t>(size)) >= 0 &&
         ff_remove(path_of(spare)) >= 0;
}

}  // namespace mw::format::isoedit

int32_t iso_merge(const char16_t* in1, const char16_t* in2, const char16_t* out) {
  printk("fin1 = %s", Narrow(in1).s);
  printk("fin2 = %s", Narrow(in2).s);
  printk("fout1 = %s", Narrow(out).s);
  constexpr const char* who = "ISO_EDIT merge()";
  Source a, b;
  if (!open_source(in1, a)) {
    printk("iso_merge(): cannot open real file %s", Narrow(in1).s);
    return -1;
  }
  if (!open_source(in2, b)) {
    printk("iso_merge(): cannot open real file %s", Narrow(in2).s);
    return -1;
  }
  const std::vector<Kind> ka = kinds_of(a.input), kb = kinds_of(b.input);
  if (!same_settings(a, b, ka, kb) || a.cs != b.cs) {
    printk("iso_merge(): %s and %s are not of one recording", Narrow(in1).s, Narrow(in2).s);
    return -1;
  }
  const uint32_t cs = a.cs;
  // The first input padded to the length of its video.
  std::vector<Pad> pads;
  SilentGuard silent;
  if (!paddings(a, ka, pads, silent.taken)) return -1;
  // The first input's end: behind its payload (after the moov part is split off), where the
  // padding goes.
  const uint64_t e1 = a.tail ? a.input.moov_pos : a.in_size;
  const uint64_t f1 = a.input.mdat_pos + 8, f2 = b.input.mdat_pos + 8;
  const uint64_t e2 = b.tail ? b.input.moov_pos : b.in_size;
  if (e1 < a.mdat_end || e2 < b.mdat_end) return -1;
  uint64_t pad_bytes = 0;
  for (size_t i = 0; i < pads.size(); ++i) {
    const Track& t = a.input.tracks[i];
    uint32_t last_size = 0;
    uint64_t last = 0;
    if (pads[i].count && std::memcmp(ka[i].handler, "soun", 4) != 0 &&
        sample_at(t, t.samples - 1, last_size, last) && pads[i].bytes.size() == last_size) {
      if (last + pads[i].size > e1 || !read_at(a, in1, last, pads[i].bytes)) {
        printk("ISO_EDIT merge_prepare_fout: mw_mpl_get() failed");
        return -1;
      }
    }
    pad_bytes += uint64_t{pads[i].count} * pads[i].size;
  }
  printk("%s : in1's header_tail=%u , in2's header_tail=%u", "iso_merge",
         static_cast<unsigned>(a.tail), static_cast<unsigned>(b.tail));
  // The tables of the output: each track the first input's samples, its padding, then the
  // second input's.
  std::vector<Track> pad_tracks;
  uint64_t pad_at = e1;
  for (size_t i = 0; i < a.input.tracks.size(); ++i) {
    pad_tracks.push_back(pad_track(a.input.tracks[i], pads[i], pad_at));
    pad_at += uint64_t{pads[i].count} * pads[i].size;
  }
  std::vector<OutTrack> kept;
  for (size_t i = 0; i < a.input.tracks.size(); ++i) {
    const Track &x = a.input.tracks[i], &y = b.input.tracks[i];
    kept.push_back(
        joined({{&x, 0, x.samples, 0}, {&pad_tracks[i], 0, pad_tracks[i].samples, 0},
                {&y, 0, y.samples, 0}}));
  }
  // Shifts the first input's samples and its padding by `shift1`, the second's by `shift2`.
  auto shift = [&](int64_t shift1, int64_t shift2) {
    for (OutTrack& t : kept) {
      t.spans[0].shift = t.spans[1].shift = shift1;
      t.spans[2].shift = shift2;
    }
  };
  const auto ftyp = static_cast<uint32_t>(a.input.ftyp.size());
  Moov moov;
  if (!output_moov(a.input, kept, a.now, moov) || moov.size() + ftyp > UINT32_MAX / 2) return -1;
  moov.out = out;
  const auto head = static_cast<uint32_t>(ftyp + moov.size());
  char16_t part1_name[FMT_NAME_UNITS], part2_name[FMT_NAME_UNITS], rest_name[FMT_NAME_UNITS];
  moov_part_name(in1, part1_name, u'A');
  moov_part_name(in2, part2_name, u'B');
  piece_name(in2, u'U', rest_name);
  Piece part1{part1_name, a.input.moov_pos, a.in_size},
      part2{part2_name, b.input.moov_pos, b.in_size}, o{out, f1, e1}, rest{rest_name, f2, e2};
  constexpr const char* prep = "ISO_EDIT merge_prepare_fout";
  if (!clear_name(rest_name, prep)) return -1;
  // A record beside each input: its pieces in the order they are carved; the merge is through
  // once the second payload is joined to the whole output.
  Plan plan1, plan2;
  for (Plan* pl : {&plan1, &plan2}) {
    copy_name(pl == &plan1 ? in1 : in2, pl->in);
    copy_name(out, pl->out);
    copy_name(rest_name, pl->tail);
    pl->cs = cs;
  }
  if (a.tail) plan_piece(plan1, part1, a.in_size, 0, true);
  plan_piece(plan1, o, a.tail ? part1.from : a.in_size,
             front_clusters(static_cast<uint32_t>(f1 % cs), cs, head, a.tail, ftyp), false);
  if (b.tail) plan_piece(plan2, part2, b.in_size, 0, true);
  plan_piece(plan2, rest, b.tail ? part2.from : b.in_size, 0, true);
  // Closing with the moov behind writes a `free` box header behind the second payload.
  if (b.tail) plan_save(plan2, in2, e2, 8);
  if (!record_write(plan1) || !record_write(plan2)) {
    printk("%s: cannot write the records of %s and %s", who, Narrow(in1).s, Narrow(in2).s);
    remove_record(in1);
    return -1;
  }
  // The index back-end must hold the merged tables: sizes and offsets of every track, the sync
  // numbers and the composition pairs. Its probe leaves a file of the output's name that the
  // records' finish removes when a cut comes in between.
  {
    uint64_t need = 0;
    for (size_t i = 0; i < kept.size(); ++i)
      need += 8 * uint64_t{kept[i].samples()} + 4 * uint64_t{a.input.tracks[i].stss.count} +
              4 * uint64_t{b.input.tracks[i].stss.count};
    need += 8 * uint64_t{kept[0].samples()};
    if (const int32_t rc = probe_index(index_id(), out, need, "ISO_EDIT merge_close()"); rc < 0) {
      remove_record(in2);
      remove_record(in1);
      return rc;
    }
  }
  // Until the join every piece can go back: what was written behind a piece's payload goes
  // first, then the pieces are joined back to their inputs.
  auto undo = [&] {
    for (Piece* p : {&o, &rest})
      if (p->carved && !p->joined) cut_back(p->name, p->carved_size + uint64_t{p->inserted} * cs);
    undo_all(in2, {&rest, &part2}, cs, who);
    undo_all(in1, {&o, &part1}, cs, who);
    if (!rest.carved && !part2.carved) remove_record(in2);
    if (!o.carved && !part1.carved) remove_record(in1);
    return -1;
  };
  const uint32_t k1 = a.tail ? 1 : 0, k2 = b.tail ? 1 : 0;
  if ((a.tail && (!record_begin(plan1, 0) ||
                  split_off(in1, part1, "ISO_EDIT divide_prepare_fout()") < 0)) ||
      (b.tail && (!record_begin(plan2, 0) ||
                  split_off(in2, part2, "ISO_EDIT divide_prepare_fout()") < 0)) ||
      !record_begin(plan1, k1) || carve(in1, o, cs, head, a.tail, ftyp) < 0 ||
      !record_begin(plan2, k2) || split_off(in2, rest, prep) < 0) {
    printk("ISO_EDIT merge(): cannot merge_prepare_fout");
    return undo();
  }
  // The second payload joins the first (with its padding) at the next cluster boundary, its
  // first chunk where it lay in its cluster. The bytes between stay inside the `mdat` box.
  const uint64_t head_end = o.data + o.payload() + pad_bytes;
  const uint64_t tail_pos = (head_end + cs - 1) / cs * cs + f2 % cs;
  const uint64_t end_in_rest = f2 % cs + (e2 - f2);
  if (a.tail) moved_to(a.input, part1);
  if (b.tail) moved_to(b.input, part2);
  shift(static_cast<int64_t>(o.data) - static_cast<int64_t>(f1),
        static_cast<int64_t>(tail_pos) - static_cast<int64_t>(f2));
  const uint64_t mdat_size = tail_pos + (e2 - f2) - (o.data - 8);
  // The padding behind the first payload, then every header byte, before the join.
  if (!on_file(a.s, a.c, o.name, prep, [&] {
        uint64_t at = o.data + o.payload();
        for (const Pad& p : pads)
          for (uint32_t k = 0; k < p.count; ++k, at += p.size)
            if (!write_at(a.s, a.c, at, p.bytes)) return false;
        return true;
      })) {
    printk("ISO_EDIT merge(): cannot merge_prepare_fout");
    return undo();
  }
  if (const int32_t rc =
          close_joined(a, o, rest, moov, mdat_size, end_in_rest, "ISO_EDIT merge_close()", prep);
      rc < 0) {
    if (rc == -1) printk("ISO_EDIT merge(): cannot merge_close");
    return undo();
  }
  // Joined, the merge went through: the inputs go, the records' finish removes the pieces left.
  int32_t rc = 0;
  for (const char16_t* g : {in1, in2})
    if (ff_remove(path_of(g)) < 0) {
      printk("ISO_EDIT merge(): cannot remove garbage file %s", Narrow(g).s);
      rc = -1;
    }
  if (rc == 0 && (!finish_plan(plan1) || !finish_plan(plan2))) rc = -1;
  return rc;
}
