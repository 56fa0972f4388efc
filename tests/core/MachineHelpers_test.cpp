#include "core/sync/MachineHelpers.h"

#include <gtest/gtest.h>

#include <cpuid.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

// The caller's frame lies above the stack pointer at the call, close to it.
__attribute__((noinline)) void CheckStackPointer() {
    auto frame = reinterpret_cast<u64>(__builtin_frame_address(0));
    u64 esp = GetEspValue();
    EXPECT_LE(esp, frame);
    EXPECT_LT(frame - esp, 4096u);
    EXPECT_EQ(esp % 8, 0u);
}

// The return address of the call lies inside this function. The store
// after the call keeps the compiler from turning it into a jump.
volatile u64 g_eip;
__attribute__((noinline)) u64 EipInsideMe() {
    g_eip = GetEipValue();
    return g_eip;
}

TEST(MachineHelpers, StackPointerAndReturnAddress) {
    CheckStackPointer();
    u64 eip = EipInsideMe();
    auto begin = reinterpret_cast<u64>(&EipInsideMe);
    EXPECT_GT(eip, begin);
    EXPECT_LT(eip, begin + 256);
}

TEST(MachineHelpers, TimeStampCounterAdvances) {
    u64 a = 0, b = 0;
    GetTSC(&a);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    GetTSC(&b);
    EXPECT_GT(b, a);
}

TEST(MachineHelpers, CpuIdMatchesTheKernelsView) {
    MyCpuIdRecord record;
    std::memset(&record, 0xAB, sizeof record);
    ASSERT_EQ(GetCpuId(&record), 0u);
    EXPECT_EQ(record.zero, 0u);
    unsigned a, b, c, d;
    ASSERT_TRUE(__get_cpuid(1, &a, &b, &c, &d));
    if ((d & (1u << 18)) == 0) {
        EXPECT_EQ(record.features, d);
        EXPECT_EQ(record.serial, 0xABABABABu) << "left as it was";
        EXPECT_EQ(record.signature, 0xABABABABu);
    }
    // The kernel reads the same vendor text.
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, vendor;
    while (std::getline(cpuinfo, line))
        if (line.rfind("vendor_id", 0) == 0) {
            vendor = line.substr(line.find(':') + 2);
            break;
        }
    if (vendor.empty())
        GTEST_SKIP() << "no vendor_id in /proc/cpuinfo";
    EXPECT_EQ(std::string(record.vendor), vendor);
}

// Saves the words at its own stack pointer and reads them straight back.
// Only static memory is written after the save, so the frame stays as it
// was; the reads skip the sanitizer, which knows nothing of these words.
MyStackSaveArea g_area;
u64 g_snapshot[kMyStackSaveWords];
u64 g_espAtCall;
u64 g_returnAddress;

__attribute__((noinline, no_sanitize_address)) void SaveOwnFrame() {
    g_espAtCall = GetEspValue();
    MySaveStack(&g_area, kMyStackSaveWords);
    for (u32 i = 0; i < kMyStackSaveWords; ++i)
        g_snapshot[i] = reinterpret_cast<volatile u64*>(g_area.address)[i];
    g_returnAddress = reinterpret_cast<u64>(__builtin_return_address(0));
}

TEST(MachineHelpers, SaveStackCopiesTheWordsAtTheCallersStackPointer) {
    SaveOwnFrame();
    EXPECT_EQ(g_area.address, g_espAtCall) << "the stack pointer at the call";
    EXPECT_EQ(g_area.count, kMyStackSaveWords);
    bool returnAddressSaved = false;
    for (u32 i = 0; i < kMyStackSaveWords; ++i) {
        EXPECT_EQ(g_area.words[i], g_snapshot[i]) << "word " << i;
        returnAddressSaved = returnAddressSaved || g_area.words[i] == g_returnAddress;
    }
    EXPECT_TRUE(returnAddressSaved) << "six words cover a small frame up to its address of return";

    MyStackSaveArea area;
    MySaveStack(&area, 100);
    EXPECT_EQ(area.count, kMyStackSaveWords) << "capped at the area's size";
}

TEST(MachineHelpers, RestoreStackWritesTheWordsBack) {
    u64 target[8] = {};
    MyStackSaveArea area;
    area.address = reinterpret_cast<u64>(&target[1]);
    area.count = 3;
    area.words[0] = 0x1111;
    area.words[1] = 0x2222;
    area.words[2] = 0x3333;
    area.words[3] = 0x4444;
    MyRestoreStack(&area);
    EXPECT_EQ(target[0], 0u);
    EXPECT_EQ(target[1], 0x1111u);
    EXPECT_EQ(target[2], 0x2222u);
    EXPECT_EQ(target[3], 0x3333u);
    EXPECT_EQ(target[4], 0u);
}

} // namespace
