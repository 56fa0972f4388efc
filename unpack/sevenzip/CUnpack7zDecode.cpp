// Decoding of 7z folders: the decoder chain of a folder, built from its
// coders and bind pairs, and the copy of one file out of it.
#include <cstdlib>
#include <cstring>

#include "core/text/Checksum.h"
#include "unpack/sevenzip/CMyStreamUnpackAes.h"
#include "unpack/sevenzip/CMyStreamUnpackBCJ.h"
#include "unpack/sevenzip/CMyStreamUnpackBCJ2.h"
#include "unpack/sevenzip/CMyStreamUnpackBzip2.h"
#include "unpack/sevenzip/CMyStreamUnpackDeflate.h"
#include "unpack/sevenzip/CMyStreamUnpackDelta.h"
#include "unpack/sevenzip/CMyStreamUnpackLzma.h"
#include "unpack/sevenzip/CMyStreamUnpackPpmd.h"
#include "unpack/sevenzip/CUnpack7z.h"
#include "unpack/sevenzip/SevenZipAes.h"

namespace {

constexpr u32 kCopyPiece = 65536;

// What the recursive chain builder needs of the reader.
struct ChainBuild {
    SevenZipStreamsInfo* info;
    SevenZipFolder* folder;
    CMyStream* archive;
    u64 packBase;  // stream offset of the first pack stream
    const char* password;
    SevenZipAes** aes;
    i32* lastError;
    CMyStreamUnpack** list;
    // Also the next free slot of list. The built flags let a coder add one stream at most, so it
    // stays within the coderCount slots.
    u32 count;
    // Set once a coder has been entered. A second visit means a cycle or an output used twice, and
    // is refused.
    u8 built[CUnpack7z::kMaxCoders];
    // First in stream of each coder in the numbering that runs through the whole folder: coders
    // with 4, 1 and 1 inputs get 0, 4 and 5. outStart does the same for out streams.
    u32 inStart[CUnpack7z::kMaxCoders];
    u32 outStart[CUnpack7z::kMaxCoders];
};

CMyStreamUnpack* Fail(ChainBuild* b, i32 code) {
    *b->lastError = code;
    return nullptr;
}

// The source of one in stream: another coder's output or a pack stream.
bool InputOf(ChainBuild* b, u64 inIndex, u32 depth, CMyStream** source, u64* start);

// Finds the coder that owns outIndex, builds its inputs through InputOf, which calls back here for
// bound ones, and only then makes the coder's own stream. Inputs therefore enter the list before
// their consumer, the order DestroyChain relies on. On null, the streams made so far stay in the
// list for the caller to destroy.
CMyStreamUnpack* BuildOutput(ChainBuild* b, u64 outIndex, u32 depth) {
    SevenZipFolder& folder = *b->folder;
    u64 coderCount = folder.coders.Count();
    u64 c = 0;
    while (c < coderCount && !(outIndex >= b->outStart[c] && outIndex < b->outStart[c] + folder.coders[c].outCount)) c++;
    if (c == coderCount || depth > coderCount || b->built[c]) return Fail(b, kUnpackBadDirectory);
    b->built[c] = 1;
    SevenZipCoder& coder = folder.coders[c];
    if (coder.outCount != 1) return Fail(b, kUnpackUnknownMethod);
    // ReadUnpackInfo stores one size per out stream of the folder, so outIndex is a valid index
    // here.
    u64 limit = folder.unpackSizes[outIndex];
    const u8* props = coder.props.Count() != 0 ? &coder.props[0] : nullptr;
    u32 propCount = u32(coder.props.Count());
    u32 wantedInputs = coder.methodId == kSevenZipBcj2 ? 4 : 1;
    // Settles whether the method is known before any input is built, so a refused coder does not
    // first set up the ones that feed it.
    switch (coder.methodId) {
        case kSevenZipCopy: case kSevenZipLzma: case kSevenZipLzma2: case kSevenZipBzip2: case kSevenZipDeflate:
        case kSevenZipDelta: case kSevenZipBcj: case kSevenZipBcj2: case kSevenZipAes:
            break;
        case kSevenZipPpmd:
            // Orders and memory beyond what the decoder makes (the memory
            // cap of one model) are a method it does not support.
            if (!CMyStreamUnpackPpmd::PropertiesUsable(props, propCount)) return Fail(b, kUnpackUnknownMethod);
            break;
        // An unlisted method whose id starts with 06, the 7z range for encryption, is reported as
        // a password error.
        default: return Fail(b, coder.firstIdByte == 0x06 ? kUnpackBadPassword : kUnpackUnknownMethod);
    }
    // This also keeps the loop below within sources and starts, whose four entries are what BCJ2
    // needs.
    if (coder.inCount != wantedInputs) return Fail(b, kUnpackUnknownMethod);
    CMyStream* sources[4];
    u64 starts[4];
    for (u32 i = 0; i < wantedInputs; i++)
        if (!InputOf(b, b->inStart[c] + i, depth + 1, &sources[i], &starts[i])) return nullptr;

    CMyStreamUnpack* stream = nullptr;
    switch (coder.methodId) {
        case kSevenZipCopy: stream = new CMyStreamUnpackCopy(sources[0], starts[0], limit); break;
        case kSevenZipLzma:
            // The dictionary size follows the first property byte, low byte first: 00 00 00 01
            // gives 0x01000000, which is 16 MiB. A zero from SevenZipEffectiveDictionary refuses
            // the method before a decoder is made.
            if (propCount != 5 || SevenZipEffectiveDictionary(u32(props[1]) | u32(props[2]) << 8 |
                                                                  u32(props[3]) << 16 | u32(props[4]) << 24,
                                                              limit) == 0)
                return Fail(b, kUnpackUnknownMethod);
            stream = new CMyStreamUnpackLzma(sources[0], starts[0], limit, props, propCount);
            break;
        case kSevenZipLzma2: {
            if (propCount != 1 || props[0] > 40) return Fail(b, kUnpackUnknownMethod);
            // The low bit picks a factor of 2 or 3 and the rest gives the shift: 24 yields 2 <<
            // 23, or 16 MiB, and 25 yields 3 << 23, or 24 MiB. For 40 the formula would give 2 <<
            // 31, one more than 32 bits hold, hence the fixed value.
            u64 dictionary = props[0] == 40 ? 0xFFFFFFFFull : u64(2 | (props[0] & 1)) << (props[0] / 2 + 11);
            if (SevenZipEffectiveDictionary(dictionary, limit) == 0) return Fail(b, kUnpackUnknownMethod);
            stream = new CMyStreamUnpackLzma2(sources[0], starts[0], limit, props, propCount);
            break;
        }
        case kSevenZipBzip2: stream = new CMyStreamUnpackBzip2(sources[0], starts[0], limit); break;
        case kSevenZipDeflate: stream = new CMyStreamUnpackDeflate(sources[0], starts[0], limit); break;
        case kSevenZipPpmd:
            stream = new CMyStreamUnpackPpmd(sources[0], starts[0], limit, props, propCount);
            break;
        case kSevenZipDelta:
            if (propCount > 1) return Fail(b, kUnpackUnknownMethod);
            stream = new CMyStreamUnpackDelta(sources[0], starts[0], limit, props, propCount);
            break;
        case kSevenZipBcj:
            if (propCount != 0) return Fail(b, kUnpackUnknownMethod);  // a start offset is never written
            stream = new CMyStreamUnpackBCJ(sources[0], starts[0], limit);
            break;
        case kSevenZipBcj2: stream = new CMyStreamUnpackBCJ2(sources, starts, limit); break;
        case kSevenZipAes: {
            // From here on a failure most likely means a wrong password.
            *b->lastError = kUnpackBadPassword;
            // Nothing can be derived without a password. The code set just above is what the
            // caller picks up through TakeLastError.
            if (b->password == nullptr || b->password[0] == 0) return nullptr;
            // The reader's state derives (and remembers) the key; each
            // stream decrypts with a state of its own.
            if (*b->aes == nullptr) *b->aes = new SevenZipAes();
            SevenZipAes* derive = *b->aes;
            if (!derive->SetProperties(props, propCount)) return nullptr;
            derive->SetPasswordAndDerive(b->password);
            SevenZipAes* own = new SevenZipAes();
            // The result needs no test, because derive accepted the same properties above.
            own->SetProperties(props, propCount);
            own->UseKey(derive->Key());
            stream = new CMyStreamUnpackAes(sources[0], starts[0], limit, own);
            break;
        }
    }
    b->list[b->count++] = stream;
    return stream;
}

bool InputOf(ChainBuild* b, u64 inIndex, u32 depth, CMyStream** source, u64* start) {
    SevenZipFolder& folder = *b->folder;
    // Bind pairs are searched first: a bound in stream reads another coder's output from position
    // 0. Only an unbound one is looked up among the pack streams.
    for (u64 i = 0; i < folder.bindIn.Count(); i++) {
        if (folder.bindIn[i] != inIndex) continue;
        *source = BuildOutput(b, folder.bindOut[i], depth);
        *start = 0;
        return *source != nullptr;
    }
    for (u64 k = 0; k < folder.packedStreams.Count(); k++) {
        if (folder.packedStreams[k] != inIndex) continue;
        // k counts within the folder and firstPackStream turns it into an index over all folders.
        // BuildChain has checked the range against packSizes, and packStarts has the same length.
        u64 pack = folder.firstPackStream + k;
        u64 offset = b->info->packStarts[pack];
        // A wrapped offset leaves the loop and ends in the failure below.
        if (b->packBase + offset < offset) break;
        *source = b->archive;
        *start = b->packBase + offset;
        return true;
    }
    Fail(b, kUnpackBadDirectory);
    return false;
}

}  // namespace

