/*
 * Enters the -C folder, refuses one with no user file, and prints how the users' ages spread as of
 * --today or the host's date, in --format.
 */
#include "users/builtin/builtin.hpp"

namespace users::builtin {

int Ages(const Parser& options, Globals& globals) {
    const std::chrono::sys_days today = TodayFrom(options.Text("--today"));
    EnterFolder(globals.folder);
    userfiles::Folder folder;
    RequireUserFile(folder, CurrentFolder(globals.folder));
    Users users = ReadUsers(folder);
    Write(kOut, FormatAges(MakeAges(users.records, today), FormatOf(globals.format)));
    return 0;
}

}  // namespace users::builtin
