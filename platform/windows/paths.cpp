// The Win32 backend's paths: '\' and '/' alike as separators, drive letters
// and UNC paths, shown with '\' as Windows programs show them.
#include "platform/windows/windows.hpp"

namespace platform {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool HasDrive(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// How much of `path` is its root: "C:\", "C:", "\", or "\\server\share\".
std::size_t RootLength(std::string_view path) {
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        // \\server\share (or \\?\C:\), the share being part of the root.
        std::size_t at = 2;
        for (int part = 0; part < 2 && at < path.size(); ++part) {
            while (at < path.size() && !IsSeparator(path[at])) ++at;
            if (at < path.size()) ++at;
        }
        return at;
    }
    if (HasDrive(path)) return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
    return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

}  // namespace

bool IsAbsolutePath(std::string_view path) { return RootLength(path) > 0; }

std::string JoinPath(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (path.empty()) return std::string(name);
    if (!IsSeparator(path.back()) && !(path.size() == 2 && HasDrive(path))) path += '\\';
    path += name;
    return path;
}

PathParts SplitPath(std::string_view path) {
    const std::size_t root = RootLength(path);
    std::size_t last = path.size();
    while (last > root && !IsSeparator(path[last - 1])) --last;
    if (last <= root) return {std::string(path.substr(0, root)), std::string(path.substr(root))};
    // The folder without its trailing separator, but a root stays whole.
    std::size_t end = last - 1;
    while (end > root && IsSeparator(path[end - 1])) --end;
    return {std::string(path.substr(0, end)), std::string(path.substr(last))};
}

std::string NativePath(std::string_view path) {
    std::string native(path);
    for (char& c : native) {
        if (c == '/') c = '\\';
    }
    return native;
}

bool AsksForHelp(std::string_view word) { return word == "/?"; }

std::string_view LineEnd() { return "\r\n"; }

}  // namespace platform
