// qelbor: what a recorder's MEM recording holds, and the recording as CSV or
// a MAT-file, read by the same readers as the Qelbor module.
#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>

#include "commands.h"
#include "common.h"
#include "output.h"

#ifndef QELBOR_VERSION
#define QELBOR_VERSION "0"
#endif

namespace {

const char* kInfoFooter = R"(For each file, and each of the recording's two time axes: the points the axis
declares and, when the data section ends early or is damaged, how many of them
it holds whole; the sample period, the zero point (the point at time 0) and the
time of the first and last point, by Qelbor's rule (point - zero point) x period;
the analog channels as uN cM in the order of Qelbor's analog columns; the logic
units in the order of the logic columns (16 per unit) and the probes in use;
the file's size. Only the header, the info section and the block headers are
read: instant on a recording of any size.

--json writes one document: {"files": [{"file", "size", "axes": [axis 1, axis 2]}]},
each axis {"present", "points", "pointsReadable", "dataEndsEarly", "samplePeriod",
"zeroPoint", "firstTime", "lastTime", "analogChannels": [[unit, channel], ...],
"logicUnits", "probes", "channelMap": [8 strings of 16 '0'/'1', one per unit]};
a file that cannot be read has {"file", "error": {"kind", "message", "description"}}.
A name that is not UTF-8 has U+FFFD for each invalid byte in "file", and all its
bytes as lowercase hex in "fileBytes".

Exit status: 0, or 1 when a file cannot be read (the others are still shown).)";

const char* kExportFooter = R"(Each FILE is written to DIR (-d), or beside it, under its own name with .csv
or .mat; -o names the output of a single FILE ("-" is standard output, CSV only).
An existing output is left alone unless --force is given, and only a regular
file is replaced: a device or FIFO gets the CSV written into it, a symlink is
followed, a directory is refused. Outputs are written beside the final name,
every write checked and synced, and renamed when complete: on a failure or a
signal before the rename the previous output stays and nothing is left behind.
Numbers are whole decimal numbers (010 is ten; 0x10 and 1e3 are refused).

CSV: a header row (time_s, then u<unit>c<channel> per analog column, then
logic<j>_p<probe>b<bit> for logic unit j), one row per point, numbers in the
shortest form that reads back to the same double.

MAT: the variables time (points x 1), analog (points x columns), logic (uint8,
points x 16 per logic unit), channelMap (char 8 x 16) and probeFlags (char 1 x 4),
as Qelbor returns them, and the struct recording (axis, firstPoint, samplePeriod,
zeroPoint, analogChannels [unit channel] per column, logicUnits). Version 7.3
(HDF5: MATLAB, Octave, h5py) is written window by window in bounded memory.
Version 5 (--mat-version 5, for readers without HDF5 such as SciPy's loadmat)
is written one whole variable at a time, so the largest variable is held in
memory; a variable of 2 GiB or more is refused before anything is written.

A recording whose data ends early: the points it holds are written, stderr
says how many of how many, and the exit status is 1. Rows past the end of the
data (zeros in Qelbor) are never written.

Exit status: 0 done; 1 a file could not be read, ended early, or an output
could not be written; 2 a usage error; 128 + the signal when interrupted.)";

// A whole decimal number, as MATLAB, Octave and Python read one: digits
// only (leading zeros are no octal, 0x no hex), a minus sign where `signed`.
bool parseDecimal(const std::string& text, bool allowSign, int64_t* out) {
    size_t i = allowSign && !text.empty() && text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        if (value > (INT64_MAX - 9) / 10) return false;
        value = value * 10 + (text[i] - '0');
    }
    *out = text[0] == '-' ? -value : value;
    return true;
}

// The value of a numeric option, or the usage error that says what is wrong.
bool numberOption(const char* option, const std::string& text, int64_t min, int64_t max, int64_t* out,
                  std::string* error) {
    int64_t value = 0;
    if (!parseDecimal(text, false, &value)) {
        *error = std::string(option) + " " + text + ": expected a whole decimal number";
        return false;
    }
    if (value < min || value > max) {
        *error = std::string(option) + " " + text + ": out of range (" + std::to_string(min) +
                 (max == min + 1 ? " or " : " to ") + std::to_string(max) + ")";
        return false;
    }
    *out = value;
    return true;
}

bool parseChannel(const std::string& text, std::pair<int, int>* out) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    int64_t unit = 0, channel = 0;
    if (!parseDecimal(text.substr(0, colon), true, &unit) || !parseDecimal(text.substr(colon + 1), true, &channel))
        return false;
    if (unit < -128 || unit > 127 || channel < -128 || channel > 127) return false;
    *out = {static_cast<int>(unit), static_cast<int>(channel)};
    return true;
}

bool endsWithIgnoringCase(const std::string& text, const std::string& end) {
    if (text.size() < end.size()) return false;
    for (size_t i = 0; i < end.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - end.size() + i])) != end[i]) return false;
    return true;
}

