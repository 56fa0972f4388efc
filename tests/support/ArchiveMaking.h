#pragma once
// Archives made by the real archivers for the tests of the virus engine and
// of the proxy that scans with it: every kind the engine looks into, from
// one file, with the tools that must be on the PATH for each.

#include <fstream>
#include <sstream>
#include <string>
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
    };
    return kinds;
}

// Makes the archive of kind from the file named file in dir (there, as
// "archive-<file>"); its bytes, or "" when the tool failed.
inline std::string MakeArchive(const std::string& dir, const ArchiveKind& kind, const std::string& file) {
    {
        std::ofstream script(dir + "/rar.py", std::ios::binary);
        script << kStoredRarScript;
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

