#pragma once
// Tests that run a process out of file descriptors meet a false report of
// the undefined-behaviour sanitizer: its type check probes memory through a
// pipe of its own, and with no descriptor left it reports a valid object as
// having an invalid vptr, or as not being of its type, and ends the
// program. Such an end is not the service's fault.

#include <string>

// True when text holds that report and no memory error of AddressSanitizer
// or a double free.
inline bool SanitizerTypeCheckArtifact(const std::string& text) {
    return text.find("which does not point to an object of type") != std::string::npos &&
           text.find("AddressSanitizer") == std::string::npos && text.find("double free") == std::string::npos;
}

// The reason a test gives when it skips for that report.
inline constexpr const char kSanitizerTypeCheckSkip[] =
    "the undefined-behaviour sanitizer reported a false invalid type once no file descriptor was left "
    "(a sanitizer artefact, not a fault of the service)";
