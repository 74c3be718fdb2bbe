#include "users/builtin/builtin.hpp"

namespace users::builtin {

int CheckFolder(const Args& args, Globals& globals) {
    std::string today_text;
    bool strict = false;
    Parser parser("check", "the user file's health; status 1 when something needs an operator", globals);
    parser.Option("--today", today_text, "judge dates as on this day, YYYY-MM-DD");
    parser.Flag("--strict", strict, "count the notes too: status 1 when there is any note or problem");
    if (int status = 0; !parser.Parse(args, &status)) return status;

    const std::chrono::sys_days today = TodayFrom(today_text);
    EnterFolder(globals.folder);
    userfiles::Folder folder;
    RequireUserFile(folder, CurrentFolder(globals.folder));
    std::vector<Finding> findings = Check(folder, today);
    Write(kOut, FormatCheck(findings, FormatOf(globals.format)));
    return CheckStatus(findings, strict);
}

}  // namespace users::builtin
