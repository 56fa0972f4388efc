#pragma once
// Token statistics of a scan: the tokenizer over Subject and body, the
// Bayes-style average over the body tokens of section 9, the URL and URL
// domain statistics of section 10, and the local digest lookups.

#include "core/winport/WinTypes.h"
#include "filterlib/base/GrowArray.h"

struct AntiSpamScanContext;

// Token set limits: Subject first, then the body up to the whole set.
constexpr u32 kSubjectTokens = 50;
constexpr u32 kScanTokens = 256;

// Score class (0 to 8) of a score, choosing among nine rule numbers.
u32 ScoreClass(i32 score);

// Adds the hashes of text's tokens (4 to 49 token bytes) to the sorted set
// until it holds limit; new ones go to the request's token callback.
void TokenizeText(AntiSpamScanContext* ctx, GrowArray<u32>* set, u32 limit, const char* text);

// Stage 1070.
void RunTokenStage(AntiSpamScanContext* ctx);
