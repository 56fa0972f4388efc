/*
 * Compiles the rule texts of the access section into linked ACL nodes. A compile function turns
 * one text into a Piece: first node, last node and the return-stack depth it needs; BuildEntries
 * applies one to a section and Link joins the pieces. Netgroups, permission sets, lists, forms and
 * priorities are compiled when first named and then cached, so rules share them. m_building holds
 * the names under construction to detect cycles, and m_extended passes a set's parent to its
 * closing rule. Faults are thrown as ParseError, and the caller's registry deletes the nodes.
 */
#include "access/build/AclBuilder.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "access/acl/AccessControlContext.h"
#include "access/acl/NetworkNodes.h"
#include "access/acl/PermissionNodes.h"
#include "access/acl/UrlEntry.h"
#include "access/build/AccessControl.h"
#include "access/build/PermissionMask.h"
#include "config/ConfigSnapshot.h"
#include "core/netbase/HostResolve.h"
#include "core/text/Ipv4Text.h"
#include "streams/config/CCfgTree.h"

namespace FAccessControl {

namespace {

constexpr u32 kMaxTokens = 64;
constexpr u32 kMaxHostAddresses = 64;

// A rule text split at blanks and tabs; double quotes group and are dropped.
class Tokens {
public:
    explicit Tokens(const char* text) {
        FString_G token;
        const char* p = text;
        while (*p != '\0') {
            while (*p == ' ' || *p == '\t')
                ++p;
            if (*p == '\0')
                break;
            token.Empty();
            bool quoted = false;
            // Quotes only switch whether a blank ends the token, so they may stand inside one: a"b
            // c"d gives the single token "ab cd". An unclosed quote runs to the end of the text.
            while (*p != '\0' && (quoted || (*p != ' ' && *p != '\t'))) {
                if (*p == '"')
                    quoted = !quoted;
                else
                    token.AppendChar(static_cast<u8>(*p));
                ++p;
            }
            // An empty pair of quotes yields no token, so it cannot hold the place of a parameter.
            if (token.IsEmpty())
                continue;
            if (m_count == kMaxTokens)
                throw ParseError("too many parameters in '%s'", text);
            m_list.AddTail(token.Data(), token.Length());
            m_items[m_count++] = m_list.tail->Text();
        }
    }
    u32 Count() const { return m_count; }
    bool Has(u32 i) const { return i < m_count; }
    // The token; a missing one fails the rule.
    const char* At(u32 i) const {
        if (i >= m_count)
            throw ParseError("Missing command or parameters");
        return m_items[i];
    }
    // A lower-cased copy of the token.
    FString_G Lower(u32 i) const {
        FString_G s;
        s.SetCStr(At(i));
        s.MakeLower();
        s.CStr();
        return s;
    }

private:
    // The list owns the token texts and m_items points into its nodes for access by index. A
    // pointer from At is therefore good only as long as this object lives.
    CMyStringListT m_list;
    const char* m_items[kMaxTokens] = {};
    u32 m_count = 0;
};

// The comparison is exact, so the token has to come from Lower and the word has to be written in
// lower case.
bool Is(const FString_G& token, const char* word) { return strcmp(SnapshotText(token), word) == 0; }

void InitCache(CMyHashTable& table) {
    if (!table.Init(1024, 0, ~u64(0), -1))
        throw FX_NoMem();
}

// "a/b" path under the access section, with the name's "%" and "\" written
// as in section names.
CCfgTree* FindSection(CCfgTree* access, const char* section, const char* name) {
    FString_G path;
    path.Format("%s/", section);
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p == '%')
            path.AppendCString("%25");
        else if (*p == '\\')
            path.AppendCString("%5c");
        else if (*p == '/')
            return nullptr;  // a name never spans sections
        else
            path.AppendChar(static_cast<u8>(*p));
    }
    return access->GetSubTree(path.CStr());
}

// Section name -> permission-set name: "%5c" is "\", "%25" is "%".
FString_G DecodeSetName(const char* section) {
    FString_G name;
    for (const char* p = section; *p != '\0'; ++p) {
        if (*p == '%' && p[1] == '2' && p[2] == '5') {
            name.AppendChar('%');
            p += 2;
        } else if (*p == '%' && p[1] == '5' && (p[2] == 'c' || p[2] == 'C')) {
            name.AppendChar('\\');
            p += 2;
        } else {
            name.AppendChar(static_cast<u8>(*p));
        }
    }
    name.MakeLower();
    name.CStr();
    return name;
}

// A dotted address with an optional "/prefix" or "/dotted mask".
void ParseAddressMask(const char* text, u32* address, u32* mask) {
    FString_G addr;
    const char* slash = strchr(text, '/');
    addr.Assign(text, slash != nullptr ? static_cast<u32>(slash - text) : static_cast<u32>(strlen(text)));
    u32 network = 0;
    if (!ParseIpv4Address(addr.CStr(), &network))
        throw ParseError("Invalid IP specified: '%s'", addr.CStr());
    *address = ntohl(network);
    *mask = 0xFFFFFFFFu;
    if (slash == nullptr)
        return;
    const char* m = slash + 1;
    if (strchr(m, '.') != nullptr) {
        u32 dotted = 0;
        if (!ParseIpv4Address(m, &dotted))
            throw ParseError("Invalid IP specified: '%s'", addr.CStr());
        *mask = ntohl(dotted);
        return;
    }
    // Decimal; reading stops at the first other character.
    bool negative = *m == '-';
    if (negative || *m == '+')
        ++m;
    // Reading stops once the number has reached 1000, so a long run of digits cannot overflow it.
    i64 n = 0;
    while (*m >= '0' && *m <= '9' && n < 1000)
        n = n * 10 + (*m++ - '0');
    // A prefix of 24 shifts by 8 and gives 0xFFFFFF00. Zero needs its own case because shifting a
    // 32-bit value by 32 is undefined, and 32 or more means a full mask, as does a negative
    // number.
    if (negative && n != 0)
        *mask = 0xFFFFFFFFu;
    else if (n == 0)
        *mask = 0;
    else if (n < 32)
        *mask = 0xFFFFFFFFu << (32 - n);
    else
        *mask = 0xFFFFFFFFu;
}

