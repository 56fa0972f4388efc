#pragma once
// The SMTP settings' part of every configuration load: the messenger
// relay's default route for all snapshots, and the routes, scan settings
// and greylisting settings while a mail service is switched on. A failed
// SMTP load names its reason in the load's messages and keeps the previous
// snapshot.

// Sets the two load hooks. The service does it at start-up (static
// registration); tests that reset the hooks call it again.
void RegisterSmtpSettingsHooks();
