// The report entries whose fields share configuration keys: a report's
// type decides its list, a filter packs its flag lists into FLAG and its
// time into TIME, an automatic report keeps all report names in REPORTS and
// its days in DAYS, and an alert keeps a path or an address in ARGS.

#include <strings.h>

#include <cstring>

#include "core/strings/FStringTokenizer.h"
#include "webapi/model/CMContainers.h"
#include "webapi/model/CMKeywords.h"
#include "webapi/model/CMValidators.h"
#include "webapi/model/CMValues.h"
#include "webapi/model/SchemaValues.h"
#include "webapi/nodes/ConfigUpdate.h"
#include "webapi/nodes/RequestState.h"

namespace ConfModel {

namespace {

using WebApi::JsonValue;
using WebApi::JsonValueRef;
using WebApi::NodeConf;

const char* Text(const FString_G& s) { return const_cast<FString_G&>(s).CStr(); }

using ReportNames = WebApi::NodeCommaSeparatedList<WebApi::NodeObjectRef<CMHttpReport>>;
using SmtpReportNames = WebApi::NodeCommaSeparatedList<WebApi::NodeObjectRef<CMSmtpReport>>;

// The comma-separated items of text, each cut of blanks and tabs.
void SplitItems(const char* text, CMyStringListT& out) {
    FString all;
    all.AssignCStr(text);
    FStringTokenizer tokens;
    tokens.InitChar(all, ',');
    FString item;
    while (tokens.GetNextToken(item)) {
        u32 start = 0, end = item.Length();
        const u8* p = item.Data();
        while (start < end && (p[start] == ' ' || p[start] == '\t')) ++start;
        while (end > start && (p[end - 1] == ' ' || p[end - 1] == '\t')) --end;
        if (end > start && out.AddTail(p + start, end - start) == nullptr) throw FX_NoMem();
    }
}

bool SameItems(const char* a, const char* b) {
    CMyStringListT left, right;
    SplitItems(a, left);
    SplitItems(b, right);
    if (left.count != right.count) return false;
    for (auto *l = left.head, *r = right.head; l && r; l = l->next, r = r->next)
        if (strcmp(l->Text(), r->Text()) != 0) return false;
    return true;
}

// Queues a Set of path with the comma-joined items unless the line there
// holds the same items already (blanks around items aside), so that an
// unchanged list keeps the text's own spelling.
void QueueCommaLine(const char* path, const char* joined) {
    char current[8192];
    if (WebApi::CurrentConfigText().GetTreeValueF(current, "%s", path) != nullptr && SameItems(current, joined))
        return;
    WebApi::NodeConf_CfgFile::CurrentUpdate().AddSet(path, joined);
}

FString Joined(const FString_G& path, const char* key) {
    FString joined;
    joined.AssignFString(path);
    joined.AppendChar('/');
    joined.AppendCString(key);
    return joined;
}

// The flag group that the FLAG items belong to. The items are whole words
// ("notblocked" is a word of the blocked group, "blockedx" of none), and the
// first item decides, as it does for the report filter of the service.
const char* FlagGroup(const CMyStringListT& items, bool smtp) {
    const char* first = items.head ? items.head->Text() : "";
    if (strcasecmp(first, "all") == 0) return "all";
    if (FindKeywordIndex(CMReportFilterBlocked::kTable, first) >= 0) return "blocked";
    if (smtp && FindKeywordIndex(CMReportFilterInfected::kTable, first) >= 0) return "infected";
    return "details";
}

// Applies member name of the object directly to owner's child of that name.
template <class T>
T& Apply(WebApi::Node& owner, const JsonValueRef& object, const char* name) {
    T& child = ChildOf<T>(owner, name);
    child.SetFromJson(JsonValueRef(object.FindMember(name), &child));
    return child;
}

void Store(WebApi::Node& owner, const JsonValueRef& object, const char* name) {
    ChildOf<NodeConf>(owner, name).StoreJson(&object.FindMember(name));
}

// A list member present and not null: applied, and its line set when its
// items changed.
void StoreList(WebApi::Node& owner, const JsonValueRef& object, const char* name) {
    const JsonValue& member = object.FindMember(name);
    if (member.IsNull()) return;
    auto& list = Apply<NodeConf>(owner, object, name);
    FString_G path = list.GetConfigPath();
    QueueCommaLine(path.CStr(), Text(list.GetValueText()));
}

// A report reads its type before anything else; the type of the other
// kind moves it to the other list.
bool IsOtherType(NodeConf& type, const char* other) {
    FString_G section = type.GetSectionPath();
    FString text;
    type.ReadValueAt(section.CStr(), text);
    return FString::LowerCopy(text).Equals(other);
}

// Stores the constant type of a report before its members: a "type"
// member of the object, applied afterwards, still wins. The two shapes
// share the key SHAPE: one Set writes the shape of the chart's kind (bar
// charts shape_bar, all others shape_pie), so that applying both members
// in turn cannot overwrite a bar shape with the pie default.
void ApplyReport(WebApi::NodeContainer& report, const JsonValueRef& object, const char* type) {
    JsonValue constant(rapidjson::StringRef(type));
    ChildOf<NodeConf>(report, "type").StoreJson(&constant);
    const JsonValue& value = object.Value();
    if (!value.IsObject()) object.ThrowWrongType("Object");
    FString_G& pending = WebApi::Request().pendingValue;
    pending.Empty();
    bool shaped = false;
    for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
        const char* name = it->name.GetString();
        if (strlen(name) != it->name.GetStringLength()) continue;
        auto* child = dynamic_cast<NodeConf*>(report.FindChild(name));
        if (child == nullptr) continue;
        child->SetFromJson(JsonValueRef(it->value, child));
        bool shape = WebApi::SameName(name, "shape_bar") || WebApi::SameName(name, "shape_pie");
        shaped = shaped || shape;
        if (!shape && !pending.IsEmpty()) {
            FString_G path = child->GetConfigPath();
            WebApi::NodeConf_CfgFile::CurrentUpdate().AddSet(path.CStr(), pending.CStr());
        }
        pending.Empty();
    }
    if (!shaped) return;
    bool bar = FString::LowerCopy(ChildOf<NodeConf>(report, "chart").GetValueText()).Equals("bar");
    auto& shape = ChildOf<NodeConf>(report, bar ? "shape_bar" : "shape_pie");
    FString_G path = shape.GetConfigPath();
    WebApi::NodeConf_CfgFile::CurrentUpdate().AddSet(path.CStr(), Text(shape.GetValueText()));
}

// ---- Report filters: what the HTTP and SMTP filters share ----

void LoadFilter(WebApi::NodeContainer& filter, bool smtp) {
    ChildOf<CMInteger>(filter, "group_top").SetFromString("10");
    for (const char* child : {"hourly", "enddate"})
        ChildOf<NodeConf>(filter, child).Load();
    if (smtp) ChildOf<NodeConf>(filter, "direction").Load();
    FString_G path = filter.GetConfigPath();
    FString flag;
    if (!NodeConf::ReadConfigValue(path.CStr(), "FLAG", flag)) return;

    CMyStringListT items;
    SplitItems(flag.CStr(), items);
    const char* kind = FlagGroup(items, smtp);
    ChildOf<NodeConf>(filter, "filter_flag_group").SetValueText(kind);
    ChildOf<CMFlag>(filter, "filter_flag_group_all").SetFromString(strcmp(kind, "all") == 0 ? "yes" : "no");
    if (strcmp(kind, "all") != 0) {
        FString list;
        list.Format("filter_flag_group_%s", kind);
        ChildOf<NodeConf>(filter, list.CStr()).Load();
    }

    FString time;
    if (!NodeConf::ReadConfigValue(path.CStr(), "TIME", time)) return;
    FStringTokenizer tokens;
    tokens.InitChar(time, ' ');
    FString token;
    if (tokens.GetNextToken(token)) ChildOf<NodeConf>(filter, "time").SetValueText(token.CStr());
    if (tokens.GetNextToken(token)) {
        auto& count = ChildOf<CMInteger>(filter, "time_cnt");
        FString digits;
        digits.Format("%u", token.ToUInt(10));
        count.SetFromString(digits.CStr());
    }

    FString size;
    auto& summarize = ChildOf<NodeConf>(filter, "summarize_by");
    auto& unit = ChildOf<NodeConf>(filter, "size");
    if (!NodeConf::ReadConfigValue(path.CStr(), "SIZE", size)) {
        summarize.SetValueText("number");
        unit.SetValueText("");
    } else {
        summarize.SetValueText("data_size");
        // The unit letter in either case, as the comment of the default
        // configuration writes it ("K, M or G"); anything else counts in G.
        FString letter = FString::LowerCopy(size);
        unit.SetValueText(letter.Equals("k") ? "k" : letter.Equals("m") ? "m" : "g");
    }

    auto& grouping = ChildOf<NodeConf>(filter, "group");
    grouping.Load();
    FString word = FString::LowerCopy(grouping.GetValueText());
    if (word.StartsWith("top_")) ChildOf<NodeConf>(filter, "group_top").Load();
    if (word.Length() >= 6 && strcmp(word.CStr() + word.Length() - 6, "_param") == 0)
        ChildOf<NodeConf>(filter, "group_param").Load();
}

void ApplyFilter(WebApi::NodeContainer& filter, const JsonValueRef& object, bool smtp) {
    if (smtp) {
        for (const char* child : {"hourly", "enddate", "direction"})
            Store(filter, object, child);
    } else {
        for (const char* child : {"enddate", "hourly"})
            Store(filter, object, child);
    }
    FString group = FString::LowerCopy(Apply<NodeConf>(filter, object, "filter_flag_group").GetValueText());
    auto& all = ChildOf<CMFlag>(filter, "filter_flag_group_all");
    FString flag;
    if (group.Equals("all")) {
        all.SetFromString("yes");
        flag.AssignCStr("all");
    } else {
        all.SetFromString("no");
        const char* list = group.Equals("blocked")              ? "filter_flag_group_blocked"
                           : smtp && group.Equals("infected")  ? "filter_flag_group_infected"
                           : group.Equals("details")            ? "filter_flag_group_details"
                                                                : nullptr;
        flag = list ? FString(Apply<NodeConf>(filter, object, list).GetValueText()) : group;
    }
    FString_G path = filter.GetConfigPath();
    FString flagPath = Joined(path, "FLAG");
    if (flag.IsEmpty())
        WebApi::NodeConf_CfgFile::CurrentUpdate().AddUnset(flagPath.CStr());
    else
        QueueCommaLine(flagPath.CStr(), flag.CStr());

    FString time = Apply<NodeConf>(filter, object, "time").GetValueText();
    time.AppendChar(' ');
    time.AppendCString(Text(Apply<CMInteger>(filter, object, "time_cnt").GetValueText()));
    FString timePath = Joined(path, "TIME");
    WebApi::NodeConf_CfgFile::CurrentUpdate().AddSet(timePath.CStr(), time.CStr());

    // SIZE serves both fields: summarize_by "number" counts entries (no
    // SIZE line), "data_size" sums volumes in the unit of size. Without a
    // summarize_by member, the size member alone decides as before.
    const JsonValue& by = object.FindMember("summarize_by");
    bool bySize;
    if (by.IsNull()) {
        Store(filter, object, "size");
        bySize = !ChildOf<NodeConf>(filter, "size").GetValueText().IsEmpty();
    } else {
        bySize = FString::LowerCopy(Apply<NodeConf>(filter, object, "summarize_by").GetValueText()).Equals("data_size");
        auto& unit = ChildOf<NodeConf>(filter, "size");
        FString sizePath = Joined(path, "SIZE");
        if (!bySize) {
            unit.SetValueText("");
            // An empty SIZE line counts entries already.
            char current[8192];
            if (WebApi::CurrentConfigText().GetTreeValueF(current, "%s", sizePath.CStr()) != nullptr &&
                current[0] != 0)
                WebApi::NodeConf_CfgFile::CurrentUpdate().AddUnset(sizePath.CStr());
        } else {
            Store(filter, object, "size");
            // Data size with no unit given: the unit the form shows first.
            if (unit.GetValueText().IsEmpty()) {
                unit.SetValueText("m");
                WebApi::NodeConf_CfgFile::CurrentUpdate().AddSet(sizePath.CStr(), "m");
            }
        }
    }
    ChildOf<NodeConf>(filter, "summarize_by").SetValueText(bySize ? "data_size" : "number");

    Store(filter, object, "group");
    FString word = FString::LowerCopy(ChildOf<NodeConf>(filter, "group").GetValueText());
    if (word.StartsWith("top_")) Store(filter, object, "group_top");
    if (word.Length() >= 6 && strcmp(word.CStr() + word.Length() - 6, "_param") == 0)
        Store(filter, object, "group_param");
    WebApi::Request().pendingValue.Empty();
}

}  // namespace