// Numbers the folder's streams, then builds backward from mainOut, the out stream that feeds no
// other coder. The list is handed over even when the result is null, so callers destroy it in both
// cases. The early returns leave m_lastError untouched, and the value it held before the call is
// then what gets reported.
CMyStreamUnpack* CUnpack7z::BuildChain(SevenZipStreamsInfo* info, u64 folderIndex, CMyStreamUnpack*** list,
                                       u32* listCount) {
    *list = nullptr;
    *listCount = 0;
    if (folderIndex >= info->folders.Count()) return nullptr;
    SevenZipFolder* folder = &info->folders[folderIndex];
    u64 coderCount = folder->coders.Count();
    if (folder->firstPackStream + folder->packedStreams.Count() > info->packSizes.Count()) return nullptr;
    // Pack positions count from the end of the 32-byte start header.
    u64 base = m_startOffset + 32;
    if (base + info->packPos < base) return nullptr;
    ChainBuild b{};
    b.info = info;
    b.folder = folder;
    b.archive = m_input;
    b.packBase = base + info->packPos;
    b.password = Password();
    b.aes = &m_aes;
    b.lastError = &m_lastError;
    u32 in = 0, out = 0;
    for (u64 c = 0; c < coderCount; c++) {
        b.inStart[c] = in;
        b.outStart[c] = out;
        in += folder->coders[c].inCount;
        out += folder->coders[c].outCount;
    }
    b.list = static_cast<CMyStreamUnpack**>(calloc(coderCount, sizeof(CMyStreamUnpack*)));
    if (b.list == nullptr) return nullptr;
    CMyStreamUnpack* output = BuildOutput(&b, folder->mainOut, 0);
    *list = b.list;
    *listCount = b.count;
    return output;
}