int usage(const std::string& what, const std::string& command) {
    std::fprintf(stderr, "qelbor: %s (see 'qelbor %s--help')\n", what.c_str(), command.c_str());
    return cli::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    // CLI11 reports a missing command for these; say what is unknown instead.
    if (argc > 1) {
        const std::string first = argv[1];
        if (first != "info" && first != "export" && first[0] != '-') {
            usage("unknown command '" + first + "': the commands are info and export", "");
            return cli::kExitUsage;
        }
        if (first[0] == '-' && first != "-h" && first != "--help" && first != "--version")
            return usage("unknown option '" + first + "' before the command", "");
    }
    CLI::App app{"qelbor: inspect the MEM recordings of the waveform recorder and export them to CSV or MAT-files",
                 "qelbor"};
    app.set_version_flag("--version", std::string("qelbor ") + QELBOR_VERSION);
    app.require_subcommand(1);
    app.footer("Commands: qelbor info FILE...; qelbor export FILE... (see 'qelbor COMMAND --help').");

    std::vector<std::string> infoFiles;
    bool json = false;
    CLI::App* info = app.add_subcommand("info", "Show what each recording holds");
    info->add_option("FILE", infoFiles, "Recordings")->required();
    info->add_flag("--json", json, "Write one JSON document");
    info->footer(kInfoFooter);

    cli::ExportOptions o;
    std::vector<std::string> channels;
    std::string matVersion;
    CLI::App* exporter = app.add_subcommand("export", "Write recordings as CSV or MAT-files");
    exporter->add_option("FILE", o.files, "Recordings")->required();
    CLI::Option* output = exporter->add_option("-o,--output", o.output, "The output of a single FILE; - for standard output");
    CLI::Option* directory = exporter->add_option("-d,--directory", o.directory, "Write the outputs in DIR")
                                 ->check(CLI::ExistingDirectory);
    output->excludes(directory);
    exporter->add_option("--format", o.format, "csv or mat (default: from -o's name, else csv)")
        ->check(CLI::IsMember({"csv", "mat"}));
    exporter->add_option("--mat-version", matVersion, "7.3 (default, windowed) or 5 (whole variables, each < 2 GiB)")
        ->check(CLI::IsMember({"5", "7.3"}));
    // Numbers are taken as text and read as decimal here: CLI11 would read
    // 0100 as octal and 0x10 as hex.
    std::string axisText, firstText, countText, windowText;
    CLI::Option* numberOptions[] = {
        exporter->add_option("--axis", axisText, "Time axis 1 or 2 (default 1)"),
        exporter->add_option("--first", firstText, "First point, counted from 0 (default 0)"),
        exporter->add_option("--count", countText, "Number of points (default: to the end)"),
        exporter->add_option("--window-points", windowText, "Points decoded at a time (default: about 8 MiB of them)"),
    };
    exporter->add_option("--channel", channels, "Only analog channel U:C (unit:channel); repeatable");
    exporter->add_flag("--force", o.force, "Replace existing outputs");
    exporter->add_flag("-q,--quiet", o.quiet, "No progress bar and no notes (errors are still shown)");
    exporter->footer(kExportFooter);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            const int status = app.exit(e);
            return cli::finishStandardOutput() ? status : cli::kExitFailed;
        }
        return usage(e.what(), exporter->parsed() ? "export " : info->parsed() ? "info " : "");
    }

    if (info->parsed()) {
        const int status = cli::runInfo(infoFiles, json);
        return cli::finishStandardOutput() ? status : cli::kExitFailed;
    }

    std::string error;
    const struct {
        const char* name;
        const std::string& text;
        int64_t min, max;
    } numbers[] = {{"--axis", axisText, 1, 2},
                   {"--first", firstText, 0, 4294967295},
                   {"--count", countText, 1, 4294967295},
                   {"--window-points", windowText, 1, int64_t(1) << 26}};
    int64_t values[4] = {1, 0, 0, 0};
    for (int i = 0; i < 4; ++i)
        if (numberOptions[i]->count() > 0 &&
            !numberOption(numbers[i].name, numbers[i].text, numbers[i].min, numbers[i].max, &values[i], &error))
            return usage(error, "export ");
    o.axis = static_cast<int>(values[0]);
    o.first = static_cast<uint64_t>(values[1]);
    o.count = static_cast<uint64_t>(values[2]);
    o.windowPoints = static_cast<uint64_t>(values[3]);

    if (output->count() > 0 && o.output.empty()) return usage("-o: the output's name is empty", "export ");
    if (!o.output.empty() && o.files.size() > 1) return usage("-o names one output: use -d DIR for several files", "export ");
    // --mat-version says the format as plainly as --format mat does.
    const std::string fromName = endsWithIgnoringCase(o.output, ".mat") && o.output.size() > 4 ? "mat" : "csv";
    if (o.format.empty()) o.format = !matVersion.empty() ? "mat" : fromName;
    if (!matVersion.empty()) {
        if (o.format != "mat") return usage("--mat-version applies to --format mat", "export ");
        o.matVersion = matVersion;
    }
    // Not for an output the export refuses anyway (a MAT-file into a FIFO).
    std::string refused;
    if (!o.output.empty() && o.output != "-" && o.format != fromName && !o.quiet &&
        cli::Output::check(o.output, true, o.format == "csv", &refused))
        cli::complain("note: " + o.output + " will hold " + (o.format == "mat" ? "a MAT-file" : "CSV") +
                      ", whatever its name says");
    if (o.output == "-" && o.format == "mat") return usage("a MAT-file cannot go to standard output", "export ");
    for (const std::string& text : channels) {
        std::pair<int, int> c;
        if (!parseChannel(text, &c))
            return usage("--channel " + text + ": expected UNIT:CHANNEL, two whole decimal numbers such as 0:3", "export ");
        o.channels.push_back(c);
    }
    return cli::runExport(o);
}
