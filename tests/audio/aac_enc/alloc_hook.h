// Test allocation hook: while armed, every call of the global operator new counts and fails, so
// a code path under test that allocates is caught.
#pragma once

namespace aactest {

void alloc_hook_arm();
// Disarms; returns the number of allocations attempted while armed.
int alloc_hook_disarm();

}  // namespace aactest
