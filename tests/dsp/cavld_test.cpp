// The CAVLD library on CAVLC clips that libx264 makes here: every access unit converted into the
// DSP decoder's input form, then the records re-coded by the CAVLC re-encoding library into a
// stream that ffmpeg must decode to exactly the source's pictures. Hostile inputs (unsupported
// streams, mutated units) set error bits and yield nothing, without a sanitizer report.
#include "dsp/cavld.h"

#include "cavlc_gen.h"

namespace {

using namespace cavlc_gen;

// A clip as units of 4-byte start codes, SEI and delimiters dropped, one access unit each.
std::vector<Bytes> split_units(const Bytes& es) {
  std::vector<std::pair<size_t, size_t>> nals;  // payload start, end
  size_t i = 0, start = SIZE_MAX;
  while (i + 3 <= es.size()) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
      if (start != SIZE_MAX) {
        size_t end = i;
        while (end > start && es[end - 1] == 0) end--;
        nals.push_back({start, end});
      }
      start = i + 3;
      i += 3;
    } else {
      i++;
    }
  }
  if (start != SIZE_MAX) nals.push_back({start, es.size()});
  std::vector<Bytes> aus;
  Bytes cur;
  bool has_slice = false;
  for (auto [s, e] : nals) {
    uint32_t type = es[s] & 0x1f;
    if (type == 6 || type == 9) continue;
    bool slice = type == 1 || type == 5;
    if ((slice && has_slice) || (type == 7 && has_slice)) {
      aus.push_back(cur);
      cur.clear();
      has_slice = false;
    }
    has_slice |= slice;
    cur.insert(cur.end(), {0, 0, 0, 1});
    cur.insert(cur.end(), es.begin() + static_cast<long>(s), es.begin() + static_cast<long>(e));
  }
  if (!cur.empty()) aus.push_back(cur);
  return aus;
}

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

Bytes x264_clip(const std::string& name, const std::string& size, int frames,
                const std::string& params, const std::string& extra = "") {
  std::string path = temp_path(name.c_str());
  run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v " +
      std::to_string(frames) + " -c:v libx264 -threads 1 -coder 0 -profile:v baseline " + extra +
      " -x264-params " + params + " -f h264 " + path);
  return read_file(path);
}

const std::string kSubset = "partitions=i4x4:ref=2:keyint=12:scenecut=0";

// The library over one clip.
struct Converter {
  std::vector<uint32_t> stage_out = std::vector<uint32_t>(CAVLD_STAGE_OUT_BYTES / 4);
  std::vector<uint8_t> work = std::vector<uint8_t>(CAVLD_WORK_BYTES);
  cavld_io_t io{};
  Converter() {
    io.stage_out = stage_out.data();
    io.work = work.data();
    cavld_layout(&io);
    cavld_open(&io);
  }
  ~Converter() { cavld_close(); }
  // Converts one unit (a copy: the library edits its input); the output words.
  int convert(Bytes unit, std::vector<uint32_t>& out) {
    io.dec_wp = io.stage_out;
    io.frame_start = io.read_ptr = unit.data();
    io.frame_end = unit.data() + unit.size() - 1;
    int rc = cavld_decode_unit(&io);
    out.assign(io.stage_out, io.dec_wp);
    return rc;
  }
};

Bytes be_bytes(const std::vector<uint32_t>& w, size_t from, size_t to) {
  Bytes b;
  for (size_t i = from; i < to; i++)
    for (int k = 3; k >= 0; k--) b.push_back(static_cast<uint8_t>(w[i] >> (8 * k)));
  return b;
}

// A converted unit taken apart: the copied NAL units (raw payloads), the macroblock data, and
// the framing checked on the way.
struct Parsed {
  std::vector<Bytes> nals;  // last one the slice header
  Bytes mb;
  bool eos = false;
};

