// QM_UNDER_SANITIZER is defined when the tests are built with
// AddressSanitizer or ThreadSanitizer (g++ and clang spell the check
// differently). Tests that measure CPU time or starve the process of
// descriptors only report under them: the runtimes slow code down many times
// and open descriptors of their own.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QM_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QM_UNDER_SANITIZER 1
#endif
#endif
