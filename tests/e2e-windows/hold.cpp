// Stands in for another program in the run's folder, for the end-to-end tests
// of the Windows build:
//   morvane-e2e-hold folder      holds the current folder's one-run guard, as a run does
//   morvane-e2e-hold open FILE   keeps FILE open for reading and writing, as the
//                                application keeps its user file
// It writes "ready" once it holds, and lets go when its standard input ends.
#include <cstdio>
#include <cstring>

#include "platform/platform.hpp"

int main(int argc, char** argv) {
    platform::Handle folder;
    std::FILE* file = nullptr;
    if (argc == 2 && std::strcmp(argv[1], "folder") == 0) {
        if (!platform::Host().OpenFolder("", &folder).ok() || !platform::Host().LockFolder(folder).ok()) {
            std::puts("cannot hold the folder");
            return 1;
        }
    } else if (argc == 3 && std::strcmp(argv[1], "open") == 0) {
        // The C library's open shares reading and writing with everyone.
        file = std::fopen(argv[2], "r+b");
        if (file == nullptr) {
            std::puts("cannot open the file");
            return 1;
        }
    } else {
        std::puts("usage: morvane-e2e-hold folder | open FILE");
        return 2;
    }
    std::puts("ready");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    if (file != nullptr) std::fclose(file);
    return 0;
}
