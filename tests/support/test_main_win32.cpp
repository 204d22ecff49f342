// The Windows test programs' main: binary standard streams as in zib.exe, so the test list that
// CTest reads and every line the tests print end in a bare line feed.
#include <gtest/gtest.h>

#include "platform/startup.hpp"

int main(int argc, char** argv) {
    platform::startup::prepare_standard_streams();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
