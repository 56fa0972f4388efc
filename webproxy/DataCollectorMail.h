#pragma once
// The confirmation mail of a stored data-collector submission: a
// notification mail of the system (through the SMTP relay's send queue) to
// the address the form gave, whose HTML body is the response text "dc_mail"
// with the submission's confirmation link.

#include "core/winport/WinTypes.h"

class FResponseFile;

// Renders page with "dc_mailbody" (empty) and "dc_confirm_link"
// ("http://<reservedHost>/confirm?guid=<id>") and queues it with the subject
// to recipient. False, and nothing sent, when the recipient is no valid
// mail address, there is no page, or the mail cannot be begun or queued.
bool SendDataCollectorMail(const FResponseFile* page, const char* subject, const char* recipient,
                           const char* reservedHost, const char* id);
