/*
 * Holds the command-line parsing, output writing and run bookkeeping that the users commands
 * share. ParseFront reads the global options and any --generate request, then stops at the
 * command's name and hands the rest back. A Parser per command binds each declared OptionSpec to
 * its own text, word and flag entries, and Parse reports leftovers, empty folder names and parse
 * errors through Usage. Write sends text to standard output or error with the host's line endings.
 * Two pieces of file-scope state tie the rest together: shown_folder, set by EnterFolder, names
 * paths in error messages, and under_way, set by Entered when a Changing run starts, lets EndRun
 * write a failed summary line unless WriteSummary or RunChanged cleared it first.
 */
#include <CLI/CLI.hpp>

#include <cstdio>
#include <stdexcept>
#include <utility>

#include "maintenance/maintenance.hpp"
#include "platform/platform.hpp"
#include "users/builtin/builtin.hpp"

#ifndef MORVANE_VERSION
// Lets Version still build when the build defines no version.
#define MORVANE_VERSION "unknown"
#endif

namespace users::builtin {

using platform::Fault;
using platform::Host;
using platform::Status;

// The text --version prints, as AddGlobals sets it.
std::string Version() { return std::string("morvane-users ") + MORVANE_VERSION; }

namespace {

// One declared option added to `app`, read into `text`, `words` or `flag`.
CLI::Option* AddOption(CLI::App& app, const OptionSpec& declared, std::string* text, std::vector<std::string>* words,
                       bool* flag) {
    // CLI11 takes std::string, so the declared names and help are copied into strings first.
    const std::string names(declared.names);
    const std::string help(declared.help);
    CLI::Option* option = nullptr;
    // Only the pointer that matches the option's kind is dereferenced. AddGlobals passes null for
    // words and flag, so a global option must be neither a flag nor a rest option.
    if (declared.value == Value::kFlag) {
        option = app.add_flag(names, *flag, help);
    } else if (declared.rest) {
        option = app.add_option(names, *words, help);
    } else {
        option = app.add_option(names, *text, help);
    }
    if (declared.required) option->required();
    // The meta name replaces CLI11's type label in help only for real options, whose names start
    // with '-', not for positionals. Choices are left out too, because their IsMember check
    // already describes the allowed values.
    if (!declared.meta.empty() && declared.value != Value::kChoice && declared.names.front() == '-') option->type_name(std::string(declared.meta));
    if (declared.value == Value::kChoice) {
        // A value outside the declared choices makes parsing throw, and Parse turns that into a
        // usage error.
        option->check(CLI::IsMember(std::vector<std::string>(declared.choices.begin(), declared.choices.end())));
    }
    return option;
}

// Any name other than --folder and --format falls through to code_page, so a new global option
// needs its own case here.
std::string* GlobalOf(Globals& globals, std::string_view name) {
    if (name == "--folder") return &globals.folder;
    if (name == "--format") return &globals.format;
    return &globals.code_page;
}

// Adds the global options to `app`, bound to `globals`.
void AddGlobals(CLI::App& app, Globals& globals) {
    app.set_version_flag("--version", Version());
    // Binds each global option to its Globals field, so the values land directly in the caller's
    // globals.
    for (const OptionSpec& option : GlobalOptions()) AddOption(app, option, GlobalOf(globals, option.Name()), nullptr, nullptr);
}

}  // namespace

// Returns true when parsing may go on, with the command's words in front->rest. Returns false when
// the run ends here, with *status set: 0 after help or the version has been printed, and the usage
// status after a parse error.
bool ParseFront(int argc, const char* const* argv, Globals& globals, Front* front, int* status) {
    CLI::App app{"Lists, previews, checks, purges and restores the users of a Morvane application.",
                 "morvane-users"};
    AddGlobals(app, globals);
    app.add_option("--generate", front->generate,
                   "print the completion script of bash, zsh or fish, or the manual page's synopsis, made from the "
                   "commands' options")
        ->check(CLI::IsMember(GenerateKinds()));
    // Everything from the command's name on is the command's to read.
    app.prefix_command();
    // Pads each name to ten columns so every summary starts after twelve characters; for example,
    // "purge" (5 characters) gets five spaces. This relies on every command name being shorter
    // than ten characters.
    std::string commands = "Commands:\n";
    for (const CommandSpec& command : Commands()) {
        commands += "  " + std::string(command.name) + std::string(10 - command.name.size(), ' ') +
                    std::string(command.summary) + "\n";
    }
    app.footer(commands + "\nRun morvane-users COMMAND --help for a command's options.");
    try {
        // The host's words in UTF-8 (on Windows from its UTF-16 command line,
        // as morvane-maint takes its tail), last first for CLI11; the host's
        // own way to ask for help is help.
        std::vector<std::string> words = platform::Arguments(argc, argv);
        std::vector<std::string> reversed(words.rbegin(), words.rend());
        for (std::string& word : reversed) {
            if (platform::AsksForHelp(word)) word = "--help";
        }
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // CLI11 signals help and --version as parse errors with exit code 0; app.exit prints their
        // text.
        if (e.get_exit_code() == 0) {
            app.exit(e);
            *status = 0;
        } else {
            *status = Usage(e.what());
        }
        return false;
    }
    // Because of prefix_command, remaining() holds the command's name and every word after it,
    // untouched.
    front->rest = app.remaining();
    return true;
}


// CLI11 keeps pointers into text_, words_ and flags_, so these entries must stay at their
// addresses for the parser's whole life.
Parser::Parser(const CommandSpec& command, Globals& globals)
    : command_(&command),
      app_(std::make_unique<CLI::App>(std::string(command.summary), "morvane-users " + std::string(command.name))) {
    AddGlobals(*app_, globals);
    for (const OptionSpec& option : command.options) {
        const std::string name(option.Name());
        // The fallback is stored before binding, so an option that is not given reads as its
        // declared fallback.
        text_[name] = std::string(option.fallback);
        AddOption(*app_, option, &text_[name], &words_[name], &flags_[name]);
    }
}

Parser::~Parser() = default;

namespace {

// A name the command did not declare is the program's own mistake.
template <typename Map>
const typename Map::mapped_type& Declared(const Map& map, std::string_view name) {
    // The lookup takes a string_view key, which needs a map that compares keys transparently.
    auto it = map.find(name);
    if (it == map.end()) throw std::logic_error("option " + std::string(name) + " is not declared");
    return it->second;
}

}  // namespace

const std::string& Parser::Text(std::string_view name) const { return Declared(text_, name); }

const std::vector<std::string>& Parser::Words(std::string_view name) const { return Declared(words_, name); }

// The constructor makes a text, a words and a flag entry for every declared option. Asking a
// declared name for the wrong kind therefore returns that entry's unused default rather than
// throwing.
bool Parser::On(std::string_view flag) const { return Declared(flags_, flag); }

// Counts how often CLI11 met the option on the command line. A stored fallback does not count, so
// this tells an empty value that was given apart from one that was left out.
bool Parser::Given(std::string_view name) const { return app_->count(std::string(name)) > 0; }

// Returns kExitUsage so that callers can store it straight into their status.
int Usage(const std::string& message) {
    Write(kErr, "morvane-users: " + message + "\nRun with --help for more information.\n");
    return kExitUsage;
}

// Collects every option's spellings with their dashes restored, long names before short ones,
// including the global, help and version options. These are the candidates for the did-you-mean
// hint.
std::vector<std::string> OptionNames(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::Option* option : app.get_options()) {
        for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
        for (const std::string& name : option->get_snames()) names.push_back("-" + name);
    }
    return names;
}

