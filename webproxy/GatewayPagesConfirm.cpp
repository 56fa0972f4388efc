// The confirmation pages of the lock page and the data collector on the
// reserved host ("/welcomeack...", "/confirm..."): the client acknowledges
// the lock page, submits the data-collector form, or follows the link of
// the confirmation mail.

#include <string.h>

#include "access/acl/AccessControlContext.h"
#include "access/acl/DataCollectorForm.h"
#include "access/build/ResponseTextSet.h"
#include "core/containers/CMyHashTable.h"
#include "core/text/UrlEncoding.h"
#include "net/client/ClientRecord.h"
#include "net/httpproto/HttpText.h"
#include "webproxy/DataCollectorMail.h"
#include "webproxy/HTTPgw.h"
#include "webproxy/HTTPresponse.h"
#include "webproxy/HttpRequestStages.h"

namespace {

constexpr u32 kFormBuckets = 1024;

// Stores every "name=value" pair of the form body (URL-decoded) in values.
// Empty values are not stored, so a mandatory field sent empty counts as
// missing.
void StoreFormValues(char* body, u32 length, CMyHashTable& values) {
    body[length] = '\0';
    for (char* pair = body; pair != nullptr && *pair != '\0';) {
        char* next = strchr(pair, '&');
        if (next != nullptr) *next++ = '\0';
        char* equals = strchr(pair, '=');
        if (equals != nullptr && equals != pair) {
            *equals = '\0';
            UrlDecode(pair, pair);
            char* value = UrlDecode(equals + 1, equals + 1);
            if (*value != '\0') values.SetText(pair, value);
        }
        pair = next;
    }
}

}  // namespace

HTTPresponse* HTTPgw::ConfirmationPage(i32& result) {
    AccessControlContext& context = m_accessControl;
    const FAccessControl::DataCollectorForm* form = context.lockForm;
    const char* redirect = nullptr;
    if (context.lockTexts != nullptr && context.lockTexts->redirectUrl.Length() != 0)
        redirect = const_cast<FString_G&>(context.lockTexts->redirectUrl).CStr();
    const char* linkFormat = redirect != nullptr
                                 ? "Confirmation received, <a href=\"%s\">click here to continue</a>."
                                 : "Confirmation received, <a href=\"%s\">return to previous page</a>.";

    ClientRecord* record = m_connection->GetClientRecord();
    if (record != nullptr) {
        LockPageSession& session = record->lockPage;
        LockPageSession::Refresh(session, form != nullptr);
        if (form != nullptr) {
            FString_G guid;
            QueryParam params[] = {{"GUID", &guid}, {nullptr, nullptr}};
            ParseUrlQueryParams(params, request.path);
            const bool confirmed = !guid.IsEmpty() && LockPageSession::ConfirmSubmission(session, guid.CStr());
            if (!confirmed && context.lockState == 6) {
                HTTPresponse* page = SubmitDataCollectorForm(*form, session);
                if (page != nullptr) {
                    result = kRequestAnswered;
                    return page;
                }
            }
        }
    }
    result = RedirectPage("200 Confirmation received, redirecting", linkFormat, redirect, false);
    return nullptr;
}

HTTPresponse* HTTPgw::SubmitDataCollectorForm(const FAccessControl::DataCollectorForm& form,
                                              LockPageSession& session) {
    CMyHashTable values;
    if (!values.Init(kFormBuckets, 0, 0, -1)) throw FX_NoMem();
    const u64 length = request.headers.contentLength;
    if (length != HttpHeaderFields::kAbsent && length > 2) {
        // One byte of the buffer stays free for the terminating zero.
        const u32 received = ReadPostBody(buffer, kBufferSize - 1);
        StoreFormValues(reinterpret_cast<char*>(buffer), received, values);
    }
    const u32 client = m_connection->info.clientAddress.GetIPv4();
    FString_G id, email;
    const i32 submitted = LockPageSession::SubmitForm(session, form, values, client,
                                                      m_connection->info.clientSecondIPv4, id, email);
    if (submitted == LockPageSession::kSubmitIncomplete) {
        LockPageSession::Check(session, m_accessControl);
        return LockPage();
    }
    if (submitted == LockPageSession::kSubmitStored) {
        const ResponseTextSet* texts = m_accessControl.textSet;
        const FResponseFile* page = texts != nullptr ? texts->files[kRespDcMail] : nullptr;
        // Without the mail the submission waits until its confirmation time
        // runs out.
        if (!SendDataCollectorMail(page, const_cast<FString_G&>(form.mailSubject).CStr(), email.CStr(),
                                   kReservedHostName, id.CStr()))
            Log("Data-collector submission stored; its confirmation mail was not sent");
    }
    return nullptr;
}
