#include <nlohmann/json.hpp>

#include "failure/failure.hpp"
#include "maintenance/maintenance.hpp"
#include "platform/platform.hpp"
#include "users/users.hpp"

namespace users {
namespace {

std::optional<platform::EntryInfo> LookUp(userfiles::Folder& folder, const std::string& name) {
    platform::EntryInfo info;
    if (!platform::Host().LookUp(folder.handle(), name, &info).ok()) return std::nullopt;
    return info;
}


// Enough positions for an operator to find the records; the count says the rest.
std::string Positions(const std::vector<std::int32_t>& positions) {
    std::string text;
    for (std::size_t i = 0; i < positions.size() && i < 10; ++i) {
        text += (i ? ", " : " at ") + std::to_string(positions[i]);
    }
    if (positions.size() > 10) text += ", ...";
    return text;
}

}  // namespace

std::vector<Finding> Check(userfiles::Folder& folder, std::chrono::sys_days today) {
    std::vector<Finding> findings;
    std::optional<std::string> user_name = folder.Find(userfiles::kUserFileName);
    std::vector<std::string> leftovers = folder.FindAll(userfiles::kScratchFileName);

    Users users;
    std::optional<int> read_error;
    try {
        users = ReadUsers(folder);
    } catch (const failure::NumberedError& e) {
        read_error = e.number();
    }
    if (!user_name) {
        findings.push_back({"user file", true,
                            users.source ? "none; a run would take up " + *users.source + " as the user file"
                                         : "none; a run would make an empty MORVANE.USE"});
    } else {
        platform::EntryInfo info;
        const platform::Status status = platform::Host().LookUp(folder.handle(), *user_name, &info);
        if (status.ok() || status.fault == platform::Fault::kNotFound) {
            const bool plain = status.ok() && info.kind == platform::EntryKind::kFile;
            findings.push_back({"user file", !plain,
                                plain ? *user_name : *user_name + " is not a plain file: a run stops with error 75"});
        } else {
            // What a run meets at the user file's open: another program
            // holding it past the wait (70), a refusal, a disk that fails.
            const int number = failure::FromHost(failure::Operation::kOpen, status.fault);
            findings.push_back({"user file", true,
                                *user_name +
                                    (status.fault == platform::Fault::kSharing
                                         ? std::string(" is held by another program")
                                         : ": " + std::string(failure::MessageText(number))) +
                                    ": a run stops with error " + std::to_string(number)});
        }
    }
    if (read_error) {
        findings.push_back({"records", true,
                            std::string(failure::MessageText(*read_error)) + " (error " +
                                std::to_string(*read_error) + ") reading " + users.source.value_or("the user file")});
    } else if (users.source) {
        const std::int64_t whole = users.length / static_cast<std::int64_t>(userfiles::kRecordLength);
        const std::int64_t extra = users.length % static_cast<std::int64_t>(userfiles::kRecordLength);
        std::string detail = std::to_string(users.length) + " bytes, " + std::to_string(whole) + " whole records";
        if (extra != 0) {
            const bool counts = static_cast<std::int64_t>(users.records.size()) > whole;
            detail += ", " + std::to_string(extra) + " bytes beyond them (" +
                      (counts ? "a run reads them as one more record, filled with zeros"
                              : "too short to count: a run drops them") +
                      ")";
        }
        findings.push_back({"size", extra != 0, detail});

        std::vector<std::int32_t> undated, future, misnumbered;
        for (std::size_t i = 0; i < users.records.size(); ++i) {
            const auto position = static_cast<std::int32_t>(i + 1);
            std::optional<std::int16_t> age =
                maintenance::AgeInDays(userfiles::LastDateText(users.records[i]), today);
            if (!age) undated.push_back(position);
            if (age && *age < 0) future.push_back(position);
            if (userfiles::UserNumber(users.records[i]) != position) misnumbered.push_back(position);
        }
        findings.push_back({"undated", !undated.empty(),
                            std::to_string(undated.size()) + " records whose date cannot be read" +
                                Positions(undated),
                            undated});
        findings.push_back({"future", !future.empty(),
                            std::to_string(future.size()) + " records dated after today" + Positions(future),
                            future});
        findings.push_back({"numbers", !misnumbered.empty(),
                            misnumbered.empty() ? "1.." + std::to_string(users.records.size()) + " in order"
                                                : std::to_string(misnumbered.size()) +
                                                      " records not numbered by their position" +
                                                      Positions(misnumbered),
                            misnumbered});
    }

    if (leftovers.empty()) {
        findings.push_back({"leftover", false, "no TEMP.USE"});
    } else {
        std::string detail;
        for (const std::string& leftover : leftovers) {
            std::string kind = "unreadable entry";
            if (const std::optional<platform::EntryInfo> info = LookUp(folder, leftover)) {
                kind = info->kind != platform::EntryKind::kFile ? "not a plain file"
                       : info->read_only || info->hidden       ? "read-only: a run stops with error 75"
                       : user_name                            ? "a run discards it"
                                                              : "a run takes it up as the user file";
            }
            detail += (detail.empty() ? "" : "; ") + leftover + " (" + kind + ")";
        }
        findings.push_back({"leftover", true, "an interrupted run left " + detail});
    }

    std::vector<std::string> indexes = folder.FindAll(userfiles::kIndexFileName);
    if (indexes.empty()) {
        findings.push_back({"index", false, "none"});
    } else {
        for (const std::string& index : indexes) {
            const std::optional<platform::EntryInfo> info = LookUp(folder, index);
            if (!info) {
                findings.push_back({"index", true, index + " cannot be examined"});
            } else if (info->kind != platform::EntryKind::kFile || info->hidden) {
                findings.push_back({"index", true, index + " is not a plain file: a purge stops with error 53"});
            } else if (info->read_only) {
                findings.push_back({"index", true, index + " is read-only: a purge stops with error 75"});
            } else {
                findings.push_back({"index", false, index + " (a purge deletes it; the application rebuilds it)"});
            }
        }
    }

    std::vector<std::string> refusals;
    if (user_name) {
        const std::optional<platform::EntryInfo> info = LookUp(folder, *user_name);
        if (!info) {
            refusals.push_back("the user file cannot be examined");
        } else {
            if (info->kind != platform::EntryKind::kFile) refusals.push_back("the user file is not a plain file");
            if (info->read_only) refusals.push_back("the user file is read-only");
            platform::Identity me;
            if (!platform::Host().GetIdentity(&me).ok()) {
                refusals.push_back("who runs this cannot be told");
            } else if (me.carries_owner && !me.privileged && info->owner != me.user) {
                refusals.push_back("the user file belongs to another user");
            }
        }
    }
    bool may_write = false;
    if (!platform::Host().MayWrite(folder.handle(), &may_write).ok() || !may_write) {
        refusals.push_back("the folder is not writable");
    }
    std::string refused;
    for (const std::string& r : refusals) refused += (refused.empty() ? "no: " : "; ") + r;
    findings.push_back({"replaceable", !refusals.empty(), refusals.empty() ? "yes" : refused});
    return findings;
}

std::string FormatCheck(const std::vector<Finding>& findings, Format format) {
    if (format == Format::kJson) {
        nlohmann::ordered_json j;
        long problems = 0;
        nlohmann::ordered_json items = nlohmann::ordered_json::array();
        for (const Finding& f : findings) {
            problems += f.problem ? 1 : 0;
            items.push_back(
                {{"item", f.item}, {"problem", f.problem}, {"detail", f.detail}, {"positions", f.positions}});
        }
        j["problems"] = problems;
        j["items"] = std::move(items);
        return j.dump(2) + "\n";
    }
    std::string out = format == Format::kCsv ? "item,status,detail\n" : "";
    for (const Finding& f : findings) {
        if (format == Format::kCsv) {
            out += textout::CsvCell(f.item) + "," + (f.problem ? "problem" : "ok") + "," + textout::CsvCell(f.detail) +
                   "\n";
        } else {
            out += std::string(f.problem ? "PROBLEM " : "ok      ") + f.item + ": " + f.detail + "\n";
        }
    }
    return out;
}

}  // namespace users
