/*
 * Loads the HTML report page, cuts it at fixed markers and hands out the pieces as copies. The
 * pieces are offsets into one text buffer: Load and SetText fill it, Parse computes the offsets,
 * and a failed parse empties the object again. A static object hooks the loader into the
 * configuration load, which places a newly loaded template in the snapshot.
 */
#include "reports/ReportTemplate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "config/ConfigLoadHooks.h"
#include "reports/ReportFilter.h"
#include "reports/ReportKeywords.h"

namespace {

// The order is tied to the Piece enum: marker i ends piece i, and the text after it begins piece i
// + 1. So marker 0 ends kHead, and %%chartcode%% at index 9 ends kBarHorizontalStacked and begins
// kMiddle. A change here needs the matching change in the enum. The closing %% keeps %%chartcode%%
// from matching inside %%chartcode_line%%.
const char* const kMarkers[] = {"%%chartcode_pie_filled%%",
                                "%%chartcode_pie_sliced%%",
                                "%%chartcode_pie_empty%%",
                                "%%chartcode_line%%",
                                "%%chartcode_table%%",
                                "%%chartcode_bar_vertical%%",
                                "%%chartcode_bar_vertical_stacked%%",
                                "%%chartcode_bar_horizontal%%",
                                "%%chartcode_bar_horizontal_stacked%%",
                                "%%chartcode%%",
                                "%%chartentry_start%%",
                                "%%chartentry_end%%"};
constexpr int kMarkerCount = sizeof kMarkers / sizeof kMarkers[0];

// Folds ASCII letters only, independent of the locale; bytes of UTF-8 sequences pass unchanged.
u8 Lower(u8 c) { return c >= 'A' && c <= 'Z' ? static_cast<u8>(c + 32) : c; }

// The first position of marker in text[0, length), letters without regard
// to case; -1 when it is missing.
i64 FindMarker(const char* text, u32 length, const char* marker) {
    const u32 n = static_cast<u32>(strlen(marker));
    for (u32 i = 0; i + n <= length; ++i) {
        u32 k = 0;
        while (k < n && Lower(static_cast<u8>(text[i + k])) == Lower(static_cast<u8>(marker[k]))) ++k;
        if (k == n) return i;
    }
    return -1;
}

const char kConfTemplate[] = "conf/report/report_template.html";
const char kImageTemplate[] = "image/report/report_template.html";

bool LoadHook(ConfigSnapshot* snapshot, FString& messages) { return ReportTemplate::LoadIntoSnapshot(snapshot, messages); }

struct Registration {
    // Sets the hook during static initialization, so the configuration code needs no reference to
    // this class.
    Registration() { g_configLoadHooks.loadReportTemplate = &LoadHook; }
};

Registration g_registration;

} // namespace

ReportTemplate::~ReportTemplate() { Free(); }

// Clears the offsets along with the text, so that none of them refers to a freed buffer.
void ReportTemplate::Free() {
    free(m_text);
    m_text = nullptr;
    m_length = 0;
    memset(m_start, 0, sizeof m_start);
    memset(m_size, 0, sizeof m_size);
}

bool ReportTemplate::Load(const char* path, FString& error) {
    // The old text is gone from here on, even when loading the new file fails.
    Free();
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    // The check is made on the open descriptor, so it concerns the very file that is read.
    // Directories and devices are refused.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        error.Format("report-template '%s': Failed to open", path);
        return false;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const u64 size = static_cast<u64>(st.st_size);
    // Offsets are 32-bit, so a file of 0xFFFFFFFF bytes or more is refused and reported as out of
    // memory. The extra byte holds the final zero.
    char* text = size < 0xFFFFFFFFull ? static_cast<char*>(malloc(size + 1)) : nullptr;
    if (text == nullptr) {
        close(fd);
        error.Format("report-template '%s': Out of memory", path);
        return false;
    }
    u64 got = 0;
    // read may deliver less than asked, so it is repeated. A file that shrank meanwhile or a read
    // error ends the loop early and gives the error below.
    while (got < size) {
        const ssize_t n = read(fd, text + got, size - got);
        if (n <= 0) break;
        got += static_cast<u64>(n);
    }
    close(fd);
    if (got < size) {
        free(text);
        error.Format("report-template '%s': Unexpected end of file", path);
        return false;
    }
    text[size] = 0;
    m_text = text;
    m_length = static_cast<u32>(size);
    if (Parse(error)) return true;
    Free();
    return false;
}

