#include <algorithm>

#include "maintenance/maintenance.hpp"
#include "platform/platform.hpp"
#include "users/builtin/builtin.hpp"

namespace users::builtin {

using platform::Fault;
using platform::Host;
using platform::Status;

int Restore(const Args& args, Globals& globals) {
    std::string backup;
    std::string backup_dir = "morvane-backups";
    Parser parser("restore", "put a backup back as the user file", globals);
    parser.app().add_option("BACKUP", backup, "the backup (default: the newest in the backup folder)");
    parser.app().add_option("--backup-dir", backup_dir, "the backup folder (default morvane-backups)");
    if (int status = 0; !parser.Parse(args, &status)) return status;

    Changing run(globals.folder);
    const platform::LocalTime now = Host().Now();
    // Without a backup named, the newest in the backup folder: a missing
    // folder holds none, and is not made for nothing.
    std::optional<BackupFolder> backup_folder;
    try {
        backup_folder.emplace(backup_dir, !backup.empty());
    } catch (const failure::NumberedError& e) {
        if (e.number() == failure::error::kFileNotFound) {
            Write(kErr, "morvane-users: no backup in " + backup_dir + "\n");
        }
        throw;
    }
    BackupFolder& backups = *backup_folder;

    // The backup to put back: read whole and judged before anything changes.
    std::string chosen;
    userfiles::FileHandle chosen_folder;
    std::string entry;
    if (backup.empty()) {
        std::vector<std::string> all = backups.Backups();
        if (all.empty()) {
            Write(kErr, "morvane-users: no backup in " + backup_dir + "\n");
            failure::Raise(failure::error::kFileNotFound);
        }
        entry = all.back() + ".USE";
        chosen = Absolute(run.where, backup_dir) + "/" + entry;
    } else {
        chosen = Absolute(run.origin, backup);
        std::size_t slash = chosen.find_last_of('/');
        entry = chosen.substr(slash + 1);
        platform::Handle handle;
        Status status = Host().OpenFolder(slash == 0 ? "/" : chosen.substr(0, slash), &handle);
        if (status.fault == Fault::kNotFound || status.fault == Fault::kPathNotFound) {
            failure::Raise(failure::error::kPathNotFound);
        }
        if (!status.ok()) failure::RaiseHost(failure::Operation::kOpen, status);
        chosen_folder = userfiles::FileHandle(handle);
    }
    const platform::Handle from = chosen_folder.open() ? chosen_folder.get() : backups.handle();
    // A link is not a plain file, whatever it points at.
    userfiles::FileHandle in = OpenPlainFile(from, entry);
    std::string content;
    std::vector<char> buffer(userfiles::kChunkBytes);
    for (;;) {
        std::size_t got = 0;
        if (Status status = Host().Read(in.get(), buffer.data(), buffer.size(), &got); !status.ok()) {
            failure::RaiseHost(failure::Operation::kRead, status);
        }
        if (got == 0) break;
        content.append(buffer.data(), got);
    }
    in.Close();
    if (content.size() % userfiles::kRecordLength != 0) {
        Write(kErr, "morvane-users: " + chosen + " is not a whole number of records (" +
                        std::to_string(content.size()) + " bytes); nothing was changed\n");
        failure::Raise(failure::error::kBadRecordNumber);
    }
    if (content.size() / userfiles::kRecordLength > 32767) failure::Raise(failure::error::kOverflow);

    // The current user file is backed up the same way, so that a restore
    // can itself be undone; then the purge's own replacement puts it back.
    userfiles::UserFile user = maintenance::OpenUserFile(run.folder, std::move(run.storage.read), run.progress);
    const std::string base = backups.FreeBase(Stamp(now, false));
    backups.CopyIn(run.folder.handle(), user.name(), base + ".USE");
    const std::string backup_path = Absolute(run.where, backup_dir) + "/" + base + ".USE";
    userfiles::ScratchFile scratch =
        maintenance::MakeScratchFile(run.folder, user, std::move(run.storage.write), run.progress);
    userfiles::RecordArea record{};
    for (std::size_t at = 0; at < content.size(); at += userfiles::kRecordLength) {
        std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(at), userfiles::kRecordLength, record.begin());
        scratch.WriteNext(record);
    }
    maintenance::PutInPlace(run.folder, scratch, user, run.progress);
    Write(kOut, Stamp(now, true) + " folder=" + run.where + " restored=" + chosen +
                    " users=" + std::to_string(content.size() / userfiles::kRecordLength) + " backup=" + backup_path +
                    "\n");
    return 0;
}

}  // namespace users::builtin
