// The driver targets of "t": the ADC (status, sense, a scripted waveform acquired to a file read
// back with mtools, the display rewriting one line until Ctrl-C), pin levels and pin interrupts
// driven by the GPIO model, the PWM channels, and the I2C target against scripted slaves of the
// I2C model.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "audio/aud_hw.h"
#include "cec.h"
#include "edid_gen.h"
#include "shellrig.h"
#include "sim/adc_wave.h"
#include "tools.h"
#include "vdev.h"

namespace {

using shelltest::Job;
using shelltest::Result;
using shelltest::run;
using shelltest::Shell;
constexpr sim::ns_t MS = sim::NS_PER_MS;

// Gives the test an image of its own to write on, in the caller's directory. copy_file throws if
// the copy fails or the target already exists, so a test cannot go on with a stale image.
std::string card_copy(fstest::TempDir& dir) {
  const std::string path = dir.file("card.img");
  std::filesystem::copy_file(shelltest::small_card_image(), path);
  return path;
}

// An empty search text is found in any string, so a case that passes one checks nothing.
bool has(const std::string& s, const std::string& what) {
  return s.find(what) != std::string::npos;
}

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Console bytes without carriage returns.
std::string plain(const std::string& s) {
  // The console ends its lines with "\r\n"; dropping the "\r" lets the tests search for several
  // lines joined by a plain "\n".
  std::string out;
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

// Unlike a search with has(), a row of this table has to match the job's output in full.
struct Case {
  std::string line;
  int rc;
  std::string out;
};

// Runs the rows in order on the same board and job, so a setting made by one row is still there
// for the later ones. A failed row is reported and the rest still run.
void check(Shell& sh, Job& job, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Result r = run(sh, job, c.line);
    EXPECT_EQ(r.rc, c.rc) << c.line << "\n" << r.out;
    EXPECT_EQ(r.out, c.out) << c.line;
  }
}

// Expected both when the id is missing and when the word after the id is unknown. It is compared
// byte for byte, tabs and line breaks included.
const std::string PWM_USAGE =
    "Usage: pwm [id]\n\t[id] enable\n\t[id] disable\n\t[id] config [sync_to_vin] "
    "[inverted]\n\t[id] "
    "config_levels [on_ticks] [off_ticks] [total_lvls]\n\t[id] pwm_config_clocks [clk_div] "
    "[pulse_div] "
    "[sync_vin] [inverted]\n\t[id] set_level [level]\n\t[id] get_level\n";
// Printed once the id is accepted and a known word follows, even if the line then ends in
// "parameter error". The spelling is part of the compared output.
const std::string TESTING = "Testing Pluse Width Modulator...\n";

// Builds the report of a bare "t pwm [id]". The arguments come in the order of the printed lines,
// so "config_levels 10 20 30" followed by "pwm_config_clocks 3 4 1 1" reads back as (10, 20, 30,
// 3, 4, 1, 1).
std::string pwm_report(int on, int off, int total, int clk, int pulse, int sync, int inv) {
  std::ostringstream o;
  o << "on ticks :" << on << "\noff ticks :" << off << "\ntotal levels :" << total
    << "\nclk div:" << clk << "\npluse div :" << pulse << "\nsync to vin :" << sync
    << "\ninverted :" << inv << "\n";
  return o.str();
}

TEST(ShellDrv, TargetListAdcWordsAndPwm) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  // Registered in the order cec, adc, gpio, pwm, stepper_motor, idc: the list shows the latest
  // first.
  const Result t = run(sh, job, "t");
  EXPECT_TRUE(has(t.out, "\tidc\n\tstepper_motor\n\tpwm\n\tgpio\n\tadc\n\tcec\n")) << t.out;

