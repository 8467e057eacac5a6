/*
 * Turns the runtime's UTF-8 and UTF-16 conversions into C++ strings on Windows; a unique_ptr frees
 * each C buffer, and a null result becomes an empty string.
 */
#include "names.h"

#if defined(_WIN32)
#include <cstdlib>
#include <memory>

#include "runtime/runtime.h"

namespace qelbor {

std::wstring wideName(const std::string& utf8) {
    const std::unique_ptr<wchar_t, void (*)(void*)> wide(wideFromUtf8(utf8.c_str()), std::free);
    return wide ? std::wstring(wide.get()) : std::wstring();
}

std::string utf8Name(const wchar_t* wide) {
    const std::unique_ptr<char, void (*)(void*)> utf8(utf8FromWide(wide), std::free);
    return utf8 ? std::string(utf8.get()) : std::string();
}

}  // namespace qelbor
#endif
