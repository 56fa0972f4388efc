/*
 * Tests that the section is a recursive lock with an owner, that errors come back both as the
 * result and in errno, and that it shuts out other threads. Each test initializes its own local
 * section and deletes it only after all entries are left and the threads using it are joined.
 */
#include "core/sync/CriticalSection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

// Whether another thread could take the section right now.
int TryFromOtherThread(CRITICAL_SECTION* section) {
    int rc = -1;
    // The try needs a thread of its own, since the owner of a recursive mutex would succeed.
    // Joining at once keeps the captured locals alive.
    std::thread([&] {
        rc = pthread_mutex_trylock(section);
        if (rc == 0)
            pthread_mutex_unlock(section);
    }).join();
    return rc;
}

TEST(CriticalSection, OwnerEntersAgainAndMustLeaveAsOften) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EXPECT_EQ(EnterCriticalSection(&section), 0);
    EXPECT_EQ(EnterCriticalSection(&section), 0);
    EXPECT_EQ(EnterCriticalSection(&section), 0);
    EXPECT_EQ(TryFromOtherThread(&section), EBUSY);
    EXPECT_EQ(LeaveCriticalSection(&section), 0);
    EXPECT_EQ(LeaveCriticalSection(&section), 0);
    EXPECT_EQ(TryFromOtherThread(&section), EBUSY) << "entered three times, left twice";
    EXPECT_EQ(LeaveCriticalSection(&section), 0);
    EXPECT_EQ(TryFromOtherThread(&section), 0);
    EXPECT_EQ(DeleteCriticalSection(&section), 0);
}

TEST(CriticalSection, ErrorsAreReturnedAndStoredAsLastError) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    errno = 0;
    EXPECT_EQ(LeaveCriticalSection(&section), EPERM) << "not the owner";
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(EnterCriticalSection(&section), 0);
    // errno held EPERM from the failed leave, so 0 shows that a successful enter clears it.
    EXPECT_EQ(errno, 0);
    int fromOther = -1, errnoOther = -1;
    std::thread([&] {
        fromOther = LeaveCriticalSection(&section);
        // errno is per thread, so it must be read here and not after the join.
        errnoOther = errno;
    }).join();
    EXPECT_EQ(fromOther, EPERM);
    EXPECT_EQ(errnoOther, EPERM);
    EXPECT_EQ(LeaveCriticalSection(&section), 0);
    EXPECT_EQ(DeleteCriticalSection(&section), 0);
}

TEST(CriticalSection, KeepsCountersExact) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    long counter = 0;
    std::thread threads[4];
    for (auto& t : threads)
        t = std::thread([&] {
            for (int i = 0; i < 20000; ++i) {
                EnterCriticalSection(&section);
                EnterCriticalSection(&section);
                ++counter;
                // The first leave still holds the section; only the second lets another thread in.
                // The total is 4 * 20000 = 80000.
                LeaveCriticalSection(&section);
                LeaveCriticalSection(&section);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 80000);
    DeleteCriticalSection(&section);
}

} // namespace
