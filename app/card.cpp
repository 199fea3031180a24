#include "card.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "ff.h"
#include "ffuc.h"
#include "kernel.h"
#include "pf.h"
#include "run_child.h"
#include "scm.h"
#include "sim/log.h"
#include "sim/sd_host.h"
#include "stg_fsi.h"
#include "system.h"

namespace {

bool parse_size(const std::string& s, uint64_t* out) {
  char* end = nullptr;
  // Decimal only: "010G" is ten gibibytes, not an octal eight.
  const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (end == s.c_str()) return false;
  const std::string unit(end);
  uint64_t m = 1;
  if (unit == "K" || unit == "k") m = 1ull << 10;
  else if (unit == "M" || unit == "m") m = 1ull << 20;
  else if (unit == "G" || unit == "g") m = 1ull << 30;
  else if (unit == "T" || unit == "t") m = 1ull << 40;
  else if (!unit.empty()) return false;
  *out = v * m;
  return *out > 0;
}

// What the card's task knows. The board of a process runs one boot at a time.
struct CardTask {
  std::function<void()> work;
  volatile bool ready = false;
  volatile bool done = false;
  uint8_t stack[0x2000];
};
CardTask ct;

constexpr PRI CARD_TASK_PRI = 100;
// How long the task waits for the card manager (simulated milliseconds).
constexpr int CARD_WAIT_MS = 60000;

void on_card_event(int slot, int event) {
  if (slot == SCM_DRIVE_SD && event == SCM_EV_INSERT) ct.ready = true;
}

void card_task(VP_INT) {
  // The card manager's drive table is filled by the storage bring-up; the card comes later.
  int waited = 0;
  while (!scm_get_drive(SCM_DRIVE_SD) && waited < CARD_WAIT_MS) {
    dly_tsk(10);
    waited += 10;
  }
  scm_register_handler(on_card_event);
  while (!ct.ready && waited < CARD_WAIT_MS) {
    dly_tsk(10);
    waited += 10;
  }
  scm_unregister_handler(on_card_event);
  // The work starts once the bring-up is over (the main task, static task 2, has ended), with
  // 8-bit file names as its callers write them: the middleware's start-up makes every task's
  // names UTF-16.
  T_RTSK main{};
  while (ref_tsk(2, &main) == E_OK && main.tskstat != TTS_DMT && waited < CARD_WAIT_MS) {
    dly_tsk(10);
    waited += 10;
  }
  ffuc_set(0);
  if (ct.ready && ct.work) ct.work();
  ct.done = ct.ready;
  ext_tsk();
}

// The drives the card manager announces at start, as a person sees them come up.
struct DriveWatch {
  bool on = false;
  bool nand = false, card = false;  // which drives to wait for
  volatile bool nand_seen = false, card_seen = false;
};
DriveWatch dw;

void on_drive_event(int slot, int) {
  if (slot == SCM_DRIVE_NAND) dw.nand_seen = true;
  if (slot == SCM_DRIVE_SD) dw.card_seen = true;
}

void step_hook(const char* step) {
  // The step after the storage bring-up: the card manager takes handlers, and its storage task
  // has not announced a drive yet (the NAND's translation layer is still being mounted).
  if (dw.on && std::strcmp(step, "ucld_init") == 0) scm_register_handler(on_drive_event);
  if (!ct.work || std::strcmp(step, "storage_init") != 0) return;
  const T_CTSK ctsk{TA_HLNG | TA_ACT, 0, card_task, CARD_TASK_PRI, sizeof ct.stack, ct.stack};
  if (acre_tsk(&ctsk) > 0) return;
  sim::board_log("cannot start the card's task");
}

void set_step_hook() { main_task_step_hook = ct.work || dw.on ? step_hook : nullptr; }

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool parse_card_spec(const std::string& text, CardSpec* out, std::string* why) {
  CardSpec spec;
  if (text == "none") {
    *out = spec;
    out->image.clear();
    return true;
  }
  std::istringstream in(text);
  std::string part;
  bool first = true;
  bool sized = false;
  while (std::getline(in, part, ',')) {
    if (first) {
      first = false;
      if (part.empty()) {
        *why = "the card needs an image file";
        return false;
      }
      spec.image = part;
      continue;
    }
    const size_t eq = part.find('=');
    const std::string key = part.substr(0, eq);
    const std::string val = eq == std::string::npos ? "" : part.substr(eq + 1);
    bool ok = true;
    if (key == "size") ok = sized = parse_size(val, &spec.size);
    else if (key == "type")
      ok = sim::sd_kind_from_name(val, &spec.kind) && spec.kind != sim::SdCardKind::Sdio;
    else if (key == "wp")
      ok = (val.empty() || val == "1" || val == "0") && ((spec.wp = val != "0"), true);
    else if (key == "speed") {
      sim::SdSpeed s;
      ok = sim::sd_speed_profile(val, &s);
      spec.speed = val;
    } else {
      ok = false;
    }
    if (!ok) {
      *why = "bad card option '" + part + "'";
      return false;
    }
  }
  if (first) {
    *why = "the card needs an image file";
    return false;
  }
  // Standard-capacity cards address bytes and stop at 2 GiB; the others go to 128 GiB. Nothing
  // below 64 MiB is made.
  const bool standard = spec.kind == sim::SdCardKind::SdV1 ||
                        spec.kind == sim::SdCardKind::SdV2 || spec.kind == sim::SdCardKind::Mmc3;
  constexpr uint64_t MiB = 1ull << 20;
  const uint64_t lo = 64 * MiB, hi = standard ? 2048 * MiB : 128 * 1024 * MiB;
  if (!sized) spec.size = standard ? 1024 * MiB : 4096 * MiB;
  if (spec.size < lo || spec.size > hi) {
    *why = std::string("a ") + sim::sd_kind_name(spec.kind) + " card holds " +
           std::to_string(lo / MiB) + " MiB to " + std::to_string(hi / MiB) + " MiB, not " +
           (spec.size % MiB ? std::to_string(spec.size) + " bytes"
                            : std::to_string(spec.size / MiB) + " MiB");
    return false;
  }
  *out = spec;
  return true;
}

std::shared_ptr<sim::SdCard> open_card(const CardSpec& spec, std::string* why) {
  sim::SdCardConfig cfg;
  cfg.kind = spec.kind;
  cfg.image = spec.image;
  // An image that exists keeps its size; a new one is made sparse.
  cfg.size = exists(spec.image) ? 0 : spec.size;
  cfg.wp_switch = spec.wp;
  sim::sd_speed_profile(spec.speed, &cfg.speed);
  return sim::SdCard::open(cfg, why);
}

bool insert_card(sim::Board& board, const CardSpec& spec, std::string* why) {
  auto card = open_card(spec, why);
  if (!card) return false;
  if (!board.sd.insert(0, card)) {
    *why = "slot 0 holds a card already";
    return false;
  }
  return true;
}

void on_card_ready(std::function<void()> work) {
  ct.work = std::move(work);
  ct.ready = false;
  ct.done = false;
  set_step_hook();
}

void watch_drives(bool nand, bool card) {
  dw.on = true;
  dw.nand = nand;
  dw.card = card;
  dw.nand_seen = false;
  dw.card_seen = false;
  set_step_hook();
}

bool drives_announced() {
  return dw.on && (!dw.nand || dw.nand_seen) && (!dw.card || dw.card_seen);
}

bool card_work_done() { return ct.done; }

bool prepare_card(const CardSpec& spec, const std::string& cmdline) {
  if (spec.image.empty() || exists(spec.image)) return true;
  if (spec.wp) {
    sim::board_log("%s: a new card cannot be formatted with its write-protect switch on",
                   spec.image.c_str());
    return false;
  }
  // The new card is made under a name of its own and takes the card's name once the firmware
  // has formatted it: a run that stops half way, or another run making the same card, never
  // leaves a half-made card behind.
  CardSpec fresh = spec;
  fresh.image = spec.image + ".new-" + std::to_string(getpid());
  std::remove(fresh.image.c_str());
  std::fflush(nullptr);
  note_unfinished_file(fresh.image);
  // The formatting board runs without the chip's ROM, so its DSP and other devices report what
  // they lack: noise on a user's first run. Its messages are kept aside and shown only on a
  // failure.
  FILE* child_log = std::tmpfile();
  const pid_t pid = fork_run_child();
  if (pid < 0) {
    sim::board_log("fork: %s", std::strerror(errno));
    if (child_log) std::fclose(child_log);
    note_unfinished_file("");
    return false;
  }
  if (pid == 0) {
    if (child_log) dup2(fileno(child_log), STDERR_FILENO);
    sim::BoardConfig cfg;
    cfg.cmdline = cmdline;
    sim::Board board(cfg);
    std::string why;
    if (!insert_card(board, fresh, &why)) {
      sim::board_log("%s", why.c_str());
      _exit(2);
    }
    static volatile int result = -100;
    on_card_ready([] {
      int rc = ff_format('d', "");
      // The free count goes into the FSInfo sector, as the middleware's FSInfo
      // synchronisation leaves it; the unmount writes everything back. Only FAT32 has that
      // sector: a FAT12/16 card is done once formatted.
      PF_DEVINFO dev{};
      if (rc == 0 && pf_getdev('d', &dev) >= 0 && dev.clusters >= 65525)
        rc = fsi_sync(SCM_DRIVE_SD);
      if (rc == 0) rc = pf_unmount('d', 0);
      result = rc;
    });
    board.power_on();
    const sim::ns_t limit = 120 * sim::NS_PER_S;
    while (!card_work_done() && board.now() < limit) {
      if (board.run_for(100 * sim::NS_PER_MS) != sim::Stop::TimeReached) break;
    }
    std::fflush(stdout);
    _exit(card_work_done() && result == 0 ? 0 : 1);
  }
  int status = 0;
  wait_run_child(pid, &status);
  const bool formatted = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (child_log) {
    if (!formatted) {
      std::rewind(child_log);
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, child_log)) > 0) std::fwrite(buf, 1, n, stderr);
    }
    std::fclose(child_log);
  }
  if (formatted && std::rename(fresh.image.c_str(), spec.image.c_str()) == 0) {
    note_unfinished_file("");
    sim::board_log("%s: a new card of %llu MiB, formatted by the firmware", spec.image.c_str(),
                   static_cast<unsigned long long>(spec.size >> 20));
    return true;
  }
  std::remove(fresh.image.c_str());
  note_unfinished_file("");
  sim::board_log("%s: the firmware could not format the new card", spec.image.c_str());
  return false;
}
