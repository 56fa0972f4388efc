#pragma once
// The start-up step of the mail proxies: gives the POP3, IMAP, NNTP and
// transparent SMTP listeners their session entries. The service runs it
// through g_startupBindings.bindMailProxies.

void BindMailProxies();
