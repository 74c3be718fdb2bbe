// The Win32 backend's command line: the program's own text as typed, in
// UTF-8, and where its image was loaded.
#include <stdlib.h>

#include <algorithm>
#include <cstring>

#include "platform/windows/windows.hpp"
// After windows.h, which it needs.
#include <shellapi.h>

namespace platform {
namespace {

// Whether argv is the words the C runtime made of this program's own command
// line, rather than words a caller in the program made up (the tests).
bool IsOwnCommandLine(int argc, const char* const* argv) {
    if (argv == nullptr || __argv == nullptr || argc != __argc) return false;
    for (int i = 0; i < argc; ++i) {
        if (argv[i] == nullptr || __argv[i] == nullptr || std::strcmp(argv[i], __argv[i]) != 0) return false;
    }
    return true;
}

}  // namespace

std::string CommandTail(int argc, const char* const* argv) {
    std::string tail;
    if (IsOwnCommandLine(argc, argv)) {
        // The program's own command line: the raw text after the program
        // name, quotes and blanks as typed, as DOS gave its command tail.
        const wchar_t* line = GetCommandLineW();
        if (*line == L'"') {
            ++line;
            while (*line != L'\0' && *line != L'"') ++line;
            if (*line == L'"') ++line;
        } else {
            while (*line != L'\0' && *line != L' ' && *line != L'\t') ++line;
        }
        tail = win::Narrow(line);
    } else {
        // Words handed over by a caller in the program (the tests): joined
        // with single blanks, as on POSIX.
        tail = host::JoinedWords(argc, argv);
    }
    if (auto cr = tail.find('\r'); cr != std::string::npos) tail.resize(cr);
    return tail;
}

std::vector<std::string> Arguments(int argc, const char* const* argv) {
    if (!IsOwnCommandLine(argc, argv)) return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
    // The words of the UTF-16 command line, split by the rules the C runtime
    // follows; the ANSI argv would have lost every character outside the
    // code page ("Käufer" on a Greek system, any Chinese name).
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (words == nullptr) return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
    std::vector<std::string> arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(win::Narrow(words[i]));
    LocalFree(words);
    return arguments;
}

std::uintptr_t LoadAddress() { return reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr)); }

}  // namespace platform