  // Raw readings with voltages that can be told apart: 1023 is full scale and prints 3.30 V, 512
  // prints 1.65 V and 100 prints 0.32 V.
  for (unsigned c = 0; c < 4; ++c)
    sh.board().pwc.set_adc(c, std::vector<uint32_t>{1023, 0, 512, 100}[c]);
  // Expected for an unknown word and also for "acquire" without its last argument.
  const std::string adc_usage =
      "Usage: adc - Display ADC driver status\n\t\tenable - enable ADC\n\t\tdisable - disable "
      "ADC\n\t\t"
      "display - display all ADC channel\n\t\tsense - Sense the current voltages\n\t\tset_rate "
      "[interval]\n\t\tacquire [file] [bufsize] [sec]\n";
  // The order of the rows matters. Channel 1 is set, read, given two short lines and read again
  // with the same result; "set_rate 20" and "enable" leave the state that the status query after
  // the table expects.
  check(sh, job,
        {
            {"t adc sense", 0, "1023 (3.30 V) 0 (0.00 V) 512 (1.65 V) 100 (0.32 V) \n"},
            {"t adc set_rate 20", 0, "setting sampling interval to 20 ms\n"},
            {"t adc enable", 0, ""},
            {"t adc bogus", -1, adc_usage},
            {"t adc acquire x.txt 4", -1, adc_usage},
            {"t stepper_motor anything", 0, ""},
            {"t pwm", -1, PWM_USAGE},
            {"t pwm 5", -1, "Unknow PWM ID"},
            {"t pwm 1 nosuch", -1, PWM_USAGE},
            {"t pwm 1 config_levels 10 20 30", 0, TESTING},
            {"t pwm 1 pwm_config_clocks 3 4 1 1", 0, TESTING},
            {"t pwm 1", 0, pwm_report(10, 20, 30, 3, 4, 1, 1)},
            // A short line changes nothing.
            {"t pwm 1 config_levels 50", -1, TESTING + "parameter error"},
            {"t pwm 1 set_level", -1, TESTING + "parameter error"},
            {"t pwm 1", 0, pwm_report(10, 20, 30, 3, 4, 1, 1)},
            {"t pwm 2 config 0 0", 0, TESTING},
            {"t pwm 2", 0, pwm_report(128, 128, 256, 2, 2, 0, 0)},
            {"t pwm 2 set_level 64", 0, TESTING},
            // The driver reads back the register's on field, which holds the ticks minus one.
            {"t pwm 2 get_level", 0, TESTING + "level :63\n"},
        });
  // Reads back the rate and the enable set in the table. The count of acquisitions is still 0,
  // because the only "acquire" so far was refused.
  const Result st = run(sh, job, "t adc");
  EXPECT_EQ(st.rc, 0);
  EXPECT_TRUE(has(st.out, "enabled: 1\nrate: 20\n")) << st.out;
  EXPECT_TRUE(has(st.out, "nacqs: 0\n")) << st.out;

  // The CEC test menu with a TV on the cable: put in standby, the device refuses what needs it
  // on and still tells every device on the line its vendor id.
  sh.board().monitor.plug(edidgen::tv1080());
  sh.run_for(1100 * MS);  // the hot-plug watch's debounce
  // The check is run on a task of the firmware, not on the test's own thread, and after the
  // debounce, so that it finds the plugged monitor.
  ASSERT_TRUE(sh.on_task([] { hdmi_cable_check(0); }));
  sh.run_for(1000 * MS);
  // The frames expected below carry 1 as the sender, so another address would make the rest of the
  // test meaningless.
  ASSERT_EQ(cec_logical_addr(), 1);
  // Drops the traffic of the plug-in, so the list compared at the end holds just the frames from
  // here on.
  sh.board().hdmi.cec.clear_seen();
  const std::string menu = "| Qova   Test   Menu |\n 1: One Touch Play\n";
  const Result standby = run(sh, job, "t cec 2");
  EXPECT_EQ(standby.rc, 0);
  EXPECT_EQ(standby.out.substr(0, menu.size()), menu);
  // Refused in standby; it puts no frame on the line, as the list at the end shows.
  const Result record = run(sh, job, "t cec 3");
  EXPECT_EQ(record.rc, -1);
  EXPECT_TRUE(has(record.out, " 19: Vendor Remote Btn Up\nPlease turn on the power first\n"))
      << record.out;
  EXPECT_EQ(run(sh, job, "t cec 15").rc, 0);
  // One-touch play brings it back; once the TV takes the source it must play again first.
  EXPECT_EQ(run(sh, job, "t cec 1").rc, 0);
  EXPECT_EQ(sh.board().hdmi.cec.tv_send({0x0F, 0x82, 0x00, 0x00}), "");
  sh.run_for(500 * MS);
  const Result play = run(sh, job, "t cec 5");
  EXPECT_EQ(play.rc, -1);
  EXPECT_TRUE(has(play.out, "Btn Up\nPlease execute On Touch Play first!\n")) << play.out;
  std::vector<std::string> line;
  for (const sim::CecLine::Seen& f : sh.board().hdmi.cec.seen())
    line.push_back(sim::CecLine::describe(f));
  EXPECT_EQ(line,
            (std::vector<std::string>{"cec: 1f 36 (broadcast)", "cec: 1f 87 00 00 00 (broadcast)",
                                      "cec: 10 04 (acked)", "cec: 1f 82 10 00 (broadcast)",
                                      "cec: 0f 82 00 00 (broadcast)"}));
}

