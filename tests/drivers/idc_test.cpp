// The I2C driver against the controller model, with byte traces of every protocol.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drv_test.h"
#include "idc.h"
#include "peripheral.h"

namespace {

using drv::B;
using drv::count;
using drv::run;
using sim::I2cTestDevice;

TEST(I2c, Prescaler) {
  struct Row { uint32_t apb, code, p; };
  const Row rows[] = {
      {108000000, IDC_SPEED_100K, 269}, {108000000, IDC_SPEED_10K, 2699},
      {108000000, IDC_SPEED_400K, 67},  {108000000, 0, 67},
      {81000000, IDC_SPEED_100K, 202},  {54000000, IDC_SPEED_400K, 33},
  };
  for (const Row& r : rows) EXPECT_EQ(idc_prescaler(r.apb, r.code), r.p) << r.apb << " " << r.code;
  run([] {
    peripheral_init();
    EXPECT_EQ(B().i2c.prescaler(), 269);
    idc_set_speed(0, IDC_SPEED_10K);
    EXPECT_EQ(B().i2c.prescaler(), 2699);
    idc_set_speed(0, IDC_SPEED_400K);
    EXPECT_EQ(B().i2c.prescaler(), 67);
  });
}

struct Proto {
  int protocol;
  const char* write_trace;
  const char* read_trace;
  std::vector<uint16_t> read_back;
};

TEST(I2c, EveryProtocolByteByByte) {
  // Written: index 0x1234 (its low byte for an 8-bit index), data 0x0102 and 0x0304. The device's
  // memory holds its own index's low byte at each index.
  const Proto rows[] = {
      {0, "S 6C A 02 A 04 A P", "S 6C A S 6D A 00 A 01 N P", {0x00, 0x01}},
      {1, "S 6C A 01 A 02 A 03 A 04 A P", "S 6C A S 6D A 00 A 01 A 02 A 03 N P", {0x0001, 0x0203}},
      {2, "S 6C A 34 A 02 A 04 A P", "S 6C A 34 A S 6D A 34 A 35 N P", {0x34, 0x35}},
      {3, "S 6C A 34 A 01 A 02 A 03 A 04 A P", "S 6C A 34 A S 6D A 34 A 35 A 36 A 37 N P",
       {0x3435, 0x3637}},
      {4, "S 6C A 12 A 34 A 02 A 04 A P", "S 6C A 12 A 34 A S 6D A 34 A 35 N P", {0x34, 0x35}},
      {5, "S 6C A 12 A 34 A 01 A 02 A 03 A 04 A P",
       "S 6C A 12 A 34 A S 6D A 34 A 35 A 36 A 37 N P", {0x3435, 0x3637}},
      // 10-bit address 0x2A5: the value 0x54A framed as 0xF5, 0x4A.
      {6, "S F5 A 4A A 02 A 04 A P", "S F5 A 4A A S F5 A 00 A 01 N P", {0x00, 0x01}},
      {7, "S F5 A 4A A 01 A 02 A 03 A 04 A P", "S F5 A 4A A S F5 A 00 A 01 A 02 A 03 N P",
       {0x0001, 0x0203}},
      {8, "S F5 A 4A A 34 A 02 A 04 A P", "S F5 A 4A A 34 A S F5 A 34 A 35 N P", {0x34, 0x35}},
      {9, "S F5 A 4A A 34 A 01 A 02 A 03 A 04 A P",
       "S F5 A 4A A 34 A S F5 A 34 A 35 A 36 A 37 N P", {0x3435, 0x3637}},
      {10, "S F5 A 4A A 12 A 34 A 02 A 04 A P", "S F5 A 4A A 12 A 34 A S F5 A 34 A 35 N P",
       {0x34, 0x35}},
      {11, "S F5 A 4A A 12 A 34 A 01 A 02 A 03 A 04 A P",
       "S F5 A 4A A 12 A 34 A S F5 A 34 A 35 A 36 A 37 N P", {0x3435, 0x3637}},
  };
  for (const Proto& r : rows) {
    run([&] {
      peripheral_init();
      int q = r.protocol % 6;
      I2cTestDevice dev(q >= 4 ? 2 : q >= 2 ? 1 : 0);
      bool ten = r.protocol >= 6;
      for (size_t i = 0; i < dev.mem().size(); ++i) dev.mem()[i] = static_cast<uint8_t>(i);
      B().i2c.attach(0, ten ? 0x2A5 : 0x36, &dev, ten);
      uint32_t wslave = ten ? 0x54A : 0x6C, rslave = wslave + 1;
      const uint16_t out[2] = {0x0102, 0x0304};
      EXPECT_EQ(idc_write(0, r.protocol, wslave, 0x1234, out, 2), 0);
      EXPECT_EQ(B().i2c.trace(0), r.write_trace) << "protocol " << r.protocol;
      B().i2c.clear_trace(0);
      // Reads start where the index points (protocols without an index: at 0).
      if (q < 2) dev.mem()[0] = 0, dev.mem()[1] = 1, dev.mem()[2] = 2, dev.mem()[3] = 3;
      for (int i = 0; i < 4; ++i) dev.mem()[(q >= 4 ? 0x1234 : 0x34) + i] = static_cast<uint8_t>(0x34 + i);
      uint16_t in[2] = {0xffff, 0xffff};
      if (q < 2) {
        // The write moved the device's index on; a bare read starts at 0 again.
        I2cTestDevice fresh(0);
        for (int i = 0; i < 4; ++i) fresh.mem()[i] = static_cast<uint8_t>(i);
        B().i2c.attach(0, ten ? 0x2A5 : 0x36, &fresh, ten);
        EXPECT_EQ(idc_read(0, r.protocol, rslave, 0x1234, in, 2), 0);
      } else {
        EXPECT_EQ(idc_read(0, r.protocol, rslave, 0x1234, in, 2), 0);
      }
      EXPECT_EQ(B().i2c.trace(0), r.read_trace) << "protocol " << r.protocol;
      EXPECT_EQ(std::vector<uint16_t>(in, in + 2), r.read_back) << "protocol " << r.protocol;
      EXPECT_EQ(drv::log().find("IDC bus failure"), std::string::npos);
    });
  }
}

TEST(I2c, SensorRegisterAccess) {
  run([] {
    peripheral_init();
    I2cTestDevice sensor(2);
    B().i2c.attach(0, 0x36, &sensor);
    sensor.mem()[0x300A] = 0x27;
    uint16_t v = 0;
    EXPECT_EQ(idc_sensor_read(0x300A, &v), 0);
    EXPECT_EQ(v, 0x27);
    // A 16-bit index from 0x6C, a repeated start with 0x6D, no acknowledge on the last byte.
    EXPECT_EQ(B().i2c.trace(0), "S 6C A 30 A 0A A S 6D A 27 N P");
    B().i2c.clear_trace(0);
    const uint16_t reset[1] = {0x82};
    EXPECT_EQ(idc_sensor_write(0x3008, reset, 1, 0), 0);
    EXPECT_EQ(B().i2c.trace(0), "S 6C A 30 A 08 A 82 A P");
    EXPECT_EQ(sensor.mem()[0x3008], 0x82);
    EXPECT_EQ(idc_sensor_write(0x3009, reset, 1, 1), 0);
    EXPECT_EQ(B().i2c.fifo_loads(), std::vector<unsigned>{4});
    EXPECT_EQ(sensor.mem()[0x3009], 0x82);
  });
}

TEST(I2c, FifoChunks) {
  struct Row {
    int protocol, count;
    std::vector<unsigned> loads;
  };
  const Row rows[] = {
      {5, 100, {63, 62, 62, 16}},  // words: 30 after a 3-byte header, then 31 a chunk
      {4, 200, {62, 62, 62, 17}},  // bytes: 59 after the header, then 62
      {3, 40, {62, 20}},           // words after a 2-byte header: 30, then 10
      {2, 61, {62, 1}},            // bytes after a 2-byte header: 60, then 1
      {0, 5, {6}},
  };
  for (const Row& r : rows) {
    run([&] {
      peripheral_init();
      int q = r.protocol;
      I2cTestDevice dev(q >= 4 ? 2 : q >= 2 ? 1 : 0);
      B().i2c.attach(0, 0x36, &dev);
      std::vector<uint16_t> data(static_cast<size_t>(r.count));
      for (int i = 0; i < r.count; ++i) data[static_cast<size_t>(i)] = static_cast<uint16_t>(0x1000 + i * 3);
      EXPECT_EQ(idc_write_fifo(0, r.protocol, 0x6C, 0x0100, data.data(), r.count), 0);
      EXPECT_EQ(B().i2c.fifo_loads(), r.loads) << "protocol " << r.protocol;
      uint32_t at = q >= 4 ? 0x0100 : 0;  // an 8-bit index takes the low byte
      bool words = q % 2 == 1;
      for (int i = 0; i < r.count; ++i) {
        uint16_t want = data[static_cast<size_t>(i)];
        if (words) {
          ASSERT_EQ(dev.mem()[at++], want >> 8) << i;
          ASSERT_EQ(dev.mem()[at++], want & 0xff) << i;
        } else {
          ASSERT_EQ(dev.mem()[at++], want & 0xff) << i;
        }
      }
      const std::string& t = B().i2c.trace(0);
      EXPECT_EQ(t.substr(0, 6), "S 6C A");
      EXPECT_EQ(t.substr(t.size() - 2), " P");
      EXPECT_EQ(count(t, "S "), 1u);
      // The controller is back to byte steps afterwards.
      uint16_t v;
      EXPECT_EQ(idc_read(0, 0, 0x6D, 0, &v, 1), 0);
    });
  }
}

TEST(I2c, EnhancedDisplayDataChannel) {
  run([] {
    peripheral_init();
    sim::EddcSink sink;
    sink.edid.resize(512);
    for (size_t i = 0; i < sink.edid.size(); ++i) sink.edid[i] = static_cast<uint8_t>(i * 7 + 1);
    B().i2c.attach(1, 0x30, sink.segment_device());
    B().i2c.attach(1, 0x50, sink.edid_device());
    idc_set_speed(0, IDC_SPEED_400K);
    uint8_t buf[128] = {};
    uint64_t t0 = ktest::now_ms();
    EXPECT_EQ(idc_read_ddc(1, 1, 0x80, buf, 128), 0);
    // At 100 kHz whatever the speed before: 133 bytes of 90 us.
    EXPECT_GE(ktest::now_ms() - t0, 11u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 128),
              std::vector<uint8_t>(sink.edid.begin() + 384, sink.edid.end()));
    const std::string& t = B().i2c.trace(1);
    EXPECT_EQ(t.substr(0, 28), "S 60 A 01 A S A0 A 80 A S A1");
    EXPECT_EQ(t.substr(t.size() - 4), " N P");
    EXPECT_EQ(B().i2c.prescaler(), 67) << "the speed is as it was";
    EXPECT_TRUE(B().gpio.is_hw_function(87)) << "bus 1";
    EXPECT_EQ(B().i2c.trace(0), "");
    // Without a sink: the failure line, the error, and the speed still restored.
    B().i2c.detach(1, 0x30);
    B().i2c.detach(1, 0x50);
    EXPECT_EQ(idc_read_ddc(1, 0, 0, buf, 128), -1);
    EXPECT_EQ(count(drv::log(), "IDC bus failure\r\n"), 1u);
    EXPECT_EQ(B().i2c.prescaler(), 67);
  });
}

