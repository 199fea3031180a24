// The UART driver and the peripheral event task, with bytes arriving through the UART model's
// receive path.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "intc.h"
#include "irq.h"
#include "drv_test.h"
#include "peri_task.h"
#include "peripheral.h"
#include "uart.h"

namespace {

using drv::run;
using drv::B;
using drv::count;



// Reads what the ring holds without waiting.
std::string drain() {
  std::string s;
  for (int c; (c = uart_getc(0, TMO_POL)) >= 0;) s.push_back(static_cast<char>(c));
  return s;
}

TEST(Uart, BaudDivisors) {
  struct Row { uint32_t clock, baud, div; };
  const Row rows[] = {
      {13500000, 9600, 88},  {13500000, 115200, 7}, {13500000, 57600, 15}, {13500000, 38400, 22},
      {13500000, 19200, 44}, {27000000, 115200, 15}, {13500000, 0, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(uart_divisor(r.clock, r.baud), r.div) << r.baud;
  run([] {
    peripheral_init();
    EXPECT_EQ(B().uart.divisor(), 7);
    EXPECT_EQ(B().uart.line_control(), 0x03);
    uart_set_baud_7bit(0, 9600);
    EXPECT_EQ(B().uart.divisor(), 88);
    EXPECT_EQ(B().uart.line_control(), 0x1a);
    uart_set_baud(0, 9600, 2, 5, 2);
    EXPECT_EQ(B().uart.line_control(), 0x14);
    uart_set_baud(1, 4800, 0, 8, 1);  // no such port: nothing changes
    EXPECT_EQ(B().uart.divisor(), 88);
    uart_set_baud_8n1(0, 115200);
    EXPECT_EQ(B().uart.line_control(), 0x03);
  });
}

TEST(Uart, LineInputWithEditing) {
  struct Row {
    std::string input;
    int size, echo, result;
    std::string line, echoed;
  };
  const Row rows[] = {
      {"ab\bc\r", 16, 1, 2, "ac", "ab\b \bc\r\n"},
      {"\bx\n", 16, 1, 1, "x", "x\r\n"},             // backspace on an empty line: nothing
      {"abcdef", 4, 1, 3, "abc", "abc"},             // size 4: three characters
      {"ab\x03", 16, 1, 1, "\n", "ab"},              // Ctrl-C
      {"a\x01\x1b" "b\x7f\r", 16, 1, 3, "ab\x7f", "ab\x7f\r\n"},  // other control bytes ignored
      {"ok\xe9", 16, 1, 0xe9, "ok", "ok\n"},         // a byte of 0x80 or more ends the line
      {"hi\r", 16, 0, 2, "hi", ""},
      {"\r", 16, 1, 0, "", "\r\n"},
  };
  run([&] {
    peripheral_init();
    for (const Row& r : rows) {
      B().clear_console();
      B().uart.receive(r.input);
      char buf[32];
      std::memset(buf, 'X', sizeof buf);
      EXPECT_EQ(uart_gets(0, buf, r.size, r.echo), r.result) << r.input;
      EXPECT_EQ(std::string(buf), r.line) << r.input;
      EXPECT_EQ(B().console(), r.echoed) << r.input;
      drain();
    }
  });
}

TEST(Uart, WaitingReaderAndTimeOut) {
  run([] {
    peripheral_init();
    uint64_t t0 = ktest::now_ms();
    EXPECT_EQ(uart_getc(0, 20), -1);
    EXPECT_GE(ktest::now_ms() - t0, 20u);
    // A reader waits until a byte arrives.
    static int got = -1;
    T_CTSK pk = ktest::task([](VP_INT) {
      got = uart_getc_wait(0);
      ext_tsk();
    }, 40, 0, TA_ACT);
    ASSERT_GT(acre_tsk(&pk), 0);
    dly_tsk(5);
    EXPECT_EQ(got, -1);
    B().uart.receive("Z");
    dly_tsk(1);
    EXPECT_EQ(got, 'Z');
    uart_puts(0, "out\n");
    uart_putc(0, '!');
    EXPECT_EQ(uart_write_polled(0, 3, "xyz"), 3);
    EXPECT_NE(B().console().find("out\n!xyz"), std::string::npos);
  });
}

TEST(Uart, FullRingKeepsTheLast1023Bytes) {
  run([] {
    peripheral_init();
    std::string in;
    for (int i = 0; i < 1025; ++i) in.push_back(static_cast<char>('A' + i % 26));
    B().uart.receive(in);
    dly_tsk(5);
    std::string out = drain();
    EXPECT_EQ(out.size(), 1023u);
    EXPECT_EQ(out, in.substr(2));
    // The controller's own input is thrown away by the drain.
    B().uart.write(sim::Uart::IER, 0, 1);
    B().uart.receive("junk");
    uart_drain_rx();
    EXPECT_EQ(B().uart.read(sim::Uart::LSR, 1) & 1, 0u);
  });
}

// ---- callbacks through the peripheral event task ----

std::vector<uint32_t> got;
void record(uint32_t b) {
  got.push_back(b);
  // The first byte's callback blocks the event task until the test wakes it.
  if (got.size() == 1) slp_tsk();
}
void record2(uint32_t b) { got.push_back(b | 0x100); }

TEST(PeripheralEvents, UartFloodKeepsEveryMessageWhole) {
  run([] {
    peripheral_init();
    got.clear();
    uart_add_rx_callback(0, record);
    B().uart.receive(std::string(1, '\0'));
    dly_tsk(2);
    ASSERT_EQ(got.size(), 1u);
    // The task is blocked: 42 messages of three words fill 126 of the 128 words; the rest is
    // refused whole.
    std::string flood;
    for (int i = 1; i <= 50; ++i) flood.push_back(static_cast<char>(i));
    B().uart.receive(flood);
    dly_tsk(2);
    EXPECT_EQ(count(drv::log(), "peri_task_dispatch_uart() queue overflow!\r\n"), 8u);
    wup_tsk(peri_task_id());
    dly_tsk(2);
    ASSERT_EQ(got.size(), 43u);
    for (uint32_t i = 0; i < 43; ++i) EXPECT_EQ(got[i], i);
    // Drained, the next event arrives intact; two callbacks each get it.
    uart_add_rx_callback(0, record2);
    uart_add_rx_callback(0, record2);  // a second slot with the same callback
    B().uart.receive("c");
    dly_tsk(2);
    ASSERT_EQ(got.size(), 46u);
    EXPECT_EQ(got[43], uint32_t{'c'});
    EXPECT_EQ(got[44], 0x100u | 'c');
    EXPECT_EQ(got[45], 0x100u | 'c');
    uart_del_rx_callback(0, record2);
    uart_del_rx_callback(0, record);
    B().uart.receive("d");
    dly_tsk(2);
    EXPECT_EQ(got.size(), 46u);
    // The ring saw every byte regardless.
    EXPECT_EQ(drain().size(), 53u);
  });
}

// Events posted from a handler of a line the test raises.
constexpr uint32_t TEST_LINE = 5;
std::function<void()> in_handler;
void test_isr(VP_INT) {
  clear_irq(TEST_LINE, 1);
  if (in_handler) in_handler();
}
void from_handler(std::function<void()> fn) {
  in_handler = std::move(fn);
  B().intc.pulse(TEST_LINE);
  dly_tsk(2);
}

std::string events;
void adc_cb(VP_INT arg, uint32_t v0, uint32_t v1, uint32_t v2, uint32_t v3) {
  events += "adc " + std::to_string(arg) + " " + std::to_string(v0) + " " + std::to_string(v1) +
            " " + std::to_string(v2) + " " + std::to_string(v3) + ";";
}
void ir_cb(uint32_t code) { events += "ir " + std::to_string(code) + ";"; }
bool block_once;
void uart_cb(uint32_t b) {
  events += "u" + std::to_string(b) + ";";
  if (block_once) {
    block_once = false;
    slp_tsk();
  }
}

TEST(PeripheralEvents, MessagesFromHandlers) {
  run([] {
    peripheral_init();
    intc_set_trigger(TEST_LINE, 0);
    ASSERT_EQ(request_irq(TEST_LINE, 0, test_isr, 0), 0);
    enable_irq(TEST_LINE, test_isr);
    events.clear();
    from_handler([] {
      peri_task_dispatch_uart(uart_cb, 0x1FF);
      peri_task_dispatch_adc(adc_cb, 7, 10, 11, 12, 13);
      peri_task_dispatch_ir(ir_cb, 0x20DF10EF);
    });
    EXPECT_EQ(events, "u255;adc 7 10 11 12 13;ir 551489775;");
    // With 123 words waiting, the seven words of an ADC event do not fit; the three of a UART
    // event do, and nothing of the ADC event is ever seen.
    events.clear();
    block_once = true;
    from_handler([] { peri_task_dispatch_uart(uart_cb, 0); });
    from_handler([] {
      for (int i = 1; i <= 41; ++i) peri_task_dispatch_uart(uart_cb, static_cast<uint32_t>(i));
      peri_task_dispatch_adc(adc_cb, 1, 2, 3, 4, 5);
      peri_task_dispatch_uart(uart_cb, 42);
      peri_task_dispatch_ir(ir_cb, 9);
    });
    EXPECT_NE(drv::log().find("peri_task_dispatch_adc() queue overflow!\r\n"), std::string::npos);
    EXPECT_NE(drv::log().find("peri_task_dispatch_ir() queue overflow!\r\n"), std::string::npos);
    wup_tsk(peri_task_id());
    dly_tsk(2);
    std::string want;
    for (int i = 0; i <= 42; ++i) want += "u" + std::to_string(i) + ";";
    EXPECT_EQ(events, want);
    from_handler([] { peri_task_dispatch_ir(ir_cb, 9); });
    EXPECT_EQ(events, want + "ir 9;");
  });
}

}  // namespace
