/*
 * Turns a service alert into a plain-text postmaster mail, with a static object installing the
 * sender before main runs.
 */
#include "smtp/postmaster/PostmasterAlertMail.h"

#include "smtp/postmaster/CPostmasterMail.h"

bool PostmasterAlertMail::SendAlertMail(const char* recipient, const char* subject, const char* body,
                                        u32 bodyLength) {
    CPostmasterMail mail;
    if (mail.AddRecipients(recipient, 1) == 0 || !mail.Begin(subject, 0, false)) return false;
    // The precision caps the read at bodyLength, so body needs no terminating NUL; an earlier NUL
    // ends the text.
    mail.PrintBody("%.*s", static_cast<int>(bodyLength), body);
    return mail.Send();
}

namespace {

PostmasterAlertMail g_alertMail;

// Mail alerts of the service go through the relay's send queue.
struct Registration {
    Registration() { SetAlertMailSender(&g_alertMail); }
};

Registration g_registration;

}  // namespace