TEST(I2c, DeviceThatDoesNotAnswer) {
  run([] {
    peripheral_init();
    I2cTestDevice dev(1);
    B().i2c.attach(0, 0x36, &dev);
    uint16_t v[2] = {};
    uint64_t t0 = ktest::now_ms();
    EXPECT_EQ(idc_read(0, 2, 0x51, 0x10, v, 2), -1);
    uint64_t took = ktest::now_ms() - t0;
    EXPECT_GE(took, 1000u);
    EXPECT_LT(took, 1100u);
    EXPECT_EQ(count(drv::log(), "IDC bus failure\r\n"), 1u);
    EXPECT_EQ(B().i2c.trace(0), "S 50 N P");
    // A device that stops acknowledging in the middle of a write.
    B().i2c.clear_trace(0);
    dev.ack_bytes(2);
    const uint16_t out[3] = {1, 2, 3};
    EXPECT_EQ(idc_write(0, 2, 0x6C, 0x10, out, 3), -1);
    EXPECT_EQ(B().i2c.trace(0), "S 6C A 10 A 01 A 02 N P");
    EXPECT_EQ(count(drv::log(), "IDC bus failure\r\n"), 2u);
    // The FIFO write ends the same way.
    dev.ack_bytes(3);
    std::vector<uint16_t> many(80, 7);
    EXPECT_EQ(idc_write_fifo(0, 2, 0x6C, 0x10, many.data(), 80), -1);
    EXPECT_EQ(count(drv::log(), "IDC bus failure\r\n"), 3u);
    // The bus works again afterwards.
    dev.ack_bytes(-1);
    B().i2c.clear_trace(0);
    EXPECT_EQ(idc_write(0, 2, 0x6C, 0x10, out, 1), 0);
    EXPECT_EQ(B().i2c.trace(0), "S 6C A 10 A 01 A P");
  });
}

TEST(I2c, BusSelection) {
  run([] {
    peripheral_init();
    I2cTestDevice a(1), b(1);
    B().i2c.attach(0, 0x36, &a);
    B().i2c.attach(1, 0x36, &b);
    const uint16_t x[1] = {0xAA}, y[1] = {0xBB};
    EXPECT_EQ(idc_write(1, 2, 0x6C, 5, y, 1), 0);
    EXPECT_TRUE(B().gpio.is_hw_function(87));
    EXPECT_EQ(idc_write(0, 2, 0x6C, 5, x, 1), 0);
    EXPECT_FALSE(B().gpio.is_hw_function(87));
    EXPECT_TRUE(B().gpio.is_output(87));
    EXPECT_EQ(a.mem()[5], 0xAA);
    EXPECT_EQ(b.mem()[5], 0xBB);
  });
}

}  // namespace
