// The data section decoded straight into the five outputs.
#include <cstring>

#include "recording.h"

namespace {

enum {
    kSectionHeaderSize = 32,
    kDataBlockHeaderSize = 32,
    kPointBlockRecordSize = 48,
    kMarkerB = 0x62,
    kLogicColumnsPerRow = 16,
};

// Rows of each kind in table order, decided once for the whole call.
struct DecodePlan {
    int32_t* analogRows;
    int32_t analogCount;
    int32_t* logicRows;
    int32_t logicCount;
};

struct DecodeTarget {
    const ChannelEntry* table;
    int32_t entryCount;
    size_t rows;        // rows of every output matrix
    double* analog;     // null when there are no analog columns or no rows
    uint8_t* logic;     // null when there are no logic columns or no rows
};

bool fitsArray(uint64_t rows, uint64_t columns, uint64_t elementSize) {
    if (columns != 0 && rows > UINT64_MAX / columns) return false;
    uint64_t count = rows * columns;
    return count <= SIZE_MAX / elementSize;
}

inline void storeAnalog(const DecodeTarget* target, const ChannelEntry* entry, size_t row, uint16_t raw) {
    double x = ((raw * entry->gain) + entry->offset) * entry->ratio;
    target->analog[static_cast<size_t>(entry->column) * target->rows + row] = x * entry->scale + entry->scaleOffset;
}

inline void storeLogic(const DecodeTarget* target, const ChannelEntry* entry, int32_t ordinal, size_t row,
                       uint16_t word) {
    uint8_t* base = target->logic + static_cast<size_t>(ordinal) * kLogicColumnsPerRow * target->rows + row;
    unsigned mask = static_cast<uint8_t>(entry->channel);
    for (unsigned probe = 0; probe < 4; ++probe) {
        if (!(mask & (1u << probe))) continue;
        for (unsigned bit = 0; bit < 4; ++bit) {
            unsigned position = 4 * probe + bit;
            base[position * target->rows] = static_cast<uint8_t>((word >> position) & 1u);
        }
    }
}

// One point that lies whole in the file buffer: no branching per sample.
void decodePoint(const DecodeTarget* target, const DecodePlan* plan, const unsigned char* words, size_t row) {
    for (int32_t i = 0; i < plan->analogCount; ++i) {
        int32_t k = plan->analogRows[i];
        storeAnalog(target, &target->table[k], row, readU16le(words + 2 * k));
    }
    for (int32_t j = 0; j < plan->logicCount; ++j) {
        int32_t k = plan->logicRows[j];
        storeLogic(target, &target->table[k], j, row, readU16le(words + 2 * k));
    }
}

// The same point word by word, for a point that runs off the end of the file
// (what came before the short read is kept) or is larger than the buffer.
bool decodePointByWords(const DecodeTarget* target, RecordingFile* file, size_t row) {
    int32_t ordinal = 0;
    for (int32_t k = 0; k < target->entryCount; ++k) {
        uint16_t word;
        if (!fileReadU16(file, &word)) return false;
        const ChannelEntry* entry = &target->table[k];
        if (isAnalogEntry(entry)) {
            storeAnalog(target, entry, row, word);
        } else if (entry->kind == kChannelLogic) {
            storeLogic(target, entry, ordinal, row, word);
            ++ordinal;
        }
    }
    return true;
}

bool createOutputs(const ReadContext* context, mxArray* outputs[]) {
    const mwSize rows = context->pointCount;
    outputs[0] = mxCreateString(context->channelMap);
    if (outputs[0]) {
        mxSetN(outputs[0], 16);
        mxSetM(outputs[0], 8);
    }
    outputs[1] = mxCreateString(context->probeFlags);
    outputs[2] = mxCreateDoubleMatrix(rows, 1, mxREAL);
    outputs[3] = context->analogColumns > 0
                     ? mxCreateDoubleMatrix(rows, static_cast<mwSize>(context->analogColumns), mxREAL)
                     : mxCreateDoubleMatrix(0, 0, mxREAL);
    if (context->logicProbes > 0) {
        mwSize dims[2] = {rows, static_cast<mwSize>(context->logicProbes) * 4};
        outputs[4] = mxCreateNumericArray(2, dims, mxUINT8_CLASS, mxREAL);
    } else {
        outputs[4] = mxCreateDoubleMatrix(0, 0, mxREAL);
    }
    for (int i = 0; i < 5; ++i)
        if (!outputs[i]) return false;
    return true;
}

bool buildPlan(const ReadContext* context, const ChannelEntry* table, DecodePlan* plan) {
    const size_t rows = static_cast<size_t>(context->entryCount);
    plan->analogRows = static_cast<int32_t*>(mxMalloc(2 * sizeof(int32_t) * rows));
    if (!plan->analogRows) return false;
    plan->logicRows = plan->analogRows + rows;
    plan->analogCount = 0;
    plan->logicCount = 0;
    for (int32_t k = 0; k < context->entryCount; ++k) {
        const ChannelEntry* entry = &table[k];
        if (isAnalogEntry(entry)) {
            plan->analogRows[plan->analogCount++] = k;
        } else if (entry->kind == kChannelLogic) {
            plan->logicRows[plan->logicCount++] = k;
        }
    }
    return true;
}

// Walks the data blocks and decodes the requested points of the selected axis.
bool decodeBlocks(const ReadContext* context, const DecodeTarget* target, const DecodePlan* plan,
                  RecordingFile* file) {
    unsigned char section[kSectionHeaderSize];
    if (!readTaggedHeader(section, sizeof section, "LWBBWDAT", file)) return false;

    const uint64_t startPoint = context->startPoint;
    const uint64_t end = startPoint + context->pointCount;
    const uint64_t totalPoints = context->totalPoints;
    const size_t pointBytes = 2 * static_cast<size_t>(context->entryCount);
    uint64_t q = 0;
    while (q < totalPoints) {
        unsigned char block[kDataBlockHeaderSize];
        if (!readTaggedHeader(block, sizeof block, "LXIIWBLK", file)) return false;
        if (static_cast<int8_t>(block[8]) != context->timeAxis - 1 || block[9] == kMarkerB) {
            int64_t move = static_cast<int64_t>(roundUp16(readI32le(block + 12))) - kDataBlockHeaderSize;
            // A shorter block would send us back into its own header.
            if (move < 0 || !fileMove(file, move)) return false;
            continue;
        }
        unsigned char record[kPointBlockRecordSize];
        if (!readTaggedHeader(record, 16, "SX__BLKP", file) || !fileRead(file, record + 16, 32)) return false;
        const uint64_t n = readU32le(record + 26);
        uint64_t p = 0;
        if (q < startPoint) {
            uint64_t skip = startPoint - q < n ? startPoint - q : n;
            if (!fileMove(file, static_cast<int64_t>(skip * pointBytes))) return false;
            q += skip;
            p = skip;
        }
        for (; p < n; ++p, ++q) {
            if (q >= end || q >= totalPoints) return true;
            size_t row = static_cast<size_t>(q - startPoint);
            const unsigned char* words = fileView(file, pointBytes);
            if (words) decodePoint(target, plan, words, row);
            else if (!decodePointByWords(target, file, row)) return false;
        }
    }
    return true;
}

}  // namespace

