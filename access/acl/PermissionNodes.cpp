/*
 * Evaluates the rules of a permission set node by node, with the nodes steering the walk through
 * the shared context. Guards and checks move context.current along the rule chain; a check with a
 * criterion, or a browser guard, first descends and is evaluated again once the verdict is
 * kVerdictReturn, with the answer in context.branch. A criterion whose input is not yet in the
 * context asks for it and returns without answering. Category, country and continent matches also
 * narrow the context's sets, so the order of rules affects what later ones see.
 */
#include "access/acl/PermissionNodes.h"

#include <strings.h>
#include <time.h>

#include "access/acl/AccessControlContext.h"
#include "access/acl/PatternMatch.h"
#include "net/httpproto/ConnectionInfo.h"
#include "net/httpproto/HttpDate.h"
#include "config/ConfigSnapshot.h"

namespace FAccessControl {

namespace {

i64 SystemClock() { return static_cast<i64>(time(nullptr)); }

SkipTime::Clock g_clock = &SystemClock;

// Intersects the context's set with the criterion's; a match narrows the
// context's set to the matched bits and names them with the criterion's
// table.
bool Intersect(UrlFilterNameSet& have, const UrlFilterNameSet& want, u32 words) {
    u64 both[4] = {0, 0, 0, 0};
    u64 any = 0;
    for (u32 i = 0; i < words; ++i) {
        both[i] = have.bits[i] & want.bits[i];
        any |= both[i];
    }
    if (any == 0)
        return false;
    // All four words are written, so those beyond the compared count become zero; a failed match
    // leaves the set as it was.
    for (u32 i = 0; i < 4; ++i)
        have.bits[i] = both[i];
    have.table = want.table;
    return true;
}

}  // namespace

void PermissionSet::Evaluate(AccessControlContext& context) { context.Descend(this, next); }

// With a criterion this runs twice: first to descend, then to turn the returned branch into an
// outcome. The chain starts at branch -1, so -1 takes no step and 0 takes one. Without a criterion
// the second outcome, that of a match, applies.
void Check::Evaluate(AccessControlContext& context) {
    const ACLobject* outcome;
    if (criterion == nullptr) {
        outcome = outcomes != nullptr ? outcomes->next : nullptr;
    } else if (context.verdict != kVerdictReturn) {
        const ACLobject* onMatch = outcomes != nullptr ? outcomes->next : nullptr;
        // Must be set before descending, since URL criteria read it; a missing match outcome
        // counts as allowing.
        context.matchAllows =
            onMatch == nullptr || static_cast<const CheckResult*>(onMatch)->code != kVerdictDeny;
        context.Descend(this, criterion);
        return;
    } else {
        outcome = outcomes;
        for (i32 k = context.branch; outcome != nullptr && k >= 0; --k)
            outcome = outcome->next;
    }
    // A branch beyond the outcome chain does not decide.
    const i32 code = outcome != nullptr ? static_cast<const CheckResult*>(outcome)->code : kVerdictContinue;
    if (code == kVerdictContinue) {
        context.verdict = kVerdictContinue;
        context.current = next;
    } else if (code == -2) {
        context.whitelisted = 1;
        context.verdict = kVerdictContinue;
        context.current = next;
    } else {
        context.verdict = code;
    }
}

// For a time guard, a browser guard, check A and check B, a failing guard continues at check B.
// The first node that is not a guard is taken to be the rule's check.
void SkipCondition::SkipRule(AccessControlContext& context, ACLobject* from) {
    ACLobject* node = from->next;
    while (node != nullptr && node->IsSkipCondition())
        node = node->next;
    context.current = node != nullptr ? node->next : nullptr;
    context.verdict = kVerdictContinue;
}

void SkipTime::SetClock(Clock clock) { g_clock = clock != nullptr ? clock : &SystemClock; }

bool SkipTime::Applies(i64 localSeconds) const {
    i64 daysSinceEpoch = localSeconds / 86400;
    i64 d = localSeconds % 86400;
    // Division rounds towards zero, so times before 1970 need a correction: -1 gives second 86399
    // of day -1, and (-1 + 4) % 7 = 3, a Wednesday.
    if (d < 0) {
        d += 86400;
        --daysSinceEpoch;
    }
    const i64 weekday = ((daysSinceEpoch + 4) % 7 + 7) % 7;
    if ((days >> weekday & 1) == 0)
        return false;
    if (start < end)
        return start <= d && d < end;
    // The span runs over midnight: 79200 to 21600 holds from 22:00 until 06:00. The day bit tested
    // above is that of the current moment, so the hours after midnight need the following day's
    // bit. Equal bounds mean the whole day.
    if (start > end)
        return d >= start || d < end;
    return true;
}

void SkipTime::Evaluate(AccessControlContext& context) {
    if (Applies(g_clock() + GetUtcOffset()))
        context.current = next;
    else
        SkipRule(context, this);
}

void SkipUserAgent::Evaluate(AccessControlContext& context) {
    if (context.verdict != kVerdictReturn) {
        context.Descend(this, agents);
        return;
    }
    if (context.branch == -1) {
        SkipRule(context, this);
    } else {
        // The return must be cleared here: a following check that still saw kVerdictReturn would
        // take this guard's branch as its own criterion's answer.
        context.verdict = kVerdictContinue;
        context.current = next;
    }
}

void Criterion::NoMatch(AccessControlContext& context) {
    // Alternatives are joined by next, so only the last one reports -1 to the parent.
    if (next != nullptr)
        context.current = next;
    else
        context.Return(-1);
}

void UserAgentPattern::Evaluate(AccessControlContext& context) {
    if (context.userAgent == nullptr) {
        context.Ask(kAskUserAgent);
        return;
    }
    if (MatchWildcardNoCase(SnapshotText(pattern), context.userAgent->Data(), context.userAgent->Length(), true))
        context.Return(0);
    else
        NoMatch(context);
}

void FileMask::Evaluate(AccessControlContext& context) {
    if (context.fileName == nullptr) {
        context.Ask(kAskFileName);
        return;
    }
    if (MatchWildcardNoCase(SnapshotText(pattern), context.fileName->Data(), context.fileName->Length(), true))
        context.Return(0);
    else
        NoMatch(context);
}

// File mask and type must both match when both are set; an empty one puts no condition, and one
// matching type among primary and further is enough.
void ContentType::Evaluate(AccessControlContext& context) {
    bool match = true;
    if (!fileMask.IsEmpty()) {
        if (context.fileName == nullptr) {
            context.Ask(kAskContentType);
            return;
        }
        match = MatchWildcardNoCase(SnapshotText(fileMask), context.fileName->Data(), context.fileName->Length(), true);
    }
    if (!type.IsEmpty()) {
        const DetectedContentType* detected = context.contentTypes;
        if (detected == nullptr) {
            context.Ask(kAskContentType);
            return;
        }
        if (match) {
            const char* want = SnapshotText(type);
            bool typeMatch = detected->primary != nullptr && strcasecmp(detected->primary, want) == 0;
            for (u32 i = 0; !typeMatch && i < detected->furtherCount; ++i)
                typeMatch = detected->further[i] != nullptr && strcasecmp(detected->further[i], want) == 0;
            match = typeMatch;
        }
    }
    if (match)
        context.Return(value);
    else
        NoMatch(context);
}

void URLcategory::Evaluate(AccessControlContext& context) {
    if (context.categories.IsEmpty()) {
        context.Ask(kAskCategories);
        return;
    }
    UrlFilterNameSet& have = context.categories;
    const UrlFilterNameSet& decoded = context.decodedCategories;
    if (!decoded.IsEmpty()) {
        // The two readings of the path may lie in different categories: a
        // rule that denies applies when either does, one that lets the
        // request through only when both do. A match leaves the matched
        // categories as the one reading from then on.
        UrlFilterNameSet both = have;
        // With readings 011 and 110, an allowing rule tests 010 and a denying rule 111, so a
        // criterion for 100 matches only when denying. Working on a copy keeps both readings
        // intact for later rules if nothing matches.
        for (u32 i = 0; i < 4; ++i)
            both.bits[i] = context.matchAllows ? have.bits[i] & decoded.bits[i] : have.bits[i] | decoded.bits[i];
        if (!Intersect(both, set, 4)) {
            context.Return(-1);
            return;
        }
        have = both;
        context.decodedCategories.Clear();
        context.Return(0);
        return;
    }
    context.Return(Intersect(have, set, 4) ? 0 : -1);
}

void DestinationCountry::Evaluate(AccessControlContext& context) {
    if (context.connection == nullptr || context.connection->serverAddress.IsEmpty()) {
        context.Ask(kAskServerAddress);
        return;
    }
    if (context.countries.IsEmpty()) {
        context.Ask(kAskCountry);
        return;
    }
    context.Return(Intersect(context.countries, set, 4) ? 0 : -1);
}

void DestinationContinent::Evaluate(AccessControlContext& context) {
    if (context.connection == nullptr || context.connection->serverAddress.IsEmpty()) {
        context.Ask(kAskServerAddress);
        return;
    }
    if (context.continents.bits[0] == 0) {
        context.Ask(kAskContinent);
        return;
    }
    context.Return(Intersect(context.continents, set, 1) ? 0 : -1);
}

void ServerIPmask::Evaluate(AccessControlContext& context) {
    if (context.connection == nullptr || context.connection->serverAddress.IsEmpty()) {
        context.Ask(kAskServerAddress);
        return;
    }
    if (context.connection->serverAddress.IsIPv4() &&
        ((context.connection->serverAddress.GetIPv4() ^ address) & mask) == 0)
        context.Return(value);
    else
        NoMatch(context);
}

}  // namespace FAccessControl
