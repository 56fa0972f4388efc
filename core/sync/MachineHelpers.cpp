#include "core/sync/MachineHelpers.h"

#include <cpuid.h>
#include <cstring>
#include <x86intrin.h>

#if !defined(__x86_64__)
#error "the machine helpers are written for x86-64"
#endif

static_assert(kMyStackSaveWords == 6, "the save and restore routines below cap the count at 6");
static_assert(sizeof(MyStackSaveArea) == 16 + 8 * kMyStackSaveWords, "the routines address words at offset 16");

// With control-flow protection on, every routine reached by an indirect call
// starts with an end-branch marker.
#if defined(__CET__) && (__CET__ & 1)
#define VX_ENDBR "endbr64\n"
#else
#define VX_ENDBR ""
#endif

// These four work on the caller's own stack frame and its return address,
// which only the calling convention defines, so they are written in assembly.
// At entry, (%rsp) holds the return address and the caller's stack pointer
// at the call is %rsp + 8.
asm(R"(
    .text
    .globl GetEspValue
    .type GetEspValue, @function
GetEspValue:
)" VX_ENDBR R"(
    leaq 8(%rsp), %rax
    ret
    .size GetEspValue, .-GetEspValue

    .globl GetEipValue
    .type GetEipValue, @function
GetEipValue:
)" VX_ENDBR R"(
    movq (%rsp), %rax
    ret
    .size GetEipValue, .-GetEipValue

    .globl MySaveStack
    .type MySaveStack, @function
MySaveStack:
)" VX_ENDBR R"(
    leaq 8(%rsp), %rax
    cmpq $6, %rsi
    jbe 1f
    movl $6, %esi
1:  movq %rax, (%rdi)
    movq %rsi, 8(%rdi)
    xorl %ecx, %ecx
2:  cmpq %rsi, %rcx
    jae 3f
    movq (%rax,%rcx,8), %rdx
    movq %rdx, 16(%rdi,%rcx,8)
    incq %rcx
    jmp 2b
3:  ret
    .size MySaveStack, .-MySaveStack

    .globl MyRestoreStack
    .type MyRestoreStack, @function
MyRestoreStack:
)" VX_ENDBR R"(
    movq (%rdi), %rax
    movq 8(%rdi), %rsi
    cmpq $6, %rsi
    jbe 1f
    movl $6, %esi
1:  xorl %ecx, %ecx
2:  cmpq %rsi, %rcx
    jae 3f
    movq 16(%rdi,%rcx,8), %rdx
    movq %rdx, (%rax,%rcx,8)
    incq %rcx
    jmp 2b
3:  ret
    .size MyRestoreStack, .-MyRestoreStack
)");

namespace {

constexpr u64 kIdFlag = 1ull << 21;           // flags register: identification available
constexpr u32 kSerialNumberFlag = 1u << 18;   // leaf 1 edx: processor serial number

} // namespace

extern "C" {

void GetTSC(u64* tsc) { *tsc = __rdtsc(); }

u32 GetCpuId(MyCpuIdRecord* record) {
    u64 flags = __readeflags();
    __writeeflags(flags ^ kIdFlag);
    u64 toggled = __readeflags();
    __writeeflags(flags);
    if (((toggled ^ flags) & kIdFlag) == 0)
        return 1;

    u32 a, b, c, d;
    __cpuid(0, a, b, c, d);
    u32 maxLeaf = a;
    std::memcpy(record->vendor, &b, 4);
    std::memcpy(record->vendor + 4, &d, 4);
    std::memcpy(record->vendor + 8, &c, 4);
    record->zero = 0;
    if (maxLeaf < 1)
        return 0;

    __cpuid(1, a, b, c, d);
    record->features = d;
    if ((d & kSerialNumberFlag) != 0 && maxLeaf >= 3) {
        record->signature = a;
        __cpuid(3, a, b, c, d);
        record->features = d;
        record->serial = c;
    }
    return 0;
}

} // extern "C"
