#include "maintenance/maintenance.hpp"
#include "users/builtin/builtin.hpp"

namespace users::builtin {

int Preview(const Parser& options, Globals& globals) {
    const std::chrono::sys_days today = TodayFrom(options.Text("--today"));
    // The day count as morvane-maint reads its command tail, typos and all.
    std::string tail;
    for (const std::string& word : options.Words("DAYS")) tail += (tail.empty() ? "" : " ") + word;
    std::int16_t days = 0;
    try {
        days = maintenance::ToInt16(maintenance::LeadingNumber(maintenance::NormalizeTail(tail)));
    } catch (const failure::NumberedError& e) {
        // The run's own stop, with words that say which number it is.
        if (e.number() != failure::error::kOverflow) throw;
        failure::Context context =
            failure::Because(failure::Operation::kOpen, failure::Cause::kDaysOutOfRange, globals.folder);
        context.detail = tail;
        failure::Raise(e.number(), std::move(context));
    }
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
