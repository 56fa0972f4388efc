/*
 * Ties a caller's stream to the reader that fits it and keeps a cursor over the reader's items.
 * Open detects the type, creates the reader and lets it list; CreateZip skips detection and sets
 * up a ZIP writer instead. The searches, the item queries, extraction and deletion then all work
 * through the reader at m_cursor, and additions and deletions let the reader update m_itemCount.
 * The handle owns the reader and its name but not the stream, and Close returns it to the empty
 * state from which Open and CreateZip begin.
 */
#include "unpack/frame/CArchiveHandle.h"

#include <cstdlib>
#include <cwchar>
#include <cwctype>

#include "core/containers/WildcardMatch.h"
#include "core/text/TextCopy.h"
#include "core/winport/FileHandles.h"
#include "streams/stream/CMyStreamHandle.h"
#include "streams/stream/CMyStreamNull.h"
#include "streams/stream/CMyStreamWindow.h"
#include "unpack/frame/ArchiveDetect.h"
#include "unpack/frame/ArchiveFactory.h"
#include "unpack/frame/CUnpack.h"
#include "unpack/zip/CUnZip.h"

namespace {

constexpr u32 kAttributeDirectory = 0x10;
constexpr u32 kAttributeVolume = 0x08;

// The shared empty text stands in for a missing name. The cast only fits it to m_name's type: it
// must not be written to or freed, which is why the destructor compares pointers before free.
wchar_t* EmptyText() { return const_cast<wchar_t*>(g_EmptyWideString); }

bool HasPrefixNoCase(const wchar_t* text, const wchar_t* prefix) {
    // Text that ends before the prefix does is no match; an empty prefix matches everything.
    for (; *prefix != 0; prefix++, text++)
        if (*text == 0 || std::towlower(wint_t(*text)) != std::towlower(wint_t(*prefix))) return false;
    return true;
}

}  // namespace

CArchiveHandle::CArchiveHandle() : m_name(EmptyText()) {}

CArchiveHandle::~CArchiveHandle() {
    Close();
    if (m_name != g_EmptyWideString) free(m_name);
}

void CArchiveHandle::SetName(const wchar_t* name) {
    CopyWideString(&m_name, name != nullptr ? name : L"unnamed");
}

void CArchiveHandle::Close() {
    // Only the reader is destroyed here; the stream is merely forgotten, because the caller owns
    // it.
    delete m_unpacker;
    m_unpacker = nullptr;
    m_stream = nullptr;
    m_startOffset = m_endOffset = m_itemCount = m_cursor = 0;
    m_typeFlags = m_type = m_encryptionMethod = 0;
    m_userValue = ~0ull;
    CopyWideString(&m_name, nullptr);
}

i32 CArchiveHandle::Open(CMyStream* stream, const wchar_t* name, const char* password, u32* zipWarnings) {
    if (stream == nullptr) return kUnpackInvalidHandle;
    // Close resets the user value to all ones, so a limit set before Open is saved across it and
    // later handed to the new reader.
    u64 userValue = m_userValue;
    Close();
    m_userValue = userValue;
    m_stream = stream;
    SetName(name);
    u64 zipDataOffset = 0;
    u32 type = DetectArchiveType(stream, name, true, &m_startOffset, &m_endOffset, &zipDataOffset, nullptr);
    if (type == kArchiveUnknown) {
        Close();
        return kUnpackUnknownType;
    }
    m_type = type;
    m_typeFlags = GetArchiveTypeFlags(type);
    m_unpacker = CreateUnpacker(type, stream, m_startOffset, zipDataOffset, zipWarnings);
    if (m_unpacker == nullptr) {
        Close();
        return kUnpackNotSupported;
    }
    // The limit and the password must reach the reader before it lists, since listing itself can
    // fail for want of a password.
    m_unpacker->m_userValue = m_userValue;
    m_unpacker->SetPassword(password);
    i32 rc = m_unpacker->Open(&m_itemCount);
    // Detection may leave the end of a self-extracting archive at 0; the reader is asked once it
    // has gone through the items.
    if (m_endOffset == 0 && IsSelfExtractingType(type)) m_endOffset = m_unpacker->GetEndOffset();
    if (rc == kUnpackOk) {
        // A ZIP without items is a valid archive; for the other types an empty listing counts as a
        // bad directory.
        if (m_itemCount != 0 || type == kArchiveZip) return kUnpackOk;
        Close();
        return kUnpackBadDirectory;
    }
    // A listing that failed part way is still usable: a reader that returns -11 after 5 items
    // leaves the archive open with those 5, and the caller sees 0.
    if (m_itemCount != 0) return kUnpackOk;
    if (rc == kUnpackBadPassword) return rc;  // left open: a password may follow
    Close();
    return rc;
}

