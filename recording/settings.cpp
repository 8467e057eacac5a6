// Settings blocks paired with the table rows, the two maps, and the analog
// output columns.
#include <cstring>

#include "operations.h"
#include "recording.h"

namespace {

// Keys unit * 16 + channel, both signed 8-bit, span this range.
enum { kKeyMin = -128 * 16 - 128, kKeyMax = 127 * 16 + 127, kKeyCount = kKeyMax - kKeyMin + 1 };

int columnKey(const ChannelEntry* entry) { return entry->unit * 16 + entry->channel; }

// Each analog row's column is the number of analog rows with a smaller key;
// counted over the small key range so that large tables stay linear.
void assignColumns(const ReadContext* context, ChannelEntry* table) {
    int32_t smaller[kKeyCount];
    int low = kKeyCount, high = -1;
    for (int32_t i = 0; i < context->entryCount; ++i) {
        if (!isAnalogEntry(&table[i])) continue;
        const int k = columnKey(&table[i]) - kKeyMin;
        if (k < low) {
            // Keys below those seen so far start at zero.
            for (int j = k; j < (high < 0 ? k + 1 : low); ++j) smaller[j] = 0;
            if (high < 0) high = k;
            low = k;
        } else if (k > high) {
            for (int j = high + 1; j <= k; ++j) smaller[j] = 0;
            high = k;
        }
        ++smaller[k];
    }
    // Over the keys in use only: most tables use a few of the 4,336.
    int32_t running = 0;
    for (int k = low; k <= high; ++k) {
        int32_t here = smaller[k];
        smaller[k] = running;
        running += here;
    }
    for (int32_t i = 0; i < context->entryCount; ++i) {
        if (isAnalogEntry(&table[i])) table[i].column = smaller[columnKey(&table[i]) - kKeyMin];
        else if (table[i].kind == kChannelLogic) table[i].column = 0;
    }
}

void markChannel(ReadContext* context, const ChannelEntry* entry) {
    if (entry->unit >= 0 && entry->unit <= 7 && entry->channel >= 0 && entry->channel <= 15)
        context->channelMap[entry->unit + 8 * entry->channel] = '1';
}

void markProbes(ReadContext* context, const ChannelEntry* entry) {
    for (int bit = 0; bit < 4; ++bit)
        if (static_cast<uint8_t>(entry->channel) & (1u << bit)) context->probeFlags[bit] = '1';
}

}  // namespace

bool readAnalogScaling(ChannelEntry* entry, const unsigned char header[kBlockHeaderSize],
                       RecordingFile* file) {
    int32_t bodyEnd = roundUp16(blockLength(header));
    BlockBody body = {readBlockBody(bodyEnd, kBlockHeaderSize, file), 0};
    if (!body.data) return false;
    body.size = bodyEnd - kBlockHeaderSize;
    const int64_t p = static_cast<int64_t>(blockParameterOffset(header)) - kBlockHeaderSize;
    BodyCursor fields = bodyCursor(&body, p + layout::kScaling);
    const unsigned char* gain = cursorTake(&fields, layout::kD5Size);
    const unsigned char* offset = cursorTake(&fields, layout::kD5Size);
    const unsigned char* ratio = cursorTake(&fields, 2);
    const unsigned char* scale = cursorTake(&fields, layout::kD5Size);
    const unsigned char* scaleOffset = cursorTake(&fields, layout::kD5Size);
    const bool ok = fields.ok;
    if (ok) {
        entry->gain = readD5(gain);
        entry->offset = readD5(offset);
        entry->ratio = readU16le(ratio) / 1000.0;
        entry->scale = readD5(scale);
        entry->scaleOffset = readD5(scaleOffset);
    }
    hostFree(body.data);
    return ok;
}

bool readChannelSettings(ReadContext* context, ChannelEntry* table, RecordingFile* file) {
    unsigned char header[kBlockHeaderSize];
    int32_t i = 0;
    while (i < context->entryCount && readBlockHeader(header, file)) {
        ChannelEntry* row = &table[i];
        if (tagEquals(header, layout::kAnalogSettingsTag)) {
            if (!readAnalogScaling(row, header, file)) break;
            if (isAnalogEntry(row) && static_cast<uint8_t>(row->unit) == header[layout::kBlockOwner] &&
                static_cast<uint8_t>(row->channel) == header[layout::kBlockMarker]) {
                markChannel(context, row);
                ++i;
            }
        } else if (tagEquals(header, layout::kLogicSettingsTag)) {
            uint16_t length = blockLength(header);
            // A zero length would move back onto this header.
            if (length == 0) break;
            fileMove(file, roundUp16(length) - kBlockHeaderSize);
            if (row->kind == kChannelLogic) {
                markProbes(context, row);
                ++i;
            }
        }
    }
    assignColumns(context, table);
    return true;
}
