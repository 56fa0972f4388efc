// The reports branch of the configuration model (the report store's switch
// and size, the HTTP and SMTP report definitions with their filters, the
// automatic report mails) and the alert definitions.

#include "webapi/model/CMContainers.h"
#include "webapi/model/CMKeywords.h"
#include "webapi/model/CMValidators.h"
#include "webapi/model/CMValues.h"
#include "webapi/model/SchemaValues.h"
#include "webapi/nodes/NodeObjectLists.h"

namespace ConfModel {

namespace {

// Both report lists read every sub-section of the reports section; after
// the load each keeps only the reports of its own type (or of none).
template <class T>
class CMReportList : public WebApi::NodeObjectListOfSections<T> {
public:
    void Load() override {
        WebApi::NodeObjectListOfSections<T>::Load();
        for (u64 i = this->ChildCount(); i > 0; --i) {
            auto* report = dynamic_cast<T*>(this->ChildAt(i - 1));
            if (report != nullptr && report->BelongsElsewhere()) this->RemoveChildAt(i - 1);
        }
    }
};

// The children both report kinds share, up to the type.
void BuildReport(WebApi::Node* report, const char* type) {
    AddText<CMReportText>(report, "title", nullptr);
    AddText<CMReportText>(report, "text_top", "");
    AddText<CMReportText>(report, "text_bottom", "");
    AddValue<CMInteger>(report, "width", 400);
    AddValue<CMInteger>(report, "height", 400);
    AddText<CMReportChart>(report, "chart", "pie");
    AddText<CMReportShapeBar>(report, "shape_bar", "hor");
    AddText<CMReportShapePie>(report, "shape_pie", "slice");
    AddText<CMString>(report, "type", type);
}

// The filter children that come before the grouping.
void BuildFilterTime(WebApi::Node* filter) {
    AddText<CMReportTimeUnit>(filter, "time", "day");
    AddValue<CMFlag>(filter, "hourly", false);
    AddValue<CMInteger>(filter, "time_cnt", 30);
    AddText<CMDate>(filter, "enddate", "");
    AddText<CMDataSizePostfix>(filter, "size", "m");
    AddText<CMReportSummarizeBy>(filter, "summarize_by", "number");
}

}  // namespace

CMReports::CMReports() {
    AddValue<CMFlag>(this, "enable", false);
    AddText<CMDataSizeWithUnit>(this, "maxsize", "128M");
    ConfModel::AddChild<WebApi::NodeObjectListOfSections<CMAutoreporting>>(this, "autoreporting");
    ConfModel::AddChild<CMReportList<CMHttpReport>>(this, "http_reports");
    ConfModel::AddChild<CMReportList<CMSmtpReport>>(this, "smtp_reports");
    BindConfig();
}

CMHttpReport::CMHttpReport() {
    BuildReport(this, "http");
    ConfModel::AddChild<CMHttpReportFilter>(this, "httpreportfilter");
    BindConfig();
}

CMSmtpReport::CMSmtpReport() {
    BuildReport(this, "smtp");
    ConfModel::AddChild<CMSmtpReportFilter>(this, "smtpreportfilter");
    BindConfig();
}

// The flag lists may be empty: an empty list removes the FLAG value.
CMHttpReportFilter::CMHttpReportFilter() {
    BuildFilterTime(this);
    AddText<CMReportHttpFilterGroup>(this, "group", "all");
    AddOptionalList<WebApi::NodeCommaSeparatedList<CMReportHttpFilterDetail>>(this, "filter_flag_group_details");
    AddText<CMString>(this, "group_param", "");
    AddValue<CMInteger>(this, "group_top", 10);
    AddText<CMReportHttpFilterFlagGroup>(this, "filter_flag_group", nullptr);
    AddOptionalList<WebApi::NodeCommaSeparatedList<CMReportFilterBlocked>>(this, "filter_flag_group_blocked");
    ConfModel::AddChild<CMFlag>(this, "filter_flag_group_all");
    BindConfig();
}

CMSmtpReportFilter::CMSmtpReportFilter() {
    BuildFilterTime(this);
    AddText<CMReportSmtpFilterDirection>(this, "direction", "all");
    AddOptionalList<WebApi::NodeCommaSeparatedList<CMReportSmtpFilterDetail>>(this, "filter_flag_group_details");
    AddText<CMReportSmtpFilterGroup>(this, "group", "all");
    AddText<CMReportSmtpFilterFlagGroup>(this, "filter_flag_group", nullptr);
    AddOptionalList<WebApi::NodeCommaSeparatedList<CMReportFilterBlocked>>(this, "filter_flag_group_blocked");
    AddOptionalList<WebApi::NodeCommaSeparatedList<CMReportFilterInfected>>(this, "filter_flag_group_infected");
    ConfModel::AddChild<CMFlag>(this, "filter_flag_group_all");
    AddText<CMString>(this, "group_param", nullptr);
    AddValue<CMInteger>(this, "group_top", 10);
    BindConfig();
}

CMAutoreporting::CMAutoreporting() {
    AddOptionalList<WebApi::NodeCommaSeparatedList<WebApi::NodeObjectRef<CMHttpReport>>>(this, "http_reports");
    ConfModel::AddChild<WebApi::NodeCommaSeparatedList<CMEmailAddress>>(this, "email");
    AddText<CMAutoReportingPeriod>(this, "period", "week");
    ConfModel::AddChild<WebApi::NodeCommaSeparatedList<CMDaysOfMonth>>(this, "days_month");
    AddText<CMTime>(this, "time", nullptr);
    AddOptionalList<WebApi::NodeCommaSeparatedList<WebApi::NodeObjectRef<CMSmtpReport>>>(this, "smtp_reports");
    ConfModel::AddChild<WebApi::NodeCommaSeparatedList<CMDaysOfWeek>>(this, "days_week");
    BindConfig();
}

CMAlerts::CMAlerts() {
    auto* alerts = ConfModel::AddChild<WebApi::NodeObjectListOfSections<CMAlert>>(this, "alerts");
    // The alert log is what every other alert falls back on.
    alerts->SetProtectedNames("ALERT LOG");
    BindConfig();
}

CMAlert::CMAlert() {
    AddText<CMAlertType>(this, "type", nullptr);
    AddText<CMEmailAddress>(this, "email", nullptr);
    ConfModel::AddChild<WebApi::NodeCommaSeparatedList<CMAlertEventFlags>>(this, "event");
    AddText<CMPath>(this, "path", nullptr);
    BindConfig();
}

}  // namespace ConfModel
