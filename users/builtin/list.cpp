/*
 * Lists the folder's users one row per record, streaming each row through ListWriter in the chosen
 * format as the user file is read. An optional --keep-days must be a whole number from 1 to 32767,
 * and whether it was given is passed to the writer. Rows are built against today, which --today
 * can set.
 */
#include "users/builtin/builtin.hpp"

namespace users::builtin {

int List(const Parser& options, Globals& globals) {
    const std::string& keep_days_text = options.Text("--keep-days");
    std::optional<std::int16_t> keep_days;
    if (!keep_days_text.empty()) {
        keep_days = StrictDays(keep_days_text);
        if (!keep_days) throw UsageError{"--keep-days wants a whole number 1 to 32767, not '" + keep_days_text + "'"};
    }
    const std::chrono::sys_days today = TodayFrom(options.Text("--today"));
    EnterFolder(globals.folder);
    userfiles::Folder folder;
    RequireUserFile(folder, CurrentFolder(globals.folder));
    const textout::CodePage page = CodePageOf(globals);
    // Each record is written as it is read: nothing grows with the file.
    Output out;
    ListWriter writer(out.text(), FormatOf(globals.format), keep_days.has_value());
    ReadUsers(folder, [&](std::int32_t position, const userfiles::RecordArea& record) {
        writer.Add(MakeRow(position, record, today, keep_days, page));
        out.Done();
    });
    writer.Finish();
    return 0;
}

}  // namespace users::builtin