// A word that does not start with '-' is a stray value. An option word is cut at '=', so
// '--fromat=csv' is matched as '--fromat', and a hint is added only when Nearest finds a
// candidate.
std::string NotExpected(const std::string& word, const std::vector<std::string>& options) {
    if (word.empty() || word[0] != '-') return "'" + word + "' was not expected here";
    std::string name = word.substr(0, word.find('='));
    std::string message = "unknown option '" + name + "'";
    if (std::optional<std::string> nearest = Nearest(name, options)) message += "; did you mean '" + *nearest + "'?";
    return message;
}

bool Parser::Parse(const Args& args, int* status) {
    // CLI11 takes the words last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    for (std::string& word : reversed) {
        if (platform::AsksForHelp(word)) word = "--help";
    }
    // Words it does not know are left over, so that each is named with the
    // nearest option.
    app_->allow_extras();
    try {
        app_->parse(reversed);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            app_->exit(e);
            *status = 0;
        } else {
            *status = Usage(e.what());
        }
        return false;
    }
    // Only the first leftover word is reported. Instead may give a message specific to the command
    // before the generic one is used.
    if (const std::vector<std::string> extras = app_->remaining(); !extras.empty()) {
        const std::optional<std::string> instead = Instead(command_->name, extras.front());
        *status = Usage(instead ? *instead : NotExpected(extras.front(), OptionNames(*app_)));
        return false;
    }
    // An empty folder name would take the application's own folder for it.
    for (const OptionSpec& option : command_->options) {
        // Given limits this to a folder typed empty on the command line; an empty fallback is not
        // refused here.
        if (option.value == Value::kFolder && Given(option.Name()) && Text(option.Name()).empty()) {
            *status = Usage(std::string(option.Name()) + " wants a folder, not an empty name");
            return false;
        }
    }
    return true;
}

