// CSV: a header row, then one row per point, written in large pieces.
#include <cerrno>
#include <charconv>

#include "sink.h"
#include "reader/describe.h"

namespace cli {

namespace {

const size_t kCsvFlushBytes = size_t(1) << 20;

class CsvSink : public Sink {
public:
    explicit CsvSink(const Job& job) : job_(job) {}

    Outcome begin(const Output& output) override {
        fd_ = output.fd();
        text_ = "time_s";
        for (int c : job_.columns) text_ += "," + qelbor::analogColumnName(job_.axis->analogChannels[c], c);
        for (int j = 0; j < job_.logicColumns / 16; ++j)
            for (int p = 0; p < 4; ++p)
                for (int b = 0; b < 4; ++b)
                    text_ += ",logic" + std::to_string(j) + "_p" + std::to_string(p) + "b" + std::to_string(b);
        text_ += "\n";
        text_.reserve(kCsvFlushBytes + 4096);
        return Outcome::done;
    }

    Outcome window(const Windows& windows) override {
        char number[64];
        const uint64_t rows = windows.rows();
        for (uint64_t r = 0; r < rows; ++r) {
            text_.append(number, std::to_chars(number, number + sizeof number, windows.time()[r]).ptr);
            for (int c : job_.columns) {
                text_ += ',';
                text_.append(number, std::to_chars(number, number + sizeof number, windows.analogColumn(c)[r]).ptr);
            }
            for (int c = 0; c < job_.logicColumns; ++c) {
                text_ += ',';
                text_ += static_cast<char>('0' + windows.logicColumn(c)[r]);
            }
            text_ += '\n';
            if (text_.size() >= kCsvFlushBytes) {
                if (!flush()) return Outcome::failed;
                text_.clear();
            }
        }
        return Outcome::done;
    }

    Outcome end(Outcome outcome) override {
        const bool flushed = outcome == Outcome::done && flush();
        std::string().swap(text_);
        if (outcome != Outcome::done) return outcome;
        return flushed ? Outcome::done : Outcome::failed;
    }

private:
    bool flush() {
        if (writeAll(fd_, text_.data(), text_.size())) return true;
        complain("cannot write " + job_.output + ": " + errorText(errno));
        return false;
    }

    const Job& job_;
    int fd_ = -1;
    std::string text_;
};

}  // namespace

std::unique_ptr<Sink> csvSink(const Job& job) { return std::make_unique<CsvSink>(job); }

}  // namespace cli
