// The plain wrappers: the system module (clock, root and drives), cards and their capacity, the
// firmware version in the partition table, the asynchronous file jobs, the video decoder, the
// YUV image manager and the playlist module. Each passes its arguments to one command and answers
// what the module answers unless said otherwise.
#include <cstring>

#include "ff.h"
#include "flprog.h"
#include "fw_part.h"
#include "mw/async.h"
#include "mw/mw.h"
#include "mw/stream.h"
#include "mw/tplist.h"
#include "printk.h"
#include "scm.h"
#include "vdev.h"
#include "vireo/amp.h"
#include "vireo/amp_play.h"

namespace {

// Carries a pointer through the integer arguments of a command. Nothing is copied here, so the
// object must live at least as long as the call.
uintptr_t P(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The drive a path names by its first letter (A-Z or a-z), as the card manager's index; -1 for
// anything else.
int drive_of(const char16_t* path) {
  // An empty path also ends in -1, because its terminator is no letter.
  if (!path) return -1;
  const char16_t c = path[0];
  // "C:\\" gives 67 - 65 = 2, and "c:\\" gives the same index through the next line.
  if (c >= u'A' && c <= u'Z') return c - u'A';
  if (c >= u'a' && c <= u'z') return c - u'a';
  return -1;
}

// True only when the letter is valid, its index lies below SCM_MAX_DRIVES and the manager's answer
// is not negative. The index is checked before it is used, and info is to be read only after true.
bool card_status(const char16_t* path, SCM_CARD_INFO& info) {
  const int index = drive_of(path);
  return index >= 0 && index < SCM_MAX_DRIVES && scardmgr_get_status(index, &info) >= 0;
}

// A failed query counts as no card. Only bit 0 of present is looked at; the other bits do not
// matter here.
bool card_present(const char16_t* path) {
  SCM_CARD_INFO info{};
  return card_status(path, info) && (info.present & 1);
}

// Copies a path into a job record's field, always terminated.
void copy_path(char16_t* field, const char16_t* path) {
  // A null path gives an empty field. The n + 1 test keeps one unit free for the terminator, so a
  // longer path is cut without notice to MW_ASYNC_PATH_UNITS - 1 units.
  size_t n = 0;
  for (; path && path[n] && n + 1 < MW_ASYNC_PATH_UNITS; ++n) field[n] = path[n];
  field[n] = 0;
}

}  // namespace

// ---- system ----

int32_t AMP_sys_cmd61(time_tm* tm) { return AMP_system_cmd(0xB0000061, P(tm), 0); }
int32_t AMP_sys_cmd62(const time_tm* tm) { return AMP_system_cmd(0xB0000062, P(tm), 0); }
int32_t AMP_sys_cmd72(uint32_t value) { return AMP_system_cmd(0xB0000072, value, 0); }
int32_t AMP_set_root(const char16_t* path) { return AMP_system_cmd(0xB0000082, P(path), 0); }
// The drive goes by address, unlike the path letter in AMP_get_free_space. The address is that of
// the parameter itself and is valid only during the call.
int32_t AMP_set_root_drive(int32_t drive) { return AMP_system_cmd(0xB0000083, P(&drive), 0); }
int32_t AMP_get_root_drive() { return AMP_system_cmd(0xB0000084, 0, 0); }

// The module gets the first letter itself, case unchanged, not the path's address or the drive
// index. Without a card the answer is 0 and the module is not asked.
int32_t AMP_get_free_space(const char16_t* path) {
  if (!card_present(path)) return 0;
  return AMP_system_cmd(0xB0000075, path[0], 0);
}

// -1 means a null out or a failed status query, and out is then untouched. An empty slot whose
// query succeeds still gives 0, so callers must test present themselves.
int32_t AMP_card_info(const char16_t* path, AMP_CARD_INFO* out) {
  SCM_CARD_INFO info{};
  if (!out || !card_status(path, info)) return -1;
  *out = AMP_CARD_INFO{};
  // The record was reset just above, so a field not copied here keeps its default value.
  out->present = info.present;
  out->type = info.type;
  out->write_protect = info.write_protect;
  out->format = info.format;
  return 0;
}

// Gives the capacity in units of 1024 bytes, or 0 when there is no card or the device query fails.
uint64_t AMP_card_size(const char16_t* path) {
  if (!card_present(path)) return 0;
  FF_DEVINFO dev{};
  // The letter is rebuilt from the index, so a path starting with c asks for drive C. The index
  // cannot be -1 here, because card_present has already accepted the path.
  if (ff_getdev(static_cast<char>(u'A' + drive_of(path)), &dev) < 0) return 0;
  // The division comes last: 512 / 1024 on its own would be 0. For example 1,000,000 clusters of
  // 64 sectors of 512 bytes give 32,000,000.
  return dev.total_clusters * dev.sectors_per_cluster * dev.bytes_per_sector / 1024;
}

// Only the answer of the call is of use to the caller; the filled record is dropped. The cast
// changes the pointer type and does not convert the 16-bit units.
int32_t AMP_fstat(const char16_t* path) {
  FF_STAT st{};
  return ff_fstat(reinterpret_cast<const char*>(path), &st);
}

// Reads the whole partition table on each call and returns one entry's packed version when kind is
// non-zero, else its packed date. A bad index or a failed read gives -1.
int32_t AMP_fw_version(int32_t kind, int32_t index) {
  // Maps the caller's index to a table entry and leaves entry 3 out, so index 3 reads entry 4 and
  // index 5 reads entry 6.
  static constexpr int ENTRY[] = {0, 1, 2, 4, 5, 6};
  if (index < 0 || index >= 6) return -1;
  // Static, so the table takes no stack; all calls share this one buffer.
  static uint8_t table[PTB_SIZE];
  if (flprog_get_ptb(table) < 0) {
    printk("Can't get partition information from flash device.");
    return -1;
  }
  const PTB_ENTRY e = ptb_entry_from(table + ENTRY[index] * PTB_ENTRY_SIZE);
  if (kind) {
    // The upper half is the major number and the lower half the minor: 0x00010002 prints 1.2.
    printk(" Version number is %d.%d", static_cast<int>(e.ver_num >> 16),
           static_cast<int>(e.ver_num & 0xFFFF));
    return static_cast<int32_t>(e.ver_num);
  }
  // Year in the upper half, then a byte each for month and day: 0x07DE0305 prints 2014/03/05.
  printk(" Version date is %04d/%02d/%02d", static_cast<int>(e.ver_date >> 16),
         static_cast<int>(e.ver_date >> 8 & 0xFF), static_cast<int>(e.ver_date & 0xFF));
  return static_cast<int32_t>(e.ver_date);
}

// ---- asynchronous jobs and streams ----

int32_t AMP_async_cmd06(uintptr_t a, uintptr_t b) { return mw_async_cmd(MW_ASYNC_FORMAT, a, b); }

int32_t AMP_async_cmd09(const char16_t* path, uint32_t a, uint32_t b, uint32_t c) {
  mw_async_rec rec{};
  copy_path(rec.path, path);
  rec.a = a;
  rec.b = b;
  rec.c = c;
  return mw_async_cmd(MW_ASYNC_FILE_MODE, P(&rec), 0);
}

// The two paths travel in one record, while value goes beside it as the command's second argument.
// A null path arrives as an empty one.
int32_t AMP_async_cmd0a(const char16_t* path1, const char16_t* path2, uint32_t value) {
  mw_async_pair rec{};
  copy_path(rec.path_a, path1);
  copy_path(rec.path_b, path2);
  return mw_async_cmd(MW_ASYNC_PLAYLIST_PAIR, P(&rec), value);
}

// The stream implementation kept seventh among the table's stream ids.
int32_t AMP_stream_cmd04(uint32_t operations) {
  const STREAM_SET_PARAM rec{nullptr, 0, operations};
  // The module's answer is not passed on; the caller gets 0 in each case.
  AMP_stream_cmd(MW_STREAM_SET_PARAM, static_cast<uintptr_t>(mw_impl_ids[MW_ROW_STREAM_USBMJPEG]),
                 P(&rec));
  return 0;
}

// ---- video decoder, YUV image manager, recorder ----

int32_t AMP_yuvdec_detect_std(uint8_t* record) {
  if (!record) return -1;
  const int rc = yuvdec_detect_std(record);
  // Only an answer of exactly 0 shifts the first byte, so 1 becomes 101. After another answer the
  // record stays as the decoder left it.
  if (rc == 0) record[0] = static_cast<uint8_t>(record[0] + 100);
  return rc;
}

int32_t AMP_yuvdec_get_lock() { return yuvdec_get_lock(); }
// The three arguments are accepted and dropped, since the decoder call takes none.
int32_t AMP_yuvdec_op4(uint32_t, uint32_t, uint32_t) { return yuvdec_op4(); }

// The value comes back through the pointer, not as the command's answer. It is 0 if the module
// writes nothing.
int32_t AMP_yuv_img_get15() {
  int32_t value = 0;
  AMP_yuv_img_cmd(0xB6000015, P(&value), 0);
  return value;
}

// The pipe is looked up at the time of the call and goes ahead of value.
int32_t AMP_rec_cmd43(uint32_t value) {
  return AMP_recorder_cmd(0xBA001243, static_cast<uintptr_t>(amp_cur_pipe()), value);
}

int32_t AMP_sys_stub() { return 0; }

// ---- playlists ----

namespace {

constexpr uint32_t PLIST_INSTALL = 0xBD000001;
constexpr uint32_t PLIST_CONFIG = 0xBD000010;

// The text playlist implementation, which reads media information through the players' probe.
constexpr const MW_MODULE_DESC* TEXT_PLIST = &tplist_desc;

int32_t plist(uint32_t cmd, uintptr_t a = 0, uintptr_t b = 0) {
  return AMP_playlist_cmd(cmd, a, b);
}
// A command carries two words, so three are packed into an array whose address is sent. The order
// a, b, c is the record's layout, and the array lives only until the call returns.
int32_t plist3(uint32_t cmd, uintptr_t a, uintptr_t b, uintptr_t c) {
  const uintptr_t rec[] = {a, b, c};
  return AMP_playlist_cmd(cmd, P(rec), 0);
}

}  // namespace

int32_t AMP_config_plist(uint32_t type, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  if (type == 0) {
    // The media probes are set before the implementation is handed to the module, so it has them
    // from the start.
    tplist_media = {AMP_get_media_info, AMP_get_media_type};
    AMP_playlist_cmd(PLIST_INSTALL, P(TEXT_PLIST), 0);
    const uintptr_t rec[] = {a, b, c, d};
    return AMP_playlist_cmd(PLIST_CONFIG, P(rec), 0);
  }
  if (type == 1) {
    // Type 1 installs nothing and uses a fixed folder and extension. Of the arguments only d is
    // passed on; a, b and c are ignored.
    const uintptr_t rec[] = {P(u"PRIVATE\\AVCHD\\BDMV\\PLAYLIST"), 0, P(u"MPL"), d};
    return AMP_playlist_cmd(PLIST_CONFIG, P(rec), 0);
  }
  // Another type sends no command and still answers 0.
  return 0;
}

// In the calls below up to two words go directly, with 0 for those not given. Three or more go as
// the address of a packed array.
int32_t AMP_plist_get_amount() { return plist(0xBD000024); }
int32_t AMP_plist_get_date(uintptr_t a, uintptr_t b) { return plist(0xBD00002D, a, b); }
int32_t AMP_plist_get_readonly(uintptr_t a, uintptr_t b) { return plist(0xBD000029, a, b); }
int32_t AMP_plist_set_readonly(uintptr_t a, uintptr_t b) { return plist(0xBD00002A, a, b); }
int32_t AMP_plist_get_cur_name(char16_t* buffer) { return plist(0xBD000012, P(buffer)); }
int32_t AMP_plist_cmd13(uintptr_t a) { return plist(0xBD000013, a); }
int32_t AMP_plist_cmd14(uintptr_t a) { return plist(0xBD000014, a); }
int32_t AMP_plist_get_last(uintptr_t a) { return plist(0xBD000015, a); }
int32_t AMP_plist_cmd16(uintptr_t a) { return plist(0xBD000016, a); }
int32_t AMP_plist_get_prev(uintptr_t a) { return plist(0xBD000017, a); }
int32_t AMP_plist_get_pos(uintptr_t a) { return plist(0xBD000018, a); }
int32_t AMP_plist_cmd19(uintptr_t a, uintptr_t b, uintptr_t c) {
  return plist3(0xBD000019, a, b, c);
}
int32_t AMP_plist_get_first_mark(uintptr_t a, uintptr_t b, uintptr_t c) {
  return plist3(0xBD00001A, a, b, c);
}
int32_t AMP_plist_cmd1b(uintptr_t a, uintptr_t b, uintptr_t c) {
  return plist3(0xBD00001B, a, b, c);
}
int32_t AMP_plist_get_cur_mark(uintptr_t a, uintptr_t b, uintptr_t c) {
  return plist3(0xBD00001C, a, b, c);
}
int32_t AMP_plist_set_cur_mark(uintptr_t a) { return plist(0xBD00001D, a); }
int32_t AMP_plist_get_next_mark(uintptr_t a, uintptr_t b, uintptr_t c) {
  return plist3(0xBD00001E, a, b, c);
}
int32_t AMP_plist_get_prev_mark(uintptr_t a, uintptr_t b, uintptr_t c) {
  return plist3(0xBD00001F, a, b, c);
}
int32_t AMP_plist_is_first_file(uintptr_t a) { return plist(0xBD000020, a); }
int32_t AMP_plist_is_last_file(uintptr_t a) { return plist(0xBD000021, a); }
int32_t AMP_plist_cmd22(uintptr_t a) { return plist(0xBD000022, a); }
int32_t AMP_plist_cmd23(uintptr_t a) { return plist(0xBD000023, a); }
int32_t AMP_plist_remove_empty() { return plist(0xBD000025); }
int32_t AMP_plist_copy(uintptr_t a, uintptr_t b) { return plist(0xBD000026, a, b); }
int32_t AMP_plist_open(const char16_t* path) { return plist(0xBD000027, P(path)); }
int32_t AMP_plist_close(uintptr_t a, uintptr_t b) { return plist(0xBD000028, a, b); }
int32_t AMP_plist_set_title(uintptr_t a, uintptr_t b) { return plist(0xBD00002B, a, b); }
int32_t AMP_plist_get_title(uintptr_t a, uintptr_t b, uintptr_t c) {
  return plist3(0xBD00002C, a, b, c);
}
int32_t AMP_plist_cmd2e() { return plist(0xBD00002E); }
// Five words in the order of the parameters; changing that order changes the record the module
// reads.
int32_t AMP_plist_cmd2f(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e) {
  const uintptr_t rec[] = {a, b, c, d, e};
  return AMP_playlist_cmd(0xBD00002F, P(rec), 0);
}
int32_t AMP_plist_cmd30(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  const uintptr_t rec[] = {a, b, c, d};
  return AMP_playlist_cmd(0xBD000030, P(rec), 0);
}
int32_t AMP_plist_cmd31(uintptr_t a, uintptr_t b) { return plist(0xBD000031, a, b); }
int32_t AMP_plist_shift_forward(uintptr_t a, uintptr_t b) { return plist(0xBD000033, a, b); }
int32_t AMP_plist_shift_backward(uintptr_t a, uintptr_t b) { return plist(0xBD000034, a, b); }
int32_t AMP_plist_move_file(uintptr_t a, uintptr_t b, uintptr_t c) {
  return plist3(0xBD000035, a, b, c);
}
