// The main of every test executable: the whole run gets a temporary home folder, so even a test that
// forgets its fixture cannot touch the real user's files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_home.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    tovalin::test::ScopedHome home;
    return RUN_ALL_TESTS();
}
