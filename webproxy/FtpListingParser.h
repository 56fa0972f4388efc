#pragma once
// The FTP listing parser lives with the FTP client in service/upstream; this
// header keeps the web proxy's includes working.
#include "service/upstream/FtpListingParser.h"
