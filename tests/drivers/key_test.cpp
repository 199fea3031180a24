// The key scanner, the button task and the key hook: key presses scripted on the board become
// the exact HMI words, in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_hooks.h"
#include "edid_gen.h"
#include "gpio.h"
#include "input_test.h"
#include "key_input.h"

namespace {

using drv::B;
using input::play;
using input::words_for;
using W = std::vector<HMI_MSG>;

// The drivers, the button task with the key hook installed, and the scanner.
void keys_up() {
  // The hook takes its place after the button task is set up and before the scanner starts, so no
  // scanned key can arrive ahead of it.
  input::system_up();
  button_init();
  hmi_key_hook_enable();
  hmi_input_start();
  dly_tsk(100);  // the scanner's first call only initialises
}

constexpr HMI_MSG press(uint32_t k) { return hmsg_key_press(k); }
constexpr HMI_MSG release(uint32_t k) { return hmsg_key_release(k); }

// Both ends of SET's window belong to it: 870 and 930 give the key, 869 and 931 give nothing. The
// last case, 900, shows that a level from the middle is still reported after a refused one.
TEST(KeyScan, SetWindowEdges) {
  drv::run([] {
    keys_up();
    struct Case { uint32_t level; bool set; };
    for (const Case c : {Case{869, false}, Case{870, true}, Case{930, true}, Case{931, false},
                         Case{900, true}}) {
      // The level stays for 300 ms, well past the debounce, then 1023 returns the ladder to idle.
      // The 400 ms of listening therefore take in the release too, and the next case starts with
      // no key down.
      play("0 adc 0 " + std::to_string(c.level) + "\n300ms adc 0 1023\n");
      const W want = c.set ? W{press(KEY_SET), release(KEY_SET)} : W{};
      EXPECT_EQ(words_for(400), want) << c.level;
    }
  });
}

TEST(KeyScan, EveryKeyOfTheTable) {
  drv::run([] {
    keys_up();
    struct Case { const char* name; uint32_t code; };
    for (const Case c : {Case{"SET", KEY_SET}, Case{"R", KEY_R}, Case{"L", KEY_L},
                         Case{"MODE", KEY_MODE}, Case{"PLY_KEY", KEY_PLY}, Case{"DOWN", KEY_DOWN},
                         Case{"UP", KEY_UP}, Case{"DEL", KEY_DEL}, Case{"REC", KEY_REC},
                         Case{"Pwr", KEY_PWR}}) {
      // One hold serves every key: 3100 ms is just over the 3000 ms that Pwr needs. For the others
      // it also shows that a long hold gives a single press while no repeat is set.
      play(std::string("0 key ") + c.name + " 3100ms\n");
      EXPECT_EQ(words_for(3300), (W{press(c.code), release(c.code)})) << c.name;
    }
  });
}

TEST(KeyScan, DebounceTimes) {
  drv::run([] {
    keys_up();
    struct Case { const char* hold; W want; };
    const Case cases[] = {
        {"90ms", {}},
        {"120ms", {press(KEY_SET), release(KEY_SET)}},
    };
    for (const Case& c : cases) {
      play(std::string("0 key SET ") + c.hold + "\n");
      // For the 90 ms hold the empty list also rules out a lone release: a press too short to be
      // reported leaves no word behind.
      EXPECT_EQ(words_for(300), c.want) << c.hold;
    }
    // The power key needs 3000 ms.
    play("0 key Pwr 2900ms\n");
    EXPECT_EQ(words_for(3100), W{});
    // The key goes down without a hold time, so the press can be timed on its own and the release
    // is played separately below.
    play("0 key Pwr down\n");
    const input::Arrivals a = input::receive_for(3100);
    // This has to be an assertion that stops the test, because the lines below read a[0], which an
    // empty list does not have.
    ASSERT_EQ(input::words(a), W{press(KEY_PWR)});
    EXPECT_GE(a[0].first, 2970u);
    EXPECT_LE(a[0].first, 3000u);
    play("0 key Pwr up\n");
    EXPECT_EQ(words_for(100), W{release(KEY_PWR)});
  });
}

TEST(KeyScan, PowerKeyHeldAtPowerOnIsNotReported) {
  drv::run([] {
    // The key is pressed on the model directly, before keys_up(), so that it is already down at
    // the scanner's first call.
    B().inputs.press(*sim::Inputs::key("Pwr"));
    keys_up();
    // 4000 ms is longer than the 3000 ms that otherwise make a power press, so the silence comes
    // from the key having been down at the start. The release below is still posted, so a receiver
    // can see a release with no press before it.
    EXPECT_EQ(words_for(4000), W{});
    play("0 key Pwr up\n");
    EXPECT_EQ(words_for(100), W{release(KEY_PWR)});
  });
}

TEST(KeyScan, TwoKeysAtOnceAndTheConsole) {
  drv::run([] {
    keys_up();
    const size_t mark = drv::log_mark();
    // SET and MODE do not disturb each other's level, unlike SET and UP in the next test, so both
    // are seen as held at the same time.
    play("0 key SET 300ms\n0 key MODE 300ms\n");
    // Each key by itself, in the table's order.
    EXPECT_EQ(words_for(500), (W{press(KEY_SET), press(KEY_MODE), release(KEY_SET),
                                 release(KEY_MODE)}));
    const std::string log = drv::log_since(mark);
    EXPECT_NE(log.find("Press: SET\r\nPress: MODE\r\nRelease: SET\r\nRelease: MODE"),
              std::string::npos) << log;
    // Two presses and two releases make 4; the decrement then takes off exactly one.
    EXPECT_EQ(hmi_key_event_count(), 4u);
    hmi_key_event_count_dec();
    EXPECT_EQ(hmi_key_event_count(), 3u);
  });
}

TEST(KeyScan, TwoKeysOfOneLadderGiveTheLastPressed) {
  drv::run([] {
    keys_up();
    // SET is physically down until 450 ms, yet its release is posted when UP takes over the level
    // at 200 ms, ahead of UP's press. From 400 ms the ladder reads idle, so SET is not pressed a
    // second time and its own release at 450 ms adds no word.
    play("0 key SET down\n200ms key UP down\n400ms key UP up\n450ms key SET up\n");
    // UP replaced SET's level; letting go of UP leaves the ladder idle.
    EXPECT_EQ(words_for(700), (W{press(KEY_SET), release(KEY_SET), press(KEY_UP),
                                 release(KEY_UP)}));
  });
}

// The second press comes 50 ms after the first. With an interval of 100 it is dropped, since 50 is
// less than 100; with 30 it passes, and an interval of 0 filters nothing.
TEST(KeyHook, IntervalFilter) {
  drv::run([] {
    keys_up();
    struct Case { uint32_t interval, key; W want; };
    const Case cases[] = {
        {100, KEY_UP, {press(KEY_UP)}},
        {0, KEY_UP, {press(KEY_UP), press(KEY_UP)}},
        {1000, KEY_REC, {press(KEY_REC), press(KEY_REC)}},  // REC is never filtered
        {30, KEY_DOWN, {press(KEY_DOWN), press(KEY_DOWN)}},
    };
    for (const Case& c : cases) {
      hmi_key_set_interval(c.interval);
      // Events go straight to the button task, past the scanner and its debounce, so the spacing
      // of the two presses is set by the delay alone.
      button_snd_event(c.key, BUTTON_PRESS);
      dly_tsk(50);
      button_snd_event(c.key, BUTTON_PRESS);
      // The first press was posted during the delay and has been waiting in the HMI queue, so this
      // call collects both words.
      EXPECT_EQ(words_for(100), c.want) << c.interval << " " << c.key;
      // A release forgets the key: its next press passes whatever the interval.
      button_snd_event(c.key, BUTTON_RELEASE);
      button_snd_event(c.key, BUTTON_PRESS);
      EXPECT_EQ(words_for(20), (W{release(c.key), press(c.key)}));
      button_snd_event(c.key, BUTTON_RELEASE);
      // Takes the last release out of the HMI queue; left there, it would be counted among the
      // next case's words.
      words_for(10);
    }
  });
}

TEST(KeyHook, EventTwoPostsOnceUntilAnotherKey) {
  drv::run([] {
    keys_up();
    // Event 2 is posted as a press word. The second and third SET are swallowed, MODE passes as a
    // new key, and SET passes again because MODE came in between.
    for (uint32_t k : {KEY_SET, KEY_SET, KEY_SET, KEY_MODE, KEY_SET}) button_snd_event(k, 2);
    EXPECT_EQ(words_for(50), (W{press(KEY_SET), press(KEY_MODE), press(KEY_SET)}));
    // Words out of range are ignored by the task; the hook ignores other events.
    button_snd_event(54, 0);
    button_snd_event(KEY_SET, 3);
    button_snd_event(0xFFFF, 0);
    EXPECT_EQ(words_for(50), W{});
  });
}

TEST(ButtonTask, RepeatResendsUntilRelease) {
  drv::run([] {
    keys_up();
    button_set_repeat(200);
    play("0 key SET 1000ms\n");
    const input::Arrivals a = input::receive_for(1300);
    const W w = input::words(a);
    // The press is reported about 100 ms into the hold and sent again near 300, 500, 700 and 900
    // ms, which makes five. The next would be due near 1100 ms, but the key goes up at 1000 ms, so
    // the release is the sixth and last word. The size is asserted because w[5] is read below.
    ASSERT_EQ(w.size(), 6u) << ::testing::PrintToString(w);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(w[i], press(KEY_SET));
    EXPECT_EQ(w[5], release(KEY_SET));
    // A wait of 200 ms ends at the tick after 200 full ones.
    for (size_t i = 1; i < 5; ++i) {
      EXPECT_GE(a[i].first - a[i - 1].first, 200u);
      EXPECT_LE(a[i].first - a[i - 1].first, 201u);
    }
    // After the release nothing repeats.
    EXPECT_EQ(words_for(600), W{});
    button_set_repeat(0);
  });
}

TEST(ButtonTask, FullQueueDropsItsOldestWord) {
  drv::run([] {
    keys_up();
    // The button task (priority 101) runs only once this task waits: the first word goes to
    // the task waiting in the queue, the next 32 fill the queue, and one more pushes out the
    // oldest of them.
    for (uint32_t k = 10; k < 10 + BUTTON_QUEUE_WORDS + 2; ++k) button_snd_event(k, 2);
    // With 32 queue words the loop sends keys 10 to 43. Key 10 goes to the waiting task, 11 to 42
    // fill the queue, and 43 pushes out 11, so 10 and then 12 to 43 remain. Every key differs from
    // the one before, so the hook's rule for event 2 drops none of them.
    W want{press(10)};
    for (uint32_t k = 12; k < 10 + BUTTON_QUEUE_WORDS + 2; ++k) want.push_back(press(k));
    EXPECT_EQ(words_for(100), want);
  });
}

TEST(ButtonTask, OneHandlerSlot) {
  drv::run([] {
    keys_up();
    // Static, so that the lambda below can use it without a capture and still convert to a plain
    // function pointer. It outlives the call, hence the clear().
    static W seen;
    seen.clear();
    auto other = [](uint32_t key, uint32_t event) { seen.push_back(button_word(key, event)); };
    // Registering while the slot is taken changes nothing: the next event still comes out as an
    // HMI word through the hook.
    button_register_handler(other);  // the hook holds the slot
    button_snd_event(KEY_SET, 0);
    EXPECT_EQ(words_for(20), W{press(KEY_SET)});
    hmi_key_hook_disable();
    button_register_handler(other);
    button_snd_event(KEY_SET, 1);
    EXPECT_EQ(words_for(20), W{});
    // Exactly one word shows two things: the handler now receives events in the hook's place, and
    // the earlier refused registration did not get it the KEY_SET press.
    EXPECT_EQ(seen, W{button_word(KEY_SET, 1)});
    // The slot has to be emptied before the hook is enabled again, or the hook would be turned
    // away just as this handler was.
    button_unregister_handler(other);
    hmi_key_hook_enable();
    button_snd_event(KEY_SET, 1);
    EXPECT_EQ(words_for(20), W{release(KEY_SET)});
  });
}

TEST(KeyRemap, RotateRestoresAndSwapActsOnce) {
  drv::run([] {
    keys_up();
    auto codes = [] {
      std::vector<uint32_t> c;
      for (unsigned r = 0; r < KEY_ROWS; ++r) c.push_back(hmi_key_code(r));
      return c;
    };
    const std::vector<uint32_t> start = codes();
    EXPECT_EQ(start, (std::vector<uint32_t>{0x0A, 0x11, 0x03, 0x02, 0x0F, 0x1C, 0x01, 0x00, 0x10,
                                            0x0C}));
    hmi_key_rotate(1);
    // L->DOWN, R->UP, UP->L, DOWN->R.
    EXPECT_EQ(codes(), (std::vector<uint32_t>{0x0A, 0x11, 0x00, 0x01, 0x0F, 0x1C, 0x03, 0x02, 0x10,
                                              0x0C}));
    hmi_key_rotate(1);
    // A single call with 0 brings back the starting codes even after two calls with 1, so the
    // calls need not be paired.
    hmi_key_rotate(0);
    EXPECT_EQ(codes(), start);
    hmi_key_rotate_back(1);
    hmi_key_rotate_back(0);
    EXPECT_EQ(codes(), start);
    hmi_key_swap_dirs(1);
    // The swap works within two pairs of rows: rows 2 and 3 go from 03, 02 to 02, 03, and rows 6
    // and 7 from 01, 00 to 00, 01. The other six rows keep their codes.
    const std::vector<uint32_t> swapped = codes();
    EXPECT_EQ(swapped, (std::vector<uint32_t>{0x0A, 0x11, 0x02, 0x03, 0x0F, 0x1C, 0x00, 0x01, 0x10,
                                              0x0C}));
    // A second call with 1 is not a toggle; it leaves the swapped codes as they are.
    hmi_key_swap_dirs(1);
    EXPECT_EQ(codes(), swapped);
    // The UP key now posts DOWN's words.
    play("0 key UP 200ms\n");
    EXPECT_EQ(words_for(300), (W{press(KEY_DOWN), release(KEY_DOWN)}));
    // Called on swapped codes, the alternative swap exchanges the pairs back, which gives the
    // starting table. The two calls with 0 that follow must then leave it alone.
    hmi_key_swap_dirs_alt(1);
    EXPECT_EQ(codes(), start);
    hmi_key_swap_dirs_alt(0);
    hmi_key_swap_dirs(0);
    EXPECT_EQ(codes(), start);
  });
}

TEST(KeyScan, DisableButtonStopsOnlyTheJackWatch) {
  drv::run([] {
    keys_up();
    const size_t mark = drv::log_mark();
    disable_button();
    EXPECT_EQ(drv::count(drv::log_since(mark), "disable_button"), 9u);
    play("0 key SET 200ms\n0 av-jack in\n");
    EXPECT_EQ(words_for(400), (W{press(KEY_SET), release(KEY_SET)}));
    enable_button();
    // The plug went in while the watch was off and has not moved since. It is reported once the
    // watch resumes, so an insertion made in the meantime is delayed, not lost.
    EXPECT_EQ(words_for(200), W{HMSG_AV_JACK_IN_SET});
  });
}

TEST(Jacks, AvJackAtTheFourthScanAndRemovalAtOnce) {
  drv::run([] {
    keys_up();
    const size_t mark = drv::log_mark();
    play("0 av-jack in\n");
    input::Arrivals a = input::receive_for(300);
    ASSERT_EQ(input::words(a), W{HMSG_AV_JACK_IN_SET});
    // The bounds fit scans 30 ms apart: the first falls up to 30 ms after the plug goes in and the
    // fourth 90 ms later, so the word comes after 90 to 120 ms, plus one for the tick. Removal
    // needs a single scan, hence 31 below.
    EXPECT_GE(a[0].first, 90u);
    EXPECT_LE(a[0].first, 121u);
    EXPECT_NE(drv::log_since(mark).find("---------hmi_snd_msg(HMSG_AV_JACK_IN_SET)-----"),
              std::string::npos);
    play("0 av-jack out\n");
    a = input::receive_for(300);
    ASSERT_EQ(input::words(a), W{HMSG_AV_JACK_OUT});
    EXPECT_LE(a[0].first, 31u);
    // A plug in for 90 ms is not reported.
    play("0 av-jack in\n90ms av-jack out\n");
    // No removal word either: AV_JACK_OUT follows only an insertion that was reported.
    EXPECT_EQ(words_for(300), W{});
  });
}

TEST(Jacks, NoAvJackNorDetectPinWhileTheCableIsIn) {
  drv::run([] {
    keys_up();
    // The jack goes in after the cable and, below, comes out 100 ms before it, so at no moment is
    // the jack in without the cable.
    play("0 usb-cable in\n50ms av-jack in\n");
    EXPECT_EQ(words_for(400), W{});
    play("0 av-jack out\n100ms usb-cable out\n");
    EXPECT_EQ(words_for(400), W{});
  });
}

TEST(Jacks, DetectPinWords) {
  drv::run([] {
    keys_up();
    // The pin counts as active when low: level 0 posts the word ending in 1, and level 1 the word
    // ending in 0.
    play("0 gpio 53 0\n200ms gpio 53 1\n");
    EXPECT_EQ(words_for(400), (W{0x00030001, 0x00030000}));
  });
}

// The board hook's answer for each jack, with nothing plugged and with everything plugged (the AV
// jack, external power, a monitor on HDMI, the video input by the boot option), and its line.
TEST(Jacks, BoardHookAnswersEveryJack) {
  // out and in are the expected answers with nothing plugged and with everything plugged; line_out
  // and line_in are the texts the call has to print. A null line means that the call must print
  // nothing at all.
  struct Row {
    int jack;
    int out, in;
    const char *line_out, *line_in;
  };
  constexpr const char* NO_JACK = "There is no this Jack.";
  const Row rows[] = {
      {0, 0, 0, NO_JACK, NO_JACK}, {1, 0, 1, nullptr, nullptr},
      {2, 0, 0, NO_JACK, NO_JACK}, {3, 0, 0, nullptr, nullptr},
      {4, 0, 1, nullptr, nullptr}, {5, 0, 1, "SENSOR OUTPUT", "YUV OUTPUT"},
      {6, 2, 1, nullptr, nullptr}, {7, 0, 0, nullptr, nullptr},
      {8, 0, 0, NO_JACK, NO_JACK},
  };
  // Each state gets a board of its own, because the video input depends on a boot option and the
  // command line is fixed when the board starts.
  for (const bool plugged : {false, true}) {
    const std::string cmdline = std::string(sim::DEFAULT_CMDLINE) + (plugged ? " yuv=enable" : "");
    ktest::run(
        [&] {
          // Only the drivers are brought up here, not the button task or the scanner, so the two
          // jack pins have to be configured by hand.
          input::system_up();
          // The pins as the user-interface start configures them.
          gpio_config(GPIO_AV_JACK, GPIO_FUNC_IN);
          gpio_config(GPIO_USB_DETECT, GPIO_FUNC_IN);
          if (plugged) {
            play("0 av-jack in\n0 gpio 53 0\n");
            B().monitor.plug(edidgen::tv720());
          }
          // Lets the scenario events due at time 0 fire before the first jack is asked about.
          dly_tsk(5);
          for (const Row& r : rows) {
            const size_t mark = drv::log_mark();
            EXPECT_EQ(jack_detect(r.jack), plugged ? r.in : r.out) << r.jack << " " << plugged;
            const char* line = plugged ? r.line_in : r.line_out;
            const std::string said = drv::log_since(mark);
            if (line) EXPECT_NE(said.find(line), std::string::npos) << r.jack;
            else EXPECT_EQ(said, "") << r.jack;
          }
        },
        60 * sim::NS_PER_S, cmdline);
  }
}

// A test sender table: entries 4 and 5 are recorded.
std::vector<unsigned> sender_calls;
// A sender takes no arguments and so cannot be told its position; one instance per index makes
// each call identify its entry. All twelve record, so a call through a wrong entry would show up
// in the comparison as well.
template <unsigned N>
void record() {
  sender_calls.push_back(N);
}
constexpr usb_hmi_sender TEST_SENDERS[USB_HMI_SENDERS] = {
    record<0>, record<1>, record<2>, record<3>, record<4>,  record<5>,
    record<6>, record<7>, record<8>, record<9>, record<10>, record<11>,
};

TEST(UsbCable, PollCallsTheSenders) {
  drv::run([] {
    input::system_up();
    sender_calls.clear();
    // The id is 0 until usb_hmi_init() has run and positive afterwards.
    EXPECT_EQ(usb_cable_poll_get_id(), 0);
    // With no table linked, the log would carry the FATAL ERROR line that the next test looks for.
    hmi_input_links.senders = TEST_SENDERS;
    const size_t mark = drv::log_mark();
    usb_hmi_init();
    EXPECT_GT(usb_cable_poll_get_id(), 0);
    play("100ms usb-cable in\n1s usb-cable out\n");
    // The cable goes in at 100 ms and out at 1 s, so the looks at 500 ms and 1500 ms each fall
    // well after a change.
    dly_tsk(500);
    EXPECT_EQ(usb_cable_get_state(), 1u);
    dly_tsk(1000);
    EXPECT_EQ(usb_cable_get_state(), 0u);
    // One call per change, entry 4 for the insertion and entry 5 for the removal, however long the
    // cable stays in either state.
    EXPECT_EQ(sender_calls, (std::vector<unsigned>{4, 5}));
    const std::string log = drv::log_since(mark);
    EXPECT_NE(log.find("usb cable is inserted\r\n"), std::string::npos);
    EXPECT_NE(log.find("usb cable is removed\r\n"), std::string::npos);
    EXPECT_EQ(log.find("FATAL ERROR"), std::string::npos);
  });
}

TEST(UsbCable, WithoutASenderTable) {
  drv::run([] {
    input::system_up();
    const size_t mark = drv::log_mark();
    usb_hmi_init();
    play("0 usb-cable in\n");
    EXPECT_EQ(words_for(700), W{});
    // The cable state is still followed without a table; only the notification is missing.
    EXPECT_EQ(usb_cable_get_state(), 1u);
    const std::string log = drv::log_since(mark);
    EXPECT_NE(log.find("FATAL ERROR: NOT INIT USB HMI MESSAGE !!\r\n"), std::string::npos) << log;
  });
}

// Only parsing is tested, so no board is started and no event fires. Key names are case-sensitive,
// a hold of 0 and surplus words are refused, and an ADC level of 1024 is one past the highest used
// above, 1023.
TEST(InputScenario, LinesAreCheckedAtLoad) {
  struct Case { const char* line; bool ok; };
  const Case cases[] = {
      {"1s key SET", true}, {"1s key Pwr 3500ms", true}, {"1s key UP down", true},
      {"1s key set", false}, {"1s key SET 0", false}, {"1s key SET up now", false},
      {"1s adc 2 510", true}, {"1s adc 4 10", false}, {"1s adc 0 1024", false},
      {"1s ir nec 0x20DF10EF repeat 3", true}, {"1s ir rc5 0x50012", true},
      {"1s ir sony 1", false}, {"1s ir nec", false}, {"1s ir nec 1 again 2", false},
      {"1s av-jack in", true}, {"1s av-jack maybe", false}, {"1s usb-cable out", true},
  };
  for (const Case& c : cases) {
    sim::Scenario s;
    // parse() returns its error text, so an empty string means that the line was accepted.
    EXPECT_EQ(s.parse(c.line).empty(), c.ok) << c.line;
  }
}

}  // namespace
