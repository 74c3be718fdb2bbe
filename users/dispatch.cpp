// The thin front of morvane-users: the global options, then the command's
// name, then the command itself with the rest of the words.
#include <new>

#include "platform/platform.hpp"
#include "users/builtin/builtin.hpp"

namespace users {
namespace {

using builtin::Args;
using builtin::Globals;

struct Command {
    const char* name;
    int (*run)(const Args&, Globals&);
    const char* summary;
};

constexpr Command kCommands[] = {
    {"list", builtin::List, "every record in file order"},
    {"preview", builtin::Preview, "what morvane-maint DAYS would do, changing nothing"},
    {"ages", builtin::Ages, "how the users' ages spread"},
    {"check", builtin::CheckFolder, "the user file's health; status 1 when something is found"},
    {"purge", builtin::Purge, "the purge of morvane-maint DAYS, guarded and backed up"},
    {"restore", builtin::Restore, "put a backup back as the user file"},
    {"backups", builtin::Backups, "this folder's backups in the order made, oldest first"},
    {"report", builtin::Report, "one HTML page to choose DAYS by, changing nothing"},
};

int UsageError(const std::string& message) {
    builtin::Write(builtin::kErr, "morvane-users: " + message + "\nRun with --help for more information.\n");
    return kExitUsage;
}

}  // namespace

int Main(int argc, const char* const* argv) {
    Globals globals;
    CLI::App app{"Lists, previews, checks, purges and restores the users of a Morvane application.",
                 "morvane-users"};
    builtin::AddGlobals(app, globals);
    // Everything from the command's name on is the command's to read.
    app.prefix_command();
    std::string commands = "Commands:\n";
    for (const Command& command : kCommands) {
        commands += "  " + std::string(command.name) + std::string(10 - std::string_view(command.name).size(), ' ') +
                    command.summary + "\n";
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
        if (e.get_exit_code() == 0) {
            app.exit(e);
            return 0;
        }
        return UsageError(e.what());
    }
    Args words = app.remaining();
    if (words.empty()) return UsageError("A subcommand is required");
    const Command* command = nullptr;
    for (const Command& c : kCommands) {
        if (words.front() == c.name) command = &c;
    }
    if (command == nullptr) return UsageError("The following argument was not expected: " + words.front());
    words.erase(words.begin());

    try {
        return command->run(words, globals);
    } catch (const builtin::UsageError& e) {
        return UsageError(e.message);
    } catch (const failure::NumberedError& e) {
        return builtin::ReportNumbered(e.number());
    } catch (const std::bad_alloc&) {
        return builtin::ReportNumbered(failure::error::kOutOfMemory);
    }
}

}  // namespace users
