/*
 * Gives each mail part an in-memory spam-check stream, or null when allocation fails.
 */
#include "filterlib/antispam/AsMimeMail.h"

#include <new>

#include "filterlib/antispam/SpamCheckStream.h"

CMyStream* CAsMimeMail::CreatePartStream() { return new (std::nothrow) CMyStreamSpamCheck(m_status); }
