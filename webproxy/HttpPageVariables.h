#pragma once
// The variables of the HTTP gateway's block and error pages, for
// FResponseReader: the blocked categories, countries and continents, the
// request's protocol, host, port and path, the permission set in force, the
// client's address, the signature of a found infection, the error text of a
// failed download and the reason of a refusal (the text the access log
// records for it). Names are compared without regard to case.
//
// Every value is plain text that the reader escapes (HTML text in the body,
// attribute form in the header): hosts, paths and error texts come from
// clients and servers on the network.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

// The page-variable callback of the HTTP gateway; gateway is the HTTPgw.
// Sets value and answers FResponseReader::kVarText for a known name (an
// empty value yields the empty text), kVarUnknown for any other name (the
// reader then writes it back with its percent signs).
int HttpPageVariables(void* gateway, const char* name, u32 length, FString& value);
