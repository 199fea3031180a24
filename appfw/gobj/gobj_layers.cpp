// The draw lists of the GUI objects: per VOUT eight layers of 128 slots. Taking an object off
// empties its slot; the lists are compacted lazily (after many additions or removals, and never
// while hold is on, so that slot numbers stay valid for the pending redraw). A list that is full
// is compacted at once, and an addition that still finds no slot is refused.
#include <algorithm>

#include "appfw/gobj.h"
#include "printk.h"

namespace {

struct vout_lists {
  GOBJ_LAYOUT layout;
  GOBJ_LAYER layers[GOBJ_LAYERS];
};

struct {
  uint32_t hold = 1;
  vout_lists v[2];
} st;

GOBJ* obj(uint32_t vout, uint32_t id) {
  GOBJ_LAYOUT l = st.v[vout].layout;
  return l && id < gobj_layout_count(l) ? l[id] : nullptr;
}

void compact(GOBJ_LAYER& l) {
  int32_t kept = 0;
  for (int32_t i = 0; i < l.used; ++i)
    if (l.ids[i] >= 0) l.ids[kept++] = l.ids[i];
  std::fill(l.ids + kept, l.ids + GOBJ_LAYER_SLOTS, -1);
  l.used = kept;
  l.removed = 0;
}

bool valid(uint32_t vout, uint32_t layer) { return vout < 2 && layer < GOBJ_LAYERS; }

}  // namespace

void gobj_layers_init(uint32_t vout, GOBJ_LAYOUT layout) {
  if (vout > 1) return;
  st.v[vout].layout = layout;
  for (GOBJ_LAYER& l : st.v[vout].layers) {
    l = {};
    l.on = 1;
    std::fill(l.ids, l.ids + GOBJ_LAYER_SLOTS, -1);
  }
}

void gobj_layers_relayout(uint32_t vout, GOBJ_LAYOUT layout) {
  if (vout > 1) return;
  const uint32_t bit = gobj_listed_bit(vout);
  const auto mark = [&](bool set) {
    for (const GOBJ_LAYER& l : st.v[vout].layers)
      for (int32_t i = 0; i < l.used; ++i)
        if (GOBJ* o = l.ids[i] >= 0 ? obj(vout, static_cast<uint32_t>(l.ids[i])) : nullptr)
          o->state = set ? o->state | bit : o->state & ~bit;
  };
  mark(false);
  st.v[vout].layout = layout;
  mark(true);
}

void gobj_layers_hold(uint32_t on) { st.hold = on; }

const GOBJ_LAYER* gobj_layer_list(uint32_t vout, uint32_t layer) {
  return valid(vout, layer) ? &st.v[vout].layers[layer] : nullptr;
}

int32_t gobj_layer_find(uint32_t vout, uint32_t layer, uint32_t id) {
  if (!valid(vout, layer)) return -1;
  const GOBJ_LAYER& l = st.v[vout].layers[layer];
  for (int32_t i = 0; i < l.used; ++i)
    if (l.ids[i] == static_cast<int32_t>(id)) return i;
  return -1;
}

int32_t gobj_layer_add(uint32_t vout, uint32_t layer, uint32_t id) {
  GOBJ* o = valid(vout, layer) ? obj(vout, id) : nullptr;
  if (!o || (o->state & gobj_listed_bit(vout))) return -1;
  GOBJ_LAYER& l = st.v[vout].layers[layer];
  if (l.used >= static_cast<int32_t>(GOBJ_LAYER_SLOTS)) {
    // Even while hold is on: a compaction moves slots, which a full redraw then covers.
    compact(l);
    if (l.used >= static_cast<int32_t>(GOBJ_LAYER_SLOTS)) {
      printk("gobj_layer_add: layer %u of VOUT %u is full, object %u not shown",
             static_cast<unsigned>(layer), static_cast<unsigned>(vout), static_cast<unsigned>(id));
      return -1;
    }
  }
  o->state |= gobj_listed_bit(vout);
  const int32_t slot = l.used++;
  l.ids[slot] = static_cast<int32_t>(id);
  if (++l.added >= 127 && !st.hold) {
    gobj_layers_compact(vout);
    return gobj_layer_find(vout, layer, id);
  }
  return slot;
}

int32_t gobj_layer_remove(uint32_t vout, uint32_t layer, uint32_t id) {
  GOBJ* o = valid(vout, layer) ? obj(vout, id) : nullptr;
  if (!o || !(o->state & gobj_listed_bit(vout))) return -1;
  const int32_t slot = gobj_layer_find(vout, layer, id);
  if (slot < 0) return -1;
  GOBJ_LAYER& l = st.v[vout].layers[layer];
  o->state &= ~gobj_listed_bit(vout);
  l.ids[slot] = -1;
  if (++l.removed > static_cast<int32_t>(GOBJ_LAYER_SLOTS) && !st.hold) gobj_layers_compact(vout);
  return slot;
}

void gobj_layer_switch(uint32_t vout, uint32_t layer, uint32_t on) {
  if (valid(vout, layer)) st.v[vout].layers[layer].on = on ? 1 : 0;
}

void gobj_layers_compact(uint32_t vout) {
  if (vout > 1) return;
  for (GOBJ_LAYER& l : st.v[vout].layers) {
    compact(l);
    l.added = 0;
  }
}

void gobj_layers_clear(uint32_t vout) {
  if (vout > 1) return;
  for (GOBJ_LAYER& l : st.v[vout].layers) {
    for (int32_t i = 0; i < l.used; ++i)
      if (GOBJ* o = l.ids[i] >= 0 ? obj(vout, static_cast<uint32_t>(l.ids[i])) : nullptr)
        o->state &= ~gobj_listed_bit(vout);
    const uint8_t on = l.on;
    l = {};
    l.on = on;
    std::fill(l.ids, l.ids + GOBJ_LAYER_SLOTS, -1);
  }
}
