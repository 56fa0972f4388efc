#pragma once
// DataCollectorStoreBase: what the lock page of the access control sees of
// the data-collector store, which keeps submitted data-collector forms and
// their e-mail confirmations. The store itself (reports/) derives from it;
// there is one store in the process, which registers itself when it is
// constructed.

#include "core/winport/WinTypes.h"

class CMyHashTable;

class DataCollectorStoreBase {
public:
    static constexpr u32 kTokenSize = 24;

    // One submitted form as the lock page hands it over.
    struct Session {
        u8 token[kTokenSize];        // the submission id
        const char* formName;
        u32 clientAddress;
        u32 routerAddress;
        // Field name to value (text keys, text values); the field "email"
        // goes into the session row.
        const CMyHashTable* fields;
    };

    // The state of one CSV export; defined with the store.
    class CSVformat;

    DataCollectorStoreBase();
    virtual ~DataCollectorStoreBase();
    DataCollectorStoreBase(const DataCollectorStoreBase&) = delete;
    DataCollectorStoreBase& operator=(const DataCollectorStoreBase&) = delete;

    // The process's store; null when none is built.
    static DataCollectorStoreBase* Instance();

    // Stores one submitted form; false when the database cannot be opened.
    virtual bool AddSession(const Session& session) = 0;
    // Marks the session with this token as confirmed; false when the
    // database cannot be opened.
    virtual bool ConfirmEmail(const u8* token) = 0;
};
