#include "service/main/ConsoleKeys.h"

#include <errno.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "core/winport/Threads.h"

namespace {

struct termios g_savedMode;
int g_modeSaved = 0;

// A terminal sends the bytes of one key together; a byte that follows ESC
// within this time belongs to the same key.
constexpr int kSequenceWaitMs = 100;

// Reads one byte of standard input if it arrives within waitMs.
bool ReadByteWithin(int waitMs, unsigned char* c) {
    for (;;) {
        pollfd p = {STDIN_FILENO, POLLIN, 0};
        int n = poll(&p, 1, waitMs);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        ssize_t r = read(STDIN_FILENO, c, 1);
        if (r < 0 && errno == EINTR) continue;
        return r == 1;
    }
}

// After an ESC: true when it began the sequence of another key (an arrow or
// function key: ESC "[" ... final byte, or ESC "O" and one byte; or a key
// pressed with Alt), which is read up to its end; false for a lone ESC.
bool SkipEscapeSequence() {
    unsigned char c;
    if (!ReadByteWithin(kSequenceWaitMs, &c)) return false;
    if (c == 'O') {
        ReadByteWithin(kSequenceWaitMs, &c);
    } else if (c == '[') {
        // Parameter and intermediate bytes (0x20-0x3F) up to the final byte
        // (0x40-0x7E); a broken sequence ends at its first other byte.
        for (int i = 0; i < 32 && ReadByteWithin(kSequenceWaitMs, &c); i++) {
            if (c < 0x20 || c > 0x3F) break;
        }
    }
    return true;
}

void* ConsoleThread(void* actions) {
    ConsoleKeyLoop(*static_cast<const ConsoleKeyActions*>(actions));
    return nullptr;
}

} // namespace

void SetConsoleKeyMode() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_savedMode) != 0) return;
    struct termios keys = g_savedMode;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0) __atomic_store_n(&g_modeSaved, 1, __ATOMIC_SEQ_CST);
}

void RestoreConsoleMode() {
    if (__atomic_exchange_n(&g_modeSaved, 0, __ATOMIC_SEQ_CST) != 0) tcsetattr(STDIN_FILENO, TCSANOW, &g_savedMode);
}

void ConsoleKeyLoop(const ConsoleKeyActions& actions) {
    for (;;) {
        unsigned char c;
        ssize_t r = read(STDIN_FILENO, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        switch (c) {
        case 27:
            if (SkipEscapeSequence()) break;
            actions.shutdown();
            return;
        case 'a':
        case 'A':
            actions.shutdown();
            return;
        case 's':
        case 'S':
            actions.reload();
            break;
        case 'u':
        case 'U':
            if (actions.reloadUrlDatabase != nullptr) actions.reloadUrlDatabase();
            break;
        default:
            break;
        }
    }
}

bool StartConsoleKeyThread(const ConsoleKeyActions* actions) {
    return CreateThread(ConsoleThread, const_cast<ConsoleKeyActions*>(actions), 0x80000) != 0;
}
