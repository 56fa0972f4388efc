/*
 * Renders a response page with one link filled in and hands the result to the mail queue. The link
 * reaches the variable callback as the reader's opaque argument, so its string has to outlive the
 * rendering.
 */
#include "webproxy/DataCollectorMail.h"

#include <cstring>

#include "core/strings/FString.h"
#include "core/text/MailAddress.h"
#include "smtp/postmaster/CPostmasterMail.h"
#include "service/pages/FResponseFile.h"
#include "service/pages/FResponseReader.h"

namespace {

int MailVariables(void* link, const char* name, u32 length, FString& value) {
    // The length is compared first, so memcmp never reads past the end of a shorter name.
    if (length == 11 && std::memcmp(name, "dc_mailbody", 11) == 0) {
        value.Empty();
        return FResponseReader::kVarRaw;
    }
    if (length == 15 && std::memcmp(name, "dc_confirm_link", 15) == 0) {
        value.SetCStr(static_cast<const char*>(link));
        return FResponseReader::kVarText;
    }
    return FResponseReader::kVarUnknown;
}

}  // namespace

bool SendDataCollectorMail(const FResponseFile* page, const char* subject, const char* recipient,
                           const char* reservedHost, const char* id) {
    // The address comes from the client's form: only a plain mailbox.
    if (page == nullptr || recipient == nullptr || !IsValidMailbox(recipient)) return false;
    FString_G link;
    link.Format("http://%s/confirm?guid=%s", reservedHost, id);
    FString_G body;
    FResponseReader reader(MailVariables, const_cast<char*>(link.CStr()), *page);
    reader.RenderToString(body);
    CPostmasterMail mail;
    if (mail.AddRecipients(recipient, 1) != 1 || !mail.Begin(subject, 0, true)) return false;
    // The page goes through "%s" because a percent sign in its text would otherwise be taken as a
    // format directive.
    mail.PrintBody("%s", body.CStr());
    return mail.Send();
}
