// cfs file streams with pre-allocation.
#include "cfs.h"

#include <cstring>

#include "ff_priv.h"
#include "kernel.h"
#include "printk.h"
#include "system.h"
#include "wstr.h"

namespace {

// Serves a fixed table of streams over the ff file layer and reserves clusters ahead of writes.
// Once a stream has an alignment, a cfs_fwrite or a cfs_fseek that passes the known end goes
// through pre_alloc_impl, which closes the file, inserts clusters and opens it again. Callers work
// with an index, so the file handle behind it can change between calls. The calls that use a file
// hold one mutex, which cfs_init must create first, and they share each stream's cached end.
struct CfsBlock {
  ID mtx;
  CFS_STREAM s[CFS_STREAMS];
};
CfsBlock cfs;
FW_BSS(cfs);

// Changes only the pointer type: the ff layer takes const char* and reads 16-bit units when
// ffuc_wide() is true.
const char* as_name(const char16_t* p) { return reinterpret_cast<const char*>(p); }

// The cfs mutex for one public call; a call that cannot have it does nothing.
struct Critsec {
  bool held;
  // The test for a positive id refuses calls made before cfs_init has created the mutex. The
  // destructor goes by held, so a lock that was not obtained is not released.
  explicit Critsec(const char* who) : held(cfs.mtx > 0 && loc_mtx(cfs.mtx) == E_OK) {
    if (!held) printk("%s: Can't enter CRITSEC.", who);
  }
  ~Critsec() {
    if (held) unl_mtx(cfs.mtx);
  }
};

bool valid_index(int i) { return i >= 0 && i < CFS_STREAMS; }

// The open stream of an index, or null with the message of the refusal.
CFS_STREAM* stream_of(int index, const char* who) {
  if (!valid_index(index)) {
    printk("%s: input is invalid", who);
    return nullptr;
  }
  CFS_STREAM* s = &cfs.s[index];
  if (!s->file) {
    printk("%s: file handler is invalid", who);
    return nullptr;
  }
  return s;
}

// The file was lost while the stream held it: the stream keeps its index, refuses every call
// and is freed by its close.
void break_stream(CFS_STREAM* s) {
  // The handle must not be used again: ff_fclose can free its slot for another file even when it
  // returns an error.
  s->file = nullptr;
  s->broken = 1;
}

int64_t cluster_size(const CFS_STREAM* s) {
  FF_DEVINFO info{};
  if (ff_getdev(static_cast<char>(s->path[0]), &info) != 0) return -1;
  return int64_t{info.bytes_per_sector} * info.sectors_per_cluster;
}

// The end position, learnt on the first need by seeking to the end and back to where the file
// stood; negative when the file cannot tell its position.
int64_t getlen_impl(CFS_STREAM* s, const char* who) {
  // Once learnt, the end is not read from the file again, so each step that extends the file has
  // to update it.
  if (s->end != -1) return s->end;
  const int64_t here = ff_ftell(s->file);
  if (here < 0) return -1;
  if (ff_fseek(s->file, 0, FF_SEEK_END) != 0) printk("%s: Failed to ff_fseek(FF_SEEK_END)", who);
  const int64_t end = ff_ftell(s->file);
  if (ff_fseek(s->file, here, FF_SEEK_SET) != 0) printk("%s: Failed to ff_fseek(FF_SEEK_SET)", who);
  if (end < 0) return -1;
  s->end = end;
  return end;
}

// Reserves clusters for `bytes` at the end of the file: closes it, inserts the clusters and
// opens it again where it stood. The end grows by what was inserted.
int pre_alloc_impl(CFS_STREAM* s, int64_t bytes) {
  static const char who[] = "cfs_pre_alloc";
  if (bytes <= 0) {
    printk("%s: input is invalid", who);
    return -1;
  }
  const int64_t cs = cluster_size(s);
  if (cs <= 0) {
    printk("%s: cluster size is invalid.", who);
    return -1;
  }
  // Both positions are taken before the close, because the file is reopened with a new handle and
  // the insertion moves the end.
  const int64_t here = ff_ftell(s->file);
  const int64_t end = getlen_impl(s, who);
  if (here < 0 || end < 0) return -1;
  // Rounds down: 100000 bytes in clusters of 32768 give 3. Amounts from grow_for divide evenly, as
  // the alignment is a multiple of the cluster size.
  const auto clusters = static_cast<uint32_t>(bytes / cs);
  // The insertion point is the number of clusters the file fills: 32768 bytes give 1, 32769 give
  // 2. An empty file is handled apart because (0 - 1) / 32768 + 1 would give 1.
  const auto at = static_cast<uint32_t>(end == 0 ? 0 : (end - 1) / cs + 1);
  const int rc = ff_fclose(s->file);
  if (rc != 0) {
    printk("%s: Can't close file.", who);
    break_stream(s);
    return rc;
  }
  int got = ff_cinsert(as_name(s->path), at, clusters);
  if (got != static_cast<int>(clusters)) printk("%s: ff_cinsert(%u %u) fails", who, at, clusters);
  // A short insertion is reported but does not stop the call; the end grows by what was really
  // inserted. With end 100000, clusters of 32768 and 2 inserted, it becomes 131072 + 65536 =
  // 196608.
  if (got < 0) got = 0;
  // Reopened with r+ whatever the first mode was, since w would truncate the file just extended.
  FF_FILE* f = ff_fopen(as_name(s->path), as_name(u"r+"));
  if (!f) {
    printk("%s: File can't open.", who);
    break_stream(s);
    return -1;
  }
  s->file = f;
  // The insertion rounded the file up to whole clusters before adding the new ones.
  if (got > 0) s->end = (end + cs - 1) / cs * cs + cs * got;
  if (ff_fseek(f, here, FF_SEEK_SET) != 0) {
    printk("%s: ff_fseek(original) fails", who);
    return -1;
  }
  return 0;
}

// The reservation step for a shortfall: whole alignment units, one more than the shortfall
// holds completely.
int64_t grow_for(int64_t shortfall, uint32_t alignment) {
  // With alignment 32768 a shortfall of 40000 gives 65536, and so does an exact 32768. Callers
  // make sure that the alignment is not 0.
  return (shortfall / alignment + 1) * int64_t{alignment};
}

}  // namespace

