/*
 * Turns offered URLs into a list of distinct host names and posts that list in batches as an HTTPS
 * form. An offer is cut down to its host, hashed, looked up in the key array and appended as a
 * text line to the pending buffer. At set process-wide counts it starts the worker, which swaps
 * the buffer for a fresh one and sends the old. Arm must come first: with zero capacity an offer
 * returns at once. The keys and their counter use atomics, while the lock guards the buffer.
 */
#include "filterlib/url/CUrlReporting.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filterlib/url/UrlKeyHash.h"
#include "net/http/CMyHttpsSession.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

u64 g_processCount = 0;

CMyStreamBuf* NewPendingList() { return new CMyStreamBuf(32768, CMyStreamBuf::kUnlimited, 0, 0, 0); }

}  // namespace

bool ReportHostName(const char* url, char* out, u32 size) {
    if (url == nullptr || out == nullptr || size == 0) return false;
    out[0] = 0;
    const char* p = url;
    const char* scheme = strstr(p, "://");
    if (scheme != nullptr && scheme < p + strcspn(p, "/?#")) p = scheme + 3;
    const size_t span = strcspn(p, "/?#\\");
    const char* end = p + span;
    // Moves past the last "@". This must precede the port cut, or the colon in "u:p@host:80" would
    // end the name at "u".
    for (const char* q = p; q < end; q++)
        if (*q == '@') p = q + 1;
    const char* colon = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(end - p)));
    if (colon != nullptr) end = colon;
    size_t length = static_cast<size_t>(end - p);
    // The "www" label goes, as the database's base host text drops it.
    if (length > 4 && strncasecmp(p, "www", 3) == 0) {
        // The whole first label goes, so "www2.example.com" also becomes "example.com"; a name
        // with nothing behind the dot stays as it is.
        const char* dot = static_cast<const char*>(memchr(p, '.', length));
        if (dot != nullptr && dot + 1 < end) {
            length -= static_cast<size_t>(dot + 1 - p);
            p = dot + 1;
        }
    }
    if (length == 0 || length >= size) return false;
    for (size_t i = 0; i < length; i++) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        // Host names only: anything else makes the offer unreportable.
        if (!isalnum(c) && c != '.' && c != '-' && c != '_') {
            out[0] = 0;
            return false;
        }
        out[i] = static_cast<char>(tolower(c));
    }
    out[length] = 0;
    return true;
}

CUrlReporting::CUrlReporting() : CWorkThread(kStopTimeoutMs, 0, 0), m_lock(true) {}

CUrlReporting::~CUrlReporting() {
    // Stop a running post first so that the final one below never runs
    // beside it, then post the rest in this thread.
    Stop();
    PostPending();
    free(m_keys);
    m_keys = nullptr;
    delete m_pending;
    m_pending = nullptr;
}

bool CUrlReporting::Arm(u64 capacity, const char* hostName, const VdbHeader& header, u32 libraryVersion, u32 osType,
                        const char* collector) {
    if (capacity == 0 || m_capacity != 0) return false;
    m_keys = static_cast<u64*>(calloc(capacity, sizeof(u64)));
    if (m_keys == nullptr) return false;
    m_pending = NewPendingList();
    snprintf(m_hostName, sizeof m_hostName, "%s", hostName != nullptr ? hostName : "");
    m_header = header;
    m_libraryVersion = libraryVersion;
    m_osType = osType;
    m_collector.SetCStr(collector != nullptr && collector[0] != 0 ? collector : kDefaultCollector);
    m_collector.CStr();
    // Set last, because Offer and IsArmed take a non-zero capacity to mean that the keys and the
    // buffer exist.
    m_capacity = capacity;
    return true;
}

u64 CUrlReporting::ProcessCount() { return __atomic_load_n(&g_processCount, __ATOMIC_RELAXED); }

void CUrlReporting::Offer(const char* url) {
    const u64 count = __atomic_load_n(&m_count, __ATOMIC_ACQUIRE);
    if (count >= m_capacity) return;
    char host[258];
    if (!ReportHostName(url, host, 256)) return;
    // The key of the reported host as the database files it (with its
    // "/"), so that one host is one line however the URL spelt it.
    const size_t length = strlen(host);
    // The slash overwrites the terminator just for the hash, which gets an explicit length; the
    // host has at most 255 characters, so it fits.
    host[length] = '/';
    const u64 hostKey = UrlKeyCrc64(host, length + 1);
    host[length] = 0;
    // Read without the lock: two threads offering one host at the same
    // moment may both queue it, which costs one duplicate line.
    for (u64 i = 0; i < count; i++)
        if (__atomic_load_n(&m_keys[i], __ATOMIC_RELAXED) == hostKey) return;
    if (QueueUrl(hostKey, host) != 1) return;
    const u64 total = __atomic_add_fetch(&g_processCount, 1, __ATOMIC_SEQ_CST);
    // The count spans all engines, but the post sends only the pending list of the engine whose
    // offer reached the multiple.
    if (total % kPostEvery == 0) Start();
}

i32 CUrlReporting::QueueUrl(u64 hostKey, const char* hostName) {
    // Incrementing first reserves a slot for this thread alone. With capacity 4096, result 4096
    // fills m_keys[4095], while 4097 is handed back and refused.
    const u64 index = __atomic_add_fetch(&m_count, 1, __ATOMIC_SEQ_CST);
    if (index > m_capacity) {
        __atomic_sub_fetch(&m_count, 1, __ATOMIC_SEQ_CST);
        return -1;
    }
    __atomic_store_n(&m_keys[index - 1], hostKey, __ATOMIC_RELAXED);
    char line[300];
    const int n = snprintf(line, sizeof line, "0x%.16llX,%s\r\n", static_cast<unsigned long long>(hostKey),
                           hostName);
    m_lock.Lock();
    if (m_pending != nullptr && n > 0) m_pending->Write(line, static_cast<u32>(n < static_cast<int>(sizeof line) ? n : sizeof line - 1));
    m_lock.Unlock();
    return 1;
}

void CUrlReporting::Run() { PostPending(); }

int CUrlReporting::PostPending() {
    m_lock.Lock();
    CMyStreamBuf* taken = m_pending;
    if (taken == nullptr || taken->GetSize() == 0) {
        m_lock.Unlock();
        return 0;
    }
    // Swapping under the lock makes the old list this call's own, so offers continue during the
    // slow post; their lines wait for the next one.
    m_pending = NewPendingList();
    m_lock.Unlock();

    CMyHttpsSession session;
    if (session.SetServer(m_collector.CStr(), nullptr)) {
        session.StartForm("%s", kCollectorPath);
        char number[16];
        session.AddFormField("proxyserver", m_hostName);
        snprintf(number, sizeof number, "%u", m_header.version);
        session.AddFormField("buildnumber", number);
        snprintf(number, sizeof number, "%u", m_libraryVersion);
        session.AddFormField("asversion", number);
        snprintf(number, sizeof number, "%u", m_osType);
        session.AddFormField("asostype", number);
        session.AddFormFile("urllist", taken, "urllist");
        if (session.PostForm()) session.ReadResponse();
    }
    delete taken;
    // 1 means that a batch was taken, even if the server could not be set or the post failed.
    return 1;
}
