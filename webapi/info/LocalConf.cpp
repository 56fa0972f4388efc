/*
 * Reports the keys local.conf sets and where the session's model shows them. WriteJson builds the
 * file's path and hands it with the model to WriteLocalConfEntries; there ReadKeys fills an array
 * of LocalKey, Locate walks the model and adds matching xpaths to those keys, and a last loop
 * turns the array into JSON. ReadKeys has to run before Locate, which only compares nodes with
 * keys already read. The file is read anew for each request, and one that cannot be opened gives
 * an empty entries array.
 */
#include "webapi/info/LocalConf.h"

#include <stdlib.h>
#include <strings.h>

#include "config/SecretRedaction.h"
#include "service/config/FConfigManager.h"
#include "streams/stream/CMyStreamHandle.h"
#include "webapi/info/SessionAccess.h"
#include "webapi/model/CMContainers.h"
#include "webapi/json/JsonResponse.h"
#include "webapi/nodes/NodeConf.h"

namespace ConfModel {

namespace {

// One key of local.conf and where the model shows it.
struct LocalKey {
    FString_G section;  // "A/B", empty at the top level
    FString_G key;
    FString_G value;
    CMyStringListT xpaths;  // the value nodes bound to section/key
    CMyStringListT lists;   // the nodes bound to section (lists that hold it)
};

// Both the size of the caller's array and the limit in ReadKeys, which is not told a size: the two
// must stay the same.
constexpr u32 kMaxKeys = 1024;

// The keys of the file in file order, sections tracked as the loader reads
// them; a line the loader would stop at ends the reading here too.
u32 ReadKeys(const char* path, LocalKey* keys) {
    CMyStreamHandle stream(INVALID_HANDLE_VALUE, 0);
    if (!stream.OpenSequentialRead(path)) return 0;
    constexpr u32 kLineSize = 8192;
    char* line = static_cast<char*>(malloc(kLineSize));
    if (line == nullptr) return 0;
    FString_G section;
    u32 count = 0;
    for (;;) {
        const i32 n = stream.ReadLine(line, true, false, kLineSize);
        // The count is tested before the line is used, so keys[count++] below stays inside the
        // array.
        if (n == CMyStream::kLineNone || n < 0 || count == kMaxKeys) break;
        const ConfigLineParts parts = SplitConfigLine(line, line + n);
        if (parts.kind == ConfigLineParts::kOpen) {
            if (!section.IsEmpty()) section.AppendChar('/');
            section.Append(parts.name, static_cast<u32>(parts.nameLength));
        } else if (parts.kind == ConfigLineParts::kClose) {
            // A closing line with no section open ends the reading; the keys found before it are
            // still returned.
            if (section.IsEmpty()) break;
            // Drops the last segment: "A/B" has its slash at 1, so 3 - 1 = 2 characters go and "A"
            // is left; "A" has no slash and is cut to empty, the top level.
            const u32 slash = section.ReverseFindChar(section.Length() - 1, '/');
            section.CutRight(slash == FString::kNotFound ? section.Length() : section.Length() - slash);
        } else if (parts.kind == ConfigLineParts::kValue) {
            LocalKey& key = keys[count++];
            key.section.AssignFString(section);
            key.key.Assign(parts.name, static_cast<u32>(parts.nameLength));
            // The mask goes in at this point, so the secret reaches neither the key array nor the
            // JSON made from it.
            if (IsSecretValueLine(parts)) key.value.AssignCStr(kSecretMask);
            else key.value.Assign(parts.value, static_cast<u32>(parts.valueLength));
        }
    }
    free(line);
    return count;
}

bool SamePath(FString& a, const char* b) { return strcasecmp(a.CStr(), b) == 0; }

// Walks the model: a node bound to a key's full path shows its value, one
// bound to its section is a list that holds it. A transparent container
// shows the same place under two paths: each is named.
void Locate(WebApi::Node* node, FString_G& xpath, LocalKey* keys, u32 count) {
    // A node of another type is not compared, but its children are still walked below.
    if (auto* conf = dynamic_cast<WebApi::NodeConf*>(node)) {
        FString_G path = conf->GetConfigPath();
        for (u32 i = 0; i < count; ++i) {
            LocalKey& key = keys[i];
            FString_G full;
            full.Format("%s%s%s", key.section.CStr(), key.section.IsEmpty() ? "" : "/", key.key.CStr());
            // For section "A/B" and key "k", a node at "a/b/K" goes to xpaths and one at "a/b" to
            // lists, as case is ignored. The test for an empty section keeps a node with an empty
            // config path from counting as the list of every top-level key.
            if (SamePath(path, full.CStr())) key.xpaths.AddTail(xpath.CStr());
            else if (!key.section.IsEmpty() && SamePath(path, key.section.CStr())) key.lists.AddTail(xpath.CStr());
        }
    }
    for (u64 i = 0; i < node->ChildCount(); ++i) {
        WebApi::Node* child = node->ChildAt(i);
        const u32 length = xpath.Length();
        xpath.AppendChar('/');
        xpath.AppendCString(child->GetName());
        Locate(child, xpath, keys, count);
        // One xpath buffer serves the whole walk, so it is cut back to the parent's length before
        // the next sibling is appended.
        xpath.CutRight(xpath.Length() - length);
    }
}

WebApi::JsonValue Text(const FString& text, WebApi::JsonAllocator& allocator) {
    // A null Data() becomes an empty JSON string; other text is copied through the allocator, so
    // the answer outlives the LocalKey array.
    if (text.Data() == nullptr) return WebApi::JsonValue("", 0, allocator);
    return WebApi::JsonValue(reinterpret_cast<const char*>(text.Data()), text.Length(), allocator);
}

}  // namespace

void WriteLocalConfEntries(const char* path, WebApi::Node* model, WebApi::JsonValue& out,
                           WebApi::JsonAllocator& allocator) {
    LocalKey* keys = new LocalKey[kMaxKeys];
    const u32 count = ReadKeys(path, keys);
    if (model != nullptr) {
        FString_G xpath;
        xpath.AssignCStr("/config");
        Locate(model, xpath, keys, count);
    }
    out.SetArray();
    for (u32 i = 0; i < count; ++i) {
        LocalKey& key = keys[i];
        FString_G full;
        full.Format("%s%s%s", key.section.CStr(), key.section.IsEmpty() ? "" : "/", key.key.CStr());
        WebApi::JsonValue entry(rapidjson::kObjectType);
        entry.AddMember("config", Text(full, allocator), allocator);
        entry.AddMember("value", Text(key.value, allocator), allocator);
        // Exact places win: the lists are named only when no value node is bound to the key
        // itself.
        const CMyStringListT& places = key.xpaths.count != 0 ? key.xpaths : key.lists;
        WebApi::JsonValue paths(rapidjson::kArrayType);
        for (const CMyStringListT::Node* node = places.head; node != nullptr; node = node->next)
            paths.PushBack(WebApi::JsonValue(node->Text(), allocator), allocator);
        if (key.xpaths.count != 0) {
            entry.AddMember("xpaths", paths, allocator);
        } else if (key.lists.count != 0) {
            entry.AddMember("lists", paths, allocator);
            // A list's xpath does not tell which of its entries is meant, so the key goes along.
            entry.AddMember("entry", Text(key.key, allocator), allocator);
        }
        out.PushBack(entry, allocator);
    }
    delete[] keys;
}

void CMLocalConf::WriteJson(WebApi::JsonValue& out) {
    WebApi::Session& session = detail::RequestSession();
    FConfigManager* manager = FConfigManager::GetInstance();
    FString_G path;
    // The format adds no separator, so the directory must end with one, as the fallback "conf/"
    // does.
    path.Format("%slocal.conf", manager != nullptr ? manager->GetConfigDirectory() : "conf/");
    WebApi::JsonAllocator& allocator = WebApi::CurrentJsonAllocator();
    WebApi::JsonValue entries;
    WriteLocalConfEntries(path.CStr(), session.Model(), entries, allocator);
    out.SetObject();
    // StringRef stores only the pointer, which is enough for a literal that lives as long as the
    // program.
    out.AddMember("file", rapidjson::StringRef("local.conf"), allocator);
    out.AddMember("entries", entries, allocator);
}

}  // namespace ConfModel
