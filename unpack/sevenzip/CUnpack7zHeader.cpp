// Parsing of the 7z header records (the published 7z format) from memory.
#include <cstdlib>
#include <cstring>

#include "core/text/Charset.h"
#include "unpack/sevenzip/CUnpack7z.h"
#include "unpack/sevenzip/SevenZipReader.h"

namespace {

// Record ids of the 7z header, one byte each. ReadFilesInfo also accepts some ids that have no
// name here and skips their records whole.
enum : u8 {
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kAdditionalStreams = 0x03,
    kMainStreams = 0x04,
    kFilesInfo = 0x05,
    kPackInfo = 0x06,
    kUnpackInfo = 0x07,
    kSubStreamsInfo = 0x08,
    kSize = 0x09,
    kCrc = 0x0A,
    kFolder = 0x0B,
    kCodersUnpackSize = 0x0C,
    kUnpackStreamCount = 0x0D,
    kEmptyStream = 0x0E,
    kEmptyFile = 0x0F,
    kAnti = 0x10,
    kNames = 0x11,
    kEncodedHeader = 0x17,
};

// n bits, most significant first, into out (0 or 1 per entry).
bool ReadBits(SevenZipReader* r, u64 n, ByteArray* out) {
    // n bits take (n + 7) / 8 bytes, so 10 bits need two. Testing this against the input first
    // keeps a bad count from driving the allocation.
    if ((n + 7) / 8 > r->Remaining() || !out->Reset(n)) {
        r->failed = true;
        return false;
    }
    u8 byte = 0;
    for (u64 i = 0; i < n; i++) {
        // A new byte is fetched every eight entries: 0xA0 yields 1, 0, 1 and five zeros. Unused
        // low bits of the last byte are ignored.
        if (i % 8 == 0) byte = r->ReadByte();
        (*out)[i] = (byte >> (7 - i % 8)) & 1;
    }
    return true;
}

// A CRC vector of n entries: the all-defined byte (a partly defined vector
// is not supported), then n CRCs.
bool ReadDigests(SevenZipReader* r, u64 n, ByteArray* defined, SevenZipArray<u32>* crcs) {
    // The tests run left to right: the flag byte is consumed first, then n is held against the
    // four bytes each CRC takes, and only then are the arrays made.
    if (r->ReadByte() == 0 || n > r->Remaining() / 4 || !defined->Reset(n) || !crcs->Reset(n)) return false;
    for (u64 i = 0; i < n; i++) {
        (*defined)[i] = 1;
        (*crcs)[i] = r->ReadUInt32();
    }
    return !r->failed;
}

}  // namespace

// Parses a plain header, or unwraps an encoded one. An encoded header only describes a packed
// folder, which is decoded into memory and parsed by a recursive call. Results go straight into
// m_main and m_files, so after a failure these may be partly filled; Open clears them between its
// recovery attempts.
i32 CUnpack7z::ReadHeader(SevenZipReader* r, u32 depth) {
    u8 id = r->ReadByte();
    if (id == kEncodedHeader) {
        // Depths 0 to 3 may unwrap, so at most four encoded layers are followed.
        if (depth >= 4) return kUnpackBadDirectory;
        SevenZipStreamsInfo packed;
        if (!ReadStreamsInfo(r, &packed)) return kUnpackBadDirectory;
        u8* data = nullptr;
        u64 size = 0;
        i32 rc = DecodeHeaderFolder(&packed, &data, &size);
        if (rc != kUnpackOk) return rc;
        SevenZipReader inner(data, size);
        rc = ReadHeader(&inner, depth + 1);
        // Names, sizes and coder properties were copied out during parsing, so nothing kept in
        // m_main or m_files points into this buffer.
        free(data);
        // A header that decoded but makes no sense was decrypted with the
        // wrong key.
        if (rc == kUnpackBadDirectory && FolderHasAes(packed.folders[0])) rc = kUnpackBadPassword;
        return rc;
    }
    if (id != kHeader) return kUnpackBadDirectory;
    for (;;) {
        id = r->ReadByte();
        // Tested before the switch, so that an id from a failed read is not acted on.
        if (r->failed) return kUnpackBadDirectory;
        switch (id) {
            case kEnd: return kUnpackOk;
            case kAdditionalStreams: {
                // Parsed only to move the reader past the record; the result is dropped.
                SevenZipStreamsInfo additional;
                if (!ReadStreamsInfo(r, &additional)) return kUnpackBadDirectory;
                break;
            }
            case kMainStreams:
                if (!ReadStreamsInfo(r, &m_main)) return kUnpackBadDirectory;
                break;
            case kFilesInfo:
                if (!ReadFilesInfo(r)) return kUnpackBadDirectory;
                break;
            default: return kUnpackBadDirectory;  // archive properties and unknown records
        }
    }
}