// ---- Reports ----

namespace {

// The text without one pair of enclosing double quotes; false when it has
// none.
bool Unquoted(const char* text, FString& inner) {
    const size_t n = strlen(text);
    if (n < 2 || text[0] != '"' || text[n - 1] != '"') return false;
    inner.Assign(text + 1, static_cast<u32>(n - 2));
    return true;
}

}  // namespace

void CMReportText::LoadFrom(const char* sectionPath) {
    FString text, inner;
    if (!ReadValueAt(sectionPath, text))
        SetValueText(Text(Default()));
    else
        SetValueText(Unquoted(text.CStr(), inner) ? inner.CStr() : text.CStr());
}

void CMReportText::SetFromJson(const WebApi::JsonValueRef& value) {
    CMString::SetFromJson(value);
    char current[8192];
    FString_G path = GetConfigPath();
    FString inner;
    FString_G& pending = WebApi::Request().pendingValue;
    if (WebApi::CurrentConfigText().GetTreeValueF(current, "%s", path.CStr()) != nullptr &&
        Unquoted(current, inner) && inner.Length() == pending.Length() &&
        memcmp(inner.Data(), pending.Data(), inner.Length()) == 0)
        pending.SetCStr(current);
}

void CMHttpReport::Load() {
    m_elsewhere = IsOtherType(ChildOf<NodeConf>(*this, "type"), "smtp");
    if (!m_elsewhere) LoadChildren();
}

