#include "service/main/ServiceSignals.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "core/winport/Threads.h"
#include "service/base/Module.h"
#include "service/base/ModuleQueue.h"
#include "service/log/FZvLogD.h"

namespace {

int g_pipe[2] = {-1, -1};
ServiceCommandHandler g_handler = nullptr;

// Commands between the reading thread and the main loop. Other commands
// take at most kPending - 1 slots, so that a stop always finds one.
constexpr u32 kPending = 64;
pthread_mutex_t g_pendingLock = PTHREAD_MUTEX_INITIALIZER;
u32 g_pending[kPending];
u32 g_pendingHead = 0;
u32 g_pendingCount = 0;

// The module whose update hands the pending commands to the handler on the
// main loop.
class ServiceCommandModule : public Module {
public:
    ServiceCommandModule() : Module("service_commands", nullptr) {}
    void Update() override {
        for (;;) {
            u32 command;
            pthread_mutex_lock(&g_pendingLock);
            bool have = g_pendingCount != 0;
            if (have) {
                command = g_pending[g_pendingHead];
                g_pendingHead = (g_pendingHead + 1) % kPending;
                g_pendingCount--;
            }
            pthread_mutex_unlock(&g_pendingLock);
            if (!have) return;
            ServiceCommandHandler handler = __atomic_load_n(&g_handler, __ATOMIC_SEQ_CST);
            if (handler != nullptr) handler(command);
        }
    }
};

ServiceCommandModule& CommandModule() {
    static ServiceCommandModule module;
    return module;
}

// The commands that stop the service (shutdown, its alternative number,
// shutdown for an update).
bool IsStopCommand(u32 command) { return command == 1 || command == 5 || command == 135; }

// Under g_pendingLock: whether command, or for a stop any stop, is waiting.
bool IsPending(u32 command) {
    for (u32 i = 0; i < g_pendingCount; i++) {
        u32 waiting = g_pending[(g_pendingHead + i) % kPending];
        if (waiting == command || (IsStopCommand(command) && IsStopCommand(waiting))) return true;
    }
    return false;
}

void RecordSignal(int signal) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(signal);
    // A full pipe loses the signal rather than block the handler.
    ssize_t r = write(g_pipe[1], &b, 1);
    (void)r;
    errno = saved;
}

void* ReadSignals(void*) {
    for (;;) {
        unsigned char b;
        ssize_t r = read(g_pipe[0], &b, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return nullptr;
        u32 command = SignalToServiceCommand(b);
        if (command == 0) {
            // SIGHUP and the like carry no command: noted, not fatal.
            g_zvlogGlobal.Print(LOGT_INFO, "VX-control: signal %u ignored", static_cast<u32>(b));
        } else if (!PostServiceCommand(command)) {
            g_zvlogGlobal.Print(LOGT_WARN, "VX-control: service command %u dropped - too many pending", command);
        }
    }
}

} // namespace

u32 SignalToServiceCommand(int signal) {
    if (signal == SIGINT || signal == SIGQUIT || signal == SIGTERM) return 1;
    if (signal >= 32 && signal < 256) return static_cast<u32>(signal) + 96;
    return 0;
}

bool PostServiceCommand(u32 command) {
    ServiceCommandModule& module = CommandModule();
    pthread_mutex_lock(&g_pendingLock);
    // A command that waits already is not queued twice: a burst of reloads
    // gives one reload, a second stop joins the first.
    bool coalesced = IsPending(command);
    bool room = !coalesced && g_pendingCount < (IsStopCommand(command) ? kPending : kPending - 1);
    if (room) {
        g_pending[(g_pendingHead + g_pendingCount) % kPending] = command;
        g_pendingCount++;
    }
    pthread_mutex_unlock(&g_pendingLock);
    if (room) ModuleQueue::Global().Push(new Module::QueueEntry::Notify(&module, true));
    return room || coalesced;
}

bool InstallServiceSignals(ServiceCommandHandler handler) {
    __atomic_store_n(&g_handler, handler, __ATOMIC_SEQ_CST);
    if (g_pipe[0] >= 0) return true;
    CommandModule();

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    g_pipe[0] = fds[0];
    g_pipe[1] = fds[1];
    if (CreateThread(ReadSignals, nullptr, 0x80000) == 0) {
        close(fds[0]);
        close(fds[1]);
        g_pipe[0] = g_pipe[1] = -1;
        return false;
    }

    struct sigaction action = {};
    action.sa_handler = RecordSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGQUIT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // No command is bound to SIGHUP: it is logged and ignored rather than
    // ending the process without a word.
    sigaction(SIGHUP, &action, nullptr);
    for (int s = 32; s <= 41; s++) sigaction(s, &action, nullptr);
    // Sends use MSG_NOSIGNAL; a pipe to a child that went away is an error
    // result, never the end of the service.
    signal(SIGPIPE, SIG_IGN);
    return true;
}
