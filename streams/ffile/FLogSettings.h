#pragma once
// The settings of the dated debug logs: one record in the registry (what new
// files start with) and one in each dated log file (what it runs with).

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

struct FLogSettings {
    FString_G directory;  // ends with a separator
    u32 level = 0;        // 0 off, otherwise on
    u64 maximumSize = 0;  // bytes per file before it is moved aside; 0 no limit

    bool SameAs(const FLogSettings& other) const {
        return level == other.level && maximumSize == other.maximumSize &&
               directory.Compare(other.directory.Data(), other.directory.Length()) == 0;
    }
};
