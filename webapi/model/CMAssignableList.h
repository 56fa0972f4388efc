#pragma once
// A comma-separated list that an entry fills from its own packed line
// (a route's domains, an automatic report's report names) instead of
// reading a key of its own.

#include "webapi/nodes/NodeSeparatedLists.h"

namespace ConfModel {

template <class T>
class CMAssignableList : public WebApi::NodeCommaSeparatedList<T> {
public:
    // Replaces the elements by the comma-separated items of joined, as a
    // load of that text would.
    void Assign(const char* joined) {
        this->DeleteElements();
        this->LoadTokens(joined);
        this->m_stored = this->JoinElements(',');
    }
};

}  // namespace ConfModel
