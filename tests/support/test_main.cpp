// The main of every test executable: the whole run gets a temporary home folder, so even a test that
// forgets its fixture cannot touch the real user's files, and the process-wide objects start clean for
// every test case, whatever ran before it in this process.
#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process_state.h"
#include "support/temp_home.h"

namespace {

// The status ctest reads as "skipped".
constexpr int kSkippedStatus = 77;

class ResetProcessState : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { tovalin::test::reset_process_singletons(); }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    tovalin::test::ScopedHome home;
    ::testing::UnitTest::GetInstance()->listeners().Append(new ResetProcessState);
    const int result = RUN_ALL_TESTS();
    // A run that skipped cases (no namespaces here, a missing tool) and failed none says so to ctest with
    // its skip status (SKIP_RETURN_CODE in cmake/gtest_suites.cmake), so the run's summary names it
    // instead of counting it as passed.
    const auto* run = ::testing::UnitTest::GetInstance();
    if (result == 0 && run->skipped_test_count() > 0) {
        std::fprintf(stderr, "%d of %d cases skipped: this suite was not run in full\n", run->skipped_test_count(),
                     run->test_to_run_count());
        return kSkippedStatus;
    }
    return result;
}
