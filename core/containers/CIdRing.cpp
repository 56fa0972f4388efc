#include "core/containers/CIdRing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/winport/FileNames.h"

namespace {

// Stores v little-endian at p.
void PutLe32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}

u32 GetLe32(const u8* p) {
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

// Writes all n bytes; false on any failure.
bool WriteAll(int fd, const u8* data, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads up to n bytes, stopping early only at the end of the file; the count
// read, or -1 on failure.
ssize_t ReadAll(int fd, u8* data, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, data + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

} // namespace

CIdRing::CIdRing(u32 slotCount) {
    if (slotCount == 0) return;
    m_values = static_cast<u32*>(std::calloc(slotCount, sizeof(u32)));
    if (m_values != nullptr) m_slotCount = slotCount;
}

CIdRing::~CIdRing() { std::free(m_values); }

void CIdRing::Add(u32 value) {
    if (value == 0 || m_slotCount == 0) return;
    // Each adder claims its own slot: the index moves on by one, modulo the
    // slot count, in one atomic step, so two adders never share a slot and
    // the index never leaves the ring.
    u32 slot = __atomic_load_n(&m_nextIndex, __ATOMIC_RELAXED);
    u32 next;
    do {
        next = slot + 1 >= m_slotCount ? 0 : slot + 1;
    } while (!__atomic_compare_exchange_n(&m_nextIndex, &slot, next, true, __ATOMIC_RELAXED,
                                          __ATOMIC_RELAXED));
    __atomic_store_n(&m_values[slot], value, __ATOMIC_RELAXED);
}

bool CIdRing::Contains(u32 value) const {
    if (value == 0) return false;
    for (u32 i = 0; i < m_slotCount; i++)
        if (__atomic_load_n(&m_values[i], __ATOMIC_RELAXED) == value) return true;
    return false;
}

void CIdRing::Clear() {
    for (u32 i = 0; i < m_slotCount; i++) __atomic_store_n(&m_values[i], 0u, __ATOMIC_RELAXED);
}

u32 CIdRing::Load(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    u32 count = 0;
    struct stat st;
    if (fstat(fd, &st) == 0 && m_slotCount > 0) {
        u64 inFile = static_cast<u64>(st.st_size) / 4;
        u32 want = inFile < m_slotCount ? static_cast<u32>(inFile) : m_slotCount;
        u8* bytes = want > 0 ? static_cast<u8*>(std::malloc(size_t(want) * 4)) : nullptr;
        if (bytes != nullptr) {
            ssize_t got = ReadAll(fd, bytes, size_t(want) * 4);
            // A file that shrank under us yields only its whole values.
            if (got > 0) count = static_cast<u32>(got / 4);
            for (u32 i = 0; i < count; i++)
                __atomic_store_n(&m_values[i], GetLe32(bytes + size_t(i) * 4), __ATOMIC_RELAXED);
            std::free(bytes);
        }
    }
    close(fd);
    return count;
}

u32 CIdRing::Save(const char* path) const {
    if (m_slotCount == 0) {
        DeleteFileA(path);
        return 0;
    }
    size_t bytesLen = size_t(m_slotCount) * 4;
    size_t pathLen = std::strlen(path);
    u8* bytes = static_cast<u8*>(std::malloc(bytesLen));
    char* temp = static_cast<char*>(std::malloc(pathLen + 8));
    u32 written = 0;
    if (bytes != nullptr && temp != nullptr) {
        for (u32 i = 0; i < m_slotCount; i++) PutLe32(bytes + size_t(i) * 4, GetSlot(i));
        std::memcpy(temp, path, pathLen);
        std::memcpy(temp + pathLen, ".XXXXXX", 8);
        int fd = mkostemp(temp, O_CLOEXEC);
        if (fd >= 0) {
            // The data reaches the disk before the rename makes it the file.
            bool ok = WriteAll(fd, bytes, bytesLen) && fsync(fd) == 0;
            ok = close(fd) == 0 && ok;
            if (ok && rename(temp, path) == 0)
                written = m_slotCount;
            else
                unlink(temp);
        }
    }
    std::free(temp);
    std::free(bytes);
    return written;
}
