// The signature tables of the file-type detection. The rows are written as
// compact literals and expanded into 68-byte rows once, on first use.

#include <pthread.h>
#include <string.h>

#include "codecs/mime/FileType.h"

namespace {

struct RowSource {
    i32 code;
    u32 offset;
    i32 length;
    const char* pattern;  // length bytes; "?" is a wildcard in unmasked rows
    const char* mask;     // null for an unmasked row
};

// Table A: common formats first, then roughly by falling pattern length.
// The Office Open XML row (a ZIP local header whose 19-byte name starts with
// "[Content_Types].xm") must come before the plain ZIP headers.
const RowSource kTableA[] = {
    {1, 0, 3, "\xFF\xD8\xFF", nullptr},                         // JPEG
    {2, 0, 10, "\xFF\xD8\xFF\xE0??JFIF", nullptr},              // JPEG/JFIF
    {3, 0, 10, "\xFF\xD8\xFF\xE1??Exif", nullptr},              // JPEG/Exif
    {4, 0, 6, "GIF8?a", nullptr},                               // GIF
    {5, 0, 4, "\x89PNG", nullptr},                              // PNG
    {9, 7, 7, "**ACE**", nullptr},                              // ACE
    {11, 257, 6, "ustar ", nullptr},                            // GNU tar
    {11, 257, 6, "ustar\0", nullptr},                           // POSIX tar
    {12, 0, 7, "Rar!\x1A\x07\x00", nullptr},                    // RAR 1.5-4
    {12, 0, 8, "Rar!\x1A\x07\x01\x00", nullptr},                // RAR 5
    {13, 0, 4, "MSCF", nullptr},                                // Cabinet
    {30, 0, 5, "%PDF-", nullptr},                               // PDF
    {40, 0, 4, "ID3\x00", "\xFF\xFF\xFF\xF8"},                  // MP3 with ID3v2 tag
    {467, 0, 48,
     "PK\x03\x04??????????????????????\x13\x00??[Content_Types].xm", nullptr},
    {14, 0, 4, "PK\x03\x04", nullptr},                          // ZIP
    {14, 0, 4, "PK\x05\x06", nullptr},                          // empty ZIP
    {14, 0, 4, "PK\x07\x08", nullptr},                          // spanned ZIP
    {14, 0, 4, "PK00", nullptr},                                // spanned ZIP
    {76, 0, 10, "BZh?1AY&SY", nullptr},                         // bzip2 data
    {156, 0, 6, "7z\xBC\xAF\x27\x1C", nullptr},                 // 7-Zip
    {461, 4, 8, "\x6D\x00\x00\x10\x19\x04\x00\x10", nullptr},   // Symbian SIS
    {219, 0, 13, "\x00           \x00", nullptr},               // LBR directory
    {139, 2, 5, "-lh?-", nullptr},                              // LHA
    {139, 2, 5, "-lz?-", nullptr},                              // LHarc
    {212, 20, 4, "\xDC\xA7\xC4\xFD", nullptr},                  // ZOO
    {428, 0, 4, "\x78\x9F\x3E\x22", nullptr},                   // TNEF
    {78, 0, 3, "BZh", nullptr},                                 // bzip2 stream
    {316, 0, 3, "\x1F\x8B\x08", nullptr},                       // gzip
    {101, 0, 2, "\x1F\x9D", nullptr},                           // compress
    {15, 0, 2, "\x60\xEA", nullptr},                            // ARJ
    // Audio and video containers: the ISO media brands that are not video
    // come before the general "ftyp" row.
    {47, 4, 8, "ftypM4A ", nullptr},                            // MPEG-4 audio
    {6, 4, 8, "ftypheic", nullptr},                             // HEIF image
    {6, 4, 8, "ftypheix", nullptr},
    {6, 4, 8, "ftypmif1", nullptr},
    {7, 4, 8, "ftypavif", nullptr},                             // AVIF image
    {51, 4, 8, "ftypqt  ", nullptr},                            // QuickTime
    {58, 4, 7, "ftyp3gp", nullptr},                             // 3GPP
    {50, 4, 4, "ftyp", nullptr},                                // MPEG-4 video, other brands
    {42, 0, 12, "RIFF????WAVE", nullptr},                       // WAVE
    {52, 0, 12, "RIFF????AVI ", nullptr},                       // AVI
    {46, 0, 12, "FORM????AIFF", nullptr},                       // AIFF
    {46, 0, 12, "FORM????AIFC", nullptr},
    {57, 0, 8, "\x30\x26\xB2\x75\x8E\x66\xCF\x11", nullptr},  // ASF (WMV, WMA)
    {43, 0, 4, "OggS", nullptr},                                // Ogg
    {44, 0, 4, "fLaC", nullptr},                                // FLAC
    {45, 0, 4, "MThd", nullptr},                                // MIDI
    {53, 0, 4, "\x1A\x45\xDF\xA3", nullptr},                   // Matroska, WebM
    {54, 0, 4, "\x00\x00\x01\xBA", nullptr},                   // MPEG program stream
    {55, 0, 4, "\x00\x00\x01\xB3", nullptr},                   // MPEG video
    {56, 0, 4, "FLV\x01", nullptr},                             // Flash video
    {41, 0, 2, "\xFF\xF2", "\xFF\xF6"},                         // MPEG audio layer III frame
};

// Table B: weak markers, tried last for binary content.
const RowSource kTableB[] = {
    {431, 0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", nullptr},  // compound document
    {332, 0, 2, "\x1A\x02", "\xFF\xFE"},                        // ARC, methods 2-3
    {332, 0, 2, "\x1A\x08", "\xFF\xFE"},                        // ARC, methods 8-9
    {449, 0, 2, "\x76\xFF", nullptr},                           // squeezed file
    {359, 0, 2, "\xFF\xFF", nullptr},
    {359, 0, 2, "\xFF\xFE", nullptr},
    {359, 0, 2, "\xFF\xF7", nullptr},
    {359, 0, 2, "\xFF\xF6", nullptr},
};

constexpr u32 kCountA = sizeof(kTableA) / sizeof(kTableA[0]);
constexpr u32 kCountB = sizeof(kTableB) / sizeof(kTableB[0]);

FileTypeSignature g_tableA[kCountA];
FileTypeSignature g_tableB[kCountB];
pthread_once_t g_tablesOnce = PTHREAD_ONCE_INIT;

void Expand(const RowSource* src, u32 count, FileTypeSignature* dst) {
    for (u32 i = 0; i < count; i++) {
        FileTypeSignature& row = dst[i];
        memset(&row, 0, sizeof(row));
        row.code = src[i].code;
        row.offset = src[i].offset;
        row.length = src[i].length;
        memcpy(row.pattern, src[i].pattern, static_cast<size_t>(src[i].length));
        if (src[i].mask) {
            row.masked = 1;
            memcpy(row.mask, src[i].mask, static_cast<size_t>(src[i].length));
        }
    }
}

void BuildTables() {
    Expand(kTableA, kCountA, g_tableA);
    Expand(kTableB, kCountB, g_tableB);
}

bool RowMatches(const FileTypeSignature& row, const u8* data, u64 n) {
    if (static_cast<u64>(row.offset) + static_cast<u64>(row.length) > n) return false;
    const u8* p = data + row.offset;
    for (i32 i = 0; i < row.length; i++) {
        if (row.masked) {
            if ((p[i] & row.mask[i]) != row.pattern[i]) return false;
        } else if (row.pattern[i] != p[i] && row.pattern[i] != '?') {
            return false;
        }
    }
    return true;
}

}  // namespace

const FileTypeSignature* GetFileTypeTableA(u32* count) {
    pthread_once(&g_tablesOnce, BuildTables);
    *count = kCountA;
    return g_tableA;
}

const FileTypeSignature* GetFileTypeTableB(u32* count) {
    pthread_once(&g_tablesOnce, BuildTables);
    *count = kCountB;
    return g_tableB;
}

i32 MatchFileTypeTable(const FileTypeSignature* table, u32 count, const u8* data, u64 n) {
    for (u32 i = 0; i < count; i++)
        if (RowMatches(table[i], data, n)) return table[i].code;
    return 0;
}
