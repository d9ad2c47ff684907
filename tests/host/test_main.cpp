#include "purple_host.h"

#include <gtest/gtest.h>

#include <cstring>

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    /* A broken simulated radio fails the test that set it up. */
    testhost::set_failure_reporter([](const std::string &what) { ADD_FAILURE() << what; });
    /* Listing the tests (CTest's discovery) needs no libpurple. */
    if (!testing::GTEST_FLAG(list_tests))
        testhost::start();
    return RUN_ALL_TESTS();
}
