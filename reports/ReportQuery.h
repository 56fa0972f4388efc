#pragma once
// ReportQuery: the pieces of one SELECT of a report (result columns, tables,
// conditions, group-by and order-by terms, limit), joined into SQL text by
// Build. Only constant texts of the report code go in here; values of the
// configuration reach the database as bound parameters.

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"

class ReportQuery {
public:
    void AddFirstColumn(const char* text) { Front(m_columns, text); }
    void AddColumn(const char* text) { m_columns.AddTail(text); }
    void AddTable(const char* text) { m_tables.AddTail(text); }
    void AddCondition(const char* text) { m_conditions.AddTail(text); }
    void AddGroupBy(const char* text) { m_groupBy.AddTail(text); }
    void AddOrderBy(const char* text) { m_orderBy.AddTail(text); }
    void SetLimit(const char* text) { m_limit.SetCStr(text); }

    // "SELECT columns FROM tables [WHERE c AND c] [GROUP BY ..] [ORDER BY ..]
    // [LIMIT ..]" into sql; false when there is no column or no table.
    bool Build(FString& sql) const;

private:
    static void Front(CMyStringListT& list, const char* text);
    static void Join(FString& sql, const CMyStringListT& list, const char* separator);

    CMyStringListT m_columns;
    CMyStringListT m_tables;
    CMyStringListT m_conditions;
    CMyStringListT m_groupBy;
    CMyStringListT m_orderBy;
    FString_G m_limit;
};
