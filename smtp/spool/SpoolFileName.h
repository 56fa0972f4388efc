#pragma once
// The name of a spool file: "EMail_YYYYMMDD_hhmmss_CCCCCCCC_RRRR.state".
// The name time is the earliest moment a server may take the file, the
// counter keeps names of the same second apart, the retries count delivery
// or scan attempts, and the state (the extension) tells who owns the file.
//
// Names are read from directory listings of the spool: anything that does
// not follow the grammar exactly is not a spool file name.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

// Longest state, without its terminating zero.
constexpr u32 kSpoolStateMax = 15;
// Retry counts from here on would need a fifth digit, which Parse refuses:
// the owner of the count keeps it below.
constexpr u32 kSpoolRetriesLimit = 10000;

struct SpoolFileName {
    SYSTEMTIME time{};  // local time; only year to second are in the name
    u32 counter = 0;
    u32 retries = 0;
    char state[kSpoolStateMax + 1] = {};

    // Current local time, the next value of the spool name counter, retries
    // 0 and state (cut to kSpoolStateMax characters).
    void SetNow(const char* newState);
    // Replaces the state (cut to kSpoolStateMax characters).
    void SetState(const char* newState);
    // Reads a bare file name (no directory). On success every field is set;
    // otherwise the state becomes "" (the mark of "not a spool file name")
    // and the other fields are unspecified. A state longer than
    // kSpoolStateMax characters is cut; day of week and milliseconds of the
    // time are left as they were. Every number has exactly the width it is
    // written with (so five retry digits are refused); hex digits of either
    // case are accepted.
    bool Parse(const char* name);
    // True when the name was parsed or built (the state is not empty).
    bool IsValid() const { return state[0] != '\0'; }
    // True when the state equals text without regard to ASCII case.
    bool StateIs(const char* text) const;
    // Appends the formatted name to out (callers put the directory in front).
    void Format(FString& out) const;
};
