// The main of every test executable: the whole run gets a temporary home folder, so even a test that
// forgets its fixture cannot touch the real user's files, and the process-wide objects start clean for
// every test case, whatever ran before it in this process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process_state.h"
#include "support/temp_home.h"

namespace {

class ResetProcessState : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { tovalin::test::reset_process_singletons(); }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    tovalin::test::ScopedHome home;
    ::testing::UnitTest::GetInstance()->listeners().Append(new ResetProcessState);
    return RUN_ALL_TESTS();
}
