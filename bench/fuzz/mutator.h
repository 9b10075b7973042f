#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::fuzz {

// A small mutation engine without coverage feedback: inputs come from a seed corpus and are changed by byte
// edits, dictionary tokens, boundary numbers, splices and deep nesting. The same seed gives the same inputs on
// every machine.
class Mutator {
public:
    Mutator(std::uint64_t seed, std::vector<std::string> corpus, std::vector<std::string> dictionary,
            std::size_t max_size = 64 * 1024);

    // The next input: a corpus entry changed by one to four mutations.
    std::string next();

    // Keeps an input that reached deeper (it decoded, say) so that later mutations start from it.
    void keep(std::string input);

    std::size_t corpus_size() const { return corpus_.size(); }

private:
    void mutate_once(std::string& data);
    std::size_t below(std::size_t bound);  // uniform in [0, bound); 0 for bound 0

    std::mt19937_64 random_;
    std::vector<std::string> corpus_;
    std::size_t seeds_;
    std::vector<std::string> dictionary_;
    std::size_t max_size_;
};

// Numbers at the edges of the integer and floating types that parsers convert to.
const std::vector<std::string>& boundary_numbers();

// Nesting depths worth trying: around the JSON depth limit, and far past it (a recursive walk of a document
// that deep overflows the stack).
const std::vector<std::size_t>& nesting_depths();

// `inner` wrapped in `depth` arrays, or objects with one member each.
std::string nest(std::string_view inner, std::size_t depth, bool objects = false);

}  // namespace zelk::fuzz
