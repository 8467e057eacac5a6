// CSV: a header row, then one row per point. A large window is split into
// ranges of rows, each formatted on a thread of its own into its own buffer,
// while the calling thread writes the window before, buffer by buffer, in
// order; small windows are gathered and written in large pieces.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "reader/describe.h"
#include "sink.h"

namespace cli {

namespace {

const size_t kFlushBytes = size_t(1) << 20;
// A range of fewer rows is not worth a thread of its own.
const uint64_t kRowsPerThread = 4096;
// The longest shortest form of a double: -2.2250738585072014e-308.
const size_t kNumberBytes = 24;

// ",b0,b1,...,b7" for the bits of a byte, lowest first: the columns of a
// logic unit are two such bytes.
struct BitDigits {
    char text[256][16];
    constexpr BitDigits() : text() {
        for (int byte = 0; byte < 256; ++byte)
            for (int bit = 0; bit < 8; ++bit) {
                text[byte][2 * bit] = ',';
                text[byte][2 * bit + 1] = static_cast<char>('0' + ((byte >> bit) & 1));
            }
    }
};
constexpr BitDigits kBitDigits;
static_assert(qelbor::kLogicColumnsPerUnit == 16, "a logic unit's columns are formatted as two bytes");

// Bytes and a write pointer. The memory is left as the system gives it, so
// only the part written to becomes resident.
class Text {
public:
    const char* data() const { return data_.get(); }
    size_t size() const { return size_; }
    char* end() { return data_.get() + size_; }
    void setEnd(const char* end) { size_ = static_cast<size_t>(end - data_.get()); }
    void clear() { size_ = 0; }
    // Room for `more` bytes after those held.
    void reserve(size_t more) {
        if (size_ + more <= capacity_) return;
        const size_t capacity = std::max(size_ + more, 2 * capacity_);
        std::unique_ptr<char[]> data(new char[capacity]);
        if (size_) std::memcpy(data.get(), data_.get(), size_);
        data_ = std::move(data);
        capacity_ = capacity;
    }

private:
    std::unique_ptr<char[]> data_;
    size_t size_ = 0, capacity_ = 0;
};

// Threads started once and given one part each of every task, until the
// crew is destroyed.
class Crew {
public:
    explicit Crew(int size) {
        try {
            const WorkerSignals blocked;
            for (int i = 0; i < size; ++i) threads_.emplace_back([this, i] { run(i); });
        } catch (const std::system_error&) {
            // Fewer threads than asked for: the parts are fewer.
        }
    }
    ~Crew() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        work_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    int size() const { return static_cast<int>(threads_.size()); }
    // part(i) for each i below `parts` (at most size()), on the crew's threads.
    void start(const std::function<void(int)>* part, int parts) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            part_ = part;
            parts_ = running_ = parts;
            ++round_;
        }
        work_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return running_ == 0; });
    }
    // Waits for the task when it goes out of scope.
    struct Waiting {
        explicit Waiting(Crew& crew) : crew(crew) {}
        ~Waiting() { crew.wait(); }
        Crew& crew;
    };

private:
    void run(int index) {
        uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return stop_ || round_ != seen; });
            if (stop_) return;
            seen = round_;
            if (index >= parts_) continue;
            const std::function<void(int)>* part = part_;
            lock.unlock();
            {
                const qelbor::SharedCore core;   // the decoder's threads count it
                (*part)(index);
            }
            lock.lock();
            if (--running_ == 0) done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_, done_;
    const std::function<void(int)>* part_ = nullptr;
    int parts_ = 0, running_ = 0;
    uint64_t round_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

class CsvSink : public Sink {
public:
    explicit CsvSink(const Job& job)
        : job_(job),
          units_(job.logicColumns / qelbor::kLogicColumnsPerUnit),
          rowBytes_(kNumberBytes + (1 + kNumberBytes) * job.columns.size() + 32 * units_ + 1),
          threads_(qelbor::threadsFor(UINT64_MAX)) {}

    Outcome begin(const Output& output) override {
        fd_ = output.fd();
        std::string header = "time_s";
        for (int c : job_.columns) header += "," + qelbor::analogColumnName(job_.axis->analogChannels[c], c);
        for (const std::string& name : qelbor::logicColumnNames(*job_.axis)) header += "," + name;
        header += "\n";
        gathered_.reserve(header.size() + kFlushBytes);
        std::memcpy(gathered_.end(), header.data(), header.size());
        gathered_.setEnd(gathered_.end() + header.size());
        return Outcome::done;
    }

