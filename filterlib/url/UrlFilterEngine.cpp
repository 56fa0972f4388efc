/*
 * Builds the category and key tables of a URL engine from list files and a database. The
 * constructor registers the built-in categories, then Load copies the parameters, reads the lists,
 * reads the database and sorts the tables last. A list line travels from UrlListReader through
 * AddListStream, which hashes it, to AddKey, which files the hash by the length of the text. The
 * tables are unordered until BuildTables has run, so nothing may search them before Load succeeds.
 * When source lines are kept, each key is also recorded with its file and line.
 */
#include "filterlib/url/UrlFilterEngine.h"

#include <cstring>
#include <new>
#include <strings.h>

#include "core/containers/CMyStringListT.h"
#include "core/netbase/HostResolve.h"
#include "core/winport/ThreadClock.h"
#include "filterlib/url/CUrlReporting.h"
#include "core/strings/AsciiCase.h"
#include "core/winport/FileHandles.h"
#include "core/winport/TimeRecords.h"
#include "filterlib/frame/LibraryFrame.h"
#include "filterlib/url/UrlKeyHash.h"
#include "filterlib/url/UrlListReader.h"
#include "streams/config/CCfgTree.h"
#include "streams/stream/CMyStreamHandle.h"

namespace {

// The constructor adds these names in this order to an empty table, which gives them the indexes
// 0, 1 and 2. Load relies on their number to tell whether any other category was found.
constexpr const char* kBuiltInNames[kBuiltInCategories] = {"ignored_url", "public_ip", "private_ip"};
constexpr u32 kParamsSize = 40;
constexpr char kDefaultDatabaseName[] = "urlfilter.udb";
constexpr u32 kSourcePoolBlock = 128 * 1024;

char* CopyText(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

// Grows a full table by half its size (at least 1024 elements), so that a
// million appends cost a few dozen reallocations, not a million.
template <typename Array> bool MakeRoom(Array& table) {
    if (table.Count() < table.Capacity())
        return true;
    // A capacity of 4096 grows by 2048, a capacity of 1000 by 1024, since its half would be below
    // the minimum.
    u64 add = table.Capacity() / 2;
    return table.Grow(add < 1024 ? 1024 : add);
}

} // namespace

// List file names of source-line records, copied into 128 KiB blocks rather
// than allocated one by one. Blocks live as long as the engine.
class UrlFilterEngine::SourcePool {
public:
    ~SourcePool() {
        while (m_blocks != nullptr) {
            Block* next = m_blocks->next;
            std::free(m_blocks);
            m_blocks = next;
        }
    }
    // A copy of the text, or null when the heap fails.
    const char* Copy(const char* text) {
        size_t length = std::strlen(text) + 1;
        // m_used counts bytes in the newest block only. When the text does not fit there, a new
        // block goes to the head of the chain and the rest of the older one stays unused.
        if (m_blocks == nullptr || kSourcePoolBlock - m_used < length) {
            size_t size = length > kSourcePoolBlock ? length : kSourcePoolBlock;
            auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
            if (block == nullptr)
                return nullptr;
            block->next = m_blocks;
            m_blocks = block;
            m_used = 0;
        }
        char* copy = reinterpret_cast<char*>(m_blocks + 1) + m_used;
        std::memcpy(copy, text, length);
        m_used += length;
        return copy;
    }

private:
    struct Block {
        Block* next;
    };
    Block* m_blocks = nullptr;
    size_t m_used = 0;
};

UrlFilterEngine::UrlFilterEngine() : m_reporting(new CUrlReporting) {
    for (const char* name : kBuiltInNames)
        FindOrAddCategory(name);
}

// m_params points to the same texts as m_lists, m_database and m_collector, so they are freed
// through those members alone. The collector text was handed to the reporting worker and goes only
// after it.
UrlFilterEngine::~UrlFilterEngine() {
    // Posts what is still pending before the tables go.
    delete m_reporting;
    std::free(m_collector);
    delete m_descriptions;
    delete m_sourcePool;
    std::free(m_databasePath);
    std::free(m_lists);
    std::free(m_database);
}

i64 UrlFilterEngine::FindCategory(const char* name) const {
    for (u64 i = 0; i < m_categories.Count(); ++i)
        if (strcasecmp(m_categories[i].name, name) == 0)
            return static_cast<i64>(i);
    return -1;
}

i64 UrlFilterEngine::FindOrAddCategory(const char* name) {
    i64 found = FindCategory(name);
    if (found >= 0)
        return found;
    // Category indexes are u16 in every key record.
    u64 index = m_categories.Count();
    // Index 65535 is the last one accepted, so a new name gets -1 once 65536 categories exist,
    // just as it does when the heap fails.
    if (index > 0xFFFF)
        return -1;
    char* copy = strdup(name);
    // On failure the category table keeps its old count; free accepts the null of a failed copy.
    if (copy == nullptr || !m_categories.SetCount(index + 1)) {
        std::free(copy);
        return -1;
    }
    m_categories[index].name = copy;
    return static_cast<i64>(index);
}

bool UrlFilterEngine::AddKey(u64 key, u32 length, u16 category, const char* source, u32 line) {
    if (length > m_longestKey)
        m_longestKey = length;
    // Lengths below kLongKeyTable have a table each; all longer keys share the last one, where the
    // length no longer tells them apart.
    KeyTable& table = m_tables[length < kLongKeyTable ? length : kLongKeyTable];
    if (!MakeRoom(table) || !table.Append(UrlKeyRecord{key, category, 0}))
        return false;
    if (m_keepSources)
        return MakeRoom(m_sourceLines) && m_sourceLines.Append(UrlSourceLineRecord{key, category, 0, source, line});
    return true;
}

void UrlFilterEngine::AddListStream(const char* category, CMyStream* stream, const char* source, bool domains) {
    i64 index = FindOrAddCategory(category);
    if (index < 0)
        return;
    const char* sourceCopy = nullptr;
    // One copy of the file name serves all lines of the list; the records share the pointer.
    if (m_keepSources) {
        sourceCopy = m_sourcePool->Copy(source);
        if (sourceCopy == nullptr)
            return;
    }
    const u64* table = GetCrc64Table();
    // One byte for the "/" of a domain entry and one for the zero.
    constexpr u32 kLineSize = kMaxListLine + 2;
    char* line = static_cast<char*>(std::malloc(kLineSize));
    if (line == nullptr)
        return;
    u32 lineNumber = 0;
    u32 entries = 0;
    for (;;) {
        i32 got = stream->ReadLine(line, true, false, kMaxListLine + 1);
        if (got == CMyStream::kLineNone)
            break;
        // Counted before any line is skipped, and once for an overlong line, so the recorded
        // numbers match the lines of the file.
        ++lineNumber;
        if (got == CMyStream::kLineTooLong) {
            // Longer than a list line may be: the rest is skipped and the
            // line keys nothing, since a cut entry would key another URL.
            while (stream->ReadLine(line, true, false, kMaxListLine + 1) == CMyStream::kLineTooLong) {
            }
            continue;
        }
        if (got < 4)
            continue;
        u32 length = static_cast<u32>(got);
        // Letters are lower-cased before hashing, because host and path bytes of a URL are
        // lower-cased too; otherwise a list entry with capitals would not match.
        u64 key = kUrlKeyStart;
        for (u32 i = 0; i < length; ++i)
            key = UrlKeyStep(table, key, static_cast<u8>(AsciiToLower(static_cast<u8>(line[i]))));
        if (domains) {
            // A domain is keyed in the form SplitUrlForKeys gives a host: "news.com" becomes
            // "news.com/" with length 9.
            key = UrlKeyStep(table, key, '/');
            ++length;
        }
        // A failed append ends the list, but the entries added so far stay and are counted below.
        if (!AddKey(key, length, static_cast<u16>(index), sourceCopy, lineNumber))
            break;
        ++entries;
    }
    std::free(line);
    UrlCategory& c = m_categories[index];
    if (domains) {
        c.domainKeys += entries;
        m_listDomainEntries += entries;
    } else {
        c.urlKeys += entries;
        m_listUrlEntries += entries;
    }
}

// A failure can leave the engine partly filled. It must then be released, not loaded again; the
// destructor frees whatever had been built.
u32 UrlFilterEngine::Load(const UrlFilterInitParams* params) {
    if (params == nullptr)
        return kUrlFilterLoadFailed;
    CopySizeFirst(&m_params, kParamsSize, params);
    m_lists = CopyText(m_params.lists);
    m_database = CopyText(m_params.database);
    m_collector = CopyText(m_params.collector);
    // From here m_params refers to the engine's own texts, so the caller's may go after Load, and
    // Params() can feed the Load of another engine.
    m_params.lists = m_lists;
    m_params.database = m_database;
    m_params.collector = m_collector;
    m_keepSources = (m_params.flags & kUrlFilterFlagSourceLines) != 0;
    // The pool has to exist before the first list is read, since AddListStream uses it without a
    // test.
    if (m_keepSources) {
        m_sourcePool = new (std::nothrow) SourcePool();
        if (m_sourcePool == nullptr)
            return kUrlFilterLoadFailed;
    }

    // Lists are read before the database, so their new categories take the first indexes behind
    // the built-in ones.
    if (m_lists != nullptr && m_lists[0] != '\0') {
        CMyStringListT paths;
        paths.AddTokens(m_lists, ",", " \t", true);
        UrlListReader reader(this);
        for (CMyStringListT::Node* n = paths.head; n != nullptr; n = n->next)
            reader.ReadSource(n->Text());
    }

    m_libraryVersion = GetLibraryVersionNumber();
    m_osType = kLibraryOsType;

    // A null database means lists only; an empty text selects the default file name. A file that
    // cannot be opened is no error here, whereas one that opens but does not load fails the whole
    // call.
    if (m_database != nullptr) {
        char* path = m_database[0] != '\0' ? strdup(m_database) : LibraryFilePath(kDefaultDatabaseName);
        if (path == nullptr)
            return kUrlFilterLoadFailed;
        HANDLE file = OpenDatabaseFile(path);
        if (file != INVALID_HANDLE_VALUE) {
            CMyStreamHandle stream(file, 0);
            i32 rc = LoadDatabase(&stream);
            if (rc != 0) {
                std::free(path);
                return kUrlFilterLoadFailed;
            }
            // The engine takes over the path only after a successful load; the other branches free
            // it themselves.
            m_databasePath = path;
            ArmReporting();
        } else {
            std::free(path);
        }
    }

    // Reached with or without a database: if neither source added a category, there is nothing to
    // match and the load fails.
    if (m_categories.Count() <= kBuiltInCategories)
        return kUrlFilterLoadFailed;
    BuildTables();
    return kUrlFilterOk;
}

void UrlFilterEngine::ArmReporting() {
    // Only a fresh database (less than a day old) and only when the caller
    // allows it: reports are opt-in.
    if ((m_params.flags & kUrlFilterFlagReporting) == 0)
        return;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // 864000000000 units of 100 ns are 24 hours. A database built 23 hours ago passes; one built
    // exactly 24 hours ago does not.
    if (FileTimeToU64(now) - 864000000000ull >= m_buildTime)
        return;
    char host[256];
    GetFullHostName(host, sizeof host);
    m_reporting->Arm(CUrlReporting::kCapacity, host, m_header, m_libraryVersion, m_osType, m_collector);
}

void UrlFilterEngine::BuildTables() {
    // Sorting once after all appends avoids keeping the order during the load. Any later append
    // would break it.
    for (KeyTable& table : m_tables)
        table.Sort(CompareByKey);
    if (m_keepSources)
        m_sourceLines.Sort(CompareByCategoryAndKey<UrlSourceLineRecord, UrlSourceLineRecord>);
}
