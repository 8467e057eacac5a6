// `qelbor export`: its options and their checks, then each recording to CSV
// or a MAT-file, in windows of points so that memory stays bounded, made
// final only when complete.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "common.h"
#include "output.h"
#include "plan.h"
#include "sink.h"
#include "point_windows.h"

namespace cli {

namespace {

// One of `words`, turned into its value; any other word is refused in
// IsMember's plain words ("xls not in {csv,mat}"), as before the table.
// The help lists those of formats this build writes; the others are taken,
// for run() to say that the build lacks them.
template <typename Value>
CLI::Validator wordFrom(const std::vector<std::pair<std::string, Value>>& words) {
    std::vector<std::string> names, written;
    for (const auto& word : words) {
        names.push_back(word.first);
        if (formatRow(word.second.format).sink) written.push_back(word.first);
    }
    std::sort(names.begin(), names.end());
    // std::unique drops only neighbouring equals, so the sort has to come before it. With the
    // words csv and mat both written, the help shows {csv,mat}.
    std::sort(written.begin(), written.end());
    written.erase(std::unique(written.begin(), written.end()), written.end());
    std::string listed = "{";
    for (size_t i = 0; i < written.size(); ++i) listed += (i ? "," : "") + written[i];
    listed += "}";
    // IsMember only judges the word and returns its message, empty when the word is known.
    // CheckedTransformer replaces the word in place with the value that the table pairs with it.
    const CLI::Validator member = CLI::IsMember(names);
    const CLI::Validator value = CLI::CheckedTransformer(words);
    // Both validators are captured by value, because CLI11 calls this function while parsing, long
    // after the locals here are gone.
    return CLI::Validator(
        [member, value](std::string& given) {
            // The membership test comes first, so that an unknown word gets its message and never
            // the transformer's. `given` is a reference: on success the caller's text has been
            // rewritten.
            const std::string why = member(given);
            return why.empty() ? value(given) : why;
        },
        listed);
}

// CLI11 2.1 leaves a blank line for the group of a hidden option: one blank
// line between the options and the text after them, as in every help.
class OneBlankLine : public CLI::Formatter {
public:
    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
        std::string text = CLI::Formatter::make_help(app, name, mode);
        // Three newlines in a row are two blank lines. Erasing one of them leaves two newlines, so
        // one blank line; only the first such place in the text is changed.
        const size_t three = text.find("\n\n\n");
        if (three != std::string::npos) text.erase(three, 1);
        return text;
    }
};

// The help's text after the options, of what this build does: its outputs
// (a device or FIFO is written into only on POSIX), and MAT-files only
// where it writes them.
std::string exportFooter() {
    // A format without a sink is one this build cannot write. add() makes the same test for the
    // options, so the text and the options above it agree.
    const bool mat = formatRow(Format::mat73).sink != nullptr;
    std::string text = mat ? R"(Each FILE is written to DIR (-d; made with its parents when missing), or beside
it, under its own name with .csv or .mat; -o names the output of a single FILE
("-" is standard output, CSV only).
)"
                           : R"(Each FILE is written to DIR (-d; made with its parents when missing), or beside
it, under its own name with .csv; -o names the output of a single FILE ("-" is
standard output).
)";
    text += kOutputHelp;
    text += R"(Each option takes one value per use: --channel 0:0 --channel 0:2 for two.
Numbers are whole decimal numbers (010 is ten; 0x10 and 1e3 are refused).

CSV: a header row (time_s, then u<unit>c<channel> per analog column, then
logic<j>_p<probe>b<bit> for logic unit j), one row per point, numbers in the
shortest form that reads back to the same double.
)";
    if (mat)
        text += R"(
