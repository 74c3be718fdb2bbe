#include <algorithm>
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
tr.problem td { background: #fde8e8; }
svg { width: 100%; height: auto; max-width: 40em; display: block; }
svg text { font: 11px system-ui, sans-serif; fill: #111; }
svg .bar { fill: #3f6ea8; }
svg .axis { stroke: #111; stroke-width: 1; }
svg .grid { stroke: #bbb; stroke-width: .5; }
svg .curve { fill: none; stroke: #3f6ea8; stroke-width: 2; }
svg .guard { stroke: #b3261e; stroke-width: 1.2; stroke-dasharray: 5 3; }
svg .stopped { fill: #b3261e; fill-opacity: .08; }
svg .mark { fill: #fff; stroke: #3f6ea8; stroke-width: 1.5; }
svg text.guard-label { fill: #b3261e; }
p.note { color: #333; }
@media print {
  body { margin: 0; max-width: none; font-size: 11pt; }
  section { break-inside: avoid; }
  * { print-color-adjust: exact; -webkit-print-color-adjust: exact; }
}
)";

void Histogram(std::string& out, const Report& report) {
    const double width = 640, height = 240, left = 8, right = 8, top = 22, bottom = 34;
    const double plot_w = width - left - right, plot_h = height - top - bottom;
    long most = 0;
    for (const Report::Band& band : report.bands) most = std::max(most, band.count);
    const double slot = report.bands.empty() ? plot_w : plot_w / static_cast<double>(report.bands.size());
    out += "<svg id=\"histogram\" viewBox=\"0 0 " + Num(width) + " " + Num(height) +
           "\" role=\"img\" aria-labelledby=\"histogram-title\">\n<title id=\"histogram-title\">Users by age in days</title>\n";
    out += "<line class=\"axis\" x1=\"" + Num(left) + "\" y1=\"" + Num(top + plot_h) + "\" x2=\"" +
           Num(width - right) + "\" y2=\"" + Num(top + plot_h) + "\"/>\n";
    for (std::size_t i = 0; i < report.bands.size(); ++i) {
        const Report::Band& band = report.bands[i];
        const double h = most == 0 ? 0 : plot_h * static_cast<double>(band.count) / static_cast<double>(most);
        const double x = left + slot * static_cast<double>(i);
        const double centre = x + slot / 2;
        out += "<g class=\"band\"><rect class=\"bar\" x=\"" + Num(x + slot * 0.15) + "\" y=\"" +
               Num(top + plot_h - h) + "\" width=\"" + Num(slot * 0.7) + "\" height=\"" + Num(h) + "\"><title>" +
               HtmlText(band.name) + ": " + std::to_string(band.count) + "</title></rect>";
        out += "<text class=\"count\" x=\"" + Num(centre) + "\" y=\"" + Num(top + plot_h - h - 5) +
               "\" text-anchor=\"middle\">" + std::to_string(band.count) + "</text>";
        out += "<text class=\"band-name\" x=\"" + Num(centre) + "\" y=\"" + Num(top + plot_h + 16) +
               "\" text-anchor=\"middle\">" + HtmlText(band.name) + "</text></g>\n";
    }
    out += "<text x=\"" + Num(width / 2) + "\" y=\"" + Num(height - 2) +
           "\" text-anchor=\"middle\">age in days</text>\n</svg>\n";
}

void Curve(std::string& out, const Report& report) {
    const double width = 640, height = 300, left = 56, right = 20, top = 16, bottom = 42;
    const double plot_w = width - left - right, plot_h = height - top - bottom;
    const std::size_t count = report.kept_by_days.size();
    const double last = static_cast<double>(std::max<std::size_t>(count, 2));
    const double total = static_cast<double>(std::max<long>(report.users, 1));
    auto x = [&](double days) { return left + plot_w * (days - 1) / (last - 1); };
    auto y = [&](double kept) { return top + plot_h - plot_h * kept / total; };

    out += "<svg id=\"kept-curve\" viewBox=\"0 0 " + Num(width) + " " + Num(height) +
           "\" role=\"img\" aria-labelledby=\"curve-title\">\n<title id=\"curve-title\">Users kept by a purge of DAYS, "
           "for DAYS 1 to " + std::to_string(count) + "</title>\n";
    if (report.guard_days && *report.guard_days > 1) {
        out += "<rect class=\"stopped\" x=\"" + Num(left) + "\" y=\"" + Num(top) + "\" width=\"" +
               Num(x(*report.guard_days) - left) + "\" height=\"" + Num(plot_h) + "\"/>\n";
    } else if (!report.guard_days && count > 0) {
        out += "<rect class=\"stopped\" x=\"" + Num(left) + "\" y=\"" + Num(top) + "\" width=\"" + Num(plot_w) +
               "\" height=\"" + Num(plot_h) + "\"/>\n";
    }
    // Grid and axes: none, half and all of the users; DAYS at the table's marks.
    for (long kept : {0L, report.users / 2, report.users}) {
        out += "<line class=\"grid\" x1=\"" + Num(left) + "\" y1=\"" + Num(y(static_cast<double>(kept))) + "\" x2=\"" +
               Num(width - right) + "\" y2=\"" + Num(y(static_cast<double>(kept))) + "\"/>";
        out += "<text x=\"" + Num(left - 6) + "\" y=\"" + Num(y(static_cast<double>(kept)) + 4) +
               "\" text-anchor=\"end\">" + std::to_string(kept) + "</text>\n";
    }
    out += "<line class=\"axis\" x1=\"" + Num(left) + "\" y1=\"" + Num(top) + "\" x2=\"" + Num(left) + "\" y2=\"" +
           Num(top + plot_h) + "\"/><line class=\"axis\" x1=\"" + Num(left) + "\" y1=\"" + Num(top + plot_h) +
           "\" x2=\"" + Num(width - right) + "\" y2=\"" + Num(top + plot_h) + "\"/>\n";
    for (const Report::Line& line : report.table) {
        if (line.days < 1 || static_cast<std::size_t>(line.days) > count) continue;
        if (line.days >= 30 || line.days == 7) {
            out += "<text x=\"" + Num(x(line.days)) + "\" y=\"" + Num(top + plot_h + 15) +
                   "\" text-anchor=\"middle\">" + std::to_string(line.days) + "</text>";
        }
    }
    out += "\n<text x=\"" + Num(left + plot_w / 2) + "\" y=\"" + Num(height - 4) +
           "\" text-anchor=\"middle\">DAYS</text>\n";
    if (count > 0) {
        std::string points;
        points.reserve(count * 14);
        for (std::size_t d = 1; d <= count; ++d) {
            points += (d == 1 ? "" : " ") + Num(x(static_cast<double>(d))) + "," +
                      Num(y(static_cast<double>(report.kept_by_days[d - 1])));
        }
        out += "<polyline class=\"curve\" points=\"" + points + "\"/>\n";
    }
    // The default guard: no more than its percent removed, that is at least
    // the rest kept.
    const double floor_kept = static_cast<double>(report.users) * (100 - report.guard_percent) / 100.0;
    out += "<line class=\"guard\" x1=\"" + Num(left) + "\" y1=\"" + Num(y(floor_kept)) + "\" x2=\"" +
           Num(width - right) + "\" y2=\"" + Num(y(floor_kept)) + "\"/>";
    out += "<text class=\"guard-label\" x=\"" + Num(width - right) + "\" y=\"" + Num(y(floor_kept) - 4) +
           "\" text-anchor=\"end\">guard: at most " + std::to_string(report.guard_percent) + "% removed</text>\n";
    if (report.guard_days && *report.guard_days > 1) {
        const double gx = x(*report.guard_days);
        out += "<line class=\"guard\" x1=\"" + Num(gx) + "\" y1=\"" + Num(top) + "\" x2=\"" + Num(gx) + "\" y2=\"" +
               Num(top + plot_h) + "\"/><text class=\"guard-label\" x=\"" + Num(gx + 4) + "\" y=\"" +
               Num(top + 12) + "\">DAYS " + std::to_string(*report.guard_days) + "</text>\n";
    }
    for (const Report::Line& line : report.table) {
        if (line.days < 1 || static_cast<std::size_t>(line.days) > count) continue;
        out += "<circle class=\"mark\" cx=\"" + Num(x(line.days)) + "\" cy=\"" + Num(y(static_cast<double>(line.kept))) +
               "\" r=\"3\"><title>DAYS " + std::to_string(line.days) + ": " + std::to_string(line.kept) + " kept, " +
               std::to_string(line.removed) + " removed</title></circle>";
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

void Table(std::string& out, const std::string& id, const std::vector<std::string>& heads,
           const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& numeric,
           const std::vector<std::string>& row_classes = {}) {
    out += "<table id=\"" + id + "\">\n<thead><tr>";
    for (std::size_t c = 0; c < heads.size(); ++c) {
        out += std::string(c < numeric.size() && numeric[c] ? "<th class=\"n\">" : "<th>") + HtmlText(heads[c]) + "</th>";
    }
    out += "</tr></thead>\n<tbody>\n";
    for (std::size_t r = 0; r < rows.size(); ++r) {
        out += r < row_classes.size() && !row_classes[r].empty() ? "<tr class=\"" + row_classes[r] + "\">" : "<tr>";
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            out += std::string(c < numeric.size() && numeric[c] ? "<td class=\"n\">" : "<td>") + HtmlText(rows[r][c]) +
                   "</td>";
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
    out += "<dt>Users</dt><dd id=\"users\">" + std::to_string(report.users) + "</dd>\n</dl>\n</header>\n";

    out += "<section id=\"ages\">\n<h2>Users by age in days</h2>\n";
    Histogram(out, report);
    std::vector<std::vector<std::string>> band_rows;
    for (const Report::Band& band : report.bands) band_rows.push_back({band.name, std::to_string(band.count)});
    Table(out, "bands", {"age in days", "users"}, band_rows, {false, true});
    out += "</section>\n";

    out += "<section id=\"curve\">\n<h2>Users a purge keeps, by DAYS</h2>\n";
    Curve(out, report);
    out += "<p class=\"note\" id=\"guard-note\">" + HtmlText(GuardNote(report)) + "</p>\n</section>\n";

    out += "<section id=\"what-if\">\n<h2>What a purge would do</h2>\n";
    std::vector<std::vector<std::string>> lines;
    for (const Report::Line& line : report.table) {
        lines.push_back({std::to_string(line.days), std::to_string(line.kept), std::to_string(line.removed)});
    }
    Table(out, "what-if-table", {"DAYS", "kept", "removed"}, lines, {true, true, true});
    out += "</section>\n";

    out += "<section id=\"check\">\n<h2>Check</h2>\n";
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
        out += "<section id=\"backups\">\n<h2>Backups</h2>\n";
        if (report.backups->rows.empty()) {
            out += "<p class=\"note\">" + HtmlText(report.backups->empty_note) + "</p>\n";
        } else {
            Table(out, "backup-table", report.backups->columns, report.backups->rows, {});
        }
        out += "</section>\n";
    }
    out += "</body>\n</html>\n";
    return out;
}

}  // namespace textout
