/*
 * Lets OpenSSL read and write a CMyStream through a custom BIO. NewStreamBio positions the stream,
 * creates a BIO from a method table shared by the process and stores the stream as the BIO's data
 * pointer, where the callbacks find it. The BIO keeps no position or buffer of its own, so using
 * the stream directly also moves the BIO.
 */
#include "net/tls/SslStreamBio.h"

#include "streams/stream/CMyStream.h"

namespace {

CMyStream* StreamOf(BIO* bio) { return static_cast<CMyStream*>(BIO_get_data(bio)); }

int StreamWrite(BIO* bio, const char* data, int length) {
    // With the retry flags cleared, OpenSSL takes a result of 0 or less as an end or a failure,
    // not as a request to call again.
    BIO_clear_retry_flags(bio);
    CMyStream* stream = StreamOf(bio);
    if (stream == nullptr || length <= 0) return 0;
    return static_cast<int>(stream->Write(data, static_cast<u32>(length)));
}

int StreamRead(BIO* bio, char* buffer, int size) {
    BIO_clear_retry_flags(bio);
    CMyStream* stream = StreamOf(bio);
    if (stream == nullptr || size <= 0) return 0;
    return static_cast<int>(stream->Read(buffer, static_cast<u32>(size)));
}

int StreamPuts(BIO* bio, const char* text) {
    BIO_clear_retry_flags(bio);
    CMyStream* stream = StreamOf(bio);
    if (stream == nullptr) return 0;
    size_t length = 0;
    while (text[length] != 0) length++;
    return static_cast<int>(stream->Write(text, static_cast<u32>(length)));
}

// One line of at most size - 1 bytes, ending after the first LF (kept).
int StreamGets(BIO* bio, char* buffer, int size) {
    BIO_clear_retry_flags(bio);
    CMyStream* stream = StreamOf(bio);
    if (stream == nullptr || size <= 0) return 0;
    int n = 0;
    // One byte is kept back for the terminator: with size 5 and "abcdef" plus LF in the stream,
    // the first call gives "abcd" and the next "ef" plus LF.
    while (n < size - 1) {
        const int c = stream->GetByte();
        if (c < 0) break;
        buffer[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buffer[n] = 0;
    return n;
}

long StreamCtrl(BIO* bio, int command, long number, void*) {
    CMyStream* stream = StreamOf(bio);
    if (stream == nullptr) return 0;
    switch (command) {
    // BIO_reset passes 0 as number, so a reset is a seek to the start; success returns the new
    // position, hence 0 for a reset.
    case BIO_CTRL_RESET:
    case BIO_C_FILE_SEEK: {
        const u64 position = stream->Seek(number, 0);
        return position == CMyStream::kSeekFailed ? -1 : static_cast<long>(position);
    }
    case BIO_CTRL_INFO:
    case BIO_C_FILE_TELL: {
        const u64 position = stream->Seek(0, 1);
        return position == CMyStream::kSeekFailed ? -1 : static_cast<long>(position);
    }
    case BIO_CTRL_GET_CLOSE:
        return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE:
        // The flag is only stored for BIO_get_close. StreamDestroy does not look at it, so
        // BIO_CLOSE leaves the stream open too.
        BIO_set_shutdown(bio, static_cast<int>(number));
        return 1;
    case BIO_CTRL_FLUSH:
        stream->Flush();
        return 1;
    case BIO_CTRL_DUP:
        return 1;
    default:
        return 0;
    }
}

int StreamCreate(BIO* bio) {
    // OpenSSL refuses reads and writes on a BIO not marked initialised. The data pointer stays
    // null until NewStreamBio sets it, hence the null tests in the callbacks.
    BIO_set_init(bio, 1);
    BIO_clear_flags(bio, ~0);
    return 1;
}

int StreamDestroy(BIO* bio) { return BIO_get_data(bio) != nullptr ? 1 : -1; }

long StreamCallbackCtrl(BIO* bio, int, BIO_info_cb*) { return BIO_get_data(bio) != nullptr ? 1 : -1; }

BIO_METHOD* MakeMethod() {
    BIO_METHOD* method = BIO_meth_new(0x209, "my private stream");
    if (method == nullptr) return nullptr;
    BIO_meth_set_write(method, StreamWrite);
    BIO_meth_set_read(method, StreamRead);
    BIO_meth_set_puts(method, StreamPuts);
    BIO_meth_set_gets(method, StreamGets);
    BIO_meth_set_ctrl(method, StreamCtrl);
    BIO_meth_set_create(method, StreamCreate);
    BIO_meth_set_destroy(method, StreamDestroy);
    BIO_meth_set_callback_ctrl(method, StreamCallbackCtrl);
    return method;
}

}  // namespace

BIO* NewStreamBio(CMyStream* stream, int positionMode) {
    // Made once, on first use (thread-safe static), kept for the process.
    static BIO_METHOD* const method = MakeMethod();
    if (method == nullptr || stream == nullptr) return nullptr;
    if (positionMode == kStreamBioRewind) stream->Seek(0, 0);
    else if (positionMode == kStreamBioEnd) stream->Seek(0, 2);
    BIO* bio = BIO_new(method);
    if (bio == nullptr) return nullptr;
    BIO_set_data(bio, stream);
    return bio;
}
