// Writes the demo recording: what a bench recorder might save after one
// triggered capture. Built on the project's recording writer.
//
//   time axis 1, 10 us period, 100,000 points (or POINTS), trigger (t = 0) a
//   fifth of the way in, at point 20,000:
//     unit 0 channel 0   a 50 Hz sine, 4 V amplitude          (+-10 V range)
//     unit 0 channel 1   a step at the trigger, decaying      (0-10 V range)
//     unit 0 channel 2   noise, 0.1 V rms                     (+-1 V range)
//     logic unit 0, probes 0 and 1 in use:
//       probe 0: bit 0 the trigger, bit 1 the sine's sign, bit 2 a 10 Hz
//                clock, bit 3 a relay closed from 0.3 s to 0.45 s
//       probe 1: bits 0-3 a four-bit counter stepping every 50 ms
//   time axis 2, 1 ms period, 1,000 points (a hundredth of axis 1's), the
//   same trigger:
//     unit 1 channels 0-7 (one eight-channel group): temperatures in degrees C
//     from sensors of 0-1 V, warming at different rates after the trigger
//
// Raw samples are what a 16-bit converter gives; the settings blocks carry
// the scaling that turns them back into volts and degrees C.
//
// Usage: qelbor_demo_writer OUTPUT.mem [POINTS]
//   POINTS: time axis 1's, a multiple of 100 (the Octave package's demo
//   takes a small recording)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <fstream>
#include <vector>

#include "writer/writer.h"

using namespace writer;

namespace {

const double kPi = 3.14159265358979323846;

struct Scaling {
    D5 gain, offset;
    uint16_t ratio;
    D5 scale, scaleOffset;
};

// The raw word whose scaled value comes closest to `value`.
uint16_t rawFor(const Scaling& s, double value) {
    double volts = (value - valueOf(s.scaleOffset)) / valueOf(s.scale) / (s.ratio / 1000.0);
    double raw = std::round((volts - valueOf(s.offset)) / valueOf(s.gain));
    if (raw < 0) raw = 0;
    if (raw > 65535) raw = 65535;
    return static_cast<uint16_t>(raw);
}

AnalogSettings settingsFor(uint8_t unit, uint8_t channel, const Scaling& s) {
    AnalogSettings a;
    a.unit = unit;
    a.channel = channel;
    a.gain = s.gain;
    a.offset = s.offset;
    a.ratio = s.ratio;
    a.scale = s.scale;
    a.scaleOffset = s.scaleOffset;
    return a;
}

// A fixed-seed generator: the same recording on every build.
struct Noise {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    double uniform() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
    }
    double gaussian() {   // Box-Muller
        double u = uniform(), v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * kPi * v);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const std::string points = argc == 3 ? argv[2] : "100000";
    const bool digits = !points.empty() && points.size() <= 9 && points.find_first_not_of("0123456789") == std::string::npos;
    const unsigned long axisPoints = digits ? std::strtoul(points.c_str(), nullptr, 10) : 0;
    if (argc < 2 || argc > 3 || axisPoints == 0 || axisPoints % 100 != 0) {
        std::fprintf(stderr, "usage: %s OUTPUT.mem [POINTS, a multiple of 100 below 10^9]\n", argv[0]);
        return 2;
    }
    // +-10 V and +-1 V inputs: 20 V or 2 V over 65536 steps.
    const Scaling volts10 = {{30517578, -11}, {-10, 0}, 1000, {1, 0}, {0, 0}};
    const Scaling volts1 = {{30517578, -12}, {-1, 0}, 1000, {1, 0}, {0, 0}};
    const Scaling unipolar10 = {{15258789, -11}, {0, 0}, 1000, {1, 0}, {0, 0}};   // 0-10 V
    // 0-1 V sensors at 200 degrees C per volt, -50 degrees C at 0 V.
    const Scaling celsius = {{15258789, -12}, {0, 0}, 1000, {200, 0}, {-50, 0}};

    const uint32_t fastPoints = static_cast<uint32_t>(axisPoints), fastZero = fastPoints / 5;   // 10 us
    const uint32_t slowPoints = fastPoints / 100, slowZero = slowPoints / 5;             // 1 ms

