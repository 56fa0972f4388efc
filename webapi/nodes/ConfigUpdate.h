#pragma once
// The update transaction of a configuration change: the operations that a
// change queues while its JSON is taken in, applied in queue order to the
// session's configuration text afterwards. Paths are slash paths (sections
// from the outside in, then the key), matched without regard to case and
// used literally: no character acts as a format directive or a pattern.
// Every line the operations do not touch, comments included, stays as it
// was.

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"
#include "webapi/nodes/OwnedPtrArray.h"

namespace WebApi {
namespace NodeConf_CfgFile {

class Update {
public:
    class ConfigOperation {
    public:
        explicit ConfigOperation(const char* path) { m_path.SetCStr(path); }
        virtual ~ConfigOperation() = default;
        // Carries the operation out on text. A path that cannot be resolved
        // changes nothing; no failure is reported.
        virtual void Apply(CMyStringListT& text) = 0;
        const FString_G& Path() const { return m_path; }

    protected:
        mutable FString_G m_path;
    };

    // The entry at the path gets the value, rewritten in place or added at
    // the end of its section; missing sections are created. A line that
    // holds the value already is left as it is.
    class Set : public ConfigOperation {
    public:
        Set(const char* path, const char* value) : ConfigOperation(path) { m_value.SetCStr(value); }
        void Apply(CMyStringListT& text) override;

    private:
        FString_G m_value;
    };

    // As Set with the empty value: the key stays (or is made) with no value.
    class Unset : public ConfigOperation {
    public:
        using ConfigOperation::ConfigOperation;
        void Apply(CMyStringListT& text) override;
    };

    // Removes the value line at the path (the entry of a list of lines).
    class DeleteValue : public ConfigOperation {
    public:
        using ConfigOperation::ConfigOperation;
        void Apply(CMyStringListT& text) override;
    };

    // Removes the section from its opening through its closing line.
    class DeleteSection : public ConfigOperation {
    public:
        using ConfigOperation::ConfigOperation;
        void Apply(CMyStringListT& text) override;
    };

    // Creates the section and every missing section on its way.
    class CreateSection : public ConfigOperation {
    public:
        using ConfigOperation::ConfigOperation;
        void Apply(CMyStringListT& text) override;
    };

    // Replaces the value entries directly in the section at the path. At
    // creation it records the keys that stand there (text order, comments
    // and empty names skipped); Apply removes those still recorded.
    class ReplaceList : public ConfigOperation {
    public:
        ReplaceList(const char* path, CMyStringListT& text);
        void Apply(CMyStringListT& text) override;
        const CMyStringListT& OldKeys() const { return m_oldKeys; }

    protected:
        // path + "/" + name, the name quoted when it holds a blank or "/";
        // empty for a name holding a backslash.
        FString Key(const char* name) const;
        CMyStringListT m_oldKeys;
        CMyStringListT m_values;
    };

    // A list of unique keys without values: Add drops an old key equal to
    // the value (any case), so that its line survives, and appends the value.
    class ReplaceUniqueList : public ReplaceList {
    public:
        using ReplaceList::ReplaceList;
        void Apply(CMyStringListT& text) override;
        virtual void Add(const char* value);
    };

    // A list of (name, value) lines: the new entries take the places of the
    // old ones in order, extra entries follow at the end of the section and
    // surplus old entries are removed.
    class ReplaceOrderedList : public ReplaceList {
    public:
        using ReplaceList::ReplaceList;
        void Apply(CMyStringListT& text) override;
        virtual void Add(const char* name, const char* value);

    private:
        CMyStringListT m_names;
    };

    Update() = default;

    // Each creates an operation holding copies of its texts and appends it;
    // returns the operation (owned by the transaction). The replacing kinds
    // record their old keys from text at once.
    Set* AddSet(const char* path, const char* value);
    Unset* AddUnset(const char* path);
    CreateSection* AddCreateSection(const char* path);
    DeleteSection* AddDeleteSection(const char* path);
    DeleteValue* AddDeleteValue(const char* path);
    ReplaceUniqueList* AddReplaceUniqueList(const char* path, CMyStringListT& text);
    ReplaceOrderedList* AddReplaceOrderedList(const char* path, CMyStringListT& text);

    // Applies every operation once, first to last.
    void ApplyAll(CMyStringListT& text);
    // ApplyAll on a copy of text that replaces text only when every
    // operation went through: on a failure text stays as it was.
    void ApplyAllOrNothing(CMyStringListT& text);
    // Deletes every operation.
    void Clear() { m_operations.Reset(0, 16); }
    u64 Count() const { return m_operations.Count(); }
    ConfigOperation* At(u64 index) const { return m_operations.At(index); }

private:
    template <typename T>
    T* Append(T* operation) {
        m_operations.Add(operation);
        return operation;
    }

    OwnedPtrArray<ConfigOperation> m_operations{16};
};

// The current request's open transaction; InternalError when none is open.
Update& CurrentUpdate();

// A transaction that is the current one for the scope's lifetime. At its
// end the outer transaction (of a nested change) becomes current again, the
// pending value text is emptied and the operations are deleted.
class UpdateScope {
public:
    UpdateScope();
    ~UpdateScope();
    UpdateScope(const UpdateScope&) = delete;
    UpdateScope& operator=(const UpdateScope&) = delete;
    Update& Operations() { return m_update; }

private:
    Update m_update;
    Update* m_outer;
};

}  // namespace NodeConf_CfgFile

// Copies every line of source to the end of target; FX_NoMem on failure.
void CopyLines(const CMyStringListT& source, CMyStringListT& target);
// Exchanges the lines of two lists.
void SwapLines(CMyStringListT& a, CMyStringListT& b);

}  // namespace WebApi