// The values index kListSections, kListLabels, m_lists and the compiler table in GetList, so all
// of them have to keep this order.
enum ListKind { kUrlList, kBrowserList, kFileList, kContentTypeList };
const char* const kListSections[] = {"URL_LISTS", "BROWSER_LISTS", "file_lists", "contenttype_lists"};
const char* const kListLabels[] = {"URL-List", "Browser-List", "File-List", "ContentType-List"};

// The values index kCodes and m_outcomes in Outcomes.
enum Command { kAllow, kDeny, kCheck };

// Stored in m_sets as raw bytes and read back with memcpy, so it has to stay trivially copyable.
struct SetEntry {
    PermissionSet* set;
    u32 depth;
};

void Link(AclBuilder::Piece& chain, const AclBuilder::Piece& piece) {
    // An empty piece changes nothing, which is how a dropped rule disappears from its chain.
    if (piece.first == nullptr)
        return;
    if (chain.first == nullptr)
        chain.first = piece.first;
    else
        chain.last->next = piece.first;
    // Linking writes to the next field of the chain's last node. A node shared between chains,
    // such as the end-of-list node or an extended set, may therefore only be linked last.
    chain.last = piece.last;
    // Parts of a chain run one after another, not inside each other, so the depth is the largest
    // and not the sum: parts needing 1 and 3 levels give 3.
    if (piece.depth > chain.depth)
        chain.depth = piece.depth;
}

}  // namespace

AclBuilder::AclBuilder(AccessControl& part, CCfgTree* access, FString* warnings, int* warningCount,
                       bool reportUnknownNames)
    : m_part(part),
      m_access(access),
      m_warnings(warnings),
      m_warningCount(warningCount),
      m_reportUnknownNames(reportUnknownNames) {
    // The caches belong to this builder, so two builders share no nodes. The first pass in
    // AccessControl::Init can thus destroy its graph without touching the second one's.
    InitCache(m_netgroups);
    InitCache(m_groupPriorities);
    InitCache(m_forms);
    for (CMyHashTable& list : m_lists)
        InitCache(list);
    InitCache(m_sets);
}

AclBuilder::~AclBuilder() = default;

void AclBuilder::Warn(const char* format, const char* argument) {
    // The format must contain exactly one "%s". Text and count are independent, and either target
    // may be null.
    if (m_warnings != nullptr)
        m_warnings->AppendFormat(format, argument);
    if (m_warningCount != nullptr)
        ++*m_warningCount;
}

void AclBuilder::WarnUnknownNames(const char* format, const char* argument) {
    // Only the message depends on the setting; the caller drops the rule in either case.
    if (m_reportUnknownNames)
        Warn(format, argument);
}

void AclBuilder::CheckDepth(u32 depth, const char* what) {
    // The return stack has a fixed size, so the nesting is limited while building. The rule or
    // list that goes too deep is named here, when its text is still known.
    if (depth > AccessControlContext::kReturnStackSize)
        throw ParseError("'%s' nests netgroups or extended permission sets too deeply (more than %u levels)", what,
                         AccessControlContext::kReturnStackSize);
}

namespace {

// The path of section below root ("a/b/", empty for root itself); false when
// it is not there.
bool FindSectionPath(CCfgTree* root, const CCfgTree* section, FString_G& path, u32 depth = 0) {
    if (root == section)
        return true;
    if (depth > CCfgTree::kMaxDepth)
        return false;
    // A depth-first search that compares addresses. The path grows by one name on the way down and
    // is cut back to this length when a branch does not hold the section. For the members of the
    // netgroup "lan" it ends as "networks/groups/lan/".
    const u32 length = path.Length();
    CCfgTree::Cursor cursor = root->FirstSubTree();
    CCfgTree* sub = nullptr;
    while (const char* name = root->NextSubTree(&cursor, &sub)) {
        path.AppendFormat("%s/", name);
        if (FindSectionPath(sub, section, path, depth + 1))
            return true;
        path.CutRight(path.Length() - length);
    }
    return false;
}

// An entry name that only numbers its entry ("000", "12"): a numbered list
// may hold one without a value, which contributes nothing.
bool IsEntryNumber(const char* name) {
    return name[0] != '\0' && name[strspn(name, "0123456789")] == '\0';
}

}  // namespace

