// The shells' completions and the manual page's synopsis, made from the
// command table, so that neither can name an option the program lacks.
#include "users/builtin/builtin.hpp"

namespace users::builtin {
namespace {

// Used for the synopsis only; the scripts spell the program's name literally.
constexpr std::string_view kProgram = "morvane-users";
// The kinds --generate accepts, in the order GenerateKinds lists them; Generate dispatches on
// these and each script completes --generate with them.
constexpr std::string_view kKinds[] = {"complete-bash", "complete-zsh", "complete-fish", "synopsis"};

// Table names never start with a dash unless they are options, so "DAYS", "BACKUP" and "TEXT" are
// the positionals.
bool Positional(const OptionSpec& option) { return option.names.front() != '-'; }

// The separator goes only between words: {"a", "b"} with "|" gives "a|b", and no words give "".
std::string Joined(const std::vector<std::string>& words, std::string_view between = " ") {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : std::string(between)) + word;
    return text;
}

std::vector<std::string> Choices(const OptionSpec& option) { return {option.choices.begin(), option.choices.end()}; }

// Every option, global or a command's, that takes a value, by its names:
// the same name means the same value in every command.
std::vector<const OptionSpec*> ValueOptions() {
    // Positionals and flags are skipped, and an option is dropped when an earlier one has the same
    // names string, so the two "--today" declarations yield one entry, the first met; globals come
    // first, then commands in table order.
    std::vector<const OptionSpec*> all;
    auto add = [&](const OptionSpec& option) {
        if (Positional(option) || option.value == Value::kFlag) return;
        for (const OptionSpec* seen : all) {
            if (seen->names == option.names) return;
        }
        all.push_back(&option);
    };
    for (const OptionSpec& option : GlobalOptions()) add(option);
    for (const CommandSpec& command : Commands()) {
        for (const OptionSpec& option : command.options) add(option);
    }
    return all;
}

// The dash options' spellings in declaration order; positionals are not words a user types
// literally.
std::vector<std::string> OptionWords(std::span<const OptionSpec> specs) {
    std::vector<std::string> words;
    for (const OptionSpec& option : specs) {
        if (Positional(option)) continue;
        for (const std::string& name : option.Spellings()) words.push_back(name);
    }
    return words;
}

// A word in single quotes for a POSIX shell.
std::string Quoted(std::string_view text) {
    // Each ' becomes '\'', which closes the quotes, adds an escaped quote and reopens them: it's
    // gives 'it'\''s'.
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The backups of the folder the line names, by name, for restore: the
// program's own read-only listing, so the shell follows the store's rules.
constexpr std::string_view kBashBackups = R"(# A word as typed, its quotes taken away, without evaluating it.
_morvane_users_dequote() {
    local word=$1
    case $word in
        \'*\') word=${word:1:${#word}-2} ;;
        \"*\") word=${word:1:${#word}-2} ;;
        *) word=${word//\\/} ;;
    esac
    [[ $word == "~/"* ]] && word=$HOME/${word:2}
    printf '%s' "$word"
}

_morvane_users_backups() {
    local program folder backup_dir header name rest
    program=$(_morvane_users_dequote "$1")
    folder=$(_morvane_users_dequote "$2")
    backup_dir=$(_morvane_users_dequote "$3")
    local args=()
    [[ -n $folder ]] && args+=(-C "$folder")
    args+=(backups)
    [[ -n $backup_dir ]] && args+=(--backup-dir "$backup_dir")
    "$program" "${args[@]}" --format csv 2>/dev/null </dev/null | {
        IFS= read -r header
        while IFS=, read -r name rest; do printf '%s\n' "$name"; done
    }
}
)";

// Assembles the helper functions, then _morvane_users: it walks the words before the cursor to
// find the command and any -C or --backup-dir value, completes the value of the option just before
// the cursor, and otherwise offers the global words or the command's options.
std::string Bash() {
    std::string s = "# bash completion for morvane-users, made by morvane-users --generate complete-bash\n";
    s += kBashBackups;
    s += "\n_morvane_users() {\n"
         "    local cur=${COMP_WORDS[COMP_CWORD]} prev= option=\n"
         "    (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "    local command= folder= backup_dir= word value i=1\n"
         "    # The command is the first word that is neither an option nor an option's value.\n"
         "    while (( i < COMP_CWORD )); do\n"
         "        word=${COMP_WORDS[i]}\n"
         "        case $word in\n";
    // Every spelling of an option that takes a value, plus --generate, becomes one case pattern so
    // the loop skips the option and its value; without it a value such as DIR would be taken for
    // the command's name.
    std::vector<std::string> valued;
    for (const OptionSpec* option : ValueOptions()) {
        for (const std::string& name : option->Spellings()) valued.push_back(name);
    }
    valued.emplace_back("--generate");
    // Bash splits --folder=x into "--folder", "=" and "x", so when the next word is "=" the value
    // is the word after it and i advances one more.
    s += "            " + Joined(valued, "|") +
         ")\n"
         "                value=${COMP_WORDS[i+1]}\n"
         "                if [[ $value == = ]]; then value=${COMP_WORDS[i+2]}; (( i++ )); fi\n"
         "                case $word in\n"
         "                    -C|--folder) folder=$value ;;\n"
         "                    --backup-dir) backup_dir=$value ;;\n"
         "                esac\n"
         "                (( i += 2 )); continue ;;\n"
         "            -*) ;;\n"
         "            *) [[ -z $command ]] && command=$word ;;\n"
         "        esac\n"
         "        (( i++ ))\n"
         "    done\n"
         "    # A value typed after an equals sign (bash splits the word there).\n"
         "    if [[ $cur == = ]]; then option=$prev; cur=\n"
         "    elif [[ $prev == = ]] && (( COMP_CWORD > 1 )); then option=${COMP_WORDS[COMP_CWORD-2]}\n"
         "    else option=$prev; fi\n"
         "    local IFS=$'\\n'\n"
         "    case $option in\n";
    // One case arm per value-taking option: choices offer their fixed list, folders directories,
    // files and backups any file, and counts, text and dates nothing; each arm returns so no
    // option names are offered in a value's place.
    for (const OptionSpec* option : ValueOptions()) {
        s += "        " + Joined(option->Spellings(), "|") + ")\n            ";
        switch (option->value) {
            case Value::kChoice:
                s += "COMPREPLY=($(compgen -W " + Quoted(Joined(Choices(*option), "\n")) + " -- \"$cur\"))";
                break;
            case Value::kFolder:
                s += "compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- \"$cur\"))";
                break;
            case Value::kFile:
            case Value::kBackup:
                s += "compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\"))";
                break;
            default:
                s += "COMPREPLY=()";
                break;
        }
        s += "\n            return ;;\n";
    }
    // Before a command is seen, dash words complete to the global options with --help, --version
    // and --generate, and other words to the command names and help.
    std::vector<std::string> kinds(std::begin(kKinds), std::end(kKinds));
    s += "        --generate)\n            COMPREPLY=($(compgen -W " + Quoted(Joined(kinds, "\n")) +
         " -- \"$cur\"))\n            return ;;\n"
         "    esac\n"
         "    if [[ -z $command ]]; then\n"
         "        if [[ $cur == -* ]]; then\n"
         "            COMPREPLY=($(compgen -W " +
         Quoted(Joined(OptionWords(GlobalOptions()), "\n") + "\n--help\n--version\n--generate") +
         " -- \"$cur\"))\n"
         "        else\n"
         "            COMPREPLY=($(compgen -W " +
         Quoted(Joined(CommandNames(), "\n") + "\nhelp") +
         " -- \"$cur\"))\n"
         "        fi\n"
         "        return\n"
         "    fi\n"
         "    case $command in\n";
    // After the command, its own dash options come first, then the global ones, which may follow
    // it too, and --help.
    for (const CommandSpec& command : Commands()) {
        std::vector<std::string> words = OptionWords(command.options);
        for (const std::string& word : OptionWords(GlobalOptions())) words.push_back(word);
        words.emplace_back("--help");
        s += "        " + std::string(command.name) +
             ")\n"
             "            if [[ $cur == -* ]]; then\n"
             "                COMPREPLY=($(compgen -W " +
             Quoted(Joined(words, "\n")) +
             " -- \"$cur\"))\n"
             "                return\n"
             "            fi\n";
        for (const OptionSpec& option : command.options) {
            // A BACKUP positional offers files and also the names the program's own CSV listing
            // gives, each kept only if it starts with the text typed so far.
            if (Positional(option) && option.value == Value::kBackup) {
                // Not through compgen -W, which would expand what a name holds.
                s += "            compopt -o filenames 2>/dev/null\n"
                     "            COMPREPLY=($(compgen -f -- \"$cur\"))\n"
                     "            local name\n"
                     "            for name in $(_morvane_users_backups \"${COMP_WORDS[0]}\" \"$folder\" "
                     "\"$backup_dir\"); do\n"
                     "                [[ $name == \"$cur\"* ]] && COMPREPLY+=(\"$name\")\n"
                     "            done\n";
            }
        }
        s += "            ;;\n";
    }
    // The help command completes to the command names alone.
    s += "        help)\n"
         "            COMPREPLY=($(compgen -W " +
         Quoted(Joined(CommandNames(), "\n")) +
         " -- \"$cur\")) ;;\n"
         "    esac\n"
         "}\n"
         "complete -F _morvane_users morvane-users\n";
    return s;
}

// zsh takes an explanation in brackets up to the first unescaped bracket.
std::string ZshText(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == ']' || c == '[' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// A choice becomes zsh's list form "(text csv json)"; "_files -/" offers folders only; a backup
// calls the script's own function; a single space lets _arguments show the value's name while
// offering no candidates.
std::string ZshAction(const OptionSpec& option) {
    switch (option.value) {
        case Value::kChoice: return "(" + Joined(Choices(option)) + ")";
        case Value::kFolder: return "_files -/";
        case Value::kFile: return "_files";
        case Value::kBackup: return "_morvane_users_backups";
        default: return " ";
    }
}

// One _arguments option per option, quoted for the script.
std::vector<std::string> ZshSpecs(std::span<const OptionSpec> specs) {
    // Positionals are numbered 1, 2, ... in declaration order, counting only positionals, and a
    // rest positional takes "*" for all words left. A dash option with a value appends
    // ":META:action"; a flag has only its bracketed help. With several spellings each entry is led
    // by the group in parentheses, so once -C or --folder is given neither is offered again: '(-C
    // --folder)-C[...]:DIR:_files -/'.
    std::vector<std::string> out;
    int position = 0;
    for (const OptionSpec& option : specs) {
        const std::string meta(option.meta);
        if (Positional(option)) {
            const std::string where = option.rest ? "*" : std::to_string(++position);
            out.push_back(Quoted(where + ":" + meta + ":" + ZshAction(option)));
            continue;
        }
        const std::vector<std::string> names = option.Spellings();
        const std::string value = option.value == Value::kFlag ? "" : ":" + meta + ":" + ZshAction(option);
        const std::string text = "[" + ZshText(option.help) + "]" + value;
        if (names.size() == 1) {
            out.push_back(Quoted(names.front() + text));
        } else {
            // Either spelling, given once.
            for (const std::string& name : names) out.push_back(Quoted("(" + Joined(names) + ")" + name + text));
        }
    }
    return out;
}

std::string Zsh() {
    // The backups helper re-reads the whole line from LBUFFER, split with (z) and unquoted with
    // (Q), to find -C, --folder and --backup-dir in both spaced and = forms; it runs the program's
    // backups listing as CSV, drops the header with [2,-1], keeps each line up to its first comma
    // and offers those names beside files.
    std::string s = "#compdef morvane-users\n"
                    "# zsh completion for morvane-users, made by morvane-users --generate complete-zsh\n\n"
                    "_morvane_users_backups() {\n"
                    "    # The whole line as typed: the arguments' state sees the command's words only.\n"
                    "    local -a all args names\n"
                    "    local folder= backup_dir= i\n"
                    "    all=(${(Q)${(z)LBUFFER}})\n"
                    "    for (( i = 2; i <= ${#all}; i++ )); do\n"
                    "        case ${all[i]} in\n"
                    "            -C|--folder) folder=${all[i+1]} ;;\n"
                    "            --folder=*) folder=${all[i]#--folder=} ;;\n"
                    "            --backup-dir) backup_dir=${all[i+1]} ;;\n"
                    "            --backup-dir=*) backup_dir=${all[i]#--backup-dir=} ;;\n"
                    "        esac\n"
                    "    done\n"
                                        "    [[ -n $folder ]] && args+=(-C $folder)\n"
                    "    args+=(backups)\n"
                    "    [[ -n $backup_dir ]] && args+=(--backup-dir $backup_dir)\n"
                    "    names=(${${(f)\"$(${all[1]} $args --format csv 2>/dev/null </dev/null)\"}[2,-1]%%,*})\n"
                    "    _alternative 'backups:backup:compadd -a names' 'files:file:_files'\n"
                    "}\n\n"
                    "_morvane-users() {\n"
                    "    local curcontext=$curcontext state line\n"
                    "    local -a globals commands\n"
                    "    globals=(\n";
    // The same globals array is passed again to each command's _arguments, so the global options
    // also complete after the command.
    for (const std::string& option : ZshSpecs(GlobalOptions())) s += "        " + option + "\n";
    s += "    )\n    commands=(\n";
    for (const CommandSpec& command : Commands()) {
        s += "        " + Quoted(std::string(command.name) + ":" + std::string(command.summary)) + "\n";
    }
    s += "        'help:a command'\\''s options'\n    )\n";
    std::vector<std::string> kinds(std::begin(kKinds), std::end(kKinds));
    // "(- *)" makes --help, --version and --generate exclusive of every other word; the "*::" form
    // narrows the words to those after the command, and curcontext takes the command's name so
    // each command completes in its own context.
    s += "    _arguments -C $globals '(- *)--help[show help]' '(- *)--version[show the version]' "
         "'(- *)--generate[print a completion script or the synopsis]:kind:(" +
         Joined(kinds) +
         ")' '1:command:->command' '*::argument:->argument'\n"
         "    case $state in\n"
         "        command) _describe command commands ;;\n"
         "        argument)\n"
         "            curcontext=${curcontext%:*:*}:morvane-users-$line[1]:\n"
         "            case $line[1] in\n";
    for (const CommandSpec& command : Commands()) {
        s += "                " + std::string(command.name) + ") _arguments $globals '--help[show help]'";
        for (const std::string& option : ZshSpecs(command.options)) s += " " + option;
        s += " ;;\n";
    }
    s += "                help) _describe command commands ;;\n"
         "            esac ;;\n"
         "    esac\n"
         "}\n\n"
         "_morvane-users \"$@\"\n";
    return s;
}

// A word in single quotes for fish, which escapes only \ and ' there.
std::string FishQuoted(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

std::string FishOption(const OptionSpec& option, const std::string& condition) {
    // A condition, when given, limits the line to the command it names; with none the option is
    // offered anywhere on the line.
    std::string s = "complete -c morvane-users";
    if (!condition.empty()) s += " -n " + FishQuoted(condition);
    for (const std::string& name : option.Spellings()) {
        // A two-character spelling such as "-C" is a short option (-s C); any longer one loses its
        // two dashes for -l: "--folder" gives "-l folder".
        s += name.size() == 2 ? " -s " + name.substr(1) : " -l " + name.substr(2);
    }
    switch (option.value) {
        case Value::kFlag: break;
        // -x demands a value and offers only the listed candidates, never files; -r -F demands a
        // value and offers files; counts, text and dates get -x with no candidates.
        case Value::kChoice: s += " -x -a " + FishQuoted(Joined(Choices(option))); break;
        case Value::kFolder: s += " -x -a '(__fish_complete_directories (commandline -ct))'"; break;
        case Value::kFile:
        case Value::kBackup: s += " -r -F"; break;
        default: s += " -x"; break;
    }
    return s + " -d " + FishQuoted(option.help) + "\n";
}

std::string Fish() {
    // The same value-taking spellings as in bash, so __morvane_users_command drops each with the
    // word after it and echoes the first other word; with none it returns 1, and "not
    // __morvane_users_command" holds until a command is typed.
    std::string valued;
    for (const OptionSpec* option : ValueOptions()) {
        for (const std::string& name : option->Spellings()) valued += " " + name;
    }
    std::string s = "# fish completion for morvane-users, made by morvane-users --generate complete-fish\n\n"
                    "# The command on the line: its first word that is neither an option nor an option's value.\n"
                    "function __morvane_users_command\n"
                    "    set -l words (commandline -opc)\n"
                    "    set -e words[1]\n"
                    "    while set -q words[1]\n"
                    "        switch $words[1]\n"
                    "            case" +
                    valued +
                    " --generate\n"
                    "                set -e words[1]\n"
                    "                set -q words[1]; and set -e words[1]\n"
                    "            case '-*'\n"
                    "                set -e words[1]\n"
                    "            case '*'\n"
                    "                echo $words[1]\n"
                    "                return 0\n"
                    "        end\n"
                    "    end\n"
                    "    return 1\n"
                    "end\n\n"
                    "function __morvane_users_command_is\n"
                    "    test (__morvane_users_command) = $argv[1]\n"
                    "end\n\n"
                    "# The backups of the folder the line names, for restore.\n"
                    "function __morvane_users_backups\n"
                    "    set -l words (commandline -opc)\n"
                    "    set -l args\n"
                    "    set -l rest\n"
                    "    for i in (seq 2 (count $words))\n"
                    "        switch $words[$i]\n"
                    "            case -C --folder\n"
                    "                set -q words[(math $i + 1)]; and set args -C $words[(math $i + 1)]\n"
                    "            case '--folder=*'\n"
                    "                set args -C (string replace -- --folder= '' $words[$i])\n"
                    "            case --backup-dir\n"
                    "                set -q words[(math $i + 1)]; and set rest --backup-dir $words[(math $i + 1)]\n"
                    "            case '--backup-dir=*'\n"
                    "                set rest --backup-dir (string replace -- --backup-dir= '' $words[$i])\n"
                    "        end\n"
                    "    end\n"
                    "    $words[1] $args backups $rest --format csv 2>/dev/null </dev/null | tail -n +2 | "
                    "string split -f1 ,\n"
                    "end\n\n"
                    "complete -c morvane-users -f\n";
    // "complete -f" above turns off file completion for every word, so files are offered only
    // where -F asks for them; command names are offered only until one is on the line.
    for (const CommandSpec& command : Commands()) {
        s += "complete -c morvane-users -n 'not __morvane_users_command' -a " + std::string(command.name) +
             " -d " + FishQuoted(command.summary) + "\n";
    }
    s += "complete -c morvane-users -n 'not __morvane_users_command' -a help -d " +
         FishQuoted("a command's options") + "\n";
    for (const OptionSpec& option : GlobalOptions()) s += FishOption(option, "");
    std::vector<std::string> kinds(std::begin(kKinds), std::end(kKinds));
    // --help is offered anywhere, and --version and --generate only before the command, as the
    // parser takes them.
    s += "complete -c morvane-users -l help -d 'show help'\n"
         "complete -c morvane-users -n 'not __morvane_users_command' -l version -d 'show the version'\n"
         "complete -c morvane-users -n 'not __morvane_users_command' -l generate -x -a " +
         FishQuoted(Joined(kinds)) + " -d 'print a completion script or the synopsis'\n";
    // Each command's options apply only once that command is on the line; a BACKUP positional
    // offers files and backup names, while other positionals such as DAYS and TEXT offer nothing.
    for (const CommandSpec& command : Commands()) {
        const std::string when = "__morvane_users_command_is " + std::string(command.name);
        for (const OptionSpec& option : command.options) {
            if (!Positional(option)) {
                s += FishOption(option, when);
            } else if (option.value == Value::kBackup) {
                s += "complete -c morvane-users -n " + FishQuoted(when) +
                     " -F -a '(__morvane_users_backups)' -d 'backup'\n";
            }
        }
    }
    s += "complete -c morvane-users -n '__morvane_users_command_is help' -a " + FishQuoted(Joined(CommandNames())) +
         "\n";
    return s;
}

// roff: a hyphen in a name is \-.
std::string Roff(std::string_view text) {
    // Every '-' becomes "\-": "--today" gives "\-\-today".
    std::string out;
    for (char c : text) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

// One block per command: the program in bold, "[global options]", the command's name, then each
// option by its canonical name only. A required positional is its italic meta, an optional one is
// bracketed; a flag is its bracketed bold name; a valued option is the bold name and italic meta
// in one pair of brackets. .br breaks the line between commands, and the --help | --version and
// --generate KIND lines close the page's synopsis.
std::string Synopsis() {
    std::string s;
    for (const CommandSpec& command : Commands()) {
        s += ".B " + Roff(kProgram) + "\n.RI [ \"global options\" ]\n.B " + Roff(command.name) + "\n";
        for (const OptionSpec& option : command.options) {
            if (Positional(option)) {
                s += option.required ? ".I " + Roff(option.meta) + "\n" : ".RI [ " + Roff(option.meta) + " ]\n";
            } else if (option.value == Value::kFlag) {
                s += ".RB [ " + Roff(option.Name()) + " ]\n";
            } else {
                s += ".RB [ " + Roff(option.Name()) + "\n.IR " + Roff(option.meta) + " ]\n";
            }
        }
        s += ".br\n";
    }
    s += ".B " + Roff(kProgram) + "\n.BR " + Roff("--help") + " \" | \" " + Roff("--version") +
         "\n.br\n.B " + Roff(kProgram) + "\n.B " + Roff("--generate") + "\n.I KIND\n";
    return s;
}

}  // namespace

std::vector<std::string> GenerateKinds() { return {std::begin(kKinds), std::end(kKinds)}; }

// An unknown kind gives nullopt, leaving its message to the caller; GenerateKinds lists the four
// accepted.
std::optional<std::string> Generate(std::string_view kind) {
    if (kind == "complete-bash") return Bash();
    if (kind == "complete-zsh") return Zsh();
    if (kind == "complete-fish") return Fish();
    if (kind == "synopsis") return Synopsis();
    return std::nullopt;
}

}  // namespace users::builtin
