#include <gtest/gtest.h>
TEST(AdpcmEnc, Placeholder) {}
