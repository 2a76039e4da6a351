/*
 * Turns the text of a driver package into its class, version and hardware ids. One pass cuts the
 * text into sections, dropping comments and outer blanks and lowering names; the later steps look
 * things up in that map and do not go back to the text. [Version] is checked before the models, so
 * a package with an error carries no hardware ids. The ids take two steps: [Manufacturer] lines
 * give section names, and the lines of those sections give the ids.
 */
#include "vdriver/inf.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "platform/devices.h"

namespace vdriver {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// Keeps `A = "x;y" ` of `A = "x;y" ; z`. The quote state starts afresh with each line, so an
// unclosed quote shields only the rest of its own line.
std::string_view withoutComment(std::string_view line) {
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"')
            quoted = !quoted;
        else if (line[i] == ';' && !quoted)
            return line.substr(0, i);
    }
    return line;
}

std::string unquoted(std::string_view s) {
    s = trim(s);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return std::string(s);
}

// The result has at least one element: "a,,b" gives a, an empty field and b, and empty text gives
// one empty field, so callers may read the first without a check.
std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (true) {
        const std::size_t comma = s.find(',', at);
        out.push_back(
            trim(s.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at)));
        if (comma == std::string_view::npos) return out;
        at = comma + 1;
    }
}

// Sections by lower-case name, each a list of (key, value) lines; a line without '=' has an
// empty key and the line as its value.
using Sections = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

Sections sectionsOf(std::string_view text) {
    Sections sections;
    // Points into the map, whose elements stay put while others are added. A section that appears
    // twice collects the lines of both.
    std::vector<std::pair<std::string, std::string>>* current = nullptr;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = trim(withoutComment(text.substr(at, end - at)));
        at = end + 1;
        if (line.empty()) continue;
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            // In "[Version]" the bracket closes at index 8, so the 7 characters from index 1 are
            // the name. Without a ']' the rest of the line is taken.
            current = &sections[lower(
                trim(line.substr(1, close == std::string_view::npos ? line.size() : close - 1)))];
            continue;
        }
        if (current == nullptr) continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            current->emplace_back(std::string(), std::string(line));
        else
            current->emplace_back(lower(trim(line.substr(0, eq))), std::string(trim(line.substr(eq + 1))));
    }
    return sections;
}

// Section and key must be given in lower case, as they are stored. Of repeated keys the first one
// counts.
const std::string* valueOf(const Sections& sections, const std::string& section, const std::string& key) {
    auto it = sections.find(section);
    if (it == sections.end()) return nullptr;
    for (const auto& [k, v] : it->second)
        if (k == key) return &v;
    return nullptr;
}

// Succeeds only with exactly `count` numbers. Asked for four, "1.2.3" fails for want of a
// separator and "1.2.3.4.5" because the last part, "4.5", is not wholly a number. On failure `out`
// may be partly written.
bool parseNumbers(std::string_view s, char separator, std::uint32_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t stop = i + 1 < count ? s.find(separator) : s.size();
        if (stop == std::string_view::npos) return false;
        const std::string_view part = trim(s.substr(0, stop));
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
        if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return false;
        s = i + 1 < count ? s.substr(stop + 1) : std::string_view();
    }
    return true;
}

bool parseDriverVer(std::string_view text, std::array<std::uint32_t, 7>& ver) {
    const auto parts = fields(text);
    if (parts.size() != 2) return false;
    std::uint32_t date[3]{};  // month, day, year
    if (!parseNumbers(parts[0], '/', date, 3) || date[0] < 1 || date[0] > 12 || date[1] < 1 || date[1] > 31)
        return false;
    std::uint32_t version[4]{};
    if (!parseNumbers(parts[1], '.', version, 4)) return false;
    ver = {date[2], date[0], date[1], version[0], version[1], version[2], version[3]};
    return true;
}

}  // namespace

InfPackage parseInf(std::string_view text) {
    InfPackage p;
    const Sections sections = sectionsOf(text);
    const std::string* className = valueOf(sections, "version", "class");
    const std::string* classGuid = valueOf(sections, "version", "classguid");
    if (className == nullptr || classGuid == nullptr || unquoted(*className).empty() ||
        !platform::parseGuid(unquoted(*classGuid))) {
        p.error = platform::device_error::kInvalidClass;
        return p;
    }
    p.className = unquoted(*className);
    p.classGuid = unquoted(*classGuid);
    const std::string* driverVer = valueOf(sections, "version", "driverver");
    if (driverVer == nullptr || !parseDriverVer(*driverVer, p.driverVer)) {
        p.error = platform::device_error::kInvalidParameter;
        return p;
    }
    // Each [Manufacturer] line names a models section and its decorated variants.
    auto manufacturers = sections.find("manufacturer");
    // A package without [Manufacturer] is no error; it comes back with no hardware ids.
    if (manufacturers == sections.end()) return p;
    for (const auto& line : manufacturers->second) {
        const auto parts = fields(line.second);
        const std::string base = lower(parts[0]);
        std::vector<std::string> names{base};
        // "Models,NTamd64" gives the names "models" and "models.ntamd64"; a name that has no
        // section is passed over below.
        for (std::size_t i = 1; i < parts.size(); ++i)
            names.push_back(base + "." + lower(parts[i]));
        for (const auto& name : names) {
            auto models = sections.find(name);
            if (models == sections.end()) continue;
            for (const auto& model : models->second) {
                const auto values = fields(model.second);
                // The id stands second, after the install section: "Install, ROOT\X" gives ROOT\X.
                // Lines without a key or a second value are skipped.
                if (model.first.empty() || values.size() < 2 || values[1].empty()) continue;
                const std::string id = unquoted(values[1]);
                if (std::find(p.hardwareIds.begin(), p.hardwareIds.end(), id) == p.hardwareIds.end())
                    p.hardwareIds.push_back(id);
            }
        }
    }
    return p;
}

}  // namespace vdriver