int cfs_init() {
  // Streams are forgotten without closing their files, so this belongs before the first open.
  std::memset(&cfs, 0, sizeof cfs);
  const T_CMTX cmtx{TA_TFIFO, 0};
  const ER_ID id = acre_mtx(&cmtx);
  if (id <= 0) {
    printk("%s: Can't create mutex", "cfs_init");
    return -1;
  }
  cfs.mtx = id;
  return 0;
}

int cfs_fopen(const char16_t* path, const char16_t* mode) {
  static const char who[] = "cfs_fopen_impl";
  Critsec cs("cfs_fopen");
  if (!cs.held) return -1;
  // The stream keeps the name for its reservations: a name it cannot hold is refused.
  if (!path || !mode || !path[0] || wstrlen(path) >= CFS_PATH_UNITS) {
    printk("%s: input is invalid", who);
    return -1;
  }
  int index = -1;
  for (int i = 0; i < CFS_STREAMS; ++i) {
    // A broken stream has no file but stays taken until its owner closes it, so its index does not
    // pass to another caller.
    if (!cfs.s[i].file && !cfs.s[i].broken) {
      index = i;
      break;
    }
  }
  if (index < 0) {
    printk("%s: Cna't get a free stream index", who);
    return -1;
  }
  FF_FILE* f = ff_fopen(as_name(path), as_name(mode));
  if (!f) {
    printk("%s: File can't open.", who);
    return -1;
  }
  uint32_t flags;
  // Exactly r, w and r+ are served. The flag decides whether cfs_fseek compares its target with
  // the end.
  if (wstrcmp(mode, u"r") == 0) {
    flags = CFS_READ;
  } else if (wstrcmp(mode, u"w") == 0 || wstrcmp(mode, u"r+") == 0) {
    flags = CFS_WRITE;
  } else {
    printk("%s: This mode doesn't support", who);
    if (ff_fclose(f) != 0) printk("%s: File can't close.", who);
    return -1;
  }
  CFS_STREAM& s = cfs.s[index];
  s = CFS_STREAM{};
  s.file = f;
  s.flags = flags;
  s.end = -1;
  wstrcpy(s.path, path);
  return index;
}

