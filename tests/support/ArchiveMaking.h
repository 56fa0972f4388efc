#pragma once
// Archives made by the real archivers for the tests of the virus engine and
// of the proxy that scans with it: every kind the engine looks into, from
// one file, with the tools that must be on the PATH for each.

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/CommandOutput.h"

// A RAR archive (the 2.9 block format) with one stored member: no tool on
// the build machines writes RAR, and 7z cross-checks what this writes.
inline const char kStoredRarScript[] = R"(import sys, zlib, struct
def block(kind, flags, body, add=b''):
    head = struct.pack('<BHH', kind, flags, 7 + len(body)) + body
    return struct.pack('<H', zlib.crc32(head) & 0xFFFF) + head + add
name, data = sys.argv[1].encode(), open(sys.argv[1], 'rb').read()
out = b'Rar!\x1a\x07\x00' + block(0x73, 0, bytes(6))
out += block(0x74, 0x8000, struct.pack('<IIBIIBBHI', len(data), len(data), 0, zlib.crc32(data), 0x5A8E3100,
                                       20, 0x30, len(name), 0x20) + name, data)
open(sys.argv[2], 'wb').write(out + block(0x7B, 0x4000, b''))
)";

// Formats no tool on the build machines writes, each with one stored member,
// written as their readers' documents lay them out: ZOO, TNEF (winmail.dat;
// the tnef tool cross-checks it) and ACE.
inline const char kStoredZooScript[] = R"(import sys, struct
def crc16(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc
name, data = sys.argv[1].encode(), open(sys.argv[1], 'rb').read()
tag = 0xFDC4A7DC
out = bytearray(b'ZOO 2.10 Archive.\x1a'.ljust(20, b'\0') + struct.pack('<IIiBB', tag, 34, -34, 2, 0))
entry = bytearray(51)
data_at = 34 + 51
struct.pack_into('<IBBIIHHHII', entry, 0, tag, 1, 0, data_at + len(data), data_at, 0x5A8E, 0, crc16(data),
                 len(data), len(data))
entry[38:38 + min(len(name), 12)] = name[:12]
out += entry + data + struct.pack('<I', tag) + bytes(47)
open(sys.argv[2], 'wb').write(out)
)";

inline const char kTnefScript[] = R"(import sys, struct
def attribute(level, ident, data):
    return struct.pack('<BII', level, ident, len(data)) + data + struct.pack('<H', sum(data) & 0xFFFF)
name, data = sys.argv[1].encode(), open(sys.argv[1], 'rb').read()
out = struct.pack('<IH', 0x223E9F78, 0x0102)
out += attribute(1, 0x00089006, struct.pack('<I', 0x00010000))
out += attribute(2, 0x00069002, bytes(14))
out += attribute(2, 0x00018010, name + b'\0')
out += attribute(2, 0x0006800F, data)
open(sys.argv[2], 'wb').write(out)
)";

inline const char kStoredAceScript[] = R"(import sys, struct, zlib
def header(body):
    return struct.pack('<HH', (zlib.crc32(body) ^ 0xFFFFFFFF) & 0xFFFF, len(body)) + body
name, data = sys.argv[1].encode(), open(sys.argv[1], 'rb').read()
main = struct.pack('<BH', 0, 0) + b'**ACE**' + struct.pack('<BBBBI', 20, 20, 2, 0, 0x5A8E3100) + bytes(8)
crc = zlib.crc32(data) ^ 0xFFFFFFFF
entry = struct.pack('<BHIIIIIBBHHH', 1, 1, len(data), len(data), 0x5A8E3100, 0x20, crc, 0, 0, 0, 0, len(name)) + name
open(sys.argv[2], 'wb').write(header(main) + header(entry) + data)
)";

// A ZIP whose one member holds the data under a name ending in '/'.
inline const char kSlashZipScript[] = R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('x/', open(sys.argv[1], 'rb').read())
)";

// Whether every program is on the PATH.
inline bool HaveTools(const std::vector<std::string>& tools) {
    for (const std::string& t : tools) {
        std::string out;
        if (RunCommandOutput("command -v '" + t + "' >/dev/null", &out) != 0) return false;
    }
    return true;
}

