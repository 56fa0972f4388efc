#pragma once
// A BIO of the TLS library over a CMyStream ("my private stream"), so that
// certificates and keys are read from and written to the system's own
// streams: files, memory buffers, configuration blobs.

#include <openssl/bio.h>

class CMyStream;

// Where NewStreamBio leaves the stream.
constexpr int kStreamBioRewind = 0;  // moved to its start
constexpr int kStreamBioKeep = 1;    // left where it is
constexpr int kStreamBioEnd = 2;     // moved to its end

// A BIO whose reads and writes go to stream; null when the library has no
// memory. The caller frees the BIO (BIO_free); the BIO never closes or frees
// the stream, which must outlive it.
BIO* NewStreamBio(CMyStream* stream, int positionMode);