    TimeAxis fast;
    fast.periodMantissa = 10;
    fast.periodExponent = -6;
    fast.totalPoints = fastPoints;
    fast.zeroPoint = fastZero;
    fast.entries = {analog(0, 0), analog(0, 1), analog(0, 2), logic(0, 0x3)};
    TimeAxis slow;
    slow.periodMantissa = 1;
    slow.periodExponent = -3;
    slow.totalPoints = slowPoints;
    slow.zeroPoint = slowZero;
    slow.entries = {group(1, 0)};

    // Settings in the order of axis 1's list, then the group's: each axis
    // pairs its own rows with them in order.
    std::vector<Bytes> info = {timeAxisBlock(fast), timeAxisBlock(slow)};
    info.push_back(analogSettingsBlock(settingsFor(0, 0, volts10)));
    info.push_back(analogSettingsBlock(settingsFor(0, 1, unipolar10)));
    info.push_back(analogSettingsBlock(settingsFor(0, 2, volts1)));
    info.push_back(logicSettingsBlock({}));
    for (uint8_t c = 0; c < 8; ++c) info.push_back(analogSettingsBlock(settingsFor(1, c, celsius)));

    Noise noise;
    auto fastPoint = [&](uint32_t n, std::vector<uint16_t>& out) {
        const double t = (static_cast<double>(n) - fastZero) * 1e-5;
        const double sine = 4.0 * std::sin(2.0 * kPi * 50.0 * t);
        const double step = t < 0 ? 0.0 : 8.0 * std::exp(-t / 0.15);
        const double hiss = 0.1 * noise.gaussian();
        uint16_t bits = 0;
        if (t >= 0) bits |= 1u << 0;
        if (sine > 0) bits |= 1u << 1;
        if (std::fmod(t + 1.0, 0.1) < 0.05) bits |= 1u << 2;
        if (t >= 0.3 && t < 0.45) bits |= 1u << 3;
        if (t >= 0) bits |= static_cast<uint16_t>((static_cast<unsigned>(t / 0.05) & 0xF) << 4);
        bits |= 0xA500;   // probes 2 and 3 are not in use: their bits are never decoded
        out.push_back(rawFor(volts10, sine));
        out.push_back(rawFor(unipolar10, step));
        out.push_back(rawFor(volts1, hiss));
        out.push_back(bits);
    };
    auto slowPoint = [&](uint32_t n, std::vector<uint16_t>& out) {
        const double t = (static_cast<double>(n) - slowZero) * 1e-3;
        for (int c = 0; c < 8; ++c) {
            double start = 21.0 + 1.5 * c;
            double rise = t < 0 ? 0.0 : (10.0 + 5.0 * c) * (1.0 - std::exp(-t / (0.2 + 0.1 * c)));
            out.push_back(rawFor(celsius, start + rise + 0.05 * noise.gaussian()));
        }
    };

    // Blocks as the recorder writes them: 4096 points of axis 1, then the
    // points of axis 2 that fall in the same time.
    std::vector<Bytes> blocks;
    uint32_t slowDone = 0;
    for (uint32_t first = 0; first < fastPoints; first += 4096) {
        DataBlock d;
        d.axisIndex = 0;
        d.entries = 4;
        const uint32_t end = first + 4096 < fastPoints ? first + 4096 : fastPoints;
        for (uint32_t n = first; n < end; ++n) fastPoint(n, d.samples);
        blocks.push_back(dataBlock(d));
        const uint32_t slowEnd = end == fastPoints ? slowPoints : end / 100;
        if (slowEnd > slowDone) {
            DataBlock s;
            s.axisIndex = 1;
            s.entries = 8;
            for (uint32_t n = slowDone; n < slowEnd; ++n) slowPoint(n, s.samples);
            blocks.push_back(dataBlock(s));
            slowDone = slowEnd;
        }
    }

    Bytes file = recordingFile({}, infoSection(info), dataSection(blocks));
    std::ofstream out(argv[1], std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("wrote %s: %zu bytes\n", argv[1], file.size());
    return 0;
}
