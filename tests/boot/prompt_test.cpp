// The boot loader's prompt on the board: the boot loader runs from its main routine over a NAND
// the flash programmer made, a typist types command lines at "qovboot> " and an XMODEM sender
// answers the receiver's requests, both in simulated time. The Python reader judges the table
// and the marks the commands leave on the chip; the run command's pseudo-terminal is driven by
// pexpect with lrzsz's sx as the sender.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include "match.h"

#include "arch/cpu.h"
#include "arch/dram.h"
#include "arch/hostimg.h"
#include "arch/le.h"
#include "boot/bld.h"
#include "boot/hal.h"
#include "boot/pack.h"
#include "bootrun.h"
#include "host.h"
#include "sim/board.h"
#include "sim/nand.h"
#include "sim/sd_card.h"
#include "testimg.h"

namespace {

using bytes = std::vector<uint8_t>;

bool has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// A chip image the programmer wrote with this build's programmer file, made once.
const std::string& programmed_image() {
  static hosttest::TempDir dir;
  static const std::string path = [] {
    const std::string p = dir / "nand.img";
    const auto r = hosttest::run(std::string(FWPROG_RUN) + " " BOOT_DIR "/fwprog.bin --nand " + p);
    EXPECT_EQ(r.rc, 0) << r.out;
    return p;
  }();
  return path;
}

// A copy of it for one test (the chip writes through to its file).
std::string fresh_chip(const hosttest::TempDir& dir) {
  const std::string p = dir / "nand.img";
  // The image is mostly holes: a sparse copy takes what is written only.
  const auto r = hosttest::run("cp --sparse=always " + programmed_image() + " " + p);
  EXPECT_EQ(r.rc, 0) << r.out;
  return p;
}

// An XMODEM sender on the board's console line, with the faults of a bad line.
struct Sender {
  bytes data;
  uint32_t block = 128;      // 128 or 1024
  bool checksum_only = false;  // ignores "C", starts on NAK
  int corrupt_block = -1;    // this block's first sending carries a flipped data byte
  int send_twice = -1;       // this block is sent again after its ACK (the ACK lost)
  int cancel_after = -1;     // after this many blocks the sender cancels (CAN CAN CAN ...)
  // What happened.
  int sent_blocks = 0, naks = 0, c_requests = 0;
  bool got_cancel = false, finished = false;
};

uint16_t crc16(const uint8_t* p, size_t n) {
  uint16_t c = 0;
  for (size_t i = 0; i < n; ++i) {
    c = static_cast<uint16_t>(c ^ p[i] << 8);
    for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>(c & 0x8000 ? c << 1 ^ 0x1021 : c << 1);
  }
  return c;
}

// The download area after a session.
bytes download_area;
void keep_area(size_t n) {
  const uint8_t* p = dram_at<uint8_t>(0xc1000000);
  download_area.assign(p, p + n);
}

// A step of a session: a line typed at the prompt, optionally with keys typed as soon as the
// command has started, or with the XMODEM sender serving the command.
struct Step {
  std::string line;
  std::string keys;
  Sender* xm = nullptr;
  sim::ns_t keys_after = 0;  // the keys wait this long after the line
};

// Types the steps at the prompt and serves the sender; powers the board off after the prompt
// that follows the last step.
class Session {
 public:
  explicit Session(std::vector<Step> steps, size_t keep = 0) : steps_(std::move(steps)), keep_(keep) {
    ev_.fire = poll;
    ev_.owner = this;
  }
  void attach() { sim::sched().schedule_in(&ev_, sim::NS_PER_MS); }

