// The host's files under "/host": a directory node of the device layer whose every request is
// one exchange (or, for reads and writes, one per chunk) with the host's file service through a
// 1280-byte message buffer.
#include <algorithm>
#include <cstring>

#include "abs.h"
#include "arch/le.h"
#include "dbg.h"
#include "posix.h"
#include "sys_heap.h"
#include "system.h"

namespace {

constexpr uint32_t H_MOUNT = 0x10000;
constexpr size_t NAME_IN_ENTRY = sizeof(posix_dirent::name);

// The host's answer to the mount request gives the handle, which becomes the second word of each
// later message. The name is borrowed from the caller's table, so that string must stay in place
// as long as the mount does.
struct Mount {
  uint32_t handle;
  uint32_t id;
  size_t name_len;
  const char* name;
};

// One buffer holds both the request and its answer, so whatever a reply carries must be used
// before the next Msg is built. The lock gives the buffer, last_reply and the mount list to one
// request at a time; busy guards only the first set-up, before the lock exists.
struct HostfsState {
  int initialised, busy, mounts;
  int lock;
  uint8_t* msg;
  uint8_t storage[HOSTFS_BUF];
  Mount mount[1];
};
HostfsState hf;
FW_BSS(hf);

const hostfs_mount_entry DEFAULT_TABLE[] = {{"/host", 0, 0}, {nullptr, 0, 0}};


// Builds a message of words and strings in the buffer; false when it would not fit.
class Msg {
 public:
  explicit Msg(uint32_t code) { word(code); }
  Msg& word(uint32_t w) {
    if (n_ + 4 > HOSTFS_BUF) ok_ = false;
    else put_le32(hf.msg + n_, w), n_ += 4;
    return *this;
  }
  Msg& str(const char* s) {
    const size_t l = std::strlen(s) + 1;
    if (n_ + l > HOSTFS_BUF) ok_ = false;
    else std::memcpy(hf.msg + n_, s, l), n_ += l;
    return *this;
  }
  Msg& bytes(const void* p, size_t l) {
    if (n_ + l > HOSTFS_BUF) ok_ = false;
    else std::memcpy(hf.msg + n_, p, l), n_ += l;
    return *this;
  }
  // Adds zero bytes up to the next whole word, and further while the message is shorter than
  // at_least. Three words and "/a" make 15 bytes: pad() brings them to 16, pad(40) to 40.
  Msg& pad(size_t at_least = 0) {
    while (ok_ && ((n_ & 3) || n_ < at_least) && n_ < HOSTFS_BUF) hf.msg[n_++] = 0;
    return *this;
  }
  // The exchange's result (0 or an error number), or 151 when the message did not fit.
  int call() { return ok_ ? hostfs_call(n_) : PX_ENAMETOOLONG; }

