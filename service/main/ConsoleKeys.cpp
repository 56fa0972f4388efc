#include "service/main/ConsoleKeys.h"

#include <errno.h>
#include <termios.h>
#include <unistd.h>

#include "core/winport/Threads.h"

namespace {

struct termios g_savedMode;
int g_modeSaved = 0;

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
