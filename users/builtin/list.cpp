#include "users/builtin/builtin.hpp"

namespace users::builtin {

int List(const Args& args, Globals& globals) {
    std::string keep_days_text;
    std::string today_text;
    Parser parser("list", "every record in file order", globals);
    parser.Option("--keep-days", keep_days_text, "add each record's fate with this day count");
    parser.Option("--today", today_text, "judge ages as on this day, YYYY-MM-DD");
    if (int status = 0; !parser.Parse(args, &status)) return status;

    std::optional<std::int16_t> keep_days;
    if (!keep_days_text.empty()) {
        keep_days = StrictDays(keep_days_text);
        if (!keep_days) throw UsageError{"--keep-days wants a whole number 1 to 32767, not '" + keep_days_text + "'"};
    }
    const std::chrono::sys_days today = TodayFrom(today_text);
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
