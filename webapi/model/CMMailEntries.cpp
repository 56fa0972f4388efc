// The mail entries that pack several fields into one configuration line or
// section: a relay route is one value line of smtp/routes ("001
// 192.168.1.0/24 simplescan MX"); the spam filter owns its numbered rule
// sections and renumbers them from 000.

#include <strings.h>

#include <cstring>

#include "core/strings/FStringTokenizer.h"
#include "service/log/FZvLogD.h"
#include "webapi/model/CMContainers.h"
#include "webapi/model/CMKeywords.h"
#include "webapi/model/CMValidators.h"
#include "webapi/model/CMValues.h"
#include "webapi/model/SchemaValues.h"
#include "webapi/nodes/ConfigUpdate.h"
#include "webapi/nodes/NodeObjectLists.h"
#include "webapi/nodes/RequestState.h"

namespace ConfModel {

namespace {

using WebApi::JsonValueRef;
using WebApi::NodeConf;

// The cast is there because CStr() is called on a string taken as const, which also lets callers
// pass a temporary such as a returned path. The pointer belongs to the string passed in, so use it
// within the same statement and do not store it.
const char* Text(const FString_G& s) { return const_cast<FString_G&>(s).CStr(); }

// The domains of a route, filled from the route's own line.
using RouteDomains = WebApi::NodeCommaSeparatedList<CMDomainOrMail>;

using ScanSettingRef = WebApi::NodeObjectRef<CMScanSetting>;
using SpamRules = WebApi::NodeObjectListOfSections<CMSpamRule>;

// Only text is lowered, so word has to be given in lower case or the two can never be equal.
bool LowerEquals(const FString& text, const char* word) {
    return FString::LowerCopy(text).Equals(word);
}

// Applies member name of the object directly to owner's child of that name:
// a missing member is refused by the child's own type check.
template <class T>
T& Apply(WebApi::Node& owner, const JsonValueRef& object, const char* name) {
    // The child is returned so that the caller can read the value in the same expression, once the
    // child's own setter has accepted it.
    T& child = ChildOf<T>(owner, name);
    child.SetFromJson(JsonValueRef(object.FindMember(name), &child));
    return child;
}

// The route line that the current text holds under path (before the
// change is applied); empty when none.
FString OldLine(const FString_G& path) {
    char value[8192];
    FString line;
    // The path is an argument of "%s" and not the format itself, so a percent sign in a section
    // name is not taken for a conversion.
    if (WebApi::CurrentConfigText().GetTreeValueF(value, "%s", Text(path)) != nullptr) line.AssignCStr(value);
    return line;
}

// The domains of a route object, each without one leading "@" (the line
// writes every domain with it, the object may too). Anything but an array
// of strings is passed on as it is, for the list's own type checks.
struct DomainArray {
    // Owns the array that WithoutAtSigns builds, with the memory of its strings. The reference
    // that function returns may point in here, so the caller keeps this object alive until the
    // list has been filled.
    rapidjson::Document document;
};

const WebApi::JsonValue& WithoutAtSigns(const WebApi::JsonValue& value, DomainArray& out) {
    if (!value.IsArray()) return value;
    out.document.SetArray();
    auto& allocator = out.document.GetAllocator();
    for (auto it = value.Begin(); it != value.End(); ++it) {
        WebApi::JsonValue item;
        // The length is tested before the first character is read. Empty strings and items that
        // are not strings are copied unchanged and so still reach the list's checks.
        if (it->IsString() && it->GetStringLength() > 0 && it->GetString()[0] == '@')
            item.SetString(it->GetString() + 1, it->GetStringLength() - 1, allocator);
        else
            item.CopyFrom(*it, allocator);
        // PushBack moves the value into the array and leaves item null, so item must not be read
        // after this.
        out.document.PushBack(item, allocator);
    }
    return out.document;
}

// A field written into the route line unquoted (the host) may hold no
// blank, tab or double quote, and one written in quotes (a location) no
// double quote: either would split the line differently on the next load,
// turning part of the value into other fields of the route.
void RequireLineSafe(const NodeConf& field, const FString& value, const char* refused) {
    // Any one character of refused is enough to reject the value. The exception carries the
    // field's name and the value, so the caller can see which member was refused.
    if (strpbrk(const_cast<FString&>(value).CStr(), refused) != nullptr)
        throw WebApi::Exception(WebApi::Result::ValidationFailed, "", field.GetName(), value);
}

}  // namespace

// ---- Routes ----

CMRoute::CMRoute() {
    // A nullptr leaves the field without a default. Of the four target fields SetFromJson applies
    // just the one that the type selects, so a subnet route need not carry an LDAP location or a
    // mailbox file.
    AddText<CMSubnet>(this, "client_ip", nullptr);
    AddText<ScanSettingRef>(this, "scan_rule", nullptr);
    AddText<CMSmtpRouteDirection>(this, "direction", "default");
    AddText<CMSmtpRouteForwarding>(this, "forwarding", "static");
    AddValue<CMFlag>(this, "spf1", false);
    AddValue<CMFlag>(this, "greylist", false);
    AddText<CMString>(this, "host_forward", nullptr);
    AddText<CMSmtpRouteType>(this, "type", "client_ip");
    ConfModel::AddChild<RouteDomains>(this, "target_domain");
    AddText<CMString>(this, "ldap", nullptr);
    AddText<CMPath>(this, "mailbox_file", nullptr);
    BindConfig();
}

void CMRoute::Load() {
    FString line;
    FString_G section = GetSectionPath();
    if (!ReadValueAt(section.CStr(), line)) return;
    // The line may end early, and the returns below leave the remaining fields as they are set
    // here. Without this reset a constructor default such as forwarding "static" would show up as
    // if the line held it.
    for (const char* field : {"client_ip", "direction", "forwarding", "host_forward", "ldap", "mailbox_file",
                              "scan_rule", "type"})
        ChildOf<NodeConf>(*this, field).SetValueText("");
    auto& domains = ChildOf<RouteDomains>(*this, "target_domain");
    domains.SetElementsFromText("");
    ChildOf<CMFlag>(*this, "greylist").SetFromString("no");
    ChildOf<CMFlag>(*this, "spf1").SetFromString("no");

    FStringTokenizer tokens(line, " \t", 1);
    FString target;
    if (!tokens.GetNextToken(target)) return;
    static const struct {
        const char* scheme;
        const char* type;
    } kSchemes[] = {{"file://", "mailbox_file"}, {"ldap://", "ldap"}, {"ldaps://", "ldap"}};
    // The schemes are tried before the search for "@", because a location or path may contain that
    // character and would then be split up as a list of domains.
    bool done = false;
    for (const auto& s : kSchemes) {
        if (!target.StartsWith(s.scheme)) continue;
        ChildOf<NodeConf>(*this, "type").SetValueText(s.type);
        // Both LDAP schemes are cut off and give the same type, so the fields no longer tell a
        // secure route from a plain one. SetFromJson looks at the old line to find out.
        ChildOf<NodeConf>(*this, s.type).SetValueText(target.CStr() + strlen(s.scheme));
        done = true;
        break;
    }
    if (!done && target.FindChar(0, '@') != FString::kNotFound) {
        ChildOf<NodeConf>(*this, "type").SetValueText("target_domain");
        FStringTokenizer parts;
        parts.InitChar(target, ',');
        FString joined, part;
        while (parts.GetNextToken(part)) {
            if (!joined.IsEmpty()) joined.AppendChar(',');
            joined.AppendCString(part.CStr() + (part.CStr()[0] == '@' ? 1 : 0));
        }
        domains.SetElementsFromText(joined.CStr());
    } else if (!done) {
        ChildOf<NodeConf>(*this, "type").SetValueText("client_ip");
        ChildOf<NodeConf>(*this, "client_ip").SetValueText(target.CStr());
    }

    FString token;
    if (!tokens.GetNextToken(token)) {
        // One bad line must not cost the whole model: the entry stays with
        // what it has, without a scan setting, and the log says why.
        FString_G path = GetConfigPath();
        g_zvlogWebApi.Print(LOGT_WARN, "Configuration: route %s has no scan setting; the entry is invalid",
                            path.CStr());
        return;
    }
    ChildOf<NodeConf>(*this, "scan_rule").SetValueText(token.CStr());
    if (!tokens.GetNextToken(token)) return;
    FString word = FString::LowerCopy(token);
    // The direction is optional, so this third token may already be the forwarding word. In that
    // case the direction is "default".
    bool direction = word.Equals("inbound") || word.Equals("outbound");
    ChildOf<NodeConf>(*this, "direction").SetValueText(direction ? word.CStr() : "default");
    // A forwarding word found here must not be skipped. Any other token takes the place of the
    // direction, known or not, and the next one is read as the forwarding word.
    if (!word.Equals("static") && !word.Equals("mx")) {
        if (!tokens.GetNextToken(token)) return;
        word = FString::LowerCopy(token);
    }
    if (word.Equals("mx") || word.Equals("static")) ChildOf<NodeConf>(*this, "forwarding").SetValueText(word.CStr());
    // The writer spells the word in capitals: any case takes the host.
    FString host;
    if (word.Equals("static") && tokens.GetNextToken(host))
        ChildOf<NodeConf>(*this, "host_forward").SetValueText(host.CStr());
    for (const char* flag : {"greylist", "spf1"}) {
        u32 at = line.Find(1, flag, static_cast<u32>(strlen(flag)));
        if (at != FString::kNotFound) ChildOf<CMFlag>(*this, flag).SetFromString("yes");
    }
}

void CMRoute::SetFromJson(const JsonValueRef& object) {
    for (const char* field : {"client_ip", "host_forward", "ldap", "mailbox_file", "scan_rule"})
        ChildOf<NodeConf>(*this, field).SetValueText("");
    auto& domains = ChildOf<RouteDomains>(*this, "target_domain");
    domains.SetElementsFromText("");
    ChildOf<CMFlag>(*this, "spf1").SetFromString("no");
    ChildOf<CMFlag>(*this, "greylist").SetFromString("no");

    auto& type = ChildOf<CMSmtpRouteType>(*this, "type");
    if (object.HasMember("type"))
        type.SetFromJson(JsonValueRef(object.FindMember("type"), &type));
    else
        type.SetValueText(Text(type.Default()));
    FString kind = FString::LowerCopy(type.GetValueText());
    if (kind.IsEmpty()) kind.AssignCStr("client_ip");

    FString line;
    if (kind.Equals("client_ip")) {
        line = Apply<CMSubnet>(*this, object, "client_ip").GetValueText();
        if (line.FindChar(0, '/') == FString::kNotFound) line.AppendCString("/32");
    } else {
        FString target;
        if (kind.Equals("ldap")) {
            auto& ldap = Apply<CMString>(*this, object, "ldap");
            FString location = ldap.GetValueText();
            RequireLineSafe(ldap, location, "\"");
            // A secure route stays secure: the scheme is taken from the
            // location when given there, else from the line this entry
            // replaces.
            if (!location.StartsWith("ldap://") && !location.StartsWith("ldaps://")) {
                // The old line may start with the quote that QuoteIfNeeded put around the target,
                // so that is trimmed before the scheme is compared.
                FString old = OldLine(GetConfigPath());
                old.TrimLeft('"');
                target.AssignCStr(old.StartsWith("ldaps://") ? "ldaps://" : "ldap://");
            }
            target.AppendCString(location.CStr());
        } else if (kind.Equals("mailbox_file")) {
            target.AssignCStr("file://");
            target.AppendCString(Apply<CMPath>(*this, object, "mailbox_file").GetValueText().CStr());
        } else {
            DomainArray bare;
            domains.SetFromJson(JsonValueRef(WithoutAtSigns(object.FindMember("target_domain"), bare), &domains));
            for (u64 i = 0; i < domains.ChildCount(); ++i) {
                FString item = domains.ChildAt(i)->GetValueText();
                if (!target.IsEmpty()) target.AppendChar(',');
                // An item without "@" is a whole domain and gets the sign in front, which is how
                // Load recognizes a target made of domains.
                if (item.FindChar(0, '@') == FString::kNotFound) target.AppendChar('@');
                target.AppendCString(item.CStr());
            }
        }
        // The quotes go around the finished target, scheme included, so that a blank inside a
        // location does not end the first token.
        target.QuoteIfNeeded();
        line = target;
    }

    line.AppendChar(' ');
    line.AppendCString(Apply<ScanSettingRef>(*this, object, "scan_rule").GetValueText().CStr());

    auto& direction = ChildOf<CMSmtpRouteDirection>(*this, "direction");
    if (object.HasMember("direction"))
        direction.SetFromJson(JsonValueRef(object.FindMember("direction"), &direction));
    else
        direction.SetValueText(Text(direction.Default()));
    FString way = direction.GetValueText();
    // "default" is not written, since Load takes a missing direction word as "default" when a
    // forwarding word follows the scan setting.
    if (!way.IsEmpty() && !LowerEquals(way, "default")) {
        line.AppendChar(' ');
        line.AppendCString(way.CStr());
    }

    auto& forwarding = ChildOf<CMSmtpRouteForwarding>(*this, "forwarding");
    if (object.HasMember("forwarding"))
        forwarding.SetFromJson(JsonValueRef(object.FindMember("forwarding"), &forwarding));
    else
        forwarding.SetValueText(Text(forwarding.Default()));
    FString forward = forwarding.GetValueText();
    // A line loaded without a forwarding word shows it empty; it is written
    // back as it was, without forwarding and host.
    if (!forward.IsEmpty()) {
        line.AppendChar(' ');
        line.AppendCString(FString::UpperCopy(forward).CStr());
        // The host is applied for static forwarding only, so an MX route may leave host_forward
        // out.
        if (!LowerEquals(forward, "mx")) {
            auto& hostField = Apply<CMString>(*this, object, "host_forward");
            FString host = hostField.GetValueText();
            RequireLineSafe(hostField, host, " \t\"");
            if (!host.IsEmpty()) {
                line.AppendChar(' ');
                line.AppendCString(host.CStr());
            }
        }
    }

    if (LowerEquals(way, "inbound")) {
        // The flags count for inbound routes alone. With another direction they are neither
        // checked nor written, and the fields stay at the "no" set above.
        for (const char* flag : {"greylist", "spf1"}) {
            if (!object.HasMember(flag)) continue;
            if (Apply<CMFlag>(*this, object, flag).Value()) {
                line.AppendChar(' ');
                line.AppendCString(flag);
            }
        }
    }
    // This replaces whatever the setters of the single fields left in the pending value, so it has
    // to stay the last step.
    WebApi::Request().pendingValue.SetCStr(line.CStr());
}

// ---- Spam filter ----

void CMSpamFilter::Load() {
    for (const char* child : {"enable", "alwayscreateheader", "p_spamlevel", "spamlevel", "spam", "possiblespam"})
        ChildOf<NodeConf>(*this, child).Load();
    auto& rules = ChildOf<SpamRules>(*this, "spamrules");
    CMyStringListT names;
    rules.ReadOwnSectionNames(names);
    while (rules.ChildCount() > 0)
        rules.RemoveChildAt(rules.ChildCount() - 1);
    FString_G path = rules.GetConfigPath();
    for (auto* n = names.head; n; n = n->next) {
        // Lowering comes first so that "Rule5" loses its prefix like "rule5"; both want the name
        // "005".
        FString wanted = FString::LowerCopy([&] {
            FString s;
            s.AssignCStr(n->Text());
            return s;
        }());
        wanted.Replace("rule", 4, "", 0);
        u32 number = 0;
        // Reading stops at the first character that is not a digit, and a name without leading
        // digits counts as 0.
        for (const u8* p = wanted.Data(); p && *p >= '0' && *p <= '9'; ++p)
            number = number * 10 + (*p - '0');
        FString name;
        name.Format("%03u", number);
        if (!name.Equals(n->Text())) {
            auto taken = [&](const FString& candidate) {
                for (auto* m = names.head; m; m = m->next)
                    if (WebApi::SameName(m->Text(), const_cast<FString&>(candidate).CStr())) return true;
                return false;
            };
            // Counts up to the next free number. With "000" and "rule0" present, "rule0" finds
            // "000" taken and becomes "001", or a later number if that is in use too.
            while (taken(name))
                name.Format("%03u", ++number);
            FString old;
            old.AssignCStr(n->Text());
            old.QuoteIfNeeded();
            // The rename changes the current configuration text itself, so the rule created below
            // under the new name finds its section there.
            WebApi::CurrentConfigText().RenameTreeSectionF(name.CStr(), "%s/%s", Text(path), old.CStr());
            // The new name is taken from now on, so a later section cannot
            // be given it too.
            if (names.ReplaceAt(&n, name.CStr()) == nullptr) throw FX_NoMem();
        }
        auto* rule = WebApi::NewListElement<CMSpamRule>(name.CStr());
        rules.AddChild(rule);
        rule->Load();
    }
}

// Replaces the rules as a whole: the old section is queued for deletion, then each rule of the
// object is stored under a new number.
void CMSpamFilter::SetFromJson(const JsonValueRef& object) {
    for (const char* child : {"enable", "alwayscreateheader", "spamlevel", "p_spamlevel"})
        ChildOf<NodeConf>(*this, child).StoreJson(&object.FindMember(child));
    for (const char* child : {"possiblespam", "spam"})
        Apply<NodeConf>(*this, object, child);
    WebApi::Request().pendingValue.Empty();

    auto& rules = ChildOf<SpamRules>(*this, "spamrules");
    while (rules.ChildCount() > 0)
        rules.RemoveChildAt(rules.ChildCount() - 1);
    FString_G path = rules.GetConfigPath();
    // Has to be queued before the rules store their values, which go into this same section. It is
    // queued even when the object has no "spamrules" member.
    WebApi::NodeConf_CfgFile::CurrentUpdate().AddDeleteSection(path.CStr());
    if (object.HasMember("spamrules")) {
        const auto& members = object.FindMember("spamrules");
        if (!members.IsObject()) JsonValueRef(members, &rules).ThrowWrongType("Object");
        CMyStringListT names;
        for (auto it = members.MemberBegin(); it != members.MemberEnd(); ++it)
            if (names.AddTail(it->name.GetString()) == nullptr) throw FX_NoMem();
        // The member names fix the order of the rules, not their place in the object. They are
        // compared as text, so "10" comes before "9" unless names are padded to equal width.
        if (names.Sort([](void*, const char* a, const char* b) { return strcasecmp(a, b); }, nullptr) < 0)
            throw FX_NoMem();
        u32 index = 0;
        for (auto* n = names.head; n; n = n->next) {
            FString name;
            // Numbers are given out afresh and gaps close: "000", "002" and "005" become "000",
            // "001" and "002".
            name.Format("%03u", index++);
            auto* rule = WebApi::NewListElement<CMSpamRule>(name.CStr());
            rules.AddChild(rule);
            JsonValueRef rulesRef(members, &rules);
            // The member is looked up by its name in the object, while the rule already carries
            // its new number.
            rule->SetFromJson(JsonValueRef(rulesRef.FindMember(n->Text()), rule));
        }
    }
    WebApi::Request().pendingValue.Empty();
}

// The field is stored first because it decides whether the rule needs a value.
void CMSpamRule::SetFromJson(const JsonValueRef& object) {
    auto& field = ChildOf<CMSpamRuleField>(*this, "field");
    field.StoreJson(&object.FindMember("field"));
    ChildOf<NodeConf>(*this, "result").StoreJson(&object.FindMember("result"));
    auto& value = ChildOf<CMString>(*this, "value");
    // Gives the table's own spelling of the keyword, or null for an unknown word, so the exact
    // comparison below works whatever case was sent.
    const char* word = CMSpamRuleField::FindKeyword(Text(field.GetValueText()));
    bool needsValue = false;
    for (const char* f : {"envelopfrom", "envelopto", "from", "mailtext", "subject", "to"})
        if (word != nullptr && strcmp(word, f) == 0) needsValue = true;
    if (needsValue) {
        // Without a default the value becomes mandatory, so a rule on "subject" that lacks one is
        // refused.
        value.SetDefault(nullptr);
        value.StoreJson(&object.FindMember("value"));
    } else {
        // The other fields take no argument: a value sent along is ignored and an empty one is
        // written.
        value.SetDefault("");
        value.SetValueText("");
        FString_G path = value.GetConfigPath();
        WebApi::NodeConf_CfgFile::CurrentUpdate().AddSet(path.CStr(), "");
    }
    WebApi::Request().pendingValue.Empty();
}

}  // namespace ConfModel