 private:
  size_t n_ = 0;
  bool ok_ = true;
};

int last_reply;  // bytes of the last answer

int mount_request(const hostfs_mount_entry& e, uint32_t* handle) {
  if (Msg(H_MOUNT).word(e.id).str(e.name).pad().call() != 0) return -1;
  *handle = get_le32(hf.msg);
  return 0;
}

// The path as the host sees it: the mount's name cut off ("/" for the mount itself).
const char* host_path(const Mount& m, uintptr_t word) {
  // With the name "/host" (5 characters) "/host/a.txt" becomes "/a.txt", and "/host" leaves
  // nothing, hence "/". The path must begin with the mount's name; it is not compared here.
  const char* p = reinterpret_cast<const char*>(word) + m.name_len;
  return *p ? p : "/";
}

// Count (r[5]) and position (r[6]) are written back only at the end, so an error in a later chunk
// leaves both as they were, whatever was moved before it. A count of 0 succeeds without an
// exchange.
int rw(const Mount& m, uintptr_t* r, bool write) {
  auto* buf = reinterpret_cast<uint8_t*>(r[4]);
  auto* count = reinterpret_cast<int32_t*>(r[5]);
  auto* of = reinterpret_cast<posix_file*>(r[6]);
  const size_t chunk_max = write ? HOSTFS_WRITE_CHUNK : HOSTFS_READ_CHUNK;
  int32_t left = *count, done = 0, pos = of->pos;
  while (left > 0) {
    const auto ask = static_cast<uint32_t>(std::min<size_t>(static_cast<size_t>(left), chunk_max));
    Msg msg(write ? 5 : 4);
    msg.word(m.handle).word(static_cast<uint32_t>(r[2])).word(static_cast<uint32_t>(r[3]));
    msg.word(static_cast<uint32_t>(pos)).word(ask);
    if (write) msg.bytes(buf + done, ask).pad();
    if (const int rc = msg.call()) return rc;
    // Never more than asked, nor than the answer carried.
    uint32_t got = get_le32(hf.msg);
    // The first word of the answer is the host's count, and the data follow. If 200 bytes were
    // asked for, the host claims 150 and the answer is 104 bytes long, a read takes 100. A write's
    // answer has no data to measure, so there only the amount asked limits the count.
    const uint32_t carried = last_reply >= 4 ? static_cast<uint32_t>(last_reply - 4) : 0;
    got = std::min(got, ask);
    if (!write) got = std::min(got, carried);
    if (!write && got) std::memcpy(buf + done, hf.msg + 4, got);
    done += static_cast<int32_t>(got);
    pos += static_cast<int32_t>(got);
    left -= static_cast<int32_t>(got);
    // A short chunk ends the transfer with success; this also stops the loop when the host moves
    // nothing.
    if (got < ask) break;
  }
  *count = done;
  of->pos = pos;
  return 0;
}

int entries(const Mount& m, uintptr_t* r) {
  auto* buf = reinterpret_cast<uint8_t*>(r[4]);
  auto* count = reinterpret_cast<int32_t*>(r[5]);
  auto* of = reinterpret_cast<posix_file*>(r[6]);
  int32_t made = 0, pos = of->pos;
  while (made + static_cast<int32_t>(sizeof(posix_dirent)) <= *count) {
    const int rc = Msg(8).word(m.handle).word(static_cast<uint32_t>(r[2]))
                       .word(static_cast<uint32_t>(pos)).call();
    if (rc == PX_ENOENT) {
      *count = 0;
      return 0;
    }
    if (rc) return rc;
    posix_dirent e{};
    e.number = get_le32(hf.msg);
    e.reclen = sizeof(posix_dirent);
    // The name as far as the answer carried it and the entry holds it.
    const size_t avail = last_reply > 8 ? static_cast<size_t>(last_reply - 8) : 0;
    const auto* name = reinterpret_cast<const char*>(hf.msg + 8);
    const size_t l = strnlen(name, std::min(avail, NAME_IN_ENTRY - 1));
    std::memcpy(e.name, name, l);
    std::memcpy(buf + made, &e, sizeof e);
    made += sizeof(posix_dirent);
    pos += sizeof(posix_dirent);
  }
  *count = made;
  of->pos = pos;
  return 0;
}

// Called with hf.lock held. r[0] selects the operation and decides what the later words mean: r[2]
// is a path for an open but goes to the host as a plain word for a close. The numbers given to Msg
// are the host service's own: case 12 sends 11.
int serve(const Mount& m, uintptr_t* r) {
  const auto w = [&](int i) { return static_cast<uint32_t>(r[i]); };
  switch (r[0]) {
    case PX_OP_OPEN: {
      const int rc = Msg(2).word(m.handle).word(w(3)).word(w(4)).str(host_path(m, r[2])).pad().call();
      if (rc == 0) *reinterpret_cast<uintptr_t*>(r[5]) = get_le32(hf.msg);
      return rc;
    }
    case PX_OP_CLOSE: {
      const int rc = Msg(3).word(m.handle).word(w(2)).word(w(3)).call();
      return rc >= 0 ? 0 : sys_errno;
    }
    case PX_OP_READ: return rw(m, r, false);
    case PX_OP_WRITE: return rw(m, r, true);
    case PX_OP_CONTROL:
    case 13: return PX_ENOTSUP;
    case PX_OP_STAT:
    case PX_OP_FSTAT: {
      Msg msg(6);
      msg.word(m.handle);
      if (r[0] == PX_OP_STAT) msg.word(0).str(host_path(m, r[2])).pad(40);
      else msg.word(w(2));
      const int rc = msg.call();
      if (rc) return rc;
      // The record as far as the answer carried it; the rest zero.
      posix_stat st{};
      std::memcpy(&st, hf.msg, std::clamp(last_reply, 0, static_cast<int>(sizeof st)));
      std::memcpy(reinterpret_cast<void*>(r[3]), &st, sizeof st);
      return 0;
    }
    case PX_OP_ACCESS: return Msg(7).word(m.handle).word(w(3)).str(host_path(m, r[2])).pad().call();
    case PX_OP_ENTRIES: return entries(m, r);
    case PX_OP_ISDIR:
    case 18:
    case PX_OP_SEEK: return 0;
    case PX_OP_PATH: {
      const int rc = Msg(9).word(m.handle).word(w(2)).call();
      if (rc) return rc;
      auto* out = reinterpret_cast<char*>(r[3]);
      const size_t cap = r[4];
      const size_t avail = static_cast<size_t>(std::max(last_reply, 0));
      const size_t l = strnlen(reinterpret_cast<const char*>(hf.msg), avail);
      // The terminator needs a byte too: a 10-character path with room for 10 gives PX_ERANGE and
      // leaves the caller's buffer untouched.
      if (l + 1 > cap) return PX_ERANGE;
      std::memcpy(out, hf.msg, l);
      out[l] = 0;
      return 0;
    }
    case 11: return Msg(10).word(m.handle).word(w(2)).word(0).call();
    case 12: return Msg(11).word(m.handle).word(w(2)).word(w(3)).call();
    case PX_OP_REMOVE: return Msg(12).word(m.handle).str(host_path(m, r[2])).pad().call();
    case PX_OP_RENAME: {
      const char* to = reinterpret_cast<const char*>(r[3]);
      const char* to_cut = std::strncmp(to, m.name, m.name_len) == 0 ? to + m.name_len : to;
      return Msg(13).word(m.handle).str(host_path(m, r[2])).str(*to_cut ? to_cut : "/").pad().call();
    }
    case 16: return Msg(14).word(m.handle).word(0).word(w(3)).str(host_path(m, r[2])).pad().call();
    case 17: return Msg(14).word(m.handle).word(w(2)).word(w(3)).call();
    case PX_OP_UTIME: {
      const auto* t = reinterpret_cast<const uint32_t*>(r[3]);
      Msg msg(15);
      // The flag tells the host whether two time words follow, which moves the path: it starts at
      // byte 20 with times and at byte 12 without.
      msg.word(m.handle).word(t ? 0 : 1);
      if (t) msg.word(t[0]).word(t[1]);
      return msg.str(host_path(m, r[2])).pad().call();
    }
    case PX_OP_MKDIR: return Msg(16).word(m.handle).word(w(3)).str(host_path(m, r[2])).call();
    case PX_OP_RMDIR: return Msg(17).word(m.handle).str(host_path(m, r[2])).call();
    default: return PX_ENOTSUP;
  }
}

}  // namespace

