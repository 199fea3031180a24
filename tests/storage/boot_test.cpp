// The firmware image brings storage up from its main task: the card manager and its three
// companion tasks start, and nothing touches an address no model claims.
#include <gtest/gtest.h>

#include <string>

#include "sim/board.h"

namespace {

TEST(StorageBoot, MainTaskStartsTheCardManager) {
  sim::Board board;
  board.power_on();
  EXPECT_EQ(board.run_until(3 * sim::NS_PER_S), sim::Stop::TimeReached);
  EXPECT_EQ(board.bus_errors(), 0u);
  const std::string& log = board.log_tap();
  const size_t cpu = log.find("cache id part number");
  const size_t scm = log.find("Initialize SCM\r\n");
  const size_t stk = log.find("Initialize STK task\r\n");
  const size_t debou = log.find("Initialize debou task\r\n");
  ASSERT_NE(debou, std::string::npos) << log;
  EXPECT_LT(cpu, scm);
  EXPECT_LT(scm, stk);
  EXPECT_LT(stk, debou);
  // No medium driver is linked into this image yet: no failure is reported.
  EXPECT_EQ(log.find("fail"), std::string::npos) << log;
}

}  // namespace
