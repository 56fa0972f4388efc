#pragma once
// CArchiveHandle: one open archive. It detects the type of a stream, creates
// the matching reader, keeps a cursor over the items, finds items by
// wildcard, extracts them with a check-value comparison, and creates ZIP
// archives and adds streams and files to them.
//
// The archive stream belongs to the caller and must outlive the handle's use
// of it; two handles must not share one stream at a time (every operation
// seeks it). A handle belongs to one thread at a time. Item names come out
// in a form that cannot leave an extraction directory (MakeSafeItemName).

#include "core/winport/WinTypes.h"
#include "unpack/frame/ArchiveTypes.h"

class CMyStream;
class CUnpack;

class CArchiveHandle {
public:
    CArchiveHandle();
    ~CArchiveHandle();
    CArchiveHandle(const CArchiveHandle&) = delete;
    CArchiveHandle& operator=(const CArchiveHandle&) = delete;

    // Destroys the reader, forgets the stream, zeroes the state; the user
    // value becomes all ones. Safe on a closed handle.
    void Close();
    // Detects, creates the reader and lists. 0 when the archive is open with
    // at least one item (or is an empty ZIP); 106 without a stream; -1 for
    // an unknown type (closed); -32 for a type without a reader in this
    // build (closed); -24 when the reader needs a password and listed
    // nothing (left open); else the reader's failure (closed), or -2 when it
    // listed nothing. zipWarnings (may be null) gets the ZIP reader's
    // warning bits.
    i32 Open(CMyStream* stream, const wchar_t* name, const char* password, u32* zipWarnings);
    // Starts a ZIP writer over output (type 1, flags 0). 106 without a
    // stream. encryptionMethod: 1 traditional, 2 WinZip AES (for items
    // added with a password).
    i32 CreateZip(CMyStream* output, const wchar_t* name, const char* password, u32 encryptionMethod);
    // Adds data (from its start; with window, from its current position to
    // its end) as an item. 106 when nothing is open; else the reader's
    // result (-32 for readers that cannot add).
    i32 AddStream(CMyStream* data, const wchar_t* itemName, const char* password, const u64* fileTime, bool window);
    // Adds the files in order; a file that cannot be opened is skipped, the
    // first failing addition ends the run. Item names: the path, less a
    // leading basePath (case-insensitive), and only the last component
    // unless keepPaths. Returns the number of files added.
    u64 AddFiles(const wchar_t* const* paths, u64 count, const wchar_t* basePath, const char* password,
                 bool keepPaths);
    // Removes the current item. 106 when nothing is open.
    i32 DeleteItem();

    // Move the cursor to the first / next listable item whose name matches
    // pattern (null: any; '*' and '?', case-insensitive): an item that holds
    // data, or an empty one that is no directory (by attribute or by a name
    // ending in '/') nor a volume label. False when none is left (cursor on
    // the last item).
    bool FindFirst(const wchar_t* pattern);
    bool FindNext(const wchar_t* pattern);
    // Index of the first item whose name matches; -1 when none.
    i64 FindItem(const wchar_t* pattern);
    // 106 when index is not below the item count.
    i32 SetCurrentItem(u64 index);
    u64 GetCurrentItem() const { return m_cursor; }

    // The current item's name (the empty text when there is none; valid
    // until the next addition, removal or close) and sizes (0 likewise).
    const wchar_t* GetItemName();
    u64 GetItemPackedSize();
    u64 GetItemSize();

    // Extracts the current item into output (may be null). 0 on a closed
    // handle, for no item and for an empty item; -32 for types that cannot
    // be extracted; -25 when checkCrc and the check value differs (except
    // for AES items whose stored CRC is 0); -18 over the output limit; else
    // the reader's result.
    i32 ExtractItem(CMyStream* output, const char* password, bool checkCrc);
    // Extracts every listable item into a counting sink with the check;
    // the first failure, or 0.
    i32 TestAll(const char* password);

    // The largest number of bytes one extraction may write (all ones: no
    // cap); kept for the handle's reader.
    void SetUserValue(u64 value);

    bool IsOpen() const { return m_unpacker != nullptr; }
    u32 GetType() const { return m_type; }
    u32 GetTypeFlags() const { return m_typeFlags; }
    u64 GetItemCount() const { return m_itemCount; }
    u64 GetStartOffset() const { return m_startOffset; }
    u64 GetEndOffset() const { return m_endOffset; }
    const wchar_t* GetName() const { return m_name; }
    CUnpack* GetUnpacker() { return m_unpacker; }

private:
    void SetName(const wchar_t* name);
    bool IsListable(u64 index, const wchar_t* pattern);
    bool Seek(const wchar_t* pattern);

    wchar_t* m_name;
    CMyStream* m_stream = nullptr;
    CUnpack* m_unpacker = nullptr;
    u64 m_startOffset = 0;
    u64 m_endOffset = 0;
    u64 m_itemCount = 0;
    u64 m_cursor = 0;
    u32 m_typeFlags = 0;
    u32 m_type = 0;
    u32 m_encryptionMethod = 0;
    u64 m_userValue = ~0ull;
};