AclBuilder::Piece AclBuilder::BuildEntries(CCfgTree* section, Compiler compiler) {
    Piece chain;
    if (section == nullptr)
        return chain;
    CMyStringListT names;
    section->CollectNames("*", &names, false);
    // Entries are chained in the order of their names as text, without regard to case. "10"
    // therefore comes before "9", and numbers need the same width, such as "009" and "010", to
    // keep their numeric order.
    names.Sort([](void*, const char* a, const char* b) { return strcasecmp(a, b); }, nullptr);
    // The first entry after sorting settles how the section is read: with a value, the values are
    // the rules and the names only number them; without one, the names themselves are the rules.
    const bool byValue = names.head != nullptr && section->GetString(names.head->Text(), "")[0] != '\0';
    for (CMyStringListT::Node* n = names.head; n != nullptr; n = n->next) {
        const char* value = section->GetString(n->Text(), "");
        const char* text = byValue ? value : n->Text();
        try {
            // A list is read one way, by its first entry: an entry written
            // the other way would be dropped or read as its number, while
            // it reads as an entry to whoever wrote it.
            if (byValue && value[0] == '\0' && !IsEntryNumber(n->Text()))
                throw ParseError("Entry '%s' has no number while the entries before it are numbered", n->Text());
            if (!byValue && value[0] != '\0')
                throw ParseError("Entry '%s %s' is numbered while the entries before it are not", n->Text(), value);
            // Empty texts are skipped here because a compiler takes an empty text as the request
            // for the closing rule, which only BuildSequence may make.
            if (text[0] == '\0')
                continue;
            Link(chain, (this->*compiler)(text));
        } catch (ParseError& e) {
            // Compiling an entry can start BuildEntries again for a list or set it names. The
            // exception then passes through several of these handlers, and the outer ones must not
            // add their own entry. The flag is not reset, so a builder that has thrown is
            // finished.
            if (m_errorPlaced)
                throw;
            // The innermost entry that failed names itself: the
            // configuration manager turns the option into file and line.
            m_errorPlaced = true;
            FString_G path;
            // If the section cannot be located, the original message goes on without a place.
            if (!FindSectionPath(m_access, section, path))
                throw;
            throw ParseError("%s (specified via option 'access/%s%s')", e.GetText(), path.CStr(), n->Text());
        }
    }
    return chain;
}

AclBuilder::Piece AclBuilder::BuildSequence(CCfgTree* section, Compiler compiler) {
    Piece chain = BuildEntries(section, compiler);
    // The empty text fetches the closing rule: a denial for network rules, the extended set or a
    // general allow for URL rules. A missing section thus still yields a chain with at least one
    // node.
    Link(chain, (this->*compiler)(""));
    return chain;
}

AclBuilder::Piece AclBuilder::BuildList(CCfgTree* section, Compiler compiler) {
    Piece chain = BuildEntries(section, compiler);
    ACLobject* end = EndList();
    // A list without entries consists of the end node alone, so its first node is not null.
    Link(chain, Piece{end, end, 0});
    return chain;
}

ACLobject* AclBuilder::BuildNetworkRules() {
    Piece chain = BuildSequence(m_access->GetSubTree("networks"), &AclBuilder::CompileNetworkRule);
    return chain.first;
}

ACLobject* AclBuilder::EndList() {
    // One end node serves all lists of this builder. It has to stay the last node of each, since a
    // link set on it would appear in all of them.
    if (m_endOfList == nullptr)
        m_endOfList = new EndOfList();
    return m_endOfList;
}

ACLobject* AclBuilder::Outcomes(int command) {
    static const i32 kCodes[] = {kVerdictAllow, kVerdictDeny, -2};
    if (m_outcomes[command] == nullptr) {
        // Checks with the same command share one pair of nodes: a result for carrying on, followed
        // by the command's verdict. The pair must not be changed after it has been handed out.
        auto* first = new CheckResult(kVerdictContinue);
        first->next = new CheckResult(kCodes[command]);
        m_outcomes[command] = first;
    }
    return m_outcomes[command];
}

// ---- network rules -------------------------------------------------------

AclBuilder::Piece AclBuilder::CompileAddress(const char* token) {
    Piece piece;
    FString_G text;
    text.SetCStr(token);
    const u32 bar = text.FindChar(0, '|');
    if (bar != FString::kNotFound) {
        FString_G router;
        router.Assign(text.Data() + bar + 1, text.Length() - bar - 1);
        // Removes the bar and what follows, so that the rest can be read as a plain client
        // condition.
        text.CutRight(text.Length() - bar);
        u32 address = 0;
        u32 mask = 0;
        ParseAddressMask(router.CStr(), &address, &mask);
        if ((address & mask) != 0) {
            piece.first = piece.last = new IPmaskRouter(address, mask);
            Warn("Router address in '%s' matches no connection: no source fills the router address yet\n", token);
        }
    }
    const char* rest = text.CStr();
    // Rules match IPv4 clients only: an IPv6 network (no host name holds a
    // colon) is named as what it is, not looked up as a host.
    if (rest[0] != '!' && strchr(rest, ':') != nullptr)
        throw ParseError("IPv6 network '%s' not supported: network rules match IPv4 clients only.", rest);
    Piece condition;
    if (rest[0] == '!') {
        FString_G name;
        name.SetCStr(rest + 1);
        name.MakeLower();
        const Piece group = GetNetgroup(name.CStr());
        auto* node = new IPgroup();
        node->members = group.first;
        condition.first = condition.last = node;
        // Entering the group costs one level on top of what its members need: a group of plain
        // addresses needs 1, a group holding that group needs 2.
        condition.depth = group.depth + 1;
    } else if (rest[0] >= '0' && rest[0] <= '9') {
        // A leading digit settles that the text is an address, so a host name that begins with a
        // digit is not looked up but fails here if it does not parse.
        u32 address = 0;
        u32 mask = 0;
        ParseAddressMask(rest, &address, &mask);
        condition.first = condition.last = new IPmask(address, mask);
    } else {
        u32 addresses[kMaxHostAddresses];
        // Host names are resolved during the build. A later change in DNS takes effect only when
        // the configuration is built again.
        const u32 count = ResolveAllHostIPv4(rest, addresses, kMaxHostAddresses);
        if (count == 0)
            throw ParseError("Couldn't resolve DNS-name '%s'.", rest);
        if (count == 1) {
            condition.first = condition.last = new IPmask(addresses[0], 0xFFFFFFFFu);
        } else {
            // Several addresses of one host are alternatives, so they go into an unnamed group.
            // Linked directly into the rule they would be separate conditions in sequence.
            auto* group = new IPgroup();
            Piece members;
            for (u32 i = 0; i < count; ++i) {
                ACLobject* member = new IPmask(addresses[i], 0xFFFFFFFFu);
                Link(members, Piece{member, member, 0});
            }
            ACLobject* end = EndList();
            Link(members, Piece{end, end, 0});
            group->members = members.first;
            condition.first = condition.last = group;
            condition.depth = 1;
        }
    }
    Link(piece, condition);
    return piece;
}

