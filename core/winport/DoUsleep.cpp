/*
 * Sleeps with nanosleep, which stores the unslept remainder for the retry after EINTR.
 */
#include "core/winport/DoUsleep.h"

#include <cerrno>
#include <ctime>

void do_usleep(u32 ms) {
    timespec rest{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}
