/*
 * Follows the engine through nested objects: an enter event appends a name to the context's list
 * and a leave event removes the last, so the list spells the path to the current object. The first
 * detection is saved together with that path.
 */
#include "scan/scanner/ScanContext.h"

#include <cstring>

ScanContext::~ScanContext() {
    for (NameNode* node = head.next; node != nullptr;) {
        NameNode* next = node->next;
        delete node;
        node = next;
    }
}

namespace {

void AppendName(ScanContext* context, const char* name) {
    // The head is a nameless sentinel, so an empty list needs no special case.
    ScanContext::NameNode* last = &context->head;
    while (last->next != nullptr) last = last->next;
    auto* node = new ScanContext::NameNode();
    // A null name still gets a node, or the matching leave would remove the parent's.
    if (name != nullptr) {
        const char* colon = strrchr(name, ':');
        node->name.SetCStr(colon != nullptr ? colon + 1 : name);
    }
    last->next = node;
}

void DropLastName(ScanContext* context) {
    ScanContext::NameNode* before = &context->head;
    // A leave without an enter changes nothing.
    if (before->next == nullptr) return;
    while (before->next->next != nullptr) before = before->next;
    delete before->next;
    before->next = nullptr;
}

void JoinChain(ScanContext* context) {
    context->chain.Empty();
    for (ScanContext::NameNode* node = context->head.next; node != nullptr; node = node->next) {
        if (node != context->head.next) context->chain.AppendCString("==>");
        context->chain.Append(node->name.Data(), node->name.Length());
    }
}

} // namespace

i32 NestedObjectCallback(u32 event, Q8ObjectBlock* object, void* data) {
    ScanContext* context = object != nullptr ? static_cast<ScanContext*>(object->context) : nullptr;
    if (context == nullptr) return 0;
    if (event == kQ8EventEnter) {
        AppendName(context, object->name);
        return 1;
    }
    if (event != kQ8EventLeave) return 0;
    const Q8ResultBlock* inner = static_cast<const Q8ResultBlock*>(data);
    const bool found = inner != nullptr && inner->found == 1;
    if (found && !context->hasSaved) {
        // Joined before DropLastName, so the chain still ends with the object the detection was
        // found in; later detections leave it as it is.
        JoinChain(context);
        memcpy(&context->saved, inner, sizeof context->saved);
        context->hasSaved = true;
    }
    DropLastName(context);
    return found ? 0 : 1;
}
