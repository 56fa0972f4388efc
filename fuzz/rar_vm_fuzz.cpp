// libFuzzer target: arbitrary filter code through the RAR filter machine.
// Byte 0 picks a standard filter (1-7) or the interpreter (others), bytes
// 1-4 the data size, byte 5 R0 and byte 6 R1; the rest is the program,
// run twice over data of that size (the second run after a possible
// instruction-limit failure). Every access must stay inside the machine.
// An interpreted program runs a second time as read, without the
// optimisation, on a machine of its own: both must leave the same memory.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "unpack/rar/RarVm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 7) return 0;
    static CRAR_VM vm;  // 256 KiB of memory, kept between inputs as a decoder keeps it
    if (!vm.Ready()) return 0;
    CRAR_FilterProgram program;
    u32 which = data[0] & 7;
    u32 dataSize = (u32(data[1]) | u32(data[2]) << 8 | u32(data[3]) << 16 | u32(data[4]) << 24) & 0x7FFFF;
    u32 initR[7] = {u32(data[5]) | (data[0] & 0x80 ? 0xFFFFFF00u : 0), data[6], 0, kRarVmGlobalAddr, dataSize, 0, 0};
    if (which != 0) {
        if (!vm.LoadStandard(RarVmStandard(which), &program)) return 0;
    } else if (!vm.LoadProgram(data + 7, u32(size - 7), &program)) {
        return 0;
    }
    u8 global[kRarVmFixedGlobalSize] = {};
    memcpy(global, initR, 7 * sizeof(u32));
    memcpy(global + 0x1C, &dataSize, 4);
    static CRAR_VM plainVm;
    CRAR_FilterProgram plain;
    const bool compare = which == 0 && plainVm.Ready() && plainVm.LoadProgram(data + 7, u32(size - 7), &plain, false);
    // Both start from the memory that earlier inputs left.
    if (compare) memcpy(plainVm.Memory(), vm.Memory(), kRarVmMemSize);
    for (u32 run = 0; run < 2; run++) {
        u32 pos = 0, resultSize = 0;
        vm.Run(&program, initR, global, sizeof(global), &pos, &resultSize);
        if (pos + resultSize > kRarVmMemSize) abort();
        if (!compare) continue;
        u32 plainPos = 0, plainSize = 0;
        plainVm.Run(&plain, initR, global, sizeof(global), &plainPos, &plainSize);
        if (plainPos != pos || plainSize != resultSize || memcmp(plainVm.Memory(), vm.Memory(), kRarVmMemSize) != 0)
            abort();
    }
    return 0;
}
