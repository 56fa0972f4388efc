// HTTPresponse::File: a file below a base directory, served "200 OK".
//
// The request path comes from a client on the network: untrusted. It is
// resolved against an empty root first, so ".." stops at the base, and the
// file is opened relative to the base directory with the kernel refusing
// any symbolic link that leads out of it; only regular files are served.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "streams/ffile/FilePathHelpers.h"
#include "webproxy/HTTPresponse.h"

namespace {

// Opens the normalised relative path (no "." or ".." elements, no leading
// "/") below dir, refusing every symbolic link: the walk for kernels without
// openat2.
int OpenWithoutLinks(int dir, const char* relative) {
    int current = dup(dir);
    if (current < 0) return -1;
    const char* element = relative;
    for (;;) {
        const char* slash = std::strchr(element, '/');
        if (slash == nullptr) {
            int fd = openat(current, element, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
            close(current);
            return fd;
        }
        FString name;
        name.Assign(element, static_cast<u32>(slash - element));
        int next = openat(current, name.CStr(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        close(current);
        if (next < 0) return -1;
        current = next;
        element = slash + 1;
    }
}

// Opens relative (normalised, see above) below base for reading: a regular
// file whose path, symbolic links followed, stays inside base. -1 when
// there is none.
int OpenBeneath(const char* base, const char* relative) {
    if (base == nullptr || *base == 0) return -1;
    int dir = open(base, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    open_how how{};
    // Not blocking: a FIFO placed in the directory must not hold the session.
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, dir, relative, &how, sizeof how));
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) fd = OpenWithoutLinks(dir, relative);
    close(dir);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

HTTPresponse::File::File(const char* requestPath, const char* urlPrefix, const char* baseDirectory,
                         const char* alternativeBase, HTTPgw* owner)
    : File(requestPath, urlPrefix, baseDirectory, alternativeBase, owner, nullptr) {}

HTTPresponse::File::File(const char* requestPath, const char* urlPrefix, const char* baseDirectory,
                         const char* alternativeBase, HTTPgw* owner, u8* buffer)
    : HTTPresponse(owner, buffer, 1), m_contentType(nullptr) {
    Open(requestPath, urlPrefix, baseDirectory, alternativeBase);
}

HTTPresponse::File::~File() {
    if (m_fd >= 0) close(m_fd);
}

void HTTPresponse::File::Open(const char* requestPath, const char* urlPrefix, const char* baseDirectory,
                              const char* alternativeBase) {
    FString path;
    path.SetCStr(requestPath);
    u32 query = path.FindChar(0, '?');
    if (query != FString::kNotFound) path.CutRight(path.Length() - query);
    path.UrlDecode();
    path.Utf8ToLatin1();
    u32 prefix = urlPrefix != nullptr ? static_cast<u32>(std::strlen(urlPrefix)) : 0;
    if (path.Length() <= prefix) throw OpenError("no file named");
    path.CutLeft(prefix);
    path.CutLeft(path.CountLeading('/'));
    path.CutLeft(path.CountLeading('\\'));
    // A decoded zero byte would cut the name short: no such file.
    if (path.IsEmpty() || path.FindChar(0, 0) != FString::kNotFound) throw OpenError("no file named");
    // Resolved against an empty root, ".." can climb no higher than the base.
    JoinPaths(m_remainder, "/", path.CStr());
    u32 length = m_remainder.Length();
    if (length <= 1 || m_remainder.Data()[length - 1] == '/') throw OpenError("no file named");
    const char* relative = m_remainder.CStr() + 1;
    m_fd = OpenBeneath(baseDirectory, relative);
    if (m_fd < 0 && alternativeBase != nullptr && *alternativeBase != 0) m_fd = OpenBeneath(alternativeBase, relative);
    if (m_fd < 0) throw OpenError("no such file");
    struct stat st;
    m_size = fstat(m_fd, &st) == 0 ? static_cast<u64>(st.st_size) : 0;
    m_contentType = ContentTypeOf(m_remainder.CStr());
}

i32 HTTPresponse::File::Read(const u8*& piece) {
    headerEnd = nullptr;
    u8* out = sendBuffer + kPieceOffset;
    if (m_contentType != nullptr) {
        FString lines;
        if (m_size == 0)
            lines.AssignCStr("Content-Length: 0\r\n");
        else
            lines.Format("Content-Type: %s\r\nContent-Length: %llu\r\n", m_contentType,
                         static_cast<unsigned long long>(m_size));
        BeginHeader(lines.CStr());
        m_contentType = nullptr;
    }
    u32 n = PutHeader(out, kMaxPiece);
    // Never more than the announced size, even when the file grew since.
    while (n < kMaxPiece && m_sent < m_size && !m_short) {
        u64 left = m_size - m_sent;
        u32 want = kMaxPiece - n;
        if (left < want) want = static_cast<u32>(left);
        ssize_t got = ::read(m_fd, out + n, want);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            m_short = true;
            break;
        }
        n += static_cast<u32>(got);
        m_sent += static_cast<u64>(got);
    }
    piece = out;
    return static_cast<i32>(n);
}
