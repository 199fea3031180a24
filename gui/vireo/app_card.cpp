/*
 * Keeps track of which card slots are filled, picks one as the active card and mirrors its state
 * into `sys_status`. An insert reads the slot, sorts the card by format code, tests writing and
 * points the media root at it; a removal hands over to the best slot still present by running that
 * same insert. Inserts only collect message bits in `cs.pending`, and app_card_post_pending_msgs
 * sends them, so it has to run before the next insert clears them. Slots count from 0, while
 * `card_act` holds slot + 1, or 0 or -1 when no card is active.
 */
#include "vireo/app_card.h"

#include <array>
#include <cstdio>
#include <vector>

#include "ff.h"
#include "ffuc.h"
#include "hmi.h"
#include "mw/mw_util.h"
#include "printk.h"
#include "scm.h"
#include "sdfs.h"
#include "vireo/amp.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"
#include "vireo/app_widgets.h"

// Optional hook that runs a calibration script: while it is null app_card_check_cal_file returns
// -1, and a result of 0 counts as success.
int (*app_card_run_cal_script)(const char*) = nullptr;

namespace {

// 0x20000 is 131072 bytes, or 128 KiB, written in a single call.
constexpr uint32_t WRITE_TEST_SIZE = 0x20000;
// 0x2800 is 10240 KB, so recording needs at least 10 MiB free.
constexpr uint32_t FREE_MIN_KB = 0x2800;

// Indexed by the zero-based slot, so a slot number from outside has to pass served() or a range
// check first.
struct {
  std::array<uint8_t, APP_CARD_SLOTS> presence, status;
  uint32_t pending;
} cs;

// The slot numbers have gaps: 1 and 5 to 7 are refused, as is anything outside 0 to 11.
bool served(int slot) {
  switch (slot) {
    case 0:
    case 2:
    case 3:
    case 4:
    case 8:
    case 9:
    case 10:
    case 11: return true;
    default: return false;
  }
}
// Slot 0 is drive A, slot 3 is D and slot 11 is L.
char letter_of(int slot) { return static_cast<char>('A' + slot); }
int id_of(int slot) { return slot + 1; }

// Zero and the negative codes give false too, so callers that treat those separately must test for
// them first.
bool supported(int32_t type) {
  switch (type) {
    case 1:
    case 4:
    case 5:
    case 6:
    case 0x0B:
    case 0x0C:
    case 0x0E:
    case 0x0F: return true;
    default: return false;
  }
}


int32_t set_root(char letter) {
  const char16_t root[] = {static_cast<char16_t>(letter), u':', 0};
  // The media-file layer names its folders in UTF-16 on the caller's task.
  const ffuc_scope wide(FFUC_ALWAYS);
  return mw_set_root(root);
}
void clear_root() {
  // The media-file layer names its folders in UTF-16 on the caller's task.
  const ffuc_scope wide(FFUC_ALWAYS);
  mw_set_root(u"");
}

// While this holds, an insert is put off if a card is active, a removal does not switch cards, and
// formatting is refused.
bool busy() { return app_get_busy_app() != 0 || app_get_flag80_app() != 0; }

// The record is cleared first, so app_card_check_status can print its fields even after a failed
// read.
int read_info(int slot, SCM_CARD_INFO* info) {
  *info = SCM_CARD_INFO{};
  return scardmgr_get_status(slot, info);
}

// The highest-priority present slot, or -1.
int best_present() {
  // Only CARD_PRESENT counts. app_card_recheck_slot marks a slot with CARD_REINSERT instead, so
  // that slot can win only after app_card_insert has taken it.
  for (int s : APP_CARD_PRIORITY)
    if (cs.presence[s] & CARD_PRESENT) return s;
  return -1;
}

// The sectors per cluster recommended for a card of `sectors` (0: any): what the firmware's own
// format lays down on it, so that a card it formatted itself is never advised to be formatted
// again (a capacity measured from the volume's clusters falls short of the card's and would
// disagree with the format just below 1 GiB and 2 GiB).
uint32_t recommended_spc(uint32_t sectors) {
  // 2048 sectors of 512 bytes are 1 MiB. The division rounds down, so 34815 sectors give 16 and no
  // recommendation, while 34816 give 17 and go on to the layout.
  if (sectors / 2048 <= 16) return 0;
  SDFS_LAYOUT l{};
  return sdfs_sd_layout(sectors, &l) == 0 ? l.spc : 0;
}

// An empty file counts as missing. The path is narrow text, so no ffuc_scope is opened here.
bool file_not_empty(const char* path) {
  FF_STAT st{};
  return ff_fstat(path, &st) == 0 && st.size > 0;
}

}  // namespace

