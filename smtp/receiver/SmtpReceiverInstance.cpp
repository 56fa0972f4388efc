// The relay's SMTP server: a module of the service program, which links
// the whole service library; test programs make their own.
#include "smtp/receiver/CSmtpReceiver.h"

namespace {

CSmtpReceiver g_smtpReceiver;

}  // namespace
