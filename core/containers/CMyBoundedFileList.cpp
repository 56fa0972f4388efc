/*
 * Keeps the first maxCount entries of a chosen sort order by insertion into a linked list. Both
 * Insert methods turn away a candidate that a full list has no place for, then find the node it
 * goes before, drop the tail if full and link it in. File items live in heap blocks; plain values
 * need none.
 */
#include "core/containers/CMyBoundedFileList.h"

#include <cstdlib>
#include <cstring>
#include <strings.h> // strcasecmp

bool CMyBoundedFileList::GoesBefore(const CMyBoundedFileItem& item,
                                    const CMyBoundedFileItem& existing) const {
    switch (orderKind) {
    case kKey1Descending:
        return item.key1 > existing.key1;
    case kKey1Ascending:
        // Equality counts as before, so a full list takes an item equal to its tail and drops that
        // tail.
        return item.key1 <= existing.key1;
    case kKey2Ascending:
        return item.key2 < existing.key2;
    case kKey2Descending:
        return item.key2 > existing.key2;
    case kNameAscending:
        return strcasecmp(item.name, existing.name) < 0;
    case kNameDescending:
        return strcasecmp(item.name, existing.name) > 0;
    default:
        return false; // unknown order: arrival order
    }
}

int CMyBoundedFileList::Insert(u64 key1, u64 key2, const char* name) {
    // With a limit of 0 an empty list would count as full, and the check below would read through
    // a null tail.
    if (maxCount <= 0) return 0;
    CMyBoundedFileItem item;
    u64 len = strnlen(name, sizeof item.name - 5);
    memcpy(item.name, name, len);
    item.name[len] = 0;
    item.key1 = key1;
    item.key2 = key2;

    bool full = count >= maxCount;
    // The list is sorted, so "after every kept item" is "not before the last
    // one": a full list rejects most candidates without a walk.
    if (full && !GoesBefore(item, *static_cast<CMyBoundedFileItem*>(tail->data))) return 0;

    // The nodes the item goes before form a tail run of the list.
    Node* before = nullptr;
    if (orderKind == kKey1Ascending) {
        for (Node* n = tail; n && GoesBefore(item, *static_cast<CMyBoundedFileItem*>(n->data));
             n = n->prev)
            before = n;
    } else {
        for (before = head;
             before && !GoesBefore(item, *static_cast<CMyBoundedFileItem*>(before->data));)
            before = before->next;
    }

    void* storage;
    if (full) {
        // The tail node is about to go, so it can't serve as the position. With limit 3 and
        // descending keys 9, 7, 5, inserting 6 removes 5 and appends: 9, 7, 6.
        if (before == tail) before = nullptr;
        storage = RemoveNode(tail); // reused for the new item
    } else {
        storage = malloc(sizeof item);
        if (storage == nullptr) return 0;
    }
    memcpy(storage, &item, sizeof item);
    Node* node = before ? InsertAfter(storage, before->prev) : AddTail(storage);
    if (node == nullptr) {
        free(storage);
        return 0;
    }
    return 1;
}

int CMyBoundedValueList::Insert(u64 value) {
    if (maxCount <= 0) return 0;
    bool full = count >= maxCount;
    // A full 9, 7, 5 refuses another 5 but takes 6.
    if (full && value <= ValueOf(tail)) return 0;
    Node* before = head;
    while (before && value <= ValueOf(before))
        before = before->next;
    if (full) {
        if (before == tail) before = nullptr;
        RemoveNode(tail);
    }
    void* data = reinterpret_cast<void*>(value);
    Node* node = before ? InsertAfter(data, before->prev) : AddTail(data);
    return node ? 1 : 0;
}
