// Request handlers of the volume-level function codes, the public error numbers, and the
// dispatch of a packet by its function code. Codes whose operations the library does not have yet
// have no handler and are answered like unknown codes.
#include "pf_server.h"
#include "pflib.h"

namespace {

struct HandlerState {
  const PF_HANDLERS* table;
};
HandlerState hs;

// Public error numbers of the internal numbers 0 to 41.
constexpr int8_t errnum_table[42] = {0,  22, 22, 2,  16, 90, 28, 8, 17, 8,  22, 13, 88, 8,
                                     8,  8,  13, 5,  8,  13, 2,  23, 24, 21, 13, 1,  8,  8,
                                     8,  8,  12, 22, 22, 8,  2,  8,  8,  27, 9,  46, 88, -1};

int letter(const PF_REQ* r) { return static_cast<int8_t>(r->drive); }

intptr_t h_mount(PF_REQ* r) { return pf_status_of(pf_mount_core(letter(r))); }
intptr_t h_errnum(PF_REQ*) { return pf_errnum_of(pf_lib.last_error); }
intptr_t h_rejected(PF_REQ*) { return -1; }

intptr_t h_attach(PF_REQ* r) {
  auto* const* list = reinterpret_cast<PF_DRIVE* const*>(r->ref1);
  if (!list || !list[0]) {
    pf_record_error(nullptr, PF_E_ARG);
    return -1;
  }
  int32_t failure = PF_OK;
  for (; *list; ++list) {
    if (failure != PF_OK) {
      (*list)->letter = 0;
      continue;
    }
    failure = pf_attach_drive(*list);
    if (failure != PF_OK) pf_record_error(nullptr, failure);
  }
  return pf_status_of(failure);
}

intptr_t h_drverr(PF_REQ* r) { return pf_is_error(pf_last_driver_error(letter(r))); }
intptr_t h_unmount(PF_REQ* r) { return pf_bool_of(pf_unmount_core(letter(r), r->value1)); }
intptr_t h_detach(PF_REQ* r) { return pf_status_of(pf_detach_core(letter(r))); }

intptr_t h_refused(PF_REQ*) {
  pf_record_error(nullptr, PF_E_NOTSUP);
  return -1;
}

intptr_t h_setplugin(PF_REQ* r) {
  return pf_status_of(
      pf_set_plugin(letter(r), reinterpret_cast<const PF_PLUGIN_OPS*>(r->ref1), r->ref2));
}

intptr_t h_pluginreq(PF_REQ* r) {
  return pf_plugin_request(letter(r), r->value1, reinterpret_cast<void*>(r->ref1));
}

intptr_t h_geometry(PF_REQ* r) {
  return pf_status_of(pf_volume_geometry(r->value1, reinterpret_cast<PF_GEOMETRY*>(r->ref1)));
}

constexpr PF_HANDLERS make_handlers() {
  PF_HANDLERS t{};
  t.base[PF_CODE_MOUNT] = h_mount;
  t.base[PF_CODE_ERRNUM] = h_errnum;
  t.base[PF_CODE_REJECTED] = h_rejected;
  t.base[PF_CODE_ATTACH] = h_attach;
  t.base[PF_CODE_DRVERR] = h_drverr;
  t.base[PF_CODE_UNMOUNT] = h_unmount;
  t.base[PF_CODE_DETACH] = h_detach;
  t.base[PF_CODE_REFUSED1] = h_refused;
  t.base[PF_CODE_REFUSED2] = h_refused;
  t.base[PF_CODE_SETPLUGIN] = h_setplugin;
  t.base[PF_CODE_PLUGINREQ] = h_pluginreq;
  t.volume[0] = h_geometry;
  return t;
}

}  // namespace

const PF_HANDLERS pf_handlers = make_handlers();

int32_t pf_errnum_of(int32_t err) {
  if (err >= 1 && err <= 41) return errnum_table[err];
  if (err == PF_E_DRIVER) return 5;
  return err;
}

intptr_t pf_status_of(int32_t value) { return value == 0 ? 0 : -1; }
intptr_t pf_bool_of(int32_t value) { return (value == 0 || value == 1) ? value : -1; }
intptr_t pf_is_error(int32_t value) { return (value >= 1 && value <= 167) ? 1 : value; }

void pf_set_handlers(const PF_HANDLERS* table) { hs.table = table; }

void pf_dispatch_request(PF_MSG* msg) {
  PF_REQ* r = &msg->req;
  const PF_HANDLERS* t = hs.table ? hs.table : &pf_handlers;
  const uint32_t code = r->code;
  pf_handler h = nullptr;
  if (code < PF_CODE_WIDE) {
    if (code == PF_CODE_RESERVED) return;
    if (code <= PF_CODE_LAST8) h = t->base[code];
  } else if (code < PF_CODE_POSIX) {
    if (code <= PF_CODE_WLAST) h = t->wide[code - PF_CODE_WIDE];
  } else if (code < PF_CODE_GEOMETRY) {
    if (code <= PF_CODE_POSIX_LAST) h = t->posix[code - PF_CODE_POSIX];
  } else if (code < 400) {
    if (code <= PF_CODE_FREERUN) h = t->volume[code - PF_CODE_GEOMETRY];
  }
  r->result = h ? h(r) : -1;
}
