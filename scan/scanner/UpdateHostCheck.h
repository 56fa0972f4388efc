#pragma once
// The one place where a detection of signature 1 is let through: downloads
// from the operating-system vendor's update host over plain HTTP, whose
// files that signature is known to flag.

// True when url names exactly kVendorUpdateHost on port 80: the host is
// parsed out of the URL ("scheme://", user information and path skipped;
// the port defaults to 80 for http and a missing scheme) and compared
// without regard to case. No wildcard matching over the URL text, so
// "http://evil.test/?download.windowsupdate.com" or a host that only ends
// in that name does not match.
bool IsVendorUpdateDownload(const char* url);

extern const char kVendorUpdateHost[];
