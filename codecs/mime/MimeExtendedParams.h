#pragma once
// Extended header parameters as mail clients read them: "name*=" values
// with a charset and percent escapes, and values split into numbered pieces
// ("name*0=", "name*1*=" ...). A client shows the extended value, so the
// gateway must judge the same one. Reads mail headers: untrusted input.

struct MimeHeaderEntry;

// Joins and decodes every extended parameter of entry into its plain name
// ("filename*0*" and "filename*1" become "filename"), replacing a plain
// value of that name, and removes the starred parameters. Percent escapes
// become bytes, except "%00", which stays as it is so that a value never
// ends early; the charset and language prefix is dropped and the bytes are
// kept as they are. "name*" wins over numbered pieces; pieces count from 0
// and end at the first missing number. With keepPlain a plain value stays
// (as some clients read it) and the extended one is dropped. *conflict
// (when given) is set where a plain value and an extended one differ.
// False when the heap fails (the entry then keeps what it could store).
bool MergeExtendedParams(MimeHeaderEntry* entry, bool keepPlain = false, bool* conflict = nullptr);