i32 CArchiveHandle::CreateZip(CMyStream* output, const wchar_t* name, const char* password, u32 encryptionMethod) {
    if (output == nullptr) return kUnpackInvalidHandle;
    u64 userValue = m_userValue;
    Close();
    m_userValue = userValue;
    m_stream = output;
    SetName(name);
    m_type = kArchiveZip;
    // Without the extract flag, ExtractItem answers -32 on an archive that is being written.
    m_typeFlags = 0;
    m_encryptionMethod = encryptionMethod;
    m_unpacker = new CUnZip(output, 0);
    m_unpacker->m_userValue = m_userValue;
    m_unpacker->SetPassword(password);
    return kUnpackOk;
}

i32 CArchiveHandle::AddStream(CMyStream* data, const wchar_t* itemName, const char* password, const u64* fileTime,
                              bool window) {
    if (m_unpacker == nullptr) return kUnpackInvalidHandle;
    if (!window || data == nullptr)
        return m_unpacker->AddItem(data, itemName, fileTime, password, &m_itemCount, m_encryptionMethod);
    // The view covers the data from its current position to its end, so the reader takes that
    // position as the start of the item. It lives on the stack and serves only this one call.
    CMyStreamWindow view;
    if (!view.Attach(data, CMyStreamWindow::kCurrentPosition, ~0ull)) return kUnpackReadError;
    return m_unpacker->AddItem(&view, itemName, fileTime, password, &m_itemCount, m_encryptionMethod);
}

u64 CArchiveHandle::AddFiles(const wchar_t* const* paths, u64 count, const wchar_t* basePath, const char* password,
                             bool keepPaths) {
    u64 added = 0;
    for (u64 i = 0; paths != nullptr && i < count; i++) {
        const wchar_t* path = paths[i];
        if (path == nullptr) continue;
        // Read access is all that adding needs; share modes mean nothing here.
        HANDLE file = CreateFileW(path, GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE || file == nullptr) continue;
        CMyStreamHandle stream(file, 0);
        const wchar_t* itemName = path;
        // With basePath "C:\in\" the path "c:\in\a\b.txt" becomes "a\b.txt", and without keepPaths
        // "b.txt". A base without its trailing separator would leave one at the front of the name.
        if (basePath != nullptr && basePath[0] != 0 && HasPrefixNoCase(path, basePath)) itemName += wcslen(basePath);
        if (!keepPaths) {
            // The name restarts after each separator, so what remains is the part behind the last
            // one; a colon counts too, which drops a drive prefix.
            for (const wchar_t* p = itemName; *p != 0; p++)
                if (*p == L'/' || *p == L'\\' || *p == L':') itemName = p + 1;
        }
        FILETIME written{};
        u64 time = 0;
        // Stays null when the file's time cannot be read, so the item is added without one.
        const u64* timePtr = nullptr;
        if (GetFileTime(file, nullptr, nullptr, &written)) {
            time = FileTimeToU64(written);
            timePtr = &time;
        }
        i32 rc = AddStream(&stream, itemName, password, timePtr, false);
        stream.Close();
        // Skipped files are not counted either, so a result below count does not tell whether an
        // addition failed.
        if (rc != kUnpackOk) break;
        added++;
    }
    return added;
}

i32 CArchiveHandle::DeleteItem() {
    if (m_unpacker == nullptr) return kUnpackInvalidHandle;
    return m_unpacker->DeleteItem(m_cursor, &m_itemCount);
}

// Uses m_unpacker unchecked: whoever calls Seek must have tested it first.
bool CArchiveHandle::IsListable(u64 index, const wchar_t* pattern) {
    ZIPLIBITEM* item = m_unpacker->GetItem(index);
    if (pattern != nullptr && !WildcardMatchNoCaseW(pattern, item != nullptr ? item->name : L"")) return false;
    if (item == nullptr) return false;
    // An item that holds data is listed whatever it is called or marked: a
    // directory's name or attribute must not hide content from a scan.
    if (item->GetSize() != 0 || item->GetPackedSize() != 0) return true;
    if ((item->attributes & (kAttributeDirectory | kAttributeVolume)) != 0) return false;
    // Some writers mark a directory by its trailing '/' alone (safe names
    // keep it; see MakeSafeItemName).
    const size_t length = wcslen(item->name);
    return length == 0 || item->name[length - 1] != L'/';
}

