/*
 * Makes and prints the random tokens that key data-collector submissions, and does the session's
 * tick and traffic arithmetic in 32 bits, without taking the session's lock.
 */
#include "net/client/LockPageSession.h"

#include <stdio.h>
#include <sys/random.h>

bool DataCollectorToken::MakeRandom(DataCollectorToken* out) {
    u8 bytes[20];
    u32 filled = 0;
    // getrandom may deliver fewer bytes than asked, so the rest is requested again; out is written
    // only once all 20 are there.
    while (filled < sizeof bytes) {
        const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n <= 0) return false;
        filled += static_cast<u32>(n);
    }
    DataCollectorToken t;
    for (u32 i = 0; i < 8; ++i) t.a |= static_cast<u64>(bytes[i]) << (8 * i);
    t.b = static_cast<u16>(bytes[8] | bytes[9] << 8);
    t.c = static_cast<u16>(bytes[10] | bytes[11] << 8);
    for (u32 i = 0; i < 8; ++i) t.d[i] = bytes[12 + i];
    *out = t;
    return true;
}

void DataCollectorToken::Text(char out[kTextSize]) const {
    // Bytes 01 02 03 04 in d[2]..d[5] print as 04030201, whatever the host's byte order.
    const u32 d25 = static_cast<u32>(d[2]) | static_cast<u32>(d[3]) << 8 | static_cast<u32>(d[4]) << 16 |
                    static_cast<u32>(d[5]) << 24;
    snprintf(out, kTextSize, "%016llX-%04X-%04X-%04X-%08X%04X", static_cast<unsigned long long>(a),
             static_cast<unsigned>(b), static_cast<unsigned>(c), static_cast<unsigned>(d[6] | d[7] << 8),
             static_cast<unsigned>(d25), static_cast<unsigned>(d[0] | d[1] << 8));
}

i32 LockPageSession::TickAfter(u32 now, u64 ms) {
    // The sum wraps: now 0xFFFFFFF0 plus 16 ms gives 0, stored as 1. IsRunning's signed difference
    // needs ms below 2^31.
    const i32 tick = static_cast<i32>(static_cast<u32>(now + ms));
    return tick != 0 ? tick : 1;
}

void LockPageSession::AddTraffic(u32 kib) {
    u32 old = __atomic_load_n(&m_trafficKiB, __ATOMIC_RELAXED);
    for (;;) {
        if (old == 0xFFFFFFFFu) return;
        const u64 sum = static_cast<u64>(old) + kib;
        const u32 next = sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(sum);
        // A failed exchange reloads old, so the next round adds kib to the other thread's total
        // and neither addition is lost.
        if (__atomic_compare_exchange_n(&m_trafficKiB, &old, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return;
    }
}
