// The GUI object model: the two built-in layouts (ids, types, layers, the fixed rows), and the
// geometry and text helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "appfw/gobj.h"
#include "ktest.h"

namespace {

TEST(Layouts, SameIdsTypesAndLayersInBoth) {
  ASSERT_EQ(gobj_builtin_layouts.count, 2u);
  GOBJ_LAYOUT l0 = gobj_builtin_layout(0), l1 = gobj_builtin_layout(1);
  ASSERT_EQ(gobj_layout_count(l0), GOBJ_OBJECTS);
  ASSERT_EQ(gobj_layout_count(l1), GOBJ_OBJECTS);
  std::map<uint16_t, int> types;
  std::map<uint32_t, int> layers;
  int realigned = 0;
  for (uint32_t i = 0; i < GOBJ_OBJECTS; ++i) {
    EXPECT_EQ(gobj_type(*l0[i]), gobj_type(*l1[i])) << i;
    EXPECT_EQ(gobj_layer(*l0[i]), gobj_layer(*l1[i])) << i;
    if (gobj_align(*l0[i]) != gobj_align(*l1[i])) ++realigned;
    ++types[gobj_type(*l0[i])];
    ++layers[gobj_layer(*l0[i])];  // the screen object counts on layer 0
    if (i == 0) continue;
    // Every object lies inside its layout's screen.
    EXPECT_TRUE(gobj_rect_contains(gobj_rect_of(*l0[0]), gobj_rect_of(*l0[i]))) << i;
    EXPECT_TRUE(gobj_rect_contains(gobj_rect_of(*l1[0]), gobj_rect_of(*l1[i]))) << i;
  }
  EXPECT_EQ(realigned, 3);
  EXPECT_EQ(types[GOBJ_TYPE_SCREEN], 1);
  EXPECT_EQ(types[GOBJ_TYPE_TEXT], 148);
  EXPECT_EQ(types[GOBJ_TYPE_BITMAP], 140);
  EXPECT_EQ(types[GOBJ_TYPE_SHAPE], 139);
  const std::map<uint32_t, int> want_layers{{0, 120}, {1, 35}, {2, 35}, {3, 232}, {5, 6}};
  EXPECT_EQ(layers, want_layers);
}

TEST(Layouts, FixedRows) {
  GOBJ_LAYOUT l0 = gobj_builtin_layout(0), l1 = gobj_builtin_layout(1);
  struct row {
    uint32_t id;
    GOBJ o;
  };
  const row rows[] = {
      {0, {0x1004, 0x003F, 54, 0, 0, 960, 480, 0, 0}},
      {1, {0x2574, 0x161F, 0, 230, 210, 500, 55, 0, 0}},
      {2, {0x8516, 0x2D2D, 0, 230, 120, 500, 240, 0, 0x0300000A}},
      {4, {0x21A4, 0x161F, 1005, 460, 406, 270, 55, 0, 0}},
      {17, {0x4004, 0, 157, 55, 20, 768, 384, 0, 0}},
      {67, {0x8001, 0x3C3C, 6, 78, 140, 264, 130, 0x20, 0}},
  };
  for (const row& r : rows) EXPECT_EQ(std::memcmp(l0[r.id], &r.o, sizeof(GOBJ)), 0) << r.id;
  EXPECT_EQ(l1[0]->w, 360);
  EXPECT_EQ(l1[0]->h, 240);
  EXPECT_EQ(l1[0]->id, 25u);
  EXPECT_EQ(l1[0]->colour, u'?');
  EXPECT_EQ(l1[2]->extra, 0x03000005u);
  uint16_t w = 0, h = 0;
  EXPECT_EQ(gobj_layout_largest(gobj_builtin_layouts, &w, &h), 0);
  EXPECT_EQ(w, 960);
  EXPECT_EQ(gobj_layout_smallest(gobj_builtin_layouts, &w, &h), 1);
  EXPECT_EQ(h, 240);
  // Records are written in place and put back.
  l0[5]->x = 1;
  gobj_builtin_reset();
  EXPECT_NE(l0[5]->x, 1);
}

TEST(Helpers, Rectangles) {
  GOBJ_RECT a{}, b{10, 20, 30, 40};
  gobj_rect_union(&a, b);  // an all-zero rectangle is empty: the union is the other one
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  gobj_rect_union(&a, {5, 25, 12, 50});
  EXPECT_EQ(a.x1, 5);
  EXPECT_EQ(a.y2, 50);
  EXPECT_EQ(gobj_rect_width(a), 26);
  EXPECT_EQ(gobj_rect_height(a), 31);
  EXPECT_TRUE(gobj_rect_overlap(b, {30, 40, 50, 50}));  // corners are inclusive
  EXPECT_FALSE(gobj_rect_overlap(b, {31, 40, 50, 50}));
  EXPECT_TRUE(gobj_rect_inside(b, 30, 40));
  EXPECT_FALSE(gobj_rect_inside(b, 9, 40));
  EXPECT_TRUE(gobj_rect_contains(b, b));
  GOBJ_RECT c = b;
  gobj_rect_intersect(&c, {0, 30, 15, 100});
  EXPECT_EQ(c.x1, 10);
  EXPECT_EQ(c.y1, 30);
  EXPECT_EQ(c.x2, 15);
  EXPECT_EQ(c.y2, 40);
  gobj_rect_shrink(&c, 2);
  EXPECT_EQ(c.x1, 12);
  EXPECT_EQ(c.y2, 38);
}

TEST(Helpers, SineAndCosine) {
  const struct {
    int32_t deg, s, c;
  } cases[] = {{0, 0, 1024},     {1, 18, 1024},   {45, 724, 724},    {90, 1024, 0},
               {135, 724, -724}, {180, 0, -1024}, {225, -724, -724}, {270, -1024, 0},
               {315, -724, 724}, {-90, -1024, 0}, {450, 1024, 0},    {-720, 0, 1024}};
  for (const auto& k : cases) {
    int32_t s = 7, c = 7;
    gobj_sincos_deg(k.deg, &s, &c);
    EXPECT_EQ(s, k.s) << k.deg;
    EXPECT_EQ(c, k.c) << k.deg;
  }
  int32_t s = 0;
  gobj_sincos_deg(30, &s, nullptr);
  EXPECT_EQ(s, 512);
}

TEST(Helpers, PlacementInTheBox) {
  // A 100 x 60 box at (10, 20); 40 x 20 content.
  const struct {
    uint32_t align, extra;
    int32_t x, y, w, h;
  } cases[] = {
      {0, 0, 10, 40, 40, 20},        // outside the grid: left, centred vertically
      {13, 0, 10, 40, 40, 20},       // as 0
      {4, 0, 10, 40, 40, 20},        // left, centre
      {5, 0, 10, 20, 40, 20},        // left, top
      {9, 0, 40, 60, 40, 20},        // centre, bottom
      {11, 0, 70, 20, 40, 20},       // right, top
      {12, 0x3232, 90, 70, 20, 10},  // right, bottom at half size
      {7, 0x0100, 40, 40, 40, 20},   // 1 % of 40 rounds to 0: natural width
  };
  for (const auto& k : cases) {
    GOBJ o{
        static_cast<uint16_t>(GOBJ_TYPE_BITMAP | k.align << 4), 0, 0, 10, 20, 100, 60, 0, k.extra};
    int32_t x, y, w, h;
    gobj_align_in_box(o, 40, 20, &x, &y, &w, &h);
    EXPECT_EQ(x, k.x) << k.align;
    EXPECT_EQ(y, k.y) << k.align;
    EXPECT_EQ(w, k.w) << k.align;
    EXPECT_EQ(h, k.h) << k.align;
  }
}

TEST(Helpers, StringsAndDivisors) {
  EXPECT_EQ(gobj_ustr_len(u"abc"), 3);
  EXPECT_EQ(gobj_ustr_len(nullptr), 0);
  char16_t d[5] = {u'x', u'x', u'x', u'x', u'x'};
  gobj_ustr_ncopy(d, u"abc", 3);  // no room for the 0: none copied
  EXPECT_EQ(d[3], u'x');
  gobj_ustr_ncopy(d, u"ab", 4);
  EXPECT_EQ(d[2], 0);
  EXPECT_EQ(d[3], u'x');
  EXPECT_EQ(gobj_gcd(960, 720), 240u);
  EXPECT_EQ(gobj_gcd(7, 0), 7u);
  EXPECT_EQ(gobj_gcd(360, 960), 120u);
}

}  // namespace

