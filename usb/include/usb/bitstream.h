// The bit-stream file-access class: the PC serves files to the device. The PC polls with 32-byte
// command blocks ("DMCU") on the bulk OUT endpoint; each poll is answered with a 16-byte status
// block ("PSRU") on the bulk IN endpoint telling what the device wants, followed by that
// request's data. Device-side code asks through the usbfile_ operations, which block until the PC
// has served the request. Only one request is pending at a time.
#pragma once
#include <cstdint>

// Row 3's start (descriptor set, class driver, stack).
int32_t bitstream_class_init();

// Each answers -1 when the class does not run or a transfer of the request failed.
// The file id the PC gave.
int32_t usbfile_open(const char* name, const char* mode);
// Bytes moved.
int32_t usbfile_write(const void* buf, uint32_t size, int32_t fid);
int32_t usbfile_read(void* buf, uint32_t size, int32_t fid);
int32_t usbfile_read_ex(void* buf, uint32_t size, int32_t fid);
// The file's size as the PC gave it.
int32_t usbfile_size(int32_t fid);
int32_t usbfile_close(int32_t fid);
int32_t usbfile_seek(int32_t value);
// Bytes moved by the last data phase.
uint32_t usbfile_moved();
// The six parameter words of the PC's last command 0x1000.
const uint32_t* usb_bitstream_params();
int32_t usb_bitstream_suspend();
int32_t usb_bitstream_resume();
