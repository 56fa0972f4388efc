#include "winhelper/LogToFile.h"

#include <cstring>
#include <new>

#include "core/text/ControlEscape.h"
#include "winhelper/GuiSystem.h"

namespace {

constexpr uint64_t kSizeLimit = 33554432;  // 32 MiB
constexpr size_t kPathMax = 259;
constexpr uint32_t kTextMax = 8192;
constexpr uint32_t kHeadMax = 32;  // "[dd.mm.yyyy hh:mm:ss]" and the tag
constexpr uint32_t kTrimBlock = 65536;

struct TypeTag {
    unsigned mask;
    const char* tag;
};

// The tags of the gateway's logs, tested in this order: the first row whose
// mask meets the type wins; a type that meets none gets five blanks.
constexpr TypeTag kTags[] = {
    {0xf, "alert"}, {0xf0, "warn "}, {0xf0000, "sys  "}, {0xf00, "info "}, {0xf000, "dbg  "},
};

const char* TagFor(unsigned type) {
    for (const TypeTag& row : kTags)
        if ((row.mask & type) != 0) return row.tag;
    return "     ";
}

// Writes value as exactly width decimal digits (zero-padded); returns the end.
char* PutDigits(char* out, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = char('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

char* PutText(char* out, const char* text) {
    size_t n = strlen(text);
    memcpy(out, text, n);
    return out + n;
}

// "[dd.mm.yyyy hh:mm:ss]" and the five-character type tag.
uint32_t FormatHead(char* out, unsigned type) {
    GuiTime now;
    GuiLocalTime(&now);
    char* p = out;
    *p++ = '[';
    p = PutDigits(p, now.day, 2);
    *p++ = '.';
    p = PutDigits(p, now.month, 2);
    *p++ = '.';
    p = PutDigits(p, now.year, 4);
    *p++ = ' ';
    p = PutDigits(p, now.hour, 2);
    *p++ = ':';
    p = PutDigits(p, now.minute, 2);
    *p++ = ':';
    p = PutDigits(p, now.second, 2);
    *p++ = ']';
    p = PutText(p, TagFor(type));
    return uint32_t(p - out);
}

// Opens the log, creating the folder chain of the path when the first try
// fails; positioned at the end with the size in *size.
GuiFile OpenLog(char* path, uint64_t* size) {
    GuiFile file = GuiOpenAlways(path);
    if (file == nullptr) {
        // Every folder on the way, shortest first; those that exist refuse.
        char* last = strrchr(path, kGuiPathSeparator);
        for (char* p = path + 1; last != nullptr && p <= last; ++p) {
            if (*p != kGuiPathSeparator) continue;
            *p = '\0';
            GuiCreateDirectory(path);
            *p = kGuiPathSeparator;
        }
        file = GuiOpenAlways(path);
    }
    if (file != nullptr && !GuiSeekEnd(file, size)) {
        GuiClose(file);
        file = nullptr;
    }
    return file;
}

// Keeps only the text after the first line break at or after nine tenths of
// the size limit, moved to the front; a file without such a break, or one
// that fails to read or write, is emptied. The new size in *size; the file
// position is at its end.
void TrimToLastTenth(GuiFile file, uint64_t* size) {
    char* block = new (std::nothrow) char[kTrimBlock];
    bool ok = block != nullptr;
    bool found = false;
    uint64_t keep = 0;
    for (uint64_t pos = kSizeLimit / 10 * 9; ok && !found && pos < *size;) {
        uint32_t got = 0;
        ok = GuiSeek(file, pos) && GuiRead(file, block, kTrimBlock, &got) && got > 0;
        if (!ok) break;
        const void* lf = memchr(block, '\n', got);
        if (lf != nullptr) {
            keep = pos + uint64_t(static_cast<const char*>(lf) - block) + 1;
            found = true;
        }
        pos += got;
    }
    uint64_t moved = 0;
    for (uint64_t from = keep; ok && found;) {
        uint32_t got = 0;
        uint32_t written = 0;
        ok = GuiSeek(file, from) && GuiRead(file, block, kTrimBlock, &got);
        if (ok && got > 0) ok = GuiSeek(file, moved) && GuiWrite(file, block, got, &written) && written == got;
        if (!ok || got == 0) break;
        from += got;
        moved += got;
    }
    if (!ok || !found) moved = 0;
    GuiSeek(file, moved);
    GuiTruncateHere(file);
    *size = moved;
    delete[] block;
}

void ReportWriteError(uint32_t code) {
    char message[48] = "error write file ";
    char digits[12];
    char* end = digits + sizeof digits;
    char* p = end;
    do {
        *--p = char('0' + code % 10);
        code /= 10;
    } while (code != 0);
    size_t n = strlen(message);
    memcpy(message + n, p, size_t(end - p));
    n += size_t(end - p);
    message[n++] = '\n';
    GuiWriteStandardOutput(message, uint32_t(n));
}

}  // namespace

int VXGUI_CALL LogToFile(const char* path, unsigned type, const char* text) {
    char* line = new (std::nothrow) char[kHeadMax + 1 + kTextMax + 3];
    if (line == nullptr) return 0;
    // The path with either separator, cut to 259 characters.
    char cut[kPathMax + 1] = "";
    if (path != nullptr) {
        size_t n = strnlen(path, kPathMax);
        memcpy(cut, path, n);
        cut[n] = '\0';
        for (char* p = cut; *p != '\0'; ++p)
            if (*p == '/' || *p == '\\') *p = kGuiPathSeparator;
    }
    uint64_t size = 0;
    GuiFile file = cut[0] != '\0' ? OpenLog(cut, &size) : nullptr;
    if (file != nullptr) {
        if (size >= kSizeLimit) TrimToLastTenth(file, &size);
        uint32_t length = FormatHead(line, type);
        line[length++] = ' ';
        // Control characters are escaped, as in the gateway's logs, so that
        // one entry is always one line.
        length += EscapeControls(text != nullptr ? text : "", line + length, kTextMax);
        line[length++] = '\r';
        line[length++] = '\n';
        // Appended at the end as it is now, so that an entry another call
        // wrote since this one opened the file is never overwritten.
        uint32_t written = 0;
        if (!GuiAppend(file, line, length, &written)) ReportWriteError(GuiLastError());
        GuiClose(file);
    }
    delete[] line;
    return 1;
}
