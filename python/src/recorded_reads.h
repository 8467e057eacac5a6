// The reads an open made, kept small enough to travel with a pickle.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qelbor::binding {

// The reads an open made, kept small: block headers differ from the one
// before in a few bytes, so each is kept as its runs of bytes that differ
// from the previous read's (every 32nd whole, where a lookup starts).
// Reads that come out of offset order are kept as they are.
class RecordedReads {
public:
    using Key = std::pair<int64_t, size_t>;

    // Copies the bytes of the read `key` to `out`; false when none was recorded.
    bool find(const Key& key, std::string* out) const {
        auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const Entry& e, const Key& k) { return e.key() < k; });
        if (it != entries_.end() && it->key() == key) {
            const size_t i = static_cast<size_t>(it - entries_.begin());
            size_t from = i - i % kWholeEvery;
            if (cachedIndex_ != kNone && cachedIndex_ <= i && cachedIndex_ >= from) from = cachedIndex_ + 1;
            else cached_.clear();
            for (size_t k = from; k <= i; ++k) decode(entries_[k].at, &cached_);
            cachedIndex_ = i;
            *out = cached_;
            return true;
        }
        auto stray = strays_.find(key);
        if (stray == strays_.end()) return false;
        *out = stray->second;
        return true;
    }

    void add(const Key& key, const char* data, size_t got) {
        if (!entries_.empty() && !(entries_.back().key() < key)) {
            std::string ignored;
            if (!find(key, &ignored)) strays_[key] = std::string(data, got);
            return;
        }
        if (entries_.size() % kWholeEvery == 0) last_.clear();
        entries_.push_back({key.first, codes_.size(), static_cast<uint32_t>(key.second)});
        encode(data, got);
        last_.assign(data, got);
    }

    // For a reopen elsewhere: the entries' offsets (from the one before),
    // sizes and code lengths, the codes as kept, then the strays whole.
    std::string serialized() const {
        std::string out;
        auto put = [&out](uint64_t v) {
            for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(0x80 | (v & 0x7f)));
            out.push_back(static_cast<char>(v));
        };
        put(entries_.size());
        int64_t offset = 0;
        for (size_t i = 0; i < entries_.size(); ++i) {
            const uint64_t end = i + 1 < entries_.size() ? entries_[i + 1].at : codes_.size();
            put(static_cast<uint64_t>(entries_[i].offset - offset));
            put(entries_[i].count);
            put(end - entries_[i].at);
            offset = entries_[i].offset;
        }
        out += codes_;
        put(strays_.size());
        for (const auto& [key, bytes] : strays_) {
            put(static_cast<uint64_t>(key.first));
            put(key.second);
            put(bytes.size());
            out += bytes;
        }
        return out;
    }

    // What serialized() wrote; false when it is damaged.
    bool parse(const std::string& blob) {
        size_t at = 0;
        auto take = [&](uint64_t* v) {
            *v = 0;
            for (int shift = 0; shift < 64; shift += 7) {
                if (at >= blob.size()) return false;
                const unsigned char c = static_cast<unsigned char>(blob[at++]);
                *v |= static_cast<uint64_t>(c & 0x7f) << shift;
                if (!(c & 0x80)) return true;
            }
            return false;
        };
        uint64_t n = 0;
        if (!take(&n) || n > blob.size()) return false;
        std::vector<uint64_t> lengths;
        uint64_t offset = 0, total = 0;
        for (uint64_t i = 0; i < n; ++i) {
            uint64_t delta = 0, count = 0, length = 0;
            if (!take(&delta) || !take(&count) || !take(&length) || count > UINT32_MAX || length > blob.size() ||
                delta > static_cast<uint64_t>(INT64_MAX) - offset || (i > 0 && delta == 0 && count <= entries_.back().count))
                return false;
            offset += delta;
            entries_.push_back({static_cast<int64_t>(offset), total, static_cast<uint32_t>(count)});
            lengths.push_back(length);
            total += length;
        }
        if (blob.size() - at < total) return false;
        codes_ = blob.substr(at, total);
        at += total;
        // Each code must decode within its own bytes to at most its size.
        for (size_t i = 0; i < entries_.size(); ++i)
            if (!checked(entries_[i].at, entries_[i].at + lengths[i], entries_[i].count)) return false;
        uint64_t strays = 0;
        if (!take(&strays)) return false;
        for (uint64_t i = 0; i < strays; ++i) {
            uint64_t where = 0, count = 0, got = 0;
            if (!take(&where) || !take(&count) || !take(&got) || where > static_cast<uint64_t>(INT64_MAX) ||
                got > count || blob.size() - at < got)
                return false;
            strays_[{static_cast<int64_t>(where), static_cast<size_t>(count)}] = blob.substr(at, got);
            at += got;
        }
        // The next read added is coded against the last one's bytes.
        if (!entries_.empty() && !find(entries_.back().key(), &last_)) return false;
        return at == blob.size();
    }

    void clearCache() const {
        std::string().swap(cached_);
        cachedIndex_ = kNone;
    }

