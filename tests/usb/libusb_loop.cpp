// The simple class's loop-back as a PC test tool drives it through the host kernel's USB stack
// with libusb: blocks of 1, 100 and 16384 random bytes written with command 0x123 and read back
// with 0xABC, then a vendor OUT of 8 bytes returned by the vendor IN. Prints one line per failure
// and exits 0 only when everything came back equal.
//   libusb_loop VID
#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr uint32_t SIG = 0x67023A45;
constexpr uint32_t CHK = 0x98FDC5BA;
constexpr unsigned TIMEOUT_MS = 5000;
constexpr uint8_t EP_OUT = 0x01;
constexpr uint8_t EP_IN = 0x81;

int failures = 0;

void fail(const char* what, int n, int rc) {
  std::printf("FAIL libusb %s %d: %s\n", what, n, rc < 0 ? libusb_error_name(rc) : "data differs");
  ++failures;
}

std::vector<uint8_t> block(uint32_t sig, uint32_t cmd, uint32_t len) {
  std::vector<uint8_t> b(16);
  const uint32_t words[4] = {sig, cmd, len, CHK};
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
  return b;
}

// One bulk transfer of exactly `data.size()` bytes; false (with a line) otherwise.
bool bulk(libusb_device_handle* h, uint8_t ep, std::vector<uint8_t>& data, const char* what,
          int n) {
  int done = 0;
  const int rc = libusb_bulk_transfer(h, ep, data.data(), static_cast<int>(data.size()), &done,
                                      TIMEOUT_MS);
  if (rc != 0 || done != static_cast<int>(data.size())) {
    fail(what, n, rc != 0 ? rc : LIBUSB_ERROR_IO);
    return false;
  }
  return true;
}

void loop_back(libusb_device_handle* h, uint32_t n, std::mt19937& rng) {
  std::vector<uint8_t> data(n);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> cmd = block(SIG, 0x123, n);
  std::vector<uint8_t> answer(16);
  if (!bulk(h, EP_OUT, cmd, "write command", n) || !bulk(h, EP_OUT, data, "write", n) ||
      !bulk(h, EP_IN, answer, "write answer", n))
    return;
  if (answer != block(SIG, 0xABC, n)) fail("write answer", n, 0);
  cmd = block(0, 0xABC, n);
  std::vector<uint8_t> back(n);
  if (!bulk(h, EP_OUT, cmd, "read command", n) || !bulk(h, EP_IN, back, "read", n) ||
      !bulk(h, EP_IN, answer, "read answer", n))
    return;
  if (back != data) fail("read", n, 0);
  if (answer != block(SIG, 0x123, n)) fail("read answer", n, 0);
}

void vendor(libusb_device_handle* h) {
  uint8_t out[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  int rc = libusb_control_transfer(h, 0x40, 1, 0, 0, out, sizeof out, TIMEOUT_MS);
  if (rc != 8) fail("vendor OUT", 8, rc < 0 ? rc : LIBUSB_ERROR_IO);
  uint8_t in[8] = {};
  rc = libusb_control_transfer(h, 0xC0, 2, 0, 0, in, sizeof in, TIMEOUT_MS);
  if (rc != 8) fail("vendor IN", 8, rc < 0 ? rc : LIBUSB_ERROR_IO);
  else if (std::memcmp(in, out, sizeof in) != 0) fail("vendor IN", 8, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: libusb_loop VID\n");
    return 2;
  }
  const auto vid = static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 16));
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) {
    std::printf("FAIL libusb init\n");
    return 1;
  }
  libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, vid, 0x0001);
  if (h == nullptr) {
    std::printf("FAIL libusb open %04x:0001\n", vid);
    libusb_exit(ctx);
    return 1;
  }
  libusb_set_auto_detach_kernel_driver(h, 1);
  const int rc = libusb_claim_interface(h, 0);
  if (rc != 0) {
    fail("claim interface", 0, rc);
  } else {
    std::mt19937 rng(20261214);
    for (uint32_t n : {1u, 100u, 16384u}) loop_back(h, n, rng);
    vendor(h);
    libusb_release_interface(h, 0);
  }
  libusb_close(h);
  libusb_exit(ctx);
  if (failures == 0) std::printf("libusb loop-back: 1, 100 and 16384 bytes and vendor data equal\n");
  return failures == 0 ? 0 : 1;
}
