/*
 * Joins the collected pieces of a SELECT with commas, or with AND between conditions, in the fixed
 * clause order of SQL, whatever the order in which the pieces were added.
 */
#include "reports/ReportQuery.h"

#include <cstring>

void ReportQuery::Front(CMyStringListT& list, const char* text) { list.InsertBefore(list.head, text); }

void ReportQuery::Join(FString& sql, const CMyStringListT& list, const char* separator) {
    for (const CMyStringListT::Node* n = list.head; n != nullptr; n = n->next) {
        if (n != list.head) sql.AppendCString(separator);
        sql.AppendCString(n->Text());
    }
}

// On false sql is left as it was; otherwise its old content is replaced. Clauses without pieces
// are left out together with their keyword.
bool ReportQuery::Build(FString& sql) const {
    if (m_columns.count == 0 || m_tables.count == 0) return false;
    sql.SetCStr("SELECT ");
    Join(sql, m_columns, ",");
    sql.AppendCString(" FROM ");
    Join(sql, m_tables, ",");
    if (m_conditions.count != 0) {
        sql.AppendCString(" WHERE ");
        Join(sql, m_conditions, " AND ");
    }
    if (m_groupBy.count != 0) {
        sql.AppendCString(" GROUP BY ");
        Join(sql, m_groupBy, ",");
    }
    if (m_orderBy.count != 0) {
        sql.AppendCString(" ORDER BY ");
        Join(sql, m_orderBy, ",");
    }
    if (m_limit.Length() != 0) {
        sql.AppendCString(" LIMIT ");
        sql.Append(m_limit.Data(), m_limit.Length());
    }
    return true;
}