MAT: the variables time (points x 1), analog (points x columns), logic (uint8,
points x 16 per logic unit), channelMap (char 8 x 16) and probeFlags (char 1 x 4),
as Qelbor returns them, and the struct recording (axis, firstPoint, samplePeriod,
zeroPoint, analogChannels [unit channel] per column, logicUnits). Version 7.3
(HDF5: MATLAB, Octave, h5py) is written window by window in bounded memory.
Version 5 (--mat-version 5, for readers without HDF5 such as SciPy's loadmat)
is written one whole variable at a time, so the largest variable is held in
memory; a variable whose element would not fit the format's 31-bit length
(just under 2 GiB) is refused before anything is written.
)";
    else
        text += R"(
This qelbor was built without matio and HDF5: it writes no MAT-files.
)";
    // An empty kWildcardHelp adds nothing, not even the blank line that would set it apart.
    if (*kWildcardHelp) text += std::string("\n") + kWildcardHelp + "\n";
    text += R"(
A recording whose data ends early: the points it holds are written, stderr
says how many of how many, and the exit status is 1. Rows past the end of the
data (zeros in Qelbor) are never written.

Exit status: 0 done; 1 a file could not be read, ended early, or an output
could not be written; 2 a usage error; )";
#if defined(_WIN32)
    // 130 is 128 + 2, the number of SIGINT, as which the Windows events are all reported.
    text += "130 when interrupted (Ctrl-C,\nCtrl-Break, the console closed).";
#else
    text += "128 + the signal when interrupted.";
#endif
    return text;
}

// A whole decimal number, as MATLAB, Octave and Python read one: digits
// only (leading zeros are no octal, 0x no hex), a minus sign where `signed`.
bool parseDecimal(const std::string& text, bool allowSign, int64_t* out) {
    size_t i = allowSign && !text.empty() && text[0] == '-' ? 1 : 0;
    // Refuses the empty text and a lone minus sign. It also means that text[0] exists when the
    // sign is read again at the end.
    if (i == text.size()) return false;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        // Tested before the multiplication, since signed overflow is undefined. The bound is
        // 922337203685477579, and ten times that plus a digit of up to 9 still fits. The largest
        // number taken is therefore 9223372036854775799, slightly below INT64_MAX.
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
    // No sign is allowed here, so -5 is reported as not being a whole decimal number, not as out
    // of range. `out` is written only on success, which lets the caller keep its default there.
    if (!parseDecimal(text, false, &value)) {
        *error = std::string(option) + " " + text + ": expected a whole decimal number";
        return false;
    }
    // A range of two values is worded with "or": --axis 3 gives "out of range (1 or 2)", while
    // wider ranges read "1 to N".
    if (value < min || value > max) {
        *error = std::string(option) + " " + text + ": out of range (" + std::to_string(min) +
                 (max == min + 1 ? " or " : " to ") + std::to_string(max) + ")";
        return false;
    }
    *out = value;
    return true;
}

// Splits at the first colon: "0:3" gives unit 0 and channel 3. In "0:1:2" the second part is
// "1:2", whose colon is no digit, so the whole text is refused, as it is when either side is
// empty.
bool parseChannel(const std::string& text, std::pair<int, int>* out) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    int64_t unit = 0, channel = 0;
    if (!parseDecimal(text.substr(0, colon), true, &unit) || !parseDecimal(text.substr(colon + 1), true, &channel))
        return false;
    // Both numbers are held to the range of a signed byte, negative ones included, so the
    // narrowing to int below cannot lose anything.
    if (unit < -128 || unit > 127 || channel < -128 || channel > 127) return false;
    *out = {static_cast<int>(unit), static_cast<int>(channel)};
    return true;
}

// One reading of the windows, whose buffers are given back before the sink
// ends the pass (and makes room for a whole variable of the next one).
Outcome onePass(const Job& job, Sink& sink) {
    Windows windows(job);
    // next() reports a failed read or a signal through `outcome` while returning false, so the
    // loop's end alone does not mean that the pass is complete. A sink that does not return done
    // also stops the reading.
    Outcome outcome = Outcome::done;
    while (outcome == Outcome::done && windows.next(&outcome)) outcome = sink.window(windows);
    return outcome;
}