AclBuilder::Piece AclBuilder::GetNetgroup(const char* name) {
    if (const CMyHashTable::Entry* e = m_netgroups.Find(name)) {
        Piece cached;
        // The table keeps a copy of the Piece's bytes, which is why it is read back with memcpy
        // and stored with its size.
        memcpy(&cached, e->value, sizeof cached);
        return cached;
    }
    CCfgTree* section = FindSection(m_access, "networks/groups", name);
    if (section == nullptr)
        throw ParseError("%s '%s' does not exist", "Netgroup-List", name);
    // Finished groups were already answered from the cache, so a name found here is still being
    // compiled further up the call chain. If "a" lists "!b" and "b" lists "!a", the second request
    // for "a" ends here and not in endless recursion.
    for (CMyStringListT::Node* n = m_building.head; n != nullptr; n = n->next)
        if (strcmp(n->Text(), name) == 0)
            throw ParseError("Netgroup-List '%s' contains itself", name);
    m_building.AddTail(name);
    CMyStringListT::Node* mark = m_building.tail;
    // Each entry is an address token; the chain ends with the shared
    // end-of-list node.
    const Piece members = BuildList(section, &AclBuilder::CompileAddress);
    m_building.RemoveAt(mark);
    // The extra level is the one taken by the IPgroup node through which a rule or another group
    // enters these members.
    CheckDepth(members.depth + 1, name);
    if (m_netgroups.Set(name, &members, sizeof members) == nullptr)
        throw FX_NoMem();
    return members;
}

GroupPriority* AclBuilder::GetGroupPriority(const char* name) {
    if (const CMyHashTable::Entry* e = m_groupPriorities.Find(name))
        return static_cast<GroupPriority*>(e->value);
    CCfgTree* section = FindSection(m_access, "networks/group_priority", name);
    if (section == nullptr)
        throw ParseError("GroupPriority-list '%s' does not exist", name);
    auto* list = new GroupPriority();
    // Groups are ranked by their place in the section as the cursor delivers it, starting at 0 and
    // without the sorting that BuildEntries does. An entry without text still takes up a position.
    i32 position = 0;
    CCfgTree::Cursor cursor = section->FirstValue();
    const char* text = nullptr;
    while (cursor != nullptr) {
        section->NextValue(&cursor, &text);
        FString_G group;
        group.SetCStr(text != nullptr ? text : "");
        group.MakeLower();
        list->Add(group.CStr(), position++);
    }
    list->Finish();
    if (m_groupPriorities.Set(name, list, 0) == nullptr)
        throw FX_NoMem();
    return list;
}

DataCollectorForm* AclBuilder::GetForm(const char* name) {
    if (const CMyHashTable::Entry* e = m_forms.Find(name))
        return static_cast<DataCollectorForm*>(e->value);
    CCfgTree* section = FindSection(m_access, "lockpage/datacollector/forms", name);
    if (section == nullptr)  // the factory file keeps its forms one level up
        section = FindSection(m_access, "lockpage/forms", name);
    if (section == nullptr)
        throw ParseError("DataCollector Form '%s' does not exist", name);
    auto* form = new DataCollectorForm();
    form->name.SetCStr(name);
    form->name.CStr();
    form->mailSubject.SetCStr(section->GetString("mail_subject", "Confirmation link"));
    form->mailSubject.CStr();
    // Each form has this mandatory field at order 0. The loop below skips a configured "email"
    // key, so its label can only be changed through "label_email".
    form->SetField("email", section->GetString("label_email", "E-mail address"), 0, true);
    if (CCfgTree* fields = section->GetSubTree("fields")) {
        CCfgTree::Cursor cursor = fields->FirstValue();
        while (cursor != nullptr) {
            const char* text = nullptr;
            const char* entry = fields->NextValue(&cursor, &text);
            char* end = nullptr;
            const long long number = strtoll(entry, &end, 10);
            // The entry's number plus one is the order, which keeps 0 for the e-mail field: "000"
            // gives 1 and "7" gives 8. A name without leading digits reads as 0 and a negative
            // number is not used; both give 1.
            const u32 order = number >= 0 && number + 1 <= 0x7FFFFFFF ? static_cast<u32>(number + 1) : 1;
            const Tokens tokens(text != nullptr ? text : "");
            if (tokens.Count() < 2)
                throw ParseError("Missing parameters");
            const FString_G key = tokens.Lower(0);
            if (Is(key, "email"))
                continue;
            bool mandatory = false;
            // Tokens 0 and 1 are the key and the label. Of the rest only "mandatory" has an
            // effect; other words are ignored.
            for (u32 i = 2; i < tokens.Count(); ++i)
                if (strcasecmp(tokens.At(i), "mandatory") == 0)
                    mandatory = true;
            form->SetField(SnapshotText(key), tokens.At(1), order, mandatory);
        }
    }
    if (m_forms.Set(name, form, 0) == nullptr)
        throw FX_NoMem();
    return form;
}

