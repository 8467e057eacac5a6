// The formats of `qelbor export`, one row each: what the command line calls
// it, the outputs it names, where it can be written and the sink that writes
// it. A new format is its sink's file and a row here.
#ifndef QELBOR_CLI_FORMATS_H
#define QELBOR_CLI_FORMATS_H

#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace cli {

class Sink;
struct Job;

enum class Format { csv, mat73, mat5 };

struct FormatRow {
    Format format;
    const char* name;        // --format's word; rows of one name differ by version
    const char* version;     // --mat-version's word, the first of a name its default; "" for none
    const char* extension;   // of the outputs it names
    const char* what;        // in messages: "CSV", "a MAT-file"
    bool streams;            // may go to standard output, a device or a FIFO
    bool namedTemporary;     // its library opens the output by a name (HDF5), not an unnamed file
    // The sink of a job; null once stderr says why the format cannot hold it.
    std::unique_ptr<Sink> (*sink)(const Job& job);
};

const FormatRow& formatRow(Format format);
// What this build's exports are, for the help: "CSV or MAT-files", or
// "CSV files" in a build without a sink for MAT-files.
std::string exportedAs();

// The values of --format (a name: its first row, the default version) and
// of --mat-version (a version), written and read as their words, so that
// CLI11's CheckedTransformer takes those words and no others.
struct FormatName {
    Format format = Format::csv;
};
struct VersionName {
    Format format = Format::mat73;
};
std::ostream& operator<<(std::ostream& out, FormatName name);
std::istream& operator>>(std::istream& in, FormatName& name);
std::ostream& operator<<(std::ostream& out, VersionName version);
std::istream& operator>>(std::istream& in, VersionName& version);
// The words and their values, for the transformer.
std::vector<std::pair<std::string, FormatName>> formatNames();
std::vector<std::pair<std::string, VersionName>> versionNames();
// The format that a name says by its extension (in any case, after at
// least one other character); csv for any other.
Format formatOfName(const std::string& name);
// A note when -o's `output` will hold another format than its name says;
// none for standard output, nor for an output the export refuses anyway.
void noteFormatMismatch(const std::string& output, Format format);

}  // namespace cli

#endif
