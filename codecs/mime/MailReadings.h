#pragma once
// The readings of one mail. Every point where the mail parser tolerates a
// deviation from the grammar is a switch between two readings (a parse
// option), and each parse notes the switches the mail touched. A mail is
// read in every combination of the switches it touched in any of its
// readings, fewest switches first, up to kMaxReadings readings; a mail
// with more combinations cannot be read every way (Exceeded).

#include "core/winport/WinTypes.h"

class MailReadings {
public:
    static constexpr u32 kMaxReadings = 16;

    // The other readings of all the messages one mail holds (forwarded
    // messages, signed content) together: each of them is read again in
    // every reading of the message around it, so that a bound for each
    // alone would let the readings multiply with the depth.
    static constexpr u32 kMailBudget = 4 * kMaxReadings;

    // options: the parse options of the first reading, part of every one.
    // budget (may be null): the other readings left to the whole mail,
    // shared by every MailReadings of its scan; each reading handed out
    // takes one, and none left is the bound reached.
    explicit MailReadings(u32 options, u32* budget = nullptr) : m_options(options), m_budget(budget) {}
    // Notes the switches a parse touched (its result flags).
    void Touched(u32 resultFlags);
    // The parse options of the next reading not parsed yet; false when
    // every combination was parsed or the bound was reached.
    bool Next(u32* options);
    // True when combinations were left unparsed for the bound.
    bool Exceeded() const { return m_exceeded; }
    // Readings handed out so far, the first one included.
    u32 Count() const { return m_count; }

private:
    bool Tried(u32 subset) const;

    u32 m_options;
    u32* m_budget;
    u32 m_found = 0;
    u32 m_tried[kMaxReadings] = {0};  // the switches of each reading; the first has none
    u32 m_count = 1;
    bool m_exceeded = false;
};
