// A stand-in host for in-process runs: a fixed today, standard output and
// input captured, terminals on request, and any call failed on purpose.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace testing_support {

class TestHost : public platform::Os {
public:
    TestHost() { previous_ = platform::SetHost(this); }
    ~TestHost() override { platform::SetHost(previous_); }

    // Fails the `nth` call (from 1) of `kind` with `error`; several faults
    // may stand at once.
    void FailAt(platform::Call kind, int nth, int error) { faults_.push_back({kind, nth, error}); }
    int Count(platform::Call kind) const { return counts_[static_cast<int>(kind)]; }

    long Before(platform::Call kind) override {
        int seen = ++counts_[static_cast<int>(kind)];
        if (on_call) on_call(kind, seen);
        for (const Fault& fault : faults_) {
            if (kind == fault.kind && seen == fault.nth) return -fault.error;
        }
        return 0;
    }
    long GetIdentity(platform::Identity* identity) override {
        long rc = Os::GetIdentity(identity);
        if (rc == 0 && identity_) *identity = *identity_;
        return rc;
    }
    // Who the run acts as, in place of the real process's credentials.
    void ActAs(platform::Identity identity) { identity_ = identity; }
    // Called before every host call, with its kind and count: a test's way
    // to act as another process at an exact point of the run.
    std::function<void(platform::Call, int)> on_call;
    long Close(int fd) override {
        // Linux lets go of the descriptor even when close reports an error.
        long result = Os::Close(fd);
        if (result < 0) ::close(fd);
        return result;
    }
    long Write(int fd, const void* buffer, std::size_t size) override {
        if (fd == STDOUT_FILENO) {
            output.append(static_cast<const char*>(buffer), size);
            events.push_back("out");
            return static_cast<long>(size);
        }
        return Os::Write(fd, buffer, size);
    }
    long Read(int fd, void* buffer, std::size_t size) override {
        if (fd == STDIN_FILENO) {
            events.push_back("key");
            if (keys.empty() || size == 0) return 0;
            *static_cast<char*>(buffer) = keys.front();
            keys.erase(keys.begin());
            return 1;
        }
        return Os::Read(fd, buffer, size);
    }
    long IsTerminal(int fd) override {
        return (fd == STDIN_FILENO && input_terminal) || (fd == STDOUT_FILENO && output_terminal) ? 1 : 0;
    }
    long GetTerm(int, struct termios* state) override {
        *state = {};
        return 0;
    }
    long SetTerm(int, const struct termios*) override {
        events.push_back("term");
        return 0;
    }
    long FlushInput(int) override {
        events.push_back("flush");
        keys.clear();
        return 0;
    }
    long Signal(int signal, const struct sigaction* action, struct sigaction* previous) override {
        events.push_back(std::string(action->sa_handler == SIG_IGN ? "ignore " : "restore ") +
                         std::to_string(signal));
        return Os::Signal(signal, action, previous);
    }
    std::chrono::year_month_day Today() override {
        ++today_reads;
        return today;
    }
    void Pause(std::chrono::milliseconds) override { events.push_back("pause"); }

    std::chrono::year_month_day today{std::chrono::year{2026}, std::chrono::December, std::chrono::day{12}};
    int today_reads = 0;
    bool input_terminal = false;
    bool output_terminal = false;
    std::string keys;  // what the keyboard holds, typed-ahead included
    std::string output;
    std::vector<std::string> events;

private:
    platform::Os* previous_;
    std::array<int, static_cast<int>(platform::Call::kCount)> counts_{};
    struct Fault {
        platform::Call kind;
        int nth;
        int error;
    };
    std::vector<Fault> faults_;
    std::optional<platform::Identity> identity_;
};

// A fresh folder that the test works in, left again at the end.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvane-unit-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~ScratchFolder() {
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(path_);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

inline std::string Record(int number, const std::string& data, const std::string& last_date) {
    std::string record(45, ' ');
    record[0] = static_cast<char>(number & 0xFF);
    record[1] = static_cast<char>((number >> 8) & 0xFF);
    record.replace(2, std::min<std::size_t>(data.size(), 33), data.substr(0, 33));
    record.replace(35, 10, last_date.substr(0, 10));
    return record;
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace testing_support
