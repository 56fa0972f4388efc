#pragma once
// The system's strings and string lists as standard strings, for test
// expectations.

#include <string>
#include <vector>

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"

inline std::string FStringText(const FString& s) {
    return std::string(reinterpret_cast<const char*>(s.Data()), s.Length());
}

inline std::vector<std::string> ListItems(const CMyStringListT& list) {
    std::vector<std::string> out;
    for (const CMyStringListT::Node* n = list.head; n != nullptr; n = n->next)
        out.emplace_back(n->Text());
    return out;
}
