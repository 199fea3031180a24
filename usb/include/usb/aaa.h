// The image-tuning class: a PC tuning tool reads and changes the image pipeline while the camera
// runs. The PC sends a 32-byte command block ("DMCU") on the bulk OUT endpoint, the device
// acknowledges it, moves the command's data blocks and ends with a 16-byte response ("PSRU").
// The image pipeline lies above the USB stack: it hands the class its services at start-up; a
// command whose service is not there fails.
#pragma once
#include <cstdint>

// A memory area a command moves: its physical address and size in bytes (0: none).
struct usb_aaa_area {
  uint32_t phys;
  uint32_t size;
};

// Areas.
inline constexpr uint32_t AAA_AREA_RAW_INPUT = 0, AAA_AREA_RAW = 1, AAA_AREA_PREVIEW_Y = 2,
                          AAA_AREA_PREVIEW_UV = 3, AAA_AREA_IDSP = 4;

struct usb_aaa_services {
  // The record a getter command sends (`len` bytes, the sum of its blocks) for the mode; 0, or
  // -1 when the source fails.
  int32_t (*get)(uint32_t cmd, uint8_t mode, uint8_t* out, uint32_t len);
  // The record a setter command received (`len` bytes; none for the commands that carry only
  // the parameter word, which comes as `param`); 0, or -1 when the pipeline refuses it.
  int32_t (*set)(uint32_t cmd, uint32_t param, const uint8_t* in, uint32_t len);
  // An area; 0, or -1 when there is none.
  int32_t (*area)(uint32_t which, usb_aaa_area* out);
};

void usb_aaa_set_services(const usb_aaa_services* s);
// Row 2's start (descriptor set, class driver, stack).
int32_t aaa_class_init();
int32_t usb_aaa_suspend();
int32_t usb_aaa_resume();
