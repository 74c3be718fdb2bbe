// users/builtin: the commands of `morvane-users`, one file each, each with its
// own options, behind the dispatcher in users/dispatch.cpp.
//
// Contract
// - Each command is declared once, in the table of builtin/commands.cpp: its
//   name, summary and options as data. The dispatcher reads the command's
//   words by that declaration (so --help, --version and the global options
//   mean the same after any command, and a word it does not know is a usage
//   error before anything is opened), then runs it.
// - A command is `int Command(const Parser& options, Globals& globals)`:
//   `options` its words as read, `globals` the global options (the same
//   options may follow the command and win there). It returns the exit
//   status, or throws UsageError (status 2) or a numbered error; the
//   dispatcher turns those into their message and status.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "failure/failure.hpp"
#include "userfiles/user_files.hpp"
#include "users/users.hpp"

// CLI11 is a large header-only library: only builtin/support.cpp, which
// builds the parsers, includes it, so every other file compiles without it.
namespace CLI {
class App;
}

namespace users::builtin {

// The options every command takes.
struct Globals {
    std::string folder = ".";
    std::string format = "text";
    std::string code_page = "437";
};

using Args = std::vector<std::string>;

// What an option's value is, for its check, its help and the shell's
// completion of it.
enum class Value {
    kFlag,    // no value
    kText,    // anything; the command judges it
    kDate,    // YYYY-MM-DD
    kCount,   // digits; the command judges the range
    kChoice,  // one of `choices`
    kFolder,  // a folder's path, never empty
    kFile,    // a file's path
    kBackup,  // a backup's name as `backups` lists it, or a file's path
};

// One option of a command, or one of its words without a dash (a
// positional, named in capitals).
struct OptionSpec {
    std::string_view names;  // "-C,--folder", "--dry-run", "DAYS"
    Value value;
    std::string_view meta;  // what help and the manual call its value: "DIR", "N"
    std::string_view help;
    std::string_view fallback = {};  // the value when it is not given
    bool required = false;
    bool rest = false;  // a positional that takes every word left
    std::span<const std::string_view> choices = {};
    // The option's canonical name: its last ("--folder" of "-C,--folder").
    std::string_view Name() const;
    // Each of its spellings: "-C", "--folder".
    std::vector<std::string> Spellings() const;
};

class Parser;

// A command: its name, what it is for, its options, and the code that runs
// it once its words are read. The usage text, help, the manual page's
// synopsis and the shells' completions are all made from these.
struct CommandSpec {
    std::string_view name;
    std::string_view summary;
    std::span<const OptionSpec> options;
    int (*run)(const Parser& options, Globals& globals);
};

// The options every command takes, before its name or after it.
std::span<const OptionSpec> GlobalOptions();
// Every command, in the order help lists them.
std::span<const CommandSpec> Commands();
const CommandSpec* FindCommand(std::string_view name);
std::vector<std::string> CommandNames();
// What to use instead of an option `command` does not have, where another
// command does what the operator meant ("purge --dry-run": preview).
std::optional<std::string> Instead(std::string_view command, std::string_view word);
// "list, preview, ... and report" (`last` joins the last two).
std::string CommandList(std::string_view last);

int List(const Parser& options, Globals& globals);
int Preview(const Parser& options, Globals& globals);
int Ages(const Parser& options, Globals& globals);
int CheckFolder(const Parser& options, Globals& globals);
int Purge(const Parser& options, Globals& globals);
int Restore(const Parser& options, Globals& globals);
int Backups(const Parser& options, Globals& globals);
int Report(const Parser& options, Globals& globals);
int History(const Parser& options, Globals& globals);

struct UsageError {
    std::string message;
};

// A command's words read by its declared options, with the global options,
// --help and --version.
class Parser {
public:
    Parser(const CommandSpec& command, Globals& globals);
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    // false when the run is over: --help or --version printed (status 0 in
    // *status), or a usage error reported (status 2).
    bool Parse(const Args& args, int* status);
    // An option's value (its fallback when not given), by its canonical name.
    const std::string& Text(std::string_view name) const;
    // A positional that takes every word left.
    const std::vector<std::string>& Words(std::string_view name) const;
    bool On(std::string_view flag) const;
    // Whether the option was given (once Parse has read the words).
    bool Given(std::string_view name) const;

private:
    const CommandSpec* command_;
    std::unique_ptr<CLI::App> app_;
    std::map<std::string, std::string, std::less<>> text_;
    std::map<std::string, std::vector<std::string>, std::less<>> words_;
    std::map<std::string, bool, std::less<>> flags_;
};

// The words before the command's name: the global options, --help,
// --version and --generate KIND; `rest` is the command's name and its words.
struct Front {
    std::string generate;
    Args rest;
};
// false when the run is over: help or the version printed (status 0 in
// *status), or a usage error reported (status 2).
bool ParseFront(int argc, const char* const* argv, Globals& globals, Front* front, int* status);
std::string Version();

// The shell completion script of `shell` (bash, zsh or fish), or the manual
// page's synopsis (synopsis), made from the command table.
std::optional<std::string> Generate(std::string_view kind);
// The kinds Generate makes.
std::vector<std::string> GenerateKinds();

enum Channel { kOut, kErr };
void Write(Channel channel, std::string_view text);
// "morvane-users: <what happened>: <path>; <what to do> (error N)" on
// standard error, and its status.
int ReportNumbered(int number, const failure::Context& context);
int ReportNumbered(int number);
// What failed after the user file was replaced, as a note on standard error:
// "morvane-users: note: <what happened>: <path>; <meaning> (error N)". The
// run is done all the same.
void NoteAfterChange(const failure::NumberedError& e, std::string_view meaning);
// The application's folder as messages name it, once it is entered.
const std::string& ShownFolder();
// A usage error on standard error, and status 2.
int Usage(const std::string& message);
// What an unexpected word is called, with the nearest option for a mistyped one.
std::string NotExpected(const std::string& word, const std::vector<std::string>& options);

Format FormatOf(const std::string& name);
// The --code-page option's page (checked when the options are read).
textout::CodePage CodePageOf(const Globals& globals);
// The --today option's day, or the host's date without it.
std::chrono::sys_days TodayFrom(const std::string& today);
// The host's local time as YYYYMMDD-HHMMSS, or with `iso` as
// YYYY-MM-DDTHH:MM:SS.
std::string Stamp(const platform::LocalTime& t, bool iso);
// A backup name's YYYYMMDD-HHMMSS as YYYY-MM-DDTHH:MM:SS.
std::string MadeAt(const std::string& stamp);
// A count of a backup's name as a table cell: empty where the name has none.
std::string Cell(const std::optional<int>& value);

// On standard error, when the clock looks wrong for these records.
void WarnOfTheClock(const std::vector<userfiles::RecordArea>& records, std::chrono::sys_days today);

// The application's folder becomes the working folder, so that the run's
// own folder code (which works in the working folder) serves it unchanged.
void EnterFolder(const std::string& path);
// The working folder's full path, or `given` when it cannot be told.
std::string CurrentFolder(const std::string& given);
// `path` taken relative to `origin` unless it is absolute.
std::string Absolute(const std::string& origin, const std::string& path);

// What a command that changes the folder starts from: where it was started
// (for the paths given relative to it), the application's folder entered,
// the run's storage reserved and the folder locked against other runs. For
// its life the break keys (and a closed output, a file-size limit) do not
// end the run: it ends with its numbered error. From the moment it sets out
// for the folder the run owes its summary line (see EndRun).
class Changing {
public:
    explicit Changing(const std::string& folder_path);
    Changing(const Changing&) = delete;
    Changing& operator=(const Changing&) = delete;

