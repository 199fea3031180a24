// What the ISO movie editor's operations share: the input's header and tracks read from it, the
// pieces carved from it with their undo, the boxes written around a payload and the tables
// rebuilt for an output.
#pragma once
#include <array>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <algorithm>
#include <vector>

#include "arch/le.h"
#include "audio/aud_settings.h"
#include "edit_priv.h"
#include "ff.h"
#include "mw/stream.h"
#include "printk.h"

namespace mw::format::isoedit {

using namespace mw::format::edit;

// Where an input's tables lie: the file that holds them (the input itself, or the moov part
// split off from it) and the input's position of that file's first byte.
struct Where {
  char16_t name[FMT_NAME_UNITS] = {};
  uint64_t base = 0;
};

// A table of a track left in the file: `count` entries from the input's position `pos`.
struct Table {
  uint64_t pos = 0;
  uint32_t count = 0;
  bool present = false;
};

// Reads the tables of one file through a few windows of 8 KB each (one per table walked at a
// time); a read error sticks. Opened at its first read: a reader lives only while its file is not
// carved.
class TableReader {
 public:
  enum Win { SIZES, OFFSETS, CHUNKS, OTHER, WINDOWS };
  explicit TableReader(const Where* w) : w_(w) {}
  ~TableReader() {
    if (f_) ff_fclose(f_);
  }
  TableReader(const TableReader&) = delete;
  TableReader& operator=(const TableReader&) = delete;
  bool ok() const { return !bad_; }
  // The big-endian word (or byte) at the input's position `pos`; 0 after a read error.
  uint32_t be32(uint64_t pos, Win k) {
    const uint8_t* p = at(pos, 4, k);
    return p ? get_be32(p) : 0;
  }
  uint32_t le32(uint64_t pos, Win k) {
    const uint8_t* p = at(pos, 4, k);
    return p ? get_le32(p) : 0;
  }
  // `n` bytes at `pos` into `out` (through the window, at most its size at once).
  bool copy(uint64_t pos, uint8_t* out, uint32_t n, Win k) {
    while (n) {
      const uint32_t m = std::min<uint32_t>(n, WINDOW / 2);
      const uint8_t* p = at(pos, m, k);
      if (!p) return false;
      std::copy(p, p + m, out);
      pos += m;
      out += m;
      n -= m;
    }
    return true;
  }
  uint8_t u8(uint64_t pos, Win k) {
    const uint8_t* p = at(pos, 1, k);
    return p ? *p : 0;
  }

