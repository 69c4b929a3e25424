#include "Dispatch/DispatchQueue.hpp"

#include <gtest/gtest.h>

// The test thread is the main thread: tests run the main queue on it, as a host's main loop would.
int main(int argc, char** argv) {
    DispatchQueue::bindMainThread();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
