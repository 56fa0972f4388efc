#pragma once
// The value of a named parameter in a header text ("name=value" pieces as
// in Content-Type, Content-Disposition or an SMTP parameter list). Reads
// mail headers: untrusted input.

// Finds the parameter name (letters compared without regard to case) as a
// whole name followed, after optional blanks or tabs, by "=", and returns
// its value inside text, which is changed in place: a value in double or
// single quotes ends before its closing quote (replaced by a zero);
// otherwise the value ends at the first ";" (replaced by a zero) and is
// trimmed of blanks, tabs, CR and LF. Null when the name or the text is
// null, the name is empty, or no such parameter exists.
char* FindParamValue(const char* name, char* text);
