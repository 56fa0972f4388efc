/*
 * Hands out untried subsets of the touched switches: Touched widens m_found after a parse, and
 * Next searches that set afresh on each call.
 */
#include "codecs/mime/MailReadings.h"

#include <bit>

#include "codecs/mime/CMailParserEx.h"

void MailReadings::Touched(u32 resultFlags) {
    m_found |= CMailParserEx::TouchedSwitches(resultFlags);
}

bool MailReadings::Tried(u32 subset) const {
    for (u32 i = 0; i < m_count; i++)
        if (m_tried[i] == subset) return true;
    return false;
}

bool MailReadings::Next(u32* options) {
    const int most = std::popcount(m_found);
    // With m_found 0b101, successive calls give 0b100, 0b001, then 0b101.
    for (int size = 1; size <= most; size++) {
        // Every combination of size switches of those found.
        for (u32 subset = m_found; subset != 0; subset = (subset - 1) & m_found) {
            if (std::popcount(subset) != size || Tried(subset)) continue;
            // Checked only once an untried subset turns up, so using exactly the last slot does
            // not set m_exceeded.
            if (m_count == kMaxReadings || (m_budget != nullptr && *m_budget == 0)) {
                m_exceeded = true;
                return false;
            }
            if (m_budget != nullptr) --*m_budget;
            m_tried[m_count++] = subset;
            *options = m_options | subset;
            return true;
        }
    }
    return false;
}