// 10 s at 10 ms with a 4 KB buffer: 1000 points in two passes (512 and 488), each line the
// scripted levels at its sample's time.
TEST(ShellDrv, AcquireWritesTheWaveformToAFile) {
  fstest::TempDir dir;
  const std::string img = card_copy(dir);
  std::string out;
  {
    // The inner scope ends the board's life before the host tools open the image.
    Shell sh(sim::DEFAULT_CMDLINE, img);
    ASSERT_TRUE(sh.booted());
    Job job;
    sim::AdcWave wave(sh.board().pwc);
    // Channel 0 counts 10 ms steps, so it gives away a lost or repeated sample; channel 2 changes
    // level every 500 ms, which is every 50 samples. Channels 1 and 3 are constant and show
    // whether the columns are kept apart.
    wave.set(0, [](sim::ns_t t) { return static_cast<uint32_t>(t / (10 * MS) % 1024); });
    wave.set(1, [](sim::ns_t) { return 777u; });
    wave.set(2, [](sim::ns_t t) { return (t / (500 * MS)) % 2 ? 1000u : 20u; });
    wave.set(3, [](sim::ns_t) { return 3u; });
    wave.start();
    check(sh, job,
          {{"t adc set_rate 10", 0, "setting sampling interval to 10 ms\n"},
           {"t adc enable", 0, ""}});
    const Result r = run(sh, job, "t adc acquire adc.txt 4 10");
    wave.stop();
    EXPECT_EQ(r.rc, 0);
    // 10 s at 10 ms makes 1000 points. The 4 KB buffer takes 512 of them, 8 bytes a point, and
    // fills in 512 x 10 = 5120 ms; 1000 - 512 leaves 488 for the second pass.
    EXPECT_EQ(
        r.out,
        "Acquiring 10 sec data to 'adc.txt' with 4 KB buffer\nWARNING: small buffer size affects "
        "accuracy!\nIn 10 sec we need to collect 1000 data points\nSetting threshold to 512 "
        "points\n"
        "Acquisition loop to iterate 2 times\nLast iteration has left-over of 488 points\nStarting "
        "to capture data with threshold 512 filled every 5120 ms...++\n");
    // A folder that does not exist makes the file impossible to open, and the command fails with
    // -1.
    const Result bad = run(sh, job, "t adc acquire nodir\\x.txt 4 1");
    EXPECT_EQ(bad.rc, -1);
    EXPECT_TRUE(has(bad.out, "unable to open 'nodir\\x.txt'!\n")) << bad.out;
    sh.unmount();
  }
  EXPECT_EQ(shelltest::fsck_card(img), "");
  // The file was created as adc.txt; FAT names are matched without regard to case, so mtype finds
  // it as ADC.TXT.
  const fstest::Cmd m =
      fstest::run("MTOOLS_SKIP_CHECK=1 mtype -i " + shelltest::mtools_volume(img) + " ::/ADC.TXT");
  ASSERT_EQ(m.rc, 0) << m.out;
  std::istringstream in(m.out);
  std::string line;
  // prev0 is -1 until the first line is read, as there is no step to measure before that.
  int n = 0, prev0 = -1, rise = 0, highs = 0;
  while (std::getline(in, line)) {
    int seq, a, b, c, d;
    // A line with fewer than five numbers ends the test here, before unset values could be
    // compared.
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %d %d %d", &seq, &a, &b, &c, &d), 5) << line;
    // The sequence starts at 0 and has to run on without a gap across the border between the two
    // passes.
    ASSERT_EQ(seq, n) << line;
    EXPECT_EQ(b, 777) << line;
    EXPECT_TRUE(c == 1000 || c == 20) << line;
    EXPECT_EQ(d, 3) << line;
    // Channel 0 climbs one step per 10 ms sample, wrapping at 1024.
    if (prev0 >= 0) {
      // Adding 1024 before the remainder handles the wrap: 0 after 1023 gives 1. A step back gives
      // a large number, 5 after 6 being 1023, and fails the limit. A step of 2 is allowed for a
      // sample taken slightly late.
      const int step = (a - prev0 + 1024) % 1024;
      EXPECT_LE(step, 2) << line << " after " << prev0;
      rise += step;
    }
    prev0 = a;
    highs += c == 1000;
    ++n;
  }
  EXPECT_EQ(n, 1000);
  // 1000 samples have 999 steps between them, and channel 2 is high for half of the time. The
  // margins allow for the sampling not being aligned with the waveform.
  EXPECT_NEAR(rise, 999, 3);
  EXPECT_NEAR(highs, 500, 10);
}

