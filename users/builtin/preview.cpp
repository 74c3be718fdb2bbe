#include "maintenance/maintenance.hpp"
#include "users/builtin/builtin.hpp"

namespace users::builtin {

int Preview(const Args& args, Globals& globals) {
    std::vector<std::string> days_words;
    std::string today_text;
    Parser parser("preview", "what morvane-maint DAYS would do, changing nothing", globals);
    parser.Option("DAYS", days_words, "the day count, read as morvane-maint reads it", true);
    parser.Option("--today", today_text, "judge ages as on this day, YYYY-MM-DD");
    if (int status = 0; !parser.Parse(args, &status)) return status;

    const std::chrono::sys_days today = TodayFrom(today_text);
    // The day count as morvane-maint reads its command tail, typos and all.
    std::string tail;
    for (const std::string& word : days_words) tail += (tail.empty() ? "" : " ") + word;
    const std::int16_t days = maintenance::ToInt16(maintenance::LeadingNumber(maintenance::NormalizeTail(tail)));
    EnterFolder(globals.folder);
    userfiles::Folder folder;
    RequireUserFile(folder, CurrentFolder(globals.folder));
    // What the run's plan says a run reads, and the stop a run would meet.
    Users users = ReadUsers(folder, Reading::kAsRun);
    WarnOfTheClock(users.records, today);
    // The records are held (at most 32767 of 45 bytes) so that the counts,
    // which come first, and the lists below them are of one reading.
    Output out;
    WritePreview(out, users.records, days, today, FormatOf(globals.format), CodePageOf(globals));
    return 0;
}

}  // namespace users::builtin
