/*
 * Looks up a mail's words, URLs and digests in the engine's statistics and turns the findings into
 * rule hits. RunTokenStage collects hashes of subject and body words in one sorted set, which
 * BodyStatistics averages into a single score; URLs, URL domains and digests are looked up
 * separately from what the mail reader and the parser left in the context. ScoreClass maps a score
 * to one of nine classes, and the class is added to a base number to give the rule. Tokens, URLs
 * and digests are also passed to the request's token callback if there is one.
 */
#include "filterlib/antispam/AntiSpamTokens.h"

#include <cstring>

#include "core/text/Checksum.h"
#include "filterlib/antispam/AntiSpamScanContext.h"

namespace {

constexpr u32 kRuleUrlAddress = 73;
constexpr u32 kRuleDigest = 75;
constexpr u32 kRuleBodyBase = 900;
constexpr u32 kRuleUrlBase = 910;
// Both limits are inclusive and count bytes.
constexpr u32 kMinToken = 4;
constexpr u32 kMaxToken = 49;

// Byte classes: 0 and 1 token characters, 3 joiners, others separators.
struct CharClasses {
    u8 cls[256];
    constexpr CharClasses() : cls() {
        // Everything starts as a separator; the ranges below overwrite their own bytes.
        for (int c = 0; c < 256; ++c)
            cls[c] = 9;
        for (int c = 0x41; c <= 0x5A; ++c)
            cls[c] = 0;
        for (int c = 0x60; c <= 0x7A; ++c)
            cls[c] = 0;
        const int ones[][2] = {{0x2A, 0x2A}, {0x8E, 0x8E}, {0x9E, 0x9F}, {0xA7, 0xA7}, {0xA9, 0xA9},
                               {0xC0, 0xC5}, {0xC7, 0xD6}, {0xD8, 0xF6}, {0xF8, 0xFF}};
        for (const auto& r : ones)
            for (int c = r[0]; c <= r[1]; ++c)
                cls[c] = 1;
        // Class 2 is neither a token character nor a joiner, so digits split words: "abcd1efgh"
        // gives "abcd" and "efgh".
        for (int c = 0x30; c <= 0x39; ++c)
            cls[c] = 2;
        const int joiners[][2] = {{0x21, 0x29}, {0x2B, 0x2F}, {0x3A, 0x40}, {0x5B, 0x5F}, {0x7B, 0x80}};
        for (const auto& r : joiners)
            for (int c = r[0]; c <= r[1]; ++c)
                cls[c] = 3;
    }
};
constexpr CharClasses kClasses;

bool TokenChar(u8 c) { return kClasses.cls[c] <= 1; }

int CompareU32(const u32& a, const u32& b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Reports one item to the caller: kind 0 is a text token with its hash, 1 a URL, 2 a URL domain
// and 3 a digest, the last three with hash 0.
void Callback(AntiSpamScanContext* ctx, u32 kind, const char* text, u32 hash) {
    if (ctx->request.tokenCallback != nullptr)
        reinterpret_cast<AntiSpamTokenFn>(ctx->request.tokenCallback)(kind, text, hash, ctx);
}

// The hashes must match those stored in the engine's tables, so changing the start value would
// make the lookups miss.
u32 Hash(const char* text, size_t length) { return Crc32Update(text, length, 0xFFFFFFFFu); }

// The best URL statistic so far: positive scores with a weight above 4.
struct BestCandidate {
    const char* text = nullptr;
    u32 weight = 0;
    i32 score = 0;

    void Offer(const char* t, const TokenRecord* record) {
        // The score starts at 0, so zero and negative scores never win, and of equal scores the
        // first one stays. The text is not copied; it points into the context's lists.
        if (record->score > score && record->weight > 4) {
            text = t;
            weight = record->weight;
            score = record->score;
        }
    }
};

bool InUrlList(const AntiSpamScanContext* ctx, const char* text) {
    for (u64 i = 0; i < ctx->urls.Count(); ++i)
        if (std::strcmp(ctx->urls[i].text, text) == 0)
            return true;
    return false;
}

void UrlStatistics(AntiSpamScanContext* ctx) {
    AntiSpamEngine* engine = ctx->engine;
    BestCandidate best;
    for (u64 i = 0; i < ctx->urls.Count(); ++i) {
        const ScanUrl& url = ctx->urls[i];
        const u8* a = reinterpret_cast<const u8*>(&url.address);
        if (const TokenRecord* record = engine->UrlToken(Hash(url.text, std::strlen(url.text)))) {
            if (engine->Logging())
                engine->Log(kAntiSpamLogTrace, "bayes: tokenizer (url): %s %u %u %u.%u.%u.%u", url.text,
                            static_cast<u32>(record->weight), static_cast<u32>(record->score), a[0], a[1], a[2],
                            a[3]);
            best.Offer(url.text, record);
        }
        u32 hostOrder = u32(a[0]) << 24 | u32(a[1]) << 16 | u32(a[2]) << 8 | a[3];
        if (url.address != 0 && engine->IsUrlAddress(hostOrder))
            ctx->hits.HitFormatted(ctx->FullTexts(), kRuleUrlAddress, "bayes: (urlip): %s %u.%u.%u.%u", url.text,
                                   a[0], a[1], a[2], a[3]);
        Callback(ctx, 1, url.text, 0);
    }
    for (u64 i = 0; i < ctx->urlDomains.Count(); ++i) {
        const char* domain = ctx->urlDomains[i];
        // A domain that is itself in the URL list was looked up and reported by the loop above.
        if (InUrlList(ctx, domain))
            continue;
        if (const TokenRecord* record = engine->UrlToken(Hash(domain, std::strlen(domain)))) {
            if (engine->Logging())
                engine->Log(kAntiSpamLogTrace, "bayes: tokenizer (urltld): %s %u %u", domain,
                            static_cast<u32>(record->weight), static_cast<u32>(record->score));
            best.Offer(domain, record);
        }
        Callback(ctx, 2, domain, 0);
    }
    // However many URLs are known, one hit comes out, for the best. Its score is above 0, so the
    // class is 4 to 8 and the rule 914 to 918.
    if (best.text != nullptr)
        ctx->hits.HitFormatted(ctx->FullTexts(), kRuleUrlBase + ScoreClass(best.score), "%s hits:%u, ratio:%u",
                               best.text, best.weight, static_cast<u32>(best.score));
}

void BodyStatistics(AntiSpamScanContext* ctx, const GrowArray<u32>& set) {
    u32 all = static_cast<u32>(set.Count());
    u32 found = 0, neutral = 0;
    i64 sum = 0;
    for (u32 i = 0; i < all; ++i) {
        const TokenRecord* record = ctx->engine->BodyToken(set[i]);
        if (record == nullptr)
            continue;
        // A record of weight 0 marks a known token without a say: it raises the known share but
        // stays out of the average.
        if (record->weight == 0) {
            ++neutral;
        } else {
            sum += record->score;
            ++found;
        }
    }
    // This also protects the divisions below, since two found tokens mean that neither all nor
    // found is 0.
    if (found < 2)
        return;
    // Whole percents, rounded down: 21 of 200 is 10 and not enough. With all=200, found=30 and
    // neutral=40 the shares are 15 and 35 and pass; a sum of -21000 then averages -700, class 2,
    // rule 902.
    u32 foundShare = found * 100 / all;
    u32 knownShare = (found + neutral) * 100 / all;
    if (foundShare <= 10 || knownShare <= 30)
        return;
    // The sum is 64 bits wide so that the unsigned count is widened to a signed value; a 32-bit
    // sum would be divided as unsigned and spoil negative averages.
    i32 average = static_cast<i32>(sum / found);
    ctx->hits.HitFormatted(ctx->FullTexts(), kRuleBodyBase + ScoreClass(average),
                           "all=%u  found=%u  ratio=%.2u%%/%.2u%%  bayes=%d", all, found, foundShare, knownShare,
                           average);
}

void DigestLookups(AntiSpamScanContext* ctx) {
    for (u32 slot = 0; slot < kDigestSlots; ++slot) {
        const MessageDigest& digest = ctx->digests[slot];
        if (!digest.present)
            continue;
        Callback(ctx, 3, digest.hex, 0);
        if (ctx->engine->HasDigest(digest.value))
            ctx->hits.HitFormatted(ctx->FullTexts(), kRuleDigest, "bayes: (ixhash): #%u %s", slot, digest.hex);
    }
}

} // namespace

// The class limits are not mirror images: -980 is class 0 and -979 class 1, while 980 is class 7
// and 981 class 8. Class 4, the middle, covers -199 to 200.
u32 ScoreClass(i32 s) {
    if (s < -979) return 0;
    if (s < -899) return 1;
    if (s < -599) return 2;
    if (s < -199) return 3;
    if (s <= 200) return 4;
    if (s <= 600) return 5;
    if (s <= 900) return 6;
    if (s <= 980) return 7;
    return 8;
}

// Adds the hashes of the text's tokens to the set. The limit applies to the set's total count,
// including what earlier calls put in.
void TokenizeText(AntiSpamScanContext* ctx, GrowArray<u32>* set, u32 limit, const char* text) {
    if (text == nullptr)
        return;
    const u8* p = reinterpret_cast<const u8*>(text);
    size_t length = std::strlen(text);
    size_t start = 0;
    bool inToken = false;
    // The extra round at i == length closes a token that reaches the end of the text.
    for (size_t i = 0; i <= length; ++i) {
        bool part = false;
        if (i < length) {
            u8 cls = kClasses.cls[p[i]];
            // A joiner belongs to a token only between two token characters: "can't" is one token,
            // the full stop in "word." is left out, and "ab--cd" splits.
            part = cls <= 1 || (cls == 3 && i > 0 && TokenChar(p[i - 1]) && i + 1 < length && TokenChar(p[i + 1]));
        }
        if (part) {
            if (!inToken)
                start = i;
            inToken = true;
            continue;
        }
        if (!inToken)
            continue;
        inToken = false;
        size_t n = i - start;
        // A run of unsuitable length is dropped whole, not shortened.
        if (n < kMinToken || n > kMaxToken)
            continue;
        if (set->Count() >= limit)
            return;
        u32 hash = Hash(text + start, n);
        // A negative result means the hash was not inserted, and then no callback is made. The
        // terminated copy is needed just for the callback; its text is valid only during the call.
        if (set->SortedInsert(hash, GrowInsert::Refuse, CompareU32) >= 0 &&
            ctx->request.tokenCallback != nullptr) {
            char token[kMaxToken + 1];
            std::memcpy(token, text + start, n);
            token[n] = '\0';
            Callback(ctx, 0, token, hash);
        }
    }
}

void RunTokenStage(AntiSpamScanContext* ctx) {
    GrowArray<u32> set;
    // Without memory for the set the whole stage is left out, the URL and digest lookups included.
    if (!set.Reset(256, 16))
        return;
    // The subject goes first under its own limit, and the body then fills the same set up to
    // kScanTokens.
    TokenizeText(ctx, &set, kSubjectTokens, ctx->subject);
    TokenizeText(ctx, &set, kScanTokens, ctx->renderedText != nullptr ? ctx->renderedText : ctx->bodyText);
    UrlStatistics(ctx);
    BodyStatistics(ctx, set);
    DigestLookups(ctx);
}
