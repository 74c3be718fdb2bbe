// The thin front of morvane-users: the global options, then the command's
// name, then the command itself with the rest of the words.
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
        for (const builtin::OptionSpec& option : builtin::GlobalOptions()) {
            for (std::string& spelling : option.Spellings()) options.push_back(std::move(spelling));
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
    builtin::Front front;
    if (int status = 0; !builtin::ParseFront(argc, argv, globals, &front, &status)) return status;
    Args words = std::move(front.rest);
    const std::string& generate = front.generate;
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
