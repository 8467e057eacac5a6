// Where things sit in a recording file: every offset, size and tag the
// readers use, named once. Offsets are in bytes; "parameter" offsets count
// from a block's parameter base, the others from the start of what they name.
#ifndef QELBOR_RECORDING_LAYOUT_H
#define QELBOR_RECORDING_LAYOUT_H

namespace layout {

// The 1024-byte file header: four marks and two offsets as hexadecimal text.
enum {
    kFileHeaderSize = 1024,
    kWaveMark = 0,          // "HW"
    kWaveMarkSecond = 512,  // "HM"
    kModelMark = 24,        // "R4T"
    kKindMark = 48,         // "MEM"
    kInfoOffsetText = 540,
    kDataOffsetText = 564,
    kOffsetTextSize = 8,
};
constexpr const char* kWaveMarkText = "HW";
constexpr const char* kWaveMarkSecondText = "HM";
constexpr const char* kModelMarkText = "R4T";
constexpr const char* kKindMarkText = "MEM";

// Every block starts with a 16-byte header: its tag, two bytes that say
// whom the block is for, its length and its parameter base.
enum {
    kTagSize = 8,
    kBlockHeaderSize = 16,
    kBlockOwner = 8,        // settings: the unit; data: the time axis - 1
    kBlockMarker = 9,       // settings: the channel; elsewhere kMarkerB or not
    kBlockLength = 12,      // u16 (i32 in a data block)
    kBlockParameterBase = 14,   // u16
    kMarkerB = 0x62,        // 'b': a second sub-block (time axis), another kind of block (data)
};

// Each section starts with a 32-byte header of its own tag.
enum { kSectionHeaderSize = 32 };
constexpr const char* kInfoSectionTag = "LWBBWINF";
constexpr const char* kDataSectionTag = "LWBBWDAT";

// Info section: one time-axis block per axis, then settings blocks.
constexpr const char* kTimeAxisTag = "SXIIWFMN";
constexpr const char* kChannelListTag = "SXIIWEDT";   // the sub-block(s) at the body's start
constexpr const char* kAnalogSettingsTag = "SXACAWMN";
constexpr const char* kLogicSettingsTag = "SXL_LWMN";
enum {
    // Time-axis block, from the parameter base.
    kAxisPeriod = 13,       // D3
    kAxisPoints = 35,       // u32
    kAxisZeroPoint = 47,    // two u32, low word first
    kAxisListCount = 111,   // u16
    // The channel list, from the start of the sub-block in use.
    kListEntries = 20,
    kListEntrySize = 4,     // kind, attribute, unit, channel
    kGroupChannels = 8,     // one list entry of kind group stands for eight channels
    // Analog settings block, from the parameter base: five fields back to back.
    kScaling = 49,          // gain D5, offset D5, ratio u16 (thousandths), scale D5, scale offset D5
    kD5Size = 5,
    kD3Size = 3,
};

// Data section: blocks of either axis; a block of points starts with a
// point record after its header.
constexpr const char* kDataBlockTag = "LXIIWBLK";
constexpr const char* kPointRecordTag = "SX__BLKP";
enum {
    kDataBlockHeaderSize = 32,
    kPointRecordSize = 48,
    kPointRecordPoints = 26,   // u32
    kSampleWordSize = 2,       // one u16 per table row and point
};

}  // namespace layout

#endif
