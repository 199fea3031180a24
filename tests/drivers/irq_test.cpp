// Interrupt registration and the common dispatcher, with lines raised through the interrupt
// controller model.
#include <gtest/gtest.h>

#include <string>

#include "intc.h"
#include "irq.h"
#include "drv_test.h"

namespace {

using drv::run;
using drv::B;
using drv::count;


// Lines no driver of the board uses.
constexpr uint32_t FREE_LINE = 5, FREE_LINE2 = 6;

// Each handler notes its call and clears the line's latched edge, as drivers do.
std::string calls;
void note(char c) {
  calls += c;
  clear_irq(FREE_LINE, 1);
}
void h(VP_INT arg) { note(static_cast<char>('a' + arg)); }
void h2(VP_INT arg) { note(static_cast<char>('A' + arg)); }
void h3(VP_INT) { note('3'); }
void h4(VP_INT) { note('4'); }
void h5(VP_INT) { note('5'); }
void h6(VP_INT) { note('6'); }

// Lowers a line a little after it was raised.
struct Lower {
  sim::Event ev;
  unsigned line;
  static void fire(sim::Event* e) {
    auto* self = static_cast<Lower*>(e->owner);
    ktest::board().intc.set_line(self->line, false);
  }
};

// One rising edge on a line set up for edges, then an interrupt point.
void raise(uint32_t line) {
  B().intc.pulse(line);
  dly_tsk(1);
}

TEST(InterruptRegistration, RequestResults) {
  run([] {
    irq_table_init();
    struct Row { uint32_t line, flags; irq_handler_t fn; int result; };
    const Row rows[] = {
        {128, 0, h, -1},                       // no such line
        {FREE_LINE, IRQF_SHARED, h, 0},        // five on a shared line
        {FREE_LINE, IRQF_SHARED, h2, 0},
        {FREE_LINE, IRQF_SHARED, h3, 0},
        {FREE_LINE, IRQF_SHARED, h4, 0},
        {FREE_LINE, IRQF_SHARED | IRQF_MASK_LINE, h5, 0},
        {FREE_LINE, IRQF_SHARED, h6, -2},       // a sixth
        {FREE_LINE, 0, h6, -2},                 // the count is tested first
        {FREE_LINE2, 0, h, 0},                  // exclusive
        {FREE_LINE2, IRQF_SHARED, h2, -3},      // shared after exclusive
        {FREE_LINE2, 0, h2, -4},                // exclusive after exclusive
    };
    for (const Row& r : rows)
      EXPECT_EQ(request_irq(r.line, r.flags, r.fn, 0), r.result) << r.line << " " << r.flags;
    free_irq(FREE_LINE, h3);
    EXPECT_EQ(request_irq(FREE_LINE, 0, h6, 0), -4) << "exclusive after shared";
    EXPECT_EQ(request_irq(FREE_LINE, IRQF_SHARED | IRQF_EXTRA, h6, 0), 0) << "the freed slot";
    const std::string& con = drv::log();
    EXPECT_NE(con.find("irq 5 already has 5 handlers!\r\n"), std::string::npos) << con;
    EXPECT_NE(con.find("irq 6 was requested without sharing!\r\n"), std::string::npos);
    EXPECT_NE(con.find("irq 6 was requested with sharing!\r\n"), std::string::npos);
    EXPECT_NE(con.find("irq 5 was requested with sharing!\r\n"), std::string::npos);
    irq_info info[8] = {};
    EXPECT_EQ(irq_get_info(info, 8, 5, 7), 7);
    EXPECT_EQ(info[5].installed, 1u);
    EXPECT_EQ(info[5].flags, 7u);  // a masking slot, shared, the extra flag
    EXPECT_EQ(info[5].enabled, 0u);
    EXPECT_EQ(info[6].flags, 0u);
    struct Info { irq_info* rec; int cap, first, end, result; };
    const Info bad[] = {{nullptr, 8, 0, 1, -1}, {info, 0, 0, 1, -2}, {info, 8, 0, 9, -3},
                        {info, 8, 128, 1, -4}, {info, 8, 127, 2, -5}};
    for (const Info& b : bad)
      EXPECT_EQ(irq_get_info(b.rec, b.cap, b.first, b.end), b.result);
  });
}

TEST(InterruptDispatch, SharedLineCallsEveryEnabledHandler) {
  run([] {
    irq_table_init();
    calls.clear();
    intc_set_trigger(FREE_LINE, 0);
    ASSERT_EQ(request_irq(FREE_LINE, IRQF_SHARED, h, 0), 0);
    ASSERT_EQ(request_irq(FREE_LINE, IRQF_SHARED | IRQF_MASK_LINE, h2, 1), 0);
    ASSERT_EQ(request_irq(FREE_LINE, IRQF_SHARED, h3, 2), 0);
    raise(FREE_LINE);
    EXPECT_EQ(calls, "") << "registered handlers start disabled; the line stays masked";
    clr_int(FREE_LINE);  // the edge stays latched at the controller
    enable_irq(FREE_LINE, h);
    enable_irq(FREE_LINE, h2);
    raise(FREE_LINE);
    EXPECT_EQ(calls, "aB");
    // Disabling the first leaves the line unmasked and the second still called.
    disable_irq(FREE_LINE, h);
    EXPECT_TRUE(B().intc.enabled() & (1u << FREE_LINE));
    raise(FREE_LINE);
    EXPECT_EQ(calls, "aBB");
    // Freeing the first slot: the handler behind it is still called.
    enable_irq(FREE_LINE, h);
    free_irq(FREE_LINE, h);
    enable_irq(FREE_LINE, h3);
    calls.clear();
    raise(FREE_LINE);
    EXPECT_EQ(calls, "B3");
    // The last enabled handler disabled: the line is masked.
    disable_irq(FREE_LINE, h2);
    disable_irq(FREE_LINE, h3);
    EXPECT_FALSE(B().intc.enabled() & (1u << FREE_LINE));
    irq_info info[8] = {};
    irq_get_info(info, 8, FREE_LINE, FREE_LINE + 1);
    EXPECT_EQ(info[FREE_LINE].count_lo, 3u);
    irq_stat_reset();
    irq_get_info(info, 8, FREE_LINE, FREE_LINE + 1);
    EXPECT_EQ(info[FREE_LINE].count_lo, 0u);
  });
}

TEST(InterruptDispatch, SpuriousInterruptIsReported) {
  run([] {
    irq_table_init();
    calls.clear();
    // A level line that nothing clears interrupts until its source lets go of it.
    intc_set_trigger(FREE_LINE2, 4);
    ASSERT_EQ(request_irq(FREE_LINE2, 0, h2, 0), 0);
    // The line unmasked at the controller with no handler enabled.
    ena_int(FREE_LINE2);
    Lower lower{{}, FREE_LINE2};
    lower.ev.fire = Lower::fire;
    lower.ev.owner = &lower;
    B().intc.set_line(FREE_LINE2, true);
    sim::sched().schedule_in(&lower.ev, 20 * sim::NS_PER_US);
    dly_tsk(1);
    EXPECT_EQ(calls, "");
    EXPECT_NE(drv::log().find("spurious interrupt on 6 ...!\r\n"), std::string::npos)
        << drv::log();
  });
}

}  // namespace
