// The C library's memory, string and letter functions that the program and the
// compiler's own code call.  Built so that the compiler does not turn these
// loops back into calls of themselves.  Calls nothing.
#include <cstddef>

extern "C" {

void *memcpy(void *to, const void *from, std::size_t size) {
    char *t = static_cast<char *>(to);
    const char *f = static_cast<const char *>(from);
    while (size-- > 0)
        *t++ = *f++;
    return to;
}

void *memmove(void *to, const void *from, std::size_t size) {
    char *t = static_cast<char *>(to);
    const char *f = static_cast<const char *>(from);
    if (t <= f)
        return memcpy(to, from, size);
    while (size-- > 0)
        t[size] = f[size];
    return to;
}

void *memset(void *to, int value, std::size_t size) {
    char *t = static_cast<char *>(to);
    while (size-- > 0)
        *t++ = static_cast<char>(value);
    return to;
}

int memcmp(const void *a, const void *b, std::size_t size) {
    const unsigned char *x = static_cast<const unsigned char *>(a);
    const unsigned char *y = static_cast<const unsigned char *>(b);
    for (; size > 0; --size, ++x, ++y)
        if (*x != *y)
            return *x < *y ? -1 : 1;
    return 0;
}

void *memchr(const void *data, int value, std::size_t size) {
    const unsigned char *d = static_cast<const unsigned char *>(data);
    for (; size > 0; --size, ++d)
        if (*d == static_cast<unsigned char>(value))
            return const_cast<unsigned char *>(d);
    return nullptr;
}

void *memrchr(const void *data, int value, std::size_t size) {
    const unsigned char *d = static_cast<const unsigned char *>(data);
    while (size-- > 0)
        if (d[size] == static_cast<unsigned char>(value))
            return const_cast<unsigned char *>(d + size);
    return nullptr;
}

std::size_t strlen(const char *text) {
    std::size_t length = 0;
    while (text[length] != '\0')
        ++length;
    return length;
}

int strcmp(const char *a, const char *b) {
    for (; *a != '\0' && *a == *b; ++a, ++b)
        continue;
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

char *strcpy(char *to, const char *from) {
    return static_cast<char *>(memcpy(to, from, strlen(from) + 1));
}

// DOS names are ASCII: only A to Z have small letters.
int tolower(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

}
