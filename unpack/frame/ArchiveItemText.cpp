/*
 * Copies an archive item's name or content out of the handle into objects that outlive the
 * handle's move to another item.
 */
#include "unpack/frame/ArchiveItemText.h"

#include <stdlib.h>

#include "core/text/Charset.h"
#include "streams/stream/CMyStreamBuf.h"
#include "unpack/frame/CArchiveHandle.h"

void ArchiveItemNameUtf8(CArchiveHandle& archive, FString& name) {
    const wchar_t* wide = archive.GetItemName();
    // One more byte for the terminating zero.
    char* text = static_cast<char*>(malloc(WcsUtf8Length(wide) + 1));
    if (text == nullptr) throw FX_NoMem();
    WcsToUtf8(text, wide);
    name.SetCStr(text);
    free(text);
}

CMyStreamBuf* ExtractArchiveItemToMemory(CArchiveHandle& archive, u64 maxBytes) {
    CMyStreamBuf* content = new CMyStreamBuf(65536, CMyStreamBuf::kUnlimited, 0, 0, 0);
    archive.SetUserValue(maxBytes);
    const i32 rc = archive.ExtractItem(content, nullptr, true);
    // Lifts the limit again on success and failure alike, or later extractions through this handle
    // would stay capped.
    archive.SetUserValue(~0ull);
    if (rc < 0 || content->Seek(0, 0) != 0) {
        delete content;
        return nullptr;
    }
    return content;
}
