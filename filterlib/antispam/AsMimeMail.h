#pragma once
// The mail object of an antispam scan: every part body goes to a
// CMyStreamSpamCheck in memory instead of a temporary file.

#include "codecs/mime/CMimeMail.h"

class CAsMimeMail : public CMimeMail {
public:
    // status (may be null) is handed to every part stream.
    explicit CAsMimeMail(i32* status) : m_status(status) {}
    CMyStream* CreatePartStream() override;

private:
    i32* m_status;
};
