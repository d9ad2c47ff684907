#include "purple_host.h"

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    testhost::start();
    return RUN_ALL_TESTS();
}
