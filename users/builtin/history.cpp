/*
 * Finds, across the changes on this folder's way back, the users each change removed whose data
 * matches the given text, then writes them as JSON, CSV or a text table. History reads the current
 * user file into a multiset of record data. It then asks the store for the way back and reads each
 * backup's records from before its change. For each change it keeps the records that RemovedBy
 * names, filters them with Matching and collects one Removal per match. A missing store leaves
 * nothing found, so only the empty result is written.
 */
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"
#include "users/builtin/builtin.hpp"

namespace users::builtin {
namespace {

// One removal of a user the text names.
struct Removal {
    std::string user;
    std::int16_t number;
    std::string last_date;
    std::string removed_by;
    std::string backup;
    std::string made;
    // True when some record in the current user file has exactly this record's data, counted
    // through the multiset built from the file as it is now.
    bool in_file_now;
};

}  // namespace

int History(const Parser& options, Globals& globals) {
    const std::string& text = options.Text("TEXT");
    // Empty or all-space text is refused before any folder is entered or any file read.
    if (text.find_first_not_of(' ') == std::string::npos) {
        throw UsageError{"history wants the text of a user's data, not an empty one"};
    }
    const std::string& backup_dir = options.Text("--backup-dir");
    const textout::CodePage page = CodePageOf(globals);
    EnterFolder(globals.folder);
    const std::string where = CurrentFolder(globals.folder);
    userfiles::Folder folder;
    RequireUserFile(folder, where);
    const std::string store_shown = platform::NativePath(Absolute(where, backup_dir));

    std::vector<Removal> found;
    std::optional<Store> store;
    try {
        store.emplace(backup_dir, folder, false, false);
    } catch (const failure::NumberedError& e) {
        // No store yet: no change was recorded.
        if (e.number() != failure::error::kFileNotFound) throw;
    }
    if (store) {
        // A multiset: several current records may share data, and only whether a count is above
        // zero is used.
        std::multiset<std::string> now;
        for (const userfiles::RecordArea& r : ReadUsers(folder).records) now.insert(DataOf(r));
        const std::vector<BackupName> way = store->WayBack(folder, false);
        for (const BackupName& change : way) {
            const std::string shown = platform::JoinPath(store_shown, change.Name());
            const std::vector<userfiles::RecordArea> before =
                RecordsOf(ReadBackup(store->handle(), change.Name(), shown, true));
            const std::optional<std::vector<std::size_t>> removed = RemovedBy(change, before, &*store, way);
            // A change whose removals cannot be told (no value), or that removed nobody, adds no
            // rows.
            if (!removed || removed->empty()) continue;
            std::vector<userfiles::RecordArea> gone;
            // Matching returns indices into gone, not into before, so the removed records are
            // copied out first.
            for (std::size_t i : *removed) gone.push_back(before[i]);
            for (std::size_t i : Matching(text, gone, page)) {
                const userfiles::RecordArea& record = gone[i];
                found.push_back({ShownData(record, page), userfiles::UserNumber(record),
                                 ShownDate(userfiles::LastDateText(record)), RemovedByName(change), shown,
                                 MadeAt(change.stamp), now.count(DataOf(record)) > 0});
            }
        }
    }

    const Format format = FormatOf(globals.format);
    std::string out;
    if (format == Format::kJson) {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const Removal& r : found) {
            array.push_back({{"user", r.user}, {"number", r.number}, {"last_date", r.last_date},
                             {"removed_by", r.removed_by}, {"backup", r.backup}, {"made", r.made},
                             {"in_file_now", r.in_file_now}});
        }
        out = array.dump(2) + "\n";
    } else if (format == Format::kCsv) {
        out = "user,number,last_date,removed_by,backup,made,in_file_now\n";
        for (const Removal& r : found) {
            out += textout::CsvCell(r.user) + "," + std::to_string(r.number) + "," + textout::CsvCell(r.last_date) +
                   "," + r.removed_by + "," + textout::CsvCell(r.backup) + "," + r.made + "," +
                   (r.in_file_now ? "yes" : "no") + "\n";
        }
    } else if (found.empty()) {
        out = "No change on this folder's way back removed a user matching '" + text + "'.\n";
    } else {
        // Starts at 4, the length of the user header, so the header still fits when every name is
        // shorter; names of 2 and 7 characters give width 7.
        std::size_t width = 4;
        for (const Removal& r : found) width = std::max(width, r.user.size());
        out = Pad("made", 19, false) + " " + Pad("removed by", 12, false) + " " + Pad("number", 6, true) + " " +
              Pad("last date", 10, false) + " " + Pad("in file now", 11, false) + " " + Pad("user", width, false) +
              " backup\n";
        for (const Removal& r : found) {
            out += r.made + " " + Pad(r.removed_by, 12, false) + " " + Pad(std::to_string(r.number), 6, true) + " " +
                   Pad(r.last_date, 10, false) + " " + Pad(r.in_file_now ? "yes" : "no", 11, false) + " " +
                   Pad(r.user, width, false) + " " + r.backup + "\n";
        }
    }
    Write(kOut, out);
    return 0;
}

}  // namespace users::builtin
