#pragma once
// The address inside an SMTP command argument ("<a@b> SIZE=10",
// "Name <a@b>", "a@b"), found in place.

// The address in text, which is changed in place (the address's end
// becomes a zero byte): the part between the first '<' and the last '>'
// after it (again while that part holds a '<'; "<>" is the empty
// address), and in it the word around the first '@' (a double-quoted
// local part keeps its quotes). Null when none is found.
char* ExtractMailAddress(char* text);