// Clears the slot records and pending bits only; `sys_status` keeps its values.
void app_card_reset() { cs = {}; }

// Sets `card_format` and `card_state` together so that they cannot disagree: 0 gives state 0, the
// two invalid markers give -2 and -3, and any other code, such as 0x0B, gives 1.
void app_card_set_format(uint8_t format) {
  sys_status.card_format = format;
  sys_status.card_state = format == 0                         ? 0
                          : format == CARD_FMT_INVALID_CARD   ? -2
                          : format == CARD_FMT_INVALID_FORMAT ? -3
                                                              : 1;
}
uint32_t app_card_pending() { return cs.pending; }

// Any of the output pointers may be null. For an unserved slot nothing is written, and the id is 0
// unless the card is present.
int app_card_get_slot_flags(int slot, uint8_t* presence, uint8_t* status, int* id) {
  if (!served(slot)) {
    printk("unknown card slot %d", slot);
    return -1;
  }
  if (presence) *presence = cs.presence[slot];
  if (status) *status = cs.status[slot];
  if (id) *id = (cs.presence[slot] & CARD_PRESENT) ? id_of(slot) : 0;
  return 0;
}

void app_card_removed_while_busy() {
  printk("Illegal operation: Remove card during IO/busy");
  int id = 0;
  app_card_get_active_slot(&id);
  if (id > 0) {
    // The cast makes this -1. With no active card, the insert that follows is neither answered as
    // already active nor deferred because an application is busy.
    sys_status.card_act = static_cast<int8_t>(0xFF);
    // The slot goes in the second byte: id 4 is slot 3 and gives 0x00010301.
    hmi_snd_msg(0x00010001 + static_cast<uint32_t>(id - 1) * 0x100);
  } else {
    gui_card_state_msg_show();
  }
}

// Goes by presence and priority, not by `card_act`, so the two can differ. The result is a rank:
// with n slots in the table the first gives n, the last gives 1, and 0 means no card is present.
int app_card_get_active_slot(int* id) {
  int rank = static_cast<int>(std::size(APP_CARD_PRIORITY));
  for (int s : APP_CARD_PRIORITY) {
    if (cs.presence[s] & CARD_PRESENT) {
      if (id) *id = id_of(s);
      return rank;
    }
    --rank;
  }
  if (id) *id = 0;
  return 0;
}

// A `card_act` of 4 gives 'D'; 0, -1 or an id beyond the slots gives 0.
char app_card_get_act_drive() {
  const int act = sys_status.card_act;
  return act >= 1 && act <= APP_CARD_SLOTS ? letter_of(act - 1) : 0;
}

// Formats the internal drive only when its format code is 0. Any other code, negative ones
// included, is left alone and returns 0.
int app_card_check_nand_storage() {
  SCM_CARD_INFO info{};
  if (read_info(0, &info) < 0 || !info.present) return -1;
  if (info.format != 0) return 0;
  if (ff_format('A', "FAT16,spc=64") != 0) {
    printk("app_card_check_nand_storage: cannot format A drive");
    return -1;
  }
  return 0;
}

// On a hit, stores the drive as a number (D is 3) and sets a pending bit; the message itself
// leaves with app_card_post_pending_msgs.
int app_card_check_fw_file(char letter) {
  const char path[] = {letter, ':', '\\', 'f', 'i', 'r', 'm', 'w',
                       'a',    'r', 'e',  '.', 'b', 'i', 'n', 0};
  if (!file_not_empty(path)) return -1;
  sys_status.fw_drive = static_cast<uint8_t>(letter - 'A');
  cs.pending |= CARD_PEND_FIRMWARE;
  return 0;
}

// Looks for the script only while one of four application ids is current, and runs it on the
// caller's task. -1 covers both no script and a failed one.
int app_card_check_cal_file(char letter) {
  const int cur = app_cur_id;
  if (cur != 20 && cur != 21 && cur != 22 && cur != 25) return -1;
  const char path[] = {letter, ':', '\\', 'c', 'a', 'l', '.', 't', 'x', 't', 0};
  if (!file_not_empty(path)) return -1;
  if (!app_card_run_cal_script || app_card_run_cal_script(path) != 0) return -1;
  return 0;
}

