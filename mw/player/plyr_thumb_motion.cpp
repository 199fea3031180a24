// Motion thumbnails: up to nine items drawn in up to five steps of position and size, paced at
// the step interval. The DSP keeps each decoded item in one of nine saved-thumbnail slots, so a
// later step (or list) that shows the same file at the same time moves the slot's picture
// instead of reading and decoding the file again. Lists arrive into a ring of five; a run always
// catches up with the newest.
#include <algorithm>
#include <cstring>

#include "arch/dram.h"
#include "dsp/iav_api.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "mw/display.h"
#include "mw/format.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/player.h"
#include "plyr_thumb_priv.h"
#include "printk.h"
#include "system.h"

namespace plyr_thumb {

namespace {

using lock_t = plyr_lock_t;

uint32_t file_size(const char16_t* name) { return static_cast<uint32_t>(mw_get_file_size(name)); }

SYSTIM now() {
  SYSTIM s{};
  get_tim(&s);
  return s;
}
// Joins the two halves of the system time, so that adding an interval cannot wrap at 32 bits.
uint64_t ms(const SYSTIM& s) { return uint64_t{s.utime} << 32 | s.ltime; }

// A slot decoded before that holds the item: by name, size, time and decoded flag; -1 none.
int32_t reusable_slot(const instance_t& t, const char16_t* name, int32_t time) {
  const uint32_t size = file_size(name);
  for (int32_t s = 0; s < MOTION_SLOTS; ++s) {
    if (!t.slot_name[s][0] || !same_name(t.slot_name[s], name)) continue;
    // A size of 0 switches this test off here, whereas slot_for_read always compares sizes.
    if (size && t.slot_size[s] != size) continue;
    if (t.slot_decoded[s] != 1 || t.slot_rec[s].time != time) continue;
    return s;
  }
  return -1;
}

// The slot that takes a file to be read: its name and size must match; a slot of the same time
// is preferred, any time serves an item with the movie's default frame.
int32_t slot_for_read(instance_t& t, const char16_t* name, int32_t time, uint8_t main_image) {
  const uint32_t size = file_size(name);
  int32_t found = -1;
  for (int32_t s = 0; s < MOTION_SLOTS; ++s) {
    if (!t.slot_name[s][0] || !same_name(t.slot_name[s], name) || t.slot_size[s] != size) continue;
    // Time -1 accepts any slot of the file. A slot whose time is exactly equal still replaces an
    // earlier loose match below.
    if (time != -1 && t.slot_rec[s].time != time) continue;
    if (main_image == 1) t.slot_rec[s].main_image = 1;
    if (found < 0 || t.slot_rec[s].time == time) found = s;
  }
  return found;
}

}  // namespace

int32_t motion_register(instance_t& t, const motion_file_t* rec) {
  if (!rec) return -1;
  uint8_t candidate = 0;
  {
    lock_t l(t.mutex);
    for (uint32_t i = 0; i < 8; ++i) {
      candidate = static_cast<uint8_t>((t.next_slot + i) % 8);
      if (!t.slot_in_use[candidate]) {
        t.next_slot = candidate;
        break;
      }
    }
  }
  lock_t l(t.mutex);
  const uint32_t size = file_size(rec->name);
  uint8_t slot = candidate;
  // 0xFF lets the function pick the slot. A file already registered with the same name, size and
  // time is left alone, which keeps its decoded flag and so its saved picture.
  if (rec->slot == 0xFF) {
    for (int32_t s = 0; s < MOTION_SLOTS; ++s)
      if (t.slot_name[s][0] && same_name(t.slot_name[s], rec->name) && t.slot_size[s] == size &&
          t.slot_rec[s].time == rec->time)
        return 0;
  } else if (rec->slot < MOTION_SLOTS) {
    slot = rec->slot;
  } else {
    return -1;
  }
  copy_name(t.slot_name[slot], rec->name);
  t.slot_size[slot] = size;
  // The slot may still hold the picture of its former file, so it has to be read again before it
  // can serve as a source.
  t.slot_decoded[slot] = 0;
  t.slot_rec[slot] = slot_record_t{rec->rotation, rec->time,     rec->main_image,
                                   rec->user1,    rec->user2,    {rec->words[0], rec->words[1], rec->words[2]},
                                   rec->aspect};
  return 0;
}

// The caller holds the mutex. The in-use marks are worked out afresh from this list alone, so
// slots only older lists needed become free for motion_register.
void motion_ring_put(instance_t& t, const motion_list_t& list) {
  t.ring[t.write_index] = list;
  for (int32_t s = 0; s < MOTION_SLOTS; ++s) {
    t.slot_in_use[s] = 0;
    if (!t.slot_name[s][0]) continue;
    for (uint32_t i = 0; i < std::min<uint32_t>(list.count, MOTION_ITEMS); ++i)
      if (same_name(list.name[i], t.slot_name[s]) && list.time[i] == t.slot_rec[s].time)
        t.slot_in_use[s] = 1;
  }
  // One entry always stays unused to tell full from empty, so at most four lists wait. With write
  // 4 and read 0, the oldest is dropped: read becomes 1 and write 0.
  if ((t.write_index + 1) % MOTION_LISTS == t.read_index)
    t.read_index = static_cast<uint8_t>((t.read_index + 1) % MOTION_LISTS);
  t.write_index = static_cast<uint8_t>((t.write_index + 1) % MOTION_LISTS);
}

int32_t motion_add_list(instance_t& t, const motion_list_t* list) {
  if (!list) return -1;
  {
    lock_t l(t.mutex);
    motion_ring_put(t, *list);
  }
  // Sent after the mutex is released; the drawing itself happens in the controller's task.
  plyr_stmgr_snd_msg(CMD_MOTION, static_cast<uint32_t>(t.player), 0);
  return 0;
}

// Needs a live bits buffer. The decoded flags are cleared with the new set-up, so each item is
// read once more before its slot is reused.
void motion_setup_decoder(instance_t& t) {
  const iav_multi_scene_setup_rec su{1, MOTION_SLOTS, SLOT_W, SLOT_H, {}};
  dsp_multi_scene_setup(&su);
  setup_jpeg(t);
  plyr_set_vout_csc(t.csc);
  iavobj_flush(static_cast<uint32_t>(t.bits));
  std::memset(t.slot_decoded, 0, sizeof t.slot_decoded);
}

void motion_start(instance_t& t) {
  // The set-up runs for a fresh page or after open_cell has cleared motion_active. The buffer is
  // made only from TH_READY; after a cell, the existing one is kept.
  if (t.thumb_state == TH_READY || !t.motion_active) {
    if (t.thumb_state == TH_READY && !make_bits_buffer(t)) {
      printk("plyr_thumb_motion(): no memory for the bits buffer");
      post(PLYR_EV_CELL_FAILED);
      return;
    }
    if (t.bits < 0) return;
    read_vout_enables(t);
    t.page_count = t.received = 0;
    motion_setup_decoder(t);
    dly_tsk(17);
  }
  t.motion_active = 1;
  plyr_thumb_motion(t);
}

int32_t plyr_thumb_motion(instance_t& t) {
  // The run puts itself back in the queue instead of waiting here, because the messages that lower
  // the count are handled by this same task.
  if (t.vout_changes != 0) {
    dly_tsk(10);
    plyr_stmgr_snd_msg(CMD_MOTION, static_cast<uint32_t>(t.player), 0);
    return -1;
  }
  bool replay = false;
  uint32_t cur;
  {
    lock_t l(t.mutex);
    // An empty ring means an earlier run already drew this message's list, so the last one written
    // is shown again: with write 0 that is entry 4.
    replay = t.read_index == t.write_index;
    cur = replay ? (t.write_index + MOTION_LISTS - 1) % MOTION_LISTS : t.read_index;
  }
  d1_vout_t o{};
  if (!choose_layout(t, "plyr_thumb_motion(): Vout_enable[0] %x, Vout_enable[1] %x, no Vout, no decode.",
                     &o))
    return 0;
  set_state(t, TH_OPENING);
  // Without a video window size, the whole output size is used.
  const uint32_t win_w = o.vw_width ? o.vw_width : o.width;
  const uint32_t win_h = o.vw_height ? o.vw_height : o.height;
  uint64_t last_step = 0;
  bool first = true;
  for (;;) {
    const motion_list_t& list = t.ring[cur];
    const uint32_t items = std::min<uint32_t>(list.count, MOTION_ITEMS);
    const uint32_t steps = std::min<uint32_t>(list.steps, MOTION_STEPS);
    for (uint32_t s = 0; s < steps; ++s) {
      iav_scene_rec scenes[MOTION_ITEMS] = {};
      uint8_t slots[MOTION_ITEMS];
      std::memset(slots, 0xFF, sizeof slots);
      uint32_t count = 0;
      // Taken before any command of this step goes out, as wait_decode requires.
      const uint32_t baseline = finished_pictures();
      plyr_set_vout_csc(t.csc);
      iavobj_flush(static_cast<uint32_t>(t.bits));
      bool cavld = false;
      // Held by hand until the end of the step, decode wait included, so no return or break may be
      // added to the step in between.
      loc_mtx(t.mutex);
      // Scenes are collected layer by layer, so their order in the commands follows the layer and
      // not the place in the list.
      for (uint8_t layer = 0; layer < MOTION_LAYERS; ++layer) {
        for (uint32_t i = 0; i < items; ++i) {
          const motion_step_t& st = list.step[i][s];
          if (st.layer != layer || !list.name[i][0]) continue;
          // A step's slot number counts from 1: 3 means index 2, and 0 asks for a search.
          int32_t slot = st.slot ? st.slot - 1 : reusable_slot(t, list.name[i], list.time[i]);
          if (slot >= MOTION_SLOTS) slot = -1;
          iav_scene_rec sc{};
          if (slot >= 0 && st.redecode == 0 && t.slot_decoded[slot]) {
            sc.source_type = SRC_SLOT;
          } else {
            slot = slot_for_read(t, list.name[i], list.time[i], list.main_image[i]);
            if (slot < 0) {
              printk("plyr_thumb_motion(): invalid file");
              continue;
            }
            // The readers work with the instance's user words, so the slot's own are lent for the
            // read and the old ones put back, also when the read fails.
            const uint32_t keep[2] = {t.user[0], t.user[1]};
            t.user[0] = t.slot_rec[slot].user1;
            t.user[1] = t.slot_rec[slot].user2;
            const uint32_t type = fmt_get_media_type_by_ext(list.name[i]);
            picture_t p{};
            bool ok = false;
            if (type == FMT_TYPE_JPG || type == FMT_TYPE_THM)
              ok = read_image(t, list.name[i], list.main_image[i], &p);
            else if (type == FMT_TYPE_MOV || type == FMT_TYPE_MP4 || type == FMT_TYPE_AVI ||
                     type == FMT_TYPE_TS || type == FMT_TYPE_M2TS)
              ok = read_movie(t, list.name[i], list.time[i] < 0 ? -1 : list.time[i], 0, 1, &p);
            t.user[0] = keep[0];
            t.user[1] = keep[1];
            // An unreadable item is left out of the step and the others are still drawn.
            if (!ok) continue;
            cavld = cavld || p.cavld;
            sc.source_base = p.addr;
            sc.source_size = p.size;
            sc.source_type = p.type;
            sc.rotation = static_cast<uint8_t>(t.slot_rec[slot].rotation >> 12 & 0xF);
          }
          const slot_record_t& r = t.slot_rec[slot];
          plyr_win_t w{};
          w.src_ar = 0xFF;
          // The aspect is in thousandths, so 1777 means 1777:1000. A value of 0 falls back to
          // 1333:1000, about 4:3.
          w.src_ar_x = static_cast<uint16_t>(r.aspect ? r.aspect : 1333);
          w.src_ar_y = 1000;
          w.dst_ar = layout_aspect(o);
          // Positions and sizes are in ten-thousandths of the window: 5000 of 1920 gives 960.
          w.in_w = static_cast<uint16_t>(win_w * st.w / 10000);
          w.in_h = static_cast<uint16_t>(win_h * st.h / 10000);
          plyr_fit_window(&w, r.rotation & 0xF000, layout_selector(o), 0, nullptr);
          // The horizontal position and both sizes are rounded down to even numbers: 639 becomes
          // 638.
          sc.offset_x = static_cast<uint16_t>((w.off_x + win_w * st.x / 10000) & ~1u);
          sc.offset_y = static_cast<uint16_t>(w.off_y + win_h * st.y / 10000);
          sc.width = static_cast<uint16_t>(w.out_w & ~1u);
          sc.height = static_cast<uint16_t>(w.out_h & ~1u);
          sc.thumbnail_id = static_cast<uint8_t>(slot);
          if (sc.source_type == SRC_SLOT) sc.rotation = 0;
          scenes[count] = sc;
          slots[count] = static_cast<uint8_t>(slot);
          ++count;
        }
      }
      if (!first) {
        while (ms(now()) < last_step + t.step_interval) dly_tsk(10);
      }
      first = false;
      // A command carries up to four scenes. Nine scenes make three commands starting at 0, 4 and
      // 8 with 4, 4 and 1 scenes, and only the last has the end mark. With no scenes, nothing is
      // sent or waited for.
      const uint32_t cmds = (count + 3) / 4;
      for (uint32_t c = 0; c < cmds; ++c) {
        iav_multi_scene_decode_rec cmd{};
        cmd.total_scenes = static_cast<uint8_t>(count);
        cmd.start_scene_num = static_cast<uint8_t>(4 * c);
        cmd.scene_num = static_cast<uint8_t>(std::min<uint32_t>(4, count - 4 * c));
        cmd.end = c + 1 == cmds ? 1 : 0;
        for (uint32_t k = 0; k < cmd.scene_num; ++k) cmd.scene[k] = scenes[4 * c + k];
        cmd.fast_mode = 0;
        dsp_multi_scene_decode(&cmd);
      }
      if (cavld) release_cavld(t);
      last_step = ms(now());
      if (cmds) wait_decode(baseline);
      // From here later steps can take these pictures from their slots.
      for (uint32_t k = 0; k < count; ++k) t.slot_decoded[slots[k]] = 1;
      unl_mtx(t.mutex);
    }
    lock_t l(t.mutex);
    // A replay takes nothing from the ring. Otherwise the list is used up, and any that arrived
    // meanwhile are drawn before the run ends.
    if (replay) break;
    t.read_index = static_cast<uint8_t>((t.read_index + 1) % MOTION_LISTS);
    if (t.read_index == t.write_index) break;
    cur = t.read_index;
  }
  set_state(t, TH_SHOWN);
  post(PLYR_EV_THUMB_SHOWN);
  return 0;
}

}  // namespace plyr_thumb
