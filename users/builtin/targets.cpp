// What a changing command writes outside the user file, judged and made
// ready before anything changes, and the refusal of a folder that holds no
// users.
#include <utility>

#include "maintenance/maintenance.hpp"
#include "platform/platform.hpp"
#include "users/builtin/builtin.hpp"

namespace users::builtin {
namespace {

using failure::Operation;
using failure::RaiseHost;
using platform::EntryInfo;
using platform::EntryKind;
using platform::Fault;
using platform::Host;
using platform::Status;
namespace error = failure::error;

// `shown`: the path a failure names.
std::optional<platform::FileId> IdOf(platform::Handle folder, const std::string& name, const std::string& shown) {
    EntryInfo info;
    Status status = Host().LookUp(folder, name, &info);
    if (status.fault == Fault::kNotFound) return std::nullopt;
    if (!status.ok()) RaiseHost(Operation::kStat, status, shown);
    return info.id;
}

}  // namespace

void RequireUserFile(userfiles::Folder& folder, const std::string& /*where*/) {
    if (folder.Find(userfiles::kUserFileName)) return;
    // With none, what a run would take up as the user file; one that is not
    // the program's own stops here as it would stop the run.
    if (maintenance::LeftoverToAdopt(folder)) return;
    failure::Context context = failure::Because(failure::Operation::kOpen, failure::Cause::kMissing, "");
    context.detail = "no user file " + std::string(userfiles::kUserFileName) + " in this folder";
    failure::Raise(error::kFileNotFound, context);
}

void RemovedListFile::JudgeName(const std::string& given) {
    if (given.empty()) throw UsageError{"--removed-list wants a file name, not an empty one"};
    const std::string name = platform::SplitPath(given).name;
    if (name.empty() || name == "." || name == "..") {
        throw UsageError{"--removed-list " + given + " is a folder; name a file"};
    }
}

RemovedListFile::RemovedListFile(const std::string& given, const std::string& origin, userfiles::Folder& app) {
    JudgeName(given);
    const std::string path = platform::NativePath(Absolute(origin, given));
    platform::PathParts parts = platform::SplitPath(path);
    parent_ = parts.folder.empty() ? "." : parts.folder;
    name_ = std::move(parts.name);
    platform::Handle handle;
    Status status = Host().OpenFolder(parent_, &handle);
    if (status.fault == Fault::kNotFound || status.fault == Fault::kPathNotFound) {
        failure::Context context = failure::Because(Operation::kListFolder, failure::Cause::kMissing, parent_);
        context.host = status;
        context.named_by = "--removed-list";
        failure::Raise(error::kPathNotFound, std::move(context));
    }
    if (!status.ok()) RaiseHost(Operation::kOpen, status, parent_);
    folder_ = userfiles::FileHandle(handle);

    // Neither the user file, the index nor the scratch file, under any
    // spelling or any other name of the folder (the same folder entry), nor
    // any other name of one of them (a hard link).
    const bool same_folder = IdOf(folder_.get(), ".", parent_) == IdOf(app.handle(), ".", "");
    for (std::string_view own : {userfiles::kUserFileName, userfiles::kIndexFileName, userfiles::kScratchFileName}) {
        if (same_folder && userfiles::SameName(name_, own)) {
            throw UsageError{"--removed-list " + given + " names the application's " + std::string(own) +
                             "; name another file"};
        }
    }
    EntryInfo info;
    status = Host().LookUp(folder_.get(), name_, &info);
    if (status.ok()) {
        if (info.kind == EntryKind::kFolder) throw UsageError{"--removed-list " + given + " is a folder; name a file"};
        // Where a link leads cannot be told without following it, and a list
        // written there might land on the users.
        if (info.kind == EntryKind::kLink) {
            throw UsageError{"--removed-list " + given + " is a link; name the file itself"};
        }
        for (std::string_view own :
             {userfiles::kUserFileName, userfiles::kIndexFileName, userfiles::kScratchFileName}) {
            for (const std::string& entry : app.FindAll(own)) {
                if (IdOf(app.handle(), entry, entry) == info.id) {
                    throw UsageError{"--removed-list " + given + " is the application's " + std::string(own) +
                                     " under another name; name another file"};
                }
            }
        }
        if (info.kind != EntryKind::kFile) throw UsageError{"--removed-list " + given + " is not a plain file"};
    } else if (status.fault != Fault::kNotFound) {
        RaiseHost(Operation::kStat, status, path);
    }

    // Made now, so that a list that cannot be created stops the run before
    // anything changes; filled once the pass has told who goes. Under a name
    // of its own: another run writing the same list never takes it.
    file_.emplace(folder_.get(), parent_, name_, Path());
}

std::string RemovedListFile::Path() const { return platform::JoinPath(parent_, name_); }

void RemovedListFile::Stage(std::string_view bytes) {
    file_->Expect(static_cast<std::int64_t>(bytes.size()));
    file_->Write(bytes.data(), bytes.size());
    file_->Finish();
    staged_ = true;
}

std::optional<std::string> RemovedListFile::Commit() noexcept {
    if (!file_ || !staged_) return std::nullopt;
    try {
        if (platform::Status status = file_->TryCommit(userfiles::StagedFile::Mode::kReplace); !status.ok()) {
            // The whole list is kept where it is, for the operator to take.
            file_->Disown();
            const int number = failure::FromHost(Operation::kRename, status.fault);
            return "the list of removed users could not be put in place as " + Path() + " (" +
                   std::string(failure::MessageText(number)) + ", error " + std::to_string(number) +
                   "); the purge is done and the whole list is in " + platform::NativePath(file_->TemporaryPath());
        }
        if (platform::Status status = file_->FlushFolder(); !status.ok()) {
            return "the folder of the list of removed users " + platform::NativePath(parent_) +
                   " could not be flushed to disk; the purge is done, but the list may not survive a power cut";
        }
    } catch (...) {
        return "the list of removed users could not be put in place as " + Path();
    }
    return std::nullopt;
}

}  // namespace users::builtin
