/*
 * Lists a cabinet's files as archive items and extracts them one at a time. Open has to succeed
 * before Extract is called: it creates the manager and fills an array that leads from an item's
 * index to its file entry. Both calls move the shared input stream, so its position is kept
 * afterwards and restored before the next extraction, which lets the manager go on inside a
 * half-decoded folder.
 */
#include "unpack/cab/CUnpackCAB.h"

#include <cstdlib>

#include "streams/stream/CMyStream.h"
#include "unpack/cab/CabDecompressor.h"

CUnpackCAB::~CUnpackCAB() {
    delete m_manager;
    // Only the pointer array belongs to this object; the entries it points to were freed with the
    // manager.
    free(m_files);
}

i32 CUnpackCAB::Open(u64* count) {
    *count = 0;
    m_io.archive = m_input;
    if (m_input == nullptr || m_input->Seek(0, 0) != 0) return kUnpackBadDirectory;
    m_manager = new CabDecompressor(&m_io);
    bool search = m_startOffset != 0;
    CabinetInfo* first = search ? m_manager->Search() : m_manager->OpenAt0();
    if (first == nullptr) return kUnpackBadDirectory;
    u64 files = 0;
    for (CabFile* f = first->files; f != nullptr; f = f->next) files++;
    // At least one slot is requested, since malloc(0) may return null and would look like lack of
    // memory.
    m_files = static_cast<CabFile**>(malloc((files != 0 ? files : 1) * sizeof(CabFile*)));
    if (m_files == nullptr) return kUnpackNoMemory;
    for (CabFile* f = first->files; f != nullptr; f = f->next) {
        ZIPLIBITEM32* item = new ZIPLIBITEM32;
        item->SetNameMultibyte(f->name);
        item->SetSizes(f->length, f->length, 0);
        u64 index = GetItemCount();
        if (!AppendItem(item)) return kUnpackNoMemory;
        m_files[index] = f;
    }
    if (search) m_endOffset = u32(first->baseOffset + first->length);
    *count = GetItemCount();
    m_savedPosition = m_input->Seek(0, 1);
    return kUnpackOk;
}

i32 CUnpackCAB::Extract(u64 index, CMyStream* output, u32* crc, u32*) {
    *crc = 0;
    if (index >= GetItemCount() || ItemAt(index) == nullptr) return kUnpackBadDirectory;
    CabFile* file = m_files[index];
    if (file == nullptr || file->folder == nullptr) return kUnpackOk;
    if (file->length > m_userValue) return kUnpackOverflow;
    m_input->Seek(i64(m_savedPosition), 0);
    m_io.output = output;
    i32 rc = m_manager->ExtractFile(file, output);
    m_savedPosition = m_input->Seek(0, 1);
    return rc;
}