Parsed take_apart(const std::vector<uint32_t>& w) {
  Parsed p;
  size_t i = 0;
  size_t slice_end = 0;
  while (i < w.size()) {
    EXPECT_EQ(w[i], 1u);
    size_t j = i + 1;
    while (j < w.size() && w[j] != 1) j++;
    p.nals.push_back(be_bytes(w, i + 1, j));
    i = j;
    if (j + 1 < w.size() && w[j + 1] >> 24 == 0x3b) {
      slice_end = j;
      break;
    }
  }
  if (slice_end == 0 || slice_end + 4 > w.size()) {
    ADD_FAILURE() << "no macroblock block";
    return p;
  }
  uint32_t len = (w[slice_end + 1] & 0xffffff) << 8 | w[slice_end + 2] >> 24;
  uint32_t pad = w[slice_end + 3] >> 24;
  EXPECT_EQ(w[slice_end + 2] & 0xffffff, 0u);
  EXPECT_EQ(w[slice_end + 3] & 0xffffff, 0u);
  EXPECT_EQ(pad % 4, 3u);
  size_t mb = slice_end + 4 + (pad - 3) / 4;
  EXPECT_EQ(mb % 8, 0u);
  EXPECT_EQ(len % 32, 0u);
  if (mb + len / 4 + 16 != w.size()) {
    ADD_FAILURE() << "length " << len << " words " << w.size();
    return p;
  }
  p.mb = be_bytes(w, mb, mb + len / 4);
  size_t t = mb + len / 4;
  p.eos = w[t] == 1 && w[t + 1] == 0x0a000000;
  for (size_t k = t + (p.eos ? 2 : 0); k < t + 14; k++) EXPECT_EQ(w[k], 0u);
  EXPECT_EQ(w[t + 14], 1u);
  EXPECT_EQ(w[t + 15], 0u);
  return p;
}

// The decoder records in the encoder's input form: the header word first, the first-word copy
// dropped, the coefficient stream kept; each macroblock padded to a word.
struct Record {
  uint32_t hdr;
  Bytes enc;
};

std::vector<Record> to_encoder_records(const Bytes& mb) {
  std::vector<Record> out;
  mb_bits_t b{const_cast<uint8_t*>(mb.data()), static_cast<uint32_t>(mb.size()), 0, false};
  while (b.pos / 8 + 4 <= mb.size()) {
    uint32_t w0 = mb_bits_get(&b, 32);
    std::vector<uint32_t> words;
    uint32_t hdr;
    if (MB_HDR_SKIP.get(w0) || (MB_HDR_INTRA.get(w0) && MB_HDR_ONE_PART.get(w0))) {
      hdr = w0;
    } else {
      uint32_t n = MB_HDR_ONE_PART.get(w0) ? 1 : MB_HDR_INTRA.get(w0) ? 2 : 5;
      for (uint32_t k = 0; k < n; k++) words.push_back(mb_bits_get(&b, 32));
      hdr = mb_bits_get(&b, 32);
    }
    Record r{hdr, {}};
    uint32_t start = b.pos;
    const bool i16 = MB_HDR_INTRA.get(hdr) && MB_HDR_ONE_PART.get(hdr);
    uint32_t luma = i16 ? (MB_HDR_I16_AC.get(hdr) ? 15 : 0) : MB_HDR_CBP.get(hdr) & 15;
    uint32_t chroma = MB_HDR_CBP_CHROMA.get(hdr);
    std::array<int16_t, 16> c{};
    int bad = 0;
    if (i16) bad |= mb_coef_read_block(&b, c, MB_AC_TABLE_K5);
    for (int b8 = 0; b8 < 4; b8++) {
      if (!(luma >> b8 & 1)) continue;
      for (int k = 0; k < 4; k++)
        bad |= mb_coef_read_block(&b, std::span(c).first(i16 ? 15 : 16), MB_AC_TABLE_K5);
    }
    for (int k = 0; k < (chroma ? 2 : 0); k++)
      bad |= mb_coef_read_block(&b, std::span(c).first(4), MB_AC_TABLE_K6);
    for (int k = 0; k < (chroma == 2 ? 8 : 0); k++)
      bad |= mb_coef_read_block(&b, std::span(c).first(15), MB_AC_TABLE_K6);
    EXPECT_EQ(bad, 0);
    uint32_t end = (b.pos + 31) & ~31u;
    // The last macroblock carries the last bit, and nothing but 1 bits fill its last word.
    while (b.pos < end) EXPECT_EQ(mb_bits_get(&b, 1), 1u);
    Bytes& e = r.enc;
    const auto put = [&](uint32_t v) {
      for (int k = 3; k >= 0; k--) e.push_back(static_cast<uint8_t>(v >> (8 * k)));
    };
    put(hdr & ~MB_HDR_LAST.put(1));
    for (uint32_t v : words) put(v);
    e.insert(e.end(), mb.begin() + start / 8, mb.begin() + end / 8);
    out.push_back(std::move(r));
    if (MB_HDR_LAST.get(hdr)) break;
  }
  return out;
}

