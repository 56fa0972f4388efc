#pragma once
// The sanitizer build checks every memory access and runs several times
// slower; the heaviest tests shrink their inputs and rounds there. Every case
// still runs: only sizes and repetitions differ.

#include <cstddef>

namespace vxtest {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// `full` in an ordinary build, `sanitized` under the sanitizers.
constexpr size_t Scaled(size_t full, size_t sanitized) { return kSanitized ? sanitized : full; }

}  // namespace vxtest
