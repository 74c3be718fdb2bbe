// Inside the host layer only: what each backend (posix.cpp, windows/) gives
// the default Os. These are the seam's operations on the host itself, with
// no hook for a test's fault and no waiting: the default Os (platform.cpp)
// puts both in front of every one of them, in one place.
#pragma once

#include "platform/platform.hpp"

namespace platform::host {

Status OpenFolder(std::string_view at, Handle* folder);
Status LockFolder(Handle folder);
Status FolderHolder(Handle folder, long* process);
Status ListFolder(Handle folder, std::vector<std::string>* names);
Status LookUp(Handle folder, const std::string& name, EntryInfo* info);
Status MakeFolder(Handle folder, const std::string& name);
Status ChangeFolder(std::string_view path);
Status CurrentFolder(std::string* path);
Status MayWrite(Handle folder, bool* may);

Status OpenFile(Handle folder, const std::string& name, Handle* file);
Status CreateFile(Handle folder, const std::string& name, Handle* file, Os::Access access);
Status CreateFileLike(Handle folder, const std::string& name, Handle like, Handle* file);
Status Read(Handle file, void* buffer, std::size_t size, std::size_t* got);
Status Write(Handle file, const void* buffer, std::size_t size, std::size_t* wrote);
Status SeekTo(Handle file, std::int64_t offset);
Status NextData(Handle file, std::int64_t from, std::int64_t* start, std::int64_t* end);
Status FileInfo(Handle file, EntryInfo* info);
Status Born(Handle file, std::int64_t* nanoseconds);
Status OtherWriters(Handle file, Writers* writers);
Status Close(Handle file);
Status FlushFile(Handle file);
Status FlushFileSystem(Handle file);
Status CarryOwner(Handle file, const EntryInfo& like);
Status CarryMode(Handle file, const EntryInfo& like);
Status ListAttributes(Handle file, std::vector<std::string>* names);
Status ReadAttribute(Handle file, const std::string& name, std::vector<unsigned char>* value);
Status WriteAttribute(Handle file, const std::string& name, const std::vector<unsigned char>& value);
Status GetIdentity(Identity* identity);

Status Delete(Handle folder, const std::string& name);
Status Replace(Handle folder, const std::string& from, const std::string& to);
Status Rename(Handle folder, const std::string& from, const std::string& to);
Status FlushFolder(Handle folder);

bool IsConsole(Stream stream);
Status WriteOutput(const void* bytes, std::size_t size, std::size_t* wrote);
Status WriteErrorOutput(const void* bytes, std::size_t size, std::size_t* wrote);
void ClearScreen();
void SetColour7();
Status IgnoreBreakKeys(bool ignore);
Status RawKeyboard(bool raw);
Status DiscardKeys();
Status ReadKey(char* key);

LocalTime Now();
void Pause(std::chrono::milliseconds duration);

// The words after the program's name, joined with single blanks: POSIX's
// command tail, and Windows's for words a caller in the program made up.
std::string JoinedWords(int argc, const char* const* argv);

}  // namespace platform::host
