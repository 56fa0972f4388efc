// The names of the file-type codes: one row per code the detection gives,
// sorted by code.

#include "codecs/mime/FileTypeNames.h"

#include <stdlib.h>

namespace {

// Shorthands for names that many rows share. The group strings are compared by content-type rules
// elsewhere, so their spelling has to agree with the list in FileTypeNames.h; a changed letter
// here would silently take every row using it out of that group. They are undefined again right
// after the table.
#define EXE "Executables"
#define ARC "Archive"
#define OFFICE "MS Office"
// Expands to two list elements, so a row with {WORD} carries "MS Word" and then "MS Office", and a
// rule for either group covers it. OFFICE is replaced only where WORD is used, so both must stay
// defined until the table ends. The Excel, PowerPoint and Visio shorthands work the same way.
#define WORD "MS Word", OFFICE
#define EXCEL "MS Excel", OFFICE
#define POWERPOINT "MS PowerPoint", OFFICE
#define VISIO "MS Visio", OFFICE
#define PDF "Adobe Acrobat Document"
#define AUDIO "Audio"
#define VIDEO "Video"
// Also two elements: {DOSEXE, EXE, ARC} fills four of the eight places in further. Rows 358 and
// 434 spell the second name out, because there the first one is already the primary type.
#define DOSEXE "application/x-dosexec", "application/x-msdos-program"
// Stands in the primary place of its rows, so it has to remain a single string, unlike the
// shorthands that hold a comma.
#define OLE "application/x-ole-storage"

// Codes must rise strictly from row to row: the binary search misses rows that are out of order,
// and with a duplicate code it could return either row. Places left out of a further list, or a
// whole {}, are filled with null pointers, which is what ends the list for readers. Several codes
// may share the same names, as 1, 2 and 3 do for the JPEG signatures. A code newly added to the
// detection has no names until it gets a row here.
const FileTypeNames kNames[] = {
    {1, "image/jpeg", {}},
    {2, "image/jpeg", {}},
    {3, "image/jpeg", {}},
    {4, "image/gif", {}},
    {5, "image/png", {}},
    {6, "image/heic", {"image/heif"}},
    {7, "image/avif", {}},
    {9, "application/x-ace-compressed", {ARC}},
    {11, "application/x-tar", {ARC}},
    {12, "application/vnd.rar", {"application/x-rar-compressed", ARC}},
    {13, "application/vnd.ms-cab-compressed", {ARC}},
    {14, "application/zip", {"application/x-zip-compressed", ARC}},
    {15, "application/x-arj", {ARC}},
    {30, "application/pdf", {PDF}},
    {40, "audio/mpeg", {"audio/mp3", AUDIO}},
    {41, "audio/mpeg", {"audio/mp3", AUDIO}},
    {42, "audio/wav", {"audio/x-wav", AUDIO}},
    {43, "audio/ogg", {"application/ogg", AUDIO}},
    {44, "audio/flac", {AUDIO}},
    {45, "audio/midi", {"audio/x-midi", AUDIO}},
    {46, "audio/aiff", {"audio/x-aiff", AUDIO}},
    {47, "audio/mp4", {"audio/x-m4a", AUDIO}},
    {50, "video/mp4", {VIDEO}},
    {51, "video/quicktime", {VIDEO}},
    {52, "video/x-msvideo", {"video/avi", VIDEO}},
    {53, "video/x-matroska", {"video/webm", VIDEO}},
    {54, "video/mpeg", {VIDEO}},
    {55, "video/mpeg", {VIDEO}},
    {56, "video/x-flv", {VIDEO}},
    {57, "video/x-ms-asf", {"video/x-ms-wmv", "audio/x-ms-wma", VIDEO}},
    {58, "video/3gpp", {VIDEO}},
    {76, "application/x-bzip2", {ARC}},
    {78, "application/x-bzip2", {ARC}},
    {101, "application/x-compress", {ARC}},
    {139, "application/x-lzh-compressed", {ARC}},
    {156, "application/x-7z-compressed", {ARC}},
    {212, "application/x-zoo", {ARC}},
    {219, "application/x-lbr", {ARC}},
    {225, "application/x-msdownload", {DOSEXE, EXE, ARC}},  // Cabinet self-extractor
    {316, "application/gzip", {"application/x-gzip", ARC}},
    {332, "application/x-arc", {ARC}},
    {358, "application/x-dosexec", {"application/x-msdos-program", EXE}},
    {359, "application/octet-stream", {}},
    {362, "audio/mpeg", {"audio/mp3", AUDIO}},
    {363, "application/vnd.ms-excel", {EXCEL}},
    {364, "application/vnd.ms-excel", {EXCEL}},
    {365, "application/vnd.ms-excel", {EXCEL}},
    {366, "application/vnd.ms-excel", {EXCEL}},
    {367, "application/vnd.ms-excel", {EXCEL}},
    {368, "application/x-msdownload", {DOSEXE, EXE, ARC}},  // ARJ self-extractor
    {369, "application/x-msdownload", {DOSEXE, EXE, ARC}},  // RAR self-extractor
    {370, "application/x-msdownload", {DOSEXE, EXE}},       // PKLITE-packed
    {371, "application/x-msdownload", {DOSEXE, EXE, ARC}},  // ACE self-extractor
    {372, "application/x-msdownload", {DOSEXE, EXE, ARC}},  // ZIP self-extractor
    {373, "application/x-msdownload", {DOSEXE, EXE}},       // UPX-packed
    {374, "application/vnd.wordperfect", {}},
    {375, "application/vnd.wordperfect", {}},
    {376, "application/vnd.wordperfect", {}},
    {377, "application/vnd.wordperfect", {}},
    {378, "application/vnd.wordperfect", {}},
    {379, "application/vnd.wordperfect", {}},
    {380, "application/vnd.wordperfect", {}},
    {381, "application/vnd.wordperfect", {}},
    {382, "application/vnd.wordperfect", {}},
    {383, "application/vnd.wordperfect", {}},
    {384, "application/vnd.wordperfect", {}},
    {385, "application/vnd.wordperfect", {}},
    {386, "application/vnd.wordperfect", {}},
    {387, "application/vnd.wordperfect", {}},
    {388, "application/vnd.wordperfect", {}},
    {390, "application/msword", {WORD}},  // Word 2 document
    {391, OLE, {OFFICE}},
    {392, OLE, {OFFICE}},
    {393, "application/msword", {WORD}},
    {394, "application/vnd.ms-powerpoint", {POWERPOINT}},
    {395, "application/vnd.ms-powerpoint", {POWERPOINT}},
    {396, "application/octet-stream", {}},
    {397, "application/x-msaccess", {"application/vnd.ms-access"}},
    {398, "application/x-msaccess", {"application/vnd.ms-access"}},
    {399, "application/vnd.visio", {VISIO}},
    {400, "application/vnd.visio", {VISIO}},
    {401, OLE, {OFFICE}},
    {402, OLE, {OFFICE}},
    {403, OLE, {OFFICE}},
    {407, OLE, {OFFICE}},
    {408, "application/octet-stream", {}},
    {409, "image/fits", {"application/fits"}},
    {410, "application/mac-binhex40", {}},
    {411, "text/x-asp", {"text/plain"}},
    {412, "application/x-bat", {"text/plain"}},
    {413, "application/pgp-signature", {"text/plain"}},
    {415, "text/plain", {}},
    {416, "application/pkix-crl", {"application/x-pem-file", "text/plain"}},
    {417, "application/x-pem-file", {"text/plain"}},
    {418, "text/plain", {}},
    {420, "application/x-java-jnlp-file", {"text/xml"}},
    {421, "text/html", {}},
    {422, "text/x-shellscript", {"application/x-sh", "text/plain"}},
    {423, "text/plain", {}},
    {424, "text/plain", {}},
    {426, "text/html", {"text/javascript", "application/javascript"}},
    {427, "text/html", {"text/vbscript"}},
    {428, "application/vnd.ms-tnef", {ARC}},
    {429, "text/plain", {}},  // UTF-16 text
    {431, OLE, {OFFICE}},
    {432, "message/rfc822", {}},
    {434, "application/x-dosexec", {"application/x-msdos-program", EXE}},
    {435, "application/x-msdownload", {DOSEXE, EXE}},  // PE program
    {436, "application/x-msdownload", {DOSEXE, EXE}},  // LE driver
    {437, "application/x-msdownload", {DOSEXE, EXE}},  // NE program
    {438, "application/x-msdownload", {DOSEXE, EXE}},  // PE library
    {439, "application/x-msdownload", {DOSEXE, EXE}},  // PE system file
    {441, "application/x-msdownload", {DOSEXE, EXE}},  // NE library
    {442, "application/x-msdownload", {DOSEXE, EXE}},  // PE32+ program
    {443, "application/x-msdownload", {DOSEXE, EXE}},  // PE32+ library
    {444, "application/x-msdownload", {DOSEXE, EXE}},  // PE32+ system file
    {445, "application/x-msdownload", {DOSEXE, EXE, ARC}},  // NSIS installer
    {446, "application/x-msdownload", {DOSEXE, EXE, ARC}},  // 7-Zip self-extractor
    {447, "application/x-msdownload", {DOSEXE, EXE, ARC}},  // LHA self-extractor
    {448, "application/x-dwc", {ARC}},
    {449, "application/x-squeeze", {ARC}},
    {453, OLE, {OFFICE}},
    {461, "application/vnd.symbian.install", {ARC}},
    {467, "application/vnd.openxmlformats-officedocument", {"application/zip", OFFICE}},
    {468, "application/vnd.android.package-archive", {"application/zip", ARC}},
    {469, "application/vnd.oasis.opendocument", {"application/zip"}},
    {470, "application/vnd.openofficeorg.extension", {"application/zip"}},
};

#undef EXE
#undef ARC
#undef OFFICE
#undef WORD
#undef EXCEL
#undef POWERPOINT
#undef VISIO
#undef PDF
#undef AUDIO
#undef VIDEO
#undef DOSEXE
#undef OLE

// Order function for bsearch, which passes the searched key first and a table element second. The
// two arguments therefore have different types: a bare i32 and a whole row.
int CompareCode(const void* key, const void* row) {
    const i32 code = *static_cast<const i32*>(key);
    const i32 rowCode = static_cast<const FileTypeNames*>(row)->code;
    // Compares instead of subtracting, since a difference of two i32 values could overflow for
    // extreme codes.
    return code < rowCode ? -1 : code > rowCode ? 1 : 0;
}

}  // namespace

// Looks the code up by binary search in kNames. The result points into that constant table, so it
// stays valid for the whole run and must not be freed. Example: content starting with "PK\x03\x04"
// that matches no earlier signature gets code 14, whose row gives "application/zip" with two
// further names.
const FileTypeNames* FindFileTypeNames(i32 code) {
    // 0 means that nothing was recognised. No row has this code, so the search would end in null
    // too; this only spares it.
    if (code == 0) return nullptr;
    // bsearch gives null when no row matches, for example for 8, which falls between rows 7 and 9.
    // Callers have to check for that before using the names.
    return static_cast<const FileTypeNames*>(
        bsearch(&code, kNames, sizeof kNames / sizeof kNames[0], sizeof kNames[0], CompareCode));
}

// Counts up to the first null, so the names must stand without gaps. Code 225 gives 4, code 4 with
// its empty list gives 0.
u32 CountFurtherNames(const FileTypeNames& names) {
    // Serves as count and index at once. The limit is tested before the element is read, because a
    // row using all eight places has no null at its end.
    u32 count = 0;
    while (count < kFileTypeMaxFurtherNames && names.further[count] != nullptr) count++;
    // Between 0 and kFileTypeMaxFurtherNames; the primary name is not included.
    return count;
}