// Fills info from the pack, unpack and substream records up to the end id. The substream record
// has to follow the unpack record, because it divides the folders made there. A list that ends at
// once, without a single record, is refused.
bool CUnpack7z::ReadStreamsInfo(SevenZipReader* r, SevenZipStreamsInfo* info) {
    bool any = false;
    for (;;) {
        u8 id = r->ReadByte();
        if (r->failed) return false;
        switch (id) {
            case kEnd: return any;
            case kPackInfo:
                if (!ReadPackInfo(r, info)) return false;
                break;
            case kUnpackInfo:
                if (!ReadUnpackInfo(r, info)) return false;
                break;
            case kSubStreamsInfo:
                if (!ReadSubStreamsInfo(r, info)) return false;
                break;
            default: return false;
        }
        any = true;
    }
}

bool CUnpack7z::ReadPackInfo(SevenZipReader* r, SevenZipStreamsInfo* info) {
    info->packPos = r->ReadNumber();
    // Each size takes at least one byte, so the bytes left are an upper bound for the count.
    u64 count = r->ReadBounded(kMaxCount < r->Remaining() ? kMaxCount : r->Remaining());
    if (r->failed || !info->packSizes.Reset(count) || !info->packStarts.Reset(count)) return false;
    for (;;) {
        u8 id = r->ReadByte();
        if (r->failed) return false;
        if (id == kEnd) break;
        if (id == kSize) {
            u64 offset = 0;
            for (u64 i = 0; i < count; i++) {
                u64 size = r->ReadNumber();
                // The starts are running sums relative to packPos: sizes 100 and 50 give starts 0
                // and 100. A sum that wraps would point back into earlier data, so it is refused.
                if (offset + size < offset) return false;
                info->packStarts[i] = offset;
                info->packSizes[i] = size;
                offset += size;
            }
        } else if (id == kCrc) {
            // Pack stream CRCs are read to get past them and are not kept.
            ByteArray defined;
            SevenZipArray<u32> crcs;
            if (!ReadDigests(r, count, &defined, &crcs)) return false;
        } else {
            return false;
        }
    }
    return !r->failed;
}

// Reads the coders, then the bind pairs that connect them, then the list of in streams fed from
// the archive. Every index is bounded here by the folder's totals, and BuildOutput and InputOf use
// them on that basis. Cycles are not looked for at this stage; the built flags catch them when the
// chain is made.
bool CUnpack7z::ReadFolder(SevenZipReader* r, SevenZipFolder* folder) {
    u64 coderCount = r->ReadBounded(kMaxCoders);
    if (r->failed || coderCount == 0 || !folder->coders.Reset(coderCount)) return false;
    u64 inTotal = 0, outTotal = 0;
    for (u64 c = 0; c < coderCount; c++) {
        SevenZipCoder& coder = folder->coders[c];
        u8 flags = r->ReadByte();
        // The low four bits give the id length, 0x10 announces stream counts and 0x20 properties.
        // A flag byte of 0x23 thus means a three-byte id followed by properties, with no counts
        // stored.
        u32 idLength = flags & 0x0F;
        if ((flags & 0x80) != 0 || idLength > 8) return false;  // alternative methods: never written
        for (u32 i = 0; i < idLength; i++) {
            u8 b = r->ReadByte();
            if (i == 0) coder.firstIdByte = b;
            // The first id byte ends up lowest: 03 01 01 becomes 0x010103.
            coder.methodId |= u64(b) << (8 * i);
        }
        if (flags & 0x10) {
            coder.inCount = u32(r->ReadBounded(kMaxCoders));
            coder.outCount = u32(r->ReadBounded(kMaxCoders));
        }
        if (flags & 0x20) {
            u64 propSize = r->ReadBounded(r->Remaining());
            if (r->failed || !coder.props.Reset(propSize)) return false;
            for (u64 i = 0; i < propSize; i++) coder.props[i] = r->ReadByte();
        }
        inTotal += coder.inCount;
        outTotal += coder.outCount;
    }
    // Keeps the two subtractions below from wrapping. It also means that inTotal is at least 1
    // whenever there is a pair to read.
    if (r->failed || outTotal == 0 || inTotal < outTotal - 1) return false;
    folder->inTotal = inTotal;
    folder->outTotal = outTotal;
    // All out streams but one feed another coder, and the in streams left over read from the
    // archive. A BCJ2 coder with 4 inputs and three coders with 1 input each have 7 in and 4 out
    // streams, which makes 3 pairs and 4 pack streams.
    u64 pairs = outTotal - 1;
    if (!folder->bindIn.Reset(pairs) || !folder->bindOut.Reset(pairs)) return false;
    for (u64 i = 0; i < pairs; i++) {
        folder->bindIn[i] = r->ReadBounded(inTotal - 1);
        folder->bindOut[i] = r->ReadBounded(outTotal - 1);
    }
    u64 packed = inTotal - pairs;
    if (r->failed || packed == 0 || !folder->packedStreams.Reset(packed)) return false;
    // A single pack stream has no stored index; it belongs to the one in stream that no pair
    // binds.
    if (packed == 1) {
        u64 in = 0;
        for (; in < inTotal; in++) {
            bool bound = false;
            for (u64 i = 0; i < pairs; i++) bound = bound || folder->bindIn[i] == in;
            if (!bound) break;
        }
        if (in == inTotal) return false;
        folder->packedStreams[0] = in;
    } else {
        for (u64 i = 0; i < packed; i++) folder->packedStreams[i] = r->ReadBounded(inTotal - 1);
    }
    // The folder's output: the out stream no bind pair consumes.
    u64 out = 0;
    for (; out < outTotal; out++) {
        bool bound = false;
        for (u64 i = 0; i < pairs; i++) bound = bound || folder->bindOut[i] == out;
        if (!bound) break;
    }
    if (out == outTotal) return false;
    folder->mainOut = out;
    return !r->failed;
}

