// Cache::Session: response bodies with content codings. The client gets
// the body as the server sent it; the scan gets it as the client will
// decode it, so that no coding hides content from the engine.

#include <cstring>

#include "codecs/compress/ContentDecoder.h"
#include "net/httpproto/ContentCodingHeaders.h"
#include "scan/pipeline/CacheSession.h"
#include "scan/scanner/Scanner.h"
#include "service/config/GlobalSettings.h"
#include "service/log/FZvLogD.h"

void Cache::Session::PrepareContentDecoding() {
    if (__atomic_load_n(&g_globalSettings.scanningDisabled, __ATOMIC_RELAXED) != 0) return;
    CollectContentEncoding(responseFields, m_codings);
    if (m_codings.Length() == 0) return;
    ContentDecoder* decoder = new ContentDecoder();
    const i32 rc = decoder->Setup(reinterpret_cast<const char*>(m_codings.Data()), m_codings.Length());
    if (rc != ContentDecoder::kOk) {
        if (rc == ContentDecoder::kUnknownCoding) m_codings.SetCStr(decoder->UnknownName());
        m_codingUnknown = true;
        m_cannotScan = "cannot be undone";
        Log("content coding '%s' cannot be undone", m_codings.CStr());
        delete decoder;
        return;
    }
    if (!decoder->Active()) {
        delete decoder;
        return;
    }
    // A range of a coded body does not decode on its own: not scanned, as
    // a coding that cannot be undone.
    if (httpStatus == 206) {
        m_codingUnknown = true;
        m_cannotScan = "is a range of coded content";
        Log("content coding '%s' of a range cannot be undone", m_codings.CStr());
        delete decoder;
        return;
    }
    decoder->SetOutputLimit(kDecodedLimit);
    m_decoder = decoder;
    Log("content coding '%s': scanned decoded", m_codings.CStr());
}

bool Cache::Session::UnscannableCodingRefused() {
    LoadScanSettings();
    if ((scanSettings.flags & kScanRecAbortFileBad) == 0 || infectionAllowed != 0) {
        g_zvlogProxy.Print(LOGT_WARN, "Content coding '%s' of '%s' %s, relayed not scanned", m_codings.CStr(),
                           url.CStr(), m_cannotScan);
        return false;
    }
    g_zvlogProxy.Print(LOGT_WARN, "Content coding '%s' of '%s' %s, refused not scanned", m_codings.CStr(),
                       url.CStr(), m_cannotScan);
    scanJob.result.Clear();
    scanJob.result.flags = kScanResultInfected;
    scanJob.result.verdict = ScanVerdict::Infected;
    scanJob.result.name.Format("Unscannable content coding %s", m_codings.CStr());
    return true;
}

bool Cache::Session::RefuseUnscannableCoding() {
    if (!UnscannableCodingRefused()) return false;
    scanState = kScanStateInfected;
    sendInfectedMessage();
    return true;
}

u32 Cache::Session::DecodeHead(const u8* data, u32 length, u8* head, u32 size, bool* failed) {
    // Takes what fits; the probe stops when the head is full.
    struct HeadSink : CSeqWrite {
        u8* at;
        u32 room;
        u32 have = 0;
        u32 Write(const void* bytes, u32 len) override {
            const u32 n = len < room - have ? len : room - have;
            memcpy(at + have, bytes, n);
            have += n;
            return n;
        }
    } sink;
    sink.at = head;
    sink.room = size;
    ContentDecoder probe;
    if (probe.Setup(reinterpret_cast<const char*>(m_codings.Data()), m_codings.Length()) == ContentDecoder::kOk)
        probe.Feed(data, length, &sink);
    // A full head stops the probe through its sink: no failure of the data.
    *failed = probe.Result() == ContentDecoder::kDataError || probe.Result() == ContentDecoder::kAmbiguous;
    return sink.have;
}

bool Cache::Session::SpoolCoded(const u8* from, u32 count) {
    struct SpoolSink : CSeqWrite {
        Session* session;
        u32 Write(const void* bytes, u32 len) override {
            session->WatchSpooled(static_cast<const u8*>(bytes), len);
            return session->AppendToSpool(static_cast<const u8*>(bytes), len) ? len : 0;
        }
    } sink;
    sink.session = this;
    // Once decoding has stopped, the rest is nothing a client decodes.
    if (m_decoder->Result() != ContentDecoder::kOk) return true;
    if (m_decoder->Feed(from, count, &sink)) return true;
    if (m_decoder->Result() == ContentDecoder::kSinkError) return false;
    Log("content decoding stopped (%d) after %llu bytes", m_decoder->Result(),
        static_cast<unsigned long long>(m_decoder->TotalOut()));
    return true;
}

bool Cache::Session::FinishDecoding() {
    if (m_decoder->Result() == ContentDecoder::kOk) m_decoder->Finish();
    const i32 rc = m_decoder->Result();
    if (rc == ContentDecoder::kTooLarge || rc == ContentDecoder::kSinkError || rc == ContentDecoder::kNoMemory ||
        rc == ContentDecoder::kAmbiguous) {
        Log("decoded body not kept whole (%d): not scanned", rc);
        m_cannotScan = rc == ContentDecoder::kAmbiguous ? "does not decode one way" : "decodes beyond the scan's limit";
        return false;
    }
    // A body that decodes to nothing, or carries data after its coded
    // stream, reaches a client that keeps it as sent (curl or wget without
    // decoding) as bytes the decoded scan never saw.
    if (rc != ContentDecoder::kOk && m_decoder->TotalOut() == 0) {
        Log("coded body does not decode (%d): not scanned", rc);
        m_cannotScan = "does not decode";
        return false;
    }
    if (m_decoder->HasTrailingData()) {
        Log("coded body carries data after its coded stream: not scanned");
        m_cannotScan = "carries data after its coded stream";
        return false;
    }
    // A damaged or cut stream decodes no further for the client either:
    // the scan covers all of it that decodes.
    if (rc != ContentDecoder::kOk) Log("coded body ends damaged (%d): scanned as far as it decodes", rc);
    return true;
}

void Cache::Session::ScanWholeCodedBody() {
    Log("Scan immediate (decoded)");
    m_memorySpool = cache->GetSpoolPool().Take(kMemorySpoolLimit);
    m_memorySpoolLength = 0;
    if (m_memorySpool == nullptr && !OpenSpoolFile(buffer, 0)) {
        scanState = kScanStateDone;
        readStep = &Session::readBytes_buffer;
        return;
    }
    Spool(buffer, static_cast<u32>(writePosition));
    StartFileScan();
    scanEvent.Wait(INFINITE);
    readPosition = 0;
    readStep = &Session::readBytes_buffer;
    FinishScan();
}
