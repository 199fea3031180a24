/*
 * Keeps the applications as a chain that begins at the root, record 0, and is linked by ids
 * through parent and child, with app_cur_id naming the current one. A request enters through
 * app_switch, which either stores it in sys_status.mode_changed or passes it to app_switch_to,
 * where the tiers decide whether the new application opens above the current one, is returned to,
 * or replaces one. app_do_blocked later carries out what was stored: a power-off first, other
 * switches after app_check_special. app_table_init has to run before the rest, since lookups go
 * through app_table.
 */
#include "vireo/app_switch.h"

#include <array>
#include <utility>

#include "printk.h"
#include "rct.h"
#include "vireo/app_pref.h"

APP_DESC* app_table[APP_IDS + 1];
void (*app_table_install)() = nullptr;
int32_t app_cur_id;

namespace {

struct app_role {
  int8_t tier;
  uint16_t gflags;
  const char* name;
};

// The table by id: tier, framework flags at build, the name the application goes by.
constexpr std::array<app_role, APP_IDS> ROLES = [] {
  std::array<app_role, APP_IDS> r{};
  // Both ends of a range are included: set(5, 14, ...) fills ten ids.
  auto set = [&r](int from, int to, int8_t tier, uint16_t gflags, const char* name) {
    for (int i = from; i <= to; ++i) r[i] = {tier, gflags, name};
  };
  set(0, 0, 0, 0x106, "root");
  set(1, 1, 0, 0, "USB menu");
  set(2, 2, 1, 0, "Boot Splash");
  set(3, 3, 4, 0x8, "VIO");
  set(4, 4, 2, 0x8, "Menu");
  set(5, 14, 3, 0x8, "Menu pop-up");
  set(15, 16, 2, 0x8, "Pop-up");
  set(17, 17, 1, 0, "PowerOff");
  set(18, 18, 1, 0, "Firmfl");
  set(19, 19, 1, 0, "mvrecover");
  set(20, 24, 1, 0, "Recorder");
  set(25, 25, 1, 0, "Photo capturer");
  set(26, 27, 1, 0, "Video Player");
  set(28, 28, 1, 0, "Image Player");
  set(29, 29, 1, 0, "Sound Player");
  set(30, 30, 1, 0, "Video Player");
  set(31, 31, 1, 0, "Sound Player");
  set(32, 38, 1, 0, "Thumbnail Movie");
  set(39, 39, 1, 0, "Video Player");
  set(40, 40, 2, 0x8, "Video Player");
  set(41, 41, 1, 0, "USB image");
  set(42, 42, 1, 0, "MSC");
  set(43, 45, 3, 0x8, "Value pop-up");
  set(46, 46, 1, 0, "AAA");
  set(47, 47, 1, 0, "PICTB_PRE");
  set(48, 49, 3, 0x8, "Print pop-up");
  set(50, 51, 2, 0x8, "Video Player");
  set(52, 52, 1, 0, "USB");
  set(53, 53, 4, 0x8, "JACK");
  set(54, 54, 1, 0, "DZSCAN");
  set(55, 55, 0, 0, "none");  // never in the table
  set(56, 64, 1, 0, "Application");
  return r;
}();

struct {
  std::array<APP_DESC, APP_IDS> rec;
} sw;

int root_on_message(uint32_t, uint32_t, uint32_t) { return -1; }
int root_start() {
  sw.rec[0].gflags |= APP_STARTED | APP_READY;
  return 0;
}
int root_stop() { return 0; }

// Stand-ins for the applications that are not in yet: they come up ready to be left, name
// themselves on start and stop, and take every message. The Power Off stand-in saves the
// preferences and switches the board off, as the application does at its end.
template <int ID>
int stand_in_start() {
  // A start function takes no argument, so the template parameter is what tells it which record to
  // mark.
  sw.rec[ID].gflags |= APP_STARTED | APP_READY;
  printk("%s (%d) start", ROLES[ID].name, ID);
  if (ID == APP_POWEROFF) {
    // Saved first, since nothing after the power-off can be counted on to run.
    app_pref_save();
    rct_power_off();
  }
  return 0;
}
template <int ID>
int stand_in_stop() {
  printk("%s (%d) stop", ROLES[ID].name, ID);
  return 0;
}
int stand_in_on_message(uint32_t, uint32_t, uint32_t) { return 0; }

// Expands to one function per id in ascending order, so STARTS[20] is stand_in_start<20>.
template <size_t... I>
constexpr std::array<int (*)(), sizeof...(I)> starts(std::index_sequence<I...>) {
  return {stand_in_start<static_cast<int>(I)>...};
}
template <size_t... I>
constexpr std::array<int (*)(), sizeof...(I)> stops(std::index_sequence<I...>) {
  return {stand_in_stop<static_cast<int>(I)>...};
}
constexpr auto STARTS = starts(std::make_index_sequence<APP_IDS>{});
constexpr auto STOPS = stops(std::make_index_sequence<APP_IDS>{});

// Null for ids outside the table and for the empty place 55, so the result has to be tested.
APP_DESC* rec(int id) { return id >= 0 && id < APP_IDS ? app_table[id] : nullptr; }

// Follows the child links up from the root. A child of 0 means none, which is why the root can't
// be stored as a child.
bool chain_busy() {
  for (APP_DESC* a = rec(0); a; a = a->child ? rec(a->child) : nullptr)
    if (a->gflags & (APP_BUSY | APP_BUSY_CARD)) return true;
  return false;
}

// Closes the chain from the current application down to the first record whose tier is not
// above `tier`; returns that record and whether a closed pop-up had stopped the one below it.
APP_DESC* close_down_to(int tier, bool* stopped_below) {
  APP_DESC* r = app_cur();
  *stopped_below = false;
  // The root has tier 0, so for a tier of 0 or more the walk ends there at the latest. With VIO
  // (4) over a pop-up (3) over the recorder (1), a tier of 1 closes two records and returns the
  // recorder.
  while (r && tier < r->tier) {
    APP_DESC* below = rec(r->parent);
    // Links and flags go before stop runs, so stop finds the record already out of the chain,
    // while app_cur_id still names it until stop has returned.
    if (below) below->child = 0;
    r->gflags &= ~(APP_STARTED | APP_READY);
    r->parent = 0;
    if (r->gflags & APP_STOPS_PARENT) *stopped_below = true;
    r->stop();
    r = below;
    if (r) app_cur_id = r->id;
  }
  return r;
}

}  // namespace

