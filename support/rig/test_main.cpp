// main of every GoogleTest program that may start bus participants: the
// process and its children get a bus of their own first.
#include "RtpsIsolation.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    tavik_test::isolate_process_bus();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
