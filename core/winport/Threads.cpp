// Detached thread starts and the stack use of the calling thread.

#include "core/winport/Threads.h"

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/sync/MachineHelpers.h"

namespace {

// Takes over the initialised attributes: they are destroyed on success and on failure alike, so a
// caller must not use or destroy them again.
bool StartDetached(pthread_attr_t* attributes, ThreadStartRoutine start, void* argument, pthread_t* thread) {
    pthread_attr_setdetachstate(attributes, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(thread, attributes, start, argument);
    pthread_attr_destroy(attributes);
    return rc == 0;
}

using Word = u64;
using Fn0 = void (*)();
using Fn1 = void (*)(Word);
using Fn2 = void (*)(Word, Word);
using Fn3 = void (*)(Word, Word, Word);
using Fn4 = void (*)(Word, Word, Word, Word);
using Fn5 = void (*)(Word, Word, Word, Word, Word);
using Fn6 = void (*)(Word, Word, Word, Word, Word, Word);
using Fn7 = void (*)(Word, Word, Word, Word, Word, Word, Word);
using Fn8 = void (*)(Word, Word, Word, Word, Word, Word, Word, Word);
using Fn9 = void (*)(Word, Word, Word, Word, Word, Word, Word, Word, Word);

// The cast picks a signature with exactly n word parameters, so the function started must take n
// integers or pointers of 64 bits.
void CallWithWords(Fn0 f, u64 n, const Word* a) {
    switch (n) {
    case 0: f(); break;
    case 1: reinterpret_cast<Fn1>(f)(a[0]); break;
    case 2: reinterpret_cast<Fn2>(f)(a[0], a[1]); break;
    case 3: reinterpret_cast<Fn3>(f)(a[0], a[1], a[2]); break;
    case 4: reinterpret_cast<Fn4>(f)(a[0], a[1], a[2], a[3]); break;
    case 5: reinterpret_cast<Fn5>(f)(a[0], a[1], a[2], a[3], a[4]); break;
    case 6: reinterpret_cast<Fn6>(f)(a[0], a[1], a[2], a[3], a[4], a[5]); break;
    case 7: reinterpret_cast<Fn7>(f)(a[0], a[1], a[2], a[3], a[4], a[5], a[6]); break;
    case 8: reinterpret_cast<Fn8>(f)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]); break;
    case 9: reinterpret_cast<Fn9>(f)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]); break;
    default: break; // more words than any caller passes: nothing is called
    }
}

// Adds up the Rss and Swap lines of the smaps mapping that holds sp; 0 when
// it is not found or is larger than limit.
u64 MeasureStack(u64 sp, u64 limit) {
    FILE* smaps = std::fopen("/proc/self/smaps", "r");
    if (smaps == nullptr)
        return 0;
    char line[261];
    bool inside = false;
    u64 sum = 0;
    while (std::fgets(line, sizeof line, smaps) != nullptr) {
        unsigned long long start = 0, end = 0;
        int used = 0;
        // %n stores the length read without adding to sscanf's count, hence the 2. A field line
        // such as "AnonHugePages:" begins with a hex digit but has no "-" after it, so it is not
        // taken for a mapping.
        bool mapping = std::sscanf(line, "%llx-%llx%n", &start, &end, &used) == 2 && used > 0 && line[used] == ' ';
        if (mapping) {
            if (inside)
                break;
            if (start <= sp && sp < end) {
                // Leaving here keeps inside false, so the result is 0 and the file is still closed
                // below.
                if (end - start > limit)
                    break;
                inside = true;
            }
            continue;
        }
        // Comparing seven characters, spaces included, keeps "SwapPss:" out of the sum. The values
        // are in kB: 132 adds 135168 bytes.
        if (inside && (std::strncmp(line, "Rss:   ", 7) == 0 || std::strncmp(line, "Swap:  ", 7) == 0))
            sum += std::strtoull(line + 7, nullptr, 10) * 1024;
    }
    std::fclose(smaps);
    return inside ? sum : 0;
}

} // namespace

pthread_t CreateThread(ThreadStartRoutine start, void* argument, u64 stackSize) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return 0;
    // pthread_attr_setstacksize refuses a size below the minimum, which would leave the default
    // size in force.
    if (stackSize < static_cast<u64>(PTHREAD_STACK_MIN))
        stackSize = static_cast<u64>(PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attributes, stackSize);
    pthread_t thread = 0;
    return StartDetached(&attributes, start, argument, &thread) ? thread : 0;
}

// The words go into a heap block because the new thread may read them after this call has returned
// and its argument list is gone.
bool StartDetachedThread(void (*function)(), u64 n, ...) {
    // Keeps the byte size of n + 2 words within size_t.
    if (n > SIZE_MAX / sizeof(Word) - 2)
        throw std::bad_array_new_length();
    auto* block = new Word[n + 2];
    block[0] = reinterpret_cast<Word>(function);
    block[1] = n;
    va_list args;
    va_start(args, n);
    // Each argument is read as a full 64-bit word, so callers must pass values of that width, not
    // plain ints.
    for (u64 i = 0; i < n; ++i)
        block[2 + i] = va_arg(args, Word);
    va_end(args);

    pthread_attr_t attributes;
    pthread_t thread = 0;
    // From a successful start on, the thread owns block and may already have freed it; only a
    // failed start leaves it to be freed here.
    if (pthread_attr_init(&attributes) == 0 && StartDetached(&attributes, StartDetachedThreadEntry, block, &thread))
        return true;
    delete[] block;
    return false;
}

void* StartDetachedThreadEntry(void* block) {
    auto* words = static_cast<Word*>(block);
    CallWithWords(reinterpret_cast<Fn0>(words[0]), words[1], words + 2);
    delete[] words;
    return nullptr;
}

u64 GetThreadStackUsage() {
    u64 sp = GetEspValue();
    size_t defaultSize = 0;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return 0;
    pthread_attr_getstacksize(&attributes, &defaultSize);
    pthread_attr_destroy(&attributes);
    // The limit comes from the default attributes, not from the calling thread's own size. With a
    // default of 8 MiB it is 8388608 + 64512 = 8453120 bytes.
    u64 limit = defaultSize + 64512;

    // Pages become resident while the file is read; measure until the sum
    // settles.
    u64 sum = MeasureStack(sp, limit);
    // Stops at the first reading that is not larger than the one before: 20480, 24576, 24576
    // returns 24576. A reading of 0 twice also ends it, and 100 readings are the most it takes.
    for (int i = 1; i < 100; ++i) {
        u64 again = MeasureStack(sp, limit);
        bool grew = again > sum;
        sum = again;
        if (!grew)
            break;
    }
    return sum;
}