// Proves the card writable by creating, filling, closing and deleting a file, then makes the drive
// the media root. A result of 0 therefore also means that the root is set; -1 is a failed test and
// -2 a failed root.
int app_card_write_test(char letter) {
  FF_DEVINFO dev{};
  if (ff_getdev(letter, &dev) < 0) {
    printk("drive is not valid");
    return -1;
  }
  const char path[] = {letter, ':', '\\', '.', 'z', 'z', 'z', 0};
  // "w+" truncates, so a file left behind by an interrupted test does no harm.
  FF_FILE* f = ff_fopen(path, "w+");
  if (!f) {
    // Nothing was written: whatever the reason, the card is not usable for recording.
    printk("fopen %s error, %d", path, -1);
    return -1;
  }
  int rc = 0;
  {
    const std::vector<uint8_t> text(WRITE_TEST_SIZE, 'z');
    const uint32_t n = ff_fwrite(text.data(), 1, WRITE_TEST_SIZE, f);
    // The item size is 1, so the count is in bytes and a card that fills up part way shows as a
    // short count.
    if (n != WRITE_TEST_SIZE) {
      printk("fwrite fail %d", static_cast<int>(n));
      rc = -1;
    }
  }
  if (ff_fclose(f) != 0) rc = -1;
  // The file is removed even after a failed write, so that the test leaves nothing on the card.
  if (const int r = ff_remove(path); r != 0) {
    printk("ffremove fail %d", r);
    rc = -1;
  }
  if (rc != 0) return rc;
  const int slot = letter - 'A';
  if (slot >= 0 && slot < APP_CARD_SLOTS) cs.status[slot] |= CARD_STATUS_TESTED;
  // -1 and -2: the root itself was not set; the multiples of -4 only say that the print-order,
  // database or playlist module did not take it, and the card still records and plays.
  if (const int32_t root_rc = set_root(letter); root_rc == -1 || root_rc == -2) {
    printk("*************** Set root Fail **************");
    return -2;
  }
  return 0;
}