private:
    struct Entry {
        int64_t offset;
        uint64_t at;   // in codes_
        uint32_t count;
        Key key() const { return {offset, count}; }
    };
    static const size_t kWholeEvery = 32;
    static const size_t kNone = SIZE_MAX;

    void putNumber(uint64_t v) {
        for (; v >= 0x80; v >>= 7) codes_.push_back(static_cast<char>(0x80 | (v & 0x7f)));
        codes_.push_back(static_cast<char>(v));
    }
    uint64_t takeNumber(uint64_t* at) const {
        uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            const unsigned char c = static_cast<unsigned char>(codes_[(*at)++]);
            v |= static_cast<uint64_t>(c & 0x7f) << shift;
            if (!(c & 0x80)) return v;
        }
    }
    // The size, then (bytes alike, bytes that differ, those bytes XOR the previous) until the end.
    void encode(const char* data, size_t got) {
        putNumber(got);
        auto previous = [&](size_t k) { return k < last_.size() ? last_[k] : '\0'; };
        size_t k = 0;
        while (k < got) {
            size_t alike = 0;
            while (k + alike < got && data[k + alike] == previous(k + alike)) ++alike;
            size_t differ = 0;
            while (k + alike + differ < got && data[k + alike + differ] != previous(k + alike + differ)) ++differ;
            putNumber(alike);
            putNumber(differ);
            for (size_t d = 0; d < differ; ++d) codes_.push_back(static_cast<char>(data[k + alike + d] ^ previous(k + alike + d)));
            k += alike + differ;
        }
    }
    // Whether codes_[from, to) is one read's code of at most `count` bytes.
    bool checked(uint64_t from, uint64_t to, size_t count) const {
        uint64_t at = from;
        auto take = [&](uint64_t* v) {
            *v = 0;
            for (int shift = 0; shift < 64; shift += 7) {
                if (at >= to) return false;
                const unsigned char c = static_cast<unsigned char>(codes_[at++]);
                *v |= static_cast<uint64_t>(c & 0x7f) << shift;
                if (!(c & 0x80)) return true;
            }
            return false;
        };
        uint64_t got = 0, k = 0;
        if (!take(&got) || got > count) return false;
        while (k < got) {
            uint64_t alike = 0, differ = 0;
            if (!take(&alike) || !take(&differ) || alike > got - k || differ > got - k - alike || differ > to - at)
                return false;
            k += alike + differ;
            at += differ;
        }
        return at == to;
    }
    // Turns the previous read's bytes into this one's.
    void decode(uint64_t at, std::string* bytes) const {
        const size_t got = static_cast<size_t>(takeNumber(&at));
        bytes->resize(got, '\0');
        size_t k = 0;
        while (k < got) {
            k += static_cast<size_t>(takeNumber(&at));
            const size_t differ = static_cast<size_t>(takeNumber(&at));
            for (size_t d = 0; d < differ; ++d, ++k) (*bytes)[k] = static_cast<char>((*bytes)[k] ^ codes_[at++]);
        }
    }

    std::vector<Entry> entries_;   // in (offset, size) order
    std::string codes_;
    std::string last_;
    std::map<Key, std::string> strays_;
    mutable std::string cached_;   // the bytes of entries_[cachedIndex_]: the walks look up in order
    mutable size_t cachedIndex_ = kNone;
};

}  // namespace qelbor::binding
