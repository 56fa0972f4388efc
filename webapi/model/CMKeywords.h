#pragma once
// The keyword classes of the configuration model: value nodes whose value
// is one word of a fixed table. The value is kept as text in the case it was
// given; words are compared without regard to ASCII case. Text from the
// configuration that is no keyword loads as the node's default; a value from
// JSON that is no keyword is refused with ValidationFailed, naming the class
// (its name without "CM") and the text.

#include "webapi/nodes/NodePrimitive.h"

namespace ConfModel {

// A constant table: the class's name in messages and its words (lower-case
// ASCII letters, digits and "_"), in comparison order.
struct KeywordTable {
    const char* name;
    const char* const* words;
    u32 count;
};

// Index of the table's word equal to text without regard to ASCII case, or
// -1 when none is.
i32 FindKeywordIndex(const KeywordTable& table, const char* text);

class CMKeyword : public WebApi::NodeEnum {
public:
    // True for the empty text and for any word of the table (any case).
    bool IsKeyword(const char* text) const override;
    // Returns for the empty text and for a keyword; otherwise
    // ValidationFailed with the table's name and the text.
    void Validate(const char* value) override;
    virtual const KeywordTable& Keywords() const = 0;
};

#define VX_CM_KEYWORD_CLASS(Name)                                          \
    class Name : public CMKeyword {                                        \
    public:                                                                \
        static const KeywordTable kTable;                                  \
        const KeywordTable& Keywords() const override { return kTable; }   \
    }

VX_CM_KEYWORD_CLASS(CMAlertEventFlags);
VX_CM_KEYWORD_CLASS(CMAlertType);
VX_CM_KEYWORD_CLASS(CMAttachmentFilterListPriority);
VX_CM_KEYWORD_CLASS(CMAutoReportingPeriod);
VX_CM_KEYWORD_CLASS(CMContenttypeSource);
VX_CM_KEYWORD_CLASS(CMContenttypes);
VX_CM_KEYWORD_CLASS(CMDataSizePostfix);
VX_CM_KEYWORD_CLASS(CMDaysOfWeek);
VX_CM_KEYWORD_CLASS(CMFlagInherited);
VX_CM_KEYWORD_CLASS(CMGreylistIgnoreType);
VX_CM_KEYWORD_CLASS(CMLogInterval);
VX_CM_KEYWORD_CLASS(CMNetworkAuthenticationType);
VX_CM_KEYWORD_CLASS(CMNetworkRuleType);
VX_CM_KEYWORD_CLASS(CMPermissionCriterionType);
VX_CM_KEYWORD_CLASS(CMRemoteManagerAuthMode);
VX_CM_KEYWORD_CLASS(CMReportChart);
VX_CM_KEYWORD_CLASS(CMReportFilterBlocked);
VX_CM_KEYWORD_CLASS(CMReportFilterInfected);
VX_CM_KEYWORD_CLASS(CMReportHttpFilterDetail);
VX_CM_KEYWORD_CLASS(CMReportHttpFilterFlagGroup);
VX_CM_KEYWORD_CLASS(CMReportHttpFilterGroup);
VX_CM_KEYWORD_CLASS(CMReportShapeBar);
VX_CM_KEYWORD_CLASS(CMReportShapePie);
VX_CM_KEYWORD_CLASS(CMReportSmtpFilterDetail);
VX_CM_KEYWORD_CLASS(CMReportSmtpFilterDirection);
VX_CM_KEYWORD_CLASS(CMReportSmtpFilterFlagGroup);
VX_CM_KEYWORD_CLASS(CMReportSmtpFilterGroup);
VX_CM_KEYWORD_CLASS(CMReportSummarizeBy);
VX_CM_KEYWORD_CLASS(CMReportTimeUnit);
VX_CM_KEYWORD_CLASS(CMRuleResult);
VX_CM_KEYWORD_CLASS(CMSmtpRouteDirection);
VX_CM_KEYWORD_CLASS(CMSmtpRouteForwarding);
VX_CM_KEYWORD_CLASS(CMSmtpRouteType);
VX_CM_KEYWORD_CLASS(CMSpamFilterAction);
VX_CM_KEYWORD_CLASS(CMSpamRuleResult);
VX_CM_KEYWORD_CLASS(CMTimeControl);
VX_CM_KEYWORD_CLASS(CMVirusFilterEmailAction);
VX_CM_KEYWORD_CLASS(CMWccpRedirectionType);

// The field of a spam rule; the spam-rule code looks fields up through
// FindKeyword as well.
class CMSpamRuleField : public CMKeyword {
public:
    static const KeywordTable kTable;
    const KeywordTable& Keywords() const override { return kTable; }
    // The table's own spelling of text (any case): "" for the empty text,
    // null for a text that is no field.
    static const char* FindKeyword(const char* text);
    // Passes exactly when FindKeyword finds the text.
    void Validate(const char* value) override;
};

}  // namespace ConfModel