// Calling this again forgets the whole chain without stopping anything, because the records are
// simply overwritten.
void app_table_init() {
  for (int id = 0; id < APP_IDS; ++id) {
    const app_role& r = ROLES[id];
    sw.rec[id] = APP_DESC{id,         r.tier,     0,        0, 0, r.gflags, 0, stand_in_on_message,
                          app_switch, STARTS[id], STOPS[id]};
    app_table[id] = &sw.rec[id];
  }
  sw.rec[0].on_message = root_on_message;
  sw.rec[0].start = root_start;
  sw.rec[0].stop = root_stop;
  app_table[55] = nullptr;  // there is no application 55
  app_table[APP_IDS] = nullptr;
  app_cur_id = 0;
  // Comes last so that the hook finds a complete table and its changes are not overwritten.
  if (app_table_install) app_table_install();
}

APP_DESC* app_cur() { return rec(app_cur_id); }

// The whole chain counts, not just the current application: a busy one further down also gives 0.
int app_switch_ready() {
  APP_DESC* cur = app_cur();
  return cur && (cur->gflags & APP_READY) && !chain_busy() ? 1 : 0;
}

// Passes over the root, because 0 is also the answer for none; chain_busy does count it.
int app_get_busy_app() {
  for (APP_DESC* a = rec(0); a; a = a->child ? rec(a->child) : nullptr)
    if (a->id != 0 && (a->gflags & APP_BUSY)) return a->id;
  return 0;
}

int app_get_flag80_app() {
  for (APP_DESC* a = rec(0); a; a = a->child ? rec(a->child) : nullptr)
    if (a->gflags & APP_BUSY_CARD) return a->id;
  return 0;
}

// When opening or replacing, the new application's start runs before app_cur_id changes, so inside
// it app_cur() still gives the one being left.
int app_switch_to(int new_id) {
  APP_DESC* cur = app_cur();
  APP_DESC* nw = rec(new_id);
  printk("app_switch_to");
  if (!cur || !nw) {
    printk("app_switch_to: no application %d", new_id);
    return -1;
  }
  printk("curapp->tier = %d", cur->tier);
  printk("curapp->tier = %d,newapp->tier = %d", cur->tier, nw->tier);
  if (new_id == app_cur_id) return 0;

  // Readiness is not tested on this path. The covered application keeps APP_STARTED, by which a
  // later switch back to it is recognised as a return.
  if (nw->tier > cur->tier) {  // opening above the current one
    cur->child = nw->id;
    nw->parent = cur->id;
    if (nw->gflags & APP_STOPS_PARENT) cur->stop();
    printk("newapp->id = %d", nw->id);
    if (nw->id == APP_CAR_RECORDER || nw->id == APP_MSC) cur->stop();
    nw->start();
    app_cur_id = new_id;
    printk("app_switch_to: opened %d", new_id);
    return 0;
  }

  if (nw->gflags & APP_STARTED) {  // returning to an application below in the chain
    bool stopped_below = false;
    close_down_to(nw->tier, &stopped_below);
    // Without a reported stop the application is taken to have kept running underneath, and a
    // second start is avoided.
    if (stopped_below) nw->start();
    app_cur_id = new_id;
    printk("app_switch_to: returned to %d", new_id);
    return 0;
  }

  // Replacing ends an application, so the current one must be ready and the chain idle; the USB
  // image application is let go without this test.
  if ((!(cur->gflags & APP_READY) || chain_busy()) && cur->id != APP_USB_IMAGE) {
    printk("Stop running application first!");
    return -1;
  }

  APP_DESC* p = cur;
  if (nw->tier < cur->tier) {
    bool stopped_below = false;
    p = close_down_to(nw->tier, &stopped_below);
  }
  if (!p) return -1;
  // Fetched before p's own link is cleared. When the recorder (20) replaces the boot splash (2), p
  // is 2 and b is the root: 20 gets parent 0 and previous 2, and the root's child becomes 20.
  APP_DESC* b = rec(p->parent);
  const bool p_stopped_below = p->gflags & APP_STOPS_PARENT;
  nw->parent = p->parent;
  nw->previous = p->id;
  p->gflags &= ~(APP_STARTED | APP_READY);
  p->parent = 0;
  if (b) b->child = nw->id;
  p->stop();
  // Brings the parent to the state the new application needs: started if only the old one had it
  // stopped, stopped if only the new one asks for that, otherwise left alone.
  if (b && p_stopped_below && !(nw->gflags & APP_STOPS_PARENT)) b->start();
  if (b && !p_stopped_below && (nw->gflags & APP_STOPS_PARENT)) b->stop();
  nw->start();
  app_cur_id = new_id;
  printk("app_switch_to: replaced %d by %d", p->id, new_id);
  return 0;
}

