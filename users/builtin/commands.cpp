// The one table of morvane-users' commands and their options. The parser,
// help, the usage errors' lists, the manual page's synopsis and the shells'
// completions are made from it, so a new option is added here alone.
#include "users/builtin/builtin.hpp"

namespace users::builtin {
namespace {

// The choices of --format and --code-page; FormatOf and CodePageOf read the chosen word, and the
// completions offer exactly these.
constexpr std::string_view kFormats[] = {"text", "csv", "json"};
constexpr std::string_view kCodePages[] = {"437", "850", "1252", "ascii"};

// Their values when not given are Globals' own.
constexpr OptionSpec kGlobals[] = {
    {"-C,--folder", Value::kFolder, "DIR", "the application's folder (default: the current folder)"},
    {"--format", Value::kChoice, "text|csv|json", "text, csv or json (default text)", {}, false, false, kFormats},
    {"--code-page", Value::kChoice, "437|850|1252|ascii",
     "the code page the application wrote its users' names in: 437 (default), 850, 1252, or ascii for printable "
     "ASCII only",
     {}, false, false, kCodePages},
};

// Shared by list, preview, ages and report; check declares its own --today with other help text
// but the same names and kind.
constexpr OptionSpec kToday{"--today", Value::kDate, "YYYY-MM-DD", "judge ages as on this day, YYYY-MM-DD"};
// Its fifth field is the fallback, so Text("--backup-dir") gives "morvane-backups" when the option
// is absent.
constexpr OptionSpec kBackupDir{"--backup-dir", Value::kFolder, "DIR", "the backup folder (default morvane-backups)",
                                "morvane-backups"};

constexpr OptionSpec kList[] = {
    {"--keep-days", Value::kCount, "N", "add each record's fate with this day count"},
    kToday,
};
// DAYS is required and takes every word left, as text the command judges itself.
constexpr OptionSpec kPreview[] = {
    {"DAYS", Value::kText, "DAYS", "the day count, read as morvane-maint reads it", {}, true, true},
    kToday,
};
constexpr OptionSpec kAges[] = {kToday};
constexpr OptionSpec kCheck[] = {
    {"--today", Value::kDate, "YYYY-MM-DD", "judge dates as on this day, YYYY-MM-DD"},
    {"--strict", Value::kFlag, {}, "count the notes too: status 1 when there is any note or problem"},
};
// Here DAYS is one required count; the fallbacks "50" and "14" are strings the command reads
// through Text and judges for range.
constexpr OptionSpec kPurge[] = {
    {"DAYS", Value::kCount, "DAYS", "1 to 32767, digits only", {}, true},
    {"--max-removed", Value::kCount, "PERCENT", "stop when more than this percent would go (default 50; 100 allows all)", "50"},
    {"--no-backup", Value::kFlag, {}, "make no backup"},
    kBackupDir,
    {"--keep-backups", Value::kCount, "N", "keep the N backups of this folder made last (default 14)", "14"},
    {"--removed-list", Value::kFile, "FILE", "write the removed users as CSV to FILE too"},
};
// BACKUP is neither required nor rest, so restore may run with no word at all; the synopsis
// brackets it for that reason.
constexpr OptionSpec kRestore[] = {
    {"BACKUP", Value::kBackup, "BACKUP",
     "the backup: its name or number as backups lists it, or a file (default: the last one this folder made)"},
    kBackupDir,
    {"--dry-run", Value::kFlag, {}, "say what would be put back, and change nothing"},
    {"--other-folder", Value::kFlag, {}, "put back a backup of another application folder"},
    {"--user", Value::kText, "TEXT", "bring back the one user TEXT names (a word or the whole of its data, or "
                                     "part of it), from the newest backup that holds them, keeping everyone now"},
    {"--number", Value::kCount, "N", "with --user: the one of several users, by their number in that backup"},
    {"--keep-date", Value::kFlag, {}, "with --user: keep the user's last date from the backup, not today's"},
    {"--all-removed", Value::kFlag, {}, "bring back every user that change (default: the last purge) removed, "
                                        "keeping everyone now"},
};
constexpr OptionSpec kBackups[] = {kBackupDir};
constexpr OptionSpec kReport[] = {
    kToday,
    {"--output", Value::kFile, "FILE", "write the page to FILE (default: standard output)"},
    kBackupDir,
};

constexpr OptionSpec kHistory[] = {
    {"TEXT", Value::kText, "TEXT", "a word or the whole of a user's data, or part of it", {}, true},
    kBackupDir,
};

// The order here is the order of help, CommandNames, CommandList and every completion; run is what
// the dispatcher calls once the words are read.
constexpr CommandSpec kCommands[] = {
    {"list", "every record in file order", kList, List},
    {"preview", "what morvane-maint DAYS would do, changing nothing", kPreview, Preview},
    {"ages", "how the users' ages spread", kAges, Ages},
    {"check", "the user file's health; status 1 when something needs an operator", kCheck, CheckFolder},
    {"purge", "the purge of morvane-maint DAYS, guarded and backed up", kPurge, Purge},
    {"restore", "put a backup back as the user file", kRestore, Restore},
    {"backups", "this folder's backups in the order made, oldest first", kBackups, Backups},
    {"report", "one HTML page to choose DAYS by, changing nothing", kReport, Report},
    {"history", "which changes removed the users TEXT names, and whether they are back", kHistory, History},
};

}  // namespace

// The text after the last comma: "-C,--folder" has its comma at 2 and gives "--folder"; "DAYS",
// with no comma, is returned whole.
std::string_view OptionSpec::Name() const {
    const std::size_t comma = names.rfind(',');
    return comma == std::string_view::npos ? names : names.substr(comma + 1);
}

// Splits at each comma; the last piece takes substr(0, npos), the rest of the text: "-C,--folder"
// gives "-C" then "--folder".
std::vector<std::string> OptionSpec::Spellings() const {
    std::vector<std::string> spellings;
    for (std::string_view rest = names; !rest.empty();) {
        const std::size_t comma = rest.find(',');
        spellings.emplace_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return spellings;
}

std::span<const OptionSpec> GlobalOptions() { return kGlobals; }

std::span<const CommandSpec> Commands() { return kCommands; }

// A linear scan by exact name; an unknown or misspelled name gives nullptr, which the caller must
// check before running anything.
const CommandSpec* FindCommand(std::string_view name) {
    for (const CommandSpec& command : kCommands) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

// Only purge's --dry-run, bare or as --dry-run=VALUE, has an alternative; every other pair gives
// nullopt.
std::optional<std::string> Instead(std::string_view command, std::string_view word) {
    if (command == "purge" && (word == "--dry-run" || word.starts_with("--dry-run="))) {
        return "purge has no --dry-run: morvane-users preview DAYS shows what it would do, changing nothing";
    }
    return std::nullopt;
}

std::vector<std::string> CommandNames() {
    std::vector<std::string> names;
    for (const CommandSpec& command : kCommands) names.emplace_back(command.name);
    return names;
}

// Commas between names, and `last` with a space each side before the final one: with "and" the
// nine commands give "list, preview, ages, check, purge, restore, backups, report and history".
std::string CommandList(std::string_view last) {
    std::string text;
    const std::size_t count = std::size(kCommands);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += i + 1 == count ? " " + std::string(last) + " " : ", ";
        text += kCommands[i].name;
    }
    return text;
}

}  // namespace users::builtin
