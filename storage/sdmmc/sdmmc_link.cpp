// What the storage layer calls of the SD stack (drives 3 and 11): the host's start, the
// socket, the card record's present flag and format state, the initialisation with its time-out
// and the reset of the record; the block driver's media change and sector transfers.
#include "ff.h"
#include "sdfs.h"
#include "sdmmc_priv.h"
#include "stg_links.h"

using namespace sdmmc;

namespace {

SDMMC_CARD* card_of(int index) {
  SDMMC_HOST* h = sdmmc_get_host(0);
  if (!h) return nullptr;
  if (index == 3) return &h->card[0];
  if (index == 11) return &h->card[1];
  return nullptr;
}

void host_init() { sdqov_host_init(0); }

int card_present(int index) {
  SDMMC_CARD* c = card_of(index);
  return c ? sdmmc_get_host(0)->card_present(sdmmc_get_host(0), c) : 0;
}

int get_present(int index) {
  SDMMC_CARD* c = card_of(index);
  return c ? c->present : 0;
}

void set_present(int index, int present) {
  if (SDMMC_CARD* c = card_of(index)) c->present = static_cast<uint8_t>(present != 0);
}

// The controller is reset for a new card unless the other slot's request is running.
void reset_host(int index) {
  SDMMC_CARD* c = card_of(index);
  if (!c) return;
  SDMMC_HOST* h = sdmmc_get_host(0);
  if (!other_card(h, c)->req_in_progress) h->reset_all(h, c);
}

void set_timeout(int index, uint32_t ms) {
  if (SDMMC_CARD* c = card_of(index))
    sdmmc_set_timeout(sdmmc_slot_index(sdmmc_get_host(0), c), SDMMC_TMO_XFER, ms);
}

int init_card(int index) {
  SDMMC_CARD* c = card_of(index);
  return c ? sdmmc_init_card(sdmmc_get_host(0), c, 20, 0) : -1;
}

void reset_card(int index) {
  if (SDMMC_CARD* c = card_of(index)) sdmmc_reset_card(sdmmc_get_host(0), c);
}

int get_format(int index) {
  SDMMC_CARD* c = card_of(index);
  return c ? c->format : -1;
}

void set_format(int index, int state) {
  if (SDMMC_CARD* c = card_of(index)) c->format = state;
}

uint64_t capacity(int index) {
  SDMMC_CARD* c = card_of(index);
  return c && c->initialised ? c->capacity : 0;
}

void media_change(int index) {
  const int n = sdfs_instance_of(index);
  if (n >= 0) sdfs_media_change(n);
}

int read(int index, void* buf, uint32_t sector, uint32_t count) {
  const int n = sdfs_instance_of(index);
  return n >= 0 ? sd_pread(n, buf, sector, count) : -1;
}

int write(int index, const void* buf, uint32_t sector, uint32_t count) {
  const int n = sdfs_instance_of(index);
  return n >= 0 ? sd_pwrite(n, buf, sector, count) : -1;
}

}  // namespace

void sdmmc_storage_link() {
  STG_SD_LINK& l = stg_links.sd;
  l.host_init = host_init;
  l.card_present = card_present;
  l.get_present = get_present;
  l.set_present = set_present;
  l.reset_host = reset_host;
  l.set_timeout = set_timeout;
  l.init_card = init_card;
  l.reset_card = reset_card;
  l.get_format = get_format;
  l.set_format = set_format;
  l.capacity = capacity;
  l.media_change = media_change;
  l.read = read;
  l.write = write;
  ff_links.sdfs_init = sdfs_init;
}
