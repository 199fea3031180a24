// The class layer between the device stack and the class drivers: up to four registered
// classes, each with its configuration value, interface and alternate setting, its start and
// terminate operations and 18 callback slots (the stack's event-handler slots). The task
// `udf_class_mng_tsk` starts and terminates classes as the host sets configurations and
// interfaces, and on detach and shutdown.
#pragma once
#include <cstdint>

#include "usb/usb_stack.h"

struct udf_class_info {
  int8_t config;     // configuration value
  int8_t alt;        // alternate setting
  uint8_t if_id[4];  // 0, interface class, subclass, protocol (not used by the layer)
  int32_t (*start)();
  int32_t (*terminate)();
  int8_t intf;     // interface number
  uint32_t flags;  // bit 0: terminated on detach and shutdown
};

inline constexpr unsigned UDF_CLASSES = 4;
inline constexpr uint32_t UDF_TERMINATE_ON_DETACH = 1;

// 0, or -1 for a null record or operation, or with four classes already registered.
int32_t USBRegisterClass(const udf_class_info* info);
int32_t udf_class_register_info(const udf_class_info* info);
// A null function empties the slot; -1 for a class index or slot out of range.
int32_t USBSetClassCallback(uint32_t cls, uint32_t slot, usb_event_handler fn);
// 1 while any registered class is started.
int32_t usb_any_if_configured();
