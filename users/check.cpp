/*
 * Judges an application folder's user file item by item without changing anything. The results are
 * Finding entries, which FormatCheck renders as text, CSV or JSON and CheckStatus turns into an
 * exit status. Check reads the users as a run would; when reading fails, it still builds the run's
 * plan from a look at the folder, so the report carries on. Each stop the plan foresees is
 * reported under the item its step concerns, through stops_at. The findings come in a fixed order:
 * user file, then size, undated, future, numbers and clock when the user file could be read, then
 * leftover, index and replaceable.
 */
#include <nlohmann/json.hpp>

#include "failure/failure.hpp"
#include "maintenance/maintenance.hpp"
#include "platform/platform.hpp"
#include "users/users.hpp"

namespace users {
namespace {

// Enough positions for an operator to find the records; the count says the rest.
std::string Positions(const std::vector<std::int32_t>& positions) {
    // Lists at most the first ten positions, adding ", ..." when there are more. For example,
    // three positions give " at 4, 9, 12", and none give an empty string.
    std::string text;
    for (std::size_t i = 0; i < positions.size() && i < 10; ++i) {
        text += (i ? ", " : " at ") + std::to_string(positions[i]);
    }
    if (positions.size() > 10) text += ", ...";
    return text;
}

// Only a count of exactly 1 takes the singular.
std::string Records(std::size_t count) { return std::to_string(count) + (count == 1 ? " record" : " records"); }

}  // namespace

std::vector<Finding> Check(userfiles::Folder& folder, std::chrono::sys_days today) {
    std::vector<Finding> findings;
    std::optional<std::string> user_name = folder.Find(userfiles::kUserFileName);
    std::vector<std::string> leftovers = folder.FindAll(userfiles::kScratchFileName);

    // The run's own plan, and the records it would read.
    Users users;
    std::optional<int> read_error;
    std::string read_detail;
    try {
        users = ReadUsers(folder);
    } catch (const failure::NumberedError& e) {
        read_error = e.number();
        const Explained explained = Explain(e.number(), e.context(), "");
        read_detail = explained.path + ": " + explained.what;
        // Rebuilds the plan from the folder alone, so that stops_at and the later items still have
        // the run's plan to judge from.
        users.plan = maintenance::Plan(maintenance::LookAt(folder));
    }
    const maintenance::RunPlan& plan = users.plan;
    // The plan's verdict goes to the item it concerns.
    auto stops_at = [&](std::initializer_list<failure::Step> steps) -> std::optional<std::string> {
        if (!plan.stop) return std::nullopt;
        for (failure::Step step : steps) {
            if (plan.stop->step == step) return Verdict(*plan.stop);
        }
        return std::nullopt;
    };

    const std::optional<std::string> entry_verdict = stops_at({failure::Step::kOpenUserFile});
    // A missing user file counts as a problem even though a run would go on, either adopting a
    // leftover or making an empty file.
    if (!user_name) {
        findings.push_back({"user file", true,
                            plan.adopts ? "none; a run would take up " + *plan.adopts + " as the user file"
                                        : "none; a run would make an empty MORVANE.USE"});
    } else {
        // A present file is a problem only when the plan stops at opening it; the detail then
        // shows the verdict instead of the name.
        findings.push_back({"user file", entry_verdict.has_value(), entry_verdict.value_or(*user_name)});
    }
    if (read_error) {
        findings.push_back({"records", true,
                            std::string(failure::MessageText(*read_error)) + " (error " +
                                std::to_string(*read_error) + ") reading " + read_detail});
    } else if (users.source) {
        // For example, a length of two records plus 7 bytes gives whole 2 and extra 7.
        const std::int64_t whole = users.length / static_cast<std::int64_t>(userfiles::kRecordLength);
        const std::int64_t extra = users.length % static_cast<std::int64_t>(userfiles::kRecordLength);
        std::string detail = std::to_string(users.length) + " bytes, " + std::to_string(whole) + " whole records";
        if (extra != 0) {
            // Whether the tail became a record is read from how many records ReadUsers returned:
            // one more than whole means the tail was read as a zero-filled record.
            const bool counts = static_cast<std::int64_t>(users.records.size()) > whole;
            detail += ", " + std::to_string(extra) + " bytes beyond them (" +
                      (counts ? "a run reads them as one more record, filled with zeros"
                              : "too short to count: a run drops them") +
                      ")";
        }
        findings.push_back({"size", extra != 0, detail});

        std::vector<std::int32_t> undated, future, misnumbered;
        for (std::size_t i = 0; i < users.records.size(); ++i) {
            // Positions are 1-based, as the application numbers its users.
            const auto position = static_cast<std::int32_t>(i + 1);
            std::optional<std::int16_t> age =
                maintenance::AgeInDays(userfiles::LastDateText(users.records[i]), today);
            if (!age) undated.push_back(position);
            if (age && *age < 0) future.push_back(position);
            // A record is misnumbered when its stored user number differs from its 1-based
            // position.
            if (userfiles::UserNumber(users.records[i]) != position) misnumbered.push_back(position);
        }
        // Every purge keeps a record it cannot date and one dated after
        // today: by design, so a note. Under a clock that looks wrong the
        // dates after today are the clock's fault, and need an operator.
        const std::optional<ClockDoubt> doubt = DoubtTheClock(users.records, today);
        // Undated records are never a problem, only a note.
        findings.push_back({"undated", false,
                            Records(undated.size()) + " whose date cannot be read" +
                                Positions(undated),
                            undated});
        findings.back().note = !undated.empty();
        // For a non-empty future list, exactly one of problem and note is set: problem when the
        // clock is in doubt, note otherwise.
        findings.push_back({"future", doubt && !future.empty(),
                            Records(future.size()) + " dated after today" + Positions(future),
                            future});
        findings.back().note = !doubt && !future.empty();
        findings.push_back({"numbers", !misnumbered.empty(),
                            misnumbered.empty() ? "1.." + std::to_string(users.records.size()) + " in order"
                                                : Records(misnumbered.size()) +
                                                      " not numbered by their position" +
                                                      Positions(misnumbered),
                            misnumbered});
        // With no doubt, the detail states the day the records were judged against.
        findings.push_back({"clock", doubt.has_value(), doubt ? ClockWarning(*doubt) : "today is " + IsoDate(today)});
    }

    if (const std::optional<std::string> verdict = stops_at({failure::Step::kLeftoverScratch})) {
        findings.push_back({"leftover", true, *verdict});
    } else if (leftovers.empty()) {
        findings.push_back({"leftover", false, "no TEMP.USE"});
    } else {
        std::string detail;
        for (const std::string& leftover : leftovers) {
            // Comparing a name with plan.adopts, which is optional, holds only when the plan
            // adopts that very name.
            const std::string kind = leftover == plan.adopts ? "a run takes it up as the user file"
                                     : plan.settled          ? "a run discards it"
                                                             : "a run meets it after the user file";
            detail += (detail.empty() ? "" : "; ") + leftover + " (" + kind + ")";
        }
        // Any leftover at all is a problem, since it shows that a run was interrupted.
        findings.push_back({"leftover", true, "an interrupted run left " + detail});
    }

    // An index is a problem only when the plan stops at deleting it; its mere presence is not.
    if (const std::optional<std::string> verdict = stops_at({failure::Step::kDeleteIndex})) {
        findings.push_back({"index", true, *verdict});
    } else {
        std::vector<std::string> indexes = folder.FindAll(userfiles::kIndexFileName);
        std::string names;
        for (const std::string& index : indexes) names += (names.empty() ? "" : ", ") + index;
        findings.push_back({"index", false,
                            indexes.empty() ? "none" : names + " (a purge deletes it; the application rebuilds it)"});
    }

    // A stop at opening the scratch file or at checking the user file is taken first. Otherwise, a
    // stop at opening the user file is restated by its cause.
    std::vector<std::string> refusals;
    if (const std::optional<std::string> verdict =
            stops_at({failure::Step::kOpenScratchFile, failure::Step::kCheckUserFile})) {
        refusals.push_back(*verdict);
    } else if (entry_verdict) {
        refusals.push_back(plan.stop->context.cause == failure::Cause::kNotPlainFile
                               ? "the user file is not a plain file"
                               : "the user file cannot be examined");
    }
    bool may_write = false;
    // A failed query counts the same as a folder that is not writable.
    if (!platform::Host().MayWrite(folder.handle(), &may_write).ok() || !may_write) {
        refusals.push_back("the folder is not writable");
    }
    std::string refused;
    // For example, two refusals read "no: X; Y".
    for (const std::string& r : refusals) refused += (refused.empty() ? "no: " : "; ") + r;
    findings.push_back({"replaceable", !refusals.empty(), refusals.empty() ? "yes" : refused});
    return findings;
}

std::string FormatCheck(const std::vector<Finding>& findings, Format format) {
    if (format == Format::kJson) {
        nlohmann::ordered_json j;
        long problems = 0;
        long notes = 0;
        nlohmann::ordered_json items = nlohmann::ordered_json::array();
        for (const Finding& f : findings) {
            problems += f.problem ? 1 : 0;
            notes += f.note ? 1 : 0;
            items.push_back({{"item", f.item},
                             {"problem", f.problem},
                             {"note", f.note},
                             {"detail", f.detail},
                             {"positions", f.positions}});
        }
        j["problems"] = problems;
        j["notes"] = notes;
        j["items"] = std::move(items);
        // Indents by two, keeps non-ASCII text as it is, and replaces invalid UTF-8 instead of
        // throwing, since details can carry file names made of any bytes.
        return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    }
    // The status word ranks problem over note over ok.
    std::string out = format == Format::kCsv ? "item,status,detail\n" : "";
    for (const Finding& f : findings) {
        if (format == Format::kCsv) {
            out += textout::CsvCell(f.item) + "," + (f.problem ? "problem" : f.note ? "note" : "ok") + "," +
                   textout::CsvCell(f.detail) + "\n";
        } else {
            out += std::string(f.problem ? "PROBLEM " : f.note ? "note    " : "ok      ") + f.item + ": " + f.detail +
                   "\n";
        }
    }
    return out;
}

// With strict set, a note fails the check as a problem does.
int CheckStatus(const std::vector<Finding>& findings, bool strict) {
    for (const Finding& f : findings) {
        if (f.problem || (strict && f.note)) return kExitFound;
    }
    return 0;
}

}  // namespace users