// The held text is freed before the copy is made, so text must not point into this template's own
// buffer.
bool ReportTemplate::SetText(const char* text, u32 length, FString& error) {
    Free();
    m_text = static_cast<char*>(malloc(static_cast<u64>(length) + 1));
    if (m_text == nullptr) {
        error.SetCStr("report-template: Out of memory");
        return false;
    }
    memcpy(m_text, text, length);
    m_text[length] = 0;
    m_length = length;
    if (Parse(error)) return true;
    Free();
    return false;
}

bool ReportTemplate::Parse(FString& error) {
    u32 begin = 0;
    // A UTF-8 byte order mark is left out of kHead.
    if (m_length >= 3 && memcmp(m_text, "\xEF\xBB\xBF", 3) == 0) begin = 3;
    u32 pieceStart = begin;
    for (int i = 0; i < kMarkerCount; ++i) {
        // Each search covers the whole text, not just the rest, which is how a misplaced marker is
        // told from a missing one. The first occurrence counts, so a stray earlier copy also makes
        // the template fail.
        const i64 at = FindMarker(m_text, m_length, kMarkers[i]);
        if (at < 0) {
            error.Format("report-template: %s keyword missing", kMarkers[i]);
            return false;
        }
        // A marker before the one it must follow would give a piece of
        // negative length: such a template is refused.
        if (static_cast<u32>(at) < pieceStart) {
            error.Format("report-template: %s out of order", kMarkers[i]);
            return false;
        }
        // With no byte order mark and the first marker at 100, kHead is 0 to 99; that marker has
        // 24 characters, so kPieFilled starts at 124. Adjacent markers give an empty piece.
        m_start[i] = pieceStart;
        m_size[i] = static_cast<u32>(at) - pieceStart;
        pieceStart = static_cast<u32>(at) + static_cast<u32>(strlen(kMarkers[i]));
    }
    m_start[kTail] = pieceStart;
    m_size[kTail] = m_length - pieceStart;
    return true;
}

void ReportTemplate::AppendPiece(Piece piece, FString& out) const {
    if (m_text != nullptr) out.Append(m_text + m_start[piece], m_size[piece]);
}

bool ReportTemplate::SelectChartCode(const Report::Filter& filter, FString& code) const {
    // The chart names of ReportKeywords, qualified: the pieces share some.
    Piece piece = kPieceCount;
    switch (filter.Chart()) {
    case ReportKeywords::kPie: {
        static const Piece kPies[] = {kPieFilled, kPieSliced, kPieEmpty};
        if (filter.Shape() >= 0 && filter.Shape() <= 2) piece = kPies[filter.Shape()];
        break;
    }
    case ReportKeywords::kBar: {
        // Indexed by the filter's shape, whose order differs from the enum's: shape 0 is the
        // stacked vertical bar, shape 1 the plain one.
        static const Piece kBars[] = {kBarVerticalStacked, kBarVertical, kBarHorizontalStacked, kBarHorizontal};
        if (filter.Shape() >= 0 && filter.Shape() <= 3) piece = kBars[filter.Shape()];
        break;
    }
    case ReportKeywords::kLine: piece = kLine; break;
    case ReportKeywords::kTable: piece = kTable; break;
    default: break;
    }
    // kPieceCount still stands for an unknown chart or a shape out of range; code is then left
    // untouched.
    if (piece == kPieceCount || m_text == nullptr) return false;
    code.SetCStr("");
    AppendPiece(piece, code);
    return true;
}

const ReportTemplate* ReportTemplate::Of(const ConfigSnapshot* snapshot) {
    // The cast is unchecked, so only a ReportTemplate may be stored in this snapshot field.
    return snapshot != nullptr ? static_cast<const ReportTemplate*>(snapshot->reportTemplate) : nullptr;
}

bool ReportTemplate::LoadIntoSnapshot(ConfigSnapshot* snapshot, FString& messages) {
    ReportTemplate* loaded = new ReportTemplate();
    FString_G error;
    if (!loaded->Load(kConfTemplate, error) && !loaded->Load(kImageTemplate, error)) {
        delete loaded;
        messages.Append(error.Data(), error.Length());
        messages.AppendCString("\n");
        return false;
    }
    // The old template is deleted only after the new one has loaded, so a failed load leaves the
    // snapshot as it was. Pointers obtained earlier through Of are invalid after this.
    delete snapshot->reportTemplate;
    snapshot->reportTemplate = loaded;
    return true;
}