// Reads the folders, then their unpack sizes, then optional CRCs. The sizes come after the last
// folder in the data, one for each out stream, so the second loop depends on the outTotal values
// found by the first.
bool CUnpack7z::ReadUnpackInfo(SevenZipReader* r, SevenZipStreamsInfo* info) {
    if (r->ReadByte() != kFolder) return false;
    u64 count = r->ReadBounded(kMaxCount < r->Remaining() ? kMaxCount : r->Remaining());
    if (r->failed || r->ReadByte() != 0) return false;  // external folders are not supported
    if (!info->folders.Reset(count)) return false;
    u64 packIndex = 0;
    for (u64 f = 0; f < count; f++) {
        SevenZipFolder& folder = info->folders[f];
        if (!ReadFolder(r, &folder)) return false;
        // Folders use up the pack streams in order: if the first folder takes 4, the second starts
        // at 4. BuildChain checks the range against the streams that really exist.
        folder.firstPackStream = packIndex;
        packIndex += folder.packedStreams.Count();
    }
    if (r->ReadByte() != kCodersUnpackSize) return false;
    for (u64 f = 0; f < count; f++) {
        SevenZipFolder& folder = info->folders[f];
        if (!folder.unpackSizes.Reset(folder.outTotal)) return false;
        for (u64 i = 0; i < folder.outTotal; i++) folder.unpackSizes[i] = r->ReadNumber();
    }
    for (;;) {
        u8 id = r->ReadByte();
        if (r->failed) return false;
        if (id == kEnd) break;
        if (id != kCrc) return false;
        ByteArray defined;
        SevenZipArray<u32> crcs;
        if (!ReadDigests(r, count, &defined, &crcs)) return false;
        for (u64 f = 0; f < count; f++) {
            info->folders[f].crcDefined = defined[f] != 0;
            info->folders[f].crc = crcs[f];
        }
    }
    // Without a substreams record every folder holds one file of its own
    // size and CRC.
    for (u64 f = 0; f < count; f++) {
        SevenZipFolder& folder = info->folders[f];
        if (!folder.subSizes.Reset(1) || !folder.subCrcDefined.Reset(1) || !folder.subCrcs.Reset(1)) return false;
        folder.subSizes[0] = folder.UnpackSize();
        folder.subCrcDefined[0] = folder.crcDefined;
        folder.subCrcs[0] = folder.crc;
    }
    return true;
}

