// The HMI queue: forced sends from any context, posting order, the timer slots and the USB
// sender table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hmi.h"
#include "ktest.h"
#include "systest.h"
#include "version.h"

namespace {

// Everything waiting in the queue now.
std::vector<HMI_MSG> drain() {
  std::vector<HMI_MSG> got;
  HMI_MSG m;
  while (hmi_trcv_msg(&m, TMO_POL) == E_OK) got.push_back(m);
  return got;
}

TEST(Hmi, FullQueueKeepsTheNewest) {
  auto r = ktest::run([] {
    systest::system_start();
    for (uint32_t i = 1; i <= 129; ++i) EXPECT_EQ(hmi_snd_msg(0xFFFE0000 + i), E_OK);
    std::vector<HMI_MSG> want;
    for (uint32_t i = 2; i <= 129; ++i) want.push_back(0xFFFE0000 + i);
    EXPECT_EQ(drain(), want);
    HMI_MSG m = 0;
    EXPECT_EQ(hmi_trcv_msg(&m, 20), E_TMOUT);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

void post_from_cyclic(VP_INT exinf) { hmi_snd_msg(static_cast<HMI_MSG>(exinf)); }

TEST(Hmi, HandlersAndTasksArriveInPostingOrder) {
  auto r = ktest::run([] {
    systest::system_start();
    hmi_snd_msg(0x00000001);
    // A cyclic handler posts at 10 ms, an interrupt handler at once, the task after 15 ms.
    const T_CCYC ccyc{TA_STA, static_cast<VP_INT>(0x00030001), post_from_cyclic, 10, 10};
    const ER_ID cyc = acre_cyc(&ccyc);
    ASSERT_GT(cyc, 0);
    systest::in_isr([] { hmi_snd_msg(0x0012000E); });
    dly_tsk(15);
    stp_cyc(cyc);
    hmi_snd_msg(0xFFFE000C);
    EXPECT_EQ(drain(), (std::vector<HMI_MSG>{0x00000001, 0x0012000E, 0x00030001, 0xFFFE000C}));
    // A receiver waiting in the queue gets a word a handler posts.
    systest::in_isr([] { hmi_snd_msg(0xFFFE0067); });
    HMI_MSG m = 0;
    EXPECT_EQ(hmi_rcv_msg(&m), E_OK);
    EXPECT_EQ(m, HMSG_USER_SHAKE_BUTTON);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

// Receives until `until` ms after `t0`; the words with the time each arrived, from t0.
using Arrivals = std::vector<std::pair<uint64_t, HMI_MSG>>;
Arrivals receive_until(uint64_t t0, uint64_t until) {
  Arrivals got;
  const uint64_t end = t0 + until;
  for (;;) {
    const uint64_t now = ktest::now_ms();
    if (now >= end) break;
    HMI_MSG m = 0;
    if (hmi_trcv_msg(&m, static_cast<TMO>(end - now)) == E_OK) got.emplace_back(ktest::now_ms() - t0, m);
  }
  return got;
}

TEST(HmiTimer, TicksOncePerPeriodUntilStopped) {
  auto r = ktest::run([] {
    systest::system_start();
    const uint64_t t0 = ktest::now_ms();
    EXPECT_EQ(hmi_start_timer(3, 1000), 0);
    EXPECT_EQ(hmi_start_timer(3, 1000), 0) << "a restart replaces the running handler";
    const Arrivals got = receive_until(t0, 3500);
    // One period after the start (the kernel counts the tick under way as not yet elapsed),
    // then once a period.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_GE(got[0].first, 1000u);
    EXPECT_LE(got[0].first, 1001u);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].second, 0x000A0003u);
      if (i) {
        EXPECT_EQ(got[i].first - got[i - 1].first, 1000u);
      }
    }
    EXPECT_EQ(hmi_stop_timer(3), 0);
    EXPECT_TRUE(receive_until(t0, 6000).empty());
    EXPECT_EQ(hmi_stop_timer(3), 0) << "stopping a stopped slot";
    EXPECT_EQ(hmi_stop_timer(3, 0), 0) << "a second argument is ignored";
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

TEST(HmiTimer, RestartBeginsAFullPeriod) {
  auto r = ktest::run([] {
    systest::system_start();
    const uint64_t t0 = ktest::now_ms();
    EXPECT_EQ(hmi_start_timer(0, 500), 0);
    EXPECT_EQ(hmi_start_timer(7, 350), 0);
    Arrivals got = receive_until(t0, 400);
    const uint64_t restart = ktest::now_ms() - t0;
    EXPECT_EQ(hmi_start_timer(0, 500), 0);
    const Arrivals more = receive_until(t0, 1000);
    got.insert(got.end(), more.begin(), more.end());
    // The restart at about 400 ms moved slot 0's first tick from 500 to 900 ms.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (std::pair<uint64_t, HMI_MSG>{351, 0x000A0007}));
    EXPECT_EQ(got[1], (std::pair<uint64_t, HMI_MSG>{701, 0x000A0007}));
    EXPECT_EQ(got[2].second, 0x000A0000u);
    EXPECT_GE(got[2].first, restart + 500);
    EXPECT_LE(got[2].first, restart + 501);
    hmi_stop_timer(0);
    hmi_stop_timer(7);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

TEST(HmiTimer, SlotEightAndAboveAreRefused) {
  auto r = ktest::run([] {
    systest::system_start();
    EXPECT_EQ(hmi_start_timer(8, 1000), -1);
    EXPECT_EQ(hmi_start_timer(0xFFFFFFFF, 1000), -1);
    EXPECT_EQ(hmi_stop_timer(8), -1);
    dly_tsk(1500);
    EXPECT_TRUE(drain().empty());
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

TEST(HmiTimer, AFailedCreationLeavesTheSlotFree) {
  auto r = ktest::run([] {
    systest::system_start();
    // Every cyclic handler taken.
    std::vector<ID> taken;
    const T_CCYC ccyc{0, 0, [](VP_INT) {}, 1000, 1000};
    for (ER_ID id; (id = acre_cyc(&ccyc)) > 0;) taken.push_back(id);
    EXPECT_EQ(hmi_start_timer(2, 100), -1);
    EXPECT_EQ(hmi_stop_timer(2), 0);
    // The handler another module holds is untouched by the stop.
    T_RCYC rcyc{};
    for (ID id : taken) EXPECT_EQ(ref_cyc(id, &rcyc), E_OK);
    del_cyc(taken.back());
    EXPECT_EQ(hmi_start_timer(2, 100), 0);
    dly_tsk(150);
    EXPECT_EQ(drain(), std::vector<HMI_MSG>{0x000A0002});
    EXPECT_EQ(hmi_stop_timer(2), 0);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

TEST(HmiUsbSenders, EachEntryPostsItsWord) {
  auto r = ktest::run([] {
    systest::system_start();
    for (unsigned e = 0; e < 14; ++e) usb_hmi_send(e);
    usb_hmi_send(1000);
    EXPECT_EQ(drain(), (std::vector<HMI_MSG>{0x00030003, 0x00030004, 0x00092005, 0x00092004,
                                             0x00030001, 0x00030000, 0x00092000, 0x00092001,
                                             0x00092002, 0x00092003, 0x00030002}));
    // The entries are the same functions the table hands out.
    usb_hmi_senders[4]();
    usb_hmi_senders[11]();
    EXPECT_EQ(drain(), std::vector<HMI_MSG>{HMSG_USB_DETECT_CONNECT});
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

TEST(HmiCodes, WordLayout) {
  EXPECT_EQ(hmsg_card(3, HMSG_CARD_REMOVED), HMSG_SD_REMOVE);
  EXPECT_EQ(hmsg_card(11, HMSG_CARD_PRESENT), 0x00010B01u);
  EXPECT_EQ(hmsg_timer(5), 0x000A0005u);
  EXPECT_EQ(hmsg_key_press(0x11), HMSG_USER_SET_BUTTON);
  EXPECT_EQ(hmsg_key_release(0x03), HMSG_USER_UP_BUTTON_CLR);
  EXPECT_EQ(hmsg_mw_error(0x3, 0x5), 0xB3004005u);
  EXPECT_EQ(hmsg_usb_control(0x2F), 0xF100002Fu);
  EXPECT_EQ(hmsg_class(HMSG_ABNORMAL_TERMINATION), 0x4006u);
  EXPECT_EQ(hmsg_detail(HMSG_ABNORMAL_TERMINATION), 0x000Bu);
}

TEST(HmiVersion, TableEntry) {
  const char* build = nullptr;
  uint32_t date = 0, rev = 0;
  hmi_version_get(&build, &date, &rev);
  ASSERT_NE(build, nullptr);
  EXPECT_EQ(date, 20100811u);
  EXPECT_EQ(rev, 0x4C626439u);
  version_init();
  EXPECT_STREQ(version_get("rizov"), build);
  EXPECT_EQ(version_get_date("rizov"), 20100811u);
}

}  // namespace