TEST(ShellDrv, DisplayRewritesOneLineUntilCtrlC) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  for (unsigned c = 0; c < 4; ++c) sh.board().pwc.set_adc(c, 100 * (c + 1));
  const size_t from = sh.console().size();
  // The command runs until it is interrupted, so it is sent as keystrokes and the test moves time
  // forward itself instead of waiting for a result.
  sh.send("t adc display\r");
  sh.run_for(2200 * MS);
  sh.send("\x03");
  // The prompt coming back is the proof that Ctrl-C ended the display.
  ASSERT_TRUE(sh.wait_prompt(10 * sim::NS_PER_S));
  const std::string con = sh.console().substr(from);
  // The row ends in "\r" without "\n", so the next one is drawn over it. The raw console therefore
  // holds several copies where the rendered screen shows one.
  const std::string row = "    100     200     300     400                \r";
  size_t count = 0;
  for (size_t at = con.find(row); at != std::string::npos; at = con.find(row, at + 1)) ++count;
  EXPECT_GE(count, 3u) << con;
  const std::string screen = shelltest::render(con);
  // The prompt after Ctrl-C starts on the rewritten line itself.
  EXPECT_TRUE(has(screen, " chan 0  chan 1  chan 2  chan 3\n================================\n"))
      << screen;
  // Counts from the second column on, because the prompt lands at the start of this line and
  // disturbs the first.
  size_t rows = 0;
  for (size_t at = screen.find("     200     300     400"); at != std::string::npos;
       at = screen.find("     200     300     400", at + 1))
    ++rows;
  EXPECT_EQ(rows, 1u) << screen;
}

// The command lines and expected texts below spell this number out as "70" and have to change
// along with it.
constexpr unsigned PIN = 70;