int app_switch(int new_id) {
  APP_DESC* cur = app_cur();
  APP_DESC* nw = rec(new_id);
  if (!cur || !nw) {
    printk("app_switch_to: no application %d", new_id);
    return -1;
  }
  const int ready = app_switch_ready();
  const int old_tier = cur->tier;
  // Opening at a higher tier is never deferred, nor is going to an application that is already
  // ready.
  if (!ready && nw->tier <= cur->tier && !(nw->gflags & APP_READY)) {
    // A power-off is never dropped: it waits as the pending switch even when the current
    // application cannot take the deferral now.
    if (!(cur->gflags & APP_READY) && new_id != APP_POWEROFF) return 0;
    // There is one pending place: a later request replaces an earlier one, but not a power-off.
    if (sys_status.mode_changed != APP_POWEROFF)
      sys_status.mode_changed = static_cast<uint8_t>(new_id);
    if (cur->gflags & APP_READY) cur->on_message(0xF0020001, 0, 0);
    return 0;
  }
  const int rc = app_switch_to(new_id);
  if (rc != 0) return rc;
  if (nw->tier <= old_tier) app_pref_save();
  return 0;
}

// While an application above the root has APP_BUSY, returns -1 and leaves everything stored for a
// later call.
int app_do_blocked() {
  printk("app_do_blocked");
  if (app_get_busy_app()) return -1;
  if (sys_status.mode_changed == APP_POWEROFF) {
    // Cleared before the switch, because app_switch may store the power-off again if the
    // application is still not ready; clearing afterwards would lose it.
    sys_status.mode_changed = 0;
    app_pref_save();
    app_switch(APP_POWEROFF);
    return 0;
  }
  // Output-mode and resolution changes, and deferred card inserts, belong to the recorder and
  // card layers; the flags are cleared here so that nothing is carried out twice.
  sys_status.vout_change_pending = 0;
  sys_status.res_change_pending = 0;
  // A result of 0 means that a special switch was requested, and the stored mode switch then waits
  // for a later call.
  if (app_check_special() != 0) {
    printk("app_do_blocked_tatol");
    if (sys_status.mode_changed != 0) {
      printk("sys_status.mode_changed = %d", sys_status.mode_changed);
      app_cur()->switch_op(sys_status.mode_changed);
      app_pref_save();
      sys_status.mode_changed = 0;
    }
  }
  return 0;
}

int app_check_special() {
  printk("app_check_special");
  APP_DESC* cur = app_cur();
  // The first of these three flags that is set ends the call, so their order is their priority.
  // The flags are not cleared here.
  if (sys_status.mvrecover_pending == 1) {
    cur->switch_op(APP_MVRECOVER);
    return 0;
  }
  if (sys_status.fwupdate_pending == 1) {
    cur->switch_op(APP_FIRMFL);
    return 0;
  }
  if (sys_status.cal_pending == 1) {
    cur->switch_op(APP_CAL_POPUP);
    return 0;
  }
  if (sys_status.pending_msg != 0) {
    printk("5");
    const uint32_t m = sys_status.pending_msg;
    // Emptied before delivery, so that a message stored by the handler itself is not wiped.
    sys_status.pending_msg = 0;
    cur->on_message(m, 0, 0);
  }
  // Sent on each call for as long as flag and kind disagree. Messages leave the result at -1, so a
  // stored mode switch can still follow them.
  if (sys_status.ext_dev_flag == 1 && sys_status.ext_dev_kind == 0) {
    printk("6");
    cur->on_message(0x00120010, 0, 0);
  }
  if (sys_status.ext_dev_flag == 0 && sys_status.ext_dev_kind != 0) {
    printk("7");
    cur->on_message(0x00120011, 0, 0);
  }
  printk("return -1");
  return -1;
}