// Divides each folder into the files it holds, with their sizes and CRCs. id always holds the
// record id read last and not yet dealt with, which is how the optional records are stepped
// through.
bool CUnpack7z::ReadSubStreamsInfo(SevenZipReader* r, SevenZipStreamsInfo* info) {
    u64 folderCount = info->folders.Count();
    u8 id = r->ReadByte();
    if (id == kUnpackStreamCount) {
        u64 total = 0;
        for (u64 f = 0; f < folderCount; f++) {
            // Every substream after a folder's first has a size record
            // below, so the header's length bounds the count.
            u64 n = r->ReadBounded(r->Remaining() + 1);
            total += n;
            // Tested after every folder, so the total stays small enough that the additions cannot
            // wrap.
            if (total > kMaxCount) return false;
            info->folders[f].unpackStreams = n;
        }
        id = r->ReadByte();
    }
    for (u64 f = 0; f < folderCount; f++) {
        SevenZipFolder& folder = info->folders[f];
        u64 n = folder.unpackStreams;
        // The arrays made by ReadUnpackInfo are remade here to fit the real number of substreams.
        if (!folder.subSizes.Reset(n) || !folder.subCrcDefined.Reset(n) || !folder.subCrcs.Reset(n)) return false;
        if (n == 0) continue;
        u64 sum = 0;
        // One size record serves all folders, so id stays unchanged through the loop and the next
        // id is read after it.
        if (id == kSize) {
            // n - 1 sizes; the last substream takes the rest of the folder.
            if (n - 1 > r->Remaining()) return false;
            for (u64 i = 0; i + 1 < n; i++) {
                u64 size = r->ReadNumber();
                if (sum + size < sum) return false;
                folder.subSizes[i] = size;
                sum += size;
            }
        } else if (n > 1) {
            return false;
        }
        // Without this test the subtraction below could wrap. With a folder of 1000 bytes and
        // stored sizes 300 and 200, the last substream gets 500.
        if (sum > folder.UnpackSize()) return false;
        folder.subSizes[n - 1] = folder.UnpackSize() - sum;
        // The folder's CRC covers the same bytes as its only substream, and no separate digest is
        // stored for it.
        if (n == 1 && folder.crcDefined) {
            folder.subCrcDefined[0] = 1;
            folder.subCrcs[0] = folder.crc;
        }
    }
    if (id == kSize) id = r->ReadByte();
    for (;;) {
        if (r->failed) return false;
        if (id == kEnd) return true;
        if (id != kCrc) return false;
        // One CRC per substream, except where a folder's own CRC covers its
        // single substream.
        u64 count = 0;
        for (u64 f = 0; f < folderCount; f++) {
            const SevenZipFolder& folder = info->folders[f];
            // A folder with its own CRC and one substream adds nothing, and one with 3 substreams
            // adds 3, so the two together need 3 digests.
            if (!(folder.unpackStreams == 1 && folder.crcDefined)) count += folder.unpackStreams;
        }
        ByteArray defined;
        SevenZipArray<u32> crcs;
        if (!ReadDigests(r, count, &defined, &crcs)) return false;
        u64 k = 0;
        for (u64 f = 0; f < folderCount; f++) {
            SevenZipFolder& folder = info->folders[f];
            // This has to skip the same folders as the counting loop, or k would assign digests to
            // the wrong substreams.
            if (folder.unpackStreams == 1 && folder.crcDefined) continue;
            for (u64 i = 0; i < folder.unpackStreams; i++, k++) {
                folder.subCrcDefined[i] = defined[k];
                folder.subCrcs[i] = crcs[k];
            }
        }
        id = r->ReadByte();
    }
}