    Outcome window(const Windows& windows) override {
        const uint64_t rows = windows.rows();
        analog_.clear();
        for (size_t i = 0; i < job_.columns.size(); ++i) analog_.push_back(windows.analogColumn(static_cast<int>(i)));
        logic_.clear();
        for (int c = 0; c < job_.logicColumns; ++c) logic_.push_back(windows.logicColumn(c));

        int parts = static_cast<int>(std::min<uint64_t>(threads_, rows / kRowsPerThread));
        if (parts >= 2 && !crew_)
            crew_.reset(new Crew(static_cast<int>(std::min<uint64_t>(threads_, job_.windowPoints / kRowsPerThread))));
        if (crew_) parts = std::min(parts, crew_->size());
        if (parts < 2) {
            if (!writeFormatted()) return failure();
            gathered_.reserve(rows * rowBytes_);
            gathered_.setEnd(formatRows(windows.time(), 0, rows, gathered_.end()));
            return gathered_.size() < kFlushBytes || write(gathered_) ? Outcome::done : failure();
        }

        if (!write(gathered_)) return failure();
        std::vector<Text>& texts = texts_[next_];
        if (texts.size() < static_cast<size_t>(parts)) texts.resize(parts);
        for (int i = 0; i < parts; ++i) {
            texts[i].clear();
            texts[i].reserve((rows * (i + 1) / parts - rows * i / parts) * rowBytes_);
        }
        const double* time = windows.time();
        const std::function<void(int)> part = [&](int i) {
            texts[i].setEnd(formatRows(time, rows * i / parts, rows * (i + 1) / parts, texts[i].end()));
        };
        bool written;
        {
            crew_->start(&part, parts);
            const Crew::Waiting waiting(*crew_);   // whatever happens, before `part` goes
            written = writeFormatted();            // the window before, while this one is formatted
        }
        formatted_ = next_;
        formattedParts_ = parts;
        next_ = 1 - next_;
        return written ? Outcome::done : failure();
    }

    Outcome end(Outcome outcome) override {
        const bool written = outcome == Outcome::done && writeFormatted() && write(gathered_);
        crew_.reset();
        for (std::vector<Text>& texts : texts_) std::vector<Text>().swap(texts);
        gathered_ = Text();
        if (outcome != Outcome::done) return outcome;
        return written ? Outcome::done : failure();
    }

private:
    // Rows [from, to) of the current window, from `out` on; the end of what
    // was written. Only the window's columns are read, so that it runs on
    // any thread.
    char* formatRows(const double* time, uint64_t from, uint64_t to, char* out) const {
        for (uint64_t r = from; r < to; ++r) {
            out = std::to_chars(out, out + kNumberBytes, time[r]).ptr;
            for (const double* column : analog_) {
                *out++ = ',';
                out = std::to_chars(out, out + kNumberBytes, column[r]).ptr;
            }
            for (int u = 0; u < units_; ++u) {
                const uint8_t* const* bits = logic_.data() + qelbor::kLogicColumnsPerUnit * u;
                unsigned low = 0, high = 0;
                for (unsigned b = 0; b < 8; ++b) {
                    low |= (bits[b][r] & 1u) << b;
                    high |= (bits[b + 8][r] & 1u) << b;
                }
                std::memcpy(out, kBitDigits.text[low], 16);
                std::memcpy(out + 16, kBitDigits.text[high], 16);
                out += 32;
            }
            *out++ = '\n';
        }
        return out;
    }

    // False once stderr says why, or on a signal, which says nothing.
    bool write(Text& text) {
        const bool written = writeAll(fd_, text.data(), text.size());
        text.clear();
        if (!written && !interruption()) complain("cannot write " + job_.output + ": " + errorText(errno));
        return written;
    }

    static Outcome failure() { return interruption() ? Outcome::interrupted : Outcome::failed; }

    // The text of the last window formatted on the crew, if not yet written.
    bool writeFormatted() {
        if (formatted_ < 0) return true;
        std::vector<Text>& texts = texts_[formatted_];
        formatted_ = -1;
        for (int i = 0; i < formattedParts_; ++i)
            if (!write(texts[i])) return false;
        return true;
    }

    const Job& job_;
    const int units_;
    const size_t rowBytes_;   // the most that one row can take
    const int threads_;
    int fd_ = -1;
    std::vector<const double*> analog_;   // the current window's columns
    std::vector<const uint8_t*> logic_;
    Text gathered_;   // the header, and the text of small windows
    std::vector<Text> texts_[2];   // one per part; one set is formatted while the other is written
    int next_ = 0, formatted_ = -1, formattedParts_ = 0;
    std::unique_ptr<Crew> crew_;
};

}  // namespace

std::unique_ptr<Sink> csvSink(const Job& job) { return std::make_unique<CsvSink>(job); }

}  // namespace cli