 private:
  static constexpr uint32_t WINDOW = 8192;
  const uint8_t* at(uint64_t pos, uint32_t n, Win k) {
    if (bad_ || !w_ || pos < w_->base) return fail();
    pos -= w_->base;
    W& w = win_[k];
    if (w.b.empty() || pos < w.at || pos + n > w.at + w.n) {
      if (!f_ && !(f_ = ff_fopen(path_of(w_->name), path_of(u"r")))) return fail();
      w.b.resize(WINDOW);
      w.at = pos & ~uint64_t{3};
      if (ff_fseek(f_, static_cast<int64_t>(w.at), 0) != 0) return fail();
      w.n = ff_fread(w.b.data(), 1, WINDOW, f_);
      if (pos + n > w.at + w.n) return fail();
    }
    return &w.b[pos - w.at];
  }
  const uint8_t* fail() {
    bad_ = true;
    return nullptr;
  }
  struct W {
    std::vector<uint8_t> b;
    uint64_t at = 0;
    uint32_t n = 0;
  };
  const Where* w_;
  FF_FILE* f_ = nullptr;
  bool bad_ = false;
  std::array<W, WINDOWS> win_;
};

// A track of the input. Its tables stay in the file and are read through small windows as an
// output's tables are written, so that an edit holds no table whole whatever the movie's length.
// Or a merge's padding track: `samples` samples in chunks of `per` from `at`, `unit` bytes a chunk.
struct Track {
  bool video = false;
  uint32_t timescale = 0;
  const Where* where = nullptr;
  Table stsz, stco, stsc, stss, stts, ctts, sdtp;
  uint32_t fixed = 0;  // the one sample size of a track whose `stsz` has no entries
  uint32_t samples = 0;
  bool pad = false;
  uint32_t unit = 0, per = 1, delta = 0;
  uint64_t at = 0;
};

// The input's header: its file type box, its movie box without the entries of its sample tables
// (each table box cut to its head: the entries stay in the file, see Track) and the tracks read
// from it.
struct Input {
  std::vector<uint8_t> ftyp, moov;
  uint64_t moov_pos = 0, mdat_pos = 0, mdat_size = 0;
  uint32_t movie_scale = 0;
  std::vector<Track> tracks;
  Where where;
  // The input's position of each table box cut in `moov`, by its place there.
  std::vector<std::pair<size_t, uint64_t>> cut;
};

// Walks the boxes in [from, to) of `b`, calling fn(type, at, size) for each; false on a box that
// does not fit.
template <class Fn>
bool each_box(const std::vector<uint8_t>& b, size_t from, size_t to, Fn&& fn) {
  for (size_t at = from; at < to;) {
    if (to - at < 8) return false;
    const uint32_t size = get_be32(&b[at]);
    if (size < 8 || size > to - at) return false;
    if (!fn(&b[at + 4], at, size)) return false;
    at += size;
  }
  return true;
}

// An output carved from the input: its clusters inserted in front and where its payload begins.
struct Piece {
  const char16_t* name;
  uint64_t from;          // the input's byte the piece begins with
  uint64_t to;            // and the input's byte its payload ends before
  uint32_t inserted = 0;  // clusters put in front
  bool carved = false;
  uint64_t carved_size = 0;  // the piece's size as carved, before anything was written behind
  bool joined = false;  // joined back to the input, its copy of the shared cluster not yet gone
  uint64_t data = 0;    // the output's position of its first payload byte
  uint64_t payload() const { return to - from; }
};

// The record of an edit on the card (see fmt_isoedit.cpp): its input, the pieces carved from it
// in order, bytes of the input the edit writes over, and the output a tail piece is joined to.
constexpr int RECORD_PIECES = 4, RECORD_SAVED = 4;
constexpr uint32_t RECORD_SAVED_BYTES = 24;
struct Plan {
  enum : uint32_t { ISO = 0, AVI = 1 };
  char16_t in[FMT_NAME_UNITS] = {};
  uint32_t cs = 0;
  uint32_t count = 0;  // pieces, in the order they are carved
  struct Part {
    char16_t name[FMT_NAME_UNITS] = {};
    uint64_t from = 0;   // the input's byte the piece begins with
    uint64_t size0 = 0;  // its size as carved, before clusters go in front
    uint32_t inserted = 0;
    uint32_t temporary = 0;  // 1: removed when the edit is done
  } piece[RECORD_PIECES];
  // Bytes of the input that the edit writes over where no piece put back restores them, as they
  // were.
  struct Saved {
    uint64_t at = 0;  // 0: none
    uint32_t n = 0;
    uint8_t bytes[RECORD_SAVED_BYTES] = {};
  } saved[RECORD_SAVED];
  // An edit that joins the tail piece `tail` to its output `out`: done once `out` is a whole
  // movie of `format` and `tail` is gone. Empty for the others.
  char16_t out[FMT_NAME_UNITS] = {};
  char16_t tail[FMT_NAME_UNITS] = {};
  uint32_t format = ISO;
};
// The next piece of a plan: carved from the input when it was `before` bytes long (the `from` of
// the piece carved before it, or the input's size), with `inserted` clusters to come in front.
void plan_piece(Plan& plan, const Piece& p, uint64_t before, uint32_t inserted, bool temporary);
// Up to `n` bytes of `in` at `at` kept in the plan (nothing when they lie past its end).
void plan_save(Plan& plan, const char16_t* in, uint64_t at, uint32_t n);
// The plan on the card before the edit's first step; false when it cannot be written.
bool record_write(const Plan& plan);
// The piece `k` of the plan about to be carved, noted in its record; false when it cannot be.
bool record_begin(const Plan& plan, uint32_t k);
void remove_record(const char16_t* in);
// The edit of a record put back, or finished when it went through; the record removed. False
// when the card does not allow it now (the record stays).
bool finish_plan(const Plan& plan);
bool exists(const char16_t* name);
// The edits of the folder of `in` cut off before, finished before the next one begins.
void finish_folder_of(const char16_t* in);
bool file_io(const char16_t* name, const char16_t* mode, uint64_t at, void* b, uint32_t n);
void copy_name(const char16_t* from, char16_t* to);

// Runs `fn` on the file `name` opened for update; false (with the close's message `who`) when
// it cannot be opened, `fn` fails or the close does.
template <class Fn>
bool on_file(const STREAM_DESC* s, STREAM_CONTEXT* c, const char16_t* name, const char* who,
             Fn&& fn) {
  if (s->open(c, name, u"r+") != 0) {
    printk("%s: file open %s fail(%d)", who, Narrow(name).s, ff_errnum());
    return false;
  }
  const bool ok = fn();
  const bool closed = s->close(c) == 0;
  if (!ok || !closed) printk("%s: cannot write correctly", who);
  return ok && closed;
}

// An input movie read for an edit: the cluster size, a stream context on the module's stream
// implementation (given back with the record) and the input's header.
struct Source {
  uint32_t cs = 0;
  const STREAM_DESC* s = nullptr;
  STREAM_CONTEXT* c = nullptr;
  Input input;
  uint64_t in_size = 0, mdat_end = 0;
  bool tail = false;  // the moov behind the payload
  uint32_t now = 0;   // the outputs' creation time, in seconds since 1904
  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source() {
    if (c) AMP_stream_cmd(MW_STREAM_RELEASE_CTX, 0, U(c));
  }
};

// A run of a track's samples [first, last) with its chunk offsets shifted.
struct Span {
  const Track* t;
  uint32_t first, last;
  int64_t shift;
};

// A track of an output: runs of input tracks' samples one after the other; each run begins a
// chunk of its own, its sync numbers counted on from the runs before.
struct OutTrack {
  bool video = false;
  uint32_t timescale = 0;
  std::vector<Span> spans;
  uint32_t samples() const {
    uint32_t n = 0;
    for (const Span& s : spans) n += s.last - s.first;
    return n;
  }
};
OutTrack joined(std::initializer_list<Span> spans);

// The movie box of an output: its bytes but for its sample tables, which go to the card with the
// box (`holes`, by their place in `bytes`). The sizes, chunk offsets, sync numbers and
// composition pairs of its tracks are first staged in the output's temporary index and written
// from there by the muxer's own table writers (a `whole` hole: the box with its head); the
// time-to-sample and sample-to-chunk runs, and the size of sound of one sample size, come from
// the input's runs (the entries behind the head kept in `bytes`).
enum class Tab : uint8_t { STTS, CTTS, STSZ, STSC, STCO, STSS, SDTP };
struct Moov {
  std::vector<uint8_t> bytes;
  struct Hole {
    size_t at;
    const OutTrack* t;
    Tab k;
    uint64_t size;
    bool whole = false;
  };
  std::vector<Hole> holes;
  // A track's lists in the temporary index: which of the muxer's lists hold its sizes and chunk
  // offsets (a video track also the sync numbers and composition pairs), and their counts.
  struct Staged {
    const OutTrack* t = nullptr;
    uint32_t size_list = 0, off_list = 0;
    uint32_t samples = 0, chunks = 0, syncs = 0;
    uint32_t fixed = 0;  // one sample size for all: no size entries
    bool ctts = false, sdtp = false;
  };
  std::vector<Staged> staged;
  const char16_t* out = nullptr;  // the output, which names its temporary index
  uint64_t size() const {
    uint64_t n = bytes.size();
    for (const Hole& h : holes) n += h.size;
    return n;
  }
};
// The movie box of an output from the input's, its tracks' tables cut to their ranges; false when
// the input's tables cannot be read.
bool output_moov(const Input& in, const std::vector<OutTrack>& tracks, uint32_t now, Moov& out);
// The sample `i` of a track: its size and file position; false when it cannot be read.
bool sample_at(const Track& t, uint32_t i, uint32_t& size, uint64_t& offset);
// The samples of a track whose chunks begin before `pos`.
bool samples_before(const Track& t, uint64_t pos, uint32_t& n);
// A track's duration in its time scale and the duration of its last sample.
bool track_time(const Track& t, uint64_t& duration, uint32_t& last_delta);

// The module's stream implementation and index back-end id of the running operation.
uint8_t index_id();

uint64_t file_size(const char16_t* name);
int32_t split_off(const char16_t* in, Piece& p, const char* who);
// The input's tables now in the moov part split off from it.
void moved_to(Input& in, const Piece& part);
int32_t carve(const char16_t* in, Piece& p, uint32_t cs, uint32_t head, bool tail, uint32_t ftyp);
// The clusters `carve` puts in front of a piece beginning `r` bytes into its cluster.
uint32_t front_clusters(uint32_t r, uint32_t cs, uint32_t head, bool tail, uint32_t ftyp);
bool write_at(const STREAM_DESC* s, STREAM_CONTEXT* c, uint64_t at, const std::vector<uint8_t>& b);
bool put_front(const STREAM_DESC* s, STREAM_CONTEXT* c, const Input& in, const Moov* moov,
               uint64_t data, uint64_t mdat_size);
bool put_behind(const STREAM_DESC* s, STREAM_CONTEXT* c, uint64_t end, const Moov& moov,
                uint32_t cs);
bool open_source(const char16_t* in, Source& src);
void moov_part_name(const char16_t* in, char16_t* out, char16_t letter);
int32_t undo_all(const char16_t* in, std::initializer_list<Piece*> last_first, uint32_t cs,
                 const char* who);
void name_with_ext(const char16_t* in, const char16_t* ext, char16_t* out);
void piece_name(const char16_t* path, char16_t letter, char16_t* out);
bool clear_name(const char16_t* name, const char* who);
// The bytes of a carved piece written behind its first `size` bytes go again, so that it can be
// joined back to its input as it was.
bool cut_back(const char16_t* name, uint64_t size);
// Whether the index back-end `id` can hold `need` bytes of a merge's tables for `out`: 0, -7 when
// it is too small, -1 when its open fails with room enough.
int32_t probe_index(uint8_t id, const char16_t* out, uint64_t need, const char* who);
// The silent frame of a sound stream of `type` (0x20 AAC without its ADTS header, 0x60 IMA ADPCM
// or 0 PCM, zero blocks of `unit` bytes) from the audio layer's clips; false, with `who`'s line,
// when there is none. The clips are taken from the audio layer: a SilentGuard gives them back.
bool silent_frame(uint8_t type, uint32_t channels, uint32_t rate, uint32_t unit, const char* who,
                  std::vector<uint8_t>& out);
// The silent bit stream given back to the audio layer with the merge, when it was asked for.
struct SilentGuard {
  bool taken = false;
  ~SilentGuard() {
    if (taken) aud_free_silent_bs();
  }
};
// The output made of a head piece and a tail piece closed: every header byte written (ftyp, the
// moov unless it goes behind, a `free` box and the `mdat` header of `mdat_size` in front of the
// head's payload; with the header at the tail a `free` box and the moov behind the tail's payload
// ending at `end_in_tail`), then the tail joined on, the last step that can fail, so that until
// then each piece can go back. 0; -1 when a write fails (with `close`'s line), -2 when the join
// does (with `prep`'s).
int32_t close_joined(const Source& src, const Piece& head, const Piece& tail,
                     const Moov& moov, uint64_t mdat_size, uint64_t end_in_tail,
                     const char* close, const char* prep);

}  // namespace mw::format::isoedit
