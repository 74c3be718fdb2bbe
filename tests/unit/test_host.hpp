// A stand-in host for in-process runs: a fixed today, standard output and
// input captured, terminals on request, and any call failed on purpose.
#pragma once

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace testing_support {

class TestHost : public platform::Os {
public:
    TestHost() { previous_ = platform::SetHost(this); }
    ~TestHost() override { platform::SetHost(previous_); }

    // Fails the `nth` call (from 1) of `kind` with `fault`; several faults
    // may stand at once.
    void FailAt(platform::Call kind, int nth, platform::Fault fault) { faults_.push_back({kind, nth, fault}); }
    int Count(platform::Call kind) const { return counts_[static_cast<int>(kind)]; }

    platform::Status Before(platform::Call kind) override {
        int seen = ++counts_[static_cast<int>(kind)];
        if (on_call) on_call(kind, seen);
        for (const Fault& fault : faults_) {
            if (kind == fault.kind && seen == fault.nth) return {fault.fault, -1};
        }
        return {};
    }
    platform::Status GetIdentity(platform::Identity* identity) override {
        platform::Status status = Os::GetIdentity(identity);
        if (status.ok() && identity_) *identity = *identity_;
        return status;
    }
    // Who the run acts as, in place of the real process's credentials.
    void ActAs(platform::Identity identity) { identity_ = identity; }
    platform::Status MayWrite(platform::Handle folder, bool* may) override {
        platform::Status status = Os::MayWrite(folder, may);
        if (status.ok() && folder_writable) *may = *folder_writable;
        return status;
    }
    // What the host says of the folder's write permission, in place of the
    // real answer (which is always yes for root).
    std::optional<bool> folder_writable;
    platform::Status OtherWriters(platform::Handle file, platform::Writers* writers) override {
        platform::Status status = Os::OtherWriters(file, writers);
        if (status.ok() && other_writers) *writers = *other_writers;
        return status;
    }
    platform::Status Born(platform::Handle file, std::int64_t* nanoseconds) override {
        platform::Status status = Os::Born(file, nanoseconds);
        if (born && (status.ok() || status.fault == platform::Fault::kUnsupported)) {
            *nanoseconds = *born;
            return {};
        }
        return status;
    }
    // Who else may write an entry, and when an entry was made, in place of
    // what the host says.
    std::optional<platform::Writers> other_writers;
    std::optional<std::int64_t> born;
    // Called before every host call, with its kind and count: a test's way
    // to act as another process at an exact point of the run.
    std::function<void(platform::Call, int)> on_call;

    platform::Status WriteOutput(const void* bytes, std::size_t size, std::size_t* wrote) override {
        if (platform::Status refused = Before(platform::Call::kWriteOutput); !refused.ok()) return refused;
        output.append(static_cast<const char*>(bytes), size);
        events.push_back("out");
        *wrote = size;
        return {};
    }
    platform::Status WriteErrorOutput(const void* bytes, std::size_t size, std::size_t* wrote) override {
        if (platform::Status refused = Before(platform::Call::kWriteOutput); !refused.ok()) return refused;
        errors.append(static_cast<const char*>(bytes), size);
        *wrote = size;
        return {};
    }
    platform::Status ReadKey(char* key) override {
        events.push_back("key");
        if (keys.empty()) return {platform::Fault::kIo, -1};
        *key = keys.front();
        keys.erase(keys.begin());
        return {};
    }
    bool IsConsole(platform::Stream stream) override {
        return stream == platform::Stream::kInput ? input_terminal : output_terminal;
    }
    void ClearScreen() override {
        events.push_back("clear");
        Os::ClearScreen();
    }
    void SetColour7() override {
        events.push_back("colour");
        Os::SetColour7();
    }
    platform::Status RawKeyboard(bool raw) override {
        events.push_back(raw ? "raw" : "cooked");
        return {};
    }
    platform::Status DiscardKeys() override {
        events.push_back("flush");
        keys.clear();
        return {};
    }
    platform::Status IgnoreBreakKeys(bool ignore) override {
        events.push_back(ignore ? "ignore breaks" : "restore breaks");
        return Os::IgnoreBreakKeys(ignore);
    }
    std::chrono::year_month_day Today() override {
        ++today_reads;
        return today;
    }
    platform::LocalTime Now() override {
        return {static_cast<int>(today.year()), static_cast<int>(static_cast<unsigned>(today.month())),
                static_cast<int>(static_cast<unsigned>(today.day())), 12, 0, 0};
    }
    void Pause(std::chrono::milliseconds duration) override {
        events.push_back("pause");
        paused += duration;
    }

    std::chrono::year_month_day today{std::chrono::year{2026}, std::chrono::December, std::chrono::day{12}};
    int today_reads = 0;
    std::chrono::milliseconds paused{0};  // every pause asked for, in all
    bool input_terminal = false;
    bool output_terminal = false;
    std::string keys;  // what the keyboard holds, typed-ahead included
    std::string output;
    std::string errors;  // standard error
    std::vector<std::string> events;

private:
    platform::Os* previous_;
    std::array<int, static_cast<int>(platform::Call::kCount)> counts_{};
    struct Fault {
        platform::Call kind;
        int nth;
        platform::Fault fault;
    };
    std::vector<Fault> faults_;
    std::optional<platform::Identity> identity_;
};

// A fresh folder that the test works in, left again at the end.
class ScratchFolder {
public:
    ScratchFolder() {
        namespace fs = std::filesystem;
        std::random_device random;
        for (;;) {
            path_ = fs::temp_directory_path() / ("morvane-unit-" + std::to_string(random()));
            if (fs::create_directory(path_)) break;
        }
        previous_ = fs::current_path();
        fs::current_path(path_);
    }
    ~ScratchFolder() {
        std::filesystem::current_path(previous_);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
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
