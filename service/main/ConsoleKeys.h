#pragma once
// The console of "-run": single keys on standard input control the service
// that runs in the foreground.

// Called for each key the console acts on.
struct ConsoleKeyActions {
    void (*shutdown)();  // a lone ESC, "a" or "A"; ends the loop
    void (*reload)();    // "s" or "S"
    void (*reloadUrlDatabase)();  // "u" or "U"; may be null
};

// When standard input is a terminal, switches it to single-key input
// without echo (Ctrl-C still raises SIGINT); RestoreConsoleMode undoes it.
void SetConsoleKeyMode();
// Puts the terminal back as SetConsoleKeyMode found it; safe to call more
// than once and from an exit handler.
void RestoreConsoleMode();

// Reads single characters from standard input until a shutdown key, the end
// of input or a read error, calling the matching action; other characters
// and the escape sequences of arrow and function keys are ignored.
void ConsoleKeyLoop(const ConsoleKeyActions& actions);

// Starts ConsoleKeyLoop on a detached thread; false when the thread cannot be
// started. actions must live until the loop ends.
bool StartConsoleKeyThread(const ConsoleKeyActions* actions);