void CMSmtpReport::Load() {
    m_elsewhere = IsOtherType(ChildOf<NodeConf>(*this, "type"), "http");
    if (!m_elsewhere) LoadChildren();
}

void CMHttpReport::SetFromJson(const JsonValueRef& object) { ApplyReport(*this, object, "http"); }

void CMSmtpReport::SetFromJson(const JsonValueRef& object) { ApplyReport(*this, object, "smtp"); }

void CMHttpReportFilter::Load() { LoadFilter(*this, false); }

void CMSmtpReportFilter::Load() { LoadFilter(*this, true); }

void CMHttpReportFilter::SetFromJson(const JsonValueRef& object) { ApplyFilter(*this, object, false); }

void CMSmtpReportFilter::SetFromJson(const JsonValueRef& object) { ApplyFilter(*this, object, true); }

// ---- Automatic reports ----

void CMAutoreporting::Load() {
    for (const char* child : {"email", "period", "time"})
        ChildOf<NodeConf>(*this, child).Load();
    ChildOf<WebApi::NodeCommaSeparatedList<CMDaysOfWeek>>(*this, "days_week").SetElementsFromText("");
    ChildOf<WebApi::NodeCommaSeparatedList<CMDaysOfMonth>>(*this, "days_month").SetElementsFromText("");
    bool weekly = FString::LowerCopy(ChildOf<NodeConf>(*this, "period").GetValueText()).Equals("week");
    ChildOf<NodeConf>(*this, weekly ? "days_week" : "days_month").Load();

    auto& http = ChildOf<ReportNames>(*this, "http_reports");
    auto& smtp = ChildOf<SmtpReportNames>(*this, "smtp_reports");
    http.SetElementsFromText("");
    smtp.SetElementsFromText("");
    FString_G path = GetConfigPath();
    FString names;
    if (!ReadConfigValue(path.CStr(), "reports", names)) return;
    FStringTokenizer tokens(names, ",", 1);
    FString httpNames, smtpNames, name;
    while (tokens.GetNextToken(name)) {
        CMyStringListT trimmed;
        SplitItems(name.CStr(), trimmed);
        if (trimmed.head == nullptr) continue;
        FString section, type;
        section.AssignCStr(trimmed.head->Text());
        section.QuoteIfNeeded();
        FString reports;
        reports.AssignCStr("reports/");
        reports.AppendCString(section.CStr());
        ReadConfigValue(reports.CStr(), "type", type);
        type.MakeLower();
        FString* target = type.Equals("http") ? &httpNames : type.Equals("smtp") ? &smtpNames : nullptr;
        if (target == nullptr) continue;
        if (!target->IsEmpty()) target->AppendChar(',');
        target->AppendCString(trimmed.head->Text());
    }
    http.SetElementsFromText(httpNames.CStr());
    smtp.SetElementsFromText(smtpNames.CStr());
}

