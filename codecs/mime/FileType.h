#pragma once
// File-type detection by content: classifies bytes from any source (mail
// parts, downloads) into a numeric file-type code, 0 when nothing is
// recognised. Untrusted input: every read stays inside the buffer given, the
// stream's last 1024 bytes and the executable header read from the stream.

#include "core/winport/WinTypes.h"

class CMyStream;

// At most this many leading bytes are looked at.
constexpr u32 kFileTypeScanLimit = 16384;
// Option bit: classify text content further (mail, HTML, scripts ...);
// without it text gives 423 (plain) or 424 (not plain).
constexpr u32 kFileTypeClassifyText = 1;

// One signature row. A row matches when the content holds at least
// offset + length bytes and every pattern byte matches: through the mask in a
// masked row, else equal or the wildcard "?" (0x3F).
struct FileTypeSignature {
    i32 code;
    u32 offset;
    i32 length;    // 1 to 48
    u8 masked;     // nonzero: compare content AND mask with the pattern
    u8 pattern[48];
    u8 mask[7];    // masked rows are at most 7 bytes long
};
static_assert(sizeof(FileTypeSignature) == 68, "signature rows are 68 bytes");

// The signature tables, built once on first use. Table A is tried before the
// text and binary heuristics, table B last for binary content.
const FileTypeSignature* GetFileTypeTableA(u32* count);
const FileTypeSignature* GetFileTypeTableB(u32* count);
// The code of the first row of table that matches the n bytes, or 0.
i32 MatchFileTypeTable(const FileTypeSignature* table, u32 count, const u8* data, u64 n);

// Reads the first 16384 bytes from position 0 of stream and classifies them;
// the stream also serves the executable tests. 0 when nothing could be read.
i32 DetectStreamFileType(CMyStream* stream, u32 options);
// Same as DetectFileType.
i32 DetectBufferFileType(const void* buffer, u64 length, CMyStream* stream, u32 options);
// Classifies the first min(length, 16384) bytes of buffer. stream (may be
// null) holds the same content and lets the executable tests read beyond the
// buffer; its position is changed.
i32 DetectFileType(const void* buffer, u64 length, CMyStream* stream, u32 options);
// Classifies a DOS/Windows executable (buffer starting with "MZ"): self-
// extracting archives, packers, NE/LE/PE kinds. 0 only when the DOS header
// gives an image of at most 512 bytes (or is too short to give one).
i32 ClassifyExecutable(const u8* buffer, u64 n, CMyStream* stream);
