// The recording writer. Every block is built field by field from
// a plain description whose every length, offset, tag and count can be
// overridden, so that a damaged file is one changed field. Bytes no reader
// should look at hold kFill, never zero.
#ifndef QELBOR_WRITER_WRITER_H
#define QELBOR_WRITER_WRITER_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace writer {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kFill = 0xA5;

void putU16(Bytes& out, size_t at, uint16_t value);
void putU32(Bytes& out, size_t at, uint32_t value);
void putText(Bytes& out, size_t at, const std::string& text);   // every byte of text, NULs included
Bytes filled(size_t size);
void append(Bytes& out, const Bytes& more);
size_t roundUp16(size_t n);

// A decimal-exponent number: mantissa x 10^exponent.
struct D5 {
    int32_t mantissa = 1;
    int8_t exponent = 0;
};
void putD5(Bytes& out, size_t at, D5 value);
void putD3(Bytes& out, size_t at, uint16_t mantissa, int8_t exponent);
double valueOf(D5 value);   // as the reader computes it

// A 16-byte block header followed by its body, padded with fill to
// roundUp16(length) (or to the body, if longer).
struct BlockHeader {
    std::string tag;
    uint8_t selector1 = kFill;              // byte 8
    uint8_t selector2 = kFill;              // byte 9
    std::optional<uint16_t> length;         // bytes 12-13; default 16 + body
    uint16_t parameterOffset = 16;          // bytes 14-15
};
Bytes block(const BlockHeader& header, const Bytes& body);

// One 4-byte entry of a channel list.
struct ListEntry {
    uint8_t kind;
    uint8_t attribute;
    uint8_t unit;
    uint8_t channel;   // the probe mask for a logic unit
};
ListEntry analog(uint8_t unit, uint8_t channel);
ListEntry logic(uint8_t unit, uint8_t probeMask);
ListEntry group(uint8_t unit, uint8_t firstChannel);   // eight analog channels

// "SXIIWFMN": one time axis and its channel list.
struct TimeAxis {
    std::string tag = "SXIIWFMN";
    uint16_t periodMantissa = 1;
    int8_t periodExponent = -3;
    uint32_t totalPoints = 0;
    int64_t zeroPoint = 0;
    std::vector<ListEntry> entries;
    std::optional<uint16_t> listCount;        // +111; default entries.size()
    std::optional<uint16_t> capacityTimes2;   // +109; default twice the rows
    std::string subBlockTag = "SXIIWEDT";
    bool bForm = false;                       // sub-block byte 9 "b": the list is in a second sub-block
    uint16_t firstSubBlockLength = 48;        // "b" form: the second starts at roundUp16(this) - 16
    std::string secondSubBlockTag = "SXIIWEDT";
    std::optional<uint16_t> parameterOffset;  // default: just past the list, on a 16-byte boundary
    std::optional<uint16_t> length;           // default: 16 + body up to +112
};
Bytes timeAxisBlock(const TimeAxis& axis);

// "SXACAWMN": the settings of analog channel (unit, channel).
struct AnalogSettings {
    std::string tag = "SXACAWMN";
    uint8_t unit = 0;
    uint8_t channel = 0;
    D5 gain = {1, 0};
    D5 offset = {0, 0};
    uint16_t ratio = 1000;    // thousandths
    D5 scale = {1, 0};
    D5 scaleOffset = {0, 0};
    uint16_t parameterOffset = 16;
    std::optional<uint16_t> length;   // default 16 + body up to +70
};
Bytes analogSettingsBlock(const AnalogSettings& settings);
AnalogSettings unitSettings(uint8_t unit, uint8_t channel);   // gain 1, ratio 1, scale 1, no offsets

// "SXL_LWMN": a logic unit's settings; only its header is read.
struct LogicSettings {
    uint8_t selector1 = kFill;
    uint8_t selector2 = kFill;
    uint16_t length = 48;
};
Bytes logicSettingsBlock(const LogicSettings& settings);

// Any block the readers pass over.
Bytes otherBlock(const std::string& tag, size_t bodySize);

// The info section: "LWBBWINF" header then the blocks, in order.
Bytes infoSection(const std::vector<Bytes>& blocks, const std::string& tag = "LWBBWINF");

// "LXIIWBLK" with its "SX__BLKP" record and samples, point by point.
struct DataBlock {
    std::string tag = "LXIIWBLK";
    int8_t axisIndex = 0;                 // byte 8: time axis - 1
    uint8_t marker = kFill;               // byte 9: 0x62 never decoded
    std::optional<int32_t> length;        // bytes 12-15; default the whole block with padding
    std::string recordTag = "SX__BLKP";
    std::optional<uint32_t> points;       // record bytes 26-29; default samples / entries
    size_t entries = 1;                   // words per point, for the default point count
    std::vector<uint16_t> samples;        // point-major
    bool pad16 = false;                   // fill after the samples up to a 16-byte multiple
};
Bytes dataBlock(const DataBlock& block);

Bytes dataSection(const std::vector<Bytes>& blocks, const std::string& tag = "LWBBWDAT");

// The whole file: the 1024-byte header, then the info and data sections.
struct FileHeader {
    std::string wave = "HW";       // at 0
    std::string model = "R4T0";    // at 24
    std::string mem = "MEM";       // at 48
    std::string hm = "HM";         // at 512
    std::string infoText;   // at 540; empty: the info offset as 8 hex digits
    std::string dataText;   // at 564; empty: the data offset
};
Bytes recordingFile(const FileHeader& header, const Bytes& info, const Bytes& data);
std::string hexText(uint32_t offset);   // 8 upper-case digits

}  // namespace writer

#endif
