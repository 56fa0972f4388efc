#include "codecs/mime/CMimePart.h"

#include <cstring>
#include <strings.h>

#include "core/text/MimeWords.h"
#include "streams/stream/CMyStream.h"

CMimePart::~CMimePart() {
    FreeHeaderTable(headerTable);
    headerTable = nullptr;
}

const char* CMimePart::GetHeaderParam(const char* name, const char* param, const char* def) const {
    return GetTableParam(headerTable, name, param, def);
}

bool CMimePart::SetHeaderParam(const char* name, const char* param, const char* text) {
    return SetTableParam(headerTable, name, param, text);
}

bool CMimePart::HasType(const char* type) const {
    return strcasecmp(GetType(), type) == 0;
}

int CMimePart::GetTransferEncoding() const {
    return TransferEncodingCode(GetHeaderParam("Content-Transfer-Encoding", nullptr, nullptr));
}

int CMimePart::GetCodePage() const {
    const char* charset = GetHeaderParam("Content-Type", "charset", "");
    if (strcasecmp(charset, "utf-8") == 0) return 65001;
    if (strcasecmp(charset, "utf-7") == 0) return 65000;
    return 0;
}

bool CMimePart::GetFileName(char* buffer, u32 size) const {
    const char* name = GetHeaderParam("Content-Disposition", "filename", nullptr);
    if (name == nullptr) name = GetHeaderParam("Content-Type", "name", nullptr);
    if (buffer == nullptr) return name != nullptr;
    if (size == 0) return false;
    buffer[0] = 0;
    if (name == nullptr) return false;
    CopyDecodedHeaderText(buffer, size, name, nullptr);
    return true;
}

CMimePartFile::~CMimePartFile() {
    if (ownsBody) delete body;
    body = nullptr;
}

CMimePartMulti::~CMimePartMulti() {
    for (CMyList::Node* n = children.head; n != nullptr; n = n->next)
        delete static_cast<CMimePart*>(n->data);
    children.RemoveAll();
}

CMimePartSMime::~CMimePartSMime() {
    delete signedContent;
    signedContent = nullptr;
}

bool LinkChild(CMimePartMulti* parent, CMimePart* child, bool atHead) {
    CMyList::Node* node =
        atHead ? parent->children.AddHead(child) : parent->children.AddTail(child);
    if (node == nullptr) return false;
    child->parent = parent;
    child->siblingNode = node;
    return true;
}

bool UnlinkChild(CMimePart* child) {
    CMimePartMulti* parent = child->parent;
    if (parent == nullptr) return false;
    CMyList::Node* node = child->siblingNode;
    if (node == nullptr || node->data != child) {
        node = nullptr;
        for (CMyList::Node* n = parent->children.head; n != nullptr && node == nullptr; n = n->next)
            if (n->data == child) node = n;
    }
    if (node == nullptr) return false;
    parent->children.RemoveNode(node);
    child->parent = nullptr;
    child->siblingNode = nullptr;
    return true;
}
