/*
 * Lists the backups the store under --backup-dir holds for this folder, in the order the store's
 * WayBack returns them, each with its size in bytes looked up on the host. A store that does not
 * exist yet, reported as kFileNotFound, gives an empty list. Any other numbered error goes on to
 * the dispatcher. The list is then written in the --format chosen: a JSON array, CSV with a header
 * row, or a text table padded into columns. Every field but the size comes from the backup's
 * parsed name, and names in the legacy form carry no maker and no seq.
 */
#include <nlohmann/json.hpp>

#include "platform/platform.hpp"
#include "users/builtin/builtin.hpp"

namespace users::builtin {
namespace {

using Json = nlohmann::ordered_json;

// A count the backup's name may lack becomes a JSON number, or null where the name has none, as
// Cell leaves that CSV cell empty.
Json JsonOf(const std::optional<int>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

int Backups(const Parser& options, Globals& globals) {
    const std::string& backup_dir = options.Text("--backup-dir");
    EnterFolder(globals.folder);
    userfiles::Folder folder;
    RequireUserFile(folder, CurrentFolder(globals.folder));
    std::vector<BackupName> all;
    std::vector<std::int64_t> sizes;
    try {
        Store store(backup_dir, folder, false, false);
        all = store.WayBack(folder, false);
        for (const BackupName& b : all) {
            platform::EntryInfo info;
            // A failed lookup ends the command with the host's error rather than listing the
            // backup without a size; sizes[i] stays the size of all[i].
            if (platform::Status status = platform::Host().LookUp(store.handle(), b.Name(), &info); !status.ok()) {
                failure::RaiseHost(failure::Operation::kStat, status);
            }
            sizes.push_back(info.size);
        }
    } catch (const failure::NumberedError& e) {
        // No store yet: no backups.
        if (e.number() != failure::error::kFileNotFound) throw;
    }
    const Format format = FormatOf(globals.format);
    // A restore's safety copy was made by restore; so was a file copied in to
    // be put back. The earlier names do not say.
    auto by = [](const BackupName& b) { return b.legacy ? std::string() : b.by == "import" ? "restore" : b.by; };
    std::string out;
    if (format == Format::kJson) {
        Json array = Json::array();
        for (std::size_t i = 0; i < all.size(); ++i) {
            const BackupName& b = all[i];
            Json j;
            j["name"] = b.Name();
            j["made"] = MadeAt(b.stamp);
            j["by"] = b.legacy ? Json(nullptr) : Json(by(b));
            j["days"] = JsonOf(b.days);
            j["kept"] = JsonOf(b.kept);
            j["removed"] = JsonOf(b.removed);
            j["bytes"] = sizes[i];
            // What restore takes for the backup, with its name.
            j["seq"] = b.legacy ? Json(nullptr) : Json(b.seq);
            array.push_back(std::move(j));
        }
        out = array.dump(2) + "\n";
    } else if (format == Format::kCsv) {
        out = "name,made,by,days,kept,removed,bytes,seq\n";
        for (std::size_t i = 0; i < all.size(); ++i) {
            const BackupName& b = all[i];
            out += b.Name() + "," + MadeAt(b.stamp) + "," + by(b) + "," + Cell(b.days) + "," + Cell(b.kept) + "," +
                   Cell(b.removed) + "," + std::to_string(sizes[i]) + "," + (b.legacy ? "" : std::to_string(b.seq)) +
                   "\n";
        }
    } else {
        // The name column is as wide as the longest name and at least 4, the width of its header:
        // names of 12 and 25 characters give 25.
        std::size_t width = 4;
        for (const BackupName& b : all) width = std::max(width, b.Name().size());
        out = Pad("seq", 6, true) + " " + Pad("name", width, false) + " " + Pad("made", 19, false) + " " + Pad("by", 7, false) + " " +
              Pad("days", 5, true) + " " + Pad("kept", 5, true) + " " + Pad("removed", 7, true) + " " +
              Pad("bytes", 9, true) + "\n";
        for (std::size_t i = 0; i < all.size(); ++i) {
            const BackupName& b = all[i];
            std::string shown_by = b.legacy ? "-" : by(b);
            if (b.pending) shown_by += " (unfinished)";
            // The made column needs no padding: MadeAt gives the 19 characters of
            // YYYY-MM-DDTHH:MM:SS that its header is padded to.
            out += Pad(b.legacy ? "-" : std::to_string(b.seq), 6, true) + " " + Pad(b.Name(), width, false) + " " +
                   MadeAt(b.stamp) + " " + Pad(shown_by, 7, false) + " " +
                   Pad(Cell(b.days), 5, true) + " " + Pad(Cell(b.kept), 5, true) + " " +
                   Pad(Cell(b.removed), 7, true) + " " + Pad(std::to_string(sizes[i]), 9, true) + "\n";
        }
    }
    Write(kOut, out);
    return 0;
}

}  // namespace users::builtin
