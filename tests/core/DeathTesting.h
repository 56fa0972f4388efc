#pragma once
// Support for tests that expect the fatal stop: the child of a death test runs
// in a fresh process ("threadsafe" style, safe with the threads these tests
// start) and writes no core file of its own.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

// Statements that end the process in the fatal stop: killed by SIGABRT after
// the one-line reason on stderr.
#define EXPECT_FATAL_STOP(statement, reason)                                           \
    EXPECT_EXIT(                                                                       \
        {                                                                              \
            DisableCoreFile();                                                         \
            statement;                                                                 \
        },                                                                             \
        ::testing::KilledBySignal(SIGABRT), "fatal stop: " reason)

inline void DisableCoreFile() {
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

class DeathTesting : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
