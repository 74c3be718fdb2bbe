// The morvane-users command line: whatever the words, the program ends with
// 0..3 or a numbered error that has a message, and never crashes or aborts.
// It only parses: a stand-in host refuses every operation with the fault the
// input chooses, so no word can reach a file, whatever folder or path it
// names, and a usage error (2) must come before the first operation.
//
// Input: a byte choosing the fault, then the words, separated by NUL bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "failure/failure.hpp"
#include "platform/platform.hpp"
#include "users/users.hpp"

namespace {

class Refusing : public platform::Os {
public:
    platform::Fault fault = platform::Fault::kAccessDenied;
    int asked = 0;  // operations asked for before the end

    platform::Status Before(platform::Call) override {
        ++asked;
        return {fault, 0};
    }
    // Output is swallowed, never written: the parser's messages are not
    // what is tested, and they would flood the log.
    platform::Status WriteOutput(const void*, std::size_t size, std::size_t* wrote) override {
        *wrote = size;
        return {};
    }
    platform::Status WriteErrorOutput(const void*, std::size_t size, std::size_t* wrote) override {
        *wrote = size;
        return {};
    }
    bool IsConsole(platform::Stream) override { return false; }
    void ClearScreen() override {}
    void SetColour7() override {}
    platform::Status IgnoreBreakKeys(bool) override {
        ++asked;
        return {fault, 0};
    }
    platform::Status RawKeyboard(bool) override { return {fault, 0}; }
    platform::Status ReadKey(char*) override { return {fault, 0}; }
    void Pause(std::chrono::milliseconds) override {}
};

constexpr int kFaults = static_cast<int>(platform::Fault::kOther);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return -1;
    Refusing host;
    host.fault = static_cast<platform::Fault>(1 + data[0] % kFaults);  // never kNone
    std::vector<std::string> words{"morvane-users"};
    std::string word;
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (size > 1) words.push_back(word);
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());

    platform::Os* previous = platform::SetHost(&host);
    const int status = users::Main(static_cast<int>(argv.size()), argv.data());
    platform::SetHost(previous);

    const bool known = status >= 0 && (status <= 3 || failure::MessageText(status) != "Unprintable error");
    if (!known) {
        std::fprintf(stderr, "status %d is neither 0..3 nor a numbered error\n", status);
        std::abort();
    }
    if (status == 2 && host.asked != 0) {
        std::fprintf(stderr, "a usage error after %d operations\n", host.asked);
        std::abort();
    }
    return 0;
}
