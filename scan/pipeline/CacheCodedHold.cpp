// Cache::Session: a coded body whose decoded head begins an executable or
// an archive is held back whole until its verdict, as the same body sent
// as it is would be. The spool gets the decoded bytes for the scan; the
// client gets the body as sent, trickled from a copy of its raw bytes.

#include <unistd.h>

#include "codecs/compress/ContentDecoder.h"
#include "scan/pipeline/CacheSession.h"
#include "scan/scanner/Scanner.h"
#include "service/log/FZvLogD.h"

bool Cache::Session::HeldByHead(Scanner* scanner) {
    if (m_decoder == nullptr) return scanner->IsExecutableOrArchive(buffer, static_cast<u32>(writePosition)) != 0;
    u8 head[4096];
    bool failed = false;
    const u32 n = DecodeHead(buffer, static_cast<u32>(writePosition), head, sizeof head, &failed);
    // A head that decodes to less than the probe while more of the body
    // comes (a long name or comment in a gzip header, a stream that starts
    // slowly) tells nothing of what the client will open: held.
    if (n < sizeof head) return true;
    return scanner->IsExecutableOrArchive(head, n) != 0;
}

bool Cache::Session::OpenRawCopy() {
    FString_G name;
    cache->MakeTempName(name);
    name.AppendCString("raw");
    // Created new and nameless at once: nothing of it outlives the session.
    unlink(name.CStr());
    if (!m_rawCopy.Open(name.CStr(), FFile::kRead | FFile::kWrite | FFile::kCreateExclusive, 0600)) {
        m_rawCopy.Close();
        g_zvlogProxy.Print(LOGT_ALERT, "Cannot create temporary file");
        return false;
    }
    unlink(name.CStr());
    Log("coded body held back whole: served from a copy as sent");
    return true;
}
