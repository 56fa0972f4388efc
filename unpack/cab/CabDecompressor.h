#pragma once
// The cabinet set manager: reads cabinet directories (at offset 0, or by
// scanning a whole stream for embedded cabinets), joins consecutive parts
// of a set, and extracts files folder by folder through the decoders.
// Everything it reads comes from archives: untrusted; every length is
// checked against the bytes available before use.

#include "unpack/cab/CUnCabIO.h"
#include "unpack/cab/CabRecords.h"

class CabDecompressor;
struct CabDecompressState;

// The extraction adapter: Read hands the decoders the current folder's
// compressed bytes block by block, Write counts and forwards decoded bytes
// (to nothing while the extraction skips to a file's offset).
class CUnCabIOCabd : public CUnCabIO {
public:
    CUnCabIOCabd(CabDecompressor* manager, CabDecompressState* state) : m_manager(manager), m_state(state) {}
    i32 Read(CMyStream* stream, void* buffer, i32 count) override;
    i32 Write(CMyStream* stream, const void* buffer, i32 count) override;

private:
    CabDecompressor* m_manager;
    CabDecompressState* m_state;
};

struct CabDecompressState {
    static constexpr u32 kInputSize = 32768 + 6144;

    CabFolder* folder = nullptr;
    CabFolderSegment* segment = nullptr;
    u32 offsetReached = 0;  // uncompressed bytes of the folder produced so far
    u32 blocksRead = 0;
    CUnCabIOCabd* io = nullptr;
    CUnCabDecompress* decoder = nullptr;
    u16 compressionType = 0;
    CabinetInfo* inputCabinet = nullptr;
    CMyStream* inputStream = nullptr;
    CMyStream* output = nullptr;  // null while skipping
    u8 input[kInputSize];
    u32 inputPos = 0, inputEnd = 0;
};

class CabDecompressor {
public:
    static constexpr u32 kSearchBufferSize = 32768;
    static constexpr u32 kDecoderBufferSize = 4096;

    explicit CabDecompressor(CUnCabIO* io) : m_io(io) {}
    CabDecompressor(const CabDecompressor&) = delete;
    CabDecompressor& operator=(const CabDecompressor&) = delete;
    // Frees every cabinet read and the decompression state.
    ~CabDecompressor();

    // Fills cabinet from the cabinet at offset; 0, -2 (not a cabinet, a
    // name not terminated) or -11 (seek or read failed). A file table that
    // ends early is kept as far as it was read. minimum: the smallest total
    // length accepted (a scan takes only larger ones).
    i32 ReadHeaders(CMyStream* stream, CabinetInfo* cabinet, u64 offset, u32 minimum = kCabScanMinimum);
    // The cabinet at offset 0 of the archive stream, or null (LastError()).
    CabinetInfo* OpenAt0();
    // Scans the whole archive stream; the first cabinet found (later ones
    // joined to it as set parts or linked by next), or null.
    CabinetInfo* Search();
    // Joins right after left: 0, -9 (not two separate set ends) or -2 (the
    // parts do not continue each other).
    i32 Merge(CabinetInfo* left, CabinetInfo* right);
    // Frees every cabinet record and the decompression state.
    void Close();

    // Writes file's bytes to output: 0 or a result code.
    i32 ExtractFile(CabFile* file, CMyStream* output);

    i32 LastError() const { return m_lastError; }
    void SetLastError(i32 code) { m_lastError = code; }
    // A data block that could not be read (bad checksum, too large, cut
    // short): the code the extraction reports instead of the decoder's
    // read failure.
    void SetBlockError(i32 code) { m_lastError = m_blockError = code; }
    CabDecompressState* State() { return m_state; }

    // Used by the adapter: reads the next data block of the folder into the
    // state's input buffer.
    i32 ReadDataBlock(CabDecompressState* state, u32* uncompressedSize);

private:
    i32 InitDecoder(u16 compressionType);
    CabinetInfo* NewCabinet();
    // Unlinks a record that was never joined or linked and frees it.
    void DropCabinet(CabinetInfo* cabinet);
    void FreeState();
    i32 ReadDirectory(CMyStream* stream, CabinetInfo* cabinet, u64 offset, u32 minimum);
    void ReadFiles(CMyStream* stream, CabinetInfo* cabinet, u32 fileCount, u32 folderCount);

    CUnCabIO* m_io;
    CabDecompressState* m_state = nullptr;
    CabinetInfo* m_cabinets = nullptr;  // every record, linked by registry
    bool m_repair = false;
    i32 m_lastError = 0;
    i32 m_blockError = 0;
};

// The stream's length, keeping its position; -11 when that fails.
i64 CabGetStreamLength(CMyStream* stream);
