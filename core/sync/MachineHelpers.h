#pragma once
// Small machine-level helpers of the x86-64 build: the time-stamp counter,
// the caller's stack pointer and return address, processor identification,
// and saving and restoring a few words of the caller's stack (the crash guard
// uses the last two to put a returned frame back in place).

#include "core/winport/WinTypes.h"

// Filled by GetCpuId, in this order.
struct MyCpuIdRecord {
    char vendor[12]; // vendor text of identification leaf 0, not zero-ended...
    u32 zero;        // ...this zero word ends it
    u32 features;    // feature flags (edx) of leaf 1; see GetCpuId
    u32 serial;      // serial part; see GetCpuId
    u32 signature;   // processor signature; see GetCpuId
};

// Capacity of a stack save area in machine words.
constexpr u32 kMyStackSaveWords = 6;

struct MyStackSaveArea {
    u64 address; // stack address the words were copied from
    u64 count;   // number of words saved, at most kMyStackSaveWords
    u64 words[kMyStackSaveWords];
};

extern "C" {
// Stores the processor's time-stamp counter through tsc.
void GetTSC(u64* tsc);

// The caller's stack pointer at the call.
u64 GetEspValue();

// The caller's address of return: the code address just after the call.
u64 GetEipValue();

// Returns 1 when the processor has no identification instruction (the ID
// flag of the flags register cannot be toggled). Otherwise fills the vendor,
// the zero word and the feature word and returns 0. When the features
// announce a processor serial number, the signature takes the leaf-1
// signature and the feature word and serial part take the two serial words
// of leaf 3; otherwise serial and signature are left as they were.
u32 GetCpuId(MyCpuIdRecord* record);

// Copies count machine words that lie at the caller's stack pointer into the
// area, with their address and count. count is capped at kMyStackSaveWords.
void MySaveStack(MyStackSaveArea* area, u64 count);

// Writes the saved words back to the address they were taken from.
void MyRestoreStack(const MyStackSaveArea* area);
}
