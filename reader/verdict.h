// How a window's decode ended, judged from what arrived from the file: the
// one rule that every door translates into its own outcome. Plain data and
// one inline function, so that the MEX, which links no reader, judges by it
// too.
#ifndef QELBOR_READER_VERDICT_H
#define QELBOR_READER_VERDICT_H

#include <cstdint>

namespace qelbor {

enum class Verdict {
    ok,           // every row asked for holds the file's points
    endsEarly,    // the data end first, as the file was opened: rows past rowsWithData are not data
    readFailed,   // the system failed a read: no row is the file's, whatever else arrived
    changed,      // not the file that was opened: its identity or size differ, or its data end before its size
};

// Whether no row of the decode is data: the read failed or the file changed.
inline bool noRowIsData(Verdict verdict) { return verdict == Verdict::readFailed || verdict == Verdict::changed; }

// What a decode of `rows` rows got, and what was known of the file.
struct Arrival {
    uint64_t rows = 0;            // rows asked for
    uint64_t rowsWhole = 0;       // rows from 0 decoded from whole points, before the first that was not
    bool cut = false;             // a read met the end of the data, or failed
    int64_t endOffset = -1;       // of a cut: the byte where the data ended
    int errorNumber = 0;          // a read the system failed
    bool walkComplete = true;     // the chain, as far as the window reaches, ended as a clean read does
    int64_t openedSize = -1;      // the file's size when it was opened; -1: not known
    bool identityChanged = false; // the file's identity now differs from the open's
};

struct Judgement {
    Verdict verdict = Verdict::ok;
    uint64_t rowsWithData = 0;   // rows [0, rowsWithData) hold whole points of the file
    bool dataError = false;      // the module says "Data Error." for the same call
};

inline Judgement judgeWindow(const Arrival& a) {
    Judgement j;
    j.rowsWithData = a.rowsWhole < a.rows ? a.rowsWhole : a.rows;
    j.dataError = a.cut || !a.walkComplete || a.errorNumber != 0;
    // A read that ends before the size the file had is a file cut since,
    // not data that end early: its zeros are no recording's.
    const bool cutSince = a.cut && a.openedSize >= 0 && a.endOffset < a.openedSize;
    if (a.errorNumber != 0) j.verdict = Verdict::readFailed;
    else if (a.identityChanged || cutSince) j.verdict = Verdict::changed;
    else if (j.dataError || j.rowsWithData < a.rows) j.verdict = Verdict::endsEarly;
    if (noRowIsData(j.verdict)) {
        j.rowsWithData = 0;
        j.dataError = true;
    }
    return j;
}

}  // namespace qelbor

#endif
