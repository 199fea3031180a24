/*
 * Drives a grid of mode pages, each an application record whose handlers are instantiated from
 * templates by page number. Starting a page clears the screen and requests the photo player
 * configuration; message 0x00000007 then marks it ready and busy and shows its picture, and
 * 0x40040008 ends the busy state. Until then the move and select keys are swallowed. A move key
 * switches to a neighbouring page's record, the select key to the application that the page stands
 * for.
 */
#include "apps/app_mode_pages.h"

#include <array>
#include <utility>

#include "appfw/amp_gfx.h"
#include "apps/app_menu.h"
#include "apps/app_usb.h"
#include "vireo/amp.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"

namespace {

constexpr uint32_t G_RUN = 0x2;

// The grid's neighbours: UP, DOWN, L, R add 8, 1, 3 and 6 (mod 9).
constexpr std::array<int, 4> STEP = {8, 1, 3, 6};

bool sensor_input() { return sys_status.vin_mode >= 1 && sys_status.vin_mode <= 19; }

APP_DESC& page_rec(int p) { return *app_table[MODE_PAGE_FIRST + p]; }

template <int P>
int on_message(uint32_t msg, uint32_t, uint32_t) {
  APP_DESC& a = page_rec(P);
  const bool busy = a.gflags & APP_BUSY;
  if (msg >= 0xFFFE0000 && msg <= 0xFFFE0003) {
    if (busy) return 0;
    return app_switch(MODE_PAGE_FIRST + mode_page_move(P, msg & 0xF));
  }
  switch (msg) {
    case 0xFFFE0011: {
      if (busy) return 0;
      const int to = mode_page_target(P);
      return to < 0 ? 0 : app_switch(to);
    }
    case 0x00000007:
      if (!(a.gflags & APP_READY)) {
        a.gflags |= APP_READY | APP_BUSY;
        menu_mode_picture_show(P);
      }
      return 0;
    case 0x40040008: a.gflags &= ~APP_BUSY; return 0;
    default: break;
  }
  if (app_usb_is_plug_msg(msg)) return app_usb_plug(a, msg);
  return 0;
}

template <int P>
int start() {
  APP_DESC& a = page_rec(P);
  a.gflags |= G_RUN;
  // APP_STARTED keeps a repeated start from hiding the objects and configuring the player again.
  if (!(a.gflags & APP_STARTED)) {
    a.gflags |= APP_STARTED;
    AMP_gobj_hide_all();
    AMP_config(STM_PLAY, STM_PHOTO_PLYR);
  }
  return 0;
}

template <int P>
int stop() {
  page_rec(P).app_flags &= ~0x4u;
  return 0;
}

template <size_t... P>
void install(std::index_sequence<P...>) {
  ((page_rec(P).on_message = on_message<P>, page_rec(P).start = start<P>,
    page_rec(P).stop = stop<P>),
   ...);
}

}  // namespace

int mode_page_move(int p, uint32_t key) {
  // Page 0 with key 0 gives (0 + 8) % 9 = 8, so moving back needs no negative numbers.
  return key < STEP.size() ? (p + STEP[key]) % MODE_PAGES : p;
}

int mode_page_target(int p) {
  switch (p) {
    case 0:
    case 1:
      // The -1 makes the select key do nothing: these pages need a sensor input, while page 7
      // needs its absence.
      if (!sensor_input()) return -1;
      return p == 0 ? APP_DSC_RECORDER : APP_PHOTO;
    case 2: return 24;
    case 3:
    case 4: return usb_apps.return_app;
    case 5: return 34;
    case 6: return 33;
    case 7: return sensor_input() ? -1 : APP_LINEIN_RECORDER;
    case 8: return 4;
    default: return -1;
  }
}

void app_mode_pages_install() { install(std::make_index_sequence<MODE_PAGES>{}); }
