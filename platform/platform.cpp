// What every backend shares: the Os in force, and the console and keyboard
// built on the seam.
#include "platform/platform.hpp"

namespace platform {
namespace {

Os default_os;
Os* current = &default_os;

}  // namespace

Os& Host() { return *current; }

Os* SetHost(Os* os) {
    Os* previous = current;
    current = os != nullptr ? os : &default_os;
    return previous;
}

std::chrono::year_month_day Os::Today() {
    LocalTime now = Now();
    return std::chrono::year_month_day{std::chrono::year{now.year},
                                       std::chrono::month{static_cast<unsigned>(now.month)},
                                       std::chrono::day{static_cast<unsigned>(now.day)}};
}

#ifdef _WIN32
// A named mutex does not say who holds it.
Status Os::FolderHolder(Handle, long* process) {
    if (Status refused = Before(Call::kFolderHolder); !refused.ok()) return refused;
    *process = 0;
    return {Fault::kUnsupported, 0};
}
#endif

Console::Console()
    : output_terminal_(Host().IsConsole(Stream::kOutput)), input_terminal_(Host().IsConsole(Stream::kInput)) {}

void Console::WriteRaw(std::string_view bytes) {
    while (!bytes.empty()) {
        std::size_t wrote = 0;
        if (!Host().WriteOutput(bytes.data(), bytes.size(), &wrote).ok() || wrote == 0) return;
        bytes.remove_prefix(wrote);
    }
}

void Console::ClearScreen() {
    if (output_terminal_) Host().ClearScreen();
}

void Console::SetTextColour7() {
    if (output_terminal_) Host().SetColour7();
}

void Console::PrintLine(std::string_view text) {
    std::string line(text);
    line += "\r\n";
    WriteRaw(line);
}

RawKeyboard::RawKeyboard() : raw_(Host().RawKeyboard(true).ok()) {}

RawKeyboard::~RawKeyboard() {
    if (raw_) Host().RawKeyboard(false);
}

void RawKeyboard::WaitForKey() {
    Host().DiscardKeys();
    char key;
    Host().ReadKey(&key);
}

}  // namespace platform
