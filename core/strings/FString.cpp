// FString and FString_G: buffer management, assignment, appending and the
// operations that cut or copy pieces.

#include "core/strings/FString.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/strings/StringHeap.h"
#include "core/strings/WordPool.h"

namespace {

std::atomic<u64> g_allocCount{0};
std::atomic<u64> g_reallocCount{0};

// Largest capacity that is a multiple of 16 and fits in 32 bits.
constexpr u64 kMaxCapacity = 0xFFFFFFF0u;
// Below this size strings grow in 16-byte steps; above it by half their
// capacity, so that long strings built piece by piece cost linear time.
constexpr u64 kLinearGrowthLimit = 4096;

// Releases a buffer under the calling thread's pool; buffers outside the pool
// (and every buffer when the thread has no pool) go back to the C heap.
void ReleaseBuffer(u8* buf) {
    if (!buf) return;
    if (WordPool* pool = GetThreadStringPool()) {
        pool->Free(buf);
    } else {
        std::free(buf);
    }
}

// Offset of p inside [buf, buf + cap), or -1 when p points elsewhere. Lets an
// append or assignment take its bytes from the string itself even when growth
// moves the buffer.
i64 OffsetInside(const u8* buf, u32 cap, const void* p) {
    uintptr_t b = reinterpret_cast<uintptr_t>(buf);
    uintptr_t q = reinterpret_cast<uintptr_t>(p);
    if (!buf || q < b || q >= b + cap) return -1;
    return static_cast<i64>(q - b);
}

}  // namespace

// --- Construction, slot 0, release ---

FString::FString(const FString& other) {
    if (other.m_len) Append(other.m_buf, other.m_len);
}

FString::FString(FString&& other) noexcept { MoveFrom(other); }

FString& FString::operator=(const FString& other) {
    if (this != &other) AssignFString(other);
    return *this;
}

FString& FString::operator=(FString&& other) noexcept {
    MoveFrom(other);
    return *this;
}

FString::~FString() { ReleaseBuffer(m_buf); }

void FString::SetCapacity(u32 n) {
    if (n == 0) {
        Empty();
        return;
    }
    WordPool* pool = GetOrCreateThreadStringPool();
    if (!pool) throw FX_NoMem();
    (m_buf ? g_reallocCount : g_allocCount).fetch_add(1, std::memory_order_relaxed);
    void* p = pool->Realloc(m_buf, n);
    if (!p) throw FX_NoMem();
    m_buf = static_cast<u8*>(p);
    m_cap = n;
    if (m_len >= n) m_len = n - 1;
}

void FString::Empty() {
    ReleaseBuffer(m_buf);
    m_buf = nullptr;
    m_len = 0;
    m_cap = 0;
}

u64 FString::AllocCount() { return g_allocCount.load(std::memory_order_relaxed); }
u64 FString::ReallocCount() { return g_reallocCount.load(std::memory_order_relaxed); }

void FString::GrowFor(u64 newLen) {
    if (newLen + 1 < m_cap) return;
    u64 want = (newLen + 16) & ~u64{15};
    if (want > kMaxCapacity) throw FX_NoMem();
    if (want > kLinearGrowthLimit) {
        u64 geometric = (m_cap + m_cap / 2 + 15) & ~u64{15};
        if (geometric > want) want = geometric < kMaxCapacity ? geometric : kMaxCapacity;
    }
    SetCapacity(static_cast<u32>(want));
}

// --- FString_G ---

FString_G::FString_G(const FString& other) {
    if (other.Length()) Append(other.Data(), other.Length());
}

FString_G::FString_G(const FString_G& other) : FString_G(static_cast<const FString&>(other)) {}

FString_G::FString_G(FString_G&& other) noexcept { MoveFrom(other); }

FString_G& FString_G::operator=(const FString_G& other) {
    if (this != &other) AssignFString(other);
    return *this;
}

FString_G& FString_G::operator=(FString_G&& other) noexcept {
    MoveFrom(other);
    return *this;
}

void FString_G::SetCapacity(u32 n) {
    if (n == 0) {
        std::free(m_buf);
        m_buf = nullptr;
        m_len = 0;
        m_cap = 0;
        return;
    }
    void* p = g_stringHeap.Realloc(m_buf, n);
    if (!p) throw FX_NoMem();
    m_buf = static_cast<u8*>(p);
    m_cap = n;
    if (m_len >= n) m_len = n - 1;
}

FString_G::~FString_G() {
    std::free(m_buf);
    m_buf = nullptr;  // the base destructor then has nothing to release
}

void FString_G::Empty() { m_len = 0; }

// --- Content ---

const char* FString::CStr() {
    if (!m_buf) return "";
    m_buf[m_len] = 0;
    return reinterpret_cast<const char*>(m_buf);
}

FString& FString::Assign(const void* data, u32 len) {
    i64 off = OffsetInside(m_buf, m_cap, data);
    GrowFor(len);
    const u8* src = off >= 0 ? m_buf + off : static_cast<const u8*>(data);
    if (len) std::memmove(m_buf, src, len);
    m_len = len;
    return *this;
}

FString& FString::AssignCStr(const char* text) { return Assign(text, std::strlen(text)); }

FString& FString::SetCStr(const char* text) {
    if (!text || !*text) {
        Empty();
        return *this;
    }
    return AssignCStr(text);
}

FString& FString::AssignFString(const FString& src) {
    if (src.m_len == 0) {
        Empty();
        return *this;
    }
    return Assign(src.m_buf, src.m_len);
}

FString& FString::AppendBytes(const void* data, u32 len) {
    i64 off = OffsetInside(m_buf, m_cap, data);
    GrowFor(u64{m_len} + len);
    const u8* src = off >= 0 ? m_buf + off : static_cast<const u8*>(data);
    if (len) std::memmove(m_buf + m_len, src, len);
    m_len += len;
    return *this;
}

FString& FString::Append(const void* data, u32 len) {
    if (len) AppendBytes(data, len);
    return *this;
}

FString& FString::AppendCharGrowing(u8 c) {
    GrowFor(u64{m_len} + 1);
    m_buf[m_len++] = c;
    return *this;
}

void FString::MoveFrom(FString& other) {
    if (&other == this) return;
    ReleaseBuffer(m_buf);
    m_buf = other.m_buf;
    m_len = other.m_len;
    m_cap = other.m_cap;
    other.m_buf = nullptr;
    other.m_len = 0;
    other.m_cap = 0;
}

// --- Pieces ---

u32 FString::CopyOut(void* dest, u32 pos, u32 n) const {
    if (n == 0 || pos >= m_len) return 0;
    u32 count = m_len - pos < n ? m_len - pos : n;
    std::memcpy(dest, m_buf + pos, count);
    return count;
}

FString FString::SubString(const FString& src, u32 pos, u32 n) {
    FString result;
    if (n) result.Append(src.m_buf + pos, n);
    return result;
}

FString FString::ExtractSubstring(FString& src, u32 pos, u32 n) {
    FString result = SubString(src, pos, n);
    if (n) {
        std::memmove(src.m_buf + pos, src.m_buf + pos + n, src.m_len - pos - n);
        src.m_len -= n;
    }
    return result;
}

void FString::CutLeft(u32 n) {
    if (n == 0) return;
    std::memmove(m_buf, m_buf + n, m_len - n);
    m_len -= n;
}

void FString::CutRight(u32 n) { m_len -= n; }

void FString::DeleteAt(u32 pos) {
    std::memmove(m_buf + pos, m_buf + pos + 1, m_len - pos - 1);
    m_len -= 1;
}
