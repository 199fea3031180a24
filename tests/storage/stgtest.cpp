/*
 * Stands in for the SD, NAND and file modules under the storage layer, so that tests can set
 * results and read back what was called. `start` resets the fake state and fills `stg_links` with
 * the functions defined here; the storage code then calls through those links, and many of the
 * fakes append a note to one shared log. Times in the log count from the last `mark`, so a test
 * marks first, acts, sleeps and then compares the log text. Fake drives work the same way through
 * operation tables built per drive index, and `play` feeds timed board events into the simulation.
 */
#include "stgtest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "gpio.h"
#include "ktest.h"
#include "printk.h"
#include "sim/board.h"
#include "sim/scenario.h"
#include "systest.h"

namespace stgtest {

namespace {

uint64_t g_mark = 0;
std::string g_log;
FakeSd g_sd;
FakeNand g_nand;
FakeFs g_fs;
FakeDrive g_drive[SCM_MAX_DRIVES];

std::string num(int64_t v) { return std::to_string(v); }

// ---- SD ----
int sd_card_present(int index) {
  const int s = slot_of(index);
  if (s < 0) return 0;
  if (s == 0 && g_sd.follow_switch) {
    // As the SD host driver reads slot 0's socket: GPIO 67, low while a card is in.
    uint16_t level = 1;
    // `level` starts at 1, so a read that leaves it untouched counts as an empty socket.
    gpio_get(sim::CardDetect::PIN, &level);
    return level == 0 ? 1 : 0;
  }
  return g_sd.socket[s] ? 1 : 0;
}
// The context test comes first, so the running task's name is looked up only when a task is the
// caller.
int sd_present_noted(int index) {
  // The storage task reads the socket first thing for every message it takes: its notes show
  // when a message reached it. Other readers (the false-eject alarm) read it quietly.
  if (!sns_ctx() && std::strcmp(get_tsk_name(TSK_SELF), "stktask_func") == 0)
    note("stk " + num(index));
  return sd_card_present(index);
}
// Returns what `sd_set_present` last stored, not the socket, so record and socket can disagree, as
// they do between a card change and its handling.
int sd_get_present(int index) { return g_sd.stored[slot_of(index)]; }
void sd_set_present(int index, int p) { g_sd.stored[slot_of(index)] = p != 0; }
void sd_reset_host(int index) { note("reset_host " + num(index)); }
void sd_set_timeout(int index, uint32_t ms) { note("timeout " + num(index) + " " + num(ms)); }
int sd_init_card(int index) {
  note("init_card " + num(index));
  return g_sd.init_result[slot_of(index)];
}
void sd_reset_card(int index) { note("reset_card " + num(index)); }
int sd_get_format(int index) { return g_sd.format[slot_of(index)]; }
void sd_set_format(int index, int f) {
  note("sd_format " + num(index) + " " + num(f));
  g_sd.format[slot_of(index)] = f;
}
void sd_media_change(int index) { note("sd_media_change " + num(index)); }
uint64_t sd_capacity(int index) { return g_sd.capacity[slot_of(index)]; }
// Each byte is the low 8 bits of sector + offset, so neighbouring sectors differ by one: reading
// from sector 10, the second sector's byte 3 is 10 + 1 + 3 = 14, and the first sector's byte 250
// wraps from 260 to 4. The buffer is filled even when `read_result` reports a failure.
int sd_read(int index, void* buf, uint32_t sector, uint32_t count) {
  if (g_sd.log_transfers) note("sd_read " + num(index) + " " + num(sector) + "+" + num(count), false);
  auto* b = static_cast<uint8_t*>(buf);
  for (uint32_t s = 0; s < count; ++s)
    for (uint32_t i = 0; i < 512; ++i) b[s * 512 + i] = static_cast<uint8_t>(sector + s + i);
  return g_sd.read_result;
}
int sd_write(int index, const void* buf, uint32_t sector, uint32_t count) {
  const auto* b = static_cast<const uint8_t*>(buf);
  // Counts calls, not sectors or bytes: a write of 8 sectors holding one non-zero byte adds 1.
  if (std::any_of(b, b + uint64_t{count} * 512, [](uint8_t v) { return v != 0; }))
    ++g_sd.nonzero_writes;
  if (g_sd.log_transfers) note("sd_write " + num(index) + " " + num(sector) + "+" + num(count), false);
  // Recorded whatever `log_transfers` and `write_result` say, so a test can mute the log and still
  // check the extents.
  g_sd.writes.push_back(num(sector) + "+" + num(count));
  return g_sd.write_result;
}

// ---- NAND ----
int nand_state() { return g_nand.state; }
int nand_init_lock(int) { return 0; }
int nand_init(int part, int table) {
  note("nftl_init " + num(part) + " " + num(table));
  return g_nand.init_result;
}
int nand_deinit(int part) {
  note("nftl_deinit " + num(part));
  return g_nand.deinit_result;
}
void nand_media_change() { note("nand_media_change"); }
int nand_get_format() { return g_nand.format; }
void nand_set_format(int f) {
  note("nand_format " + num(f));
  g_nand.format = f;
}

// ---- file API ----
struct File {
  std::string path;
  bool write;
  // Moved by reads only; writes append to the end of the file's data.
  size_t pos;
};
int fs_format(char letter, const char* options) {
  note(std::string("ff_format ") + letter + " " + options);
  return g_fs.format_result;
}
int fs_get_fstype(char) { return g_fs.fstype; }
void fs_invalidate(int index) { note("ff_invalidate " + num(index)); }
void* fs_fopen(const char* path, const char* mode) {
  if (g_fs.fail_open) return nullptr;
  // Only the first mode letter counts: any mode not starting with 'w' needs the file to exist
  // already.
  const bool w = mode[0] == 'w';
  if (!w && !g_fs.files.count(path)) return nullptr;
  // The map's `[]` creates a missing entry, and `clear` truncates an existing one.
  if (w) g_fs.files[path].clear();
  ++g_fs.open_files;
  return new File{path, w, 0};
}
int fs_fclose(void* f) {
  --g_fs.open_files;
  delete static_cast<File*>(f);
  return 0;
}
// Copies bytes but returns whole items: with 10 bytes left, size 4 and count 3 copy 10 bytes, move
// `pos` by 10 and return 2. `size` must not be 0, as it is the divisor.
uint32_t fs_fread(void* buf, uint32_t size, uint32_t count, void* fp) {
  auto* f = static_cast<File*>(fp);
  const auto& data = g_fs.files[f->path];
  uint64_t n = std::min<uint64_t>(uint64_t{size} * count, data.size() - f->pos);
  // The cap applies to each call separately; 0 makes every read come back empty.
  if (g_fs.read_limit >= 0) n = std::min<uint64_t>(n, static_cast<uint64_t>(g_fs.read_limit));
  std::memcpy(buf, data.data() + f->pos, n);
  f->pos += n;
  return static_cast<uint32_t>(n / size);
}
uint32_t fs_fwrite(const void* buf, uint32_t size, uint32_t count, void* fp) {
  auto* f = static_cast<File*>(fp);
  // The count runs over all files and includes the failed call: with `fail_write_at` 2, the first
  // write passes, the second returns 0 and the third appends again. Counting starts at 1, so 0
  // matches no call.
  if (++g_fs.writes == g_fs.fail_write_at) return 0;
  auto& data = g_fs.files[f->path];
  const auto* b = static_cast<const uint8_t*>(buf);
  data.insert(data.end(), b, b + uint64_t{size} * count);
  return count;
}
// Leaves `*size` untouched when the file is missing.
int fs_fstat(const char* path, uint64_t* size) {
  auto it = g_fs.files.find(path);
  if (it == g_fs.files.end()) return -1;
  *size = it->second.size();
  return 0;
}

// ---- drives ----
template <int I>
struct Ops {
  // The operations get no drive argument, so the index is built into each function as `I`; for
  // drive 3, `tag("read")` gives "read 3".
  static std::string tag(const char* op) { return std::string(op) + " " + num(I); }
  // Fills the buffer with the drive index, so the data itself shows which drive served the read.
  static int read(void* buf, uint32_t sector, uint32_t count) {
    note(tag("read") + " " + num(sector) + "+" + num(count), false);
    std::memset(buf, I, uint64_t{count} * 512);
    return 0;
  }
  static int write(const void*, uint32_t sector, uint32_t count) {
    note(tag("write") + " " + num(sector) + "+" + num(count), false);
    return 0;
  }
  static int locked_write(const void* buf, uint32_t sector, uint32_t count) {
    // Compares addresses, not contents: the " fsinfo" suffix proves that the drive's own cached
    // buffer was passed through.
    const bool cached = buf == g_drive[I].fsinfo;
    note(tag("locked_write") + " " + num(sector) + "+" + num(count) + (cached ? " fsinfo" : ""));
    return 0;
  }
  static int fsi_flush(int from_handler) {
    note(tag("fsi_flush") + (from_handler ? " handler" : " task"));
    FakeDrive& d = g_drive[I];
    // The request sits in the drive's static record, so the posted pointer stays valid after this
    // function returns.
    d.req = STK_WRITE_REQ{I, d.fsinfo, 1, 1};
    flusher_post(&d.req, from_handler);
    return 0;
  }
  static int get_info(SCM_CARD_INFO* out) {
    note(tag("get_info"), false);
    *out = g_drive[I].info;
    return g_drive[I].info_result;
  }
  static int get_boot_sector(uint8_t* buf) {
    std::memcpy(buf, g_drive[I].boot, 512);
    return 0;
  }
  static int suspend(int act) {
    note(tag("suspend") + " " + num(act), false);
    return g_drive[I].suspend_result;
  }
  static int resume(int act) {
    note(tag("resume") + " " + num(act), false);
    return g_drive[I].suspend_result;
  }
  // Insert, eject and sync return values that differ by operation and drive (13, 23 and 33 for
  // drive 3), so a caller's result shows which function ran.
  static int insert() { note(tag("insert"), false); return 10 + I; }
  static int eject() { note(tag("eject"), false); return 20 + I; }
  static int sync() { note(tag("sync"), false); return 30 + I; }
  static int reinit(int mode) { note(tag("reinit") + " " + num(mode), false); return 0; }
  static int iostat_enable(int on) { note(tag("iostat") + " " + num(on), false); return 0; }
};

// Clears the whole table first, so a minimal drive keeps no operation from an earlier full fill.
// Only `drv` is built here; the results and buffers in `FakeDrive` stay as they are.
template <int I>
void fill(STG_DRIVE& d, bool minimal, const char* name) {
  d = STG_DRIVE{};
  std::snprintf(d.name, sizeof d.name, "%s", name);
  d.get_info = Ops<I>::get_info;
  if (minimal) return;
  d.read = Ops<I>::read;
  d.write = Ops<I>::write;
  d.locked_write = Ops<I>::locked_write;
  d.fsi_flush = Ops<I>::fsi_flush;
  d.get_boot_sector = Ops<I>::get_boot_sector;
  d.suspend = Ops<I>::suspend;
  d.resume = Ops<I>::resume;
  d.insert = Ops<I>::insert;
  d.eject = Ops<I>::eject;
  d.sync = Ops<I>::sync;
  d.reinit = Ops<I>::reinit;
  d.iostat_enable = Ops<I>::iostat_enable;
}

void on_card_event(int slot, int event) { note("ev " + num(slot) + ":" + num(event)); }

// Ties a simulator event to its scenario entry; `ev.owner` points back here so that `fire_played`
// can find the arguments.
struct Played {
  sim::Event ev;
  sim::Scenario::Entry entry;
};
std::vector<std::unique_ptr<Played>> g_played;

void fire_played(sim::Event* e) {
  auto* p = static_cast<Played*>(e->owner);
  // An event name without a handler is passed over silently.
  if (const auto* h = sim::Scenario::handler(p->entry.event))
    (*h)(*sim::Board::current(), p->entry.args);
}

}  // namespace

// `done` is set after `body` returns, so a failed ASSERT that merely leaves the body early does
// not add this second failure.
ktest::Result run(std::function<void()> body, sim::ns_t limit) {
  bool done = false;
  auto r = ktest::run(
      [&] {
        body();
        done = true;
      },
      limit);
  EXPECT_TRUE(done) << "the test body did not end: " << sim::stop_name(r.stop) << " at "
                    << r.at << " ns\n" << r.tap;
  return r;
}

void mark() { g_mark = ktest::now_ms(); }
uint64_t since_mark_ms() { return ktest::now_ms() - g_mark; }

// At 551 ms after the mark, "ev 3:1" becomes "ev 3:1@551". A later `mark` does not change notes
// already written.
void note(const std::string& what, bool with_time) {
  if (!g_log.empty()) g_log += ' ';
  g_log += what;
  if (with_time) g_log += "@" + num(static_cast<int64_t>(since_mark_ms()));
}
std::string log() { return g_log; }
void clear_log() { g_log.clear(); }

FakeSd& sd() { return g_sd; }
FakeNand& nand() { return g_nand; }
FakeFs& fs() { return g_fs; }

// An unknown index fails the test but still returns 0, which keeps the callers' array accesses in
// range.
int slot_of(int index) {
  if (index == SCM_DRIVE_SD) return 0;
  if (index == SCM_DRIVE_SDIO) return 1;
  ADD_FAILURE() << "SD stand-in asked for drive " << index;
  return 0;
}

// Resets the entire link table first, so a link that a test sets by hand must be set after this
// call.
void install(unsigned which) {
  stg_links = STG_LINKS{};
  if (which & LINK_SD) {
    STG_SD_LINK& l = stg_links.sd;
    l.card_present = sd_present_noted;
    l.get_present = sd_get_present;
    l.set_present = sd_set_present;
    l.reset_host = sd_reset_host;
    l.set_timeout = sd_set_timeout;
    l.init_card = sd_init_card;
    l.reset_card = sd_reset_card;
    l.get_format = sd_get_format;
    l.set_format = sd_set_format;
    l.media_change = sd_media_change;
    l.capacity = sd_capacity;
    l.read = sd_read;
    l.write = sd_write;
  }
  if (which & LINK_NAND) {
    STG_NAND_LINK& l = stg_links.nand;
    l.host_state = nand_state;
    l.nftl_init_lock = nand_init_lock;
    l.nftl_init = nand_init;
    l.nftl_deinit = nand_deinit;
    l.media_change = nand_media_change;
    l.get_format = nand_get_format;
    l.set_format = nand_set_format;
  }
  if (which & LINK_FS) {
    STG_FS_LINK& l = stg_links.fs;
    l.ff_format = fs_format;
    l.ff_get_fstype = fs_get_fstype;
    l.ff_invalidate_drive_files = fs_invalidate;
    l.ff_fopen = fs_fopen;
    l.ff_fclose = fs_fclose;
    l.ff_fread = fs_fread;
    l.ff_fwrite = fs_fwrite;
    l.ff_fstat = fs_fstat;
  }
}

void start(unsigned links) {
  systest::system_start();
  g_sd = FakeSd{};
  g_nand = FakeNand{};
  g_fs = FakeFs{};
  for (FakeDrive& d : g_drive) d = FakeDrive{};
  install(links);
  clear_log();
  mark();
}

// The switch turns a run-time index into a template argument, so a new drive needs its own case.
// `index` must be below `SCM_MAX_DRIVES`, since the array is accessed before the check. Call it
// after `start`, which wipes the operations.
STG_DRIVE* fake_drive(int index, bool minimal) {
  FakeDrive& d = g_drive[index];
  switch (index) {
    case 0: fill<0>(d.drv, minimal, "NFTL Media"); break;
    case 3: fill<3>(d.drv, minimal, "SD/MMC"); break;
    case 11: fill<11>(d.drv, minimal, "SDIO"); break;
    case 25: fill<25>(d.drv, minimal, "ROMFS"); break;
    default: ADD_FAILURE() << "no fake drive " << index; break;
  }
  return &d.drv;
}

FakeDrive& drive_state(int index) { return g_drive[index]; }

void record_events() { scm_register_handler(on_card_event); }

void play(const std::string& scenario) {
  sim::Scenario sc;
  const std::string err = sc.parse(scenario);
  // A parse error leaves only this function: the caller carries on with nothing new scheduled.
  ASSERT_EQ(err, "");
  // Frees the previous scenario's entries, so play another only once those have fired.
  g_played.clear();
  for (const auto& e : sc.entries()) {
    // Held by pointer because the scheduler keeps the address of `ev`, which must not move as the
    // vector grows.
    auto p = std::make_unique<Played>();
    p->entry = e;
    p->ev.fire = fire_played;
    p->ev.owner = p.get();
    sim::sched().schedule_in(&p->ev, e.when);
    g_played.push_back(std::move(p));
  }
}

// With 100 ms to go it asks for 99, which ends at the 100th tick. The loop rechecks the clock
// after each delay, and a time already past returns at once.
void sleep_until(uint64_t ms) {
  // A delay of d ms ends at the (d + 1)-th tick from now.
  while (since_mark_ms() < ms) dly_tsk(static_cast<RELTIM>(ms - since_mark_ms() - 1));
}

}  // namespace stgtest