AclBuilder::Piece AclBuilder::CompileNetworkRule(const char* text) {
    Piece rule;
    if (text[0] == '\0') {
        // Denies every IPv4 client: the end of every network-rule chain.
        ACLobject* all = new IPmask(0, 0);
        ACLobject* deny = new SetAction(nullptr);
        Link(rule, Piece{all, all, 0});
        Link(rule, Piece{deny, deny, 0});
        return rule;
    }
    const Tokens tokens(text);
    // The address conditions come first in the rule, then the optional settings node, then the
    // action. The action is created early but linked at the end, because the options after it in
    // the text must precede it in the chain.
    Link(rule, CompileAddress(tokens.At(0)));

    Action* action = nullptr;
    u32 actionDepth = 0;
    u32 next = 0;
    const FString_G command = tokens.Lower(1);
    if (Is(command, "deny")) {
        action = new SetAction(nullptr);
        next = 2;
    } else if (Is(command, "allow")) {
        const FString_G type = tokens.Lower(2);
        if (Is(type, "set")) {
            const FString_G name = tokens.Lower(3);
            u32 depth = 0;
            action = new SetAction(GetPermissionSet(SnapshotText(name), &depth));
            actionDepth = depth + 1;
            next = 4;
        } else if (Is(type, "auth")) {
            const FString_G kind = tokens.Lower(3);
            if (Is(kind, "lockpage") || Is(kind, "datacollector")) {
                const FString_G setName = tokens.Lower(4);
                u32 depth = 0;
                PermissionSet* set = GetPermissionSet(SnapshotText(setName), &depth);
                AuthLockpage* lock;
                next = 5;
                if (Is(kind, "datacollector")) {
                    // The form name takes the place after the set name, so for a data collector
                    // the remaining tokens start one later than for a lock page.
                    const FString_G formName = tokens.Lower(5);
                    lock = new AuthDataCollector(set, GetForm(SnapshotText(formName)));
                    next = 6;
                } else {
                    lock = new AuthLockpage(set);
                }
                action = lock;
                actionDepth = depth + 1;
                // Has is asked first because reading a missing token would fail the rule, and for
                // a plain lock page the redirect is optional.
                if (tokens.Has(next) && Is(tokens.Lower(next), "redirecturl")) {
                    const char* url = tokens.At(next + 1);
                    const char* scheme = strstr(url, "://");
                    if (scheme == nullptr || scheme == url)
                        lock->texts.redirectUrl.SetCStr("http://");
                    lock->texts.redirectUrl.AppendCString(url);
                    lock->texts.redirectUrl.CStr();
                    next += 2;
                } else if (Is(kind, "datacollector")) {
                    throw ParseError("No redirect URL provided");
                }
            } else {
                PSetMask* mask;
                if (Is(kind, "proxy"))
                    mask = new AuthProxy();
                else if (Is(kind, "proxy_optional"))
                    mask = new AuthProxyOptional();
                else if (Is(kind, "scip"))
                    mask = new AuthSCIP();
                else if (Is(kind, "isa"))
                    mask = new AuthISA();
                else if (Is(kind, "ldap"))
                    mask = new AuthLDAP();
                else
                    throw ParseError("unknown authentication type '%s'", tokens.At(3));
                action = mask;
                FString_G maskText = tokens.Lower(4);
                // The decoding lets a mask contain characters that the token split would consume,
                // such as a double quote written as %22.
                maskText.UrlDecode();
                PermissionMask parsed;
                parsed.Parse(maskText.CStr());
                for (u32 i = 0; i < parsed.count; ++i)
                    mask->codes[i] = parsed.codes[i];
                // Every permission set whose name fits the mask is a
                // candidate, under the key the wildcards take from it.
                CCfgTree* permissions = m_access->GetSubTree("permissions");
                CCfgTree::Cursor cursor = permissions != nullptr ? permissions->FirstSubTree() : nullptr;
                while (cursor != nullptr) {
                    const char* section = permissions->NextSubTree(&cursor, nullptr);
                    const FString_G name = DecodeSetName(section);
                    CMyStringListT keys;
                    parsed.Match(SnapshotText(name), keys);
                    // No key means the name does not fit the mask. Such sets are not compiled
                    // here, so an error in one of them does not fail this rule.
                    if (keys.count == 0)
                        continue;
                    u32 depth = 0;
                    PermissionSet* set = GetPermissionSet(SnapshotText(name), &depth);
                    // The set is picked from the candidates later, so the action has to allow for
                    // the deepest of them.
                    if (depth + 1 > actionDepth)
                        actionDepth = depth + 1;
                    for (CMyStringListT::Node* k = keys.head; k != nullptr; k = k->next)
                        if (mask->candidates.Set(k->Text(), set, 0) == nullptr)
                            throw FX_NoMem();
                }
                // Without a candidate the rule could not lead to a permission set, so this is
                // reported as an error and not left to fail at each login.
                if (mask->candidates.GetCount() == 0)
                    throw ParseError("PermissionSet-Mask '%s' doesn't match any permission-sets", maskText.CStr());
                next = 5;
                // Read only for "ldap". After another type the word reaches the option loop below
                // and is rejected there as unknown.
                if (Is(kind, "ldap") && tokens.Has(next) && Is(tokens.Lower(next), "group_priority")) {
                    const FString_G listName = tokens.Lower(next + 1);
                    static_cast<AuthLDAP*>(mask)->groupPriority = GetGroupPriority(SnapshotText(listName));
                    next += 2;
                }
            }
        } else {
            throw ParseError("unknown authorization type '%s'", tokens.At(2));
        }
    } else {
        throw ParseError("unknown command '%s'", tokens.At(1));
    }

    // Options: "brand <name>" (the last wins) and "use_sid".
    NetworkSettings* settings = nullptr;
    for (u32 i = next; i < tokens.Count(); ++i) {
        // The settings node is created with the first option, so a rule without options has none,
        // and several options share one.
        if (settings == nullptr) {
            settings = new NetworkSettings();
            Link(rule, Piece{settings, settings, 0});
        }
        const FString_G option = tokens.Lower(i);
        if (Is(option, "brand")) {
            // The increment makes the loop skip the brand's name. If the name is missing, Lower
            // fails the rule.
            const FString_G brand = tokens.Lower(++i);
            settings->textSet = m_part.GetTextSet(SnapshotText(brand));
        } else if (Is(option, "use_sid")) {
            settings->useSid = true;
        } else {
            throw ParseError("unknown parameter type '%s'", tokens.At(i));
        }
    }
    Link(rule, Piece{action, action, actionDepth});
    CheckDepth(rule.depth, text);
    return rule;
}

