#pragma once
// SpoolRewrite: the stream a changed mail is written to in place of its
// spool file. The new mail goes into a file beside the old one
// ("rewrite-" and the spool file's name, which is no spool file name, so
// no server takes it), created on the first write; Commit flushes it to
// disk and renames it over the spool file. A kill at any moment thus
// leaves the old mail or the new one under the spool file's name, never a
// mix; a file left beside it is removed by the start-up recovery.
//
// Used by one thread (the scanner item that owns the spool file).

#include "core/strings/FString.h"
#include "streams/stream/CMyStreamHandle.h"

// Prefix of the files being written beside a spool file.
constexpr const char kSpoolRewritePrefix[] = "rewrite-";

// Points of a rewrite at which the test hook is called.
enum class SpoolRewritePoint { kWrote, kWritten, kSynced, kRenamed };
// Test hook: called at each point (kWrote after every write to the file).
extern void (*g_spoolRewriteHook)(SpoolRewritePoint point);

class SpoolRewrite : public CMyStreamHandle {
public:
    // path: the spool file the new mail is to replace.
    explicit SpoolRewrite(const char* path);
    // Removes the new file unless it was committed.
    ~SpoolRewrite() override;

    // True once anything was written (the file exists).
    bool Started() const { return m_fd >= 0; }
    // Writes out the buffer, flushes the file to disk, renames it over the
    // spool file and flushes the directory. False (the new file removed,
    // the spool file unchanged) when any step fails or nothing was written.
    bool Commit();
    // Removes the new file; the stream is closed.
    void Abandon();

    u32 RawWrite(const void* src, u32 count) override;
    bool RawSetEnd() override;
    bool RawSeek(i64 offset, u64* newPos, u32 whence) override;
    u32 RawRead(void* dst, u32 count) override;
    bool IsOpen() override { return !m_closed; }
    bool Close() override;

private:
    bool EnsureFile();

    FString_G m_target;
    FString_G m_temporary;
    i32 m_fd = -1;
    bool m_closed = false;
};

// True when name (a bare file name) is that of a file SpoolRewrite writes.
bool IsSpoolRewriteName(const char* name);
