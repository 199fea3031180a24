// What nearly every test unit parses before its own code: gtest and the standard headers the
// tests and their rigs include most. Precompiled once per build tree and put in front of every
// test program's units (cardv_test() in tests/CMakeLists.txt), so that no source includes it.
// Only headers outside the tree belong here: the tree's own headers change too often, and
// every change of this list compiles every test unit again.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
