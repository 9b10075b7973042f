/*
 * Produces test inputs by copying a random corpus entry and applying a few random edits to the
 * copy. All choices come from one generator through below(), so the order of the draws decides the
 * inputs. The corpus holds the seeds first and kept inputs after them; keep() adds to or
 * overwrites only that second part, while next() and the splice draw from both. The tables of
 * numbers and depths and nest() stand apart from the class, so callers can use them for seeds too.
 */
#include "bench/fuzz/mutator.h"

#include "os/bounded_json.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace zelk::fuzz {
namespace {

// The corpus holds at most the seeds plus this many kept inputs.
constexpr std::size_t kMaxKept = 512;
// A char array rather than a string literal: it contains a zero byte, and without a terminator
// sizeof gives exactly the number of entries.
constexpr char kSpecialBytes[] = {'\0', '\x7f', '\xff', '\xc3', '\xa9', '"', '\\', '{', '}', '[', ']', ',',
                                  ':', '=', '.', ';', '#', '\n', '\r', ' ', '-', '0', '9', 'e'};

// The cast matters because isdigit must not be given a negative char. The sign, point and exponent
// count too, so 1e-320 is treated as one number.
bool number_char(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '+' || c == '.' || c == 'e' ||
           c == 'E';
}

}  // namespace

const std::vector<std::string>& boundary_numbers() {
    static const std::vector<std::string> numbers = {
        "0", "-0", "1", "-1", "0.5", "-0.5", "1e-320", "2147483647", "2147483648", "-2147483648", "-2147483649",
        "4294967295", "4294967296", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
        "-9223372036854775809", "9.2233720368547758e18", "9.3e18", "-9.3e18", "18446744073709551615",
        "18446744073709551616", "1e19", "1e308", "-1e308", "1.7976931348623157e308", "1e309", "1e400",
        "123456789012345678901234567890", "00", "01", "1.", ".1", "1e", "--1", "true", "false", "null"};
    return numbers;
}

const std::vector<std::size_t>& nesting_depths() {
    static const std::vector<std::size_t> depths = {kMaxJsonDepth - 1, kMaxJsonDepth, kMaxJsonDepth + 1, 1000};
    return depths;
}

// Built in a loop, so a depth of thousands uses no stack. nest("1", 2) gives [[1]], and with
// objects {"k":{"k":1}}.
std::string nest(std::string_view inner, std::size_t depth, bool objects) {
    const std::string_view open = objects ? R"({"k":)" : "[";
    const char close = objects ? '}' : ']';
    std::string out;
    out.reserve(depth * (open.size() + 1) + inner.size());
    for (std::size_t i = 0; i < depth; ++i) {
        out.append(open);
    }
    out.append(inner);
    out.append(depth, close);
    return out;
}

// seeds_ is counted from corpus_ after the move, which relies on corpus_ being declared before it
// in the class. An empty corpus gets one empty input, so that next() has an entry to pick.
Mutator::Mutator(std::uint64_t seed, std::vector<std::string> corpus, std::vector<std::string> dictionary,
                 std::size_t max_size)
    : random_(seed),
      corpus_(std::move(corpus)),
      seeds_(corpus_.size()),
      dictionary_(std::move(dictionary)),
      max_size_(max_size) {
    if (corpus_.empty()) {
        corpus_.emplace_back();
        seeds_ = 1;
    }
}

// The distribution includes its upper end, hence bound - 1; for bound 0 that would wrap around to
// the largest value.
std::size_t Mutator::below(std::size_t bound) {
    if (bound == 0) {
        return 0;
    }
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
}

std::string Mutator::next() {
    std::string data = corpus_[below(corpus_.size())];
    const std::size_t rounds = 1 + below(4);
    for (std::size_t i = 0; i < rounds; ++i) {
        mutate_once(data);
    }
    // Cut after the edits, since one wrapping alone can add thousands of bytes.
    if (data.size() > max_size_) {
        data.resize(max_size_);
    }
    return data;
}

void Mutator::keep(std::string input) {
    if (corpus_.size() < seeds_ + kMaxKept) {
        corpus_.push_back(std::move(input));
    } else {
        // Replace a kept input, never a seed.
        corpus_[seeds_ + below(kMaxKept)] = std::move(input);
    }
}

// Ten cases with equal odds. On empty data the edits that need a byte do nothing, and those that
// insert still work.
void Mutator::mutate_once(std::string& data) {
    const std::size_t size = data.size();
    switch (below(10)) {
        case 0:  // flip one bit
            if (size > 0) {
                data[below(size)] ^= static_cast<char>(1u << below(8));
            }
            break;
        case 1:  // a byte that parsers treat specially
            if (size > 0) {
                data[below(size)] = kSpecialBytes[below(sizeof kSpecialBytes)];
            }
            break;
        case 2: {  // random bytes inserted
            std::string bytes(1 + below(8), '\0');
            for (char& c : bytes) {
                c = static_cast<char>(below(256));
            }
            // size + 1 positions, so that bytes can also be appended at the end.
            data.insert(below(size + 1), bytes);
            break;
        }
        case 3:  // a range removed
            if (size > 0) {
                const std::size_t at = below(size);
                // size - at is at least 1, so the length runs from 1 to 32 and stays inside the
                // data.
                data.erase(at, 1 + below(std::min<std::size_t>(size - at, 32)));
            }
            break;
        case 4:  // a range repeated
            if (size > 0) {
                const std::size_t at = below(size);
                const std::string piece = data.substr(at, 1 + below(std::min<std::size_t>(size - at, 64)));
                data.insert(below(size + 1), piece);
            }
            break;
        case 5:  // a dictionary token inserted
            if (!dictionary_.empty()) {
                data.insert(below(size + 1), dictionary_[below(dictionary_.size())]);
            }
            break;
        case 6: {  // a number replaced by a boundary value
            std::vector<std::size_t> starts;
            for (std::size_t i = 0; i < size; ++i) {
                // A number starts where the byte before it is not part of one: in a12,-3 the
                // starts are 1 and 4.
                if (number_char(data[i]) && (i == 0 || !number_char(data[i - 1]))) {
                    starts.push_back(i);
                }
            }
            const auto& numbers = boundary_numbers();
            const std::string& number = numbers[below(numbers.size())];
            if (starts.empty()) {
                data.insert(below(size + 1), number);
                break;
            }
            const std::size_t at = starts[below(starts.size())];
            std::size_t end = at;
            while (end < size && number_char(data[end])) {
                ++end;
            }
            data.replace(at, end - at, number);
            break;
        }
        case 7: {  // spliced with another input
            const std::string& other = corpus_[below(corpus_.size())];
            const std::size_t cut = below(size + 1);
            const std::size_t from = below(other.size() + 1);
            data = data.substr(0, cut) + other.substr(from);
            break;
        }
        case 8: {  // a range wrapped in deep nesting
            const std::size_t at = below(size + 1);
            const std::size_t length = below(std::min<std::size_t>(size - at, 64) + 1);
            const auto& depths = nesting_depths();
            // The length can be 0, which inserts empty nesting at this place.
            data.replace(at, length, nest(data.substr(at, length), depths[below(depths.size())], below(2) == 1));
            break;
        }
        default:  // cut short, as a torn file or reply would be
            if (size > 0) {
                data.resize(below(size));
            }
            break;
    }
}

}  // namespace zelk::fuzz