double pointTime(uint64_t point, int64_t zeroPoint, double samplePeriod) {
    // Two's-complement difference: exact whenever it fits in 64 bits, which it
    // does for every point below 2^33 and any zero point.
    uint64_t distance = point - static_cast<uint64_t>(zeroPoint);
    bool negative = static_cast<int64_t>(point) < zeroPoint;
    double d = negative ? -static_cast<double>(0 - distance) : static_cast<double>(distance);
    return d * samplePeriod;
}

bool readWaveform(ReadContext* context, const ChannelEntry* table, mxArray* outputs[], RecordingFile* file) {
    if (context->entryCount <= 0 || context->totalPoints == 0) return false;
    const uint64_t widest = static_cast<uint64_t>(context->analogColumns) > 4u * static_cast<uint64_t>(context->logicProbes)
                                ? static_cast<uint64_t>(context->analogColumns)
                                : 4u * static_cast<uint64_t>(context->logicProbes);
    if (!fitsArray(context->pointCount, widest, sizeof(double))) {
        mexPrintf("Memory Error.\n");
        return false;
    }
    if (!createOutputs(context, outputs)) {
        mexPrintf("Memory Error.\n");
        return false;
    }

    DecodeTarget target;
    target.table = table;
    target.entryCount = context->entryCount;
    target.rows = context->pointCount;
    target.analog = context->analogColumns > 0 ? mxGetPr(outputs[3]) : nullptr;
    target.logic = context->logicProbes > 0 ? static_cast<uint8_t*>(mxGetData(outputs[4])) : nullptr;

    double* time = mxGetPr(outputs[2]);
    for (size_t r = 0; r < target.rows; ++r)
        time[r] = pointTime(static_cast<uint64_t>(context->startPoint) + r, context->zeroPoint, context->samplePeriod);

    DecodePlan plan;
    if (!buildPlan(context, table, &plan)) {
        mexPrintf("Memory Error.\n");
        return false;
    }
    bool ok = decodeBlocks(context, &target, &plan, file);
    mxFree(plan.analogRows);
    return ok;
}
