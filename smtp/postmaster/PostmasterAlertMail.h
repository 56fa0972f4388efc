#pragma once
// The mail side of the alerts: each mail alert becomes a postmaster mail in
// the send queue. The service installs it at start-up.

#include "service/alerts/CAlert.h"

class PostmasterAlertMail : public AlertMailSender {
public:
    // One text/plain mail to recipient (envelope and To) with the subject
    // and the body; false when it could not be begun or queued.
    bool SendAlertMail(const char* recipient, const char* subject, const char* body, u32 bodyLength) override;
};