// The sink given each window of each pass it asks for, in order.
Outcome writeWindows(const Job& job, Sink& sink, const Output& output) {
    Outcome outcome = Outcome::done;
    try {
        outcome = sink.begin(output);
        // Each pass decodes the export anew from its first row, with a new Windows. endPass() is
        // called only after a pass that went through whole.
        for (int pass = 0; outcome == Outcome::done && pass < sink.passes(); ++pass) {
            outcome = onePass(job, sink);
            if (outcome == Outcome::done) outcome = sink.endPass();
        }
    } catch (const std::bad_alloc&) {
        // A sink that does not answer for running out of memory lets the exception go on. It then
        // skips end() and passes through exportOne, which catches only qelbor::Error.
        if (!sink.saysOutOfMemory()) throw;
        outcome = Outcome::failed;
    }
    // Called after failures and signals too, so that the sink can let go of what it holds. Its
    // answer is the final one: the CSV sink still has text to write here, so done can yet become
    // failed or interrupted.
    return sink.end(outcome);
}

// One input to one output; the exit status.
int exportOne(const ExportOptions& o, const std::string& input, const std::string& output) {
    const FormatRow& format = formatRow(o.format);
    const bool toStdout = output == "-";
    // Compared before anything is opened for writing, and regardless of --force, which allows an
    // output to be replaced but never the input. Standard output has no name to compare.
    if (!toStdout && sameFile(input, output)) {
        complain(input + ": the output would overwrite the recording itself");
        return kExitFailed;
    }
    std::string error;
    // Asked before the export is planned, so that an output that cannot be used is refused without
    // that work. Output::open() is given `force` and `streams` again later.
    if (!Output::check(output, o.force, format.streams, &error)) {
        complain(error);
        return kExitFailed;
    }
    Job job;
    if (!planExport(o, input, output, &job)) return kExitFailed;

    Outcome outcome;
    try {
        Output out;   // first, so that the sink's own files close before it is discarded
        // A format may refuse the job here, before any file is touched.
        const std::unique_ptr<Sink> sink = format.sink(job);
        // No message is added here: a null sink ends this file with status 1 and nothing opened
        // for output.
        if (!sink) return kExitFailed;
        // The bar counts points over all passes: 1000 rows in 3 passes make a total of 3000. The
        // maximum with 1 keeps the total from becoming zero for a sink that asks for no pass.
        job.progress.reset(new Progress(job.dataRows * std::max(sink->passes(), 1), o.quiet));
        if (!Output::open(output, o.force, format.streams, format.namedTemporary, &out, &error)) {
            // Failure with an empty error stands for a signal, not for a fault to report. SIGINT,
            // number 2, gives status 130.
            if (error.empty()) return 128 + interruption();
            complain(error);
            return kExitFailed;
        }
        outcome = writeWindows(job, *sink, out);
        job.progress->finish();
        // Only a complete export is committed. On any other outcome `out` leaves its scope
        // uncommitted, after the sink, which was declared later and so is destroyed first.
        if (outcome == Outcome::done) {
            const Output::Commit commit = out.commit(&error);
            // A signal can still win just before the output is made final; the outcome then
            // changes from done, and the status below follows it.
            if (commit == Output::Commit::interrupted) outcome = Outcome::interrupted;
            if (commit == Output::Commit::failed) {
                complain(error);
                return kExitFailed;
            }
        }
    } catch (const qelbor::Error& e) {
        job.progress->finish();
        complain(input + ": " + e.what());
        return kExitFailed;
    }
    job.progress->finish();
    if (outcome == Outcome::interrupted) return 128 + interruption();
    if (outcome == Outcome::failed) return kExitFailed;
    // Reached only after a successful commit, so the shortened output stays in place although the
    // status is 1. With 1000 points asked for and 800 held, the message says "800 of 1000 points
    // read".
    if (job.dataRows < job.rows) {
        complain(input + ": the data ends early: " + std::to_string(job.dataRows) + " of " + std::to_string(job.rows) +
                 " points read" + (toStdout ? "" : ", and " + output + " holds those"));
        return kExitFailed;
    }
    return kExitOk;
}

