#include <gtest/gtest.h>

#include "output.h"

TEST(OutputTest, StringOutputKeepsBytes) {
  StringOutput out;
  out.Print("a");
  out.Print("b\n");
  EXPECT_EQ(out.text, "ab\n");
}
