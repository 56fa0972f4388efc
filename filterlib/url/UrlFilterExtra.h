#pragma once
// What the frame's extra-function entry asks of a UrlFilter handle.

#include <cstdint>

// The description of a category in a language, through a UrlFilter handle:
// 0 with at most size - 1 bytes and a zero in buffer (nothing written for
// size 0), -3 when there is none or the handle is null.
int32_t UrlFilterCategoryDescription(void* handle, const char* category, const char* language, char* buffer,
                                     uint32_t size);
