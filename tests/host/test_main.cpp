#include "purple_host.h"

#include <gtest/gtest.h>

#include <cstring>

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    /* Listing the tests (CTest's discovery) needs no libpurple. */
    if (!testing::GTEST_FLAG(list_tests))
        testhost::start();
    return RUN_ALL_TESTS();
}
