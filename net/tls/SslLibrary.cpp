#include "net/tls/SslLibrary.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

u32 g_initCount = 0;

}  // namespace

i32 InitSslLibrary() {
    const u32 count = __atomic_add_fetch(&g_initCount, 1, __ATOMIC_SEQ_CST);
    if (count != 1) return static_cast<i32>(count);
    // OpenSSL 3 sets itself up on first use and is thread-safe without
    // callbacks; an explicit init makes the start deterministic and loads the
    // error strings that FormatSslError prints.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    return RAND_status();
}

void CleanupSslLibrary() {
    const u32 count = __atomic_sub_fetch(&g_initCount, 1, __ATOMIC_SEQ_CST);
    if (count != 0) return;
    // The library frees its global state itself at process exit; what is
    // left to do per thread is dropping the error queue.
    ERR_clear_error();
}

u32 FormatSslError(char** text, u32 code) {
    if (code == 0) code = static_cast<u32>(ERR_get_error());
    char line[256];
    line[0] = 0;
    if (code != 0) {
        ERR_error_string_n(code, line, sizeof line);
        if (line[0] == 0) snprintf(line, sizeof line, "%u", code);
    }
    const size_t length = strlen(line);
    char* copy = static_cast<char*>(realloc(*text, length + 1));
    if (copy != nullptr) {
        memcpy(copy, line, length + 1);
        *text = copy;
    }
    return code;
}

u32 LastSslError() { return static_cast<u32>(ERR_get_error()); }
