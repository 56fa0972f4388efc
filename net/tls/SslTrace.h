#pragma once
// One text line for a TLS protocol message, for connection traces
// (CSslConnection::OnSslMessage).

#include "core/winport/WinTypes.h"

class CSslConnection;

// Writes "direction, version, type, name, detail, len:N" into buffer (size
// bytes; the line stays within size - 5), then, when the message has bytes
// and room remains, ", ", its first 8 bytes in hex and every byte as a
// character ('.' for the unprintable). connection (may be null) names the
// current cipher and the peer certificate. Returns buffer.
char* FormatSslMessage(const CSslConnection* connection, char* buffer, u32 size, int direction, int version,
                       int contentType, const void* data, u32 length);