void CMAutoreporting::SetFromJson(const JsonValueRef& object) {
    Store(*this, object, "period");
    bool weekly = FString::LowerCopy(ChildOf<NodeConf>(*this, "period").GetValueText()).Equals("week");
    StoreList(*this, object, weekly ? "days_week" : "days_month");
    StoreList(*this, object, "email");
    Store(*this, object, "time");
    FString names;
    for (const char* list : {"http_reports", "smtp_reports"}) {
        FString joined = Apply<NodeConf>(*this, object, list).GetValueText();
        if (joined.IsEmpty()) continue;
        if (!names.IsEmpty()) names.AppendChar(',');
        names.AppendCString(joined.CStr());
    }
    if (names.IsEmpty()) throw WebApi::Exception(WebApi::Result::MandatoryFieldMissing, "", "Reports");
    FString_G path = GetConfigPath();
    FString reportsPath = Joined(path, "REPORTS");
    QueueCommaLine(reportsPath.CStr(), names.CStr());
    WebApi::Request().pendingValue.Empty();
}

// ---- Alerts ----

void CMAlert::Load() {
    for (const char* child : {"event", "type"})
        ChildOf<NodeConf>(*this, child).Load();
    FString type = FString::LowerCopy(ChildOf<NodeConf>(*this, "type").GetValueText());
    if (type.Equals("logfile")) ChildOf<NodeConf>(*this, "path").Load();
    if (type.Equals("email")) ChildOf<NodeConf>(*this, "email").Load();
}

void CMAlert::SetFromJson(const JsonValueRef& object) {
    Store(*this, object, "type");
    bool logfile = FString::LowerCopy(ChildOf<NodeConf>(*this, "type").GetValueText()).Equals("logfile");
    Store(*this, object, logfile ? "path" : "email");
    StoreList(*this, object, "event");
    WebApi::Request().pendingValue.Empty();
}

}  // namespace ConfModel
