#pragma once
// Copies of wide texts held in plain structures, and a bounded C-string copy.

#include <cstddef>

// The shared empty wide text: stands for an empty value in wide-text fields,
// is never freed and must never be written to.
extern const wchar_t g_EmptyWideString[1];

// Replaces *target by a heap copy of text (malloc, room for (length | 15) + 1
// characters) and frees the old text afterwards unless it was null or the
// shared empty text. A null text or the shared empty text stores the shared
// empty text.
// When the copy cannot be allocated *target is left unchanged.
// Returns target.
wchar_t** CopyWideString(wchar_t** target, const wchar_t* text);

// Copies text with its terminating zero into out (size bytes).
// Returns 0 on success; 22 when out is null, size is 0 or text is null; 34
// when text does not fit. On failure a present buffer is emptied.
int CopyStringChecked(char* out, size_t size, const char* text);

// Replaces *target by the multibyte text converted with MbsToWcs, in a heap
// block of (converted length | 15) + 1 characters; the old text is freed
// unless it was null or the shared empty text. A null text, or one that
// converts to no characters, stores the shared empty text. When the block
// cannot be allocated *target is left unchanged. Returns target.
wchar_t** AssignWideString(wchar_t** target, const char* text);
