// The access-control entries whose configuration line packs several
// fields: network rules, permission rules, content-type definitions,
// greylist exceptions, group priorities, data-collector form fields and
// remote-manager rights. Load parses the line into the fields; SetFromJson
// applies the JSON members to the fields and builds the line again, the
// inverse of the load, in the pending configuration text.

#include <strings.h>

#include <cstring>

#include "core/errors/FX_Exceptions.h"
#include "core/strings/FStringTokenizer.h"
#include "webapi/model/CMContainers.h"
#include "webapi/model/EntryFields.h"
#include "webapi/model/ModelBuilder.h"
#include "webapi/nodes/NodeObjectLists.h"
#include "webapi/nodes/RequestState.h"
#include "webapi/result/WebApiException.h"

namespace ConfModel {

using detail::ApplyDirect;
using detail::FieldText;
using detail::FlagField;
using detail::ReadEntryLine;
using detail::SetField;
using detail::SetFieldFromString;
using detail::SetFlagField;
using detail::SetPendingLine;

namespace {

// Compares without regard to case. The cast only serves to call CStr; the word is not changed.
bool Is(const FString& word, const char* text) { return strcasecmp(const_cast<FString&>(word).CStr(), text) == 0; }

// Takes its argument by value, so the caller's string keeps its case.
FString Lower(FString word) {
    word.MakeLower();
    return word;
}

void Append(FString& line, const char* text) { line.AppendCString(text); }

void Append(FString& line, const FString& text) { line.Append(text.Data(), text.Length()); }

// Adds a child and gives it def as its default text.
template <class T>
T* Optional(WebApi::Node* owner, const char* name, const char* def) {
    T* node = ConfModel::AddChild<T>(owner, name);
    node->SetDefault(def);
    return node;
}

// Content types: the display name in the configuration and the model's
// keyword.
struct ContentTypeName {
    const char* display;
    const char* keyword;
};
// Searched in both directions: Load goes from display name to keyword, SetFromJson from keyword to
// display name. An entry must therefore be unique in both columns; a repeated keyword would append
// two display names to the line.
constexpr ContentTypeName kContentTypes[] = {
    {"MS Word", "word"},     {"MS Excel", "excel"},
    {"MS Visio", "visio"},   {"MS PowerPoint", "powerpoint"},
    {"MS Office", "office"}, {"Archive", "archive"},
    {"Executables", "executeable"}, {"Adobe Acrobat Document", "pdf"},
    {"Audio", "audio"},      {"Video", "video"},
    {"Any", "all"},
};

}  // namespace

// ---- Network rule ----

CMNetworkRule::CMNetworkRule() {
    // Load and SetFromJson find these children by name, so a name changed here must be changed
    // there too.
    ConfModel::AddChild<CMSubnet>(this, "subnet");
    ConfModel::AddChild<CMRuleResult>(this, "result");
    ConfModel::AddChild<CMFlag>(this, "use_sid")->SetDefault(false);
    Optional<CMBranding>(this, "branding", "");
    ConfModel::AddChild<CMNetworkAuthenticationType>(this, "auth_type");
    ConfModel::AddChild<CMString>(this, "auth_result");
    Optional<WebApi::NodeObjectRef<WebApi::NodeObjectListOfValues<CMGroupPriority>>>(this, "group_priority", "");
    // A data-collection rule may send no redirect: "redirecturl" stands
    // alone at the end of its line.
    Optional<CMString>(this, "redirecturl", "");
    ConfModel::AddChild<WebApi::NodeObjectRef<CMDataCollectorForm>>(this, "form");
    ConfModel::AddChild<CMNetworkRuleType>(this, "network_rule_type");
    Optional<CMIpAddress>(this, "router", "");
    ConfModel::AddChild<WebApi::NodeObjectRef<CMPermissionSet>>(this, "permission_set");
    ConfModel::AddChild<WebApi::NodeObjectRef<WebApi::NodeNewlineSeparatedList<CMIpAddress>>>(this, "network_group");
    BindConfig();
}

// Reads address, result and, after "allow", the method and its options. For example "!office|gw
// allow auth ldap R use_sid" gives network_group "office", router "gw", auth_type "ldap",
// auth_result "R" and the use_sid flag.
void CMNetworkRule::Load() {
    FString line;
    if (!ReadEntryLine(*this, line)) return;
    // Cleared before parsing, since a field the line does not mention would otherwise keep the
    // value of an earlier load.
    for (const char* field : {"auth_type", "form", "auth_result", "redirecturl", "branding", "network_group", "subnet",
                              "router", "permission_set", "group_priority"})
        SetField(*this, field, "");
    SetFlagField(*this, "use_sid", false);
    FStringTokenizer tokens;
    tokens.InitChar(line, ' ');
    // NextToken throws when the line has run out, while GetNextToken returns false; the first is
    // used where a word is required, the second where the line may end.
    try {
        FString address = tokens.NextToken();
        // The router is split off before the "!" test. In "!office|gw" the bar is at 7 of 10
        // characters: the router takes the last 2, and cutting 3 from the right leaves "!office".
        u32 bar = address.FindChar(0, '|');
        if (bar != FString::kNotFound) {
            FString router = FString::SubString(address, bar + 1, address.Length() - bar - 1);
            SetField(*this, "router", router.CStr());
            address.CutRight(address.Length() - bar);
        }
        if (address.Length() > 0 && address.Data()[0] == '!') {
            address.CutLeft(1);
            SetField(*this, "network_group", address.CStr());
            SetField(*this, "network_rule_type", "network_group");
        } else {
            SetField(*this, "subnet", address.CStr());
            SetField(*this, "network_rule_type", "subnet");
        }
        FString result = tokens.NextToken();
        SetField(*this, "result", result.CStr());
        if (!Is(result, "allow")) return;

        // Only keywords are put in lower case; names of permission sets, forms and the like are
        // stored as written.
        FString method = Lower(tokens.NextToken());
        // Stays equal to the method unless "auth" names a type, so "allow datacollector F" also
        // reaches the form step below, though without setting auth_type.
        FString type = method;
        if (method.Equals("set")) {
            SetField(*this, "auth_type", "set");
            SetField(*this, "permission_set", tokens.NextToken().CStr());
        } else if (method.Equals("auth")) {
            type = Lower(tokens.NextToken());
            SetField(*this, "auth_type", type.CStr());
            // The type decides what its next word means: an authentication result or a permission
            // set. For other types no word is taken here, and the rest goes to the option loop.
            if (type.Equals("proxy") || type.Equals("ldap") || type.Equals("negotiate"))
                SetField(*this, "auth_result", tokens.NextToken().CStr());
            else if (type.Equals("datacollector") || type.Equals("lockpage"))
                SetField(*this, "permission_set", tokens.NextToken().CStr());
        }
        if (type.Equals("datacollector")) {
            SetField(*this, "form", tokens.NextToken().CStr());
            FString next;
            // The word after the form is "redirecturl" or dropped.
            if (tokens.GetNextToken(next) && next.Equals("redirecturl"))
                SetField(*this, "redirecturl", tokens.NextToken().CStr());
        }
        FString word;
        // Options may come in any order and case, and unknown words are skipped. group_priority
        // and brand take the following word as their value, use_sid stands alone.
        while (tokens.GetNextToken(word)) {
            word.MakeLower();
            if (word.Equals("group_priority"))
                SetField(*this, "group_priority", tokens.NextToken().CStr());
            else if (word.Equals("brand"))
                SetField(*this, "branding", tokens.NextToken().CStr());
            else if (word.Equals("use_sid"))
                SetFlagField(*this, "use_sid", true);
        }
    } catch (const FX_StringTokenizer&) {
        // A line that ends early keeps the fields read so far.
    }
}

// Applies the members while putting the line together, in the order in which Load expects the
// words. Which members are read depends on the rule type, the result and the authentication type;
// the fields cleared first do not keep old values when their member is not read.
void CMNetworkRule::SetFromJson(const WebApi::JsonValueRef& value) {
    for (const char* field :
         {"subnet", "network_group", "router", "permission_set", "auth_result", "form", "redirecturl", "branding"})
        SetField(*this, field, "");
    SetFlagField(*this, "use_sid", false);
    FString line;
    FString_G ruleType = ApplyDirect(*this, value, "network_rule_type");
    // Any rule type other than "subnet" is written as a network group, marked by the "!" that Load
    // looks for.
    if (ruleType.Equals("subnet")) {
        Append(line, ApplyDirect(*this, value, "subnet"));
    } else {
        Append(line, "!");
        Append(line, ApplyDirect(*this, value, "network_group"));
    }
    // The bar follows the address or group name directly, without a blank, because Load splits
    // both from one token.
    FString_G router = ApplyDirect(*this, value, "router");
    if (!router.IsEmpty()) {
        Append(line, "|");
        Append(line, router);
    }
    FString_G result = ApplyDirect(*this, value, "result");
    Append(line, " ");
    Append(line, result);
    // The load reads the method after "allow" in any case; a rule written
    // "ALLOW" keeps its method.
    if (Is(result, "allow")) {
        FString type = Lower(ApplyDirect(*this, value, "auth_type"));
        if (!type.Equals("set")) {
            Append(line, " auth ");
            Append(line, type);
            // Mirrors Load: the word after these two types is a permission set, after the others
            // an authentication result.
            bool setMember = type.Equals("lockpage") || type.Equals("datacollector");
            Append(line, " ");
            Append(line, ApplyDirect(*this, value, setMember ? "permission_set" : "auth_result"));
        } else {
            Append(line, " set ");
            Append(line, ApplyDirect(*this, value, "permission_set"));
        }
        if (type.Equals("datacollector")) {
            Append(line, " ");
            Append(line, ApplyDirect(*this, value, "form"));
            Append(line, " redirecturl ");
            Append(line, ApplyDirect(*this, value, "redirecturl"));
        }
        if (type.Equals("ldap") || type.Equals("negotiate")) {
            FString_G priority = ApplyDirect(*this, value, "group_priority");
            if (!priority.IsEmpty()) {
                Append(line, " group_priority ");
                Append(line, priority);
            }
            // Called for its effect on the field; the flag is then read back, as the line carries
            // the bare word or nothing.
            ApplyDirect(*this, value, "use_sid");
            if (FlagField(*this, "use_sid")) Append(line, " use_sid");
        }
    }
    FString_G branding = ApplyDirect(*this, value, "branding");
    if (!branding.IsEmpty()) {
        Append(line, " brand ");
        Append(line, branding);
    }
    // Reached only when the line is complete; an exception on the way skips it.
    SetPendingLine(line);
}

// ---- Permission rule ----

namespace {

// Splits a comma-separated token into the elements of a list field.
void SetListField(WebApi::Node& owner, const char* name, const FString& token) {
    // The field is looked up by name, so its type is checked at run time: one that is not a
    // separated list ends in an error instead of a bad cast. An empty token stands for an empty
    // list, which Load uses for clearing.
    auto* list = dynamic_cast<WebApi::NodeCharacterSeparatedListBase*>(&detail::Field(owner, name));
    if (list == nullptr) WebApi::ThrowWebApiException();
    list->SetElementsFromText(const_cast<FString&>(token).CStr());
}

// Compares with case, so words from a configuration line must be put in lower case first.
bool IsOneOf(const FString& word, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (word.Equals(w)) return true;
    return false;
}

}  // namespace

// Reads the result, the criterion with its argument, and then options. For example "allow
// DestinationCountry A,B time T" gives result "allow", alternating_id "country", the list A,B,
// time "T" and time_control "time_range".
void CMPermissionRule::Load() {
    FString line;
    if (!ReadEntryLine(*this, line)) return;
    // Emptied first, so that elements from an earlier load do not stay in lists this line does not
    // mention.
    for (const char* list : {"days", "country", "continent", "urlfiltercat"})
        SetListField(*this, list, FString());
    bool daysSeen = false;
    bool timeSeen = false;
    FStringTokenizer tokens;
    tokens.InitChar(line, ' ');
    try {
        result->SetValueText(Lower(tokens.NextToken()).CStr());
        FString criterion = Lower(tokens.NextToken());
        // The line and the model name these two criteria differently. The model's name is needed
        // from here on, because it is also the name of the field that takes the argument;
        // SetFromJson translates back.
        if (criterion.Equals("destinationcountry")) criterion.AssignCStr("country");
        if (criterion.Equals("destinationcontinent")) criterion.AssignCStr("continent");
        alternatingId->SetValueText(criterion.CStr());
        // A criterion not handled in this chain, such as "all", takes no argument, so the next
        // word is already an option.
        if (IsOneOf(criterion, {"filelist", "urllist", "url", "contenttypelist"}))
            SetField(*this, criterion.CStr(), tokens.NextToken().CStr());
        else if (criterion.Equals("file"))
            file->SetFromString(tokens.NextToken().CStr());
        else if (IsOneOf(criterion, {"urlfiltercat", "country", "continent"}))
            SetListField(*this, criterion.CStr(), tokens.NextToken());
        FString word;
        while (tokens.GetNextToken(word)) {
            word.MakeLower();
            if (word.Equals("browser")) {
                browserList->SetValueText(tokens.NextToken().CStr());
            } else if (word.Equals("days")) {
                SetListField(*this, "days", tokens.NextToken());
                // Set only after the argument was read: "days" as the last word throws before this
                // and does not count.
                daysSeen = true;
            } else if (word.Equals("time")) {
                time->SetValueText(tokens.NextToken().CStr());
                timeSeen = true;
            }
        }
    } catch (const FX_StringTokenizer&) {
        // A line that ends early keeps the fields read so far.
    }
    // The line has no word for the kind of time control, so it is derived from the options seen.
    // This stands after the catch so that a line that ends early gets a value too.
    timeControl->SetValueText(daysSeen && timeSeen ? "weekdays_and_time_range"
                              : daysSeen           ? "weekdays"
                              : timeSeen           ? "time_range"
                                                   : "");
}

// Builds the line in Load's order: result, criterion, argument, then the options that have a text.
// Only the member named by the criterion is applied, so arguments sent for other criteria are not
// used.
void CMPermissionRule::SetFromJson(const WebApi::JsonValueRef& value) {
    FString line;
    Append(line, ApplyDirect(*this, value, "result"));
    Append(line, " ");
    FString_G criterion = ApplyDirect(*this, value, "alternating_id");
    if (criterion.Equals("all")) {
        Append(line, "all");
    } else {
        // The criterion doubles as the member name: with "url" the member "url" is read.
        FString_G argument = ApplyDirect(*this, value, criterion.CStr());
        bool isList = IsOneOf(criterion, {"country", "continent", "urlfiltercat"});
        if (criterion.Equals("country"))
            Append(line, "destinationcountry");
        else if (criterion.Equals("continent"))
            Append(line, "destinationcontinent");
        else
            Append(line, criterion);
        Append(line, " ");
        // An empty list still needs a word in the argument's place; without "none", Load could
        // take a following option word such as "browser" for the argument.
        if (isList && argument.IsEmpty())
            Append(line, "none");
        else
            Append(line, argument);
    }
    FString_G browser = ApplyDirect(*this, value, "browser_list");
    if (!browser.IsEmpty()) {
        Append(line, " browser ");
        Append(line, browser);
    }
    FString_G control = ApplyDirect(*this, value, "time_control");
    bool both = control.Equals("weekdays_and_time_range");
    if (both || control.Equals("weekdays")) {
        FString_G daysText = ApplyDirect(*this, value, "days");
        // An empty text writes no option, so "weekdays" without days is loaded again as no time
        // control.
        if (!daysText.IsEmpty()) {
            Append(line, " days ");
            Append(line, daysText);
        }
    }
    if (both || control.Equals("time_range")) {
        FString_G timeText = ApplyDirect(*this, value, "time");
        if (!timeText.IsEmpty()) {
            Append(line, " time ");
            Append(line, timeText);
        }
    }
    SetPendingLine(line);
}

// ---- Content-type definition ----

CMContentType::CMContentType() {
    Optional<CMString>(this, "name", "");
    ConfModel::AddChild<CMContenttypeSource>(this, "predefined_or_custom");
    Optional<CMContenttypes>(this, "predefined", "");
    Optional<CMString>(this, "custom", "");
    BindConfig();
}

// Splits an optional name from the type at the first "=": "docs=MS Word" gives name "docs" and
// predefined "word". A type that is not in the table is kept as custom text, and any further "="
// stays part of it.
void CMContentType::Load() {
    FString line;
    line.AssignFString(GetValueText());
    if (line.IsEmpty()) return;
    u32 equals = line.FindChar(0, '=');
    if (equals != FString::kNotFound) {
        FString name = FString::SubString(line, 0, equals);
        SetField(*this, "name", name.CStr());
        line.CutLeft(equals + 1);
    } else {
        SetField(*this, "name", "");
    }
    const char* keyword = "";
    for (const auto& type : kContentTypes)
        if (line.Equals(type.display)) keyword = type.keyword;
    SetFieldFromString(*this, "predefined", keyword);
    // The field is read back instead of testing the keyword, so the choice follows what the field
    // really holds.
    if (FieldText(*this, "predefined").IsEmpty()) {
        SetFieldFromString(*this, "custom", line.CStr());
        SetFieldFromString(*this, "predefined_or_custom", "custom");
    } else {
        SetFieldFromString(*this, "predefined_or_custom", "predefined");
    }
}

void CMContentType::SetFromJson(const WebApi::JsonValueRef& value) {
    // A missing or null name keeps the current one, while an empty string removes it along with
    // the "=".
    const WebApi::JsonValue& nameMember = value.FindMember("name");
    FString_G name = nameMember.IsNull() ? FieldText(*this, "name") : ApplyDirect(*this, value, "name");
    FString line;
    if (!name.IsEmpty()) {
        Append(line, name);
        Append(line, "=");
    }
    FString_G source = ApplyDirect(*this, value, "predefined_or_custom");
    if (Is(source, "custom")) {
        Append(line, ApplyDirect(*this, value, "custom"));
    } else {
        const WebApi::JsonValue& predefined = value.FindMember("predefined");
        // A missing member arrives here as null, and GetString may only be called on a string.
        if (!predefined.IsString()) value.ThrowWrongType("String");
        SetFieldFromString(*this, "predefined", predefined.GetString());
        FString_G keyword = FieldText(*this, "predefined");
        // Writes the display name, as Load compares against it: "pdf" becomes "Adobe Acrobat
        // Document".
        for (const auto& type : kContentTypes)
            if (keyword.Equals(type.keyword)) Append(line, type.display);
    }
    // The list compares and writes its lines by the elements' texts.
    SetValueText(line.CStr());
    SetPendingLine(line);
}

// ---- Greylist exception ----

CMIgnoreRule::CMIgnoreRule() {
    ConfModel::AddChild<CMGreylistIgnoreType>(this, "alternating_id");
    ConfModel::AddChild<CMDomain>(this, "domain");
    ConfModel::AddChild<CMEmailAddress>(this, "mail");
    ConfModel::AddChild<CMSubnet>(this, "ipmask");
    BindConfig();
}

// The text alone tells the kind: "@d" is a domain, "u@d" a mail address, anything without "@" an
// address mask. The leading "@" must be tested first, since the search for one anywhere would
// match it too. An empty text ends up as an empty mask.
void CMIgnoreRule::Load() {
    FString line;
    line.AssignFString(GetValueText());
    if (line.Length() > 0 && line.Data()[0] == '@') {
        line.CutLeft(1);
        SetField(*this, "domain", line.CStr());
        SetField(*this, "alternating_id", "domain");
    } else if (line.FindChar(0, '@') != FString::kNotFound) {
        SetField(*this, "mail", line.CStr());
        SetField(*this, "alternating_id", "mail");
    } else {
        SetField(*this, "ipmask", line.CStr());
        SetField(*this, "alternating_id", "ipmask");
    }
}

// Puts back the "@" that Load strips from a domain. For mail and ipmask the kind is also the name
// of the member to read; another kind leaves the line empty.
void CMIgnoreRule::SetFromJson(const WebApi::JsonValueRef& value) {
    FString_G kind = ApplyDirect(*this, value, "alternating_id");
    FString line;
    if (kind.Equals("domain")) {
        Append(line, "@");
        Append(line, ApplyDirect(*this, value, "domain"));
    } else if (kind.Equals("mail") || kind.Equals("ipmask")) {
        Append(line, ApplyDirect(*this, value, kind.CStr()));
    }
    // Set besides the pending line, so that the entry's own text, which Load parses, agrees with
    // what is written.
    SetValueText(line.CStr());
    SetPendingLine(line);
}

// ---- Group priority ----

void CMGroupPriority::Load() {
    FString line;
    if (ReadEntryLine(*this, line)) SetField(*this, "name", line.CStr());
}

// The whole line is the name, so there is nothing to split or quote in either direction.
void CMGroupPriority::SetFromJson(const WebApi::JsonValueRef& value) {
    FString line;
    Append(line, ApplyDirect(*this, value, "name"));
    SetPendingLine(line);
}

// ---- Data-collector form field ----

void CMDataCollectorFormField::Load() {
    FString line;
    if (!ReadEntryLine(*this, line)) return;
    FStringTokenizer tokens(line, " ", 1);
    try {
        SetField(*this, "key", tokens.NextToken().CStr());
        SetField(*this, "label", tokens.NextToken().CStr());
        SetFlagField(*this, "mandatory", false);
        FString word;
        // The flag is on only if "mandatory" follows the label, in any case; other words are
        // ignored.
        while (tokens.GetNextToken(word))
            if (Is(word, "mandatory")) SetFlagField(*this, "mandatory", true);
    } catch (const FX_StringTokenizer&) {
        // A line without its label keeps the key.
    }
}

// Writes key, label and the optional flag word. Key "mail" with label "Your mail" and mandatory
// true gives: mail "Your mail" mandatory.
void CMDataCollectorFormField::SetFromJson(const WebApi::JsonValueRef& value) {
    FString line;
    Append(line, ApplyDirect(*this, value, "key"));
    FString label;
    label.AssignFString(ApplyDirect(*this, value, "label"));
    Append(line, " ");
    // The load splits at blanks: a label with one stands in double quotes.
    if (label.FindChar(0, ' ') != FString::kNotFound) {
        Append(line, "\"");
        Append(line, label);
        Append(line, "\"");
    } else {
        Append(line, label);
    }
    const WebApi::JsonValue& mandatory = value.FindMember("mandatory");
    // The member is required: a missing one is null and fails this test as well. The temporary
    // reference makes the error name this entry.
    if (!mandatory.IsBool()) WebApi::JsonValueRef(mandatory, this).ThrowWrongType("Bool");
    SetFlagField(*this, "mandatory", mandatory.GetBool());
    if (mandatory.GetBool()) Append(line, " mandatory");
    SetPendingLine(line);
}

// ---- Remote-manager rights ----

void CMRights::Load() {
    FString text;
    FString_G section = GetSectionPath();
    ReadValueAt(section.CStr(), text);
    SetFlagField(*this, "read", false);
    SetFlagField(*this, "write", false);
    const char* rights = text.CStr();
    // Write counts only together with read: "read,write" sets both flags, "write" alone sets
    // neither.
    if (strstr(rights, "read") == nullptr) return;
    SetFlagField(*this, "read", true);
    if (strstr(rights, "write") != nullptr) SetFlagField(*this, "write", true);
}

// Keeps the same rule when writing: write is looked at only once read is on. Both true give
// "read,write"; write without read gives the empty text.
void CMRights::SetFromJson(const WebApi::JsonValueRef& value) {
    SetFlagField(*this, "read", false);
    SetFlagField(*this, "write", false);
    FString line;
    if (value.HasMember("read")) {
        ApplyDirect(*this, value, "read");
        if (FlagField(*this, "read")) {
            Append(line, "read");
            if (value.HasMember("write")) {
                ApplyDirect(*this, value, "write");
                if (FlagField(*this, "write")) Append(line, ",write");
            }
        }
    }
    // No rights is the empty value: written here, since a container writes
    // only the non-empty texts of its children.
    SetPendingLine(line);
    QueuePendingSet();
    // Emptied only after the set has been queued from it, so that no text is left for a container
    // to write again.
    WebApi::Request().pendingValue.Empty();
}

}  // namespace ConfModel
