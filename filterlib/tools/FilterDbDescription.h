#pragma once
// Builds a URL database from a short text description, one statement a
// line ("#" starts a comment line):
//   version <n>                      the database's version number
//   built <yyyy-mm-dd> <hh:mm:ss>    build time (UTC); default: now
//   magic <text>                     container magic; default "UFDB"
//   category <name> [implies <name>] declares a category (in this order)
//   domain <category> <host>         a domain key: lower-cased host and "/"
//   url <category> <text>            a URL key: the lower-cased text
//   key <category> <hex> <length>    a key given as it is
//   desc <language> <category> <text> a category description
//   webcache <pattern>               a web-cache pattern
//   country <a.b.c.d> <CC>           an IPv4 range start and its country
// Categories named by domain, url or key lines are declared on first use.

#include "core/winport/WinTypes.h"

class CMyStream;

// Reads the description and writes the database to outputPath. 0, or a
// non-zero code with a message in error (errorSize bytes).
int BuildFilterDatabase(CMyStream* description, const char* outputPath, char* error, u32 errorSize);
