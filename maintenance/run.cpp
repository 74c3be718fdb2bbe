/*
 * Runs the whole maintenance pass: it turns the command tail into a number of days to keep, prints
 * the banner, and, unless that number is zero, locks the folder and copies each user record
 * younger than that many days into a scratch file with new numbers, then puts the scratch file in
 * the user file's place. Purge calls OpenUserFile, MakeScratchFile, the record loop and PutInPlace
 * in that order. Before each change, the Plan judgements are taken over a FolderView, and a
 * refusal is raised through Enforce. Each step is marked on progress before it runs. An observer
 * hears the counts, each record's fate and the final rename.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "datelib/format_date.hpp"
#include "maintenance/maintenance.hpp"
#include "userfiles/user_files.hpp"

namespace maintenance {
namespace {

using failure::Step;

// Printed line by line after the screen is cleared; each empty string gives one blank line.
constexpr std::string_view kBanner[] = {
    "",
    "",
    "           *     ",
    "      * Morvane *  Maintenance Program",
    "           *",
    "",
};

// Printed by the observer's Counted when the user file holds no whole record.
constexpr std::string_view kNoUsers = "     There are no users in the DataBase";

// Run returns right after this, so a zero keep count never locks the folder or touches any file.
void PrintNothingToDo(platform::Console& console) {
    console.SetTextColour7();
    console.PrintLine("");
    console.PrintLine("Number of Days set at Zero, I have nothing to do !!");
    console.PrintLine("");
    console.PrintLine("");
    console.PrintLine("Give the number of days to keep, for example: morvane-maint 30");
    console.PrintLine("");
    console.PrintLine("");
}

// The two counts come from PurgeCounts; kept plus removed equals the number of records read.
void PrintCompleted(platform::Console& console, long kept, long removed) {
    console.SetTextColour7();
    console.PrintLine("");
    console.PrintLine("             Update Completed !!");
    console.PrintLine("");
    console.PrintLine("");
    console.PrintLine("     Users kept: " + std::to_string(kept) + ", removed: " + std::to_string(removed));
    console.PrintLine("");
    console.PrintLine("");
    console.PrintLine("");
}

// On standard error, so that the console's lines stay as they always were.
void WarnNotFlushed(const platform::Status& host) {
    std::string note =
        "morvane-maint: the new user file is in place, but the folder could not be flushed to disk";
    // The host's code is added only when it is positive, so a status that carries no native code
    // prints none.
    if (host.native > 0) note += " (host error " + std::to_string(host.native) + ")";
    note += "; the change may not survive a power cut\n";
    std::size_t wrote = 0;
    // This goes through Host(), so the Os in force is asked first, as for any other output; the
    // status and the count written are not looked at.
    platform::Host().WriteErrorOutput(note.data(), note.size(), &wrote);
}

}  // namespace

// Parses the stored date and counts whole days from it to today, clamped into the int16 range. A
// date ten days back gives 10, a date 40000 days back gives 32767, and a future date gives a
// negative age. An unreadable date gives nullopt.
std::optional<std::int16_t> AgeInDays(std::string_view last_date, std::chrono::sys_days today) {
    std::optional<std::chrono::sys_days> day = datelib::CalendarDay(datelib::ReadDate(last_date));
    if (!day) return std::nullopt;
    auto days = static_cast<long long>((today - *day).count());
    return static_cast<std::int16_t>(std::clamp<long long>(days, -32768, 32767));
}

// A record with no readable date always survives. Otherwise it survives only while its age is
// below keep_days: with keep_days 30, age 29 stays and age 30 goes.
bool Survives(std::optional<std::int16_t> age, std::int16_t keep_days) {
    return !age || *age < keep_days;
}

userfiles::UserFile OpenUserFile(userfiles::Folder& folder, std::vector<unsigned char> buffer,
                                 failure::Progress& progress) {
    // The user file's entry is judged before any leftover is touched: a
    // leftover beside a user file that cannot be opened may be the only copy.
    progress.At(Step::kOpenUserFile);
    FolderView view;
    LookAtUserFile(folder, view);
    // This first Plan sees only the user entry, so a user file that cannot be opened stops the run
    // before any leftover is listed.
    if (RunPlan plan = Plan(view); plan.stop) Enforce(*plan.stop, progress);
    progress.At(Step::kLeftoverScratch);
    LookAtLeftovers(folder, view);
    const RunPlan plan = Plan(view);
    if (plan.stop) Enforce(*plan.stop, progress);
    std::optional<std::string> user_name;
    if (view.user) user_name = view.user->name;
    // When leftovers exist, SettleLeftovers gets all their names and the one to adopt. If one is
    // adopted, the file read becomes the name it returns instead of the user file's.
    if (!view.leftovers->empty()) {
        std::vector<std::string> leftovers;
        for (const Look& leftover : *view.leftovers) leftovers.push_back(leftover.name);
        std::string adopted = userfiles::SettleLeftovers(folder, leftovers, plan.adopts);
        if (plan.adopts) user_name = adopted;
    }
    // Marked again so that a failure inside the UserFile constructor is charged to opening the
    // user file, not to the leftovers.
    progress.At(Step::kOpenUserFile);
    return userfiles::UserFile(folder, user_name, std::move(buffer));
}

userfiles::ScratchFile MakeScratchFile(userfiles::Folder& folder, const userfiles::UserFile& user,
                                       std::vector<unsigned char> buffer, failure::Progress& progress) {
    progress.At(Step::kOpenScratchFile);
    FolderView view;
    // The ownership check is built from the info of the file actually opened, not from a fresh
    // look, so it judges the file whose records will be copied.
    view.opened = Look{user.name(), {}, user.info()};
    LookAtOwner(folder, view);
    if (RunPlan plan = Plan(view); plan.stop) Enforce(*plan.stop, progress);
    return userfiles::ScratchFile(folder, user, std::move(buffer));
}

void PutInPlace(userfiles::Folder& folder, userfiles::ScratchFile& scratch, userfiles::UserFile& user,
                failure::Progress& progress, PurgeObserver& observer) {
    progress.At(Step::kCloseAll);
    // The scratch file is finished and the user file closed before the last look. The look then
    // compares the entry on disk with the info taken at open, so a change made during the pass
    // stops the run before anything is deleted.
    scratch.Finish(user);
    user.Close();
    observer.BeforeChange();
    progress.At(Step::kCheckUserFile);
    FolderView view;
    view.opened = Look{user.name(), {}, user.info()};
    view.last = LookUpEntry(folder, user.name());
    if (RunPlan plan = Plan(view); plan.stop) Enforce(*plan.stop, progress);
    progress.At(Step::kFormIndexName);
    std::string index_name(userfiles::kIndexFileName);
    index_name += '\0';
    progress.At(Step::kProbeIndex);
    // Index entries are looked up and deleted only when ProbeFile returns 0. Plan judges every
    // entry before DeleteEntries runs, so a refusal deletes none of them.
    if (userfiles::ProbeFile(folder, index_name) == 0) {
        progress.At(Step::kDeleteIndex);
        FolderView index;
        LookAtIndex(folder, index);
        const RunPlan plan = Plan(index);
        if (plan.stop) Enforce(*plan.stop, progress);
        userfiles::DeleteEntries(folder, plan.index);
    }
    progress.At(Step::kRename);
    scratch.TakeThePlace(folder);
    observer.Replaced();
    // A failed folder flush comes after the rename and after Replaced, so it is handed to
    // NotFlushed instead of being raised; the new file is already in place.
    try {
        folder.Sync();
    } catch (const failure::NumberedError& error) {
        observer.NotFlushed(error);
    }
}

PurgeCounts Purge(userfiles::Folder& folder, userfiles::Storage storage, std::int16_t keep_days,
                  std::chrono::sys_days today, failure::Progress& progress, PurgeObserver& observer) {
    userfiles::UserFile user = OpenUserFile(folder, std::move(storage.read), progress);
    userfiles::ScratchFile scratch = MakeScratchFile(folder, user, std::move(storage.write), progress);

    progress.At(Step::kLengthUserFile);
    std::int64_t length = user.Length();
    progress.At(Step::kConvertRecordCount);
    // Record numbers run from 1 to record_count, which is the file length divided by the record
    // length and passed through ToInt16.
    const std::int16_t record_count = ToInt16(static_cast<double>(length) / userfiles::kRecordLength);
    scratch.Expect(length);
    observer.Counted(record_count);

    userfiles::RecordArea record{};
    PurgeCounts counts;
    for (std::int32_t n = 1; n <= record_count; ++n) {
        // Holds is false when record n is not in the read buffer, so the next ReadRecord must go
        // to the host.
        if (!user.Holds(n)) {
            // Before each host read the survivors gathered so far go out, so
            // the scratch file's buffer holds one chunk at most and a full
            // disk is met at the write step, before more is read.
            progress.At(Step::kWriteRecord);
            scratch.Flush();
        }
        progress.At(Step::kReadRecord);
        user.ReadRecord(n, record);
        progress.At(Step::kConvertAge);
        std::optional<std::int16_t> age = AgeInDays(userfiles::LastDateText(record), today);
        if (!Survives(age, keep_days)) {
            ++counts.removed;
            observer.Fate({n, record, age, false, 0});
            continue;
        }
        progress.At(Step::kLengthScratchFile);
        std::int64_t written = scratch.Length();
        progress.At(Step::kConvertScratchCount);
        // The new number follows from what the scratch file already holds. If it holds 4 records,
        // scratch_count is 4 and this survivor becomes number 5. At 32767 no int16 number is left,
        // so kOverflow is raised before the write.
        std::int16_t scratch_count = ToInt16(static_cast<double>(written) / userfiles::kRecordLength);
        if (scratch_count == 32767) failure::Raise(failure::error::kOverflow);
        const auto new_number = static_cast<std::int16_t>(scratch_count + 1);
        // The observer sees the record as it was read; the new number is passed beside it and set
        // into the record only afterwards.
        observer.Fate({n, record, age, true, new_number});
        userfiles::SetUserNumber(record, new_number);
        progress.At(Step::kWriteRecord);
        scratch.WriteNext(record);
        ++counts.kept;
    }

    PutInPlace(folder, scratch, user, progress, observer);
    return counts;
}

void Run(std::string_view raw_tail, userfiles::Storage storage, platform::Console& console,
         failure::Progress& progress) {
    progress.At(Step::kCommandTail);
    std::string tail = NormalizeTail(raw_tail);
    progress.At(Step::kLeadingNumber);
    double number = LeadingNumber(tail);
    progress.At(Step::kConvertKeepDays);
    std::int16_t keep_days = ToInt16(number);

    console.ClearScreen();
    // Today is read once, so every record in the pass is aged against the same day.
    const std::chrono::sys_days today{platform::Host().Today()};
    for (std::string_view line : kBanner) console.PrintLine(line);

    if (keep_days == 0) {
        PrintNothingToDo(console);
        return;
    }

    progress.At(Step::kLockFolder);
    userfiles::Folder folder;
    // The folder is locked before the user file or any leftover is looked at.
    folder.Lock();
    // The observer prints the no-users line on an empty count, and keeps the host status of a
    // failed flush so the warning can follow the completion lines.
    struct : PurgeObserver {
        platform::Console* console;
        std::optional<platform::Status> unflushed;
        void Counted(std::int16_t records) override {
            if (records == 0) console->PrintLine(kNoUsers);
        }
        // The users are in place: the run is done, and a script must not
        // take it for a failed one and run it again over the new file.
        void NotFlushed(const failure::NumberedError& error) override { unflushed = error.context().host; }
    } observer;
    observer.console = &console;
    PurgeCounts counts = Purge(folder, std::move(storage), keep_days, today, progress, observer);
    PrintCompleted(console, counts.kept, counts.removed);
    if (observer.unflushed) WarnNotFlushed(*observer.unflushed);
}

int Main(int argc, const char* const* argv) {
    platform::Console console;
    failure::Progress progress;
    return failure::RunFrame(console, progress, [&] {
        progress.At(Step::kStartUp);
        // Storage is reserved at start-up, before the tail is read; its read and write buffers are
        // later moved into the user file and the scratch file.
        userfiles::Storage storage = userfiles::Storage::Reserve();
        progress.At(Step::kCommandTail);
        Run(platform::CommandTail(argc, argv), std::move(storage), console, progress);
    });
}

}  // namespace maintenance
