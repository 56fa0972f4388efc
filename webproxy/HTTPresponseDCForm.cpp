// HTTPresponse::DCForm: the data-collector form of the lock page. The text
// between "%dc_loop_start%" and "%dc_loop_end%" is rendered once for each
// field of the form, in ascending order of the fields' order numbers.

#include <cstring>

#include "access/acl/AccessControlContext.h"
#include "webproxy/HTTPresponse.h"
#include "webproxy/HttpPageVariables.h"

namespace {

using Field = FAccessControl::DataCollectorForm::Field;

// In-place quicksort by ascending order number; equal numbers in any order.
void SortByOrder(const Field** fields, i64 low, i64 high) {
    while (low < high) {
        u32 pivot = fields[low + (high - low) / 2]->order;
        i64 i = low, j = high;
        while (i <= j) {
            while (fields[i]->order < pivot) ++i;
            while (fields[j]->order > pivot) --j;
            if (i <= j) {
                const Field* t = fields[i];
                fields[i++] = fields[j];
                fields[j--] = t;
            }
        }
        // Recurse into the smaller side, loop on the larger: the stack stays
        // logarithmic whatever the input.
        if (j - low < high - i) {
            SortByOrder(fields, low, j);
            low = i;
        } else {
            SortByOrder(fields, i, high);
            high = j;
        }
    }
}

bool NameIs(const char* name, u32 length, const char* want) {
    u32 n = static_cast<u32>(std::strlen(want));
    return n == length && strncasecmp(name, want, n) == 0;
}

}  // namespace

HTTPresponse::DCForm::DCForm(const FResponseFile& formTemplate, HTTPgw* owner, const AccessControlContext& context)
    : HTTPresponse(owner, nullptr, 1), m_reader(DCFormVariables, this, formTemplate), m_context(&context) {
    m_reader.httpVersion = RequestVersion();
    CollectFields(context.lockForm);
}

HTTPresponse::DCForm::DCForm(const FResponseFile& formTemplate, HTTPgw* owner,
                             const FAccessControl::DataCollectorForm* form, u8* buffer)
    : HTTPresponse(owner, buffer, 1), m_reader(DCFormVariables, this, formTemplate) {
    m_reader.httpVersion = RequestVersion();
    CollectFields(form);
}

HTTPresponse::DCForm::~DCForm() { delete[] m_fields; }

void HTTPresponse::DCForm::CollectFields(const FAccessControl::DataCollectorForm* form) {
    if (form == nullptr) return;
    u64 count = form->fields.GetCount();
    if (count == 0) return;
    m_fields = new const Field*[count];
    u32 n = 0;
    for (CMyHashTable::Entry* cursor = form->fields.GetFirst(); cursor != nullptr && n < count;) {
        m_fields[n++] = static_cast<const Field*>(cursor->value);
        if (!form->fields.GetNext(cursor)) break;
    }
    SortByOrder(m_fields, 0, static_cast<i64>(n) - 1);
    m_fieldCount = n;
    m_fieldsLeft = n;
}

int HTTPresponse::DCForm::DCFormVariables(void* context, const char* name, u32 length, FString& value) {
    DCForm* form = static_cast<DCForm*>(context);
    const Field* current = form->m_fieldCount != 0 ? form->m_fields[0] : nullptr;
    if (NameIs(name, length, "dc_loop_start")) {
        form->m_loopMark = form->m_reader.GetMark();
        form->m_haveMark = true;
    } else if (NameIs(name, length, "dc_loop_end")) {
        if (form->m_fieldsLeft != 0) {
            // The rendered field moves to the end of the list.
            const Field* first = form->m_fields[0];
            std::memmove(form->m_fields, form->m_fields + 1, (form->m_fieldCount - 1) * sizeof *form->m_fields);
            form->m_fields[form->m_fieldCount - 1] = first;
            --form->m_fieldsLeft;
            if (form->m_fieldsLeft != 0 && form->m_haveMark) form->m_reader.ResumeAfter(form->m_loopMark);
        }
    } else if (NameIs(name, length, "dc_field_label")) {
        if (current != nullptr) value.Append(current->label.Data(), current->label.Length());
    } else if (NameIs(name, length, "dc_field_key")) {
        if (current != nullptr) value.Append(current->key.Data(), current->key.Length());
    } else if (NameIs(name, length, "dc_field_mandatory")) {
        if (current != nullptr && current->mandatory) value.AppendCString("mandatory");
    } else if (form->gateway != nullptr) {
        // The gateway's page variables; what they do not know stays empty.
        int known = HttpPageVariables(form->gateway, name, length, value);
        if (known == FResponseReader::kVarUnknown) value.CutRight(value.Length());
        return FResponseReader::kVarText;
    }
    // Form values come from the configuration and go in as they are.
    return FResponseReader::kVarRaw;
}