// Converts every unit and re-codes the records; the re-coded stream.
Bytes round_trip(const std::vector<Bytes>& aus, size_t mbs, uint32_t want_err = 0) {
  Converter cv;
  cavlc_config_t* es = cavlc_enc_state_get();
  *es = {};
  const Rings& rg = kPlain;
  es->src_start = rg.hdr_base;
  es->src_end = rg.hdr_base + rg.hdr_size - 1;
  es->aux_start = rg.pj_base;
  es->aux_end = rg.pj_base + rg.pj_size - 1;
  es->bits_start = rg.out_base;
  es->bits_end = rg.out_base + rg.out_size - 1;
  cavlc_lib_setup();
  Bytes stream;
  for (size_t u = 0; u < aus.size(); u++) {
    SCOPED_TRACE(u);
    std::vector<uint32_t> words;
    EXPECT_EQ(cv.convert(aus[u], words), 0);
    EXPECT_EQ(cv.io.err & ~want_err, 0u);
    Parsed p = take_apart(words);
    if (p.nals.empty()) return {};
    Bytes hdr;
    for (const Bytes& n : p.nals) {
      Bytes payload(n.begin() + 1, n.end());
      while (!payload.empty() && payload.back() == 0) payload.pop_back();
      Bytes e = nal(n[0], payload);
      hdr.insert(hdr.end(), e.begin(), e.end());
    }
    std::vector<Record> r = to_encoder_records(p.mb);
    EXPECT_EQ(r.size(), mbs);
    Bytes pj;
    for (const Record& x : r) pj.insert(pj.end(), x.enc.begin(), x.enc.end());
    while (pj.size() % 32) pj.push_back(0xff);
    es->aux_pos = rg.pj_base;
    es->src_addr = rg.hdr_base;
    es->bits_pos = rg.out_base;
    ring_write(rg.hdr_base, rg.hdr_size, rg.hdr_base, hdr);
    ring_write(rg.pj_base, rg.pj_size, rg.pj_base, pj);
    es->src_bytes = static_cast<uint32_t>(hdr.size());
    es->slot = 0;
    cavlc_lib_encode();
    EXPECT_EQ(es->cavlc_error, 0u);
    Bytes au = ring_read(rg.out_base, rg.out_size, es->bits_pos, es->consumed);
    stream.insert(stream.end(), au.begin(), au.end());
  }
  EXPECT_EQ(cv.io.err, want_err);
  return stream;
}

std::string framemd5(const std::string& path) {
  return run("ffmpeg -nostdin -v error -threads 1 -i " + path + " -f framemd5 - 2>&1");
}