// Loops because the host may write fewer bytes than asked. A failed or zero-byte write ends the
// loop quietly, so writing never throws from here.
void Write(Channel channel, std::string_view lines) {
    // Lines end the host's way, as morvane-maint's do.
    const std::string host_lines = platform::HostLines(lines);
    std::string_view text = host_lines;
    while (!text.empty()) {
        std::size_t wrote = 0;
        Status status = channel == kOut ? Host().WriteOutput(text.data(), text.size(), &wrote)
                                        : Host().WriteErrorOutput(text.data(), text.size(), &wrote);
        if (!status.ok() || wrote == 0) return;
        text.remove_prefix(wrote);
    }
}

namespace {
// The application's folder as messages name it: as given with -C, or the
// working folder's full path when none was given; empty before it is entered.
std::string shown_folder;
}  // namespace

// Writes the numbered error's message, with its paths named against shown_folder. Returns the
// number so that callers can use it as the exit status.
int ReportNumbered(int number, const failure::Context& context) {
    Write(kErr, ErrorMessage(number, context, shown_folder));
    return number;
}

// Used for an error that has no context of its own: an open operation, an unknown cause and no
// path.
int ReportNumbered(int number) { return ReportNumbered(number, failure::Because(failure::Operation::kOpen, failure::Cause::kUnknown, "")); }

const std::string& ShownFolder() { return shown_folder; }

// Reports a numbered error as a note rather than as the run's error. The note gives what failed,
// its path, and the caller's words on what that means, then the error number in brackets.
void NoteAfterChange(const failure::NumberedError& e, std::string_view meaning) {
    const Explained explained = Explain(e.number(), e.context(), shown_folder);
    Write(kErr, "morvane-users: note: " + explained.what + ": " + explained.path + "; " + std::string(meaning) +
                    " (error " + std::to_string(e.number()) + ")\n");
}

// Writes nothing unless DoubtTheClock finds the records' dates suspect against today.
void WarnOfTheClock(const std::vector<userfiles::RecordArea>& records, std::chrono::sys_days today) {
    if (std::optional<ClockDoubt> doubt = DoubtTheClock(records, today)) {
        Write(kErr, "morvane-users: warning: " + ClockWarning(*doubt) + "\n");
    }
}

// Any name other than csv or json, including an empty one, gives text.
Format FormatOf(const std::string& name) {
    if (name == "csv") return Format::kCsv;
    if (name == "json") return Format::kJson;
    return Format::kText;
}

// An empty or unrecognised code page name falls back to code page 437.
textout::CodePage CodePageOf(const Globals& globals) {
    return textout::CodePageNamed(globals.code_page).value_or(textout::CodePage::k437);
}

namespace {

// Accepts exactly YYYY-MM-DD. Each field must pass StrictCount up to 9999, and then the calendar
// check; for example, month 13, or the 29th of February in a common year, passes the shape test
// but fails day.ok().
std::chrono::sys_days ParseToday(const std::string& text) {
    auto digits = [&](std::size_t from, std::size_t count) {
        std::optional<int> value = StrictCount(std::string_view(text).substr(from, count), 9999);
        if (!value) throw UsageError{"--today wants a date YYYY-MM-DD, not '" + text + "'"};
        return *value;
    };
    // The shape is checked before any digits are read, so every substr below lies inside the text.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        throw UsageError{"--today wants a date YYYY-MM-DD, not '" + text + "'"};
    }
    std::chrono::year_month_day day{std::chrono::year{digits(0, 4)},
                                    std::chrono::month{static_cast<unsigned>(digits(5, 2))},
                                    std::chrono::day{static_cast<unsigned>(digits(8, 2))}};
    if (!day.ok()) throw UsageError{"--today: " + text + " is not a day of the calendar"};
    return std::chrono::sys_days{day};
}

}  // namespace

// An empty --today means the host's own day.
std::chrono::sys_days TodayFrom(const std::string& today) {
    if (!today.empty()) return ParseToday(today);
    return std::chrono::sys_days{Host().Today()};
}