// Sends the first len bytes of hf.msg and lets the answer overwrite them, so the caller must hold
// hf.lock. A negative n is either an error reply of -n bytes or a failed exchange, and only
// error_reply tells the two apart.
int hostfs_call(size_t len) {
  bool error_reply = false;
  const int n = port_call_answer(HOSTFS_HOST_PORT, hf.msg, len, HOSTFS_BUF, hf.msg, &error_reply);
  last_reply = n;
  if (n >= 0) return 0;
  last_reply = 0;
  // An error reply carries the host's number; a failed exchange (or an error reply too short to
  // hold a number) is an I/O error, whatever the buffer still holds.
  if (!error_reply || -n < 4) return PX_EIO;
  return posix_errno_convert(static_cast<int32_t>(get_le32(hf.msg)), 2);
}

int hostfs_handler(uintptr_t* r) {
  if (!r) return PX_ENOTSUP;
  AbsSemGuard g(hf.lock);
  // hostfs_mount put the mount's index above the low byte of the node's word, so 0x0007 leads to
  // mount 0. A seek does not use that word and takes mount 0.
  const size_t index = (r[0] == PX_OP_SEEK ? 0 : r[1] >> 8);
  if (static_cast<int>(index) >= hf.mounts) return PX_ENOENT;
  return serve(hf.mount[index], r);
}

int hostfs_mount(const hostfs_mount_entry* table) {
  if (!table) table = DEFAULT_TABLE;
  irq_lock_nested();
  if (hf.busy) {
    irq_unlock_nested();
    return PX_EBUSY;
  }
  if (!hf.initialised) {
    // busy is set with interrupts locked, so a second caller that comes while the semaphore is
    // being created gets PX_EBUSY. The semaphore is taken before initialised is set: later callers
    // then wait for it until the mounts are entered.
    hf.busy = 1;
    irq_unlock_nested();
    hf.lock = abs_cre_sem(1, 1);
    abs_wai_sem(hf.lock);
    hf.initialised = 1;
    hf.busy = 0;
    hf.mounts = 0;
    hf.msg = hf.storage;
  } else {
    irq_unlock_nested();
    abs_wai_sem(hf.lock);
  }
  int rc = 0;
  for (const hostfs_mount_entry* e = table; e->name; ++e) {
    if (e->name[0] != '/') continue;
    Mount* found = nullptr;
    for (int i = 0; i < hf.mounts; ++i)
      if (std::strcmp(hf.mount[i].name, e->name) == 0) found = &hf.mount[i];
    uint32_t handle = 0;
    if (found) {
      // A name mounted before keeps its slot and node. Its handle changes only when the host
      // accepts the new request; after a refusal the old one stays in use.
      if (mount_request(*e, &handle) == 0) {
        found->handle = handle;
        found->id = e->id;
      }
      continue;
    }
    if (hf.mounts >= 1) {
      rc = -1;
      break;
    }
    if (mount_request(*e, &handle) != 0) continue;
    const uintptr_t word = (e->id & 0xFF) | (static_cast<uintptr_t>(hf.mounts) << 8);
    // The node can be reached before its slot is filled, but hostfs_handler waits for hf.lock,
    // which is held until the slot and the count are in place.
    if (!posix_register_node(e->name, word, hostfs_handler)) {
      rc = -1;
      break;
    }
    hf.mount[hf.mounts++] = {handle, e->id, std::strlen(e->name), e->name};
  }
  abs_sig_sem(hf.lock);
  return rc;
}