// ---- permission sets -----------------------------------------------------

PermissionSet* AclBuilder::GetPermissionSet(const char* name, u32* depth) {
    // Only finished sets are in the cache, each with the depth computed for it. The caller needs
    // both, since the depth counts towards its own.
    if (const CMyHashTable::Entry* e = m_sets.Find(name)) {
        SetEntry cached;
        memcpy(&cached, e->value, sizeof cached);
        *depth = cached.depth;
        return cached.set;
    }
    CCfgTree* section = FindSection(m_access, "permissions", name);
    if (section == nullptr)
        throw ParseError("Permission-Set '%s' does not exist", name);
    auto* set = new PermissionSet();
    PermissionSettings& s = set->settings;
    s.name.SetCStr(name);
    s.name.MakeLower();
    s.name.CStr();

    const char* password = section->GetString("password", "");
    // A leading "=" marks Base64. The decoded bytes are cut at 64 and at the first zero byte, so
    // "abc" followed by zero padding gives "abc".
    if (password[0] == '=') {
        FString_G decoded;
        decoded.SetCStr(password + 1);
        if (decoded.DecodeBase64()) {
            u32 length = decoded.Length() < 64 ? decoded.Length() : 64;
            const u32 zero = decoded.FindChar(0, 0);
            if (zero != FString::kNotFound && zero < length)
                length = zero;
            s.password.Assign(decoded.Data(), length);
        }
    } else {
        s.password.SetCStr(password);
    }
    s.password.CStr();

    // Read in bytes and kept in units of 1024, rounded down: 10485760 becomes 10240. From 4 TiB on
    // the result would be 2^32 or more and no longer fit, so the largest value is stored.
    const i64 bytes = section->GetSizeValue("transferlimit", 0, 1);
    if (bytes <= 0)
        s.transferLimit = 0;
    else if (bytes >= (i64(4) << 40))
        s.transferLimit = 0xFFFFFFFFu;
    else
        s.transferLimit = static_cast<u32>(bytes / 1024);

    s.flags = 0;
    // "yes" sets the flag and "no" leaves both bits clear. Any other result, such as that of a
    // missing key, sets the inherit bit, which is resolved below if the set extends another.
    const int encrypted = section->GetChoice("encryptedfilebad", 2, "yes", "no", nullptr);
    s.flags |= encrypted == 0 ? kPsEncryptedBad : encrypted == 1 ? 0 : kPsEncryptedInherit;
    const int mz = section->GetChoice("mz_filebad", 2, "yes", "no", nullptr);
    s.flags |= mz == 0 ? kPsMzBad : mz == 1 ? 0 : kPsMzInherit;

    PermissionSet* extended = nullptr;
    u32 extendedDepth = 0;
    FString_G extendsName;
    extendsName.SetCStr(section->GetString("extends", ""));
    extendsName.MakeLower();
    extendsName.CStr();
    // The set enters its own name before the test below, so a set that extends itself is caught as
    // well as a longer cycle.
    m_building.AddTail(SnapshotText(s.name));
    CMyStringListT::Node* mark = m_building.tail;
    if (!extendsName.IsEmpty()) {
        for (CMyStringListT::Node* n = m_building.head; n != nullptr; n = n->next)
            if (strcmp(n->Text(), SnapshotText(extendsName)) == 0)
                throw ParseError("Permission-Set '%s' would create infinite loop by extending '%s'", name,
                                 SnapshotText(extendsName));
        // The parent is finished completely, its own parents included, before the rules of this
        // set are compiled. That is what makes its flags and depth usable here.
        extended = GetPermissionSet(SnapshotText(extendsName), &extendedDepth);
        const i32 inherited = extended->settings.flags;
        // Both bits are taken from the parent. If the parent has nothing to inherit from either,
        // the inherit bit stays set.
        if ((s.flags & kPsEncryptedInherit) != 0)
            s.flags = (s.flags & ~(kPsEncryptedBad | kPsEncryptedInherit)) |
                      (inherited & (kPsEncryptedBad | kPsEncryptedInherit));
        if ((s.flags & kPsMzInherit) != 0)
            s.flags = (s.flags & ~(kPsMzBad | kPsMzInherit)) | (inherited & (kPsMzBad | kPsMzInherit));
    }

    PermissionSet* outer = m_extended;
    // CompileUrlRule reads this when BuildSequence asks for the closing rule. It is set only after
    // the recursive call above has returned, and put back afterwards so that a set without a
    // parent does not see it.
    m_extended = extended;
    const Piece rules = BuildSequence(section->GetSubTree("URLs"), &AclBuilder::CompileUrlRule);
    m_extended = outer;
    m_building.RemoveAt(mark);

    // The rules hang from the set node itself. A child that links this node at its end therefore
    // runs on into these rules.
    set->next = rules.first;
    // The set pushes itself; its checks and guards push one more, an
    // extended set at the end of its rules what that one needs.
    const u32 own = 1 + (extendedDepth > 1 ? extendedDepth : 1);
    CheckDepth(own + 1, name);
    const SetEntry entry{set, own};
    if (m_sets.Set(SnapshotText(s.name), &entry, sizeof entry) == nullptr)
        throw FX_NoMem();
    *depth = own;
    return set;
}

