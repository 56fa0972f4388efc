// Module version readers: the exported record of a loaded module, the record
// inside a program file found by its marker, and version files.

#include "streams/version/ModuleVersion.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "core/sync/WinportStore.h"
#include "core/winport/FileHandles.h"
#include "streams/version/ModuleVersionRecord.h"
#include "streams/stream/CMyStreamHandle.h"

namespace {

constexpr const char* kRecordSymbol = "zorvek_versionsinfo";
constexpr const char* kVersionFileMarker = "ZORVEKVERSIONNUMBER";
constexpr u32 kVersionFileMarkerLength = 19;
constexpr u32 kHeaderSize = 64;
// A version file's text ends at this byte of the header at the latest.
constexpr u32 kVersionFileTextEnd = 57;

constexpr u32 kElfMagic = 0x464C457Fu;  // 0x7F 'E' 'L' 'F' read little-endian
constexpr u32 kMachO32Magic = 0xFEEDFACEu;
constexpr u32 kMachO64Magic = 0xFEEDFACFu;
constexpr u32 kElfClass64 = 2;
constexpr u32 kElfMachineArm = 40;

// The record marker, masked: were it kept in clear, a search through this
// module's own file could find this copy instead of the record.
constexpr u32 kMarkerMask = 0x6D3A91C5u;
constexpr u32 kMaskedMarker[kVersionMarkerSize / 4] = {
    0x332D3806u, 0x9C7ABC4Eu, 0x16360BABu, 0x22D243F0u,
    0xC0ADF1DEu, 0x54F27597u, 0xBB9B26CAu, 0x1E661FE1u,
};

void UnmaskMarker(u8* out) {
    for (u32 i = 0; i < kVersionMarkerSize / 4; i++) {
        u32 w = kMaskedMarker[i] ^ kMarkerMask;
        memcpy(out + 4 * i, &w, 4);
    }
}

u32 ReadLe32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

u16 ReadLe16(const u8* p) {
    u16 v;
    memcpy(&v, p, 2);
    return v;
}

// Copies at most 31 characters of src (ending at its zero or at end) into
// text and sets the number from it.
void TakeVersionText(const char* src, const char* end, u32* number, char* text) {
    char local[kVersionTextSize];
    char* out = text ? text : local;
    u32 n = 0;
    while (src + n < end && src[n] && n < kVersionTextSize - 1)
        n++;
    memcpy(out, src, n);
    out[n] = 0;
    *number = VersionToNumber(out);
}

// The kind of an executable header, or 0 when it is none.
u32 ExecutableKind(const u8* header) {
    u32 magic = ReadLe32(header);
    if (magic == kMachO32Magic) return kModuleKindMachO32;
    if (magic == kMachO64Magic) return kModuleKindMachO64;
    if (magic != kElfMagic) return 0;
    u32 kind = kModuleKindElf32;
    if (header[4] == kElfClass64) kind += 1;
    if (ReadLe16(header + 18) == kElfMachineArm) kind += 0x3001;
    return kind;
}

} // namespace

bool GetModuleVersion(HMODULE module, u32* number, u32* kind, char* text) {
    *number = 0;
    *kind = kModuleKindElf64;
    if (text) text[0] = 0;
    if (module == nullptr) module = GetModuleHandleA(nullptr);
    const u8* record = static_cast<const u8*>(GetProcAddress(module, kRecordSymbol));
    if (record == nullptr) return false;
    const char* t = reinterpret_cast<const char*>(record + kVersionTextOffset);
    TakeVersionText(t, t + kVersionTextSize, number, text);
    return true;
}

bool GetFileVersion(const char* path, u32* number, u32* kind, char* text) {
    *number = 0;
    *kind = 0;
    if (text) text[0] = 0;
    CMyStreamHandle file(INVALID_HANDLE_VALUE, 0);
    if (path == nullptr || !file.OpenSequentialRead(path)) return false;

    u8 header[kHeaderSize] = {};
    u32 got = 0;
    while (got < kHeaderSize) {
        u32 n = file.Read(header + got, kHeaderSize - got);
        if (n == 0) break;
        got += n;
    }
    u32 exeKind = got == kHeaderSize ? ExecutableKind(header) : 0;
    if (exeKind == 0) {
        if (strncasecmp(reinterpret_cast<const char*>(header), kVersionFileMarker, kVersionFileMarkerLength) != 0)
            return false;
        *kind = kModuleKindVersionFile;
        const char* p = reinterpret_cast<const char*>(header) + kVersionFileMarkerLength;
        const char* end = reinterpret_cast<const char*>(header) + kVersionFileTextEnd;
        while (p < end && (*p == ' ' || *p == '\t'))
            p++;
        TakeVersionText(p, end, number, text);
        return true;
    }

    *kind = exeKind;
    u8 marker[kVersionMarkerSize];
    UnmaskMarker(marker);
    if (!file.SkipPastBytes(marker, kVersionMarkerSize)) return false;
    u8 rest[kVersionRecordSize - kVersionMarkerSize];
    if (!file.ReadExact(rest, sizeof rest)) return false;
    if (ReadLe32(rest) < kVersionRecordSize) return false;
    const char* t = reinterpret_cast<const char*>(rest + kVersionTextOffset - kVersionMarkerSize);
    TakeVersionText(t, t + kVersionTextSize, number, text);
    return true;
}

u32 VersionToNumber(const char* text) {
    u32 value = 0;
    const char* p = text;
    for (int part = 0; part < 3; part++) {
        while (*p && !isdigit(static_cast<unsigned char>(*p)))
            p++;
        u32 number = 0;
        while (isdigit(static_cast<unsigned char>(*p)))
            number = number * 10 + static_cast<u32>(*p++ - '0');
        value = value * 1000 + number;
        while (*p && *p != '.' && *p != ',')
            p++;
        if (*p == 0) {
            // Missing components count as 0, so "3.36" equals "3.36.0"; a
            // lone number above 999999 (a date) stays as it is.
            if (value > 999999) return value;
            for (; part < 2; part++)
                value *= 1000;
            return value;
        }
        if (value > 999999) return value;
        p++;
    }
    return value;
}
