// The two built-in layouts: layout 0 for the 960 x 480 panel canvas, layout 1 for the 360 x 240
// canvas of the second output. Both hold the same 428 ids with the same types and layers; they
// differ in coordinates, sizes, the message box's corner radius, the default font height and the
// alignment of three text objects. The records are built at compile time from the type and layer
// of every id and placed on a grid; the message box and a few fixed rows keep their own values.
#include <array>

#include "appfw/gobj.h"

namespace {

struct span {
  uint16_t last;  // ids from the previous span's last + 1 up to this one
  uint16_t type;
  uint8_t layer;
};
constexpr uint16_t S = GOBJ_TYPE_SCREEN, T = GOBJ_TYPE_TEXT, B = GOBJ_TYPE_BITMAP,
                   H = GOBJ_TYPE_SHAPE;

constexpr span MAP[] = {
    {0, S, 0},   {1, T, 5},   {2, H, 5},   {9, T, 1},   {11, T, 2},  {16, T, 0},  {17, B, 0},
    {18, B, 1},  {19, B, 2},  {20, T, 2},  {21, T, 1},  {30, B, 1},  {34, B, 0},  {35, B, 1},
    {36, T, 1},  {38, B, 1},  {50, H, 0},  {52, T, 0},  {53, T, 1},  {54, B, 1},  {55, B, 5},
    {56, T, 1},  {57, T, 5},  {60, T, 1},  {61, H, 0},  {66, B, 0},  {72, H, 0},  {78, B, 0},
    {106, T, 0}, {110, H, 2}, {111, T, 1}, {115, B, 0}, {137, H, 0}, {141, H, 3}, {145, T, 3},
    {153, H, 3}, {159, T, 3}, {165, B, 3}, {173, H, 3}, {179, B, 3}, {185, T, 3}, {186, B, 3},
    {187, T, 3}, {190, H, 3}, {191, B, 3}, {192, T, 3}, {193, B, 3}, {194, T, 3}, {199, H, 3},
    {204, T, 3}, {205, B, 3}, {206, T, 3}, {208, H, 3}, {209, B, 3}, {210, T, 3}, {211, B, 3},
    {212, T, 3}, {217, H, 3}, {220, T, 3}, {221, B, 3}, {222, T, 3}, {225, H, 3}, {226, B, 3},
    {227, T, 3}, {228, B, 3}, {229, T, 3}, {232, H, 3}, {233, T, 3}, {235, B, 1}, {241, H, 2},
    {242, B, 3}, {243, T, 3}, {246, H, 3}, {247, B, 3}, {248, T, 3}, {249, B, 3}, {250, T, 3},
    {255, H, 3}, {260, T, 3}, {270, B, 3}, {275, T, 3}, {276, B, 3}, {277, T, 3}, {280, H, 3},
    {281, B, 3}, {282, T, 3}, {283, B, 3}, {284, T, 3}, {289, H, 3}, {294, T, 3}, {304, B, 3},
    {309, T, 3}, {312, H, 3}, {316, T, 3}, {326, H, 3}, {328, B, 0}, {329, H, 0}, {332, B, 0},
    {335, T, 0}, {338, T, 3}, {339, B, 3}, {340, T, 3}, {341, H, 0}, {346, H, 2}, {347, H, 3},
    {351, T, 3}, {352, H, 2}, {354, T, 3}, {380, B, 3}, {382, T, 0}, {385, T, 2}, {388, H, 1},
    {389, B, 0}, {391, T, 2}, {392, B, 1}, {394, B, 2}, {399, T, 0}, {400, T, 3}, {412, B, 3},
    {414, B, 2}, {419, H, 2}, {421, T, 5}, {424, B, 0}, {425, T, 2}, {427, B, 0},
};
static_assert(MAP[std::size(MAP) - 1].last == GOBJ_OBJECTS - 1);

constexpr uint32_t BITMAPS = 338;  // per table of the built-in bitmaps
// Text objects whose alignment differs in the small layout.
constexpr uint16_t REALIGNED[] = {3, 142, 180};

constexpr span kind_of(uint32_t id) {
  for (const span& s : MAP)
    if (id <= s.last) return s;
  return {0, 0, 0};
}

// A key of the plate (356 to 380, row by row) or the over-speed window (404 to 412, then 403 to
// 401): its place on the window's grid, or -1.
constexpr int key_cell(uint32_t id) {
  if (id >= 356 && id <= 380) return static_cast<int>(id - 356);
  if (id >= 404 && id <= 412) return static_cast<int>(id - 404);
  if (id >= 401 && id <= 403) return static_cast<int>(9 + 403 - id);
  return -1;
}

// The menu's editors over the picture: a box with the item's icon and title, five rows of
// background, label, two arrows and value (the time setting's values beside the labels), the
// list pop-up's five rows of text, and the print screens' two lines. 0 for other ids.
constexpr GOBJ editor_record(uint32_t id) {
  constexpr uint16_t ROW0 = 120, PITCH = 64;
  auto row_y = [](uint32_t r) { return static_cast<uint16_t>(ROW0 + r * PITCH); };
  // The header: icon and title over the box, a rule under the title, the frame; the spare
  // frame parts stay blank and small.
  auto header = [](uint32_t k) -> GOBJ {
    switch (k) {
      case 0: return {0x4344, 0, 0, 190, 62, 48, 44, 0, 0};          // icon
      case 1: return {0x2374, 0x161F, 17, 240, 52, 480, 58, 0, 0};   // title
      case 2: return {0x8305, 0x1616, 2, 180, 52, 600, 408, 0, 0};   // box
      case 3: return {0x8305, 0x2F2F, 2, 180, 110, 600, 4, 0, 0};    // the title's rule
      case 4: return {0x8301, 0x1F1F, 2, 180, 60, 600, 400, 0, 0};   // frame
      default: return {0x2374, 0x161F, 17, 180, 60, 1, 1, 0, 0};     // spare
    }
  };
  if (id == 0x114 || id == 0xBA) return header(0);
  if (id == 0x115 || id == 0xBB) return header(1);
  if (id == 0x116 || id == 0xBC) return header(2);
  if (id == 0x117 || id == 0xBD) return header(3);
  if (id == 0x118 || id == 0xBE) return header(4);
  if (id == 0x119 || id == 0xC1) return {0x4344, 0, 0x97, 730, 66, 40, 40, 0, 0};
  if (id == 0x11A || id == 0x11B || id == 0x11C || id == 0xBF || id == 0xC0 || id == 0xC2) {
    GOBJ g = header(5);
    if (id == 0x11B || id == 0xBF) g.attr = 0x4344, g.colour = 0, g.id = 0;
    return g;
  }
  if (id >= 0x11D && id <= 0x121) return {0x8301, 0xFFFF, 3, 200, row_y(id - 0x11D), 560, 56, 0, 0};
  if (id >= 0xC3 && id <= 0xC7) return {0x8301, 0xFFFF, 3, 200, row_y(id - 0xC3), 560, 56, 0, 0};
  if (id >= 0xC8 && id <= 0xCC) return {0x2374, 0x161F, 17, 220, row_y(id - 0xC8), 520, 56, 0, 0};
  if (id >= 0x122 && id <= 0x126) return {0x2374, 0x161F, 17, 215, row_y(id - 0x122), 300, 56, 0, 0};
  if (id >= 0x127 && id <= 0x12B) return {0x4344, 0, 0, 520, static_cast<uint16_t>(row_y(id - 0x127) + 8), 40, 40, 0, 0};
  if (id >= 0x12C && id <= 0x130) return {0x4344, 0, 0, 710, static_cast<uint16_t>(row_y(id - 0x12C) + 8), 40, 40, 0, 0};
  if (id >= 0x131 && id <= 0x135) return {0x2374, 0x161F, 17, 560, row_y(id - 0x131), 150, 56, 0, 0};
  if (id >= 0x10F && id <= 0x113) return {0x2374, 0x161F, 17, 520, row_y(id - 0x10F), 220, 56, 0, 0};
  if (id == 0x150 || id == 0x151)
    return {0x2374, 0x161F, 17, 180, static_cast<uint16_t>(id == 0x150 ? 180 : 260), 600, 60, 0, 0};
  return {};
}

// Layout 0's record of an id; the small layout scales it (below).
constexpr GOBJ large_record(uint32_t id) {
  const span k = kind_of(id);
  const auto layer = static_cast<uint16_t>(k.layer << 8);
  // A 12 x 11 grid of 78 x 40 cells from (20, 20); ids beyond wrap onto it.
  const auto x = static_cast<uint16_t>(20 + id % 12 * 78);
  const auto y = static_cast<uint16_t>(20 + id / 12 % 11 * 40);
  switch (k.type) {
    case S: return {0x1004, 0x003F, 54, 0, 0, 960, 480, 0, 0};
    case T:
      return {static_cast<uint16_t>(T | layer | (id % 3 ? 0x50 : 0x70) | 4),
              static_cast<uint16_t>(0x1600 | (0x10 + id % 32)),
              id,
              x,
              y,
              74,
              36,
              0,
              0};
    case B:
      return {static_cast<uint16_t>(B | layer | 0x40 | 4), 0, id % BITMAPS, x, y, 48, 32, 0, 0};
    default: {
      // Rectangles, boxes and bars in turn.
      constexpr uint16_t kinds[] = {1, 5, 2, 5};
      return {static_cast<uint16_t>(H | layer | kinds[id % 4]),
              static_cast<uint16_t>((0x20 + id % 40) << 8 | (0x20 + id % 40)),
              2,
              x,
              y,
              70,
              30,
              0,
              0};
    }
  }
}

constexpr GOBJ stored_record(uint32_t layout, uint32_t id) {
  GOBJ o = large_record(id);
  switch (id) {
    case 1: o = {0x2574, 0x161F, 0, 230, 210, 500, 55, 0, 0}; break;
    case 2: o = {0x8516, 0x2D2D, 0, 230, 120, 500, 240, 0, 0x0300000A}; break;
    case 4: o = {0x21A4, 0x161F, 1005, 460, 406, 270, 55, 0, 0}; break;
    case 17: o = {0x4004, 0, 157, 55, 20, 768, 384, 0, 0}; break;
    case 67: o = {0x8001, 0x3C3C, 6, 78, 140, 264, 130, 0x20, 0}; break;
    // The recorder's screen over live view: the REC icon and the recorded time at the top left,
    // the clock above the date at the bottom right (both right-aligned in their boxes).
    case 3: o = {0x2144, 0x161F, 1, 84, 16, 320, 64, 0, 0}; break;
    case 5: o = {0x21A4, 0x161F, 1006, 460, 350, 270, 55, 0, 0}; break;
    case 31: o = {0x4074, 0, 0x129, 16, 16, 64, 64, 0, 0}; break;
    // The lock icon of a protected recording, right of the recorded time.
    case 423: o = {0x4044, 0, 85, 420, 16, 48, 48, 0, 0}; break;
    // The music player's lyric line across the picture above the file page.
    case 0x6F: o = {0x2174, 0x161F, 0x391, 30, 330, 900, 56, 0, 0}; break;
    // The status message: one line across the picture under the top row.
    case 0x39: o = {0x2574, 0x161F, 0x11, 130, 86, 700, 60, 0, 0}; break;
    // The three-button dialog: its box, title bar and frame, the title and three items.
    case 0x136: o = {0x8316, 0x2D2D, 0, 180, 100, 600, 300, 0, 0x0300000A}; break;
    case 0x137: o = {0x8305, 0x2F2F, 2, 180, 100, 600, 60, 0, 0}; break;
    case 0x138: o = {0x8301, 0x1F1F, 2, 180, 100, 600, 300, 0, 0}; break;
    case 0x139: o = {0x2374, 0x161F, 0x3F1, 200, 100, 560, 60, 0, 0}; break;
    case 0x13A:
    case 0x13B:
    case 0x13C:
      o = {0x2374, 0x161F, id - 0x13A + 0x3F2, 230, static_cast<uint16_t>(180 + (id - 0x13A) * 70),
           500, 60, 0, 0};
      break;
    // The busy animation in the dialog's box: a track and its nine steps.
    case 0x13D: o = {0x8305, 0x1616, 2, 230, 250, 500, 40, 0, 0}; break;
    case 0x13E: case 0x13F: case 0x140: case 0x141: case 0x142: case 0x143: case 0x144:
    case 0x145: case 0x146:
      o = {0x8305, 0x2424, 2, static_cast<uint16_t>(240 + (id - 0x13E) * 54), 256, 44, 28, 0, 0};
      break;
    // The player's file page at the bottom: date, size and duration.
    case 0x54:
    case 0x55:
    case 0x56: {
      constexpr uint16_t X[3] = {20, 400, 600}, W[3] = {360, 180, 300};
      o = {0x2074, 0x161F, id, X[id - 0x54], 400, W[id - 0x54], 56, 0, 0};
      break;
    }
    // The player's picture frames (placed over the picture at run time) and the meter's bars.
    case 0x88: o = {0x8001, 0x0B3C, 2, 0, 0, 64, 64, 0, 0}; break;
    case 0x89: o = {0x8001, 0x243C, 4, 0, 0, 64, 64, 0, 0}; break;
    // The digital-zoom bar: its frame, track, two ends and the highlight.
    case 0xEC: o = {0x8205, 0x1F1F, 2, 330, 440, 300, 16, 0, 0}; break;
    case 0xED: o = {0x8205, 0x2424, 2, 318, 436, 12, 24, 0, 0}; break;
    case 0xEE: o = {0x8205, 0x2424, 2, 630, 436, 12, 24, 0, 0}; break;
    case 0xEF: o = {0x8201, 0x1616, 2, 314, 432, 332, 32, 0, 0}; break;
    case 0xF0: o = {0x8205, 0x2F2F, 2, 330, 436, 51, 24, 0, 0}; break;
    case 0xF1: o = {0x8205, 0x2424, 2, 355, 405, 8, 24, 0, 0}; break;
    // The edit bar: knob, selected range, in and out marks.
    case 0x148: o = {0x4044, 0, 0, 180, 408, 24, 24, 0, 0}; break;
    case 0x149: o = {0x8005, 0x0A0A, 2, 180, 420, 600, 12, 0, 0}; break;
    case 0x14A:
    case 0x14B: o = {0x4044, 0, 0xE5, 180, 396, 16, 16, 0, 0}; break;
    // The key windows: frame, hint, the typed text, and the keys on their grids.
    case 352: o = {0x8205, 0x1616, 2, 270, 20, 420, 440, 0, 0}; break;
    case 353: o = {0x2374, 0x1F16, 975, 290, 20, 380, 60, 0, 0}; break;
    case 354:
    case 400: o = {0x2374, 0x241F, id == 354 ? 588u : 1014u, 290, 76, 380, 60, 0, 0}; break;
    default:
      if (const int k = key_cell(id); k >= 0) {
        const int cols = id <= 380 ? 5 : 3, pitch = id <= 380 ? 76 : 112;
        o = {0x4344, 0, 0, static_cast<uint16_t>(300 + k % cols * pitch),
             static_cast<uint16_t>(140 + k / cols * 62), 64, 52, 0, 0};
      }
      if (id >= 0x27 && id < 0x27 + 8) o = {0x8005, 0x2424, 2, 860, 340, 8, 120, 0, 0};
      // The setup menu: its tab column, its frame and six rows of frame, icon and text.
      if (id >= 0xA0 && id <= 0xA5) o = {0x4344, 0, 0, 30, static_cast<uint16_t>(40 + (id - 0xA0) * 68), 56, 44, 0, 0};
      if (id == 0xA6) o = {0x8305, 0x1616, 2, 10, 20, 940, 440, 0, 0};
      if (id == 0xA7) o = {0x8301, 0x1F1F, 2, 100, 20, 850, 440, 0, 0};
      if (id >= 0xA8 && id <= 0xB9) {
        const auto y = static_cast<uint16_t>(40 + (id - 0xA8) % 6 * 68);
        if (id < 0xAE) o = {0x8301, 0xFFFF, 3, 110, y, 820, 60, 0, 0};
        else if (id < 0xB4) o = {0x4344, 0, 0, 120, static_cast<uint16_t>(y + 8), 56, 44, 0, 0};
        else o = {0x2374, 0x161F, 17, 200, y, 700, 60, 0, 0};
      }
      if (const GOBJ e = editor_record(id); e.attr) o = e;
      break;
  }
  if (layout == 0) return o;
  // The small layout: 3/8 of the width and half the height, its own font and radius.
  if (id == 0) return {0x1004, 0x003F, 25, 0, 0, 360, 240, 0, 0};
  o.x = static_cast<uint16_t>(o.x * 3 / 8);
  o.w = static_cast<uint16_t>(o.w * 3 / 8);
  o.y = static_cast<uint16_t>(o.y / 2);
  o.h = static_cast<uint16_t>(o.h / 2);
  if (id == 2) o.extra = 0x03000005;
  for (uint16_t r : REALIGNED)
    if (id == r) o.attr = static_cast<uint16_t>((o.attr & ~0xF0) | 0x80);
  return o;
}

constexpr std::array<GOBJ, GOBJ_OBJECTS> stored_layout(uint32_t layout) {
  std::array<GOBJ, GOBJ_OBJECTS> a{};
  for (uint32_t i = 0; i < GOBJ_OBJECTS; ++i) a[i] = stored_record(layout, i);
  return a;
}
constexpr std::array<GOBJ, GOBJ_OBJECTS> STORED[2] = {stored_layout(0), stored_layout(1)};

struct builtin {
  GOBJ recs[2][GOBJ_OBJECTS];
  GOBJ* ptrs[2][GOBJ_OBJECTS + 1];
  GOBJ_LAYOUT layouts[2];

  builtin() {
    for (uint32_t l = 0; l < 2; ++l) {
      for (uint32_t i = 0; i < GOBJ_OBJECTS; ++i) ptrs[l][i] = &recs[l][i];
      ptrs[l][GOBJ_OBJECTS] = nullptr;
      layouts[l] = ptrs[l];
      for (uint32_t i = 0; i < GOBJ_OBJECTS; ++i) recs[l][i] = STORED[l][i];
    }
  }
};
builtin& tables() {
  static builtin b;
  return b;
}

}  // namespace

void gobj_builtin_reset() {
  builtin& b = tables();
  for (uint32_t l = 0; l < 2; ++l)
    for (uint32_t i = 0; i < GOBJ_OBJECTS; ++i) b.recs[l][i] = STORED[l][i];
}

GOBJ_LAYOUT gobj_builtin_layout(uint32_t index) {
  return index < 2 ? tables().layouts[index] : nullptr;
}

const GOBJ_LAYOUT_SET gobj_builtin_layouts{2, tables().layouts};