 private:
  static void poll(sim::Event* e) {
    auto* s = static_cast<Session*>(e->owner);
    s->step();
    if (!s->done_) sim::sched().schedule_in(&s->ev_, sim::NS_PER_MS);
  }
  void step() {
    sim::Board& b = bootrun::board();
    const std::string& con = b.console();
    if (xm_) {
      serve(b, con);
      return;
    }
    if (!pending_.empty() && sim::sched().now() >= pending_at_) {
      b.uart.receive(pending_);
      pending_.clear();
    }
    if (con.size() < 9 || con.compare(con.size() - 9, 9, "qovboot> ") != 0 || con.size() == at_) return;
    if (next_ == steps_.size()) {
      done_ = true;
      keep_area(keep_);
      sim::cpu().request_stop(sim::Stop::PowerOff);
      return;
    }
    const Step& st = steps_[next_++];
    b.uart.receive(st.line + "\r");
    if (st.keys_after) {
      pending_ = st.keys;
      pending_at_ = sim::sched().now() + st.keys_after;
    } else if (!st.keys.empty()) {
      b.uart.receive(st.keys);
    }
    at_ = con.size();
    if (st.xm) {
      xm_ = st.xm;
      seen_ = con.size();
      k_ = 0;
      started_ = false;
    }
  }
  // Answers the receiver's bytes since the last look.
  void serve(sim::Board& b, const std::string& con) {
    Sender& x = *xm_;
    for (; seen_ < con.size(); ++seen_) {
      const uint8_t c = static_cast<uint8_t>(con[seen_]);
      if (!started_) {
        // The command's own lines come first; its request ends them.
        if (c == 'C') {
          ++x.c_requests;
          if (x.checksum_only) continue;
          crc_ = true;
          started_ = true;
          send(b);
        } else if (c == 0x15) {
          ++x.naks;
          crc_ = false;
          started_ = true;
          send(b);
        }
        continue;
      }
      if (c == 0x06) {
        ++k_;
        if (k_ - 1 == x.send_twice && !twice_done_) {
          twice_done_ = true;
          --k_;
        }
        if (x.cancel_after >= 0 && k_ == x.cancel_after) {
          b.uart.receive(std::string(8, '\x18'));
          x.got_cancel = true;
          xm_ = nullptr;
          return;
        }
        send(b);
      } else if (c == 0x15) {
        ++x.naks;
        send(b);
      } else if (c == 0x18) {
        x.got_cancel = true;
        xm_ = nullptr;
        return;
      }
    }
  }
  void send(sim::Board& b) {
    Sender& x = *xm_;
    const size_t blocks = (x.data.size() + x.block - 1) / x.block;
    if (static_cast<size_t>(k_) >= blocks) {
      if (!x.finished) b.uart.receive("\x04");
      x.finished = true;
      xm_ = nullptr;
      return;
    }
    bytes d(x.block, 0x1a);
    std::memcpy(d.data(), x.data.data() + k_ * x.block,
                std::min<size_t>(x.block, x.data.size() - k_ * x.block));
    std::string pkt;
    pkt += static_cast<char>(x.block == 128 ? 0x01 : 0x02);
    pkt += static_cast<char>((k_ + 1) & 0xff);
    pkt += static_cast<char>(255 - ((k_ + 1) & 0xff));
    std::string body(d.begin(), d.end());
    if (crc_) {
      const uint16_t c = crc16(d.data(), d.size());
      body += static_cast<char>(c >> 8);
      body += static_cast<char>(c & 0xff);
    } else {
      uint8_t s = 0;
      for (uint8_t v : d) s = static_cast<uint8_t>(s + v);
      body += static_cast<char>(s);
    }
    if (k_ == x.corrupt_block && !corrupted_) {
      corrupted_ = true;
      body[5] = static_cast<char>(body[5] ^ 0x40);
    }
    b.uart.receive(pkt + body);
    ++x.sent_blocks;
  }

