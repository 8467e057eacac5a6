/*
 * One table, kFormats, holds each export format's words, extension, abilities and sink, and the
 * functions below are lookups over it. The stream operators write a value's word from its row and
 * read it back through the same word lists that formatNames and versionNames hand out, so writing
 * and reading agree. Row order matters: lookups take the first match.
 */
#include "formats.h"

#include <cctype>
#include <istream>
#include <ostream>

#include "common.h"
#include "output.h"
#include "sink.h"

namespace cli {

namespace {

// A build without matio and HDF5 (Windows, as Debian builds it) knows the
// MAT rows but has no sink for them.
#if defined(QELBOR_NO_MAT_FILES)
constexpr auto kMat73Sink = nullptr;
constexpr auto kMat5Sink = nullptr;
#else
constexpr auto kMat73Sink = mat73Sink;
constexpr auto kMat5Sink = mat5Sink;
#endif

// "mat" and ".mat" stand in two rows, and the first, mat73, is what either gives when no version
// is named. The csv row comes first because formatRow falls back to it.
const FormatRow kFormats[] = {
    {Format::csv, "csv", "", ".csv", "CSV", true, false, csvSink},
    {Format::mat73, "mat", "7.3", ".mat", "a MAT-file", false, true, kMat73Sink},
    {Format::mat5, "mat", "5", ".mat", "a MAT-file", false, false, kMat5Sink},
};

bool endsWith(const std::string& name, const std::string& end) {
    // A name that is nothing but the extension does not count: ".csv" has 4 characters, not more
    // than 4.
    if (name.size() <= end.size()) return false;
    // Only the name is lowered, so the table's extensions must be lower case: "RUN.MAT" matches
    // ".mat".
    for (size_t i = 0; i < end.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[name.size() - end.size() + i])) != end[i]) return false;
    return true;
}

// The next word as the name `known` pairs it with; any other fails the stream.
template <typename Name>
std::istream& readWord(std::istream& in, const std::vector<std::pair<std::string, Name>>& known, Name* name) {
    std::string word;
    in >> word;
    for (const auto& entry : known)
        if (entry.first == word) {
            *name = entry.second;
            return in;
        }
    // `name` keeps its old value here.
    in.setstate(std::ios::failbit);
    return in;
}

}  // namespace

const FormatRow& formatRow(Format format) {
    for (const FormatRow& row : kFormats)
        if (row.format == format) return row;
    return kFormats[0];
}

std::string exportedAs() { return formatRow(Format::mat73).sink ? "CSV or MAT-files" : "CSV files"; }

std::vector<std::pair<std::string, FormatName>> formatNames() {
    std::vector<std::pair<std::string, FormatName>> words;
    for (const FormatRow& row : kFormats) {
        bool seen = false;
        for (const auto& word : words) seen = seen || word.first == row.name;
        // The second "mat" row is skipped, so the words are csv and mat, the latter as mat73.
        if (!seen) words.push_back({row.name, FormatName{row.format}});
    }
    return words;
}

std::vector<std::pair<std::string, VersionName>> versionNames() {
    std::vector<std::pair<std::string, VersionName>> words;
    for (const FormatRow& row : kFormats)
        if (*row.version) words.push_back({row.version, VersionName{row.format}});
    return words;
}

std::ostream& operator<<(std::ostream& out, FormatName name) { return out << formatRow(name.format).name; }
std::ostream& operator<<(std::ostream& out, VersionName version) { return out << formatRow(version.format).version; }

std::istream& operator>>(std::istream& in, FormatName& name) { return readWord(in, formatNames(), &name); }
std::istream& operator>>(std::istream& in, VersionName& version) { return readWord(in, versionNames(), &version); }

Format formatOfName(const std::string& name) {
    for (const FormatRow& row : kFormats)
        if (endsWith(name, row.extension)) return row.format;
    return Format::csv;
}

void noteFormatMismatch(const std::string& output, Format format) {
    const FormatRow& row = formatRow(format);
    std::string refused;
    // Extensions are compared, not formats: "x.mat" gives mat73, yet a mat5 export to it needs no
    // note. "x.txt" counts as csv, so a MAT-file there gets one.
    if (!output.empty() && output != "-" && formatRow(formatOfName(output)).extension != std::string(row.extension) &&
        Output::check(output, true, row.streams, &refused))
        complain("note: " + output + " will hold " + row.what + ", whatever its name says");
}

}  // namespace cli
