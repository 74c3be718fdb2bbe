// The Win32 backend's console: standard output and error, the screen, the
// break keys and the keyboard, and the clock.
#include <algorithm>

#include "platform/windows/windows.hpp"

namespace platform {
namespace {

// Break keys: Ctrl-C and Ctrl-Break are swallowed; closing the console,
// logging off and shutting down still end the program.
BOOL WINAPI SwallowBreakKeys(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }
bool break_keys_ignored = false;

DWORD saved_input_mode = 0;
bool input_mode_saved = false;

// While the keyboard is raw, Ctrl-C comes as a key; Ctrl-Break is still a
// signal, so it is turned into a key in the input for the prompt to read,
// rather than ending the program at its last step.
BOOL WINAPI BreakKeyIsAKey(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    INPUT_RECORD key{};
    key.EventType = KEY_EVENT;
    key.Event.KeyEvent.bKeyDown = TRUE;
    key.Event.KeyEvent.wRepeatCount = 1;
    key.Event.KeyEvent.wVirtualKeyCode = VK_CANCEL;
    key.Event.KeyEvent.uChar.UnicodeChar = 3;
    DWORD written = 0;
    WriteConsoleInputW(GetStdHandle(STD_INPUT_HANDLE), &key, 1, &written);
    return TRUE;
}

HANDLE StandardHandle(Stream stream) {
    return GetStdHandle(stream == Stream::kInput ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE);
}


}  // namespace

namespace host {

bool IsConsole(Stream stream) {
    // The console itself, not any character device: NUL is none.
    DWORD mode = 0;
    return GetConsoleMode(StandardHandle(stream), &mode) != 0;
}

namespace {

// Text for a standard stream. A console gets it as UTF-16 through
// WriteConsoleW, so that names outside the console's code page show as they
// are; a file or a pipe gets the bytes as they are (UTF-8), with no text mode
// to turn a line feed into CR LF. Bytes that are no UTF-8 go out as bytes
// even to a console.
Status WriteText(DWORD which, const void* bytes, std::size_t size, std::size_t* wrote) {
    *wrote = 0;
    HANDLE output = GetStdHandle(which);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) return win::Fails(Fault::kOther, ERROR_INVALID_HANDLE);
    const DWORD length = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD mode = 0;
    std::wstring wide;
    if (GetConsoleMode(output, &mode) &&
        win::Wide(std::string_view(static_cast<const char*>(bytes), length), &wide)) {
        std::size_t done = 0;
        while (done < wide.size()) {
            DWORD written = 0;
            const DWORD part = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 16384));
            if (!WriteConsoleW(output, wide.data() + done, part, &written, nullptr)) return win::LastError();
            if (written == 0) return win::Fails(Fault::kIo, ERROR_WRITE_FAULT);
            done += written;
        }
        *wrote = length;
        return {};
    }
    DWORD written = 0;
    if (!WriteFile(output, bytes, length, &written, nullptr)) return win::LastError();
    *wrote = written;
    return {};
}

}  // namespace

Status WriteOutput(const void* bytes, std::size_t size, std::size_t* wrote) {
    return WriteText(STD_OUTPUT_HANDLE, bytes, size, wrote);
}

Status WriteErrorOutput(const void* bytes, std::size_t size, std::size_t* wrote) {
    return WriteText(STD_ERROR_HANDLE, bytes, size, wrote);
}

void ClearScreen() {
    HANDLE output = StandardHandle(Stream::kOutput);
    CONSOLE_SCREEN_BUFFER_INFO screen;
    if (!GetConsoleScreenBufferInfo(output, &screen)) return;
    const DWORD cells = static_cast<DWORD>(screen.dwSize.X) * static_cast<DWORD>(screen.dwSize.Y);
    const COORD home{0, 0};
    DWORD done = 0;
    FillConsoleOutputCharacterW(output, L' ', cells, home, &done);
    FillConsoleOutputAttribute(output, screen.wAttributes, cells, home, &done);
    SetConsoleCursorPosition(output, home);
}

void SetColour7() {
    // Light grey on the background in use.
    HANDLE output = StandardHandle(Stream::kOutput);
    CONSOLE_SCREEN_BUFFER_INFO screen;
    if (!GetConsoleScreenBufferInfo(output, &screen)) return;
    const WORD background = screen.wAttributes & (BACKGROUND_BLUE | BACKGROUND_GREEN | BACKGROUND_RED |
                                                  BACKGROUND_INTENSITY);
    SetConsoleTextAttribute(output, background | FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE);
}

Status IgnoreBreakKeys(bool ignore) {
    if (ignore == break_keys_ignored) return {};
    if (!SetConsoleCtrlHandler(SwallowBreakKeys, ignore ? TRUE : FALSE)) return win::LastError();
    break_keys_ignored = ignore;
    return {};
}

Status RawKeyboard(bool raw) {
    HANDLE input = StandardHandle(Stream::kInput);
    if (!raw) {
        if (!input_mode_saved) return {};
        input_mode_saved = false;
        SetConsoleCtrlHandler(BreakKeyIsAKey, FALSE);
        return SetConsoleMode(input, saved_input_mode) ? Status{} : win::LastError();
    }
    if (!GetConsoleMode(input, &saved_input_mode)) return win::LastError();
    input_mode_saved = true;
    SetConsoleCtrlHandler(BreakKeyIsAKey, TRUE);
    // Without processed input Ctrl-C is a key like any other.
    DWORD keys = saved_input_mode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
    return SetConsoleMode(input, keys) ? Status{} : win::LastError();
}

Status DiscardKeys() {
    return FlushConsoleInputBuffer(StandardHandle(Stream::kInput)) ? Status{} : win::LastError();
}

Status ReadKey(char* key) {
    HANDLE input = StandardHandle(Stream::kInput);
    for (;;) {
        INPUT_RECORD event;
        DWORD got = 0;
        if (!ReadConsoleInputW(input, &event, 1, &got)) return win::LastError();
        if (got == 0 || event.EventType != KEY_EVENT || !event.Event.KeyEvent.bKeyDown) continue;
        // Shift, Ctrl, Alt and the lock keys alone are no key press.
        switch (event.Event.KeyEvent.wVirtualKeyCode) {
            case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_CAPITAL: case VK_NUMLOCK:
            case VK_SCROLL: case VK_LWIN: case VK_RWIN: continue;
            default: break;
        }
        const wchar_t typed = event.Event.KeyEvent.uChar.UnicodeChar;
        *key = typed < 0x80 ? static_cast<char>(typed) : '?';
        return {};
    }
}

LocalTime Now() {
    SYSTEMTIME local;
    GetLocalTime(&local);
    return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

void Pause(std::chrono::milliseconds duration) { Sleep(static_cast<DWORD>(duration.count())); }

}  // namespace host
}  // namespace platform
