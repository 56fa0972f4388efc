#pragma once
// The content-coding headers of a proxied exchange: the codings a response
// lists, and the request's Accept-Encoding narrowed to the codings the
// gateway can undo before its scan (a coding it cannot undo would reach the
// client unscanned).

#include "core/strings/FString.h"
#include "net/httpproto/HttpHeaderFields.h"

// The values of every Content-Encoding line of the fields, in order, joined
// by ", " into out (empty when there is none).
void CollectContentEncoding(const HttpHeaderFields& fields, FString& out);

// Keeps in the request's Accept-Encoding only the elements whose coding
// ContentDecoder undoes (with their parameters); "*" and unknown codings go,
// and a list left empty becomes "identity". Without an Accept-Encoding line
// nothing changes.
void LimitAcceptEncoding(HttpHeaderFields& request);
