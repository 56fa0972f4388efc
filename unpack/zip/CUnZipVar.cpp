/*
 * Seeks straight to a member's packed data and decodes it, and builds the item records under which
 * such members are listed.
 */
#include "unpack/zip/CUnZipVar.h"

#include "streams/stream/CMyStream.h"

i32 CUnZipVar::Extract(u64 index, CMyStream* output, u32* crc, u32* kind) {
    m_current = ItemAt(index);
    if (m_current == nullptr) return kUnpackDecodeError;
    m_output = output;
    u64 offset = m_current->GetDataOffset();
    if (m_input->Seek(i64(offset), 0) != offset) return kUnpackReadError;
    return ExtractCurrent(crc, kind, nullptr, 0);
}

bool CUnZipVar::AppendMember(const char* name, u32 method, u32 crc, u64 packedSize, u64 size, u64 dataOffset,
                             u32 attributes, u32 internalAttributes) {
    ZIPLIBITEM64* item = new ZIPLIBITEM64;
    item->method = method;
    item->crc = crc;
    item->attributes = attributes;
    item->internalAttributes = internalAttributes;
    item->SetSizes(packedSize, size, dataOffset);
    if (!item->SetNameMultibyte(name)) {
        // The record is not in the list yet, so nothing else would free it when the name cannot be
        // set.
        delete item;
        return false;
    }
    return AppendItem(item);
}
