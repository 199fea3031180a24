// The USB device controller's driver and the stack's core against the controller model, driven
// from the host's end of the cable in virtual time.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "arch/dram.h"
#include "key_input.h"
#include "mw/dspusb.h"
#include "stack_priv.h"
#include "usb/udc.h"
#include "usb/udf_os.h"
#include "usb/usb_stack.h"
#include "usb_rig.h"

namespace {

using namespace usbrig;
using drv::B;

// Reads the endpoint's IN descriptor register at the moment of the call and turns that DRAM
// address into a pointer, so call it after the transmit under test has been started.
const udc_desc* in_ring(unsigned ep) { return dram_at<udc_desc>(B().udc.reg(IN_DESC(ep))); }

TEST(Udc, InitialisationProgramsTheControllerAndTheEndpointsAtEitherSpeed) {
  // ctl is the expected DEV_CTL without bit 0, which the check after USBStackInit adds: 0x7030C
  // becomes 0x7030D. The multi case differs from the plain ones by 0x40 alone.
  struct Case {
    Speed speed;
    bool multi;
    uint32_t ctl, bulk_mps;
  };
  const Case cases[] = {{Speed::High, false, 0x7030C, 512},
                        {Speed::Full, false, 0x7030C, 64},
                        {Speed::High, true, 0x7034C, 512}};
  for (const Case& c : cases) {
    drv::run([&] {
      input::system_up();
      udc_install_links();
      usb_hmi_init();
      EXPECT_EQ(B().udc.reg(DEV_CTL), 0x400u) << "soft disconnect after the USB start-up";
      EXPECT_EQ(B().udc.reg(DEV_CFG), 4u);
      // Must come before USBStackInit: the DEV_CTL value checked right after the initialisation
      // already contains the descriptor mode.
      udc_set_multi_desc(c.multi);
      B().inputs.usb_cable(true);
      ASSERT_EQ(USBStackInit(DESCS), 0);
      EXPECT_EQ(B().udc.reg(DEV_CFG), 0x80068u);
      EXPECT_EQ(B().udc.reg(DEV_CTL), c.ctl | 1) << "connected: VBUS is present";
      EXPECT_EQ(B().udc.reg(DEV_INTR_MASK), 0xFFFFFFA0u);
      // A clear bit lets the interrupt through. Here the three lowest bits of each half are clear,
      // for endpoints 0 to 2; the isochronous mode further down expects 0xFFF0FFF0, with endpoint
      // 3 open as well.
      EXPECT_EQ(B().udc.reg(EP_INTR_MASK), 0xFFF8FFF8u);
      ASSERT_EQ(USBStackStart(), 0);
      EXPECT_FALSE(B().udc.attached());
      ASSERT_TRUE(B().udc.attach(c.speed));
      dly_tsk(5);
      // The packet size sits from bit 19 up: 512 gives 0x10000000 and 64 gives 0x02000000. Below
      // it, bits 0 to 3 are the endpoint number, bit 4 means IN and bits 5 and 6 are the USB
      // transfer type. So 0xC1 is endpoint 1, OUT, bulk, and 0xF2 is endpoint 2, IN, interrupt.
      // Endpoints 0 and 2 keep 64 bytes at either speed.
      const uint32_t m = c.bulk_mps << 19;
      EXPECT_EQ(B().udc.reg(EP_CFG(0)), (64u << 19) | 0x90);
      EXPECT_EQ(B().udc.reg(EP_CFG(1)), m | 0xC1);
      EXPECT_EQ(B().udc.reg(EP_CFG(2)), m | 0xD1);
      EXPECT_EQ(B().udc.reg(EP_CFG(3)), (64u << 19) | 0xE2);
      EXPECT_EQ(B().udc.reg(EP_CFG(4)), (64u << 19) | 0xF2);
      // Each endpoint has a block of 0x20 bytes with its packet size at offset 0x0C; the IN blocks
      // start at 0 and the OUT blocks at 0x200. Endpoint 1 OUT is therefore 0x22C and endpoint 1
      // IN 0x2C.
      EXPECT_EQ(B().udc.reg(0x200 + 0x20 + 0x0C), c.bulk_mps) << "EP1 OUT packet size";
      EXPECT_EQ(B().udc.reg(0x20 + 0x0C), c.bulk_mps) << "EP1 IN packet size";
      EXPECT_EQ(B().udc.reg(0x40 + 0x0C), 64u) << "EP2 IN packet size";
      EXPECT_EQ(udc_get_speed(), c.speed == Speed::High ? 1 : 0);
      EXPECT_EQ(udc_is_connected(), 1);
      // The middleware reaches the stack through the table the stack installed.
      ASSERT_NE(mw_usb_stack(), nullptr);
      EXPECT_STREQ(mw_usb_stack()->stack_version(), "RiZOV: Aug 11 2010 16:50:01");
      EXPECT_EQ(mw_usb_get_speed(), c.speed == Speed::High ? 1 : 0);
      EXPECT_EQ(mw_usb_is_connected(), 1);
      EXPECT_EQ(AMP_check_usb_cable(), 1);
      // The hooks reach the HMI as posted messages. The checks search the list instead of
      // comparing it whole, because other messages may stand between them.
      const std::vector<HMI_MSG> w = input::words_for(10);
      const HMI_MSG spd = c.speed == Speed::High ? 0x00092000 : 0x00092001;
      EXPECT_NE(std::find(w.begin(), w.end(), spd), w.end());
      EXPECT_NE(std::find(w.begin(), w.end(), 0x00092004u), w.end()) << "bus reset hook";
    });
  }
}

TEST(Udc, TransmitChainsCarryTheBytesInPacketsWithLastBitsAndZeroLengthPackets) {
  // Named outside the board's run because the capture is written on the board but decoded after
  // the run has ended.
  const std::string pcap = ::testing::TempDir() + "udc_tx.pcap";
  drv::run([&] {
    up();
    uint8_t* buf = dram_buf(20000);
    // The first EP1 IN transmit after an initialisation: all 32 ring descriptors carry the same
    // buffer and length; the data goes once.
    {
      const Bytes data = pattern(100, 1);
      std::memcpy(buf, data.data(), data.size());
      uint8_t status = 0;
      uint32_t actual = 0;
      // The first argument is the pipe, twice the endpoint number plus one for IN: 3 is endpoint 1
      // IN, 2 is endpoint 1 OUT, 5 is endpoint 2 IN and 7 is endpoint 3 IN. EP_CFG counts one
      // lower, with endpoint 1 OUT at index 1.
      USB_TRANSFER_REQ r = req(3, buf, 100, &status, &actual);
      ASSERT_EQ(USBSend(&r), 0);
      dly_tsk(2);
      const udc_desc* ring = in_ring(1);
      for (unsigned i = 1; i < 32; ++i) {
        EXPECT_EQ(ring[i].status, 100u | UDC_DESC_LAST) << i;
        EXPECT_EQ(ring[i].buf, dram_phys(buf)) << i;
      }
      EXPECT_EQ(host_read(1, 512), data);
      dly_tsk(2);
      EXPECT_EQ(status, USB_XFER_DONE);
      EXPECT_EQ(actual, 100u);
    }
    struct Case {
      uint32_t len;
      uint16_t options;
      unsigned packets;     // what the host reads, zero-length packets included
      unsigned last_descs;  // descriptors of the last chain
    };
    // At 512 bytes a packet, 16384 bytes fill one chain of 32 descriptors exactly. 16385 bytes
    // need a second chain with a single one-byte descriptor, hence 33 packets but 1 in the last
    // column. 512 bytes end on a full packet, so the zero-length option adds a second, empty one.
    const Case cases[] = {{0, USB_OPT_ZLP, 1, 1},   {1, 0, 1, 1},       {512, 0, 1, 1},
                          {512, USB_OPT_ZLP, 2, 1}, {16384, 0, 32, 32}, {16385, 0, 33, 1}};
    for (const Case& c : cases) {
      const Bytes data = pattern(c.len, static_cast<uint8_t>(c.len));
      if (!data.empty()) std::memcpy(buf, data.data(), data.size());
      uint8_t status = 0;
      // Starts at a value no case expects, so that the zero-length case proves the driver wrote
      // the 0.
      uint32_t actual = 99;
      USB_TRANSFER_REQ r = req(3, buf, c.len, &status, &actual, c.options);
      // Cleared for every case, which is why the capture written after the loop holds the last
      // case alone.
      B().udc.clear_log();
      ASSERT_EQ(USBSend(&r), 0);
      Bytes got;
      unsigned packets = 0;
      // Counts packets rather than bytes, since a zero-length packet adds no data. The guard is
      // well above the 33 packets of the longest case, so a stalled transmit ends in a failed
      // check and not in an endless loop.
      for (unsigned guard = 0; guard < 80 && packets < c.packets; ++guard) {
        unsigned n = 0;
        const Bytes part = host_read(1, 0, &n, 5);
        got.insert(got.end(), part.begin(), part.end());
        packets += n;
      }
      dly_tsk(2);
      // The loop above stops at the expected count, so a surplus packet, such as an unasked
      // zero-length one, would show up here.
      EXPECT_EQ(B().udc.in_queued(1), 0u) << "nothing more for the host";
      EXPECT_EQ(got, data) << c.len;
      EXPECT_EQ(packets, c.packets) << c.len;
      EXPECT_EQ(status, USB_XFER_DONE) << c.len;
      EXPECT_EQ(actual, c.len) << c.len;
      // Finds the first descriptor with the last bit; its index plus one is the length of the
      // chain. For 16385 bytes the second chain has overwritten the start of the ring, so the
      // search stops at index 0.
      if (c.len) {
        const udc_desc* ring = in_ring(1);
        unsigned last = 0;
        while (last < 32 && !(ring[last].status & UDC_DESC_LAST)) ++last;
        EXPECT_EQ(last + 1, c.last_descs) << c.len;
      }
    }
    // The last case's capture.
    ASSERT_TRUE(B().udc.write_pcap(pcap));
  });
  // The 16385-byte transmit as tshark shows it: 32 full packets on endpoint 0x81, then one byte.
  const std::vector<std::string> frames = tshark_frames(pcap);
  // An assertion and not an expectation, because the lines below index up to frame 32.
  ASSERT_EQ(frames.size(), 33u);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(frames[i], "0x81\t512") << i;
  EXPECT_EQ(frames[32], "0x81\t1");
}

TEST(Udc, ZeroLengthPacketsAsTsharkShowsThem) {
  const std::string pcap = ::testing::TempDir() + "udc_zlp.pcap";
  drv::run([&] {
    up();
    uint8_t* buf = dram_buf(1024);
    std::memset(buf, 0x5A, 1024);
    B().udc.clear_log();
    for (uint32_t len : {0u, 512u}) {
      uint8_t status = 0;
      USB_TRANSFER_REQ r = req(3, buf, len, &status, nullptr, USB_OPT_ZLP);
      // The send is reported done before the loop below has read anything, so completion does not
      // wait for those reads. Three reads are one more than either length needs: one packet for 0
      // bytes, two for 512.
      ASSERT_EQ(USBSendWait(&r), 0);
      EXPECT_EQ(status, USB_XFER_DONE);
      for (int i = 0; i < 3; ++i) host_read(1, 0, nullptr, 3);
    }
    ASSERT_TRUE(B().udc.write_pcap(pcap));
  });
  const std::vector<std::string> frames = tshark_frames(pcap);
  EXPECT_EQ(frames, (std::vector<std::string>{"0x81\t0", "0x81\t512", "0x81\t0"}));
}

TEST(Udc, MisalignedTransmitBufferIsReportedAndStillSent) {
  const auto r = drv::run([] {
    up();
    uint8_t* base = dram_buf(4096);
    // The search stops at an address ending in 0x3FC, which is a multiple of 4 but not of 8. The
    // 64 bytes sent from there also cross a 1 KiB boundary after their first 4 bytes. At most 1023
    // bytes are skipped, so the 300 bytes of pattern still fit in the 4096.
    uint8_t* buf = base;
    while ((dram_phys(buf) & 0x3FF) != 0x3FC) ++buf;
    const Bytes data = pattern(300, 9);
    std::memcpy(buf, data.data(), data.size());
    uint8_t status = 0;
    uint32_t actual = 0;
    USB_TRANSFER_REQ q = req(5, buf, 64, &status, &actual);
    const size_t mark = drv::log_mark();
    ASSERT_EQ(USBSend(&q), 0);
    EXPECT_EQ(host_read(2, 64), Bytes(data.begin(), data.begin() + 64));
    dly_tsk(2);
    EXPECT_EQ(status, USB_XFER_DONE);
    const std::string log = drv::log_since(mark);
    char line[96];
    std::snprintf(line, sizeof line, "[usb] data buffer 0x%08x should aligned to 8, ep_id=5",
                  dram_phys(buf));
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_NE(log.find("[usb] ****ASSERT FAILED on data pointer****"), std::string::npos);
  });
  (void)r;
}

// One transfer case: its scenario on a board that is up, with the host attached at high speed.
struct TransferCase {
  const char* name;
  void (*body)();
};

void zero_length_send_with_zlp_option() {
  uint8_t status = 0;
  // Not zero beforehand, so the check for 0 shows that the driver stored a length. A null buffer
  // is accepted because there is nothing to send.
  uint32_t actual = 7;
  USB_TRANSFER_REQ r = req(3, nullptr, 0, &status, &actual, USB_OPT_ZLP);
  ASSERT_EQ(USBSendWait(&r), 0);
  EXPECT_EQ(status, USB_XFER_DONE);
  EXPECT_EQ(actual, 0u);
  unsigned packets = 0;
  EXPECT_EQ(host_read(1, 0, &packets), Bytes{});
  EXPECT_EQ(packets, 1u) << "one zero-length packet";
}

void second_send_on_a_busy_pipe_and_a_short_receive() {
  uint8_t* buf = dram_buf(4096);
  // The filler shows where the receive stopped: byte 100 must still be 0xEE after a 100-byte
  // packet.
  std::memset(buf, 0xEE, 4096);
  uint8_t status = 0, status2 = 0;
  uint32_t actual = 0, actual2 = 0;
  USB_TRANSFER_REQ r = req(2, buf, 4096, &status, &actual);
  ASSERT_EQ(USBRecv(&r), 0);
  // Same pipe as the receive still pending, so it is refused at the call; its status and length
  // must stay untouched when the first one completes.
  USB_TRANSFER_REQ r2 = req(2, buf, 64, &status2, &actual2);
  EXPECT_EQ(USBRecv(&r2), USB_ERR_BUSY);
  // A transmit the host does not take keeps its pipe busy too.
  B().udc.set_tx_stuck(1, true);
  uint8_t* out = dram_buf(64);
  uint8_t ts = 0, ts2 = 0;
  USB_TRANSFER_REQ t1 = req(3, out, 64, &ts, nullptr);
  USB_TRANSFER_REQ t2 = req(3, out, 64, &ts2, nullptr);
  ASSERT_EQ(USBSend(&t1), 0);
  EXPECT_EQ(USBSend(&t2), USB_ERR_BUSY);
  dly_tsk(2);
  EXPECT_EQ(ts, 0) << "the first transmit goes on";
  EXPECT_EQ(ts2, 0);
  dly_tsk(2);
  // 100 bytes are less than a 512-byte packet, and such a short packet ends the 4096-byte receive
  // early.
  const Bytes data = pattern(100, 3);
  ASSERT_TRUE(host_write(1, data));
  dly_tsk(2);
  EXPECT_EQ(status, USB_XFER_SHORT);
  EXPECT_EQ(actual, 100u);
  EXPECT_EQ(Bytes(buf, buf + 100), data);
  EXPECT_EQ(buf[100], 0xEE);
  EXPECT_EQ(status2, 0) << "the refused transfer is never completed";
}

void receive_across_several_chains() {
  uint8_t* buf = dram_buf(40000);
  const Bytes data = pattern(40000, 5);
  uint8_t status = 0;
  uint32_t actual = 0;
  // The first receive after an initialisation takes one packet into the single buffer.
  USB_TRANSFER_REQ cmd = req(2, buf, 512, &status, &actual);
  ASSERT_EQ(USBRecv(&cmd), 0);
  ASSERT_TRUE(host_write(1, pattern(31, 1)));
  dly_tsk(2);
  EXPECT_EQ(status, USB_XFER_SHORT);
  EXPECT_EQ(actual, 31u);
  // Cleared because the variable is reused; otherwise the result of the 31-byte receive could be
  // taken for the result of the long one.
  status = 0;
  USB_TRANSFER_REQ r = req(2, buf, 40000, &status, &actual);
  ASSERT_EQ(USBRecv(&r), 0);
  dly_tsk(2);
  // 40000 bytes are 78 full packets and one of 64 bytes. That last packet is short on the bus but
  // fills the request exactly, so the status is DONE and not SHORT.
  ASSERT_TRUE(host_write(1, data));
  dly_tsk(2);
  EXPECT_EQ(status, USB_XFER_DONE);
  EXPECT_EQ(actual, 40000u);
  EXPECT_EQ(Bytes(buf, buf + 40000), data);
}

void timeouts_in_the_same_millisecond() {
  uint8_t* a = dram_buf(4096);
  uint8_t* b = dram_buf(64);
  std::memset(a, 0xEE, 4096);
  std::memset(b, 0xEE, 64);
  uint8_t sa = 0, sb = 0;
  uint32_t la = 9, lb = 9;
  // Two different pipes, endpoint 1 OUT and endpoint 2 OUT, so that neither request is refused as
  // busy and both 200 ms limits expire together.
  USB_TRANSFER_REQ ra = req(2, a, 4096, &sa, &la, USB_OPT_TIMEOUT, 200);
  USB_TRANSFER_REQ rb = req(4, b, 64, &sb, &lb, USB_OPT_TIMEOUT, 200);
  const uint64_t t0 = ktest::now_ms();
  ASSERT_EQ(USBRecv(&ra), 0);
  ASSERT_EQ(USBRecv(&rb), 0);
  ASSERT_EQ(ktest::now_ms(), t0) << "both queued in the same millisecond";
  while ((!sa || !sb) && ktest::now_ms() - t0 < 400) dly_tsk(1);
  EXPECT_EQ(sa, USB_XFER_TIMEOUT);
  EXPECT_EQ(sb, USB_XFER_TIMEOUT);
  EXPECT_NEAR(static_cast<double>(ktest::now_ms() - t0), 200.0, 2.0);
  EXPECT_EQ(la, 0u);
  // The host comes late: nothing reaches the buffers of the ended transfers.
  const Bytes late = pattern(64, 8);
  EXPECT_NE(B().udc.out(1, late), Reply::Ack);
  EXPECT_NE(B().udc.out(2, late), Reply::Ack);
  dly_tsk(2);
  EXPECT_EQ(Bytes(a, a + 64), Bytes(64, 0xEE));
  EXPECT_EQ(Bytes(b, b + 64), Bytes(64, 0xEE));
}

void bus_reset_ends_transfers() {
  uint8_t* buf = dram_buf(512);
  uint8_t s1 = 0, s2 = 0;
  USB_TRANSFER_REQ r1 = req(2, buf, 512, &s1, nullptr);
  USB_TRANSFER_REQ r2 = req(5, buf, 64, &s2, nullptr);
  // Holds the endpoint 2 transmit in flight. Without this it would complete before the reset and
  // never show the reset status.
  B().udc.set_tx_stuck(2, true);
  ASSERT_EQ(USBRecv(&r1), 0);
  ASSERT_EQ(USBSend(&r2), 0);
  dly_tsk(2);
  // Throws away the messages left from the first attach, so that the counts of exactly one below
  // belong to this reset.
  input::words_for(5);
  B().udc.bus_reset();
  dly_tsk(5);
  EXPECT_EQ(s1, USB_XFER_RESET);
  EXPECT_EQ(s2, USB_XFER_RESET);
  // The speed enumeration the controller reported right behind the reset is handled after it.
  const std::vector<HMI_MSG> w = input::words_for(10);
  EXPECT_EQ(std::count(w.begin(), w.end(), 0x00092004u), 1) << "bus reset hook";
  EXPECT_EQ(std::count(w.begin(), w.end(), 0x00092000u), 1) << "high-speed hook";
  uint16_t flags = 0;
  EXPECT_EQ(USBGetDeviceStatus(&flags), 0);
  EXPECT_EQ(flags & USB_FLAG_RESET_SEEN, 0) << "a status refresh clears the reset mark";
  // The controller was initialised again: the next EP1 IN transmit is the single-buffer one.
  B().udc.set_tx_stuck(2, false);
  uint8_t s3 = 0;
  USB_TRANSFER_REQ r3 = req(3, buf, 200, &s3, nullptr);
  ASSERT_EQ(USBSend(&r3), 0);
  dly_tsk(2);
  const udc_desc* ring = in_ring(1);
  // The low 16 bits of a descriptor's status are its byte count; the mask leaves the state bits
  // above them out of the comparison.
  for (unsigned i = 0; i < 32; ++i) EXPECT_EQ(ring[i].status & 0xFFFF, 200u) << i;
}

void cable_pull_ends_transfers() {
  uint8_t* buf = dram_buf(512);
  uint8_t s = 0;
  USB_TRANSFER_REQ r = req(2, buf, 512, &s, nullptr);
  ASSERT_EQ(USBRecv(&r), 0);
  dly_tsk(2);
  B().inputs.usb_cable(false);
  B().udc.detach();
  dly_tsk(5);
  EXPECT_EQ(s, USB_XFER_DETACHED);
  // Once the device is detached a new request is refused at the call instead of being queued for a
  // host that may come back.
  USB_TRANSFER_REQ again = req(2, buf, 512, &s, nullptr);
  EXPECT_EQ(USBRecv(&again), USB_ERR_DETACHED);
}

void abort_pipes() {
  // Pipes run from 0 to 7, so 8 is the first number out of range.
  EXPECT_EQ(USBAbortPipe(8), USB_ERR_PIPE);
  EXPECT_EQ(USBAbortPipe(3), 0) << "an idle pipe";
  uint8_t* buf = dram_buf(512);
  std::memset(buf, 0xEE, 512);
  uint8_t s = 0;
  uint32_t n = 5;
  USB_TRANSFER_REQ r = req(2, buf, 512, &s, &n);
  ASSERT_EQ(USBRecv(&r), 0);
  dly_tsk(2);
  // The abort completes the transfer before it returns: status and length are checked with no
  // delay in between. Afterwards the endpoint must not take the host's packet, or it would land in
  // a buffer the caller already has back.
  EXPECT_EQ(USBAbortPipe(2), 0);
  EXPECT_EQ(s, USB_XFER_ABORTED);
  EXPECT_EQ(n, 0u);
  EXPECT_NE(B().udc.out(1, pattern(512, 1)), Reply::Ack);
  EXPECT_EQ(buf[0], 0xEE);
}

TEST(Udc, TransferCases) {
  const TransferCase cases[] = {
      {"zero-length send with the zero-length option", zero_length_send_with_zlp_option},
      {"busy pipe, short receive", second_send_on_a_busy_pipe_and_a_short_receive},
      {"receive across chains", receive_across_several_chains},
      {"time-outs", timeouts_in_the_same_millisecond},
      {"bus reset", bus_reset_ends_transfers},
      {"cable pull", cable_pull_ends_transfers},
      {"abort", abort_pipes},
  };
  // Each case brings the board up itself, and the trace puts its name into any failure raised
  // inside the run.
  for (const TransferCase& c : cases) {
    SCOPED_TRACE(c.name);
    drv::run([&] {
      up();
      c.body();
    });
  }
}

size_t count_of(const std::vector<HMI_MSG>& w, HMI_MSG m) {
  return static_cast<size_t>(std::count(w.begin(), w.end(), m));
}

TEST(Udc, SuspendThenBusActivityCallsEachHookOnceAndMasksStartOfFrameAgain) {
  drv::run([] {
    up();
    // Empties the messages of the bring-up before the counting starts.
    input::words_for(5);
    B().udc.suspend();
    dly_tsk(3);
    // A set bit in this register masks the interrupt, so a zero here means that start of frame is
    // let through.
    EXPECT_EQ(B().udc.reg(DEV_INTR_MASK) & 0x20, 0u) << "start of frame unmasked while suspended";
    // A transfer while suspended asks for a remote wake-up first and fails with its answer: no
    // configuration is set here.
    uint16_t flags = 0;
    EXPECT_EQ(USBGetDeviceStatus(&flags), 0);
    EXPECT_EQ(flags & USB_FLAG_SUSPENDED, USB_FLAG_SUSPENDED);
    uint8_t* buf = dram_buf(64);
    USB_TRANSFER_REQ r = req(3, buf, 64, nullptr, nullptr);
    EXPECT_EQ(USBSend(&r), USB_ERR_RANGE);
    EXPECT_EQ(USBRemoteWakeup(), USB_ERR_RANGE);
    B().udc.resume();
    dly_tsk(3);
    EXPECT_EQ(B().udc.reg(DEV_INTR_MASK) & 0x20, 0x20u) << "masked again after the resume";
    // Both messages are collected after the resume, so their number is checked but not which of
    // them came first.
    const std::vector<HMI_MSG> w = input::words_for(20);
    EXPECT_EQ(count_of(w, 0x00030003), 1u);
    EXPECT_EQ(count_of(w, 0x00030004), 1u);
    EXPECT_EQ(USBGetDeviceStatus(&flags), 0);
    EXPECT_EQ(flags & USB_FLAG_SUSPENDED, 0) << "a status refresh reads the resume";
  });
}

TEST(Udc, CableInAndOutGiveTheCablePollsMessages) {
  drv::run([] {
    up(Speed::High, false);
    // The cable is polled, hence the long window. Exactly one message is expected in it, so the
    // poll has to report the change and not repeat the level each time.
    std::vector<HMI_MSG> w = input::words_for(400);
    EXPECT_EQ(count_of(w, 0x00030001), 1u);
    B().inputs.usb_cable(false);
    w = input::words_for(400);
    EXPECT_EQ(count_of(w, 0x00030000), 1u);
    EXPECT_EQ(udc_vbus_detect(), 0);
    EXPECT_FALSE(B().udc.attach(Speed::High)) << "no VBUS, no host";
  });
}

// File-scope variables carry the results out, because the event handler and the task entry are
// plain functions and cannot capture the test's locals.
int32_t stop_result = 0;
void stop_from_callback(uintptr_t) { stop_result = USBStackStop(); }

int posted = 0;
// Counts itself when its status request has been answered and the device is attached. The request
// is served by the driver task, so nothing is counted while that task is suspended.
void poster(VP_INT) {
  uint16_t flags = 0;
  if (USBGetDeviceStatus(&flags) == 0 && (flags & USB_FLAG_ATTACHED)) ++posted;
  ext_tsk();
}

TEST(Udc, BadInputs) {
  const auto r = drv::run([] {
    up();
    // An endpoint index out of range touches no register.
    uint64_t w0 = B().udc.writes();
    EXPECT_EQ(udc_ep_ctrl(8, UDC_EP_FLUSH), 0xFFu);
    EXPECT_EQ(udc_ep_ctrl(8, UDC_EP_STALL), 0xFFu);
    EXPECT_EQ(B().udc.writes(), w0);
    // A flush on an OUT endpoint while the receive FIFO holds data reports it and changes
    // nothing.
    B().udc.fill_rx_fifo(4);
    size_t mark = drv::log_mark();
    // Read again because the steps since the first reading may have moved the write counter.
    w0 = B().udc.writes();
    EXPECT_EQ(udc_ep_ctrl(2, UDC_EP_FLUSH), 0u);
    EXPECT_EQ(B().udc.writes(), w0);
    EXPECT_EQ(drv::count(drv::log_since(mark), "[USB] _flush_fifo: RX not empty"), 1u);
    B().udc.fill_rx_fifo(0);
    // A flush with wait on a transmit that never completes ends, and says so.
    B().udc.set_tx_stuck(1, true);
    uint8_t* buf = dram_buf(512);
    uint8_t s = 0;
    USB_TRANSFER_REQ q = req(3, buf, 512, &s, nullptr);
    ASSERT_EQ(USBSend(&q), 0);
    dly_tsk(2);
    mark = drv::log_mark();
    const uint64_t t0 = ktest::now_ms();
    _flush_fifo(3, 0x80, 1);
    EXPECT_EQ(drv::count(drv::log_since(mark), "[USB] _flush_fifo: tx dma not done"), 1u);
    EXPECT_LT(ktest::now_ms() - t0, 1000u);
    // Ends the transmit while the endpoint is still held, so that it cannot complete into s after
    // the endpoint is released.
    EXPECT_EQ(USBAbortPipe(3), 0);
    B().udc.set_tx_stuck(1, false);
    // 33 tasks post requests at once; every one is served.
    posted = 0;
    std::vector<ID> ids;
    for (int i = 0; i < 33; ++i) {
      const T_CTSK t = ktest::task(poster, 40);
      ids.push_back(acre_tsk(&t));
      ASSERT_GT(ids.back(), 0);
    }
    // The driver task is held while they post, so that the queue fills and the last one waits
    // for a free entry.
    ASSERT_EQ(sus_tsk(usb_drv_task_id()), E_OK);
    for (ID id : ids) act_tsk(id);
    dly_tsk(3);
    // No request may be answered while the driver is held, which shows that all 33 really are
    // waiting when it resumes.
    EXPECT_EQ(posted, 0);
    ASSERT_EQ(rsm_tsk(usb_drv_task_id()), E_OK);
    for (int guard = 0; guard < 200 && posted < 33; ++guard) dly_tsk(1);
    EXPECT_EQ(posted, 33);
    // The interrupt ring overflows: the oldest codes give way and the stack goes on.
    loc_cpu();
    // More codes than the ring holds. The CPU stays locked from the first post until the flags are
    // read, so the driver task can neither drain the ring nor clear the overflow mark in between.
    for (int i = 0; i < 1030; ++i) usb_post_irq_event(14);
    const uint16_t f = usb_flags();
    unl_cpu();
    EXPECT_TRUE(f & USB_FLAG_QUEUE_OVERFLOW);
    dly_tsk(5);
    // A zero-length send on endpoint 0 that completes shows that the stack survived the overflow.
    uint8_t zs = 0;
    USB_TRANSFER_REQ z = req(1, nullptr, 0, &zs, nullptr, USB_OPT_ZLP);
    EXPECT_EQ(USBSendWait(&z), 0);
    EXPECT_EQ(zs, USB_XFER_DONE);
    // Stopping the stack from one of its callbacks is refused.
    stop_result = 0;
    // Event 2 is the one the suspend below raises, so the handler runs from inside the stack and
    // its own stop request must come back as -1.
    ASSERT_EQ(USBSetEventHandler(2, stop_from_callback), 0);
    EXPECT_EQ(USBSetEventHandler(18, stop_from_callback), USB_ERR_RANGE);
    EXPECT_EQ(USBSetEventHandler(3, nullptr), USB_ERR_PARAM);
    B().udc.suspend();
    dly_tsk(3);
    EXPECT_EQ(stop_result, -1);
    EXPECT_EQ(USBStackStop(), 0) << "from another task it stops";
  });
  (void)r;
}

TEST(Udc, IsochronousModeProgramsItsEndpointsAndSynchronisesOnFrames) {
  const auto r = drv::run([] {
    input::system_up();
    udc_install_links();
    usb_hmi_init();
    // Chosen before USBStackInit, which already programs the interrupt masks and the endpoint 3
    // packet size for this mode.
    udc_set_xfer_mode(2);
    B().inputs.usb_cable(true);
    ASSERT_EQ(USBStackInit(DESCS), 0);
    // Unlike the 0xFFFFFFA0 of the default mode, bit 0x20 is clear: start of frame is open from
    // the beginning, until the frame tracker has synchronised and masks it.
    EXPECT_EQ(B().udc.reg(DEV_INTR_MASK), 0xFFFFFF94u);
    EXPECT_EQ(B().udc.reg(EP_INTR_MASK) & 0xFFFFFFFF, 0xFFF0FFF0u);
    EXPECT_EQ(B().udc.reg(0x60 + 0x0C), 512u) << "EP3 IN packet size";
    ASSERT_EQ(USBStackStart(), 0);
    ASSERT_TRUE(B().udc.attach(Speed::High));
    dly_tsk(20);
    EXPECT_EQ(B().udc.reg(EP_CFG(6)) & 0x7F, 0x33u) << "EP3 IN: isochronous, IN, endpoint 3";
    EXPECT_EQ(B().udc.reg(EP_CFG(6)) >> 19, 512u);
    // Consecutive microframes synchronise the tracker: the start of frame is masked again.
    EXPECT_EQ(B().udc.reg(DEV_INTR_MASK) & 0x20, 0x20u);
  });
  EXPECT_NE(r.tap.find("sync, carry = "), std::string::npos);
}

// Isochronous IN keeps the bus's frames: with a host asking every frame, each descriptor's packet
// leaves in its own frame and the transfer ends after the last; with no host asking, the packets
// are lost in their frames and the transfer still ends.
TEST(Udc, IsochronousInLeavesAPacketAFrameOrIsLostInIt) {
  drv::run([] {
    input::system_up();
    udc_install_links();
    usb_hmi_init();
    udc_set_xfer_mode(2);
    B().inputs.usb_cable(true);
    ASSERT_EQ(USBStackInit(DESCS), 0);
    ASSERT_EQ(USBStackStart(), 0);
    ASSERT_TRUE(B().udc.attach(Speed::High));
    dly_tsk(20);
    uint8_t* buf = dram_buf(1536);
    std::memcpy(buf, pattern(1536, 9).data(), 1536);
    uint8_t st = 0;
    // 1536 bytes are three packets of 512, so the transfer should take three frames.
    USB_TRANSFER_REQ t = req(7, buf, 1536, &st, nullptr);
    ASSERT_EQ(USBSend(&t), 0);
    // The host: an IN token every microframe.
    struct Host {
      sim::Event ev;
      Bytes all;
      std::vector<uint64_t> frames;
    } host;
    // The callback is a plain function pointer, so the owner field is its way back to the
    // collected data.
    host.ev.owner = &host;
    host.ev.fire = [](sim::Event* e) {
      Host& h = *static_cast<Host*>(e->owner);
      Bytes got;
      if (B().udc.in(3, got) == sim::Udc::Reply::Ack) {
        // A high-speed frame has eight microframes, so the host asks eight times per frame; the
        // frame number recorded here proves that no two packets left in the same one.
        h.frames.push_back(sim::sched().now() / sim::Udc::FRAME_NS);
        h.all.insert(h.all.end(), got.begin(), got.end());
      }
      if (h.all.size() < 1536) sim::sched().schedule_in(e, sim::Udc::MICROFRAME_NS);
    };
    sim::sched().schedule_in(&host.ev, sim::Udc::MICROFRAME_NS);
    for (int i = 0; i < 12 && host.all.size() < 1536; ++i) dly_tsk(1);
    // The event lives on this stack and may still be scheduled if the data never arrived in full,
    // so it is taken out of the scheduler before the scope ends.
    sim::sched().cancel(&host.ev);
    const Bytes& all = host.all;
    const std::vector<uint64_t>& frames = host.frames;
    EXPECT_EQ(all, pattern(1536, 9));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_LT(frames[0], frames[1]);
    EXPECT_LT(frames[1], frames[2]);
    dly_tsk(2);
    EXPECT_EQ(st, USB_XFER_DONE);
    EXPECT_EQ(B().udc.iso_lost(), 0u);
    st = 0;
    // The same request once more, now with no IN tokens at all: the three packets must each be
    // counted as lost and none may stay queued.
    ASSERT_EQ(USBSend(&t), 0);
    EXPECT_NE(st, USB_XFER_DONE) << "the packets wait for their frames";
    dly_tsk(30);
    EXPECT_EQ(st, USB_XFER_DONE);
    EXPECT_EQ(B().udc.iso_lost(), 3u);
    EXPECT_EQ(B().udc.in_queued(3), 0u);
  });
}

TEST(Udc, KernelWrappersAnswerZeroOrMinusOneAndClearOnlyTheBitsGot) {
  drv::run([] {
    const T_CFLG cflg{TA_TFIFO | TA_WMUL, 0};
    const int32_t id = udf_os_acre_flg(&cflg);
    ASSERT_GT(id, 0);
    EXPECT_EQ(udf_os_set_flg(id, 0x5), 0);
    FLGPTN got = 0;
    // Waits for either of bits 0 and 1 while the flag holds 0x5. Bit 0 matches, the whole 0x5 is
    // returned, and clearing the matched bit leaves 0x4.
    const udf_os_flg_wait w{&got, static_cast<int16_t>(id), 0x3, 0x100 | TWF_ORW, 10};
    EXPECT_EQ(udf_os_wai_flg(&w), 0);
    EXPECT_EQ(got, 0x5u);
    T_RFLG ref{};
    EXPECT_EQ(udf_os_ref_flg(id, &ref), 0);
    EXPECT_EQ(ref.flgptn, 0x4u) << "only bit 0, waited for and set, is cleared";
    // Bit 3 is never set, so the poll fails at once and the timed wait fails when its limit
    // expires.
    const udf_os_flg_wait none{&got, static_cast<int16_t>(id), 0x8, TWF_ORW, 5};
    EXPECT_EQ(udf_os_pol_flg(&none), -1);
    EXPECT_EQ(udf_os_twai_flg(&none), -1);
    EXPECT_EQ(udf_os_del_flg(id), 0);
    EXPECT_EQ(udf_os_del_flg(id), -1);
    EXPECT_GT(udf_os_get_tid(), 0);
    EXPECT_EQ(udf_os_fail(), -1);
    EXPECT_EQ(udf_os_ok(), 0);
  });
}

TEST(Udc, ShutdownEndsTransfersDisconnectsAndTheStackStartsAgain) {
  drv::run([] {
    up();
    uint8_t* buf = dram_buf(512);
    uint8_t s = 0;
    USB_TRANSFER_REQ r = req(2, buf, 512, &s, nullptr);
    ASSERT_EQ(USBRecv(&r), 0);
    dly_tsk(2);
    usb_dev_shutdown();
    EXPECT_EQ(s, USB_XFER_ABORTED);
    EXPECT_FALSE(B().udc.attached()) << "soft disconnect: the host lost the device";
    EXPECT_EQ(B().udc.reg(DEV_CTL) & 0x400, 0x400u);
    EXPECT_EQ(usb_drv_task_id(), 0);
    EXPECT_EQ(USBStackStop(), -1) << "nothing left to stop";
    // A new class starts the stack again from its initialisation.
    ASSERT_EQ(USBStackInit(DESCS), 0);
    ASSERT_EQ(USBStackStart(), 0);
    // Full speed this time, so the new start has to program the packet size afresh: 200 bytes
    // leave as three packets of 64 and one of 8.
    ASSERT_TRUE(B().udc.attach(Speed::Full));
    dly_tsk(5);
    EXPECT_EQ(udc_get_speed(), 0);
    uint8_t* out = dram_buf(200);
    std::memcpy(out, pattern(200, 4).data(), 200);
    uint8_t ts = 0;
    USB_TRANSFER_REQ t = req(3, out, 200, &ts, nullptr);
    ASSERT_EQ(USBSend(&t), 0);
    unsigned packets = 0;
    Bytes got;
    for (int i = 0; i < 10 && got.size() < 200; ++i) {
      unsigned n = 0;
      // Asks for just the bytes still missing, so the loop ends when the data is complete and the
      // packet count covers this transmit alone.
      const Bytes part = host_read(1, 200 - got.size(), &n, 5);
      got.insert(got.end(), part.begin(), part.end());
      packets += n;
    }
    EXPECT_EQ(got, pattern(200, 4));
    EXPECT_EQ(packets, 4u) << "64-byte packets at full speed";
  });
}

}  // namespace
