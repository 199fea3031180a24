// The request layer inside the file system: the mailbox message around a request packet, the
// handler tables by function code and the dispatch of one packet.
#pragma once
#include <cstdint>

#include "kernel.h"
#include "pf.h"

// The message a requester queues: the kernel's link, the packet, and the flag the server sets
// once the packet holds its result.
struct PF_MSG {
  T_MSG link;
  PF_REQ req;
  volatile uint32_t done;
};

using pf_handler = intptr_t (*)(PF_REQ* req);

struct PF_HANDLERS {
  pf_handler base[PF_CODE_LAST8 + 1];                    // codes 0 to 78
  pf_handler wide[PF_CODE_WLAST - PF_CODE_WIDE + 1];     // 100 to 129
  pf_handler posix[PF_CODE_POSIX_LAST - PF_CODE_POSIX + 1];  // 200 to 271
  pf_handler volume[PF_CODE_FREERUN - PF_CODE_GEOMETRY + 1];  // 300 to 302
};

// The library's handlers.
extern const PF_HANDLERS pf_handlers;
// The table the server dispatches with (null: the library's own).
void pf_set_handlers(const PF_HANDLERS* table);
// Runs the handler of the packet's code and writes its result (code 6 leaves it as it came).
void pf_dispatch_request(PF_MSG* msg);

// Result kinds.
intptr_t pf_status_of(int32_t value);
intptr_t pf_bool_of(int32_t value);
intptr_t pf_is_error(int32_t value);

// The server's task and mailbox ids (0 when it is not running).
void pf_server_ids(uint32_t* task, uint32_t* mbx);
// The file system's module of the object browser, in its slot 3 (the library must be set up).
void pf_brs_register();