// -6 means no card or an unserved slot, -12 that the active choice stays as it is, -8 and -9 an
// unusable card, -10 an unsupported format. -2 can mean unformatted and -1 only format advice,
// both with the card active, so callers must look at `card_act` as well as the sign.
int app_card_insert(int slot) {
  cs.pending = 0;
  if (!served(slot)) {
    printk("unknown card slot %d", slot);
    return -6;
  }
  SCM_CARD_INFO info{};
  if (read_info(slot, &info) < 0 || !info.present) {
    printk("@@@@ Card Removed during Card Insert @@@@");
    cs.presence[slot] = 0;
    return -6;
  }
  // A repeated event for the active card changes nothing, but one whose format is still 0 goes
  // through again, for instance after it has been formatted.
  if (sys_status.card_act == id_of(slot) && sys_status.card_format != 0) return -12;
  if (info.format < 0 && info.format != -3) {
    // An unusable card must not disturb another card that is already active.
    if (sys_status.card_act > 0 && sys_status.card_act != id_of(slot)) return 0;
    clear_root();
    sys_status.card_act = -1;
    if (info.format == -2) {
      app_card_set_format(CARD_FMT_INVALID_CARD);
      printk("INVALID CARD !!!");
      return -9;
    }
    return -8;
  }
  cs.presence[slot] |= CARD_PRESENT;
  // Presence is recorded before this test, so a card that loses on priority is still known and
  // app_card_remove can fall back to it.
  if (best_present() != slot) return -12;
  if (busy() && sys_status.card_act > 0) {
    cs.status[slot] = CARD_STATUS_DEFERRED;
    return -12;
  }
  if (slot == 0) {
    app_card_check_nand_storage();
    // The check may just have formatted the drive, so the format code is read again before it is
    // judged.
    read_info(slot, &info);
  }
  const char letter = letter_of(slot);
  int result = 0;
  if (info.format == 0) {
    printk("NOT FORMATTED !!!");
    app_card_set_format(0);
    // An unformatted card still becomes active, because app_card_format_job finds its drive
    // through `card_act`.
    sys_status.card_act = static_cast<int8_t>(id_of(slot));
    set_root(letter);
    result = -2;
  } else if (info.format == -3 || !supported(info.format)) {
    if (info.format != -3) printk("This card is Unsupported format type");
    printk("INVALID FORMAT !!!");
    app_card_set_format(CARD_FMT_INVALID_FORMAT);
    sys_status.card_act = static_cast<int8_t>(id_of(slot));
    set_root(letter);
    result = -10;
  } else {
    printk("Card inserted: %c", letter);
    app_card_set_format(static_cast<uint8_t>(info.format));
    sys_status.card_wp = info.write_protect;
    if (info.write_protect) printk("Write protected");
    if (slot == 3 || slot == 8 || slot == 11) {
      app_card_check_fw_file(letter);
      app_card_check_cal_file(letter);
    }
    const int wt = app_card_write_test(letter);
    if (wt != 0 && sys_status.card_act <= 0) {
      clear_root();
      sys_status.card_act = -1;
      app_card_set_format(CARD_FMT_INVALID_CARD);
      // Without this best_present would keep choosing a card that cannot be written.
      cs.presence[slot] = 0;
      return wt;
    }
    sys_status.card_act = static_cast<int8_t>(id_of(slot));
    if (slot == 3 || slot == 4 || slot == 11) {
      FF_DEVINFO dev{};
      if (ff_getdev(letter, &dev) < 0) {
        printk("@@@@ ff_get_dev fail @@@");
        if (read_info(slot, &info) < 0 || !info.present) {
          printk("@@@@ Card Removed during Card Insert @@@@");
          sys_status.card_act = 0;
          clear_root();
          cs.presence[slot] = 0;
        }
      } else {
        const uint32_t want = recommended_spc(info.total_sectors);
        // A recommendation of 0 never advises. With 64 sectors per cluster found and 128 wanted,
        // the advice is set and the result is -1, yet the card stays active.
        const bool advise = want != 0 && dev.sectors_per_cluster != want;
        sys_status.format_advice = advise ? CARD_ADVICE_PENDING : 0;
        if (advise) {
          printk("Card format advice: %u sectors per cluster, %u recommended",
                 static_cast<unsigned>(dev.sectors_per_cluster), static_cast<unsigned>(want));
          cs.pending |= CARD_PEND_ADVICE;
          result = -1;
        }
      }
    }
  }
  cs.pending |= CARD_PEND_STATE;
  return result;
}

int app_card_remove(int slot) {
  if (!served(slot)) {
    printk("unknown card slot %d", slot);
    return -1;
  }
  printk("Card removed: %c", letter_of(slot));
  cs.presence[slot] = 0;
  // With no active card the stored format may belong to a failed one, so it is cleared in that
  // case too.
  const bool was_active = sys_status.card_act == id_of(slot) || sys_status.card_act <= 0;
  if (was_active) {
    app_card_set_format(0);
    sys_status.card_wp = 0;
    sys_status.format_advice = 0;
  }
  if (slot == 3 || slot == 8 || slot == 11) sys_status.card_dep_flag = 0;
  APP_DESC* cur = app_cur();
  if (!busy()) {
    const int next = best_present();
    if (next < 0) {
      sys_status.card_act = 0;
      clear_root();
      sys_status.boot_stage = 0;
      cur->on_message(0xF0020004, 0, 0);
      return 0;
    }
    // A card other than the active one was pulled, so nothing has to switch.
    if (sys_status.card_act == id_of(next)) return app_card_get_active_slot(nullptr);
    // Drops the removed card's id first, so that a failure inside app_card_insert is handled as
    // having no active card.
    sys_status.card_act = -1;
    cs.status[next] = CARD_STATUS_REINSERTING;
    // A negative result alone is not enough: an unformatted card or format advice also returns one
    // but leaves `card_act` positive.
    if (app_card_insert(next) < 0 && sys_status.card_act <= 0) cur->on_message(0xF0020004, 0, 0);
    app_card_post_pending_msgs();
    return app_card_get_active_slot(nullptr);
  }
  // While an application is busy no other card is chosen; the application is only told that its
  // card has gone.
  if (sys_status.card_act == id_of(slot)) {
    sys_status.card_act = 0;
    cur->on_message(0xF0010001, 0, 0);
  } else {
    cs.status[slot] = 0;
    if (sys_status.card_act < 0) sys_status.card_act = 0;
  }
  return 0;
}

