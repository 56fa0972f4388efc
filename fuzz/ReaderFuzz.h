#pragma once
// The body shared by the single-reader fuzz targets: arbitrary bytes opened
// by one reader class directly (no type detection), then every listed item
// (at most 64) extracted with output capped at 1 MiB. Aborts when an item
// writes past the cap; crashes, leaks and bad reads show through the
// sanitizers.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"

template <class Reader>
int FuzzOneReader(const uint8_t* data, size_t size, const char* password = nullptr) {
    constexpr u64 kLimit = 1u << 20;
    CMyStreamStaticBuffer in(data, size);
    Reader reader(&in);
    if (password != nullptr) reader.SetPassword(password);
    reader.m_userValue = kLimit;
    u64 count = 0;
    reader.Open(&count);
    for (u64 i = 0; i < count && i < 64; i++) {
        CMyStreamBuf out(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
        u32 crc = 0, kind = 0;
        reader.Extract(i, &out, &crc, &kind);
        if (out.GetSize() > kLimit) abort();
    }
    return 0;
}
