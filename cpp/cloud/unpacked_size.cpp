#include "cloud/data_unpickler.hpp"
#include "cloud/walk.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vesmira::cloud {

namespace {

// What msgpack makes of each value (with its place in its container) and
// what a deep copy of it spends, in bytes, as measured with msgpack 1.1: a
// byte stands for what the value holds or some 5 ns of its copy. None, a
// bool or a small int is one of the interpreter's own, and so is a dict key
// met before (msgpack interns them); an int or float an object of its own;
// a text, one byte for each of its own (up to four where one is past
// ASCII); bytes one; an ExtType a named tuple of its code and bytes (its
// copy ~4 us, a Timestamp's ~9 us); a list and a dict as msgpack sizes them
// from their headers, before it reads what they hold (their copy ~1.2 us).
constexpr std::uint64_t kShared = 24;
constexpr std::uint64_t kNumber = 48;
constexpr std::uint64_t kText = 112, kTextPerByte = 4;
constexpr std::uint64_t kAsciiText = 72;
constexpr std::uint64_t kBytes = 48;
constexpr std::uint64_t kExt = 2048;
constexpr std::uint64_t kList = 240, kListPerItem = 8;
constexpr std::uint64_t kDict = 240, kDictPerEntry = 40;
// And what its repr prints, in characters, each as wide as the widest
// character of any text: a number 24 at most, None or a bool 5, a text
// with quotes (see printed_chars), bytes four for each (\xff), an ExtType
// 30 more, and a separator after each. repr holds what it has written so
// far, a quarter more as it grows it, and the next value's own print.
constexpr std::uint64_t kNumberPrinted = 24, kSharedPrinted = 5, kQuotesPrinted = 3, kExtPrinted = 30;
constexpr std::uint64_t kSeparatorPrinted = 2;
// The positions of a dict whose last keys are kept (see unpacks_within).
constexpr std::size_t kKeyPositionsKept = 64;

// The bits of the double msgpack makes of a float 32 or float 64.
std::uint64_t double_bits(const unsigned char *payload, bool single) {
    if (!single) return big_endian(payload, 8);
    const auto raw = static_cast<std::uint32_t>(big_endian(payload, 4));
    float narrow;
    std::memcpy(&narrow, &raw, sizeof narrow);
    const double wide = narrow;
    std::uint64_t bits;
    std::memcpy(&bits, &wide, sizeof bits);
    return bits;
}

// What repr prints of a text's UTF-8 bytes, in characters at most:
// printable ASCII as it is, any other ASCII escaped (\x00, four), and three
// for each byte past ASCII (\u0378 is six for two, \U000e0001 ten for
// four); and the widest character of the text, in the bytes the
// interpreter stores each of its characters in (4 past U+FFFF, 2 past
// U+00FF).
struct Printed {
    std::uint64_t chars = 0;
    std::uint8_t widest = 1;
};

Printed printed_chars(std::string_view text) {
    Printed printed;
    for (unsigned char c : text) {
        const bool plain = c >= 0x20 && c < 0x7f && c != '\\' && c != '\'';
        printed.chars += plain ? 1 : c < 0x80 ? 4 : 3;
    }
    printed.widest = utf8_char_width(reinterpret_cast<const unsigned char *>(text.data()), text.size());
    return printed;
}

// Texts by their bytes, hashed as the interpreter hashes bytes (with its
// secret), which a reply cannot pile on one bucket.
struct TextHash {
    std::size_t operator()(std::string_view text) const {
        return static_cast<std::size_t>(_Py_HashBytes(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
};

// A list or dict being filled: the values it has still to take, and for a
// dict whether the next is a key and how many keys it has taken.
struct Filling {
    std::uint64_t left;
    bool dict;
    bool key_next;
    std::size_t keys_taken = 0;
};

}  // namespace

bool unpacks_within(std::string_view data, std::uint64_t most, std::uint64_t most_weight) {
    const auto *at = reinterpret_cast<const unsigned char *>(data.data());
    const unsigned char *const end = at + data.size();
    auto left = [&] { return static_cast<std::uint64_t>(end - at); };
    std::vector<Filling> filling;  // innermost last
    std::unordered_set<std::string_view, TextHash> keys;
    // the keys last met at each position of a dict: records repeat theirs
    // in one order, found again here without a hash
    std::vector<std::string_view> keys_at;
    // each no more than `most` and one value's charge past it: no overflow
    std::uint64_t made = 0, printed = 0, most_printed = 0;
    std::uint8_t widest = 1;
    // what printing its floats takes beyond a place each, in places: a
    // float's shortest digits take the longer the farther its exponent is
    // from 0, which the characters printed leave out
    std::uint64_t weight = 0;
    auto within = [&] {
        return made + (printed + printed / 4 + most_printed) * widest <= most && weight <= most_weight;
    };
    // whether a dict key was met before (and now it has been)
    auto met_before = [&](std::string_view text, std::size_t position) {
        if (position < keys_at.size() && keys_at[position] == text) return true;
        if (position < kKeyPositionsKept) {
            if (position >= keys_at.size()) keys_at.resize(position + 1);
            keys_at[position] = text;
        }
        return !keys.insert(text).second;
    };
    for (bool first = true; at < end && within(); first = false) {
        // the first value, or the next that the innermost list or dict takes
        bool key = false;
        std::size_t key_position = 0;
        if (!first) {
            while (!filling.empty() && filling.back().left == 0) filling.pop_back();
            if (filling.empty()) break;
            Filling &f = filling.back();
            --f.left;
            key = f.dict && f.key_next;
            f.key_next = f.dict && !f.key_next;
            if (key) key_position = f.keys_taken++;
        }
        printed += kSeparatorPrinted;
        const unsigned char head = *at++;
        if (head <= 0x7f || head >= 0xe0 || head == 0xc0 || head == 0xc2 || head == 0xc3) {
            const bool made_anew = head >= 0xe0 && head < 0xfb;  // -32 to -6
            made += made_anew ? kNumber : kShared;
            printed += kSharedPrinted;
            continue;
        }
        std::uint64_t size = 0;  // the bytes of its payload
        if (head == 0xca || head == 0xcb || (head >= 0xcc && head <= 0xd3)) {
            made += kNumber;
            printed += kNumberPrinted;
            size = head == 0xca ? 4 : head == 0xcb ? 8 : std::uint64_t{1} << (head & 0x03);
            if ((head == 0xca || head == 0xcb) && left() >= size)
                weight += float_printed_beyond(double_bits(at, head == 0xca));
        } else if (head >= 0xd4 && head <= 0xd8) {
            size = 1 + (std::uint64_t{1} << (head - 0xd4));  // its code and data
            made += kExt + size;
            printed += kExtPrinted + 4 * size;  // within a few bytes: the most one prints at once
        } else {
            // a form with a length: the fixed forms' in the head, the rest's after it
            unsigned char form;
            std::uint64_t length;
            if (head <= 0x8f) {
                form = 0xde, length = head & 0x0f;
            } else if (head <= 0x9f) {
                form = 0xdc, length = head & 0x0f;
            } else if (head <= 0xbf) {
                form = 0xd9, length = head & 0x1f;
            } else {
                static constexpr int kWidths[] = {1, 2, 4, 1, 2, 4};  // bin8 to ext32
                int width;
                if (head >= 0xc4 && head <= 0xc9) width = kWidths[head - 0xc4];
                else if (head >= 0xd9 && head <= 0xdb) width = 1 << (head - 0xd9);
                else if (head >= 0xdc && head <= 0xdf) width = 2 << ((head - 0xdc) & 1);
                else break;  // 0xc1, no value: msgpack stops there
                if (left() < static_cast<std::uint64_t>(width)) break;
                length = big_endian(at, width);
                at += width;
                // msgpack refuses a length past the data's (its max_*_len)
                if (length > data.size()) break;
                form = head <= 0xc6 ? 0xc4 : head <= 0xc9 ? 0xc7 : head <= 0xdb ? 0xd9 : head <= 0xdd ? 0xdc : 0xde;
            }
            if (form == 0xdc || form == 0xde) {
                // deeper, repr and a deep copy fail (RecursionError)
                if (filling.size() >= static_cast<std::size_t>(kMostDepth)) return false;
                const bool dict = form == 0xde;
                made += dict ? kDict + kDictPerEntry * length : kList + kListPerItem * length;
                filling.push_back({dict ? 2 * length : length, dict, true});
                continue;
            }
            size = form == 0xc7 ? length + 1 : length;  // an ExtType's code and data
            if (left() < size) break;
            const std::string_view text(reinterpret_cast<const char *>(at), size);
            const Printed text_printed = form == 0xd9 ? printed_chars(text) : Printed{4 * size, 1};
            const std::uint64_t item_printed = kQuotesPrinted + text_printed.chars + (form == 0xc7 ? kExtPrinted : 0);
            printed += item_printed;
            most_printed = std::max(most_printed, item_printed);
            if (form == 0xd9) {
                widest = std::max(widest, text_printed.widest);
                const bool ascii = text_printed.chars <= size && text_printed.widest == 1;
                if (key && met_before(text, key_position)) made += kShared;
                else made += ascii ? kAsciiText + size : kText + kTextPerByte * size;
            } else {
                made += (form == 0xc4 ? kBytes : kExt) + size;
            }
        }
        if (left() < size) break;
        at += size;
    }
    return within();
}

}  // namespace vesmira::cloud