TEST(Cavld, ClipsConvertLosslessly) {
  struct Case {
    const char* name;
    const char* size;
    std::string params;
    int frames;
    uint32_t err = 0;
  } cases[] = {
      {"qcif", "176x144", kSubset, 14},
      {"d1", "720x480", kSubset + ":bframes=0", 4},
      {"cqp", "320x240", kSubset + ":qp=12", 6},  // big levels: escapes and long prefixes
      // Three references are flagged and still converted.
      {"ref3", "176x144", "partitions=i4x4:ref=3:keyint=12:scenecut=0", 8, CAVLD_ERR_REFS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes src = x264_clip(std::string(c.name) + ".264", c.size, c.frames, c.params);
    ASSERT_FALSE(src.empty());
    std::vector<Bytes> aus = split_units(src);
    ASSERT_EQ(aus.size(), static_cast<size_t>(c.frames));
    int w = 0, h = 0;
    std::sscanf(c.size, "%dx%d", &w, &h);
    Bytes out = round_trip(aus, static_cast<size_t>(w / 16 * ((h + 15) / 16)), c.err);
    std::string a = temp_path((std::string(c.name) + "_src.264").c_str());
    std::string b = temp_path((std::string(c.name) + "_rt.264").c_str());
    write_file(a, join(aus));
    write_file(b, out);
    std::string want = framemd5(a);
    size_t pictures = 0;
    for (size_t at = want.find("\n0,"); at != std::string::npos; at = want.find("\n0,", at + 1))
      pictures++;
    EXPECT_EQ(pictures, static_cast<size_t>(c.frames)) << want;
    EXPECT_EQ(framemd5(b), want);
  }
}

// Streams outside the subset set their error bit and yield nothing.
TEST(Cavld, UnsupportedStreamsYieldNothing) {
  struct Case {
    const char* name;
    const char* size;
    std::string params;
    std::string extra;
    uint32_t err;
  } cases[] = {
      {"cabac", "176x144", kSubset, "-profile:v main -coder 1", CAVLD_ERR_PARAM_SET},
      {"parts", "176x144", "ref=2:keyint=12", "", CAVLD_ERR_SLICE},  // 16x8 and 8x16 appear
      {"slices", "176x144", kSubset + ":slices=2", "", CAVLD_ERR_SLICE},
      {"hd", "1280x720", kSubset, "", CAVLD_ERR_PARAM_SET},
      {"interlaced", "176x144", kSubset + ":interlaced=1", "-profile:v main", CAVLD_ERR_PARAM_SET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes src = x264_clip(std::string("bad_") + c.name + ".264", c.size, 6, c.params, c.extra);
    ASSERT_FALSE(src.empty());
    Converter cv;
    bool failed = false;
    for (const Bytes& au : split_units(src)) {
      std::vector<uint32_t> out;
      if (cv.convert(au, out) < 0) {
        EXPECT_TRUE(out.empty());
        failed = true;
      }
    }
    EXPECT_TRUE(failed);
    EXPECT_NE(cv.io.err & c.err, 0u) << cv.io.err;
  }
}

TEST(Cavld, FramingEdges) {
  Bytes src = x264_clip("edges.264", "176x144", 3, kSubset);
  std::vector<Bytes> aus = split_units(src);
  ASSERT_EQ(aus.size(), 3u);
  // A slice before any parameter set.
  {
    Converter cv;
    Bytes slice = aus[1];
    std::vector<uint32_t> out;
    EXPECT_EQ(cv.convert(slice, out), -1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(cv.io.err, CAVLD_ERR_SLICE);
  }
  // A 3-byte start code at the head.
  {
    Converter cv;
    Bytes u(aus[0].begin() + 1, aus[0].end());
    std::vector<uint32_t> out;
    EXPECT_EQ(cv.convert(u, out), -1);
    EXPECT_EQ(cv.io.err, CAVLD_ERR_START_CODE);
  }
  // End of sequence: the five bytes cut off, the trailer says so; the slice otherwise the same.
  {
    Converter cv;
    std::vector<uint32_t> plain, eos;
    Bytes u = aus[0];
    ASSERT_EQ(cv.convert(u, plain), 0);
    cavld_close();
    cavld_open(&cv.io);
    u.insert(u.end(), {0, 0, 0, 1, 0x0a});
    ASSERT_EQ(cv.convert(u, eos), 0);
    ASSERT_EQ(eos.size(), plain.size());
    EXPECT_TRUE(take_apart(eos).eos);
    EXPECT_FALSE(take_apart(plain).eos);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end() - 16, eos.begin()));
  }
  // Parameter sets in every unit are copied every time; a second SPS of another size is
  // copied and not parsed (the picture keeps the first size).
  {
    Converter cv;
    std::vector<uint32_t> first, again;
    ASSERT_EQ(cv.convert(aus[0], first), 0);
    Bytes other = x264_clip("other.264", "320x240", 1, kSubset);
    Bytes sps = split_units(other)[0];
    sps.resize(static_cast<size_t>(std::search(sps.begin() + 4, sps.end(), aus[0].begin(),
                                               aus[0].begin() + 4) - sps.begin()));
    Bytes u = sps;
    Bytes p1 = aus[1];
    u.insert(u.end(), p1.begin(), p1.end());
    ASSERT_EQ(cv.convert(u, again), 0);
    Parsed pa = take_apart(again);
    ASSERT_EQ(pa.nals.size(), 2u);
    EXPECT_EQ(to_encoder_records(pa.mb).size(), 99u);
    EXPECT_EQ(cv.io.slices, 2u);
    EXPECT_EQ(cv.io.status, 0u);
  }
}

// Seeded mutations of the clip's units: whatever the library makes of them, it stays within
// its buffers (the sanitizer build judges) and a failed unit writes nothing.
TEST(Cavld, MutatedUnitsStayInBounds) {
  Bytes src = x264_clip("fuzz.264", "176x144", 6, kSubset);
  std::vector<Bytes> aus = split_units(src);
  ASSERT_EQ(aus.size(), 6u);
  std::mt19937 rng(39);
  int converted = 0, failed = 0;
  for (int round = 0; round < 3000; round++) {
    Converter cv;
    std::vector<uint32_t> out;
    ASSERT_EQ(cv.convert(aus[0], out), 0);  // parameter sets taken from a sound first unit
    Bytes u = aus[1 + round % 5];
    if (round % 7 == 0) u = aus[0];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; e++) {
      size_t at = 4 + rng() % (u.size() - 4);
      switch (rng() % 4) {
        case 0: u[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 1: u[at] = static_cast<uint8_t>(rng()); break;
        case 2: u.resize(std::max<size_t>(6, at)); break;
        default: u.insert(u.begin() + static_cast<long>(at), {0, 0, 3}); break;
      }
    }
    cv.io.err = 0;
    if (cv.convert(u, out) == 0) {
      converted++;
      EXPECT_EQ(out.size() % 8, 0u);
    } else {
      failed++;
      EXPECT_TRUE(out.empty());
    }
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(converted, 0);
}

}  // namespace