void CUnpack7z::DestroyChain(CMyStreamUnpack*** list, u32* listCount) {
    // Newest first: a stream may read from the ones made before it.
    for (u32 i = *listCount; i-- > 0;) delete (*list)[i];
    free(*list);
    *list = nullptr;
    *listCount = 0;
}

void CUnpack7z::DestroyCachedChain() {
    DestroyChain(&m_chain, &m_chainCount);
    m_chainOutput = nullptr;
    // This value matches no folder, so the next ExtractFile builds a new chain.
    m_chainFolder = ~0ull;
}

// Callers use this to choose an error code: bad data out of an encrypted folder is taken as the
// sign of a wrong password.
bool CUnpack7z::FolderHasAes(const SevenZipFolder& folder) const {
    for (u64 c = 0; c < folder.coders.Count(); c++)
        if (folder.coders[c].methodId == kSevenZipAes) return true;
    return false;
}

i32 CUnpack7z::DecodeHeaderFolder(SevenZipStreamsInfo* info, u8** data, u64* size) {
    *data = nullptr;
    *size = 0;
    if (info->folders.Count() == 0) return kUnpackBadDirectory;
    SevenZipFolder& folder = info->folders[0];
    u64 total = folder.UnpackSize();
    // The buffer is bounded by the archive's own length too: a 1000-byte stream allows 1000 * 2048
    // + 65536 = 2113536 bytes.
    if (total > kMaxHeaderSize || total > m_streamSize * 2048 + 65536) return kUnpackBadDirectory;
    // The default for those exits of BuildChain that set no code of their own.
    m_lastError = kUnpackBadPassword;
    CMyStreamUnpack** list = nullptr;
    u32 count = 0;
    CMyStreamUnpack* output = BuildChain(info, 0, &list, &count);
    i32 rc = kUnpackOk;
    // An empty header still gets one byte, so a null buffer can only mean that memory ran out.
    u8* buffer = output != nullptr ? static_cast<u8*>(malloc(total != 0 ? total : 1)) : nullptr;
    if (output == nullptr) {
        rc = TakeLastError();
    } else if (buffer == nullptr) {
        rc = kUnpackNoMemory;
    } else {
        u64 done = 0;
        while (done < total) {
            u32 piece = total - done < kCopyPiece ? u32(total - done) : kCopyPiece;
            u32 got = output->Read(buffer + done, piece);
            done += got;
            if (got < piece) break;
        }
        // The CRC register starts at all ones and is inverted at the end, as CRC-32 requires.
        // ExtractFile does the same piece by piece.
        if (done != total || (folder.crcDefined && (Crc32Update(buffer, total, 0xFFFFFFFFu) ^ 0xFFFFFFFFu) != folder.crc))
            rc = kUnpackBadPassword;
    }
    // The decoded bytes are in buffer by now, so the chain is dropped on success and failure
    // alike.
    DestroyChain(&list, &count);
    m_lastError = kUnpackBadDirectory;
    if (rc != kUnpackOk) {
        free(buffer);
        return rc;
    }
    *data = buffer;
    *size = total;
    return kUnpackOk;
}

