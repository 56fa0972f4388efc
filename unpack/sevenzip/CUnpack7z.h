#pragma once
// CUnpack7z: lists and extracts 7z archives (type 28, and 29 inside a
// self-extracting executable). The header, plain or itself compressed and
// encrypted, is read into memory and parsed; files are mapped onto folders
// and decoded one at a time through a chain of decoder streams built from
// the folder's coders and bind pairs (Copy, LZMA, LZMA2, BZip2, Deflate,
// Delta, BCJ, BCJ2, 7zAES). PPMd and other methods are listed but refused.
//
// Reads untrusted archives: the header size, the counts of folders, coders,
// pack streams and files and the LZMA dictionaries are bounded before
// anything is allocated. Every extracted file is checked against its stored
// CRC-32. The chain of the last folder used stays alive, so the files of a
// solid folder extracted in archive order decode it once.

#include "unpack/frame/CUnpack.h"
#include "unpack/sevenzip/SevenZipDatabase.h"

class CMyStreamUnpack;
class SevenZipAes;
struct SevenZipReader;

class CUnpack7z : public CUnpackT<ZIPLIBITEM64, u64> {
public:
    static constexpr u64 kMaxHeaderSize = 64ull << 20;
    static constexpr u64 kMaxCount = 1ull << 22;  // folders, pack streams, files, substreams
    static constexpr u32 kMaxCoders = 32;         // per folder, and in and out streams per coder

    explicit CUnpack7z(CMyStream* input);
    ~CUnpack7z() override;

    // 0 when the header was read and the items built; -2 for a malformed or
    // unsupported header, -24 when an encoded header fails to decode (a
    // missing or wrong password), -3 for an unsupported method in it. The
    // count is written in either case.
    i32 Open(u64* count) override;
    // 0 with nothing written for an index past the items; else 0 when the
    // file decoded in full and matched its CRC; -18 when it is larger than
    // the output limit; -25 for a CRC mismatch; -24 for a missing or wrong
    // password; -3 for an unsupported method; -10 for a short write; -2 for
    // data that ends early. *crc gets the stored CRC (the check is done
    // here).
    i32 Extract(u64 index, CMyStream* output, u32* crc, u32* kind) override;

    // The last error of a folder set-up, and back to -2.
    i32 TakeLastError();

private:
    // Header parsing (CUnpack7zHeader.cpp).
    i32 ReadHeader(SevenZipReader* r, u32 depth);
    bool ReadStreamsInfo(SevenZipReader* r, SevenZipStreamsInfo* info);
    bool ReadPackInfo(SevenZipReader* r, SevenZipStreamsInfo* info);
    bool ReadUnpackInfo(SevenZipReader* r, SevenZipStreamsInfo* info);
    bool ReadFolder(SevenZipReader* r, SevenZipFolder* folder);
    bool ReadSubStreamsInfo(SevenZipReader* r, SevenZipStreamsInfo* info);
    bool ReadFilesInfo(SevenZipReader* r);
    bool MapFiles();
    bool BuildItems();
    i32 ReadHeaderAt(u64 position, u64 size);

    // Decoding (CUnpack7zDecode.cpp).
    // Builds the decoder chain of the folder; its streams go to *list (a
    // malloc'd array of *listCount, freed with DestroyChain). Its output
    // stream, or null with m_lastError set.
    CMyStreamUnpack* BuildChain(SevenZipStreamsInfo* info, u64 folderIndex, CMyStreamUnpack*** list, u32* listCount);
    static void DestroyChain(CMyStreamUnpack*** list, u32* listCount);
    bool FolderHasAes(const SevenZipFolder& folder) const;
    // Decodes folder 0 of info into a malloc'd buffer (*data, *size).
    i32 DecodeHeaderFolder(SevenZipStreamsInfo* info, u8** data, u64* size);
    i32 ExtractFile(u64 fileIndex, CMyStream* output);
    void DestroyCachedChain();

    SevenZipStreamsInfo m_main;
    SevenZipFileArray m_files;
    i32 m_lastError = -2;
    u64 m_streamSize = 0;
    SevenZipAes* m_aes = nullptr;

    // The chain of the folder decoded last.
    CMyStreamUnpack** m_chain = nullptr;
    u32 m_chainCount = 0;
    CMyStreamUnpack* m_chainOutput = nullptr;
    u64 m_chainFolder = ~0ull;
};
