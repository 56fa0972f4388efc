// MIME types by file extension.

#include "core/text/MimeTypes.h"

#include <cstring>

#include "core/winport/TextHelpers.h"

namespace {

// One row holds one extension, written without its dot. A type with several extensions has a row
// for each, as image/jpeg has for jpeg, jpg and jpe.
struct MimeTypeRow {
    // Handed to the caller as it is, so it must be a constant text that lives as long as the
    // program.
    const char* type;
    const char* extension;
};

// Searched from the first row: "rtf" stands twice and the first row wins.
// "dir dxr" is one extension with a blank in it.
constexpr MimeTypeRow kMimeTypes[] = {
    {"application/andrew-inset", "ez"},
    {"application/mac-binhex40", "hqx"},
    {"application/mac-compactpro", "cpt"},
    {"application/msword", "doc"},
    {"application/oda", "oda"},
    {"application/pdf", "pdf"},
    {"application/postscript", "ai"},
    {"application/postscript", "eps"},
    {"application/postscript", "ps"},
    {"application/rtf", "rtf"},
    {"application/smil", "smi"},
    {"application/smil", "smil"},
    {"application/vnd.ms-excel", "xls"},
    {"application/vnd.ms-powerpoint", "ppt"},
    {"application/x-bcpio", "bcpio"},
    {"application/x-cdlink", "vcd"},
    {"application/x-chess-pgn", "pgn"},
    {"application/x-cpio", "cpio"},
    {"application/x-csh", "csh"},
    {"application/x-director", "dcr"},
    {"application/x-director", "dir dxr"},
    {"application/x-director", "dxr"},
    {"application/x-dvi", "dvi"},
    {"application/x-futuresplash", "spl"},
    {"application/x-gtar", "gtar"},
    {"application/x-hdf", "hdf"},
    {"application/x-javascript", "js"},
    {"application/x-koan", "skp"},
    {"application/x-koan", "skd"},
    {"application/x-koan", "skt"},
    {"application/x-koan", "skm"},
    {"application/x-latex", "latex"},
    {"application/x-netcdf", "nc"},
    {"application/x-netcdf", "cdf"},
    {"application/x-sh", "sh"},
    {"application/x-shar", "shar"},
    {"application/x-shockwave-flash", "swf"},
    {"application/x-stuffit", "sit"},
    {"application/x-sv4cpio", "sv4cpio"},
    {"application/x-sv4crc", "sv4crc"},
    {"application/x-tar", "tar"},
    {"application/x-tcl", "tcl"},
    {"application/x-tex", "tex"},
    {"application/x-texinfo", "texinfo"},
    {"application/x-texinfo", "texi"},
    {"application/x-troff", "t"},
    {"application/x-troff", "tr"},
    {"application/x-troff", "roff"},
    {"application/x-troff-man", "man"},
    {"application/x-troff-me", "me"},
    {"application/x-troff-ms", "ms"},
    {"application/x-ustar", "ustar"},
    {"application/x-wais-source", "src"},
    {"application/zip", "zip"},
    {"audio/basic", "au"},
    {"audio/basic", "snd"},
    {"audio/midi", "mid"},
    {"audio/midi", "midi"},
    {"audio/midi", "kar"},
    {"audio/mpeg", "mpga"},
    {"audio/mpeg", "mp2"},
    {"audio/mpeg", "mp3"},
    {"audio/x-aiff", "aif"},
    {"audio/x-aiff", "aiff"},
    {"audio/x-aiff", "aifc"},
    {"audio/x-pn-realaudio", "ram"},
    {"audio/x-pn-realaudio", "rm"},
    {"audio/x-pn-realaudio-plugin", "rpm"},
    {"audio/x-realaudio", "ra"},
    {"audio/x-wav", "wav"},
    {"chemical/x-pdb", "pdb"},
    {"chemical/x-pdb", "xyz"},
    {"image/bmp", "bmp"},
    {"image/gif", "gif"},
    {"image/ief", "ief"},
    {"image/jpeg", "jpeg"},
    {"image/jpeg", "jpg"},
    {"image/jpeg", "jpe"},
    {"image/png", "png"},
    {"image/tiff", "tiff"},
    {"image/tiff", "tif"},
    {"image/x-cmu-raster", "ras"},
    {"image/x-portable-anymap", "pnm"},
    {"image/x-portable-bitmap", "pbm"},
    {"image/x-portable-graymap", "pgm"},
    {"image/x-portable-pixmap", "ppm"},
    {"image/x-rgb", "rgb"},
    {"image/x-xbitmap", "xbm"},
    {"image/x-xpixmap", "xpm"},
    {"image/x-xwindowdump", "xwd"},
    {"model/iges", "igs"},
    {"model/iges", "iges"},
    {"model/mesh", "msh"},
    {"model/mesh", "mesh"},
    {"model/mesh", "silo"},
    {"model/vrml", "wrl"},
    {"model/vrml", "vrml"},
    {"text/css", "css"},
    {"text/html", "html"},
    {"text/html", "htm"},
    {"text/plain", "asc"},
    {"text/plain", "ascii"},
    {"text/plain", "txt"},
    {"text/plain", "text"},
    {"text/richtext", "rtx"},
    {"text/rtf", "rtf"},
    {"text/sgml", "sgml"},
    {"text/sgml", "sgm"},
    {"text/tab-separated-values", "tsv"},
    {"text/comma-separated-values", "csv"},
    {"text/x-setext", "etx"},
    {"text/xml", "xml"},
    {"video/mpeg", "mpeg"},
    {"video/mpeg", "mpg"},
    {"video/mpeg", "mpe"},
    {"video/quicktime", "qt"},
    {"video/quicktime", "mov"},
    {"video/x-msvideo", "avi"},
    {"video/x-sgi-movie", "movie"},
    {"x-conference/x-cooltalk", "ice"},
};
// A guard against rows lost or doubled by accident: whoever adds or removes a row must change this
// number too, or the build stops.
static_assert(sizeof kMimeTypes / sizeof kMimeTypes[0] == 120);

// Shared by the two ways out that find no type, the empty name and the unknown extension.
constexpr char kDefaultType[] = "application/octet-stream";


}  // namespace

// Cuts the extension off the name and walks the table until a row matches. "report.final.PDF" is
// looked up as "PDF" and gives application/pdf; "archive.tar.gz" is looked up as "gz", which has
// no row, and gives the default type.
const char* GetMimeTypeByExtension(const char* name) {
    // This test must come first, because strrchr may not be given a null pointer.
    if (name == nullptr || name[0] == 0) return kDefaultType;
    // Path separators get no special treatment. For "dir.d/readme" the text behind the last dot is
    // "d/readme", which equals no row and so gives the default type.
    const char* dot = strrchr(name, '.');
    // Without a dot the whole name is the extension, so a caller may pass a bare "html" and get
    // text/html. A name that ends in a dot leaves an empty extension, and no row has an empty one.
    const char* extension = dot != nullptr ? dot + 1 : name;
    // The order of the rows matters only where an extension is repeated. A row with a new
    // extension can stand anywhere.
    for (const MimeTypeRow& row : kMimeTypes) {
        // The whole extension has to be equal, not just its start: "jp" does not find the "jpg"
        // row. The result 0 means equal, as with strcmp.
        if (ComparePathText(extension, row.extension, kCompareNoCase) == 0) return row.type;
    }
    return kDefaultType;
}
