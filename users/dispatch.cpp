// The thin front of morvane-users: the global options, then the command's
// name, then the command itself with the rest of the words.
#include <CLI/CLI.hpp>

#include <new>

#include "platform/platform.hpp"
#include "users/builtin/builtin.hpp"

namespace users {
namespace {

using builtin::Args;
using builtin::CommandSpec;
using builtin::Globals;

int UsageError(const std::string& message) { return builtin::Usage(message); }

bool AllDigits(const std::string& word) {
    return !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
}

// A word where the command's name belongs: the nearest command, or DAYS
// given before its command.
std::string NotACommand(const Args& words) {
    const std::string& word = words.front();
    if (AllDigits(word)) {
        for (std::size_t i = 1; i < words.size(); ++i) {
            if (builtin::FindCommand(words[i])) {
                return "DAYS follows the command: morvane-users " + words[i] + " " + word;
            }
        }
    }
    if (!word.empty() && word[0] == '-') {
        std::vector<std::string> options = {"--help", "--version", "--generate"};
        for (const builtin::OptionSpec& spec : builtin::GlobalOptions()) {
            for (std::string& spelling : spec.Spellings()) options.push_back(std::move(spelling));
        }
        return builtin::NotExpected(word, options);
    }
    std::string message = "unknown command '" + word + "'";
    if (std::optional<std::string> nearest = Nearest(word, builtin::CommandNames())) {
        return message + "; did you mean '" + *nearest + "'?";
    }
    return message + "; the commands are " + builtin::CommandList("and");
}

}  // namespace

int Main(int argc, const char* const* argv) {
    Globals globals;
    CLI::App app{"Lists, previews, checks, purges and restores the users of a Morvane application.",
                 "morvane-users"};
    builtin::AddGlobals(app, globals);
    std::string generate;
    app.add_option("--generate", generate, "print the completion script of bash, zsh or fish, or the manual page's synopsis, "
                                           "made from the commands' options")
        ->check(CLI::IsMember(builtin::GenerateKinds()));
    // Everything from the command's name on is the command's to read.
    app.prefix_command();
    std::string commands = "Commands:\n";
    for (const CommandSpec& command : builtin::Commands()) {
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
        if (e.get_exit_code() == 0) {
            app.exit(e);
            return 0;
        }
        return UsageError(e.what());
    }
    Args words = app.remaining();
    if (!generate.empty()) {
        if (!words.empty()) return UsageError("--generate takes no command; '" + words.front() + "' was not expected");
        builtin::Write(builtin::kOut, *builtin::Generate(generate));
        return 0;
    }
    if (words.empty()) return UsageError("a command is required: " + builtin::CommandList("or"));
    // help [COMMAND] is --help, of the program or of the command.
    if (words.front() == "help") {
        if (words.size() == 1) {
            const char* help[] = {"morvane-users", "--help"};
            return Main(2, help);
        }
        words = {words[1], "--help"};
    }
    const CommandSpec* command = builtin::FindCommand(words.front());
    if (command == nullptr) return UsageError(NotACommand(words));
    words.erase(words.begin());

    int status = 0;
    try {
        builtin::Parser options(*command, globals);
        if (!options.Parse(words, &status)) return status;
        status = command->run(options, globals);
    } catch (const builtin::UsageError& e) {
        status = UsageError(e.message);
    } catch (const failure::NumberedError& e) {
        status = builtin::ReportNumbered(e.number(), e.context());
    } catch (const std::bad_alloc&) {
        status = builtin::ReportNumbered(failure::error::kOutOfMemory);
    }
    // The one place a failed purge or restore leaves its summary line, after
    // its message, whatever stopped it: a numbered error, the guard.
    builtin::EndRun(status, builtin::FormatOf(globals.format));
    return status;
}

}  // namespace users