int runExport(const ExportOptions& o) {
    // All output names are worked out and compared before the first export starts. Two inputs of
    // the same name from different directories meet in one output under -d, and that is refused as
    // a usage error instead of the second replacing the first.
    const std::string extension = formatRow(o.format).extension;
    std::vector<std::string> outputs;
    for (const std::string& input : o.files) outputs.push_back(outputName(input, o.output, o.directory, extension));
    for (size_t i = 0; i < outputs.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (outputs[i] == outputs[j])
                return usage(o.files[j] + " and " + o.files[i] + " would both be written to " + outputs[i], "export ");
    std::string error;
    // Made only after the names have passed, so that a usage error leaves no new directory behind.
    if (!o.directory.empty() && !makeDirectories(o.directory, &error)) {
        complain(error);
        return kExitFailed;
    }
    catchInterrupts();
    int status = kExitOk;
    for (size_t i = 0; i < o.files.size(); ++i) {
        // Catches a signal that came between two files, before the next one is begun.
        if (interruption()) return 128 + interruption();
        const int result = exportOne(o, o.files[i], outputs[i]);
        // Statuses above 128 come from signals and end the whole run. An ordinary failure does
        // not: the other files are still exported, and the highest status is kept, so 0, 1, 0 ends
        // as 1.
        if (result > 128) return result;
        status = std::max(status, result);
    }
    return status;
}

// add() binds the options to this object's members, CLI11 fills them while parsing, and run()
// checks them and hands them to runExport(). The object must therefore stay where it is from add()
// until run() is done.
class ExportCommand : public Command {
public:
    CLI::App* add(CLI::App& app) override {
        CLI::App* exporter = app.add_subcommand("export", std::string("Write recordings as ") + exportedAs());
        exporter->add_option("FILE", o_.files, "Recordings")->required();
        output_ = exporter->add_option("-o,--output", o_.output, "The output of a single FILE; - for standard output");
        directory_ = exporter->add_option("-d,--directory", o_.directory,
                                          "Write the outputs in DIR, made with its parents if missing");
        // CLI11 itself refuses a command line with both, so run() need not test for the pair.
        output_->excludes(directory_);
        const bool mat = formatRow(Format::mat73).sink != nullptr;
        format_ = exporter
                      ->add_option("--format", formatGiven_,
                                   mat ? "csv or mat (default: from -o's name, else csv)"
                                       : "csv, the one format of this build")
                      ->transform(wordFrom(formatNames()));
        version_ = exporter
                       ->add_option("--mat-version", versionGiven_,
                                    "7.3 (default, windowed) or 5 (whole variables, each just under 2 GiB at most)")
                       ->transform(wordFrom(versionNames()));
        // Taken, to be refused as --format mat is, but not offered.
        if (!mat) {
            // An empty group name hides an option from CLI11's help while it is still parsed.
            version_->group("");
            exporter->formatter(std::make_shared<OneBlankLine>());
        }
        // Numbers are taken as text and read as decimal in run(): CLI11
        // would read 0100 as octal and 0x10 as hex.
        numberOptions_[0] = exporter->add_option("--axis", axisText_, "Time axis 1 or 2 (default 1)");
        numberOptions_[1] = exporter->add_option("--first", firstText_, "First point, counted from 0 (default 0)");
        numberOptions_[2] = exporter->add_option("--count", countText_, "Number of points (default: to the end)");
        numberOptions_[3] = exporter->add_option("--window-points", windowText_,
                                                 "Points decoded at a time (default: about 8 MiB of them)");
        // Bound to strings, these options would be shown as TEXT in the help.
        for (CLI::Option* option : numberOptions_) option->type_name("INT");
        exporter->add_option("--channel", channels_, "Only analog channel U:C (unit:channel); repeat for more");
        exporter->add_flag("--force", o_.force, "Replace existing outputs");
        exporter->add_flag("-q,--quiet", o_.quiet, "No progress bar and no notes (errors are still shown)");
        exporter->footer(exportFooter());
        return exporter;
    }

    int run() override {
        ExportOptions& o = o_;
        // Comes before the check of -o, because one pattern can become several files, and -o is
        // refused for more than one.
        o.files = expandWildcards(o.files);
        std::string error;
        const int64_t kLastCount = static_cast<int64_t>(qelbor::kPointLimit) - 1;
        // The rows stand in the order of numberOptions_ and of `values` below, and all three are
        // read with one index. A new numeric option needs its place in each.
        const struct {
            const char* name;
            const std::string& text;
            int64_t min, max;
        } numbers[] = {{"--axis", axisText_, 1, 2},
                       {"--first", firstText_, 0, kLastCount},
                       {"--count", countText_, 1, kLastCount},
                       {"--window-points", windowText_, 1, int64_t(1) << 26}};
        // The defaults of options not given. For --count and --window-points the smallest value
        // accepted is 1, so 0 can only mean that the option was absent.
        int64_t values[4] = {1, 0, 0, 0};
        for (int i = 0; i < 4; ++i)
            if (numberOptions_[i]->count() > 0 &&
                !numberOption(numbers[i].name, numbers[i].text, numbers[i].min, numbers[i].max, &values[i], &error))
                return usage(error, "export ");
        o.axis = static_cast<int>(values[0]);
        o.first = static_cast<uint64_t>(values[1]);
        o.count = static_cast<uint64_t>(values[2]);
        o.windowPoints = static_cast<uint64_t>(values[3]);

        // An empty name that was given must be caught here, since from now on an empty string
        // means that the option was not used.
        if (output_->count() > 0 && o.output.empty()) return usage("-o: the output's name is empty", "export ");
        if (directory_->count() > 0 && o.directory.empty()) return usage("-d: the directory's name is empty", "export ");
        if (!o.output.empty() && o.files.size() > 1)
            return usage("-o names one output: use -d DIR for several files", "export ");
        // --mat-version says the format as plainly as --format mat does.
        o.format = format_->count() > 0 ? formatGiven_.format : formatOfName(o.output);
        // --mat-version alone selects a MAT-file, even over the name given with -o. Beside
        // --format it is accepted only when that format's row has a version text; with csv it is a
        // usage error.
        if (version_->count() > 0) {
            if (format_->count() > 0 && !*formatRow(formatGiven_.format).version)
                return usage("--mat-version applies to --format mat", "export ");
            o.format = versionGiven_.format;
        }
        // Words of formats this build lacks pass the parser, so this is where they are refused,
        // before a null sink could be called in exportOne().
        if (!formatRow(o.format).sink)
            return usage("this qelbor was built without MAT-files (matio and HDF5): only --format csv", "export ");
        if (!o.quiet) noteFormatMismatch(o.output, o.format);
        // Has to follow the choice of format above: "-" is judged by the format finally settled
        // on, whether it came from --format, --mat-version or the default.
        if (o.output == "-" && !formatRow(o.format).streams)
            return usage(std::string(formatRow(o.format).what) + " cannot go to standard output", "export ");
        for (const std::string& text : channels_) {
            std::pair<int, int> c;
            if (!parseChannel(text, &c))
                return usage("--channel " + text + ": expected UNIT:CHANNEL, two whole decimal numbers such as 0:3",
                             "export ");
            o.channels.push_back(c);
        }
        return runExport(o);
    }

private:
    ExportOptions o_;
    std::vector<std::string> channels_;
    FormatName formatGiven_;
    VersionName versionGiven_;
    // The numbers as typed, kept as text until run() has parsed and range-checked them.
    std::string axisText_, firstText_, countText_, windowText_;
    CLI::Option* output_ = nullptr;
    CLI::Option* directory_ = nullptr;
    CLI::Option* format_ = nullptr;
    CLI::Option* version_ = nullptr;
    CLI::Option* numberOptions_[4] = {};
};

}  // namespace

std::unique_ptr<Command> exportCommand() { return std::make_unique<ExportCommand>(); }

}  // namespace cli