int cfs_fclose(int index) {
  Critsec cs("cfs_fclose");
  if (!cs.held) return -1;
  // Tested before stream_of, which would refuse the null file and leave the index taken.
  if (valid_index(index) && cfs.s[index].broken) {
    cfs.s[index] = CFS_STREAM{};
    return -1;
  }
  CFS_STREAM* s = stream_of(index, "cfs_fclose_impl");
  if (!s) return -1;
  const int rc = ff_fclose(s->file);
  *s = CFS_STREAM{};
  return rc;
}

uint32_t cfs_fread(void* buf, uint32_t size, uint32_t count, int index) {
  Critsec cs("cfs_fread");
  if (!cs.held) return 0;
  if (!buf) {
    printk("%s: input is invalid", "cfs_fread_impl");
    return 0;
  }
  CFS_STREAM* s = stream_of(index, "cfs_fread_impl");
  return s ? ff_fread(buf, size, count, s->file) : 0;
}

uint32_t cfs_fwrite(const void* buf, uint32_t size, uint32_t count, int index) {
  static const char who[] = "cfs_fwrite_impl";
  Critsec cs("cfs_fwrite");
  if (!cs.held) return 0;
  if (!buf) {
    printk("%s: input is invalid", who);
    return 0;
  }
  CFS_STREAM* s = stream_of(index, who);
  if (!s) return 0;
  const int64_t end = getlen_impl(s, who);
  const int64_t here = ff_ftell(s->file);
  if (end < 0 || here < 0) {
    printk("%s: file handler is invalid", who);
    return 0;
  }
  if (here > end) {
    printk("%s: cur_pos(%lld) is larger than end_pos(%lld)", who, static_cast<long long>(here),
           static_cast<long long>(end));
    return 0;
  }
  const int64_t room = end - here;
  // Widened before the multiplication: 65536 items of 65536 bytes would wrap to 0 in 32 bits.
  const int64_t bytes = int64_t{size} * count;
  // Only what passes the end needs space: with end 1000, position 900 and 300 bytes, room is 100
  // and the shortfall 200. With alignment 0 nothing is reserved and the write itself extends the
  // file.
  if (bytes > room && s->alignment) {
    if (pre_alloc_impl(s, grow_for(bytes - room, s->alignment)) != 0) {
      printk("%s: str_pre_alloc fails", who);
      return 0;
    }
  }
  if (!s->file) return 0;
  const uint32_t n = ff_fwrite(buf, size, count, s->file);
  const int64_t done = int64_t{size} * n;
  s->pos += done;
  // The end covers what is written, whatever was reserved.
  if (here + done > s->end) s->end = here + done;
  return n;
}