// Tests the item under the cursor first, so FindNext has to step on before it calls this.
bool CArchiveHandle::Seek(const wchar_t* pattern) {
    for (; m_cursor < m_itemCount; m_cursor++)
        if (IsListable(m_cursor, pattern)) return true;
    // With 5 items a failed search leaves the cursor at 4, and another FindNext tries 5 and
    // returns to 4. For an empty archive the all-ones value wraps to 0 on the next step.
    m_cursor = m_itemCount - 1;  // all ones for an empty archive
    return false;
}

bool CArchiveHandle::FindFirst(const wchar_t* pattern) {
    m_cursor = 0;
    if (m_unpacker == nullptr) return false;
    return Seek(pattern);
}

bool CArchiveHandle::FindNext(const wchar_t* pattern) {
    m_cursor++;
    if (m_unpacker == nullptr) return false;
    return Seek(pattern);
}

// Leaves the cursor alone and skips the IsListable test, so it finds directories as well. Unlike
// in FindFirst, a null pattern matches nothing.
i64 CArchiveHandle::FindItem(const wchar_t* pattern) {
    if (m_unpacker == nullptr || pattern == nullptr) return -1;
    for (u64 i = 0; i < m_itemCount; i++) {
        ZIPLIBITEM* item = m_unpacker->GetItem(i);
        if (WildcardMatchNoCaseW(pattern, item != nullptr ? item->name : L"")) return i64(i);
    }
    return -1;
}

i32 CArchiveHandle::SetCurrentItem(u64 index) {
    // In an empty archive this refuses every index, 0 included.
    if (index >= m_itemCount) return kUnpackInvalidHandle;
    m_cursor = index;
    return kUnpackOk;
}

const wchar_t* CArchiveHandle::GetItemName() {
    ZIPLIBITEM* item = m_unpacker != nullptr ? m_unpacker->GetItem(m_cursor) : nullptr;
    return item != nullptr ? item->name : g_EmptyWideString;
}

u64 CArchiveHandle::GetItemPackedSize() {
    ZIPLIBITEM* item = m_unpacker != nullptr ? m_unpacker->GetItem(m_cursor) : nullptr;
    return item != nullptr ? item->GetPackedSize() : 0;
}

u64 CArchiveHandle::GetItemSize() {
    ZIPLIBITEM* item = m_unpacker != nullptr ? m_unpacker->GetItem(m_cursor) : nullptr;
    return item != nullptr ? item->GetSize() : 0;
}

i32 CArchiveHandle::ExtractItem(CMyStream* output, const char* password, bool checkCrc) {
    if (m_unpacker == nullptr) return kUnpackOk;
    // The three multi-volume types carry the extract flag in the table, so they have to be named
    // here to be refused.
    if ((m_typeFlags & kArchiveFlagExtract) == 0 || m_type == kArchiveEllTechVolume || m_type == kArchiveZipVolume ||
        m_type == kArchiveInnerMediaVolume) {
        if (output != nullptr) output->Flush();
        return kUnpackNotSupported;
    }
    ZIPLIBITEM* item = m_unpacker->GetItem(m_cursor);
    if (item == nullptr || item->GetPackedSize() == 0) return kUnpackOk;
    // A null password keeps the one the reader already has.
    if (password != nullptr) m_unpacker->SetPassword(password);
    CMyStreamNull discard(true);
    CMyStream* target = output != nullptr ? output : &discard;
    u32 crc = 0, kind = 0;
    i32 rc;
    try {
        rc = m_unpacker->Extract(m_cursor, target, &crc, &kind);
    } catch (i32 code) {
        rc = code;  // a reader that let its decoder's result escape
    }
    if (output != nullptr) output->Flush();
    // A check value of 0 from the reader is not compared. If it reports 0x1234 and the item stores
    // 0, the result is -25, except for kind 2, where it stays 0.
    if (checkCrc && rc == kUnpackOk && crc != 0 && crc != item->crc && !(kind == 2 && item->crc == 0))
        return kUnpackBadCrc;
    return rc;
}

i32 CArchiveHandle::TestAll(const char* password) {
    if (m_unpacker == nullptr) return kUnpackOk;
    CMyStreamNull sink(true);
    m_cursor = 0;
    // Moves the handle's cursor: after a failure it stands on the item that failed, after a full
    // run on the last item.
    for (bool more = Seek(nullptr); more; more = FindNext(nullptr)) {
        i32 rc = ExtractItem(&sink, password, true);
        if (rc != kUnpackOk) return rc;
    }
    return kUnpackOk;
}

void CArchiveHandle::SetUserValue(u64 value) {
    m_userValue = value;
    // An open reader gets the new limit at once; the copy in the handle is for a reader created
    // later.
    if (m_unpacker != nullptr) m_unpacker->m_userValue = value;
}
