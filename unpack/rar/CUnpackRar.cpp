#include "unpack/rar/CUnpackRar.h"

#include <cstring>
#include <new>

#include "streams/stream/CMyStream.h"
#include "unpack/frame/ArchiveTypes.h"
#include "unpack/rar/RarArchive.h"
#include "unpack/rar/RarDataIO.h"
#include "unpack/rar/RarUnpack.h"

namespace {

// A password copy for one call, wiped when the call ends.
struct CallPassword {
    char text[kRarMaxPassword + 1] = {};
    explicit CallPassword(const char* password) {
        if (password != nullptr) strncpy(text, password, kRarMaxPassword);
    }
    ~CallPassword() { explicit_bzero(text, sizeof(text)); }
};

bool IsDirectoryOrLabel(const RarFileHeader& f) {
    if ((f.flags & kRarFileDirectory) == kRarFileDirectory) return true;
    return f.hostOs <= 2 && (f.attributes & 0x18) != 0;
}

}  // namespace

CUnpackRar::~CUnpackRar() {
    delete m_unpack;
    delete m_io;
}

u32 CUnpackRar::KeyDerivations() const { return m_io != nullptr ? m_io->KeyDerivations() : 0; }

i32 CUnpackRar::Open(u64* count) {
    CallPassword password(Password());
    i32 rc = ListItems(password.text);
    if (rc == kUnpackBadPassword) return rc;
    *count = GetItemCount();
    return rc == 0 ? kUnpackOk : kUnpackBadDirectory;
}

i32 CUnpackRar::ListItems(const char* password) {
    CRAR_Archive archive(m_input, password);
    if (archive.StartReading(m_startOffset) != 0) return kUnpackBadDirectory;
    u64 dataItems = 0;
    i32 rc = 0;
    for (;;) {
        i32 size = archive.ReadBlockHeader();
        if (size < 0) {
            rc = size;
            break;
        }
        if (size == 0 || archive.m_headType == kRarBlockEnd) break;
        if (archive.m_headType == kRarBlockFile && !IsDirectoryOrLabel(archive.m_file)) {
            const RarFileHeader& f = archive.m_file;
            if (dataItems > kMaxDataItems) break;
            RarItemState state{};
            state.oldFormat = archive.m_oldFormat;
            state.archiveSolid = archive.m_solid;
            state.flags = f.flags;
            state.version = f.version;
            state.method = f.method;
            state.fileCrc = f.fileCrc;
            state.cut = f.cut && f.unpackedSize != 0;
            state.packedSize = f.packedSize;
            state.unpackedSize = f.unpackedSize;
            state.dataOffset = archive.m_dataPos;
            state.solidIndex = dataItems;
            memcpy(state.salt, f.salt, sizeof(state.salt));
            ZIPLIBITEM64* item = new (std::nothrow) ZIPLIBITEM64();
            if (item == nullptr) return kUnpackNoMemory;
            item->method = 0;
            item->crc = f.fileCrc;
            item->attributes = 0x20;
            // A cut item keeps a packed size, so that its extraction runs and
            // reports the missing data instead of an empty file.
            item->SetSizes(state.cut && f.packedSize == 0 ? 1 : f.packedSize, f.unpackedSize, archive.m_dataPos);
            bool ok = item->SetPrivateData(&state, sizeof(state)) &&
                      (f.wideName[0] != 0 ? item->SetName(f.wideName) : item->SetNameMultibyte(f.name));
            if (!ok || !AppendItem(item)) {
                if (!ok) delete item;
                return kUnpackNoMemory;
            }
            if (f.packedSize != 0) dataItems++;
        }
        if (!archive.SeekToNext()) {
            rc = kRarReadFailed;
            break;
        }
        if (m_startOffset != 0) m_endOffset = archive.m_nextBlockPos;
    }
    if (m_startOffset != 0) m_endOffset = archive.Tell();
    return rc;
}

i32 CUnpackRar::Extract(u64 index, CMyStream* output, u32* crc, u32*) {
    *crc = 0;
    ZIPLIBITEM64* item = ItemAt(index);
    if (item == nullptr || item->privateData == nullptr || item->privateLength != sizeof(RarItemState))
        return kUnpackBadDirectory;
    RarItemState state;
    memcpy(&state, item->privateData, sizeof(state));
    if (!m_input->SeekChecked(i64(state.dataOffset), 0)) return kUnpackBadDirectory;
    CallPassword password(Password());
    if (m_io == nullptr) {
        m_io = new (std::nothrow) CRAR_DataIO();
        if (m_io == nullptr) return kUnpackNoMemory;
    }
    // A stored item of a plain archive needs no decoder (nor its 4 MiB
    // window); in a solid archive its bytes feed the window.
    if (m_unpack == nullptr && (state.method != 0x30 || state.archiveSolid)) {
        m_unpack = new (std::nothrow) CRAR_Unpack(m_io);
        if (m_unpack == nullptr || !m_unpack->Ready()) {
            delete m_unpack;
            m_unpack = nullptr;
            return kUnpackNoMemory;
        }
        m_io->Bind(m_unpack);
    }
    i32 rc = m_io->ExtractItem(state, m_input, output, password.text, m_userValue, crc);
    // A checksum of 0 tells the caller that there is nothing to compare; an
    // item that came out empty or damaged must not pass that way.
    if (rc == kUnpackOk && *crc == 0 && state.fileCrc != 0) rc = kUnpackBadCrc;
    // What a cut item gave out is only part of it, whatever the decoder said.
    if (state.cut && (rc == kUnpackOk || rc == kUnpackBadCrc)) rc = kUnpackDecodeError;
    return rc;
}