int cfs_fseek(int index, int64_t offset, int origin) {
  static const char who[] = "cfs_fseek_impl";
  Critsec cs("cfs_fseek");
  if (!cs.held) return -1;
  CFS_STREAM* s = stream_of(index, who);
  if (!s) return -1;
  const int64_t here = ff_ftell(s->file);
  if (here < 0) {
    printk("%s: file handler is invalid", who);
    return -1;
  }
  if (!(s->flags & CFS_READ)) {
    const int64_t end = getlen_impl(s, who);
    if (end < 0) return -1;
    if (here > end) {
      printk("%s: cur_pos(%lld) is larger than end_pos(%lld)", who, static_cast<long long>(here),
             static_cast<long long>(end));
      return -1;
    }
    int64_t beyond = 0;  // how far the target lies past the end
    switch (origin) {
      case FF_SEEK_SET: beyond = offset - end; break;
      // With end 1000, position 400 and offset 700, 600 bytes remain before the end, so the target
      // lies 100 past it.
      case FF_SEEK_CUR: beyond = offset - (end - here); break;
      case FF_SEEK_END:
        beyond = offset;
        // A reservation would move the very end that the offset counts from.
        if (beyond > 0 && s->alignment) {
          printk("%s: This is ambiguous. Don't support it.", who);
          return -1;
        }
        break;
      default:
        s->pos = ff_ftell(s->file);
        return -1;
    }
    if (beyond > 0) {
      if (!s->alignment) {
        s->end = end + beyond;
      } else if (pre_alloc_impl(s, grow_for(beyond, s->alignment)) != 0) {
        printk("%s(origin=0x%x): str_pre_alloc fails", who, origin);
        return -1;
      }
    }
  }
  // pre_alloc_impl has put the position back, so an FF_SEEK_CUR offset still counts from the same
  // place. The handle is taken from s again because the reservation replaced it.
  const int rc = ff_fseek(s->file, offset, origin);
  s->pos = ff_ftell(s->file);
  return rc;
}

int64_t cfs_ftell(int index) {
  Critsec cs("cfs_ftell");
  if (!cs.held) return -1;
  CFS_STREAM* s = stream_of(index, "cfs_ftell_impl");
  return s ? ff_ftell(s->file) : -1;
}

int cfs_eof(int index) {
  Critsec cs("cfs_eof");
  if (!cs.held) return -1;
  CFS_STREAM* s = stream_of(index, "cfs_eof_impl");
  return s ? ff_feof(s->file) : -1;
}

int cfs_fsync(int index) {
  Critsec cs("cfs_fsync");
  if (!cs.held) return -1;
  CFS_STREAM* s = stream_of(index, "cfs_fsync_impl");
  return s ? ff_fsync(s->file) : -1;
}

int64_t cfs_getlen(int index) {
  static const char who[] = "cfs_getlen_impl";
  Critsec cs("cfs_getlen");
  if (!cs.held) return -1;
  if (!valid_index(index)) {
    printk("%s: input is invalid. cfs_index=%d", who, index);
    return -1;
  }
  CFS_STREAM* s = stream_of(index, who);
  return s ? getlen_impl(s, who) : -1;
}

int cfs_set_alignment(int index, uint32_t alignment) {
  static const char who[] = "cfs_set_alignment_impl";
  Critsec cs("cfs_set_alignment");
  if (!cs.held) return -1;
  CFS_STREAM* s = stream_of(index, who);
  if (!s) return -1;
  const int64_t size = cluster_size(s);
  // An alignment of 0 passes and turns reservation off. With clusters of 32768, 65536 is accepted
  // and 40000 is refused.
  if (size <= 0 || alignment % size != 0) {
    printk("%s: alignment is invalid.(alignment=%d, cluster_size=%d)", who,
           static_cast<int>(alignment), static_cast<int>(size));
    return -1;
  }
  s->alignment = alignment;
  return 0;
}

int cfs_pre_alloc(int index, int64_t bytes) {
  Critsec cs("cfs_pre_alloc");
  if (!cs.held) return -1;
  CFS_STREAM* s = stream_of(index, "cfs_pre_alloc");
  return s ? pre_alloc_impl(s, bytes) : -1;
}

int cfs_dmup(int index) {
  static const char who[] = "cfs_dmup";
  Critsec cs(who);
  if (!cs.held) return -1;
  CFS_STREAM* s = stream_of(index, who);
  if (!s) return -1;
  // The length is printed as cached, so -1 means that it has not been learnt yet.
  printk("%s: ftell=%lld pos=%lld length=%lld", who, static_cast<long long>(ff_ftell(s->file)),
         static_cast<long long>(s->pos), static_cast<long long>(s->end));
  printk("%s: align=%d", who, static_cast<int>(s->alignment));
  return 0;
}

int cfs_get_stream(int index, CFS_STREAM* out) {
  // Free and broken streams are copied too, so the file in the copy can be null.
  if (!valid_index(index) || !out) return -1;
  *out = cfs.s[index];
  return 0;
}
