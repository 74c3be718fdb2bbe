#include <algorithm>

#include "maintenance/maintenance.hpp"

namespace maintenance {
namespace {

using failure::Cause;
using failure::Context;
using failure::Operation;
using failure::Step;
using platform::EntryKind;
using platform::Fault;
namespace error = failure::error;

// The look-up itself failed: an entry gone since the listing is not found,
// any other refusal is the host's.
Stop LookFailed(const Look& look, Operation operation, Step step) {
    if (look.status.fault == Fault::kNotFound) {
        Context context = failure::Because(Operation::kStat, Cause::kMissing, look.name);
        context.host = look.status;
        return {error::kFileNotFound, step, context};
    }
    return {failure::FromHost(operation, look.status.fault), step,
            failure::Refusal(operation, look.name, look.status)};
}

Cause KindCause(const platform::EntryInfo& info) {
    return info.kind != EntryKind::kFile ? Cause::kNotPlainFile : Cause::kHidden;
}

// The user file's entry: never followed, never opened unless it is a plain
// file. A leftover beside an entry that cannot be opened may be the only copy
// of the users, so this comes before the leftovers are touched.
std::optional<Stop> JudgeUserEntry(const Look& user) {
    if (user.status.fault == Fault::kNotFound) return std::nullopt;  // gone since the listing: none
    if (!user.status.ok()) {
        return Stop{failure::FromHost(Operation::kOpen, user.status.fault), Step::kOpenUserFile,
                    failure::Refusal(Operation::kOpen, user.name, user.status)};
    }
    if (user.info.kind != EntryKind::kFile) {
        return Stop{error::kPathFileAccessError, Step::kOpenUserFile,
                    failure::Because(Operation::kOpen, Cause::kNotPlainFile, user.name)};
    }
    return std::nullopt;
}

// A leftover that is a folder, or a plain file that is read-only, hidden or
// system, is not a scratch file this program left: the run will not guess.
std::optional<Stop> JudgeLeftover(const Look& leftover) {
    if (!leftover.status.ok()) return LookFailed(leftover, Operation::kStat, Step::kLeftoverScratch);
    const platform::EntryInfo& info = leftover.info;
    if (info.kind == EntryKind::kFolder) {
        return Stop{error::kPathFileAccessError, Step::kLeftoverScratch,
                    failure::Because(Operation::kDelete, Cause::kNotPlainFile, leftover.name)};
    }
    if (info.kind == EntryKind::kFile && (info.read_only || info.hidden)) {
        return Stop{error::kPathFileAccessError, Step::kLeftoverScratch,
                    failure::Because(Operation::kDelete, info.read_only ? Cause::kReadOnly : Cause::kHidden, leftover.name)};
    }
    return std::nullopt;
}

// The new file must carry the old one's owner and group; whoever cannot give
// them is stopped before the scratch file is made.
bool GroupIsMine(const platform::EntryInfo& user, const platform::Identity& me) {
    return user.group == me.group || std::find(me.groups.begin(), me.groups.end(), user.group) != me.groups.end();
}

std::optional<Stop> JudgeOwnership(const Look& user, const platform::Identity& me, const std::optional<Look>& here) {
    if (!me.carries_owner || me.privileged) return std::nullopt;
    const Stop refused{error::kPermissionDenied, Step::kOpenScratchFile,
                       failure::Because(Operation::kOwnership, Cause::kNotOwner, user.name)};
    if (user.info.owner != me.user) return refused;
    if (GroupIsMine(user.info, me)) return std::nullopt;
    // A folder that hands its group to every new file.
    if (!here) return refused;
    if (!here->status.ok()) return LookFailed(*here, Operation::kStat, Step::kOpenScratchFile);
    if (here->info.hands_down_group && here->info.group == user.info.group) return std::nullopt;
    return refused;
}

// The last look before anything changes: the rules a delete of the user file
// would apply, and whether it is still the file that was read.
std::optional<Stop> JudgeReplacement(const Look& last, const std::optional<Look>& opened) {
    if (!last.status.ok()) return LookFailed(last, Operation::kStat, Step::kCheckUserFile);
    const platform::EntryInfo& info = last.info;
    if (info.kind != EntryKind::kFile || info.hidden) {
        return Stop{error::kFileNotFound, Step::kCheckUserFile, failure::Because(Operation::kDelete, KindCause(info), last.name)};
    }
    // Users the application added or changed during the pass are not in the
    // new file; replacing the old one now would lose them.
    if (opened && (info.id != opened->info.id || info.size != opened->info.size ||
                   info.modified != opened->info.modified)) {
        return Stop{error::kPermissionDenied, Step::kCheckUserFile, failure::Because(Operation::kStat, Cause::kChanged, last.name)};
    }
    if (info.read_only) {
        return Stop{error::kPathFileAccessError, Step::kCheckUserFile,
                    failure::Because(Operation::kDelete, Cause::kReadOnly, last.name)};
    }
    return std::nullopt;
}

// Every index entry is judged before any goes, so a refusal deletes nothing.
std::optional<Stop> JudgeIndex(const Look& index) {
    if (!index.status.ok()) return LookFailed(index, Operation::kStat, Step::kDeleteIndex);
    const platform::EntryInfo& info = index.info;
    if (info.kind != EntryKind::kFile || info.hidden) {
        return Stop{error::kFileNotFound, Step::kDeleteIndex, failure::Because(Operation::kDelete, KindCause(info), index.name)};
    }
    if (info.read_only) {
        return Stop{error::kPathFileAccessError, Step::kDeleteIndex,
                    failure::Because(Operation::kDelete, Cause::kReadOnly, index.name)};
    }
    return std::nullopt;
}

}  // namespace

RunPlan Plan(const FolderView& view) {
    RunPlan plan;
    plan.replaces = std::string(userfiles::kUserFileName);
    if (view.user) {
        plan.replaces = view.user->name;
        if ((plan.stop = JudgeUserEntry(*view.user))) return plan;
    }
    if (view.user_looked && view.leftovers) {
        std::optional<std::string> adopt;
        for (const Look& leftover : *view.leftovers) {
            if ((plan.stop = JudgeLeftover(leftover))) return plan;
            // Only a plain file can be the remains of an interrupted
            // replacement; a link or any other kind is never this program's.
            if (!adopt && leftover.info.kind == EntryKind::kFile) adopt = leftover.name;
        }
        plan.reads = view.user ? std::optional<std::string>(view.user->name) : std::nullopt;
        if (!view.user && adopt) plan.adopts = plan.reads = adopt;
        for (const Look& leftover : *view.leftovers) {
            if (leftover.name != plan.adopts) plan.discards.push_back(leftover.name);
        }
        plan.settled = true;
    }
    if (view.opened && view.me) {
        if ((plan.stop = JudgeOwnership(*view.opened, *view.me, view.here))) return plan;
    }
    if (view.last) {
        if ((plan.stop = JudgeReplacement(*view.last, view.opened))) return plan;
    }
    if (view.index) {
        for (const Look& index : *view.index) {
            if ((plan.stop = JudgeIndex(index))) return plan;
            plan.index.push_back(index.name);
        }
    }
    return plan;
}

Look LookUpEntry(userfiles::Folder& folder, const std::string& name) {
    Look look{name, {}, {}};
    look.status = folder.LookUp(name, &look.info);
    return look;
}

namespace {

std::vector<Look> LookUpAll(userfiles::Folder& folder, std::string_view name) {
    std::vector<Look> looks;
    for (const std::string& entry : folder.FindAll(name)) looks.push_back(LookUpEntry(folder, entry));
    return looks;
}

}  // namespace

void LookAtUserFile(userfiles::Folder& folder, FolderView& view) {
    view.user_looked = true;
    if (std::optional<std::string> name = folder.Find(userfiles::kUserFileName)) {
        view.user = LookUpEntry(folder, *name);
    }
}

void LookAtLeftovers(userfiles::Folder& folder, FolderView& view) {
    view.leftovers = LookUpAll(folder, userfiles::kScratchFileName);
}

void LookAtOwner(userfiles::Folder& folder, FolderView& view) {
    view.me = userfiles::WhoRuns();
    const platform::Identity& me = *view.me;
    // The folder's group counts only for an owner outside the file's group.
    if (view.opened && me.carries_owner && !me.privileged && view.opened->info.owner == me.user &&
        !GroupIsMine(view.opened->info, me)) {
        view.here = LookUpEntry(folder, ".");
    }
}

void LookAtIndex(userfiles::Folder& folder, FolderView& view) {
    view.index = LookUpAll(folder, userfiles::kIndexFileName);
}

FolderView LookAt(userfiles::Folder& folder) {
    FolderView view;
    LookAtUserFile(folder, view);
    if (Plan(view).stop) return view;
    LookAtLeftovers(folder, view);
    const RunPlan plan = Plan(view);
    if (plan.stop) return view;
    // The file the pass would read, as it stands now; a new empty file would
    // be the runner's own, and would carry its owner.
    if (plan.reads) {
        const std::vector<Look>& leftovers = *view.leftovers;
        auto adopted = std::find_if(leftovers.begin(), leftovers.end(),
                                    [&](const Look& l) { return l.name == plan.reads; });
        view.opened = adopted != leftovers.end() ? *adopted : *view.user;
        // Gone since it was listed: the open says so, as it would in the run.
        if (!view.opened->status.ok()) return view;
        LookAtOwner(folder, view);
        if (Plan(view).stop) return view;
        view.last = view.opened;
        if (plan.adopts) view.last->name = plan.replaces;
        if (Plan(view).stop) return view;
    }
    LookAtIndex(folder, view);
    return view;
}

std::optional<std::string> LeftoverToAdopt(userfiles::Folder& folder) {
    FolderView view;
    LookAtUserFile(folder, view);
    LookAtLeftovers(folder, view);
    const RunPlan plan = Plan(view);
    if (plan.stop) failure::Raise(plan.stop->number, plan.stop->context);
    return plan.adopts;
}

void Enforce(const Stop& stop, failure::Progress& progress) {
    progress.At(stop.step);
    failure::Raise(stop.number, stop.context);
}

}  // namespace maintenance