TEST(ShellDrv, GpioLevelsPollAndPinInterrupts) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  // Checks the command against the GPIO model itself: direction and level are read from the board,
  // not from what the command prints.
  check(sh, job, {{"t gpio 70 sw out1", 0, ""}});
  EXPECT_TRUE(sh.board().gpio.is_output(PIN));
  EXPECT_TRUE(sh.board().gpio.level(PIN));
  check(sh, job, {{"t gpio 70 sw out0", 0, ""}});
  EXPECT_FALSE(sh.board().gpio.level(PIN));
  check(sh, job, {{"t gpio 70 hw", 0, ""}});
  EXPECT_TRUE(sh.board().gpio.is_hw_function(PIN));
  // The pin is still in its hardware function from the command before, so its line has to say HW.
  const Result d = run(sh, job, "t gpio dump");
  EXPECT_EQ(d.rc, 0);
  EXPECT_TRUE(has(d.out, "gpio0:\t ")) << d.out;
  EXPECT_TRUE(has(d.out, "gpio70:\t HW 0\n")) << d.out;
  EXPECT_TRUE(has(d.out, "gpio80:\t ")) << d.out;
  // No words, a pin that is not a number, a missing mode, an unknown mode and a pin out of range:
  // each gets -1 and the usage text.
  for (const char* l : {"t gpio", "t gpio x sw out1", "t gpio 70 sw", "t gpio 70 sw nosuch",
                        "t gpio 999 sw out1"}) {
    const Result r = run(sh, job, l);
    EXPECT_EQ(r.rc, -1) << l;
    EXPECT_EQ(r.out.rfind("Usage:\n\tgpio dump - dump the GPIO status\n", 0), 0u) << l << "\n"
                                                                                  << r.out;
  }

  // Edges scripted on the input pin are reported by the job; a key ends the run.
  sh.board().gpio.set_input(PIN, false);
  // Marks the end of the console so far, so that the search below sees this run's output alone.
  size_t from = sh.console().size();
  sh.send("t gpio 70 sw in-isr\r");
  // Gives the job time to take the interrupt; an edge before that would go unreported.
  sh.run_for(300 * MS);
  // The pin starts low, so each of the three levels is a change and makes one edge. The pause
  // after each lets it be reported before the next.
  for (bool level : {true, false, true}) {
    sh.board().gpio.set_input(PIN, level);
    sh.run_for(100 * MS);
  }
  sh.send("q");
  ASSERT_TRUE(sh.wait_prompt(10 * sim::NS_PER_S));
  std::string con = plain(sh.console().substr(from));
  EXPECT_TRUE(has(con, "gpio70: 1\ngpio70: 0\ngpio70: 1\n")) << con;
  // The interrupt is given back: a second run can take it again.
  from = sh.console().size();
  sh.send("t gpio 70 sw in-isr\r");
  sh.run_for(300 * MS);
  // The first run left the pin high, so setting it low is again a real edge.
  sh.board().gpio.set_input(PIN, false);
  sh.run_for(100 * MS);
  sh.send("q");
  ASSERT_TRUE(sh.wait_prompt(10 * sim::NS_PER_S));
  con = plain(sh.console().substr(from));
  EXPECT_FALSE(has(con, "error")) << con;

  // Polling prints the level every half second.
  from = sh.console().size();
  // The pin is low from the run before. Lines at about 0, 500 and 1000 ms show 0; the pin goes
  // high at 1200 ms, and the following lines show 1.
  sh.send("t gpio 70 sw in-poll\r");
  sh.run_for(1200 * MS);
  sh.board().gpio.set_input(PIN, true);
  sh.run_for(1200 * MS);
  sh.send("q");
  ASSERT_TRUE(sh.wait_prompt(10 * sim::NS_PER_S));
  con = plain(sh.console().substr(from));
  // One line every half second.
  EXPECT_TRUE(has(con, "press any key to stop ...\ngpio70: 0\ngpio70: 0\ngpio70: 0\ngpio70: 1\n"))
      << con;
  // 2.4 s at two lines a second gives about five. The limit leaves some slack but catches a loop
  // that prints without waiting. The echoed command has "gpio 70" with a space and is not counted.
  EXPECT_LE(count_of(con, "gpio70: "), 7u) << con;
}