// Gives YYYY-MM-DDTHH:MM:SS when iso is true and YYYYMMDD-HHMMSS otherwise. Thirty-two bytes leave
// room for either form with four-digit years.
std::string Stamp(const platform::LocalTime& t, bool iso) {
    char text[32];
    if (iso) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
    } else {
        std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
    }
    return text;
}

// Rebuilds the ISO form from a compact stamp by position: characters 0-3, 4-5 and 6-7, then 9-10,
// 11-12 and 13-14, skipping the dash at 8. It expects a stamp of exactly that shape.
std::string MadeAt(const std::string& stamp) {
    return stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + "T" + stamp.substr(9, 2) +
           ":" + stamp.substr(11, 2) + ":" + stamp.substr(13, 2);
}

// An absent value becomes an empty cell.
std::string Cell(const std::optional<int>& value) { return value ? std::to_string(*value) : ""; }

// A missing folder raises kPathNotFound naming the path, with an empty path shown as "" so the
// message still names something; other faults raise the host's error. On success, shown_folder
// becomes the path as given, except that "." becomes the full working folder.
void EnterFolder(const std::string& path) {
    Status status = Host().ChangeFolder(path);
    if (status.fault == Fault::kNotFound || status.fault == Fault::kPathNotFound) {
        failure::Context context =
            failure::Because(failure::Operation::kListFolder, failure::Cause::kMissing, path.empty() ? "\"\"" : path);
        context.host = status;
        failure::Raise(failure::error::kPathNotFound, std::move(context));
    }
    if (!status.ok()) failure::RaiseHost(failure::Operation::kListFolder, status, path);
    shown_folder = path == "." ? CurrentFolder(path) : path;
}

// Falls back to the given text when the host cannot answer or answers with an empty path.
std::string CurrentFolder(const std::string& given) {
    std::string path;
    if (!Host().CurrentFolder(&path).ok() || path.empty()) return given;
    return path;
}

// An empty path stays empty, and an absolute one is kept as it is.
std::string Absolute(const std::string& origin, const std::string& path) {
    return path.empty() || platform::IsAbsolutePath(path) ? path : platform::JoinPath(origin, path);
}

// Asks the host to ignore the break keys for the object's lifetime. The destructor restores them
// only when that request succeeded.
Changing::Quiet::Quiet() : quiet(Host().IgnoreBreakKeys(true).ok()) {}
Changing::Quiet::~Quiet() {
    if (quiet) Host().IgnoreBreakKeys(false);
}

namespace {

// The purge or restore under way: whether it still owes its summary line,
// and its folder as that line names it (as given until it is entered, then
// its full path, as the line of a run that is done names it).
struct RunUnderWay {
    bool owed = false;
    std::string folder;
} under_way;

// owed is set before the folder is entered, so a failure to enter it still owes a failed line
// naming the folder as given. Once entered, the name becomes the full path.
std::string Entered(const std::string& folder_path) {
    under_way.owed = true;
    under_way.folder = folder_path;
    EnterFolder(folder_path);
    under_way.folder = CurrentFolder(folder_path);
    return under_way.folder;
}

}  // namespace

// Writing the summary settles what is owed, so EndRun adds nothing afterwards.
void WriteSummary(const std::vector<SummaryField>& fields, Format format) {
    under_way.owed = false;
    Write(kOut, FormatSummary(fields, format));
}

// For a run that ends without a summary of its own; it clears what is owed without writing.
void RunChanged() noexcept { under_way.owed = false; }

// std::exchange clears owed in every case. Nothing is written for success, for a usage error, or
// for a run that owes nothing. Otherwise a line with the time, the folder, status "failed" and the
// error number goes to standard output in the run's format.
void EndRun(int status, Format format) noexcept {
    const bool owed = std::exchange(under_way.owed, false);
    if (!owed || status == 0 || status == kExitUsage) return;
    try {
        // Quiet as the run was: a closed output must not turn the run's
        // status into a signal's.
        const Changing::Quiet quiet;
        Write(kOut, FormatSummary({{"time", Stamp(Host().Now(), true), {}},
                                   {"folder", under_way.folder, {}},
                                   {"status", "failed", {}},
                                   {"error", {}, status}},
                                  format));
    } catch (...) {
        // Out of memory, say: the status and the message on standard error
        // still tell.
    }
}

// origin must be read before Entered changes the working folder. The lock is taken last, once the
// folder is entered and the storage reserved.
Changing::Changing(const std::string& folder_path)
    : origin(CurrentFolder(".")), where(Entered(folder_path)), storage(userfiles::Storage::Reserve()) {
    folder.Lock();
}

}  // namespace users::builtin