// Makes m_files and fills it property by property. Each property record carries its own size and
// covers the whole list, so files gain their fields across several passes rather than one file at
// a time.
bool CUnpack7z::ReadFilesInfo(SevenZipReader* r) {
    // Every listed file costs header bytes (at least a name terminator or a
    // flag bit), which bounds the count before the array is made.
    u64 limit = r->Remaining() * 8;
    u64 count = r->ReadBounded(limit < kMaxCount ? limit : kMaxCount);
    if (r->failed || !m_files.Reset(count)) return false;
    u64 emptyStreams = 0;
    for (;;) {
        u8 id = r->ReadByte();
        if (r->failed) return false;
        if (id == kEnd) return true;
        // The record must fit in what is left after its own size number.
        u64 size = r->ReadNumber();
        if (r->failed || size > r->Remaining()) return false;
        // The record gets a reader of its own, limited to its size, and r moves on at once.
        // However much of it a case reads, the next id is found in the right place.
        SevenZipReader p(r->data + r->pos, size);
        r->Skip(size);
        ByteArray bits;
        switch (id) {
            case kEmptyStream:
                if (!ReadBits(&p, count, &bits)) return false;
                // Counted anew because the two records below hold one bit per empty stream, not
                // per file. They therefore have to come after this one.
                emptyStreams = 0;
                for (u64 i = 0; i < count; i++) {
                    m_files[i].emptyStream = bits[i] != 0;
                    emptyStreams += bits[i];
                }
                break;
            case kEmptyFile:
            case kAnti: {
                if (!ReadBits(&p, emptyStreams, &bits)) return false;
                u64 k = 0;
                for (u64 i = 0; i < count; i++) {
                    // k advances only on files without a stream. With empty-stream flags 0 1 0 1 0
                    // and empty-file bits 1 0, file 1 is marked as an empty file and file 3 is
                    // not.
                    if (!m_files[i].emptyStream) continue;
                    if (id == kEmptyFile) m_files[i].emptyFile = bits[k] != 0;
                    else m_files[i].anti = bits[k] != 0;
                    k++;
                }
                break;
            }
            case kNames: {
                if (p.ReadByte() != 0) return false;  // names kept outside the header
                for (u64 i = 0; i < count; i++) {
                    u64 start = p.pos;
                    while (p.Remaining() >= 2 && (p.data[p.pos] | p.data[p.pos + 1]) != 0) p.pos += 2;
                    // The input ended before a terminating zero pair.
                    if (p.Remaining() < 2) return false;
                    u64 bytes = p.pos - start;
                    p.pos += 2;
                    // Sized for one wchar_t per UTF-16 unit and a terminator: a name of two units
                    // has 4 bytes and gets 3 entries.
                    wchar_t* name = static_cast<wchar_t*>(malloc((bytes / 2 + 1) * sizeof(wchar_t)));
                    if (name == nullptr) return false;
                    name[0] = 0;
                    if (bytes != 0) Utf16ToWcs(name, p.data + start, bytes);
                    name[bytes / 2] = 0;
                    // A repeated names record replaces the earlier name without leaking it.
                    free(m_files[i].name);
                    m_files[i].name = name;
                }
                break;
            }
            case 0x12: case 0x13: case 0x14: case 0x15: case 0x18: case 0x19:
                break;  // times, attributes, start positions, padding
            default: return false;
        }
    }
}

// Deals the substreams out to the files in listed order, passing over files without data. Given
// folders with 2 and 1 substreams, the first two files with data share folder 0 and the third
// starts folder 1 at offset 0. More such files than substreams makes the header invalid, while
// substreams left over are not reported.
bool CUnpack7z::MapFiles() {
    u64 folderIndex = 0, sub = 0, offset = 0;
    u64 folderCount = m_main.folders.Count();
    for (u64 i = 0; i < m_files.Count(); i++) {
        SevenZipFile& file = m_files[i];
        if (file.emptyStream || file.emptyFile) continue;
        if (sub == 0) {
            // Folders without substreams hold no file.
            while (folderIndex < folderCount && m_main.folders[folderIndex].unpackStreams == 0) folderIndex++;
            if (folderIndex >= folderCount) return false;
            // Offsets count within the unpacked folder, so each new folder starts again at 0.
            offset = 0;
        }
        SevenZipFolder& folder = m_main.folders[folderIndex];
        file.folder = folderIndex;
        file.substream = sub;
        file.offset = offset;
        file.size = folder.subSizes[sub];
        file.crcDefined = folder.subCrcDefined[sub] != 0;
        file.crc = folder.subCrcs[sub];
        offset += file.size;
        // Returning sub to 0 is also what makes the next file look for a folder again.
        if (++sub == folder.unpackStreams) {
            sub = 0;
            folderIndex++;
        }
    }
    return true;
}

// Lists only files that have data, so directories and empty files get no item. MapFiles must have
// run, since size and CRC come from it.
bool CUnpack7z::BuildItems() {
    for (u64 i = 0; i < m_files.Count(); i++) {
        const SevenZipFile& file = m_files[i];
        if (file.emptyStream || file.emptyFile) continue;
        ZIPLIBITEM64 item;
        item.crc = file.crc;
        item.attributes = 0x20;
        item.SetSizes(1, file.size, 0);
        // The cast loses nothing, as ReadFilesInfo bounds the file count by kMaxCount. Extract
        // reads this index back from the item's private data.
        u32 fileIndex = u32(i);
        if (!AppendItemCopy(item, file.name != nullptr ? file.name : L"", &fileIndex, 4, nullptr)) return false;
    }
    return true;
}
