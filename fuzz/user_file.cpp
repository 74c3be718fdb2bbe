// The user file as the tools read it, and a backup as `morvane-users
// restore` judges it, on real files in a throwaway folder.
//
// - Read as the user file, the bytes give (length + 22) / 45 records (a
//   trailing part of 23 bytes or more is one more record), each the file's
//   45 bytes from its place, with zeros past the end.
// - Named as the backup to restore, they are taken exactly when they are a
//   whole number of records: the user file then holds them byte for byte,
//   the index is gone, and the old user file is in the backup folder.
//   Otherwise the status is 63 and nothing in the folder changed.
//
// Input: the file's bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "users/users.hpp"

namespace fs = std::filesystem;

namespace {

fs::path base;

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Put(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

[[noreturn]] void Wrong(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void ReadAsUserFile(const fs::path& folder, const std::string& bytes) {
    Put(folder / "MORVANE.USE", bytes);
    userfiles::Folder open(folder.string());
    users::Users read = users::ReadUsers(open);
    if (!read.source || *read.source != "MORVANE.USE") Wrong("the user file was not the one read");
    if (read.length != static_cast<std::int64_t>(bytes.size())) Wrong("the length read is not the file's");
    const std::size_t records = (bytes.size() + 22) / 45;
    if (read.records.size() != records) Wrong("not (length + 22) / 45 records");
    for (std::size_t r = 0; r < records; ++r) {
        for (std::size_t i = 0; i < 45; ++i) {
            const std::size_t at = r * 45 + i;
            const unsigned char want = at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : 0;
            if (read.records[r][i] != want) Wrong("a record's byte is not the file's");
        }
    }
}

void Restore(const fs::path& folder, const std::string& bytes) {
    const std::string old(90, 'o');
    Put(folder / "MORVANE.USE", old);
    Put(folder / "MORVANE.NDX", "index");
    Put(folder / "backup.USE", bytes);
    const std::string where = folder.string();
    const std::string backup = (folder / "backup.USE").string();
    const char* argv[] = {"morvane-users", "-C", where.c_str(), "restore", backup.c_str()};
    const int status = users::Main(5, argv);
    fs::current_path(base);  // the command enters the folder

    const bool whole = bytes.size() % 45 == 0;
    if (status != (whole ? 0 : 63)) {
        std::fprintf(stderr, "%zu bytes: status %d\n", bytes.size(), status);
        Wrong("a restore's status does not follow the backup's length");
    }
    if (Slurp(folder / "backup.USE") != bytes) Wrong("the backup changed");
    if (whole && bytes == old) {
        // The user file already holds it: nothing to change, nothing to record.
        if (Slurp(folder / "MORVANE.USE") != old || !fs::exists(folder / "MORVANE.NDX")) {
            Wrong("a restore of what the user file holds changed the folder");
        }
        if (fs::exists(folder / "morvane-backups") && !fs::is_empty(folder / "morvane-backups")) {
            Wrong("a restore that changed nothing recorded a change");
        }
        return;
    }
    if (!whole) {
        if (Slurp(folder / "MORVANE.USE") != old || !fs::exists(folder / "MORVANE.NDX")) {
            Wrong("a refused backup changed the folder");
        }
        return;
    }
    if (Slurp(folder / "MORVANE.USE") != bytes) Wrong("the restored user file is not the backup byte for byte");
    if (fs::exists(folder / "MORVANE.NDX")) Wrong("the index stayed");
    std::vector<fs::path> saved;
    for (const auto& entry : fs::directory_iterator(folder / "morvane-backups")) saved.push_back(entry.path());
    // The file from outside is copied into the store, so that the way back to
    // it stays, and the old user file is backed up beside it.
    std::vector<std::string> contents;
    for (const fs::path& path : saved) contents.push_back(Slurp(path));
    std::sort(contents.begin(), contents.end());
    std::vector<std::string> expected = {old, bytes};
    std::sort(expected.begin(), expected.end());
    if (contents != expected) Wrong("the old user file and the backup put back were not both kept");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const fs::path shm("/dev/shm");  // no disk flushes where there is a memory file system
    std::error_code error;
    base = fs::is_directory(shm, error) ? shm : fs::temp_directory_path();
    base /= "morvane-fuzz-user-file-" + std::to_string(std::random_device{}());
    fs::create_directories(base);
    fs::current_path(base);
    std::atexit([] {
        std::error_code ignored;
        fs::current_path(base.parent_path(), ignored);
        fs::remove_all(base, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const fs::path folder = base / "run";
    fs::remove_all(folder);
    fs::create_directory(folder);
    ReadAsUserFile(folder, bytes);
    fs::remove(folder / "MORVANE.USE");
    Restore(folder, bytes);
    fs::remove_all(folder);
    return 0;
}