int app_card_post_pending_msgs() {
  if (cs.pending & CARD_PEND_STATE) hmi_snd_msg(0xF0020003);
  if (cs.pending & CARD_PEND_FIRMWARE) hmi_snd_msg(0x40050003);
  // The format advice posts nothing: the loop takes 0x00010005 for a calibration file on the card
  // and opens the calibration pop-up, which would keep the recorder from ever recording. The
  // recorder shows the advice once the card's files are scanned (`format_advice`).
  cs.pending = 0;
  return 0;
}

int app_card_format_job() {
  // A recording (or any application busy with the medium) keeps files open on it: a format under
  // them would leave the recorder writing clusters of a volume that no longer holds its file.
  if (busy()) return -1;
  const char letter = app_card_get_act_drive();
  if (letter == 0) return -1;
  const char16_t drive[] = {static_cast<char16_t>(letter), u':', 0};
  // The internal drive gets the cluster size its own check formats it with; a card the job's
  // default for its kind.
  const char16_t* opts = letter == 'A' ? u"FAT16,spc=64" : u"";
  return AMP_async_cmd06(reinterpret_cast<uintptr_t>(drive), reinterpret_cast<uintptr_t>(opts));
}

// Forgets what was known of the slot and, if a card is there, sends the message for it instead of
// inserting it directly. Slot 2 gives 0x00010201.
int app_card_recheck_slot(int slot) {
  if (!served(slot)) return -1;
  cs.presence[slot] = 0;
  SCM_CARD_INFO info{};
  if (read_info(slot, &info) >= 0 && info.present) {
    cs.presence[slot] |= CARD_REINSERT;
    sys_status.card_act = -1;
    hmi_snd_msg(0x00010001 + static_cast<uint32_t>(slot) * 0x100);
  }
  return 0;
}

namespace {
// The card manager's events, as the application's card messages.
void card_event(int slot, int event) {
  if (event == SCM_EV_INSERT || event == SCM_EV_REMOVE)
    hmi_snd_msg(0x00010000 + static_cast<uint32_t>(slot) * 0x100 + static_cast<uint32_t>(event));
}
}  // namespace

void app_card_slots_watch() {
  // Cards already in place are announced in priority order, then the handler takes over for later
  // changes.
  for (int slot : APP_CARD_PRIORITY) app_card_recheck_slot(slot);
  scm_register_handler(card_event);
}

// Reads the active slot again and refreshes the format fields. The result is that of the status
// read, so an unformatted or unsupported card still returns a non-negative value; callers must
// look at `card_format` for the verdict.
int app_card_check_status() {
  if (sys_status.card_act <= 0) return -1;
  SCM_CARD_INFO info{};
  const int rval = read_info(sys_status.card_act - 1, &info);
  printk("app_card_check_status");
  printk("rval = %d, card_status.card_present = %d", rval, info.present);
  printk("card_status.format = %d", static_cast<int>(info.format));
  if (rval < 0 || !info.present) {
    app_card_set_format(0);
    sys_status.card_wp = 0;
    return -1;
  }
  if (info.format == 0) {
    app_card_set_format(0);
  } else if (info.format == -2) {
    app_card_set_format(CARD_FMT_INVALID_CARD);
    sys_status.card_act = -1;
    clear_root();
  } else if (supported(info.format)) {
    printk("sys_status.card_wp");
    app_card_set_format(static_cast<uint8_t>(info.format));
    sys_status.card_wp = info.write_protect;
    printk("card_status.wp = %d", info.write_protect);
  } else {
    app_card_set_format(CARD_FMT_INVALID_FORMAT);
  }
  return rval;
}

// Tests run from no card to low space, because the free-space query needs the drive letter of an
// active card.
int app_check_record_ready(int) {
  if (sys_status.card_act <= 0) return -1;
  if (sys_status.card_format == 0) return -2;
  if (sys_status.card_format == CARD_FMT_INVALID_CARD) return -9;
  if (sys_status.card_format == CARD_FMT_INVALID_FORMAT) return -10;
  const int32_t free_kb = mw_get_free_space(static_cast<uint32_t>(app_card_get_act_drive()));
  // The comparison is signed, so a negative result from the query also ends as -4. 10239 KB is
  // refused and 10240 KB passes.
  if (free_kb < static_cast<int32_t>(FREE_MIN_KB)) return -4;
  return 0;
}