// Archives of every kind the virus engine looks into, each made by its own
// tool from one file.
struct ArchiveKind {
    const char* kind;
    std::vector<std::string> tools;
    std::string command;  // $F: the member's file name, $O: the archive's path
    bool named = true;    // the archive keeps the member's name
};

inline const std::vector<ArchiveKind>& ArchiveKinds() {
    static const std::vector<ArchiveKind> kinds = {
        {"gz", {"gzip"}, "gzip -c $F > $O"},
        {"tar", {"tar"}, "tar cf $O $F"},
        {"tar.gz", {"tar", "gzip"}, "tar czf $O $F"},
        {"bz2", {"bzip2"}, "bzip2 -c $F > $O", false},
        {"7z", {"7z"}, "7z a -bd -y $O.7z $F >/dev/null && mv $O.7z $O"},
        {"rar", {"python3", "7z"}, "python3 rar.py $F $O && 7z t -bd $O >/dev/null"},
        {"cab", {"gcab"}, "gcab -c -z $O $F"},
        {"lzh", {"lha"}, "lha aq $O.lzh $F && mv $O.lzh $O"},
        {"arj", {"arj"}, "arj a -y $O.arj $F >/dev/null && mv $O.arj $O"},
        {"zip in zip in 7z", {"zip", "7z"},
         "zip -q inner-$F.zip $F && zip -q outer-$F.zip inner-$F.zip && 7z a -bd -y $O.7z outer-$F.zip >/dev/null "
         "&& mv $O.7z $O"},
        {"zip64", {"zip"}, "zip -q -fz $O.zip $F && mv $O.zip $O"},
        {"zip, member named x/", {"python3", "zip"}, "python3 slashzip.py $F $O && unzip -tq $O >/dev/null", false},
        {"7z, member named x.txt/", {"7z"},
         "7z a -bd -y $O.7z $F >/dev/null && 7z rn -bd $O.7z $F x.txt/ >/dev/null && mv $O.7z $O", false},
        {"7z PPMd", {"7z"}, "7z a -bd -y -m0=PPMd $O.7z $F >/dev/null && mv $O.7z $O"},
        {"arc", {"arc"}, "rm -f made.arc && arc a made.arc $F >/dev/null && mv made.arc $O"},
        {"Z", {"compress"}, "compress -c $F > $O", false},
        {"zoo", {"python3"}, "python3 zoo.py $F $O"},
        {"tnef", {"python3", "tnef"}, "python3 tnef.py $F $O && tnef -t $O | grep -q $F"},
        {"ace", {"python3"}, "python3 ace.py $F $O"},
        // makensis 3 writes Unicode installers unless told otherwise.
        {"nsis (Unicode)", {"makensis"},
         "printf 'Unicode true\\nOutFile %s\\nSection\\nSetOutPath $INSTDIR\\nFile %s\\nSectionEnd\\n' $O $F > $O.nsi "
         "&& makensis -V1 $O.nsi >/dev/null",
         false},
    };
    return kinds;
}

// Makes the archive of kind from the file named file in dir (there, as
// "archive-<file>"); its bytes, or "" when the tool failed.
inline std::string MakeArchive(const std::string& dir, const ArchiveKind& kind, const std::string& file) {
    const std::pair<const char*, const char*> scripts[] = {{"rar.py", kStoredRarScript},
                                                           {"zoo.py", kStoredZooScript},
                                                           {"tnef.py", kTnefScript},
                                                           {"ace.py", kStoredAceScript},
                                                           {"slashzip.py", kSlashZipScript}};
    for (const auto& [file, text] : scripts) {
        std::ofstream script(dir + "/" + file, std::ios::binary);
        script << text;
    }
    std::string command = kind.command, out;
    const std::string target = "archive-" + file;
    for (size_t at; (at = command.find("$F")) != std::string::npos;) command.replace(at, 2, file);
    for (size_t at; (at = command.find("$O")) != std::string::npos;) command.replace(at, 2, target);
    if (RunCommandOutput("cd '" + dir + "' && rm -f " + target + " && " + command, &out) != 0) return "";
    std::ifstream in(dir + "/" + target, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