  std::vector<Step> steps_;
  size_t keep_;
  std::string pending_;
  sim::ns_t pending_at_ = 0;
  size_t next_ = 0, at_ = 0, seen_ = 0;
  Sender* xm_ = nullptr;
  int k_ = 0;
  bool started_ = false, crc_ = true, corrupted_ = false, twice_done_ = false, done_ = false;
  sim::Event ev_;
};

struct Outcome {
  std::string console;
  std::string halt;
  sim::Stop stop;
  bytes dram;  // the download area afterwards
};

// Powers a board with the chip on into the boot loader's main routine, Enter in its key window,
// and runs the session.
Outcome session(const std::string& chip_path, std::vector<Step> steps,
            const std::function<void(sim::NandChip&)>& fault = {}, size_t keep = 0,
            const std::function<void(sim::Board&)>& prepare = {},
            sim::ns_t limit = 200 * sim::NS_PER_S, const std::string& card = "",
            const std::string& net_dir = "") {
  std::string err;
  std::shared_ptr<sim::NandChip> chip;
  if (!chip_path.empty()) {
    chip.reset(sim::NandChip::open(sim::NandGeometry{}, chip_path, &err).release());
    EXPECT_TRUE(chip) << err;
    if (fault) fault(*chip);
  }
  Session s(std::move(steps), keep);
  sim::BoardConfig cfg;
  // NAND with 2 KB pages, or the card's sector media (strap bit 8).
  cfg.boot_mode = card.empty() ? 0x20 : 0x100;
  // A network behind the Ethernet port (strap bit 15) whose TFTP server serves the folder.
  if (!net_dir.empty()) cfg.boot_mode |= sim::Eth::STRAP_ETHERNET;
  cfg.net_dir = net_dir;
  Outcome out;
  const bootrun::Result r = bootrun::run_on(
      [&](sim::Board& b) {
        if (chip) b.fit_nand(chip);
        if (!card.empty()) {
          sim::SdCardConfig sc;
          sc.image = card;
          b.sd.insert(0, sim::SdCard::open(sc));
        }
      },
      [&] {
        // What the start-up gives the main routine: the IRQ vector on the boot dispatch.
        arch_set_vector(ARCH_VEC_IRQ, boot::irq_dispatch);
        if (prepare) prepare(bootrun::board());
        // Enter in the key window.
        bootrun::board().uart.receive("\r");
        s.attach();
        boot::bld_main();
      },
      limit, cfg);
  out.console = r.console;
  out.halt = r.halt;
  out.stop = r.stop;
  return out;
}

// The output of the command typed as `line` (up to the next prompt).
std::string answer(const std::string& console, const std::string& line) {
  const size_t at = console.find("qovboot> " + line + "\r\n");
  if (at == std::string::npos) return "<no " + line + ">";
  const size_t from = at + 9 + line.size() + 2;
  const size_t end = console.find("qovboot> ", from);
  return console.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// The table of the chip as the Python reader sees it.
std::string reader(const std::string& chip_path) {
  return hosttest::run("python3 " FWPACK_PY " nand " + chip_path + " 2048,64,64,2048").out;
}

TEST(BootPrompt, CommandsAnswerAsTheirTableSays) {
  hosttest::TempDir dir;
  struct Case {
    const char* line;
    const char* want;  // the whole answer, or with a leading '~' a part of it
  };
  const Case cases[] = {
      {"b", "'b' is not a recognized command! Type 'help' for help...\r\n"},
      {"bootx", "'bootx' is not a recognized command! Type 'help' for help...\r\n"},
      {"sh", "requires an argument!\r\n"},
      {"he r8", "Help for 'r8':\r\nUsage: r8 [address]\r\nRead an 8-bit data from an address\r\n"},
      {"help nothing", ""},
      {"r8 0x80000000", "address out of range!\r\n"},
      {"r8 0xc8000000", "address out of range!\r\n"},
      {"r32 0xc7fffffe", "address out of range!\r\n"},
      {"r16 0X10", "invalid address!\r\n"},
      {"r32", "Type 'help r32' for help\r\n"},
      {"r32 0x6fff0000", "address out of range!\r\n"},
      {"r32 0xc0000000", "0xc0000000  :  0x00000000\r\n"},
      {"w8 0xc1000000 256", "value out of range!\r\n"},
      {"w16 0xc1000000 0x10000", "value out of range!\r\n"},
      {"w8 0xc1000000 1x", "incorrect value!\r\n"},
      {"w8 0xq 1", "incorrect address!\r\n"},
      {"w16 0xq 1", "invalid address!\r\n"},
      {"w32 0xc0000000 1", "address out of range!\r\n"},
      {"w32 0xc1000000 0x11223344", ""},
      {"r16 0xc1000002", "0xc1000002  :  0x1122\r\n"},
      {"dump 32 0xc1000000", "0xc1000000 44 33 22 11 \r\n"},
      {"dump 8 0xc1000000 - 0xc1000011",
       "0xc1000000 44 33 22 11 00 00 00 00 00 00 00 00 00 00 00 00 \r\n0xc1000010 00 00 \r\n"},
      {"dump 64 0xc1000000", "2nd argument be [8|16|32]!\r\n"},
      {"dump 8 0xc1000010 - 0xc1000000", "end address must be larger than start address\r\n"},
      {"dump 8 0xc1000000 + 0xc1000010", "syntax error!\r\n"},
      {"setmem 8 0xc1000000 - 0xc1000003 : 0x100", "value out of range!\r\n"},
      {"setmem 16 0xc1000000 - 0xc1000003 : 0xbeef", ""},
      {"dump 16 0xc1000000 - 0xc1000003", "0xc1000000 ef be ef be \r\n"},
      {"setmem 32 0xc0000000 - 0xc0000003 : 1", "start address out of range!\r\n"},
      {"setmem 32 0xc7fffff2 - 0xc7ffffff : 1", "end address out of range!\r\n"},
      {"setmem 32 0xc7fffff0 - 0xc7fffffe : 1", ""},
      {"setmem 32 0xc1000000 - 0xc1000003 1", "Type 'help setmem' for help\r\n"},
      {"exec 0xc0000000", "address out of range!\r\n"},
      {"exec", "address (eg. 0xc0100000) is required\r\n"},
      {"xmdl 0xc0000000", "address out of range!\r\n"},
      {"xmdl 0xc1000000 run", "3rd argument must be exec...\r\n"},
      {"reboot now", "reboot does not accept arguments\r\n"},
      {"reset x", "reset does not accept arguments\r\n"},
      {"erase", "partition needs to be specified!\r\n"},
      {"erase foo", "parition name not recognized!\r\n"},
      {"nand_erase 1", "nand_erase [block] [blocks]!\r\nTotal blocks: 2048\r\n"},
      {"show", "requires an argument!\r\n"},
      {"show what", "show 'what' is not recognized...\r\n"},
      {"show sm", ""},
      {"show bb", "\r\nNo bad blocks\r\n"},
      {"usbdl 0xc0000000", "Invalid hex address\r\n"},
      {"diag gpo", "unrecognized diag command!\r\n"},
      {"diag nand part", "~Help for 'diag':\r\nUsage: diag [command]\r\n"},
      {"netboot", "netboot parameter 'eth_mac' is invalid!\r\nfailed! ...\r\n"},
      {"ping 10.0.0.1", "no Ethernet on this board!\r\nno echo reply! ...\r\n"},
      {"ping", "Type 'help ping' for help\r\n"},
      {"ping 10.0.0", "IP addr error!\r\n"},
      {"setenv", "Type 'help setenv' for help\r\n"},
      {"setenv colour red", "Type 'help setenv' for help\r\n"},
      {"setenv sn", "Type 'help setenv' for help\r\n"},
      {"setenv eth_mac 00:11:22:33:44", "hwaddr error!\r\n"},
      {"setenv tftpd 10.0.0.256", "IP addr error!\r\n"},
      {"setenv pri_addr 0xC0100000", "incorrect value!\r\n"},
      {"show logo", "~----------------------------------------------------------\r\n"},
  };
  std::vector<Step> steps;
  for (const Case& c : cases) steps.push_back({c.line});
  steps.push_back({"help"});
  steps.push_back({"reset"});
  const Outcome r = session(fresh_chip(dir), steps);
  for (const Case& c : cases) {
    const std::string got = answer(r.console, c.line);
    if (c.want[0] == '~') {
      EXPECT_TRUE(has(got, c.want + 1)) << c.line << "\n" << got;
    } else {
      EXPECT_EQ(got, c.want) << c.line;
    }
  }
  // help: 23 names, a TAB after each, CR LF after every fourth.
  const std::string help = answer(r.console, "help");
  hosttest::smatch m;
  ASSERT_TRUE(hosttest::regex_search(help, m, hosttest::regex("^The following commands are supported:\r\n([^]*)\r\nUse 'help' to get help on a specific command\r\n$")))
      << help;
  const std::string list = m[1];
  EXPECT_EQ(std::count(list.begin(), list.end(), '\t'), 23) << list;
  EXPECT_EQ(list.substr(0, 27), "help\tbios\tboot\tdiag\t\r\ndump\t");
  EXPECT_EQ(answer(r.console, "reset"), "          \x1b" "c" + [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\r\n";
    return s;
  }() + "\x1b" "c");
}

// Each value form written into the table as the Python reader reads it back.
TEST(BootPrompt, SetenvWritesEachValueFormIntoTheTable) {
  hosttest::TempDir dir;
  const std::string chip = fresh_chip(dir);
  const Outcome r = session(chip, {{"setenv auto_boot yes"}, {"setenv usbdl_mode 1"},
                               {"setenv cmdline a  b"}, {"setenv sn 0123456789abcdef0123456789ABCDEFxyz"},
                               {"setenv eth_mac 0:1a:B:3c:4D:5e"}, {"setenv lan_ip 10.1.2.3"},
                               {"setenv auto_dl 1"}, {"setenv pri_addr 0xc0100000"},
                               {"show netboot"}});
  const std::string out = reader(chip);
  for (const char* want :
       {"\"auto_boot\": 0,", "\"usbdl_mode\": 1,", "\"cmdline\": \"a b\"",
        "\"sn\": \"0123456789abcdef0123456789ABCDEF\"", "\"eth_mac\": \"00:1a:0b:3c:4d:5e\"",
        "\"lan_ip\": \"10.1.2.3\"", "\"auto_dl\": 1,", "\"pri_addr\": 3222274048,",
        "\"magic_ok\": true", "\"tail_ff\": true"})
    EXPECT_TRUE(has(out, want)) << want << "\n" << out;
  EXPECT_TRUE(has(answer(r.console, "show netboot"),
                  "eth_mac: 00:1a:0b:3c:4d:5e\r\nlan_ip: 10.1.2.3\r\nlan_mask: 0.0.0.0\r\n"
                  "lan_gw: 0.0.0.0\r\nauto_dl: 1\r\ntftpd: 0.0.0.0\r\npri_addr: 0xc0100000\r\n"
                  "pri_file: \r\npri_comp: 0\r\n"))
      << r.console;
  // The command line may be emptied; the other images' entries stay as they were.
  session(chip, {{"setenv cmdline"}});
  const std::string again = reader(chip);
  EXPECT_TRUE(has(again, "\"cmdline\": \"\"")) << again;
  EXPECT_TRUE(has(again, "\"pri\": {\"crc\"")) << again;
  EXPECT_FALSE(has(again, "\"crc_ok\": false")) << again;
}

// erase boot keeps the boot loader: the next power-on still reaches its prompt.
TEST(BootPrompt, EraseBootKeepsTheBootLoader) {
  hosttest::TempDir dir;
  const std::string chip = fresh_chip(dir);
  const Outcome r = session(chip, {{"erase boot"}});
  EXPECT_TRUE(has(r.console, "erase pri ... \r\n")) << r.console;
  EXPECT_FALSE(has(r.console, "erase bld")) << r.console;
  const std::string out = reader(chip);
  EXPECT_TRUE(has(out, "\"bld\": {\"crc\"")) << out;
  hosttest::smatch m;
  ASSERT_TRUE(hosttest::regex_search(out, m, hosttest::regex("\"bld\": \\{[^}]*\\}"))) << out;
  EXPECT_TRUE(has(m[0], "\"crc_ok\": true")) << m[0];
  ASSERT_TRUE(hosttest::regex_search(out, m, hosttest::regex("\"pri\": \\{[^}]*\\}"))) << out;
  EXPECT_TRUE(has(m[0], "\"img_len\": 0,")) << m[0];
}

// nand_erase keeps a factory mark unless forced; a key stops it.
TEST(BootPrompt, NandEraseKeepsFactoryMarksUnlessForced) {
  hosttest::TempDir dir;
  const std::string chip = fresh_chip(dir);
  auto bad = [](sim::NandChip& c) { c.mark_factory_bad(1500); };
  const Outcome kept = session(chip, {{"nand_erase 1499 3", "\r"}, {"show bb"}}, bad);
  EXPECT_TRUE(has(kept.console, "initial bad block kept <block 1500>")) << kept.console;
  EXPECT_TRUE(has(answer(kept.console, "show bb"), "----- Initial bad blocks -----\r\n1500\r\nTotal bad blocks: 1\r\n"))
      << kept.console;
  EXPECT_TRUE(has(reader(chip), "\"bad\": {\"1500\": 1}"));
  const Outcome forced = session(chip, {{"nand_erase 1499 3 force", "\r"}, {"show bb"}});
  EXPECT_EQ(answer(forced.console, "show bb"), "\r\nNo bad blocks\r\n") << forced.console;
  EXPECT_TRUE(has(reader(chip), "\"bad\": {}"));
  // A key typed at once stops the run of a thousand blocks after its first.
  const Outcome stopped = session(chip, {{"nand_erase 1000 1000", "\rx"}});
  const std::string a = answer(stopped.console, "nand_erase 1000 1000");
  EXPECT_TRUE(has(a, "\r\ndone!\r\n")) << a;
  EXPECT_LT(std::count(a.begin(), a.end(), '.'), 16) << a;
}

TEST(BootPrompt, ShowListsTheFlashAndTheTable) {
  hosttest::TempDir dir;
  const Outcome r = session(fresh_chip(dir), {{"show flash"}, {"show ptb"}});
  EXPECT_EQ(answer(r.console, "show flash"),
            "RCT configured to NAND mode\r\nmain size: 2048\r\npages per block: 64\r\n"
            "BST partition blocks: 0 - 1\r\nBLD partition blocks: 3 - 5\r\n"
            "PBA partition blocks: 5 - 5\r\nPRI partition blocks: 5 - 45\r\n"
            "BAK partition blocks: 0 - 0\r\nRMD partition blocks: 0 - 0\r\n"
            "ROM partition blocks: 45 - 85\r\nDSP partition blocks: 85 - 101\r\n");
  const std::string t = answer(r.console, "show ptb");
  EXPECT_TRUE(hosttest::regex_search(t, hosttest::regex("^bst: 0x[0-9a-f]{8} 1\\.0 \t\\(2026/12/13\\)\t")))
      << t;
  EXPECT_TRUE(has(t, "S/N: \r\nusbdl_mode: 0\r\nauto_boot: 1\r\n"
                     "cmdline: \"mmc8=disable vireo=cardv_type vireo=dcf_type_cardv\"\r\n"))
      << t;
}

// On a board strapped for the card's sector media, show sm lists its partitions' sectors and
// show flash nothing.
TEST(BootPrompt, ShowSmListsTheSectorMediaPartitions) {
  hosttest::TempDir dir;
  const auto made = hosttest::run(std::string(FWPROG_RUN) + " " BOOT_DIR "/fwprog.bin --card " +
                                  dir / "card.img" + " --strap 0x100");
  ASSERT_EQ(made.rc, 0) << made.out;
  const Outcome r = session("", {{"show sm"}, {"show flash"}}, {}, 0, {}, 200 * sim::NS_PER_S,
                            dir / "card.img");
  const std::string sm = answer(r.console, "show sm");
  EXPECT_TRUE(hosttest::regex_search(sm, hosttest::regex("^RCT configured to sector media mode\r\n"
                                               "BST partition blocks: 0 - [0-9]+\r\n"
                                               "BLD partition blocks: [0-9]+ - [0-9]+\r\n")))
      << r.console;
  EXPECT_TRUE(has(sm, "DSP partition blocks: ")) << sm;
  EXPECT_EQ(answer(r.console, "show flash"), "");
}

TEST(BootPrompt, XmodemReceivesWholeThroughTheLinesFaults) {
  struct Case {
    const char* name;
    Sender s;
    bool ok;
    const char* says;
  };
  auto with = [](uint32_t block, auto&& edit) {
    Sender s;
    s.data = testimg::noise(5000, block);
    s.block = block;
    edit(s);
    return s;
  };
  Case cases[] = {
      {"CRC, 128-byte blocks", with(128, [](Sender&) {}), true, "successfully received 5120 bytes."},
      {"CRC, 1K blocks", with(1024, [](Sender&) {}), true, "successfully received 5120 bytes."},
      {"a corrupted block", with(1024, [](Sender& s) { s.corrupt_block = 2; }), true,
       "successfully received 5120 bytes."},
      {"a block sent twice", with(128, [](Sender& s) { s.send_twice = 3; }), true,
       "successfully received 5120 bytes."},
      {"a sender of checksums only", with(128, [](Sender& s) { s.checksum_only = true; }), true,
       "successfully received 5120 bytes."},
      {"the sender cancels", with(128, [](Sender& s) { s.cancel_after = 2; }), false,
       "\r\ndownload failed!\r\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    hosttest::TempDir dir;
    const Outcome r = session(fresh_chip(dir), {{"xmdl 0xc1000000", "", &c.s}, {"r8 0xc1000000"}}, {}, 5120);
    EXPECT_TRUE(has(r.console, c.says)) << r.console.substr(r.console.size() > 600 ? r.console.size() - 600 : 0);
    EXPECT_TRUE(has(r.console, "\r\nqovboot> r8 0xc1000000\r\n")) << "the prompt came back";
    const std::string first = answer(r.console, "r8 0xc1000000");
    if (c.ok) {
      char want[64];
      std::snprintf(want, sizeof want, "0xc1000000  :  0x%02x\r\n", c.s.data[0]);
      EXPECT_EQ(first, want);
    }
    if (c.ok) {
      bytes padded = c.s.data;
      padded.resize(5120, 0x1a);
      EXPECT_EQ(download_area, padded);
    }
  }
  EXPECT_GE(cases[2].s.naks, 1);
  EXPECT_EQ(cases[4].s.c_requests, 5);
  EXPECT_TRUE(cases[5].s.got_cancel);
}

// The ADC monitor prints the four channels when they change and ends at a key.
TEST(BootPrompt, TheAdcMonitorPrintsTheChannelsUntilAKey) {
  hosttest::TempDir dir;
  Step adc{"diag adc", "q"};
  adc.keys_after = 2 * sim::NS_PER_S;
  const Outcome r = session(fresh_chip(dir), {adc}, {}, 0, [](sim::Board& b) {
    b.pwc.set_adc(0, 100);
    b.pwc.set_adc(2, 700);
  });
  const std::string a = answer(r.console, "diag adc");
  EXPECT_EQ(a, "running ADC diagnostics...\r\npress any key to quit!\r\n"
               "[100] [1023] [700] [1023]          \r\r\ndone!\r\n")
      << a;
}

// What the program a download carries saw at its entry.
struct Entered {
  bool entered = false;
  uint32_t r0 = 1, r1 = 1, r2 = 1;
};
Entered g_entered;
[[noreturn]] void program_stand_in(uint32_t r0, uint32_t r1, uint32_t r2) {
  g_entered = {true, r0, r1, r2};
  sim::cpu().request_stop(sim::Stop::PowerOff);
  for (;;) arch_interrupt_point();
}

// A program downloaded and started at once; an exec of memory without a program halts the
// board with the address it named.
TEST(BootPrompt, XmdlExecStartsTheDownloadedProgram) {
  hosttest::TempDir dir;
  Sender s;
  s.data.assign(300, 0);
  put_le32(s.data.data() + HI_MAGIC, HOSTIMG_MAGIC);
  put_le32(s.data.data() + HI_PROGRAM, HOSTIMG_PRI);
  sim::cpu().place_program(HOSTIMG_PRI, program_stand_in);
  g_entered = {};
  const Outcome r = session(fresh_chip(dir), {{"xmdl 0xc2000000 exec", "", &s}});
  EXPECT_TRUE(g_entered.entered) << r.console << r.halt;
  EXPECT_EQ(g_entered.r0 | g_entered.r1 | g_entered.r2, 0u);
  EXPECT_TRUE(has(r.console, "successfully received 384 bytes.\r\njumping to 0xc2000000 ...\r\n"))
      << r.console;
}

// A firmware file sent by XMODEM is programmed from memory; the Python reader finds the new
// firmware in the pri partition, and "bo" (boot) boots it.
TEST(BootPrompt, XmdlFirmwareProgramsTheDownloadedFile) {
  hosttest::TempDir dir;
  const std::string chip = fresh_chip(dir);
  bytes body(20000);
  std::mt19937 rnd(5);
  for (auto& v : body) v = static_cast<uint8_t>(rnd() & 0x3f);
  std::memset(body.data(), 0, HOSTIMG_SIZE);
  put_le32(body.data() + HI_MAGIC, HOSTIMG_MAGIC);
  put_le32(body.data() + HI_PROGRAM, HOSTIMG_PRI);
  const bytes pri = bootpack::make_image(bootpack::gzip(body), 0x00020003, 0x07ea0c0e, 0xc0100000, 2);
  Sender s;
  s.data = bootpack::pack_firmware({{3, pri}});
  s.block = 1024;
  sim::cpu().place_program(HOSTIMG_PRI, program_stand_in);
  g_entered = {};
  const Outcome r = session(chip, {{"xmdl firmware", "", &s}, {"bo"}});
  EXPECT_TRUE(has(r.console, "kernel image found in firmware!\r\n")) << r.console;
  EXPECT_TRUE(has(r.console, "PRI:\tsuccess\r\n")) << r.console;
  EXPECT_TRUE(has(r.console, "jumping to 0xc0100000 ...\r\n")) << r.console;
  EXPECT_TRUE(g_entered.entered) << r.console << r.halt;
  const std::string out = reader(chip);
  hosttest::smatch m;
  ASSERT_TRUE(hosttest::regex_search(out, m, hosttest::regex("\"pri\": \\{[^}]*\\}"))) << out;
  EXPECT_TRUE(has(m[0], "\"ver_num\": 131075,")) << m[0];
  EXPECT_TRUE(has(m[0], "\"img_len\": " + std::to_string(pri.size() - 256) + ",")) << m[0];
  EXPECT_TRUE(has(m[0], "\"crc_ok\": true")) << m[0];
}

// A download larger than the room behind its address is cancelled, not written past DRAM.
TEST(BootPrompt, XmdlStopsWhereDramEnds) {
  hosttest::TempDir dir;
  Sender s;
  s.data = testimg::noise(3000, 9);
  s.block = 1024;
  const Outcome r = session(fresh_chip(dir), {{"xmdl 0xc7fff800", "", &s}, {"r8 0xc7fff800"}});
  EXPECT_TRUE(has(r.console, "\r\ndownload failed!\r\n")) << r.console;
  EXPECT_TRUE(s.got_cancel);
  EXPECT_EQ(s.sent_blocks, 2 + 5) << "the third block refused five times";
  char want[64];
  std::snprintf(want, sizeof want, "0xc7fff800  :  0x%02x\r\n", s.data[0]);
  EXPECT_EQ(answer(r.console, "r8 0xc7fff800"), want);
}

// The run command's pseudo-terminal at the prompt, as a person with a terminal program and sx
// sees it; then the table on the chip as the Python reader reads it.
TEST(BootPrompt, ThePseudoTerminalReachesThePromptAndTakesXmodemFromSx) {
  if (hosttest::run("command -v sx").rc != 0) GTEST_SKIP() << "lrzsz's sx is not installed";
  hosttest::TempDir dir;
  const auto r = hosttest::run("python3 " PROMPT_PTY_PY " " CARDV_BINARY " " + dir.path);
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "ok\n")) << r.out;
  const std::string out = reader(dir / "nand.img");
  for (const char* want : {"\"auto_boot\": 0,", "\"cmdline\": \"console=ttyS0 hello=world\"",
                           "\"sn\": \"CAM-0108\"", "\"eth_mac\": \"00:1a:2b:3c:4d:5e\"",
                           "\"lan_ip\": \"192.168.1.20\""})
    EXPECT_TRUE(has(out, want)) << want << "\n" << out;
}

// Network boot as a developer does it at the prompt: the settings, a ping of the server, netboot
// with a command line of its own; the firmware's file from the server's folder is inflated and
// started with that line in its tag list.
TEST(BootPrompt, SetenvPingAndNetbootBootTheFirmwareFromTheServer) {
  hosttest::TempDir dir;
  bytes fw = testimg::noise(50000, 11);
  std::memset(fw.data(), 0, HOSTIMG_SIZE);
  put_le32(fw.data() + HI_MAGIC, HOSTIMG_MAGIC);
  put_le32(fw.data() + HI_PROGRAM, HOSTIMG_PRI);
  ASSERT_EQ(hosttest::run("mkdir " + dir / "tftp").rc, 0);
  hosttest::write_file(dir / "tftp/fw.gz", bootpack::gzip(fw));
  g_entered = {};
  static bytes landed, tags;
  static std::vector<sim::Eth::Frame> frames;
  landed.clear();
  tags.clear();
  frames.clear();
  sim::cpu().place_program(HOSTIMG_PRI, [](uint32_t r0, uint32_t r1, uint32_t r2) {
    frames = bootrun::board().eth.frames();
    const uint8_t* p = dram_at<uint8_t>(0xc0100000);
    landed.assign(p, p + 50000);
    const uint8_t* t = dram_at<uint8_t>(boot::BLD_TAGS);
    tags.assign(t, t + boot::BLD_TAGS_MAX);
    program_stand_in(r0, r1, r2);
  });
  const Outcome r = session(fresh_chip(dir),
                            {{"setenv eth_mac 02:00:5e:10:20:30"},
                             {"setenv lan_ip 10.0.2.15"},
                             {"setenv lan_mask 255.255.255.0"},
                             {"setenv lan_gw 10.0.2.2"},
                             {"setenv tftpd 10.0.2.2"},
                             {"setenv pri_addr 0xc0100000"},
                             {"setenv pri_file fw.gz"},
                             {"setenv pri_comp 1"},
                             {"ping 10.0.2.2"},
                             {"ping 10.0.2.77"},
                             {"netboot console=ttyS0 quiet"}},
                            {}, 0, {}, 200 * sim::NS_PER_S, "", dir / "tftp");
  EXPECT_EQ(answer(r.console, "ping 10.0.2.2"), "alive!\r\n");
  EXPECT_EQ(answer(r.console, "ping 10.0.2.77"), "no echo reply! ...\r\n");
  // 98 blocks: one progress dot.
  EXPECT_TRUE(has(r.console, "qovboot> netboot console=ttyS0 quiet\r\ndownloading rtos .... got " +
                                 std::to_string(bootpack::gzip(fw).size()) + " bytes\r\n"))
      << r.console;
  ASSERT_TRUE(g_entered.entered) << r.console << r.halt;
  EXPECT_EQ(g_entered.r2, boot::BLD_TAGS);
  EXPECT_EQ(landed, fw);
  const std::string line = "console=ttyS0 quiet";
  EXPECT_NE(std::search(tags.begin(), tags.end(), line.begin(), line.end()), tags.end());
  // The board speaks with the addresses just set, though it started without any.
  static constexpr uint8_t MAC[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30}, IP[4] = {10, 0, 2, 15};
  size_t sent = 0;
  for (const sim::Eth::Frame& f : frames) {
    if (f.to_board) continue;
    ++sent;
    EXPECT_EQ(0, std::memcmp(f.data.data() + 6, MAC, 6));
    const bool arp = f.data[12] == 8 && f.data[13] == 6;
    EXPECT_EQ(0, std::memcmp(f.data.data() + (arp ? 28 : 26), IP, 4)) << (arp ? "ARP" : "IP");
  }
  EXPECT_GT(sent, 100u);
}

}  // namespace
