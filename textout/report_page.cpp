#include <algorithm>
#include <cmath>
#include <cstdio>

#include "textout/textout.hpp"

namespace textout {
namespace {

// Coordinates to one decimal: enough for a screen or a printer, and the
// same text on every host.
std::string Num(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// A share of the chart's width: positions across the curve are given this
// way, so that its text keeps its own size on any screen.
std::string Pct(double fraction) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f%%", fraction * 100);
    return text;
}

// `part` of `total` in tenths of a percent, rounded up: a share of removed
// users over the guard never reads as within it, and one user of 32767
// never as none.
long TenthsUp(long part, long total) {
    return static_cast<long>((static_cast<long long>(part) * 1000 + total - 1) / total);
}

std::string Tenths(long tenths) { return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10); }

// Text stays at its CSS size at every width: the bars are HTML, the curve an
// SVG whose across positions are percentages, so nothing is scaled down to
// fit a phone. Below 28em (and 22.5em) the curve drops the tick labels that
// would crowd the others; below 22.5em (360 px) the tables' text is 13 px, so
// that the what-if table fits a 320 px phone.
constexpr const char* kStyle = R"(
:root { color-scheme: light; }
body { font: 15px/1.45 system-ui, sans-serif; color: #111; background: #fff; margin: 2em auto; max-width: 52em; padding: 0 1em; }
h1 { font-size: 1.5em; margin-bottom: .2em; }
h2 { font-size: 1.15em; margin: 1.6em 0 .5em; border-bottom: 1px solid #999; }
dl.facts { display: grid; grid-template-columns: max-content auto; gap: .1em 1em; margin: .5em 0; }
dl.facts dt { font-weight: 600; }
dl.facts dd { margin: 0; overflow-wrap: anywhere; }
table { border-collapse: collapse; margin: .5em 0; }
th, td { border: 1px solid #999; padding: .15em .6em; text-align: left; vertical-align: top; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; }
tr.problem td, tr.refused td { background: #fde8e8; }
p.note { color: #333; }
.bands { display: grid; grid-template-columns: max-content max-content minmax(0, 1fr); gap: .3em .6em; align-items: center; margin: .8em 0; font-size: 14px; }
.bands .name { text-align: right; }
.bands .span { color: #555; text-align: right; font-variant-numeric: tabular-nums; }
.bands .track { display: flex; align-items: center; }
.bands .bar { flex: none; height: 1.1em; background: #3f6ea8; }
.bands .count { margin-left: .35em; font-variant-numeric: tabular-nums; white-space: nowrap; }
.bands .apart { margin-top: .7em; }
svg.curve { display: block; width: calc(100% - 5.8em); margin: .8em 1.8em .5em 4em; overflow: visible; font-size: 13px; }
svg text { font: 13px system-ui, sans-serif; fill: #111; }
svg .axis { stroke: #111; stroke-width: 1; }
svg .grid { stroke: #bbb; stroke-width: .5; }
svg .curve-line { fill: none; stroke: #3f6ea8; stroke-width: 2; }
svg .guard { stroke: #b3261e; stroke-width: 1.2; stroke-dasharray: 5 3; }
svg .stopped { fill: #b3261e; fill-opacity: .08; }
svg .mark { fill: #fff; stroke: #3f6ea8; stroke-width: 1.5; }
svg text.guard-label { fill: #b3261e; paint-order: stroke; stroke: #fff; stroke-width: 3px; stroke-linejoin: round; }
@media (max-width: 30em) {
  body { margin: 1em auto; padding: 0 .6em; }
  table { font-size: 14px; }
  th, td { padding: .15em .3em; }
  table.stacked, table.stacked tbody, table.stacked tr { display: block; }
  table.stacked thead { display: block; position: absolute; width: 1px; height: 1px; overflow: hidden; clip-path: inset(50%); }
  table.stacked tr { border: 1px solid #999; margin: 0 0 .6em; padding: .2em .4em; }
  table.stacked td { display: grid; grid-template-columns: 5.5em minmax(0, 1fr); gap: .6em; border: none; padding: 0; overflow-wrap: anywhere; }
  table.stacked td::before { content: attr(data-label); font-weight: 600; text-align: left; }
}
@media (max-width: 28em) { svg .minor { display: none; } }
@media (max-width: 22.5em) {
  table { font-size: 13px; }
  svg .narrowest-gone { display: none; }
}
@media print {
  body { margin: 0; max-width: none; font-size: 11pt; }
  section { break-inside: avoid; }
  * { print-color-adjust: exact; -webkit-print-color-adjust: exact; }
}
)";

// One row a band, each bar as long as the band's count. The bands are of
// unequal length (7 to 365 days), so a bar's length is a count of users, not
// a density: each row names the days its band spans, and nothing is drawn
// across the bands' widths. A width true to the days would leave 0-6 a
// sliver beside 365-729, and has no place for the open bands.
void Bars(std::string& out, const Report& report) {
    long most = 0;
    for (const Report::Band& band : report.bands) most = std::max(most, band.count);
    out += "<div class=\"bands\" id=\"histogram\" role=\"img\" aria-label=\"Users by age in days, one bar a band; "
           "the table below holds the same counts\">\n";
    // The future and the unreadable have no age to place among the rest:
    // they stand apart, after the first band without an end.
    std::size_t open = report.bands.size();
    for (std::size_t i = 0; i < report.bands.size(); ++i) {
        if (report.bands[i].days == 0) {
            open = i;
            break;
        }
    }
    for (std::size_t i = 0; i < report.bands.size(); ++i) {
        const Report::Band& band = report.bands[i];
        const bool apart = i == open + 1;
        const std::string cell = apart ? " apart" : "";
        char fraction[32];
        std::snprintf(fraction, sizeof fraction, "%.4f",
                      most == 0 ? 0.0 : static_cast<double>(band.count) / static_cast<double>(most));
        out += "<span class=\"name" + cell + "\">" + HtmlText(band.name) + "</span><span class=\"span" + cell +
               "\">" + (band.days > 0 ? std::to_string(band.days) + (band.days == 1 ? " day" : " days") : "") +
               "</span><span class=\"track" + cell + "\"><span class=\"bar\" style=\"width: calc((100% - 4em) * " +
               fraction + ")\"></span><span class=\"count\">" + std::to_string(band.count) + "</span></span>\n";
    }
    out += "</div>\n";
}

// DAYS across on a log scale, so that 1 to 90 days take two thirds of the
// width and 730 still fits: across, a share of the width; down, CSS pixels.
void Curve(std::string& out, const Report& report) {
    const double height = 290, top = 20, bottom = 44;
    const double plot_h = height - top - bottom;
    const std::size_t count = report.kept_by_days.size();
    const double total = static_cast<double>(std::max<long>(report.users, 1));
    const double span = std::log(static_cast<double>(std::max<std::size_t>(count, 2)));
    auto x = [&](double days) { return std::log(days) / span; };
    auto y = [&](double kept) { return top + plot_h - plot_h * kept / total; };

    out += "<svg class=\"curve\" id=\"kept-curve\" height=\"" + Num(height) +
           "\" role=\"img\" aria-labelledby=\"curve-title\">\n<title id=\"curve-title\">Users kept by a purge of DAYS, "
           "for DAYS 1 to " + std::to_string(count) + ", DAYS on a log scale</title>\n";
    if (report.guard_days && *report.guard_days > 1) {
        out += "<rect class=\"stopped\" x=\"0\" y=\"" + Num(top) + "\" width=\"" + Pct(x(*report.guard_days)) +
               "\" height=\"" + Num(plot_h) + "\"/>\n";
    } else if (!report.guard_days && count > 0) {
        out += "<rect class=\"stopped\" x=\"0\" y=\"" + Num(top) + "\" width=\"100%\" height=\"" + Num(plot_h) +
               "\"/>\n";
    }
    // Down: none, half and all of the users, each once.
    std::vector<long> levels{0};
    for (long kept : {report.users / 2, report.users}) {
        if (kept != levels.back()) levels.push_back(kept);
    }
    for (long kept : levels) {
        const std::string at = Num(y(static_cast<double>(kept)));
        out += "<line class=\"grid\" x1=\"0\" y1=\"" + at + "\" x2=\"100%\" y2=\"" + at + "\"/><text x=\"-6\" y=\"" +
               Num(y(static_cast<double>(kept)) + 4) + "\" text-anchor=\"end\">" + std::to_string(kept) + "</text>\n";
    }
    // Across: DAYS that a purge is often given. The minor ones give way on a
    // narrow screen, 365 on the narrowest.
    struct Tick {
        int days;
        const char* kind;
    };
    for (const Tick tick : {Tick{1, ""}, Tick{7, ""}, Tick{14, " minor"}, Tick{30, ""}, Tick{60, " minor"},
                            Tick{90, ""}, Tick{180, " minor"}, Tick{365, " narrowest-gone"}, Tick{730, ""}}) {
        if (static_cast<std::size_t>(tick.days) > count || (tick.days == 1 && count < 2)) continue;
        const std::string at = Pct(x(tick.days));
        out += "<line class=\"grid\" x1=\"" + at + "\" y1=\"" + Num(top) + "\" x2=\"" + at + "\" y2=\"" +
               Num(top + plot_h + 4) + "\"/><text class=\"tick" + tick.kind + "\" x=\"" + at + "\" y=\"" +
               Num(top + plot_h + 19) + "\" text-anchor=\"middle\">" + std::to_string(tick.days) + "</text>\n";
    }
    out += "<line class=\"axis\" x1=\"0\" y1=\"" + Num(top) + "\" x2=\"0\" y2=\"" + Num(top + plot_h) +
           "\"/><line class=\"axis\" x1=\"0\" y1=\"" + Num(top + plot_h) + "\" x2=\"100%\" y2=\"" + Num(top + plot_h) +
           "\"/>\n<text x=\"50%\" y=\"" + Num(height - 4) + "\" text-anchor=\"middle\">DAYS (log scale)</text>\n";
    if (count > 0) {
        // A purge takes whole days: the count holds from one DAYS to the
        // next, so the line steps.
        std::string points;
        points.reserve(count * 12);
        auto point = [&](double across, long kept) {
            // Appended piece by piece: GCC 12 takes "literal" + a temporary
            // string for an overlapping copy (-Wrestrict) in a Release build.
            if (!points.empty()) points += ' ';
            points += Num(1000 * across);
            points += ',';
            points += Num(y(static_cast<double>(kept)));
        };
        point(0, report.kept_by_days[0]);
        for (std::size_t d = 2; d <= count; ++d) {
            if (report.kept_by_days[d - 1] == report.kept_by_days[d - 2]) continue;
            point(x(static_cast<double>(d)), report.kept_by_days[d - 2]);
            point(x(static_cast<double>(d)), report.kept_by_days[d - 1]);
        }
        point(count < 2 ? 0 : 1, report.kept_by_days[count - 1]);
        out += "<svg x=\"0\" y=\"0\" width=\"100%\" height=\"" + Num(height) + "\" viewBox=\"0 0 1000 " + Num(height) +
               "\" preserveAspectRatio=\"none\" overflow=\"visible\"><polyline class=\"curve-line\" "
               "vector-effect=\"non-scaling-stroke\" points=\"" + points + "\"/></svg>\n";
    }
    // The default guard: no more than its percent removed, that is at least
    // the rest kept.
    const double floor_kept = static_cast<double>(report.users) * (100 - report.guard_percent) / 100.0;
    out += "<line class=\"guard\" x1=\"0\" y1=\"" + Num(y(floor_kept)) + "\" x2=\"100%\" y2=\"" + Num(y(floor_kept)) +
           "\"/><text class=\"guard-label\" x=\"100%\" y=\"" + Num(y(floor_kept) - 5) +
           "\" text-anchor=\"end\">guard: at most " + std::to_string(report.guard_percent) + "% removed</text>\n";
    if (report.guard_days && *report.guard_days > 1) {
        const double gx = x(*report.guard_days);
        // Its label on the side with room.
        const bool left = gx > 0.6;
        out += "<line class=\"guard\" x1=\"" + Pct(gx) + "\" y1=\"" + Num(top) + "\" x2=\"" + Pct(gx) + "\" y2=\"" +
               Num(top + plot_h) + "\"/><text class=\"guard-label\" x=\"" + Pct(gx) + "\" dx=\"" +
               (left ? "-4" : "4") + "\" y=\"" + Num(top + 13) + "\"" + (left ? " text-anchor=\"end\"" : "") +
               ">DAYS " + std::to_string(*report.guard_days) + "</text>\n";
    }
    for (const Report::Line& line : report.table) {
        if (line.days < 1 || static_cast<std::size_t>(line.days) > count) continue;
        out += "<circle class=\"mark\" cx=\"" + Pct(x(line.days)) + "\" cy=\"" +
               Num(y(static_cast<double>(line.kept))) + "\" r=\"3.5\"><title>DAYS " + std::to_string(line.days) +
               ": " + std::to_string(line.kept) + " kept, " + std::to_string(line.removed) +
               " removed</title></circle>";
    }
    out += "\n</svg>\n";
}

std::string GuardNote(const Report& report) {
    const std::string limit = std::to_string(report.guard_percent) + "%";
    const std::string last = std::to_string(report.kept_by_days.size());
    if (report.users == 0) return "There are no users: no purge removes anyone.";
    if (!report.guard_days) {
        return "Every DAYS from 1 to " + last + " would remove more than " + limit +
               " of the users: the guard stops each of these purges unless --max-removed allows more.";
    }
    if (*report.guard_days <= 1) return "Every DAYS from 1 to " + last + " removes at most " + limit + " of the users.";
    return "A purge of fewer than " + std::to_string(*report.guard_days) + " days would remove more than " + limit +
           " of the users: the guard stops it (shaded) unless --max-removed allows more.";
}

// A table of text cells; `stacked` lets each row become a block of its own,
// each cell after its column's name, where the screen is too narrow for the
// columns side by side.
void Table(std::string& out, const std::string& id, const std::vector<std::string>& heads,
           const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& numeric,
           const std::vector<std::string>& row_classes = {}, bool stacked = false) {
    auto is_number = [&](std::size_t c) { return c < numeric.size() && numeric[c]; };
    out += "<table id=\"" + id + "\"" + (stacked ? " class=\"stacked\"" : "") + ">\n<thead><tr>";
    for (std::size_t c = 0; c < heads.size(); ++c) {
        out += std::string(is_number(c) ? "<th class=\"n\">" : "<th>") + HtmlText(heads[c]) + "</th>";
    }
    out += "</tr></thead>\n<tbody>\n";
    for (std::size_t r = 0; r < rows.size(); ++r) {
        out += r < row_classes.size() && !row_classes[r].empty() ? "<tr class=\"" + row_classes[r] + "\">" : "<tr>";
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            out += std::string("<td") + (is_number(c) ? " class=\"n\"" : "");
            if (stacked && c < heads.size()) {
                out += " data-label=\"";
                out += HtmlText(heads[c]);
                out += '"';
            }
            out += '>';
            out += HtmlText(rows[r][c]);
            out += "</td>";
        }
        out += "</tr>\n";
    }
    out += "</tbody>\n</table>\n";
}

}  // namespace

std::string ReportPage(const Report& report) {
    std::string out;
    out.reserve(64 * 1024);
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    // Nothing but the page itself: no script, no request of any kind.
    out += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n";
    out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    out += "<title>Morvane users: " + HtmlText(report.folder) + " on " + HtmlText(report.today) + "</title>\n";
    out += "<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n";
    out += "<header>\n<h1>Users of a Morvane application</h1>\n<dl class=\"facts\">\n";
    out += "<dt>Folder</dt><dd id=\"folder\">" + HtmlText(report.folder) + "</dd>\n";
    out += "<dt>Today</dt><dd id=\"today\">" + HtmlText(report.today) + "</dd>\n";
    out += "<dt>Users</dt><dd id=\"users\">" + std::to_string(report.users) + "</dd>\n</dl>\n</header>\n<main>\n";

    out += "<section id=\"ages\" aria-labelledby=\"ages-heading\">\n<h2 id=\"ages-heading\">Users by age in "
           "days</h2>\n";
    out += "<p class=\"note\">Each bar counts the users of one band of ages. The bands are of unequal length, "
           "as each row says: compare how many users a band holds, not how many a day; the curve below "
           "goes day by day.</p>\n";
    Bars(out, report);
    std::vector<std::vector<std::string>> band_rows;
    for (const Report::Band& band : report.bands) band_rows.push_back({band.name, std::to_string(band.count)});
    Table(out, "bands", {"age in days", "users"}, band_rows, {false, true});
    out += "</section>\n";

    out += "<section id=\"curve\" aria-labelledby=\"curve-heading\">\n<h2 id=\"curve-heading\">Users a purge keeps, "
           "by DAYS</h2>\n";
    Curve(out, report);
    out += "<p class=\"note\" id=\"guard-note\">" + HtmlText(GuardNote(report)) + "</p>\n</section>\n";

    out += "<section id=\"what-if\" aria-labelledby=\"what-if-heading\">\n<h2 id=\"what-if-heading\">What a purge "
           "would do</h2>\n";
    std::vector<std::vector<std::string>> lines;
    std::vector<std::string> refused;
    for (const Report::Line& line : report.table) {
        // The share kept is the rest: a column of its own would not fit a
        // phone beside the others.
        const std::string removed_share = report.users > 0 ? Tenths(TenthsUp(line.removed, report.users)) : "";
        lines.push_back({std::to_string(line.days), std::to_string(line.kept), std::to_string(line.removed),
                         removed_share, line.refused ? "refused" : "allowed"});
        refused.push_back(line.refused ? "refused" : "");
    }
    Table(out, "what-if-table", {"DAYS", "kept", "removed", "removed %", "guard"}, lines,
          {true, true, true, true, false}, refused);
    out += "<p class=\"note\" id=\"what-if-note\">The share removed is of all " + std::to_string(report.users) +
           " users, rounded up to the tenth. A purge marked refused would remove more than " +
           std::to_string(report.guard_percent) + "%: the guard stops it unless --max-removed allows more.</p>\n";
    out += "</section>\n";

    out += "<section id=\"check\" aria-labelledby=\"check-heading\">\n<h2 id=\"check-heading\">Check</h2>\n";
    std::vector<std::vector<std::string>> findings;
    std::vector<std::string> classes;
    long problems = 0;
    for (const Report::Finding& f : report.findings) {
        findings.push_back({f.item, f.problem ? "problem" : "ok", f.detail});
        classes.push_back(f.problem ? "problem" : "");
        problems += f.problem ? 1 : 0;
    }
    out += "<p id=\"problems\">" + std::to_string(problems) + (problems == 1 ? " problem" : " problems") + "</p>\n";
    Table(out, "findings", {"item", "status", "detail"}, findings, {false, false, false}, classes);
    out += "</section>\n";

    if (report.backups) {
        out += "<section id=\"backups\" aria-labelledby=\"backups-heading\">\n<h2 id=\"backups-heading\">"
               "Backups</h2>\n";
        if (report.backups->rows.empty()) {
            out += "<p class=\"note\">" + HtmlText(report.backups->empty_note) + "</p>\n";
        } else {
            Table(out, "backup-table", report.backups->columns, report.backups->rows, report.backups->numeric, {},
                  true);
            // The call the morning after a purge: one user back, no one else.
            const std::string folder = HtmlText(ShellWord(report.folder));
            out += "<p id=\"one-user-back\">A user removed by mistake? <code>morvane-users -C " + folder +
                   " history NAME</code> tells which change removed them, and <code>morvane-users -C " + folder +
                   " restore --user NAME</code> brings that one user back, dated today, keeping everyone else.</p>\n";
        }
        out += "</section>\n";
    }
    out += "</main>\n</body>\n</html>\n";
    return out;
}

}  // namespace textout
