// File names as the doors hand them to Windows: UTF-8 inside, UTF-16 for
// the wide calls, converted in one place (runtime/) for every door and the
// module alike.
#ifndef QELBOR_READER_NAMES_H
#define QELBOR_READER_NAMES_H

#if defined(_WIN32)
#include <string>

namespace qelbor {

// Empty when `utf8` is not valid UTF-8.
std::wstring wideName(const std::string& utf8);
// An unpaired surrogate becomes U+FFFD.
std::string utf8Name(const wchar_t* wide);

}  // namespace qelbor
#endif

#endif