namespace {

// Sets the bits of the names in text ("none", "any", or names separated by
// commas, blanks or tabs); false when no name was known.
bool ParseNameSet(const char* text, UrlFilterNameSet& set) {
    set.Clear();
    if (strcasecmp(text, "none") == 0) {
        set.SetNone();
        return true;
    }
    if (strcasecmp(text, "any") == 0) {
        // "any" sets all positions from 1 to 255 and leaves position 0 clear.
        set.bits[0] = ~u64(1);
        set.bits[1] = set.bits[2] = set.bits[3] = ~u64(0);
        return true;
    }
    bool known = false;
    u32 names = 0;
    const char* p = text;
    while (*p != '\0' && names < 1000) {
        while (*p == ',' || *p == ' ' || *p == '\t')
            ++p;
        const char* start = p;
        while (*p != '\0' && *p != ',' && *p != ' ' && *p != '\t')
            ++p;
        if (p == start)
            break;
        ++names;
        // Positions come from set.table, so the caller has to assign the table before calling. An
        // unknown name is passed over: with one known name among several the result is true and
        // holds just the known ones.
        const i32 position = LookupNameNoCase(set.table, start, static_cast<u32>(p - start));
        if (position >= 0) {
            set.Set(static_cast<u32>(position));
            known = true;
        }
    }
    return known;
}

}  // namespace

AclBuilder::Piece AclBuilder::CompileUrlRule(const char* text) {
    Piece rule;
    if (text[0] == '\0') {
        // With a parent, the closing rule is the parent's set node, so its rules follow this set's
        // own. Otherwise a check without a criterion allows whatever no earlier rule has decided.
        if (m_extended != nullptr) {
            rule.first = rule.last = m_extended;
            return rule;
        }
        auto* all = new Check();
        all->outcomes = Outcomes(kAllow);
        rule.first = rule.last = all;
        return rule;
    }
    const Tokens tokens(text);
    const FString_G command = tokens.Lower(0);
    int kind;
    if (Is(command, "allow"))
        kind = kAllow;
    else if (Is(command, "deny"))
        kind = kDeny;
    else if (Is(command, "check"))
        kind = kCheck;
    else
        throw ParseError("unknown command '%s'", tokens.At(0));

    ACLobject* criterion = nullptr;
    bool dropped = false;
    const FString_G keyword = tokens.Lower(1);
    u32 next = 2;
    // The criterion stays null, the same form as in the closing rule above: the check applies to
    // each request.
    if (Is(keyword, "all")) {
    } else if (Is(keyword, "url")) {
        criterion = CompileUrlEntry(tokens.At(2)).first;
        next = 3;
    } else if (Is(keyword, "urllist") || Is(keyword, "filelist") || Is(keyword, "contenttypelist")) {
        const int list = Is(keyword, "urllist") ? kUrlList : Is(keyword, "filelist") ? kFileList : kContentTypeList;
        criterion = GetList(list, SnapshotText(tokens.Lower(2)));
        next = 3;
    } else if (Is(keyword, "urlfiltercat") || Is(keyword, "destinationcountry") ||
               Is(keyword, "destinationcontinent")) {
        // The names are one token, so a list containing blanks needs quotes, as in: deny
        // urlfiltercat "news, sport".
        const FString_G names = tokens.Lower(2);
        next = 3;
        NameSetCriterion* node;
        const char* warning;
        if (Is(keyword, "urlfiltercat")) {
            node = new URLcategory();
            node->set.table = m_part.categoryNames;
            warning = "Unknown URL-Filter-category '%s', rule is being ignored\n";
        } else if (Is(keyword, "destinationcountry")) {
            node = new DestinationCountry();
            node->set.table = m_part.countryNames;
            warning = "Unknown URL-Filter-country '%s', rule is being ignored\n";
        } else {
            node = new DestinationContinent();
            node->set.table = m_part.continentNames;
            warning = "Unknown URL-Filter-continent '%s', rule is being ignored\n";
        }
        criterion = node;
        if (!ParseNameSet(SnapshotText(names), node->set)) {
            WarnUnknownNames(warning, SnapshotText(names));
            // The rule is only marked here. Its guards are still read below, so a mistake in them
            // fails the configuration whether or not the names are known.
            dropped = true;
        }
    } else if (Is(keyword, "file")) {
        auto* mask = new FileMask();
        mask->pattern.SetCStr(tokens.At(2));
        mask->pattern.CStr();
        criterion = mask;
        next = 3;
    } else if (Is(keyword, "contenttype")) {
        criterion = CompileContentType(tokens.At(2)).first;
        next = 3;
    } else {
        throw ParseError("unknown parameter type '%s'", tokens.At(1));
    }

    // Guards.
    ACLobject* agents = nullptr;
    u8 days = 0;
    bool haveTime = false;
    u32 start = 0;
    u32 end = 0;
    // Guards are pairs of a keyword and a value in free order. If one is repeated, the last
    // counts.
    while (tokens.Has(next)) {
        const FString_G guard = tokens.Lower(next);
        const char* value = tokens.At(next + 1);
        next += 2;
        if (Is(guard, "browser")) {
            // A dropped rule links no list: one built for it alone would be
            // reached from nowhere. Its name must still exist.
            const FString_G list = tokens.Lower(next - 1);
            if (dropped)
                FindList(kBrowserList, SnapshotText(list));
            else
                agents = GetList(kBrowserList, SnapshotText(list));
        } else if (Is(guard, "days")) {
            // Day numbers 1 (Monday) to 7 (Sunday), separated by ",": a
            // name or another number would have put the rule on another day
            // (a word read as 0, Sunday) without a word.
            days = 0;
            const char* p = value;
            for (;;) {
                while (*p == ' ' || *p == '\t')
                    ++p;
                // A number is required at the start and after each comma, so an empty value and
                // "1," are both refused.
                if (*p < '1' || *p > '7')
                    throw ParseError("invalid days '%s' (day numbers 1 for Monday to 7 for Sunday, separated by ',')",
                                     value);
                // The remainder puts Sunday on bit 0 and Monday to Saturday on bits 1 to 6: "1,7"
                // gives 2 + 1 = 3.
                days |= static_cast<u8>(1u << ((*p - '0') % 7));
                ++p;
                while (*p == ' ' || *p == '\t')
                    ++p;
                if (*p == '\0')
                    break;
                if (*p != ',')
                    throw ParseError("invalid days '%s' (day numbers 1 for Monday to 7 for Sunday, separated by ',')",
                                     value);
                ++p;
            }
        } else if (Is(guard, "time")) {
            // "h:m-h:m" within a day (24:00 may end it); a rule meant for
            // hours that do not exist would match at hours nobody meant.
            unsigned h1 = 0, m1 = 0, h2 = 0, m2 = 0;
            int used = 0;
            // %n is not counted as a conversion, so a full match returns 4 and sets used to the
            // length read; text after it is refused. "08:00-17:30" gives 28800 and 63000 seconds,
            // and an end of 24:00 gives 86400.
            if (sscanf(value, "%2u:%2u-%2u:%2u%n", &h1, &m1, &h2, &m2, &used) < 4 || value[used] != '\0' ||
                h1 > 23 || m1 > 59 || m2 > 59 || h2 > 24 || (h2 == 24 && m2 != 0))
                throw ParseError("invalid time-range '%s' (write hh:mm-hh:mm, such as 08:00-17:30)", value);
            start = h1 * 3600 + m1 * 60;
            end = h2 * 3600 + m2 * 60;
            haveTime = true;
        } else {
            throw ParseError("unknown parameter type '%s'", tokens.At(next - 2));
        }
    }
    if (dropped) {
        // The criterion is the only node made for this rule alone. The empty piece returned leaves
        // the chain as it was.
        delete criterion;
        return rule;
    }

    if (days != 0 || haveTime) {
        auto* guard = new SkipTime();
        // One node serves both guards, so the one not given needs a neutral value: 127 sets the
        // bits of all seven days, and a missing time leaves start and end at 0.
        guard->days = days != 0 ? days : 127;
        guard->start = haveTime ? start : 0;
        guard->end = haveTime ? end : 0;
        Link(rule, Piece{guard, guard, 0});
    }
    if (agents != nullptr) {
        auto* guard = new SkipUserAgent();
        guard->agents = agents;
        // Guards stand in front of the check they can skip. This one needs a level because it
        // enters the list of agents, whereas the time guard enters nothing.
        Link(rule, Piece{guard, guard, 1});
    }
    auto* check = new Check();
    check->criterion = criterion;
    check->outcomes = Outcomes(kind);
    Link(rule, Piece{check, check, 1});
    return rule;
}

