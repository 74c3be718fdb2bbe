#include "users/builtin/builtin.hpp"

namespace users::builtin {

int Ages(const Args& args, Globals& globals) {
    std::string today_text;
    Parser parser("ages", "how the users' ages spread", globals);
    parser.Option("--today", today_text, "judge ages as on this day, YYYY-MM-DD");
    if (int status = 0; !parser.Parse(args, &status)) return status;

    const std::chrono::sys_days today = TodayFrom(today_text);
    EnterFolder(globals.folder);
    userfiles::Folder folder;
    RequireUserFile(folder, CurrentFolder(globals.folder));
    Users users = ReadUsers(folder);
    Write(kOut, FormatAges(MakeAges(users.records, today), FormatOf(globals.format)));
    return 0;
}

}  // namespace users::builtin
