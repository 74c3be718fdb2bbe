// maintenance: the run. `morvane-maint DAYS` keeps every user active in the
// last DAYS days, drops the others, renumbers the survivors 1..k, removes the
// stale index and puts the compacted user file in place.
//
// Contract
// - The day count is the leading number of the command tail (LeadingNumber),
//   rounded half to even into 16 bits (ToInt16). 0 touches no file.
// - A record survives when its age in days is below the day count. The age is
//   the true number of days on the Gregorian calendar between its LastDate
//   and today (the local date, read once), clamped to the 16-bit range. A
//   LastDate whose month is not 1..12 has no age that can be known, and its
//   record is kept: the run never purges on a guess.
// - Every failure raises a failure::NumberedError at the step it belongs to;
//   the folder then holds the old user file or the new one, whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "failure/failure.hpp"
#include "platform/platform.hpp"
#include "userfiles/user_files.hpp"

namespace maintenance {

// The command tail as the number reader sees it: leading blanks dropped,
// letters a-z made upper case, everything else as it was.
std::string NormalizeTail(std::string_view tail);

// The leading number of a text, as a double; the rest of the text is ignored.
// Raises 6 "Overflow" beyond the double range and 13 "Type mismatch" for a
// "%" or "&" type mark that does not fit the number.
double LeadingNumber(std::string_view text);

// Rounds to the nearest integer, halves to the even neighbour; raises 6
// "Overflow" outside -32768..32767.
std::int16_t ToInt16(double value);

// The age in days of a record whose LastDate is `last_date`, on `today`;
// none when the date's month is not 1..12.
std::optional<std::int16_t> AgeInDays(std::string_view last_date, std::chrono::sys_days today);

// Whether a record of that age stays with the given day count.
bool Survives(std::optional<std::int16_t> age, std::int16_t keep_days);

// What a run finds in its folder, gathered as the run meets each step; a
// part not looked at yet is left empty and not judged.
struct Look {
    std::string name;        // the entry as found in the folder
    platform::Status status; // the host's answer to the look-up
    platform::EntryInfo info;
};
struct FolderView {
    bool user_looked = false;
    std::optional<Look> user;                    // the user file's entry, when one exists
    std::optional<std::vector<Look>> leftovers;  // every spelling of TEMP.USE
    // The file the pass reads, as opened, and who runs the pass: whether the
    // new file can carry its owner and group.
    std::optional<Look> opened;
    std::optional<platform::Identity> me;
    std::optional<Look> here;                    // the folder itself, when its group matters
    std::optional<Look> last;                    // the file to replace, looked at once more before anything changes
    std::optional<std::vector<Look>> index;      // every spelling of MORVANE.NDX
};

// The numbered error that stops a run, at the step where the run meets it.
struct Stop {
    int number = 0;
    failure::Step step = failure::Step::kStartUp;
    failure::Context context;
};

// What a run does in a folder, decided from what it finds there.
struct RunPlan {
    bool settled = false;                // the user file and the leftovers were judged
    std::optional<std::string> reads;    // the entry the pass reads; none: MORVANE.USE made empty
    std::optional<std::string> adopts;   // the leftover that becomes the user file
    std::vector<std::string> discards;   // the leftovers deleted before the pass
    std::string replaces;                // the name the new user file takes
    std::vector<std::string> index;      // the index entries deleted before the replacement
    std::optional<Stop> stop;            // the first numbered error in the run's order
};

// The one decision of what a run reads, settles, refuses and replaces, and
// which numbered error stops it: the run takes each answer from it as it goes,
// and every command that only looks asks it the same question.
RunPlan Plan(const FolderView& view);

// The look-ups of a run, each adding its part to `view`: the user file's
// entry; the leftovers; who runs this (and the folder, when its group
// matters); the file to replace, once more; the index.
void LookAtUserFile(userfiles::Folder& folder, FolderView& view);
void LookAtLeftovers(userfiles::Folder& folder, FolderView& view);
void LookAtOwner(userfiles::Folder& folder, FolderView& view);
void LookAtIndex(userfiles::Folder& folder, FolderView& view);
Look LookUpEntry(userfiles::Folder& folder, const std::string& name);

// What a run would find in the folder now, looked at step by step in the
// run's order, stopping at the first step the plan stops at. Changes nothing.
FolderView LookAt(userfiles::Folder& folder);

// The leftover scratch file that a run finding no user file would take up as
// the user file, if any, as the plan decides it; a leftover the plan refuses
// raises its stop. Changes nothing.
std::optional<std::string> LeftoverToAdopt(userfiles::Folder& folder);

// Raises the plan's stop, marking its step.
[[noreturn]] void Enforce(const Stop& stop, failure::Progress& progress);

// What a purge pass tells as it goes, so that a front end can show or record
// each record's fate without a pass of its own.
struct RecordFate {
    std::int32_t position;               // in the old file, from 1
    const userfiles::RecordArea& record;  // as read, before renumbering
    std::optional<std::int16_t> age;
    bool kept;
    std::int16_t new_number;  // when kept
};
class PurgeObserver {
public:
    virtual ~PurgeObserver() = default;
    // The record count, before the first record is judged.
    virtual void Counted(std::int16_t) {}
    virtual void Fate(const RecordFate&) {}
    // The new file is whole and durable and nothing has changed yet: what
    // must be on disk before the first change is written here, and a
    // failure here still changes nothing.
    virtual void BeforeChange() {}
    // The new file has taken the user file's place: from here on the users
    // are safe whatever else fails.
    virtual void Replaced() noexcept {}
    // The folder could not be flushed after the replacement: the change
    // stands, but may not survive a power cut. A front end that counts the
    // run as done says so here; by default the failure goes on up.
    virtual void NotFlushed(const failure::NumberedError& error) { throw error; }
};
struct PurgeCounts {
    long kept = 0;
    long removed = 0;
};

// The user file a replacement starts from: its entry judged, a leftover
// settled by the leftover rules, then opened (or made empty when absent).
userfiles::UserFile OpenUserFile(userfiles::Folder& folder, std::vector<unsigned char> buffer,
                                 failure::Progress& progress);
// A fresh scratch file beside it, once the new file can carry its owner.
userfiles::ScratchFile MakeScratchFile(userfiles::Folder& folder, const userfiles::UserFile& user,
                                       std::vector<unsigned char> buffer, failure::Progress& progress);

// The scratch file, written whole, put in the place of the user file: its
// mode and owner, the checks, the stale index deleted, the atomic rename.
void PutInPlace(userfiles::Folder& folder, userfiles::ScratchFile& scratch, userfiles::UserFile& user,
                failure::Progress& progress, PurgeObserver& observer);

// The purge pass in a folder whose lock the caller holds: OpenUserFile,
// MakeScratchFile, the pass with its renumbering, and PutInPlace. Marks each
// step in `progress`.
PurgeCounts Purge(userfiles::Folder& folder, userfiles::Storage storage, std::int16_t keep_days,
                  std::chrono::sys_days today, failure::Progress& progress, PurgeObserver& observer);

// The whole run, from the raw command tail to the closing block, with the
// storage reserved for it at start.
void Run(std::string_view raw_tail, userfiles::Storage storage, platform::Console& console,
         failure::Progress& progress);

// The program: the run inside the frame. Returns the exit status.
int Main(int argc, const char* const* argv);

}  // namespace maintenance
