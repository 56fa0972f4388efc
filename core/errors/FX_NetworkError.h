#pragma once
// The error that the socket objects and the upstream protocol clients throw.
// It adds no fields to FX_MediaError: the source is the raising object, the
// message a constant text or an owned FString, and the code field is the
// closed-by-peer flag (1 only when a plain receive saw the peer close the
// connection, 0 for every other error).

#include "core/errors/FX_Exceptions.h"

class FX_NetworkError : public FX_MediaError {
public:
    FX_NetworkError() = default;
    // Constant message: the text is not copied and must outlive the error.
    FX_NetworkError(const void* source, const char* text) : FX_MediaError(source, text) {}
    // Owned message: the error takes ownership of text.
    FX_NetworkError(const void* source, FString* text) : FX_MediaError(source, text) {}
    // Turns a pending error record of a transfer into the exception: source,
    // message (an owned text is duplicated) and closed-by-peer flag are kept.
    explicit FX_NetworkError(const FX_MediaError& record) : FX_MediaError(record) {}
};
