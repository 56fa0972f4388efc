#pragma once
// The AntiSpam handle: an engine cell. Null and -1 are never handles.

#include "filterlib/antispam/AntiSpamEngine.h"
#include "filterlib/frame/EngineCell.h"

using AntiSpamCell = EngineCell<AntiSpamEngine>;

inline AntiSpamCell* AntiSpamCellOf(void* handle) {
    if (handle == nullptr || handle == reinterpret_cast<void*>(-1))
        return nullptr;
    return static_cast<AntiSpamCell*>(handle);
}