i32 CUnpack7z::ExtractFile(u64 fileIndex, CMyStream* output) {
    const SevenZipFile& file = m_files[fileIndex];
    if (file.size > m_userValue) return kUnpackOverflow;
    // m_chainFolder is set only after a successful build, so a failed set-up is not mistaken for a
    // cached chain.
    if (m_chainFolder != file.folder || m_chainOutput == nullptr) {
        DestroyCachedChain();
        m_chainOutput = BuildChain(&m_main, file.folder, &m_chain, &m_chainCount);
        if (m_chainOutput == nullptr) {
            DestroyCachedChain();
            return TakeLastError();
        }
        m_chainFolder = file.folder;
    }
    bool encrypted = FolderHasAes(m_main.folders[file.folder]);
    i32 damaged = encrypted ? kUnpackBadPassword : kUnpackBadDirectory;
    u8* buffer = static_cast<u8*>(malloc(kCopyPiece));
    if (buffer == nullptr) return kUnpackNoMemory;
    u64 done = 0;
    u32 crc = 0xFFFFFFFFu;
    i32 rc = kUnpackOk;
    // The offset is the sum of the sizes before this file in its folder: after files of 300 and
    // 200 bytes, the third starts at 500.
    if (m_chainOutput->Seek(i64(file.offset), 0) != file.offset) rc = damaged;
    while (rc == kUnpackOk && done < file.size) {
        u32 piece = file.size - done < kCopyPiece ? u32(file.size - done) : kCopyPiece;
        u32 got = m_chainOutput->Read(buffer, piece);
        if (got != 0 && output->Write(buffer, got) != got) rc = kUnpackWriteError;
        crc = Crc32Update(buffer, got, crc);
        done += got;
        // A write error noted just above takes precedence over a short read.
        if (got < piece && rc == kUnpackOk) rc = damaged;
    }
    free(buffer);
    // For a file of size 0 the loop does not run and the value is 0, which is the CRC-32 of no
    // data.
    if (rc == kUnpackOk && file.crcDefined && (crc ^ 0xFFFFFFFFu) != file.crc)
        rc = encrypted ? kUnpackBadPassword : kUnpackBadCrc;
    // A wrong key leaves nothing worth keeping.
    if (rc == kUnpackBadPassword) DestroyCachedChain();
    return rc;
}
