// One antispam scan: reading and parsing the mail from the request's
// source, the nested scan of the first attached message, and the stages in
// their fixed order with the status numbers they write.

#include <cstring>
#include <new>
#include <strings.h>

#include "codecs/mime/CMailParserEx.h"
#include "filterlib/antispam/AntiSpamExpressions.h"
#include "filterlib/antispam/AntiSpamHeuristics.h"
#include "filterlib/antispam/AntiSpamMailReader.h"
#include "filterlib/antispam/AntiSpamScanContext.h"
#include "filterlib/antispam/AntiSpamTokens.h"
#include "filterlib/antispam/AsMimeMail.h"
#include "streams/stream/CMyHookStream.h"
#include "streams/stream/CMyStreamHandle.h"
#include "streams/stream/CMyStreamMapView.h"

namespace {

constexpr u64 kMapWindow = 1048576;
constexpr u32 kHookReadBuffer = 65536;
constexpr u32 kRuleNestedMessage = 5;

// The caller's seek callback behind the hook stream's 64-bit seek.
struct CallbackSource {
    void* context;
    AntiSpamReadFn read;
    AntiSpamSeekFn seek;
};

u32 SourceRead(void* source, void* buffer, u32 count) {
    auto* s = static_cast<CallbackSource*>(source);
    return s->read(s->context, buffer, count);
}

u64 SourceSeek(void* source, i64 offset, u32 whence) {
    auto* s = static_cast<CallbackSource*>(source);
    // A source without a seek callback answers with all ones, the same value that a callback's -1
    // turns into below, so both cases look alike to the stream.
    if (s->seek == nullptr)
        return ~0ull;
    return static_cast<u64>(s->seek(s->context, offset, whence));
}

// The library's own callbacks over a part body (a CMyStream) for the
// nested scan.
uint32_t PartRead(void* context, void* buffer, uint32_t size) {
    return static_cast<CMyStream*>(context)->Read(buffer, size);
}

// Turns the stream's failure value into -1, which SourceSeek of the nested scan widens back to all
// ones.
int64_t PartSeek(void* context, int64_t offset, uint32_t origin) {
    u64 position = static_cast<CMyStream*>(context)->Seek(offset, origin);
    return position == CMyStream::kSeekFailed ? -1 : static_cast<int64_t>(position);
}

bool IsAttachedMessage(const CMimePart* part) {
    const char* type = part->GetType();
    return strcasecmp(type, "message/rfc822") == 0 || strcasecmp(type, "text/rfc822-headers") == 0 ||
           strcasecmp(type, "message/rfc822-headers") == 0;
}

// Parses the mail of the stream into ctx->mail, then reads it once more
// from its start for the message digests.
void ParseStream(AntiSpamScanContext* ctx, CMyStream* stream) {
    CMailParserEx parser;
    u32 options = ctx->depth != 0 ? CMailParserEx::PARSE_NO_HEADER_BLOCK : 0;
    parser.Parse(stream, ctx->mail, options);
    ctx->parseFlags = parser.resultFlags;
    // Parsing has moved the stream, so the digests need it back at offset 0. If it cannot go back,
    // the digest slots stay zeroed and DigestLookups passes over them.
    if (stream->Seek(0, 0) == 0)
        ComputeMessageDigests(stream, ctx->digests);
}

// Parses the request's mail into ctx->mail.
void ParseMail(AntiSpamScanContext* ctx) {
    // A read callback takes precedence: source is then the callback's context, otherwise a file
    // handle. With neither, ctx->mail stays as constructed and the stages run on it.
    if (ctx->request.read != nullptr) {
        // The hook stream keeps a pointer to this local, so the stream must not be used after this
        // block.
        CallbackSource source{reinterpret_cast<void*>(ctx->request.source), ctx->request.read, ctx->request.seek};
        CMyHookStream stream(&source, SourceRead, nullptr, nullptr, nullptr, SourceSeek);
        stream.SetBuffering(CMyStream::kReadBuffer, kHookReadBuffer, 0);
        ParseStream(ctx, &stream);
    } else if (ctx->request.source != 0) {
        CMyStreamMapView stream(kMapWindow);
        // The handle stays the caller's; the stream must not close it.
        stream.Attach(reinterpret_cast<HANDLE>(ctx->request.source), CMyStreamHandle::kNotOwned);
        stream.Map(false);
        ParseStream(ctx, &stream);
    }
}

// Scans the first attached message as a mail of its own. The nested request carries
// kAntiSpamNestedScan, which ends this function at once in the inner scan, so messages nest one
// level deep at most.
void ScanNestedMessage(AntiSpamScanContext* ctx) {
    if (ctx->Skips(kAntiSpamNestedScan) || ctx->mail->topPart == nullptr)
        return;
    for (CMimePart* part = ctx->mail->topPart; part != nullptr; part = CMimeMail::GetNextPart(part, true)) {
        // Multipart containers are passed over before the cast below, which relies on the
        // remaining parts being CMimePartFile objects.
        if (part->IsMultipart() || !IsAttachedMessage(part))
            continue;
        auto* leaf = static_cast<CMimePartFile*>(part);
        // This ends the search: when the first attached message has no body, no later one is
        // tried.
        if (leaf->body == nullptr)
            return;
        ctx->SetStatus(kStatusPartTyped);
        ctx->hits.Hit(kRuleNestedMessage, nullptr);
        ctx->engine->Log(kAntiSpamLogScan, "start scanning message/rfc822");
        // The copy keeps the caller's status word, callbacks and detail level. The status
        // therefore runs through the inner scan's numbers up to 1100 and then falls back to 1020
        // when the outer scan goes on.
        AntiSpamScanRequest nested = ctx->request;
        nested.trustedHops = 0;
        nested.relayMode = 1;
        nested.flags |= kAntiSpamNestedScan;
        nested.source = reinterpret_cast<uint64_t>(leaf->body);
        nested.read = PartRead;
        nested.seek = PartSeek;
        // PartRead continues from the stream's current position, so the body has to be at its
        // start.
        leaf->body->Seek(0, 0);
        // The source is a body inside ctx->mail, so this must happen before ReleaseMail. RunScan
        // has finished reading when it returns, and ctx owns the result until FinishScan merges it
        // or the destructor deletes it.
        ctx->nested = RunScan(ctx->engine, &nested, ctx->depth + 1);
        return;
    }
}

} // namespace

