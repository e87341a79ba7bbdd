// Whether this test program was built under a sanitizer (scripts/sanitize.sh), and which: a few
// tests measure what a sanitizer changes (resident memory) or need the product build's folder.
#pragma once

namespace testing_support {

#if defined(__has_feature)
#define TOLVANE_TEST_HAS_FEATURE(x) __has_feature(x)
#else
#define TOLVANE_TEST_HAS_FEATURE(x) 0
#endif

#if defined(__SANITIZE_ADDRESS__) || TOLVANE_TEST_HAS_FEATURE(address_sanitizer)
inline constexpr bool built_under_address_sanitizer = true;
#else
inline constexpr bool built_under_address_sanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || TOLVANE_TEST_HAS_FEATURE(thread_sanitizer)
inline constexpr bool built_under_thread_sanitizer = true;
#else
inline constexpr bool built_under_thread_sanitizer = false;
#endif

#undef TOLVANE_TEST_HAS_FEATURE

inline constexpr bool built_under_sanitizer = built_under_address_sanitizer || built_under_thread_sanitizer;

}  // namespace testing_support
