// The file-system server "rividu2": one task that takes request packets from its mailbox in
// arrival order, runs each to completion in the FAT library and wakes the requester.
#include "pf_server.h"

#include "pf_base.h"
#include "pf_volume.h"
#include "pfos.h"
#include "system.h"

namespace {

struct PfServer {
  uint32_t started;
  uint32_t task_id;
  uint32_t mbx_id;
  int32_t requester;  // the task whose packet is being served
  alignas(16) uint8_t stack[8192];
};
PfServer pf_server;
FW_BSS(pf_server);

constexpr uint16_t SERVER_PRI = 50;
constexpr uint32_t SERVER_STACK = 0x2000;

PF_MSG* message_of(T_MSG* link) {
  static_assert(offsetof(PF_MSG, link) == 0);
  return reinterpret_cast<PF_MSG*>(link);
}

}  // namespace

void pf_server_task(VP_INT) {
  for (;;) {
    T_MSG* link = nullptr;
    if (pfos_rcv_mbx(pf_server.mbx_id, &link) != E_OK || !link) continue;
    PF_MSG* msg = message_of(link);
    pf_server.requester = msg->req.tid;
    pf_dispatch_request(msg);
    // The requester's frame holds the message: nothing of it is touched after the wake-up.
    msg->done = 1;
    pfos_wup_tsk(static_cast<uint32_t>(pf_server.requester));
  }
}

// A failed creation makes the start fail, so that no request is ever queued to a server that
// does not exist.
int pf_server_start() {
  if (pf_server.started) return 0;
  pfos_install();
  const pfos_word mbx_rec[2] = {0, 0};
  const int32_t mbx = pfos_acre_mbx(mbx_rec);
  if (mbx <= 0) return -1;
  const pfos_word task_rec[6] = {0,
                                 0,
                                 reinterpret_cast<pfos_word>(&pf_server_task),
                                 SERVER_PRI,
                                 SERVER_STACK,
                                 reinterpret_cast<pfos_word>(pf_server.stack)};
  const int32_t tid = pfos_start_task(task_rec);
  if (tid <= 0) {
    pfos_del_mbx(static_cast<uint32_t>(mbx));
    return -1;
  }
  pf_server.mbx_id = static_cast<uint32_t>(mbx);
  pf_server.task_id = static_cast<uint32_t>(tid);
  if (pfos_act_tsk(pf_server.task_id, 0) != E_OK) {
    pfos_del_tsk(pf_server.task_id);
    pfos_del_mbx(pf_server.mbx_id);
    pf_server.mbx_id = pf_server.task_id = 0;
    return -1;
  }
  pf_server.started = 1;
  return 0;
}

void pf_server_stop() {
  if (!pf_server.started) return;
  pfos_ter_tsk(pf_server.task_id);
  pfos_del_tsk(pf_server.task_id);
  pfos_del_mbx(pf_server.mbx_id);
  pf_server.task_id = pf_server.mbx_id = 0;
  pf_server.started = 0;
}

int pf_init_rividu2(uint32_t config, uint32_t param) {
  if (pf_lib_init(config, param) != 0) return -1;
  pf_brs_register();
  return pf_server_start();
}

void pf_server_ids(uint32_t* task, uint32_t* mbx) {
  *task = pf_server.task_id;
  *mbx = pf_server.mbx_id;
}

namespace {

// Tasks whose work was called off, by task id.
struct PfCancel {
  uint32_t bits[(TCB_NUM + 1 + 31) / 32];
};
PfCancel pf_cancel;
FW_BSS(pf_cancel);

bool cancelled(int32_t tid) {
  return tid > 0 && tid <= TCB_NUM && (pf_cancel.bits[tid / 32] >> (tid % 32) & 1u) != 0;
}

// What a called-off task may still ask: closes and write-backs (8-bit and POSIX codes alike).
bool releases(uint32_t code) {
  const uint32_t base = code >= PF_CODE_POSIX && code <= PF_CODE_POSIX_LAST ? code - PF_CODE_POSIX
                        : code <= PF_CODE_LAST8                             ? code
                                                                            : PF_CODE_RESERVED;
  return base == PF_CODE_FCLOSE || base == PF_CODE_CLOSEDIR || base == PF_CODE_SYNC ||
         base == PF_CODE_FSYNC;
}

}  // namespace

void pf_request_cancel(int32_t tid, int on) {
  if (tid <= 0 || tid > TCB_NUM) return;
  const uint32_t bit = 1u << (tid % 32);
  if (on) pf_cancel.bits[tid / 32] |= bit;
  else pf_cancel.bits[tid / 32] &= ~bit;
}

int pf_request(PF_REQ* req) {
  int32_t tid = 0;
  if (pfos_get_tid(&tid) != E_OK || tid <= 0) return -1;
  if (cancelled(tid) && !releases(req->code)) return -1;
  req->tid = tid;
  PF_MSG msg{};
  pf_memcpy(&msg.req, req, sizeof *req);
  if (pfos_snd_mbx(pf_server.mbx_id, &msg.link) != E_OK) return -1;
  // Only the server's wake-up ends the wait: a stray or early wake-up of this task must not
  // return while the server may still write into this frame.
  do {
    pfos_slp_tsk();
  } while (!msg.done);
  pf_memcpy(req, &msg.req, sizeof *req);
  return 0;
}

void pf_version(const char** text, uint32_t* date, uint32_t* time) {
  static const char description[] = "rividu2 FAT12/16/32 library with long names";
  *text = description;
  *date = 20100407;
  *time = 1270640852;
}
