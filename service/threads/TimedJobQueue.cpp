/*
 * Insert appends each job to the end of one array and sorts it into place by links alone, so
 * queued entries stay where they are. The chain starts at m_read, and m_read equal to m_write
 * means empty. TakeDue and WaitTime look only at the head. A taken entry has its job function
 * cleared, the mark by which Compact finds space to reclaim.
 */
#include "service/threads/TimedJobQueue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/sync/FatalStop.h"
#include "streams/ffile/FLogInterface.h"

TimedJobQueue::~TimedJobQueue() { std::free(m_entries); }

void TimedJobQueue::Compact() {
    if (m_read == 0 || m_entries[0].job.function != nullptr) return;
    // The count stops at the first live entry, which can lie below m_read: a job inserted at the
    // head sits at the array's end and links backwards.
    u32 consumed = 0;
    while (consumed < m_read && m_entries[consumed].job.function == nullptr) consumed++;
    if (consumed <= 127) return;

    // Links are relative, so moving the block keeps them; the walk only
    // proves that the chain holds no consumed entry.
    if (m_read != m_write) {
        for (u32 i = m_read;;) {
            if (m_entries[i].job.function == nullptr) FatalStop("consumed entry inside the timed job chain");
            if (m_entries[i].next == 0) break;
            i = static_cast<u32>(static_cast<i32>(i) + m_entries[i].next);
        }
    }
    std::printf("Remove %u elements from Queue (QstdR=%x QstdW=%x)\n", consumed, m_read, m_write);
    std::fflush(stdout);
    std::memmove(m_entries, m_entries + consumed, (m_write - consumed) * sizeof(Entry));
    m_read -= consumed;
    m_write -= consumed;
}

// job.function must not be null, because null marks a consumed entry.
bool TimedJobQueue::Insert(const ThreadJob& job, u32 delayMs, u32 now) {
    Compact();
    // At 256 entries the array grows to 512. A failed realloc leaves the old block and chain
    // intact.
    if (m_write % 256 == 0) {
        void* grown = std::realloc(m_entries, (u64(m_write) + 256) * sizeof(Entry));
        if (grown == nullptr) return false;
        m_entries = static_cast<Entry*>(grown);
    }

    i32 due = 0;
    if (delayMs != 0) {
        due = static_cast<i32>(now + delayMs);
        // A due tick that wraps to exactly 0 would read as "at once".
        if (due == 0) due = 1;
    }

    // Find the entry to insert after (-1: at the head) and the one before
    // which the new entry goes (-1: at the end).
    i32 previous = -1;
    i32 following = -1;
    if (m_read != m_write) {
        for (i32 i = static_cast<i32>(m_read);;) {
            const Entry& e = m_entries[i];
            bool goesBefore;
            if (due == 0) goesBefore = e.due != 0;
            else goesBefore = e.due != 0 && static_cast<i32>(static_cast<u32>(e.due) - static_cast<u32>(due)) >= 0;
            if (goesBefore) {
                following = i;
                break;
            }
            previous = i;
            if (e.next == 0) break;
            i += e.next;
        }
    }

    i32 index = static_cast<i32>(m_write);
    Entry& entry = m_entries[index];
    entry.job = job;
    entry.due = due;
    // An entry at index 5 that goes before index 3 stores -2.
    entry.next = following < 0 ? 0 : following - index;
    if (previous < 0) m_read = static_cast<u32>(index);
    else m_entries[previous].next = index - previous;
    m_write++;
    if (m_log != nullptr) m_log->Log("queueT: %d [%d] %d", previous, index, entry.next);
    return true;
}

bool TimedJobQueue::TakeDue(u32 now, ThreadJob* out) {
    if (m_read == m_write) return false;
    Entry& head = m_entries[m_read];
    if (head.due != 0 && static_cast<i32>(static_cast<u32>(head.due) - now) > 0) return false;
    *out = head.job;
    head.job.function = nullptr;
    m_read = head.next == 0 ? m_write : static_cast<u32>(static_cast<i32>(m_read) + head.next);
    return true;
}

u32 TimedJobQueue::WaitTime(u32 now) const {
    if (m_read == m_write) return INFINITE;
    const Entry& head = m_entries[m_read];
    if (head.due == 0) return 0;
    // The subtraction survives tick wrap-around: due 0x10 at now 0xFFFFFFF8 leaves 24 ms.
    i32 left = static_cast<i32>(static_cast<u32>(head.due) - now);
    return left > 0 ? static_cast<u32>(left) : 0;
}
