/*
 * Answers questions about archive type codes and result codes from two constant tables. The type
 * queries share one linear lookup by code and turn a missing row into 0 or null, while the error
 * lookup falls back to a fixed text. Nothing here changes at run time, and the returned texts are
 * string literals that callers must not free.
 */
#include "unpack/frame/ArchiveTypes.h"

namespace {

struct TypeRow {
    u32 code;
    const char* description;
    u32 fileType;
    u32 flags;
};

// Rows are matched by their code and not by position: 11 has no row, so code 12 stands at index
// 10. Bit 0x4 decides whether CArchiveHandle::ExtractItem will try a type at all; row 18 lacks it
// and is refused there. The top bit marks the self-extracting types.
const TypeRow kTypes[] = {
    {1, "PKZIP archive", 14, 0x00002BBF},
    {2, "multi-volume archive, EllTech format", 14, 0x00002024},
    {3, "ZIP multi-volume archive, PK format", 14, 0x00002024},
    {4, "multi-volume archive, Inner Media format", 14, 0x00002024},
    {5, "LZH archive (LHA/LHARC format)", 139, 0x00002004},
    {6, "EXE archive LZH/LHA/LHARC self-extracting format", 447, 0x80002004},
    {7, "ARJ archive", 15, 0x00002004},
    {8, "ARJ archive, self-extracting", 368, 0x80002004},
    {9, "ZOO format", 212, 0x00002004},
    {10, "ARC archive", 332, 0x00002004},
    {12, "TAR format", 11, 0x00002004},
    {13, "GZip format", 316, 0x00002004},
    {14, "PKZIP archive, self-extracting", 372, 0x800020A4},
    {15, "CAB archive, Microsoft Cabinet File format", 13, 0x00002004},
    {16, "Z archive (Unix Compress format)", 101, 0x00002004},
    {17, "LBR archive (Novosielski format)", 219, 0x00002004},
    {18, "DWC archive", 448, 0x00002000},
    {19, "?Q? file (Huffman SQ/NUSQ/ALUSQ format)", 449, 0x00002004},
    {20, "RAR archive", 12, 0x00002024},
    {21, "RAR archive, self-extracting", 369, 0x80002024},
    {22, "TNEF archive(winmail.dat)", 428, 0x00002004},
    {23, "BZ2 archive(bzip2)", 78, 0x00002004},
    {24, "ACE archive", 9, 0x00002004},
    {25, "ACE archive, self-extracting", 371, 0x80002004},
    {26, "Nullsoft Setup", 445, 0x80002004},
    {27, "CAB archive, self-extracting", 225, 0x80002004},
    {28, "7-Zip archive", 156, 0x00002004},
    {29, "7-Zip archive, self-extracting", 446, 0x80002004},
    {30, "Symbian Software Installation Script", 461, 0x00002004},
};

struct ErrorRow {
    i32 code;
    const char* text;
};

// Success has a row of its own, so 0 gives "no error" and not the fallback. Codes -39 and -40 have
// no row and come out as "unknown error".
const ErrorRow kErrors[] = {
    {108, "not enough memory"},
    {106, "invalid handle"},
    {105, "access denied"},
    {103, "path not found"},
    {102, "file not found"},
    {0, "no error"},
    {-1, "unknown archive type"},
    {-2, "invalid archive directory"},
    {-3, "unknown compression"},
    {-4, "user cancel"},
    {-7, "no more files found"},
    {-8, "unable to complete request"},
    {-9, "invalid switch option"},
    {-10, "write error"},
    {-11, "read error"},
    {-12, "invalid offset"},
    {-18, "overflow"},
    {-19, "no action specified"},
    {-20, "switches conflict"},
    {-21, "too many files"},
    {-22, "invalid date specified"},
    {-23, "invalid file mode specified"},
    {-24, "bad password"},
    {-25, "bad CRC"},
    {-26, "function not supported"},
    {-27, "can't continue"},
    {-28, "requires removable disks"},
    {-29, "archive requires a newer version"},
    {-31, "skip adding the current file to the archive"},
    {-32, "not supported"},
    {-33, "decode error"},
    {-34, "unsupported decoder"},
};

// The pointer leads into the constant table and stays valid for the whole run; null means the code
// has no row.
const TypeRow* FindType(u32 type) {
    for (const TypeRow& row : kTypes)
        if (row.code == type) return &row;
    return nullptr;
}

}  // namespace

u32 GetArchiveTypeFlags(u32 type) {
    const TypeRow* row = FindType(type);
    // No row holds flags of 0, so 0 tells a caller that the code is not in the table.
    return row ? row->flags : 0;
}

u32 GetArchiveTypeFileType(u32 type) {
    const TypeRow* row = FindType(type);
    return row ? row->fileType : 0;
}

const char* GetArchiveTypeName(u32 type) {
    const TypeRow* row = FindType(type);
    return row ? row->description : nullptr;
}

// A code without a row has flags 0 and therefore counts as not self-extracting.
bool IsSelfExtractingType(u32 type) { return (GetArchiveTypeFlags(type) & kArchiveFlagSelfExtracting) != 0; }

const char* GetUnpackErrorText(i32 result) {
    for (const ErrorRow& row : kErrors)
        if (row.code == result) return row.text;
    return "unknown error";
}
