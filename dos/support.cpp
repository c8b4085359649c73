// What the compiler and the C++ library headers expect from their run-time
// libraries, which are 32-bit code and cannot run in 16-bit mode.  The
// program is built without exceptions, so the library's throw points end
// the run instead.  May call runtime.h.
#include <bits/functexcept.h>
#include <cerrno>
#include <cstddef>

#include "runtime.h"

namespace {
int error_number;
}

extern "C" {

int *__errno_location() { return &error_number; }

// The destructors of static objects are not run: see exit().
void *__dso_handle;
int __cxa_atexit(void (*)(void *), void *, void *) { return 0; }

void __cxa_pure_virtual() { runtime_failure("pure virtual call"); }

}

namespace std {

// A request for more memory than there is goes the way of any allocation
// that fails.
void __throw_bad_alloc() { memory_exhausted(); }
void __throw_bad_array_new_length() { __throw_bad_alloc(); }
void __throw_length_error(const char *) { __throw_bad_alloc(); }

void __throw_logic_error(const char *what) { runtime_failure(what); }
void __throw_out_of_range(const char *what) { runtime_failure(what); }
void __throw_out_of_range_fmt(const char *what, ...) { runtime_failure(what); }
void __throw_invalid_argument(const char *what) { runtime_failure(what); }

void __glibcxx_assert_fail(const char *, int, const char *, const char *condition) noexcept {
    runtime_failure(condition != nullptr ? condition : "assertion failed");
}

}  // namespace std
