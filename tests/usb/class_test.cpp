// Control requests, the class layer, the class manager and the simple class, judged from the
// host's end of the cable in virtual time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mw/dspusb.h"
#include "stack_priv.h"
#include "usb/udc.h"
#include "usb/udf_class.h"
#include "usb/usb_class.h"
#include "usb/usb_stack.h"
#include "usb_rig.h"

namespace {

using namespace usbrig;
using drv::B;

// Exercises the USB device stack from both ends of the cable: the test task calls the stack's own
// functions and also plays the host on the simulated controller. Tests of the stack itself use
// test_class_up, then attach_high, with a class that only counts its callbacks; tests of the
// built-in class use simple_up. Control requests go through control and get_desc, bulk data
// through host_write and host_read. The dly_tsk calls in between give the stack's tasks time to
// act before results are read. Printed messages are judged from the result of the run.
constexpr uint8_t STD_IN = 0x80, STD_OUT = 0x00, VENDOR_IN = 0xC0, VENDOR_OUT = 0x40;

// ---- a test class on the rig's descriptor set ----
struct Counts {
  int start = 0, terminate = 0, slot12 = 0;
  int32_t start_result = 0;
};
// Global because the class callbacks are plain functions with no context argument.
Counts counts;
// Counts the call even when it is set to fail, so tests can tell a refused start from one that
// never happened.
int32_t t_start() {
  ++counts.start;
  return counts.start_result;
}
int32_t t_terminate() {
  ++counts.terminate;
  return 0;
}
void t_slot12(uintptr_t) { ++counts.slot12; }

// The rig's descriptor set with the test class registered (start answering `start_result`), the
// stack up and the host attached at high speed.
void test_class_up(int32_t start_result = 0, int classes = 1) {
  // Clears what an earlier test left in the global counts.
  counts = Counts{};
  counts.start_result = start_result;
  cable_in();
  ASSERT_EQ(USBStackInit(DESCS), 0);
  const udf_class_info info{1, 0, {}, t_start, t_terminate, 0, UDF_TERMINATE_ON_DETACH};
  // Registers the same record several times; four registrations fill the class table.
  for (int i = 0; i < classes; ++i) ASSERT_EQ(USBRegisterClass(&info), 0);
}
// Kept apart from test_class_up so that a test can register callbacks before the stack starts and
// the host sees the device.
void attach_high() {
  ASSERT_EQ(USBStackStart(), 0);
  ASSERT_TRUE(B().udc.attach(Speed::High));
  dly_tsk(5);
}

// The simple class up through the class manager, the host attached at `speed`.
void simple_up(Speed speed = Speed::High) {
  cable_in();
  ASSERT_EQ(usb_class_init(5), 0);
  dly_tsk(2);
  ASSERT_TRUE(B().udc.attach(speed));
  dly_tsk(5);
}

// Request 6 is GET_DESCRIPTOR, with the type in the high byte of wValue and the index in the low
// byte: string 2 is asked for as 0x0302. Pass r to see a stall, which otherwise looks like an
// empty answer.
Bytes get_desc(uint8_t type, uint8_t index, uint16_t len, Reply* r = nullptr) {
  const Control c = control(STD_IN, 6, static_cast<uint16_t>(type << 8 | index), 0, len);
  if (r) *r = c.reply;
  return c.data;
}

// Skips the two header bytes and keeps the low byte of each 16-bit character, which is enough for
// ASCII text only.
std::string utf16(const Bytes& d) {
  std::string s;
  for (size_t i = 2; i + 1 < d.size(); i += 2) s += static_cast<char>(d[i]);
  return s;
}

TEST(UsbControl, DescriptorsAnswerTheSetWithByteOneRewrittenAtEitherSpeed) {
  for (Speed speed : {Speed::High, Speed::Full}) {
    drv::run([&] {
      simple_up(speed);
      const Bytes dev = get_desc(1, 0, 64);
      ASSERT_EQ(dev.size(), 18u);
      EXPECT_EQ(dev[8] | dev[9] << 8, USB_VENDOR_ID);
      EXPECT_EQ(dev[10] | dev[11] << 8, 0x0001);
      EXPECT_EQ(dev[17], 1) << "one configuration";
      EXPECT_EQ(get_desc(1, 0, 2).size(), 2u) << "wLength 2 sends 2 bytes";
      const uint16_t hs_bulk = 512, fs_bulk = 64;
      struct Case {
        uint8_t type;
        uint16_t bulk;
      };
      // Type 2 describes the current speed and type 7 the other one. At full speed type 2 must
      // therefore show 64-byte bulk packets and type 7 must show 512.
      const Case cases[] = {{2, speed == Speed::High ? hs_bulk : fs_bulk},
                            {7, speed == Speed::High ? fs_bulk : hs_bulk}};
      for (const Case& c : cases) {
        const Bytes cfg = get_desc(c.type, 0, 255);
        // 9 bytes of configuration, 9 of interface and 4 endpoints of 7 bytes make 46. The
        // endpoints thus start at offsets 18, 25 and 32, where the checks below read the address
        // at +2, the packet size at +4 and the interval at +6.
        ASSERT_EQ(cfg.size(), 46u);
        EXPECT_EQ(cfg[1], c.type) << "byte 1 rewritten";
        EXPECT_EQ(cfg[4 + 18] | cfg[5 + 18] << 8, c.bulk) << "bulk OUT packet size";
        EXPECT_EQ(cfg[18 + 2], 0x01);
        EXPECT_EQ(cfg[25 + 2], 0x81);
        EXPECT_EQ(cfg[32 + 2], 0x02);
        EXPECT_EQ(cfg[32 + 3], 3) << "interrupt";
        EXPECT_EQ(cfg[32 + 6], 16) << "interval";
      }
      EXPECT_EQ(get_desc(2, 0, 9).size(), 9u) << "the header alone";
      EXPECT_EQ(get_desc(6, 0, 10).size(), 10u);
      EXPECT_EQ(get_desc(3, 0, 255), (Bytes{4, 3, 0x09, 0x04}));
      EXPECT_EQ(utf16(get_desc(3, 1, 255)), "QOVA");
      EXPECT_EQ(utf16(get_desc(3, 2, 255)), "Qova Simple Class");
      EXPECT_EQ(utf16(get_desc(3, 3, 255)), "123456789ABC");
      Reply r = Reply::Ack;
      // 4 lies past the last string, and 0xEE is the index of the OS string, which must stall as
      // long as none is registered.
      for (uint8_t index : {4, 0xEE}) {
        get_desc(3, index, 255, &r);
        EXPECT_EQ(r, Reply::Stall) << "string " << int(index);
      }
      get_desc(1, 0, 0, &r);
      EXPECT_EQ(r, Reply::Stall) << "wLength 0";
      EXPECT_EQ(get_desc(1, 0, 18).size(), 18u) << "the next request is answered";
      // This return leaves only the lambda of the full-speed pass; the capture is examined for
      // high speed alone.
      if (speed != Speed::High) return;
      // tshark decodes every request and answer, none malformed but the device descriptor cut to
      // the two bytes asked for.
      const std::string pcap = ::testing::TempDir() + "usb_ctrl.pcap";
      ASSERT_TRUE(B().udc.write_pcap(pcap));
      EXPECT_TRUE(
          tshark_frames(pcap, "_ws.malformed && !(usb.bDescriptorType == 1 && usb.data_len == 2)")
              .empty());
      EXPECT_EQ(tshark_frames(pcap, "usb.bDescriptorType==2").size(), 4u)
          << "the configuration read whole and its header alone, the requests and their answers";
    });
  }
}

TEST(UsbControl, OsStringOnlyWhenRegisteredAndClassDescriptors) {
  drv::run([&] {
    cable_in();
    ASSERT_EQ(USBStackInit(DESCS), 0);
    static const uint8_t os_str[18] = {18, 3,   'M', 0,   'S', 0,   'F', 0,    'T',
                                       0,  '1', 0,   '0', 0,   '0', 0,   0x20, 0};
    static const uint8_t compat[40] = {40, 0, 0, 0, 0, 1, 4, 0};
    // The OS string descriptor is exactly 18 bytes long, so 17 is refused, and the correct call
    // after it still succeeds.
    EXPECT_EQ(USBSetMsOsDescriptors(os_str, 17, compat, 40, nullptr, 0), -1);
    ASSERT_EQ(USBSetMsOsDescriptors(os_str, 18, compat, 40, nullptr, 0), 0);
    const uint8_t cls[5] = {5, 0x24, 1, 2, 3};
    ASSERT_EQ(USBAddClassDescriptor(0x24, cls, 5), 0);
    EXPECT_EQ(USBAddClassDescriptor(0x25, cls, 64), -2);
    ASSERT_EQ(USBStackStart(), 0);
    ASSERT_TRUE(B().udc.attach(Speed::High));
    dly_tsk(5);
    EXPECT_EQ(get_desc(3, 0xEE, 255), Bytes(os_str, os_str + 18));
    EXPECT_EQ(get_desc(0x24, 0, 255), Bytes(cls, cls + 5));
    // The request code 0x20 is the vendor code in byte 16 of os_str. A host first asks for the
    // 16-byte header, so a 40-byte descriptor must be cut to wLength.
    EXPECT_EQ(control(VENDOR_IN, 0x20, 0, 4, 16).data, Bytes(compat, compat + 16));
    Reply r = Reply::Ack;
    get_desc(0x25, 0, 255, &r);
    EXPECT_EQ(r, Reply::Stall);
    usb_dev_shutdown();
  });
}

TEST(UsbControl, ConfigurationInterfaceStatusAndHalts) {
  drv::run([&] {
    test_class_up();
    // Accepted for class 0, slot 12. The two calls below show the refusals: slot 18 and class
    // index 4, one past the four classes the table holds.
    ASSERT_EQ(USBSetClassCallback(0, 12, t_slot12), 0);
    EXPECT_EQ(USBSetClassCallback(0, 18, t_slot12), -1);
    EXPECT_EQ(USBSetClassCallback(4, 1, t_slot12), -1);
    attach_high();
    // Configuration: 1 starts once, repeated does nothing, 0 terminates.
    EXPECT_EQ(control(STD_OUT, 9, 1, 0, 0).reply, Reply::Ack);
    // The request is acknowledged before its effect is checked; the delay gives the class callback
    // time to run.
    dly_tsk(2);
    EXPECT_EQ(counts.start, 1);
    EXPECT_EQ(usb_any_if_configured(), 1);
    EXPECT_EQ(control(STD_IN, 8, 0, 0, 1).data, Bytes{1});
    EXPECT_EQ(control(STD_OUT, 9, 1, 0, 0).reply, Reply::Ack);
    dly_tsk(2);
    EXPECT_EQ(counts.start, 1);
    EXPECT_EQ(counts.terminate, 0);
    // SET_INTERFACE restarts the class and then calls its slot 12.
    EXPECT_EQ(control(0x01, 11, 1, 0, 0).reply, Reply::Ack);
    dly_tsk(2);
    EXPECT_EQ(counts.terminate, 1);
    EXPECT_EQ(counts.start, 2);
    EXPECT_EQ(counts.slot12, 1);
    EXPECT_EQ(control(0x81, 10, 0, 0, 1).data, Bytes{1});
    EXPECT_EQ(control(0x81, 10, 0, 0, 4).data, Bytes{1}) << "GET_INTERFACE ignores wLength";
    // Remote wake-up in the status, cleared by a bus reset.
    EXPECT_EQ(control(STD_IN, 0, 0, 0, 2).data, (Bytes{0, 0}));
    EXPECT_EQ(control(STD_OUT, 3, 1, 0, 0).reply, Reply::Ack);
    // Feature 1 is remote wake-up, which appears as bit 1 of the device status, hence the value 2.
    EXPECT_EQ(control(STD_IN, 0, 0, 0, 2).data, (Bytes{2, 0}));
    // Halts by endpoint address: 0x81 is bulk IN (pipe 3), 0x01 bulk OUT (pipe 2).
    for (const auto& [addr, pipe] : {std::pair{0x81, 3u}, std::pair{0x01, 2u}}) {
      const uint16_t a = static_cast<uint16_t>(addr);
      EXPECT_EQ(control(0x02, 3, 0, a, 0).reply, Reply::Ack);
      EXPECT_EQ(udc_ep_halted(pipe), 1) << addr;
      EXPECT_EQ(control(0x82, 0, 0, a, 2).data, (Bytes{1, 0})) << addr;
      // Pipes 2 and 3 are the two directions of endpoint 1, so flipping the lowest bit gives the
      // opposite one: 3 ^ 1 = 2.
      EXPECT_EQ(udc_ep_halted(pipe ^ 1), 0) << "the other direction stays";
      EXPECT_EQ(control(0x02, 1, 0, a, 0).reply, Reply::Ack);
      EXPECT_EQ(udc_ep_halted(pipe), 0) << addr;
      EXPECT_EQ(control(0x82, 0, 0, a, 2).data, (Bytes{0, 0})) << addr;
    }
    B().udc.bus_reset();
    dly_tsk(5);
    EXPECT_EQ(control(STD_IN, 0, 0, 0, 2).data, (Bytes{0, 0})) << "after a bus reset";
    EXPECT_EQ(usb_any_if_configured(), 1) << "a bus reset leaves the class started";
    EXPECT_EQ(control(STD_OUT, 9, 0, 0, 0).reply, Reply::Ack);
    dly_tsk(2);
    EXPECT_EQ(counts.terminate, 2);
    EXPECT_EQ(usb_any_if_configured(), 0);
    usb_dev_shutdown();
  });
}

TEST(UsbControl, BadRequestsStallAndTheNextHostEnumerates) {
  drv::run([&] {
    test_class_up();
    attach_high();
    ASSERT_EQ(control(STD_OUT, 9, 1, 0, 0).reply, Reply::Ack);
    dly_tsk(2);
    struct Case {
      const char* what;
      uint8_t type, request;
      uint16_t value, index, length;
    };
    const Case cases[] = {
        {"SET_CONFIGURATION 2", STD_OUT, 9, 2, 0, 0},
        {"GET_CONFIGURATION wLength 2", STD_IN, 8, 0, 0, 2},
        {"SET_FEATURE selector 5", STD_OUT, 3, 5, 0, 0},
        {"CLEAR_FEATURE selector 5", STD_OUT, 1, 5, 0, 0},
        {"GET_STATUS of endpoint 5", 0x82, 0, 0, 5, 2},
        {"GET_STATUS of interface 3", 0x81, 0, 0, 3, 2},
        {"request 2", STD_OUT, 2, 0, 0, 0},
        {"a class request nobody takes", 0xA1, 0x01, 0, 0, 4},
        {"a reserved type", 0x60, 0x01, 0, 0, 0},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(control(c.type, c.request, c.value, c.index, c.length).reply, Reply::Stall)
          << c.what;
      // A good request after each bad one proves that the stall ends with the request that caused
      // it and does not block the control pipe.
      EXPECT_EQ(get_desc(1, 0, 18).size(), 18u) << "after " << c.what;
    }
    EXPECT_EQ(control(STD_IN, 8, 0, 0, 1).data, Bytes{1}) << "SET_CONFIGURATION 2 changed nothing";
    // The class started by configuration 1 must keep running through all the refused requests, not
    // be stopped before the new value is checked.
    EXPECT_EQ(counts.terminate, 0) << "a refused configuration terminates nothing";
    // The host vanishes and another one enumerates.
    B().udc.detach();
    dly_tsk(5);
    ASSERT_TRUE(B().udc.attach(Speed::Full));
    dly_tsk(5);
    EXPECT_EQ(get_desc(1, 0, 18).size(), 18u);
    usb_dev_shutdown();
  });
}

TEST(UsbClassLayer, FailedStartStaysStoppedAndAFifthClassIsRefused) {
  const ktest::Result res = drv::run([&] {
    // Fills all four places with classes whose start answers -7, which leaves no room for the one
    // registered below.
    test_class_up(-7, 4);
    EXPECT_EQ(USBRegisterClass(nullptr), -1);
    const udf_class_info info{1, 0, {}, t_start, t_terminate, 0, UDF_TERMINATE_ON_DETACH};
    EXPECT_EQ(USBRegisterClass(&info), -1) << "a fifth class";
    attach_high();
    ASSERT_EQ(control(STD_OUT, 9, 1, 0, 0).reply, Reply::Ack);
    dly_tsk(2);
    // One failing start does not keep the other classes from being tried.
    EXPECT_EQ(counts.start, 4);
    EXPECT_EQ(usb_any_if_configured(), 0) << "a class whose start failed is not started";
    ASSERT_EQ(control(STD_OUT, 9, 0, 0, 0).reply, Reply::Ack);
    dly_tsk(2);
    // Terminate is paired with a successful start, and none of the four had one.
    EXPECT_EQ(counts.terminate, 0);
    usb_dev_shutdown();
  });
  EXPECT_NE((res.console + res.tap).find("class number(4) > 4."), std::string::npos);
  EXPECT_NE((res.console + res.tap).find("[usb] class driver start failed: -7"), std::string::npos);
}

TEST(UsbClassManager, IdentityStringsAndRowsNotBuilt) {
  const ktest::Result res = drv::run([&] {
    input::system_up();
    EXPECT_EQ(usb_class_init(4), -1);
    EXPECT_EQ(usb_class_init(6), -1);
    // Class 5 is not up, so this returns -1, yet its "Finalize" line is printed, as the check
    // after the run expects.
    EXPECT_EQ(usb_class_fini(5), -1);
    // A 130-character manufacturer string gives a 254-byte descriptor and is cut to 126.
    static uint8_t dev[18] = {18, 1}, cfg_hs[9] = {9, 2, 9}, cfg_fs[9] = {9, 2, 9};
    static const uint8_t s[4] = {4, 3, 0, 0};
    // Applying the identity replaces pointers in this array and edits the descriptors in place.
    // Entry 5 is the manufacturer and entry 7 the serial number.
    const uint8_t* set[9] = {dev, cfg_hs, cfg_fs, nullptr, s, s, s, s, nullptr};
    // A descriptor's length is one byte and counts 2 header bytes plus 2 for each character. 130
    // characters would need 262, while 126 need 254.
    const std::string long_name(130, 'M');
    usb_dev_identity rec = *usb_class_identity(1);
    rec.manufacturer = long_name.c_str();
    rec.manufacturer_len = 130;
    ASSERT_EQ(usb_class_set_strings(1, &rec), 0);
    // Length 0 means there is no serial number: the device descriptor must then carry string index
    // 0, and the serial's entry in the set is left alone.
    usb_class_identity(1)->serial_len = 0;
    ASSERT_EQ(usb_class_apply_identity(1, set), 0);
    EXPECT_EQ(set[5][0], 254);
    EXPECT_EQ(std::strlen(usb_class_identity(1)->manufacturer), 126u);
    EXPECT_EQ(dev[10] | dev[11] << 8, 0x1000);
    EXPECT_EQ(dev[14], 1);
    EXPECT_EQ(dev[16], 0) << "no serial";
    EXPECT_EQ(set[7], s) << "the serial's pointer stays";
    EXPECT_EQ(cfg_hs[7], 0xC0);
    EXPECT_EQ(cfg_fs[8], 2);
    EXPECT_EQ(usb_class_apply_identity(5, set), -1);
    // Replacing again releases the copies, never the built-in strings.
    ASSERT_EQ(usb_class_set_strings(1, &rec), 0);
  });
  EXPECT_EQ((res.console + res.tap).find("Initialize USB"), std::string::npos)
      << "4 and 6 print nothing";
  EXPECT_NE((res.console + res.tap).find("Finalize USB SIMPLE Class"), std::string::npos);
}

// ---- the simple class ----
Bytes block(uint32_t sig, uint32_t cmd, uint32_t len, uint32_t check) {
  // Four 32-bit words, lowest byte first, in the order signature, command, length, check. The
  // signature 0x67023A45 goes out as 45 3A 02 67.
  Bytes b(16);
  for (int i = 0; i < 4; ++i) {
    b[i] = static_cast<uint8_t>(sig >> (8 * i));
    b[4 + i] = static_cast<uint8_t>(cmd >> (8 * i));
    b[8 + i] = static_cast<uint8_t>(len >> (8 * i));
    b[12 + i] = static_cast<uint8_t>(check >> (8 * i));
  }
  return b;
}
// The check word is the bitwise complement of the signature, so the two add up to 0xFFFFFFFF.
constexpr uint32_t SIG = 0x67023A45, CHK = 0x98FDC5BA;

TEST(UsbSimpleClass, LoopBackOfBulkDataAndVendorRequests) {
  const ktest::Result res = drv::run([&] {
    simple_up();
    ASSERT_EQ(control(STD_OUT, 9, 1, 0, 0).reply, Reply::Ack);
    dly_tsk(5);
    EXPECT_EQ(usb_any_if_configured(), 1);
    // Reading before anything was written answers nothing.
    ASSERT_TRUE(host_write(1, block(SIG, 0xABC, 8, CHK)));
    dly_tsk(3);
    EXPECT_TRUE(host_read(1, 16, nullptr, 5).empty());
    // The smallest transfer, one that ends in a short packet, and the largest accepted: 16384
    // bytes pass, while 16385 are refused further down.
    for (size_t n : {size_t{1}, size_t{100}, size_t{16384}}) {
      const Bytes data = pattern(n, static_cast<uint8_t>(n));
      ASSERT_TRUE(host_write(1, block(SIG, 0x123, static_cast<uint32_t>(n), CHK)));
      ASSERT_TRUE(host_write(1, data));
      // The device answers a command block with one carrying the opposite command. After 0x123 and
      // the data it returns 0xABC; when asked with 0xABC it sends the data and then 0x123.
      EXPECT_EQ(host_read(1, 16), block(SIG, 0xABC, static_cast<uint32_t>(n), CHK));
      // Signature 0 with the right check word is accepted too.
      ASSERT_TRUE(host_write(1, block(0, 0xABC, static_cast<uint32_t>(n), CHK)));
      // Asks for one byte more than is due, so that the read ends by the device's short packet.
      // 16384 is a multiple of 512 and has no short packet, so there exactly n bytes are asked
      // for.
      EXPECT_EQ(host_read(1, n + (n % 512 == 0 ? 0 : 1)).size(), n) << n;
      EXPECT_EQ(host_read(1, 16), block(SIG, 0x123, static_cast<uint32_t>(n), CHK));
    }
    ASSERT_TRUE(host_write(1, block(SIG, 0xABC, 16385, CHK)));
    // A refused length gets no answer block at all, so the read that follows must time out empty.
    dly_tsk(3);
    EXPECT_TRUE(host_read(1, 16, nullptr, 5).empty());
    // Vendor OUT of 8 bytes, then IN of 8.
    const Bytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(control(VENDOR_OUT, 1, 0, 0, 8, eight).reply, Reply::Ack);
    EXPECT_EQ(control(VENDOR_IN, 2, 0, 0, 8).data, eight);
    EXPECT_EQ(control(VENDOR_OUT, 1, 0, 0, 257, Bytes(257, 1)).reply, Reply::Stall);
    EXPECT_EQ(control(VENDOR_IN, 2, 0, 0, 300).reply, Reply::Stall);
    EXPECT_EQ(control(0xA1, 1, 0, 0, 4).reply, Reply::Stall) << "no class requests";
    // The refused requests must not have touched the eight bytes stored earlier.
    EXPECT_EQ(control(VENDOR_IN, 2, 0, 0, 8).data, eight) << "still answered";
    // A control write whose data stage ends short of wLength: the receive ends with the short
    // packet's bytes, then the status stage.
    ASSERT_EQ(B().udc.setup(setup_pkt(VENDOR_OUT, 1, 0, 0, 100)), Reply::Ack);
    // The host may be answered Nak until the device's task is ready to receive, so the packet is
    // tried again for up to 20 ticks.
    Reply r = Reply::Nak;
    for (int i = 0; i < 20 && r == Reply::Nak; ++i) {
      dly_tsk(1);
      r = B().udc.out(0, Bytes(30, 0x5A));
    }
    EXPECT_EQ(r, Reply::Ack);
    // Starts with one byte in it, so finding it empty shows that a zero-length packet really
    // arrived.
    Bytes zlp{1};
    for (int i = 0; i < 20 && (r = B().udc.in(0, zlp)) == Reply::Nak; ++i) dly_tsk(1);
    EXPECT_EQ(r, Reply::Ack);
    EXPECT_TRUE(zlp.empty()) << "the status stage";
    dly_tsk(1);
    // A bus reset mid-transfer: the loop waits for the next command.
    ASSERT_TRUE(host_write(1, block(SIG, 0x123, 1000, CHK)));
    dly_tsk(2);
    // 1000 bytes were announced and none sent, so the reset hits the class while it waits for
    // them. The 100-byte transfer below works only if that wait was given up.
    B().udc.bus_reset();
    dly_tsk(5);
    // A bus reset returns the device to its unconfigured state on the host's side, so the host has
    // to select the configuration again before using the bulk endpoints.
    ASSERT_EQ(control(STD_OUT, 9, 1, 0, 0).reply, Reply::Ack);
    dly_tsk(2);
    const Bytes data = pattern(100, 9);
    ASSERT_TRUE(host_write(1, block(SIG, 0x123, 100, CHK)));
    ASSERT_TRUE(host_write(1, data));
    EXPECT_EQ(host_read(1, 16), block(SIG, 0xABC, 100, CHK));
    // Configuration 0 ends the class; mw's stop shuts the stack down.
    ASSERT_EQ(control(STD_OUT, 9, 0, 0, 0).reply, Reply::Ack);
    dly_tsk(2);
    EXPECT_EQ(usb_any_if_configured(), 0);
    usb_dev_shutdown();
  });
  EXPECT_NE((res.console + res.tap).find("No data in buffer now"), std::string::npos);
  EXPECT_NE((res.console + res.tap).find("You request too much data"), std::string::npos);
  EXPECT_NE((res.console + res.tap).find("[Simple Ctrl] Receive 8 bytes."), std::string::npos);
  EXPECT_NE((res.console + res.tap).find("[Simple Ctrl] Receive 30 bytes."), std::string::npos);
  EXPECT_NE((res.console + res.tap).find("Initialize USB SIMPLE Class"), std::string::npos);
}

}  // namespace
