#pragma once
// Cleaning of names from mails and web requests before they become file
// names.

// Replaces every "<", ">", "?", "*", "|", "/", "\\" and every byte below 32
// by "_", in place, so that the name can neither name another directory nor
// hold a character that file names may not hold. Returns text.
char* ReplaceUnsafeFileNameChars(char* text);
