/*
 * Enters the -C folder, refuses one with no user file, checks it as of --today and prints the
 * findings in --format; CheckStatus turns them into the exit status, counting notes too under
 * --strict.
 */
#include "users/builtin/builtin.hpp"

namespace users::builtin {

int CheckFolder(const Parser& options, Globals& globals) {
    const std::chrono::sys_days today = TodayFrom(options.Text("--today"));
    EnterFolder(globals.folder);
    userfiles::Folder folder;
    RequireUserFile(folder, CurrentFolder(globals.folder));
    std::vector<Finding> findings = Check(folder, today);
    Write(kOut, FormatCheck(findings, FormatOf(globals.format)));
    return CheckStatus(findings, options.On("--strict"));
}

}  // namespace users::builtin
