#pragma once
// The nested-object context of one scan: the engine enters and leaves the
// members of archives through the object callback, which keeps the chain of
// names down to the current member and saves the first detection found
// inside a member together with that chain ("a.zip==>b.exe").

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "platform/zorvekq7/Q8Api.h"

struct ScanContext {
    struct NameNode {
        NameNode* next = nullptr;
        FString_G name;
    };

    ScanContext() = default;
    ~ScanContext();
    ScanContext(const ScanContext&) = delete;
    ScanContext& operator=(const ScanContext&) = delete;

    Q8ResultBlock saved{};  // the first detection inside a nested object
    bool hasSaved = false;
    FString_G chain;        // its names joined by "==>"
    NameNode head;          // empty name; the entered objects follow it
};

// The object callback handed to the engine. Event 0 appends the entered
// object's name (the part after its last ':'); event 1 saves the first
// detection with the chain and drops the last name, and returns 0 on a
// detection (stop), else 1. Other events return 0.
i32 NestedObjectCallback(u32 event, Q8ObjectBlock* object, void* data);