// Later stages use what earlier ones left in ctx, so the order matters: the relay analysis drops
// header lines before ReadMail looks at them, and the lists, expressions and tokens need the texts
// and URLs that ReadMail found. Each stage number is written before the skip flag is tested, so it
// shows up for skipped stages too. DNS queries are merely started here; FinishScan evaluates the
// answers.
AntiSpamScanContext* RunScan(AntiSpamEngine* engine, const AntiSpamScanRequest* request, u32 depth) {
    auto* ctx = new AntiSpamScanContext(engine, request, depth);
    // The DNS resolver of the scan (servers and time-outs of the request)
    // is set up with the DNS lists.
    ctx->SetStatus(kStatusStarted);
    // If this allocation fails, all stages are left out and the caller still gets a finished
    // context, just without hits from them.
    ctx->mail = new (std::nothrow) CAsMimeMail(ctx->status);
    if (ctx->mail != nullptr) {
        ParseMail(ctx);
        ScanNestedMessage(ctx);

        if (ctx->depth == 0)
            RunRelayAnalysis(ctx);
        ctx->SetStatus(kStatusReading);
        ReadMail(ctx);
        ctx->SetStatus(kStatusRelays);
        FindRelayAddresses(ctx);
        ctx->SetStatus(kStatusUrlLists);
        if (!ctx->Skips(kAntiSpamSkipUrlLists)) {
            StartDnsLists(ctx, kZoneUrlDomain);
            StartDnsLists(ctx, kZoneUrlAddress);
        }
        ctx->SetStatus(kStatusDigestLists);
        if (!ctx->Skips(kAntiSpamSkipDigestLists))
            StartDnsLists(ctx, kZoneDigest);
        ctx->SetStatus(kStatusLocalLists);
        if (!ctx->Skips(kAntiSpamSkipRelayLists))
            StartDnsLists(ctx, kZoneRelay);
        // The sender domain zones and the local lists depend on no skip flag.
        StartDnsLists(ctx, kZoneSenderDomain);
        CheckLocalLists(ctx);
        ctx->SetStatus(kStatusExpressions);
        if (!ctx->Skips(kAntiSpamSkipExpressions))
            ApplyExpressionRules(ctx);
        ctx->SetStatus(kStatusUrlCategories);
        // Both 0 and all ones stand for a missing URL filter.
        if (!ctx->Skips(kAntiSpamSkipUrlCategories) && ctx->request.urlFilter != 0 &&
            ctx->request.urlFilter != ~0ull)
            CheckUrlCategories(ctx);
        ctx->SetStatus(kStatusHeuristics);
        if (!ctx->Skips(kAntiSpamSkipHeuristics))
            RunHeaderHeuristics(ctx);
        ctx->SetStatus(kStatusStatistics);
        if (!ctx->Skips(kAntiSpamSkipStatistics))
            RunTokenStage(ctx);
    }
    // The subject and body texts that the report previews belong to ctx, not to the mail, so they
    // survive this.
    ctx->SetStatus(kStatusMailReleased);
    ReleaseMail(ctx);
    ctx->SetStatus(kStatusFinished);
    return ctx;
}
