// What every backend shares: the Os in force, its operations in front of the
// backend's (the one place a test's fault comes in, and where transient holds
// are waited out), and the console and keyboard built on the seam.
#include <algorithm>

#include "platform/host.hpp"
#include "platform/platform.hpp"

namespace platform {
namespace {

// SetHost maps a null argument back to default_os, so current is never null.
Os default_os;
Os* current = &default_os;

// Every operation of the default Os reaches the host through here: the Os
// in force is asked first (Before), so a stand-in fails any call of any kind
// without a hook in the backends, as a wrapper around the host would.
template <typename Operation>
Status Through(Os& os, Call kind, Operation&& host) {
    // A refusal from Before is returned as it stands, and the host is not called at all.
    if (Status refused = os.Before(kind); !refused.ok()) return refused;
    return host();
}

// A sharing violation or lock that another program holds for a moment is
// tried again after a pause that doubles from 10 ms up to a quarter second,
// until about kPatience has passed; each try is a call of its own for the
// fault seam, so a stand-in can hold for N tries, or for ever.
template <typename Operation>
Status Patiently(Os& os, Call kind, Operation&& host) {
    // The pauses run 10, 20, 40, 80 and 160 ms, then 250 ms each time. After five pauses, 310 ms
    // have been waited. The loop ends on any fault other than kSharing, or once waited reaches
    // kPatience, and it still makes one more try after the last pause.
    std::chrono::milliseconds waited{0};
    std::chrono::milliseconds pause{10};
    for (;;) {
        Status status = Through(os, kind, host);
        if (status.fault != Fault::kSharing || waited >= kPatience) return status;
        os.Pause(pause);
        waited += pause;
        pause = std::min(pause * 2, std::chrono::milliseconds{250});
    }
}

}  // namespace

Os& Host() { return *current; }

// Returns the Os that was in force, so a caller can put it back later.
Os* SetHost(Os* os) {
    Os* previous = current;
    current = os != nullptr ? os : &default_os;
    return previous;
}

// Builds the date from the local Now's year, month and day fields, with no check of their ranges.
std::chrono::year_month_day Os::Today() {
    LocalTime now = Now();
    return std::chrono::year_month_day{std::chrono::year{now.year},
                                       std::chrono::month{static_cast<unsigned>(now.month)},
                                       std::chrono::day{static_cast<unsigned>(now.day)}};
}

Status Os::OpenFolder(std::string_view at, Handle* folder) {
    return Through(*this, Call::kOpenFolder, [&] { return host::OpenFolder(at, folder); });
}
Status Os::LockFolder(Handle folder) {
    return Through(*this, Call::kLockFolder, [&] { return host::LockFolder(folder); });
}
Status Os::FolderHolder(Handle folder, long* process) {
    return Through(*this, Call::kFolderHolder, [&] { return host::FolderHolder(folder, process); });
}
Status Os::ListFolder(Handle folder, std::vector<std::string>* names) {
    return Through(*this, Call::kListFolder, [&] { return host::ListFolder(folder, names); });
}
Status Os::LookUp(Handle folder, const std::string& name, EntryInfo* info) {
    // Only LookUp, OpenFile, CreateFile, CreateFileLike, Delete, Replace and Rename wait out
    // sharing faults; every other call is tried once.
    return Patiently(*this, Call::kLookUp, [&] { return host::LookUp(folder, name, info); });
}
Status Os::MakeFolder(Handle folder, const std::string& name) {
    return Through(*this, Call::kMakeFolder, [&] { return host::MakeFolder(folder, name); });
}
Status Os::ChangeFolder(std::string_view path) {
    return Through(*this, Call::kChangeFolder, [&] { return host::ChangeFolder(path); });
}
Status Os::CurrentFolder(std::string* path) {
    return Through(*this, Call::kCurrentFolder, [&] { return host::CurrentFolder(path); });
}
Status Os::MayWrite(Handle folder, bool* may) {
    return Through(*this, Call::kMayWrite, [&] { return host::MayWrite(folder, may); });
}
Status Os::OpenFile(Handle folder, const std::string& name, Handle* file) {
    return Patiently(*this, Call::kOpenFile, [&] { return host::OpenFile(folder, name, file); });
}
Status Os::CreateFile(Handle folder, const std::string& name, Handle* file, Access access) {
    return Patiently(*this, Call::kCreateFile, [&] { return host::CreateFile(folder, name, file, access); });
}
Status Os::CreateFileLike(Handle folder, const std::string& name, Handle like, Handle* file) {
    // It shares Call::kCreateFile with CreateFile, so a fault aimed at that kind hits both.
    return Patiently(*this, Call::kCreateFile, [&] { return host::CreateFileLike(folder, name, like, file); });
}
Status Os::Read(Handle file, void* buffer, std::size_t size, std::size_t* got) {
    return Through(*this, Call::kRead, [&] { return host::Read(file, buffer, size, got); });
}
Status Os::Write(Handle file, const void* buffer, std::size_t size, std::size_t* wrote) {
    return Through(*this, Call::kWrite, [&] { return host::Write(file, buffer, size, wrote); });
}
Status Os::SeekTo(Handle file, std::int64_t offset) {
    return Through(*this, Call::kSeek, [&] { return host::SeekTo(file, offset); });
}
Status Os::NextData(Handle file, std::int64_t from, std::int64_t* start, std::int64_t* end) {
    // It shares Call::kSeek with SeekTo.
    return Through(*this, Call::kSeek, [&] { return host::NextData(file, from, start, end); });
}
Status Os::FileInfo(Handle file, EntryInfo* info) {
    return Through(*this, Call::kFileInfo, [&] { return host::FileInfo(file, info); });
}
Status Os::Born(Handle file, std::int64_t* nanoseconds) {
    return Through(*this, Call::kBorn, [&] { return host::Born(file, nanoseconds); });
}
Status Os::OtherWriters(Handle file, Writers* writers) {
    return Through(*this, Call::kOtherWriters, [&] { return host::OtherWriters(file, writers); });
}
Status Os::Close(Handle file) {
    // The handle is let go whatever the outcome, a failure on purpose included.
    Status refused = Before(Call::kClose);
    // The host close runs even when Before refuses, and the refusal is returned instead of the
    // host's result.
    Status closed = host::Close(file);
    return refused.ok() ? closed : refused;
}
Status Os::FlushFile(Handle file) {
    return Through(*this, Call::kFlushFile, [&] { return host::FlushFile(file); });
}
Status Os::FlushFileSystem(Handle file) {
    return Through(*this, Call::kFlushFileSystem, [&] { return host::FlushFileSystem(file); });
}
Status Os::CarryOwner(Handle file, const EntryInfo& like) {
    return Through(*this, Call::kCarryOwner, [&] { return host::CarryOwner(file, like); });
}
Status Os::CarryMode(Handle file, const EntryInfo& like) {
    return Through(*this, Call::kCarryMode, [&] { return host::CarryMode(file, like); });
}
Status Os::ListAttributes(Handle file, std::vector<std::string>* names) {
    return Through(*this, Call::kListAttributes, [&] { return host::ListAttributes(file, names); });
}
Status Os::ReadAttribute(Handle file, const std::string& name, std::vector<unsigned char>* value) {
    return Through(*this, Call::kReadAttribute, [&] { return host::ReadAttribute(file, name, value); });
}
Status Os::WriteAttribute(Handle file, const std::string& name, const std::vector<unsigned char>& value) {
    return Through(*this, Call::kWriteAttribute, [&] { return host::WriteAttribute(file, name, value); });
}
Status Os::GetIdentity(Identity* identity) {
    return Through(*this, Call::kIdentity, [&] { return host::GetIdentity(identity); });
}
Status Os::Delete(Handle folder, const std::string& name) {
    return Patiently(*this, Call::kDelete, [&] { return host::Delete(folder, name); });
}
Status Os::Replace(Handle folder, const std::string& from, const std::string& to) {
    return Patiently(*this, Call::kReplace, [&] { return host::Replace(folder, from, to); });
}
Status Os::Rename(Handle folder, const std::string& from, const std::string& to) {
    return Patiently(*this, Call::kRename, [&] { return host::Rename(folder, from, to); });
}
Status Os::FlushFolder(Handle folder) {
    return Through(*this, Call::kFlushFolder, [&] { return host::FlushFolder(folder); });
}

// IsConsole, ClearScreen, SetColour7, Now and Pause go straight to the host, without Before, so
// the Os in force is not asked about them here.
bool Os::IsConsole(Stream stream) { return host::IsConsole(stream); }
Status Os::WriteOutput(const void* bytes, std::size_t size, std::size_t* wrote) {
    return Through(*this, Call::kWriteOutput, [&] { return host::WriteOutput(bytes, size, wrote); });
}
Status Os::WriteErrorOutput(const void* bytes, std::size_t size, std::size_t* wrote) {
    // It shares Call::kWriteOutput with standard output, so one fault on that kind covers both
    // streams.
    return Through(*this, Call::kWriteOutput, [&] { return host::WriteErrorOutput(bytes, size, wrote); });
}
void Os::ClearScreen() { host::ClearScreen(); }
void Os::SetColour7() { host::SetColour7(); }
Status Os::IgnoreBreakKeys(bool ignore) {
    return Through(*this, Call::kBreakKeys, [&] { return host::IgnoreBreakKeys(ignore); });
}
Status Os::RawKeyboard(bool raw) {
    return Through(*this, Call::kKeyboard, [&] { return host::RawKeyboard(raw); });
}
Status Os::DiscardKeys() {
    return Through(*this, Call::kDiscardKeys, [&] { return host::DiscardKeys(); });
}
Status Os::ReadKey(char* key) {
    return Through(*this, Call::kReadKey, [&] { return host::ReadKey(key); });
}
LocalTime Os::Now() { return host::Now(); }
void Os::Pause(std::chrono::milliseconds duration) { host::Pause(duration); }

// Whether each stream is a terminal is asked once, of the Os in force at construction.
Console::Console()
    : output_terminal_(Host().IsConsole(Stream::kOutput)), input_terminal_(Host().IsConsole(Stream::kInput)) {}

void Console::WriteRaw(std::string_view bytes) {
    while (!bytes.empty()) {
        std::size_t wrote = 0;
        // Partial writes are resumed from where they stopped. A failed or zero-byte write ends the
        // loop, so it cannot spin, and the rest of the text is dropped without a report.
        if (!Host().WriteOutput(bytes.data(), bytes.size(), &wrote).ok() || wrote == 0) return;
        bytes.remove_prefix(wrote);
    }
}

void Console::ClearScreen() {
    // Screen and colour control are sent only to a terminal, so redirected output carries none of
    // it.
    if (output_terminal_) Host().ClearScreen();
}

void Console::SetTextColour7() {
    if (output_terminal_) Host().SetColour7();
}

void Console::PrintLine(std::string_view text) {
    std::string line(text);
    // PrintLine always ends a line with CR LF, whatever LineEnd gives; HostLines is the one that
    // follows the host.
    line += "\r\n";
    WriteRaw(line);
}

std::string host::JoinedWords(int argc, const char* const* argv) {
    std::string tail;
    // argv[0] is skipped: {"prog", "30", "x"} gives "30 x", and a command with no words gives "".
    for (int i = 1; i < argc; ++i) {
        if (i > 1) tail += ' ';
        tail += argv[i];
    }
    return tail;
}

// When LineEnd is "\n", the text is returned unchanged. Otherwise each bare newline becomes that
// line end, and a newline already after a carriage return is kept. With "\r\n", the text
// "a\nb\r\n" becomes "a\r\nb\r\n".
std::string HostLines(std::string_view text) {
    const std::string_view end = LineEnd();
    if (end == "\n") return std::string(text);
    std::string lines;
    lines.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            lines += end;
        } else {
            lines += text[i];
        }
    }
    return lines;
}

// raw_ records whether switching to raw input worked, so the destructor switches back only in that
// case.
RawKeyboard::RawKeyboard() : raw_(Host().RawKeyboard(true).ok()) {}

RawKeyboard::~RawKeyboard() {
    if (raw_) Host().RawKeyboard(false);
}

void RawKeyboard::WaitForKey() {
    // Keys pressed earlier are discarded first, so only a new key ends the wait; the statuses of
    // both calls are ignored.
    Host().DiscardKeys();
    char key;
    Host().ReadKey(&key);
}

}  // namespace platform
