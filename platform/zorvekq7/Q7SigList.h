#pragma once
// Builds a signature database from a text list, one directive a line:
//
//   # comment                      (blank lines too)
//   version <number>               database version (serial)
//   kind <number>                  database kind word
//   date <yyyy-mm-dd> <hh:mm:ss>   fixed build date and time (UTC)
//   alias <prefix>                 name prefix to compress (before any name)
//   pattern <id> <name> <offset|*> <hex bytes>
//   crc <id> <name> <size> <crc32 in hex>
//   clean <size> <crc32 in hex>
//
// Names hold no blanks. Errors name the line.

#include "core/winport/WinTypes.h"

class VdbDatabase;

// Adds the directives of text to db. True on success; false with a message
// ("line %u: ...") in error (size bytes).
bool Q7BuildFromList(VdbDatabase* db, const char* text, char* error, u32 size);
