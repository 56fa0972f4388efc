#pragma once
// A node bound to a place in the sectioned configuration text: a section
// path and a key. By default the place follows the tree: the key is the
// node's name and the section is the parent's configuration path; the
// explicit section path and key set by the model's binding hooks correct
// that. An explicit empty key makes a node transparent (its children
// resolve into its parent's place); an explicit empty section path puts a
// node at the top level.

#include "webapi/json/JsonValueRef.h"
#include "webapi/nodes/NodeHandler.h"

namespace WebApi {

class NodeConf : public NodeHandler<Node, NodeJsonQuery, NodeJsonResult> {
public:
    ~NodeConf() override;

    // GET renders the node with configuration reads allowed.
    void Get(Response& response) override;
    bool References(const Node* node) override;

    // Reads the node from the current request's configuration text.
    virtual void Load() = 0;
    // Applies a raw JSON value (and queues the update operations).
    virtual void ApplyJson(const JsonValue& value) = 0;
    // Takes the node's value from JSON.
    virtual void SetFromJson(const JsonValueRef& value) = 0;
    // Refused: MethodNotAllowed with "REMOVE" and the configuration path.
    virtual void Remove();
    // Runs one change inside an update transaction: applies the JSON value,
    // then the queued operations to the request's configuration text. On
    // any failure the text stays exactly as it was, the node is reloaded
    // from it and the failure goes on. Answers "Ok". An account without the
    // write right is refused first (ConfigurationNotApplied).
    virtual Response Modify(const JsonDocument& document);
    // The explicit key when set, else the name.
    virtual FString_G GetKey() const;

    Response Query(const JsonDocument& document) override { return Modify(document); }

    // Replace the explicit section path or key by a copy of text (an empty
    // text gives an explicit empty one); null removes it.
    void SetSectionPath(const char* text);
    void SetKey(const char* text);
    bool HasSectionPath() const { return m_sectionPath != nullptr; }
    bool HasKey() const { return m_key != nullptr; }

    // The explicit section path; else the parent's configuration path when
    // the parent is a configuration node and that path is not empty; else "".
    FString_G GetSectionPath() const;
    // Section path, "/" and key; either alone when the other is empty.
    FString_G GetConfigPath() const;

    // Reads section/key from the request's text (at most 8191 characters,
    // trimmed). True when the value is not empty. InternalError when reads
    // are not allowed.
    static bool ReadConfigValue(const char* section, const char* key, FString& out);
    // ReadConfigValue with the node's own key.
    bool ReadValueAt(const char* section, FString& out) const;
    // Appends the names of the values (sections) below the node's
    // configuration path; comment and empty names are skipped.
    bool ReadOwnValueNames(CMyStringListT& out) const;
    u64 ReadOwnSectionNames(CMyStringListT& out) const;
    // For a member taken by a class's own JSON operation: nothing for null
    // or a missing value; else SetFromJson and a Set of the pending value.
    void StoreJson(const JsonValue* value);
    // Whether the list entry the node belongs to has its section in the
    // request's configuration text (false for an entry not written yet;
    // true for a node outside list entries).
    bool EntryInText() const;

protected:
    // Appends Set(configuration path, pending value text) to the open
    // transaction.
    void QueuePendingSet() const;

private:
    FString_G* m_sectionPath = nullptr;
    FString_G* m_key = nullptr;
};

// Appends the keys of the values in the section at path to out (empty names
// and comments skipped); true when at least one was found. InternalError
// when reads are not allowed.
bool ReadValueNames(const char* path, CMyStringListT& out);

}  // namespace WebApi