ACLobject* AclBuilder::GetList(int kind, const char* name) {
    // Each kind has its own cache, so a URL list and a file list may have the same name.
    CMyHashTable& cache = m_lists[kind];
    if (const CMyHashTable::Entry* e = cache.Find(name))
        return static_cast<ACLobject*>(e->value);
    CCfgTree* section = FindList(kind, name);
    // The order is that of ListKind. File lists and content-type lists share a compiler because
    // their entries have the same form.
    static const Compiler kCompilers[] = {&AclBuilder::CompileUrlEntry, &AclBuilder::CompileUserAgent,
                                          &AclBuilder::CompileContentType, &AclBuilder::CompileContentType};
    const Piece list = BuildList(section, kCompilers[kind]);
    // Only the first node is kept. Checks and guards enter a list there and do not link it into
    // their own chain, so its last node is not needed again.
    if (cache.Set(name, list.first, 0) == nullptr)
        throw FX_NoMem();
    return list.first;
}

CCfgTree* AclBuilder::FindList(int kind, const char* name) {
    CCfgTree* section = FindSection(m_access, kListSections[kind], name);
    // Also called directly for the browser list of a dropped rule, where this test is the only
    // purpose.
    if (section == nullptr)
        throw ParseError("%s '%s' does not exist", kListLabels[kind], name);
    return section;
}

AclBuilder::Piece AclBuilder::CompileUrlEntry(const char* text) {
    Piece piece;
    URL* last = nullptr;
    const char* fault = nullptr;
    // The qualified name selects the free function; the plain name would find this member instead.
    piece.first = FAccessControl::CompileUrlEntry(text, &last, &fault);
    // An entry that matches nothing would leave a deny without effect.
    if (piece.first == nullptr) throw ParseError("URL '%s' does not parse: %s", text, fault);
    piece.last = last;
    return piece;
}

AclBuilder::Piece AclBuilder::CompileUserAgent(const char* text) {
    Piece piece;
    auto* pattern = new UserAgentPattern();
    // List entries do not pass through Tokens, so blanks and quotes in the text are part of the
    // pattern.
    pattern->pattern.SetCStr(text);
    pattern->pattern.CStr();
    piece.first = piece.last = pattern;
    return piece;
}

AclBuilder::Piece AclBuilder::CompileContentType(const char* text) {
    Piece piece;
    auto* entry = new ContentType();
    // Split at the first "=": "*.doc=application/msword" gives the file mask "*.doc" and the type
    // behind it. Without "=" the whole text is the type. A mask of "*" and a type of "any" are
    // both stored as empty, so "*=any" leaves the two fields empty.
    const char* equals = strchr(text, '=');
    const char* type = text;
    if (equals != nullptr) {
        entry->fileMask.Assign(text, static_cast<u32>(equals - text));
        if (entry->fileMask.Length() == 1 && entry->fileMask.Data()[0] == '*')
            entry->fileMask.Empty();
        type = equals + 1;
    }
    if (strcasecmp(type, "any") != 0)
        entry->type.SetCStr(type);
    entry->fileMask.CStr();
    entry->type.CStr();
    piece.first = piece.last = entry;
    return piece;
}

}  // namespace FAccessControl