    // The break keys, a closed output and a file-size limit held off for
    // its life.
    struct Quiet {
        bool quiet;
        Quiet();
        ~Quiet();
        Quiet(const Quiet&) = delete;
        Quiet& operator=(const Quiet&) = delete;
    };

private:
    Quiet quiet_;

public:
    std::string origin;
    std::string where;
    failure::Progress progress;
    userfiles::Storage storage;
    userfiles::Folder folder;
};

// The one summary line of a purge or a restore, which a log of many nights
// reads line by line. The command writes it when it is done (WriteSummary).
// A run that set out for the folder (Changing) and ended with another status
// before its change took place leaves it too, from the dispatcher (EndRun):
// the time, the folder, status=failed and the exit status as its error, in
// the --format the success line takes; its message on standard error stays
// as it is. A usage error is no run (its arguments may be what is wrong,
// --format among them) and leaves none, and once the user file is replaced
// (RunChanged) nothing is reported as failed.
void WriteSummary(const std::vector<SummaryField>& fields, Format format);
void RunChanged() noexcept;
// The dispatcher's last word on a command that ended with `status`: the
// failed line a run owes, if it owes one; then nothing is owed.
void EndRun(int status, Format format) noexcept;

// Refuses a folder that holds no user file and no leftover a run would take
// up as one (a wrong -C or cd): 53, with a message naming `where`, before
// anything is made there.
void RequireUserFile(userfiles::Folder& folder, const std::string& where);

// The file --removed-list names, judged and made before anything changes:
// an empty name, a folder, a link, or the application's user file, index or
// scratch file under any spelling, path or other name is a UsageError; a
// list that cannot be made raises its numbered error. Commit writes it whole
// and durably; a list never committed is removed again, and Withdraw
// removes a committed one when the purge it tells of did not happen.
class RemovedListFile {
public:
    // Judges the name and makes the list's staged file, so that a list that
    // cannot be made stops the run before anything changes; an existing
    // file of the name is not touched.
    RemovedListFile(const std::string& given, const std::string& origin, userfiles::Folder& app);
    // What the name alone says (empty, or a folder's: "dir/", ".", ".."):
    // a UsageError before the command opens anything.
    static void JudgeName(const std::string& given);
    RemovedListFile(const RemovedListFile&) = delete;
    RemovedListFile& operator=(const RemovedListFile&) = delete;
    // Not committed: the staged list goes (only the file this run made), and
    // a list already under the name stays as it was.
    ~RemovedListFile() = default;
    // Before the change: the whole list, durable under its staged name.
    void Stage(std::string_view bytes);
    // After the user file was replaced: the list takes the name, replacing
    // what was there. Never fails the run: a note for standard error when
    // the list could not be put in place (it then stays whole under the
    // staged name the note gives) or may not survive a power cut.
    std::optional<std::string> Commit() noexcept;

private:
    std::string Path() const;
    userfiles::FileHandle folder_;
    std::string parent_;
    std::string name_;
    std::optional<userfiles::StagedFile> file_;
    bool staged_ = false;
};

}  // namespace users::builtin