TEST(ShellDrv, IdcRoundTripsScanAndSilentSlaves) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  // The first slave is used with one-byte register indexes and the second with two-byte ones,
  // matching protocol types 2 and 5 in the commands below.
  sim::I2cTestDevice a(1), b(2);
  // The model takes 7-bit addresses, while the commands take them shifted left by one: 0x50 is
  // typed as 0xA0 and 0x1a as 0x34.
  sh.board().i2c.attach(1, 0x50, &a);
  sh.board().i2c.attach(1, 0x1a, &b);
  a.mem()[0x10] = 0x5a;
  b.mem()[0x0102] = 0x12;
  b.mem()[0x0103] = 0x34;
  std::string usage;
  // The usage text is fetched from the driver's own function, which hands it out in pieces through
  // a callback, so the test keeps no copy that could go out of step.
  tlv320aic31_idc_usage([](void* c, const char* s) { *static_cast<std::string*>(c) += s; }, &usage,
                        "idc");
  // "config" stays in force for the "write" and "read" rows after it, so their order is fixed. A
  // "write" with several values fills consecutive registers, and 0x1ff is cut to 0xff by the 8-bit
  // data type.
  check(
      sh, job,
      {
          {"t idc", -1, usage},
          {"t idc bogus", -2, usage},
          {"t idc config 1 0xA0", 0, "\tt idc config [idc_inst] [slave_addr] [slave_type]\n"},
          {"t idc config 1 0xA0 2", 0, ""},
          {"t idc check", 0,
           "Current settings for this IDC test command:\n  Master Instance:\t1 (IDC_2)\n  Slave "
           "Address:\t0xA0 (160)\n  Protocol Type:\t2 ( 8-bit addr,  8-bit regidx,  8-bit data)\n"},
          {"t idc write 0x10", 0, "\tt idc write [reg_addr] [data1] [data2] ... \n"},
          {"t idc read 0x10 65", 0, "Cannot not read more than 64 data at once.\n"},
          {"t idc read 0x10", 0, "\tt idc read [reg_addr] [size]\n"},
          {"t idc speed 50", 0, "The valid value is 10/100/400.\n"},
          {"t idc speed", 0, "\tt idc speed [10|100|400]\n"},
          {"t idc speed 400", 0, ""},
          {"t idc write 0x20 1 2 0x1ff", 0, ""},
          {"t idc read 0x1f 4", 0,
           " 001Fh: 0x0000\n 0020h: 0x0001\n 0021h: 0x0002\n 0022h: 0x00ff\n"},
          // 16-bit index and data: addresses step by two.
          {"t idc config 1 0x34 5", 0, ""},
          {"t idc write 0x0104 0xbeef", 0, ""},
          {"t idc read 0x0102 2", 0, " 0102h: 0x1234\n 0104h: 0xbeef\n"},
          {"t idc config 7 0x34 12", 0, ""},
          {"t idc check", 0,
           "Current settings for this IDC test command:\n  Master Instance:\tUnknown\n  Slave "
           "Address:\t0x34 (52)\n  Protocol Type:\t12 (Unknown)\n"},
          {"t idc scan 1 2", 0, "\tt idc scan [inst] [protocol] [reg_addr]\n"},
      });
  // The slaves' memories confirm what went over the bus. The 16-bit value 0xbeef is sent high byte
  // first: 0xbe at 0x0104 and 0xef at 0x0105.
  EXPECT_EQ(a.mem()[0x20], 1);
  EXPECT_EQ(a.mem()[0x22], 0xff);
  EXPECT_EQ(b.mem()[0x0104], 0xbe);
  EXPECT_EQ(b.mem()[0x0105], 0xef);
  // "speed 50" was refused before "speed 400" was accepted, so the bus has to run at 400 kHz,
  // within 2.5 percent.
  EXPECT_NEAR(static_cast<double>(sh.board().i2c.bus_hz()), 400000.0, 10000.0);

  // The scan finds exactly the scripted slaves of the bus.
  Result r = run(sh, job, "t idc scan 1 2 0x10");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "Found!! Slave 0034h: 0x0000\nFound!! Slave 00A0h: 0x005a\n");

  // A slave that does not acknowledge: the driver reports the bus failure.
  a.set_present(false);
  const size_t from = sh.board().log_tap().size();
  // The command itself prints nothing and returns 0 even though the write fails; the failure shows
  // in the core log, which is searched from this point on.
  check(sh, job, {{"t idc config 1 0xA0 2", 0, ""}, {"t idc write 0x30 9", 0, ""}});
  EXPECT_TRUE(has(sh.board().log_tap().substr(from), "IDC bus failure"))
      << sh.board().log_tap().substr(from);
  EXPECT_EQ(a.mem()[0x30], 0);
}

}  // namespace