namespace {

// The layer-3 ids of the built-in layouts (232 of them).
std::vector<uint32_t> layer3() {
  std::vector<uint32_t> ids;
  GOBJ_LAYOUT l = gobj_builtin_layout(0);
  for (uint32_t i = 0; i < GOBJ_OBJECTS; ++i)
    if (gobj_layer(*l[i]) == 3) ids.push_back(i);
  return ids;
}

void full_list();

// The refusal prints a line: run on a board.
void on_board(std::function<void()> body) {
  const ktest::Result r = ktest::run(std::move(body), sim::NS_PER_S);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

TEST(Layers, AFullListIsCompactedThenRefused) { on_board(full_list); }

void full_list() {
  gobj_builtin_reset();
  gobj_layers_init(0, gobj_builtin_layout(0));
  gobj_layers_hold(1);
  const std::vector<uint32_t> ids = layer3();
  ASSERT_EQ(ids.size(), 232u);
  GOBJ_LAYOUT l = gobj_builtin_layout(0);
  for (uint32_t k = 0; k < ids.size(); ++k) {
    const int32_t slot = gobj_layer_add(0, 3, ids[k]);
    EXPECT_EQ(slot, k < GOBJ_LAYER_SLOTS ? static_cast<int32_t>(k) : -1) << k;
    EXPECT_EQ((l[ids[k]]->state & gobj_listed_bit(0)) != 0, k < GOBJ_LAYER_SLOTS) << k;
  }
  EXPECT_EQ(gobj_layer_add(0, 3, ids[0]), -1);  // already listed
  // Ten taken off leave emptied slots; ten more fit after the compaction they force.
  for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(gobj_layer_remove(0, 3, ids[k * 3]), int32_t(k * 3));
  EXPECT_EQ(gobj_layer_remove(0, 3, ids[0]), -1);  // not listed
  for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(gobj_layer_add(0, 3, ids[128 + k]), 118 + int32_t(k));
  EXPECT_EQ(gobj_layer_add(0, 3, ids[138]), -1);
  const GOBJ_LAYER* list = gobj_layer_list(0, 3);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->used, 128);
  EXPECT_EQ(list->ids[0], int32_t(ids[1]));  // order kept
  EXPECT_EQ(gobj_layer_find(0, 3, ids[137]), 127);
  // Clearing takes every listed bit back.
  gobj_layers_clear(0);
  for (uint32_t i = 0; i < GOBJ_OBJECTS; ++i) EXPECT_EQ(l[i]->state & gobj_listed_bit(0), 0u);
  EXPECT_EQ(gobj_layer_list(0, 3)->used, 0);
  EXPECT_EQ(gobj_layer_list(0, 8), nullptr);
  EXPECT_EQ(gobj_layer_add(0, 8, 1), -1);
  gobj_builtin_reset();
}

TEST(Layers, CompactedWithoutHold) {
  gobj_builtin_reset();
  gobj_layers_init(0, gobj_builtin_layout(0));
  gobj_layers_hold(0);
  const std::vector<uint32_t> ids = layer3();
  for (uint32_t k = 0; k < 20; ++k) ASSERT_GE(gobj_layer_add(0, 3, ids[k]), 0);
  for (uint32_t k = 0; k < 20; k += 2) ASSERT_GE(gobj_layer_remove(0, 3, ids[k]), 0);
  EXPECT_EQ(gobj_layer_list(0, 3)->used, 20);  // emptied slots wait for a compaction
  // The 127th addition compacts the lists.
  for (uint32_t k = 20; k < 127; ++k) ASSERT_GE(gobj_layer_add(0, 3, ids[k]), 0);
  EXPECT_EQ(gobj_layer_list(0, 3)->used, 117);
  EXPECT_EQ(gobj_layer_list(0, 3)->removed, 0);
  EXPECT_EQ(gobj_layer_find(0, 3, ids[1]), 0);
  gobj_layers_hold(1);
  gobj_layers_clear(0);
  gobj_builtin_reset();
}

}  // namespace
