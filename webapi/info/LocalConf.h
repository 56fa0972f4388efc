#pragma once
// {"file": "local.conf", "entries": [...]}: what conf/local.conf sets. Its
// keys are read before vigilox.conf and win over the same keys there, so a
// change that the console makes to one of them would not take effect. Each
// entry: "config" (section path and key as in the file), "value" (secrets
// masked), and where the session's model shows it: "xpaths" of the value
// nodes bound to that key, or "lists" (the xpaths of the lists whose section
// holds it) with "entry" (the key); neither when the model has no place for
// it. Read by every logged-in account, like the values themselves.

#include "webapi/json/JsonTypes.h"
#include "webapi/nodes/NodeHandler.h"

namespace ConfModel {

// The entries of the local.conf at path, as described above, into out (made
// an array); model, when not null, is the session's model, whose nodes
// locate each key under "/config". At most 1024 entries; a line the loader
// would stop at ends the reading.
void WriteLocalConfEntries(const char* path, WebApi::Node* model, WebApi::JsonValue& out,
                           WebApi::JsonAllocator& allocator);

class CMLocalConf : public WebApi::NodeDynamic_JsonResult {
public:
    void WriteJson(WebApi::JsonValue& out) override;
};

}  // namespace ConfModel
