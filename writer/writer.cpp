/*
 * Builds a recording in memory as bytes, from small field writers up to the whole file. The put
 * functions store little-endian values or raw text at absolute positions and extend the buffer
 * with kFill on demand, so fields can be written in any order and untouched gaps stay
 * recognisable. Settings and axis descriptions become a body that block() wraps with a header and
 * pads; data blocks lay out their own longer header. The section functions join finished blocks,
 * and recordingFile() puts the sections behind a header holding their offsets as hex text.
 * Overrides change the stored field and seldom the bytes around it.
 */
#include "writer/writer.h"

#include "recording/powers_of_ten.h"

#include <cmath>
#include <cstdio>

namespace writer {

namespace {

// Only ever lengthens the buffer, so a write into the middle of existing bytes leaves everything
// after it alone.
void grow(Bytes& out, size_t size) {
    if (out.size() < size) out.resize(size, kFill);
}

// The 16-byte header layout shared by blocks and sub-blocks.
void putHeader(Bytes& out, size_t at, const std::string& tag, uint8_t selector1, uint8_t selector2,
               uint16_t length, uint16_t parameterOffset) {
    // Bytes 10 and 11 are never set here and keep whatever the buffer held, which is fill in a new
    // one. The tag goes in first, so the selectors win over a tag longer than eight characters.
    grow(out, at + 16);
    putText(out, at, tag);
    out[at + 8] = selector1;
    out[at + 9] = selector2;
    putU16(out, at + 12, length);
    putU16(out, at + 14, parameterOffset);
}

}  // namespace

void putU16(Bytes& out, size_t at, uint16_t value) {
    grow(out, at + 2);
    out[at] = static_cast<uint8_t>(value);
    out[at + 1] = static_cast<uint8_t>(value >> 8);
}

void putU32(Bytes& out, size_t at, uint32_t value) {
    grow(out, at + 4);
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void putText(Bytes& out, size_t at, const std::string& text) {
    grow(out, at + text.size());
    for (size_t i = 0; i < text.size(); ++i) out[at + i] = static_cast<uint8_t>(text[i]);
}

Bytes filled(size_t size) { return Bytes(size, kFill); }

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// 0 stays 0, 16 stays 16 and 17 becomes 32.
size_t roundUp16(size_t n) { return (n + 15) / 16 * 16; }

// Five bytes: the mantissa in two's complement, then the exponent as one signed byte, so an
// exponent of -3 is stored as 0xFD.
void putD5(Bytes& out, size_t at, D5 value) {
    putU32(out, at, static_cast<uint32_t>(value.mantissa));
    grow(out, at + 5);
    out[at + 4] = static_cast<uint8_t>(value.exponent);
}

void putD3(Bytes& out, size_t at, uint16_t mantissa, int8_t exponent) {
    putU16(out, at, mantissa);
    grow(out, at + 3);
    out[at + 2] = static_cast<uint8_t>(exponent);
}

// Every 32-bit mantissa is exact as a double, so rounding can come only from the power and the
// product.
double valueOf(D5 value) {
    double power = powerOfTen(value.exponent);
    return static_cast<double>(value.mantissa) * power;
}

// The body is never cut: a length override below its size changes only the header field, while a
// larger one also adds fill. A 20-byte body gets length 36 and a 48-byte block; with length 100
// the block is 112 bytes. The default length fits 16 bits for bodies up to 65519 bytes.
Bytes block(const BlockHeader& header, const Bytes& body) {
    uint16_t length = header.length ? *header.length : static_cast<uint16_t>(16 + body.size());
    Bytes out;
    putHeader(out, 0, header.tag, header.selector1, header.selector2, length, header.parameterOffset);
    append(out, body);
    grow(out, roundUp16(length));
    grow(out, roundUp16(out.size()));
    return out;
}

ListEntry analog(uint8_t unit, uint8_t channel) { return {1, kFill, unit, channel}; }
ListEntry logic(uint8_t unit, uint8_t probeMask) { return {2, kFill, unit, probeMask}; }
ListEntry group(uint8_t unit, uint8_t firstChannel) { return {17, kFill, unit, firstChannel}; }

// Body indices are block offsets less 16, because block() adds the header later. With three
// entries and no "b" form, the list takes body bytes 20 to 31, the parameter offset is 48, the
// parameters start at body index 32 and the body ends at 145, giving length 161 and a padded block
// of 176 bytes.
Bytes timeAxisBlock(const TimeAxis& axis) {
    Bytes body;
    const size_t listCount = axis.listCount ? *axis.listCount : axis.entries.size();
    size_t subBlock = 0;
    // Sub-block 1 (and 2 in the "b" form), each with the 16-byte header layout.
    putHeader(body, 0, axis.subBlockTag, kFill, axis.bForm ? 0x62 : kFill,
              axis.bForm ? axis.firstSubBlockLength : static_cast<uint16_t>(20 + 4 * axis.entries.size()),
              0xA5A5);
    if (axis.bForm) {
        // With the default length of 48 the second sub-block starts at body index 32, which is
        // block offset 48, and the list moves to 52.
        subBlock = roundUp16(axis.firstSubBlockLength) - 16;
        putHeader(body, subBlock, axis.secondSubBlockTag, kFill, kFill,
                  static_cast<uint16_t>(20 + 4 * axis.entries.size()), 0xA5A5);
    }
    const size_t list = subBlock + 20;
    for (size_t i = 0; i < axis.entries.size(); ++i) {
        const ListEntry& e = axis.entries[i];
        grow(body, list + 4 * i + 4);
        body[list + 4 * i] = e.kind;
        body[list + 4 * i + 1] = e.attribute;
        body[list + 4 * i + 2] = e.unit;
        body[list + 4 * i + 3] = e.channel;
    }
    size_t rows = 0;
    // A group is one list entry but eight rows, so a group and a logic unit give 9 rows and a
    // stored capacity of 18.
    for (const ListEntry& e : axis.entries) rows += e.kind == 17 ? 8 : 1;

    const uint16_t parameterOffset =
        axis.parameterOffset ? *axis.parameterOffset : static_cast<uint16_t>(16 + roundUp16(list + 4 * axis.entries.size()));
    const size_t p = parameterOffset - 16;   // body index of the parameter base
    // Parameters are written after the list, so an overridden offset that points into the list
    // overwrites entries.
    putD3(body, p + 13, axis.periodMantissa, axis.periodExponent);
    putU32(body, p + 35, axis.totalPoints);
    // The signed zero point is split into two little-endian halves through uint64_t; -2 becomes
    // 0xFFFFFFFE, then 0xFFFFFFFF.
    putU32(body, p + 47, static_cast<uint32_t>(static_cast<uint64_t>(axis.zeroPoint)));
    putU32(body, p + 51, static_cast<uint32_t>(static_cast<uint64_t>(axis.zeroPoint) >> 32));
    putU16(body, p + 109, axis.capacityTimes2 ? *axis.capacityTimes2 : static_cast<uint16_t>(2 * rows));
    // Overriding the count changes this field alone; the entries written and the sub-block length
    // still follow the real list.
    putU16(body, p + 111, static_cast<uint16_t>(listCount));

    BlockHeader header;
    header.tag = axis.tag;
    header.parameterOffset = parameterOffset;
    header.length = axis.length ? *axis.length : static_cast<uint16_t>(16 + body.size());
    return block(header, body);
}

Bytes analogSettingsBlock(const AnalogSettings& s) {
    Bytes body;
    const size_t p = s.parameterOffset - 16;
    // The five fields lie back to back from +49 to +70. At the default parameter offset the body
    // is 71 bytes, so the length is 87 and the block 96 bytes.
    putD5(body, p + 49, s.gain);
    putD5(body, p + 54, s.offset);
    putU16(body, p + 59, s.ratio);
    putD5(body, p + 61, s.scale);
    putD5(body, p + 66, s.scaleOffset);
    BlockHeader header;
    header.tag = s.tag;
    header.selector1 = s.unit;
    header.selector2 = s.channel;
    header.parameterOffset = s.parameterOffset;
    header.length = s.length ? *s.length : static_cast<uint16_t>(16 + body.size());
    return block(header, body);
}

AnalogSettings unitSettings(uint8_t unit, uint8_t channel) {
    AnalogSettings s;
    s.unit = unit;
    s.channel = channel;
    return s;
}

Bytes logicSettingsBlock(const LogicSettings& s) {
    BlockHeader header;
    header.tag = "SXL_LWMN";
    header.selector1 = s.selector1;
    header.selector2 = s.selector2;
    header.length = s.length;
    // The body is empty, so everything past the header is fill that block() adds to reach the
    // length.
    return block(header, {});
}

Bytes otherBlock(const std::string& tag, size_t bodySize) {
    BlockHeader header;
    header.tag = tag;
    return block(header, filled(bodySize));
}

Bytes infoSection(const std::vector<Bytes>& blocks, const std::string& tag) {
    Bytes out = filled(32);
    putText(out, 0, tag);
    for (const Bytes& b : blocks) append(out, b);
    return out;
}

Bytes dataBlock(const DataBlock& b) {
    Bytes out = filled(32 + 48);
    putText(out, 0, b.tag);
    out[8] = static_cast<uint8_t>(b.axisIndex);
    out[9] = b.marker;
    putText(out, 32, b.recordTag);
    // Division drops an incomplete last point, though its words are still written: 7 samples at 2
    // entries declare 3 points. Zero entries count as one to avoid dividing by zero.
    const uint32_t points = b.points ? *b.points : static_cast<uint32_t>(b.samples.size() / (b.entries ? b.entries : 1));
    putU32(out, 32 + 26, points);
    for (uint16_t word : b.samples) {
        out.push_back(static_cast<uint8_t>(word));
        out.push_back(static_cast<uint8_t>(word >> 8));
    }
    if (b.pad16) grow(out, roundUp16(out.size()));
    // Written last because the default length counts the samples and any padding: 5 words give 90
    // bytes, or 96 with pad16.
    putU32(out, 12, static_cast<uint32_t>(b.length ? *b.length : static_cast<int32_t>(out.size())));
    return out;
}

Bytes dataSection(const std::vector<Bytes>& blocks, const std::string& tag) {
    Bytes out = filled(32);
    putText(out, 0, tag);
    for (const Bytes& b : blocks) append(out, b);
    return out;
}

std::string hexText(uint32_t offset) {
    // Eight digits hold any 32-bit value; the ninth byte is for the terminating NUL.
    char text[9];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(offset));
    return text;
}

Bytes recordingFile(const FileHeader& header, const Bytes& info, const Bytes& data) {
    Bytes out = filled(1024);
    putText(out, 0, header.wave);
    putText(out, 24, header.model);
    putText(out, 48, header.mem);
    putText(out, 512, header.hm);
    const uint32_t infoOffset = 1024;
    // The data section follows the info section directly, so 512 bytes of info put it at 1536,
    // written as 00000600. Text overrides change only what the header claims, not where the
    // sections lie.
    const uint32_t dataOffset = static_cast<uint32_t>(1024 + info.size());
    putText(out, 540, header.infoText.empty() ? hexText(infoOffset) : header.infoText);
    putText(out, 564, header.dataText.empty() ? hexText(dataOffset) : header.dataText);
    out.resize(1024 > out.size() ? 1024 : out.size(), kFill);
    append(out, info);
    append(out, data);
    return out;
}

}  // namespace writer
