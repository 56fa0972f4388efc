#pragma once
// Short local date and time text for messages and file headers.

// Writes the current local time as "dd.mm.yyyy hh:mm" (day, month, full
// year, hour, minute) into out, which holds at least 20 bytes; returns out.
char* FormatLocalTimeShort(char* out);
