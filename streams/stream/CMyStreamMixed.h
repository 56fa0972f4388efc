#pragma once
// A stream that keeps its content in memory up to a limit and then moves it
// into a numbered temporary file ("%.8X.tmp", mode 0600) in its spill
// directory: the bodies of parsed mail parts, small ones in memory and large
// ones on disk. The file is deleted when the stream is destroyed.

#include "streams/stream/CMyStream.h"

class CMyStreamMixed : public CMyStream {
public:
    static constexpr u64 kNoCap = ~0ull;
    static constexpr u64 kDefaultMemoryLimit = 524288;

    // One shared 64 KiB buffer; in memory until memoryLimit bytes would be
    // exceeded. Once on file, writes that would pass totalCap are refused.
    // With fileBuffer set, the stream has no buffer while in memory (its
    // reads and writes go straight to the memory blocks) and gets a shared
    // read buffer of fileBuffer bytes when it moves to a file: for many
    // streams that mostly stay small, such as mail part bodies.
    CMyStreamMixed(const wchar_t* spillDirectory, u64 memoryLimit, u64 totalCap);
    explicit CMyStreamMixed(const char* spillDirectory, u64 memoryLimit = kDefaultMemoryLimit,
                            u64 totalCap = kNoCap, u32 fileBuffer = 0);
    // Deletes the inner stream (and so the spilled file); bytes still in the
    // buffer are dropped.
    ~CMyStreamMixed() override;

    // Moves the content into a new temporary file, keeping the position.
    // True when on file (also when it already was); false, with the content
    // still in memory, when the file cannot be made or written in full.
    bool SpillToFile();
    bool InMemory() const { return m_inMemory; }
    // Once on file: writes out buffered bytes and opens the file that holds
    // the whole content again, read-only, with a position of its own (the
    // caller closes the descriptor; the file is still deleted with the
    // stream). -1 while in memory or when it cannot be opened.
    int OpenFileReadOnly();
    // Set when a write was refused because of the total cap; stays set.
    bool Overflowed() const { return m_overflow; }

    u32 RawRead(void* dst, u32 count) override;
    // In memory beyond the limit: spills first (0 when that fails). On file:
    // 0 when the write would pass the total cap.
    u32 RawWrite(const void* src, u32 count) override;
    bool RawSetEnd() override;
    bool RawSeek(i64 offset, u64* newPos, u32 whence) override;
    bool IsOpen() override;

    bool m_inMemory = true;
    bool m_overflow = false;
    u64 m_memoryLimit;
    u64 m_totalCap;
    u32 m_fileBuffer = 0;  // see the constructor; 0: always buffered
    u64 m_position = 0;
    wchar_t* m_spillDirectory = nullptr;
    CMyStream* m_inner = nullptr;  // owned: a CMyStreamBuf, later a named file stream

private:
    void MakeMemoryStream();
};
